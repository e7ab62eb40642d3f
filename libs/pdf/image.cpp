#include "pdf/image.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <thread>

#include <fmt/format.h>
#include <png.h>
#include <zlib.h>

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

namespace image {

bool is_opaque(std::span<const std::uint8_t> rgba) {
    for (std::size_t i = 3; i < rgba.size(); i += 4)
        if (rgba[i] != 255) return false;
    return true;
}

namespace {

// Written by hand around zlib so that the rows can be compressed in parallel: the image is cut into horizontal
// strips, each strip is filtered ("Up", which suits drawings: flat paper with thin lines) and deflated with
// run-length matching on its own thread, ending on a byte boundary (a sync flush), and the pieces are joined into
// one zlib stream whose checksum is combined from the strips' checksums. Run-length matching only looks one pixel
// back, so cutting the stream into strips costs nothing in size. A page at 150 dpi compresses about five times
// faster than with libpng's one-thread writer at the same settings.

void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void put_chunk(std::vector<std::uint8_t>& out, const char* type, const std::uint8_t* data, std::size_t size) {
    put_be32(out, static_cast<std::uint32_t>(size));
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    if (size > 0) out.insert(out.end(), data, data + size);
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, out.data() + start, static_cast<uInt>(out.size() - start));
    put_be32(out, static_cast<std::uint32_t>(crc));
}

struct Strip {
    std::uint32_t first = 0, last = 0;  // rows [first, last)
    std::vector<std::uint8_t> deflated;
    uLong adler = 1;
    std::uint64_t raw_size = 0;
    bool ok = false;
};

// Filters and deflates one strip. `channels` is 3 (alpha dropped) or 4.
void deflate_strip(Strip& strip, const std::uint8_t* rgba, std::uint32_t width, int channels, bool final_strip) {
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_RLE) != Z_OK) return;
    const std::size_t in_row = static_cast<std::size_t>(width) * 4;
    const std::size_t out_row = static_cast<std::size_t>(width) * channels + 1;
    std::vector<std::uint8_t> filtered(out_row);
    strip.deflated.resize(deflateBound(&z, static_cast<uLong>(out_row) * (strip.last - strip.first)) + 64);
    z.next_out = strip.deflated.data();
    z.avail_out = static_cast<uInt>(strip.deflated.size());
    bool ok = true;
    for (std::uint32_t y = strip.first; y < strip.last && ok; ++y) {
        const std::uint8_t* cur = rgba + y * in_row;
        const std::uint8_t* prev = y > 0 ? cur - in_row : nullptr;
        filtered[0] = 2;  // Up
        std::uint8_t* o = filtered.data() + 1;
        if (channels == 4) {
            if (prev != nullptr)
                for (std::size_t i = 0; i < in_row; ++i) o[i] = static_cast<std::uint8_t>(cur[i] - prev[i]);
            else
                std::copy_n(cur, in_row, o);
        } else {
            for (std::uint32_t x = 0; x < width; ++x, o += 3) {
                const std::uint8_t* c = cur + x * 4;
                if (prev != nullptr) {
                    const std::uint8_t* p = prev + x * 4;
                    o[0] = static_cast<std::uint8_t>(c[0] - p[0]);
                    o[1] = static_cast<std::uint8_t>(c[1] - p[1]);
                    o[2] = static_cast<std::uint8_t>(c[2] - p[2]);
                } else {
                    o[0] = c[0];
                    o[1] = c[1];
                    o[2] = c[2];
                }
            }
        }
        strip.adler = adler32(strip.adler, filtered.data(), static_cast<uInt>(out_row));
        z.next_in = filtered.data();
        z.avail_in = static_cast<uInt>(out_row);
        const bool end = y + 1 == strip.last;
        int flush = end ? (final_strip ? Z_FINISH : Z_SYNC_FLUSH) : Z_NO_FLUSH;
        int rc = deflate(&z, flush);
        ok = (rc == Z_OK || rc == Z_STREAM_END) && z.avail_in == 0 && (!end || !final_strip || rc == Z_STREAM_END);
    }
    strip.raw_size = static_cast<std::uint64_t>(out_row) * (strip.last - strip.first);
    strip.deflated.resize(z.total_out);
    deflateEnd(&z);
    strip.ok = ok;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_png(std::span<const std::uint8_t> rgba,
                                                                 std::uint32_t width, std::uint32_t height,
                                                                 Alpha alpha) {
    if (width == 0 || height == 0 || rgba.size() != static_cast<std::size_t>(width) * height * 4)
        return std::unexpected(fmt::format("PNG: the image has no pixels to write ({}x{})", width, height));
    const int channels = alpha == Alpha::DropWhenOpaque && is_opaque(rgba) ? 3 : 4;
    if (static_cast<std::uint64_t>(width) * channels + 1 > 0x7FFFFFFF)
        return std::unexpected(fmt::format("PNG: the image is too wide ({} pixels)", width));

    // About a million pixels per strip, at most one strip per processor.
    const std::uint64_t pixels = static_cast<std::uint64_t>(width) * height;
    const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
    const auto wanted = static_cast<std::uint32_t>(std::min<std::uint64_t>(cpus, pixels / 1'000'000 + 1));
    const std::uint32_t count = std::max<std::uint32_t>(1, std::min(wanted, height));
    std::vector<Strip> strips(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        strips[i].first = static_cast<std::uint32_t>(static_cast<std::uint64_t>(height) * i / count);
        strips[i].last = static_cast<std::uint32_t>(static_cast<std::uint64_t>(height) * (i + 1) / count);
    }
    {
        std::vector<std::jthread> workers;
        for (std::uint32_t i = 1; i < count; ++i)
            workers.emplace_back([&, i] { deflate_strip(strips[i], rgba.data(), width, channels, i + 1 == count); });
        deflate_strip(strips[0], rgba.data(), width, channels, count == 1);
    }

    std::vector<std::uint8_t> idat{0x78, 0x01};  // zlib header: deflate, 32 KiB window
    uLong adler = adler32(0L, Z_NULL, 0);
    for (const auto& strip : strips) {
        if (!strip.ok) return std::unexpected(std::string("PNG: compression failed"));
        idat.insert(idat.end(), strip.deflated.begin(), strip.deflated.end());
        adler = adler32_combine(adler, strip.adler, static_cast<z_off_t>(strip.raw_size));
    }
    put_be32(idat, static_cast<std::uint32_t>(adler));

    std::vector<std::uint8_t> out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<std::uint8_t> ihdr;
    put_be32(ihdr, width);
    put_be32(ihdr, height);
    ihdr.insert(ihdr.end(), {8, static_cast<std::uint8_t>(channels == 3 ? 2 : 6), 0, 0, 0});
    put_chunk(out, "IHDR", ihdr.data(), ihdr.size());
    // IDAT chunks of at most 1 GiB each.
    constexpr std::size_t kMaxChunk = std::size_t{1} << 30;
    for (std::size_t at = 0; at < idat.size(); at += kMaxChunk)
        put_chunk(out, "IDAT", idat.data() + at, std::min(kMaxChunk, idat.size() - at));
    put_chunk(out, "IEND", nullptr, 0);
    return out;
}


namespace {

// Fixed-point weights with 7 fractional bits: a sample of 255 times weights that add up to 128 stays below 2^15, so
// sums fit 16-bit lanes.
constexpr int kRowWeightBits = 7;

// The source pixels and weights that make one output pixel along one axis.
struct Taps {
    std::vector<std::uint32_t> first;  // first source pixel of each output pixel
    std::vector<std::uint32_t> count;  // number of source pixels with a weight, counted from `first`
    std::vector<std::int32_t> weights;  // `stride` per output pixel, the first `count` used, zeros after
    std::uint32_t stride = 0;
};

// Triangle filter weights from `in` pixels to `out` pixels. When shrinking, the triangle is as wide as the
// reduction, so it averages every source pixel; when growing, it interpolates linearly between neighbours.
Taps taps(std::uint32_t in, std::uint32_t out, int bits) {
    const std::int32_t one = 1 << bits;
    const double scale = static_cast<double>(in) / out;
    const double support = std::max(scale, 1.0);
    Taps t;
    t.stride = static_cast<std::uint32_t>(std::ceil(support)) * 2 + 1;
    t.first.resize(out);
    t.count.resize(out);
    t.weights.assign(static_cast<std::size_t>(out) * t.stride, 0);
    std::vector<double> w(t.stride);
    for (std::uint32_t i = 0; i < out; ++i) {
        const double centre = (i + 0.5) * scale;
        auto lo = static_cast<std::int64_t>(std::floor(centre - support));
        auto hi = static_cast<std::int64_t>(std::ceil(centre + support));
        lo = std::max<std::int64_t>(lo, 0);
        hi = std::min<std::int64_t>(hi, in);
        hi = std::min<std::int64_t>(hi, lo + t.stride);
        double sum = 0;
        std::uint32_t n = 0;
        for (std::int64_t x = lo; x < hi; ++x, ++n) {
            w[n] = std::max(0.0, 1.0 - std::abs((x + 0.5 - centre) / support));
            sum += w[n];
        }
        if (sum <= 0) {  // only where the filter misses every pixel: take the nearest one
            lo = std::clamp<std::int64_t>(static_cast<std::int64_t>(centre), 0, in - 1);
            n = 1;
            w[0] = sum = 1;
        }
        // The window moves left where it would run past the last pixel, so that all `stride` taps are pixels.
        const std::int64_t shift = in >= t.stride ? std::max<std::int64_t>(lo + t.stride - in, 0) : 0;
        t.first[i] = static_cast<std::uint32_t>(lo - shift);
        t.count[i] = n + static_cast<std::uint32_t>(shift);
        std::int32_t* dst = &t.weights[static_cast<std::size_t>(i) * t.stride] + shift;
        std::int32_t total = 0;
        std::uint32_t largest = 0;
        for (std::uint32_t k = 0; k < n; ++k) {
            dst[k] = static_cast<std::int32_t>(std::lround(w[k] / sum * one));
            total += dst[k];
            if (dst[k] > dst[largest]) largest = k;
        }
        dst[largest] += one - total;  // the weights sum to exactly one
    }
    return t;
}


// Runs f(first, last) over [0, n) in about equal parts on up to the machine's threads.
template <class F>
void in_parallel(std::uint32_t n, std::uint64_t work, F&& f) {
    const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
    const auto parts = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(work / 2'000'000 + 1, 1, std::min(cpus, n)));
    std::vector<std::jthread> workers;
    for (std::uint32_t p = 1; p < parts; ++p)
        workers.emplace_back([&, p] { f(static_cast<std::uint32_t>(std::uint64_t{n} * p / parts),
                                        static_cast<std::uint32_t>(std::uint64_t{n} * (p + 1) / parts)); });
    f(0, static_cast<std::uint32_t>(std::uint64_t{n} / parts));
}

}  // namespace

std::vector<std::uint8_t> resize(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                                 std::uint32_t out_width, std::uint32_t out_height) {
    if (width == 0 || height == 0 || out_width == 0 || out_height == 0 ||
        rgba.size() < static_cast<std::size_t>(width) * height * 4)
        return {};
    if (width == out_width && height == out_height)
        return {rgba.begin(), rgba.begin() + static_cast<std::ptrdiff_t>(std::size_t{width} * height * 4)};

    // Down first (whole rows at a time, which vectorises), then across on the fewer rows.
    const Taps across = taps(width, out_width, kRowWeightBits);
    const Taps down = taps(height, out_height, kRowWeightBits);
    const std::size_t in_row = static_cast<std::size_t>(width) * 4;
    std::vector<std::uint8_t> mid(in_row * out_height);
    in_parallel(out_height, std::uint64_t{width} * out_height, [&](std::uint32_t y0, std::uint32_t y1) {
        // 16-bit lanes: 7-bit weights times 8-bit samples summed over weights that add up to 128 stay below 2^15.
        std::vector<std::uint16_t> acc(in_row);
        for (std::uint32_t y = y0; y < y1; ++y) {
            std::fill(acc.begin(), acc.end(), 0);
            const std::int32_t* w = &down.weights[static_cast<std::size_t>(y) * down.stride];
            for (std::uint32_t k = 0; k < down.count[y]; ++k) {
                const std::uint8_t* src = rgba.data() + (down.first[y] + k) * in_row;
                const auto wk = static_cast<std::uint16_t>(w[k]);
                for (std::size_t i = 0; i < in_row; ++i) acc[i] = static_cast<std::uint16_t>(acc[i] + wk * src[i]);
            }
            std::uint8_t* dst = mid.data() + y * in_row;
            for (std::size_t i = 0; i < in_row; ++i) dst[i] = static_cast<std::uint8_t>((acc[i] + 64) >> 7);
        }
    });
    std::vector<std::uint8_t> out(static_cast<std::size_t>(out_width) * out_height * 4);
    in_parallel(out_height, std::uint64_t{out_width} * out_height, [&](std::uint32_t y0, std::uint32_t y1) {
        // The four channels of a pixel side by side in 16-bit lanes of one 64-bit word, so that one multiply and
        // one add weigh a whole pixel (7-bit weights adding up to 128 keep every lane below 2^15).
        std::vector<std::uint64_t> spread(width);
        for (std::uint32_t y = y0; y < y1; ++y) {
            const std::uint8_t* src = mid.data() + y * in_row;
            for (std::uint32_t x = 0; x < width; ++x) {
                std::uint32_t p;
                std::memcpy(&p, src + static_cast<std::size_t>(x) * 4, 4);
                std::uint64_t v = p;
                v = (v | (v << 16)) & 0x0000FFFF0000FFFFull;
                v = (v | (v << 8)) & 0x00FF00FF00FF00FFull;
                spread[x] = v;
            }
            std::uint8_t* dst = out.data() + static_cast<std::size_t>(y) * out_width * 4;
            // Every output pixel weighs `stride` source pixels (zero weights pad the short windows), a loop the
            // compiler unrolls for the common reductions.
            auto row = [&](auto taps_per_pixel) {
                for (std::uint32_t x = 0; x < out_width; ++x) {
                    const std::uint32_t n = taps_per_pixel == 0 ? across.count[x] : std::uint32_t{taps_per_pixel};
                    const std::int32_t* w = &across.weights[static_cast<std::size_t>(x) * across.stride];
                    const std::uint64_t* s = &spread[across.first[x]];
                    std::uint64_t acc = 0x0040004000400040ull;  // a half for the rounding, in every lane
                    for (std::uint32_t k = 0; k < n; ++k) acc += s[k] * static_cast<std::uint64_t>(w[k]);
                    std::uint64_t v = (acc >> kRowWeightBits) & 0x00FF00FF00FF00FFull;
                    v = (v | (v >> 8)) & 0x0000FFFF0000FFFFull;
                    v = (v | (v >> 16)) & 0xFFFFFFFFull;
                    const auto p = static_cast<std::uint32_t>(v);
                    std::memcpy(dst + static_cast<std::size_t>(x) * 4, &p, 4);
                }
            };
            switch (width >= across.stride ? across.stride : 0) {
                case 3: row(std::integral_constant<std::uint32_t, 3>{}); break;
                case 5: row(std::integral_constant<std::uint32_t, 5>{}); break;
                case 7: row(std::integral_constant<std::uint32_t, 7>{}); break;
                default: row(std::uint32_t{0}); break;  // each pixel's own count
            }
        }
    });
    return out;
}

}  // namespace image
}  // namespace plenk
