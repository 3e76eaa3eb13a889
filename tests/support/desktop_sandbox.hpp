// A private session bus and a desktop (compositor and its services) started inside its own mount and pid
// namespaces, so that nothing the desktop starts outlives the test. Needs root (unshare, mount).
//
// The session bus itself runs outside the namespaces, as a direct child of the test that dies with it: the desktop
// checks who calls it by the caller's process id (KWin reads /proc/PID/exe, the portal /proc/PID/root), which only a
// bus in the test's own pid namespace can tell. For the same reason the desktop keeps the machine's /proc.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/fixtures.hpp"

namespace nordvella::test {

// The configuration of a private bus of `type` ("session" or "system") listening on `socket`.
std::string bus_config(const std::string& type, const fs::path& socket);

// Image files (.png, .jpg, .jpeg) anywhere below `home`: a portal's screenshots must never stay there.
std::vector<std::string> pictures_in(const fs::path& home);

// Fails (throws std::runtime_error) with the package to install when `program` is not on the search path.
void require_program(const std::string& program, const std::string& package);

class DesktopSandbox {
public:
    // Creates the folders (home, runtime folder, data and cache) and starts the session bus (no service activation:
    // the desktop script starts every service itself, inside the namespaces). Throws std::runtime_error.
    DesktopSandbox();
    ~DesktopSandbox();
    DesktopSandbox(const DesktopSandbox&) = delete;
    DesktopSandbox& operator=(const DesktopSandbox&) = delete;

    const fs::path& dir() const { return dir_.path(); }
    const std::string& bus_address() const { return bus_address_; }
    // DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR, HOME and the XDG data, config and cache homes of the desktop.
    std::map<std::string, std::string> env() const;

    // Runs the shell script inside new mount and pid namespaces with env() (and `extra_env`); its output goes to
    // the log. Only once.
    void start(const std::string& script, const std::map<std::string, std::string>& extra_env = {});

    // Whether the session bus has an owner for `name`.
    bool has_owner(const std::string& name) const;
    // Waits until every name is owned; throws with the log's end when the time is up or the desktop ended.
    void await_names(const std::vector<std::string>& names, double timeout_sec);
    // Polls `pred` until it holds; throws `what` with the log's end when the time is up.
    void await(const std::function<bool()>& pred, double timeout_sec, const std::string& what);

    std::string log_tail(size_t bytes = 6000) const;
    // Ends the desktop (its whole pid namespace) and the bus; safe to repeat.
    void stop();

private:
    TempDir dir_;
    std::string bus_address_;
    int bus_pid_ = -1;
    int desktop_pid_ = -1;
};

}  // namespace nordvella::test
