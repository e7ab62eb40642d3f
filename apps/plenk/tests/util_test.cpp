// The helpers behind the handlers: clipping trace texts, reading regions, JSON numbers and image files.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <png.h>

#include "run_plenk.hpp"
#include "util.hpp"

using namespace plenk::cli;

namespace {

TEST(ShortText, ClipsByCharactersNotBytes) {
    // The limit is inclusive: 200 characters at a limit of 200 come back unchanged, and the 201st
    // is what brings the cut and the ellipsis.
    std::string a200(200, 'a');
    EXPECT_EQ(short_text(a200, 200), a200);
    EXPECT_EQ(short_text(a200 + "b", 200), a200 + "\u2026");
    std::string umlauts;
    for (int i = 0; i < 160; ++i) umlauts += "\u00e4";  // two bytes each
    // 160 characters here are 320 bytes, so a limit applied to bytes would clip this text.
    EXPECT_EQ(short_text(umlauts, 160), umlauts);
    // The cut falls after byte 6, between two characters; a cut at byte 3 would split the second
    // umlaut.
    std::string clipped = short_text(umlauts, 3);
    EXPECT_EQ(clipped, "\u00e4\u00e4\u00e4\u2026");
    EXPECT_EQ(short_text("", 0), "");
    // The ellipsis comes on top of the limit, so a clipped text is max + 1 characters long, even
    // when max is 0.
    EXPECT_EQ(short_text("x", 0), "\u2026");
}

TEST(Region, AbsentIsTheWholePage) {
    // The expected values are the default member values of Region, so changing those defaults
    // changes what a missing region means.
    auto r = region(std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->x, 0);
    EXPECT_EQ(r->y, 0);
    EXPECT_EQ(r->w, 1);
    EXPECT_EQ(r->h, 1);
}

TEST(Region, ReadsFourNumbersWithBlanksSignsAndExponents) {
    // Each part is trimmed before it is parsed, and the plus sign is stripped by hand because
    // std::from_chars does not accept one.
    auto r = region(std::string(" 0.25 , -1e-1,+0.5,  2E0 "));
    ASSERT_TRUE(r) << r.error();
    EXPECT_DOUBLE_EQ(r->x, 0.25);
    EXPECT_DOUBLE_EQ(r->y, -0.1);
    EXPECT_DOUBLE_EQ(r->w, 0.5);
    EXPECT_DOUBLE_EQ(r->h, 2.0);
    // Region values are only parsed, not checked for range: zero sizes pass here, as do the
    // negative y and the height of 2 above.
    auto zero = region(std::string("0,0,0,0"));
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->w, 0);
}

TEST(Region, EveryMalformedTextGivesOneMessageQuotingItWhole) {
    // Each text fails for its own reason. A trailing comma adds an empty fifth part, "0x1" stops
    // parsing at the x, "inf" and "nan" parse but are not finite, "1e999" overflows, and "++1"
    // still has a sign after the first plus is removed.
    for (std::string text : {"0,0,1", "0,0,1,1,1", "0,0,1,1,", "a,b,c,d", "", " 0,0,1,x ", "0x1,0,1,1", "inf,0,1,1",
                             "nan,0,1,1", "1e999,0,1,1", "0,,1,1", "++1,0,1,1"}) {
        auto r = region(text);
        ASSERT_FALSE(r) << text;
        // The message holds the text as given, so the blanks around " 0,0,1,x " must survive
        // although the parts themselves are trimmed.
        EXPECT_EQ(r.error(), "bad region '" + text + "' (want x,y,w,h)");
    }
}

TEST(JsonNumber, ShortestRoundTripWithPointZeroForWholeNumbers) {
    EXPECT_EQ(json_number(0.0), "0.0");
    EXPECT_EQ(json_number(1.0), "1.0");
    EXPECT_EQ(json_number(0.1), "0.1");
    // This is the double next to 0.3, so all 17 digits are needed to read back the same value.
    EXPECT_EQ(json_number(0.30000000000000004), "0.30000000000000004");
    EXPECT_EQ(json_number(-2.5), "-2.5");
    // JSON has no literal for NaN or infinity, hence null.
    EXPECT_EQ(json_number(std::numeric_limits<double>::quiet_NaN()), "null");
    EXPECT_EQ(json_number(INFINITY), "null");
    double tiny = 1e-7;
    EXPECT_EQ(std::stod(json_number(tiny)), tiny);
    // The exponent carries no padding zeros and no plus sign: those would not be the shortest form.
    EXPECT_EQ(json_number(1e-7), "1e-7");
    EXPECT_EQ(json_number(2.5e-10), "2.5e-10");
    EXPECT_EQ(json_number(-3e-6), "-3e-6");
    // A whole number in exponent form gets no ".0"; that suffix belongs to the plain notation
    // only.
    EXPECT_EQ(json_number(1e22), "1e22");
    EXPECT_EQ(json_number(1.5e300), "1.5e300");
}

TEST(JsonString, EscapesQuotesBackslashesAndControls) {
    EXPECT_EQ(json_string("a\"b\\c\n\t\x01\u00e9"), "\"a\\\"b\\\\c\\n\\t\\u0001\u00e9\"");
}

TEST(Pad, CountsCharacters) {
    EXPECT_EQ(pad("ab", 4, true), "ab  ");
    EXPECT_EQ(pad("ab", 4, false), "  ab");
    // Two characters in four bytes still need one blank to reach width 3; counting bytes would add
    // none.
    EXPECT_EQ(pad("\u00e4\u00e4", 3, true), "\u00e4\u00e4 ");
    // A text wider than the column is kept whole, never cut.
    EXPECT_EQ(pad("abcdef", 4, true), "abcdef");
}

// RGBA pixels with one alpha throughout. Red and green grow by 28 and 12 a pixel, modulo 256, so
// the pattern repeats every 64 pixels. The first pixel is (0, 0, 200), which keeps any such image
// from counting as grey.
std::vector<std::uint8_t> test_image(std::uint32_t w, std::uint32_t h, std::uint8_t alpha = 255) {
    // The cast comes first so that the whole product is computed as size_t rather than in 32 bits.
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
    for (std::size_t i = 0; i < px.size(); i += 4) {
        px[i] = static_cast<std::uint8_t>(i * 7);
        px[i + 1] = static_cast<std::uint8_t>(i * 3);
        px[i + 2] = 200;
        px[i + 3] = alpha;
    }
    return px;
}

// Reads a big-endian number, the byte order of PNG. Each char goes through uint8_t first, since a
// signed char of 0x80 or more would otherwise spread its sign over the higher bytes. The caller
// must make sure that at + 3 is inside the string.
std::uint32_t be32(const std::string& s, std::size_t at) {
    return (std::uint32_t(std::uint8_t(s[at])) << 24) | (std::uint32_t(std::uint8_t(s[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint32_t(std::uint8_t(s[at + 3]));
}
// The little-endian counterpart, for BMP headers, with the same precondition.
std::uint32_t le32(const std::string& s, std::size_t at) {
    return std::uint32_t(std::uint8_t(s[at])) | (std::uint32_t(std::uint8_t(s[at + 1])) << 8) |
           (std::uint32_t(std::uint8_t(s[at + 2])) << 16) | (std::uint32_t(std::uint8_t(s[at + 3])) << 24);
}

TEST(SaveImage, FormatFollowsTheExtension) {
    plenk::test::TempDir dir;
    auto px = test_image(37, 11);
    ASSERT_TRUE(save_image((dir / "a.png").string(), px, 37, 11));
    // The upper-case extension checks that the format is chosen regardless of case.
    ASSERT_TRUE(save_image((dir / "a.JPG").string(), px, 37, 11));
    ASSERT_TRUE(save_image((dir / "a.jpeg").string(), px, 37, 11));
    ASSERT_TRUE(save_image((dir / "a.bmp").string(), px, 37, 11));
    ASSERT_TRUE(save_image((dir / "a.tiff").string(), px, 37, 11));

    auto png = plenk::test::read_file(dir / "a.png");
    EXPECT_EQ(png.substr(1, 3), "PNG");
    // The 8-byte signature and the 4-byte length and type of the IHDR chunk come first, which puts
    // the width at 16 and the height at 20.
    EXPECT_EQ(be32(png, 16), 37u);
    EXPECT_EQ(be32(png, 20), 11u);
    EXPECT_EQ(plenk::test::read_file(dir / "a.JPG").substr(0, 3), "\xFF\xD8\xFF");
    auto bmp = plenk::test::read_file(dir / "a.bmp");
    EXPECT_EQ(bmp.substr(0, 2), "BM");
    // The 14-byte file header and the 4-byte size field of the info header precede the width.
    EXPECT_EQ(le32(bmp, 18), 37u);
    EXPECT_EQ(le32(bmp, 22), 11u);
    // 54 is the 14-byte file header plus the 40-byte info header; the file has 54 + 1232 = 1286
    // bytes.
    EXPECT_EQ(bmp.size(), 54u + 112u * 11u);  // rows of 37*3 bytes padded to 112
    auto tif = plenk::test::read_file(dir / "a.tiff");
    // The length is given because the signature ends in a NUL, at which a plain literal would stop
    // after three characters.
    EXPECT_EQ(tif.substr(0, 4), std::string("II*\0", 4));
}

TEST(SaveImage, ATranslucentPngKeepsItsAlpha) {
    plenk::test::TempDir dir;
    ASSERT_TRUE(save_image((dir / "t.png").string(), test_image(4, 4, 128), 4, 4));
    auto png = plenk::test::read_file(dir / "t.png");
    // The colour type is byte 25, after the width, the height and one byte of bit depth.
    EXPECT_EQ(png[25], 6) << "colour type RGBA";
    ASSERT_TRUE(save_image((dir / "o.png").string(), test_image(4, 4), 4, 4));
    EXPECT_EQ(plenk::test::read_file(dir / "o.png")[25], 2) << "colour type RGB";
    std::vector<std::uint8_t> grey(4 * 4 * 4, 255);
    // Pixel 5 becomes a dark grey with equal channels: an opaque image whose pixels are all grey
    // must be stored with one sample a pixel.
    grey[4 * 5] = grey[4 * 5 + 1] = grey[4 * 5 + 2] = 17;
    ASSERT_TRUE(save_image((dir / "g.png").string(), grey, 4, 4));
    EXPECT_EQ(plenk::test::read_file(dir / "g.png")[25], 0) << "colour type grey";
}

// Reads a PNG back with libpng as RGBA.
std::vector<std::uint8_t> read_png(const std::filesystem::path& path, std::uint32_t& w, std::uint32_t& h) {
    // libpng wants the structure zeroed and its version set before the read begins.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    // A fatal ASSERT cannot be used in a function that returns a value, so a failure is recorded
    // and the reading goes on.
    EXPECT_TRUE(png_image_begin_read_from_file(&image, path.c_str())) << image.message;
    // Set after the header is read and before PNG_IMAGE_SIZE uses it. libpng converts grey and RGB
    // files to RGBA, so the result compares directly with the pixels that were saved.
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> px(PNG_IMAGE_SIZE(image));
    EXPECT_TRUE(png_image_finish_read(&image, nullptr, px.data(), 0, nullptr)) << image.message;
    w = image.width;
    h = image.height;
    png_image_free(&image);
    return px;
}

TEST(SaveImage, PngReadsBackPixelForPixelAcrossStrips) {
    plenk::test::TempDir dir;
    // Large enough to be cut into several strips; a noisy pattern so that every byte matters.
    for (auto [w, h, alpha] : {std::tuple{1500u, 1400u, 255}, std::tuple{1201u, 999u, 77}, std::tuple{1u, 1u, 255},
                               std::tuple{3u, 5000u, 255}}) {
        auto px = test_image(w, h, static_cast<std::uint8_t>(alpha));
        // Replaces red with bits 13 to 20 of a multiplied index. Without this the pattern would
        // repeat every 64 pixels, and data displaced by that much could go unnoticed.
        for (std::size_t i = 0; i < px.size(); i += 4) px[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
        // The name stays the same in each round, so from the second round on an existing file is
        // replaced.
        auto path = dir / "rt.png";
        ASSERT_TRUE(save_image(path.string(), px, w, h));
        std::uint32_t rw = 0, rh = 0;
        auto back = read_png(path, rw, rh);
        EXPECT_EQ(rw, w);
        EXPECT_EQ(rh, h);
        EXPECT_TRUE(back == px) << w << "x" << h;
    }
}

// A sheet-like image, white with thin lines, letters and hatching that repeat across the whole height: deflate
// matches reach back into the strip before (through each strip's dictionary), in grey and in colour.
TEST(SaveImage, DrawingLikePngReadsBackPixelForPixelAcrossManyStrips) {
    plenk::test::TempDir dir;
    const std::uint32_t w = 1700, h = 2300;  // about fifteen strips
    for (bool colour : {false, true}) {
        std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4, 255);
        // Leaves alpha at 255, so the image stays opaque. In colour, green is halved: 40 gives
        // (40, 20, 40), while 0 stays black. Later strokes overwrite earlier ones.
        auto ink = [&](std::uint32_t x, std::uint32_t y, std::uint8_t v) {
            auto* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
            p[0] = v;
            p[1] = colour ? static_cast<std::uint8_t>(v / 2) : v;
            p[2] = v;
        };
        for (std::uint32_t y = 0; y < h; ++y) {
            for (std::uint32_t x = 100; x < w; x += 211) ink(x, y, 0);                   // walls
            if (y % 97 < 2) for (std::uint32_t x = 0; x < w; ++x) ink(x, y, 40);          // floors
            // The start moves 3 pixels right with each row and wraps at 23, for example 21 in row
            // 7 and 1 in row 8, which draws slanted lines.
            for (std::uint32_t x = (y * 3) % 23; x < 400; x += 23) ink(x, y, 128);        // hatching
            // A block 60 pixels wide and 7 rows high returns every 41 rows, with about 4 of 11
            // pixels inked.
            if (y % 41 < 7) for (std::uint32_t x = 600; x < 660; ++x)                     // a repeated "label"
                if (((x * 7 + y * 13) % 11) < 4) ink(x, y, static_cast<std::uint8_t>((x + y) % 200));
        }
        auto path = dir / "sheet.png";
        ASSERT_TRUE(save_image(path.string(), px, w, h));
        // Checks that the two rounds really produce the two kinds of file, RGB and grey.
        EXPECT_EQ(plenk::test::read_file(path)[25], colour ? 2 : 0);
        std::uint32_t rw = 0, rh = 0;
        auto back = read_png(path, rw, rh);
        ASSERT_EQ(rw, w);
        ASSERT_EQ(rh, h);
        EXPECT_TRUE(back == px) << (colour ? "colour" : "grey");
    }
}

TEST(SaveImage, UnknownExtensionsAndUnwritablePathsFailWithoutAFile) {
    plenk::test::TempDir dir;
    auto px = test_image(2, 2);
    auto none = save_image((dir / "noext").string(), px, 2, 2);
    ASSERT_FALSE(none);
    EXPECT_NE(none.error().find("image format"), std::string::npos);
    auto gif = save_image((dir / "a.gif").string(), px, 2, 2);
    ASSERT_FALSE(gif);
    EXPECT_NE(gif.error().find("'.gif'"), std::string::npos) << gif.error();
    EXPECT_FALSE(std::filesystem::exists(dir / "a.gif"));
    // Error 2 is ENOENT: the folder is missing, and each of the four formats must report that in
    // the same way.
    for (const char* name : {"missing/a.png", "missing/a.jpg", "missing/a.bmp", "missing/a.tif"}) {
        auto r = save_image((dir / name).string(), px, 2, 2);
        ASSERT_FALSE(r) << name;
        EXPECT_NE(r.error().find("(os error 2)"), std::string::npos) << r.error();
    }
    // A directory that already has the image's name must give EISDIR, 21 on Linux, and must still
    // be there afterwards.
    std::filesystem::create_directory(dir / "folder.png");
    auto folder = save_image((dir / "folder.png").string(), px, 2, 2);
    ASSERT_FALSE(folder);
    EXPECT_NE(folder.error().find("os error 21"), std::string::npos) << folder.error();
    EXPECT_TRUE(std::filesystem::is_directory(dir / "folder.png"));
}

TEST(SaveImage, JpegRefusesImagesBeyondItsSizeLimit) {
    plenk::test::TempDir dir;
    // JPEG stores each dimension in 16 bits, so 70000 cannot be represented; a height of 1 keeps
    // the buffer small.
    std::vector<std::uint8_t> px(70000u * 1u * 4u, 255);
    auto r = save_image((dir / "wide.jpg").string(), px, 70000, 1);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("JPEG"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir / "wide.jpg"));
}

}  // namespace
