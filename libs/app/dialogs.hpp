// The one modal dialog of the window: which dialog is open and what the user has typed into it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/canvas_request.hpp"
#include "app/page_action.hpp"
#include "app/recovery.hpp"
#include "core/model.hpp"

namespace plenk {

namespace dialog {

struct Calibrate {
    std::string text;  // typed length
    std::string unit;  // unit used when none is typed
    std::optional<std::string> error;
    Point p1, p2;
    std::uint32_t page = 1;
    bool same_size = false;
};

struct NewViewport {
    std::string name;
    double x = 0, y = 0, w = 0, h = 0;
    std::size_t preset = 5;
    std::uint32_t page = 1;
};

struct Depth {
    std::string id;
    std::string text;
};

struct Split {
    std::string ranges;
    std::optional<std::string> error;
    int mode = 0;  // 0 every N pages, 1 page ranges, 2 by bookmarks
    std::uint32_t per_file = 1;
};

struct Merge {
    std::vector<std::filesystem::path> files;
    std::optional<std::string> error;
};

struct Preferences {};
struct Shortcuts {};
struct About {};
// "Change the PDF file?": a page tool that rewrites the PDF waits here for the user's yes.
struct ConfirmPageTool {
    PageAction action;
};
// "Recovered takeoffs": recovery copies whose drawing is no longer where it was, each to be opened with its drawing
// at its new place or discarded.
struct RecoveredCopies {
    std::vector<recovery::Stray> copies;
    std::optional<std::string> error;
};

}  // namespace dialog

// The variants in their fixed order.
using Dialog = std::variant<dialog::Calibrate, dialog::NewViewport, dialog::Depth, dialog::Split, dialog::Merge,
                            dialog::Preferences, dialog::Shortcuts, dialog::About, dialog::ConfirmPageTool,
                            dialog::RecoveredCopies>;

class OpenDoc;
struct Canvas;

// The dialog a request of the canvas opens, with its first values taken from the active tab (none: no tab).
[[nodiscard]] std::optional<Dialog> dialog_for(const CanvasRequest& request, OpenDoc* tab);

// "Set scale": reads the typed length; a length that does not read or is not above 0 sets the error and
// returns false. Otherwise the page (with `same_size` every page of exactly its size) gets this scale in
// place of its earlier ones as one undo step "Calibrate", the canvas goes back to Select, and true returns.
bool set_scale(dialog::Calibrate& d, OpenDoc* tab, Canvas& canvas);
// "Create viewport": appends the viewport with the chosen preset's scale as one undo step "Viewport".
void create_viewport(const dialog::NewViewport& d, OpenDoc* tab);
// "Set depth": false when the text is not a length; otherwise the measurement gets the depth in the page's
// scale unit as one undo step "Depth" and true returns.
bool set_depth(const dialog::Depth& d, OpenDoc* tab);

// The title shown in the dialog, by variant.
std::string_view dialog_title(const Dialog& d);

// The width of the dialog's content in points.
float dialog_width(const Dialog& d);

}  // namespace plenk
