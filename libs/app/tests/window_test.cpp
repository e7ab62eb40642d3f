// The desktop program's window on the X display the tests run under (Xvfb in CI): size, title, minimum size
// and icon, the themed empty window as a screenshot, and SIGTERM closing it with the settings saved.
// Skips when no display is set.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "x11_probe.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using plenk::test::Child;
using plenk::test::read_text;
using plenk::test::TempDir;
using plenk::test::write_text;

namespace {

namespace x11 = plenk::test::x11;
using x11::count_near;
using x11::pixel;
using x11::run;
using x11::stop;
using x11::tool;
using x11::wait_for_window;

// Each test on an X server of its own: windows of tests running at the same time never share a server.
class Window : public x11::WindowTest {
protected:
    fs::path data() const { return tmp.path() / "data" / "Quorbel"; }

    void SetUp() override {
        x11::WindowTest::SetUp();
        if (IsSkipped()) return;
        fs::create_directories(data());
    }

    std::unique_ptr<Child> start(const std::vector<std::string>& args = {}) { return x11::start_quorbel(tmp.path(), args); }

    // Screenshots until `ready` holds for one, at most `limit`; the last one either way.
    template <class Ready>
    plenk::RgbaImage shot_until(const std::string& id, const std::string& name, Ready ready,
                                std::chrono::milliseconds limit) {
        return x11::shot_until(id, name, tmp.path(), ready, limit);
    }
};

TEST_F(Window, Opens1440By900TitledQuorbelWithItsMinimumSizeAndIcon) {
    auto app = start();
    std::string why;
    const std::string id = wait_for_window(*app, &why);
    ASSERT_FALSE(id.empty()) << why;
    const std::string info = run({tool("xwininfo"), "-id", id});
    EXPECT_NE(info.find("Width: 1440"), std::string::npos) << info;
    EXPECT_NE(info.find("Height: 900"), std::string::npos) << info;
    const std::string props = run({tool("xprop"), "-id", id, "WM_NAME", "WM_NORMAL_HINTS", "_NET_WM_ICON"});
    EXPECT_NE(props.find("WM_NAME(STRING) = \"Quorbel\""), std::string::npos) << props;
    EXPECT_NE(props.find("program specified minimum size: 960 by 600"), std::string::npos) << props;
    // The icon: width, height, then its pixels.
    EXPECT_NE(props.find("_NET_WM_ICON(CARDINAL) = \tIcon (128 x 128)"), std::string::npos)
        << props.substr(0, 400);
    EXPECT_EQ(stop(*app), 0);
}

TEST_F(Window, DrawsTheEmptyWindowInTheDarkAndTheLightThemeWithIconGlyphs) {
    for (const char* theme : {"Dark", "Light"}) {
        SCOPED_TRACE(theme);
        write_text(data() / "settings.json", std::string("{\"theme\": \"") + theme + "\"}");
        const plenk::Palette& p = plenk::Palette::for_mode(std::string(theme) == "Dark");
        auto app = start();
        std::string why;
        const std::string id = wait_for_window(*app, &why);
        ASSERT_FALSE(id.empty()) << why;
        // The frame after mapping reaches the screen a moment later; a loaded machine may take a while.
        const plenk::RgbaImage img = shot_until(id, std::string("quorbel-") + theme, [&](const plenk::RgbaImage& i) {
            return i.width == 1440 && i.height == 900 && pixel(i, 5, 5) == p.surface;
        }, 15s);
        ASSERT_EQ(img.width, 1440);
        ASSERT_EQ(img.height, 900);
        // Panels in the surface colour, the menu bar's separator line in the border colour.
        EXPECT_EQ(pixel(img, 5, 5), p.surface);
        EXPECT_EQ(pixel(img, 700, 600), p.surface);
        EXPECT_GT(count_near(img, 0, 20, 1440, 40, p.border, 2), 1000);
        // The ruler glyph of the icon font on its accent tile, and the title in the text colour, near the
        // middle of the upper third.
        EXPECT_GT(count_near(img, 600, 150, 840, 260, p.accent_fill, 2), 2000);
        EXPECT_GT(count_near(img, 600, 150, 840, 260, p.on_accent, 40), 20);
        EXPECT_GT(count_near(img, 600, 200, 840, 300, p.text, 30), 10);
        EXPECT_EQ(stop(*app), 0);
    }
}

TEST_F(Window, SigtermClosesTheWindowAndSavesTheSettings) {
    write_text(data() / "settings.json", R"({"theme": "Light", "recent": ["/plans/a.pdf"]})");
    auto app = start();
    std::string why;
    ASSERT_FALSE(wait_for_window(*app, &why).empty()) << why;
    EXPECT_EQ(stop(*app), 0);
    const std::string saved = read_text(data() / "settings.json");
    EXPECT_NE(saved.find("\"skipped_update\": \"\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("\"theme\": \"Light\""), std::string::npos);
    EXPECT_NE(saved.find("\"/plans/a.pdf\""), std::string::npos);
}

TEST_F(Window, StartsWithADeeplyNestedSettingsFileAndSetsItAside) {
    const std::string deep = R"({"tool_chest": )" + std::string(200'000, '[') + std::string(200'000, ']') + "}";
    write_text(data() / "settings.json", deep);
    auto app = start();
    std::string why;
    ASSERT_FALSE(wait_for_window(*app, &why).empty()) << why;
    EXPECT_EQ(stop(*app), 0);
    EXPECT_EQ(read_text(data() / "settings (unreadable).json"), deep);
    EXPECT_NE(read_text(data() / "settings.json").find("\"tool_chest\": []"), std::string::npos);
}

TEST_F(Window, ABridgeFlagAfterAPathIsOnlyAnotherPath) {
    write_text(tmp.path() / "plan.pdf", "%PDF-1.4\n");
    auto app = start({(tmp.path() / "plan.pdf").string(), "--mcp-bridge", "127.0.0.1:9"});
    std::string why;
    EXPECT_FALSE(wait_for_window(*app, &why).empty()) << why;
    EXPECT_EQ(stop(*app), 0);
}

}  // namespace

namespace {

TEST_F(Window, RemembersItsSizeAndPanelSizesBetweenRuns) {
    write_text(data() / "window.ini", "[Quorbel][Window]\nSize=1200,800\nPanels=300,400,150\n");
    auto app = start();
    std::string why;
    const std::string id = wait_for_window(*app, &why);
    ASSERT_FALSE(id.empty()) << why;
    const std::string info = run({tool("xwininfo"), "-id", id});
    EXPECT_NE(info.find("Width: 1200"), std::string::npos) << info;
    EXPECT_NE(info.find("Height: 800"), std::string::npos) << info;
    EXPECT_EQ(stop(*app), 0);
    const std::string saved = read_text(data() / "window.ini");
    EXPECT_NE(saved.find("Size=1200,800\nPanels=300,400,150\n"), std::string::npos) << saved;
}

TEST_F(Window, OpensWhateverValuesItsRememberedFileHoldsAndWritesThemBackUsable) {
    // Values that are no numbers or out of range in the window's own section and in the toolkit's: the window
    // opens at its default size each time, and writes the file back with usable values.
    write_text(data() / "window.ini",
               "[Quorbel][Window]\nPos=nan,nan\nSize=99999999999,-4\nPanels=nan,nan,nan\n\n"
               "[Window][Models]\nPos=nan,0\nSize=70000,-70000\nCollapsed=9\n\n"
               "[Table][0x0000BEEF,2147483647]\nColumn 9999 Width=nan\n\n"
               "[Table][0x1234ABCD,3]\nRefScale=nan\nColumn 0 Weight=nan Order=-7 Sort=99v\n");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto app = start();
        std::string why;
        const std::string id = wait_for_window(*app, &why);
        ASSERT_FALSE(id.empty()) << why;
        const std::string info = run({tool("xwininfo"), "-id", id});
        EXPECT_NE(info.find("Width: 1440"), std::string::npos) << info;
        EXPECT_EQ(stop(*app), 0);
        const std::string saved = read_text(data() / "window.ini");
        EXPECT_NE(saved.find("Panels=236,340,210\n"), std::string::npos) << saved;
        EXPECT_EQ(saved.find("nan"), std::string::npos) << saved;
    }
}

}  // namespace

#include "../../pdf/tests/page_builder.hpp"

namespace {

// A letter page whose middle half is solid ink (`middle`), or whose top fifth is (otherwise).
void write_ink_page(const fs::path& path, bool middle) {
    plenk::testing::PdfBuilder b;
    b.page({.content = middle ? "0 g 153 198 306 396 re f" : "0 g 0 634 612 158 re f"});
    b.write(path);
}

bool dark(plenk::Rgba c) { return c.r < 40 && c.g < 40 && c.b < 40; }
bool paper(plenk::Rgba c) { return c.r > 245 && c.g > 245 && c.b > 245; }

// The centre of the canvas between the panels of a 1440 x 900 window, and half the fitted page's height.
constexpr int kCanvasX = 668, kCanvasY = 363, kHalfPage = 270;

TEST_F(Window, ADrawingOnTheCommandLineShowsItsPage) {
    const fs::path pdf = tmp.path() / "plan.pdf";
    write_ink_page(pdf, true);
    auto app = start({pdf.string()});
    std::string why;
    const std::string id = wait_for_window(*app, &why);
    ASSERT_FALSE(id.empty()) << why;
    // The page arrives from the render thread a moment after the window shows.
    const plenk::RgbaImage img = shot_until(id, "quorbel-page", [](const plenk::RgbaImage& i) {
        return i.width == 1440 && pixel(i, 5, 5) == plenk::Palette::dark_set().surface &&
               dark(pixel(i, kCanvasX, kCanvasY));
    }, 20s);
    ASSERT_EQ(img.width, 1440);
    // Ink where the drawing has ink, paper around it on the page.
    EXPECT_EQ(count_near(img, kCanvasX - 40, kCanvasY - 40, kCanvasX + 40, kCanvasY + 40, {0, 0, 0, 255}, 40), 6400);
    EXPECT_TRUE(paper(pixel(img, kCanvasX, kCanvasY - kHalfPage * 3 / 4)));
    EXPECT_TRUE(paper(pixel(img, kCanvasX - 150, kCanvasY)));
    EXPECT_EQ(stop(*app), 0);
}

// A one-page PDF whose page PDFium can't find: the page tree lists only itself.
void write_unfindable_page(const fs::path& path) {
    const std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>",
                                              "<< /Type /Pages /Kids [2 0 R] /Count 1 >>"};
    std::string out = "%PDF-1.7\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(out.size());
        out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
    }
    const std::size_t xref = out.size();
    out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
    for (auto at : offsets) out += fmt::format("{:010} 00000 n \n", at);
    out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
    write_text(path, out);
}

// The page that can't be loaded says why on the sheet, in place of a spinner that would turn for ever.
TEST_F(Window, APageThatCannotBeShownSaysWhy) {
    const fs::path pdf = tmp.path() / "plan.pdf";
    write_unfindable_page(pdf);
    auto app = start({pdf.string()});
    std::string why;
    const std::string id = wait_for_window(*app, &why);
    ASSERT_FALSE(id.empty()) << why;
    const plenk::Palette& p = plenk::Palette::dark_set();
    auto message = [&](const plenk::RgbaImage& i) {
        return count_near(i, kCanvasX - 150, kCanvasY - 30, kCanvasX + 150, kCanvasY, p.danger, 40);
    };
    const plenk::RgbaImage img = shot_until(id, "quorbel-page-cannot-be-shown", [&](const plenk::RgbaImage& i) {
        return i.width == 1440 && message(i) > 30;
    }, 20s);
    ASSERT_EQ(img.width, 1440);
    // The title in the error colour and the reason in grey below it, on the white sheet; no spinner in the
    // accent colour anywhere on the sheet.
    EXPECT_GT(message(img), 30);
    EXPECT_GT(count_near(img, kCanvasX - 250, kCanvasY, kCanvasX + 250, kCanvasY + 25, {0x5A, 0x5A, 0x5A, 255}, 60), 30);
    EXPECT_TRUE(paper(pixel(img, kCanvasX, kCanvasY - kHalfPage * 3 / 4)));
    EXPECT_EQ(count_near(img, kCanvasX - 200, kCanvasY - 200, kCanvasX + 200, kCanvasY + 200, p.accent, 30), 0);
    EXPECT_EQ(stop(*app), 0);
}

TEST_F(Window, ASecondDrawingOpensInASecondTabThatComesToTheFront) {
    const fs::path first = tmp.path() / "first.pdf", second = tmp.path() / "second.pdf";
    write_ink_page(first, true);
    write_ink_page(second, false);
    auto app = start({first.string(), second.string()});
    std::string why;
    const std::string id = wait_for_window(*app, &why);
    ASSERT_FALSE(id.empty()) << why;
    const plenk::RgbaImage img = shot_until(id, "quorbel-two-tabs", [](const plenk::RgbaImage& i) {
        return i.width == 1440 && pixel(i, 5, 5) == plenk::Palette::dark_set().surface &&
               dark(pixel(i, kCanvasX, kCanvasY - kHalfPage + 30));
    }, 20s);
    ASSERT_EQ(img.width, 1440);
    // The second drawing is on screen: ink at the top of its page, paper in the middle.
    EXPECT_TRUE(dark(pixel(img, kCanvasX, kCanvasY - kHalfPage + 30)));
    EXPECT_TRUE(paper(pixel(img, kCanvasX, kCanvasY)));
    // Two tabs in the menu bar: the active one framed in the background colour with its icon in the accent
    // colour, the other's icon in the faint colour.
    const plenk::Palette& p = plenk::Palette::dark_set();
    EXPECT_GT(count_near(img, 0, 0, 1440, 30, p.bg, 2), 500);
    EXPECT_GT(count_near(img, 0, 0, 1440, 30, p.accent, 40), 10);
    EXPECT_GT(count_near(img, 0, 0, 1440, 30, p.faint, 20), 10);
    EXPECT_EQ(stop(*app), 0);
}

}  // namespace

#include "core/sidecar.hpp"

namespace {

// Every kind of item on one Letter page: marks in each state, every measurement kind with a cutout and a
// hatch, every markup kind, a calibration line and a viewport. Colours are chosen to be told apart by probes.
plenk::TakeoffData every_item() {
    using namespace plenk;
    TakeoffData d;
    auto category = [&](const char* id, const char* colour, CategoryKind kind) {
        Category c;
        c.id = id;
        c.name = id;
        c.color = colour;
        c.kind = kind;
        d.categories.push_back(c);
        return &d.categories.back();
    };
    category("doors", "#E0115F", CategoryKind::Count);
    category("slab", "#00A000", CategoryKind::Area)->hatch = Hatch::Cross;
    category("walls", "#1D4ED8", CategoryKind::Length)->line_style = LineStyle::Dashed;
    auto mark = [&](double x, double y, MarkStatus status, Source source) {
        Mark m;
        m.id = new_id("m");
        m.category_id = "doors";
        m.page = 1;
        m.x = x;
        m.y = y;
        m.w = 0.1;
        m.h = 0.07;
        m.status = status;
        m.source = source;
        d.marks.push_back(m);
    };
    mark(0.05, 0.05, MarkStatus::Confirmed, Source::User);
    mark(0.2, 0.05, MarkStatus::Pending, Source::Ai);
    mark(0.35, 0.05, MarkStatus::Confirmed, Source::Ai);
    auto measure = [&](MeasurementType type, std::vector<Point> pts, const char* cat, bool closed = false) {
        Measurement m;
        m.id = new_id("ms");
        m.page = 1;
        m.type = type;
        if (cat) m.category_id = cat;
        m.points = std::move(pts);
        m.closed = closed;
        d.measurements.push_back(m);
        return &d.measurements.back();
    };
    measure(MeasurementType::Area, {{0.05, 0.2}, {0.45, 0.2}, {0.45, 0.45}, {0.05, 0.45}}, "slab")->cutouts = {
        {{0.3, 0.28}, {0.4, 0.28}, {0.4, 0.38}, {0.3, 0.38}}};
    measure(MeasurementType::Length, {{0.55, 0.2}, {0.95, 0.2}}, "walls");
    measure(MeasurementType::Length, {{0.55, 0.3}, {0.75, 0.3}, {0.75, 0.4}, {0.55, 0.4}}, nullptr, true);
    measure(MeasurementType::Angle, {{0.8, 0.3}, {0.85, 0.42}, {0.95, 0.42}}, nullptr);
    auto markup = [&](AnnotationKind kind, std::vector<Point> pts, const char* text = nullptr) {
        Annotation a;
        a.id = new_id("an");
        a.page = 1;
        a.kind = kind;
        a.points = std::move(pts);
        if (text) a.text = text;
        d.annotations.push_back(a);
        return &d.annotations.back();
    };
    markup(AnnotationKind::Text, {{0.05, 0.5}, {0.2, 0.55}}, "Check");
    markup(AnnotationKind::Callout, {{0.25, 0.5}, {0.4, 0.55}, {0.45, 0.6}}, "Note");
    markup(AnnotationKind::Cloud, {{0.05, 0.62}, {0.2, 0.62}, {0.2, 0.7}, {0.05, 0.7}});
    markup(AnnotationKind::Rectangle, {{0.25, 0.62}, {0.35, 0.7}});
    markup(AnnotationKind::Ellipse, {{0.4, 0.62}, {0.5, 0.7}})->style.fill = "#E8531A";
    markup(AnnotationKind::Line, {{0.05, 0.75}, {0.2, 0.75}});
    markup(AnnotationKind::Arrow, {{0.25, 0.75}, {0.4, 0.78}});
    markup(AnnotationKind::Polyline, {{0.05, 0.8}, {0.1, 0.85}, {0.15, 0.8}})->style.line_style = LineStyle::Dashed;
    markup(AnnotationKind::Polygon, {{0.25, 0.8}, {0.35, 0.8}, {0.3, 0.87}});
    markup(AnnotationKind::Highlight, {{0.55, 0.75}, {0.75, 0.78}})->style.stroke = "#FFD60A";
    markup(AnnotationKind::Ink, {{0.4, 0.8}, {0.42, 0.84}, {0.45, 0.82}, {0.48, 0.86}});
    markup(AnnotationKind::Stamp, {{0.55, 0.8}, {0.75, 0.86}}, "APPROVED");
    d.page_scales.push_back({1, {0.1, 0.95}, {0.5, 0.95}, 20, "ft"});
    Viewport v;
    v.id = new_id("vp");
    v.page = 1;
    v.name = "Detail";
    v.x = 0.55;
    v.y = 0.5;
    v.w = 0.4;
    v.h = 0.2;
    v.scale = {1, {0.6, 0.55}, {0.7, 0.55}, 0.25, "ft"};
    d.viewports.push_back(v);
    return d;
}

TEST_F(Window, PaintsEveryKindOfItemInBothThemes) {
    const fs::path pdf = tmp.path() / "items.pdf";
    x11::write_plain_page(pdf);
    ASSERT_TRUE(plenk::sidecar::save(pdf, every_item()).has_value());
    // Page fractions to the screen: the fitted Letter page around the canvas's centre.
    constexpr float kZoom = 2.0f * kHalfPage / 792;
    auto at = [](double x, double y) {
        return std::pair<int, int>(static_cast<int>(kCanvasX + (x - 0.5) * 612 * kZoom),
                                   static_cast<int>(kCanvasY + (y - 0.5) * 792 * kZoom));
    };
    auto count_in = [&](const plenk::RgbaImage& img, double x0, double y0, double x1, double y1, plenk::Rgba c,
                        int tol) {
        const auto [ax, ay] = at(x0, y0);
        const auto [bx, by] = at(x1, y1);
        return count_near(img, ax, ay, bx, by, c, tol);
    };
    for (const char* theme : {"Dark", "Light"}) {
        SCOPED_TRACE(theme);
        const bool dark_theme = std::string(theme) == "Dark";
        const plenk::Palette& p = plenk::Palette::for_mode(dark_theme);
        write_text(data() / "settings.json", std::string("{\"theme\": \"") + theme + "\"}");
        auto app = start({pdf.string()});
        std::string why;
        const std::string id = wait_for_window(*app, &why);
        ASSERT_FALSE(id.empty()) << why;
        const auto [fx, fy] = at(0.1, 0.085);
        const plenk::RgbaImage img = shot_until(id, std::string("quorbel-items-") + theme, [&](const plenk::RgbaImage& i) {
            return i.width == 1440 && pixel(i, 5, 5) == p.surface && pixel(i, fx, fy).g < 230;
        }, 20s);
        ASSERT_EQ(img.width, 1440);
        // The canvas around the page, the paper inside it.
        EXPECT_EQ(pixel(img, kCanvasX - 300, kCanvasY), p.canvas);
        EXPECT_TRUE(paper(pixel(img, at(0.5, 0.12).first, at(0.5, 0.12).second)));
        // Marks: the 0.18 fill, the outlines and the badges in the item's colour.
        const plenk::Rgba doors{0xE0, 0x11, 0x5F, 255};
        EXPECT_GT(count_in(img, 0.07, 0.07, 0.13, 0.1, {0xF7, 0xD6, 0xE1, 255}, 10), 200);
        EXPECT_GT(count_in(img, 0.0, 0.0, 0.5, 0.13, doors, 30), 150);
        EXPECT_GT(count_in(img, 0.0, 0.0, 0.5, 0.13, {0xE7, 0x4C, 0x87, 255}, 30), 30);  // badges at alpha 191
        // The hatched area: the green fill, hatch lines, and no fill inside the cutout.
        EXPECT_GT(count_in(img, 0.07, 0.22, 0.28, 0.43, {204, 236, 204, 255}, 12), 500);
        EXPECT_GT(count_in(img, 0.07, 0.22, 0.28, 0.43, {0x73, 0xC7, 0x73, 255}, 40), 100);
        EXPECT_TRUE(paper(pixel(img, at(0.35, 0.33).first, at(0.35, 0.33).second)));
        // The dashed wall in blue, the measurements without an item in their default colour.
        EXPECT_GT(count_in(img, 0.55, 0.18, 0.95, 0.22, {0x1D, 0x4E, 0xD8, 255}, 40), 60);
        EXPECT_GT(count_in(img, 0.53, 0.28, 0.97, 0.44, {0x22, 0xD3, 0xEE, 255}, 40), 100);
        // Markups: the orange stroke, the filled ellipse, the yellow highlight and the stamp.
        EXPECT_GT(count_in(img, 0.0, 0.48, 0.5, 0.9, {0xE8, 0x53, 0x1A, 255}, 40), 400);
        EXPECT_GT(count_in(img, 0.41, 0.63, 0.49, 0.69, {0xF3, 0xA9, 0x8C, 255}, 20), 100);
        EXPECT_GT(count_in(img, 0.56, 0.755, 0.74, 0.775, {255, 241, 170, 255}, 14), 100);
        // Calibration line and viewport in the theme's scale colour.
        EXPECT_GT(count_in(img, 0.08, 0.93, 0.52, 0.97, p.warning, 40), 40);
        EXPECT_GT(count_in(img, 0.53, 0.48, 0.97, 0.72, p.warning, 40), 100);
        EXPECT_EQ(stop(*app), 0);
    }
}

}  // namespace

namespace {

TEST_F(Window, DraggingAMarkWithTheMouseMovesItAndTheMoveIsSaved) {
    if (tool("xdotool").empty()) GTEST_SKIP() << "xdotool is not installed";
    const fs::path pdf = tmp.path() / "drag.pdf";
    x11::write_plain_page(pdf);
    plenk::TakeoffData d;
    plenk::Mark m;
    m.id = "m_drag";
    m.page = 1;
    m.x = 0.4;
    m.y = 0.4;
    m.w = 0.1;
    m.h = 0.08;
    m.status = plenk::MarkStatus::Confirmed;
    d.marks.push_back(m);
    ASSERT_TRUE(plenk::sidecar::save(pdf, d).has_value());
    write_text(data() / "settings.json", "{\"theme\": \"Light\"}");
    auto app = start({pdf.string()});
    std::string why;
    const std::string id = wait_for_window(*app, &why);
    ASSERT_FALSE(id.empty()) << why;
    constexpr float kZoom = 2.0f * kHalfPage / 792;
    const int x0 = static_cast<int>(kCanvasX + (0.45 - 0.5) * 612 * kZoom);
    const int y0 = static_cast<int>(kCanvasY + (0.44 - 0.5) * 792 * kZoom);
    // Wait for the mark on screen: its fill in the default colour.
    const plenk::RgbaImage img = shot_until(id, "quorbel-drag", [&](const plenk::RgbaImage& i) {
        return i.width == 1440 && count_near(i, x0 - 10, y0 - 10, x0 + 10, y0 + 10, {0xDB, 0xF7, 0xFB, 255}, 12) > 100;
    }, 20s);
    ASSERT_EQ(img.width, 1440);
    auto xdo = [](const std::vector<std::string>& args) { x11::xdo(args); };
    xdo({"mousemove", "--window", id, std::to_string(x0), std::to_string(y0)});
    xdo({"mousedown", "1"});
    for (int i = 1; i <= 6; ++i) {
        xdo({"mousemove", "--window", id, std::to_string(x0 + 10 * i), std::to_string(y0 + 5 * i)});
    }
    xdo({"mouseup", "1"});
    // The drag ended in the window once its move is in the file (saved by itself shortly after the edit); the close
    // that follows keeps it.
    const double x = 0.4 + 60 / (612 * kZoom), y = 0.4 + 30 / (792 * kZoom);
    auto moved = [&] {
        const auto t = plenk::sidecar::load(pdf);
        return t && t->marks.size() == 1 && std::abs(t->marks[0].x - x) < 0.01 && std::abs(t->marks[0].y - y) < 0.01;
    };
    EXPECT_TRUE(x11::wait_until(moved, 60s, 50ms)) << read_text(plenk::sidecar::sidecar_path(pdf));
    EXPECT_EQ(stop(*app), 0);
    const auto saved = plenk::sidecar::load(pdf);
    ASSERT_TRUE(saved.has_value());
    ASSERT_EQ(saved->marks.size(), 1u);
    EXPECT_NEAR(saved->marks[0].x, x, 0.01);
    EXPECT_NEAR(saved->marks[0].y, y, 0.01);
}

}  // namespace

#include "app/app.hpp"
#include "headless.hpp"

namespace {

// Where the toolbar of a 1440 x 900 window with `pdf` open puts its buttons: the same frames run without a
// window, with the program's own fonts and layout.
std::vector<std::pair<std::string, plenk::Rect>> toolbar_layout(const fs::path& pdf, const fs::path& home) {
    plenk::test::Headless ui;
    plenk::Services services;
    services.textures = nullptr;
    plenk::VavivirEra era(plenk::Settings::load(plenk::SettingsHome{home, nullptr}), services);
    era.open(pdf);
    for (int i = 0; i < 3; ++i) {
        plenk::FrameIO io;
        ui.frame([&] { era.frame(io); });
    }
    return era.toolbar_buttons;
}

TEST_F(Window, CountingAndMeasuringWithTheMouseReachTheTakeoffFileAndUndoTakesTheLengthBack) {
    if (tool("xdotool").empty()) GTEST_SKIP() << "xdotool is not installed";
    const fs::path pdf = tmp.path() / "plan.pdf";
    x11::write_plain_page(pdf);
    // Calibrated: the page's width is 51 feet, 12 points to the foot.
    plenk::TakeoffData d;
    d.page_scales.push_back({1, {0, 0.5}, {1, 0.5}, 51, "ft"});
    ASSERT_TRUE(plenk::sidecar::save(pdf, d).has_value());

    const auto buttons = toolbar_layout(pdf, tmp.path() / "layout");
    auto centre = [&](std::string_view label) {
        for (const auto& [name, r] : buttons) {
            if (name == label) return std::pair{static_cast<int>(r.x + r.w / 2), static_cast<int>(r.y + r.h / 2)};
        }
        ADD_FAILURE() << "no toolbar button " << label;
        return std::pair{0, 0};
    };

    auto app = start({pdf.string()});
    std::string why;
    const std::string id = wait_for_window(*app, &why);
    ASSERT_FALSE(id.empty()) << why;
    // Wait until the page is on screen.
    shot_until(id, "quorbel-create", [](const plenk::RgbaImage& i) {
        return i.width == 1440 && count_near(i, kCanvasX - 20, kCanvasY - 20, kCanvasX + 20, kCanvasY + 20,
                                             {255, 255, 255, 255}, 8) > 1000;
    }, 20s);
    auto xdo = [](const std::vector<std::string>& args) { x11::xdo(args); };
    auto click = [&](std::pair<int, int> at) {
        xdo({"mousemove", "--window", id, std::to_string(at.first), std::to_string(at.second)});
        xdo({"mousedown", "1"});
        xdo({"mouseup", "1"});
        // No double click with the next click: the program tells one by the time between the clicks, so this keeps
        // them apart in time (a loaded machine only keeps them further apart); it waits for no state.
        std::this_thread::sleep_for(400ms);
    };
    constexpr float kZoom = 2.0f * kHalfPage / 792;
    auto on_page = [&](double fx, double fy) {
        return std::pair{static_cast<int>(kCanvasX + (fx - 0.5) * 612 * kZoom),
                         static_cast<int>(kCanvasY + (fy - 0.5) * 792 * kZoom)};
    };
    click(centre("Count"));
    click(on_page(0.3, 0.3));
    click(on_page(0.6, 0.3));
    click(centre("Length"));
    click(on_page(0.2, 0.6));
    click(on_page(0.7, 0.6));
    xdo({"key", "--window", id, "Return"});  // Enter ends the line

    auto load_until = [&](auto done) {
        std::optional<plenk::TakeoffData> found;
        if (x11::wait_until([&] {
                if (auto t = plenk::sidecar::load(pdf); t && done(*t)) found = *t;
                return found.has_value();
            }, 10s, 50ms)) {
            return found;
        }
        ADD_FAILURE() << "the takeoff file holds: " << read_text(plenk::sidecar::sidecar_path(pdf));
        return std::optional<plenk::TakeoffData>{};
    };
    const auto t = load_until(
        [](const plenk::TakeoffData& saved) { return saved.marks.size() == 2 && !saved.measurements.empty(); });
    ASSERT_TRUE(t.has_value());
    for (const auto& m : t->marks) {
        EXPECT_EQ(m.source, plenk::Source::User);
        EXPECT_EQ(m.status, plenk::MarkStatus::Confirmed);
    }
    ASSERT_EQ(t->measurements.size(), 1u);
    const auto& len = t->measurements[0];
    ASSERT_EQ(len.points.size(), 2u);
    ASSERT_TRUE(len.value.has_value());
    EXPECT_NEAR(*len.value, std::abs(len.points[1].x - len.points[0].x) * 51, 1e-6);
    EXPECT_NEAR(*len.value, 0.5 * 51, 1.5);
    EXPECT_EQ(len.unit, "ft");

    click(centre("Undo"));
    const auto undone = load_until([](const plenk::TakeoffData& saved) { return saved.measurements.empty(); });
    ASSERT_TRUE(undone.has_value());
    EXPECT_EQ(undone->marks.size(), 2u);
    EXPECT_EQ(stop(*app), 0);
}

}  // namespace
