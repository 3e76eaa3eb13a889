// Idle time on Wayland compositors that tell a client when the seat has been idle for a threshold
// (ext_idle_notifier_v1, or KDE's older org_kde_kwin_idle). Such a compositor only sends events, so one connection
// stays open on a thread of its own and keeps the last one: the idle seconds are the threshold plus the time since
// the "idle" event, and 0 after "resumed".
#include <sys/eventfd.h>
#include <unistd.h>
#include <wayland-client.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "ext-idle-notify-v1-client-protocol.h"
#include "idle-client-protocol.h"
#include "platform/linux/backends.hpp"
#include "platform/linux/wayland_client.hpp"
#include "platform/system.hpp"

namespace nordvella {

namespace {

using wayland::Clock;

// The threshold registered with the compositor: idle time below it reads as 0.
constexpr uint32_t THRESHOLD_MS = 1000;
constexpr double CONNECT_TIMEOUT_SEC = 5.0;

class IdleWatcher {
public:
    IdleWatcher() {
        wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_fd_ < 0) throw std::runtime_error("eventfd failed");
        thread_ = std::thread([this] { run(); });
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return phase_ != Phase::starting; });
    }
    ~IdleWatcher() {
        const uint64_t one = 1;
        [[maybe_unused]] const auto n = write(wake_fd_, &one, sizeof one);
        if (thread_.joinable()) thread_.join();
        close(wake_fd_);
    }
    IdleWatcher(const IdleWatcher&) = delete;
    IdleWatcher& operator=(const IdleWatcher&) = delete;

    std::optional<double> seconds() {
        std::lock_guard lock(mu_);
        switch (phase_) {
            case Phase::none:
                return std::nullopt;
            case Phase::broken:
                throw std::runtime_error(error_);
            default:
                break;
        }
        if (!idle_) return 0.0;
        return THRESHOLD_MS / 1000.0 + std::chrono::duration<double>(Clock::now() - idle_since_).count();
    }
    std::string protocol() {
        std::lock_guard lock(mu_);
        return protocol_;
    }

    // The compositor's events.
    void on_idle() {
        std::lock_guard lock(mu_);
        idle_ = true;
        idle_since_ = Clock::now();
    }
    void on_resumed() {
        std::lock_guard lock(mu_);
        idle_ = false;
    }

private:
    enum class Phase { starting, watching, none, broken };

    void settle(Phase phase, const std::string& error = {}) {
        {
            std::lock_guard lock(mu_);
            phase_ = phase;
            error_ = error;
        }
        cv_.notify_all();
    }

    void run();

    std::thread thread_;
    int wake_fd_ = -1;
    std::mutex mu_;
    std::condition_variable cv_;
    Phase phase_ = Phase::starting;
    std::string error_;
    std::string protocol_;
    bool idle_ = false;
    Clock::time_point idle_since_;
};

void ext_idled(void* data, ext_idle_notification_v1*) { static_cast<IdleWatcher*>(data)->on_idle(); }
void ext_resumed(void* data, ext_idle_notification_v1*) { static_cast<IdleWatcher*>(data)->on_resumed(); }
const ext_idle_notification_v1_listener EXT_LISTENER = {ext_idled, ext_resumed};

void kde_idle(void* data, org_kde_kwin_idle_timeout*) { static_cast<IdleWatcher*>(data)->on_idle(); }
void kde_resumed(void* data, org_kde_kwin_idle_timeout*) { static_cast<IdleWatcher*>(data)->on_resumed(); }
const org_kde_kwin_idle_timeout_listener KDE_LISTENER = {kde_idle, kde_resumed};

void IdleWatcher::run() {
    set_current_thread_name("nv-wl-idle");
    wl_seat* seat = nullptr;
    ext_idle_notifier_v1* ext = nullptr;
    ext_idle_notification_v1* ext_note = nullptr;
    org_kde_kwin_idle* kde = nullptr;
    org_kde_kwin_idle_timeout* kde_note = nullptr;
    std::unique_ptr<wayland::Connection> conn;
    std::unique_ptr<wayland::Registry> registry;
    try {
        conn = std::make_unique<wayland::Connection>();
        registry = std::make_unique<wayland::Registry>(*conn, wayland::deadline_in(CONNECT_TIMEOUT_SEC));
        const auto* seat_global = registry->find("wl_seat");
        const auto* ext_global = registry->find("ext_idle_notifier_v1");
        const auto* kde_global = registry->find("org_kde_kwin_idle");
        if (!seat_global || (!ext_global && !kde_global)) {
            settle(Phase::none);
        } else {
            seat = static_cast<wl_seat*>(registry->bind(*seat_global, &wl_seat_interface, 1));
            std::string name;
            if (ext_global) {
                ext =
                    static_cast<ext_idle_notifier_v1*>(registry->bind(*ext_global, &ext_idle_notifier_v1_interface, 1));
                ext_note = ext_idle_notifier_v1_get_idle_notification(ext, THRESHOLD_MS, seat);
                ext_idle_notification_v1_add_listener(ext_note, &EXT_LISTENER, this);
                name = "ext-idle-notify-v1";
            } else {
                kde = static_cast<org_kde_kwin_idle*>(registry->bind(*kde_global, &org_kde_kwin_idle_interface, 1));
                kde_note = org_kde_kwin_idle_get_idle_timeout(kde, seat, THRESHOLD_MS);
                org_kde_kwin_idle_timeout_add_listener(kde_note, &KDE_LISTENER, this);
                name = "org_kde_kwin_idle";
            }
            conn->roundtrip(wayland::deadline_in(CONNECT_TIMEOUT_SEC));
            {
                std::lock_guard lock(mu_);
                protocol_ = name;
            }
            settle(Phase::watching);
            // Until asked to stop (the wake descriptor) or the connection fails.
            while (!conn->dispatch_until([] { return false; }, wayland::deadline_in(3600), wake_fd_)) {
                uint64_t v = 0;
                if (read(wake_fd_, &v, sizeof v) == sizeof v) break;
            }
        }
    } catch (const std::exception& e) {
        // Before watching began this compositor simply gives no idle time here; afterwards the figure is lost.
        bool started = false;
        {
            std::lock_guard lock(mu_);
            started = phase_ == Phase::watching;
        }
        settle(started ? Phase::broken : Phase::none, fmt::format("Wayland idle notifications failed: {}", e.what()));
    }
    if (ext_note) ext_idle_notification_v1_destroy(ext_note);
    if (ext) ext_idle_notifier_v1_destroy(ext);
    if (kde_note) org_kde_kwin_idle_timeout_release(kde_note);
    if (kde) org_kde_kwin_idle_destroy(kde);
    if (seat) wl_seat_destroy(seat);
    registry.reset();
    if (conn) wl_display_flush(conn->get());
}

std::mutex watcher_mu;

// The one watcher of the process, started on first use and stopped at exit.
IdleWatcher& watcher() {
    static std::unique_ptr<IdleWatcher> w;
    std::lock_guard lock(watcher_mu);
    if (!w) w = std::make_unique<IdleWatcher>();
    return *w;
}

}  // namespace

std::optional<double> wayland::idle_seconds() { return watcher().seconds(); }

std::string wayland::idle_protocol_name() { return watcher().protocol(); }

}  // namespace nordvella
