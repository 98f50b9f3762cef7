// One layer as pixels: where its pixels come from (render surface, object offscreen of a text
// layer, or the 32 x 32 cell of its thumbnail), where that source sits on the canvas, the layer
// colour, and the mask. Whole layers are the canvas window of the layer's bounds; regions are
// any canvas window, decoding only the blocks they overlap.
#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "clip/clip_file.h"
#include "clip/layer_details.h"
#include "imaging/layer_kinds.h"
#include "imaging/layer_window.h"
#include "reader/reader_internal.h"
#include "storage/block_decode.h"

namespace clip {
namespace imaging {

namespace {

using storage::BlockDecoder;
using storage::PixelOrder;
using storage::Window;

constexpr uint32_t kCell = 32;  // the thumbnail's picture is one 32 x 32 cell

/// Where a layer's pixels come from.
struct LayerSource {
    enum class Kind { None, Render, Object, Thumbnail };
    Kind kind = Kind::None;
    int64_t offscreen = 0;  ///< the surface read: render, object or thumbnail offscreen
    int64_t x = 0;          ///< canvas position of the surface's pixel (0, 0) (Render, Object)
    int64_t y = 0;
    uint32_t cell_x = 0;    ///< Thumbnail: left of the cell on the thumbnail surface (0 or 256)
    bool fit = true;        ///< Thumbnail: canvas fitted into the cell keeping its aspect
};

// The thumbnail cell of a layer. LayerThumbnail: ThumbnailSmallNeedRefresh 0 = a current picture
// at (0, 0), else ThumbnailSmallNeedRefresh1 0 = at (256, 0); ThumbnailFixMode -1 fits the canvas
// keeping its aspect, 0 stretches it over the cell (a missing column reads as -1). Without either
// NeedRefresh column the cell cannot be located and the layer has no thumbnail pixels.
ClipFile::ThumbnailCell readThumbnailCell(ClipFile& doc, int64_t thumbnailId) {
    ClipFile::ThumbnailCell cell;
    const bool small0 = doc.hasColumn("LayerThumbnail", "ThumbnailSmallNeedRefresh");
    const bool small1 = doc.hasColumn("LayerThumbnail", "ThumbnailSmallNeedRefresh1");
    if (!small0 && !small1) return cell;
    const bool fixMode = doc.hasColumn("LayerThumbnail", "ThumbnailFixMode");
    const std::string sql = std::string("SELECT ThumbnailOffscreen, ") +
                            (small0 ? "ThumbnailSmallNeedRefresh" : "NULL") + ", " +
                            (small1 ? "ThumbnailSmallNeedRefresh1" : "NULL") + ", " +
                            (fixMode ? "ThumbnailFixMode" : "NULL") + " FROM LayerThumbnail WHERE MainId=?";
    reader::Statement st(doc.db, sql);
    if (!st.ok()) return cell;
    sqlite3_bind_int64(st.p, 1, thumbnailId);
    if (sqlite3_step(st.p) != SQLITE_ROW) return cell;
    auto isZero = [&](int column) {
        return sqlite3_column_type(st.p, column) != SQLITE_NULL && sqlite3_column_int64(st.p, column) == 0;
    };
    if (isZero(1)) {
        cell.cell_x = 0;
    } else if (isZero(2)) {
        cell.cell_x = 256;
    } else {
        return cell;
    }
    cell.located = true;
    cell.offscreen = sqlite3_column_int64(st.p, 0);
    cell.fit = !isZero(3);
    return cell;
}

bool thumbnailCell(ClipFile& doc, const LayerInfo& layer, LayerSource& src) {
    if (layer.render_thumbnail == 0 || doc.pixel_width == 0 || doc.pixel_height == 0) return false;
    auto cached = doc.thumbnail_cache.find(layer.render_thumbnail);
    if (cached == doc.thumbnail_cache.end())
        cached = doc.thumbnail_cache.emplace(layer.render_thumbnail, readThumbnailCell(doc, layer.render_thumbnail)).first;
    const ClipFile::ThumbnailCell& cell = cached->second;
    if (!cell.located) return false;
    src.cell_x = cell.cell_x;
    src.fit = cell.fit;
    if (cell.offscreen == 0 || !doc.hasPixels(cell.offscreen)) return false;
    src.offscreen = cell.offscreen;
    return true;
}

// The source of a layer's pixels, tried in order: the render surface when it has pixel data or
// an init colour; the object offscreen (text layers) when the bounds are not empty; the thumbnail
// cell. False when the layer has no render offscreen or its attribute does not decode; true with
// kind None when no source yields pixels.
bool resolveSource(ClipFile& doc, const LayerInfo& layer, LayerSource& src) {
    src = LayerSource();
    const int64_t render = doc.topOffscreen(layer.main_id, false);
    const OffscreenAttr* attr = render ? doc.attribute(render) : nullptr;
    if (!attr) return false;
    if (doc.hasPixels(render) || attr->has_init_color) {
        src.kind = LayerSource::Kind::Render;
        src.offscreen = render;
        src.x = layer.surface_x;
        src.y = layer.surface_y;
        return true;
    }
    const int64_t object = doc.objectOffscreen(layer.main_id);
    if (object && layer.bounds.width > 0 && layer.bounds.height > 0 && doc.attribute(object)) {
        src.kind = LayerSource::Kind::Object;
        src.offscreen = object;
        src.x = layer.bounds.x;
        src.y = layer.bounds.y;
        return true;
    }
    if (thumbnailCell(doc, layer, src)) src.kind = LayerSource::Kind::Thumbnail;
    return true;
}

// The layer's mask offscreen when it has one with pixel data, else 0.
int64_t maskOffscreen(ClipFile& doc, const LayerInfo& layer) {
    if (!layer.has_mask) return 0;
    const int64_t mask = doc.topOffscreen(layer.main_id, true);
    return mask && doc.hasPixels(mask) ? mask : 0;
}

// Layer colour: R, G, B of every pixel in `w` become the layer's draw colour; alpha stays.
void applyDrawColor(const LayerInfo& layer, uint8_t* dst, size_t stride, Window w, PixelOrder order) {
    if (!layer.draw_color_enable || w.empty()) return;
    const uint8_t* c = layer.draw_color;
    const uint8_t first = order == PixelOrder::Bgra ? c[2] : c[0];
    const uint8_t last = order == PixelOrder::Bgra ? c[0] : c[2];
    for (uint32_t y = w.y0; y < w.y1; ++y) {
        uint8_t* p = dst + size_t(y) * stride + size_t(w.x0) * 4;
        for (uint32_t x = w.x0; x < w.x1; ++x, p += 4) {
            p[0] = first;
            p[1] = c[1];
            p[2] = last;
        }
    }
}

// Cell column (or row) of canvas column `x` on a canvas of `extent` x `other` pixels; -1 when
// it falls outside the cell. Fit: s = 32 / max(W, H), cell column = floor((32 - W s) / 2 +
// (x + 0.5) s), the canvas centred in the cell; stretch: floor((x + 0.5) 32 / W).
int32_t cellIndex(int64_t x, uint64_t extent, uint64_t other, bool fit) {
    double v;
    if (fit) {
        const double s = double(kCell) / double(std::max(extent, other));
        v = std::floor((double(kCell) - double(extent) * s) / 2.0 + (double(x) + 0.5) * s);
    } else {
        v = std::floor((double(x) + 0.5) * double(kCell) / double(extent));
    }
    return v >= 0.0 && v < double(kCell) ? int32_t(v) : -1;
}

// The thumbnail fallback over the part of the window inside the layer's bounds: each canvas
// pixel takes the cell pixel it maps to. OUT: `covered`, that part of the window.
void drawThumbnail(ClipFile& doc, const LayerInfo& layer, const LayerSource& src, Rect rect, uint8_t* dst,
                   size_t stride, PixelOrder order, BlockDecoder& decoder, Window& covered) {
    covered = Window();
    const Rect& b = layer.bounds;
    const int64_t x0 = std::max<int64_t>(rect.x, b.x), x1 = std::min<int64_t>(int64_t(rect.x) + rect.width, int64_t(b.x) + b.width);
    const int64_t y0 = std::max<int64_t>(rect.y, b.y), y1 = std::min<int64_t>(int64_t(rect.y) + rect.height, int64_t(b.y) + b.height);
    if (x0 >= x1 || y0 >= y1) return;

    uint8_t cell[kCell * kCell * 4];
    if (!storage::paintSurfaceWindow(doc, src.offscreen, src.cell_x, 0, kCell, kCell, cell, kCell * 4, order, decoder))
        return;
    std::vector<int32_t> columns;
    try {
        columns.resize(size_t(x1 - x0));
    } catch (const std::bad_alloc&) {
        return;
    }
    for (int64_t x = x0; x < x1; ++x) columns[size_t(x - x0)] = cellIndex(x, doc.pixel_width, doc.pixel_height, src.fit);
    for (int64_t y = y0; y < y1; ++y) {
        const int32_t row = cellIndex(y, doc.pixel_height, doc.pixel_width, src.fit);
        if (row < 0) continue;
        uint8_t* out = dst + size_t(y - rect.y) * stride + size_t(x0 - rect.x) * 4;
        const uint8_t* line = cell + size_t(row) * kCell * 4;
        for (size_t i = 0; i < columns.size(); ++i, out += 4) {
            if (columns[i] >= 0) std::memcpy(out, line + size_t(columns[i]) * 4, 4);
        }
    }
    covered = Window{uint32_t(x0 - rect.x), uint32_t(y0 - rect.y), uint32_t(x1 - rect.x), uint32_t(y1 - rect.y)};
}

// The source's pixels over the whole window (transparent where it has none), in the layer
// colour when it has one.
void drawSource(ClipFile& doc, const LayerInfo& layer, const LayerSource& src, Rect rect, uint8_t* dst,
                PixelOrder order, BlockDecoder& decoder) {
    const size_t stride = size_t(rect.width) * 4;
    Window covered;
    bool painted = false;
    if (src.kind == LayerSource::Kind::Render || src.kind == LayerSource::Kind::Object) {
        painted = storage::paintSurfaceWindow(doc, src.offscreen, rect.x - src.x, rect.y - src.y,
                                              uint32_t(rect.width), uint32_t(rect.height), dst, stride, order,
                                              decoder, &covered);
    }
    if (!painted) {
        std::memset(dst, 0, stride * size_t(rect.height));
        if (src.kind == LayerSource::Kind::Thumbnail) drawThumbnail(doc, layer, src, rect, dst, stride, order, decoder, covered);
    }
    applyDrawColor(layer, dst, stride, covered, order);
}

// Masked: alpha becomes floor(alpha * m / 255) where the mask surface lies (m: the mask's
// decoded alpha); elsewhere alpha is kept. The mask is decoded a band of block rows at a time
// into a scratch buffer, so each mask block is inflated once and the scratch stays small.
void multiplyMask(ClipFile& doc, const LayerInfo& layer, int64_t mask, Rect rect, uint8_t* dst,
                  BlockDecoder& decoder) {
    const OffscreenAttr* attr = doc.attribute(mask);
    if (!attr) return;
    const size_t stride = size_t(rect.width) * 4;
    const int64_t mx = int64_t(rect.x) - layer.mask_x, my = int64_t(rect.y) - layer.mask_y;
    const Window on = storage::surfaceOverlap(*attr, mx, my, uint32_t(rect.width), uint32_t(rect.height));
    if (on.empty()) return;

    const uint32_t band = attr->block_height >= 1 && attr->block_height <= 4096 ? attr->block_height : 256;
    const uint32_t width = on.x1 - on.x0;
    // no band is taller than the overlap, so the scratch is never larger than the window itself
    const uint32_t bandRows = std::min(band, on.y1 - on.y0);
    std::vector<uint8_t> scratch;
    try {
        scratch.resize(size_t(width) * 4 * bandRows);
    } catch (const std::bad_alloc&) {
        return;
    }
    uint32_t y = on.y0;
    while (y < on.y1) {
        // band rows end at the next block row boundary of the mask surface
        const uint64_t surfaceY = uint64_t(my + y);
        const uint32_t rows = uint32_t(std::min<uint64_t>(band - surfaceY % band, on.y1 - y));
        storage::paintSurfaceWindow(doc, mask, mx + on.x0, my + y, width, rows, scratch.data(), size_t(width) * 4,
                                    PixelOrder::Rgba, decoder);
        for (uint32_t j = 0; j < rows; ++j) {
            uint8_t* p = dst + size_t(y + j) * stride + size_t(on.x0) * 4 + 3;
            const uint8_t* m = scratch.data() + size_t(j) * width * 4 + 3;
            for (uint32_t i = 0; i < width; ++i, p += 4, m += 4) *p = uint8_t(uint32_t(*p) * *m / 255);
        }
        y += rows;
    }
}

// Mask mode: where the mask surface lies, R = G = B = m and A = 255; elsewhere transparent.
void drawMaskGrey(ClipFile& doc, const LayerInfo& layer, int64_t mask, Rect rect, uint8_t* dst,
                  BlockDecoder& decoder) {
    const size_t stride = size_t(rect.width) * 4;
    Window covered;
    if (!storage::paintSurfaceWindow(doc, mask, int64_t(rect.x) - layer.mask_x, int64_t(rect.y) - layer.mask_y,
                                     uint32_t(rect.width), uint32_t(rect.height), dst, stride, PixelOrder::Rgba,
                                     decoder, &covered)) {
        std::memset(dst, 0, stride * size_t(rect.height));
        return;
    }
    for (uint32_t y = covered.y0; y < covered.y1; ++y) {
        uint8_t* p = dst + size_t(y) * stride + size_t(covered.x0) * 4;
        for (uint32_t x = covered.x0; x < covered.x1; ++x, p += 4) {
            const uint8_t m = p[3];
            p[0] = m;
            p[1] = m;
            p[2] = m;
            p[3] = 255;
        }
    }
}

// Pixels of `image` for a width x height result (checked against the surface bound by the
// caller); null when they cannot be allocated.
uint8_t* allocateImage(Image& image, uint32_t width, uint32_t height) {
    image.width = 0;
    image.height = 0;
    if (!storage::allocatePixels(image.pixels, storage::surfaceBytes(width, height))) return nullptr;
    image.width = width;
    image.height = height;
    return image.pixels.data();
}

}  // namespace

void layerWindow(ClipFile& doc, const LayerInfo& layer, Rect rect, ImageMode mode, PixelOrder order,
                 uint8_t* dst) {
    BlockDecoder decoder;  // one scratch buffer for every block of this call
    layerWindow(doc, layer, rect, mode, order, dst, decoder);
}

void layerWindow(ClipFile& doc, const LayerInfo& layer, Rect rect, ImageMode mode, PixelOrder order, uint8_t* dst,
                 BlockDecoder& decoder) {
    if (rect.width <= 0 || rect.height <= 0) return;
    if (mode == ImageMode::Mask) {
        if (const int64_t mask = maskOffscreen(doc, layer))
            drawMaskGrey(doc, layer, mask, rect, dst, decoder);
        else
            std::memset(dst, 0, size_t(rect.width) * 4 * size_t(rect.height));
        return;
    }
    // image materials, fill layers and vector layers are drawn from their parameters
    const bool byKind = drawLayerKindWindow(doc, layer, rect, order == PixelOrder::Bgra, dst);
    LayerSource src;
    if (!byKind) {
        if (!resolveSource(doc, layer, src)) src.kind = LayerSource::Kind::None;
        drawSource(doc, layer, src, rect, dst, order, decoder);
    }
    if (mode == ImageMode::Masked && (byKind || src.kind != LayerSource::Kind::None)) {
        if (const int64_t mask = maskOffscreen(doc, layer)) multiplyMask(doc, layer, mask, rect, dst, decoder);
    }
}

void layerWindowRaster(ClipFile& doc, const LayerInfo& layer, Rect rect, ImageMode mode, PixelOrder order,
                       uint8_t* dst, BlockDecoder& decoder) {
    if (rect.width <= 0 || rect.height <= 0) return;
    if (mode == ImageMode::Mask) {
        if (const int64_t mask = maskOffscreen(doc, layer))
            drawMaskGrey(doc, layer, mask, rect, dst, decoder);
        else
            std::memset(dst, 0, size_t(rect.width) * 4 * size_t(rect.height));
        return;
    }
    LayerSource src;
    if (!resolveSource(doc, layer, src)) src.kind = LayerSource::Kind::None;
    drawSource(doc, layer, src, rect, dst, order, decoder);
    if (mode == ImageMode::Masked && src.kind != LayerSource::Kind::None) {
        if (const int64_t mask = maskOffscreen(doc, layer)) multiplyMask(doc, layer, mask, rect, dst, decoder);
    }
}

bool paintedExtent(ClipFile& doc, const LayerInfo& layer, Rect& out) {
    out = Rect();
    if (isLayerKind(doc, layer)) return false;
    LayerSource src;
    if (!resolveSource(doc, layer, src) || src.kind == LayerSource::Kind::None) return true;   // draws nothing
    if (src.kind == LayerSource::Kind::Thumbnail) {
        out = layer.bounds;
        return true;
    }
    const OffscreenAttr* attr = doc.attribute(src.offscreen);
    if (!attr) return false;
    // the surface's rectangle on the canvas, and within it the part that can hold pixels
    int64_t x0 = 0, y0 = 0, x1 = int64_t(attr->width), y1 = int64_t(attr->height);
    if (src.kind == LayerSource::Kind::Render && !attr->has_init_color) {
        // cells whose record carries data; a record of 104 bytes or less is looked at (a record
        // with data is rarely that small), a larger one is counted without reading it
        const uint64_t bw = attr->block_width, bh = attr->block_height, n = attr->block_sizes.size();
        storage::ChunkView chunk;
        if (bw == 0 || bh == 0 || attr->cols == 0 || !storage::chunkOf(doc, *attr, chunk)) return true;
        BlockDecoder decoder;
        storage::BlockRecordView record;
        int64_t bx0 = INT64_MAX, by0 = INT64_MAX, bx1 = INT64_MIN, by1 = INT64_MIN;
        for (uint64_t k = 0; k < n && k / attr->cols < attr->rows; ++k) {
            if (attr->block_sizes[k] <= 104 &&
                (!storage::locateBlock(chunk, *attr, uint32_t(k), record, decoder.recordBuffer()) || record.empty))
                continue;
            const int64_t cx = int64_t((k % attr->cols) * bw), cy = int64_t((k / attr->cols) * bh);
            bx0 = std::min(bx0, cx), by0 = std::min(by0, cy);
            bx1 = std::max(bx1, cx + int64_t(bw)), by1 = std::max(by1, cy + int64_t(bh));
        }
        if (bx0 >= bx1) return true;
        x0 = std::max(x0, bx0), y0 = std::max(y0, by0), x1 = std::min(x1, bx1), y1 = std::min(y1, by1);
    }
    // on the canvas, clamped to 32 bits (the caller intersects it with the canvas)
    x0 += src.x, x1 += src.x, y0 += src.y, y1 += src.y;
    auto clamp32 = [](int64_t v) { return std::clamp<int64_t>(v, INT32_MIN / 2, INT32_MAX / 2); };
    x0 = clamp32(x0), y0 = clamp32(y0), x1 = clamp32(x1), y1 = clamp32(y1);
    if (x0 < x1 && y0 < y1) out = Rect{int32_t(x0), int32_t(y0), int32_t(x1 - x0), int32_t(y1 - y0)};
    return true;
}

bool layerImageTo(ClipFile& doc, int32_t index, ImageMode mode, PixelOrder order, const PixelSink& sink) {
    if (index < 0 || size_t(index) >= doc.layers.size()) return false;
    const LayerInfo& layer = doc.layers[size_t(index)];
    const Rect b = layer.bounds;
    if (b.width <= 0 || b.height <= 0) {
        sink(0, 0);
        return true;
    }
    if (storage::surfaceBytes(b.width, b.height) == 0) return false;
    uint8_t* dst = sink(uint32_t(b.width), uint32_t(b.height));
    if (!dst) return false;
    layerWindow(doc, layer, b, mode, order, dst);
    // pixels read from a file that changed under the read are not the document's
    return !doc.changedOnDisk();
}

bool layerRegionTo(ClipFile& doc, int32_t index, Rect rect, ImageMode mode, PixelOrder order, const PixelSink& sink) {
    if (index < 0 || size_t(index) >= doc.layers.size()) return false;
    const LayerInfo& layer = doc.layers[size_t(index)];
    const int64_t render = doc.topOffscreen(layer.main_id, false);
    if (render == 0 || rect.width <= 0 || rect.height <= 0) {
        sink(0, 0);
        return true;
    }
    if (!doc.attribute(render) || storage::surfaceBytes(rect.width, rect.height) == 0) return false;
    uint8_t* dst = sink(uint32_t(rect.width), uint32_t(rect.height));
    if (!dst) return false;
    // a region has no mask-only form: Mask reads the layer's own pixels
    layerWindow(doc, layer, rect, mode == ImageMode::Masked ? ImageMode::Masked : ImageMode::Image, order, dst);
    return !doc.changedOnDisk();
}

namespace {

/// A box of canvas pixels, [x0, x1) x [y0, y1); empty while x0 >= x1.
struct PixelBox {
    int64_t x0 = INT64_MAX, y0 = INT64_MAX, x1 = INT64_MIN, y1 = INT64_MIN;
    bool empty() const { return x0 >= x1 || y0 >= y1; }
    bool contains(int64_t ax0, int64_t ay0, int64_t ax1, int64_t ay1) const {
        return !empty() && ax0 >= x0 && ay0 >= y0 && ax1 <= x1 && ay1 <= y1;
    }
    void add(int64_t ax0, int64_t ay0, int64_t ax1, int64_t ay1) {
        x0 = std::min(x0, ax0); y0 = std::min(y0, ay0);
        x1 = std::max(x1, ax1); y1 = std::max(y1, ay1);
    }
};

/* Grow `box` by the pixels with alpha above 0 of a w x h R, G, B, A window (row stride `stride`)
** whose pixel (0, 0) is canvas pixel (x, y). */
void scanAlpha(const uint8_t* p, size_t stride, uint32_t w, uint32_t h, int64_t x, int64_t y, PixelBox& box) {
    for (uint32_t j = 0; j < h; ++j) {
        const uint8_t* row = p + size_t(j) * stride;
        uint32_t first = 0;
        while (first < w && row[size_t(first) * 4 + 3] == 0) ++first;
        if (first == w) continue;
        uint32_t last = w - 1;
        while (row[size_t(last) * 4 + 3] == 0) --last;
        box.add(x + first, y + j, x + last + 1, y + j + 1);
    }
}

/* The measure of a whole drawn window: the layer's image over its bounds. */
bool drawnBox(ClipFile& doc, const LayerInfo& layer, PixelBox& box) {
    const Rect b = layer.bounds;
    if (storage::surfaceBytes(b.width, b.height) == 0) return false;
    std::vector<uint8_t> pixels;
    if (!storage::allocatePixels(pixels, storage::surfaceBytes(b.width, b.height))) return false;
    layerWindow(doc, layer, b, ImageMode::Image, PixelOrder::Rgba, pixels.data());
    scanAlpha(pixels.data(), size_t(b.width) * 4, uint32_t(b.width), uint32_t(b.height), b.x, b.y, box);
    return true;
}

/* The measure of a render surface without an opaque fill, from its block records: the window of
** the layer's bounds on the surface, cell by cell; empty cells and cells inside the box found so
** far are skipped, the others are inflated (only the part inside the window) and scanned. */
void blockBox(ClipFile& doc, const LayerInfo& layer, const LayerSource& src, const OffscreenAttr& attr, PixelBox& box) {
    const Rect b = layer.bounds;
    const Window on = storage::surfaceOverlap(attr, int64_t(b.x) - src.x, int64_t(b.y) - src.y, uint32_t(b.width),
                                              uint32_t(b.height));
    storage::ChunkView chunk;
    const uint64_t bw = attr.block_width, bh = attr.block_height, n = attr.block_sizes.size();
    if (on.empty() || bw == 0 || bh == 0 || attr.cols == 0 || attr.rows == 0 || n == 0 ||
        !storage::chunkOf(doc, attr, chunk))
        return;
    // the window part in surface coordinates
    const int64_t sx0 = int64_t(b.x) - src.x + on.x0, sx1 = int64_t(b.x) - src.x + on.x1;
    const int64_t sy0 = int64_t(b.y) - src.y + on.y0, sy1 = int64_t(b.y) - src.y + on.y1;
    const uint64_t c0 = uint64_t(sx0) / bw, c1 = std::min<uint64_t>(uint64_t(sx1 - 1) / bw, attr.cols - 1);
    const uint64_t r0 = uint64_t(sy0) / bh, r1 = std::min<uint64_t>(uint64_t(sy1 - 1) / bh, attr.rows - 1);
    // cells from the outer ring of the window inwards: on a painted layer the outer cells find
    // the box, and the inner ones then lie inside it and are not inflated
    struct Cell { uint64_t ring, r, c; };
    std::vector<Cell> cells;
    try {
        cells.reserve(size_t(std::min<uint64_t>((r1 - r0 + 1) * (c1 - c0 + 1), n)));
        // no block from index n on (the rest is transparent): at most n cells
        for (uint64_t r = r0; r <= r1 && r * attr.cols + c0 < n; ++r)
            for (uint64_t c = c0; c <= c1 && r * attr.cols + c < n; ++c)
                cells.push_back(Cell{std::min(std::min(r - r0, r1 - r), std::min(c - c0, c1 - c)), r, c});
    } catch (const std::bad_alloc&) {
        return;
    }
    std::stable_sort(cells.begin(), cells.end(), [](const Cell& p, const Cell& q) { return p.ring < q.ring; });
    BlockDecoder decoder;
    std::vector<uint8_t> scratch;
    storage::BlockRecordView record;
    for (const Cell& cell : cells) {
        const uint64_t r = cell.r, c = cell.c;
        const uint64_t k = r * attr.cols + c;
        if (!storage::locateBlock(chunk, attr, uint32_t(k), record, decoder.recordBuffer())) {
            doc.noteDamage(attr.offscreen_id, uint32_t(k), 1);
            continue;
        }
        if (record.empty) continue;
        // the part of the block inside the window, in surface pixels
        const int64_t x0 = std::max<int64_t>(sx0, int64_t(c * bw)), y0 = std::max<int64_t>(sy0, int64_t(r * bh));
        const int64_t x1 = std::min<int64_t>(sx1, int64_t(c * bw + record.width));
        const int64_t y1 = std::min<int64_t>(sy1, int64_t(r * bh + record.height));
        if (x0 >= x1 || y0 >= y1) continue;
        if (box.contains(x0 + src.x, y0 + src.y, x1 + src.x, y1 + src.y)) continue;
        const uint32_t w = uint32_t(x1 - x0), h = uint32_t(y1 - y0);
        try {
            if (scratch.size() < size_t(w) * h * 4) scratch.resize(size_t(w) * h * 4);
        } catch (const std::bad_alloc&) {
            return;
        }
        if (!decoder.decode(attr, record, uint32_t(x0 - int64_t(c * bw)), uint32_t(y0 - int64_t(r * bh)),
                            uint32_t(x1 - int64_t(c * bw)), uint32_t(y1 - int64_t(r * bh)), scratch.data(),
                            size_t(w) * 4, PixelOrder::Rgba)) {
            doc.noteDamage(attr.offscreen_id, uint32_t(k), 2);
            continue;
        }
        scanAlpha(scratch.data(), size_t(w) * 4, w, h, x0 + src.x, y0 + src.y, box);
    }
}

}  // namespace

}  // namespace imaging

bool contentBounds(ClipFile& doc, const LayerInfo& layer, Rect& out) {
    out = Rect();
    const Rect b = layer.bounds;
    if (b.width <= 0 || b.height <= 0) return false;
    imaging::PixelBox box;
    imaging::LayerSource src;
    const OffscreenAttr* attr = nullptr;
    // a layer with the raster bit is never drawn from parameters: no look-ups for those
    if ((layer.kind == LayerKind::Raster || !isLayerKind(doc, layer)) && imaging::resolveSource(doc, layer, src) &&
        src.kind == imaging::LayerSource::Kind::Render)
        attr = doc.attribute(src.offscreen);
    if (attr && !(attr->has_init_color && (attr->init_color & 0xFF) != 0)) {
        imaging::blockBox(doc, layer, src, *attr, box);
    } else if (!imaging::drawnBox(doc, layer, box)) {
        return false;
    }
    if (box.empty()) return false;
    // inside the bounds by construction, so within 32 bits
    out = Rect{int32_t(box.x0), int32_t(box.y0), int32_t(box.x1 - box.x0), int32_t(box.y1 - box.y0)};
    return true;
}

bool ClipFile::layerPixels(const LayerInfo& layer, Image& out, int32_t& x, int32_t& y) {
    if (renderLayerKind(*this, layer, out, x, y)) return true;
    imaging::LayerSource src;
    if (!imaging::resolveSource(*this, layer, src)) return false;
    switch (src.kind) {
    case imaging::LayerSource::Kind::Render:
    case imaging::LayerSource::Kind::Object: {
        if (!readOffscreen(src.offscreen, out)) return false;
        const storage::Window all{0, 0, out.width, out.height};
        imaging::applyDrawColor(layer, out.pixels.data(), size_t(out.width) * 4, all, storage::PixelOrder::Rgba);
        x = int32_t(src.x);
        y = int32_t(src.y);
        return true;
    }
    case imaging::LayerSource::Kind::Thumbnail: {
        // the thumbnail stands for the layer over its bounds
        const Rect b = layer.bounds;
        if (b.width <= 0 || b.height <= 0) {
            out = Image();
        } else {
            if (storage::surfaceBytes(b.width, b.height) == 0) return false;
            uint8_t* dst = imaging::allocateImage(out, uint32_t(b.width), uint32_t(b.height));
            if (!dst) return false;
            storage::BlockDecoder decoder;
            imaging::drawSource(*this, layer, src, b, dst, storage::PixelOrder::Rgba, decoder);
        }
        x = b.x;
        y = b.y;
        return true;
    }
    case imaging::LayerSource::Kind::None:
        break;
    }
    return false;
}

bool ClipFile::layerPixels(const LayerInfo& layer, Image& out) {
    int32_t x = 0, y = 0;
    return layerPixels(layer, out, x, y);
}

bool ClipFile::layerMask(const LayerInfo& layer, Image& out, int32_t& x, int32_t& y) {
    const int64_t mask = imaging::maskOffscreen(*this, layer);
    if (!mask || !readOffscreen(mask, out)) return false;
    x = layer.mask_x;
    y = layer.mask_y;
    return true;
}

bool ClipFile::layerImage(int32_t index, ImageMode mode, Image& out) {
    return imaging::layerImageTo(*this, index, mode, storage::PixelOrder::Rgba,
                                 [&out](uint32_t w, uint32_t h) { return imaging::allocateImage(out, w, h); });
}

bool ClipFile::layerRegion(int32_t index, Rect rect, ImageMode mode, Image& out) {
    return imaging::layerRegionTo(*this, index, rect, mode, storage::PixelOrder::Rgba,
                                  [&out](uint32_t w, uint32_t h) { return imaging::allocateImage(out, w, h); });
}

}  // namespace clip
