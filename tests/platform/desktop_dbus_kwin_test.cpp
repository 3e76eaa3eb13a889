// ctest-labels: wayland kwin
// KWin's ScreenShot2 on a real headless KWin with two virtual outputs: grabs for a program its .desktop file
// authorises, the refusal for one it does not; KWin's idle notifications; and its screen locker.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "core/capture/idle.hpp"
#include "platform/idle.hpp"
#include "platform/linux/backends.hpp"
#include "platform/linux/desktop_dbus.hpp"
#include "platform/screens.hpp"
#include "session/application.hpp"
#include "session/idle_watch.hpp"
#include "support/fixtures.hpp"
#include "support/kwin_session.hpp"

namespace nordvella {
namespace {

using test::KwinSession;
using test::pictures_in;
using test::ScopedEnv;

// One KWin per authorisation case; starting it is what costs.
class KwinScreenshot : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        try {
            session_ = std::make_unique<KwinSession>(GetParam());
        } catch (const std::exception& e) {
            FAIL() << e.what();
        }
        bus_ = std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", session_->bus_address());
    }
    std::unique_ptr<KwinSession> session_;
    std::unique_ptr<ScopedEnv> bus_;
};

TEST_P(KwinScreenshot, GrabsEveryOutputWhenAuthorisedAndIsRefusedOtherwise) {
    const bool authorised = GetParam();
    EXPECT_TRUE(desktop_dbus::kwin_screenshot_offered());
    EXPECT_FALSE(desktop_dbus::portal_screenshot_offered());
    EXPECT_FALSE(desktop_dbus::mutter_idle_offered());
    EXPECT_EQ(desktop_dbus::mutter_idle_seconds(), std::nullopt);

    if (authorised) {
        std::vector<MonitorGrab> grabs;
        ASSERT_NO_THROW(grabs = desktop_dbus::kwin_grab_monitors()) << session_->log_tail();
        ASSERT_EQ(grabs.size(), 2u);
        for (size_t i = 0; i < grabs.size(); ++i) {
            SCOPED_TRACE("output " + std::to_string(i));
            EXPECT_EQ(grabs[i].width, 1280);
            EXPECT_EQ(grabs[i].height, 720);
            EXPECT_EQ(grabs[i].x, static_cast<int>(i) * 1280);
            EXPECT_EQ(grabs[i].y, 0);
            EXPECT_EQ(grabs[i].rgb.size(), 1280u * 720u * 3u);
        }
        return;
    }
    try {
        desktop_dbus::kwin_grab_monitors();
        ADD_FAILURE() << "KWin gave a screenshot to a program no .desktop file authorises";
    } catch (const ScreenGrabError& e) {
        EXPECT_EQ(e.kind(), ScreenGrabError::Kind::failed);
        const std::string what = e.what();
        EXPECT_NE(what.find("スクリーンショットを拒否しました"), std::string::npos) << what;
        EXPECT_NE(what.find("X-KDE-DBUS-Restricted-Interfaces=org.kde.KWin.ScreenShot2"), std::string::npos) << what;
    }
}

INSTANTIATE_TEST_SUITE_P(Authorisation, KwinScreenshot, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "WithDesktopFile" : "WithoutDesktopFile"; });

// The program as it runs in a KWin Wayland session that has not authorised it (without and with the desktop portal).
class KwinSessionUnauthorised : public ::testing::Test {
protected:
    static constexpr bool WITH_PORTAL = false;
    static void SetUpTestSuite() { start(WITH_PORTAL); }
    static void start(bool with_portal) {
        try {
            session_ = new KwinSession(false, 2, 1280, 720, with_portal);
        } catch (const std::exception& e) {
            start_error_ = new std::string(e.what());
        }
    }
    static void TearDownTestSuite() {
        delete session_;
        session_ = nullptr;
        delete start_error_;
        start_error_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(session_, nullptr) << *start_error_;
        for (const auto& [k, v] : session_->env()) env_.push_back(std::make_unique<ScopedEnv>(k, v));
        env_.push_back(std::make_unique<ScopedEnv>("WAYLAND_DISPLAY", "wayland-k"));
        env_.push_back(std::make_unique<ScopedEnv>("XDG_SESSION_TYPE", "wayland"));
        env_.push_back(std::make_unique<ScopedEnv>("DISPLAY", std::nullopt));
    }

    static KwinSession* session_;
    static std::string* start_error_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
};
KwinSession* KwinSessionUnauthorised::session_ = nullptr;
std::string* KwinSessionUnauthorised::start_error_ = nullptr;

class KwinSessionUnauthorisedWithPortal : public KwinSessionUnauthorised {
protected:
    static void SetUpTestSuite() { start(true); }
};

const char* const REFUSED = "スクリーンショットを拒否しました";

TEST_F(KwinSessionUnauthorised, KwinsRefusalIsTheCaptureErrorWhenThereIsNoPortal) {
    EXPECT_EQ(screen_capture_name(), "KWin ScreenShot2");
    try {
        grab_monitors();
        ADD_FAILURE() << "KWin gave a screenshot to a program no .desktop file authorises";
    } catch (const ScreenGrabError& e) {
        EXPECT_EQ(e.kind(), ScreenGrabError::Kind::failed);
        EXPECT_NE(std::string(e.what()).find(REFUSED), std::string::npos) << e.what();
    }
}

// After KWin's refusal the portal is asked, in the same session. KDE's portal backend cannot finish a screenshot
// headless here (its dialog needs Plasma's QML modules, which the machine lacks), so the portal answers with a
// failure too: the capture error gives KWin's refusal first, then the portal's answer, and no file stays behind.
TEST_F(KwinSessionUnauthorisedWithPortal, ThePortalIsAskedWhenKwinRefusesAndBothAnswersAreGiven) {
    EXPECT_TRUE(desktop_dbus::portal_screenshot_offered());
    try {
        const auto grabs = grab_monitors();
        ADD_FAILURE() << grabs.size() << " grabs: the portal backend now works here; expect one grab per output";
    } catch (const ScreenGrabError& e) {
        EXPECT_EQ(e.kind(), ScreenGrabError::Kind::failed);
        const std::string what = e.what();
        const size_t kwin = what.find("デスクトップ(KWin)がスクリーンショットを拒否しました");
        const size_t portal = what.find("スクリーンショットポータル");
        EXPECT_EQ(kwin, 0u) << what;
        EXPECT_NE(portal, std::string::npos) << what;
        EXPECT_GT(portal, kwin) << what;
    }
    EXPECT_EQ(pictures_in(session_->home()), std::vector<std::string>{});
}

// KWin 5.27 offers ext-idle-notify at version 1 only, whose notifications an idle inhibitor holds back: the figure is
// read all the same, and the log says once that it may be hidden.
TEST_F(KwinSessionUnauthorised, IdleTimeFromVersion1NotificationsWithOneWarning) {
    test::LogCapture log;
    const char* const warning = "離席中も操作中として記録されることがあります";
    std::optional<double> idle;
    const bool grew = test::BackgroundProgram::eventually(
        [&] {
            idle = seconds_since_last_input();
            return idle && *idle > 1.5;
        },
        30);
    ASSERT_TRUE(grew) << session_->log_tail();
    EXPECT_EQ(platform_idle_name(), "ext-idle-notify-v1");
    seconds_since_last_input();
    const auto lines = log.matching(warning);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[WARNING] nordvella.idle:"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("ext-idle-notify-v1"), std::string::npos) << lines[0];
}

// KWin's own screen locker answers on org.freedesktop.ScreenSaver: a seated person with away_on_lock is set away
// once the lock has lasted. A KWin of its own: a locked screen stays locked.
class KwinLock : public test::InTempDir {};

TEST_F(KwinLock, ALockedScreenSetsTheSeatedPersonAway) {
    std::unique_ptr<KwinSession> session;
    try {
        session = std::make_unique<KwinSession>(false, 1, 640, 480);
    } catch (const std::exception& e) {
        FAIL() << e.what();
    }
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [k, v] : session->env()) env.push_back(std::make_unique<ScopedEnv>(k, v));
    env.push_back(std::make_unique<ScopedEnv>("WAYLAND_DISPLAY", "wayland-k"));
    env.push_back(std::make_unique<ScopedEnv>("XDG_SESSION_TYPE", "wayland"));
    ASSERT_TRUE(test::BackgroundProgram::eventually([] { return platform_screen_locked().has_value(); }, 30))
        << session->log_tail();
    EXPECT_EQ(platform_screen_locked(), std::optional<bool>(false));
    EXPECT_EQ(platform_screen_lock_name(), "org.freedesktop.ScreenSaver");

    auto app = std::make_shared<Application>();
    app->cfg.away_on_lock = true;
    app->storage = std::make_unique<Storage>("r.db");
    const DateTime seated_at = parse_iso("2024-05-01T09:00:00");
    ASSERT_TRUE(app->presence.seat(seated_at, {}));
    IdleWatch watch(*app);
    const auto r = test::run_program({"gdbus", "call", "--session", "--dest", "org.freedesktop.ScreenSaver",
                                      "--object-path", "/ScreenSaver", "--method", "org.freedesktop.ScreenSaver.Lock"},
                                     session->home(), "", session->env(), 30);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_TRUE(test::BackgroundProgram::eventually([] { return platform_screen_locked() == true; }, 30))
        << session->log_tail();
    watch.step(add_seconds(seated_at, 60), IdleReading{std::nullopt, platform_screen_locked()});
    EXPECT_TRUE(app->presence.seated());
    watch.step(add_seconds(seated_at, 60 + LOCK_CONFIRM_SEC), IdleReading{std::nullopt, platform_screen_locked()});
    EXPECT_FALSE(app->presence.seated());
    const auto rows = app->storage->all_sessions();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].end_ts, "2024-05-01T09:01:00");  // no idle figure: from when the lock was first seen
    app->lanes.close_all();
}

}  // namespace
}  // namespace nordvella
