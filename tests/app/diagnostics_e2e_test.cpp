// ctest-labels: x11
// The one-shot commands of the built program, as an installer would run them.
#include <gtest/gtest.h>

#include "core/alerts/mail.hpp"
#include "core/records/storage.hpp"
#include "platform/system.hpp"
#include "support/cloud_test_server.hpp"
#include "support/fixtures.hpp"
#include "support/rclone_remote.hpp"
#include "support/smtp_server.hpp"
#include "support/xorg_dummy.hpp"

namespace nordvella {
namespace {

using test::run_program;
namespace fs = std::filesystem;

class Diagnostics : public ::testing::Test {
protected:
    test::RunResult run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
        std::vector<std::string> argv{test::nordvella_binary()};
        argv.insert(argv.end(), args.begin(), args.end());
        env.emplace("DISPLAY", "");
        env.emplace("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");  // no desktop's screen locker
        env.emplace("NORDVELLA_SYSTEM_CONFIG", (dir_ / "no-system-config.json").string());
        return run_program(argv, dir_.path(), "", env, 120);
    }
    std::vector<std::string> jpegs() {
        std::vector<std::string> out;
        const fs::path d = dir_ / "data/_selftest/screenshots";
        if (fs::exists(d))
            for (const auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    test::TempDir dir_;
    test::TempDir empty_bin_;  // a search path without rclone
};

TEST_F(Diagnostics, CheckOnAFreshFolder) {
    const auto r = run({"--check"}, {{"PATH", empty_bin_.str()}});
    EXPECT_EQ(r.exit_code, 0);
    std::istringstream in(r.out);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 13u) << r.out;
    EXPECT_EQ(lines[0], "==== Nordvella セットアップ確認 ====");
    EXPECT_EQ(lines[1], "✅ user_id          : " + login_name());
    EXPECT_EQ(lines[2], "⚠️  dry_run          : True  (安全モード。本番は false に)");
    EXPECT_EQ(lines[3], "⚠️  rclone           : 未インストール (INSTALL.md §1)");
    EXPECT_EQ(lines[4], "⚠️  drive_remote     : 未設定 (例: gdrive)");
    EXPECT_EQ(lines[5], "✅ screenshot_dir   : data/screenshots (書込可)");
    EXPECT_EQ(lines[6], "⚠️  SMTP/アラート     : 未設定 (host/user/pass/alert_email)");
    EXPECT_NE(lines[7].find("(画面撮影)"), std::string::npos);
    EXPECT_NE(lines[8].find(" 無操作時間       : "), std::string::npos);
    EXPECT_EQ(lines[9],
              "⚠️  画面ロック       : 取得できません (画面ロックでは退席になりません)");
    EXPECT_EQ(lines[10], "✅ 組織で固定       : なし (" + (dir_ / "no-system-config.json").string() + ")");
    EXPECT_EQ(lines[11], "");
    EXPECT_EQ(lines[12], "本番運用の前に：①rclone接続 ②SMTP設定 ③dry_run=false ④スタッフ同意 を済ませてください。");
    EXPECT_TRUE(fs::is_directory(dir_ / "data/screenshots"));
    EXPECT_FALSE(fs::exists(dir_ / "data/nordvella.db"));
}

TEST_F(Diagnostics, CheckWithEverythingSetAndThePasswordHidden) {
    test::write_text(dir_ / "config.json",
                     R"({"dry_run": false, "drive_remote": "gd", "smtp_host": "h", "smtp_user": "u",
                         "smtp_pass": "s3cret-pw", "alert_email": "a@b"})");
    const auto r = run({"--check", "--selftest"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("✅ dry_run          : False  (本番送信ON)\n"), std::string::npos);
    EXPECT_NE(r.out.find("✅ drive_remote     : gd\n"), std::string::npos);
    EXPECT_NE(r.out.find("✅ SMTP/アラート     : 設定済み\n"), std::string::npos);
    EXPECT_EQ(r.out.find("s3cret-pw"), std::string::npos);
    EXPECT_EQ(r.out.find("SELFTEST"), std::string::npos);  // only the check ran
    EXPECT_FALSE(fs::exists(dir_ / "data/_selftest"));
}

TEST_F(Diagnostics, CheckTriesTheRemoteAndNamesTheLockedFields) {
    test::LocalRcloneRemote rclone({"team"});
    test::write_text(dir_ / "etc.json", R"({"drive_remote": "team", "locked": ["drive_remote", "dry_run"]})");
    const std::map<std::string, std::string> system{{"NORDVELLA_SYSTEM_CONFIG", (dir_ / "etc.json").string()}};
    auto r = run({"--check"}, system);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("✅ 接続テスト       : 接続テスト成功: team:nordvella に書き込みと削除ができました\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("✅ 組織で固定       : dry_run, drive_remote (" + (dir_ / "etc.json").string() + ")\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(fs::is_directory(rclone.root("team") / "nordvella"));
    EXPECT_TRUE(fs::is_empty(rclone.root("team") / "nordvella"));  // the test file is gone again

    test::write_text(dir_ / "etc.json", R"({"drive_remote": "mistyped"})");  // no such remote in rclone's file
    r = run({"--check"}, system);
    EXPECT_NE(
        r.out.find(
            "⚠️  接続テスト       : 接続テスト失敗: mistyped:nordvella に書き込めません: "),
        std::string::npos)
        << r.out;
}

// In cloud mode the check reads the service's state once, under a time limit, and says what became of it; the
// device token is never printed, not even when the service's answer quotes it.
TEST_F(Diagnostics, CheckReachesTheServiceWithTheDeviceToken) {
    const std::string token = "tok-secret-123";
    test::CloudTestServer server;
    test::write_text(dir_ / "config.json",
                     R"({"api_base": ")" + server.base_url() + R"(", "api_token": ")" + token + R"("})");
    const std::string line = "サービス接続     : " + server.base_url() + " (";
    const struct {
        int status;
        std::string says;
    } cases[] = {
        {200, "✅ " + line + "接続できます)\n"},
        {401, "⚠️  " + line + "端末トークンが拒否されました - HTTP 401: unknown token ***)\n"},
        {403, "⚠️  " + line + "端末トークンが拒否されました - HTTP 403: unknown token ***)\n"},
        {503, "⚠️  " + line + "接続できません - HTTP 503: unknown token ***)\n"},
    };
    for (const auto& c : cases) {
        server.set_reply("GET", "/api/state",
                         test::CannedReply::json(c.status, R"({"error": "unknown token )" + token + R"("})"));
        server.clear_requests();
        const auto r = run({"--check"}, {{"PATH", empty_bin_.str()}});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(token), std::string::npos) << r.out;
        const auto reads = server.requests_to("/api/state");
        ASSERT_EQ(reads.size(), 1u);
        EXPECT_EQ(reads[0].header("X-Nordvella-Token"), token);
    }
    EXPECT_FALSE(fs::exists(dir_ / "data/cloud_queue.db"));

    // A service that never answers: the check gives up at its time limit.
    server.hold_requests();
    const auto start = std::chrono::steady_clock::now();
    const auto hung = run({"--check"}, {{"PATH", empty_bin_.str()}});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_NE(hung.out.find("⚠️  " + line + "接続できません - "), std::string::npos) << hung.out;
    server.release_requests();

    server.stop();
    const auto r = run({"--check"}, {{"PATH", empty_bin_.str()}});
    EXPECT_NE(r.out.find("⚠️  " + line + "接続できません - "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(token), std::string::npos);
}

TEST_F(Diagnostics, TestMailReallySendsEvenInPracticeMode) {
    test::MailTestServer mail_server;
    auto& smtp = mail_server.server();
    Config practice;  // practice mode stays on in the file
    auto map = config_to_map(mail_server.configure(practice));
    map["dry_run"] = true;
    write_config_file((dir_ / "config.json").string(), map);
    const auto r = run({"--test-email"}, {{SMTP_CA_BUNDLE_ENV, mail_server.ca_file().string()}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out,
              "テストメールを boss@example.test 宛に送信します...\n"
              "✅ 送信処理に成功しました。受信箱を確認してください。\n");
    const auto mails = smtp.messages();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].parsed["subject"], "[Nordvella] テストメール");
    EXPECT_EQ(mails[0].parsed["parts"][0]["text"],
              "これは Nordvella の SMTP 設定確認用テストメールです。届いていれば設定は成功です。");

    // A failing server: exit status 1 and the failure line.
    smtp.stop();
    const auto failed = run({"--test-email"}, {{SMTP_CA_BUNDLE_ENV, mail_server.ca_file().string()}});
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_NE(
        failed.out.find("⚠️  送信に失敗しました。ログとSMTP設定を確認してください。"),
        std::string::npos);
}

TEST_F(Diagnostics, TestMailWithoutPasswordSendsNothing) {
    test::write_text(dir_ / "config.json", R"({"smtp_host": "127.0.0.1", "smtp_user": "u", "alert_email": "a@b",
                                               "dry_run": false})");
    const auto r = run({"--test-email"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(
        r.out,
        "⚠️  SMTP設定が不足しています(smtp_host/smtp_user/smtp_pass/alert_email)。config.json を確認してください。\n");
}

TEST_F(Diagnostics, SelftestWithoutDisplayUsesAWhiteImage) {
    for (int run_no = 1; run_no <= 2; ++run_no) {
        const auto r = run({"--selftest"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, "SELFTEST OK\n");
        EXPECT_NE(r.err.find("SELFTEST: capture_screens failed ("), std::string::npos);
    }
    const auto files = jpegs();
    ASSERT_GE(files.size(), 1u);
    for (const auto& f : files) EXPECT_NE(f.find("_mon0.jpg"), std::string::npos) << f;
    EXPECT_TRUE(fs::exists(dir_ / "data/_selftest/dashboard/dashboard.html"));
    bool report = false;
    for (const auto& e : fs::directory_iterator(dir_ / "data/_selftest/reports"))
        report = report || e.path().filename().string().rfind("report_", 0) == 0;
    EXPECT_TRUE(report);
    EXPECT_FALSE(fs::exists(dir_ / "data/nordvella.db"));  // the user's own records are never opened
    Storage s((dir_ / "data/_selftest/selftest.db").string());
    const auto sessions = s.all_sessions();
    ASSERT_EQ(sessions.size(), 2u);
    for (const auto& row : sessions) EXPECT_EQ(row.duration_sec, 0);
    for (const auto& shot : s.all_screenshots()) EXPECT_EQ(shot.drive_url.rfind("DRYRUN://", 0), 0u);
}

TEST_F(Diagnostics, SelftestOnTwoMonitors) {
    test::XorgDummy xorg;
    xorg.set_up_two_monitors();
    const auto r = run({"--selftest"}, {{"DISPLAY", xorg.display()}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("SELFTEST: capture_screens OK (2 monitors)"), std::string::npos);
    const auto files = jpegs();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_NE(files[0].find("_mon0.jpg"), std::string::npos);
    EXPECT_NE(files[1].find("_mon1.jpg"), std::string::npos);
}

TEST_F(Diagnostics, SelftestFailureEndsWithStatusOne) {
    test::write_text(dir_ / "data/_selftest/selftest.db", "not a database");
    const auto r = run({"--selftest"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out.find("SELFTEST OK"), std::string::npos);
    EXPECT_FALSE(r.err.empty());
}

TEST_F(Diagnostics, AggregatePrintsAndWritesTheCombinedDashboard) {
    for (const char* user : {"staff01", "staff02"}) {
        Storage s((dir_ / "data/records" / (std::string(user) + ".db")).string());
        const int64_t id = s.start_session(user, parse_iso("2024-05-01T09:00:00"));
        s.end_session(id, parse_iso("2024-05-01T12:00:00"));
    }
    const auto r = run({"--aggregate"}, {{"PATH", empty_bin_.str()}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const fs::path page = fs::canonical(dir_ / "data/dashboard/dashboard.html");
    EXPECT_EQ(r.out, "統合ダッシュボード: " + page.string() + "\n");
    const std::string html = test::read_text(page);
    EXPECT_NE(html.find("staff01"), std::string::npos);
    EXPECT_NE(html.find("staff02"), std::string::npos);
}

}  // namespace
}  // namespace nordvella
