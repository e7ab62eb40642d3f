// The desktop program on the screens of small laptops (X servers of 1280 x 800 and 1024 x 768 without a window
// manager), driven as a person does with xdotool and judged by screenshots and by the files it writes: the window
// opens within the screen, a remembered size and place that no longer fit are brought inside it, and the status
// bar's page field, zoom and save state, the Calibrate button, "+ New", an item's menu, the estimated cost and the
// AI tab are all in reach and do what they do. Where things are is taken from the window's frames at the same size
// without a screen. Skips without Xvfb or xdotool.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "../../pdf/tests/page_builder.hpp"
#include "core/sidecar.hpp"
#include "left_shell.hpp"
#include "x11_probe.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

namespace x11 = plenk::test::x11;

constexpr plenk::Rgba kItemColour{0xE0, 0x11, 0x5F, 255};
constexpr int kItems = 12;

// A two-page drawing whose first page holds two counts of each of twelve priced takeoff items, with a scale.
fs::path priced_drawing(const fs::path& dir) {
    const fs::path pdf = dir / "plan.pdf";
    plenk::testing::PdfBuilder b;
    b.page({.content = "0.85 G 0.5 w 20 20 m 592 20 l S"});
    b.page({.content = "0.85 G 0.5 w 20 772 m 592 772 l S"});
    b.write(pdf);
    plenk::TakeoffData d;
    for (int i = 0; i < kItems; ++i) {
        const std::string id = "c_" + std::to_string(i);
        d.categories.push_back(
            {.id = id, .name = "Item " + std::to_string(i + 1), .color = "#E0115F", .unit_cost = 100.0 + i});
        for (int j = 0; j < 2; ++j) {
            d.marks.push_back({.id = "m_" + std::to_string(i) + "_" + std::to_string(j), .category_id = id, .page = 1,
                               .x = 0.2 + 0.3 * j, .y = 0.1 + 0.065 * i, .w = 0.04, .h = 0.04,
                               .status = plenk::MarkStatus::Confirmed});
        }
    }
    d.page_scales.push_back({1, {0.1, 0.5}, {0.9, 0.5}, 40, "ft"});
    EXPECT_TRUE(plenk::sidecar::save(pdf, d).has_value());
    return pdf;
}

plenk::Rect rect(const plenk::ScreenRect& r) { return {r.min.x, r.min.y, r.max.x - r.min.x, r.max.y - r.min.y}; }

// The window's frames without a screen at w x h with the drawing open.
struct Shell : plenk::test::LeftShell {
    Shell(const fs::path& pdf, float w, float h) {
        ImGui::GetIO().DisplaySize = ImVec2(w, h);
        open(pdf);
        still();
    }
    std::optional<plenk::Rect> field(const std::string& name) const {
        const auto r = era.right.field(name);
        return r ? std::optional(rect(*r)) : std::nullopt;
    }
};

struct At {
    int x = 0, y = 0;
};
At centre(const plenk::Rect& r) { return {static_cast<int>(r.x + r.w / 2), static_cast<int>(r.y + r.h / 2)}; }

// Where the things a person reaches for are in a w x h window, as its frames lay them out.
struct Places {
    plenk::Rect canvas, page_field, zoom_in, save_state, calibrate, new_button, count_item, item_menu, cost_field,
        estimated_cost, ai_tab;
    At on_page_a, on_page_b;  // two points on page 1 for the calibration
};

bool inside(const plenk::Rect& r, float w, float h) { return r.x >= 0 && r.y >= 0 && r.x + r.w <= w && r.y + r.h <= h; }

// The places, each found and inside the window; nothing of it is saved.
Places places(const fs::path& pdf, float w, float h) {
    Places out;
    Shell s(pdf, w, h);
    const auto need = [&](std::optional<plenk::Rect> r, const char* what) {
        EXPECT_TRUE(r.has_value()) << what;
        if (r) {
            EXPECT_TRUE(inside(*r, w, h)) << what << " at " << r->x << "," << r->y << " " << r->w << "x" << r->h;
        }
        return r.value_or(plenk::Rect{});
    };
    plenk::OpenDoc& tab = s.era.docs.at(0);
    out.canvas = need(rect(tab.canvas_rect), "canvas");
    const plenk::Vec2 a = tab.to_screen(0.25, 0.95), b = tab.to_screen(0.75, 0.95);
    out.on_page_a = {static_cast<int>(a.x), static_cast<int>(a.y)};
    out.on_page_b = {static_cast<int>(b.x), static_cast<int>(b.y)};
    out.page_field = need(s.clicked("page-field"), "page field");
    out.zoom_in = need(s.clicked("zoom-in"), "zoom in");
    out.save_state = need(s.clicked("save-state"), "save state");
    out.ai_tab = need(s.clicked("AI tab"), "AI tab");
    out.calibrate = need(s.field("Calibrate"), "Calibrate");
    out.new_button = need(s.field("New"), "+ New");
    out.item_menu = need(s.field("Menu c_0"), "the first item's menu");
    const At menu = centre(out.item_menu);
    s.click(static_cast<float>(menu.x), static_cast<float>(menu.y));
    s.still();
    out.cost_field = need(s.field("Cost"), "the cost in the item's menu");
    s.press(plenk::test::kEscapeKey);
    const At add = centre(out.new_button);
    s.click(static_cast<float>(add.x), static_cast<float>(add.y));
    s.still();
    out.count_item = need(s.field("Count item"), "+ New's count item");
    s.click(w * 0.6f, 17);  // on the menu bar, away from the menu: it closes
    s.still();
    // The right panel's list scrolled to its end, as far as the wheel takes it.
    ImGui::GetIO().MousePos = ImVec2(out.new_button.x, out.new_button.y + 60);
    for (int i = 0; i < 40; ++i) {
        ImGui::GetIO().MouseWheel = -1;
        s.frame();
    }
    s.still();
    out.estimated_cost = need(s.field("Estimated cost"), "the estimated cost");
    return out;
}

plenk::TakeoffData on_disk(const fs::path& pdf) {
    auto d = plenk::sidecar::load(pdf);
    EXPECT_TRUE(d.has_value());
    return d ? *d : plenk::TakeoffData{};
}

// Pixels within `tol` of `want` in `r`.
int near(const plenk::RgbaImage& img, const plenk::Rect& r, plenk::Rgba want, int tol = 30) {
    return x11::count_near(img, static_cast<int>(r.x), static_cast<int>(r.y), static_cast<int>(r.x + r.w),
                           static_cast<int>(r.y + r.h), want, tol);
}

// Pixels of `r` that are not the panels' surface: text, icons and lines drawn there.
int drawn(const plenk::RgbaImage& img, const plenk::Rect& r) {
    return static_cast<int>(r.w) * static_cast<int>(r.h) - near(img, r, plenk::Palette::dark_set().surface, 6);
}

void click(const std::string& id, At at) { x11::click(id, at.x, at.y); }
void click(const std::string& id, const plenk::Rect& r) { click(id, centre(r)); }

// The program on `pdf` in the dark look with the window memory `window_ini` (none: its first run); the window's
// id, empty (with `why`) when it did not show.
std::string start_window(std::unique_ptr<plenk::test::Child>& app, const fs::path& scratch, const fs::path& pdf,
                         const std::string& window_ini, std::string& why) {
    fs::create_directories(scratch / "data" / "Quorbel");
    plenk::test::write_text(scratch / "data" / "Quorbel" / "settings.json", "{\"theme\": \"Dark\"}");
    if (!window_ini.empty()) plenk::test::write_text(scratch / "data" / "Quorbel" / "window.ini", window_ini);
    app = x11::start_quorbel(scratch, {pdf.string()});
    return x11::wait_for_window(*app, &why);
}

// The window's place and size as the X server has them.
struct Geometry {
    int x = -1, y = -1, w = 0, h = 0;
};
Geometry geometry(const std::string& id) {
    const std::string info = x11::run({x11::tool("xwininfo"), "-id", id});
    Geometry g;
    const auto value = [&](const std::string& key) {
        const auto at = info.find(key);
        return at == std::string::npos ? -1 : std::stoi(info.substr(at + key.size()));
    };
    g.x = value("Absolute upper-left X:");
    g.y = value("Absolute upper-left Y:");
    g.w = value("Width:");
    g.h = value("Height:");
    return g;
}

// Whether the window covers the w x h screen exactly.
void expect_over_the_screen(const std::string& id, int w, int h) {
    const Geometry g = geometry(id);
    EXPECT_EQ(g.x, 0);
    EXPECT_EQ(g.y, 0);
    EXPECT_EQ(g.w, w);
    EXPECT_EQ(g.h, h);
}

class SmallScreen : public ::testing::TestWithParam<std::pair<int, int>> {};

}  // namespace

TEST_P(SmallScreen, TheWindowFitsTheScreenAndEverythingOnItIsInReach) {
    if (x11::kQuorbel.empty()) GTEST_SKIP() << "the desktop program is not built";
    if (auto t = x11::missing_tool()) GTEST_SKIP() << *t << " is not installed";
    const auto [w, h] = GetParam();
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    plenk::test::TempDir tmp;
    const fs::path pdf = priced_drawing(tmp.path());
    const Places at = places(pdf, static_cast<float>(w), static_cast<float>(h));
    if (HasFailure()) return;

    x11::Display display(size + "x24");
    ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
    std::unique_ptr<plenk::test::Child> app;
    std::string why;
    const std::string id = start_window(app, tmp.path(), pdf, {}, why);
    ASSERT_FALSE(id.empty()) << why;
    expect_over_the_screen(id, w, h);
    auto shot = [&](const std::string& name) { return x11::screenshot(id, "small-" + size + "-" + name, tmp.path()); };
    auto shot_until = [&](const std::string& name, auto ready) {
        return x11::shot_until(id, "small-" + size + "-" + name, tmp.path(), [&](const plenk::RgbaImage& i) {
            return i.width == w && ready(i);
        }, 20s);
    };
    auto marks_on_canvas = [&](const plenk::RgbaImage& i) { return near(i, at.canvas, kItemColour); };

    // The counts of page 1 on the canvas, and the save state at the status bar's right end.
    const plenk::RgbaImage start = shot_until("start", [&](const plenk::RgbaImage& i) {
        return marks_on_canvas(i) > 300 && drawn(i, at.save_state) > 20;
    });
    ASSERT_EQ(start.width, w);
    EXPECT_GT(marks_on_canvas(start), 300);
    EXPECT_GT(drawn(start, at.save_state), 20) << "no save state on screen";

    // The first item's menu: its cost, typed into its field (a Ctrl+click makes the field take text).
    click(id, at.item_menu);
    const At cost_at = centre(at.cost_field);
    x11::ctrl_click(id, cost_at.x, cost_at.y);
    ASSERT_TRUE(x11::typing()) << "the cost field takes no text";
    x11::xdo({"key", "ctrl+a"});
    x11::xdo({"type", "77"});
    x11::xdo({"key", "Return"});
    x11::xdo({"key", "Escape"});
    EXPECT_TRUE(x11::wait_until([&] {
        const auto d = on_disk(pdf);
        return !d.categories.empty() && d.categories[0].unit_cost == 77.0;
    }, 20s)) << plenk::test::read_text(plenk::sidecar::sidecar_path(pdf));

    // Calibrate: both ends of a line on page 1, then its length.
    click(id, at.calibrate);
    click(id, at.on_page_a);
    click(id, at.on_page_b);
    ASSERT_TRUE(x11::typing()) << "the calibration's length field does not have the keyboard";
    x11::xdo({"type", "10"});
    x11::xdo({"key", "Return"});
    EXPECT_TRUE(x11::wait_until([&] {
        const auto d = on_disk(pdf);
        return d.page_scales.size() == 1 && d.page_scales[0].distance == 10.0;
    }, 20s)) << plenk::test::read_text(plenk::sidecar::sidecar_path(pdf));

    // "+ New": a count item (its name field takes the keys, and the list scrolls to it).
    click(id, at.new_button);
    click(id, at.count_item);
    x11::xdo({"key", "Return"});  // keeps the name it was given
    EXPECT_TRUE(x11::wait_until([&] { return on_disk(pdf).categories.size() == kItems + 1; }, 20s));

    // Zoom in: more of the page's paper on the canvas.
    const int paper_before = near(shot("zoom-before"), at.canvas, {255, 255, 255, 255}, 8);
    click(id, at.zoom_in);
    const plenk::RgbaImage zoomed = shot_until("zoomed", [&](const plenk::RgbaImage& i) {
        return near(i, at.canvas, {255, 255, 255, 255}, 8) > paper_before + 1000;
    });
    EXPECT_GT(near(zoomed, at.canvas, {255, 255, 255, 255}, 8), paper_before + 1000) << "the page did not grow";

    // The page field: page 2, which has no counts.
    click(id, at.page_field);
    ASSERT_TRUE(x11::typing()) << "the page field does not have the keyboard";
    x11::xdo({"key", "ctrl+a"});
    x11::xdo({"type", "2"});
    x11::xdo({"key", "Return"});
    const plenk::RgbaImage page2 = shot_until("page-2", [&](const plenk::RgbaImage& i) { return marks_on_canvas(i) == 0; });
    EXPECT_EQ(marks_on_canvas(page2), 0) << "page 2 is not shown";

    // The estimated cost at the end of the right panel's list, in the accent colour.
    const plenk::Palette& p = plenk::Palette::dark_set();
    const At list = centre(at.new_button);
    x11::xdo({"mousemove", "--window", id, std::to_string(list.x), std::to_string(list.y + 60)});
    x11::xdo({"click", "--repeat", "40", "--delay", "20", "5"});
    const plenk::RgbaImage cost = shot_until("estimated-cost", [&](const plenk::RgbaImage& i) {
        return near(i, at.estimated_cost, p.accent) > 20;
    });
    EXPECT_GT(near(cost, at.estimated_cost, p.accent), 20) << "no estimated cost where the list ends";

    // The AI tab: its model choice button, filled with the accent colour.
    const float panel_x = at.canvas.x + at.canvas.w;
    const plenk::Rect right{panel_x, at.ai_tab.y + at.ai_tab.h, static_cast<float>(w) - panel_x,
                            static_cast<float>(h) - 60 - at.ai_tab.y};
    click(id, at.ai_tab);
    const plenk::RgbaImage ai = shot_until("ai", [&](const plenk::RgbaImage& i) { return near(i, right, p.accent) > 500; });
    EXPECT_GT(near(ai, right, p.accent), 500) << "the AI tab did not open";

    EXPECT_EQ(x11::stop(*app), 0);
    const std::string ini = plenk::test::read_text(tmp.path() / "data" / "Quorbel" / "window.ini");
    EXPECT_NE(ini.find("Pos=0,0\nSize=" + std::to_string(w) + "," + std::to_string(h) + "\n"), std::string::npos) << ini;
}

INSTANTIATE_TEST_SUITE_P(Laptops, SmallScreen, ::testing::Values(std::pair{1280, 800}, std::pair{1024, 768}),
                         [](const auto& screen) {
                             return std::to_string(screen.param.first) + "x" + std::to_string(screen.param.second);
                         });

TEST(SmallScreenWindow, ARememberedSizeAndPlaceOffTheScreenAreBroughtInside) {
    // Remembered from a larger screen: far right and below, larger than this screen, with the widest panels. The
    // window opens over the whole screen with its page in view, and remembers the place and size it has now; the
    // panel sizes chosen stay for a larger screen.
    if (x11::kQuorbel.empty()) GTEST_SKIP() << "the desktop program is not built";
    if (auto t = x11::missing_tool()) GTEST_SKIP() << *t << " is not installed";
    plenk::test::TempDir tmp;
    const fs::path pdf = priced_drawing(tmp.path());
    plenk::Rect canvas;
    {
        Shell s(pdf, 1280, 800);
        s.era.panel_sizes = {420, 620, 600};
        s.still();
        canvas = rect(s.era.docs.at(0).canvas_rect);
        EXPECT_GE(canvas.w, plenk::kMinCanvasWidth);
        EXPECT_GE(canvas.h, plenk::kMinCanvasHeight - 40);  // the page bar's row
    }
    x11::Display display("1280x800x24");
    ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
    std::unique_ptr<plenk::test::Child> app;
    std::string why;
    const std::string id =
        start_window(app, tmp.path(), pdf, "[Quorbel][Window]\nPos=1500,900\nSize=1600,1000\nPanels=420,620,600\n", why);
    ASSERT_FALSE(id.empty()) << why;
    expect_over_the_screen(id, 1280, 800);
    const plenk::RgbaImage img = x11::shot_until(id, "small-remembered", tmp.path(), [&](const plenk::RgbaImage& i) {
        return i.width == 1280 && near(i, canvas, kItemColour) > 50;
    }, 20s);
    EXPECT_GT(near(img, canvas, kItemColour), 50) << "the page is not in view";
    EXPECT_EQ(x11::stop(*app), 0);
    const std::string ini = plenk::test::read_text(tmp.path() / "data" / "Quorbel" / "window.ini");
    EXPECT_NE(ini.find("Pos=0,0\nSize=1280,800\nPanels=420,620,600\n"), std::string::npos) << ini;
}
