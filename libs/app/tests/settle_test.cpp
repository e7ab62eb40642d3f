// The frames the toolkit needs after a frame before its picture stands still: a dialog opened without further
// input ends centred, its own size and with the window behind it dimmed, and the window idles again afterwards;
// a window whose layout never stands still is given up on; the release notes take the height of their markdown.
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/settle.hpp"
#include "app/update_view.hpp"
#include "headless.hpp"
#include "left_shell.hpp"

using namespace plenk;
using plenk::test::Headless;
using plenk::test::LeftShell;

namespace {

// What the program's window loop does after a frame without further input: another frame at once while the
// frame says it settles, and one after the asked delay while that is a fade step; how many frames that took.
template <class Frame>
int frames_until_still(Frame frame) {
    for (int n = 1; n <= 200; ++n) {
        const FrameIO io = frame();
        const bool fade_step = io.repaint_after && *io.repaint_after <= LayoutSettle::kFadeStep;
        if (!io.settling && !fade_step) return n;
    }
    return 200;
}

ImGuiWindow* modal() {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    return g.OpenPopupStack.empty() ? nullptr : g.OpenPopupStack.back().Window;
}

}  // namespace

TEST(LayoutSettle, ADialogOpenedWithoutFurtherInputEndsCentredAndDimmedAndTheWindowIdlesAgain) {
    LeftShell s;
    frames_until_still([&] { return s.frame(); });
    for (const Dialog& d : {Dialog{dialog::About{}}, Dialog{dialog::Shortcuts{}}}) {
        SCOPED_TRACE(dialog_title(d));
        // Opened as a menu entry or a key opens it: the frame sets it, nothing moves afterwards.
        s.era.dialog = d;
        const int frames = frames_until_still([&] { return s.frame(); });
        // More than the two frames an idle window used to draw after an input.
        EXPECT_GT(frames, 2);
        ImGuiWindow* w = modal();
        ASSERT_NE(w, nullptr);
        EXPECT_NEAR(w->Pos.x + w->Size.x / 2, 720, 1);
        EXPECT_NEAR(w->Pos.y + w->Size.y / 2, 450, 1);
        EXPECT_NEAR(w->Size.x, dialog_width(d) + 2 * 18, 1);
        EXPECT_EQ(ImGui::GetCurrentContext()->DimBgRatio, 1.0f);
        // Nothing moves any more: no further frame is asked for.
        const FrameIO still = s.frame();
        EXPECT_FALSE(still.settling);
        EXPECT_FALSE(still.repaint_after.has_value());

        // Escape closes it; the dimming fades out and the window idles.
        s.press(test::kEscapeKey);
        EXPECT_FALSE(s.era.dialog.has_value());
        frames_until_still([&] { return s.frame(); });
        EXPECT_EQ(ImGui::GetCurrentContext()->DimBgRatio, 0.0f);
        EXPECT_FALSE(s.frame().settling);
    }
}

TEST(LayoutSettle, AStillLayoutAsksForNothingAndOneThatNeverStandsStillIsGivenUp) {
    Headless ui;
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    LayoutSettle settle;
    int drift = 0;
    bool moving = false;
    auto frame = [&] {
        FrameIO io;
        ui.frame([&] {
            ImGui::SetNextWindowPos(ImVec2(moving ? static_cast<float>(++drift % 50) : 10.0f, 10));
            ImGui::SetNextWindowSize(ImVec2(100, 100));
            ImGui::Begin("drifting");
            ImGui::End();
            settle.after_frame(io);
        });
        return io;
    };
    ui.mouse_at(300, 300);
    EXPECT_TRUE(frame().settling);  // the window appeared
    EXPECT_FALSE(frame().settling);
    EXPECT_FALSE(frame().settling);

    moving = true;
    int asked = 0;
    for (int i = 0; i < 3 * LayoutSettle::kMostFrames; ++i) asked += frame().settling ? 1 : 0;
    EXPECT_EQ(asked, LayoutSettle::kMostFrames);
    // Input starts a new round.
    ui.mouse_at(310, 300);
    EXPECT_TRUE(frame().settling);
}

TEST(UpdateWindow, TheNotesTakeTheHeightOfTheirMarkdownUpTo360Points) {
    Headless ui;
    theme::install_fonts(*ImGui::GetIO().Fonts);
    theme::apply(true);
    const Palette& p = Palette::dark_set();
    LayoutSettle settle;
    std::string lines;
    for (int i = 0; i < 40; ++i) lines += "- Faster page renders on large sheets\n";
    const std::vector<std::string> releases{"## What's new\n\n- **Faster** renders\n- Calmer toolbar\n\n```\ncode\n```",
                                            "# Heading\n\nOne line.", lines};
    for (const std::string& notes : releases) {
        SCOPED_TRACE(notes.substr(0, 20));
        updates::Release r;
        r.version = "0.0.3";
        r.notes = notes;
        frames_until_still([&] {
            FrameIO io;
            ui.frame([&] {
                update_view::notes_window(p, r);
                settle.after_frame(io);
            });
            return io;
        });
        ImGuiWindow* child = nullptr;
        for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
            if (w->Active && std::string_view(w->Name).find("/notes_") != std::string_view::npos) child = w;
        }
        ASSERT_NE(child, nullptr);
        const float content = child->ContentSize.y;
        if (content <= 360) {
            // All of it shown, without a scroll bar and without a gap below.
            EXPECT_NEAR(child->Size.y, content, 1);
            EXPECT_EQ(child->ScrollMax.y, 0);
        } else {
            EXPECT_EQ(child->Size.y, 360);
            EXPECT_GT(child->ScrollMax.y, 0);
        }
    }
}
