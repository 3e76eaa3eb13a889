#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/records/storage.hpp"
#include "core/reports/report.hpp"
#include "support/fixtures.hpp"

namespace nordvella {
namespace {

namespace fs = std::filesystem;
using namespace report;
using test::read_text;
using test::write_text;
using ::testing::HasSubstr;
using ::testing::Not;

std::string decode_base64(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t buf = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=') break;
        const size_t v = alphabet.find(c);
        if (v == std::string::npos) throw std::runtime_error("not base64");
        buf = buf << 6 | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>(buf >> bits & 0xFF);
        }
    }
    return out;
}

TEST(ReportFormat, Durations) {
    const std::pair<int64_t, const char*> cases[] = {{0, "0秒"},
                                                     {59, "59秒"},
                                                     {60, "1分0秒"},
                                                     {3600, "1時間0分0秒"},
                                                     {3725, "1時間2分5秒"},
                                                     {90061, "25時間1分1秒"}};
    for (const auto& [sec, text] : cases) EXPECT_EQ(fmt_duration(sec), text) << sec;
}

TEST(ReportFormat, TimeStampsShownAsStored) {
    EXPECT_EQ(ts_str(std::string("2026-06-01T09:00:00.123456")), "2026-06-01T09:00:00.123456");
    EXPECT_EQ(ts_str(std::nullopt), "—");
}

class ReportImages : public test::InTempDir {};

TEST_F(ReportImages, DataUriTypeFromExtensionAndExactBytes) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* prefix;
    } cases[] = {
        {"a.jpg", std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00", 11), "data:image/jpeg;base64,"},
        {"B.JPG", "f", "data:image/jpeg;base64,"},
        {"c.jpeg", "fo", "data:image/jpeg;base64,"},
        {"d.png", "foo", "data:image/png;base64,"},
        {"dir.v2/e", "foob", "data:image/;base64,"},
        {"empty.jpg", "", "data:image/jpeg;base64,"},
    };
    for (const auto& c : cases) {
        write_text(c.name, c.bytes);
        const auto uri = encode_image_b64(c.name);
        ASSERT_TRUE(uri) << c.name;
        ASSERT_EQ(uri->rfind(c.prefix, 0), 0u) << *uri;
        const std::string b64 = uri->substr(std::string(c.prefix).size());
        EXPECT_EQ(b64.size() % 4, 0u) << b64;
        EXPECT_EQ(decode_base64(b64), c.bytes) << c.name;
    }
    EXPECT_EQ(*encode_image_b64("B.JPG"), "data:image/jpeg;base64,Zg==");
    EXPECT_EQ(*encode_image_b64("c.jpeg"), "data:image/jpeg;base64,Zm8=");
    EXPECT_EQ(*encode_image_b64("d.png"), "data:image/png;base64,Zm9v");
    EXPECT_FALSE(encode_image_b64("missing.jpg"));
    fs::create_directory("folder.jpg");
    EXPECT_FALSE(encode_image_b64("folder.jpg"));
}

class DailyReport : public test::InTempDir {
protected:
    void SetUp() override {
        InTempDir::SetUp();
        storage_ = std::make_unique<Storage>("data/nordvella.db");
    }
    void TearDown() override {
        storage_.reset();
        InTempDir::TearDown();
    }
    Storage& db() { return *storage_; }

private:
    std::unique_ptr<Storage> storage_;
};

TEST_F(DailyReport, EmptyDay) {
    const std::string path = generate_daily_report("2026-06-01", {}, {}, "data/_selftest/reports");
    EXPECT_EQ(path, (fs::current_path() / "data/_selftest/reports/report_2026-06-01.html").string());
    const std::string html = read_text(path);
    EXPECT_EQ(html.rfind("<!DOCTYPE html>\n<html lang=\"ja\">", 0), 0u);
    EXPECT_THAT(html, HasSubstr("<title>Nordvella 日次レポート 2026-06-01</title>"));
    EXPECT_THAT(html, HasSubstr("<h1>Nordvella 日次レポート</h1>"));
    EXPECT_THAT(html, ::testing::ContainsRegex("<p class=\"subtitle\">対象日: 2026-06-01 &nbsp;\\|&nbsp; 生成: "
                                               "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}</p>"));
    EXPECT_THAT(html, HasSubstr("<div class=\"kpi-label\">稼働合計</div><div class=\"kpi-value\">0秒</div>"
                                "<div class=\"kpi-sub\">(0秒)</div>"));
    EXPECT_THAT(html, HasSubstr("<div class=\"kpi-label\">セッション数</div><div class=\"kpi-value\">0</div>"
                                "<div class=\"kpi-sub\">回</div>"));
    EXPECT_THAT(html, HasSubstr("<div class=\"kpi-label\">スクリーンショット数</div><div class=\"kpi-value\">0</div>"
                                "<div class=\"kpi-sub\">枚</div>"));
    EXPECT_THAT(html,
                HasSubstr("<tr><td colspan=\"5\" style=\"text-align:center;color:#999;\">セッションなし</td></tr>"));
    EXPECT_THAT(html, HasSubstr("<p style=\"color:#999;text-align:center;\">スクリーンショットなし</p>"));
    EXPECT_THAT(html, HasSubstr("<th>#</th><th>担当者</th><th>開始</th><th>終了</th><th>稼働時間</th>"));
    EXPECT_THAT(html, ::testing::ContainsRegex("<footer>Generated by Nordvella &mdash; [0-9-]+ [0-9:]+</footer>"));
    // the three cards come in order, each after its comment
    const size_t kpi = html.find("<!-- KPI サマリー -->"), list = html.find("<!-- セッション一覧 -->"),
                 shots = html.find("<!-- スクリーンショット一覧 -->");
    EXPECT_LT(kpi, list);
    EXPECT_LT(list, shots);
    EXPECT_NE(shots, std::string::npos);
}

TEST_F(DailyReport, KeyFiguresAndSessionRows) {
    const int64_t a = db().start_session("staff01", parse_iso("2026-06-01T09:00:00"));
    db().end_session(a, parse_iso("2026-06-01T09:50:00"));
    const int64_t b = db().start_session("staff01", parse_iso("2026-06-01T13:00:00.250000"));
    db().end_session(b, parse_iso("2026-06-01T13:12:05.250000"));
    db().start_session("staff01", parse_iso("2026-06-01T15:00:00"));  // still open
    const std::string html =
        read_text(generate_daily_report("2026-06-01", db().get_sessions("2026-06-01"), {}, "reports"));
    EXPECT_THAT(html, HasSubstr("<div class=\"kpi-value\">1時間2分5秒</div><div class=\"kpi-sub\">(3725秒)</div>"));
    EXPECT_THAT(html, HasSubstr("<div class=\"kpi-value\">3</div><div class=\"kpi-sub\">回</div>"));
    EXPECT_THAT(html, HasSubstr("<tr><td>1</td><td>staff01</td><td>2026-06-01T09:00:00</td>"
                                "<td>2026-06-01T09:50:00</td><td>50分0秒</td></tr>"));
    EXPECT_THAT(html, HasSubstr("<tr><td>2</td><td>staff01</td><td>2026-06-01T13:00:00.250000</td>"
                                "<td>2026-06-01T13:12:05.250000</td><td>12分5秒</td></tr>"));
    EXPECT_THAT(html, HasSubstr("<tr><td>3</td><td>staff01</td><td>2026-06-01T15:00:00</td><td>—</td>"
                                "<td>0秒</td></tr>"));
    EXPECT_THAT(html, Not(HasSubstr("セッションなし")));
}

TEST_F(DailyReport, MissingUserAndEscaping) {
    SessionRow nobody;
    nobody.start_ts = "2026-06-01T09:00:00";
    nobody.duration_sec = 60;
    SessionRow odd = nobody;
    odd.user_id = "<b>\"x\" & y";
    const std::string html = read_text(generate_daily_report("2026-06-01<i>", {nobody, odd}, {}, "reports"));
    EXPECT_THAT(html, HasSubstr("<tr><td>1</td><td>—</td>"));
    EXPECT_THAT(html, HasSubstr("<td>&lt;b&gt;&quot;x&quot; &amp; y</td>"));
    EXPECT_THAT(html, HasSubstr("対象日: 2026-06-01&lt;i&gt; &nbsp;"));
    EXPECT_THAT(html, Not(HasSubstr("<b>")));
}

TEST_F(DailyReport, ScreenshotCards) {
    write_text("data/screenshots/shot1.JPG", std::string("\xFF\xD8\xFF\xD9", 4));
    const int64_t s = db().start_session("staff01", parse_iso("2026-06-01T09:00:00"));
    db().add_screenshot(s, parse_iso("2026-06-01T09:05:00"), "data/screenshots/shot1.JPG",
                        "gdrive:nordvella/screenshots/shot1.JPG?a=1&b=\"2\"", 0);
    db().add_screenshot(s, parse_iso("2026-06-01T09:15:00"), "data/screenshots/deleted.jpg", "", 0);
    db().add_screenshot(s, parse_iso("2026-06-01T09:25:00"), "", "", 0);
    const std::string html =
        read_text(generate_daily_report("2026-06-01", {}, db().get_screenshots("2026-06-01"), "reports"));

    EXPECT_THAT(html, HasSubstr("<div class=\"kpi-value\">3</div><div class=\"kpi-sub\">枚</div>"));
    EXPECT_THAT(html,
                HasSubstr("<img src=\"data:image/jpeg;base64,/9j/2Q==\" alt=\"screenshot 2026-06-01T09:05:00\" "
                          "style=\"width:100%;height:160px;object-fit:cover;border-radius:4px;display:block;\">"));
    EXPECT_THAT(
        html, HasSubstr("<a href=\"gdrive:nordvella/screenshots/shot1.JPG?a=1&amp;b=&quot;2&quot;\" "
                        "target=\"_blank\" rel=\"noopener\" style=\"color:#0066cc;font-size:11px;\">Driveで開く</a>"));
    // a deleted file: placeholder, still its time and name, local only
    const std::string placeholder =
        "<div style=\"width:100%;height:160px;background:#ddd;border-radius:4px;display:flex;align-items:center;"
        "justify-content:center;color:#999;font-size:12px;\">画像なし</div>";
    EXPECT_THAT(html, HasSubstr(placeholder +
                                "<p style=\"margin:6px 0 2px;font-size:11px;color:#555;word-break:break-all;\">"
                                "2026-06-01T09:15:00</p><p style=\"margin:0 0 4px;font-size:10px;color:#aaa;"
                                "word-break:break-all;\">deleted.jpg</p><span style=\"color:#ccc;font-size:11px;\">"
                                "ローカルのみ</span></div>\n"));
    // no path: placeholder and "—" for the name
    EXPECT_THAT(html, HasSubstr("2026-06-01T09:25:00</p><p style=\"margin:0 0 4px;font-size:10px;color:#aaa;"
                                "word-break:break-all;\">—</p>"));
    EXPECT_THAT(html, Not(HasSubstr("スクリーンショットなし")));
}

TEST_F(DailyReport, SecondCallReplacesThePage) {
    SessionRow r;
    r.user_id = "first-run";
    r.start_ts = "2026-06-01T09:00:00";
    generate_daily_report("2026-06-01", {r}, {}, "reports");
    r.user_id = "second-run";
    const std::string path = generate_daily_report("2026-06-01", {r}, {}, "reports");
    const std::string html = read_text(path);
    EXPECT_THAT(html, HasSubstr("second-run"));
    EXPECT_THAT(html, Not(HasSubstr("first-run")));
    EXPECT_EQ(std::distance(fs::directory_iterator("reports"), fs::directory_iterator()), 1);
}

TEST_F(DailyReport, UnwritableFolderFails) {
    write_text("reports", "a file in the folder's place");
    EXPECT_ANY_THROW(generate_daily_report("2026-06-01", {}, {}, "reports/sub"));
}

}  // namespace
}  // namespace nordvella
