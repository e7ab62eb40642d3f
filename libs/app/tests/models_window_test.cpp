// The models window drawn by the GPU on a private Xvfb display of its own, judged by pixel probes of a screenshot:
// its cards, the selected tab and the memory verdicts of two local models. Skips when Xvfb is not installed.
#include "plenk_build_paths.hpp"
#include <gtest/gtest.h>

#include <filesystem>

#include "x11_probe.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

namespace x11 = plenk::test::x11;

#ifdef PLENK_MODELS_WINDOW_SHOT
const std::string kShot = PLENK_MODELS_WINDOW_SHOT;
#else
const std::string kShot;
#endif

// Pixels within `tol` of `want` in the rectangle [x0, x1) x [y0, y1).
int matching(const plenk::RgbaImage& img, int x0, int y0, int x1, int y1, plenk::Rgba want, int tol) {
    return x11::count_near(img, x0, y0, x1, y1, want, tol);
}

TEST(ModelsWindowOnScreen, ShowsCardsTheSelectedTabAndBothVerdicts) {
    if (kShot.empty()) GTEST_SKIP() << "the window program is not built";
    if (auto t = x11::missing_tool({"Xvfb", "xwininfo", "xprop", "xwd", "convert"})) GTEST_SKIP() << *t << " is not installed";
    x11::Display display("1280x800x24");
    ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
    plenk::test::TempDir tmp;
    plenk::test::ChildSpec spec;
    spec.argv = {kShot, (tmp.path() / "data").string()};
    spec.env = x11::private_env(tmp.path() / "xdg");
    spec.pipe_stdin = false;
    const auto started = x11::start_window_program(spec);
    plenk::test::Child& app = *started;

    const plenk::Palette& p = plenk::Palette::dark_set();
    const auto end = std::chrono::steady_clock::now() + 30s;  // for the window and its first full frame together
    std::string why;
    const std::string id = x11::wait_for_window(app, &why, "Models window");
    ASSERT_FALSE(id.empty()) << why;
    // Drawn once the cards (and so the fit verdicts) are there.
    const plenk::RgbaImage img = x11::shot_until(id, "models-window", tmp.path(), [&](const plenk::RgbaImage& i) {
        return i.width == 900 && matching(i, 0, 0, 900, 700, p.success, 10) > 20;
    }, std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
    ASSERT_EQ(img.width, 900);
    ASSERT_EQ(img.height, 700);
    // The window sits in the middle (640 x 520); outside it the program's background.
    const auto at = [&](int x, int y) { return x11::pixel(img, x, y); };
    EXPECT_EQ(at(20, 20), p.bg);
    EXPECT_EQ(at(880, 680), p.bg);
    // Two model cards in the card colour with their border, inside the window.
    EXPECT_GT(matching(img, 130, 90, 770, 610, p.raised, 1), 20000);
    EXPECT_GT(matching(img, 130, 90, 770, 610, p.border, 1), 800);
    EXPECT_EQ(matching(img, 0, 0, 120, 700, p.raised, 1), 0);
    // The selected tab in the accent colour near the top; the small model's verdict and "In use" in the success
    // colour, the huge one's in the error colour.
    EXPECT_GT(matching(img, 130, 90, 770, 200, p.accent, 10), 20);
    EXPECT_GT(matching(img, 130, 150, 770, 610, p.success, 10), 40);
    EXPECT_GT(matching(img, 130, 150, 770, 610, p.danger, 10), 20);

    EXPECT_EQ(x11::stop(app), 0);
}

}  // namespace
