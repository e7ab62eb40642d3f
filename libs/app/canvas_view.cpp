// The canvas on the GUI toolkit: the toolkit's input of the frame as a `CanvasInput`, the text sizes of its
// fonts, and the shape list handed to its draw list.
#include "app/canvas_view.hpp"

#include <cfloat>
#include <cstdint>

#include <imgui.h>

namespace plenk {

CanvasInput canvas_input(Clock::time_point now, bool over_canvas) {
    const ImGuiIO& io = ImGui::GetIO();
    CanvasInput in;
    in.now = now;
    if (ImGui::IsMousePosValid()) in.pointer = Vec2{io.MousePos.x, io.MousePos.y};
    in.primary = io.MouseDown[0];
    in.secondary = io.MouseDown[1];
    in.middle = io.MouseDown[2];
    in.over_canvas = over_canvas;
    in.mods = {.alt = io.KeyAlt, .ctrl = io.KeyCtrl, .shift = io.KeyShift, .command = io.KeySuper};
    // The toolkit gives wheel notches: the command key (or Ctrl) with the wheel zooms, Shift turns the
    // vertical wheel into a horizontal scroll.
    if ((io.KeyCtrl || io.KeySuper) && io.MouseWheel != 0) {
        in.zoom_factor = wheel_zoom_factor(io.MouseWheel * kWheelNotch);
    } else {
        in.scroll = {io.MouseWheelH * kWheelNotch, io.MouseWheel * kWheelNotch};
        if (io.KeyShift && io.MouseWheelH == 0) in.scroll = {in.scroll.y, 0};
    }
    auto key = [&](ImGuiKey k) { return io.KeyMap[k] >= 0 ? io.KeyMap[k] : -1; };
    auto down = [&](ImGuiKey k) { return key(k) >= 0 && ImGui::IsKeyDown(key(k)); };
    auto pressed = [&](ImGuiKey k) { return key(k) >= 0 && ImGui::IsKeyPressed(key(k), false); };
    in.space = down(ImGuiKey_Space);
    in.text_focus = io.WantTextInput;
    in.enter = pressed(ImGuiKey_Enter) || pressed(ImGuiKey_KeyPadEnter);
    in.backspace = pressed(ImGuiKey_Backspace);
    in.escape = pressed(ImGuiKey_Escape);
    return in;
}

Vec2 measure_text(theme::Family family, float size, std::string_view text) {
    ImFont* f = theme::font(family, size);
    const ImVec2 s = f->CalcTextSizeA(size, FLT_MAX, 0, text.data(), text.data() + text.size());
    return {s.x, s.y};
}

void draw_shapes(ImDrawList* dl, const geom::Shapes& shapes, const ScreenRect& clip) {
    dl->PushClipRect(ImVec2(clip.min.x, clip.min.y), ImVec2(clip.max.x, clip.max.y), true);
    const ImVec2 white_uv = ImGui::GetFontTexUvWhitePixel();
    auto v = [](Vec2 p) { return ImVec2(p.x, p.y); };
    for (const geom::Shape& s : shapes) {
        const ImU32 col = s.colour.packed();
        switch (s.kind) {
            case geom::ShapeKind::Segment: dl->AddLine(v(s.a), v(s.b), col, s.width); break;
            case geom::ShapeKind::Path:
                if (s.points.size() >= 2) {
                    dl->AddPolyline(reinterpret_cast<const ImVec2*>(s.points.data()), static_cast<int>(s.points.size()),
                                    col, s.closed ? ImDrawFlags_Closed : ImDrawFlags_None, s.width);
                }
                break;
            case geom::ShapeKind::Mesh: {
                // Chunks below the 16-bit index limit; the draw list starts a new vertex range when needed.
                constexpr std::size_t kChunk = 30000;
                for (std::size_t at = 0; at < s.points.size(); at += kChunk) {
                    const std::size_t n = std::min(kChunk, s.points.size() - at);
                    dl->PrimReserve(static_cast<int>(n), static_cast<int>(n));
                    for (std::size_t i = 0; i < n; ++i) dl->PrimVtx(v(s.points[at + i]), white_uv, col);
                }
                break;
            }
            case geom::ShapeKind::Rect: dl->AddRect(v(s.a), v(s.b), col, s.rounding, 0, s.width); break;
            case geom::ShapeKind::RectFilled: dl->AddRectFilled(v(s.a), v(s.b), col, s.rounding); break;
            case geom::ShapeKind::Circle: dl->AddCircle(v(s.a), s.radius, col, 0, s.width); break;
            case geom::ShapeKind::CircleFilled: dl->AddCircleFilled(v(s.a), s.radius, col); break;
            case geom::ShapeKind::Text: {
                ImFont* f = theme::font(s.family, s.size);
                const ImVec4 box(s.clip_min.x, s.clip_min.y, s.clip_max.x, s.clip_max.y);
                if (s.clipped) dl->PushClipRect(v(s.clip_min), v(s.clip_max), true);
                dl->AddText(f, s.size, v(s.a), col, s.text.data(), s.text.data() + s.text.size(), s.wrap,
                            s.clipped ? &box : nullptr);
                if (s.clipped) dl->PopClipRect();
                break;
            }
            case geom::ShapeKind::Image:
                dl->AddImage(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(s.texture)), v(s.a), v(s.b),
                             ImVec2(0, 0), ImVec2(1, 1), col);
                break;
        }
    }
    dl->PopClipRect();
}

void canvas_ui(Canvas& canvas, OpenDoc& tab, const Palette& palette, const Settings& settings, Clock::time_point now,
               FrameIO& io) {
    const ImVec2 a = ImGui::GetWindowPos();
    const ImVec2 b(a.x + ImGui::GetWindowWidth(), a.y + ImGui::GetWindowHeight());
    const ScreenRect r{{a.x, a.y}, {b.x, b.y}};
    if (!(r == tab.canvas_rect)) {
        tab.canvas_rect = r;
        tab.view_changed();
    }
    tab.update_renders(ImGui::GetIO().DisplayFramebufferScale.x, io);

    const CanvasInput in = canvas_input(now, ImGui::IsWindowHovered());
    const PointerResponse response = canvas.gestures.update(in, r);
    canvas.show_badges = settings.show_badges;
    if (in.escape && !in.text_focus && tab.opened) canvas.escape(&tab);
    canvas.update(tab, in, response, settings.snap, settings.wheel_zooms, io);
    if (canvas.cursor) io.cursor = canvas.cursor;

    geom::Shapes shapes;
    canvas.paint(tab, CanvasColours::from(palette), in, measure_text, shapes, io);
    draw_shapes(ImGui::GetWindowDrawList(), shapes, r);
}

}  // namespace plenk
