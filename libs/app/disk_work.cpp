#include "app/disk_work.hpp"

#include <algorithm>

#include "app/background.hpp"
#include "app/docstate.hpp"
#include "core/drawing_lock.hpp"

namespace plenk {

DiskWork::DiskWork(std::function<void()> wake, std::function<Clock::time_point()> now)
    : state_(std::make_shared<State>()) {
    state_->wake = std::move(wake);
    state_->now = now ? std::move(now) : [] { return Clock::now(); };
    thread_ = std::thread([s = state_] { run(s); });
}

DiskWork::~DiskWork() {
    std::optional<Job> dropped, disarmed;
    bool ended = false;
    {
        std::unique_lock lk(state_->m);
        state_->stop = true;
        dropped = std::exchange(state_->job, std::nullopt);
        disarmed = std::exchange(state_->armed, std::nullopt);
        state_->cv.notify_all();
        ended = state_->cv.wait_for(lk, kEndGrace, [&] { return state_->ended; });
    }
    if (!thread_.joinable()) return;
    if (ended) {
        thread_.join();
    } else {
        thread_.detach();
    }
}

void DiskWork::start(Job job) {
    {
        std::lock_guard lk(state_->m);
        state_->job = std::move(job);
        state_->job_out = true;
    }
    state_->cv.notify_all();
}

bool DiskWork::arm(Job job, Clock::time_point due) {
    {
        std::lock_guard lk(state_->m);
        if (state_->armed_out) return false;
        state_->armed = std::move(job);
        state_->due = due;
    }
    state_->cv.notify_all();
    return true;
}

void DiskWork::disarm() {
    std::optional<Job> dropped;
    std::lock_guard lk(state_->m);
    dropped = std::exchange(state_->armed, std::nullopt);
}

bool DiskWork::armed() const {
    std::lock_guard lk(state_->m);
    return state_->armed.has_value();
}

bool DiskWork::arm_running() const {
    std::lock_guard lk(state_->m);
    return state_->armed_out;
}

bool DiskWork::busy() const {
    std::lock_guard lk(state_->m);
    return under_way(*state_);
}

bool DiskWork::running() const {
    std::lock_guard lk(state_->m);
    return state_->job_out || state_->armed_out;
}

bool DiskWork::outstanding(const State& s) { return s.job_out || s.armed_out || s.armed.has_value(); }

bool DiskWork::under_way(const State& s) { return s.job_out || s.armed_out || (s.armed && s.now() >= s.due); }

std::optional<DiskWork::Finish> DiskWork::take() {
    std::lock_guard lk(state_->m);
    if (state_->done.empty()) return std::nullopt;
    auto [armed, finish] = std::move(state_->done.front());
    state_->done.pop_front();
    (armed ? state_->armed_out : state_->job_out) = false;
    // The armed job waits until the outcome is applied and what follows from it started (`resume`).
    state_->applying = true;
    return std::move(finish);
}

void DiskWork::resume() {
    {
        std::lock_guard lk(state_->m);
        if (!std::exchange(state_->applying, false)) return;
    }
    state_->cv.notify_all();
}

bool DiskWork::wait(Clock::time_point until) {
    std::unique_lock lk(state_->m);
    return state_->cv.wait_until(lk, until, [this] { return !state_->done.empty() || !outstanding(*state_); });
}

void DiskWork::wake_when_free() {
    {
        std::lock_guard lk(state_->m);
        if (under_way(*state_)) {
            // An outcome already handed over woke the window; the frame that takes it in starts the work.
            if (state_->done.empty()) state_->wake_when_free = true;
            return;
        }
    }
    if (state_->wake) state_->wake();
}

std::optional<Clock::time_point> DiskWork::waiting_since() const {
    const std::int64_t t = state_->waiting_since.load(std::memory_order_relaxed);
    if (t == 0) return std::nullopt;
    return Clock::time_point(Clock::duration(t));
}

void DiskWork::run(const std::shared_ptr<State>& s) {
    // Counted until it ends, also when its owner lets it go.
    const background::Running running;
    // Every wait for the drawing's lock on this thread is shown to the tab, and given up once the owner is gone.
    // Files found at the drawing's names and left alone (a colleague's journal, the revision a page edit finished
    // here replaced) are told to the tab with the job's outcome.
    std::vector<std::string> left_alone;
    sidecar::LockWaitNotice notice(sidecar::LockWaitNotice::Hooks{
        [s](bool waiting, const std::filesystem::path&) {
            const std::int64_t now = Clock::now().time_since_epoch().count();
            s->waiting_since.store(waiting ? (now == 0 ? 1 : now) : 0);
            if (waiting && s->wake) s->wake();
        },
        [s](std::chrono::milliseconds pause) {
            std::unique_lock lk(s->m);
            return s->cv.wait_for(lk, pause, [&] { return s->stop; });
        },
        [&left_alone](const std::string& message) { left_alone.push_back(message); }});
    for (;;) {
        Job job;
        bool armed = false;
        {
            std::unique_lock lk(s->m);
            for (;;) {
                if (s->job) {
                    // The job started first goes first: its outcome may be what the armed one builds on.
                    job = std::move(*s->job);
                    s->job.reset();
                    break;
                }
                // The armed job waits for the outcome of a started job to be taken in: it builds on that (a save
                // writes the takeoff as a take-in of another program's changes left it).
                if (s->armed && !s->job_out && !s->applying) {
                    const Clock::time_point now = s->now();
                    if (now >= s->due) {
                        job = std::move(*s->armed);
                        s->armed.reset();
                        s->armed_out = armed = true;
                        break;
                    }
                    const auto left = std::chrono::ceil<std::chrono::milliseconds>(s->due - now);
                    s->cv.wait_for(lk, std::clamp(left, std::chrono::milliseconds(1), kClockLook));
                    continue;
                }
                if (s->stop) {
                    // Stopping with nothing left to do.
                    s->ended = true;
                    s->cv.notify_all();
                    return;
                }
                s->cv.wait(lk);
            }
        }
        Finish finish = job();
        job = nullptr;
        if (!left_alone.empty()) {
            finish = [finish = std::move(finish), told = std::exchange(left_alone, {})](OpenDoc& tab) {
                if (finish) finish(tab);
                tab.tell_left_alone(told);
            };
        }
        const bool news = static_cast<bool>(finish);
        bool wake = news;
        {
            std::lock_guard lk(s->m);
            if (news) {
                s->done.emplace_back(armed, std::move(finish));
            } else {
                (armed ? s->armed_out : s->job_out) = false;
            }
            // A job over with nothing for the tab wakes the window only when the tab has work waiting for it.
            wake = std::exchange(s->wake_when_free, false) || news;
        }
        s->cv.notify_all();
        if (wake && s->wake) s->wake();
    }
}

}  // namespace plenk
