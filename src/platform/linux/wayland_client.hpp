// One private connection to the Wayland compositor whose every wait has a deadline, so a hanging compositor can
// never hang the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct wl_display;
struct wl_registry;
struct wl_interface;

namespace nordvella::wayland {

using Clock = std::chrono::steady_clock;

// A deadline `seconds` from now.
inline Clock::time_point deadline_in(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

class Connection {
public:
    // Connects to the socket named by $WAYLAND_DISPLAY (in $XDG_RUNTIME_DIR unless absolute), which must be a socket
    // of our own user, waiting no longer than `deadline`; throws std::runtime_error when that fails. An inherited
    // $WAYLAND_SOCKET is never used: the descriptor it names could be any file of ours.
    explicit Connection(Clock::time_point deadline);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    wl_display* get() const { return dpy_; }

    // Sends what is queued and handles events until done() holds: true then; false when the deadline passed or
    // `wake_fd` (when not -1) became readable first. Throws std::runtime_error when the connection fails.
    bool dispatch_until(const std::function<bool()>& done, Clock::time_point deadline, int wake_fd = -1);
    // Waits until the compositor has handled everything sent so far; throws when it has not by the deadline.
    void roundtrip(Clock::time_point deadline);

    // The connection's failure as text (protocol error with its interface, or the system error).
    std::string error_text() const;

private:
    wl_display* dpy_ = nullptr;
};

// The compositor's globals, listed once at creation (one round trip).
class Registry {
public:
    struct Global {
        uint32_t name = 0;
        std::string interface;
        uint32_t version = 0;
    };

    Registry(Connection& conn, Clock::time_point deadline);
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    const std::vector<Global>& globals() const { return globals_; }
    // The first global of that interface, or null.
    const Global* find(const std::string& interface) const;
    // Binds a global at the lower of its version and `max_version`.
    void* bind(const Global& g, const wl_interface* iface, uint32_t max_version) const;

    // The registry's listener.
    static void on_global(void* data, wl_registry* reg, uint32_t name, const char* iface, uint32_t version);
    static void on_global_remove(void* data, wl_registry* reg, uint32_t name);

private:
    wl_registry* reg_ = nullptr;
    std::vector<Global> globals_;
};

}  // namespace nordvella::wayland
