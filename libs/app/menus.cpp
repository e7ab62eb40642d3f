// The menu bar: the program's mark, the menus, one tab per open drawing and the buttons at its right end, and
// what the menu entries do.
#include <algorithm>
#include <cfloat>

#include <imgui.h>

#include "app/app.hpp"
#include "app/dialog_ui.hpp"
#include "app/icons.hpp"
#include "app/platform.hpp"
#include "app/widgets.hpp"

namespace plenk {

using dialog_ui::vec;

namespace {

// Describes whichever item was submitted last, so call it before drawing anything else.
Rect last_rect() {
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    return {a.x, a.y, b.x - a.x, b.y - a.y};
}

// The result serves as the toolkit's label and therefore as the item's ID, so two entries in one
// menu need different texts or an ID of their own.
std::string with_icon(std::string_view icon, std::string_view text) {
    std::string s(icon);
    s += "  ";
    s += text;
    return s;
}

// A text button without a frame until hovered.
bool flat_button(const char* label) {
    ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0, 0, 0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0);
    const bool clicked = ImGui::Button(label);
    ImGui::PopStyleVar();
    ImGui::PopStyleColor();
    return clicked;
}

}  // namespace

// Must directly follow the widget it names, since it records the rectangle of the last item. The
// list is emptied at the start of `menu_bar`, so it holds one frame's rectangles.
void VavivirEra::remember_click(std::string name) { click_rects.emplace_back(std::move(name), last_rect()); }

// Runs one command on the active tab after checking it against the state of this moment, not the
// state the menu was drawn with. Opening a dialog only sets `dialog`, replacing what was there.
void VavivirEra::run_command(menus::Command command) {
    using menus::Command;
    OpenDoc* tab = active_doc();
    // Without a tab the usable flag is passed as true; the first flag is then what turns the
    // drawing's entries off.
    if (!menus::enabled(command, !docs.empty(), !tab || !tab->failed)) return;
    // Entries that act on the drawing need the active tab.
    const bool needs_tab = menus::enabled(command, true) && !menus::enabled(command, false);
    // A command needs the tab when it is enabled with a drawing and disabled without one: Undo
    // does, Merge does not. The cases below that use `tab` without a test rely on this return.
    if (needs_tab && !tab) return;
    switch (command) {
    case Command::Open: open_dialog(); break;
    case Command::SaveTakeoff: tab->save_now(); break;
    case Command::ExportPdf: export_pdf(); break;
    case Command::ExportPng: export_png(); break;
    // The flag picks the table: false writes the markups list, true the quantity summary.
    case Command::ExportMarkupsCsv: export_csv(false); break;
    case Command::ExportSummaryCsv: export_csv(true); break;
    case Command::ExportJson: export_json(); break;
    case Command::Close: close_active(); break;
    case Command::Undo: undo_redo(false); break;
    case Command::Redo: undo_redo(true); break;
    case Command::SelectAll: canvas.select_all(*tab); break;
    case Command::ConfirmAll: {
        // The lock is held to the end of this block, so the undo step, the new statuses and
        // `after_change` happen as one change to the document.
        auto g = tab->doc->lock();
        // The undo step has to be taken before the marks change, or it would hold the confirmed
        // state. During a gesture no step of its own is pushed.
        if (!g->gesture) g->push_undo("Confirm all");
        for (auto& m : g->data.marks) m.status = MarkStatus::Confirmed;
        g->after_change();
        break;
    }
    case Command::Preferences: dialog = dialog::Preferences{}; break;
    case Command::Rotate: page_action(page_action::Rotate{page_list(), 1}); break;
    case Command::InsertBlank: page_action(page_action::InsertBlank{tab->page + 1}); break;
    case Command::InsertFrom: page_action(page_action::InsertFrom{tab->page + 1}); break;
    case Command::Extract: page_action(page_action::Extract{page_list()}); break;
    case Command::Delete: page_action(page_action::Delete{page_list()}); break;
    case Command::Split: page_action(page_action::Split{}); break;
    case Command::Merge: page_action(page_action::Merge{}); break;
    case Command::Compare: {
        const auto chosen = platform::open_files_dialog("Choose the other revision", {"PDF", {"pdf"}}, false);
        // The dialog may have taken a while; the tab list is unchanged, it runs on this thread.
        if (!chosen.empty()) {
            // The tab is fetched again after the dialog, and the comparison starts on the page it
            // shows at that point. An empty choice starts nothing.
            if (OpenDoc* t = active_doc()) t->start_compare(chosen.front(), t->page);
        }
        break;
    }
    case Command::FitPage: fit_page(); break;
    case Command::FitWidth: fit_width(); break;
    case Command::Feedback: send_feedback(); break;
    case Command::CheckUpdates: check_for_updates(); break;
    case Command::Shortcuts: dialog = dialog::Shortcuts{}; break;
    case Command::About: dialog = dialog::About{}; break;
    }
}

// Choosing the current theme returns early, so the settings are not written again. Otherwise the
// choice is saved at once and `applied_dark` is emptied, since it was set under the earlier theme.
void VavivirEra::choose_theme(Theme theme) {
    if (theme == settings.theme) return;
    settings.theme = theme;
    settings.save();
    applied_dark.reset();
}

// Draws the entries of one open menu and, for the Export submenu, calls itself with that list. A
// clicked command is only noted in `chosen` for the caller to run later. Recent drawings, panel
// checkboxes and theme choices have no command and take effect right here.
void VavivirEra::menu_entries(const std::vector<menus::Entry>& entries, std::optional<menus::Command>& chosen) {
    using menus::Kind;
    const Palette& p = palette();
    for (const auto& e : entries) {
        switch (e.kind) {
        case Kind::Separator: ImGui::Separator(); break;
        case Kind::Item:
            // The shortcut argument stays null because the shortcut is already part of the entry's
            // text.
            if (ImGui::MenuItem(with_icon(e.icon, e.text).c_str(), nullptr, false, e.enabled)) chosen = e.command;
            remember_click(e.text);
            // Without this flag a greyed-out entry would not count as hovered and its tooltip
            // would not appear.
            if (!e.tooltip.empty() && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
                widgets::delayed_tooltip(e.tooltip);
            }
            break;
        case Kind::RecentSubmenu:
            if (!ImGui::BeginMenu(with_icon(e.icon, e.text).c_str())) {
                remember_click(e.text);  // while open, the last item is the submenu's window
            } else {
                if (settings.recent.empty()) {
                    ImGui::PushStyleColor(ImGuiCol_Text, vec(p.faint));
                    ImGui::TextUnformatted("Nothing yet");
                    ImGui::PopStyleColor();
                }
                // A copy: opening a drawing reorders the list.
                const auto recent = settings.recent;
                for (std::size_t i = 0; i < recent.size(); ++i) {
                    // Rows are told apart by index, because two recent drawings in different
                    // folders can have the same file name and so the same label.
                    ImGui::PushID(static_cast<int>(i));
                    const bool clicked = ImGui::MenuItem(menus::file_label(recent[i]).c_str());
                    remember_click("recent-menu:" + std::to_string(i));
                    // The path goes through "%s" so that a percent sign in it is not read as a
                    // format.
                    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", recent[i].string().c_str());
                    ImGui::PopID();
                    if (clicked) {
                        ImGui::CloseCurrentPopup();
                        open(recent[i]);
                    }
                }
                ImGui::EndMenu();
            }
            break;
        case Kind::ExportSubmenu:
            // Applies to the next window begun, so it must come before `BeginMenu`: at least 260
            // wide, with no upper limit.
            ImGui::SetNextWindowSizeConstraints(ImVec2(260, 0), ImVec2(FLT_MAX, FLT_MAX));
            if (ImGui::BeginMenu(with_icon(e.icon, e.text).c_str())) {
                menu_entries(menus::export_entries(!docs.empty(), usable_doc() != nullptr), chosen);
                ImGui::EndMenu();
            }
            break;
        case Kind::PanelChecks:
            // The checkboxes write straight into the settings, and unlike a menu item a checkbox
            // leaves the menu open.
            ImGui::Checkbox("Pages panel", &settings.left_panel);
            ImGui::Checkbox("Side panel", &settings.right_panel);
            ImGui::Checkbox("Markups list", &settings.markups_list);
            break;
        case Kind::ThemeChoices: {
            ImGui::PushFont(theme::font(theme::Family::Proportional, 11.5f));
            ImGui::PushStyleColor(ImGuiCol_Text, vec(p.faint));
            ImGui::TextUnformatted("Theme");
            ImGui::PopStyleColor();
            ImGui::PopFont();
            const std::pair<Theme, std::string> choices[] = {
                {Theme::System, std::string(icons::monitor) + " System"},
                {Theme::Light, std::string(icons::sun) + " Light"},
                {Theme::Dark, std::string(icons::moon) + " Dark"},
            };
            for (std::size_t i = 0; i < std::size(choices); ++i) {
                if (i) ImGui::SameLine();
                const auto& [value, label] = choices[i];
                // The explicit size keeps each choice as wide as its text. By default a selectable
                // fills the rest of the row, leaving no room for the next choice beside it.
                if (ImGui::Selectable(label.c_str(), settings.theme == value, 0, ImGui::CalcTextSize(label.c_str()))) {
                    choose_theme(value);
                }
                remember_click(std::string(theme_name(value)));
            }
            break;
        }
        }
    }
}

// Draws one menu name and, while its popup is open, the entries below it. Returns the command
// clicked in this frame, or nothing. `menu_open` says whether any menu of the bar was open before
// the row was drawn.
std::optional<menus::Command> VavivirEra::menu(const menus::Menu& m, bool menu_open) {
    // `menu_bar` builds the same ID to ask which menus are open, so the two must stay alike and be
    // used at the same ID level.
    const std::string popup = "##menu-" + std::string(m.name);
    const std::string label(m.name);
    // Kept in a variable because the colour push and pop must match and the popup may be opened
    // further down.
    const bool was_open = ImGui::IsPopupOpen(popup.c_str());
    if (was_open) ImGui::PushStyleColor(ImGuiCol_Button, ImGui::GetStyleColorVec4(ImGuiCol_ButtonActive));
    const bool clicked = flat_button(label.c_str());
    if (was_open) ImGui::PopStyleColor();
    const Rect r = last_rect();
    click_rects.emplace_back(label, r);
    // While another menu is open, pointing at this one's name opens it instead.
    const bool hover_switch = menu_open && !was_open && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenBlockedByPopup);
    // With File open and the pointer on Edit, `menu_open` is true and Edit's `was_open` false, so
    // Edit opens; being at the same popup level, it replaces File.
    if ((clicked && !was_open) || hover_switch) ImGui::OpenPopup(popup.c_str());
    std::optional<menus::Command> chosen;
    ImGui::SetNextWindowPos(ImVec2(r.x, r.y + r.h));
    if (m.min_width > 0) ImGui::SetNextWindowSizeConstraints(ImVec2(m.min_width, 0), ImVec2(FLT_MAX, FLT_MAX));
    if (ImGui::BeginPopup(popup.c_str())) {
        menu_entries(m.entries, chosen);
        // The command may come from the nested Export list, so the popup of this menu is closed
        // here as well.
        if (chosen) ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
    }
    return chosen;
}

// Lays out the whole row from left to right and keeps clicks on the open button and the menu
// entries until the end. Opening or closing a drawing halfway through would change `docs` while
// the row still depends on it.
void VavivirEra::menu_bar() {
    const Palette& p = palette();
    click_rects.clear();
    const bool drawing_open = !docs.empty();
    const float row_h = ImGui::GetFrameHeight();

    // The mark: the ruler on an accent square.
    {
        const ImVec2 at = ImGui::GetCursorScreenPos();
        // Centres the 20-point square in the row: a row 26 high moves it down by 3. The lower
        // bound of 0 keeps it from starting above a row shorter than 20.
        const ImVec2 a(at.x, at.y + std::max(0.0f, (row_h - 20) / 2));
        ImDrawList* dl = ImGui::GetWindowDrawList();
        dl->AddRectFilled(a, ImVec2(a.x + 20, a.y + 20), p.accent.packed(), 4);
        ImFont* f = theme::font(theme::Family::Icons, 12);
        const ImVec2 gs = f->CalcTextSizeA(12, FLT_MAX, 0, icons::ruler);
        dl->AddText(f, 12, ImVec2(a.x + (20 - gs.x) / 2, a.y + (20 - gs.y) / 2), p.on_accent.packed(), icons::ruler);
        // Shapes added to the draw list take no space in the layout, so an empty item reserves the
        // square's place.
        ImGui::Dummy(ImVec2(20, row_h));
    }
    ImGui::SameLine();
    ImGui::PushFont(theme::font(theme::Family::Semibold, 13.5f));
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("Quorbel");
    ImGui::PopFont();
    ImGui::SameLine(0, 8);

    std::optional<menus::Command> chosen;
    // `usable_doc` is null when nothing is open, hence the first half of the test; a drawing that
    // is open but not usable gives false.
    const auto bar = menus::menu_bar(drawing_open, !drawing_open || usable_doc() != nullptr);
    bool menu_open = false;
    // All menus are asked before any is drawn, so that a name left of the open menu also knows it
    // can take over by hovering.
    for (const auto& m : bar) menu_open |= ImGui::IsPopupOpen(("##menu-" + std::string(m.name)).c_str());
    for (const auto& m : bar) {
        if (auto c = menu(m, menu_open)) chosen = c;
        ImGui::SameLine();
    }

    tab_strip();

    ImGui::PushFont(theme::font(theme::Family::Icons, 14));
    const bool open_clicked = flat_button(icons::plus);
    ImGui::PopFont();
    remember_click("open");
    if (ImGui::IsItemHovered()) widgets::delayed_tooltip("Open drawing (" + menus::keys("\u2318O") + ")");

    menu_bar_right_end();

    // Actions run once the menus have closed and the row is drawn.
    if (open_clicked) open_dialog();
    if (chosen) run_command(*chosen);
}

// Right-aligns its buttons by measuring them first. The width is text plus padding on both sides,
// measured with the font that is pushed later; a different font would shift them off the edge.
void VavivirEra::menu_bar_right_end() {
    const std::string feedback = with_icon(icons::message_square_text, "Feedback");
    const std::string update = with_icon(icons::download, "Update");
    ImFont* font = theme::font(theme::Family::Proportional, 12.5f);
    const ImGuiStyle& style = ImGui::GetStyle();
    auto width = [&](const std::string& s) {
        return font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, s.c_str()).x + style.FramePadding.x * 2;
    };
    const bool show_update =
        updater.update_banner_dismissed && updater.available(settings.skipped_update).has_value();
    const float right = ImGui::GetWindowContentRegionMax().x;
    float x = right - width(feedback);
    // With the right edge at 1000, Feedback 90 wide, Update 80 and spacing 8, x goes from 910 to
    // 822.
    if (show_update) x -= width(update) + style.ItemSpacing.x;
    ImGui::SameLine(std::max(x, ImGui::GetCursorPosX()));
    ImGui::PushFont(font);
    if (show_update) {
        // Clearing the flag also makes `show_update` false from the next frame on, so this button
        // gives way once clicked.
        if (flat_button(update.c_str())) updater.update_banner_dismissed = false;
        remember_click("update");
        if (ImGui::IsItemHovered()) widgets::delayed_tooltip("A new version is available");
        ImGui::SameLine();
    }
    const bool send = flat_button(feedback.c_str());
    remember_click("feedback");
    if (ImGui::IsItemHovered()) {
        widgets::delayed_tooltip("Email the Quorbel team (" + std::string(updates::kFeedbackAddress) + ")");
    }
    ImGui::PopFont();
    if (send) send_feedback();
}

// Draws one tab per drawing but changes nothing in `docs`: a click is left in `strip_action_` for
// `apply_strip_action`, because switching or closing inside the loop could invalidate the tab
// being drawn.
void VavivirEra::tab_strip() {
    const Palette& p = palette();
    std::optional<std::size_t> close;
    ImGui::SameLine(0, 8);
    for (std::size_t i = 0; i < docs.size(); ++i) {
        OpenDoc& tab = docs[i];
        const bool is_active = i == active;
        const bool unsaved = tab.unsaved();
        // Every close button has the same icon as its label, so the index is needed to tell them
        // apart.
        ImGui::PushID(static_cast<int>(i));
        ImDrawList* dl = ImGui::GetWindowDrawList();
        // The background's size is known only after the contents are laid out, so contents go to
        // channel 1 first and the background to channel 0 afterwards; merging puts channel 0
        // underneath.
        dl->ChannelsSplit(2);
        dl->ChannelsSetCurrent(1);
        ImGui::BeginGroup();
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(6, 0));
        ImGui::Dummy(ImVec2(2, 0));  // with the spacing, 8 points of margin on the left
        ImGui::SameLine();
        ImGui::PushFont(theme::font(theme::Family::Icons, 12));
        ImGui::PushStyleColor(ImGuiCol_Text, vec(is_active ? p.accent : p.faint));
        ImGui::AlignTextToFramePadding();
        ImGui::TextUnformatted(icons::file_text);
        ImGui::PopStyleColor();
        ImGui::PopFont();
        ImGui::SameLine();
        const std::string label = menus::tab_label(tab.name);
        theme::want_glyphs(label);
        ImGui::PushFont(theme::font(theme::Family::Proportional, 12.5f));
        ImGui::PushStyleColor(ImGuiCol_Text, vec(is_active ? p.text : p.muted));
        ImGui::TextUnformatted(label.c_str());
        ImGui::PopStyleColor();
        ImGui::PopFont();
        remember_click("tab:" + std::to_string(i));
        // The last item is the name's text, so a click on the file icon or the margin does not
        // select the tab. The document's pointer is stored instead of the index, which could
        // change before the action is applied.
        if (ImGui::IsItemClicked()) strip_action_ = StripAction{tab.doc.get(), false};
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", tab.path.string().c_str());
        if (unsaved) {
            ImGui::SameLine();
            ImGui::PushFont(theme::font(theme::Family::Proportional, 9));
            ImGui::PushStyleColor(ImGuiCol_Text, vec(p.accent));
            ImGui::TextUnformatted("\u25CF");
            ImGui::PopStyleColor();
            ImGui::PopFont();
        }
        ImGui::SameLine();
        ImGui::PushFont(theme::font(theme::Family::Icons, 11));
        ImGui::PushStyleColor(ImGuiCol_Text, vec(p.faint));
        ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0, 0, 0, 0));
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(2, 3));
        ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0);
        if (ImGui::SmallButton(icons::x)) close = i;
        ImGui::PopStyleVar();
        remember_click("close:" + std::to_string(i));
        ImGui::PopStyleVar();
        ImGui::PopStyleColor(2);
        ImGui::PopFont();
        ImGui::SameLine();
        ImGui::Dummy(ImVec2(2, 0));
        ImGui::PopStyleVar();
        ImGui::EndGroup();
        dl->ChannelsSetCurrent(0);
        if (is_active) {
            const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
            dl->AddRectFilled(a, b, p.bg.packed(), 4);
            dl->AddRect(a, b, p.border.packed(), 4, 0, 1);
        }
        dl->ChannelsMerge();
        ImGui::PopID();
        ImGui::SameLine(0, 4);
    }
    // Set after the loop so that closing wins over a selection noted in the same frame.
    if (close) strip_action_ = StripAction{docs[*close].doc.get(), true};
}

// Takes the pending action out before acting, so it runs once. A document no longer in the list is
// ignored.
void VavivirEra::apply_strip_action() {
    const auto action = std::exchange(strip_action_, std::nullopt);
    if (!action) return;
    for (std::size_t i = 0; i < docs.size(); ++i) {
        if (docs[i].doc.get() != action->tab) continue;
        // `close_active` works on the active tab, so the tab to close must be made active first.
        // The loop ends right after, as `docs` may have changed.
        switch_to(i);
        if (action->close) close_active();
        return;
    }
}

}  // namespace plenk
