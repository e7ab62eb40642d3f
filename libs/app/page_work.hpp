// Slow file work of the page tools, merge, split and image exports, run on a thread of its own so that the
// window keeps drawing. The work hands back what the frame should do with its outcome; the frame takes it
// with `take` once it is there and runs it on the UI thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/frame_io.hpp"

namespace plenk {

class VavivirEra;

class PageWork {
public:
    // Applied on the UI thread when the work is over.
    using Finish = std::function<void(VavivirEra&)>;

    // Starts `work` on a new thread; `wake` is called when it is done so that the window draws a frame.
    // `label` ("Rotating pages…") is shown while it runs. One job at a time: the caller checks `busy`.
    void start(std::string label, std::function<Finish()> work, std::function<void()> wake, Clock::time_point now) {
        slot_ = std::make_shared<Slot>();
        label_ = std::move(label);
        since_ = now;
        thread_ = std::jthread([slot = slot_, work = std::move(work), wake = std::move(wake)] {
            Finish f = work();
            {
                std::lock_guard lk(slot->m);
                slot->done = std::move(f);
            }
            if (wake) wake();
        });
    }

    // Work has been started and its outcome not yet taken.
    [[nodiscard]] bool busy() const { return slot_ != nullptr; }

    // The outcome once the work is over; the thread has then ended.
    std::optional<Finish> take() {
        if (!slot_) return std::nullopt;
        {
            std::lock_guard lk(slot_->m);
            if (!slot_->done) return std::nullopt;
        }
        if (thread_.joinable()) thread_.join();
        Finish f = std::move(*slot_->done);
        slot_.reset();
        return f;
    }

    [[nodiscard]] const std::string& label() const { return label_; }
    [[nodiscard]] Clock::time_point since() const { return since_; }

private:
    struct Slot {
        std::mutex m;
        std::optional<Finish> done;
    };
    std::shared_ptr<Slot> slot_;
    std::string label_;
    Clock::time_point since_{};
    std::jthread thread_;  // joined on destruction: the program waits for a file being written
};

}  // namespace plenk
