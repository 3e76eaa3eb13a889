// KWin 5.27 on virtual outputs, headless, inside its own namespaces with a private session bus.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "support/desktop_sandbox.hpp"

namespace nordvella::test {

class KwinSession {
public:
    // Starts kwin_wayland with `outputs` virtual outputs of width x height side by side, and waits until its
    // ScreenShot2 interface is on the bus. With `authorise_caller`, first installs the package's hidden .desktop file
    // (X-KDE-DBUS-Restricted-Interfaces=org.kde.KWin.ScreenShot2) with Exec= naming this test program. Throws
    // std::runtime_error (naming the package when KWin is missing). With `with_portal`, also starts the desktop
    // portal with KDE's backend (which KWin authorises through its own installed .desktop file) and waits for it.
    KwinSession(bool authorise_caller, int outputs = 2, int width = 1280, int height = 720, bool with_portal = false);

    // The desktop user's home, where KDE's portal writes its files.
    fs::path home() const { return sandbox_->dir() / "home"; }

    // DBUS_SESSION_BUS_ADDRESS and the rest, for ScopedEnv or a child program.
    std::map<std::string, std::string> env() const { return sandbox_->env(); }
    const std::string& bus_address() const { return sandbox_->bus_address(); }
    std::string log_tail() const { return sandbox_->log_tail(); }

private:
    std::unique_ptr<DesktopSandbox> sandbox_;
};

}  // namespace nordvella::test
