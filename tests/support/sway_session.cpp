#include "support/sway_session.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "platform/process.hpp"

namespace nordvella::test {

namespace {

constexpr uid_t NOBODY = 65534;

std::string first_socket(const fs::path& dir, const std::string& prefix, const std::string& suffix) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind(prefix, 0) == 0 && name.size() >= suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 && e.is_socket(ec))
            return name;
    }
    return "";
}

}  // namespace

SwaySession::SwaySession(std::vector<OutputSize> outputs) {
    for (const char* tool : {"sway", "swaymsg", "swaybg"}) {
        if (!find_executable(tool))
            throw std::runtime_error(fmt::format(
                "{} is not installed: the Wayland tests need the Debian package {} (scripts/install-deps.sh)", tool,
                std::string(tool) == "swaybg" ? "swaybg" : "sway"));
    }
    if (outputs.empty()) throw std::invalid_argument("SwaySession needs at least one output");
    // nobody must reach its runtime folder and the configuration.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    runtime_dir_ = (dir_ / "run").string();
    fs::create_directory(runtime_dir_);
    if (chown(runtime_dir_.c_str(), NOBODY, NOBODY) != 0)
        throw std::runtime_error("chown of the runtime folder failed");
    fs::permissions(runtime_dir_, fs::perms::owner_all);
    std::string conf = fmt::format("output * bg #{:02x}{:02x}{:02x} solid_color\n", BG_R, BG_G, BG_B);
    int x = 0;
    for (size_t i = 0; i < outputs.size(); ++i) {
        conf += fmt::format("output HEADLESS-{} resolution {}x{} position {} 0\n", i + 1, outputs[i].width,
                            outputs[i].height, x);
        x += outputs[i].width;
    }
    conf += "default_border none\nfocus_follows_mouse no\n";
    write_text(dir_ / "sway.conf", conf);
    fs::permissions(dir_ / "sway.conf", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    outputs_ = std::move(outputs);
    start();
}

void SwaySession::start() {
    if (pid_ > 0) throw std::logic_error("sway is already running");
    const std::vector<OutputSize>& outputs = outputs_;
    // What a compositor killed before left behind: a new sway takes the same socket name once it is free.
    std::vector<fs::path> stale;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(runtime_dir_, ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("wayland-", 0) == 0 || name.rfind("sway-ipc.", 0) == 0) stale.push_back(e.path());
    }
    for (const auto& path : stale) fs::remove(path, ec);

    const std::string log_path = (dir_ / "sway.log").string();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        setsid();
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int devnull = open("/dev/null", O_RDONLY);
        const int logfd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        dup2(devnull, 0);
        dup2(logfd, 1);
        dup2(logfd, 2);
        for (int fd = 3; fd < 1024; ++fd) close(fd);
        const std::string conf_path = (dir_ / "sway.conf").string();
        const std::vector<std::string> env_strings = {"PATH=/usr/local/bin:/usr/bin:/bin",
                                                      "HOME=" + runtime_dir_,
                                                      "XDG_RUNTIME_DIR=" + runtime_dir_,
                                                      "WLR_BACKENDS=headless",
                                                      "WLR_LIBINPUT_NO_DEVICES=1",
                                                      "WLR_RENDERER=pixman",
                                                      "WLR_HEADLESS_OUTPUTS=1"};
        // The namespace's first process stays root so that it keeps the signal that ends it with unshare (a
        // change of user drops that signal); when it ends, the kernel ends everything else in the namespace.
        const std::vector<std::string> argv = {
            "unshare", "--mount",      "--pid",
            "--fork",  "--kill-child", "--mount-proc",
            "sh",      "-c",           "setpriv --reuid=65534 --regid=65534 --clear-groups sway -c \"$0\" & wait",
            conf_path};
        std::vector<char*> args, envp;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        for (const auto& e : env_strings) envp.push_back(const_cast<char*>(e.c_str()));
        args.push_back(nullptr);
        envp.push_back(nullptr);
        execvpe(args[0], args.data(), envp.data());
        _exit(127);
    }
    auto fail = [&](const std::string& what) {
        const std::string text = what + "\nsway log:\n" + log();
        stop_child(pid_, 0);
        throw std::runtime_error(text);
    };
    if (!BackgroundProgram::eventually(
            [&] {
                wayland_display_ = first_socket(runtime_dir_, "wayland-", "");
                ipc_socket_ = first_socket(runtime_dir_, "sway-ipc.", ".sock");
                return !wayland_display_.empty() && !ipc_socket_.empty();
            },
            30))
        fail("sway did not start");
    // The program trusts only a compositor socket of its own user: the one sway made as nobody becomes the test's,
    // as a compositor of the test's user would have made it. Open to all, so that nobody's own clients still reach it.
    const std::string socket_path = runtime_dir_ + "/" + wayland_display_;
    if (chown(socket_path.c_str(), getuid(), getgid()) != 0 || chmod(socket_path.c_str(), 0777) != 0)
        fail("cannot hand the Wayland socket to the test's user");
    ipc_socket_ = runtime_dir_ + "/" + ipc_socket_;
    try {
        for (size_t i = 1; i < outputs.size(); ++i) swaymsg({"create_output"});
        // Outputs made after start-up get their configuration applied here, to be sure.
        int x = 0;
        for (size_t i = 0; i < outputs.size(); ++i) {
            swaymsg({fmt::format("output HEADLESS-{} resolution {}x{} position {} 0", i + 1, outputs[i].width,
                                 outputs[i].height, x)});
            x += outputs[i].width;
        }
    } catch (const std::exception& e) {
        fail(e.what());
    }
    const bool ready = BackgroundProgram::eventually(
        [&] {
            try {
                const auto list = nlohmann::json::parse(swaymsg({"-t", "get_outputs"}));
                if (list.size() != outputs.size()) return false;
                for (size_t i = 0; i < outputs.size(); ++i) {
                    const auto& o = list[i];
                    if (o.value("name", "") != fmt::format("HEADLESS-{}", i + 1)) return false;
                    if (o["rect"]["width"] != outputs[i].width || o["rect"]["height"] != outputs[i].height)
                        return false;
                }
                return true;
            } catch (const std::exception&) {
                return false;
            }
        },
        30);
    if (!ready) fail("sway's outputs did not get their sizes");
}

// unshare ignores SIGTERM while it waits; killing it takes sway and everything sway started along.
SwaySession::~SwaySession() { stop(); }

void SwaySession::stop() {
    stop_child(pid_, 0);
    pid_ = -1;
}

std::map<std::string, std::string> SwaySession::env() const {
    return {{"XDG_RUNTIME_DIR", runtime_dir_}, {"WAYLAND_DISPLAY", wayland_display_}, {"XDG_SESSION_TYPE", "wayland"}};
}

std::string SwaySession::swaymsg(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"swaymsg", "-s", ipc_socket_};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = run_program(argv, dir_.path(), "", {}, 20);
    if (r.exit_code != 0)
        throw std::runtime_error(
            fmt::format("swaymsg {} failed ({}): {}{}", fmt::join(args, " "), r.exit_code, r.out, r.err));
    return r.out;
}

std::string SwaySession::log() const {
    try {
        return read_text(dir_ / "sway.log");
    } catch (const std::exception&) {
        return "";
    }
}

}  // namespace nordvella::test
