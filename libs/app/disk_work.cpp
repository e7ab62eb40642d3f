#include "app/disk_work.hpp"

#include "core/drawing_lock.hpp"

namespace plenk {

DiskWork::DiskWork(std::function<void()> wake) : state_(std::make_shared<State>()) {
    state_->wake = std::move(wake);
    thread_ = std::thread([s = state_] { run(s); });
}

DiskWork::~DiskWork() {
    {
        std::lock_guard lk(state_->m);
        state_->stop = true;
    }
    state_->cv.notify_all();
    if (!thread_.joinable()) return;
    if (state_->waiting_since.load() != 0) {
        thread_.detach();
    } else {
        thread_.join();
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

std::optional<DiskWork::Finish> DiskWork::take() {
    std::lock_guard lk(state_->m);
    if (!state_->done) return std::nullopt;
    busy_ = false;
    return std::exchange(state_->done, std::nullopt);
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
    // Every wait for the drawing's lock on this thread is shown to the tab.
    sidecar::LockWaitNotice notice([s](bool waiting) {
        const std::int64_t now = Clock::now().time_since_epoch().count();
        s->waiting_since.store(waiting ? (now == 0 ? 1 : now) : 0);
        if (waiting && s->wake) s->wake();
    });
    for (;;) {
        Job job;
        {
            std::unique_lock lk(s->m);
            s->cv.wait(lk, [&] { return s->stop || s->job.has_value(); });
            if (!s->job) return;  // stopping with nothing left to do
            job = std::move(*s->job);
            s->job.reset();
        }
        Finish finish = job();
        {
            std::lock_guard lk(s->m);
            s->done = std::move(finish);
        }
        s->cv.notify_all();
        if (s->wake) s->wake();
    }
}

}  // namespace plenk
