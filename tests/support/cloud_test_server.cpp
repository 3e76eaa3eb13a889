#include "support/cloud_test_server.hpp"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "core/util/textutil.hpp"
#include "support/fixtures.hpp"

namespace nordvella::test {

// ---- recorded requests ------------------------------------------------------------------------------------------

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    const std::string want = to_lower_ascii(name);
    for (const auto& [k, v] : headers)
        if (to_lower_ascii(k) == want) return v;
    return std::nullopt;
}

nlohmann::json RecordedRequest::json() const { return nlohmann::json::parse(body); }

nlohmann::json RecordedRequest::to_json() const {
    nlohmann::json h = nlohmann::json::array();
    for (const auto& [k, v] : headers) h.push_back({k, utf8_lenient(v)});
    return {{"method", method},        {"path", path}, {"query", query}, {"headers", h}, {"body", utf8_lenient(body)},
            {"body_size", body.size()}};
}

CannedReply CannedReply::from_json(const nlohmann::json& j) {
    CannedReply r;
    r.status = j.value("status", 200);
    r.body = j.value("body", std::string(R"({"ok": true})"));
    r.content_type = j.value("content_type", std::string("application/json"));
    r.drop_connection = j.value("drop_connection", false);
    r.delay_ms = j.value("delay_ms", 0);
    r.endless = j.value("endless", false);
    return r;
}

CannedReply CannedReply::deep_json(int status, int depth) {
    std::string body = R"({"error": )";
    body.append(static_cast<size_t>(depth), '[');
    body.append(static_cast<size_t>(depth), ']');
    body += "}";
    return {status, std::move(body)};
}

// ---- throw-away certificate authority ---------------------------------------------------------------------------

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("OpenSSL: ") + what);
}

KeyPtr new_key() {
    KeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    check(X509_add_ext(cert, ext, -1) == 1, "add extension");
    X509_EXTENSION_free(ext);
}

CertPtr new_cert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key, long serial) {
    CertPtr cert(X509_new());
    check(cert != nullptr, "X509_new");
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24 * 3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer ? issuer : cert.get();
    add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (issuer) {
        add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
        add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        add_ext(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
    } else {
        add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "sign");
    return cert;
}

void write_pem(const fs::path& file, X509* cert, EVP_PKEY* key) {
    FILE* f = std::fopen(file.c_str(), "wb");
    check(f != nullptr, "open PEM file");
    const bool ok =
        cert ? PEM_write_X509(f, cert) == 1 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    std::fclose(f);
    check(ok, "write PEM");
}

}  // namespace

TestPki make_test_pki(const fs::path& dir, const std::string& ca_name) {
    fs::create_directories(dir);
    KeyPtr ca_key = new_key();
    CertPtr ca = new_cert(ca_key.get(), ca_name, nullptr, nullptr, 1);
    KeyPtr key = new_key();
    CertPtr cert = new_cert(key.get(), "127.0.0.1", ca.get(), ca_key.get(), 2);
    TestPki pki{dir / "ca.pem", dir / "server.pem", dir / "server-key.pem"};
    write_pem(pki.ca_cert, ca.get(), nullptr);
    write_pem(pki.server_cert, cert.get(), nullptr);
    write_pem(pki.server_key, nullptr, key.get());
    return pki;
}

// ---- the server ---------------------------------------------------------------------------------------------------

namespace {

std::string key_of(const std::string& method, const std::string& path) { return method + " " + path; }

// The answers of a working service.
CannedReply usual_reply(const std::string& method, const std::string& path) {
    if (method == "POST" && path == "/api/app/login")
        return CannedReply::json(200, R"({"token": "test-device-token", "name": "テスト 太郎", "user_id": 1})");
    if (method == "POST" && (path == "/api/seat" || path == "/api/heartbeat" || path == "/api/screenshot"))
        return CannedReply::json(200, R"({"ok": true})");
    if (method == "GET" && path == "/api/state")
        return CannedReply::json(200, R"({"seated": false, "screenshots_enabled": true, "app_version": "2.1.0"})");
    return CannedReply::json(404, R"({"error": "not found"})");
}

}  // namespace

CloudTestServer::CloudTestServer(int port) : server_(std::make_unique<httplib::Server>()) { start(port); }

CloudTestServer::CloudTestServer(const fs::path& cert, const fs::path& key, int port)
    : server_(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str())), tls_(true) {
    if (!server_->is_valid()) throw std::runtime_error("cannot load the test server's certificate");
    start(port);
}

CloudTestServer::~CloudTestServer() { stop(); }

void CloudTestServer::start(int port) {
    auto h = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    server_->Get(".*", h).Post(".*", h).Put(".*", h).Delete(".*", h).Patch(".*", h);
    if (port == 0) {
        port_ = server_->bind_to_any_port("127.0.0.1");
    } else {
        port_ = server_->bind_to_port("127.0.0.1", port) ? port : -1;
    }
    if (port_ <= 0) throw std::runtime_error("the test server cannot listen on 127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only ends a loop that already runs.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void CloudTestServer::hold_requests() {
    std::lock_guard lock(mu_);
    held_ = true;
}

void CloudTestServer::release_requests() {
    {
        std::lock_guard lock(mu_);
        held_ = false;
    }
    cv_.notify_all();
}

void CloudTestServer::stop() {
    release_requests();
    if (thread_.joinable()) {
        server_->stop();
        thread_.join();
    }
}

std::string CloudTestServer::base_url() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void CloudTestServer::set_reply(const std::string& method, const std::string& path, CannedReply reply) {
    std::lock_guard lock(mu_);
    standing_[key_of(method, path)] = std::move(reply);
}

void CloudTestServer::push_reply(const std::string& method, const std::string& path, CannedReply reply) {
    std::lock_guard lock(mu_);
    once_[key_of(method, path)].push_back(std::move(reply));
}

void CloudTestServer::set_fallback(CannedReply reply) {
    std::lock_guard lock(mu_);
    fallback_ = std::move(reply);
}

void CloudTestServer::reset_replies() {
    std::lock_guard lock(mu_);
    standing_.clear();
    once_.clear();
    fallback_.reset();
}

std::vector<RecordedRequest> CloudTestServer::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

std::vector<RecordedRequest> CloudTestServer::requests_to(const std::string& path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : requests())
        if (r.path == path) out.push_back(std::move(r));
    return out;
}

void CloudTestServer::clear_requests() {
    std::lock_guard lock(mu_);
    requests_.clear();
}

bool CloudTestServer::wait_for_requests(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void CloudTestServer::enable_control() {
    std::lock_guard lock(mu_);
    control_ = true;
}

void CloudTestServer::record_to(const fs::path& file) {
    std::lock_guard lock(mu_);
    record_file_ = file;
}

CannedReply CloudTestServer::reply_for(const std::string& method, const std::string& path) {
    std::lock_guard lock(mu_);
    const std::string key = key_of(method, path);
    if (auto it = once_.find(key); it != once_.end() && !it->second.empty()) {
        CannedReply r = std::move(it->second.front());
        it->second.pop_front();
        return r;
    }
    if (auto it = standing_.find(key); it != standing_.end()) return it->second;
    if (fallback_) return *fallback_;
    return usual_reply(method, path);
}

void CloudTestServer::handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    const std::string& target = req.target.empty() ? req.path : req.target;
    const size_t q = target.find('?');
    rec.path = target.substr(0, q);
    rec.query = q == std::string::npos ? std::string() : target.substr(q + 1);
    for (const auto& [k, v] : req.headers) {
        // httplib adds these itself; they were not sent by the client.
        if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
        rec.headers.emplace_back(k, v);
    }
    rec.body = req.body;

    bool control = false;
    {
        std::lock_guard lock(mu_);
        control = control_ && starts_with(rec.path, "/_test/");
    }
    if (control) {
        res.status = 200;
        if (rec.path == "/_test/requests" && rec.method == "GET") {
            nlohmann::json all = nlohmann::json::array();
            for (const auto& r : requests()) all.push_back(r.to_json());
            res.set_content(all.dump(), "application/json");
            return;
        }
        if (rec.path == "/_test/clear" && rec.method == "POST") {
            clear_requests();
        } else if (rec.path == "/_test/reset" && rec.method == "POST") {
            reset_replies();
        } else if (rec.path == "/_test/hold" && rec.method == "POST") {
            hold_requests();
        } else if (rec.path == "/_test/release" && rec.method == "POST") {
            release_requests();
        } else if (rec.path == "/_test/reply" && rec.method == "POST") {
            try {
                const auto j = nlohmann::json::parse(rec.body);
                const std::string method = j.value("method", std::string("POST"));
                const std::string path = j.at("path").get<std::string>();
                if (j.value("once", false)) push_reply(method, path, CannedReply::from_json(j));
                else set_reply(method, path, CannedReply::from_json(j));
            } catch (const std::exception& e) {
                res.status = 400;
                res.set_content(nlohmann::json{{"error", e.what()}}.dump(), "application/json");
                return;
            }
        } else {
            res.status = 404;
        }
        res.set_content(R"({"ok": true})", "application/json");
        return;
    }

    {
        std::lock_guard lock(mu_);
        if (record_file_) {
            std::ofstream out(*record_file_, std::ios::app | std::ios::binary);
            out << rec.to_json().dump() << "\n";
        }
        requests_.push_back(rec);
    }
    cv_.notify_all();
    {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !held_; });
    }

    CannedReply reply = reply_for(rec.method, rec.path);
    remember_punch(rec, reply);
    if (reply.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delay_ms));
    res.status = reply.status;
    if (reply.drop_connection) {
        // The provider fails at once, so the transfer ends before any body arrives.
        res.set_chunked_content_provider(reply.content_type, [](size_t, httplib::DataSink&) { return false; });
        return;
    }
    if (reply.endless) {
        res.set_chunked_content_provider(reply.content_type, [chunk = reply.body](size_t, httplib::DataSink& sink) {
            // A failed write means the client went away: end the reply.
            return !chunk.empty() && sink.write(chunk.data(), chunk.size());
        });
        return;
    }
    res.set_content(reply.body, reply.content_type);
}

void CloudTestServer::remember_punches() {
    std::lock_guard lock(mu_);
    remember_ = true;
}

std::optional<bool> CloudTestServer::last_punch() const {
    std::lock_guard lock(mu_);
    return last_seated_;
}

void CloudTestServer::remember_punch(const RecordedRequest& rec, CannedReply& reply) {
    std::lock_guard lock(mu_);
    if (!remember_ || reply.drop_connection) return;
    try {
        if (rec.method == "POST" && rec.path == "/api/seat" && reply.status / 100 == 2) {
            last_seated_ = rec.json().at("seated").get<bool>();
        } else if (rec.method == "GET" && rec.path == "/api/state" && reply.status / 100 == 2) {
            auto state = nlohmann::json::parse(reply.body);
            state["seated"] = last_seated_.value_or(false);
            reply.body = state.dump();
        }
    } catch (const std::exception&) {
        // a reply or punch that is not such JSON is passed on as it is
    }
}

// ---- the server as a process ---------------------------------------------------------------------------------------

std::string CloudServerProcess::binary() {
    return (fs::path(nordvella_binary()).parent_path() / "cloud_test_server").string();
}

CloudServerProcess::CloudServerProcess(bool tls, const fs::path& tls_dir) : tls_(tls) {
    std::vector<std::string> argv = {binary()};
    if (tls) {
        if (tls_dir.empty()) throw std::runtime_error("CloudServerProcess: TLS needs a folder for its certificates");
        argv.push_back("--tls");
        argv.push_back(tls_dir.string());
    }
    const PreparedExec command(argv);
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        command.exec();
        _exit(127);
    }
    ::close(out[1]);
    pid_ = pid;
    // Read "PORT n" (and "CA path") before anything else talks to it.
    FILE* f = fdopen(out[0], "r");
    char line[4096];
    while ((port_ == 0 || (tls && ca_.empty())) && f && std::fgets(line, sizeof line, f)) {
        std::string l = trim(line);
        if (starts_with(l, "PORT ")) port_ = std::stoi(l.substr(5));
        else if (starts_with(l, "CA ")) ca_ = l.substr(3);
    }
    if (f) std::fclose(f);
    if (port_ <= 0) {
        stop();
        throw std::runtime_error("cloud_test_server did not start");
    }
}

CloudServerProcess::~CloudServerProcess() { stop(); }

void CloudServerProcess::stop() { stop_child(pid_); }

std::string CloudServerProcess::base_url() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

nlohmann::json CloudServerProcess::control(const std::string& method, const std::string& path,
                                           const std::string& body) {
    std::unique_ptr<httplib::ClientImpl> cli;
    if (tls_) {
        auto ssl = std::make_unique<httplib::SSLClient>("127.0.0.1", port_);
        ssl->set_ca_cert_path(ca_.c_str());
        ssl->enable_server_certificate_verification(true);
        cli = std::move(ssl);
    } else {
        cli = std::make_unique<httplib::ClientImpl>("127.0.0.1", port_);
    }
    cli->set_connection_timeout(5);
    cli->set_read_timeout(10);
    auto res = method == "GET" ? cli->Get(path) : cli->Post(path, body, "application/json");
    if (!res) throw std::runtime_error("control request failed: " + httplib::to_string(res.error()));
    if (res->status != 200) throw std::runtime_error("control request refused: " + res->body);
    return nlohmann::json::parse(res->body);
}

void CloudServerProcess::set_reply(const std::string& method, const std::string& path, const CannedReply& reply,
                                   bool once) {
    nlohmann::json j = {{"method", method},
                        {"path", path},
                        {"status", reply.status},
                        {"body", reply.body},
                        {"content_type", reply.content_type},
                        {"drop_connection", reply.drop_connection},
                        {"delay_ms", reply.delay_ms},
                        {"endless", reply.endless},
                        {"once", once}};
    control("POST", "/_test/reply", j.dump());
}

void CloudServerProcess::reset_replies() { control("POST", "/_test/reset"); }
nlohmann::json CloudServerProcess::requests() { return control("GET", "/_test/requests"); }
void CloudServerProcess::clear_requests() { control("POST", "/_test/clear"); }
void CloudServerProcess::hold_requests() { control("POST", "/_test/hold"); }
void CloudServerProcess::release_requests() { control("POST", "/_test/release"); }

}  // namespace nordvella::test
