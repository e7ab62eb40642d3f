// Recovery copies in the data folder, read back and offered: only a regular file of the user is taken in (a link, a
// folder, a FIFO or another user's file is refused with a message and left as it is), two windows keeping one
// drawing's takeoff keep a copy each and the next opening takes both in, and a copy whose drawing was moved is
// offered at start, opened with its drawing at the new place or discarded. Whole frames without a window on real
// files, with a stand-in for the native file dialog.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "app/recovery.hpp"
#include "left_shell.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace plenk;
using plenk::test::LeftShell;

namespace {

bool holds(const TakeoffData& d, const std::string& id) {
    return std::any_of(d.marks.begin(), d.marks.end(), [&](const Mark& m) { return m.id == id; });
}

bool tab_holds(OpenDoc& tab, const std::string& id) { return holds(tab.doc->lock()->data, id); }

TabServices services(const fs::path& data) {
    TabServices t;
    t.textures = std::make_shared<test::CountingTextures>();
    t.data_dir = data;
    return t;
}

// A tab on `pdf` (of its own, as another window has) with the mark `id` added and kept in a recovery copy, as a
// window that could not save it when it closed leaves it; the copy's path.
fs::path keep_in_copy(const fs::path& data, const fs::path& pdf, const std::string& id) {
    auto tab = OpenDoc::open(pdf, "Tester", services(data));
    EXPECT_TRUE(tab.has_value());
    if (!tab) return {};
    test::add_mark(*tab->doc, id);
    auto copy = tab->keep_copy();
    EXPECT_TRUE(copy.has_value()) << copy.error();
    return copy.value_or(fs::path());
}

bool entry_exists(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// The rectangle drawn under `name` in the last frame, clicked.
void click(LeftShell& s, const std::string& name) {
    for (const auto& [n, r] : s.era.click_rects) {
        if (n == name) return s.click(r.x + r.w / 2, r.y + r.h / 2);
    }
    ADD_FAILURE() << "nothing named " << name << " was drawn";
}

TEST(RecoveryCopies, OnlyARegularFileOfTheUserIsTakenInAndAnythingElseIsRefusedAndLeftAsItIs) {
    struct Row {
        const char* name;
        std::function<bool(const fs::path& copy, const fs::path& other_takeoff)> make;  // false: not here (skip)
        const char* reason;
    };
    const Row rows[] = {
        {"a link to another drawing's takeoff",
         [](const fs::path& copy, const fs::path& other) {
             fs::create_symlink(other, copy);
             return true;
         },
         "it is a symbolic link, not a file"},
        {"a folder",
         [](const fs::path& copy, const fs::path&) { return fs::create_directory(copy); },
         "it is a folder, not a file"},
        {"a FIFO", [](const fs::path& copy, const fs::path&) { return ::mkfifo(copy.c_str(), 0600) == 0; },
         "it is not a regular file"},
        {"another user's file",
         [](const fs::path& copy, const fs::path& other) {
             fs::copy_file(other, copy);
             // Only root can give a file away; elsewhere the row cannot be made.
             return ::geteuid() == 0 && ::chown(copy.c_str(), 4242, 4242) == 0;
         },
         "it belongs to another user"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LeftShell s;
        const fs::path data = s.dir.path() / "data";
        const fs::path pdf = s.dir.path() / "plan.pdf", other = s.dir.path() / "other.pdf";
        test::sheets(pdf, 1);
        test::sheets(other, 1);
        TakeoffData theirs;
        theirs.marks.push_back({.id = "m_other", .page = 1, .x = 0.5, .y = 0.5, .w = 0.02, .h = 0.02});
        ASSERT_TRUE(sidecar::save(other, theirs).has_value());
        const fs::path copy = recovery::copy_path(data, pdf);
        fs::create_directories(copy.parent_path());
        if (!row.make(copy, sidecar::sidecar_path(other))) {
            std::printf("skipped: %s cannot be made here\n", row.name);
            continue;
        }
        OpenDoc& tab = s.open(pdf);
        ASSERT_TRUE(s.frames_until([&] { return s.era.toast_slot.has_value(); }));
        EXPECT_TRUE(s.era.toast_slot->error);
        EXPECT_EQ(s.era.toast_slot->text, "Couldn't take in the changes kept when this drawing was last closed (" +
                                              copy.string() + "): " + row.reason + "; it is left as it is");
        EXPECT_FALSE(tab_holds(tab, "m_other"));
        EXPECT_FALSE(tab.unsaved());
        EXPECT_TRUE(entry_exists(copy));
        s.era.on_exit();
        EXPECT_TRUE(entry_exists(copy));
    }
}

TEST(RecoveryCopies, TwoWindowsKeepACopyEachAndTheNextOpeningTakesBothIn) {
    LeftShell s;
    const fs::path data = s.dir.path() / "data";
    const fs::path pdf = s.dir.path() / "plan.pdf";
    test::sheets(pdf, 1);
    const fs::path first = keep_in_copy(data, pdf, "m_first");
    const fs::path second = keep_in_copy(data, pdf, "m_second");
    ASSERT_NE(first, second);
    EXPECT_EQ(first, recovery::copy_path(data, pdf));
    EXPECT_EQ(recovery::copies_of(data, pdf), (std::vector<fs::path>{first, second}));
    EXPECT_TRUE(holds(*sidecar::load_from(first), "m_first"));
    EXPECT_TRUE(holds(*sidecar::load_from(second), "m_second"));

    OpenDoc& tab = s.open(pdf);
    ASSERT_TRUE(s.frames_until([&] { return tab_holds(tab, "m_first") && tab_holds(tab, "m_second"); }));
    ASSERT_TRUE(s.era.toast_slot.has_value());
    EXPECT_EQ(s.era.toast_slot->text, "Recovered the changes not saved when this drawing was last closed (kept in " +
                                          first.string() + ", " + second.string() + ")");
    tab.save_now();
    ASSERT_TRUE(s.frames_until([&] { return !tab.unsaved() && !tab.disk_busy(); }));
    const auto disk = sidecar::load(pdf);
    ASSERT_TRUE(disk.has_value());
    EXPECT_TRUE(holds(*disk, "m_first") && holds(*disk, "m_second"));
    EXPECT_TRUE(recovery::copies_of(data, pdf).empty());
}

TEST(RecoveryCopies, ACopyWhoseDrawingMovedIsOfferedAtStartAndOpensWithItsDrawingOrIsDiscarded) {
    LeftShell s;
    const fs::path data = s.dir.path() / "data";
    fs::create_directories(s.dir.path() / "old");
    fs::create_directories(s.dir.path() / "new");
    const fs::path was = s.dir.path() / "old" / "plan.pdf", now = s.dir.path() / "new" / "plan moved.pdf";
    const fs::path gone = s.dir.path() / "old" / "gone.pdf";
    test::sheets(was, 1);
    test::sheets(gone, 1);
    const fs::path copy = keep_in_copy(data, was, "m_kept");
    const fs::path discarded = keep_in_copy(data, gone, "m_dropped");
    fs::rename(was, now);
    fs::remove(gone);

    s.era.offer_stray_copies();
    ASSERT_TRUE(s.era.dialog.has_value());
    const auto* offered = std::get_if<dialog::RecoveredCopies>(&*s.era.dialog);
    ASSERT_NE(offered, nullptr);
    ASSERT_EQ(offered->copies.size(), 2u);
    EXPECT_EQ(offered->copies[0].copy, discarded);
    EXPECT_EQ(offered->copies[0].drawing, gone);
    EXPECT_EQ(offered->copies[1].copy, copy);
    EXPECT_EQ(offered->copies[1].drawing, was);
    // The dialog settles its size and place in its first frames.
    for (int i = 0; i < 4; ++i) s.frame();

    // Discarded: both of its files go.
    click(s, "discard-copy:0");
    ASSERT_TRUE(s.era.dialog.has_value());
    EXPECT_FALSE(entry_exists(discarded));
    EXPECT_TRUE(recovery::copies_of(data, gone).empty());
    for (int i = 0; i < 4; ++i) s.frame();

    // Opened with its drawing at the new place: taken in there, and written beside it.
    s.answer(now);
    click(s, "open-copy:0");
    EXPECT_FALSE(s.era.dialog.has_value());
    EXPECT_FALSE(entry_exists(copy));
    ASSERT_EQ(s.era.docs.size(), 1u);
    OpenDoc& tab = s.era.docs[0];
    EXPECT_EQ(tab.path, now);
    ASSERT_TRUE(s.frames_until([&] { return tab_holds(tab, "m_kept"); }));
    tab.save_now();
    ASSERT_TRUE(s.frames_until([&] { return !tab.unsaved() && !tab.disk_busy(); }));
    EXPECT_TRUE(holds(*sidecar::load(now), "m_kept"));
    EXPECT_TRUE(recovery::copies_of(data, now).empty());
    // Nothing is offered at the next start.
    s.era.offer_stray_copies();
    EXPECT_FALSE(s.era.dialog.has_value());
}

}  // namespace
