// Whether the person is seated, and the one open session while they are. Every front end (bar, tray, console), the
// workers and the shutdown change it here and nowhere else: the session row first, then the state, then the punch
// to the service (cloud mode) or the records copy (shared-folder mode) handed to their lanes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/util/timeutil.hpp"
#include "platform/system.hpp"

namespace nordvella {

struct Application;

// The keep-alive wakes up every HEARTBEAT_SEC. The machine slept when, between two looks, it spent more than
// SUSPEND_GAP_SEC suspended; a wall clock that jumps (a correction, a change of daylight saving time) is no sleep.
inline constexpr int64_t HEARTBEAT_SEC = 60;
inline constexpr double SUSPEND_GAP_SEC = 180;

// The lines one front end writes to the log. "{time}" is the local time in ISO 8601, "{id}" the session id; an
// empty text writes no line.
struct PresenceTexts {
    std::string logger = "nordvella.app";
    std::string seated;            // after a seat
    std::string away;              // after a leave
    std::string quit_away;         // after the leave at quit; empty: `away`
    std::string copy_failed;       // start of the warning when the records copy fails; empty: the default one
    std::string quit_copy_failed;  // the same for the copy at quit; empty: `copy_failed`
};

enum class SeatKind {
    click,     // the person: in cloud mode the service is told
    from_web,  // the service says the person sat down elsewhere: nothing is punched back
};

enum class LeaveKind {
    click,        // the person on the bar or the tray; nothing happens while already away
    from_web,     // the service says the person left elsewhere: nothing is punched back, no records copy
    console,      // the console's and the tray menu's leave: the punch or the records copy goes out even while away
    quit,         // the program ends: the quit texts
    after_sleep,  // the keep-alive found that the machine slept: the session ends at the last presence before it
};

struct PresenceSnapshot {
    bool seated = false;
    std::optional<int64_t> session_id;  // set exactly while seated
};

// Where the keep-alive last saw the machine awake: the wall clock for the records, the machine's clocks to tell a
// sleep since then.
struct AwakeMark {
    DateTime wall;
    MachineClocks clocks;
};

class Presence {
public:
    explicit Presence(Application& app);
    Presence(const Presence&) = delete;
    Presence& operator=(const Presence&) = delete;

    // Opens a session at `now` and sets the person seated. False, with nothing done, when already seated. A failure
    // of the records throws and leaves the person away.
    bool seat(const DateTime& now, const PresenceTexts& texts, SeatKind kind = SeatKind::click);
    // Ends the open session at `now` (see LeaveKind) and sets the person away. When the machine slept since the
    // keep-alive last saw it awake, the session ends at the last presence before the sleep instead. Returns whether
    // a seated person left. A failure of the records throws and leaves the person seated.
    bool leave(LeaveKind kind, const DateTime& now, const PresenceTexts& texts);
    // The same, with the session ending at `end` (earlier than `now`: the person was gone since then; the away punch
    // carries that time). An `end` before the session began ends it where it began.
    bool leave_at(LeaveKind kind, const DateTime& end, const DateTime& now, const PresenceTexts& texts);
    // The person says they were away from `from` until `back`, within session `session_id`: that session ends at
    // `from` and a new one opens at `back` (not at `now`: an answer given late loses no time worked since the
    // return), each with its punch (cloud mode) and one records copy (shared-folder mode). False, with nothing done,
    // when that session is no longer the open one or the machine slept since (the keep-alive closes it then).
    bool away_during(int64_t session_id, const DateTime& from, const DateTime& back, const DateTime& now,
                     const PresenceTexts& texts);
    // A sign of life for the open session at `now`; false when away.
    bool touch(const DateTime& now);
    PresenceSnapshot snapshot() const;
    bool seated() const { return snapshot().seated; }

    // The keep-alive, as it wakes up: the machine is awake at `mark`.
    void mark_awake(const AwakeMark& mark);
    // Whether the machine slept since the last mark (false without one: no keep-alive runs).
    bool slept_since_mark() const;
    MachineClocks machine_clocks() const;
    // The machine's clocks to read (tests replace them); empty: the operating system's.
    void set_machine_clock(std::function<MachineClocks()> clock);
    // Punches handed to the punch lane so far; a poll of the service compares it to know whether one was made since.
    uint64_t punches_made() const { return punches_made_.load(); }

private:
    struct OpenSession {
        int64_t id;
        MachineClocks seated_at;
        DateTime started;
    };
    // With mu_ held: ends the open session at `end` (not after `now`, not before it began) and returns the end used.
    DateTime end_open_locked(const DateTime& end, const DateTime& now, const MachineClocks& clocks);
    // With mu_ held: ends the open session at its last presence before the sleep after `mark`; nullopt, with nothing
    // done, when it was opened after that sleep.
    std::optional<DateTime> close_after_sleep_locked(const AwakeMark& mark);
    bool slept_locked(const MachineClocks& now) const;
    // With mu_ held.
    void send_punch(bool seated, const std::string& ts);
    void log_line(const PresenceTexts& texts, const std::string& text, const DateTime& now, int64_t id) const;

    Application& app_;
    mutable std::mutex mu_;
    std::optional<OpenSession> open_;
    std::optional<AwakeMark> awake_;
    std::function<MachineClocks()> clock_;
    std::atomic<uint64_t> punches_made_{0};
};

// The time stamp of an away punch for a session that ended at `end`, before `now` (after a sleep, after idle time):
// the moment the person was last seen, not the time it was noticed.
std::string away_punch_time_after_sleep(const DateTime& end, const DateTime& now);

}  // namespace nordvella
