// ctest-labels: x11
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/capture/idle.hpp"
#include "platform/idle.hpp"
#include "support/fixtures.hpp"
#include "support/xorg_dummy.hpp"

namespace nordvella {
namespace {

using test::ScopedEnv;
using test::XorgDummy;

TEST(IdleX11, TheScreenSaverExtensionGivesTheTimeSinceTheLastInput) {
    XorgDummy server;
    ScopedEnv display("DISPLAY", server.display());
    const auto first = platform_idle_seconds();
    ASSERT_TRUE(first.has_value());
    EXPECT_GE(*first, 0.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    const auto later = seconds_since_last_input();
    ASSERT_TRUE(later.has_value());
    EXPECT_GE(*later, *first + 1.0);
    // Input resets it.
    const auto moved =
        test::run_program({"xdotool", "mousemove", "10", "10"}, std::filesystem::current_path(), "", server.env());
    ASSERT_EQ(moved.exit_code, 0) << moved.err;
    const auto after_input = platform_idle_seconds();
    ASSERT_TRUE(after_input.has_value());
    EXPECT_LT(*after_input, *later);
}

}  // namespace
}  // namespace nordvella
