// The welcome screen and the About and Preferences dialogs on a real window in both themes, checked by
// probing the pixels of screenshots. Where things are is taken from the same frames run without a window.
#include "plenk_build_paths.hpp"
#include <gtest/gtest.h>

#include <map>

#include "app/app.hpp"
#include "headless.hpp"
#include "x11_probe.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace x11 = plenk::test::x11;
using plenk::Rgba;
using plenk::RgbaImage;
using plenk::test::Child;
using plenk::test::TempDir;
using plenk::test::write_text;

namespace {

struct Box {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    int cx() const { return (x0 + x1) / 2; }
    int cy() const { return (y0 + y1) / 2; }
    int area() const { return (x1 - x0) * (y1 - y0); }
};

Box box(const plenk::Rect& r) {
    return {static_cast<int>(r.x), static_cast<int>(r.y), static_cast<int>(r.x + r.w), static_cast<int>(r.y + r.h)};
}

// The window's clickable parts and the dialog's rectangle as the program lays them out for a settings file.
class Layout {
public:
    explicit Layout(const fs::path& home) : era_(plenk::Settings::load(plenk::SettingsHome{home, nullptr}), services()) {
        frames(3);
    }

    Box at(const std::string& name) const {
        for (const auto& [n, r] : era_.click_rects) {
            if (n == name) return box(r);
        }
        ADD_FAILURE() << "nothing named " << name;
        return {};
    }

    // Clicks the named part, as the pointer would.
    void click(const std::string& name) {
        const Box b = at(name);
        ui_.mouse_at(static_cast<float>(b.cx()), static_cast<float>(b.cy()));
        frames(1);
        ui_.mouse_down(true);
        frames(1);
        ui_.mouse_down(false);
        frames(3);
    }

    Box dialog() const {
        ImGuiWindow* w = ImGui::FindWindowByName("dialog");
        if (!w || !w->Active) return {};
        return box({w->Pos.x, w->Pos.y, w->Size.x, w->Size.y});
    }
    Rgba style(ImGuiCol c) const {
        const ImVec4 v = ImGui::GetStyle().Colors[c];
        return {static_cast<std::uint8_t>(v.x * 255 + 0.5f), static_cast<std::uint8_t>(v.y * 255 + 0.5f),
                static_cast<std::uint8_t>(v.z * 255 + 0.5f), 255};
    }

private:
    static plenk::Services services() {
        plenk::Services s;
        s.textures = nullptr;
        s.launch = [](const std::string&) -> std::expected<void, std::string> { return {}; };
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

class ShellWindow : public ::testing::Test {
protected:
    TempDir tmp;
    std::unique_ptr<x11::Display> display;

    fs::path data() const { return tmp.path() / "data" / "Quorbel"; }

    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (DISPLAY is unset); run under xvfb-run";
        if (x11::kQuorbel.empty()) GTEST_SKIP() << "the desktop program is not built";
        if (auto t = x11::missing_tool()) GTEST_SKIP() << *t << " is not installed";
        fs::create_directories(data());
        display = std::make_unique<x11::Display>();
        if (display->name.empty()) GTEST_FAIL() << "Xvfb did not start";
    }

    std::unique_ptr<Child> start() { return x11::start_quorbel(tmp.path()); }

    // Screenshots until `ready` holds for one (at most `limit`); the last one either way.
    template <class Ready>
    RgbaImage shot_until(const std::string& id, const std::string& name, Ready ready,
                         std::chrono::milliseconds limit = 15s) {
        return x11::shot_until(id, name, tmp.path(), [&](const RgbaImage& i) {
            return i.width == 1440 && i.height == 900 && ready(i);
        }, limit);
    }

    // Escape (closing whatever menu or dialog is open), then clicks at `points` in turn, until a screenshot shows
    // what `ready` waits for; a loaded machine may lose an event, so up to three tries.
    template <class Ready>
    RgbaImage click_until(const std::string& id, const std::vector<Box>& points, const std::string& name, Ready ready) {
        RgbaImage img;
        for (int attempt = 0; attempt < 3; ++attempt) {
            x11::xdo({"key", "--window", id, "Escape"});
            for (const Box& b : points) x11::click(id, b.cx(), b.cy());
            img = shot_until(id, name, ready, 20s);
            if (img.width == 1440 && img.height == 900 && ready(img)) break;
        }
        return img;
    }
};

std::string settings_json(const char* theme, const std::vector<fs::path>& recent) {
    std::string list;
    for (const auto& p : recent) list += (list.empty() ? "\"" : ", \"") + p.string() + "\"";
    return std::string("{\"theme\": \"") + theme + "\", \"recent\": [" + list + "]}";
}

TEST_F(ShellWindow, TheWelcomeScreenShowsTheMarkTheOpenButtonAndTheRecentDrawingsInBothThemes) {
    const fs::path here = tmp.path() / "Level 2 plan.pdf";
    fs::copy_file(fs::path(PLENK_FIXTURES_DIR) / "set-12.pdf", here);
    const fs::path gone = tmp.path() / "Demolished.pdf";
    for (const char* theme : {"Dark", "Light"}) {
        SCOPED_TRACE(theme);
        const plenk::Palette& p = plenk::Palette::for_mode(std::string(theme) == "Dark");
        write_text(data() / "settings.json", settings_json(theme, {here, gone}));
        Layout layout(data());
        const Box open = layout.at("open-drawing"), row0 = layout.at("recent:0"), row1 = layout.at("recent:1");
        // The tile sits centred above the title, 56 points square.
        const Box tile{720 - 28 - 4, open.y0 - 150, 720 + 28 + 4, open.y0 - 40};

        auto app = start();
        const std::string id = x11::wait_for_window(*app);
        ASSERT_FALSE(id.empty()) << "no window: " << app->read_stderr();
        const RgbaImage img = shot_until(id, std::string("welcome-") + theme, [&](const RgbaImage& i) {
            return x11::count_near(i, open.x0, open.y0, open.x1, open.y1, p.accent_fill, 2) > 10000;
        });
        ASSERT_EQ(img.width, 1440);
        // The accent tile with the ruler in the on-accent colour.
        EXPECT_GT(x11::count_near(img, tile.x0, tile.y0, tile.x1, tile.y1, p.accent_fill, 2), 2500);
        EXPECT_GT(x11::count_near(img, tile.x0, tile.y0, tile.x1, tile.y1, p.on_accent, 40), 30);
        // The open button: 420 x 40 in the accent fill, its label in the on-accent colour.
        EXPECT_GT(x11::count_near(img, open.x0, open.y0, open.x1, open.y1, p.accent_fill, 2), 12000);
        EXPECT_GT(x11::count_near(img, open.x0, open.y0, open.x1, open.y1, p.on_accent, 40), 100);
        // Both rows on the raised fill; the existing drawing's name in the text colour and its icon in the
        // accent, the missing one's name and icon dimmed.
        for (const Box& row : {row0, row1}) {
            EXPECT_GT(x11::count_near(img, row.x0, row.y0, row.x1, row.y1, p.raised, 2), row.area() / 2);
        }
        EXPECT_GT(x11::count_near(img, row0.x0, row0.y0, row0.x1, row0.y1, p.text, 30), 20);
        EXPECT_GT(x11::count_near(img, row0.x0, row0.y0, row0.x0 + 40, row0.y1, p.accent, 40), 10);
        EXPECT_EQ(x11::count_near(img, row1.x0, row1.y0, row1.x1, row1.y1, p.text, 30), 0);
        EXPECT_EQ(x11::count_near(img, row1.x0, row1.y0, row1.x0 + 40, row1.y1, p.accent, 40), 0);
        EXPECT_GT(x11::count_near(img, row1.x0, row1.y0, row1.x1, row1.y1, p.faint, 12), 40);
        EXPECT_EQ(x11::stop(*app), 0);
    }
}

TEST_F(ShellWindow, AboutAndPreferencesOpenFromTheMenusInBothThemes) {
    for (const char* theme : {"Dark", "Light"}) {
        SCOPED_TRACE(theme);
        const plenk::Palette& p = plenk::Palette::for_mode(std::string(theme) == "Dark");
        write_text(data() / "settings.json", settings_json(theme, {}));
        // One headless run per dialog: each lays out its own frames.
        Box help, about, d, edit, item, q;
        Rgba popup, field;
        {
            Layout layout(data());
            help = layout.at("Help");
            layout.click("Help");
            about = layout.at("About Quorbel");
            layout.click("About Quorbel");
            d = layout.dialog();
            popup = layout.style(ImGuiCol_PopupBg);
        }
        {
            Layout layout(data());
            edit = layout.at("Edit");
            layout.click("Edit");
            item = layout.at("Preferences\u2026");
            layout.click("Preferences\u2026");
            q = layout.dialog();
            field = layout.style(ImGuiCol_FrameBg);
        }
        ASSERT_GT(d.area(), 0);
        ASSERT_GT(q.area(), 0);

        auto app = start();
        const std::string id = x11::wait_for_window(*app);
        ASSERT_FALSE(id.empty()) << "no window: " << app->read_stderr();
        shot_until(id, std::string("menus-") + theme, [&](const RgbaImage& i) {
            return x11::pixel(i, 5, 5) == p.surface;
        });
        // Shot once the dialog is drawn whole (its first frames may show its fill alone).
        const RgbaImage img = click_until(id, {help, about}, std::string("about-") + theme, [&](const RgbaImage& i) {
            return x11::count_near(i, d.x0, d.y0, d.x1, d.y1, popup, 2) > d.area() / 2 &&
                   x11::count_near(i, d.x0, d.y0, d.x1, d.y1, p.text, 30) > 50 &&
                   x11::count_near(i, d.x0, d.y0, d.x1, d.y1, p.faint, 12) > 50 &&
                   x11::count_near(i, d.x0, d.y0, d.x1, d.y1, p.accent_fill, 2) > 600;
        });
        ASSERT_EQ(img.width, 1440);
        // The dialog's fill, its title and version in the text colour, the licence line in the faint colour
        // and the Close button in the accent fill.
        EXPECT_GT(x11::count_near(img, d.x0, d.y0, d.x1, d.y1, popup, 2), d.area() / 2);
        EXPECT_GT(x11::count_near(img, d.x0, d.y0, d.x1, d.y1, p.text, 30), 50);
        EXPECT_GT(x11::count_near(img, d.x0, d.y0, d.x1, d.y1, p.faint, 12), 50);
        EXPECT_GT(x11::count_near(img, d.x0, d.y0, d.x1, d.y1, p.accent_fill, 2), 600);

        // Escape closes it; Edit ▸ Preferences… opens the preferences (only they have text fields).
        const RgbaImage prefs = click_until(id, {edit, item}, std::string("preferences-") + theme, [&](const RgbaImage& i) {
            return x11::count_near(i, q.x0, q.y0, q.x1, q.y1, popup, 2) > q.area() / 3 &&
                   x11::count_near(i, q.x0, q.y0, q.x1, q.y1, field, 2) > 2 * 200 * 15 &&
                   x11::count_near(i, q.x0, q.y0, q.x1, q.y1, p.accent_fill, 2) > 600 &&
                   x11::count_near(i, q.x0, q.y0, q.x1, q.y1, p.text, 30) > 100;
        });
        ASSERT_EQ(prefs.width, 1440);
        EXPECT_GT(x11::count_near(prefs, q.x0, q.y0, q.x1, q.y1, popup, 2), q.area() / 3);
        // Two text fields 240 points wide, and the Done button.
        EXPECT_GT(x11::count_near(prefs, q.x0, q.y0, q.x1, q.y1, field, 2), 2 * 200 * 15);
        EXPECT_GT(x11::count_near(prefs, q.x0, q.y0, q.x1, q.y1, p.accent_fill, 2), 600);
        EXPECT_GT(x11::count_near(prefs, q.x0, q.y0, q.x1, q.y1, p.text, 30), 100);
        EXPECT_EQ(x11::stop(*app), 0);
    }
}

}  // namespace
