// The HTTP layer under the cloud client: one request per connection over libcurl with TLS verified against the CA
// bundle, the address checks that keep a token off plain connections, and the texts requests are built from.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/errors.hpp"

namespace nordvella {

// Sent as "User-Agent" with every request.
extern const std::string USER_AGENT;
// Largest reply body accepted; a longer one fails the request like a broken connection.
inline constexpr size_t MAX_REPLY_BYTES = 4 * 1024 * 1024;

// A request to the service failed.
class CloudError : public Error {
public:
    using Error::Error;
};

// The service answered with a status outside 2xx; keeps the status and the error body.
class HttpError : public CloudError {
public:
    HttpError(int status, std::string reason, std::string body);
    int status;
    std::string reason;  // reason phrase of the status line (a standard one when the reply had none)
    std::string body;    // the error reply as received
};

// No reply: connection refused or dropped, time-out, TLS failure.
class NetworkError : public CloudError {
public:
    using CloudError::CloudError;
};

// A 2xx reply whose body is not UTF-8 JSON.
class BadReply : public CloudError {
public:
    using CloudError::CloudError;
};

// A service address that would send the token or password unencrypted (http:// to another machine), or no
// http(s) address at all.
class UnsafeAddress : public CloudError {
public:
    using CloudError::CloudError;
};

// The base address without trailing "/"; throws UnsafeAddress unless it is https://, or http:// to this machine.
std::string checked_api_base(std::string_view api_base);
// Whether a host name (as written in a URL, IPv6 in brackets) is this machine's loopback.
bool is_loopback_host(std::string_view host);
// Percent-encoding of UTF-8 text; ASCII letters, digits and "_.-~/" stay as they are.
std::string percent_encode(std::string_view text);
// Shortest text that reads back as the same double, always with a fraction or an exponent (0.0, 0.0375, 1e-05).
std::string score_text(double value);
// JSON text with ", " and ": " between items; ensure_ascii writes every non-ASCII character as a \u escape.
std::string json_text(const nlohmann::ordered_json& value, bool ensure_ascii);
// The CA bundle that requests verify against, or "" for the system's trust store. The environment variable
// NORDVELLA_CA_BUNDLE (a file) comes first, then the bundle installed with the program.
std::string ca_bundle_path();

// The host part of an http(s) address, lower case (IPv6 in brackets); "" when there is none.
std::string host_of(std::string_view base);

// A reply as received: status, reason phrase (a standard one when the reply had none) and body.
struct HttpReply {
    long status = 0;
    std::string reason;
    std::string body;
};

// Nanoseconds on the steady clock, the time base of request deadlines.
int64_t steady_ns();

// One request on its own connection ("GET" sends no body). Never follows redirects; `loopback` bypasses proxies.
// Throws NetworkError when no complete reply arrives, also when `deadline_ns` (steady-clock nanoseconds, 0 for
// none) passes first.
HttpReply http_send(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
                    const std::string* body, long timeout_sec, bool loopback,
                    const std::atomic<int64_t>* deadline_ns = nullptr);

// A 2xx reply decoded as UTF-8 JSON; any other status becomes an HttpError, a body that is not JSON a BadReply.
nlohmann::json decode_reply(HttpReply&& reply);

}  // namespace nordvella
