// The menu bar in whole frames without a window: what each menu offers with and without a drawing, the tab
// strip, the theme choice, the information dialogs, the welcome screen's recent drawings and the compare bar.
#include "plenk_build_paths.hpp"
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "app/app.hpp"
#include "app/menu_model.hpp"
#include "child.hpp"
#include "core/sidecar.hpp"
#include "headless.hpp"
#include "models/server.hpp"
#include "tab_helpers.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using plenk::FrameIO;
using plenk::Settings;
using plenk::VavivirEra;
using plenk::menus::Command;

namespace {

// Runs the application without a window: frame() draws era inside ui's frame, time comes from a
// manual clock, settings live in a temporary directory and launches are only recorded. Members are
// initialised in the order they are declared, so era has to stay last: make() reads clock, dir and
// launched.
struct Shell {
    plenk::test::Headless ui;
    plenk::test::ManualClock clock;
    plenk::test::TempDir dir;
    // Shared with the launch callback that era holds, so a test sees each launch in the same
    // vector.
    std::shared_ptr<std::vector<std::string>> launched = std::make_shared<std::vector<std::string>>();
    VavivirEra era;

    Shell() : era(make()) {}

    VavivirEra make() {
        Settings s = Settings::load(plenk::SettingsHome{dir.path(), nullptr});
        // Set in memory and not saved, so no settings file appears from this. The tests below
        // compare colours with the dark palette and depend on it.
        s.theme = plenk::Theme::Dark;
        plenk::Services services;
        services.now = clock.fn();
        services.textures = std::make_shared<plenk::test::CountingTextures>();
        services.launch = [l = launched](const std::string& t) -> std::expected<void, std::string> {
            l->push_back(t);
            return {};
        };
        return VavivirEra(std::move(s), std::move(services));
    }

    FrameIO frame() {
        FrameIO io;
        ui.frame([&] { era.frame(io); });
        return io;
    }

    fs::path drawing(const std::string& name) {
        const fs::path p = dir.path() / name;
        // copy_file fails when the target exists, so a name can be used once per Shell.
        fs::copy_file(fs::path(PLENK_FIXTURES_DIR) / "set-12.pdf", p);
        return p;
    }

    // Gives the first rectangle of that name, or nothing when the name is not in era.click_rects,
    // so a caller can also use it to ask whether something was drawn.
    std::optional<plenk::Rect> rect(const std::string& name) const {
        for (const auto& [n, r] : era.click_rects) {
            if (n == name) return r;
        }
        return std::nullopt;
    }

    // Points at the named part of the last frame, presses and releases the button there.
    void click(const std::string& name) {
        const auto r = rect(name);
        // A fatal assertion in a helper leaves only the helper; the calling test carries on with
        // the failure recorded.
        ASSERT_TRUE(r.has_value()) << "nothing named " << name << " was drawn";
        // Moving, pressing and releasing each get a frame of their own, so the part is hovered
        // before the button goes down and both edges of the click are seen.
        ui.mouse_at(r->x + r->w / 2, r->y + r->h / 2);
        frame();
        ui.mouse_down(true);
        frame();
        ui.mouse_down(false);
        frame();
    }

    // Opens a menu and lets its popup settle so that its entries can be clicked.
    void open_menu(const std::string& name) {
        // A click on an empty part of the window first closes any menu left open.
        ui.mouse_at(1430, 890);
        frame();
        ui.mouse_down(true);
        frame();
        ui.mouse_down(false);
        frame();
        click(name);
        frame();
        frame();
    }
};

// Leaves the third argument of enabled at its default; the table test also passes false there for
// a drawing that could not be opened.
bool entry_enabled(Command c, bool open) { return plenk::menus::enabled(c, open); }

TEST(MenuModel, WithoutADrawingOnlyOpeningMergingPreferencesAndHelpWork) {
    struct Row {
        Command command;
        bool without_drawing;
    };
    // The flag is the state expected without a drawing. With one open each of these commands must
    // be enabled, so the rows need no second column.
    const Row rows[] = {
        {Command::Open, true},          {Command::SaveTakeoff, false}, {Command::ExportPdf, false},
        {Command::ExportPng, false},    {Command::ExportMarkupsCsv, false}, {Command::ExportSummaryCsv, false},
        {Command::ExportJson, false},   {Command::Close, false},       {Command::Undo, false},
        {Command::Redo, false},         {Command::SelectAll, false},   {Command::ConfirmAll, false},
        {Command::Preferences, true},   {Command::Rotate, false},      {Command::InsertBlank, false},
        {Command::InsertFrom, false},   {Command::Extract, false},     {Command::Delete, false},
        {Command::Split, false},        {Command::Merge, true},        {Command::Compare, false},
        {Command::FitPage, false},      {Command::FitWidth, false},    {Command::Feedback, true},
        {Command::CheckUpdates, true},  {Command::Shortcuts, true},    {Command::About, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(static_cast<int>(r.command));
        EXPECT_EQ(entry_enabled(r.command, false), r.without_drawing);
        EXPECT_TRUE(entry_enabled(r.command, true));
        // A drawing whose PDF could not be opened can only be closed.
        EXPECT_EQ(plenk::menus::enabled(r.command, true, false), r.without_drawing || r.command == Command::Close);
    }
    // The submenus themselves, the panel checkboxes and the theme choices are always there.
    const auto bar = plenk::menus::menu_bar(false);
    ASSERT_EQ(bar.size(), 5u);
    std::vector<std::string_view> names;
    for (const auto& m : bar) names.push_back(m.name);
    EXPECT_EQ(names, (std::vector<std::string_view>{"File", "Edit", "Document", "View", "Help"}));
    for (const auto& m : bar) {
        for (const auto& e : m.entries) {
            // Items are skipped because their state depends on the command and is checked by the
            // table above.
            if (e.kind != plenk::menus::Kind::Item) {
                EXPECT_TRUE(e.enabled);
            }
        }
    }
}

TEST(MenuModel, ShortcutsAreWrittenWithThisPlatformsKeys) {
    const auto bar = plenk::menus::menu_bar(true);
    // Finds the first item carrying the command. A command missing from the bar yields an empty
    // string, so it shows up as a failed comparison.
    auto text_of = [&](Command c) {
        for (const auto& m : bar) {
            for (const auto& e : m.entries) {
                if (e.kind == plenk::menus::Kind::Item && e.command == c) return e.text;
            }
        }
        return std::string();
    };
    // Four spaces part the label from its keys. The whole string is also the name under which
    // Shell finds an entry, so a changed label or shortcut also affects the clicks in the tests
    // below.
    EXPECT_EQ(text_of(Command::Open), "Open\u2026    Ctrl+O");
    EXPECT_EQ(text_of(Command::SaveTakeoff), "Save takeoff    Ctrl+S");
    EXPECT_EQ(text_of(Command::Redo), "Redo    Ctrl+Shift+Z");
    EXPECT_EQ(text_of(Command::FitPage), "Fit page    Ctrl+0");
    EXPECT_EQ(text_of(Command::Shortcuts), "Keyboard shortcuts    ?");
    EXPECT_EQ(text_of(Command::Merge), "Merge PDFs\u2026");
    // Before a space the Mac command sign becomes plain "Ctrl"; directly before a letter, as in
    // the next check, it becomes "Ctrl+".
    EXPECT_EQ(plenk::menus::keys("Scrolls (pinch / \u2318 to zoom)"), "Scrolls (pinch / Ctrl to zoom)");
    EXPECT_EQ(plenk::menus::keys("\u2318C \u2318V \u2318D"), "Ctrl+C Ctrl+V Ctrl+D");
}

TEST(MenuModel, TabNamesAreCutAfterThirtyFourCharacters) {
    // A name of 34 characters is kept whole. One of 35 keeps its first 33 and gains an ellipsis,
    // so the label is again 34 long.
    const struct {
        std::string name, shown;
    } cases[] = {
        {std::string(34, 'a'), std::string(34, 'a')},
        {std::string(35, 'a'), std::string(33, 'a') + "\u2026"},
        {"", ""},
        // Characters, not bytes: 35 two-byte letters are cut like 35 ASCII ones.
        {[] {
             std::string s;
             for (int i = 0; i < 35; ++i) s += "\u00E9";
             return s;
         }(),
         [] {
             std::string s;
             for (int i = 0; i < 33; ++i) s += "\u00E9";
             return s + "\u2026";
         }()},
    };
    for (const auto& c : cases) EXPECT_EQ(plenk::menus::tab_label(c.name), c.shown) << c.name;
    // The byte 0xff cannot occur in UTF-8, so the label shows the replacement character instead. A
    // path without a file name gives an empty label.
    EXPECT_EQ(plenk::menus::file_label("/plans/a\xff.pdf"), "a\uFFFD.pdf");
    EXPECT_EQ(plenk::menus::file_label("/"), "");
}

TEST(MenuModel, ShortcutRowsListEveryToolThenTheOtherKeys) {
    const auto rows = plenk::menus::shortcut_rows();
    // Rows 0 to 24 are the tools, row 25 is an empty pair that parts the two groups, and rows 26
    // to 39 are the other keys.
    ASSERT_EQ(rows.size(), 25u + 1 + 14);
    EXPECT_EQ(rows[0], (std::pair<std::string, std::string>{"V", "Select"}));
    EXPECT_EQ(rows[10], (std::pair<std::string, std::string>{"F", "Follow Line"}));
    EXPECT_EQ(rows[12], (std::pair<std::string, std::string>{"Z", "Viewport"}));
    EXPECT_EQ(rows[13], (std::pair<std::string, std::string>{"T", "Text Box"}));
    EXPECT_EQ(rows[24], (std::pair<std::string, std::string>{"M", "Stamp"}));
    EXPECT_EQ(rows[25], (std::pair<std::string, std::string>{}));
    EXPECT_EQ(rows[34], (std::pair<std::string, std::string>{"Ctrl+Z / Ctrl+Shift+Z", "Undo / Redo"}));
    EXPECT_EQ(rows.back(), (std::pair<std::string, std::string>{"Ctrl+0", "Fit page"}));
}

TEST(MenuModel, TheLicencesTheAboutDialogNamesAreTheOnesTheRepositoryHolds) {
    const std::string licence = plenk::test::read_text(fs::path(PLENK_SOURCE_DIR) / "LICENSE");
    const std::string notices = plenk::test::read_text(fs::path(PLENK_SOURCE_DIR) / "THIRD_PARTY_NOTICES.md");
    // "Quorbel: MIT License · PDFium: BSD-3-Clause · ...": the program's licence heads LICENSE, the others' are
    // in the notices.
    std::string_view rest = plenk::menus::kLicences;
    int named = 0;
    while (!rest.empty()) {
        // Each pass takes the text up to the next separator. When none is left, find returns npos,
        // substr takes all that remains and rest becomes empty, which ends the loop.
        const auto dot = rest.find(" \u00B7 ");
        const std::string_view part = rest.substr(0, dot);
        // The separator's length is measured in bytes: the middle dot takes two in UTF-8, so four
        // bytes are skipped, not three.
        rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + std::string_view(" \u00B7 ").size());
        const auto colon = part.find(": ");
        ASSERT_NE(colon, std::string_view::npos) << part;
        const std::string what(part.substr(0, colon)), name(part.substr(colon + 2));
        // The first entry is the program itself and is held against the first line of LICENSE;
        // those after it are looked up in the notices.
        if (named++ == 0) {
            EXPECT_EQ(what, "Quorbel");
            EXPECT_EQ(licence.substr(0, licence.find('\n')), name);
            EXPECT_NE(licence.find("Copyright (c) "), std::string::npos);
        } else {
            // Only the first word has to match the heading in the notices. For a name of one word
            // find gives npos and substr keeps it whole.
            const std::string first_word = what.substr(0, what.find(' '));
            const auto section = notices.find("### " + first_word);
            ASSERT_NE(section, std::string::npos) << what;
            // The search starts at the section's heading, so a licence named in an earlier section
            // does not count.
            EXPECT_NE(notices.find(name, section), std::string::npos) << what << ": " << name;
        }
    }
    // Without the count, an empty or shortened constant would pass with little or nothing
    // compared.
    EXPECT_EQ(named, 4);
}

TEST(CompareBar, TextsNameTheOtherRevisionAndTheChangedShare) {
    EXPECT_EQ(plenk::menus::comparing_text("/plans/rev-b.pdf", 3), "Comparing with rev-b.pdf p3");
    // An empty path leaves an empty name, hence the two spaces before the page.
    EXPECT_EQ(plenk::menus::comparing_text("", 2), "Comparing with  p2");
    // The share is a fraction of one: 0.125 is shown as 12.5 percent, with one decimal place even
    // for zero.
    EXPECT_EQ(plenk::menus::changed_text(0.125f), "12.5% changed");
    EXPECT_EQ(plenk::menus::changed_text(0), "0.0% changed");
}

TEST(Menus, WithoutADrawingDisabledEntriesDoNothingAndTheOthersWork) {
    Shell s;
    s.open_menu("File");
    // The disabled entry must have been drawn; otherwise the missing dialog below would prove
    // nothing about the click.
    ASSERT_TRUE(s.rect("Save takeoff    Ctrl+S").has_value());
    s.click("Save takeoff    Ctrl+S");
    EXPECT_FALSE(s.era.dialog.has_value());
    s.open_menu("Edit");
    s.click("Preferences\u2026");
    ASSERT_TRUE(s.era.dialog.has_value());
    EXPECT_TRUE(std::holds_alternative<plenk::dialog::Preferences>(*s.era.dialog));
    // Cleared by hand so that the next check can only see a dialog opened by the next click.
    s.era.dialog.reset();
    s.open_menu("Help");
    s.click("About Quorbel");
    ASSERT_TRUE(s.era.dialog.has_value());
    EXPECT_TRUE(std::holds_alternative<plenk::dialog::About>(*s.era.dialog));
    s.era.dialog.reset();
    s.open_menu("Help");
    s.click("Send feedback\u2026");
    // The launch callback only records its argument, so the mail link can be compared without
    // opening anything.
    ASSERT_EQ(s.launched->size(), 1u);
    EXPECT_EQ(s.launched->front(), plenk::updates::feedback_mailto(""));
    // Entries that need a drawing are refused even when asked for directly.
    for (Command c : {Command::SaveTakeoff, Command::Close, Command::Undo, Command::ConfirmAll, Command::FitPage,
                      Command::SelectAll, Command::InsertBlank}) {
        // Calling run_command goes past the greyed menu entry, so the refusal has to come from the
        // command itself.
        s.era.run_command(c);
    }
    EXPECT_TRUE(s.era.docs.empty());
    EXPECT_FALSE(s.era.dialog.has_value());
}

TEST(Menus, ChoosingTheThemeAlreadySetWritesNothing) {
    Shell s;
    const fs::path file = s.dir.path() / "settings.json";
    // Loading the settings and building the shell must not have written the file, or its absence
    // after the click would say nothing.
    ASSERT_FALSE(fs::exists(file));
    s.open_menu("View");
    s.click("Dark");
    EXPECT_FALSE(fs::exists(file));
    // The dark theme was applied to the frames even though choosing it again saved nothing.
    EXPECT_TRUE(s.era.applied_dark.has_value());
    // Ticking a panel only changes the setting in memory.
    s.era.settings.right_panel = false;
    EXPECT_FALSE(fs::exists(file));
    s.open_menu("View");
    s.click("Light");
    EXPECT_EQ(s.era.settings.theme, plenk::Theme::Light);
    ASSERT_TRUE(fs::exists(file));
    EXPECT_NE(plenk::test::read_text(file).find("\"theme\": \"Light\""), std::string::npos);
    // The choice is made while the click's frames run; one more frame lets applied_dark catch up
    // with the setting.
    s.frame();
    EXPECT_EQ(s.era.applied_dark, false);
}

// Both files are copies of one fixture, so the drawings differ by path and not by content. The
// Shell base is built first, which lets these initialisers use its directory.
struct TabShell : Shell {
    fs::path a = drawing("a.pdf"), b = drawing("b.pdf");

    // Draws a frame, then tests the condition, and gives up with false after 30 seconds of real
    // time; the manual clock plays no part. The condition may therefore rely on at least one frame
    // having been drawn.
    template <class Pred>
    bool frames_until(Pred done) {
        for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
            frame();
            if (done()) return true;
            // Leaves time between frames for work done off this thread, such as the writing of a
            // closing tab.
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }
};

// Counts the vertices of the menu window that have exactly the accent colour. The number means
// nothing by itself; a test compares it before and after a change.
int accent_vertices(const plenk::Palette& p) {
    const ImDrawList* list = plenk::test::window_list("menu");
    int n = 0;
    for (const auto& v : list->VtxBuffer) n += v.col == p.accent.packed();
    return n;
}

// The tab whose icon the strip drew in the accent colour in the last frame.
std::optional<std::size_t> highlighted_tab(const TabShell& s, const plenk::Palette& p) {
    const ImDrawList* list = plenk::test::window_list("menu");
    for (std::size_t i = 0; i < s.era.docs.size(); ++i) {
        const auto r = s.rect("tab:" + std::to_string(i));
        // A tab whose rectangle is not in the last frame's list cannot be judged and is passed
        // over.
        if (!r) continue;
        for (const auto& v : list->VtxBuffer) {
            // The icon lies to the left of the tab's rectangle, so the search covers the 24 units
            // before it: for a rectangle at x 100, from 76 up to but not including 100. Two units
            // of slack are allowed above and below.
            if (v.col == p.accent.packed() && v.pos.x >= r->x - 24 && v.pos.x < r->x && v.pos.y >= r->y - 2 &&
                v.pos.y <= r->y + r->h + 2)
                return i;
        }
    }
    return std::nullopt;
}

// The tab whose page the canvas drew in the last frame.
std::optional<std::size_t> painted_tab(const TabShell& s) {
    const ImDrawList* list = plenk::test::window_list("central");
    // Goes through the canvas's draw commands and compares each texture with the base renders
    // every tab holds. The first match decides; nothing is returned while no base render has been
    // drawn.
    for (const auto& cmd : list->CmdBuffer) {
        for (std::size_t i = 0; i < s.era.docs.size(); ++i) {
            for (const auto& [page, texture] : s.era.docs[i].base_textures) {
                // The cast through uintptr_t makes the numeric id as wide as a pointer before it
                // becomes an ImTextureID.
                if (cmd.TextureId == reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(texture->id))) return i;
            }
        }
    }
    return std::nullopt;
}

TEST(TabStrip, EveryFrameHighlightsTheTabWhoseDrawingTheCanvasShows) {
    TabShell s;
    s.era.open(s.a);
    s.era.open(s.b);
    // The drawing opened last is in front, so the wait ends when tab 1 has its page on the canvas.
    ASSERT_TRUE(s.frames_until([&] {
        return s.era.docs[0].opened && s.era.docs[1].opened && painted_tab(s) == std::optional<std::size_t>(1);
    }));
    const auto& p = plenk::Palette::dark_set();
    // Starting from tab 1, the order 0, 1, 0 makes every step a real switch, and the last one
    // returns to a drawing already shown.
    for (const std::size_t to : {0u, 1u, 0u}) {
        SCOPED_TRACE(to);
        const auto r = s.rect("tab:" + std::to_string(to));
        ASSERT_TRUE(r.has_value());
        s.ui.mouse_at(r->x + r->w / 2, r->y + r->h / 2);
        // Four frames: hover, press, release and one after it. Checking after each also covers the
        // frame in which the active tab changes.
        for (const bool down : {false, true, false, false}) {
            s.ui.mouse_down(down);
            s.frame();
            // Both pages are rendered once shown; a frame may draw the new page's base render only later.
            const auto painted = painted_tab(s);
            if (painted) {
                EXPECT_EQ(highlighted_tab(s, p), painted);
            }
            // The highlight has to follow the active tab even in frames where the canvas has no
            // base render to show.
            EXPECT_EQ(highlighted_tab(s, p), std::optional<std::size_t>(s.era.active));
        }
        ASSERT_TRUE(s.frames_until([&] { return painted_tab(s) == std::optional<std::size_t>(to); }));
        EXPECT_EQ(highlighted_tab(s, p), std::optional<std::size_t>(to));
    }
}

TEST(TabStrip, TheXOfAnotherTabClosesThatTabAndTheDotShowsUnsavedChanges) {
    TabShell s;
    s.era.open(s.a);
    s.era.open(s.b);
    ASSERT_TRUE(s.frames_until([&] { return s.era.docs[0].opened && s.era.docs[1].opened; }));
    // The tab opened last is active, so the x clicked below belongs to the tab that is not in
    // front.
    ASSERT_EQ(s.era.active, 1u);
    const auto& p = plenk::Palette::dark_set();
    s.frame();
    // The baseline is taken with both drawings unchanged, so the extra accent vertices after the
    // edit come from the dot.
    const int clean = accent_vertices(p);
    plenk::test::add_mark(*s.era.docs[0].doc, "m_a");
    s.frame();
    EXPECT_GT(accent_vertices(p), clean);  // the dot beside a.pdf

    s.click("close:0");
    s.frame();  // the strip's choice is done at the next frame's start
    ASSERT_EQ(s.era.docs.size(), 1u);
    EXPECT_EQ(s.era.docs[0].name, "b.pdf");
    // The active drawing is still b.pdf; its index falls from 1 to 0 because the tab before it is
    // gone.
    EXPECT_EQ(s.era.active, 0u);
    // Its changes are written as it closes.
    ASSERT_TRUE(s.frames_until([&] { return s.era.closing.empty(); }));
    EXPECT_NE(plenk::test::read_text(plenk::sidecar::sidecar_path(s.a)).find("m_a"), std::string::npos);

    // A click on a tab's name makes it the active one.
    s.era.open(s.a);
    // The reopened a.pdf is added at the end, so b.pdf is now tab 0 and the click below changes
    // drawings.
    ASSERT_EQ(s.era.active, 1u);
    s.frame();
    s.click("tab:0");
    EXPECT_EQ(s.era.active, 0u);
}

TEST(TabStrip, SwitchingTabsNeverReusesTheOtherDrawingsItemNumbers) {
    TabShell s;
    s.era.open(s.a);
    s.era.open(s.b);
    ASSERT_TRUE(s.frames_until([&] { return s.era.docs[0].opened && s.era.docs[1].opened; }));
    // The same change count in both: marks in one, none in the other.
    plenk::test::add_mark(*s.era.docs[0].doc, "m_a");
    plenk::test::add_mark(*s.era.docs[0].doc, "m_b");
    for (int i = 0; i < 2; ++i) {
        s.era.docs[1].doc->lock()->edit("Item", [](plenk::TakeoffData& d) { d.categories.emplace_back(); });
    }
    // Equal counts are what gives this test its force: a numbering remembered by change count
    // alone would look current for either drawing.
    ASSERT_EQ(s.era.docs[0].doc->lock()->changes, s.era.docs[1].doc->lock()->changes);
    // The drawing without marks is shown first, so its numbering is the one at hand when the other
    // comes to the front.
    s.era.active = 1;
    s.frame();
    s.frame();
    s.era.active = 0;
    s.frame();
    s.frame();
    ASSERT_TRUE(s.era.canvas.numbering.has_value());
    // The first drawing has two marks and the second none, so a numbering carried over would have
    // 0 entries here.
    EXPECT_EQ(s.era.canvas.numbering->mark_at.size(), 2u);
}

TEST(Menus, ConfirmAllIsOneUndoStepAndDuringADragNone) {
    TabShell s;
    s.era.open(s.a);
    ASSERT_TRUE(s.frames_until([&] { return s.era.docs[0].opened; }));
    auto& doc = *s.era.docs[0].doc;
    doc.lock()->edit("AI marks", [](plenk::TakeoffData& d) {
        for (const char* id : {"m_1", "m_2"}) {
            plenk::Mark m;
            m.id = id;
            m.page = 1;
            m.source = plenk::Source::Ai;
            m.status = plenk::MarkStatus::Pending;
            d.marks.push_back(m);
        }
    });
    const auto steps = doc.lock()->undo_stack.size();
    s.era.run_command(Command::ConfirmAll);
    {
        // The guard lives only in this block, so the document is unlocked again before run_command
        // works on it.
        auto g = doc.lock();
        EXPECT_EQ(g->undo_stack.size(), steps + 1);
        for (const auto& m : g->data.marks) EXPECT_EQ(m.status, plenk::MarkStatus::Confirmed);
        // Undo takes both marks back to pending, which proves the single step covered them and
        // gives the second run something to confirm.
        g->undo();
        EXPECT_EQ(g->data.marks[0].status, plenk::MarkStatus::Pending);
        g->begin_gesture("Move");
    }
    const auto changes = doc.lock()->changes;
    // Read after the gesture has begun, so a step belonging to the gesture itself is not counted
    // against ConfirmAll.
    const auto during = doc.lock()->undo_stack.size();
    s.era.run_command(Command::ConfirmAll);
    auto g = doc.lock();
    EXPECT_EQ(g->undo_stack.size(), during);
    // The change count must still rise, even though the undo stack stays as it was.
    EXPECT_GT(g->changes, changes);
    for (const auto& m : g->data.marks) EXPECT_EQ(m.status, plenk::MarkStatus::Confirmed);
}

TEST(Preferences, TheNameReachesEveryTabAndDoneHandsTheServerPathOver) {
    TabShell s;
    s.era.open(s.a);
    s.era.open(s.b);
    s.era.set_author("Rosa Diaz");
    for (auto& tab : s.era.docs) EXPECT_EQ(tab.doc->lock()->author, "Rosa Diaz");

    // The preferred path is not part of the shell and outlasts it, so the test clears it here and
    // again at its end.
    plenk::models::server::set_preferred({});
    s.era.dialog = plenk::dialog::Preferences{};
    s.frame();
    s.frame();
    // Escape keeps the changes in memory but neither saves nor hands the path over.
    s.era.settings.llama_server = "  /opt/llama/llama-server  ";
    s.era.settings.wheel_zooms = false;
    s.ui.key_down(plenk::test::kEscapeKey, true);
    s.frame();
    s.ui.key_down(plenk::test::kEscapeKey, false);
    s.frame();
    EXPECT_FALSE(s.era.dialog.has_value());
    // The field was filled with a path, yet leaving with Escape must not have passed it on.
    EXPECT_EQ(plenk::models::server::preferred(), std::nullopt);
    EXPECT_FALSE(s.era.settings.wheel_zooms);

    s.era.dialog = plenk::dialog::Preferences{};
    s.frame();
    s.frame();
    // A press on a button of the dialog is no click outside it.
    s.click("Done");
    EXPECT_FALSE(s.era.dialog.has_value());
    // The spaces around the path are dropped when it is handed over, while the settings file keeps
    // the text exactly as typed.
    EXPECT_EQ(plenk::models::server::preferred(), fs::path("/opt/llama/llama-server"));
    const std::string saved = plenk::test::read_text(s.dir.path() / "settings.json");
    EXPECT_NE(saved.find("\"llama_server\": \"  /opt/llama/llama-server  \""), std::string::npos) << saved;
    EXPECT_NE(saved.find("\"wheel_zooms\": false"), std::string::npos);

    // An emptied field is saved empty and leaves the earlier path in place.
    s.era.settings.llama_server.clear();
    // Called directly, without a dialog or a click, since only the handling of the empty field is
    // tested here.
    s.era.preferences_done();
    EXPECT_EQ(plenk::models::server::preferred(), fs::path("/opt/llama/llama-server"));
    EXPECT_NE(plenk::test::read_text(s.dir.path() / "settings.json").find("\"llama_server\": \"\""),
              std::string::npos);
    plenk::models::server::set_preferred({});
}

TEST(Welcome, RecentDrawingsOpenAndMissingOnesAreDimmedAndInert) {
    Shell s;
    const fs::path here = s.drawing("here.pdf");
    // Ten entries in all: a missing file at 0, an existing one at 1 and eight more missing ones.
    // Only eight rows are expected on the screen.
    s.era.settings.recent = {s.dir.path() / "gone.pdf", here};
    for (int i = 0; i < 8; ++i) s.era.settings.recent.push_back(s.dir.path() / ("old-" + std::to_string(i) + ".pdf"));
    s.frame();
    int rows = 0;
    for (const auto& [name, r] : s.era.click_rects) rows += name.starts_with("recent:");
    EXPECT_EQ(rows, 8);
    const auto& p = plenk::Palette::dark_set();
    EXPECT_TRUE(plenk::test::has_colour(plenk::test::window_list("central"), p.faint.packed()));
    s.click("recent:0");
    // A click on the missing file opens no tab and shows no message either.
    EXPECT_TRUE(s.era.docs.empty());
    EXPECT_FALSE(s.era.toast_slot.has_value());
    s.click("recent:1");
    ASSERT_EQ(s.era.docs.size(), 1u);
    EXPECT_EQ(s.era.docs[0].path, here);
    // The opened drawing moves from second place to the front. With the size still 10 below, it
    // was moved and not listed twice.
    EXPECT_EQ(s.era.settings.recent.front(), here);
    // Missing files stay in the list.
    EXPECT_EQ(s.era.settings.recent.size(), 10u);
}

TEST(CompareBar, ShowsOverTheCanvasAndCloseEndsTheComparison) {
    TabShell s;
    s.era.open(s.a);
    // A reference into the list of open drawings, so nothing may be opened or closed while it is
    // in use.
    auto& tab = s.era.docs[0];
    ASSERT_TRUE(s.frames_until([&] { return tab.opened; }));
    tab.start_compare(s.b, 1);
    s.frame();
    ImGuiWindow* bar = ImGui::FindWindowByName("compare-bar");
    ASSERT_NE(bar, nullptr);
    EXPECT_TRUE(bar->Active);
    // The bar is placed against the canvas, 12 from its left edge and with its top 52 above its
    // lower edge; half a unit is allowed for rounding.
    EXPECT_NEAR(bar->Pos.x, tab.canvas_rect.min.x + 12, 0.5);
    EXPECT_NEAR(bar->Pos.y, tab.canvas_rect.max.y - 52, 0.5);
    // Once the overlay arrives the share of changed pixels shows; Overlay switches it off and on again
    // without asking for a new one.
    const bool waited = !tab.compare->overlay;
    const float before = bar->Size.x;
    ASSERT_TRUE(s.frames_until([&] { return tab.compare && tab.compare->overlay; }));
    s.frame();
    // If the overlay was there before the first measurement, that width already included the share
    // and no growth can be expected.
    if (waited) {
        EXPECT_GT(ImGui::FindWindowByName("compare-bar")->Size.x, before + 40);
    }
    // Kept to compare after switching off and on: an equal value shows that the same overlay came
    // back.
    const auto overlay = tab.compare->overlay;
    s.click("compare-overlay");
    EXPECT_FALSE(tab.compare->show_overlay);
    s.click("compare-overlay");
    EXPECT_TRUE(tab.compare->show_overlay);
    EXPECT_EQ(tab.compare->overlay, overlay);
    s.click("compare-close");
    EXPECT_FALSE(tab.compare.has_value());
    s.frame();
    // ImGui keeps a window's record after it is no longer submitted, so the lookup still succeeds
    // and Active tells whether it was drawn.
    EXPECT_FALSE(ImGui::FindWindowByName("compare-bar")->Active);
}

// ---------------------------------------------------------------------------------------------------------------
// What the one canvas had under way when another drawing comes to the front.

constexpr int kEnterKey = 257;

void press_enter(TabShell& s) {
    // ImGui finds Enter through this map, so it must point at the index that is pressed below.
    // Press and release take separate frames so that the press is noticed.
    ImGui::GetIO().KeyMap[ImGuiKey_Enter] = kEnterKey;
    s.ui.key_down(kEnterKey, true);
    s.frame();
    s.ui.key_down(kEnterKey, false);
    s.frame();
}

TEST(Tabs, ADrawingOpenedFromTheRecentMenuStartsWithTheSelectToolAndNothingUnderWay) {
    TabShell s;
    s.era.settings.recent = {s.b};
    s.era.open(s.a);
    ASSERT_TRUE(s.frames_until([&] { return s.era.docs[0].opened; }));
    plenk::OpenDoc& a = s.era.docs[0];
    // L and two clicks on a.pdf, with a takeoff item of a.pdf active.
    s.era.canvas.choose(plenk::Tool::Length, &a);
    // Two points are already enough for a length, so if they survived the change of drawing, Enter
    // would have something to finish.
    s.era.canvas.points = {{0.2, 0.3}, {0.6, 0.3}};
    s.era.canvas.active_item = "c_walls";
    s.era.canvas.pending_callout = std::pair{plenk::Point{0.1, 0.1}, plenk::Point{0.2, 0.2}};

    s.open_menu("File");
    const auto sub = s.rect("Open recent");
    ASSERT_TRUE(sub.has_value());
    s.ui.mouse_at(sub->x + sub->w / 2, sub->y + sub->h / 2);
    // The pointer rests on the entry for several frames so that the submenu opens and its rows
    // have rectangles to click.
    for (int i = 0; i < 4; ++i) s.frame();
    // File ▸ Open recent lists b.pdf second: opening a.pdf put it first.
    s.click("recent-menu:1");
    ASSERT_EQ(s.era.docs.size(), 2u);
    ASSERT_EQ(s.era.active, 1u);
    EXPECT_EQ(s.era.docs[1].path, s.b);
    // Opening a drawing also resets the tool, unlike the plain tab switch in the next test, which
    // keeps it.
    EXPECT_EQ(s.era.canvas.tool, plenk::Tool::Select);
    EXPECT_TRUE(s.era.canvas.points.empty());
    EXPECT_FALSE(s.era.canvas.pending_callout.has_value());
    EXPECT_FALSE(s.era.canvas.drag.has_value());
    EXPECT_FALSE(s.era.canvas.active_item.has_value());

    // Enter finishes nothing: neither drawing gains a length.
    ASSERT_TRUE(s.frames_until([&] { return s.era.docs[1].opened; }));
    press_enter(s);
    EXPECT_TRUE(s.era.docs[0].doc->lock()->data.measurements.empty());
    EXPECT_TRUE(s.era.docs[1].doc->lock()->data.measurements.empty());
}

TEST(Tabs, SwitchingTabsDropsTheShapeInProgressAndEndsTheOtherDrawingsGesture) {
    TabShell s;
    s.era.open(s.a);
    s.era.open(s.b);
    ASSERT_TRUE(s.frames_until([&] { return s.era.docs[0].opened && s.era.docs[1].opened; }));
    // Tab 1 is active, having been opened last, so the shape is begun on the drawing that is then
    // left.
    s.era.canvas.choose(plenk::Tool::Length, &s.era.docs[1]);
    s.era.canvas.points = {{0.2, 0.3}, {0.6, 0.3}};
    s.era.canvas.active_item = "c_walls";
    s.frame();
    s.click("tab:0");
    ASSERT_EQ(s.era.active, 0u);
    EXPECT_TRUE(s.era.canvas.points.empty());
    EXPECT_FALSE(s.era.canvas.active_item.has_value());
    EXPECT_EQ(s.era.canvas.tool, plenk::Tool::Length);  // the tool is the window's, not the drawing's
    // The length tool is still chosen here, so only the dropped points keep Enter from adding a
    // measurement.
    press_enter(s);
    EXPECT_TRUE(s.era.docs[0].doc->lock()->data.measurements.empty());
    EXPECT_TRUE(s.era.docs[1].doc->lock()->data.measurements.empty());

    // A move of a's items under way: switching ends a's gesture, so a's next edit is its own undo step.
    s.era.canvas.drag = plenk::drag::Move{};
    // Set directly in place of a mouse drag: the canvas holds the drag and the document holds the
    // gesture, and the switch has to end both.
    s.era.docs[0].doc->lock()->gesture = true;
    s.era.switch_to(1);
    EXPECT_FALSE(s.era.canvas.drag.has_value());
    EXPECT_FALSE(s.era.docs[0].doc->lock()->gesture);
}

// The constructor does the whole setup, so every test starts with text in the editor that has not
// yet been checked for in the annotation itself.
struct TextInPlace : TabShell {
    // A text box on a.pdf's page 1 being typed into, with b.pdf open beside it.
    TextInPlace() {
        era.open(a);
        era.open(b);
        // A fatal assertion cannot be used in a constructor, so the failure is recorded and
        // construction goes on.
        if (!frames_until([&] { return era.docs[0].opened && era.docs[1].opened; })) ADD_FAILURE() << "not opened";
        // Opening b.pdf brought it to the front, so a.pdf has to be chosen again before its text
        // is edited.
        era.switch_to(0);
        era.docs[0].doc->lock()->edit("Text Box", [](plenk::TakeoffData& d) {
            plenk::Annotation n;
            n.id = "an_note";
            n.page = 1;
            n.kind = plenk::AnnotationKind::Text;
            n.points = {{0.2, 0.2}, {0.6, 0.3}};
            d.annotations.push_back(n);
        });
        era.canvas.choose(plenk::Tool::TextBox, &era.docs[0]);
        era.canvas.start_text_edit(era.docs[0], "an_note");
        // The editor gets two frames to appear and take the keyboard before characters are queued.
        frame();
        frame();
        // The characters are only queued here; the frame that follows reads them into the editor's
        // buffer.
        for (char c : std::string("typed then switched")) ImGui::GetIO().AddInputCharacter(static_cast<unsigned>(c));
        frame();
    }
    // Tells three cases apart: nothing when the drawing has no such annotation, an empty string
    // when it has one without text, and otherwise its text.
    std::optional<std::string> text_in(std::size_t tab) {
        auto g = era.docs[tab].doc->lock();
        for (const auto& n : g->data.annotations) {
            if (n.id == "an_note") return n.text.value_or("");
        }
        return std::nullopt;
    }
};

TEST(TextEditor, TextTypedInPlaceGoesToItsOwnDrawingOnATabSwitch) {
    TextInPlace s;
    // The text must be in the canvas's buffer first, or its arrival in the drawing would not show
    // that the switch moved it there.
    ASSERT_EQ(s.era.canvas.text_buffer, "typed then switched");
    s.click("tab:1");
    EXPECT_EQ(s.era.active, 1u);
    EXPECT_FALSE(s.era.canvas.text_edit.has_value());
    EXPECT_EQ(s.text_in(0), "typed then switched");
    // Nothing, rather than an empty string: the other drawing did not gain the annotation at all.
    EXPECT_EQ(s.text_in(1), std::nullopt);
    s.click("tab:0");
    EXPECT_EQ(s.era.active, 0u);
    EXPECT_EQ(s.text_in(0), "typed then switched");
    {
        auto g = s.era.docs[0].doc->lock();
        // The typed text was entered as an edit of its own, on top of the step that created the
        // box.
        EXPECT_EQ(g->undo_stack.back().label, "Edit text");
    }
    // Saved where it belongs.
    s.era.on_exit();
    EXPECT_NE(plenk::test::read_text(plenk::sidecar::sidecar_path(s.a)).find("typed then switched"), std::string::npos);
    // Both files are read after the same exit, so text written to the wrong drawing would show up
    // here.
    EXPECT_EQ(plenk::test::read_text(plenk::sidecar::sidecar_path(s.b)).find("typed then switched"), std::string::npos);
}

TEST(TextEditor, TextTypedInPlaceIsSavedWhenItsTabClosesAnotherOpensOrTheWindowCloses) {
    {
        // Each block builds a fresh shell, because every way of leaving the editor changes or
        // closes the tabs it started with.
        TextInPlace s;
        s.click("close:0");
        s.frame();
    s.frame();  // the strip's choice is done at the next frame's start
        ASSERT_EQ(s.era.docs.size(), 1u);
        // Written in the background as the tab closes.
        ASSERT_TRUE(s.frames_until([&] { return s.era.closing.empty(); }));
        EXPECT_NE(plenk::test::read_text(plenk::sidecar::sidecar_path(s.a)).find("typed then switched"),
                  std::string::npos);
    }
    {
        TextInPlace s;
        // The x of the other tab: the text stays with a.pdf, which remains open.
        s.click("close:1");
        s.frame();
        ASSERT_EQ(s.era.docs.size(), 1u);
        // The closed tab stood at index 1, so a.pdf keeps index 0.
        EXPECT_EQ(s.text_in(0), "typed then switched");
    }
    {
        TextInPlace s;
        const fs::path c = s.drawing("c.pdf");
        s.era.open(c);
        // No frame is drawn between opening and this check, so open itself has to store the text
        // before the new drawing takes over.
        EXPECT_EQ(s.text_in(0), "typed then switched");
        EXPECT_EQ(s.era.canvas.tool, plenk::Tool::Select);
    }
    {
        TextInPlace s;
        // There is no switch or frame before the exit, so on_exit must both take the text out of
        // the open editor and write it to disk.
        s.era.on_exit();
        EXPECT_NE(plenk::test::read_text(plenk::sidecar::sidecar_path(s.a)).find("typed then switched"),
                  std::string::npos);
    }
}

}  // namespace
