// The reader's side of the CSFCHUNK container: open a file (or view a caller's buffer), walk the
// chunks, index every CHNKExta by its external id and locate the CHNKSQLi database image, then
// hand over to the database stage. Only the chunks' fixed fields are read here, each with a
// bounded copy out of the source.
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "clip/clip_file.h"

namespace clip {

namespace {

uint64_t u64be(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

bool tagIs(const uint8_t* p, const char* tag) { return std::memcmp(p, tag, 8) == 0; }

// "truncated chunk: CHNKExta at offset 1234 runs past the end of the file"
std::string truncatedMessage(const uint8_t* tag, uint64_t position) {
    return "truncated chunk: " + std::string(reinterpret_cast<const char*>(tag), 8) + " at offset " +
           std::to_string(position) + " runs past the end of the file";
}

}  // namespace

bool ClipFile::load(const char* path) {
    clear();
    // a regular, non-empty file, read with positioned reads from here on (never mapped: a file
    // truncated under a mapping faults the reader)
    std::unique_ptr<FileSource> file = FileSource::open(path);
    if (!file) return fail("cannot open/map file");
    source = std::move(file);
    return parse();
}

bool ClipFile::loadFromMemory(const uint8_t* data, int64_t size) {
    clear();
    if (!data || size < 0) size = 0;
    try {
        source.reset(new MemorySource(data, size));
    } catch (const std::bad_alloc&) {
        return fail("cannot open/map file");
    }
    return parse();
}

bool ClipFile::loadOwned(std::vector<uint8_t>&& bytes) {
    clear();
    try {
        source.reset(new OwnedSource(std::move(bytes)));
    } catch (const std::bad_alloc&) {
        return fail("cannot open/map file");
    }
    return parse();
}

bool ClipFile::parse() {
    if (!source) return fail("not a .clip file");
    const int64_t signedSize = source->size();

    // file header: magic "CSFCHUNK", u64 total size (ignored), u64 offset of the first chunk
    uint8_t header[24];
    if (signedSize < 64 || source->read(0, header, 24) != 24 || !tagIs(header, "CSFCHUNK"))
        return fail(source->changed() ? kChangedOnDisk : "not a .clip file");
    const uint64_t size = static_cast<uint64_t>(signedSize);
    uint64_t position = u64be(header + 16);

    try {
        // each chunk: 8-byte tag, u64 payload size, payload; every field and payload must lie
        // inside the file, compared with what is left by subtraction. Only the fixed fields are
        // read (72 bytes at most per chunk).
        uint8_t chunk[72];
        while (position <= size && size - position >= 16) {
            const uint64_t left = size - position;
            const int64_t want = static_cast<int64_t>(left < 72 ? left : 72);
            if (source->read(static_cast<int64_t>(position), chunk, want) != want) return fail(kChangedOnDisk);
            const uint64_t payload = u64be(chunk + 8);

            if (tagIs(chunk, "CHNKHead")) {
                // payload opaque to the reader (bytes 8..15 hold the CHNKSQLi offset)
                if (payload > left - 16) return fail(truncatedMessage(chunk, position));
                position += 16 + payload;
            } else if (tagIs(chunk, "CHNKExta")) {
                // payload bytes 0..7: id length (40, not consulted); 8..47: external id;
                // 48..55: data size N; then N data bytes. The next chunk is at start + 72 + N,
                // whatever the chunk header's size field says.
                if (left < 72) return fail(truncatedMessage(chunk, position));
                const uint64_t dataSize = u64be(chunk + 64);
                if (dataSize > left - 72) return fail(truncatedMessage(chunk, position));
                externals[std::string(reinterpret_cast<const char*>(chunk + 24), 40)] =
                    ExternalChunk{static_cast<int64_t>(position), dataSize};
                position += 72 + dataSize;
            } else if (tagIs(chunk, "CHNKSQLi")) {
                // the whole payload is the database image; a later CHNKSQLi replaces this one
                if (payload > left - 16) return fail(truncatedMessage(chunk, position));
                sqlite_offset = static_cast<int64_t>(position + 16);
                sqlite_size = static_cast<int64_t>(payload);
                position += 16 + payload;
            } else if (tagIs(chunk, "CHNKFoot")) {
                // nothing at or after the foot is read (its size field is not trusted either)
                break;
            } else {
                return fail("unknown chunk");
            }
        }
    } catch (const std::bad_alloc&) {
        return fail("out of memory while indexing chunks");
    }

    // running out of bytes before a foot is not an error
    if (sqlite_size == 0) return fail("no CHNKSQLi chunk");
    return openDb();
}

}  // namespace clip
