// Small shared widgets that give the panels, dialogs and the agent panel one look. Each draws at once into
// the current window and keeps no state between frames.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "app/theme.hpp"

struct ImFont;

namespace plenk::widgets {

// What the toolkit reports about an interactive widget in this frame.
struct Response {
    bool clicked = false;
    bool hovered = false;
};

// A centred block for an empty list or panel: the icon, the title and an explanation.
void empty_state(const Palette& p, std::string_view icon, std::string_view title, std::string_view explanation);

// A 30 x 30 point button showing one icon; `active` marks it as the current choice.
Response icon_button(const Palette& p, std::string_view icon, std::string_view tooltip, bool active);

// A small upper-case heading.
void section_label(const Palette& p, std::string_view text);

// `text` in upper case, letters beyond ASCII included; bytes that are no UTF-8 stay as they are.
std::string upper_case(std::string_view text);

// The accent-filled button of a main action.
Response primary_button(const Palette& p, std::string_view text);

// A small faint note; wraps like a label.
Response hint(const Palette& p, std::string_view text);

// A row of tabs, each an icon glyph and a label; `selected` is read and, on a click, written.
void tabs(const Palette& p, std::span<const std::pair<std::string_view, std::string_view>> items, std::size_t& selected);

// A small filled square of `color`, `edge` points wide.
Response swatch(Rgba color, float edge);

// Shows `text` as a tooltip once the pointer has rested on the last item for the theme's delay.
void delayed_tooltip(std::string_view text);

// Draws `text` with `extra` points between letters at the cursor, as one item; the text's width and height.
void spaced_text(std::string_view text, float extra, Rgba color);

// `text` as drawn in `font` at `size` points, cut with an ellipsis between two characters so that it is at most
// `width` points wide; the whole text when it fits, the ellipsis alone when not even one character does.
std::string ellipsized(ImFont* font, float size, std::string_view text, float width);

// A turning arc `size` points across at the cursor, laid out as one item of that size.
void spinner(Rgba colour, float size);

}  // namespace plenk::widgets
