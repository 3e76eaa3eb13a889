#include "support/desktop_sandbox.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <sdbus-c++/sdbus-c++.h>

#include "platform/process.hpp"
#include "support/fixtures.hpp"

namespace nordvella::test {

namespace {

// Starts argv with its output appended to `log`, in its own process group, killed when the test process ends.
// Everything the child needs is prepared before fork(): the test process runs threads.
int spawn_tied(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               const fs::path& log) {
    const PreparedExec command(argv, env);
    const std::string log_path = log.string();
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid > 0) return pid;
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    const int devnull = open("/dev/null", O_RDONLY);
    const int out = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (devnull >= 0) dup2(devnull, 0);
    if (out >= 0) dup2(out, 1), dup2(out, 2);
    command.exec();
    _exit(127);
}

bool alive(int pid) { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }

}  // namespace

std::string bus_config(const std::string& type, const fs::path& socket) {
    // Services of other users may take part; nothing is activated by the bus.
    return fmt::format(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>{}</type>
  <listen>unix:path={}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)",
                       type, socket.string());
}

std::vector<std::string> pictures_in(const fs::path& home) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string ext = it->path().extension().string();
        if (ext == ".png" || ext == ".jpg" || ext == ".jpeg") out.push_back(it->path().string());
    }
    return out;
}

void require_program(const std::string& program, const std::string& package) {
    if (!find_executable(program))
        throw std::runtime_error(
            fmt::format("{} is not installed: install the Debian package {} "
                        "(scripts/install-deps.sh installs it)",
                        program, package));
}

DesktopSandbox::DesktopSandbox() {
    require_program("dbus-daemon", "dbus-bin");
    require_program("unshare", "util-linux");
    // The desktop's services may run as another user; the folders they write are their own.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    for (const char* sub : {"home", "runtime", "home/.local/share", "home/.config", "home/.cache"})
        fs::create_directories(dir_ / sub);
    fs::permissions(dir_ / "runtime", fs::perms::owner_all);

    const fs::path socket = dir_ / "bus";
    write_text(dir_ / "session.conf", bus_config("session", socket));
    bus_address_ = "unix:path=" + socket.string();
    bus_pid_ =
        spawn_tied({"dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + (dir_ / "session.conf").string()}, {},
                   dir_ / "desktop.log");
    await([&] { return fs::exists(socket) && has_owner("org.freedesktop.DBus"); }, 30, "the session bus did not start");
}

DesktopSandbox::~DesktopSandbox() { stop(); }

std::map<std::string, std::string> DesktopSandbox::env() const {
    return {{"DBUS_SESSION_BUS_ADDRESS", bus_address_},
            {"XDG_RUNTIME_DIR", (dir_ / "runtime").string()},
            {"HOME", (dir_ / "home").string()},
            {"XDG_DATA_HOME", (dir_ / "home/.local/share").string()},
            {"XDG_CONFIG_HOME", (dir_ / "home/.config").string()},
            {"XDG_CACHE_HOME", (dir_ / "home/.cache").string()}};
}

void DesktopSandbox::start(const std::string& script, const std::map<std::string, std::string>& extra_env) {
    if (desktop_pid_ > 0) throw std::logic_error("the desktop is already started");
    write_text(dir_ / "desktop.sh", script);
    std::map<std::string, std::string> all = env();
    for (const auto& [k, v] : extra_env) all[k] = v;
    // --kill-child: the namespace's first process, and with it every process inside, dies with unshare.
    desktop_pid_ = spawn_tied({"unshare", "--mount", "--pid", "--fork", "--kill-child", "--propagation", "private",
                               "sh", "-e", (dir_ / "desktop.sh").string()},
                              all, dir_ / "desktop.log");
}

bool DesktopSandbox::has_owner(const std::string& name) const {
    try {
        auto bus = sdbus::createSessionBusConnectionWithAddress(bus_address_);
        auto proxy = sdbus::createProxy(*bus, "org.freedesktop.DBus", "/org/freedesktop/DBus");
        bool owned = false;
        proxy->callMethod("NameHasOwner")
            .onInterface("org.freedesktop.DBus")
            .withTimeout(std::chrono::seconds(5))
            .withArguments(name)
            .storeResultsTo(owned);
        return owned;
    } catch (const sdbus::Error&) {
        return false;
    }
}

void DesktopSandbox::await(const std::function<bool()>& pred, double timeout_sec, const std::string& what) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_sec);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error(
                fmt::format("{} within {} s; the desktop's log ends:\n{}", what, timeout_sec, log_tail()));
        if (desktop_pid_ > 0 && !alive(desktop_pid_)) {
            desktop_pid_ = -1;
            throw std::runtime_error(fmt::format("{}: the desktop ended; its log ends:\n{}", what, log_tail()));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void DesktopSandbox::await_names(const std::vector<std::string>& names, double timeout_sec) {
    for (const std::string& name : names)
        await([&] { return has_owner(name); }, timeout_sec, fmt::format("{} did not appear on the session bus", name));
}

std::string DesktopSandbox::log_tail(size_t bytes) const {
    const std::string text = read_text(dir_ / "desktop.log");
    return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

void DesktopSandbox::stop() {
    // unshare ignores SIGTERM while it waits; killing it kills the namespace's first process, and so all of it.
    if (desktop_pid_ > 0) kill(desktop_pid_, SIGKILL);
    stop_child(desktop_pid_, 10);
    stop_child(bus_pid_, 5);
}

}  // namespace nordvella::test
