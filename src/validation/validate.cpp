// The file validator: loads a .clip document with a private writer and checks the links between
// Canvas, Layer, Mipmap, MipmapInfo, Offscreen, LayerThumbnail and ExternalChunk, listing every
// broken one as a line of English text. Reads only; the file on disk is never touched.
#include <sqlite3.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "clip/clip_writer.h"
#include "writer/sql.h"

namespace clip {

namespace {

using IdSet = std::set<int64_t>;

// Column 0 of the first row of a statement without parameters; 0 without a row.
int64_t firstValue(sqlite3* db, const char* sql) {
    Stmt st(db, sql);
    if (!st.ok()) return 0;
    return sqlite3_step(st.p) == SQLITE_ROW ? sqlite3_column_int64(st.p, 0) : 0;
}

// Column 0 of every row; an empty set when the statement does not prepare.
IdSet collectIds(sqlite3* db, const char* sql) {
    IdSet ids;
    Stmt st(db, sql);
    if (!st.ok()) return ids;
    while (sqlite3_step(st.p) == SQLITE_ROW) ids.insert(sqlite3_column_int64(st.p, 0));
    return ids;
}

// Column 0 of every row as text (typeof() results).
std::set<std::string> collectTexts(sqlite3* db, const char* sql) {
    std::set<std::string> texts;
    Stmt st(db, sql);
    if (!st.ok()) return texts;
    while (sqlite3_step(st.p) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(st.p, 0);
        const int length = sqlite3_column_bytes(st.p, 0);
        texts.insert(text ? std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(length))
                          : std::string());
    }
    return texts;
}

// Append one problem, formatted printf-style into 512 bytes (at most 511 characters kept).
__attribute__((format(printf, 2, 3))) void report(std::vector<std::string>& problems, const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n < 0) return;
    problems.emplace_back(line);
}

bool contains(const IdSet& ids, int64_t id) { return ids.count(id) != 0; }

const char kFirstChild[] = "SELECT LayerFirstChildIndex FROM Layer WHERE MainId=?";
const char kNextSibling[] = "SELECT LayerNextIndex FROM Layer WHERE MainId=?";

// The folder tree from the root's first child. Each folder level is a nested walk of its sibling
// chain; instead of recursing, the sibling to resume with after a folder's contents is pushed on
// an explicit stack, so deep nesting cannot exhaust the call stack. Layers are entered, and
// problems reported, in the same order as the nested walk would.
void walkTree(sqlite3* db, int64_t start, const IdSet& layers, IdSet& reached,
              std::vector<std::string>& problems) {
    std::vector<int64_t> resume;  // for each enclosing walk: the id it continues with
    int64_t a = start;
    for (;;) {
        while (a != 0) {
            if (contains(reached, a)) {
                report(problems, "layer sibling chain loops at #%lld", static_cast<long long>(a));
                break;  // this walk ends; the enclosing one continues with its next sibling
            }
            if (!contains(layers, a)) {
                report(problems, "chain points at missing layer #%lld", static_cast<long long>(a));
                break;
            }
            reached.insert(a);
            const int64_t first = queryInt(db, kFirstChild, a);
            const int64_t next = queryInt(db, kNextSibling, a);
            if (first != 0) {
                resume.push_back(next);  // walk the contents first, then come back to `next`
                a = first;
            } else {
                a = next;
            }
        }
        if (resume.empty()) return;
        a = resume.back();
        resume.pop_back();
    }
}

// A layer's render mipmap: every level's offscreen exists, the chain ends within 64 levels and
// its length equals MipmapCount (the application walks MipmapCount levels without checking).
void checkMipmap(sqlite3* db, int64_t layer, int64_t mipmap, const IdSet& mipmaps, const IdSet& infos,
                 const IdSet& offscreens, std::vector<std::string>& problems) {
    if (!contains(mipmaps, mipmap)) {
        report(problems, "Layer #%lld.LayerRenderMipmap=%lld is not in Mipmap", static_cast<long long>(layer),
               static_cast<long long>(mipmap));
        return;
    }
    const int64_t declared = queryInt(db, "SELECT MipmapCount FROM Mipmap WHERE MainId=?", mipmap);
    int64_t info = queryInt(db, "SELECT BaseMipmapInfo FROM Mipmap WHERE MainId=?", mipmap);
    int levels = 0;
    while (info != 0) {
        if (!contains(infos, info)) {
            report(problems, "Layer #%lld mipmap chain breaks at MipmapInfo #%lld", static_cast<long long>(layer),
                   static_cast<long long>(info));
            break;
        }
        const int64_t offscreen = queryInt(db, "SELECT Offscreen FROM MipmapInfo WHERE MainId=?", info);
        if (!contains(offscreens, offscreen)) {
            report(problems, "MipmapInfo #%lld.Offscreen=%lld is missing", static_cast<long long>(info),
                   static_cast<long long>(offscreen));
        }
        info = queryInt(db, "SELECT NextIndex FROM MipmapInfo WHERE MainId=?", info);
        if (++levels == 65) {  // tested before `info`: a chain of exactly 65 levels is reported too
            report(problems, "Layer #%lld mipmap chain does not terminate", static_cast<long long>(layer));
            break;
        }
    }
    if (declared != levels) {
        report(problems, "Mipmap #%lld.MipmapCount=%lld != actual levels %d (CSP walks past the end and crashes)",
               static_cast<long long>(mipmap), static_cast<long long>(declared), levels);
    }
}

}  // namespace

bool validate(const char* path, std::vector<std::string>& problems) {
    problems.clear();
    ClipWriter writer;
    if (!writer.load(path)) {
        problems.push_back("cannot load: " + writer.error);
        return false;
    }
    sqlite3* db = writer.db;

    // Ids present in each table; every "is in table" test below is a membership test here.
    const IdSet layers = collectIds(db, "SELECT MainId FROM Layer");
    const IdSet mipmaps = collectIds(db, "SELECT MainId FROM Mipmap");
    const IdSet infos = collectIds(db, "SELECT MainId FROM MipmapInfo");
    const IdSet offscreens = collectIds(db, "SELECT MainId FROM Offscreen");
    const IdSet thumbnails = collectIds(db, "SELECT MainId FROM LayerThumbnail");

    // Canvas references.
    const int64_t root = firstValue(db, "SELECT CanvasRootFolder FROM Canvas");
    const int64_t current = firstValue(db, "SELECT CanvasCurrentLayer FROM Canvas");
    if (!contains(layers, root)) {
        report(problems, "Canvas.CanvasRootFolder=%lld is not in Layer", static_cast<long long>(root));
    }
    if (current != 0 && !contains(layers, current)) {
        report(problems, "Canvas.CanvasCurrentLayer=%lld is not in Layer (points at a deleted layer)",
               static_cast<long long>(current));
    }

    // The tree below the root folder (the root's own siblings are not walked).
    IdSet reached;
    if (contains(layers, root)) {
        reached.insert(root);
        walkTree(db, queryInt(db, kFirstChild, root), layers, reached, problems);
    }
    for (const int64_t id : layers) {
        if (!contains(reached, id)) {
            report(problems, "layer #%lld is unreachable from the tree", static_cast<long long>(id));
        }
    }

    // Render mipmaps and thumbnails of every layer, in the table's row order.
    {
        // The rows are read first and checked after: on a damaged database a look-up inside the
        // loop can fail with a schema error, after which SQLite re-prepares the running statement
        // and starts it again from its first row, so the loop would never end.
        struct Row {
            int64_t layer, mipmap, thumbnail;
        };
        std::vector<Row> rows;
        {
            Stmt st(db, "SELECT MainId, LayerRenderMipmap, LayerRenderThumbnail FROM Layer");
            while (st.ok() && sqlite3_step(st.p) == SQLITE_ROW)
                rows.push_back(Row{sqlite3_column_int64(st.p, 0), sqlite3_column_int64(st.p, 1),
                                   sqlite3_column_int64(st.p, 2)});
        }
        for (const auto& [layer, mipmap, thumbnail] : rows) {
            if (mipmap != 0) checkMipmap(db, layer, mipmap, mipmaps, infos, offscreens, problems);
            if (thumbnail != 0) {
                if (!contains(thumbnails, thumbnail)) {
                    report(problems, "Layer #%lld.LayerRenderThumbnail=%lld is missing",
                           static_cast<long long>(layer), static_cast<long long>(thumbnail));
                } else {
                    const int64_t offscreen =
                        queryInt(db, "SELECT ThumbnailOffscreen FROM LayerThumbnail WHERE MainId=?", thumbnail);
                    if (!contains(offscreens, offscreen)) {
                        report(problems, "LayerThumbnail #%lld.ThumbnailOffscreen=%lld is missing",
                               static_cast<long long>(thumbnail), static_cast<long long>(offscreen));
                    }
                }
            }
        }
    }

    // Rows that belong to no layer (NULL LayerId does not count: NOT IN yields NULL for it).
    for (const char* table : {"Offscreen", "Mipmap", "MipmapInfo", "LayerThumbnail"}) {
        const std::string sql =
            std::string("SELECT COUNT(*) FROM [") + table + "] WHERE LayerId NOT IN (SELECT MainId FROM Layer)";
        Stmt st(db, sql);
        if (!st.ok()) continue;
        const int64_t n = sqlite3_step(st.p) == SQLITE_ROW ? sqlite3_column_int64(st.p, 0) : 0;
        if (n != 0) {
            report(problems, "%s has %lld orphan rows (LayerId not in Layer)", table, static_cast<long long>(n));
        }
    }

    // Storage classes the application insists on: block references as BLOB, external ids as TEXT.
    const std::set<std::string> blockDataTypes = collectTexts(db, "SELECT DISTINCT typeof(BlockData) FROM Offscreen");
    if (blockDataTypes != std::set<std::string>{"blob"}) {
        report(problems, "Offscreen.BlockData must be stored as blob");
    }
    const std::set<std::string> idTypes = collectTexts(db, "SELECT DISTINCT typeof(ExternalID) FROM ExternalChunk");
    if (!idTypes.empty() && idTypes != std::set<std::string>{"text"}) {
        report(problems, "ExternalChunk.ExternalID must be stored as text");
    }

    // One ExternalChunk row per CHNKExta chunk of the container.
    const int64_t rows = firstValue(db, "SELECT COUNT(*) FROM ExternalChunk");
    const int64_t chunks = static_cast<int64_t>(writer.externals.size());
    if (rows != chunks) {
        report(problems, "ExternalChunk has %lld rows but the file has %lld chunks", static_cast<long long>(rows),
               static_cast<long long>(chunks));
    }

    return problems.empty();
}

}  // namespace clip
