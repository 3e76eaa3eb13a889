#include "core/alerts/alert.hpp"

#include <curl/curl.h>
#include <vips/vips.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <numbers>
#include <random>

#include "core/util/errors.hpp"
#include "core/util/logging.hpp"
#include "core/util/textutil.hpp"
#include "core/util/timeutil.hpp"

namespace nordvella {

namespace {

Logger log_alert() { return get_logger("src.alert"); }

// ---------------------------------------------------------------- images

void ensure_vips() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (VIPS_INIT("nordvella") != 0) throw Error("libvips could not be started");
    });
}

struct GObjectUnref {
    void operator()(void* p) const {
        if (p) g_object_unref(p);
    }
};
using VipsImagePtr = std::unique_ptr<VipsImage, GObjectUnref>;
using VipsOperationPtr = std::unique_ptr<VipsOperation, GObjectUnref>;

// The decoder's message for the last failure on this thread's calls; clears it.
std::string take_vips_error(const std::string& fallback) {
    std::string text = trim(vips_error_buffer());
    vips_error_clear();
    return text.empty() ? fallback : text;
}

// Loads the file without the operation cache: a file rewritten under the same name must be read again.
VipsImagePtr load_uncached(const std::string& path) {
    const char* loader = vips_foreign_find_load(path.c_str());
    if (!loader) throw Error(take_vips_error("no decoder for " + path));
    VipsOperationPtr op(vips_operation_new(loader));
    if (!op) throw Error(take_vips_error(std::string("decoder ") + loader + " unavailable"));
    // A truncated or damaged file is a failure, not a partly grey picture.
    if (vips_object_set(VIPS_OBJECT(op.get()), "filename", path.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                        VIPS_FAIL_ON_TRUNCATED, nullptr) != 0 ||
        vips_object_build(VIPS_OBJECT(op.get())) != 0) {
        vips_object_unref_outputs(VIPS_OBJECT(op.get()));
        throw Error(take_vips_error("cannot decode " + path));
    }
    VipsImage* out = nullptr;
    g_object_get(op.get(), "out", &out, nullptr);
    vips_object_unref_outputs(VIPS_OBJECT(op.get()));
    if (!out) throw Error("cannot decode " + path);
    return VipsImagePtr(out);
}

// 8-bit grey or 8-bit RGB (with any extra bands after those), whatever the file held.
VipsImagePtr to_8bit(VipsImagePtr img) {
    const bool grey = img->Bands <= 2;
    if (img->BandFmt != VIPS_FORMAT_UCHAR || vips_image_guess_interpretation(img.get()) == VIPS_INTERPRETATION_CMYK) {
        VipsImage* out = nullptr;
        if (vips_colourspace(img.get(), &out, grey ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB, nullptr))
            throw Error(take_vips_error("cannot convert the colour space"));
        img.reset(out);
    }
    if (img->BandFmt != VIPS_FORMAT_UCHAR) {
        VipsImage* out = nullptr;
        if (vips_cast_uchar(img.get(), &out, nullptr)) throw Error(take_vips_error("cannot convert to 8 bits"));
        img.reset(out);
    }
    return img;
}

// ---------------------------------------------------------------- resampling

constexpr int PRECISION_BITS = 32 - 8 - 2;  // leaves room for 255 x the sum of |weights| in an int32

double sinc(double x) {
    if (x == 0.0) return 1.0;
    x *= std::numbers::pi;
    return std::sin(x) / x;
}

double lanczos3(double x) { return (x > -3.0 && x < 3.0) ? sinc(x) * sinc(x / 3.0) : 0.0; }

// Fixed-point weights of one axis: output pixel i reads `count[i]` source pixels from `first[i]`.
struct AxisWeights {
    int taps = 0;  // row length in `weights`
    std::vector<int> first;
    std::vector<int> count;
    std::vector<int32_t> weights;
};

AxisWeights axis_weights(int in_size, int out_size) {
    const double scale = static_cast<double>(in_size) / out_size;
    const double filter_scale = std::max(scale, 1.0);  // widen the kernel when reducing
    const double support = 3.0 * filter_scale;
    AxisWeights w;
    w.taps = static_cast<int>(std::ceil(support)) * 2 + 1;
    w.first.resize(out_size);
    w.count.resize(out_size);
    w.weights.assign(static_cast<size_t>(out_size) * w.taps, 0);
    std::vector<double> k(w.taps);
    for (int i = 0; i < out_size; ++i) {
        const double center = (i + 0.5) * scale;
        const int lo = std::max(0, static_cast<int>(center - support + 0.5));
        const int hi = std::min(in_size, static_cast<int>(center + support + 0.5));
        const int n = std::min(hi - lo, w.taps);
        double total = 0.0;
        for (int j = 0; j < n; ++j) {
            k[j] = lanczos3((j + lo - center + 0.5) / filter_scale);
            total += k[j];
        }
        for (int j = 0; j < n; ++j) {
            const double v = (total != 0.0 ? k[j] / total : k[j]) * (1 << PRECISION_BITS);
            w.weights[static_cast<size_t>(i) * w.taps + j] = static_cast<int32_t>(v < 0 ? v - 0.5 : v + 0.5);
        }
        w.first[i] = lo;
        w.count[i] = n;
    }
    return w;
}

inline uint8_t clip8(int32_t v) {
    if (v >= (1 << PRECISION_BITS << 8)) return 255;
    if (v <= 0) return 0;
    return static_cast<uint8_t>(v >> PRECISION_BITS);
}

// ---------------------------------------------------------------- mail

std::string base64(std::string_view data) {
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < data.size(); i += 3) {
        const uint32_t v = static_cast<uint8_t>(data[i]) << 16 | static_cast<uint8_t>(data[i + 1]) << 8 |
                           static_cast<uint8_t>(data[i + 2]);
        out += ALPHABET[v >> 18];
        out += ALPHABET[(v >> 12) & 63];
        out += ALPHABET[(v >> 6) & 63];
        out += ALPHABET[v & 63];
    }
    if (i < data.size()) {
        uint32_t v = static_cast<uint8_t>(data[i]) << 16;
        if (i + 1 < data.size()) v |= static_cast<uint8_t>(data[i + 1]) << 8;
        out += ALPHABET[v >> 18];
        out += ALPHABET[(v >> 12) & 63];
        out += i + 1 < data.size() ? ALPHABET[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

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
    const bool plain = !domain.empty() && domain.size() <= 253 && domain.front() != '.' && domain.back() != '.' &&
                       std::all_of(domain.begin(), domain.end(), [](char c) {
                           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                  c == '.' || c == '-';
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

struct CurlEasyCleanup {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlSlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlUrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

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

void ensure_curl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Runs the SMTP dialogue; returns an empty text on success, else the reason.
std::string smtp_send(const std::string& message, const Config& cfg) {
    ensure_curl();
    std::unique_ptr<CURLU, CurlUrlFree> url(curl_url());
    std::unique_ptr<CURL, CurlEasyCleanup> curl(curl_easy_init());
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
    char errbuf[CURL_ERROR_SIZE] = {0};
    std::unique_ptr<curl_slist, CurlSlistFree> rcpt(curl_slist_append(nullptr, cfg.alert_email.c_str()));
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_CURLU, url.get());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    // Plain connection first, then STARTTLS or nothing.
    curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (auto bundle = get_env(SMTP_CA_BUNDLE_ENV); bundle && !bundle->empty())
        curl_easy_setopt(c, CURLOPT_CAINFO, bundle->c_str());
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
    // 15 s to connect, 15 s for every reply, and no 15 s stretch without progress while the message goes out.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, SMTP_TIMEOUT_SEC);
    curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, SMTP_TIMEOUT_SEC);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, SMTP_TIMEOUT_SEC);
    // And a ceiling for the whole mail, so that a server trickling its replies cannot hold a worker for good.
    curl_easy_setopt(c, CURLOPT_TIMEOUT, SMTP_TOTAL_TIMEOUT_SEC);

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

// ---------------------------------------------------------------- image_diff

GrayImage load_gray(const std::string& path) {
    ensure_vips();
    VipsImagePtr img = to_8bit(load_uncached(path));
    size_t size = 0;
    void* mem = vips_image_write_to_memory(img.get(), &size);
    if (!mem) throw Error(take_vips_error("cannot decode " + path));
    std::unique_ptr<void, decltype(&g_free)> hold(mem, g_free);

    GrayImage g;
    g.width = img->Xsize;
    g.height = img->Ysize;
    const int bands = img->Bands;
    const size_t n = static_cast<size_t>(g.width) * g.height;
    if (size < n * bands) throw Error("short image data in " + path);
    g.pixels.resize(n);
    const auto* p = static_cast<const uint8_t*>(mem);
    if (bands <= 2) {
        for (size_t i = 0; i < n; ++i) g.pixels[i] = p[i * bands];
    } else {
        for (size_t i = 0; i < n; ++i, p += bands) g.pixels[i] = luma_601(p[0], p[1], p[2]);
    }
    return g;
}

GrayImage lanczos_resize(const GrayImage& src, int width, int height) {
    if (src.width <= 0 || src.height <= 0 || width <= 0 || height <= 0) throw Error("empty image");
    const AxisWeights hw = axis_weights(src.width, width);
    const AxisWeights vw = axis_weights(src.height, height);

    // Horizontal pass over the source rows that the vertical pass reads.
    const int row_lo = vw.first.front();
    const int row_hi = vw.first.back() + vw.count.back();
    std::vector<uint8_t> mid(static_cast<size_t>(row_hi - row_lo) * width);
    for (int y = row_lo; y < row_hi; ++y) {
        const uint8_t* in = src.pixels.data() + static_cast<size_t>(y) * src.width;
        uint8_t* out = mid.data() + static_cast<size_t>(y - row_lo) * width;
        for (int x = 0; x < width; ++x) {
            const int32_t* k = hw.weights.data() + static_cast<size_t>(x) * hw.taps;
            const uint8_t* s = in + hw.first[x];
            int32_t acc = 1 << (PRECISION_BITS - 1);
            for (int j = 0; j < hw.count[x]; ++j) acc += s[j] * k[j];
            out[x] = clip8(acc);
        }
    }

    // Vertical pass, a whole output row at a time so the inner loop runs along memory.
    GrayImage dst;
    dst.width = width;
    dst.height = height;
    dst.pixels.resize(static_cast<size_t>(width) * height);
    std::vector<int32_t> acc(width);
    for (int y = 0; y < height; ++y) {
        std::fill(acc.begin(), acc.end(), 1 << (PRECISION_BITS - 1));
        const int32_t* k = vw.weights.data() + static_cast<size_t>(y) * vw.taps;
        for (int j = 0; j < vw.count[y]; ++j) {
            const uint8_t* row = mid.data() + static_cast<size_t>(vw.first[y] + j - row_lo) * width;
            const int32_t kj = k[j];
            for (int x = 0; x < width; ++x) acc[x] += row[x] * kj;
        }
        uint8_t* out = dst.pixels.data() + static_cast<size_t>(y) * width;
        for (int x = 0; x < width; ++x) out[x] = clip8(acc[x]);
    }
    return dst;
}

double mean_abs_diff(const GrayImage& a, const GrayImage& b) {
    if (a.width != b.width || a.height != b.height || a.pixels.empty()) throw Error("images differ in size");
    uint64_t total = 0;
    for (size_t i = 0; i < a.pixels.size(); ++i) total += static_cast<uint64_t>(std::abs(a.pixels[i] - b.pixels[i]));
    return static_cast<double>(total) / (static_cast<double>(a.pixels.size()) * 255.0);
}

double image_diff(const std::string& path_a, const std::string& path_b) {
    GrayImage a, b;
    try {
        a = lanczos_resize(load_gray(path_a), DIFF_SIZE, DIFF_SIZE);
        b = lanczos_resize(load_gray(path_b), DIFF_SIZE, DIFF_SIZE);
    } catch (const std::exception& e) {
        log_alert()->error("image_diff: 画像読み込み失敗 path_a={} path_b={}: {}", path_a, path_b, e.what());
        throw;
    }
    return mean_abs_diff(a, b);
}

// ---------------------------------------------------------------- is_no_change

bool is_no_change(const std::vector<double>& diffs, double threshold, int64_t count) {
    if (count <= 0) return true;  // no value needs checking
    if (diffs.size() < static_cast<uint64_t>(count)) return false;
    return std::all_of(diffs.end() - count, diffs.end(), [&](double d) { return d < threshold; });
}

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

bool send_email(const std::string& subject, const std::string& body, const Config& cfg, bool dry_run) {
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
        reason = smtp_send(message, cfg);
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
