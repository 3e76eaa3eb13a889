// Writes dashboards with the real page builder from real records and drives them in headless Chromium
// (tests/browser/dashboard_check.mjs through playwright-core). CMake copies the check and the npm files into the
// build folder; playwright-core is installed there from the lock file, never into the source tree.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/capture/capture.hpp"
#include "core/capture/thumbnail.hpp"
#include "core/records/storage.hpp"
#include "core/reports/aggregate.hpp"
#include "core/reports/dashboard.hpp"
#include "support/fixtures.hpp"
#include "support/team_week.hpp"

namespace nordvella {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path BROWSER_DIR = NORDVELLA_BROWSER_TEST_DIR;

// Installs playwright-core from package-lock.json once, and again when the lock file changes; concurrent test
// processes wait for the first one.
void ensure_playwright() {
    const fs::path marker = BROWSER_DIR / "node_modules" / "playwright-core" / "package.json";
    const fs::path installed_lock = BROWSER_DIR / "node_modules" / ".installed-from-lock.json";
    const std::string lock = test::read_text(BROWSER_DIR / "package-lock.json");
    ASSERT_FALSE(lock.empty()) << "no package-lock.json in " << BROWSER_DIR;
    const auto up_to_date = [&] { return fs::exists(marker) && test::read_text(installed_lock) == lock; };
    if (up_to_date()) return;
    const std::string lock_path = (BROWSER_DIR / ".npm-install.lock").string();
    const int fd = ::open(lock_path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    if (!up_to_date()) {
        const auto r =
            test::run_program({"npm", "ci", "--no-audit", "--no-fund", "--ignore-scripts"}, BROWSER_DIR, "", {}, 240);
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        if (r.exit_code == 0) test::write_text(installed_lock, lock);
    }
    ::flock(fd, LOCK_UN);
    ::close(fd);
    ASSERT_TRUE(up_to_date()) << "playwright-core is not installed in " << BROWSER_DIR;
}

class DashboardInBrowser : public test::InTempDir {
protected:
    void SetUp() override {
        InTempDir::SetUp();
        ASSERT_NO_FATAL_FAILURE(ensure_playwright());
        today_ = now_local();
        storage_ = std::make_unique<Storage>("data/nordvella.db");
    }
    void TearDown() override {
        storage_.reset();
        InTempDir::TearDown();
    }

    DateTime on(const std::string& date, const char* hms) { return parse_iso(date + "T" + hms); }

    void worked(const std::string& user, const std::string& date, const char* from, const char* to) {
        const int64_t id = storage_->start_session(user, on(date, from));
        storage_->end_session(id, on(date, to));
    }

    // Writes the page as the aggregation does (with a team gallery: every screenshot goes in, as the aggregation
    // passes them) or as a staff member's own page is written.
    std::string write_page(const std::string& dir, const std::optional<TeamGallery>& team) {
        return generate_dashboard(storage_->summarize_sessions(), dir,
                                  team ? storage_->all_screenshots() : storage_->get_screenshots(date_str(today_)),
                                  0.02, storage_->all_sessions(), "08:00", "21:00", 28800, true, team);
    }

    // Writes the page and runs one scenario of the browser check on it.
    void check(const std::string& scenario, const json& facts, std::optional<TeamGallery> team = std::nullopt) {
        const std::string page = write_page("data/dashboard", team);
        const auto r =
            test::run_program({"node", (BROWSER_DIR / "dashboard_check.mjs").string(), scenario, page, facts.dump()},
                              BROWSER_DIR, "", {}, 180);
        EXPECT_EQ(r.exit_code, 0) << "stdout:\n" << r.out << "\nstderr:\n" << r.err;
    }

    std::string today() const { return date_str(today_); }
    std::string this_month() const { return today().substr(0, 7); }

    DateTime today_;
    std::unique_ptr<Storage> storage_;
};

TEST_F(DashboardInBrowser, TodaySelectedOtherDayOnClickMonthRange) {
    const std::string other = this_month() + (today_.day == 1 ? "-02" : "-01");
    worked("alice", today(), "09:00:00", "10:00:00");
    worked("bob", today(), "10:00:00", "12:30:00");
    // Still seated since the day's last second: nothing worked yet, whatever the time of the run.
    storage_->start_session("carol", on(today(), "23:59:59"));
    worked("dave", other, "13:00:00", "13:45:00");
    storage_->add_screenshot(std::nullopt, on(today(), "09:05:00"), "data/screenshots/a.jpg", "", 0, 0.01);

    check("today", {{"today", today()},
                    {"todayBadge", "3h 30m"},
                    {"todayUsers", {"bob", "alice", "carol"}},
                    {"todayUserTotals", {"2h 30m", "1h", "0s"}},
                    {"todayLines",
                     {"着席10:00 → 12:30 （2h 30m）", "着席09:00 → 10:00 （1h）", "着席23:59 → （着席中） （0s）"}},
                    {"other", other},
                    {"otherBadge", "45m"},
                    {"otherUsers", {"dave"}},
                    {"otherLines", {"着席13:00 → 13:45 （45m）"}},
                    {"stat", "この月の稼働日: 2日 ／ 合計 4h 15m"}});
}

TEST_F(DashboardInBrowser, EmptyRecordsShowTheCurrentMonth) { check("empty", {{"today", today()}}); }

// On the staff page and on the combined page (where the script draws timelines, summary and cards from data).
TEST_F(DashboardInBrowser, ScriptLikeUserIdsStayText) {
    const std::vector<std::string> users = {"</script><script>window.__pwned=1</script>", "<!--<script>x",
                                            "\"'><img src=x onerror=\"window.__pwned=2\">", "<b>bold</b>&amp;\u2028"};
    for (size_t i = 0; i < users.size(); ++i) {
        worked(users[i], today(), fmt::format("{:02d}:00:00", 8 + i).c_str(),
               fmt::format("{:02d}:30:00", 8 + i).c_str());
        const int64_t id = storage_->start_session(users[i], on(today(), "18:00:00"));
        storage_->add_screenshot(id, on(today(), "18:05:00"), "/home/x/" + users[i] + ".jpg", "", 0, 0.5);
        storage_->end_session(id, on(today(), "18:10:00"));
    }
    for (const bool team : {false, true}) {
        SCOPED_TRACE(team ? "combined page" : "staff page");
        check("hostile", {{"today", today()}, {"todayUsers", users}, {"team", team}},
              team ? std::optional<TeamGallery>(TeamGallery{}) : std::nullopt);
    }
}

// The combined page draws the chosen day's timelines, summary rows and session cards exactly as the staff page
// writes them, at load for today and after a click for another day.
TEST_F(DashboardInBrowser, TeamRecordsDrawnLikeTheStaffPage) {
    const std::string other = this_month() + (today_.day == 1 ? "-02" : "-01");
    worked("alice", today(), "13:00:00", "13:20:30");
    worked("alice", today(), "06:30:00", "07:00:00");
    worked("bob", today(), "10:00:00", "12:30:00");
    // Still seated since the day's last second: this machine (up to now) and a records copy (up to its last touch)
    // count nothing for it yet, whatever the time of the run.
    storage_->start_session("carol", on(today(), "23:59:59"));
    worked("dave", other, "13:00:00", "13:45:00");
    worked("erin", other, "22:30:00", "23:59:59");
    const std::string staff_page = write_page("data/staff", std::nullopt);
    check("records",
          {{"today", today()},
           {"other", other},
           {"staffPage", staff_page},
           {"counts", {{today(), {3, 3, 4}}, {other, {2, 2, 2}}}},
           {"todayCardUsers", {"carol", "bob", "alice"}},
           {"aliceHints", {"06:30:00 – 07:00:00  (30分0秒)", "13:00:00 – 13:20:30  (20分30秒)"}}},
          TeamGallery{});
}

// A week (Monday 2026-06-29 to Sunday 07-05, across a month's end) of three people, each in the records copy their
// machine sends, merged as the administrator machine merges them; the totals below are summed by hand.
TEST_F(DashboardInBrowser, PeriodReportOfTheTeamsWeek) {
    test::write_team_week();
    const std::string page = aggregate_to_dashboard(Config{});
    const std::string csv_head =
        "\xEF\xBB\xBF日付,ユーザー,最初の着席,最後の退席,稼働時間(時間),稼働時間(h:mm),セッション数\r\n";
    const std::string week = "2026-06-29〜07-05";
    const json cases = json::array({
        {{"from", "2026-06-29"},
         {"to", "2026-07-05"},
         {"user", ""},
         {"note", "2026-06-29 〜 2026-07-05（全員）: 9件"},
         {"days", 9},
         // alice 3h + 4h30m + 8h + 2h15m + 9h; bob 8h15m + 1h20m + 2h30m (past midnight, on the Sunday); carol 50m
         // + 2h40m (up to her last touch)
         {"weeks",
          {{week, "alice", "4", "26h 45m", "5"},
           {week, "bob", "3", "12h 5m", "3"},
           {week, "carol", "2", "3h 30m", "2"}}},
         {"months",
          {{"2026-06", "alice", "2", "15h 30m", "3"},
           {"2026-06", "bob", "1", "8h 15m", "1"},
           {"2026-06", "carol", "1", "50m", "1"},
           {"2026-07", "alice", "2", "11h 15m", "2"},
           {"2026-07", "bob", "2", "3h 50m", "2"},
           {"2026-07", "carol", "1", "2h 40m", "1"}}},
         {"totals", {{"alice", "4", "26h 45m", "5"}, {"bob", "3", "12h 5m", "3"}, {"carol", "2", "3h 30m", "2"}}},
         {"csv", csv_head + "2026-06-29,alice,09:00:00,17:30:00,7.50,7:30,2\r\n"
                            "2026-06-29,bob,08:30:00,16:45:00,8.25,8:15,1\r\n"
                            "2026-06-30,alice,09:00:00,17:00:00,8.00,8:00,1\r\n"
                            "2026-06-30,carol,09:00:00,09:50:00,0.83,0:50,1\r\n"
                            "2026-07-01,alice,10:00:00,12:15:00,2.25,2:15,1\r\n"
                            "2026-07-01,bob,13:00:00,14:20:00,1.33,1:20,1\r\n"
                            "2026-07-02,carol,09:00:00,着席中,2.67,2:40,1\r\n"
                            "2026-07-03,alice,09:00:00,18:00:00,9.00,9:00,1\r\n"
                            "2026-07-05,bob,22:30:00,2026-07-06 01:00:00,2.50,2:30,1\r\n"}},
        {{"from", "2026-06-30"},
         {"to", "2026-07-05"},
         {"user", "bob"},
         {"note", "2026-06-30 〜 2026-07-05（bob）: 2件"},
         {"days", 2},
         {"weeks", {{week, "bob", "2", "3h 50m", "2"}}},
         {"months", {{"2026-07", "bob", "2", "3h 50m", "2"}}},
         {"totals", {{"bob", "2", "3h 50m", "2"}}},
         {"csv", csv_head + "2026-07-01,bob,13:00:00,14:20:00,1.33,1:20,1\r\n"
                            "2026-07-05,bob,22:30:00,2026-07-06 01:00:00,2.50,2:30,1\r\n"}},
    });
    const auto r = test::run_program(
        {"node", (BROWSER_DIR / "dashboard_check.mjs").string(), "report", page, json{{"cases", cases}}.dump()},
        BROWSER_DIR, "", {}, 180);
    EXPECT_EQ(r.exit_code, 0) << "stdout:\n" << r.out << "\nstderr:\n" << r.err;
}

TEST_F(DashboardInBrowser, LongIdsKeepSevenEqualColumns) {
    // Days of the current month up to today, each with several long sign-in ids.
    int days = 0;
    for (int d = 1; d <= today_.day && days < 5; ++d, ++days) {
        const std::string date = this_month() + fmt::format("-{:02d}", d);
        for (int u = 0; u < 6; ++u)
            worked(fmt::format("someone.with.a.rather.long.sign.in.name.{}@branch-office.example.co.jp", u), date,
                   "09:00:00", "10:00:00");
    }
    check("columns", {{"today", today()}, {"longDays", days}});
}

// The combined gallery: today at load, another day on a click, a day before the window says so.
TEST_F(DashboardInBrowser, TeamGalleryFollowsTheCalendar) {
    const DateTime other_day = today_.day > 1 ? add_days(today_, -1) : add_days(today_, 1);
    const std::string other = date_str(other_day), old = date_str(add_days(today_, -20));
    // A real picture: alice's shot has a fetched thumbnail, bob's exists only on his machine, carol's (this
    // machine's own) has no thumbnail but can be reached.
    Image img(640, 360, 3);
    for (size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = static_cast<uint8_t>(i * 7);
    test::write_text("data/screenshots/carol_1100.jpg", compress_jpeg(img));
    test::write_text("data/records/shots/alice_0905.thumb.jpg", make_thumbnail("data/screenshots/carol_1100.jpg"));
    const struct {
        const char* user;
        std::string date;
        const char* hms;
        std::string path;
        int monitor;
    } shots[] = {
        {"alice", today(), "09:05:00", "/home/alice/data/screenshots/alice_0905.jpg", 0},
        {"bob", today(), "10:10:00", "/home/bob/data/screenshots/bob#1_1010.jpg", 0},
        {"carol", today(), "11:00:00", (fs::current_path() / "data/screenshots/carol_1100.jpg").string(), 1},
        {"bob", other, "09:30:00", "/home/bob/data/screenshots/bob_0930.jpg", 0},
        {"alice", old, "09:30:00", "/home/alice/data/screenshots/alice_old.jpg", 0},
    };
    for (const auto& shot : shots) {
        const int64_t id = storage_->start_session(shot.user, on(shot.date, "09:00:00"));
        storage_->add_screenshot(id, on(shot.date, shot.hms), shot.path, "", shot.monitor, 0.5);
        storage_->end_session(id, on(shot.date, "12:00:00"));
    }
    check("gallery",
          {{"today", today()},
           {"other", other},
           {"old", old},
           {"users", {"alice", "bob", "carol"}},
           {"times", {"09:05 / mon0", "10:10 / mon0", "11:00 / mon1"}},
           {"missing", "bob#1_1010.jpg"}},
          TeamGallery{7, "data/records/shots"});
}

// A day of a large team: the first cards and rows are drawn at load, the rest as the page is scrolled to them.
TEST_F(DashboardInBrowser, LargeDayDrawsTheRestOnScroll) {
    const int64_t id = storage_->start_session("alice", on(today(), "08:00:00"));
    int shots = 0;
    for (int h = 8; h < 11; ++h)
        for (int s = 0; s < 250; ++s, ++shots)
            storage_->add_screenshot(id,
                                     on(today(), fmt::format("{:02d}:{:02d}:{:02d}", h, s / 60 * 10, s % 60).c_str()),
                                     fmt::format("/home/alice/s{}.jpg", shots), "", 0, 0.5);
    storage_->end_session(id, on(today(), "16:00:00"));
    const int users = 70;
    for (int u = 1; u < users; ++u) worked(fmt::format("user{:03d}", u), today(), "09:00:00", "10:00:00");
    // At load: two parts of 240 shots (the third hour waits) and 60 of each list.
    check("largeDay",
          {{"today", today()}, {"shots", shots}, {"users", users}, {"shotsAtLoad", 480}, {"listAtLoad", 60}},
          TeamGallery{});
}

TEST_F(DashboardInBrowser, OldDataWidensTheRangeBack) {
    const std::string old_month = dashboard::month_add(this_month(), -30);
    worked("erin", old_month + "-15", "09:00:00", "10:00:00");
    check("range", {{"today", today()},
                    {"oldMonth", old_month},
                    {"oldDate", old_month + "-15"},
                    {"oldBadge", "1h"},
                    {"monthsBack", 30}});
}

}  // namespace
}  // namespace nordvella
