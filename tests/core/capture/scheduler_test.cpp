// ctest-labels: threads
#include "core/capture/scheduler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.hpp"

namespace nordvella {
namespace {

using test::LogCapture;

DateTime at(int y, int mo, int d, int h, int mi, int s = 0) {
    DateTime t;
    t.year = y, t.month = mo, t.day = d, t.hour = h, t.minute = mi, t.second = s;
    return t;
}

// ---- next_interval --------------------------------------------------------------------------------------------

struct IntervalCase {
    int64_t base, jitter;
    double draw;  // the pinned uniform value in [0, 1)
    double expected;
};

TEST(NextInterval, PinnedDrawsMapOntoTheJitterRangeWithAFloorOfFiveSeconds) {
    const IntervalCase cases[] = {
        {600, 180, 0.0, 420.0}, {600, 180, 0.5, 600.0}, {600, 180, 0.999999, 779.99964},
        {3, 0, 0.3, 5.0},       {0, 0, 0.0, 5.0},       {10, 20, 0.0, 5.0},
        {10, 20, 0.25, 5.0},    {10, 20, 0.75, 20.0},   {100000, 0, 0.9, 100000.0},
    };
    for (const auto& c : cases) {
        const double got = next_interval(c.base, c.jitter, [&] { return c.draw; });
        EXPECT_NEAR(got, c.expected, 1e-6) << c.base << "±" << c.jitter << " draw " << c.draw;
    }
}

TEST(NextInterval, DefaultSourceStaysInsideTheRangeAndUsesAllOfIt) {
    double lo = 1e9, hi = -1e9;
    for (int i = 0; i < 20000; ++i) {
        const double v = next_interval(600, 180);
        ASSERT_GE(v, 420.0);
        ASSERT_LE(v, 780.0);
        lo = std::min(lo, v), hi = std::max(hi, v);
    }
    // A source stuck at one value (or only one half) would fail this.
    EXPECT_LT(lo, 430.0);
    EXPECT_GT(hi, 770.0);
    for (int i = 0; i < 2000; ++i) ASSERT_GE(next_interval(10, 20), 5.0);
}

TEST(NextInterval, DefaultSourceIsUsableFromSeveralThreads) {
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                const double v = next_interval(600, 180);
                if (v < 420.0 || v > 780.0) ++bad;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
}

// ---- within_work_hours ----------------------------------------------------------------------------------------

struct HoursCase {
    const char* start;
    const char* end;
    DateTime now;
    bool inside;
};

TEST(WithinWorkHours, WholeMinutesWithBothEndsInclusiveAndNoWrap) {
    const HoursCase cases[] = {
        {"09:00", "18:00", at(2024, 5, 1, 9, 0, 0), true},    {"09:00", "18:00", at(2024, 5, 1, 8, 59, 59), false},
        {"09:00", "18:00", at(2024, 5, 1, 18, 0, 59), true},  {"09:00", "18:00", at(2024, 5, 1, 18, 1, 0), false},
        {"9:00", "18:00", at(2024, 5, 1, 9, 30), true},       {"22:00", "06:00", at(2024, 5, 1, 23, 0), false},
        {"22:00", "06:00", at(2024, 5, 1, 3, 0), false},      {"00:00", "23:59", at(2024, 5, 1, 0, 0), true},
        {"00:00", "23:59", at(2024, 5, 1, 23, 59, 59), true}, {"12:00", "12:00", at(2024, 5, 1, 12, 0, 30), true},
        {"12:00", "12:00", at(2024, 5, 1, 12, 1, 0), false},
    };
    LogCapture cap;
    for (const auto& c : cases)
        EXPECT_EQ(within_work_hours(c.now, c.start, c.end), c.inside)
            << c.start << "-" << c.end << " at " << hms_str(c.now);
    EXPECT_TRUE(cap.lines().empty());
}

TEST(WithinWorkHours, AnUnreadableEndLogsAWarningAndCountsAsInside) {
    const char* broken[] = {"24:00", "9", "09-00", "", "09:60", "ab:00", "09:00:00", "-1:00"};
    for (const char* bad : broken) {
        for (bool as_start : {true, false}) {
            LogCapture cap;
            // 03:00 lies outside 09:00-18:00, so only the fallback can make this true.
            const DateTime early = at(2024, 5, 1, 3, 0);
            const bool inside =
                as_start ? within_work_hours(early, bad, "02:00") : within_work_hours(early, "09:00", bad);
            EXPECT_TRUE(inside) << "'" << bad << "'";
            const auto warned = cap.matching("[WARNING] src.scheduler: within_work_hours の解析に失敗しました: ");
            EXPECT_EQ(warned.size(), 1u) << "'" << bad << "'";
            EXPECT_EQ(cap.lines().size(), 1u);
        }
    }
}

// ---- run_capture_loop ------------------------------------------------------------------------------------------

// Drives the loop without sleeping: the clock is a script of times, or advances by each wait.
class LoopHarness {
public:
    Event stop;
    Config cfg;
    std::vector<DateTime> times;  // returned by the clock in turn (the last one repeats)
    size_t clock_calls = 0;
    bool advance_by_wait = false;
    DateTime current = at(2024, 5, 1, 9, 0);
    std::vector<double> waits;
    std::vector<std::string> events;  // "tick", "day", "wait"
    size_t max_passes = 3;
    double draw = 0.5;

    void run(const std::function<bool()>& is_seated, const std::function<void()>& on_tick,
             const std::function<void()>& on_day_change = {}) {
        Clock clock = [this] {
            if (advance_by_wait) return current;
            const DateTime t = times.at(std::min(clock_calls, times.size() - 1));
            ++clock_calls;
            return t;
        };
        WaitFn wait = [this](double s) {
            waits.push_back(s);
            events.push_back("wait");
            if (advance_by_wait) current = add_seconds(current, s);
            if (waits.size() >= max_passes) stop.set();
        };
        run_capture_loop(
            stop, is_seated, on_tick, cfg, on_day_change, clock, [this] { return draw; }, wait);
    }
};

TEST(RunCaptureLoop, FirstPassRunsAtOnceAndEachPassWaitsOnceForTheDrawnInterval) {
    LoopHarness h;
    h.advance_by_wait = true;
    h.cfg.capture_interval_sec = 600;
    h.cfg.capture_jitter_sec = 180;
    h.draw = 0.25;  // 600 - 90
    LogCapture cap(true);
    h.run([] { return true; }, [&] { h.events.push_back("tick"); });
    EXPECT_EQ(h.events, (std::vector<std::string>{"tick", "wait", "tick", "wait", "tick", "wait"}));
    EXPECT_EQ(h.waits, (std::vector<double>{510.0, 510.0, 510.0}));
    EXPECT_EQ(cap.count("[DEBUG] src.scheduler: 次のキャプチャまで 510.0 秒待機します。"), 3u);
    const auto lines = cap.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "[INFO] src.scheduler: キャプチャループを開始します。");
    EXPECT_EQ(lines.back(), "[INFO] src.scheduler: キャプチャループを終了しました。");
}

TEST(RunCaptureLoop, SettingsAreReadAgainOnEveryPass) {
    LoopHarness h;
    h.advance_by_wait = true;
    h.cfg.capture_jitter_sec = 0;
    h.cfg.capture_interval_sec = 100;
    h.run([] { return true; }, [&] { h.cfg.capture_interval_sec += 100; });
    EXPECT_EQ(h.waits, (std::vector<double>{200.0, 300.0, 400.0}));
}

TEST(RunCaptureLoop, NotSeatedSkipsTheTickAndTheWorkingHoursTest) {
    LoopHarness h;
    h.advance_by_wait = true;
    h.current = at(2024, 5, 1, 9, 7, 42);
    h.cfg.capture_jitter_sec = 0;
    h.cfg.capture_interval_sec = 60;
    h.cfg.work_start = "broken";  // would warn if it were read
    int ticks = 0;
    LogCapture cap(true);
    h.run([] { return false; }, [&] { ++ticks; });
    EXPECT_EQ(ticks, 0);
    EXPECT_EQ(cap.count("WARNING"), 0u);
    const auto skipped = cap.matching("[DEBUG] src.scheduler: キャプチャをスキップします");
    ASSERT_EQ(skipped.size(), 3u);
    EXPECT_EQ(skipped[0], "[DEBUG] src.scheduler: キャプチャをスキップします (着席=False, 時刻=09:07)。");
    EXPECT_EQ(skipped[1], "[DEBUG] src.scheduler: キャプチャをスキップします (着席=False, 時刻=09:08)。");
}

TEST(RunCaptureLoop, SeatedOutsideWorkingHoursSkipsWithTheSeatedFlagShown) {
    LoopHarness h;
    h.advance_by_wait = true;
    h.current = at(2024, 5, 1, 19, 30);
    h.cfg.work_start = "09:00";
    h.cfg.work_end = "18:00";
    int ticks = 0;
    LogCapture cap(true);
    h.run([] { return true; }, [&] { ++ticks; });
    EXPECT_EQ(ticks, 0);
    EXPECT_EQ(cap.count("[DEBUG] src.scheduler: キャプチャをスキップします (着席=True, 時刻=19:"), 3u);
}

TEST(RunCaptureLoop, BrokenWorkingHoursWarnOncePerSeatedPassAndDoNotBlockTicks) {
    LoopHarness h;
    h.advance_by_wait = true;
    h.cfg.work_end = "25:00";
    int ticks = 0;
    LogCapture cap;
    h.run([] { return true; }, [&] { ++ticks; });
    EXPECT_EQ(ticks, 3);
    EXPECT_EQ(cap.count("[WARNING] src.scheduler: within_work_hours の解析に失敗しました: "), 3u);
}

TEST(RunCaptureLoop, AFailingTickIsLoggedEveryPassAndThePassesGoOnAtTheDrawnIntervals) {
    LoopHarness h;
    h.advance_by_wait = true;
    h.max_passes = 4;
    h.draw = 0.0;  // 600 - 180
    int ticks = 0;
    LogCapture cap;
    h.run([] { return true; },
          [&] {
              ++ticks;
              throw std::runtime_error("disk full");
          });
    EXPECT_EQ(ticks, 4);
    EXPECT_EQ(h.waits, (std::vector<double>{420.0, 420.0, 420.0, 420.0}));
    const auto errors = cap.matching("[ERROR] src.scheduler: on_tick 処理中にエラーが発生しました: disk full");
    ASSERT_EQ(errors.size(), 4u);
    // The line carries the failure's details after the message.
    EXPECT_NE(errors[0].find("std::runtime_error: disk full"), std::string::npos);
}

TEST(RunCaptureLoop, AFailureOutsideTheCallbacksIsLoggedAndThePassStillWaits) {
    LoopHarness h;
    h.advance_by_wait = true;
    int calls = 0;
    LogCapture cap;
    h.run(
        [&]() -> bool {
            if (++calls == 1) throw std::logic_error("flag broken");
            return false;
        },
        [] {});
    EXPECT_EQ(h.waits.size(), 3u);
    EXPECT_EQ(cap.count("[ERROR] src.scheduler: スケジューラループで予期せぬエラーが発生しました: flag broken"), 1u);
}

TEST(RunCaptureLoop, DayChangeRunsOnceBeforeTheTickDecisionAndNeverAtStart) {
    LoopHarness h;
    h.max_passes = 4;
    // start, pass 1 (same day), pass 2 (after midnight), pass 3 (same new day), pass 4 (clock set back a day)
    h.times = {at(2024, 5, 1, 23, 50), at(2024, 5, 1, 23, 55), at(2024, 5, 2, 0, 3), at(2024, 5, 2, 0, 13),
               at(2024, 5, 1, 23, 59)};
    h.run([] { return true; }, [&] { h.events.push_back("tick"); }, [&] { h.events.push_back("day"); });
    EXPECT_EQ(h.events,
              (std::vector<std::string>{"tick", "wait", "day", "tick", "wait", "tick", "wait", "day", "tick", "wait"}));
}

TEST(RunCaptureLoop, DayChangeIsCheckedWhileAwayAndAfterSleepingAcrossSeveralMidnightsRunsOnce) {
    LoopHarness h;
    h.times = {at(2024, 5, 1, 18, 0), at(2024, 5, 1, 18, 0), at(2024, 5, 4, 8, 0), at(2024, 5, 4, 8, 10)};
    int days = 0;
    h.run([] { return false; }, [] {}, [&] { ++days; });
    EXPECT_EQ(days, 1);
}

TEST(RunCaptureLoop, AFailingDayChangeIsLoggedNotRepeatedAndTheTickStillRuns) {
    LoopHarness h;
    h.times = {at(2024, 5, 1, 23, 55), at(2024, 5, 2, 0, 3), at(2024, 5, 2, 0, 13), at(2024, 5, 2, 0, 23)};
    int days = 0, ticks = 0;
    LogCapture cap;
    h.run([] { return true; }, [&] { ++ticks; },
          [&] {
              ++days;
              throw std::runtime_error("purge failed");
          });
    EXPECT_EQ(days, 1);
    EXPECT_EQ(ticks, 3);
    EXPECT_EQ(cap.count("[ERROR] src.scheduler: on_day_change 処理中にエラーが発生しました: purge failed"), 1u);
}

TEST(RunCaptureLoop, WithoutADayChangeCallbackTheDateIsIgnored) {
    LoopHarness h;
    h.times = {at(2024, 5, 1, 23, 55), at(2024, 5, 2, 0, 3)};
    int ticks = 0;
    h.run([] { return true; }, [&] { ++ticks; });
    EXPECT_EQ(ticks, 3);
}

TEST(RunCaptureLoop, StopSetBeforeStartRunsNoPass) {
    LoopHarness h;
    h.stop.set();
    int ticks = 0;
    LogCapture cap;
    h.advance_by_wait = true;
    h.run([] { return true; }, [&] { ++ticks; });
    EXPECT_EQ(ticks, 0);
    EXPECT_EQ(cap.lines(), (std::vector<std::string>{"[INFO] src.scheduler: キャプチャループを開始します。",
                                                     "[INFO] src.scheduler: キャプチャループを終了しました。"}));
}

TEST(RunCaptureLoop, StopDuringALongRealWaitEndsTheLoopAtOnce) {
    Event stop;
    Config cfg;
    cfg.capture_interval_sec = 1000000;  // about eleven days
    cfg.capture_jitter_sec = 0;
    std::atomic<int> ticks{0};
    std::promise<void> first_tick;
    LogCapture cap;
    std::thread worker([&] {
        run_capture_loop(
            stop, [] { return true; },
            [&] {
                if (ticks++ == 0) first_tick.set_value();
            },
            cfg);
    });
    first_tick.get_future().wait();
    stop.set();
    // The default wait is the event's own timed wait, so the loop returns long before the interval ends.
    auto joined = std::async(std::launch::async, [&] { worker.join(); });
    ASSERT_EQ(joined.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(ticks.load(), 1);
    EXPECT_EQ(cap.count("[INFO] src.scheduler: キャプチャループを終了しました。"), 1u);
}

// A wait far past what the clock can hold is saturated: the loop neither spins nor stops listening for the stop flag.
TEST(RunCaptureLoop, HugeIntervalsWaitInsteadOfSpinning) {
    const struct {
        int64_t interval, jitter;
    } cases[] = {
        {10000000000, 0},    // 10^10 s
        {600, 10000000000},  // jitter of 10^10 s
        {INT64_MAX, 0},      // 2^63-1 s
        {INT64_MAX, INT64_MAX},
    };
    for (const auto& c : cases) {
        Event stop;
        Config cfg;
        cfg.capture_interval_sec = c.interval;
        cfg.capture_jitter_sec = c.jitter;
        std::atomic<int> ticks{0};
        std::promise<void> first_tick;
        std::thread worker([&] {
            run_capture_loop(
                stop, [] { return true; },
                [&] {
                    if (ticks++ == 0) first_tick.set_value();
                },
                cfg, {}, now_local, [] { return 1.0; });
        });
        first_tick.get_future().wait();
        // A spinning loop ticks thousands of times in this window; a waiting one stays at its first tick.
        EXPECT_FALSE(stop.wait_for(0.3));
        stop.set();
        auto joined = std::async(std::launch::async, [&] { worker.join(); });
        ASSERT_EQ(joined.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(ticks.load(), 1) << c.interval << " " << c.jitter;
    }
}

TEST(EventWait, SaturatesHugeAndInfiniteWaitsAndStillWakesWhenSet) {
    for (const double seconds : {1e10, 9.3e18, 1e300, std::numeric_limits<double>::infinity()}) {
        Event flag;
        auto waited = std::async(std::launch::async, [&] { return flag.wait_for(seconds); });
        EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << seconds;
        flag.set();
        ASSERT_EQ(waited.wait_for(std::chrono::seconds(30)), std::future_status::ready) << seconds;
        EXPECT_TRUE(waited.get());
    }
    Event unset;
    EXPECT_FALSE(unset.wait_for(std::numeric_limits<double>::quiet_NaN()));
    EXPECT_FALSE(unset.wait_for(-1e300));
    EXPECT_FALSE(unset.wait_for(0.01));
}

}  // namespace
}  // namespace nordvella
