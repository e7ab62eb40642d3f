// The desktop program's keyboard and page card in a real window on an X server of the test's own, driven with
// xdotool: a tool letter and Ctrl+Z act once per key press, and a page rotated from its card's menu leaves the
// PDF rotated and its marks turned with it. Skips without Xvfb, xdotool or the program.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/sidecar.hpp"
#include "left_shell.hpp"
#include "pdf/lib.hpp"
#include "x11_probe.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using plenk::test::Child;
using plenk::test::read_text;
using plenk::test::TempDir;

namespace {

namespace x11 = plenk::test::x11;
using x11::pixel;

class LeftWindow : public x11::WindowTest {
protected:
    void start(const fs::path& pdf) { app = x11::start_quorbel(tmp.path(), {pdf.string()}); }

    plenk::RgbaImage screenshot(const std::string& id) { return x11::screenshot(id, "left-window", tmp.path()); }

    // Waits until `check` holds (at most 20 s).
    template <class Pred>
    bool wait_for(Pred check) {
        return x11::wait_until(check, 20s);
    }

    void click(int x, int y, int button = 1) {
        x11::xdo({"mousemove", std::to_string(x), std::to_string(y)});
        x11::xdo({"mousedown", std::to_string(button)});
        x11::xdo({"mouseup", std::to_string(button)});
    }
    // A key held for a moment, as a person presses it.
    void hold(const std::string& keys) {
        x11::xdo({"keydown", keys});
        x11::xdo({"keyup", keys});
    }
};

std::size_t saved_marks(const fs::path& pdf) {
    auto d = plenk::sidecar::load(pdf);
    return d ? d->marks.size() : 0;
}

TEST_F(LeftWindow, LettersAndUndoActOnceAndTheCardMenuRotatesThePage) {
    const fs::path pdf = tmp.path() / "plan.pdf";
    plenk::test::sheets(pdf, 3);
    start(pdf);
    std::string why;
    const std::string id = x11::wait_for_window(*app, &why);
    ASSERT_FALSE(id.empty()) << why;
    // The page and the first thumbnail are on screen: paper in the canvas and in the left panel.
    int card_y = -1;
    constexpr int kCardX = 118;
    ASSERT_TRUE(wait_for([&] {
        const auto img = screenshot(id);
        if (img.width != 1440) return false;
        for (int y = 120; y < 400 && card_y < 0; ++y) {
            if (x11::similar(pixel(img, kCardX, y), {255, 255, 255, 255}, 6)) card_y = y;
        }
        return card_y > 0 && x11::similar(pixel(img, 668, 250), {255, 255, 255, 255}, 6);
    }));

    // C chooses Count: two clicks place two marks; Ctrl+Z held down undoes one of them.
    x11::xdo({"mousemove", "668", "300"});
    x11::xdo({"key", "c"});
    click(600, 300);
    click(700, 360);
    ASSERT_TRUE(wait_for([&] { return saved_marks(pdf) == 2; }));
    hold("ctrl+z");
    ASSERT_TRUE(wait_for([&] { return saved_marks(pdf) == 1; }));
    // A second undo from the held key would come before anything done after it; the rotation below waits for one
    // mark and the file written as the program ends holds every change (see the end).
    const plenk::Mark before = plenk::sidecar::load(pdf)->marks.front();

    // S switches snapping off: once.
    x11::xdo({"key", "s"});

    // The card's menu: "Rotate clockwise", then "Continue" in the confirmation.
    click(kCardX, card_y + 60, 3);
    click(kCardX + 30, card_y + 60 + 14);
    const plenk::Rgba accent = plenk::Palette::dark_set().accent_fill;
    int bx = -1, by = -1;
    ASSERT_TRUE(wait_for([&] {
        const auto img = screenshot(id);
        if (img.width != 1440) return false;
        long sx = 0, sy = 0, n = 0;
        for (int y = 300; y < 650; ++y) {
            for (int x = 450; x < 1000; ++x) {
                if (x11::similar(pixel(img, x, y), accent, 4)) sx += x, sy += y, ++n;
            }
        }
        if (n < 200) return false;
        bx = static_cast<int>(sx / n);
        by = static_cast<int>(sy / n);
        return true;
    })) << "no confirmation button";
    click(bx, by);
    ASSERT_TRUE(wait_for([&] {
        auto d = plenk::Drawing::open(pdf);
        if (!d) return false;
        auto size = d->page_size_pt(1);
        return size && size->first > size->second;
    })) << "page 1 was not rotated";
    ASSERT_TRUE(wait_for([&] {
        auto d = plenk::sidecar::load(pdf);
        return d && d->marks.size() == 1 && (d->marks[0].x != before.x || d->marks[0].y != before.y);
    })) << "the mark did not turn with its page";
    EXPECT_TRUE(fs::exists(tmp.path() / "plan (original).pdf"));

    EXPECT_EQ(x11::stop(*app), 0);
    // The program saved everything as it ended: Ctrl+Z held down undid one mark only.
    EXPECT_EQ(saved_marks(pdf), 1u);
    const std::string settings = read_text(tmp.path() / "data" / "Quorbel" / "settings.json");
    EXPECT_NE(settings.find("\"snap\": false"), std::string::npos) << settings;
}

}  // namespace
