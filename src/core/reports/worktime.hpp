// Worked time per person and day: the rows behind the reports of the dashboard and the CSV export.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/config.hpp"
#include "core/records/records.hpp"
#include "core/util/timeutil.hpp"

namespace nordvella {

// One person's day: the sessions that began on it, each counted by worked_sec (a session that goes on past midnight
// counts whole on the day it began, as everywhere in the program).
struct PersonDay {
    std::string date;  // YYYY-MM-DD
    std::string user;
    std::optional<DateTime> first_seated;  // the earliest readable start
    std::optional<DateTime> last_away;     // the latest end of the day's closed sessions
    bool seated = false;                   // one of the day's sessions is still open
    int64_t worked_sec = 0;
    int64_t sessions = 0;
};

// The day a session belongs to: its stored date, else the date of its start; empty when neither is a date.
std::string session_day(const SessionRow& row);

// One row per person and day, date then user ascending. Sessions still open count up to `now` when it is given
// (this machine's own records), else up to their last sign of life (records copies of other machines).
std::vector<PersonDay> person_days(const std::vector<SessionRow>& sessions, const std::optional<DateTime>& now);

// Whether `text` is a date of the calendar written "YYYY-MM-DD".
bool is_calendar_date(std::string_view text);
// The Monday of the week of a date "YYYY-MM-DD".
std::string week_monday(std::string_view date);

// "7.50": hours with two decimals, rounded half up.
std::string decimal_hours(int64_t seconds);
// "7:30": whole hours and minutes, seconds dropped.
std::string hours_minutes(int64_t seconds);

// The first start of the day as "HH:MM:SS" (a time of another day with its date in front); empty when unknown.
std::string first_seated_text(const PersonDay& row);
// "着席中" while a session of the day is open, else the last end like first_seated_text.
std::string last_away_text(const PersonDay& row);
// "2026-06-01〜06-07": the week (Monday to Sunday) of a date "YYYY-MM-DD".
std::string week_label(std::string_view date);

namespace csv {
// One cell as RFC 4180 writes it (quoted when it holds a comma, a quote or a line break, quotes doubled). A value a
// spreadsheet would run as a formula (= + - @ first, or a tab or carriage return first) gets a ' in front.
std::string cell(std::string_view value);
// The header line, CRLF ended.
std::string header();
// One row's line, CRLF ended: date, user, first seated, last away, hours (decimal and h:mm), sessions.
std::string line(const PersonDay& row);
}  // namespace csv

// The UTF-8 byte order mark that makes a spreadsheet read the file as UTF-8.
inline constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

// The whole file: the byte order mark, the header and one line per row.
std::string person_days_csv(const std::vector<PersonDay>& rows);

// The CSV of the days from `from` to `to` (both included, "YYYY-MM-DD"). On an administrator machine the team's
// rows from every records copy in `records_dir` (read as the aggregation reads them, without fetching anything);
// otherwise the person's own rows from their records database (none when it does not exist yet).
std::string export_csv(const Config& cfg, const std::string& from, const std::string& to,
                       const std::string& records_dir = "data/records");

}  // namespace nordvella
