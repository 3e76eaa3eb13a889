#include "core/util/timeutil.hpp"

#include <gtest/gtest.h>

namespace nordvella {
namespace {

TEST(TimeText, StoredFormKeepsFractionOnlyWhenNotZero) {
    struct Case {
        DateTime dt;
        const char* text;
    } cases[] = {
        {{2024, 5, 1, 9, 0, 0, 0, {}}, "2024-05-01T09:00:00"},
        {{2024, 5, 1, 9, 0, 0, 500000, {}}, "2024-05-01T09:00:00.500000"},
        {{2024, 5, 1, 9, 0, 0, 7, {}}, "2024-05-01T09:00:00.000007"},
        {{2025, 1, 6, 9, 15, 2, 123456, 540}, "2025-01-06T09:15:02.123456+09:00"},
        {{2025, 1, 6, 9, 15, 2, 0, -330}, "2025-01-06T09:15:02-05:30"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_iso(c.dt), c.text);
}

TEST(TimeText, MailDateHasDayMonthAndOffset) {
    const struct {
        const char* wall;
        int offset;
        const char* text;
    } cases[] = {
        {"1970-01-01T00:00:00", 0, "Thu, 01 Jan 1970 00:00:00 +0000"},
        {"2026-12-15T17:41:44", 540, "Tue, 15 Dec 2026 17:41:44 +0900"},
        {"2024-02-29T09:05:00", -330, "Thu, 29 Feb 2024 09:05:00 -0530"},
        {"1969-12-31T23:59:59", 345, "Wed, 31 Dec 1969 23:59:59 +0545"},
    };
    for (const auto& c : cases) EXPECT_EQ(rfc5322_date(parse_iso(c.wall), c.offset), c.text) << c.wall;
}

TEST(TimeText, ParsesTheAcceptedVariants) {
    struct Case {
        const char* text;
        DateTime dt;
    } cases[] = {
        {"2024-05-01", {2024, 5, 1, 0, 0, 0, 0, {}}},
        {"2024-05-01T09:30:05", {2024, 5, 1, 9, 30, 5, 0, {}}},
        {"2024-05-01 09:30:05", {2024, 5, 1, 9, 30, 5, 0, {}}},
        {"2024-05-01T09:30:05.5", {2024, 5, 1, 9, 30, 5, 500000, {}}},
        {"2024-05-01T09:30:05.123456+09:00", {2024, 5, 1, 9, 30, 5, 123456, 540}},
        {"2024-05-01T09:30:05Z", {2024, 5, 1, 9, 30, 5, 0, 0}},
        {"2024-05-01T09:30", {2024, 5, 1, 9, 30, 0, 0, {}}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_iso(c.text), c.dt) << c.text;
}

TEST(TimeText, RejectsWhatIsNoTime) {
    for (const char* bad : {"", "yesterday", "2024-13-01", "2024-02-30", "2024-05-01X09:00", "2024-05-01T25:00:00",
                            "2024-05-01T09:00:00.1234567", "2024-05-01T09:00:00+9"})
        EXPECT_FALSE(try_parse_iso(bad).has_value()) << bad;
    EXPECT_THROW(parse_iso("nope"), TimeError);
}

TEST(TimeArithmetic, DifferencesTruncateTowardZero) {
    const DateTime a = parse_iso("2024-05-01T23:50:00");
    EXPECT_EQ(whole_seconds_between(a, parse_iso("2024-05-02T00:20:00")), 1800);
    EXPECT_EQ(whole_seconds_between(a, parse_iso("2024-05-01T23:50:59.900000")), 59);
    EXPECT_EQ(whole_seconds_between(a, parse_iso("2024-05-01T23:49:00.500000")), -59);
    EXPECT_DOUBLE_EQ(seconds_between(parse_iso("2024-05-01T09:00:00+09:00"), parse_iso("2024-05-01T01:00:00Z")),
                     3600.0);
    EXPECT_THROW(seconds_between(a, parse_iso("2024-05-01T23:50:00Z")), TimeError);
}

TEST(TimeArithmetic, AddsAcrossMonthAndYearEnds) {
    EXPECT_EQ(date_str(add_days(parse_iso("2024-05-01"), -60)), "2024-03-02");
    EXPECT_EQ(date_str(add_days(parse_iso("2024-12-31"), 1)), "2025-01-01");
    EXPECT_EQ(to_iso(add_seconds(parse_iso("2024-02-28T23:59:59"), 1.5)), "2024-02-29T00:00:00.500000");
}

TEST(TimeNow, OffsetClockCarriesItsOffset) {
    const DateTime jst = now_at_offset(540);
    ASSERT_TRUE(jst.utc_offset_min.has_value());
    EXPECT_EQ(*jst.utc_offset_min, 540);
    const double diff = seconds_between(now_at_offset(0), jst);
    EXPECT_LT(std::abs(diff), 5.0);
}

}  // namespace
}  // namespace nordvella
