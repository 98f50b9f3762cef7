// Fuzz target: the writer loads a document from a temporary file, saves it, and the reader
// loads what was saved.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "clip/clip_file.h"
#include "clip/clip_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (8u << 20)) return 0;
    char in[] = "/tmp/clip-fuzz-writer-in-XXXXXX";
    int fd = mkstemp(in);
    if (fd < 0) return 0;
    if (write(fd, data, size) != static_cast<ssize_t>(size)) { close(fd); unlink(in); return 0; }
    close(fd);
    std::string out = std::string(in) + ".out";
    {
        clip::ClipWriter w;
        w.setExternalIdSeed(1);
        if (w.load(in) && w.save(out.c_str()) > 0) {
            clip::ClipFile doc;
            doc.load(out.c_str());
        }
    }
    unlink(in);
    unlink(out.c_str());
    return 0;
}
