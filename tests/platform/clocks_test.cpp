#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/system.hpp"

namespace nordvella {
namespace {

// The awake clock moves on with the time that passes; the time suspended stays where it is while the machine runs.
TEST(MachineClocks, AwakeTimePassesAndNothingIsSuspendedWhileRunning) {
    const MachineClocks before = machine_clocks();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const MachineClocks after = machine_clocks();
    const double passed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(after.awake - before.awake, 0.19);
    EXPECT_LE(after.awake - before.awake, passed + 0.01);
    EXPECT_GE(before.suspended, 0.0);
    EXPECT_NEAR(after.suspended, before.suspended, 0.05);
}

}  // namespace
}  // namespace nordvella
