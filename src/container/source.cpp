// The reader's byte sources: a bounded copy out of a non-owning memory view, and the release of
// a whole-file read-only mapping (unmap, then close the descriptor).
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "clip/clip_file.h"

namespace clip {

int64_t MemorySource::read(int64_t offset, uint8_t* destination, int64_t length) const {
    // [offset, offset + length) must lie inside the view; compared by subtraction so that no
    // sum can wrap
    if (offset < 0 || length < 0 || offset > length_ || length > length_ - offset) return 0;
    if (length > 0) std::memcpy(destination, data_ + offset, static_cast<size_t>(length));
    return length;
}

int64_t OwnedSource::read(int64_t offset, uint8_t* destination, int64_t length) const {
    const int64_t size = static_cast<int64_t>(bytes_.size());
    if (offset < 0 || length < 0 || offset > size || length > size - offset) return 0;
    if (length > 0) std::memcpy(destination, bytes_.data() + offset, static_cast<size_t>(length));
    return length;
}

MappedFile::~MappedFile() {
    if (base) munmap(const_cast<uint8_t*>(base), length);
    if (fd >= 0) close(fd);
}

}  // namespace clip
