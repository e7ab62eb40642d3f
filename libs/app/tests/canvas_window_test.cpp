// The one canvas across drawing tabs, and quick keys, in a real window on an X server of the test's own, driven
// with xdotool and judged by the takeoff files the program writes and by screenshots: a length begun on one
// drawing never lands in the next one opened, text typed in place stays with its own drawing when the tab
// changes, and a quick Ctrl+Z tap or an Enter right after typing is taken every time. Where things are on the
// screen is taken from the same frames run without a window.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "app/app.hpp"
#include "core/sidecar.hpp"
#include "headless.hpp"
#include "x11_probe.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using plenk::test::Child;
using plenk::test::read_text;
using plenk::test::TempDir;
using plenk::test::write_text;

namespace {

namespace x11 = plenk::test::x11;
using x11::pixel;

struct At {
    int x = 0, y = 0;
};

At centre(const plenk::Rect& r) { return {static_cast<int>(r.x + r.w / 2), static_cast<int>(r.y + r.h / 2)}; }

// The program's own layout of a 1440 x 900 window with `pdfs` opened in order from the settings in `home`:
// where the menu bar, its menus and tabs are, and where page fractions of the drawing in front lie.
class Layout {
public:
    Layout(const fs::path& home, const std::vector<fs::path>& pdfs)
        : era_(plenk::Settings::load(plenk::SettingsHome{home, nullptr}), services()) {
        for (const auto& p : pdfs) era_.open(p);
        for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
            frames(1);
            if (std::ranges::all_of(era_.docs, [](const plenk::OpenDoc& d) { return d.opened; })) break;
            std::this_thread::sleep_for(2ms);
        }
        frames(3);
    }

    At at(const std::string& name) const {
        for (const auto& [n, r] : era_.click_rects) {
            if (n == name) return centre(r);
        }
        ADD_FAILURE() << "nothing named " << name;
        return {};
    }
    // A page fraction of the drawing in front on the screen.
    At page(double x, double y) {
        const plenk::Vec2 v = era_.active_doc()->to_screen(x, y);
        return {static_cast<int>(v.x), static_cast<int>(v.y)};
    }
    void point(const std::string& name) {
        const At a = at(name);
        ui_.mouse_at(static_cast<float>(a.x), static_cast<float>(a.y));
        frames(3);
    }
    void click(const std::string& name) {
        point(name);
        ui_.mouse_down(true);
        frames(1);
        ui_.mouse_down(false);
        frames(3);
    }
    // The fill of menus in the program's theme.
    plenk::Rgba popup_fill() const {
        const ImVec4 v = ImGui::GetStyle().Colors[ImGuiCol_PopupBg];
        return {static_cast<std::uint8_t>(v.x * 255 + 0.5f), static_cast<std::uint8_t>(v.y * 255 + 0.5f),
                static_cast<std::uint8_t>(v.z * 255 + 0.5f), 255};
    }

private:
    static plenk::Services services() {
        plenk::Services s;
        s.textures = nullptr;
        return s;
    }
    void frames(int n) {
        for (int i = 0; i < n; ++i) {
            plenk::FrameIO io;
            ui_.frame([&] { era_.frame(io); });
        }
    }

    plenk::test::Headless ui_;
    plenk::VavivirEra era_;
};

bool dark(plenk::Rgba c) { return c.r < 40 && c.g < 40 && c.b < 40; }
bool paper(plenk::Rgba c) { return c.r > 245 && c.g > 245 && c.b > 245; }

class CanvasWindow : public x11::WindowTest {
protected:
    std::string id;

    fs::path data() const { return tmp.path() / "data" / "Quorbel"; }

    void SetUp() override {
        x11::WindowTest::SetUp();
        if (IsSkipped()) return;
        fs::create_directories(data());
    }
    void TearDown() override {
        if (app && app->running()) x11::stop(*app);
    }

    // The same settings for the program and for the layout run beside it (which must not write the program's).
    void settings(const std::string& json) {
        write_text(data() / "settings.json", json);
        fs::create_directories(tmp.path() / "layout");
        write_text(tmp.path() / "layout" / "settings.json", json);
    }
    fs::path layout_home() const { return tmp.path() / "layout"; }

    // A plain Letter page, or one whose middle half is solid ink.
    fs::path drawing(const std::string& name, bool ink) {
        const fs::path p = tmp.path() / name;
        if (ink) {
            plenk::testing::PdfBuilder b;
            b.page({.content = "0 g 153 198 306 396 re f"});
            b.write(p);
        } else {
            x11::write_plain_page(p);
        }
        return p;
    }

    void start(const std::vector<fs::path>& pdfs) {
        std::vector<std::string> args;
        for (const auto& p : pdfs) args.push_back(p.string());
        app = x11::start_quorbel(tmp.path(), args);
        std::string why;
        id = x11::wait_for_window(*app, &why);
        ASSERT_FALSE(id.empty()) << why;
    }

    // Waits until a screenshot's pixel at `a` passes `test` (at most 20 s).
    template <class Test>
    bool shows(At a, Test test, const std::string& name) {
        const auto img = x11::shot_until(id, name, tmp.path(), [&](const plenk::RgbaImage& i) {
            return i.width == 1440 && i.height == 900 && test(pixel(i, a.x, a.y));
        }, 20s);
        return img.width == 1440 && test(pixel(img, a.x, a.y));
    }

    // Waits until a menu row at `a` is on screen, the menu's fill on both sides of it (at most 20 s).
    bool menu_row(At a, plenk::Rgba fill, const std::string& name) {
        auto open = [&](const plenk::RgbaImage& i) {
            return i.width == 1440 && i.height == 900 && x11::count_near(i, a.x - 40, a.y - 3, a.x + 40, a.y + 3, fill, 3) > 100;
        };
        return open(x11::shot_until(id, name, tmp.path(), open, 20s));
    }
    // Waits until the pixel at `a` is no longer `before`: what was asked for is on screen (at most 20 s).
    bool changes(At a, plenk::Rgba before, const std::string& name) {
        return shows(a, [&](plenk::Rgba c) { return !x11::similar(c, before, 8); }, name);
    }

    void move(At a) { x11::xdo({"mousemove", "--window", id, std::to_string(a.x), std::to_string(a.y)}); }
    void click(At a) {
        move(a);
        x11::xdo({"mousedown", "1"});
        x11::xdo({"mouseup", "1"});
        // Never a double click with the next click: the program tells one by the time between the clicks, so this
        // keeps them apart in time (a loaded machine only keeps them further apart); it waits for no state.
        std::this_thread::sleep_for(400ms);
    }
    void drag(At from, At to) {
        move(from);
        x11::xdo({"mousedown", "1"});
        for (int i = 1; i <= 5; ++i) {
            move({from.x + (to.x - from.x) * i / 5, from.y + (to.y - from.y) * i / 5});
        }
        x11::xdo({"mouseup", "1"});
    }
    void key(const std::string& keys) { x11::xdo({"key", keys}); }

    // The takeoff of `pdf` once `done` holds for what its file holds (at most 30 s).
    template <class Done>
    std::optional<plenk::TakeoffData> saved_when(const fs::path& pdf, Done done) {
        std::optional<plenk::TakeoffData> found;
        x11::wait_until([&] {
            auto t = plenk::sidecar::load(pdf);
            if (t && done(*t)) found = *t;
            return found.has_value();
        }, 30s, 50ms);
        return found;
    }
};

TEST_F(CanvasWindow, ALengthBegunOnOneDrawingNeverLandsInTheNextOneOpenedFromTheRecentMenu) {
    const fs::path a = drawing("a.pdf", false), b = drawing("b.pdf", true);
    settings("{\"theme\": \"Dark\", \"recent\": [\"" + b.string() + "\"]}");
    At file, recent, recent_b, a1, a2, b1, b2, middle;
    plenk::Rgba menu_fill;
    {
        Layout l(layout_home(), {a});
        a1 = l.page(0.2, 0.6);
        a2 = l.page(0.7, 0.6);
        b1 = l.page(0.3, 0.4);  // both are Letter pages: the same place on b.pdf
        b2 = l.page(0.6, 0.4);
        middle = l.page(0.5, 0.5);
        file = l.at("File");
        l.click("File");
        recent = l.at("Open recent");
        l.point("Open recent");
        recent_b = l.at("recent-menu:1");  // a.pdf went to the front of the list as it opened
        menu_fill = l.popup_fill();
    }
    ASSERT_GT(recent_b.x, recent.x);
    start({a});
    ASSERT_TRUE(shows(a1, paper, "canvas-length-a"));

    // L and two clicks on a.pdf, then File ▸ Open recent ▸ b.pdf and Enter.
    move(a1);
    key("l");
    click(a1);
    click(a2);
    // Each step of the menu once the one before is on screen, however slowly the window draws.
    click(file);
    ASSERT_TRUE(menu_row(recent, menu_fill, "canvas-length-file-menu")) << "the File menu did not open";
    move(recent);
    ASSERT_TRUE(menu_row(recent_b, menu_fill, "canvas-length-recent-menu")) << "Open recent did not open";
    click(recent_b);
    ASSERT_TRUE(shows(middle, dark, "canvas-length-b")) << "b.pdf did not come to the front";
    // Had Enter made a length on b.pdf from a.pdf's clicks, b.pdf's takeoff file, written in full as the program
    // ends, would hold it beside the one made below: the end checks that it holds that one only.
    key("Return");

    // The tool is Select again: a length on b needs L first, and its points are b's own clicks.
    click(b1);
    click(b2);
    key("Return");
    move(b1);
    key("l");
    click(b1);
    click(b2);
    key("Return");
    const auto t = saved_when(b, [](const plenk::TakeoffData& d) { return !d.measurements.empty(); });
    ASSERT_TRUE(t.has_value()) << read_text(plenk::sidecar::sidecar_path(b));
    EXPECT_EQ(x11::stop(*app), 0);
    const auto end = plenk::sidecar::load(b);
    ASSERT_TRUE(end.has_value());
    ASSERT_EQ(end->measurements.size(), 1u) << read_text(plenk::sidecar::sidecar_path(b));
    const auto& len = end->measurements[0];
    ASSERT_EQ(len.points.size(), 2u);
    EXPECT_NEAR(len.points[0].x, 0.3, 0.02);
    EXPECT_NEAR(len.points[1].y, 0.4, 0.02);
    const auto on_a = plenk::sidecar::load(a);
    EXPECT_TRUE(!on_a || on_a->measurements.empty());
}

TEST_F(CanvasWindow, TextTypedInPlaceStaysWithItsDrawingWhenTheTabChanges) {
    const fs::path a = drawing("a.pdf", false), b = drawing("b.pdf", true);
    settings("{\"theme\": \"Dark\"}");
    At tab_b, tab_a, box0, box1, middle;
    {
        // b.pdf first, a.pdf second and in front.
        Layout l(layout_home(), {b, a});
        tab_b = l.at("tab:0");
        tab_a = l.at("tab:1");
        box0 = l.page(0.15, 0.1);
        box1 = l.page(0.55, 0.2);
        middle = l.page(0.5, 0.5);
    }
    start({b, a});
    ASSERT_TRUE(shows(middle, paper, "canvas-text-a"));

    // T, a box dragged on a.pdf's page, and the note typed into it.
    move(middle);
    key("t");
    drag(box0, box1);
    ASSERT_TRUE(x11::typing()) << "the new box's text field does not have the keyboard";
    x11::xdo({"type", "--delay", "40", "typed then switched"});

    // Over to b.pdf and back.
    click(tab_b);
    EXPECT_TRUE(shows(middle, dark, "canvas-text-b")) << "b.pdf did not come to the front";
    const auto on_a = saved_when(a, [](const plenk::TakeoffData& d) {
        return !d.annotations.empty() && d.annotations[0].text.has_value();
    });
    ASSERT_TRUE(on_a.has_value()) << read_text(plenk::sidecar::sidecar_path(a));
    EXPECT_EQ(on_a->annotations[0].text, "typed then switched");
    click(tab_a);
    EXPECT_TRUE(shows(middle, paper, "canvas-text-a-again"));
    EXPECT_EQ(x11::stop(*app), 0);

    const auto t = plenk::sidecar::load(a);
    ASSERT_TRUE(t.has_value());
    ASSERT_EQ(t->annotations.size(), 1u);
    EXPECT_EQ(t->annotations[0].text, "typed then switched");
    const auto other = plenk::sidecar::load(b);
    EXPECT_TRUE(!other || other->annotations.empty()) << read_text(plenk::sidecar::sidecar_path(b));
}

TEST_F(CanvasWindow, AQuickCtrlZTapUndoesEveryTimeAndEnterRightAfterTypingIsTaken) {
    const fs::path pdf = drawing("plan.pdf", false);
    settings("{\"theme\": \"Light\"}");
    At middle;
    std::vector<At> spots;
    {
        Layout l(layout_home(), {pdf});
        middle = l.page(0.5, 0.5);
        for (int i = 0; i < 6; ++i) spots.push_back(l.page(0.2 + 0.1 * i, 0.3));
    }
    start({pdf});
    ASSERT_TRUE(shows(middle, paper, "canvas-keys"));

    // Six counts, each its own undo step.
    move(middle);
    key("c");
    for (const At& s : spots) click(s);
    ASSERT_TRUE(saved_when(pdf, [](const plenk::TakeoffData& d) { return d.marks.size() == 6; }).has_value())
        << read_text(plenk::sidecar::sidecar_path(pdf));

    // One quick tap per round, pressed and released at once.
    move(middle);
    for (std::size_t left = 5; left >= 2; --left) {
        SCOPED_TRACE(left);
        x11::xdo({"key", "ctrl+z"});
        EXPECT_TRUE(saved_when(pdf, [&](const plenk::TakeoffData& d) { return d.marks.size() == left; }).has_value());
    }

    // Calibrate: two clicks open the dialog (it dims the window behind it); once it shows, the length typed and
    // Enter at once, as a quick typist does.
    const auto before = x11::screenshot(id, "canvas-keys-before-calibrate", tmp.path());
    ASSERT_EQ(before.width, 1440);
    key("k");
    click(spots[0]);
    click(spots[5]);
    ASSERT_TRUE(changes({5, 5}, pixel(before, 5, 5), "canvas-keys-calibrate")) << "the dialog did not open";
    x11::xdo({"key", "2", "0", "Return"});
    const auto t = saved_when(pdf, [](const plenk::TakeoffData& d) { return !d.page_scales.empty(); });
    ASSERT_TRUE(t.has_value()) << read_text(plenk::sidecar::sidecar_path(pdf));
    EXPECT_DOUBLE_EQ(t->page_scales[0].distance, 20);
    EXPECT_EQ(t->page_scales[0].unit, "ft");
    EXPECT_EQ(t->marks.size(), 2u);
    EXPECT_EQ(x11::stop(*app), 0);
}

}  // namespace
