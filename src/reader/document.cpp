// The document as a whole: clearing it, and the database stage of a load (open a private copy of
// the CHNKSQLi image, read the Canvas row, find the
// canvas pixel size, then build the layer table and tree).
#include <sqlite3.h>

#include <algorithm>
#include <new>
#include <string>

#include "clip/clip_file.h"
#include "container/database.h"
#include "reader/reader_internal.h"

namespace clip {

using reader::Statement;
using reader::lookupInt;

void ClipFile::clear() {
    if (db) {
        sqlite3_close(db);
        db = nullptr;
    }
    source.reset();
    sqlite_offset = 0;
    sqlite_size = 0;
    externals.clear();
    layers.clear();
    index_by_id.clear();
    canvas_width = 0;
    canvas_height = 0;
    root_folder = 0;
    pixel_width = 0;
    pixel_height = 0;
    resolution = 72.0;
    roots.clear();
    has_text_column = false;
    attr_cache.clear();
    attr_missing.clear();
    column_cache.clear();
    top_cache.clear();
    object_cache.clear();
    thumbnail_cache.clear();
    effect_cache.clear();
    kind_cache.clear();
    damaged.clear();
    damage_count = 0;
    ++generation;
}

namespace {

/* Canvas pixel size from the root folder's 100% level: root folder -> LayerRenderMipmap ->
** BaseMipmapInfo -> Offscreen -> attribute width and height. Any missing link ends the chain
** silently and leaves the sizes untouched. */
void pixelSizeFromRoot(ClipFile& doc) {
    const int64_t mipmap = lookupInt(doc.db, "SELECT LayerRenderMipmap FROM Layer WHERE MainId=?", doc.root_folder);
    if (mipmap == 0) return;
    const int64_t level = lookupInt(doc.db, "SELECT BaseMipmapInfo FROM Mipmap WHERE MainId=?", mipmap);
    if (level == 0) return;
    const int64_t offscreen = lookupInt(doc.db, "SELECT Offscreen FROM MipmapInfo WHERE MainId=?", level);
    if (offscreen == 0) return;
    if (const OffscreenAttr* attr = doc.attribute(offscreen)) {
        doc.pixel_width = attr->width;
        doc.pixel_height = attr->height;
    }
}

}  // namespace

bool ClipFile::openDb() {
    // a private copy of the CHNKSQLi payload, so that nothing the database reads can change or
    // vanish with the file; the connection is read-only and hardened (container/database.h)
    unsigned char* image = database::allocateImage(sqlite_size);
    if (!image) return fail("out of memory: the database image needs " + std::to_string(sqlite_size) + " bytes");
    if (source->read(sqlite_offset, image, sqlite_size) != sqlite_size) {
        sqlite3_free(image);
        return fail(kChangedOnDisk);
    }
    std::string message;
    if (!database::openImage(image, sqlite_size, database::Access::ReadOnly, db, message)) return fail(message);
    // let SQLite read the pages in place instead of copying each into its page cache (the
    // database is read-only, so nothing is ever written through them)
    sqlite3_exec(db, ("PRAGMA mmap_size=" + std::to_string(sqlite_size)).c_str(), nullptr, nullptr, nullptr);
    // No value stored in the database can be longer than the database: a damaged record that
    // claims more is refused by SQLite ("string or blob too big") instead of being allocated
    // and read page by page.
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, static_cast<int>(std::min<int64_t>(std::max<int64_t>(sqlite_size, 1 << 20), INT32_MAX)));

    // canvas row: stored width and height (canvas unit), root folder, resolution
    {
        Statement st(db, "SELECT CanvasWidth, CanvasHeight, CanvasRootFolder, CanvasResolution FROM Canvas LIMIT 1");
        if (st.ok() && sqlite3_step(st.p) == SQLITE_ROW) {
            canvas_width = sqlite3_column_int64(st.p, 0);
            canvas_height = sqlite3_column_int64(st.p, 1);
            root_folder = sqlite3_column_int64(st.p, 2);
            const double dpi = sqlite3_column_double(st.p, 3);
            resolution = dpi > 0.0 ? dpi : 72.0;
        }
    }

    // canvas pixel size: the root folder's 100% level, else the Canvas row as stored (a
    // negative stored size, which no real document has, counts as 0)
    pixelSizeFromRoot(*this);
    if (pixel_width == 0) {
        pixel_width = canvas_width > 0 ? static_cast<uint64_t>(canvas_width) : 0;
        pixel_height = canvas_height > 0 ? static_cast<uint64_t>(canvas_height) : 0;
    }

    // layer table and tree
    try {
        return reader::buildLayerTree(*this);
    } catch (const std::bad_alloc&) {
        return fail("out of memory while reading the layer table");
    }
}

}  // namespace clip
