// Whole frames of the window on real drawings: what the window decided about the user's work reaches the user. Every
// notice of an opening shows in the toast (each drawing's under its name where several speak), what was dropped or
// left out stays to be found in the status bar once the toast is gone, records on pages the PDF lacks are named as
// `plenk info` names them, and undo and redo say where the history ends because the drawing's pages changed.
#include "plenk_build_paths.hpp"
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/list.hpp"
#include "left_shell.hpp"
#include "other_programs.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using plenk::OpenDoc;
using plenk::test::LeftShell;

// The drawing's takeoff and pages are known and told: nothing waits on the file thread or the render thread.
bool settled(OpenDoc& tab) {
    return tab.opened && !tab.reopening && !tab.loading() && !tab.disk_busy() && !tab.doc->lock()->disk.unchecked;
}

bool all_settled(LeftShell& s) {
    for (auto& tab : s.era.docs) {
        if (!settled(tab)) return false;
    }
    return true;
}

// Another program's edit of `pdf` (qpdf keeping `pages`) renamed over it.
void other_edit(const fs::path& pdf, const std::string& pages) {
    std::string said;
    ASSERT_TRUE(plenk::testing::other::put_over(pdf, plenk::testing::other::keep_pages(pages), false, &said)) << said;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Whether one of the lines of `text` begins with `start`.
bool line_begins(const std::string& text, const std::string& start) {
    for (std::size_t at = 0; at <= text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        if (text.compare(at, start.size(), start) == 0 && end - at >= start.size()) return true;
        at = end + 1;
    }
    return false;
}

std::string toast_text(const LeftShell& s) { return s.era.toast_slot ? s.era.toast_slot->text : std::string("(none)"); }

}  // namespace

TEST(Notices, EveryNoticeOfOpeningTwoChangedDrawingsShowsAndWhatWasDroppedStaysToBeFound) {
    // Two sets, each with 13 counts on sheet 2 and one on every other sheet, saved by the window; while it was closed
    // another program withdrew sheet 2 of both. Opened together (as `quorbel g1.pdf g2.pdf` does), each tells that
    // the 13 went with their page and that the rest were put on their sheets: all four lines show in the toast, each
    // after its drawing's name, for their whole time. Once the toast is gone the drawing's status bar still names
    // what was dropped, until the user dismisses it.
    if (!plenk::testing::other::installed("qpdf")) GTEST_SKIP() << "qpdf is needed";
    LeftShell s;
    std::vector<fs::path> sets;
    for (const char* name : {"g1.pdf", "g2.pdf"}) {
        const fs::path pdf = s.dir.path() / name;
        plenk::test::sheets(pdf, 12);
        std::vector<std::uint32_t> counts(12, 1);
        counts[1] = 13;
        plenk::test::write_counts(pdf, counts, true);
        other_edit(pdf, "1,3-z");
        sets.push_back(pdf);
    }
    for (const auto& pdf : sets) s.era.open(pdf);
    ASSERT_TRUE(s.frames_until([&] { return all_settled(s); }));
    s.frame();
    const std::string dropped = "Page 2 was deleted by another program; 13 saved items dropped (";
    const std::string repaged = "This takeoff was written for another version of the drawing's pages";
    ASSERT_TRUE(s.era.toast_slot.has_value());
    const std::string shown = s.era.toast_slot->text;
    for (const std::string name : {"g1.pdf", "g2.pdf"}) {
        EXPECT_TRUE(line_begins(shown, name + ": " + dropped)) << shown;
        EXPECT_TRUE(line_begins(shown, name + ": " + repaged)) << shown;
    }
    // A message of the window's own that comes later replaces none of them before their time is up.
    s.era.toast("Exported 1 page", false);
    s.frame();
    EXPECT_TRUE(has(s.era.toast_slot->text, dropped)) << s.era.toast_slot->text;
    EXPECT_TRUE(has(s.era.toast_slot->text, "Exported 1 page")) << s.era.toast_slot->text;
    s.clock.advance(4001ms);
    s.frame();
    EXPECT_FALSE(s.era.toast_slot.has_value());

    // The status bar of the drawing shown names it still; a click dismisses it there, and the other drawing keeps it.
    for (auto& tab : s.era.docs) {
        ASSERT_EQ(tab.notes.size(), 2u) << tab.name;
        EXPECT_TRUE(tab.notes[0].starts_with(dropped) || tab.notes[1].starts_with(dropped)) << tab.name;
        EXPECT_EQ(tab.doc->lock()->data.marks.size(), 11u) << tab.name;
    }
    s.still();
    const auto notices = s.clicked("notices");
    ASSERT_TRUE(notices.has_value());
    s.click(notices->x + notices->w / 2, notices->y + notices->h / 2);
    s.frame();
    EXPECT_TRUE(s.era.docs[s.era.active].notes.empty());
    EXPECT_EQ(s.era.docs[1 - s.era.active].notes.size(), 2u);
    EXPECT_FALSE(s.clicked("notices").has_value());
}

TEST(Notices, RecordsOnPagesThePdfLacksAreNamedAsPlenkInfoNamesThemAndStayInTheFile) {
    // A takeoff that says nothing of its pages (a script's) with 40 counts, 13 of them on page 3, beside a set of two
    // pages: the window's lists and totals leave the 13 out (27 doors), and it says so in the words of every reader
    // of the drawing; the file keeps all 40.
    LeftShell s;
    const fs::path pdf = s.dir.path() / "d.pdf";
    plenk::test::sheets(pdf, 2);
    plenk::test::write_counts(pdf, {14, 13, 13}, false);

    plenk::test::ChildSpec spec;
    spec.argv = {PLENK_CLI_PATH, "info", pdf.string()};
    spec.pipe_stdin = false;
    plenk::test::Child info(spec);
    (void)info.read_stdout();
    const std::string err = info.read_stderr();
    ASSERT_EQ(info.wait(60s).value_or(-1), 0) << err;
    const std::string lead = "plenk: left out: ";
    const auto at = err.find(lead);
    ASSERT_NE(at, std::string::npos) << err;
    const std::string named = err.substr(at + lead.size(), err.find('\n', at) - at - lead.size());
    ASSERT_TRUE(named.starts_with("13 items on pages d.pdf lacks (it has 2 pages): page 3: Doors 28, ")) << named;

    auto& tab = s.open(pdf);
    ASSERT_TRUE(s.frames_until([&] { return settled(tab); }));
    s.frame();
    ASSERT_TRUE(s.era.toast_slot.has_value());
    const std::string told = "Left out: " + named + "; they stay in the takeoff file";
    EXPECT_TRUE(has(s.era.toast_slot->text, told)) << s.era.toast_slot->text;
    EXPECT_NE(std::find(tab.notes.begin(), tab.notes.end(), told), tab.notes.end());
    {
        auto g = tab.doc->lock();
        const auto lines = plenk::list::summary(*g);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].count, 27u);
    }
    // Told once: the window's own save, which takes the file in again, says nothing more; the file keeps them.
    s.era.toast_slot.reset();
    tab.save_now();
    ASSERT_TRUE(s.frames_until([&] { return settled(tab) && !tab.unsaved(); }));
    s.frame();
    EXPECT_FALSE(s.era.toast_slot.has_value()) << toast_text(s);
    const auto on_disk = plenk::sidecar::load(pdf);
    ASSERT_TRUE(on_disk.has_value());
    EXPECT_EQ(on_disk->marks.size(), 40u);
}

TEST(Notices, UndoAndRedoSayWhereTheHistoryEndsBecauseThePagesChanged) {
    // Two counts made and the second undone; then another program deletes sheet 2. The history could not follow the
    // pages: undo and redo say so rather than doing nothing. After a new edit, undo goes back to the same place and
    // says so again there, while redo, whose undone steps that edit replaced, ends quietly as always.
    if (!plenk::testing::other::installed("qpdf")) GTEST_SKIP() << "qpdf is needed";
    LeftShell s;
    const fs::path pdf = s.dir.path() / "plan.pdf";
    plenk::test::sheets(pdf, 4);
    auto& tab = s.open(pdf);
    ASSERT_TRUE(s.frames_until([&] { return settled(tab); }));
    const auto undo = [&] { s.press('Z', true); };
    const auto redo = [&] { s.press('Z', true, true); };
    // A drawing whose history simply is empty says nothing.
    undo();
    redo();
    EXPECT_FALSE(s.era.toast_slot.has_value()) << toast_text(s);
    plenk::test::add_mark(*tab.doc, "m_1");
    plenk::test::add_mark(*tab.doc, "m_2");
    undo();
    ASSERT_EQ(tab.doc->lock()->redo_stack.size(), 1u);
    other_edit(pdf, "1,3-4");
    tab.follow_disk(true);
    ASSERT_TRUE(s.frames_until([&] { return settled(tab) && tab.page_count() == 3; }));
    s.era.toast_slot.reset();

    const std::string no_undo = "Nothing to undo: the drawing's pages changed, and the steps before that can't be undone";
    const std::string no_redo =
        "Nothing to redo: the drawing's pages changed, and the steps undone before that can't be redone";
    undo();
    ASSERT_TRUE(s.era.toast_slot.has_value());
    EXPECT_EQ(s.era.toast_slot->text, no_undo);
    EXPECT_EQ(plenk::undo_tip(&tab), no_undo);
    s.clock.advance(4001ms);
    s.frame();
    redo();
    ASSERT_TRUE(s.era.toast_slot.has_value());
    EXPECT_EQ(s.era.toast_slot->text, no_redo);
    EXPECT_EQ(plenk::redo_tip(&tab), no_redo);

    plenk::test::add_mark(*tab.doc, "m_3");
    s.clock.advance(4001ms);
    s.frame();
    undo();
    EXPECT_FALSE(s.era.toast_slot.has_value()) << toast_text(s);
    EXPECT_FALSE(tab.doc->lock()->data.find("m_3").has_value());
    undo();
    ASSERT_TRUE(s.era.toast_slot.has_value());
    EXPECT_EQ(s.era.toast_slot->text, no_undo);
    s.clock.advance(4001ms);
    s.frame();
    redo();
    EXPECT_TRUE(tab.doc->lock()->data.find("m_3").has_value());
    redo();
    EXPECT_FALSE(s.era.toast_slot.has_value()) << toast_text(s);
    EXPECT_EQ(plenk::redo_tip(&tab), "Nothing to redo");
}
