// The list of mipmap level sizes for a canvas: the full size first, each next level half the one
// before, ending one level past the first level that fits in a single 256 x 256 block. Used by
// the writer's chain retargeting and canvas resize.
#include "clip/format.h"

namespace clip {

namespace {

bool fitsOneBlock(const std::pair<uint32_t, uint32_t>& level) {
    return level.first >= 1 && level.first <= 256 && level.second >= 1 && level.second <= 256;
}

uint32_t halve(uint32_t size) { return size < 2 ? 1u : size / 2; }

}  // namespace

std::vector<std::pair<uint32_t, uint32_t>> mipLevels(uint32_t width, uint32_t height) {
    std::vector<std::pair<uint32_t, uint32_t>> levels;
    uint32_t w = width;
    uint32_t h = height;
    // Terminates: after at most 33 halvings both sizes are 1, and (1, 1) twice ends the list.
    for (;;) {
        levels.emplace_back(w, h);
        const size_t n = levels.size();
        if (n >= 2 && fitsOneBlock(levels[n - 1]) && fitsOneBlock(levels[n - 2])) return levels;
        w = halve(w);
        h = halve(h);
    }
}

}  // namespace clip
