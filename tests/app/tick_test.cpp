// ctest-labels: threads
#include "app/tick.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>

#include "app/workers.hpp"
#include "core/alerts/mail.hpp"
#include "core/delivery/cloud_client.hpp"
#include "core/records/sqlite.hpp"
#include "support/cloud_test_server.hpp"
#include "support/fake_commands.hpp"
#include "support/fixtures.hpp"
#include "support/presence_view.hpp"
#include "support/rclone_remote.hpp"
#include "support/smtp_server.hpp"

namespace nordvella {
namespace {

using test::LogCapture;
namespace fs = std::filesystem;

ImagePtr solid(int w, int h, uint8_t v) {
    auto img = std::make_shared<Image>(w, h, 3);
    std::fill(img->pixels.begin(), img->pixels.end(), v);
    return img;
}

// A gradient with a dark window whose left edge is at `x`.
ImagePtr window_at(int w, int h, int x) {
    auto img = std::make_shared<Image>(w, h, 3);
    for (int y = 0; y < h; ++y)
        for (int i = 0; i < w; ++i) {
            uint8_t* p = img->row(y) + i * 3;
            const bool inside = i >= x && i < x + w / 4 && y > h / 4 && y < h / 2;
            p[0] = inside ? 30 : static_cast<uint8_t>(i * 255 / w);
            p[1] = inside ? 30 : static_cast<uint8_t>(y * 255 / h);
            p[2] = inside ? 30 : 170;
        }
    return img;
}

class DayTotal : public test::InTempDir {};

TEST_F(DayTotal, CountsClosedDurationsAndRunningSessionsUpToNow) {
    Storage s("r.db");
    const DateTime now = parse_iso("2024-05-01T18:00:00");
    const int64_t closed = s.start_session("staff01", parse_iso("2024-05-01T09:00:00"));
    s.end_session(closed, parse_iso("2024-05-01T16:50:00"));       // 7 h 50 min
    s.start_session("staff01", parse_iso("2024-05-01T17:39:30"));  // running: 20 min 30 s
    s.start_session("staff01", parse_iso("2024-05-01T19:00:00"));  // starts after now: counts 0
    {
        // Rows only an old or damaged file could hold.
        sql::Db conn("r.db");
        conn.exec(
            "INSERT INTO sessions (user_id, start_ts, end_ts, duration_sec, date) VALUES "
            "('staff01', '2024-05-01T08:00:00', '2024-05-01T08:30:00', NULL, '2024-05-01'),"
            "('staff01', 'garbage', NULL, NULL, '2024-05-01'),"
            "('staff01', '2024-05-01T07:00:00+09:00', NULL, NULL, '2024-05-01'),"
            "('staff01', '2024-05-01T06:00:00', '2024-05-01T06:10:00', 'ten', '2024-05-01')");
    }
    EXPECT_EQ(s.today_total_sec("2024-05-01", now), 7 * 3600 + 50 * 60 + 20 * 60 + 30);
    EXPECT_EQ(s.today_total_sec("2024-05-02", now), 0);
}

TEST(Cooldown, FreeUntilTheFirstAlertThenCounted) {
    AlertState st;
    const DateTime t0 = parse_iso("2024-05-01T09:00:00");
    EXPECT_TRUE(cooldown_ok(st, t0, 1800));
    st.last_alert_ts = t0;
    struct Case {
        double after;
        int64_t cooldown;
        bool ok;
    } cases[] = {{1799.9, 1800, false}, {1800, 1800, true}, {0, 0, true}, {0, -5, true}, {10, -5, true}};
    for (const auto& c : cases)
        EXPECT_EQ(cooldown_ok(st, add_seconds(t0, c.after), c.cooldown), c.ok) << c.after << " " << c.cooldown;
    EXPECT_TRUE(cooldown_ok(st, t0, 1800, AlertKey::last_overtime_ts));  // a key of its own
}

// The no-change rule over a sequence of first-monitor scores, in practice mode (mail only logged).
TEST(NoChange, MailsWhenTheLastScoresStayBelowTheThreshold) {
    Config cfg;  // count 3, threshold 0.02, cooldown 1800, practice mode
    struct Step {
        double score;
        double minutes;  // since the start
        bool mails;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"three unchanged", {{0.01, 0, false}, {0.0, 10, false}, {0.015, 20, true}}},
        {"a change in between",
         {{0.01, 0, false}, {0.5, 10, false}, {0.01, 20, false}, {0.01, 30, false}, {0.01, 40, true}}},
        {"after a mail: three new and the cooldown",
         {{0.01, 0, false},
          {0.01, 10, false},
          {0.01, 20, true},
          {0.01, 30, false},
          {0.01, 40, false},
          {0.01, 45, false},
          {0.01, 50, true}}},
        {"threshold itself is a change", {{0.01, 0, false}, {0.02, 10, false}, {0.01, 20, false}}},
    };
    for (const auto& c : cases) {
        std::vector<double> buf;
        AlertState st;
        const DateTime t0 = parse_iso("2024-05-01T09:00:00");
        for (const auto& step : c.steps) {
            LogCapture cap;
            feed_no_change(cfg, cfg.user_id, step.score, buf, st, add_seconds(t0, step.minutes * 60));
            EXPECT_EQ(cap.count("send_email: DRY_RUN スキップ subject='[Nordvella] 長時間変化なし検知'"),
                      step.mails ? 1u : 0u)
                << c.name << " at " << step.minutes;
            EXPECT_LE(buf.size(), 3u);
            if (step.mails) {
                EXPECT_TRUE(buf.empty()) << c.name;
            }
        }
    }
}

TEST(NoChange, WithinTheCooldownEveryUnchangedShotLogsTheSuppression) {
    Config cfg;
    std::vector<double> buf;
    AlertState st;
    const DateTime t0 = parse_iso("2024-05-01T09:00:00");
    st.last_alert_ts = t0;
    LogCapture cap;
    for (int i = 1; i <= 4; ++i) feed_no_change(cfg, cfg.user_id, 0.0, buf, st, add_seconds(t0, i * 60));
    EXPECT_EQ(cap.count("[INFO] nordvella.app: No-change detected but within cooldown (1800s); alert suppressed."), 2u);
    EXPECT_EQ(buf.size(), 3u);
}

class Tick : public test::InTempDir {
protected:
    Tick() { cfg_.user_id = "staff01"; }
    // A source of screens that hands out the next frame set on every tick.
    TickSources frames(std::vector<std::vector<ImagePtr>> sets) {
        auto queue = std::make_shared<std::vector<std::vector<ImagePtr>>>(std::move(sets));
        auto index = std::make_shared<size_t>(0);
        auto clock = std::make_shared<DateTime>(parse_iso("2024-05-01T09:00:00"));
        return {[queue, index] { return (*queue)[std::min(*index - 1, queue->size() - 1)]; },
                [clock, index] {
                    ++*index;
                    *clock = add_seconds(*clock, 600);
                    return *clock;
                }};
    }
    // The tick reads the clock first, which moves on to the next frame set.
    void tick(const TickSources& src) { on_tick(app_, buf_, alert_, kept_, src); }
    // The run's records, opened in the test's folder.
    Storage& use_storage(const std::string& path) {
        app_.storage = std::make_unique<Storage>(path);
        return *app_.storage;
    }
    void TearDown() override {
        app_.lanes.close_all();  // a records copy asked for by a tick uses the records
        app_.cloud.reset();
        app_.storage.reset();
        test::InTempDir::TearDown();
    }
    // The person seated at 09:00 on the run's records.
    void seat() { app_.presence.seat(parse_iso("2024-05-01T09:00:00"), {}, SeatKind::from_web); }
    Application app_;
    Config& cfg_ = app_.cfg;
    std::vector<double> buf_;
    AlertState alert_;
    ChangeScoreCache kept_;
    Status& status_ = app_.status;
};

TEST_F(Tick, TheCaptureLoopTellsWhenItsNextPassComes) {
    use_storage("r.db");
    cfg_.capture_interval_sec = 600;
    cfg_.capture_jitter_sec = 0;
    const double before = epoch_seconds_now();
    app_.lanes.capture.post([this] { run_background(app_); });
    ASSERT_TRUE(test::BackgroundProgram::eventually([&] { return status_.next_capture_pass().has_value(); }, 30));
    const double after = epoch_seconds_now();
    EXPECT_GE(*status_.next_capture_pass(), before + 600);
    EXPECT_LE(*status_.next_capture_pass(), after + 600);
    app_.stop_event.set();
}

TEST_F(Tick, StoresFilesAndRowsAndComparesWithThePreviousShot) {
    Storage& s = use_storage("r.db");
    seat();
    const auto src = frames({{solid(320, 200, 0), solid(200, 100, 50)},
                             {solid(320, 200, 255), solid(200, 100, 50)},
                             {solid(320, 200, 255), solid(200, 100, 50)}});
    LogCapture cap;
    tick(src);
    auto rows = s.all_screenshots();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].monitor, 0);
    EXPECT_EQ(rows[1].monitor, 1);
    EXPECT_EQ(rows[0].diff_score, 0.0);  // first shot of the monitor
    EXPECT_TRUE(buf_.empty());
    EXPECT_EQ(fs::path(rows[0].path).filename(), "staff01_20240501_091000_mon0.jpg");
    EXPECT_TRUE(fs::path(rows[0].path).is_absolute());
    EXPECT_TRUE(fs::exists(rows[1].path));
    EXPECT_EQ(rows[0].drive_url, "DRYRUN://no-remote/nordvella/staff01/staff01_20240501_091000_mon0.jpg");
    EXPECT_TRUE(status_.last_capture().has_value());
    EXPECT_EQ(s.all_sessions()[0].last_seen_ts, "2024-05-01T09:10:00");
    ASSERT_TRUE(app_.lanes.records.wait_idle(30));
    EXPECT_EQ(cap.count("[sync] dry_run upload_records"), 1u);

    tick(src);
    rows = s.all_screenshots();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_NEAR(rows[2].diff_score, 1.0, 1e-9);                // black to white
    EXPECT_EQ(rows[3].diff_score, 0.0);                        // second monitor unchanged
    EXPECT_EQ(buf_, std::vector<double>{rows[2].diff_score});  // only monitor 0 feeds the buffer

    // The previous file vanished: no score, the buffer stays as it was.
    fs::remove(rows[2].path);
    LogCapture debug(true);
    tick(src);
    rows = s.all_screenshots();
    EXPECT_EQ(rows[4].diff_score, 0.0);
    EXPECT_EQ(buf_.size(), 1u);
    EXPECT_EQ(debug.count("[DEBUG] nordvella.app: diff計算に失敗 monitor=0"), 1u);
}

// Each monitor's last shot is kept reduced from one tick to the next: every score is the one of the two files,
// the earlier file is read only when nothing is kept for it (a new run).
TEST_F(Tick, ScoresFromTheKeptShotEqualTheScoresOfTheFiles) {
    Storage& s = use_storage("r.db");
    seat();
    std::vector<std::vector<ImagePtr>> sets;
    for (int i = 0; i < 4; ++i) sets.push_back({window_at(640, 400, 40 + 60 * i), window_at(320, 200, 10 * i)});
    const auto src = frames(sets);
    for (int i = 0; i < 3; ++i) tick(src);
    EXPECT_EQ(kept_.files_read(), 2 * (2 + 1));  // per monitor: both files at the second tick, the new one after
    kept_ = ChangeScoreCache();                  // the program started again
    tick(src);
    EXPECT_EQ(kept_.files_read(), 2 * 2);
    const auto rows = s.all_screenshots();
    ASSERT_EQ(rows.size(), 8u);
    for (size_t i = 2; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].path);
        EXPECT_GT(rows[i].diff_score, 0.0);
        EXPECT_EQ(rows[i].diff_score, image_diff(rows[i].path, rows[i - 2].path));
    }
}

TEST_F(Tick, SecondMonitorNeverRaisesTheAlert) {
    Storage& s = use_storage("r.db");
    cfg_.alert_cooldown_sec = 0;
    // Monitor 0 changes every time, monitor 1 never.
    std::vector<std::vector<ImagePtr>> sets;
    for (int i = 0; i < 6; ++i) sets.push_back({solid(64, 64, i % 2 ? 255 : 0), solid(64, 64, 80)});
    const auto src = frames(sets);
    LogCapture cap;
    for (int i = 0; i < 6; ++i) tick(src);
    EXPECT_FALSE(cap.contains("No-change detected"));
    EXPECT_EQ(s.all_screenshots().size(), 12u);
}

TEST_F(Tick, CaptureFailureStillTouchesAndUploads) {
    Storage& s = use_storage("r.db");
    seat();
    TickSources failing{[]() -> std::vector<ImagePtr> { throw CaptureError("no screen here"); },
                        [] { return parse_iso("2024-05-01T09:05:00"); }};
    LogCapture cap;
    on_tick(app_, buf_, alert_, kept_, failing);
    EXPECT_TRUE(
        cap.contains("[WARNING] nordvella.app: capture_screens failed (no screen here); "
                     "撮影をスキップして記録処理は継続"));
    EXPECT_FALSE(status_.last_capture().has_value());
    EXPECT_EQ(s.all_sessions()[0].last_seen_ts, "2024-05-01T09:05:00");
    ASSERT_TRUE(app_.lanes.records.wait_idle(30));
    EXPECT_EQ(cap.count("[sync] dry_run upload_records"), 1u);
}

TEST_F(Tick, FailedUploadOfOneMonitorCostsOnlyThatMonitor) {
    test::FakeCommandDir bin;
    bin.add_script("rclone", "case \"$2\" in *mon1*) echo 'quota exceeded' >&2; exit 5;; esac\nexit 0\n");
    test::ScopedEnv path("PATH", bin.path_with(std::getenv("PATH") ? std::getenv("PATH") : ""));
    cfg_.dry_run = false;
    cfg_.drive_remote = "team";
    Storage& s = use_storage("r.db");
    LogCapture cap;
    tick(frames({{solid(64, 64, 0), solid(64, 64, 9)}}));
    const auto rows = s.all_screenshots();
    ASSERT_EQ(rows.size(), 2u);  // the second shot is kept with no destination, for a later delivery
    EXPECT_EQ(rows[0].monitor, 0);
    EXPECT_EQ(rows[0].drive_url, "team:nordvella/staff01/staff01_20240501_091000_mon0.jpg");
    EXPECT_EQ(rows[1].monitor, 1);
    EXPECT_EQ(rows[1].drive_url, "");
    EXPECT_TRUE(fs::exists(fs::path(cfg_.screenshot_dir) / "staff01_20240501_091000_mon1.jpg"));
    EXPECT_EQ(cap.count("[ERROR] nordvella.app: on_tick: monitor 1 のアップロードに失敗(後で再送します)"), 1u);
    EXPECT_EQ(cap.count("on_tick error for monitor"), 0u);
}

// With the remote out of reach the shot still gets its row (no destination yet); the keep-alive's delivery sends it
// once the remote works again and records where it went.
TEST_F(Tick, FailedUploadKeepsTheRowAndTheDeliveryRetriesIt) {
    test::LocalRcloneRemote remotes;
    const fs::path root = remotes.root();
    fs::remove_all(root);
    test::write_text(root, "not a folder");  // rclone cannot write below a file
    cfg_.dry_run = false;
    cfg_.drive_remote = "testremote";
    Storage& s = use_storage("r.db");
    LogCapture cap;
    tick(frames({{solid(64, 64, 0), solid(64, 64, 9)}}));
    auto rows = s.all_screenshots();
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& r : rows) {
        EXPECT_EQ(r.drive_url, "");
        EXPECT_TRUE(fs::exists(r.path));
    }
    EXPECT_EQ(cap.count("on_tick: monitor 0 のアップロードに失敗(後で再送します)"), 1u);
    EXPECT_EQ(cap.count("on_tick error for monitor"), 0u);

    retry_pending_shots(cfg_, s);  // still failing: nothing changes, one warning
    EXPECT_EQ(s.pending_uploads(10).size(), 2u);
    EXPECT_EQ(cap.count("[WARNING] nordvella.app: 未送信スクリーンショットの再送に失敗: "), 1u);

    fs::remove(root);
    fs::create_directories(root);
    retry_pending_shots(cfg_, s);
    rows = s.all_screenshots();
    for (const auto& r : rows) {
        const std::string name = fs::path(r.path).filename().string();
        EXPECT_EQ(r.drive_url, "testremote:nordvella/staff01/" + name);
        EXPECT_EQ(test::read_text(root / "nordvella" / "staff01" / name), test::read_text(r.path));
    }
    EXPECT_TRUE(s.pending_uploads(10).empty());
}

// A tick that fails before the row is stored leaves no file behind that nothing would ever name.
TEST_F(Tick, FailureBeforeTheRowRemovesTheFile) {
    Storage& s = use_storage("r.db");
    s.close();
    LogCapture cap;
    tick(frames({{solid(64, 64, 0)}}));
    EXPECT_EQ(cap.count("[ERROR] nordvella.app: on_tick error for monitor 0"), 1u);
    ASSERT_TRUE(fs::is_directory(cfg_.screenshot_dir));
    EXPECT_TRUE(fs::is_empty(cfg_.screenshot_dir));
}

TEST_F(Tick, CloudModeWithScreenshotsOffTakesNoPicture) {
    test::CloudTestServer server;
    app_.cloud = std::make_unique<CloudClient>(server.base_url(), "tok", "data/q.db");
    Storage& s = use_storage("r.db");
    seat();
    cfg_.overtime_threshold_sec = 60;
    bool captured = false;
    TickSources src{[&] {
                        captured = true;
                        return std::vector<ImagePtr>{solid(8, 8, 0)};
                    },
                    [] { return parse_iso("2024-05-01T09:30:00"); }};
    LogCapture cap;
    on_tick(app_, buf_, alert_, kept_, src);
    status_.set_screenshots_enabled(false);
    on_tick(app_, buf_, alert_, kept_, src);
    EXPECT_FALSE(captured);
    EXPECT_EQ(
        cap.count(
            "[INFO] nordvella.app: 記録モード: 自動スクリーンショットはOFF(組織設定)。打刻と活動状況のみ記録します"),
        1u);
    EXPECT_EQ(s.all_sessions()[0].last_seen_ts, "2024-05-01T09:30:00");
    EXPECT_EQ(cap.count("残業しきい値超過: 合計 0h30m (閾値 60s)"), 1u);
    EXPECT_EQ(cap.count("残業しきい値超過だがクールダウン中のため抑制"), 1u);
    EXPECT_FALSE(cap.contains("upload_records"));  // no records copy in cloud mode

    status_.set_screenshots_enabled(true);
    on_tick(app_, buf_, alert_, kept_, src);
    EXPECT_TRUE(captured);
    ASSERT_TRUE(server.wait_for_requests(1));
    const auto shots = server.requests_to("/api/screenshot");
    ASSERT_EQ(shots.size(), 1u);
    EXPECT_NE(shots[0].query.find("&monitor=0&diff=0.0"), std::string::npos);
    EXPECT_EQ(s.all_screenshots()[0].drive_url, "cloud");
}

TEST_F(Tick, OvertimeMailReachesARealServerAndRepeatsAfterTheCooldown) {
    test::MailTestServer mail_server;
    auto& smtp = mail_server.server();
    test::ScopedEnv ca(SMTP_CA_BUNDLE_ENV, mail_server.ca_file().string());
    cfg_ = mail_server.configure(cfg_);
    cfg_.overtime_threshold_sec = 28800;

    Storage& s = use_storage("r.db");
    const int64_t closed = s.start_session("staff01", parse_iso("2024-05-01T08:00:00"));
    s.end_session(closed, parse_iso("2024-05-01T15:50:00"));
    s.start_session("staff01", parse_iso("2024-05-01T17:39:30"));
    const DateTime now = parse_iso("2024-05-01T18:00:00.250000");
    maybe_overtime_alert(cfg_, s, alert_, now);
    const auto mails = smtp.messages();
    ASSERT_EQ(mails.size(), 1u);
    const auto& mail = mails[0];
    EXPECT_EQ(mail.parsed["subject"], "[Nordvella] 残業しきい値超過 (staff01)");
    EXPECT_EQ(mail.parsed["parts"][0]["text"],
              "ユーザー staff01 の本日の合計稼働が 8時間10分 となり、\n設定しきい値(8時間0分)を超えました。\n"
              "確認時刻: 2024-05-01T18:00:00.250000");
    EXPECT_EQ(alert_.last_overtime_ts, now);

    maybe_overtime_alert(cfg_, s, alert_, add_seconds(now, 1799));
    EXPECT_EQ(smtp.messages().size(), 1u);
    maybe_overtime_alert(cfg_, s, alert_, add_seconds(now, 1800));
    EXPECT_EQ(smtp.messages().size(), 2u);
}

// With alert_source "admin" the administrator machine applies the rules: a staff machine with a frozen screen and
// a long day evaluates nothing, so it needs no mail settings and never says they are missing.
TEST_F(Tick, AlertsLeftToTheAdministratorAreNotEvaluatedHere) {
    const struct {
        const char* source;
        bool evaluated;
    } cases[] = {{"admin", false}, {" Admin ", false}, {"staff", true}, {"", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        fs::remove_all("data");
        Application app;
        app.cfg.user_id = "staff01";
        app.cfg.dry_run = false;  // no SMTP settings at all
        app.cfg.alert_source = c.source;
        app.cfg.overtime_threshold_sec = 60;
        app.storage = std::make_unique<Storage>("data/r.db");
        app.presence.seat(parse_iso("2024-05-01T09:00:00"), {});
        std::vector<double> buf;
        AlertState alert;
        ChangeScoreCache kept;
        const auto src = frames({{solid(64, 64, 7)}});
        LogCapture cap;
        for (int i = 0; i < 4; ++i) on_tick(app, buf, alert, kept, src);
        EXPECT_EQ(cap.contains("No-change detected; sending alert email."), c.evaluated);
        EXPECT_EQ(cap.contains("残業しきい値超過: 合計"), c.evaluated);
        EXPECT_EQ(cap.contains("SMTP設定不足"), c.evaluated);
        EXPECT_EQ(app.storage->all_screenshots().size(), 4u);  // the shots and their scores still go to the records
        app.lanes.close_all();                                 // the records copies the ticks asked for use the records
        app.storage.reset();
    }
}

TEST_F(Tick, OvertimeIsOffAtZero) {
    Storage& s = use_storage("r.db");
    s.start_session("staff01", parse_iso("2024-05-01T00:00:00"));
    LogCapture cap;
    maybe_overtime_alert(cfg_, s, alert_, parse_iso("2024-05-01T23:00:00"));
    EXPECT_TRUE(cap.lines().empty());
}

// The keep-alive with its waits counted instead of slept.
class Keepalive : public test::InTempDir {
protected:
    // Runs `wakeups` wake-ups; returns the log lines. Each wake-up comes once the delivery of the one before is done,
    // as a minute later it would be.
    LogCapture* run(int wakeups) {
        cap_.reset();
        cap_ = std::make_unique<LogCapture>();
        int n = 0;
        KeepaliveHooks hooks;
        hooks.wait = [&](double seconds) {
            EXPECT_EQ(seconds, 60.0);
            EXPECT_TRUE(app_.lanes.records.wait_idle(30));
            return n++ == wakeups;
        };
        hooks.idle = [] { return std::optional<double>(12.9); };
        run_keepalive(app_, hooks);
        EXPECT_TRUE(app_.lanes.records.wait_idle(30));
        return cap_.get();
    }
    void SetUp() override {
        test::InTempDir::SetUp();
        storage_ = std::make_unique<Storage>("r.db");
        machine_.attach(app_);
    }
    void TearDown() override {
        app_.lanes.close_all();
        app_.cloud.reset();
        app_.storage.reset();
        test::InTempDir::TearDown();
    }
    // The client of the run, in cloud mode.
    CloudClient& use_cloud(const test::CloudTestServer& server) {
        app_.cloud.reset();
        app_.cloud = std::make_unique<CloudClient>(server.base_url(), "tok", "data/q.db");
        return *app_.cloud;
    }
    // Seats the person at `when` without a punch, as a change made on the service would.
    int64_t seat_at(const char* when) {
        machine_.wall = parse_iso(when);
        EXPECT_TRUE(app_.presence.seat(machine_.wall, {}, SeatKind::from_web));
        return app_.presence.snapshot().session_id.value_or(0);
    }
    test::FakeMachine machine_;
    Application app_;
    Config& cfg_ = app_.cfg;
    std::unique_ptr<Storage>& storage_ = app_.storage;
    Event& stop_ = app_.stop_event;
    Status& status_ = app_.status;
    std::unique_ptr<LogCapture> cap_;
};

TEST_F(Keepalive, DeliversAtEveryKthWakeUp) {
    struct Case {
        int64_t interval;
        int wakeups;
        size_t deliveries;
        const char* start_line;
    } cases[] = {{300, 15, 3, "keepaliveスレッド開始 (heartbeat=60s, sync=300s)"},
                 {30, 3, 3, "keepaliveスレッド開始 (heartbeat=60s, sync=60s)"},
                 {90, 5, 2, "keepaliveスレッド開始 (heartbeat=60s, sync=90s)"},
                 {300, 4, 0, "sync=300s"}};
    for (const auto& c : cases) {
        cfg_.aggregate_interval_sec = c.interval;
        auto* cap = run(c.wakeups);
        EXPECT_EQ(cap->count("[sync] dry_run upload_records"), c.deliveries) << c.interval;
        EXPECT_TRUE(cap->contains(c.start_line)) << c.interval;
        EXPECT_TRUE(cap->contains("[INFO] nordvella.app: keepaliveスレッド終了"));
    }
}

TEST_F(Keepalive, TouchesAndBeatsOnlyWhileSeated) {
    test::CloudTestServer server;
    use_cloud(server);
    cfg_.aggregate_interval_sec = 120;
    run(2);  // away: no touch, no heartbeat, but the delivery still happens
    EXPECT_TRUE(server.requests_to("/api/heartbeat").empty());
    EXPECT_EQ(server.requests_to("/api/state").size(), 1u);

    seat_at("2024-05-01T09:00:00");
    EXPECT_FALSE(storage_->all_sessions()[0].last_seen_ts.has_value());
    server.set_reply("GET", "/api/state", test::CannedReply::json(200, R"({"screenshots_enabled": false})"));
    run(2);
    const auto beats = server.requests_to("/api/heartbeat");
    ASSERT_EQ(beats.size(), 2u);
    EXPECT_EQ(beats[0].body, R"({"idle_sec": 12})");
    EXPECT_TRUE(storage_->all_sessions()[0].last_seen_ts.has_value());
    EXPECT_EQ(status_.screenshots_enabled(), false);

    // An unreadable state leaves the setting as it was.
    server.set_reply("GET", "/api/state", test::CannedReply::json(503, "{}"));
    status_.set_screenshots_enabled(true);
    run(2);
    EXPECT_EQ(status_.screenshots_enabled(), true);
}

// The keep-alive wakes up at the start and twice more; between the first and the second wake-up the machine may
// sleep (its suspended time grows) or its wall clock may jump.
TEST_F(Keepalive, SleepWhileSeatedClosesTheSessionAtTheLastPresence) {
    struct Case {
        const char* name;
        const char* start;                // the session's start; nullptr: seated just after the sleep, at 11:01:00
        std::vector<const char*> wall;    // the wall clock at the start and at the two wake-ups
        std::vector<double> suspended;    // the time suspended so far, likewise
        const char* touched_before_last;  // a capture tick's touch before the second wake-up, or nullptr
        const char* expected_end;         // nullptr: the session stays open
        double heartbeat_sec = 0;         // how long the first heartbeat takes
    } cases[] = {
        {"two hours suspended",
         "2024-05-01T08:59:00",
         {"2024-05-01T09:00:00", "2024-05-01T09:01:00", "2024-05-01T11:01:30"},
         {0, 0, 7200},
         nullptr,
         "2024-05-01T09:01:00"},
        {"touched just before sleeping",
         "2024-05-01T08:59:00",
         {"2024-05-01T09:00:00", "2024-05-01T09:01:00", "2024-05-01T11:01:30"},
         {0, 0, 7200},
         "2024-05-01T09:01:40",
         "2024-05-01T09:01:40"},
        {"touched after waking up",
         "2024-05-01T08:59:00",
         {"2024-05-01T09:00:00", "2024-05-01T09:01:00", "2024-05-01T11:01:30"},
         {0, 0, 7200},
         "2024-05-01T11:01:10",
         "2024-05-01T09:01:00"},
        {"seated after waking up",
         nullptr,
         {"2024-05-01T09:00:00", "2024-05-01T09:01:00", "2024-05-01T11:01:30"},
         {0, 0, 7200},
         nullptr,
         nullptr},
        // The wall clock set two hours forward (a correction, daylight saving time): no sleep, no close.
        {"wall clock jumps forward",
         "2024-05-01T08:59:00",
         {"2024-05-01T09:00:00", "2024-05-01T09:01:00", "2024-05-01T11:02:00"},
         {0, 0, 0},
         nullptr,
         nullptr},
        {"a short suspend",
         "2024-05-01T08:59:00",
         {"2024-05-01T09:00:00", "2024-05-01T09:01:00", "2024-05-01T09:05:00"},
         {0, 0, 170},
         nullptr,
         nullptr},
        // A heartbeat to a slow service takes minutes: busy, not asleep.
        {"slow heartbeat",
         "2024-05-01T08:59:00",
         {"2024-05-01T09:00:00", "2024-05-01T09:01:00", "2024-05-01T09:02:00"},
         {0, 0, 0},
         nullptr,
         nullptr,
         200},
    };
    test::CloudTestServer server;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        storage_ = std::make_unique<Storage>(std::string("r-") + std::to_string(&c - cases) + ".db");
        use_cloud(server);
        machine_.suspended = 0;
        const int64_t id = c.start ? seat_at(c.start) : 0;
        server.clear_requests();
        // The clocks stand at the values of the n-th wake-up until the next wait, later by the time the work took.
        int n = 0;
        double busy = 0;
        const auto set_clocks = [&](int i) {
            machine_.wall = add_seconds(parse_iso(c.wall.at(i)), busy);
            machine_.suspended = c.suspended.at(i);
        };
        set_clocks(0);
        KeepaliveHooks hooks;
        hooks.clock = [&] { return machine_.wall; };
        hooks.idle = [&]() -> std::optional<double> {
            if (busy == 0 && c.heartbeat_sec > 0) {
                busy = c.heartbeat_sec;
                set_clocks(n);
            }
            return 0.0;
        };
        int64_t seated_after = 0;
        hooks.wait = [&](double) {
            if (n == 1 && c.touched_before_last) storage_->touch_session(id, parse_iso(c.touched_before_last));
            if (n == 1 && !c.start) {
                set_clocks(2);
                seated_after = seat_at("2024-05-01T11:01:00");
            }
            if (n < 2) set_clocks(n + 1);
            return n++ == 2;
        };
        LogCapture cap;
        run_keepalive(app_, hooks);
        ASSERT_TRUE(app_.lanes.punches.wait_idle(30));
        const SessionRow row = storage_->all_sessions().at(0);
        const auto punches = server.requests_to("/api/seat");
        if (c.expected_end) {
            ASSERT_TRUE(row.end_ts.has_value());
            EXPECT_EQ(*row.end_ts, c.expected_end);
            EXPECT_EQ(*row.duration_sec, whole_seconds_between(parse_iso(c.start), parse_iso(c.expected_end)));
            EXPECT_FALSE(app_.presence.seated());
            ASSERT_EQ(punches.size(), 1u);
            EXPECT_EQ(punches[0].json()["seated"], false);
            EXPECT_EQ(cap.count(std::string("セッション id=") + std::to_string(id) + " を最終確認時刻 " +
                                c.expected_end + " で閉じ、退席にしました"),
                      1u);
            const auto notice = status_.take_away_notice();
            ASSERT_TRUE(notice.has_value());
            EXPECT_NE(notice->find(std::string(c.expected_end).substr(11)), std::string::npos) << *notice;
            EXPECT_EQ(server.requests_to("/api/heartbeat").size(), 1u);  // none after the sleep
        } else {
            EXPECT_FALSE(row.end_ts.has_value());
            EXPECT_TRUE(app_.presence.seated());
            EXPECT_EQ(app_.presence.snapshot().session_id, c.start ? id : seated_after);
            EXPECT_TRUE(punches.empty());
            EXPECT_FALSE(status_.take_away_notice().has_value());
            EXPECT_EQ(server.requests_to("/api/heartbeat").size(), c.start ? 2u : 1u);
        }
        app_.presence.leave(LeaveKind::from_web, machine_.wall, {});  // away for the next case
    }
}

// The records refuse the close after a sleep once (a full disk, a locked file): the sleep must still not count as
// presence. The next wake-up either closes the session at the last presence before the sleep or, at the least,
// leaves the last presence where it was.
TEST_F(Keepalive, SleepCloseThatTheRecordsRefuseOnceIsNotTurnedIntoPresence) {
    seat_at("2024-05-01T08:59:00");
    const std::vector<const char*> wall = {"2024-05-01T09:00:00", "2024-05-01T09:01:00", "2024-05-01T11:01:30",
                                           "2024-05-01T11:02:30"};
    const std::vector<double> suspended = {0, 0, 7200, 7200};
    int n = 0;
    const auto set_clocks = [&](int i) {
        machine_.wall = parse_iso(wall.at(i));
        machine_.suspended = suspended.at(i);
    };
    set_clocks(0);
    KeepaliveHooks hooks;
    hooks.clock = [&] { return machine_.wall; };
    hooks.idle = [] { return std::optional<double>(0.0); };
    sql::Db other("r.db");
    hooks.wait = [&](double) {
        // Only the close fails, during the wake-up that finds the sleep; touches still go through.
        if (n == 1)
            other.exec(
                "CREATE TRIGGER refuse_close BEFORE UPDATE OF end_ts ON sessions "
                "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
        if (n == 2) other.exec("DROP TRIGGER refuse_close");
        if (n < 3) set_clocks(n + 1);
        return n++ == 3;
    };
    LogCapture cap;
    run_keepalive(app_, hooks);
    EXPECT_EQ(cap.count("スリープ後の退席処理に失敗"), 1u);
    const SessionRow row = storage_->all_sessions().at(0);
    if (row.end_ts) {
        EXPECT_EQ(*row.end_ts, "2024-05-01T09:01:00");
    } else {
        // Still open: a later leave or the repair after a crash ends it at the last presence, which must be
        // from before the sleep.
        ASSERT_TRUE(row.last_seen_ts.has_value());
        EXPECT_LE(*row.last_seen_ts, std::string("2024-05-01T09:01:00"))
            << "the two hours asleep now count as presence";
    }
}

TEST_F(Keepalive, StoppingWhileWaitingEndsAtOnceWithoutDelivery) {
    stop_.set();
    LogCapture cap;
    run_keepalive(app_);
    EXPECT_TRUE(cap.contains("keepaliveスレッド終了"));
    EXPECT_FALSE(cap.contains("upload_records"));
}

TEST_F(Keepalive, PurgeInPracticeModeLogsBothSteps) {
    LogCapture cap;
    run_purge(cfg_, *storage_);
    EXPECT_TRUE(
        cap.contains("[INFO] nordvella.app: 保持期間パージ実行: ローカル screenshots=0 件削除 (retention_days=60)"));
    EXPECT_TRUE(cap.contains("[INFO] nordvella.app: 保持期間パージ実行: リモート=0 件削除 (dry_run=True)"));
    storage_->close();
    cap.clear();
    run_purge(cfg_, *storage_);  // the local step fails, the remote one still runs
    EXPECT_EQ(cap.count("[ERROR] nordvella.app: ローカルパージ(storage.purge_old)でエラー"), 1u);
    EXPECT_TRUE(cap.contains("保持期間パージ実行: リモート=0 件削除"));
}

// The purge that start-up and every date change run, for the whole retention table, against this machine's rows and
// files and a real rclone remote that also holds a colleague's files.
TEST_F(Keepalive, RetentionTableLocallyAndOnTheRemoteWithAColleaguesFiles) {
    test::LocalRcloneRemote remotes;
    const fs::path remote = remotes.root() / "nordvella";
    cfg_.dry_run = false;
    cfg_.drive_remote = "testremote";
    const auto day = [](int delta) { return date_str(add_days(now_local(), delta)); };
    const auto age = [](int days) { return fs::file_time_type::clock::now() - std::chrono::hours(24 * days); };
    const struct {
        int64_t days;
        bool local_refused, remote_refused;
        size_t local_kept;   // of: today, 2 days ago, 90 days ago
        size_t remote_kept;  // of this user's: today, 2 days old, 90 days old (the colleague's all stay)
    } cases[] = {
        {0, false, true, 1, 3},
        {-1, true, true, 3, 3},
        {1, false, false, 1, 1},
        {60, false, false, 2, 2},
        {2147483647LL, false, false, 3, 3},
        {2147483648LL, false, false, 3, 3},
        {4294967295LL, false, false, 3, 3},
        {4294967296LL, false, false, 3, 3},
        {10000000000LL, false, false, 3, 3},
        {INT64_MAX, false, false, 3, 3},
    };
    const int ages[] = {0, 2, 90};
    int case_number = 0;
    for (const auto& c : cases) {
        ++case_number;
        const std::string tag = std::to_string(c.days);
        storage_ = std::make_unique<Storage>("r" + tag + ".db");
        std::vector<std::string> local, remote_files;
        for (int a : ages) {
            local.push_back("shots/staff01_" + day(-a) + "_" + tag + ".jpg");
            test::write_text(local.back(), "x");
            storage_->add_screenshot(storage_->start_session("staff01", parse_iso(day(-a) + "T09:00:00")),
                                     parse_iso(day(-a) + "T09:10:00"), local.back());
            // This user's in its own folder, the colleague's directly in the folder (an earlier version).
            for (const char* who : {"staff01/staff01", "colleague"}) {
                remote_files.push_back(fmt::format("{}_20240101_090000_mon{}{:02d}.jpg", who, case_number, a));
                test::write_text(remote / remote_files.back(), "shot");
                fs::last_write_time(remote / remote_files.back(), age(a));
            }
        }
        test::write_text(remote / "records/colleague.db", "records");  // renewed a moment ago
        cfg_.retention_days = c.days;
        LogCapture cap;
        run_purge(cfg_, *storage_);

        EXPECT_EQ(cap.count("[ERROR] nordvella.app: ローカルパージ(storage.purge_old)でエラー"),
                  c.local_refused ? 1u : 0u)
            << tag;
        EXPECT_EQ(storage_->all_screenshots().size(), c.local_kept) << tag;
        EXPECT_EQ(storage_->all_sessions().size(), c.local_kept) << tag;
        for (size_t i = 0; i < local.size(); ++i) EXPECT_EQ(fs::exists(local[i]), i < c.local_kept) << tag << i;

        EXPECT_EQ(cap.count("[ERROR] src.sync: [sync] purge_remote_old: retention_days は 1 以上が必要です: " + tag +
                            " (リモートパージを中止)"),
                  c.remote_refused ? 1u : 0u)
            << tag;
        EXPECT_EQ(cap.contains("[sync] rclone delete --min-age"), c.days == 1 || c.days == 60) << tag;
        for (size_t i = 0; i < remote_files.size(); ++i)
            EXPECT_EQ(fs::exists(remote / remote_files[i]), i % 2 == 1 || i / 2 < c.remote_kept)
                << tag << " " << remote_files[i];
        EXPECT_TRUE(fs::exists(remote / "records/colleague.db")) << tag;
        EXPECT_TRUE(cap.contains("保持期間パージ実行: リモート=")) << tag;
    }
}

}  // namespace
}  // namespace nordvella
