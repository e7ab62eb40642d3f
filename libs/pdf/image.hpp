#pragma once
// Raster images in memory: PNG encoding and decoding, and resampling of page renders to another size.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace plenk {

struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;  // 8-bit RGBA, rows top to bottom
    // Where made: the image at half its size, then at half of that, and so on down to 1 x 1 (each side halved
    // and rounded down, never below 1), for showing it smaller than it is. Usually empty.
    std::vector<RgbaImage> smaller;
};

// Decodes PNG bytes to 8-bit RGBA; none when they are no PNG image.
std::optional<RgbaImage> decode_png(std::span<const unsigned char> bytes);

namespace image {

// True when every pixel of 8-bit RGBA rows is opaque.
bool is_opaque(std::span<const std::uint8_t> rgba);

enum class Alpha {
    Keep,            // always written as 8-bit RGBA
    DropWhenOpaque,  // 8-bit RGB when every pixel is opaque (smaller and faster), else RGBA
};

// The PNG file bytes of 8-bit RGBA rows (top to bottom). Large images are compressed in strips on several threads.
std::expected<std::vector<std::uint8_t>, std::string> encode_png(std::span<const std::uint8_t> rgba,
                                                                 std::uint32_t width, std::uint32_t height,
                                                                 Alpha alpha);

// The image resampled to `out_width` x `out_height` with a triangle (linear) filter that widens with the reduction,
// so that every source pixel contributes when shrinking. Sizes of 0 give an empty image.
std::vector<std::uint8_t> resize(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                                 std::uint32_t out_width, std::uint32_t out_height);

}  // namespace image
}  // namespace plenk
