// A real SMTP server (aiosmtpd, tests/support/smtp_server.py) on 127.0.0.1 for the lifetime of the object.
// Give it a certificate from make_test_certificates (test_ca.hpp) and point the program at that CA with the
// environment variable NORDVELLA_SMTP_CA_BUNDLE (SMTP_CA_BUNDLE_ENV in core/alert.hpp); smtp_host "127.0.0.1".
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/config/config.hpp"
#include "support/fixtures.hpp"
#include "support/test_ca.hpp"

namespace nordvella::test {

struct SmtpServerOptions {
    // "starttls" (STARTTLS required, AUTH after it), "plain" (no STARTTLS), "implicit" (TLS from the first byte),
    // "noauth" (STARTTLS, no AUTH offered).
    std::string mode = "starttls";
    std::string user = "alerts@example.test";
    std::string password = "corr3ct-h0rse";
    // A refused login is answered "535 5.7.8 wrong password <the password given>".
    bool echo_refusal = false;
    // Certificate and key in PEM; needed by every mode but "plain".
    std::filesystem::path cert;
    std::filesystem::path key;
};

// One accepted message.
struct ReceivedMail {
    std::string mail_from;
    std::vector<std::string> rcpt_tos;
    std::string login;      // the user that logged in, empty when none did
    bool tls = false;       // the session was upgraded with STARTTLS
    std::string raw;        // the message bytes as received
    nlohmann::json parsed;  // as Python's e-mail parser reads it: header_names, subject, from, to, content_type,
                            // is_multipart, parts [{content_type, charset, transfer_encoding, header_names, text}],
                            // defects
};

class SmtpServer {
public:
    // Starts the server with its message folder under `dir`; throws when it does not come up within 20 s.
    explicit SmtpServer(const std::filesystem::path& dir, SmtpServerOptions options = {});
    ~SmtpServer();
    SmtpServer(const SmtpServer&) = delete;
    SmtpServer& operator=(const SmtpServer&) = delete;

    int port() const { return port_; }
    const SmtpServerOptions& options() const { return options_; }
    // Messages accepted so far, oldest first.
    std::vector<ReceivedMail> messages() const;
    // "connect", "starttls", "auth <user>", "quit", in the order they happened.
    std::vector<std::string> events() const;
    // Ends the server process (also done by the destructor).
    void stop();

private:
    SmtpServerOptions options_;
    std::filesystem::path folder_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// A STARTTLS server with a throw-away CA of its own, for tests that send real mail.
class MailTestServer {
public:
    MailTestServer();
    SmtpServer& server() { return *server_; }
    // The CA the mail client must trust (for SMTP_CA_BUNDLE_ENV).
    const std::filesystem::path& ca_file() const { return certs_.ca_cert; }
    // `cfg` with this server's SMTP settings, practice mode off, and the recipient "boss@example.test".
    Config configure(Config cfg) const;

private:
    TempDir dir_;
    TestCertificates certs_;
    std::unique_ptr<SmtpServer> server_;
};

// The Python interpreter that has the Debian packages (aiosmtpd, Pillow).
std::string system_python();

}  // namespace nordvella::test
