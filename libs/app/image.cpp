#include "app/image.hpp"

#include <algorithm>

#include "app/resources.hpp"

namespace plenk {

RgbaImage resize_linear(const RgbaImage& img, int width, int height) {
    RgbaImage out{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(std::max(width, 0)) *
                                                           static_cast<std::size_t>(std::max(height, 0)) * 4)};
    if (width <= 0 || height <= 0 || img.width <= 0 || img.height <= 0) return out;
    out.pixels = image::resize(img.pixels, static_cast<std::uint32_t>(img.width), static_cast<std::uint32_t>(img.height),
                               static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
    return out;
}

std::optional<RgbaImage> window_icon() { return decode_png(resources::window_icon_png()); }

}  // namespace plenk
