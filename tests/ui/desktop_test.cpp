// The real program on a private X display: the bar at the top right, the first-run window, the tray icon with
// its menu, and the fallbacks when there is no tray host or no display at all.
// ctest-labels: x11
#include <gtest/gtest.h>

#include <algorithm>

#include <QColor>
#include <QImage>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include "support/cloud_test_server.hpp"
#include "support/fixtures.hpp"
#include "support/xvfb.hpp"

namespace nordvella {
namespace {

namespace fs = std::filesystem;
using test::BackgroundProgram;

const QColor BG("#1f2937");
const QColor GREEN("#22c55e");
const QColor TRAY_GREEN(34, 197, 94);
const QColor TRAY_GREY(156, 163, 175);

bool near(const QColor& a, const QColor& b, int tolerance = 6) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

int count_near(const QImage& img, const QRect& r, const QColor& c, int tolerance = 6) {
    int n = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            if (near(img.pixelColor(x, y), c, tolerance)) ++n;
    return n;
}

QRect rect_of(const test::XWindow& w) { return {w.x, w.y, w.width, w.height}; }

// The label "着席" drawn as real glyphs rather than empty boxes: the text's own bounding box has ink in its
// middle, which a missing-glyph box (just an outline) never has.
bool glyphs_have_ink_inside(const QImage& img, const QRect& area) {
    QRect ink;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (!near(img.pixelColor(x, y), BG, 24)) ink |= QRect(x, y, 1, 1);
    if (ink.width() < 16 || ink.height() < 8) return false;
    const QRect middle = ink.adjusted(ink.width() / 4, ink.height() / 4, -ink.width() / 4, -ink.height() / 4);
    int inside = 0;
    for (int y = middle.top(); y <= middle.bottom(); ++y)
        for (int x = middle.left(); x <= middle.right(); ++x)
            if (!near(img.pixelColor(x, y), BG, 24)) ++inside;
    return inside >= middle.width() * middle.height() / 10;
}

class Desktop : public ::testing::Test {
protected:
    void SetUp() override { write_config(R"({"dry_run": false})"); }

    void write_config(const std::string& text) { test::write_text(dir_ / "config.json", text); }
    // Cloud mode against `server`, whose state says the user took a seat on the web page.
    void configure_cloud_seated_on_the_web(test::CloudServerProcess& server) {
        server.set_reply(
            "GET", "/api/state",
            test::CannedReply::json(200, R"({"seated": true, "screenshots_enabled": true, "app_version": "2.1.0"})"));
        write_config(R"({"dry_run": false, "api_token": "device-token", "api_base": ")" + server.base_url() + "\"}");
    }

    std::unique_ptr<BackgroundProgram> start(const std::vector<std::string>& args = {}) {
        std::vector<std::string> argv{test::nordvella_binary()};
        argv.insert(argv.end(), args.begin(), args.end());
        auto env = x_.env();
        env["XDG_CONFIG_HOME"] = (dir_ / "xdg").string();  // the start-at-login entry stays in the test's folder
        return std::make_unique<BackgroundProgram>(argv, dir_.path(), env);
    }

    // Where the window is now: a notice makes the bar wider to the left, its right end staying.
    QRect now_at(unsigned long id) {
        for (const auto& w : test::x_windows(x_))
            if (w.id == id) return rect_of(w);
        return {};
    }
    // The bar at its first width or widened by the notice after a seat, `r` its rectangle without a notice.
    QRect widened(unsigned long id, const QRect& r) {
        QRect now;
        EXPECT_TRUE(BackgroundProgram::eventually(
            [&] {
                now = now_at(id);
                return now.width() > r.width() && now.right() == r.right();
            },
            10));
        return now;
    }

    void click(int x, int y, int button = 1) {
        ASSERT_TRUE(
            test::xdotool(x_, {"mousemove", std::to_string(x), std::to_string(y), "click", std::to_string(button)}));
    }
    // ✕ while seated asks first; this answers 「退席して終了」. The question opens on キャンセル, the answer that
    // keeps recording: one step back to 「退席して終了」, then space presses it.
    void answer_leave_and_quit(unsigned long bar_id) {
        std::optional<test::XWindow> question;
        ASSERT_TRUE(BackgroundProgram::eventually(
            [&] {
                for (const auto& w : test::x_windows(x_))
                    if (w.viewable && w.name == "Nordvella" && w.id != bar_id && w.height > 60) question = w;
                return question.has_value();
            },
            10))
            << "no question after ✕ while seated";
        ASSERT_TRUE(test::xdotool(
            x_, {"key", "--window", std::to_string(question->id), "--delay", "80", "shift+Tab", "space"}));
    }
    void keys(const std::vector<std::string>& names) {
        std::vector<std::string> args{"key", "--delay", "80"};
        args.insert(args.end(), names.begin(), names.end());
        ASSERT_TRUE(test::xdotool(x_, args));
    }

    test::Xvfb x_;
    test::TempDir dir_;
};

TEST_F(Desktop, BarAppearsAtTheTopRightSeatsAndCloses) {
    auto app = start();
    const auto bar = test::wait_for_window(x_, "Nordvella");
    ASSERT_TRUE(bar) << app->err();
    EXPECT_EQ(bar->x, x_.width() - 400);
    EXPECT_EQ(bar->y, 8);

    QImage shot = test::screenshot(x_);
    const QRect r = rect_of(*bar);
    EXPECT_GT(count_near(shot, r, BG), r.width() * r.height() / 2);
    // The first 40 pixels after the margin hold "着席".
    EXPECT_TRUE(glyphs_have_ink_inside(shot, QRect(r.x() + 8, r.y() + 2, 44, r.height() - 4)));
    EXPECT_LT(count_near(shot, r, GREEN), 10);

    click(r.x() + 25, r.y() + r.height() / 2);  // the seated label
    ASSERT_TRUE(BackgroundProgram::eventually([&] { return app->err().find("バー: 着席 ") != std::string::npos; }, 10));
    // The bar says when the first shot comes, in a notice that widens it to the left.
    const QRect seated = widened(bar->id, r);
    ASSERT_TRUE(BackgroundProgram::eventually([&] { return count_near(test::screenshot(x_), seated, GREEN) > 100; },
                                              5));  // toggle and label turn green

    click(seated.x() + r.width() - 14, r.y() + r.height() / 2);  // the close button, left of the notice
    answer_leave_and_quit(bar->id);
    const auto code = app->wait(20);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    const std::string err = app->err();
    EXPECT_NE(err.find("バー: 退席 "), std::string::npos);
    EXPECT_NE(err.find("フローティングバー終了"), std::string::npos);
    EXPECT_EQ(err.find("終了時に未退席セッション"), std::string::npos);  // the close button already left
}

TEST_F(Desktop, FirstStartInPracticeModeOffersTheSetupWindowThenShowsTheBar) {
    fs::remove(dir_ / "config.json");
    auto app = start();
    const auto wizard = test::wait_for_window(x_, "Nordvella はじめての設定");
    ASSERT_TRUE(wizard) << app->err();
    EXPECT_FALSE(test::window_shown(x_, "Nordvella"));  // start-up waits for the window
    test::close_window(x_, wizard->id);

    const auto bar = test::wait_for_window(x_, "Nordvella");
    ASSERT_TRUE(bar) << app->err();
    EXPECT_FALSE(fs::exists(dir_ / "config.json"));
    // Practice mode without a cloud: the amber badge sits at the right end.
    const QImage shot = test::screenshot(x_);
    EXPECT_GT(count_near(shot, rect_of(*bar), QColor("#f59e0b"), 40), 20);
    app->signal(SIGTERM);
}

TEST_F(Desktop, SetupWindowPutOffWithLaterIsNotOfferedAgain) {
    write_config(R"({"setup_window": false})");  // practice mode, no token: what 「あとで」 leaves behind
    auto app = start();
    const auto bar = test::wait_for_window(x_, "Nordvella");
    ASSERT_TRUE(bar) << app->err();
    EXPECT_FALSE(test::window_shown(x_, "Nordvella はじめての設定"));
    app->signal(SIGTERM);
    EXPECT_TRUE(app->wait(20).has_value());
}

// Centre of the pixels that look like the yellow raised hand of the proof button.
std::optional<QPoint> find_hand(const QImage& img, const QRect& r) {
    long sx = 0, sy = 0, n = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) {
            const QColor c = img.pixelColor(x, y);
            if (c.red() > 220 && c.green() > 160 && c.blue() < 90) sx += x, sy += y, ++n;
        }
    if (n < 10) return std::nullopt;
    return QPoint(static_cast<int>(sx / n), static_cast<int>(sy / n));
}

TEST_F(Desktop, CloudBarFollowsTheWebAndPreviewsAProofShot) {
    test::CloudServerProcess server;
    configure_cloud_seated_on_the_web(server);
    auto app = start();
    const auto bar = test::wait_for_window(x_, "Nordvella");
    ASSERT_TRUE(bar) << app->err();
    const QRect r = rect_of(*bar);
    // The first poll follows the seat taken on the web page.
    ASSERT_TRUE(BackgroundProgram::eventually(
        [&] { return app->err().find("Web側の操作を検出: seated=True に同期") != std::string::npos; }, 15))
        << app->err();
    ASSERT_TRUE(BackgroundProgram::eventually([&] { return count_near(test::screenshot(x_), r, GREEN) > 100; }, 5));

    const auto hand = find_hand(test::screenshot(x_), r);
    ASSERT_TRUE(hand) << "no proof button";
    click(hand->x(), hand->y());
    const auto preview = test::wait_for_window(x_, "作業証明 — 送信前の確認");
    ASSERT_TRUE(preview) << app->err();
    EXPECT_GE(preview->width, 560);  // one monitor: a thumbnail 560 wide
    // The file is written while the person looks at the preview.
    std::vector<fs::path> shots;
    ASSERT_TRUE(BackgroundProgram::eventually(
        [&] {
            shots.clear();
            for (const auto& e : fs::directory_iterator(dir_ / "data/screenshots"))
                if (e.path().string().ends_with("_mon0_proof.jpg")) shots.push_back(e.path());
            return shots.size() == 1;
        },
        10))
        << shots.size() << " proof files";

    test::close_window(x_, preview->id);  // closing counts as "do not send"
    ASSERT_TRUE(BackgroundProgram::eventually([&] { return !fs::exists(shots[0]); }, 10));
    EXPECT_FALSE(test::window_shown(x_, "作業証明 — 送信前の確認"));

    // The notice "送信せずに破棄しました" widens the bar for three seconds; then ✕ is last again. The notice may not
    // have widened the bar yet when the file is gone: wait until it has come and gone, or until it must be over.
    std::optional<test::XWindow> now;
    bool widened = false;
    const auto gone = std::chrono::steady_clock::now();
    ASSERT_TRUE(BackgroundProgram::eventually(
        [&] {
            now = test::wait_for_window(x_, "Nordvella", 1);
            if (!now) return false;
            widened = widened || now->width > r.width();
            const bool notice_over = widened || std::chrono::steady_clock::now() - gone > std::chrono::seconds(8);
            return notice_over && now->width == r.width();
        },
        20));
    click(now->x + now->width - 14, now->y + now->height / 2);
    answer_leave_and_quit(now->id);
    ASSERT_EQ(app->wait(20), 0) << app->err();
    int seat_requests = 0;
    for (const auto& req : server.requests())
        if (req["path"] == "/api/seat") {
            ++seat_requests;
            EXPECT_EQ(nlohmann::json::parse(req["body"].get<std::string>())["seated"], false);
        }
    EXPECT_EQ(seat_requests, 1);  // the web's seat was not punched back; leaving was
    for (const auto& req : server.requests()) EXPECT_NE(req["path"], "/api/screenshot");
}

// A double press of ✋: two previews, each with files of its own; declining one leaves the other's shot alone.
TEST_F(Desktop, DoublePressOfTheProofButtonGivesEachPreviewItsOwnFiles) {
    test::CloudServerProcess server;
    configure_cloud_seated_on_the_web(server);
    auto app = start();
    const auto bar = test::wait_for_window(x_, "Nordvella");
    ASSERT_TRUE(bar) << app->err();
    const QRect r = rect_of(*bar);
    ASSERT_TRUE(BackgroundProgram::eventually([&] { return count_near(test::screenshot(x_), r, GREEN) > 100; }, 20))
        << app->err();
    const auto hand = find_hand(test::screenshot(x_), r);
    ASSERT_TRUE(hand) << "no proof button";
    ASSERT_TRUE(test::xdotool(x_, {"mousemove", std::to_string(hand->x()), std::to_string(hand->y()), "click",
                                   "--repeat", "2", "--delay", "60", "1"}));

    const std::string title = "作業証明 — 送信前の確認";
    std::vector<test::XWindow> previews;
    ASSERT_TRUE(BackgroundProgram::eventually(
        [&] {
            previews.clear();
            for (const auto& w : test::x_windows(x_))
                if (w.viewable && w.name == title && w.height > 100) previews.push_back(w);
            return previews.size() == 2;
        },
        20))
        << app->err();
    // One file per press, never one file for both; written while the person looks at the previews.
    std::vector<fs::path> shots;
    ASSERT_TRUE(BackgroundProgram::eventually(
        [&] {
            shots.clear();
            for (const auto& e : fs::directory_iterator(dir_ / "data/screenshots"))
                if (const std::string name = e.path().filename().string();
                    name.find("_mon0_proof") != std::string::npos && name.ends_with(".jpg") && name[0] != '.')
                    shots.push_back(e.path());
            return shots.size() == 2;
        },
        10))
        << shots.size() << " proof files";

    test::close_window(x_, previews[0].id);  // one preview declined
    ASSERT_TRUE(BackgroundProgram::eventually(
        [&] { return std::count_if(shots.begin(), shots.end(), [](const fs::path& p) { return fs::exists(p); }) == 1; },
        10));
    EXPECT_TRUE(test::window_shown(x_, title));  // the other preview is still open, its file still there
    test::close_window(x_, previews[1].id);
    ASSERT_TRUE(BackgroundProgram::eventually(
        [&] { return std::none_of(shots.begin(), shots.end(), [](const fs::path& p) { return fs::exists(p); }); }, 10));
    app->signal(SIGTERM);
    app->wait(20);
}

TEST_F(Desktop, ClickIsShownAtOnceWhileTheServiceHangs) {
    test::CloudServerProcess server;
    server.set_reply("GET", "/api/state",
                     test::CannedReply::json(200, R"({"seated": false, "screenshots_enabled": true})"));
    write_config(R"({"dry_run": false, "api_token": "device-token", "api_base": ")" + server.base_url() + "\"}");
    auto app = start();
    const auto bar = test::wait_for_window(x_, "Nordvella");
    ASSERT_TRUE(bar) << app->err();
    const QRect r = rect_of(*bar);
    server.hold_requests();  // from now on the service never answers

    click(r.x() + 25, r.y() + r.height() / 2);  // the seated label
    // The bar turns green while the punch is still waiting for its answer, and says when the first shot comes.
    QRect seated = widened(bar->id, r);
    ASSERT_TRUE(
        BackgroundProgram::eventually([&] { return count_near(test::screenshot(x_), seated, GREEN) > 100; }, 10))
        << app->err();
    ASSERT_TRUE(BackgroundProgram::eventually(
        [&] {
            for (const auto& req : server.requests())
                if (req["path"] == "/api/seat") return true;
            return false;
        },
        10));
    // Still answering: leaving (the notice goes) and seating again while the first punch hangs.
    click(seated.x() + 25, r.y() + r.height() / 2);
    ASSERT_TRUE(BackgroundProgram::eventually([&] { return now_at(bar->id) == r; }, 10));
    ASSERT_TRUE(BackgroundProgram::eventually([&] { return count_near(test::screenshot(x_), r, GREEN) < 10; }, 10));
    click(r.x() + 25, r.y() + r.height() / 2);
    seated = widened(bar->id, r);
    ASSERT_TRUE(
        BackgroundProgram::eventually([&] { return count_near(test::screenshot(x_), seated, GREEN) > 100; }, 10));

    server.release_requests();
    click(seated.x() + r.width() - 14, r.y() + r.height() / 2);  // the close button, while seated
    answer_leave_and_quit(bar->id);
    ASSERT_EQ(app->wait(60), 0) << app->err();
    // Every punch was sent, one after the other in click order (a retry from the queue may follow).
    std::vector<bool> punches;
    for (const auto& req : server.requests())
        if (req["path"] == "/api/seat")
            punches.push_back(nlohmann::json::parse(req["body"].get<std::string>())["seated"].get<bool>());
    ASSERT_GE(punches.size(), 4u);
    EXPECT_EQ(std::vector<bool>(punches.begin(), punches.begin() + 4), (std::vector<bool>{true, false, true, false}));
}

TEST_F(Desktop, TrayIconSeatsAndLeavesFromItsMenu) {
    test::TrayHost host(x_);
    auto app = start({"--tray"});
    std::optional<test::XWindow> icon;
    ASSERT_TRUE(BackgroundProgram::eventually(
        [&] {
            for (const auto& w : test::x_windows(x_))
                if (w.viewable && w.name == "nordvella" && w.y > x_.height() - 60 && w.width <= 64) icon = w;
            return icon.has_value();
        },
        20))
        << app->err();
    EXPECT_FALSE(test::window_shown(x_, "Nordvella"));  // --tray never shows the bar
    const int cx = icon->x + icon->width / 2, cy = icon->y + icon->height / 2;
    auto icon_colour = [&] { return test::screenshot(x_).pixelColor(cx, cy); };
    EXPECT_TRUE(near(icon_colour(), TRAY_GREY, 12));

    auto choose = [&](const std::vector<std::string>& path, int button = 3) {
        // Away first, so that the press lands on the icon and not on its tooltip; and later than a double-click
        // after the previous press, which would not open the menu.
        ASSERT_TRUE(test::xdotool(x_, {"mousemove", "10", "10"}));
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        click(cx, cy, button);
        ASSERT_TRUE(test::wait_for_window(x_, "nordvella", 10, 60)) << "menu did not open";
        keys(path);
    };

    choose({"Down", "Return"}, 1);  // 着席, from the menu a left click opens too
    ASSERT_TRUE(
        BackgroundProgram::eventually([&] { return app->err().find("tray: 着席: ") != std::string::npos; }, 10));
    EXPECT_TRUE(BackgroundProgram::eventually([&] { return near(icon_colour(), TRAY_GREEN, 12); }, 5));

    choose({"Down", "Down", "Return"});  // 退席
    ASSERT_TRUE(
        BackgroundProgram::eventually([&] { return app->err().find("tray: 退席: ") != std::string::npos; }, 10));
    EXPECT_TRUE(BackgroundProgram::eventually([&] { return near(icon_colour(), TRAY_GREY, 12); }, 5));

    // ログイン時に起動, just above 終了: the entry appears for this program and the choice is kept; then it goes.
    const fs::path entry = dir_ / "xdg" / "autostart" / "nordvella.desktop";
    choose({"Up", "Up", "Return"});
    ASSERT_TRUE(BackgroundProgram::eventually([&] { return fs::exists(entry); }, 10)) << app->err();
    EXPECT_NE(test::read_text(entry).find("\nExec=" + fs::canonical(test::nordvella_binary()).string() + "\n"),
              std::string::npos);
    EXPECT_NE(test::read_text(dir_ / "config.json").find("\"autostart\": true"), std::string::npos);
    choose({"Up", "Up", "Return"});
    ASSERT_TRUE(BackgroundProgram::eventually([&] { return !fs::exists(entry); }, 10)) << app->err();
    EXPECT_NE(test::read_text(dir_ / "config.json").find("\"autostart\": false"), std::string::npos);

    choose({"Up", "Return"});  // 終了, the last item
    const auto code = app->wait(20);
    ASSERT_TRUE(code.has_value()) << app->err();
    EXPECT_EQ(*code, 0);
    EXPECT_NE(app->err().find("トレイアイコン終了"), std::string::npos);
}

TEST_F(Desktop, StartAtLoginNamesTheInstalledProgramAfterItWasReplacedWhileRunning) {
    // The program installed in a folder of its own, as a package puts it into /usr/bin.
    const fs::path installed = dir_ / "bin" / "nordvella";
    fs::create_directories(installed.parent_path());
    fs::copy_file(test::nordvella_binary(), installed);
    test::TrayHost host(x_);
    auto env = x_.env();
    env["XDG_CONFIG_HOME"] = (dir_ / "xdg").string();
    BackgroundProgram app({installed.string(), "--tray"}, dir_.path(), env);
    std::optional<test::XWindow> icon;
    ASSERT_TRUE(BackgroundProgram::eventually(
        [&] {
            for (const auto& w : test::x_windows(x_))
                if (w.viewable && w.name == "nordvella" && w.y > x_.height() - 60 && w.width <= 64) icon = w;
            return icon.has_value();
        },
        20))
        << app.err();

    // An upgrade while it runs: the new file takes the name, the running one is left without it.
    const fs::path incoming = dir_ / "bin" / "nordvella.new";
    fs::copy_file(test::nordvella_binary(), incoming);
    fs::rename(incoming, installed);

    ASSERT_TRUE(test::xdotool(x_, {"mousemove", "10", "10"}));
    click(icon->x + icon->width / 2, icon->y + icon->height / 2, 3);
    ASSERT_TRUE(test::wait_for_window(x_, "nordvella", 10, 60)) << "menu did not open";
    keys({"Up", "Up", "Return"});  // ログイン時に起動, just above 終了
    const fs::path entry = dir_ / "xdg" / "autostart" / "nordvella.desktop";
    ASSERT_TRUE(BackgroundProgram::eventually([&] { return fs::exists(entry); }, 10)) << app.err();
    const std::string text = test::read_text(entry);
    EXPECT_NE(text.find("\nExec=" + installed.string() + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nTryExec=" + installed.string() + "\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("deleted"), std::string::npos) << text;
    app.signal(SIGTERM);
    EXPECT_TRUE(app.wait(20).has_value());
}

TEST_F(Desktop, TrayWithoutATrayHostFallsBackToTheConsole) {
    auto app = start({"--tray"});
    ASSERT_TRUE(
        BackgroundProgram::eventually([&] { return app->out().find("Nordvella CLI mode.") != std::string::npos; }, 20))
        << app->err();
    app->write_stdin("q\n");
    ASSERT_EQ(app->wait(20), 0);
    EXPECT_NE(app->err().find("[WARNING] nordvella.app: QSystemTrayIcon unavailable (no system tray on this desktop); "
                              "falling back to CLI mode."),
              std::string::npos)
        << app->err();
}

TEST_F(Desktop, MissingPlatformPluginFallsBackToTheConsoleInsteadOfAborting) {
    struct Case {
        const char* platform;  // QT_QPA_PLATFORM
        const char* named;     // as the warnings name it
    };
    const Case cases[] = {
        {"nordvella-missing", "nordvella-missing"},
        {"nordvella-missing:option=1;also-missing", "nordvella-missing;also-missing"},
    };
    for (const auto& c : cases) {
        auto env = x_.env();
        env["QT_QPA_PLATFORM"] = c.platform;
        const auto r = test::run_program({test::nordvella_binary()}, dir_.path(), "q\n", env, 60);
        EXPECT_EQ(r.exit_code, 0) << c.platform << "\n" << r.err;
        const std::string problem = std::string("no loadable Qt platform plugin for ") + c.named;
        EXPECT_NE(r.err.find("[WARNING] nordvella.app: Qt unavailable (" + problem + "); falling back to tray."),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("[WARNING] nordvella.app: QSystemTrayIcon unavailable (" + problem +
                             "); falling back to CLI mode."),
                  std::string::npos);
        EXPECT_NE(r.out.find("終了します。"), std::string::npos);
    }
}

TEST(NoDisplay, BarAndTrayFallBackToTheConsole) {
    // Without a platform named, and with a missing plugin named before the X11 one: the display is checked all
    // the same instead of the toolkit aborting.
    for (const char* platform : {"", "nordvella-missing;xcb"}) {
        test::TempDir dir;
        test::write_text(dir / "config.json", R"({"dry_run": false})");
        const auto r = test::run_program({test::nordvella_binary()}, dir.path(), "q\n",
                                         {{"DISPLAY", ""}, {"QT_QPA_PLATFORM", platform}}, 60);
        EXPECT_EQ(r.exit_code, 0) << platform << "\n" << r.err;
        EXPECT_NE(r.err.find("[WARNING] nordvella.app: Qt unavailable (no display (DISPLAY is not set)); falling "
                             "back to tray."),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("[WARNING] nordvella.app: QSystemTrayIcon unavailable (no display (DISPLAY is not "
                             "set)); falling back to CLI mode."),
                  std::string::npos);
        EXPECT_NE(r.out.find("終了します。"), std::string::npos);
    }
}

}  // namespace
}  // namespace nordvella
