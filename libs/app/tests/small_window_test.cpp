// The window at its smallest size (960 x 600) and with a drawing that failed to open: dialogs fit the window
// with their buttons in view, the welcome screen shows a scroll bar where it scrolls, and a drawing without
// pages shows no page numbers. Where things are is taken from the window's frames without a screen; the
// desktop program under Xvfb is then driven to them and judged by screenshots.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <imgui.h>
#include <imgui_internal.h>

#include "core/sidecar.hpp"
#include "left_shell.hpp"
#include "lock_holder.hpp"
#include "x11_probe.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

namespace x11 = plenk::test::x11;

struct Shell : plenk::test::LeftShell {
    explicit Shell(float w, float h) { ImGui::GetIO().DisplaySize = ImVec2(w, h); }
};


bool inside(const plenk::Rect& r, float w, float h) { return r.x >= 0 && r.y >= 0 && r.x + r.w <= w && r.y + r.h <= h; }

class SmallWindow : public x11::WindowTest {
protected:
    // The program at 960 x 600 in the dark look, with `args`.
    std::string start(const std::vector<std::string>& args) {
        fs::create_directories(tmp.path() / "data" / "Quorbel");
        plenk::test::write_text(tmp.path() / "data" / "Quorbel" / "settings.json", "{\"theme\": \"Dark\"}");
        plenk::test::write_text(tmp.path() / "data" / "Quorbel" / "window.ini", "[Quorbel][Window]\nSize=960,600\n");
        app = x11::start_quorbel(tmp.path(), args);
        std::string why;
        std::string id = x11::wait_for_window(*app, &why);
        EXPECT_FALSE(id.empty()) << why;
        return id;
    }
};

}  // namespace

TEST(SmallWindowFrames, EveryDialogFitsTheWindowWithItsButtonsInView) {
    plenk::test::TempDir tmp;
    const fs::path pdf = tmp.path() / "plan.pdf";
    x11::write_plain_page(pdf);
    struct Case {
        const char* name;
        plenk::Dialog dialog;
        const char* button;
    };
    plenk::dialog::Merge merge;
    for (int i = 0; i < 40; ++i) merge.files.push_back(tmp.path() / ("part-" + std::to_string(i) + ".pdf"));
    const Case cases[] = {{"shortcuts", plenk::dialog::Shortcuts{}, "Close"},
                          {"about", plenk::dialog::About{}, "Close"},
                          {"preferences", plenk::dialog::Preferences{}, "Done"},
                          {"merge of 40 files", merge, nullptr}};
    for (auto [w, h] : {std::pair{960.0f, 600.0f}, std::pair{960.0f, 420.0f}}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " at height " + std::to_string(static_cast<int>(h)));
            Shell s(w, h);
            s.open(pdf);
            s.era.dialog = c.dialog;
            s.still();
            ImGuiWindow* d = ImGui::FindWindowByName("dialog");
            ASSERT_NE(d, nullptr);
            ASSERT_TRUE(d->Active);
            EXPECT_TRUE(inside({d->Pos.x, d->Pos.y, d->Size.x, d->Size.y}, w, h))
                << d->Pos.x << "," << d->Pos.y << " " << d->Size.x << "x" << d->Size.y;
            // The dialog itself does not scroll: its buttons stay where they are.
            EXPECT_EQ(d->ScrollMax.y, 0.0f);
            if (c.button) {
                const auto b = s.clicked(c.button);
                ASSERT_TRUE(b.has_value());
                EXPECT_TRUE(inside(*b, w, h));
                EXPECT_LE(b->y + b->h, d->Pos.y + d->Size.y);
            }
        }
    }
}

TEST(SmallWindowFrames, ADrawingWithoutPagesShowsNoPageNumbers) {
    plenk::test::TempDir tmp;
    const fs::path good = tmp.path() / "plan.pdf", broken = tmp.path() / "broken.pdf";
    x11::write_plain_page(good);
    plenk::test::write_text(broken, "%PDF-1.7\nthis is no drawing\n");
    for (const auto& [pdf, pages] : {std::pair{good, true}, std::pair{broken, false}}) {
        SCOPED_TRACE(pdf.filename().string());
        Shell s(960, 600);
        s.era.open(pdf);
        ASSERT_TRUE(s.frames_until([&] { return s.era.docs.at(0).opened || s.era.docs.at(0).error.has_value(); }));
        s.still();
        // The page field copies the current page number every frame it is laid out.
        s.era.page_input = "none";
        s.frame();
        EXPECT_EQ(s.era.page_input != "none", pages) << s.era.page_input;
    }
}

TEST(SmallWindowFrames, TheStatusBarKeepsEveryPartInsideTheWindow) {
    // The longest texts the status bar shows at once (a long page label of the PDF's own, a calibrated scale in
    // metres, the pointer's position, a selection, and a save that waits for another program to release the
    // drawing) in the window of a small screen and in the smallest one: nothing of the bar lies past its right end,
    // and the save state is there.
    for (const bool waiting : {false, true}) {
        for (auto [w, h] : {std::pair{1440.0f, 900.0f}, std::pair{1024.0f, 768.0f}, std::pair{960.0f, 600.0f}}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(w)) + (waiting ? " waiting" : ""));
            plenk::test::TempDir tmp;
            const fs::path pdf = tmp.path() / "plan.pdf";
            plenk::testing::PdfBuilder b;
            b.page({.content = "0.85 G 0.5 w 20 20 m 592 20 l S"});
            b.catalog_extra = "/PageLabels << /Nums [0 << /P (A-101 Ground floor plan, north wing, revision C) >>] >>";
            b.write(pdf);
            plenk::TakeoffData t;
            t.page_scales.push_back({1, {0.1, 0.5}, {0.9, 0.5}, 1234.5678, "m"});
            for (int i = 0; i < 120; ++i) {
                t.marks.push_back({.id = "m" + std::to_string(i), .page = 1, .x = 0.001 * i, .y = 0.1, .w = 0.01,
                                   .h = 0.01, .status = plenk::MarkStatus::Confirmed});
            }
            ASSERT_TRUE(plenk::sidecar::save(pdf, t).has_value());
            Shell s(w, h);
            plenk::OpenDoc& tab = s.open(pdf);
            const plenk::ScreenRect r = tab.canvas_rect;
            s.ui.mouse_at((r.min.x + r.max.x) / 2, (r.min.y + r.max.y) / 2);
            tab.selection = {"m1", "m2", "m3"};
            std::optional<plenk::test::LockHolder> holder;
            if (waiting) {
                // Another program holds the drawing while the window saves a change.
                holder.emplace(pdf, true);
                ASSERT_TRUE(holder->held());
                tab.doc->lock()->edit("Move", [](plenk::TakeoffData& d) { d.marks[0].x = 0.5; });
                tab.save_now();
                ASSERT_TRUE(s.frames_until([&] { return s.era.shown_save == plenk::SaveState::Waiting; }));
            }
            s.still();
            ASSERT_TRUE(s.era.shown_save.has_value());
            EXPECT_EQ(*s.era.shown_save == plenk::SaveState::Waiting, waiting);
            ImGuiWindow* bar = ImGui::FindWindowByName("status");
            ASSERT_NE(bar, nullptr);
            EXPECT_EQ(bar->Pos.x + bar->Size.x, w);
            EXPECT_LE(bar->DC.CursorMaxPos.x, w - plenk::kStatusBarMargin + 0.5f);
            const plenk::StatusTexts st = plenk::status_texts(tab, s.era.canvas);
            ASSERT_TRUE(st.scale.has_value());
            ASSERT_TRUE(st.position.has_value());
            EXPECT_EQ(st.selected, 3u);
            EXPECT_EQ(tab.page_label(1), "A-101 Ground floor plan, north wing, revision C");
        }
    }
}

TEST_F(SmallWindow, TheShortcutsDialogClosesWithItsButtonAtTheSmallestWindow) {
    const fs::path pdf = tmp.path() / "plan.pdf";
    x11::write_plain_page(pdf);
    plenk::Rect close;
    int px = 0, py = 0;  // on the canvas's paper, dimmed behind the dialog while it is open
    {
        Shell s(960, 600);
        s.open(pdf);
        s.still();
        const plenk::Vec2 paper = s.era.docs.at(0).to_screen(0.5, 0.3);
        px = static_cast<int>(paper.x);
        py = static_cast<int>(paper.y);
        s.era.dialog = plenk::dialog::Shortcuts{};
        s.still();
        const auto b = s.clicked("Close");
        ASSERT_TRUE(b.has_value());
        close = *b;
    }
    ASSERT_TRUE(inside(close, 960, 600));
    const std::string id = start({pdf.string()});
    ASSERT_FALSE(id.empty());
    const plenk::RgbaImage plain = x11::shot_until(id, "small-plain", tmp.path(), [&](const plenk::RgbaImage& i) {
        return i.width == 960 && x11::pixel(i, px, py).g > 200;
    }, 20s);
    ASSERT_GT(x11::pixel(plain, px, py).g, 200);
    x11::xdo({"mousemove", "--window", id, "480", "300"});
    x11::xdo({"type", "?"});
    const plenk::RgbaImage open = x11::shot_until(id, "small-shortcuts", tmp.path(), [&](const plenk::RgbaImage& i) {
        return i.width == 960 && x11::pixel(i, px, py).g < 200;
    }, 10s);
    ASSERT_LT(x11::pixel(open, px, py).g, 200) << "the dialog did not open";
    x11::click(id, static_cast<int>(close.x + close.w / 2), static_cast<int>(close.y + close.h / 2));
    const plenk::RgbaImage closed = x11::shot_until(id, "small-shortcuts-closed", tmp.path(), [&](const plenk::RgbaImage& i) {
        return i.width == 960 && x11::pixel(i, px, py).g > 200;
    }, 10s);
    EXPECT_GT(x11::pixel(closed, px, py).g, 200) << "Close did not close the dialog";
}

TEST_F(SmallWindow, TheWelcomeScreenShowsAScrollBarWhereItScrolls) {
    // Where the welcome screen's scroll bar is, and that it scrolls at all at this size.
    float bar_x = 0, bar_w = 0, top = 0, bottom = 0;
    {
        Shell s(960, 600);
        s.era.settings.recent = {tmp.path() / "a.pdf", tmp.path() / "b.pdf", tmp.path() / "c.pdf",
                                 tmp.path() / "d.pdf", tmp.path() / "e.pdf"};
        s.still();
        ImGuiWindow* w = ImGui::FindWindowByName("central");
        ASSERT_NE(w, nullptr);
        ASSERT_GT(w->ScrollMax.y, 0.0f) << "the welcome screen fits; the test needs it to scroll";
        EXPECT_TRUE(w->ScrollbarY);
        bar_w = ImGui::GetStyle().ScrollbarSize;
        bar_x = w->Pos.x + w->Size.x - bar_w;
        top = w->Pos.y;
        bottom = w->Pos.y + w->Size.y;
    }
    fs::create_directories(tmp.path() / "data" / "Quorbel");
    std::string recent;
    for (const char* n : {"a", "b", "c", "d", "e"}) {
        const fs::path p = tmp.path() / (std::string(n) + ".pdf");
        recent += (recent.empty() ? "\"" : ", \"") + p.string() + "\"";
    }
    plenk::test::write_text(tmp.path() / "data" / "Quorbel" / "settings.json",
                            "{\"theme\": \"Dark\", \"recent\": [" + recent + "]}");
    plenk::test::write_text(tmp.path() / "data" / "Quorbel" / "window.ini", "[Quorbel][Window]\nSize=960,600\n");
    app = x11::start_quorbel(tmp.path(), {});
    std::string why;
    const std::string id = x11::wait_for_window(*app, &why);
    ASSERT_FALSE(id.empty()) << why;
    // The scroll bar's grab: the toolkit's grab colour in the bar's column, apart from the surface around it.
    const plenk::Palette& p = plenk::Palette::dark_set();
    auto grab = [&](const plenk::RgbaImage& i) {
        return (static_cast<int>(bar_w) * static_cast<int>(bottom - top)) -
               x11::count_near(i, static_cast<int>(bar_x), static_cast<int>(top), static_cast<int>(bar_x + bar_w),
                               static_cast<int>(bottom), p.surface, 6);
    };
    const plenk::RgbaImage img = x11::shot_until(id, "small-welcome", tmp.path(), [&](const plenk::RgbaImage& i) {
        return i.width == 960 && grab(i) > 200;
    }, 20s);
    ASSERT_EQ(img.width, 960);
    EXPECT_GT(grab(img), 200);
}
