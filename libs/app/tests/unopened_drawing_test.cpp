// A drawing whose PDF could not be opened, in whole frames of the window: it says why and takes no input that would
// write anything, by any way in (the menus, the keys, the toolbar, the panels, the canvas); it can be closed.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "app/menu_model.hpp"
#include "left_shell.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace plenk;
using plenk::test::LeftShell;

namespace {

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
}

// Every command of the menus and File ▸ Export.
std::vector<menus::Command> every_command() {
    std::vector<menus::Command> out;
    for (const auto& e : menus::export_entries(true)) out.push_back(e.command);
    for (const auto& m : menus::menu_bar(true)) {
        for (const auto& e : m.entries) {
            if (e.kind == menus::Kind::Item) out.push_back(e.command);
        }
    }
    return out;
}

}  // namespace

TEST(UnopenedDrawing, TakesNoInputThatWritesAnythingAndCloses) {
    LeftShell s;
    const fs::path folder = s.dir.path() / "plans";
    fs::create_directory(folder);
    const fs::path bad = folder / "bad.pdf";
    test::write_text(bad, "not a drawing at all\n");
    // Every save dialog answers a file beside it, every open dialog a real drawing beside it.
    const fs::path good = s.dir.path() / "good.pdf";
    test::sheets(good, 2);
    s.era.settings.right_panel = s.era.settings.left_panel = s.era.settings.markups_list = true;
    s.era.page_tools_confirmed = true;  // page tools run without asking first

    s.era.open(bad);
    ASSERT_EQ(s.era.docs.size(), 1u);
    OpenDoc& tab = s.era.docs[0];
    ASSERT_TRUE(s.frames_until([&] { return tab.error.has_value(); }));
    EXPECT_TRUE(tab.error->starts_with("Could not open the PDF"));
    s.still();

    // The menus: every entry that acts on the drawing.
    for (const menus::Command c : every_command()) {
        if (c == menus::Command::Open || c == menus::Command::Close || c == menus::Command::Merge) continue;
        SCOPED_TRACE(static_cast<int>(c));
        s.answer(c == menus::Command::InsertFrom || c == menus::Command::Compare ? good : folder / "out.pdf");
        s.era.run_command(c);
        ASSERT_TRUE(s.frames_until([&] { return !s.era.page_work_busy(); }));
        s.era.dialog.reset();
        s.frame();
    }
    s.zenity("exit 1");
    // The keys: save, undo, redo, select all, paste, duplicate, cut, delete, a tool letter and a click.
    for (const int code : {int('S'), int('Z'), int('Y'), int('A'), int('V'), int('D'), int('X')}) s.press(code, true);
    s.press(test::key::Delete);
    s.type("c");
    const ScreenRect canvas = tab.canvas_rect;
    s.click((canvas.min.x + canvas.max.x) / 2, (canvas.min.y + canvas.max.y) / 2);
    // The toolbar: every button, each followed by a click on the page.
    s.still();
    const auto buttons = s.era.toolbar_buttons;
    ASSERT_FALSE(buttons.empty());
    for (const auto& [name, r] : buttons) {
        SCOPED_TRACE(name);
        s.click(r.x + r.w / 2, r.y + r.h / 2);
        s.click((canvas.min.x + canvas.max.x) / 2 + 40, (canvas.min.y + canvas.max.y) / 2 + 40);
        s.era.dialog.reset();
    }
    // The panels: "+ New" ▸ Count item in the right panel.
    s.era.right_tab = 0;
    s.still();
    if (const auto at = s.era.right.field("New")) {
        s.click((at->min.x + at->max.x) / 2, (at->min.y + at->max.y) / 2);
        if (const auto item = s.era.right.field("Count item")) s.click((item->min.x + item->max.x) / 2, (item->min.y + item->max.y) / 2);
    }
    s.type("Doors");
    s.press(test::key::Enter);
    // Whatever would be saved is saved by now.
    s.clock.advance(10s);
    ASSERT_TRUE(s.frames_until([&] { return !tab.disk_busy(); }));
    s.still();

    {
        auto g = tab.doc->lock();
        EXPECT_TRUE(g->data.categories.empty());
        EXPECT_TRUE(g->data.marks.empty());
        EXPECT_TRUE(g->data.measurements.empty());
        EXPECT_TRUE(g->undo_stack.empty()) << g->undo_stack.back().label;
    }
    EXPECT_FALSE(tab.unsaved());
    EXPECT_EQ(names_in(folder), std::set<std::string>{"bad.pdf"}) << "something was written beside the drawing";

    // It closes, and leaves nothing behind either.
    s.press('W', true);
    EXPECT_TRUE(s.era.docs.empty());
    s.frames_until([&] { return s.era.closing.empty(); });
    EXPECT_EQ(names_in(folder), std::set<std::string>{"bad.pdf"});
}
