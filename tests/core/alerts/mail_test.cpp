// Alert mail through a real SMTP server: delivery over STARTTLS, every way it can fail, practice mode.
#include "core/alerts/mail.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "core/util/errors.hpp"
#include "core/util/textutil.hpp"
#include "support/fixtures.hpp"
#include "support/smtp_server.hpp"
#include "support/test_ca.hpp"

namespace nordvella {
namespace {

using test::LogCapture;
using test::TempDir;

// ------------------------------------------------------------------ send_email

const std::string kUser = "alerts@example.test";
const std::string kPass = "corr3ct-h0rse";
const std::string kBoss = "boss@example.test";

// Certificates shared by every mail test: one CA that the client is told to trust, one that it is not.
class MailTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        good_ = test::make_test_certificates(dir_->path(), {"localhost", "127.0.0.1"});
        wrong_name_ = test::issue_server_certificate(good_, dir_->path(), {"mail.other.test"}, "wrongname_");
        foreign_ = test::make_test_certificates(dir_->path(), {"localhost", "127.0.0.1"}, "foreign_");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    Config config_for(const test::SmtpServer& server) const {
        Config cfg;
        cfg.smtp_host = "127.0.0.1";
        cfg.smtp_port = server.port();
        cfg.smtp_user = kUser;
        cfg.smtp_pass = kPass;
        cfg.alert_email = kBoss;
        return cfg;
    }

    static test::SmtpServerOptions options(const std::string& mode, const test::TestCertificates& certs) {
        test::SmtpServerOptions o;
        o.mode = mode;
        o.user = kUser;
        o.password = kPass;
        if (mode != "plain") {
            o.cert = certs.server_cert;
            o.key = certs.server_key;
        }
        return o;
    }

    static inline TempDir* dir_ = nullptr;
    static inline test::TestCertificates good_, wrong_name_, foreign_;
    TempDir work_;
    test::ScopedEnv trust_{SMTP_CA_BUNDLE_ENV, good_.ca_cert.string()};
};

TEST_F(MailTest, JapaneseMailArrivesIntactOverStartTls) {
    test::SmtpServer server(work_.path(), options("starttls", good_));
    const Config cfg = config_for(server);
    // Long enough for several encoded words; the body has the shape of the overtime mail (no final line feed).
    const std::string subject =
        "[Nordvella] 残業しきい値超過 (staff01) — 件名が長いときは複数の符号化語に分けて折り返します";
    const std::string body =
        "ユーザー staff01 の本日の合計稼働が 8時間10分 となり、\n設定しきい値(8時間0分)を超えました。\n確認時刻: "
        "2024-05-01T18:30:05.123456";

    LogCapture cap;
    ASSERT_TRUE(send_email(subject, body, cfg, false));
    EXPECT_EQ(cap.matching("src.alert"),
              std::vector<std::string>{"[INFO] src.alert: send_email: 送信成功 subject='" + subject + "' to=" + kBoss});

    const auto mails = server.messages();
    ASSERT_EQ(mails.size(), 1u);
    const auto& m = mails[0];
    EXPECT_EQ(m.mail_from, kUser);
    EXPECT_EQ(m.rcpt_tos, std::vector<std::string>{kBoss});
    EXPECT_EQ(m.login, kUser);
    EXPECT_TRUE(m.tls);

    const auto& p = m.parsed;
    EXPECT_EQ(p["defects"].size(), 0u) << p["defects"].dump();
    EXPECT_EQ(p["header_names"],
              nlohmann::json({"Content-Type", "MIME-Version", "Subject", "From", "To", "Date", "Message-ID"}));
    // The date as relays expect it (local time with its offset), and an id of the sender's domain.
    EXPECT_TRUE(std::regex_search(
        m.raw,
        std::regex("\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d "
                   "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \\d{4} \\d\\d:\\d\\d:\\d\\d [+-]\\d{4}\r\n")))
        << m.raw.substr(0, 600);
    EXPECT_TRUE(std::regex_search(m.raw, std::regex("\r\nMessage-ID: <[0-9a-f]{32}\\.\\d+@example\\.test>\r\n")))
        << m.raw.substr(0, 600);
    EXPECT_EQ(p["subject"], subject);
    EXPECT_EQ(p["from"], kUser);
    EXPECT_EQ(p["to"], kBoss);
    EXPECT_EQ(p["content_type"], "multipart/alternative");
    ASSERT_EQ(p["parts"].size(), 1u);
    const auto& part = p["parts"][0];
    EXPECT_EQ(part["content_type"], "text/plain");
    EXPECT_EQ(part["charset"], "utf-8");
    EXPECT_EQ(part["transfer_encoding"], "base64");
    EXPECT_EQ(part["header_names"], nlohmann::json({"Content-Type", "Content-Transfer-Encoding"}));
    EXPECT_EQ(part["text"], body);

    // On the wire: 7-bit, CRLF lines of at most 78 characters, the subject as UTF-8 encoded words.
    EXPECT_NE(m.raw.find("\r\nSubject: =?utf-8?b?"), std::string::npos);
    size_t start = 0;
    while (start < m.raw.size()) {
        const size_t eol = m.raw.find("\r\n", start);
        ASSERT_NE(eol, std::string::npos) << "line without CRLF at " << start;
        const std::string line = m.raw.substr(start, eol - start);
        EXPECT_LE(line.size(), 78u) << line;
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        for (unsigned char c : line) EXPECT_LT(c, 0x80) << line;
        start = eol + 2;
    }
    EXPECT_EQ(server.events(), (std::vector<std::string>{"connect", "starttls", "auth " + kUser, "quit"}));
}

TEST_F(MailTest, PlainAsciiHeadersStayReadable) {
    test::SmtpServer server(work_.path(), options("starttls", good_));
    ASSERT_TRUE(send_email("Weekly check", "plain body", config_for(server), false));
    const auto mails = server.messages();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_NE(mails[0].raw.find("\r\nSubject: Weekly check\r\n"), std::string::npos);
    EXPECT_EQ(mails[0].parsed["parts"][0]["text"], "plain body");
}

// Every way the mail can fail: false, one error line, nothing delivered, no password anywhere in the log.
struct FailCase {
    const char* name;
    const char* mode;    // server mode, or "closed" for a port nobody listens on
    const char* certs;   // "good", "wrong_name", "foreign"
    bool trust_test_ca;  // false: the system store
    std::string password;
    const char* reason_part;  // expected somewhere in the reason; "a|b" accepts either
    long step_timeout_sec = SMTP_TIMEOUT_SEC;
};

// curl words the same failure differently by version and by where it stopped
// ("Timeout was reached", "Operation timed out after ..."), hence alternatives.
bool mentions_any(const std::string& line, const std::string& alternatives) {
    std::size_t from = 0;
    while (true) {
        const std::size_t bar = alternatives.find('|', from);
        const std::string part = alternatives.substr(from, bar == std::string::npos ? std::string::npos : bar - from);
        if (line.find(part) != std::string::npos) return true;
        if (bar == std::string::npos) return false;
        from = bar + 1;
    }
}

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class MailFailure : public MailTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(MailFailure, ReturnsFalseWithOneErrorLine) {
    const FailCase& c = GetParam();
    const test::TestCertificates& certs = std::string(c.certs) == "wrong_name" ? wrong_name_
                                          : std::string(c.certs) == "foreign"  ? foreign_
                                                                               : good_;
    const bool closed = std::string(c.mode) == "closed";
    std::unique_ptr<test::SmtpServer> server =
        std::make_unique<test::SmtpServer>(work_.path(), options(closed ? "starttls" : c.mode, certs));
    Config cfg = config_for(*server);
    cfg.smtp_pass = c.password;
    if (closed) server->stop();
    std::optional<test::ScopedEnv> system_store;
    if (!c.trust_test_ca) system_store.emplace(SMTP_CA_BUNDLE_ENV, std::nullopt);

    const std::string subject = "[Nordvella] 長時間変化なし検知";
    LogCapture cap;
    EXPECT_FALSE(send_email(subject, "ユーザー staff01 の画面が長時間変化していません。", cfg, false,
                            SmtpTimeouts{c.step_timeout_sec, SMTP_TOTAL_TIMEOUT_SEC}));

    const auto lines = cap.matching("src.alert");
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(cap.lines());
    const std::string prefix = "[ERROR] src.alert: send_email: 送信失敗 subject='" + subject + "': ";
    EXPECT_TRUE(starts_with(lines[0], prefix)) << lines[0];
    EXPECT_GT(lines[0].size(), prefix.size()) << "a reason is given";
    EXPECT_TRUE(mentions_any(lines[0], c.reason_part)) << lines[0];
    for (const auto& l : cap.lines()) {
        EXPECT_EQ(l.find(kPass), std::string::npos) << l;
        EXPECT_EQ(l.find(c.password), std::string::npos) << l;
    }
    if (!closed) {
        EXPECT_TRUE(server->messages().empty());
        // Nobody logged in, so nothing could be sent.
        for (const auto& e : server->events()) EXPECT_NE(e.rfind("auth", 0), 0u) << e;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MailFailure,
    ::testing::Values(FailCase{"wrong_password", "starttls", "good", true, "wrong-pass-9", "535"},
                      FailCase{"no_starttls_offered", "plain", "good", true, kPass, "STARTTLS"},
                      // The server waits for a TLS hello and we for its greeting: ends by the step time-out.
                      FailCase{"tls_from_first_byte", "implicit", "good", true, kPass, "imeout|timed out", 2},
                      FailCase{"certificate_for_another_host", "starttls", "wrong_name", true, kPass, "subject name"},
                      FailCase{"certificate_from_unknown_ca", "starttls", "foreign", true, kPass, "certificate"},
                      FailCase{"test_ca_not_in_system_store", "starttls", "good", false, kPass, "certificate"},
                      FailCase{"no_auth_offered", "noauth", "good", true, kPass, "AUTH"},
                      FailCase{"nobody_listening", "closed", "good", true, kPass, "onnect"}),
    [](const ::testing::TestParamInfo<FailCase>& info) { return std::string(info.param.name); });

// A server whose refusal quotes the password it was given: the log line keeps the refusal, never the password.
TEST_F(MailTest, RefusalThatEchoesThePasswordIsRedacted) {
    test::SmtpServerOptions o = options("starttls", good_);
    o.echo_refusal = true;
    test::SmtpServer server(work_.path(), o);
    Config cfg = config_for(server);
    cfg.api_token = "tok-Mail-5521";
    for (const std::string wrong : {"wr0ng-Pass-4417", "tok-Mail-5521 and wr0ng-Pass-4417"}) {
        cfg.smtp_pass = wrong;
        LogCapture cap;
        EXPECT_FALSE(send_email("[Nordvella] テストメール", "body", cfg, false));
        const auto lines = cap.matching("send_email: 送信失敗");
        ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(cap.lines());
        EXPECT_NE(lines[0].find("(535 5.7.8 wrong password ***)"), std::string::npos) << lines[0];
        for (const auto& l : cap.lines()) {
            EXPECT_EQ(l.find("wr0ng-Pass-4417"), std::string::npos) << l;
            EXPECT_EQ(l.find("tok-Mail-5521"), std::string::npos) << l;
        }
    }
    EXPECT_TRUE(server.messages().empty());
}

TEST_F(MailTest, LineBreakInAnAddressIsRefusedBeforeConnecting) {
    test::SmtpServer server(work_.path(), options("starttls", good_));
    Config cfg = config_for(server);
    cfg.alert_email = kBoss + "\r\nBcc: someone@example.test";
    LogCapture cap;
    EXPECT_FALSE(send_email("件名", "本文", cfg, false));
    EXPECT_EQ(cap.count("[ERROR] src.alert: send_email: 送信失敗 subject='件名': "), 1u);
    EXPECT_TRUE(server.events().empty());
}

TEST_F(MailTest, PracticeModeLogsAndConnectsToNobody) {
    test::SmtpServer server(work_.path(), options("starttls", good_));
    struct Case {
        Config cfg;
        std::string to;
    };
    Config empty;
    for (const auto& c : {Case{config_for(server), kBoss}, Case{empty, ""}}) {
        LogCapture cap;
        EXPECT_TRUE(send_email("[Nordvella] テストメール", "本文", c.cfg, true));
        EXPECT_EQ(cap.matching("src.alert"),
                  std::vector<std::string>{
                      "[INFO] src.alert: send_email: DRY_RUN スキップ subject='[Nordvella] テストメール' to=" + c.to});
    }
    EXPECT_TRUE(server.events().empty());
}

TEST_F(MailTest, MissingSettingsCountAsDone) {
    test::SmtpServer server(work_.path(), options("starttls", good_));
    struct Case {
        std::function<void(Config&)> clear;
        std::string missing;
    };
    const Case cases[] = {
        {[](Config& c) { c.smtp_pass.clear(), c.alert_email.clear(); }, "['smtp_pass', 'alert_email']"},
        {[](Config& c) { c.smtp_host.clear(); }, "['smtp_host']"},
        {[](Config& c) { c.smtp_user.clear(); }, "['smtp_user']"},
        {[](Config& c) { c = Config{}; }, "['smtp_host', 'smtp_user', 'smtp_pass', 'alert_email']"},
    };
    for (const auto& c : cases) {
        Config cfg = config_for(server);
        c.clear(cfg);
        LogCapture cap;
        EXPECT_TRUE(send_email("件名", "本文", cfg, false));
        EXPECT_EQ(cap.matching("src.alert"),
                  std::vector<std::string>{"[WARNING] src.alert: send_email: SMTP設定不足のためスキップ missing=" +
                                           c.missing});
    }
    EXPECT_TRUE(server.events().empty());
}

}  // namespace
}  // namespace nordvella
