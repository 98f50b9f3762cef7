// The reader's byte sources: a bounded copy out of a non-owning memory view or out of bytes the
// source owns, and a file read with positioned reads through a descriptor kept open from the load
// on, which notices a file that no longer holds the bytes it was loaded from.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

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

std::unique_ptr<FileSource> FileSource::open(const char* path) {
    // O_NONBLOCK keeps a FIFO from blocking the open; anything but a regular file is refused
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
        ::close(fd);
        return nullptr;
    }
    std::unique_ptr<FileSource> source(new (std::nothrow) FileSource());
    if (!source) {
        ::close(fd);
        return nullptr;
    }
    source->fd_ = fd;
    source->size_ = static_cast<int64_t>(st.st_size);
    source->mtime_sec_ = static_cast<int64_t>(st.st_mtim.tv_sec);
    source->mtime_nsec_ = static_cast<int64_t>(st.st_mtim.tv_nsec);
    return source;
}

FileSource::~FileSource() {
    if (fd_ >= 0) ::close(fd_);
}

int64_t FileSource::read(int64_t offset, uint8_t* destination, int64_t length) const {
    if (offset < 0 || length < 0 || offset > size_ || length > size_ - offset) return 0;
    int64_t done = 0;
    while (done < length) {
        const ssize_t n = ::pread(fd_, destination + done, static_cast<size_t>(length - done),
                                  static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // the file ends before the bytes it had at the load (or cannot be read any more)
            short_read_.store(true, std::memory_order_relaxed);
            return 0;
        }
        done += n;
    }
    return length;
}

bool FileSource::changed() const {
    if (short_read_.load(std::memory_order_relaxed)) return true;
    struct stat st;
    if (::fstat(fd_, &st) != 0) return true;
    return static_cast<int64_t>(st.st_size) != size_ || static_cast<int64_t>(st.st_mtim.tv_sec) != mtime_sec_ ||
           static_cast<int64_t>(st.st_mtim.tv_nsec) != mtime_nsec_;
}

}  // namespace clip
