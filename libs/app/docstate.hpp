// One open drawing tab (`OpenDoc`): the PDF's path, its takeoff as a shared `Document`, the tab's render
// thread, the facts of the opened PDF, the view (page, zoom, pan), the page textures, the selection, the
// snapping index, text search, revision compare and the debounced autosave.
//
// Everything here runs on the UI thread and knows neither the GUI toolkit nor the GPU: textures go through
// the `TextureUploader`, time comes from the tab's clock, repaint wishes go into the frame's `FrameIO`. The
// only field shared with other threads is `doc` (agent turns and tool ports hold the same pointer); every
// operation here locks it for one read or one edit and never across a render, an upload or a file write.
// The drawing's files are read, merged and written on the tab's file thread (`DiskWork`), never on the UI
// thread, which neither waits for the drawing's lock nor for the disk: `poll` swaps the outcome in.
//
// The frame calls, for every tab: `poll` (stores what the render thread sent), `autosave`, `update_compare`, and
// `autosave` again once it is laid out (the file thread then starts a due save by its own timer); for the tab on
// screen, after writing `canvas_rect`: `update_renders`. The canvas and the panels read the
// view fields directly and change them through `go_to_page`, `zoom_to` and the setters below (or by writing
// `zoom`/`pan` and calling `view_changed`).
//
// Coordinates: item geometry is in page fractions of the current page (0..1, origin top-left); the page's
// top-left corner on screen is `canvas_rect.min + pan`, and one PDF point is `zoom` screen points.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/disk_work.hpp"
#include "app/file_watch.hpp"
#include "app/frame_io.hpp"
#include "app/geom.hpp"
#include "app/page_counts.hpp"
#include "app/textures.hpp"
#include "app/worker.hpp"
#include "core/disk_version.hpp"
#include "core/drawing_lock.hpp"
#include "core/merge.hpp"
#include "core/shared_doc.hpp"
#include "core/sidecar_sync.hpp"
#include "core/snap.hpp"

namespace plenk {

// A rectangle on the screen in points; empty (min above max) until the canvas has been laid out.
struct ScreenRect {
    Vec2 min{std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity()};
    Vec2 max{-std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()};
    [[nodiscard]] float width() const { return max.x - min.x; }
    [[nodiscard]] float height() const { return max.y - min.y; }
    friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

// What a tab needs of its surroundings.
struct TabServices {
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    // Called from the render thread after every result: makes the window draw a frame.
    std::function<void()> wake;
    std::shared_ptr<TextureUploader> textures;
    PdfOpener open_pdf = drawing_opener();
    // The program's data folder, where a takeoff that cannot be written beside its drawing is kept (recovery.hpp);
    // none keeps no copies.
    std::filesystem::path data_dir;
};

// The sharp render of the visible part of the page, drawn over the base render.
struct SharpView {
    TextureRef texture;
    FracRect region;  // the part of the page the texture covers exactly
    std::uint32_t page = 1;
    float zoom = 1;  // the tab's zoom when it arrived
};

// Region (x, y, w, h times 20000), page and zoom (times 1000) of the last sharp request.
struct SharpKey {
    std::int64_t x = 0, y = 0, w = 0, h = 0;
    std::uint32_t page = 0;
    std::int64_t zoom = 0;
    friend bool operator==(const SharpKey&, const SharpKey&) = default;
};

struct SearchState {
    std::optional<std::size_t> selected;  // the hit last clicked
    std::string query;                    // as typed
    std::vector<search::Hit> hits;        // received so far, in page order
    std::uint64_t generation = 0;
    bool match_case = false;
    bool whole_words = false;
    bool done = false;
};

struct CompareState {
    TextureRef overlay;  // none while the comparison is being made ("Comparing revisions…")
    std::filesystem::path other_path;
    std::uint32_t other_page = 1;
    std::uint32_t page = 1;  // this drawing's page the comparison was made for
    float changed = 0;       // share of changed pixels, 0 to 1
    bool show_overlay = true;
};

// A message the tab wants shown once as a toast; the shell takes them with `take_notices`.
// How a tab's notice of a failed save begins (the error follows).
inline constexpr std::string_view kSaveFailed = "Couldn't save the takeoff: ";

struct TabNotice {
    std::string text;
    bool error = false;
};

class OpenDoc {
public:
    static constexpr std::chrono::milliseconds kAutosaveDelay{1200};
    static constexpr std::chrono::milliseconds kAutosaveRepaint{300};
    static constexpr std::chrono::milliseconds kSettleTime{140};
    static constexpr std::chrono::milliseconds kSettleRepaint{150};
    static constexpr std::chrono::milliseconds kFirstSaveRetry{2000};
    static constexpr std::chrono::milliseconds kLastSaveRetry{60000};
    static constexpr std::size_t kBackLimit = 50;
    static constexpr std::uint32_t kThumbEdge = 280;
    // Base renders are kept for the current page and this many pages on either side.
    static constexpr std::uint32_t kBaseReach = 1;
    static constexpr std::chrono::milliseconds kLookInterval{1000};

    // Loads the takeoff file beside the PDF (a missing one gives an empty takeoff) and starts the render
    // thread. A takeoff file that cannot be read or parsed is an error (its text) and no tab. A drawing that another
    // program holds (its lock) opens at once with an empty takeoff and `loading` set: the takeoff is read on the
    // tab's file thread once the other program lets go, and edits made meanwhile go on top of it; when it then
    // cannot be read, `take_open_failure` tells why.
    static std::expected<OpenDoc, std::string> open(const std::filesystem::path& path, const std::string& author,
                                                    TabServices services);
    // The takeoff waits to be read (another program holds the drawing).
    [[nodiscard]] bool loading() const { return loading_; }
    // Once: why the takeoff read after the wait could not be read ("Couldn't open {path}: {error}").
    std::optional<std::string> take_open_failure() { return std::exchange(open_failure_, std::nullopt); }

    OpenDoc(OpenDoc&&) noexcept = default;
    OpenDoc& operator=(OpenDoc&&) noexcept = default;

    // Takes every result the render thread sent and the outcome of the file work; true when at least one arrived.
    bool poll();
    // Saves 1.2 s after the last change, never while a gesture (drag) is open; asks for repaints meanwhile. The
    // save is armed on the tab's file thread, which starts it by its own timer when it is due, whatever the frames
    // do meanwhile; each call (at the start and at the end of every frame) moves the time on to follow the last
    // change.
    void autosave(FrameIO& io);
    // Starts writing the takeoff file now (or as soon as the save under way is over). The takeoff is copied
    // under the document's lock and written on the tab's file thread, under the drawing's lock and merged with
    // what other programs wrote since this tab last read or wrote the file; `poll` takes the outcome in.
    void save_now();
    // The change count whose takeoff the file thread last wrote beside the PDF, told as soon as the file is in place
    // (before `poll` takes the save's outcome in); 0: none yet.
    [[nodiscard]] std::uint64_t written_at() const { return written_->load(); }
    // Takes in what other programs changed in the drawing, so that it shows without being asked: the files are
    // looked at when the watch on their folder saw them written, and at least once a second while frames are
    // drawn (not during a drag). A changed takeoff is read and merged with the unsaved changes on the tab's file
    // thread and swapped in by `poll`; a PDF that a page tool rewrote is opened again with the takeoff from disk
    // and the unsaved changes put onto it. The view, the selection (where its ids survive) and the tab's later
    // undo steps stay. `now` looks as soon as the file thread is free.
    void follow_disk(bool now = false);
    // Whether the takeoff has changes not yet written.
    [[nodiscard]] bool unsaved() const;
    // Whether file work (a save, a look at the disk) is under way or its outcome not yet taken in.
    [[nodiscard]] bool disk_busy() const { return disk_->busy() || save_asked_ || look_asked_; }
    // Since when the file work waits for another program to release the drawing; none while it does not.
    [[nodiscard]] std::optional<Clock::time_point> lock_waiting_since() const { return disk_->waiting_since(); }
    // Saves what is unsaved and waits (on this thread) until the file work is over and taken in, at most until
    // `until`; true when nothing is left unsaved or under way. For closing the program.
    bool flush(Clock::time_point until);
    // Keeps the takeoff as it is now in its recovery copy in the data folder (for a takeoff that cannot be written
    // beside its drawing in time); the copy's path, or why it could not be written. A copy that already holds this
    // state is not written again. The copy goes once a later save writes what it holds.
    std::expected<std::filesystem::path, std::string> keep_copy();
    // Whether the recovery copy holds the takeoff as it is now.
    [[nodiscard]] bool kept() const;
    // Looks for recovery copies of this drawing in the data folder (one may have been put there since the tab
    // opened) and takes them in.
    void find_recovery();

    void go_to_page(std::uint32_t page);
    // The page's label when it has one that is not its own number, else "Page {n}".
    [[nodiscard]] std::string page_label(std::uint32_t page) const;
    // Size in points of `page` (page 0 counts as 1), 612 x 792 when unknown.
    [[nodiscard]] std::pair<double, double> page_size(std::uint32_t page) const;
    [[nodiscard]] std::uint32_t page_count() const { return static_cast<std::uint32_t>(page_sizes.size()); }
    // Between page fractions of the current page and screen points.
    [[nodiscard]] std::pair<double, double> to_page(Vec2 screen) const;
    [[nodiscard]] Vec2 to_screen(double x, double y) const;
    // Goes to `page` and centres the region, zoomed so that it fills 60 % of the canvas.
    void zoom_to(std::uint32_t page, FracRect region);
    // The canvas changed `zoom`, `pan` or `canvas_rect` itself.
    void view_changed() { last_view_change = services_.now(); }

    [[nodiscard]] std::set<std::string> hidden_layers() const;
    // One undoable step "Layers"; the textures are renewed once the render thread applied the set.
    void set_hidden_layers(const std::set<std::string>& names);
    // The snapping index of the current page, asking for the page's segments once when missing.
    std::shared_ptr<const SnapIndex> ensure_snap();
    // After a page tool rewrote the PDF: opens it again; everything is renewed when it arrives.
    void reload_pdf();

    // Asks the render thread for the current page's base render and its neighbours, and for a sharp render
    // of the visible part once the view has settled. `pixels_per_point` is the display's scale.
    void update_renders(float pixels_per_point, FrameIO& io);
    // The page's thumbnail, asking for it once when missing.
    TextureRef thumb(std::uint32_t page);
    // Longest side of base renders and of sharp renders for the GPU's texture limit.
    [[nodiscard]] std::uint32_t base_edge() const;
    [[nodiscard]] std::uint32_t sharp_cap() const;

    // A blank query (after trimming) removes the search.
    void start_search(const std::string& query, bool match_case, bool whole_words);
    void start_compare(const std::filesystem::path& other_path, std::uint32_t other_page);
    // Keeps the comparison on the current page, with the same page offset into the other revision.
    void update_compare();

    // Messages to show once (a failed save, a failed comparison), oldest first.
    std::vector<TabNotice> take_notices() { return std::exchange(notices_, {}); }
    // What the tab told of what was done with the user's work (records dropped, put on other pages, kept on a guess,
    // left out), oldest first, each once: to be found after the toast is gone (the status bar lists them) until the
    // user dismisses them. The newest kNotesKept.
    std::vector<std::string> notes;
    static constexpr std::size_t kNotesKept = 20;
    // Files found at the drawing's names and left alone ("… was left alone: …"), each told once as a warning.
    void tell_left_alone(const std::vector<std::string>& messages);

    std::filesystem::path path;
    std::string name;  // the PDF's file name
    SharedDoc doc;

    // Facts of the opened PDF.
    std::vector<std::pair<double, double>> page_sizes;  // points; its length is the page count
    std::vector<std::optional<std::string>> page_labels;
    std::vector<std::string> layer_names;
    std::vector<outline::Bookmark> outline;
    bool opened = false;  // false until the PDF's facts arrived, and again from `reload_pdf` until they do
    // The PDF another program's page tool wrote is being opened again: its page sizes stand already and the
    // tab takes edits meanwhile; its renders, labels and layers come with the facts.
    bool reopening = false;
    std::uint64_t openings = 0;  // how often the PDF's facts arrived (each rebuilds the Document)
    // The takeoff's state (its document's serial and change count) when the last frame ended.
    std::pair<std::uint64_t, std::uint64_t> state_at_frame_end{0, 0};

    // The view.
    std::uint32_t page = 1;
    float zoom = 1;  // screen points per PDF point
    Vec2 pan;        // the page's top-left corner from the canvas's top-left corner
    ScreenRect canvas_rect;
    bool needs_fit = true;
    Clock::time_point last_view_change;
    std::deque<std::uint32_t> back;  // pages visited before, most recent last
    std::set<std::string> selection;
    // The selected ids in the order they were selected (newest last); may also hold ids since unselected.
    std::vector<std::string> selection_order;
    // Pages picked in the left panel's page list (1-based); they belong to this drawing alone.
    std::set<std::uint32_t> picked;
    // The items on each page, counted once per state of the document for the status bar and the page list.
    PageItemCounts page_items;

    // Renders.
    std::map<std::uint32_t, TextureRef> base_textures;
    std::set<std::uint32_t> base_requested;
    // Pages whose render failed, with the reason; shown in place of the page until the PDF is opened again.
    std::map<std::uint32_t, std::string> base_errors;
    std::map<std::uint32_t, TextureRef> thumbs;
    std::set<std::uint32_t> thumbs_requested;
    std::optional<SharpView> sharp;
    std::optional<SharpKey> sharp_key;

    std::optional<SearchState> search;
    std::optional<CompareState> compare;

    // Snapping index of one page and the page whose segments are on their way.
    std::shared_ptr<const SnapIndex> snap;
    std::uint32_t snap_page = 0;
    std::optional<std::uint32_t> snap_requested;

    // Saving.
    std::optional<std::pair<std::uint64_t, Clock::time_point>> autosave_pending;  // change count, first seen
    std::optional<std::string> save_error;  // the last save failure, for the status bar
    std::optional<std::string> error;       // the render thread's last error, shown in place of the page
    // The PDF could not be opened: the tab shows why and takes no input that would write anything (no edit, no
    // save, no page tool, no export); it can be closed.
    bool failed = false;

private:
    OpenDoc(std::filesystem::path p, SharedDoc d, Worker w, TabServices services);
    // The folders the drawing was opened in: its takeoff is read and written only there (see sidecar::HeldAt).
    std::optional<sidecar::DrawingPlace> place_;
    void on_opened(Opened& facts);
    void drop_far_pages();
    void clear_renders();
    // What the tab does with changes it took in: the selection follows, and the notices tell about items both
    // sides changed and pages to check.
    void took_in(const merge::Report& report, bool changed);
    // A notice of what was done with the user's work: shown, and kept in `notes`.
    void note(std::string text);
    // Records on pages the PDF lacks are in no list and no total: once the takeoff and the PDF's pages are known (and
    // where a takeoff read as it was goes is told), they are named as every reader names them, whenever what lies
    // there changed.
    void name_left_out();
    bool left_out_due_ = false;
    std::string left_out_told_;

public:
    // What the file thread read and merged (another program's save, or the merge a save of ours wrote), to be
    // swapped into the document.
    struct TakeIn {
        sidecar::DiskVersion version;  // of the drawing's files as read or written
        bool news = false;             // the disk's takeoff is not the document's base any more
        bool pdf_changed = false;      // the PDF was replaced: the data is held for `sizes`
        std::vector<std::pair<double, double>> sizes;  // the new PDF's page sizes
        std::shared_ptr<const TakeoffData> disk;       // the next base
        merge::Result merged;                          // the document's takeoff to be, as of `changes`
        std::shared_ptr<const TakeoffData> ours;       // the document's takeoff at `changes`, which `merged` holds
        std::uint64_t changes = 0;
        std::optional<std::uint64_t> wrote_at;         // a save of the takeoff at this change count
        bool recovered = false;  // `merged` holds recovery copies' changes: unsaved until written beside the PDF
        std::vector<std::filesystem::path> copies;  // the recovery copies it holds
        // When the PDF was replaced: how its pages moved, and the fingerprints of the new PDF's pages.
        merge::PageMap map;
        std::shared_ptr<const pages::Prints> prints;
        std::shared_ptr<const pages::Identities> ids;
        // What came in is to be written to the takeoff file (saved records moved or went with their pages): the
        // document is left unsaved, and the autosave writes it as it writes any edit.
        bool rewrite = false;
    };
    // Swaps what the file thread merged into the document at the start of a frame. When the document was edited
    // since the file thread copied it, the edits are merged on top on the file thread first (and this is called
    // again), so that no edit is ever overwritten.
    void apply_take_in(TakeIn in);

    // A failure of the file thread's work: its text, and whether it was the PDF that could not be read.
    struct DiskFailed {
        std::string text;
        bool pdf = false;
    };
    // The file thread's outcome: a take-in to swap in, nothing to do, or a failure.
    using DiskOutcome = std::expected<std::optional<TakeIn>, DiskFailed>;

private:
    // Starts the file work asked for, when the file thread is free.
    void start_disk_work();
    // Asks the render thread for the prints of the pages whose records nothing tells (and of those that tell a
    // takeoff written for other pages), and takes them in.
    void gather_evidence();
    void took_prints(res::Prints read);
    // Reads the takeoff on the file thread (the drawing was held when the tab opened); `load_done` takes it in.
    void start_loading();
    void load_done(std::expected<sidecar::Tracked, SidecarError> read);
    // Arms the save on the file thread for `due` (`in_gesture`: also while a drag is open); false while a save runs
    // or its outcome is not yet taken in.
    bool arm_save(Clock::time_point due, bool in_gesture);
    void save_done(DiskOutcome outcome);
    void look_done(DiskOutcome outcome);
    void recover_done(DiskOutcome outcome,
                      const std::vector<std::pair<std::filesystem::path, std::string>>& refused);
    // The copy is written beside the PDF (a save at `wrote_at`, or nothing was in it): it goes.
    void drop_copy_if_saved(std::uint64_t wrote_at);

    TabServices services_;
    Worker worker_;
    std::vector<TabNotice> notices_;
    std::set<std::string> told_left_alone_;
    // After a failed save the next automatic try waits, doubling from 2 s up to a minute.
    std::optional<Clock::time_point> save_retry_at_;
    std::chrono::milliseconds save_backoff_{0};
    // Noticing other programs' changes: the watch on the drawing's folder, the last look, the last failure told.
    std::unique_ptr<FileWatch> watch_;
    Clock::time_point last_look_{};
    std::optional<std::string> disk_error_;
    bool keep_view_ = false;  // the next opening of the PDF keeps the view (another program's page tool)
    bool thumbs_followed_ = false;  // the next opening of the PDF keeps the thumbnails (moved with their pages)
    // The PDF as the render thread last opened it (where it was still at the path then), and what each of its pages
    // is made of, read as it opened.
    std::optional<sidecar::FileStamp> opened_stamp_;
    std::shared_ptr<const pages::Identities> opened_ids_;
    // The pages whose prints were asked of the render thread since it last opened the PDF, and the change count when
    // the pages wanting them were last looked for.
    std::set<std::uint32_t> prints_asked_;
    // Of those, the pages the render thread answered for the version opened (read or not).
    std::set<std::uint32_t> prints_answered_;
    std::uint64_t evidence_at_ = UINT64_MAX;
    std::uint32_t evidence_page_ = 0;
    // A takeoff written for other pages waits to be put on its sheets once the prints that tell it are in.
    bool place_asked_ = false;
    // The file thread and what it is asked to do next.
    std::unique_ptr<DiskWork> disk_;
    bool loading_ = false;  // the takeoff waits to be read on the file thread
    std::optional<std::string> open_failure_;
    bool save_asked_ = false;  // a save wanted once the one under way is over
    bool save_forced_ = false;  // the save armed was asked for now (not by the autosave), and has not begun
    // The change count whose takeoff the file thread last wrote beside the PDF, as soon as it is there; 0: none yet.
    std::shared_ptr<std::atomic<std::uint64_t>> written_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    bool look_asked_ = false;
    // A recovery copy of this drawing from an earlier run: found when the tab opened (`recovery_found_`), taken in
    // once the PDF's pages are known (`recover_asked_`).
    bool recovery_found_ = false;
    bool recover_asked_ = false;
    // The recovery copy this tab wrote (a name of its own) and the change count whose takeoff it holds.
    std::optional<std::filesystem::path> own_copy_;
    std::optional<std::uint64_t> kept_at_;
    // The recovery copies of earlier runs taken in, and the change count from which the takeoff holds them: they go
    // once that is written beside the PDF.
    std::vector<std::filesystem::path> taken_copies_;
    std::optional<std::uint64_t> taken_at_;
    std::optional<TakeIn> remerge_;  // a take-in whose document was edited meanwhile: merged again next
};

// Whether `doc`, not shared as it is now, is shared by the window without being asked: at the start of the frame
// after the one that showed its change, or once a drag ends. A takeoff with a history is. What is worked out from the
// shared takeoff waits for it then, rather than freezing the takeoff itself.
[[nodiscard]] inline bool share_coming(const Document& doc) {
    return !doc.shared_now() && (doc.gesture || !(doc.undo_stack.empty() && doc.redo_stack.empty()));
}

}  // namespace plenk
