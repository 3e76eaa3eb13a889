// The floating bar on the offscreen platform: seating and leaving, the timer, the camera indicator, notices,
// dragging, closing, and failures of the records database.
#include "ui/bar.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include "core/delivery/cloud_client.hpp"
#include "core/records/sqlite.hpp"
#include "core/records/storage.hpp"
#include "core/util/errors.hpp"
#include "core/util/version.hpp"
#include "support/cloud_test_server.hpp"
#include "support/fixtures.hpp"
#include "support/presence_view.hpp"
#include "support/qt_helpers.hpp"
#include "support/rclone_remote.hpp"
#include "ui/background.hpp"
#include "ui/proof_preview.hpp"
#include "ui/ui.hpp"

namespace nordvella {
namespace {

using test::left_click;

QColor text_colour(const QWidget* w) { return w->palette().color(QPalette::WindowText); }
std::string text_of(const QLabel* l) { return l->text().toStdString(); }

class BarTest : public test::InTempDir {
protected:
    void SetUp() override {
        test::InTempDir::SetUp();
        test::ensure_offscreen_app();
        storage = std::make_unique<Storage>("data/nordvella.db");
        app->presence.set_machine_clock(test::clocks_following(now));
    }
    void TearDown() override {
        // Work still on its way uses the records and the client, which end with the test.
        if (bar) {
            EXPECT_TRUE(idle());
        }
        test::flush_deletions();
        delete bar.data();
        // A records copy started by a bar that is already gone still uses the records.
        app->lanes.close_all();
        storage.reset();
        if (app->cloud) app->cloud->close();
        test::InTempDir::TearDown();
    }

    BarHooks hooks() {
        BarHooks h;
        h.clock = [this] { return now; };
        h.epoch_now = [this] { return epoch; };
        h.open_url = [this](const std::string& u) { opened.push_back("url " + u); };
        h.open_file = [this](const std::string& p) { opened.push_back("file " + p); };
        h.take_shots = [this](const Config&) -> ProofPress {
            if (shot_error) throw CaptureError(*shot_error);
            return {};
        };
        return h;
    }

    FloatingBar* make_bar() {
        bar = new FloatingBar(app, hooks());
        bar->start();
        bar->show();
        return bar;
    }

    // Waits until no punch, poll or records copy of the bar is on its way and their answers are applied.
    bool idle() {
        return test::wait_until([&] { return bar->background_idle(); }, 30000);
    }
    // One poll, waited for.
    void poll() {
        bar->poll_server();
        ASSERT_TRUE(idle());
    }

    int64_t open_sessions() {
        int64_t n = 0;
        for (const auto& s : storage->get_sessions(date_str(now)))
            if (!s.end_ts) ++n;
        return n;
    }

    // Also kept alive by the bar's background work.
    std::shared_ptr<Application> app = std::make_shared<Application>();
    Config& cfg = app->cfg;
    std::unique_ptr<Storage>& storage = app->storage;
    test::SeatedFlag seated{*app};
    Event& stop = app->stop_event;
    test::OpenSessionId holder{*app};
    Status& status = app->status;
    DateTime now = parse_iso("2024-05-01T09:00:00");
    double epoch = 1714550400.0;
    std::vector<std::string> opened;
    std::optional<std::string> shot_error;
    QPointer<FloatingBar> bar;
};

TEST(VersionNewer, ComparesNumberByNumber) {
    struct Case {
        const char* server;
        const char* local;
        bool newer;
    };
    const Case cases[] = {
        {"2.1.1", "2.1.0", true},
        {"2.1.0", "2.1.0", false},
        {"2.1", "2.1.0", false},
        {"", "2.1.0", false},
        {"2.1.0-beta", "2.1.0", false},
        {"2.10", "2.9.9", true},
        {"2.1.0.1", "2.1.0", true},
        {" 2.2 ", "2.1.0", true},
        {"2..1", "2.1.0", false},
        {"3", "2.1.0", true},
        {"1.99", "2.1.0", false},
        {"2.1.1", "x", false},
        {"100000000000000000000.0", "2.1.0", true},
        {"02.1.1", "2.1.0", true},
    };
    for (const auto& c : cases) EXPECT_EQ(version_newer(c.server, c.local), c.newer) << c.server << " vs " << c.local;
}

TEST(TimerText, HoursAndTwoDigitMinutes) {
    const std::pair<int64_t, const char*> cases[] = {
        {0, "0:00"}, {59, "0:00"}, {3599, "0:59"}, {3725, "1:02"}, {90000, "25:00"},
    };
    for (const auto& [sec, text] : cases) EXPECT_EQ(FloatingBar::fmt(sec), text) << sec;
}

TEST_F(BarTest, WindowAndWidgetsInOrder) {
    cfg.dry_run = true;
    make_bar();
    EXPECT_EQ(bar->windowTitle().toStdString(), "Nordvella");
    EXPECT_TRUE(bar->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(bar->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_NEAR(bar->windowOpacity(), 0.96, 0.005);  // kept as 8 bits
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    EXPECT_EQ(bar->pos(), QPoint(screen.width() - 400, 8));

    EXPECT_EQ(text_of(bar->seated_label()), "着席");
    EXPECT_EQ(text_of(bar->away_label()), "退席");
    EXPECT_EQ(text_of(bar->timer_label()), "0:00");
    EXPECT_EQ(text_of(bar->camera_label()), "📷");
    EXPECT_EQ(text_of(bar->dashboard_button()), "📊");
    EXPECT_EQ(text_of(bar->close_button()), " ✕");
    ASSERT_NE(bar->practice_badge(), nullptr);
    EXPECT_EQ(text_of(bar->practice_badge()), "⚠練習");
    EXPECT_EQ(bar->proof_button(), nullptr);  // shared-storage mode
    EXPECT_FALSE(bar->notice_visible());
    EXPECT_EQ(bar->timer_label()->font().family().toStdString(), "Menlo");
    EXPECT_TRUE(bar->timer_label()->font().bold());

    const QWidget* order[] = {bar->seated_label(), bar->toggle(),           bar->away_label(),   bar->timer_label(),
                              bar->camera_label(), bar->dashboard_button(), bar->close_button(), bar->practice_badge()};
    for (size_t i = 1; i < std::size(order); ++i)
        EXPECT_GT(order[i]->geometry().left(), order[i - 1]->geometry().right()) << "widget " << i;
    EXPECT_EQ(bar->toggle()->size(), QSize(46, 24));
    EXPECT_EQ(text_colour(bar->seated_label()), QColor(FloatingBar::GRAY));
    EXPECT_EQ(text_colour(bar->away_label()), QColor(FloatingBar::FG));
    EXPECT_EQ(text_colour(bar->practice_badge()), QColor("#f59e0b"));
}

TEST_F(BarTest, NoPracticeBadgeOutsidePracticeMode) {
    cfg.dry_run = false;
    make_bar();
    EXPECT_EQ(bar->practice_badge(), nullptr);
}

TEST_F(BarTest, ToggleClicksOpenAndCloseSessions) {
    test::LogCapture logs;
    make_bar();
    left_click(bar->toggle());
    EXPECT_TRUE(seated.is_set());
    ASSERT_TRUE(holder.get().has_value());
    EXPECT_EQ(open_sessions(), 1);
    EXPECT_EQ(text_colour(bar->seated_label()), QColor(FloatingBar::GREEN));
    EXPECT_EQ(text_colour(bar->away_label()), QColor(FloatingBar::GRAY));
    EXPECT_TRUE(logs.contains("[INFO] nordvella.bar: バー: 着席 2024-05-01T09:00:00"));

    now = parse_iso("2024-05-01T09:30:00");
    left_click(bar->away_label());  // either label toggles
    EXPECT_FALSE(seated.is_set());
    EXPECT_FALSE(holder.get().has_value());
    EXPECT_EQ(open_sessions(), 0);
    EXPECT_TRUE(logs.contains("[INFO] nordvella.bar: バー: 退席 2024-05-01T09:30:00"));

    left_click(bar->seated_label());
    EXPECT_TRUE(seated.is_set());
    const auto sessions = storage->get_sessions("2024-05-01");
    ASSERT_EQ(sessions.size(), 2u);  // a new session, not the old one resumed
    EXPECT_EQ(sessions[0].duration_sec, 1800);
    EXPECT_FALSE(sessions[1].end_ts.has_value());
}

TEST_F(BarTest, AwayAfterASleepIsShownWithANotice) {
    make_bar();
    left_click(bar->toggle());
    ASSERT_TRUE(seated.is_set());
    // What the keep-alive does when the machine slept: the session is closed behind the bar.
    app->presence.leave(LeaveKind::from_web, parse_iso("2024-05-01T09:00:00"), {});
    status.set_away_notice("スリープ中は記録されません。09:00:00 に退席にしました。");
    bar->tick_ui();
    EXPECT_TRUE(bar->notice_visible());
    EXPECT_EQ(bar->notice_label()->text().toStdString(), "⏸スリープ中のため退席にしました");
    EXPECT_EQ(bar->notice_label()->toolTip().toStdString(), "スリープ中は記録されません。09:00:00 に退席にしました。");
    EXPECT_EQ(text_colour(bar->away_label()), QColor(FloatingBar::FG));  // drawn as away
    EXPECT_FALSE(status.take_away_notice().has_value());                 // shown once
}

// The idle watch's notices (working hours, a lock): the brief text on the bar, the whole one in its tooltip, the toggle
// redrawn for a change it made.
TEST_F(BarTest, IdleWatchNoticesAreShownOnceWithTheirFullText) {
    make_bar();
    left_click(bar->toggle());
    app->presence.leave(LeaveKind::click, now, {});
    status.set_notice({"⏰終業時刻のため退席にしました", "終業時刻 (18:00) になったため退席にしました。"});
    bar->tick_ui();
    EXPECT_TRUE(bar->notice_visible());
    EXPECT_EQ(bar->notice_label()->text().toStdString(), "⏰終業時刻のため退席にしました");
    EXPECT_EQ(bar->notice_label()->toolTip().toStdString(), "終業時刻 (18:00) になったため退席にしました。");
    EXPECT_EQ(text_colour(bar->away_label()), QColor(FloatingBar::FG));
    EXPECT_FALSE(status.take_notice().has_value());
}

// Who is recorded is in the bar's tooltip; a records copy that keeps failing shows ⚠ with the reason until one goes
// through.
TEST_F(BarTest, FailingRecordsCopiesShowAWarningUntilOneGoesThrough) {
    test::LocalRcloneRemote remotes;
    cfg.user_id = "hanako";
    cfg.dry_run = false;
    cfg.drive_dir = "team";
    cfg.drive_remote = "missing-remote";
    storage->start_session("hanako", now);
    make_bar();
    EXPECT_EQ(bar->content()->toolTip().toStdString(), "記録中のユーザー: hanako");
    EXPECT_FALSE(bar->delivery_warning()->isVisible());

    auto copy = [&] {
        app->want_records_copy();
        ASSERT_TRUE(app->lanes.records.wait_idle(60));
        bar->tick_ui();
    };
    copy();
    EXPECT_TRUE(bar->delivery_warning()->isVisible());
    EXPECT_EQ(bar->delivery_warning()->text().toStdString(), "⚠");
    EXPECT_EQ(bar->delivery_warning()->toolTip().toStdString().rfind("記録コピーを共有フォルダに送れません: rclone", 0),
              0u)
        << bar->delivery_warning()->toolTip().toStdString();
    copy();  // still failing: still shown
    EXPECT_TRUE(bar->delivery_warning()->isVisible());

    cfg.drive_remote = "testremote";
    copy();
    EXPECT_TRUE(std::filesystem::exists(remotes.root() / "team/records/hanako.db"));
    EXPECT_FALSE(bar->delivery_warning()->isVisible());
    EXPECT_TRUE(bar->delivery_warning()->toolTip().isEmpty());

    // Another device's copy under the same id: the refusal itself is the reason.
    const std::string other = "0123456789abcdef";
    const std::string shared = (remotes.root() / "team/records/hanako.db").string();
    stamp_records_copy(shared, other);
    copy();
    EXPECT_TRUE(bar->delivery_warning()->isVisible());
    EXPECT_EQ(bar->delivery_warning()->toolTip().toStdString().rfind("team/records/hanako.db は別の端末 (01234567)", 0),
              0u)
        << bar->delivery_warning()->toolTip().toStdString();
    EXPECT_EQ(records_copy_device(shared), other);
}

TEST_F(BarTest, ToggleDrawsKnobAndTrack) {
    make_bar();
    auto pixel = [&](int x, int y) { return bar->toggle()->grab().toImage().pixelColor(x, y); };
    // Away: grey track, knob on the left.
    EXPECT_EQ(pixel(12, 13), QColor("#ffffff"));
    EXPECT_EQ(pixel(36, 12), QColor(FloatingBar::GRAY));
    EXPECT_EQ(pixel(0, 0), QColor(FloatingBar::BG));
    left_click(bar->toggle());
    EXPECT_EQ(pixel(34, 13), QColor("#ffffff"));
    EXPECT_EQ(pixel(10, 12), QColor(FloatingBar::GREEN));
}

TEST_F(BarTest, TimerShowsTodaysTotalWithTheRunningSession) {
    const int64_t closed = storage->start_session(cfg.user_id, parse_iso("2024-05-01T07:00:00"));
    storage->end_session(closed, parse_iso("2024-05-01T08:02:05"));  // 3725 s
    make_bar();
    EXPECT_EQ(text_of(bar->timer_label()), "1:02");
    left_click(bar->toggle());
    now = parse_iso("2024-05-01T10:00:00");
    bar->tick_ui();
    EXPECT_EQ(text_of(bar->timer_label()), "2:02");
    EXPECT_TRUE(bar->ticking());
}

TEST_F(BarTest, CameraGlowsForThreeSecondsAfterACapture) {
    make_bar();
    struct Case {
        std::optional<double> age;
        const char* colour;
    };
    const Case cases[] = {{std::nullopt, FloatingBar::GRAY}, {0.0, FloatingBar::GREEN}, {2.0, FloatingBar::GREEN},
                          {2.99, FloatingBar::GREEN},        {3.0, FloatingBar::GRAY},  {60.0, FloatingBar::GRAY}};
    for (const auto& c : cases) {
        if (c.age) status.set_last_capture(epoch - *c.age);
        bar->tick_ui();
        EXPECT_EQ(text_of(bar->camera_label()), "📷");
        // The emoji keeps its own colours; the glow is the ground around it.
        const QColor ground = bar->camera_label()->grab().toImage().pixelColor(0, 0);
        EXPECT_EQ(ground, QColor(c.colour == FloatingBar::GREEN ? FloatingBar::GREEN : FloatingBar::BG))
            << (c.age ? *c.age : -1);
    }
}

TEST_F(BarTest, SecondFlashReplacesTheFirstAndKeepsItsOwnDuration) {
    make_bar();
    bar->flash("first", FloatingBar::GREEN, 300);
    EXPECT_TRUE(bar->notice_visible());
    EXPECT_EQ(text_of(bar->notice_label()), "first");
    test::pump_events(150);
    bar->flash("second", "#f59e0b", 600);
    test::pump_events(300);  // past the first one's end
    EXPECT_TRUE(bar->notice_visible());
    EXPECT_EQ(text_of(bar->notice_label()), "second");
    EXPECT_EQ(text_colour(bar->notice_label()), QColor("#f59e0b"));
    ASSERT_TRUE(test::wait_until([&] { return !bar->notice_visible(); }, 2000));
    EXPECT_EQ(text_of(bar->notice_label()), "");
}

TEST_F(BarTest, LongNoticeKeepsTheBarOnTheScreen) {
    make_bar();
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    bar->flash("撮影できません(画面収録の許可を確認)", "#f59e0b", 5000);
    ASSERT_TRUE(test::wait_until([&] { return bar->width() > 400; }));
    EXPECT_LE(bar->x() + bar->width(), screen.x() + screen.width());
    EXPECT_EQ(bar->y(), 8);
    bar->flash("", "#f59e0b", 1);  // gone again: back to where it was put
    ASSERT_TRUE(test::wait_until([&] { return !bar->notice_visible(); }));
    ASSERT_TRUE(test::wait_until([&] { return bar->x() == screen.width() - 400; }));
}

TEST_F(BarTest, DraggingTheBackgroundOrTheTimerMovesTheWindow) {
    make_bar();
    const QPoint start = bar->pos();
    test::left_drag(bar->content(), QPoint(3, 3), QPoint(53, 23));
    EXPECT_EQ(bar->pos(), start + QPoint(50, 20));
    test::left_drag(bar->timer_label(), QPoint(2, 2), QPoint(12, 2));
    EXPECT_EQ(bar->pos(), start + QPoint(60, 20));
    // A click on a label keeps its own meaning and moves nothing.
    test::left_drag(bar->camera_label(), QPoint(2, 2), QPoint(40, 40));
    EXPECT_EQ(bar->pos(), start + QPoint(60, 20));
}

TEST_F(BarTest, DatabaseFailureIsShownAndTheTimerGoesOn) {
    test::LogCapture logs;
    make_bar();
    storage->close();
    left_click(bar->toggle());
    EXPECT_FALSE(seated.is_set());
    EXPECT_FALSE(holder.get().has_value());
    EXPECT_TRUE(bar->notice_visible());
    EXPECT_EQ(text_of(bar->notice_label()), "⚠記録DBエラー");
    EXPECT_EQ(text_colour(bar->seated_label()), QColor(FloatingBar::GRAY));

    bar->tick_ui();
    bar->tick_ui();
    EXPECT_TRUE(bar->ticking());
    EXPECT_EQ(text_of(bar->timer_label()), "0:00");
    EXPECT_EQ(logs.count("今日の稼働時間を読めませんでした"), 1u);  // once per failure, not every second
}

TEST_F(BarTest, LeavingKeepsTheSeatWhenTheDatabaseFails) {
    make_bar();
    left_click(bar->toggle());
    ASSERT_TRUE(seated.is_set());
    storage->close();
    left_click(bar->toggle());
    EXPECT_TRUE(seated.is_set());
    EXPECT_TRUE(holder.get().has_value());
    EXPECT_EQ(text_colour(bar->seated_label()), QColor(FloatingBar::GREEN));
}

// Answers the question that ✕ asks while seated.
void answer_quit(FloatingBar* bar, QMessageBox::StandardButton button) {
    ASSERT_NE(bar->quit_question(), nullptr);
    bar->quit_question()->button(button)->click();
}

TEST_F(BarTest, CloseButtonLeavesStopsAndDestroysTheWindow) {
    test::LogCapture logs;
    make_bar();
    left_click(bar->toggle());
    now = parse_iso("2024-05-01T09:10:00");
    left_click(bar->close_button());
    answer_quit(bar, QMessageBox::Yes);
    EXPECT_TRUE(stop.is_set());
    EXPECT_FALSE(seated.is_set());
    EXPECT_EQ(open_sessions(), 0);
    test::flush_deletions();
    EXPECT_TRUE(bar.isNull());
    EXPECT_TRUE(logs.contains("バー: 退席 2024-05-01T09:10:00"));
}

TEST_F(BarTest, CloseWhileSeatedAsksFirstAndWhileAwayDoesNot) {
    make_bar();
    left_click(bar->toggle());
    left_click(bar->close_button());
    ASSERT_NE(bar->quit_question(), nullptr);
    EXPECT_TRUE(bar->quit_question()->isVisible());
    EXPECT_EQ(bar->quit_question()->text().toStdString(), "着席中です。退席して終了しますか？");
    EXPECT_EQ(bar->quit_question()->button(QMessageBox::Yes)->text().toStdString(), "退席して終了");
    EXPECT_FALSE(stop.is_set());
    EXPECT_TRUE(seated.is_set());     // still recording while it asks
    left_click(bar->close_button());  // a second ✕ does not stack a second question
    EXPECT_EQ(bar->findChildren<QMessageBox*>().size(), 1);

    answer_quit(bar, QMessageBox::Cancel);
    test::flush_deletions();
    EXPECT_EQ(bar->quit_question(), nullptr);
    EXPECT_FALSE(stop.is_set());
    EXPECT_TRUE(seated.is_set());
    EXPECT_TRUE(bar->ticking());

    left_click(bar->toggle());  // away: ✕ quits at once
    left_click(bar->close_button());
    EXPECT_EQ(bar->quit_question(), nullptr);
    EXPECT_TRUE(stop.is_set());
    test::flush_deletions();
    EXPECT_TRUE(bar.isNull());
}

TEST_F(BarTest, AQuitFromOutsideNeverAsks) {
    make_bar();
    left_click(bar->toggle());
    left_click(bar->close_button());
    const QPointer<QMessageBox> question = bar->quit_question();
    ASSERT_NE(question, nullptr);
    // A quit signal or the logout sets the flag; the bar ends at its next tick, question and all.
    stop.set();
    bar->tick_ui();
    test::flush_deletions();
    EXPECT_TRUE(bar.isNull());
    EXPECT_TRUE(question.isNull());
}

TEST_F(BarTest, MenuOpensTheSettings) {
    int opened_settings = 0;
    bar = new FloatingBar(app, [&] {
        BarHooks h = hooks();
        h.open_settings = [&] { ++opened_settings; };
        return h;
    }());
    bar->start();
    QAction* item = bar->menu()->findChild<QAction*>("settings");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->text().toStdString(), "⚙ 設定");
    item->trigger();
    EXPECT_EQ(opened_settings, 1);
}

TEST_F(BarTest, StopFromElsewhereEndsTheBarAtTheNextTick) {
    test::LogCapture logs;
    QTimer::singleShot(300, [this] { stop.set(); });
    run_bar(app);  // returns once the tick has seen the flag
    EXPECT_TRUE(logs.contains("[INFO] nordvella.bar: フローティングバー起動"));
    EXPECT_TRUE(logs.contains("[INFO] nordvella.bar: フローティングバー終了"));
}

TEST_F(BarTest, RightClickMenuOffersStartAtLogin) {
    test::ScopedEnv xdg("XDG_CONFIG_HOME", (dir_ / "xdg").string());
    make_bar();
    auto* menu = bar->findChild<QMenu*>("nordvella-bar-menu");
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(bar->contextMenuPolicy(), Qt::CustomContextMenu);
    emit bar->customContextMenuRequested(QPoint(5, 5));
    EXPECT_TRUE(menu->isVisible());
    QAction* autostart = menu->findChild<QAction*>("autostart");
    ASSERT_NE(autostart, nullptr);
    EXPECT_EQ(autostart->text().toStdString(), "ログイン時に起動");
    EXPECT_TRUE(autostart->isCheckable());
    autostart->trigger();
    EXPECT_TRUE(std::filesystem::exists(dir_ / "xdg" / "autostart" / "nordvella.desktop"));
    EXPECT_TRUE(load_config().autostart);
    menu->hide();
}

TEST_F(BarTest, DashboardWritesAndOpensTheOwnPageInPracticeAndSharedFolderMode) {
    for (const bool practice : {true, false}) {
        cfg.dry_run = practice;
        opened.clear();
        std::filesystem::remove_all("data/dashboard");
        make_bar();
        left_click(bar->dashboard_button());
        ASSERT_TRUE(app->lanes.work.wait_idle(30));
        const std::string page = (dir_.path() / "data/dashboard/dashboard.html").string();
        ASSERT_EQ(opened, std::vector<std::string>{"file " + page}) << practice;
        // This machine's records, without the administrator's links.
        const std::string html = test::read_text(page);
        EXPECT_NE(html.find("<title>Nordvella ダッシュボード</title>"), std::string::npos);
        EXPECT_EQ(html.find("class=\"adminnav\""), std::string::npos);
        EXPECT_FALSE(bar->notice_visible());
        bar->open_download();  // shared-storage mode: no download page
        EXPECT_EQ(opened.size(), 1u);
        delete bar.data();
    }
}

TEST_F(BarTest, DashboardPageThatCannotBeWrittenIsShownOnTheBar) {
    std::filesystem::create_directories("data");
    test::write_text("data/dashboard", "a file where the folder should be");
    make_bar();
    left_click(bar->dashboard_button());
    ASSERT_TRUE(test::wait_until([&] { return bar->notice_visible(); }, 30000));
    EXPECT_EQ(text_of(bar->notice_label()), "稼働ページを作れませんでした（ログをご確認ください）");
    EXPECT_TRUE(opened.empty());
}

TEST_F(BarTest, EveryPieceExplainsItselfInATooltip) {
    cfg.dry_run = true;
    make_bar();
    const QWidget* pieces[] = {bar->seated_label(), bar->toggle(),        bar->away_label(),
                               bar->timer_label(),  bar->camera_label(),  bar->dashboard_button(),
                               bar->close_button(), bar->practice_badge()};
    for (const QWidget* w : pieces) EXPECT_FALSE(w->toolTip().isEmpty()) << w->metaObject()->className();
    EXPECT_EQ(bar->dashboard_button()->toolTip().toStdString(), "自分の稼働を見る");
}

TEST_F(BarTest, SeatingSaysWhenTheFirstShotComes) {
    struct Case {
        std::optional<double> pass_in;  // seconds from now to the capture loop's next pass
        const char* work_end;
        const char* notice;  // nothing: no shot will come, so nothing is said
    };
    const Case cases[] = {
        {std::nullopt, "23:59", nullptr},  // the capture loop has not started
        {420, "23:59", "着席しました。最初の撮影は 09:07 頃です"},
        {59, "23:59", "着席しました。最初の撮影は 09:00 頃です"},
        {420, "09:05", nullptr},  // the pass falls after working hours
    };
    for (const auto& c : cases) {
        cfg.work_end = c.work_end;
        if (c.pass_in) status.set_next_capture_pass(epoch + *c.pass_in);
        make_bar();
        left_click(bar->toggle());
        ASSERT_TRUE(seated.is_set());
        if (c.notice) {
            EXPECT_TRUE(bar->notice_visible());
            EXPECT_EQ(text_of(bar->notice_label()), c.notice);
            EXPECT_EQ(text_colour(bar->notice_label()), QColor(FloatingBar::FG));
        } else {
            EXPECT_FALSE(bar->notice_visible()) << text_of(bar->notice_label());
        }
        left_click(bar->toggle());  // away: no shot comes, the time said no longer holds
        EXPECT_FALSE(bar->notice_visible());
        ASSERT_TRUE(idle());
        delete bar.data();
    }
}

TEST_F(BarTest, CaptureRefusedShowsTheNoticeAndNoPreview) {
    test::LogCapture logs;
    shot_error = "スクリーンショット撮影に失敗しました: denied";
    make_bar();
    bar->on_proof();
    // The shot is taken beside the bar; its failure comes back as the notice.
    ASSERT_TRUE(test::wait_until([&] { return bar->notice_visible(); }));
    EXPECT_TRUE(
        logs.contains("[WARNING] nordvella.bar: 作業証明の撮影に失敗: スクリーンショット撮影に失敗しました: denied"));
    EXPECT_EQ(text_of(bar->notice_label()), "撮影できません(画面収録の許可を確認)");
    EXPECT_EQ(bar->findChildren<ProofPreview*>().size(), 0);
}

// Cloud mode against the local stand-in of the service.
class CloudBarTest : public BarTest {
protected:
    void SetUp() override {
        BarTest::SetUp();
        client = std::make_unique<CloudClient>(server.base_url(), "device-token", "data/cloud_queue.db");
    }
    void state(const std::string& json) { server.set_reply("GET", "/api/state", test::CannedReply::json(200, json)); }
    size_t punches() { return server.requests_to("/api/seat").size(); }

    test::CloudTestServer server;
    std::unique_ptr<CloudClient>& client = app->cloud;
};

TEST_F(CloudBarTest, ProofButtonInsteadOfThePracticeBadge) {
    cfg.dry_run = true;
    make_bar();
    ASSERT_NE(bar->proof_button(), nullptr);
    EXPECT_EQ(text_of(bar->proof_button()), "✋");
    EXPECT_EQ(bar->practice_badge(), nullptr);
    EXPECT_GT(bar->proof_button()->geometry().left(), bar->camera_label()->geometry().right());
    EXPECT_LT(bar->proof_button()->geometry().right(), bar->dashboard_button()->geometry().left());
}

TEST_F(CloudBarTest, FirstShotIsAnnouncedOnlyWhenTheServiceAllowsShots) {
    EXPECT_TRUE(bar == nullptr);
    status.set_next_capture_pass(epoch + 300);
    make_bar();
    EXPECT_FALSE(bar->proof_button()->toolTip().isEmpty());
    left_click(bar->toggle());
    EXPECT_FALSE(bar->notice_visible());  // not known yet counts as off
    left_click(bar->toggle());
    status.set_screenshots_enabled(true);
    left_click(bar->toggle());
    EXPECT_EQ(text_of(bar->notice_label()), "着席しました。最初の撮影は 09:05 頃です");
    ASSERT_TRUE(idle());
}

TEST_F(CloudBarTest, CameraReadsOffUntilTheOrganisationAllowsScreenshots) {
    make_bar();
    EXPECT_EQ(text_of(bar->camera_label()), "📷OFF");  // not known yet counts as off
    EXPECT_EQ(bar->camera_label()->font().pointSize(), 10);
    EXPECT_EQ(text_colour(bar->camera_label()), QColor(FloatingBar::GRAY));
    status.set_screenshots_enabled(true);
    status.set_last_capture(epoch - 1);
    bar->tick_ui();
    EXPECT_EQ(text_of(bar->camera_label()), "📷");
    EXPECT_EQ(bar->camera_label()->font().pointSize(), 12);
    EXPECT_EQ(bar->camera_label()->grab().toImage().pixelColor(0, 0), QColor(FloatingBar::GREEN));
    status.set_screenshots_enabled(false);
    bar->tick_ui();
    EXPECT_EQ(text_of(bar->camera_label()), "📷OFF");
}

TEST_F(CloudBarTest, ToggleClicksPunchTheService) {
    make_bar();
    left_click(bar->toggle());
    left_click(bar->toggle());
    ASSERT_TRUE(idle());
    const auto seat = server.requests_to("/api/seat");
    ASSERT_EQ(seat.size(), 2u);
    EXPECT_EQ(seat[0].json()["seated"], true);
    EXPECT_EQ(seat[1].json()["seated"], false);
    EXPECT_EQ(client->queue_size(), 0);
}

TEST_F(CloudBarTest, SeatChangedOnTheWebIsFollowedWithoutPunchingBack) {
    test::LogCapture logs;
    make_bar();
    state(R"({"seated": true, "screenshots_enabled": true, "app_version": "2.1.0"})");
    poll();
    EXPECT_TRUE(seated.is_set());
    EXPECT_EQ(open_sessions(), 1);
    EXPECT_EQ(text_colour(bar->seated_label()), QColor(FloatingBar::GREEN));
    EXPECT_TRUE(logs.contains("[INFO] nordvella.bar: Web側の操作を検出: seated=True に同期"));
    EXPECT_EQ(status.screenshots_enabled(), true);

    state(R"({"screenshots_enabled": false})");  // "seated" missing counts as away
    poll();
    EXPECT_FALSE(seated.is_set());
    EXPECT_EQ(open_sessions(), 0);
    EXPECT_TRUE(logs.contains("Web側の操作を検出: seated=None に同期"));
    EXPECT_EQ(status.screenshots_enabled(), false);
    EXPECT_EQ(punches(), 0u);

    logs.clear();
    poll();  // nothing to follow
    EXPECT_FALSE(logs.contains("Web側の操作を検出"));
}

TEST_F(CloudBarTest, AQueuedPunchIsNotUndoneByThePollUntilItIsSent) {
    test::LogCapture logs;
    make_bar();
    left_click(bar->toggle());
    ASSERT_TRUE(idle());
    ASSERT_EQ(punches(), 1u);
    // The leave fails and waits in the queue; the service still reports the seat it last saw.
    server.set_reply("POST", "/api/seat", test::CannedReply::json(503, R"({"error": "busy"})"));
    state(R"({"seated": true, "screenshots_enabled": true})");
    left_click(bar->toggle());
    ASSERT_TRUE(idle());
    ASSERT_TRUE(client->has_unsent_punches());
    poll();
    EXPECT_FALSE(seated.is_set());
    EXPECT_FALSE(holder.get().has_value());
    EXPECT_EQ(open_sessions(), 0);
    EXPECT_FALSE(logs.contains("Web側の操作を検出"));
    EXPECT_EQ(status.screenshots_enabled(), true);  // the rest of the state is still taken

    // Once the punch has gone, a seat taken on the web page is followed again.
    server.set_reply("POST", "/api/seat", test::CannedReply::json(200, R"({"ok": true})"));
    client->flush_queue();
    ASSERT_FALSE(client->has_unsent_punches());
    poll();
    EXPECT_TRUE(seated.is_set());
    EXPECT_EQ(open_sessions(), 1);
    EXPECT_TRUE(logs.contains("Web側の操作を検出: seated=True に同期"));
}

// Punches that the service keeps refusing wait in the queue: once the oldest has waited more than five minutes the
// bar shows ⚠ with the reason, until they have gone.
TEST_F(CloudBarTest, PunchesWaitingLongInTheQueueShowAWarning) {
    server.set_reply("POST", "/api/seat", test::CannedReply::json(503, R"({"error": "busy"})"));
    make_bar();
    left_click(bar->toggle());
    ASSERT_TRUE(idle());
    ASSERT_EQ(client->queued_punches(), 1);
    const auto waited = [&](int seconds) {
        sql::Db queue("data/cloud_queue.db");
        sql::Stmt(queue, "UPDATE queue SET created = ?")
            .bind(1, to_iso(add_seconds(now_at_offset(JST_OFFSET_MIN), -seconds)))
            .exec();
        poll();
        bar->tick_ui();
        return bar->delivery_warning()->isVisible();
    };
    EXPECT_FALSE(waited(0));
    EXPECT_FALSE(waited(280));
    EXPECT_TRUE(waited(7 * 60));
    EXPECT_EQ(bar->delivery_warning()->toolTip().toStdString().rfind("打刻がサービスに届いていません: 7 分前", 0), 0u)
        << bar->delivery_warning()->toolTip().toStdString();

    server.set_reply("POST", "/api/seat", test::CannedReply::json(200, R"({"ok": true})"));
    client->flush_queue();
    poll();
    bar->tick_ui();
    EXPECT_FALSE(bar->delivery_warning()->isVisible());
    EXPECT_TRUE(bar->delivery_warning()->toolTip().isEmpty());
}

TEST_F(CloudBarTest, AClickDuringThePollIsNotUndoneByItsAnswer) {
    test::LogCapture logs;
    state(R"({"seated": false})");
    make_bar();
    server.hold_requests();
    bar->poll_server();  // reads the state from before the click
    ASSERT_TRUE(server.wait_for_requests(1));
    left_click(bar->toggle());
    ASSERT_TRUE(server.wait_for_requests(2));
    EXPECT_TRUE(seated.is_set());
    server.release_requests();
    ASSERT_TRUE(idle());
    EXPECT_TRUE(seated.is_set());
    EXPECT_EQ(open_sessions(), 1);
    EXPECT_FALSE(logs.contains("Web側の操作を検出"));
    EXPECT_EQ(punches(), 1u);
}

TEST_F(CloudBarTest, QuittingWhileTheServiceHangsKeepsEveryPunchInOrder) {
    make_bar();
    server.hold_requests();
    left_click(bar->toggle());  // seat, held by the service until it times out
    ASSERT_TRUE(server.wait_for_requests(1));
    left_click(bar->toggle());        // leave
    left_click(bar->toggle());        // seat
    left_click(bar->close_button());  // leave
    answer_quit(bar, QMessageBox::Yes);
    // As quitting does: the last punches are sent or queued within the shutdown's limit, then the queue closes.
    client->limit_requests(1);
    app->lanes.punches.close();
    client->close();
    server.release_requests();
    server.clear_requests();
    CloudClient next(server.base_url(), "device-token", "data/cloud_queue.db");
    ASSERT_EQ(next.queue_size(), 4);
    EXPECT_EQ(next.flush_queue(), 4);
    const auto seat = server.requests_to("/api/seat");
    ASSERT_EQ(seat.size(), 4u);
    for (size_t i = 0; i < seat.size(); ++i) EXPECT_EQ(seat[i].json()["seated"], i % 2 == 0) << i;
    next.close();
}

TEST_F(CloudBarTest, NewerVersionShowsTheUpdateNotice) {
    struct Case {
        const char* version;
        bool notice;
    };
    const Case cases[] = {{R"("2.1.1")", true},       {R"("2.1.0")", false}, {R"("2.1")", false}, {R"("")", false},
                          {R"("2.1.0-beta")", false}, {"null", false},       {"3", true},         {"2.2", true}};
    for (const auto& c : cases) {
        make_bar();
        state(std::string(R"({"seated": false, "app_version": )") + c.version + "}");
        poll();
        EXPECT_EQ(bar->notice_visible(), c.notice) << c.version;
        if (c.notice) {
            EXPECT_EQ(text_of(bar->notice_label()), "⬆更新あり");
            left_click(bar->notice_label());
            EXPECT_EQ(opened.back(), "url " + server.base_url() + "/download");
        }
        delete bar.data();
    }
}

TEST_F(CloudBarTest, UpdateNoticeWaitsWhileAFlashIsShown) {
    make_bar();
    state(R"({"seated": false, "app_version": "9.0"})");
    bar->flash("✅ 作業証明を送信しました", FloatingBar::GREEN, 3000);
    poll();
    EXPECT_EQ(text_of(bar->notice_label()), "✅ 作業証明を送信しました");
    // The flash ends (the bar's own first poll may already put the notice up then).
    ASSERT_TRUE(test::wait_until([&] { return text_of(bar->notice_label()) != "✅ 作業証明を送信しました"; }, 5000));
    poll();
    EXPECT_EQ(text_of(bar->notice_label()), "⬆更新あり");
}

TEST_F(CloudBarTest, FirstPollComesThreeSecondsAfterStart) {
    make_bar();
    test::pump_events(1500);
    EXPECT_TRUE(server.requests_to("/api/state").empty());
    EXPECT_TRUE(test::wait_until([&] { return !server.requests_to("/api/state").empty(); }, 10000));
}

TEST_F(CloudBarTest, UnreachableServiceLeavesTheBarAsItWas) {
    server.stop();
    make_bar();
    poll();
    EXPECT_FALSE(seated.is_set());
    EXPECT_FALSE(status.screenshots_enabled().has_value());
    left_click(bar->toggle());  // the punch goes to the queue
    EXPECT_TRUE(seated.is_set());
    ASSERT_TRUE(idle());
    EXPECT_EQ(client->queue_size(), 1);
}

// A hostile service (a state nested 100,000 deep, a deep member, an endless body) is a state that cannot be read.
TEST_F(CloudBarTest, HostileStateRepliesLeaveTheBarAsItWas) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const test::CannedReply replies[] = {
        test::CannedReply::deep_json(200),
        test::CannedReply::json(200, R"({"seated": )" + deep + R"(, "screenshots_enabled": true})"),
        test::CannedReply::json(200, R"({"seated": false, "app_version": )" + deep + "}"),
        test::CannedReply::endless_body(),
    };
    make_bar();
    for (const auto& reply : replies) {
        server.set_reply("GET", "/api/state", reply);
        poll();
        EXPECT_FALSE(seated.is_set());
        EXPECT_FALSE(status.screenshots_enabled().has_value());
        EXPECT_EQ(punches(), 0u);
    }
    left_click(bar->toggle());
    EXPECT_TRUE(seated.is_set());
    ASSERT_TRUE(idle());
    EXPECT_EQ(punches(), 1u);
}

TEST_F(CloudBarTest, DashboardOpensTheServicePage) {
    make_bar();
    left_click(bar->dashboard_button());
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], "url " + server.base_url() + "/app");
}

}  // namespace
}  // namespace nordvella
