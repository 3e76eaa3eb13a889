#include "core/delivery/http.hpp"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <vector>

#include "core/util/curl.hpp"
#include "core/util/jsonread.hpp"
#include "core/util/textutil.hpp"
#include "platform/system.hpp"

namespace nordvella {

namespace fs = std::filesystem;

const std::string USER_AGENT = "Nordvella/2.1";

namespace {

const char* standard_reason(long status) {
    switch (status) {
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 413:
            return "Payload Too Large";
        case 415:
            return "Unsupported Media Type";
        case 422:
            return "Unprocessable Entity";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "";
    }
}

// Stops the transfer (a write error) once the body would pass MAX_REPLY_BYTES.
size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* body = static_cast<std::string*>(user);
    if (size * n > MAX_REPLY_BYTES - body->size()) return 0;
    body->append(data, size * n);
    return size * n;
}

// Keeps the reason phrase of the last status line (an interim "100 Continue" is followed by the real one).
size_t on_header(char* data, size_t size, size_t n, void* user) {
    std::string_view line(data, size * n);
    if (starts_with(line, "HTTP/")) {
        auto* reason = static_cast<std::string*>(user);
        reason->clear();
        const size_t sp1 = line.find(' ');
        const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
        if (sp2 != std::string_view::npos) *reason = trim(line.substr(sp2 + 1));
    }
    return size * n;
}

// Called by curl while a transfer runs: a non-zero answer cuts it off once the client's deadline has passed.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const int64_t deadline = static_cast<const std::atomic<int64_t>*>(user)->load();
    return deadline > 0 && steady_ns() >= deadline ? 1 : 0;
}

bool is_ipv4_loopback(std::string_view host) {
    int parts = 0;
    int first = -1;
    size_t i = 0;
    while (i <= host.size()) {
        size_t j = host.find('.', i);
        if (j == std::string_view::npos) j = host.size();
        const std::string_view part = host.substr(i, j - i);
        if (part.empty() || part.size() > 3) return false;
        int v = 0;
        for (char ch : part) {
            if (ch < '0' || ch > '9') return false;
            v = v * 10 + (ch - '0');
        }
        if (v > 255) return false;
        if (parts == 0) first = v;
        ++parts;
        i = j + 1;
    }
    return parts == 4 && first == 127;
}

bool is_ipv6_loopback(std::string_view addr) {
    auto groups_of = [](std::string_view s, std::vector<std::string_view>& out) {
        if (s.empty()) return true;
        size_t i = 0;
        for (;;) {
            size_t j = s.find(':', i);
            if (j == std::string_view::npos) j = s.size();
            const std::string_view g = s.substr(i, j - i);
            if (g.empty() || g.size() > 4) return false;
            for (char ch : g)
                if (!std::isxdigit(static_cast<unsigned char>(ch))) return false;
            out.push_back(g);
            if (j == s.size()) return true;
            i = j + 1;
        }
    };
    std::vector<std::string_view> head, tail;
    const size_t gap = addr.find("::");
    if (gap != std::string_view::npos) {
        if (addr.find("::", gap + 1) != std::string_view::npos) return false;
        if (!groups_of(addr.substr(0, gap), head) || !groups_of(addr.substr(gap + 2), tail)) return false;
        if (head.size() + tail.size() > 7) return false;
        head.resize(8 - tail.size(), "0");
    } else {
        if (!groups_of(addr, head) || head.size() != 8) return false;
    }
    head.insert(head.end(), tail.begin(), tail.end());
    for (size_t k = 0; k < 8; ++k) {
        const unsigned long v = std::stoul(std::string(head[k]), nullptr, 16);
        if (v != (k == 7 ? 1u : 0u)) return false;
    }
    return true;
}

}  // namespace

HttpError::HttpError(int status_, std::string reason_, std::string body_)
    : CloudError(fmt::format("HTTP Error {}: {}", status_, reason_)),
      status(status_),
      reason(std::move(reason_)),
      body(std::move(body_)) {}

int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One request on its own connection. Throws NetworkError when no complete reply arrives, also when the
// deadline (steady-clock nanoseconds, 0 for none) passes first.
HttpReply http_send(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
                    const std::string* body, long timeout_sec, bool loopback, const std::atomic<int64_t>* deadline_ns) {
    long timeout_ms = timeout_sec * 1000;
    if (const int64_t deadline = deadline_ns ? deadline_ns->load() : 0; deadline > 0) {
        const int64_t left_ms = (deadline - steady_ns()) / 1'000'000;
        if (left_ms <= 0) throw NetworkError("終了処理の持ち時間を使い切ったため送信しません");
        timeout_ms = std::min<long>(timeout_ms, static_cast<long>(left_ms));
    }
    char errbuf[CURL_ERROR_SIZE] = {0};
    CurlPtr curl = new_curl_handle(errbuf, ca_bundle_path());
    if (!curl) throw NetworkError("curl_easy_init failed");
    CURL* c = curl.get();

    CurlSlistPtr list;
    for (const auto& h : headers) {
        curl_slist* next = curl_slist_append(list.get(), h.c_str());
        if (!next) throw NetworkError("out of memory");
        (void)list.release();
        list.reset(next);
    }
    // curl would wait for "100 Continue" before large screenshot bodies; the service never sends one.
    curl_slist* next = curl_slist_append(list.get(), "Expect:");
    if (!next) throw NetworkError("out of memory");
    (void)list.release();
    list.reset(next);

    HttpReply reply;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https,http");
#else
    curl_easy_setopt(c, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTPS | CURLPROTO_HTTP));
#endif
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    if (deadline_ns) {
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<std::atomic<int64_t>*>(deadline_ns));
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    }
    // A redirect could carry the token header to another host: a 3xx is just a failed request.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Requests to this machine never go through a proxy.
    if (loopback) curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_USERAGENT, USER_AGENT.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply.reason);
    if (method == "GET") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body ? body->data() : "");
        if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    // A reply announced as too large is refused before its body arrives; an unannounced one stops in on_body.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(MAX_REPLY_BYTES));

    const CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_WRITE_ERROR || rc == CURLE_FILESIZE_EXCEEDED)
        throw NetworkError(fmt::format("reply larger than {} bytes ({})", MAX_REPLY_BYTES, static_cast<int>(rc)));
    if (rc != CURLE_OK) {
        const std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        throw NetworkError(fmt::format("{} ({})", detail, static_cast<int>(rc)));
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
    if (reply.reason.empty()) reply.reason = standard_reason(reply.status);
    return reply;
}

// A 2xx reply decoded as UTF-8 JSON; any other status becomes an HttpError.
nlohmann::json decode_reply(HttpReply&& reply) {
    if (reply.status < 200 || reply.status > 299)
        throw HttpError(static_cast<int>(reply.status), std::move(reply.reason), std::move(reply.body));
    if (!is_valid_utf8(reply.body)) throw BadReply("reply is not UTF-8 text");
    try {
        return parse_outside_json(reply.body);
    } catch (const nlohmann::json::exception& e) {
        throw BadReply(fmt::format("reply is not JSON: {}", e.what()));
    }
}

std::string host_of(std::string_view base) {
    const size_t sep = base.find("://");
    if (sep == std::string_view::npos) return {};
    std::string_view rest = base.substr(sep + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    if (starts_with(rest, "[")) {
        const size_t close = rest.find(']');
        return close == std::string_view::npos ? std::string() : to_lower_ascii(rest.substr(0, close + 1));
    }
    return to_lower_ascii(rest.substr(0, rest.find(':')));
}

bool is_loopback_host(std::string_view host) {
    const std::string h = to_lower_ascii(host);
    if (h == "localhost") return true;
    if (starts_with(h, "[") && ends_with(h, "]")) return is_ipv6_loopback(std::string_view(h).substr(1, h.size() - 2));
    return is_ipv4_loopback(h);
}

std::string checked_api_base(std::string_view api_base) {
    std::string base = strip_trailing_slashes(std::string(api_base));
    const size_t sep = base.find("://");
    const std::string scheme = sep == std::string::npos ? std::string() : to_lower_ascii(base.substr(0, sep));
    const std::string host = host_of(base);
    if (scheme == "https" && !host.empty()) return base;
    if (scheme == "http" && !host.empty()) {
        if (is_loopback_host(host)) return base;
        throw UnsafeAddress(fmt::format(
            "暗号化されていない http:// ではトークンやパスワードを送れません。https:// のアドレスを指定してください"
            "(http:// はこのPC内のサーバー 127.0.0.1 / localhost / [::1] のみ): {}",
            base));
    }
    throw UnsafeAddress(fmt::format("クラウドサーバーのアドレスが不正です(https:// で始めてください): {}", base));
}

std::string percent_encode(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (char ch : text) {
        const auto b = static_cast<unsigned char>(ch);
        if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '_' || b == '.' ||
            b == '-' || b == '~' || b == '/') {
            out += ch;
        } else {
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 0x0F];
        }
    }
    return out;
}

std::string score_text(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // Shortest round-trip digits, then laid out like a repr of a float: plain notation for exponents from -4 to 15
    // (always with a fraction), scientific with a signed two-digit exponent otherwise.
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string sci(buf, res.ptr);
    const size_t e_pos = sci.find('e');
    const bool negative = sci[0] == '-';
    std::string digits;
    for (size_t i = negative ? 1 : 0; i < e_pos; ++i)
        if (sci[i] != '.') digits += sci[i];
    const int exp = std::stoi(sci.substr(e_pos + 1));
    std::string out = negative ? "-" : "";
    if (exp >= -4 && exp < 16) {
        if (exp >= 0) {
            const size_t int_len = static_cast<size_t>(exp) + 1;
            if (digits.size() <= int_len) {
                out += digits + std::string(int_len - digits.size(), '0') + ".0";
            } else {
                out += digits.substr(0, int_len) + "." + digits.substr(int_len);
            }
        } else {
            out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
        }
        return out;
    }
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', std::abs(exp));
    return out;
}

std::string json_text(const nlohmann::ordered_json& value, bool ensure_ascii) {
    using Err = nlohmann::ordered_json::error_handler_t;
    if (value.is_object()) {
        std::string out = "{";
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first) out += ", ";
            first = false;
            out += nlohmann::ordered_json(it.key()).dump(-1, ' ', ensure_ascii, Err::strict);
            out += ": ";
            out += json_text(it.value(), ensure_ascii);
        }
        return out + "}";
    }
    if (value.is_array()) {
        std::string out = "[";
        bool first = true;
        for (const auto& v : value) {
            if (!first) out += ", ";
            first = false;
            out += json_text(v, ensure_ascii);
        }
        return out + "]";
    }
    return value.dump(-1, ' ', ensure_ascii, Err::strict);
}

std::string ca_bundle_path() {
    if (auto env = get_env("NORDVELLA_CA_BUNDLE"); env && !env->empty()) return *env;
    std::error_code ec;
    const std::string exe = executable_path();
    const fs::path exe_dir = exe.empty() ? fs::path() : fs::path(exe).parent_path();
    const std::string built_in = NORDVELLA_CA_BUNDLE;
    if (!built_in.empty()) {
        fs::path p(built_in);
        if (p.is_relative() && !exe_dir.empty()) p = exe_dir / p;
        if (fs::is_regular_file(p, ec)) return p.string();
    } else if (!exe_dir.empty()) {
        for (const fs::path& p : {exe_dir / "cacert.pem", exe_dir / ".." / "share" / "nordvella" / "cacert.pem",
                                  exe_dir / ".." / "Resources" / "cacert.pem"})
            if (fs::is_regular_file(p, ec)) return p.string();
    }
    return {};
}

}  // namespace nordvella
