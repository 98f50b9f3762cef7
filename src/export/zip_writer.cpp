// The ZIP container of OpenRaster, written entry by entry: each entry stored or deflated whole
// from memory, local headers without data descriptors, the central directory at the end. No
// ZIP64: an archive that would pass 4 GiB is refused.
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "export/export_internal.h"

namespace clip {
namespace exporter {

// ---- ZIP ----

namespace {

// Only the low 16 bits are kept, low byte first whatever the host's byte order: 0x0403 becomes 03
// 04.
void le16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

void le32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

// 1980-01-01 00:00 in MS-DOS form: a fixed time keeps exports reproducible
constexpr uint16_t kDosTime = 0, kDosDate = (0 << 9) | (1 << 5) | 1;

}  // namespace

// The body is compressed before anything is written, because the local header in front of it
// already carries the CRC and both sizes. The entry joins entries_ only after both writes succeed,
// so finish() lists complete entries only.
bool ZipWriter::add(const std::string& name, const uint8_t* data, size_t size, bool deflate) {
    // The name length has a 16-bit field in the header, and the size limit also keeps the uInt
    // casts below lossless.
    if (size > 0xfffffffeu || name.size() > 0xffffu) {
        out_.error = "too large for OpenRaster's ZIP container: " + name;
        return false;
    }
    Entry e;
    e.name = name;
    e.size = uint32_t(size);
    uLong crc = crc32(0L, Z_NULL, 0);
    if (size) crc = crc32(crc, data, uInt(size));
    e.crc = uint32_t(crc);
    std::vector<uint8_t> packed;
    const uint8_t* body = data;
    size_t bodySize = size;
    if (deflate && size > 0) {
        z_stream zs;
        std::memset(&zs, 0, sizeof zs);
        // Negative window bits make zlib emit a raw deflate stream, without the zlib header and
        // checksum that ZIP entries must not contain.
        if (deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            out_.error = "deflate failed";
            return false;
        }
        // With room for the worst case, one Z_FINISH call must reach Z_STREAM_END; any other
        // result is a failure.
        packed.resize(deflateBound(&zs, uLong(size)));
        zs.next_in = const_cast<uint8_t*>(data);
        zs.avail_in = uInt(size);
        zs.next_out = packed.data();
        zs.avail_out = uInt(packed.size());
        // The :: is needed because the bool parameter hides zlib's function of the same name.
        const int rc = ::deflate(&zs, Z_FINISH);
        // avail_out is the space left over: a 1000-byte buffer with 400 left shrinks to 600.
        packed.resize(packed.size() - zs.avail_out);
        deflateEnd(&zs);
        if (rc != Z_STREAM_END) {
            out_.error = "deflate failed";
            return false;
        }
        body = packed.data();
        bodySize = packed.size();
        e.method = 8;
    }
    // This tests where the entry starts, not where it ends; an entry running past the limit is
    // caught by the next add() or by finish().
    if (out_.tell() > 0xfffffffeu || bodySize > 0xfffffffeu) {
        out_.error = "too large for OpenRaster's ZIP container (more than 4 GiB)";
        return false;
    }
    e.compressed = uint32_t(bodySize);
    // Taken before the header is written, since the directory must point at the local header.
    e.offset = uint32_t(out_.tell());
    std::vector<uint8_t> h;
    le32(h, 0x04034b50);
    le16(h, 20);
    le16(h, 0);
    le16(h, e.method);
    le16(h, kDosTime);
    le16(h, kDosDate);
    le32(h, e.crc);
    le32(h, e.compressed);
    le32(h, e.size);
    le16(h, uint32_t(name.size()));
    le16(h, 0);
    h.insert(h.end(), name.begin(), name.end());
    if (!out_.write(h.data(), h.size()) || (bodySize && !out_.write(body, bodySize))) return false;
    entries_.push_back(std::move(e));
    return true;
}

bool ZipWriter::finish() {
    const uint64_t start = out_.tell();
    std::vector<uint8_t> c;
    for (const Entry& e : entries_) {
        le32(c, 0x02014b50);
        le16(c, 20);
        le16(c, 20);
        le16(c, 0);
        le16(c, e.method);
        le16(c, kDosTime);
        le16(c, kDosDate);
        le32(c, e.crc);
        le32(c, e.compressed);
        le32(c, e.size);
        le16(c, uint32_t(e.name.size()));
        le16(c, 0);
        le16(c, 0);
        le16(c, 0);
        le16(c, 0);
        le32(c, 0);
        le32(c, e.offset);
        c.insert(c.end(), e.name.begin(), e.name.end());
    }
    if (start + c.size() > 0xfffffffeu || entries_.size() > 0xffff) {
        out_.error = "too large for OpenRaster's ZIP container (more than 4 GiB)";
        return false;
    }
    // Measured before the end record joins the same buffer, so the size covers the directory
    // alone.
    const uint32_t dirSize = uint32_t(c.size());
    le32(c, 0x06054b50);
    le16(c, 0);
    le16(c, 0);
    // The count appears twice, for this disk and for the whole archive, which are the same in a
    // single-volume file.
    le16(c, uint32_t(entries_.size()));
    le16(c, uint32_t(entries_.size()));
    le32(c, dirSize);
    le32(c, uint32_t(start));
    le16(c, 0);
    return out_.write(c.data(), c.size());
}

}  // namespace exporter
}  // namespace clip
