#include "core/capture/idle.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/idle.hpp"
#include "support/fixtures.hpp"

namespace nordvella {
namespace {

using test::LogCapture;
using test::ScopedEnv;

TEST(IdleTicks, DifferenceIsTakenModulo32BitsAndNeverNegative) {
    const struct {
        uint32_t tick, last_input;
        double seconds;
    } cases[] = {
        {5000, 4294960000u, 12.296},  // the counter wrapped after the last input
        {123456, 123456, 0.0},       {10000, 4000, 6.0}, {4294967295u, 0, 4294967.295},
        {0, 1, 4294967.295},  // a last input "in the future" is a full wrap, not a negative time
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(idle_seconds_from_ticks(c.tick, c.last_input), c.seconds) << c.tick;
}

TEST(IdleTime, AFailureIsLoggedOnceAndTheSourceIsNeverAskedAgain) {
    int asked = 0;
    IdleTime idle([&]() -> std::optional<double> {
        ++asked;
        throw std::runtime_error("GetLastInputInfo failed");
    });
    LogCapture cap(true);
    EXPECT_EQ(idle.seconds_since_last_input(), std::nullopt);
    EXPECT_TRUE(idle.unavailable());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(idle.seconds_since_last_input(), std::nullopt);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(cap.lines(),
              (std::vector<std::string>{
                  "[DEBUG] nordvella.idle: 無操作時間を取得できません(以後スキップ): GetLastInputInfo failed"}));
}

TEST(IdleTime, APlatformWithoutIdleTimeGivesNothingAndLogsNothing) {
    int asked = 0;
    IdleTime idle([&]() -> std::optional<double> {
        ++asked;
        return std::nullopt;
    });
    LogCapture cap(true);
    EXPECT_EQ(idle.seconds_since_last_input(), std::nullopt);
    EXPECT_EQ(idle.seconds_since_last_input(), std::nullopt);
    EXPECT_FALSE(idle.unavailable());
    EXPECT_EQ(asked, 2);
    EXPECT_TRUE(cap.lines().empty());
}

TEST(IdleTime, ValuesPassThroughAndNegativeOnesBecomeZero) {
    double next = 42.5;
    IdleTime idle([&]() -> std::optional<double> { return next; });
    EXPECT_EQ(idle.seconds_since_last_input(), 42.5);
    next = -3.0;
    EXPECT_EQ(idle.seconds_since_last_input(), 0.0);
}

TEST(IdleTime, WithoutADisplayThisPlatformGivesNothingAndLogsNothing) {
    ScopedEnv env("DISPLAY", std::nullopt);
    LogCapture cap(true);
    EXPECT_EQ(seconds_since_last_input(), std::nullopt);
    EXPECT_EQ(seconds_since_last_input(), std::nullopt);
    EXPECT_TRUE(cap.lines().empty());
}

}  // namespace
}  // namespace nordvella
