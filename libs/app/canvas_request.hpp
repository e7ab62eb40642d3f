// What the canvas asks of the shell: a calibration dialog, a new-viewport dialog, a depth dialog or a toast.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "core/model.hpp"

namespace plenk {

// What the canvas asks of the shell; the frame turns these into dialogs and toasts.
namespace canvas_request {
struct Calibrate {
    std::uint32_t page = 1;
    Point p1, p2;
};
struct NewViewport {
    std::uint32_t page = 1;
    double x = 0, y = 0, w = 0, h = 0;
};
struct Depth {
    std::string id;
};
struct Notice {
    std::string text;
};
}  // namespace canvas_request
using CanvasRequest =
    std::variant<canvas_request::Calibrate, canvas_request::NewViewport, canvas_request::Depth, canvas_request::Notice>;

}  // namespace plenk
