// Private SQLite helpers of the reader: a statement guard that finalizes on every path, one-value
// look-ups by id and quoted identifiers. Every statement lives inside the operation that prepares
// it; none is cached.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace clip {
namespace reader {

/// A prepared statement, finalized when the guard goes out of scope; `p` is null when the
/// statement did not prepare (or there is no database).
struct Statement {
    sqlite3_stmt* p = nullptr;
    Statement(sqlite3* db, const char* sql) {
        if (db) sqlite3_prepare_v2(db, sql, -1, &p, nullptr);
    }
    Statement(sqlite3* db, const std::string& sql) {
        if (db) sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &p, nullptr);
    }
    ~Statement() { sqlite3_finalize(p); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    bool ok() const { return p != nullptr; }
};

/* Column 0 of the first row of `sql` with parameter 1 bound to `id` as a 64-bit integer.
** 0 when the statement does not prepare or finds no row (a NULL reads as 0). */
inline int64_t lookupInt(sqlite3* db, const char* sql, int64_t id) {
    Statement st(db, sql);
    if (!st.ok()) return 0;
    sqlite3_bind_int64(st.p, 1, id);
    return sqlite3_step(st.p) == SQLITE_ROW ? sqlite3_column_int64(st.p, 0) : 0;
}

/* `name` as an SQL quoted identifier (double quotes, inner quotes doubled). */
inline std::string quoted(const char* name) {
    std::string out = "\"";
    for (const char* c = name; *c; ++c) {
        if (*c == '"') out.push_back('"');
        out.push_back(*c);
    }
    out.push_back('"');
    return out;
}

}  // namespace reader
}  // namespace clip
