/*
 * Checks the theme's colour parsing, font sizes, light and dark palettes and control height, and
 * the decoding of the embedded window icon. The tests that need fonts or style create a Headless
 * first and then install the fonts into the atlas of ImGui's current IO, since the later lookups
 * and the default font depend on it. The colour, palette and icon tests use no such setup.
 */
#include <gtest/gtest.h>

#include <tuple>

#include "app/theme.hpp"
#include "headless.hpp"

namespace {

using plenk::Rgba;

TEST(Hex, ReadsColourTextsLeniently) {
    // Two digits make a channel, and a missing, lone or unreadable piece reads as 255: "#12345"
    // gives 0x12 = 18, 0x34 = 52 and, for the leftover 5, 255. Three digits are doubled instead,
    // so "#abc" is AA BB CC. Digits past the sixth are ignored.
    const std::pair<const char*, Rgba> cases[] = {
        {"#E8531A", {232, 83, 26, 255}},
        {"E8531A", {232, 83, 26, 255}},
        {"##e8531a", {232, 83, 26, 255}},
        {"#abc", {170, 187, 204, 255}},
        {"#a", {255, 255, 255, 255}},
        {"#12", {18, 255, 255, 255}},
        {"#12345", {18, 52, 255, 255}},
        {"#1234567", {18, 52, 86, 255}},
        {"#zz0000", {255, 0, 0, 255}},
        {"", {255, 255, 255, 255}},
        {"#a\xc3\xa9", {170, 255, 255, 255}},        // three bytes but a two-byte character: pieces
        {"\xc3\xa9\x31\x32\x33\x34", {255, 18, 52, 255}},  // a piece splitting a character reads as ff
        {"#1\xc3\xa9", {17, 255, 255, 255}},  // three bytes: the short form
    };
    for (const auto& [text, want] : cases) {
        Rgba got = plenk::theme::hex(text);
        EXPECT_EQ(got, want) << '"' << text << "\" gave " << int(got.r) << "," << int(got.g) << "," << int(got.b);
    }
}

TEST(TextStyles, FontsComeInTheSizesOfTheTextStyles) {
    plenk::test::Headless ui;
    plenk::theme::install_fonts(*ImGui::GetIO().Fonts);
    using plenk::theme::Family;
    const std::tuple<const char*, Family, float> styles[] = {
        {"small", Family::Proportional, 11}, {"body", Family::Proportional, 13},
        {"monospace", Family::Monospace, 12}, {"heading", Family::Semibold, 16}};
    for (const auto& [name, family, size] : styles) {
        ImFont* f = plenk::theme::font(family, size);
        ASSERT_NE(f, nullptr) << name;
        EXPECT_EQ(f->FontSize, size) << name;
    }
    EXPECT_EQ(ImGui::GetIO().FontDefault->FontSize, 13.0f);
}

TEST(PaletteSets, LightAndDarkDifferWhereTheLookNeedsIt) {
    const auto& l = plenk::Palette::light();
    const auto& d = plenk::Palette::dark_set();
    EXPECT_FALSE(l.dark);
    EXPECT_TRUE(d.dark);
    EXPECT_EQ(l.surface, plenk::rgb(0xFFFFFF));
    EXPECT_EQ(d.surface, plenk::rgb(0x131C2B));
    // The accent tint is stored with straight alpha: premultiplied 2E 10 05 2E is the accent at alpha 46.
    EXPECT_EQ(l.accent_soft.a, 0x2E);
    // Undoing the premultiplication gives 0x2E * 255 / 0x2E = 255; a premultiplied red would read
    // 46 here.
    EXPECT_EQ(l.accent_soft.r, 255);
}

}  // namespace

#include "app/image.hpp"

namespace {

TEST(WindowIcon, TheEmbeddedIconDecodesToRgba) {
    auto icon = plenk::window_icon();
    ASSERT_TRUE(icon.has_value());
    EXPECT_EQ(icon->width, 128);
    EXPECT_EQ(icon->height, 128);
    // Four bytes a pixel with no padding between rows: 65536 in all.
    EXPECT_EQ(icon->pixels.size(), 128u * 128u * 4u);
    EXPECT_FALSE(plenk::decode_png(std::span<const unsigned char>()).has_value());
}

}  // namespace

namespace {

TEST(Look, ControlsOnTheBodyLineAreAtLeast26PointsHigh) {
    plenk::test::Headless ui;
    plenk::theme::install_fonts(*ImGui::GetIO().Fonts);
    for (const bool dark : {false, true}) {
        // The style is read after each apply, so both themes are measured. With the 13-point
        // default font, the vertical padding must be at least 6.5: 13 + 2 * 6.5 = 26.
        plenk::theme::apply(dark);
        const ImGuiStyle& style = ImGui::GetStyle();
        EXPECT_EQ(style.FramePadding.x, 10.0f);
        // The toolkit's frame height: the line of text and the padding above and below it.
        EXPECT_GE(ImGui::GetIO().FontDefault->FontSize + 2 * style.FramePadding.y, 26.0f) << (dark ? "dark" : "light");
    }
}

}  // namespace
