// The window with a takeoff too big to work out within a frame: the markups list's rows and the quantity summary
// come from threads of their own while tabs are switched, edited, closed and changed by other programs; a due save
// is written however slow the frames are; and an idle window asks for no frames.
#include "plenk_build_paths.hpp"
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "child.hpp"
#include "core/sidecar.hpp"
#include "headless.hpp"
#include "lock_holder.hpp"
#include "tab_helpers.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using plenk::FrameIO;
using plenk::OpenDoc;
using plenk::VavivirEra;
using plenk::test::Headless;
using plenk::test::ManualClock;

namespace {

// Enough marks that the list's rows and the summary are built on threads of their own.
constexpr std::size_t kBig = plenk::MarkupsList::kInlineItems + 500;

plenk::Mark mark_at(std::string id, double x) {
    plenk::Mark m;
    m.id = std::move(id);
    m.page = 1;
    m.x = x;
    m.y = 0.5;
    m.w = m.h = 0.004;
    return m;
}

// A drawing whose takeoff file holds `marks` marks on page 1.
fs::path drawing(const fs::path& dir, const std::string& name, std::size_t marks) {
    const fs::path pdf = dir / name;
    fs::copy_file(fs::path(PLENK_FIXTURES_DIR) / "set-12.pdf", pdf);
    plenk::TakeoffData d;
    for (std::size_t i = 0; i < marks; ++i) d.marks.push_back(mark_at(name + "-" + std::to_string(i), 0.001 * double(i % 900)));
    EXPECT_TRUE(plenk::sidecar::save(pdf, d).has_value());
    return pdf;
}

// Another program adds a mark to the drawing's takeoff file.
void other_program_adds(const fs::path& pdf, const std::string& id) {
    auto d = plenk::sidecar::load(pdf);
    ASSERT_TRUE(d.has_value());
    d->marks.push_back(mark_at(id, 0.3));
    ASSERT_TRUE(plenk::sidecar::save(pdf, *d).has_value());
}

std::size_t items_of(const OpenDoc& tab) {
    auto g = tab.doc->lock();
    return g->data.marks.size() + g->data.measurements.size() + g->data.annotations.size();
}

struct Window {
    Headless ui;
    ManualClock clock;
    plenk::test::TempDir dir;
    std::shared_ptr<std::atomic<int>> wakes = std::make_shared<std::atomic<int>>(0);
    VavivirEra era;

    Window() : era(make()) {
        // As the program's renderer: draw lists of more than 65,536 vertices (the canvas holds thousands of marks).
        ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
        era.settings.markups_list = true;
        era.right_tab = 0;
    }

    VavivirEra make() {
        plenk::Settings s = plenk::Settings::load(plenk::SettingsHome{dir.path(), nullptr});
        s.theme = plenk::Theme::Dark;
        plenk::Services services;
        services.now = clock.fn();
        services.textures = std::make_shared<plenk::test::CountingTextures>();
        services.wake = [w = wakes] { ++*w; };
        return VavivirEra(std::move(s), std::move(services));
    }

    // One frame, `spent` after the one before on the window's clock (a slow frame takes long).
    FrameIO frame(std::chrono::milliseconds spent = 16ms) {
        clock.advance(spent);
        FrameIO io;
        ui.frame([&] { era.frame(io); });
        check_rows();
        return io;
    }

    // The markups list reads only rows built for the drawing shown.
    void check_rows() {
        const plenk::MarkupsList& list = era.markups;
        const OpenDoc* tab = era.active_doc();
        if (!list.cache) return;
        if (tab && era.settings.markups_list) {
            ASSERT_EQ(list.cache_doc.lock(), tab->doc);
        }
        for (std::uint32_t i : list.shown) ASSERT_LT(i, list.cache->size());
    }

    template <class Pred>
    bool frames_until(Pred done, std::chrono::milliseconds spent = 16ms) {
        return plenk::test::step_until([&] { frame(spent); }, done, 60s);
    }

    // Whether the list shows the current rows of the active tab's takeoff.
    bool rows_current() {
        const OpenDoc* tab = era.active_doc();
        return tab && era.markups.cache && era.markups.cache_doc.lock() == tab->doc &&
               era.markups.cache->size() == items_of(*tab) && !era.markups.building();
    }

    std::size_t index_of(const fs::path& pdf) {
        for (std::size_t i = 0; i < era.docs.size(); ++i) {
            if (era.docs[i].path == pdf) return i;
        }
        return era.docs.size();
    }
};

TEST(BigTakeoff, SwitchingToADrawingAnotherProgramChangedShowsOnlyItsOwnRows) {
    Window w;
    const fs::path big = drawing(w.dir.path(), "site.pdf", kBig);
    const fs::path small = drawing(w.dir.path(), "day.pdf", 40);
    w.era.open(big);
    ASSERT_TRUE(w.frames_until([&] { return w.rows_current(); }));
    w.era.open(small);
    ASSERT_TRUE(w.frames_until([&] { return w.rows_current(); }));
    ASSERT_EQ(w.era.markups.cache->size(), 40u);

    // While the small drawing is shown, another program adds a mark to the big one, which its tab takes in.
    other_program_adds(big, "theirs");
    OpenDoc& site = w.era.docs[w.index_of(big)];
    ASSERT_TRUE(w.frames_until([&] { return items_of(site) == kBig + 1; }, 600ms));

    // Back on the big drawing: the rows kept for it are out of date; the small drawing's never show for it.
    w.era.active = w.index_of(big);
    w.frame();
    ASSERT_TRUE(w.frames_until([&] { return w.rows_current(); }));
    EXPECT_EQ(w.era.markups.cache->size(), kBig + 1);
    // And back on the small one, whose rows are still current.
    w.era.active = w.index_of(small);
    w.frame();
    EXPECT_TRUE(w.rows_current());
}

TEST(BigTakeoff, TabsSwitchedEditedChangedByOthersAndClosedAtRandomWhileRowsAreBuilt) {
    Window w;
    const std::vector<fs::path> paths = {drawing(w.dir.path(), "site.pdf", kBig), drawing(w.dir.path(), "day.pdf", 40),
                                         drawing(w.dir.path(), "plan.pdf", 3)};
    for (const auto& p : paths) w.era.open(p);
    ASSERT_TRUE(w.frames_until([&] {
        for (const auto& t : w.era.docs) {
            if (!t.opened) return false;
        }
        return true;
    }));
    std::mt19937 rng(49);
    int made = 0;
    for (int step = 0; step < 160; ++step) {
        const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
        switch (pick(7)) {
        case 0:
        case 1:
            if (!w.era.docs.empty()) w.era.active = pick(w.era.docs.size());
            break;
        case 2:
            if (OpenDoc* tab = w.era.active_doc()) plenk::test::add_mark(*tab->doc, "mine-" + std::to_string(made++));
            break;
        case 3: other_program_adds(paths[pick(paths.size())], "theirs-" + std::to_string(made++)); break;
        case 4:
            if (w.era.docs.size() > 1) {
                w.era.active = pick(w.era.docs.size());
                w.era.close_active();
            }
            break;
        case 5: w.era.open(paths[pick(paths.size())]); break;
        case 6:
            w.era.markups.all_pages = !w.era.markups.all_pages;
            w.era.markups.filter = pick(2) ? "" : "day";
            break;
        }
        w.frame(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1500)(rng)));
        if (::testing::Test::HasFatalFailure()) return;
    }
    // Settled, the list shows the active drawing's rows as its takeoff holds them now.
    w.era.markups.filter.clear();
    w.era.markups.all_pages = true;
    ASSERT_TRUE(w.frames_until([&] { return w.rows_current(); }, 300ms));
    EXPECT_EQ(w.era.markups.shown.size(), items_of(*w.era.active_doc()));
    w.era.on_exit();
}

TEST(BigTakeoff, ADueSaveIsWrittenThoughEveryFrameIsSlowerThanTheLookAtTheDisk) {
    Window w;
    const fs::path pdf = drawing(w.dir.path(), "site.pdf", 5);
    w.era.open(pdf);
    OpenDoc& tab = w.era.docs[0];
    ASSERT_TRUE(w.frames_until([&] { return tab.opened; }));
    plenk::test::add_mark(*tab.doc, "m_new");
    // Every frame takes 1.5 s, longer than the interval of the looks at the disk, so one is asked in every frame.
    ASSERT_TRUE(w.frames_until([&] { return !tab.unsaved() && !tab.disk_busy(); }, 1500ms));
    EXPECT_NE(plenk::test::read_text(plenk::sidecar::sidecar_path(pdf)).find("m_new"), std::string::npos);
}

TEST(BigTakeoff, AnIdleWindowDrawsNoFramesThoughItsFramesAreSlow) {
    Window w;
    const fs::path pdf = drawing(w.dir.path(), "site.pdf", kBig);
    w.era.open(pdf);
    OpenDoc& tab = w.era.docs[0];
    ASSERT_TRUE(w.frames_until([&] { return tab.opened && w.rows_current() && !w.era.right.summary_build; }));
    // One round: a frame that takes 1.5 s (it looks at the disk), then the look ends. Idle means: the frame asks
    // for no further frame and nothing wakes the window.
    auto round = [&] {
        const int before = w.wakes->load();
        const FrameIO io = w.frame(1500ms);
        EXPECT_TRUE(plenk::test::step_until([] {}, [&] { return !tab.disk_busy() || w.wakes->load() != before; }));
        // Another frame would take in what the file thread handed over; an idle window draws none.
        return !io.repaint_after && !io.settling && w.wakes->load() == before;
    };
    // The page's renders and the toolkit's layout settle first: three quiet rounds in a row.
    int quiet = 0;
    for (int i = 0; i < 100 && quiet < 3; ++i) quiet = round() ? quiet + 1 : 0;
    ASSERT_EQ(quiet, 3);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(round()) << "round " << i;
    EXPECT_FALSE(tab.unsaved());
}

TEST(SlowFrames, SavingShowsFromTheEditUntilTheFileIsInPlaceAndTheSaveStartsWithoutAFrame) {
    // Every frame takes 3 s once it is laid out. The frame that draws a new mark says "Saving…"; the save starts by
    // the file thread's own timer once the autosave's delay has passed, without waiting for another frame; the
    // status bar says "Saved" only in frames after the takeoff file holds the mark.
    Window w;
    const fs::path pdf = drawing(w.dir.path(), "plan.pdf", 3);
    w.era.open(pdf);
    OpenDoc& tab = w.era.docs[0];
    ASSERT_TRUE(w.frames_until([&] { return tab.opened && tab.canvas_rect.width() > 0 && !tab.disk_busy(); }));
    w.frame();
    ASSERT_EQ(w.era.shown_save, plenk::SaveState::Saved);
    w.era.canvas.choose(plenk::Tool::Count, &tab);
    const plenk::ScreenRect r = tab.canvas_rect;
    w.ui.mouse_at((r.min.x + r.max.x) / 2, (r.min.y + r.max.y) / 2);
    auto slow_frame = [&] {
        FrameIO io;
        w.ui.frame([&] {
            w.era.frame(io);
            w.clock.advance(3000ms);  // the rest of a slow frame, on the window's clock
        });
    };
    auto on_disk = [&](std::size_t marks) {
        auto d = plenk::sidecar::load(pdf);
        return d && d->marks.size() == marks;
    };
    slow_frame();
    std::size_t frames_to_edit = 0;
    for (const bool down : {true, false, true, false}) {
        w.ui.mouse_down(down);
        slow_frame();
        ++frames_to_edit;
        if (items_of(tab) == 4) break;
    }
    ASSERT_EQ(items_of(tab), 4u) << "no mark after " << frames_to_edit << " frames";
    EXPECT_EQ(w.era.shown_save, plenk::SaveState::Saving) << "the first frame with the mark";
    w.ui.mouse_down(false);
    // No frame is drawn now: the file thread's timer starts the save that fell due during the slow frame.
    EXPECT_TRUE(plenk::test::step_until([] {}, [&] { return on_disk(4); }));
    // "Saved" (the save's outcome may still be on its way to the tab when the file is in place).
    EXPECT_TRUE(plenk::test::step_until(slow_frame, [&] { return w.era.shown_save == plenk::SaveState::Saved; }));
    EXPECT_TRUE(plenk::test::step_until(slow_frame, [&] { return !tab.unsaved(); }));

    // While another program holds the drawing the save cannot be written: every frame says it is not saved yet.
    if (plenk::test::on_path("flock").empty()) GTEST_SKIP() << "flock is not installed";
    plenk::test::LockHolder holder(pdf, true);
    ASSERT_TRUE(holder.held());
    w.ui.mouse_at((r.min.x + r.max.x) / 2 + 40, (r.min.y + r.max.y) / 2);
    for (const bool down : {true, false}) {
        w.ui.mouse_down(down);
        slow_frame();
    }
    ASSERT_EQ(items_of(tab), 5u);
    for (int i = 0; i < 3; ++i) {
        slow_frame();
        EXPECT_NE(w.era.shown_save, plenk::SaveState::Saved) << "frame " << i;
    }
    EXPECT_TRUE(on_disk(4));
    holder.release();
    EXPECT_TRUE(plenk::test::step_until(slow_frame, [&] {
        const bool saved = w.era.shown_save == plenk::SaveState::Saved;
        if (saved) {
            EXPECT_TRUE(on_disk(5)) << "\"Saved\" before the file was in place";
        }
        return saved;
    }));
}

}  // namespace
