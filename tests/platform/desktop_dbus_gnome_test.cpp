// ctest-labels: wayland gnome
// The screenshot portal and Mutter's idle monitor on a real headless GNOME Shell 43 with two virtual monitors of
// different sizes; and every service reported missing when there is no session bus.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/desktop_dbus.hpp"
#include "support/fixtures.hpp"
#include "support/gnome_session.hpp"

namespace nordvella {
namespace {

using test::GnomeSession;
using test::pictures_in;
using test::ScopedEnv;
using test::TempDir;

class GnomeDesktop : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        try {
            session_ = new GnomeSession({{1280, 720}, {1024, 768}});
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
        bus_ = std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", session_->bus_address());
    }

    static GnomeSession* session_;
    static std::string* start_error_;
    std::unique_ptr<ScopedEnv> bus_;
};
GnomeSession* GnomeDesktop::session_ = nullptr;
std::string* GnomeDesktop::start_error_ = nullptr;

TEST_F(GnomeDesktop, OffersThePortalAndMutterButNotKwin) {
    EXPECT_TRUE(desktop_dbus::portal_screenshot_offered());
    EXPECT_TRUE(desktop_dbus::mutter_idle_offered());
    EXPECT_FALSE(desktop_dbus::kwin_screenshot_offered());
}

TEST_F(GnomeDesktop, PortalGrantedGivesOneGrabPerMonitorAndLeavesNoFile) {
    session_->set_screenshot_permission(true);
    std::vector<MonitorGrab> grabs;
    try {
        grabs = desktop_dbus::portal_grab_monitors();
    } catch (const ScreenGrabError& e) {
        std::string files;
        for (const auto& f : pictures_in(session_->home())) files += f + " ";
        FAIL() << e.what() << "\nfiles in the home: " << files << "\n" << session_->log_tail();
    }
    ASSERT_EQ(grabs.size(), 2u);
    EXPECT_EQ(grabs[0].width, 1280);
    EXPECT_EQ(grabs[0].height, 720);
    EXPECT_EQ(grabs[0].x, 0);
    EXPECT_EQ(grabs[1].width, 1024);
    EXPECT_EQ(grabs[1].height, 768);
    EXPECT_EQ(grabs[1].x, 1280);
    for (const MonitorGrab& g : grabs) EXPECT_EQ(g.rgb.size(), static_cast<size_t>(g.width) * g.height * 3);
    EXPECT_EQ(pictures_in(session_->home()), std::vector<std::string>{});
}

TEST_F(GnomeDesktop, PortalDeniedIsARefusalAndLeavesNoFile) {
    session_->set_screenshot_permission(false);
    try {
        desktop_dbus::portal_grab_monitors();
        ADD_FAILURE() << "the portal gave a screenshot the permission store denies";
    } catch (const ScreenGrabError& e) {
        EXPECT_EQ(e.kind(), ScreenGrabError::Kind::failed);
        const std::string what = e.what();
        EXPECT_NE(what.find("スクリーンショットを拒否しました"), std::string::npos) << what;
    }
    EXPECT_EQ(pictures_in(session_->home()), std::vector<std::string>{});
}

// Polls the idle time until `pred` holds for it; the last reading, or nothing when the time ran out.
std::optional<double> await_idle(const std::function<bool(double)>& pred, double timeout_sec) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_sec);
    while (std::chrono::steady_clock::now() < deadline) {
        const std::optional<double> idle = desktop_dbus::mutter_idle_seconds();
        if (idle && pred(*idle)) return idle;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
}

TEST_F(GnomeDesktop, MutterIdleTimeGrowsAndResetsOnPointerMotion) {
    const std::optional<double> idle = await_idle([](double s) { return s >= 1.5; }, 30);
    ASSERT_TRUE(idle) << "the idle time never reached 1.5 s";
    session_->move_pointer(10, 10);
    const std::optional<double> after = await_idle([&](double s) { return s < 1.0 && s < *idle; }, 10);
    EXPECT_TRUE(after) << "the idle time did not start again after the pointer moved";
    // And it grows again from there.
    EXPECT_TRUE(await_idle([&](double s) { return s > *after; }, 10));
}

// What the portal names as its picture is opened without waiting: a FIFO in its place is refused at once.
TEST(PortalFile, OnlyARegularFileIsOpenedAndAFifoNeverHoldsTheCaller) {
    TempDir dir;
    test::write_text(dir / "shot.png", "picture");
    ASSERT_EQ(mkfifo((dir / "fifo.png").c_str(), 0600), 0);
    const int fd = desktop_dbus::detail::open_regular_file((dir / "shot.png").string());
    EXPECT_GE(fd, 0);
    char c = 0;
    EXPECT_EQ(read(fd, &c, 1), 1) << "the descriptor reads normally";
    close(fd);
    EXPECT_THROW(desktop_dbus::detail::open_regular_file((dir / "fifo.png").string()), ScreenGrabError);
    EXPECT_THROW(desktop_dbus::detail::open_regular_file((dir / "missing.png").string()), ScreenGrabError);
}

// Appends a PNG chunk with its length and check sum.
void add_chunk(std::vector<uint8_t>& png, const char* type, const std::vector<uint8_t>& data) {
    const auto put32 = [&](uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) png.push_back(static_cast<uint8_t>(v >> shift));
    };
    put32(static_cast<uint32_t>(data.size()));
    const size_t start = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    uint32_t crc = 0xffffffffu;
    for (size_t i = start; i < png.size(); ++i) {
        crc ^= png[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    put32(crc ^ 0xffffffffu);
}

// A small PNG whose header claims a picture of `width` x `height`: its pixels are never there.
std::vector<uint8_t> png_header(uint32_t width, uint32_t height) {
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<uint8_t> ihdr;
    for (uint32_t v : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8) ihdr.push_back(static_cast<uint8_t>(v >> shift));
    for (uint8_t b : {8, 2, 0, 0, 0}) ihdr.push_back(b);  // 8-bit RGB
    add_chunk(png, "IHDR", ihdr);
    add_chunk(png, "IDAT", {});
    add_chunk(png, "IEND", {});
    return png;
}

TEST(PortalFile, APictureLargerThanTheLimitIsRefusedBeforeDecoding) {
    struct Case {
        uint32_t width, height;
        int max_width, max_height;
        bool accepted;
    };
    const Case cases[] = {
        {2560, 1440, 16384, 16384, true},       {16384, 16384, 16384, 16384, true},
        {60000, 60000, 16384, 16384, false},    {16385, 10, 16384, 16384, false},
        {1920, 1080, 1920 * 4, 1080 * 4, true}, {1920, 4321, 1920 * 4, 1080 * 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        const auto png = png_header(c.width, c.height);
        if (c.accepted) {
            EXPECT_NO_THROW(desktop_dbus::detail::check_png_size(png, c.max_width, c.max_height));
        } else {
            EXPECT_THROW(desktop_dbus::detail::check_png_size(png, c.max_width, c.max_height), ScreenGrabError);
        }
    }
}

TEST(DesktopDbusWithoutBus, NothingIsOfferedAndGrabsFail) {
    TempDir dir;
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());
    EXPECT_FALSE(desktop_dbus::kwin_screenshot_offered());
    EXPECT_FALSE(desktop_dbus::portal_screenshot_offered());
    EXPECT_FALSE(desktop_dbus::mutter_idle_offered());
    EXPECT_EQ(desktop_dbus::mutter_idle_seconds(), std::nullopt);
    for (const auto& grab : {desktop_dbus::kwin_grab_monitors, desktop_dbus::portal_grab_monitors}) {
        try {
            grab();
            ADD_FAILURE() << "a grab without a session bus succeeded";
        } catch (const ScreenGrabError& e) {
            EXPECT_EQ(e.kind(), ScreenGrabError::Kind::failed) << e.what();
        }
    }
}

}  // namespace
}  // namespace nordvella
