// ctest-labels: wayland
// Grabs and idle time on a real wlroots compositor (headless sway with two outputs of different sizes), and what a
// Wayland session without a usable compositor gives.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>

#include "core/capture/capture.hpp"
#include "core/util/errors.hpp"
#include "platform/idle.hpp"
#include "platform/linux/backends.hpp"
#include "platform/screens.hpp"
#include "support/fixtures.hpp"
#include "support/sway_session.hpp"

namespace nordvella {
namespace {

using test::BackgroundProgram;
using test::SwaySession;

const char* const NO_WAY = "このデスクトップでは画面を取得する方法がありません";

bool shows_background(const MonitorGrab& g) {
    const size_t i = (static_cast<size_t>(g.height / 2) * g.width + g.width / 2) * 3;
    return g.rgb.size() == static_cast<size_t>(g.width) * g.height * 3 && g.rgb[i] == SwaySession::BG_R &&
           g.rgb[i + 1] == SwaySession::BG_G && g.rgb[i + 2] == SwaySession::BG_B;
}

class OnSway : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        try {
            sway_ = new SwaySession();
        } catch (const std::exception& e) {
            start_error_ = e.what();
        }
    }
    static void TearDownTestSuite() {
        delete sway_;
        sway_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(sway_, nullptr) << start_error_;
        for (const auto& [k, v] : sway_->env()) env_.push_back(std::make_unique<test::ScopedEnv>(k, v));
        env_.push_back(std::make_unique<test::ScopedEnv>("DISPLAY", std::nullopt));
    }

    static SwaySession* sway_;
    static std::string start_error_;
    std::vector<std::unique_ptr<test::ScopedEnv>> env_;
};

SwaySession* OnSway::sway_ = nullptr;
std::string OnSway::start_error_;

TEST_F(OnSway, EveryOutputAtItsSizeAndPlaceWithTheClientsPixels) {
    std::vector<MonitorGrab> grabs;
    std::string last_error;
    // The background client paints a moment after the outputs exist.
    const bool painted = BackgroundProgram::eventually(
        [&] {
            try {
                grabs = grab_monitors();
            } catch (const ScreenGrabError& e) {
                last_error = e.what();
                return false;
            }
            return grabs.size() == 2 && shows_background(grabs[0]) && shows_background(grabs[1]);
        },
        30);
    ASSERT_TRUE(painted) << last_error << "\n" << sway_->log();
    EXPECT_EQ(grabs[0].width, 1280);
    EXPECT_EQ(grabs[0].height, 720);
    EXPECT_EQ(grabs[0].x, 0);
    EXPECT_EQ(grabs[0].y, 0);
    EXPECT_EQ(grabs[1].width, 1024);
    EXPECT_EQ(grabs[1].height, 768);
    EXPECT_EQ(grabs[1].x, 1280);
    EXPECT_EQ(grabs[1].y, 0);
    // A second grab, through the kept connection, gives the same.
    const auto again = grab_monitors();
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[1].width, 1024);

    // Through the capture pipeline: one image per monitor, in the same order.
    const auto images = capture_screens();
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[0]->width, 1280);
    EXPECT_EQ(images[1]->height, 768);
}

TEST_F(OnSway, TheChosenBackendsAreNamed) {
    std::string reason = "unchanged";
    EXPECT_TRUE(screen_capture_available(&reason));
    EXPECT_EQ(reason, "");
    EXPECT_EQ(screen_capture_name(), "wlr-screencopy");
    const std::string idle = platform_idle_name();
    EXPECT_TRUE(idle == "ext-idle-notify-v1" || idle == "org_kde_kwin_idle") << idle;
}

TEST_F(OnSway, IdleRisesFallsOnInputAndRisesAgain) {
    auto idle = [] { return platform_idle_seconds().value_or(-1); };
    double seen = 0;
    ASSERT_TRUE(BackgroundProgram::eventually([&] { return (seen = idle()) > 1.5; }, 30)) << seen;
    // Without input the figure only grows; any lower reading shows the compositor saw the pointer move.
    const double before = idle();
    sway_->swaymsg({"seat", "seat0", "cursor", "move", "10", "10"});
    EXPECT_TRUE(BackgroundProgram::eventually([&] { return (seen = idle()) < before; }, 20))
        << "before " << before << ", now " << seen;
    EXPECT_GE(seen, 0.0);
    EXPECT_TRUE(BackgroundProgram::eventually([&] { return (seen = idle()) > 1.5; }, 30)) << seen;
}

size_t open_descriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

TEST_F(OnSway, RepeatedGrabsLeaveNoDescriptorOpen) {
    ASSERT_NO_THROW(grab_monitors());
    const size_t before = open_descriptors();
    for (int i = 0; i < 20; ++i) ASSERT_NO_THROW(grab_monitors());
    EXPECT_EQ(open_descriptors(), before);
}

// A monitor turned on its side is seen upright by its user: the shot has the size (and content) the user sees.
TEST_F(OnSway, ARotatedOutputIsGrabbedAsTheUserSeesIt) {
    sway_->swaymsg({"output", "HEADLESS-1", "transform", "90"});
    std::vector<MonitorGrab> grabs;
    std::string error;
    const bool upright = BackgroundProgram::eventually(
        [&] {
            try {
                grabs = grab_monitors();
            } catch (const ScreenGrabError& e) {
                error = e.what();
                return false;
            }
            return !grabs.empty() && grabs[0].width == 720 && grabs[0].height == 1280;
        },
        10);
    sway_->swaymsg({"output", "HEADLESS-1", "transform", "normal"});
    ASSERT_FALSE(grabs.empty()) << error;
    EXPECT_TRUE(upright) << "output rotated by 90 degrees grabbed as " << grabs[0].width << "x" << grabs[0].height;
}

// The compositor ends and starts again between two grabs: the kept connection fails, and the same grab chooses
// afresh and gives every output of the new compositor.
TEST_F(OnSway, ACompositorRestartedBetweenTwoGrabs) {
    ASSERT_NO_THROW(grab_monitors());
    ASSERT_EQ(detail::kept_grabber(), "wlr-screencopy");
    sway_->stop();
    sway_->start();
    std::vector<MonitorGrab> grabs;
    try {
        grabs = grab_monitors();
    } catch (const ScreenGrabError& e) {
        FAIL() << "the first grab after the restart failed: " << e.what() << "\n" << sway_->log();
    }
    ASSERT_EQ(grabs.size(), 2u);
    EXPECT_EQ(grabs[0].width, 1280);
    EXPECT_EQ(grabs[1].width, 1024);
    EXPECT_EQ(grabs[1].x, 1280);
    // The background client of the new compositor paints a moment later.
    EXPECT_TRUE(BackgroundProgram::eventually(
        [&] {
            grabs = grab_monitors();
            return grabs.size() == 2 && shows_background(grabs[0]) && shows_background(grabs[1]);
        },
        30));
}

// A Wayland session whose compositor cannot be used: a clear capture error, soon, never an empty shot.
class NoUsableCompositor : public ::testing::Test {
protected:
    test::TempDir dir_;
    test::ScopedEnv type_{"XDG_SESSION_TYPE", "wayland"};
    test::ScopedEnv runtime_{"XDG_RUNTIME_DIR", dir_.str()};
    test::ScopedEnv display_{"DISPLAY", std::nullopt};
};

TEST_F(NoUsableCompositor, NoCompositorAtAll) {
    test::ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-7");
    try {
        grab_monitors();
        ADD_FAILURE() << "no error";
    } catch (const ScreenGrabError& e) {
        EXPECT_EQ(e.kind(), ScreenGrabError::Kind::failed);
        EXPECT_NE(std::string(e.what()).find(NO_WAY), std::string::npos) << e.what();
    }
    std::string reason;
    EXPECT_FALSE(screen_capture_available(&reason));
    EXPECT_NE(reason.find(NO_WAY), std::string::npos) << reason;
    try {
        capture_screens();
        ADD_FAILURE() << "no error";
    } catch (const CaptureError& e) {
        EXPECT_EQ(std::string(e.what()).rfind(std::string("スクリーンショット撮影に失敗しました: ") + NO_WAY, 0), 0u)
            << e.what();
    }
}

TEST_F(NoUsableCompositor, ACompositorThatNeverAnswers) {
    // A socket that takes connections into its backlog and never reads them.
    const std::string path = (dir_ / "wayland-hung").string();
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(fd, 8), 0);
    test::ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-hung");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(grab_monitors(), ScreenGrabError);
    // Bounded by the wait for the compositor's answer, not by the compositor.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    close(fd);
}

}  // namespace
}  // namespace nordvella
