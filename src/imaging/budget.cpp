// The process-wide memory budget of operations that hold several canvas-size buffers at once.
#include <atomic>

#include "clip/clip_file.h"

namespace clip {

namespace {
std::atomic<uint64_t> gBudget{kDefaultMemoryBudget};
}  // namespace

uint64_t memoryBudget() { return gBudget.load(std::memory_order_relaxed); }

void setMemoryBudget(uint64_t bytes) {
    gBudget.store(bytes == 0 ? kDefaultMemoryBudget : bytes, std::memory_order_relaxed);
}

}  // namespace clip
