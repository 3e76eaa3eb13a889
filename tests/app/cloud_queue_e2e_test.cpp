// The built program with a send queue it cannot write, and the setup check with one that holds punches the service
// refused for good.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/delivery/cloud_client.hpp"
#include "support/cloud_test_server.hpp"
#include "support/fixtures.hpp"

namespace nordvella {
namespace {

namespace fs = std::filesystem;
using test::CannedReply;

TEST(CheckQueue, RefusedPunchesAreCountedWithWhereTheyAreKept) {
    test::TempDir dir;
    test::TempDir empty_bin;  // a search path without rclone
    const auto check = [&] {
        return test::run_program({test::nordvella_binary(), "--check"}, dir.path(), "",
                                 {{"DISPLAY", ""},
                                  {"PATH", empty_bin.str()},
                                  {"NORDVELLA_SYSTEM_CONFIG", (dir / "no-system-config.json").string()}},
                                 120);
    };
    const std::string label = "⚠️  拒否された打刻   : ";

    // A queue with punches still waiting but none refused says nothing.
    test::CloudTestServer server;
    {
        CloudClient client(server.base_url(), "tok-check-5c", (dir / "data/cloud_queue.db").string(), ".", 0);
        for (const char* ts : {"2025-01-06T09:00:00+09:00", "2025-01-06T12:00:00+09:00", "2025-01-06T13:00:00+09:00"})
            client.queue_seat(true, ts);
    }
    auto r = check();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.find(label), std::string::npos) << r.out;

    // Two refused for good, one still waiting.
    {
        CloudClient client(server.base_url(), "tok-check-5c", (dir / "data/cloud_queue.db").string(), ".", 0);
        server.push_reply("POST", "/api/seat", CannedReply::json(422, R"({"error": "no such day"})"));
        server.push_reply("POST", "/api/seat", CannedReply::json(409, R"({"error": "already punched"})"));
        server.push_reply("POST", "/api/seat", CannedReply::json(503, "{}"));
        client.flush_queue();
        ASSERT_EQ(client.queue_size(), 1);
    }
    r = check();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("\n" + label +
                         "2 件 (data/cloud_queue.db の refused に保管。サーバーが受理しないため送信をやめました)\n"),
              std::string::npos)
        << r.out;
    // The check only reads the queue.
    CloudClient after(server.base_url(), "tok-check-5c", (dir / "data/cloud_queue.db").string(), ".");
    EXPECT_EQ(after.refused_punches(), 2);
    EXPECT_EQ(after.queue_size(), 1);
}

// Run as an ordinary account (the tests run as root, who may write any file): a send queue that account cannot
// write ends the start with a message naming it, before any punch could be lost; the file stays as it was.
TEST(CloudQueueStart, QueueThatCannotBeWrittenEndsTheStart) {
    test::TempDir dir;
    test::CloudTestServer server;
    test::write_text(dir / "config.json",
                     R"({"api_token": "tok-queue-e2e", "dry_run": false, "api_base": ")" + server.base_url() + R"("})");
    {
        CloudClient made(server.base_url(), "tok-queue-e2e", (dir / "data/cloud_queue.db").string(), ".");
        made.queue_seat(true, "2025-01-06T09:00:00+09:00");
    }
    fs::create_directories(dir / "data/logs");
    const bool as_root = ::geteuid() == 0;
    if (as_root) {
        for (const auto& p :
             {dir.path(), dir / "data", dir / "data/logs", dir / "data/cloud_queue.db", dir / "config.json"})
            ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0) << p;
    }
    std::vector<std::string> argv = {test::nordvella_binary(), "--no-tray"};
    if (as_root) argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    const std::map<std::string, std::string> headless = {
        {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}};
    const std::string before = test::read_text(dir / "data/cloud_queue.db");

    fs::permissions(dir / "data/cloud_queue.db", fs::perms(0444));
    auto r = test::run_program(argv, dir.path(), "q\n", headless, 60);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find("送信キュー data/cloud_queue.db を開けませんでした: 送信キューに書き込めません: "
                         "data/cloud_queue.db ("),
              std::string::npos)
        << r.err;
    EXPECT_EQ(test::read_text(dir / "data/cloud_queue.db"), before);
    EXPECT_TRUE(server.requests_to("/api/seat").empty());

    // Writable again: the start goes on and the waiting punch is delivered.
    fs::permissions(dir / "data/cloud_queue.db", fs::perms(0600));
    r = test::run_program(argv, dir.path(), "q\n", headless, 60);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(server.requests_to("/api/seat").empty());
}

}  // namespace
}  // namespace nordvella
