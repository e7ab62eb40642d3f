// RGBA images: decoding of the small images compiled into the program, and resampling.
#pragma once

#include <optional>

#include "pdf/image.hpp"

namespace plenk {

// `img` resampled to `width` x `height` with a linear (triangle) filter, separably; the filter widens with the
// scale when shrinking so that every source pixel counts.
RgbaImage resize_linear(const RgbaImage& img, int width, int height);

// `img` halved: each side halved and rounded down (never below 1), each pixel the mean of the 2 x 2 pixels it
// covers; along an odd side the last output pixel also takes in the source's last column or row, so that no
// line of the image is dropped.
RgbaImage halved(const RgbaImage& img);

// `img` with its `smaller` images made: halved again and again down to 1 x 1.
RgbaImage with_smaller(RgbaImage img);

// The window icon compiled into the program, or none when it does not decode.
std::optional<RgbaImage> window_icon();

}  // namespace plenk
