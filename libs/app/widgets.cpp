/*
 * Draws the shared widgets straight into the current ImGui window. Most reserve their space with
 * an invisible button or a dummy and paint over it through the window's draw list, in screen
 * coordinates read before the item moves the cursor. Text is measured by one helper at an explicit
 * font and size, so layout does not depend on the font pushed. The exceptions are the primary
 * button and the hint, which are toolkit items with pushed styles, and the spaced text, which uses
 * the current font. Nothing is kept between calls: the tabs write the selection back to the
 * caller.
 */
#include "app/widgets.hpp"

#include "core/utf8.hpp"

#include <algorithm>
#include <string>

#include <imgui.h>
#include <imgui_internal.h>

namespace plenk::widgets {

namespace {

ImU32 col(Rgba c) { return c.packed(); }

// Measures without wrapping. Both ends are passed because a string_view need not end in a zero
// byte.
ImVec2 text_size(ImFont* f, float size, std::string_view s) {
    return f->CalcTextSizeA(size, FLT_MAX, 0.0f, s.data(), s.data() + s.size());
}

// One line of text centred in the available width, in `font` at `size` points.
void centred_line(ImFont* f, float size, std::string_view s, Rgba color) {
    ImVec2 sz = text_size(f, size, s);
    float avail = ImGui::GetContentRegionAvail().x;
    ImVec2 pos = ImGui::GetCursorScreenPos();
    pos.x += std::max(0.0f, (avail - sz.x) * 0.5f);
    ImGui::GetWindowDrawList()->AddText(f, size, pos, col(color), s.data(), s.data() + s.size());
    // The draw list leaves the cursor alone, so this dummy takes up the line. It is as wide as the
    // space available, not as the text.
    ImGui::Dummy(ImVec2(avail, sz.y));
}

// A paragraph wrapped to the available width, each line centred.
void centred_wrapped(ImFont* f, float size, std::string_view s, Rgba color) {
    float avail = std::max(1.0f, ImGui::GetContentRegionAvail().x);
    const char* b = s.data();
    const char* e = s.data() + s.size();
    while (b < e) {
        // The toolkit wants a scale, not a size: drawing at 12 from a font of size 24 passes 0.5.
        const char* line_end = f->CalcWordWrapPositionA(size / f->FontSize, b, e, avail);
        // Guarantees progress: a break position equal to `b` would otherwise repeat the loop
        // forever.
        if (line_end == b) ++line_end;
        std::string_view line(b, static_cast<std::size_t>(line_end - b));
        while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
        centred_line(f, size, line, color);
        // The spaces and line breaks at the cut are then skipped, so they neither shift the next
        // line off centre nor give empty lines.
        b = line_end;
        while (b < e && (*b == ' ' || *b == '\n')) ++b;
    }
}

// Vertical space of exactly `h` points before the next item: the toolkit adds its item spacing to a dummy.
void vspace(float h) { ImGui::Dummy(ImVec2(0, std::max(0.0f, h - ImGui::GetStyle().ItemSpacing.y))); }

}  // namespace

// Must be called right after the item it explains, as it reads the toolkit's last item.
void delayed_tooltip(std::string_view text) {
    if (text.empty() || !ImGui::IsItemHovered()) return;
    ImGuiContext& g = *ImGui::GetCurrentContext();
    // A plain label has no id of its own, and the toolkit times the pointer's rest only on items with one: the
    // label is given one for that.
    if (g.LastItemData.ID == 0 &&
        !ImGui::ItemHoverable(g.LastItemData.Rect, ImGui::GetID(text.data(), text.data() + text.size()))) {
        return;
    }
    // The timer counts how long the pointer has stayed on the same item, so moving to another one
    // starts the wait again.
    if (g.HoveredIdTimer < theme::kTooltipDelay) return;
    ImGui::BeginTooltip();
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::EndTooltip();
}

// Draws one character at a time, as the toolkit has no letter spacing. Font and size are the
// current ones, so the caller pushes its font first.
void spaced_text(std::string_view text, float extra, Rgba color) {
    ImFont* f = ImGui::GetFont();
    float size = ImGui::GetFontSize();
    ImVec2 pos = ImGui::GetCursorScreenPos();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    float x = pos.x;
    const char* s = text.data();
    const char* e = s + text.size();
    while (s < e) {
        unsigned int c = 0;
        int n = ImTextCharFromUtf8(&c, s, e);
        // Stops where nothing could be decoded, since `s` would not move on.
        if (n <= 0) break;
        dl->AddText(f, size, ImVec2(x, pos.y), col(color), s, s + n);
        x += text_size(f, size, std::string_view(s, static_cast<std::size_t>(n))).x + extra;
        s += n;
    }
    // The last character has no gap after it: widths 7 and 8 with 0.6 extra advance `x` by 16.2,
    // and the item is 15.6 wide.
    float w = std::max(0.0f, x - pos.x - (text.empty() ? 0.0f : extra));
    ImGui::Dummy(ImVec2(w, size));
}

void empty_state(const Palette& p, std::string_view icon, std::string_view title, std::string_view explanation) {
    vspace(24);
    ImGui::BeginGroup();
    // With zero spacing the dummies of 6 and 2 are the exact gaps. The vspace() calls stay
    // outside, because they subtract the normal spacing.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
    centred_line(theme::font(theme::Family::Icons, 28), 28, icon, p.faint);
    ImGui::Dummy(ImVec2(0, 6));
    centred_line(theme::font(theme::Family::Semibold, 13.5f), 13.5f, title, p.text);
    ImGui::Dummy(ImVec2(0, 2));
    centred_wrapped(theme::font(theme::Family::Proportional, 12), 12, explanation, p.muted);
    ImGui::PopStyleVar();
    ImGui::EndGroup();
    vspace(24);
}

Response icon_button(const Palette& p, std::string_view icon, std::string_view tooltip, bool active) {
    // Icon and tooltip together make the id, so buttons with the same icon stay apart as long as
    // their tooltips differ.
    ImGui::PushID(icon.data(), icon.data() + icon.size());
    ImGui::PushID(tooltip.data(), tooltip.data() + tooltip.size());
    ImVec2 min = ImGui::GetCursorScreenPos();
    Response r;
    r.clicked = ImGui::InvisibleButton("##icon", ImVec2(30, 30));
    r.hovered = ImGui::IsItemHovered();
    ImVec2 max(min.x + 30, min.y + 30);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    Rgba glyph = p.muted;
    if (active) {
        dl->AddRectFilled(min, max, col(p.dark ? rgb(0x3A2218) : rgb(0xFDE7DD)), 4);
        dl->AddRect(min, max, col(p.accent), 4, 0, 1);  // inside the edge: the toolkit insets by half a point
        glyph = p.accent;
    } else if (r.hovered) {
        dl->AddRectFilled(min, max, col(p.hover), 4);
        glyph = p.text;
    }
    ImFont* f = theme::font(theme::Family::Icons, 16);
    ImVec2 sz = text_size(f, 16, icon);
    // Rounded down to whole points: at 100, a glyph 15 wide would start at 107.5 and starts at
    // 107.
    dl->AddText(f, 16, ImVec2(std::floor(min.x + (30 - sz.x) * 0.5f), std::floor(min.y + (30 - sz.y) * 0.5f)),
                col(glyph), icon.data(), icon.data() + icon.size());
    // The button is still the last item here, since draw list calls add none. An item placed in
    // between would take the tooltip.
    delayed_tooltip(tooltip);
    ImGui::PopID();
    ImGui::PopID();
    return r;
}

std::string upper_case(std::string_view text) { return utf8::upper_case(text); }

void section_label(const Palette& p, std::string_view text) {
    const std::string upper = upper_case(text);
    // The pushed font is how spaced_text() gets both its font and its size.
    ImGui::PushFont(theme::font(theme::Family::Semibold, 10.5f));
    spaced_text(upper, 0.6f, p.faint);
    ImGui::PopFont();
}

Response primary_button(const Palette& p, std::string_view text) {
    ImGui::PushFont(theme::font(theme::Family::Semibold, 13));
    ImGui::PushStyleColor(ImGuiCol_Button, ImGui::ColorConvertU32ToFloat4(col(p.accent_fill)));
    // The fill stays the same under the pointer and while pressed.
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImGui::ColorConvertU32ToFloat4(col(p.accent_fill)));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, ImGui::ColorConvertU32ToFloat4(col(p.accent_fill)));
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(col(p.on_accent)));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 4);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0);
    // Makes the button at least 28 high: a font of 13 needs (28 - 13) / 2 = 7.5 above and below.
    // It reads the current font size, so the font must be pushed before.
    float pad_y = std::max(ImGui::GetStyle().FramePadding.y, (28 - ImGui::GetFontSize()) * 0.5f);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(ImGui::GetStyle().FramePadding.x, pad_y));
    // The toolkit's button takes a zero-terminated label, which `text` need not be.
    std::string label(text);
    Response r;
    r.clicked = ImGui::Button(label.c_str());
    r.hovered = ImGui::IsItemHovered();
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor(4);
    ImGui::PopFont();
    return r;
}

Response hint(const Palette& p, std::string_view text) {
    theme::want_glyphs(text);
    ImGui::PushFont(theme::font(theme::Family::Proportional, 12));
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(col(p.faint)));
    // Zero wraps at the right edge of the window's content.
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    ImGui::PopFont();
    // The text is still the last item after the pops. A click is reported when the mouse goes
    // down, while the buttons here report it on release.
    return {.clicked = ImGui::IsItemClicked(), .hovered = ImGui::IsItemHovered()};
}

void tabs(const Palette& p, std::span<const std::pair<std::string_view, std::string_view>> items, std::size_t& selected) {
    const float pad_x = ImGui::GetStyle().FramePadding.x;
    const float height = std::max(32.0f, ImGui::GetFrameHeight());
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // Written to `selected` only after the loop, so the whole row is drawn with one selection and
    // the new tab looks selected from the next frame.
    std::size_t clicked = selected;
    ImGui::PushID("tabs");
    for (std::size_t i = 0; i < items.size(); ++i) {
        const bool sel = i == selected;
        // Each label is measured in the font it is drawn with, so a tab's width can change when it
        // becomes selected.
        ImFont* f = theme::font(sel ? theme::Family::Semibold : theme::Family::Medium, 12.5f);
        std::string label = std::string(items[i].first) + "  " + std::string(items[i].second);
        ImVec2 sz = text_size(f, 12.5f, label);
        if (i > 0) ImGui::SameLine(0, 2);
        ImVec2 min = ImGui::GetCursorScreenPos();
        ImGui::PushID(static_cast<int>(i));
        if (ImGui::InvisibleButton("##tab", ImVec2(sz.x + 2 * pad_x, height))) clicked = i;
        ImGui::PopID();
        ImVec2 max = ImGui::GetItemRectMax();
        dl->AddText(f, 12.5f, ImVec2(std::floor(min.x + pad_x), std::floor(min.y + (height - sz.y) * 0.5f)),
                    col(sel ? p.text : p.muted), label.c_str());
        if (sel) {
            float y = max.y - 1 - 1.25f;
            dl->AddLine(ImVec2(min.x + 8, y), ImVec2(max.x - 8, y), col(p.accent), 2.5f);
        }
    }
    ImGui::PopID();
    selected = clicked;
}

Response swatch(Rgba color, float edge) {
    ImVec2 min = ImGui::GetCursorScreenPos();
    Response r;
    // The colour is the id, so showing the same colour twice in one window needs a different id
    // pushed around each.
    ImGui::PushID(static_cast<int>(color.packed()));
    r.clicked = ImGui::InvisibleButton("##swatch", ImVec2(edge, edge));
    ImGui::PopID();
    r.hovered = ImGui::IsItemHovered();
    ImVec2 max(min.x + edge, min.y + edge);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(min, max, col(color), 3);
    dl->AddRect(min, max, col(Rgba{0, 0, 0, 40}), 3, 0, 1);
    return r;
}

std::string ellipsized(ImFont* font, float size, std::string_view text, float width) {
    theme::want_glyphs(text);
    if (text_size(font, size, text).x <= width) return std::string(text);
    static constexpr std::string_view kEllipsis = "\u2026";
    // Space left for characters once the ellipsis is counted: width 100 and an ellipsis of 10
    // leave 90. It can be negative; then the first character already fails and only the ellipsis
    // remains.
    const float room = width - text_size(font, size, kEllipsis).x;
    // Whole characters only: a cut never falls inside a character's UTF-8 bytes. The toolkit adds up the
    // characters' advances, so the widths of the characters add up to the width of the text.
    std::size_t keep = 0;
    float used = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t next = i;
        utf8::next(text, next);
        used += text_size(font, size, text.substr(i, next - i)).x;
        if (used > room) break;
        // Moves on only after the character was found to fit, so `keep` is always the end of a
        // whole character.
        keep = i = next;
    }
    std::string out(text.substr(0, keep));
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out + std::string(kEllipsis);
}

void spinner(Rgba colour, float size) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(size, size));
    // The inset keeps the stroke of 2 inside the item: for size 16 the radius is 6.5 and the outer
    // edge lies at 7.5 of 8.
    const float r = size * 0.5f - 1.5f;
    const ImVec2 c(at.x + size * 0.5f, at.y + size * 0.5f);
    // Six radians a second, a little over one second a turn. The angle comes from the clock alone,
    // so it moves only while frames are drawn.
    const float t = static_cast<float>(ImGui::GetTime()) * 6.0f;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // The arc spans 4.4 radians, about 252 degrees; the gap is what makes the turning visible.
    dl->PathArcTo(c, r, t, t + 4.4f, 20);
    dl->PathStroke(col(colour), 0, 2.0f);
}

}  // namespace plenk::widgets
