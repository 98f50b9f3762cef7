// Work inside one call spread over threads: a process-wide setting (1 by default: no thread is
// ever started) and parallelFor, which runs the indices of a loop on a small pool of worker
// threads with the caller taking part. Every parallel loop in the core writes disjoint parts of
// its output, so results do not depend on the thread count.
#pragma once

#include <cstddef>
#include <functional>

namespace clip {

/// Most threads a call may use.
constexpr unsigned kMaxThreads = 256;

/* Threads one call may use, the caller included; clamped to 1..kMaxThreads. 1 (the default)
** runs everything on the calling thread and starts no thread. Changing the count waits for a
** running parallel loop to end and stops the pool's threads; new ones start on first use. */
void setThreads(unsigned count);
unsigned threads();

/* Run body(index, worker) for every index in [0, count). `worker` is below both `maxWorkers` and
** the thread count in force when the loop started, and names the thread running the body: no two
** bodies with the same `worker` run at once, so per-worker scratch (sized with workersForLoop()
** and passed as `maxWorkers`) needs no lock. Runs on the calling thread
** alone (worker 0, indices in order) when the count is 1, when count < 2, inside another loop's
** body, or while another thread's loop holds the pool. Returns when every body has returned; the
** first exception a body throws is rethrown here after the others have finished. */
void parallelFor(size_t count, const std::function<void(size_t index, unsigned worker)>& body,
                 unsigned maxWorkers = kMaxThreads);

/* The thread count parallelFor would use for a loop started now on this thread (1 inside a body
** or with the setting at 1). For sizing per-worker scratch before the loop. */
unsigned workersForLoop();

}  // namespace clip
