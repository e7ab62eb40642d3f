// The whole state of the desktop window and its per-frame loop. Nothing here knows the window system or the
// GPU: the program's main loop feeds each frame its inputs and draws what the GUI toolkit produced, so whole
// frames also run without a window.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "app/canvas.hpp"
#include "app/dialogs.hpp"
#include "app/docstate.hpp"
#include "app/ai_panel.hpp"
#include "app/markups.hpp"
#include "app/right_panel.hpp"
#include "app/page_action.hpp"
#include "app/left_panel.hpp"
#include "app/page_work.hpp"
#include "app/frame_io.hpp"
#include "app/menu_model.hpp"
#include "app/settings.hpp"
#include "app/settle.hpp"
#include "app/status_bar.hpp"
#include "app/platform.hpp"
#include "app/theme.hpp"
#include "app/updates.hpp"
#include "core/model.hpp"

namespace plenk {

// One message of the toast.
struct ToastLine {
    std::string text;
    bool error = false;
    // The drawing (its file name) whose notice this is, and its path; empty for the window's own messages.
    std::string drawing;
    std::filesystem::path path;
    // When it was first drawn: it shows from then on for its time. None until it has been on screen.
    std::optional<Clock::time_point> shown_at;
};

// The one transient message of the window, one line a message: the window's own latest message (a newer one replaces
// it) and the drawings' notices, each of which shows until its own time is up.
struct Toast {
    std::string text;    // the lines as shown, each drawing's notices after its name where several drawings speak
    bool error = false;  // one of the lines is an error: the toast is drawn as one
    std::vector<ToastLine> lines;
};

inline constexpr std::chrono::milliseconds kToastLife{4000};
inline constexpr std::chrono::milliseconds kToastRepaint{100};
// The most lines the toast holds; the oldest go first (a drawing's notices stay listed in its status bar).
inline constexpr std::size_t kToastLines = 12;


// The window's panels as rectangles in points; computed each frame from the window size and what is shown.
struct Rect {
    float x = 0, y = 0, w = 0, h = 0;
    bool operator==(const Rect&) const = default;
};

// Sizes of the resizable panels, kept between frames: the side panels' widths and the markups list's height.
struct PanelSizes {
    float left = 236, right = 340, markups = 210;
    bool operator==(const PanelSizes&) const = default;
    // Each within its range: left 170 to 420, right 260 to 620, markups 90 to 600; one that is no number the default.
    PanelSizes clamped() const;
    // As shown in a window that leaves `width` x `height` points between the top bars and the status bar: the
    // clamped sizes, unless the drawing would keep less than kMinCanvasWidth x kMinCanvasHeight of it; then the
    // side panels narrow alike towards their smallest widths, and the markups list lowers towards its smallest
    // height. The sizes chosen stay as they are for a larger window.
    PanelSizes giving_way(float width, float height, bool left_shown, bool right_shown, bool markups_shown) const;
};

inline constexpr float kMinLeft = 170, kMinRight = 260, kMinMarkups = 90;
// What the panels leave the drawing at least, where the window is large enough for their smallest sizes.
inline constexpr float kMinCanvasWidth = 360, kMinCanvasHeight = 200;

struct LayoutInput {
    float width = 0, height = 0;
    bool tab_open = false;
    bool left = true, right = true, markups = true;  // the View settings
    bool banner = false;                             // an update is offered
    float menu_h = 0, tools_h = 0, banner_h = 0;     // heights of the top bars
    PanelSizes sizes;
};

struct WindowLayout {
    Rect menu;
    std::optional<Rect> tools, banner, status, left, right, markups;
    Rect central;
};

// Each panel takes its space from what the panels before it left: the top bars, the status bar at the
// bottom, the side panels between them, the markups list between the side panels above the status bar, and
// the central area from the rest.
WindowLayout lay_out(const LayoutInput& in);

inline constexpr float kStatusBarHeight = 30;
inline constexpr float kStatusBarMargin = 10;  // inside the bar, left and right

// What the state needs of its surroundings; tests replace the clock, the system's theme, the GPU and the PDF
// engine.
struct Services {
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    std::function<std::optional<bool>()> system_dark = [] { return std::optional<bool>{}; };
    // Makes the window draw a frame soon; called from background threads.
    std::function<void()> wake = [] {};
    // Uploads page images; none keeps no images (a state without a GPU).
    std::shared_ptr<TextureUploader> textures;
    PdfOpener open_pdf = drawing_opener();
    // The system launcher for links, mail and downloaded files.
    Launcher launch = platform::open_with_system;
    // Where and when the update checker looks; its clock, wake and launcher are the ones above.
    UpdaterConfig updates = UpdaterConfig::from_environment();
};

class VavivirEra {
public:
    // Registers the fonts with the current GUI context and applies the theme; call it before the first frame.
    VavivirEra(Settings settings, Services services = {});

    // One frame: takes in what happened since the last one and lays out the whole window. Runs between the
    // toolkit's NewFrame and Render.
    void frame(FrameIO& io);

    // Closing the window. No close drops an edit silently: a takeoff that cannot be written beside its drawing in
    // time is kept in a recovery copy in the data folder (recovery.hpp), and the window and standard error say where.
    //
    // The user asked to close the window: starts writing whatever is unsaved and tells whether the window may close
    // now. While a save is under way or waits for another program to release its drawing, the window stays (its
    // status bar says so) and closes once everything is written. A takeoff whose save failed is kept in its copy at
    // once (a toast says where); the window then stays until asked again, or until a later try writes it.
    // `leaving`: asked again (`leave` was called); a takeoff kept in its copy no longer holds the window.
    bool ready_to_close(bool leaving = false);
    // Asked to close again (or told to end): every takeoff not yet written is kept in its copy at once (a toast says
    // where); the window goes on waiting for the saves under way for a while (the caller's limit).
    void leave();
    // The window is closing: everything unsaved is written, waiting at most `limit` for other programs to release
    // their drawings; what is still not written is kept in its copy and named on standard error. The program's exit
    // status: 1 when a takeoff could not be written beside its drawing, else 0.
    int on_exit(std::chrono::milliseconds limit = std::chrono::seconds(10));

    // Opens a drawing in a tab, or switches to the tab that already shows it. A takeoff file that cannot be
    // read gives the toast "Couldn't open {path}: {error}" and no tab.
    void open(const std::filesystem::path& path);
    // The native open dialog; every chosen PDF is opened in order.
    void open_dialog();
    // Recovery copies in the data folder whose drawing is no longer where it was are offered in the dialog
    // "Recovered takeoffs" (at start).
    void offer_stray_copies();
    // That dialog's buttons: "Open drawing…" asks where the drawing is now (the native open dialog), makes the copy
    // one of the drawing chosen and opens it, which takes the copy in; "Discard" removes the copy.
    void open_stray_copy(dialog::RecoveredCopies& d, std::size_t index);
    void discard_stray_copy(dialog::RecoveredCopies& d, std::size_t index);
    // Closes the active tab; its unsaved changes are written in the background (the tab's file thread) even
    // when another program holds the drawing for a while.
    void close_active();
    // Brings the tab at `index` to the front. What the canvas had under way stays with the tab it was begun
    // on: the text typed in place is committed to that drawing, a shape in progress is dropped.
    void switch_to(std::size_t index);

    // Shows a toast, replacing the window's message showing; the drawings' notices showing stay beside it.
    void toast(std::string text, bool error);

    // Opens a new feedback mail in the user's mail program; without one, a toast names the address.
    void send_feedback();
    // A check for updates the user asked for (Help menu): its outcome is announced in a toast.
    void check_for_updates();

    // The fill of panels and windows in the current look, as four floats from 0 to 1.
    std::array<float, 4> clear_color() const;

    // Whether a dropped file is taken as a drawing: its extension is "pdf" in any letter case.
    static bool is_pdf_drop(const std::filesystem::path& path);

    // The arguments of the desktop command line that name existing file system entries, in order.
    static std::vector<std::filesystem::path> drawing_args(int argc, const char* const* argv);

    Settings settings;
    std::vector<OpenDoc> docs;  // the open drawing tabs, in the order they were opened
    std::vector<OpenDoc> closing;  // closed tabs whose takeoff is still being written
    Canvas canvas;
    std::deque<CanvasRequest> canvas_requests;  // queued by the canvas, drained by the frame
    std::optional<Dialog> dialog;
    std::optional<Toast> toast_slot;
    std::string page_input;
    std::size_t active = 0;
    std::optional<bool> applied_dark;
    PanelSizes panel_sizes;
    std::size_t right_tab = 0;  // 0 Takeoff, 1 Properties, 2 AI
    Updater updater;
    bool update_window_open = false;  // the release notes window

    const Palette& palette() const { return Palette::for_mode(theme::dark_mode()); }
    // The toolbar's actions: a tool (a markup tool also shows the right panel, on Properties when nothing is
    // selected), undo or redo of the active tab, the snap and badge switches (saved at once), and the agent
    // button (it switches the right panel between its AI and Takeoff tabs).
    void choose_tool(Tool tool);
    // Where the toolbar drew its buttons in the last frame (screen points), by tool label and "Undo", "Redo",
    // "Snap", "Badges", "AI", and "More" for the button of the overflow menu.
    std::vector<std::pair<std::string, Rect>> toolbar_buttons;
    // The buttons that did not fit into the toolbar's row in the last frame, in row order: its overflow menu holds
    // them.
    std::vector<std::string> toolbar_overflow;
    // Where the tool hint over the canvas was drawn in the last frame (screen points); none without one.
    std::optional<Rect> hint_pill;
    // The save state the status bar showed in the last frame; none without a drawing.
    std::optional<SaveState> shown_save;
    void undo_redo(bool redo);
    void toggle_snap();
    void toggle_badges();
    void agent_button();
    // Whether a tab is open and `active` names it.
    bool has_active_tab() const { return active < docs.size(); }
    OpenDoc* active_doc() { return has_active_tab() ? &docs[active] : nullptr; }
    // The active tab when it takes input: none while its PDF could not be opened (`OpenDoc::failed`).
    OpenDoc* usable_doc() {
        OpenDoc* tab = active_doc();
        return tab && !tab->failed ? tab : nullptr;
    }

    // View commands on the active tab (the canvas rectangle of the last frame): the page centred whole with
    // 24 points around it, the page's width filling the canvas, and zooming about the canvas's centre.
    void fit_page();
    void fit_width();
    void zoom_by(float factor);

    // ---- Left panel, keyboard shortcuts, exports and page tools ----
    // Exports through the system's save dialog; each reports in a toast.
    void export_pdf();
    void export_png();
    void export_csv(bool summary);
    void export_json();
    // Applies a page tool: opens the split or merge dialog, asks once before rewriting the PDF, extracts.
    void page_action(PageAction action);
    // The pages the page tools act on: those picked in the active tab's page list, ascending; without picks
    // the current page alone (page 1 without a tab).
    std::vector<std::uint32_t> page_list() const;
    // Merging and splitting from their dialogs. Each asks for its destination first, then does the file work
    // in the background; the dialog shows the outcome when it arrives (merge: the merged PDF opens). The
    // returned text is an error found before any work started; none when the work started or the user
    // cancelled the file dialog.
    std::optional<std::string> run_merge(const std::vector<std::filesystem::path>& files);
    std::optional<std::string> run_split(int mode, std::uint32_t per_file, const std::string& ranges);
    // Page tools, merge, split or an image export are being worked on; the window stays read-only meanwhile.
    bool page_work_busy() const { return page_work_.busy(); }
    // "Continue" in the page-change dialog: later page tools of this run go ahead without asking.
    void continue_page_tool(const PageAction& action);
    LeftPanel left;
    // Set by "Continue" in the page-change dialog; the first page tool of a run asks, later ones don't.
    bool page_tools_confirmed = false;

    // ---- Right panel, markups list, status and page bars ----
    RightPanel right;
    MarkupsList markups;

    // ---- Menu bar, compare bar, welcome screen, preferences, shortcuts and about ----
    // Performs what a menu entry stands for; an entry that needs a drawing does nothing without one.
    void run_command(menus::Command command);
    // The View menu's theme choice: another theme is saved and applied from the next frame; the theme already
    // set changes nothing.
    void choose_theme(Theme theme);
    // Preferences: every open tab's new items carry this author from now on.
    void set_author(const std::string& author);
    // Preferences' Done: hands the llama-server path (trimmed; an empty one changes nothing) to the local
    // model server's launcher and saves the settings.
    void preferences_done();
    // Where the menu bar, the open menu and the welcome screen drew their clickable parts in the last frame
    // (screen points): the menu names, "tab:{i}" and "close:{i}" of each tab, "open", "feedback", "update",
    // the items of the open menu by their text, "recent-menu:{i}" of the Open recent submenu, the theme choices by
    // name, "open-drawing" and "recent:{i}".
    std::vector<std::pair<std::string, Rect>> click_rects;

    // ---- Agent panel and models window ----
    AiPanel ai;

private:
    bool wanted_dark() const;
    void follow_theme();
    void take_canvas_requests();
    void announce_update_check();
    // The release the banner offers this frame, if any.
    std::optional<updates::Release> banner_release() const;
    void update_banner(const updates::Release& release);
    void upkeep_tabs(FrameIO& io);
    // Keeps each tab's takeoff in its recovery copy; each tab with the copy's path or why it could not be written.
    std::vector<std::pair<OpenDoc*, std::expected<std::filesystem::path, std::string>>> keep(
        const std::vector<OpenDoc*>& tabs);
    // Says in a toast where the takeoffs are kept (or that one could not be kept).
    void tell_kept(const std::vector<std::pair<OpenDoc*, std::expected<std::filesystem::path, std::string>>>& kept,
                   bool leaving);
    void tab_strip();
    // A tab chosen or closed in the tab strip: done at the start of the next frame (which comes at once), so that the
    // strip and the canvas of one frame always show the same drawing.
    struct StripAction {
        const SharedDocument* tab = nullptr;
        bool close = false;
    };
    std::optional<StripAction> strip_action_;
    void apply_strip_action();
    void page_view(OpenDoc& tab, FrameIO& io);
    // The hint of the active tool, centred near the top of the canvas.
    void tool_pill(const OpenDoc& tab);
    TabServices tab_services() const;
    void layout(FrameIO& io);
    void dialogs();
    void dialog_body(Dialog& current, bool& keep_open);
    void toolbar();
    void draw_toast(FrameIO& io);
    // Adds `line` to the toast (see `toast`) and restates its text.
    void show(ToastLine line);
    // Takes the tab's notices into the toast.
    void take_notices(OpenDoc& tab);

    // ---- Left panel, keyboard shortcuts, exports and page tools ----
    void keyboard(FrameIO& io);
    // The keys that act while the modal dialog is open: Escape, which closes it, and "?".
    void dialog_keys();
    void left_panel_ui(FrameIO& io);
    // The bodies of the split, merge and page-change dialogs; false for any other dialog.
    bool page_dialog(Dialog& current, bool& keep_open);
    // Runs `work` off the UI thread with the busy state showing `label`.
    void start_page_work(std::string label, std::function<PageWork::Finish()> work);
    // Applies finished work, and shows the busy state while work runs.
    void poll_page_work(FrameIO& io);
    void page_work_ui(FrameIO& io);
    // In-place page tools once confirmed; the Extract action.
    void edit_pages(const PageAction& action);
    void extract_pages(const std::vector<std::uint32_t>& pages);
    PageWork page_work_;
    bool close_page_dialog_ = false;  // a split or merge succeeded: its dialog closes

    // ---- Right panel, markups list, status and page bars ----
    void right_panel_ui(FrameIO& io);
    void markups_list_ui(FrameIO& io);
    void status_bar_ui(FrameIO& io);
    // The status bar's right end (save state, counts and selection), laid out after the canvas and the panels.
    void status_bar_tail_ui();
    float status_tail_from_ = 0;  // where the status bar's left part ended in this frame (screen x)
    StatusFit status_fit_;        // how the status bar's parts fit its width in this frame

    // ---- Menu bar, compare bar, welcome screen, preferences, shortcuts and about ----
    void menu_bar();
    void welcome();
    // The bodies of the preferences, keyboard shortcuts and about dialogs; false for any other dialog.
    bool info_dialog(Dialog& current, bool& keep_open);
    std::optional<menus::Command> menu(const menus::Menu& m, bool menu_open);
    void menu_entries(const std::vector<menus::Entry>& entries, std::optional<menus::Command>& chosen);
    void menu_bar_right_end();
    // Records where the last item was drawn under `name` in `click_rects`.
    void remember_click(std::string name);
    // Over the canvas while the tab is compared with another revision; true when Close was pressed.
    bool compare_bar(OpenDoc& tab);
    // The document the canvas painted last and how often its PDF had been opened then: the canvas's cached
    // item numbers belong to that document alone.
    std::pair<const void*, std::uint64_t> painted_doc_{};

    // The frames the toolkit needs after this one to settle what it shows.
    LayoutSettle settle_;
    // Escape was pressed for the open dialog in this frame: taken out of the frame's input by the keyboard step so
    // that nothing laid out before the dialog (a panel, the canvas) acts on it, it closes the dialog.
    bool dialog_escape_ = false;

    Services services_;
};

// How many of the toolbar's items (each `widths[i]` wide, `gaps[i]` after the one before it) fit into a row
// `room` points wide: all of them when they fit, otherwise those that fit beside an overflow button `more` wide.
std::size_t toolbar_fit(std::span<const float> widths, std::span<const float> gaps, float room, float more);

// The text of the tool hint over the canvas, "{icon}  {label} — {hint}"; none for Select and Pan.
std::optional<std::string> tool_pill_text(Tool tool);

// Why undo (`redo`: redo) has nothing to go through where the history ends because the drawing's pages changed
// under it; none where it simply has no steps.
std::optional<std::string> history_end(const Document& doc, bool redo);

// The toolbar's tooltips: the newest undo or redo step's label (or where the history ends), and a tool's label, key
// and hint.
std::string undo_tip(OpenDoc* tab);
std::string redo_tip(OpenDoc* tab);
std::string tool_tip(Tool tool);

// The application object the program's window loop drives: one `VavivirEra` and the answers to the
// toolkit's callbacks.
class WindowApp {
public:
    explicit WindowApp(VavivirEra era) : era_(std::move(era)) {}
    void frame(FrameIO& io) { era_.frame(io); }
    int on_exit(std::chrono::milliseconds limit) { return era_.on_exit(limit); }
    std::array<float, 4> clear_color() const { return era_.clear_color(); }
    VavivirEra& era() { return era_; }

private:
    VavivirEra era_;
};

}  // namespace plenk
