// Chooses where the idle time comes from: the X screen-saver extension in an X11 session; in a Wayland session the
// compositor's idle notifications, else Mutter's IdleMonitor on the session bus, else nothing. A source that goes
// away (the compositor ended or restarted, the user logged out) gives no figure until the choice is made again, at
// most once per retry interval, along the same order.
#include <chrono>
#include <memory>
#include <mutex>

#include "platform/idle.hpp"
#include "platform/linux/backends.hpp"
#include "platform/linux/desktop_dbus.hpp"
#include "platform/linux/session_type.hpp"

namespace nordvella {

namespace {

using Clock = std::chrono::steady_clock;

constexpr double DEFAULT_RETRY_SEC = 15.0;

enum class Source { none, wayland, mutter };

struct IdleSource {
    std::mutex mu;
    Source source = Source::none;
    std::unique_ptr<wayland::IdleWatcher> watcher;
    bool tried = false;
    Clock::time_point last_try;
    double retry_sec = DEFAULT_RETRY_SEC;
};

IdleSource& idle_source() {
    static IdleSource s;
    return s;
}

// Under s.mu: drops the source that failed; the next choice waits for the retry interval.
void drop(IdleSource& s) {
    s.watcher.reset();
    s.source = Source::none;
    s.tried = true;
    s.last_try = Clock::now();
}

// Under s.mu: chooses the first source the session offers, unless the last try is too recent.
void choose(IdleSource& s) {
    if (s.source != Source::none) return;
    if (s.tried && Clock::now() - s.last_try < std::chrono::duration<double>(s.retry_sec)) return;
    s.tried = true;
    s.last_try = Clock::now();
    auto watcher = std::make_unique<wayland::IdleWatcher>();
    if (watcher->state() == wayland::IdleWatcher::State::watching) {
        s.watcher = std::move(watcher);
        s.source = Source::wayland;
    } else if (desktop_dbus::mutter_idle_offered()) {
        s.source = Source::mutter;
    }
}

}  // namespace

std::optional<double> platform_idle_seconds() {
    if (current_session_type() == SessionType::x11) return x11::idle_seconds();
    IdleSource& s = idle_source();
    std::lock_guard lock(s.mu);
    choose(s);
    switch (s.source) {
        case Source::wayland:
            // Still watching but nothing known yet (a fresh watch) is unknown, not a failed source.
            if (s.watcher->state() == wayland::IdleWatcher::State::watching) return s.watcher->seconds();
            break;
        case Source::mutter:
            try {
                if (auto seconds = desktop_dbus::mutter_idle_seconds()) return seconds;
            } catch (const std::exception&) {
                // Mutter left or fails: unknown now, chosen afresh later.
            }
            break;
        case Source::none:
            return std::nullopt;
    }
    drop(s);
    return std::nullopt;
}

std::string platform_idle_name() {
    if (current_session_type() == SessionType::x11) return "X11 MIT-SCREEN-SAVER";
    IdleSource& s = idle_source();
    std::lock_guard lock(s.mu);
    choose(s);
    switch (s.source) {
        case Source::wayland:
            return s.watcher->protocol();
        case Source::mutter:
            return "Mutter IdleMonitor";
        case Source::none:
            break;
    }
    return "";
}

std::string take_platform_idle_warning() { return wayland::take_idle_warning(); }

void detail::set_idle_retry_interval(double seconds) {
    IdleSource& s = idle_source();
    std::lock_guard lock(s.mu);
    s.retry_sec = seconds;
}

void detail::reset_idle_source() {
    IdleSource& s = idle_source();
    std::lock_guard lock(s.mu);
    s.watcher.reset();
    s.source = Source::none;
    s.tried = false;
}

}  // namespace nordvella
