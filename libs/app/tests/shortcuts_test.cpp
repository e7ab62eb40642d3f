// The window-wide keyboard in whole frames on a real drawing: every shortcut of the table, Shift+Ctrl+Z before
// Ctrl+Z, one action per key press, tool letters only while no text field has the focus, and nothing behind
// the modal dialog.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>

#include <imgui.h>
#include <imgui_internal.h>

#include <fmt/format.h>

#include "core/drawing_lock.hpp"
#include "core/sidecar.hpp"
#include "left_shell.hpp"

namespace fs = std::filesystem;
using namespace plenk;
using plenk::test::LeftShell;
namespace key = plenk::test::key;

namespace {

// A three-page drawing in a tab with two marks on page 1 made as two undo steps.
OpenDoc& drawing(LeftShell& s) {
    // The PDF lies in this shell's own directory, so each LeftShell works on its own file.
    const fs::path pdf = s.dir.path() / "s.pdf";
    test::sheets(pdf, 3);
    OpenDoc& tab = s.open(pdf);
    // The order matters for the undo counts below: the newest step is m2, so one undo goes from 2
    // marks to 1 and a second one to 0.
    test::add_mark(*tab.doc, "m1");
    test::add_mark(*tab.doc, "m2");
    s.frame();
    return tab;
}

// Takes the document's lock for this one expression only; the guard is a temporary that is gone
// when the count is returned.
std::size_t marks(OpenDoc& tab) { return tab.doc->lock()->data.marks.size(); }

// One shortcut with its setting. The loop at the end of the test calls prepare, runs a frame, then
// calls keys and check; what is the label printed when a check fails.
struct Row {
    const char* what;
    std::function<void(LeftShell&, OpenDoc&)> prepare;
    std::function<void(LeftShell&)> keys;
    std::function<void(LeftShell&, OpenDoc&)> check;
};

void nothing(LeftShell&, OpenDoc&) {}

// Goes through the rows one at a time, each on a fresh window. The two redo rows undo once in
// prepare, so the count goes 2, 1 and back to 2; if Shift+Ctrl+Z were taken for Ctrl+Z, it would
// end at 0.
TEST(Shortcuts, EveryRowOfTheTable) {
    // Filled by the prepare step of a zoom row and read by its check, through captures by
    // reference. They outlive the rows and are set again by each row that reads them.
    float fit = 0, zoom = 0;
    const Row rows[] = {
        {"Ctrl+O opens the open dialog", nothing, [](LeftShell& s) { s.press('O', true); },
         [](LeftShell& s, OpenDoc&) { EXPECT_NE(s.zenity_args().find("Open drawings"), std::string::npos); }},
        {"Ctrl+J shows the AI tab", [](LeftShell& s, OpenDoc&) { s.era.settings.right_panel = false; },
         [](LeftShell& s) { s.press('J', true); },
         [](LeftShell& s, OpenDoc&) {
             // The panel was hidden in prepare, so the key has to show it as well as choose the
             // tab.
             EXPECT_TRUE(s.era.settings.right_panel);
             // Tab 2 is the AI tab and tab 0 is Takeoff, as the next row uses them.
             EXPECT_EQ(s.era.right_tab, 2u);
         }},
        {"Ctrl+J on the AI tab goes back to Takeoff", [](LeftShell& s, OpenDoc&) { s.era.right_tab = 2; },
         [](LeftShell& s) { s.press('J', true); }, [](LeftShell& s, OpenDoc&) { EXPECT_EQ(s.era.right_tab, 0u); }},
        {"Ctrl+S saves", nothing, [](LeftShell& s) { s.press('S', true); },
         [](LeftShell& s, OpenDoc& t) {
             // Written on the tab's file thread and taken in by a later frame.
             EXPECT_TRUE(s.frames_until([&] { return !t.disk_busy(); }));
             // Looked at only after the wait, because the state changes when a frame takes in the
             // finished write.
             EXPECT_FALSE(t.unsaved());
             // Read back from the disk, so the row fails if only the unsaved state was cleared and
             // the two marks were not written.
             EXPECT_EQ(sidecar::load(t.path)->marks.size(), 2u);
             EXPECT_FALSE(s.era.toast_slot.has_value());  // not the S of snapping
         }},
        {"Ctrl+W closes the tab", nothing, [](LeftShell& s) { s.press('W', true); },
         [](LeftShell& s, OpenDoc&) { EXPECT_TRUE(s.era.docs.empty()); }},
        {"Ctrl+F shows the search", [](LeftShell& s, OpenDoc&) { s.era.settings.left_panel = false; },
         [](LeftShell& s) { s.press('F', true); },
         [](LeftShell& s, OpenDoc&) {
             // The left panel starts hidden here, so choosing the Search tab alone would not be
             // enough.
             EXPECT_TRUE(s.era.settings.left_panel);
             EXPECT_EQ(s.era.left.tab, LeftTab::Search);
         }},
        {"Ctrl+0 fits the page",
         [&](LeftShell& s, OpenDoc& t) {
             // The zoom the page has after opening counts as the fitted one, and the key must
             // bring back just this value.
             fit = t.zoom;
             // Any zoom other than the fitted one would do; without the change the row would pass
             // even if the key did nothing.
             t.zoom = 5;
             (void)s;
         },
         [](LeftShell& s) { s.press('0', true); }, [&](LeftShell&, OpenDoc& t) { EXPECT_FLOAT_EQ(t.zoom, fit); }},
        {"Ctrl+= zooms in", [&](LeftShell&, OpenDoc& t) { zoom = t.zoom; }, [](LeftShell& s) { s.press(key::Equal, true); },
         [&](LeftShell&, OpenDoc& t) { EXPECT_FLOAT_EQ(t.zoom, zoom * 1.25f); }},
        {"Ctrl+- zooms out", [&](LeftShell&, OpenDoc& t) { zoom = t.zoom; }, [](LeftShell& s) { s.press(key::Minus, true); },
         [&](LeftShell&, OpenDoc& t) { EXPECT_FLOAT_EQ(t.zoom, zoom * 0.8f); }},
        {"Shift+Ctrl+Z redoes and does not undo", [](LeftShell&, OpenDoc& t) { t.doc->lock()->undo(); },
         [](LeftShell& s) { s.press('Z', true, true); }, [](LeftShell&, OpenDoc& t) { EXPECT_EQ(marks(t), 2u); }},
        {"Ctrl+Y redoes", [](LeftShell&, OpenDoc& t) { t.doc->lock()->undo(); }, [](LeftShell& s) { s.press('Y', true); },
         [](LeftShell&, OpenDoc& t) { EXPECT_EQ(marks(t), 2u); }},
        {"Ctrl+Z undoes one step", nothing, [](LeftShell& s) { s.press('Z', true); },
         [](LeftShell&, OpenDoc& t) { EXPECT_EQ(marks(t), 1u); }},
        {"Ctrl+A selects all", nothing, [](LeftShell& s) { s.press('A', true); },
         [](LeftShell&, OpenDoc& t) { EXPECT_EQ(t.selection, (std::set<std::string>{"m1", "m2"})); }},
        {"Ctrl+C copies", [](LeftShell&, OpenDoc& t) { t.selection = {"m1"}; }, [](LeftShell& s) { s.press('C', true); },
         [](LeftShell& s, OpenDoc& t) {
             // The clipboard is the canvas's own, so the row can look into it directly.
             EXPECT_EQ(s.era.canvas.clipboard.marks.size(), 1u);
             // Copying leaves the drawing as it was; this is what sets it apart from the cut in
             // the next row.
             EXPECT_EQ(marks(t), 2u);
         }},
        {"Ctrl+X cuts", [](LeftShell&, OpenDoc& t) { t.selection = {"m1"}; }, [](LeftShell& s) { s.press('X', true); },
         [](LeftShell& s, OpenDoc& t) {
             EXPECT_EQ(s.era.canvas.clipboard.marks.size(), 1u);
             // Of the two marks only the selected m1 is gone: 2 - 1 = 1.
             EXPECT_EQ(marks(t), 1u);
         }},
        {"Ctrl+V pastes", [](LeftShell& s, OpenDoc& t) {
             t.selection = {"m1"};
             // Fills the clipboard by a direct call instead of Ctrl+C, so this row depends on the
             // paste key alone. One copied mark makes 2 + 1 = 3.
             s.era.canvas.copy(t);
         },
         [](LeftShell& s) { s.press('V', true); }, [](LeftShell&, OpenDoc& t) { EXPECT_EQ(marks(t), 3u); }},
        {"Ctrl+D duplicates", [](LeftShell&, OpenDoc& t) { t.selection = {"m1"}; },
         [](LeftShell& s) { s.press('D', true); }, [](LeftShell&, OpenDoc& t) { EXPECT_EQ(marks(t), 3u); }},
        {"Delete deletes the selection", [](LeftShell&, OpenDoc& t) { t.selection = {"m1", "m2"}; },
         [](LeftShell& s) { s.press(key::Delete); }, [](LeftShell&, OpenDoc& t) { EXPECT_EQ(marks(t), 0u); }},
        {"Escape empties the selection", [](LeftShell&, OpenDoc& t) { t.selection = {"m1"}; },
         [](LeftShell& s) { s.press(test::kEscapeKey); }, [](LeftShell&, OpenDoc& t) { EXPECT_TRUE(t.selection.empty()); }},
        {"PageDown goes to the next page", nothing, [](LeftShell& s) { s.press(key::PageDown); },
         [](LeftShell&, OpenDoc& t) { EXPECT_EQ(t.page, 2u); }},
        {"PageUp on page 1 stays", nothing, [](LeftShell& s) { s.press(key::PageUp); },
         [](LeftShell&, OpenDoc& t) { EXPECT_EQ(t.page, 1u); }},
        {"PageUp goes back", [](LeftShell&, OpenDoc& t) { t.go_to_page(3); }, [](LeftShell& s) { s.press(key::PageUp); },
         [](LeftShell&, OpenDoc& t) { EXPECT_EQ(t.page, 2u); }},
        {"Right without a selection turns the page", nothing, [](LeftShell& s) { s.press(key::Right); },
         [](LeftShell&, OpenDoc& t) { EXPECT_EQ(t.page, 2u); }},
        {"Right on the last page stays", [](LeftShell&, OpenDoc& t) { t.go_to_page(3); },
         [](LeftShell& s) { s.press(key::Right); }, [](LeftShell&, OpenDoc& t) { EXPECT_EQ(t.page, 3u); }},
        {"Left goes back a page", [](LeftShell&, OpenDoc& t) { t.go_to_page(2); }, [](LeftShell& s) { s.press(key::Left); },
         [](LeftShell&, OpenDoc& t) { EXPECT_EQ(t.page, 1u); }},
        {"Shift+Right moves the selection 10 steps", [](LeftShell&, OpenDoc& t) { t.selection = {"m1"}; },
         [](LeftShell& s) { s.press(key::Right, false, true); },
         [](LeftShell&, OpenDoc& t) {
             // Still page 1: with a selection the arrow key belongs to the marks and must not turn
             // the page, as it does in the row without a selection.
             EXPECT_EQ(t.page, 1u);
             EXPECT_GT(t.doc->lock()->data.marks.front().x, 0.0);
         }},
        {"? opens the keyboard shortcuts", nothing, [](LeftShell& s) { s.type("?"); },
         [](LeftShell& s, OpenDoc&) {
             // An ASSERT because the next line reads the dialog. It leaves only this lambda, so
             // the rows after it still run.
             ASSERT_TRUE(s.era.dialog);
             EXPECT_TRUE(std::holds_alternative<dialog::Shortcuts>(*s.era.dialog));
         }},
        {"c and C choose Count, l Length", nothing, [](LeftShell& s) { s.type("l"); s.type("C"); },
         [](LeftShell& s, OpenDoc&) { EXPECT_EQ(s.era.canvas.tool, Tool::Count); }},
        {"s switches snapping", nothing, [](LeftShell& s) { s.type("s"); },
         [](LeftShell& s, OpenDoc&) {
             // One press turns snapping off, so the row relies on a new window starting with it
             // on.
             EXPECT_FALSE(s.era.settings.snap);
             EXPECT_EQ(s.era.toast_slot->text, "Snap off");
         }},
        {"S twice in one frame leaves snapping", nothing, [](LeftShell& s) { s.type("sS"); },
         [](LeftShell& s, OpenDoc&) {
             // Two letters in one frame are two switches: on, off, on. Handling only one of them
             // would leave snapping off and the message at "Snap off". The pair also shows that
             // both cases of the letter count.
             EXPECT_TRUE(s.era.settings.snap);
             EXPECT_EQ(s.era.toast_slot->text, "Snap on");
         }},
    };
    // The label is traced first, so a failure anywhere in the row names its shortcut.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // A new window for each row keeps the clipboard, panels, tool and undo steps of one row
        // out of the next.
        LeftShell s;
        OpenDoc& tab = drawing(s);
        row.prepare(s, tab);
        // Lets the window draw the prepared state before the keys arrive.
        s.frame();
        row.keys(s);
        // The Ctrl+W row has closed its document by now, so a check that runs after a close must
        // look at s and not at tab.
        row.check(s, tab);
    }
}

// The drawing has two undo steps, so the count tells the cases apart: one undo leaves 1 mark,
// while an undo in each frame of the hold would leave 0.
TEST(Shortcuts, AHeldKeyActsOnce) {
    LeftShell s;
    OpenDoc& tab = drawing(s);
    ImGuiIO& io = ImGui::GetIO();
    io.KeyCtrl = true;
    // Set straight in ImGui's state instead of through press, so that the key stays down over
    // several frames.
    io.KeysDown['Z'] = true;
    for (int i = 0; i < 3; ++i) s.frame();
    // The release gets a frame of its own, so the count is taken after the whole press, from down
    // to up.
    io.KeysDown['Z'] = false;
    io.KeyCtrl = false;
    s.frame();
    EXPECT_EQ(marks(tab), 1u);
}

// The same two keys, "c" and Ctrl+Z, are sent twice: first with the focus in the search field,
// where they must leave the drawing alone, then after a click on the canvas, where they must act.
TEST(Shortcuts, LettersWaitWhileATextFieldHasTheFocus) {
    LeftShell s;
    OpenDoc& tab = drawing(s);
    s.press('F', true);  // the search field takes the focus once
    // ImGui sets WantTextInput at the start of a frame from what the frame before asked for, so
    // the flag needs one more frame after the field has got the focus.
    s.frame();
    ASSERT_TRUE(ImGui::GetIO().WantTextInput);
    s.type("c");
    // The letter arrived in the field, so the unchanged tool below is not just a lost key.
    EXPECT_EQ(s.era.left.query, "c");
    s.press('Z', true);  // the field's own undo
    EXPECT_EQ(s.era.canvas.tool, Tool::Select);
    // Both marks are still there, so Ctrl+Z did not reach the drawing's undo steps.
    EXPECT_EQ(marks(tab), 2u);

    // A click on the canvas takes the focus away for good: the field does not grab it back every frame.
    const ScreenRect r = tab.canvas_rect;
    // The middle of the canvas, with the Select tool still chosen, so the click moves the focus
    // and adds no mark.
    s.click((r.min.x + r.max.x) / 2, (r.min.y + r.max.y) / 2);
    s.frame();
    s.frame();
    EXPECT_FALSE(ImGui::GetIO().WantTextInput);
    s.type("c");
    EXPECT_EQ(s.era.canvas.tool, Tool::Count);
    s.press('Z', true);
    // From 2 marks to 1. Had the click above made a mark, this undo would have removed that one
    // and left 2.
    EXPECT_EQ(marks(tab), 1u);
}

// Each of the four keys would leave its own trace if it got through: 1 mark instead of 2, the
// Count tool, no open document, or page 2.
TEST(Shortcuts, NothingActsBehindTheModalDialog) {
    LeftShell s;
    OpenDoc& tab = drawing(s);
    s.era.dialog = dialog::About{};
    // The dialog is put in place directly, so a frame has to draw it before the keys are sent.
    s.frame();
    s.press('Z', true);
    s.type("c");
    s.press('W', true);
    s.press(key::PageDown);
    EXPECT_EQ(marks(tab), 2u);
    EXPECT_EQ(s.era.canvas.tool, Tool::Select);
    EXPECT_EQ(s.era.docs.size(), 1u);
    EXPECT_EQ(tab.page, 1u);
}

TEST(Shortcuts, EscapeAndTheQuestionMarkActOverAnOpenDialog) {
    // Escape closes the dialog and nothing else (the selection stays); "?" puts the keyboard shortcuts in the
    // dialog's place; a "?" typed into a dialog's text field stays there.
    LeftShell s;
    OpenDoc& tab = drawing(s);
    tab.selection = {"m1"};
    s.era.dialog = dialog::About{};
    s.frame();
    s.press(test::kEscapeKey);
    // Without a dialog the same key empties the selection, as the table shows; here the dialog
    // uses it up.
    EXPECT_EQ(tab.selection, std::set<std::string>{"m1"});
    EXPECT_FALSE(s.era.dialog.has_value());

    // The Escape above closed the first dialog, so "?" needs a new one to replace.
    s.era.dialog = dialog::About{};
    s.frame();
    s.type("?");
    ASSERT_TRUE(s.era.dialog.has_value());
    EXPECT_TRUE(std::holds_alternative<dialog::Shortcuts>(*s.era.dialog));

    s.era.dialog = dialog::Calibrate{};
    ASSERT_TRUE(s.frames_until([] { return ImGui::GetIO().WantTextInput; }));  // the dialog's length field has the focus
    s.type("?");
    ASSERT_TRUE(s.era.dialog.has_value());
    // Two things are checked: the dialog is still Calibrate and was not replaced by the shortcuts,
    // and the character went into its text.
    const auto* calibrate = std::get_if<dialog::Calibrate>(&*s.era.dialog);
    ASSERT_NE(calibrate, nullptr);
    EXPECT_EQ(calibrate->text, "?");
}

TEST(Shortcuts, UndoAndRedoNeverBringBackAMarkAnotherProgramDeleted) {
    // The window counts a mark and saves it; another program deletes it; the window takes that in. Ctrl+Z says why
    // it cannot undo the count and leaves nothing unsaved; Ctrl+Y brings nothing back, in the window or the file.
    LeftShell s;
    const fs::path pdf = s.dir.path() / "d.pdf";
    test::sheets(pdf, 1);
    OpenDoc& tab = s.open(pdf);
    test::add_mark(*tab.doc, "m_mine");
    tab.save_now();
    // Waits for both conditions, so that the window's own write is finished before the file is
    // changed from outside.
    ASSERT_TRUE(s.frames_until([&] { return !tab.unsaved() && !tab.disk_busy(); }));
    {
        // The other program is played by loading and saving the takeoff file directly, past the
        // open tab, which still holds the mark in memory.
        auto theirs = sidecar::load(pdf);
        ASSERT_TRUE(theirs.has_value());
        ASSERT_EQ(theirs->marks.size(), 1u);
        theirs->marks.clear();
        ASSERT_TRUE(sidecar::save(pdf, *theirs).has_value());
    }
    // Makes the tab look at the file; the change arrives in a later frame, so the wait below ends
    // only when the mark is gone from memory too.
    tab.follow_disk(true);
    ASSERT_TRUE(s.frames_until([&] { return marks(tab) == 0 && !tab.disk_busy(); }));
    ASSERT_FALSE(tab.unsaved());
    // Clears older messages, so the one found below can only come from the Ctrl+Z.
    s.era.toast_slot.reset();

    s.press('Z', true);
    ASSERT_TRUE(s.era.toast_slot.has_value());
    EXPECT_EQ(s.era.toast_slot->text, "Couldn't undo Count: deleted by another program");
    EXPECT_EQ(marks(tab), 0u);
    EXPECT_FALSE(tab.unsaved());
    s.press('Y', true);
    // The second redo shortcut is tried as well, since both must bring nothing back.
    s.press('Z', true, true);
    EXPECT_EQ(marks(tab), 0u);
    EXPECT_FALSE(tab.unsaved());
    // Saves once more, so a mark left somewhere in the window's state would show up in the file
    // read below.
    tab.save_now();
    ASSERT_TRUE(s.frames_until([&] { return !tab.disk_busy(); }));
    auto disk = sidecar::load(pdf);
    ASSERT_TRUE(disk.has_value());
    EXPECT_TRUE(disk->marks.empty());
}

// Another program's locked rewrite of the takeoff file of `pdf`: `change` applied to what is on disk.
void rewrite_takeoff(const fs::path& pdf, const std::function<void(TakeoffData&)>& change) {
    // Held until the function returns, so loading, changing and saving are one step for everyone
    // who takes the same lock. The ASSERTs leave only this helper; its caller goes on, and its
    // wait for the change then fails.
    auto lock = sidecar::lock_drawing(pdf, sidecar::LockMode::Exclusive);
    ASSERT_TRUE(lock.has_value());
    auto theirs = sidecar::load(pdf);
    ASSERT_TRUE(theirs.has_value());
    change(*theirs);
    ASSERT_TRUE(sidecar::save(pdf, *theirs).has_value());
}

TEST(Shortcuts, UndoAndRedoNeverBringBackATakeoffItemAnotherProgramDeleted) {
    // The Count tool's first click makes takeoff item "Count 1" and its mark, as two steps, and the window saves them.
    // Another program deletes both; the window takes that in. Each Ctrl+Z says that its step's record was deleted by
    // another program; Ctrl+Y brings nothing back, in the window or the file.
    LeftShell s;
    const fs::path pdf = s.dir.path() / "d.pdf";
    test::sheets(pdf, 1);
    OpenDoc& tab = s.open(pdf);
    const ScreenRect r = tab.canvas_rect;
    // The pointer rests on the canvas for a frame before the letter and the click are sent.
    s.ui.mouse_at((r.min.x + r.max.x) / 2, (r.min.y + r.max.y) / 2);
    s.frame();
    s.type("c");
    s.click((r.min.x + r.max.x) / 2, (r.min.y + r.max.y) / 2);
    {
        // The guard sits in its own block, so the document is unlocked again before the save and
        // the frames that follow.
        auto g = tab.doc->lock();
        // Must hold before the first item is read; the same goes for the mark.
        ASSERT_EQ(g->data.categories.size(), 1u);
        EXPECT_EQ(g->data.categories[0].name, "Count 1");
        ASSERT_EQ(g->data.marks.size(), 1u);
    }
    tab.save_now();
    ASSERT_TRUE(s.frames_until([&] { return !tab.unsaved() && !tab.disk_busy(); }));
    rewrite_takeoff(pdf, [](TakeoffData& d) {
        d.categories.clear();
        d.marks.clear();
    });
    tab.follow_disk(true);
    ASSERT_TRUE(s.frames_until([&] { return tab.doc->lock()->data.categories.empty() && !tab.disk_busy(); }));
    ASSERT_FALSE(tab.unsaved());
    s.era.toast_slot.reset();

    // Undo runs from the newest step back: first the mark ("Count"), then its item ("New item").
    // The refused first step is still used up, or the second Ctrl+Z would name "Count" again.
    for (const char* step : {"Count", "New item"}) {
        s.press('Z', true);
        ASSERT_TRUE(s.era.toast_slot.has_value()) << step;
        EXPECT_EQ(s.era.toast_slot->text, fmt::format("Couldn't undo {}: deleted by another program", step));
        // Without the reset the second round could find the message of the first.
        s.era.toast_slot.reset();
    }
    s.press('Y', true);
    s.press('Z', true, true);
    // No message here means the steps refused as deleted left nothing to redo, under either redo
    // shortcut.
    EXPECT_FALSE(s.era.toast_slot.has_value());
    {
        auto g = tab.doc->lock();
        EXPECT_TRUE(g->data.categories.empty());
        EXPECT_TRUE(g->data.marks.empty());
    }
    EXPECT_FALSE(tab.unsaved());
    tab.save_now();
    ASSERT_TRUE(s.frames_until([&] { return !tab.disk_busy(); }));
    auto disk = sidecar::load(pdf);
    ASSERT_TRUE(disk.has_value());
    EXPECT_TRUE(disk->categories.empty());
    EXPECT_TRUE(disk->marks.empty());
}

TEST(Shortcuts, UndoAndRedoOfAChangeToATakeoffItemAnotherProgramDeletedSaySo) {
    // A colour change of a takeoff item; another program deletes the item. Ctrl+Z changes nothing and says why; so
    // does Ctrl+Y of a colour change undone before the item was deleted.
    for (const bool undone_first : {false, true}) {
        // The first pass tests the undo of the colour change, the second the redo of one already
        // undone.
        SCOPED_TRACE(undone_first ? "redo" : "undo");
        LeftShell s;
        const fs::path pdf = s.dir.path() / "d.pdf";
        test::sheets(pdf, 1);
        // The item is in the file before the tab opens it, so the colour change is the only step
        // to undo.
        TakeoffData start;
        start.categories.push_back({.id = "c_doors", .name = "Doors", .color = "#E0115F"});
        ASSERT_TRUE(sidecar::save(pdf, start).has_value());
        OpenDoc& tab = s.open(pdf);
        tab.doc->lock()->edit("Item color", [](TakeoffData& d) { d.categories[0].color = "#0000FF"; });
        // Moves the step to the redo side while the item still exists; the colour saved next is
        // then #E0115F again instead of #0000FF.
        if (undone_first) s.press('Z', true);
        tab.save_now();
        ASSERT_TRUE(s.frames_until([&] { return !tab.unsaved() && !tab.disk_busy(); }));
        rewrite_takeoff(pdf, [](TakeoffData& d) { d.categories.clear(); });
        tab.follow_disk(true);
        ASSERT_TRUE(s.frames_until([&] { return tab.doc->lock()->data.categories.empty() && !tab.disk_busy(); }));
        s.era.toast_slot.reset();

        s.press(undone_first ? 'Y' : 'Z', true);
        ASSERT_TRUE(s.era.toast_slot.has_value());
        EXPECT_EQ(s.era.toast_slot->text, fmt::format("Couldn't {} Item color: deleted by another program",
                                                      undone_first ? "redo" : "undo"));
        EXPECT_TRUE(tab.doc->lock()->data.categories.empty());
        EXPECT_FALSE(tab.unsaved());
        s.era.toast_slot.reset();
        // The opposite key stays silent: a step refused because its record was deleted does not
        // move to the other side.
        s.press(undone_first ? 'Z' : 'Y', true);
        EXPECT_FALSE(s.era.toast_slot.has_value());
        EXPECT_TRUE(tab.doc->lock()->data.categories.empty());
    }
}

// The window's keys beside another program's changes, each taken in before the next key: what each Ctrl+Z and
// Ctrl+Y says, and the file at the end. A record another program changed keeps its version, one it deleted stays
// deleted, a count whose takeoff item it deleted is not made again, and every refusal is said.
TEST(Shortcuts, UndoAndRedoKeepWhatAnotherProgramChangedAndSaySo) {
    struct Key {
        char key;         // 'Z' undo, 'Y' redo
        std::optional<std::string> said;  // the message, none: nothing said
    };
    // A case runs its step, saves, then goes through the rounds in order. In each round the other
    // program's change is taken in first and then the keys are pressed.
    struct Case {
        const char* name;
        std::function<void(LeftShell&, OpenDoc&)> step;  // this program's steps, saved
        std::vector<std::pair<std::function<void(TakeoffData&)>, std::vector<Key>>> rounds;  // their change, my keys
        std::function<void(const TakeoffData&)> check;  // the file at the end
    };
    // Leaves two undo steps, "New item" below and "Count" on top, because the first click of the
    // Count tool makes the item too.
    const auto count_at_centre = [](LeftShell& s, OpenDoc& tab) {
        const ScreenRect r = tab.canvas_rect;
        s.ui.mouse_at((r.min.x + r.max.x) / 2, (r.min.y + r.max.y) / 2);
        s.frame();
        s.type("c");
        s.click((r.min.x + r.max.x) / 2, (r.min.y + r.max.y) / 2);
        s.press(test::kEscapeKey);  // back to the Select tool
    };
    // The common end of the messages for a record that was changed; the cases put the refused
    // step's name in front.
    const std::string changed = "1 item changed by another program since; kept that program's version";
    const Case cases[] = {
        {"a calibration another program changed",
         [](LeftShell&, OpenDoc& tab) {
             tab.doc->lock()->edit("Calibrate", [](TakeoffData& d) {
                 d.page_scales.push_back({.page = 1, .p1 = {0.1, 0.5}, .p2 = {0.5, 0.5}, .distance = 40, .unit = "ft"});
             });
         },
         {{[](TakeoffData& d) { d.page_scales.at(0).distance = 80; },
           {{'Z', "Couldn't undo Calibrate: " + changed}, {'Y', "Couldn't redo Calibrate: " + changed}}}},
         [](const TakeoffData& d) {
             // The calibration was made with 40 and the other program wrote 80. Undo would remove
             // the entry and redo would put 40 back; both are refused, and unlike a deletion the
             // refused undo can still be tried as a redo.
             ASSERT_EQ(d.page_scales.size(), 1u);
             EXPECT_EQ(d.page_scales[0].distance, 80);
         }},
        {"a new takeoff item another program renamed, recoloured and priced",
         count_at_centre,
         {{[](TakeoffData& d) {
               // Only the item is touched, not the mark. So the first Ctrl+Z removes the mark
               // without a word and the second is refused for the item; on the way back the first
               // Ctrl+Y is refused and the second makes the mark again.
               d.categories.at(0).name = "Doors (theirs)";
               d.categories.at(0).color = "#00AA00";
               d.categories.at(0).unit_cost = 42;
           },
           {{'Z', std::nullopt}, {'Z', "Couldn't undo New item: " + changed},
            {'Y', "Couldn't redo New item: " + changed}, {'Y', std::nullopt}}}},
         [](const TakeoffData& d) {
             ASSERT_EQ(d.categories.size(), 1u);
             EXPECT_EQ(d.categories[0].name, "Doors (theirs)");
             EXPECT_EQ(d.categories[0].color, "#00AA00");
             EXPECT_EQ(d.categories[0].unit_cost, 42);
             ASSERT_EQ(d.marks.size(), 1u);
             // The mark made again by the redo still belongs to the item that kept the other
             // program's name, colour and price.
             EXPECT_EQ(d.marks[0].category_id, d.categories[0].id);
         }},
        {"a count another program moved, then deleted",
         count_at_centre,
         {{[](TakeoffData& d) { d.marks.at(0).x = 0.1; }, {{'Z', "Couldn't undo Count: " + changed}}},
          {[](TakeoffData& d) { d.marks.clear(); }, {{'Y', "Couldn't redo Count: deleted by another program"}}}},
         [](const TakeoffData& d) { EXPECT_TRUE(d.marks.empty()); }},
        {"a count undone whose takeoff item another program deleted",
         [&](LeftShell& s, OpenDoc& tab) {
             // The count is undone before the save, so the file holds the item without a mark when
             // the other program deletes it. Redoing the count would make a mark whose item no
             // longer exists.
             count_at_centre(s, tab);
             s.press('Z', true);
         },
         {{[](TakeoffData& d) {
               d.categories.clear();
               d.marks.clear();
           },
           {{'Y', "Couldn't redo Count: its takeoff item was deleted by another program"}}}},
         [](const TakeoffData& d) {
             EXPECT_TRUE(d.marks.empty());
             EXPECT_TRUE(d.categories.empty());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LeftShell s;
        const fs::path pdf = s.dir.path() / "d.pdf";
        test::sheets(pdf, 1);
        OpenDoc& tab = s.open(pdf);
        c.step(s, tab);
        tab.save_now();
        ASSERT_TRUE(s.frames_until([&] { return !tab.unsaved() && !tab.disk_busy(); }));
        // Several rounds let a record change twice. The moved count is refused as changed on
        // Ctrl+Z in round one; after the deletion in round two, Ctrl+Y of the same step is refused
        // as deleted.
        for (const auto& [theirs, keys] : c.rounds) {
            rewrite_takeoff(pdf, theirs);
            // Read back after the rewrite; this is the state the window has to reach before the
            // keys are pressed.
            const TakeoffData wanted = *sidecar::load(pdf);
            tab.follow_disk(true);
            ASSERT_TRUE(s.frames_until([&] {
                if (tab.disk_busy()) return false;
                // A copy, so the lock is released before the comparison.
                const TakeoffData now = tab.doc->lock()->data;
                // Marks are compared by number and by the first one's x, which is enough because
                // the rounds only move the first mark or clear them all. The equal sizes are
                // checked first, so wanted.marks[0] is read only when it exists.
                return now.marks.size() == wanted.marks.size() && now.categories == wanted.categories &&
                       now.page_scales == wanted.page_scales && (now.marks.empty() || now.marks[0].x == wanted.marks[0].x);
            })) << "not taken in";
            for (const Key& k : keys) {
                SCOPED_TRACE(std::string("Ctrl+") + k.key);
                s.era.toast_slot.reset();
                s.press(k.key, true);
                if (k.said) {
                    ASSERT_TRUE(s.era.toast_slot.has_value());
                    EXPECT_EQ(s.era.toast_slot->text, *k.said);
                } else {
                    // The text after << is evaluated only when the check fails, that is, when
                    // there is a message to read.
                    EXPECT_FALSE(s.era.toast_slot.has_value()) << s.era.toast_slot->text;
                }
                // Saves after each key, so the next key or rewrite starts from a file that matches
                // the window.
                tab.save_now();
                ASSERT_TRUE(s.frames_until([&] { return !tab.unsaved() && !tab.disk_busy(); }));
            }
        }
        // The final check looks at the file and not at the window, since that is what the other
        // program would read.
        auto disk = sidecar::load(pdf);
        ASSERT_TRUE(disk.has_value());
        c.check(*disk);
    }
}

TEST(Shortcuts, EscapeClosesEveryMenuAndTheClickWhereItLayMakesNothing) {
    // The "+ New" menu of the takeoff items, the canvas's menu and a menu of the menu bar: Escape closes each, and
    // nothing behind it acts on the Escape; a click where the "+ New" menu's first entry lay makes no item.
    LeftShell s;
    OpenDoc& tab = drawing(s);
    s.still();
    const auto popups = [] {
        int n = 0;
        // ImGui keeps a window in its list after it closes, so the Popup flag alone would also
        // count old menus; Active limits the count to those drawn now.
        for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) n += w->Active && (w->Flags & ImGuiWindowFlags_Popup) ? 1 : 0;
        return n;
    };
    const auto escape = [&] {
        // Set anew for each menu, because an Escape that got through to the canvas would empty the
        // selection.
        tab.selection = {"m1"};
        s.press(test::kEscapeKey);
        s.frame();
        EXPECT_EQ(popups(), 0);
        EXPECT_EQ(tab.selection, (std::set<std::string>{"m1"})) << "the Escape that closed the menu reached the canvas";
    };

    const std::optional<ScreenRect> add = s.era.right.field("New");
    ASSERT_TRUE(add.has_value());
    s.click((add->min.x + add->max.x) / 2, (add->min.y + add->max.y) / 2);
    s.still();
    ASSERT_EQ(popups(), 1);
    // The entry's place is noted while the menu is open, as the click on it comes after the menu
    // has closed.
    const std::optional<ScreenRect> entry = s.era.right.field("Count item");
    ASSERT_TRUE(entry.has_value());
    escape();
    // Compared with the number after the click, so the test does not depend on how many items the
    // drawing starts with.
    const std::size_t items = tab.doc->lock()->data.categories.size();
    s.click((entry->min.x + entry->max.x) / 2, (entry->min.y + entry->max.y) / 2);
    s.still();
    EXPECT_EQ(tab.doc->lock()->data.categories.size(), items) << "the click where the menu lay made an item";

    const ScreenRect r = tab.canvas_rect;
    // Near the bottom edge of the canvas, 10 above it; the last argument makes this the click that
    // opens the canvas's menu.
    s.click((r.min.x + r.max.x) / 2, r.max.y - 10, true);
    s.still();
    ASSERT_EQ(popups(), 1) << "no canvas menu";
    escape();

    const std::optional<Rect> file = s.clicked("File");
    ASSERT_TRUE(file.has_value());
    // This rectangle has a corner and a size, so its centre is x + w / 2, not the mean of min and
    // max as above.
    s.click(file->x + file->w / 2, file->y + file->h / 2);
    s.still();
    ASSERT_EQ(popups(), 1) << "no File menu";
    escape();
}

}  // namespace
