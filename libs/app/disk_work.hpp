// The file work of one open drawing tab: its saves and its looks at what other programs wrote, run on a thread of
// their own so that the window keeps drawing while the drawing's lock is held by another program, a big takeoff is
// written, or another program's save is read and merged. One job at a time; the job hands back what the tab does
// with its outcome, which the tab applies on the UI thread at the start of a frame (`take`).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "app/frame_io.hpp"

namespace plenk {

class OpenDoc;

class DiskWork {
public:
    // Applied to the tab on the UI thread. A job that has nothing for the tab (a look that found nothing new) hands
    // back an empty one: the window is not woken for it and the thread counts as free at once.
    using Finish = std::function<void(OpenDoc&)>;
    using Job = std::function<Finish()>;

    // How long the destructor waits for the thread to end before it lets it go (a file write that hangs).
    static constexpr std::chrono::seconds kEndGrace{5};

    // `wake` is called from the thread when a job is over with something for the tab, so that the window draws a
    // frame.
    explicit DiskWork(std::function<void()> wake);
    DiskWork(const DiskWork&) = delete;
    DiskWork& operator=(const DiskWork&) = delete;
    // Ends the thread: a job not yet begun is dropped, a job that waits for another program to release the drawing
    // gives up (nothing of it was written), a file being written is finished. Waits for that at most `kEndGrace`;
    // a thread still busy then is let go and counted until it ends (see background.hpp).
    ~DiskWork();

    // Starts `job`; the caller checks `busy` first.
    void start(Job job);
    // A job was started and its outcome not yet taken (a job over with nothing for the tab is not busy).
    [[nodiscard]] bool busy() const;
    // The outcome of the job once it is over; none while it runs, and none for a job that had nothing for the tab.
    std::optional<Finish> take();
    // Waits until the job's outcome is there or `until` passed; true when it is there (or no job runs).
    bool wait(Clock::time_point until);
    // Since when the job waits for another program to release the drawing; none while it does not wait.
    [[nodiscard]] std::optional<Clock::time_point> waiting_since() const;

private:
    // Shared with the thread, which may outlive this object (see the destructor).
    struct State {
        std::function<void()> wake;
        std::mutex m;
        std::condition_variable cv;
        std::optional<Job> job;
        std::optional<Finish> done;
        bool stop = false;   // the owner is gone: end once the job under way is over
        bool ended = false;  // the thread is past its last job
        std::atomic<std::int64_t> waiting_since{0};  // steady clock ticks; 0 while not waiting
    };
    static void run(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
    bool busy_ = false;  // UI thread only
    std::thread thread_;
};

}  // namespace plenk
