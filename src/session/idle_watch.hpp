// Time the person was not at the machine while seated: a stretch without input (or with the screen locked) is asked
// about when they come back instead of being counted silently; a locked screen can set them away; the start and the
// end of working hours bring a notice, and the end can set a forgotten person away.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "core/util/runtime.hpp"
#include "core/util/timeutil.hpp"

namespace nordvella {

struct Application;

// How often the watch looks. A lock counts once it has lasted LOCK_CONFIRM_SEC: the secure desktop of a moment
// (an elevation prompt on Windows) is no lock.
inline constexpr double IDLE_WATCH_PERIOD_SEC = 5;
inline constexpr double LOCK_CONFIRM_SEC = 10;

// One look at the machine.
struct IdleReading {
    std::optional<double> idle_sec;  // seconds since the last input; nothing where it cannot be had
    std::optional<bool> locked;      // the screen is locked; nothing where it cannot be told
};

// The watch's memory between looks. Not thread-safe: one watch loop owns it.
class IdleWatch {
public:
    explicit IdleWatch(Application& app);
    // One look at `now`. Never throws: a failure of the records is logged, and the next look tries again.
    void step(const DateTime& now, const IdleReading& reading);

private:
    void forget();
    std::optional<DateTime> session_start(int64_t session_id) const;
    void begin_stretch(int64_t session_id, const DateTime& from, bool locked);
    // Whether session `session_id` had begun by `at`.
    bool began_by(int64_t session_id, const DateTime& at) const;
    // `gone_since`: when a seated person was last seen, for the leave at the end of working hours.
    void working_hours(const DateTime& now, bool seated, const DateTime& gone_since);
    void ask(int64_t session_id, const DateTime& from, const DateTime& to);

    Application& app_;
    std::optional<DateTime> last_look_;
    // The stretch without the person in the open session `stretch_session_`, from its start.
    std::optional<DateTime> stretch_from_;
    int64_t stretch_session_ = 0;
    bool stretch_locked_ = false;  // it began with a lock
    // The lock as seen: since when, from which last input, and whether it has lasted long enough to count.
    std::optional<DateTime> lock_seen_;
    DateTime lock_from_;
    bool lock_counted_ = false;
};

// What the watch loop reads and how it waits; empty members: stop_event, the local clock and the operating system.
struct IdleWatchHooks {
    std::function<bool(double seconds)> wait;  // true when the program is stopping
    std::function<DateTime()> clock;
    std::function<std::optional<double>()> idle;
    std::function<std::optional<bool>()> locked;
    double period_sec = IDLE_WATCH_PERIOD_SEC;
};

// The watch loop; returns when stop_event is set.
void run_idle_watch(Application& app, const IdleWatchHooks& hooks = {});

// The question shown on return: 「14:02〜14:31 (29分) 操作がありませんでした」.
std::string idle_question_text(const DateTime& from, const DateTime& to);

// The person's answer to question `q`, given at `now`: counted as work (nothing changes), or away, which ends the
// session at the stretch's start and opens a new one at its end (Presence::away_during). False when that session is
// no longer open (or the question's times cannot be read).
bool answer_idle_question(Application& app, const Status::IdleQuestion& q, bool away, const DateTime& now);

}  // namespace nordvella
