// The desktop program's window with a takeoff of every kind open, on an X server of the test's own (Xvfb): the
// right panel lists the takeoff items with their swatches and the estimated cost, the markups list shows a row
// per item, and the status bar its texts; judged by pixel probes of a screenshot. Skips without Xvfb.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <span>
#include <thread>

#include <poll.h>
#include <unistd.h>

#include "../../pdf/tests/page_builder.hpp"
#include "app/image.hpp"
#include "app/theme.hpp"
#include "child.hpp"
#include "core/sidecar.hpp"
#include "core/time.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using plenk::test::Child;
using plenk::test::ChildSpec;

namespace {

#ifdef PLENK_QUORBEL_PATH
const std::string kProgram = PLENK_QUORBEL_PATH;
#else
const std::string kProgram;
#endif

std::string which(const char* name) {
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
        if (fs::exists(fs::path(dir) / name)) return (fs::path(dir) / name).string();
    }
    return {};
}

std::string output_of(const std::vector<std::string>& argv) {
    ChildSpec spec{.argv = argv, .env = {}, .pipe_stdin = false};
    Child c(spec);
    std::string out = c.read_stdout();
    c.wait(30s);
    return out;
}

// An Xvfb of the test's own, named by the number it reports; DISPLAY points at it while it lives.
struct OwnDisplay {
    std::unique_ptr<Child> server;
    std::string name;
    OwnDisplay() {
        if (which("Xvfb").empty()) return;
        server = std::make_unique<Child>(ChildSpec{
            .argv = {which("Xvfb"), "-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"},
            .env = {},
            .pipe_stdin = false});
        std::string number;
        for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
            pollfd p{server->stdout_fd(), POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char c = 0;
            if (read(server->stdout_fd(), &c, 1) != 1 || c == '\n') break;
            number += c;
        }
        if (!number.empty()) name = ":" + number;
    }
};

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

plenk::Rgba pixel_at(const plenk::RgbaImage& img, int x, int y) {
    const auto* p = &img.pixels[static_cast<std::size_t>((y * img.width + x) * 4)];
    return {p[0], p[1], p[2], 255};
}

// Pixels within `tol` of `want` in the rectangle.
int near(const plenk::RgbaImage& img, int x0, int y0, int x1, int y1, plenk::Rgba want, int tol = 24) {
    int n = 0;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            const auto c = pixel_at(img, x, y);
            n += std::abs(c.r - want.r) <= tol && std::abs(c.g - want.g) <= tol && std::abs(c.b - want.b) <= tol;
        }
    }
    return n;
}

std::string viewable_window(pid_t pid) {
    const std::string tree = output_of({which("xwininfo"), "-root", "-children"});
    std::size_t at = 0;
    while ((at = tree.find("\"Quorbel\"", at)) != std::string::npos) {
        const std::size_t line = tree.rfind('\n', at) + 1;
        const std::string id = tree.substr(tree.find("0x", line), tree.find(' ', tree.find("0x", line)) - tree.find("0x", line));
        ++at;
        if (output_of({which("xprop"), "-id", id, "_NET_WM_PID"}).find("= " + std::to_string(pid)) == std::string::npos) continue;
        if (output_of({which("xwininfo"), "-id", id}).find("IsViewable") != std::string::npos) return id;
    }
    return {};
}

TEST(PanelsWindow, ShowsItemsCostsRowsAndStatusOfATakeoffOfEveryKind) {
    for (const char* t : {"Xvfb", "xwininfo", "xprop", "xwd", "convert"}) {
        if (which(t).empty()) GTEST_SKIP() << t << " is not installed";
    }
    if (kProgram.empty()) GTEST_SKIP() << "the desktop program is not built";
    OwnDisplay x;
    ASSERT_FALSE(x.name.empty()) << "Xvfb did not start";
    plenk::test::TempDir tmp;
    const fs::path pdf = tmp.path() / "kinds.pdf";
    plenk::testing::PdfBuilder b;
    b.page({.content = "0.85 G 0.5 w 20 20 m 592 20 l S"});
    b.write(pdf);
    ASSERT_TRUE(plenk::sidecar::save(pdf, every_kind()).has_value());
    fs::create_directories(tmp.path() / "data" / "Quorbel");
    plenk::test::write_text(tmp.path() / "data" / "Quorbel" / "settings.json", "{\"theme\": \"Dark\"}");
    ChildSpec spec{.argv = {kProgram, pdf.string()},
                   .env = {{"DISPLAY", x.name},
                           {"XDG_DATA_HOME", (tmp.path() / "data").string()},
                           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp.path() / "no-bus").string()},
                           {"XDG_RUNTIME_DIR", std::nullopt},
                           {"PLENK_NO_UPDATE_CHECK", "1"},
                           {"LSAN_OPTIONS", "detect_leaks=0"}},
                   .pipe_stdin = false};
    const char* old_display = std::getenv("DISPLAY");
    const std::string saved = old_display ? old_display : "";
    setenv("DISPLAY", x.name.c_str(), 1);  // for xwininfo, xprop and xwd
    Child app(spec);
    std::string id;
    for (auto end = std::chrono::steady_clock::now() + 30s; id.empty() && std::chrono::steady_clock::now() < end;) {
        id = viewable_window(app.pid());
        if (id.empty()) std::this_thread::sleep_for(100ms);
    }
    ASSERT_FALSE(id.empty()) << app.read_stderr();

    const plenk::Palette& p = plenk::Palette::dark_set();
    const fs::path shots = fs::path(PLENK_BINARY_DIR) / "screenshots";
    fs::create_directories(shots);
    auto shot = [&](const std::string& name) {
        const fs::path xwd = tmp.path() / "shot.xwd", png = shots / (name + ".png");
        output_of({"/bin/sh", "-c", which("xwd") + " -silent -id " + id + " > '" + xwd.string() + "'"});
        output_of({which("convert"), "xwd:" + xwd.string(), png.string()});
        const std::string bytes = plenk::test::read_text(png);
        return plenk::decode_png(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()))
            .value_or(plenk::RgbaImage{});
    };
    plenk::RgbaImage img;
    // The right panel is 340 points wide, the markups list 210 high above the 30-point status bar.
    constexpr int kRight = 1100, kListTop = 660, kStatusTop = 870;
    const plenk::Rgba doors{0xE0, 0x11, 0x5F, 255};
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
        img = shot("quorbel-panels");
        if (img.width == 1440 && img.height == 900 && near(img, 240, kListTop, kRight, kStatusTop, doors) > 150) break;
        std::this_thread::sleep_for(200ms);
    }
    // Selecting the slab on the canvas and showing its properties: the area's header icon in the accent colour
    // where the Takeoff tab has its green scale icon.
    plenk::RgbaImage props;
    if (!which("xdotool").empty()) {
        auto xdo = [&](std::vector<std::string> args) {
            args.insert(args.begin(), which("xdotool"));
            output_of(args);
            std::this_thread::sleep_for(150ms);
        };
        xdo({"mousemove", "--window", id, "560", "250"});  // inside the slab, away from its label
        xdo({"click", "1"});
        xdo({"mousemove", "--window", id, "1240", "93"});  // the Properties tab
        xdo({"click", "1"});
        for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
            props = shot("quorbel-panels-properties");
            if (props.width == 1440 && near(props, kRight + 8, 112, kRight + 40, 150, p.accent, 30) > 10) break;
            std::this_thread::sleep_for(200ms);
        }
    }
    kill(app.pid(), SIGTERM);
    app.wait(20s);
    if (!saved.empty()) setenv("DISPLAY", saved.c_str(), 1); else unsetenv("DISPLAY");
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
