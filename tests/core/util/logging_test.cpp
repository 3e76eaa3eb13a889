#include "core/util/logging.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "support/fixtures.hpp"

namespace nordvella {
namespace {

namespace fs = std::filesystem;

class FileLog : public ::testing::Test {
protected:
    void TearDown() override { detail::reset_logging(); }
    test::TempDir dir_;
};

TEST_F(FileLog, LinesCarryTimeLevelAndLoggerName) {
    add_file_logging(dir_.str());
    get_logger("nordvella.app")->info("起動 {}", 1);
    get_logger("src.sync")->warn("w");
    get_logger("src.sync")->error("e");
    get_logger("src.sync")->debug("hidden");
    const std::string text = test::read_text(dir_ / "nordvella.log");
    const std::regex line(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} \[(INFO|WARNING|ERROR)\] [a-z.]+: .*)");
    std::istringstream in(text);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, line)) << l;
    EXPECT_NE(lines[0].find("[INFO] nordvella.app: 起動 1"), std::string::npos);
    EXPECT_NE(lines[1].find("[WARNING] src.sync: w"), std::string::npos);
    EXPECT_NE(lines[2].find("[ERROR] src.sync: e"), std::string::npos);
}

TEST_F(FileLog, RotatesBeforeALineWouldReachTheLimit) {
    // Every line here is 24 (time) + "[INFO] t: " (10) + 9 + newline = 44 bytes.
    const size_t line_bytes = 44;
    add_file_logging(dir_.str(), 3 * line_bytes + 1, 3);
    auto log = get_logger("t");
    for (int i = 0; i < 3; ++i) log->info("line-{:04d}", i);
    EXPECT_FALSE(fs::exists(dir_ / "nordvella.log.1"));
    EXPECT_EQ(fs::file_size(dir_ / "nordvella.log"), 3 * line_bytes);
    log->info("line-{:04d}", 3);  // would make it reach 4 * 44 > limit
    ASSERT_TRUE(fs::exists(dir_ / "nordvella.log.1"));
    EXPECT_EQ(fs::file_size(dir_ / "nordvella.log.1"), 3 * line_bytes);
    EXPECT_EQ(fs::file_size(dir_ / "nordvella.log"), line_bytes);
    for (int i = 4; i < 30; ++i) log->info("line-{:04d}", i);
    EXPECT_TRUE(fs::exists(dir_ / "nordvella.log.3"));
    EXPECT_FALSE(fs::exists(dir_ / "nordvella.log.4"));
    // The newest lines are in the current file, the older ones moved along.
    EXPECT_NE(test::read_text(dir_ / "nordvella.log").find("line-0029"), std::string::npos);
    EXPECT_NE(test::read_text(dir_ / "nordvella.log.1").find("line-0026"), std::string::npos);
}

TEST_F(FileLog, RotationLimitCountsTheExactByte) {
    // A limit equal to the size two lines would reach rotates before the second line.
    add_file_logging(dir_.str(), 2 * 44, 3);
    auto log = get_logger("t");
    log->info("line-0000");
    log->info("line-0001");
    EXPECT_TRUE(fs::exists(dir_ / "nordvella.log.1"));
}

TEST_F(FileLog, AppendsAcrossRuns) {
    add_file_logging(dir_.str());
    get_logger("t")->info("first");
    detail::reset_logging();
    add_file_logging(dir_.str());
    get_logger("t")->info("second");
    const std::string text = test::read_text(dir_ / "nordvella.log");
    EXPECT_LT(text.find("first"), text.find("second"));
}

TEST(LogDetails, CarryTheFailuresTypeAndText) {
    test::LogCapture cap;
    try {
        throw std::runtime_error("disk full");
    } catch (...) {
        log_with_details(get_logger("nordvella.app"), spdlog::level::err, "records アップロードに失敗");
    }
    const auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[ERROR] nordvella.app: records アップロードに失敗\nstd::runtime_error: disk full");
}

TEST(LogText, QuotedFormLooksLikeARepr) {
    EXPECT_EQ(repr_text("abc"), "'abc'");
    EXPECT_EQ(repr_text(""), "''");
    EXPECT_EQ(repr_text("it's"), "\"it's\"");
    EXPECT_EQ(repr_text("a'\"b"), "'a\\'\"b'");
    EXPECT_EQ(repr_text("c:\\x"), "'c:\\\\x'");
    EXPECT_STREQ(py_bool(true), "True");
    EXPECT_STREQ(py_bool(false), "False");
}

}  // namespace
}  // namespace nordvella
