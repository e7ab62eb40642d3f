// What the window hands to one frame, and what the frame asks of the window in return.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace plenk {

using Clock = std::chrono::steady_clock;

// Pointer shapes the window system shows beyond the toolkit's own.
enum class CursorShape : std::uint8_t { Arrow, Crosshair, PointingHand, Grab, Grabbing };

struct FrameIO {
    // In: files dropped on the window since the last frame.
    std::vector<std::filesystem::path> dropped;
    // Out: the frame wants another frame after this delay even without input (the shortest request wins).
    std::optional<std::chrono::milliseconds> repaint_after;
    // Out: the pointer shape wanted over the window for this frame; none leaves the toolkit's.
    std::optional<CursorShape> cursor;
    // Out: what the frame showed is still settling (a window opened, moved or changed its size): the next
    // frame is wanted at once, input or not.
    bool settling = false;

    void request_repaint_after(std::chrono::milliseconds delay) {
        if (!repaint_after || delay < *repaint_after) repaint_after = delay;
    }
};

}  // namespace plenk
