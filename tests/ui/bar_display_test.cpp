// The floating bar in this process on a real X server (Xorg with the dummy driver and its RandR monitors): the
// camera's glow as pixels on the screen, the bar kept reachable when monitors change under it, and the question
// about time without input.
// ctest-labels: x11
#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <cstdlib>
#include <memory>

#include "core/delivery/cloud_client.hpp"
#include "session/idle_watch.hpp"
#include "support/cloud_test_server.hpp"
#include "support/fixtures.hpp"
#include "support/presence_view.hpp"
#include "support/qt_helpers.hpp"
#include "support/xorg_dummy.hpp"
#include "support/xvfb.hpp"
#include "ui/bar.hpp"
#include "ui/qt_app.hpp"

namespace nordvella {
namespace {

// One X server for the whole program: the toolkit stays connected to it until the process ends.
test::XorgDummy& xorg() {
    static std::unique_ptr<test::XorgDummy> x;
    if (!x) {
        x = std::make_unique<test::XorgDummy>();
        x->set_up_two_monitors();
        x->xrandr({"--output", "DUMMY0", "--primary"});
    }
    return *x;
}

bool near(const QColor& a, const QColor& b, int tolerance = 6) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

class BarOnDisplay : public test::InTempDir {
protected:
    static void SetUpTestSuite() {
        setenv("DISPLAY", xorg().display().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        ensure_qt_application();
    }
    void SetUp() override {
        test::InTempDir::SetUp();
        xorg().set_up_two_monitors();
        xorg().xrandr({"--output", "DUMMY0", "--primary"});
        ASSERT_TRUE(test::wait_until([] { return QGuiApplication::screens().size() == 2; }, 10000));
        storage = std::make_unique<Storage>("data/nordvella.db");
        app->presence.set_machine_clock(test::clocks_following(now));
        BarHooks h;
        h.epoch_now = [this] { return epoch; };
        h.clock = [this] { return now; };
        bar = new FloatingBar(app, h);
        bar->start();
        bar->show();
        ASSERT_TRUE(test::wait_until([&] { return bar->isVisible() && on_screen(bar->frameGeometry()); }, 10000));
    }
    void TearDown() override {
        if (bar) test::wait_until([&] { return bar->background_idle(); }, 30000);
        delete bar.data();
        app->lanes.close_all();
        storage.reset();
        if (app->cloud) app->cloud->close();
        test::InTempDir::TearDown();
    }

    // The part of the X server's picture under a rectangle of the desktop.
    static QImage grab(const QRect& r) {
        return QGuiApplication::primaryScreen()->grabWindow(0, r.x(), r.y(), r.width(), r.height()).toImage();
    }
    static int count_near(const QImage& img, const QColor& c) {
        int n = 0;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x)
                if (near(img.pixelColor(x, y), c)) ++n;
        return n;
    }
    static bool on_screen(const QRect& r) {
        for (const QScreen* s : QGuiApplication::screens())
            if (s->availableGeometry().contains(r.center())) return true;
        return false;
    }
    QRect camera_on_desktop() const {
        const QLabel* cam = bar->camera_label();
        return QRect(cam->mapToGlobal(QPoint(0, 0)), cam->size());
    }
    // The bar where the X server has it, which is what a person sees.
    std::optional<test::XWindow> x_window() { return test::wait_for_window(xorg().display(), "Nordvella", 5); }

    std::shared_ptr<Application> app = std::make_shared<Application>();
    Config& cfg = app->cfg;
    std::unique_ptr<Storage>& storage = app->storage;
    test::SeatedFlag seated{*app};
    Event& stop = app->stop_event;
    test::OpenSessionId holder{*app};
    Status& status = app->status;
    double epoch = 1714550400.0;
    DateTime now = parse_iso("2024-05-01T08:50:00");
    QPointer<FloatingBar> bar;
};

TEST_F(BarOnDisplay, CameraGlowsGreenOnScreenForThreeSecondsAfterACapture) {
    const QColor green(FloatingBar::GREEN);
    status.set_last_capture(epoch);
    struct Case {
        double after;  // seconds since the capture
        bool glows;
    };
    for (const Case c : {Case{1.0, true}, Case{4.0, false}, Case{2.0, true}}) {
        epoch = *status.last_capture() + c.after;
        bar->tick_ui();
        // Enough green around the emoji to be seen, or none at all.
        EXPECT_TRUE(test::wait_until(
            [&] {
                const int n = count_near(grab(camera_on_desktop()), green);
                return c.glows ? n > camera_on_desktop().width() * camera_on_desktop().height() / 4 : n == 0;
            },
            5000))
            << c.after << " s after the capture";
    }
}

TEST_F(BarOnDisplay, BarComesBackWhenItsMonitorIsUnpluggedOrTheScreenShrinks) {
    const QScreen* primary = QGuiApplication::primaryScreen();
    const QPoint home(primary->geometry().right() + 1 - 400, primary->geometry().y() + 8);
    EXPECT_EQ(bar->pos(), home);

    // Dragged onto the second monitor, which is then unplugged.
    test::left_drag(bar->content(), QPoint(3, 3), QPoint(3 + 800, 3 + 300));
    ASSERT_EQ(bar->pos(), home + QPoint(800, 300));
    ASSERT_GE(bar->x(), 1920);
    xorg().set_monitors({{"DUMMY0", 1920, 1200, 0, 0}});
    ASSERT_TRUE(test::wait_until([&] { return bar->pos() == home; }, 10000)) << bar->x() << "," << bar->y();
    ASSERT_TRUE(test::wait_until([&] {
        const auto w = x_window();
        return w && w->x == home.x() && w->y == home.y();
    }));

    // The resolution drops under the bar: it goes to the new top right.
    xorg().set_monitors({{"DUMMY0", 1024, 768, 0, 0}});
    const QPoint small_home(1024 - 400, 8);
    ASSERT_TRUE(test::wait_until([&] { return bar->pos() == small_home; }, 10000)) << bar->x() << "," << bar->y();
    ASSERT_TRUE(test::wait_until([&] {
        const auto w = x_window();
        return w && w->x == small_home.x() && w->y == small_home.y();
    }));

    // A change that leaves the bar on a screen does not move it.
    test::left_drag(bar->content(), QPoint(3, 3), QPoint(3 - 200, 3 + 100));
    const QPoint put = bar->pos();
    xorg().set_monitors({{"DUMMY0", 1024, 768, 0, 0}, {"DUMMY1", 1280, 1024, 1024, 0}});
    ASSERT_TRUE(test::wait_until([] { return QGuiApplication::screens().size() == 2; }, 10000));
    test::pump_events(300);
    EXPECT_EQ(bar->pos(), put);
}

TEST_F(BarOnDisplay, LastingNoticeGrowsLeftwardsAndKeepsTheRightMargin) {
    const int right = bar->frameGeometry().right();
    const int width = bar->width();
    bar->flash(QString::fromUtf8("⬆更新あり"), FloatingBar::AMBER, 600000);
    ASSERT_TRUE(test::wait_until([&] { return bar->width() > width; }));
    EXPECT_EQ(bar->frameGeometry().right(), right);
    EXPECT_EQ(bar->y(), 8);
    ASSERT_TRUE(test::wait_until([&] {
        const auto w = x_window();
        return w && w->x + w->width - 1 == right && w->width == bar->width();
    }));
    // Gone again: back where it was.
    bar->flash("", FloatingBar::AMBER, 1);
    ASSERT_TRUE(test::wait_until([&] { return !bar->notice_visible() && bar->width() == width; }));
    EXPECT_EQ(bar->frameGeometry().right(), right);
}

// Half an hour without input while seated (the idle figure handed to the watch as the program's own source would):
// on return the bar asks. 「離席にする」 ends the session where the stretch began and opens a new one, with both
// punches; 「勤務に含める」 leaves the session whole and punches nothing.
TEST_F(BarOnDisplay, TimeWithoutInputIsAskedAboutOnReturn) {
    test::CloudTestServer server;
    app->cloud = std::make_unique<CloudClient>(server.base_url(), "tok", "data/q.db");
    test::left_click(bar->toggle());
    ASSERT_TRUE(seated.is_set());
    IdleWatch watch(*app);
    const auto look = [&](const char* when, double idle) {
        now = parse_iso(when);
        watch.step(now, IdleReading{idle, false});
    };
    // The question as the person sees it, once the bar's own timer has taken it.
    const auto question = [&]() -> QMessageBox* {
        if (!test::wait_until([&] { return bar->idle_question() && bar->idle_question()->isVisible(); }, 10000))
            return nullptr;
        return bar->idle_question();
    };
    const auto button = [](QMessageBox* box, const char* text) -> QAbstractButton* {
        for (QAbstractButton* b : box->buttons())
            if (b->text() == QString::fromUtf8(text)) return b;
        return nullptr;
    };

    look("2024-05-01T09:12:00", 720);
    look("2024-05-01T09:31:00", 2);
    QMessageBox* box = question();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text().toStdString(), "09:00〜09:30 (30分) 操作がありませんでした");
    ASSERT_NE(button(box, "勤務に含める"), nullptr);
    ASSERT_NE(button(box, "離席にする"), nullptr);
    EXPECT_TRUE(box->windowFlags() & Qt::WindowStaysOnTopHint);
    now = parse_iso("2024-05-01T09:32:00");
    test::left_click(button(box, "離席にする"));
    ASSERT_TRUE(test::wait_until([&] { return bar->idle_question() == nullptr; }, 10000));
    auto rows = storage->all_sessions();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].end_ts, "2024-05-01T09:00:00");
    EXPECT_EQ(rows[0].duration_sec, 600);
    EXPECT_EQ(rows[1].start_ts, "2024-05-01T09:30:58");  // back at the last input
    EXPECT_TRUE(seated.is_set());

    look("2024-05-01T10:05:00", 1800);
    look("2024-05-01T10:06:00", 1);
    box = question();
    ASSERT_NE(box, nullptr);
    test::left_click(button(box, "勤務に含める"));
    ASSERT_TRUE(test::wait_until([&] { return bar->idle_question() == nullptr; }, 10000));
    rows = storage->all_sessions();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_FALSE(rows[1].end_ts.has_value());

    ASSERT_TRUE(app->lanes.punches.wait_idle(30));
    const auto punches = server.requests_to("/api/seat");
    ASSERT_EQ(punches.size(), 3u);  // seated, away (at 09:00), seated (at 09:30:58)
    EXPECT_EQ(punches[0].json()["seated"], true);
    EXPECT_EQ(punches[1].json()["seated"], false);
    EXPECT_EQ(punches[2].json()["seated"], true);
    EXPECT_NEAR(seconds_between(parse_iso(punches[1].json()["ts"].get<std::string>()),
                                parse_iso(punches[2].json()["ts"].get<std::string>())),
                30 * 60 + 58, 5);
}

}  // namespace
}  // namespace nordvella
