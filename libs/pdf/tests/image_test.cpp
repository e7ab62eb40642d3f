// PNG encoding and decoding in memory, and resampling of renders.
#include <gtest/gtest.h>

#include "pdf/image.hpp"

namespace plenk {
namespace {

// Calls colour(x, y) once per pixel, row by row. Pixel (x, y) starts at byte (y * w + x) * 4: with
// w = 37, pixel (2, 1) starts at (37 + 2) * 4 = 156.
std::vector<std::uint8_t> pixels(std::uint32_t w, std::uint32_t h, auto&& colour) {
    // The cast comes first so that the whole product is computed in size_t and not in 32 bits.
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::array<std::uint8_t, 4> c = colour(x, y);
            std::copy(c.begin(), c.end(), px.begin() + (static_cast<std::ptrdiff_t>(y) * w + x) * 4);
        }
    return px;
}

TEST(Png, RoundTripsRgbaAndDropsAlphaOnlyWhenAskedAndOpaque) {
    const auto opaque = pixels(37, 11, [](std::uint32_t x, std::uint32_t y) {
        return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(x * 7), static_cast<std::uint8_t>(y * 20), 9, 255};
    });
    auto see_through = opaque;
    // Byte 3 is the alpha of the first pixel. A single pixel that is not opaque must be enough to
    // keep the file RGBA under DropWhenOpaque, which the third case checks.
    see_through[3] = 10;
    struct Case {
        const std::vector<std::uint8_t>* px;
        image::Alpha alpha;
        std::uint8_t colour_type;  // byte 25 of the file: 2 RGB, 6 RGBA
    };
    const Case cases[] = {{&opaque, image::Alpha::Keep, 6},
                          {&opaque, image::Alpha::DropWhenOpaque, 2},
                          {&see_through, image::Alpha::DropWhenOpaque, 6}};
    for (const Case& c : cases) {
        auto png = image::encode_png(*c.px, 37, 11, c.alpha);
        ASSERT_TRUE(png);
        EXPECT_EQ((*png)[25], c.colour_type);
        auto back = decode_png(*png);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->width, 37);
        EXPECT_EQ(back->height, 11);
        // Holds for the RGB file as well: its alpha was not stored, so decoding has to supply 255
        // for every pixel to match the four-channel input.
        EXPECT_EQ(back->pixels, *c.px);
    }
    // A height of 12 needs 37 * 12 * 4 = 1776 bytes, but the buffer holds 37 * 11 * 4 = 1628, so
    // the size is refused.
    EXPECT_EQ(image::encode_png(opaque, 37, 12, image::Alpha::Keep).error(),
              "PNG: the image has no pixels to write (37x12)");
    EXPECT_FALSE(decode_png(std::span<const unsigned char>()));
}

TEST(Resize, AveragesWhenShrinkingAndKeepsFlatColours) {
    // Black and white columns shrink to grey; a flat colour stays exactly that colour at any size.
    const auto stripes = pixels(40, 30, [](std::uint32_t x, std::uint32_t) {
        const std::uint8_t v = x % 2 ? 255 : 0;
        return std::array<std::uint8_t, 4>{v, v, v, 255};
    });
    // Going from 40 to 10 columns merges about four source columns into one, half of them black
    // and half white, so the mean is 127.5.
    const auto grey = image::resize(stripes, 40, 30, 10, 15);
    ASSERT_EQ(grey.size(), 10u * 15 * 4);
    for (std::size_t i = 0; i < grey.size(); i += 4) {
        EXPECT_NEAR(grey[i], 128, 15) << i;  // a triangle, not a box: a little either way
        EXPECT_EQ(grey[i + 3], 255);
    }
    const auto flat = pixels(33, 17, [](std::uint32_t, std::uint32_t) { return std::array<std::uint8_t, 4>{200, 30, 7, 255}; });
    // The sizes shrink both axes, grow both, change the height alone, and reduce the image to a
    // single pixel.
    for (auto [w, h] : {std::pair{7u, 5u}, std::pair{50u, 40u}, std::pair{33u, 3u}, std::pair{1u, 1u}}) {
        const auto out = image::resize(flat, 33, 17, w, h);
        ASSERT_EQ(out.size(), std::size_t{w} * h * 4);
        for (std::size_t i = 0; i < out.size(); i += 4) {
            // The comparison is exact, so filter weights that do not add up to one, or a rounding
            // slip of one level, fail here.
            ASSERT_EQ(out[i], 200);
            ASSERT_EQ(out[i + 1], 30);
            ASSERT_EQ(out[i + 2], 7);
        }
    }
    // A source narrower than the filter's window.
    const auto tiny = pixels(2, 1, [](std::uint32_t, std::uint32_t) { return std::array<std::uint8_t, 4>{9, 99, 199, 255}; });
    const auto grown = image::resize(tiny, 2, 1, 7, 3);
    ASSERT_EQ(grown.size(), 7u * 3 * 4);
    for (std::size_t i = 0; i < grown.size(); i += 4) EXPECT_EQ(grown[i + 1], 99);
    // An unchanged size must give the input back byte for byte.
    EXPECT_EQ(image::resize(flat, 33, 17, 33, 17), flat);
    EXPECT_TRUE(image::resize(flat, 33, 17, 0, 5).empty());
    // The buffer holds 33 * 17 * 4 = 2244 bytes and 33 x 18 would need 2376.
    EXPECT_TRUE(image::resize(flat, 33, 18, 5, 5).empty());  // fewer bytes than the size says
}

TEST(Resize, ADarkLineStaysWhereItWas) {
    // A one-pixel line at x = 30 of 60 ends up around x = 15 of 30.
    const auto line = pixels(60, 20, [](std::uint32_t x, std::uint32_t) {
        const std::uint8_t v = x == 30 ? 0 : 255;
        return std::array<std::uint8_t, 4>{v, v, v, 255};
    });
    const auto out = image::resize(line, 60, 20, 30, 10);
    int darkest = 0;
    // Scans the red channel of row 5 in the output, away from the top and bottom edges. The strict
    // comparison keeps the leftmost column when several are equally dark.
    for (int x = 0; x < 30; ++x)
        if (out[(5 * 30 + x) * 4] < out[(5 * 30 + darkest) * 4]) darkest = x;
    EXPECT_EQ(darkest, 15);
    // Checks the depth of the line as well as its place. Averaging the black column with one white
    // neighbour gives about 128, and the limit of 200 leaves room for a wider filter.
    EXPECT_LT(out[(5 * 30 + 15) * 4], 200);
}

}  // namespace
}  // namespace plenk
