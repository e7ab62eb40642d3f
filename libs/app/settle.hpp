// Frames the GUI toolkit still needs after a frame before what it shows stands still. The toolkit lays out a new
// window in a hidden frame first, sizes an auto-sized window from the content of the frame before, applies a
// scroll request in the next frame and fades in the dimming behind a modal dialog over a fraction of a second.
// A window that idles until the next input would stop half-way: a dialog opened by a key would stay at the top
// edge, stretched and undimmed until the pointer moved.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "app/frame_io.hpp"

namespace plenk {

class LayoutSettle {
public:
    // Frames asked for in a row without input before the watch gives up on a layout that never stands still.
    static constexpr int kMostFrames = 60;
    // The pace of a fade: one frame of a 60 Hz display.
    static constexpr std::chrono::milliseconds kFadeStep{16};

    // Called after the frame's windows were laid out: marks the frame as settling while a window appeared,
    // disappeared, moved, changed its size or its content's size, or waits for a scroll, and asks for a frame a
    // moment later while the dimming behind a modal dialog fades in or out. Asks nothing once nothing changes.
    void after_frame(FrameIO& io);

    // Whether the last frame asked for another one.
    [[nodiscard]] bool settling() const { return settling_; }

private:
    struct Seen {
        std::uint32_t id = 0;
        float x = 0, y = 0, w = 0, h = 0;    // the window
        float content_w = 0, content_h = 0;  // its content as laid out in this frame
        bool operator==(const Seen&) const = default;
    };
    std::vector<Seen> seen_;
    int in_a_row_ = 0;
    bool settling_ = false;
};

}  // namespace plenk
