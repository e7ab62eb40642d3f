/*
 * Checks colour parsing, label font metrics, line splitting and the drawing of paths, text and
 * capsules. The raster tests share one path: a byte buffer of four channels per pixel is wrapped
 * in a `Raster`, shapes are drawn, `finish()` is called, and then single pixels are read back
 * through `px`. The last test goes further and compares whole buffers with a slow per-pixel model
 * kept here, so a change to capsule drawing has to match that model byte for byte.
 */
#include "pdf/paint.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

using namespace plenk::paint;

// The leading marks are optional, and three digits are doubled (8 gives 0x88 = 136). Other lengths
// are read in pairs, and a channel that is missing or not hexadecimal becomes 255: "#1234" has no
// blue pair, so blue is 255.
TEST(ParseColor, ReadsShortLongAndBrokenTexts) {
    struct Case {
        const char* text;
        Rgb want;
    } cases[] = {
        {"#ABC", rgb(0xAA, 0xBB, 0xCC)},
        {"#AABBCC", rgb(0xAA, 0xBB, 0xCC)},
        {"aabbcc", rgb(0xAA, 0xBB, 0xCC)},
        {"##22D3EE", rgb(0x22, 0xD3, 0xEE)},
        {"#22D3EE80", rgb(0x22, 0xD3, 0xEE)},  // alpha pair ignored
        {"", rgb(255, 255, 255)},
        {"#f8x", rgb(255, 136, 255)},
        {"#12zz56", rgb(0x12, 255, 0x56)},
        {"#1234", rgb(0x12, 0x34, 255)},
        {"#\xC3\xA9" "00", rgb(255, 0x00, 255)},  // a pair that cuts a character
    };
    for (const auto& c : cases) EXPECT_EQ(parse_color(c.text), c.want) << c.text;
}

namespace {
// The cast comes first so that the product is computed in `size_t` rather than in `int`.
std::vector<std::uint8_t> white(int w, int h) { return std::vector<std::uint8_t>(std::size_t(w) * h * 4, 255); }
const std::uint8_t* px(const std::vector<std::uint8_t>& v, int w, int x, int y) { return &v[(std::size_t(y) * w + x) * 4]; }
}  // namespace

TEST(Raster, FillsEvenOddWithHolesAndKeepsOpaqueAlpha) {
    const int w = 100, h = 100;
    auto img = white(w, h);
    auto r = Raster::over(img.data(), img.size(), w, h);
    ASSERT_TRUE(r);
    Path p;
    // Even-odd counts the rectangles around a point: (20, 20) lies in one and is filled, (50, 50)
    // lies in two and is left out.
    p.rect(10, 10, 80, 80);
    p.rect(40, 40, 20, 20);
    r->fill(p, rgb(255, 0, 0), 1.0f);
    r->finish();
    EXPECT_EQ(px(img, w, 20, 20)[0], 255);
    EXPECT_EQ(px(img, w, 20, 20)[1], 0);
    EXPECT_EQ(px(img, w, 50, 50)[1], 255);  // the hole stays white
    EXPECT_EQ(px(img, w, 5, 5)[1], 255);
    EXPECT_EQ(px(img, w, 20, 20)[3], 255);
}

TEST(Raster, RefusesEmptyOrShortBuffers) {
    // Sixteen bytes hold exactly 2 x 2 pixels of four bytes; 4 x 4 would need 64, and a zero width
    // is refused although it needs none.
    std::vector<std::uint8_t> img(16, 0);
    EXPECT_FALSE(Raster::over(img.data(), img.size(), 0, 4));
    EXPECT_FALSE(Raster::over(img.data(), img.size(), 4, 4));
    EXPECT_TRUE(Raster::over(img.data(), img.size(), 2, 2));
}

TEST(Raster, TextIsDrawnWithTheLabelFontMetrics) {
    EXPECT_GT(font_ascender(), 0);
    EXPECT_LT(font_descender(), 0);
    EXPECT_GT(text_width("12", 20), text_width("1", 20));
    EXPECT_FLOAT_EQ(text_width("", 20), 0);
    const int w = 200, h = 60;
    auto img = white(w, h);
    auto r = Raster::over(img.data(), img.size(), w, h);
    ASSERT_TRUE(r);
    r->text("HHHH", rgb(0, 0, 0), 10, 40, 30);
    r->finish();
    // Counting dark pixels shows that glyphs were drawn without tying the test to their exact
    // shapes.
    int dark = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) dark += px(img, w, x, y)[0] < 100;
    EXPECT_GT(dark, 100);
}

TEST(TextLines, SplitsAtLineFeedsWithoutATrailingEmptyLine) {
    using V = std::vector<std::string_view>;
    // A carriage return is dropped only before a line feed; alone it stays in the line. A final
    // feed ends its line and starts no other, so "\n" gives one empty line and "" gives none.
    EXPECT_EQ(text_lines("one\r\n\nthree\n"), (V{"one", "", "three"}));
    EXPECT_EQ(text_lines("a\rb"), (V{"a\rb"}));
    EXPECT_EQ(text_lines(""), V{});
    EXPECT_EQ(text_lines("\n"), (V{""}));
}

TEST(Raster, CapsulesCoverTheirShapeWithSoftEdges) {
    const int w = 60, h = 40;
    auto img = white(w, h);
    auto r = Raster::over(img.data(), img.size(), w, h);
    ASSERT_TRUE(r);
    r->fill_capsule(20, 40, 20.3f, 10, rgb(0, 0, 255), 1.0f);
    r->fill_capsule(5, 5, 5, 3, rgb(255, 0, 0), 1.0f);  // a disc
    r->finish();
    EXPECT_EQ(px(img, w, 30, 20)[0], 0);    // inside: blue
    EXPECT_EQ(px(img, w, 30, 20)[2], 255);
    EXPECT_EQ(px(img, w, 12, 20)[0], 0);    // inside the round end
    EXPECT_EQ(px(img, w, 30, 5)[0], 255);   // above it: untouched
    const int edge = px(img, w, 30, 10)[0];  // the top edge (y = 10.3) runs through this pixel row
    EXPECT_GT(edge, 0);
    EXPECT_LT(edge, 255);
    EXPECT_EQ(px(img, w, 5, 5)[1], 0);      // the disc's centre is red
    EXPECT_EQ(px(img, w, 5, 5)[0], 255);
    EXPECT_EQ(px(img, w, 12, 5)[1], 255);   // outside the disc
}

TEST(Raster, SeeThroughPixelsKeepTheirAlphaAroundDrawing) {
    const int w = 20, h = 20;
    std::vector<std::uint8_t> img(std::size_t(w) * h * 4, 0);  // fully transparent
    auto r = Raster::over(img.data(), img.size(), w, h);
    ASSERT_TRUE(r);
    Path p;
    p.rect(0, 0, 10, 20);
    r->fill(p, rgb(0, 255, 0), 0.5f);
    r->finish();
    // Half opacity over nothing gives alpha near 127, while green stays 255 instead of being
    // scaled down by that alpha.
    const auto* drawn = px(img, w, 5, 5);
    EXPECT_EQ(drawn[1], 255);  // straight colour again
    EXPECT_NEAR(drawn[3], 127, 1);
    EXPECT_EQ(px(img, w, 15, 5)[3], 0);
}

namespace {

// The capsule's pixels as first specified, one pixel at a time on opaque straight RGBA: pixels whose centres lie
// half a pixel inside the edge take the colour at the paint alpha; the others take it at the alpha times their
// coverage (one minus the distance past the edge, plus a half, clamped), rounded.
void reference_capsule(std::vector<std::uint8_t>& img, int w, int h, float x0, float x1, float y, float r, Rgb color,
                       float opacity) {
    // Opacity is cut down to a whole step of 255 first: 0.5 gives 127.5, hence 127 / 255.
    const float alpha = std::floor(std::clamp(opacity, 0.0f, 1.0f) * 255.0f) / 255.0f;
    const int left = std::max(0, static_cast<int>(std::floor(x0 - r - 1)));
    const int right = std::min(w - 1, static_cast<int>(std::ceil(x1 + r + 1)));
    const int top = std::max(0, static_cast<int>(std::floor(y - r - 1)));
    const int bottom = std::min(h - 1, static_cast<int>(std::ceil(y + r + 1)));
    const std::uint32_t src[3] = {red(color), green(color), blue(color)};
    auto blend = [&](std::uint8_t* p, std::uint32_t a8) {
        for (int c = 0; c < 3; ++c) {
            // Divides by 255 with rounding, using shifts only. Source 255 at full alpha gives x =
            // 65153, and (65153 + 254) >> 8 is 255 again.
            const std::uint32_t x = src[c] * a8 + p[c] * (255 - a8) + 128;
            p[c] = static_cast<std::uint8_t>((x + (x >> 8)) >> 8);
        }
    };
    for (int py = top; py <= bottom; ++py) {
        const float dy = static_cast<float>(py) + 0.5f - y;
        const float inner = r - 0.5f;
        // Half the width, beyond the segment's ends, of the solid run in this row; -1 means the
        // row has none, as for every row when the radius is below 0.5.
        const float half = inner > std::abs(dy) ? std::sqrt(inner * inner - dy * dy) : -1.0f;
        int solid_first = right + 1, solid_last = right;
        if (half >= 0) {
            // Pixel x has its centre at x + 0.5, hence the half taken off. With x0 = 20 and half =
            // 9.498 the bound is 10.002, so the run starts at 11.
            solid_first = std::max(left, static_cast<int>(std::ceil(x0 - half - 0.5f)));
            solid_last = std::min(right, static_cast<int>(std::floor(x1 + half - 0.5f)));
        }
        for (int x = left; x <= right; ++x) {
            std::uint8_t* p = &img[(std::size_t(py) * w + x) * 4];
            if (x >= solid_first && x <= solid_last) {
                blend(p, static_cast<std::uint32_t>(alpha * 255.0f + 0.5f));
                continue;
            }
            const float centre = static_cast<float>(x) + 0.5f;
            // Zero between the ends, so the distance is to the nearest point of the segment, and
            // equal ends make a disc.
            const float dx = centre - std::clamp(centre, x0, x1);
            // With radius 10 and y = 20.3, row 10 is 9.8 away between the ends, so coverage is
            // 0.7.
            const float coverage = std::clamp(r - std::sqrt(dx * dx + dy * dy) + 0.5f, 0.0f, 1.0f);
            if (coverage > 0) blend(p, static_cast<std::uint32_t>(alpha * coverage * 255.0f + 0.5f));
        }
    }
}

}  // namespace

// Badges drawn fast (whole runs of pixels at a time, corners skipped) give the pixels of the plain per-pixel rule,
// also when the image is drawn through two rasters over its upper and lower rows.
TEST(Raster, CapsulesMatchThePerPixelRule) {
    const int w = 257, h = 181;
    std::vector<std::uint8_t> img(std::size_t(w) * h * 4);
    std::uint32_t state = 12345;
    // Unsigned arithmetic wraps, and the fixed seed gives the same noise and capsules on every
    // run.
    auto next = [&] { return state = state * 1664525u + 1013904223u; };
    for (std::size_t i = 0; i < img.size(); ++i) img[i] = i % 4 == 3 ? 255 : static_cast<std::uint8_t>(next() >> 24);
    auto reference = img;
    auto whole = img;
    {
        // Both rasters get the whole buffer but own rows 0 to 76 and 77 to 180. A capsule crossing
        // the border goes to both, so each must leave the other's rows alone or pixels would be
        // blended twice.
        auto upper = Raster::over_rows(img.data(), img.size(), w, h, 0, 77);
        auto lower = Raster::over_rows(img.data(), img.size(), w, h, 77, h - 77);
        auto one = Raster::over(whole.data(), whole.size(), w, h);
        ASSERT_TRUE(upper && lower && one);
        // Rows 100 to 181 would run one past the last row, 180.
        EXPECT_FALSE(Raster::over_rows(img.data(), img.size(), w, h, 100, 82));
        for (int i = 0; i < 60; ++i) {
            // Starts from -10 to 239.99 and lengths up to 79.99 make some capsules stick out at
            // the sides, which exercises clipping.
            const float x0 = static_cast<float>(next() % 25000) / 100.0f - 10;
            const float len = static_cast<float>(next() % 8000) / 100.0f;
            const float y = static_cast<float>(next() % 20000) / 100.0f - 10;
            const float r = 0.3f + static_cast<float>(next() % 3000) / 100.0f;
            const Rgb color = next() & 0xFFFFFF;
            const float opacity = i % 5 == 0 ? 1.0f : static_cast<float>(next() % 1000) / 999.0f;
            upper->fill_capsule(x0, x0 + len, y, r, color, opacity);
            lower->fill_capsule(x0, x0 + len, y, r, color, opacity);
            one->fill_capsule(x0, x0 + len, y, r, color, opacity);
            reference_capsule(reference, w, h, x0, x0 + len, y, r, color, opacity);
        }
        upper->finish();
        lower->finish();
        one->finish();
    }
    // No tolerance, and alpha counts too: the model never writes it, so it must still be 255
    // everywhere.
    EXPECT_TRUE(img == reference);
    EXPECT_TRUE(whole == reference);
}
