// The worker pool behind parallelFor: count - 1 threads waiting on a condition variable, one job
// at a time (a second caller runs its loop alone instead of waiting), indices handed out through
// an atomic counter. A forked child (process pools) gets a fresh pool: the parent's threads do
// not exist there and its locks may have been held at the fork.
#include "clip/threads.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace clip {

namespace {

thread_local bool tInsideLoop = false;   // set on workers and on a caller while its loop runs

class Pool {
public:
    explicit Pool(unsigned count) : count_(count) {}
    ~Pool() { stopWorkers(); }

    unsigned count() const { return count_.load(std::memory_order_relaxed); }

    void setCount(unsigned count) {
        std::lock_guard<std::mutex> job(job_);   // waits for a running loop
        stopWorkers();
        count_.store(count, std::memory_order_relaxed);
    }

    // False when the pool is busy with another caller's loop (the caller then runs alone).
    bool run(size_t count, const std::function<void(size_t, unsigned)>& body, unsigned maxWorkers) {
        std::unique_lock<std::mutex> job(job_, std::try_to_lock);
        if (!job.owns_lock()) return false;
        const unsigned n = count_.load(std::memory_order_relaxed);
        if (n <= 1) return false;
        startWorkers(n - 1);
        {
            std::lock_guard<std::mutex> lock(m_);
            body_ = &body;
            total_ = count;
            limit_ = maxWorkers;
            next_.store(0, std::memory_order_relaxed);
            pending_ = unsigned(workers_.size());
            error_ = nullptr;
            ++generation_;
        }
        wake_.notify_all();
        tInsideLoop = true;
        work(0);
        tInsideLoop = false;
        std::unique_lock<std::mutex> lock(m_);
        done_.wait(lock, [this] { return pending_ == 0; });
        body_ = nullptr;
        if (error_) {
            std::exception_ptr e = error_;
            error_ = nullptr;
            lock.unlock();
            std::rethrow_exception(e);
        }
        return true;
    }

private:
    // Take indices until none is left; the first exception is kept, later indices still run.
    void work(unsigned worker) {
        if (worker >= limit_) return;
        for (;;) {
            const size_t i = next_.fetch_add(1, std::memory_order_relaxed);
            if (i >= total_) return;
            try {
                (*body_)(i, worker);
            } catch (...) {
                std::lock_guard<std::mutex> lock(m_);
                if (!error_) error_ = std::current_exception();
            }
        }
    }

    // `seen`: the job generation when the thread was made, so a job posted before the thread
    // first waits is not missed.
    void workerMain(unsigned worker, uint64_t seen) {
        tInsideLoop = true;
        std::unique_lock<std::mutex> lock(m_);
        for (;;) {
            wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
            if (stop_) return;
            seen = generation_;
            lock.unlock();
            work(worker);
            lock.lock();
            if (--pending_ == 0) done_.notify_all();
        }
    }

    void startWorkers(unsigned extra) {
        if (workers_.size() == extra) return;
        stopWorkers();
        workers_.reserve(extra);
        uint64_t now = 0;
        {
            std::lock_guard<std::mutex> lock(m_);
            now = generation_;
        }
        for (unsigned w = 1; w <= extra; ++w) workers_.emplace_back([this, w, now] { workerMain(w, now); });
    }

    void stopWorkers() {
        {
            std::lock_guard<std::mutex> lock(m_);
            stop_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : workers_) t.join();
        workers_.clear();
        std::lock_guard<std::mutex> lock(m_);
        stop_ = false;
    }

    std::atomic<unsigned> count_;
    std::mutex job_;                    // held by the caller whose loop runs
    std::mutex m_;                      // guards everything below
    std::condition_variable wake_, done_;
    std::vector<std::thread> workers_;
    const std::function<void(size_t, unsigned)>* body_ = nullptr;
    size_t total_ = 0;
    unsigned limit_ = 0;                // workers at or above it take no index
    std::atomic<size_t> next_{0};
    unsigned pending_ = 0;
    uint64_t generation_ = 0;
    bool stop_ = false;
    std::exception_ptr error_;
};

std::mutex gPoolLock;            // guards gPool and gPid (never held while a loop runs)
Pool* gPool = nullptr;           // never freed: worker threads may outlive static destruction
pid_t gPid = 0;
std::atomic<unsigned> gCount{1};

// The pool of this process. After a fork the parent's pool is abandoned (its threads are gone,
// its locks may be held) and a new one is made.
Pool* pool() {
    std::lock_guard<std::mutex> lock(gPoolLock);
    const pid_t pid = getpid();
    if (!gPool || gPid != pid) {
        gPool = new Pool(gCount.load());
        gPid = pid;
    }
    return gPool;
}

}  // namespace

void setThreads(unsigned count) {
    count = std::max(1u, std::min(count, kMaxThreads));
    gCount.store(count);
    pool()->setCount(count);
}

unsigned threads() { return gCount.load(); }

unsigned workersForLoop() { return tInsideLoop ? 1u : gCount.load(); }

void parallelFor(size_t count, const std::function<void(size_t, unsigned)>& body, unsigned maxWorkers) {
    if (count == 0) return;
    if (count >= 2 && maxWorkers > 1 && !tInsideLoop && gCount.load() > 1 && pool()->run(count, body, maxWorkers))
        return;
    for (size_t i = 0; i < count; ++i) body(i, 0);
}

}  // namespace clip
