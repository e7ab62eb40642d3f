/*
 * Builds the menu tables, the shortcut list and a few short texts as plain values and keeps
 * nothing between calls. Two flags, whether a drawing is open and whether it is usable, settle
 * each entry's enabled flag at the moment the table is built, so a table goes stale when either
 * changes. `enabled` builds the same tables again and looks a command up in them, which makes the
 * menus the one place that decides what may run. Shortcuts are written with the Mac signs
 * throughout and pass through `keys` before they are shown.
 */
#include "app/menu_model.hpp"

#include <fmt/format.h>

#include "app/canvas.hpp"
#include "app/icons.hpp"
#include "app/platform.hpp"
#include "core/utf8.hpp"

namespace plenk::menus {

// Tries the longest pattern first at each position: shift with command, then command, then shift,
// else one byte is copied. With the label "Ctrl+", "⌘Z / ⇧⌘Z" becomes "Ctrl+Z / Ctrl+Shift+Z";
// testing shift alone first would give "Shift+Ctrl+Z". Other multi-byte characters come through
// whole, because a sign's first byte cannot occur inside another UTF-8 character.
std::string keys(std::string_view mac_keys) {
    static constexpr std::string_view kCommand = "\u2318", kShift = "\u21E7";
    const std::string command = platform::command_key_label();
    std::string out;
    for (std::size_t i = 0; i < mac_keys.size();) {
        const std::string_view rest = mac_keys.substr(i);
        if (rest.starts_with(kShift) && rest.substr(kShift.size()).starts_with(kCommand)) {
            // Shift with the command key: the command key is named first, as this platform writes it.
            out += command + "Shift+";
            i += kShift.size() + kCommand.size();
        } else if (rest.starts_with(kCommand)) {
            // The sign alone (before a space or at the end) names the key without a following "+".
            const bool alone = rest.size() == kCommand.size() || rest[kCommand.size()] == ' ';
            // With the label "Ctrl+", "⌘S" gives "Ctrl+S" but "⌘ click" gives "Ctrl click". A
            // label without a final "+" is used whole in both cases.
            out += alone && command.ends_with('+') ? command.substr(0, command.size() - 1) : command;
            i += kCommand.size();
        } else if (rest.starts_with(kShift)) {
            out += "Shift+";
            i += kShift.size();
        } else {
            out += mac_keys[i++];
        }
    }
    return out;
}

// Length is counted in code points, not bytes, so a cut never falls inside a UTF-8 character. A
// name of 34 comes back with its bytes untouched; one of 35 becomes 33 plus the ellipsis, which is
// again 34.
std::string tab_label(std::string_view name) {
    const std::u32string chars = utf8::decode(name);
    if (chars.size() <= 34) return std::string(name);
    return utf8::encode(std::u32string_view(chars).substr(0, 33)) + "\u2026";
}

// Decoding and encoding again looks redundant, but it is what turns a file name with invalid bytes
// into valid UTF-8 that can be drawn.
std::string file_label(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    return utf8::encode(utf8::decode(name));
}

std::string comparing_text(const std::filesystem::path& other, std::uint32_t page) {
    return "Comparing with " + file_label(other) + " p" + std::to_string(page);
}

std::string changed_text(float fraction) { return fmt::format("{:.1f}% changed", fraction * 100.0); }

namespace {

// The name and shortcut are copied into the entry's text, while `icon` and `tooltip` stay views:
// pass literals or constants that outlive the entry. The shortcut is for display only and binds no
// key here.
Entry item(std::string_view icon, std::string_view name, std::string_view shortcut, bool enabled, Command c,
           std::string_view tooltip = {}) {
    std::string text(name);
    if (!shortcut.empty()) text += "    " + keys(shortcut);
    return Entry{Kind::Item, icon, std::move(text), enabled, c, tooltip};
}

// For entries that stand for no command. Their `command` is a filler, Open, so code that reads it
// must check `kind` first.
Entry special(Kind kind, std::string_view icon = {}, std::string_view text = {}) {
    return Entry{kind, icon, std::string(text), true, Command::Open, {}};
}

}  // namespace

// Both the Export submenu and `enabled` read this list, so an export added here is drawn and
// allowed together.
std::vector<Entry> export_entries(bool drawing_open, bool usable) {
    const bool open = drawing_open && usable;
    return {
        item(icons::file_text, "Marked-up PDF (flattened)\u2026", {}, open, Command::ExportPdf),
        item(icons::image, "Page image with markups (PNG)\u2026", {}, open, Command::ExportPng),
        item(icons::file_spreadsheet, "Markups list (CSV)\u2026", {}, open, Command::ExportMarkupsCsv),
        item(icons::sigma, "Quantity summary (CSV)\u2026", {}, open, Command::ExportSummaryCsv),
        item(icons::download, "Takeoff file (JSON)\u2026", {}, open, Command::ExportJson),
    };
}

// Most entries take `open`, which needs both flags. Close takes `drawing_open` alone, so a drawing
// that failed to open can still be closed; entries given plain true, such as Merge and
// Preferences, work with no drawing at all.
std::vector<Menu> menu_bar(bool drawing_open, bool usable) {
    const bool open = drawing_open && usable;
    const Entry sep = special(Kind::Separator);
    std::vector<Menu> out;
    out.push_back({"File",
                   240,
                   {
                       item(icons::folder_open, "Open\u2026", "\u2318O", true, Command::Open),
                       special(Kind::RecentSubmenu, icons::history, "Open recent"),
                       sep,
                       item(icons::save, "Save takeoff", "\u2318S", open, Command::SaveTakeoff),
                       special(Kind::ExportSubmenu, icons::file_output, "Export"),
                       sep,
                       item(icons::x, "Close", "\u2318W", drawing_open, Command::Close),
                   }});
    out.push_back({"Edit",
                   220,
                   {
                       item(icons::undo_2, "Undo", "\u2318Z", open, Command::Undo),
                       item(icons::redo_2, "Redo", "\u21E7\u2318Z", open, Command::Redo),
                       sep,
                       item(icons::mouse_pointer_2, "Select all on page", "\u2318A", open, Command::SelectAll),
                       item(icons::check, "Confirm all AI marks", {}, open, Command::ConfirmAll),
                       sep,
                       item(icons::settings, "Preferences\u2026", {}, true, Command::Preferences),
                   }});
    out.push_back({"Document",
                   240,
                   {
                       item(icons::rotate_cw, "Rotate pages clockwise", {}, open, Command::Rotate),
                       item(icons::file_plus, "Insert blank page", {}, open, Command::InsertBlank),
                       item(icons::file_input, "Insert pages from PDF\u2026", {}, open, Command::InsertFrom),
                       item(icons::file_output, "Extract pages\u2026", {}, open, Command::Extract),
                       item(icons::file_minus, "Delete pages", {}, open, Command::Delete),
                       sep,
                       item(icons::split, "Split document\u2026", {}, open, Command::Split),
                       item(icons::combine, "Merge PDFs\u2026", {}, true, Command::Merge),
                       sep,
                       item(icons::git_compare_arrows, "Compare revisions\u2026", {}, open, Command::Compare,
                            "Overlay another revision: red = only here, blue = only there"),
                   }});
    out.push_back({"View",
                   220,
                   {
                       special(Kind::PanelChecks),
                       sep,
                       item(icons::maximize, "Fit page", "\u23180", open, Command::FitPage),
                       item(icons::arrow_left_right, "Fit width", {}, open, Command::FitWidth),
                       sep,
                       special(Kind::ThemeChoices),
                   }});
    out.push_back({"Help",
                   0,
                   {
                       item(icons::message_square_text, "Send feedback\u2026", {}, true, Command::Feedback),
                       item(icons::refresh_cw, "Check for updates\u2026", {}, true, Command::CheckUpdates),
                       sep,
                       item(icons::keyboard, "Keyboard shortcuts", "?", true, Command::Shortcuts),
                       item(icons::info, "About Quorbel", {}, true, Command::About),
                   }});
    return out;
}

std::vector<std::pair<std::string, std::string>> shortcut_rows() {
    std::vector<std::pair<std::string, std::string>> rows;
    for (Tool t : {Tool::Select, Tool::Pan, Tool::Count, Tool::Length, Tool::Perimeter, Tool::Area,
                   Tool::RectangleArea, Tool::Volume, Tool::Cutout, Tool::Angle, Tool::FollowLine, Tool::Calibrate,
                   Tool::Viewport}) {
        // Letter and name come from `tool_info`, so a tool whose key changes there shows the new
        // one here.
        rows.emplace_back(std::string(1, tool_info(t).key), std::string(tool_info(t).label));
    }
    // The markup tools in their own order, each with its letter in this row of keys.
    static constexpr std::string_view kMarkupKeys = "TQORENWYJIDM";
    // The position in the string is also the numeric value of the tool: "T" goes with the tool of
    // value 0, "Q" with 1, up to "M" with 11. Reordering the start of the `Tool` enumeration would
    // silently pair letters with the wrong names.
    for (std::size_t i = 0; i < kMarkupKeys.size(); ++i) {
        rows.emplace_back(std::string(1, kMarkupKeys[i]), std::string(tool_info(static_cast<Tool>(i)).label));
    }
    rows.emplace_back();
    static constexpr std::pair<std::string_view, std::string_view> kKeys[] = {
        {"Space", "Pan while held"},
        {"S", "Toggle snapping"},
        {"Shift", "Lock to 0/45/90\u00B0"},
        {"Alt", "Bypass snapping"},
        {"Enter", "Finish shape"},
        {"Backspace", "Remove last point"},
        {"Esc", "Cancel / Select tool"},
        {"Del", "Delete selection"},
        {"\u2318Z / \u21E7\u2318Z", "Undo / Redo"},
        {"\u2318C \u2318V \u2318D", "Copy, paste, duplicate"},
        {"\u2318F", "Search text"},
        {"\u2318J", "Ask the AI"},
        {"PgUp / PgDn", "Previous / next page"},
        {"\u23180", "Fit page"},
    };
    // Only the key column is translated; text without a sign, such as "PgUp / PgDn", passes
    // through unchanged.
    for (const auto& [k, d] : kKeys) rows.emplace_back(keys(k), std::string(d));
    return rows;
}

// A linear search over freshly built tables. For a drawing that is open but not usable, Close
// gives true and Undo false; a command found in no table gives false.
bool enabled(Command command, bool drawing_open, bool usable) {
    for (const auto& e : export_entries(drawing_open, usable)) {
        if (e.command == command) return e.enabled;
    }
    for (const auto& m : menu_bar(drawing_open, usable)) {
        for (const auto& e : m.entries) {
            // The kind test skips separators and submenus, whose filler command would otherwise
            // count as Open.
            if (e.kind == Kind::Item && e.command == command) return e.enabled;
        }
    }
    return false;
}

}  // namespace plenk::menus
