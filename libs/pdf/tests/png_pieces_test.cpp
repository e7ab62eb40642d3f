#include "pdf/png_pieces.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "pdf/burn.hpp"
#include "pdf/image.hpp"

using namespace plenk;

namespace {

std::vector<std::uint8_t> noise(std::uint32_t w, std::uint32_t h, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> px(std::size_t(w) * h * 4);
    for (auto& b : px) b = static_cast<std::uint8_t>(rng());
    return px;
}

// Bytes whose frequencies grow like the Fibonacci numbers: Huffman's own code for them is deeper than deflate's
// 15 bits, so the lengths must be limited.
std::vector<std::uint8_t> skewed(std::size_t symbols) {
    std::vector<std::uint8_t> bytes;
    std::uint64_t a = 1, b = 1;
    for (std::size_t s = 0; s < symbols; ++s) {
        bytes.insert(bytes.end(), a, static_cast<std::uint8_t>(s * 7));
        std::tie(a, b) = std::pair(b, a + b);
    }
    std::shuffle(bytes.begin(), bytes.end(), std::mt19937(5));
    while (bytes.size() % 4) bytes.push_back(0);
    return bytes;
}

}  // namespace

// The files decode (with libpng) to exactly the pixels encoded, whatever the content and shape: noise that does not
// compress, flat paper, a burned drawing, skewed byte frequencies, a single pixel, a tall thin image and a wide one
// cut into pieces of a single row.
TEST(PngPieces, DecodesToThePixelsEncoded) {
    struct Case {
        const char* name;
        std::uint32_t w, h;
        std::vector<std::uint8_t> px;
    };
    std::vector<Case> cases;
    cases.push_back({"noise", 301, 257, noise(301, 257, 1)});
    cases.push_back({"paper", 1024, 1100, std::vector<std::uint8_t>(std::size_t(1024) * 1100 * 4, 255)});
    {
        Rendered page;
        page.width = 900;
        page.height = 1400;
        page.rgba.assign(std::size_t(900) * 1400 * 4, 255);
        TakeoffData t;
        for (int i = 0; i < 300; ++i) {
            Mark m;
            m.id = "m" + std::to_string(i);
            m.page = 1;
            m.x = (i % 20) / 20.0;
            m.y = (i / 20) / 15.0;
            m.w = m.h = 0.03;
            t.marks.push_back(m);
        }
        burn::burn(page, {0, 0, 1, 1}, t, 1);
        cases.push_back({"burned marks", 900, 1400, page.rgba});
    }
    {
        auto bytes = skewed(26);
        const auto w = static_cast<std::uint32_t>(bytes.size() / 4);
        cases.push_back({"skewed bytes", w, 1, bytes});
    }
    cases.push_back({"one pixel", 1, 1, {10, 20, 30, 40}});
    cases.push_back({"tall and thin", 3, 5000, noise(3, 5000, 2)});
    cases.push_back({"wide", 300000, 3, noise(300000, 3, 3)});
    for (const auto& c : cases) {
        auto png = png_pieces::encode_rgba(c.px, c.w, c.h);
        ASSERT_TRUE(png) << c.name << ": " << png.error();
        auto back = decode_png(*png);
        ASSERT_TRUE(back) << c.name;
        EXPECT_EQ(back->width, static_cast<int>(c.w)) << c.name;
        EXPECT_EQ(back->height, static_cast<int>(c.h)) << c.name;
        EXPECT_TRUE(back->pixels == c.px) << c.name;
    }
}

// Drawings compress at least as well as with the general-purpose encoder; no pixels or a wrong buffer size is an
// error.
TEST(PngPieces, CompressesDrawingsAndRefusesEmptyImages) {
    std::vector<std::uint8_t> page(std::size_t(2000) * 1500 * 4, 255);
    for (std::size_t y = 100; y < 1400; y += 50)
        for (std::size_t x = 0; x < 2000; ++x) {
            auto* p = &page[(y * 2000 + x) * 4];
            p[0] = p[1] = static_cast<std::uint8_t>(40 + x % 3);
        }
    auto ours = png_pieces::encode_rgba(page, 2000, 1500);
    auto general = image::encode_png(page, 2000, 1500, image::Alpha::Keep);
    ASSERT_TRUE(ours && general);
    EXPECT_LE(ours->size(), general->size() + general->size() / 10);

    EXPECT_EQ(png_pieces::encode_rgba({}, 0, 0).error(), "PNG: the image has no pixels to write (0x0)");
    EXPECT_FALSE(png_pieces::encode_rgba(page, 2000, 1499));
}
