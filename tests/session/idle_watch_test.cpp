// ctest-labels: threads
#include "session/idle_watch.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "core/delivery/cloud_client.hpp"
#include "session/application.hpp"
#include "support/cloud_test_server.hpp"
#include "support/fixtures.hpp"
#include "support/presence_view.hpp"

namespace nordvella {
namespace {

class IdleWatchTest : public test::InTempDir {
protected:
    void SetUp() override {
        test::InTempDir::SetUp();
        app_->cfg.user_id = "staff01";
        app_->cfg.db_path = "r.db";
        app_->cfg.idle_prompt_min = 10;
        app_->storage = std::make_unique<Storage>("r.db");
        machine_.attach(*app_);
    }
    void TearDown() override {
        app_->lanes.close_all();
        if (app_->cloud) app_->cloud->close();
        app_->storage.reset();
        test::InTempDir::TearDown();
    }
    void use_cloud() { app_->cloud = std::make_unique<CloudClient>(server_.base_url(), "tok", "data/q.db"); }
    void seat(const char* when) {
        machine_.wall = parse_iso(when);
        ASSERT_TRUE(app_->presence.seat(machine_.wall, {}));
    }
    // One look of the watch at `when`, the last input `idle` seconds before it.
    void look(const char* when, std::optional<double> idle, std::optional<bool> locked = false) {
        machine_.wall = parse_iso(when);
        watch_.step(machine_.wall, IdleReading{idle, locked});
    }
    std::vector<SessionRow> sessions() { return app_->storage->all_sessions(); }
    // The service's punches: (seated, seconds after the first punch's stamp). The stamps follow the real clock: a
    // punch for a time in the past carries the real time less that much.
    std::vector<std::pair<bool, double>> punches() {
        EXPECT_TRUE(app_->lanes.punches.wait_idle(30));
        std::vector<std::pair<bool, double>> out;
        const auto requests = server_.requests_to("/api/seat");
        for (const auto& r : requests) {
            const auto body = r.json();
            out.emplace_back(body["seated"].get<bool>(),
                             seconds_between(parse_iso(requests.front().json()["ts"].get<std::string>()),
                                             parse_iso(body["ts"].get<std::string>())));
        }
        return out;
    }

    test::CloudTestServer server_;
    test::FakeMachine machine_;
    std::shared_ptr<Application> app_ = std::make_shared<Application>();
    IdleWatch watch_{*app_};
};

// Half an hour without input is asked about when the person is back; "away" ends the session where the stretch
// began and opens a new one at the answer, and the service gets both punches with those times.
TEST_F(IdleWatchTest, AStretchWithoutInputIsAskedAboutAndAnAwayAnswerMovesTheSessions) {
    use_cloud();
    seat("2024-05-01T08:50:00");
    const int64_t first = *app_->presence.snapshot().session_id;
    look("2024-05-01T09:05:00", 300);                             // five minutes: not yet
    look("2024-05-01T09:12:00", 720);                             // idle since 09:00
    EXPECT_FALSE(app_->status.take_idle_question().has_value());  // nobody there to ask
    look("2024-05-01T09:30:00", 1800);
    look("2024-05-01T09:31:00", 2);  // back at 09:30:58
    const auto q = app_->status.take_idle_question();
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(q->session_id, first);
    EXPECT_EQ(q->from, "2024-05-01T09:00:00");
    EXPECT_EQ(q->to, "2024-05-01T09:30:58");
    EXPECT_EQ(idle_question_text(parse_iso(q->from), parse_iso(q->to)), "09:00〜09:30 (30分) 操作がありませんでした");

    // Answered a minute after the return: the new session begins at the return, so that minute stays worked.
    machine_.wall = parse_iso("2024-05-01T09:32:00");
    ASSERT_TRUE(answer_idle_question(*app_, *q, true, machine_.wall));
    const auto rows = sessions();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].end_ts, "2024-05-01T09:00:00");
    EXPECT_EQ(rows[0].duration_sec, 600);
    EXPECT_EQ(rows[1].start_ts, "2024-05-01T09:30:58");
    EXPECT_FALSE(rows[1].end_ts.has_value());
    EXPECT_EQ(app_->presence.snapshot().session_id, rows[1].id);
    const auto p = punches();
    ASSERT_EQ(p.size(), 3u);  // seat, away at 09:00, seat at 09:30:58
    EXPECT_FALSE(p[1].first);
    EXPECT_TRUE(p[2].first);
    EXPECT_NEAR(p[2].second - p[1].second, 30 * 60 + 58, 5);
    // The new session's duration runs from the return.
    machine_.wall = parse_iso("2024-05-01T10:30:58");
    ASSERT_TRUE(app_->presence.leave(LeaveKind::click, machine_.wall, {}));
    EXPECT_EQ(sessions()[1].duration_sec, 3600);

    // A late answer about a session that has ended changes nothing.
    EXPECT_FALSE(answer_idle_question(*app_, *q, true, parse_iso("2024-05-01T10:40:00")));
    EXPECT_EQ(sessions().size(), 2u);
}

TEST_F(IdleWatchTest, AWorkAnswerKeepsTheSessionWhole) {
    seat("2024-05-01T08:50:00");
    look("2024-05-01T09:20:00", 1200);
    look("2024-05-01T09:21:00", 1);
    const auto q = app_->status.take_idle_question();
    ASSERT_TRUE(q.has_value());
    EXPECT_TRUE(answer_idle_question(*app_, *q, false, parse_iso("2024-05-01T09:22:00")));
    const auto rows = sessions();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FALSE(rows[0].end_ts.has_value());
    EXPECT_TRUE(app_->presence.seated());
}

// What is not asked about: stretches shorter than the setting, the setting 0, a person who is away, a stretch in a
// session that has since been left and opened again.
TEST_F(IdleWatchTest, NoQuestionWithoutALongEnoughStretchInTheSameSession) {
    struct Case {
        const char* name;
        int64_t minutes;
        double idle_before_return;
        bool reseat;  // left and seated again during the stretch
    };
    const Case cases[] = {
        {"shorter than the setting", 10, 590, false},
        {"setting 0", 0, 7200, false},
        {"new session meanwhile", 10, 1200, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app_->cfg.idle_prompt_min = c.minutes;
        IdleWatch watch(*app_);
        machine_.wall = parse_iso("2024-05-01T08:00:00");
        if (!app_->presence.seated()) {
            ASSERT_TRUE(app_->presence.seat(machine_.wall, {}));
        }
        watch.step(parse_iso("2024-05-01T10:00:00"), {c.idle_before_return, false});
        if (c.reseat) {
            ASSERT_TRUE(app_->presence.leave(LeaveKind::click, parse_iso("2024-05-01T10:00:01"), {}));
            ASSERT_TRUE(app_->presence.seat(parse_iso("2024-05-01T10:00:02"), {}));
        }
        watch.step(parse_iso("2024-05-01T10:00:05"), {1.0, false});
        EXPECT_FALSE(app_->status.take_idle_question().has_value());
    }
    // Away: nothing is watched.
    ASSERT_TRUE(app_->presence.leave(LeaveKind::click, parse_iso("2024-05-01T10:01:00"), {}));
    app_->cfg.idle_prompt_min = 10;
    look("2024-05-01T11:00:00", 3000);
    look("2024-05-01T11:00:05", 1);
    EXPECT_FALSE(app_->status.take_idle_question().has_value());
}

// After a sleep the idle figure counts the sleep too: nothing is asked, the keep-alive ends that session at its last
// presence before the sleep.
TEST_F(IdleWatchTest, ASleepIsNotAskedAbout) {
    seat("2024-05-01T09:00:00");
    app_->presence.mark_awake(AwakeMark{machine_.wall, machine_.clocks()});
    machine_.suspended = 7200;
    look("2024-05-01T11:05:00", 7400);
    look("2024-05-01T11:05:05", 1);
    EXPECT_FALSE(app_->status.take_idle_question().has_value());
}

// A lock counts once it lasted LOCK_CONFIRM_SEC. With away_on_lock the person is away from the last input before it;
// without, the locked time is asked about once the screen is unlocked.
TEST_F(IdleWatchTest, ALockSetsAwayOrIsAskedAbout) {
    use_cloud();
    app_->cfg.away_on_lock = true;
    seat("2024-05-01T09:00:00");
    look("2024-05-01T10:00:00", 30, true);  // locked, last input at 09:59:30
    look("2024-05-01T10:00:05", 35, true);
    EXPECT_TRUE(app_->presence.seated());  // a lock of five seconds is no lock yet
    look("2024-05-01T10:00:10", 40, true);
    EXPECT_FALSE(app_->presence.seated());
    auto rows = sessions();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].end_ts, "2024-05-01T09:59:30");
    EXPECT_EQ(rows[0].duration_sec, 3570);
    const auto notice = app_->status.take_notice();
    ASSERT_TRUE(notice.has_value());
    EXPECT_EQ(notice->text, "画面がロックされたため 09:59 に退席にしました。作業を再開するときは着席してください。");
    const auto p = punches();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_FALSE(p[1].first);
    EXPECT_NEAR(p[1].second, -40, 5);  // stamped with the last input, 40 s before the lock was told

    app_->cfg.away_on_lock = false;
    seat("2024-05-01T11:00:00");
    look("2024-05-01T11:30:00", 0, true);  // no idle figure while locked
    look("2024-05-01T11:30:20", std::nullopt, true);
    look("2024-05-01T11:45:00", std::nullopt, true);
    EXPECT_FALSE(app_->status.take_idle_question().has_value());
    look("2024-05-01T11:45:05", 3, false);  // unlocked at 11:45:02
    EXPECT_TRUE(app_->presence.seated());
    const auto q = app_->status.take_idle_question();
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(q->from, "2024-05-01T11:30:00");
    EXPECT_EQ(q->to, "2024-05-01T11:45:02");
}

// At work_end a seated person gets a notice, and with auto_leave_at_work_end is set away then; at work_start an
// away person is reminded. Hours spanning the whole day, and a boundary passed long ago (the machine slept through
// it), bring nothing.
TEST_F(IdleWatchTest, WorkingHoursBringNoticesAndTheEndCanSetAway) {
    struct Case {
        const char* name;
        const char* start;
        const char* end;
        bool auto_leave;
        bool seated;
        const char* before;
        const char* after;
        const char* notice;  // nullptr: none
        bool seated_after;
    };
    const Case cases[] = {
        {"end, notice only", "09:00", "18:00", false, true, "2024-05-01T17:59:58", "2024-05-01T18:00:03",
         "終業時刻 (18:00) です。作業を終えたら退席してください。", true},
        {"end, set away", "09:00", "18:00", true, true, "2024-05-01T17:59:58", "2024-05-01T18:00:03",
         "終業時刻 (18:00) になったため退席にしました。続けて作業するときは着席してください。", false},
        {"start, reminder", "09:00", "18:00", false, false, "2024-05-01T08:59:58", "2024-05-01T09:00:03",
         "始業時刻 (09:00) です。作業を始めるときは着席してください。", false},
        {"start while seated", "09:00", "18:00", false, true, "2024-05-01T08:59:58", "2024-05-01T09:00:03", nullptr,
         true},
        {"whole day", "00:00", "23:59", true, true, "2024-05-01T23:58:58", "2024-05-01T23:59:03", nullptr, true},
        {"slept through the end", "09:00", "18:00", true, true, "2024-05-01T17:00:00", "2024-05-01T18:30:00", nullptr,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app_->cfg.work_start = c.start;
        app_->cfg.work_end = c.end;
        app_->cfg.auto_leave_at_work_end = c.auto_leave;
        app_->presence.leave(LeaveKind::click, parse_iso(c.before), {});
        if (c.seated) {
            ASSERT_TRUE(app_->presence.seat(parse_iso(c.before), {}));
        }
        IdleWatch watch(*app_);
        watch.step(parse_iso(c.before), {0.0, false});
        watch.step(parse_iso(c.after), {0.0, false});
        const auto notice = app_->status.take_notice();
        if (c.notice) {
            ASSERT_TRUE(notice.has_value());
            EXPECT_EQ(notice->text, c.notice);
        } else {
            EXPECT_FALSE(notice.has_value());
        }
        EXPECT_EQ(app_->presence.seated(), c.seated_after);
    }
    // The automatic leave ended the session at the look after work_end.
    bool found = false;
    for (const SessionRow& r : sessions())
        found = found || r.end_ts == std::optional<std::string>("2024-05-01T18:00:03");
    EXPECT_TRUE(found);
}

// A lock that drops out for one look (a locker that did not answer in time) with no input since is no return: the
// question waits for the person and names the time they came back.
TEST_F(IdleWatchTest, ALockThatFlickersIsAskedAboutAtTheReturn) {
    seat("2024-05-01T11:00:00");
    look("2024-05-01T11:30:00", 0, true);
    look("2024-05-01T11:30:20", 20, true);
    look("2024-05-01T11:45:00", 900, false);  // no input since the lock
    EXPECT_FALSE(app_->status.take_idle_question().has_value());
    look("2024-05-01T11:45:05", 905, true);
    look("2024-05-01T11:50:00", 3, false);
    const auto q = app_->status.take_idle_question();
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(q->from, "2024-05-01T11:30:00");
    EXPECT_EQ(q->to, "2024-05-01T11:49:57");
}

// The click that answers "away" is input too: a second stretch it ends, begun after the return that answer names, lies
// in the session opened at that return and is asked about there.
TEST_F(IdleWatchTest, AStretchEndedByAnAwayAnswerIsAskedAboutInTheNewSession) {
    seat("2024-05-01T08:50:00");
    look("2024-05-01T09:20:00", 1200);
    look("2024-05-01T09:21:00", 1);
    const auto first = app_->status.take_idle_question();
    ASSERT_TRUE(first.has_value());
    look("2024-05-01T09:45:00", 900);  // gone again since 09:30, the question still open
    machine_.wall = parse_iso("2024-05-01T09:46:00");
    ASSERT_TRUE(answer_idle_question(*app_, *first, true, machine_.wall));
    look("2024-05-01T09:46:05", 5);
    const auto second = app_->status.take_idle_question();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->session_id, app_->presence.snapshot().session_id);
    EXPECT_EQ(second->from, "2024-05-01T09:30:00");
    EXPECT_EQ(second->to, "2024-05-01T09:46:00");
}

// A person gone since before work_end is set away from their last input, not from the end: the time without them is
// not counted as worked.
TEST_F(IdleWatchTest, TheLeaveAtWorkEndEndsTheSessionAtTheLastInput) {
    app_->cfg.work_end = "18:00";
    app_->cfg.auto_leave_at_work_end = true;
    seat("2024-05-01T15:00:00");
    look("2024-05-01T16:30:00", 1800);  // gone since 16:00
    look("2024-05-01T17:59:58", 7198);
    look("2024-05-01T18:00:03", 7203);
    EXPECT_FALSE(app_->presence.seated());
    const auto rows = sessions();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].end_ts, "2024-05-01T16:00:00");
    EXPECT_EQ(rows[0].duration_sec, 3600);
}

// An idle figure beyond all reason (a broken source, an input never seen) still makes a question that can be answered,
// about the open session only.
TEST_F(IdleWatchTest, AnIdleFigureBeyondReasonIsAskedAboutFromTheSessionStart) {
    for (const double idle : {1e12, 1e300, std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(idle);
        seat("2024-05-01T09:00:00");
        IdleWatch watch(*app_);
        watch.step(parse_iso("2024-05-01T10:00:00"), {idle, false});
        watch.step(parse_iso("2024-05-01T10:00:05"), {1.0, false});
        const auto q = app_->status.take_idle_question();
        ASSERT_TRUE(q.has_value());
        EXPECT_EQ(q->from, "2024-05-01T09:00:00");
        EXPECT_EQ(q->to, "2024-05-01T10:00:04");
        EXPECT_TRUE(answer_idle_question(*app_, *q, true, parse_iso("2024-05-01T10:00:06")));
        EXPECT_EQ(sessions().back().start_ts, "2024-05-01T10:00:04");
        ASSERT_TRUE(app_->presence.leave(LeaveKind::click, parse_iso("2024-05-01T10:00:07"), {}));
    }
}

}  // namespace
}  // namespace nordvella
