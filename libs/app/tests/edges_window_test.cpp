// Framed controls stand out of the panel they sit on in both looks: the search tab's field and its "Match
// case" and "Whole words" check boxes are drawn with their 1-point edge, judged by a screenshot of the desktop
// program under Xvfb.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <imgui.h>

#include "left_shell.hpp"
#include "x11_probe.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

namespace x11 = plenk::test::x11;

class Edges : public x11::WindowTest {};

}  // namespace

TEST_F(Edges, TheSearchTabsFieldAndCheckBoxesHaveAVisibleEdgeInBothLooks) {
    const fs::path pdf = tmp.path() / "plan.pdf";
    x11::write_plain_page(pdf);
    for (const char* theme : {"Light", "Dark"}) {
        SCOPED_TRACE(theme);
        const bool dark = std::string(theme) == "Dark";
        const plenk::Palette& p = plenk::Palette::for_mode(dark);
        // The look's frame edge, and where the search tab's controls are.
        plenk::Rgba edge;
        float bottom = 0;
        {
            plenk::test::LeftShell s;
            s.era.settings.theme = dark ? plenk::Theme::Dark : plenk::Theme::Light;
            s.open(pdf);
            s.press('F', true);
            for (int i = 0; i < 100 && s.frame().settling; ++i) {
            }
            const ImVec4 c = ImGui::GetStyle().Colors[ImGuiCol_Border];
            edge = {static_cast<std::uint8_t>(std::lround(c.x * 255)), static_cast<std::uint8_t>(std::lround(c.y * 255)),
                    static_cast<std::uint8_t>(std::lround(c.z * 255)), 255};
            EXPECT_GT(ImGui::GetStyle().FrameBorderSize, 0.0f);
            ImGuiWindow* left = ImGui::FindWindowByName("left");
            ASSERT_NE(left, nullptr);
            bottom = left->Pos.y + left->Size.y;
        }
        // Clearly apart from the panel: some channel at least 30 away.
        EXPECT_FALSE(x11::similar(edge, p.surface, 30));

        fs::create_directories(tmp.path() / "data" / "Quorbel");
        plenk::test::write_text(tmp.path() / "data" / "Quorbel" / "settings.json",
                                std::string("{\"theme\": \"") + theme + "\"}");
        plenk::test::write_text(tmp.path() / "data" / "Quorbel" / "window.ini", "[Quorbel][Window]\nSize=1440,900\n");
        app = x11::start_quorbel(tmp.path(), {pdf.string()});
        std::string why;
        const std::string id = x11::wait_for_window(*app, &why);
        ASSERT_FALSE(id.empty()) << why;
        x11::xdo({"mousemove", "--window", id, "700", "400"});
        // The search tab's controls lie in the left panel (230 points wide) below its tabs.
        auto edges = [&](const plenk::RgbaImage& i) {
            return x11::count_near(i, 4, 100, 226, static_cast<int>(bottom) - 4, edge, 3);
        };
        const plenk::RgbaImage img = x11::shot_until(id, std::string("edges-search-") + theme, tmp.path(),
                                                     [&](const plenk::RgbaImage& i) {
            if (i.width != 1440) return false;
            x11::xdo({"key", "ctrl+f"});
            return edges(i) > 300;
        }, 20s);
        x11::stop(*app);
        app.reset();
        ASSERT_EQ(img.width, 1440);
        // The field's and the two check boxes' outlines, each tens of points long.
        EXPECT_GT(edges(img), 300);
    }
}
