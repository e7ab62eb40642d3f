// The window's counted threads: the program's end waits for them, and a thread counts itself out only once what it
// held is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "app/background.hpp"

using namespace std::chrono_literals;

namespace {

TEST(Background, TheEndWaitsForADetachedThreadAndWhatItHeld) {
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool open = false;
    };
    auto gate = std::make_shared<Gate>();
    auto freed = std::make_shared<std::atomic<bool>>(false);
    // Freed last by the thread: its release must come before the thread counts itself out.
    struct Held {
        std::shared_ptr<std::atomic<bool>> freed;
        ~Held() {
            if (freed) *freed = true;
        }
    };
    auto held = std::make_shared<Held>();
    held->freed = freed;
    plenk::background::detach([gate, held = std::move(held)] {
        std::unique_lock lk(gate->m);
        gate->cv.wait(lk, [&] { return gate->open; });
    });
    EXPECT_FALSE(plenk::background::wait_idle(50ms));
    {
        std::lock_guard lk(gate->m);
        gate->open = true;
    }
    gate->cv.notify_all();
    ASSERT_TRUE(plenk::background::wait_idle(30s));
    EXPECT_TRUE(freed->load());
}

}  // namespace
