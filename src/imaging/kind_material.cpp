// Image material layers: a source image (the 100 % level of the mipmap named by
// Layer.ResizableOriginalMipmap) placed on the canvas by the ResizableImageInfo transform. Also
// holds renderLayerKind, which tells the drawn kinds apart, and the Layer column helpers they share.
#include <algorithm>
#include <cmath>

#include <sqlite3.h>

#include "imaging/layer_kinds.h"

namespace clip {
namespace kinds {

namespace {

struct Query {
    sqlite3_stmt* p = nullptr;
    Query(sqlite3* db, const std::string& sql) {
        if (db && sqlite3_prepare_v2(db, sql.c_str(), -1, &p, nullptr) != SQLITE_OK) {
            sqlite3_finalize(p);
            p = nullptr;
        }
    }
    ~Query() { sqlite3_finalize(p); }
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;
};

// Step the column statement of one Layer row to a non-NULL value. The column name is one of the
// callers' constants, quoted; a document without the column fails to prepare the statement,
// which reads as "no value".
bool stepColumn(ClipFile& doc, int64_t mainId, Query& q) {
    if (!doc.db || !q.p) return false;
    sqlite3_bind_int64(q.p, 1, mainId);
    return sqlite3_step(q.p) == SQLITE_ROW && sqlite3_column_type(q.p, 0) != SQLITE_NULL;
}

std::string columnSql(const char* column) {
    return std::string("SELECT \"") + column + "\" FROM Layer WHERE MainId=?";
}

int64_t queryId(sqlite3* db, const char* sql, int64_t id) {
    Query q(db, sql);
    if (!q.p) return 0;
    sqlite3_bind_int64(q.p, 1, id);
    return sqlite3_step(q.p) == SQLITE_ROW ? sqlite3_column_int64(q.p, 0) : 0;
}

}  // namespace

bool layerBlob(ClipFile& doc, int64_t mainId, const char* column, std::vector<uint8_t>& out) {
    Query q(doc.db, columnSql(column));
    if (!stepColumn(doc, mainId, q) || sqlite3_column_type(q.p, 0) != SQLITE_BLOB) return false;
    const void* data = sqlite3_column_blob(q.p, 0);
    const int n = sqlite3_column_bytes(q.p, 0);
    if (!data || n <= 0) return false;
    try {
        out.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + n);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool externalData(ClipFile& doc, const std::string& id, std::vector<uint8_t>& data) {
    // tag (8), payload size (8), u64 40, the 40-byte id, u64 N, then N bytes
    auto it = doc.externals.find(id);
    if (it == doc.externals.end() || !doc.source) return false;
    const int64_t total = doc.source->size();
    const int64_t at = it->second.offset;
    if (at < 0 || total < 72 || at > total - 72) return false;
    const uint64_t n = it->second.size;   // N, as the chunk walk read it
    if (n > uint64_t(total - at - 72)) return false;
    try {
        data.resize(size_t(n));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return n == 0 || doc.source->read(at + 72, data.data(), int64_t(n)) == int64_t(n);
}

bool layerInt(ClipFile& doc, int64_t mainId, const char* column, int64_t& out) {
    Query q(doc.db, columnSql(column));
    if (!stepColumn(doc, mainId, q)) return false;
    out = sqlite3_column_int64(q.p, 0);
    return true;
}

void layerOffset(ClipFile& doc, int64_t mainId, int32_t& dx, int32_t& dy) {
    int64_t v = 0;
    dx = layerInt(doc, mainId, "LayerOffsetX", v) && v > -(1 << 24) && v < (1 << 24) ? int32_t(v) : 0;
    dy = layerInt(doc, mainId, "LayerOffsetY", v) && v > -(1 << 24) && v < (1 << 24) ? int32_t(v) : 0;
}

bool parseMaterialPlacement(const uint8_t* data, size_t size, MaterialPlacement& out) {
    const BeBytes b{data, size};
    MaterialPlacement m;
    double rot = 0;
    // 0x20 source width, height (u32); 0x28 scale x, y; 0x38 rotation; 0x40 position; 0x50 anchor
    if (!b.u32(0x20, m.source_width) || !b.u32(0x24, m.source_height) || !b.f64(0x28, m.scale_x) ||
        !b.f64(0x30, m.scale_y) || !b.f64(0x38, rot) || !b.f64(0x40, m.pos_x) || !b.f64(0x48, m.pos_y) ||
        !b.f64(0x50, m.anchor_x) || !b.f64(0x58, m.anchor_y))
        return false;
    m.rotation = rot;
    if (m.source_width == 0 || m.source_height == 0 || m.source_width > kMaxSide || m.source_height > kMaxSide)
        return false;
    for (double v : {m.scale_x, m.scale_y, m.rotation, m.pos_x, m.pos_y, m.anchor_x, m.anchor_y})
        if (!std::isfinite(v) || std::fabs(v) > kMaxCoord) return false;
    if (!(m.scale_x > 1e-4 && m.scale_x <= 1e4 && m.scale_y > 1e-4 && m.scale_y <= 1e4)) return false;
    out = m;
    return true;
}

/* Without rotation the source fills the canvas rectangle between its placed corners rounded to
** whole pixels (corner = position + layer offset + scale x (0 or size - anchor)): canvas pixel
** (x, y) samples the source at ((x + 0.5 - rx0) W / (rx1 - rx0) - 0.5, likewise y), clamped to
** the outer pixel centres, so the rectangle is filled to its edges. With a
** rotation (degrees, clockwise on the canvas, about the position), the source point of canvas
** point c = (x + 0.5, y + 0.5) - layer offset - position is c turned back, / scale + anchor,
** minus 0.5. Bilinear on premultiplied colour, transparent outside the source; a sample that falls
** on a pixel centre copies that pixel, so scale 1 at a whole-pixel placement is an exact copy. */
namespace {
bool drawMaterial(ClipFile& doc, const LayerInfo& layer, int64_t mipmap, Image& out, int32_t& x, int32_t& y) {
    std::vector<uint8_t> blob;
    MaterialPlacement m;
    if (!layerBlob(doc, layer.main_id, "ResizableImageInfo", blob) || !parseMaterialPlacement(blob.data(), blob.size(), m))
        return false;

    // source: the mipmap's 100 % level
    const int64_t level = queryId(doc.db, "SELECT BaseMipmapInfo FROM Mipmap WHERE MainId=?", mipmap);
    const int64_t offscreen = level ? queryId(doc.db, "SELECT Offscreen FROM MipmapInfo WHERE MainId=?", level) : 0;
    const OffscreenAttr* attr = offscreen ? doc.attribute(offscreen) : nullptr;
    if (!attr || attr->width == 0 || attr->height == 0 || attr->width > kMaxSide || attr->height > kMaxSide ||
        uint64_t(attr->width) * attr->height > kMaxPixels)
        return false;
    Image src;
    try {
        if (!doc.readOffscreen(offscreen, src)) return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (src.pixels.size() != size_t(src.width) * src.height * 4 || src.width == 0 || src.height == 0) return false;

    int32_t dx = 0, dy = 0;
    layerOffset(doc, layer.main_id, dx, dy);
    const double px = m.pos_x + dx, py = m.pos_y + dy;
    const double sw = src.width, sh = src.height;
    const double rad = m.rotation * (3.14159265358979323846 / 180.0);
    const double cr = m.rotation == 0 ? 1.0 : std::cos(rad), sr = m.rotation == 0 ? 0.0 : std::sin(rad);

    // Without rotation the source is scaled onto whole canvas pixels: its placed corners rounded
    // to the nearest pixel give the rectangle [rx0, rx1) x [ry0, ry1) that it fills exactly.
    // With rotation: the placed corners' box, one pixel of margin for the filter.
    const bool turned = m.rotation != 0;
    double rx0 = 0, ry0 = 0, kx = m.scale_x, ky = m.scale_y;
    double left = INFINITY, top = INFINITY, right = -INFINITY, bottom = -INFINITY;
    if (!turned) {
        rx0 = std::floor(px - m.scale_x * m.anchor_x + 0.5);
        ry0 = std::floor(py - m.scale_y * m.anchor_y + 0.5);
        const double rx1 = std::floor(px + m.scale_x * (sw - m.anchor_x) + 0.5);
        const double ry1 = std::floor(py + m.scale_y * (sh - m.anchor_y) + 0.5);
        if (!(rx1 > rx0 && ry1 > ry0)) return false;
        kx = (rx1 - rx0) / sw;
        ky = (ry1 - ry0) / sh;
        left = rx0;
        top = ry0;
        right = rx1;
        bottom = ry1;
    } else {
        for (int k = 0; k < 4; ++k) {
            const double ux = ((k & 1) ? sw - m.anchor_x : -m.anchor_x) * m.scale_x;
            const double uy = ((k & 2) ? sh - m.anchor_y : -m.anchor_y) * m.scale_y;
            const double cx = px + ux * cr - uy * sr, cy = py + ux * sr + uy * cr;
            left = std::min(left, cx - 1);
            right = std::max(right, cx + 1);
            top = std::min(top, cy - 1);
            bottom = std::max(bottom, cy + 1);
        }
    }
    const double cw = double(doc.pixel_width), ch = double(doc.pixel_height);
    const double cx0 = std::max(0.0, std::floor(left)), cy0 = std::max(0.0, std::floor(top));
    const double cx1 = std::min(cw, std::ceil(right)), cy1 = std::min(ch, std::ceil(bottom));
    if (!(cx0 < cx1 && cy0 < cy1)) return false;
    const uint32_t w = uint32_t(cx1 - cx0), h = uint32_t(cy1 - cy0);
    if (!allocImage(out, w, h)) return false;
    x = int32_t(cx0);
    y = int32_t(cy0);

    const int64_t iw = src.width, ih = src.height;
    auto texel = [&](int64_t sx, int64_t sy) -> const uint8_t* {
        if (sx < 0 || sy < 0 || sx >= iw || sy >= ih) return nullptr;
        return src.pixels.data() + (size_t(sy) * size_t(iw) + size_t(sx)) * 4;
    };
    bool any = false;
    for (uint32_t j = 0; j < h; ++j) {
        const double qy = double(y) + j + 0.5 - (turned ? py : ry0);
        uint8_t* d = out.pixels.data() + size_t(j) * w * 4;
        for (uint32_t i = 0; i < w; ++i, d += 4) {
            const double qx = double(x) + i + 0.5 - (turned ? px : rx0);
            // turned back by the rotation and unscaled; without rotation, the rectangle's own scale
            // (clamped to the outer pixel centres: the rectangle is filled to its edges)
            const double u = turned ? (qx * cr + qy * sr) / m.scale_x + m.anchor_x - 0.5
                                    : std::min(std::max(qx / kx - 0.5, 0.0), sw - 1);
            const double v = turned ? (-qx * sr + qy * cr) / m.scale_y + m.anchor_y - 0.5
                                    : std::min(std::max(qy / ky - 0.5, 0.0), sh - 1);
            const double fx0 = std::floor(u), fy0 = std::floor(v);
            const double fx = u - fx0, fy = v - fy0;
            if (fx0 < -2 || fy0 < -2 || fx0 > sw + 1 || fy0 > sh + 1) continue;
            const int64_t sx = int64_t(fx0), sy = int64_t(fy0);
            if (fx == 0 && fy == 0) {
                const uint8_t* s = texel(sx, sy);
                if (s && s[3]) {
                    std::memcpy(d, s, 4);
                    any = true;
                }
                continue;
            }
            double acc[4] = {0, 0, 0, 0};
            const double wt[4] = {(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy};
            const uint8_t* t[4] = {texel(sx, sy), texel(sx + 1, sy), texel(sx, sy + 1), texel(sx + 1, sy + 1)};
            for (int k = 0; k < 4; ++k) {
                if (!t[k] || wt[k] == 0 || t[k][3] == 0) continue;
                const double a = wt[k] * t[k][3];
                acc[0] += a * t[k][0];
                acc[1] += a * t[k][1];
                acc[2] += a * t[k][2];
                acc[3] += a;
            }
            if (!(acc[3] > 0)) continue;
            for (int c = 0; c < 3; ++c) {
                const double cv = acc[c] / acc[3];
                d[c] = uint8_t(cv >= 255 ? 255 : cv + 0.5);
            }
            d[3] = uint8_t(acc[3] >= 255 ? 255 : acc[3] + 0.5);
            any = any || d[3] != 0;
        }
    }
    return any;
}
}  // namespace

bool renderMaterial(ClipFile& doc, const LayerInfo& layer, Image& out, int32_t& x, int32_t& y) {
    int64_t mipmap = 0;
    if (!layerInt(doc, layer.main_id, "ResizableOriginalMipmap", mipmap) || mipmap == 0) return false;
    if (!drawMaterial(doc, layer, mipmap, out, x, y)) return drawsNothing(out, x, y);
    return true;
}

}  // namespace kinds

bool renderLayerKind(ClipFile& doc, const LayerInfo& layer, Image& out, int32_t& x, int32_t& y) {
    // raster layers, folders and adjustment layers keep their own pixels
    if (!doc.db || layer.is_group || layer.is_filter || (layer.layer_type & 1) != 0) return false;
    int64_t v = 0;
    if (kinds::layerInt(doc, layer.main_id, "ResizableOriginalMipmap", v) && v != 0)
        return kinds::renderMaterial(doc, layer, out, x, y);
    std::vector<uint8_t> blob;
    if (kinds::layerBlob(doc, layer.main_id, "GradationFillInfo", blob)) return kinds::renderFill(doc, layer, out, x, y);
    if (!kinds::hasVectorData(doc, layer) && kinds::renderText(doc, layer, out, x, y)) return true;
    return kinds::renderVector(doc, layer, out, x, y);
}

namespace {

bool lookUpLayerKind(ClipFile& doc, const LayerInfo& layer) {
    int64_t v = 0;
    if (kinds::layerInt(doc, layer.main_id, "ResizableOriginalMipmap", v) && v != 0) return true;
    std::vector<uint8_t> blob;
    if (kinds::layerBlob(doc, layer.main_id, "GradationFillInfo", blob)) {
        kinds::FillSetting f;
        return kinds::parseFillSetting(blob.data(), blob.size(), f) && f.solid;
    }
    if (kinds::hasVectorData(doc, layer)) return true;
    std::vector<kinds::TextRecord> strings;
    return kinds::textStrings(doc, layer, strings);
}

}  // namespace

bool isLayerKind(ClipFile& doc, const LayerInfo& layer) {
    if (!doc.db || layer.is_group || layer.is_filter || (layer.layer_type & 1) != 0) return false;
    // asked for every layer of every composite: remembered per layer until the next load
    const auto cached = doc.kind_cache.find(layer.main_id);
    if (cached != doc.kind_cache.end()) return cached->second;
    const bool kind = lookUpLayerKind(doc, layer);
    doc.kind_cache.emplace(layer.main_id, kind);
    return kind;
}

bool drawLayerKindWindow(ClipFile& doc, const LayerInfo& layer, Rect rect, bool swapRedBlue, uint8_t* dst) {
    Image img;
    int32_t x = 0, y = 0;
    if (rect.width <= 0 || rect.height <= 0 || !dst || !renderLayerKind(doc, layer, img, x, y)) return false;
    const size_t rowBytes = size_t(rect.width) * 4;
    for (int64_t j = 0; j < rect.height; ++j) {
        uint8_t* d = dst + size_t(j) * rowBytes;
        std::memset(d, 0, rowBytes);
        const int64_t sy = int64_t(rect.y) + j - y;
        if (sy < 0 || sy >= int64_t(img.height)) continue;
        // columns of this row that the image covers
        const int64_t i0 = std::max<int64_t>(0, int64_t(x) - rect.x);
        const int64_t i1 = std::min<int64_t>(rect.width, int64_t(x) + img.width - rect.x);
        for (int64_t i = i0; i < i1; ++i) {
            const uint8_t* s = img.pixels.data() + (size_t(sy) * img.width + size_t(int64_t(rect.x) + i - x)) * 4;
            uint8_t* p = d + size_t(i) * 4;
            p[0] = swapRedBlue ? s[2] : s[0];
            p[1] = s[1];
            p[2] = swapRedBlue ? s[0] : s[2];
            p[3] = s[3];
        }
    }
    return true;
}

}  // namespace clip
