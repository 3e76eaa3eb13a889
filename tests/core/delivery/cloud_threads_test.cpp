// ctest-labels: threads
// The send queue shared by several threads: no row lost, none sent twice, flushes never overlap.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "core/delivery/cloud_client.hpp"
#include "support/cloud_test_server.hpp"
#include "support/fixtures.hpp"

namespace nordvella {
namespace {

using test::CannedReply;
using test::CloudTestServer;
using test::InTempDir;

const std::string TOKEN = "tok-threads-5d2c";

class CloudThreadsTest : public InTempDir {
protected:
    void SetUp() override {
        InTempDir::SetUp();
        client = std::make_unique<CloudClient>(server.base_url(), TOKEN);
    }
    void TearDown() override {
        client.reset();
        InTempDir::TearDown();
    }
    // The time stamps of the punches the server received, in arrival order.
    std::vector<std::string> received_ts() {
        std::vector<std::string> out;
        for (const auto& r : server.requests_to("/api/seat")) out.push_back(r.json()["ts"].get<std::string>());
        return out;
    }

    CloudTestServer server;
    std::unique_ptr<CloudClient> client;
};

TEST_F(CloudThreadsTest, PunchesFromManyThreadsAreAllQueued) {
    server.set_reply("POST", "/api/seat", CannedReply::json(503, "{}"));
    constexpr int threads = 4, each = 15;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int i = 0; i < each; ++i) client->seat(true, "t" + std::to_string(t) + "-" + std::to_string(i));
        });
    for (auto& th : pool) th.join();
    EXPECT_EQ(client->queue_size(), threads * each);

    server.reset_replies();
    server.clear_requests();
    EXPECT_EQ(client->flush_queue(100), threads * each);
    const auto ts = received_ts();
    EXPECT_EQ(std::set<std::string>(ts.begin(), ts.end()).size(), static_cast<size_t>(threads * each));
}

// Two flushes at once (keep-alive and shutdown): every row reaches the service exactly once, in queue order.
TEST_F(CloudThreadsTest, OverlappingFlushesNeverSendARowTwice) {
    constexpr int rows = 40;
    for (int i = 0; i < rows; ++i)
        client->enqueue("seat", nlohmann::ordered_json{{"seated", true}, {"ts", "row-" + std::to_string(1000 + i)}});
    CannedReply slow = CannedReply::json(200, "{}");
    slow.delay_ms = 5;
    server.set_reply("POST", "/api/seat", slow);

    std::atomic<int> sent{0};
    std::thread a([&] { sent += client->flush_queue(); });
    std::thread b([&] { sent += client->flush_queue(); });
    // Punches made meanwhile queue up behind the selected rows.
    std::thread c([&] {
        for (int i = 0; i < 5; ++i)
            client->enqueue("seat", nlohmann::ordered_json{{"seated", false}, {"ts", "late-" + std::to_string(i)}});
    });
    a.join();
    b.join();
    c.join();
    sent += client->flush_queue();

    EXPECT_EQ(sent.load(), rows + 5);
    EXPECT_EQ(client->queue_size(), 0);
    const auto ts = received_ts();
    ASSERT_EQ(ts.size(), static_cast<size_t>(rows + 5));
    EXPECT_EQ(std::set<std::string>(ts.begin(), ts.end()).size(), ts.size()) << "a row was sent twice";
    std::vector<std::string> first(ts.begin(), ts.begin() + rows);
    EXPECT_TRUE(std::is_sorted(first.begin(), first.end())) << "rows left the queue out of order";
}

// Closing waits for a running flush, so the rows it sent are also deleted.
TEST_F(CloudThreadsTest, CloseWaitsForARunningFlush) {
    for (int i = 0; i < 10; ++i)
        client->enqueue("seat", nlohmann::ordered_json{{"seated", true}, {"ts", "row-" + std::to_string(i)}});
    CannedReply slow = CannedReply::json(200, "{}");
    slow.delay_ms = 20;
    server.set_reply("POST", "/api/seat", slow);

    int sent = -1;
    bool threw = false;
    std::thread flusher([&] {
        try {
            sent = client->flush_queue();
        } catch (...) {
            threw = true;
        }
    });
    ASSERT_TRUE(server.wait_for_requests(1));
    client->close();
    flusher.join();
    EXPECT_FALSE(threw);
    EXPECT_EQ(sent, 10);
    CloudClient reopened(server.base_url(), TOKEN);
    EXPECT_EQ(reopened.queue_size(), 0);
    EXPECT_EQ(server.requests().size(), 10u);
}

}  // namespace
}  // namespace nordvella
