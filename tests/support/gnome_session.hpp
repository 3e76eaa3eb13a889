// GNOME Shell 43 headless with virtual monitors, the screenshot portal and Mutter's D-Bus services, inside its own
// namespaces with a private session bus.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/desktop_sandbox.hpp"

namespace sdbus {
class IConnection;
class IProxy;
}  // namespace sdbus

namespace nordvella::test {

class GnomeSession {
public:
    // Starts gnome-shell with one virtual monitor per size (Mutter lays them out left to right), then the permission
    // store and the portals, and waits until the screenshot portal, Mutter's display configuration and idle monitor
    // are on the bus. Throws std::runtime_error (naming the package when a program is missing).
    explicit GnomeSession(const std::vector<std::pair<int, int>>& monitors = {{1280, 720}, {1024, 768}});
    ~GnomeSession();

    std::map<std::string, std::string> env() const { return sandbox_->env(); }
    const std::string& bus_address() const { return sandbox_->bus_address(); }
    // The desktop user's home, where the portal writes its files.
    fs::path home() const { return sandbox_->dir() / "home"; }
    std::string log_tail() const { return sandbox_->log_tail(); }

    // Sets the screenshot permission of programs outside a sandbox in the permission store, as the user's answer
    // to "Allow Applications to Take Screenshots?" does.
    void set_screenshot_permission(bool allowed);
    // Moves the pointer through Mutter's remote desktop API: user activity as the compositor sees it.
    void move_pointer(double dx, double dy);

private:
    std::unique_ptr<DesktopSandbox> sandbox_;
    std::unique_ptr<sdbus::IConnection> remote_bus_;
    std::unique_ptr<sdbus::IProxy> remote_session_;
};

}  // namespace nordvella::test
