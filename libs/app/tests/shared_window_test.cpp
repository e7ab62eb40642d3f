// The desktop window beside other programs on the same drawing, each a real process: while marks counted in the
// window are still unsaved, "plenk rotate" turns the page under them, "plenk delete" removes another page and a
// "plenk mcp" server adds marks of its own. Round after round the takeoff file holds every mark of everyone, each on
// a page that exists and turned with its page; the window shows another program's mark without being touched.
// Skips without Xvfb, xdotool or the programs.
#include "plenk_build_paths.hpp"
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/recovery.hpp"
#include "core/drawing_lock.hpp"
#include "core/pages.hpp"
#include "core/sidecar.hpp"
#include "left_shell.hpp"
#include "lock_holder.hpp"
#include "mcp_server.hpp"
#include "x11_probe.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using plenk::test::Child;
using plenk::test::TempDir;

namespace {

namespace x11 = plenk::test::x11;

// Where the fitted Letter page of a 1440 x 900 window lies: its centre and half its height on screen.
constexpr int kCanvasX = 668, kCanvasY = 363, kHalfPage = 270;
constexpr double kZoom = 2.0 * kHalfPage / 792;

std::pair<int, int> on_page(double fx, double fy) {
    return {static_cast<int>(kCanvasX + (fx - 0.5) * 612 * kZoom), static_cast<int>(kCanvasY + (fy - 0.5) * 792 * kZoom)};
}

using plenk::test::Server;

int run_plenk(const std::vector<std::string>& args) {
    plenk::test::ChildSpec s;
    s.argv = {PLENK_CLI_PATH};
    s.argv.insert(s.argv.end(), args.begin(), args.end());
    s.pipe_stdin = false;
    Child c(s);
    (void)c.read_stdout();
    return c.wait(60s).value_or(-1);
}

plenk::TakeoffData on_disk(const fs::path& pdf) {
    auto d = plenk::sidecar::load(pdf);
    EXPECT_TRUE(d.has_value());
    return d ? *d : plenk::TakeoffData{};
}

const plenk::Mark* find(const plenk::TakeoffData& d, const std::string& id) {
    for (const auto& m : d.marks) {
        if (m.id == id) return &m;
    }
    return nullptr;
}

// The marks of `now` that `known` lacks.
std::vector<plenk::Mark> newcomers(const plenk::TakeoffData& now, const plenk::TakeoffData& known) {
    std::vector<plenk::Mark> out;
    for (const auto& m : now.marks) {
        if (!find(known, m.id)) out.push_back(m);
    }
    return out;
}

// Pixels of paper (white) around `at` in a screenshot.
int paper_in(const plenk::RgbaImage& img, std::pair<int, int> at) {
    return x11::count_near(img, at.first - 4, at.second - 4, at.first + 5, at.second + 5, {255, 255, 255, 255}, 10);
}

// Pixels of paper (white) around `at` in a screenshot of the window; -1 when no shot could be taken. A loaded
// machine sometimes fails a shot (the capture tool or the server busy), so a failed one is taken again.
int paper_near(const std::string& id, const fs::path& scratch, std::pair<int, int> at) {
    // A capture of the window at another size (still being mapped or resized on a loaded machine) is taken again:
    // a count of -1 taken as a baseline would make every later comparison with it fail.
    int paper = -1;
    x11::wait_until([&] {
        const auto img = x11::screenshot(id, "held-window", scratch);
        if (img.width != 1440) return false;
        paper = paper_in(img, at);
        return true;
    }, 20s, 200ms);
    return paper;
}

// The Count tool, chosen by its letter over the canvas.
void count_tool(const std::string& id) {
    x11::xdo({"mousemove", "--window", id, std::to_string(kCanvasX), std::to_string(kCanvasY)});
    x11::xdo({"key", "--window", id, "c"});
}

// A click at `at` in the window (the Count tool places a mark there).
void count_at(const std::string& id, std::pair<int, int> at) {
    x11::xdo({"mousemove", "--window", id, std::to_string(at.first), std::to_string(at.second)});
    x11::xdo({"mousedown", "1"});
    x11::xdo({"mouseup", "1"});
}

// Where the window says what it did: centred above the status bar.
std::vector<plenk::Rgba> message_area(const plenk::RgbaImage& img) {
    std::vector<plenk::Rgba> px;
    for (int y = 800; y < 860; ++y) {
        for (int x = 420; x < 1020; ++x) px.push_back(x11::pixel(img, x, y));
    }
    return px;
}

int differ(const std::vector<plenk::Rgba>& a, const std::vector<plenk::Rgba>& b) {
    int n = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) n += !x11::similar(a[i], b[i], 8);
    return n;
}

// Another program's locked rewrite of the drawing's takeoff: `change` made to what is on disk.
void rewrite_takeoff(const fs::path& pdf, const std::function<void(plenk::TakeoffData&)>& change) {
    auto lock = plenk::sidecar::lock_drawing(pdf, plenk::sidecar::LockMode::Exclusive);
    ASSERT_TRUE(lock.has_value());
    plenk::TakeoffData theirs = on_disk(pdf);
    change(theirs);
    ASSERT_TRUE(plenk::sidecar::save(pdf, theirs).has_value());
}

class SharedWindow : public x11::WindowTest {
protected:
    // The window on a new one-page drawing at `pdf`, its page on screen; the window's id, or empty (with `why`).
    std::string start_on_sheet(const fs::path& pdf, std::string& why) {
        plenk::test::sheets(pdf, 1);
        app = x11::start_quorbel(tmp.path(), {pdf.string()});
        const std::string id = x11::wait_for_window(*app, &why);
        if (!id.empty() && !x11::wait_until([&] { return laid_out(id); }, 20s)) {
            why = "the page is not on screen where it is fitted; the window's last frame:\n" + x11::last_frame().said;
            return {};
        }
        return id;
    }

    // Whether the page is on screen where the tests click and look: paper at its middle and just inside its foot
    // and its left side, none just past them. The counts taken as the tests' baselines are then counts of the page.
    bool laid_out(const std::string& id) {
        const auto img = x11::screenshot(id, "held-window-start", tmp.path());
        if (img.width != 1440) return false;
        const auto paper = [&](std::pair<int, int> at) { return paper_in(img, at); };
        return paper(on_page(0.5, 0.5)) > 60 && paper(on_page(0.5, 0.97)) > 60 && paper(on_page(0.5, 1.04)) == 0 &&
               paper(on_page(0.03, 0.5)) > 60 && paper(on_page(-0.04, 0.5)) == 0;
    }
};

TEST_F(SharedWindow, PageToolsAndAnAgentBesideTheWindowLoseNothingAndPutNothingOffThePdf) {
    const fs::path pdf = tmp.path() / "plan.pdf";
    plenk::test::sheets(pdf, 5);
    // One mark on every page, so that each page's records tell where the page went.
    plenk::TakeoffData start;
    for (std::uint32_t p = 1; p <= 5; ++p) {
        start.marks.push_back({.id = "seed" + std::to_string(p), .page = p, .x = 0.85, .y = 0.85, .w = 0.02, .h = 0.02,
                               .status = plenk::MarkStatus::Confirmed});
    }
    ASSERT_TRUE(plenk::sidecar::save(pdf, start).has_value());
    plenk::TakeoffData expected = on_disk(pdf);
    std::uint32_t pages = 5;

    app = x11::start_quorbel(tmp.path(), {pdf.string()});
    std::string why;
    const std::string id = x11::wait_for_window(*app, &why);
    ASSERT_FALSE(id.empty()) << why;
    ASSERT_TRUE(x11::wait_until([&] {
        const auto img = x11::screenshot(id, "shared-window", tmp.path());
        return img.width == 1440 && x11::similar(x11::pixel(img, kCanvasX, kCanvasY - 100), {255, 255, 255, 255}, 6);
    }, 20s)) << "the page is not on screen";
    Server agent(pdf);

    x11::xdo({"mousemove", "--window", id, std::to_string(kCanvasX), std::to_string(kCanvasY)});
    x11::xdo({"key", "--window", id, "c"});  // the Count tool
    int window_marks = 0, agent_marks = 0, rotations = 0, deletions = 0;
    constexpr int kRounds = 9;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // A mark counted in the window, on page 1; it is on screen, and unsaved for a moment.
        const double fx = 0.12 + 0.09 * round, fy = 0.3;
        const auto [sx, sy] = on_page(fx, fy);
        auto paper_at_click = [&, sx = sx, sy = sy] {
            const auto img = x11::screenshot(id, "shared-window", tmp.path());
            return img.width == 1440 ? x11::count_near(img, sx - 4, sy - 4, sx + 5, sy + 5, {255, 255, 255, 255}, 10)
                                     : -1;
        };
        int before = -1;
        ASSERT_TRUE(x11::wait_until([&] { return (before = paper_at_click()) > 0; }, 20s)) << "no page on screen";
        x11::xdo({"mousemove", "--window", id, std::to_string(sx), std::to_string(sy)});
        x11::xdo({"mousedown", "1"});
        x11::xdo({"mouseup", "1"});
        ASSERT_TRUE(x11::wait_until([&] { return paper_at_click() < before - 30; }, 20s, 20ms))
            << "the counted mark is not on screen";
        // Meanwhile another program changes the drawing.
        bool turned = false;
        switch (round % 3) {
        case 0:
            ASSERT_EQ(run_plenk({"rotate", pdf.string(), "--pages", "1", "--turns", "2"}), 0);
            plenk::pages::rotate_page_items(expected, 1, 2);
            turned = true;
            ++rotations;
            break;
        case 1: {
            const int n = agent.add_marks(2, 0.1 + 0.08 * round, 0.5);
            EXPECT_EQ(n, 2);
            agent_marks += n;
            for (const auto& m : newcomers(on_disk(pdf), expected)) {
                if (m.source == plenk::Source::Ai) expected.marks.push_back(m);
            }
            break;
        }
        default:
            ASSERT_EQ(run_plenk({"delete", pdf.string(), "--pages", std::to_string(pages)}), 0);
            plenk::pages::remap_pages(expected, plenk::pages::delete_map(pages, {pages}));
            --pages;
            ++deletions;
            break;
        }
        // The window saves its mark merged with the other program's change: nothing of either is lost.
        std::vector<plenk::Mark> fresh;
        ASSERT_TRUE(x11::wait_until([&] {
            fresh = newcomers(on_disk(pdf), expected);
            return fresh.size() == 1;
        }, 20s)) << plenk::test::read_text(plenk::sidecar::sidecar_path(pdf));
        const plenk::Mark mine = fresh.front();
        ++window_marks;
        EXPECT_EQ(mine.source, plenk::Source::User);
        EXPECT_EQ(mine.page, 1u);
        // Counted on the page as it was shown; the page turned under it, and so did the mark.
        const double cx = mine.x + mine.w / 2, cy = mine.y + mine.h / 2;
        EXPECT_NEAR(cx, turned ? 1 - fx : fx, 0.02);
        EXPECT_NEAR(cy, turned ? 1 - fy : fy, 0.02);
        expected.marks.push_back(mine);
        const plenk::TakeoffData now = on_disk(pdf);
        EXPECT_EQ(now.marks.size(), expected.marks.size());
        for (const auto& e : expected.marks) {
            const plenk::Mark* m = find(now, e.id);
            ASSERT_NE(m, nullptr) << e.id << " is gone";
            EXPECT_EQ(m->page, e.page) << e.id;
            EXPECT_NEAR(m->x, e.x, 1e-9) << e.id;
            EXPECT_NEAR(m->y, e.y, 1e-9) << e.id;
            EXPECT_LE(m->page, pages) << e.id;
        }
    }

    // An agent's mark on the page the window shows appears there without any input to the window.
    const auto [ax, ay] = on_page(0.62, 0.72);
    const auto [bx, by] = on_page(0.62 + 0.09, 0.72 + 0.03);
    auto paper_at = [&, ax = ax, ay = ay, bx = bx, by = by](const plenk::RgbaImage& img) {
        return x11::count_near(img, ax, ay, bx, by, {255, 255, 255, 255}, 10);
    };
    const int paper_before = paper_at(x11::screenshot(id, "shared-window-before", tmp.path()));
    ASSERT_EQ(agent.add_marks(1, 0.62, 0.72, 0.03), 2);
    agent_marks += 2;
    for (const auto& m : newcomers(on_disk(pdf), expected)) expected.marks.push_back(m);
    EXPECT_TRUE(x11::wait_until([&] {
        return paper_at(x11::screenshot(id, "shared-window-after", tmp.path())) < paper_before - 20;
    }, 20s)) << "the window did not show the agent's mark";

    EXPECT_EQ(agent.finish(), 0);
    EXPECT_EQ(x11::stop(*app), 0);
    const plenk::TakeoffData final_takeoff = on_disk(pdf);
    EXPECT_EQ(final_takeoff.marks.size(), expected.marks.size())
        << window_marks << " window marks, " << agent_marks << " agent marks, " << rotations << " rotations, "
        << deletions << " deletions";
    for (const auto& e : expected.marks) {
        const plenk::Mark* m = find(final_takeoff, e.id);
        ASSERT_NE(m, nullptr) << e.id << " is gone";
        EXPECT_EQ(m->page, e.page) << e.id;
        EXPECT_NEAR(m->x, e.x, 1e-9) << e.id;
        EXPECT_LE(m->page, pages);
    }
    EXPECT_EQ(window_marks, kRounds);
}

TEST_F(SharedWindow, UndoAfterTakingInAnAgentsMarksUndoesTheWindowsOwnCountOnly) {
    // The window counts a mark and saves it; a "plenk mcp" server adds marks; the window takes them in; Ctrl+Z
    // takes the window's mark away and leaves the agent's, Ctrl+Shift+Z brings it back.
    const fs::path pdf = tmp.path() / "plan.pdf";
    plenk::test::sheets(pdf, 1);
    app = x11::start_quorbel(tmp.path(), {pdf.string()});
    std::string why;
    const std::string id = x11::wait_for_window(*app, &why);
    ASSERT_FALSE(id.empty()) << why;
    const auto [sx, sy] = on_page(0.3, 0.3);
    auto paper_at = [&, sx = sx, sy = sy] {
        const auto img = x11::screenshot(id, "undo-take-in", tmp.path());
        return img.width == 1440 ? x11::count_near(img, sx - 4, sy - 4, sx + 5, sy + 5, {255, 255, 255, 255}, 10) : -1;
    };
    int before = -1;
    ASSERT_TRUE(x11::wait_until([&] { return (before = paper_at()) > 0; }, 20s)) << "the page is not on screen";
    x11::xdo({"mousemove", "--window", id, std::to_string(sx), std::to_string(sy)});
    x11::xdo({"key", "--window", id, "c"});  // the Count tool
    x11::xdo({"mousedown", "1"});
    x11::xdo({"mouseup", "1"});
    plenk::TakeoffData disk;
    ASSERT_TRUE(x11::wait_until([&] { return (disk = on_disk(pdf)).marks.size() == 1; }, 20s)) << "the count was not saved";
    const std::string mine = disk.marks.front().id;

    Server agent(pdf);
    const auto [ax, ay] = on_page(0.62, 0.72);
    const auto [bx, by] = on_page(0.62 + 0.09, 0.72 + 0.03);
    auto agent_paper = [&, ax = ax, ay = ay, bx = bx, by = by] {
        const auto img = x11::screenshot(id, "undo-take-in-agent", tmp.path());
        return img.width == 1440 ? x11::count_near(img, ax, ay, bx, by, {255, 255, 255, 255}, 10) : -1;
    };
    const int agent_before = agent_paper();
    ASSERT_EQ(agent.add_marks(1, 0.62, 0.72, 0.03), 2);
    ASSERT_TRUE(x11::wait_until([&] { return agent_paper() < agent_before - 20; }, 20s))
        << "the window did not take the agent's marks in";

    x11::xdo({"mousemove", "--window", id, std::to_string(kCanvasX), std::to_string(kCanvasY + kHalfPage - 20)});
    x11::xdo({"key", "--window", id, "ctrl+z"});
    EXPECT_TRUE(x11::wait_until([&] {
        disk = on_disk(pdf);
        return disk.marks.size() == 2 && !find(disk, mine);
    }, 20s)) << plenk::test::read_text(plenk::sidecar::sidecar_path(pdf));
    for (const auto& m : disk.marks) EXPECT_EQ(m.source, plenk::Source::Ai);

    x11::xdo({"key", "--window", id, "ctrl+shift+z"});
    EXPECT_TRUE(x11::wait_until([&] {
        disk = on_disk(pdf);
        return disk.marks.size() == 3 && find(disk, mine);
    }, 20s)) << plenk::test::read_text(plenk::sidecar::sidecar_path(pdf));
    EXPECT_EQ(agent.finish(), 0);
    EXPECT_EQ(x11::stop(*app), 0);
}

TEST_F(SharedWindow, UndoAndRedoNeverBringBackATakeoffItemAnotherProgramDeleted) {
    // The Count tool's first click makes takeoff item "Count 1" and its mark; the window saves them. Another program
    // deletes both in a locked rewrite of the takeoff; the window takes that in. Ctrl+Z, Ctrl+Z (each says why it can
    // change nothing: a message appears, and another one the second time), then Ctrl+Y: the item and its mark stay
    // gone from the window and from the file.
    const fs::path pdf = tmp.path() / "plan.pdf";
    std::string why;
    const std::string id = start_on_sheet(pdf, why);
    ASSERT_FALSE(id.empty()) << why;
    count_tool(id);
    count_at(id, on_page(0.3, 0.3));
    plenk::TakeoffData disk;
    ASSERT_TRUE(x11::wait_until([&] {
        disk = on_disk(pdf);
        return disk.categories.size() == 1 && disk.marks.size() == 1;
    }, 20s)) << "the count was not saved";
    EXPECT_EQ(disk.categories[0].name, "Count 1");

    // The item's colour: its swatch in the right panel and its mark on the canvas.
    const plenk::Rgba colour{0x4C, 0xC2, 0xFF, 255};
    auto item_shown = [&](const plenk::RgbaImage& img) {
        return x11::count_near(img, 1100, 112, 1440, 660, colour, 20) + x11::count_near(img, 240, 112, 1100, 660, colour, 20);
    };
    auto shot = [&](const std::string& name) { return x11::screenshot(id, "deleted-item-" + name, tmp.path()); };
    ASSERT_TRUE(x11::wait_until([&] { return item_shown(shot("counted")) > 100; }, 10s)) << "no item on screen";
    {
        auto lock = plenk::sidecar::lock_drawing(pdf, plenk::sidecar::LockMode::Exclusive);
        ASSERT_TRUE(lock.has_value());
        plenk::TakeoffData theirs = on_disk(pdf);
        theirs.categories.clear();
        theirs.marks.clear();
        ASSERT_TRUE(plenk::sidecar::save(pdf, theirs).has_value());
    }
    ASSERT_TRUE(x11::wait_until([&] { return item_shown(shot("taken-in")) == 0; }, 20s))
        << "the window did not take the deletion in";

    x11::xdo({"mousemove", "--window", id, std::to_string(kCanvasX), std::to_string(kCanvasY + kHalfPage - 20)});
    const auto quiet = message_area(shot("before-undo"));
    x11::xdo({"key", "--window", id, "ctrl+z"});
    std::vector<plenk::Rgba> first;
    EXPECT_TRUE(x11::wait_until([&] { return differ(first = message_area(shot("undo-1")), quiet) > 100; }, 10s))
        << "the first undo said nothing";
    x11::xdo({"key", "--window", id, "ctrl+z"});
    EXPECT_TRUE(x11::wait_until([&] {
        const auto second = message_area(shot("undo-2"));
        return differ(second, first) > 100 && differ(second, quiet) > 100;  // another message, not the first gone
    }, 10s)) << "the second undo said nothing";
    x11::xdo({"key", "--window", id, "ctrl+y"});
    // Keys are taken in order: once the zoom that follows shows, the redo is done.
    const int paper_before = x11::count_near(shot("redo"), 240, 112, 1100, 660, {255, 255, 255, 255}, 8);
    x11::xdo({"key", "--window", id, "ctrl+equal"});
    plenk::RgbaImage after;
    ASSERT_TRUE(x11::wait_until([&] {
        after = shot("after-redo");
        return x11::count_near(after, 240, 112, 1100, 660, {255, 255, 255, 255}, 8) > paper_before + 1000;
    }, 10s)) << "the zoom after the redo never showed";
    EXPECT_EQ(item_shown(after), 0) << "the item came back";
    EXPECT_EQ(x11::stop(*app), 0);  // the window writes whatever it holds as it ends
    disk = on_disk(pdf);
    EXPECT_TRUE(disk.categories.empty()) << plenk::test::read_text(plenk::sidecar::sidecar_path(pdf));
    EXPECT_TRUE(disk.marks.empty());
}

// Once no message shows, the keys pressed; then whether the window says something (the message area unlike
// `quiet`, the area with no message).
bool keys_say_something(const std::string& id, const fs::path& scratch, const std::string& keys,
                        const std::vector<plenk::Rgba>& quiet) {
    const auto area = [&](const char* when) {
        const auto img = x11::screenshot(id, "says-" + keys + "-" + when, scratch);
        return img.width == 1440 ? std::optional(message_area(img)) : std::nullopt;
    };
    x11::xdo({"mousemove", "--window", id, std::to_string(kCanvasX), std::to_string(kCanvasY + kHalfPage - 20)});
    if (!x11::wait_until([&] {
            const auto now = area("before");
            return now && differ(*now, quiet) <= 100;
        }, 20s))
        return false;
    x11::xdo({"key", "--window", id, keys});
    return x11::wait_until([&] {
        const auto now = area("after");
        return now && differ(*now, quiet) > 100;
    }, 10s);
}

TEST_F(SharedWindow, UndoKeepsAScaleAnotherProgramChangedAndSaysSo) {
    // Calibrate page 1 to 40 (K, two clicks, 40, Enter); another program sets that scale to 80 and counts a mark of
    // its own. Once the window shows that mark, Ctrl+Z says it cannot undo the calibration, and the file keeps 80.
    const fs::path pdf = tmp.path() / "plan.pdf";
    std::string why;
    const std::string id = start_on_sheet(pdf, why);
    ASSERT_FALSE(id.empty()) << why;
    const auto low = on_page(0.5, 0.9);
    const int paper = paper_near(id, tmp.path(), low);
    x11::xdo({"mousemove", "--window", id, std::to_string(kCanvasX), std::to_string(kCanvasY)});
    x11::xdo({"key", "--window", id, "k"});
    count_at(id, on_page(0.2, 0.5));
    count_at(id, on_page(0.6, 0.5));
    // The dialog dims the drawing behind it.
    ASSERT_TRUE(x11::wait_until([&] { return paper_near(id, tmp.path(), low) < paper / 2; }, 20s))
        << "no dialog (paper near the page's foot before: " << paper << ", now: " << paper_near(id, tmp.path(), low)
        << "); the window's last frame:\n" << x11::last_frame().said;
    ASSERT_TRUE(x11::typing()) << "the dialog's distance field never took the keyboard";
    x11::xdo({"type", "--window", id, "40"});
    x11::xdo({"key", "--window", id, "Return"});
    ASSERT_TRUE(x11::wait_until([&] {
        const auto d = on_disk(pdf);
        return d.page_scales.size() == 1 && d.page_scales[0].distance == 40;
    }, 20s)) << "the calibration was not saved: " << plenk::test::read_text(plenk::sidecar::sidecar_path(pdf));

    const auto theirs_at = on_page(0.72, 0.72);
    const int theirs_paper = paper_near(id, tmp.path(), theirs_at);
    rewrite_takeoff(pdf, [](plenk::TakeoffData& d) {
        d.page_scales.at(0).distance = 80;
        d.marks.push_back({.id = "m_theirs", .page = 1, .x = 0.7, .y = 0.7, .w = 0.04, .h = 0.04});
    });
    ASSERT_TRUE(x11::wait_until([&] { return paper_near(id, tmp.path(), theirs_at) < theirs_paper - 20; }, 20s))
        << "the window did not take the other program's change in; its last frame:\n" << x11::last_frame().said;
    // The message area with the markups list as it is now (its columns reach down into the area); nothing says
    // anything yet: neither the calibration nor a clean take-in does.
    const auto quiet = message_area(x11::screenshot(id, "scale-quiet", tmp.path()));
    EXPECT_TRUE(keys_say_something(id, tmp.path(), "ctrl+z", quiet)) << "the undo said nothing";
    EXPECT_EQ(x11::stop(*app), 0);
    const auto d = on_disk(pdf);
    ASSERT_EQ(d.page_scales.size(), 1u) << plenk::test::read_text(plenk::sidecar::sidecar_path(pdf));
    EXPECT_EQ(d.page_scales[0].distance, 80);
    EXPECT_NE(find(d, "m_theirs"), nullptr);
}

// The takeoff item the Count tool makes with its first count, drawn in its colour: its swatch in the right panel
// and its mark on the canvas.
int item_shown(const plenk::RgbaImage& img, plenk::Rgba colour) {
    return x11::count_near(img, 1100, 112, 1440, 660, colour, 20) + x11::count_near(img, 240, 112, 1100, 660, colour, 20);
}
constexpr plenk::Rgba kCountBlue{0x4C, 0xC2, 0xFF, 255};

TEST_F(SharedWindow, UndoAndRedoKeepATakeoffItemAnotherProgramChanged) {
    // C + click makes "Count 1" and its mark; another program renames the item "Doors (theirs)", makes it green and
    // prices it at $42. Ctrl+Z takes the window's count away; the next Ctrl+Z and a Ctrl+Y each say they cannot
    // change the item; the file keeps the other program's item.
    const fs::path pdf = tmp.path() / "plan.pdf";
    std::string why;
    const std::string id = start_on_sheet(pdf, why);
    ASSERT_FALSE(id.empty()) << why;
    const auto quiet = message_area(x11::screenshot(id, "item-quiet", tmp.path()));
    count_tool(id);
    count_at(id, on_page(0.3, 0.3));
    ASSERT_TRUE(x11::wait_until([&] {
        const auto d = on_disk(pdf);
        return d.categories.size() == 1 && d.marks.size() == 1;
    }, 20s)) << "the count was not saved";
    const plenk::Rgba green{0x00, 0xAA, 0x00, 255};
    rewrite_takeoff(pdf, [](plenk::TakeoffData& d) {
        d.categories.at(0).name = "Doors (theirs)";
        d.categories.at(0).color = "#00AA00";
        d.categories.at(0).unit_cost = 42;
    });
    auto shot = [&](const std::string& name) { return x11::screenshot(id, "item-" + name, tmp.path()); };
    ASSERT_TRUE(x11::wait_until([&] { return item_shown(shot("taken-in"), green) > 100; }, 20s))
        << "the window did not take the other program's change in";
    x11::xdo({"key", "--window", id, "Escape"});
    x11::xdo({"key", "--window", id, "ctrl+z"});
    ASSERT_TRUE(x11::wait_until([&] { return on_disk(pdf).marks.empty(); }, 20s)) << "the count was not undone";
    EXPECT_TRUE(keys_say_something(id, tmp.path(), "ctrl+z", quiet)) << "the second undo said nothing";
    EXPECT_TRUE(keys_say_something(id, tmp.path(), "ctrl+y", quiet)) << "the redo said nothing";
    EXPECT_GT(item_shown(shot("kept"), green), 0) << "the other program's item is gone";
    EXPECT_EQ(x11::stop(*app), 0);
    const auto d = on_disk(pdf);
    ASSERT_EQ(d.categories.size(), 1u) << plenk::test::read_text(plenk::sidecar::sidecar_path(pdf));
    EXPECT_EQ(d.categories[0].name, "Doors (theirs)");
    EXPECT_EQ(d.categories[0].color, "#00AA00");
    EXPECT_EQ(d.categories[0].unit_cost, 42);
}

TEST_F(SharedWindow, UndoKeepsATakeoffItemAnotherProgramCountedUnderWithItsCounts) {
    // C + click makes "Count 1" and its mark; a "plenk mcp" server counts two more of "Count 1"; the window takes
    // them in. Ctrl+Z takes the window's count away; the next Ctrl+Z and a Ctrl+Y each say they keep the item, which
    // is that program's now. The file keeps the item with the server's two counts under it.
    const fs::path pdf = tmp.path() / "plan.pdf";
    std::string why;
    const std::string id = start_on_sheet(pdf, why);
    ASSERT_FALSE(id.empty()) << why;
    count_tool(id);
    count_at(id, on_page(0.3, 0.3));
    plenk::TakeoffData disk;
    ASSERT_TRUE(x11::wait_until([&] {
        disk = on_disk(pdf);
        return disk.categories.size() == 1 && disk.marks.size() == 1;
    }, 20s)) << "the count was not saved";
    const std::string item = disk.categories[0].id;
    const std::string mine = disk.marks[0].id;
    x11::xdo({"key", "--window", id, "Escape"});

    Server agent(pdf);
    const auto at = on_page(0.62, 0.72);
    const int paper = paper_near(id, tmp.path(), at);
    ASSERT_EQ(agent.add_marks(1, 0.62, 0.72, 0.03, "Count 1"), 2);
    disk = on_disk(pdf);
    ASSERT_EQ(disk.marks.size(), 3u);
    for (const auto& m : disk.marks) ASSERT_EQ(m.category_id, item) << "the server did not count under the item";
    ASSERT_TRUE(x11::wait_until([&] { return paper_near(id, tmp.path(), at) < paper - 20; }, 20s))
        << "the window did not take the server's counts in";

    x11::xdo({"mousemove", "--window", id, std::to_string(kCanvasX), std::to_string(kCanvasY + kHalfPage - 20)});
    x11::xdo({"key", "--window", id, "ctrl+z"});
    ASSERT_TRUE(x11::wait_until([&] { return !find(on_disk(pdf), mine); }, 20s)) << "the count was not undone";
    // With the server's counts in the markups list, whose columns reach down into the message area.
    const auto quiet_with_theirs = message_area(x11::screenshot(id, "tie-quiet-theirs", tmp.path()));
    EXPECT_TRUE(keys_say_something(id, tmp.path(), "ctrl+z", quiet_with_theirs)) << "the second undo said nothing";
    EXPECT_TRUE(keys_say_something(id, tmp.path(), "ctrl+y", quiet_with_theirs)) << "the redo said nothing";
    EXPECT_EQ(agent.finish(), 0);
    EXPECT_EQ(x11::stop(*app), 0);
    disk = on_disk(pdf);
    ASSERT_EQ(disk.categories.size(), 1u) << plenk::test::read_text(plenk::sidecar::sidecar_path(pdf));
    EXPECT_EQ(disk.categories[0].id, item);
    EXPECT_EQ(disk.categories[0].name, "Count 1");
    EXPECT_EQ(find(disk, mine), nullptr);
    ASSERT_EQ(disk.marks.size(), 2u);
    for (const auto& m : disk.marks) EXPECT_EQ(m.category_id, item) << m.id << " lost its item";
}

TEST_F(SharedWindow, RedoBringsBackNoCountAnotherProgramChangedAndThenDeleted) {
    // C + click makes mark M; another program moves it; Ctrl+Z says it cannot undo the count; another program
    // deletes M; Ctrl+Y says it cannot redo it, and M is in neither the window nor the file.
    const fs::path pdf = tmp.path() / "plan.pdf";
    std::string why;
    const std::string id = start_on_sheet(pdf, why);
    ASSERT_FALSE(id.empty()) << why;
    const auto quiet = message_area(x11::screenshot(id, "moved-quiet", tmp.path()));
    const auto first = on_page(0.3, 0.3), moved = on_page(0.6, 0.6);
    const int paper_first = paper_near(id, tmp.path(), first), paper_moved = paper_near(id, tmp.path(), moved);
    count_tool(id);
    count_at(id, first);
    plenk::TakeoffData disk;
    ASSERT_TRUE(x11::wait_until([&] { return (disk = on_disk(pdf)).marks.size() == 1; }, 20s)) << "not saved";
    const std::string mark = disk.marks[0].id;
    x11::xdo({"key", "--window", id, "Escape"});
    rewrite_takeoff(pdf, [](plenk::TakeoffData& d) {
        d.marks.at(0).x += 0.3;
        d.marks.at(0).y += 0.3;
    });
    ASSERT_TRUE(x11::wait_until([&] {
        return paper_near(id, tmp.path(), moved) < paper_moved - 20 && paper_near(id, tmp.path(), first) >= paper_first - 5;
    }, 20s)) << "the window did not take the move in: "
             << plenk::test::read_text(plenk::sidecar::sidecar_path(pdf));
    // With M in the markups list, whose columns reach down into the message area.
    const auto quiet_with_m = message_area(x11::screenshot(id, "moved-quiet-with-m", tmp.path()));
    EXPECT_TRUE(keys_say_something(id, tmp.path(), "ctrl+z", quiet_with_m)) << "the undo said nothing";
    rewrite_takeoff(pdf, [](plenk::TakeoffData& d) { d.marks.clear(); });
    ASSERT_TRUE(x11::wait_until([&] { return paper_near(id, tmp.path(), moved) >= paper_moved - 5; }, 20s))
        << "the window did not take the deletion in";
    EXPECT_TRUE(keys_say_something(id, tmp.path(), "ctrl+y", quiet)) << "the redo said nothing";
    EXPECT_EQ(x11::stop(*app), 0);
    disk = on_disk(pdf);
    EXPECT_EQ(find(disk, mark), nullptr) << plenk::test::read_text(plenk::sidecar::sidecar_path(pdf));
}

TEST_F(SharedWindow, RedoMakesNoCountWhoseTakeoffItemAnotherProgramDeleted) {
    // C + click makes "Count 1" and its mark; Ctrl+Z takes the count away; another program deletes the item and its
    // quantities. Ctrl+Y says why it cannot count again, and the file holds no mark without an item.
    const fs::path pdf = tmp.path() / "plan.pdf";
    std::string why;
    const std::string id = start_on_sheet(pdf, why);
    ASSERT_FALSE(id.empty()) << why;
    const auto quiet = message_area(x11::screenshot(id, "orphan-quiet", tmp.path()));
    count_tool(id);
    count_at(id, on_page(0.3, 0.3));
    ASSERT_TRUE(x11::wait_until([&] { return on_disk(pdf).marks.size() == 1; }, 20s)) << "the count was not saved";
    x11::xdo({"key", "--window", id, "Escape"});
    x11::xdo({"key", "--window", id, "ctrl+z"});
    ASSERT_TRUE(x11::wait_until([&] { return on_disk(pdf).marks.empty(); }, 20s)) << "the count was not undone";
    auto shot = [&](const std::string& name) { return x11::screenshot(id, "orphan-" + name, tmp.path()); };
    ASSERT_GT(item_shown(shot("undone"), kCountBlue), 0) << "the item is not shown";
    rewrite_takeoff(pdf, [](plenk::TakeoffData& d) {
        d.categories.clear();
        d.marks.clear();
    });
    ASSERT_TRUE(x11::wait_until([&] { return item_shown(shot("taken-in"), kCountBlue) == 0; }, 20s))
        << "the window did not take the deletion in";
    EXPECT_TRUE(keys_say_something(id, tmp.path(), "ctrl+y", quiet)) << "the redo said nothing";
    EXPECT_EQ(x11::stop(*app), 0);
    const auto d = on_disk(pdf);
    EXPECT_TRUE(d.marks.empty()) << plenk::test::read_text(plenk::sidecar::sidecar_path(pdf));
    EXPECT_TRUE(d.categories.empty());
}

// Another process holding the drawing's lock, as `plenk export` or `flock -s` does, until it is released.
class LockHolder {
public:
    explicit LockHolder(const fs::path& pdf) : file_(plenk::sidecar::lock_path(fs::canonical(pdf))), child_(spec(file_)) {}
    ~LockHolder() { release(); }
    // Waits until the other process holds the lock (a try of our own to take it fails).
    bool held() {
        return x11::wait_until([&] {
            const int fd = ::open(file_.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0) return false;
            const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
            ::close(fd);
            return !free;
        }, 20s, 5ms);
    }
    // Whether the process `pid` has the lock file open. While this holder keeps its shared lock, a program that only
    // looks at the drawing never opens it: only one that waits to take the lock for a save holds it open.
    bool waited_for_by(pid_t pid) const {
        std::error_code ec;
        const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
        for (fs::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code gone;
            if (fs::read_symlink(it->path(), gone) == file_) return true;
        }
        return false;
    }
    void release() {
        if (std::exchange(released_, true)) return;
        ::kill(child_.pid(), SIGTERM);
        (void)child_.wait(10s);
    }

private:
    static plenk::test::ChildSpec spec(const fs::path& file) {
        plenk::test::ChildSpec s;
        // The shell becomes the sleep that keeps the locked descriptor: ending it releases the lock.
        s.argv = {"/bin/sh", "-c", "exec 9<>\"$0\" && flock -s 9 && exec sleep 300", file.string()};
        s.pipe_stdin = false;
        return s;
    }
    fs::path file_;
    Child child_;
    bool released_ = false;
};

std::size_t user_marks_on(const plenk::TakeoffData& d, std::uint32_t page) {
    return static_cast<std::size_t>(std::count_if(d.marks.begin(), d.marks.end(), [&](const plenk::Mark& m) {
        return m.source == plenk::Source::User && m.page == page && !m.id.starts_with("seed");
    }));
}

TEST_F(SharedWindow, KeepsDrawingWhileAnotherProgramHoldsTheDrawingAndSavesOnceItIsFree) {
    const fs::path pdf = tmp.path() / "held.pdf";
    std::string why;
    const std::string id = start_on_sheet(pdf, why);
    ASSERT_FALSE(id.empty()) << why;
    auto paper_at = [&](std::pair<int, int> at) { return paper_near(id, tmp.path(), at); };
    const auto first = on_page(0.3, 0.3), second = on_page(0.6, 0.4);
    int before = -1;
    ASSERT_TRUE(x11::wait_until([&] { return (before = paper_at(first)) > 0; }, 20s)) << "no page on screen";

    LockHolder holder(pdf);
    ASSERT_TRUE(holder.held());
    count_tool(id);
    count_at(id, first);
    ASSERT_TRUE(x11::wait_until([&] { return paper_at(first) < before - 30; }, 20s, 20ms)) << "the mark is not on screen";
    // Once the autosave is due the save waits for the lock (the window holds the lock file open only while it tries
    // to take it); the window goes on drawing and taking clicks meanwhile.
    ASSERT_TRUE(x11::wait_until([&] { return holder.waited_for_by(app->pid()); }, 30s)) << "the save never began";
    int paper = -1;
    ASSERT_TRUE(x11::wait_until([&] { return (paper = paper_at(second)) > 0; }, 20s));
    count_at(id, second);
    EXPECT_TRUE(x11::wait_until([&] { return paper_at(second) < paper - 30; }, 20s, 20ms))
        << "the window stopped drawing while another program held the drawing";
    (void)x11::screenshot(id, "held-window-waiting", tmp.path());
    EXPECT_EQ(user_marks_on(on_disk(pdf), 1), 0u);

    // Once the lock is free both marks are written.
    holder.release();
    EXPECT_TRUE(x11::wait_until([&] { return user_marks_on(on_disk(pdf), 1) == 2; }, 20s))
        << plenk::test::read_text(plenk::sidecar::sidecar_path(pdf));
    EXPECT_EQ(x11::stop(*app), 0);
}

TEST_F(SharedWindow, OpensADrawingAnotherProgramHoldsAtOnceAndTakesItsTakeoffInOnceFree) {
    // Another program holds the drawing (exclusively, as a page tool or a save does) when the window starts on it:
    // the window shows the page and takes a count meanwhile; once the drawing is let go its takeoff comes in and
    // the count is saved with it.
    const fs::path pdf = tmp.path() / "held-open.pdf";
    plenk::test::sheets(pdf, 1);
    plenk::TakeoffData start;
    start.marks.push_back({.id = "seed", .page = 1, .x = 0.85, .y = 0.85, .w = 0.02, .h = 0.02,
                           .status = plenk::MarkStatus::Confirmed});
    ASSERT_TRUE(plenk::sidecar::save(pdf, start).has_value());
    plenk::test::LockHolder holder(pdf, true);
    ASSERT_TRUE(holder.held());
    app = x11::start_quorbel(tmp.path(), {pdf.string()});
    std::string why;
    const std::string id = x11::wait_for_window(*app, &why);
    ASSERT_FALSE(id.empty()) << why;
    auto paper_at = [&](std::pair<int, int> at) { return paper_near(id, tmp.path(), at); };
    const auto at = on_page(0.3, 0.3);
    int before = -1;
    ASSERT_TRUE(x11::wait_until([&] { return (before = paper_at(at)) > 0; }, 20s)) << "no page on screen";
    count_tool(id);
    count_at(id, at);
    EXPECT_TRUE(x11::wait_until([&] { return paper_at(at) < before - 30; }, 20s, 20ms))
        << "the window took no count while the drawing was held";
    EXPECT_TRUE(holder.held());
    holder.release();
    plenk::TakeoffData disk;
    EXPECT_TRUE(x11::wait_until([&] {
        disk = on_disk(pdf);
        return disk.marks.size() == 2 && find(disk, "seed");
    }, 20s)) << plenk::test::read_text(plenk::sidecar::sidecar_path(pdf));
    EXPECT_EQ(x11::stop(*app), 0);
}

TEST_F(SharedWindow, EndingWithATakeoffThatCannotBeSavedKeepsItForTheNextOpening) {
    // A mark counted while another program holds the drawing, or while its save fails (a folder stands where the
    // save's temporary file goes): SIGTERM ends the window with status 1 after naming the recovery copy that holds
    // the mark; the next run takes it in and writes it beside the drawing.
    const fs::path data = tmp.path() / "data" / "Quorbel";
    for (const bool held : {true, false}) {
        SCOPED_TRACE(held ? "held by another program" : "a save that fails");
        const fs::path pdf = tmp.path() / (held ? "held-close.pdf" : "failing-close.pdf");
        std::string why;
        const std::string id = start_on_sheet(pdf, why);
        ASSERT_FALSE(id.empty()) << why;
        auto paper_at = [&](std::pair<int, int> at) { return paper_near(id, tmp.path(), at); };
        const auto first = on_page(0.3, 0.3), second = on_page(0.6, 0.4);
        int before = -1;
        ASSERT_TRUE(x11::wait_until([&] { return (before = paper_at(second)) > 0; }, 20s)) << "no page on screen";
        count_tool(id);
        count_at(id, first);
        ASSERT_TRUE(x11::wait_until([&] { return user_marks_on(on_disk(pdf), 1) == 1; }, 20s));

        std::optional<LockHolder> holder;
        const fs::path blocker = plenk::sidecar::journal_path(pdf);
        if (held) {
            holder.emplace(pdf);
            ASSERT_TRUE(holder->held());
        } else {
            fs::create_directories(blocker);
        }
        count_at(id, second);
        ASSERT_TRUE(x11::wait_until([&] { return paper_at(second) < before - 30; }, 20s, 20ms))
            << "the mark is not on screen";
        ::kill(app->pid(), SIGTERM);
        EXPECT_EQ(app->wait(60s), std::optional<int>(1));
        const std::string err = app->read_stderr();
        const fs::path copy = plenk::recovery::copy_path(data, pdf);
        EXPECT_NE(err.find("it is kept in " + copy.string()), std::string::npos) << err;
        const auto kept = plenk::sidecar::load_from(copy);
        ASSERT_TRUE(kept.has_value());
        EXPECT_EQ(user_marks_on(*kept, 1), 2u);
        EXPECT_EQ(user_marks_on(on_disk(pdf), 1), 1u);

        holder.reset();
        fs::remove(blocker);
        app = x11::start_quorbel(tmp.path(), {pdf.string()});
        ASSERT_FALSE(x11::wait_for_window(*app, &why).empty()) << why;
        EXPECT_TRUE(x11::wait_until([&] { return user_marks_on(on_disk(pdf), 1) == 2; }, 20s))
            << plenk::test::read_text(plenk::sidecar::sidecar_path(pdf));
        EXPECT_EQ(x11::stop(*app), 0);
        EXPECT_FALSE(fs::exists(copy));
    }
}

TEST_F(SharedWindow, ClicksDuringTakeInsAndPageToolReloadsAreNeverDropped) {
    const fs::path pdf = tmp.path() / "burst.pdf";
    plenk::test::sheets(pdf, 6);
    plenk::TakeoffData start;
    for (std::uint32_t p = 1; p <= 6; ++p) {
        start.marks.push_back({.id = "seed" + std::to_string(p), .page = p, .x = 0.9, .y = 0.9, .w = 0.02, .h = 0.02,
                               .status = plenk::MarkStatus::Confirmed});
    }
    ASSERT_TRUE(plenk::sidecar::save(pdf, start).has_value());
    app = x11::start_quorbel(tmp.path(), {pdf.string()});
    std::string why;
    const std::string id = x11::wait_for_window(*app, &why);
    ASSERT_FALSE(id.empty()) << why;
    ASSERT_TRUE(x11::wait_until([&] {
        const auto img = x11::screenshot(id, "burst-window", tmp.path());
        return img.width == 1440 && x11::similar(x11::pixel(img, kCanvasX, kCanvasY - 100), {255, 255, 255, 255}, 6);
    }, 20s)) << "the page is not on screen";
    Server agent(pdf);
    x11::xdo({"mousemove", "--window", id, std::to_string(kCanvasX), std::to_string(kCanvasY)});
    x11::xdo({"key", "--window", id, "c"});  // the Count tool

    constexpr int kRounds = 6, kClicks = 4;
    std::uint32_t pages = 6;
    int clicks = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Other programs change the drawing while the clicks come: a page turned (the window opens the PDF
        // again), or marks added by an agent and the last page deleted.
        std::thread others([&, round] {
            if (round % 2 == 0) {
                EXPECT_EQ(run_plenk({"rotate", pdf.string(), "--pages", "1", "--turns", "2"}), 0);
            } else {
                EXPECT_EQ(agent.add_marks(2, 0.1 + 0.1 * round, 0.5), 2);
                EXPECT_EQ(run_plenk({"delete", pdf.string(), "--pages", std::to_string(pages)}), 0);
            }
        });
        for (int i = 0; i < kClicks; ++i, ++clicks) {
            const auto [sx, sy] = on_page(0.1 + 0.028 * clicks, 0.25 + 0.04 * i);
            x11::xdo({"mousemove", "--window", id, std::to_string(sx), std::to_string(sy)});
            x11::xdo({"mousedown", "1"});
            x11::xdo({"mouseup", "1"});
        }
        others.join();
        if (round % 2 == 1) --pages;
        // Every click is a mark of the window's on page 1, saved with everyone else's changes.
        EXPECT_TRUE(x11::wait_until([&] { return user_marks_on(on_disk(pdf), 1) == std::size_t(clicks); }, 20s))
            << user_marks_on(on_disk(pdf), 1) << " of " << clicks << " clicks saved:\n"
            << plenk::test::read_text(plenk::sidecar::sidecar_path(pdf));
    }
    EXPECT_EQ(agent.finish(), 0);
    EXPECT_EQ(x11::stop(*app), 0);
    const plenk::TakeoffData final_takeoff = on_disk(pdf);
    EXPECT_EQ(user_marks_on(final_takeoff, 1), std::size_t(kRounds * kClicks));
    std::set<std::string> ids;
    for (const auto& m : final_takeoff.marks) EXPECT_TRUE(ids.insert(m.id).second) << m.id << " twice";
}

}  // namespace
