// RGBA images: decoding of the small images compiled into the program, and resampling.
#pragma once

#include <optional>

#include "pdf/image.hpp"

namespace plenk {

// `img` resampled to `width` x `height` with a linear (triangle) filter, separably; the filter widens with the
// scale when shrinking so that every source pixel counts.
RgbaImage resize_linear(const RgbaImage& img, int width, int height);

// The window icon compiled into the program, or none when it does not decode.
std::optional<RgbaImage> window_icon();

}  // namespace plenk
