// Proof shots: taken from a real X server with two monitors, sent to the local stand-in of the service (or
// queued when it is down), and discarded.
// ctest-labels: x11
#include "core/capture/proof.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "core/capture/capture.hpp"
#include "core/delivery/cloud_client.hpp"
#include "core/util/errors.hpp"
#include "support/cloud_test_server.hpp"
#include "support/fixtures.hpp"
#include "support/image_file.hpp"
#include "support/xorg_dummy.hpp"

namespace nordvella {
namespace {

namespace fs = std::filesystem;

const DateTime WHEN = parse_iso("2024-05-01T09:30:05");

// Width of the band of grey between the black and the white half of a row: blur widens it.
int soft_edge_width(const Image& img, int y) {
    int n = 0;
    for (int x = 0; x < img.width; ++x) {
        const int v = img.row(y)[x * img.channels];
        if (v > 40 && v < 215) ++n;
    }
    return n;
}

class ProofShots : public test::InTempDir {
protected:
    static void SetUpTestSuite() {
        xorg_ = new test::XorgDummy();
        xorg_->set_up_two_monitors();
        // Monitor 0: black left half, white right half; monitor 1: plain blue.
        xorg_->paint(0, 0, 960, 1200, 0, 0, 0);
        xorg_->paint(960, 0, 960, 1200, 255, 255, 255);
        xorg_->paint(1920, 0, 1280, 1024, 30, 30, 200);
    }
    static void TearDownTestSuite() {
        delete xorg_;
        xorg_ = nullptr;
    }
    void SetUp() override {
        test::InTempDir::SetUp();
        display_ = std::make_unique<test::ScopedEnv>("DISPLAY", xorg_->display());
        cfg.user_id = "staff01";
    }

    static test::XorgDummy* xorg_;
    std::unique_ptr<test::ScopedEnv> display_;
    Config cfg;
};
test::XorgDummy* ProofShots::xorg_ = nullptr;

TEST_F(ProofShots, OneFilePerMonitorNamedAfterUserTimeAndMonitor) {
    const auto shots = take_proof_shots(cfg, WHEN);
    ASSERT_EQ(shots.size(), 2u);
    const char* names[] = {"staff01_20240501_093005_mon0_proof.jpg", "staff01_20240501_093005_mon1_proof.jpg"};
    for (size_t i = 0; i < shots.size(); ++i) {
        EXPECT_EQ(shots[i].path, (fs::path("data/screenshots") / names[i]).string());  // relative, as joined
        EXPECT_EQ(shots[i].monitor, static_cast<int64_t>(i));
        EXPECT_EQ(shots[i].ts, WHEN);
        EXPECT_TRUE(fs::exists(shots[i].path));
    }
    const Image first = load_image(shots[0].path);
    EXPECT_EQ(first.width, 1280);  // 1920 wide, scaled like every screenshot
    EXPECT_EQ(first.height, 800);
    const Image second = load_image(shots[1].path);
    EXPECT_EQ(second.width, 1280);
    EXPECT_EQ(second.height, 1024);
    EXPECT_NEAR(second.row(500)[640 * 3 + 2], 200, 12);  // blue monitor
    // Nothing recorded: no database was even opened.
    EXPECT_FALSE(fs::exists("data/nordvella.db"));
}

TEST_F(ProofShots, BlurSettingBlursTheFiles) {
    const auto sharp = take_proof_shots(cfg, WHEN);
    const int sharp_edge = soft_edge_width(load_image(sharp[0].path), 400);
    cfg.blur_enabled = true;
    cfg.blur_strength = 8;
    const auto blurred = take_proof_shots(cfg, WHEN);  // the same second: a name of its own
    EXPECT_EQ(fs::path(blurred[0].path).filename(), "staff01_20240501_093005_mon0_proof_2.jpg");
    const int blurred_edge = soft_edge_width(load_image(blurred[0].path), 400);
    EXPECT_GT(blurred_edge, sharp_edge + 8) << sharp_edge << " vs " << blurred_edge;
}

// Presses of the same second each own their files: discarding one never touches another's, and a later press
// never writes over a shot that was already sent.
TEST_F(ProofShots, EachPressOfTheSameSecondOwnsItsFiles) {
    const auto first = take_proof_shots(cfg, WHEN);
    const auto second = take_proof_shots(cfg, WHEN);
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(fs::path(first[1].path).filename(), "staff01_20240501_093005_mon1_proof.jpg");
    EXPECT_EQ(fs::path(second[1].path).filename(), "staff01_20240501_093005_mon1_proof_2.jpg");
    const std::string kept = test::read_text(second[0].path);
    discard_proof_shots(first);
    for (const auto& s : first) EXPECT_FALSE(fs::exists(s.path));
    EXPECT_EQ(test::read_text(second[0].path), kept);

    // The second press is sent: its files stay with their rows; the next press of that second leaves them alone,
    // and the first press's names are free again.
    Storage storage("data/nordvella.db");
    send_proof_shots(nullptr, storage, std::nullopt, second);
    const auto third = take_proof_shots(cfg, WHEN);
    EXPECT_EQ(fs::path(third[0].path).filename(), "staff01_20240501_093005_mon0_proof.jpg");
    const auto fourth = take_proof_shots(cfg, WHEN);
    EXPECT_EQ(fs::path(fourth[0].path).filename(), "staff01_20240501_093005_mon0_proof_3.jpg");
    discard_proof_shots(third);
    discard_proof_shots(fourth);
    EXPECT_EQ(test::read_text(second[0].path), kept);
    storage.close();
}

// A press whose files could not be written gave its names back at once; declining its preview afterwards touches
// no file, even when a later press of the same second has taken and written those very names since.
TEST_F(ProofShots, DecliningAFailedPressLeavesALaterPressAlone) {
    ProofPress failed = grab_proof_press(cfg, WHEN);
    ASSERT_EQ(failed.shots.size(), 2u);
    fs::create_directories(failed.shots[0].path + "/x");  // the file cannot be written there
    write_proof_files(failed);
    EXPECT_ANY_THROW(failed.written.get());
    for (const auto& s : failed.shots) EXPECT_FALSE(proof_file_held(s.path)) << s.path;
    fs::remove_all(failed.shots[0].path);

    ProofPress later = grab_proof_press(cfg, WHEN);
    write_proof_files(later);
    later.written.get();
    ASSERT_EQ(later.shots.size(), 2u);
    EXPECT_EQ(later.shots[0].path, failed.shots[0].path);  // the names given back
    discard_proof_press(failed);
    for (const auto& s : later.shots) {
        EXPECT_TRUE(fs::exists(s.path)) << s.path;
        EXPECT_TRUE(proof_file_held(s.path)) << s.path;
    }
    discard_proof_press(later);
}

// A press whose preview is still open (over a weekend, or past midnight with a short retention) has no row yet:
// the purge of unrecorded files leaves its shots, and a write of them in progress, alone.
TEST_F(ProofShots, PurgeLeavesAnOpenPressAlone) {
    const auto shots = take_proof_shots(cfg, WHEN);  // dated long before the retention's cut-off
    ASSERT_EQ(shots.size(), 2u);
    const fs::path first(shots[0].path);
    const fs::path writing = first.parent_path() / ("." + first.filename().string() + ".ab12.tmp");
    test::write_text(writing, "x");
    fs::last_write_time(writing, fs::file_time_type::clock::now() - std::chrono::hours(25));
    Storage storage("data/nordvella.db");
    EXPECT_EQ(storage.purge_unrecorded_files(cfg.screenshot_dir, 60), 0);
    for (const auto& s : shots) EXPECT_TRUE(fs::exists(s.path)) << s.path;
    EXPECT_TRUE(fs::exists(writing));

    // Sent, the rows keep them; the torn write of a press that is over goes.
    send_proof_shots(nullptr, storage, std::nullopt, shots);
    EXPECT_EQ(storage.purge_unrecorded_files(cfg.screenshot_dir, 60), 1);
    for (const auto& s : shots) EXPECT_TRUE(fs::exists(s.path)) << s.path;
    EXPECT_FALSE(fs::exists(writing));
    storage.close();
}

TEST_F(ProofShots, CaptureErrorGoesToTheCaller) {
    test::ScopedEnv no_display("DISPLAY", std::nullopt);
    EXPECT_THROW(take_proof_shots(cfg, WHEN), CaptureError);
    EXPECT_FALSE(fs::exists("data/screenshots"));
}

// Sending and discarding need no screen: files made here stand in for the shots.
class ProofSending : public test::InTempDir {
protected:
    void SetUp() override {
        test::InTempDir::SetUp();
        storage = std::make_unique<Storage>("data/nordvella.db");
        for (int m = 0; m < 2; ++m) {
            const std::string path = "data/screenshots/" + proof_file_name("staff01", WHEN, m);
            test::write_text(path, "jpeg bytes " + std::to_string(m));
            shots.push_back({path, m, WHEN});
        }
    }
    void TearDown() override {
        storage.reset();
        test::InTempDir::TearDown();
    }
    std::unique_ptr<Storage> storage;
    std::vector<ProofShot> shots;
};

TEST_F(ProofSending, AcceptedByTheServiceWithKindProof) {
    test::LogCapture logs;
    test::CloudTestServer server;
    CloudClient client(server.base_url(), "device-token", "data/cloud_queue.db");
    const int64_t sid = storage->start_session("staff01", WHEN);
    EXPECT_EQ(send_proof_shots(&client, *storage, sid, shots), 2);
    const auto uploads = server.requests_to("/api/screenshot");
    ASSERT_EQ(uploads.size(), 2u);
    for (int m = 0; m < 2; ++m) {
        EXPECT_NE(uploads[m].query.find("monitor=" + std::to_string(m)), std::string::npos);
        EXPECT_NE(uploads[m].query.find("diff=0.0"), std::string::npos);
        EXPECT_NE(uploads[m].query.find("kind=proof"), std::string::npos);
        EXPECT_EQ(uploads[m].body, "jpeg bytes " + std::to_string(m));
    }
    const auto rows = storage->all_screenshots();
    ASSERT_EQ(rows.size(), 2u);
    for (int m = 0; m < 2; ++m) {
        EXPECT_EQ(rows[m].session_id, sid);
        EXPECT_EQ(rows[m].drive_url, "cloud");
        EXPECT_EQ(rows[m].diff_score, 0.0);
        EXPECT_EQ(rows[m].monitor, m);
        EXPECT_EQ(rows[m].ts, "2024-05-01T09:30:05");
        EXPECT_EQ(rows[m].path, shots[m].path);
    }
    EXPECT_TRUE(logs.contains("[INFO] nordvella.proof: 作業証明を送信: 2/2 枚"));
    client.close();
}

TEST_F(ProofSending, NetworkDownRecordsBothAndQueuesBoth) {
    std::unique_ptr<CloudClient> client;
    {
        test::CloudTestServer gone;
        client = std::make_unique<CloudClient>(gone.base_url(), "device-token", "data/cloud_queue.db");
    }
    EXPECT_EQ(send_proof_shots(client.get(), *storage, std::nullopt, shots), 0);
    EXPECT_EQ(client->queue_size(), 2);
    const auto rows = storage->all_screenshots();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_FALSE(rows[0].session_id.has_value());
    EXPECT_EQ(rows[0].user_id, "");
    client->close();
}

TEST_F(ProofSending, WithoutAClientTheRowsAreStillWritten) {
    test::LogCapture logs;
    EXPECT_EQ(send_proof_shots(nullptr, *storage, std::nullopt, shots), 0);
    EXPECT_EQ(storage->all_screenshots().size(), 2u);
    EXPECT_TRUE(logs.contains("[INFO] nordvella.proof: 作業証明を送信: 0/2 枚"));
}

TEST_F(ProofSending, RecordingFailureDoesNotStopTheUpload) {
    test::LogCapture logs;
    test::CloudTestServer server;
    CloudClient client(server.base_url(), "device-token", "data/cloud_queue.db");
    storage->close();
    EXPECT_EQ(send_proof_shots(&client, *storage, std::nullopt, shots), 2);
    EXPECT_EQ(logs.count("[ERROR] nordvella.proof: 作業証明のローカル記録に失敗: data/screenshots/"), 2u);
    client.close();
}

TEST_F(ProofSending, DiscardDeletesAndIgnoresFilesAlreadyGone) {
    test::LogCapture logs(true);
    discard_proof_shots(shots);
    for (const auto& s : shots) EXPECT_FALSE(fs::exists(s.path));
    discard_proof_shots(shots);  // again: nothing left, nothing to say
    EXPECT_TRUE(logs.matching("nordvella.proof").empty());
    EXPECT_TRUE(storage->all_screenshots().empty());
}

TEST_F(ProofSending, DiscardFailureIsLoggedAndTheNextShotHandled) {
    test::LogCapture logs(true);
    fs::remove(shots[0].path);
    fs::create_directories(shots[0].path + "/inside");  // a folder with content cannot be removed as a file
    discard_proof_shots(shots);
    EXPECT_TRUE(logs.contains("[DEBUG] nordvella.proof: 作業証明の破棄に失敗: " + shots[0].path));
    EXPECT_FALSE(fs::exists(shots[1].path));
}

}  // namespace
}  // namespace nordvella
