// ctest-labels: threads
#include "core/records/storage.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/records/sqlite.hpp"
#include "core/util/errors.hpp"
#include "support/fixtures.hpp"

namespace nordvella {
namespace {

using test::LogCapture;
namespace fs = std::filesystem;

class StorageTest : public test::InTempDir {
protected:
    static std::vector<std::string> columns(const std::string& db, const std::string& table) {
        sql::Db conn(db);
        sql::Stmt st(conn, "PRAGMA table_info(" + table + ")");
        std::vector<std::string> out;
        while (st.step()) out.push_back(st.get_text(1));
        return out;
    }
    static std::string today(int delta_days = 0) { return date_str(add_days(now_local(), delta_days)); }
};

TEST_F(StorageTest, CreatesFoldersFileAndExactTables) {
    {
        LogCapture cap;
        Storage s("a/b/records.db");
        EXPECT_TRUE(cap.contains("[INFO] src.storage: Storage initialized: a/b/records.db"));
    }
    sql::Db conn("a/b/records.db");
    sql::Stmt st(conn,
                 "SELECT name, sql FROM sqlite_master WHERE type IN ('table','index','view','trigger') ORDER BY name");
    std::map<std::string, std::string> schema;
    while (st.step()) schema[st.get_text(0)] = st.get_text(1);
    EXPECT_EQ(schema.size(), 3u);  // the two tables and SQLite's own sequence table
    EXPECT_EQ(schema["sessions"],
              "CREATE TABLE sessions (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id TEXT NOT NULL, start_ts TEXT NOT "
              "NULL, end_ts TEXT, duration_sec INTEGER, date TEXT NOT NULL, last_seen_ts TEXT)");
    EXPECT_EQ(schema["screenshots"],
              "CREATE TABLE screenshots (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id INTEGER, user_id TEXT NOT "
              "NULL DEFAULT '', ts TEXT NOT NULL, path TEXT NOT NULL, monitor INTEGER NOT NULL DEFAULT 1, drive_url "
              "TEXT NOT NULL DEFAULT '', diff_score REAL NOT NULL DEFAULT 0.0, date TEXT NOT NULL)");
    LogCapture cap;
    Storage again("a/b/records.db");
    EXPECT_FALSE(cap.contains("マイグレーション"));
}

TEST_F(StorageTest, MigratesAnOldLayoutByAddingMissingColumnsAtTheEnd) {
    {
        sql::Db conn("old.db");
        conn.exec(
            "CREATE TABLE sessions (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id TEXT NOT NULL, start_ts TEXT NOT "
            "NULL, end_ts TEXT, duration_sec INTEGER, date TEXT NOT NULL);"
            "CREATE TABLE screenshots (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id INTEGER, ts TEXT NOT NULL, "
            "path TEXT NOT NULL, date TEXT NOT NULL);"
            "INSERT INTO sessions (user_id, start_ts, date) VALUES ('staff01', '2024-05-01T09:00:00', '2024-05-01');"
            "INSERT INTO screenshots (session_id, ts, path, date) VALUES (1, '2024-05-01T09:10:00', '/x.jpg', "
            "'2024-05-01');");
    }
    LogCapture cap;
    Storage s("old.db");
    EXPECT_EQ(columns("old.db", "sessions"), (std::vector<std::string>{"id", "user_id", "start_ts", "end_ts",
                                                                       "duration_sec", "date", "last_seen_ts"}));
    EXPECT_EQ(columns("old.db", "screenshots"),
              (std::vector<std::string>{"id", "session_id", "ts", "path", "date", "user_id", "monitor", "drive_url",
                                        "diff_score"}));
    const auto added = cap.matching("マイグレーション: ");
    EXPECT_EQ(added, (std::vector<std::string>{
                         "[INFO] src.storage: マイグレーション: sessions に列 last_seen_ts を追加",
                         "[INFO] src.storage: マイグレーション: screenshots に列 user_id を追加",
                         "[INFO] src.storage: マイグレーション: screenshots に列 monitor を追加",
                         "[INFO] src.storage: マイグレーション: screenshots に列 drive_url を追加",
                         "[INFO] src.storage: マイグレーション: screenshots に列 diff_score を追加",
                     }));
    const auto shots = s.all_screenshots();
    ASSERT_EQ(shots.size(), 1u);
    EXPECT_EQ(shots[0].user_id, "");
    EXPECT_EQ(shots[0].monitor, 1);
    EXPECT_EQ(shots[0].drive_url, "");
    EXPECT_EQ(shots[0].diff_score, 0.0);
    EXPECT_EQ(shots[0].path, "/x.jpg");
    EXPECT_FALSE(s.all_sessions()[0].last_seen_ts.has_value());
}

TEST_F(StorageTest, ANonDatabaseFileIsRefusedAndLeftAlone) {
    test::write_text("notes.db", "this is not a database, just text that must survive");
    EXPECT_THROW(Storage("notes.db"), StorageError);
    EXPECT_EQ(test::read_text("notes.db"), "this is not a database, just text that must survive");
}

TEST_F(StorageTest, SessionTimesAndDurations) {
    Storage s("r.db");
    const int64_t a = s.start_session("staff01", parse_iso("2024-05-01T09:00:00"));
    const int64_t b = s.start_session("staff01", parse_iso("2024-05-01T09:00:00.500000"));
    const int64_t c = s.start_session("staff01", std::string("2024-05-01 23:50:00"));
    s.end_session(a, parse_iso("2024-05-01T09:00:59.900000"));
    s.end_session(b, parse_iso("2024-05-01T08:59:00"));
    s.end_session(c, parse_iso("2024-05-02T00:20:00"));
    const auto rows = s.get_sessions("2024-05-01");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].start_ts, "2024-05-01T09:00:00");
    EXPECT_EQ(rows[0].duration_sec, 59);
    EXPECT_EQ(rows[1].start_ts, "2024-05-01T09:00:00.500000");
    EXPECT_EQ(rows[1].duration_sec, 0);  // an end before the start (a clock set back) lasts nothing, never less
    EXPECT_EQ(rows[2].start_ts, "2024-05-01T23:50:00");
    EXPECT_EQ(rows[2].end_ts, "2024-05-02T00:20:00");
    EXPECT_EQ(rows[2].duration_sec, 1800);
    EXPECT_TRUE(s.get_sessions("2024-05-02").empty());
    EXPECT_THROW(s.start_session("staff01", std::string("not a time")), TimeError);
    EXPECT_EQ(s.all_sessions().size(), 3u);
    // A duration measured on a clock that never jumps wins over the wall-clock times, which stay as they were.
    const int64_t d = s.start_session("staff01", parse_iso("2024-05-03T10:00:00"));
    s.end_session(d, parse_iso("2024-05-03T09:30:00"), 1800);
    const auto row = s.get_session(d);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->end_ts, "2024-05-03T09:30:00");
    EXPECT_EQ(row->duration_sec, 1800);
    EXPECT_FALSE(s.get_session(d + 1).has_value());
}

TEST_F(StorageTest, EndSessionOverwritesAndToleratesMissingIds) {
    Storage s("r.db");
    const int64_t id = s.start_session("staff01", parse_iso("2024-05-01T09:00:00"));
    s.end_session(id, parse_iso("2024-05-01T10:00:00"));
    s.end_session(id, parse_iso("2024-05-01T11:00:00"));
    EXPECT_EQ(s.all_sessions()[0].duration_sec, 7200);
    LogCapture cap;
    s.end_session(999, parse_iso("2024-05-01T11:00:00"));
    s.touch_session(999, parse_iso("2024-05-01T11:00:00"));
    EXPECT_TRUE(cap.contains("[WARNING] src.storage: end_session: session_id=999 not found"));
    EXPECT_EQ(s.all_sessions().size(), 1u);
}

TEST_F(StorageTest, RepairClosesOpenSessionsAtTheLastSign) {
    Storage s("r.db");
    const int64_t touched = s.start_session("a", parse_iso("2024-05-01T09:00:00"));
    s.touch_session(touched, parse_iso("2024-05-01T09:10:00"));
    s.start_session("b", parse_iso("2024-05-01T09:00:00"));  // never touched
    const int64_t backwards = s.start_session("c", parse_iso("2024-05-01T09:00:00"));
    s.touch_session(backwards, parse_iso("2024-05-01T08:00:00"));
    const int64_t closed = s.start_session("d", parse_iso("2024-05-01T09:00:00"));
    s.end_session(closed, parse_iso("2024-05-01T09:30:00"));
    {
        // An empty last-seen text counts as none; set it by hand as an old program could have.
        sql::Db conn("r.db");
        conn.exec(
            "INSERT INTO sessions (user_id, start_ts, date, last_seen_ts) VALUES "
            "('e', '2024-05-01T07:00:00', '2024-05-01', '')");
    }
    LogCapture cap;
    EXPECT_EQ(s.repair_unclosed(), 4);
    std::map<std::string, SessionRow> by_user;
    for (const auto& r : s.all_sessions()) by_user[r.user_id] = r;
    EXPECT_EQ(by_user["a"].end_ts, "2024-05-01T09:10:00");
    EXPECT_EQ(by_user["a"].duration_sec, 600);
    EXPECT_EQ(by_user["b"].end_ts, "2024-05-01T09:00:00");
    EXPECT_EQ(by_user["b"].duration_sec, 0);
    EXPECT_EQ(by_user["c"].end_ts, "2024-05-01T08:00:00");
    EXPECT_EQ(by_user["c"].duration_sec, 0);
    EXPECT_EQ(by_user["d"].duration_sec, 1800);
    EXPECT_EQ(by_user["e"].end_ts, "2024-05-01T07:00:00");
    EXPECT_EQ(cap.count("[WARNING] src.storage: 未クローズセッションを自動修復: id="), 4u);
    EXPECT_TRUE(cap.contains("[INFO] src.storage: repair_unclosed: 4 件のセッションを修復しました"));
    cap.clear();
    EXPECT_EQ(s.repair_unclosed(), 0);
    EXPECT_TRUE(cap.lines().empty());
}

TEST_F(StorageTest, CloseIsFinalAndSafeToRepeat) {
    Storage s("r.db");
    {
        LogCapture cap;
        s.close();
        s.close();
        EXPECT_EQ(cap.count("Storage closed: r.db"), 1u);
    }
    s.checkpoint();
    EXPECT_THROW(s.start_session("a", now_local()), StorageClosed);
    EXPECT_THROW(s.get_sessions("2024-05-01"), StorageClosed);
}

TEST_F(StorageTest, ScreenshotRowsTakeTheSessionsUser) {
    Storage s("r.db");
    const int64_t sid = s.start_session("staff01", parse_iso("2024-05-01T09:00:00"));
    s.add_screenshot(sid, parse_iso("2024-05-01T09:10:00"), "/a.jpg", "cloud", 0, 0.25);
    s.add_screenshot(std::nullopt, parse_iso("2024-05-01T09:11:00"), "/b.jpg");
    s.add_screenshot(777, parse_iso("2024-05-01T09:12:00"), "/c.jpg");
    const auto rows = s.get_screenshots("2024-05-01");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].user_id, "staff01");
    EXPECT_EQ(rows[0].session_id, sid);
    EXPECT_EQ(rows[0].drive_url, "cloud");
    EXPECT_EQ(rows[0].monitor, 0);
    EXPECT_DOUBLE_EQ(rows[0].diff_score, 0.25);
    EXPECT_EQ(rows[1].user_id, "");
    EXPECT_FALSE(rows[1].session_id.has_value());
    EXPECT_EQ(rows[1].monitor, 1);
    EXPECT_EQ(rows[2].user_id, "");
}

TEST_F(StorageTest, UnreadableScreenshotTimeFallsBackToNow) {
    Storage s("r.db");
    LogCapture cap;
    s.add_screenshot(std::nullopt, std::string("garbage"), "/a.jpg");
    EXPECT_TRUE(cap.contains("[WARNING] src.storage: add_screenshot: ts parse failed ('garbage'), using now"));
    EXPECT_EQ(s.get_screenshots(today()).size(), 1u);
}

TEST_F(StorageTest, RecentScreenshotsAreTheUsersNewestOnTheMonitor) {
    Storage s("r.db");
    const int64_t mine = s.start_session("staff01", parse_iso("2024-05-01T09:00:00"));
    const int64_t other = s.start_session("staff02", parse_iso("2024-05-01T09:00:00"));
    s.add_screenshot(mine, parse_iso("2024-05-01T09:10:00"), "/m0-old.jpg", "", 0);
    s.add_screenshot(mine, parse_iso("2024-05-01T09:20:00"), "/m0-new.jpg", "", 0);
    s.add_screenshot(mine, parse_iso("2024-05-01T09:30:00"), "/m1.jpg", "", 1);
    s.add_screenshot(other, parse_iso("2024-05-01T09:40:00"), "/other.jpg", "", 0);
    const auto one = s.get_recent_screenshots("staff01", 1, 0);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].path, "/m0-new.jpg");
    const auto all = s.get_recent_screenshots("staff01", 10);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].path, "/m1.jpg");
    EXPECT_TRUE(s.get_recent_screenshots("nobody", 1, 0).empty());
}

TEST_F(StorageTest, SummaryGroupsByUserAndDate) {
    Storage s("r.db");
    const int64_t a = s.start_session("staff02", parse_iso("2024-05-01T09:00:00"));
    s.end_session(a, parse_iso("2024-05-01T10:00:00"));
    s.start_session("staff02", parse_iso("2024-05-01T11:00:00"));
    s.start_session("staff01", parse_iso("2024-05-01T09:00:00"));
    const int64_t d = s.start_session("staff01", parse_iso("2024-05-02T09:00:00"));
    s.end_session(d, parse_iso("2024-05-02T09:30:00"));
    const auto sum = s.summarize_sessions();
    ASSERT_EQ(sum.size(), 3u);
    EXPECT_EQ(sum[0].date, "2024-05-02");
    EXPECT_EQ(sum[0].total_sec, 1800);
    EXPECT_EQ(sum[1].user_id, "staff01");
    EXPECT_EQ(sum[1].total_sec, 0);
    EXPECT_EQ(sum[1].session_count, 1);
    EXPECT_EQ(sum[2].user_id, "staff02");
    EXPECT_EQ(sum[2].total_sec, 3600);
    EXPECT_EQ(sum[2].session_count, 2);
}

TEST_F(StorageTest, PurgeRemovesOldRowsAndTheirFiles) {
    Storage s("r.db");
    // Rows on the cut-off date stay; the day before goes.
    const std::string cutoff = today(-60), before = today(-61);
    fs::create_directories("shots");
    test::write_text("shots/old.jpg", "x");
    test::write_text("shots/keep.jpg", "x");
    test::write_text("shots/unrelated.jpg", "x");
    fs::create_directories("shots/dir.jpg");  // cannot be unlinked like a file
    const int64_t old_session = s.start_session("staff01", parse_iso(before + "T09:00:00"));
    s.start_session("staff01", parse_iso(cutoff + "T09:00:00"));
    s.add_screenshot(old_session, parse_iso(before + "T09:10:00"), "shots/old.jpg");
    s.add_screenshot(old_session, parse_iso(before + "T09:20:00"), "shots/gone.jpg");
    s.add_screenshot(old_session, parse_iso(before + "T09:30:00"), "shots/dir.jpg");
    s.add_screenshot(std::nullopt, parse_iso(cutoff + "T09:10:00"), "shots/keep.jpg");
    LogCapture cap;
    EXPECT_EQ(s.purge_old(60), 3);
    EXPECT_FALSE(fs::exists("shots/old.jpg"));
    EXPECT_TRUE(fs::exists("shots/keep.jpg"));
    EXPECT_TRUE(fs::exists("shots/unrelated.jpg"));
    EXPECT_TRUE(cap.contains("[INFO] src.storage: Purged file: shots/old.jpg"));
    EXPECT_EQ(cap.count("[WARNING] src.storage: Failed to unlink shots/dir.jpg: "), 1u);
    EXPECT_TRUE(cap.contains("Purge complete: screenshots=3 (files unlinked=2) sessions=1 cutoff=" + cutoff));
    EXPECT_EQ(s.all_screenshots().size(), 1u);
    EXPECT_EQ(s.all_sessions().size(), 1u);

    cap.clear();
    EXPECT_EQ(s.purge_old(60), 0);
    EXPECT_TRUE(cap.contains("Purge complete: screenshots=0 (files unlinked=0) sessions=0 cutoff=" + cutoff));
    EXPECT_THROW(s.purge_old(-1), Error);
}

TEST_F(StorageTest, PurgeWithZeroDaysKeepsToday) {
    Storage s("r.db");
    s.add_screenshot(std::nullopt, parse_iso(today(-1) + "T23:59:59"), "y.jpg");
    s.add_screenshot(std::nullopt, parse_iso(today() + "T00:00:00"), "t.jpg");
    EXPECT_EQ(s.purge_old(0), 1);
    EXPECT_EQ(s.all_screenshots().size(), 1u);
}

// Any retention keeps everything younger than its age; one past the calendar's range keeps all.
TEST_F(StorageTest, PurgeNeverOverflowsWhateverTheRetention) {
    const struct {
        int64_t days;
        size_t kept;  // of: today, 2 days ago, 90 days ago, 1900-01-01
    } cases[] = {
        {0, 1},
        {1, 1},
        {60, 2},
        {2147483647LL, 4},
        {2147483648LL, 4},
        {4294967295LL, 4},
        {4294967296LL, 4},
        {10000000000LL, 4},
        {INT64_MAX, 4},
        {(now_local().year - 1899) * 366LL, 4},
        {(now_local().year - 1900) * 365LL - 366, 3},
    };
    const std::string dates[] = {today(), today(-2), today(-90), "1900-01-01"};
    for (const auto& c : cases) {
        const std::string db = "r" + std::to_string(c.days) + ".db";
        Storage s(db);
        std::vector<std::string> files;
        for (const auto& d : dates) {
            files.push_back("shots/" + d + "_" + std::to_string(c.days) + ".jpg");
            test::write_text(files.back(), "x");
            const int64_t id = s.start_session("staff01", parse_iso(d + "T09:00:00"));
            s.add_screenshot(id, parse_iso(d + "T09:10:00"), files.back());
        }
        s.purge_old(c.days);
        EXPECT_EQ(s.all_screenshots().size(), c.kept) << c.days;
        EXPECT_EQ(s.all_sessions().size(), c.kept) << c.days;
        for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(fs::exists(files[i]), i < c.kept) << c.days << " " << i;
    }
    // A negative retention is refused before anything is touched.
    Storage s("neg.db");
    s.add_screenshot(std::nullopt, parse_iso("1900-01-01T09:00:00"), "old.jpg");
    EXPECT_THROW(s.purge_old(-1), Error);
    EXPECT_THROW(s.purge_old(INT64_MIN), Error);
    EXPECT_EQ(s.all_screenshots().size(), 1u);
}

TEST(RetentionCutoff, ReachesTheCalendarsFirstDateAndNoFurther) {
    DateTime day;
    day.year = 2024, day.month = 5, day.day = 1;
    EXPECT_EQ(retention_cutoff(day, 0), "2024-05-01");
    EXPECT_EQ(retention_cutoff(day, 60), "2024-03-02");
    const int64_t since_first = days_from_civil(2024, 5, 1) - days_from_civil(1, 1, 1);
    EXPECT_EQ(retention_cutoff(day, since_first), "0001-01-01");
    EXPECT_EQ(retention_cutoff(day, since_first + 1), std::nullopt);
    EXPECT_EQ(retention_cutoff(day, INT64_MAX), std::nullopt);
}

// Old shot files that no row names go with the purge; anything that is not the program's own shot stays.
TEST_F(StorageTest, PurgeRemovesOnlyOwnUnrecordedOldShotFiles) {
    Storage s("r.db");
    const std::string old_day = today(-90), new_day = today(-1);
    const auto compact = [](std::string d) {
        d.erase(std::remove(d.begin(), d.end(), '-'), d.end());
        return d;
    };
    const std::string o = compact(old_day), n = compact(new_day);
    const fs::path dir = "shots";
    const std::vector<std::string> removed = {
        "staff01_" + o + "_090000_mon0.jpg",            // the upload failed and the row never came
        "staff01_" + o + "_090000_mon1_proof.jpg",      // a proof shot that was never sent nor discarded
        "staff01_" + o + "_090000_mon0_proof_2.jpg",    // the second press of that second
        ".staff01_" + o + "_091000_mon0.jpg.1a2b.tmp",  // a write that was cut off
    };
    const std::vector<std::string> kept = {
        "staff01_" + o + "_100000_mon0.jpg",          // a row names it (relative path)
        "staff01_" + n + "_090000_mon0.jpg",          // younger than the retention
        ".staff01_" + n + "_090000_mon0.jpg.99.tmp",  // being written right now
        "holiday.jpg",
        "notes_" + o + ".txt",
        "staff01_" + o + "_090000_mon0.png",
        "staff01_" + o + "_090000.jpg",
        ".staff01_" + o + "_090000_mon0.jpg",  // hidden, but not our temporary form
        "staff01_" + o + "_090000_mon0.jpg.tmp",
    };
    for (const auto& f : removed) test::write_text(dir / f, "x");
    for (const auto& f : kept) test::write_text(dir / f, "x");
    fs::create_directories(dir / ("staff01_" + o + "_110000_mon0.jpg"));                             // a folder
    fs::create_symlink(fs::absolute("elsewhere.jpg"), dir / ("staff01_" + o + "_120000_mon0.jpg"));  // a link
    test::write_text("elsewhere.jpg", "keep me");
    test::write_text("sub/shots/staff01_" + o + "_090000_mon0.jpg", "x");  // not in the folder itself
    s.add_screenshot(std::nullopt, parse_iso(old_day + "T10:00:00"), "shots/" + kept[0]);

    LogCapture cap;
    EXPECT_EQ(s.purge_unrecorded_files("shots", 60), 4);
    for (const auto& f : removed) EXPECT_FALSE(fs::exists(dir / f)) << f;
    for (const auto& f : kept) EXPECT_TRUE(fs::exists(dir / f)) << f;
    EXPECT_TRUE(fs::is_directory(dir / ("staff01_" + o + "_110000_mon0.jpg")));
    EXPECT_TRUE(fs::is_symlink(dir / ("staff01_" + o + "_120000_mon0.jpg")));
    EXPECT_EQ(test::read_text("elsewhere.jpg"), "keep me");
    EXPECT_TRUE(fs::exists("sub/shots/staff01_" + o + "_090000_mon0.jpg"));
    EXPECT_EQ(cap.count("[INFO] src.storage: Purged file: "), 4u);

    // A temporary file left for more than a day goes whatever its name's date; a retention past the calendar and a
    // missing folder touch nothing.
    const std::string stale = ".staff01_" + n + "_090000_mon0.jpg.77.tmp";
    test::write_text(dir / stale, "x");
    fs::last_write_time(dir / stale, fs::file_time_type::clock::now() - std::chrono::hours(25));
    EXPECT_EQ(s.purge_unrecorded_files("shots", INT64_MAX), 0);
    EXPECT_EQ(s.purge_unrecorded_files("shots", 60), 1);
    EXPECT_FALSE(fs::exists(dir / stale));
    EXPECT_EQ(s.purge_unrecorded_files("no-such-folder", 60), 0);
    EXPECT_THROW(s.purge_unrecorded_files("shots", -1), Error);
}

// A failed upload leaves a row with no destination; a later delivery fills it in.
TEST_F(StorageTest, PendingUploadsAreRowsWithoutDestination) {
    Storage s("r.db");
    s.add_screenshot(std::nullopt, parse_iso("2024-05-01T09:20:00"), "/b.jpg", "");
    s.add_screenshot(std::nullopt, parse_iso("2024-05-01T09:10:00"), "/a.jpg", "");
    s.add_screenshot(std::nullopt, parse_iso("2024-05-01T09:00:00"), "/sent.jpg", "team:nordvella/sent.jpg");
    s.add_screenshot(std::nullopt, parse_iso("2024-05-01T09:00:00"), "", "");
    auto pending = s.pending_uploads(10);
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0].path, "/a.jpg");
    s.set_drive_url(pending[0].id, "team:nordvella/a.jpg");
    pending = s.pending_uploads(10);
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].path, "/b.jpg");
    EXPECT_EQ(s.pending_uploads(0).size(), 0u);
}

TEST_F(StorageTest, ConcurrentOperationsNeverInterleave) {
    Storage s("r.db");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&s, t] {
            for (int i = 0; i < 50; ++i) {
                const int64_t id = s.start_session("u" + std::to_string(t), now_local());
                s.add_screenshot(id, now_local(), "/p.jpg", "", t);
                s.touch_session(id, now_local());
                s.end_session(id, now_local());
                s.get_sessions(date_str(now_local()));
                s.checkpoint();
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(s.all_sessions().size(), 200u);
    EXPECT_EQ(s.all_screenshots().size(), 200u);
    for (const auto& r : s.all_screenshots()) EXPECT_FALSE(r.user_id.empty());
}

}  // namespace
}  // namespace nordvella
