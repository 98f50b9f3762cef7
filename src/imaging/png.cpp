// PNG file images of R, G, B, A pixels, as stored for a canvas preview: signature, IHDR (8-bit
// RGBA, no interlace), one IDAT holding the whole zlib stream of unfiltered rows, IEND.
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>

#include "clip/format.h"

namespace clip {

namespace {

void putU32(std::vector<uint8_t>& out, uint32_t v) {
    const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    out.insert(out.end(), b, b + 4);
}

// One chunk: u32 data length, 4-byte type, data, CRC-32 of type and data (all big-endian).
void putChunk(std::vector<uint8_t>& out, const char* type, const uint8_t* data, uint32_t length) {
    putU32(out, length);
    const uint8_t* t = reinterpret_cast<const uint8_t*>(type);
    out.insert(out.end(), t, t + 4);
    if (length) out.insert(out.end(), data, data + length);
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, t, 4);
    // zlib's crc32 takes at most UINT_MAX bytes a call
    for (uint32_t done = 0; done < length;) {
        const uInt n = uInt(length - done);
        crc = crc32(crc, data + done, n);
        done += n;
    }
    putU32(out, uint32_t(crc));
}

}  // namespace

bool encodePng(const uint8_t* rgba, uint32_t width, uint32_t height, std::vector<uint8_t>& png) {
    if (width == 0 || height == 0) return false;
    // filtered rows: filter byte 0 then width * 4 pixel bytes, height rows
    uint64_t rowBytes = 0, rawBytes = 0;
    if (__builtin_mul_overflow(uint64_t(width), uint64_t(4), &rowBytes) ||
        __builtin_mul_overflow(rowBytes + 1, uint64_t(height), &rawBytes) || rawBytes > uint64_t(PTRDIFF_MAX))
        return false;

    static const uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    try {
        png.assign(kSignature, kSignature + 8);
        // IHDR: width, height, bit depth 8, colour type 6 (RGBA), compression 0, filter 0,
        // interlace 0
        const uint8_t ihdr[13] = {uint8_t(width >> 24),  uint8_t(width >> 16),  uint8_t(width >> 8),
                                  uint8_t(width),        uint8_t(height >> 24), uint8_t(height >> 16),
                                  uint8_t(height >> 8),  uint8_t(height),       8, 6, 0, 0, 0};
        putChunk(png, "IHDR", ihdr, 13);

        std::vector<uint8_t> raw(static_cast<size_t>(rawBytes));
        uint8_t* p = raw.data();
        for (uint32_t y = 0; y < height; ++y) {
            *p++ = 0;
            std::memcpy(p, rgba + size_t(y) * size_t(rowBytes), size_t(rowBytes));
            p += rowBytes;
        }
        std::vector<uint8_t> compressed;
        // a chunk's length is at most 2^31 - 1
        if (!deflateZlib(raw.data(), raw.size(), compressed) || compressed.size() > 0x7FFFFFFFu) return false;
        std::vector<uint8_t>().swap(raw);
        putChunk(png, "IDAT", compressed.data(), uint32_t(compressed.size()));
        putChunk(png, "IEND", nullptr, 0);
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    return true;
}

}  // namespace clip
