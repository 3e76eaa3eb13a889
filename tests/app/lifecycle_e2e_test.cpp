// The built program's whole life as a user's desktop sees it: a second start in the same folder, the ways the
// program is ended from outside, and how long quitting may take.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>

#include "core/storage.hpp"
#include "support/fixtures.hpp"

namespace nordvella {
namespace {

using test::BackgroundProgram;
namespace fs = std::filesystem;

const std::map<std::string, std::string> HEADLESS = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}};

class Lifecycle : public ::testing::Test {
protected:
    std::vector<SessionRow> sessions() {
        Storage s((dir_ / "data/nordvella.db").string());
        return s.all_sessions();
    }
    std::string log_text() { return test::read_text(dir_ / "data/logs/nordvella.log"); }
    static bool printed(BackgroundProgram& p, const std::string& text, double timeout = 30) {
        return BackgroundProgram::eventually([&] { return p.out().find(text) != std::string::npos; }, timeout);
    }
    test::TempDir dir_;
};

TEST_F(Lifecycle, SecondStartInTheSameFolderIsRefusedAndTouchesNothing) {
    BackgroundProgram first({test::nordvella_binary(), "--no-tray"}, dir_.path(), HEADLESS);
    first.write_stdin("s\n");
    ASSERT_TRUE(printed(first, "着席しました"));

    for (const auto& args : std::vector<std::vector<std::string>>{{"--no-tray"}, {"--sync-now"}, {}}) {
        std::vector<std::string> argv{test::nordvella_binary()};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto r = test::run_program(argv, dir_.path(), "s\nq\n", HEADLESS, 60);
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("Nordvella はこのフォルダですでに起動しています: " + fs::absolute(dir_.path()).string()),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.out.find("着席しました"), std::string::npos);
    }
    // The first run's session is still open: nobody "repaired" it.
    auto rows = sessions();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FALSE(rows[0].end_ts.has_value());
    EXPECT_EQ(log_text().find("修復しました"), std::string::npos);

    // One-shot commands that never open the records still run, and the self-test locks a folder of its own.
    EXPECT_EQ(test::run_program({test::nordvella_binary(), "--check"}, dir_.path(), "", HEADLESS).exit_code, 0);
    const auto selftest = test::run_program({test::nordvella_binary(), "--selftest"}, dir_.path(), "", HEADLESS, 120);
    EXPECT_EQ(selftest.exit_code, 0) << selftest.err;

    first.write_stdin("q\n");
    ASSERT_EQ(first.wait(30), 0);
    rows = sessions();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].end_ts.has_value());

    // The lock went with the first run: the next start works.
    const auto next = test::run_program({test::nordvella_binary(), "--no-tray"}, dir_.path(), "q\n", HEADLESS, 60);
    EXPECT_EQ(next.exit_code, 0) << next.err;
}

TEST_F(Lifecycle, KilledRunLeavesNoLockBehind) {
    BackgroundProgram first({test::nordvella_binary(), "--no-tray"}, dir_.path(), HEADLESS);
    ASSERT_TRUE(printed(first, "> "));
    first.signal(SIGKILL);
    first.wait(10);
    const auto r = test::run_program({test::nordvella_binary(), "--no-tray"}, dir_.path(), "q\n", HEADLESS, 60);
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace
}  // namespace nordvella
