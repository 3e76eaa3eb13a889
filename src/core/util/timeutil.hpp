// Local date-time values with microseconds and an optional UTC offset, and their text forms.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace nordvella {

struct DateTime {
    int year = 1970;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int microsecond = 0;
    std::optional<int> utc_offset_min;  // set only for values that carry a zone

    bool operator==(const DateTime&) const = default;
};

// Thrown for text that is not a time stamp, and for subtracting an aware from a naive value.
class TimeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A source of "now" that loops and rules take, so tests can drive them.
using Clock = std::function<DateTime()>;

// Current local wall-clock time, no offset.
DateTime now_local();
// Current instant as wall-clock time at the given fixed offset (the value carries the offset).
DateTime now_at_offset(int offset_min);
// The same instant as wall-clock time at the given fixed offset; a value without offset is read as local time.
DateTime at_offset(const DateTime& dt, int offset_min);
// Seconds since the epoch, as a real number (for `last_capture`).
double epoch_seconds_now();

// "YYYY-MM-DDTHH:MM:SS", ".ffffff" only when the microseconds are not zero, "+HH:MM" when an offset is set.
std::string to_iso(const DateTime& dt);
// The mail "Date:" form of a wall-clock time at a UTC offset: "Tue, 15 Dec 2026 17:41:44 +0900".
std::string rfc5322_date(const DateTime& wall, int utc_offset_min);
// The current local time in that form, with the local offset.
std::string rfc5322_date_now();
// "YYYY-MM-DD"
std::string date_str(const DateTime& dt);
// "HH:MM:SS"
std::string hms_str(const DateTime& dt);
// "HH:MM"
std::string hm_str(const DateTime& dt);

// Parses ISO 8601: date-only (midnight), "T" or a blank between date and time, optional fraction (1-6 digits),
// optional "Z" or +HH:MM / -HH:MM (also +HHMM). Throws TimeError.
DateTime parse_iso(std::string_view text);
std::optional<DateTime> try_parse_iso(std::string_view text);

// b - a in seconds. Throws TimeError when one value has an offset and the other has none.
double seconds_between(const DateTime& a, const DateTime& b);
// b - a in whole seconds, truncated toward zero. Throws like seconds_between.
int64_t whole_seconds_between(const DateTime& a, const DateTime& b);
// The value moved by whole seconds plus microseconds (its offset kept).
DateTime add_seconds(const DateTime& dt, double seconds);
// The date (midnight) moved by whole days.
DateTime add_days(const DateTime& dt, int days);
// Days since 1970-01-01 of a civil date.
int64_t days_from_civil(int y, int m, int d);
// Comparable position of a naive value on a timeline (microseconds since 1970-01-01 wall clock).
int64_t wall_micros(const DateTime& dt);
DateTime from_wall_micros(int64_t micros);

}  // namespace nordvella
