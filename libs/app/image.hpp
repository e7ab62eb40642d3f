// RGBA images: decoding of the small images compiled into the program, and resampling.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace plenk {

struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;  // 8-bit RGBA, rows top to bottom
};

// Decodes PNG bytes to 8-bit RGBA; none when they are no PNG image.
std::optional<RgbaImage> decode_png(std::span<const unsigned char> bytes);

// `img` resampled to `width` x `height` with a linear (triangle) filter, separably; the filter widens with the
// scale when shrinking so that every source pixel counts.
RgbaImage resize_linear(const RgbaImage& img, int width, int height);

// The window icon compiled into the program, or none when it does not decode.
std::optional<RgbaImage> window_icon();

}  // namespace plenk
