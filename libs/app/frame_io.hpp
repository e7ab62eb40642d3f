// What the window hands to one frame, and what the frame asks of the window in return.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

namespace plenk {

using Clock = std::chrono::steady_clock;

struct FrameIO {
    // In: files dropped on the window since the last frame.
    std::vector<std::filesystem::path> dropped;
    // Out: the frame wants another frame after this delay even without input (the shortest request wins).
    std::optional<std::chrono::milliseconds> repaint_after;

    void request_repaint_after(std::chrono::milliseconds delay) {
        if (!repaint_after || delay < *repaint_after) repaint_after = delay;
    }
};

}  // namespace plenk
