// The window's short-lived threads that nobody joins (list and summary builds, freeing large values) and the file
// threads of its tabs are counted while they run, so that the program can wait for them before it ends: past the
// end of `main` the process tears down what they may still use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace plenk::background {

// Threads still running, and a wait until none does.
class ThreadCount {
public:
    void add();
    void remove();
    [[nodiscard]] std::size_t running() const;
    // Waits until no counted thread runs, at most `limit`; true when none runs.
    bool wait_idle(std::chrono::milliseconds limit);

private:
    mutable std::mutex mutex_;
    std::condition_variable ended_;
    std::size_t running_ = 0;
};

// The count of the window's threads here. Never destroyed: threads may count themselves out while the program ends.
ThreadCount& window_threads();

// Runs `work` on a thread of its own, counted until `work` and what it holds are gone.
void detach(std::function<void()> work);

// Counts the calling thread as running while it lives (for threads with an owner that may let them go).
class Running {
public:
    explicit Running(ThreadCount& count = window_threads());
    ~Running();
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

private:
    ThreadCount& count_;
};

// Waits until none of the window's threads runs, at most `limit`; true when none runs.
inline bool wait_idle(std::chrono::milliseconds limit) { return window_threads().wait_idle(limit); }

}  // namespace plenk::background
