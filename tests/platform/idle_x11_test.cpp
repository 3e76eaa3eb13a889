// ctest-labels: x11
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/capture/idle.hpp"
#include "platform/idle.hpp"
#include "session/application.hpp"
#include "session/idle_watch.hpp"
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

// Without a desktop's locker on the bus, the X server's own screen saver counts as the lock: a seated person with
// away_on_lock is set away once it has lasted, from the last input before it.
class ScreenLockX11 : public test::InTempDir {};

TEST_F(ScreenLockX11, TheScreenSaverCountsAsALockAndSetsThePersonAway) {
    XorgDummy server;
    ScopedEnv display("DISPLAY", server.display());
    ScopedEnv session("XDG_SESSION_TYPE", "x11");
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    const auto xset = [&](const char* what) {
        const auto r = test::run_program({"xset", "s", what}, std::filesystem::current_path(), "", server.env());
        ASSERT_EQ(r.exit_code, 0) << r.err;
    };
    EXPECT_EQ(platform_screen_locked(), std::optional<bool>(false));

    auto app = std::make_shared<Application>();
    app->cfg.away_on_lock = true;
    app->storage = std::make_unique<Storage>("r.db");
    const DateTime seated_at = parse_iso("2024-05-01T09:00:00");
    ASSERT_TRUE(app->presence.seat(seated_at, {}));
    IdleWatch watch(*app);
    xset("activate");
    ASSERT_EQ(platform_screen_locked(), std::optional<bool>(true));
    EXPECT_EQ(platform_screen_lock_name(), "X screen saver");
    // The watch as it runs, on the real readings; its clock moves on by the time a lock must last.
    watch.step(add_seconds(seated_at, 60), IdleReading{seconds_since_last_input(), platform_screen_locked()});
    EXPECT_TRUE(app->presence.seated());
    watch.step(add_seconds(seated_at, 60 + LOCK_CONFIRM_SEC),
               IdleReading{seconds_since_last_input(), platform_screen_locked()});
    EXPECT_FALSE(app->presence.seated());
    EXPECT_TRUE(app->status.take_notice().has_value());

    xset("reset");
    EXPECT_EQ(platform_screen_locked(), std::optional<bool>(false));
    app->lanes.close_all();
}

}  // namespace
}  // namespace nordvella
