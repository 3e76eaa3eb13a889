// ctest-labels: threads
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "core/alerts/mail.hpp"
#include "core/records/sqlite.hpp"
#include "core/records/storage.hpp"
#include "core/reports/aggregate.hpp"
#include "core/reports/dashboard.hpp"
#include "core/reports/worktime.hpp"
#include "support/fixtures.hpp"
#include "support/rclone_remote.hpp"
#include "support/smtp_server.hpp"
#include "support/team_week.hpp"

namespace nordvella {
namespace {

namespace fs = std::filesystem;
using test::BackgroundProgram;
using test::LogCapture;
using test::read_text;
using test::write_text;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

struct Seat {
    const char* user;
    const char* start;
    const char* end;  // nullptr: still seated at the last upload
};

// A records copy as a staff machine leaves it: written by Storage itself.
void write_copy(const std::string& path, const std::vector<Seat>& seats, int shots_per_session = 1) {
    Storage db(path);
    for (const auto& s : seats) {
        const int64_t id = db.start_session(s.user, parse_iso(s.start));
        for (int i = 0; i < shots_per_session; ++i)
            db.add_screenshot(id, add_seconds(parse_iso(s.start), 300.0 * (i + 1)),
                              fmt::format("/staff/{}/data/screenshots/{}_{}.jpg", s.user, id, i), "", 0, 0.5);
        if (s.end) db.end_session(id, parse_iso(s.end));
    }
}

std::vector<std::string> users_of(const std::vector<SessionRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.user_id);
    return out;
}

// The combined page's records data block, from which it draws its timelines, summary and session cards.
nlohmann::json records_data(const std::string& page) {
    const std::string html = read_text(page);
    const std::string open = "<script type=\"application/json\" id=\"records-data\">";
    const size_t at = html.find(open);
    if (at == std::string::npos) return nullptr;
    const size_t from = at + open.size();
    return nlohmann::json::parse(html.substr(from, html.find("</script>", from) - from));
}

std::vector<std::string> users_on(const std::string& page) {
    const auto data = records_data(page);
    return data.is_object() ? data["users"].get<std::vector<std::string>>() : std::vector<std::string>{};
}

size_t count_of_warn(const std::string& html) {
    size_t n = 0;
    for (size_t p = html.find("class=\"warn\""); p != std::string::npos; p = html.find("class=\"warn\"", p + 1)) ++n;
    return n;
}

class Aggregation : public test::InTempDir {};

TEST_F(Aggregation, MergesCopiesInOrderAndSummarisesDescending) {
    write_copy("data/records/a.db", {{"a", "2026-06-01T13:00:00", "2026-06-01T14:00:00"},
                                     {"a", "2026-06-01T09:00:00", "2026-06-01T10:30:00"},
                                     {"a", "2026-06-02T09:00:00", nullptr}});
    write_copy("data/records/b.db", {{"b", "2026-06-01T08:00:00", "2026-06-01T08:30:00"}});
    // An old copy left under a previous user id holds the same session again.
    fs::copy_file("data/records/b.db", "data/records/b_old.db");

    const CombinedRecords c = build_combined({"data/records/b.db", "data/records/a.db", "data/records/b_old.db"});

    EXPECT_THAT(users_of(c.session_details), ElementsAre("b", "a", "a", "a", "b"));
    EXPECT_EQ(c.session_details[1].start_ts, "2026-06-01T09:00:00");  // each copy in start order
    EXPECT_EQ(c.session_details[3].start_ts, "2026-06-02T09:00:00");
    ASSERT_EQ(c.screenshots.size(), 5u);
    EXPECT_EQ(c.screenshots[0].user_id, "b");
    EXPECT_EQ(c.screenshots[0].path, "/staff/b/data/screenshots/1_0.jpg");  // the staff machine's own path

    ASSERT_EQ(c.summary.size(), 3u);
    EXPECT_EQ(c.summary[0].date, "2026-06-02");
    EXPECT_EQ(c.summary[0].user_id, "a");
    EXPECT_EQ(c.summary[0].total_sec, 0);  // still open: counted, no time
    EXPECT_EQ(c.summary[0].session_count, 1);
    EXPECT_EQ(c.summary[1].user_id, "b");     // same date: b before a
    EXPECT_EQ(c.summary[1].total_sec, 3600);  // counted once per copy
    EXPECT_EQ(c.summary[1].session_count, 2);
    EXPECT_EQ(c.summary[2].user_id, "a");
    EXPECT_EQ(c.summary[2].total_sec, 9000);
    EXPECT_EQ(c.summary[2].session_count, 2);
}

TEST_F(Aggregation, DamagedCopiesAreSkippedWithAWarning) {
    write_copy("data/records/a.db", {{"a", "2026-06-01T09:00:00", "2026-06-01T10:00:00"}});
    write_text("data/records/broken.db", std::string(4096, 'x'));
    // Opens, but its screenshot table is a view over nothing: no records copy of ours, refused whole.
    {
        sql::Db db("data/records/half.db");
        db.exec(
            "CREATE TABLE sessions (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id TEXT NOT NULL, start_ts TEXT "
            "NOT NULL, end_ts TEXT, duration_sec INTEGER, date TEXT NOT NULL, last_seen_ts TEXT)");
        db.exec(
            "INSERT INTO sessions (user_id, start_ts, end_ts, duration_sec, date) VALUES "
            "('h', '2026-06-01T11:00:00', '2026-06-01T11:10:00', 600, '2026-06-01')");
        db.exec("CREATE TABLE gone (x)");
        db.exec("CREATE VIEW screenshots AS SELECT x FROM gone");
        db.exec("DROP TABLE gone");
    }
    LogCapture cap;
    const CombinedRecords c = build_combined({"data/records/a.db", "data/records/broken.db", "data/records/half.db"});
    EXPECT_THAT(users_of(c.session_details), ElementsAre("a"));
    EXPECT_EQ(c.screenshots.size(), 1u);
    EXPECT_EQ(cap.count("[WARNING] nordvella.aggregate: DBを開けません(スキップ): data/records/broken.db"), 1u)
        << ::testing::PrintToString(cap.lines());
    EXPECT_EQ(cap.count("[WARNING] nordvella.aggregate: DBを開けません(スキップ): data/records/half.db"), 1u)
        << ::testing::PrintToString(cap.lines());
}

const char* const SESSIONS_TABLE =
    "CREATE TABLE sessions (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id TEXT NOT NULL, start_ts TEXT NOT NULL, "
    "end_ts TEXT, duration_sec INTEGER, date TEXT NOT NULL, last_seen_ts TEXT)";
const char* const SCREENSHOTS_TABLE =
    "CREATE TABLE screenshots (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id INTEGER, user_id TEXT NOT NULL "
    "DEFAULT '', ts TEXT NOT NULL, path TEXT NOT NULL, monitor INTEGER NOT NULL DEFAULT 1, drive_url TEXT NOT NULL "
    "DEFAULT '', diff_score REAL NOT NULL DEFAULT 0.0, date TEXT NOT NULL)";
const char* const ONE_SESSION =
    "INSERT INTO sessions (user_id, start_ts, end_ts, duration_sec, date) VALUES "
    "('evil', '2026-06-01T09:00:00', '2026-06-01T10:00:00', 3600, '2026-06-01')";

// Copies someone with write access to the shared folder could leave there. Each is skipped with a warning naming
// it, at once, and the good copies are merged.
TEST_F(Aggregation, HostileCopiesAreSkippedAndTheRunGoesOn) {
    const struct {
        const char* name;
        std::vector<std::string> sql;
    } hostile[] = {
        {"endless_view",
         {SCREENSHOTS_TABLE,
          "CREATE VIEW sessions AS WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) "
          "SELECT n AS id, 'evil' AS user_id, printf('%020d', n) AS start_ts, NULL AS end_ts, n AS duration_sec, "
          "'2026-06-01' AS date, NULL AS last_seen_ts FROM r ORDER BY start_ts DESC"}},
        {"wrong_types",
         {"CREATE TABLE sessions (id INTEGER PRIMARY KEY, user_id BLOB, start_ts INTEGER, end_ts TEXT, "
          "duration_sec TEXT, date TEXT, last_seen_ts TEXT)",
          SCREENSHOTS_TABLE, "INSERT INTO sessions VALUES (1, x'00ff', 5, NULL, 'many', '2026-06-01', NULL)"}},
        {"trigger",
         {SESSIONS_TABLE, SCREENSHOTS_TABLE, ONE_SESSION,
          "CREATE TRIGGER wipe AFTER INSERT ON sessions BEGIN DELETE FROM screenshots; END"}},
        {"missing_column",
         {"CREATE TABLE sessions (id INTEGER PRIMARY KEY, user_id TEXT, start_ts TEXT, date TEXT)", SCREENSHOTS_TABLE}},
        {"generated_column",
         {"CREATE TABLE sessions (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id TEXT NOT NULL, start_ts TEXT NOT "
          "NULL, end_ts TEXT, duration_sec INTEGER, date TEXT NOT NULL, last_seen_ts TEXT, "
          "slow TEXT AS (printf('%.*c', 900000, 'x')))",
          SCREENSHOTS_TABLE, ONE_SESSION}},
        {"virtual_table", {"CREATE VIRTUAL TABLE sessions USING fts5(user_id)", SCREENSHOTS_TABLE}},
        // A column added with a huge default: every row, however small in the file, reads (and sorts) as that
        // much text.
        {"huge_default",
         {"CREATE TABLE sessions (id INTEGER PRIMARY KEY AUTOINCREMENT, start_ts TEXT NOT NULL, end_ts TEXT, "
          "duration_sec INTEGER, date TEXT NOT NULL, last_seen_ts TEXT)",
          SCREENSHOTS_TABLE, "INSERT INTO sessions (start_ts, date) VALUES ('2026-06-01T09:00:00', '2026-06-01')",
          "ALTER TABLE sessions ADD COLUMN user_id TEXT NOT NULL DEFAULT '" + std::string(100000, 'x') + "'"}},
    };
    write_copy("data/records/a.db", {{"a", "2026-06-01T09:00:00", "2026-06-01T10:00:00"}});
    std::vector<std::string> paths{"data/records/a.db"};
    for (const auto& h : hostile) {
        const std::string path = std::string("data/records/") + h.name + ".db";
        {
            sql::Db db(path);
            for (const auto& statement : h.sql) db.exec(statement);
        }
        paths.push_back(path);
    }
    write_copy("data/records/z.db", {{"z", "2026-06-01T11:00:00", "2026-06-01T12:00:00"}});
    paths.push_back("data/records/z.db");

    LogCapture cap;
    const CombinedRecords c = build_combined(paths);
    EXPECT_THAT(users_of(c.session_details), ElementsAre("a", "z"));
    EXPECT_EQ(c.screenshots.size(), 2u);
    for (const auto& h : hostile)
        EXPECT_EQ(cap.count(std::string("[WARNING] nordvella.aggregate: DBを開けません(スキップ): data/records/") +
                            h.name + ".db"),
                  1u)
            << h.name << ::testing::PrintToString(cap.lines());
    // Nothing was changed: the trigger's table still has its row, the copy is still there as it was.
    sql::Db check("data/records/trigger.db");
    sql::Stmt st(check, "SELECT COUNT(*) FROM sessions");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.get_int(0), 1);
}

// A copy that is a records database but needs more work than allowed is skipped whole; the others stay.
TEST_F(Aggregation, CopiesBeyondTheirBudgetAreSkippedWhole) {
    write_copy("data/records/big.db", {{"big", "2026-06-01T09:00:00", "2026-06-01T17:00:00"}}, 400);
    write_copy("data/records/small.db", {{"small", "2026-06-01T09:00:00", "2026-06-01T10:00:00"}});
    const struct {
        const char* name;
        CopyBudget budget;
        const char* reason;
        std::vector<std::string> users;
    } cases[] = {
        {"rows", {30.0, 100}, "行数 401 が多すぎます", {"small"}},
        // With no time at all the small copy may or may not be read before the first check of the clock.
        {"time", {0.0, 2'000'000}, "秒以内に読み終わりません", {"?"}},
        {"enough", {30.0, 401}, nullptr, {"big", "small"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture cap;
        const CombinedRecords r = build_combined({"data/records/big.db", "data/records/small.db"}, c.budget);
        const std::vector<std::string> users = users_of(r.session_details);
        if (c.users != std::vector<std::string>{"?"}) {
            EXPECT_EQ(users, c.users);
        }
        EXPECT_EQ(std::count(users.begin(), users.end(), "big"), c.reason ? 0 : 1);
        if (c.reason) {
            EXPECT_TRUE(cap.contains("DBを開けません(スキップ): data/records/big.db"))
                << ::testing::PrintToString(cap.lines());
            EXPECT_TRUE(cap.contains(c.reason)) << ::testing::PrintToString(cap.lines());
        } else {
            EXPECT_EQ(r.screenshots.size(), 401u);
        }
    }
}

// The real program's one-shot aggregation with a copy whose sessions never end: it ends at once all the same.
TEST_F(Aggregation, OneShotAggregationEndsWithAnEndlessCopy) {
    write_copy("data/records/good.db", {{"good", "2026-06-01T09:00:00", "2026-06-01T10:00:00"}});
    {
        sql::Db db("data/records/evil.db");
        db.exec(SCREENSHOTS_TABLE);
        db.exec(
            "CREATE VIEW sessions AS WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) "
            "SELECT n AS id, 'evil' AS user_id, printf('%020d', n) AS start_ts, NULL AS end_ts, "
            "NULL AS duration_sec, '2026-06-01' AS date, NULL AS last_seen_ts FROM r ORDER BY start_ts DESC");
    }
    test::TempDir empty_bin;  // no rclone, no opener: the local copies are merged and nothing is opened
    const auto r = test::run_program({test::nordvella_binary(), "--aggregate"}, fs::current_path(), "",
                                     {{"PATH", empty_bin.str()}, {"DISPLAY", ""}}, 120);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string log = read_text("data/logs/nordvella.log");
    EXPECT_THAT(log, HasSubstr("[WARNING] nordvella.aggregate: DBを開けません(スキップ): data/records/evil.db"));
    EXPECT_THAT(log, HasSubstr("(DB 2件 / ユーザー 1人 / セッション 1件)"));
    EXPECT_THAT(users_on("data/dashboard/dashboard.html"), Contains("good"));
    EXPECT_FALSE(fs::exists("data/records/evil.db-journal"));
}

TEST_F(Aggregation, PracticeModeRendersTheLocalCopies) {
    write_copy("data/records/staff_a.db",
               {{"staff.a", "2026-06-01T09:00:00", "2026-06-01T12:00:00"},
                {"staff.a", "2026-06-02T09:00:00", "2026-06-02T10:00:00"}},
               2);
    write_copy("data/records/staff_b.db", {{"staff<b>", "2026-06-01T10:00:00", "2026-06-01T11:00:00"}});
    write_text("data/records/broken.db", "not a database at all, just text that is long enough to look like one");
    write_text("data/records/notes.txt", "not a copy");

    Config cfg;
    cfg.dry_run = true;
    cfg.work_start = "07:00";
    cfg.standard_workday_sec = 27000;
    LogCapture cap;
    const std::string page = aggregate_to_dashboard(cfg);

    EXPECT_EQ(page, (fs::current_path() / "data/dashboard/dashboard.html").string());
    EXPECT_EQ(cap.count("DBを開けません(スキップ): data/records/broken.db"), 1u);
    EXPECT_TRUE(cap.contains("[INFO] nordvella.aggregate: 統合ダッシュボード生成: " + page +
                             " (DB 3件 / ユーザー 2人 / セッション 3件)"))
        << ::testing::PrintToString(cap.lines());

    const std::string html = read_text(page);
    EXPECT_THAT(html, HasSubstr("class=\"adminnav\""));
    EXPECT_THAT(html, HasSubstr("稼働量（7.5時間勤務=100%）"));
    // Per day [timeline cards, summary rows, session cards]; users by their index.
    const auto data = records_data(page);
    ASSERT_TRUE(data.is_object());
    const auto& users = data["users"];
    const auto& june1 = data["days"]["2026-06-01"];
    EXPECT_EQ(june1[0][0][1], 7);  // the configured window starts the scale
    // summary of a day: user ids descending
    ASSERT_EQ(june1[1].size(), 2u);
    EXPECT_EQ(users[june1[1][0][0].get<size_t>()], "staff<b>");
    EXPECT_EQ(users[june1[1][1][0].get<size_t>()], "staff.a");
    EXPECT_EQ(june1[1][1], (nlohmann::json{june1[1][1][0], 10800, 1}));
    EXPECT_EQ(data["days"]["2026-06-02"][1].size(), 1u);
    EXPECT_EQ(june1[2].size(), 2u);
    // The gallery is drawn by the page from the last gallery_days days: these June shots are older.
    EXPECT_THAT(html, HasSubstr("id=\"gallery-data\""));
    EXPECT_THAT(html, Not(HasSubstr("1_0.jpg")));
    EXPECT_THAT(html, Not(HasSubstr("class=\"hour-group\"")));
}

// A JSON data block of a written page.
nlohmann::json data_block(const std::string& html, const std::string& id) {
    const std::string open = "<script type=\"application/json\" id=\"" + id + "\">";
    const size_t at = html.find(open);
    if (at == std::string::npos) return nullptr;
    const size_t from = at + open.size();
    return nlohmann::json::parse(html.substr(from, html.find("</script>", from) - from));
}

TEST_F(Aggregation, CsvOfTheTeamsWeekMatchesHandSums) {
    test::write_team_week();
    Config admin;
    admin.role = "admin";
    const std::string bom = "\xEF\xBB\xBF",
                      head = "日付,ユーザー,最初の着席,最後の退席,稼働時間(時間),稼働時間(h:mm),セッション数\r\n";
    // Worked per person and day, summed by hand from the seats above.
    const std::vector<std::string> week = {
        "2026-06-29,alice,09:00:00,17:30:00,7.50,7:30,2\r\n",  // 3h + 4h30m
        "2026-06-29,bob,08:30:00,16:45:00,8.25,8:15,1\r\n",
        "2026-06-30,alice,09:00:00,17:00:00,8.00,8:00,1\r\n",
        "2026-06-30,carol,09:00:00,09:50:00,0.83,0:50,1\r\n",
        "2026-07-01,alice,10:00:00,12:15:00,2.25,2:15,1\r\n",
        "2026-07-01,bob,13:00:00,14:20:00,1.33,1:20,1\r\n",
        "2026-07-02,carol,09:00:00,着席中,2.67,2:40,1\r\n",  // up to the last touch
        "2026-07-03,alice,09:00:00,18:00:00,9.00,9:00,1\r\n",
        "2026-07-05,bob,22:30:00,2026-07-06 01:00:00,2.50,2:30,1\r\n",  // whole on the day it began
    };
    const auto joined = [&](size_t from, size_t to) {
        std::string out = bom + head;
        for (size_t i = from; i < to; ++i) out += week[i];
        return out;
    };
    EXPECT_EQ(export_csv(admin, "2026-06-29", "2026-07-05"), joined(0, week.size()));
    EXPECT_EQ(export_csv(admin, "2026-06-30", "2026-07-01"), joined(2, 6));  // both ends included
    EXPECT_EQ(export_csv(admin, "2026-07-06", "2026-07-31"), joined(0, 0));

    // A staff machine exports its own records database, not the copies it may hold.
    Config staff;
    staff.db_path = "data/records/bob.db";
    EXPECT_EQ(export_csv(staff, "2026-06-29", "2026-07-05"), joined(0, 0) + week[1] + week[5] + week[8]);
    staff.db_path = "data/none.db";
    EXPECT_EQ(export_csv(staff, "2026-06-29", "2026-07-05"), joined(0, 0));
    EXPECT_FALSE(fs::exists("data/none.db"));
}

// carol, still seated on Thursday, has one total on the whole combined page: up to her last touch.
TEST_F(Aggregation, StillSeatedPersonHasOneTotalInEverySection) {
    test::write_team_week();
    const std::string html = read_text(aggregate_to_dashboard(Config{}));
    const int64_t expected = 2 * 3600 + 40 * 60;
    const std::string day = "2026-07-02";

    const auto calendar = data_block(html, "cal-data");
    ASSERT_TRUE(calendar.is_object());
    EXPECT_EQ(calendar[day]["users"][0]["user"], "carol");
    EXPECT_EQ(calendar[day]["users"][0]["sec"], expected);
    EXPECT_EQ(calendar[day]["users"][0]["sessions"][0]["sec"], expected);

    const auto records = data_block(html, "records-data");
    ASSERT_TRUE(records.is_object());
    const auto& [cards, sums, sessions] =
        std::tie(records["days"][day][0], records["days"][day][1], records["days"][day][2]);
    EXPECT_EQ(cards[0][3], expected);                    // the timeline card's total
    EXPECT_EQ(cards[0][cards[0].size() - 1], expected);  // its bar
    EXPECT_EQ(sums[0][1], expected);                     // the summary row
    EXPECT_EQ(sessions[0][5], expected);                 // the session card

    const auto report = data_block(html, "report-data");
    ASSERT_TRUE(report.is_object());
    size_t found = 0;
    for (const auto& row : report["rows"])
        if (row[0] == day) {
            ++found;
            EXPECT_EQ(report["users"][row[1].get<size_t>()], "carol");
            EXPECT_EQ(row[5], expected);
            EXPECT_EQ(row[4], "着席中");
        }
    EXPECT_EQ(found, 1u);
    EXPECT_EQ(report["rows"].size(), 9u);  // one per person and day
}

// Who is working now: a person whose records copy has not arrived for two intervals is shown as not delivering.
TEST_F(Aggregation, StaffMemberWhoStopsUploadingIsShownAsNotDelivering) {
    const std::string today = date_str(now_local());
    const std::string start = today + "T00:00:05";
    write_copy("data/records/fresh.db", {{"fresh", start.c_str(), nullptr}});
    write_copy("data/records/quiet.db", {{"quiet", start.c_str(), nullptr}});
    // quiet's copy last arrived 21 minutes ago; the administrator looks every 5 minutes.
    fs::last_write_time("data/records/quiet.db", fs::file_time_type::clock::now() - std::chrono::minutes(21));
    Config cfg;
    cfg.aggregate_interval_sec = 300;
    cfg.work_start = "00:00";
    cfg.work_end = "23:59";
    const std::string html = read_text(aggregate_to_dashboard(cfg));
    const size_t at = html.find("いま稼働中か（人別）");
    ASSERT_NE(at, std::string::npos);
    const std::string section = html.substr(at, html.find("</table>", at) - at);
    const auto row_of = [&](const std::string& user) {
        const size_t from = section.find("<tr><td>" + user + "</td>");
        return from == std::string::npos ? std::string() : section.substr(from, section.find("</tr>", from) - from);
    };
    EXPECT_THAT(
        row_of("quiet"),
        HasSubstr(
            "<span class=\"warn\">⚠ 配信が止まっています（最後のアップロードから21分。10分を超えています）</span>"));
    EXPECT_THAT(row_of("quiet"), HasSubstr("着席中"));
    EXPECT_THAT(row_of("fresh"), Not(HasSubstr("warn")));
    EXPECT_THAT(row_of("fresh"), HasSubstr("<td>" + today + " "));  // its last upload

    // Only inside working hours; one whose upload is two intervals old is not warned about yet.
    const std::vector<SessionRow> rows =
        build_combined({"data/records/fresh.db", "data/records/quiet.db"}).session_details;
    const TeamStatus status{{{"fresh", parse_iso("2026-07-02T11:50:00")}, {"quiet", parse_iso("2026-07-02T11:49:00")}},
                            600};
    const DateTime noon = parse_iso("2026-07-02T12:00:00");
    EXPECT_EQ(count_of_warn(dashboard::build_status_section(rows, status, "09:00", "18:00", noon)), 1u);
    EXPECT_EQ(count_of_warn(dashboard::build_status_section(rows, status, "13:00", "18:00", noon)), 0u);
}

TEST_F(Aggregation, GalleryHoldsItsWindowWithTheFetchedThumbnails) {
    const DateTime now = now_local();
    const std::string today = date_str(now), old = date_str(add_days(now, -8));
    const std::string start = today + "T00:00:01", old_start = old + "T09:00:00";
    write_copy("data/records/a.db", {{"1", start.c_str(), nullptr}, {"1", old_start.c_str(), nullptr}}, 2);
    // The first of today's shots has its thumbnail here (named as the staff machine names its user's shots).
    write_text("data/records/shots/1_0.thumb.jpg", "\xFF\xD8\xFF\xE0jpeg\xFF\xD9");

    const CombinedRecords all = build_combined({"data/records/a.db"});
    EXPECT_EQ(all.screenshots.size(), 4u);
    const CombinedRecords recent = build_combined({"data/records/a.db"}, {}, date_str(add_days(now, -6)));
    ASSERT_EQ(recent.screenshots.size(), 2u);
    EXPECT_EQ(recent.session_details.size(), 2u);  // sessions, summary and cards keep everything

    Config cfg;
    cfg.gallery_days = 7;
    const std::string html = read_text(aggregate_to_dashboard(cfg));
    const auto block = [&](const std::string& id) {
        const std::string open = "<script type=\"application/json\" id=\"" + id + "\">";
        const size_t at = html.find(open) + open.size();
        return nlohmann::json::parse(html.substr(at, html.find("</script>", at) - at));
    };
    const auto data = block("gallery-data");
    EXPECT_EQ(data["days"], 7);
    EXPECT_EQ(data["folders"][0], "../records/shots/");
    ASSERT_EQ(data["shots"].size(), 1u);
    const auto day = block(fmt::format("gallery-shots-{}", data["shots"][today].get<int>()));
    ASSERT_EQ(day.size(), 2u);
    EXPECT_EQ(day[0][4], "1_0.jpg");
    EXPECT_EQ(day[0][5], 0);   // its thumbnail
    EXPECT_EQ(day[1][5], -1);  // none fetched: 画像なし
}

// One of the page's JSON data blocks.
nlohmann::json json_block(const std::string& html, const std::string& id) {
    const std::string open = "<script type=\"application/json\" id=\"" + id + "\">";
    const size_t at = html.find(open);
    if (at == std::string::npos) return nullptr;
    const size_t from = at + open.size();
    return nlohmann::json::parse(html.substr(from, html.find("</script>", from) - from));
}

// A shared folder with both layouts, as this version and the previous one write it: every copy is merged and every
// thumbnail is found where its person's machine put it.
TEST_F(Aggregation, BothLayoutsOfTheSharedFolderAggregateCompletely) {
    test::LocalRcloneRemote remote({"shared"});
    const fs::path folder = remote.root("shared") / "nordvella";
    const DateTime now = now_local();
    const std::string today = date_str(now);
    std::string compact = today;
    std::erase(compact, '-');
    const std::string jpeg = "\xFF\xD8\xFF\xE0jpeg\xFF\xD9";
    for (const std::string user : {"alice", "bob"}) {
        Storage db((folder / "records" / (user + ".db")).string());
        const int64_t id = db.start_session(user, parse_iso(today + "T00:00:01"));
        db.add_screenshot(id, parse_iso(today + "T00:05:00"),
                          "/home/" + user + "/data/screenshots/" + user + "_" + compact + "_000500_mon0.jpg", "", 0,
                          0.5);
        db.end_session(id, parse_iso(today + "T00:10:00"));
    }
    // alice's machine is of this version (its own folder), bob's of the previous one (directly in the folder).
    write_text(folder / "alice" / ("alice_" + compact + "_000500_mon0.thumb.jpg"), jpeg);
    write_text(folder / ("bob_" + compact + "_000500_mon0.thumb.jpg"), jpeg);
    // A thumbnail of alice's name in bob's folder is no one's.
    write_text(folder / "bob" / ("alice_" + compact + "_000500_mon0.thumb.jpg"), jpeg);

    Config cfg;
    cfg.dry_run = false;
    cfg.drive_remote = "shared";
    cfg.drive_dir = "nordvella";
    const std::string page = aggregate_to_dashboard(cfg);
    EXPECT_THAT(users_on(page), UnorderedElementsAre("alice", "bob"));
    const std::string html = read_text(page);
    const auto data = json_block(html, "gallery-data");
    ASSERT_TRUE(data.is_object());
    const auto day = json_block(html, fmt::format("gallery-shots-{}", data["shots"][today].get<int>()));
    ASSERT_EQ(day.size(), 2u);
    std::map<std::string, std::string> thumb_folder;  // by user
    for (const auto& shot : day) {
        ASSERT_GE(shot[5].get<int>(), 0) << shot;
        thumb_folder[data["users"][shot[0].get<size_t>()]] = data["folders"][shot[5].get<size_t>()];
    }
    EXPECT_EQ(thumb_folder["alice"], "../records/shots/alice/");
    EXPECT_EQ(thumb_folder["bob"], "../records/shots/");
    for (const char* fetched : {"alice/alice_", "bob_"})
        EXPECT_EQ(read_text(fs::path("data/records/shots") / (fetched + compact + "_000500_mon0.thumb.jpg")), jpeg);
}

// alert_source "admin": the administrator machine applies the rules to every copy and mails each event once,
// however often the aggregation runs; its cooldowns survive a restart in its own state file.
TEST_F(Aggregation, AlertsFromTheAdministratorMailEachEventOnce) {
    LogCapture cap;
    test::MailTestServer mail_server;
    auto& smtp = mail_server.server();
    test::ScopedEnv ca(SMTP_CA_BUNDLE_ENV, mail_server.ca_file().string());
    Config cfg = mail_server.configure(Config{});
    cfg.alert_source = "admin";
    cfg.overtime_threshold_sec = 8 * 3600;
    const std::string today = date_str(now_local());
    {
        // A frozen screen: after one change, every first-monitor shot is like the one before.
        Storage db("data/records/frozen.db");
        const DateTime start = parse_iso(today + "T00:00:01");
        const int64_t id = db.start_session("frozen", start);
        for (int i = 0; i < 5; ++i)
            db.add_screenshot(id, add_seconds(start, 600.0 * (i + 1)), fmt::format("/f/frozen_{}.jpg", i), "", 0,
                              i == 0 ? 0.5 : 0.001);
        // The second monitor never counts.
        db.add_screenshot(id, add_seconds(start, 60), "/f/frozen_m1.jpg", "", 1, 0.0);
    }
    {
        // A long day with a screen that keeps changing.
        Storage db("data/records/late.db");
        const DateTime start = parse_iso(today + "T00:00:02");
        const int64_t id = db.start_session("late", start);
        for (int i = 0; i < 4; ++i)
            db.add_screenshot(id, add_seconds(start, 600.0 * (i + 1)), fmt::format("/l/late_{}.jpg", i), "", 0, 0.4);
        db.end_session(id, parse_iso(today + "T09:00:02"));
    }
    for (int run = 0; run < 3; ++run) aggregate_to_dashboard(cfg);
    auto mails = smtp.messages();
    ASSERT_EQ(mails.size(), 2u);
    std::map<std::string, std::string> bodies;  // by subject
    for (const auto& m : mails) bodies[m.parsed["subject"]] = m.parsed["parts"][0]["text"];
    EXPECT_EQ(bodies["[Nordvella] 長時間変化なし検知"], "ユーザー frozen の画面が長時間変化していません。");
    EXPECT_EQ(bodies["[Nordvella] 残業しきい値超過 (late)"],
              "ユーザー late の本日の合計稼働が 9時間0分 となり、\n設定しきい値(8時間0分)を超えました。\n確認時刻: " +
                  today + "T09:00:02");
    const fs::path state = fs::path("data/records") / TEAM_ALERT_STATE_FILE;
    EXPECT_EQ(fs::status(state).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // The process keeps what the file kept: a lost state file mails nothing again.
    fs::remove(state);
    aggregate_to_dashboard(cfg);
    aggregate_to_dashboard(cfg);
    EXPECT_EQ(smtp.messages().size(), 2u);

    // A state file that cannot be saved: no mail goes out whose sending could not be recorded.
    for (const auto& name : {"frozen", "late"}) fs::remove(fs::path("data/records") / (std::string(name) + ".db"));
    {
        Storage db("data/records/other.db");
        const DateTime start = parse_iso(today + "T00:00:03");
        const int64_t id = db.start_session("other", start);
        db.end_session(id, parse_iso(today + "T09:00:03"));
    }
    fs::remove(state);
    fs::create_directory(state);
    for (int run = 0; run < 3; ++run) aggregate_to_dashboard(cfg);
    EXPECT_EQ(smtp.messages().size(), 2u);
    EXPECT_EQ(cap.count("チームのアラート状態を保存できないため、この回のアラートメールは送りません"), 3u);
    // Once it can be saved, the mail goes out once.
    fs::remove(state);
    for (int run = 0; run < 2; ++run) aggregate_to_dashboard(cfg);
    EXPECT_EQ(smtp.messages().size(), 3u);
}

TEST_F(Aggregation, OvertimeWithoutCooldownIsMailedOncePerPresence) {
    test::MailTestServer mail_server;
    auto& smtp = mail_server.server();
    test::ScopedEnv ca(SMTP_CA_BUNDLE_ENV, mail_server.ca_file().string());
    Config cfg = mail_server.configure(Config{});
    cfg.alert_source = "admin";
    cfg.overtime_threshold_sec = 8 * 3600;
    cfg.alert_cooldown_sec = 0;
    const std::string today = date_str(now_local());
    const auto work = [&](const char* start, const char* end, const std::string& day) {
        Storage db("data/records/late.db");
        const int64_t id = db.start_session("late", parse_iso(day + start));
        db.end_session(id, parse_iso(day + end));
    };
    work("T00:00:02", "T09:00:02", today);
    for (int run = 0; run < 3; ++run) aggregate_to_dashboard(cfg);
    EXPECT_EQ(smtp.messages().size(), 1u);
    // A later presence is a new event.
    work("T09:30:00", "T10:00:02", today);
    for (int run = 0; run < 2; ++run) aggregate_to_dashboard(cfg);
    EXPECT_EQ(smtp.messages().size(), 2u);

    // A copy that arrives late: a long day of the last week is mailed once, in order; an older one never.
    {
        Storage db("data/records/away.db");
        for (const int back : {8, 2}) {
            const std::string day = date_str(add_days(now_local(), -back));
            const int64_t id = db.start_session("away", parse_iso(day + "T00:00:00"));
            db.end_session(id, parse_iso(day + "T09:00:00"));
        }
    }
    for (int run = 0; run < 2; ++run) aggregate_to_dashboard(cfg);
    ASSERT_EQ(smtp.messages().size(), 3u);
    EXPECT_EQ(smtp.messages()[2].parsed["subject"], "[Nordvella] 残業しきい値超過 (away)");
    const std::string text = smtp.messages()[2].parsed["parts"][0]["text"];
    EXPECT_NE(text.find(date_str(add_days(now_local(), -2)) + "T09:00:00"), std::string::npos) << text;
}

TEST_F(Aggregation, EmptyRecordsFolderStillWritesTheDashboard) {
    LogCapture cap;
    const std::string page = aggregate_to_dashboard(Config{}, "", "");
    EXPECT_TRUE(fs::is_directory("data/records"));
    EXPECT_TRUE(cap.contains("統合ダッシュボード生成: " + page + " (DB 0件 / ユーザー 0人 / セッション 0件)"));
    const std::string html = read_text(page);
    EXPECT_THAT(html, HasSubstr("データがありません。"));
    EXPECT_THAT(html, HasSubstr("id=\"cal-grid\""));
}

TEST_F(Aggregation, OtherFoldersCanBeNamed) {
    write_copy("copies/x.db", {{"x", "2026-06-01T09:00:00", "2026-06-01T10:00:00"}});
    const std::string page = aggregate_to_dashboard(Config{}, "copies", "pages");
    EXPECT_EQ(page, (fs::current_path() / "pages/dashboard.html").string());
    EXPECT_THAT(users_on(page), ElementsAre("x"));
}

// The real rclone with a local remote: the copies on the remote are fetched next to those already here.
TEST_F(Aggregation, FetchesTheCopiesThroughRclone) {
    test::LocalRcloneRemote remote({"shared"});
    const fs::path remote_records = remote.root("shared") / "nordvella" / "records";
    fs::create_directories(remote_records);
    write_copy((remote_records / "staff_a.db").string(), {{"staff.a", "2026-06-01T09:00:00", "2026-06-01T10:00:00"}});
    write_copy((remote_records / "staff_b.db").string(), {{"staff.b", "2026-06-01T09:30:00", nullptr}});
    write_text(remote_records / "readme.txt", "not a records copy");
    // A copy fetched earlier for a user no longer on the remote stays and is merged too.
    write_copy("data/records/left_early.db", {{"left", "2026-05-20T09:00:00", "2026-05-20T17:00:00"}});

    Config cfg;
    cfg.dry_run = false;
    cfg.drive_remote = "shared";
    cfg.drive_dir = "nordvella";
    LogCapture cap;
    const mode_t old_mask = ::umask(022);  // rclone writes with the user's usual mask
    const std::string page = aggregate_to_dashboard(cfg);
    ::umask(old_mask);

    // Colleagues' records are as private here as the program's own files.
    for (const char* fetched : {"data/records/staff_a.db", "data/records/staff_b.db",
                                "data/records/.incoming/staff_a.db", "data/records/.incoming/staff_b.db"})
        EXPECT_EQ(fs::status(fetched).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
            << fetched;
    EXPECT_TRUE(fs::exists("data/records/staff_a.db"));
    EXPECT_TRUE(fs::exists("data/records/staff_b.db"));
    EXPECT_FALSE(fs::exists("data/records/readme.txt"));
    EXPECT_TRUE(cap.contains("[sync] rclone copy(records): shared:nordvella/records -> data/records"))
        << ::testing::PrintToString(cap.lines());
    EXPECT_TRUE(cap.contains("統合ダッシュボード生成: " + page + " (DB 3件 / ユーザー 3人 / セッション 3件)"))
        << ::testing::PrintToString(cap.lines());
    const std::string html = read_text(page);
    EXPECT_THAT(users_on(page), UnorderedElementsAre("staff.a", "staff.b", "left"));
}

// A copy torn on the remote (a transfer cut short) never replaces the last good one here, and the staff member
// stays on the dashboard; the next whole copy is taken.
TEST_F(Aggregation, TornCopyOnTheRemoteKeepsTheLastGoodOne) {
    test::LocalRcloneRemote remote({"shared"});
    const fs::path remote_copy = remote.root("shared") / "nordvella" / "records" / "staff_a.db";
    fs::create_directories(remote_copy.parent_path());
    write_copy(remote_copy.string(), {{"staff.a", "2026-06-01T09:00:00", "2026-06-01T10:00:00"}}, 300);
    Config cfg;
    cfg.dry_run = false;
    cfg.drive_remote = "shared";
    cfg.drive_dir = "nordvella";
    aggregate_to_dashboard(cfg);
    const std::string good = read_text("data/records/staff_a.db");
    ASSERT_EQ(good, read_text(remote_copy));

    const std::string whole = read_text(remote_copy);
    write_text(remote_copy, whole.substr(0, whole.size() / 2));
    LogCapture cap;
    const std::string page = aggregate_to_dashboard(cfg);
    EXPECT_EQ(read_text("data/records/staff_a.db"), good);
    EXPECT_EQ(
        cap.count("[WARNING] src.sync: [sync] 取得した記録コピーを使えないため前回のコピーを残します: staff_a.db"), 1u)
        << ::testing::PrintToString(cap.lines());
    EXPECT_TRUE(cap.contains("(DB 1件 / ユーザー 1人 / セッション 1件)")) << ::testing::PrintToString(cap.lines());
    EXPECT_THAT(users_on(page), ElementsAre("staff.a"));

    fs::remove(remote_copy);
    write_copy(remote_copy.string(), {{"staff.a", "2026-06-01T09:00:00", "2026-06-01T10:00:00"},
                                      {"staff.a", "2026-06-02T09:00:00", "2026-06-02T10:00:00"}});
    cap.clear();
    aggregate_to_dashboard(cfg);
    EXPECT_EQ(read_text("data/records/staff_a.db"), read_text(remote_copy));
    EXPECT_TRUE(cap.contains("(DB 1件 / ユーザー 1人 / セッション 2件)")) << ::testing::PrintToString(cap.lines());
}

TEST_F(Aggregation, RcloneFailureStillMergesTheLocalCopies) {
    test::LocalRcloneRemote remote({"shared"});
    write_copy("data/records/here.db", {{"here", "2026-06-01T09:00:00", "2026-06-01T10:00:00"}});
    Config cfg;
    cfg.dry_run = false;
    cfg.drive_remote = "not_configured";
    LogCapture cap;
    const std::string page = aggregate_to_dashboard(cfg);
    EXPECT_TRUE(cap.contains("[ERROR] src.sync: [sync] download_records failed: "))
        << ::testing::PrintToString(cap.lines());
    EXPECT_TRUE(cap.contains("(DB 1件 / ユーザー 1人 / セッション 1件)"));
    EXPECT_THAT(users_on(page), ElementsAre("here"));
}

// The worker: first run at once, at least 30 seconds between runs, failures logged, quits when told.
class Aggregator : public test::InTempDir {
protected:
    void run_until_first_outcome(const Config& cfg, const std::string& outcome) {
        Event stop;
        std::thread worker([&] { run_aggregator(cfg, stop); });
        const bool seen = BackgroundProgram::eventually([&] { return cap_.contains(outcome); }, 30);
        stop.set();
        worker.join();
        ASSERT_TRUE(seen) << ::testing::PrintToString(cap_.lines());
    }
    LogCapture cap_;
};

TEST_F(Aggregator, RunsAtOnceAndStopsWhenAsked) {
    write_copy("data/records/a.db", {{"a", "2026-06-01T09:00:00", "2026-06-01T10:00:00"}});
    Config cfg;
    cfg.aggregate_interval_sec = 10;
    const auto started = std::chrono::steady_clock::now();
    run_until_first_outcome(cfg, "統合ダッシュボードを更新: ");
    // Stopping does not wait for the interval.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(25));
    EXPECT_TRUE(cap_.contains("[INFO] nordvella.app: 集約スレッド開始(role=admin, interval=30s)"));
    EXPECT_TRUE(cap_.contains("[INFO] nordvella.app: 統合ダッシュボードを更新: " +
                              (fs::current_path() / "data/dashboard/dashboard.html").string()));
    EXPECT_TRUE(cap_.contains("[INFO] nordvella.app: 集約スレッド終了"));
    EXPECT_TRUE(fs::exists("data/dashboard/dashboard.html"));
}

TEST_F(Aggregator, IntervalAndFailure) {
    struct Case {
        int64_t configured;
        const char* logged;
    } cases[] = {{10, "interval=30s"}, {300, "interval=300s"}, {45, "interval=45s"}, {-5, "interval=30s"}};
    write_text("data/dashboard", "a file where the dashboard folder belongs");
    for (const auto& c : cases) {
        cap_.clear();
        Config cfg;
        cfg.aggregate_interval_sec = c.configured;
        run_until_first_outcome(cfg, "集約処理でエラー");
        EXPECT_TRUE(cap_.contains(std::string("集約スレッド開始(role=admin, ") + c.logged + ")")) << c.configured;
        EXPECT_EQ(cap_.matching("集約処理でエラー").front().rfind("[ERROR] nordvella.app: 集約処理でエラー", 0), 0u);
        EXPECT_TRUE(cap_.contains("集約スレッド終了"));
    }
}

}  // namespace
}  // namespace nordvella
