// The built program in cloud mode against the local stand-in of the service.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

#include "core/delivery/cloud_client.hpp"
#include "core/records/storage.hpp"
#include "support/cloud_test_server.hpp"
#include "support/fixtures.hpp"

namespace nordvella {
namespace {

using test::CloudTestServer;
using test::run_program;

const std::map<std::string, std::string> HEADLESS = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};

class CloudStartup : public ::testing::Test {
protected:
    void configure(const std::string& base) {
        test::write_text(dir_ / "config.json",
                         R"({"api_token": "tok-123", "dry_run": false, "api_base": ")" + base + R"("})");
    }
    test::RunResult run(const std::string& input, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv{test::nordvella_binary(), "--no-tray"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return run_program(argv, dir_.path(), input, HEADLESS, 90);
    }
    std::string log_text() { return test::read_text(dir_ / "data/logs/nordvella.log"); }
    test::TempDir dir_;
};

TEST_F(CloudStartup, PunchesSeatAndAwayAndReadsTheState) {
    CloudTestServer server;
    configure(server.base_url() + "/");
    const auto r = run("s\nq\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string log = log_text();
    EXPECT_NE(log.find("[INFO] nordvella.app: クラウドモードで動作: " + server.base_url() + "\n"), std::string::npos);
    EXPECT_NE(log.find("記録モード: 自動スクリーンショット ON"), std::string::npos);
    EXPECT_EQ(log.find("tok-123"), std::string::npos);
    const auto seats = server.requests_to("/api/seat");
    ASSERT_EQ(seats.size(), 2u);
    EXPECT_EQ(seats[0].json()["seated"], true);
    EXPECT_EQ(seats[1].json()["seated"], false);  // quitting while seated punches away
    EXPECT_EQ(seats[0].header("X-Nordvella-Token"), "tok-123");
    EXPECT_EQ(server.requests_to("/api/state").size(), 1u);
    EXPECT_NE(log.find("終了時に未退席セッション id=1 を自動クローズしました"), std::string::npos);
}

TEST_F(CloudStartup, OfflineStartQueuesPunchesThatTheNextStartDelivers) {
    int port = 0;
    {
        CloudTestServer probe;  // find a port, then leave it closed
        port = probe.port();
    }
    configure("http://127.0.0.1:" + std::to_string(port));
    auto r = run("s\ne\nq\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(log_text().find("記録モード: 自動スクリーンショット OFF(打刻+活動状況のみ)"), std::string::npos);

    CloudTestServer server(port);
    r = run("q\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto seats = server.requests_to("/api/seat");
    ASSERT_EQ(seats.size(), 2u);
    EXPECT_EQ(seats[0].json()["seated"], true);
    EXPECT_EQ(seats[1].json()["seated"], false);
    EXPECT_LT(seats[0].json()["ts"].get<std::string>(), seats[1].json()["ts"].get<std::string>());
    EXPECT_NE(log_text().find("オフラインキュー: 2 件を再送、0 件を破棄(残 0)"), std::string::npos);
}

// A hostile service (bodies nested 100,000 deep, error bodies as deep, endless bodies) never ends or blocks a run:
// every failed punch waits in the queue, and a queued shot refused with a deep error body is dropped.
TEST_F(CloudStartup, HostileRepliesNeverEndTheRun) {
    const struct {
        const char* name;
        test::CannedReply reply;
        int64_t queued_after;
    } cases[] = {
        {"deep 200", test::CannedReply::deep_json(200), 3},
        {"deep 403", test::CannedReply::deep_json(403), 2},
        {"endless", test::CannedReply::endless_body(), 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir_ / "data");
        CloudTestServer server;
        server.set_fallback(c.reply);
        configure(server.base_url());
        test::write_text(dir_ / "data/screenshots/shot.jpg", std::string("\xff\xd8\xff\xe0jpeg\xff\xd9", 10));
        {
            CloudClient queue(server.base_url(), "tok-123", (dir_ / "data/cloud_queue.db").string());
            nlohmann::ordered_json shot;
            shot["path"] = "data/screenshots/shot.jpg";
            shot["ts"] = "2025-01-06T09:00:00+09:00";
            shot["monitor"] = 0;
            shot["diff"] = 0.0;
            shot["kind"] = "auto";
            queue.enqueue("shot", shot);
        }
        const auto r = run("s\nq\n");
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_GE(server.requests_to("/api/screenshot").size(), 1u);
        // The seat punch is tried and queued; the away punch then waits behind it, so it is never sent ahead of it.
        EXPECT_GE(server.requests_to("/api/seat").size(), 1u);
        CloudClient queue(server.base_url(), "tok-123", (dir_ / "data/cloud_queue.db").string());
        EXPECT_EQ(queue.queue_size(), c.queued_after) << "the seat and away punches (and a shot that may be retried)";
    }
}

TEST_F(CloudStartup, PlainHttpToAnotherHostEndsTheStart) {
    configure("http://example.com");
    const auto r = run("q\n");
    EXPECT_NE(r.exit_code, 0);
    EXPECT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.find("tok-123"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "data/nordvella.db"));
}

// A forced end while seated: the next start closes the session and tells the service the person left at the
// repaired end, before it first reads the state, so the service and the program agree that the person is away.
TEST_F(CloudStartup, KillWhileSeatedIsClosedAtTheServiceOnTheNextStart) {
    CloudTestServer server;
    server.remember_punches();
    configure(server.base_url());
    {
        test::BackgroundProgram program({test::nordvella_binary(), "--no-tray"}, dir_.path(), HEADLESS);
        program.write_stdin("s\n");
        ASSERT_TRUE(test::BackgroundProgram::eventually([&] { return server.last_punch() == true; }, 60));
        program.signal(SIGKILL);
        ASSERT_EQ(program.wait(30), -SIGKILL);
    }
    std::string start_ts;
    {
        Storage db((dir_ / "data/nordvella.db").string());
        start_ts = db.all_sessions().at(0).start_ts;
        db.close();
    }
    server.clear_requests();
    const auto r = run("q\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;

    const auto all = server.requests();
    const auto is_away = [](const test::RecordedRequest& q) {
        return q.path == "/api/seat" && q.json()["seated"] == false;
    };
    const auto away = std::find_if(all.begin(), all.end(), is_away);
    ASSERT_NE(away, all.end());
    // The punch carries the end the repair wrote (the last confirmed presence), not the time of the new start.
    std::string end_ts;
    {
        Storage db((dir_ / "data/nordvella.db").string());
        end_ts = db.all_sessions().at(0).end_ts.value_or("");
        db.close();
    }
    ASSERT_FALSE(end_ts.empty());
    EXPECT_GE(end_ts, start_ts);
    EXPECT_EQ(away->json()["ts"], to_iso(at_offset(parse_iso(end_ts), 540)));
    // The start-up delivery sends the queue beside the start-up's own state read, so the two may arrive in either
    // order; the bar never follows the service's seat while a punch of this device is unsent.
    EXPECT_EQ(std::count_if(all.begin(), all.end(), is_away), 1);
    EXPECT_EQ(server.last_punch(), false);
    EXPECT_NE(log_text().find("修復したセッションの退席打刻をキューに追加: "), std::string::npos);
}

}  // namespace
}  // namespace nordvella
