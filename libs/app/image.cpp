/*
 * Scales RGBA images and builds the chain of ever smaller copies of one. with_smaller calls halved
 * on its own last result until one pixel is left, while resize_linear goes to a given size in one
 * step through image::resize. window_icon decodes the PNG held in the resources.
 */
#include "app/image.hpp"

#include <algorithm>

#include "app/resources.hpp"

namespace plenk {

RgbaImage resize_linear(const RgbaImage& img, int width, int height) {
    // A side below zero counts as none for the buffer; if any side is not positive, this
    // zero-filled buffer is returned as it is.
    RgbaImage out{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(std::max(width, 0)) *
                                                           static_cast<std::size_t>(std::max(height, 0)) * 4)};
    if (width <= 0 || height <= 0 || img.width <= 0 || img.height <= 0) return out;
    out.pixels = image::resize(img.pixels, static_cast<std::uint32_t>(img.width), static_cast<std::uint32_t>(img.height),
                               static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
    return out;
}

RgbaImage halved(const RgbaImage& img) {
    const int w = img.width, h = img.height;
    const int ow = std::max(1, w / 2), oh = std::max(1, h / 2);
    RgbaImage out{ow, oh, std::vector<std::uint8_t>(static_cast<std::size_t>(ow) * static_cast<std::size_t>(oh) * 4)};
    if (w <= 0 || h <= 0) return out;
    const auto stride = static_cast<std::size_t>(w) * 4;
    // Output pixel i takes in source pixels 2i and 2i + 1; the last one of an odd side also takes in the last
    // source pixel, and a side of 1 stays 1.
    auto first = [](int i, int n) { return std::min(2 * i, n - 1); };
    // For a width of 5 the output is 2 wide: pixel 0 takes columns 0 and 1, pixel 1 takes columns
    // 2, 3 and 4, so no column is lost.
    auto count = [](int i, int n, int out_n) { return i == out_n - 1 ? n - std::min(2 * i, n - 1) : std::min(2, n - 2 * i); };
    for (int y = 0; y < oh; ++y) {
        const int y0 = first(y, h), ny = count(y, h, oh);
        const std::uint8_t* rows = img.pixels.data() + static_cast<std::size_t>(y0) * stride;
        std::uint8_t* dst = &out.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(ow) * 4];
        // Every output pixel but an odd side's last takes two source columns.
        const int pairs = w % 2 == 0 || w == 1 ? ow : ow - 1;
        // Output pixel x as the rounded mean of the source pixels it takes in, whatever their number.
        auto average = [&](int x) {
            const int x0 = first(x, w), nx = count(x, w, ow);
            for (int c = 0; c < 4; ++c) {
                unsigned sum = 0;
                for (int r = 0; r < ny; ++r) {
                    for (int k = 0; k < nx; ++k) sum += rows[static_cast<std::size_t>(r) * stride + static_cast<std::size_t>(x0 + k) * 4 + c];
                }
                // Adding half the count before dividing rounds to nearest instead of down.
                const auto n = static_cast<unsigned>(nx * ny);
                dst[4 * x + c] = static_cast<std::uint8_t>((sum + n / 2) / n);
            }
        };
        // The common case of 2 × 2 source pixels, written out without the inner loops. Adding 2
        // and shifting by 2 rounds just as average does for four pixels, so both ways give the
        // same values. One source row, or the three of an odd height's last row, goes through
        // average.
        if (ny == 2 && w >= 2) {
            const std::uint8_t* a = rows;
            const std::uint8_t* b = rows + stride;
            for (int x = 0; x < pairs; ++x) {
                const std::uint8_t* pa = a + 8 * x;
                const std::uint8_t* pb = b + 8 * x;
                std::uint8_t* d = dst + 4 * x;
                for (int c = 0; c < 4; ++c) {
                    d[c] = static_cast<std::uint8_t>((pa[c] + pa[c + 4] + pb[c] + pb[c + 4] + 2) >> 2);
                }
            }
        } else {
            for (int x = 0; x < pairs; ++x) average(x);
        }
        // Runs only for an odd width above 1, for the last pixel with its three columns.
        for (int x = pairs; x < ow; ++x) average(x);
    }
    return out;
}

RgbaImage with_smaller(RgbaImage img) {
    img.smaller.clear();
    const RgbaImage* last = &img;
    // Ends because halved never goes below 1 and shrinks every longer side: 5 × 3 gives 2 × 1,
    // then 1 × 1.
    while (last->width > 1 || last->height > 1) {
        img.smaller.push_back(halved(*last));
        // Taken anew after each push, as adding an element may move the earlier ones.
        last = &img.smaller.back();
    }
    return img;
}

std::optional<RgbaImage> window_icon() { return decode_png(resources::window_icon_png()); }

}  // namespace plenk
