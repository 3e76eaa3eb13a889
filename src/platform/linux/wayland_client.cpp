#include "platform/linux/wayland_client.hpp"

#include "platform/linux/backends.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace nordvella::wayland {

namespace {

// The compositor's socket: $WAYLAND_DISPLAY (wayland-0 when unset) in $XDG_RUNTIME_DIR, or an absolute path.
std::string socket_path() {
    const char* display = std::getenv("WAYLAND_DISPLAY");
    const std::string name = display && *display ? display : "wayland-0";
    if (name.front() == '/') return name;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) throw std::runtime_error("XDG_RUNTIME_DIR is not set; no Wayland compositor to find");
    return fmt::format("{}/{}", runtime, name);
}

[[noreturn]] void connect_failed(const std::string& path, const std::string& why) {
    throw std::runtime_error(fmt::format("cannot connect to the Wayland compositor \"{}\": {}", path, why));
}

// A connected socket to the compositor at `path`, or an exception once the deadline passed. Only a socket of our
// own user is trusted, and the connect never waits past the deadline (a hung compositor's full listen queue).
int connect_socket(const std::string& path, Clock::time_point deadline) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) connect_failed(path, std::strerror(errno));
    if (!S_ISSOCK(st.st_mode)) connect_failed(path, "not a socket");
    if (st.st_uid != getuid()) connect_failed(path, "the socket belongs to another user");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) connect_failed(path, "the path is too long");
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) connect_failed(path, std::strerror(errno));
    const auto fail = [&](const std::string& why) {
        close(fd);
        connect_failed(path, why);
    };
    // A Unix socket whose listen queue is full fails at once with EAGAIN rather than completing later: try again
    // until the deadline.
    while (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno == EISCONN) break;
        if (errno != EAGAIN && errno != EINPROGRESS && errno != EALREADY && errno != EINTR) fail(std::strerror(errno));
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) fail("the compositor did not accept the connection in time");
        (void)poll(nullptr, 0, static_cast<int>(std::min<long long>(left, 50)));
    }
    // Connected: from here on the connection is libwayland's, which expects a blocking socket.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) fail(std::strerror(errno));
    return fd;
}

}  // namespace

Connection::Connection(Clock::time_point deadline) {
    const std::string path = socket_path();
    const int fd = connect_socket(path, deadline);
    // libwayland owns the descriptor from here on, also when it fails.
    dpy_ = wl_display_connect_to_fd(fd);
    if (!dpy_) connect_failed(path, std::strerror(errno));
}

Connection::~Connection() {
    if (dpy_) wl_display_disconnect(dpy_);
}

std::string Connection::error_text() const {
    const int err = wl_display_get_error(dpy_);
    if (err == EPROTO) {
        const wl_interface* iface = nullptr;
        uint32_t id = 0;
        const uint32_t code = wl_display_get_protocol_error(dpy_, &iface, &id);
        return fmt::format("Wayland protocol error {} on {}", code, iface ? iface->name : "an unknown object");
    }
    return fmt::format("Wayland connection failed: {}", std::strerror(err ? err : errno));
}

bool Connection::dispatch_until(const std::function<bool()>& done, Clock::time_point deadline, int wake_fd) {
    for (;;) {
        if (wl_display_dispatch_pending(dpy_) < 0) throw std::runtime_error(error_text());
        if (done()) return true;
        while (wl_display_prepare_read(dpy_) != 0) {
            if (wl_display_dispatch_pending(dpy_) < 0) throw std::runtime_error(error_text());
        }
        if (done()) {
            wl_display_cancel_read(dpy_);
            return true;
        }
        bool unsent = false;
        if (wl_display_flush(dpy_) < 0) {
            if (errno != EAGAIN) {
                wl_display_cancel_read(dpy_);
                throw std::runtime_error(error_text());
            }
            unsent = true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            wl_display_cancel_read(dpy_);
            return false;
        }
        pollfd fds[2] = {{wl_display_get_fd(dpy_), static_cast<short>(POLLIN | (unsent ? POLLOUT : 0)), 0},
                         {wake_fd, POLLIN, 0}};
        const int n = poll(fds, wake_fd >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left, 60'000)));
        if (n < 0) {
            wl_display_cancel_read(dpy_);
            if (errno == EINTR) continue;
            throw std::runtime_error(fmt::format("poll on the Wayland connection failed: {}", std::strerror(errno)));
        }
        if (wake_fd >= 0 && (fds[1].revents & POLLIN)) {
            wl_display_cancel_read(dpy_);
            return false;
        }
        if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
            if (wl_display_read_events(dpy_) < 0) throw std::runtime_error(error_text());
        } else {
            wl_display_cancel_read(dpy_);
        }
    }
}

namespace {

void on_sync_done(void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; }
const wl_callback_listener SYNC_LISTENER = {on_sync_done};

}  // namespace

void Connection::roundtrip(Clock::time_point deadline) {
    bool done = false;
    wl_callback* cb = wl_display_sync(dpy_);
    if (!cb) throw std::runtime_error(error_text());
    wl_callback_add_listener(cb, &SYNC_LISTENER, &done);
    bool ok = false;
    try {
        ok = dispatch_until([&] { return done; }, deadline);
    } catch (...) {
        wl_callback_destroy(cb);
        throw;
    }
    wl_callback_destroy(cb);
    if (!ok) throw std::runtime_error("the Wayland compositor did not answer in time");
}

void Registry::on_global(void* data, wl_registry*, uint32_t name, const char* iface, uint32_t version) {
    static_cast<Registry*>(data)->globals_.push_back({name, iface ? iface : "", version});
}

void Registry::on_global_remove(void* data, wl_registry*, uint32_t name) {
    auto& g = static_cast<Registry*>(data)->globals_;
    g.erase(std::remove_if(g.begin(), g.end(), [&](const Global& x) { return x.name == name; }), g.end());
}

namespace {
const wl_registry_listener REGISTRY_LISTENER = {&Registry::on_global, &Registry::on_global_remove};
}

Registry::Registry(Connection& conn, Clock::time_point deadline) {
    reg_ = wl_display_get_registry(conn.get());
    if (!reg_) throw std::runtime_error(conn.error_text());
    wl_registry_add_listener(reg_, &REGISTRY_LISTENER, this);
    try {
        conn.roundtrip(deadline);
    } catch (...) {
        wl_registry_destroy(reg_);
        throw;
    }
}

Registry::~Registry() {
    if (reg_) wl_registry_destroy(reg_);
}

const Registry::Global* Registry::find(const std::string& interface) const {
    for (const Global& g : globals_)
        if (g.interface == interface) return &g;
    return nullptr;
}

void* Registry::bind(const Global& g, const wl_interface* iface, uint32_t max_version) const {
    return wl_registry_bind(reg_, g.name, iface, std::min(g.version, max_version));
}

Offer query_offer(double timeout_sec) {
    Offer offer;
    try {
        const auto deadline = deadline_in(timeout_sec);
        Connection conn(deadline);
        Registry registry(conn, deadline);
        offer.connected = true;
        offer.screencopy = registry.find("zwlr_screencopy_manager_v1") && registry.find("wl_shm");
        if (const auto* ext = registry.find("ext_idle_notifier_v1")) {
            offer.ext_idle = true;
            offer.ext_idle_version = ext->version;
        }
        offer.kde_idle = registry.find("org_kde_kwin_idle") != nullptr;
    } catch (const std::exception& e) {
        offer.error = e.what();
    }
    return offer;
}

}  // namespace nordvella::wayland
