#include "core/reports/report.hpp"

#include <cstdio>
#include <filesystem>
#include <iterator>

#include <fmt/format.h>

#include "core/reports/htmlpage.hpp"
#include "core/util/textutil.hpp"
#include "core/util/timeutil.hpp"

namespace nordvella {

namespace fs = std::filesystem;

namespace report {

namespace {

const char* const CSS =
    "*,*::before,*::after{box-sizing:border-box;margin:0;padding:0}\n"
    "body{font-family:-apple-system,BlinkMacSystemFont,\"Segoe UI\",\"Hiragino Sans\",\"Noto Sans JP\",sans-serif;"
    "background:#f5f7fa;color:#333;padding:24px 16px}\n"
    ".container{max-width:960px;margin:0 auto}\n"
    "h1{font-size:22px;font-weight:700;color:#1a1a2e;margin-bottom:4px}\n"
    ".subtitle{font-size:13px;color:#888;margin-bottom:24px}\n"
    ".card{background:#fff;border-radius:12px;padding:20px 24px;margin-bottom:20px;"
    "box-shadow:0 2px 8px rgba(0,0,0,.06)}\n"
    ".card h2{font-size:15px;font-weight:600;color:#444;margin-bottom:14px;border-left:4px solid #4f86f7;"
    "padding-left:10px}\n"
    ".kpi{display:flex;gap:20px;flex-wrap:wrap}\n"
    ".kpi-item{background:#f0f4ff;border-radius:8px;padding:14px 20px;min-width:160px}\n"
    ".kpi-label{font-size:11px;color:#777;margin-bottom:4px}\n"
    ".kpi-value{font-size:26px;font-weight:700;color:#2c4bff}\n"
    ".kpi-sub{font-size:11px;color:#999;margin-top:2px}\n"
    "table{width:100%;border-collapse:collapse;font-size:13px}\n"
    "th{background:#f5f7fa;text-align:left;padding:8px 10px;font-weight:600;color:#555;"
    "border-bottom:2px solid #e0e4ef}\n"
    "td{padding:8px 10px;border-bottom:1px solid #f0f0f5}\n"
    "tr:last-child td{border-bottom:none}\n"
    "tr:hover td{background:#fafbff}\n"
    ".shots-grid{display:grid;grid-template-columns:repeat(auto-fill,minmax(180px,1fr));gap:12px}\n"
    "footer{text-align:center;font-size:11px;color:#bbb;margin-top:32px}\n";

void put_esc(std::string& out, std::string_view s) { append_html_escaped(out, s); }

// The whole file; nothing when it cannot be opened or read (a folder opens but does not read).
std::optional<std::string> read_bytes(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return std::nullopt;
    std::string bytes;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) return std::nullopt;
    return bytes;
}

}  // namespace

std::string fmt_duration(int64_t seconds) {
    const bool neg = seconds < 0;
    const uint64_t a = neg ? uint64_t(0) - uint64_t(seconds) : uint64_t(seconds);
    const uint64_t h = a / 3600, m = a % 3600 / 60, s = a % 60;
    std::string out = neg ? "-" : "";
    if (h != 0) out += fmt::format("{}時間", h);
    if (m != 0 || h != 0) out += fmt::format("{}分", m);
    out += fmt::format("{}秒", s);
    return out;
}

std::string ts_str(const std::optional<std::string>& value) {
    if (!value || value->empty()) return "—";
    return *value;
}

std::optional<std::string> encode_image_b64(const std::string& path) {
    try {
        const auto bytes = read_bytes(path);
        if (!bytes) return std::nullopt;
        const std::string file = fs::path(path).filename().string();
        const size_t dot = file.rfind('.');
        const std::string ext = dot == std::string::npos ? std::string() : to_lower_ascii(file.substr(dot + 1));
        std::string uri = "data:image/";
        uri += ext == "jpg" || ext == "jpeg" ? "jpeg" : ext;
        uri += ";base64,";
        append_base64(uri, *bytes);
        return uri;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace report

std::string generate_daily_report(const std::string& date, const std::vector<SessionRow>& sessions,
                                  const std::vector<ScreenshotRow>& shots, const std::string& out_dir) {
    using namespace report;
    fs::create_directories(out_dir);

    int64_t total = 0;
    for (const auto& s : sessions) total += s.duration_sec.value_or(0);
    const std::string total_text = fmt_duration(total);

    std::string rows;
    for (size_t i = 0; i < sessions.size(); ++i) {
        const SessionRow& s = sessions[i];
        fmt::format_to(std::back_inserter(rows), "<tr><td>{}</td><td>", i + 1);
        put_esc(rows, s.user_id.empty() ? std::string_view("—") : std::string_view(s.user_id));
        rows += "</td><td>";
        put_esc(rows, ts_str(s.start_ts));
        rows += "</td><td>";
        put_esc(rows, ts_str(s.end_ts));
        rows += "</td><td>";
        rows += fmt_duration(s.duration_sec.value_or(0));
        rows += "</td></tr>\n";
    }
    if (sessions.empty())
        rows = "<tr><td colspan=\"5\" style=\"text-align:center;color:#999;\">セッションなし</td></tr>\n";

    std::string cards;
    for (const auto& shot : shots) {
        const std::string ts_text = ts_str(shot.ts);
        cards +=
            "<div style=\"background:#fff;border:1px solid #e0e0e0;border-radius:8px;padding:8px;"
            "box-shadow:0 1px 3px rgba(0,0,0,.08);\">";
        std::optional<std::string> uri;
        if (!shot.path.empty()) uri = encode_image_b64(shot.path);
        if (uri) {
            cards += "<img src=\"";
            cards += *uri;
            cards += "\" alt=\"screenshot ";
            put_esc(cards, ts_text);
            cards += "\" style=\"width:100%;height:160px;object-fit:cover;border-radius:4px;display:block;\">";
        } else {
            cards +=
                "<div style=\"width:100%;height:160px;background:#ddd;border-radius:4px;display:flex;"
                "align-items:center;justify-content:center;color:#999;font-size:12px;\">画像なし</div>";
        }
        cards += "<p style=\"margin:6px 0 2px;font-size:11px;color:#555;word-break:break-all;\">";
        put_esc(cards, ts_text);
        cards += "</p><p style=\"margin:0 0 4px;font-size:10px;color:#aaa;word-break:break-all;\">";
        put_esc(cards, shot.path.empty() ? std::string("—") : fs::path(shot.path).filename().string());
        cards += "</p>";
        if (!shot.drive_url.empty()) {
            cards += "<a href=\"";
            put_esc(cards, shot.drive_url);
            cards += "\" target=\"_blank\" rel=\"noopener\" style=\"color:#0066cc;font-size:11px;\">Driveで開く</a>";
        } else {
            cards += "<span style=\"color:#ccc;font-size:11px;\">ローカルのみ</span>";
        }
        cards += "</div>\n";
    }
    if (shots.empty()) cards = "<p style=\"color:#999;text-align:center;\">スクリーンショットなし</p>\n";

    const DateTime now = now_local();
    const std::string generated = date_str(now) + " " + hms_str(now);
    const std::string date_html = html_escape(date);

    std::string page;
    page.reserve(rows.size() + cards.size() + 4096);
    page +=
        "<!DOCTYPE html>\n<html lang=\"ja\">\n<head>\n<meta charset=\"UTF-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"
        "<title>Nordvella 日次レポート ";
    page += date_html;
    page += "</title>\n<style>\n";
    page += CSS;
    page +=
        "</style>\n</head>\n<body>\n<div class=\"container\">\n<h1>Nordvella 日次レポート</h1>\n"
        "<p class=\"subtitle\">対象日: ";
    page += date_html;
    page += " &nbsp;|&nbsp; 生成: ";
    page += generated;
    page += "</p>\n\n<!-- KPI サマリー -->\n<div class=\"card\">\n<h2>稼働サマリー</h2>\n<div class=\"kpi\">\n";
    fmt::format_to(
        std::back_inserter(page),
        "<div class=\"kpi-item\"><div class=\"kpi-label\">稼働合計</div><div class=\"kpi-value\">{}</div>"
        "<div class=\"kpi-sub\">({}秒)</div></div>\n"
        "<div class=\"kpi-item\"><div class=\"kpi-label\">セッション数</div><div class=\"kpi-value\">{}</div>"
        "<div class=\"kpi-sub\">回</div></div>\n"
        "<div class=\"kpi-item\"><div class=\"kpi-label\">スクリーンショット数</div>"
        "<div class=\"kpi-value\">{}</div><div class=\"kpi-sub\">枚</div></div>\n",
        total_text, total, sessions.size(), shots.size());
    page +=
        "</div>\n</div>\n\n<!-- セッション一覧 -->\n<div class=\"card\">\n<h2>セッション一覧</h2>\n<table>\n"
        "<thead><tr><th>#</th><th>担当者</th><th>開始</th><th>終了</th><th>稼働時間</th></tr></thead>\n<tbody>\n";
    page += rows;
    page +=
        "</tbody>\n</table>\n</div>\n\n<!-- スクリーンショット一覧 -->\n<div class=\"card\">\n"
        "<h2>スクリーンショット一覧</h2>\n<div class=\"shots-grid\">\n";
    page += cards;
    page += "</div>\n</div>\n\n<footer>Generated by Nordvella &mdash; ";
    page += generated;
    page += "</footer>\n</div>\n</body>\n</html>\n";
    return write_page_file(out_dir, "report_" + date + ".html", page);
}

}  // namespace nordvella
