// The file work of one open drawing tab: its saves and its looks at what other programs wrote, run on a thread of
// their own so that the window keeps drawing while the drawing's lock is held by another program, a big takeoff is
// written, or another program's save is read and merged. One job at a time; the job hands back what the tab does
// with its outcome, which the tab applies on the UI thread at the start of a frame (`take`).
//
// Besides the jobs the tab starts when the thread is free, one job (the tab's save) can be armed for a time: the
// thread starts it by its own timer once that time has come, however long the window's frames take.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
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
    // While an armed job waits, the thread looks at the clock at least this often (a clock that is not the system's
    // own, as tests move it, says nothing when it moves).
    static constexpr std::chrono::milliseconds kClockLook{250};

    // `wake` is called from the thread when a job is over with something for the tab, so that the window draws a
    // frame. `now` is the clock by which armed jobs fall due; it is read on the thread.
    DiskWork(std::function<void()> wake, std::function<Clock::time_point()> now);
    DiskWork(const DiskWork&) = delete;
    DiskWork& operator=(const DiskWork&) = delete;
    // Ends the thread: a job not yet begun is dropped (an armed one too), a job that waits for another program to
    // release the drawing gives up (nothing of it was written), a file being written is finished. Waits for that at
    // most `kEndGrace`; a thread still busy then is let go and counted until it ends (see background.hpp).
    ~DiskWork();

    // Starts `job`; the caller checks `busy` first.
    void start(Job job);
    // Arms `job` to begin on the thread once `due` has come, and once the outcome of the job started before is taken
    // (the armed job builds on it); before any job started once it is due. It replaces the armed job that has not
    // begun; false (nothing armed) while the armed job runs or its outcome is not yet taken.
    bool arm(Job job, Clock::time_point due);
    // Drops the armed job unless it has begun.
    void disarm();
    // An armed job waits for its time.
    [[nodiscard]] bool armed() const;
    // The armed job has begun and its outcome is not yet taken (a job over with nothing for the tab is not).
    [[nodiscard]] bool arm_running() const;
    // A job was started, or the armed job is due or has begun, and its outcome is not yet taken.
    [[nodiscard]] bool busy() const;
    // As `busy`, but not for an armed job that is due and has not begun: a job started now goes before it.
    [[nodiscard]] bool running() const;
    // The outcome of the next job over, in the order they ended; none while there is none, and none for a job that
    // had nothing for the tab. The armed job does not begin until `resume` is called: the caller applies the
    // outcomes first and starts the jobs that follow from them.
    std::optional<Finish> take();
    // The outcomes taken are applied and the jobs that follow from them started: the armed job may begin.
    void resume();
    // Waits until an outcome is there or `until` passed; true when one is there (or nothing is started or armed).
    bool wait(Clock::time_point until);
    // The tab has work that waits for the thread to be free: the end of the job under way wakes the window, also
    // when that job has nothing for the tab (nothing else would draw the frame that starts the work). With no job
    // under way the window is woken at once.
    void wake_when_free();
    // Since when the job waits for another program to release the drawing; none while it does not wait.
    [[nodiscard]] std::optional<Clock::time_point> waiting_since() const;

private:
    // Shared with the thread, which may outlive this object (see the destructor).
    struct State {
        std::function<void()> wake;
        std::function<Clock::time_point()> now;
        std::mutex m;
        std::condition_variable cv;
        std::optional<Job> job;    // started, not yet begun
        std::optional<Job> armed;  // armed, not yet begun
        Clock::time_point due{};
        bool job_out = false;    // the started job waits, runs, or its outcome is not yet taken
        bool applying = false;   // outcomes were taken and are being applied (until `resume`)
        bool armed_out = false;  // the armed job runs, or its outcome is not yet taken
        std::deque<std::pair<bool, Finish>> done;  // outcomes in the order their jobs ended; true: the armed job's
        bool stop = false;   // the owner is gone: end once the job under way is over
        bool wake_when_free = false;  // the end of the job under way wakes the window, news or not
        bool ended = false;  // the thread is past its last job
        std::atomic<std::int64_t> waiting_since{0};  // steady clock ticks; 0 while not waiting
    };
    static void run(const std::shared_ptr<State>& state);
    static bool outstanding(const State& s);
    // A job was started, or the armed job is due or has begun, and its outcome is not yet taken (see `busy`).
    static bool under_way(const State& s);

    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace plenk
