// Characters the embedded fonts lack (Chinese, Japanese, Korean) are drawn from a system font that fontconfig
// finds, added to the fonts as they first appear; where the system has no such font the window keeps its
// fonts. Needs a CJK font installed (the set-up installs one); tests that need it skip without.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include <imgui.h>

#include "app/system_fonts.hpp"
#include "app/theme.hpp"
#include "core/sidecar.hpp"
#include "headless.hpp"
#include "left_shell.hpp"
#include "x11_probe.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

namespace x11 = plenk::test::x11;

// Chinese, Japanese kana and Korean Hangul.
constexpr char32_t kHan = 0x4E2D, kKana = 0x3042, kHangul = 0xD55C;
// A noncharacter: no font has it.
constexpr char32_t kNone = 0xFDD0;

bool system_has_cjk() {
    const char32_t c[] = {kHan};
    return !plenk::system_fonts::covering(c).empty();
}

}  // namespace

TEST(SystemFonts, GiveEachCharacterToOneReadableFaceAndLeaveOutWhatNoFontHas) {
    if (!system_has_cjk()) GTEST_SKIP() << "no CJK font installed";
    const std::vector<char32_t> wanted = {kHan, kKana, kHangul, kNone, U'é'};
    const auto faces = plenk::system_fonts::covering(wanted);
    ASSERT_FALSE(faces.empty());
    std::multiset<char32_t> given;
    for (const auto& f : faces) {
        EXPECT_TRUE(fs::is_regular_file(f.file)) << f.file;
        EXPECT_GE(f.index, 0);
        EXPECT_FALSE(f.chars.empty());
        given.insert(f.chars.begin(), f.chars.end());
    }
    for (char32_t c : {kHan, kKana, kHangul, U'é'}) EXPECT_EQ(given.count(c), 1u) << std::hex << static_cast<unsigned>(c);
    EXPECT_EQ(given.count(kNone), 0u);
    EXPECT_TRUE(plenk::system_fonts::covering({}).empty());
}

TEST(SystemFonts, AFaceIsReadAsTheToolkitReadsItAndAnUnreadableOneDrawsNothing) {
    const char32_t han[] = {kHan};
    const auto faces = plenk::system_fonts::covering(han);
    if (faces.empty()) GTEST_SKIP() << "no CJK font installed";
    const std::string font = plenk::test::read_text(faces[0].file);
    const std::string garbage(4096, 'x');
    struct Case {
        const char* name;
        std::string_view data;
        int index;
        std::size_t drawn;
    };
    const Case cases[] = {{"the face fontconfig names", font, faces[0].index, 1},
                          {"a face the file does not hold", font, 64, 0},
                          {"no font at all", garbage, 0, 0},
                          {"nothing", {}, 0, 0}};
    for (const Case& c : cases) {
        const std::vector<char32_t> wanted = {kHan, kNone};
        EXPECT_EQ(plenk::system_fonts::drawn(c.data, c.index, wanted).size(), c.drawn) << c.name;
    }
}

TEST(Glyphs, MissingCharactersAreAddedToEveryFamilyOnceBetweenFrames) {
    plenk::test::Headless ui;
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    plenk::theme::install_fonts(atlas);
    using plenk::theme::Family;
    // Text the fonts have asks for nothing.
    plenk::theme::want_glyphs("Doors 12'-6\" \u00e9t\u00e9 \u2026");
    EXPECT_FALSE(plenk::theme::grow_fonts(atlas));
    // A character no font has is looked up once and leaves the fonts as they are.
    const auto before = plenk::theme::fonts_generation();
    plenk::theme::want_glyphs("\uFDD0");
    EXPECT_FALSE(plenk::theme::grow_fonts(atlas));
    EXPECT_EQ(plenk::theme::fonts_generation(), before);
    EXPECT_EQ(plenk::theme::font(Family::Proportional, 13)->FindGlyphNoFallback(0xFDD0), nullptr);

    if (!system_has_cjk()) GTEST_SKIP() << "no CJK font installed";
    plenk::theme::want_glyphs("Room \u4E2D\u3042\uD55C");
    ASSERT_TRUE(plenk::theme::grow_fonts(atlas));
    EXPECT_NE(plenk::theme::fonts_generation(), before);
    for (Family f : {Family::Proportional, Family::Medium, Family::Semibold, Family::Bold, Family::Icons,
                     Family::Monospace}) {
        for (ImWchar c : {ImWchar(kHan), ImWchar(kKana), ImWchar(kHangul)}) {
            EXPECT_NE(plenk::theme::font(f, 13)->FindGlyphNoFallback(c), nullptr)
                << static_cast<int>(f) << " " << std::hex << c;
        }
    }
    // Already there: nothing more to do.
    plenk::theme::want_glyphs("\u4E2D\u3042");
    EXPECT_FALSE(plenk::theme::grow_fonts(atlas));
    // The icons and the embedded text glyphs are still there.
    EXPECT_NE(plenk::theme::font(Family::Proportional, 13)->FindGlyphNoFallback(U'A'), nullptr);
}

TEST(GlyphsWindow, AMarkupTextInCjkIsDrawnWithItsOwnGlyphsNotQuestionMarks) {
    if (!system_has_cjk()) GTEST_SKIP() << "no CJK font installed";
    if (x11::kQuorbel.empty()) GTEST_SKIP() << "the desktop program is not built";
    if (auto t = x11::missing_tool()) GTEST_SKIP() << *t << " is not installed";
    plenk::test::TempDir tmp;
    const fs::path pdf = tmp.path() / "notes.pdf";
    x11::write_plain_page(pdf);
    // The same number of characters twice: once in CJK, once as the question marks a font without them draws.
    plenk::TakeoffData d;
    auto note = [&](const char* id, double y, const char* text) {
        plenk::Annotation a{.id = id, .page = 1, .kind = plenk::AnnotationKind::Text,
                            .points = {{0.1, y}, {0.7, y + 0.08}}};
        a.text = text;
        a.style.font_size = 24;
        a.style.stroke = "#000000";
        d.annotations.push_back(a);
    };
    note("cjk", 0.2, "\u4E2D\u6587\u65E5\u672C\u8A9E\uD55C\uAD6D");
    note("marks", 0.45, "???????");
    ASSERT_TRUE(plenk::sidecar::save(pdf, d).has_value());

    // Where the two notes are, from the same window's frames without a screen.
    plenk::Vec2 cjk_at, marks_at;
    float width = 0, height = 0;
    {
        plenk::test::LeftShell s;
        ImGui::GetIO().DisplaySize = ImVec2(1440, 900);
        s.open(pdf);
        for (int i = 0; i < 100 && s.frame().settling; ++i) {
        }
        const plenk::OpenDoc& tab = s.era.docs.at(0);
        cjk_at = tab.to_screen(0.1, 0.2);
        marks_at = tab.to_screen(0.1, 0.45);
        const plenk::Vec2 end = tab.to_screen(0.7, 0.28);
        width = end.x - cjk_at.x;
        height = end.y - cjk_at.y;
    }
    ASSERT_GT(width, 100);
    ASSERT_GT(height, 20);

    x11::Display display;
    ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
    fs::create_directories(tmp.path() / "data" / "Quorbel");
    plenk::test::write_text(tmp.path() / "data" / "Quorbel" / "settings.json", "{\"theme\": \"Light\"}");
    plenk::test::write_text(tmp.path() / "data" / "Quorbel" / "window.ini", "[Quorbel][Window]\nSize=1440,900\n");
    auto app = x11::start_quorbel(tmp.path(), {pdf.string()});
    std::string why;
    const std::string id = x11::wait_for_window(*app, &why);
    ASSERT_FALSE(id.empty()) << why;

    const int w = static_cast<int>(width), h = static_cast<int>(height);
    auto ink = [&](const plenk::RgbaImage& img, plenk::Vec2 at) {
        return x11::count_near(img, static_cast<int>(at.x), static_cast<int>(at.y), static_cast<int>(at.x) + w,
                               static_cast<int>(at.y) + h, {0, 0, 0, 255}, 110);
    };
    // Pixels of the two boxes that differ clearly, box against box.
    auto differing = [&](const plenk::RgbaImage& img) {
        int n = 0;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const auto a = x11::pixel(img, static_cast<int>(cjk_at.x) + x, static_cast<int>(cjk_at.y) + y);
                const auto b = x11::pixel(img, static_cast<int>(marks_at.x) + x, static_cast<int>(marks_at.y) + y);
                n += !x11::similar(a, b, 60);
            }
        }
        return n;
    };
    const plenk::RgbaImage img = x11::shot_until(id, "glyphs-cjk-note", tmp.path(), [&](const plenk::RgbaImage& i) {
        return i.width == 1440 && i.height == 900 && ink(i, marks_at) > 50 && differing(i) > 200;
    }, 20s);
    x11::stop(*app);
    ASSERT_EQ(img.width, 1440);
    // Both notes are drawn, and the CJK one is not the question marks: its own, denser glyphs.
    EXPECT_GT(ink(img, marks_at), 50);
    EXPECT_GT(ink(img, cjk_at), ink(img, marks_at));
    EXPECT_GT(differing(img), 200);
}
