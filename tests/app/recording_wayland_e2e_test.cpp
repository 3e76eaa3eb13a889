// ctest-labels: wayland
// The built program recording both outputs of a real Wayland compositor (headless sway), and its set-up report
// naming the mechanisms it found there.
#include <gtest/gtest.h>

#include <csignal>

#include "core/capture/capture.hpp"
#include "core/records/storage.hpp"
#include "core/util/errors.hpp"
#include "platform/screens.hpp"
#include "support/fixtures.hpp"
#include "support/image_file.hpp"
#include "support/sway_session.hpp"
#include "support/xvfb.hpp"

namespace nordvella {
namespace {

using test::BackgroundProgram;
using test::SwaySession;
namespace fs = std::filesystem;

TEST(RecordingOnWayland, SeatedRunRecordsEveryOutputAndCheckNamesTheBackends) {
    SwaySession sway;
    test::TempDir dir;
    test::write_text(dir / "config.json",
                     R"({"capture_interval_sec": 1, "capture_jitter_sec": 0, "user_id": "staff01"})");
    auto env = sway.env();
    env["DISPLAY"] = "";
    {
        // The background client paints a moment after the outputs exist: wait for it before recording.
        std::vector<std::unique_ptr<test::ScopedEnv>> here;
        for (const auto& [k, v] : env) here.push_back(std::make_unique<test::ScopedEnv>(k, v));
        ASSERT_TRUE(BackgroundProgram::eventually(
            [] {
                try {
                    const auto images = capture_screens();
                    const auto& last = *images.back();
                    return images.size() == 2 && last.row(last.height / 2)[0] == SwaySession::BG_R;
                } catch (const CaptureError&) {
                    return false;
                }
            },
            30))
            << sway.log();
    }

    const auto check = test::run_program({test::nordvella_binary(), "--check"}, dir.path(), "", env, 60);
    EXPECT_EQ(check.exit_code, 0) << check.err;
    EXPECT_NE(check.out.find("✅ wlr-screencopy(画面撮影): OK"), std::string::npos) << check.out;
    EXPECT_NE(check.out.find("✅ 無操作時間       : "), std::string::npos) << check.out;

    const fs::path db = dir / "data/nordvella.db";
    auto rows = [&] {
        if (!fs::exists(db)) return std::vector<ScreenshotRow>{};
        Storage s(db.string());
        return s.all_screenshots();
    };
    auto both = [&] {
        bool m0 = false, m1 = false;
        for (const auto& r : rows()) (r.monitor == 0 ? m0 : m1) = true;
        return m0 && m1;
    };
    BackgroundProgram p({test::nordvella_binary(), "--no-tray"}, dir.path(), env);
    p.write_stdin("s\n");
    const bool recorded = BackgroundProgram::eventually(both, 60);
    p.write_stdin("q\n");
    p.close_stdin();
    EXPECT_EQ(p.wait(30), 0);
    ASSERT_TRUE(recorded) << p.err() << "\n" << sway.log();

    for (const auto& row : rows()) {
        ASSERT_TRUE(fs::exists(row.path)) << row.path;
        const Image img = load_image(row.path);
        EXPECT_EQ(img.width, row.monitor == 0 ? 1280 : 1024) << row.path;
        EXPECT_EQ(img.height, row.monitor == 0 ? 720 : 768) << row.path;
        // JPEG keeps the background colour within a few steps.
        const uint8_t* px = img.row(img.height / 2) + (img.width / 2) * img.channels;
        EXPECT_NEAR(px[0], SwaySession::BG_R, 6);
        EXPECT_NEAR(px[1], SwaySession::BG_G, 6);
        EXPECT_NEAR(px[2], SwaySession::BG_B, 6);
    }
}

// The bar keeps its place only as an X11 window: through XWayland when there is one, else natively with a warning.
TEST(RecordingOnWayland, TheBarGoesThroughXWaylandWhenThereIsOne) {
    SwaySession sway;
    test::Xvfb xwayland;  // stands in for the session's XWayland
    const char* const NATIVE = "XWayland がないため Wayland で直接表示します。バーは表示位置を保てません";
    struct Case {
        const char* what;
        bool with_x;
    };
    for (const Case c : {Case{"with XWayland", true}, Case{"without XWayland", false}}) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        test::write_text(dir / "config.json", R"({"dry_run": false})");
        auto env = sway.env();
        env["DISPLAY"] = c.with_x ? xwayland.display() : "";
        env["QT_QPA_PLATFORM"] = "";
        env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent";
        BackgroundProgram p({test::nordvella_binary()}, dir.path(), env);
        if (c.with_x) {
            EXPECT_TRUE(test::wait_for_window(xwayland, "Nordvella", 30)) << p.err();
        } else {
            EXPECT_TRUE(BackgroundProgram::eventually([&] { return p.err().find(NATIVE) != std::string::npos; }, 30))
                << p.err();
        }
        EXPECT_TRUE(BackgroundProgram::eventually(
            [&] { return p.err().find("フローティングバー起動") != std::string::npos; }, 30))
            << p.err();
        p.signal(SIGTERM);
        EXPECT_EQ(p.wait(30), 128 + SIGTERM) << p.err();
        if (c.with_x) {
            EXPECT_EQ(p.err().find(NATIVE), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace nordvella
