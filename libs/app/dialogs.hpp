// The one modal dialog of the window: which dialog is open and what the user has typed into it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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

}  // namespace dialog

// The variants in their fixed order; the page-tool confirmation joins them with the page tools.
using Dialog = std::variant<dialog::Calibrate, dialog::NewViewport, dialog::Depth, dialog::Split, dialog::Merge,
                            dialog::Preferences, dialog::Shortcuts, dialog::About>;

// The title shown in the dialog, by variant.
std::string_view dialog_title(const Dialog& d);

// The width of the dialog's content in points.
float dialog_width(const Dialog& d);

}  // namespace plenk
