// Decoding of the small images compiled into the program.
#pragma once

#include <optional>

#include "pdf/image.hpp"

namespace plenk {

// The window icon compiled into the program, or none when it does not decode.
std::optional<RgbaImage> window_icon();

}  // namespace plenk
