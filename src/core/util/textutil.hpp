// Small text helpers shared by the modules.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/utf8.hpp"

namespace nordvella {

// Without ASCII white space and ideographic spaces (U+3000) at both ends.
std::string trim(std::string_view s);
std::string to_lower_ascii(std::string_view s);
std::string to_upper_ascii(std::string_view s);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
// `s` without the '/' characters at its end (an address or folder written with a trailing slash).
std::string strip_trailing_slashes(std::string s);
// A path from UTF-8 text and back (the program's texts are UTF-8 on every system).
std::filesystem::path u8path(const std::string& text);
std::string path_text(const std::filesystem::path& p);
// The environment variable, or nothing when it is not set (set to empty counts as set).
std::optional<std::string> get_env(const char* name);
// `text` with every occurrence of each non-empty secret replaced by "***", for texts from outside (server replies)
// before they are logged or shown.
std::string redact_secrets(std::string text, std::initializer_list<std::string_view> secrets);
// Text truncated to its first n characters (code points), for texts from outside in log lines.
std::string first_chars(const std::string& s, size_t n);
// A decimal whole number: an optional sign and digits, nothing else (no blanks), within int64_t.
std::optional<int64_t> parse_whole_number(std::string_view text);
// A decimal real number as strtod reads it ("1.5", "-2e3", "inf"), the whole text and nothing else: no blanks
// and no hexadecimal form. Out-of-range values give strtod's result (infinity or a value near zero).
std::optional<double> parse_real_number(std::string_view text);
// Standard base64 (RFC 4648, with '=' padding, no line breaks) of `bytes`, returned or appended to `out`.
std::string base64(std::string_view bytes);
void append_base64(std::string& out, std::string_view bytes);
// The whole file as bytes; throws std::runtime_error when it cannot be read.
std::string read_file(const std::string& path);

}  // namespace nordvella
