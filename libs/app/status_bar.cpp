// The status bar at the window's foot, with the page bar at its left end.
#include <cmath>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "app/app.hpp"
#include "app/icons.hpp"
#include "app/item_editors.hpp"
#include "app/menu_model.hpp"
#include "app/status_bar.hpp"
#include "app/widgets.hpp"

namespace plenk {

using theme::Family;

namespace {

// The bar's row is as high as the panel: the icon buttons fill it, everything else is centred in it.
constexpr float kRow = kStatusBarHeight;

void next_item(float gap = 4) { ImGui::SameLine(0, gap); }

void centre(float height) { ImGui::SetCursorPosY(std::floor((kRow - height) * 0.5f)); }

void label(Family family, float size, Rgba colour, std::string_view s) {
    centre(size);
    // Centred on the bar by itself: not moved down to the text of a field earlier on the row.
    ImGui::GetCurrentWindow()->DC.CurrLineTextBaseOffset = 0;
    editors::text(family, size, colour, s);
}

void separator(const Palette& p) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::SetCursorPosY(0);
    const float top = ImGui::GetCursorScreenPos().y;
    ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(at.x, top + 7), ImVec2(at.x + 1, top + kRow - 7),
                                              p.border.packed());
    ImGui::Dummy(ImVec2(1, kRow));
}

// As the toolkit lays a text out: its width rounded up to a whole point.
float width_of(Family family, float size, std::string_view s) {
    return std::floor(theme::font(family, size)->CalcTextSizeA(size, FLT_MAX, 0, s.data(), s.data() + s.size()).x +
                      0.99999f);
}

// The widest a PDF's own page label is shown; a longer one is cut, and shown whole in its tooltip.
constexpr float kPageLabelWidth = 160;

// Gaps: 4 points between items, 8 before the pointer's position and before the right end.
constexpr float kGap = 4, kWideGap = 8;

// The bar's right end in one of its forms (see StatusWidths::tail): its texts and its width with the gap before it.
struct Tail {
    std::string notices, selected, counts, save;
    float width = 0;
};

Tail tail_of(const StatusTexts& st, std::size_t form) {
    Tail t;
    t.counts = form >= 1 ? st.short_counts : st.counts;
    t.save = save_text(st.save, form >= 2);
    t.width = kWideGap + width_of(Family::Proportional, 12, t.counts) + kGap + 1 + kGap +
              width_of(Family::Proportional, 12, t.save);
    if (st.selected > 0) {
        t.selected = fmt::format("{} selected", st.selected);
        t.width += width_of(Family::Proportional, 12, t.selected) + kGap + 1 + kGap;
    }
    if (st.notices > 0) {
        t.notices = notices_text(st.notices, form >= 2);
        t.width += width_of(Family::Proportional, 12, t.notices) + 2 * ImGui::GetStyle().FramePadding.x + kGap + 1 +
                   kGap;
    }
    return t;
}

// The drawing's kept notices in a frameless button; true when it was clicked.
bool notices_button(const Palette& p, const std::string& text) {
    centre(ImGui::GetFrameHeight());
    ImGui::PushFont(theme::font(Family::Proportional, 12));
    ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_Text, editors::vec(p.warning));
    const bool clicked = ImGui::Button(text.c_str());
    ImGui::PopStyleColor(2);
    ImGui::PopFont();
    return clicked;
}

// Hovering the button lists the notices, each wrapped.
void notices_tip(const std::vector<std::string>& notes) {
    if (!ImGui::IsItemHovered() || ImGui::GetCurrentContext()->HoveredIdTimer < theme::kTooltipDelay) return;
    ImGui::BeginTooltip();
    ImGui::PushTextWrapPos(ImGui::GetFontSize() * 36);
    for (const std::string& note : notes) {
        ImGui::TextUnformatted(note.c_str());
        ImGui::Spacing();
    }
    ImGui::TextDisabled("Click to dismiss them.");
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
}

}  // namespace

void VavivirEra::status_bar_ui(FrameIO& io) {
    (void)io;
    // A panel field's gesture also ends while the right panel is hidden.
    editors::settle(right);
    OpenDoc* tab = active_doc();
    if (!tab) return;
    const Palette& p = palette();
    // The panel's margins put the row 3 points down; the bar's items use its whole height.
    ImGui::SetCursorPosY(0);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(4, 0));

    // Page and zoom controls; a drawing without pages (one that failed to open) has no page numbers to show.
    if (tab->page_count() > 0) {
        ImGui::SetCursorPosY(0);
        if (widgets::icon_button(p, icons::chevron_left, "Previous page (PgUp)", false).clicked && tab->page >= 2) {
            tab->go_to_page(tab->page - 1);
        }
        next_item();
        const ImGuiID field = ImGui::GetID("##page-input");
        if (ImGui::GetActiveID() != field) page_input = std::to_string(tab->page);
        centre(ImGui::GetFrameHeight());
        ImGui::SetNextItemWidth(36);
        ImGui::InputText("##page-input", &page_input);
        remember_click("page-field");
        if (ImGui::IsItemDeactivated()) {
            if (auto n = parse_page_number(page_input)) tab->go_to_page(*n);
        }
        next_item();
        label(Family::Proportional, 13, p.muted, fmt::format("/ {}", tab->page_count()));
        next_item();
        ImGui::SetCursorPosY(0);
        if (widgets::icon_button(p, icons::chevron_right, "Next page (PgDn)", false).clicked &&
            tab->page < tab->page_count()) {
            tab->go_to_page(tab->page + 1);
        }
        if (const std::string page_label = tab->page_label(tab->page); !page_label.starts_with("Page ")) {
            next_item();
            const std::string shown =
                widgets::ellipsized(theme::font(Family::Semibold, 12), 12, page_label, kPageLabelWidth);
            label(Family::Semibold, 12, p.text, shown);
            if (shown != page_label) widgets::delayed_tooltip(page_label);
        }
        next_item();
        separator(p);
        next_item();
    }
    ImGui::SetCursorPosY(0);
    if (widgets::icon_button(p, icons::zoom_out, ("Zoom out (" + menus::keys("\u2318\u2212") + ")"), false).clicked) zoom_by(0.8f);
    next_item();
    centre(ImGui::GetFrameHeight());
    ImGui::SetNextItemWidth(76);
    if (ImGui::BeginCombo("##zoom", zoom_text(tab->zoom).c_str())) {
        if (ImGui::Selectable("Fit page")) fit_page();
        if (ImGui::Selectable("Fit width")) fit_width();
        for (int percent : {25, 50, 100, 200, 400, 800}) {
            if (ImGui::Selectable(fmt::format("{}%", percent).c_str())) zoom_by(percent / 100.0f / tab->zoom);
        }
        ImGui::EndCombo();
    }
    next_item();
    ImGui::SetCursorPosY(0);
    if (widgets::icon_button(p, icons::zoom_in, ("Zoom in (" + menus::keys("\u2318=") + ")"), false).clicked) zoom_by(1.25f);
    remember_click("zoom-in");
    next_item();
    ImGui::SetCursorPosY(0);
    if (widgets::icon_button(p, icons::maximize, ("Fit page (" + menus::keys("\u23180") + ")"), false).clicked) fit_page();
    next_item();
    separator(p);

    // The scale where the pointer is and the pointer's position, in what the right end leaves of a narrow bar.
    const StatusTexts st = status_texts(*tab, canvas);
    next_item();
    const std::string no_scale = fmt::format("{} No scale — set one", icons::circle_alert);
    const std::string scale = st.scale ? fmt::format("{} {}", icons::scaling, *st.scale) : std::string();
    StatusWidths widths;
    const float bar_left = ImGui::GetWindowPos().x + kStatusBarMargin;
    widths.room = ImGui::GetWindowWidth() - 2 * kStatusBarMargin;
    widths.controls = ImGui::GetCursorScreenPos().x - bar_left;
    widths.scale = st.scale ? width_of(Family::Proportional, 12, scale)
                            : width_of(Family::Proportional, 12, no_scale) + 2 * ImGui::GetStyle().FramePadding.x;
    if (st.position) widths.position = kWideGap + width_of(Family::Proportional, 11.5f, *st.position);
    for (std::size_t form = 0; form < widths.tail.size(); ++form) widths.tail[form] = tail_of(st, form).width;
    status_fit_ = fit_status(widths);
    const bool cut = status_fit_.scale < widths.scale;
    if (!st.scale) {
        centre(ImGui::GetFrameHeight());
        ImGui::PushFont(theme::font(Family::Proportional, 12));
        ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0, 0, 0, 0));
        ImGui::PushStyleColor(ImGuiCol_Text, editors::vec(p.warning));
        if (ImGui::Button(cut ? fmt::format("{} No scale", icons::circle_alert).c_str() : no_scale.c_str())) {
            settings.right_panel = true;
            right_tab = 0;
        }
        if (cut) widgets::delayed_tooltip("No scale — set one");
        ImGui::PopStyleColor(2);
        ImGui::PopFont();
    } else {
        const std::string shown =
            widgets::ellipsized(theme::font(Family::Proportional, 12), 12, scale, std::max(status_fit_.scale, 1.0f));
        label(Family::Proportional, 12, p.muted, shown);
        if (shown != scale) widgets::delayed_tooltip(*st.scale);
    }
    if (st.position && status_fit_.position) {
        next_item(kWideGap);
        label(Family::Proportional, 11.5f, p.faint, *st.position);
    }
    next_item(kWideGap);
    status_tail_from_ = ImGui::GetCursorScreenPos().x;
    ImGui::PopStyleVar();
}

void VavivirEra::status_bar_tail_ui() {
    shown_save.reset();
    OpenDoc* tab = active_doc();
    if (!tab) return;
    // Laid out once the canvas and the panels made this frame's edits, so that the save state, the counts and the
    // selection shown are those of the drawing as this frame shows it.
    ImGui::Begin("status");
    const Palette& p = palette();
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(4, 0));
    const StatusTexts st = status_texts(*tab, canvas);
    shown_save = st.save;

    // From the right edge: the selection, the counts and the save state, in the form the bar's width chose (the
    // short counts and save state say themselves whole in their tooltips).
    const float right = ImGui::GetWindowPos().x + ImGui::GetWindowWidth() - kStatusBarMargin;
    std::size_t form = status_fit_.tail_form;
    Tail tail = tail_of(st, form);
    // This frame's edits may have lengthened the texts since the left part was laid out.
    while (status_tail_from_ + tail.width - kWideGap > right && form + 1 < StatusWidths{}.tail.size()) {
        tail = tail_of(st, ++form);
    }
    const float x = std::max(status_tail_from_, right - (tail.width - kWideGap));
    ImGui::SetCursorScreenPos(ImVec2(x, ImGui::GetWindowPos().y));
    if (st.notices > 0) {
        // What the drawing told of the user's work stays here once its toast is gone.
        const bool dismissed = notices_button(p, tail.notices);
        remember_click("notices");
        notices_tip(tab->notes);
        if (dismissed) tab->notes.clear();
        next_item();
        separator(p);
        next_item();
    }
    if (st.selected > 0) {
        label(Family::Proportional, 12, p.info, tail.selected);
        next_item();
        separator(p);
        next_item();
    }
    label(Family::Proportional, 12, p.faint, tail.counts);
    if (tail.counts != st.counts) widgets::delayed_tooltip(st.counts);
    next_item();
    separator(p);
    next_item();
    label(Family::Proportional, 12, st.save == SaveState::NotSaved ? p.danger : p.faint, tail.save);
    remember_click("save-state");
    if (st.save != SaveState::Saving && st.save != SaveState::Waiting) {
        widgets::delayed_tooltip(st.save_tip);
    } else if (const std::string whole = save_text(st.save, false); tail.save != whole) {
        widgets::delayed_tooltip(whole);
    }
    ImGui::PopStyleVar();
    ImGui::End();
}

}  // namespace plenk
