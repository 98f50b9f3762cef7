// The pixel planes inside an inflated block and their conversion to R, G, B, A pixels: the RGBA
// layout (alpha plane then B, G, R, A colour entries), alpha only, and grey at 8 or 1 bit a pixel.
// Block reading decodes straight into a destination window through decodePlanes.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "clip/format.h"
#include "storage/block_decode.h"

namespace clip {

namespace {

// Offset of the colour entries in the RGBA layout: the alpha plane takes 256 * width bytes.
// For the 256-pixel-wide blocks of real documents the alpha plane has row stride 256 = width;
// for any other width this code uses row stride `width` (pixel (x, y) at width * y + x), which
// keeps the plane inside its 256 * width bytes for blocks of at most 256 rows.
inline uint64_t colourOffset(uint32_t width) { return uint64_t(width) * 256; }

enum class Layout { Rgba, Alpha, Grey8, Grey1 };

Layout layoutOf(const OffscreenAttr& attr) {
    if (attr.num_channels == 4) return Layout::Rgba;
    if (attr.num_channels == 0) return Layout::Alpha;
    return attr.bit_depth == 1 ? Layout::Grey1 : Layout::Grey8;
}

// One row of the RGBA layout: colour entries B, G, R, A' and the alpha plane byte become
// R, G, B, A (or B, G, R, A), one pixel at a time. On little-endian hosts each 4-byte word is
// reshuffled at once.
template <bool Bgra>
inline void rgbaRowScalar(const uint8_t* colour, const uint8_t* alpha, uint32_t count, uint8_t* dst) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    for (uint32_t x = 0; x < count; ++x) {
        uint32_t v;
        std::memcpy(&v, colour + 4 * size_t(x), 4);
        const uint32_t rgb = Bgra ? (v & 0xFFFFFFu)
                                  : (((v >> 16) & 0xFFu) | (v & 0xFF00u) | ((v & 0xFFu) << 16));
        const uint32_t out = rgb | (uint32_t(alpha[x]) << 24);
        std::memcpy(dst + 4 * size_t(x), &out, 4);
    }
#else
    for (uint32_t x = 0; x < count; ++x) {
        dst[4 * x] = colour[4 * x + (Bgra ? 0 : 2)];
        dst[4 * x + 1] = colour[4 * x + 1];
        dst[4 * x + 2] = colour[4 * x + (Bgra ? 2 : 0)];
        dst[4 * x + 3] = alpha[x];
    }
#endif
}

#if defined(__SSE2__)
// Four pixels of colour entries `c` (B, G, R, A' each) with alpha bytes already placed in the
// top byte of each 32-bit lane (`a`): R, G, B, A or B, G, R, A.
template <bool Bgra>
inline __m128i rgbaLanes(__m128i c, __m128i a) {
    const __m128i low3 = _mm_set1_epi32(0x00FFFFFF);
    if (Bgra) return _mm_or_si128(_mm_and_si128(c, low3), a);
    const __m128i byte0 = _mm_set1_epi32(0xFF), byte1 = _mm_set1_epi32(0xFF00);
    const __m128i rgb = _mm_or_si128(_mm_or_si128(_mm_and_si128(_mm_srli_epi32(c, 16), byte0), _mm_and_si128(c, byte1)),
                                     _mm_slli_epi32(_mm_and_si128(c, byte0), 16));
    return _mm_or_si128(rgb, a);
}

// Sixteen pixels of the RGBA layout to dst, with streaming stores (`Stream`: dst 16-byte aligned)
// or ordinary ones.
template <bool Bgra, bool Stream>
inline void sixteenPixels(const uint8_t* colour, const uint8_t* alpha, uint8_t* dst) {
    const __m128i zero = _mm_setzero_si128();
    auto put = [](__m128i* d, __m128i v) {
        if (Stream) _mm_stream_si128(d, v);
        else _mm_storeu_si128(d, v);
    };
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(alpha));
    const __m128i lo = _mm_unpacklo_epi8(zero, a), hi = _mm_unpackhi_epi8(zero, a);   // alpha << 8
    const __m128i a0 = _mm_unpacklo_epi16(zero, lo), a1 = _mm_unpackhi_epi16(zero, lo);   // alpha << 24
    const __m128i a2 = _mm_unpacklo_epi16(zero, hi), a3 = _mm_unpackhi_epi16(zero, hi);
    __m128i* d = reinterpret_cast<__m128i*>(dst);
    put(d, rgbaLanes<Bgra>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(colour)), a0));
    put(d + 1, rgbaLanes<Bgra>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(colour + 16)), a1));
    put(d + 2, rgbaLanes<Bgra>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(colour + 32)), a2));
    put(d + 3, rgbaLanes<Bgra>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(colour + 48)), a3));
}

// rgbaRowScalar sixteen pixels at a time. With `Stream`, the pixels are written with streaming
// stores: for destinations much larger than the caches (a whole layer handed to the caller),
// they go around the caches instead of reading every destination line in first; `dst` must then
// be 4-byte aligned, and the caller issues a store fence (_mm_sfence) before the pixels are read
// by another thread.
template <bool Bgra, bool Stream>
inline void rgbaRowWide(const uint8_t* colour, const uint8_t* alpha, uint32_t count, uint8_t* dst) {
    uint32_t x = 0;
    if (Stream) {
        // single pixels up to a 16-byte boundary of the destination
        const uint32_t head = uint32_t(((16 - (reinterpret_cast<uintptr_t>(dst) & 15)) & 15) / 4);
        if (head) {
            const uint32_t n = head < count ? head : count;
            rgbaRowScalar<Bgra>(colour, alpha, n, dst);
            x = n;
        }
    }
    for (; x + 16 <= count; x += 16) sixteenPixels<Bgra, Stream>(colour + 4 * size_t(x), alpha + x, dst + 4 * size_t(x));
    if (x < count) rgbaRowScalar<Bgra>(colour + 4 * size_t(x), alpha + x, count - x, dst + 4 * size_t(x));
}

/// Four pixels of the RGBA layout (colour entries at c, alpha bytes at a) as one vector.
template <bool Bgra>
inline __m128i fourPixels(const uint8_t* c, const uint8_t* a) {
    int32_t bytes;
    std::memcpy(&bytes, a, 4);
    const __m128i zero = _mm_setzero_si128();
    const __m128i placed = _mm_unpacklo_epi16(zero, _mm_unpacklo_epi8(zero, _mm_cvtsi32_si128(bytes)));   // alpha << 24
    return rgbaLanes<Bgra>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c)), placed);
}

/// count pixels of the RGBA layout to `out` (any alignment), four at a time, with ordinary stores.
template <bool Bgra>
inline void pixelsTo(const uint8_t* colour, const uint8_t* alpha, uint32_t count, uint8_t* out) {
    uint32_t x = 0;
    for (; x + 4 <= count; x += 4)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * size_t(x)), fourPixels<Bgra>(colour + 4 * size_t(x), alpha + x));
    rgbaRowScalar<Bgra>(colour + 4 * size_t(x), alpha + x, count - x, out + 4 * size_t(x));
}

/// count pixels to `dst`: streaming stores four pixels at a time from its first 16-byte boundary
/// on, single pixels with ordinary stores before it and after the last four.
template <bool Bgra>
inline void streamPixels(const uint8_t* colour, const uint8_t* alpha, uint32_t count, uint8_t* dst) {
    uint32_t x = std::min<uint32_t>(count, uint32_t(((16 - (reinterpret_cast<uintptr_t>(dst) & 15)) & 15) / 4));
    rgbaRowScalar<Bgra>(colour, alpha, x, dst);
    for (; x + 4 <= count; x += 4)
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 4 * size_t(x)), fourPixels<Bgra>(colour + 4 * size_t(x), alpha + x));
    rgbaRowScalar<Bgra>(colour + 4 * size_t(x), alpha + x, count - x, dst + 4 * size_t(x));
}

/* `have` bytes (a multiple of 4) at the start of a 64-byte aligned line, from `bytes`: whole
** 16-byte pieces with streaming stores, the rest with ordinary ones. */
inline void streamPart(uint8_t* line, const uint8_t* bytes, uint32_t have) {
    uint32_t i = 0;
    for (; i + 16 <= have; i += 16)
        _mm_stream_si128(reinterpret_cast<__m128i*>(line + i), _mm_load_si128(reinterpret_cast<const __m128i*>(bytes + i)));
    std::memcpy(line + i, bytes + i, have - i);
}

/* rgbaRowWide<Bgra, true> with the row's partial lines joined (LineJoin): a row that continues the
** line held in `part` completes it, and it is streamed whole; the row's whole lines are streamed;
** its last partial line is held in `part`. A held line this row does not continue is written
** first, and a row's first partial line with nothing held for it is streamed as before. */
template <bool Bgra>
void rgbaRowJoined(const uint8_t* colour, const uint8_t* alpha, uint32_t count, uint8_t* dst,
                   storage::LineJoin::Part& part) {
    if (part.line && part.line + part.have != dst) {
        streamPart(part.line, part.bytes, part.have);
        part.line = nullptr;
        part.have = 0;
    }
    uint32_t x = 0;
    if (part.line) {
        x = std::min<uint32_t>((64 - part.have) / 4, count);
        pixelsTo<Bgra>(colour, alpha, x, part.bytes + part.have);
        part.have += 4 * x;
        if (part.have < 64) return;   // the row ends in the held line too: held on
        streamPart(part.line, part.bytes, 64);
        part.line = nullptr;
        part.have = 0;
    } else {
        x = std::min<uint32_t>(count, uint32_t(((64 - (reinterpret_cast<uintptr_t>(dst) & 63)) & 63) / 4));
        streamPixels<Bgra>(colour, alpha, x, dst);
    }
    for (; x + 16 <= count; x += 16)   // whole lines: dst + 4 x is on a line boundary here
        sixteenPixels<Bgra, true>(colour + 4 * size_t(x), alpha + x, dst + 4 * size_t(x));
    if (x < count) {
        part.line = dst + 4 * size_t(x);
        part.have = 4 * (count - x);
        pixelsTo<Bgra>(colour + 4 * size_t(x), alpha + x, count - x, part.bytes);
    }
}
#endif

// One row of the RGBA layout, count pixels (see rgbaRowScalar).
template <bool Bgra>
inline void rgbaRow(const uint8_t* colour, const uint8_t* alpha, uint32_t count, uint8_t* dst) {
#if defined(__SSE2__)
    rgbaRowWide<Bgra, false>(colour, alpha, count, dst);
#else
    rgbaRowScalar<Bgra>(colour, alpha, count, dst);
#endif
}

inline bool bitAt(const uint8_t* plane, uint64_t i) { return (plane[i >> 3] >> (7 - (i & 7))) & 1u; }

}  // namespace

void encodeRgbaBlock(const uint8_t* pixels, uint32_t width, uint32_t height, std::vector<uint8_t>& out) {
    out.assign(size_t(width) * (size_t(height) + 64) * 4, 0);
    uint8_t* colour = out.data() + colourOffset(width);
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* src = pixels + size_t(y) * width * 4;
        uint8_t* entries = colour + size_t(y) * width * 4;
        uint8_t* alpha = out.data() + size_t(y) * width;
        for (uint32_t x = 0; x < width; ++x) {
            entries[4 * x] = src[4 * x + 2];
            entries[4 * x + 1] = src[4 * x + 1];
            entries[4 * x + 2] = src[4 * x];
            entries[4 * x + 3] = src[4 * x + 3];
            alpha[x] = src[4 * x + 3];
        }
    }
}

void decodeRgbaBlock(const uint8_t* planes, uint32_t width, uint32_t height, std::vector<uint8_t>& out) {
    out.assign(size_t(width) * height * 4, 0);
    const uint8_t* colour = planes + colourOffset(width);
    for (uint32_t y = 0; y < height; ++y) {
        rgbaRow<false>(colour + size_t(y) * width * 4, planes + size_t(y) * width, width,
                out.data() + size_t(y) * width * 4);
    }
}

uint64_t planeBytesNeeded(const OffscreenAttr& attr, uint32_t width, uint32_t height) {
    uint64_t n = uint64_t(width) * height;  // cannot wrap: both factors are below 2^32
    uint64_t r = 0;
    switch (layoutOf(attr)) {
    case Layout::Rgba:
        // width * (height + 64) * 4
        if (__builtin_mul_overflow(uint64_t(width), uint64_t(height) + 64, &r) ||
            __builtin_mul_overflow(r, uint64_t(4), &r))
            return 0;
        return r;
    case Layout::Alpha:
        return n;
    case Layout::Grey8:
        return uint64_t(attr.plane_bytes) + n;
    case Layout::Grey1:
        return uint64_t(attr.plane_bytes) + (n + 7) / 8;
    }
    return 0;
}

bool decodePlanes(const OffscreenAttr& attr, const uint8_t* planes, size_t size, uint32_t width,
                  uint32_t height, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, uint8_t* dst,
                  size_t dstStride) {
    return storage::decodePlanesOrdered(attr, planes, size, width, height, x0, y0, x1, y1, dst,
                                        dstStride, storage::PixelOrder::Rgba);
}

namespace storage {

namespace {

/// True when `size` bytes hold the planes of a width x height block (planeBytesNeeded, which
/// gives 0 for a size that overflows).
bool planesFit(const OffscreenAttr& attr, size_t size, uint32_t width, uint32_t height) {
    const uint64_t need = planeBytesNeeded(attr, width, height);
    if (need == 0 && uint64_t(width) * height != 0) return false;  // size overflowed
    return uint64_t(size) >= need;
}

// Columns [x0, x0 + count) of row y of a block `width` pixels wide in layout `layout` as 4-byte
// pixels at dst. The caller has checked that the planes hold planeBytesNeeded bytes for the
// block and that the columns and the row lie inside it.
void rowPixels(Layout layout, const OffscreenAttr& attr, const uint8_t* planes, uint32_t width, uint32_t y,
               uint32_t x0, uint32_t count, uint8_t* dst, PixelOrder order, bool stream) {
    switch (layout) {
    case Layout::Rgba: {
        // colour entries B, G, R, A' from colourOffset, row stride width * 4; alpha plane byte
        // width * y + x
        const uint8_t* entries = planes + colourOffset(width) + (size_t(y) * width + x0) * 4;
        const uint8_t* alpha = planes + size_t(y) * width + x0;
#if defined(__SSE2__)
        if (stream) {
            if (order == PixelOrder::Bgra) rgbaRowWide<true, true>(entries, alpha, count, dst);
            else rgbaRowWide<false, true>(entries, alpha, count, dst);
            return;
        }
#else
        (void)stream;
#endif
        if (order == PixelOrder::Bgra) rgbaRow<true>(entries, alpha, count, dst);
        else rgbaRow<false>(entries, alpha, count, dst);
        return;
    }
    case Layout::Alpha: {
        // alpha byte i = width * y + x; colour white
        const uint8_t* alpha = planes + size_t(y) * width + x0;
        for (uint32_t x = 0; x < count; ++x) {
            uint8_t* d = dst + 4 * size_t(x);
            d[0] = 255;
            d[1] = 255;
            d[2] = 255;
            d[3] = alpha[x];
        }
        return;
    }
    case Layout::Grey8: {
        // alpha byte i at 0, grey byte i at plane_bytes
        const uint8_t* grey = planes + attr.plane_bytes;
        const size_t row = size_t(y) * width + x0;
        for (uint32_t x = 0; x < count; ++x) {
            uint8_t* d = dst + 4 * size_t(x);
            const uint8_t g = grey[row + x];
            d[0] = g;
            d[1] = g;
            d[2] = g;
            d[3] = planes[row + x];
        }
        return;
    }
    case Layout::Grey1: {
        // bit i of each plane, most significant bit first; a set bit is 255
        const uint8_t* grey = planes + attr.plane_bytes;
        const uint64_t row = uint64_t(y) * width + x0;
        for (uint32_t x = 0; x < count; ++x) {
            uint8_t* d = dst + 4 * size_t(x);
            const uint8_t g = bitAt(grey, row + x) ? 255 : 0;
            d[0] = g;
            d[1] = g;
            d[2] = g;
            d[3] = bitAt(planes, row + x) ? 255 : 0;
        }
        return;
    }
    }
}

}  // namespace

bool decodePlanesOrdered(const OffscreenAttr& attr, const uint8_t* planes, size_t size, uint32_t width,
                         uint32_t height, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1,
                         uint8_t* dst, size_t dstStride, PixelOrder order, bool stream, LineJoin* join) {
    if (!planesFit(attr, size, width, height) || x0 > x1 || y0 > y1 || x1 > width || y1 > height) return false;
    const uint32_t count = x1 - x0;
    if (count == 0) return true;

    const Layout layout = layoutOf(attr);
    // streaming stores for RGBA pixels on 4-byte aligned rows
    const bool wide = stream && layout == Layout::Rgba && (reinterpret_cast<uintptr_t>(dst) & 3) == 0 &&
                      (dstStride & 3) == 0;
#if !defined(__SSE2__)
    (void)wide;
    (void)join;
    const bool streaming = false;
#else
    const bool streaming = wide;
    if (streaming && join) {
        // the RGBA layout's rows (as rowPixels reads them), their partial lines joined in `join`
        const uint8_t* entries = planes + colourOffset(width) + size_t(x0) * 4;
        const uint8_t* alpha = planes + x0;
        for (uint32_t y = y0; y < y1; ++y, dst += dstStride) {
            LineJoin::Part* part = join->row(y);
            const size_t at = size_t(y) * width;
            if (!part) rowPixels(layout, attr, planes, width, y, x0, count, dst, order, true);
            else if (order == PixelOrder::Bgra) rgbaRowJoined<true>(entries + at * 4, alpha + at, count, dst, *part);
            else rgbaRowJoined<false>(entries + at * 4, alpha + at, count, dst, *part);
        }
        _mm_sfence();
        return true;
    }
#endif
    for (uint32_t y = y0; y < y1; ++y, dst += dstStride)
        rowPixels(layout, attr, planes, width, y, x0, count, dst, order, streaming);
#if defined(__SSE2__)
    if (streaming) _mm_sfence();
#endif
    return true;
}

LineJoin::Part* LineJoin::row(uint32_t y) {
    if (y >= kMaxBlockSide || failed_) return nullptr;
    if (!parts_) {
        parts_.reset(new (std::nothrow) Part[kMaxBlockSide]);
        if (!parts_) {
            failed_ = true;
            return nullptr;
        }
    }
    if (y >= rows_) rows_ = y + 1;
    return &parts_[y];
}

void LineJoin::flush() {
#if defined(__SSE2__)
    bool streamed = false;
    for (uint32_t y = 0; y < rows_; ++y) {
        Part& part = parts_[y];
        if (!part.line) continue;
        streamPart(part.line, part.bytes, part.have);
        part.line = nullptr;
        part.have = 0;
        streamed = true;
    }
    if (streamed) _mm_sfence();
#endif
    rows_ = 0;
}

bool BlockPlanes::set(const OffscreenAttr& layoutOfAttr, const uint8_t* inflated, size_t size, uint32_t blockWidth,
                      uint32_t blockHeight) {
    planes_ = nullptr;
    if (!planesFit(layoutOfAttr, size, blockWidth, blockHeight)) return false;
    attr_ = &layoutOfAttr;
    planes_ = inflated;
    width_ = blockWidth;
    height_ = blockHeight;
    // the RGBA, alpha-only and 8-bit grey layouts keep alpha byte i at width * y + x
    byteAlpha_ = layoutOf(layoutOfAttr) != Layout::Grey1;
    entries_ = layoutOf(layoutOfAttr) == Layout::Rgba ? inflated + colourOffset(blockWidth) : nullptr;
    return true;
}

void BlockPlanes::pixels(uint32_t y, uint32_t x0, uint32_t x1, uint8_t* dst, PixelOrder order) const {
    if (!planes_ || y >= height_ || x0 >= x1 || x1 > width_) return;
    rowPixels(layoutOf(*attr_), *attr_, planes_, width_, y, x0, x1 - x0, dst, order, false);
}

}  // namespace storage
}  // namespace clip
