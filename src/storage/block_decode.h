// Private fast path of block reading: locate and check one block record of the file,
// inflate it into a scratch buffer that is reused from block to block, and decode its planes
// straight into a window of a destination surface. Used by ClipFile::readBlock, the offscreen
// readers, the layer images and the compositor; never exposed to Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "clip/clip_file.h"
#include "clip/types.h"

namespace clip {
namespace storage {

/// Largest surface the reader allocates: 2^31 bytes (536,870,912 pixels, e.g. 23170 x 23170).
/// A larger claimed surface, layer window or region fails cleanly instead of being attempted.
constexpr uint64_t kMaxSurfaceBytes = uint64_t(1) << 31;

/// Largest block side a record may claim: the format's blocks are 256 x 256; 1024 leaves room
/// and keeps a decoded block (4 MiB) small whatever block size the attribute claims.
constexpr uint32_t kMaxBlockSide = 1024;
/// Largest uncompressed size U a record may claim: the RGBA planes of a kMaxBlockSide square
/// block, W x (H + 64) x 4 (4,456,448 bytes), so the inflate buffer stays small whatever the
/// attribute's block size or plane offset claims.
constexpr uint64_t kMaxBlockBytes = uint64_t(kMaxBlockSide) * (kMaxBlockSide + 64) * 4;

/// Byte order of decoded pixels: the core's R, G, B, A, or B, G, R, A for callers (the Python
/// binding) that hand pixels over in that order and want no second pass.
enum class PixelOrder { Rgba, Bgra };

/* Bytes of a width x height surface of 4-byte pixels, or 0 when it is empty or larger than
** kMaxSurfaceBytes. Computed in 64 bits. */
uint64_t surfaceBytes(int64_t width, int64_t height);

/* Replace `pixels` with `bytes` zero bytes. Large buffers are asked for transparent huge pages
** before they are first touched (on Linux), which halves the cost of faulting in a fresh
** surface. False, with `pixels` emptied, when the memory cannot be had. */
bool allocatePixels(std::vector<uint8_t>& pixels, uint64_t bytes);

/* Ask for transparent huge pages over the 2 MB-aligned interior of a buffer not yet touched
** (no-op for small buffers and off Linux). For callers that allocate result buffers themselves. */
void adviseHugePages(void* data, size_t bytes);

/* Make a result buffer that is about to be overwritten completely ready for the writes: huge
** pages as adviseHugePages, then every whole page of it faulted in ahead of the writes, spread
** over the worker threads (parallelFor) when there are several. Faulting a fresh buffer in
** before writing it costs less than faulting it in under the writes, which would evict the
** decoder's working set from the caches at every new page. Never changes the buffer's bytes; a
** no-op for buffers under 4 MiB, off Linux, and on kernels without MADV_POPULATE_WRITE (5.14). */
void prepareResultBuffer(void* data, size_t bytes);

/// Destination windows spanning at least this many bytes are written with streaming stores
/// (around the caches): they are far larger than any cache, so reading each destination line
/// in before overwriting it only costs memory traffic.
constexpr uint64_t kStreamingBytes = uint64_t(16) << 20;

/* The ends of streamed block rows held back for the block to the right (decodePlanesOrdered):
** where a destination row of one block stops inside a 64-byte line, the line's bytes so far wait
** here, one line per block row, until the next block decoded with the same LineJoin completes
** the line, which is then written whole with streaming stores. A line streamed in two parts at
** different times costs the memory about as much as two lines, and a destination that does not
** start on a line (numpy puts a large array's data 16 bytes past one, Python's bytes 48) has one
** such line per row of every block. flush() writes what is still held; the destructor calls it,
** so nothing held is ever lost. One LineJoin serves one thread (it has a cache line of its own). */
class alignas(64) LineJoin {
public:
    struct Part {
        uint8_t* line = nullptr;   ///< the 64-byte aligned destination line, or null: nothing held
        uint32_t have = 0;         ///< bytes of it held, from its start (a multiple of 4, below 64)
        alignas(16) uint8_t bytes[64];
    };
    LineJoin() = default;
    LineJoin(const LineJoin&) = delete;
    LineJoin& operator=(const LineJoin&) = delete;
    ~LineJoin() { flush(); }
    /// The part held for block row y (< kMaxBlockSide), or null when the parts cannot be had.
    Part* row(uint32_t y);
    /// Write every held part to its line (streaming stores, then a store fence).
    void flush();

private:
    std::unique_ptr<Part[]> parts_;
    uint32_t rows_ = 0;   ///< parts [0, rows_) may hold bytes
    bool failed_ = false;
};

/* decodePlanes in the given byte order (grey and alpha layouts are the same in both). With
** `stream`, RGBA pixels are written with streaming stores (same bytes; visible to other threads
** once the call returns); with `join` too, a row that continues the line held there for its row
** of the block completes it, and each row's last partial line is held there in turn: those bytes
** reach `dst` when the next block completes them or when `join` is flushed. */
bool decodePlanesOrdered(const OffscreenAttr& attr, const uint8_t* planes, size_t size, uint32_t width,
                         uint32_t height, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1,
                         uint8_t* dst, size_t dstStride, PixelOrder order, bool stream = false,
                         LineJoin* join = nullptr);

/// Where the data of one offscreen's external chunk lies in the document's source.
struct ChunkView {
    const Source* source = nullptr;  ///< the document's bytes
    uint64_t offset = 0;             ///< source offset of the first block record
    uint64_t size = 0;               ///< bytes of chunk data (records and trailers)
};

/* The chunk named by attr.block_data. False when the document has no such chunk or its data
** would run past the end of the source. */
bool chunkOf(const ClipFile& doc, const OffscreenAttr& attr, ChunkView& out);

/// One block record, located and checked; its compressed stream points into the source's bytes
/// (a memory source) or into the buffer the record was read into (a file).
struct BlockRecordView {
    uint32_t width = 0;             ///< pixels, from the record
    uint32_t height = 0;            ///< pixels, from the record
    bool empty = true;              ///< data flag 0: no pixel data
    const uint8_t* stream = nullptr;  ///< zlib stream (null when empty)
    uint32_t stream_size = 0;       ///< bytes of the stream available at `stream` (L, or fewer
                                    ///< when L exceeds what any encoder needs for U bytes)
    uint32_t uncompressed = 0;      ///< U, bytes the stream must inflate to
};

/* Locate record `index` of the chunk and check every claim it makes before anything is
** allocated: the record lies inside the chunk data, its size field equals the attribute's entry,
** the name is "BlockDataBeginChunk", the index field equals `index`, width and height do not
** exceed the attribute's block size, and for a record with data: width and height are at most
** kMaxBlockSide, the big-endian length is the little-endian length + 4, the stream lies inside the
** record, U is at least what the plane layout reads for width x height and at most what it needs
** for a whole block of the attribute's block size, U is at most kMaxBlockBytes, and U is not
** beyond what deflate can expand L bytes to. False on any failed check, and when the source no
** longer holds the record's bytes (see Source::changed). Only the fixed fields and the stream are
** read, into `buffer` when the source is not in memory; at most kMaxStreamSlack + 2 U bytes of a
** stream are read, more than any encoder emits for U bytes. */
bool locateBlock(const ChunkView& chunk, const OffscreenAttr& attr, uint32_t index, BlockRecordView& out,
                 std::vector<uint8_t>& buffer);

/// Bytes of a stream read beyond twice its uncompressed size (zlib header, block headers).
constexpr uint64_t kMaxStreamSlack = 65536;

/// The planes of one inflated block read a row at a time (BlockDecoder::inflate): a row's alpha
/// bytes where the layout keeps them as bytes, and any span of a row as 4-byte pixels.
class BlockPlanes {
public:
    /* View `size` bytes at `inflated` as the planes of a blockWidth x blockHeight block in the
    ** layout of `layoutOfAttr` (kept by pointer). False, with an empty view, when they are fewer
    ** than the layout reads (planeBytesNeeded). */
    bool set(const OffscreenAttr& layoutOfAttr, const uint8_t* inflated, size_t size, uint32_t blockWidth,
             uint32_t blockHeight);
    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    /* Alpha bytes of row y < height() (pixel x at [x] for x < width()): the same alpha the pixels
    ** carry. Null for an empty view and for the layout that keeps alpha in bits (grey at 1 bit a
    ** pixel). */
    const uint8_t* alphaRow(uint32_t y) const {
        return planes_ && byteAlpha_ && y < height_ ? planes_ + size_t(y) * width_ : nullptr;
    }
    /* Colour entries B, G, R, A' of row y < height() (pixel x at [4 x], x < width()) for the RGBA
    ** layout, whose pixel (x, y) is R, G, B of its entry and alphaRow(y)[x]; null for the others. */
    const uint8_t* entryRow(uint32_t y) const {
        return planes_ && entries_ && y < height_ ? entries_ + size_t(y) * width_ * 4 : nullptr;
    }
    /* Columns [x0, x1) of row y as 4-byte pixels at dst, the bytes decodePlanesOrdered writes for
    ** them; nothing is written unless x0 < x1 <= width() and y < height(). */
    void pixels(uint32_t y, uint32_t x0, uint32_t x1, uint8_t* dst, PixelOrder order) const;

private:
    const OffscreenAttr* attr_ = nullptr;
    const uint8_t* planes_ = nullptr;
    const uint8_t* entries_ = nullptr;   ///< RGBA layout: the colour entries
    uint32_t width_ = 0, height_ = 0;
    bool byteAlpha_ = false;
};

/// Inflates blocks into one scratch buffer kept across calls (no per-block allocation once it
/// has grown to the largest block) and decodes them straight into the destination.
class BlockDecoder {
public:
    /* Inflate the located record and decode block columns [x0, x1) and rows [y0, y1) into `dst`
    ** (pixel (x0, y0) of the block lands on dst[0], row stride `dstStride` bytes). False, with
    ** nothing written, when the stream does not inflate to exactly U bytes or the buffer cannot
    ** be allocated. */
    bool decode(const OffscreenAttr& attr, const BlockRecordView& record, uint32_t x0, uint32_t y0,
                uint32_t x1, uint32_t y1, uint8_t* dst, size_t dstStride, PixelOrder order, bool stream = false,
                LineJoin* join = nullptr);
    /* Inflate the located record into the scratch buffer and view it as planes (valid until the
    ** next inflate or decode). False when the stream does not inflate to exactly U bytes or the
    ** buffer cannot be allocated. */
    bool inflate(const OffscreenAttr& attr, const BlockRecordView& record, BlockPlanes& out);
    /// The buffer locateBlock reads records into, reused from block to block.
    std::vector<uint8_t>& recordBuffer() { return record_; }

private:
    /// The record's stream inflated to exactly its uncompressed size in the scratch buffer, or null.
    const uint8_t* inflateRecord(const BlockRecordView& record);
    /// The inflate buffer: grown without being cleared (inflate writes every byte it reads back).
    uint8_t* reserve(size_t bytes);
    std::unique_ptr<uint8_t[]> scratch_;
    size_t scratchSize_ = 0;
    std::vector<uint8_t> record_;
};

/// A rectangle of a destination window, in window pixels: columns [x0, x1), rows [y0, y1).
struct Window {
    uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool empty() const { return x0 >= x1 || y0 >= y1; }
};

/* The part of a window of width x height pixels whose pixel (0, 0) is surface pixel (x, y) that
** lies on the surface (0, 0, attr.width, attr.height). Computed in 64 bits. */
Window surfaceOverlap(const OffscreenAttr& attr, int64_t x, int64_t y, uint32_t width, uint32_t height);

/* Fill the window part `w` of `dst` (row stride `dstStride`) with the attribute's init colour in
** the given order; nothing is written when the attribute has no init colour. */
void fillInitColor(const OffscreenAttr& attr, uint8_t* dst, size_t dstStride, Window w, PixelOrder order);

/* Decode into `dst` every block that overlaps the window part `w`, where window pixel (0, 0) is
** surface pixel (x, y) and `w` lies on the surface (see surfaceOverlap). Blocks are placed on
** the attribute's grid (block column c starts at c * block_width) and clipped to `w`; only
** pixels of successfully decoded non-empty blocks are written, others keep what `dst` held.
** Returns the number of blocks decoded. */
uint32_t decodeWindow(const ClipFile& doc, const OffscreenAttr& attr, int64_t x, int64_t y, Window w,
                      uint8_t* dst, size_t dstStride, PixelOrder order, BlockDecoder& decoder);

/* One offscreen as a window of width x height pixels at `dst` (row stride `dstStride`) whose
** pixel (0, 0) is surface pixel (x, y). Every pixel of the window is written, so `dst` need not
** be initialised: off the surface transparent black; on it the decoded block where one decodes,
** else the init colour (transparent black without one). Each pixel is written once (twice only
** where a block record is smaller than its grid cell), and only blocks overlapping the window
** are inflated. OUT: `covered`, the part on the surface, when not null. False when the attribute
** cannot be obtained (nothing written then). */
bool paintSurfaceWindow(ClipFile& doc, int64_t offscreenId, int64_t x, int64_t y, uint32_t width,
                        uint32_t height, uint8_t* dst, size_t dstStride, PixelOrder order,
                        BlockDecoder& decoder, Window* covered = nullptr);

}  // namespace storage
}  // namespace clip
