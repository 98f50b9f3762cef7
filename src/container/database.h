// Opening the embedded database of a document, for the reader and the writer alike. The database
// is untrusted input, its schema included, so every connection follows SQLite's advice for
// databases from outside: no trigger and no view ever runs on this system's statements, schema
// objects may call only innocuous functions, defensive mode is on, nothing can be attached, and
// every statement runs under a work budget so that no crafted query can hang a caller.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace clip {
namespace database {

/// Virtual-machine instructions one statement may execute from the moment it starts running
/// until it finishes (SQLite counts one per opcode). The statements of this system are simple
/// look-ups and scans: the largest documents need a few million; a statement that goes past the
/// budget is interrupted and fails with "interrupted".
constexpr uint64_t kStatementBudget = uint64_t(1) << 28;

/// How the image is opened: read-only (the reader), or writable and free to grow (the writer).
enum class Access { ReadOnly, Writable };

/* A buffer of `size` bytes from SQLite's allocator, to be filled with a database image and given
** to openImage. Null when `size` is not positive or the memory cannot be had. */
unsigned char* allocateImage(int64_t size);

/* Open a new in-memory connection whose database is `image` (`size` bytes from allocateImage;
** ownership passes to the connection, which frees it when it closes, and to this function on
** failure). The connection is hardened before the image is attached: triggers, views, foreign-key
** actions and extension loading off, untrusted schema, defensive mode, double-quoted strings
** off, no attached databases, the statement budget installed. Then the schema is checked: a
** table this system reads that the image defines as a view is refused. On failure: false, `error` set (the message names the cause), `db` null or a
** connection the caller must close. */
bool openImage(unsigned char* image, int64_t size, Access access, sqlite3*& db, std::string& error);

}  // namespace database
}  // namespace clip
