// The first-run setup: the sign-in window on the offscreen platform and the rewrite of config.json.
#include "ui/setup_wizard.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <filesystem>

#include "core/util/errors.hpp"
#include "support/cloud_test_server.hpp"
#include "support/fixtures.hpp"
#include "support/qt_helpers.hpp"
#include "ui/ui.hpp"

namespace nordvella {
namespace {

namespace fs = std::filesystem;

std::string text_of(const QLineEdit* e) { return e->text().toStdString(); }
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
    EXPECT_EQ(w.size(), QSize(380, 330));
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
    EXPECT_FALSE(maybe_setup_wizard(cfg, [](const std::string&) { return std::optional<WizardResult>(); }));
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
