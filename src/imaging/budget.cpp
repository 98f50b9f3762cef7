// The process-wide memory budget of operations that hold several canvas-size buffers at once.
#include <atomic>
#include <string>

#include "clip/clip_file.h"

namespace clip {

namespace {
std::atomic<uint64_t> gBudget{kDefaultMemoryBudget};
}  // namespace

uint64_t memoryBudget() { return gBudget.load(std::memory_order_relaxed); }

void setMemoryBudget(uint64_t bytes) {
    gBudget.store(bytes == 0 ? kDefaultMemoryBudget : bytes, std::memory_order_relaxed);
}

void requireBudget(const char* operation, uint64_t held, uint64_t need, const char* item) {
    const uint64_t budget = memoryBudget();   // read once: another thread may change it
    if (need <= budget && held <= budget - need) return;
    std::string message = std::string(operation) + " needs more memory than the budget allows: ";
    if (held != 0) message += std::to_string(held) + " bytes held and " + std::to_string(need) + " more needed for ";
    else message += std::to_string(need) + " bytes for ";
    message += std::string(item) + ", budget " + std::to_string(budget) + " bytes (raise it with set_memory_budget)";
    throw BudgetExceeded(message);
}

}  // namespace clip
