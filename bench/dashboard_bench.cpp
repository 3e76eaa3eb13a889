// Combined dashboard of a whole team: builds records copies for N staff × 60 days (two sessions a day,
// a screenshot every 10 minutes of seated time on two monitors), times aggregate_to_dashboard end to end in
// practice mode with the copies already in the records folder, and then opens the written page in headless
// Chromium (bench/dashboard_open.mjs): time to DOMContentLoaded, to the first calendar render and to the first
// frame, and the time one click on another day takes to redraw the gallery.
//
// Usage: bench_dashboard_bench [largest team, default 500] [playwright-core folder]
// playwright-core is looked for in the given folder, else in the build's and the source's tests/browser.
// The last line reads "dashboard open 50 staff x 60 days: S.SS s, N MiB page".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/delivery/sync.hpp"
#include "core/records/sqlite.hpp"
#include "core/records/storage.hpp"
#include "core/reports/aggregate.hpp"
#include "core/reports/dashboard.hpp"
#include "core/util/logging.hpp"

namespace fs = std::filesystem;
using namespace nordvella;

namespace {

constexpr int DAYS = 60;
constexpr int MONITORS = 2;
constexpr int SHOT_EVERY_SEC = 600;
// Two seated periods a day, 09:00–12:15 and 13:00–18:15 (each start and end moved by up to 5 minutes).
constexpr int SESSIONS[][2] = {{9 * 3600, 12 * 3600 + 900}, {13 * 3600, 18 * 3600 + 900}};

using Steady = std::chrono::steady_clock;

double seconds_since(Steady::time_point t) { return std::chrono::duration<double>(Steady::now() - t).count(); }

// Peak resident memory of this process in MiB, from the kernel's own count (0 where there is none).
double peak_mib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

// Starts a new peak from the current size (Linux keeps the peak until told otherwise).
void reset_peak() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
}

std::string ts_text(const DateTime& day, int sec_of_day) {
    DateTime t = day;
    t.hour = sec_of_day / 3600;
    t.minute = sec_of_day % 3600 / 60;
    t.second = sec_of_day % 60;
    return to_iso(t);
}

// One staff member's records copy: the schema from Storage, the rows in one transaction.
size_t write_staff_copy(const fs::path& file, int staff, const DateTime& first_day, std::mt19937& rng) {
    const std::string user = fmt::format("staff{:02d}", staff);
    { Storage schema(file.string()); }
    sql::Db db(file.string());
    sql::Transaction tx(db);
    sql::Stmt add_session(db,
                          "INSERT INTO sessions (user_id, start_ts, end_ts, duration_sec, date, last_seen_ts) "
                          "VALUES (?, ?, ?, ?, ?, ?)");
    sql::Stmt add_shot(db,
                       "INSERT INTO screenshots (session_id, user_id, ts, path, monitor, drive_url, diff_score, date) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    std::uniform_real_distribution<double> diff(0.0, 0.2);
    std::uniform_int_distribution<int> jitter(-300, 300);
    const std::string folder = fmt::format("/home/{}/Nordvella/data/screenshots", user);
    size_t shots = 0;
    for (int d = 0; d < DAYS; ++d) {
        const DateTime day = add_days(first_day, d);
        const std::string date = date_str(day);
        for (const auto& s : SESSIONS) {
            const int start = s[0] + jitter(rng), end = s[1] + jitter(rng);
            add_session.reset();
            add_session.bind(1, user)
                .bind(2, ts_text(day, start))
                .bind(3, ts_text(day, end))
                .bind(4, int64_t{end - start})
                .bind(5, date)
                .bind(6, ts_text(day, end))
                .exec();
            const int64_t session_id = db.last_insert_rowid();
            for (int t = start + SHOT_EVERY_SEC; t <= end; t += SHOT_EVERY_SEC) {
                for (int m = 0; m < MONITORS; ++m) {
                    const std::string ts = ts_text(day, t);
                    const std::string name = fmt::format("{}_{}{:02d}{:02d}_{:02d}{:02d}{:02d}_m{}.jpg", user, day.year,
                                                         day.month, day.day, t / 3600, t % 3600 / 60, t % 60, m);
                    add_shot.reset();
                    add_shot.bind(1, session_id)
                        .bind(2, user)
                        .bind(3, ts)
                        .bind(4, folder + "/" + name)
                        .bind(5, int64_t{m})
                        .bind(6, "shared:nordvella/screenshots/" + user + "/" + name)
                        .bind(7, diff(rng))
                        .bind(8, date)
                        .exec();
                    ++shots;
                }
            }
        }
    }
    tx.commit();
    return shots;
}

struct Run {
    int staff;
    size_t shots;
    double seconds;
    double combine_seconds;
    double render_seconds;
    double peak;
    double page_mib;
    nlohmann::json browser;  // null when the browser could not be run
};

// Where playwright-core may be: the given folder, else the build's and the source's browser-test folders.
std::string node_path(const fs::path& exe) {
    std::string out;
    for (const fs::path& p : {exe.parent_path().parent_path() / "tests/browser/node_modules",
                              exe.parent_path().parent_path() / "node_modules",
                              fs::path(NORDVELLA_BENCH_DIR).parent_path() / "tests/browser/node_modules"}) {
        if (!out.empty()) out += ':';
        out += p.string();
    }
    if (const char* env = std::getenv("NODE_PATH")) out = std::string(env) + ":" + out;
    return out;
}

nlohmann::json open_in_browser(const fs::path& page, const std::string& switch_date, const std::string& playwright) {
    const std::string cmd = fmt::format("node '{}/dashboard_open.mjs' '{}' '{}' {} 2>&1", NORDVELLA_BENCH_DIR,
                                        page.string(), switch_date, playwright.empty() ? "" : "'" + playwright + "'");
    std::FILE* pipe = popen(cmd.c_str(), "r");
    if (!pipe) return nullptr;
    std::string out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    const int status = pclose(pipe);
    const size_t line = out.rfind("{\"dcl_ms\"");
    if (status != 0 || line == std::string::npos) {
        std::printf("  (browser run failed: %s)\n", out.substr(0, 600).c_str());
        return nullptr;
    }
    return nlohmann::json::parse(out.substr(line, out.find('\n', line) - line));
}

std::string ms(const nlohmann::json& b, const char* key) {
    if (b.is_null() || !b.contains(key) || b[key].get<double>() < 0) return "n/a";
    return fmt::format("{:.0f} ms", b[key].get<double>());
}

}  // namespace

int main(int argc, char** argv) {
    const int max_staff = argc > 1 ? std::max(1, std::atoi(argv[1])) : 500;
    const std::string playwright = argc > 2 ? argv[2] : "";
    // Quiet: the per-file open/close lines of the records layer would dominate the output.
    set_log_level(spdlog::level::warn);
    setenv("NODE_PATH", node_path(fs::canonical("/proc/self/exe")).c_str(), 1);

    const fs::path root =
        fs::temp_directory_path() / fmt::format("nordvella-dashboard-bench-{}", std::random_device{}());
    fs::create_directories(root / "pool");
    const fs::path old_cwd = fs::current_path();

    const DateTime today = now_local();
    const DateTime first_day = add_days(today, -(DAYS - 1));
    // The day the gallery is switched to: yesterday when it is in this month (the calendar shows this month).
    const DateTime yesterday = add_days(today, -1);
    const std::string switch_date = yesterday.month == today.month ? date_str(yesterday) : date_str(today);
    std::mt19937 rng(20260601);
    const auto setup = Steady::now();
    std::vector<size_t> shots_of;
    for (int s = 1; s <= max_staff; ++s)
        shots_of.push_back(write_staff_copy(root / "pool" / fmt::format("staff{:03d}.db", s), s, first_day, rng));
    std::printf(
        "setup: %d records files, %zu screenshot rows, %.2f s\n", max_staff,
        [&] {
            size_t n = 0;
            for (size_t v : shots_of) n += v;
            return n;
        }(),
        seconds_since(setup));

    std::vector<int> scales;
    for (int s : {5, 50})
        if (s < max_staff) scales.push_back(s);
    scales.push_back(max_staff);

    std::vector<Run> runs;
    for (int staff : scales) {
        const fs::path work = root / fmt::format("run{}", staff);
        fs::create_directories(work / "data/records");
        size_t shots = 0;
        for (int s = 1; s <= staff; ++s) {
            const std::string name = fmt::format("staff{:03d}.db", s);
            fs::create_hard_link(root / "pool" / name, work / "data/records" / name);
            shots += shots_of[s - 1];
        }
        fs::current_path(work);
        Config cfg;  // practice mode, no remote: the copies in data/records are used as they are; 7 gallery days

        // The phases once, for the breakdown ...
        double combine_s = 0, render_s = 0;
        auto t = Steady::now();
        {
            const std::string from = date_str(add_days(today, -static_cast<int>(cfg.gallery_days - 1)));
            const CombinedRecords combined =
                build_combined(download_records("", cfg.drive_dir, "data/records", true), {}, from);
            combine_s = seconds_since(t);
            t = Steady::now();
            generate_dashboard(combined.summary, "data/phase", combined.screenshots, cfg.no_change_threshold,
                               combined.session_details, cfg.work_start, cfg.work_end, cfg.standard_workday_sec, true,
                               TeamGallery{cfg.gallery_days, "data/records/shots"});
            render_s = seconds_since(t);
        }

        // ... then the end-to-end run that is measured, best of three (of two for the largest team).
        double best = 1e9;
        double peak = 0;
        std::string page;
        for (int i = 0; i < (staff > 50 ? 2 : 3); ++i) {
            reset_peak();
            t = Steady::now();
            page = aggregate_to_dashboard(cfg);
            best = std::min(best, seconds_since(t));
            peak = std::max(peak, peak_mib());
        }
        const double page_mib = static_cast<double>(fs::file_size(page)) / (1024.0 * 1024.0);
        const nlohmann::json browser = open_in_browser(page, switch_date, playwright);
        fs::current_path(old_cwd);
        fs::remove_all(work);
        runs.push_back({staff, shots, best, combine_s, render_s, peak, page_mib, browser});
        std::printf(
            "%3d staff: %7zu screenshots  aggregation %.2f s (merge %.2f s, page %.2f s)  peak %.0f MiB  "
            "page %.1f MiB\n",
            staff, shots, best, combine_s, render_s, peak, page_mib);
        if (!browser.is_null())
            std::printf(
                "           browser: DOMContentLoaded %s, calendar drawn %s, gallery drawn %s, first frame %s; "
                "day switch %s (%d gallery cards, %d elements today)\n",
                ms(browser, "dcl_ms").c_str(), ms(browser, "calendar_ms").c_str(), ms(browser, "gallery_ms").c_str(),
                ms(browser, "open_ms").c_str(), ms(browser, "switch_ms").c_str(), browser.value("cards", 0),
                browser.value("elements", 0));
        std::fflush(stdout);
    }
    fs::remove_all(root);

    const Run& small = runs.front();
    const Run& big = runs.back();
    if (runs.size() > 1) {
        auto open_s = [](const Run& r) { return r.browser.is_null() ? 0.0 : r.browser["open_ms"].get<double>(); };
        std::printf(
            "growth %d -> %d staff (x%.1f rows): aggregation x%.1f, peak memory x%.1f, page x%.1f, open x%.1f\n",
            small.staff, big.staff, static_cast<double>(big.shots) / static_cast<double>(small.shots),
            big.seconds / small.seconds, big.peak / small.peak, big.page_mib / small.page_mib,
            open_s(small) > 0 ? open_s(big) / open_s(small) : 0.0);
    }
    // Targets: 50 staff page <= 15 MiB, open <= 2 s, switch <= 0.2 s; 500 staff aggregation <= 30 s and
    // <= 1 GiB peak, open <= 5 s.
    for (const Run& r : runs) {
        if (r.staff != 50 && r.staff != 500) continue;
        const double open = r.browser.is_null() ? -1 : r.browser["open_ms"].get<double>() / 1000.0;
        const double sw = r.browser.is_null() ? -1 : r.browser["switch_ms"].get<double>() / 1000.0;
        const bool met = r.staff == 50 ? (r.page_mib <= 15 && open >= 0 && open <= 2 && sw >= 0 && sw <= 0.2)
                                       : (r.seconds <= 30 && r.peak <= 1024 && open >= 0 && open <= 5);
        std::printf("targets %d staff: %s\n", r.staff, met ? "met" : "NOT met");
    }
    // The last line names the 50-staff team (the largest one when smaller).
    const auto named = std::find_if(runs.begin(), runs.end(), [](const Run& r) { return r.staff == 50; });
    const Run& last = named != runs.end() ? *named : runs.back();
    std::printf("dashboard open %d staff x %d days: %.2f s, %.0f MiB page\n", last.staff, DAYS,
                last.browser.is_null() ? -1.0 : last.browser["open_ms"].get<double>() / 1000.0, last.page_mib);
    return 0;
}
