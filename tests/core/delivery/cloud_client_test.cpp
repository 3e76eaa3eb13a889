// CloudClient against a local stand-in of the service: the exact requests, and what each reply means.
#include <gtest/gtest.h>

#include <regex>

#include "core/delivery/cloud_client.hpp"
#include "core/records/sqlite.hpp"
#include "core/util/jsonread.hpp"
#include "support/cloud_test_server.hpp"
#include "support/fixtures.hpp"

namespace nordvella {
namespace {

using test::CannedReply;
using test::CloudTestServer;
using test::InTempDir;
using test::LogCapture;
using test::RecordedRequest;
using test::write_text;

const std::string TOKEN = "tok-S3CRET-4f9a2c7e";
const std::string JST_RE = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+09:00)";

struct QueueRow {
    int64_t id;
    std::string kind;
    std::string payload;
    std::string created;
};

std::vector<QueueRow> queue_rows(const std::string& path = "data/cloud_queue.db") {
    sql::Db db(path);
    sql::Stmt st(db, "SELECT id, kind, payload, created FROM queue ORDER BY id");
    std::vector<QueueRow> rows;
    while (st.step()) rows.push_back({st.get_int(0), st.get_text(1), st.get_text(2), st.get_text(3)});
    return rows;
}

// An address where nothing listens any more.
std::string dead_base() {
    CloudTestServer s;
    const std::string base = s.base_url();
    s.stop();
    return base;
}

void expect_service_headers(const RecordedRequest& r, const std::string& content_type) {
    EXPECT_EQ(r.header("User-Agent").value_or(""), "Nordvella/2.1");
    EXPECT_EQ(r.header("X-Nordvella-Token").value_or(""), TOKEN);
    EXPECT_EQ(r.header("Content-Type").value_or(""), content_type);
}

class CloudClientTest : public InTempDir {
protected:
    void SetUp() override {
        InTempDir::SetUp();
        // The working folder is the screenshot folder here.
        client = std::make_unique<CloudClient>(server.base_url(), TOKEN, "data/cloud_queue.db", ".");
    }
    void TearDown() override {
        client.reset();
        InTempDir::TearDown();
    }
    std::string shot_file(const std::string& name = "shot.jpg",
                          const std::string& bytes = std::string("\xff\xd8\xff\0jpeg\xff\xd9", 9)) {
        write_text(name, bytes);
        return name;
    }

    CloudTestServer server;
    std::unique_ptr<CloudClient> client;
};

TEST_F(CloudClientTest, SeatSendsTheExactPunch) {
    EXPECT_TRUE(client->seat(true, "2025-01-06T09:00:00+09:00"));
    EXPECT_TRUE(client->seat(false));
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/api/seat");
    EXPECT_EQ(reqs[0].query, "");
    expect_service_headers(reqs[0], "application/json");
    EXPECT_EQ(reqs[0].body, R"({"seated": true, "ts": "2025-01-06T09:00:00+09:00"})");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(reqs[1].body, m, std::regex(R"(\{"seated": false, "ts": ")" + JST_RE + R"("\})")))
        << reqs[1].body;
    EXPECT_EQ(client->queue_size(), 0);
}

TEST_F(CloudClientTest, NonAsciiTravelsEscapedButIsQueuedAsItIs) {
    server.set_reply("POST", "/api/seat", CannedReply::json(503, R"({"error": "maintenance"})"));
    EXPECT_FALSE(client->seat(true, "2025-01-06T09:00:00+09:00 時"));
    const auto reqs = server.requests_to("/api/seat");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].body, R"({"seated": true, "ts": "2025-01-06T09:00:00+09:00 \u6642"})");
    const auto rows = queue_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].kind, "seat");
    EXPECT_EQ(rows[0].payload, R"({"seated": true, "ts": "2025-01-06T09:00:00+09:00 時"})");
    EXPECT_TRUE(std::regex_match(rows[0].created, std::regex(JST_RE))) << rows[0].created;
}

TEST(CloudClientBase, TrailingSlashesAreDropped) {
    test::TempDir dir;
    CloudTestServer server;
    CloudClient client(server.base_url() + "///", TOKEN, (dir.path() / "q.db").string());
    EXPECT_EQ(client.api_base(), server.base_url());
    EXPECT_TRUE(client.seat(true));
    EXPECT_TRUE(client.get_state().has_value());
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].path, "/api/seat");
    EXPECT_EQ(reqs[1].path, "/api/state");
}

// Anything but a 2xx JSON reply queues the punch with the payload that was sent.
TEST_F(CloudClientTest, FailedPunchesAreQueued) {
    const struct {
        const char* name;
        CannedReply reply;
        const char* log_text;
    } cases[] = {
        {"401", CannedReply::json(401, R"({"error": "bad token"})"), "HTTP Error 401: Unauthorized"},
        {"403", CannedReply::json(403, "{}"), "HTTP Error 403: Forbidden"},
        {"404", CannedReply::json(404, "{}"), "HTTP Error 404: Not Found"},
        {"408", CannedReply::json(408, "{}"), "HTTP Error 408: Request Timeout"},
        {"429", CannedReply::json(429, "{}"), "HTTP Error 429: Too Many Requests"},
        {"503", CannedReply::json(503, "{}"), "HTTP Error 503: Service Unavailable"},
        {"302 redirect", {302, "{}", "application/json"}, "HTTP Error 302"},
        {"2xx empty body", CannedReply::empty(200), "seat送信失敗(キューへ退避): "},
        {"2xx not JSON", {200, "<html>ok</html>", "text/html"}, "seat送信失敗(キューへ退避): "},
        {"connection dropped", CannedReply::dropped(), "seat送信失敗(キューへ退避): "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty queue each time: a punch behind queued ones is not tried on its own.
        sql::Db("data/cloud_queue.db").exec("DELETE FROM queue");
        server.reset_replies();
        server.set_reply("POST", "/api/seat", c.reply);
        LogCapture cap;
        const std::string ts = std::string("2025-01-06T09:00:00+09:00#") + c.name;
        EXPECT_FALSE(client->seat(false, ts));
        EXPECT_EQ(client->queue_size(), 1);
        EXPECT_EQ(queue_rows().back().payload, R"({"seated": false, "ts": ")" + ts + "\"}");
        const auto lines = cap.matching("[WARNING] nordvella.cloud: seat送信失敗(キューへ退避): ");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(c.log_text), std::string::npos) << lines[0];
    }
}

TEST(CloudClientDown, PunchQueuedWhenNothingListens) {
    test::TempDir dir;
    CloudClient client(dead_base(), TOKEN, (dir.path() / "q.db").string());
    EXPECT_FALSE(client.seat(true));
    EXPECT_EQ(client.queue_size(), 1);
    EXPECT_FALSE(client.heartbeat(3.0).has_value());
    EXPECT_FALSE(client.get_state().has_value());
    EXPECT_EQ(client.queue_size(), 1);  // heartbeats and state reads are never queued
}

TEST_F(CloudClientTest, HeartbeatSendsWholeIdleSeconds) {
    const struct {
        std::optional<double> idle;
        const char* body;
    } cases[] = {
        {12.9, R"({"idle_sec": 12})"},       {std::nullopt, "{}"},
        {0.99, R"({"idle_sec": 0})"},        {-3.5, R"({"idle_sec": 0})"},
        {86400.0, R"({"idle_sec": 86400})"}, {std::nan(""), "{}"},
    };
    for (const auto& c : cases) {
        server.clear_requests();
        const auto reply = client->heartbeat(c.idle);
        ASSERT_TRUE(reply.has_value()) << c.body;
        EXPECT_EQ(*reply, nlohmann::json::parse(R"({"ok": true})"));
        const auto reqs = server.requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].method, "POST");
        EXPECT_EQ(reqs[0].path, "/api/heartbeat");
        expect_service_headers(reqs[0], "application/json");
        EXPECT_EQ(reqs[0].body, c.body);
    }
    EXPECT_EQ(client->queue_size(), 0);
}

TEST_F(CloudClientTest, StateIsAGetWithTheServiceHeaders) {
    server.set_reply(
        "GET", "/api/state",
        CannedReply::json(200, R"({"seated": true, "screenshots_enabled": false, "app_version": "2.1.1"})"));
    const auto state = client->get_state();
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ((*state)["app_version"], "2.1.1");
    EXPECT_EQ((*state)["seated"], true);
    EXPECT_FALSE(screenshots_enabled_from_state(state, true));
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].path, "/api/state");
    EXPECT_EQ(reqs[0].body, "");
    expect_service_headers(reqs[0], "application/json");
}

// Heartbeat and state failures yield nothing, log at debug level only and queue nothing.
TEST_F(CloudClientTest, HeartbeatAndStateFailuresYieldNothing) {
    const CannedReply failures[] = {CannedReply::json(401, "{}"),
                                    CannedReply::json(503, "{}"),
                                    CannedReply::empty(200),
                                    {200, "not json", "text/plain"},
                                    CannedReply::dropped()};
    for (const auto& f : failures) {
        SCOPED_TRACE(f.status);
        server.set_fallback(f);
        LogCapture cap(true);
        EXPECT_FALSE(client->heartbeat(5.0).has_value());
        EXPECT_FALSE(client->get_state().has_value());
        EXPECT_EQ(cap.count("[DEBUG] nordvella.cloud: heartbeat失敗: "), 1u);
        EXPECT_EQ(cap.count("[DEBUG] nordvella.cloud: state取得失敗: "), 1u);
        EXPECT_EQ(cap.count("[WARNING]") + cap.count("[ERROR]") + cap.count("[INFO]"), 0u);
    }
    EXPECT_EQ(client->queue_size(), 0);
}

TEST_F(CloudClientTest, ScreenshotCarriesTheFileAndItsQuery) {
    const std::string bytes("\xff\xd8\xff\xe0\0\x10JFIF\0\xff\xd9", 14);
    const std::string path = shot_file("shot_0.jpg", bytes);
    EXPECT_TRUE(client->upload_screenshot(path, "2025-01-06T09:15:02.123456+09:00", 1, 0.0375));
    EXPECT_TRUE(client->upload_screenshot(path, "2025-01-06T09:15:02+09:00", 0, 1e-05, "proof"));
    EXPECT_TRUE(client->upload_screenshot(path, "2025-01-06T09:15:03+09:00", 2, 0.0, "Proof"));
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u);
    for (const auto& r : reqs) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.path, "/api/screenshot");
        expect_service_headers(r, "image/jpeg");
        EXPECT_EQ(r.body, bytes);
    }
    EXPECT_EQ(reqs[0].query, "ts=2025-01-06T09%3A15%3A02.123456%2B09%3A00&monitor=1&diff=0.0375");
    EXPECT_EQ(reqs[1].query, "ts=2025-01-06T09%3A15%3A02%2B09%3A00&monitor=0&diff=1e-05&kind=proof");
    EXPECT_EQ(reqs[2].query, "ts=2025-01-06T09%3A15%3A03%2B09%3A00&monitor=2&diff=0.0");
}

TEST_F(CloudClientTest, ScreenshotWithoutTimeStampCarriesNow) {
    EXPECT_TRUE(client->upload_screenshot(shot_file()));
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_TRUE(std::regex_match(
        reqs[0].query, std::regex(R"(ts=\d{4}-\d\d-\d\dT\d\d%3A\d\d%3A\d\d(\.\d{6})?%2B09%3A00&monitor=0&diff=0\.0)")))
        << reqs[0].query;
}

// 4xx other than 408/429 is refused for good; everything else temporary is queued.
TEST_F(CloudClientTest, ScreenshotRepliesDecideDropOrQueue) {
    const std::string path = shot_file("日本語 shot.jpg");
    const struct {
        const char* name;
        CannedReply reply;
        bool queued;
        const char* warning;  // the expected WARNING line, if any
    } cases[] = {
        {"403 with error", CannedReply::json(403, R"({"error": "自動スクショは無効です"})"), false,
         "サーバーがスクショを受理しませんでした(HTTP 403: 自動スクショは無効です)。再送しません: 日本語 shot.jpg"},
        {"404 plain",
         {404, "no such thing", "text/plain"},
         false,
         "サーバーがスクショを受理しませんでした(HTTP 404: Not Found)。再送しません: 日本語 shot.jpg"},
        {"400 without error member", CannedReply::json(400, R"({"detail": "x"})"), false,
         R"(サーバーがスクショを受理しませんでした(HTTP 400: {"detail": "x"})。再送しません: 日本語 shot.jpg)"},
        {"408", CannedReply::json(408, "{}"), true, "スクショ送信失敗(キューへ退避): 日本語 shot.jpg"},
        {"429", CannedReply::json(429, "{}"), true, "スクショ送信失敗(キューへ退避): 日本語 shot.jpg"},
        {"500", CannedReply::json(500, "{}"), true, "スクショ送信失敗(キューへ退避): 日本語 shot.jpg"},
        {"503", CannedReply::json(503, "{}"), true, "スクショ送信失敗(キューへ退避): 日本語 shot.jpg"},
        {"2xx empty", CannedReply::empty(201), true, "スクショ送信失敗(キューへ退避): 日本語 shot.jpg"},
        {"2xx not JSON", {200, "ok", "text/plain"}, true, "スクショ送信失敗(キューへ退避): 日本語 shot.jpg"},
        {"dropped", CannedReply::dropped(), true, "スクショ送信失敗(キューへ退避): 日本語 shot.jpg"},
    };
    int64_t rows = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.set_reply("POST", "/api/screenshot", c.reply);
        LogCapture cap(true);
        EXPECT_FALSE(client->upload_screenshot(path, "2025-01-06T09:00:00+09:00", 3, 0.25, "proof"));
        if (c.queued) ++rows;
        EXPECT_EQ(client->queue_size(), rows);
        EXPECT_EQ(cap.count(std::string("[WARNING] nordvella.cloud: ") + c.warning), 1u);
        if (c.queued) {
            EXPECT_EQ(cap.count("[DEBUG] nordvella.cloud: shot upload失敗"), 1u);
            const auto last = queue_rows().back();
            EXPECT_EQ(last.kind, "shot");
            EXPECT_EQ(last.payload, R"({"path": "日本語 shot.jpg", "ts": "2025-01-06T09:00:00+09:00", "monitor": 3, )"
                                    R"("diff": 0.25, "kind": "proof"})");
        }
    }
    EXPECT_EQ(server.requests_to("/api/screenshot").size(), std::size(cases));
}

TEST_F(CloudClientTest, UnreadableScreenshotIsGivenUp) {
    LogCapture cap;
    EXPECT_FALSE(client->upload_screenshot("missing/shot.jpg"));
    std::filesystem::create_directory("a_folder.jpg");
    EXPECT_FALSE(client->upload_screenshot("a_folder.jpg"));
    EXPECT_EQ(cap.count("[WARNING] nordvella.cloud: スクショが読めないため送信を諦めます: missing/shot.jpg"), 1u);
    EXPECT_EQ(cap.count("[WARNING] nordvella.cloud: スクショが読めないため送信を諦めます: a_folder.jpg"), 1u);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(client->queue_size(), 0);
}

TEST(CloudHttpErrorMessage, ErrorMemberElseBodyElseReason) {
    const std::string long_error(300, 'x');
    std::string long_japanese;
    for (int i = 0; i < 250; ++i) long_japanese += "あ";
    const struct {
        std::string body;
        std::string expected;
    } cases[] = {
        {R"({"error": "org disabled"})", "org disabled"},
        {R"({"message": "m"})", R"({"message": "m"})"},
        {R"({"error": 42})", "42"},
        {"<html>Forbidden</html>", "Forbidden"},
        {"[1, 2]", "Forbidden"},
        {"", "Forbidden"},
        {R"({"error": ")" + long_error + "\"}", std::string(200, 'x')},
        {R"({"error": ")" + long_japanese + "\"}", long_japanese.substr(0, 600)},
        {"{\"error\": \"caf\xe9\"}", "caf\xef\xbf\xbd"},
        // The deepest nesting read is shown; one level more makes the body unreadable.
        {CannedReply::deep_json(403, MAX_JSON_DEPTH - 1).body,
         std::string(MAX_JSON_DEPTH - 1, '[') + std::string(MAX_JSON_DEPTH - 1, ']')},
        {CannedReply::deep_json(403, MAX_JSON_DEPTH).body, "Forbidden"},
        {CannedReply::deep_json(403, 100000).body, "Forbidden"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CloudClient::http_error_message(HttpError(403, "Forbidden", c.body)), c.expected) << c.body;
}

class CloudLoginTest : public ::testing::Test {
protected:
    CloudTestServer server;
};

TEST_F(CloudLoginTest, PostsCredentialsWithoutToken) {
    const auto reply = CloudClient::login("staff@example.jp", "pässword ", server.base_url() + "//");
    EXPECT_EQ(reply["token"], "test-device-token");
    EXPECT_EQ(reply["name"], "テスト 太郎");
    EXPECT_EQ(reply["user_id"], 1);
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/api/app/login");
    EXPECT_EQ(reqs[0].header("User-Agent").value_or(""), "Nordvella/2.1");
    EXPECT_EQ(reqs[0].header("Content-Type").value_or(""), "application/json");
    EXPECT_FALSE(reqs[0].header("X-Nordvella-Token").has_value());
    EXPECT_EQ(reqs[0].body, R"({"email": "staff@example.jp", "password": "p\u00e4ssword "})");
}

TEST_F(CloudLoginTest, FailuresLetTheCallerTell401FromTheRest) {
    server.push_reply("POST", "/api/app/login", CannedReply::json(401, R"({"error": "invalid credentials"})"));
    try {
        CloudClient::login("a@b.example", "wrong", server.base_url());
        FAIL() << "no failure";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.status, 401);
        EXPECT_EQ(e.body, R"({"error": "invalid credentials"})");
    }
    server.push_reply("POST", "/api/app/login", CannedReply::json(500, "{}"));
    try {
        CloudClient::login("a@b.example", "pw", server.base_url());
        FAIL() << "no failure";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.status, 500);
    }
    server.push_reply("POST", "/api/app/login", CannedReply::empty(200));
    EXPECT_THROW(CloudClient::login("a@b.example", "pw", server.base_url()), BadReply);
    EXPECT_THROW(CloudClient::login("a@b.example", "pw", dead_base()), NetworkError);

    // The token and password must not travel unencrypted to another machine: nothing is sent at all.
    server.clear_requests();
    EXPECT_THROW(CloudClient::login("a@b.example", "pw", "http://api.example.com"), UnsafeAddress);
    EXPECT_THROW(CloudClient::login("a@b.example", "pw", ""), UnsafeAddress);
    try {
        CloudClient::login("a@b.example", "pw", "http://api.example.com");
    } catch (const HttpError&) {
        ADD_FAILURE() << "an unsafe address must not look like an HTTP status";
    } catch (const CloudError&) {
    }
    EXPECT_TRUE(server.requests().empty());
}

// Neither the token nor the password shows up in any log line, whatever the server answers.
TEST_F(CloudClientTest, SecretsNeverReachTheLog) {
    const std::string password = "pw-Geheim-7781";
    LogCapture cap(true);
    const std::string echo = R"({"error": "token )" + TOKEN + R"( is not valid"})";
    server.set_fallback(CannedReply::json(403, echo));
    client->seat(true);
    client->heartbeat(1.0);
    client->get_state();
    client->upload_screenshot(shot_file());
    server.set_fallback(CannedReply::json(503, echo));
    client->upload_screenshot(shot_file());
    client->flush_queue();
    server.set_fallback({200, "token " + TOKEN + " password " + password, "text/plain"});
    client->seat(false);
    client->get_state();
    client->flush_queue();
    try {
        CloudClient::login("a@b.example", password, server.base_url());
    } catch (const CloudError&) {
    }
    CloudClient down(dead_base(), TOKEN, "data/down.db");
    down.seat(true);
    down.heartbeat(std::nullopt);
    down.upload_screenshot(shot_file());
    down.flush_queue();

    const auto lines = cap.lines();
    ASSERT_GE(lines.size(), 8u);
    for (const auto& l : lines) {
        EXPECT_EQ(l.find(TOKEN), std::string::npos) << l;
        EXPECT_EQ(l.find(password), std::string::npos) << l;
    }
    EXPECT_TRUE(cap.contains("HTTP 403: token *** is not valid")) << "the refused shot's error text is still shown";
}

// A reply nested far deeper than any the service sends is unreadable on every route, like a reply that is no JSON.
TEST_F(CloudClientTest, DeeplyNestedRepliesAreUnreadableOnEveryRoute) {
    LogCapture cap;
    server.set_fallback(CannedReply::deep_json(200));
    EXPECT_FALSE(client->seat(true));
    EXPECT_EQ(client->queue_size(), 1);
    EXPECT_FALSE(client->heartbeat(3.0).has_value());
    EXPECT_FALSE(client->get_state().has_value());
    EXPECT_FALSE(screenshots_enabled_from_state(client->get_state(), false));
    EXPECT_THROW(CloudClient::login("a@b.example", "pw", server.base_url()), BadReply);
    EXPECT_THROW(client->request("GET", "/api/state", ""), BadReply);

    // A refused shot whose error body is that deep is still dropped, with the reason phrase as its text.
    server.set_fallback(CannedReply::deep_json(403));
    EXPECT_FALSE(client->upload_screenshot(shot_file()));
    EXPECT_EQ(cap.count("(HTTP 403: Forbidden)。再送しません: shot.jpg"), 1u);
    try {
        CloudClient::login("a@b.example", "pw", server.base_url());
        FAIL() << "no failure";
    } catch (const HttpError& e) {
        EXPECT_EQ(CloudClient::http_error_message(e), "Forbidden");
    }
    // The punch queued above and a queued shot meet the same bodies while the queue is flushed.
    server.set_fallback(CannedReply::deep_json(503));
    EXPECT_FALSE(client->upload_screenshot(shot_file()));
    EXPECT_EQ(client->queue_size(), 2);
    server.set_fallback(CannedReply::deep_json(403));
    EXPECT_EQ(client->flush_queue(), 0);
    EXPECT_EQ(client->queue_size(), 2) << "a punch is never given up, and it waits at the head";
    server.reset_replies();
    server.push_reply("POST", "/api/screenshot", CannedReply::deep_json(403));
    EXPECT_EQ(client->flush_queue(), 1);
    EXPECT_EQ(client->queue_size(), 0);
    EXPECT_EQ(cap.count("(HTTP 403: Forbidden)。再送しません: shot.jpg"), 2u);
}

// Replies longer than the cap fail as a broken connection does: punches and shots wait in the queue.
TEST_F(CloudClientTest, OversizedRepliesFailLikeABrokenConnection) {
    std::string padded = "{}";
    padded.resize(MAX_REPLY_BYTES, ' ');
    server.set_reply("GET", "/api/state", CannedReply::json(200, padded));
    EXPECT_TRUE(client->get_state().has_value()) << "a reply of exactly the cap is read";

    const CannedReply too_long[] = {CannedReply::endless_body(), CannedReply::json(200, padded + " "),
                                    CannedReply::endless_body(std::string(1000, ' '))};
    int64_t queued = 0;
    for (const auto& reply : too_long) {
        server.reset_replies();
        server.set_fallback(reply);
        EXPECT_FALSE(client->seat(true));
        EXPECT_FALSE(client->heartbeat(1.0).has_value());
        EXPECT_FALSE(client->get_state().has_value());
        EXPECT_FALSE(client->upload_screenshot(shot_file()));
        queued += 2;
        EXPECT_EQ(client->queue_size(), queued);
        EXPECT_THROW(client->request("GET", "/api/state", ""), NetworkError);
        EXPECT_THROW(CloudClient::login("a@b.example", "pw", server.base_url()), NetworkError);
    }
    server.reset_replies();
    EXPECT_EQ(client->flush_queue(), queued);
}

}  // namespace
}  // namespace nordvella
