// Telling a Wayland session from an X11 one by the environment the session manager gave the program.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/linux/backends.hpp"
#include "platform/linux/session_type.hpp"
#include "support/fixtures.hpp"

namespace nordvella {
namespace {

// A listening Unix socket at `path`, as a compositor leaves it.
class SocketFile {
public:
    explicit SocketFile(const std::string& path, int backlog = 1) {
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        path.copy(addr.sun_path, sizeof addr.sun_path - 1);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, backlog) != 0)
            throw std::runtime_error("cannot make the socket " + path);
    }
    ~SocketFile() { close(fd_); }

private:
    int fd_ = -1;
};

TEST(SessionType, FromTheEnvironment) {
    test::TempDir dir;
    SocketFile socket((dir / "wayland-1").string());
    test::write_text(dir / "wayland-file", "not a socket");
    const std::string run = dir.str();
    const std::string abs = (dir / "wayland-1").string();
    struct Case {
        const char* what;
        SessionEnv env;
        SessionType expected;
    };
    const std::optional<std::string> unset;
    const Case cases[] = {
        {"nothing set", {unset, unset, unset}, SessionType::x11},
        {"session type wayland, no socket", {"wayland", unset, unset}, SessionType::wayland},
        {"session type x11 beats a live socket", {"x11", "wayland-1", run}, SessionType::x11},
        {"session type tty, live socket", {"tty", "wayland-1", run}, SessionType::wayland},
        {"live socket, no session type", {unset, "wayland-1", run}, SessionType::wayland},
        {"absolute socket path", {unset, abs, unset}, SessionType::wayland},
        {"socket missing", {unset, "wayland-9", run}, SessionType::x11},
        {"a plain file is no compositor", {unset, "wayland-file", run}, SessionType::x11},
        {"display without runtime folder", {unset, "wayland-1", unset}, SessionType::x11},
        {"empty display name", {unset, "", run}, SessionType::x11},
    };
    for (const Case& c : cases) EXPECT_EQ(session_type(c.env), c.expected) << c.what;
}

// A number in WAYLAND_SOCKET is a descriptor that libwayland takes over and closes with the connection: one left
// in the environment by whoever started us must not cost us a file we opened ourselves.
TEST(WaylandConnection, AnInheritedWaylandSocketNumberLeavesOurFilesOpen) {
    test::TempDir dir;
    test::write_text(dir / "records", "ours");
    const int fd = open((dir / "records").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    test::ScopedEnv socket_env("WAYLAND_SOCKET", std::to_string(fd));
    test::ScopedEnv display_env("WAYLAND_DISPLAY", (dir / "no-compositor").string());
    const wayland::Offer offer = wayland::query_offer(1.0);
    EXPECT_FALSE(offer.connected);
    const bool still_open = fcntl(fd, F_GETFD) != -1;
    EXPECT_TRUE(still_open) << "the Wayland connection closed descriptor " << fd << ", a file of ours";
    if (still_open) close(fd);
}

// A compositor that stops accepting connections (hung, stopped) leaves each of our connections waiting in its
// listen queue; once the queue is full, connect() itself waits, with no deadline of ours around it.
TEST(WaylandConnection, ACompositorThatNoLongerAcceptsCannotHangTheCaller) {
    test::TempDir dir;
    const std::string path = (dir / "wayland-hung").string();
    SocketFile hung(path, 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setenv("WAYLAND_DISPLAY", path.c_str(), 1);
        setenv("XDG_SESSION_TYPE", "wayland", 1);
        unsetenv("WAYLAND_SOCKET");
        for (int i = 0; i < 3; ++i) (void)wayland::query_offer(0.5);
        _exit(0);
    }
    int status = 0;
    pid_t done = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((done = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    EXPECT_EQ(done, child) << "three checks with a 0.5 s limit each were still waiting after 20 s";
}

// Only a socket of our own user is taken for the compositor: a plain file, or a socket someone else left there.
TEST(WaylandConnection, OnlyASocketOfOurOwnUserIsTried) {
    test::TempDir dir;
    test::write_text(dir / "wayland-file", "");
    SocketFile foreign((dir / "wayland-foreign").string());
    // Handing the socket to another user needs root; without it only the plain file is tried.
    const bool foreign_made = chown((dir / "wayland-foreign").c_str(), getuid() + 1, static_cast<gid_t>(-1)) == 0;
    struct Case {
        const char* name;
        const char* why;
    };
    for (const Case& c : {Case{"wayland-file", "not a socket"}, Case{"wayland-foreign", "another user"}}) {
        if (!foreign_made && std::string(c.name) == "wayland-foreign") continue;
        test::ScopedEnv display_env("WAYLAND_DISPLAY", (dir / c.name).string());
        const wayland::Offer offer = wayland::query_offer(1.0);
        EXPECT_FALSE(offer.connected) << c.name;
        EXPECT_NE(offer.error.find(c.why), std::string::npos) << c.name << ": " << offer.error;
    }
}

}  // namespace
}  // namespace nordvella
