#include "app/background.hpp"

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace plenk::background {

namespace {

struct Count {
    std::mutex mutex;
    std::condition_variable ended;
    std::size_t running = 0;
};

// Never destroyed: threads may count themselves out while the program ends.
Count& count() {
    static Count* c = new Count;
    return *c;
}

}  // namespace

Running::Running() {
    std::lock_guard lk(count().mutex);
    ++count().running;
}

Running::~Running() {
    Count& c = count();
    std::lock_guard lk(c.mutex);
    if (--c.running == 0) c.ended.notify_all();
}

void detach(std::function<void()> work) {
    auto running = std::make_unique<Running>();
    std::thread([running = std::move(running), work = std::move(work)]() mutable {
        // What the work holds goes before the thread counts itself out.
        std::exchange(work, nullptr)();
        running.reset();
    }).detach();
}

bool wait_idle(std::chrono::milliseconds limit) {
    Count& c = count();
    std::unique_lock lk(c.mutex);
    return c.ended.wait_for(lk, limit, [&] { return c.running == 0; });
}

}  // namespace plenk::background
