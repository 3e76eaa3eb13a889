#include "core/records/storage.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <regex>
#include <set>

#include <fmt/format.h>

#include "core/capture/proof.hpp"
#include "core/records/sqlite.hpp"
#include "core/util/errors.hpp"
#include "core/util/logging.hpp"
#include "core/util/textutil.hpp"

namespace nordvella {

namespace fs = std::filesystem;

namespace {

Logger log() { return get_logger("src.storage"); }

// The calendar's first date as the records write dates (four-digit years).
const char* const FIRST_DATE = "0001-01-01";

const char* const CREATE_SESSIONS =
    "CREATE TABLE IF NOT EXISTS sessions ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "user_id TEXT NOT NULL, "
    "start_ts TEXT NOT NULL, "
    "end_ts TEXT, "
    "duration_sec INTEGER, "
    "date TEXT NOT NULL, "
    "last_seen_ts TEXT)";

const char* const CREATE_SCREENSHOTS =
    "CREATE TABLE IF NOT EXISTS screenshots ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "session_id INTEGER, "
    "user_id TEXT NOT NULL DEFAULT '', "
    "ts TEXT NOT NULL, "
    "path TEXT NOT NULL, "
    "monitor INTEGER NOT NULL DEFAULT 1, "
    "drive_url TEXT NOT NULL DEFAULT '', "
    "diff_score REAL NOT NULL DEFAULT 0.0, "
    "date TEXT NOT NULL)";

struct ExpectedColumn {
    const char* table;
    const char* column;
    const char* decl;
};

// Every column but `id`, with the declaration used when an older file lacks it.
const ExpectedColumn EXPECTED_COLUMNS[] = {
    {"sessions", "user_id", "TEXT NOT NULL DEFAULT ''"},
    {"sessions", "start_ts", "TEXT"},
    {"sessions", "end_ts", "TEXT"},
    {"sessions", "duration_sec", "INTEGER"},
    {"sessions", "date", "TEXT"},
    {"sessions", "last_seen_ts", "TEXT"},
    {"screenshots", "session_id", "INTEGER"},
    {"screenshots", "user_id", "TEXT NOT NULL DEFAULT ''"},
    {"screenshots", "ts", "TEXT"},
    {"screenshots", "path", "TEXT"},
    {"screenshots", "monitor", "INTEGER NOT NULL DEFAULT 1"},
    {"screenshots", "drive_url", "TEXT NOT NULL DEFAULT ''"},
    {"screenshots", "diff_score", "REAL NOT NULL DEFAULT 0.0"},
    {"screenshots", "date", "TEXT"},
};

// Column positions of a "SELECT *" result, looked up by name (a migrated file may order them differently).
struct Cols {
    explicit Cols(const sql::Stmt& st, std::initializer_list<const char*> names) {
        for (const char* n : names) idx.push_back(st.index_of(n));
    }
    std::vector<int> idx;
};

std::string text_at(const sql::Stmt& st, int i) { return i < 0 ? std::string() : st.get_text(i); }
std::optional<std::string> opt_text_at(const sql::Stmt& st, int i) { return i < 0 ? std::nullopt : st.get_opt_text(i); }
// A whole number as stored; text that does not read as one gives nothing.
std::optional<int64_t> opt_int_at(const sql::Stmt& st, int i) {
    if (i < 0 || st.is_null(i)) return std::nullopt;
    switch (st.type(i)) {
        case SQLITE_INTEGER:
            return st.get_int(i);
        case SQLITE_FLOAT:
            return static_cast<int64_t>(st.get_double(i));
        default: {
            // Blanks before the number are read past; anything after it is not.
            const std::string text = st.get_text(i);
            std::string_view t = text;
            while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
            return parse_whole_number(t);
        }
    }
}

SessionRow read_session(const sql::Stmt& st, const Cols& c) {
    SessionRow r;
    r.id = opt_int_at(st, c.idx[0]).value_or(0);
    r.user_id = text_at(st, c.idx[1]);
    r.start_ts = text_at(st, c.idx[2]);
    r.end_ts = opt_text_at(st, c.idx[3]);
    r.duration_sec = opt_int_at(st, c.idx[4]);
    r.date = text_at(st, c.idx[5]);
    r.last_seen_ts = opt_text_at(st, c.idx[6]);
    return r;
}

Cols session_cols(const sql::Stmt& st) {
    return Cols(st, {"id", "user_id", "start_ts", "end_ts", "duration_sec", "date", "last_seen_ts"});
}

Cols shot_cols(const sql::Stmt& st) {
    return Cols(st, {"id", "session_id", "user_id", "ts", "path", "monitor", "drive_url", "diff_score", "date"});
}

ScreenshotRow read_shot(const sql::Stmt& st, const Cols& c) {
    ScreenshotRow r;
    r.id = opt_int_at(st, c.idx[0]).value_or(0);
    r.session_id = opt_int_at(st, c.idx[1]);
    r.user_id = text_at(st, c.idx[2]);
    r.ts = text_at(st, c.idx[3]);
    r.path = text_at(st, c.idx[4]);
    r.monitor = opt_int_at(st, c.idx[5]).value_or(1);
    r.drive_url = text_at(st, c.idx[6]);
    r.diff_score = c.idx[7] < 0 || st.is_null(c.idx[7]) ? 0.0 : st.get_double(c.idx[7]);
    r.date = text_at(st, c.idx[8]);
    return r;
}

}  // namespace

DateTime to_dt(const TimeArg& ts) {
    if (const auto* dt = std::get_if<DateTime>(&ts)) return *dt;
    return parse_iso(std::get<std::string>(ts));
}

std::string stored_ts(const TimeArg& ts) { return to_iso(to_dt(ts)); }

struct Storage::Impl {
    std::mutex mu;
    sql::Db db;

    sql::Db& open_db() {
        if (!db.is_open()) throw StorageClosed("記録データベースは閉じられています");
        return db;
    }

    void migrate_columns() {
        for (const char* table : {"sessions", "screenshots"}) {
            std::vector<std::string> present;
            try {
                sql::Stmt st(db, fmt::format("PRAGMA table_info({})", table));
                const int name_col = st.index_of("name");
                while (st.step()) present.push_back(st.get_text(name_col));
            } catch (const std::exception& e) {
                log()->warn("PRAGMA table_info({}) 失敗: {}", table, e.what());
                continue;
            }
            for (const auto& col : EXPECTED_COLUMNS) {
                if (std::string_view(col.table) != table) continue;
                if (std::find(present.begin(), present.end(), col.column) != present.end()) continue;
                try {
                    db.exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, col.column, col.decl));
                    log()->info("マイグレーション: {} に列 {} を追加", table, col.column);
                } catch (const std::exception& e) {
                    log()->warn("ALTER TABLE {} ADD COLUMN {} 失敗: {}", table, col.column, e.what());
                }
            }
        }
    }
};

Storage::Storage(std::string db_path) : db_path_(std::move(db_path)), impl_(std::make_unique<Impl>()) {
    const fs::path parent = fs::path(db_path_).parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) throw StorageError(fmt::format("{} を作成できません: {}", parent.string(), ec.message()));
    }
    impl_->db = sql::Db(db_path_);
    sql::check_writable(impl_->db, fmt::format("記録データベースに書き込めません: {}", db_path_));
    impl_->db.exec(CREATE_SESSIONS);
    impl_->db.exec(CREATE_SCREENSHOTS);
    impl_->migrate_columns();
    log()->info("Storage initialized: {}", db_path_);
}

Storage::~Storage() {
    try {
        close();
    } catch (...) {
    }
}

int64_t Storage::start_session(const std::string& user_id, const TimeArg& ts) {
    const DateTime dt = to_dt(ts);
    const std::string stored = to_iso(dt);
    std::lock_guard lock(impl_->mu);
    auto& db = impl_->open_db();
    sql::Transaction tx(db);
    sql::Stmt st(db, "INSERT INTO sessions (user_id, start_ts, date) VALUES (?, ?, ?)");
    st.bind(1, user_id).bind(2, stored).bind(3, date_str(dt)).exec();
    const int64_t id = db.last_insert_rowid();
    tx.commit();
    log()->info("Session started: id={} user={} ts={}", id, user_id, stored);
    return id;
}

void Storage::end_session(int64_t session_id, const TimeArg& ts, std::optional<int64_t> elapsed_sec) {
    const DateTime end = to_dt(ts);
    const std::string end_text = to_iso(end);
    std::lock_guard lock(impl_->mu);
    auto& db = impl_->open_db();
    std::optional<std::string> start_text;
    {
        sql::Stmt st(db, "SELECT start_ts FROM sessions WHERE id = ?");
        st.bind(1, session_id);
        if (st.step()) start_text = st.get_text(0);
    }
    if (!start_text) {
        log()->warn("end_session: session_id={} not found", session_id);
        return;
    }
    // A wall clock set back while seated would make the difference negative.
    const int64_t duration =
        std::max<int64_t>(0, elapsed_sec ? *elapsed_sec : whole_seconds_between(parse_iso(*start_text), end));
    sql::Transaction tx(db);
    sql::Stmt st(db, "UPDATE sessions SET end_ts = ?, duration_sec = ? WHERE id = ?");
    st.bind(1, end_text).bind(2, duration).bind(3, session_id).exec();
    tx.commit();
    log()->info("Session ended: id={} duration={}s", session_id, duration);
}

void Storage::touch_session(int64_t session_id, const TimeArg& ts) {
    const std::string stored = stored_ts(ts);
    std::lock_guard lock(impl_->mu);
    auto& db = impl_->open_db();
    sql::Transaction tx(db);
    sql::Stmt st(db, "UPDATE sessions SET last_seen_ts = ? WHERE id = ?");
    st.bind(1, stored).bind(2, session_id).exec();
    tx.commit();
}

int Storage::repair_unclosed(std::vector<std::string>* end_times) {
    std::lock_guard lock(impl_->mu);
    auto& db = impl_->open_db();
    struct Open {
        int64_t id;
        std::string start;
        std::optional<std::string> last_seen;
    };
    std::vector<Open> rows;
    {
        sql::Stmt st(db, "SELECT id, start_ts, last_seen_ts FROM sessions WHERE end_ts IS NULL");
        while (st.step()) rows.push_back({st.get_int(0), st.get_text(1), st.get_opt_text(2)});
    }
    int fixed = 0;
    for (const auto& r : rows) {
        const std::string end_text = r.last_seen && !r.last_seen->empty() ? *r.last_seen : r.start;
        int64_t duration = 0;
        try {
            duration = std::max<int64_t>(0, whole_seconds_between(parse_iso(r.start), parse_iso(end_text)));
        } catch (const std::exception&) {
            duration = 0;
        }
        sql::Transaction tx(db);
        sql::Stmt st(db, "UPDATE sessions SET end_ts = ?, duration_sec = ? WHERE id = ?");
        st.bind(1, end_text).bind(2, duration).bind(3, r.id).exec();
        tx.commit();
        log()->warn("未クローズセッションを自動修復: id={} end_ts={} duration={}s", r.id, end_text, duration);
        if (end_times) end_times->push_back(end_text);
        ++fixed;
    }
    if (fixed > 0) log()->info("repair_unclosed: {} 件のセッションを修復しました", fixed);
    return fixed;
}

void Storage::checkpoint() {
    // Every operation commits or rolls back its transaction before it lets go of the lock, so there is never
    // anything left to commit here: this only waits for an operation in progress.
    std::lock_guard lock(impl_->mu);
}

void Storage::close() {
    std::lock_guard lock(impl_->mu);
    if (!impl_->db.is_open()) return;
    std::string err;
    if (impl_->db.close(&err)) {
        log()->info("Storage closed: {}", db_path_);
    } else {
        log()->warn("Storage.close error: {}", err);
    }
}

int64_t Storage::add_screenshot(std::optional<int64_t> session_id, const TimeArg& ts, const std::string& path,
                                const std::string& drive_url, int64_t monitor, double diff_score) {
    DateTime dt;
    try {
        dt = to_dt(ts);
    } catch (const TimeError&) {
        log()->warn("add_screenshot: ts parse failed ({}), using now", repr_text(std::get<std::string>(ts)));
        dt = now_local();
    }
    std::lock_guard lock(impl_->mu);
    auto& db = impl_->open_db();
    std::string user_id;
    if (session_id) {
        sql::Stmt st(db, "SELECT user_id FROM sessions WHERE id = ?");
        st.bind(1, *session_id);
        if (st.step()) user_id = st.get_text(0);
    }
    sql::Transaction tx(db);
    sql::Stmt st(db,
                 "INSERT INTO screenshots (session_id, user_id, ts, path, monitor, drive_url, diff_score, date) "
                 "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    st.bind(1, session_id)
        .bind(2, user_id)
        .bind(3, to_iso(dt))
        .bind(4, path)
        .bind(5, monitor)
        .bind(6, drive_url)
        .bind(7, diff_score)
        .bind(8, date_str(dt))
        .exec();
    const int64_t id = db.last_insert_rowid();
    tx.commit();
    log()->debug("Screenshot added: id={} path={} diff={:.4f}", id, path, diff_score);
    return id;
}

std::vector<ScreenshotRow> Storage::get_recent_screenshots(const std::string& user_id, int64_t limit,
                                                           std::optional<int64_t> monitor) {
    std::lock_guard lock(impl_->mu);
    auto& db = impl_->open_db();
    sql::Stmt st(db, monitor ? "SELECT * FROM screenshots WHERE user_id = ? AND monitor = ? ORDER BY ts DESC LIMIT ?"
                             : "SELECT * FROM screenshots WHERE user_id = ? ORDER BY ts DESC LIMIT ?");
    st.bind(1, user_id);
    if (monitor) st.bind(2, *monitor).bind(3, limit);
    else st.bind(2, limit);
    std::vector<ScreenshotRow> out;
    const Cols c = shot_cols(st);
    while (st.step()) out.push_back(read_shot(st, c));
    return out;
}

std::vector<SessionRow> Storage::get_sessions(const std::string& date) {
    std::lock_guard lock(impl_->mu);
    auto& db = impl_->open_db();
    sql::Stmt st(db, "SELECT * FROM sessions WHERE date = ? ORDER BY start_ts ASC");
    st.bind(1, date);
    std::vector<SessionRow> out;
    const Cols c = session_cols(st);
    while (st.step()) out.push_back(read_session(st, c));
    return out;
}

int64_t worked_sec(const SessionRow& session, const std::optional<DateTime>& now) {
    if (session.end_ts && !session.end_ts->empty()) return std::max<int64_t>(0, session.duration_sec.value_or(0));
    if (session.start_ts.empty()) return 0;
    const auto start = try_parse_iso(session.start_ts);
    if (!start) return 0;
    std::optional<DateTime> until = now;
    if (!until && session.last_seen_ts) until = try_parse_iso(*session.last_seen_ts);
    if (!until) return 0;
    try {
        return std::max<int64_t>(0, whole_seconds_between(*start, *until));
    } catch (const TimeError&) {
        return 0;  // a start with a zone cannot be compared with local time
    }
}

int64_t day_total_sec(const std::vector<SessionRow>& sessions, const DateTime& now) {
    int64_t total = 0;
    for (const auto& s : sessions) total += worked_sec(s, now);
    return total;
}

int64_t Storage::today_total_sec(const std::string& date, const DateTime& now) {
    return day_total_sec(get_sessions(date), now);
}

std::vector<ScreenshotRow> Storage::get_screenshots(const std::string& date) {
    std::lock_guard lock(impl_->mu);
    auto& db = impl_->open_db();
    sql::Stmt st(db, "SELECT * FROM screenshots WHERE date = ? ORDER BY ts ASC");
    st.bind(1, date);
    std::vector<ScreenshotRow> out;
    const Cols c = shot_cols(st);
    while (st.step()) out.push_back(read_shot(st, c));
    return out;
}

std::vector<SessionRow> Storage::all_sessions() {
    std::lock_guard lock(impl_->mu);
    auto& db = impl_->open_db();
    sql::Stmt st(db, "SELECT * FROM sessions ORDER BY start_ts ASC");
    std::vector<SessionRow> out;
    const Cols c = session_cols(st);
    while (st.step()) out.push_back(read_session(st, c));
    return out;
}

std::optional<SessionRow> Storage::get_session(int64_t session_id) {
    std::lock_guard lock(impl_->mu);
    auto& db = impl_->open_db();
    sql::Stmt st(db, "SELECT * FROM sessions WHERE id = ?");
    st.bind(1, session_id);
    const Cols c = session_cols(st);
    if (!st.step()) return std::nullopt;
    return read_session(st, c);
}

std::vector<ScreenshotRow> Storage::all_screenshots() {
    std::lock_guard lock(impl_->mu);
    auto& db = impl_->open_db();
    sql::Stmt st(db, "SELECT * FROM screenshots ORDER BY ts ASC");
    std::vector<ScreenshotRow> out;
    const Cols c = shot_cols(st);
    while (st.step()) out.push_back(read_shot(st, c));
    return out;
}

std::vector<SummaryRow> Storage::summarize_sessions() {
    std::lock_guard lock(impl_->mu);
    auto& db = impl_->open_db();
    sql::Stmt st(db,
                 "SELECT user_id, date, COALESCE(SUM(duration_sec), 0) AS total_sec, COUNT(*) AS session_count "
                 "FROM sessions GROUP BY user_id, date ORDER BY date DESC, user_id ASC");
    std::vector<SummaryRow> out;
    while (st.step()) out.push_back({st.get_text(0), st.get_text(1), st.get_int(2), st.get_int(3)});
    return out;
}

std::optional<std::string> retention_cutoff(const DateTime& today, int64_t retention_days) {
    if (retention_days < 0) throw Error(fmt::format("retention_days は 0 以上が必要です: {}", retention_days));
    const int64_t first = days_from_civil(1, 1, 1);
    const int64_t now = days_from_civil(today.year, today.month, today.day);
    // Compared before subtracting, so no value of retention_days can wrap around.
    if (now < first || retention_days > now - first) return std::nullopt;
    return date_str(from_wall_micros((now - retention_days) * 86400 * int64_t{1000000}));
}

int Storage::purge_old(int64_t retention_days) {
    if (retention_days < 0) throw Error(fmt::format("retention_days は 0 以上が必要です: {}", retention_days));
    const std::optional<std::string> limit = retention_cutoff(now_local(), retention_days);
    if (!limit) {
        // A retention longer than the calendar keeps everything.
        log()->info("Purge complete: screenshots=0 (files unlinked=0) sessions=0 cutoff={}", FIRST_DATE);
        return 0;
    }
    const std::string& cutoff = *limit;
    std::lock_guard lock(impl_->mu);
    auto& db = impl_->open_db();
    std::vector<std::string> paths;
    {
        sql::Stmt st(db, "SELECT path FROM screenshots WHERE date < ?");
        st.bind(1, cutoff);
        while (st.step())
            if (!st.is_null(0)) paths.push_back(st.get_text(0));
    }
    int unlinked = 0;
    for (const auto& p : paths) {
        if (p.empty()) continue;  // nothing on disk to remove
        std::error_code ec;
        const auto state = fs::symlink_status(p, ec);
        if (!fs::exists(state)) {
            ++unlinked;
            continue;
        }
        if (fs::is_directory(state)) {
            log()->warn("Failed to unlink {}: {}", p, "Is a directory");
            continue;
        }
        if (!fs::remove(p, ec) || ec) {
            log()->warn("Failed to unlink {}: {}", p, ec ? ec.message() : std::string("not removed"));
            continue;
        }
        log()->info("Purged file: {}", p);
        ++unlinked;
    }
    sql::Transaction tx(db);
    sql::Stmt del_shots(db, "DELETE FROM screenshots WHERE date < ?");
    del_shots.bind(1, cutoff).exec();
    const int shots = db.changes();
    sql::Stmt del_sessions(db, "DELETE FROM sessions WHERE date < ?");
    del_sessions.bind(1, cutoff).exec();
    const int sessions = db.changes();
    tx.commit();
    log()->info("Purge complete: screenshots={} (files unlinked={}) sessions={} cutoff={}", shots, unlinked, sessions,
                cutoff);
    return shots;
}

int Storage::purge_unrecorded_files(const std::string& screenshot_dir, int64_t retention_days) {
    if (retention_days < 0) throw Error(fmt::format("retention_days は 0 以上が必要です: {}", retention_days));
    const std::optional<std::string> cutoff = retention_cutoff(now_local(), retention_days);
    std::error_code ec;
    if (!cutoff || !fs::is_directory(screenshot_dir, ec)) return 0;
    // Only names the program writes: "<user>_<YYYYMMDD>_<HHMMSS>_mon<N>[_proof[_<press>]].jpg", or such a name
    // being written.
    static const std::regex OWN_NAME(
        R"(^(\.)?.+_(\d{4})(\d{2})(\d{2})_\d{6}_mon\d+(_proof(_\d+)?)?\.jpg(\.[0-9a-f]+\.tmp)?$)");
    const auto key = [](const fs::path& p) {
        std::error_code e;
        const fs::path c = fs::weakly_canonical(fs::absolute(p), e);
        return (e ? fs::absolute(p).lexically_normal() : c).string();
    };
    std::lock_guard lock(impl_->mu);
    auto& db = impl_->open_db();
    std::set<std::string> named;
    {
        sql::Stmt st(db, "SELECT path FROM screenshots");
        while (st.step())
            if (!st.is_null(0) && !st.get_text(0).empty()) named.insert(key(st.get_text(0)));
    }
    int removed = 0;
    for (fs::directory_iterator it(screenshot_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::smatch m;
        if (!std::regex_match(name, m, OWN_NAME)) continue;
        const bool temp = m[1].matched;
        if (temp != m[7].matched) continue;  // a leading dot only with the temporary ending, and the other way round
        std::error_code e;
        if (!it->is_regular_file(e) || it->is_symlink(e)) continue;
        const std::string date = fmt::format("{}-{}-{}", m[2].str(), m[3].str(), m[4].str());
        // A temporary file left for a day is the remains of a write that never finished.
        const bool stale_temp =
            temp && it->last_write_time(e) < fs::file_time_type::clock::now() - std::chrono::hours(24);
        if ((date >= *cutoff && !stale_temp) || named.count(key(it->path()))) continue;
        // A proof shot whose preview is still open has no row yet; nor has one being written.
        const std::string own = temp ? name.substr(1, name.size() - 1 - m[7].length()) : name;
        if (proof_file_held((it->path().parent_path() / own).string())) continue;
        if (fs::remove(it->path(), e) && !e) {
            log()->info("Purged file: {}", it->path().string());
            ++removed;
        } else if (e) {
            log()->warn("Failed to unlink {}: {}", it->path().string(), e.message());
        }
    }
    if (removed > 0) log()->info("記録のない古いスクリーンショットを削除: {} 件 (cutoff={})", removed, *cutoff);
    return removed;
}

std::vector<ScreenshotRow> Storage::pending_uploads(int64_t limit) {
    std::lock_guard lock(impl_->mu);
    auto& db = impl_->open_db();
    sql::Stmt st(db,
                 "SELECT * FROM screenshots WHERE drive_url = '' AND path IS NOT NULL AND path != '' "
                 "ORDER BY ts ASC LIMIT ?");
    st.bind(1, limit);
    std::vector<ScreenshotRow> out;
    const Cols c = shot_cols(st);
    while (st.step()) out.push_back(read_shot(st, c));
    return out;
}

void Storage::set_drive_url(int64_t id, const std::string& drive_url) {
    std::lock_guard lock(impl_->mu);
    auto& db = impl_->open_db();
    sql::Transaction tx(db);
    sql::Stmt(db, "UPDATE screenshots SET drive_url = ? WHERE id = ?").bind(1, drive_url).bind(2, id).exec();
    tx.commit();
}

}  // namespace nordvella

// ---- records copies from the shared folder ------------------------------------------------------------------------

namespace nordvella {

namespace {

// SQLite's type affinity of a declared column type.
char affinity_of(std::string decl) {
    for (auto& ch : decl) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (decl.find("INT") != std::string::npos) return 'i';
    if (decl.find("CHAR") != std::string::npos || decl.find("CLOB") != std::string::npos ||
        decl.find("TEXT") != std::string::npos)
        return 't';
    if (decl.empty() || decl.find("BLOB") != std::string::npos) return 'b';
    if (decl.find("REAL") != std::string::npos || decl.find("FLOA") != std::string::npos ||
        decl.find("DOUB") != std::string::npos)
        return 'r';
    return 'n';
}

struct CopyColumn {
    const char* table;
    const char* column;
    char affinity;
};

// Every column a copy written by this program has, with the affinity of its declaration.
const CopyColumn COPY_COLUMNS[] = {
    {"sessions", "id", 'i'},           {"sessions", "user_id", 't'},      {"sessions", "start_ts", 't'},
    {"sessions", "end_ts", 't'},       {"sessions", "duration_sec", 'i'}, {"sessions", "date", 't'},
    {"sessions", "last_seen_ts", 't'}, {"screenshots", "id", 'i'},        {"screenshots", "session_id", 'i'},
    {"screenshots", "user_id", 't'},   {"screenshots", "ts", 't'},        {"screenshots", "path", 't'},
    {"screenshots", "monitor", 'i'},   {"screenshots", "drive_url", 't'}, {"screenshots", "diff_score", 'r'},
    {"screenshots", "date", 't'},
};

// Longest single value read from a copy; the texts the program stores are short.
constexpr int COPY_MAX_VALUE_BYTES = 1 << 20;
// Longest column default (as written in the table's declaration) accepted in a copy.
constexpr size_t COPY_MAX_DEFAULT_BYTES = 16;

// A read-only connection to a copy whose every statement stops once the time budget is spent.
class CopyReader {
public:
    CopyReader(const std::string& path, const CopyBudget& budget)
        : path_(path),
          budget_(budget),
          deadline_(std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(std::max(0.0, std::min(budget.seconds, 86400.0))))),
          db_(path, 0, true) {
        sqlite3* h = db_.handle();
        sqlite3_limit(h, SQLITE_LIMIT_LENGTH, COPY_MAX_VALUE_BYTES);
        sqlite3_progress_handler(h, 1000, &CopyReader::on_progress, this);
        run([&] { db_.exec("PRAGMA trusted_schema = OFF"); });
    }
    ~CopyReader() { sqlite3_progress_handler(db_.handle(), 0, nullptr, nullptr); }

    void check() {
        run([&] {
            sql::Stmt st(db_, "PRAGMA quick_check(1)");
            if (!st.step() || st.get_text(0) != "ok") refuse("PRAGMA quick_check が ok ではありません");
        });
        run([&] {
            sql::Stmt st(db_, "SELECT type, name, COALESCE(sql, '') FROM sqlite_master");
            bool sessions = false, screenshots = false;
            while (st.step()) {
                const std::string type = st.get_text(0), name = st.get_text(1), text = st.get_text(2);
                if (type != "table" && type != "index") refuse(fmt::format("想定外の {} {} があります", type, name));
                if (type != "table") continue;
                if (to_upper(text.substr(0, 14)) == "CREATE VIRTUAL") refuse("仮想テーブル " + name + " があります");
                if (name == "sessions") sessions = true;
                if (name == "screenshots") screenshots = true;
            }
            if (!sessions || !screenshots) refuse("sessions / screenshots テーブルがありません");
        });
        for (const char* table : {"sessions", "screenshots"}) {
            run([&] {
                sql::Stmt st(db_, fmt::format("PRAGMA table_xinfo({})", table));
                const int name_col = st.index_of("name"), type_col = st.index_of("type"),
                          hidden_col = st.index_of("hidden"), default_col = st.index_of("dflt_value");
                std::vector<std::pair<std::string, char>> present;
                while (st.step()) {
                    if (hidden_col >= 0 && st.get_int(hidden_col) != 0)
                        refuse(fmt::format("{} に計算列 {} があります", table, st.get_text(name_col)));
                    // A row stored before its column was added reads as the column's default: a long one would
                    // turn a small file into any amount of text to hold and sort. Ours are '', 1 and 0.0.
                    if (default_col >= 0 && st.get_text(default_col).size() > COPY_MAX_DEFAULT_BYTES)
                        refuse(fmt::format("{}.{} の既定値が長すぎます", table, st.get_text(name_col)));
                    present.emplace_back(st.get_text(name_col), affinity_of(st.get_text(type_col)));
                }
                for (const auto& col : COPY_COLUMNS) {
                    if (std::string_view(col.table) != table) continue;
                    const auto it = std::find_if(present.begin(), present.end(),
                                                 [&](const auto& p) { return p.first == col.column; });
                    if (it == present.end()) refuse(fmt::format("{}.{} がありません", table, col.column));
                    if (it->second != col.affinity) refuse(fmt::format("{}.{} の型が違います", table, col.column));
                }
            });
        }
        run([&] {
            sql::Stmt st(db_, "SELECT (SELECT COUNT(*) FROM sessions) + (SELECT COUNT(*) FROM screenshots)");
            if (st.step() && st.get_int(0) > budget_.rows) refuse(fmt::format("行数 {} が多すぎます", st.get_int(0)));
        });
    }

    std::optional<std::string> device() {
        reading_ = true;
        std::optional<std::string> id;
        run([&] {
            sql::Stmt has(db_, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
            has.bind(1, std::string(COPY_ORIGIN_TABLE));
            if (!has.step()) return;
            sql::Stmt st(db_, fmt::format("SELECT device_id FROM {} LIMIT 1", COPY_ORIGIN_TABLE));
            if (!st.step()) return;
            std::string text = st.get_text(0);
            if (text.size() > 64) refuse("端末IDが長すぎます");
            id = std::move(text);
        });
        return id;
    }

    RecordsCopy read() {
        reading_ = true;
        RecordsCopy out;
        run([&] {
            sql::Stmt st(db_, "SELECT * FROM sessions ORDER BY start_ts ASC");
            const Cols c = session_cols(st);
            while (st.step()) {
                out.sessions.push_back(read_session(st, c));
                count_row();
            }
        });
        run([&] {
            sql::Stmt st(db_, "SELECT * FROM screenshots ORDER BY ts ASC");
            const Cols c = shot_cols(st);
            while (st.step()) {
                out.screenshots.push_back(read_shot(st, c));
                count_row();
            }
        });
        return out;
    }

private:
    static int on_progress(void* self) {
        auto* r = static_cast<CopyReader*>(self);
        if (std::chrono::steady_clock::now() < r->deadline_) return 0;
        r->out_of_time_ = true;
        return 1;
    }
    static std::string to_upper(std::string s) {
        for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        return s;
    }
    [[noreturn]] void refuse(const std::string& why) const {
        throw BadRecordsCopy(fmt::format("記録コピーとして使えません: {}: {}", path_, why), reading_);
    }
    void count_row() {
        if (++rows_ > budget_.rows) refuse("行数が多すぎます");
    }
    template <class F>
    void run(F&& step) {
        try {
            step();
        } catch (const BadRecordsCopy&) {
            throw;
        } catch (const StorageError& e) {
            if (out_of_time_) refuse(fmt::format("{} 秒以内に読み終わりません", budget_.seconds));
            refuse(e.what());
        }
    }

    std::string path_;
    CopyBudget budget_;
    std::chrono::steady_clock::time_point deadline_;
    bool out_of_time_ = false;
    bool reading_ = false;
    int64_t rows_ = 0;
    sql::Db db_;
};

}  // namespace

void check_records_copy(const std::string& path, const CopyBudget& budget) { CopyReader(path, budget).check(); }

std::optional<std::string> records_copy_device(const std::string& path, const CopyBudget& budget) {
    CopyReader reader(path, budget);
    reader.check();
    return reader.device();
}

void stamp_records_copy(const std::string& path, const std::string& device_id) {
    sql::Db db(path);
    sql::Transaction tx(db);
    db.exec(fmt::format("CREATE TABLE IF NOT EXISTS {} (device_id TEXT NOT NULL)", COPY_ORIGIN_TABLE));
    db.exec(fmt::format("DELETE FROM {}", COPY_ORIGIN_TABLE));
    sql::Stmt(db, fmt::format("INSERT INTO {} (device_id) VALUES (?)", COPY_ORIGIN_TABLE)).bind(1, device_id).exec();
    tx.commit();
}

RecordsCopy read_records_copy(const std::string& path, const CopyBudget& budget) {
    CopyReader reader(path, budget);
    reader.check();
    return reader.read();
}

}  // namespace nordvella
