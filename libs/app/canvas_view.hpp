// The canvas's meeting point with the GUI toolkit: input in, shapes out. Called from the shell's central area.
#pragma once

#include <string_view>

#include "app/canvas.hpp"
#include "app/settings.hpp"

struct ImDrawList;

namespace plenk {

// The toolkit's pointer and keys of this frame; `over_canvas` says no window or popup covers the canvas.
CanvasInput canvas_input(Clock::time_point now, bool over_canvas);
// The size of a text in the toolkit's font of that family and size.
Vec2 measure_text(theme::Family family, float size, std::string_view text);
// Hands the shapes to the draw list in order, clipped to `clip`.
void draw_shapes(ImDrawList* dl, const geom::Shapes& shapes, const ScreenRect& clip);
// One frame of the canvas in the current window (the central area).
// The canvas's right-click menu (opened as the popup "canvas-menu") and the in-place text editor.
void context_menu(Canvas& canvas, OpenDoc& tab, const Palette& palette);
void text_editor(Canvas& canvas, OpenDoc& tab);
// `blocked`: a modal dialog is open; the canvas then takes no pointer or key input.
void canvas_ui(Canvas& canvas, OpenDoc& tab, const Palette& palette, const Settings& settings, Clock::time_point now,
               FrameIO& io, bool blocked = false);

}  // namespace plenk
