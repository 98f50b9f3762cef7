// Fuzz target: the file validator over a document written to a temporary file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "clip/clip_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (8u << 20)) return 0;
    char path[] = "/tmp/clip-fuzz-validate-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return 0;
    if (write(fd, data, size) != static_cast<ssize_t>(size)) { close(fd); unlink(path); return 0; }
    close(fd);
    std::vector<std::string> problems;
    clip::validate(path, problems);
    unlink(path);
    return 0;
}
