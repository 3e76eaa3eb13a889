#include "session/seating.hpp"

#include <gtest/gtest.h>

#include "app/workers.hpp"
#include "core/records/sqlite.hpp"
#include "support/fixtures.hpp"

namespace nordvella {
namespace {

class SeatingAfterSleep : public test::InTempDir {
protected:
    void SetUp() override {
        test::InTempDir::SetUp();
        app_->cfg.user_id = "staff01";
        app_->cfg.dry_run = true;
        app_->cfg.db_path = "r.db";
        app_->storage = std::make_unique<Storage>("r.db");
    }
    void TearDown() override {
        app_->storage.reset();
        test::InTempDir::TearDown();
    }
    // The keep-alive as the program runs it, its wall clock at `wall[n]` from its n-th wake-up on (its monotonic clock
    // a minute further each time); `during_wait(n)` runs in the wait after that wake-up, as a click on the bar comes
    // while the keep-alive waits. It stops in the wait after the last wake-up.
    void run_keepalive_with(const std::vector<const char*>& wall, const std::function<void(int)>& during_wait) {
        int n = 0;
        KeepaliveHooks hooks;
        hooks.clock = [&] { return parse_iso(wall.at(n)); };
        hooks.monotonic = [&] { return 60.0 * n; };
        hooks.idle = [] { return std::optional<double>(0.0); };
        hooks.wait = [&](double) {
            during_wait(n);
            return n++ == static_cast<int>(wall.size()) - 1;
        };
        run_keepalive(*app_, hooks);
    }
    // The keep-alive wakes up at 09:01:00 (touching the session when seated) and waits again; `clicks` come during
    // that wait. A sleep of the machine in it shows only in the clicks' times: the keep-alive would notice it at the
    // wait's end.
    void run_keepalive_with_clicks(const std::function<void()>& clicks) {
        run_keepalive_with({"2024-05-01T09:00:00", "2024-05-01T09:01:00"}, [&](int n) {
            if (n == 1) clicks();
        });
    }
    std::shared_ptr<Application> app_ = std::make_shared<Application>();
};

// The machine slept two hours while the person was seated. On waking, the keep-alive notices the gap only at the
// end of its current wait (its clock stood still during the sleep), up to a minute later; the bar still shows
// "seated" meanwhile, and a click on it is a leave. The sleep is no presence, whichever comes first: the leave
// ends the session no later than the keep-alive would have, at the last presence before the sleep.
TEST_F(SeatingAfterSleep, ALeaveBeforeTheKeepaliveNoticesDoesNotCountTheSleep) {
    Seating seating(app_, SeatingTexts{});
    ASSERT_TRUE(seating.seat(parse_iso("2024-05-01T08:59:00"), false));
    const int64_t id = *app_->session_holder.get();
    test::LogCapture cap;
    run_keepalive_with_clicks([&] {
        ASSERT_TRUE(seating.leave(parse_iso("2024-05-01T11:01:30"), false));  // the first click after waking
    });

    const SessionRow row = app_->storage->all_sessions().at(0);
    ASSERT_TRUE(row.duration_sec.has_value());
    EXPECT_LE(*row.duration_sec, 120 + HEARTBEAT_SEC + static_cast<int64_t>(SUSPEND_GAP_SEC))
        << "ended at " << row.end_ts.value_or("") << ": the two hours asleep count as work";
    EXPECT_EQ(row.end_ts, "2024-05-01T09:01:00");  // where the keep-alive ends it
    EXPECT_FALSE(app_->seated_event.is_set());
    EXPECT_FALSE(app_->session_holder.get().has_value());
    EXPECT_EQ(
        cap.count("セッション id=" + std::to_string(id) + " を最終確認時刻 2024-05-01T09:01:00 で閉じ、退席にしました"),
        1u);
    EXPECT_TRUE(app_->status.take_away_notice().has_value());
}

// The records refused the keep-alive's close after the sleep; a leave before its next try still ends the session
// at the last presence before the sleep.
TEST_F(SeatingAfterSleep, ALeaveWhileTheCloseAfterTheSleepIsStillToBeDoneDoesNotCountTheSleep) {
    Seating seating(app_, SeatingTexts{});
    ASSERT_TRUE(seating.seat(parse_iso("2024-05-01T08:59:00"), false));
    sql::Db other("r.db");
    test::LogCapture cap;
    run_keepalive_with({"2024-05-01T09:00:00", "2024-05-01T09:01:00", "2024-05-01T11:01:30"}, [&](int n) {
        if (n == 1)
            other.exec(
                "CREATE TRIGGER refuse_close BEFORE UPDATE OF end_ts ON sessions "
                "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
        if (n == 2) {
            other.exec("DROP TRIGGER refuse_close");
            EXPECT_TRUE(seating.leave(parse_iso("2024-05-01T11:02:00"), false));
        }
    });
    EXPECT_EQ(cap.count("スリープ後の退席処理に失敗"), 1u);
    const SessionRow row = app_->storage->all_sessions().at(0);
    EXPECT_EQ(row.end_ts, "2024-05-01T09:01:00");
    EXPECT_FALSE(app_->seated_event.is_set());
}

// Without a sleep, or for a session opened after it, a leave ends the session at the click, and so does a leave in
// a run with no keep-alive (a one-shot command), which cannot tell a sleep from a long pause.
TEST_F(SeatingAfterSleep, ASeatAndLeaveWithoutASleepBeforeThemEndAtTheClick) {
    struct Case {
        const char* name;
        bool keepalive;
        const char* seat;   // nullptr: seated before the keep-alive starts, at 08:59:00
        const char* leave;  // the click
    } cases[] = {
        {"leave within the heartbeat", true, nullptr, "2024-05-01T09:01:40"},
        {"leave just inside the gap", true, nullptr, "2024-05-01T09:05:00"},
        {"seat and leave after waking", true, "2024-05-01T11:01:00", "2024-05-01T11:01:30"},
        {"no keep-alive", false, nullptr, "2024-05-01T11:01:30"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app_->storage = std::make_unique<Storage>(std::string("r-") + std::to_string(&c - cases) + ".db");
        Seating seating(app_, SeatingTexts{});
        if (!c.seat) {
            ASSERT_TRUE(seating.seat(parse_iso("2024-05-01T08:59:00"), false));
        }
        const auto clicks = [&] {
            if (c.seat) {
                ASSERT_TRUE(seating.seat(parse_iso(c.seat), false));
            }
            ASSERT_TRUE(seating.leave(parse_iso(c.leave), false));
        };
        test::LogCapture cap;
        if (c.keepalive) {
            run_keepalive_with_clicks(clicks);
        } else {
            app_->storage->touch_session(*app_->session_holder.get(), parse_iso("2024-05-01T09:01:00"));
            clicks();
        }
        const SessionRow row = app_->storage->all_sessions().at(0);
        EXPECT_EQ(row.end_ts, c.leave);
        EXPECT_FALSE(app_->seated_event.is_set());
        EXPECT_FALSE(cap.contains("スリープ(休止)からの復帰を検知しました"));
        EXPECT_FALSE(app_->status.take_away_notice().has_value());
    }
}

}  // namespace
}  // namespace nordvella
