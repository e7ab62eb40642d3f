#pragma once
// What the window says about each frame it drew, for a program that drives it from outside (the window tests): which
// frame it was, whether input still waits for frames and whether more frames follow on their own, how much input of
// each kind has arrived, where the pointer is, whether a text field has the keyboard, the canvas's tool and the points
// it placed, whether a dialog or popup is open, and the lines the toast shows. A driver waits for the state
// its next step needs instead of for a time. Written only when the environment names a file
// (PLENK_FRAME_REPORT).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/input_queue.hpp"

namespace plenk {

struct FrameReport {
    std::uint64_t frame = 0;         // frames drawn so far, this one included
    std::size_t waiting = 0;         // input changes that still wait for a frame
    int settle = 0;                  // frames still drawn without further input before the window idles
    InputQueue::Received received;   // input changes handed over by the window system so far
    float pointer_x = -1, pointer_y = -1;  // the pointer as this frame saw it, in window points
    bool text_input = false;         // a text field has the keyboard
    char tool = '?';                 // the canvas's tool, by its key letter
    std::size_t points = 0;          // points the tool placed so far
    bool dialog = false;             // a dialog is open
    bool popup = false;              // a menu or popup is open
    std::vector<std::string> toast;  // the lines the toast shows
};

// The report as lines of "name value".
std::string frame_report_text(const FrameReport& r);

// The file named by PLENK_FRAME_REPORT, if any.
std::optional<std::filesystem::path> frame_report_path();

// Puts the report at `path` whole: written beside it and renamed over it, so a reader never sees part of one.
void write_frame_report(const std::filesystem::path& path, const FrameReport& r);

}  // namespace plenk
