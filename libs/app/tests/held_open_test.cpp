// Opening a drawing that another program holds (a page tool, a save, a stuck program): the tab is there at once and
// says it waits, the window draws its frames and takes input meanwhile, the takeoff comes in once the drawing is let
// go (with the edits made meanwhile on top), and the waiting tab closes at once. Whole frames without a window, on
// real files, with another process holding the drawing's lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "left_shell.hpp"
#include "lock_holder.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace plenk;
using plenk::test::LeftShell;
using plenk::test::LockHolder;

namespace {

std::size_t marks(OpenDoc& tab) { return tab.doc->lock()->data.marks.size(); }

// A one-page drawing whose takeoff file holds the marks `ids`.
fs::path drawing(LeftShell& s, const std::vector<std::string>& ids) {
    const fs::path pdf = s.dir.path() / "held.pdf";
    test::sheets(pdf, 1);
    TakeoffData d;
    for (const auto& id : ids) d.marks.push_back({.id = id, .page = 1, .x = 0.4, .y = 0.4, .w = 0.02, .h = 0.02});
    EXPECT_TRUE(sidecar::save(pdf, d).has_value());
    return pdf;
}

class HeldOpen : public ::testing::Test {
protected:
    void SetUp() override {
        if (test::on_path("flock").empty()) GTEST_SKIP() << "flock is not installed";
    }
};

TEST_F(HeldOpen, TheWindowGoesOnWhileTheTakeoffWaitsAndTakesItInWithTheEditsMadeMeanwhile) {
    LeftShell s;
    const fs::path pdf = drawing(s, {"m_1", "m_2"});
    LockHolder holder(pdf, true);
    ASSERT_TRUE(holder.held());

    s.era.open(pdf);
    // Opening did not wait for the other program: it still holds the drawing.
    ASSERT_TRUE(holder.held());
    ASSERT_EQ(s.era.docs.size(), 1u);
    OpenDoc& tab = s.era.docs[0];
    EXPECT_TRUE(tab.loading());
    ASSERT_TRUE(s.frames_until([&] { return tab.opened; }));
    EXPECT_EQ(s.era.shown_save, SaveState::Waiting);
    // Frames take input: a tool letter, an edit.
    s.type("c");
    EXPECT_EQ(s.era.canvas.tool, Tool::Count);
    test::add_mark(*tab.doc, "m_meanwhile");
    s.frame();
    EXPECT_EQ(marks(tab), 1u);
    EXPECT_TRUE(tab.loading());

    holder.release();
    ASSERT_TRUE(s.frames_until([&] { return !tab.loading(); }));
    EXPECT_EQ(marks(tab), 3u);
    EXPECT_TRUE(tab.unsaved());
    s.clock.advance(OpenDoc::kAutosaveDelay);
    ASSERT_TRUE(s.frames_until([&] { return !tab.unsaved() && !tab.disk_busy(); }));
    auto disk = sidecar::load(pdf);
    ASSERT_TRUE(disk.has_value());
    EXPECT_EQ(disk->marks.size(), 3u);
    EXPECT_EQ(s.era.shown_save, SaveState::Saved);
}

TEST_F(HeldOpen, AWaitingTabClosesAtOnceAndTheWindowEndsWithoutWaiting) {
    LeftShell s;
    const fs::path pdf = drawing(s, {"m_1"});
    LockHolder holder(pdf, true);
    ASSERT_TRUE(holder.held());
    s.era.open(pdf);
    ASSERT_EQ(s.era.docs.size(), 1u);
    s.frame();
    s.press('W', true);
    EXPECT_TRUE(s.era.docs.empty());
    EXPECT_TRUE(s.era.closing.empty());
    s.era.open(pdf);
    ASSERT_EQ(s.era.docs.size(), 1u);
    EXPECT_EQ(s.era.on_exit(60s), 0);
    EXPECT_TRUE(holder.held());
    // Nothing was written beside the drawing.
    auto disk = sidecar::load(pdf);
    ASSERT_TRUE(disk.has_value());
    EXPECT_EQ(disk->marks.size(), 1u);
}

TEST_F(HeldOpen, ATakeoffThatCannotBeReadOnceLetGoIsAToastAndNoTab) {
    LeftShell s;
    const fs::path pdf = drawing(s, {});
    test::write_text(sidecar::sidecar_path(pdf), "{\"version\": ");
    LockHolder holder(pdf, true);
    ASSERT_TRUE(holder.held());
    s.era.open(pdf);
    ASSERT_EQ(s.era.docs.size(), 1u);
    s.frame();
    holder.release();
    ASSERT_TRUE(s.frames_until([&] { return s.era.docs.empty(); }));
    ASSERT_TRUE(s.era.toast_slot.has_value());
    EXPECT_TRUE(s.era.toast_slot->error);
    EXPECT_EQ(s.era.toast_slot->text.rfind("Couldn't open " + pdf.string() + ": bad takeoff file: ", 0), 0u)
        << s.era.toast_slot->text;
    EXPECT_EQ(test::read_text(sidecar::sidecar_path(pdf)), "{\"version\": ");
}

}  // namespace
