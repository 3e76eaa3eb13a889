// Telling a Wayland session from an X11 one by the environment the session manager gave the program.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/linux/session_type.hpp"
#include "support/fixtures.hpp"

namespace nordvella {
namespace {

// A listening Unix socket at `path`, as a compositor leaves it.
class SocketFile {
public:
    explicit SocketFile(const std::string& path) {
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        path.copy(addr.sun_path, sizeof addr.sun_path - 1);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 1) != 0)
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

}  // namespace
}  // namespace nordvella
