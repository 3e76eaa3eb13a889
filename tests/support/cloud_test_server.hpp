// A stand-in for the cloud service on 127.0.0.1 (HTTP or HTTPS, ephemeral port) that records every request and
// answers with canned replies; plus a throw-away certificate authority for the HTTPS cases.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace nordvella::test {

namespace fs = std::filesystem;

// One request as it arrived.
struct RecordedRequest {
    std::string method;
    std::string path;   // as sent, without the query
    std::string query;  // as sent (still percent-encoded), without "?"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of that name (any case), or nothing.
    std::optional<std::string> header(std::string_view name) const;
    // The body parsed as JSON (throws when it is not).
    nlohmann::json json() const;
    // Everything as JSON (the body as lossy UTF-8 text plus its size).
    nlohmann::json to_json() const;
};

// What the server answers.
struct CannedReply {
    int status = 200;
    std::string body = R"({"ok": true})";
    std::string content_type = "application/json";
    // Start a reply and cut the connection before it is complete: the client sees a broken transfer.
    bool drop_connection = false;
    int delay_ms = 0;
    // Send the body over and over without end (until the client goes away or the server stops).
    bool endless = false;

    static CannedReply json(int status, std::string body) { return {status, std::move(body)}; }
    static CannedReply empty(int status = 200) { return {status, ""}; }
    static CannedReply endless_body(std::string chunk = std::string(64 * 1024, '[')) {
        CannedReply r{200, std::move(chunk)};
        r.endless = true;
        return r;
    }
    // A JSON body nested `depth` arrays deep inside an object member: {"error": [[[...]]]}.
    static CannedReply deep_json(int status, int depth = 100000);
    static CannedReply dropped() {
        CannedReply r;
        r.drop_connection = true;
        return r;
    }
    static CannedReply from_json(const nlohmann::json& j);
};

// PEM files of a throw-away CA and of a server certificate it signed for 127.0.0.1, ::1 and localhost.
struct TestPki {
    fs::path ca_cert;
    fs::path server_cert;
    fs::path server_key;
};
TestPki make_test_pki(const fs::path& dir, const std::string& ca_name = "Nordvella Test CA");

class CloudTestServer {
public:
    // Plain HTTP on 127.0.0.1; port 0 picks a free one.
    explicit CloudTestServer(int port = 0);
    // HTTPS with this certificate and key.
    CloudTestServer(const fs::path& cert, const fs::path& key, int port = 0);
    ~CloudTestServer();
    CloudTestServer(const CloudTestServer&) = delete;
    CloudTestServer& operator=(const CloudTestServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
    std::string base_url() const;

    // Standing reply for a method and path (no query) from now on.
    void set_reply(const std::string& method, const std::string& path, CannedReply reply);
    // One-off reply, used before the standing one; several queue up in order.
    void push_reply(const std::string& method, const std::string& path, CannedReply reply);
    // Answer for every request that has no reply of its own (initially the service's usual answers, else 404).
    void set_fallback(CannedReply reply);
    // Back to the service's usual answers; forgets one-off replies.
    void reset_replies();

    // From now on every request is recorded and then kept waiting, unanswered, until release_requests() (or stop()).
    void hold_requests();
    void release_requests();

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests_to(const std::string& path) const;
    void clear_requests();
    // Waits until at least n requests were recorded; false on time-out.
    bool wait_for_requests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Serves "/_test/reply" (POST a CannedReply with "method", "path" and optional "once"), "/_test/requests"
    // (GET), "/_test/clear", "/_test/reset", "/_test/hold" and "/_test/release" (POST), for a test that runs the
    // server as its own process.
    void enable_control();
    // Appends each request as one JSON line to this file.
    void record_to(const fs::path& file);

    // From now on the state reply's "seated" follows the last punch the server accepted (false before any), as
    // the real service's does.
    void remember_punches();
    std::optional<bool> last_punch() const;

    void stop();

private:
    void start(int port);
    void remember_punch(const RecordedRequest& rec, CannedReply& reply);
    CannedReply reply_for(const std::string& method, const std::string& path);
    void handle(const httplib::Request& req, httplib::Response& res);

    std::unique_ptr<httplib::Server> server_;
    bool tls_ = false;
    int port_ = 0;
    std::thread thread_;

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<RecordedRequest> requests_;
    std::map<std::string, CannedReply> standing_;
    std::map<std::string, std::deque<CannedReply>> once_;
    std::optional<CannedReply> fallback_;
    bool control_ = false;
    bool held_ = false;
    std::optional<fs::path> record_file_;
    bool remember_ = false;
    std::optional<bool> last_seated_;
};

// The same server as a process of its own (build/cloud_test_server), for tests that run the real program against
// it. Started by the constructor, ended by stop() or the destructor.
class CloudServerProcess {
public:
    // tls: serve HTTPS with a throw-away CA created in `tls_dir` (ca_file() names it).
    explicit CloudServerProcess(bool tls = false, const fs::path& tls_dir = {});
    ~CloudServerProcess();
    CloudServerProcess(const CloudServerProcess&) = delete;
    CloudServerProcess& operator=(const CloudServerProcess&) = delete;

    int port() const { return port_; }
    std::string base_url() const;
    // The CA file to pass in NORDVELLA_CA_BUNDLE (empty without TLS).
    const fs::path& ca_file() const { return ca_; }

    // Standing (or, with once, one-off) reply for a method and path.
    void set_reply(const std::string& method, const std::string& path, const CannedReply& reply, bool once = false);
    void reset_replies();
    // Keeps every later request waiting unanswered until release_requests().
    void hold_requests();
    void release_requests();
    // The requests received so far, each as RecordedRequest::to_json.
    nlohmann::json requests();
    void clear_requests();

    void stop();

    // Path of the built server program.
    static std::string binary();

private:
    nlohmann::json control(const std::string& method, const std::string& path, const std::string& body = "");

    int pid_ = -1;
    int port_ = 0;
    bool tls_ = false;
    fs::path ca_;
};

}  // namespace nordvella::test
