// The tray's menu and handlers on the offscreen platform (the icon itself needs a tray host: desktop_test).
#include "ui/tray.hpp"

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>
#include <filesystem>
#include <memory>

#include "core/config/autostart.hpp"
#include "core/delivery/cloud_client.hpp"
#include "core/util/errors.hpp"
#include "support/cloud_test_server.hpp"
#include "support/fixtures.hpp"
#include "support/presence_view.hpp"
#include "support/qt_helpers.hpp"
#include "ui/background.hpp"
#include "ui/ui.hpp"

namespace nordvella {
namespace {

namespace fs = std::filesystem;

class TrayTest : public test::InTempDir {
protected:
    void SetUp() override {
        test::InTempDir::SetUp();
        test::ensure_offscreen_app();
        storage = std::make_unique<Storage>("data/nordvella.db");
        cfg.drive_remote = "";  // no remote: the records upload is a practice run
    }
    void TearDown() override {
        EXPECT_TRUE(work_done());  // the records copies and page builds use the records
        menu.reset();
        icon.reset();
        app->lanes.close_all();
        storage.reset();
        test::InTempDir::TearDown();
    }

    void build(bool with_icon = true) {
        TrayHooks hooks;
        hooks.open_path = [this](const std::string& p) { opened.push_back(p); };
        hooks.open_settings = [this] { opened.push_back("settings"); };
        hooks.open_manual = [this] {
            if (manual_error) throw std::runtime_error(*manual_error);
            opened.push_back("manual");
            return std::string("manual.html");
        };
        if (with_icon) {
            icon = std::make_unique<QSystemTrayIcon>();
            icon->setIcon(QIcon(QPixmap::fromImage(make_icon_image(false))));
            holder.icon = icon.get();
        }
        holder.stop = [this] { ++stops; };
        menu.reset(build_menu(app, holder, hooks));
    }

    QAction* item(const std::string& label) {
        for (QAction* a : menu->actions())
            if (a->text().toStdString() == label) return a;
        ADD_FAILURE() << "no item " << label;
        return nullptr;
    }

    // Waits for the menu's background work (records copies, the dashboard page).
    bool work_done() const {
        return app->lanes.work.wait_idle(30) && app->lanes.records.wait_idle(30) && app->lanes.punches.wait_idle(30);
    }

    std::string tooltip() const { return icon->toolTip().toStdString(); }
    QColor icon_colour() const { return icon->icon().pixmap(64, 64).toImage().pixelColor(32, 32); }

    std::shared_ptr<Application> app = std::make_shared<Application>();
    Config& cfg = app->cfg;
    std::unique_ptr<Storage>& storage = app->storage;
    test::SeatedFlag seated{*app};
    Event& stop = app->stop_event;
    test::OpenSessionId session_holder{*app};
    TrayIconHolder holder;
    std::unique_ptr<QSystemTrayIcon> icon;
    std::unique_ptr<QMenu> menu;
    std::vector<std::string> opened;
    std::optional<std::string> manual_error;
    int stops = 0;
};

TEST(TrayIcon, FilledCircleOnTransparent) {
    test::ensure_offscreen_app();
    for (const bool seated : {true, false}) {
        const QImage img = make_icon_image(seated);
        EXPECT_EQ(img.size(), QSize(64, 64));
        EXPECT_TRUE(img.hasAlphaChannel());
        const QColor centre = img.pixelColor(32, 32);
        EXPECT_EQ(centre, seated ? QColor(34, 197, 94) : QColor(156, 163, 175));
        EXPECT_EQ(centre.alpha(), 255);
        // Inside the box (4, 4)-(60, 60) near its edge, and outside it.
        EXPECT_EQ(img.pixelColor(32, 6).alpha(), 255);
        EXPECT_EQ(img.pixelColor(6, 32).alpha(), 255);
        for (const QPoint p : {QPoint(0, 0), QPoint(2, 32), QPoint(32, 62), QPoint(63, 63), QPoint(8, 8)})
            EXPECT_EQ(img.pixelColor(p).alpha(), 0) << p.x() << "," << p.y();
    }
}

TEST_F(TrayTest, PracticeModeMenuStartsWithTheDisabledNotice) {
    cfg.dry_run = true;
    build();
    const auto actions = menu->actions();
    std::vector<std::string> labels;
    for (QAction* a : actions) labels.push_back(a->isSeparator() ? "---" : a->text().toStdString());
    const std::vector<std::string> expected = {"⚠️ 練習モード（記録はこの端末内のみ）",
                                               "---",
                                               "着席",
                                               "退席",
                                               "---",
                                               "📊 自分の稼働を見る",
                                               "📖 使い方",
                                               "⚙ 設定",
                                               "ログイン時に起動",
                                               "---",
                                               "終了"};
    EXPECT_EQ(labels, expected);
    EXPECT_FALSE(actions[0]->isEnabled());
    for (int i = 2; i < actions.size(); ++i) {
        EXPECT_TRUE(actions[i]->isEnabled());
        // Only the start-at-login item carries a check mark.
        EXPECT_EQ(actions[i]->isCheckable(), labels[i] == "ログイン時に起動") << labels[i];
    }
    EXPECT_EQ(menu->defaultAction(), nullptr);
}

TEST_F(TrayTest, RealModeMenuHasNoNotice) {
    cfg.dry_run = false;
    build();
    std::vector<std::string> labels;
    for (QAction* a : menu->actions()) labels.push_back(a->isSeparator() ? "---" : a->text().toStdString());
    const std::vector<std::string> expected = {
        "着席", "退席", "---", "📊 自分の稼働を見る", "📖 使い方", "⚙ 設定", "ログイン時に起動", "---", "終了"};
    EXPECT_EQ(labels, expected);
}

TEST(TrayTitle, StateWordAndPracticeSuffix) {
    test::ScopedEnv brand("NORDVELLA_BRAND", std::nullopt);
    Config cfg;
    cfg.dry_run = true;
    EXPECT_EQ(tray_title(false, practice_suffix(cfg)), "Nordvella — 退席中【練習モード・未接続】");
    cfg.dry_run = false;
    EXPECT_EQ(tray_title(true, practice_suffix(cfg)), "Nordvella — 着席中");
    test::ScopedEnv second("NORDVELLA_BRAND", "ambervoyle");
    EXPECT_EQ(tray_title(true, ""), "アンバーボイル — 着席中");
}

TEST_F(TrayTest, SeatTwiceOpensOneSessionAndTurnsTheIconGreen) {
    test::LogCapture logs;
    cfg.dry_run = true;
    cfg.user_id = "hanako";
    build();
    item("着席")->trigger();
    item("着席")->trigger();
    EXPECT_TRUE(seated.is_set());
    ASSERT_TRUE(session_holder.get().has_value());
    EXPECT_EQ(storage->all_sessions().size(), 1u);
    EXPECT_EQ(logs.count("[INFO] nordvella.tray: 着席: "), 1u);
    EXPECT_EQ(tooltip(), "Nordvella — 着席中【練習モード・未接続】\n記録中のユーザー: hanako");
    EXPECT_EQ(icon_colour(), QColor(34, 197, 94));
}

TEST_F(TrayTest, LeaveWhileAwayStillLogsAndUploads) {
    test::LogCapture logs;
    build();
    item("退席")->trigger();
    EXPECT_TRUE(logs.contains("[INFO] nordvella.tray: 退席: "));
    EXPECT_TRUE(storage->all_sessions().empty());
    EXPECT_EQ(icon_colour(), QColor(156, 163, 175));
    ASSERT_TRUE(work_done());
    EXPECT_EQ(logs.count("[sync] dry_run upload_records"), 1u);  // the copy was made
    EXPECT_FALSE(logs.contains("records アップロード失敗"));
}

TEST_F(TrayTest, LeaveClosesTheSession) {
    build();
    item("着席")->trigger();
    item("退席")->trigger();
    EXPECT_FALSE(seated.is_set());
    EXPECT_FALSE(session_holder.get().has_value());
    const auto sessions = storage->all_sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_TRUE(sessions[0].end_ts.has_value());
}

TEST_F(TrayTest, QuitWhileSeatedClosesTheSessionAndStops) {
    test::LogCapture logs;
    build();
    item("着席")->trigger();
    const int64_t id = *session_holder.get();
    item("終了")->trigger();
    EXPECT_TRUE(stop.is_set());
    EXPECT_FALSE(seated.is_set());
    EXPECT_FALSE(session_holder.get().has_value());
    EXPECT_EQ(stops, 1);
    EXPECT_TRUE(storage->all_sessions()[0].end_ts.has_value());
    EXPECT_TRUE(logs.contains("[INFO] nordvella.tray: トレイ終了"));
    EXPECT_TRUE(logs.contains("[INFO] nordvella.tray: 終了時に自動退席: session_id=" + std::to_string(id)));
}

TEST_F(TrayTest, DatabaseFailureOnSeatKeepsTheTrayUp) {
    test::LogCapture logs;
    build();
    storage->close();
    item("着席")->trigger();
    EXPECT_FALSE(seated.is_set());
    EXPECT_FALSE(session_holder.get().has_value());
    EXPECT_TRUE(logs.contains("[ERROR] nordvella.tray: 着席を記録できませんでした"));
    EXPECT_EQ(icon_colour(), QColor(156, 163, 175));
    item("終了")->trigger();  // still answers
    EXPECT_TRUE(stop.is_set());
}

TEST_F(TrayTest, OwnDashboardIsWrittenAndOpened) {
    test::LogCapture logs;
    build();
    item("📊 自分の稼働を見る")->trigger();
    ASSERT_TRUE(work_done());
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_TRUE(fs::exists(opened[0]));
    EXPECT_EQ(fs::path(opened[0]).parent_path(), fs::absolute("data/dashboard"));
    EXPECT_TRUE(logs.contains("[INFO] nordvella.tray: 自分の稼働ダッシュボードを生成"));
    EXPECT_TRUE(logs.contains("[INFO] nordvella.tray: 自分の稼働ダッシュボード生成完了: " + opened[0]));
}

TEST_F(TrayTest, DashboardFolderThatCannotBeWrittenLogsAWarning) {
    test::LogCapture logs;
    fs::create_directories("data");
    test::write_text("data/dashboard", "a file where the folder should be");
    build();
    item("📊 自分の稼働を見る")->trigger();
    ASSERT_TRUE(work_done());
    EXPECT_TRUE(opened.empty());
    EXPECT_TRUE(logs.contains("[WARNING] nordvella.tray: ダッシュボード生成に失敗: "));
}

TEST_F(TrayTest, SettingsItemOpensTheSettingsWindow) {
    build();
    item("⚙ 設定")->trigger();
    EXPECT_EQ(opened, std::vector<std::string>{"settings"});
}

TEST_F(TrayTest, ManualOpensOrWarns) {
    test::LogCapture logs;
    build();
    item("📖 使い方")->trigger();
    EXPECT_EQ(opened, std::vector<std::string>{"manual"});
    manual_error = "no browser";
    item("📖 使い方")->trigger();
    EXPECT_EQ(logs.count("[INFO] nordvella.tray: 使い方マニュアルを開く"), 2u);
    EXPECT_TRUE(logs.contains("[WARNING] nordvella.tray: マニュアルを開けませんでした: no browser"));
}

TEST_F(TrayTest, StartAtLoginItemWritesAndRemovesTheEntry) {
    test::ScopedEnv xdg("XDG_CONFIG_HOME", (dir_ / "xdg").string());
    const fs::path entry = dir_ / "xdg" / "autostart" / "nordvella.desktop";
    build();
    QAction* autostart = item("ログイン時に起動");
    ASSERT_NE(autostart, nullptr);
    EXPECT_FALSE(autostart->isChecked());
    autostart->trigger();
    EXPECT_TRUE(autostart->isChecked());
    EXPECT_TRUE(fs::exists(entry));
    EXPECT_TRUE(load_config().autostart);
    autostart->trigger();
    EXPECT_FALSE(autostart->isChecked());
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(load_config().autostart);

    // The mark shows the entry as it is whenever the menu opens, also when it changed elsewhere.
    set_autostart(true, "/usr/bin/nordvella");
    emit menu->aboutToShow();
    EXPECT_TRUE(autostart->isChecked());

    // A configuration file that cannot be kept: nothing changes and the mark stays as the entry is.
    test::write_text("config.json", "{broken");
    test::LogCapture logs;
    autostart->trigger();
    EXPECT_TRUE(autostart->isChecked());
    EXPECT_TRUE(fs::exists(entry));
    EXPECT_TRUE(logs.contains("[WARNING] nordvella.tray: ログイン時の起動を変更できませんでした: "));
}

TEST_F(TrayTest, CloudModePunchesSeatAndLeaveInClickOrder) {
    test::CloudTestServer server;
    app->cloud = std::make_unique<CloudClient>(server.base_url(), "device-token", "data/cloud_queue.db");
    build();
    item("着席")->trigger();
    item("退席")->trigger();
    item("着席")->trigger();
    item("終了")->trigger();  // the away punch at quit as well
    ASSERT_TRUE(app->lanes.punches.wait_idle(30));
    const auto seat = server.requests_to("/api/seat");
    ASSERT_EQ(seat.size(), 4u);
    for (size_t i = 0; i < seat.size(); ++i) EXPECT_EQ(seat[i].json()["seated"], i % 2 == 0) << i;
    EXPECT_EQ(app->cloud->queue_size(), 0);
    EXPECT_EQ(storage->all_sessions().size(), 2u);
    app->cloud->close();
}

TEST_F(TrayTest, RunTrayWithoutATrayHostIsNotAvailable) {
    // The offscreen platform has no system tray; no need to give one time to appear.
    EXPECT_THROW(run_tray(app, 100), NotAvailable);
}

}  // namespace
}  // namespace nordvella
