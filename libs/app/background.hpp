// The window's short-lived threads that nobody joins (list and summary builds, freeing large values) and the file
// threads of its tabs are counted while they run, so that the program can wait for them before it ends: past the
// end of `main` the process tears down what they may still use.
#pragma once

#include <chrono>
#include <functional>

namespace plenk::background {

// Runs `work` on a thread of its own, counted until `work` and what it holds are gone.
void detach(std::function<void()> work);

// Counts the calling thread as running while it lives (for threads with an owner that may let them go).
class Running {
public:
    Running();
    ~Running();
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
};

// Waits until no counted thread runs, at most `limit`; true when none runs.
bool wait_idle(std::chrono::milliseconds limit);

}  // namespace plenk::background
