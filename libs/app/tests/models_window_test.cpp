// The models window drawn by the GPU on a private Xvfb display of its own, judged by pixel probes of a screenshot:
// its cards, the selected tab and the memory verdicts of two local models. Skips when Xvfb is not installed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <csignal>
#include <filesystem>
#include <regex>

#include <poll.h>
#include <unistd.h>
#include <thread>

#include "app/image.hpp"
#include "app/theme.hpp"
#include "child.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

#ifdef PLENK_MODELS_WINDOW_SHOT
const std::string kShot = PLENK_MODELS_WINDOW_SHOT;
#else
const std::string kShot;
#endif

// What a command printed on its standard output.
std::string output_of(std::vector<std::string> argv) {
    plenk::test::ChildSpec spec;
    spec.argv = std::move(argv);
    spec.pipe_stdin = false;
    plenk::test::Child c(spec);
    std::string out = c.read_stdout();
    c.wait(30s);
    return out;
}

// Pixels within `tol` of `want` in the rectangle [x0, x1) x [y0, y1).
int matching(const plenk::RgbaImage& img, int x0, int y0, int x1, int y1, plenk::Rgba want, int tol) {
    int n = 0;
    for (int y = std::max(0, y0); y < std::min(y1, img.height); ++y) {
        for (int x = std::max(0, x0); x < std::min(x1, img.width); ++x) {
            const auto* px = &img.pixels[static_cast<std::size_t>((y * img.width + x) * 4)];
            if (std::abs(px[0] - want.r) <= tol && std::abs(px[1] - want.g) <= tol && std::abs(px[2] - want.b) <= tol)
                ++n;
        }
    }
    return n;
}

// Starts an X server of the test's own; its display name (":N"), or empty when it did not come up in 10 s.
std::string own_display(std::unique_ptr<plenk::test::Child>& server) {
    plenk::test::ChildSpec spec;
    spec.argv = {"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"};
    spec.pipe_stdin = false;
    server = std::make_unique<plenk::test::Child>(spec);
    std::string line;
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
        pollfd ready{server->stdout_fd(), POLLIN, 0};
        char c = 0;
        if (::poll(&ready, 1, 100) <= 0) continue;
        if (::read(server->stdout_fd(), &c, 1) != 1 || c == '\n') break;
        line += c;
    }
    return line.empty() ? std::string() : ":" + line;
}

TEST(ModelsWindowOnScreen, ShowsCardsTheSelectedTabAndBothVerdicts) {
    if (kShot.empty()) GTEST_SKIP() << "the window program is not built";
    for (const char* t : {"/usr/bin/Xvfb", "/usr/bin/xwininfo", "/usr/bin/xwd", "/usr/bin/convert"})
        if (!fs::exists(t)) GTEST_SKIP() << t << " is not installed";
    std::unique_ptr<plenk::test::Child> xvfb;
    const std::string display = own_display(xvfb);
    ASSERT_FALSE(display.empty()) << "Xvfb did not start";
    plenk::test::TempDir tmp;
    plenk::test::ChildSpec spec;
    spec.argv = {kShot, (tmp.path() / "data").string()};
    spec.env = {{"DISPLAY", display},
                {"XDG_DATA_HOME", (tmp.path() / "xdg").string()},
                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp.path() / "no-bus").string()},
                {"LSAN_OPTIONS", "detect_leaks=0"}};
    spec.pipe_stdin = false;
    plenk::test::Child app(spec);

    const plenk::Palette& p = plenk::Palette::dark_set();
    const fs::path png = fs::path(PLENK_BINARY_DIR) / "screenshots" / "models-window.png";
    fs::create_directories(png.parent_path());
    plenk::RgbaImage img;
    static const std::regex id_line(R"(Window id: (0x[0-9a-f]+))");
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
        ASSERT_TRUE(app.running()) << app.read_stderr();
        std::smatch m;
        const std::string info = output_of({"/usr/bin/xwininfo", "-display", display, "-name", "Models window"});
        if (std::regex_search(info, m, id_line) && info.find("IsViewable") != std::string::npos) {
            const fs::path xwd = tmp.path() / "shot.xwd";
            output_of({"/bin/sh", "-c",
                       "/usr/bin/xwd -display " + display + " -silent -id " + m[1].str() + " > '" + xwd.string() + "'"});
            output_of({"/usr/bin/convert", "xwd:" + xwd.string(), png.string()});
            const std::string bytes = plenk::test::read_text(png);
            img = plenk::decode_png(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()))
                      .value_or(plenk::RgbaImage{});
            // Drawn once the cards (and so the fit verdicts) are there.
            if (img.width == 900 && matching(img, 0, 0, 900, 700, p.success, 10) > 20) break;
        }
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_EQ(img.width, 900);
    ASSERT_EQ(img.height, 700);
    // The window sits in the middle (640 x 520); outside it the program's background.
    const auto at = [&](int x, int y) {
        const auto* px = &img.pixels[static_cast<std::size_t>((y * img.width + x) * 4)];
        return plenk::Rgba{px[0], px[1], px[2], 255};
    };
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

    kill(app.pid(), SIGTERM);
    EXPECT_EQ(app.wait(20s), 0);
    kill(xvfb->pid(), SIGTERM);
    xvfb->wait(10s);
}

}  // namespace
