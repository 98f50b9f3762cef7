// Block records of an offscreen's external chunk: locating one record of the file,
// checking every claim it makes before anything is allocated, inflating it into a reused scratch
// buffer and decoding its planes; ClipFile::readBlock is the one-block public form.
#include <algorithm>
#include <cstring>
#include <new>

#include "clip/clip_file.h"
#include "clip/format.h"
#include "storage/block_decode.h"

namespace clip {
namespace storage {

namespace {

inline uint32_t u32be(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline uint32_t u32le(const uint8_t* p) {
    return (uint32_t(p[3]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | uint32_t(p[0]);
}
inline uint64_t u64be(const uint8_t* p) { return (uint64_t(u32be(p)) << 32) | u32be(p + 4); }

constexpr char kBeginName[] = "BlockDataBeginChunk";  // 19 characters, UTF-16BE in the record

// A deflate stream cannot expand more than 1032:1 (a 258-byte match costs at least 2 bits), so
// a record whose uncompressed size exceeds 1032 x its stream length lies.
constexpr uint64_t kMaxInflateRatio = 1032;

}  // namespace

bool chunkOf(const ClipFile& doc, const OffscreenAttr& attr, ChunkView& out) {
    if (attr.block_data.empty() || !doc.source) return false;
    const auto it = doc.externals.find(attr.block_data);
    if (it == doc.externals.end()) return false;
    const int64_t fileSize = doc.source->size();
    const int64_t start = it->second.offset;
    if (start < 0 || fileSize < 0 || start > fileSize) return false;

    // CHNKExta: 8-byte tag, u64 size, u64 id length, 40-byte id, u64 data size N at bytes
    // 64..71 (read by the chunk walk), then the N data bytes
    const uint64_t left = uint64_t(fileSize - start);
    const uint64_t n = it->second.size;
    if (left < 72 || n > left - 72) return false;
    out.source = doc.source.get();
    out.offset = uint64_t(start) + 72;
    out.size = n;
    return true;
}

namespace {

// Bytes of a record read at once when it is first looked at: the whole record for the sizes
// the format's blocks compress to, so that one read brings both the fields and the stream.
constexpr uint64_t kFirstRead = 256 * 1024;

/// Access to the bytes of one record: in place for a memory source, else through one buffer
/// holding the last range read.
class RecordBytes {
public:
    RecordBytes(const ChunkView& chunk, uint64_t offset, std::vector<uint8_t>& buffer)
        : source_(*chunk.source), base_(chunk.offset + offset), buffer_(buffer), inPlace_(chunk.source->inMemory()) {}

    /* Pointer to record bytes [at, at + length), which the caller has checked lie inside the
    ** record; null when the source cannot give them. `prefetch` (>= length) bytes are read when
    ** the range is not in the buffer yet. */
    const uint8_t* get(uint64_t at, uint64_t length, uint64_t prefetch) {
        if (inPlace_) return inPlace_ + base_ + at;
        if (at >= start_ && at - start_ <= held_ && length <= held_ - (at - start_))
            return buffer_.data() + (at - start_);
        try {
            if (buffer_.size() < prefetch) buffer_.resize(prefetch);
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        held_ = 0;
        if (source_.read(int64_t(base_ + at), buffer_.data(), int64_t(prefetch)) != int64_t(prefetch)) return nullptr;
        start_ = at;
        held_ = prefetch;
        return buffer_.data();
    }

private:
    const Source& source_;
    uint64_t base_;
    std::vector<uint8_t>& buffer_;
    const uint8_t* inPlace_;
    uint64_t start_ = 0, held_ = 0;
};

}  // namespace

bool locateBlock(const ChunkView& chunk, const OffscreenAttr& attr, uint32_t index, BlockRecordView& out,
                 std::vector<uint8_t>& buffer) {
    // the record: block_sizes[index] bytes at block_offsets[index], inside the chunk data
    if (!chunk.source || index >= attr.block_sizes.size() || index >= attr.block_offsets.size()) return false;
    const uint64_t offset = attr.block_offsets[index];
    const uint64_t size = attr.block_sizes[index];
    if (offset > chunk.size || size > chunk.size - offset) return false;
    if (size < 46) return false;
    RecordBytes bytes(chunk, offset, buffer);
    const uint8_t* r = bytes.get(0, 46, std::min(size, kFirstRead));
    if (!r) return false;

    // bytes 0..3: record size; 4..7: name length NL; 8..45: "BlockDataBeginChunk", compared on
    // the low byte of each UTF-16 unit
    if (u32be(r) != size) return false;
    const uint64_t nameLength = u32be(r + 4);
    for (int i = 0; i < 19; ++i) {
        if (r[8 + 2 * i + 1] != uint8_t(kBeginName[i])) return false;
    }

    // after the name, at F = 8 + 2 NL: block index, uncompressed size U, width, height, data flag
    const uint64_t f = 8 + 2 * nameLength;
    if (f > size || size - f < 20) return false;
    const uint64_t fieldBytes = std::min<uint64_t>(size - f, 28);
    const uint8_t* fields = bytes.get(f, fieldBytes, fieldBytes);
    if (!fields) return false;
    uint8_t field[28] = {};
    std::memcpy(field, fields, size_t(fieldBytes));   // the stream read below may reuse the buffer
    if (u32be(field) != index) return false;
    const uint32_t uncompressed = u32be(field + 4);
    const uint32_t width = u32be(field + 8);
    const uint32_t height = u32be(field + 12);
    const uint32_t flag = u32be(field + 16);
    if (width > attr.block_width || height > attr.block_height) return false;

    out.width = width;
    out.height = height;
    out.stream = nullptr;
    out.stream_size = 0;
    out.uncompressed = uncompressed;
    if (flag == 0) {
        out.empty = true;
        return true;
    }

    // a record with data is decoded into buffers of its size: its sides are bounded here, its
    // U below, whatever the attribute claims
    if (width > kMaxBlockSide || height > kMaxBlockSide) return false;

    // F + 20: L + 4 (big-endian); F + 24: L (little-endian); F + 28: L bytes of zlib stream
    if (size - f < 28) return false;
    const uint32_t length = u32le(field + 24);
    if (uint64_t(u32be(field + 20)) != uint64_t(length) + 4) return false;
    if (length > size - f - 28) return false;

    // U: at least what the layout reads for width x height, at most what it needs for a whole
    // block of the attribute's block size, and within deflate's reach from L bytes
    const uint64_t need = planeBytesNeeded(attr, width, height);
    const uint64_t most = planeBytesNeeded(attr, attr.block_width, attr.block_height);
    if (need == 0 && uint64_t(width) * height != 0) return false;
    if (uncompressed < need || uncompressed > most || uncompressed > kMaxBlockBytes) return false;
    if (uncompressed > kMaxInflateRatio * uint64_t(length)) return false;

    // no encoder needs more than about twice U for a stream of U bytes: the rest is not read
    const uint64_t streamBytes = std::min<uint64_t>(length, 2 * uint64_t(uncompressed) + kMaxStreamSlack);
    const uint8_t* stream = bytes.get(f + 28, streamBytes, streamBytes);
    if (!stream) return false;
    out.empty = false;
    out.stream = stream;
    out.stream_size = uint32_t(streamBytes);
    return true;
}

bool BlockDecoder::decode(const OffscreenAttr& attr, const BlockRecordView& record, uint32_t x0, uint32_t y0,
                          uint32_t x1, uint32_t y1, uint8_t* dst, size_t dstStride, PixelOrder order,
                          bool stream, LineJoin* join) {
    const uint8_t* planes = inflateRecord(record);
    return planes && decodePlanesOrdered(attr, planes, record.uncompressed, record.width, record.height, x0, y0,
                                         x1, y1, dst, dstStride, order, stream, join);
}

bool BlockDecoder::inflate(const OffscreenAttr& attr, const BlockRecordView& record, BlockPlanes& out) {
    out = BlockPlanes();
    const uint8_t* planes = inflateRecord(record);
    return planes && out.set(attr, planes, record.uncompressed, record.width, record.height);
}

const uint8_t* BlockDecoder::inflateRecord(const BlockRecordView& record) {
    if (record.empty || !record.stream) return nullptr;
    uint8_t* planes = reserve(record.uncompressed);
    if (!planes || !inflateExact(record.stream, record.stream_size, planes, record.uncompressed)) return nullptr;
    return planes;
}

uint8_t* BlockDecoder::reserve(size_t bytes) {
    if (bytes > scratchSize_) {
        scratch_.reset();
        scratchSize_ = 0;
        scratch_.reset(new (std::nothrow) uint8_t[bytes]);
        if (!scratch_) return nullptr;
        scratchSize_ = bytes;
    }
    return scratch_.get();
}

}  // namespace storage

bool ClipFile::readBlock(int64_t offscreenId, uint32_t index, Block& block) {
    const OffscreenAttr* attr = attribute(offscreenId);
    if (!attr) return false;
    storage::ChunkView chunk;
    storage::BlockRecordView record;
    storage::BlockDecoder decoder;
    if (!storage::chunkOf(*this, *attr, chunk) ||
        !storage::locateBlock(chunk, *attr, index, record, decoder.recordBuffer()))
        return false;

    block.width = record.width;
    block.height = record.height;
    if (record.empty) {
        block.empty = true;
        block.pixels.clear();
        return true;
    }
    // the pixels are width x height x 4 bytes, at most 4 MiB: locateBlock bounds both sides
    const size_t rowBytes = size_t(record.width) * 4;
    try {
        block.pixels.resize(rowBytes * record.height);
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (!decoder.decode(*attr, record, 0, 0, record.width, record.height, block.pixels.data(), rowBytes,
                        storage::PixelOrder::Rgba))
        return false;
    block.empty = false;
    return true;
}

}  // namespace clip
