// ctest-labels: x11
// Real captures from a real X server with two RandR monitors of different sizes.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include "core/capture/capture.hpp"
#include "core/util/errors.hpp"
#include "platform/screens.hpp"
#include "support/fixtures.hpp"
#include "support/image_file.hpp"
#include "support/xorg_dummy.hpp"

namespace nordvella {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;
using test::XorgDummy;

struct Rgb {
    int r, g, b;
};

// Desktop layout: monitor 0 is 1920x1200 at 0,0, monitor 1 is 1280x1024 at 1920,0.
constexpr Rgb MON0{200, 30, 40}, MON0_BLOCK{20, 180, 60}, MON1{30, 60, 210}, MON1_BLOCK{240, 220, 20};

Rgb pixel(const Image& img, int x, int y) {
    const uint8_t* p = img.row(y) + static_cast<size_t>(x) * img.channels;
    return {p[0], p[1], p[2]};
}

void expect_colour(const Image& img, int x, int y, Rgb want, int tolerance, const std::string& where) {
    const Rgb got = pixel(img, x, y);
    EXPECT_NEAR(got.r, want.r, tolerance) << where;
    EXPECT_NEAR(got.g, want.g, tolerance) << where;
    EXPECT_NEAR(got.b, want.b, tolerance) << where;
}

DateTime tick_time() {
    DateTime t;
    t.year = 2024, t.month = 5, t.day = 1, t.hour = 9, t.minute = 30, t.second = 5;
    return t;
}

class TwoMonitors : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new XorgDummy();
        server_->set_up_two_monitors();
        server_->paint(0, 0, 1920, 1200, MON0.r, MON0.g, MON0.b);
        server_->paint(100, 100, 300, 200, MON0_BLOCK.r, MON0_BLOCK.g, MON0_BLOCK.b);
        server_->paint(1920, 0, 1280, 1024, MON1.r, MON1.g, MON1.b);
        server_->paint(1920 + 1000, 800, 200, 150, MON1_BLOCK.r, MON1_BLOCK.g, MON1_BLOCK.b);
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override { display_ = std::make_unique<ScopedEnv>("DISPLAY", server_->display()); }

    static XorgDummy* server_;
    std::unique_ptr<ScopedEnv> display_;
};
XorgDummy* TwoMonitors::server_ = nullptr;

TEST_F(TwoMonitors, TheServerReallyHasTwoMonitors) {
    const std::string listed = server_->list_monitors();
    EXPECT_NE(listed.find("Monitors: 2"), std::string::npos) << listed;
}

TEST_F(TwoMonitors, CaptureFromAWorkerThreadGivesEachMonitorInOrderAtFullSize) {
    auto images = std::async(std::launch::async, [] { return capture_screens(); }).get();
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[0]->width, 1920);
    EXPECT_EQ(images[0]->height, 1200);
    EXPECT_EQ(images[1]->width, 1280);
    EXPECT_EQ(images[1]->height, 1024);
    for (const auto& img : images) {
        EXPECT_EQ(img->channels, 3);
        EXPECT_EQ(img->pixels.size(), static_cast<size_t>(img->width) * img->height * 3);
    }
    // Exact colours: the grab converts the server's pixels without loss.
    expect_colour(*images[0], 0, 0, MON0, 0, "monitor 0 corner");
    expect_colour(*images[0], 1919, 1199, MON0, 0, "monitor 0 far corner");
    expect_colour(*images[0], 100, 100, MON0_BLOCK, 0, "monitor 0 block start");
    expect_colour(*images[0], 399, 299, MON0_BLOCK, 0, "monitor 0 block end");
    expect_colour(*images[0], 400, 300, MON0, 0, "monitor 0 just past the block");
    // Monitor 1 starts at its own origin, not at the desktop's.
    expect_colour(*images[1], 0, 0, MON1, 0, "monitor 1 corner");
    expect_colour(*images[1], 1279, 1023, MON1, 0, "monitor 1 far corner");
    expect_colour(*images[1], 1000, 800, MON1_BLOCK, 0, "monitor 1 block start");
    expect_colour(*images[1], 1199, 949, MON1_BLOCK, 0, "monitor 1 block end");
}

TEST_F(TwoMonitors, GrabsCarryTheirDesktopPositions) {
    const auto grabs = grab_monitors();
    ASSERT_EQ(grabs.size(), 2u);
    EXPECT_EQ(grabs[0].x, 0);
    EXPECT_EQ(grabs[0].y, 0);
    EXPECT_EQ(grabs[1].x, 1920);
    EXPECT_EQ(grabs[1].y, 0);
}

TEST_F(TwoMonitors, ThePipelineWritesOneCorrectJpegPerMonitor) {
    TempDir dir;
    const auto images = std::async(std::launch::async, [] { return capture_screens(); }).get();
    ASSERT_EQ(images.size(), 2u);
    std::vector<std::string> paths;
    for (size_t i = 0; i < images.size(); ++i)
        paths.push_back(save_capture(compress_jpeg(*maybe_blur(images[i], false, 8)), (dir / "shots").string(),
                                     "staff01", tick_time(), static_cast<int>(i)));
    EXPECT_EQ(fs::path(paths[0]).filename(), "staff01_20240501_093005_mon0.jpg");
    EXPECT_EQ(fs::path(paths[1]).filename(), "staff01_20240501_093005_mon1.jpg");

    const Image first = load_image(paths[0]);
    const Image second = load_image(paths[1]);
    // 1920x1200 scales to 1280x800; 1280x1024 keeps its size.
    EXPECT_EQ(first.width, 1280);
    EXPECT_EQ(first.height, 800);
    EXPECT_EQ(second.width, 1280);
    EXPECT_EQ(second.height, 1024);
    expect_colour(first, 20, 20, MON0, 8, "monitor 0 background");
    expect_colour(first, 166, 133, MON0_BLOCK, 8, "monitor 0 block, scaled by 2/3");
    expect_colour(second, 20, 20, MON1, 8, "monitor 1 background");
    expect_colour(second, 1100, 875, MON1_BLOCK, 8, "monitor 1 block");
}

TEST_F(TwoMonitors, BlurredShotsSoftenTheEdges) {
    const auto images = capture_screens();
    ASSERT_FALSE(images.empty());
    const ImagePtr blurred = maybe_blur(images[0], true, 8);
    // Across the block's left edge (x = 100) the colour now changes gradually.
    const int y = 200;
    EXPECT_LT(pixel(*blurred, 92, y).g, pixel(*blurred, 100, y).g);
    EXPECT_LT(pixel(*blurred, 100, y).g, pixel(*blurred, 108, y).g);
    EXPECT_GT(pixel(*blurred, 100, y).g, MON0.g + 40);
    EXPECT_LT(pixel(*blurred, 100, y).g, MON0_BLOCK.g - 40);
}

// The program ends (like main returning) while a detached thread is inside a grab, as a proof shot may be at quit.
const bool exit_while_grabbing_job = test::add_child_job("exit-while-grabbing", [] {
    static std::atomic<int> started{0};
    std::thread([] {
        for (;;) {
            ++started;
            try {
                grab_monitors();
            } catch (...) {
            }
        }
    }).detach();
    while (started.load() < 3) std::this_thread::yield();
    std::exit(0);
    return 0;
});

TEST_F(TwoMonitors, EndingTheProgramDuringAGrabIsClean) {
    ASSERT_TRUE(exit_while_grabbing_job);
    for (int round = 0; round < 12; ++round) {
        const int pid = test::start_child_job("exit-while-grabbing");
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "round " << round << ": ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0) << "round " << round;
    }
}

TEST_F(TwoMonitors, TwoThreadsMayCaptureAtTheSameTime) {
    auto a = std::async(std::launch::async, [] { return capture_screens().size(); });
    auto b = std::async(std::launch::async, [] { return capture_screens().size(); });
    EXPECT_EQ(a.get(), 2u);
    EXPECT_EQ(b.get(), 2u);
}

// A server of its own, since these tests change the monitors and finally stop it.
TEST(MonitorChanges, OneMonitorThenNoneThenNoServer) {
    XorgDummy server;
    ScopedEnv display("DISPLAY", server.display());

    server.set_monitors({{"DUMMY1", 1024, 768, 0, 0}});
    auto images = capture_screens();
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0]->width, 1024);
    EXPECT_EQ(images[0]->height, 768);

    server.set_monitors({});
    try {
        capture_screens();
        ADD_FAILURE() << "capture succeeded without an active monitor";
    } catch (const CaptureError& e) {
        EXPECT_STREQ(e.what(), "利用可能なモニタが見つかりません。ディスプレイが接続されているか確認してください。");
    }

    server.stop();
    try {
        capture_screens();
        ADD_FAILURE() << "capture succeeded after the server stopped";
    } catch (const CaptureError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("スクリーンショット撮影に失敗しました: cannot open X display", 0), 0u)
            << e.what();
    }
}

}  // namespace
}  // namespace nordvella
