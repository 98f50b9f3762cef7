// The flattened canvas: walks the layer tree bottom to top and merges every drawn layer into one
// canvas-size R, G, B, A image, with placement by surface offsets, masks, opacity, clipping
// groups, pass-through and isolated folders, adjustment layers and the blend modes of blend.h.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "clip/clip_file.h"
#include "clip/threads.h"
#include "imaging/blend.h"
#include "imaging/composite_to.h"
#include "imaging/layer_kinds.h"
#include "imaging/layer_window.h"
#include "storage/block_decode.h"

namespace clip {

namespace {

/// Folders nested deeper than this are not drawn: each isolated level holds canvas-size buffers,
/// and each level of either kind is one frame of recursion.
constexpr int kMaxDepth = 256;

/// Scratch pixels whose every byte the user writes before reading: grown without being cleared.
class Scratch {
public:
    /// At least `bytes` bytes; earlier content is not kept. Throws std::bad_alloc.
    uint8_t* reserve(size_t bytes) {
        if (bytes > size_) {
            data_.reset();
            size_ = 0;
            data_.reset(new uint8_t[bytes]);
            size_ = bytes;
        }
        return data_.get();
    }

private:
    std::unique_ptr<uint8_t[]> data_;
    size_t size_ = 0;
};

/// Rows and columns of a canvas-size buffer that may hold alpha above 0: [x0, x1) x [y0, y1).
struct Box {
    int32_t x0 = INT32_MAX, y0 = INT32_MAX, x1 = INT32_MIN, y1 = INT32_MIN;
    bool empty() const { return x0 >= x1 || y0 >= y1; }
    void add(int32_t ax0, int32_t ay0, int32_t ax1, int32_t ay1) {
        if (ax0 >= ax1 || ay0 >= ay1) return;
        x0 = std::min(x0, ax0); y0 = std::min(y0, ay0);
        x1 = std::max(x1, ax1); y1 = std::max(y1, ay1);
    }
    void add(const Box& b) { add(b.x0, b.y0, b.x1, b.y1); }
};

/// A canvas-size buffer owned by one nesting level, with the box that may hold alpha.
struct Buffer {
    Image image;
    Box dirty;
};

/// Layer codes: 30 on a folder means pass-through.
constexpr int64_t kPassThrough = 30;

inline int blendCode(int64_t composite) {
    return (composite < INT_MIN || composite > INT_MAX) ? 0 : static_cast<int>(composite);
}

/// How a source enters its destination: merged over it, or atop a clipping group.
enum class Merge { Over, Atop };

/// Where the tile merges write: target pixel (x, y) (target coordinates) is at `pixels` +
/// ((y - y0) * stride + (x - x0)) * 4. The target itself is {target, width, 0, 0}; a cell's
/// scratch is {scratch, kCell, the cell's first column, its first row}.
struct Dest {
    uint8_t* pixels = nullptr;
    size_t stride = 0;   ///< pixels per row
    int64_t x0 = 0, y0 = 0;
    uint8_t* at(int64_t x, int64_t y) const { return pixels + (size_t(y - y0) * stride + size_t(x - x0)) * 4; }
};

/// Side of the canvas cells a run of plain layers is merged in (drawPlainRun): one block.
constexpr int32_t kCell = 256;
/// Most tiles one run of plain layers sorts at once.
constexpr size_t kRunPieces = size_t(1) << 16;

/// Rows per band below which a pass over rows is not split between threads.
constexpr int64_t kBandRows = 16;

/* body(first, end, worker) over bands of the rows [0, rows), on the threads of parallelFor (in
** one piece on one thread). Every pass given to it writes only its own rows, so the bytes do not
** depend on how the rows are cut. */
template <typename Body>
void forBands(int64_t rows, unsigned workers, Body&& body) {
    if (workers <= 1 || rows < 2 * kBandRows) {
        if (rows > 0) body(int64_t(0), rows, 0u);
        return;
    }
    const int64_t bands = std::min<int64_t>(rows / kBandRows, int64_t(workers) * 4);
    parallelFor(size_t(bands), [&](size_t i, unsigned worker) {
        body(rows * int64_t(i) / bands, rows * int64_t(i + 1) / bands, worker);
    }, workers);
}

/* What one compositing pass draws and where: the target is the canvas window of `width` x
** `height` pixels whose top-left is canvas point (`x`, `y`), on a canvas of `canvasWidth` x
** `canvasHeight`; `shown` and `opacity` hold every layer's effective visibility and opacity (by
** index in the layer list; empty: the layers' own values). */
struct View {
    int64_t x = 0, y = 0;
    uint32_t width = 0, height = 0;
    int64_t canvasWidth = 0, canvasHeight = 0;
    std::vector<uint8_t> shown;
    std::vector<int64_t> opacity;
    uint64_t held = 0;   ///< bytes of buffers the caller holds for this pass (its target), against the memory budget
    /// The target is the final result (the whole canvas), wanted in B, G, R, A order: the pass
    /// that ends the composite may leave it in that order (Compositor::ordered).
    bool bgra = false;
    /// The target when its bytes are not cleared yet: the compositor makes it transparent before
    /// it first writes there (Compositor::touch), or at the end (Compositor::finish).
    uint8_t* uncleared = nullptr;
};

class Compositor {
public:
    Compositor(ClipFile& doc, View view)
        : doc_(doc), view_(std::move(view)), w_(view_.width), h_(view_.height), ox_(view_.x), oy_(view_.y),
          vx0_(std::max<int64_t>(0, ox_)), vy0_(std::max<int64_t>(0, oy_)),
          vx1_(std::min<int64_t>(view_.canvasWidth, ox_ + int64_t(w_))),
          vy1_(std::min<int64_t>(view_.canvasHeight, oy_ + int64_t(h_))), held_(view_.held),
          uncleared_(view_.uncleared) {
        const unsigned n = std::max(1u, workersForLoop());
        for (unsigned i = 0; i < n; ++i) workers_.push_back(std::make_unique<Worker>());
    }

    /* Composite `children` (bottom to top) over `target`; OUT: `dirty` grows by what may have
    ** received alpha. */
    void run(const std::vector<int32_t>& children, uint8_t* target, Box& dirty, int depth, int nest);
    /// True when the target was left in B, G, R, A order (see View::bgra).
    bool ordered() const { return ordered_; }
    /// True while the target is still to be cleared (see View::uncleared).
    bool uncleared() const { return uncleared_ != nullptr; }
    /// What run() leaves undone: the target cleared when nothing was drawn into it.
    void finish() { clearTarget(); }

private:
    struct Level {
        Buffer group;    ///< the clipping group being built at this level
        Buffer folder;   ///< target of an isolated folder's children (the next level down)
    };

    Level* level(int depth);
    bool prepare(Buffer& b);
    /* Every write into a target goes through here first: the composite's own target is cleared
    ** when it is `dst` and not cleared yet (View::uncleared). */
    void touch(const uint8_t* dst) {
        if (uncleared_ && dst == uncleared_) clearTarget();
    }
    void clearTarget();

    void drawLayer(const LayerInfo& layer, uint8_t* dst, Box& dirty, Merge how, int code);
    bool drawLayerTiles(const LayerInfo& layer, uint8_t* dst, Box& dirty, Merge how, int code);
    /// A render surface whose tiles are merged straight from their blocks (layerTiles).
    struct DirectSurface {
        const OffscreenAttr* attr = nullptr;   ///< null: the tiles are drawn the usual way
        storage::ChunkView chunk;              ///< its blocks' chunk, when `chunked`
        bool chunked = false;
    };
    bool layerTiles(const LayerInfo& layer, std::vector<Rect>& tiles, DirectSurface& direct);
    size_t drawPlainRun(const std::vector<int32_t>& children, size_t first, uint8_t* target, Box& dirty, bool top);
    struct Worker;
    void drawTile(const LayerInfo& layer, Rect rect, const DirectSurface& direct, const Dest& to, Worker& wk, Merge how,
                  int code);
    bool mergeBlock(const LayerInfo& layer, Rect rect, const DirectSurface& direct, const Dest& to, Worker& wk,
                    Merge how, int code);
    void mergeWindow(const LayerInfo& layer, Rect rect, uint8_t* src, const Dest& to, Box& dirty, Merge how, int code);
    /// The target as a Dest.
    Dest targetDest(uint8_t* dst) const { return Dest{dst, size_t(w_), 0, 0}; }
    bool shown(int32_t index, const LayerInfo& layer) const {
        return view_.shown.empty() ? (layer.visibility & 1) != 0 : view_.shown[size_t(index)] != 0;
    }
    int64_t opacityOf(const LayerInfo& layer) const {
        if (view_.opacity.empty()) return layer.opacity;
        const int32_t index = doc_.layerIndex(layer.main_id);
        return index < 0 ? layer.opacity : view_.opacity[size_t(index)];
    }
    bool drawFolder(const LayerInfo& folder, Buffer& out, int depth, int nest);
    void mergeBuffer(const Buffer& src, uint8_t* dst, Box& dirty, Merge how, int code);
    void adjust(const LayerInfo& layer, uint8_t* target);
    void zeroTransparentOutside(uint8_t* dst, const Box& inside);
    bool clippedFollows(const std::vector<int32_t>& children, size_t i) const;

    /// Scratch of one worker of a parallel pass.
    struct Worker {
        Scratch tile;                   ///< one block of a layer, placed and masked
        Scratch cell;                   ///< a clipping group's part in one cell (drawPlainRun)
        Scratch base;                   ///< one cell of the target, merged away from it (drawPlainRun)
        storage::BlockDecoder decoder;  ///< inflate buffer reused from block to block
        Box dirty;                      ///< what this worker's merges gave alpha
    };
    Worker& worker(unsigned index);

    ClipFile& doc_;
    View view_;
    uint32_t w_, h_;                ///< the target's size
    int64_t ox_, oy_;               ///< canvas point of the target's top-left pixel
    int64_t vx0_, vy0_, vx1_, vy1_; ///< the part of the canvas the target shows, canvas coordinates
    uint64_t held_;                 ///< bytes of canvas-size buffers held, against memoryBudget()
    std::vector<std::unique_ptr<Level>> levels_;
    Image pixels_;                  ///< codes 10, 12: whether the layer has pixels at all
    Scratch window_;                ///< a layer drawn over its bounds or the canvas (text, thumbnail, codes 10, 12)
    Image mask_;                    ///< a folder's or an adjustment layer's mask surface
    std::vector<std::unique_ptr<Worker>> workers_;
    bool ordered_ = false;          ///< the target is in B, G, R, A order
    uint8_t* uncleared_ = nullptr;  ///< the target, while it is still to be cleared
};

Compositor::Worker& Compositor::worker(unsigned index) {
    return *workers_[index];
}

void Compositor::clearTarget() {
    if (!uncleared_) return;
    // on the threads, which also take the page faults of a fresh buffer
    uint8_t* target = uncleared_;
    const size_t stride = size_t(w_) * 4;
    forBands(h_, unsigned(workers_.size()), [&](int64_t first, int64_t end, unsigned) {
        std::memset(target + size_t(first) * stride, 0, size_t(end - first) * stride);
    });
    uncleared_ = nullptr;
}

Compositor::Level* Compositor::level(int depth) {
    while (levels_.size() <= static_cast<size_t>(depth)) levels_.push_back(std::make_unique<Level>());
    return levels_[static_cast<size_t>(depth)].get();
}

/* Make `b` a canvas-size buffer with alpha 0 everywhere (only the dirty box is cleared when it
** already exists). False when it cannot be allocated; BudgetExceeded when it would take the
** buffers held past the memory budget. */
bool Compositor::prepare(Buffer& b) {
    const size_t stride = size_t(w_) * 4;
    if (b.image.pixels.size() != stride * h_) {
        const uint64_t need = uint64_t(stride) * h_;
        requireBudget("the composite", held_, need, "a folder or clipping group");
        if (!storage::allocatePixels(b.image.pixels, need)) return false;
        held_ += need;
        b.image.width = w_;
        b.image.height = h_;
        b.dirty = Box();
        return true;
    }
    if (!b.dirty.empty()) {
        const size_t bytes = size_t(b.dirty.x1 - b.dirty.x0) * 4;
        for (int32_t y = b.dirty.y0; y < b.dirty.y1; ++y)
            std::memset(b.image.pixels.data() + size_t(y) * stride + size_t(b.dirty.x0) * 4, 0, bytes);
    }
    b.dirty = Box();
    return true;
}

/* Codes 10 and 12 also act where their source is transparent: over a destination pixel of alpha
** 0 the merge gives 0, 0, 0, 0. Apply that to every pixel outside the box that was merged. */
void Compositor::zeroTransparentOutside(uint8_t* dst, const Box& inside) {
    forBands(h_, unsigned(workers_.size()), [&](int64_t first, int64_t end, unsigned) {
        uint8_t* p = dst + size_t(first) * w_ * 4;
        for (int64_t y = first; y < end; ++y) {
            const bool rowIn = !inside.empty() && int32_t(y) >= inside.y0 && int32_t(y) < inside.y1;
            for (uint32_t x = 0; x < w_; ++x, p += 4) {
                if (rowIn && int32_t(x) >= inside.x0 && int32_t(x) < inside.x1) continue;
                if (p[3] == 0) std::memset(p, 0, 4);
            }
        }
    });
}

/* The windows drawLayerTiles draws `layer` in: the cells of its render surface's block grid
** inside the target's window, minus the cells whose record carries no pixel data (unless the
** surface has a fill colour), canvas coordinates, in block order. False when the layer is not
** drawn that way (drawLayerTiles returns false for it); true otherwise, with no window when it
** draws nothing. Fills the document's look-up caches for the layer's render surface. OUT:
** `direct`, the render surface's attribute (in the document's cache, which keeps it until the
** next load) and its blocks' chunk when its tiles can be merged straight from their blocks
** (mergeBlock: no fill colour, no mask, blocks of a size the grid walk takes as stored). */
bool Compositor::layerTiles(const LayerInfo& layer, std::vector<Rect>& tiles, DirectSurface& direct) {
    direct = DirectSurface();
    if (drawnByKinds(doc_, layer)) return false;
    const int64_t render = doc_.topOffscreen(layer.main_id, false);
    if (!render || !doc_.attribute(render)) return true;
    const bool painted = doc_.hasPixels(render);
    const OffscreenAttr* attr = doc_.attribute(render);   // hasPixels may have refilled the cache
    if (!attr) return true;
    if (!painted && !attr->has_init_color) return false;

    // the surface on the canvas, walked in its own block grid
    const uint32_t bw = attr->block_width >= 16 && attr->block_width <= 1024 ? attr->block_width : 256;
    const uint32_t bh = attr->block_height >= 16 && attr->block_height <= 1024 ? attr->block_height : 256;
    if (!attr->has_init_color && !layer.has_mask && bw == attr->block_width && bh == attr->block_height) {
        direct.attr = attr;
        direct.chunked = storage::chunkOf(doc_, *attr, direct.chunk);
    }
    const int64_t sx = layer.surface_x, sy = layer.surface_y;
    const int64_t cx0 = std::max<int64_t>(vx0_, sx), cy0 = std::max<int64_t>(vy0_, sy);
    const int64_t cx1 = std::min<int64_t>(vx1_, sx + attr->width), cy1 = std::min<int64_t>(vy1_, sy + attr->height);
    if (cx0 >= cx1 || cy0 >= cy1) return true;

    const int64_t c0 = (cx0 - sx) / bw, c1 = (cx1 - 1 - sx) / bw;
    const int64_t r0 = (cy0 - sy) / bh, r1 = (cy1 - 1 - sy) / bh;
    const std::vector<uint32_t>& sizes = attr->block_sizes;
    const bool init = attr->has_init_color;
    const uint64_t cols = attr->cols, rows = attr->rows;
    for (int64_t r = r0; r <= r1; ++r) {
        for (int64_t c = c0; c <= c1; ++c) {
            // a record of 104 bytes or less carries no pixel data: the block is transparent
            if (!init && uint64_t(c) < cols && uint64_t(r) < rows) {
                const uint64_t k = uint64_t(r) * cols + uint64_t(c);
                if (k < sizes.size() && sizes[k] <= 104) continue;
            }
            const int64_t x0 = std::max(cx0, sx + c * bw), x1 = std::min(cx1, sx + (c + 1) * bw);
            const int64_t y0 = std::max(cy0, sy + r * bh), y1 = std::min(cy1, sy + (r + 1) * bh);
            tiles.push_back(Rect{int32_t(x0), int32_t(y0), int32_t(x1 - x0), int32_t(y1 - y0)});
        }
    }
    return true;
}

/* The usual case, a layer whose render surface has pixels: the surface's blocks one at a time,
** each drawn (placed, in the layer colour, masked) into a block-size scratch by the layer-window
** reader and merged from there, so no canvas-size copy of the layer exists and blocks recorded
** without data are never touched. False, with nothing drawn, when the layer's pixels come from
** elsewhere (text object, thumbnail cell, a kind drawn from its parameters, a border effect that
** reaches past its blocks); true otherwise, also when it has no pixels at all. */
bool Compositor::drawLayerTiles(const LayerInfo& layer, uint8_t* dst, Box& dirty, Merge how, int code) {
    std::vector<Rect> tiles;
    DirectSurface direct;
    if (!layerTiles(layer, tiles, direct)) return false;
    // Tiles cover disjoint parts of the canvas, so they are drawn and merged on the threads of
    // parallelFor in any order; the first runs alone, filling the document's look-up caches for
    // this layer, which the others then only read.
    for (auto& wk : workers_) wk->dirty = Box();
    if (!tiles.empty()) {
        drawTile(layer, tiles[0], direct, targetDest(dst), worker(0), how, code);
        // on several threads, column by column (see drawPlainRun)
        if (tiles.size() > 2 && workers_.size() > 1)
            std::stable_sort(tiles.begin() + 1, tiles.end(),
                             [](const Rect& a, const Rect& b) { return a.x != b.x ? a.x < b.x : a.y < b.y; });
        if (tiles.size() > 1)
            parallelFor(tiles.size() - 1, [&](size_t i, unsigned index) {
                drawTile(layer, tiles[i + 1], direct, targetDest(dst), worker(index), how, code);
            }, unsigned(workers_.size()));
    }
    for (auto& wk : workers_) dirty.add(wk->dirty);
    return true;
}

/* A run of plain layers and clipping groups merged straight into `target`, starting at
** children[first] (visible, unclipped): the children from there on that are layers drawn by
** drawLayerTiles, unclipped, with a mode other than 10 and 12, each with the clipped layers above it
** (its clipping group), and the hidden unclipped layers among them with their clipped layers (each
** opens a group that stays empty). Drawing them one by one walks the whole target once per layer,
** and a clipping group builds in a canvas-size buffer; here their tiles are sorted by the kCell x
** kCell cell of the canvas they lie in, and each cell merges its tiles in layer order while it
** stays in the cache, the cells on the threads of parallelFor. A group with a clipped layer shown
** is built in the cell's part only, in the worker's cell scratch: the base over transparent with
** mode 0, the clipped layers atop it with their modes, then the scratch's rows that received alpha
** over the target with the base's mode, as the group buffer's dirty box enters it (outside those
** rows the group is transparent, which merges nothing). Every pixel meets the same layers in the
** same order with the same arithmetic as one by one, so the bytes are the same. A group joins the
** run whole or not at all: the run ends before a base whose group holds a shown clipped layer that
** is a folder, an adjustment layer, in mode 10 or 12, or not drawn by drawLayerTiles. The run also
** ends before a layer with a tile that crosses a cell boundary (a surface not placed on the cell
** grid), and once it holds kRunPieces tiles. Returns the number of children drawn; 0 for a run of
** fewer than two layers, which the caller draws the usual way. With `top` (the children are the
** composite's own) and View::bgra, a run that ends the children ends the composite: then every
** cell of the target, with tiles or without, is put in B, G, R, A order once its tiles are merged,
** while it is in the cache (a cell whose merge runs out of memory is still put in order, and the
** exception is thrown after the loop). A target still to be cleared (View::uncleared) is cleared
** the same way, cell by cell before its tiles. When both hold and the target is large, each cell
** with tiles is merged in the worker's own cell scratch instead and then written to the target
** once, in order (a cell whose merge runs out of memory is still written). */
size_t Compositor::drawPlainRun(const std::vector<int32_t>& children, size_t first, uint8_t* target, Box& dirty,
                                bool top) {
    struct Piece {
        uint64_t cell;
        Rect rect;
        const LayerInfo* layer;
        DirectSurface direct;   ///< see layerTiles
        int code;               ///< the layer's mode (a group's base: the group's mode)
        int32_t group;          ///< -1, or the clipping group (its base's child index) the tile is drawn in
        bool atop;              ///< a clipped layer's tile, atop its group
    };
    std::vector<Piece> pieces;
    std::vector<Rect> tiles;
    const uint64_t cellsX = uint64_t(view_.canvasWidth) / kCell + 1;
    // the tiles of one layer, when it can join the run: its render surface's tiles, each inside one cell
    auto layerPieces = [&](const LayerInfo& layer, int code, int32_t group, bool atop) {
        tiles.clear();
        DirectSurface direct;
        if (!layerTiles(layer, tiles, direct)) return false;
        for (const Rect& t : tiles)
            if (t.x / kCell != (t.x + t.width - 1) / kCell || t.y / kCell != (t.y + t.height - 1) / kCell) return false;
        // the tiles are drawn on several threads at once: every look-up cache layerWindowRaster
        // reads for this layer is filled here (layerTiles filled the render surface's)
        if (layer.has_mask) {
            const int64_t mask = doc_.topOffscreen(layer.main_id, true);
            if (mask) doc_.hasPixels(mask);
        }
        for (const Rect& t : tiles)
            pieces.push_back(Piece{uint64_t(t.y / kCell) * cellsX + uint64_t(t.x / kCell), t, &layer, direct, code,
                                   group, atop});
        return true;
    };
    auto usable = [&](size_t k) {
        const int32_t index = children[k];
        return index >= 0 && size_t(index) < doc_.layers.size();   // others are skipped as run() skips them
    };
    size_t end = first;
    while (end < children.size() && pieces.size() < kRunPieces) {
        if (!usable(end)) {
            ++end;
            continue;
        }
        const int32_t index = children[end];
        const LayerInfo& layer = doc_.layers[size_t(index)];
        if (layer.is_group || layer.is_filter || layer.clip != 0) break;
        // the base's group: the clipped layers up to the next unclipped layer or pass-through folder
        size_t groupEnd = end + 1;
        for (; groupEnd < children.size(); ++groupEnd) {
            if (!usable(groupEnd)) continue;
            const LayerInfo& c = doc_.layers[size_t(children[groupEnd])];
            if (c.clip == 0 || (c.is_group && c.composite == kPassThrough)) break;
        }
        if (!shown(index, layer)) {   // an empty group: its clipped layers draw nothing
            end = groupEnd;
            continue;
        }
        const int code = blendCode(layer.composite);
        if (blend::isPremultiplied(code)) break;
        const bool buffered = clippedFollows(children, end);
        const size_t mark = pieces.size();
        bool joins = layerPieces(layer, code, buffered ? int32_t(end) : -1, false);
        for (size_t k = end + 1; joins && buffered && k < groupEnd; ++k) {
            if (!usable(k)) continue;
            const int32_t ci = children[k];
            const LayerInfo& c = doc_.layers[size_t(ci)];
            if (!shown(ci, c)) continue;   // a hidden clipped layer, folder or adjustment draws nothing
            const int cc = blendCode(c.composite);
            joins = !c.is_group && !c.is_filter && !blend::isPremultiplied(cc) && layerPieces(c, cc, int32_t(end), true);
        }
        if (!joins) {
            pieces.resize(mark);
            break;
        }
        end = groupEnd;
    }
    if (end - first < 2) return 0;

    // cells in canvas order, each cell's tiles in layer order; starts[c] is the first piece of
    // the c-th cell with pieces, or with `order` of cell c itself (every cell of the target)
    std::stable_sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.cell < b.cell; });
    const bool whole = ox_ == 0 && oy_ == 0 && int64_t(w_) == view_.canvasWidth && int64_t(h_) == view_.canvasHeight;
    if (!whole) touch(target);
    const bool order = whole && top && view_.bgra && end == children.size();
    const bool clear = whole && uncleared_ == target;
    const bool everyCell = order || clear;
    const uint64_t cellsY = (uint64_t(h_) + kCell - 1) / kCell;
    std::vector<size_t> starts;
    if (everyCell) {
        starts.assign(size_t(cellsX * cellsY) + 1, 0);
        for (const Piece& p : pieces) ++starts[size_t(p.cell) + 1];
        for (size_t c = 1; c < starts.size(); ++c) starts[c] += starts[c - 1];
    } else {
        for (size_t k = 0; k < pieces.size(); ++k)
            if (k == 0 || pieces[k].cell != pieces[k - 1].cell) starts.push_back(k);
        starts.push_back(pieces.size());
    }
    const Dest to = targetDest(target);
    for (auto& wk : workers_) wk->dirty = Box();
    std::atomic<bool> failed{false};
    // the cells in the order they are handed out: canvas order on one thread; on several, column
    // by column, so that the cells the threads work on at once lie a cell's height apart in
    // memory rather than side by side in the same pages (where each thread's prefetches pull in
    // the lines the other is writing)
    std::vector<size_t> visit(starts.size() - 1);
    std::iota(visit.begin(), visit.end(), size_t(0));
    if (workers_.size() > 1) {
        auto column = [&](size_t k) {
            const uint64_t cell = everyCell ? uint64_t(k) : pieces[starts[k]].cell;
            return std::make_pair(cell % cellsX, cell / cellsX);
        };
        std::sort(visit.begin(), visit.end(), [&](size_t a, size_t b) { return column(a) < column(b); });
    }
    // A run that starts on the uncleared target and ends the composite in B, G, R, A order merges
    // each cell in the worker's own cell scratch, compact and in the cache, and then writes the
    // cell to the target once, in order: the target's cell is neither cleared nor reordered in
    // place. Only for a large target: the scratch is allocated per composite, which costs more
    // than it saves on a small one.
    const bool apart = clear && order && uint64_t(w_) * h_ * 4 >= storage::kStreamingBytes;
    parallelFor(visit.size(), [&](size_t i, unsigned index) {
        const size_t c = visit[i];
        Worker& wk = worker(index);
        auto merge = [&](const Dest& dst) {
            int32_t open = -1;    // the group being built in the cell scratch
            int groupCode = 0;
            Box groupBox;         // its rows that received alpha (target coordinates)
            Dest cell;
            auto closeGroup = [&]() {
                if (open < 0) return;
                open = -1;
                if (groupBox.empty()) return;
                const size_t n = size_t(groupBox.x1 - groupBox.x0);
                for (int32_t y = groupBox.y0; y < groupBox.y1; ++y)
                    blend::overRow(groupCode, dst.at(groupBox.x0, y), cell.at(groupBox.x0, y), n);
                wk.dirty.add(groupBox);
            };
            for (size_t k = starts[c]; k < starts[c + 1]; ++k) {
                const Piece& p = pieces[k];
                if (p.group != open) closeGroup();
                if (p.group < 0) {
                    drawTile(*p.layer, p.rect, p.direct, dst, wk, Merge::Over, p.code);
                    continue;
                }
                if (open < 0) {
                    // the cell's part of the group starts transparent
                    open = p.group;
                    groupCode = 0;
                    groupBox = Box();
                    const int64_t cx0 = int64_t(p.cell % cellsX) * kCell - ox_, cy0 = int64_t(p.cell / cellsX) * kCell - oy_;
                    cell = Dest{wk.cell.reserve(size_t(kCell) * kCell * 4), size_t(kCell), cx0, cy0};
                    std::memset(cell.pixels, 0, size_t(kCell) * kCell * 4);
                }
                // the base over transparent with mode 0: its box is the group's; atop merges
                // change no alpha, so their box is dropped
                if (!p.atop) groupCode = p.code;   // the base's mode, which the group enters with
                const Box keep = wk.dirty;
                wk.dirty = Box();
                drawTile(*p.layer, p.rect, p.direct, cell, wk, p.atop ? Merge::Atop : Merge::Over, p.atop ? p.code : 0);
                if (!p.atop) groupBox.add(wk.dirty);
                wk.dirty = keep;
            }
            closeGroup();
        };
        if (!everyCell) {
            merge(to);
            return;
        }
        // the cell's part of the target
        const uint64_t cx = uint64_t(c) % cellsX, cy = uint64_t(c) / cellsX;
        const uint64_t x0 = cx * kCell, x1 = std::min<uint64_t>(w_, x0 + kCell);
        const uint64_t y0 = cy * kCell, y1 = std::min<uint64_t>(h_, y0 + kCell);
        if (x0 >= x1 || y0 >= y1) return;
        const size_t n = size_t(x1 - x0);
        const bool empty = starts[c] == starts[c + 1];
        // a cell with tiles of a target merged apart: in the worker's cell scratch (none when it
        // cannot be had: then in place, and the composite fails after the loop)
        uint8_t* scratch = nullptr;
        if (apart && !empty) {
            try {
                scratch = wk.base.reserve(size_t(kCell) * kCell * 4);
            } catch (const std::bad_alloc&) {
                failed.store(true, std::memory_order_relaxed);
            }
        }
        Dest into = to;
        if (scratch) {
            for (uint64_t y = 0; y < y1 - y0; ++y) std::memset(scratch + size_t(y) * kCell * 4, 0, n * 4);
            into = Dest{scratch, size_t(kCell), int64_t(x0) - ox_, int64_t(y0) - oy_};
        } else if (clear) {
            for (uint64_t y = y0; y < y1; ++y) std::memset(target + (size_t(y) * w_ + size_t(x0)) * 4, 0, n * 4);
        }
        if (!failed.load(std::memory_order_relaxed)) {
            try {
                merge(into);
            } catch (const std::bad_alloc&) {
                failed.store(true, std::memory_order_relaxed);
            }
        }
        if (scratch) {
            for (uint64_t y = y0; y < y1; ++y)
                blend::swapRedBlueCopy(target + (size_t(y) * w_ + size_t(x0)) * 4, scratch + size_t(y - y0) * kCell * 4,
                                       n);
        } else if (order && !(clear && empty)) {   // a cleared cell without tiles is the same in either order
            for (uint64_t y = y0; y < y1; ++y) blend::swapRedBlue(target + (size_t(y) * w_ + size_t(x0)) * 4, n);
        }
    }, unsigned(workers_.size()));
    for (auto& wk : workers_) dirty.add(wk->dirty);
    if (clear) uncleared_ = nullptr;
    if (order) ordered_ = true;
    if (failed.load()) throw std::bad_alloc();
    return end - first;
}

/* One tile of a layer from layerTiles (inside one block cell of its render surface) merged into
** `dst` with `code` (not 10 or 12 over: those never take the tile path): straight from the block
** when `direct` names the render surface and the tile lies in one block (mergeBlock), otherwise
** drawn into the worker's tile by the layer-window reader and merged from there. Same bytes. */
void Compositor::drawTile(const LayerInfo& layer, Rect rect, const DirectSurface& direct, const Dest& to, Worker& wk,
                          Merge how, int code) {
    if (direct.attr && mergeBlock(layer, rect, direct, to, wk, how, code)) return;
    const size_t need = size_t(rect.width) * size_t(rect.height) * 4;   // one block at most
    uint8_t* tile = wk.tile.reserve(need);
    imaging::layerWindowRaster(doc_, layer, rect, ImageMode::Masked, storage::PixelOrder::Rgba, tile, wk.decoder);
    mergeWindow(layer, rect, tile, to, wk.dirty, how, code);
}

namespace {

/// Zero bytes at the start of the n bytes at p (n when all are).
inline size_t leadingZeros(const uint8_t* p, size_t n) {
#if defined(CLIP_SIMD_X86)
    if (haveAvx512()) return blend::leadingZeros64(p, n);
#endif
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) {
        const int m = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), zero));
        if (m != 0xffff) return i + size_t(__builtin_ctz(~unsigned(m) & 0xffffu));
    }
#endif
    while (i < n && p[i] == 0) ++i;
    return i;
}

/// Zero bytes at the end of the n bytes at p (n when all are).
inline size_t trailingZeros(const uint8_t* p, size_t n) {
#if defined(CLIP_SIMD_X86)
    if (haveAvx512()) return blend::trailingZeros64(p, n);
#endif
    size_t k = n;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; k >= 16; k -= 16) {
        const int m = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k - 16)), zero));
        if (m != 0xffff) return n - k + size_t(__builtin_clz(~unsigned(m) & 0xffffu)) - 16;
    }
#endif
    while (k > 0 && p[k - 1] == 0) --k;
    return n - k;
}

}  // namespace

/* A tile of a layer with no fill colour and no mask merged straight from its block: what
** layerWindowRaster and mergeWindow do for it, without the tile. The tile lies on the render
** surface inside one cell of its block grid; the block is located as the grid walk of
** paintSurfaceWindow locates it (in the chunk layerTiles found once for the layer), with the same
** damage notes, and every pixel outside the decoded block is transparent (no fill colour) and
** merges nothing. In each row of the block only the span between the first and the last pixel
** with alpha is decoded to pixels (in a row buffer; over without opacity or layer colour the
** merge reads the planes itself), put in the layer colour, faded by the opacity and merged; the
** rows' box goes into the worker's dirty box as mergeWindow puts it. False, with nothing done,
** when the tile does not lie so. */
bool Compositor::mergeBlock(const LayerInfo& layer, Rect rect, const DirectSurface& direct, const Dest& to,
                            Worker& wk, Merge how, int code) {
    const OffscreenAttr* attr = direct.attr;
    if (attr->has_init_color || rect.width <= 0 || rect.height <= 0) return false;
    const uint64_t bw = attr->block_width, bh = attr->block_height;
    if (bw < 16 || bw > storage::kMaxBlockSide || bh < 16 || bh > storage::kMaxBlockSide) return false;
    // the tile on the surface, inside cell (c, r) of the grid
    const int64_t sx = int64_t(rect.x) - layer.surface_x, sy = int64_t(rect.y) - layer.surface_y;
    if (sx < 0 || sy < 0 || sx + rect.width > int64_t(attr->width) || sy + rect.height > int64_t(attr->height))
        return false;
    const uint64_t c = uint64_t(sx) / bw, r = uint64_t(sy) / bh;
    if ((uint64_t(sx) + uint64_t(rect.width) - 1) / bw != c || (uint64_t(sy) + uint64_t(rect.height) - 1) / bh != r)
        return false;

    // the part inside the target's window, canvas coordinates
    const int64_t x0 = std::max<int64_t>(rect.x, vx0_), x1 = std::min<int64_t>(int64_t(rect.x) + rect.width, vx1_);
    const int64_t y0 = std::max<int64_t>(rect.y, vy0_), y1 = std::min<int64_t>(int64_t(rect.y) + rect.height, vy1_);
    if (x0 >= x1 || y0 >= y1) return true;

    // the block, as the grid walk finds it: a cell outside the grid, past the last block or
    // without a chunk is fill (transparent here)
    const uint64_t n = attr->block_sizes.size();
    if (attr->cols == 0 || attr->rows == 0 || n == 0 || c >= attr->cols || r >= attr->rows ||
        r * attr->cols + c >= n || !direct.chunked)
        return true;
    const storage::ChunkView& chunk = direct.chunk;
    const uint32_t k = uint32_t(r * attr->cols + c);
    storage::BlockRecordView record;
    if (!storage::locateBlock(chunk, *attr, k, record, wk.decoder.recordBuffer())) {
        doc_.noteDamage(attr->offscreen_id, k, 1);
        return true;
    }
    if (record.empty) return true;
    // block columns [bx0, bx1) and rows [by0, by1) hold the decoded part of the window's part
    const uint64_t bx0 = uint64_t(x0 - layer.surface_x) - c * bw, by0 = uint64_t(y0 - layer.surface_y) - r * bh;
    const uint64_t bx1 = std::min<uint64_t>(uint64_t(x1 - layer.surface_x) - c * bw, record.width);
    const uint64_t by1 = std::min<uint64_t>(uint64_t(y1 - layer.surface_y) - r * bh, record.height);
    if (bx0 >= bx1 || by0 >= by1) return true;
    storage::BlockPlanes planes;
    if (!wk.decoder.inflate(*attr, record, planes)) {
        doc_.noteDamage(attr->offscreen_id, k, 2);
        return true;
    }

    const int64_t layerOpacity = opacityOf(layer);
    const bool fade = layerOpacity <= 255;
    const uint32_t opacity = static_cast<uint32_t>(layerOpacity);
    const bool colour = layer.draw_color_enable;
    const size_t span = size_t(bx1 - bx0);
    const int32_t tx0 = int32_t(x0 - ox_), tx1 = int32_t(x1 - ox_);
    // the RGBA layout merged over without opacity or layer colour: straight from the planes
    const bool planar = how == Merge::Over && !fade && !colour;
    if (planar && planes.entryRow(uint32_t(by0)) && planes.alphaRow(uint32_t(by0))) {
        // every row at once, where the processor has a loop that does so (the same merges)
        const int32_t ty0 = int32_t(int64_t(by0 + r * bh) + layer.surface_y - oy_);
        size_t first = 0, last = 0;
        if (blend::overRowsPlanar(code, to.at(tx0, ty0), to.stride * 4, planes.entryRow(uint32_t(by0)) + bx0 * 4,
                                  size_t(planes.width()) * 4, planes.alphaRow(uint32_t(by0)) + bx0, planes.width(),
                                  span, size_t(by1 - by0), first, last)) {
            if (first < last) wk.dirty.add(tx0, ty0 + int32_t(first), tx1, ty0 + int32_t(last));
            return true;
        }
    }
    uint8_t row[storage::kMaxBlockSide * 4];
    for (uint64_t by = by0; by < by1; ++by) {
        size_t lead = 0, last = 0;
        const uint8_t* alpha = planes.alphaRow(uint32_t(by));
        const int32_t ty = int32_t(int64_t(by + r * bh) + layer.surface_y - oy_);
        if (alpha) {
            lead = leadingZeros(alpha + bx0, span);
            if (lead == span) continue;
            last = span - trailingZeros(alpha + bx0 + lead, span - lead);
            const uint8_t* entries = planar ? planes.entryRow(uint32_t(by)) : nullptr;
            if (entries) {
                uint8_t* d = to.at(int64_t(tx0) + int64_t(lead), ty);
                blend::overRowPlanar(code, d, entries + (bx0 + lead) * 4, alpha + bx0 + lead, last - lead, row);
                wk.dirty.add(tx0, ty, tx1, ty + 1);
                continue;
            }
            planes.pixels(uint32_t(by), uint32_t(bx0 + lead), uint32_t(bx0 + last), row + lead * 4,
                          storage::PixelOrder::Rgba);
        } else {
            planes.pixels(uint32_t(by), uint32_t(bx0), uint32_t(bx1), row, storage::PixelOrder::Rgba);
            lead = blend::leadingTransparent(row, span);
            if (lead == span) continue;
            last = span - blend::trailingTransparent(row + lead * 4, span - lead);
        }
        uint8_t* s = row + lead * 4;
        if (colour) {
            for (size_t i = lead; i < last; ++i, s += 4) {
                s[0] = layer.draw_color[0];
                s[1] = layer.draw_color[1];
                s[2] = layer.draw_color[2];
            }
            s = row + lead * 4;
        }
        if (fade) {
            for (size_t i = lead; i < last; ++i)
                row[i * 4 + 3] = static_cast<uint8_t>(((uint32_t(row[i * 4 + 3]) * opacity) >> 8) & 255u);
        }
        uint8_t* d = to.at(int64_t(tx0) + int64_t(lead), ty);
        if (how == Merge::Over) blend::overRow(code, d, s, last - lead);
        else blend::atopRow(code, d, s, last - lead);
        wk.dirty.add(tx0, ty, tx1, ty + 1);
    }
    return true;
}

/* Merge a window of the layer (rect.width x rect.height pixels at canvas rect.x, rect.y, already
** placed and masked) into `dst`, the part inside the target's window only: opacity ((alpha *
** opacity) >> 8 in 32-bit arithmetic for opacity up to 255) on each row, then the merge with
** `code`. Rows without alpha are skipped, except for codes 10 and 12, which also act where their
** source is transparent. */
void Compositor::mergeWindow(const LayerInfo& layer, Rect rect, uint8_t* src, const Dest& to, Box& dirty, Merge how,
                             int code) {
    const int64_t layerOpacity = opacityOf(layer);
    const bool fade = layerOpacity <= 255;
    const uint32_t opacity = static_cast<uint32_t>(layerOpacity);
    const bool pre = blend::isPremultiplied(code) && how == Merge::Over;
    const int64_t x0 = std::max<int64_t>(rect.x, vx0_), x1 = std::min<int64_t>(int64_t(rect.x) + rect.width, vx1_);
    const int64_t y0 = std::max<int64_t>(rect.y, vy0_), y1 = std::min<int64_t>(int64_t(rect.y) + rect.height, vy1_);
    if (x0 >= x1 || y0 >= y1) return;
    const size_t n = size_t(x1 - x0);
    const int32_t tx0 = int32_t(x0 - ox_), tx1 = int32_t(x1 - ox_);
    // rows in bands on the threads (inside a tile loop's body: on this thread); each band keeps
    // its own box of rows that received alpha
    const unsigned workers = std::min<unsigned>(workersForLoop(), unsigned(workers_.size()));
    std::vector<Box> boxes(std::max(1u, workers));
    forBands(y1 - y0, workers, [&](int64_t rowsFrom, int64_t rowsTo, unsigned worker) {
        Box& box = boxes[worker];
        for (int64_t j = rowsFrom; j < rowsTo; ++j) {
            const int64_t y = y0 + j;
            uint8_t* s = src + (size_t(y - rect.y) * size_t(rect.width) + size_t(x0 - rect.x)) * 4;
            const size_t lead = blend::leadingTransparent(s, n);
            if (lead == n && !pre) continue;
            // a transparent source pixel leaves its destination as it is (codes 10 and 12 over
            // excepted): only the span between the first and the last pixel with alpha is merged
            const size_t first = pre ? 0 : lead, last = pre ? n : n - blend::trailingTransparent(s + lead * 4, n - lead);
            if (fade) {
                for (size_t i = lead; i < last; ++i)
                    s[i * 4 + 3] = static_cast<uint8_t>(((uint32_t(s[i * 4 + 3]) * opacity) >> 8) & 255u);
            }
            const int32_t ty = int32_t(y - oy_);
            uint8_t* d = to.at(int64_t(tx0) + int64_t(first), ty);
            if (how == Merge::Over) blend::overRow(code, d, s + first * 4, last - first);
            else blend::atopRow(code, d, s + first * 4, last - first);
            if (lead < n) box.add(tx0, ty, tx1, ty + 1);
        }
    });
    for (const Box& box : boxes) dirty.add(box);
}

/* Draw one layer into `dst` with `code`: its pixels as the layer-window reader draws them (render
** surface at the layer's offsets, text object at its origin, thumbnail cell over the bounds, the
** kinds drawn from parameters over the rectangle they can reach), in the layer colour, times the
** mask where the mask surface lies, its border effect under it, then opacity. Atop merges leave `dirty` as it is (they change
** no alpha). */
void Compositor::drawLayer(const LayerInfo& layer, uint8_t* dst, Box& dirty, Merge how, int code) {
    touch(dst);
    Box drawn;
    const bool pre = blend::isPremultiplied(code) && how == Merge::Over;
    if (pre) {
        // codes 10 and 12 merge the layer over the whole canvas, transparent parts included; a
        // layer without pixels is left out instead
        int32_t x = 0, y = 0;
        if (!doc_.layerPixels(layer, pixels_, x, y)) return;
    } else if (drawLayerTiles(layer, dst, drawn, how, code)) {
        if (how == Merge::Over) dirty.add(drawn);
        return;
    }
    // the layer's rectangle inside the target's window; a border effect is drawn from the layer's
    // whole rectangle on the canvas (its edge reaches in from outside the window), then merged
    // inside the window only. A layer with effects whose pixels lie in a known part of the canvas
    // is drawn over that part and the border's reach around it: outside, its window would be
    // transparent and gain no edge (every pixel there lies beyond the border's reach).
    Rect b = drawnBounds(doc_, layer);
    const bool whole = !pre && hasLayerEffects(doc_, layer);
    Rect extent;
    if (whole && imaging::paintedExtent(doc_, layer, extent)) {
        if (extent.width <= 0 || extent.height <= 0) return;
        const int64_t m = kinds::effectMargin(doc_, layer);
        b = Rect{int32_t(std::max<int64_t>(INT32_MIN / 2, int64_t(extent.x) - m)),
                 int32_t(std::max<int64_t>(INT32_MIN / 2, int64_t(extent.y) - m)),
                 int32_t(std::min<int64_t>(INT32_MAX / 2, int64_t(extent.width) + 2 * m)),
                 int32_t(std::min<int64_t>(INT32_MAX / 2, int64_t(extent.height) + 2 * m))};
    }
    const int64_t lx0 = whole ? 0 : vx0_, ly0 = whole ? 0 : vy0_;
    const int64_t lx1 = whole ? view_.canvasWidth : vx1_, ly1 = whole ? view_.canvasHeight : vy1_;
    const int64_t x0 = pre ? vx0_ : std::max<int64_t>(lx0, b.x), y0 = pre ? vy0_ : std::max<int64_t>(ly0, b.y);
    const int64_t x1 = pre ? vx1_ : std::min<int64_t>(lx1, int64_t(b.x) + b.width);
    const int64_t y1 = pre ? vy1_ : std::min<int64_t>(ly1, int64_t(b.y) + b.height);
    if (x0 >= x1 || y0 >= y1) return;
    const Rect rect{int32_t(x0), int32_t(y0), int32_t(x1 - x0), int32_t(y1 - y0)};
    // every byte is written by layerWindow: the scratch is not cleared first
    uint8_t* window = window_.reserve(size_t(rect.width) * size_t(rect.height) * 4);
    imaging::layerWindow(doc_, layer, rect, ImageMode::Masked, storage::PixelOrder::Rgba, window, worker(0).decoder);
    // a border effect goes under the masked layer, before opacity; the rectangle then covers all
    // it can reach (drawnBounds)
    applyLayerEffects(doc_, layer, window, uint32_t(rect.width), uint32_t(rect.height), rect.x, rect.y);
    mergeWindow(layer, rect, window, targetDest(dst), drawn, how, code);
    if (how == Merge::Over) dirty.add(drawn);
}

/* Composite an isolated folder's children into `out` (made empty first), then apply the folder's
** mask, its border effect and its opacity to it. False when the buffer cannot be allocated or nesting is too deep. */
bool Compositor::drawFolder(const LayerInfo& folder, Buffer& out, int depth, int nest) {
    if (nest + 1 >= kMaxDepth || !prepare(out)) return false;
    run(folder.children, out.image.pixels.data(), out.dirty, depth + 1, nest + 1);
    if (out.dirty.empty()) return true;

    const size_t stride = size_t(w_) * 4;
    int32_t cx = 0, cy = 0;
    if (folder.has_mask && doc_.layerMask(folder, mask_, cx, cy) &&
        mask_.pixels.size() == size_t(mask_.width) * mask_.height * 4) {
        // the mask's position in the target
        const int64_t mx = int64_t(cx) - ox_;
        const int64_t my = int64_t(cy) - oy_;
        const int64_t x0 = std::max<int64_t>(out.dirty.x0, mx), x1 = std::min<int64_t>(out.dirty.x1, mx + mask_.width);
        const int64_t y0 = std::max<int64_t>(out.dirty.y0, my), y1 = std::min<int64_t>(out.dirty.y1, my + mask_.height);
        for (int64_t y = y0; y < y1; ++y) {
            uint8_t* p = out.image.pixels.data() + size_t(y) * stride;
            const uint8_t* m = mask_.pixels.data() + size_t(y - my) * size_t(mask_.width) * 4;
            for (int64_t x = x0; x < x1; ++x)
                p[size_t(x) * 4 + 3] = static_cast<uint8_t>(uint32_t(p[size_t(x) * 4 + 3]) * m[size_t(x - mx) * 4 + 3] / 255u);
        }
    }
    // a border effect goes around the masked contents, before opacity
    int32_t box[4] = {out.dirty.x0, out.dirty.y0, out.dirty.x1, out.dirty.y1};
    if (applyFolderEffects(doc_, folder, out.image, box)) out.dirty.add(box[0], box[1], box[2], box[3]);
    const int64_t folderOpacity = opacityOf(folder);
    if (folderOpacity <= 255) {
        const uint32_t opacity = static_cast<uint32_t>(folderOpacity);
        for (int32_t y = out.dirty.y0; y < out.dirty.y1; ++y) {
            uint8_t* p = out.image.pixels.data() + size_t(y) * stride + size_t(out.dirty.x0) * 4 + 3;
            for (int32_t x = out.dirty.x0; x < out.dirty.x1; ++x, p += 4)
                *p = static_cast<uint8_t>(((uint32_t(*p) * opacity) >> 8) & 255u);
        }
    }
    return true;
}

/* Merge a canvas-size buffer into `dst` with `code`, over the buffer's dirty box (codes 10 and 12
** also clear the transparent destination pixels outside it). */
void Compositor::mergeBuffer(const Buffer& src, uint8_t* dst, Box& dirty, Merge how, int code) {
    touch(dst);
    const bool pre = blend::isPremultiplied(code) && how == Merge::Over;
    if (!src.dirty.empty()) {
        const size_t stride = size_t(w_) * 4, n = size_t(src.dirty.x1 - src.dirty.x0);
        forBands(src.dirty.y1 - src.dirty.y0, unsigned(workers_.size()), [&](int64_t first, int64_t end, unsigned) {
            for (int64_t y = src.dirty.y0 + first; y < src.dirty.y0 + end; ++y) {
                const size_t off = size_t(y) * stride + size_t(src.dirty.x0) * 4;
                if (how == Merge::Over) blend::overRow(code, dst + off, src.image.pixels.data() + off, n);
                else blend::atopRow(code, dst + off, src.image.pixels.data() + off, n);
            }
        });
        if (how == Merge::Over) dirty.add(src.dirty);
    }
    if (pre) zeroTransparentOutside(dst, src.dirty);
}

/* Adjust n pixels at p in place: each pixel U becomes the mix of U and its adjusted colour A by
** mask value k (every fourth byte at `mask`; 255 without a mask) and opacity o (0..256):
**   o = 256: A where k = 255, else round((U (255 - k) + A k) / 255);
**   o < 256: round(U + (A - U) (k / 255) (o / 256)), the weight and the sum in doubles.
** Both are done in integers with the same bytes. (U (255 - k) + A k) / 255 has an odd denominator,
** so it is never halfway between integers and the division in doubles cannot round across one:
** round = (2N + 255) / 510. U + (A - U) k o / 65280 is (65280 U + D) / 65280 with D = (A - U) k o;
** where that is not exactly halfway it lies at least 1 / 65280 from halfway, far beyond the error
** of the double formula, and rounds to (65280 U + D + 32640) / 65280 (the numerator is not
** negative: the weight is below 1); the exact halves take the double formula, whose inexact
** weight decides them. `memo` (may be null) remembers adjusted colours for a costly adjustment. */
void adjustRun(const Adjustment& adj, uint8_t* p, size_t n, const uint8_t* mask, uint32_t o, ColourMemo* memo) {
    if (!mask && o == 256) {
        if (memo) for (size_t i = 0; i < n; ++i, p += 4) memo->apply(adj, p);
        else for (size_t i = 0; i < n; ++i, p += 4) adj.apply(p);
        return;
    }
    for (size_t i = 0; i < n; ++i, p += 4) {
        const uint32_t k = mask ? mask[i * 4] : 255u;
        if (k == 0) continue;
        uint8_t a[4] = {p[0], p[1], p[2], p[3]};
        if (memo) memo->apply(adj, a);
        else adj.apply(a);
        if (o == 256) {
            if (k == 255) {
                std::memcpy(p, a, 3);
                continue;
            }
            for (int c = 0; c < 3; ++c)
                p[c] = uint8_t((2u * (uint32_t(p[c]) * (255u - k) + uint32_t(a[c]) * k) + 255u) / 510u);
            continue;
        }
        const int32_t ko = int32_t(k * o);
        for (int c = 0; c < 3; ++c) {
            const int32_t u = p[c];
            // 65280 V + 32640 (not negative); a multiple of 65280 exactly at the halves
            const uint32_t t = uint32_t(65280 * u + (int32_t(a[c]) - u) * ko + 32640);
            const uint32_t q = t / 65280u;
            if (t != q * 65280u) {
                p[c] = uint8_t(q);
            } else {
                const double w = double(k) / 255.0 * (double(o) / 256.0);
                p[c] = blend::roundByte(double(u) + (double(a[c]) - double(u)) * w);
            }
        }
    }
}

/* An adjustment layer changes the colour of the target in place; with a mask, each pixel becomes
** the mix (U * (255 - m) + A * m) / 255 of its unadjusted and adjusted colour, rounded once (m the
** mask value); with an opacity o below 256 as well, U + (A - U) * (m / 255) * (o / 256). */
void Compositor::adjust(const LayerInfo& layer, uint8_t* target) {
    touch(target);
    std::vector<uint8_t> blob;
    {
        sqlite3_stmt* st = nullptr;
        if (!doc_.db || sqlite3_prepare_v2(doc_.db, "SELECT FilterLayerInfo FROM Layer WHERE MainId=?", -1, &st,
                                           nullptr) != SQLITE_OK) {
            sqlite3_finalize(st);
            return;
        }
        sqlite3_bind_int64(st, 1, layer.main_id);
        if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL) {
            const void* data = sqlite3_column_blob(st, 0);
            const int size = sqlite3_column_bytes(st, 0);
            if (data && size >= 8) blob.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
        }
        sqlite3_finalize(st);
    }
    Adjustment adj;
    if (blob.empty() || !adj.parse(blob.data(), static_cast<int32_t>(blob.size()))) return;

    int32_t cx = 0, cy = 0;
    const bool masked = layer.has_mask && doc_.layerMask(layer, mask_, cx, cy) &&
                        mask_.pixels.size() == size_t(mask_.width) * mask_.height * 4;
    const int64_t layerOpacity = opacityOf(layer);
    const uint32_t opacity = layerOpacity >= 256 ? 256u : (layerOpacity <= 0 ? 0u : uint32_t(layerOpacity));
    if (opacity == 0) return;
    const int64_t mx = int64_t(cx) - ox_, my = int64_t(cy) - oy_;   // the mask's position in the target
    // Columns [m0, m1) of a row lie on the mask, in target columns.
    const int64_t m0 = masked ? std::clamp<int64_t>(mx, 0, w_) : 0;
    const int64_t m1 = masked ? std::clamp<int64_t>(mx + int64_t(mask_.width), 0, w_) : 0;
    forBands(h_, unsigned(workers_.size()), [&](int64_t first, int64_t end, unsigned) {
        std::unique_ptr<ColourMemo> memo;
        if (adj.costly()) memo = std::make_unique<ColourMemo>();
        for (int64_t y = first; y < end; ++y) {
            uint8_t* row = target + size_t(y) * w_ * 4;
            const bool maskRow = masked && y >= my && y < my + int64_t(mask_.height) && m0 < m1;
            if (!maskRow) {
                adjustRun(adj, row, size_t(w_), nullptr, opacity, memo.get());
                continue;
            }
            const uint8_t* m = mask_.pixels.data() + size_t(y - my) * size_t(mask_.width) * 4 + size_t(m0 - mx) * 4 + 3;
            adjustRun(adj, row, size_t(m0), nullptr, opacity, memo.get());
            adjustRun(adj, row + size_t(m0) * 4, size_t(m1 - m0), m, opacity, memo.get());
            adjustRun(adj, row + size_t(m1) * 4, size_t(int64_t(w_) - m1), nullptr, opacity, memo.get());
        }
    });
}

/* True when a visible clipped layer, clipped isolated folder or clipped adjustment layer follows
** child i before its clipping group ends (at the next unclipped layer or pass-through folder). */
bool Compositor::clippedFollows(const std::vector<int32_t>& children, size_t i) const {
    for (size_t j = i + 1; j < children.size(); ++j) {
        const int32_t k = children[j];
        if (k < 0 || size_t(k) >= doc_.layers.size()) continue;
        const LayerInfo& c = doc_.layers[size_t(k)];
        if (c.clip == 0 || (c.is_group && c.composite == kPassThrough)) return false;
        if (shown(k, c)) return true;
    }
    return false;
}

/* Children bottom to top. An unclipped layer or isolated folder opens a clipping group whose
** buffer is that layer after its mask and opacity; the clipped layers above it go atop the group
** with their own modes; the group enters the target with the base's mode when the next unclipped
** layer, a pass-through folder, an adjustment layer or the end of the list comes. Visibility
** never changes this grouping: a hidden base opens an empty group (its clipped layers draw
** nothing), a hidden pass-through folder or adjustment layer still ends the group. A clipped layer
** with no group below it in the list is drawn unclipped. */
void Compositor::run(const std::vector<int32_t>& children, uint8_t* target, Box& dirty, int depth, int nest) {
    Level* lv = level(depth);
    bool groupOpen = false;     // a base has been seen and no group end since
    bool groupBuffered = false; // the group lives in lv->group and still has to enter the target
    int groupCode = 0;

    auto closeGroup = [&]() {
        if (groupBuffered) mergeBuffer(lv->group, target, dirty, Merge::Over, groupCode);
        groupOpen = groupBuffered = false;
    };

    for (size_t i = 0; i < children.size(); ++i) {
        const int32_t index = children[i];
        if (index < 0 || size_t(index) >= doc_.layers.size()) continue;
        const LayerInfo& layer = doc_.layers[size_t(index)];
        const bool visible = shown(index, layer);
        const int code = blendCode(layer.composite);

        // pass-through folder: its children go straight into this target
        if (layer.is_group && layer.composite == kPassThrough) {
            closeGroup();
            if (visible && nest + 1 < kMaxDepth) run(layer.children, target, dirty, depth, nest + 1);
            continue;
        }
        // clipped adjustment layer: changes the clipping group built so far
        if (layer.is_filter && layer.clip != 0 && groupOpen) {
            if (visible && groupBuffered) adjust(layer, lv->group.image.pixels.data());
            continue;
        }
        // adjustment layer: changes everything below it in this target
        if (layer.is_filter) {
            closeGroup();
            if (visible) adjust(layer, target);
            continue;
        }
        // clipped onto the open group
        if (layer.clip != 0 && groupOpen) {
            if (!visible || !groupBuffered) continue;
            if (layer.is_group) {
                if (drawFolder(layer, lv->folder, depth, nest))
                    mergeBuffer(lv->folder, lv->group.image.pixels.data(), lv->group.dirty, Merge::Atop, code);
            } else {
                drawLayer(layer, lv->group.image.pixels.data(), lv->group.dirty, Merge::Atop, code);
            }
            continue;
        }
        closeGroup();
        if (layer.clip != 0) {
            // clipped with nothing to clip to: drawn as an ordinary layer, opening no group
            if (!visible) continue;
            if (layer.is_group) {
                if (drawFolder(layer, lv->folder, depth, nest)) mergeBuffer(lv->folder, target, dirty, Merge::Over, code);
            } else {
                drawLayer(layer, target, dirty, Merge::Over, code);
            }
            continue;
        }

        // an unclipped layer or isolated folder opens a group
        groupOpen = true;
        groupCode = code;
        if (!visible) continue;   // empty base: the group stays unbuffered and draws nothing
        const bool buffered = clippedFollows(children, i);
        if (layer.is_group) {
            if (!drawFolder(layer, lv->folder, depth, nest)) continue;
            if (buffered) {
                std::swap(lv->group, lv->folder);
                groupBuffered = true;
            } else {
                mergeBuffer(lv->folder, target, dirty, Merge::Over, code);
            }
        } else {
            // with the plain layers and clipping groups above it, cell by cell; the run takes
            // whole groups, so what follows it opens a group of its own
            const size_t drawn = drawPlainRun(children, i, target, dirty, depth == 0 && nest == 0);
            if (drawn > 0) {
                i += drawn - 1;
            } else if (buffered) {
                if (!prepare(lv->group)) continue;
                drawLayer(layer, lv->group.image.pixels.data(), lv->group.dirty, Merge::Over, 0);
                groupBuffered = true;
            } else {
                drawLayer(layer, target, dirty, Merge::Over, code);
            }
        }
    }
    closeGroup();
}

/* Bytes of the whole canvas as 4-byte pixels; false when a side or the size is over the limits
** of a surface. */
bool canvasBytes(const ClipFile& doc, uint64_t& bytes) {
    bytes = 0;
    return doc.pixel_width <= 0x7fffffffu && doc.pixel_height <= 0x7fffffffu &&
           !__builtin_mul_overflow(doc.pixel_width, doc.pixel_height, &bytes) &&
           !__builtin_mul_overflow(bytes, uint64_t(4), &bytes) && bytes <= storage::kMaxSurfaceBytes;
}

/* `children` composited over `target`, a whole canvas of width x height pixels, only the `shown`
** layers when given (one entry per layer). A scratch row or level that cannot be allocated ends
** the merge: what was merged so far stays. With `bgra` the result is wanted in B, G, R, A order:
** true when the target was left in that order (else it is in R, G, B, A). With `uncleared` the
** target's bytes are not cleared yet: the composite clears them (see View::uncleared). */
bool compositeCanvas(ClipFile& doc, const std::vector<int32_t>& children, uint8_t* target, uint32_t width,
                     uint32_t height, const std::vector<uint8_t>* shown, bool bgra = false, bool uncleared = false) {
    std::unique_ptr<Compositor> compositor;
    try {
        View view;
        view.width = width;
        view.height = height;
        view.canvasWidth = width;
        view.canvasHeight = height;
        if (shown) view.shown = *shown;
        view.held = uint64_t(width) * height * 4;
        view.bgra = bgra;
        view.uncleared = uncleared ? target : nullptr;
        compositor = std::make_unique<Compositor>(doc, std::move(view));
        Box dirty;
        compositor->run(children, target, dirty, 0, 0);
        compositor->finish();
    } catch (const std::bad_alloc&) {
        // what was merged so far stays; a target not cleared yet is cleared here
        if (uncleared && (!compositor || compositor->uncleared()))
            std::memset(target, 0, size_t(width) * height * 4);
    }
    return compositor && compositor->ordered();
}

}  // namespace

bool ClipFile::mergedImage(Image& out) { return mergedImage(out, nullptr); }

bool ClipFile::mergedImage(Image& out, const std::vector<uint8_t>* visible) {
    out.width = 0;
    out.height = 0;
    uint64_t bytes = 0;
    if (!canvasBytes(*this, bytes)) return false;
    requireBudget("the composite", 0, bytes, "the canvas");
    if (!storage::allocatePixels(out.pixels, bytes)) return false;
    out.width = static_cast<uint32_t>(pixel_width);
    out.height = static_cast<uint32_t>(pixel_height);
    if (bytes != 0) {
        // a list of another length shows every layer as stored
        const bool some = visible && visible->size() == layers.size();
        compositeCanvas(*this, roots, out.pixels.data(), out.width, out.height, some ? visible : nullptr);
    }
    // a composite read from a file that changed under it is not the document's
    return !changedOnDisk();
}

namespace imaging {

bool mergedImageTo(ClipFile& doc, storage::PixelOrder order, const PixelSink& sink) {
    uint64_t bytes = 0;
    if (!canvasBytes(doc, bytes)) return false;
    requireBudget("the composite", 0, bytes, "the canvas");
    const uint32_t w = uint32_t(doc.pixel_width), h = uint32_t(doc.pixel_height);
    uint8_t* out = sink(w, h);
    if (!out) return false;
    if (bytes == 0) return !doc.changedOnDisk();
    // the composite clears the buffer before it first writes there (a run of plain layers that
    // starts the composite does it cell by cell), then the byte order when the composite has not
    // put it in order already
    const size_t stride = size_t(w) * 4;
    const bool ordered = compositeCanvas(doc, doc.roots, out, w, h, nullptr, order == storage::PixelOrder::Bgra,
                                         true);
    if (order == storage::PixelOrder::Bgra && !ordered) {
        forBands(h, workersForLoop(), [&](int64_t first, int64_t end, unsigned) {
            blend::swapRedBlue(out + size_t(first) * stride, size_t(end - first) * w);
        });
    }
    // a composite read from a file that changed under it is not the document's
    return !doc.changedOnDisk();
}

}  // namespace imaging

bool ClipFile::compositeInto(int64_t folderId, Image& target) {
    if (target.pixels.size() != size_t(target.width) * target.height * 4) return true;
    if (target.width == 0 || target.height == 0) return true;
    const std::vector<int32_t>* children = &roots;
    if (folderId != root_folder) {
        const int32_t index = layerIndex(folderId);
        if (index < 0) return true;
        children = &layers[size_t(index)].children;
    }
    compositeCanvas(*this, *children, target.pixels.data(), target.width, target.height, nullptr);
    return true;
}

bool ClipFile::composite(const CompositeOptions& options, Image& out) {
    out.width = 0;
    out.height = 0;
    std::vector<uint8_t>().swap(out.pixels);
    if (pixel_width == 0 || pixel_height == 0 || pixel_width > 0x7fffffffu || pixel_height > 0x7fffffffu) return false;
    const int64_t cw = int64_t(pixel_width), ch = int64_t(pixel_height);

    // the window: inside the canvas, not empty
    Rect window{0, 0, int32_t(cw), int32_t(ch)};
    if (options.use_window) {
        window = options.window;
        if (window.x < 0 || window.y < 0 || window.width <= 0 || window.height <= 0 ||
            int64_t(window.x) + window.width > cw || int64_t(window.y) + window.height > ch)
            return false;
    }
    // A folder's border effect is drawn around its whole composited contents, which a window
    // does not hold: with such a folder the canvas is composited whole and the window cut out.
    Rect drawn = window;
    if (options.use_window) {
        for (const LayerInfo& layer : layers)
            if (layer.is_group && hasLayerEffects(*this, layer)) {
                drawn = Rect{0, 0, int32_t(cw), int32_t(ch)};
                break;
            }
    }
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(uint64_t(drawn.width), uint64_t(drawn.height), &bytes) ||
        __builtin_mul_overflow(bytes, uint64_t(4), &bytes) || bytes > storage::kMaxSurfaceBytes)
        return false;

    const bool cut = drawn.width != window.width || drawn.height != window.height;
    requireBudget("the composite", 0, bytes,
                  !options.use_window ? "the canvas" : cut ? "the canvas the window is cut from" : "the window");

    // what is drawn: the canvas root's children, or one layer alone
    std::vector<int32_t> alone;
    const std::vector<int32_t>* children = &roots;
    int32_t rootIndex = -1;
    if (options.root != 0 && options.root != root_folder) {
        rootIndex = layerIndex(options.root);
        if (rootIndex < 0) return false;
        alone.push_back(rootIndex);
        children = &alone;
    }

    try {
        View view;
        view.x = drawn.x;
        view.y = drawn.y;
        view.width = uint32_t(drawn.width);
        view.height = uint32_t(drawn.height);
        view.canvasWidth = cw;
        view.canvasHeight = ch;
        const size_t n = layers.size();
        view.shown.resize(n);
        view.opacity.resize(n);
        for (size_t i = 0; i < n; ++i) {
            view.shown[i] = (layers[i].visibility & 1) != 0;
            view.opacity[i] = layers[i].opacity;
        }
        if (rootIndex >= 0) view.shown[size_t(rootIndex)] = 1;
        if (options.use_layers) {
            // 2: named, or inside a named folder; 1: a folder holding such a layer; 0: left out
            std::vector<uint8_t> keep(n, 0);
            std::vector<int32_t> stack;
            for (int64_t id : options.layers) {
                const int32_t index = layerIndex(id);
                if (index >= 0) stack.push_back(index);
            }
            while (!stack.empty()) {
                const int32_t k = stack.back();
                stack.pop_back();
                if (k < 0 || size_t(k) >= n || keep[size_t(k)] == 2) continue;
                keep[size_t(k)] = 2;
                for (int32_t c : layers[size_t(k)].children) stack.push_back(c);
                // the folders above it stay as containers; each is visited once
                for (int32_t p = layers[size_t(k)].parent_index; p >= 0 && size_t(p) < n && keep[size_t(p)] == 0;
                     p = layers[size_t(p)].parent_index)
                    keep[size_t(p)] = 1;
            }
            for (size_t i = 0; i < n; ++i)
                if (keep[i] == 0) view.shown[i] = 0;
        }
        for (const auto& [id, visible] : options.visible) {
            const int32_t index = layerIndex(id);
            if (index >= 0) view.shown[size_t(index)] = visible ? 1 : 0;
        }
        for (const auto& [id, opacity] : options.opacity) {
            const int32_t index = layerIndex(id);
            if (index >= 0) view.opacity[size_t(index)] = opacity;
        }

        if (!storage::allocatePixels(out.pixels, bytes)) throw std::bad_alloc();
        out.width = view.width;
        out.height = view.height;
        view.held = bytes;
        Compositor compositor(*this, std::move(view));
        Box dirty;
        compositor.run(*children, out.pixels.data(), dirty, 0, 0);
    } catch (const std::bad_alloc&) {
        if (out.pixels.size() != size_t(bytes)) {
            out.width = out.height = 0;
            std::vector<uint8_t>().swap(out.pixels);
            return false;
        }
        // a scratch row or level could not be allocated: what was merged so far stays
    }
    if (changedOnDisk()) {
        // what was read from a file that changed under it is not the document's
        out.width = out.height = 0;
        std::vector<uint8_t>().swap(out.pixels);
        return false;
    }

    if (drawn.width != window.width || drawn.height != window.height) {
        // cut the window out of the whole canvas, in place (rows move up, never overlapping later ones)
        const size_t row = size_t(window.width) * 4;
        for (int32_t y = 0; y < window.height; ++y)
            std::memmove(out.pixels.data() + size_t(y) * row,
                         out.pixels.data() + (size_t(window.y + y) * size_t(drawn.width) + size_t(window.x)) * 4, row);
        out.pixels.resize(row * size_t(window.height));
        out.pixels.shrink_to_fit();
        out.width = uint32_t(window.width);
        out.height = uint32_t(window.height);
    }

    if (options.use_background) {
        // the result over an opaque or translucent colour, merged as a layer in normal mode
        std::vector<uint8_t> row(size_t(out.width) * 4);
        for (uint32_t y = 0; y < out.height; ++y) {
            for (size_t x = 0; x < out.width; ++x) std::memcpy(row.data() + x * 4, options.background, 4);
            uint8_t* line = out.pixels.data() + size_t(y) * out.width * 4;
            blend::overRow(0, row.data(), line, out.width);
            std::memcpy(line, row.data(), row.size());
        }
    }
    return true;
}

}  // namespace clip
