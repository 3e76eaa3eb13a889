// One log format for every destination: "2024-05-01 09:00:00,123 [INFO] nordvella.app: message".
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

namespace nordvella {

using Logger = std::shared_ptr<spdlog::logger>;

// The named logger; every logger writes to the same destinations.
Logger get_logger(const std::string& name);

// Standard error at threshold INFO. Safe to call more than once.
void setup_console_logging();
// Adds the rotating file "<dir>/nordvella.log" (folder created); throws when the file cannot be opened.
void add_file_logging(const std::string& dir, size_t max_bytes = 5242880, size_t backups = 3);
// Threshold for every logger (INFO in the program; tests may lower it to see debug lines).
void set_log_level(spdlog::level::level_enum level);
namespace detail {
// Extra destination (tests read the lines back from it); nullptr removes it.
void set_extra_sink(std::shared_ptr<spdlog::sinks::sink> sink);
// Removes the file destination, so that a test can log to another folder.
void reset_logging();
}  // namespace detail

// A failure's description for "with details" lines: the message, then "<type>: <what>".
std::string describe(const std::exception& e);
std::string describe_current_exception();
// Logs `msg` at `level` with the current exception's details on the following line.
void log_with_details(const Logger& log, spdlog::level::level_enum level, std::string_view msg);

// Text in quoted form, as a repr of a string: 'abc', with \ and ' escaped.
std::string repr_text(std::string_view text);
// "True" / "False".
inline const char* py_bool(bool b) { return b ? "True" : "False"; }

}  // namespace nordvella
