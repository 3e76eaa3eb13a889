// ctest-labels: wayland
// Idle time on Wayland: which compositor protocol is bound, and a compositor that goes away and comes back (headless
// sway killed and started again on the same socket).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/idle.hpp"
#include "platform/linux/backends.hpp"
#include "support/fixtures.hpp"
#include "support/sway_session.hpp"

namespace nordvella {
namespace {

using test::BackgroundProgram;
using test::SwaySession;
using wayland::IdleBinding;

TEST(IdleBinding, InputOnlyNotificationsFirstThenOlderWaysThatInhibitorsCanHide) {
    struct Case {
        uint32_t ext_version;
        bool kde;
        IdleBinding binding;
        uint32_t version;
        bool hidden_by_inhibitors;
    };
    const Case cases[] = {
        {0, false, IdleBinding::none, 0, false},
        {0, true, IdleBinding::kde, 1, true},
        {1, false, IdleBinding::ext, 1, true},
        {1, true, IdleBinding::ext, 1, true},
        {2, true, IdleBinding::ext_input, 2, false},
        // A newer compositor is bound at the version this program knows.
        {5, false, IdleBinding::ext_input, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "ext_idle_notifier_v1 version " << c.ext_version << ", kde " << c.kde);
        const wayland::IdleChoice choice = wayland::choose_idle_binding(c.ext_version, c.kde);
        EXPECT_EQ(choice.binding, c.binding);
        EXPECT_EQ(choice.version, c.version);
        EXPECT_EQ(choice.inhibitors_hide_idle, c.hidden_by_inhibitors);
        EXPECT_EQ(choice.name.empty(), c.binding == IdleBinding::none);
    }
}

// What the compositor's events tell, at the moments they come: unknown until an event or the threshold plus the
// margin, then the threshold plus the time since the first of a run of "idled" events.
TEST(IdleTracker, UnknownUntilTheCompositorHasHadItsSayThenFromTheFirstIdledEvent) {
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point t0 = Clock::now();
    const auto threshold = 1s, margin = 2s;
    enum class Event { none, idled, resumed };
    struct Step {
        Clock::duration at;
        Event event;
        std::optional<double> reading;  // right after the event
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"no event yet",
         {{0s, Event::none, std::nullopt}, {2999ms, Event::none, std::nullopt}, {3s, Event::none, 0.0}}},
        {"idle from the start", {{500ms, Event::none, std::nullopt}, {1s, Event::idled, 1.0}, {5s, Event::none, 5.0}}},
        {"a repeated idled keeps its start",
         {{1s, Event::idled, 1.0}, {4s, Event::idled, 4.0}, {6s, Event::none, 6.0}}},
        {"resumed then idle again",
         {{1s, Event::idled, 1.0}, {2s, Event::resumed, 0.0}, {5s, Event::idled, 1.0}, {7s, Event::none, 3.0}}},
        {"resumed before the margin", {{1500ms, Event::resumed, 0.0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        wayland::IdleTracker tracker(t0, threshold, margin);
        for (const Step& step : c.steps) {
            const Clock::time_point now = t0 + step.at;
            if (step.event == Event::idled) tracker.idled(now);
            if (step.event == Event::resumed) tracker.resumed();
            const std::optional<double> reading = tracker.seconds(now);
            ASSERT_EQ(reading.has_value(), step.reading.has_value())
                << "at " << std::chrono::duration<double>(step.at).count() << " s";
            if (reading) {
                EXPECT_NEAR(*reading, *step.reading, 1e-6);
            }
        }
    }
}

// Reads the idle time until `pred` holds for the reading; every reading must come back soon, whatever the
// compositor does.
bool await_reading(const std::function<bool(std::optional<double>)>& pred, double timeout_sec,
                   std::optional<double>& last) {
    return BackgroundProgram::eventually(
        [&] {
            const auto start = std::chrono::steady_clock::now();
            last = platform_idle_seconds();
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "a reading hung";
            return pred(last);
        },
        timeout_sec);
}

TEST(IdleAfterCompositorRestart, UnknownWhileGoneThenReadAgainFromTheNewCompositor) {
    std::unique_ptr<SwaySession> sway;
    try {
        sway = std::make_unique<SwaySession>(std::vector<SwaySession::OutputSize>{{640, 480}});
    } catch (const std::exception& e) {
        FAIL() << e.what();
    }
    std::vector<std::unique_ptr<test::ScopedEnv>> env;
    for (const auto& [k, v] : sway->env()) env.push_back(std::make_unique<test::ScopedEnv>(k, v));
    env.push_back(std::make_unique<test::ScopedEnv>("DISPLAY", std::nullopt));
    // No session bus: after the compositor nothing else can give the figure.
    test::TempDir no_bus;
    env.push_back(
        std::make_unique<test::ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (no_bus / "bus").string()));
    const std::string socket_name = sway->env().at("WAYLAND_DISPLAY");
    detail::set_idle_retry_interval(0.2);
    detail::reset_idle_source();

    std::optional<double> idle;
    ASSERT_TRUE(await_reading([](auto s) { return s && *s > 1.5; }, 30, idle)) << sway->log();
    EXPECT_NE(platform_idle_name(), "");

    sway->stop();
    // Not a figure frozen at the moment the compositor went: nothing, until a compositor answers again.
    ASSERT_TRUE(await_reading([](auto s) { return !s; }, 20, idle)) << *idle;
    EXPECT_EQ(platform_idle_name(), "");
    EXPECT_EQ(platform_idle_seconds(), std::nullopt);

    sway->start();
    ASSERT_EQ(sway->env().at("WAYLAND_DISPLAY"), socket_name);
    ASSERT_TRUE(await_reading([](auto s) { return s && *s > 1.5; }, 30, idle)) << sway->log();
    // And the new watch follows input again.
    const double before = *platform_idle_seconds();
    sway->swaymsg({"seat", "seat0", "cursor", "move", "10", "10"});
    EXPECT_TRUE(await_reading([&](auto s) { return s && *s < before; }, 20, idle));
}

}  // namespace
}  // namespace nordvella
