// Helpers shared by the fuzz targets: a private temporary file holding the input, removed on
// destruction. The folder is $TMPDIR when set (a tmpfs such as /dev/shm makes fuzzing faster),
// otherwise /tmp.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace fuzz {

class TempFile {
public:
    TempFile(const uint8_t* data, size_t size, const char* tag) {
        const char* dir = std::getenv("TMPDIR");
        std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/clip-fuzz-" + tag + "-XXXXXX";
        int fd = mkstemp(&pattern[0]);
        if (fd < 0) return;
        size_t done = 0;
        while (done < size) {
            const ssize_t n = write(fd, data + done, size - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        close(fd);
        path_ = pattern;
        if (done != size) {
            unlink(path_.c_str());
            path_.clear();
        }
    }
    ~TempFile() {
        if (!path_.empty()) unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace fuzz
