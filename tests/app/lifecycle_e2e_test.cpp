// The built program's whole life as a user's desktop sees it: a second start in the same folder, the ways the
// program is ended from outside, and how long quitting may take.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <optional>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "core/delivery/cloud_client.hpp"
#include "core/records/storage.hpp"
#include "core/util/timeutil.hpp"
#include "support/cloud_test_server.hpp"
#include "support/fake_commands.hpp"
#include "support/fixtures.hpp"
#include "support/rclone_remote.hpp"
#include "support/xvfb.hpp"

namespace nordvella {
namespace {

using test::BackgroundProgram;
namespace fs = std::filesystem;

const std::map<std::string, std::string> HEADLESS = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}};

class Lifecycle : public ::testing::Test {
protected:
    std::vector<SessionRow> sessions() {
        Storage s((dir_ / "data/nordvella.db").string());
        return s.all_sessions();
    }
    std::string log_text() { return test::read_text(dir_ / "data/logs/nordvella.log"); }
    static bool printed(BackgroundProgram& p, const std::string& text, double timeout = 30) {
        return BackgroundProgram::eventually([&] { return p.out().find(text) != std::string::npos; }, timeout);
    }
    test::TempDir dir_;
};

TEST_F(Lifecycle, SecondStartInTheSameFolderIsRefusedAndTouchesNothing) {
    BackgroundProgram first({test::nordvella_binary(), "--no-tray"}, dir_.path(), HEADLESS);
    first.write_stdin("s\n");
    ASSERT_TRUE(printed(first, "着席しました"));

    for (const auto& args : std::vector<std::vector<std::string>>{{"--no-tray"}, {"--sync-now"}, {}}) {
        std::vector<std::string> argv{test::nordvella_binary()};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto r = test::run_program(argv, dir_.path(), "s\nq\n", HEADLESS, 60);
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("Nordvella はこのフォルダですでに起動しています: " + fs::absolute(dir_.path()).string()),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.out.find("着席しました"), std::string::npos);
    }
    // The first run's session is still open: nobody "repaired" it.
    auto rows = sessions();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FALSE(rows[0].end_ts.has_value());
    EXPECT_EQ(log_text().find("修復しました"), std::string::npos);

    // One-shot commands that never open the records still run, and the self-test locks a folder of its own.
    EXPECT_EQ(test::run_program({test::nordvella_binary(), "--check"}, dir_.path(), "", HEADLESS).exit_code, 0);
    const auto selftest = test::run_program({test::nordvella_binary(), "--selftest"}, dir_.path(), "", HEADLESS, 120);
    EXPECT_EQ(selftest.exit_code, 0) << selftest.err;

    first.write_stdin("q\n");
    ASSERT_EQ(first.wait(30), 0);
    rows = sessions();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].end_ts.has_value());

    // The lock went with the first run: the next start works.
    const auto next = test::run_program({test::nordvella_binary(), "--no-tray"}, dir_.path(), "q\n", HEADLESS, 60);
    EXPECT_EQ(next.exit_code, 0) << next.err;
}

TEST_F(Lifecycle, KilledRunLeavesNoLockBehind) {
    BackgroundProgram first({test::nordvella_binary(), "--no-tray"}, dir_.path(), HEADLESS);
    ASSERT_TRUE(printed(first, "> "));
    first.signal(SIGKILL);
    first.wait(10);
    const auto r = test::run_program({test::nordvella_binary(), "--no-tray"}, dir_.path(), "q\n", HEADLESS, 60);
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

struct QuitSignal {
    int number;
    const char* name;
};
const QuitSignal QUIT_SIGNALS[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};

// The run in `dir` ended seated: its one session was closed between `before` and `after` and the shutdown's lines
// are in the log.
void expect_closed_by_shutdown(const fs::path& dir, const DateTime& before, const DateTime& after) {
    Storage s((dir / "data/nordvella.db").string());
    const auto rows = s.all_sessions();
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_TRUE(rows[0].end_ts.has_value());
    const DateTime end = parse_iso(*rows[0].end_ts);
    EXPECT_GE(seconds_between(before, end), 0.0) << *rows[0].end_ts;
    EXPECT_GE(seconds_between(end, after), 0.0) << *rows[0].end_ts;
    const std::string log = test::read_text(dir / "data/logs/nordvella.log");
    EXPECT_NE(log.find("終了時に未退席セッション id=1 を自動クローズしました"), std::string::npos) << log;
    EXPECT_NE(log.find("[INFO] nordvella.app: Nordvella 終了。"), std::string::npos) << log;
}

TEST_F(Lifecycle, QuitSignalsWhileSeatedAtTheConsoleRunTheShutdown) {
    for (const auto& sig : QUIT_SIGNALS) {
        SCOPED_TRACE(sig.name);
        test::TempDir dir;
        BackgroundProgram p({test::nordvella_binary(), "--no-tray"}, dir.path(), HEADLESS);
        p.write_stdin("s\n");  // standard input stays open: only the signal ends the run
        ASSERT_TRUE(printed(p, "着席しました"));
        const DateTime before = now_local();
        p.signal(sig.number);
        const auto code = p.wait(30);
        const DateTime after = now_local();
        ASSERT_TRUE(code.has_value());
        EXPECT_EQ(*code, 128 + sig.number);
        expect_closed_by_shutdown(dir.path(), before, after);
        EXPECT_NE(test::read_text(dir / "data/logs/nordvella.log")
                      .find("終了要求(シグナル " + std::to_string(sig.number) + ")により終了します"),
                  std::string::npos);
    }
}

// The bar seated by a click on its seated label.
std::unique_ptr<BackgroundProgram> seated_bar(const test::Xvfb& x, const fs::path& dir) {
    test::write_text(dir / "config.json", R"({"dry_run": false})");
    auto app = std::make_unique<BackgroundProgram>(std::vector<std::string>{test::nordvella_binary()}, dir, x.env());
    const auto bar = test::wait_for_window(x, "Nordvella", 30);
    if (!bar) return nullptr;
    test::xdotool(x,
                  {"mousemove", std::to_string(bar->x + 25), std::to_string(bar->y + bar->height / 2), "click", "1"});
    if (!BackgroundProgram::eventually([&] { return app->err().find("バー: 着席 ") != std::string::npos; }, 15))
        return nullptr;
    return app;
}

TEST_F(Lifecycle, QuitSignalsWhileSeatedAtTheBarRunTheShutdown) {
    test::Xvfb x;
    for (const auto& sig : QUIT_SIGNALS) {
        SCOPED_TRACE(sig.name);
        test::TempDir dir;
        auto app = seated_bar(x, dir.path());
        ASSERT_TRUE(app);
        const DateTime before = now_local();
        app->signal(sig.number);
        const auto code = app->wait(30);
        const DateTime after = now_local();
        ASSERT_TRUE(code.has_value()) << app->err();
        EXPECT_EQ(*code, 128 + sig.number) << app->err();
        EXPECT_NE(app->err().find("フローティングバー終了"), std::string::npos);
        expect_closed_by_shutdown(dir.path(), before, after);
        ASSERT_TRUE(BackgroundProgram::eventually([&] { return !test::window_shown(x, "Nordvella"); }, 10));
    }
}

TEST_F(Lifecycle, DisplayGoingAwayUnderASeatedBarRunsTheShutdown) {
    test::Xvfb x;
    auto app = seated_bar(x, dir_.path());
    ASSERT_TRUE(app);
    const DateTime before = now_local();
    x.kill();
    const auto code = app->wait(30);
    const DateTime after = now_local();
    ASSERT_TRUE(code.has_value()) << app->err();
    EXPECT_EQ(*code, 0) << app->err();
    EXPECT_NE(app->err().find("画面(ディスプレイ)との接続が切れました"), std::string::npos) << app->err();
    expect_closed_by_shutdown(dir_.path(), before, after);
}

TEST_F(Lifecycle, DisplayGoingAwayUnderTheTrayRunsTheShutdown) {
    test::Xvfb x;
    std::optional<test::TrayHost> host(std::in_place, x);
    test::write_text(dir_ / "config.json", R"({"dry_run": false})");  // no first-run setup
    BackgroundProgram app({test::nordvella_binary(), "--tray"}, dir_.path(), x.env());
    ASSERT_TRUE(
        BackgroundProgram::eventually([&] { return app.err().find("トレイアイコン起動") != std::string::npos; }, 30))
        << app.err();
    host.reset();  // the host's own connection must not outlive the display
    x.kill();
    const auto code = app.wait(30);
    ASSERT_TRUE(code.has_value()) << app.err();
    EXPECT_EQ(*code, 0) << app.err();
    EXPECT_NE(app.err().find("画面(ディスプレイ)との接続が切れました"), std::string::npos) << app.err();
    EXPECT_NE(log_text().find("Nordvella 終了。"), std::string::npos);
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Types "q" and expects the run to end with status 0 within the quit's 10 s budget plus the capture worker's wait,
// far below rclone's and the requests' own limits.
void quit_within_bounds(BackgroundProgram& p) {
    const auto quit = std::chrono::steady_clock::now();
    p.write_stdin("q\n");
    const auto code = p.wait(60);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    EXPECT_LT(seconds_since(quit), 30.0);
}

TEST_F(Lifecycle, QuitWithAHangingRcloneEndsItWithinTheBudget) {
    test::FakeCommandDir bin;
    // The records copy hangs for good; every other rclone command (the purge's listing) answers at once.
    bin.add_script("rclone",
                   "case \"$1\" in\n"
                   "  copyto) echo $$ >> \"" +
                       (dir_ / "rclone.pids").string() +
                       "\"; exec sleep 600;;\n"
                       "  lsjson) echo '[]';;\n"
                       "esac\nexit 0\n");
    test::write_text(dir_ / "config.json", R"({"dry_run": false, "drive_remote": "gd"})");
    auto env = HEADLESS;
    env["PATH"] = bin.path_with("/usr/bin:/bin");
    BackgroundProgram p({test::nordvella_binary(), "--no-tray"}, dir_.path(), env);
    p.write_stdin("s\n");
    // The start-up records copy hangs in the background; the console is there all the same.
    ASSERT_TRUE(printed(p, "着席しました"));
    ASSERT_TRUE(BackgroundProgram::eventually([&] { return fs::exists(dir_ / "rclone.pids"); }, 20));

    quit_within_bounds(p);
    const std::string log = log_text();
    EXPECT_NE(log.find("rclone copyto が時間内に終わらないため中断しました"), std::string::npos) << log;
    EXPECT_NE(log.find("Nordvella 終了。"), std::string::npos);
    // No rclone outlives the program (the final copy waits for the start-up one, so it may not even start).
    const std::string pids = test::read_text(dir_ / "rclone.pids");
    std::istringstream in(pids);
    int pid = 0, count = 0;
    while (in >> pid) {
        ++count;
        EXPECT_TRUE(BackgroundProgram::eventually([&] { return !fs::exists("/proc/" + std::to_string(pid)); }, 10))
            << "rclone " << pid << " is still running";
    }
    EXPECT_GE(count, 1);
    const auto rows = sessions();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].end_ts.has_value());
}

TEST_F(Lifecycle, QuitSignalWhileTheStartWaitsOnRcloneRunsTheShutdown) {
    test::FakeCommandDir bin;
    // Every rclone command hangs: the start-up records copy and the remote purge alike.
    bin.add_script("rclone", "echo $$ >> \"" + (dir_ / "rclone.pids").string() + "\"\nexec sleep 600\n");
    test::write_text(dir_ / "config.json", R"({"dry_run": false, "drive_remote": "gd"})");
    auto env = HEADLESS;
    env["PATH"] = bin.path_with("/usr/bin:/bin");
    BackgroundProgram p({test::nordvella_binary(), "--no-tray"}, dir_.path(), env);
    ASSERT_TRUE(BackgroundProgram::eventually([&] { return fs::exists(dir_ / "rclone.pids"); }, 20));
    p.signal(SIGTERM);
    const auto code = p.wait(60);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 128 + SIGTERM);
    EXPECT_NE(log_text().find("Nordvella 終了。"), std::string::npos);
    std::istringstream in(test::read_text(dir_ / "rclone.pids"));
    for (int pid = 0; in >> pid;)
        EXPECT_TRUE(BackgroundProgram::eventually([&] { return !fs::exists("/proc/" + std::to_string(pid)); }, 10))
            << "rclone " << pid << " is still running";
}

// A quit while the start-up purge's `rclone delete` runs: the purge's lane is joined within the budget, nothing runs
// on during the exit, and no rclone is started after the last line. Several quits, as a fault here came and went.
TEST_F(Lifecycle, QuitDuringTheStartUpPurgeEndsCleanly) {
    test::FakeCommandDir bin;
    // The listing names one old shot of this machine; its delete hangs, every other command answers at once.
    bin.add_script("rclone",
                   "case \"$1\" in\n"
                   "  delete) echo $$ >> \"" +
                       (dir_ / "rclone.pids").string() +
                       "\"; exec sleep 600;;\n"
                       "  lsjson) echo '[{\"Path\":\"staff01_20200101_090000_mon0.jpg\",\"Name\":"
                       "\"staff01_20200101_090000_mon0.jpg\",\"Size\":1,\"IsDir\":false}]';;\n"
                       "esac\nexit 0\n");
    test::write_text(dir_ / "config.json", R"({"dry_run": false, "drive_remote": "gd", "user_id": "staff01"})");
    auto env = HEADLESS;
    env["PATH"] = bin.path_with("/usr/bin:/bin");
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        fs::remove(dir_ / "rclone.pids");
        BackgroundProgram p({test::nordvella_binary(), "--no-tray"}, dir_.path(), env);
        ASSERT_TRUE(BackgroundProgram::eventually([&] { return fs::exists(dir_ / "rclone.pids"); }, 20));
        p.signal(SIGTERM);
        const auto code = p.wait(60);
        ASSERT_TRUE(code.has_value());
        EXPECT_EQ(*code, 128 + SIGTERM);  // not an abort
        const std::string log = log_text();
        const size_t last = log.rfind("Nordvella 終了。");
        ASSERT_NE(last, std::string::npos) << log;
        EXPECT_EQ(log.find("rclone", last), std::string::npos) << "rclone after the end:\n" << log.substr(last);
        std::istringstream in(test::read_text(dir_ / "rclone.pids"));
        int count = 0;
        for (int pid = 0; in >> pid; ++count)
            EXPECT_TRUE(BackgroundProgram::eventually([&] { return !fs::exists("/proc/" + std::to_string(pid)); }, 10))
                << "rclone " << pid << " is still running";
        EXPECT_EQ(count, 1);
    }
}

TEST_F(Lifecycle, RecordsCopyCutOffAtQuitLeavesTheSharedCopyWhole) {
    // A shared folder that already holds this person's copy, reached over a slow link: the records copy at the
    // start is still under way when the quit's budget runs out and rclone is ended in the middle of it.
    test::LocalRcloneRemote remotes;
    const fs::path shared = remotes.root() / "team/records/staff01.db";
    test::write_text(shared, "the previous whole copy");
    {
        Storage db((dir_ / "data/nordvella.db").string());
        db.start_session("staff01", std::string("2026-01-05T09:00:00"));
    }
    const auto pad = test::run_program({"sqlite3", (dir_ / "data/nordvella.db").string(),
                                        "CREATE TABLE pad(b BLOB); INSERT INTO pad VALUES (randomblob(40000000));"},
                                       dir_.path());
    ASSERT_EQ(pad.exit_code, 0) << pad.err;
    test::write_text(dir_ / "config.json",
                     R"({"dry_run": false, "drive_remote": "testremote", "drive_dir": "team", "user_id": "staff01"})");
    auto env = HEADLESS;
    env["RCLONE_BWLIMIT"] = "1M";
    BackgroundProgram p({test::nordvella_binary(), "--no-tray"}, dir_.path(), env);
    ASSERT_TRUE(printed(p, "> "));
    ASSERT_TRUE(BackgroundProgram::eventually(
        [&] { return log_text().find("rclone copyto(records)") != std::string::npos; }, 20));
    quit_within_bounds(p);
    // Either the earlier copy or a whole new one, never a part of a file.
    const std::string copy = test::read_text(shared);
    EXPECT_TRUE(copy == "the previous whole copy" || copy == test::read_text(dir_ / "data/nordvella.db"))
        << copy.size() << " bytes";
}

TEST_F(Lifecycle, LargeBacklogNeitherHoldsUpTheStartNorTheQuitAndNothingIsLost) {
    constexpr int BACKLOG = 150;
    std::set<std::string> stamps;
    {
        // A backlog left by an earlier run while offline.
        CloudClient offline("http://127.0.0.1:9", "tok", (dir_ / "data/cloud_queue.db").string());
        for (int i = 0; i < BACKLOG; ++i) {
            nlohmann::ordered_json payload;
            payload["seated"] = i % 2 == 0;
            payload["ts"] = fmt::format("2026-01-05T09:{:02d}:{:02d}+09:00", i / 60, i % 60);
            stamps.insert(payload["ts"].get<std::string>());
            offline.enqueue("seat", payload);
        }
    }
    test::CloudTestServer server;
    test::CannedReply slow;
    slow.delay_ms = 300;  // 150 items would take 45 s
    server.set_reply("POST", "/api/seat", slow);
    test::write_text(dir_ / "config.json",
                     R"({"api_token": "tok", "dry_run": false, "api_base": ")" + server.base_url() + R"("})");

    const auto start = std::chrono::steady_clock::now();
    BackgroundProgram p({test::nordvella_binary(), "--no-tray"}, dir_.path(), HEADLESS);
    ASSERT_TRUE(printed(p, "> "));
    // The console came up while the backlog is still being sent.
    EXPECT_LT(server.requests_to("/api/seat").size(), static_cast<size_t>(BACKLOG)) << seconds_since(start);
    ASSERT_TRUE(server.wait_for_requests(5, std::chrono::seconds(20)));

    quit_within_bounds(p);

    // Nothing lost: every punch either reached the service or is still queued.
    std::set<std::string> delivered;
    for (const auto& r : server.requests_to("/api/seat")) delivered.insert(r.json()["ts"].get<std::string>());
    size_t queued = 0;
    {
        CloudClient again("http://127.0.0.1:9", "tok", (dir_ / "data/cloud_queue.db").string());
        queued = static_cast<size_t>(again.queue_size());
    }
    EXPECT_GT(queued, 0u);
    EXPECT_LT(delivered.size(), static_cast<size_t>(BACKLOG));
    EXPECT_GE(delivered.size() + queued, static_cast<size_t>(BACKLOG));

    // The next start sends the rest (--sync-now waits for it and says so).
    server.set_reply("POST", "/api/seat", test::CannedReply{});
    const auto r = test::run_program({test::nordvella_binary(), "--sync-now"}, dir_.path(), "", HEADLESS, 120);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out.rfind("同期完了: ", 0), 0u) << r.out;
    for (const auto& req : server.requests_to("/api/seat")) delivered.insert(req.json()["ts"].get<std::string>());
    EXPECT_EQ(delivered, stamps);
}

TEST_F(Lifecycle, SyncNowInCloudModeFailsWhileTheServiceIsUnreachable) {
    {
        CloudClient offline("http://127.0.0.1:9", "tok", (dir_ / "data/cloud_queue.db").string());
        offline.enqueue("seat", nlohmann::ordered_json{{"seated", true}, {"ts", "2026-01-05T09:00:00+09:00"}});
    }
    test::write_text(dir_ / "config.json",
                     R"({"api_token": "tok", "dry_run": false, "api_base": "http://127.0.0.1:9"})");
    const auto r = test::run_program({test::nordvella_binary(), "--sync-now"}, dir_.path(), "", HEADLESS, 60);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("同期に失敗しました: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("送信できなかった 1 件が送信キューに残っています"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("同期完了"), std::string::npos);
}

}  // namespace
}  // namespace nordvella
