#include "support/smtp_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/fixtures.hpp"

namespace nordvella::test {

std::string system_python() {
    // A python3 earlier on PATH (pyenv and the like) lacks the Debian modules.
    return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

SmtpServer::SmtpServer(const fs::path& dir, SmtpServerOptions options)
    : options_(std::move(options)), folder_(dir / "smtp-received") {
    fs::create_directories(folder_);
    std::vector<std::string> argv{system_python(), support_dir() + "/smtp_server.py",
                                  "--dir",         folder_.string(),
                                  "--mode",        options_.mode,
                                  "--user",        options_.user,
                                  "--password",    options_.password};
    if (options_.echo_refusal) argv.push_back("--echo-refusal");
    if (!options_.cert.empty()) argv.insert(argv.end(), {"--cert", options_.cert.string()});
    if (!options_.key.empty()) argv.insert(argv.end(), {"--key", options_.key.string()});

    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    const std::string log_path = (folder_ / "server.log").string();
    const PreparedExec command(argv);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // The server must not outlive a test that crashes.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(1);
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        const int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        const int err = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (err >= 0) dup2(err, 2);
        command.exec();
        _exit(127);
    }
    close(out[1]);

    // Wait for "READY <port>".
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        char buf[256];
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    if (text.rfind("READY ", 0) != 0) {
        stop();
        throw std::runtime_error("SMTP test server did not start: " + text + read_text(log_path));
    }
    port_ = std::stoi(text.substr(6));
}

SmtpServer::~SmtpServer() { stop(); }

void SmtpServer::stop() { stop_child(pid_); }

std::vector<ReceivedMail> SmtpServer::messages() const {
    std::vector<fs::path> metas;
    for (const auto& e : fs::directory_iterator(folder_))
        if (e.path().extension() == ".json") metas.push_back(e.path());
    std::sort(metas.begin(), metas.end());
    std::vector<ReceivedMail> out;
    for (const auto& m : metas) {
        const auto j = nlohmann::json::parse(read_text(m));
        ReceivedMail r;
        r.mail_from = j.value("mail_from", "");
        r.rcpt_tos = j.value("rcpt_tos", std::vector<std::string>{});
        r.login = j["login"].is_string() ? j["login"].get<std::string>() : "";
        r.tls = j.value("tls", false);
        r.raw = read_text(fs::path(m).replace_extension(".eml"));
        r.parsed = j["parsed"];
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<std::string> SmtpServer::events() const {
    std::vector<std::string> lines;
    std::string text = read_text(folder_ / "events.log");
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t eol = text.find('\n', pos);
        lines.push_back(text.substr(pos, eol - pos));
        if (eol == std::string::npos) break;
        pos = eol + 1;
    }
    return lines;
}

MailTestServer::MailTestServer() : certs_(make_test_certificates(dir_.path())) {
    SmtpServerOptions opt;
    opt.cert = certs_.server_cert;
    opt.key = certs_.server_key;
    server_ = std::make_unique<SmtpServer>(dir_.path() / "mail", opt);
}

Config MailTestServer::configure(Config cfg) const {
    cfg.dry_run = false;
    cfg.smtp_host = "127.0.0.1";
    cfg.smtp_port = server_->port();
    cfg.smtp_user = server_->options().user;
    cfg.smtp_pass = server_->options().password;
    cfg.alert_email = "boss@example.test";
    return cfg;
}

}  // namespace nordvella::test
