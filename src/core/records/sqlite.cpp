#include "core/records/sqlite.hpp"

#include <fmt/format.h>

namespace nordvella::sql {

namespace {
[[noreturn]] void fail(sqlite3* db, std::string_view what) {
    throw StorageError(fmt::format("{}: {}", what, db ? sqlite3_errmsg(db) : "no connection"));
}
}  // namespace

Db::Db(const std::string& path, int busy_timeout_ms, bool read_only) {
    const int flags =
        (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) | SQLITE_OPEN_FULLMUTEX;
    const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        const std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw StorageError(fmt::format("unable to open database file {}: {}", path, msg));
    }
    sqlite3_busy_timeout(db_, busy_timeout_ms);
    sqlite3_extended_result_codes(db_, 1);
}

Db::~Db() { close(); }

void Db::exec(std::string_view sql) {
    if (!db_) throw StorageError("database is closed");
    char* err = nullptr;
    const std::string s(sql);
    if (sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errmsg(db_);
        sqlite3_free(err);
        throw StorageError(msg);
    }
}

int64_t Db::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int Db::changes() const { return sqlite3_changes(db_); }
bool Db::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

bool Db::close(std::string* error) {
    if (!db_) return true;
    const int rc = sqlite3_close_v2(db_);
    if (rc != SQLITE_OK && error) *error = sqlite3_errstr(rc);
    db_ = nullptr;
    return rc == SQLITE_OK;
}

Stmt::Stmt(Db& db, std::string_view sql) : db_(db) {
    if (!db.is_open()) throw StorageError("database is closed");
    if (sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK)
        fail(db.handle(), "prepare failed");
}

Stmt::~Stmt() { sqlite3_finalize(stmt_); }

Stmt& Stmt::bind(int index, std::nullopt_t) {
    if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) fail(db_.handle(), "bind failed");
    return *this;
}
Stmt& Stmt::bind(int index, int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) fail(db_.handle(), "bind failed");
    return *this;
}
Stmt& Stmt::bind(int index, double value) {
    if (sqlite3_bind_double(stmt_, index, value) != SQLITE_OK) fail(db_.handle(), "bind failed");
    return *this;
}
Stmt& Stmt::bind(int index, std::string_view value) {
    if (sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT) != SQLITE_OK)
        fail(db_.handle(), "bind failed");
    return *this;
}

bool Stmt::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db_.handle(), "step failed");
}

void Stmt::exec() {
    while (step()) {
    }
}

void Stmt::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

int Stmt::columns() const { return sqlite3_column_count(stmt_); }
int Stmt::index_of(std::string_view name) const {
    for (int i = 0; i < columns(); ++i)
        if (name == sqlite3_column_name(stmt_, i)) return i;
    return -1;
}
bool Stmt::is_null(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }
int Stmt::type(int i) const { return sqlite3_column_type(stmt_, i); }
int64_t Stmt::get_int(int i) const { return sqlite3_column_int64(stmt_, i); }
double Stmt::get_double(int i) const { return sqlite3_column_double(stmt_, i); }
std::string Stmt::get_text(int i) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    if (!p) return {};
    return std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, i)));
}
std::optional<std::string> Stmt::get_opt_text(int i) const {
    if (is_null(i)) return std::nullopt;
    return get_text(i);
}
std::optional<int64_t> Stmt::get_opt_int(int i) const {
    if (is_null(i)) return std::nullopt;
    return get_int(i);
}

Transaction::Transaction(Db& db) : db_(db) { db_.exec("BEGIN"); }
Transaction::~Transaction() {
    if (!done_ && db_.in_transaction()) {
        try {
            db_.exec("ROLLBACK");
        } catch (...) {
        }
    }
}
void Transaction::commit() {
    db_.exec("COMMIT");
    done_ = true;
}

void check_writable(Db& db, std::string_view refusal) {
    const auto refuse = [&](const std::string& why) { throw StorageError(fmt::format("{} ({})", refusal, why)); };
    if (!db.is_open()) throw StorageError("database is closed");
    sqlite3* h = db.handle();
    if (sqlite3_db_readonly(h, "main") == 1) refuse("読み取り専用で開かれました");
    if (sqlite3_exec(h, "BEGIN IMMEDIATE; CREATE TABLE _nordvella_write_probe (x); ROLLBACK;", nullptr, nullptr,
                     nullptr) == SQLITE_OK)
        return;
    const int code = sqlite3_extended_errcode(h) & 0xff;
    const std::string msg = sqlite3_errmsg(h);
    if (!sqlite3_get_autocommit(h)) sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
    if (code == SQLITE_READONLY || code == SQLITE_CANTOPEN || code == SQLITE_PERM) refuse(msg);
    // Another program holding the file for a moment is no reason to refuse it.
    if (code == SQLITE_BUSY || code == SQLITE_LOCKED) return;
    throw StorageError(msg);
}

}  // namespace nordvella::sql
