// One alert mail over SMTP.
#pragma once

#include <string>

#include "core/config/config.hpp"

namespace nordvella {

// Seconds allowed for connecting and for each reply or transfer step of a mail.
inline constexpr long SMTP_TIMEOUT_SEC = 15;
// The longest a whole mail may take.
inline constexpr long SMTP_TOTAL_TIMEOUT_SEC = 120;
// A PEM file of trusted authorities for the mail server's certificate; unset or empty means the system store.
inline constexpr const char* SMTP_CA_BUNDLE_ENV = "NORDVELLA_SMTP_CA_BUNDLE";

// The time limits of one mail.
struct SmtpTimeouts {
    long step_sec = SMTP_TIMEOUT_SEC;         // connecting, each reply, any stretch without progress
    long total_sec = SMTP_TOTAL_TIMEOUT_SEC;  // the whole mail
};

// Sends one mail to `alert_email`. True when sent, or skipped in practice mode or for missing settings;
// false (with an error line) when sending failed. Never throws.
bool send_email(const std::string& subject, const std::string& body, const Config& cfg, bool dry_run,
                const SmtpTimeouts& timeouts = {});

// Every mail, the one being sent included, ends at the latest `seconds_from_now` from now, and one started after that
// moment is not sent (the program is shutting down). Only ever shortens.
void limit_mails(double seconds_from_now);

// --- building blocks, visible for the tests ---

// The complete message as it goes on the wire (CRLF line ends). Throws Error for a header value with a line break.
std::string build_message(const std::string& subject, const std::string& body, const std::string& from,
                          const std::string& to);
// A header value, as RFC 2047 encoded words in UTF-8 when it holds anything outside printable ASCII.
std::string encode_header(const std::string& name, const std::string& value);

}  // namespace nordvella
