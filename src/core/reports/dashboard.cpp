#include "core/reports/dashboard.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <map>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "core/capture/scheduler.hpp"
#include "core/delivery/http.hpp"
#include "core/delivery/sync.hpp"
#include "core/records/storage.hpp"
#include "core/reports/htmlpage.hpp"
#include "core/reports/worktime.hpp"
#include "core/util/textutil.hpp"

#ifndef NORDVELLA_PORTAL_URL
#define NORDVELLA_PORTAL_URL "https://portal.nordvella.example"
#endif

namespace nordvella {

namespace fs = std::filesystem;

namespace dashboard {

const std::string_view CSS =
    // page and summary
    "*{box-sizing:border-box;margin:0;padding:0}\n"
    "body{font-family:-apple-system,BlinkMacSystemFont,\"Segoe UI\",\"Hiragino Sans\",sans-serif;"
    "background:#f0f2f5;color:#1a1a2e;padding:24px}\n"
    "h1{font-size:1.6rem;margin-bottom:4px;color:#0d1b2a}\n"
    ".subtitle{color:#555;font-size:0.9rem;margin-bottom:14px}\n"
    ".adminnav{display:flex;flex-wrap:wrap;gap:10px;margin-bottom:26px}\n"
    ".adminnav a{background:#fff;border:1px solid #d7def0;border-radius:999px;padding:7px 15px;"
    "text-decoration:none;color:#2f4bd8;font-weight:bold;font-size:0.85rem;box-shadow:0 1px 3px rgba(0,0,0,0.05)}\n"
    ".adminnav a:hover{background:#eef1ff}\n"
    ".adminnav .home{background:#2f4bd8;color:#fff;border-color:#2f4bd8}\n"
    ".section{margin-bottom:40px}\n"
    ".section-title{font-size:1.1rem;font-weight:bold;color:#4361ee;margin-bottom:14px;padding-bottom:6px;"
    "border-bottom:2px solid #4361ee}\n"
    "table{width:100%;border-collapse:collapse;background:#fff;border-radius:10px;overflow:hidden;"
    "box-shadow:0 2px 8px rgba(0,0,0,0.08)}\n"
    "thead{background:#4361ee;color:#fff}\n"
    "th,td{padding:10px 14px;text-align:left;font-size:0.88rem}\n"
    "tbody tr:nth-child(even){background:#f7f8ff}\n"
    "tbody tr:hover{background:#eef0ff}\n"
    ".bar-cell{min-width:200px}\n"
    ".bar-wrap{display:flex;align-items:center;gap:8px}\n"
    ".bar-bg{flex:1;background:#e0e4ff;border-radius:4px;height:16px;overflow:hidden}\n"
    ".bar-fg{height:100%;border-radius:4px;background:linear-gradient(90deg,#4361ee,#7b8cff)}\n"
    ".bar-pct{font-size:0.8rem;font-weight:bold;color:#4361ee;min-width:38px;text-align:right}\n"
    ".empty{color:#999;font-style:italic;padding:16px}\n"
    "footer{margin-top:40px;text-align:center;font-size:0.78rem;color:#aaa}\n"
    // timeline (a team's page holds thousands of cards: those off screen are laid out only when scrolled to)
    ".tl-card{background:#fff;border-radius:10px;padding:16px 18px 20px;box-shadow:0 2px 8px rgba(0,0,0,0.08);"
    "margin-bottom:18px;content-visibility:auto;contain-intrinsic-size:auto 170px}\n"
    ".tl-head{font-weight:bold;font-size:0.95rem;color:#0d1b2a;margin-bottom:14px}\n"
    ".tl-head .total{font-weight:bold;color:#4361ee;margin-left:10px}\n"
    ".tl-head .uid{color:#777;font-weight:500}\n"
    ".tl-scroll{overflow-x:auto}\n"
    ".tl-inner{min-width:720px;position:relative}\n"
    ".tl-axis{position:relative;height:18px}\n"
    ".tl-axis .tick-label{position:absolute;transform:translateX(-50%);font-size:0.72rem;color:#555;"
    "white-space:nowrap}\n"
    ".tl-track{position:relative;height:40px;margin:4px 0;background:#f7f8ff;border-radius:6px;"
    "border:1px solid #e6e9f5}\n"
    ".tl-grid{position:absolute;top:0;bottom:0;width:1px;background:#e2e6f3}\n"
    ".tl-grid.hour-major{background:#ccd3ec}\n"
    ".tl-block{position:absolute;top:6px;bottom:6px;background:linear-gradient(180deg,#b7ecc8,#86d6a0);"
    "border:1px solid #6cc98a;border-radius:3px;min-width:3px;box-shadow:0 1px 2px rgba(0,0,0,0.12)}\n"
    ".tl-block:hover{filter:brightness(1.05)}\n"
    ".tl-legend{font-size:0.74rem;color:#666;margin-top:8px}\n"
    ".tl-legend .swatch{display:inline-block;width:14px;height:10px;background:#86d6a0;border:1px solid #6cc98a;"
    "border-radius:2px;vertical-align:middle;margin-right:5px}\n"
    // session cards
    ".sess-grid{display:grid;grid-template-columns:repeat(auto-fill,minmax(230px,1fr));gap:12px}\n"
    ".sess{background:#fff;border-radius:8px;padding:10px 12px;box-shadow:0 1px 4px rgba(0,0,0,0.07);"
    "font-size:0.8rem;content-visibility:auto;contain-intrinsic-size:auto 58px}\n"
    ".sess .pair{display:flex;align-items:center;gap:6px;margin-bottom:4px}\n"
    ".sess .tag{background:#dbe7ff;color:#2354c7;font-weight:bold;font-size:0.74rem;border-radius:4px;"
    "padding:1px 8px}\n"
    ".sess .tag.out{background:#ffe1e1;color:#c0392b}\n"
    ".sess .arrow{color:#aaa}\n"
    ".sess .times{color:#1a1a2e;font-weight:600}\n"
    ".sess .dur{font-weight:bold;color:#4361ee}\n"
    ".sess .who{font-weight:bold;color:#2354c7;margin-bottom:4px;white-space:nowrap;overflow:hidden;"
    "text-overflow:ellipsis}\n"
    ".shot .why{font-size:0.7rem;color:#8a5a00;margin-top:3px}\n"
    // period report and who is working now
    ".rep-controls{display:flex;flex-wrap:wrap;gap:12px;align-items:center;margin-bottom:10px;font-size:0.88rem}\n"
    ".rep-controls input,.rep-controls select{padding:4px 6px;border:1px solid #c9d2f0;border-radius:6px}\n"
    ".rep-controls button{border:1px solid #4361ee;background:#4361ee;color:#fff;font-weight:bold;border-radius:8px;"
    "padding:6px 14px;cursor:pointer}\n"
    ".rep-note{font-size:0.82rem;color:#666;margin-bottom:10px}\n"
    ".rep-note.bad{color:#c0392b;font-weight:bold}\n"
    ".rep-h{font-size:0.95rem;font-weight:bold;color:#0d1b2a;margin:16px 0 8px}\n"
    ".status-seated{color:#0b7a3b;font-weight:bold}\n"
    ".status-away{color:#777}\n"
    ".warn{color:#c0392b;font-weight:bold}\n"
    // gallery
    ".hour-group{margin-bottom:18px}\n"
    ".hour-group .hour-label{font-weight:bold;font-size:0.9rem;color:#0d1b2a;margin:6px 0 10px;padding-left:8px;"
    "border-left:4px solid #4361ee}\n"
    ".gallery{display:grid;grid-template-columns:repeat(auto-fill,minmax(180px,1fr));gap:14px}\n"
    ".shot{background:#fff;border-radius:10px;overflow:hidden;box-shadow:0 2px 8px rgba(0,0,0,0.08)}\n"
    ".shot img{width:100%;height:120px;object-fit:cover;display:block;background:#eee}\n"
    ".shot .meta{padding:8px 10px;font-size:0.75rem;color:#555}\n"
    ".shot .ts{font-weight:600;color:#1a1a2e}\n"
    ".diff{display:inline-block;padding:1px 7px;border-radius:999px;font-weight:bold;font-size:0.72rem}\n"
    ".diff-low{background:#ffe3e3;color:#c92a2a}\n"
    ".diff-ok{background:#e3fcef;color:#0b7a3b}\n"
    // A team's day holds thousands of cards: groups off screen are laid out (and their images loaded) when seen.
    "#gallery-body .hour-group{content-visibility:auto;contain-intrinsic-size:auto 900px}\n"
    ".gallery-day{font-weight:bold;font-size:0.9rem;color:#0d1b2a;margin-bottom:10px}\n"
    ".day-line{font-weight:bold;font-size:0.9rem;color:#0d1b2a;margin-bottom:10px}\n"
    ".shot a{display:block}\n"
    ".shot .noimg{height:120px;background:#eee;display:flex;flex-direction:column;justify-content:center;"
    "align-items:center;gap:2px;padding:6px;font-size:0.72rem;color:#777;text-align:center;overflow:hidden}\n"
    ".shot .noimg .nm{word-break:break-all}\n"
    ".shot .uid{font-weight:bold;color:#2354c7;white-space:nowrap;overflow:hidden;text-overflow:ellipsis}\n"
    // calendar
    ".cal-wrap{background:#fff;border-radius:12px;padding:16px 18px 20px;box-shadow:0 2px 8px rgba(0,0,0,.08)}\n"
    ".cal-head{display:flex;align-items:center;justify-content:space-between;margin-bottom:10px}\n"
    ".cal-title{font-size:1.1rem;font-weight:800;color:#0d1b2a}\n"
    ".cal-nav button{border:1px solid #c9d2f0;background:#f5f7ff;color:#4361ee;font-weight:bold;border-radius:8px;"
    "padding:6px 14px;cursor:pointer;font-size:.9rem}\n"
    ".cal-nav button:disabled{opacity:.3;cursor:default}\n"
    ".cal-stat{font-size:.82rem;color:#666;margin-bottom:12px}\n"
    ".cal-grid{display:grid;grid-template-columns:repeat(7,minmax(0,1fr));gap:6px}\n"
    ".cal-dow{text-align:center;font-size:.78rem;font-weight:bold;color:#999;padding:2px 0}\n"
    ".cal-dow.sun{color:#d05050}\n"
    ".cal-dow.sat{color:#3d6fd0}\n"
    ".cal-cell{min-height:66px;border:1px solid #eceef5;border-radius:8px;padding:5px 6px;position:relative;"
    "background:#fafbff}\n"
    ".cal-cell.empty{background:none;border:none}\n"
    ".cal-cell .dnum{font-size:.82rem;color:#556;font-weight:600}\n"
    ".cal-cell.today{border-color:#4361ee;box-shadow:inset 0 0 0 1px #4361ee}\n"
    ".cal-cell.has-data{background:linear-gradient(180deg,#eafaf0,#d4f2de);border-color:#9bdcb4;cursor:pointer}\n"
    ".cal-cell.has-data:hover{filter:brightness(1.04)}\n"
    ".cal-cell.sel{outline:2px solid #4361ee;outline-offset:1px}\n"
    ".cal-cell .badge{margin-top:4px;font-size:.74rem;font-weight:800;color:#0b7a3b}\n"
    ".cal-cell .who{font-size:.66rem;color:#3a7a55;line-height:1.2;white-space:nowrap;overflow:hidden;"
    "text-overflow:ellipsis}\n"
    ".cal-detail{margin-top:16px;background:#f7f8ff;border-radius:10px;padding:14px 16px}\n"
    ".cal-detail h3{font-size:1rem;margin-bottom:10px;color:#0d1b2a}\n"
    ".cal-detail .u{background:#fff;border-radius:8px;padding:9px 12px;margin-bottom:8px;"
    "box-shadow:0 1px 3px rgba(0,0,0,.06)}\n"
    ".cal-detail .u .un{font-weight:800;color:#2354c7;font-size:.92rem}\n"
    ".cal-detail .u .ut{font-weight:bold;color:#4361ee;margin-left:10px}\n"
    ".cal-detail .sl{font-size:.82rem;color:#445;margin-top:5px}\n"
    ".cal-detail .sl .tg{background:#dbe7ff;font-weight:bold;color:#2354c7;border-radius:4px;padding:0 6px;"
    "font-size:.72rem;margin-right:6px}\n"
    ".cal-detail .none{color:#999;font-style:italic}\n";

namespace {

using Out = std::string;

template <typename... Args>
void put(Out& out, fmt::format_string<Args...> f, Args&&... args) {
    fmt::format_to(std::back_inserter(out), f, std::forward<Args>(args)...);
}

void put_esc(Out& out, std::string_view s) { append_html_escaped(out, s); }

// Splits whole seconds into hours, minutes and seconds of a non-negative amount, keeping the sign apart.
struct Hms {
    bool negative;
    int64_t h, m, s;
};
Hms split_hms(int64_t seconds) {
    const bool neg = seconds < 0;
    const uint64_t a = neg ? uint64_t(0) - uint64_t(seconds) : uint64_t(seconds);
    return {neg, int64_t(a / 3600), int64_t(a % 3600 / 60), int64_t(a % 60)};
}

}  // namespace

std::string fmt_duration(int64_t seconds) {
    const Hms t = split_hms(seconds);
    const char* sign = t.negative ? "-" : "";
    if (t.h > 0) return fmt::format("{}{}h {}m", sign, t.h, t.m);
    return fmt::format("{}{}m", sign, t.m);
}

std::string fmt_hms(int64_t seconds) {
    const Hms t = split_hms(seconds);
    const char* sign = t.negative ? "-" : "";
    if (t.h > 0) return fmt::format("{}{}時間{}分{}秒", sign, t.h, t.m, t.s);
    return fmt::format("{}{}分{}秒", sign, t.m, t.s);
}

std::string escape(std::string_view value) { return html_escape(value); }

std::optional<DateTime> parse_ts(std::string_view value) {
    if (value.empty()) return std::nullopt;
    if (value.find_first_of("Z ") != std::string_view::npos) {
        std::string t;
        t.reserve(value.size() + 8);
        bool blank_done = false;
        for (char c : value) {
            if (c == 'Z') {
                t += "+00:00";
            } else if (c == ' ' && !blank_done) {
                t += 'T';
                blank_done = true;
            } else {
                t += c;
            }
        }
        if (auto dt = try_parse_iso(t)) return dt;
    }
    return try_parse_iso(value);
}

double minutes_of_day(const DateTime& dt) { return dt.hour * 60 + dt.minute + dt.second / 60.0; }

int hour_from_hhmm(std::string_view text, int fallback) {
    const size_t colon = text.find(':');
    const std::string part = trim(text.substr(0, colon));
    size_t i = 0;
    bool neg = false;
    if (i < part.size() && (part[i] == '+' || part[i] == '-')) neg = part[i++] == '-';
    if (i == part.size()) return fallback;
    long long v = 0;
    for (; i < part.size(); ++i) {
        if (part[i] < '0' || part[i] > '9') return fallback;
        v = v * 10 + (part[i] - '0');
        if (v > 1000000) return fallback;
    }
    return static_cast<int>(neg ? -v : v);
}

std::string general_number(double value) { return fmt::format("{:g}", value); }

std::optional<double> eff_end_min(const DateTime& start, const std::optional<DateTime>& end, const DateTime& now) {
    if (end) return minutes_of_day(*end);
    if (start.year == now.year && start.month == now.month && start.day == now.day)
        return std::max(minutes_of_day(start), minutes_of_day(now));
    return std::nullopt;
}

// ---------------------------------------------------------------- timeline

namespace {

// One bar of a timeline card, placed on the card's scale.
struct TimelineBar {
    double left, width;  // percent of the track
    DateTime start;
    std::optional<DateTime> end;
    int64_t duration;
};

// One timeline card: a date and a user, the hours of its scale and the bars of their sessions.
struct TimelineCard {
    const std::string* date;
    const std::string* user;
    int first, last;
    int64_t total;
    std::vector<TimelineBar> bars;

    double pos(double minute) const { return (minute - first * 60.0) / ((last - first) * 60.0) * 100.0; }
};

// Lays out the cards in page order (date, then user, both descending) and hands each to `visit`.
// `own`: this machine's records, whose open session runs up to `now`; else open sessions end at their last sign of
// life.
template <typename Visit>
void for_each_timeline_card(const std::vector<SessionRow>& rows, const std::string& work_start,
                            const std::string& work_end, std::optional<DateTime> now, bool own, Visit&& visit) {
    if (rows.empty()) return;
    const DateTime ref = now ? *now : now_local();
    const std::optional<DateTime> open_until = own ? std::optional<DateTime>(ref) : std::nullopt;

    // Groups by (date, user), each keeping its rows in input order.
    struct Group {
        const std::string* date;
        const std::string* user;
        std::vector<size_t> rows;
    };
    std::vector<Group> groups;
    {
        std::unordered_map<std::string, size_t> index;
        std::string key;
        for (size_t i = 0; i < rows.size(); ++i) {
            key.assign(rows[i].date).push_back('\0');
            key.append(rows[i].user_id);
            auto [it, fresh] = index.try_emplace(key, groups.size());
            if (fresh) groups.push_back({&rows[i].date, &rows[i].user_id, {}});
            groups[it->second].rows.push_back(i);
        }
    }
    std::sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
        if (*a.date != *b.date) return *a.date > *b.date;
        return *a.user > *b.user;
    });

    const int ws_hour = hour_from_hhmm(work_start, 8);
    const int we_hour = hour_from_hhmm(work_end, 21);

    struct Parsed {
        const SessionRow* row;
        DateTime start;
        std::optional<DateTime> end;
        DateTime counted_until;  // where an open session's bar ends: `now` on this machine, else its last touch
    };
    std::vector<Parsed> parsed;
    TimelineCard card;
    for (const Group& g : groups) {
        parsed.clear();
        for (size_t i : g.rows) {
            const SessionRow& r = rows[i];
            auto start = parse_ts(r.start_ts);
            if (!start) continue;
            std::optional<DateTime> end;
            if (r.end_ts) end = parse_ts(*r.end_ts);
            std::optional<DateTime> until = open_until;
            if (!until && r.last_seen_ts) until = parse_ts(*r.last_seen_ts);
            parsed.push_back({&r, *start, end, until.value_or(*start)});
        }
        if (parsed.empty()) continue;

        double min_start = 24 * 60, max_end = -1;
        bool any_end = false;
        for (const auto& p : parsed) {
            min_start = std::min(min_start, minutes_of_day(p.start));
            if (auto e = eff_end_min(p.start, p.end, p.counted_until)) {
                max_end = any_end ? std::max(max_end, *e) : *e;
                any_end = true;
            }
        }
        if (!any_end)
            for (const auto& p : parsed) {
                const double s = minutes_of_day(p.start);
                max_end = any_end ? std::max(max_end, s) : s;
                any_end = true;
            }
        int first = std::min(static_cast<int>(std::floor(min_start / 60)), ws_hour);
        int last = std::max(static_cast<int>(std::ceil(max_end / 60)), we_hour);
        first = std::max(0, first);
        last = std::min(std::max(last, first + 6), 24);
        card.date = g.date;
        card.user = g.user;
        card.first = first;
        card.last = last;
        card.total = 0;
        card.bars.clear();
        const double span = (last - first) * 60.0;
        for (const auto& p : parsed) {
            const double start_min = minutes_of_day(p.start);
            const auto eff = eff_end_min(p.start, p.end, p.counted_until);
            double end_min = eff ? *eff : start_min;
            if (end_min < start_min) end_min = start_min;
            // Every session counts in the card's total, also one the scale has no room to draw.
            const int64_t dur = worked_sec(*p.row, open_until);
            card.total += dur;
            const double left = std::clamp(card.pos(start_min), 0.0, 100.0);
            const double room = 100.0 - left;
            if (room <= 0) continue;
            const double width = std::min(std::max(0.4, (end_min - start_min) / span * 100.0), room);
            card.bars.push_back({left, width, p.start, p.end, dur});
        }
        visit(static_cast<const TimelineCard&>(card));
    }
}

void append_timeline(Out& out, const std::vector<SessionRow>& rows, const std::string& work_start,
                     const std::string& work_end, std::optional<DateTime> now) {
    const size_t mark = out.size();
    out += "<div class=\"section\"><div class=\"section-title\">タイムライン（時刻目盛り付き）</div>\n";
    size_t cards = 0;
    Out hint;
    for_each_timeline_card(rows, work_start, work_end, now, true, [&](const TimelineCard& c) {
        out += "<div class=\"tl-card\"><div class=\"tl-head\">";
        put_esc(out, *c.user);
        out += " <span class=\"uid\"></span><span style=\"color:#777;font-weight:500\">／";
        put_esc(out, *c.date);
        out += "</span><span class=\"total\">合計 ";
        out += fmt_duration(c.total);
        out += "</span></div>\n<div class=\"tl-scroll\"><div class=\"tl-inner\"><div class=\"tl-axis\">";
        for (int h = c.first; h <= c.last; ++h) {
            put(out, "<span class=\"tick-label\" style=\"left:{:.3f}%", c.pos(h * 60.0));
            if (h == c.first) out += ";transform:translateX(0)";
            else if (h == c.last) out += ";transform:translateX(-100%)";
            put(out, "\">{:02d}:00</span>", h);
        }
        out += "</div><div class=\"tl-track\">";
        for (int h = c.first; h <= c.last; ++h)
            put(out, "<div class=\"tl-grid hour-major\" style=\"left:{:.3f}%\"></div>", c.pos(h * 60.0));
        for (int h = c.first; h < c.last; ++h)
            put(out, "<div class=\"tl-grid\" style=\"left:{:.3f}%\"></div>", c.pos(h * 60.0 + 30));
        for (const TimelineBar& b : c.bars) {
            hint.clear();
            put(hint, "{:02d}:{:02d}:{:02d} – ", b.start.hour, b.start.minute, b.start.second);
            if (b.end) put(hint, "{:02d}:{:02d}:{:02d}", b.end->hour, b.end->minute, b.end->second);
            else hint += "(着席中)";
            hint += "  (";
            hint += fmt_hms(b.duration);
            hint += ')';
            put(out, "<div class=\"tl-block\" style=\"left:{:.3f}%;width:{:.3f}%\" title=\"", b.left, b.width);
            put_esc(out, hint);
            out += "\"></div>";
        }
        out +=
            "</div></div></div>\n<div class=\"tl-legend\"><span class=\"swatch\"></span>"
            "着席（稼働）— 帯にカーソルを合わせると着席〜退席の時刻が出ます</div></div>\n";
        ++cards;
    });
    if (cards == 0) {
        out.resize(mark);
        return;
    }
    out += "</div>\n";
}

}  // namespace

std::string build_timeline_section(const std::vector<SessionRow>& rows, const std::string& work_start,
                                   const std::string& work_end, std::optional<DateTime> now) {
    Out out;
    append_timeline(out, rows, work_start, work_end, now);
    return out;
}

// ---------------------------------------------------------------- session cards

namespace {

struct SessionItem {
    const SessionRow* row;
    DateTime start;
    int64_t key;
    std::optional<DateTime> end;
};

// The sessions with a readable start, in start order (equal starts keep their input order).
std::vector<SessionItem> sessions_by_start(const std::vector<SessionRow>& rows) {
    std::vector<SessionItem> items;
    items.reserve(rows.size());
    for (const auto& r : rows) {
        auto start = parse_ts(r.start_ts);
        if (!start) continue;
        std::optional<DateTime> end;
        if (r.end_ts) end = parse_ts(*r.end_ts);
        items.push_back({&r, *start, wall_micros(*start), end});
    }
    std::stable_sort(items.begin(), items.end(),
                     [](const SessionItem& a, const SessionItem& b) { return a.key < b.key; });
    return items;
}

// The staff page's session cards; an open session counts up to `now`.
void append_session_details(Out& out, const std::vector<SessionRow>& rows, const DateTime& now) {
    const std::vector<SessionItem> items = sessions_by_start(rows);
    if (items.empty()) return;

    out +=
        "<div class=\"section\"><div class=\"section-title\">セッション明細（着席 → 退席）</div>\n"
        "<div class=\"sess-grid\">\n";
    for (const auto& it : items) {
        out += "<div class=\"sess\"><div class=\"who\">";
        put_esc(out, it.row->user_id);
        out +=
            "</div><div class=\"pair\"><span class=\"tag\">着</span><span class=\"arrow\">—</span>"
            "<span class=\"tag out\">退</span><span class=\"dur\">";
        put_esc(out, fmt_hms(worked_sec(*it.row, now)));
        put(out, "</span></div><div class=\"times\">{:02d}/{:02d} {} → ", it.start.month, it.start.day,
            hms_str(it.start));
        if (it.end) put_esc(out, hms_str(*it.end));
        else out += "（着席中）";
        out += "</div></div>\n";
    }
    out += "</div></div>\n";
}

}  // namespace

std::string build_session_detail_section(const std::vector<SessionRow>& rows, std::optional<DateTime> now) {
    Out out;
    append_session_details(out, rows, now ? *now : now_local());
    return out;
}

// ---------------------------------------------------------------- calendar

namespace {

const std::string UNKNOWN_USER = "?";

// A JSON string literal that is also safe inside a script element: < > & and the line separators are written
// as escapes (the value reads the same once parsed).
void put_json_string(Out& out, std::string_view raw) {
    std::string fixed;
    if (!is_valid_utf8(raw)) {
        fixed = utf8_lenient(raw);
        raw = fixed;
    }
    out += '"';
    size_t run = 0;
    auto flush = [&](size_t i) { out.append(raw.data() + run, i - run); };
    for (size_t i = 0; i < raw.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(raw[i]);
        if (c == '"' || c == '\\') {
            flush(i);
            out += '\\';
            out += static_cast<char>(c);
            run = i + 1;
        } else if (c < 0x20) {
            flush(i);
            switch (c) {
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:
                    put(out, "\\u{:04x}", c);
            }
            run = i + 1;
        } else if (c == '<' || c == '>' || c == '&') {
            // No value can end the script element ("</script>") or put the parser into another state ("<!--").
            flush(i);
            put(out, "\\u{:04x}", c);
            run = i + 1;
        } else if (c == 0xE2 && i + 2 < raw.size() && static_cast<unsigned char>(raw[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(raw[i + 2]) == 0xA8 || static_cast<unsigned char>(raw[i + 2]) == 0xA9)) {
            // Line and paragraph separators end a line in older script engines.
            flush(i);
            out += static_cast<unsigned char>(raw[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            run = i + 3;
            i += 2;
        }
    }
    flush(raw.size());
    out += '"';
}

const char* const CALENDAR_SCRIPT =
    R"JS(var prevBtn=document.getElementById('cal-prev'),nextBtn=document.getElementById('cal-next'),
titleEl=document.getElementById('cal-title'),statEl=document.getElementById('cal-stat'),
gridEl=document.getElementById('cal-grid'),detailEl=document.getElementById('cal-detail');
var selected=null;
function hasDay(d){return Object.prototype.hasOwnProperty.call(DAYS,d);}
function pad(n,w){var s=String(n);while(s.length<w)s='0'+s;return s;}
function monthAdd(ym,n){var i=parseInt(ym.slice(0,4),10)*12+parseInt(ym.slice(5,7),10)-1+n;var y=Math.floor(i/12);return pad(y,4)+'-'+pad(i-y*12+1,2);}
function fmtH(sec){var h=Math.floor(sec/3600),m=Math.floor((sec%3600)/60);
if(h>0)return h+'h'+(m>0?' '+m+'m':'');if(m>0)return m+'m';return Math.max(0,sec)+'s';}
function el(tag,cls,text){var e=document.createElement(tag);if(cls)e.className=cls;if(text!==undefined)e.textContent=text;return e;}
function showDay(date){var day=DAYS[date];if(!day)return;detailEl.textContent='';
detailEl.appendChild(el('h3','',date+' の稼働 — 合計 '+fmtH(day.total_sec)));
day.users.forEach(function(u){var box=el('div','u');box.appendChild(el('span','un',u.user));box.appendChild(el('span','ut',fmtH(u.sec)));
u.sessions.forEach(function(s){var line=el('div','sl');line.appendChild(el('span','tg','着席'));
line.appendChild(document.createTextNode(s.start+' → '+s.end+' （'+fmtH(s.sec)+'）'));box.appendChild(line);});
detailEl.appendChild(box);});}
function select(cell){if(selected)selected.classList.remove('sel');cell.classList.add('sel');selected=cell;}
function onCell(ev){var cell=ev.currentTarget,date=cell.getAttribute('data-date');select(cell);showDay(date);
document.dispatchEvent(new CustomEvent('nv-day',{detail:date}));
detailEl.scrollIntoView({behavior:'smooth',block:'nearest'});}
function render(){var y=parseInt(SHOWN.slice(0,4),10),m=parseInt(SHOWN.slice(5,7),10);
titleEl.textContent=y+'年'+m+'月';prevBtn.disabled=SHOWN<=LOWEST;nextBtn.disabled=SHOWN>=HIGHEST;
gridEl.textContent='';selected=null;
['日','月','火','水','木','金','土'].forEach(function(w,i){gridEl.appendChild(el('div','cal-dow'+(i===0?' sun':i===6?' sat':''),w));});
var first=new Date(2000,0,1);first.setFullYear(y,m-1,1);var lastDay=new Date(2000,0,1);lastDay.setFullYear(y,m,0);
for(var b=0;b<first.getDay();b++)gridEl.appendChild(el('div','cal-cell empty'));
var days=0,total=0;
for(var d=1;d<=lastDay.getDate();d++){var ds=SHOWN+'-'+pad(d,2);var cell=el('div','cal-cell'+(ds===TODAY?' today':''));
cell.appendChild(el('div','dnum',String(d)));
if(hasDay(ds)){var day=DAYS[ds];cell.classList.add('has-data');cell.appendChild(el('div','badge',fmtH(day.total_sec)));
cell.appendChild(el('div','who',day.users.map(function(u){return u.user;}).join('・')));
cell.setAttribute('data-date',ds);cell.addEventListener('click',onCell);days++;total+=day.total_sec;}
gridEl.appendChild(cell);}
statEl.textContent='この月の稼働日: '+days+'日 ／ 合計 '+fmtH(total);}
prevBtn.addEventListener('click',function(){if(SHOWN>LOWEST){SHOWN=monthAdd(SHOWN,-1);render();}});
nextBtn.addEventListener('click',function(){if(SHOWN<HIGHEST){SHOWN=monthAdd(SHOWN,1);render();}});
render();
if(hasDay(TODAY)){var t=gridEl.querySelector('.cal-cell.today');if(t)select(t);showDay(TODAY);}
})();
)JS";

}  // namespace

std::string month_add(std::string_view ym, int64_t months) {
    auto num = [&](size_t pos, size_t n) {
        if (ym.size() < pos + n) throw std::invalid_argument("not a YYYY-MM month: " + std::string(ym));
        int64_t v = 0;
        for (size_t i = pos; i < pos + n; ++i) {
            if (ym[i] < '0' || ym[i] > '9') throw std::invalid_argument("not a YYYY-MM month: " + std::string(ym));
            v = v * 10 + (ym[i] - '0');
        }
        return v;
    };
    const int64_t index = num(0, 4) * 12 + num(5, 2) - 1 + months;
    const int64_t year = index >= 0 ? index / 12 : -((-index + 11) / 12);
    return fmt::format("{:04d}-{:02d}", year, index - year * 12 + 1);
}

namespace {

// `own`: this machine's records, whose open session counts up to `now`; else open sessions up to their last touch.
void append_calendar(Out& out, const std::vector<SessionRow>& rows, std::optional<DateTime> now, bool own) {
    const DateTime ref = now ? *now : now_local();
    const std::optional<DateTime> open_until = own ? std::optional<DateTime>(ref) : std::nullopt;

    struct Entry {
        std::string key;  // start as HH:MM:SS, empty when unreadable (those come first)
        std::string start, end;
        int64_t sec;
    };
    struct User {
        const std::string* name;
        int64_t sec = 0;
        std::vector<Entry> sessions;
    };
    struct Day {
        std::string date;
        int64_t total = 0;
        std::vector<User> users;
        std::unordered_map<std::string_view, size_t> user_index;
    };
    std::vector<Day> days;
    std::unordered_map<std::string, size_t> day_index;

    for (const auto& r : rows) {
        const auto start = parse_ts(r.start_ts);
        std::string day = trim(!r.date.empty() ? r.date : start ? date_str(*start) : std::string());
        if (day.size() < 10) continue;
        day.resize(10);
        const std::string& user = r.user_id.empty() ? UNKNOWN_USER : r.user_id;
        const int64_t sec = worked_sec(r, open_until);

        auto [dit, fresh_day] = day_index.try_emplace(day, days.size());
        if (fresh_day) days.push_back(Day{day, 0, {}, {}});
        Day& d = days[dit->second];
        auto [uit, fresh_user] = d.user_index.try_emplace(user, d.users.size());
        if (fresh_user) d.users.push_back(User{&user, 0, {}});
        User& u = d.users[uit->second];
        d.total += sec;
        u.sec += sec;
        std::optional<DateTime> end;
        if (r.end_ts) end = parse_ts(*r.end_ts);
        u.sessions.push_back(Entry{start ? hms_str(*start) : std::string(), start ? hm_str(*start) : "—",
                                   end ? hm_str(*end) : "（着席中）", sec});
    }

    const std::string this_month = date_str(ref).substr(0, 7);
    std::string lowest = month_add(this_month, -11), highest = month_add(this_month, 12);
    for (const auto& d : days) {
        const std::string m = d.date.substr(0, 7);
        lowest = std::min(lowest, m);
        highest = std::max(highest, m);
    }

    Out data;
    data.reserve(rows.size() * 80 + 16);
    data += '{';
    bool first_day = true;
    for (auto& d : days) {
        for (auto& u : d.users)
            std::stable_sort(u.sessions.begin(), u.sessions.end(),
                             [](const Entry& a, const Entry& b) { return a.key < b.key; });
        std::stable_sort(d.users.begin(), d.users.end(), [](const User& a, const User& b) { return a.sec > b.sec; });
        if (!first_day) data += ',';
        first_day = false;
        put_json_string(data, d.date);
        put(data, ":{{\"total_sec\":{},\"users\":[", d.total);
        for (size_t ui = 0; ui < d.users.size(); ++ui) {
            const User& u = d.users[ui];
            if (ui) data += ',';
            data += "{\"user\":";
            put_json_string(data, *u.name);
            put(data, ",\"sec\":{},\"sessions\":[", u.sec);
            for (size_t si = 0; si < u.sessions.size(); ++si) {
                const Entry& e = u.sessions[si];
                if (si) data += ',';
                data += "{\"start\":";
                put_json_string(data, e.start);
                data += ",\"end\":";
                put_json_string(data, e.end);
                put(data, ",\"sec\":{}}}", e.sec);
            }
            data += "]}";
        }
        data += "]}";
    }
    data += '}';

    out +=
        "<div class=\"section\"><div class=\"section-title\">稼働カレンダー（月別・緑の日付をクリックで詳細）</div>\n"
        "<div class=\"cal-wrap\">\n"
        "<div class=\"cal-head\"><div class=\"cal-nav\"><button type=\"button\" id=\"cal-prev\">‹ 前の月</button></div>"
        "<div class=\"cal-title\" id=\"cal-title\"></div>"
        "<div class=\"cal-nav\"><button type=\"button\" id=\"cal-next\">次の月 ›</button></div></div>\n"
        "<div class=\"cal-stat\" id=\"cal-stat\"></div>\n"
        "<div class=\"cal-grid\" id=\"cal-grid\"></div>\n"
        "<div class=\"cal-detail\" id=\"cal-detail\"><span class=\"none\">緑の日付をクリックすると、"
        "その日に「誰が・何時〜何時・合計どれだけ」稼働したかが表示されます。</span></div>\n"
        "</div>\n<script type=\"application/json\" id=\"cal-data\">";
    // Read with JSON.parse, which a browser does far faster than the same data as a script literal.
    out += data;
    out +=
        "</script>\n<script>\n(function(){\nvar DAYS=JSON.parse(document.getElementById('cal-data').textContent);\n"
        "var SHOWN=";
    put_json_string(out, this_month);
    out += ",LOWEST=";
    put_json_string(out, lowest);
    out += ",HIGHEST=";
    put_json_string(out, highest);
    out += ",TODAY=";
    put_json_string(out, date_str(ref));
    out += ";\n";
    out += CALENDAR_SCRIPT;
    out += "</script>\n</div>\n";
}

}  // namespace

std::string build_calendar_section(const std::vector<SessionRow>& rows, std::optional<DateTime> now) {
    Out out;
    append_calendar(out, rows, now, true);
    return out;
}

// ---------------------------------------------------------------- gallery

namespace {

// Turns stored image paths into paths relative to the page's folder. Most shots share a handful of
// folders, so the relative form of each folder is worked out once.
class Relativizer {
public:
    explicit Relativizer(const std::string& out_dir) : cwd_(fs::current_path()), base_(absolute(fs::path(out_dir))) {}

    std::string operator()(const std::string& stored) {
        if (stored.empty()) return {};
        const size_t cut = stored.find_last_of(SEPARATORS);
        const std::string_view name =
            cut == std::string::npos ? std::string_view(stored) : std::string_view(stored).substr(cut + 1);
        if (name.empty() || name == "." || name == ".." || cut == 0 ||
            (cut != std::string::npos && stored[cut - 1] == ':'))
            return slow(stored);
        const std::string folder = cut == std::string::npos ? std::string() : stored.substr(0, cut);
        auto it = folders_.find(folder);
        if (it == folders_.end()) {
            std::string rel = relative_text(folder.empty() ? cwd_ : fs::path(folder));
            it = folders_.emplace(folder, std::move(rel)).first;
        }
        if (it->second.empty()) return stored;  // no relative form (another drive)
        if (it->second == ".") return std::string(name);
        std::string out;
        out.reserve(it->second.size() + 1 + name.size());
        out += it->second;
        out += '/';
        out += name;
        return out;
    }

private:
    static constexpr const char* SEPARATORS = fs::path::preferred_separator == '\\' ? "/\\" : "/";

    fs::path absolute(const fs::path& p) const { return (p.is_absolute() ? p : cwd_ / p).lexically_normal(); }

    std::string relative_text(const fs::path& p) const {
        const fs::path rel = absolute(p).lexically_relative(base_);
        if (rel.empty()) return {};
        std::string text = rel.generic_string();
        while (text.size() > 1 && text.back() == '/') text.pop_back();  // a folder given as "x/." normalises to "x/"
        return text;
    }

    std::string slow(const std::string& stored) const {
        std::string rel = relative_text(fs::path(stored));
        return rel.empty() ? stored : rel;
    }

    fs::path cwd_;
    fs::path base_;
    std::unordered_map<std::string, std::string> folders_;
};

// A file path as an address inside the page: every segment percent-encoded, so that "#", "?" and "%" in a file
// name stay part of it. A path on another drive ("D:/x.jpg") becomes a file address.
std::string image_address(const std::string& path) {
    if (path.empty()) return {};
    std::string p = path;
    if constexpr (fs::path::preferred_separator == '\\') std::replace(p.begin(), p.end(), '\\', '/');
    const bool drive = p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0])) &&
                       (p.size() == 2 || p[2] == '/');
    if (!drive) return percent_encode(p);
    return "file:///" + p.substr(0, 2) + percent_encode(p.substr(2));
}

// One screenshot card: its person, and the shot itself, which opens full size when its file is on this machine.
void card(Out& out, const ScreenshotRow& row, const std::optional<DateTime>& ts, Relativizer& rel, double threshold) {
    std::error_code ec;
    const bool here = !row.path.empty() && fs::is_regular_file(u8path(row.path), ec);
    const std::string address = image_address(rel(row.path));
    out += "<div class=\"shot\">";
    if (here) {
        out += "<a href=\"";
        put_esc(out, address);
        out += "\" target=\"_blank\" rel=\"noopener\">";
    }
    out += "<img src=\"";
    put_esc(out, address);
    out += "\" alt=\"screenshot\" loading=\"lazy\">";
    if (here) out += "</a>";
    out += "<div class=\"meta\"><div class=\"uid\">";
    put_esc(out, row.user_id);
    out += "</div><div class=\"ts\">";
    if (ts) put(out, "{:02d}:{:02d}", ts->hour, ts->minute);
    else put_esc(out, row.ts);
    put(out, " / mon{}</div>", row.monitor);
    if (!here) out += "<div class=\"why\">画像ファイルがこのPCに見つかりません</div>";
    put(out, "<span class=\"diff {}\">diff {:.3f}</span></div></div>\n",
        row.diff_score < threshold ? "diff-low" : "diff-ok", row.diff_score);
}

}  // namespace

namespace {

void append_gallery(Out& out, const std::vector<ScreenshotRow>& rows, const std::string& out_dir, double threshold) {
    if (rows.empty()) return;
    std::array<std::vector<size_t>, 25> groups;  // hours 0..23, then the shots without a readable time
    std::vector<std::optional<DateTime>> times(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        times[i] = parse_ts(rows[i].ts);
        groups[times[i] ? times[i]->hour : 24].push_back(i);
    }
    Relativizer rel(out_dir);
    out += "<div class=\"section\"><div class=\"section-title\">直近スクリーンショット（diff &lt; ";
    out += general_number(threshold);
    out += " は無変化寄り）</div>\n";
    for (size_t h = 0; h < groups.size(); ++h) {
        if (groups[h].empty()) continue;
        out += "<div class=\"hour-group\"><div class=\"hour-label\">";
        if (h < 24) put(out, "{}時〜", h);
        else out += "時刻不明";
        out += "</div>\n<div class=\"gallery\">\n";
        for (size_t i : groups[h]) card(out, rows[i], times[i], rel, threshold);
        out += "</div></div>\n";
    }
    out += "</div>\n";
}

}  // namespace

std::string build_gallery_section(const std::vector<ScreenshotRow>& rows, const std::string& out_dir,
                                  double threshold) {
    Out out;
    append_gallery(out, rows, out_dir, threshold);
    return out;
}

std::string shot_date(const ScreenshotRow& row) {
    if (const auto ts = parse_ts(row.ts)) return date_str(*ts);
    const std::string day = trim(row.date);
    return day.size() >= 10 ? day.substr(0, 10) : std::string();
}

namespace {

// Draws the day chosen in the calendar from the data blocks; the calendar announces each choice with "nv-day".
// G.shots gives each day the number of the block that holds its shots, read only when the day is shown.
// A shot is [user, hour (-1: unknown), time text, monitor, encoded file name, thumbnail folder, shot folder,
// diff text, below threshold, why the shot cannot be opened (G.why)]; folders index G.folders, -1 meaning none.
// Texts are set as plain text.
const char* const GALLERY_SCRIPT = R"JS(var G=JSON.parse(document.getElementById('gallery-data').textContent);
var headEl=document.getElementById('gallery-day'),bodyEl=document.getElementById('gallery-body');
function el(tag,cls,text){var e=document.createElement(tag);if(cls)e.className=cls;if(text!==undefined)e.textContent=text;return e;}
function shownName(n){try{return decodeURIComponent(n);}catch(e){return n;}}
function thumbOf(n){return (/\.jpg$/.test(n)?n.slice(0,-4):n)+'.thumb.jpg';}
function card(s){var box=el('div','shot'),thumb=s[5]>=0?G.folders[s[5]]+thumbOf(s[4]):'',full=s[6]>=0?G.folders[s[6]]+s[4]:'',pic;
if(thumb||full){pic=document.createElement('img');pic.src=thumb||full;pic.alt='screenshot';pic.loading='lazy';}
else{pic=el('div','noimg');pic.appendChild(el('div','',G.none));pic.appendChild(el('div','nm',shownName(s[4])));pic.appendChild(el('div','',s[2]));}
if(full){var a=document.createElement('a');a.href=full;a.target='_blank';a.rel='noopener';a.appendChild(pic);box.appendChild(a);}else box.appendChild(pic);
var meta=el('div','meta');meta.appendChild(el('div','uid',G.users[s[0]]));meta.appendChild(el('div','ts',s[2]+' / mon'+s[3]));
meta.appendChild(el('span','diff '+(s[8]?'diff-low':'diff-ok'),'diff '+s[7]));if(!full&&G.why[s[9]])meta.appendChild(el('div','why',G.why[s[9]]));
box.appendChild(meta);return box;}
function show(date){bodyEl.textContent='';
if(date<G.from){headEl.textContent=date;bodyEl.appendChild(el('p','empty','この日の画像は表示期間(直近'+G.days+'日)外です'));return;}
var list=Object.prototype.hasOwnProperty.call(G.shots,date)?JSON.parse(document.getElementById('gallery-shots-'+G.shots[date]).textContent):[];headEl.textContent=date+' のスクリーンショット（'+list.length+'枚）';
if(!list.length){bodyEl.appendChild(el('p','empty','この日のスクリーンショットはありません。'));return;}
var groups={},order=[];list.forEach(function(s){var h=s[1];if(!groups[h]){groups[h]=[];order.push(h);}groups[h].push(s);});
order.sort(function(a,b){return (a<0?24:a)-(b<0?24:b);});
var frag=document.createDocumentFragment(),drawn=0;if(lazy)lazy.disconnect();pending=new Map();
order.forEach(function(h){var g=el('div','hour-group');g.appendChild(el('div','hour-label',h<0?'時刻不明':h+'時〜'));
var grid=el('div','gallery');g.appendChild(grid);frag.appendChild(g);
if(drawn<EAGER||!lazy)drawn+=fillIn(g,grid,groups[h],0);else later(g,function(){fillIn(g,grid,groups[h],0);});});
bodyEl.appendChild(frag);}
// A team's day holds thousands of cards: the first ones are drawn at once, the others in parts as they near the
// screen (a part ends with a marker that draws the next one when seen).
var EAGER=300,PART=240,pending=new Map(),lazy=window.IntersectionObserver?new IntersectionObserver(function(seen){seen.forEach(function(e){
if(!e.isIntersecting||!pending.has(e.target))return;lazy.unobserve(e.target);var fill=pending.get(e.target);pending.delete(e.target);fill();});},{rootMargin:'1500px 0px'}):null;
function later(target,fill){pending.set(target,fill);lazy.observe(target);}
function fillIn(group,grid,list,from){var f=document.createDocumentFragment(),end=lazy?Math.min(list.length,from+PART):list.length;
for(var i=from;i<end;i++)f.appendChild(card(list[i]));grid.appendChild(f);
if(end<list.length){var mark=styled(el('div','more'),'height:1px');group.appendChild(mark);later(mark,function(){mark.remove();fillIn(group,grid,list,end);});}
return end-from;}
function styled(e,style){e.setAttribute('style',style);return e;}
document.addEventListener('nv-day',function(e){show(e.detail);});
show(G.today);
})();
)JS";

// Whether the combined page can open a shot full size, and if not, why; the numbers are those of the page's data.
enum class ShotAccess { here = 0, elsewhere, network, not_own, not_looked_up, no_path };
const char* const SHOT_ACCESS_TEXT[] = {
    "",
    "原寸の画像はスタッフのPCにあり、このPCからは開けません",
    "原寸の画像はネットワーク上の場所にあるため開きません",
    "本人の名前の画像ではないため開きません",
    "保存場所が多すぎるため、原寸の画像を探していません",
    "原寸の画像の保存場所が記録されていません",
};

// Lists the thumbnail names present in a folder (nothing when it is missing).
std::unordered_set<std::string> thumbnails_in(const fs::path& folder) {
    std::unordered_set<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = path_text(it->path().filename());
        if (is_thumbnail_name(name)) names.insert(std::move(name));
    }
    return names;
}

// The fetched thumbnails in both layouts of the shared folder: directly in the folder (key "") and in each
// person's folder (key: the folder's name, a safe user id).
std::unordered_map<std::string, std::unordered_set<std::string>> fetched_thumbnails(const std::string& folder) {
    std::unordered_map<std::string, std::unordered_set<std::string>> out;
    if (folder.empty()) return out;
    const fs::path root = u8path(folder);
    if (auto flat = thumbnails_in(root); !flat.empty()) out.emplace("", std::move(flat));
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e;
        const std::string name = path_text(it->path().filename());
        if (it->symlink_status(e).type() != fs::file_type::directory || safe_user_id(name) != name) continue;
        if (auto own = thumbnails_in(it->path()); !own.empty()) out.emplace(name, std::move(own));
    }
    return out;
}

void append_team_gallery(Out& out, const std::vector<ScreenshotRow>& rows, const std::string& out_dir, double threshold,
                         const TeamGallery& options, std::optional<DateTime> now) {
    const DateTime today = now ? *now : now_local();
    const int64_t days = std::clamp<int64_t>(options.days, 1, 3660);
    const std::string today_text = date_str(today), from = date_str(add_days(today, -static_cast<int>(days - 1)));

    const auto thumbs = fetched_thumbnails(options.thumbs_dir);
    Relativizer rel(out_dir);
    std::vector<std::string> folders;
    std::unordered_map<std::string, int> folder_index;
    auto folder_of = [&](const std::string& prefix) {
        auto [it, fresh] = folder_index.try_emplace(prefix, static_cast<int>(folders.size()));
        if (fresh) folders.push_back(prefix);
        return it->second;
    };
    // A thumbnail's folder on the page: the person's own folder first, then the flat one of earlier versions.
    std::unordered_map<std::string, int> thumbs_folder;
    auto thumb_of = [&](const std::string& person, const std::string& thumb_name) {
        for (const std::string& key : {person, std::string()}) {
            const auto found = thumbs.find(key);
            if (found == thumbs.end() || !found->second.count(thumb_name)) continue;
            auto [it, fresh] = thumbs_folder.try_emplace(key, -1);
            if (fresh) {
                const fs::path folder =
                    key.empty() ? u8path(options.thumbs_dir) : u8path(options.thumbs_dir) / u8path(key);
                const std::string probe = image_address(rel(path_text(folder / "x")));
                it->second = folder_of(probe.substr(0, probe.size() - 1));
            }
            return it->second;
        }
        return -1;
    };
    // Whether the stored shots can be reached from here: looked up once per stored folder, then per file only
    // where the folder exists (on the administrator's machine most staff folders do not). The paths come from
    // records copies of other machines: a network path is never looked up (that would connect to its host), and
    // only so many folders are, so that a copy naming countless folders cannot hold the page up.
    std::unordered_map<std::string, bool> folder_exists;
    auto reachable = [&](const std::string& stored) {
        if (stored.empty()) return ShotAccess::no_path;
        if (detail::is_network_path(stored)) return ShotAccess::network;
        const fs::path p = u8path(stored);
        std::error_code ec;
        std::string folder = path_text(p.parent_path());
        auto it = folder_exists.find(folder);
        if (it == folder_exists.end()) {
            if (folder_exists.size() >= detail::MAX_SHOT_FOLDERS_LOOKED_UP) return ShotAccess::not_looked_up;
            const bool exists = fs::is_directory(p.has_parent_path() ? p.parent_path() : fs::path("."), ec);
            it = folder_exists.emplace(std::move(folder), exists).first;
        }
        return it->second && fs::is_regular_file(p, ec) ? ShotAccess::here : ShotAccess::elsewhere;
    };
    // Shots are named after their user: a card shows a thumbnail or a shot only under the user the name is of,
    // so a colleague's copy cannot put someone else's picture on their own cards.
    std::unordered_map<std::string_view, std::string> safe_ids;
    auto safe_id_of = [&](const ScreenshotRow& row) -> const std::string& {
        auto [it, fresh] = safe_ids.try_emplace(row.user_id);
        if (fresh) it->second = safe_user_id(row.user_id);
        return it->second;
    };
    auto own_shot = [&](const ScreenshotRow& row, const std::string& name) {
        const std::string& id = safe_id_of(row);
        return name.size() > id.size() && starts_with(name, id) && name[id.size()] == '_';
    };

    std::vector<std::string> users;
    std::unordered_map<std::string_view, size_t> user_index;
    std::map<std::string, Out> by_day;
    for (const auto& row : rows) {
        const std::string day = shot_date(row);
        if (day.empty() || day < from) continue;
        const auto ts = parse_ts(row.ts);
        const std::string& user = row.user_id.empty() ? UNKNOWN_USER : row.user_id;
        auto [uit, fresh] = user_index.try_emplace(user, users.size());
        if (fresh) users.push_back(user);

        // Stored as the staff machine writes paths, whatever this machine is: Windows ones with backslashes.
        const size_t cut = row.path.find_last_of("/\\");
        const std::string name = cut == std::string::npos ? row.path : row.path.substr(cut + 1);
        const bool own = own_shot(row, name);
        const int thumb = own && !thumbs.empty() ? thumb_of(safe_id_of(row), thumbnail_name(name)) : -1;
        int full = -1;
        std::string encoded_name = percent_encode(name);
        ShotAccess access = own ? reachable(row.path) : ShotAccess::not_own;
        if (access == ShotAccess::here) {
            const std::string address = image_address(rel(row.path));
            const std::string prefix = address.substr(0, address.size() - encoded_name.size());
            if (!name.empty() && ends_with(address, encoded_name)) full = folder_of(prefix);
            else access = ShotAccess::elsewhere;
        }
        Out& list = by_day[day];
        list += list.empty() ? '[' : ',';
        put(list, "[{},{},", uit->second, ts ? ts->hour : -1);
        put_json_string(list, ts ? fmt::format("{:02d}:{:02d}", ts->hour, ts->minute) : row.ts);
        put(list, ",{},", row.monitor);
        put_json_string(list, encoded_name);
        put(list, ",{},{},\"{:.3f}\",{},{}]", thumb, full, row.diff_score, row.diff_score < threshold ? 1 : 0,
            static_cast<int>(access));
    }

    out += "<div class=\"section\" id=\"gallery\"><div class=\"section-title\">直近スクリーンショット（diff &lt; ";
    out += general_number(threshold);
    out +=
        " は無変化寄り）</div>\n<div class=\"gallery-day\" id=\"gallery-day\"></div>\n"
        "<div id=\"gallery-body\"></div>\n</div>\n<script type=\"application/json\" id=\"gallery-data\">{\"days\":";
    put(out, "{},\"from\":", days);
    put_json_string(out, from);
    out += ",\"today\":";
    put_json_string(out, today_text);
    out += ",\"none\":\"画像なし\",\"why\":[";
    for (size_t i = 0; i < std::size(SHOT_ACCESS_TEXT); ++i) {
        if (i) out += ',';
        put_json_string(out, SHOT_ACCESS_TEXT[i]);
    }
    out += "],\"folders\":[";
    for (size_t i = 0; i < folders.size(); ++i) {
        if (i) out += ',';
        put_json_string(out, folders[i]);
    }
    out += "],\"users\":[";
    for (size_t i = 0; i < users.size(); ++i) {
        if (i) out += ',';
        put_json_string(out, users[i]);
    }
    // Each day's shots in a block of their own, numbered here: the page reads only the day it shows.
    out += "],\"shots\":{";
    size_t n = 0;
    for (const auto& entry : by_day) {
        if (n) out += ',';
        put_json_string(out, entry.first);
        put(out, ":{}", n++);
    }
    out += "}}</script>\n";
    n = 0;
    for (auto& [day, list] : by_day) {
        put(out, "<script type=\"application/json\" id=\"gallery-shots-{}\">", n++);
        out += list;
        out += "]</script>\n";
        Out().swap(list);
    }
    out += "<script>\n(function(){\n";
    out += GALLERY_SCRIPT;
    out += "</script>\n";
}

}  // namespace

namespace detail {

bool is_network_path(std::string_view path) {
    const auto separator = [](char c) { return c == '/' || c == '\\'; };
    if (path.size() >= 2 && separator(path[0]) && separator(path[1])) return true;  // \\host\share, //host/share
    // "smb:", "file:", "http:" and the like; a drive letter ("C:") is no scheme.
    const size_t colon = path.find(':');
    if (colon == std::string_view::npos) return false;
    return !(colon == 1 && std::isalpha(static_cast<unsigned char>(path[0])));
}

}  // namespace detail

std::string build_team_gallery_section(const std::vector<ScreenshotRow>& rows, const std::string& out_dir,
                                       double threshold, const TeamGallery& options, std::optional<DateTime> now) {
    Out out;
    append_team_gallery(out, rows, out_dir, threshold, options, now);
    return out;
}

// ---------------------------------------------------------------- navigation and summary

std::string build_admin_nav(std::string_view portal_url) {
    std::string base(portal_url);
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (base.empty()) return {};  // no portal configured: no links that lead nowhere
    struct Link {
        const char* text;
        const char* cls;
        const char* path;
    };
    static const Link LINKS[] = {
        {"📚 ポータル", "home", "/"},
        {"🚀 本番の進め方", nullptr, "/golive"},
        {"📨 配布メッセージ", nullptr, "/message"},
        {"🪑 スタッフ用ガイド", nullptr, "/staff"},
    };
    Out out = "<div class=\"adminnav\">";
    for (const auto& l : LINKS) {
        out += "<a";
        if (l.cls) put(out, " class=\"{}\"", l.cls);
        out += " href=\"";
        put_esc(out, base + l.path);
        put(out, "\">{}</a>", l.text);
    }
    out += "</div>\n";
    return out;
}

std::string build_summary_section(const std::vector<SummaryRow>& rows, int64_t standard_workday_sec) {
    const int64_t standard = standard_workday_sec > 0 ? standard_workday_sec : 28800;
    Out out = "<div class=\"section\"><div class=\"section-title\">稼働サマリー（ユーザー × 日別）</div>\n";
    if (rows.empty()) {
        out += "<p class=\"empty\">データがありません。</p>\n</div>\n";
        return out;
    }
    // A row read from a records file always carries its user; the column is left out only when none has one.
    const bool user_column =
        std::any_of(rows.begin(), rows.end(), [](const SummaryRow& r) { return !r.user_id.empty(); });
    out.reserve(rows.size() * 330 + 500);
    out += "<table><thead><tr>";
    if (user_column) out += "<th>ユーザー</th>";
    out += "<th>日付</th><th>合計稼働</th><th>セッション数</th><th>稼働量（";
    out += general_number(static_cast<double>(standard) / 3600.0);
    out += "時間勤務=100%）</th></tr></thead>\n<tbody>\n";
    for (const auto& r : rows) {
        const double pct = std::min(100.0, static_cast<double>(r.total_sec) / static_cast<double>(standard) * 100.0);
        out += "<tr>";
        if (user_column) {
            out += "<td>";
            put_esc(out, r.user_id);
            out += "</td>";
        }
        out += "<td>";
        if (r.date.empty()) out += "—";
        else put_esc(out, r.date);
        put(out, "</td><td>{}</td><td>{}</td>", fmt_duration(r.total_sec), r.session_count);
        put(out,
            "<td class=\"bar-cell\"><div class=\"bar-wrap\"><div class=\"bar-bg\"><div class=\"bar-fg\" "
            "style=\"width:{:.1f}%\"></div></div><span class=\"bar-pct\">{:.0f}%</span></div></td></tr>\n",
            pct, pct);
    }
    out += "</tbody></table>\n</div>\n";
    return out;
}

// ---------------------------------------------------------------- the team's timelines, summary and session cards

namespace {

// Draws the timelines, summary rows and session cards of one day (the one chosen in the calendar; at load today,
// else the newest day with records) from the data block, in the markup the staff page writes. Per day
// [timeline cards, summary rows, session cards]: a card is [user, first hour, last hour, total, then per bar left
// and width in thousandths of a percent, start and end as seconds of the day (end -1 while open), duration]; a
// summary row [user, total, sessions]; a session card [user, month, day, start, end, duration]. Users index R.users.
const char* const RECORDS_SCRIPT = R"JS(var R=JSON.parse(document.getElementById('records-data').textContent);
function el(tag,cls,text){var e=document.createElement(tag);if(cls)e.className=cls;if(text!==undefined)e.textContent=text;return e;}
function styled(e,style){e.setAttribute('style',style);return e;}
function pad(n){return (n<10?'0':'')+n;}
function hms(s){return pad(Math.floor(s/3600))+':'+pad(Math.floor(s%3600/60))+':'+pad(s%60);}
function parts(sec){var a=Math.abs(sec);return [sec<0?'-':'',Math.floor(a/3600),Math.floor(a%3600/60),a%60];}
function fmtDuration(sec){var t=parts(sec);return t[0]+(t[1]>0?t[1]+'h '+t[2]+'m':t[2]+'m');}
function fmtHms(sec){var t=parts(sec);return t[0]+(t[1]>0?t[1]+'時間':'')+t[2]+'分'+t[3]+'秒';}
function fixed(x,d){var s=x.toFixed(d),e=x.toFixed(100),dot=e.indexOf('.'),rest=e.slice(dot+d+1);
if(!/^50*$/.test(rest))return s;var cut=e.slice(0,d?dot+d+1:dot);return parseInt(cut.slice(-1),10)%2?s:cut;}
function timelineCard(date,c){var card=el('div','tl-card'),head=el('div','tl-head');
head.appendChild(document.createTextNode(R.users[c[0]]+' '));head.appendChild(el('span','uid'));
head.appendChild(styled(el('span','','／'+date),'color:#777;font-weight:500'));head.appendChild(el('span','total','合計 '+fmtDuration(c[3])));
var first=c[1],last=c[2],span=(last-first)*60,scroll=el('div','tl-scroll'),inner=el('div','tl-inner'),axis=el('div','tl-axis'),track=el('div','tl-track'),h;
function pos(min){return fixed((min-first*60)/span*100,3);}
for(h=first;h<=last;h++)axis.appendChild(styled(el('span','tick-label',pad(h)+':00'),'left:'+pos(h*60)+'%'+(h===first?';transform:translateX(0)':h===last?';transform:translateX(-100%)':'')));
for(h=first;h<=last;h++)track.appendChild(styled(el('div','tl-grid hour-major'),'left:'+pos(h*60)+'%'));
for(h=first;h<last;h++)track.appendChild(styled(el('div','tl-grid'),'left:'+pos(h*60+30)+'%'));
for(var i=4;i+4<c.length;i+=5){var b=styled(el('div','tl-block'),'left:'+(c[i]/1000).toFixed(3)+'%;width:'+(c[i+1]/1000).toFixed(3)+'%');
b.title=hms(c[i+2])+' – '+(c[i+3]<0?'(着席中)':hms(c[i+3]))+'  ('+fmtHms(c[i+4])+')';track.appendChild(b);}
inner.appendChild(axis);inner.appendChild(track);scroll.appendChild(inner);card.appendChild(head);card.appendChild(scroll);
var legend=el('div','tl-legend');legend.appendChild(el('span','swatch'));legend.appendChild(document.createTextNode('着席（稼働）— 帯にカーソルを合わせると着席〜退席の時刻が出ます'));
card.appendChild(legend);return card;}
function summaryRow(date,r){var tr=el('tr'),pct=Math.min(100,r[1]/R.std*100);if(R.ucol)tr.appendChild(el('td','',R.users[r[0]]));
tr.appendChild(el('td','',date||'—'));tr.appendChild(el('td','',fmtDuration(r[1])));tr.appendChild(el('td','',String(r[2])));
var cell=el('td','bar-cell'),wrap=el('div','bar-wrap'),bg=el('div','bar-bg');bg.appendChild(styled(el('div','bar-fg'),'width:'+fixed(pct,1)+'%'));
wrap.appendChild(bg);wrap.appendChild(el('span','bar-pct',fixed(pct,0)+'%'));cell.appendChild(wrap);tr.appendChild(cell);return tr;}
function sessionCard(s){var box=el('div','sess'),pair=el('div','pair');box.appendChild(el('div','who',R.users[s[0]]));s=s.slice(1);pair.appendChild(el('span','tag','着'));pair.appendChild(el('span','arrow','—'));
pair.appendChild(el('span','tag out','退'));pair.appendChild(el('span','dur',fmtHms(s[4])));box.appendChild(pair);
box.appendChild(el('div','times',pad(s[0])+'/'+pad(s[1])+' '+hms(s[2])+' → '+(s[3]<0?'（着席中）':hms(s[3]))));return box;}
// A day of a large team: the first cards and rows are drawn at once, the others in parts as they near the screen
// (a part ends with a marker after the list that draws the next one when seen).
var PART=60,marks=[],lazy=window.IntersectionObserver?new IntersectionObserver(function(seen){seen.forEach(function(e){
if(e.isIntersecting&&e.target.nvMore){var more=e.target.nvMore;e.target.nvMore=null;lazy.unobserve(e.target);e.target.remove();more();}});},{rootMargin:'1500px 0px'}):null;
function fill(id,lineId,list,draw,line){var body=document.getElementById(id),head=document.getElementById(lineId),i=0;if(!body)return;
body.textContent='';head.textContent=list.length?line(list.length):SHOWN+' の記録はありません。';
var after=body.tagName==='TBODY'?body.parentNode:body;
(function more(){var frag=document.createDocumentFragment(),end=lazy?Math.min(list.length,i+PART):list.length;
for(;i<end;i++)frag.appendChild(draw(SHOWN,list[i]));body.appendChild(frag);
if(i<list.length){var mark=styled(el('div','more'),'height:1px');mark.nvMore=more;after.parentNode.insertBefore(mark,after.nextSibling);marks.push(mark);lazy.observe(mark);}})();}
var SHOWN='';
function show(date){var d=Object.prototype.hasOwnProperty.call(R.days,date)?R.days[date]:[[],[],[]];SHOWN=date;
marks.forEach(function(m){m.nvMore=null;m.remove();});marks=[];if(lazy)lazy.disconnect();
fill('tl-body','tl-day',d[0],timelineCard,function(n){return date+' のタイムライン（'+n+'件）';});
fill('sum-body','sum-day',d[1],summaryRow,function(n){return date+' の稼働（'+n+'件）';});
fill('sess-body','sess-day',d[2],function(day,s){return sessionCard(s);},function(n){return date+' のセッション（'+n+'件）';});}
document.addEventListener('nv-day',function(e){show(e.detail);});
show(R.first);
})();
)JS";

// A percentage written with three decimals, as thousandths (the same digits as "{:.3f}").
void put_thousandths(Out& out, double percent) {
    char buf[64];
    const auto end = fmt::format_to_n(buf, sizeof buf, "{:.3f}", percent).out;
    int64_t v = 0;
    bool neg = false;
    for (const char* c = buf; c != end; ++c) {
        if (*c == '-') neg = true;
        else if (*c >= '0' && *c <= '9') v = v * 10 + (*c - '0');
    }
    put(out, "{}", neg ? -v : v);
}

int second_of_day(const DateTime& dt) { return dt.hour * 3600 + dt.minute * 60 + dt.second; }

void append_team_records(Out& out, const std::vector<SummaryRow>& summary, const std::vector<SessionRow>& rows,
                         const std::string& work_start, const std::string& work_end, int64_t standard_workday_sec,
                         std::optional<DateTime> now) {
    const DateTime ref = now ? *now : now_local();
    const int64_t standard = standard_workday_sec > 0 ? standard_workday_sec : 28800;

    std::vector<std::string_view> users;
    std::unordered_map<std::string_view, size_t> user_index;
    auto user_of = [&](const std::string& id) {
        auto [it, fresh] = user_index.try_emplace(id, users.size());
        if (fresh) users.push_back(id);
        return it->second;
    };
    // Per day: the timeline cards, the summary rows and the session cards, each a JSON list being written.
    struct Day {
        Out cards, sums, sessions;
    };
    std::unordered_map<std::string_view, Day> days;
    auto add = [](Out& list) -> Out& {
        list += list.empty() ? '[' : ',';
        return list;
    };

    bool any_card = false;
    for_each_timeline_card(rows, work_start, work_end, ref, false, [&](const TimelineCard& c) {
        any_card = true;
        Out& list = add(days[*c.date].cards);
        put(list, "[{},{},{},{}", user_of(*c.user), c.first, c.last, c.total);
        for (const TimelineBar& b : c.bars) {
            list += ',';
            put_thousandths(list, b.left);
            list += ',';
            put_thousandths(list, b.width);
            put(list, ",{},{},{}", second_of_day(b.start), b.end ? second_of_day(*b.end) : -1, b.duration);
        }
        list += ']';
    });
    for (const SummaryRow& r : summary)
        put(add(days[r.date].sums), "[{},{},{}]", user_of(r.user_id), r.total_sec, r.session_count);
    for (const SessionItem& it : sessions_by_start(rows))
        put(add(days[it.row->date].sessions), "[{},{},{},{},{},{}]", user_of(it.row->user_id), it.start.month,
            it.start.day, second_of_day(it.start), it.end ? second_of_day(*it.end) : -1,
            worked_sec(*it.row, std::nullopt));

    // The sections, drawn by the script below.
    if (any_card)
        out +=
            "<div class=\"section\"><div class=\"section-title\">タイムライン（時刻目盛り付き）</div>\n"
            "<div class=\"day-line\" id=\"tl-day\"></div><div id=\"tl-body\"></div>\n</div>\n";
    const bool user_column =
        std::any_of(summary.begin(), summary.end(), [](const SummaryRow& r) { return !r.user_id.empty(); });
    if (summary.empty()) {
        out += build_summary_section(summary, standard);
    } else {
        out += "<div class=\"section\"><div class=\"section-title\">稼働サマリー（ユーザー × 日別）</div>\n";
        out += "<div class=\"day-line\" id=\"sum-day\"></div><table><thead><tr>";
        if (user_column) out += "<th>ユーザー</th>";
        out += "<th>日付</th><th>合計稼働</th><th>セッション数</th><th>稼働量（";
        out += general_number(static_cast<double>(standard) / 3600.0);
        out += "時間勤務=100%）</th></tr></thead>\n<tbody id=\"sum-body\"></tbody></table>\n</div>\n";
    }
    if (any_card)
        out +=
            "<div class=\"section\"><div class=\"section-title\">セッション明細（着席 → 退席）</div>\n"
            "<div class=\"day-line\" id=\"sess-day\"></div><div class=\"sess-grid\" id=\"sess-body\"></div></div>\n";
    if (!any_card && summary.empty()) return;

    // The data block: days newest first.
    std::vector<std::string_view> order;
    order.reserve(days.size());
    for (const auto& [date, day] : days) order.push_back(date);
    std::sort(order.begin(), order.end(), std::greater<>());
    const std::string today = date_str(ref);
    const std::string_view first = days.count(today) || order.empty() ? std::string_view(today) : order.front();

    out += "<script type=\"application/json\" id=\"records-data\">{\"first\":";
    put_json_string(out, first);
    put(out, ",\"std\":{},\"ucol\":{},\"users\":[", standard, user_column ? 1 : 0);
    for (size_t i = 0; i < users.size(); ++i) {
        if (i) out += ',';
        put_json_string(out, users[i]);
    }
    out += "],\"days\":{";
    for (size_t i = 0; i < order.size(); ++i) {
        Day& day = days[order[i]];
        if (i) out += ',';
        put_json_string(out, order[i]);
        out += ":[";
        for (Out* list : {&day.cards, &day.sums, &day.sessions}) {
            if (list != &day.cards) out += ',';
            if (list->empty()) out += '[';
            else out += *list;
            out += ']';
            Out().swap(*list);
        }
        out += ']';
    }
    out += "}}</script>\n<script>\n(function(){\n";
    out += RECORDS_SCRIPT;
    out += "</script>\n";
}

}  // namespace

// ---------------------------------------------------------------- period report

namespace {

// Draws the period report from its data block: the rows of the chosen days and person, their totals per week, month
// and person, and the CSV of what is shown. A row is [date, user, week, first seated, last away, seconds, sessions,
// CSV line]; users index D.users.
const char* const REPORT_SCRIPT = R"JS(var D=JSON.parse(document.getElementById('report-data').textContent);
var fromEl=document.getElementById('rep-from'),toEl=document.getElementById('rep-to'),userEl=document.getElementById('rep-user'),
noteEl=document.getElementById('rep-note'),csvBtn=document.getElementById('rep-csv');
function el(tag,cls,text){var e=document.createElement(tag);if(cls)e.className=cls;if(text!==undefined)e.textContent=text;return e;}
function fmtDuration(sec){var h=Math.floor(sec/3600),m=Math.floor(sec%3600/60);return h>0?h+'h '+m+'m':m+'m';}
function chosen(){var f=fromEl.value,t=toEl.value,u=userEl.value;if(!f||!t||f>t)return null;
return D.rows.filter(function(r){return r[0]>=f&&r[0]<=t&&(u===''||String(r[1])===u);});}
function totals(list,key){var m={},out=[];list.forEach(function(r){var k=key(r),id=k+'\u0000'+r[1];
if(!m[id]){m[id]={key:k,user:r[1],days:0,sec:0,sessions:0};out.push(m[id]);}var t=m[id];t.days++;t.sec+=r[5];t.sessions+=r[6];});
out.sort(function(a,b){if(a.key!==b.key)return a.key<b.key?-1:1;var x=D.users[a.user],y=D.users[b.user];return x<y?-1:x>y?1:0;});return out;}
function line(cells,cls){var tr=el('tr');cells.forEach(function(c,i){tr.appendChild(el('td',cls&&cls[i]||'',String(c)));});return tr;}
function fill(id,rows){var body=document.getElementById(id);body.textContent='';var frag=document.createDocumentFragment();rows.forEach(function(r){frag.appendChild(r);});body.appendChild(frag);}
function draw(){var list=chosen();
if(!list){noteEl.className='rep-note bad';noteEl.textContent='開始日と終了日を正しく選んでください（開始日は終了日以前）。';list=[];}
else{noteEl.className='rep-note';noteEl.textContent=fromEl.value+' 〜 '+toEl.value+'（'+(userEl.value===''?'全員':D.users[+userEl.value])+'）: '+list.length+'件';}
fill('rep-day',list.map(function(r){return line([r[0],D.users[r[1]],r[3],r[4],fmtDuration(r[5]),r[6]]);}));
fill('rep-week',totals(list,function(r){return r[2];}).map(function(t){return line([t.key,D.users[t.user],t.days,fmtDuration(t.sec),t.sessions]);}));
fill('rep-month',totals(list,function(r){return r[0].slice(0,7);}).map(function(t){return line([t.key,D.users[t.user],t.days,fmtDuration(t.sec),t.sessions]);}));
fill('rep-total',totals(list,function(){return '';}).map(function(t){return line([D.users[t.user],t.days,fmtDuration(t.sec),t.sessions]);}));
csvBtn.disabled=!chosen();}
csvBtn.addEventListener('click',function(){var list=chosen();if(!list)return;
var text='\ufeff'+D.head+list.map(function(r){return r[7];}).join(''),a=el('a');
a.href=URL.createObjectURL(new Blob([text],{type:'text/csv;charset=utf-8'}));a.download='稼働_'+fromEl.value+'_'+toEl.value+'.csv';
document.body.appendChild(a);a.click();setTimeout(function(){URL.revokeObjectURL(a.href);a.remove();},0);});
[fromEl,toEl,userEl].forEach(function(e){e.addEventListener('change',draw);e.addEventListener('input',draw);});
fromEl.value=D.from;toEl.value=D.to;draw();
})();
)JS";

void append_table(Out& out, const char* title, const char* body_id, std::initializer_list<const char*> heads) {
    put(out, "<div class=\"rep-h\">{}</div><table><thead><tr>", title);
    for (const char* h : heads) put(out, "<th>{}</th>", h);
    put(out, "</tr></thead><tbody id=\"{}\"></tbody></table>\n", body_id);
}

void append_report(Out& out, const std::vector<SessionRow>& rows, const std::optional<DateTime>& open_until,
                   const DateTime& today) {
    const std::vector<PersonDay> days = person_days(rows, open_until);
    std::vector<std::string> users;
    for (const PersonDay& d : days) users.push_back(d.user);
    std::sort(users.begin(), users.end());
    users.erase(std::unique(users.begin(), users.end()), users.end());
    std::unordered_map<std::string_view, size_t> user_index;
    for (size_t i = 0; i < users.size(); ++i) user_index.emplace(users[i], i);

    out +=
        "<div class=\"section\" id=\"report\"><div class=\"section-title\">期間集計（人別 × 日・週・月）</div>\n"
        "<div class=\"rep-controls\"><label>開始日 <input type=\"date\" id=\"rep-from\"></label>"
        "<label>終了日 <input type=\"date\" id=\"rep-to\"></label><label>人 <select id=\"rep-user\">"
        "<option value=\"\">全員</option>";
    for (size_t i = 0; i < users.size(); ++i) {
        put(out, "<option value=\"{}\">", i);
        put_esc(out, users[i]);
        out += "</option>";
    }
    out +=
        "</select></label><button type=\"button\" id=\"rep-csv\">CSVを保存</button></div>\n"
        "<div class=\"rep-note\" id=\"rep-note\"></div>\n";
    append_table(out, "日別", "rep-day", {"日付", "ユーザー", "最初の着席", "最後の退席", "稼働", "セッション数"});
    append_table(out, "週別（月曜〜日曜）", "rep-week", {"週", "ユーザー", "稼働日数", "稼働", "セッション数"});
    append_table(out, "月別", "rep-month", {"月", "ユーザー", "稼働日数", "稼働", "セッション数"});
    append_table(out, "期間合計", "rep-total", {"ユーザー", "稼働日数", "稼働", "セッション数"});
    out += "</div>\n<script type=\"application/json\" id=\"report-data\">{\"from\":";
    put_json_string(out, date_str(today).substr(0, 8) + "01");
    out += ",\"to\":";
    put_json_string(out, date_str(today));
    out += ",\"head\":";
    put_json_string(out, csv::header());
    out += ",\"users\":[";
    for (size_t i = 0; i < users.size(); ++i) {
        if (i) out += ',';
        put_json_string(out, users[i]);
    }
    out += "],\"rows\":[";
    for (size_t i = 0; i < days.size(); ++i) {
        const PersonDay& d = days[i];
        if (i) out += ',';
        out += '[';
        put_json_string(out, d.date);
        put(out, ",{},", user_index.at(d.user));
        put_json_string(out, week_label(d.date));
        out += ',';
        put_json_string(out, first_seated_text(d));
        out += ',';
        put_json_string(out, last_away_text(d));
        put(out, ",{},{},", d.worked_sec, d.sessions);
        put_json_string(out, csv::line(d));
        out += ']';
    }
    out += "]}</script>\n<script>\n(function(){\n";
    out += REPORT_SCRIPT;
    out += "</script>\n";
}

// ---------------------------------------------------------------- who is working now

// A time as "YYYY-MM-DD HH:MM".
std::string minute_text(const DateTime& t) { return date_str(t) + " " + hm_str(t); }

void append_status(Out& out, const std::vector<SessionRow>& rows, const TeamStatus& status,
                   const std::string& work_start, const std::string& work_end, const DateTime& now) {
    struct Person {
        std::optional<DateTime> latest_start, last_seen;
        bool seated = false;
    };
    std::map<std::string, Person> people;
    const auto later = [](std::optional<DateTime>& kept, const std::optional<DateTime>& t) {
        if (t && (!kept || wall_micros(*t) > wall_micros(*kept))) kept = t;
    };
    for (const SessionRow& r : rows) {
        Person& p = people[r.user_id];
        const auto start = parse_ts(r.start_ts);
        if (!start) continue;
        const bool open = !r.end_ts || r.end_ts->empty();
        // The latest session tells whether the person is seated.
        if (!p.latest_start || wall_micros(*start) >= wall_micros(*p.latest_start)) {
            p.latest_start = start;
            p.seated = open;
        }
        later(p.last_seen, start);
        if (!open) later(p.last_seen, parse_ts(*r.end_ts));
        if (r.last_seen_ts) later(p.last_seen, parse_ts(*r.last_seen_ts));
    }
    for (const auto& [user, when] : status.last_upload) people.try_emplace(user);
    if (people.empty()) return;

    const bool working_hours = within_work_hours(now, work_start, work_end);
    const int64_t stale_after = std::max<int64_t>(1, status.stale_after_sec);
    out +=
        "<div class=\"section\" id=\"status\"><div class=\"section-title\">いま稼働中か（人別）</div>\n"
        "<table><thead><tr><th>ユーザー</th><th>状態</th><th>最終確認</th><th>最後のアップロード</th><th>注意</th>"
        "</tr></thead>\n<tbody>\n";
    for (const auto& [user, p] : people) {
        out += "<tr><td>";
        put_esc(out, user.empty() ? UNKNOWN_USER : user);
        out += p.seated ? "</td><td class=\"status-seated\">着席中" : "</td><td class=\"status-away\">退席";
        out += "</td><td>";
        out += p.last_seen ? minute_text(*p.last_seen) : "—";
        out += "</td><td>";
        const auto upload = status.last_upload.find(user);
        std::optional<int64_t> age;
        if (upload != status.last_upload.end()) {
            out += minute_text(upload->second);
            try {
                age = whole_seconds_between(upload->second, now);
            } catch (const TimeError&) {
            }
        } else {
            out += "不明";
        }
        out += "</td><td>";
        if (working_hours && (!age || *age > stale_after)) {
            out += "<span class=\"warn\">⚠ 配信が止まっています（";
            if (age) put(out, "最後のアップロードから{}分", *age / 60);
            else out += "アップロードの記録がありません";
            put(out, "。{}分を超えています）</span>", stale_after / 60);
        }
        out += "</td></tr>\n";
    }
    out += "</tbody></table>\n</div>\n";
}

}  // namespace

std::string build_report_section(const std::vector<SessionRow>& rows, std::optional<DateTime> open_until,
                                 const DateTime& today) {
    Out out;
    append_report(out, rows, open_until, today);
    return out;
}

std::string build_status_section(const std::vector<SessionRow>& rows, const TeamStatus& status,
                                 const std::string& work_start, const std::string& work_end, const DateTime& now) {
    Out out;
    append_status(out, rows, status, work_start, work_end, now);
    return out;
}

}  // namespace dashboard

std::string generate_dashboard(const std::vector<SummaryRow>& sessions, const std::string& out_dir,
                               const std::vector<ScreenshotRow>& screenshots, double no_change_threshold,
                               const std::vector<SessionRow>& session_details, const std::string& work_start,
                               const std::string& work_end, int64_t standard_workday_sec, bool admin_nav,
                               const std::optional<TeamGallery>& team_gallery,
                               const std::optional<TeamStatus>& team_status) {
    using namespace dashboard;
    fs::create_directories(out_dir);
    // One moment for the whole page; this machine's own session (the staff page) runs up to it, sessions in the
    // team's records copies up to their last touch.
    const DateTime now = now_local();
    const std::optional<DateTime> open_until = team_gallery ? std::nullopt : std::optional<DateTime>(now);

    // Each person's day has one total on the whole page: the summary's rows are counted by the same rule as the
    // calendar, the timelines, the cards and the report.
    std::vector<SummaryRow> summary = sessions;
    if (!session_details.empty()) {
        std::map<std::pair<std::string_view, std::string_view>, int64_t> worked;
        for (const SessionRow& r : session_details) worked[{r.user_id, r.date}] += worked_sec(r, open_until);
        for (SummaryRow& row : summary)
            if (const auto it = worked.find({row.user_id, row.date}); it != worked.end()) row.total_sec = it->second;
    }

    // The sections go straight into the one page text; a generous reservation avoids copying a
    // large page while it grows (untouched reserved memory costs nothing).
    std::string page;
    // (The combined page holds its sessions and shots as compact data instead of markup.)
    const size_t per_session = team_gallery ? 350 : 2700, per_shot = team_gallery ? 100 : 450;
    page.reserve(CSS.size() + 32768 + screenshots.size() * per_shot + session_details.size() * per_session +
                 sessions.size() * 400);
    page +=
        "<!DOCTYPE html>\n<html lang=\"ja\">\n<head>\n<meta charset=\"UTF-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"
        "<title>Nordvella ダッシュボード</title>\n<style>\n";
    page += CSS;
    page += "</style>\n</head>\n<body>\n<h1>Nordvella 管理ダッシュボード</h1>\n<p class=\"subtitle\">生成日時: ";
    page += html_escape(date_str(now) + " " + hms_str(now));
    page += "</p>\n";
    if (admin_nav) page += build_admin_nav(NORDVELLA_PORTAL_URL);
    append_calendar(page, session_details, now, !team_gallery);
    if (team_status) append_status(page, session_details, *team_status, work_start, work_end, now);
    append_report(page, session_details, open_until, now);
    if (team_gallery) {
        append_team_records(page, summary, session_details, work_start, work_end, standard_workday_sec, now);
    } else {
        append_timeline(page, session_details, work_start, work_end, now);
        page += build_summary_section(summary, standard_workday_sec);
        append_session_details(page, session_details, now);
    }
    if (team_gallery) append_team_gallery(page, screenshots, out_dir, no_change_threshold, *team_gallery, now);
    else append_gallery(page, screenshots, out_dir, no_change_threshold);
    page += "<footer>Nordvella &mdash; 運用コスト0円のPC稼働計測ツール</footer>\n</body>\n</html>\n";
    return write_page_file(out_dir, "dashboard.html", page);
}

}  // namespace nordvella
