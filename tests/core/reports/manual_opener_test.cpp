// ctest-labels: threads
#include "core/reports/manual.hpp"
#include "core/util/opener.hpp"
#include "support/fake_commands.hpp"
#include "support/fixtures.hpp"

namespace nordvella {
namespace {

using test::FakeCommandDir;
using test::InTempDir;
using test::LogCapture;
using test::read_text;
using test::ScopedEnv;
using test::write_text;
namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Only the fake programs of the test are on the search path, and no browser is named in the environment.
class OpenerTest : public InTempDir {
protected:
    void SetUp() override {
        InTempDir::SetUp();
        cwd_ = fs::canonical(fs::current_path());
        path_ = std::make_unique<ScopedEnv>("PATH", fake_.path_with());
    }
    void TearDown() override {
        path_.reset();
        InTempDir::TearDown();
    }

    FakeCommandDir fake_;
    fs::path cwd_;
    ScopedEnv browser_{"BROWSER", std::nullopt};
    std::unique_ptr<ScopedEnv> path_;
    LogCapture log_;
};

TEST_F(OpenerTest, HandsTargetsToTheDesktopOpener) {
    fake_.add_recorder("xdg-open");
    write_text("data/dashboard/dashboard.html", "<html></html>");
    fs::create_directories("real/folder");
    write_text("real/folder/page.html", "x");
    fs::create_directory_symlink("real/folder", "link");

    const struct {
        std::string target, expected;
    } cases[] = {
        {"https://example.invalid/a b?x=1&y='2';$(id)", "https://example.invalid/a b?x=1&y='2';$(id)"},
        {"data/dashboard/dashboard.html", (cwd_ / "data/dashboard/dashboard.html").string()},
        {"./data/../data/dashboard/dashboard.html", (cwd_ / "data/dashboard/dashboard.html").string()},
        {"link/page.html", (cwd_ / "real/folder/page.html").string()},
        // A file that does not exist is still handed over; the opener reports it in its own way.
        {"missing/-x.html", (cwd_ / "missing/-x.html").string()},
        {(cwd_ / "link/page.html").string(), (cwd_ / "real/folder/page.html").string()},
    };
    for (const auto& c : cases) {
        const size_t before = fake_.calls("xdg-open").size();
        open_path(c.target);
        const auto calls = fake_.wait_for_calls("xdg-open", before + 1);
        ASSERT_EQ(calls.size(), before + 1) << c.target;
        EXPECT_EQ(calls.back(), Args{c.expected}) << c.target;
    }
    EXPECT_FALSE(log_.contains("nordvella.opener"));
}

TEST_F(OpenerTest, FallsBackToTheBrowserWithAFileUri) {
    fake_.add_recorder("x-www-browser");
    write_text("資料 1.html", "x");
    open_path("資料 1.html");
    const auto calls = fake_.wait_for_calls("x-www-browser", 1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], Args{"file://" + cwd_.string() + "/%E8%B3%87%E6%96%99%201.html"});
    const auto warnings = log_.matching("[WARNING] nordvella.opener: ネイティブのオープンに失敗(");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("xdg-open"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find("); x-www-browser にフォールバック"), std::string::npos) << warnings[0];
    EXPECT_FALSE(log_.contains("[ERROR]"));
}

TEST_F(OpenerTest, BrowserVariableIsTriedFirst) {
    fake_.add_recorder("my-browser");
    fake_.add_recorder("x-www-browser");
    ScopedEnv browser("BROWSER", "missing-browser:my-browser --new-window %s:x-www-browser");
    open_path("https://example.invalid/");
    EXPECT_EQ(fake_.wait_for_calls("my-browser", 1), (std::vector<Args>{{"--new-window", "https://example.invalid/"}}));
    EXPECT_TRUE(log_.contains("; my-browser にフォールバック"));
    EXPECT_TRUE(fake_.calls("x-www-browser").empty());
}

TEST_F(OpenerTest, NothingToOpenWithOnlyLogs) {
    EXPECT_NO_THROW(open_path("page.html"));
    EXPECT_EQ(log_.count("[WARNING] nordvella.opener: ネイティブのオープンに失敗("), 1u);
    const auto errors = log_.matching("[ERROR] nordvella.opener: ファイル/URLを開けませんでした: page.html\n");
    ASSERT_EQ(errors.size(), 1u);
    // The line carries the failure's details.
    EXPECT_GT(errors[0].size(),
              std::string("[ERROR] nordvella.opener: ファイル/URLを開けませんでした: page.html\n").size());
}

TEST(FileUri, PercentEncodesEverythingButPlainCharacters) {
    const struct {
        std::string path, uri;
    } cases[] = {
        {"/a/b.html", "file:///a/b.html"},
        {"/a b/c#d?e%f.html", "file:///a%20b/c%23d%3Fe%25f.html"},
        {"/データ/ü", "file:///%E3%83%87%E3%83%BC%E3%82%BF/%C3%BC"},
        {"/keep-._~", "file:///keep-._~"},
        {"C:\\Users\\a b\\x.html", "file:///C:/Users/a%20b/x.html"},
    };
    for (const auto& c : cases) EXPECT_EQ(file_uri(c.path), c.uri) << c.path;
}

// ---------------------------------------------------------------------------------------------------------
// The manual page

TEST_F(OpenerTest, ManualIsWrittenAndReplaced) {
    const std::string path = write_manual();
    EXPECT_EQ(path, (cwd_ / "data/manual.html").string());
    const std::string html = read_text(path);
    EXPECT_EQ(html, manual_html());
    for (const char* text :
         {"<html lang=\"ja\">", "<meta charset=\"UTF-8\">",
          "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">",
          "<title>Nordvella 使い方</title>", "🪑 Nordvella の使い方", "class=\"steps\"",
          "<span class=\"tag\">着席</span>", "<span class=\"yes\">撮る：</span>",
          "<span class=\"no\">撮らない：</span>", "Nordvella — 運用コスト0円のPC稼働計測ツール", "#2fa86a"})
        EXPECT_NE(html.find(text), std::string::npos) << text;
    // Self-contained: nothing is fetched from elsewhere.
    for (const char* text : {"<script", "src=", "http:", "https:", "<link", "@import"})
        EXPECT_EQ(html.find(text), std::string::npos) << text;

    write_text(path, "edited by the user");
    EXPECT_EQ(write_manual(), path);
    EXPECT_EQ(read_text(path), manual_html());

    const std::string nested = write_manual("out/a/b");
    EXPECT_EQ(nested, (cwd_ / "out/a/b/manual.html").string());
    EXPECT_TRUE(fs::exists(nested));
}

TEST_F(OpenerTest, ManualThatCannotBeWrittenFails) {
    write_text("blocker", "a file where the folder should be");
    EXPECT_ANY_THROW(write_manual("blocker"));
    EXPECT_ANY_THROW(open_manual("blocker/sub"));
}

TEST_F(OpenerTest, OpenManualHandsThePageToTheOpener) {
    fake_.add_recorder("xdg-open");
    const std::string path = open_manual();
    EXPECT_EQ(path, (cwd_ / "data/manual.html").string());
    EXPECT_EQ(fake_.wait_for_calls("xdg-open", 1), (std::vector<Args>{{path}}));
}

TEST_F(OpenerTest, OpenManualWithoutBrowserStillWritesThePage) {
    const std::string path = open_manual();
    EXPECT_EQ(read_text(path), manual_html());
    EXPECT_TRUE(log_.contains("[ERROR] nordvella.opener: ファイル/URLを開けませんでした: " + path));
}

}  // namespace
}  // namespace nordvella
