// The canvas's meeting point with the GUI toolkit: input in, shapes out. Called from the shell's central area.
#pragma once

#include <memory>
#include <string_view>

#include "app/canvas.hpp"
#include "app/settings.hpp"

struct ImDrawList;

namespace plenk {

// The toolkit's pointer and keys of this frame; `over_canvas` says no window or popup covers the canvas.
CanvasInput canvas_input(Clock::time_point now, bool over_canvas);
// True while a menu or popup is open, at any level.
bool any_popup_open();
// True while a menu or popup is open or a widget is held or edited: the keys then belong to it, never to the
// drawing behind it.
bool keys_taken_by_widgets();
// The size of a text in the toolkit's font of that family and size.
Vec2 measure_text(theme::Family family, float size, std::string_view text);
// Hands the shapes, moved by `offset`, to the draw list in order, clipped to `clip`.
void draw_shapes(ImDrawList* dl, const geom::Shapes& shapes, const ScreenRect& clip, Vec2 offset = {});

// The canvas's items on the draw list. The toolkit's vertices of the items are kept and copied, moved by
// whole points, into the frame's draw list while the items stay the same (the pointer moves, the view
// pans): thousands of items cost a copy instead of going through the toolkit's drawing calls again. The
// items are handed to the toolkit at the fraction of a point of their offset, so that a copy moved by whole
// points has the same vertices (texts on the same pixels) as a fresh drawing.
class ItemsLayer {
public:
    ItemsLayer();
    ~ItemsLayer();
    ItemsLayer(const ItemsLayer&) = delete;
    ItemsLayer& operator=(const ItemsLayer&) = delete;

    // The picture's items, clipped to `clip`.
    void draw(ImDrawList* dl, const Canvas::Picture& picture, const ScreenRect& clip);

private:
    struct Kept;
    std::unique_ptr<Kept> kept_;
};
// One frame of the canvas in the current window (the central area).
// The canvas's right-click menu (opened as the popup "canvas-menu") and the in-place text editor.
void context_menu(Canvas& canvas, OpenDoc& tab, const Palette& palette);
void text_editor(Canvas& canvas, OpenDoc& tab);
// `blocked`: a modal dialog is open; the canvas then takes no pointer or key input.
void canvas_ui(Canvas& canvas, OpenDoc& tab, const Palette& palette, const Settings& settings, Clock::time_point now,
               FrameIO& io, bool blocked = false);

}  // namespace plenk
