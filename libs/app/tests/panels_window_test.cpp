// The desktop program's window with a takeoff of every kind open, on an X server of the test's own (Xvfb): the
// right panel lists the takeoff items with their swatches and the estimated cost, the markups list shows a row
// per item, and the status bar its texts; judged by pixel probes of a screenshot. Skips without Xvfb.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/sidecar.hpp"
#include "core/time.hpp"
#include "x11_probe.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

namespace x11 = plenk::test::x11;

// Marks, every measurement kind and every markup kind on one Letter page, three priced takeoff items.
plenk::TakeoffData every_kind() {
    using namespace plenk;
    TakeoffData d;
    d.categories = {{.id = "doors", .name = "Doors", .color = "#E0115F", .unit_cost = 1234.5},
                    {.id = "slab", .name = "Slab", .color = "#00A000", .kind = CategoryKind::Area},
                    {.id = "walls", .name = "Walls", .color = "#1D4ED8", .kind = CategoryKind::Length}};
    for (int i = 0; i < 3; ++i) {
        d.marks.push_back({.id = "m" + std::to_string(i), .category_id = "doors", .page = 1, .x = 0.1 + 0.15 * i,
                           .y = 0.05, .w = 0.05, .h = 0.05, .status = i == 1 ? MarkStatus::Pending : MarkStatus::Confirmed});
    }
    auto measure = [&](const char* id, MeasurementType type, std::vector<Point> pts, const char* cat) {
        Measurement m{.id = id, .page = 1, .type = type, .points = std::move(pts)};
        if (cat) m.category_id = cat;
        d.measurements.push_back(m);
    };
    measure("ms_area", MeasurementType::Area, {{0.05, 0.2}, {0.45, 0.2}, {0.45, 0.45}, {0.05, 0.45}}, "slab");
    d.measurements.back().depth = 0.5;
    measure("ms_len", MeasurementType::Length, {{0.55, 0.2}, {0.95, 0.2}}, "walls");
    measure("ms_angle", MeasurementType::Angle, {{0.8, 0.3}, {0.85, 0.42}, {0.95, 0.42}}, nullptr);
    for (int k = 0; k < 12; ++k) {
        Annotation a{.id = "an" + std::to_string(k), .page = 1, .kind = static_cast<AnnotationKind>(k),
                     .points = {{0.05 + 0.07 * (k % 6), 0.55 + 0.1 * (k / 6)}, {0.1 + 0.07 * (k % 6), 0.6 + 0.1 * (k / 6)}}};
        if (k == 0 || k == 1 || k == 11) a.text = "Check";
        a.subject = "Zone " + std::to_string(k);  // listed after the marks
        d.annotations.push_back(a);
    }
    d.page_scales.push_back({1, {0.1, 0.95}, {0.5, 0.95}, 20, "ft"});
    return d;
}

// Pixels within `tol` of `want` in the rectangle.
int near(const plenk::RgbaImage& img, int x0, int y0, int x1, int y1, plenk::Rgba want, int tol = 24) {
    return x11::count_near(img, x0, y0, x1, y1, want, tol);
}

TEST(PanelsWindow, ShowsItemsCostsRowsAndStatusOfATakeoffOfEveryKind) {
    if (auto t = x11::missing_tool({"Xvfb", "xwininfo", "xprop", "xwd", "convert"})) GTEST_SKIP() << *t << " is not installed";
    if (x11::kQuorbel.empty()) GTEST_SKIP() << "the desktop program is not built";
    x11::Display x;  // DISPLAY names it for the program and for xwininfo, xprop and xwd
    ASSERT_FALSE(x.name.empty()) << "Xvfb did not start";
    plenk::test::TempDir tmp;
    const fs::path pdf = tmp.path() / "kinds.pdf";
    x11::write_plain_page(pdf);
    ASSERT_TRUE(plenk::sidecar::save(pdf, every_kind()).has_value());
    fs::create_directories(tmp.path() / "data" / "Quorbel");
    plenk::test::write_text(tmp.path() / "data" / "Quorbel" / "settings.json", "{\"theme\": \"Dark\"}");
    const auto app = x11::start_quorbel(tmp.path(), {pdf.string()});
    std::string why;
    const std::string id = x11::wait_for_window(*app, &why);
    ASSERT_FALSE(id.empty()) << why;

    const plenk::Palette& p = plenk::Palette::dark_set();
    // The right panel is 340 points wide, the markups list 210 high above the 30-point status bar.
    constexpr int kRight = 1100, kListTop = 660, kStatusTop = 870;
    const plenk::Rgba doors{0xE0, 0x11, 0x5F, 255};
    const plenk::RgbaImage img = x11::shot_until(id, "quorbel-panels", tmp.path(), [&](const plenk::RgbaImage& i) {
        return i.width == 1440 && i.height == 900 && near(i, 240, kListTop, kRight, kStatusTop, doors) > 150;
    }, 20s);
    // Selecting the slab on the canvas and showing its properties: the area's header icon in the accent colour
    // where the Takeoff tab has its green scale icon.
    plenk::RgbaImage props;
    if (!x11::tool("xdotool").empty()) {
        auto xdo = [](const std::vector<std::string>& args) { x11::xdo(args); };
        xdo({"mousemove", "--window", id, "560", "250"});  // inside the slab, away from its label
        xdo({"click", "1"});
        xdo({"mousemove", "--window", id, "1240", "93"});  // the Properties tab
        xdo({"click", "1"});
        props = x11::shot_until(id, "quorbel-panels-properties", tmp.path(), [&](const plenk::RgbaImage& i) {
            return i.width == 1440 && near(i, kRight + 8, 112, kRight + 40, 150, p.accent, 30) > 10;
        }, 10s);
    }
    x11::stop(*app);
    ASSERT_EQ(img.width, 1440);
    if (props.width == 1440) {
        EXPECT_GT(near(props, kRight + 8, 112, kRight + 40, 150, p.accent, 30), 10);
        EXPECT_EQ(near(img, kRight + 8, 112, kRight + 40, 150, p.accent, 30), 0);
    }

    // Right panel, Takeoff tab: a swatch per item (14 points), and the estimated cost in the accent colour.
    EXPECT_GT(near(img, kRight, 60, 1440, kStatusTop, doors), 120);
    EXPECT_GT(near(img, kRight, 60, 1440, kStatusTop, {0x00, 0xA0, 0x00, 255}), 120);
    EXPECT_GT(near(img, kRight, 60, 1440, kStatusTop, {0x1D, 0x4E, 0xD8, 255}), 120);
    EXPECT_GT(near(img, kRight, 60, 1440, kStatusTop, p.accent, 30), 40);
    // Markups list: a 10-point swatch per mark row, and the striped rows' text.
    EXPECT_GT(near(img, 240, kListTop, kRight, kStatusTop, doors), 150);
    EXPECT_GT(near(img, 240, kListTop, kRight, kStatusTop, p.text, 40), 300);
    // Status bar: the scale, the counts and "Saved" in muted and faint text; no "No scale" warning.
    EXPECT_GT(near(img, 0, kStatusTop + 2, 1440, 898, p.faint, 30) + near(img, 0, kStatusTop + 2, 1440, 898, p.muted, 30),
              150);
    EXPECT_LT(near(img, 300, kStatusTop + 2, 700, 898, p.warning, 20), 10);
}

}  // namespace
