// ctest-labels: x11
// The built program recording two real monitors (Xorg with the dummy driver), in both delivery modes.
#include <gtest/gtest.h>

#include "core/capture/capture.hpp"
#include "core/records/storage.hpp"
#include "support/cloud_test_server.hpp"
#include "support/fixtures.hpp"
#include "support/image_file.hpp"
#include "support/rclone_remote.hpp"
#include "support/xorg_dummy.hpp"

namespace nordvella {
namespace {

using test::BackgroundProgram;
namespace fs = std::filesystem;

class Recording : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        xorg_ = new test::XorgDummy();
        xorg_->set_up_two_monitors();
        xorg_->paint(0, 0, 1920, 1200, 200, 30, 30);
        xorg_->paint(1920, 0, 1280, 1024, 30, 30, 200);
    }
    static void TearDownTestSuite() {
        delete xorg_;
        xorg_ = nullptr;
    }

    void write_config(const std::string& extra) {
        test::write_text(dir_ / "config.json",
                         R"({"capture_interval_sec": 1, "capture_jitter_sec": 0, "user_id": "staff01")" + extra + "}");
    }
    std::map<std::string, std::string> env(std::map<std::string, std::string> more = {}) {
        more["DISPLAY"] = xorg_->display();
        return more;
    }
    // Seats, waits until `done` holds (or 60 s), quits; returns the exit status.
    int seat_until(const std::function<bool()>& done, std::map<std::string, std::string> more_env = {}) {
        BackgroundProgram p({test::nordvella_binary(), "--no-tray"}, dir_.path(), env(std::move(more_env)));
        p.write_stdin("s\n");
        const bool ok = BackgroundProgram::eventually(done, 60);
        p.write_stdin("q\n");
        p.close_stdin();
        const auto status = p.wait(30);
        EXPECT_TRUE(ok) << p.err();
        return status.value_or(-1);
    }
    std::vector<ScreenshotRow> rows() {
        if (!fs::exists(dir_ / "data/nordvella.db")) return {};
        Storage s((dir_ / "data/nordvella.db").string());
        return s.all_screenshots();
    }
    bool has_both_monitors() {
        const auto r = rows();
        bool m0 = false, m1 = false;
        for (const auto& row : r) (row.monitor == 0 ? m0 : m1) = true;
        return m0 && m1;
    }

    static test::XorgDummy* xorg_;
    test::TempDir dir_;
};

test::XorgDummy* Recording::xorg_ = nullptr;

TEST_F(Recording, SharedStorageModeDeliversShotsAndTheRecordsCopy) {
    test::LocalRcloneRemote remote;
    write_config(R"(, "dry_run": false, "drive_remote": "testremote", "drive_dir": "team")");
    const int status =
        seat_until([&] { return has_both_monitors(); }, {{"RCLONE_CONFIG", remote.config_path().string()}});
    EXPECT_EQ(status, 0);
    const auto r = rows();
    ASSERT_GE(r.size(), 2u);
    for (const auto& row : r) {
        ASSERT_TRUE(fs::exists(row.path)) << row.path;
        const auto name = fs::path(row.path).filename().string();
        // Each person's shots in a folder of their own.
        EXPECT_EQ(row.drive_url, "testremote:team/staff01/" + name);
        EXPECT_TRUE(fs::exists(remote.root() / "team/staff01" / name)) << name;
        EXPECT_FALSE(row.user_id.empty());
    }
    EXPECT_TRUE(fs::exists(remote.root() / "team/records/staff01.db"));
    // The first monitor (1920 x 1200, red) is scaled to 1280 x 800; the second (1280 x 1024, blue) is kept.
    for (const auto& row : r) {
        const Image img = load_image(row.path);
        const uint8_t* px = img.row(img.height / 2) + (img.width / 2) * img.channels;
        if (row.monitor == 0) {
            EXPECT_EQ(img.width, 1280);
            EXPECT_EQ(img.height, 800);
            EXPECT_GT(px[0], 150);
            EXPECT_LT(px[2], 80);
        } else {
            EXPECT_EQ(img.width, 1280);
            EXPECT_EQ(img.height, 1024);
            EXPECT_GT(px[2], 150);
            EXPECT_LT(px[0], 80);
        }
    }
}

TEST_F(Recording, CloudModeUploadsShotsAndQueuesThemWhileTheServiceIsDown) {
    int port = 0;
    {
        test::CloudTestServer server;
        port = server.port();
        write_config(R"(, "dry_run": false, "api_token": "tok", "api_base": ")" + server.base_url() + R"(")");
        const int status = seat_until([&] { return server.requests_to("/api/screenshot").size() >= 2; });
        EXPECT_EQ(status, 0);
        const auto shots = server.requests_to("/api/screenshot");
        ASSERT_GE(shots.size(), 2u);
        EXPECT_NE(shots[0].query.find("&monitor=0&"), std::string::npos);
        EXPECT_NE(shots[1].query.find("&monitor=1&"), std::string::npos);
        EXPECT_EQ(shots[0].header("Content-Type"), "image/jpeg");
        for (const auto& row : rows()) EXPECT_EQ(row.drive_url, "cloud");
    }
    // Service down: the state cannot be read, so screenshots stay off, and the punches wait in the queue.
    const size_t before = rows().size();
    EXPECT_EQ(seat_until([&] { return true; }), 0);
    EXPECT_EQ(rows().size(), before);
    test::CloudTestServer back(port);
    BackgroundProgram p({test::nordvella_binary(), "--no-tray"}, dir_.path(), env());
    EXPECT_TRUE(BackgroundProgram::eventually([&] { return back.requests_to("/api/seat").size() >= 2; }, 30));
    p.write_stdin("q\n");
    p.close_stdin();
    EXPECT_EQ(p.wait(30), 0);
    const auto seats = back.requests_to("/api/seat");
    ASSERT_GE(seats.size(), 2u);
    EXPECT_EQ(seats[0].json()["seated"], true);
    EXPECT_EQ(seats[1].json()["seated"], false);
}

TEST_F(Recording, ScreenshotsQueuedOfflineAreSentLater) {
    // Screenshots allowed, then the service goes away between the state read and the upload.
    int port = 0;
    {
        test::CloudTestServer server;
        port = server.port();
        server.set_reply("POST", "/api/screenshot", test::CannedReply::json(503, R"({"error": "busy"})"));
        write_config(R"(, "dry_run": false, "api_token": "tok", "api_base": ")" + server.base_url() + R"(")");
        EXPECT_EQ(seat_until([&] { return has_both_monitors(); }), 0);
    }
    const size_t taken = rows().size();
    test::CloudTestServer back(port);
    EXPECT_EQ(seat_until([&] { return back.requests_to("/api/screenshot").size() >= taken; }), 0);
    EXPECT_GE(back.requests_to("/api/screenshot").size(), taken);
}

}  // namespace
}  // namespace nordvella
