// The offline send queue: what is queued, in what form, and how flushes deliver it, oldest first.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "core/delivery/cloud_client.hpp"
#include "core/records/sqlite.hpp"
#include "support/cloud_test_server.hpp"
#include "support/fixtures.hpp"

namespace nordvella {
namespace {

namespace fs = std::filesystem;
using test::CannedReply;
using test::CloudTestServer;
using test::InTempDir;
using test::LogCapture;
using test::write_text;

const std::string TOKEN = "tok-queue-77e1";
// The start of a JPEG file and a few bytes more.
const std::string JPEG_BYTES = "\xff\xd8\xff\xe0 jpeg bytes";

nlohmann::ordered_json seat_payload(bool seated, const std::string& ts) {
    nlohmann::ordered_json p;
    p["seated"] = seated;
    p["ts"] = ts;
    return p;
}

nlohmann::ordered_json shot_payload(const std::string& path, const std::string& ts, int monitor = 0, double diff = 0.0,
                                    const std::string& kind = "auto") {
    nlohmann::ordered_json p;
    p["path"] = path;
    p["ts"] = ts;
    p["monitor"] = monitor;
    p["diff"] = diff;
    p["kind"] = kind;
    return p;
}

std::vector<std::string> queued_kinds_and_payloads(const std::string& path = "data/cloud_queue.db") {
    sql::Db db(path);
    sql::Stmt st(db, "SELECT kind, payload FROM queue ORDER BY id");
    std::vector<std::string> out;
    while (st.step()) out.push_back(st.get_text(0) + " " + st.get_text(1));
    return out;
}

class CloudQueueTest : public InTempDir {
protected:
    void SetUp() override {
        InTempDir::SetUp();
        // The working folder is the screenshot folder here.
        client = std::make_unique<CloudClient>(server.base_url(), TOKEN, "data/cloud_queue.db", ".");
        write_text("shot.jpg", JPEG_BYTES);
    }
    void TearDown() override {
        client.reset();
        InTempDir::TearDown();
    }
    std::vector<std::string> seat_bodies() {
        std::vector<std::string> out;
        for (const auto& r : server.requests_to("/api/seat")) out.push_back(r.body);
        return out;
    }

    CloudTestServer server;
    std::unique_ptr<CloudClient> client;
};

TEST_F(CloudQueueTest, TableIsCreatedWithItsColumns) {
    sql::Db db("data/cloud_queue.db");
    sql::Stmt st(db, "SELECT name, type, \"notnull\", pk FROM pragma_table_info('queue') ORDER BY cid");
    std::vector<std::string> cols;
    while (st.step())
        cols.push_back(st.get_text(0) + " " + st.get_text(1) + " " + std::to_string(st.get_int(2)) + " " +
                       std::to_string(st.get_int(3)));
    EXPECT_EQ(cols,
              (std::vector<std::string>{"id INTEGER 0 1", "kind TEXT 1 0", "payload TEXT 1 0", "created TEXT 1 0"}));
    sql::Stmt ai(db, "SELECT sql FROM sqlite_master WHERE name = 'queue'");
    ASSERT_TRUE(ai.step());
    EXPECT_NE(ai.get_text(0).find("AUTOINCREMENT"), std::string::npos);
}

TEST_F(CloudQueueTest, MissingFoldersAreCreated) {
    CloudClient nested(server.base_url(), TOKEN, "a/b/c/queue.db");
    EXPECT_TRUE(fs::is_regular_file("a/b/c/queue.db"));
    EXPECT_EQ(nested.queue_size(), 0);
}

TEST_F(CloudQueueTest, EmptyQueueFlushesNothingAndLogsNothing) {
    LogCapture cap(true);
    EXPECT_EQ(client->flush_queue(), 0);
    EXPECT_TRUE(cap.lines().empty());
    EXPECT_TRUE(server.requests().empty());
}

// An accepted punch, a refused shot, a punch that meets a broken connection, one more row behind it.
TEST_F(CloudQueueTest, FlushStopsAtTheFirstItemThatMustWait) {
    client->enqueue("seat", seat_payload(true, "2025-01-06T09:00:00+09:00"));
    client->enqueue("shot", shot_payload("shot.jpg", "2025-01-06T09:05:00+09:00"));
    client->enqueue("seat", seat_payload(false, "2025-01-06T12:00:00+09:00"));
    client->enqueue("seat", seat_payload(true, "2025-01-06T13:00:00+09:00"));
    server.push_reply("POST", "/api/seat", CannedReply::json(200, "{}"));
    server.push_reply("POST", "/api/seat", CannedReply::dropped());
    server.set_reply("POST", "/api/screenshot", CannedReply::json(403, R"({"error": "screenshots are off"})"));

    LogCapture cap;
    EXPECT_EQ(client->flush_queue(), 1);
    EXPECT_EQ(cap.count("[INFO] nordvella.cloud: オフラインキュー: 1 件を再送、1 件を破棄(残 2)"), 1u);
    EXPECT_EQ(queued_kinds_and_payloads(),
              (std::vector<std::string>{R"(seat {"seated": false, "ts": "2025-01-06T12:00:00+09:00"})",
                                        R"(seat {"seated": true, "ts": "2025-01-06T13:00:00+09:00"})"}));
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].body, R"({"seated": true, "ts": "2025-01-06T09:00:00+09:00"})");
    EXPECT_EQ(reqs[1].path, "/api/screenshot");
    EXPECT_EQ(reqs[2].body, R"({"seated": false, "ts": "2025-01-06T12:00:00+09:00"})");

    // Once the service answers, the rest follows in order.
    server.clear_requests();
    EXPECT_EQ(client->flush_queue(), 2);
    EXPECT_EQ(seat_bodies(), (std::vector<std::string>{R"({"seated": false, "ts": "2025-01-06T12:00:00+09:00"})",
                                                       R"({"seated": true, "ts": "2025-01-06T13:00:00+09:00"})"}));
    EXPECT_EQ(client->queue_size(), 0);
}

// A punch is never given up, whatever the status.
TEST_F(CloudQueueTest, PunchStaysAtTheHeadWhateverTheStatus) {
    client->enqueue("seat", seat_payload(true, "2025-01-06T09:00:00+09:00"));
    client->enqueue("seat", seat_payload(false, "2025-01-06T10:00:00+09:00"));
    for (int status : {400, 401, 403, 404, 409, 500, 503}) {
        server.set_reply("POST", "/api/seat", CannedReply::json(status, "{}"));
        EXPECT_EQ(client->flush_queue(), 0) << status;
        EXPECT_EQ(client->queue_size(), 2) << status;
    }
    EXPECT_EQ(server.requests().size(), 7u);  // only the head was tried each time
}

TEST_F(CloudQueueTest, QueuedShotRepliesDecideDropOrWait) {
    const struct {
        CannedReply reply;
        int sent;
        int64_t left;
        size_t requests;
    } cases[] = {
        {CannedReply::json(429, "{}"), 0, 2, 1}, {CannedReply::json(408, "{}"), 0, 2, 1},
        {CannedReply::json(503, "{}"), 0, 2, 1}, {CannedReply::empty(200), 0, 2, 1},
        {CannedReply::json(404, "{}"), 1, 0, 2}, {CannedReply::json(200, "{}"), 2, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply.status);
        client.reset();
        fs::remove("data/cloud_queue.db");
        client = std::make_unique<CloudClient>(server.base_url(), TOKEN, "data/cloud_queue.db", ".");
        server.clear_requests();
        client->enqueue("shot", shot_payload("shot.jpg", "2025-01-06T09:05:00+09:00"));
        client->enqueue("seat", seat_payload(true, "2025-01-06T09:06:00+09:00"));
        server.set_reply("POST", "/api/screenshot", c.reply);
        EXPECT_EQ(client->flush_queue(), c.sent);
        EXPECT_EQ(client->queue_size(), c.left);
        EXPECT_EQ(server.requests().size(), c.requests);
    }
}

TEST_F(CloudQueueTest, ShotWhoseFileIsGoneIsDroppedAndTheFlushGoesOn) {
    client->enqueue("shot", shot_payload("purged.jpg", "2025-01-06T09:05:00+09:00"));
    client->enqueue("seat", seat_payload(true, "2025-01-06T09:06:00+09:00"));
    LogCapture cap;
    EXPECT_EQ(client->flush_queue(), 1);
    EXPECT_EQ(cap.count("[WARNING] nordvella.cloud: スクショが読めないため送信を諦めます: purged.jpg"), 1u);
    EXPECT_EQ(cap.count("[INFO] nordvella.cloud: オフラインキュー: 1 件を再送、1 件を破棄(残 0)"), 1u);
    EXPECT_TRUE(server.requests_to("/api/screenshot").empty());
}

// Rows only a damaged file can hold are removed instead of blocking everything behind them.
TEST_F(CloudQueueTest, UnknownKindAndDamagedRowsAreDropped) {
    client->enqueue("note", nlohmann::ordered_json::object());
    {
        sql::Db db("data/cloud_queue.db");
        db.exec("INSERT INTO queue (kind, payload, created) VALUES ('seat', 'not json{', 'x')");
        db.exec("INSERT INTO queue (kind, payload, created) VALUES ('seat', '[1, 2]', 'x')");
        sql::Stmt(db, "INSERT INTO queue (kind, payload, created) VALUES ('seat', ?, 'x')")
            .bind(1, "{\"seated\": " + std::string(100000, '[') + std::string(100000, ']') + "}")
            .exec();
    }
    client->enqueue("shot", shot_payload("shot.jpg", "2025-01-06T09:05:00+09:00"));
    {
        sql::Db db("data/cloud_queue.db");
        db.exec(R"(UPDATE queue SET payload = '{"path": "shot.jpg", "ts": "t", "monitor": "abc", "diff": 0.0}' )"
                "WHERE kind = 'shot'");
    }
    client->enqueue("seat", seat_payload(true, "2025-01-06T09:06:00+09:00"));
    LogCapture cap;
    EXPECT_EQ(client->flush_queue(), 1);
    EXPECT_EQ(cap.count("[INFO] nordvella.cloud: オフラインキュー: 1 件を再送、5 件を破棄(残 0)"), 1u);
    EXPECT_EQ(cap.count("[WARNING] nordvella.cloud: オフラインキューの壊れた項目を破棄します"), 3u);
    EXPECT_EQ(cap.count("[WARNING] nordvella.cloud: スクショの送信内容が壊れているため送信を諦めます: shot.jpg"), 1u);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].body, R"({"seated": true, "ts": "2025-01-06T09:06:00+09:00"})");
}

TEST_F(CloudQueueTest, OneFlushSendsAtMostTheLimit) {
    for (int i = 0; i < 120; ++i)
        client->enqueue("seat", seat_payload(i % 2 == 0, "2025-01-06T09:00:00+09:00#" + std::to_string(i)));
    LogCapture cap;
    EXPECT_EQ(client->flush_queue(), 50);
    EXPECT_EQ(client->queue_size(), 70);
    EXPECT_EQ(cap.count("[INFO] nordvella.cloud: オフラインキュー: 50 件を再送、0 件を破棄(残 70)"), 1u);
    auto bodies = seat_bodies();
    ASSERT_EQ(bodies.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_NE(bodies[i].find("#" + std::to_string(i) + "\""), std::string::npos);
    EXPECT_EQ(client->flush_queue(10), 10);
    EXPECT_EQ(client->queue_size(), 60);
    EXPECT_NE(seat_bodies().back().find("#59\""), std::string::npos);
}

// The punch reaches the service with the time of the punch, not of the re-send.
TEST_F(CloudQueueTest, QueuedPunchKeepsItsTimeStamp) {
    server.set_reply("POST", "/api/seat", CannedReply::json(503, "{}"));
    EXPECT_FALSE(client->seat(true, "2025-01-06T09:00:00+09:00"));
    EXPECT_FALSE(client->seat(false, "2025-01-06T09:48:00+09:00"));
    // The second punch waits behind the first: the service is only ever offered the first one.
    const std::string first = R"({"seated": true, "ts": "2025-01-06T09:00:00+09:00"})";
    EXPECT_EQ(seat_bodies(), (std::vector<std::string>{first, first}));

    server.reset_replies();
    server.clear_requests();
    EXPECT_EQ(client->flush_queue(), 2);
    EXPECT_EQ(seat_bodies(),
              (std::vector<std::string>{first, R"({"seated": false, "ts": "2025-01-06T09:48:00+09:00"})"}));
}

// After an outage a live punch never overtakes the queued ones; queued shots do not hold a punch back.
TEST_F(CloudQueueTest, APunchAfterAnOutageArrivesBehindTheQueuedOnes) {
    const std::string seated = R"({"seated": true, "ts": "2025-01-06T09:00:00+09:00"})";
    const std::string away = R"({"seated": false, "ts": "2025-01-06T09:30:00+09:00"})";
    const std::string again = R"({"seated": true, "ts": "2025-01-06T09:48:00+09:00"})";
    server.set_reply("POST", "/api/seat", CannedReply::json(503, "{}"));
    EXPECT_FALSE(client->seat(true, "2025-01-06T09:00:00+09:00"));
    EXPECT_FALSE(client->seat(false, "2025-01-06T09:30:00+09:00"));
    EXPECT_EQ(client->queue_size(), 2);

    // The service is back: the live punch goes behind the two queued ones and the queue is sent at once.
    server.reset_replies();
    server.clear_requests();
    EXPECT_TRUE(client->seat(true, "2025-01-06T09:48:00+09:00"));
    EXPECT_EQ(seat_bodies(), (std::vector<std::string>{seated, away, again}));
    EXPECT_EQ(client->queue_size(), 0);

    // The service stays down for the queued ones: the live punch is queued behind them, not sent ahead.
    server.set_reply("POST", "/api/seat", CannedReply::json(503, "{}"));
    EXPECT_FALSE(client->seat(false, "2025-01-06T10:00:00+09:00"));
    server.clear_requests();
    EXPECT_FALSE(client->seat(true, "2025-01-06T10:05:00+09:00"));
    ASSERT_EQ(seat_bodies().size(), 1u);
    EXPECT_EQ(seat_bodies()[0], R"({"seated": false, "ts": "2025-01-06T10:00:00+09:00"})");
    EXPECT_EQ(client->queue_size(), 2);
    server.reset_replies();
    EXPECT_EQ(client->flush_queue(), 2);

    // Only screenshots wait: the punch is sent directly.
    server.set_reply("POST", "/api/screenshot", CannedReply::json(503, "{}"));
    EXPECT_FALSE(client->upload_screenshot("shot.jpg", "2025-01-06T10:10:00+09:00"));
    server.clear_requests();
    EXPECT_TRUE(client->seat(false, "2025-01-06T10:20:00+09:00"));
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(client->queue_size(), 1);
}

TEST_F(CloudQueueTest, ProofShotIsResentAsProofWithItsFirstTime) {
    server.set_reply("POST", "/api/screenshot", CannedReply::json(503, "{}"));
    EXPECT_FALSE(client->upload_screenshot("shot.jpg", std::nullopt, 2, 0.5, "proof"));
    EXPECT_FALSE(client->upload_screenshot("shot.jpg", "2025-01-06T09:15:02.123456+09:00", 1, 0.0375));
    const auto first = server.requests_to("/api/screenshot");
    ASSERT_EQ(first.size(), 2u);
    EXPECT_NE(first[0].query.find("&monitor=2&diff=0.5&kind=proof"), std::string::npos) << first[0].query;

    server.reset_replies();
    server.clear_requests();
    EXPECT_EQ(client->flush_queue(), 2);
    const auto again = server.requests_to("/api/screenshot");
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].query, first[0].query);
    EXPECT_EQ(again[1].query, "ts=2025-01-06T09%3A15%3A02.123456%2B09%3A00&monitor=1&diff=0.0375");
    EXPECT_EQ(again[0].body, JPEG_BYTES);
    EXPECT_EQ(again[0].header("Content-Type").value_or(""), "image/jpeg");
}

// Rows written in one run are delivered by the next one, in order.
TEST_F(CloudQueueTest, QueueOutlivesTheClient) {
    server.set_fallback(CannedReply::json(503, "{}"));
    EXPECT_FALSE(client->seat(true, "2025-01-06T09:00:00+09:00"));
    EXPECT_FALSE(client->upload_screenshot("shot.jpg", "2025-01-06T09:10:00+09:00"));
    EXPECT_FALSE(client->seat(false, "2025-01-06T18:00:00+09:00"));
    client->close();
    client->close();  // harmless
    client.reset();

    server.reset_replies();
    server.clear_requests();
    CloudClient next_run(server.base_url(), TOKEN, "data/cloud_queue.db", ".");
    EXPECT_EQ(next_run.queue_size(), 3);
    EXPECT_EQ(next_run.flush_queue(), 3);
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].body, R"({"seated": true, "ts": "2025-01-06T09:00:00+09:00"})");
    EXPECT_EQ(reqs[1].path, "/api/screenshot");
    EXPECT_EQ(reqs[2].body, R"({"seated": false, "ts": "2025-01-06T18:00:00+09:00"})");
}

TEST_F(CloudQueueTest, ClosedQueueFailsLoudlyOnlyWhereCallersExpectIt) {
    client->close();
    server.set_fallback(CannedReply::json(503, "{}"));
    LogCapture cap;
    EXPECT_FALSE(client->seat(true));
    EXPECT_FALSE(client->upload_screenshot("shot.jpg"));
    EXPECT_EQ(cap.count("[ERROR] nordvella.cloud: "), 2u);
    EXPECT_THROW(client->flush_queue(), StorageError);
    EXPECT_THROW(client->queue_size(), StorageError);
}

// A queue file that cannot be written any more: punches and shots report false and never throw.
TEST_F(CloudQueueTest, UnwritableQueueIsLoggedNotThrown) {
    server.set_fallback(CannedReply::json(503, "{}"));
    {
        // Damage the file under the open connection.
        std::fstream f("data/cloud_queue.db", std::ios::in | std::ios::out | std::ios::binary);
        const std::string junk(4096, '\x5a');
        f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    LogCapture cap;
    EXPECT_FALSE(client->seat(true, "2025-01-06T09:00:00+09:00"));
    EXPECT_FALSE(client->upload_screenshot("shot.jpg"));
    EXPECT_EQ(cap.count("[ERROR] nordvella.cloud: 打刻をオフラインキューに保存できませんでした"), 1u);
    EXPECT_EQ(cap.count("[ERROR] nordvella.cloud: スクショをオフラインキューに保存できませんでした"), 1u);
}

// A queued row sends only a JPEG inside the screenshot folder; any other file it names is dropped with a warning.
TEST_F(CloudQueueTest, QueuedShotOutsideTheScreenshotFolderIsNeverSent) {
    client = std::make_unique<CloudClient>(server.base_url(), TOKEN, "data/cloud_queue.db", "shots");
    write_text("shots/ok.jpg", JPEG_BYTES);
    write_text("shots/sub/ok2.jpg", JPEG_BYTES);
    write_text("shots/notes.jpg", "plain text, not a picture");
    write_text("secret.jpg", JPEG_BYTES);
    fs::create_directory_symlink(fs::absolute("."), "shots/up");
    fs::create_symlink(fs::absolute("secret.jpg"), "shots/link.jpg");
    fs::create_symlink("/etc/passwd", "shots/passwd.jpg");
    const std::string outside[] = {"/etc/shadow",
                                   "/proc/self/environ",
                                   "secret.jpg",
                                   "shots/../secret.jpg",
                                   "shots/up/secret.jpg",
                                   "shots/link.jpg",
                                   "shots/passwd.jpg",
                                   "shots/notes.jpg",
                                   "shots",
                                   fs::absolute("secret.jpg").string()};
    client->enqueue("shot", shot_payload("shots/ok.jpg", "2025-01-06T09:00:00+09:00"));
    for (const auto& path : outside) client->enqueue("shot", shot_payload(path, "2025-01-06T09:01:00+09:00"));
    client->enqueue("shot", shot_payload(fs::absolute("shots/sub/ok2.jpg").string(), "2025-01-06T09:02:00+09:00"));
    LogCapture cap;
    EXPECT_EQ(client->flush_queue(), 2);
    EXPECT_EQ(client->queue_size(), 0);
    const auto sent = server.requests_to("/api/screenshot");
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& r : sent) EXPECT_EQ(r.body, JPEG_BYTES);
    EXPECT_EQ(cap.count("[WARNING] nordvella.cloud: スクショフォルダ外またはJPEGでないファイルは送信しません(id="),
              std::size(outside));
    for (const auto& path : outside) EXPECT_TRUE(cap.contains("): " + path)) << path;
}

// Opens "q/cloud_queue.db" in a process of its own, as an ordinary account when the tests run as root (who may write
// any file): 0 opened, 10 refused as a queue that cannot be written, other codes for anything else.
const bool open_queue_job = test::add_child_job("open-queue", [] {
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) return 13;
    try {
        CloudClient opened("http://127.0.0.1:9", TOKEN, "q/cloud_queue.db", ".");
        return 0;
    } catch (const StorageError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return std::string_view(e.what()).rfind("送信キューに書き込めません: q/cloud_queue.db (", 0) == 0 ? 10 : 11;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 12;
    }
});

int open_queue_in_child() {
    const pid_t pid = test::start_child_job("open-queue");
    int status = 0;
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// A queue file that cannot be written, or whose folder cannot take SQLite's journal, is refused when it is opened:
// the program must not start and then lose every punch. The file is left as it was.
TEST_F(CloudQueueTest, QueueThatCannotBeWrittenIsRefusedAtOpen) {
    const std::string path = "q/cloud_queue.db";
    {
        CloudClient made("http://127.0.0.1:9", TOKEN, path, ".");
        made.enqueue("seat", seat_payload(true, "2025-01-06T09:00:00+09:00"));
    }
    if (::geteuid() == 0) {
        for (const fs::path& p : {dir_.path(), dir_ / "q", dir_ / path}) {
            ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0) << p;
        }
    }
    const std::string before = test::read_text(path);
    const struct {
        const char* name;
        fs::perms file;
        fs::perms folder;
        bool refused;
    } cases[] = {
        {"read-only file", fs::perms(0444), fs::perms(0755), true},
        {"read-only folder", fs::perms(0644), fs::perms(0555), true},
        {"writable", fs::perms(0600), fs::perms(0700), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::permissions(path, c.file);
        fs::permissions("q", c.folder);
        EXPECT_EQ(open_queue_in_child(), c.refused ? 10 : 0);
        if (c.refused) {
            EXPECT_EQ(test::read_text(path), before);
        }
    }
    fs::permissions("q", fs::perms(0700));
}

// ---------------------------------------------------------------------------------------------------------
// Punches the service keeps refusing, against the stand-in service over HTTPS

class RefusedPunches : public InTempDir {
protected:
    void SetUp() override {
        InTempDir::SetUp();
        pki = test::make_test_pki(dir_.path() / "pki");
        server = std::make_unique<CloudTestServer>(pki.server_cert, pki.server_key);
        ca = std::make_unique<test::ScopedEnv>("NORDVELLA_CA_BUNDLE", pki.ca_cert.string());
    }
    void TearDown() override {
        server.reset();
        InTempDir::TearDown();
    }
    // The queue's punches oldest first, then those in "refused": "<payload>" and "<payload> <status> <answer>".
    std::pair<std::vector<std::string>, std::vector<std::string>> queue_and_refused() {
        sql::Db db("data/cloud_queue.db");
        std::vector<std::string> queued, refused;
        for (sql::Stmt st(db, "SELECT payload FROM queue ORDER BY id"); st.step();) queued.push_back(st.get_text(0));
        for (sql::Stmt st(db, "SELECT payload, status, answer FROM refused ORDER BY id"); st.step();)
            refused.push_back(st.get_text(0) + " " + std::to_string(st.get_int(1)) + " " + st.get_text(2));
        return {queued, refused};
    }
    std::unique_ptr<CloudClient> open_queue(double grace_sec = PUNCH_REFUSAL_GRACE_SEC) {
        return std::make_unique<CloudClient>(server->base_url(), TOKEN, "data/cloud_queue.db", ".", grace_sec);
    }

    test::TestPki pki;
    std::unique_ptr<CloudTestServer> server;
    std::unique_ptr<test::ScopedEnv> ca;
};

const std::string BAD = R"({"seated": true, "ts": "2025-01-06T09:00:00+09:00"})";
const std::string NOON = R"({"seated": false, "ts": "2025-01-06T12:00:00+09:00"})";
const std::string AFTER = R"({"seated": true, "ts": "2025-01-06T13:00:00+09:00"})";
const std::string REFUSAL = R"j({"error": "ts out of range (token tok-queue-77e1)"})j";

// One punch refused with a 4xx holds the later ones back only until it has been refused for the grace period, from
// its first refusal (also across a restart); then it is moved, whole, into "refused", logged once with the
// service's answer (without the token), and the rest goes.
TEST_F(RefusedPunches, RefusedForTheGracePeriodItIsSetAsideAndTheRestGoes) {
    auto client = open_queue();
    client->enqueue("seat", seat_payload(true, "2025-01-06T09:00:00+09:00"));
    client->enqueue("seat", seat_payload(false, "2025-01-06T12:00:00+09:00"));
    client->enqueue("seat", seat_payload(true, "2025-01-06T13:00:00+09:00"));
    LogCapture cap;
    // Within the day: refused, 5xx, a broken connection, refused again; it stays at the head each time.
    for (const CannedReply& reply : {CannedReply::json(422, REFUSAL), CannedReply::json(503, "{}"),
                                     CannedReply::dropped(), CannedReply::json(422, REFUSAL)}) {
        server->push_reply("POST", "/api/seat", reply);
        EXPECT_EQ(client->flush_queue(), 0);
    }
    EXPECT_EQ(queue_and_refused(),
              (std::pair<std::vector<std::string>, std::vector<std::string>>{{BAD, NOON, AFTER}, {}}));
    EXPECT_EQ(client->refused_punches(), 0);
    EXPECT_EQ(cap.count("[WARNING] nordvella.cloud: サーバーが打刻を受理しませんでした(id=1, HTTP 422: ts out of range "
                        "(token ***))。このまま 24 時間受理されなければ送信キューから外して保管します"),
              1u)
        << ::testing::PrintToString(cap.lines());
    EXPECT_EQ(server->requests_to("/api/seat").size(), 4u);

    // The day is over (a client whose grace period has passed, on the same file): the next refusal sets it aside.
    client = open_queue(0);
    server->push_reply("POST", "/api/seat", CannedReply::json(422, REFUSAL));
    server->clear_requests();
    EXPECT_EQ(client->flush_queue(), 2);
    std::vector<std::string> bodies;
    for (const auto& r : server->requests_to("/api/seat")) bodies.push_back(r.body);
    EXPECT_EQ(bodies, (std::vector<std::string>{BAD, NOON, AFTER}));
    EXPECT_EQ(queue_and_refused(), (std::pair<std::vector<std::string>, std::vector<std::string>>{
                                       {}, {BAD + " 422 ts out of range (token ***)"}}));
    EXPECT_EQ(cap.count("[ERROR] nordvella.cloud: サーバーが打刻を "), 1u) << ::testing::PrintToString(cap.lines());
    EXPECT_TRUE(cap.contains("の refused に保管しました(id=1, HTTP 422: ts out of range (token ***)): " + BAD));
    EXPECT_TRUE(
        cap.contains("[INFO] nordvella.cloud: オフラインキュー: 2 件を再送、0 件を破棄、1 件を refused に保管(残 0)"));
    EXPECT_FALSE(cap.contains(TOKEN));

    // Kept for good, counted, never sent again.
    EXPECT_EQ(client->flush_queue(), 0);
    EXPECT_EQ(client->refused_punches(), 1);
    EXPECT_EQ(cap.count("[ERROR] "), 1u);
    client.reset();
    EXPECT_EQ(CloudClient::refused_punches_in("data/cloud_queue.db"), 1);
    EXPECT_EQ(CloudClient::refused_punches_in("data/no_such_queue.db"), 0);
    EXPECT_FALSE(fs::exists("data/no_such_queue.db"));
}

// Only an answer about the punch itself refuses it: server failures, broken connections, a token the service does
// not know, time-outs and "too many requests" keep it waiting however long they go on.
TEST_F(RefusedPunches, OnlyAnswersAboutThePunchRefuseIt) {
    const struct {
        CannedReply reply;
        bool refused;
    } cases[] = {
        {CannedReply::json(400, "{}"), true},  {CannedReply::json(403, "{}"), true},
        {CannedReply::json(404, "{}"), true},  {CannedReply::json(409, "{}"), true},
        {CannedReply::json(401, "{}"), false}, {CannedReply::json(408, "{}"), false},
        {CannedReply::json(429, "{}"), false}, {CannedReply::json(500, "{}"), false},
        {CannedReply::json(503, "{}"), false}, {CannedReply::dropped(), false},
    };
    auto client = open_queue(0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply.status);
        client->enqueue("seat", seat_payload(true, "2025-01-06T09:00:00+09:00"));
        server->set_reply("POST", "/api/seat", c.reply);
        client->flush_queue();
        EXPECT_EQ(client->refused_punches(), c.refused ? 1 : 0);
        EXPECT_EQ(client->queue_size(), c.refused ? 0 : 1);
        // Clean slate for the next case.
        server->set_reply("POST", "/api/seat", CannedReply::json(200, "{}"));
        client->flush_queue();
        ASSERT_EQ(client->queue_size(), 0);
        client.reset();
        fs::remove("data/cloud_queue.db");
        client = open_queue(0);
    }
}

}  // namespace
}  // namespace nordvella
