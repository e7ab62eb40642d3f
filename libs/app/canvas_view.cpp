// The canvas on the GUI toolkit: the toolkit's input of the frame as a `CanvasInput`, the text sizes of its
// fonts, and the shape list handed to its draw list.
#include "app/canvas_view.hpp"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "app/icons.hpp"

namespace plenk {

bool any_popup_open() { return ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel); }

bool keys_taken_by_widgets() { return ImGui::GetIO().WantTextInput || ImGui::IsAnyItemActive() || any_popup_open(); }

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
    in.text_focus = keys_taken_by_widgets();
    in.enter = pressed(ImGuiKey_Enter) || pressed(ImGuiKey_KeyPadEnter);
    in.backspace = pressed(ImGuiKey_Backspace);
    in.escape = pressed(ImGuiKey_Escape);
    const bool command = io.KeyCtrl || io.KeySuper;
    in.del = pressed(ImGuiKey_Delete) || (pressed(ImGuiKey_Backspace) && !command);
    in.select_all = command && pressed(ImGuiKey_A);
    in.copy = command && pressed(ImGuiKey_C);
    in.cut = command && pressed(ImGuiKey_X);
    in.paste = command && pressed(ImGuiKey_V);
    in.duplicate = command && ImGui::IsKeyPressed('D', false);
    const float step = io.KeyShift ? 10.0f : 1.0f;
    auto arrow = [&](ImGuiKey k) { return key(k) >= 0 && ImGui::IsKeyPressed(key(k), true); };
    in.nudge = {(arrow(ImGuiKey_RightArrow) ? step : 0) - (arrow(ImGuiKey_LeftArrow) ? step : 0),
                (arrow(ImGuiKey_DownArrow) ? step : 0) - (arrow(ImGuiKey_UpArrow) ? step : 0)};
    return in;
}

Vec2 measure_text(theme::Family family, float size, std::string_view text) {
    ImFont* f = theme::font(family, size);
    const ImVec2 s = f->CalcTextSizeA(size, FLT_MAX, 0, text.data(), text.data() + text.size());
    return {s.x, s.y};
}

namespace {

// A box with small rounded corners as eight points: at a radius of a few points the cut corners look the
// same as arcs and cost a fraction of them.
bool small_rounding(float rounding) { return rounding > 0 && rounding <= 3; }

std::array<ImVec2, 8> cut_corners(Vec2 a, Vec2 b, float r) {
    r = std::min({r, (b.x - a.x) / 2, (b.y - a.y) / 2});
    return {ImVec2(a.x + r, a.y), ImVec2(b.x - r, a.y), ImVec2(b.x, a.y + r), ImVec2(b.x, b.y - r),
            ImVec2(b.x - r, b.y), ImVec2(a.x + r, b.y), ImVec2(a.x, b.y - r), ImVec2(a.x, a.y + r)};
}

}  // namespace

namespace {

// Hands the shapes, moved by d, to the draw list at its current clip rectangle. With `marks`, notes the draw
// list's vertex and index counts after each shape.
void emit(ImDrawList* dl, std::span<const geom::Shape> shapes, Vec2 d,
          std::vector<std::pair<unsigned, unsigned>>* marks = nullptr) {
    // Filled shapes without anti-aliased edges: rectangles are axis-aligned and outlines cover the edges of
    // polygons; this halves the cost of thousands of small fills.
    const ImDrawListFlags flags = dl->Flags;
    dl->Flags &= ~ImDrawListFlags_AntiAliasedFill;
    const ImVec2 white_uv = dl->_Data->TexUvWhitePixel;
    auto v = [d](Vec2 p) { return ImVec2(p.x + d.x, p.y + d.y); };
    const bool still = d.x == 0 && d.y == 0;
    std::vector<ImVec2> scratch;
    auto moved = [&](const std::vector<Vec2>& pts) -> const ImVec2* {
        if (still) return reinterpret_cast<const ImVec2*>(pts.data());
        scratch.resize(pts.size());
        std::transform(pts.begin(), pts.end(), scratch.begin(), v);
        return scratch.data();
    };
    for (const geom::Shape& s : shapes) {
        const ImU32 col = s.colour.packed();
        switch (s.kind) {
            case geom::ShapeKind::Segment: dl->AddLine(v(s.a), v(s.b), col, s.width); break;
            case geom::ShapeKind::Path:
                if (s.points.size() >= 2) {
                    dl->AddPolyline(moved(s.points), static_cast<int>(s.points.size()), col,
                                    s.closed ? ImDrawFlags_Closed : ImDrawFlags_None, s.width);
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
            case geom::ShapeKind::Rect:
                // Axis-aligned outlines need no anti-aliasing.
                dl->Flags &= ~ImDrawListFlags_AntiAliasedLines;
                if (small_rounding(s.rounding)) {
                    // As AddRect: the outline runs half a point inside the box.
                    const auto p = cut_corners({s.a.x + d.x + 0.5f, s.a.y + d.y + 0.5f},
                                               {s.b.x + d.x - 0.5f, s.b.y + d.y - 0.5f}, s.rounding);
                    dl->AddPolyline(p.data(), 8, col, ImDrawFlags_Closed, s.width);
                } else {
                    dl->AddRect(v(s.a), v(s.b), col, s.rounding, 0, s.width);
                }
                dl->Flags |= flags & ImDrawListFlags_AntiAliasedLines;
                break;
            case geom::ShapeKind::RectFilled:
                if (small_rounding(s.rounding)) {
                    const auto p = cut_corners({s.a.x + d.x, s.a.y + d.y}, {s.b.x + d.x, s.b.y + d.y}, s.rounding);
                    dl->AddConvexPolyFilled(p.data(), 8, col);
                } else {
                    dl->AddRectFilled(v(s.a), v(s.b), col, s.rounding);
                }
                break;
            case geom::ShapeKind::Circle: dl->AddCircle(v(s.a), s.radius, col, 0, s.width); break;
            case geom::ShapeKind::CircleFilled: dl->AddCircleFilled(v(s.a), s.radius, col); break;
            case geom::ShapeKind::Text: {
                theme::want_glyphs(s.text);
                ImFont* f = theme::font(s.family, s.size);
                const ImVec2 lo = v(s.clip_min), hi = v(s.clip_max);
                const ImVec4 box(lo.x, lo.y, hi.x, hi.y);
                if (s.clipped) dl->PushClipRect(lo, hi, true);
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
        if (marks) marks->emplace_back(static_cast<unsigned>(dl->VtxBuffer.Size), static_cast<unsigned>(dl->IdxBuffer.Size));
    }
    dl->Flags = flags;
}

// Far enough that the toolkit's own culling of text lines and glyphs never drops a kept item.
constexpr float kFar = 1e9f;

}  // namespace

void draw_shapes(ImDrawList* dl, const geom::Shapes& shapes, const ScreenRect& clip, Vec2 offset) {
    dl->PushClipRect(ImVec2(clip.min.x, clip.min.y), ImVec2(clip.max.x, clip.max.y), true);
    emit(dl, shapes, offset);
    dl->PopClipRect();
}

namespace {

// A kept drawing: the toolkit's vertices and indices of a list of shapes at the fraction of their offset, made
// under one far clip rectangle and the font texture, where each shape's vertices and indices begin, and what
// they were made for.
struct KeptList {
    struct Key {
        std::uint64_t generation = 0;
        Vec2 part;
        const ImDrawListSharedData* data = nullptr;
        ImDrawListFlags flags = 0;
        ImTextureID texture = nullptr;
        ImVec2 white_uv;
        float curve_tolerance = 0, circle_error = 0;
        int atlas_width = 0, atlas_height = 0;
        std::uint64_t fonts = 0;
        bool operator==(const Key& o) const {
            return generation == o.generation && fonts == o.fonts && part == o.part && data == o.data && flags == o.flags &&
                   texture == o.texture && white_uv.x == o.white_uv.x && white_uv.y == o.white_uv.y &&
                   curve_tolerance == o.curve_tolerance && circle_error == o.circle_error &&
                   atlas_width == o.atlas_width && atlas_height == o.atlas_height;
        }
    };
    Key key;
    std::unique_ptr<ImDrawList> list;
    // The vertex and index counts before each shape and after the last.
    std::vector<std::pair<unsigned, unsigned>> marks;
    // False when the shapes need more than one clip rectangle or texture (clipped texts, images): they are then
    // drawn afresh every frame.
    bool copyable = false;

    bool holds(const Key& k) const { return list && key == k; }

    void make(ImDrawList* dl, const geom::Shapes& shapes, const Key& k) {
        key = k;
        if (!list || list->_Data != dl->_Data) list = std::make_unique<ImDrawList>(dl->_Data);
        ImDrawList& l = *list;
        l._ResetForNewFrame();
        l.Flags = dl->Flags;
        l.PushClipRect(ImVec2(-kFar, -kFar), ImVec2(kFar, kFar));
        l.PushTextureID(dl->_CmdHeader.TextureId);
        marks.assign(1, {static_cast<unsigned>(l.VtxBuffer.Size), static_cast<unsigned>(l.IdxBuffer.Size)});
        marks.reserve(shapes.size() + 1);
        emit(&l, shapes, k.part, &marks);
        copyable = true;
        for (int i = 0; i < l.CmdBuffer.Size; ++i) {
            const ImDrawCmd& c = l.CmdBuffer[i];
            const unsigned end = i + 1 < l.CmdBuffer.Size ? l.CmdBuffer[i + 1].VtxOffset
                                                          : static_cast<unsigned>(l.VtxBuffer.Size);
            if (c.ElemCount == 0) continue;
            if (c.TextureId != dl->_CmdHeader.TextureId || c.UserCallback || c.ClipRect.x != -kFar ||
                c.ClipRect.z != kFar || end - c.VtxOffset >= (1u << 16)) {
                copyable = false;
            }
        }
    }

    // Appends the kept drawing of the shapes [first, last) moved by d (whole points) to the draw list, one
    // vertex range at a time.
    void append(ImDrawList* dl, std::size_t first, std::size_t last, ImVec2 d) const {
        const auto [v_from, i_from] = marks[first];
        const auto [v_to, i_to] = marks[last];
        if (i_from == i_to) return;
        const ImDrawList& l = *list;
        for (int i = 0; i < l.CmdBuffer.Size;) {
            // The commands that share one vertex range: vertices [base, end), indices from first_idx on.
            const unsigned base = l.CmdBuffer[i].VtxOffset, first_idx = l.CmdBuffer[i].IdxOffset;
            unsigned idx_count = 0;
            int j = i;
            for (; j < l.CmdBuffer.Size && l.CmdBuffer[j].VtxOffset == base; ++j) idx_count += l.CmdBuffer[j].ElemCount;
            const unsigned end =
                j < l.CmdBuffer.Size ? l.CmdBuffer[j].VtxOffset : static_cast<unsigned>(l.VtxBuffer.Size);
            i = j;
            if (first_idx >= i_to) break;
            // The part of the shapes in this range: each shape's indices name its own vertices only.
            const unsigned i0 = std::max(i_from, first_idx), i1 = std::min(i_to, first_idx + idx_count);
            const unsigned v0 = std::max(v_from, base), v1 = std::min(v_to, end);
            if (i0 >= i1 || v0 >= v1) continue;
            const unsigned vtx_count = v1 - v0, idx_count_here = i1 - i0;
            dl->PrimReserve(static_cast<int>(idx_count_here), static_cast<int>(vtx_count));
            const ImDrawVert* from = l.VtxBuffer.Data + v0;
            ImDrawVert* to = dl->_VtxWritePtr;
            for (unsigned k = 0; k < vtx_count; ++k) {
                to[k] = from[k];
                to[k].pos.x += d.x;
                to[k].pos.y += d.y;
            }
            const ImDrawIdx shift = static_cast<ImDrawIdx>(dl->_VtxCurrentIdx - (v0 - base));
            const ImDrawIdx* idx = l.IdxBuffer.Data + i0;
            ImDrawIdx* out = dl->_IdxWritePtr;
            for (unsigned k = 0; k < idx_count_here; ++k) out[k] = static_cast<ImDrawIdx>(idx[k] + shift);
            dl->_VtxWritePtr += vtx_count;
            dl->_IdxWritePtr += idx_count_here;
            dl->_VtxCurrentIdx += vtx_count;
        }
    }
};

}  // namespace

// The kept drawings of the items and of the selected items.
struct ItemsLayer::Kept {
    KeptList items, selected;
    // Items that change frame after frame (a drag moving them) are drawn directly, saving the copy: the
    // previous frame brought new items too, and `direct` are the ones drawn so.
    bool changed_last = false;
    std::optional<KeptList::Key> direct;
};

namespace {

// The picture's items through the toolkit's drawing calls, run by run.
void draw_runs(ImDrawList* dl, const Canvas::Picture& picture, const ScreenRect& clip, Vec2 offset) {
    dl->PushClipRect(ImVec2(clip.min.x, clip.min.y), ImVec2(clip.max.x, clip.max.y), true);
    for (const Canvas::Run& r : picture.runs) {
        const geom::Shapes& list = r.selected ? *picture.selected : *picture.items;
        emit(dl, std::span(list).subspan(r.begin, r.end - r.begin), offset);
    }
    dl->PopClipRect();
}

}  // namespace

ItemsLayer::ItemsLayer() : kept_(std::make_unique<Kept>()) {}
ItemsLayer::~ItemsLayer() = default;

void ItemsLayer::draw(ImDrawList* dl, const Canvas::Picture& picture, const ScreenRect& clip) {
    if (!picture.items) return;
    const Vec2 offset = picture.items_offset;
    const Vec2 whole{std::floor(offset.x), std::floor(offset.y)};
    const Vec2 part{offset.x - whole.x, offset.y - whole.y};
    const ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    auto key_of = [&](std::uint64_t generation) {
        return KeptList::Key{.generation = generation,
                             .part = part,
                             .data = dl->_Data,
                             .flags = dl->Flags,
                             .texture = dl->_CmdHeader.TextureId,
                             .white_uv = dl->_Data->TexUvWhitePixel,
                             .curve_tolerance = dl->_Data->CurveTessellationTol,
                             .circle_error = dl->_Data->CircleSegmentMaxError,
                             .atlas_width = atlas->TexWidth,
                             .atlas_height = atlas->TexHeight,
                             .fonts = theme::fonts_generation()};
    };
    const KeptList::Key key = key_of(picture.items_generation);
    // Items without a generation (painted outside a canvas) are never kept.
    if (key.generation == 0 || !std::isfinite(whole.x) || !std::isfinite(whole.y)) {
        draw_runs(dl, picture, clip, offset);
        return;
    }
    Kept& k = *kept_;
    if (k.items.holds(key)) {
        k.changed_last = false;
    } else if (k.changed_last && !(k.direct && *k.direct == key)) {
        k.direct = key;
        draw_runs(dl, picture, clip, offset);
        return;
    } else {
        k.items.make(dl, *picture.items, key);
        k.changed_last = true;
        k.direct.reset();
    }
    // The selected items, painted anew whenever the selection changes, are few: they are kept the same way.
    bool copyable = k.items.copyable;
    const bool any_selected =
        std::ranges::any_of(picture.runs, [](const Canvas::Run& r) { return r.selected && r.end > r.begin; });
    if (any_selected) {
        const KeptList::Key selected_key = key_of(picture.selected_generation);
        if (!k.selected.holds(selected_key)) k.selected.make(dl, *picture.selected, selected_key);
        copyable = copyable && k.selected.copyable;
    }
    if (!copyable) {
        draw_runs(dl, picture, clip, offset);
        return;
    }
    dl->PushClipRect(ImVec2(clip.min.x, clip.min.y), ImVec2(clip.max.x, clip.max.y), true);
    for (const Canvas::Run& r : picture.runs)
        (r.selected ? k.selected : k.items).append(dl, r.begin, r.end, ImVec2(whole.x, whole.y));
    dl->PopClipRect();
}

namespace {

bool menu_item(std::string_view icon, const std::string& text) {
    return ImGui::MenuItem((std::string(icon) + "  " + text).c_str());
}

}  // namespace

void context_menu(Canvas& canvas, OpenDoc& tab, const Palette& palette) {
    if (!ImGui::BeginPopup("canvas-menu")) return;
    if (!tab.selection.empty()) {
        if (Canvas::any_pending(tab) && menu_item(icons::check, "Confirm")) canvas.confirm_selection(tab);
        if (menu_item(icons::copy, "Copy")) canvas.copy(tab);
        if (menu_item(icons::copy, "Duplicate")) {
            canvas.copy(tab);
            canvas.paste(tab, true);
        }
        std::vector<std::pair<std::string, std::string>> items;
        {
            auto g = tab.doc->lock();
            for (const Category& c : g->data.categories) items.emplace_back(c.id, c.name);
        }
        if (!items.empty() && ImGui::BeginMenu((std::string(icons::tag) + "  Move to item").c_str())) {
            for (std::size_t i = 0; i < items.size(); ++i) {
                ImGui::PushID(static_cast<int>(i));
                if (ImGui::MenuItem(items[i].second.c_str())) canvas.move_selection_to(tab, items[i].first);
                ImGui::PopID();
            }
            ImGui::EndMenu();
        }
        const bool locked = Canvas::any_locked(tab);
        if (menu_item(locked ? icons::lock_open : icons::lock, locked ? "Unlock" : "Lock")) canvas.toggle_lock(tab);
        ImGui::Separator();
        const std::size_t n = tab.selection.size();
        ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(0xF8 / 255.f, 0x71 / 255.f, 0x71 / 255.f, 1));
        if (menu_item(icons::trash_2, n > 1 ? "Delete " + std::to_string(n) + " items" : "Delete ")) {
            canvas.delete_selection(tab);
        }
        ImGui::PopStyleColor();
    } else {
        if (!canvas.clipboard.empty() && menu_item(icons::clipboard_paste, "Paste")) canvas.paste(tab, false);
        if (menu_item(icons::mouse_pointer_2, "Select all on page")) canvas.select_all(tab);
        if (menu_item(icons::maximize, "Fit page")) Canvas::fit_page(tab);
    }
    (void)palette;
    ImGui::EndPopup();
}

void text_editor(Canvas& canvas, OpenDoc& tab) {
    if (!canvas.text_edit) return;
    std::optional<Annotation> a;
    {
        auto g = tab.doc->lock();
        for (const Annotation& x : g->data.annotations) {
            if (x.id == *canvas.text_edit) a = x;
        }
    }
    if (!a) {
        canvas.text_edit.reset();
        canvas.text_buffer.clear();
        return;
    }
    if (a->page != tab.page || a->points.size() < 2) {
        canvas.commit_text(tab);
        return;
    }
    const Vec2 p0 = tab.to_screen(a->points[0].x, a->points[0].y), p1 = tab.to_screen(a->points[1].x, a->points[1].y);
    const Vec2 lo{std::min(p0.x, p1.x), std::min(p0.y, p1.y)};
    const float w = std::abs(p1.x - p0.x), h = std::abs(p1.y - p0.y);
    const float size = std::clamp(tab.zoom * static_cast<float>(a->style.font_size), 8.0f, 48.0f);
    ImGui::SetNextWindowPos(ImVec2(lo.x, lo.y));
    ImGui::Begin("text-edit", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoMove);
    const int rows = std::max(1, static_cast<int>(h / (1.3f * size)));
    ImGui::PushFont(theme::font(theme::Family::Proportional, size));
    const ImGuiIO& io = ImGui::GetIO();
    auto pressed = [&](ImGuiKey k) { return io.KeyMap[k] >= 0 && ImGui::IsKeyPressed(io.KeyMap[k], false); };
    // The toolkit puts the text back as it was when Escape is pressed; Escape here keeps what was typed.
    const std::string typed = canvas.text_buffer;
    // Focus every frame, except while the pointer is down: a click elsewhere takes the focus and commits.
    if (!ImGui::IsMouseDown(ImGuiMouseButton_Left) && !ImGui::IsAnyItemActive()) ImGui::SetKeyboardFocusHere();
    // A field that takes the focus starts with the cursor after the text.
    bool to_end = ImGui::GetActiveID() != ImGui::GetID("##text");
    const auto end_cursor = [](ImGuiInputTextCallbackData* data) {
        bool* pending = static_cast<bool*>(data->UserData);
        if (*pending) {
            data->CursorPos = data->SelectionStart = data->SelectionEnd = data->BufTextLen;
            *pending = false;
        }
        return 0;
    };
    ImGui::InputTextMultiline("##text", &canvas.text_buffer,
                              ImVec2(std::max(72.0f, w - 8), rows * ImGui::GetTextLineHeightWithSpacing() + 8),
                              ImGuiInputTextFlags_CallbackAlways, end_cursor, &to_end);
    if (canvas.text_buffer.empty()) {
        // The toolkit's multi-line field has no hint of its own.
        const ImVec2 at(ImGui::GetItemRectMin().x + ImGui::GetStyle().FramePadding.x,
                        ImGui::GetItemRectMin().y + ImGui::GetStyle().FramePadding.y);
        ImGui::GetWindowDrawList()->AddText(at, ImGui::GetColorU32(ImGuiCol_TextDisabled), "Type a note\u2026");
    }
    const bool escape = pressed(ImGuiKey_Escape);
    if (escape) canvas.text_buffer = typed;
    const bool lost = ImGui::IsItemDeactivated() && !pressed(ImGuiKey_Enter);
    ImGui::PopFont();
    ImGui::End();
    if (escape || lost) canvas.commit_text(tab);
}

void canvas_ui(Canvas& canvas, OpenDoc& tab, const Palette& palette, const Settings& settings, Clock::time_point now,
               FrameIO& io, bool blocked) {
    const ImVec2 a = ImGui::GetWindowPos();
    const ImVec2 b(a.x + ImGui::GetWindowWidth(), a.y + ImGui::GetWindowHeight());
    const ScreenRect r{{a.x, a.y}, {b.x, b.y}};
    if (!(r == tab.canvas_rect)) {
        tab.canvas_rect = r;
        tab.view_changed();
    }
    tab.update_renders(ImGui::GetIO().DisplayFramebufferScale.x, io);

    CanvasInput in = canvas_input(now, ImGui::IsWindowHovered() && !blocked);
    if (blocked) {
        // Behind a dialog the canvas sees the pointer pass by but no button or key.
        const auto pointer = in.pointer;
        in = CanvasInput{.now = now, .pointer = pointer, .over_canvas = false, .blocked = true};
    }
    const PointerResponse response = canvas.gestures.update(in, r);
    canvas.show_badges = settings.show_badges;
    canvas.keys(tab, in);
    canvas.update(tab, in, response, settings.snap, settings.wheel_zooms, io);
    if (canvas.cursor) io.cursor = canvas.cursor;

    if (!blocked && tab.opened && ImGui::IsWindowHovered() && ImGui::IsMouseReleased(ImGuiMouseButton_Right)) {
        ImGui::OpenPopup("canvas-menu");
    }
    context_menu(canvas, tab, palette);
    text_editor(canvas, tab);

    Canvas::Picture picture;
    canvas.paint_picture(tab, CanvasColours::from(palette), in, measure_text, picture, io);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    draw_shapes(dl, picture.under, r);
    if (!canvas.items_layer) canvas.items_layer = std::make_shared<ItemsLayer>();
    canvas.items_layer->draw(dl, picture, r);
    draw_shapes(dl, picture.over, r);
}

}  // namespace plenk
