// The toolbar below the menu bar: undo and redo, every canvas tool by group, the snap and badge switches and
// the agent button. What its buttons do is plain state change (tested without a window); the drawing is thin.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <imgui.h>

#include "app/app.hpp"
#include "app/menu_model.hpp"
#include "app/icons.hpp"
#include "app/widgets.hpp"

namespace plenk {

namespace {

// Scales each 8-bit channel to the toolkit's 0 to 1 range, so 255 becomes 1.0 and 51 becomes 0.2.
ImVec4 vec(Rgba c) { return ImVec4(c.r / 255.f, c.g / 255.f, c.b / 255.f, c.a / 255.f); }

// Turns the toolkit's two corner points into a corner and a size, in screen coordinates. It
// describes whichever item was submitted last, so it has to be called right after the button whose
// place is wanted.
Rect last_item() {
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    return {a.x, a.y, b.x - a.x, b.y - a.y};
}

// The row is as high as an icon button; every item is centred on its middle.
constexpr float kRow = 30;
constexpr float kButton = 30;
constexpr float kGap = 2;          // between items
constexpr float kSeparatorGap = 4;  // on each side of a separator
constexpr float kLabelSize = 10.5f;

// One item of the row, left to right.
struct Item {
    // `tool` has a meaning for the kind Tool alone, and `label` for the kind Label alone, where it
    // must not be null because it is measured and drawn as text. Headings carry Tool::Select
    // merely to fill the field before it.
    enum class Kind : std::uint8_t { Undo, Redo, Tool, Separator, Label, Snap, Badges } kind;
    Tool tool = Tool::Select;
    const char* label = nullptr;
};

// Built on the first call and shared from then on. The order matters twice: it is the drawing
// order, and when the window is narrow the items at the end are the first to move into the
// overflow menu. A tool missing from these lists gets no button here.
const std::vector<Item>& row_items() {
    static const std::vector<Item> items = [] {
        using K = Item::Kind;
        std::vector<Item> v{{K::Undo}, {K::Redo}, {K::Separator}, {K::Tool, Tool::Select}, {K::Tool, Tool::Pan},
                            {K::Separator}, {K::Label, Tool::Select, "Measure"}};
        for (Tool t : {Tool::Count, Tool::Length, Tool::Perimeter, Tool::Area, Tool::RectangleArea, Tool::Volume,
                       Tool::Cutout, Tool::Angle, Tool::FollowLine, Tool::Calibrate, Tool::Viewport}) {
            v.push_back({K::Tool, t});
        }
        v.push_back({K::Separator});
        v.push_back({K::Label, Tool::Select, "Markup"});
        for (Tool t : {Tool::TextBox, Tool::Callout, Tool::Cloud, Tool::Rectangle, Tool::Ellipse, Tool::Line,
                       Tool::Arrow, Tool::Polyline, Tool::Polygon, Tool::Highlight, Tool::Pen, Tool::Stamp}) {
            v.push_back({K::Tool, t});
        }
        v.push_back({K::Separator});
        v.push_back({K::Snap});
        v.push_back({K::Badges});
        return v;
    }();
    return items;
}

// The font returned may have another nominal size, so callers also pass kLabelSize when they
// measure and draw. Both steps must use the same font and size, or the layout would drift from
// what is painted.
ImFont* label_font() { return theme::font(theme::Family::Proportional, kLabelSize); }

// These widths have to agree with what `toolbar` draws: a separator is a bar one point wide, a
// heading is measured as it is painted, and everything else is taken to be a square icon button.
float width_of(const Item& item) {
    switch (item.kind) {
    case Item::Kind::Separator: return 1;
    case Item::Kind::Label: return label_font()->CalcTextSizeA(kLabelSize, FLT_MAX, 0, item.label).x;
    default: return kButton;
    }
}

// The space before `item` when it follows `previous`.
float gap_before(const Item& previous, const Item& item) {
    // A separator between two buttons therefore takes 4 + 1 + 4 = 9 points, while two neighbouring
    // buttons stand 2 apart.
    return previous.kind == Item::Kind::Separator || item.kind == Item::Kind::Separator ? kSeparatorGap : kGap;
}

// What a person calls the item (the toolbar's record of where it drew its buttons).
std::string name_of(const Item& item) {
    switch (item.kind) {
    case Item::Kind::Undo: return "Undo";
    case Item::Kind::Redo: return "Redo";
    case Item::Kind::Tool: return std::string(tool_info(item.tool).label);
    case Item::Kind::Snap: return "Snap";
    case Item::Kind::Badges: return "Badges";
    case Item::Kind::Label: return item.label;
    case Item::Kind::Separator: break;
    }
    return {};
}

}  // namespace

// Returns how many leading items to show, trying first without an overflow button and then with
// one. With three widths of 30, gaps of 2 and `more` 30, a room of 94 shows all three. At 93 the
// second pass needs 30 + 2 + 30 = 62 for one item and 94 for two, so just one stays. `gaps` must
// be at least as long as `widths`.
std::size_t toolbar_fit(std::span<const float> widths, std::span<const float> gaps, float room, float more) {
    float x = 0;
    std::size_t all = 0;
    for (; all < widths.size(); ++all) {
        // gaps[i] is the space before item i, so the first entry is not read.
        const float end = x + (all > 0 ? gaps[all] : 0) + widths[all];
        if (end > room) break;
        x = end;
    }
    if (all == widths.size()) return all;
    // Not everything fits: keep what fits beside the overflow button.
    x = 0;
    std::size_t n = 0;
    for (; n < widths.size(); ++n) {
        const float end = x + (n > 0 ? gaps[n] : 0) + widths[n];
        if (end + kGap + more > room) break;
        x = end;
    }
    return n;
}

// Gives a text only when the stack asked about is empty and its cut flag is set; in the other
// cases the caller falls back to its own wording or stays silent. Callers hold the document's
// lock, since the stacks and flags are read here.
std::optional<std::string> history_end(const Document& doc, bool redo) {
    if (redo ? !doc.redo_stack.empty() || !doc.redo_cut : !doc.undo_stack.empty() || !doc.undo_cut) return std::nullopt;
    return redo ? "Nothing to redo: the drawing's pages changed, and the steps undone before that can't be redone"
                : "Nothing to undo: the drawing's pages changed, and the steps before that can't be undone";
}

// The tip names the step at the top of the stack, else why the history ends, else that there is
// nothing. The text is put together while the lock is held and returned as a separate string, so
// the caller needs no lock to show it.
std::string undo_tip(OpenDoc* tab) {
    if (tab) {
        auto g = tab->doc->lock();
        if (!g->undo_stack.empty()) return "Undo " + g->undo_stack.back().label + " (" + menus::keys("\u2318Z") + ")";
        if (auto why = history_end(*g, false)) return *why;
    }
    return "Nothing to undo";
}

std::string redo_tip(OpenDoc* tab) {
    if (tab) {
        auto g = tab->doc->lock();
        if (!g->redo_stack.empty()) return "Redo " + g->redo_stack.back().label + " (" + menus::keys("\u21E7\u2318Z") + ")";
        if (auto why = history_end(*g, true)) return *why;
    }
    return "Nothing to redo";
}

// Two lines: the tool's name with its key in brackets, then its hint.
std::string tool_tip(Tool tool) {
    const ToolInfo& t = tool_info(tool);
    return std::string(t.label) + " (" + t.key + ")\n" + std::string(t.hint);
}

void VavivirEra::choose_tool(Tool tool) {
    OpenDoc* tab = active_doc();
    canvas.choose(tool, tab);
    // This compares positions in the Tool enumeration, so reordering it or adding a tool changes
    // which tools open the right panel. Tools up to and including Stamp do.
    if (static_cast<std::uint8_t>(tool) <= static_cast<std::uint8_t>(Tool::Stamp)) {
        settings.right_panel = true;
        // With something selected the panel stays on its current tab, so picking a tool does not
        // take the selection's view away.
        if (tab && tab->selection.empty()) right_tab = 1;
    }
}

// Runs one step of the history and reports only what did not go smoothly. The outcome is copied
// out of the document under its lock, and the message is composed and shown after the lock's scope
// has ended.
void VavivirEra::undo_redo(bool redo) {
    OpenDoc* tab = active_doc();
    if (!tab) return;
    std::string label;
    std::size_t missed = 0, deleted = 0, orphaned = 0;
    bool took_effect = true;
    std::optional<std::string> ended;
    {
        auto g = tab->doc->lock();
        if (redo ? g->redo() : g->undo()) {
            missed = g->missed;
            deleted = g->deleted;
            orphaned = g->orphaned;
            took_effect = g->took_effect;
            label = g->last_step;
        } else {
            // Nothing to go through: said where the history ends because the drawing's pages changed.
            ended = history_end(*g, redo);
            // An empty history that was not cut needs no message.
            if (!ended) return;
        }
    }
    if (ended) {
        toast(std::move(*ended), false);
        return;
    }
    // A step that met no conflict passes silently.
    if (missed == 0 && deleted == 0 && orphaned == 0) return;
    // Another program changed or deleted some of the step's records (or the takeoff items of its counts and
    // measurements) since: those keep its version.
    const auto items = [](std::size_t n) { return fmt::format("{} {}", n, n == 1 ? "item" : "items"); };
    // A single reason that stopped the whole step reads as a plain sentence without a count, as in
    // "Couldn't undo Move: deleted by another program". With several reasons, or a step done in
    // part, each reason carries its own count. Two deleted and one missed give "2 items deleted by
    // another program; 1 item changed by another program since; kept that program's version".
    const bool one_reason = (missed > 0) + (deleted > 0) + (orphaned > 0) == 1;
    std::vector<std::string> why;
    if (deleted > 0) {
        why.push_back(took_effect || !one_reason ? items(deleted) + " deleted by another program"
                                                 : std::string("deleted by another program"));
    }
    if (orphaned > 0) {
        if (took_effect || !one_reason) {
            why.push_back(fmt::format("{} {} takeoff item deleted by another program", orphaned,
                                      orphaned == 1 ? "item's" : "items'"));
        } else {
            why.push_back(orphaned == 1 ? "its takeoff item was deleted by another program"
                                        : "their takeoff items were deleted by another program");
        }
    }
    if (missed > 0)
        why.push_back(items(missed) + " changed by another program since; kept that program's version");
    const std::string reason = fmt::format("{}", fmt::join(why, "; "));
    toast(took_effect ? fmt::format("{} {} in part: {}", redo ? "Redid" : "Undid", label, reason)
                      : fmt::format("Couldn't {} {}: {}", redo ? "redo" : "undo", label, reason),
          false);
}

void VavivirEra::toggle_snap() {
    settings.snap = !settings.snap;
    settings.save();
}

// The canvas draws from its own flag and the settings keep a copy, so both have to change
// together.
void VavivirEra::toggle_badges() {
    canvas.show_badges = !canvas.show_badges;
    settings.show_badges = canvas.show_badges;
    settings.save();
}

// Works as a switch between tabs: when the agent's tab is showing, a click goes back to tab 0 and
// leaves the panel open. Otherwise it opens the panel on tab 2.
void VavivirEra::agent_button() {
    if (settings.right_panel && right_tab == 2) {
        right_tab = 0;
    } else {
        settings.right_panel = true;
        right_tab = 2;
    }
}

// Lays the row out afresh on each call. The right end is measured first, because the agent button
// and spinner decide how much room the tools get. Then the fitting items are drawn, the rest go
// into the popup, and the right end is drawn last. The lists of drawn and hidden buttons are
// cleared at the start and filled along the way.
void VavivirEra::toolbar() {
    const Palette& p = palette();
    OpenDoc* tab = active_doc();
    toolbar_buttons.clear();
    toolbar_overflow.clear();
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
    const float top = origin.y;

    // Draws one item of the row with its left edge at x and the row's top at y.
    bool close_overflow = false;
    // Serves both the row and the overflow popup, because it draws into whichever window is
    // current. Separators and headings return early, so they are neither clickable nor recorded.
    auto draw = [&](const Item& item, float x, float y) {
        bool clicked = false;
        switch (item.kind) {
        case Item::Kind::Separator:
            ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(x, y + (kRow - 22) * 0.5f),
                                                      ImVec2(x + 1, y + (kRow + 22) * 0.5f), p.border.packed());
            return;
        case Item::Kind::Label: {
            ImFont* f = label_font();
            const float h = f->CalcTextSizeA(kLabelSize, FLT_MAX, 0, item.label).y;
            ImGui::GetWindowDrawList()->AddText(f, kLabelSize, ImVec2(x, std::floor(y + (kRow - h) * 0.5f)),
                                                p.faint.packed(), item.label);
            return;
        }
        case Item::Kind::Undo:
            ImGui::SetCursorScreenPos(ImVec2(x, y));
            // The tip is built before the click is handled, and `undo_tip` has let go of the
            // document's lock by the time `undo_redo` takes it.
            if ((clicked = widgets::icon_button(p, icons::undo_2, undo_tip(tab), false).clicked)) undo_redo(false);
            break;
        case Item::Kind::Redo:
            ImGui::SetCursorScreenPos(ImVec2(x, y));
            if ((clicked = widgets::icon_button(p, icons::redo_2, redo_tip(tab), false).clicked)) undo_redo(true);
            break;
        case Item::Kind::Tool:
            ImGui::SetCursorScreenPos(ImVec2(x, y));
            // The tool's number opens an ID scope of its own, so two tools with the same icon
            // still count as different buttons.
            ImGui::PushID(static_cast<int>(item.tool));
            clicked = widgets::icon_button(p, icons::by_name(tool_info(item.tool).icon), tool_tip(item.tool),
                                           canvas.tool == item.tool)
                          .clicked;
            ImGui::PopID();
            if (clicked) choose_tool(item.tool);
            break;
        case Item::Kind::Snap: {
            const char* tip = settings.snap ? "Snap to drawing lines: on (S) \u00b7 hold Alt to bypass"
                                            : "Snap to drawing lines: off (S)";
            ImGui::SetCursorScreenPos(ImVec2(x, y));
            if ((clicked = widgets::icon_button(p, icons::magnet, tip, settings.snap).clicked)) toggle_snap();
            break;
        }
        case Item::Kind::Badges:
            ImGui::SetCursorScreenPos(ImVec2(x, y));
            clicked = widgets::icon_button(p, icons::hash,
                                           canvas.show_badges ? "Hide number badges" : "Show number badges",
                                           canvas.show_badges)
                          .clicked;
            if (clicked) toggle_badges();
            break;
        }
        close_overflow = close_overflow || clicked;
        // The rectangle belongs to the button just submitted, so no other item may come between
        // the two. Buttons drawn in the popup are recorded as well.
        toolbar_buttons.emplace_back(name_of(item), last_item());
    };

    // The right end, laid out leftwards: the agent button, and left of it the spinner while the agent works.
    const std::string label = std::string(icons::sparkles) + "  AI";
    ImFont* ai_font = theme::font(theme::Family::Semibold, 12.5f);
    const ImVec2 ai_size(std::ceil(ai_font->CalcTextSizeA(12.5f, FLT_MAX, 0, label.c_str()).x) + 20, 28);
    const float ai_x = right - ai_size.x;
    constexpr float kSpinner = 16;
    const bool busy = ai.busy();
    const float spinner_x = ai_x - 8 - kSpinner;
    // With `right` at 1000 and an agent button 50 wide, ai_x is 950 and the row may reach 942.
    // While the agent is busy the spinner starts at 926 and the row ends at 918, so buttons can
    // move into the overflow menu.
    const float row_end = (busy ? spinner_x : ai_x) - 8;

    // The row from the left edge; what does not fit goes into the overflow menu at its end.
    const auto& items = row_items();
    std::vector<float> widths, gaps;
    for (std::size_t i = 0; i < items.size(); ++i) {
        widths.push_back(width_of(items[i]));
        gaps.push_back(i > 0 ? gap_before(items[i - 1], items[i]) : 0);
    }
    std::size_t shown = toolbar_fit(widths, gaps, row_end - origin.x, kButton);
    const bool overflow = shown < items.size();
    // A group's heading or a separator does not end the row.
    while (overflow && shown > 0 && (items[shown - 1].kind == Item::Kind::Separator ||
                                     items[shown - 1].kind == Item::Kind::Label)) {
        // If the cut falls right after the "Measure" heading, both the heading and the separator
        // before it are taken back, and the row ends with the Pan button. The heading then appears
        // in the popup above its tools.
        --shown;
    }
    float x = origin.x;
    for (std::size_t i = 0; i < shown; ++i) {
        // Advances exactly as `toolbar_fit` measured; a different sum here could run into the
        // overflow button.
        if (i > 0) x += gaps[i];
        draw(items[i], x, top);
        x += widths[i];
    }
    if (overflow) {
        bool hidden_tool = false;
        for (std::size_t i = shown; i < items.size(); ++i) {
            if (items[i].kind == Item::Kind::Label || items[i].kind == Item::Kind::Separator) continue;
            toolbar_overflow.push_back(name_of(items[i]));
            hidden_tool = hidden_tool || (items[i].kind == Item::Kind::Tool && items[i].tool == canvas.tool);
        }
        // With no item shown the button starts at the left edge, without a gap.
        x += shown > 0 ? kGap : 0;
        ImGui::SetCursorScreenPos(ImVec2(x, top));
        // Shown as the current choice while the current tool is one of those in the menu.
        if (widgets::icon_button(p, icons::chevrons_right, "More tools", hidden_tool).clicked) {
            ImGui::OpenPopup("toolbar-more");
        }
        const Rect more = last_item();
        toolbar_buttons.emplace_back("More", more);
        // The pivot (1, 0) puts the popup's top right corner 4 points below the button's lower
        // right corner, so it grows leftwards from the button.
        ImGui::SetNextWindowPos(ImVec2(more.x + more.w, more.y + more.h + 4), ImGuiCond_Always, ImVec2(1, 0));
        if (ImGui::BeginPopup("toolbar-more")) {
            // The rest of the row, a group to a line, as the row draws it.
            const ImVec2 start = ImGui::GetCursorScreenPos();
            float px = start.x, py = start.y, widest = 0;
            bool line_empty = true;
            for (std::size_t i = shown; i < items.size(); ++i) {
                if (items[i].kind == Item::Kind::Separator) {
                    // Only a line that holds something is ended, so a leading separator, which the
                    // trimming above can leave, makes no blank line.
                    if (!line_empty) {
                        py += kRow + 4;
                        px = start.x;
                        line_empty = true;
                    }
                    continue;
                }
                if (!line_empty) px += gaps[i];
                draw(items[i], px, py);
                px += widths[i];
                widest = std::max(widest, px - start.x);
                line_empty = false;
            }
            ImGui::SetCursorScreenPos(start);
            // The items were placed at fixed positions, so this one empty item claims their whole
            // area and lets the popup size itself. Two lines make 34 + 30 = 64 points of height.
            ImGui::Dummy(ImVec2(widest, py + kRow - start.y));
            // Has to run between BeginPopup and EndPopup, where the current popup is this one.
            if (close_overflow) ImGui::CloseCurrentPopup();
            ImGui::EndPopup();
        }
    }

    if (busy) {
        ImGui::SetCursorScreenPos(ImVec2(spinner_x, top + (kRow - kSpinner) * 0.5f));
        widgets::spinner(p.accent, kSpinner);
    }
    // The same test as in `agent_button`: the button is filled exactly when a click would leave
    // the agent's tab.
    const bool on = settings.right_panel && right_tab == 2;
    ImGui::SetCursorScreenPos(ImVec2(ai_x, top + (kRow - ai_size.y) * 0.5f));
    ImGui::PushFont(ai_font);
    ImGui::PushStyleColor(ImGuiCol_Text, vec(on ? p.on_accent : p.accent));
    ImGui::PushStyleColor(ImGuiCol_Button, on ? vec(p.accent) : ImVec4(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_Border, vec(p.accent));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 4);
    if (ImGui::Button(label.c_str(), ai_size)) agent_button();
    toolbar_buttons.emplace_back("AI", last_item());
    // The counts must match the two style variables and three colours pushed above, or the style
    // would leak into whatever is drawn next.
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor(3);
    ImGui::PopFont();
    widgets::delayed_tooltip("Ask the drawing agent (" + menus::keys("\u2318J") + ")");
}

}  // namespace plenk
