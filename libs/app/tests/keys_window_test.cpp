// Keys while a menu of the window is open: they act on the menu, never on the drawing behind it. A takeoff
// item's menu is opened and its cost field clicked once (a drag field, which takes no typing on one click);
// Ctrl+A and Backspace then must neither select nor delete the sheet's marks. Checked on the window's frames
// without a screen, and on the desktop program under Xvfb by screenshots and by the takeoff file it leaves.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "core/sidecar.hpp"
#include "left_shell.hpp"
#include "x11_probe.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

namespace x11 = plenk::test::x11;
namespace key = plenk::test::key;

constexpr plenk::Rgba kDoors{0xE0, 0x11, 0x5F, 255};

// Four door marks on a Letter page.
fs::path doors_drawing(const fs::path& dir) {
    const fs::path pdf = dir / "doors.pdf";
    x11::write_plain_page(pdf);
    plenk::TakeoffData d;
    d.categories = {{.id = "doors", .name = "Doors", .color = "#E0115F", .unit_cost = 12.5}};
    for (int i = 0; i < 4; ++i) {
        d.marks.push_back({.id = "m" + std::to_string(i), .category_id = "doors", .page = 1, .x = 0.1 + 0.15 * i,
                           .y = 0.3, .w = 0.06, .h = 0.06, .status = plenk::MarkStatus::Confirmed});
    }
    EXPECT_TRUE(plenk::sidecar::save(pdf, d).has_value());
    return pdf;
}

// The window's frames without a screen at w x h, the drawing open.
struct Shell : plenk::test::LeftShell {
    Shell(const fs::path& pdf, float w, float h) {
        ImGui::GetIO().DisplaySize = ImVec2(w, h);
        open(pdf);
        for (int i = 0; i < 100 && frame().settling; ++i) {
        }
    }
    std::optional<plenk::ScreenRect> field(const std::string& name) const {
        for (const auto& [n, r] : era.right.fields) {
            if (n == name) return r;
        }
        return std::nullopt;
    }
    std::size_t marks() { return era.docs.at(0).doc->lock()->data.marks.size(); }
};

std::pair<float, float> centre(const plenk::ScreenRect& r) { return {(r.min.x + r.max.x) / 2, (r.min.y + r.max.y) / 2}; }

}  // namespace

TEST(KeysWithAMenuOpen, ActOnTheMenuAndNeverOnTheDrawingBehindIt) {
    plenk::test::TempDir tmp;
    const fs::path pdf = doors_drawing(tmp.path());

    // Without a screen: where the item's menu button and its cost field are, and what the keys do.
    std::pair<float, float> menu_at, cost_at;
    {
        Shell s(pdf, 1440, 900);
        const auto menu = s.field("Menu doors");
        ASSERT_TRUE(menu.has_value());
        menu_at = centre(*menu);
        s.click(menu_at.first, menu_at.second);
        s.frame();
        const auto cost = s.field("Cost");
        ASSERT_TRUE(cost.has_value()) << "the item's menu did not open";
        cost_at = centre(*cost);
        s.click(cost_at.first, cost_at.second);
        for (const auto& [code, ctrl] : {std::pair{int{'A'}, true}, std::pair{key::Backspace, false},
                                         std::pair{key::Delete, false}, std::pair{int{'X'}, true}}) {
            SCOPED_TRACE(code);
            s.press(code, ctrl);
            EXPECT_TRUE(s.era.docs.at(0).selection.empty());
            EXPECT_EQ(s.marks(), 4u);
        }
        // Typed tool letters choose no tool either.
        const auto tool = s.era.canvas.tool;
        s.type("cl");
        EXPECT_EQ(s.era.canvas.tool, tool);
    }

    // The desktop program, driven as a person would.
    if (x11::kQuorbel.empty()) GTEST_SKIP() << "the desktop program is not built";
    if (auto t = x11::missing_tool()) GTEST_SKIP() << *t << " is not installed";
    x11::Display display;
    ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
    fs::create_directories(tmp.path() / "data" / "Quorbel");
    plenk::test::write_text(tmp.path() / "data" / "Quorbel" / "settings.json", "{\"theme\": \"Dark\"}");
    plenk::test::write_text(tmp.path() / "data" / "Quorbel" / "window.ini", "[Quorbel][Window]\nSize=1440,900\n");
    auto app = x11::start_quorbel(tmp.path(), {pdf.string()});
    std::string why;
    const std::string id = x11::wait_for_window(*app, &why);
    ASSERT_FALSE(id.empty()) << why;
    // The canvas lies left of the 340-point right panel, below the toolbar and above the markups list.
    auto doors_on_canvas = [](const plenk::RgbaImage& i) { return x11::count_near(i, 0, 60, 1100, 650, kDoors, 30); };
    const plenk::RgbaImage before = x11::shot_until(id, "keys-menu-before", tmp.path(), [&](const plenk::RgbaImage& i) {
        return i.width == 1440 && doors_on_canvas(i) > 400;
    }, 20s);
    ASSERT_GT(doors_on_canvas(before), 400) << "the marks never showed";

    x11::click(id, static_cast<int>(menu_at.first), static_cast<int>(menu_at.second));
    x11::click(id, static_cast<int>(cost_at.first), static_cast<int>(cost_at.second));
    x11::xdo({"key", "ctrl+a"});
    x11::xdo({"key", "BackSpace"});
    x11::xdo({"key", "Delete"});
    const plenk::RgbaImage after = x11::screenshot(id, "keys-menu-after", tmp.path());
    ASSERT_EQ(after.width, 1440);
    // Every mark still drawn; the open menu covers none of them.
    EXPECT_GE(doors_on_canvas(after), doors_on_canvas(before) * 9 / 10);
    EXPECT_EQ(x11::stop(*app), 0);

    // The program saves what it holds as it closes: the takeoff file keeps every mark.
    auto saved = plenk::sidecar::load(pdf);
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->marks.size(), 4u);
}

TEST(KeysWithAMenuOpen, EscapeClosesTheNewItemMenuAndAClickWhereItLayMakesNoItem) {
    plenk::test::TempDir tmp;
    const fs::path pdf = doors_drawing(tmp.path());

    // Without a screen: where "+ New" and its first entry are.
    std::pair<float, float> new_at;
    plenk::ScreenRect entry;
    {
        Shell s(pdf, 1440, 900);
        const auto add = s.field("New");
        ASSERT_TRUE(add.has_value());
        new_at = centre(*add);
        s.click(new_at.first, new_at.second);
        s.frame();
        const auto count_item = s.field("Count item");
        ASSERT_TRUE(count_item.has_value()) << "the menu did not open";
        entry = *count_item;
    }
    const auto entry_pixels = [&](const plenk::RgbaImage& img) {
        std::vector<plenk::Rgba> px;
        for (int y = static_cast<int>(entry.min.y); y < static_cast<int>(entry.max.y); ++y) {
            for (int x = static_cast<int>(entry.min.x); x < static_cast<int>(entry.max.x); ++x) px.push_back(x11::pixel(img, x, y));
        }
        return px;
    };
    const auto differ = [](const std::vector<plenk::Rgba>& a, const std::vector<plenk::Rgba>& b) {
        int n = 0;
        for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) n += !x11::similar(a[i], b[i], 8);
        return n;
    };

    if (x11::kQuorbel.empty()) GTEST_SKIP() << "the desktop program is not built";
    if (auto t = x11::missing_tool()) GTEST_SKIP() << *t << " is not installed";
    x11::Display display;
    ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
    fs::create_directories(tmp.path() / "data" / "Quorbel");
    plenk::test::write_text(tmp.path() / "data" / "Quorbel" / "settings.json", "{\"theme\": \"Dark\"}");
    plenk::test::write_text(tmp.path() / "data" / "Quorbel" / "window.ini", "[Quorbel][Window]\nSize=1440,900\n");
    auto app = x11::start_quorbel(tmp.path(), {pdf.string()});
    std::string why;
    const std::string id = x11::wait_for_window(*app, &why);
    ASSERT_FALSE(id.empty()) << why;
    auto doors_on_canvas = [](const plenk::RgbaImage& i) { return x11::count_near(i, 0, 60, 1100, 650, kDoors, 30); };
    const plenk::RgbaImage before = x11::shot_until(id, "new-menu-before", tmp.path(), [&](const plenk::RgbaImage& i) {
        return i.width == 1440 && doors_on_canvas(i) > 400;
    }, 20s);
    ASSERT_GT(doors_on_canvas(before), 400) << "the marks never showed";
    const auto closed = entry_pixels(before);

    x11::click(id, static_cast<int>(new_at.first), static_cast<int>(new_at.second));
    const auto shows = [&](const char* name) { return differ(entry_pixels(x11::screenshot(id, name, tmp.path())), closed); };
    ASSERT_TRUE(x11::wait_until([&] { return shows("new-menu-open") > 100; }, 10s)) << "the menu did not open";
    x11::xdo({"key", "--window", id, "Escape"});
    // Off the "+ New" button, which the menu's first entry overlaps: hovered, it is drawn lighter. Moving the mouse
    // closes no menu.
    x11::xdo({"mousemove", "--window", id, "500", "350"});
    EXPECT_TRUE(x11::wait_until([&] { return shows("new-menu-escaped") < 20; }, 10s)) << "Escape left the menu open";

    // A click where its entry lay, then a zoom: once the zoom shows, the click was taken in.
    x11::click(id, static_cast<int>((entry.min.x + entry.max.x) / 2), static_cast<int>((entry.min.y + entry.max.y) / 2));
    x11::xdo({"mousemove", "--window", id, "500", "350"});
    x11::xdo({"key", "--window", id, "ctrl+equal"});
    ASSERT_TRUE(x11::wait_until([&] {
        return doors_on_canvas(x11::screenshot(id, "new-menu-zoomed", tmp.path())) > doors_on_canvas(before) * 5 / 4;
    }, 10s)) << "the zoom after the click never showed";
    EXPECT_EQ(x11::stop(*app), 0);
    auto saved = plenk::sidecar::load(pdf);
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->categories.size(), 1u) << "the click where the menu lay made an item";
}
