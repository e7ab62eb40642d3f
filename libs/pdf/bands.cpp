/*
 * Runs numbered parts on a process-wide pool, made on first use, together with the calling thread.
 * A call queues a shared Batch, takes parts until the counter runs out, unqueues the batch and
 * waits for parts still running elsewhere. Workers take one part at a time from the batch at the
 * front. Taken and finished parts are counted separately, because the caller may return only after
 * the last one ends.
 */
#include "pdf/bands.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace plenk::bands {
namespace {

constexpr unsigned kMaxThreads = 8;

// One call of `run`: its parts are taken by index until none is left.
struct Batch {
    // Borrowed from the caller. It stays valid because run waits for all parts, and a late worker
    // gets an index past the end and returns before using it.
    const std::function<void(std::size_t)>* part = nullptr;
    std::size_t count = 0;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    std::mutex mutex;
    std::condition_variable finished;

    // Runs the next part not yet taken; false when none is left.
    bool run_one() {
        const std::size_t i = next.fetch_add(1);
        if (i >= count) return false;
        (*part)(i);
        if (done.fetch_add(1) + 1 == count) {
            // Taking the lock keeps the signal from falling between the waiter's check and its
            // sleep, where it would be lost.
            std::lock_guard lock(mutex);
            finished.notify_all();
        }
        return true;
    }
};

class Pool {
public:
    Pool() {
        // hardware_concurrency may return 0, which becomes 1: no workers, and the caller does
        // everything. With 8 there are 7 workers.
        const unsigned cpus = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads);
        for (unsigned i = 1; i < cpus; ++i) workers_.emplace_back([this] { work(); });
    }
    ~Pool() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        for (auto& t : workers_) t.join();
    }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    unsigned threads() const { return static_cast<unsigned>(workers_.size()) + 1; }

    void run(std::size_t count, const std::function<void(std::size_t)>& part) {
        if (count == 0) return;
        if (count == 1 || workers_.empty()) {
            for (std::size_t i = 0; i < count; ++i) part(i);
            return;
        }
        // Shared because a worker may still hold the batch after this call has returned.
        auto batch = std::make_shared<Batch>();
        batch->part = &part;
        batch->count = count;
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(batch);
        }
        wake_.notify_all();
        while (batch->run_one()) {
        }
        {
            std::lock_guard lock(mutex_);
            // Finds nothing when a worker has already dropped the used-up batch.
            std::erase(queue_, batch);
        }
        std::unique_lock lock(batch->mutex);
        batch->finished.wait(lock, [&] { return batch->done.load() == count; });
    }

private:
    void work() {
        std::unique_lock lock(mutex_);
        while (true) {
            wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            if (stop_) return;
            std::shared_ptr<Batch> batch = queue_.front();
            lock.unlock();
            const bool ran = batch->run_one();
            lock.lock();
            // A batch with no part left to take leaves the queue (its caller waits for the parts still running).
            if (!ran && !queue_.empty() && queue_.front() == batch) queue_.pop_front();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Batch>> queue_;
    bool stop_ = false;
    std::vector<std::thread> workers_;
};

Pool& pool() {
    static Pool p;
    return p;
}

}  // namespace

unsigned threads() { return pool().threads(); }

void run(std::size_t count, const std::function<void(std::size_t)>& part) { pool().run(count, part); }

void copy(std::span<const std::uint8_t> from, std::span<std::uint8_t> to) {
    const std::size_t n = std::min(from.size(), to.size());
    if (n == 0) return;
    // Parts of at least 4 MiB: below that a thread costs more than it saves.
    constexpr std::size_t kPart = std::size_t{4} << 20;
    // 10 MiB gives 2 parts; 3 MiB gives 0, raised to 1.
    const std::size_t parts = std::clamp<std::size_t>(n / kPart, 1, threads());
    run(parts, [&](std::size_t i) {
        // Neighbouring parts share a bound, so no byte is missed or copied twice: 10 bytes in 3
        // parts split at 0, 3, 6 and 10.
        const std::size_t a = n * i / parts, b = n * (i + 1) / parts;
        std::memcpy(to.data() + a, from.data() + a, b - a);
    });
}

}  // namespace plenk::bands
