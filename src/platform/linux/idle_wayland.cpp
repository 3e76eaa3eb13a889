// Idle time on Wayland compositors that tell a client when the seat has been idle for a threshold
// (ext_idle_notifier_v1, or KDE's older org_kde_kwin_idle). Such a compositor only sends events, so one connection
// stays open on a thread of its own and keeps the last one: the idle seconds are the threshold plus the time since
// the "idle" event, 0 after "resumed", and unknown until the compositor has had the time to say either.
#include <sys/eventfd.h>
#include <unistd.h>
#include <wayland-client.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "ext-idle-notify-v1-client-protocol.h"
#include "idle-client-protocol.h"
#include "platform/linux/backends.hpp"
#include "platform/linux/wayland_client.hpp"
#include "platform/system.hpp"

namespace nordvella {

using wayland::Clock;
using wayland::IdleBinding;
using wayland::IdleChoice;
using wayland::IdleWatcher;

namespace {

// The threshold registered with the compositor: idle time below it reads as 0.
constexpr uint32_t THRESHOLD_MS = 1000;
constexpr double CONNECT_TIMEOUT_SEC = 5.0;
// How late past the threshold an "idled" event may still come from a busy compositor.
constexpr auto IDLE_EVENT_MARGIN = std::chrono::seconds(2);

std::mutex warning_mu;
bool warned = false;
std::string warning;

// Once per process: the figure this compositor gives can stay at 0 while the user is away.
void warn_inhibitors_hide_idle(const std::string& protocol) {
    std::lock_guard lock(warning_mu);
    if (warned) return;
    warned = true;
    warning = fmt::format(
        "このデスクトップの無操作通知 ({}) は、スリープを止めているアプリ (動画の再生など) がある間は無操作を"
        "知らせません。離席中も操作中として記録されることがあります",
        protocol);
}

}  // namespace

std::string wayland::take_idle_warning() {
    std::lock_guard lock(warning_mu);
    return std::exchange(warning, std::string());
}

IdleChoice wayland::choose_idle_binding(uint32_t ext_idle_version, bool kde_idle) {
    // Both older ways honour idle inhibitors: ext-idle-notify's get_idle_notification by definition, and
    // org_kde_kwin_idle because KWin and wlroots stop its timers while an inhibitor is active.
    if (ext_idle_version >= 2) return {IdleBinding::ext_input, 2, false, "ext-idle-notify-v1 (input)"};
    if (ext_idle_version == 1) return {IdleBinding::ext, 1, true, "ext-idle-notify-v1"};
    if (kde_idle) return {IdleBinding::kde, 1, true, "org_kde_kwin_idle"};
    return {};
}

void wayland::IdleTracker::idled(Clock::time_point now) {
    // A repeated "idled" does not restart the idle time.
    if (!idle_) idle_since_ = now;
    idle_ = true;
    heard_ = true;
}

void wayland::IdleTracker::resumed() {
    idle_ = false;
    heard_ = true;
}

std::optional<double> wayland::IdleTracker::seconds(Clock::time_point now) const {
    if (idle_) return std::chrono::duration<double>(threshold_ + (now - idle_since_)).count();
    if (heard_ || now - registered_ >= threshold_ + margin_) return 0.0;
    return std::nullopt;
}

struct IdleWatcher::Impl {
    Impl() {
        wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_fd < 0) throw std::runtime_error("eventfd failed");
        thread = std::thread([this] { run(); });
        // The thread's start-up has the same deadline; the margin only covers its scheduling. A watcher still
        // starting after it reads as none.
        std::unique_lock lock(mu);
        cv.wait_until(lock, start_deadline + std::chrono::seconds(1), [this] { return state != Phase::starting; });
    }
    ~Impl() {
        const uint64_t one = 1;
        [[maybe_unused]] const auto n = write(wake_fd, &one, sizeof one);
        if (thread.joinable()) thread.join();
        close(wake_fd);
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    enum class Phase { starting, watching, none, lost };

    void settle(Phase phase) {
        {
            std::lock_guard lock(mu);
            state = phase;
        }
        cv.notify_all();
    }
    void run();

    // The compositor's events.
    void on_idle() {
        std::lock_guard lock(mu);
        tracker.idled(Clock::now());
    }
    void on_resumed() {
        std::lock_guard lock(mu);
        tracker.resumed();
    }

    const Clock::time_point start_deadline = wayland::deadline_in(CONNECT_TIMEOUT_SEC);
    std::thread thread;
    int wake_fd = -1;
    mutable std::mutex mu;
    std::condition_variable cv;
    Phase state = Phase::starting;
    std::string protocol;
    wayland::IdleTracker tracker{Clock::now(), std::chrono::milliseconds(THRESHOLD_MS), IDLE_EVENT_MARGIN};
};

namespace {

void ext_idled(void* data, ext_idle_notification_v1*) { static_cast<IdleWatcher::Impl*>(data)->on_idle(); }
void ext_resumed(void* data, ext_idle_notification_v1*) { static_cast<IdleWatcher::Impl*>(data)->on_resumed(); }
const ext_idle_notification_v1_listener EXT_LISTENER = {ext_idled, ext_resumed};

void kde_idle(void* data, org_kde_kwin_idle_timeout*) { static_cast<IdleWatcher::Impl*>(data)->on_idle(); }
void kde_resumed(void* data, org_kde_kwin_idle_timeout*) { static_cast<IdleWatcher::Impl*>(data)->on_resumed(); }
const org_kde_kwin_idle_timeout_listener KDE_LISTENER = {kde_idle, kde_resumed};

}  // namespace

void IdleWatcher::Impl::run() {
    set_current_thread_name("nv-wl-idle");
    wl_seat* seat = nullptr;
    ext_idle_notifier_v1* ext = nullptr;
    ext_idle_notification_v1* ext_note = nullptr;
    org_kde_kwin_idle* kde = nullptr;
    org_kde_kwin_idle_timeout* kde_note = nullptr;
    std::unique_ptr<wayland::Connection> conn;
    std::unique_ptr<wayland::Registry> registry;
    try {
        conn = std::make_unique<wayland::Connection>(start_deadline);
        registry = std::make_unique<wayland::Registry>(*conn, start_deadline);
        const auto* seat_global = registry->find("wl_seat");
        const auto* ext_global = registry->find("ext_idle_notifier_v1");
        const auto* kde_global = registry->find("org_kde_kwin_idle");
        const IdleChoice choice =
            wayland::choose_idle_binding(ext_global ? ext_global->version : 0, kde_global != nullptr);
        if (!seat_global || choice.binding == IdleBinding::none) {
            settle(Phase::none);
        } else {
            {
                // The compositor's timer starts once it has the request, which is sent after this moment.
                std::lock_guard lock(mu);
                tracker =
                    wayland::IdleTracker(Clock::now(), std::chrono::milliseconds(THRESHOLD_MS), IDLE_EVENT_MARGIN);
            }
            seat = static_cast<wl_seat*>(registry->bind(*seat_global, &wl_seat_interface, 1));
            if (choice.binding == IdleBinding::kde) {
                kde = static_cast<org_kde_kwin_idle*>(registry->bind(*kde_global, &org_kde_kwin_idle_interface, 1));
                kde_note = org_kde_kwin_idle_get_idle_timeout(kde, seat, THRESHOLD_MS);
                org_kde_kwin_idle_timeout_add_listener(kde_note, &KDE_LISTENER, this);
            } else {
                ext = static_cast<ext_idle_notifier_v1*>(
                    registry->bind(*ext_global, &ext_idle_notifier_v1_interface, choice.version));
                ext_note = choice.binding == IdleBinding::ext_input
                               ? ext_idle_notifier_v1_get_input_idle_notification(ext, THRESHOLD_MS, seat)
                               : ext_idle_notifier_v1_get_idle_notification(ext, THRESHOLD_MS, seat);
                ext_idle_notification_v1_add_listener(ext_note, &EXT_LISTENER, this);
            }
            conn->roundtrip(start_deadline);
            {
                std::lock_guard lock(mu);
                protocol = choice.name;
            }
            if (choice.inhibitors_hide_idle) warn_inhibitors_hide_idle(choice.name);
            settle(Phase::watching);
            // Until asked to stop (the wake descriptor) or the connection fails.
            while (!conn->dispatch_until([] { return false; }, wayland::deadline_in(3600), wake_fd)) {
                uint64_t v = 0;
                if (read(wake_fd, &v, sizeof v) == sizeof v) break;
            }
        }
    } catch (const std::exception&) {
        // Before watching began this compositor simply gives no idle time here; afterwards it went away (ended,
        // crashed or restarted), and the thread ends so that a new watcher can connect again.
        bool started = false;
        {
            std::lock_guard lock(mu);
            started = state == Phase::watching;
        }
        settle(started ? Phase::lost : Phase::none);
    }
    if (ext_note) ext_idle_notification_v1_destroy(ext_note);
    if (ext) ext_idle_notifier_v1_destroy(ext);
    if (kde_note) org_kde_kwin_idle_timeout_release(kde_note);
    if (kde) org_kde_kwin_idle_destroy(kde);
    if (seat) wl_seat_destroy(seat);
    registry.reset();
    if (conn) wl_display_flush(conn->get());
}

IdleWatcher::IdleWatcher() : impl_(std::make_unique<Impl>()) {}

IdleWatcher::~IdleWatcher() = default;

IdleWatcher::State IdleWatcher::state() const {
    std::lock_guard lock(impl_->mu);
    switch (impl_->state) {
        case Impl::Phase::watching:
            return State::watching;
        case Impl::Phase::lost:
            return State::lost;
        default:
            return State::none;
    }
}

std::optional<double> IdleWatcher::seconds() const {
    std::lock_guard lock(impl_->mu);
    if (impl_->state != Impl::Phase::watching) return std::nullopt;
    return impl_->tracker.seconds(Clock::now());
}

std::string IdleWatcher::protocol() const {
    std::lock_guard lock(impl_->mu);
    return impl_->state == Impl::Phase::watching ? impl_->protocol : "";
}

}  // namespace nordvella
