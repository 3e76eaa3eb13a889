// ctest-labels: wayland kwin
// KWin's ScreenShot2 on a real headless KWin with two virtual outputs: grabs for a program its .desktop file
// authorises, the refusal for one it does not.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/linux/desktop_dbus.hpp"
#include "support/fixtures.hpp"
#include "support/kwin_session.hpp"

namespace nordvella {
namespace {

using test::KwinSession;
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

}  // namespace
}  // namespace nordvella
