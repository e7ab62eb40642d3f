// A tab's file thread: the save armed for a time begins by the thread's own timer, but never before the outcome of
// the job started ahead of it is taken in and what follows from that outcome (a merge of edits made meanwhile) has
// been started ahead of it.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/disk_work.hpp"
#include "headless.hpp"

using namespace std::chrono_literals;
using plenk::DiskWork;

namespace {

// The jobs in the order they ran.
struct Ran {
    std::mutex m;
    std::vector<std::string> names;
    DiskWork::Job job(const std::string& name) {
        return [this, name]() -> DiskWork::Finish {
            std::lock_guard lk(m);
            names.push_back(name);
            return [](plenk::OpenDoc&) {};
        };
    }
    std::vector<std::string> seen() {
        std::lock_guard lk(m);
        return names;
    }
};

TEST(DiskWork, ADueSaveWaitsUntilTheOutcomeBeforeItIsTakenInAndItsFollowUpStarted) {
    plenk::test::ManualClock clock;
    Ran ran;
    DiskWork work({}, clock.fn());
    work.start(ran.job("look"));
    ASSERT_TRUE(work.arm(ran.job("save"), clock.fn()()));
    // The look's outcome is there; the save, due, has not begun: it builds on that outcome.
    ASSERT_TRUE(work.wait(std::chrono::steady_clock::now() + 30s));
    auto look = work.take();
    ASSERT_TRUE(look.has_value());
    EXPECT_TRUE(work.busy());
    // The outcome asked for a merge of edits made meanwhile: it goes before the save.
    work.start(ran.job("merge"));
    work.resume();
    std::vector<std::string> outcomes_of;
    EXPECT_TRUE(plenk::test::step_until([] {}, [&] {
        while (auto f = work.take()) outcomes_of.push_back("one");
        work.resume();
        return !work.busy() && !work.armed();
    }));
    EXPECT_EQ(ran.seen(), (std::vector<std::string>{"look", "merge", "save"}));
    EXPECT_EQ(outcomes_of.size(), 2u);
}

TEST(DiskWork, ASaveDueWithNothingBeforeItBeginsWithoutBeingAsked) {
    // No frame takes anything in meanwhile: the thread's timer alone starts it once the clock passed its time.
    plenk::test::ManualClock clock;
    Ran ran;
    DiskWork work({}, clock.fn());
    ASSERT_TRUE(work.arm(ran.job("save"), clock.fn()() + 1200ms));
    EXPECT_TRUE(work.armed());
    clock.advance(1200ms);
    EXPECT_TRUE(plenk::test::step_until([] {}, [&] { return !ran.seen().empty(); }));
    EXPECT_EQ(ran.seen(), (std::vector<std::string>{"save"}));
}

TEST(DiskWork, AJobWithNothingForTheTabWakesTheWindowOnlyWhenTheTabHasWorkWaiting) {
    plenk::test::ManualClock clock;
    auto wakes = std::make_shared<std::atomic<int>>(0);
    DiskWork work([wakes] { ++*wakes; }, clock.fn());
    // A job with nothing for the tab, held until `go`: the window is not woken for it.
    auto go = std::make_shared<std::atomic<bool>>(false);
    const auto look = [&work, go] {
        go->store(false);
        work.start([go]() -> DiskWork::Finish {
            while (!go->load()) std::this_thread::sleep_for(1ms);
            return {};
        });
    };
    look();
    go->store(true);
    ASSERT_TRUE(plenk::test::step_until([] {}, [&] { return !work.busy(); }));
    EXPECT_EQ(wakes->load(), 0);
    // The same while the tab has a look waiting for the thread: its end wakes the window, once.
    look();
    work.wake_when_free();
    EXPECT_EQ(wakes->load(), 0);
    go->store(true);
    ASSERT_TRUE(plenk::test::step_until([] {}, [&] { return !work.busy() && wakes->load() == 1; }));
    look();
    go->store(true);
    ASSERT_TRUE(plenk::test::step_until([] {}, [&] { return !work.busy(); }));
    EXPECT_EQ(wakes->load(), 1);
    // With the thread free already, the window is woken at once.
    work.wake_when_free();
    EXPECT_EQ(wakes->load(), 2);
}

}  // namespace
