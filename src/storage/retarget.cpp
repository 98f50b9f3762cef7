// Rewriting an Offscreen.Attribute blob for a new surface size. Unlike parseAttribute this trusts
// the header's section sizes to cut the blob: Parameter gets the new geometry, InitColor is
// carried byte for byte, BlockSize is rebuilt for the new 256 x 256 grid. Used by the writer's
// mipmap chains and canvas resize.
#include "clip/format.h"

#include <cstdint>
#include <new>

namespace clip {

namespace {

constexpr uint32_t kEmptyBlockRecord = 104;   // a block record without pixel data
constexpr uint32_t kBlockSizeWord = 12;       // BlockSize section word at offset 22

uint32_t readU32be(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void putU32be(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

void appendU32be(std::vector<uint8_t>& out, uint32_t v) {
    uint8_t b[4];
    putU32be(b, v);
    out.insert(out.end(), b, b + 4);
}

}  // namespace

bool retargetAttribute(const uint8_t* source, int32_t length, uint32_t width, uint32_t height,
                       const std::vector<uint32_t>* blockSizes, std::vector<uint8_t>& out) {
    if (source == nullptr || length < 16) return false;
    const uint64_t total = uint64_t(length);

    // header: header size, then the sizes of Parameter, InitColor, BlockSize (u32 BE each)
    const uint64_t headerSize = readU32be(source);
    const uint64_t s1 = readU32be(source + 4);
    const uint64_t s2 = readU32be(source + 8);
    const uint64_t s3 = readU32be(source + 12);
    // sums of four u32 values cannot wrap in 64 bits
    if (headerSize + s1 > total || headerSize + s1 + s2 > total || headerSize + s1 + s2 + s3 != total) return false;
    const uint8_t* param = source + headerSize;
    const uint8_t* initColor = param + s1;
    const uint8_t* blockSize = initColor + s2;

    // the 256 x 256 grid covering the new size
    const uint64_t cols = (uint64_t(width) + 255) / 256;
    const uint64_t rows = (uint64_t(height) + 255) / 256;
    const uint64_t n = cols * rows;   // at most 2^24 * 2^24, fits in 64 bits
    // the rewritten blob is stored as one database value and read back with an i32 length
    const uint64_t fixedPart = 16 + s1 + s2 + 34;   // s1 + s2 <= length, so no wrap
    if (fixedPart > uint64_t(INT32_MAX) || n > (uint64_t(INT32_MAX) - fixedPart) / 4) return false;
    if (blockSizes != nullptr && blockSizes->size() != n) return false;

    if (s1 < 38 || s3 < 34) return false;

    std::vector<uint8_t> result;
    const uint64_t newS3 = 34 + 4 * n;
    try {
        result.reserve(size_t(16 + s1 + s2 + newS3));

        // header: always 16 bytes from here on
        appendU32be(result, 16);
        appendU32be(result, uint32_t(s1));
        appendU32be(result, uint32_t(s2));
        appendU32be(result, uint32_t(newS3));

        // Parameter: bytes 22..37 are width, height, cols, rows; the rest (block size included) stays
        const size_t paramAt = result.size();
        result.insert(result.end(), param, param + s1);
        putU32be(&result[paramAt + 22], width);
        putU32be(&result[paramAt + 26], height);
        putU32be(&result[paramAt + 30], uint32_t(cols));
        putU32be(&result[paramAt + 34], uint32_t(rows));

        // InitColor: byte for byte
        result.insert(result.end(), initColor, initColor + s2);

        // BlockSize: prefix and name, 12, n, the old word at 30, then one size per block
        result.insert(result.end(), blockSize, blockSize + 22);
        appendU32be(result, kBlockSizeWord);
        appendU32be(result, uint32_t(n));
        appendU32be(result, readU32be(blockSize + 30));
        // one size per block, written in place: a tall surface can have millions of blocks
        const size_t listAt = result.size();
        result.resize(listAt + size_t(4 * n));
        uint8_t* entry = result.data() + listAt;
        for (uint64_t i = 0; i < n; ++i, entry += 4)
            putU32be(entry, blockSizes != nullptr ? (*blockSizes)[size_t(i)] : kEmptyBlockRecord);
    } catch (const std::bad_alloc&) {
        return false;
    }
    out.swap(result);
    return true;
}

}  // namespace clip
