#include "core/alerts/mail.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>

#include "core/util/curl.hpp"
#include "core/util/errors.hpp"
#include "core/util/logging.hpp"
#include "core/util/textutil.hpp"
#include "core/util/timeutil.hpp"

namespace nordvella {

namespace {

// The shutdown's deadline for every mail, as steady-clock nanoseconds; 0 while there is none.
std::atomic<int64_t> g_mail_deadline_ns{0};

int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Called by curl while the mail goes on: a non-zero answer cuts it off once the shutdown's deadline has passed.
int past_mail_deadline(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const int64_t deadline = g_mail_deadline_ns.load();
    return deadline > 0 && steady_ns() >= deadline ? 1 : 0;
}

Logger log_alert() { return get_logger("src.alert"); }

// ---------------------------------------------------------------- mail

// Length of the UTF-8 sequence that starts with byte c (1 for anything that is not a lead byte).
size_t utf8_len(unsigned char c) {
    if (c >= 0xF0) return 4;
    if (c >= 0xE0) return 3;
    if (c >= 0xC0) return 2;
    return 1;
}

std::string random_boundary() {
    static constexpr char HEX[] = "0123456789abcdef";
    std::random_device rd;
    std::string b = "==_alert_";
    for (int i = 0; i < 32; ++i) b += HEX[rd() & 15];
    // '=' followed by '_' occurs neither in base64 nor in encoded words, so the parts cannot contain it.
    return b + "_==";
}

// "<random.time@domain>", the domain taken from the sender's address when it is a plain one.
std::string message_id(const std::string& from) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::random_device rd;
    std::string id;
    for (int i = 0; i < 32; ++i) id += HEX[rd() & 15];
    std::string domain;
    if (const size_t at = from.rfind('@'); at != std::string::npos) domain = from.substr(at + 1);
    const bool plain =
        !domain.empty() && domain.size() <= 253 && domain.front() != '.' && domain.back() != '.' &&
        std::all_of(domain.begin(), domain.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
        });
    return "<" + id + "." + std::to_string(static_cast<int64_t>(epoch_seconds_now())) + "@" +
           (plain ? domain : std::string("nordvella.invalid")) + ">";
}

std::string quoted_names(const std::vector<std::string>& names) {
    std::string out = "[";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += repr_text(names[i]);
    }
    return out + "]";
}

// What the transfer learns from the server's replies and hands to the upload callback.
struct Exchange {
    const std::string* message = nullptr;
    size_t sent = 0;
    std::string last_reply;      // last line the server sent
    bool authenticated = false;  // a 235 reply was seen
    std::string abort_reason;
};

int on_debug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
    // Only the server's replies are read; what we send (the AUTH line among it) is never looked at or kept.
    if (type != CURLINFO_HEADER_IN) return 0;
    auto* ex = static_cast<Exchange*>(user);
    std::string_view text(data, size);
    while (!text.empty()) {
        const size_t eol = text.find('\n');
        const std::string line = trim(text.substr(0, eol));
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
        if (line.empty()) continue;
        ex->last_reply = line;
        if (starts_with(line, "235")) ex->authenticated = true;
    }
    return 0;
}

size_t on_read(char* buf, size_t size, size_t nitems, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    // libcurl goes on without logging in when the server offers no AUTH; such a mail must not leave.
    if (!ex->authenticated) {
        ex->abort_reason = "SMTP AUTH extension not supported by server.";
        return CURL_READFUNC_ABORT;
    }
    const size_t n = std::min(size * nitems, ex->message->size() - ex->sent);
    std::copy_n(ex->message->data() + ex->sent, n, buf);
    ex->sent += n;
    return n;
}

// Runs the SMTP dialogue; returns an empty text on success, else the reason.
std::string smtp_send(const std::string& message, const Config& cfg, const SmtpTimeouts& timeouts) {
    char errbuf[CURL_ERROR_SIZE] = {0};
    const auto bundle = get_env(SMTP_CA_BUNDLE_ENV);
    CurlUrlPtr url(curl_url());
    CurlPtr curl = new_curl_handle(errbuf, bundle ? *bundle : std::string());
    if (!url || !curl) return "cannot start libcurl";

    // The address is assembled part by part so that the host text can only ever be a host.
    std::string host = cfg.smtp_host;
    if (host.find(':') != std::string::npos && !starts_with(host, "[")) host = "[" + host + "]";
    if (cfg.smtp_port < 1 || cfg.smtp_port > 65535) return "invalid port " + std::to_string(cfg.smtp_port);
    if (curl_url_set(url.get(), CURLUPART_SCHEME, "smtp", 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_HOST, host.c_str(), 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_PORT, std::to_string(cfg.smtp_port).c_str(), 0) != CURLUE_OK)
        return "invalid host " + repr_text(cfg.smtp_host);

    Exchange ex;
    ex.message = &message;
    CurlSlistPtr rcpt(curl_slist_append(nullptr, cfg.alert_email.c_str()));
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_CURLU, url.get());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp");
    // Plain connection first, then STARTTLS or nothing.
    curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    curl_easy_setopt(c, CURLOPT_USERNAME, cfg.smtp_user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, cfg.smtp_pass.c_str());
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, cfg.smtp_user.c_str());
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.get());
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(c, CURLOPT_READDATA, &ex);
    curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);  // feeds on_debug; nothing is printed
    curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, on_debug);
    curl_easy_setopt(c, CURLOPT_DEBUGDATA, &ex);
    // A step limit (15 s by default) to connect, for every reply, and for any stretch without progress while the
    // message goes out.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, timeouts.step_sec);
    curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, timeouts.step_sec);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, timeouts.step_sec);
    // And a ceiling for the whole mail, so that a server trickling its replies cannot hold a worker for good.
    curl_easy_setopt(c, CURLOPT_TIMEOUT, timeouts.total_sec);
    // The shutdown's deadline, also when it is set while the mail is under way.
    if (const int64_t deadline = g_mail_deadline_ns.load(); deadline > 0) {
        const int64_t left_ms = (deadline - steady_ns()) / 1'000'000;
        if (left_ms <= 0) return "終了処理の持ち時間を使い切ったため送信しません";
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                         static_cast<long>(std::min<int64_t>(left_ms, timeouts.total_sec * 1000)));
    }
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, past_mail_deadline);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

    const CURLcode rc = curl_easy_perform(c);
    curl.reset();  // says QUIT and closes the connection
    if (rc == CURLE_OK) return {};
    if (!ex.abort_reason.empty()) return ex.abort_reason;
    std::string reason = errbuf[0] ? trim(errbuf) : std::string(curl_easy_strerror(rc));
    // A refusal carries the server's own words (e.g. "535 5.7.8 Authentication credentials invalid").
    if (ex.last_reply.size() >= 3 && (ex.last_reply[0] == '4' || ex.last_reply[0] == '5'))
        reason += " (" + ex.last_reply + ")";
    return reason;
}

}  // namespace

// ---------------------------------------------------------------- mail

std::string encode_header(const std::string& name, const std::string& value) {
    if (value.find_first_of("\r\n") != std::string::npos)
        throw Error("header value may not contain a line break: " + name);
    const bool plain = std::all_of(value.begin(), value.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c >= 0x20 && c < 0x7F;
    });
    if (plain) return value;

    // Encoded words of at most 75 characters, split between characters, on lines of at most 78 (RFC 2047).
    static constexpr std::string_view PREFIX = "=?utf-8?b?", SUFFIX = "?=";
    std::string out;
    size_t line_budget = std::min<size_t>(75, 78 - std::min<size_t>(name.size() + 2, 40));
    size_t i = 0;
    while (i < value.size()) {
        const size_t max_bytes = (line_budget - PREFIX.size() - SUFFIX.size()) / 4 * 3;
        size_t end = i;
        while (end < value.size()) {
            const size_t len = std::min(utf8_len(static_cast<unsigned char>(value[end])), value.size() - end);
            if (end + len - i > max_bytes) break;
            end += len;
        }
        if (end == i) end = i + 1;  // cannot happen with budgets this size; guards the loop
        if (!out.empty()) out += "\r\n ";
        out += PREFIX;
        out += base64(std::string_view(value).substr(i, end - i));
        out += SUFFIX;
        i = end;
        line_budget = 75;
    }
    return out;
}

std::string build_message(const std::string& subject, const std::string& body, const std::string& from,
                          const std::string& to) {
    const std::string boundary = random_boundary();
    std::string m;
    m += "Content-Type: multipart/alternative;\r\n boundary=\"" + boundary + "\"\r\n";
    m += "MIME-Version: 1.0\r\n";
    m += "Subject: " + encode_header("Subject", subject) + "\r\n";
    m += "From: " + encode_header("From", from) + "\r\n";
    m += "To: " + encode_header("To", to) + "\r\n";
    // Required by RFC 5322; relays and spam filters refuse or misdate mail without them.
    m += "Date: " + rfc5322_date_now() + "\r\n";
    m += "Message-ID: " + message_id(from) + "\r\n";
    m += "\r\n";
    m += "--" + boundary + "\r\n";
    m += "Content-Type: text/plain; charset=\"utf-8\"\r\n";
    m += "Content-Transfer-Encoding: base64\r\n";
    m += "\r\n";
    const std::string encoded = base64(body);
    for (size_t i = 0; i < encoded.size(); i += 76) m += encoded.substr(i, 76) + "\r\n";
    m += "\r\n";
    m += "--" + boundary + "--\r\n";
    return m;
}

void limit_mails(double seconds_from_now) {
    const int64_t deadline = steady_ns() + static_cast<int64_t>(seconds_from_now * 1e9);
    int64_t current = g_mail_deadline_ns.load();
    while ((current == 0 || deadline < current) && !g_mail_deadline_ns.compare_exchange_weak(current, deadline)) {
    }
}

bool send_email(const std::string& subject, const std::string& body, const Config& cfg, bool dry_run,
                const SmtpTimeouts& timeouts) {
    auto log = log_alert();
    const std::string subject_text = utf8_lenient(subject);
    if (dry_run) {
        log->info("send_email: DRY_RUN スキップ subject={} to={}", repr_text(subject_text), cfg.alert_email);
        return true;
    }
    std::vector<std::string> missing;
    if (cfg.smtp_host.empty()) missing.emplace_back("smtp_host");
    if (cfg.smtp_user.empty()) missing.emplace_back("smtp_user");
    if (cfg.smtp_pass.empty()) missing.emplace_back("smtp_pass");
    if (cfg.alert_email.empty()) missing.emplace_back("alert_email");
    if (!missing.empty()) {
        log->warn("send_email: SMTP設定不足のためスキップ missing={}", quoted_names(missing));
        return true;
    }
    std::string reason;
    try {
        const std::string message = build_message(subject_text, utf8_lenient(body), cfg.smtp_user, cfg.alert_email);
        reason = smtp_send(message, cfg, timeouts);
    } catch (const std::exception& e) {
        reason = e.what();
    }
    if (!reason.empty()) {
        // The server's words may quote what it was sent: the password as typed or as AUTH PLAIN/LOGIN carried it.
        const std::string plain_auth = base64(std::string(1, '\0') + cfg.smtp_user + '\0' + cfg.smtp_pass);
        reason = redact_secrets(std::move(reason), {plain_auth, base64(cfg.smtp_pass), cfg.smtp_pass, cfg.api_token});
        log->error("send_email: 送信失敗 subject={}: {}", repr_text(subject_text), reason);
        return false;
    }
    log->info("send_email: 送信成功 subject={} to={}", repr_text(subject_text), cfg.alert_email);
    return true;
}

}  // namespace nordvella
