#include "core/reports/worktime.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "core/records/storage.hpp"
#include "core/reports/aggregate.hpp"
#include "core/util/textutil.hpp"

namespace nordvella {

namespace fs = std::filesystem;

std::string session_day(const SessionRow& row) {
    const std::string stored = trim(row.date);
    if (stored.size() >= 10 && is_calendar_date(std::string_view(stored).substr(0, 10))) return stored.substr(0, 10);
    if (const auto start = try_parse_iso(row.start_ts)) return date_str(*start);
    return {};
}

std::vector<PersonDay> person_days(const std::vector<SessionRow>& sessions, const std::optional<DateTime>& now) {
    std::map<std::pair<std::string, std::string>, PersonDay> days;
    for (const SessionRow& s : sessions) {
        std::string day = session_day(s);
        if (day.empty()) continue;
        auto [it, fresh] = days.try_emplace({day, s.user_id});
        PersonDay& d = it->second;
        if (fresh) {
            d.date = std::move(day);
            d.user = s.user_id;
        }
        d.worked_sec += worked_sec(s, now);
        d.sessions += 1;
        const auto start = try_parse_iso(s.start_ts);
        if (start && (!d.first_seated || wall_micros(*start) < wall_micros(*d.first_seated))) d.first_seated = start;
        if (s.end_ts && !s.end_ts->empty()) {
            const auto end = try_parse_iso(*s.end_ts);
            if (end && (!d.last_away || wall_micros(*end) > wall_micros(*d.last_away))) d.last_away = end;
        } else {
            d.seated = true;
        }
    }
    std::vector<PersonDay> out;
    out.reserve(days.size());
    for (auto& [key, day] : days) out.push_back(std::move(day));
    return out;
}

bool is_calendar_date(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (text[i] < '0' || text[i] > '9') return false;
    const auto dt = try_parse_iso(text);
    return dt && date_str(*dt) == text;
}

std::string week_monday(std::string_view date) {
    const DateTime d = parse_iso(date);
    // 1970-01-01 was a Thursday: three days after a Monday.
    const int64_t days = days_from_civil(d.year, d.month, d.day);
    const int64_t since_monday = ((days + 3) % 7 + 7) % 7;
    return date_str(add_days(d, -static_cast<int>(since_monday)));
}

std::string decimal_hours(int64_t seconds) {
    const int64_t hundredths = (std::max<int64_t>(0, seconds) * 100 + 1800) / 3600;
    return fmt::format("{}.{:02d}", hundredths / 100, hundredths % 100);
}

std::string hours_minutes(int64_t seconds) {
    const int64_t s = std::max<int64_t>(0, seconds);
    return fmt::format("{}:{:02d}", s / 3600, s % 3600 / 60);
}

namespace {

// A time of the row's day as "HH:MM:SS"; of another day with its date in front.
std::string time_on(const DateTime& t, const std::string& day) {
    const std::string date = date_str(t);
    return date == day ? hms_str(t) : date + " " + hms_str(t);
}

}  // namespace

std::string first_seated_text(const PersonDay& row) {
    return row.first_seated ? time_on(*row.first_seated, row.date) : std::string();
}

std::string last_away_text(const PersonDay& row) {
    if (row.seated) return "着席中";
    return row.last_away ? time_on(*row.last_away, row.date) : std::string();
}

std::string week_label(std::string_view date) {
    const std::string monday = week_monday(date);
    return monday + "〜" + date_str(add_days(parse_iso(monday), 6)).substr(5);
}

namespace csv {

std::string cell(std::string_view value) {
    std::string text;
    if (!value.empty() && std::string_view("=+-@\t\r").find(value.front()) != std::string_view::npos) text += '\'';
    text += value;
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::string header() { return "日付,ユーザー,最初の着席,最後の退席,稼働時間(時間),稼働時間(h:mm),セッション数\r\n"; }

std::string line(const PersonDay& row) {
    std::string out;
    for (const std::string& value :
         {row.date, utf8_lenient(row.user), first_seated_text(row), last_away_text(row), decimal_hours(row.worked_sec),
          hours_minutes(row.worked_sec), std::to_string(row.sessions)}) {
        if (!out.empty()) out += ',';
        out += cell(value);
    }
    out += "\r\n";
    return out;
}

}  // namespace csv

std::string person_days_csv(const std::vector<PersonDay>& rows) {
    std::string out(UTF8_BOM);
    out += csv::header();
    for (const PersonDay& row : rows) out += csv::line(row);
    return out;
}

std::string export_csv(const Config& cfg, const std::string& from, const std::string& to,
                       const std::string& records_dir) {
    std::vector<SessionRow> sessions;
    std::optional<DateTime> now;
    if (is_admin(cfg)) {
        std::vector<std::string> paths;
        std::error_code ec;
        for (fs::directory_iterator it(u8path(records_dir), ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = path_text(it->path().filename());
            std::error_code e;
            if (ends_with(name, ".db") && it->is_regular_file(e)) paths.push_back(path_text(it->path()));
        }
        std::sort(paths.begin(), paths.end());
        // No screenshot is needed: every one is dropped as it is read ("~" sorts after every date).
        sessions = build_combined(paths, {}, "~").session_details;
    } else {
        std::error_code ec;
        if (fs::exists(u8path(cfg.db_path), ec)) sessions = read_records_copy(cfg.db_path).sessions;
        now = now_local();  // this machine's own session runs while it is counted
    }
    std::vector<PersonDay> rows = person_days(sessions, now);
    std::erase_if(rows, [&](const PersonDay& d) { return d.date < from || d.date > to; });
    return person_days_csv(rows);
}

}  // namespace nordvella
