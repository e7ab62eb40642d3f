#include "app/docstate.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/recovery.hpp"
#include "core/drawing_lock.hpp"
#include "core/page_looks.hpp"
#include "core/pages.hpp"
#include "core/safe_file.hpp"
#include "core/sidecar.hpp"
#include "core/sidecar_sync.hpp"
#include "core/utf8.hpp"
#include "pdf/fingerprint.hpp"

namespace plenk {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

constexpr std::pair<double, double> kUnknownPage{612, 792};

// The file name as text, malformed bytes replaced.
std::string file_name_text(const fs::path& p) { return utf8::encode(utf8::decode(p.filename().string())); }

// The drawing's layers that a takeoff must list: a record for every layer name the takeoff does not list yet,
// appended in the drawing's order, each name once. The drawing's side (its names once each, by name) is made
// before the document is locked, so that the lock is held for one pass over the takeoff's own records only:
// linear in both counts, where a search of the takeoff's list per name froze the window on drawings with tens
// of thousands of layers.
class LayerMerge {
public:
    // `names` must outlive the merge.
    explicit LayerMerge(const std::vector<std::string>& names) {
        records_.reserve(names.size());
        by_name_.reserve(names.size());
        for (const auto& name : names)
            if (by_name_.emplace(name, records_.size()).second) records_.push_back(LayerInfo{name, std::nullopt});
    }

    // Appends the records of the names `layers` lacks; the merge is spent afterwards.
    void into(std::vector<LayerInfo>& layers) {
        std::vector<bool> listed(records_.size(), false);
        for (const auto& layer : layers)
            if (auto it = by_name_.find(layer.name); it != by_name_.end()) listed[it->second] = true;
        for (std::size_t i = 0; i < records_.size(); ++i)
            if (!listed[i]) layers.push_back(std::move(records_[i]));
    }

private:
    std::unordered_map<std::string_view, std::size_t> by_name_;  // name -> index in `records_`
    std::vector<LayerInfo> records_;                              // one per name, in the drawing's order
};

}  // namespace

OpenDoc::OpenDoc(fs::path p, SharedDoc d, Worker w, TabServices services)
    : path(std::move(p)), doc(std::move(d)), services_(std::move(services)), worker_(std::move(w)) {
    disk_ = std::make_unique<DiskWork>(services_.wake, services_.now);
    name = file_name_text(path);
    last_view_change = services_.now();
    last_look_ = services_.now();
    // The PDF (also where a link leads) and its takeoff file.
    std::vector<fs::path> files{path, sidecar::sidecar_path(path)};
    if (auto real = safe_file::resolve(path); real && *real != path) files.push_back(*real);
    watch_ = FileWatch::start(files, services_.wake);
}

std::expected<OpenDoc, std::string> OpenDoc::open(const fs::path& path, const std::string& author,
                                                  TabServices services) {
    // Read here when the drawing is free now. One that another program holds is read on the tab's file thread once
    // it is let go, so that the window goes on meanwhile.
    bool held = false;
    // Files at the drawing's names that were left alone (another user's takeoff file, journal, lock file) are told.
    std::vector<std::string> left_alone;
    auto loaded = [&] {
        const sidecar::LockWaitNotice no_wait(sidecar::LockWaitNotice::Hooks{
            [&held](bool waiting, const fs::path&) { held = held || waiting; }, [](milliseconds) { return true; },
            [&left_alone](const std::string& message) {
                if (std::find(left_alone.begin(), left_alone.end(), message) == left_alone.end())
                    left_alone.push_back(message);
            }});
        return sidecar::load_tracked(path);
    }();
    if (!loaded && !held) return std::unexpected(loaded.error().text());
    std::set<std::string> hidden;
    TakeoffData data;
    if (loaded) {
        hidden.insert(loaded->data.hidden_layers.begin(), loaded->data.hidden_layers.end());
        data = std::move(loaded->data);
    }
    Worker w = Worker::spawn(path, std::move(hidden), services.wake, services.open_pdf);
    Document document(std::move(data), {}, author);
    if (loaded) sidecar::track(document, loaded->version);
    auto doc = std::make_shared<SharedDocument>(std::move(document));
    OpenDoc tab(path, std::move(doc), std::move(w), std::move(services));
    tab.place_ = sidecar::place_of(path);
    tab.tell_left_alone(left_alone);
    if (!loaded) tab.start_loading();
    tab.find_recovery();
    return tab;
}

void OpenDoc::tell_left_alone(const std::vector<std::string>& messages) {
    for (const auto& message : messages)
        if (told_left_alone_.insert(message).second) notices_.push_back({message, true});
}

void OpenDoc::start_loading() {
    loading_ = true;
    disk_->start([file = path]() -> DiskWork::Finish {
        return [read = sidecar::load_tracked(file)](OpenDoc& t) mutable { t.load_done(std::move(read)); };
    });
}

void OpenDoc::load_done(std::expected<sidecar::Tracked, SidecarError> read) {
    loading_ = false;
    if (!read) {
        // As a takeoff that cannot be read when the drawing is opened: the tab goes (the shell tells why), unless
        // edits were made meanwhile, which stay in it unsaved.
        open_failure_ = "Couldn't open " + path.string() + ": " + read.error().text();
        return;
    }
    const std::set<std::string> hidden(read->data.hidden_layers.begin(), read->data.hidden_layers.end());
    {
        auto g = doc->lock();
        TakeoffData disk = sidecar::as_held(std::move(read->data), g->page_sizes);
        g->disk = read->version;
        g->disk_base = std::make_shared<const TakeoffData>(disk);
        if (g->changes != g->saved_changes) {
            // Edits made while the takeoff was not read yet go on top of it, unsaved.
            merge::Result merged = merge::three_way(sidecar::as_held(TakeoffData{}, g->page_sizes), disk, g->data);
            (void)g->take_in(std::move(merged.data));
        } else {
            (void)g->take_in(std::move(disk));
            g->saved_changes = g->changes;
        }
        if (opened) LayerMerge(layer_names).into(g->data.layers);
    }
    if (!hidden.empty()) worker_.send(req::SetHiddenLayers{hidden});
    if (std::exchange(save_asked_, false)) save_now();
    left_out_due_ = true;
}

bool OpenDoc::poll() {
    bool any = false;
    while (auto r = worker_.try_recv()) {
        any = true;
        std::visit(
            [this](auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, res::Opened>) {
                    on_opened(*v.facts);
                } else if constexpr (std::is_same_v<T, res::Base>) {
                    // A page the user has moved far away from while it rendered is not kept.
                    if (v.page + kBaseReach < page || v.page > page + kBaseReach) {
                        base_requested.erase(v.page);
                        return;
                    }
                    base_textures[v.page] = services_.textures->upload("base-" + std::to_string(v.page), v.image);
                } else if constexpr (std::is_same_v<T, res::Thumb>) {
                    // Drawn off the PDF that another program's page tool has replaced: its page numbers are old.
                    if (reopening) {
                        thumbs_requested.erase(v.page);
                        return;
                    }
                    thumbs[v.page] = services_.textures->upload("thumb-" + std::to_string(v.page), v.image);
                } else if constexpr (std::is_same_v<T, res::View>) {
                    sharp = SharpView{services_.textures->upload("sharp", v.image), v.region, v.page, zoom};
                } else if constexpr (std::is_same_v<T, res::Segments>) {
                    const auto s = page_size(v.page);
                    snap = std::make_shared<const SnapIndex>(std::move(v.segments), s.first, s.second);
                    snap_page = v.page;
                    if (snap_requested == v.page) snap_requested.reset();
                } else if constexpr (std::is_same_v<T, res::SearchHits>) {
                    if (!search || search->generation != v.generation) return;
                    search->hits.insert(search->hits.end(), std::make_move_iterator(v.hits.begin()),
                                        std::make_move_iterator(v.hits.end()));
                    search->done = v.done;
                } else if constexpr (std::is_same_v<T, res::Prints>) {
                    took_prints(std::move(v));
                } else if constexpr (std::is_same_v<T, res::LayersApplied>) {
                    clear_renders();
                    thumbs.clear();
                    thumbs_requested.clear();
                } else if constexpr (std::is_same_v<T, res::Compare>) {
                    if (!compare || compare->page != v.page) return;
                    compare->overlay = services_.textures->upload("compare", v.overlay);
                    compare->changed = v.changed;
                } else {
                    static_assert(std::is_same_v<T, res::Error>);
                    if (v.compare_page) {
                        // A failed comparison ends it: the veil goes and the error shows once, while the
                        // page stays on screen.
                        if (compare && compare->page == *v.compare_page && !compare->overlay) {
                            compare.reset();
                            notices_.push_back({v.message, true});
                        }
                        return;
                    }
                    if (v.base_page) {
                        base_errors[*v.base_page] = v.message;
                        return;
                    }
                    error = v.message;
                    if (v.unopened) failed = true;
                    // A PDF that cannot be opened still takes its recovered changes in (with no page sizes).
                    if (std::exchange(recovery_found_, false)) recover_asked_ = true;
                }
            },
            *r);
    }
    // What the file thread read, merged or wrote goes into the document here, at the start of a frame; a due save
    // begins once what follows from it (a merge of edits made meanwhile) has started before it.
    while (auto finish = disk_->take()) {
        any = true;
        (*finish)(*this);
    }
    gather_evidence();
    name_left_out();
    start_disk_work();
    disk_->resume();
    return any;
}

void OpenDoc::on_opened(Opened& facts) {
    ++openings;
    opened_stamp_ = facts.stamp;
    opened_ids_ = facts.ids;
    prints_asked_.clear();
    prints_answered_.clear();
    const std::size_t old_count = page_sizes.size();
    const auto old_size = page_size(page);
    page_sizes = std::move(facts.sizes);
    page_labels = std::move(facts.labels);
    layer_names = std::move(facts.layer_names);
    outline = std::move(facts.outline);
    LayerMerge layers(layer_names);
    {
        auto g = doc->lock();
        // Edits made since the last save (also those made while the PDF was being opened again) stay
        // unsaved in the rebuilt document, so that the next autosave writes them.
        const bool dirty = g->changes != g->saved_changes;
        // The change count only grows: the file thread tells by it whether the document changed under its work.
        const std::uint64_t changes = g->changes + 1;
        const std::uint64_t saved = g->saved_changes;
        // The history starts afresh with the pages: undo and redo say where it ends when they reach it.
        g->cut_history();
        const bool undo_cut = g->undo_cut, redo_cut = g->redo_cut;
        TakeoffData data = std::exchange(g->data, TakeoffData{});
        std::string author = g->author;
        const sidecar::DiskVersion disk = g->disk;
        auto base = std::move(g->disk_base);
        auto prints = std::move(g->page_prints);
        auto ids = std::move(g->page_ids);
        auto moves = std::move(g->page_moves);
        *g = Document(std::move(data), page_sizes, std::move(author));
        g->disk = disk;
        g->disk_base = std::move(base);
        // Fingerprints of another page count belong to another version of the PDF.
        if (prints && prints->size() == page_sizes.size()) g->page_prints = std::move(prints);
        if (ids && ids->size() == page_sizes.size()) g->page_ids = std::move(ids);
        g->page_moves = std::move(moves);
        g->undo_cut = undo_cut;
        g->redo_cut = redo_cut;
        g->changes = changes;
        g->saved_changes = dirty ? saved : changes;
        layers.into(g->data.layers);
    }
    opened = true;
    reopening = false;
    error.reset();
    page = std::clamp<std::uint32_t>(page, 1, std::max<std::uint32_t>(page_count(), 1));
    if (!std::exchange(thumbs_followed_, false) && page_sizes.size() != old_count) {
        thumbs.clear();
        thumbs_requested.clear();
    }
    clear_renders();
    snap.reset();
    snap_requested.reset();
    // After another program's page tool the view stays, unless the page it shows changed its size.
    needs_fit = !std::exchange(keep_view_, false) || page_size(page) != old_size;
    // Changes kept in a recovery copy when the drawing was last closed come in now that its pages are known.
    if (std::exchange(recovery_found_, false)) recover_asked_ = true;
    left_out_due_ = true;
}

void OpenDoc::clear_renders() {
    base_textures.clear();
    base_requested.clear();
    base_errors.clear();
    sharp.reset();
    sharp_key.reset();
}

void OpenDoc::drop_far_pages() {
    auto far = [this](std::uint32_t p) { return p + kBaseReach < page || p > page + kBaseReach; };
    std::erase_if(base_textures, [&](const auto& kv) { return far(kv.first); });
    std::erase_if(base_requested, far);
    std::erase_if(base_errors, [&](const auto& kv) { return far(kv.first); });
}

bool OpenDoc::unsaved() const {
    auto g = doc->lock();
    return g->changes != g->saved_changes;
}

void OpenDoc::autosave(FrameIO& io) {
    // Edits made before the takeoff is read are saved once it is (its reading wakes the window).
    if (loading_) return;
    std::uint64_t changes = 0;
    bool gesture = false;
    {
        auto g = doc->lock();
        if (g->changes == g->saved_changes) {
            autosave_pending.reset();
            // A save under way is taken in by the frame its end wakes; a look that brings news wakes one too.
            return;
        }
        changes = g->changes;
        gesture = g->gesture;
    }
    const auto now = services_.now();
    if (!autosave_pending || autosave_pending->first != changes) autosave_pending = std::pair(changes, now);
    const bool pausing = save_retry_at_ && now < *save_retry_at_;
    io.request_repaint_after(pausing ? std::max(milliseconds(1), std::chrono::ceil<milliseconds>(*save_retry_at_ - now))
                                     : kAutosaveRepaint);
    // A save asked for now (Ctrl+S, a tab closing) stays as it was armed.
    if (save_forced_ && !disk_->armed()) save_forced_ = false;
    if (gesture) {
        // A drag goes on with the takeoff it started on: the wait starts again once it ends.
        if (!save_forced_) disk_->disarm();
        return;
    }
    // A save under way (or asked for behind it) decides what comes next once its outcome is in.
    if (save_forced_ || disk_->arm_running() || save_asked_) return;
    // The file thread starts the save by its own timer when it is due, however long the frames take meanwhile;
    // a later change moves the time on.
    Clock::time_point due = autosave_pending->second + kAutosaveDelay;
    if (save_retry_at_ && *save_retry_at_ > due) due = *save_retry_at_;
    (void)arm_save(due, false);
}

namespace {

using TakeIn = OpenDoc::TakeIn;

using Failed = OpenDoc::DiskFailed;
using Outcome = OpenDoc::DiskOutcome;

// Opens the PDF that another program's page tool wrote and reads the takeoff from disk, merged with the document's
// unsaved changes and held for the new PDF's pages. Nothing when it was replaced once more meanwhile.
Outcome take_in_pdf_job(const fs::path& path, SharedDocument& shared, const PdfOpener& open_pdf) {
    // Under the drawing's shared lock the PDF opened here and the takeoff read belong together.
    auto lock = sidecar::lock_drawing(path, sidecar::LockMode::Shared);
    if (!lock) return std::unexpected(Failed{lock.error().text(), true});
    auto pages = open_pdf(path);
    if (!pages) return std::unexpected(Failed{pages.error().message(), true});
    sidecar::OpenedPdf opened;
    opened.stamp = sidecar::stamp_of(path);
    const int count = (*pages)->page_count();
    for (int p = 1; p <= count; ++p) {
        auto size = (*pages)->page_size_pt(static_cast<std::uint32_t>(p));
        opened.sizes.push_back(size ? PageSize{size->first, size->second} : kUnknownPage);
    }
    // The new PDF's pages as they are told apart from the old ones: what each is made of, and the prints of those
    // made of what no old page was made of.
    if (auto ids = (*pages)->identities(); ids && ids->size() == opened.sizes.size())
        opened.ids = std::make_shared<const pages::Identities>(std::move(*ids));
    std::vector<std::uint32_t> wanted;
    if (opened.ids) {
        wanted = sidecar::new_pages_to_read(*shared.lock(), *opened.ids);
    } else {
        for (std::uint32_t p = 1; p <= opened.sizes.size(); ++p) wanted.push_back(p);
    }
    if (auto read = (*pages)->prints(wanted); read && read->size() == opened.sizes.size())
        opened.prints = std::make_shared<const pages::Prints>(std::move(*read));
    if (auto now = (*pages)->stamp_at(path); now && now != opened.stamp) return std::nullopt;
    pages->reset();
    auto followed = sidecar::follow(shared, path, &opened);
    if (!followed) return std::unexpected(Failed{followed.error().text(), true});
    if (followed->reopen || !followed->in || !followed->in->pdf_changed) return std::nullopt;
    sidecar::Incoming& in = *followed->in;
    TakeIn out;
    out.version = in.version;
    out.news = true;
    out.pdf_changed = true;
    out.merged.report = std::move(in.merged.report);
    out.merged.data = sidecar::as_held(std::move(in.merged.data), opened.sizes);
    out.disk = std::make_shared<const TakeoffData>(std::move(in.disk));
    out.sizes = std::move(opened.sizes);
    out.map = std::move(in.map);
    out.prints = std::move(in.prints);
    out.ids = std::move(in.ids);
    out.rewrite = in.rewrite;
    out.ours = std::move(followed->held.ours);
    out.changes = followed->held.changes;
    return out;
}

// Looks at the drawing's files and reads and merges what another program wrote there.
Outcome look_job(const fs::path& path, SharedDocument& shared, const PdfOpener& open_pdf) {
    auto followed = sidecar::follow(shared, path);
    if (!followed) return std::unexpected(Failed{followed.error().text()});
    if (followed->reopen) return take_in_pdf_job(path, shared, open_pdf);
    if (!followed->in) return std::nullopt;
    sidecar::Incoming& in = *followed->in;
    TakeIn out;
    out.version = in.version;
    out.news = in.news;
    out.rewrite = in.rewrite;
    if (in.news) out.disk = std::make_shared<const TakeoffData>(std::move(in.disk));
    out.merged = std::move(in.merged);
    out.ours = std::move(followed->held.ours);
    out.changes = followed->held.changes;
    return out;
}

// Writes the document's unsaved changes, merged with what other programs wrote since it last read or wrote the
// drawing. A PDF that another program's page tool replaced is taken in instead (the next save writes then).
Outcome save_job(const fs::path& path, SharedDocument& shared, const PdfOpener& open_pdf) {
    // The pages the records lie on that nothing tells yet (the render thread was asked for them, and may not have
    // answered) are seen first, so that the file says what each of them shows.
    fingerprint::see(shared, path);
    auto written = sidecar::write_shared(shared, path);
    if (!written) return std::unexpected(Failed{written.error().text()});
    if (!*written) return std::nullopt;
    sidecar::Writing& w = **written;
    sidecar::Saved& saved = w.saved;
    if (saved.pdf_changed) {
        auto in = take_in_pdf_job(path, shared, open_pdf);
        if (in && !*in) {
            return std::unexpected(Failed{"the PDF was changed by another program and could not be read again"});
        }
        if (!in) return std::unexpected(Failed{in.error().text});
        return in;
    }
    TakeIn out;
    out.version = saved.version;
    out.wrote_at = w.held.changes;
    out.merged.report = std::move(saved.report);
    merge::add_report(out.merged.report, std::move(w.kept));
    if (saved.merged && out.merged.report.from_theirs > 0) {
        out.news = true;
        out.disk = std::make_shared<const TakeoffData>(*saved.merged);
        out.merged.data = std::move(*saved.merged);
    } else {
        out.disk = saved.merged ? std::make_shared<const TakeoffData>(std::move(*saved.merged)) : w.held.ours;
    }
    out.ours = std::move(w.held.ours);
    out.changes = w.held.changes;
    return out;
}

// Takes in the recovery copies of the takeoff (the window's own changes that could not be written when it closed),
// each merged as a save of the window would have merged it with what other programs wrote beside the drawing since,
// and the document's edits since it opened merged on top. The copies' changes win where both sides changed a record
// (a later copy's over an earlier one's). A copy that cannot be read is left as it is, with the reason in `refused`.
Outcome recover_job(const std::vector<fs::path>& copies, SharedDocument& shared,
                    std::vector<std::pair<fs::path, std::string>>& refused) {
    std::vector<std::pair<fs::path, recovery::Kept>> kept;
    for (const fs::path& copy : copies) {
        auto read = recovery::read(copy);
        if (!read) {
            refused.emplace_back(copy, read.error());
        } else if (*read) {
            kept.emplace_back(copy, std::move(**read));
        }
    }
    if (kept.empty()) return std::nullopt;
    sidecar::Held c;
    {
        auto g = shared.lock();
        if (!g->disk_base) return std::nullopt;
        c = sidecar::hold(*g);
    }
    sidecar::unfreeze(c);
    const TakeoffData disk = sidecar::as_held(*c.base, c.sizes);
    TakeoffData recovered = disk;
    merge::Report report;
    for (auto& [copy, k] : kept) {
        // The PDF was replaced since the copy was made (another program's page tool): its records follow their pages.
        const bool repaged = k.pdf.exists && k.pdf != c.known.pdf && !k.sizes.empty() && !c.sizes.empty();
        merge::Result r = repaged ? merge::three_way_repaged(sidecar::as_held(std::move(k.base), k.sizes), recovered,
                                                             sidecar::as_held(std::move(k.takeoff), k.sizes), k.sizes,
                                                             c.sizes)
                                  : merge::three_way(sidecar::as_held(std::move(k.base), c.sizes), recovered,
                                                     sidecar::as_held(std::move(k.takeoff), c.sizes));
        merge::add_report(report, std::move(r.report));
        recovered = std::move(r.data);
    }
    merge::Result merged = merge::three_way(disk, recovered, *c.ours);
    TakeIn out;
    out.version = c.known;
    out.news = true;
    out.recovered = true;
    for (auto& [copy, k] : kept) out.copies.push_back(copy);
    out.merged.data = std::move(merged.data);
    // Whether anything comes in is told by the second merge alone.
    out.merged.report = std::move(report);
    out.merged.report.from_theirs = 0;
    merge::add_report(out.merged.report, std::move(merged.report));
    out.ours = std::move(c.ours);
    out.changes = c.changes;
    return out;
}

// Merges the edits made since `in` was merged on top of it.
TakeIn remerge_job(TakeIn in, SharedDocument& shared) {
    std::shared_ptr<const Snapshot> frozen;
    {
        auto g = shared.lock();
        frozen = g->share(nullptr);
        in.changes = g->changes;
    }
    auto now = std::make_shared<const TakeoffData>(frozen->data());
    frozen.reset();
    // Edits made meanwhile on the old PDF's pages follow their pages too.
    merge::Result again = in.pdf_changed ? merge::three_way_repaged(*in.ours, in.merged.data, *now, in.map)
                                         : merge::three_way(*in.ours, in.merged.data, *now);
    merge::add_report(in.merged.report, std::move(again.report));
    in.merged.data = in.pdf_changed ? sidecar::as_held(std::move(again.data), in.sizes) : std::move(again.data);
    in.ours = std::move(now);
    return in;
}

}  // namespace

bool OpenDoc::arm_save(Clock::time_point due, bool in_gesture) {
    return disk_->arm(
        [file = path, place = place_, shared = doc, open = services_.open_pdf, written = written_,
         in_gesture]() -> DiskWork::Finish {
            // A drag goes on with the takeoff it started on: the save is armed again once it ends.
            if (!in_gesture && shared->lock()->gesture) return {};
            // Only where the drawing was opened.
            std::optional<sidecar::HeldAt> held;
            if (place) held.emplace(file, *place);
            auto out = save_job(file, *shared, open);
            // Written beside the PDF: the status bar says so at once, before the outcome is taken in.
            if (out && *out && (**out).wrote_at) written->store(*(**out).wrote_at);
            return [out = std::move(out)](OpenDoc& t) mutable { t.save_done(std::move(out)); };
        },
        due);
}

void OpenDoc::save_now() {
    // Now, or as soon as the save under way (or the reading of the takeoff) is over.
    if (!loading_ && arm_save(services_.now(), true)) {
        save_forced_ = true;
    } else {
        save_asked_ = true;
    }
}

void OpenDoc::follow_disk(bool now) {
    if (loading_) return;
    if (!now) {
        const bool told = watch_ && watch_->pending();
        if (!told && services_.now() - last_look_ < kLookInterval) return;
        // A drag goes on with the takeoff it started on; the look comes when it ends.
        if (doc->lock()->gesture) return;
    }
    if (watch_) (void)watch_->take();
    last_look_ = services_.now();
    look_asked_ = true;
    start_disk_work();
}

void OpenDoc::start_disk_work() {
    // A merge of edits made meanwhile, or recovery copies to take in, go before a due save that has not begun: the
    // save writes what they leave. Anything else waits for the save.
    if (disk_->running() || (disk_->busy() && !remerge_ && !recover_asked_)) {
        // What is asked meanwhile starts in the frame after the job under way, which wakes the window for it.
        if (remerge_ || recover_asked_ || look_asked_) disk_->wake_when_free();
        return;
    }
    const fs::path file = path;
    SharedDoc shared = doc;
    if (remerge_) {
        // A drag goes on with the takeoff it started on: the merge comes when it ends.
        if (doc->lock()->gesture) return;
        disk_->start([in = std::move(*remerge_), shared]() mutable -> DiskWork::Finish {
            return [in = remerge_job(std::move(in), *shared)](OpenDoc& t) mutable { t.apply_take_in(std::move(in)); };
        });
        remerge_.reset();
    } else if (recover_asked_) {
        recover_asked_ = false;
        disk_->start([copies = recovery::copies_of(services_.data_dir, path), shared]() -> DiskWork::Finish {
            std::vector<std::pair<fs::path, std::string>> refused;
            auto out = recover_job(copies, *shared, refused);
            return [out = std::move(out), refused = std::move(refused)](OpenDoc& t) mutable {
                t.recover_done(std::move(out), refused);
            };
        });
    } else if (look_asked_) {
        look_asked_ = false;
        // A look that finds what the tab knows already (nothing new, or the failure last told) brings the tab
        // nothing: the window is not woken for it, so that an idle window stays idle.
        disk_->start([file, place = place_, shared, open = services_.open_pdf,
                      told = disk_error_]() -> DiskWork::Finish {
            std::optional<sidecar::HeldAt> held;
            if (place) held.emplace(file, *place);
            auto out = look_job(file, *shared, open);
            if (out ? !*out && !told : told == out.error().text) return {};
            return [out = std::move(out)](OpenDoc& t) mutable { t.look_done(std::move(out)); };
        });
    } else if (place_asked_) {
        // A takeoff written for other pages than these (as its page records say), once the prints that tell it are
        // in: its records go on their sheets (not during a drag: the drag goes on with the takeoff it started on).
        if (doc->lock()->gesture) return;
        place_asked_ = false;
        disk_->start([shared]() -> DiskWork::Finish {
            merge::Report placed;
            {
                auto g = shared->lock();
                placed = sidecar::place(*g, {}, true);
            }
            if (merge::notes(placed, "").empty()) return [](OpenDoc&) {};
            return [placed = std::move(placed)](OpenDoc& t) { t.took_in(placed, true); };
        });
    }
}

void OpenDoc::gather_evidence() {
    if (!opened || reopening || !opened_stamp_) return;
    std::vector<std::uint32_t> wanted;
    {
        auto g = doc->lock();
        // What the render thread read of the PDF it opened serves the takeoff held for that very version only.
        if (g->disk.pdf != *opened_stamp_ || g->page_sizes.size() != page_sizes.size()) return;
        if (!g->page_ids && opened_ids_ && opened_ids_->size() == g->page_sizes.size()) g->page_ids = opened_ids_;
        const bool unchecked = g->disk.unchecked;
        if (g->changes == evidence_at_ && page == evidence_page_ && !unchecked) return;
        evidence_at_ = g->changes;
        evidence_page_ = page;
        // The pages the records lie on, of which nothing tells what they show, are seen while they are the pages the
        // records were made on, and so is the page shown (the user may put records on it); where the records of a
        // takeoff read as it was go is told as at any opening (`placement`), by the prints that tell it, asked for
        // in turn as they come in; once none is left to ask for, it is told.
        const std::uint32_t shown[] = {page};
        wanted = sidecar::unseen_pages(*g, shown);
        if (unchecked) {
            // Pages asked for and not answered yet are waited for; those answered without a print can't be read.
            std::vector<bool> asked(g->page_sizes.size(), false);
            for (const std::uint32_t p : prints_answered_) {
                if (p >= 1 && p <= asked.size()) asked[p - 1] = true;
            }
            const placement::File file{g->disk_base.get(), g->disk.looks.get(), g->disk.listed.get(),
                                       g->disk.for_pdf};
            const std::vector<std::uint32_t> more = placement::to_read(
                file, placement::Pdf{&g->page_sizes, g->page_prints.get(), g->page_ids.get(), &asked});
            if (more.empty()) place_asked_ = true;
            wanted.insert(wanted.end(), more.begin(), more.end());
        }
    }
    std::erase_if(wanted, [this](std::uint32_t p) { return !prints_asked_.insert(p).second; });
    if (!wanted.empty()) worker_.send(req::Prints{std::move(wanted)});
    if (place_asked_) start_disk_work();
}

void OpenDoc::took_prints(res::Prints read) {
    if (!read.stamp) return;
    auto g = doc->lock();
    if (g->disk.pdf != *read.stamp) return;
    prints_answered_.insert(read.pages.begin(), read.pages.end());
    // What they tell is gathered with the rest of the evidence (`gather_evidence`, at the end of this poll).
    if (read.prints.size() == g->page_sizes.size()) sidecar::add_prints(*g, read.prints);
}

void OpenDoc::save_done(DiskOutcome outcome) {
    // A save asked for while this one ran goes next, once this one's outcome is in.
    bool again = std::exchange(save_asked_, false);
    if (!outcome) {
        const std::string& text = outcome.error().text;
        if (!save_error) notices_.push_back({std::string(kSaveFailed) + text, true});
        save_error = text;
        // The agents working on the takeoff tell it in their tool results until a save succeeds.
        doc->lock()->save_failure = text;
        save_backoff_ = save_backoff_.count() == 0 ? kFirstSaveRetry : std::min(save_backoff_ * 2, kLastSaveRetry);
        save_retry_at_ = services_.now() + save_backoff_;
    } else if (*outcome) {
        const bool pages_changed = (**outcome).pdf_changed;
        const std::optional<std::uint64_t> wrote_at = (**outcome).wrote_at;
        apply_take_in(std::move(**outcome));
        if (wrote_at) drop_copy_if_saved(*wrote_at);
        // The save met a PDF that another program had rewritten and took it in instead: what is still unsaved now
        // follows the new pages and is written next.
        again = again || (pages_changed && unsaved());
    }
    if (again) save_now();
}

void OpenDoc::look_done(DiskOutcome outcome) {
    if (!outcome) {
        const std::string& text = outcome.error().text;
        if (disk_error_ != text) {
            notices_.push_back({(outcome.error().pdf ? "Couldn't read the drawing another program changed: "
                                                     : "Couldn't read the takeoff another program wrote: ") +
                                    text,
                                true});
        }
        disk_error_ = text;
        return;
    }
    disk_error_.reset();
    if (*outcome) apply_take_in(std::move(**outcome));
}

void OpenDoc::recover_done(DiskOutcome outcome, const std::vector<std::pair<fs::path, std::string>>& refused) {
    for (const auto& [copy, why] : refused) {
        notices_.push_back({"Couldn't take in the changes kept when this drawing was last closed (" + copy.string() +
                                "): " + why + "; it is left as it is",
                            true});
    }
    if (!outcome) {
        notices_.push_back({"Couldn't take in the changes kept when this drawing was last closed: " +
                                outcome.error().text,
                            true});
        return;
    }
    if (*outcome) apply_take_in(std::move(**outcome));
}

void OpenDoc::find_recovery() {
    if (services_.data_dir.empty() || recovery::copies_of(services_.data_dir, path).empty()) return;
    // Taken in once the PDF's pages are known (or it turned out that it cannot be opened).
    if (opened || error) {
        recover_asked_ = true;
        start_disk_work();
    } else {
        recovery_found_ = true;
    }
}

void OpenDoc::drop_copy_if_saved(std::uint64_t wrote_at) {
    if (kept_at_ && wrote_at >= *kept_at_ && own_copy_) {
        recovery::remove(*own_copy_);
        own_copy_.reset();
        kept_at_.reset();
    }
    if (taken_at_ && wrote_at >= *taken_at_) {
        for (const auto& copy : taken_copies_) recovery::remove(copy);
        taken_copies_.clear();
        taken_at_.reset();
    }
}

bool OpenDoc::kept() const { return kept_at_ && *kept_at_ == doc->lock()->changes; }

std::expected<fs::path, std::string> OpenDoc::keep_copy() {
    if (services_.data_dir.empty()) return std::unexpected(std::string("there is no data folder"));
    recovery::Kept kept;
    std::shared_ptr<const Snapshot> now;
    std::shared_ptr<const TakeoffData> base;
    std::uint64_t changes = 0;
    {
        auto g = doc->lock();
        if (own_copy_ && kept_at_ == g->changes) return *own_copy_;
        now = g->share(nullptr);
        base = g->disk_base;
        kept.pdf = g->disk.pdf;
        kept.sizes = g->page_sizes;
        changes = g->changes;
    }
    kept.takeoff = now->data();
    if (base) kept.base = *base;
    // A copy of its own: another window keeping this drawing's takeoff writes another.
    if (own_copy_) {
        if (auto r = recovery::write(*own_copy_, path, kept); !r) return std::unexpected(r.error());
    } else {
        auto copy = recovery::write_new(services_.data_dir, path, kept);
        if (!copy) return std::unexpected(copy.error());
        own_copy_ = std::move(*copy);
    }
    kept_at_ = changes;
    // The copies of earlier runs that this takeoff took in are in this one now (with what was done to them since).
    for (const auto& copy : taken_copies_) recovery::remove(copy);
    taken_copies_.clear();
    taken_at_.reset();
    return *own_copy_;
}

void OpenDoc::apply_take_in(TakeIn in) {
    merge::Report report;
    bool swapped = false;
    // What the swap replaces is freed on the file thread: on big takeoffs freeing it costs a frame or two.
    struct Garbage {
        TakeoffData data;
        std::shared_ptr<const TakeoffData> base, ours;
    };
    auto garbage = std::make_shared<Garbage>();
    garbage->ours = std::move(in.ours);
    {
        auto g = doc->lock();
        const bool replace = in.news && (in.pdf_changed || in.merged.report.from_theirs > 0);
        if (replace && (g->changes != in.changes || g->gesture)) {
            // Edited since the file thread copied the takeoff: those edits are merged on top first.
            in.ours = std::move(garbage->ours);
            remerge_ = std::move(in);
            return;
        }
        if (replace && in.pdf_changed)
            sidecar::record_page_move(*g, g->disk.pdf, in.version.pdf, in.map, in.prints, in.ids);
        g->disk = in.version;
        if (in.disk) garbage->base = std::exchange(g->disk_base, in.disk);
        // Recovered changes are not beside the PDF yet: they stay unsaved until written there; so do saved records
        // that the take-in moved or dropped.
        const bool saved = !in.recovered && !in.rewrite &&
                           ((in.wrote_at && *in.wrote_at == in.changes) || g->saved_changes == in.changes);
        if (replace) {
            if (in.pdf_changed) g->page_sizes = in.sizes;
            garbage->data = sidecar::swap_in(*g, std::move(in.merged.data), in.pdf_changed);
            if (saved) g->saved_changes = g->changes;
            if (in.recovered) taken_at_ = g->changes;
            swapped = true;
        } else if (in.wrote_at && g->changes == *in.wrote_at) {
            g->saved_changes = g->changes;
        }
        if (in.rewrite && g->changes == g->saved_changes) ++g->changes;
        report = std::move(in.merged.report);
    }
    if (!disk_->busy()) {
        disk_->start([garbage = std::move(garbage)]() mutable -> DiskWork::Finish {
            garbage.reset();
            return [](OpenDoc&) {};
        });
    }
    if (in.wrote_at) {
        save_error.reset();
        doc->lock()->save_failure.reset();
        save_retry_at_.reset();
        save_backoff_ = milliseconds(0);
    }
    if (in.recovered) {
        if (swapped) {
            std::vector<std::string> names;
            for (const auto& copy : in.copies) names.push_back(copy.string());
            note(fmt::format("Recovered the changes not saved when this drawing was last closed (kept in {})",
                             fmt::join(names, ", ")));
            taken_copies_.insert(taken_copies_.end(), in.copies.begin(), in.copies.end());
        } else {
            // Everything they held is beside the PDF already.
            for (const auto& copy : in.copies) recovery::remove(copy);
        }
    }
    took_in(report, swapped);
    if (in.pdf_changed && swapped) {
        // The new PDF's pages stand at once, so that the canvas keeps taking clicks while it is opened again.
        page_sizes = std::move(in.sizes);
        page_labels.resize(page_sizes.size());
        // The page shown and the page cards go with their pages (the page shown, where it can't be told among
        // identical pages, to one that shows the same); a card whose page was turned or changed, or whose place is
        // a guess, is drawn again.
        const std::vector<pages::Placement> placed = merge::placements(in.map);
        if (page >= 1 && page <= placed.size() && placed[page - 1].seen_at() != 0) page = placed[page - 1].seen_at();
        std::map<std::uint32_t, TextureRef> cards;
        for (auto& [p, texture] : thumbs) {
            if (p < 1 || p > placed.size()) continue;
            const pages::Placement& to = placed[p - 1];
            if (to.to != 0 && to.sure && !to.changed && to.turns == 0) cards.emplace(to.to, std::move(texture));
        }
        thumbs = std::move(cards);
        thumbs_requested.clear();
        thumbs_followed_ = true;
        page = std::clamp<std::uint32_t>(page, 1, std::max<std::uint32_t>(page_count(), 1));
        keep_view_ = true;
        reopening = true;
        clear_renders();
        worker_.send(req::Reload{});
    }
}

bool OpenDoc::flush(Clock::time_point until) {
    // A takeoff still waiting to be read has nothing to write unless it was edited meanwhile.
    if (loading_ && !unsaved()) return true;
    bool tried = false;
    // Closing needs no look at the disk: a save merges what other programs wrote.
    look_asked_ = false;
    for (;;) {
        while (auto f = disk_->take()) (*f)(*this);
        // A merge of edits made meanwhile, or a recovery copy to take in, goes first.
        start_disk_work();
        disk_->resume();
        if (!tried && !disk_->arm_running() && unsaved()) {
            save_asked_ = false;
            save_now();
            tried = !save_asked_;
        }
        if (!disk_->busy() && !disk_->armed()) {
            look_asked_ = false;
            return !unsaved() && !remerge_;
        }
        // Out of time: only what is unsaved counts (a look or a take-in of a recovery copy under way loses nothing).
        if (!disk_->wait(until)) return !unsaved() && !remerge_;
    }
}

namespace {

// The ids of dropped records (or the names of takeoff items) as a toast names them: " (m_1, m_2)", the first few
// and how many more.
std::string ids_text(const std::vector<std::string>& ids) {
    constexpr std::size_t kNamed = 8;
    if (ids.empty()) return {};
    if (ids.size() <= kNamed) return fmt::format(" ({})", fmt::join(ids, ", "));
    return fmt::format(" ({} and {} more)", fmt::join(ids.begin(), ids.begin() + kNamed, ", "), ids.size() - kNamed);
}

// "Page 3 was deleted by another program; 1 new item of yours not added (m_1)", for the pages that went
// (`unsure` false) or those that cannot be told on the new PDF; empty when there are none.
std::string dropped_pages_text(const std::vector<merge::Report::DroppedPage>& dropped, bool unsure) {
    std::vector<std::uint32_t> pages;
    std::vector<std::string> ids;
    std::size_t added = 0, changed = 0, saved = 0;
    for (const auto& d : dropped) {
        if (d.unsure != unsure) continue;
        pages.push_back(d.page);
        ids.insert(ids.end(), d.ids.begin(), d.ids.end());
        added += d.added;
        changed += d.changed;
        saved += d.saved;
    }
    if (pages.empty()) return {};
    std::vector<std::string> lost;
    if (added > 0) lost.push_back(fmt::format("{} new {} of yours not added", added, added == 1 ? "item" : "items"));
    if (changed > 0) lost.push_back(fmt::format("{} {} of yours dropped", changed, changed == 1 ? "change" : "changes"));
    if (saved > 0) lost.push_back(fmt::format("{} saved {} dropped", saved, saved == 1 ? "item" : "items"));
    const bool one = pages.size() == 1;
    if (unsure) {
        return fmt::format("Another program changed the pages and {} {} cannot be told on the new PDF; {}{}",
                           one ? "page" : "pages", fmt::join(pages, ", "), fmt::join(lost, ", "), ids_text(ids));
    }
    return fmt::format("{} {} {} deleted by another program; {}{}", one ? "Page" : "Pages", fmt::join(pages, ", "),
                       one ? "was" : "were", fmt::join(lost, ", "), ids_text(ids));
}

}  // namespace

void OpenDoc::took_in(const merge::Report& report, bool changed) {
    // What came in may lie on pages the PDF lacks.
    left_out_due_ = true;
    const std::size_t first = notices_.size();
    if (changed) {
        auto g = doc->lock();
        for (const auto& [was, now] : report.renamed) {
            if (selection.erase(was) > 0) selection.insert(now);
            std::replace(selection_order.begin(), selection_order.end(), was, now);
        }
        std::erase_if(selection, [&](const std::string& id) { return !g->data.find(id); });
        std::erase_if(selection_order, [&](const std::string& id) { return !selection.contains(id); });
    }
    if (report.conflicts > 0) {
        notices_.push_back({fmt::format("Took in changes another program made to this takeoff; {} item(s) changed "
                                        "in both kept your version",
                                        report.conflicts),
                            false});
    }
    if (!report.deleted_there.empty()) {
        const std::size_t n = report.deleted_there.size();
        notices_.push_back({(n == 1 ? std::string("1 change of yours was dropped: another program deleted the item")
                                    : fmt::format("{} changes of yours were dropped: another program deleted the items",
                                                  n)) +
                                ids_text(report.deleted_there),
                            false});
    }
    // Takeoff items kept for the records under them: deleted here while another program put items under them, or
    // deleted there while items of yours are under them.
    for (const bool here : {true, false}) {
        std::vector<std::string> names;
        for (const auto& item : report.kept_items) {
            if (item.ours_deleted == here) names.push_back(item.name.empty() ? item.id : item.name);
        }
        if (names.empty()) continue;
        const bool one = names.size() == 1;
        std::string text =
            here ? (one ? std::string("1 deletion of yours was dropped: another program put items under the takeoff "
                                      "item, which stays with them")
                        : fmt::format("{} deletions of yours were dropped: another program put items under the "
                                      "takeoff items, which stay with them",
                                      names.size()))
                 : (one ? std::string("Another program deleted a takeoff item that items of yours are under; it stays "
                                      "with them")
                        : fmt::format("Another program deleted {} takeoff items that items of yours are under; they "
                                      "stay with them",
                                      names.size()));
        notices_.push_back({std::move(text) + ids_text(names), false});
    }
    for (const bool unsure : {false, true}) {
        if (auto text = dropped_pages_text(report.dropped_pages, unsure); !text.empty())
            notices_.push_back({std::move(text), false});
    }
    if (report.file_repaged) {
        notices_.push_back({"This takeoff was written for another version of the drawing's pages: its items were put "
                            "on the pages that show their sheets now",
                            false});
    }
    if (!report.unsure_pages.empty()) {
        notices_.push_back({fmt::format("The takeoff file does not say which pages it was written for and {}: items "
                                        "on {} {} may belong to other sheets; check them",
                                        report.unsure_past_end ? "holds items past the drawing's last page"
                                                               : "the drawing's pages changed",
                                        report.unsure_pages.size() == 1 ? "page" : "pages",
                                        fmt::join(report.unsure_pages, ", ")),
                            false});
    }
    if (const std::vector<std::uint32_t> marked = report.marked_only(); !marked.empty()) {
        notices_.push_back({fmt::format("The items on {} {} were kept in their place on a guess when the drawing's "
                                        "pages changed before, and may belong to other sheets; check them",
                                        marked.size() == 1 ? "page" : "pages", fmt::join(marked, ", ")),
                            false});
    }
    if (const std::vector<std::uint32_t> kept = report.kept_in_place(); !kept.empty()) {
        notices_.push_back({fmt::format("The drawing's pages changed and {} {} could not be told for sure: their "
                                        "items were kept in their place among the pages and may belong to other "
                                        "sheets; check them",
                                        kept.size() == 1 ? "page" : "pages", fmt::join(kept, ", ")),
                            false});
    }
    if (!report.ordered_pages.empty()) {
        notices_.push_back({fmt::format("The drawing's pages changed and {} {} could not be told for sure: items were "
                                        "moved there from other page numbers by their order between the pages that "
                                        "were told apart, and may belong to other sheets; check them",
                                        report.ordered_pages.size() == 1 ? "page" : "pages",
                                        fmt::join(report.ordered_pages, ", ")),
                            false});
    }
    if (!report.check_pages.empty()) {
        notices_.push_back({fmt::format("Another program changed this PDF's pages while your changes were unsaved: "
                                        "check {} {}",
                                        report.check_pages.size() == 1 ? "page" : "pages",
                                        fmt::join(report.check_pages, ", ")),
                            false});
    }
    // Every one of them tells what was done with the user's work: kept to be found once the toast is gone.
    std::vector<TabNotice> told(std::make_move_iterator(notices_.begin() + static_cast<std::ptrdiff_t>(first)),
                                std::make_move_iterator(notices_.end()));
    notices_.resize(first);
    for (auto& n : told) note(std::move(n.text));
}

void OpenDoc::note(std::string text) {
    if (std::find(notes.begin(), notes.end(), text) == notes.end()) {
        notes.push_back(text);
        if (notes.size() > kNotesKept) notes.erase(notes.begin());
    }
    notices_.push_back({std::move(text), false});
}

void OpenDoc::name_left_out() {
    if (!left_out_due_ || !opened || reopening || loading_ || failed) return;
    std::string text;
    {
        auto g = doc->lock();
        // Where the records of a takeoff read as it was go is told first: they may go onto the pages there are.
        if (g->disk.unchecked) return;
        left_out_due_ = false;
        // A drawing whose pages are not known lists every record.
        if (!g->page_sizes.empty())
            text = pages::missing_pages_text(g->data, static_cast<std::uint32_t>(g->page_sizes.size()), name);
    }
    if (text == left_out_told_) return;
    left_out_told_ = text;
    if (!text.empty()) note("Left out: " + text + "; they stay in the takeoff file");
}

std::pair<double, double> OpenDoc::page_size(std::uint32_t p) const {
    const std::size_t i = p == 0 ? 0 : p - 1;
    return i < page_sizes.size() ? page_sizes[i] : kUnknownPage;
}

void OpenDoc::go_to_page(std::uint32_t p) {
    p = std::clamp<std::uint32_t>(p, 1, std::max<std::uint32_t>(page_count(), 1));
    if (p == page) return;
    back.push_back(page);
    if (back.size() > kBackLimit) back.pop_front();
    const auto old_size = page_size(page);
    page = p;
    selection.clear();
    selection_order.clear();
    if (page_size(p) == old_size) {
        last_view_change = services_.now();
    } else {
        needs_fit = true;
    }
    drop_far_pages();
}

std::string OpenDoc::page_label(std::uint32_t p) const {
    const std::string number = std::to_string(p);
    if (p >= 1 && p <= page_labels.size() && page_labels[p - 1] && *page_labels[p - 1] != number) {
        return *page_labels[p - 1];
    }
    return "Page " + number;
}

Vec2 OpenDoc::to_screen(double x, double y) const {
    const auto s = page_size(page);
    const Vec2 o{canvas_rect.min.x + pan.x, canvas_rect.min.y + pan.y};
    return {o.x + static_cast<float>(x) * static_cast<float>(s.first) * zoom,
            o.y + static_cast<float>(y) * static_cast<float>(s.second) * zoom};
}

std::pair<double, double> OpenDoc::to_page(Vec2 pt) const {
    const auto s = page_size(page);
    const Vec2 o{canvas_rect.min.x + pan.x, canvas_rect.min.y + pan.y};
    return {static_cast<double>((pt.x - o.x) / (static_cast<float>(s.first) * zoom)),
            static_cast<double>((pt.y - o.y) / (static_cast<float>(s.second) * zoom))};
}

void OpenDoc::zoom_to(std::uint32_t p, FracRect r) {
    go_to_page(p);
    const auto s = page_size(page);
    const float cw = std::max(canvas_rect.width(), 0.0f), ch = std::max(canvas_rect.height(), 0.0f);
    const float sw = static_cast<float>(s.first), sh = static_cast<float>(s.second);
    zoom = std::min(0.6f * cw / (std::max(static_cast<float>(r.w), 0.01f) * sw),
                    0.6f * ch / (std::max(static_cast<float>(r.h), 0.01f) * sh));
    zoom = std::clamp(zoom, 0.05f, 24.0f);
    pan = {cw * 0.5f - sw * static_cast<float>(r.x + r.w * 0.5) * zoom,
           ch * 0.5f - sh * static_cast<float>(r.y + r.h * 0.5) * zoom};
    needs_fit = false;
    last_view_change = services_.now();
}

std::set<std::string> OpenDoc::hidden_layers() const {
    auto g = doc->lock();
    return {g->data.hidden_layers.begin(), g->data.hidden_layers.end()};
}

void OpenDoc::set_hidden_layers(const std::set<std::string>& names) {
    std::vector<std::string> sorted(names.begin(), names.end());  // a set is already in ascending order
    doc->lock()->edit("Layers", [&](TakeoffData& d) { d.hidden_layers = std::move(sorted); });
    worker_.send(req::SetHiddenLayers{names});
}

std::shared_ptr<const SnapIndex> OpenDoc::ensure_snap() {
    if (snap && snap_page == page) return snap;
    if (snap_requested == page) return nullptr;
    snap_requested = page;
    worker_.send(req::Segments{page});
    return nullptr;
}

void OpenDoc::reload_pdf() {
    opened = false;
    worker_.send(req::Reload{});
}

std::uint32_t OpenDoc::base_edge() const {
    const int t = services_.textures->max_texture_side();
    return static_cast<std::uint32_t>(std::min(std::max(t, 1024), 2400));
}

std::uint32_t OpenDoc::sharp_cap() const {
    const int t = services_.textures->max_texture_side();
    return static_cast<std::uint32_t>(std::min(std::max(t, 1024), 6000));
}

void OpenDoc::update_renders(float ppp, FrameIO& io) {
    if (!opened || !(canvas_rect.width() > 0)) return;
    const auto s = page_size(page);
    const float sw = static_cast<float>(s.first), sh = static_cast<float>(s.second);
    const float cw = canvas_rect.width(), ch = canvas_rect.height();

    // 1. Fit the page, centred with at least 24 points free on every side.
    if (needs_fit) {
        needs_fit = false;
        if (cw - 48 > 0 && ch - 48 > 0) {
            zoom = std::clamp(std::min((cw - 48) / sw, (ch - 48) / sh), 0.02f, 64.0f);
            pan = {(cw - sw * zoom) * 0.5f, (ch - sh * zoom) * 0.5f};
            last_view_change = services_.now();
        }
    }

    // 2. Base renders of the page and, once it is here or asked for, of its neighbours.
    const std::uint32_t edge = base_edge();
    auto ask_base = [&](std::uint32_t p) {
        if (base_requested.insert(p).second) worker_.send(req::Base{p, edge});
    };
    if (base_textures.contains(page) || !base_requested.contains(page)) {
        ask_base(page);
        if (page + 1 <= page_count()) ask_base(page + 1);
        if (page >= 2) ask_base(page - 1);
    }

    // 3. The visible part of the page.
    const Vec2 u{canvas_rect.min.x + pan.x, canvas_rect.min.y + pan.y};
    const Vec2 w{u.x + sw * zoom, u.y + sh * zoom};
    const Vec2 vmin{std::max(u.x, canvas_rect.min.x), std::max(u.y, canvas_rect.min.y)};
    const Vec2 vmax{std::min(w.x, canvas_rect.max.x), std::min(w.y, canvas_rect.max.y)};
    if (!(vmax.x - vmin.x > 1 && vmax.y - vmin.y > 1)) return;

    // 4. The base render is enough while the page's longer side on screen is at most 5 % beyond it.
    if (ppp * std::max(w.x - u.x, w.y - u.y) <= 1.05f * static_cast<float>(edge)) {
        sharp.reset();
        sharp_key.reset();
        return;
    }

    // 5. Wait for the view to settle.
    if (services_.now() - last_view_change < kSettleTime) {
        io.request_repaint_after(kSettleRepaint);
        return;
    }

    // 6. The visible part with a 15 % margin, clipped to the page, in page fractions.
    const float mx = 0.15f * (vmax.x - vmin.x), my = 0.15f * (vmax.y - vmin.y);
    const Vec2 rmin{std::max(vmin.x - mx, u.x), std::max(vmin.y - my, u.y)};
    const Vec2 rmax{std::min(vmax.x + mx, w.x), std::min(vmax.y + my, w.y)};
    const double pw = w.x - u.x, ph = w.y - u.y;
    const FracRect region{(rmin.x - u.x) / pw, (rmin.y - u.y) / ph, (rmax.x - rmin.x) / pw, (rmax.y - rmin.y) / ph};

    // 7. Never the same view twice.
    const SharpKey key{static_cast<std::int64_t>(region.x * 20000), static_cast<std::int64_t>(region.y * 20000),
                       static_cast<std::int64_t>(region.w * 20000), static_cast<std::int64_t>(region.h * 20000), page,
                       static_cast<std::int64_t>(zoom * 1000)};
    if (sharp_key == key) return;
    sharp_key = key;

    // 8. Screen resolution, at most the sharp cap on the longer side.
    auto width = static_cast<std::uint32_t>((rmax.x - rmin.x) * ppp);
    auto height = static_cast<std::uint32_t>((rmax.y - rmin.y) * ppp);
    const std::uint32_t cap = sharp_cap();
    if (std::max(width, height) > cap) {
        const double k = static_cast<double>(cap) / std::max(width, height);
        width = static_cast<std::uint32_t>(width * k);
        height = static_cast<std::uint32_t>(height * k);
    }
    width = std::max(width, 1u);
    height = std::max(height, 1u);

    // 9. Until it arrives the previous sharp texture and the base render are drawn.
    worker_.view(page, region, width, height);
}

TextureRef OpenDoc::thumb(std::uint32_t p) {
    if (auto it = thumbs.find(p); it != thumbs.end()) return it->second;
    if (thumbs_requested.insert(p).second) worker_.send(req::Thumb{p, kThumbEdge});
    return nullptr;
}

void OpenDoc::start_search(const std::string& query, bool match_case, bool whole_words) {
    if (utf8::trim_spaces(query).empty()) {
        search.reset();
        return;
    }
    const std::uint64_t g = worker_.new_search_generation();
    worker_.send(req::Search{1, match_case, whole_words, g, query});
    search = SearchState{std::nullopt, query, {}, g, match_case, whole_words, false};
}

void OpenDoc::start_compare(const fs::path& other_path, std::uint32_t other_page) {
    const auto edge = static_cast<std::uint32_t>(std::min(services_.textures->max_texture_side(), 3000));
    worker_.send(req::Compare{page, other_page, edge, other_path});
    compare = CompareState{nullptr, other_path, other_page, page, 0, true};
}

void OpenDoc::update_compare() {
    if (!compare || compare->page == page) return;
    const std::int64_t other = std::int64_t(page) + (std::int64_t(compare->other_page) - std::int64_t(compare->page));
    start_compare(compare->other_path, static_cast<std::uint32_t>(std::max<std::int64_t>(1, other)));
}

}  // namespace plenk
