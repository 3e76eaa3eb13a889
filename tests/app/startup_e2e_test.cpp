// The built program run like a user would: in an empty folder, typing at the console.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "core/records/sqlite.hpp"
#include "core/records/storage.hpp"
#include "platform/system.hpp"
#include "support/fake_commands.hpp"
#include "support/fixtures.hpp"

namespace nordvella {
namespace {

using test::BackgroundProgram;
using test::run_program;
namespace fs = std::filesystem;

// No display, no tray: the program must fall back to the console by itself.
const std::map<std::string, std::string> HEADLESS = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}};

class Startup : public ::testing::Test {
protected:
    test::RunResult run(const std::vector<std::string>& args, const std::string& input = "",
                        std::map<std::string, std::string> env = HEADLESS) {
        std::vector<std::string> argv{test::nordvella_binary()};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv, dir_.path(), input, env, 60);
    }
    std::vector<SessionRow> sessions() {
        Storage s((dir_ / "data/nordvella.db").string());
        return s.all_sessions();
    }
    std::string log_text() { return test::read_text(dir_ / "data/logs/nordvella.log"); }
    test::TempDir dir_;
};

TEST_F(Startup, ConsoleSeatsLeavesAndQuits) {
    const auto r = run({"--no-tray"}, "  S  \ns\ne\ne\n\nx\nq\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Nordvella CLI mode. Commands: s=seated, e=exit-seat, q=quit\n> ", 0), 0u) << r.out;
    const std::regex seated(R"(\[\d\d:\d\d:\d\d\] 着席しました。)"), left(R"(\[\d\d:\d\d:\d\d\] 退席しました。)");
    auto count = [&](const std::regex& re) {
        return std::distance(std::sregex_iterator(r.out.begin(), r.out.end(), re), std::sregex_iterator());
    };
    EXPECT_EQ(count(seated), 1);  // the second "s" while seated does nothing
    EXPECT_EQ(count(left), 2);    // "e" while away still answers
    size_t unknown = 0;
    for (size_t p = 0; (p = r.out.find("Unknown command. Use s / e / q.", p)) != std::string::npos; ++p) ++unknown;
    EXPECT_EQ(unknown, 2u);
    EXPECT_NE(r.out.find("終了します。"), std::string::npos);
    const auto rows = sessions();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].user_id, login_name());  // a new installation without a user_id
    EXPECT_TRUE(rows[0].end_ts.has_value());
    EXPECT_NE(log_text().find("[INFO] nordvella.app: Nordvella 終了。"), std::string::npos);
    EXPECT_EQ(log_text().find("自動クローズ"), std::string::npos);
}

TEST_F(Startup, EndOfInputWhileSeatedClosesTheSession) {
    test::write_text(dir_ / "config.json", R"({"user_id": "山田"})");
    const auto r = run({"--no-tray"}, "s\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto rows = sessions();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].user_id, "山田");
    EXPECT_TRUE(rows[0].end_ts.has_value());
    EXPECT_NE(log_text().find("終了時に未退席セッション id=1 を自動クローズしました"), std::string::npos);
}

TEST_F(Startup, KilledRunIsRepairedAtTheNextStart) {
    {
        BackgroundProgram p({test::nordvella_binary(), "--no-tray"}, dir_.path(), HEADLESS);
        p.write_stdin("s\n");
        ASSERT_TRUE(
            BackgroundProgram::eventually([&] { return p.out().find("着席しました") != std::string::npos; }, 30));
        p.signal(SIGKILL);
        p.wait(10);
    }
    {
        // A second run left open the same way.
        BackgroundProgram p({test::nordvella_binary(), "--no-tray"}, dir_.path(), HEADLESS);
        p.write_stdin("s\n");
        ASSERT_TRUE(
            BackgroundProgram::eventually([&] { return p.out().find("着席しました") != std::string::npos; }, 30));
        p.signal(SIGKILL);
        p.wait(10);
    }
    // The second run repaired the first one's session; open one more by hand to see a count of 2.
    {
        Storage s((dir_ / "data/nordvella.db").string());
        s.start_session("staff01", now_local());
    }
    const auto r = run({"--no-tray"}, "q\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(log_text().find("[WARNING] nordvella.app: 前回異常終了とみられるセッションを 1 件修復しました"),
              std::string::npos);
    EXPECT_NE(log_text().find("[WARNING] nordvella.app: 前回異常終了とみられるセッションを 2 件修復しました"),
              std::string::npos);
    for (const auto& row : sessions()) EXPECT_TRUE(row.end_ts.has_value());
}

TEST_F(Startup, SyncNowPrintsItsLinesAndEnds) {
    auto r = run({"--sync-now", "--no-tray"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(
        r.out,
        "同期完了: data/nordvella.db -> :nordvella/records/ (dry_run=True)\n"
        "⚠️  練習モード(dry_run=true)のため実際には送信されていません。本番化は rclone.conf を置いて setup "
        "を再実行してください。\n");
    EXPECT_EQ(log_text().find("保持期間パージ"), std::string::npos);  // ends before the purge
    test::write_text(dir_ / "config.json", R"({"dry_run": false, "drive_remote": "gd", "db_path": "data/x.db"})");
    test::FakeCommandDir bin;
    bin.add_recorder("rclone");
    auto env = HEADLESS;
    env["PATH"] = bin.path_with("/usr/bin:/bin");
    r = run({"--sync-now"}, "", env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "同期完了: data/x.db -> gd:nordvella/records/ (dry_run=False)\n");
    // A look for a copy already there, the copy under its passing name, the move into place, then a look at what
    // arrived (so that the next upload knows its own copy).
    EXPECT_EQ(bin.calls("rclone").size(), 4u);

    // A failed upload is a failure: said so, with rclone's own words, and exit status 1.
    bin.set_reply("rclone", "copyto", 3, "", "remote refused the file");
    r = run({"--sync-now"}, "", env);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out.find("同期完了"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.rfind("同期に失敗しました: data/x.db -> gd:nordvella/records/\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("remote refused the file"), std::string::npos) << r.out;
}

TEST_F(Startup, WithoutDisplayTheBarAndTrayFallBackToTheConsole) {
    const auto r = run({}, "q\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("Nordvella CLI mode."), std::string::npos);
    const std::string log = log_text();
    EXPECT_NE(log.find("unavailable ("), std::string::npos);
    EXPECT_NE(log.find("); falling back to tray."), std::string::npos);
    EXPECT_NE(log.find("); falling back to CLI mode."), std::string::npos);
    const auto tray_only = run({"--tray"}, "q\n");
    EXPECT_EQ(tray_only.exit_code, 0);
    const std::string log2 = log_text().substr(log.size());
    EXPECT_EQ(log2.find("falling back to tray."), std::string::npos);
    EXPECT_NE(log2.find("falling back to CLI mode."), std::string::npos);
}

TEST_F(Startup, UnusableRecordsDatabaseEndsTheRunClearly) {
    test::write_text(dir_ / "data/nordvella.db", "plain text, not a database");
    auto r = run({"--no-tray"}, "q\n");
    EXPECT_NE(r.exit_code, 0);
    // A sentence naming the file, never the program's inner type names.
    EXPECT_NE(r.err.find("Nordvella を起動できませんでした。記録データベース data/nordvella.db を開けませんでした: "),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("::"), std::string::npos) << r.err;
    EXPECT_EQ(test::read_text(dir_ / "data/nordvella.db"), "plain text, not a database");

    fs::remove(dir_ / "data/nordvella.db");
    test::write_text(dir_ / "data/cloud_queue.db", "plain text, not a queue");
    test::write_text(dir_ / "config.json", R"({"api_token": "t", "api_base": "http://127.0.0.1:9"})");
    r = run({"--no-tray"}, "q\n");
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find("送信キュー data/cloud_queue.db を開けませんでした: "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("::"), std::string::npos) << r.err;
    fs::remove(dir_ / "data/cloud_queue.db");

    test::write_text(dir_ / "blocker", "a file where a folder should be");
    test::write_text(dir_ / "config.json", R"({"db_path": "blocker/sub/records.db"})");
    r = run({"--no-tray"}, "q\n");
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find("記録データベース blocker/sub/records.db を開けませんでした"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("::"), std::string::npos) << r.err;
}

// A config.json holding a value nested 100,000 deep is unreadable: the run and the one-shot commands go on with
// the defaults.
TEST_F(Startup, DeeplyNestedConfigIsUnreadableNotACrash) {
    test::write_text(dir_ / "config.json", R"({"user_id": )" + std::string(100000, '[') + std::string(100000, ']') +
                                               R"(, "dry_run": false})");
    auto r = run({"--no-tray"}, "q\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    r = run({"--sync-now", "--no-tray"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("(dry_run=True)"), std::string::npos) << "the file's values are not used";
    const std::string log = log_text();
    const std::string refused = "[ERROR] src.config: config.json 読み込み失敗（既定値を使用）: ";
    const size_t first = log.find(refused);
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(log.find(refused, first + 1), std::string::npos);
}

// Run as an ordinary account (the tests run as root, who may write any file): a records file that account cannot
// write, or whose folder cannot take SQLite's journal, ends the start with a message naming it.
TEST_F(Startup, RecordsDatabaseThatCannotBeWrittenIsRefused) {
    const uid_t nobody = 65534;
    const gid_t nogroup = 65534;
    {
        Storage made((dir_ / "data/nordvella.db").string());
        made.start_session("staff01", "2024-05-01T09:00:00");
    }
    fs::create_directories(dir_ / "data/logs");
    for (const auto& p : {dir_.path(), dir_ / "data", dir_ / "data/logs", dir_ / "data/nordvella.db"})
        ASSERT_EQ(::chown(p.c_str(), nobody, nogroup), 0) << p;
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const std::vector<std::string> as_nobody = {"setpriv",        "--reuid=65534",          "--regid=65534",
                                                "--clear-groups", test::nordvella_binary(), "--no-tray"};
    const struct {
        const char* name;
        fs::perms file;
        fs::perms folder;
        bool refused;
    } cases[] = {
        {"read-only file", fs::perms(0444), fs::perms(0755), true},
        {"read-only folder", fs::perms(0644), fs::perms(0555), true},
        {"writable", fs::perms(0600), fs::perms(0700), false},
    };
    const std::string before = test::read_text(dir_ / "data/nordvella.db");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::permissions(dir_ / "data/nordvella.db", c.file);
        fs::permissions(dir_ / "data", c.folder);
        const auto r = run_program(as_nobody, dir_.path(), "q\n", HEADLESS, 60);
        if (c.refused) {
            EXPECT_NE(r.exit_code, 0);
            EXPECT_NE(r.err.find("記録データベースに書き込めません: data/nordvella.db"), std::string::npos) << r.err;
            EXPECT_EQ(test::read_text(dir_ / "data/nordvella.db"), before);
        } else {
            EXPECT_EQ(r.exit_code, 0) << r.err;
        }
    }
    fs::permissions(dir_ / "data", fs::perms(0700));
}

// Under the usual umask 022 everything the program writes is owner-only, and a data folder left open by an earlier
// version is closed at start-up, the rotated log included.
TEST_F(Startup, EverythingWrittenIsOwnerOnly) {
    const mode_t old_mask = ::umask(022);
    fs::create_directories(dir_ / "data/logs");
    fs::create_directories(dir_ / "data/records");
    test::write_text(dir_ / "data/logs/nordvella.log", std::string(5 * 1024 * 1024 + 10, 'x') + "\n");
    auto r = run({"--no-tray"}, "s\ne\nq\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    r = run({"--sync-now", "--no-tray"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ::umask(old_mask);

    EXPECT_TRUE(fs::exists(dir_ / "data/logs/nordvella.log.1")) << "the old log was rotated";
    size_t files = 0;
    for (auto it = fs::recursive_directory_iterator(dir_ / "data"); it != fs::recursive_directory_iterator(); ++it) {
        const auto mode = it->symlink_status().permissions() & fs::perms::all;
        if (it->is_directory()) EXPECT_EQ(mode, fs::perms::owner_all) << it->path();
        else EXPECT_EQ(mode, fs::perms::owner_read | fs::perms::owner_write) << it->path();
        ++files;
    }
    EXPECT_GE(files, 5u);
    EXPECT_EQ(fs::status(dir_ / "data").permissions() & fs::perms::all, fs::perms::owner_all);
    const std::string log = log_text();
    for (const char* opened : {"data\n", "data/logs\n", "data/records\n"})
        EXPECT_NE(log.find(std::string("データの権限を所有者のみに変更しました: ") + opened), std::string::npos)
            << opened;
    EXPECT_EQ(log.find("データの権限を所有者のみに変更しました: data/nordvella.db"), std::string::npos)
        << "a file made by this program was private from the start";
}

TEST_F(Startup, ManualIsWrittenAndItsPathPrinted) {
    const auto first = run({"--manual", "--check"});
    EXPECT_EQ(first.exit_code, 0);
    const fs::path page = fs::canonical(dir_ / "data/manual.html");
    EXPECT_EQ(first.out, "使い方マニュアル: " + page.string() + "\n");
    // A page that cannot be written: no label, a failure.
    fs::remove(dir_ / "data/manual.html");
    fs::create_directories(dir_ / "data/manual.html/blocked");
    const auto r = run({"--manual"});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_EQ(r.out.find("使い方マニュアル"), std::string::npos) << r.out;
    EXPECT_FALSE(r.err.empty());
}

TEST_F(Startup, HelpPrintsEveryOptionAsTextAndTouchesNothing) {
    const auto r = run({"--check", "--help"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("使い方: nordvella [オプション]\n", 0), 0u) << r.out;
    EXPECT_EQ(r.out.find("<html"), std::string::npos);
    // Every option of the reference, each at the start of its own line.
    const auto reference =
        nlohmann::json::parse(test::read_text(fs::path(test::source_dir()) / "packaging/reference.json"));
    for (const auto& row : reference["options"]) {
        const std::string names = row[0].get<std::string>();
        for (size_t at = names.find('`'); at != std::string::npos; at = names.find('`', names.find('`', at + 1) + 1)) {
            const std::string option = names.substr(at + 1, names.find('`', at + 1) - at - 1);
            EXPECT_NE(r.out.find("\n  " + option + " "), std::string::npos) << option;
        }
    }
    EXPECT_TRUE(fs::is_empty(dir_.path())) << "--help wrote into the working folder";
}

TEST_F(Startup, PackagedModeWorksInTheHomeDataFolder) {
    test::TempDir home;
    auto env = HEADLESS;
    env["HOME"] = home.str();
    const auto r = run_program({test::nordvella_packaged_binary(), "--no-tray"}, dir_.path(), "s\nq\n", env, 60);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const fs::path data = home / "Nordvella";
    EXPECT_TRUE(fs::exists(data / "data/nordvella.db"));
    const std::string log = test::read_text(data / "data/logs/nordvella.log");
    EXPECT_NE(log.find("[INFO] nordvella.app: アプリモード: データディレクトリ=" + data.string()), std::string::npos);
    EXPECT_FALSE(fs::exists(dir_ / "data"));

    // A packaged executable named for the other edition uses its folder.
    const fs::path amber = dir_ / "AmbervoyleStaff";
    fs::copy_file(test::nordvella_packaged_binary(), amber);
    const auto r2 = run_program({amber.string(), "--no-tray"}, dir_.path(), "q\n", env, 60);
    EXPECT_EQ(r2.exit_code, 0) << r2.err;
    EXPECT_TRUE(fs::exists(home / "Ambervoyle/data/nordvella.db"));
}

}  // namespace
}  // namespace nordvella
