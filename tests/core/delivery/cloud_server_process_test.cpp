// The service stand-in as its own program, as end-to-end tests of the real program use it.
#include <gtest/gtest.h>

#include "core/delivery/cloud_client.hpp"
#include "support/cloud_test_server.hpp"
#include "support/fixtures.hpp"

namespace nordvella {
namespace {

using test::CannedReply;
using test::CloudServerProcess;
using test::InTempDir;
using test::ScopedEnv;

class CloudServerProcessTest : public InTempDir {};

TEST_F(CloudServerProcessTest, RecordsRequestsAndTakesRepliesOverHttps) {
    CloudServerProcess server(true, dir_.path() / "pki");
    ASSERT_TRUE(std::filesystem::is_regular_file(server.ca_file()));
    ScopedEnv ca("NORDVELLA_CA_BUNDLE", server.ca_file().string());
    CloudClient client(server.base_url(), "tok-process");

    server.set_reply("POST", "/api/seat", CannedReply::json(503, "{}"), true);
    EXPECT_FALSE(client.seat(true, "2025-01-06T09:00:00+09:00"));
    EXPECT_EQ(client.flush_queue(), 1);
    server.set_reply("GET", "/api/state", CannedReply::json(200, R"({"screenshots_enabled": false})"));
    EXPECT_FALSE(screenshots_enabled_from_state(client.get_state(), true));

    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0]["path"], "/api/seat");
    EXPECT_EQ(reqs[1]["body"], R"({"seated": true, "ts": "2025-01-06T09:00:00+09:00"})");
    EXPECT_EQ(reqs[2]["method"], "GET");
    server.clear_requests();
    EXPECT_TRUE(server.requests().empty());

    server.stop();
    EXPECT_FALSE(client.get_state().has_value());
}

TEST_F(CloudServerProcessTest, PlainHttpOnLoopback) {
    CloudServerProcess server;
    EXPECT_TRUE(server.ca_file().empty());
    CloudClient client(server.base_url(), "tok-process");
    EXPECT_TRUE(client.heartbeat(61.5).has_value());
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["body"], R"({"idle_sec": 61})");
}

}  // namespace
}  // namespace nordvella
