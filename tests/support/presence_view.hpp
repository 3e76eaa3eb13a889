// Read-only views of the person's presence for tests written against a flag and a session id, and the machine's
// clocks made to follow a test's wall clock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "core/util/timeutil.hpp"
#include "session/application.hpp"

namespace nordvella::test {

struct SeatedFlag {
    Application& app;
    bool is_set() const { return app.presence.seated(); }
};

struct OpenSessionId {
    Application& app;
    std::optional<int64_t> get() const { return app.presence.snapshot().session_id; }
};

// Machine clocks that stand where `wall` stands (read at each call): awake time is the wall clock's seconds, no time
// suspended. A test that moves its wall clock on thereby lets that much time pass.
inline std::function<MachineClocks()> clocks_following(const DateTime& wall) {
    return [&wall] { return MachineClocks{seconds_between(parse_iso("2000-01-01T00:00:00"), wall), 0.0}; };
}

}  // namespace nordvella::test

namespace nordvella::test {

// A machine whose clocks a test sets: the wall clock, and the time spent suspended so far. The awake clock is the
// wall clock less the time suspended and less the changes made to the wall clock, so moving `wall` on lets that much
// time pass awake.
struct FakeMachine {
    DateTime wall = parse_iso("2024-05-01T09:00:00");
    double suspended = 0;
    double wall_shift = 0;  // how far the wall clock was set forward (negative: back) in all

    MachineClocks clocks() const {
        return MachineClocks{seconds_between(parse_iso("2000-01-01T00:00:00"), wall) - wall_shift - suspended,
                             suspended};
    }
    // The wall clock set to `to` without any time passing.
    void set_wall_clock(const DateTime& to) {
        wall_shift += seconds_between(wall, to);
        wall = to;
    }
    // Hands the clocks to `app`'s presence; the machine must outlive it.
    void attach(Application& app) {
        app.presence.set_machine_clock([this] { return clocks(); });
    }
};

}  // namespace nordvella::test
