// Replays inputs through a fuzz entry point without libFuzzer: each argument is a file or a
// folder of files (read recursively, in name order); every file is passed once. Arguments that
// start with '-' are ignored, so libFuzzer's flags can be passed unchanged; -v names each file
// on stderr before it runs (so a sanitizer report can be tied to its input). Exits 0 when every
// input returned, 1 when a path could not be read.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool verbose = false;
int inputs = 0;

bool readFile(const std::string& path, std::vector<uint8_t>& out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    out.clear();
    uint8_t buf[1 << 16];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

int replay(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        std::fprintf(stderr, "cannot stat %s\n", path.c_str());
        return 1;
    }
    if (S_ISDIR(st.st_mode)) {
        DIR* d = opendir(path.c_str());
        if (!d) {
            std::fprintf(stderr, "cannot open %s\n", path.c_str());
            return 1;
        }
        std::vector<std::string> names;
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(path + "/" + name);
        }
        closedir(d);
        std::sort(names.begin(), names.end());
        int failures = 0;
        for (const auto& n : names) failures += replay(n);
        return failures;
    }
    std::vector<uint8_t> data;
    if (!readFile(path, data)) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return 1;
    }
    if (verbose) std::fprintf(stderr, "replay %s (%zu bytes)\n", path.c_str(), data.size());
    // an empty vector's data() may be null; the targets expect a valid pointer
    const uint8_t empty = 0;
    LLVMFuzzerTestOneInput(data.empty() ? &empty : data.data(), data.size());
    ++inputs;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int failures = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-v") == 0) verbose = true;
    }
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '-') continue;
        failures += replay(argv[i]);
    }
    std::printf("%s: replayed %d input(s), %d path(s) unreadable\n", argc > 0 ? argv[0] : "replay", inputs, failures);
    return failures == 0 ? 0 : 1;
}
