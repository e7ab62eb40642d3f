// The window as an estimator sees it, on an X server of the test's own, judged by pixel probes of screenshots:
// the toolbar whole at the default and the smallest window in both themes, a dialog opened by a key already
// centred over the dimmed window in the first screenshot, the tool hint over the canvas, the model menu with its
// check mark, and thin lines of a drawing at fit zoom. Where things are is taken from the same frames run without
// a window. Skips without Xvfb, xdotool or the image tools.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cmath>
#include <filesystem>
#include <functional>
#include <thread>

#include "left_shell.hpp"
#include "x11_probe.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using plenk::Palette;
using plenk::Rect;
using plenk::Rgba;
using plenk::RgbaImage;
using plenk::test::Child;
using plenk::test::write_text;

namespace {

namespace x11 = plenk::test::x11;

struct Box {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    int area() const { return (x1 - x0) * (y1 - y0); }
};

Box box(const Rect& r) {
    return {static_cast<int>(r.x), static_cast<int>(r.y), static_cast<int>(r.x + r.w), static_cast<int>(r.y + r.h)};
}

// Pixels of the box farther than `tol` from `colour` in some channel.
int differing(const RgbaImage& img, const Box& b, Rgba colour, int tol) { return b.area() - x11::count_near(img, b.x0, b.y0, b.x1, b.y1, colour, tol); }

// The middle of a screen rectangle in whole points.
std::pair<int, int> middle(const plenk::ScreenRect& r) {
    return {static_cast<int>((r.min.x + r.max.x) / 2), static_cast<int>((r.min.y + r.max.y) / 2)};
}

// The same window without a screen: the program's state with `pdf` open in a window of w x h points.
struct Headless : plenk::test::LeftShell {
    Headless(const fs::path& pdf, float w, float h) {
        ImGui::GetIO().DisplaySize = ImVec2(w, h);
        open(pdf);
        still();
    }
    // Frames until nothing moves any more, as the program's loop draws them.
    void still() {
        for (int i = 0; i < 100 && frame().settling; ++i) {
        }
    }
    std::optional<Box> button(const std::string& name) const {
        for (const auto& [n, r] : era.toolbar_buttons) {
            if (n == name) return box(r);
        }
        return std::nullopt;
    }
};

class LookWindow : public ::testing::Test {
protected:
    plenk::test::TempDir tmp;
    std::unique_ptr<x11::Display> display;

    fs::path data() const { return tmp.path() / "data" / "Quorbel"; }

    void SetUp() override {
        if (x11::kQuorbel.empty()) GTEST_SKIP() << "the desktop program is not built";
        if (auto t = x11::missing_tool()) GTEST_SKIP() << *t << " is not installed";
        fs::create_directories(data());
        display = std::make_unique<x11::Display>();
        if (display->name.empty()) GTEST_FAIL() << "Xvfb did not start";
    }

    // The program with `pdf` open in a window of w x h in the theme, and its window id.
    std::pair<std::unique_ptr<Child>, std::string> start(const fs::path& pdf, const char* theme, int w = 1440,
                                                         int h = 900, const std::string& extra_settings = "") {
        write_text(data() / "settings.json", std::string("{\"theme\": \"") + theme + "\"" + extra_settings + "}");
        write_text(data() / "window.ini",
                   "[Quorbel][Window]\nSize=" + std::to_string(w) + "," + std::to_string(h) + "\n");
        auto app = x11::start_quorbel(tmp.path(), {pdf.string()});
        std::string why;
        std::string id = x11::wait_for_window(*app, &why);
        EXPECT_FALSE(id.empty()) << why;
        return {std::move(app), std::move(id)};
    }

    // Screenshots until the page's render is on screen: its solid square (see `marked_page`) dark at `square`
    // and paper beside it.
    RgbaImage shot_when_drawn(const std::string& id, const std::string& name, int w, int h, std::pair<int, int> square) {
        auto drawn = [&](const RgbaImage& i) {
            return i.width == w && i.height == h && x11::pixel(i, square.first, square.second).g < 40 &&
                   x11::pixel(i, square.first + 60, square.second - 60).g > 245;
        };
        const RgbaImage img = x11::shot_until(id, name, tmp.path(), drawn, 20s);
        EXPECT_TRUE(drawn(img)) << "the page never showed";
        return img;
    }
};

// A blank Letter page with a solid square near its lower left corner, which tells when the page's render is on
// screen.
fs::path marked_page(const fs::path& dir) {
    const fs::path pdf = dir / "plan.pdf";
    plenk::testing::PdfBuilder b;
    b.page({.content = "0 g 20 20 40 40 re f"});
    b.write(pdf);
    return pdf;
}

// Where the square of `marked_page` is on screen.
std::pair<int, int> square_of(const plenk::OpenDoc& tab) {
    const plenk::Vec2 v = tab.to_screen(40.0 / 612, 1 - 40.0 / 792);
    return {static_cast<int>(v.x), static_cast<int>(v.y)};
}

}  // namespace

TEST_F(LookWindow, EveryToolbarButtonIsDrawnWholeInsideTheToolbarAtTheDefaultAndTheSmallestWindow) {
    const fs::path pdf = marked_page(tmp.path());
    for (auto [w, h] : {std::pair{1440, 900}, std::pair{960, 600}}) {
        Headless layout(pdf, static_cast<float>(w), static_cast<float>(h));
        ImGuiWindow* tools_window = ImGui::FindWindowByName("tools");
        ASSERT_NE(tools_window, nullptr);
        const Box tools = box({tools_window->Pos.x, tools_window->Pos.y, tools_window->Size.x, tools_window->Size.y});
        const auto buttons = layout.era.toolbar_buttons;
        const auto square = square_of(layout.era.docs[0]);
        for (const char* theme : {"Dark", "Light"}) {
            SCOPED_TRACE(std::string(theme) + " " + std::to_string(w));
            const Palette& p = Palette::for_mode(std::string(theme) == "Dark");
            auto [app, id] = start(pdf, theme, w, h);
            ASSERT_FALSE(id.empty());
            const RgbaImage img =
                shot_when_drawn(id, "look-toolbar-" + std::string(theme) + "-" + std::to_string(w), w, h, square);
            ASSERT_EQ(img.width, w);
            for (const auto& [name, r] : buttons) {
                SCOPED_TRACE(name);
                const Box b = box(r);
                EXPECT_GE(b.y0, tools.y0 + 4);
                EXPECT_LE(b.y1, tools.y1 - 4);
                EXPECT_GE(b.x0, tools.x0 + 8);
                EXPECT_LE(b.x1, tools.x1 - 8);
                // Its glyph (or label) drawn inside its rectangle.
                EXPECT_GT(differing(img, b, p.surface, 40), 12);
            }
            // Below the toolbar's separator line nothing of a button: the panels start there.
            EXPECT_EQ(differing(img, {tools.x0 + 240, tools.y1, tools.x1 - 350, tools.y1 + 3}, p.canvas, 30), 0);
            EXPECT_EQ(x11::stop(*app), 0);
        }
    }
}

TEST_F(LookWindow, ADialogOpenedWithoutFurtherInputIsCentredOverTheDimmedWindowInTheFirstScreenshot) {
    const fs::path pdf = marked_page(tmp.path());
    // Where the dialogs settle, where Help and its About entry are, and the look of the dimming in each theme.
    Headless layout(pdf, 1440, 900);
    auto settled = [&](plenk::Dialog d) {
        layout.era.dialog = std::move(d);
        layout.still();
        for (int i = 0; i < 30; ++i) layout.frame();  // the dimming fades in
        ImGuiContext& g = *ImGui::GetCurrentContext();
        EXPECT_FALSE(g.OpenPopupStack.empty());
        const ImGuiWindow* modal = g.OpenPopupStack.back().Window;
        const Box b = box({modal->Pos.x, modal->Pos.y, modal->Size.x, modal->Size.y});
        EXPECT_NEAR((b.x0 + b.x1) / 2, 720, 1);
        EXPECT_NEAR((b.y0 + b.y1) / 2, 450, 1);
        layout.era.dialog.reset();
        for (int i = 0; i < 30; ++i) layout.frame();
        return b;
    };
    const Box about = settled(plenk::dialog::About{}), keys = settled(plenk::dialog::Shortcuts{});
    auto named = [&](const std::string& name) {
        for (const auto& [n, r] : layout.era.click_rects) {
            if (n == name) return box(r);
        }
        ADD_FAILURE() << "nothing named " << name;
        return Box{};
    };
    const Box help = named("Help");
    layout.click((help.x0 + help.x1) / 2.0f, (help.y0 + help.y1) / 2.0f);
    const Box about_item = named("About Quorbel");
    auto dimmed = [](bool dark) {
        plenk::theme::apply(dark);
        const ImVec4 c = ImGui::GetStyle().Colors[ImGuiCol_ModalWindowDimBg];
        plenk::theme::apply(true);
        const Rgba s = Palette::for_mode(dark).surface;
        auto mix = [&](std::uint8_t under, float over) {
            return static_cast<std::uint8_t>(std::lround(under * (1 - c.w) + over * 255 * c.w));
        };
        return Rgba{mix(s.r, c.x), mix(s.g, c.y), mix(s.b, c.z), 255};
    };
    const auto centre = middle(layout.era.docs[0].canvas_rect);
    for (const char* theme : {"Dark", "Light"}) {
        SCOPED_TRACE(theme);
        const Palette& p = Palette::for_mode(std::string(theme) == "Dark");
        const Rgba behind = dimmed(std::string(theme) == "Dark");
        auto [app, id] = start(pdf, theme);
        ASSERT_FALSE(id.empty());
        shot_when_drawn(id, std::string("look-before-dialog-") + theme, 1440, 900, square_of(layout.era.docs[0]));
        // Help, then About Quorbel: the last input is the click's release. And "?" typed over the canvas.
        struct Opening {
            const char* name;
            Box dialog;
            std::function<void()> open;
        } openings[] = {
            {"about", about, [&] {
                 x11::click(id, (help.x0 + help.x1) / 2, (help.y0 + help.y1) / 2);
                 x11::xdo({"mousemove", "--window", id, std::to_string((about_item.x0 + about_item.x1) / 2),
                           std::to_string((about_item.y0 + about_item.y1) / 2)});
                 x11::xdo({"click", "1"});
             }},
            {"keys", keys, [&] {
                 x11::xdo({"mousemove", "--window", id, std::to_string(centre.first), std::to_string(centre.second)});
                 x11::xdo({"key", "--window", id, "question"});
             }},
        };
        for (const auto& o : openings) {
            SCOPED_TRACE(o.name);
            o.open();
            const Box& d = o.dialog;
            // Shot once the dialog has settled over the dimmed window without further input, however long the
            // machine takes to draw the frames that settle it.
            auto in_place = [&](const RgbaImage& shot) {
                return shot.width == 1440 &&
                       x11::count_near(shot, d.x0 + 4, d.y0 + 4, d.x1 - 4, d.y1 - 4, p.surface, 3) > d.area() / 3 &&
                       x11::count_near(shot, d.x0 + 20, d.y0 - 8, d.x1 - 20, d.y0 - 4, p.surface, 3) < (d.x1 - d.x0) / 2 &&
                       (d.y1 + 8 >= 900 ||
                        x11::count_near(shot, d.x0 + 20, d.y1 + 4, d.x1 - 20, d.y1 + 8, p.surface, 3) < (d.x1 - d.x0) / 2) &&
                       x11::similar(x11::pixel(shot, 5, 5), behind, 3) && x11::similar(x11::pixel(shot, 1435, 895), behind, 3);
            };
            const RgbaImage img =
                x11::shot_until(id, std::string("look-dialog-") + o.name + "-" + theme, tmp.path(), in_place, 20s);
            ASSERT_EQ(img.width, 1440);
            // The dialog's fill (the theme's window fill) where the frames without a window put it: centred and
            // its own size, so the rows just above and below it show the window behind.
            EXPECT_GT(x11::count_near(img, d.x0 + 4, d.y0 + 4, d.x1 - 4, d.y1 - 4, p.surface, 3), d.area() / 3);
            EXPECT_LT(x11::count_near(img, d.x0 + 20, d.y0 - 8, d.x1 - 20, d.y0 - 4, p.surface, 3), (d.x1 - d.x0) / 2);
            if (d.y1 + 8 < 900) {
                EXPECT_LT(x11::count_near(img, d.x0 + 20, d.y1 + 4, d.x1 - 20, d.y1 + 8, p.surface, 3), (d.x1 - d.x0) / 2);
            }
            // The window behind it fully dimmed: the menu bar's and the status bar's surface under the dimming.
            EXPECT_TRUE(x11::similar(x11::pixel(img, 5, 5), behind, 3));
            EXPECT_TRUE(x11::similar(x11::pixel(img, 1435, 895), behind, 3));
            // Escape closes it; held across frames, so that the press is seen however busy the machine is.
            x11::xdo({"keydown", "--window", id, "Escape"});
            x11::xdo({"keyup", "--window", id, "Escape"});
            const RgbaImage after = x11::shot_until(
                id, std::string("look-dialog-closed-") + o.name + "-" + theme, tmp.path(),
                [&](const RgbaImage& shot) { return shot.width == 1440 && !x11::similar(x11::pixel(shot, 5, 5), behind, 3); },
                20s);
            EXPECT_FALSE(x11::similar(x11::pixel(after, 5, 5), behind, 3)) << "Escape left the dialog open";
        }
        EXPECT_EQ(x11::stop(*app), 0);
    }
}

TEST_F(LookWindow, TheToolHintShowsOverTheCanvasWhileADrawingToolIsChosen) {
    const fs::path pdf = marked_page(tmp.path());
    Headless layout(pdf, 1440, 900);
    layout.era.choose_tool(plenk::Tool::Length);
    layout.still();
    ASSERT_TRUE(layout.era.hint_pill);
    const Box pill = box(*layout.era.hint_pill);
    const auto centre = middle(layout.era.docs[0].canvas_rect);
    for (const char* theme : {"Dark", "Light"}) {
        SCOPED_TRACE(theme);
        const Palette& p = Palette::for_mode(std::string(theme) == "Dark");
        auto [app, id] = start(pdf, theme);
        ASSERT_FALSE(id.empty());
        const RgbaImage before =
            shot_when_drawn(id, std::string("look-before-hint-") + theme, 1440, 900, square_of(layout.era.docs[0]));
        x11::xdo({"mousemove", "--window", id, std::to_string(centre.first), std::to_string(centre.second)});
        x11::xdo({"key", "--window", id, "l"});
        const Box inner{pill.x0 + 8, pill.y0 + 3, pill.x1 - 8, pill.y1 - 3};
        const RgbaImage img = x11::shot_until(id, std::string("look-hint-") + theme, tmp.path(), [&](const RgbaImage& i) {
            return i.width == 1440 && x11::count_near(i, inner.x0, inner.y0, inner.x1, inner.y1, p.surface, 2) > inner.area() / 2;
        }, 10s);
        ASSERT_EQ(img.width, 1440);
        // The pill's surface with the text in the text colour, its outline in the border colour.
        EXPECT_GT(x11::count_near(img, inner.x0, inner.y0, inner.x1, inner.y1, p.surface, 2), inner.area() / 2);
        EXPECT_GT(x11::count_near(img, inner.x0, inner.y0, inner.x1, inner.y1, p.text, 40), 100);
        EXPECT_GT(x11::count_near(img, pill.x0, pill.y0, pill.x1, pill.y0 + 2, p.border, 12), pill.x1 - pill.x0 - 20);
        // Select takes it away: the place looks as it did before the tool was chosen.
        x11::xdo({"key", "--window", id, "v"});
        const RgbaImage gone = x11::screenshot(id, std::string("look-no-hint-") + theme, tmp.path());
        ASSERT_EQ(gone.width, 1440);
        int changed = 0;
        for (int y = pill.y0 - 2; y < pill.y1 + 4; ++y) {
            for (int x = pill.x0 - 2; x < pill.x1 + 2; ++x) {
                changed += x11::similar(x11::pixel(gone, x, y), x11::pixel(before, x, y), 8) ? 0 : 1;
            }
        }
        EXPECT_EQ(changed, 0);
        EXPECT_EQ(x11::stop(*app), 0);
    }
}

TEST_F(LookWindow, TheModelMenuShowsTheCheckMarkOfTheChosenModel) {
    // One local model in the program's models folder, chosen.
    const fs::path folder = tmp.path() / "data" / "Quorbel" / "models" / "tiny";
    fs::create_directories(folder);
    write_text(folder / "tiny.gguf", "GGUF");
    const fs::path pdf = marked_page(tmp.path());
    const char* old = std::getenv("XDG_DATA_HOME");
    const std::optional<std::string> old_data = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("XDG_DATA_HOME", (tmp.path() / "data").c_str(), 1);
    Box ai, chip, row;
    std::pair<int, int> square;
    {
        Headless layout(pdf, 1440, 900);
        square = square_of(layout.era.docs[0]);
        layout.era.settings.model = "local:tiny";
        layout.still();
        ai = *layout.button("AI");
        layout.click((ai.x0 + ai.x1) / 2.0f, (ai.y0 + ai.y1) / 2.0f);
        layout.still();
        const auto c = layout.era.ai.chip_box;
        chip = box({c[0], c[1], c[2], c[3]});
        layout.click((chip.x0 + chip.x1) / 2.0f, (chip.y0 + chip.y1) / 2.0f);
        layout.still();
        for (const auto& t : layout.era.ai.hub.targets) {
            if (t.label == "tiny") row = box({t.x, t.y, t.w, t.h});
        }
    }
    if (old_data) setenv("XDG_DATA_HOME", old_data->c_str(), 1);
    else unsetenv("XDG_DATA_HOME");
    ASSERT_GT(row.area(), 0) << "the menu shows no row for the installed model";
    // The check mark 16 points left of the row's right end, on its middle.
    const int mx = row.x1 - 16, my = (row.y0 + row.y1) / 2;
    for (const char* theme : {"Dark", "Light"}) {
        SCOPED_TRACE(theme);
        auto [app, id] = start(pdf, theme, 1440, 900, ", \"model\": \"local:tiny\"");
        ASSERT_FALSE(id.empty());
        shot_when_drawn(id, std::string("look-before-menu-") + theme, 1440, 900, square);
        x11::click(id, (ai.x0 + ai.x1) / 2, (ai.y0 + ai.y1) / 2);
        x11::click(id, (chip.x0 + chip.x1) / 2, (chip.y0 + chip.y1) / 2);
        // The thin glyph in the accent colour, blended into the row's tint at its edges: orange pixels.
        auto orange = [&](const RgbaImage& i) {
            int n = 0;
            for (int y = my - 10; y < my + 10; ++y) {
                for (int x = mx - 10; x < mx + 10; ++x) n += x11::pixel(i, x, y).r - x11::pixel(i, x, y).b > 80 ? 1 : 0;
            }
            return n;
        };
        const RgbaImage img = x11::shot_until(id, std::string("look-model-menu-") + theme, tmp.path(), [&](const RgbaImage& i) {
            return i.width == 1440 && orange(i) > 10;
        }, 10s);
        ASSERT_EQ(img.width, 1440);
        EXPECT_GT(orange(img), 10) << "row " << row.x0 << "," << row.y0 << " " << row.x1 << "," << row.y1;
        // The whole row inside the window.
        EXPECT_LE(row.x1, 1440);
        EXPECT_EQ(x11::stop(*app), 0);
    }
}

TEST_F(LookWindow, ThinLinesOfTheDrawingShowAtFitZoom) {
    // Half-point black lines, as CAD linework is drawn, across a Letter page at positions that fall anywhere
    // between the pixels of the fitted page.
    const fs::path pdf = tmp.path() / "thin.pdf";
    // A solid square in the lower left corner tells when the page's render is on screen.
    std::string content = "0 g 20 20 40 40 re f\n0 G 0.5 w\n";
    const double at[] = {101.3, 173.7, 262.5, 344.1, 431.9, 517.4, 602.6, 688.2};
    for (double y : at) content += "60 " + std::to_string(y) + " m 552 " + std::to_string(y) + " l S\n";
    plenk::testing::PdfBuilder b;
    b.page({.content = content});
    b.write(pdf);
    Headless layout(pdf, 1440, 900);
    const plenk::OpenDoc& tab = layout.era.docs[0];
    auto screen = [&](double px, double py) { return tab.to_screen(px / 612, 1 - py / 792); };
    auto [app, id] = start(pdf, "Dark");
    ASSERT_FALSE(id.empty());
    const RgbaImage img = shot_when_drawn(id, "look-thin-lines", 1440, 900, square_of(tab));
    ASSERT_EQ(img.width, 1440);
    for (double y : at) {
        SCOPED_TRACE(y);
        const plenk::Vec2 a = screen(120, y), e = screen(492, y);
        const int sy = static_cast<int>(a.y);
        // Along the line, the darkest pixel of the rows around it is clearly darker than the paper.
        int shown = 0, columns = 0;
        for (int x = static_cast<int>(a.x); x < static_cast<int>(e.x); ++x, ++columns) {
            int darkest = 255;
            for (int dy = -3; dy <= 3; ++dy) darkest = std::min(darkest, static_cast<int>(x11::pixel(img, x, sy + dy).g));
            shown += darkest < 225 ? 1 : 0;
        }
        EXPECT_GT(shown, columns * 95 / 100) << shown << " of " << columns << " columns";
    }
    EXPECT_EQ(x11::stop(*app), 0);
}
