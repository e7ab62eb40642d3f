#include "app/disk_work.hpp"

#include "app/background.hpp"
#include "core/drawing_lock.hpp"

namespace plenk {

DiskWork::DiskWork(std::function<void()> wake) : state_(std::make_shared<State>()) {
    state_->wake = std::move(wake);
    thread_ = std::thread([s = state_] { run(s); });
}

DiskWork::~DiskWork() {
    std::optional<Job> dropped;
    bool ended = false;
    {
        std::unique_lock lk(state_->m);
        state_->stop = true;
        dropped = std::exchange(state_->job, std::nullopt);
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
        state_->done.reset();
    }
    busy_ = true;
    state_->cv.notify_all();
}

bool DiskWork::busy() const {
    if (!busy_) return false;
    std::lock_guard lk(state_->m);
    return !(state_->done && !*state_->done);
}

std::optional<DiskWork::Finish> DiskWork::take() {
    std::lock_guard lk(state_->m);
    if (!state_->done) return std::nullopt;
    busy_ = false;
    auto done = std::exchange(state_->done, std::nullopt);
    if (!*done) return std::nullopt;
    return done;
}

bool DiskWork::wait(Clock::time_point until) {
    if (!busy_) return true;
    std::unique_lock lk(state_->m);
    return state_->cv.wait_until(lk, until, [this] { return state_->done.has_value(); });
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
    sidecar::LockWaitNotice notice(
        [s](bool waiting) {
            const std::int64_t now = Clock::now().time_since_epoch().count();
            s->waiting_since.store(waiting ? (now == 0 ? 1 : now) : 0);
            if (waiting && s->wake) s->wake();
        },
        [s](std::chrono::milliseconds pause) {
            std::unique_lock lk(s->m);
            return s->cv.wait_for(lk, pause, [&] { return s->stop; });
        });
    for (;;) {
        Job job;
        {
            std::unique_lock lk(s->m);
            s->cv.wait(lk, [&] { return s->stop || s->job.has_value(); });
            if (!s->job) {
                // Stopping with nothing left to do.
                s->ended = true;
                s->cv.notify_all();
                return;
            }
            job = std::move(*s->job);
            s->job.reset();
        }
        Finish finish = job();
        job = nullptr;
        const bool news = static_cast<bool>(finish);
        {
            std::lock_guard lk(s->m);
            s->done = std::move(finish);
        }
        s->cv.notify_all();
        if (news && s->wake) s->wake();
    }
}

}  // namespace plenk
