// Small text helpers shared by the modules.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nordvella {

std::string trim(std::string_view s);
std::string to_lower_ascii(std::string_view s);
std::string to_upper_ascii(std::string_view s);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
// Whether the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view s);
// Invalid sequences replaced by U+FFFD.
std::string utf8_lenient(std::string_view s);
// The environment variable, or nothing when it is not set (set to empty counts as set).
std::optional<std::string> get_env(const char* name);
// The whole file as bytes; throws std::runtime_error when it cannot be read.
std::string read_file(const std::string& path);

}  // namespace nordvella
