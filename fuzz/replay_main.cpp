// Replays inputs through a fuzz entry point without libFuzzer: each argument is a file or a
// folder of files; every file is passed once. Exits 0 when every input returned.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {
bool readFile(const std::string& path, std::vector<uint8_t>& out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    out.clear();
    uint8_t buf[1 << 16];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    std::fclose(f);
    return true;
}

int replay(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) { std::fprintf(stderr, "cannot stat %s\n", path.c_str()); return 1; }
    if (S_ISDIR(st.st_mode)) {
        DIR* d = opendir(path.c_str());
        if (!d) return 1;
        std::vector<std::string> names;
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(path + "/" + name);
        }
        closedir(d);
        int failures = 0;
        for (const auto& n : names) failures += replay(n);
        return failures;
    }
    std::vector<uint8_t> data;
    if (!readFile(path, data)) { std::fprintf(stderr, "cannot read %s\n", path.c_str()); return 1; }
    LLVMFuzzerTestOneInput(data.data(), data.size());
    return 0;
}
}  // namespace

int main(int argc, char** argv) {
    int failures = 0, count = 0;
    for (int i = 1; i < argc; ++i) { failures += replay(argv[i]); ++count; }
    std::printf("replayed %d path(s), %d unreadable\n", count, failures);
    return failures == 0 ? 0 : 1;
}
