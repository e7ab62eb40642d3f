// The desktop program under Xvfb, driven with xdotool and judged by screenshots and the files it writes: what the
// window decided about the user's work as it opened the drawings reaches the user. Every notice shows in the toast,
// and what was dropped or left out stays in the status bar once the toast is gone, until dismissed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/sidecar.hpp"
#include "left_shell.hpp"
#include "other_programs.hpp"
#include "x11_probe.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

namespace x11 = plenk::test::x11;

constexpr plenk::Rgba kSurface{0x13, 0x1C, 0x2B, 255};  // the dark look's panels, and the toast
constexpr plenk::Rgba kWarning{0xFB, 0xBF, 0x24, 255};

// The toast's height: the tallest block of rows below the page's top, above the status bar, where a fifth or more of
// the middle of the window is the panels' colour (the toast's fill; its text covers less than the rest of a row).
int toast_height(const plenk::RgbaImage& img) {
    int best = 0, run = 0;
    for (int y = 600; y < 870; ++y) {
        int fill = 0;
        for (int x = 560; x < 880; ++x) fill += x11::similar(x11::pixel(img, x, y), kSurface, 3);
        run = fill * 5 >= 320 ? run + 1 : 0;
        best = std::max(best, run);
    }
    return best;
}

// Where the status bar's warning-coloured text lies right of its middle (the kept notices), as the box around it;
// none without any.
std::optional<std::pair<std::pair<int, int>, std::pair<int, int>>> warning_in_status(const plenk::RgbaImage& img) {
    int x0 = 1440, y0 = 900, x1 = -1, y1 = -1;
    for (int y = 870; y < 900; ++y) {
        for (int x = 720; x < 1440; ++x) {
            if (!x11::similar(x11::pixel(img, x, y), kWarning, 40)) continue;
            x0 = std::min(x0, x);
            y0 = std::min(y0, y);
            x1 = std::max(x1, x);
            y1 = std::max(y1, y);
        }
    }
    if (x1 < 0) return std::nullopt;
    return std::pair{std::pair{x0, y0}, std::pair{x1, y1}};
}

class NoticesWindow : public x11::WindowTest {
protected:
    // The window at 1440 x 900, in the dark look, without the markups list (the canvas lies behind the toast), with
    // no drawing; once it is up, Ctrl+O opens `pdfs` together (the open dialog, zenity's stand-in, answers them), so
    // that the toast is judged while it shows. The window's id, or empty (with `why`).
    std::string open_together(const std::vector<fs::path>& pdfs, std::string& why) {
        fs::create_directories(tmp.path() / "data" / "Quorbel");
        plenk::test::write_text(tmp.path() / "data" / "Quorbel" / "settings.json",
                                "{\"theme\": \"Dark\", \"markups_list\": false}");
        plenk::test::write_text(tmp.path() / "data" / "Quorbel" / "window.ini", "[Quorbel][Window]\nSize=1440,900\n");
        const fs::path bin = tmp.path() / "bin";
        fs::create_directories(bin);
        std::string answer;
        for (const auto& p : pdfs) answer += "printf '%s\\n' '" + p.string() + "'\n";
        plenk::test::write_text(bin / "zenity", "#!/bin/sh\n" + answer);
        fs::permissions(bin / "zenity", fs::perms::owner_all);
        plenk::test::ChildSpec spec;
        spec.argv = {x11::kQuorbel};
        spec.env = x11::private_env(tmp.path());
        const char* path = std::getenv("PATH");
        spec.env.emplace_back("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
        spec.pipe_stdin = false;
        app = x11::start_window_program(spec);
        const std::string id = x11::wait_for_window(*app, &why);
        if (id.empty()) return id;
        x11::xdo({"key", "--window", id, "ctrl+o"});
        return id;
    }

    plenk::RgbaImage shot(const std::string& id, const std::string& name) {
        plenk::RgbaImage img;
        x11::wait_until([&] { return (img = x11::screenshot(id, name, tmp.path())).width == 1440; }, 20s, 200ms);
        return img;
    }

    // Every one of `parts` is said on a line of the toast (as the window reports it), which shows two lines at once
    // at least (as tall as that on screen), then goes; the kept notices then stand in the status bar, and a click on
    // them dismisses them.
    void told_then_kept(const std::string& id, const std::vector<std::string>& parts, const std::string& name) {
        std::vector<std::string> seen;
        const auto all_said = [&] {
            for (const auto& part : parts) {
                if (std::none_of(seen.begin(), seen.end(), [&](const std::string& l) { return l.find(part) != l.npos; }))
                    return false;
            }
            return true;
        };
        ASSERT_TRUE(x11::wait_frame([&](const x11::Frame& f) {
            seen.insert(seen.end(), f.toast.begin(), f.toast.end());
            return all_said();
        })) << "not everything was said; the toast said:\n" << [&] {
            std::string all;
            for (const auto& l : seen) all += l + "\n";
            return all;
        }();
        // One line of 13-point text with its margins is about 30 points tall; each further line adds about 13.
        const int two_lines = 38;
        const auto tall = x11::shot_until(id, name + "-toast", tmp.path(),
                                          [&](const plenk::RgbaImage& img) { return toast_height(img) >= two_lines; }, 20s);
        EXPECT_GE(toast_height(tall), two_lines) << "the toast does not show its lines together";
        ASSERT_TRUE(x11::wait_frame([](const x11::Frame& f) { return f.toast.empty(); })) << "the toast never went";
        std::optional<std::pair<std::pair<int, int>, std::pair<int, int>>> kept;
        ASSERT_TRUE(x11::wait_until([&] { return (kept = warning_in_status(shot(id, name + "-kept"))).has_value(); },
                                    20s, 200ms))
            << "the status bar does not show the notices once the toast is gone";
        const int x = (kept->first.first + kept->second.first) / 2, y = (kept->first.second + kept->second.second) / 2;
        x11::click(id, x, y);
        EXPECT_TRUE(x11::wait_until([&] { return !warning_in_status(shot(id, name + "-dismissed")).has_value(); }, 20s,
                                    200ms))
            << "a click did not dismiss the notices";
    }
};

}  // namespace

TEST_F(NoticesWindow, TwoDrawingsThatLostASheetWhileClosedTellEveryNoticeAtOnceAndKeepThem) {
    // g1.pdf and g2.pdf opened together, both sets having lost sheet 2 (with its 13 counts) to another program while
    // the window was closed: each drawing's two notices (the 13 dropped, the rest put on their sheets) show together in
    // the toast, and once it is gone the status bar keeps them. The takeoff written drops the 13, and only them.
    if (!plenk::testing::other::installed("qpdf")) GTEST_SKIP() << "qpdf is needed";
    std::vector<fs::path> sets;
    for (const char* name : {"g1.pdf", "g2.pdf"}) {
        const fs::path pdf = tmp.path() / name;
        plenk::test::sheets(pdf, 12);
        std::vector<std::uint32_t> counts(12, 1);
        counts[1] = 13;
        plenk::test::write_counts(pdf, counts, true);
        std::string said;
        ASSERT_TRUE(plenk::testing::other::put_over(pdf, plenk::testing::other::keep_pages("1,3-z"), false, &said))
            << said;
        sets.push_back(pdf);
    }
    std::string why;
    const std::string id = open_together(sets, why);
    ASSERT_FALSE(id.empty()) << why;
    told_then_kept(id,
                   {"Page 2 was deleted by another program; 13 saved items dropped (g1_2_0, ",
                    "Page 2 was deleted by another program; 13 saved items dropped (g2_2_0, ",
                    "This takeoff was written for another version of the drawing's pages"},
                   "notices-two");
    for (const auto& pdf : sets) {
        EXPECT_TRUE(x11::wait_until([&] {
            const auto d = plenk::sidecar::load(pdf);
            return d && d->marks.size() == 11u;
        }, 20s)) << pdf;
    }
    EXPECT_EQ(x11::stop(*app), 0);
}

TEST_F(NoticesWindow, RecordsOnPagesThePdfLacksAreNamedAndKeptInTheFile) {
    // A script's takeoff (it says nothing of its pages) with 13 of its 40 counts on page 3, beside a set of two pages:
    // the window names the pages whose counts may belong to other sheets and the 13 it leaves out, in the toast and
    // then in the status bar; the file keeps all 40.
    const fs::path pdf = tmp.path() / "d.pdf";
    plenk::test::sheets(pdf, 2);
    plenk::test::write_counts(pdf, {14, 13, 13}, false);
    std::string why;
    const std::string id = open_together({pdf}, why);
    ASSERT_FALSE(id.empty()) << why;
    told_then_kept(id,
                   {"holds items past the drawing's last page",
                    "Left out: 13 items on pages d.pdf lacks (it has 2 pages): page 3: Doors 28, "},
                   "notices-left-out");
    EXPECT_EQ(x11::stop(*app), 0);
    const auto d = plenk::sidecar::load(pdf);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->marks.size(), 40u);
}

TEST_F(NoticesWindow, UndoAfterAnotherProgramChangedThePagesSaysWhereTheHistoryEnds) {
    // A count made in the window; then another program deletes sheet 2. Ctrl+Z can't go back past the change of the
    // pages: it says so, and the count stays.
    if (!plenk::testing::other::installed("qpdf")) GTEST_SKIP() << "qpdf is needed";
    const fs::path pdf = tmp.path() / "plan.pdf";
    plenk::test::sheets(pdf, 3);
    std::string why;
    const std::string id = open_together({pdf}, why);
    ASSERT_FALSE(id.empty()) << why;
    x11::xdo({"mousemove", "--window", id, "668", "400"});
    x11::xdo({"key", "--window", id, "c"});
    x11::click(id, 668, 400);
    ASSERT_TRUE(x11::wait_until([&] {
        const auto d = plenk::sidecar::load(pdf);
        return d && d->marks.size() == 1;
    }, 20s)) << "the count was not saved";
    std::string said;
    ASSERT_TRUE(plenk::testing::other::put_over(pdf, plenk::testing::other::keep_pages("1,3"), false, &said)) << said;
    // Taken in: the takeoff is written again for the two pages left.
    ASSERT_TRUE(x11::wait_until([&] {
        const auto d = plenk::sidecar::load(pdf);
        return d && d->pages.size() == 2;
    }, 20s)) << "the window did not take the change in";
    x11::xdo({"key", "--window", id, "ctrl+z"});
    const std::string told = "Nothing to undo: the drawing's pages changed, and the steps before that can't be undone";
    EXPECT_TRUE(x11::wait_frame([&](const x11::Frame& f) {
        return std::find(f.toast.begin(), f.toast.end(), told) != f.toast.end();
    })) << "undo said nothing; last frame:\n" << x11::last_frame().said;
    const auto img = x11::shot_until(id, "undo-after-pages", tmp.path(),
                                     [&](const plenk::RgbaImage& i) { return toast_height(i) > 20; }, 20s);
    EXPECT_GT(toast_height(img), 20) << "no toast on screen";
    EXPECT_EQ(x11::stop(*app), 0);
    const auto d = plenk::sidecar::load(pdf);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->marks.size(), 1u);
}
