// What a sleep of the machine (suspend, hibernation) does to an open session, written once for the keep-alive and
// for a leave that comes before the keep-alive has noticed the sleep.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/util/timeutil.hpp"
#include "session/application.hpp"

namespace nordvella {

// The keep-alive wakes up every HEARTBEAT_SEC. A wake-up whose wall clock or monotonic clock moved on by more than
// HEARTBEAT_SEC + SUSPEND_GAP_SEC since the previous one means the machine slept in between.
inline constexpr int64_t HEARTBEAT_SEC = 60;
inline constexpr double SUSPEND_GAP_SEC = 180;

// Whether `seconds` between two looks at the clock, at most a heartbeat apart while awake, hide a sleep.
bool is_sleep_gap(double seconds);
// Whether the machine slept between the keep-alive's last wake-up `awake` and `now`.
bool slept_since(const DateTime& awake, const DateTime& now);

// To be called with seat_mutex held. When `id` is still the open session and was opened before the machine slept
// (`awake`: the last time the machine was seen awake before the sleep), ends it at its last confirmed presence
// before the sleep, as the repair after a crash would end it, and leaves the person away; returns that end.
// Nothing happens (nullopt) for a session closed meanwhile or opened after the sleep. A failure of the records
// throws and changes nothing.
std::optional<DateTime> close_session_after_sleep(Application& app, int64_t id, const DateTime& awake);

// After such a close: the warning in the log `logger` and the notice for the bar and the tray.
void report_sleep_close(Application& app, const std::string& logger, int64_t id, const DateTime& end,
                        const DateTime& now);

// The time stamp of the away punch after a sleep: the moment the person was last seen, not the time of waking up.
std::string away_punch_time_after_sleep(const DateTime& end, const DateTime& now);

}  // namespace nordvella
