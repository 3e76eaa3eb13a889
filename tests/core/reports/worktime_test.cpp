// Worked time per person and day, and the CSV it is exported as.
#include <gtest/gtest.h>

#include "core/records/storage.hpp"
#include "core/reports/worktime.hpp"

namespace nordvella {
namespace {

SessionRow session(std::string user, std::string start, std::optional<std::string> end = {},
                   std::optional<int64_t> duration = {}, std::optional<std::string> last_seen = {}) {
    SessionRow r;
    r.user_id = std::move(user);
    r.start_ts = std::move(start);
    r.date = r.start_ts.substr(0, std::min<size_t>(10, r.start_ts.size()));
    r.end_ts = std::move(end);
    r.duration_sec = duration;
    r.last_seen_ts = std::move(last_seen);
    return r;
}

TEST(WorkedSec, OneRuleForClosedAndOpenSessions) {
    const DateTime now = parse_iso("2026-06-01T12:00:00");
    const struct {
        const char* what;
        SessionRow row;
        std::optional<DateTime> now;
        int64_t expected;
    } cases[] = {
        {"closed: its duration", session("a", "2026-06-01T09:00:00", "2026-06-01T10:00:00", 3000), now, 3000},
        {"closed, duration below 0", session("a", "2026-06-01T09:00:00", "2026-06-01T08:00:00", -60), now, 0},
        {"open on this machine: up to now", session("a", "2026-06-01T09:00:00", {}, {}, "2026-06-01T09:30:00"), now,
         10800},
        {"open in a copy: up to its last touch", session("a", "2026-06-01T09:00:00", {}, {}, "2026-06-01T09:30:00"),
         std::nullopt, 1800},
        {"open in a copy, never touched", session("a", "2026-06-01T09:00:00"), std::nullopt, 0},
        {"open, unreadable start", session("a", "soon"), now, 0},
        {"open, a start with a zone", session("a", "2026-06-01T09:00:00+09:00"), now, 0},
        {"open, started after now", session("a", "2026-06-01T13:00:00"), now, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(worked_sec(c.row, c.now), c.expected) << c.what;
}

TEST(Csv, CellsQuotedAndFormulasDisarmed) {
    const struct {
        const char* value;
        const char* cell;
    } cases[] = {
        {"alice", "alice"},
        {"山田 太郎", "山田 太郎"},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"=1+1", "'=1+1"},
        {"+81", "'+81"},
        {"-2", "'-2"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"\tx", "'\tx"},
        {"=HYPERLINK(\"x\",\"y\")", "\"'=HYPERLINK(\"\"x\"\",\"\"y\"\")\""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(csv::cell(c.value), c.cell) << c.value;
}

TEST(WorkTime, DatesAndWeeks) {
    for (const char* good : {"2026-06-01", "2024-02-29", "0001-01-01"}) EXPECT_TRUE(is_calendar_date(good)) << good;
    for (const char* bad : {"2026-6-01", "2026-02-30", "2025-02-29", "2026-13-01", "20260601", "2026-06-01T00:00",
                            "2026/06/01", "", "yyyy-mm-dd"})
        EXPECT_FALSE(is_calendar_date(bad)) << bad;
    EXPECT_EQ(week_monday("2026-06-29"), "2026-06-29");  // a Monday
    EXPECT_EQ(week_monday("2026-07-05"), "2026-06-29");  // the Sunday after it
    EXPECT_EQ(week_monday("2026-01-01"), "2025-12-29");
    EXPECT_EQ(week_label("2026-07-01"), "2026-06-29〜07-05");
    EXPECT_EQ(decimal_hours(3000), "0.83");
    EXPECT_EQ(decimal_hours(4500), "1.25");
    EXPECT_EQ(decimal_hours(9582), "2.66");
    EXPECT_EQ(decimal_hours(9594), "2.67");  // half up
    EXPECT_EQ(hours_minutes(9599), "2:39");
    EXPECT_EQ(hours_minutes(90000), "25:00");
}

// A day per person: first seat, last leave, the sessions begun that day (one past midnight counts whole on it).
TEST(WorkTime, PersonDaysAndTheirCsv) {
    const std::vector<SessionRow> rows = {
        session("bob", "2026-06-01T13:00:00", "2026-06-01T14:00:00", 3600),
        session("=cmd", "2026-06-01T22:30:00", "2026-06-02T01:00:00", 9000),
        session("bob", "2026-06-01T08:30:00", "2026-06-01T12:00:00", 12600),
        session("carol", "2026-06-02T09:00:00", {}, {}, "2026-06-02T11:40:00"),
        session("carol", "2026-06-02T07:00:00", "2026-06-02T07:20:00", 1200),
        session("dave", "garbled"),
    };
    const std::vector<PersonDay> days = person_days(rows, std::nullopt);
    ASSERT_EQ(days.size(), 3u);
    EXPECT_EQ(days[1].user, "bob");
    EXPECT_EQ(days[1].worked_sec, 16200);
    EXPECT_EQ(days[1].sessions, 2);
    EXPECT_EQ(person_days(rows, parse_iso("2026-06-02T12:00:00"))[2].worked_sec, 1200 + 10800);

    const std::string expected = std::string("\xEF\xBB\xBF") +
                                 "日付,ユーザー,最初の着席,最後の退席,稼働時間(時間),稼働時間(h:mm),セッション数\r\n"
                                 "2026-06-01,'=cmd,22:30:00,2026-06-02 01:00:00,2.50,2:30,1\r\n"
                                 "2026-06-01,bob,08:30:00,14:00:00,4.50,4:30,2\r\n"
                                 // 20 minutes, and the open session up to its last touch at 11:40
                                 "2026-06-02,carol,07:00:00,着席中,3.00,3:00,2\r\n";
    EXPECT_EQ(person_days_csv(days), expected);
    EXPECT_EQ(person_days_csv({}), std::string("\xEF\xBB\xBF") + csv::header());
}

}  // namespace
}  // namespace nordvella
