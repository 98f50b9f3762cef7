// From layers to their pixel surfaces: the attribute cache over Offscreen rows, the 100% level
// of a layer's render or mask mipmap, the object offscreen of a layer whose render surface is
// empty (text layers), whether an offscreen has data in the file, and each layer's bounds.
#include <sqlite3.h>

#include <limits>
#include <set>

#include "clip/clip_file.h"
#include "clip/format.h"
#include "imaging/layer_kinds.h"
#include "reader/reader_internal.h"

namespace clip {

using reader::Statement;
using reader::lookupInt;

namespace {

int32_t toI32(uint64_t v) {
    return v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) ? std::numeric_limits<int32_t>::max()
                                                                          : static_cast<int32_t>(v);
}

int32_t saturate(int64_t v) {
    return v < std::numeric_limits<int32_t>::min()   ? std::numeric_limits<int32_t>::min()
           : v > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max()
                                                     : static_cast<int32_t>(v);
}

int32_t i32le(const uint8_t* p) {
    const uint32_t v = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                       (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
    return static_cast<int32_t>(v);
}

}  // namespace

const OffscreenAttr* ClipFile::attribute(int64_t offscreenId) {
    auto cached = attr_cache.find(offscreenId);
    if (cached != attr_cache.end()) return &cached->second;
    if (attr_missing.count(offscreenId)) return nullptr;

    // the database is read-only: a row that is missing or does not decode stays so, and is
    // remembered (on a damaged database one failed query can cost more than a whole layer)
    Statement st(db, "SELECT Attribute, BlockData FROM Offscreen WHERE MainId=?");
    if (!st.ok()) return nullptr;
    sqlite3_bind_int64(st.p, 1, offscreenId);
    if (sqlite3_step(st.p) != SQLITE_ROW || sqlite3_column_type(st.p, 0) != SQLITE_BLOB) {
        attr_missing.insert(offscreenId);
        return nullptr;
    }
    const void* blob = sqlite3_column_blob(st.p, 0);
    const int length = sqlite3_column_bytes(st.p, 0);
    OffscreenAttr attr;
    if (!blob || !parseAttribute(static_cast<const uint8_t*>(blob), length, attr)) {
        attr_missing.insert(offscreenId);
        return nullptr;
    }
    if (sqlite3_column_type(st.p, 1) != SQLITE_NULL) {
        const void* id = sqlite3_column_blob(st.p, 1);
        const int n = sqlite3_column_bytes(st.p, 1);
        if (id && n > 0) attr.block_data.assign(static_cast<const char*>(id), static_cast<size_t>(n));
    }
    attr.offscreen_id = offscreenId;
    return &attr_cache.emplace(offscreenId, std::move(attr)).first->second;
}

bool ClipFile::hasPixels(int64_t offscreenId) {
    const OffscreenAttr* attr = attribute(offscreenId);
    return attr && !attr->block_data.empty() && externals.count(attr->block_data) != 0;
}

int64_t ClipFile::topOffscreen(int64_t mainId, bool mask) {
    const int32_t index = layerIndex(mainId);
    if (index < 0) return 0;
    const LayerInfo& layer = layers[static_cast<size_t>(index)];
    const int64_t mipmap = mask ? layer.mask_mipmap : layer.render_mipmap;
    if (mipmap == 0) return 0;
    const auto key = std::make_pair(mainId, mask);
    auto cached = top_cache.find(key);
    if (cached != top_cache.end()) return cached->second;
    const int64_t level = lookupInt(db, "SELECT BaseMipmapInfo FROM Mipmap WHERE MainId=?", mipmap);
    const int64_t offscreen = level == 0 ? 0 : lookupInt(db, "SELECT Offscreen FROM MipmapInfo WHERE MainId=?", level);
    top_cache.emplace(key, offscreen);
    return offscreen;
}

// an offscreen of the layer that is neither a mipmap level nor a thumbnail
#define CLIP_OBJECT_FILTER                                                        \
    "MainId NOT IN (SELECT Offscreen FROM MipmapInfo) AND MainId NOT IN (SELECT " \
    "ThumbnailOffscreen FROM LayerThumbnail                    WHERE ThumbnailOffscreen IS NOT NULL)"

int64_t ClipFile::objectOffscreen(int64_t mainId) {
    auto cached = object_cache.find(mainId);
    if (cached != object_cache.end()) return cached->second;
    Statement st(db, "SELECT MainId FROM Offscreen WHERE LayerId=? AND " CLIP_OBJECT_FILTER);
    if (!st.ok()) return 0;
    sqlite3_bind_int64(st.p, 1, mainId);
    // hasPixels queries the database inside this loop; should that query fail with a schema
    // error on a damaged database, SQLite restarts this statement from its first row: a candidate
    // met twice ends the loop
    int64_t found = 0;
    std::set<int64_t> seen;
    while (found == 0 && sqlite3_step(st.p) == SQLITE_ROW) {
        const int64_t candidate = sqlite3_column_int64(st.p, 0);
        if (!seen.insert(candidate).second) break;
        if (hasPixels(candidate)) found = candidate;
    }
    object_cache.emplace(mainId, found);
    return found;
}

reader::ObjectCandidates reader::objectCandidates(sqlite3* db) {
    // the same rows as objectOffscreen's statement for every layer at once: Offscreen has no index
    // on LayerId, so one scan here replaces one scan per layer with an empty render surface
    ObjectCandidates out;
    Statement st(db, "SELECT LayerId, MainId FROM Offscreen WHERE " CLIP_OBJECT_FILTER);
    if (!st.ok()) return out;
    while (sqlite3_step(st.p) == SQLITE_ROW) {
        if (sqlite3_column_type(st.p, 0) != SQLITE_INTEGER) continue;   // LayerId=? matches integers only
        out[sqlite3_column_int64(st.p, 0)].push_back(sqlite3_column_int64(st.p, 1));
    }
    return out;
}

#undef CLIP_OBJECT_FILTER

Rect reader::layerBounds(ClipFile& doc, const LayerInfo& layer, const std::function<int64_t(int64_t)>& objectOf) {
    if (layer.is_group) return Rect{};
    const int64_t render = doc.topOffscreen(layer.main_id, false);
    if (render == 0) return Rect{};
    const OffscreenAttr* attr = doc.attribute(render);
    if (!attr) return Rect{};

    // an empty render surface (no data, no fill colour), as text layers have: the object
    // offscreen placed by the text attributes, when both are there. The origin record is in
    // layer coordinates: the text anchor (layer offset, balloon centre) takes it to the canvas.
    if (!doc.hasPixels(render) && !attr->has_init_color) {
        const int64_t object = objectOf(layer.main_id);
        const OffscreenAttr* objectAttr = object != 0 ? doc.attribute(object) : nullptr;
        int32_t x = 0;
        int32_t y = 0;
        if (objectAttr && doc.textOrigin(layer.main_id, objectAttr->width, objectAttr->height, x, y)) {
            int32_t dx = 0, dy = 0;
            kinds::textAnchor(doc, layer.main_id, dx, dy);
            return Rect{saturate(int64_t(x) + dx), saturate(int64_t(y) + dy), toI32(objectAttr->width),
                        toI32(objectAttr->height)};
        }
    }
    return Rect{0, 0, toI32(doc.pixel_width), toI32(doc.pixel_height)};
}

Rect ClipFile::computeBounds(const LayerInfo& layer) {
    return reader::layerBounds(*this, layer, [this](int64_t mainId) { return objectOffscreen(mainId); });
}

bool ClipFile::textOrigin(int64_t mainId, uint32_t width, uint32_t /*height*/, int32_t& x, int32_t& y) const {
    Statement st(db, "SELECT TextLayerAttributes FROM Layer WHERE MainId=?");
    if (!st.ok()) return false;
    sqlite3_bind_int64(st.p, 1, mainId);
    if (sqlite3_step(st.p) != SQLITE_ROW || sqlite3_column_type(st.p, 0) != SQLITE_BLOB) return false;
    const auto* blob = static_cast<const uint8_t*>(sqlite3_column_blob(st.p, 0));
    const int n = sqlite3_column_bytes(st.p, 0);
    if (!blob || n < 24) return false;

    // records of six little-endian i32 (tag, length, left, top, right, bottom) at any byte
    // offset: the first with tag 42, length 16 and right - left + 1 == width places the object
    for (int s = 0; s <= n - 24; ++s) {
        const uint8_t* r = blob + s;
        if (i32le(r) != 42 || i32le(r + 4) != 16) continue;
        const int32_t left = i32le(r + 8);
        const int32_t top = i32le(r + 12);
        const int32_t right = i32le(r + 16);
        if (static_cast<uint32_t>(right) - static_cast<uint32_t>(left) + 1u == width) {
            x = left;
            y = top;
            return true;
        }
    }
    return false;
}

}  // namespace clip
