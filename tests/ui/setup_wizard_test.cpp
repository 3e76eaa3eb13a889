// The first-run setup: the sign-in window on the offscreen platform and the rewrite of config.json.
#include "ui/setup_wizard.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <array>
#include <filesystem>
#include <tuple>

#include "core/util/errors.hpp"
#include "support/cloud_test_server.hpp"
#include "support/fake_commands.hpp"
#include "support/fixtures.hpp"
#include "support/qt_helpers.hpp"
#include "support/rclone_remote.hpp"
#include "ui/ui.hpp"

namespace nordvella {
namespace {

namespace fs = std::filesystem;

std::string text_of(const QLineEdit* e) { return e->text().toStdString(); }
// Shows the window, then clicks `button` like a person would.
void left_click_shown(SetupWizard& w, QWidget* button) {
    w.show();
    test::left_click(button);
}
std::string message(const SetupWizard& w) { return w.message_line()->text().toStdString(); }
QColor message_colour(const SetupWizard& w) { return w.message_line()->palette().color(QPalette::WindowText); }

TEST(DerivedUserId, PartBeforeTheFirstAtWithDotsAsUnderscores) {
    const std::pair<const char*, const char*> cases[] = {
        {"first.last@example.com", "first_last"},
        {"@example.com", "staff"},
        {"", "staff"},
        {"no-at-sign", "no-at-sign"},
        {"a.b.c@x@y", "a_b_c"},
        {"山田.太郎@example.jp", "山田_太郎"},
        {"..@x", "__"},
    };
    for (const auto& [email, id] : cases) EXPECT_EQ(derive_user_id(email), id) << email;
}

class WizardWindow : public test::InTempDir {
protected:
    void SetUp() override {
        test::InTempDir::SetUp();
        test::ensure_offscreen_app();
    }
    // Waits until the sign-in started by the window has its answer.
    static bool answered(const SetupWizard& w) {
        return test::wait_until([&] { return !w.signing_in(); }, 30000);
    }
    Lane lane{"nordvella-work"};  // the sign-ins; outlives every window of a test
};

TEST_F(WizardWindow, FieldsAndTitle) {
    SetupWizard w(lane, "https://cloud.example");
    EXPECT_EQ(w.windowTitle().toStdString(), "Nordvella はじめての設定");
    EXPECT_EQ(w.size(), QSize(400, 440));
    EXPECT_EQ(text_of(w.mail_field()), "");
    EXPECT_EQ(text_of(w.password_field()), "");
    EXPECT_EQ(w.password_field()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(text_of(w.server_field()), "https://cloud.example");
    EXPECT_EQ(message(w), "");
    EXPECT_EQ(w.link_button()->text().toStdString(), "この端末を連携する");
    std::vector<std::string> texts;
    for (QLabel* l : w.findChildren<QLabel*>()) texts.push_back(l->text().toStdString());
    for (const char* t : {"🪑 Nordvella", "Nordvella のログインに使うメールアドレスと\nパスワードを入力してください",
                          "メールアドレス", "パスワード", "サーバーURL(通常はこのままでOK)"})
        EXPECT_NE(std::find(texts.begin(), texts.end(), t), texts.end()) << t;
    // Both ways, and the way out, are offered from the start.
    EXPECT_EQ(w.shared_folder_button()->text().toStdString(), "共有フォルダで使う");
    EXPECT_EQ(w.later_button()->text().toStdString(), "あとで");
    EXPECT_FALSE(w.shared_folder_shown());
    left_click_shown(w, w.shared_folder_button());
    EXPECT_TRUE(w.shared_folder_shown());
    EXPECT_EQ(text_of(w.user_field()), "");  // never the built-in id everyone would share
    EXPECT_EQ(text_of(w.remote_field()), "");
    EXPECT_EQ(text_of(w.folder_field()), "nordvella");
    EXPECT_EQ(w.test_write_button()->text().toStdString(), "書き込みテストをして使う");
    left_click_shown(w, w.back_button());
    EXPECT_FALSE(w.shared_folder_shown());
}

TEST_F(WizardWindow, PasswordShowsAStarForEveryCharacter) {
    SetupWizard w(lane, "https://cloud.example");
    w.show();
    w.password_field()->setText(QString::fromUtf8("pass wörd"));
    EXPECT_EQ(w.password_field()->displayText().toStdString(), "*********");
    EXPECT_EQ(text_of(w.password_field()), "pass wörd");  // sent as typed
}

TEST_F(WizardWindow, UnreachableServerShowsTheNetworkMessageAndStaysOpen) {
    SetupWizard w(lane, "https://cloud.example");
    w.show();
    w.mail_field()->setText("first.last@example.com");
    w.password_field()->setText(" secret ");
    w.server_field()->setText("http://127.0.0.1:1");  // nothing listens on port 1
    test::left_click(w.link_button());
    ASSERT_TRUE(answered(w));
    EXPECT_EQ(message(w), "接続できません。ネットワークを確認してください");
    EXPECT_EQ(message_colour(w), QColor("#dc2626"));
    EXPECT_FALSE(w.result().has_value());
    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(text_of(w.password_field()), " secret ");
}

// Signing in against the local stand-in of the service.
class WizardSignIn : public WizardWindow {
protected:
    void fill(SetupWizard& w, const std::string& email, const std::string& password) {
        w.mail_field()->setText(QString::fromStdString(email));
        w.password_field()->setText(QString::fromStdString(password));
    }
    void login_reply(int status, const std::string& body) {
        server.set_reply("POST", "/api/app/login", test::CannedReply::json(status, body));
    }
    test::CloudTestServer server;
};

TEST_F(WizardSignIn, SuccessClosesTheWindowWithTheResult) {
    SetupWizard w(lane, server.base_url());
    w.show();
    fill(w, "  first.last@example.com ", " pass word ");
    w.server_field()->setText(QString::fromStdString(server.base_url() + "///"));
    test::left_click(w.link_button());
    ASSERT_TRUE(answered(w));
    ASSERT_TRUE(w.result().has_value()) << message(w);
    EXPECT_FALSE(w.isVisible());
    EXPECT_EQ(w.result()->token, "test-device-token");
    EXPECT_EQ(w.result()->name, "テスト 太郎");
    EXPECT_EQ(w.result()->email, "first.last@example.com");
    EXPECT_EQ(w.result()->api_base, server.base_url());
    const auto logins = server.requests_to("/api/app/login");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].json()["email"], "first.last@example.com");
    EXPECT_EQ(logins[0].json()["password"], " pass word ");  // exactly as typed
}

TEST_F(WizardSignIn, WrongPasswordShowsItsMessageAndKeepsTheValues) {
    login_reply(401, R"({"error": "invalid credentials"})");
    SetupWizard w(lane, server.base_url());
    w.show();
    fill(w, "a@example.com", "wrong");
    test::left_click(w.link_button());
    ASSERT_TRUE(answered(w));
    EXPECT_EQ(message(w), "メールアドレスまたはパスワードが違います");
    EXPECT_EQ(message_colour(w), QColor("#dc2626"));
    EXPECT_FALSE(w.result().has_value());
    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(text_of(w.mail_field()), "a@example.com");
    EXPECT_EQ(text_of(w.password_field()), "wrong");
}

TEST_F(WizardSignIn, OtherFailuresShowTheConnectionMessage) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const test::CannedReply cases[] = {
        test::CannedReply::json(500, R"({"error": "down"})"),
        test::CannedReply::json(403, R"({"error": "forbidden"})"),
        test::CannedReply::json(200, R"({"token": "t", "name": "n"})"),  // user_id missing
        test::CannedReply::json(200, "not json"),
        // A hostile service: nested 100,000 deep, a deep member, an endless body.
        test::CannedReply::deep_json(200),
        test::CannedReply::deep_json(403),
        test::CannedReply::json(200, R"({"token": "t", "name": )" + deep + R"(, "user_id": 1})"),
        test::CannedReply::endless_body(),
    };
    for (const auto& c : cases) {
        server.set_reply("POST", "/api/app/login", c);
        SetupWizard w(lane, server.base_url());
        fill(w, "a@example.com", "pw");
        w.submit();
        ASSERT_TRUE(answered(w));
        EXPECT_EQ(message(w), "接続できません。ネットワークを確認してください")
            << c.status << " " << c.body.substr(0, 60);
        EXPECT_FALSE(w.result().has_value());
    }
}

TEST_F(WizardSignIn, EmptyFieldsAreNamedWithoutAskingTheService) {
    const std::array<std::tuple<const char*, const char*, const char*>, 3> cases = {{
        {"", "pw", "メールアドレスを入力してください"},
        {"  ", "pw", "メールアドレスを入力してください"},
        {"a@example.com", "", "パスワードを入力してください"},
    }};
    for (const auto& [mail, password, expected] : cases) {
        SetupWizard w(lane, server.base_url());
        fill(w, mail, password);
        w.submit();
        EXPECT_FALSE(w.signing_in());
        EXPECT_EQ(message(w), expected) << "'" << mail << "'";
        EXPECT_EQ(message_colour(w), QColor("#dc2626"));
    }
    EXPECT_TRUE(lane.wait_idle(30));
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(WizardSignIn, EmptyServerFieldUsesTheOfferedAddress) {
    SetupWizard w(lane, server.base_url());
    fill(w, "a@example.com", "pw");
    w.server_field()->setText("   ");
    w.submit();
    ASSERT_TRUE(answered(w));
    ASSERT_TRUE(w.result().has_value()) << message(w);
    EXPECT_EQ(w.result()->api_base, server.base_url());
}

TEST_F(WizardSignIn, PlainHttpToAnotherMachineIsRefusedAsAConnectionProblem) {
    SetupWizard w(lane, server.base_url());
    fill(w, "a@example.com", "pw");
    w.server_field()->setText("http://cloud.example");  // would send the password unencrypted
    w.submit();
    ASSERT_TRUE(answered(w));
    EXPECT_EQ(message(w), "接続できません。ネットワークを確認してください");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(WizardSignIn, EnterInThePasswordFieldSubmits) {
    SetupWizard w(lane, server.base_url());
    w.show();
    fill(w, "a@example.com", "pw");
    emit w.password_field()->returnPressed();
    ASSERT_TRUE(answered(w));
    EXPECT_TRUE(w.result().has_value());
}

TEST_F(WizardSignIn, FirstRunLinksTheDeviceAndWritesTheConfiguration) {
    test::LogCapture logs;
    // server.txt in the working folder offers the address; the window is filled in like a user would.
    test::write_text("server.txt", server.base_url() + "/\n");
    std::string offered;
    QTimer::singleShot(100, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* wizard = qobject_cast<SetupWizard*>(w);
            if (!wizard || !wizard->isVisible()) continue;
            offered = text_of(wizard->server_field());
            wizard->mail_field()->setText("taro.yamada@example.com");
            wizard->password_field()->setText("pw");
            test::left_click(wizard->link_button());
        }
    });
    Config cfg;
    ASSERT_TRUE(maybe_setup_wizard(cfg, lane));
    EXPECT_EQ(offered, server.base_url());
    EXPECT_EQ(cfg.api_token, "test-device-token");
    EXPECT_EQ(cfg.user_id, "taro_yamada");
    EXPECT_EQ(cfg.api_base, server.base_url());
    const auto j = nlohmann::json::parse(test::read_text("config.json"));
    EXPECT_EQ(j["api_token"], "test-device-token");
    EXPECT_EQ(fs::status("config.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(
        logs.contains("[INFO] nordvella.app: クラウド連携が完了しました: テスト 太郎 (taro.yamada@example.com)"));
}

TEST_F(WizardWindow, ClosingAtOnceGivesNothingAndWritesNothing) {
    QTimer::singleShot(100, [] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* wizard = qobject_cast<SetupWizard*>(w)) wizard->close();
    });
    Config cfg;
    EXPECT_FALSE(maybe_setup_wizard(cfg, lane));
    EXPECT_FALSE(fs::exists("config.json"));
    EXPECT_FALSE(fs::exists("config.json.bak"));
    EXPECT_EQ(cfg.api_token, "");
}

// The shared-folder way, tested with the real rclone on a remote of a temporary folder.
class WizardSharedFolder : public WizardWindow {
protected:
    static void fill(SetupWizard& w, const std::string& user, const std::string& remote, const std::string& folder) {
        w.show_shared_folder(true);
        w.user_field()->setText(QString::fromStdString(user));
        w.remote_field()->setText(QString::fromStdString(remote));
        w.folder_field()->setText(QString::fromStdString(folder));
    }
    // Files left on the remote by the test write.
    std::vector<std::string> left_on_remote() const {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(remote.root()))
            if (e.is_regular_file()) out.push_back(e.path().filename().string());
        return out;
    }
    test::LocalRcloneRemote remote;
};

TEST_F(WizardSharedFolder, TestWriteThatGoesThroughClosesWithTheFolder) {
    SetupWizard w(lane, "https://cloud.example");
    w.show();
    fill(w, " 山田_太郎 ", "testremote", "team/nordvella");
    test::left_click(w.test_write_button());
    EXPECT_EQ(message(w), "書き込みテスト中...");
    ASSERT_TRUE(answered(w));
    const auto* chosen = std::get_if<SharedFolderSetup>(&w.choice());
    ASSERT_NE(chosen, nullptr) << message(w);
    EXPECT_EQ(chosen->user_id, "山田_太郎");
    EXPECT_EQ(chosen->remote, "testremote");
    EXPECT_EQ(chosen->dir, "team/nordvella");
    EXPECT_FALSE(w.isVisible());
    EXPECT_TRUE(left_on_remote().empty());  // the test file went again
}

TEST_F(WizardSharedFolder, TestWriteThatFailsSaysWhyAndStaysOpen) {
    SetupWizard w(lane, "https://cloud.example");
    w.show();
    fill(w, "yamada", "nosuchremote", "team");
    test::left_click(w.test_write_button());
    ASSERT_TRUE(answered(w));
    EXPECT_EQ(message(w).rfind("接続テスト失敗: nosuchremote:team に書き込めません", 0), 0u) << message(w);
    EXPECT_EQ(message_colour(w), QColor("#dc2626"));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(w.choice()));
    EXPECT_TRUE(w.isVisible());
    EXPECT_TRUE(w.test_write_button()->isEnabled());
}

TEST_F(WizardSharedFolder, EmptyOrRefusedFieldsAreNamedBeforeAnyRcloneRuns) {
    // An rclone that would leave a trace: nothing may start it.
    test::FakeCommandDir bin;
    bin.add_recorder("rclone");
    test::ScopedEnv path("PATH", bin.path_with(std::getenv("PATH")));
    struct Case {
        const char* user;
        const char* remote;
        const char* folder;
        const char* message;
    };
    const Case cases[] = {
        {"", "testremote", "team", "ユーザーID（user_id）を入力してください"},
        {"   ", "testremote", "team", "ユーザーID（user_id）を入力してください"},
        {"yamada", "", "team", "リモート名（drive_remote）を入力してください"},
        {"yamada", "testremote", "", "共有フォルダ（drive_dir）を入力してください"},
        {"yamada", "test:remote", "team",
         "リモート名（drive_remote）に「:」「/」「\\」「,」「=」や制御文字は使えません"},
        {"yamada", "testremote", "team/../other", "共有フォルダ（drive_dir）に「.」「..」の段や制御文字は使えません"},
    };
    for (const auto& c : cases) {
        SetupWizard w(lane, "https://cloud.example");
        fill(w, c.user, c.remote, c.folder);
        w.submit_shared_folder();
        EXPECT_FALSE(w.signing_in()) << c.message;
        EXPECT_EQ(message(w), c.message);
        EXPECT_TRUE(std::holds_alternative<std::monostate>(w.choice()));
    }
    EXPECT_TRUE(lane.wait_idle(30));
    EXPECT_TRUE(bin.calls("rclone").empty());
}

TEST_F(WizardSharedFolder, FirstStartWritesTheFolderIntoTheConfiguration) {
    test::LogCapture logs;
    QTimer::singleShot(100, [] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* wizard = qobject_cast<SetupWizard*>(w);
            if (!wizard || !wizard->isVisible()) continue;
            test::left_click(wizard->shared_folder_button());
            wizard->user_field()->setText("yamada");
            wizard->remote_field()->setText("testremote");
            wizard->folder_field()->setText("team");
            test::left_click(wizard->test_write_button());
        }
    });
    Config cfg;
    ASSERT_TRUE(maybe_setup_wizard(cfg, lane));
    EXPECT_EQ(cfg.user_id, "yamada");
    EXPECT_EQ(cfg.drive_remote, "testremote");
    EXPECT_EQ(cfg.drive_dir, "team");
    EXPECT_FALSE(cfg.dry_run);
    const Config back = load_config("config.json");
    EXPECT_EQ(back.user_id, "yamada");
    EXPECT_EQ(back.drive_remote, "testremote");
    EXPECT_EQ(back.drive_dir, "team");
    EXPECT_FALSE(back.dry_run);
    EXPECT_EQ(fs::status("config.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(
        logs.contains("[INFO] nordvella.app: 共有フォルダで使う設定にしました: testremote:team (ユーザーID yamada)"));
}

TEST_F(WizardWindow, LaterClosesTheWindowWithThatChoice) {
    SetupWizard w(lane, "https://cloud.example");
    w.show();
    test::left_click(w.later_button());
    EXPECT_TRUE(std::holds_alternative<SetupLater>(w.choice()));
    EXPECT_FALSE(w.isVisible());
}

// The configuration step with a stand-in for the window.
class WizardConfig : public test::InTempDir {
protected:
    WizardRunner signed_in(std::string* asked_base = nullptr) {
        return [asked_base](const std::string& base) {
            if (asked_base) *asked_base = base;
            return WizardResult{"tok-123", "山田 太郎", "u-9", "first.last@example.com", "https://cloud.example"};
        };
    }
    static nlohmann::ordered_json read_json(const char* path) {
        return nlohmann::ordered_json::parse(test::read_text(path));
    }
    Config cfg;
};

TEST_F(WizardConfig, NoResultChangesNothing) {
    test::write_text("config.json", R"({"capture_interval_sec": 300})");
    EXPECT_FALSE(maybe_setup_wizard(cfg, [](const std::string&) { return SetupChoice(); }));
    EXPECT_EQ(test::read_text("config.json"), R"({"capture_interval_sec": 300})");
    EXPECT_FALSE(fs::exists("config.json.bak"));
}

TEST_F(WizardConfig, ExistingFileKeepsItsSettingsAndIsBackedUp) {
    test::LogCapture logs;
    const std::string old = R"({"capture_interval_sec": 300, "user_id": "old", "api_token": ""})";
    test::write_text("config.json", old);
    ::chmod("config.json", 0640);
    test::write_text("config.json.bak", "an older backup");
    ::chmod("config.json.bak", 0600);
    const auto old_time = fs::last_write_time("config.json") - std::chrono::hours(5);
    fs::last_write_time("config.json", old_time);
    cfg.api_base = "https://configured.example";
    std::string asked;

    EXPECT_TRUE(maybe_setup_wizard(cfg, signed_in(&asked)));
    EXPECT_EQ(asked, "https://configured.example");
    EXPECT_EQ(test::read_text("config.json.bak"), old);
    EXPECT_EQ(fs::last_write_time("config.json.bak"), old_time);
    EXPECT_EQ(fs::status("config.json.bak").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    const auto j = read_json("config.json");
    EXPECT_EQ(j["capture_interval_sec"], 300);
    EXPECT_EQ(j["user_id"], "first_last");
    EXPECT_EQ(j["api_token"], "tok-123");
    EXPECT_EQ(j["api_email"], "first.last@example.com");
    EXPECT_EQ(j["api_base"], "https://cloud.example");
    EXPECT_EQ(j.size(), 5u);
    // The token is in there now: owner only.
    EXPECT_EQ(fs::status("config.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // Two-space indent, non-ASCII kept as it is.
    EXPECT_NE(test::read_text("config.json").find("\n  \"capture_interval_sec\": 300"), std::string::npos);

    EXPECT_EQ(cfg.api_token, "tok-123");
    EXPECT_EQ(cfg.api_email, "first.last@example.com");
    EXPECT_EQ(cfg.api_base, "https://cloud.example");
    EXPECT_EQ(cfg.user_id, "first_last");
    EXPECT_TRUE(logs.contains("[INFO] nordvella.app: クラウド連携が完了しました: 山田 太郎 (first.last@example.com)"));
    EXPECT_FALSE(logs.contains("tok-123"));
}

TEST_F(WizardConfig, SharedFolderIsWrittenAndPracticeModeEnds) {
    const std::string old = R"({"capture_interval_sec": 300, "user_id": "old"})";
    test::write_text("config.json", old);
    EXPECT_TRUE(maybe_setup_wizard(cfg, [](const std::string&) {
        return SharedFolderSetup{"yamada", "team", "office/nordvella"};
    }));
    EXPECT_EQ(test::read_text("config.json.bak"), old);
    const auto j = read_json("config.json");
    EXPECT_EQ(j["capture_interval_sec"], 300);
    EXPECT_EQ(j["user_id"], "yamada");
    EXPECT_EQ(j["drive_remote"], "team");
    EXPECT_EQ(j["drive_dir"], "office/nordvella");
    EXPECT_EQ(j["dry_run"], false);
    EXPECT_FALSE(j.contains("api_token"));
    EXPECT_EQ(cfg.drive_remote, "team");
    EXPECT_FALSE(cfg.dry_run);
    EXPECT_EQ(fs::status("config.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(WizardConfig, LaterIsRememberedSoTheNextStartDoesNotOfferTheWindow) {
    test::write_text("config.json", R"({"capture_interval_sec": 300})");
    EXPECT_FALSE(maybe_setup_wizard(cfg, [](const std::string&) { return SetupLater{}; }));
    EXPECT_FALSE(cfg.setup_window);
    const auto j = read_json("config.json");
    EXPECT_EQ(j["capture_interval_sec"], 300);
    EXPECT_EQ(j["setup_window"], false);
    EXPECT_EQ(j.size(), 2u);
    EXPECT_FALSE(load_config("config.json").setup_window);
    // A file written before the choice existed offers the window as before.
    test::write_text("config.json", R"({"capture_interval_sec": 300})");
    EXPECT_TRUE(load_config("config.json").setup_window);
}

TEST_F(WizardConfig, FieldsTheOrganisationLockedKeepTheirValue) {
    test::write_text("etc-config.json", R"({"user_id": "org-set", "locked": ["user_id"]})");
    test::ScopedEnv system("NORDVELLA_SYSTEM_CONFIG", (fs::current_path() / "etc-config.json").string());
    test::write_text("config.json", R"({"capture_interval_sec": 300})");
    cfg.user_id = "org-set";
    EXPECT_TRUE(maybe_setup_wizard(cfg, signed_in()));
    const auto j = read_json("config.json");
    EXPECT_FALSE(j.contains("user_id"));
    EXPECT_EQ(j["api_token"], "tok-123");
    EXPECT_EQ(cfg.user_id, "org-set");  // this run records under the organisation's id too
    EXPECT_EQ(cfg.api_token, "tok-123");
}

TEST_F(WizardConfig, WithoutAFileEveryFieldIsListed) {
    EXPECT_TRUE(maybe_setup_wizard(cfg, signed_in()));
    EXPECT_FALSE(fs::exists("config.json.bak"));
    const auto j = read_json("config.json");
    const auto defaults = default_config_map();
    EXPECT_EQ(j.size(), defaults.size());
    for (const auto& [key, value] : defaults.items()) {
        ASSERT_TRUE(j.contains(key)) << key;
        if (key == "api_base" || key == "api_email" || key == "api_token" || key == "user_id") continue;
        EXPECT_EQ(j[key], value) << key;
    }
    EXPECT_EQ(j["api_token"], "tok-123");
    EXPECT_EQ(fs::status("config.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // The file loads back into the same record.
    const Config back = load_config("config.json");
    EXPECT_EQ(back.api_token, "tok-123");
    EXPECT_EQ(back.user_id, "first_last");
}

TEST_F(WizardConfig, UnreadableFileIsBackedUpAndReplacedByTheFourMembers) {
    test::write_text("config.json", "{ not json");
    EXPECT_TRUE(maybe_setup_wizard(cfg, signed_in()));
    EXPECT_EQ(test::read_text("config.json.bak"), "{ not json");
    const auto j = read_json("config.json");
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"api_base", "api_email", "api_token", "user_id"}));
}

TEST_F(WizardConfig, DeeplyNestedFileIsBackedUpAndReplacedLikeAnUnreadableOne) {
    const std::string deep = R"({"user_id": )" + std::string(100000, '[') + std::string(100000, ']') + "}";
    test::write_text("config.json", deep);
    EXPECT_TRUE(maybe_setup_wizard(cfg, signed_in()));
    EXPECT_EQ(test::read_text("config.json.bak"), deep);
    const auto j = read_json("config.json");
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"api_base", "api_email", "api_token", "user_id"}));
}

TEST_F(WizardConfig, FileThatIsNotAnObjectFailsAndLeavesTheConfigurationAlone) {
    test::write_text("config.json", "[1, 2]");
    EXPECT_ANY_THROW(maybe_setup_wizard(cfg, signed_in()));
    EXPECT_EQ(test::read_text("config.json"), "[1, 2]");
    EXPECT_EQ(cfg.api_token, "");
    EXPECT_EQ(cfg.user_id, "staff01");
}

TEST_F(WizardConfig, BackupThatCannotBeWrittenKeepsTheSettings) {
    test::write_text("config.json", R"({"capture_interval_sec": 300})");
    fs::create_directory("config.json.bak");  // a folder in the way of the backup
    test::write_text("config.json.bak/keep", "x");
    EXPECT_TRUE(maybe_setup_wizard(cfg, signed_in()));
    EXPECT_EQ(read_json("config.json")["capture_interval_sec"], 300);
}

}  // namespace
}  // namespace nordvella
