// ctest-labels: threads
#include "app/console.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/process.hpp"
#include "support/fake_commands.hpp"
#include "support/fixtures.hpp"

namespace nordvella {
namespace {

namespace fs = std::filesystem;

class Console : public test::InTempDir {
protected:
    void SetUp() override {
        test::InTempDir::SetUp();
        app->storage = std::make_unique<Storage>("r.db");
    }
    void TearDown() override {
        app.reset();
        test::InTempDir::TearDown();
    }
    std::shared_ptr<Application> app = std::make_shared<Application>();
    Storage& storage() { return *app->storage; }
    Event& stop = app->stop_event;
};

TEST_F(Console, DatabaseFailureIsReportedAndTheLoopGoesOn) {
    storage().close();  // every database call now fails
    std::istringstream in("s\ne\nq\n");
    std::ostringstream out;
    test::LogCapture cap;
    run_cli_loop(app, in, out);
    const std::string text = out.str();
    EXPECT_NE(text.find("⚠️  処理に失敗しました: "), std::string::npos);
    EXPECT_NE(text.find("終了します。"), std::string::npos);  // "q" was still read
    EXPECT_TRUE(stop.is_set());
    EXPECT_FALSE(app->presence.snapshot().seated);  // the failed seat left the user away
    EXPECT_FALSE(app->presence.snapshot().session_id.has_value());
    EXPECT_EQ(cap.count("[ERROR] nordvella.app: コンソールのコマンド処理に失敗"), 1u);
}

TEST_F(Console, StopFromAnotherInterfaceEndsTheLoopBeforeReading) {
    stop.set();
    std::istringstream in("s\n");
    std::ostringstream out;
    run_cli_loop(app, in, out);
    EXPECT_EQ(out.str(), "Nordvella CLI mode. Commands: s=seated, e=exit-seat, q=quit\n");
    EXPECT_TRUE(storage().all_sessions().empty());
}

TEST_F(Console, IdeographicSpacesAroundACommandAreBlanksToo) {
    // U+3000 as a Japanese input method types it, alone and mixed with ASCII blanks.
    std::istringstream in("\u3000S\u3000\n \u3000e \n\u3000\u3000\nq\u3000\n");
    std::ostringstream out;
    run_cli_loop(app, in, out);
    const std::string text = out.str();
    EXPECT_NE(text.find("着席しました。"), std::string::npos) << text;
    EXPECT_NE(text.find("退席しました。"), std::string::npos) << text;
    EXPECT_NE(text.find("Unknown command. Use s / e / q."), std::string::npos);  // blanks alone are no command
    EXPECT_TRUE(stop.is_set());
    ASSERT_EQ(storage().all_sessions().size(), 1u);
    EXPECT_TRUE(storage().all_sessions()[0].end_ts.has_value());
}

// "e" while away closes nothing, but still makes the records copy (or the away punch) and says so.
TEST_F(Console, ExitSeatWhileAwayStillCopiesTheRecordsAndSaysSo) {
    app->cfg.user_id = "staff01";
    app->cfg.dry_run = true;
    app->cfg.db_path = "r.db";
    std::istringstream in("e\nq\n");
    std::ostringstream out;
    test::LogCapture cap;
    run_cli_loop(app, in, out);
    EXPECT_NE(out.str().find("退席しました。"), std::string::npos) << out.str();
    EXPECT_TRUE(storage().all_sessions().empty());
    EXPECT_FALSE(app->presence.seated());
    ASSERT_TRUE(app->lanes.records.wait_idle(30));
    EXPECT_EQ(cap.count("[sync] dry_run upload_records"), 1u);
}

// The console never waits for the shared folder: with rclone hanging on the records copy of "e", the next
// commands are read and recorded at once.
TEST_F(Console, CommandsAreRecordedWhileTheRecordsCopyHangs) {
    app->cfg.user_id = "staff01";
    app->cfg.dry_run = false;
    app->cfg.drive_remote = "remote";
    app->cfg.db_path = "r.db";
    test::FakeCommandDir bin;
    const fs::path finished = fs::absolute("rclone-finished");
    bin.add_script("rclone", "echo \"$@\" >> " + fs::absolute("rclone-calls").string() + "\nsleep 60\ntouch " +
                                 finished.string() + "\n");
    test::ScopedEnv path("PATH", bin.path_with("/usr/bin:/bin"));
    std::istringstream in("s\ne\ns\nq\n");
    std::ostringstream out;
    run_cli_loop(app, in, out);
    // Both seats are in the records while the copy of the leave between them is still under way.
    const auto sessions = storage().all_sessions();
    ASSERT_EQ(sessions.size(), 2u) << out.str();
    const auto open_id = app->presence.snapshot().session_id;
    ASSERT_TRUE(open_id.has_value());
    for (const auto& row : sessions) EXPECT_EQ(row.end_ts.has_value(), row.id != *open_id);
    EXPECT_FALSE(fs::exists(finished));
    limit_child_processes(0);  // as the shutdown does: the hanging copy ends now
    EXPECT_TRUE(app->lanes.records.wait_idle(30));
}

}  // namespace
}  // namespace nordvella
