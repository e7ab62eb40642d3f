// What the status bar and the page bar at the window's foot show and do, apart from drawing: the scale under
// the pointer, the pointer's real position, the save state, the counts on the page, the page field and the
// zoom menu.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/canvas.hpp"
#include "app/docstate.hpp"

namespace plenk {

// How long the file work waits for another program's lock before the status bar says so.
inline constexpr std::chrono::milliseconds kLockWaitShown{600};

// Waiting: a save has waited more than a moment for another program to release the drawing.
enum class SaveState : std::uint8_t { Saved, Saving, NotSaved, Waiting };

struct StatusTexts {
    std::optional<std::string> scale;     // the scale's description; none: the page has no scale there
    std::optional<std::string> position;  // "x 12.50 ft  y 3.25 ft" while the pointer is over the page
    SaveState save = SaveState::Saved;
    std::string save_tip;                 // the error, or where the takeoff file is
    std::string counts;                   // "{marks} counts · {measurements} measurements · {annotations} markups on this page"
    std::string short_counts;             // the same numbers, each beside the icon of its tool
    std::size_t selected = 0;
    std::size_t notices = 0;              // what the drawing told of the user's work, kept (`OpenDoc::notes`)
};

// The button of the drawing's kept notices: "{icon} 2 notices"; `short_form`: "{icon} 2".
std::string notices_text(std::size_t n, bool short_form);

// The save state as the status bar says it; `short_form` for a narrow bar ("Waiting…" in place of the whole sentence,
// which then is the tooltip).
std::string save_text(SaveState state, bool short_form);

// The widths of the status bar's parts in points.
struct StatusWidths {
    float room = 0;      // the bar's inner width
    float controls = 0;  // the page and zoom controls before the scale, with the gap after them
    float scale = 0;     // the scale's text or button
    float position = 0;  // the pointer's position with the gap before it; 0 when it is not shown
    // The right end with the gap before it: in full, with the short counts, with the short save state as well.
    std::array<float, 3> tail{};
};

// How the parts fit into the bar. While they do not, the counts take their short form, then the save state, then the
// pointer's position goes, and last the scale's text is cut to what is left (to kMinScaleText at the least).
struct StatusFit {
    std::size_t tail_form = 0;  // index into StatusWidths::tail
    bool position = true;
    float scale = 0;  // the width the scale's text may take
    bool operator==(const StatusFit&) const = default;
};
inline constexpr float kMinScaleText = 60;
StatusFit fit_status(const StatusWidths& w);

// Read fresh for the active tab, each part under one short lock of the document.
StatusTexts status_texts(OpenDoc& tab, const Canvas& canvas);

// The page field's text as a page number: digits with one optional "+", blanks around; none otherwise or
// when it does not fit 32 bits.
std::optional<std::uint32_t> parse_page_number(std::string_view text);

// The zoom menu's closed text: "100%".
std::string zoom_text(float zoom);

}  // namespace plenk
