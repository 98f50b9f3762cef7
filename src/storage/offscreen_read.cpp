// Offscreens as pixels: a surface starts as its init colour (or transparent black) and every
// block with data is decoded over it. Whole surfaces, rectangles of a surface (only the blocks
// overlapping the rectangle are inflated) and the window form used by the layer images.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "clip/clip_file.h"
#include "clip/threads.h"
#include "storage/block_decode.h"

namespace clip {
namespace storage {

namespace {

// Bytes of a width x height surface of 4-byte pixels into `bytes`; false when it would exceed
// kMaxSurfaceBytes (an empty surface is 0 bytes and fine).
bool surfaceSize(int64_t width, int64_t height, uint64_t& bytes) {
    bytes = 0;
    if (width <= 0 || height <= 0) return true;
    uint64_t n = 0;
    if (__builtin_mul_overflow(uint64_t(width), uint64_t(height), &n) ||
        __builtin_mul_overflow(n, uint64_t(4), &n) || n > kMaxSurfaceBytes)
        return false;
    bytes = n;
    return true;
}

}  // namespace

uint64_t surfaceBytes(int64_t width, int64_t height) {
    uint64_t bytes = 0;
    return surfaceSize(width, height, bytes) ? bytes : 0;
}

void adviseHugePages(void* data, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr uintptr_t kHuge = uintptr_t(1) << 21;
    if (!data || bytes < 2 * kHuge) return;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kHuge - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

void prepareResultBuffer(void* data, size_t bytes) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    constexpr size_t kLeast = size_t(4) << 20;
    if (!data || bytes < kLeast) return;
    adviseHugePages(data, bytes);
    // the whole pages inside the buffer, handed out in 2 MB-aligned pieces (one per huge page)
    constexpr uintptr_t kPage = 4096, kPiece = uintptr_t(1) << 21;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kPage - 1) & ~(kPage - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kPage - 1);
    if (end <= begin) return;
    const unsigned workers = workersForLoop();
    if (workers <= 1) {
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);   // EINVAL before 5.14: no harm
        return;
    }
    const uintptr_t first = (begin & ~(kPiece - 1)) + kPiece;   // first piece boundary after `begin`
    const size_t pieces = first >= end ? 1 : size_t((end - first + kPiece - 1) / kPiece) + 1;
    parallelFor(pieces, [&](size_t i, unsigned) {
        const uintptr_t a = i == 0 ? begin : first + (i - 1) * kPiece;
        const uintptr_t b = std::min(end, i == 0 ? first : a + kPiece);
        if (a < b) madvise(reinterpret_cast<void*>(a), b - a, MADV_POPULATE_WRITE);
    }, workers);
#else
    adviseHugePages(data, bytes);
#endif
}

bool allocatePixels(std::vector<uint8_t>& pixels, uint64_t bytes) {
    try {
        // a fresh buffer: capacity first, advice, then the zero fill touches it
        std::vector<uint8_t> fresh;
        fresh.reserve(size_t(bytes));
        adviseHugePages(fresh.data(), size_t(bytes));
        fresh.resize(size_t(bytes));
        pixels.swap(fresh);
        return true;
    } catch (const std::bad_alloc&) {
        std::vector<uint8_t>().swap(pixels);
        return false;
    }
}

Window surfaceOverlap(const OffscreenAttr& attr, int64_t x, int64_t y, uint32_t width, uint32_t height) {
    // window column i is surface column x + i; keep 0 <= x + i < attr.width
    Window w;
    const int64_t x0 = std::max<int64_t>(0, -x), y0 = std::max<int64_t>(0, -y);
    const int64_t x1 = std::min<int64_t>(width, int64_t(attr.width) - x);
    const int64_t y1 = std::min<int64_t>(height, int64_t(attr.height) - y);
    if (x0 >= x1 || y0 >= y1) return w;
    w.x0 = uint32_t(x0);
    w.y0 = uint32_t(y0);
    w.x1 = uint32_t(x1);
    w.y1 = uint32_t(y1);
    return w;
}

namespace {

// Write the 4-byte pixel `px` over columns [x0, x1) and rows [y0, y1) of the window.
void fillRect(uint8_t* dst, size_t stride, uint64_t x0, uint64_t y0, uint64_t x1, uint64_t y1, const uint8_t* px) {
    if (x0 >= x1 || y0 >= y1) return;
    const size_t rowBytes = size_t(x1 - x0) * 4;
    uint8_t* first = dst + size_t(y0) * stride + size_t(x0) * 4;
    if (px[0] == px[1] && px[1] == px[2] && px[2] == px[3]) {
        for (uint64_t y = y0; y < y1; ++y) std::memset(dst + size_t(y) * stride + size_t(x0) * 4, px[0], rowBytes);
        return;
    }
    for (size_t i = 0; i < rowBytes; i += 4) std::memcpy(first + i, px, 4);
    for (uint64_t y = y0 + 1; y < y1; ++y) std::memcpy(dst + size_t(y) * stride + size_t(x0) * 4, first, rowBytes);
}

// The surface's fill pixel in the given order: the init colour (0xRRGGBBAA, most significant
// byte first), or transparent black when the surface has none.
void fillPixel(const OffscreenAttr& attr, PixelOrder order, uint8_t px[4]) {
    const uint32_t c = attr.has_init_color ? attr.init_color : 0;
    const uint8_t r = uint8_t(c >> 24), g = uint8_t(c >> 16), b = uint8_t(c >> 8), a = uint8_t(c);
    px[0] = order == PixelOrder::Bgra ? b : r;
    px[1] = g;
    px[2] = order == PixelOrder::Bgra ? r : b;
    px[3] = a;
}

// The on-surface part `w` of a window whose pixel (0, 0) is surface pixel (x, y), one grid cell
// at a time: a cell whose block decodes receives the block, any other cell (empty block, failed
// checks, no chunk, outside the grid) receives `fill`; with `fill` null only decoded pixels are
// written. A block whose record fails its checks or whose data does not inflate is noted in the
// document's damage list (ClipFile::noteDamage). Each pixel is written once, twice only where a
// record is smaller than its cell. Cells are visited only while block indices remain, so the
// work is bounded by the window's pixels and the attribute's block count, whatever the grid
// claims. Block rows are independent (each writes only its own rows of the window) and run on
// the threads of parallelFor, each worker with its own decoder; `decoder` serves worker 0.
uint32_t paintCells(const ClipFile& doc, const OffscreenAttr& attr, int64_t x, int64_t y, Window w, uint8_t* dst,
                    size_t stride, PixelOrder order, BlockDecoder& decoder, const uint8_t* fill) {
    if (w.empty()) return 0;
    // the window part in surface coordinates (all >= 0: `w` lies on the surface), and window
    // coordinates of surface columns and rows
    const uint64_t sx0 = uint64_t(x + w.x0), sx1 = uint64_t(x + w.x1);
    const uint64_t sy0 = uint64_t(y + w.y0), sy1 = uint64_t(y + w.y1);
    auto wx = [x](uint64_t sx) { return uint64_t(int64_t(sx) - x); };
    auto wy = [y](uint64_t sy) { return uint64_t(int64_t(sy) - y); };
    auto fillSurface = [&](uint64_t ax0, uint64_t ay0, uint64_t ax1, uint64_t ay1) {
        if (fill && ax0 < ax1 && ay0 < ay1) fillRect(dst, stride, wx(ax0), wy(ay0), wx(ax1), wy(ay1), fill);
    };

    const uint64_t bw = attr.block_width, bh = attr.block_height, n = attr.block_sizes.size();
    ChunkView chunk;
    if (bw == 0 || bh == 0 || attr.cols == 0 || attr.rows == 0 || n == 0 || !chunkOf(doc, attr, chunk)) {
        fillSurface(sx0, sy0, sx1, sy1);
        return 0;
    }
    const uint64_t c0 = sx0 / bw, c1 = std::min<uint64_t>((sx1 - 1) / bw, attr.cols - 1);
    const uint64_t gridRight = c0 <= c1 ? std::max(sx0, (c1 + 1) * bw) : sx0;  // columns beyond the grid

    // Block rows [r0, r1) hold at least one block index below n in the window's columns; from
    // row r1 on (rows past the grid, or past the last block) everything is fill.
    const uint64_t r0 = sy0 / bh;
    const uint64_t rowLimit = std::min<uint64_t>(attr.rows, (sy1 - 1) / bh + 1);
    const uint64_t firstIndexLimit = (n - 1 - std::min(n - 1, c0)) / attr.cols + 1;   // rows r with r cols + c0 < n
    const uint64_t r1 = std::max(r0, std::min(rowLimit, c0 < n ? firstIndexLimit : 0));

    // a window far larger than the caches is written around them
    const bool stream = uint64_t(w.y1 - w.y0) * stride >= kStreamingBytes;

    // cells [ca, cb) of block row r left to right (within columns c0..c1 of the window), then,
    // for the piece that ends the row (`last`), the columns beyond the grid
    // (streamed, a row's partial line at a block's right edge waits in `join` for the block to its
    // right; whatever still waits is written when the piece is done)
    auto paintPiece = [&](uint64_t r, uint64_t ca, uint64_t cb, bool last, BlockDecoder& dec,
                          LineJoin* join) -> uint32_t {
        struct Flush {
            LineJoin* join;
            ~Flush() { if (join) join->flush(); }
        } flushAtEnd{join};
        const uint64_t top = std::max(sy0, r * bh), bottom = std::min(sy1, (r + 1) * bh);
        const uint64_t pieceRight = last ? sx1 : std::min(sx1, cb * bw);
        uint32_t decoded = 0;
        BlockRecordView record;
        for (uint64_t c = ca; c < cb; ++c) {
            const uint64_t k = r * attr.cols + c;
            const uint64_t left = std::max(sx0, c * bw), right = std::min(sx1, (c + 1) * bw);
            if (k >= n) {                  // no block from here on: the rest of the piece is fill
                fillSurface(left, top, pieceRight, bottom);
                return decoded;
            }
            if (!locateBlock(chunk, attr, uint32_t(k), record, dec.recordBuffer())) {
                // a record that fails its checks: drawn as fill, and remembered as damage
                doc.noteDamage(attr.offscreen_id, uint32_t(k), 1);
                fillSurface(left, top, right, bottom);
                continue;
            }
            if (record.empty) {
                fillSurface(left, top, right, bottom);
                continue;
            }
            // the block covers surface [c bw, c bw + width) x [r bh, r bh + height) of its cell
            const uint64_t ix1 = std::min(right, c * bw + record.width);
            const uint64_t iy1 = std::min(bottom, r * bh + record.height);
            if (ix1 < right || iy1 < bottom) fillSurface(left, top, right, bottom);
            if (left >= ix1 || top >= iy1) continue;
            uint8_t* out = dst + size_t(wy(top)) * stride + size_t(wx(left)) * 4;
            if (dec.decode(attr, record, uint32_t(left - c * bw), uint32_t(top - r * bh), uint32_t(ix1 - c * bw),
                           uint32_t(iy1 - r * bh), out, stride, order, stream, join))
                ++decoded;
            else {
                doc.noteDamage(attr.offscreen_id, uint32_t(k), 2);
                fillSurface(left, top, ix1, iy1);
            }
        }
        if (last) fillSurface(gridRight, top, sx1, bottom);
        return decoded;
    };

    // The window's cells of rows [r0, r1), cols [c0, c1] (none when c0 > c1: the window lies right
    // of the grid). On several threads each block row is cut into pieces of kPiece cells, so the
    // loop's last piece is short and the threads finish together.
    constexpr uint64_t kPiece = 4;
    const uint64_t cellEnd = c0 <= c1 ? c1 + 1 : c0;
    const uint64_t count = r1 - r0;
    const unsigned workers = count * (cellEnd - c0) >= 2 ? workersForLoop() : 1;
    std::atomic<uint32_t> decoded{0};
    if (workers <= 1) {
        LineJoin join;
        uint32_t total = 0;
        for (uint64_t r = r0; r < r1; ++r) total += paintPiece(r, c0, cellEnd, true, decoder, stream ? &join : nullptr);
        decoded = total;
    } else {
        // cells from index n on hold no block (every piece there is fill): they go with the last
        // piece of each row, so the pieces are bounded by the block count too
        const uint64_t blockEnd = std::max(c0 + 1, std::min(cellEnd, n - r0 * attr.cols));
        const uint64_t pieces = std::max<uint64_t>(1, (blockEnd - c0 + kPiece - 1) / kPiece);
        std::vector<BlockDecoder> decoders(workers - 1);
        std::unique_ptr<LineJoin[]> joins(stream ? new (std::nothrow) LineJoin[workers] : nullptr);
        parallelFor(size_t(count * pieces), [&](size_t i, unsigned worker) {
            BlockDecoder& dec = worker == 0 ? decoder : decoders[worker - 1];
            const uint64_t r = r0 + i / pieces, p = i % pieces;
            const uint64_t ca = c0 + p * kPiece, cb = p + 1 == pieces ? cellEnd : ca + kPiece;
            decoded.fetch_add(paintPiece(r, ca, cb, p + 1 == pieces, dec, joins ? &joins[worker] : nullptr),
                              std::memory_order_relaxed);
        }, workers);
    }
    fillSurface(sx0, std::max(sy0, std::min(sy1, r1 * bh)), sx1, sy1);   // rows below the grid or after the last block
    return decoded.load();
}

}  // namespace

void fillInitColor(const OffscreenAttr& attr, uint8_t* dst, size_t dstStride, Window w, PixelOrder order) {
    if (!attr.has_init_color) return;
    uint8_t px[4];
    fillPixel(attr, order, px);
    fillRect(dst, dstStride, w.x0, w.y0, w.x1, w.y1, px);
}

uint32_t decodeWindow(const ClipFile& doc, const OffscreenAttr& attr, int64_t x, int64_t y, Window w,
                      uint8_t* dst, size_t dstStride, PixelOrder order, BlockDecoder& decoder) {
    return paintCells(doc, attr, x, y, w, dst, dstStride, order, decoder, nullptr);
}

bool paintSurfaceWindow(ClipFile& doc, int64_t offscreenId, int64_t x, int64_t y, uint32_t width,
                        uint32_t height, uint8_t* dst, size_t dstStride, PixelOrder order,
                        BlockDecoder& decoder, Window* covered) {
    const OffscreenAttr* attr = doc.attribute(offscreenId);
    if (!attr) return false;
    const Window on = surfaceOverlap(*attr, x, y, width, height);
    if (covered) *covered = on;
    static const uint8_t kClear[4] = {0, 0, 0, 0};
    if (on.empty()) {
        fillRect(dst, dstStride, 0, 0, width, height, kClear);
        return true;
    }
    // off the surface: transparent
    fillRect(dst, dstStride, 0, 0, width, on.y0, kClear);
    fillRect(dst, dstStride, 0, on.y1, width, height, kClear);
    fillRect(dst, dstStride, 0, on.y0, on.x0, on.y1, kClear);
    fillRect(dst, dstStride, on.x1, on.y0, width, on.y1, kClear);
    uint8_t fill[4];
    fillPixel(*attr, order, fill);
    paintCells(doc, *attr, x, y, on, dst, dstStride, order, decoder, fill);
    return true;
}

}  // namespace storage

bool ClipFile::readOffscreen(int64_t offscreenId, std::vector<uint8_t>& pixels, uint32_t& width,
                             uint32_t& height) {
    const OffscreenAttr* attr = attribute(offscreenId);
    if (!attr) return false;
    uint64_t bytes = 0;
    if (!storage::surfaceSize(attr->width, attr->height, bytes) || !storage::allocatePixels(pixels, bytes)) return false;
    width = attr->width;
    height = attr->height;
    if (bytes == 0) return true;
    // a block grid without columns cannot place its blocks: the surface keeps its fill
    storage::BlockDecoder decoder;
    storage::paintSurfaceWindow(*this, offscreenId, 0, 0, width, height, pixels.data(), size_t(width) * 4,
                                storage::PixelOrder::Rgba, decoder);
    return true;
}

bool ClipFile::readOffscreen(int64_t offscreenId, Image& image) {
    uint32_t width = 0, height = 0;
    if (!readOffscreen(offscreenId, image.pixels, width, height)) return false;
    image.width = width;
    image.height = height;
    return true;
}

bool ClipFile::readOffscreenRegion(int64_t offscreenId, Rect rect, Image& image) {
    const OffscreenAttr* attr = attribute(offscreenId);
    if (!attr || rect.width <= 0 || rect.height <= 0) return false;
    uint64_t bytes = 0;
    if (!storage::surfaceSize(rect.width, rect.height, bytes) || !storage::allocatePixels(image.pixels, bytes)) return false;
    image.width = uint32_t(rect.width);
    image.height = uint32_t(rect.height);

    // the whole rectangle shows the fill, on the surface or not; blocks only where it meets the
    // surface
    const size_t stride = size_t(image.width) * 4;
    storage::BlockDecoder decoder;
    if (attr->has_init_color) {
        storage::fillInitColor(*attr, image.pixels.data(), stride, storage::Window{0, 0, image.width, image.height},
                               storage::PixelOrder::Rgba);
        const storage::Window on = storage::surfaceOverlap(*attr, rect.x, rect.y, image.width, image.height);
        storage::decodeWindow(*this, *attr, rect.x, rect.y, on, image.pixels.data(), stride,
                              storage::PixelOrder::Rgba, decoder);
    } else {
        storage::paintSurfaceWindow(*this, offscreenId, rect.x, rect.y, image.width, image.height,
                                    image.pixels.data(), stride, storage::PixelOrder::Rgba, decoder);
    }
    return true;
}

}  // namespace clip
