// New row ids and row cloning for the writer. Ids come from the ElemScheme counter table the way
// the paint application hands them out; every new row is a copy of an existing row of the same
// table with some columns overridden, so columns this code does not know keep the template's
// values whatever version of the schema the file has.
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "clip/clip_writer.h"
#include "writer/sql.h"

namespace clip {

namespace {

constexpr const char* kNoCopyColumn = "_PW_ID";   // the application's own row serial, never cloned

/* Index of the last entry of `list` whose name is `column` (bytewise), or -1. */
template <typename List>
long lastNamed(const List& list, const std::string& column) {
    long found = -1;
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].first == column) found = long(i);
    return found;
}

bool namesColumn(const std::vector<std::string>& list, const std::string& column) {
    for (const std::string& name : list)
        if (name == column) return true;
    return false;
}

/* v + 1 without signed overflow: a file's MaxIndex of INT64_MAX wraps instead of being undefined. */
int64_t plusOne(int64_t v) { return int64_t(uint64_t(v) + 1u); }

}  // namespace

int64_t ClipWriter::nextId(const char* table) {
    const std::string name = table ? table : "";

    // the application's counter: ElemScheme.MaxIndex is the highest MainId handed out
    {
        Stmt sel(db, "SELECT MaxIndex FROM ElemScheme WHERE TableName=?");
        if (sel.ok()) {
            sqlite3_bind_text(sel.p, 1, name.data(), int(name.size()), SQLITE_TRANSIENT);
            if (sqlite3_step(sel.p) == SQLITE_ROW) {
                const int64_t v = sqlite3_column_int64(sel.p, 0);   // NULL reads as 0
                Stmt upd(db, "UPDATE ElemScheme SET MaxIndex=? WHERE TableName=?");
                if (upd.ok()) {
                    sqlite3_bind_int64(upd.p, 1, plusOne(v));
                    sqlite3_bind_text(upd.p, 2, name.data(), int(name.size()), SQLITE_TRANSIENT);
                    sqlite3_step(upd.p);
                }
                return plusOne(v);
            }
        }
    }

    // no counter row: one past the largest id in the table; ElemScheme stays as it is
    Stmt max(db, "SELECT COALESCE(MAX(MainId),0) FROM " + quoteIdent(name));
    if (!max.ok() || sqlite3_step(max.p) != SQLITE_ROW) return 1;
    return plusOne(sqlite3_column_int64(max.p, 0));
}

bool ClipWriter::copyRow(const char* table, const char* keyColumn, int64_t keyValue, const BlobOverrides& blobs,
                         const TextOverrides& texts, const IntOverrides& ints, const NullColumns& nulls) {
    const std::string tableName = table ? table : "";
    const std::string key = keyColumn ? keyColumn : "";

    // columns in table order, without the application's row serial
    std::vector<std::string> columns;
    for (std::string& column : tableColumns(db, tableName))
        if (column != kNoCopyColumn) columns.push_back(std::move(column));
    if (columns.empty()) return fail("no such table");

    std::string list;
    std::string params;
    for (size_t i = 0; i < columns.size(); ++i) {
        if (i) {
            list += ",";
            params += ",";
        }
        list += quoteIdent(columns[i]);
        params += "?" + std::to_string(i + 1);
    }

    // the template row
    Stmt sel(db, "SELECT " + list + " FROM " + quoteIdent(tableName) + " WHERE " + quoteIdent(key) + "=?");
    if (!sel.ok()) return fail(sqlite3_errmsg(db));
    sqlite3_bind_int64(sel.p, 1, keyValue);
    if (sqlite3_step(sel.p) != SQLITE_ROW) return fail(tableName + ": template row not found");

    Stmt ins(db, "INSERT INTO " + quoteIdent(tableName) + " (" + list + ") VALUES (" + params + ")");
    if (!ins.ok()) return fail(sqlite3_errmsg(db));

    // each column from the first list naming it: ints, blobs, texts, nulls, else the template's value
    for (size_t i = 0; i < columns.size(); ++i) {
        const int param = int(i) + 1;
        const std::string& column = columns[i];
        long at;
        if ((at = lastNamed(ints, column)) >= 0) {
            sqlite3_bind_int64(ins.p, param, ints[size_t(at)].second);
        } else if ((at = lastNamed(blobs, column)) >= 0) {
            const std::string& bytes = blobs[size_t(at)].second;
            sqlite3_bind_blob64(ins.p, param, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
        } else if ((at = lastNamed(texts, column)) >= 0) {
            const std::string& text = texts[size_t(at)].second;
            sqlite3_bind_text64(ins.p, param, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        } else if (namesColumn(nulls, column)) {
            sqlite3_bind_null(ins.p, param);
        } else {
            // the value object itself: storage class and bytes as in the template
            sqlite3_bind_value(ins.p, param, sqlite3_column_value(sel.p, int(i)));
        }
    }

    if (sqlite3_step(ins.p) != SQLITE_DONE) return fail(sqlite3_errmsg(db));
    return true;
}

}  // namespace clip
