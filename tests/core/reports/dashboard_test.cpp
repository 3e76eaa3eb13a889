// ctest-labels: threads
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/records/storage.hpp"
#include "core/reports/dashboard.hpp"
#include "core/util/textutil.hpp"
#include "support/fixtures.hpp"

namespace nordvella {
namespace {

using namespace dashboard;
namespace fs = std::filesystem;
using test::InTempDir;
using test::read_text;
using ::testing::HasSubstr;
using ::testing::Not;

SessionRow session(std::string user, std::string date, std::string start, std::optional<std::string> end = {},
                   std::optional<int64_t> duration = {}) {
    SessionRow r;
    r.user_id = std::move(user);
    r.date = std::move(date);
    r.start_ts = std::move(start);
    r.end_ts = std::move(end);
    r.duration_sec = duration;
    return r;
}

ScreenshotRow shot(std::string ts, std::string path, int64_t monitor, double diff) {
    ScreenshotRow r;
    r.ts = std::move(ts);
    r.path = std::move(path);
    r.monitor = monitor;
    r.diff_score = diff;
    return r;
}

size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + needle.size())) ++n;
    return n;
}

std::vector<std::string> all_matches(const std::string& text, const std::string& pattern, int group = 1) {
    std::vector<std::string> out;
    const std::regex re(pattern);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[group].str());
    return out;
}

DateTime at(const char* iso) { return parse_iso(iso); }

// ---------------------------------------------------------------- shared formatting

TEST(DashboardFormat, DurationsAndHourTexts) {
    struct Case {
        int64_t sec;
        const char* short_form;
        const char* hms;
    } cases[] = {
        {0, "0m", "0分0秒"},
        {59, "0m", "0分59秒"},
        {3599, "59m", "59分59秒"},
        {3600, "1h 0m", "1時間0分0秒"},
        {3725, "1h 2m", "1時間2分5秒"},
        {5400, "1h 30m", "1時間30分0秒"},
        {90061, "25h 1m", "25時間1分1秒"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fmt_duration(c.sec), c.short_form) << c.sec;
        EXPECT_EQ(fmt_hms(c.sec), c.hms) << c.sec;
    }
    EXPECT_EQ(hour_from_hhmm("09:30", 8), 9);
    EXPECT_EQ(hour_from_hhmm("21:00", 8), 21);
    EXPECT_EQ(hour_from_hhmm(" 7 :15", 8), 7);
    EXPECT_EQ(hour_from_hhmm("", 8), 8);
    EXPECT_EQ(hour_from_hhmm("ab:00", 21), 21);
    EXPECT_EQ(general_number(8), "8");
    EXPECT_EQ(general_number(7.5), "7.5");
    EXPECT_EQ(general_number(0.02), "0.02");
    EXPECT_EQ(escape("a<b>&\"c'"), "a&lt;b&gt;&amp;&quot;c'");
}

TEST(DashboardFormat, ParseTsReadsStoredFormsAndRejectsTheRest) {
    EXPECT_EQ(parse_ts("2026-06-01T09:05:07"), at("2026-06-01T09:05:07"));
    EXPECT_EQ(parse_ts("2026-06-01 09:05:07.250000"), at("2026-06-01T09:05:07.25"));
    EXPECT_EQ(parse_ts("2026-06-01"), at("2026-06-01T00:00:00"));
    const auto aware = parse_ts("2026-06-01T23:30:00Z");
    ASSERT_TRUE(aware);
    EXPECT_EQ(aware->hour, 23);  // the clock fields as written, never shifted
    EXPECT_EQ(parse_ts("2026-06-01T09:00:00+09:00")->hour, 9);
    for (const char* bad : {"", "yesterday", "2026-13-01", "2026-06-01T25:00"}) EXPECT_FALSE(parse_ts(bad)) << bad;
    EXPECT_DOUBLE_EQ(minutes_of_day(at("2026-06-01T10:45:30.9")), 645.5);
}

TEST(DashboardFormat, MonthAdd) {
    EXPECT_EQ(month_add("2026-06", -11), "2025-07");
    EXPECT_EQ(month_add("2026-06", 12), "2027-06");
    EXPECT_EQ(month_add("2026-01", -1), "2025-12");
    EXPECT_EQ(month_add("2026-12", 1), "2027-01");
}

// ---------------------------------------------------------------- timeline

TEST(Timeline, WorkedExampleClosedAndOpenSession) {
    const std::vector<SessionRow> rows = {
        session("alice", "2026-06-01", "2026-06-01T09:00:00", "2026-06-01T12:30:00", 12600),
        session("alice", "2026-06-01", "2026-06-01T10:15:00"),
    };
    const std::string html = build_timeline_section(rows, "08:00", "21:00", at("2026-06-01T10:45:30"));

    const auto labels = all_matches(html, R"~(class="tick-label" style="([^"]*)">(\d\d:00)<)~", 2);
    ASSERT_EQ(labels.size(), 14u);
    EXPECT_EQ(labels.front(), "08:00");
    EXPECT_EQ(labels.back(), "21:00");
    EXPECT_THAT(html, HasSubstr(R"~(style="left:0.000%;transform:translateX(0)">08:00<)~"));
    EXPECT_THAT(html, HasSubstr(R"~(style="left:7.692%">09:00<)~"));
    EXPECT_THAT(html, HasSubstr(R"~(style="left:100.000%;transform:translateX(-100%)">21:00<)~"));
    EXPECT_EQ(count_of(html, "tl-grid hour-major"), 14u);
    EXPECT_EQ(count_of(html, "<div class=\"tl-grid\" "), 13u);

    EXPECT_THAT(html, HasSubstr(R"~(<div class="tl-block" style="left:7.692%;width:26.923%" )~"
                                R"~(title="09:00:00 – 12:30:00  (3時間30分0秒)">)~"));
    EXPECT_THAT(html, HasSubstr(R"~(<div class="tl-block" style="left:17.308%;width:3.910%" )~"
                                R"~(title="10:15:00 – (着席中)  (30分30秒)">)~"));
    // 12600 + 1830 seconds
    EXPECT_THAT(html, HasSubstr("<span class=\"total\">合計 4h 0m</span>"));
    EXPECT_THAT(html, HasSubstr("alice <span class=\"uid\"></span><span style=\"color:#777;font-weight:500\">"
                                "／2026-06-01</span>"));
    EXPECT_THAT(html, HasSubstr("タイムライン（時刻目盛り付き）"));
}

TEST(Timeline, ClosedSessionAloneTotalsItsDuration) {
    const std::string html =
        build_timeline_section({session("a", "2026-06-01", "2026-06-01T09:00:00", "2026-06-01T12:30:00", 12600)},
                               "08:00", "21:00", at("2026-06-03T08:00:00"));
    EXPECT_THAT(html, HasSubstr("合計 3h 30m"));
}

struct AxisCase {
    const char* work_start;
    const char* work_end;
    const char* start;
    const char* end;
    const char* first_label;
    const char* last_label;
};

class TimelineAxis : public ::testing::TestWithParam<AxisCase> {};

TEST_P(TimelineAxis, CoversWindowAndSessions) {
    const AxisCase& c = GetParam();
    const std::string html = build_timeline_section({session("u", "2026-06-01", c.start, std::string(c.end), 600)},
                                                    c.work_start, c.work_end, at("2026-06-05T12:00:00"));
    const auto labels = all_matches(html, R"~(class="tick-label" style="[^"]*">(\d\d:00)<)~");
    ASSERT_FALSE(labels.empty());
    EXPECT_EQ(labels.front(), c.first_label);
    EXPECT_EQ(labels.back(), c.last_label);
}

INSTANTIATE_TEST_SUITE_P(Rules, TimelineAxis,
                         ::testing::Values(
                             // at least six hours
                             AxisCase{"12:00", "13:00", "2026-06-01T12:10:00", "2026-06-01T12:20:00", "12:00", "18:00"},
                             // midnight caps the six hours
                             AxisCase{"22:00", "23:00", "2026-06-01T22:30:00", "2026-06-01T22:40:00", "22:00", "24:00"},
                             // an early start widens the scale to the left
                             AxisCase{"08:00", "21:00", "2026-06-01T06:30:00", "2026-06-01T07:00:00", "06:00", "21:00"},
                             // a late end widens it to the right
                             AxisCase{"08:00", "21:00", "2026-06-01T20:00:00", "2026-06-01T22:10:00", "08:00", "23:00"},
                             AxisCase{"00:00", "23:59", "2026-06-01T09:00:00", "2026-06-01T10:00:00", "00:00", "23:00"},
                             AxisCase{"00:00", "23:59", "2026-06-01T22:00:00", "2026-06-01T23:30:00", "00:00", "24:00"},
                             // unreadable window falls back to 8 and 21
                             AxisCase{"", "late", "2026-06-01T09:00:00", "2026-06-01T10:00:00", "08:00", "21:00"}));

// This machine's session still open since yesterday counts up to now, whole on the day it began.
TEST(Timeline, OpenSessionOfAnEarlierDayIsASliverCountedUpToNow) {
    const std::string html = build_timeline_section({session("u", "2026-06-01", "2026-06-01T09:00:00")}, "08:00",
                                                    "21:00", at("2026-06-02T10:00:00"));
    EXPECT_THAT(html, HasSubstr(R"~(style="left:7.692%;width:0.400%" title="09:00:00 – (着席中)  (25時間0分0秒)")~"));
    EXPECT_THAT(html, HasSubstr("合計 25h 0m"));
}

TEST(Timeline, SessionPastMidnightBeyondTheScaleIsNotDrawn) {
    const std::string html =
        build_timeline_section({session("u", "2026-06-01", "2026-06-01T23:30:00", "2026-06-02T00:30:00", 3600)},
                               "08:00", "21:00", at("2026-06-03T10:00:00"));
    EXPECT_THAT(html, HasSubstr("tl-card"));
    EXPECT_THAT(html, Not(HasSubstr("tl-block")));
    EXPECT_THAT(html, HasSubstr("合計 1h 0m"));  // not drawn, but counted like everywhere else

    // Inside the scale it is a sliver at its start.
    const std::string inside =
        build_timeline_section({session("u", "2026-06-01", "2026-06-01T20:30:00", "2026-06-02T00:30:00", 14400)},
                               "08:00", "21:00", at("2026-06-03T10:00:00"));
    EXPECT_THAT(inside, HasSubstr(R"~(style="left:96.154%;width:0.400%")~"));
    EXPECT_THAT(inside, HasSubstr("合計 4h 0m"));
}

TEST(Timeline, CardsNewestDateFirstThenLaterUserFirst) {
    const std::vector<SessionRow> rows = {
        session("a", "2026-06-01", "2026-06-01T09:00:00", "2026-06-01T10:00:00", 3600),
        session("b", "2026-06-01", "2026-06-01T09:00:00", "2026-06-01T10:00:00", 3600),
        session("a", "2026-06-02", "2026-06-02T09:00:00", "2026-06-02T10:00:00", 3600),
        session("c", "2026-06-01", "not a time"),
    };
    const std::string html = build_timeline_section(rows, "08:00", "21:00", at("2026-06-03T10:00:00"));
    const auto heads =
        all_matches(html, R"~(<div class="tl-head">([^ ]*) <span class="uid"></span><span [^>]*>／([^<]*)<)~");
    const auto dates =
        all_matches(html, R"~(<div class="tl-head">[^ ]* <span class="uid"></span><span [^>]*>／([^<]*)<)~");
    EXPECT_THAT(heads, ::testing::ElementsAre("a", "b", "a"));
    EXPECT_THAT(dates, ::testing::ElementsAre("2026-06-02", "2026-06-01", "2026-06-01"));
}

TEST(Timeline, NothingReadableGivesNoSection) {
    EXPECT_EQ(build_timeline_section({}, "08:00", "21:00", at("2026-06-01T10:00:00")), "");
    EXPECT_EQ(build_timeline_section({session("u", "2026-06-01", "")}, "08:00", "21:00", at("2026-06-01T10:00:00")),
              "");
}

TEST(Timeline, EffectiveEnd) {
    const DateTime now = at("2026-06-01T10:45:30");
    EXPECT_DOUBLE_EQ(*eff_end_min(at("2026-06-01T09:00:00"), at("2026-06-01T12:30:00"), now), 750);
    EXPECT_DOUBLE_EQ(*eff_end_min(at("2026-06-01T10:15:00"), std::nullopt, now), 645.5);
    // a start later than the reference time keeps the start
    EXPECT_DOUBLE_EQ(*eff_end_min(at("2026-06-01T11:00:00"), std::nullopt, now), 660);
    EXPECT_FALSE(eff_end_min(at("2026-05-31T10:15:00"), std::nullopt, now));
}

TEST(Timeline, HintAndNamesAreEscaped) {
    const std::string html =
        build_timeline_section({session("<b>&co", "2026-06-01\"x", "2026-06-01T09:00:00", "2026-06-01T10:00:00", 3600)},
                               "08:00", "21:00", at("2026-06-03T10:00:00"));
    EXPECT_THAT(html, HasSubstr("&lt;b&gt;&amp;co <span"));
    EXPECT_THAT(html, HasSubstr("／2026-06-01&quot;x<"));
    EXPECT_THAT(html, Not(HasSubstr("<b>")));
}

// ---------------------------------------------------------------- session cards

TEST(SessionCards, StartOrderOpenSessionsAndEmptyState) {
    const std::vector<SessionRow> rows = {
        session("b", "2026-06-02", "2026-06-02T08:00:00", "2026-06-02T09:00:00", 3600),
        session("a", "2026-06-01", "2026-06-01T09:00:00"),
        session("a", "2026-06-01", "garbage"),
        session("c", "2026-06-01", "2026-06-01T07:05:09", "2026-06-01T08:07:11", 3722),
    };
    const std::string html = build_session_detail_section(rows, at("2026-06-01T09:30:00"));
    const auto times = all_matches(html, R"~(<div class="times">([^<]*)</div>)~");
    EXPECT_THAT(times, ::testing::ElementsAre("06/01 07:05:09 → 08:07:11", "06/01 09:00:00 → （着席中）",
                                              "06/02 08:00:00 → 09:00:00"));
    const auto durs = all_matches(html, R"~(<span class="dur">([^<]*)</span>)~");
    EXPECT_THAT(durs, ::testing::ElementsAre("1時間2分2秒", "30分0秒", "1時間0分0秒"));  // open: up to now
    EXPECT_THAT(html, HasSubstr("セッション明細（着席 → 退席）"));
    EXPECT_THAT(all_matches(html, R"~(<div class="sess"><div class="who">([^<]*)</div>)~"),
                ::testing::ElementsAre("c", "a", "b"));
    EXPECT_EQ(build_session_detail_section({session("a", "2026-06-01", "nope")}), "");
}

// ---------------------------------------------------------------- summary

TEST(Summary, BarWidthsAndPercentRounding) {
    struct Case {
        int64_t total;
        const char* width;
        const char* pct;
    } cases[] = {
        {10800, "width:37.5%", ">38%<"},   {3600, "width:12.5%", ">12%<"},  // the half goes to the even number
        {36000, "width:100.0%", ">100%<"}, {28800, "width:100.0%", ">100%<"}, {0, "width:0.0%", ">0%<"},
    };
    for (const auto& c : cases) {
        const std::string html = build_summary_section({SummaryRow{"u", "2026-06-01", c.total, 1}}, 28800);
        EXPECT_THAT(html, HasSubstr(c.width)) << c.total;
        EXPECT_THAT(html, HasSubstr(c.pct)) << c.total;
    }
}

TEST(Summary, StandardDayHeading) {
    struct Case {
        int64_t standard;
        const char* heading;
    } cases[] = {{28800, "稼働量（8時間勤務=100%）"},
                 {27000, "稼働量（7.5時間勤務=100%）"},
                 {0, "稼働量（8時間勤務=100%）"},
                 {-5, "稼働量（8時間勤務=100%）"}};
    for (const auto& c : cases)
        EXPECT_THAT(build_summary_section({SummaryRow{"u", "2026-06-01", 100, 1}}, c.standard), HasSubstr(c.heading));
    // 0 falls back to 28800, so 10800 s is 37.5 %
    EXPECT_THAT(build_summary_section({SummaryRow{"u", "2026-06-01", 10800, 1}}, 0), HasSubstr("width:37.5%"));
}

TEST(Summary, RowsInGivenOrderWithCells) {
    const std::string html = build_summary_section(
        {SummaryRow{"<b>&x", "2026-06-02", 27000, 3}, SummaryRow{"a", "2026-06-01", 90061, 1}}, 28800);
    EXPECT_THAT(html, HasSubstr("<th>ユーザー</th><th>日付</th><th>合計稼働</th><th>セッション数</th>"));
    EXPECT_THAT(html, HasSubstr("<tr><td>&lt;b&gt;&amp;x</td><td>2026-06-02</td><td>7h 30m</td><td>3</td>"
                                "<td class=\"bar-cell\"><div class=\"bar-wrap\"><div class=\"bar-bg\">"
                                "<div class=\"bar-fg\" style=\"width:93.8%\"></div></div>"
                                "<span class=\"bar-pct\">94%</span></div></td></tr>"));
    EXPECT_LT(html.find("2026-06-02"), html.find("2026-06-01"));
    EXPECT_THAT(html, HasSubstr("<td>25h 1m</td>"));
}

TEST(Summary, NoUserColumnWhenNoRowHasAUser) {
    const std::string html = build_summary_section({SummaryRow{"", "2026-06-01", 3600, 1}}, 28800);
    EXPECT_THAT(html, Not(HasSubstr("ユーザー</th>")));
    EXPECT_THAT(html, HasSubstr("<tr><td>2026-06-01</td><td>1h 0m</td>"));
}

TEST(Summary, EmptyState) {
    const std::string html = build_summary_section({}, 28800);
    EXPECT_THAT(html, HasSubstr("稼働サマリー（ユーザー × 日別）"));
    EXPECT_THAT(html, HasSubstr("<p class=\"empty\">データがありません。</p>"));
    EXPECT_THAT(html, Not(HasSubstr("<table>")));
}

// ---------------------------------------------------------------- gallery

class Gallery : public InTempDir {};

TEST_F(Gallery, GroupsByHourWithUnknownLast) {
    const std::vector<ScreenshotRow> rows = {
        shot("2026-06-01T14:20:00", "/x/b.jpg", 1, 0.5),
        shot("sometime", "/x/c.jpg", 0, 0.5),
        shot("2026-06-01T09:05:00", "/x/a.jpg", 0, 0.5),
        shot("2026-05-30T09:59:00", "/x/d.jpg", 0, 0.5),
    };
    const std::string html = build_gallery_section(rows, "data/dashboard", 0.02);
    EXPECT_THAT(all_matches(html, R"~(<div class="hour-label">([^<]*)</div>)~"),
                ::testing::ElementsAre("9時〜", "14時〜", "時刻不明"));
    EXPECT_THAT(all_matches(html, R"~(<div class="ts">([^<]*)</div>)~"),
                ::testing::ElementsAre("09:05 / mon0", "09:59 / mon0", "14:20 / mon1", "sometime / mon0"));
    EXPECT_THAT(html, HasSubstr("直近スクリーンショット（diff &lt; 0.02 は無変化寄り）"));
    EXPECT_EQ(build_gallery_section({}, "data/dashboard", 0.02), "");
}

TEST_F(Gallery, BadgeAtAndBelowTheThreshold) {
    struct Case {
        double diff;
        const char* badge;
    } cases[] = {
        {0.02, R"~(<span class="diff diff-ok">diff 0.020</span>)~"},
        {0.015, R"~(<span class="diff diff-low">diff 0.015</span>)~"},
        {0.0, R"~(<span class="diff diff-low">diff 0.000</span>)~"},
        {0.25, R"~(<span class="diff diff-ok">diff 0.250</span>)~"},
    };
    for (const auto& c : cases)
        EXPECT_THAT(build_gallery_section({shot("2026-06-01T09:05:00", "a.jpg", 0, c.diff)}, ".", 0.02),
                    HasSubstr(c.badge))
            << c.diff;
}

TEST_F(Gallery, ImagePathsRelativeToThePageFolder) {
    const std::string cwd = fs::current_path().string();
    struct Case {
        std::string stored;
        std::string src;
    } cases[] = {
        {cwd + "/data/screenshots/a.jpg", "../screenshots/a.jpg"},
        {"data/screenshots/b.jpg", "../screenshots/b.jpg"},
        {"data/dashboard/c.jpg", "c.jpg"},
        {"data/screenshots/../dashboard/img/d.jpg", "img/d.jpg"},
        {"e.jpg", "../../e.jpg"},
        {"/elsewhere/f.jpg",
         fs::path("/elsewhere/f.jpg").lexically_relative(fs::path(cwd) / "data/dashboard").generic_string()},
        // Each segment percent-encoded: "#", "?" and "%" stay part of the name.
        {"data/screenshots/a&b\".jpg", "../screenshots/a%26b%22.jpg"},
        {"data/shots/a#1?x%41 y.jpg", "../shots/a%231%3Fx%2541%20y.jpg"},
        {"data/u#1/山.jpg", "../u%231/%E5%B1%B1.jpg"},
        {"", ""},
    };
    for (const auto& c : cases) {
        const std::string html =
            build_gallery_section({shot("2026-06-01T09:05:00", c.stored, 0, 0.1)}, "data/dashboard", 0.02);
        EXPECT_THAT(html, HasSubstr("<img src=\"" + c.src + "\" alt=\"screenshot\" loading=\"lazy\">")) << c.stored;
    }
}

// The team gallery: a data block the page draws from (the browser test draws it).
// The data block of the element with `id`; null when there is none.
nlohmann::json json_block(const std::string& html, const std::string& id) {
    const std::string open = "<script type=\"application/json\" id=\"" + id + "\">";
    const size_t from = html.find(open);
    if (from == std::string::npos) return nullptr;
    const size_t start = from + open.size();
    return nlohmann::json::parse(html.substr(start, html.find("</script>", start) - start));
}

// The gallery's data with each day's shots read from their own block, as the page reads them.
nlohmann::json gallery_data(const std::string& html) {
    nlohmann::json data = json_block(html, "gallery-data");
    if (data.is_object())
        for (auto& [day, block] : data["shots"].items())
            block = json_block(html, fmt::format("gallery-shots-{}", block.get<int>()));
    return data;
}

TEST_F(Gallery, TeamGalleryHoldsTheWindowAsDataWithThumbnailsAndReachableShots) {
    const DateTime now = at("2026-06-10T18:00:00");
    test::write_text("data/records/shots/u1_20260610_090500_mon0.thumb.jpg", "jpeg");
    test::write_text("data/screenshots/admin_#1.jpg", "jpeg");  // the administrator's own shot, reachable here
    ScreenshotRow hostile = shot("2026-06-09T23:59:00", "/far/away/x.jpg", 0, 0.5);
    hostile.user_id = "</script><script>alert(1)</script>";
    std::vector<ScreenshotRow> rows = {
        shot("2026-06-10T09:05:00", "/staff/u1/data/screenshots/u1_20260610_090500_mon0.jpg", 0, 0.01),
        shot("2026-06-10T14:20:00", "data/screenshots/admin_#1.jpg", 1, 0.5),
        hostile,
        shot("2026-06-04T10:00:00", "/staff/u1/in-window.jpg", 0, 0.5),
        shot("2026-06-03T23:59:59", "/staff/u1/too-old.jpg", 0, 0.5),
        shot("garbled", "/staff/u1/no-day.jpg", 0, 0.5),
    };
    rows[0].user_id = rows[3].user_id = rows[4].user_id = "u1";
    rows[1].user_id = "admin";
    const std::string html =
        build_team_gallery_section(rows, "data/dashboard", 0.02, TeamGallery{7, "data/records/shots"}, now);
    EXPECT_THAT(html, HasSubstr("直近スクリーンショット（diff &lt; 0.02 は無変化寄り）"));
    EXPECT_THAT(html, Not(HasSubstr("class=\"shot\"")));  // cards are drawn by the page
    EXPECT_THAT(html, Not(HasSubstr("</script><script>alert")));
    const auto data = gallery_data(html);
    ASSERT_TRUE(data.is_object());
    EXPECT_EQ(data["days"], 7);
    EXPECT_EQ(data["from"], "2026-06-04");
    EXPECT_EQ(data["today"], "2026-06-10");
    EXPECT_EQ(data["users"], (nlohmann::json{"u1", "admin", hostile.user_id}));
    EXPECT_EQ(data["folders"], (nlohmann::json{"../records/shots/", "../screenshots/"}));
    const auto& shots = data["shots"];
    EXPECT_EQ(shots.size(), 3u);  // 06-04, 06-09, 06-10; nothing older and nothing without a day
    // [user, hour, time, monitor, encoded name, thumbnail folder, shot folder, diff, below threshold, why not
    // openable (0: it is; 1: on the staff machine; 3: not the person's own shot)]
    EXPECT_EQ(shots["2026-06-10"][0],
              (nlohmann::json{0, 9, "09:05", 0, "u1_20260610_090500_mon0.jpg", 0, -1, "0.010", 1, 1}));
    EXPECT_EQ(shots["2026-06-10"][1], (nlohmann::json{1, 14, "14:20", 1, "admin_%231.jpg", -1, 1, "0.500", 0, 0}));
    EXPECT_EQ(shots["2026-06-09"][0], (nlohmann::json{2, 23, "23:59", 0, "x.jpg", -1, -1, "0.500", 0, 3}));
    EXPECT_EQ(data["why"][1], "原寸の画像はスタッフのPCにあり、このPCからは開けません");
    EXPECT_EQ(shots["2026-06-04"].size(), 1u);

    EXPECT_EQ(gallery_data(build_team_gallery_section({}, "data/dashboard", 0.02, TeamGallery{}, now))["shots"],
              nlohmann::json::object());
    // A one-day window keeps today alone.
    EXPECT_EQ(
        gallery_data(build_team_gallery_section(rows, "data/dashboard", 0.02, TeamGallery{0, ""}, now))["shots"].size(),
        1u);
}

// A records copy from a colleague's machine names shots the colleague did not take: a card shows a thumbnail only
// when the shot's name is its own user's, so no one's page shows another person's picture.
TEST_F(Gallery, TeamGalleryShowsNoThumbnailOfAnotherUsersShot) {
    const DateTime now = at("2026-06-10T18:00:00");
    test::write_text("data/records/shots/victim_20260610_090500_mon0.thumb.jpg", "jpeg");
    test::write_text("data/screenshots/victim_20260610_090500_mon0.jpg", "jpeg");
    ScreenshotRow claimed = shot("2026-06-10T09:05:00", "data/screenshots/victim_20260610_090500_mon0.jpg", 0, 0.5);
    claimed.user_id = "mallory";
    ScreenshotRow own = claimed;
    own.user_id = "victim";
    const auto data = gallery_data(
        build_team_gallery_section({claimed, own}, "data/dashboard", 0.02, TeamGallery{7, "data/records/shots"}, now));
    ASSERT_EQ(data["shots"]["2026-06-10"].size(), 2u);
    EXPECT_EQ(data["shots"]["2026-06-10"][0][5], -1) << "mallory's card shows victim's thumbnail";
    EXPECT_EQ(data["shots"]["2026-06-10"][0][6], -1) << "mallory's card links victim's shot";
    EXPECT_EQ(data["shots"]["2026-06-10"][1][5], 0);
    EXPECT_EQ(data["shots"]["2026-06-10"][1][6], 1);
}

// Staff machines on Windows store their shots' paths with backslashes; the administrator's machine may not be one.
TEST_F(Gallery, TeamGalleryFindsThumbnailsOfShotsStoredWithBackslashes) {
    const DateTime now = at("2026-06-10T18:00:00");
    test::write_text("data/records/shots/u1_20260610_090500_mon0.thumb.jpg", "jpeg");
    ScreenshotRow row =
        shot("2026-06-10T09:05:00", "C:\\Users\\u1\\data\\screenshots\\u1_20260610_090500_mon0.jpg", 0, 0.5);
    row.user_id = "u1";
    const auto data = gallery_data(
        build_team_gallery_section({row}, "data/dashboard", 0.02, TeamGallery{7, "data/records/shots"}, now));
    ASSERT_EQ(data["shots"]["2026-06-10"].size(), 1u);
    EXPECT_EQ(data["shots"]["2026-06-10"][0][4], "u1_20260610_090500_mon0.jpg");
    EXPECT_EQ(data["shots"]["2026-06-10"][0][5], 0);
}

TEST(NetworkPath, NeverLookedUp) {
    const struct {
        const char* path;
        bool network;
    } cases[] = {
        {"\\\\host\\share\\u1_20260610_090500_mon0.jpg", true},
        {"//host/share/u1_20260610_090500_mon0.jpg", true},
        {"\\/host/share/x.jpg", true},
        {"/\\host\\share\\x.jpg", true},
        {"\\\\?\\UNC\\host\\share\\x.jpg", true},
        {"smb://host/share/x.jpg", true},
        {"file://host/share/x.jpg", true},
        {"C:\\Users\\u1\\data\\screenshots\\x.jpg", false},
        {"c:/Users/u1/x.jpg", false},
        {"/home/u1/data/screenshots/x.jpg", false},
        {"\\Users\\u1\\x.jpg", false},
        {"data/screenshots/x.jpg", false},
        {"x.jpg", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(detail::is_network_path(c.path), c.network) << c.path;
}

// Stored paths come from other machines' copies: a network path is never looked up (on Linux "//x" is "/x", so a
// link would show that it was), and a copy naming countless folders gets only so many looked up.
TEST_F(Gallery, TeamGalleryLooksUpNoNetworkPathAndBoundedFolders) {
    const DateTime now = at("2026-06-10T18:00:00");
    const std::string local = path_text(fs::current_path() / "data/shots-a/u1_20260610_090500_mon0.jpg");
    const std::string later = path_text(fs::current_path() / "data/shots-b/u1_20260610_090600_mon0.jpg");
    test::write_text(local, "jpeg");
    test::write_text(later, "jpeg");
    std::vector<ScreenshotRow> rows = {shot("2026-06-10T09:05:00", local, 0, 0.5),
                                       shot("2026-06-10T09:05:00", "/" + local, 0, 0.5)};
    for (size_t i = 0; i < detail::MAX_SHOT_FOLDERS_LOOKED_UP; ++i)
        rows.push_back(shot("2026-06-10T09:05:00", fmt::format("/nowhere/{}/u1_x.jpg", i), 0, 0.5));
    rows.push_back(shot("2026-06-10T09:06:00", later, 0, 0.5));  // a folder beyond the bound
    rows.push_back(shot("2026-06-10T09:05:00", local, 0, 0.5));  // a folder looked up already
    for (auto& row : rows) row.user_id = "u1";
    const auto data = gallery_data(
        build_team_gallery_section(rows, "data/dashboard", 0.02, TeamGallery{7, "data/records/shots"}, now));
    const auto& day = data["shots"]["2026-06-10"];
    ASSERT_EQ(day.size(), rows.size());
    EXPECT_EQ(day[0][6], 0);
    EXPECT_EQ(day[1][6], -1) << "a path with two leading slashes was looked up";
    EXPECT_EQ(day[rows.size() - 2][6], -1) << "a folder beyond the bound was looked up";
    EXPECT_EQ(day[rows.size() - 1][6], 0);
}

TEST_F(Gallery, CombinedPageDrawsTheGalleryOwnPageKeepsCards) {
    const std::string today = date_str(now_local());
    const std::vector<ScreenshotRow> rows = {shot(today + "T09:05:00", "x.jpg", 0, 0.5)};
    const std::string team =
        read_text(generate_dashboard({}, "a", rows, 0.02, {}, "08:00", "21:00", 28800, true, TeamGallery{}));
    EXPECT_THAT(team, HasSubstr("id=\"gallery-data\""));
    EXPECT_THAT(team, Not(HasSubstr("class=\"shot\"")));
    const std::string own = read_text(generate_dashboard({}, "b", rows, 0.02, {}, "08:00", "21:00", 28800, false));
    EXPECT_THAT(own, Not(HasSubstr("id=\"gallery-data\"")));
    EXPECT_THAT(own, HasSubstr("class=\"shot\""));
}

// The combined page's timelines, summary and session cards: one data block the page draws the chosen day from
// (the browser test draws it and compares with the staff page's markup).
TEST_F(Gallery, CombinedPageHoldsRecordsAsCompactData) {
    const std::string hostile = "</script><!--<img src=x onerror=alert(1)>&\u2028";
    const std::vector<SessionRow> details = {
        session("u1", "2026-06-01", "2026-06-01T09:00:00", "2026-06-01T12:30:00", 12600),
        session(hostile, "2026-06-01", "2026-06-01T10:15:00"),
        session("u1", "2026-06-02", "2026-06-02T13:00:00", "2026-06-02T13:30:00", 1800),
        session("u1", "2026-06-02", "unreadable"),
    };
    const std::vector<SummaryRow> summary = {SummaryRow{"u1", "2026-06-02", 1800, 2},
                                             SummaryRow{hostile, "2026-06-01", 0, 1},
                                             SummaryRow{"u1", "2026-06-01", 12600, 1}};
    const std::string html =
        read_text(generate_dashboard(summary, "a", {}, 0.02, details, "08:00", "21:00", 27000, true, TeamGallery{}));
    for (const char* absent : {"class=\"tl-card\"", "class=\"sess\"", "<td>"})
        EXPECT_THAT(html, Not(HasSubstr(absent))) << absent;
    EXPECT_THAT(html, HasSubstr("稼働量（7.5時間勤務=100%）</th></tr></thead>\n<tbody id=\"sum-body\"></tbody>"));
    const std::string open = "<script type=\"application/json\" id=\"records-data\">";
    const size_t from = html.find(open) + open.size(), to = html.find("</script>", from);
    ASSERT_NE(from, std::string::npos + open.size());
    const std::string block = html.substr(from, to - from);
    EXPECT_EQ(block.find_first_of("<>&"), std::string::npos) << block;
    EXPECT_EQ(block.find("\u2028"), std::string::npos);
    const auto data = nlohmann::json::parse(block);
    EXPECT_EQ(data["std"], 27000);
    EXPECT_EQ(data["users"], (nlohmann::json{"u1", hostile}));  // each id once, rows hold its index
    // Per day [timeline cards, summary rows, session cards]. A card: user, first and last hour, total, then per bar
    // left and width in thousandths of a percent, start, end (-1 open) and duration.
    const auto& june1 = data["days"]["2026-06-01"];
    EXPECT_EQ(june1[0], (nlohmann::json{{0, 8, 21, 12600, 7692, 26923, 32400, 45000, 12600},
                                        {1, 8, 21, 0, 17308, 400, 36900, -1, 0}}));  // "u1" sorts after "<"
    EXPECT_EQ(june1[1], (nlohmann::json{{1, 0, 1}, {0, 12600, 1}}));
    EXPECT_EQ(june1[2], (nlohmann::json{{0, 6, 1, 32400, 45000, 12600}, {1, 6, 1, 36900, -1, 0}}));
    const auto& june2 = data["days"]["2026-06-02"];
    EXPECT_EQ(june2[0].size(), 1u);
    EXPECT_EQ(june2[1], (nlohmann::json{{0, 1800, 2}}));
    EXPECT_EQ(june2[2].size(), 1u);          // the unreadable start has no card
    EXPECT_EQ(data["first"], "2026-06-02");  // no records today: the newest day
    EXPECT_THAT(html, HasSubstr("id=\"tl-body\""));
    EXPECT_THAT(html, HasSubstr("id=\"sess-body\""));

    // No sessions and no summary: the summary's empty state, no timeline, no cards, no data.
    const std::string empty =
        read_text(generate_dashboard({}, "b", {}, 0.02, {}, "08:00", "21:00", 28800, true, TeamGallery{}));
    EXPECT_THAT(empty, HasSubstr("<p class=\"empty\">データがありません。</p>"));
    for (const char* absent : {"id=\"records-data\"", "id=\"tl-body\"", "id=\"sess-body\""})
        EXPECT_THAT(empty, Not(HasSubstr(absent))) << absent;
}

// ---------------------------------------------------------------- calendar (markup and data; the browser test drives
// it)

TEST(Calendar, MonthRangeReachesElevenBackAndTwelveAhead) {
    const std::string html = build_calendar_section({}, at("2026-06-15T10:00:00"));
    EXPECT_THAT(html, HasSubstr("<script type=\"application/json\" id=\"cal-data\">{}</script>"));
    EXPECT_THAT(html, HasSubstr(R"~(var SHOWN="2026-06",LOWEST="2025-07",HIGHEST="2027-06",TODAY="2026-06-15";)~"));
    for (const char* id : {"cal-prev", "cal-title", "cal-next", "cal-stat", "cal-grid", "cal-detail"})
        EXPECT_THAT(html, HasSubstr(std::string("id=\"") + id + "\"")) << id;
    EXPECT_THAT(html, HasSubstr("<button type=\"button\" id=\"cal-prev\">‹ 前の月</button>"));
    EXPECT_THAT(html, HasSubstr("<button type=\"button\" id=\"cal-next\">次の月 ›</button>"));
}

TEST(Calendar, DataMonthsWidenTheRange) {
    const std::string html =
        build_calendar_section({session("a", "2023-12-02", "2023-12-02T09:00:00", "2023-12-02T10:00:00", 3600),
                                session("a", "2028-02-02", "2028-02-02T09:00:00", "2028-02-02T10:00:00", 3600)},
                               at("2026-06-15T10:00:00"));
    EXPECT_THAT(html, HasSubstr(R"~(LOWEST="2023-12",HIGHEST="2028-02")~"));
}

TEST(Calendar, DayDataOrdersUsersAndSessions) {
    const std::vector<SessionRow> rows = {
        session("b", "2026-06-01", "2026-06-01T13:00:00", "2026-06-01T14:00:00", 3600),
        session("a", "2026-06-01", "2026-06-01T09:00:00", "2026-06-01T09:30:00", 1800),
        session("b", "2026-06-01", "2026-06-01T08:00:00", "2026-06-01T08:30:00", 1800),
        session("", "2026-06-01", "bad start", std::nullopt, std::nullopt),
        session("a", "", "2026-05-31T22:00:00"),
        session("a", "short", "2026-05-30T22:00:00", "2026-05-30T23:00:00", 3600),
    };
    const std::string html = build_calendar_section(rows, at("2026-06-15T10:00:00"));
    EXPECT_THAT(html, HasSubstr(R"~(id="cal-data">{"2026-06-01":{"total_sec":7200,"users":[)~"
                                R"~({"user":"b","sec":5400,"sessions":[{"start":"08:00","end":"08:30","sec":1800},)~"
                                R"~({"start":"13:00","end":"14:00","sec":3600}]},)~"
                                R"~({"user":"a","sec":1800,"sessions":[{"start":"09:00","end":"09:30","sec":1800}]},)~"
                                R"~({"user":"?","sec":0,"sessions":[{"start":"—","end":"（着席中）","sec":0}]}]},)~"
                                // still open on this machine: up to now
                                R"~("2026-05-31":{"total_sec":1252800,"users":[{"user":"a","sec":1252800,)~"
                                R"~("sessions":[{"start":"22:00","end":"（着席中）","sec":1252800}]}]}}</script>)~"));
}

TEST(Calendar, ValuesCannotEndTheScript) {
    const std::string html = build_calendar_section(
        {session("x</script><script>alert(1)</script>", "2026-06-01", "2026-06-01T09:00:00"),
         session("<!--<script>", "2026-06-01", "2026-06-01T10:00:00"), session("q\"\\\n", "2026-06-01", "")},
        at("2026-06-15T10:00:00"));
    EXPECT_EQ(count_of(html, "</script>"), 2u);  // our own end tags (data block and script) are the only ones
    // < > & are written as escapes: no value can end the element or open a comment in it.
    EXPECT_THAT(html, HasSubstr(R"~("user":"x\u003c/script\u003e\u003cscript\u003ealert(1)\u003c/script\u003e")~"));
    EXPECT_THAT(html, HasSubstr(R"~("user":"\u003c!--\u003cscript\u003e")~"));
    EXPECT_THAT(html, HasSubstr(R"~("user":"q\"\\\n")~"));
}

// ---------------------------------------------------------------- whole page

class DashboardPage : public InTempDir {};

TEST_F(DashboardPage, EmptyInputsStillShowCalendarAndEmptySummary) {
    const std::string path = generate_dashboard({}, "data/dashboard");
    EXPECT_EQ(path, (fs::current_path() / "data/dashboard/dashboard.html").string());
    const std::string html = read_text(path);
    EXPECT_EQ(html.rfind("<!DOCTYPE html>\n<html lang=\"ja\">", 0), 0u);
    EXPECT_THAT(html, HasSubstr("<title>Nordvella ダッシュボード</title>"));
    EXPECT_THAT(html, HasSubstr("<h1>Nordvella 管理ダッシュボード</h1>"));
    EXPECT_THAT(html, HasSubstr("id=\"cal-grid\""));
    EXPECT_THAT(html, HasSubstr("データがありません。"));
    for (const char* absent : {"class=\"tl-card\"", "class=\"sess-grid\"", "class=\"hour-group\""})
        EXPECT_THAT(html, Not(HasSubstr(absent))) << absent;
    EXPECT_THAT(html, HasSubstr("<footer>Nordvella &mdash; 運用コスト0円のPC稼働計測ツール</footer>"));
    EXPECT_THAT(html, HasSubstr(std::string(CSS)));
}

TEST_F(DashboardPage, SectionsInOrderWithAdminNavigation) {
    const std::string today = date_str(now_local());
    const std::vector<SessionRow> details = {session("u1", today, today + "T09:00:00", today + "T10:00:00", 3600)};
    const std::string html = read_text(generate_dashboard({SummaryRow{"u1", today, 3600, 1}}, "out",
                                                          {shot(today + "T09:05:00", "x.jpg", 0, 0.5)}, 0.02, details,
                                                          "08:00", "21:00", 28800, true));
    const std::string portal = NORDVELLA_PORTAL_URL;
    const std::string nav = "<div class=\"adminnav\"><a class=\"home\" href=\"" + portal +
                            "/\">📚 ポータル</a><a href=\"" + portal + "/golive\">🚀 本番の進め方</a><a href=\"" +
                            portal + "/message\">📨 配布メッセージ</a><a href=\"" + portal +
                            "/staff\">🪑 スタッフ用ガイド</a></div>";
    EXPECT_THAT(html, HasSubstr(nav));
    const std::vector<size_t> order = {html.find("class=\"subtitle\">生成日時: "),
                                       html.find("class=\"adminnav\""),
                                       html.find("稼働カレンダー"),
                                       html.find("タイムライン（"),
                                       html.find("稼働サマリー（"),
                                       html.find("セッション明細"),
                                       html.find("直近スクリーンショット"),
                                       html.find("<footer>")};
    for (size_t i = 0; i < order.size(); ++i) ASSERT_NE(order[i], std::string::npos) << i;
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

TEST(AdminNav, NoPortalConfiguredGivesNoLinks) {
    for (const char* portal : {"", "/", "//"}) EXPECT_EQ(build_admin_nav(portal), "") << portal;
    EXPECT_NE(build_admin_nav("https://portal.example/").find("href=\"https://portal.example/golive\""),
              std::string::npos);
}

TEST_F(DashboardPage, StaffPageHasNoAdminNavigation) {
    const std::string html = read_text(generate_dashboard({}, "out", {}, 0.02, {}, "08:00", "21:00", 28800, false));
    EXPECT_THAT(html, Not(HasSubstr("class=\"adminnav\"")));
    EXPECT_THAT(html, ::testing::ContainsRegex("生成日時: [0-9: -]+</p>\n<div class=\"section\"><div "
                                               "class=\"section-title\">稼働カレンダー"));
}

TEST_F(DashboardPage, SecondCallReplacesThePageAndLeavesNoTemporaryFile) {
    generate_dashboard({SummaryRow{"first", "2026-06-01", 60, 1}}, "out");
    const std::string path = generate_dashboard({SummaryRow{"second", "2026-06-01", 60, 1}}, "out");
    const std::string html = read_text(path);
    EXPECT_THAT(html, HasSubstr("<td>second</td>"));
    EXPECT_THAT(html, Not(HasSubstr("<td>first</td>")));
    size_t files = 0;
    for (const auto& e : fs::directory_iterator("out")) {
        ++files;
        EXPECT_EQ(e.path().filename(), "dashboard.html");
    }
    EXPECT_EQ(files, 1u);
}

TEST_F(DashboardPage, UnwritableFolderFails) {
    test::write_text("blocker", "a file where the folder should be");
    EXPECT_ANY_THROW(generate_dashboard({}, "blocker/dash"));
}

TEST_F(DashboardPage, RowsAsStorageReturnsThem) {
    Storage db("data/nordvella.db");
    const DateTime start = at("2026-06-01T09:00:00");
    const int64_t id = db.start_session("staff<1>", start);
    db.add_screenshot(id, at("2026-06-01T09:05:00"), (fs::current_path() / "data/screenshots/s.jpg").string(), "", 0,
                      0.01);
    db.end_session(id, at("2026-06-01T10:30:00"));
    const std::string html =
        read_text(generate_dashboard(db.summarize_sessions(), "data/dashboard", db.get_screenshots("2026-06-01"), 0.02,
                                     db.all_sessions(), "08:00", "21:00", 28800, false));
    EXPECT_THAT(html, HasSubstr("<td>staff&lt;1&gt;</td><td>2026-06-01</td><td>1h 30m</td><td>1</td>"));
    EXPECT_THAT(html, HasSubstr("title=\"09:00:00 – 10:30:00  (1時間30分0秒)\""));
    EXPECT_THAT(html, HasSubstr("<img src=\"../screenshots/s.jpg\""));
    EXPECT_THAT(html, HasSubstr("09:05 / mon0"));
    EXPECT_THAT(html, HasSubstr("\"user\":\"staff\\u003c1\\u003e\""));
    // The card names its person; its shot opens full size only where the file is, else it says why.
    EXPECT_THAT(html, HasSubstr("<div class=\"uid\">staff&lt;1&gt;</div>"));
    EXPECT_THAT(html, HasSubstr("<div class=\"why\">画像ファイルがこのPCに見つかりません</div>"));
    EXPECT_THAT(html, Not(HasSubstr("<a href=\"../screenshots/s.jpg\"")));
    test::write_text("data/screenshots/s.jpg", "jpeg");
    const std::string again =
        read_text(generate_dashboard(db.summarize_sessions(), "data/dashboard", db.get_screenshots("2026-06-01"), 0.02,
                                     db.all_sessions(), "08:00", "21:00", 28800, false));
    EXPECT_THAT(again, HasSubstr("<a href=\"../screenshots/s.jpg\" target=\"_blank\" rel=\"noopener\"><img"));
    EXPECT_THAT(again, Not(HasSubstr("class=\"why\">")));
}

// On a staff member's own page their session still open counts up to the moment the page is made, the same in
// every section.
TEST_F(DashboardPage, OwnOpenSessionHasOneTotalInEverySection) {
    Storage db("data/nordvella.db");
    DateTime start = add_seconds(now_local(), -(2 * 3600 + 5 * 60 + 7));
    start.microsecond = 0;
    db.start_session("me", start);
    const std::string html = read_text(generate_dashboard(db.summarize_sessions(), "out", {}, 0.02, db.all_sessions(),
                                                          "00:00", "23:59", 28800, false));
    const auto stamp = all_matches(html, "生成日時: ([0-9: -]+)</p>");
    ASSERT_EQ(stamp.size(), 1u);
    const int64_t expected = whole_seconds_between(start, parse_iso(stamp[0]));
    ASSERT_GE(expected, 2 * 3600 + 5 * 60 + 7);
    const std::string day = date_str(start);

    EXPECT_THAT(html, HasSubstr("<span class=\"total\">合計 " + fmt_duration(expected) + "</span>"));
    EXPECT_THAT(html, HasSubstr("<td>me</td><td>" + day + "</td><td>" + fmt_duration(expected) + "</td>"));
    EXPECT_THAT(html, HasSubstr("<span class=\"dur\">" + fmt_hms(expected) + "</span>"));
    EXPECT_THAT(html, HasSubstr("\"user\":\"me\",\"sec\":" + std::to_string(expected) + ","));
    EXPECT_THAT(html, HasSubstr("[\"" + day + "\",0,"));
    EXPECT_THAT(html, HasSubstr("\"着席中\"," + std::to_string(expected) + ",1,"));  // the report's row
}

// Two writers and a reader: the reader only ever sees one whole page or the other.
TEST_F(DashboardPage, ConcurrentWritersNeverLeaveAHalfPage) {
    std::vector<SummaryRow> big, small;
    for (int i = 0; i < 3000; ++i) big.push_back(SummaryRow{"user" + std::to_string(i), "2026-06-01", 3600, 1});
    small.push_back(SummaryRow{"solo", "2026-06-01", 60, 1});
    generate_dashboard(small, "out");
    std::atomic<bool> done{false};
    std::atomic<int> bad{0}, reads{0};
    std::thread reader([&] {
        while (!done) {
            const std::string html = read_text("out/dashboard.html");
            ++reads;
            if (html.size() < 100 || html.substr(html.size() - 8) != "</html>\n") ++bad;
        }
    });
    std::thread w1([&] {
        for (int i = 0; i < 15; ++i) generate_dashboard(big, "out");
    });
    std::thread w2([&] {
        for (int i = 0; i < 15; ++i) generate_dashboard(small, "out");
    });
    w1.join();
    w2.join();
    done = true;
    reader.join();
    EXPECT_EQ(bad, 0);
    EXPECT_GT(reads, 0);
}

}  // namespace
}  // namespace nordvella
