// Private SQLite helpers of the writer and the validator: a statement guard that finalizes on
// every path, one-value look-ups by id, quoted identifiers and a table's column list. Every
// statement lives inside the operation that prepares it; none is cached.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

namespace clip {

/// A prepared statement finalized when the guard goes out of scope (finalize(nullptr) is a no-op).
struct Stmt {
    sqlite3_stmt* p = nullptr;
    Stmt(sqlite3* db, const char* sql) {
        if (db) sqlite3_prepare_v2(db, sql, -1, &p, nullptr);
    }
    Stmt(sqlite3* db, const std::string& sql) {
        if (db) sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &p, nullptr);
    }
    ~Stmt() { sqlite3_finalize(p); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    bool ok() const { return p != nullptr; }
};

/* Column 0 of the first row of `sql`, whose parameter 1 is `id` (a negative id is left unbound,
** so it matches no row). 0 when the statement does not prepare or finds no row. */
inline int64_t queryInt(sqlite3* db, const char* sql, int64_t id) {
    Stmt st(db, sql);
    if (!st.ok()) return 0;
    if (id >= 0) sqlite3_bind_int64(st.p, 1, id);
    return sqlite3_step(st.p) == SQLITE_ROW ? sqlite3_column_int64(st.p, 0) : 0;
}

/* Column 0 of the first row of `sql` as raw bytes (TEXT and BLOB alike), parameter 1 bound to
** `id` as in queryInt. Empty when the statement does not prepare, finds no row or reads NULL. */
inline std::string queryBlob(sqlite3* db, const char* sql, int64_t id) {
    Stmt st(db, sql);
    if (!st.ok()) return std::string();
    if (id >= 0) sqlite3_bind_int64(st.p, 1, id);
    if (sqlite3_step(st.p) != SQLITE_ROW) return std::string();
    const void* bytes = sqlite3_column_blob(st.p, 0);
    const int n = sqlite3_column_bytes(st.p, 0);
    if (!bytes || n <= 0) return std::string();
    return std::string(static_cast<const char*>(bytes), static_cast<size_t>(n));
}

/* `name` as an SQL quoted identifier: wrapped in double quotes, inner double quotes doubled, so a
** name taken from the file's schema stands only for itself. */
inline std::string quoteIdent(const std::string& name) {
    std::string out;
    out.reserve(name.size() + 2);
    out.push_back('"');
    for (char c : name) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

/* The column names of `table`, in table order (PRAGMA table_info, column 1). Empty when the table
** does not exist or the statement does not prepare. */
inline std::vector<std::string> tableColumns(sqlite3* db, const std::string& table) {
    std::vector<std::string> columns;
    Stmt st(db, "PRAGMA table_info(" + quoteIdent(table) + ")");
    if (!st.ok()) return columns;
    while (sqlite3_step(st.p) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(st.p, 1);
        const int n = sqlite3_column_bytes(st.p, 1);
        columns.emplace_back(text ? reinterpret_cast<const char*>(text) : "", static_cast<size_t>(n));
    }
    return columns;
}

}  // namespace clip
