/*
 * Keeps a mutex-guarded count of threads that nobody joins, and lets a waiter sleep until that
 * count is back at zero.
 */
#include "app/background.hpp"

#include <memory>
#include <thread>
#include <utility>

namespace plenk::background {

void ThreadCount::add() {
    std::lock_guard lk(mutex_);
    ++running_;
}

void ThreadCount::remove() {
    std::lock_guard lk(mutex_);
    // Waiters sleep until the count is zero, so the other decrements wake nobody.
    if (--running_ == 0) ended_.notify_all();
}

std::size_t ThreadCount::running() const {
    std::lock_guard lk(mutex_);
    return running_;
}

bool ThreadCount::wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock lk(mutex_);
    return ended_.wait_for(lk, limit, [&] { return running_ == 0; });
}

ThreadCount& window_threads() {
    static ThreadCount* c = new ThreadCount;
    return *c;
}

Running::Running(ThreadCount& count) : count_(count) { count_.add(); }

Running::~Running() { count_.remove(); }

void detach(std::function<void()> work) {
    // Counted on the caller's thread, before the new one exists: a wait begun right after this
    // call already includes it.
    auto running = std::make_unique<Running>();
    std::thread([running = std::move(running), work = std::move(work)]() mutable {
        // What the work holds goes before the thread counts itself out.
        std::exchange(work, nullptr)();
        running.reset();
    }).detach();
}

}  // namespace plenk::background
