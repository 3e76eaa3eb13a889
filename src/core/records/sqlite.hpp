// A small RAII layer over the SQLite C API.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/util/errors.hpp"

namespace nordvella::sql {

class Db;

// One prepared statement; finalized by the destructor.
class Stmt {
public:
    Stmt(Db& db, std::string_view sql);
    ~Stmt();
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    Stmt& bind(int index, std::nullopt_t);
    Stmt& bind(int index, int64_t value);
    Stmt& bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
    Stmt& bind(int index, double value);
    Stmt& bind(int index, std::string_view value);
    Stmt& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
    Stmt& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    template <typename T>
    Stmt& bind(int index, const std::optional<T>& value) {
        return value ? bind(index, *value) : bind(index, std::nullopt);
    }

    // Advances to the next row; false when done. Throws StorageError on failure.
    bool step();
    // Runs a statement that returns no rows.
    void exec();
    void reset();

    int columns() const;
    // Index of a result column by name, or -1.
    int index_of(std::string_view name) const;
    bool is_null(int i) const;
    int type(int i) const;
    int64_t get_int(int i) const;
    double get_double(int i) const;
    std::string get_text(int i) const;
    std::optional<std::string> get_opt_text(int i) const;
    std::optional<int64_t> get_opt_int(int i) const;

private:
    Db& db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// One connection; closed by close() or the destructor.
class Db {
public:
    Db() = default;
    // Opens (creating) the file, or with read_only an existing file only for reading; throws StorageError.
    // The connection may be used from any thread.
    explicit Db(const std::string& path, int busy_timeout_ms = 5000, bool read_only = false);
    ~Db();
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;
    Db(Db&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
    Db& operator=(Db&& o) noexcept {
        if (this != &o) {
            close();
            db_ = std::exchange(o.db_, nullptr);
        }
        return *this;
    }

    bool is_open() const { return db_ != nullptr; }
    sqlite3* handle() const { return db_; }
    // Runs one or more statements without results.
    void exec(std::string_view sql);
    int64_t last_insert_rowid() const;
    int changes() const;
    bool in_transaction() const;
    // Closes; returns false (and stays closed) when SQLite reports a failure.
    bool close(std::string* error = nullptr);

private:
    sqlite3* db_ = nullptr;
};

// BEGIN on construction, ROLLBACK unless commit() was called.
class Transaction {
public:
    explicit Transaction(Db& db);
    ~Transaction();
    void commit();

private:
    Db& db_;
    bool done_ = false;
};

// A file SQLite could open only for reading, or whose folder cannot take the journal, would open and then fail every
// write later on: refuse it at once. The probe writes a page and rolls it back. Throws StorageError "<refusal> (<why>)"
// for a file that cannot be written, StorageError for any other failure; another program holding the file for a
// moment passes.
void check_writable(Db& db, std::string_view refusal);

}  // namespace nordvella::sql
