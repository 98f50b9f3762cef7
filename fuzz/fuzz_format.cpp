// Fuzz target: the format functions alone. The first byte selects the function; the rest is
// its input.
#include <cstdint>
#include <vector>

#include "clip/format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 20)) return 0;
    const uint8_t which = data[0];
    const uint8_t* p = data + 1;
    const int32_t n = static_cast<int32_t>(size - 1);
    switch (which % 5) {
    case 0: {
        clip::OffscreenAttr a;
        clip::parseAttribute(p, n, a);
        break;
    }
    case 1: {
        std::vector<uint8_t> out;
        const uint32_t w = n > 0 ? p[0] * 37u : 0, h = n > 1 ? p[1] * 29u : 0;
        clip::retargetAttribute(p, n, w, h, nullptr, out);
        break;
    }
    case 2: {
        std::vector<uint8_t> blob(p, p + n);
        clip::OffscreenAttr a;
        if (clip::parseAttribute(p, n, a)) {
            std::vector<uint32_t> sizes(a.block_sizes.size(), 104);
            clip::patchBlockSizes(blob, sizes);
        }
        break;
    }
    case 3: {
        // decodePlanes over an arbitrary buffer with a layout chosen by the input
        clip::OffscreenAttr a;
        a.num_channels = n > 0 ? p[0] % 6 : 4;
        a.bit_depth = n > 1 ? (p[1] & 1 ? 1 : 8) : 8;
        a.plane_bytes = n > 2 ? p[2] * 97u : 0;
        const uint32_t w = n > 3 ? 1 + p[3] % 256 : 256, h = n > 4 ? 1 + p[4] % 256 : 256;
        std::vector<uint8_t> dst(static_cast<size_t>(w) * h * 4);
        clip::decodePlanes(a, p, static_cast<size_t>(n), w, h, 0, 0, w, h, dst.data(), size_t(w) * 4);
        break;
    }
    default: {
        clip::Image img;
        img.width = 16;
        img.height = 16;
        img.pixels.assign(16 * 16 * 4, 0x80);
        clip::applyFilterBlob(img, p, n);
        break;
    }
    }
    return 0;
}
