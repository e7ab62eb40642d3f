// The window-wide keyboard: shortcuts and tool letters.
//
// Keys are read from the toolkit's input of this frame. A shortcut that was handled is taken out of the
// frame's input, so that a widget laid out later (the canvas's own keys, a text field) does not act on it a
// second time. Nothing here acts while the modal dialog, a menu or a popup is open or page work runs: they have
// the keys.
#include <algorithm>
#include <array>
#include <cctype>
#include <limits>

#include <imgui.h>
#include <imgui_internal.h>

#include "app/app.hpp"
#include "app/canvas_view.hpp"

namespace plenk {

namespace {

// Key codes of the window system for keys the toolkit has no name for (letters and digits are their ASCII
// upper-case codes; these three are the window system's codes for "=", "-" and the keypad's "+" and "-").
constexpr int kEqual = 61, kMinus = 45, kKeypadAdd = 334, kKeypadSubtract = 333;

int named(ImGuiKey k) { return ImGui::GetIO().KeyMap[k]; }

bool pressed(int code) {
    if (code < 0 || code >= static_cast<int>(IM_ARRAYSIZE(ImGuiIO::KeysDown))) return false;
    return ImGui::IsKeyPressed(code, false);
}

// Takes the key's press out of this frame, so later widgets see it held but not pressed.
void consume(int code) {
    if (code < 0 || code >= static_cast<int>(IM_ARRAYSIZE(ImGuiIO::KeysDown))) return;
    ImGuiIO& io = ImGui::GetIO();
    if (io.KeysDownDuration[code] == 0.0f) io.KeysDownDuration[code] = std::numeric_limits<float>::min();
}

// Every key pressed this frame is taken out, and the typed text with it.
void consume_all() {
    for (int k = 0; k < static_cast<int>(IM_ARRAYSIZE(ImGuiIO::KeysDown)); ++k) consume(k);
    ImGui::GetIO().InputQueueCharacters.resize(0);
}

// Command + key (Shift and Alt not looked at) pressed this frame; consumed when it matches.
bool command(int code) {
    const ImGuiIO& io = ImGui::GetIO();
    if (!(io.KeyCtrl || io.KeySuper) || !pressed(code)) return false;
    consume(code);
    return true;
}

// Closes the menus and popups open above the topmost modal one (or all, without one); true when there were any.
bool close_popups_over_modal() {
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    int keep = 0;
    for (int i = 0; i < g.OpenPopupStack.Size; ++i) {
        const ImGuiWindow* w = g.OpenPopupStack[i].Window;
        if (w != nullptr && (w->Flags & ImGuiWindowFlags_Modal) != 0) keep = i + 1;
    }
    if (keep >= g.OpenPopupStack.Size) return false;
    ImGui::ClosePopupToLevel(keep, true);
    return true;
}

// Escape closes the open menus and popups above any modal one (a menu of the menu bar, the "+ New" menu, a context
// menu, a list to choose from), unless a text field of one has the keys (Escape leaves the field first). The press
// is taken out of the frame: nothing laid out later (the canvas) acts on it too.
void close_menus_on_escape() {
    const int escape = named(ImGuiKey_Escape);
    if (!pressed(escape) || ImGui::IsAnyItemActive()) return;
    if (close_popups_over_modal()) consume(escape);
}

struct Letter {
    char key;
    Tool tool;
};

// The tool of every letter but S (snapping).
constexpr std::array<Letter, 25> kLetters{{
    {'V', Tool::Select},    {'H', Tool::Pan},       {'C', Tool::Count},         {'L', Tool::Length},
    {'P', Tool::Perimeter}, {'A', Tool::Area},      {'B', Tool::RectangleArea}, {'U', Tool::Volume},
    {'X', Tool::Cutout},    {'G', Tool::Angle},     {'K', Tool::Calibrate},     {'Z', Tool::Viewport},
    {'F', Tool::FollowLine}, {'N', Tool::Line},     {'W', Tool::Arrow},         {'Y', Tool::Polyline},
    {'J', Tool::Polygon},   {'I', Tool::Highlight}, {'D', Tool::Pen},           {'M', Tool::Stamp},
    {'T', Tool::TextBox},   {'Q', Tool::Callout},   {'O', Tool::Cloud},         {'R', Tool::Rectangle},
    {'E', Tool::Ellipse},
}};

std::optional<Tool> tool_for_letter(char32_t typed) {
    if (typed >= 'a' && typed <= 'z') typed -= 'a' - 'A';
    for (const auto& l : kLetters) {
        if (static_cast<char32_t>(l.key) == typed) return l.tool;
    }
    return std::nullopt;
}

}  // namespace

void VavivirEra::keyboard(FrameIO& io) {
    dialog_escape_ = false;
    poll_page_work(io);
    page_work_ui(io);
    if (page_work_.busy()) {
        // The window is read-only until the work is done.
        consume_all();
        return;
    }
    if (dialog) {
        // The dialog has the keys: Escape closes it (later in this frame) and "?" puts the keyboard shortcuts in its
        // place, neither while one of its text fields has the focus; no key reaches the drawing behind it.
        dialog_keys();
        return;
    }
    // An open menu or popup has the keys: nothing acts on the window or the drawing behind it. Escape closes it.
    if (any_popup_open()) {
        close_menus_on_escape();
        return;
    }
    ImGuiIO& in = ImGui::GetIO();

    // 1-2: always.
    if (command('O')) open_dialog();
    if (command('J')) {
        if (settings.right_panel && right_tab == 2) {
            right_tab = 0;
        } else {
            settings.right_panel = true;
            right_tab = 2;
        }
        ai.focus_input();
    }
    OpenDoc* tab = active_doc();
    if (!tab) return;
    if (tab->failed) {
        // A drawing whose PDF could not be opened takes no key that would write anything: it can be closed, and
        // "?" shows the keys.
        if (command('W')) {
            close_active();
        } else if (!(in.KeyCtrl || in.KeySuper || in.KeyAlt) && !keys_taken_by_widgets() &&
                   std::find(in.InputQueueCharacters.begin(), in.InputQueueCharacters.end(), '?') !=
                       in.InputQueueCharacters.end()) {
            dialog = dialog::Shortcuts{};
        }
        return;
    }

    // 3-8: with a drawing open, also while a text field has the focus.
    if (command('S')) tab->save_now();
    if (command('W')) {
        close_active();
        return;
    }
    if (command('F')) {
        settings.left_panel = true;
        left.open(LeftTab::Search);
        left.focus_search = true;
    }
    if (command('0')) fit_page();
    if (command(kEqual) || command(kKeypadAdd)) zoom_by(1.25f);
    if (command(kMinus) || command(kKeypadSubtract)) zoom_by(0.8f);

    // 9-18: only while no text field has the focus and no widget is held.
    if (keys_taken_by_widgets()) return;
    const bool redo = (in.KeyShift && command('Z')) || command('Y');
    if (!redo && command('Z')) undo_redo(false);
    if (redo) undo_redo(true);
    if (command('A')) canvas.select_all(*tab);
    if (command('C')) canvas.copy(*tab);
    if (command('X')) {
        canvas.copy(*tab);
        canvas.delete_selection(*tab);
    }
    if (command('V')) canvas.paste(*tab, false);
    if (command('D')) {
        canvas.copy(*tab);
        canvas.paste(*tab, true);
    }
    // Escape, Delete and the arrows with a selection are the canvas's own keys (it sees them later in this
    // frame); paging is here.
    const bool mods = in.KeyCtrl || in.KeySuper || in.KeyAlt;
    if (!mods) {
        if (pressed(named(ImGuiKey_PageUp)) && tab->page >= 2) tab->go_to_page(tab->page - 1);
        if (pressed(named(ImGuiKey_PageDown)) && tab->page < tab->page_count()) tab->go_to_page(tab->page + 1);
        if (tab->selection.empty()) {
            if (pressed(named(ImGuiKey_LeftArrow))) {
                if (tab->page >= 2) tab->go_to_page(tab->page - 1);
            } else if (pressed(named(ImGuiKey_RightArrow))) {
                if (tab->page < tab->page_count()) tab->go_to_page(tab->page + 1);
            }
        }
    }

    // 17-18: typed text.
    if (in.KeyCtrl || in.KeySuper || in.KeyAlt) return;
    for (ImWchar c : in.InputQueueCharacters) {
        if (c == '?') {
            // The key that opens the dialog goes no further: the drawing behind it keeps what is under way.
            dialog = dialog::Shortcuts{};
            consume_all();
            return;
        }
        if (c == 'S' || c == 's') {
            settings.snap = !settings.snap;
            toast(settings.snap ? "Snap on" : "Snap off", false);
        } else if (auto t = tool_for_letter(c)) {
            canvas.choose(*t, tab);
        }
    }
}

void VavivirEra::dialog_keys() {
    const ImGuiIO& in = ImGui::GetIO();
    // A text field of the dialog has the keys (Escape leaves it, closing the dialog with it).
    if (in.WantTextInput) return;
    // Escape is the dialog's alone: taken out of the frame, so that no panel and not the canvas act on it too.
    const int escape = named(ImGuiKey_Escape);
    if (pressed(escape)) {
        // A list open over the dialog (a combo box's) closes first; the next Escape closes the dialog.
        if (!close_popups_over_modal()) dialog_escape_ = true;
        consume(escape);
    }
    if (in.KeyCtrl || in.KeySuper || in.KeyAlt) return;
    for (ImWchar c : in.InputQueueCharacters) {
        if (c == '?') {
            dialog = dialog::Shortcuts{};
            consume_all();
            break;
        }
    }
}

}  // namespace plenk
