// Text layers: where the application puts a text's surfaces, and the text layers whose several
// strings (Layer.TextLayerStringArray) each have a surface of their own.
//
// A text's origin record (tag 42 in its attribute blob: left, top, right, bottom) is in the
// layer's own coordinates. The surface's top-left on the canvas is that record's left and top
// plus the layer offset; inside a balloon (VectorNormalBalloonIndex), plus the centre of the
// balloon's body as well: anchor = floor(centre of stroke 0's points + layer offset).
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "imaging/layer_kinds.h"

namespace clip {
namespace kinds {

namespace {

struct Query {
    sqlite3_stmt* p = nullptr;
    Query(sqlite3* db, const char* sql) {
        if (db && sqlite3_prepare_v2(db, sql, -1, &p, nullptr) != SQLITE_OK) {
            sqlite3_finalize(p);
            p = nullptr;
        }
    }
    ~Query() { sqlite3_finalize(p); }
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;
};

int32_t i32le(const uint8_t* p) {
    const uint32_t v = uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
    int32_t s;
    std::memcpy(&s, &v, 4);
    return s;
}

/// Strings of one text layer beyond which the others are not drawn.
constexpr size_t kMaxStrings = 256;

}  // namespace

bool balloonCentre(ClipFile& doc, int64_t mainId, double& cx, double& cy) {
    int64_t balloon = 0;
    if (!layerInt(doc, mainId, "VectorNormalBalloonIndex", balloon) || balloon == 0) return false;
    Query q(doc.db, "SELECT VectorData FROM VectorObjectList WHERE LayerId=?");
    if (!q.p) return false;
    sqlite3_bind_int64(q.p, 1, mainId);
    // the first chunk that parses: its first stroke is the balloon's body
    for (int rows = 0; rows < 64 && sqlite3_step(q.p) == SQLITE_ROW; ++rows) {
        const int t = sqlite3_column_type(q.p, 0);
        if (t != SQLITE_BLOB && t != SQLITE_TEXT) continue;
        const void* v = sqlite3_column_blob(q.p, 0);
        const int len = sqlite3_column_bytes(q.p, 0);
        if (!v || len <= 0) continue;
        std::vector<uint8_t> data;
        std::vector<Stroke> strokes;
        if (!externalData(doc, std::string(static_cast<const char*>(v), size_t(len)), data) ||
            !parseStrokes(data.data(), data.size(), strokes) || strokes.empty() || strokes[0].points.empty())
            continue;
        double x0 = strokes[0].points[0].x, x1 = x0, y0 = strokes[0].points[0].y, y1 = y0;
        for (const StrokePoint& p : strokes[0].points) {
            x0 = std::min(x0, p.x);
            x1 = std::max(x1, p.x);
            y0 = std::min(y0, p.y);
            y1 = std::max(y1, p.y);
        }
        cx = (x0 + x1) / 2;
        cy = (y0 + y1) / 2;
        return true;
    }
    return false;
}

void textAnchor(ClipFile& doc, int64_t mainId, int32_t& dx, int32_t& dy) {
    layerOffset(doc, mainId, dx, dy);
    double cx = 0, cy = 0;
    // parseStrokes bounds the points by kMaxCoord, so the sums below stay far inside int32
    if (balloonCentre(doc, mainId, cx, cy)) {
        dx = int32_t(std::floor(cx + dx));
        dy = int32_t(std::floor(cy + dy));
    }
}

bool findTextRecord(const uint8_t* data, size_t size, int64_t width, TextRecord& out) {
    if (!data || size < 24) return false;
    for (size_t s = 0; s <= size - 24; ++s) {
        const uint8_t* r = data + s;
        if (i32le(r) != 42 || i32le(r + 4) != 16) continue;
        TextRecord t{i32le(r + 8), i32le(r + 12), i32le(r + 16), i32le(r + 20)};
        if (width >= 0 && int64_t(t.right) - t.left + 1 != width) continue;
        out = t;
        return true;
    }
    return false;
}

bool parseTextRecords(const uint8_t* data, size_t size, std::vector<TextRecord>& out) {
    out.clear();
    if (!data) return false;
    // u32 (little-endian) length, then that many bytes of one string's attributes; repeated
    size_t pos = 0;
    while (size - pos >= 4 && out.size() < kMaxStrings) {
        const uint32_t n = uint32_t(i32le(data + pos));
        pos += 4;
        if (n > size - pos) return false;
        TextRecord t;
        if (!findTextRecord(data + pos, n, -1, t)) return false;
        out.push_back(t);
        pos += n;
    }
    return pos == size && !out.empty();
}

bool textStrings(ClipFile& doc, const LayerInfo& layer, std::vector<TextRecord>& out) {
    out.clear();
    if (!layer.is_text) return false;
    std::vector<uint8_t> blob;
    return layerBlob(doc, layer.main_id, "TextLayerAttributesArray", blob) &&
           parseTextRecords(blob.data(), blob.size(), out) && out.size() >= 2;
}

namespace {

bool drawText(ClipFile& doc, const LayerInfo& layer, Image& out, int32_t& x, int32_t& y) {
    std::vector<TextRecord> records;
    if (!textStrings(doc, layer, records)) return false;

    // the layer's object offscreens with pixels, in table order; each string takes the first
    // unused one of its width
    std::vector<int64_t> candidates;
    {
        Query q(doc.db,
                "SELECT MainId FROM Offscreen WHERE LayerId=? AND MainId NOT IN (SELECT Offscreen FROM MipmapInfo) "
                "AND MainId NOT IN (SELECT ThumbnailOffscreen FROM LayerThumbnail WHERE ThumbnailOffscreen IS NOT NULL)");
        if (!q.p) return drawsNothing(out, x, y);
        sqlite3_bind_int64(q.p, 1, layer.main_id);
        std::set<int64_t> seen;
        while (sqlite3_step(q.p) == SQLITE_ROW && candidates.size() < 4 * kMaxStrings) {
            const int64_t id = sqlite3_column_int64(q.p, 0);
            if (seen.insert(id).second) candidates.push_back(id);
        }
    }
    for (int64_t id : candidates) (void)doc.hasPixels(id);   // fills the attribute cache

    int32_t dx = 0, dy = 0;
    textAnchor(doc, layer.main_id, dx, dy);
    struct Placed {
        int64_t offscreen;
        int64_t x, y;
        uint32_t w, h;
    };
    std::vector<Placed> placed;
    std::vector<bool> used(candidates.size(), false);
    for (const TextRecord& t : records) {
        const int64_t width = int64_t(t.right) - t.left + 1;
        for (size_t i = 0; i < candidates.size(); ++i) {
            if (used[i] || !doc.hasPixels(candidates[i])) continue;
            const OffscreenAttr* a = doc.attribute(candidates[i]);
            if (!a || int64_t(a->width) != width || a->width == 0 || a->height == 0) continue;
            used[i] = true;
            placed.push_back(Placed{candidates[i], int64_t(t.left) + dx, int64_t(t.top) + dy, a->width, a->height});
            break;
        }
    }

    // the image: every placed surface, on the canvas
    int64_t x0 = INT64_MAX, y0 = INT64_MAX, x1 = INT64_MIN, y1 = INT64_MIN;
    for (const Placed& p : placed) {
        x0 = std::min(x0, std::max<int64_t>(0, p.x));
        y0 = std::min(y0, std::max<int64_t>(0, p.y));
        x1 = std::max(x1, std::min<int64_t>(doc.pixel_width, p.x + p.w));
        y1 = std::max(y1, std::min<int64_t>(doc.pixel_height, p.y + p.h));
    }
    if (placed.empty() || x0 >= x1 || y0 >= y1 || !allocImage(out, uint32_t(x1 - x0), uint32_t(y1 - y0)))
        return drawsNothing(out, x, y);
    x = int32_t(x0);
    y = int32_t(y0);
    Image s;
    for (const Placed& p : placed) {
        if (!doc.readOffscreen(p.offscreen, s) || s.pixels.size() != size_t(s.width) * s.height * 4) continue;
        const int64_t cx0 = std::max(x0, p.x), cx1 = std::min(x1, p.x + int64_t(s.width));
        const int64_t cy0 = std::max(y0, p.y), cy1 = std::min(y1, p.y + int64_t(s.height));
        for (int64_t yy = cy0; yy < cy1; ++yy)
            for (int64_t xx = cx0; xx < cx1; ++xx) {
                const uint8_t* q = s.pixels.data() + (size_t(yy - p.y) * s.width + size_t(xx - p.x)) * 4;
                if (q[3]) overPixel(out.pixels.data() + (size_t(yy - y0) * out.width + size_t(xx - x0)) * 4, q, q[3] / 255.0);
            }
    }
    return true;
}

}  // namespace

bool renderText(ClipFile& doc, const LayerInfo& layer, Image& out, int32_t& x, int32_t& y) {
    // the surfaces' sizes come from the file: memory that cannot be had draws nothing
    try {
        return drawText(doc, layer, out, x, y);
    } catch (const std::bad_alloc&) {
        return drawsNothing(out, x, y);
    }
}

}  // namespace kinds
}  // namespace clip
