// Fuzz target: the file validator over a document written to a temporary file.
#include <cstdint>
#include <string>
#include <vector>

#include "clip/clip_writer.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (8u << 20)) return 0;
    fuzz::TempFile in(data, size, "validate");
    if (!in.ok()) return 0;
    std::vector<std::string> problems;
    const bool clean = clip::validate(in.path().c_str(), problems);
    if (clean != problems.empty()) __builtin_trap();   // "true exactly when the list is empty"
    for (const std::string& p : problems)
        if (p.size() > 511) __builtin_trap();          // each problem is formatted into 511 bytes
    return 0;
}
