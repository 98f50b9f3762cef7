// Building the data of an external chunk for the writer: an image cut into the offscreen's block
// grid, one record per block (a zlib stream of its planes, or the 104-byte empty record), the
// BlockStatus and BlockCheckSum trailers, and the new block sizes patched into the attribute.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>

#include "clip/format.h"
#include "clip/threads.h"
#include "storage/block_decode.h"

namespace clip {

namespace {

void putU32(std::vector<uint8_t>& out, uint32_t v) {
    const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    out.insert(out.end(), b, b + 4);
}

void putU32le(std::vector<uint8_t>& out, uint32_t v) {
    const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                          static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    out.insert(out.end(), b, b + 4);
}

// A name as the records store it: its length in characters, then UTF-16BE.
void putName(std::vector<uint8_t>& out, const char* name) {
    const size_t n = std::strlen(name);
    putU32(out, static_cast<uint32_t>(n));
    for (size_t i = 0; i < n; ++i) {
        out.push_back(0);
        out.push_back(static_cast<uint8_t>(name[i]));
    }
}

uint32_t getU32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void setU32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

constexpr uint32_t kEmptyRecordSize = 104;
constexpr uint32_t kRecordOverhead = 112;  // record bytes around the compressed stream

}  // namespace

void buildBlockRecord(uint32_t index, const std::vector<uint8_t>* planes, uint32_t width, uint32_t height,
                      std::vector<uint8_t>& out, int level) {
    out.clear();
    // uncompressed size field: width x (height + 64) x 4, a 32-bit field
    const uint32_t rawSize = width * (height + 64u) * 4u;
    if (!planes) {
        putU32(out, kEmptyRecordSize);
        putName(out, "BlockDataBeginChunk");
        putU32(out, index);
        putU32(out, rawSize);
        putU32(out, width);
        putU32(out, height);
        putU32(out, 0);  // data flag: no pixels
        putName(out, "BlockDataEndChunk");
        return;
    }

    // The compressed stream is built once per thread into a reused buffer, then copied after the
    // 74 fixed bytes of the record.
    thread_local std::vector<uint8_t> stream;
    if (!deflateZlib(planes->data(), planes->size(), stream, level) ||
        stream.size() > UINT32_MAX - kRecordOverhead) {
        return;
    }
    const uint32_t L = static_cast<uint32_t>(stream.size());
    try {
        out.reserve(kRecordOverhead + size_t{L});
    } catch (const std::bad_alloc&) {
        return;
    }
    putU32(out, L + kRecordOverhead);
    putName(out, "BlockDataBeginChunk");
    putU32(out, index);
    putU32(out, rawSize);
    putU32(out, width);
    putU32(out, height);
    putU32(out, 1);      // data flag: pixels follow
    putU32(out, L + 4);  // big-endian: the stream plus its little-endian length
    putU32le(out, L);
    out.insert(out.end(), stream.begin(), stream.end());
    putName(out, "BlockDataEndChunk");
}

void buildTrailers(const std::vector<uint32_t>& statuses, const std::vector<uint32_t>& checksums,
                   std::vector<uint8_t>& out) {
    putName(out, "BlockStatus");
    putU32(out, 12);
    putU32(out, static_cast<uint32_t>(statuses.size()));
    putU32(out, 4);
    for (uint32_t s : statuses) putU32(out, s);
    putName(out, "BlockCheckSum");
    putU32(out, 12);
    putU32(out, static_cast<uint32_t>(checksums.size()));
    putU32(out, 4);
    for (uint32_t c : checksums) putU32(out, c);
}

bool buildChunkPayload(const uint8_t* pixels, uint32_t width, uint32_t height, const OffscreenAttr& attr,
                       std::vector<uint8_t>& payload, std::vector<uint32_t>& blockSizes, int level) {
    if (width != attr.width || height != attr.height) return false;
    const uint32_t bw = attr.block_width;
    const uint32_t bh = attr.block_height;
    if (bw == 0 || bh == 0) return false;
    // records are read back only up to kMaxBlockSide on a side: a larger block size claimed by
    // the file is refused before a tile of its size is allocated
    if (bw > storage::kMaxBlockSide || bh > storage::kMaxBlockSide) return false;

    // The geometry comes from the file: every size derived from it is checked. A block's plane
    // data must fit the 32-bit uncompressed-size field of its record.
    const uint64_t blocks = uint64_t{attr.cols} * attr.rows;
    const uint64_t tileBytes = uint64_t{bw} * bh * 4;  // cannot wrap: both factors < 2^32
    const uint64_t planeBytes = uint64_t{bw} * (uint64_t{bh} + 64) * 4;
    if (planeBytes > UINT32_MAX || blocks > UINT32_MAX / 4) return false;
    // A grid with more blocks than cover the image and than the attribute lists sizes for can
    // never be patched back (patchBlockSizes needs one listed size per block): refused before a
    // payload of cols x rows records is built, which keeps it to the image's or the blob's size.
    const uint64_t covering = ((uint64_t{width} + bw - 1) / bw) * ((uint64_t{height} + bh - 1) / bh);
    if (blocks > std::max<uint64_t>(covering, attr.block_sizes.size())) return false;
    if (width > 0 && height > 0 && !pixels) return false;

    payload.clear();
    blockSizes.clear();
    // one record per block, built on the threads of parallelFor (each worker with its own tile
    // and plane buffers), then joined in block order: the bytes do not depend on the thread count
    std::vector<std::vector<uint8_t>> records;
    std::vector<uint32_t> statuses, checksums;
    try {
        records.resize(static_cast<size_t>(blocks));
        blockSizes.reserve(static_cast<size_t>(blocks));
        statuses.assign(static_cast<size_t>(blocks), 1);
        checksums.assign(static_cast<size_t>(blocks), 0);
    } catch (const std::bad_alloc&) {
        return false;
    }

    struct Scratch {
        std::vector<uint8_t> tile, planes;
    };
    std::vector<Scratch> scratch;
    try {
        scratch.resize(workersForLoop());
    } catch (const std::bad_alloc&) {
        return false;
    }
    std::atomic<bool> failed{false};
    const size_t srcStride = size_t{width} * 4;
    const size_t tileStride = size_t{bw} * 4;
    parallelFor(static_cast<size_t>(blocks), [&](size_t k, unsigned worker) {
        if (failed.load(std::memory_order_relaxed)) return;
        Scratch& s = scratch[worker];
        std::vector<uint8_t>& record = records[k];
        try {
            if (s.tile.size() != tileBytes) s.tile.resize(static_cast<size_t>(tileBytes));
            std::vector<uint8_t>& tile = s.tile;
            const uint64_t x0 = (k % attr.cols) * bw;
            const uint64_t y0 = (k / attr.cols) * bh;
            // copy the part of the image inside this block to the tile's top-left, the rest of the
            // tile zero; note whether any copied pixel has alpha
            bool painted = false;
            const size_t cols = x0 < width ? static_cast<size_t>(std::min<uint64_t>(bw, width - x0)) : 0;
            const size_t rows = y0 < height ? static_cast<size_t>(std::min<uint64_t>(bh, height - y0)) : 0;
            if (cols != bw || rows != bh) std::memset(tile.data(), 0, tile.size());
            if (cols > 0 && rows > 0) {
                for (size_t r = 0; r < rows; ++r) {
                    const uint8_t* src = pixels + (static_cast<size_t>(y0) + r) * srcStride + static_cast<size_t>(x0) * 4;
                    uint8_t* dst = tile.data() + r * tileStride;
                    std::memcpy(dst, src, cols * 4);
                    if (!painted) {
                        for (size_t c = 3; c < cols * 4; c += 4) {
                            if (src[c] != 0) { painted = true; break; }
                        }
                    }
                }
            }
            if (painted) {
                encodeRgbaBlock(tile.data(), bw, bh, s.planes);
                buildBlockRecord(static_cast<uint32_t>(k), &s.planes, bw, bh, record, level);
                if (record.empty()) failed.store(true);
            } else {
                buildBlockRecord(static_cast<uint32_t>(k), nullptr, bw, bh, record);
            }
        } catch (const std::bad_alloc&) {
            failed.store(true);
        }
    }, unsigned(scratch.size()));
    if (failed.load()) return false;

    try {
        uint64_t total = 80 + blocks * 8;
        for (const std::vector<uint8_t>& record : records) total += record.size();
        payload.reserve(static_cast<size_t>(total));
        for (std::vector<uint8_t>& record : records) {
            blockSizes.push_back(static_cast<uint32_t>(record.size()));
            payload.insert(payload.end(), record.begin(), record.end());
            std::vector<uint8_t>().swap(record);
        }
        buildTrailers(statuses, checksums, payload);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool patchBlockSizes(std::vector<uint8_t>& attribute, const std::vector<uint32_t>& blockSizes) {
    // find "BlockSize" in UTF-16BE; the first match wins
    static const uint8_t kName[18] = {0, 'B', 0, 'l', 0, 'o', 0, 'c', 0, 'k', 0, 'S', 0, 'i', 0, 'z', 0, 'e'};
    const size_t size = attribute.size();
    size_t match = size;
    for (size_t i = 0; size >= sizeof kName && i <= size - sizeof kName; ++i) {
        if (std::memcmp(attribute.data() + i, kName, sizeof kName) == 0) { match = i; break; }
    }
    if (match == size) return false;

    // E: just after the name (section start + 22); count at E + 4, sizes from E + 12
    const size_t E = match + sizeof kName;
    if (size - E < 12) return false;
    const uint32_t n = getU32(attribute.data() + E + 4);
    if (n != blockSizes.size()) return false;
    if ((size - E - 12) / 4 < n) return false;

    uint8_t* list = attribute.data() + E + 12;
    for (uint32_t i = 0; i < n; ++i) setU32(list + 4 * size_t{i}, blockSizes[i]);
    attribute.resize(E + 12 + 4 * size_t{n});
    return true;
}

}  // namespace clip
