// Time since the last keyboard or mouse input, and whether the screen is locked, from the operating system.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace nordvella {

// Seconds since the last input; nothing where this platform has no such figure (or no display is reachable).
// Throws std::runtime_error with the reason when the facility fails (library or function missing, call failing).
std::optional<double> platform_idle_seconds();

// The facility platform_idle_seconds reads, named for the set-up report; empty where there is none.
std::string platform_idle_name();

// A warning about the figure that the caller logs (empty when none), handed out once per process: e.g. a desktop
// whose idle notifications an inhibitor (a video playing) holds back while the user is away.
std::string take_platform_idle_warning();

// Whether the screen is locked now; nothing where this platform or desktop cannot tell. Never throws. Each call asks
// afresh (a desktop's locker may come and go); it may take up to a D-Bus call's time limit, so no UI thread calls it.
std::optional<bool> platform_screen_locked();

// The facility platform_screen_locked reads now, named for the set-up report; empty where there is none.
std::string platform_screen_lock_name();

// Seconds between two readings of a 32-bit millisecond tick counter, right across a wrap of the counter
// (every 49.7 days), never below 0.
inline double idle_seconds_from_ticks(uint32_t tick_count, uint32_t last_input_tick) {
    const uint32_t elapsed = tick_count - last_input_tick;  // unsigned: modulo 2^32
    const double seconds = elapsed / 1000.0;
    return seconds < 0.0 ? 0.0 : seconds;
}

}  // namespace nordvella
