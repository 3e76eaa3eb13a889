// ctest-labels: x11
// The settings window on a private Xvfb display: values refused with a message naming the field, values saved and
// read back as the next start reads them, fields locked by the organisation, the connection test against a real
// rclone remote, and the information part.
#include "ui/settings_window.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/util/lanes.hpp"
#include "core/util/version.hpp"
#include "support/fixtures.hpp"
#include "support/qt_helpers.hpp"
#include "support/rclone_remote.hpp"
#include "support/xvfb.hpp"
#include "ui/qt_app.hpp"

namespace nordvella {
namespace {

namespace fs = std::filesystem;

// One X server for the whole file; the program's QApplication connects to it.
class XDisplay : public ::testing::Environment {
public:
    void SetUp() override {
        x_ = std::make_unique<test::Xvfb>(1366, 768);
        for (const auto& [name, value] : x_->env()) setenv(name.c_str(), value.c_str(), 1);
        ensure_qt_application();
    }

private:
    std::unique_ptr<test::Xvfb> x_;
};

const auto* const x_display = ::testing::AddGlobalTestEnvironment(new XDisplay);

class SettingsTest : public test::InTempDir {
protected:
    void SetUp() override {
        test::InTempDir::SetUp();
        system_.emplace("NORDVELLA_SYSTEM_CONFIG", (dir_ / "etc-config.json").string());
    }
    void TearDown() override {
        if (window) {
            EXPECT_TRUE(test::wait_until([&] { return !window->testing(); }, 60000));
            delete window.data();
        }
        system_.reset();
        test::InTempDir::TearDown();
    }

    SettingsWindow* open(SettingsHooks hooks = {}) {
        if (!hooks.open_file) hooks.open_file = [this](const std::string& p) { opened.push_back(p); };
        hooks.apply_autostart = [this](const Config& c) { autostart_applied.push_back(c.autostart); };
        window = new SettingsWindow(lane, "config.json", hooks);
        window->show();
        return window;
    }
    QLineEdit* line(const std::string& field) { return qobject_cast<QLineEdit*>(window->editor(field)); }
    QCheckBox* box(const std::string& field) { return qobject_cast<QCheckBox*>(window->editor(field)); }
    std::string message() { return window->message_line()->text().toStdString(); }
    void type(const std::string& field, const char* text) { line(field)->setText(QString::fromUtf8(text)); }

    Lane lane{"nordvella-work"};  // the connection tests
    std::optional<test::ScopedEnv> system_;
    QPointer<SettingsWindow> window;
    std::vector<std::string> opened;
    std::vector<bool> autostart_applied;
};

TEST_F(SettingsTest, ABadValueIsRefusedWithAMessageNamingTheField) {
    const std::string before = R"({"user_id": "taro"})";
    test::write_text("config.json", before);
    struct Case {
        const char* field;
        const char* typed;
        const char* message;
    } cases[] = {
        {"capture_interval_sec", "5分", "撮影間隔（capture_interval_sec）は整数で入力してください"},
        {"capture_interval_sec", "0", "撮影間隔（capture_interval_sec）は 1〜86400 秒の整数にしてください"},
        {"work_start", "25:00", "始業時刻（work_start）は HH:MM（00:00〜23:59）で入力してください"},
        {"work_end", "08:00", "終業時刻（work_end）は始業時刻（work_start）より後にしてください"},
        {"drive_remote", "gdrive:", "リモート名（drive_remote）に「:」「/」「\\」「,」「=」や制御文字は使えません"},
        {"smtp_port", "abc", "SMTPポート（smtp_port）は整数で入力してください"},
        {"alert_email", "boss", "通知先メールアドレス（alert_email）の形式が正しくありません"},
        {"user_id", " ", "ユーザーID（user_id）を入力してください"},
    };
    for (const auto& c : cases) {
        open();
        type("work_start", "09:00");
        type(c.field, c.typed);
        EXPECT_FALSE(window->save()) << c.field;
        EXPECT_EQ(message(), c.message) << c.field << " = " << c.typed;
        EXPECT_TRUE(window->isVisible());
        EXPECT_EQ(test::read_text("config.json"), before);  // nothing written
        delete window.data();
    }
}

TEST_F(SettingsTest, GoodValuesAreSavedOwnerOnlyAndReadBackByTheNextStart) {
    test::write_text("config.json", R"({"user_id": "taro", "retention_days": 30, "colour": "blue"})");
    test::LogCapture logs(true);
    open();
    EXPECT_EQ(window->mode_box()->currentIndex(), static_cast<int>(RunMode::practice));
    type("user_id", "山田");
    type("drive_remote", "team");
    type("drive_dir", "office/nordvella");
    type("work_start", "09:00");
    type("work_end", "18:30");
    type("capture_interval_sec", " 300 ");
    type("capture_jitter_sec", "30");
    box("blur_enabled")->setChecked(true);
    type("blur_strength", "12");
    type("alert_email", "boss@example.com");
    type("smtp_host", "smtp.example.com");
    type("smtp_port", "465");
    type("smtp_user", "sender@example.com");
    type("smtp_pass", "pa55word");
    box("autostart")->setChecked(true);
    window->mode_box()->setCurrentIndex(static_cast<int>(RunMode::shared_folder));
    EXPECT_EQ(line("smtp_pass")->displayText().toStdString(), "********");

    ASSERT_TRUE(window->save()) << message();
    test::flush_deletions();
    EXPECT_EQ(fs::status("config.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    const auto file = nlohmann::json::parse(test::read_text("config.json"));
    EXPECT_EQ(file["colour"], "blue");      // a member the program does not know stays
    EXPECT_EQ(file["retention_days"], 30);  // a field the window does not show stays
    EXPECT_FALSE(file.contains("api_token"));

    const Config c = load_config();
    EXPECT_EQ(c.user_id, "山田");
    EXPECT_EQ(c.drive_remote, "team");
    EXPECT_EQ(c.drive_dir, "office/nordvella");
    EXPECT_EQ(c.work_start, "09:00");
    EXPECT_EQ(c.work_end, "18:30");
    EXPECT_EQ(c.capture_interval_sec, 300);
    EXPECT_EQ(c.capture_jitter_sec, 30);
    EXPECT_TRUE(c.blur_enabled);
    EXPECT_EQ(c.blur_strength, 12);
    EXPECT_EQ(c.alert_email, "boss@example.com");
    EXPECT_EQ(c.smtp_port, 465);
    EXPECT_EQ(c.smtp_pass, "pa55word");
    EXPECT_FALSE(c.dry_run);  // shared folder
    EXPECT_TRUE(c.autostart);
    EXPECT_EQ(c.retention_days, 30);
    EXPECT_EQ(autostart_applied, std::vector<bool>{true});
    for (const auto& l : logs.lines()) EXPECT_EQ(l.find("pa55word"), std::string::npos) << l;
}

TEST_F(SettingsTest, LeavingCloudModeForgetsTheDeviceToken) {
    test::write_text("config.json", R"({"api_token": "tok", "dry_run": true})");
    open();
    EXPECT_EQ(window->mode_box()->currentIndex(), static_cast<int>(RunMode::cloud));
    window->mode_box()->setCurrentIndex(static_cast<int>(RunMode::practice));
    ASSERT_TRUE(window->save()) << message();
    const Config c = load_config();
    EXPECT_EQ(c.api_token, "");
    EXPECT_TRUE(c.dry_run);

    // Without a token, cloud mode cannot be chosen here (it starts from the sign-in).
    delete window.data();
    open();
    EXPECT_EQ(window->mode_box()->currentIndex(), static_cast<int>(RunMode::practice));
    const auto* model = window->mode_box()->model();
    EXPECT_FALSE(model->flags(model->index(0, 0)) & Qt::ItemIsEnabled);
}

TEST_F(SettingsTest, LockedFieldsAreShownButNeitherEditableNorOverridable) {
    test::write_text("etc-config.json",
                     R"({"drive_remote": "team", "dry_run": false, "locked": ["drive_remote", "dry_run"]})");
    test::write_text("config.json", R"({"drive_remote": "mine", "dry_run": true, "user_id": "taro"})");
    test::ScopedEnv env("NORDVELLA_DRIVE_REMOTE", "from-env");
    open();
    EXPECT_EQ(line("drive_remote")->text().toStdString(), "team");
    EXPECT_FALSE(line("drive_remote")->isEnabled());
    EXPECT_FALSE(window->mode_box()->isEnabled());
    EXPECT_EQ(window->mode_box()->currentIndex(), static_cast<int>(RunMode::shared_folder));
    EXPECT_TRUE(line("drive_dir")->isEnabled());
    EXPECT_EQ(window->info_value("locked")->text().toStdString(), "dry_run, drive_remote");

    line("drive_remote")->setText("sneaky");  // even if the text changed, it is not saved
    type("user_id", "hanako");
    ASSERT_TRUE(window->save()) << message();
    const auto file = nlohmann::json::parse(test::read_text("config.json"));
    EXPECT_EQ(file["drive_remote"], "mine");  // the person's member stays as they wrote it
    EXPECT_EQ(file["dry_run"], true);
    const Config c = load_config();
    EXPECT_EQ(c.drive_remote, "team");
    EXPECT_FALSE(c.dry_run);
    EXPECT_EQ(c.user_id, "hanako");
}

// A value shown unchanged stays where it came from: a password kept in the environment never lands in the file, an
// environment override does not become permanent, and the organisation's defaults are not pinned into the file.
TEST_F(SettingsTest, OnlyWhatThePersonChangedIsWritten) {
    test::write_text("etc-config.json", R"({"work_start": "08:00", "locked": []})");
    for (const bool with_file : {true, false}) {
        SCOPED_TRACE(with_file ? "with a file" : "without a file");
        fs::remove("config.json");
        if (with_file) test::write_text("config.json", R"({"user_id": "hanako", "colour": "blue"})");
        test::ScopedEnv pass("NORDVELLA_SMTP_PASS", "envsecret");
        test::ScopedEnv user("NORDVELLA_USER_ID", "ci-bot");
        open();
        EXPECT_EQ(line("smtp_pass")->text().toStdString(), "envsecret");
        EXPECT_EQ(line("work_start")->text().toStdString(), "08:00");
        type("capture_interval_sec", "300");
        ASSERT_TRUE(window->save()) << message();
        const auto file = nlohmann::json::parse(test::read_text("config.json"));
        nlohmann::json expected =
            with_file ? nlohmann::json{{"user_id", "hanako"}, {"colour", "blue"}} : nlohmann::json::object();
        expected["capture_interval_sec"] = 300;
        EXPECT_EQ(file, expected);
        if (window) delete window.data();
    }
}

TEST_F(SettingsTest, ConnectionTestWritesAndDeletesAFileOnARealRemote) {
    test::LocalRcloneRemote rclone({"team"});
    open();
    struct Case {
        const char* remote;
        const char* message;  // the beginning of the result line
        bool ok;
    } cases[] = {
        {"team", "接続テスト成功: team:shared に書き込みと削除ができました", true},
        {"mistyped", "接続テスト失敗: mistyped:shared に書き込めません: ", false},
        {"", "リモート名（drive_remote）が未設定です", false},
        {"a/b", "リモート名（drive_remote）に「:」「/」「\\」「,」「=」や制御文字は使えません", false},
    };
    for (const auto& c : cases) {
        type("drive_remote", c.remote);
        type("drive_dir", "shared");
        test::left_click(window->test_button());
        EXPECT_FALSE(window->test_button()->isEnabled());  // one test at a time
        ASSERT_TRUE(test::wait_until([&] { return !window->testing(); }, 60000));
        const std::string result = window->test_result()->text().toStdString();
        EXPECT_EQ(result.rfind(c.message, 0), 0u) << result;
        EXPECT_EQ(window->test_result()->palette().color(QPalette::WindowText), QColor(c.ok ? "#15803d" : "#dc2626"));
        EXPECT_TRUE(window->test_button()->isEnabled());
    }
    ASSERT_TRUE(fs::is_directory(rclone.root("team") / "shared"));
    EXPECT_TRUE(fs::is_empty(rclone.root("team") / "shared"));  // written and deleted again
    EXPECT_FALSE(fs::exists("config.json"));                    // a test saves nothing
}

TEST_F(SettingsTest, TheConnectionTestDoesNotHoldUpTheWindow) {
    std::atomic<bool> release{false};
    SettingsHooks hooks;
    hooks.check_remote = [&](const std::string&, const std::string&) {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return RemoteCheckResult{true, "ok"};
    };
    open(hooks);
    type("drive_remote", "team");
    test::left_click(window->test_button());
    test::pump_events(100);
    EXPECT_TRUE(window->testing());
    EXPECT_EQ(window->test_result()->text().toStdString(), "接続テスト中...");
    type("user_id", "still-typing");  // the window answers meanwhile
    release = true;
    ASSERT_TRUE(test::wait_until([&] { return !window->testing(); }));
    EXPECT_EQ(window->test_result()->text().toStdString(), "ok");
}

TEST_F(SettingsTest, InformationPartNamesVersionFoldersAndOpensTheLog) {
    open();
    EXPECT_EQ(window->info_value("version")->text().toStdString(), APP_VERSION);
    EXPECT_EQ(window->info_value("data_dir")->text().toStdString(), fs::current_path().string());
    const std::string log = (fs::current_path() / "data/logs/nordvella.log").string();
    EXPECT_EQ(window->info_value("log_file")->text().toStdString(), log);
    EXPECT_EQ(window->info_value("last_upload")->text().toStdString(), "不明");
    EXPECT_EQ(window->info_value("locked")->text().toStdString(), "なし");
    test::left_click(window->open_log_button());
    EXPECT_EQ(opened, std::vector<std::string>{log});

    // After a delivery went through, the window names its time.
    delete window.data();
    fs::create_directories("data");
    test::write_text("data/last_upload.txt", "2026-12-17T09:41:05\n");
    open();
    EXPECT_EQ(window->info_value("last_upload")->text().toStdString(), "2026-12-17T09:41:05");
}

}  // namespace
}  // namespace nordvella
