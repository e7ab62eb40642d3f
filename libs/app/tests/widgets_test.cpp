// The shared widgets drawn in headless frames: what they paint and what a click does.
#include <gtest/gtest.h>

#include "app/icons.hpp"
#include "app/theme.hpp"
#include "app/widgets.hpp"
#include "core/utf8.hpp"
#include "headless.hpp"

namespace {

using plenk::Palette;
using plenk::test::has_colour;
using plenk::test::Headless;
using plenk::test::window_list;

// Gives each test a new headless context with the application's fonts and theme, and one
// borderless window to draw in. Tests often draw twice: the first frame finds out where an item
// lies, and later ones put the pointer there.
class Widgets : public ::testing::Test {
protected:
    Headless ui;
    const Palette& p = Palette::dark_set();
    void SetUp() override {
        // The fonts go in before the first frame, because drawing and text measuring need the
        // finished atlas.
        plenk::theme::install_fonts(*ImGui::GetIO().Fonts);
        plenk::theme::apply(true);
    }
    // Draws `body` in a window at the top-left corner.
    void frame(const std::function<void()>& body) {
        ui.frame([&] {
            // A fixed place and size keep item positions the same from frame to frame, so
            // coordinates taken in one frame are still right in the next.
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(800, 300));
            ImGui::Begin("w", nullptr, ImGuiWindowFlags_NoDecoration);
            body();
            ImGui::End();
        });
    }
};

TEST_F(Widgets, TabsUnderlineOnlyTheSelectedTabAndAClickSelects) {
    const std::pair<std::string_view, std::string_view> items[] = {
        {plenk::icons::sigma, "Takeoff"}, {plenk::icons::list, "Properties"}, {plenk::icons::sparkles, "AI"}};
    std::size_t selected = 7;  // beyond the list: nothing selected
    ImVec2 first_tab{};
    frame([&] {
        // Read before the tabs are drawn, so it is the top-left corner of the first one.
        first_tab = ImGui::GetCursorScreenPos();
        plenk::widgets::tabs(p, items, selected);
    });
    EXPECT_FALSE(has_colour(window_list("w"), p.accent.packed()));
    EXPECT_EQ(selected, 7u);

    // Press and release need a frame each to count as a click; 12 by 10 points in from the corner
    // lies on the first tab.
    for (bool down : {true, false}) {
        ui.mouse_at(first_tab.x + 12, first_tab.y + 10);
        ui.mouse_down(down);
        frame([&] { plenk::widgets::tabs(p, items, selected); });
    }
    EXPECT_EQ(selected, 0u);
    // With the pointer off the window, the accent found next comes from the selection and not from
    // hovering.
    ui.mouse_at(-100, -100);
    frame([&] { plenk::widgets::tabs(p, items, selected); });
    EXPECT_TRUE(has_colour(window_list("w"), p.accent.packed()));
}

TEST_F(Widgets, IconButtonShowsTheHoverFillOnlyWhenNotActive) {
    for (bool active : {false, true}) {
        SCOPED_TRACE(active);
        ImVec2 at{};
        bool hovered = false;
        // The first round has no position yet and just learns it; the second has the pointer 15
        // points inside the button.
        for (int i = 0; i < 2; ++i) {
            ui.mouse_at(at.x + 15, at.y + 15);
            frame([&] {
                at = ImGui::GetCursorScreenPos();
                hovered = plenk::widgets::icon_button(p, plenk::icons::ruler, "Measure", active).hovered;
            });
        }
        EXPECT_TRUE(hovered);
        // An active button shows the accent and keeps it under the pointer, so the two colours
        // swap places between the rounds.
        EXPECT_EQ(has_colour(window_list("w"), p.hover.packed()), !active);
        EXPECT_EQ(has_colour(window_list("w"), p.accent.packed()), active);
    }
}

TEST_F(Widgets, ATransparentSwatchKeepsItsFaintOutline) {
    // The fill has alpha 0 and paints nothing visible; the outline is black at alpha 40, so the
    // swatch can still be found.
    frame([&] { plenk::widgets::swatch(plenk::Rgba{0, 0, 0, 0}, 14); });
    EXPECT_TRUE(has_colour(window_list("w"), plenk::Rgba{0, 0, 0, 40}.packed()));
}

TEST_F(Widgets, PrimaryButtonIsAccentFilledAndAtLeast28High) {
    ImVec2 size{};
    frame([&] {
        plenk::widgets::primary_button(p, "Calibrate");
        // Must follow the button directly, as it returns the size of the last item.
        size = ImGui::GetItemRectSize();
    });
    EXPECT_GE(size.y, 28.0f);
    EXPECT_TRUE(has_colour(window_list("w"), p.accent_fill.packed()));
}

TEST_F(Widgets, PrimaryButtonKeepsItsAccentFillUnderThePointer) {
    ImVec2 centre{};
    frame([&] {
        plenk::widgets::primary_button(p, "Calibrate");
        const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
        centre = ImVec2((a.x + b.x) / 2, (a.y + b.y) / 2);
    });
    ui.mouse_at(centre.x, centre.y);
    bool hovered = false;
    // Two frames, so that the hover is settled by the time the result and the colours are read.
    for (int i = 0; i < 2; ++i) frame([&] { hovered = plenk::widgets::primary_button(p, "Calibrate").hovered; });
    ASSERT_TRUE(hovered);
    EXPECT_TRUE(has_colour(window_list("w"), p.accent_fill.packed()));
    EXPECT_FALSE(has_colour(window_list("w"), p.accent_hover.packed()));
}

TEST(SectionLabel, UpperCasesEveryLetter) {
    // Some literals are split because a hex escape takes in all hex digits that follow: "\xbcber"
    // would read on into "be". A byte that is not valid UTF-8, such as 0xff, passes through
    // unchanged while the letters around it are still converted.
    const std::pair<const char*, const char*> cases[] = {
        {"Layers", "LAYERS"},
        {"Ebenen \xc3\xbc" "ber", "EBENEN \xc3\x9c" "BER"},            // u with diaeresis
        {"\xc3\xa9tage 2", "\xc3\x89TAGE 2"},                         // e with acute
        {"\xce\xb1\xce\xb2", "\xce\x91\xce\x92"},                     // Greek alpha beta
        {"bad \xff byte", "BAD \xff BYTE"},
        {"", ""},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(plenk::widgets::upper_case(text), want) << text;
}

TEST_F(Widgets, EmptyStateLeaves24PointsAboveAndBelow) {
    float before = 0, after = 0;
    frame([&] {
        before = ImGui::GetCursorPosY();
        // The hint is short so that it takes a single line. The fixed parts then add up to 109.5
        // points, and the item spacing comes on top.
        plenk::widgets::empty_state(p, plenk::icons::files, "No markups yet", "Short.");
        after = ImGui::GetCursorPosY();
    });
    // 24, icon 28, 6, title 13.5, 2, one line of 12, the item spacing after the block, 24.
    const float spacing = ImGui::GetStyle().ItemSpacing.y;
    // The toolkit puts items on whole points, so the half point of the title may go.
    EXPECT_NEAR(after - before, 24 + 28 + 6 + 13.5f + 2 + 12 + spacing + 24, 0.5f);
}

TEST_F(Widgets, EmptyStateAndLabelsDrawTheirIconsAndTexts) {
    frame([&] {
        plenk::widgets::empty_state(p, plenk::icons::files, "No markups yet", "Markups you place show up here.");
        plenk::widgets::section_label(p, "Layers");
        plenk::widgets::hint(p, "Drop PDFs anywhere in this window.");
    });
    const ImDrawList* l = window_list("w");
    EXPECT_TRUE(has_colour(l, p.faint.packed()));
    EXPECT_TRUE(has_colour(l, p.text.packed()));
    EXPECT_TRUE(has_colour(l, p.muted.packed()));
    // The icon glyph is in the atlas of the icon family.
    unsigned int cp = 0;
    // The icons are UTF-8 strings, while glyphs are looked up by code point, so the first
    // character is decoded.
    ImTextCharFromUtf8(&cp, plenk::icons::files, nullptr);
    // The lookup without fallback returns null for a missing glyph; the ordinary one would return
    // a replacement and hide the gap.
    EXPECT_NE(plenk::theme::font(plenk::theme::Family::Icons, 28)->FindGlyphNoFallback(static_cast<ImWchar>(cp)),
              nullptr);
    // Text fonts carry the icons too, so a glyph can be mixed into any label.
    EXPECT_NE(plenk::theme::font(plenk::theme::Family::Semibold, 13)->FindGlyphNoFallback(static_cast<ImWchar>(cp)),
              nullptr);
}

}  // namespace

TEST_F(Widgets, EllipsizedCutsBetweenCharactersToTheWidthAndKeepsWhatFits) {
    ImFont* f = plenk::theme::font(plenk::theme::Family::Proportional, 12);
    auto width = [&](const std::string& s) { return f->CalcTextSizeA(12, FLT_MAX, 0, s.c_str()).x; };
    const std::string text = "Größe \u2014 Zoë\u2019s drawing \u00b7 sheet A-101";
    // A width that is exactly enough counts as fitting, so nothing is cut.
    EXPECT_EQ(plenk::widgets::ellipsized(f, 12, text, width(text)), text);
    // From too narrow even for the ellipsis up to one point short of the full text.
    for (float w : {1.0f, 20.0f, 41.5f, 60.0f, width(text) - 1}) {
        SCOPED_TRACE(w);
        const std::string cut = plenk::widgets::ellipsized(f, 12, text, w);
        // The ellipsis takes three bytes in UTF-8. The assertion stops the test before size() - 3
        // could wrap around on a shorter string.
        ASSERT_GE(cut.size(), 3u);
        EXPECT_EQ(cut.substr(cut.size() - 3), "\u2026");
        // Whole characters of the text, then the ellipsis, within the width unless only the ellipsis is left.
        const std::string kept = cut.substr(0, cut.size() - 3);
        // Searching backwards from position 0 can match at the start alone, so this tests for a
        // prefix.
        EXPECT_EQ(text.rfind(kept, 0), 0u);
        // A cut inside a two-byte letter such as ö would leave half of it behind and fail here.
        EXPECT_TRUE(plenk::utf8::valid(kept));
        if (!kept.empty()) {
            EXPECT_LE(width(cut), w);
        }
    }
}

TEST_F(Widgets, ADelayedTooltipShowsOnAPlainLabelOnceThePointerHasRested) {
    ImVec2 at{};
    auto shown = [] {
        int n = 0;
        // Windows from earlier frames stay in this list, so Active is checked along with the
        // tooltip flag.
        for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) n += w->Active && (w->Flags & ImGuiWindowFlags_Tooltip) ? 1 : 0;
        return n;
    };
    // The tooltip belongs to the item drawn just before it, so the label must come first.
    auto draw = [&] {
        at = ImGui::GetCursorScreenPos();
        ImGui::TextUnformatted("Saved");
        plenk::widgets::delayed_tooltip("Takeoff saved next to the PDF");
    };
    // Finds the label's position; the pointer moves onto it afterwards, so the resting time starts
    // with the next frame.
    frame(draw);
    ui.mouse_at(at.x + 5, at.y + 5);
    frame(draw);
    EXPECT_EQ(shown(), 0);  // not at once
    for (int i = 0; i < 30; ++i) frame(draw);  // half a second at 60 frames a second
    EXPECT_EQ(shown(), 1);
}
