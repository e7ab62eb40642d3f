// What the menu bar offers, as data: the menus with their entries, texts, icons and whether each entry can be
// used, and the commands the entries stand for. The menu bar draws these tables; `VavivirEra::run_command`
// performs a command. Nothing here knows the GUI toolkit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plenk::menus {

enum class Command {
    Open,
    SaveTakeoff,
    ExportPdf,
    ExportPng,
    ExportMarkupsCsv,
    ExportSummaryCsv,
    ExportJson,
    Close,
    Undo,
    Redo,
    SelectAll,
    ConfirmAll,
    Preferences,
    Rotate,
    InsertBlank,
    InsertFrom,
    Extract,
    Delete,
    Split,
    Merge,
    Compare,
    FitPage,
    FitWidth,
    Feedback,
    CheckUpdates,
    Shortcuts,
    About,
};

enum class Kind {
    Item,
    Separator,
    RecentSubmenu,  // "Open recent": one entry per recent drawing
    ExportSubmenu,  // "Export": the entries of `export_entries`
    PanelChecks,    // the View menu's three panel checkboxes
    ThemeChoices,   // the View menu's theme label and its three choices
};

struct Entry {
    Kind kind = Kind::Item;
    std::string_view icon;  // the glyph (UTF-8), empty for none
    std::string text;       // the name and, after four spaces, the shortcut
    bool enabled = true;
    Command command = Command::Open;
    std::string_view tooltip;
};

struct Menu {
    std::string_view name;
    float min_width = 0;  // 0: as wide as its entries
    std::vector<Entry> entries;
};

// The menus File, Edit, Document, View and Help in this order, their entries enabled as far as they can be
// used with or without an open drawing. A drawing whose PDF could not be opened (`usable` false) takes no input
// that would write: of the entries that act on it only Close is enabled.
std::vector<Menu> menu_bar(bool drawing_open, bool usable = true);

// The entries of File ▸ Export; each needs an open drawing whose PDF opened.
std::vector<Entry> export_entries(bool drawing_open, bool usable = true);

// Whether the entry of `command` can be used with or without an open drawing.
bool enabled(Command command, bool drawing_open, bool usable = true);

// A shortcut in this platform's words: the command key sign becomes the platform's command key label
// ("Ctrl+" here) and the shift sign "Shift+" ("⇧⌘Z" reads "Ctrl+Shift+Z" here).
std::string keys(std::string_view mac_keys);

// A tab's name as the tab strip shows it: more than 34 characters are cut to 33 and "…".
std::string tab_label(std::string_view name);

// The text of a recent drawing: the path's last component as text (invalid UTF-8 replaced), empty when the
// path has none.
std::string file_label(const std::filesystem::path& path);

inline constexpr std::size_t kRecentShown = 8;  // rows of the welcome screen

// The Keyboard shortcuts dialog's rows, key and description: the tools with their letters, an empty row, then
// the other keys in this platform's words.
std::vector<std::pair<std::string, std::string>> shortcut_rows();

// The compare bar's texts: "Comparing with {name} p{page}" (the other revision's file name, empty when the
// path has none) and "{percent}% changed" with one decimal.
std::string comparing_text(const std::filesystem::path& other, std::uint32_t page);
std::string changed_text(float fraction);

// The About dialog's licence line and the maker's web site.
inline constexpr std::string_view kLicences =
    "Quorbel: MIT License \u00B7 PDFium: BSD-3-Clause \u00B7 Inter fonts: SIL Open Font License 1.1 \u00B7 "
    "Lucide icons: ISC License";
inline constexpr std::string_view kMakerSite = "https://velkast.com";

}  // namespace plenk::menus
