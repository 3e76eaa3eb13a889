#include "core/util/timeutil.hpp"

#include <fmt/format.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace nordvella {

namespace {

DateTime from_tm(const std::tm& t, int micros) {
    DateTime dt;
    dt.year = t.tm_year + 1900;
    dt.month = t.tm_mon + 1;
    dt.day = t.tm_mday;
    dt.hour = t.tm_hour;
    dt.minute = t.tm_min;
    dt.second = t.tm_sec;
    dt.microsecond = micros;
    return dt;
}

bool digits(std::string_view s, size_t pos, size_t n) {
    if (pos + n > s.size()) return false;
    for (size_t i = pos; i < pos + n; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

int num(std::string_view s, size_t pos, size_t n) {
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
}

int days_in_month(int y, int m) {
    static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
    return d[m - 1];
}

void civil_from_days(int64_t z, int& y, int& m, int& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t yy = yoe + era * 400;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yy + (m <= 2));
}

}  // namespace

int64_t days_from_civil(int y, int m, int d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

int64_t wall_micros(const DateTime& dt) {
    const int64_t days = days_from_civil(dt.year, dt.month, dt.day);
    const int64_t secs = days * 86400 + dt.hour * 3600 + dt.minute * 60 + dt.second;
    return secs * 1000000 + dt.microsecond;
}

DateTime from_wall_micros(int64_t micros) {
    int64_t secs = micros / 1000000;
    int64_t us = micros % 1000000;
    if (us < 0) {
        us += 1000000;
        secs -= 1;
    }
    int64_t days = secs / 86400;
    int64_t rem = secs % 86400;
    if (rem < 0) {
        rem += 86400;
        days -= 1;
    }
    DateTime dt;
    civil_from_days(days, dt.year, dt.month, dt.day);
    dt.hour = static_cast<int>(rem / 3600);
    dt.minute = static_cast<int>(rem % 3600 / 60);
    dt.second = static_cast<int>(rem % 60);
    dt.microsecond = static_cast<int>(us);
    return dt;
}

DateTime now_local() {
    const auto now = std::chrono::system_clock::now();
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(us / 1000000);
    std::tm t{};
    localtime_r(&secs, &t);
    return from_tm(t, static_cast<int>(us % 1000000));
}

DateTime at_offset(const DateTime& dt, int offset_min) {
    int64_t utc_us = 0;
    if (dt.utc_offset_min) {
        utc_us = wall_micros(dt) - int64_t{*dt.utc_offset_min} * 60 * 1000000;
    } else {
        std::tm t{};
        t.tm_year = dt.year - 1900;
        t.tm_mon = dt.month - 1;
        t.tm_mday = dt.day;
        t.tm_hour = dt.hour;
        t.tm_min = dt.minute;
        t.tm_sec = dt.second;
        t.tm_isdst = -1;  // the zone's own rule for that date
        const std::time_t secs = std::mktime(&t);
        utc_us = int64_t{secs} * 1000000 + dt.microsecond;
    }
    DateTime r = from_wall_micros(utc_us + int64_t{offset_min} * 60 * 1000000);
    r.utc_offset_min = offset_min;
    return r;
}

DateTime now_at_offset(int offset_min) {
    const auto now = std::chrono::system_clock::now();
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    DateTime dt = from_wall_micros(us + int64_t{offset_min} * 60 * 1000000);
    dt.utc_offset_min = offset_min;
    return dt;
}

std::string rfc5322_date(const DateTime& wall, int utc_offset_min) {
    static constexpr const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const int64_t days = days_from_civil(wall.year, wall.month, wall.day);
    const int64_t weekday = ((days % 7) + 7 + 4) % 7;  // 1970-01-01 was a Thursday
    const int off = std::abs(utc_offset_min);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %c%02d%02d", DAYS[weekday], wall.day,
                  MONTHS[(wall.month - 1) % 12], wall.year, wall.hour, wall.minute, wall.second,
                  utc_offset_min < 0 ? '-' : '+', off / 60, off % 60);
    return buf;
}

std::string rfc5322_date_now() {
    const auto now = std::chrono::system_clock::now();
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(us / 1000000);
    std::tm t{};
    localtime_r(&secs, &t);
    const DateTime local = from_tm(t, 0);
    const int64_t offset_sec = (wall_micros(local) - int64_t{secs} * 1000000) / 1000000;
    return rfc5322_date(local, static_cast<int>(offset_sec / 60));
}

double epoch_seconds_now() {
    const auto now = std::chrono::system_clock::now();
    return std::chrono::duration<double>(now.time_since_epoch()).count();
}

std::string date_str(const DateTime& dt) { return fmt::format("{:04d}-{:02d}-{:02d}", dt.year, dt.month, dt.day); }

std::string hms_str(const DateTime& dt) { return fmt::format("{:02d}:{:02d}:{:02d}", dt.hour, dt.minute, dt.second); }

std::string hm_str(const DateTime& dt) { return fmt::format("{:02d}:{:02d}", dt.hour, dt.minute); }

std::string to_iso(const DateTime& dt) {
    std::string s = date_str(dt) + "T" + hms_str(dt);
    if (dt.microsecond != 0) s += fmt::format(".{:06d}", dt.microsecond);
    if (dt.utc_offset_min) {
        const int off = *dt.utc_offset_min;
        const int a = off < 0 ? -off : off;
        s += fmt::format("{}{:02d}:{:02d}", off < 0 ? '-' : '+', a / 60, a % 60);
    }
    return s;
}

std::optional<DateTime> try_parse_iso(std::string_view s) {
    DateTime dt;
    if (!digits(s, 0, 4) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' || !digits(s, 8, 2))
        return std::nullopt;
    dt.year = num(s, 0, 4);
    dt.month = num(s, 5, 2);
    dt.day = num(s, 8, 2);
    if (dt.year < 1 || dt.month < 1 || dt.month > 12 || dt.day < 1 || dt.day > days_in_month(dt.year, dt.month))
        return std::nullopt;
    size_t p = 10;
    if (p == s.size()) return dt;
    if (s[p] != 'T' && s[p] != ' ') return std::nullopt;
    ++p;
    if (!digits(s, p, 2)) return std::nullopt;
    dt.hour = num(s, p, 2);
    p += 2;
    if (p < s.size() && s[p] == ':') {
        if (!digits(s, p + 1, 2)) return std::nullopt;
        dt.minute = num(s, p + 1, 2);
        p += 3;
        if (p < s.size() && s[p] == ':') {
            if (!digits(s, p + 1, 2)) return std::nullopt;
            dt.second = num(s, p + 1, 2);
            p += 3;
            if (p < s.size() && (s[p] == '.' || s[p] == ',')) {
                size_t q = p + 1;
                while (q < s.size() && s[q] >= '0' && s[q] <= '9') ++q;
                const size_t n = q - p - 1;
                if (n == 0 || n > 6) return std::nullopt;
                int frac = num(s, p + 1, n);
                for (size_t i = n; i < 6; ++i) frac *= 10;
                dt.microsecond = frac;
                p = q;
            }
        }
    }
    if (dt.hour > 23 || dt.minute > 59 || dt.second > 59) return std::nullopt;
    if (p == s.size()) return dt;
    if (s[p] == 'Z' && p + 1 == s.size()) {
        dt.utc_offset_min = 0;
        return dt;
    }
    if (s[p] != '+' && s[p] != '-') return std::nullopt;
    const int sign = s[p] == '-' ? -1 : 1;
    ++p;
    if (!digits(s, p, 2)) return std::nullopt;
    int oh = num(s, p, 2), om = 0;
    p += 2;
    if (p < s.size() && s[p] == ':') ++p;
    if (p < s.size()) {
        if (!digits(s, p, 2)) return std::nullopt;
        om = num(s, p, 2);
        p += 2;
    }
    if (p != s.size() || oh > 23 || om > 59) return std::nullopt;
    dt.utc_offset_min = sign * (oh * 60 + om);
    return dt;
}

DateTime parse_iso(std::string_view text) {
    auto dt = try_parse_iso(text);
    if (!dt) throw TimeError(fmt::format("Invalid isoformat string: '{}'", text));
    return *dt;
}

namespace {

// Microseconds from a to b; both local or both with an offset.
int64_t micros_between(const DateTime& a, const DateTime& b) {
    if (a.utc_offset_min.has_value() != b.utc_offset_min.has_value())
        throw TimeError("can't subtract offset-naive and offset-aware datetimes");
    int64_t ua = wall_micros(a), ub = wall_micros(b);
    if (a.utc_offset_min) {
        ua -= int64_t{*a.utc_offset_min} * 60000000;
        ub -= int64_t{*b.utc_offset_min} * 60000000;
    }
    return ub - ua;
}

}  // namespace

double seconds_between(const DateTime& a, const DateTime& b) { return static_cast<double>(micros_between(a, b)) / 1e6; }

int64_t whole_seconds_between(const DateTime& a, const DateTime& b) { return micros_between(a, b) / 1000000; }

DateTime add_seconds(const DateTime& dt, double seconds) {
    DateTime r = from_wall_micros(wall_micros(dt) + static_cast<int64_t>(std::llround(seconds * 1e6)));
    r.utc_offset_min = dt.utc_offset_min;
    return r;
}

DateTime add_days(const DateTime& dt, int days) {
    DateTime r = from_wall_micros(wall_micros(dt) + int64_t{days} * 86400 * 1000000);
    r.utc_offset_min = dt.utc_offset_min;
    return r;
}

}  // namespace nordvella
