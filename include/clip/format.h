// Free functions for the byte formats of a .clip document: the Offscreen.Attribute blob, the
// pixel planes inside a block, block records and trailers of an external chunk, attribute
// retargeting, mipmap level lists and PNG. None of them touches a document or a database.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "clip/types.h"

namespace clip {

/* Decode one Offscreen.Attribute blob. Sections are walked by their fixed sizes from offset 16
** (the header is not trusted): "Parameter" (102 bytes), "InitColor" (42 + 4k), "BlockSize"
** (34 + 4n). Returns true and fills every field of `out` except block_data when the blob is well
** formed; false when a section would run past `length` or a name does not match. Never reads
** outside [data, data + length). */
bool parseAttribute(const uint8_t* data, int32_t length, OffscreenAttr& out);

/* Encode a width x height R, G, B, A buffer into the RGBA plane layout: an alpha plane (row
** stride 256) followed by B, G, R, A colour entries. OUT: `out` replaced by
** width * (height + 64) * 4 bytes. */
void encodeRgbaBlock(const uint8_t* pixels, uint32_t width, uint32_t height, std::vector<uint8_t>& out);

/* The inverse of encodeRgbaBlock: alpha from the alpha plane, colour from the entries (their 4th
** byte is ignored). `planes` must hold width * (height + 64) * 4 bytes. OUT: `out` replaced by
** width * height * 4 bytes. */
void decodeRgbaBlock(const uint8_t* planes, uint32_t width, uint32_t height, std::vector<uint8_t>& out);

/* Bytes an inflated block must hold for the plane layout selected by `attr` (num_channels,
** bit_depth, plane_bytes) and a block of width x height pixels. 0 when the product overflows. */
uint64_t planeBytesNeeded(const OffscreenAttr& attr, uint32_t width, uint32_t height);

/* Decode an inflated block in the layout selected by `attr` into R, G, B, A pixels written to
** `dst` (row stride `dstStride` bytes), copying only columns [x0, x1) and rows [y0, y1) of the
** block to dst columns starting at 0 and rows starting at 0. `planes` holds `size` bytes, at least
** planeBytesNeeded. Returns false (writing nothing) when the buffer is too small. */
bool decodePlanes(const OffscreenAttr& attr, const uint8_t* planes, size_t size, uint32_t width,
                  uint32_t height, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, uint8_t* dst,
                  size_t dstStride);

/* Replace `out` with the record of block `index`: the 104-byte record without data when `planes`
** is null, otherwise a record whose zlib stream (at `level`, 1..9) compresses `planes`. `out` is
** left empty when compression fails. */
void buildBlockRecord(uint32_t index, const std::vector<uint8_t>* planes, uint32_t width, uint32_t height,
                      std::vector<uint8_t>& out, int level = 9);

/* Append the BlockStatus and BlockCheckSum trailers for the given lists to `out`. */
void buildTrailers(const std::vector<uint32_t>& statuses, const std::vector<uint32_t>& checksums,
                   std::vector<uint8_t>& out);

/* Cut a width x height R, G, B, A image into the block grid of `attr` and build the complete
** external chunk data (records, then trailers). Blocks whose pixels all have alpha 0 are written
** as empty records. OUT: `payload`, `blockSizes` (one per block). False when the size differs from
** attr.width x attr.height, the block size is 0 or above 1024 on a side, the grid (cols x rows) has
** more blocks than both the grid covering the image and attr.block_sizes, or compression fails.
** Blocks are compressed at `level` (1..9) on the threads of parallelFor; the bytes do not depend
** on the thread count. */
bool buildChunkPayload(const uint8_t* pixels, uint32_t width, uint32_t height, const OffscreenAttr& attr,
                       std::vector<uint8_t>& payload, std::vector<uint32_t>& blockSizes, int level = 9);

/* Rewrite the block-size list of an attribute blob in place (found by the UTF-16BE name
** "BlockSize"), cutting the blob after the list. False, blob unchanged, when the name is missing,
** the count differs from blockSizes.size() or the list runs past the blob. */
bool patchBlockSizes(std::vector<uint8_t>& attribute, const std::vector<uint32_t>& blockSizes);

/* Rewrite an attribute blob for a new surface size, cutting it into sections by its header
** sizes: new geometry in the Parameter section, InitColor copied byte for byte, BlockSize rebuilt
** for the new 256 x 256 grid with `blockSizes` (must have cols * rows entries) or 104 for every
** block when null. OUT: `out` replaced on success, untouched on failure. */
bool retargetAttribute(const uint8_t* source, int32_t length, uint32_t width, uint32_t height,
                       const std::vector<uint32_t>* blockSizes, std::vector<uint8_t>& out);

/* The mipmap levels of a canvas: (width, height) first, each next level half the previous
** (a size below 2 becomes 1), ending one level after the first level that fits in 256 x 256.
** Always at least two entries. */
std::vector<std::pair<uint32_t, uint32_t>> mipLevels(uint32_t width, uint32_t height);

/* Encode width x height R, G, B, A pixels as a PNG file image: IHDR (8-bit RGBA), one IDAT
** (filter 0 on every row, zlib level 9), IEND. False (png untouched) for a zero dimension; false
** with only signature and IHDR in `png` when compression fails. */
bool encodePng(const uint8_t* rgba, uint32_t width, uint32_t height, std::vector<uint8_t>& png);

/* Inflate exactly `expected` bytes from the zlib stream [src, src + srcLen) into dst. True only
** when the stream is valid and produces exactly `expected` bytes. Uses libdeflate when built
** with it, zlib otherwise. */
bool inflateExact(const uint8_t* src, size_t srcLen, uint8_t* dst, size_t expected);

/* Compress [src, src + srcLen) into a standard zlib stream at `level` (1..9; others are taken as
** the nearest). OUT: `out` replaced. False when compression fails. Uses libdeflate when built
** with it, zlib otherwise. */
bool deflateZlib(const uint8_t* src, size_t srcLen, std::vector<uint8_t>& out, int level = 9);

/* Which inflate/deflate library the core was built with: "libdeflate" or "zlib". */
const char* codecName();

/* Apply one adjustment-layer blob (Layer.FilterLayerInfo: u32 type, u32 payload length,
** payload) to every pixel of `image` in place. Unknown types and short payloads change nothing.
** Alpha is never changed. */
void applyFilterBlob(Image& image, const uint8_t* blob, int32_t size);

}  // namespace clip
