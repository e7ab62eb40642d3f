#include "app/image.hpp"

#include <png.h>

#include "app/resources.hpp"

namespace plenk {

std::optional<RgbaImage> decode_png(std::span<const unsigned char> bytes) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) return std::nullopt;
    img.format = PNG_FORMAT_RGBA;
    RgbaImage out;
    out.width = static_cast<int>(img.width);
    out.height = static_cast<int>(img.height);
    out.pixels.resize(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, out.pixels.data(), 0, nullptr)) {
        png_image_free(&img);
        return std::nullopt;
    }
    return out;
}

std::optional<RgbaImage> window_icon() { return decode_png(resources::window_icon_png()); }

}  // namespace plenk
