#include "app/image.hpp"

#include <algorithm>
#include <cmath>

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

namespace {

// For each output position along one axis: the first source index and the normalised weights.
struct Taps {
    std::vector<int> first;
    std::vector<int> count;
    std::vector<float> weights;  // `max_taps` per output position
    int max_taps = 0;
};

Taps triangle_taps(int src, int dst) {
    Taps t;
    const double scale = static_cast<double>(src) / dst;
    const double support = std::max(1.0, scale);
    t.max_taps = static_cast<int>(std::ceil(support * 2)) + 1;
    t.first.resize(static_cast<std::size_t>(dst));
    t.count.resize(static_cast<std::size_t>(dst));
    t.weights.assign(static_cast<std::size_t>(dst) * t.max_taps, 0.0f);
    for (int i = 0; i < dst; ++i) {
        const double centre = (i + 0.5) * scale;
        const int lo = std::max(0, static_cast<int>(std::floor(centre - support)));
        const int hi = std::min(src - 1, static_cast<int>(std::ceil(centre + support)));
        double sum = 0;
        int n = 0;
        float* w = &t.weights[static_cast<std::size_t>(i) * t.max_taps];
        for (int j = lo; j <= hi && n < t.max_taps; ++j, ++n) {
            const double d = std::abs((j + 0.5 - centre) / support);
            w[n] = static_cast<float>(std::max(0.0, 1.0 - d));
            sum += w[n];
        }
        if (sum <= 0) {  // exactly between taps that weigh nothing: take the nearest pixel
            n = 1;
            w[0] = 1;
            sum = 1;
        }
        for (int k = 0; k < n; ++k) w[k] = static_cast<float>(w[k] / sum);
        t.first[static_cast<std::size_t>(i)] = lo;
        t.count[static_cast<std::size_t>(i)] = n;
    }
    return t;
}

}  // namespace

RgbaImage resize_linear(const RgbaImage& img, int width, int height) {
    RgbaImage out{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
    if (width <= 0 || height <= 0 || img.width <= 0 || img.height <= 0) return out;
    const Taps tx = triangle_taps(img.width, width);
    const Taps ty = triangle_taps(img.height, height);
    // Horizontal pass into floats, then vertical pass into bytes.
    std::vector<float> mid(static_cast<std::size_t>(width) * img.height * 4);
    for (int y = 0; y < img.height; ++y) {
        const std::uint8_t* row = &img.pixels[static_cast<std::size_t>(y) * img.width * 4];
        float* o = &mid[static_cast<std::size_t>(y) * width * 4];
        for (int x = 0; x < width; ++x) {
            const float* w = &tx.weights[static_cast<std::size_t>(x) * tx.max_taps];
            float acc[4] = {0, 0, 0, 0};
            for (int k = 0; k < tx.count[static_cast<std::size_t>(x)]; ++k) {
                const std::uint8_t* p = row + static_cast<std::size_t>(tx.first[static_cast<std::size_t>(x)] + k) * 4;
                for (int c = 0; c < 4; ++c) acc[c] += w[k] * p[c];
            }
            for (int c = 0; c < 4; ++c) o[x * 4 + c] = acc[c];
        }
    }
    for (int y = 0; y < height; ++y) {
        const float* w = &ty.weights[static_cast<std::size_t>(y) * ty.max_taps];
        std::uint8_t* o = &out.pixels[static_cast<std::size_t>(y) * width * 4];
        for (int x = 0; x < width * 4; ++x) {
            float acc = 0;
            for (int k = 0; k < ty.count[static_cast<std::size_t>(y)]; ++k) {
                acc += w[k] * mid[static_cast<std::size_t>(ty.first[static_cast<std::size_t>(y)] + k) * width * 4 + x];
            }
            o[x] = static_cast<std::uint8_t>(std::clamp(std::lround(acc), 0L, 255L));
        }
    }
    return out;
}

std::optional<RgbaImage> window_icon() { return decode_png(resources::window_icon_png()); }

}  // namespace plenk
