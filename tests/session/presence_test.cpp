// ctest-labels: threads
#include "session/presence.hpp"

#include <gtest/gtest.h>

#include "app/workers.hpp"
#include "core/delivery/cloud_client.hpp"
#include "core/records/sqlite.hpp"
#include "session/application.hpp"
#include "support/cloud_test_server.hpp"
#include "support/fixtures.hpp"
#include "support/presence_view.hpp"

namespace nordvella {
namespace {

class PresenceTest : public test::InTempDir {
protected:
    void SetUp() override {
        test::InTempDir::SetUp();
        app_->cfg.user_id = "staff01";
        app_->cfg.dry_run = true;
        app_->cfg.db_path = "r.db";
        app_->storage = std::make_unique<Storage>("r.db");
        machine_.attach(*app_);
    }
    void TearDown() override {
        app_->lanes.close_all();
        if (app_->cloud) app_->cloud->close();
        app_->storage.reset();
        test::InTempDir::TearDown();
    }
    bool seat(const char* when) {
        machine_.wall = parse_iso(when);
        return app_->presence.seat(machine_.wall, {}, SeatKind::from_web);
    }
    bool leave(const char* when, LeaveKind kind) {
        machine_.wall = parse_iso(when);
        return app_->presence.leave(kind, machine_.wall, {});
    }
    // The keep-alive as the program runs it, the machine's clocks at `wall[n]` and `suspended[n]` from its n-th
    // wake-up on; `during_wait(n)` runs in the wait after that wake-up, as a click on the bar comes while the
    // keep-alive waits. It stops in the wait after the last wake-up.
    void run_keepalive_with(const std::vector<const char*>& wall, const std::vector<double>& suspended,
                            const std::function<void(int)>& during_wait) {
        int n = 0;
        const auto set_clocks = [&](int i) {
            machine_.wall = parse_iso(wall.at(i));
            machine_.suspended = suspended.at(i);
        };
        set_clocks(0);
        KeepaliveHooks hooks;
        hooks.clock = [&] { return machine_.wall; };
        hooks.idle = [] { return std::optional<double>(0.0); };
        hooks.wait = [&](double) {
            during_wait(n);
            if (n + 1 < static_cast<int>(wall.size())) set_clocks(n + 1);
            return n++ == static_cast<int>(wall.size()) - 1;
        };
        run_keepalive(*app_, hooks);
    }
    SessionRow only_session() {
        const auto rows = app_->storage->all_sessions();
        EXPECT_EQ(rows.size(), 1u);
        return rows.at(0);
    }
    test::FakeMachine machine_;
    std::shared_ptr<Application> app_ = std::make_shared<Application>();
};

// The machine slept two hours while the person was seated. On waking, the keep-alive notices it only at the end of
// its current wait, up to a minute later; the bar still shows "seated" meanwhile, and a click on it is a leave. The
// sleep is no presence, whichever comes first: the leave ends the session no later than the keep-alive would have,
// at the last presence before the sleep.
TEST_F(PresenceTest, ALeaveBeforeTheKeepaliveNoticesASleepDoesNotCountIt) {
    ASSERT_TRUE(seat("2024-05-01T08:59:00"));
    const int64_t id = *app_->presence.snapshot().session_id;
    test::LogCapture cap;
    run_keepalive_with({"2024-05-01T09:00:00", "2024-05-01T09:01:00"}, {0, 0}, [&](int n) {
        if (n != 1) return;
        machine_.suspended = 7200;                                    // the sleep
        ASSERT_TRUE(leave("2024-05-01T11:01:30", LeaveKind::click));  // the first click after waking
    });
    const SessionRow row = only_session();
    EXPECT_EQ(row.end_ts, "2024-05-01T09:01:00");  // where the keep-alive ends it
    EXPECT_EQ(row.duration_sec, 120);
    EXPECT_FALSE(app_->presence.seated());
    EXPECT_EQ(
        cap.count("セッション id=" + std::to_string(id) + " を最終確認時刻 2024-05-01T09:01:00 で閉じ、退席にしました"),
        1u);
    EXPECT_TRUE(app_->status.take_away_notice().has_value());
}

// The machine went to sleep while the keep-alive worked between two waits (a slow request, a long delivery): the
// sleep is still no presence, not taken for the next mark's time awake.
TEST_F(PresenceTest, ASleepWhileTheKeepaliveWorksIsStillNoPresence) {
    ASSERT_TRUE(seat("2024-05-01T08:59:00"));
    const int64_t id = *app_->presence.snapshot().session_id;
    app_->presence.set_machine_clock([&] {
        // The first look after the first round's touch: the machine slept meanwhile.
        if (machine_.suspended == 0 && app_->storage->get_session(id)->last_seen_ts == "2024-05-01T09:01:00") {
            machine_.wall = parse_iso("2024-05-01T11:00:00");
            machine_.suspended = 7200;
        }
        return machine_.clocks();
    });
    machine_.wall = parse_iso("2024-05-01T09:00:00");
    int waits = 0;
    KeepaliveHooks hooks;
    hooks.clock = [&] { return machine_.wall; };
    hooks.idle = [] { return std::optional<double>(0.0); };
    hooks.wait = [&](double) {
        machine_.wall = add_seconds(machine_.wall, HEARTBEAT_SEC);
        return ++waits == 3;
    };
    run_keepalive(*app_, hooks);
    EXPECT_EQ(only_session().end_ts, "2024-05-01T09:01:00");
    EXPECT_FALSE(app_->presence.seated());
}

// The records refused the keep-alive's close after the sleep; a leave before its next try still ends the session
// at the last presence before the sleep.
TEST_F(PresenceTest, ALeaveWhileTheCloseAfterASleepIsStillToBeDoneDoesNotCountIt) {
    ASSERT_TRUE(seat("2024-05-01T08:59:00"));
    sql::Db other("r.db");
    test::LogCapture cap;
    run_keepalive_with({"2024-05-01T09:00:00", "2024-05-01T09:01:00", "2024-05-01T11:01:30"}, {0, 0, 7200}, [&](int n) {
        if (n == 1)
            other.exec(
                "CREATE TRIGGER refuse_close BEFORE UPDATE OF end_ts ON sessions "
                "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
        if (n == 2) {
            other.exec("DROP TRIGGER refuse_close");
            EXPECT_TRUE(leave("2024-05-01T11:02:00", LeaveKind::click));
        }
    });
    EXPECT_EQ(cap.count("スリープ後の退席処理に失敗"), 1u);
    EXPECT_EQ(only_session().end_ts, "2024-05-01T09:01:00");
    EXPECT_FALSE(app_->presence.seated());
}

// Without a sleep, or for a session opened after it, a leave ends the session at the click, and so does a leave in
// a run with no keep-alive (a one-shot command), which cannot tell a sleep from a long pause.
TEST_F(PresenceTest, ASeatAndLeaveWithoutASleepBeforeThemEndAtTheClick) {
    struct Case {
        const char* name;
        bool keepalive;
        double suspended;   // by the clicks
        const char* seat;   // nullptr: seated before the keep-alive starts, at 08:59:00
        const char* leave;  // the click
    } cases[] = {
        {"leave within the heartbeat", true, 0, nullptr, "2024-05-01T09:01:40"},
        {"leave after a suspend too short to count", true, 170, nullptr, "2024-05-01T09:05:00"},
        {"seat and leave after waking", true, 7200, "2024-05-01T11:01:00", "2024-05-01T11:01:30"},
        {"no keep-alive", false, 0, nullptr, "2024-05-01T11:01:30"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(app_->lanes.records.wait_idle(30));  // the last case's copy is done with its records
        app_->storage = std::make_unique<Storage>(std::string("r-") + std::to_string(&c - cases) + ".db");
        machine_.suspended = 0;
        if (!c.seat) {
            ASSERT_TRUE(seat("2024-05-01T08:59:00"));
        }
        const auto clicks = [&] {
            machine_.suspended = c.suspended;
            if (c.seat) {
                ASSERT_TRUE(seat(c.seat));
            }
            ASSERT_TRUE(leave(c.leave, LeaveKind::click));
        };
        test::LogCapture cap;
        if (c.keepalive) {
            run_keepalive_with({"2024-05-01T09:00:00", "2024-05-01T09:01:00"}, {0, 0}, [&](int n) {
                if (n == 1) clicks();
            });
        } else {
            app_->storage->touch_session(*app_->presence.snapshot().session_id, parse_iso("2024-05-01T09:01:00"));
            clicks();
        }
        EXPECT_EQ(only_session().end_ts, c.leave);
        EXPECT_FALSE(app_->presence.seated());
        EXPECT_FALSE(cap.contains("スリープ(休止)からの復帰を検知しました"));
        EXPECT_FALSE(app_->status.take_away_notice().has_value());
    }
}

// The wall clock was set while seated (an NTP correction, the fall-back or spring-forward of daylight saving time, a
// clock corrected after a dual boot): the session keeps the wall-clock times but lasts the time that really passed,
// never less than nothing, and no sleep is assumed.
TEST_F(PresenceTest, AWallClockSetWhileSeatedChangesNoDuration) {
    struct Case {
        const char* name;
        const char* seat;
        double awake_sec;   // the time that really passed
        const char* leave;  // the wall clock at the leave
    } cases[] = {
        {"set back an hour", "2024-10-27T02:30:00", 1800, "2024-10-27T02:00:00"},
        {"set back by more than the session", "2024-05-01T10:00:00", 60, "2024-05-01T09:00:00"},
        {"set forward an hour", "2024-03-31T01:50:00", 1200, "2024-03-31T03:10:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(app_->lanes.records.wait_idle(30));
        app_->storage = std::make_unique<Storage>(std::string("w-") + std::to_string(&c - cases) + ".db");
        test::LogCapture cap;
        bool left = false;
        run_keepalive_with({c.seat, c.seat}, {0, 0}, [&](int n) {
            if (n == 0) {
                ASSERT_TRUE(seat(c.seat));
                return;
            }
            machine_.wall = add_seconds(machine_.wall, c.awake_sec);
            machine_.set_wall_clock(parse_iso(c.leave));
            left = app_->presence.leave(LeaveKind::click, machine_.wall, {});
        });
        ASSERT_TRUE(left);
        const SessionRow row = only_session();
        EXPECT_EQ(row.end_ts, c.leave);
        EXPECT_EQ(row.duration_sec, static_cast<int64_t>(c.awake_sec));
        EXPECT_FALSE(cap.contains("スリープ(休止)からの復帰を検知しました"));
    }
}

// The leaves that come while the person is already away: the tray menu's and the console's still make the records
// copy (the person may be asking for just that); a click, the service's leave and the quit do nothing.
TEST_F(PresenceTest, ALeaveWhileAwayMakesTheCopyOnlyWhenAskedFromTheMenuOrTheConsole) {
    struct Case {
        LeaveKind kind;
        size_t copies;
    } cases[] = {{LeaveKind::console, 1}, {LeaveKind::click, 0}, {LeaveKind::from_web, 0}, {LeaveKind::quit, 0}};
    for (const auto& c : cases) {
        test::LogCapture cap;
        EXPECT_FALSE(leave("2024-05-01T09:00:00", c.kind));
        ASSERT_TRUE(app_->lanes.records.wait_idle(30));
        EXPECT_EQ(cap.count("[sync] dry_run upload_records"), c.copies) << static_cast<int>(c.kind);
    }
    EXPECT_TRUE(app_->storage->all_sessions().empty());
}

// In cloud mode every punch, the person's and the keep-alive's after a sleep, goes out on the one punch lane in the
// order made, so none can overtake another.
TEST_F(PresenceTest, EveryPunchGoesOutInTheOrderMade) {
    test::CloudTestServer server;
    app_->cloud = std::make_unique<CloudClient>(server.base_url(), "tok", "data/q.db");
    server.hold_requests();
    machine_.wall = parse_iso("2024-05-01T08:59:00");
    ASSERT_TRUE(app_->presence.seat(machine_.wall, {}));  // held by the service
    ASSERT_TRUE(server.wait_for_requests(1));
    // The machine sleeps in the keep-alive's first wait; its away punch queues behind the hanging seat punch.
    run_keepalive_with({"2024-05-01T09:00:00", "2024-05-01T11:01:30"}, {0, 7200}, [](int) {});
    EXPECT_FALSE(app_->presence.seated());
    EXPECT_EQ(app_->presence.punches_made(), 2u);
    EXPECT_EQ(app_->lanes.punches.pending(), 2);
    server.release_requests();
    ASSERT_TRUE(app_->lanes.punches.wait_idle(30));
    app_->cloud->flush_queue();
    const auto punches = server.requests_to("/api/seat");
    ASSERT_GE(punches.size(), 2u);
    EXPECT_EQ(punches.front().json()["seated"], true);
    EXPECT_EQ(punches.back().json()["seated"], false);
}

}  // namespace
}  // namespace nordvella
