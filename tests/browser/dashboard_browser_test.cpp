// Writes dashboards with the real page builder from real records and drives them in headless Chromium
// (tests/browser/dashboard_check.mjs through playwright-core, installed from the lock file when missing).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/reports/dashboard.hpp"
#include "core/records/storage.hpp"
#include "support/fixtures.hpp"

namespace nordvella {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path BROWSER_DIR = fs::path(NORDVELLA_SOURCE_DIR) / "tests" / "browser";

// Installs playwright-core once; concurrent test processes wait for the first one.
void ensure_playwright() {
    const fs::path marker = BROWSER_DIR / "node_modules" / "playwright-core" / "package.json";
    if (fs::exists(marker)) return;
    const std::string lock_path = (fs::temp_directory_path() / "nordvella-browser-npm.lock").string();
    const int fd = ::open(lock_path.c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    if (!fs::exists(marker)) {
        const auto r = test::run_program({"npm", "ci", "--no-audit", "--no-fund", "--ignore-scripts"}, BROWSER_DIR,
                                         "", {}, 240);
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    }
    ::flock(fd, LOCK_UN);
    ::close(fd);
    ASSERT_TRUE(fs::exists(marker)) << "playwright-core is not installed in " << BROWSER_DIR;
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

    // Writes the page as the aggregation does and runs one scenario of the browser check on it.
    void check(const std::string& scenario, const json& facts) {
        const std::string page =
            generate_dashboard(storage_->summarize_sessions(), "data/dashboard", storage_->get_screenshots(date_str(today_)),
                               0.02, storage_->all_sessions(), "08:00", "21:00", 28800, true);
        const auto r = test::run_program({"node", (BROWSER_DIR / "dashboard_check.mjs").string(), scenario, page,
                                          facts.dump()},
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
    storage_->start_session("carol", on(today(), "08:00:00"));  // still seated
    worked("dave", other, "13:00:00", "13:45:00");
    storage_->add_screenshot(std::nullopt, on(today(), "09:05:00"), "data/screenshots/a.jpg", "", 0, 0.01);

    check("today", {{"today", today()},
                    {"todayBadge", "3h 30m"},
                    {"todayUsers", {"bob", "alice", "carol"}},
                    {"todayUserTotals", {"2h 30m", "1h", "0s"}},
                    {"todayLines", {"着席10:00 → 12:30 （2h 30m）", "着席09:00 → 10:00 （1h）", "着席08:00 → （着席中） （0s）"}},
                    {"other", other},
                    {"otherBadge", "45m"},
                    {"otherUsers", {"dave"}},
                    {"otherLines", {"着席13:00 → 13:45 （45m）"}},
                    {"stat", "この月の稼働日: 2日 ／ 合計 4h 15m"}});
}

TEST_F(DashboardInBrowser, EmptyRecordsShowTheCurrentMonth) { check("empty", {{"today", today()}}); }

TEST_F(DashboardInBrowser, ScriptLikeUserIdsStayText) {
    const std::vector<std::string> users = {"</script><script>window.__pwned=1</script>", "<!--<script>x",
                                            "<b>bold</b>&amp;"};
    worked(users[0], today(), "08:00:00", "10:00:00");
    worked(users[1], today(), "10:00:00", "11:00:00");
    worked(users[2], today(), "11:00:00", "11:01:00");
    check("hostile", {{"today", today()}, {"todayUsers", users}});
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
