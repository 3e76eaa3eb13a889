// ctest-labels: x11
// The X11 grab's fall-backs on Xvfb screens divided into two RandR monitors: a server without MIT-SHM is read through
// XGetImage, and a server that goes away under the kept connection is replaced by a fresh choice within one grab.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/linux/backends.hpp"
#include "platform/screens.hpp"
#include "support/fixtures.hpp"
#include "support/xvfb.hpp"

namespace nordvella {
namespace {

using test::ScopedEnv;
using test::Xvfb;

struct Rgb {
    int r, g, b;
};

Rgb pixel(const MonitorGrab& g, int x, int y) {
    const uint8_t* p = g.rgb.data() + (static_cast<size_t>(y) * g.width + x) * 3;
    return {p[0], p[1], p[2]};
}

void expect_colour(const MonitorGrab& g, int x, int y, Rgb want, const std::string& where) {
    const Rgb got = pixel(g, x, y);
    EXPECT_EQ(got.r, want.r) << where;
    EXPECT_EQ(got.g, want.g) << where;
    EXPECT_EQ(got.b, want.b) << where;
}

// Two 960x540 monitors side by side, each a colour of its own with a block in another.
struct Desktop {
    Rgb left, left_block, right, right_block;
};

std::unique_ptr<Xvfb> start_desktop(const Desktop& d, const std::vector<std::string>& args) {
    auto x = std::make_unique<Xvfb>(1920, 540, args);
    x->split_into_monitors(2);
    x->paint(0, 0, 960, 540, d.left.r, d.left.g, d.left.b);
    x->paint(100, 50, 200, 100, d.left_block.r, d.left_block.g, d.left_block.b);
    x->paint(960, 0, 960, 540, d.right.r, d.right.g, d.right.b);
    x->paint(960 + 700, 400, 100, 80, d.right_block.r, d.right_block.g, d.right_block.b);
    return x;
}

void expect_desktop(const std::vector<MonitorGrab>& grabs, const Desktop& d) {
    ASSERT_EQ(grabs.size(), 2u);
    for (const auto& g : grabs) {
        EXPECT_EQ(g.width, 960);
        EXPECT_EQ(g.height, 540);
        ASSERT_EQ(g.rgb.size(), size_t{960} * 540 * 3);
    }
    EXPECT_EQ(grabs[0].x, 0);
    EXPECT_EQ(grabs[1].x, 960);
    expect_colour(grabs[0], 0, 0, d.left, "left corner");
    expect_colour(grabs[0], 959, 539, d.left, "left far corner");
    expect_colour(grabs[0], 100, 50, d.left_block, "left block start");
    expect_colour(grabs[0], 299, 149, d.left_block, "left block end");
    expect_colour(grabs[0], 300, 150, d.left, "just past the left block");
    expect_colour(grabs[1], 0, 0, d.right, "right corner");
    expect_colour(grabs[1], 700, 400, d.right_block, "right block start");
    expect_colour(grabs[1], 799, 479, d.right_block, "right block end");
    expect_colour(grabs[1], 959, 539, d.right, "right far corner");
}

const Desktop FIRST{{200, 30, 40}, {20, 180, 60}, {30, 60, 210}, {240, 220, 20}};
const Desktop SECOND{{10, 120, 130}, {250, 250, 250}, {90, 10, 90}, {0, 0, 0}};

struct ShmCase {
    const char* name;
    std::vector<std::string> server_args;
    bool shm;
};

class WithAndWithoutSharedMemory : public ::testing::TestWithParam<ShmCase> {};

TEST_P(WithAndWithoutSharedMemory, EveryMonitorWithItsPixelsGrabAfterGrab) {
    const ShmCase& c = GetParam();
    const auto x = start_desktop(FIRST, c.server_args);
    ScopedEnv display("DISPLAY", x->display());
    ScopedEnv type("XDG_SESSION_TYPE", "x11");

    x11::X11Grabber grabber;
    expect_desktop(grabber.grab(), FIRST);
    EXPECT_EQ(grabber.uses_shm(), c.shm);
    // The kept connection (and segment) sees what changed since.
    x->paint(0, 0, 960, 540, SECOND.left.r, SECOND.left.g, SECOND.left.b);
    const auto again = grabber.grab();
    ASSERT_EQ(again.size(), 2u);
    expect_colour(again[0], 100, 50, SECOND.left, "left, painted over");
    expect_colour(again[1], 700, 400, FIRST.right_block, "right block, unchanged");

    // Through the chooser, which keeps its grabber for the next grab.
    EXPECT_EQ(grab_monitors().size(), 2u);
    EXPECT_EQ(detail::kept_grabber(), "Xlib/XRandR");
}

INSTANTIATE_TEST_SUITE_P(X11, WithAndWithoutSharedMemory,
                         ::testing::Values(ShmCase{"SharedMemory", {}, true},
                                           ShmCase{"NoSharedMemory", {"-extension", "MIT-SHM"}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The server under the kept connection ends and another takes its display: the next grab fails on the kept
// connection, chooses again and gives the new server's monitors, all in one call.
TEST(KeptConnection, AServerReplacedUnderItIsGrabbedAfresh) {
    // A display number far above those the other tests' servers pick (the lowest free one), so that none of them
    // takes it between the first server's end and the second's start.
    auto first = start_desktop(FIRST, {":" + std::to_string(600 + getpid() % 300)});
    const std::string name = first->display();
    ScopedEnv display("DISPLAY", name);
    ScopedEnv type("XDG_SESSION_TYPE", "x11");
    expect_desktop(grab_monitors(), FIRST);
    ASSERT_EQ(detail::kept_grabber(), "Xlib/XRandR");

    first->kill();
    first.reset();
    const auto second = start_desktop(SECOND, {name});
    ASSERT_EQ(second->display(), name);
    expect_desktop(grab_monitors(), SECOND);
}

}  // namespace
}  // namespace nordvella
