#include "core/sidecar_sync.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "core/drawing_lock.hpp"
#include "core/json_io.hpp"
#include "core/safe_file.hpp"
#include "core/time.hpp"

namespace plenk::sidecar {

namespace fs = std::filesystem;

namespace {

FileStamp stamp_from(const struct stat& st) {
    FileStamp s;
    s.exists = true;
    s.device = static_cast<std::uint64_t>(st.st_dev);
    s.inode = static_cast<std::uint64_t>(st.st_ino);
    s.size = static_cast<std::uint64_t>(st.st_size);
    s.mtime_ns = std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    s.ctime_ns = std::int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    return s;
}

std::uint64_t hash_of(std::string_view bytes) {
    const std::uint64_t h = std::hash<std::string_view>{}(bytes);
    return h == 0 ? 1 : h;  // 0 stands for no file
}

// How much of the start of a takeoff file is compared to tell whether it is still the one last read or written: its
// first keys, among them the time of its save to the millisecond.
constexpr std::size_t kHeadBytes = 4096;

std::uint64_t head_of(std::string_view bytes) { return hash_of(bytes.substr(0, kHeadBytes)); }

std::unexpected<SidecarError> io(const safe_file::Error& e) { return std::unexpected(SidecarError::from_io(e.code, e.text)); }

// The takeoff file's bytes with the stamp of the very file read; no bytes when there is no file.
struct DiskFile {
    fs::path path;
    FileStamp stamp;
    std::optional<std::string> bytes;
    std::uint64_t hash = 0;
    std::uint64_t head = 0;
};

std::expected<DiskFile, SidecarError> read_disk(const fs::path& file) {
    DiskFile out;
    out.path = file;
    struct stat st {};
    auto bytes = safe_file::read_if_present(file, &st);
    if (!bytes) return io(bytes.error());
    if (!*bytes) return out;
    out.stamp = stamp_from(st);
    out.hash = hash_of(**bytes);
    out.head = head_of(**bytes);
    out.bytes = std::move(**bytes);
    return out;
}

// Whether the takeoff file is still the very one of `known` (as read or written by this program), told without
// reading it whole: the same file (device and inode) with the same size and change times, and the same first bytes,
// which hold the time of its save. Every save replaces the file by a rename, so another program's save shows as a
// new inode, or, where the file system hands out the same inode again, as different first bytes.
bool still_known(const fs::path& file, const DiskVersion& known) {
    if (known.hash == 0 || known.head == 0 || !known.takeoff.exists) return false;
    auto opened = safe_file::open_regular(file);
    if (!opened) return false;
    const int fd = *opened;
    bool same = false;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && stamp_from(st) == known.takeoff) {
        std::string head(std::min<std::size_t>(kHeadBytes, static_cast<std::size_t>(st.st_size)), '\0');
        std::size_t got = 0;
        while (got < head.size()) {
            const ssize_t n = ::pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        same = got == head.size() && head_of(head) == known.head;
    }
    ::close(fd);
    return same;
}

std::expected<TakeoffData, SidecarError> parse(const DiskFile& file) {
    if (!file.bytes) return TakeoffData{};
    auto data = json_io::read<TakeoffData>(*file.bytes);
    if (!data) return std::unexpected(SidecarError::from_json(std::move(data.error()), file.path));
    return std::move(*data);
}

// After the takeoff was replaced under it: the undo and redo steps go (they lack what others changed), and what
// depends on the takeoff is worked out again.
void drop_history(Document& doc) {
    doc.undo_stack.clear();
    doc.redo_stack.clear();
    doc.gesture = false;
    doc.after_change();
}

// Puts `merged` in place of the document's takeoff, which was `ours` at change count `changes`: edits made since
// are merged on top. The history stays: its steps undo and redo their own changes on top of what came in.
void replace_takeoff(Document& doc, TakeoffData merged, const TakeoffData& ours, std::uint64_t changes,
                     merge::Report& report, const merge::PageMap* map = nullptr) {
    const bool edited_since = doc.changes != changes;
    if (edited_since) {
        // Edits made meanwhile are numbered after the document's PDF; `merged` after the new one when it changed.
        merge::Result again = map != nullptr ? merge::three_way_repaged(ours, merged, doc.data, *map)
                                             : merge::three_way(ours, merged, doc.data);
        merge::add_report(report, std::move(again.report));
        doc.take_in(std::move(again.data));
    } else {
        doc.take_in(std::move(merged));
    }
}

// Whether the takeoff file read (`now`) was written for the PDF's pages as they were before another program
// replaced the PDF (`old_sizes`), not for the new ones (`new_sizes`): the very file last read or written here is;
// one whose page list is the new PDF's (and not the old one's) is not; else one put in place before the PDF was
// is. Our programs write a takeoff only for the PDF they find at the path, under the drawing's lock, and a page
// tool of ours puts its takeoff in place after its PDF (keeping the page list it read).
bool written_for_old_pages(const Tracked& now, const DiskVersion& known, const std::vector<PageSize>& old_sizes,
                           const std::vector<PageSize>& new_sizes) {
    if (now.version.hash == known.hash) return true;
    const auto listed = [](const std::vector<PageSize>& sizes) { return as_held(TakeoffData{}, sizes).pages; };
    if (now.data.pages == listed(new_sizes) && now.data.pages != listed(old_sizes)) return false;
    return now.version.takeoff.ctime_ns < now.version.pdf.ctime_ns;
}

template <class T>
const T* find_id(const std::vector<T>& list, const std::string& id) {
    const auto it = std::find_if(list.begin(), list.end(), [&](const T& x) { return x.id == id; });
    return it == list.end() ? nullptr : &*it;
}

}  // namespace

TakeoffData swap_in(Document& doc, TakeoffData data, bool pages_changed) {
    if (!pages_changed) return doc.take_in(std::move(data));
    TakeoffData old = std::exchange(doc.data, std::move(data));
    drop_history(doc);
    return old;
}

// Records of ours that name a page beyond the PDF's last one (an agent still working on the PDF as it was before a
// page tool shortened it) went with their page: they are dropped and counted, new ones as not added. Nothing of
// ours is ever put on a missing page, nor moved to another one.
void keep_on_pages(Document& doc, merge::Report& report) {
    const auto count = static_cast<std::uint32_t>(doc.page_sizes.size());
    if (count == 0) return;
    const TakeoffData* base = doc.disk_base.get();
    bool dropped = false;
    auto keep = [&](auto& list, const auto* base_list) {
        std::erase_if(list, [&](const auto& x) {
            if (x.page <= count) return false;
            const auto* was = base_list == nullptr ? nullptr : find_id(*base_list, x.id);
            if (was != nullptr && *was == x) return false;  // the disk's own record, left as it is
            report.drop_on_page(x.page, was == nullptr, x.id, true);
            dropped = true;
            return true;
        });
    };
    keep(doc.data.marks, base ? &base->marks : nullptr);
    keep(doc.data.measurements, base ? &base->measurements : nullptr);
    keep(doc.data.annotations, base ? &base->annotations : nullptr);
    keep(doc.data.viewports, base ? &base->viewports : nullptr);
    std::erase_if(doc.data.page_scales, [&](const PageScale& s) {
        if (s.page <= count) return false;
        if (base != nullptr && std::find(base->page_scales.begin(), base->page_scales.end(), s) !=
                                   base->page_scales.end())
            return false;
        report.drop_on_page(s.page, false, "page " + std::to_string(s.page) + " scale", true);
        dropped = true;
        return true;
    });
    if (dropped) doc.after_change();
}

FileStamp stamp_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return stamp_from(st);
}

Drift look(const fs::path& pdf, const DiskVersion& known) {
    if (stamp_of(pdf) != known.pdf) return Drift::Pdf;
    if (stamp_of(sidecar_path(pdf)) != known.takeoff) return Drift::Takeoff;
    return Drift::None;
}

TakeoffData as_held(TakeoffData data, const std::vector<PageSize>& sizes) {
    Document held(std::move(data), sizes, "");
    return std::move(held.data);
}

std::expected<Tracked, SidecarError> load_tracked(const fs::path& pdf) {
    // Under the shared lock no page tool is half way: the PDF and the takeoff read belong together.
    auto lock = lock_drawing(pdf, LockMode::Shared);
    if (!lock) return std::unexpected(lock.error());
    Tracked out;
    out.version.pdf = stamp_of(pdf);
    auto file = read_disk(sidecar_path(pdf));
    if (!file) return std::unexpected(file.error());
    auto data = parse(*file);
    if (!data) return std::unexpected(data.error());
    out.data = std::move(*data);
    out.version.takeoff = file->stamp;
    out.version.hash = file->hash;
    out.version.head = file->head;
    return out;
}

void track(Document& doc, const DiskVersion& version) {
    doc.disk = version;
    doc.disk_base = std::make_shared<const TakeoffData>(doc.data);
}

std::expected<Incoming, SidecarError> take_in(const fs::path& pdf, const DiskVersion& known, const TakeoffData& base,
                                              const TakeoffData& ours, const std::vector<PageSize>& old_sizes,
                                              const std::vector<PageSize>& new_sizes,
                                              std::shared_ptr<const pages::Prints> old_prints,
                                              std::shared_ptr<const pages::Prints> new_prints) {
    auto now = load_tracked(pdf);
    if (!now) return std::unexpected(now.error());
    Incoming in;
    in.version = now->version;
    in.pdf_changed = now->version.pdf != known.pdf;
    // The same bytes, or a takeoff file that was removed (the next save writes it again): nothing to take in.
    const bool same_takeoff = now->version.hash == known.hash || !now->version.takeoff.exists;
    if (!in.pdf_changed && same_takeoff) return in;
    in.news = true;
    const TakeoffData held_base = as_held(base, old_sizes);
    if (!in.pdf_changed) {
        in.disk = as_held(std::move(now->data), new_sizes);
        in.merged = merge::three_way(held_base, in.disk, ours);
        return in;
    }
    in.sizes = new_sizes;
    in.prints = std::move(new_prints);
    // Every copy is put on the new pages from the pages it was written for. The takeoff file, unless another of our
    // programs wrote it for the new pages already, holds the old ones (a removed file: the base's, as when the PDF
    // did not change): then its records tell nothing of where the pages went.
    const bool removed = !now->version.takeoff.exists;
    if (removed || written_for_old_pages(*now, known, old_sizes, new_sizes)) {
        const TakeoffData disk_old = removed ? held_base : as_held(std::move(now->data), old_sizes);
        in.map = merge::page_map(TakeoffData{}, TakeoffData{}, old_sizes, new_sizes, old_prints.get(),
                                 in.prints.get());
        merge::Report moved;
        in.disk = as_held(merge::onto_new_pages(disk_old, in.map, moved), new_sizes);
        in.merged = merge::three_way_repaged(held_base, in.disk, ours, in.map);
        // A saved record that a change of ours went with is named once, as ours.
        std::set<std::pair<std::uint32_t, std::string>> ours_named;
        for (const auto& page : in.merged.report.dropped_pages) {
            for (const auto& id : page.ids) ours_named.emplace(page.page, id);
        }
        for (auto& page : moved.dropped_pages) {
            for (auto& id : page.ids) {
                if (!ours_named.contains({page.page, id}))
                    in.merged.report.drop_saved_on_page(page.page, std::move(id), page.unsure);
            }
        }
    } else {
        in.disk = as_held(std::move(now->data), new_sizes);
        in.map = merge::page_map(held_base, in.disk, old_sizes, new_sizes, old_prints.get(), in.prints.get());
        in.merged = merge::three_way_repaged(held_base, in.disk, ours, in.map);
    }
    return in;
}

std::expected<Saved, SidecarError> save_tracked(const fs::path& pdf, const DiskVersion& known, const TakeoffData& base,
                                                const TakeoffData& ours, const std::vector<PageSize>& sizes) {
    // Held from reading the disk's version until the file written is in place, so nobody writes in between.
    auto lock = lock_drawing(pdf, LockMode::Exclusive);
    if (!lock) return std::unexpected(lock.error());
    // A save that writes nothing (it failed, or the PDF was replaced) leaves no lock file of its own behind.
    struct Unless {
        DrawingLock& lock;
        bool written = false;
        ~Unless() {
            if (!written) lock.unused();
        }
    } unused{*lock};
    Saved out;
    out.version.pdf = stamp_of(pdf);
    // (A takeoff that was never read from this drawing has no PDF to compare.)
    if (known.pdf.exists && out.version.pdf != known.pdf) {
        out.pdf_changed = true;
        return out;
    }
    const fs::path file = sidecar_path(pdf);
    // The file last read or written here, unchanged since, needs no reading: only another program's version is
    // read (and merged).
    DiskFile disk;
    if (!still_known(file, known)) {
        auto read = read_disk(file);
        if (!read) return std::unexpected(read.error());
        disk = std::move(*read);
    }
    const TakeoffData* write = &ours;
    if (disk.bytes && disk.hash != known.hash) {
        auto theirs = parse(disk);
        if (!theirs) return std::unexpected(theirs.error());
        merge::Result merged =
            merge::three_way(as_held(base, sizes), as_held(std::move(*theirs), sizes), ours);
        out.report = std::move(merged.report);
        out.merged = std::move(merged.data);
        write = &*out.merged;
    }
    auto text = json_io::write_takeoff(*write, time::iso_from_ms(model::now_ms()));
    if (!text) return std::unexpected(SidecarError::from_json(std::move(text.error()), file));
    auto atomic = safe_file::AtomicFile::open(file, "json.tmp", new_file_mode(file));
    if (!atomic) return io(atomic.error());
    if (auto r = atomic->write(*text); !r) return io(r.error());
    if (auto r = atomic->commit(true); !r) return io(r.error());
    unused.written = true;
    out.version.takeoff = stamp_of(file);
    out.version.hash = hash_of(*text);
    out.version.head = head_of(*text);
    return out;
}

std::optional<std::vector<pages::Placement>> moves_since(const Document& doc, const FileStamp& from,
                                                         std::uint32_t from_count) {
    std::vector<pages::Placement> out;
    out.reserve(from_count);
    for (std::uint32_t p = 1; p <= from_count; ++p) out.push_back(pages::Placement{p, 0, true});
    if (from == doc.disk.pdf) return out;
    auto first = std::find_if(doc.page_moves.begin(), doc.page_moves.end(),
                              [&](const PageMove& m) { return m.from == from; });
    if (first == doc.page_moves.end()) return std::nullopt;
    for (auto m = first; m != doc.page_moves.end(); ++m) {
        if (m != first && m->from != std::prev(m)->to) return std::nullopt;
        for (pages::Placement& p : out) {
            if (p.to == 0) {
                // Where one looking at a page that can't be told goes follows the page it went to.
                if (p.twin != 0) {
                    const pages::Placement* at = p.twin <= m->pages.size() ? &m->pages[p.twin - 1] : nullptr;
                    p.twin = at == nullptr ? 0 : at->to != 0 ? at->to : at->twin;
                }
                continue;
            }
            if (p.to > m->pages.size()) {
                p = pages::Placement{0, 0, false};
                continue;
            }
            const pages::Placement& next = m->pages[p.to - 1];
            p = pages::Placement{next.to, (p.turns + next.turns) & 3u, p.sure && next.sure, p.changed || next.changed,
                                 next.to == 0 ? next.twin : 0};
        }
    }
    if (doc.page_moves.back().to != doc.disk.pdf) return std::nullopt;
    return out;
}

void record_page_move(Document& doc, const FileStamp& from, const FileStamp& to, const merge::PageMap& map,
                      std::shared_ptr<const pages::Prints> prints) {
    doc.page_prints = std::move(prints);
    doc.page_moves.push_back(PageMove{from, to, merge::placements(map)});
    if (doc.page_moves.size() > Document::kMaxPageMoves) doc.page_moves.erase(doc.page_moves.begin());
}

merge::Report adopt(Document& doc, Incoming incoming, const TakeoffData& ours, std::uint64_t changes) {
    merge::Report report;
    if (incoming.news && incoming.pdf_changed)
        record_page_move(doc, doc.disk.pdf, incoming.version.pdf, incoming.map, incoming.prints);
    doc.disk = incoming.version;
    if (!incoming.news) return report;
    report = std::move(incoming.merged.report);
    const bool was_saved = doc.saved_changes == changes;
    if (incoming.pdf_changed || report.from_theirs > 0 || doc.changes != changes) {
        replace_takeoff(doc, std::move(incoming.merged.data), ours, changes, report,
                        incoming.pdf_changed ? &incoming.map : nullptr);
        if (was_saved && doc.changes == changes + 1) doc.saved_changes = doc.changes;
    }
    doc.disk_base = std::make_shared<const TakeoffData>(std::move(incoming.disk));
    return report;
}

merge::Report settle(Document& doc, Saved saved, const TakeoffData& ours, std::uint64_t changes) {
    if (saved.pdf_changed) return {};
    return settle(doc, std::move(saved), std::make_shared<const TakeoffData>(ours), changes);
}

merge::Report settle(Document& doc, Saved saved, std::shared_ptr<const TakeoffData> ours, std::uint64_t changes) {
    merge::Report report;
    if (saved.pdf_changed) return report;
    doc.disk = saved.version;
    report = std::move(saved.report);
    // What was written is the new base: the takeoff saved itself when nothing was merged into it.
    auto base = saved.merged ? std::make_shared<const TakeoffData>(*saved.merged) : ours;
    if (saved.merged && report.from_theirs > 0) {
        const bool edited_since = doc.changes != changes;
        replace_takeoff(doc, std::move(*saved.merged), *ours, changes, report);
        if (!edited_since) doc.saved_changes = doc.changes;
    } else if (doc.changes == changes) {
        doc.saved_changes = doc.changes;
    }
    doc.disk_base = std::move(base);
    return report;
}

void rehome(Document& doc, std::vector<PageSize> sizes) {
    const bool saved = doc.changes == doc.saved_changes;
    Document held(std::move(doc.data), std::move(sizes), doc.author);
    doc.data = std::move(held.data);
    doc.page_sizes = std::move(held.page_sizes);
    drop_history(doc);
    if (saved) doc.saved_changes = doc.changes;
}

Held hold(const Document& doc) {
    return {doc.disk, doc.disk_base ? doc.disk_base : std::make_shared<const TakeoffData>(), doc.share(nullptr), nullptr,
            doc.page_sizes, doc.page_prints, doc.changes};
}

void unfreeze(Held& held) {
    if (held.ours || !held.frozen) return;
    held.ours = std::make_shared<const TakeoffData>(held.frozen->data());
    held.frozen.reset();
}

std::expected<Followed, SidecarError> follow(SharedDocument& shared, const fs::path& pdf, const OpenedPdf* opened) {
    Followed out;
    DiskVersion known;
    {
        auto g = shared.lock();
        if (!g->disk_base) return out;
        known = g->disk;
    }
    // The files are looked at off the document's lock: a slow disk does not hold up its other users.
    const Drift drift = look(pdf, known);
    if (drift == Drift::None) return out;
    if (drift == Drift::Pdf && opened == nullptr) {
        out.reopen = true;
        return out;
    }
    {
        auto g = shared.lock();
        if (!g->disk_base) return out;
        out.held = hold(*g);
    }
    unfreeze(out.held);
    const Held& h = out.held;
    auto in = take_in(pdf, h.known, *h.base, *h.ours, h.sizes, opened != nullptr ? opened->sizes : h.sizes, h.prints,
                      opened != nullptr ? opened->prints : nullptr);
    if (!in) return std::unexpected(in.error());
    if (in->pdf_changed && (opened == nullptr || (opened->stamp && in->version.pdf != *opened->stamp))) {
        // The page sizes at hand are not the new PDF's.
        out.reopen = true;
        return out;
    }
    out.in = std::move(*in);
    return out;
}

std::expected<std::optional<Writing>, SidecarError> write_shared(SharedDocument& shared, const fs::path& pdf) {
    Writing out;
    {
        auto g = shared.lock();
        if (g->changes == g->saved_changes) return std::nullopt;
        keep_on_pages(*g, out.kept);
        out.held = hold(*g);
    }
    unfreeze(out.held);
    const Held& h = out.held;
    auto saved = save_tracked(pdf, h.known, *h.base, *h.ours, h.sizes);
    if (!saved) return std::unexpected(saved.error());
    out.saved = std::move(*saved);
    return out;
}

std::expected<SharedOutcome, SidecarError> refresh_shared(SharedDocument& shared, const fs::path& pdf,
                                                          const std::vector<PageSize>* sizes,
                                                          const FileStamp* sizes_for,
                                                          std::shared_ptr<const pages::Prints> prints) {
    SharedOutcome out;
    OpenedPdf opened;
    if (sizes != nullptr) {
        opened.sizes = *sizes;
        if (sizes_for != nullptr) opened.stamp = *sizes_for;
        opened.prints = std::move(prints);
    }
    auto followed = follow(shared, pdf, sizes != nullptr ? &opened : nullptr);
    if (!followed) return std::unexpected(followed.error());
    if (followed->reopen) {
        out.pdf_changed = true;
        return out;
    }
    if (!followed->in) return out;
    Incoming& in = *followed->in;
    const bool pdf_changed = in.pdf_changed;
    out.took_in = in.news;
    auto g = shared.lock();
    out.report = adopt(*g, std::move(in), *followed->held.ours, followed->held.changes);
    if (pdf_changed) rehome(*g, std::move(opened.sizes));
    return out;
}

std::expected<SharedOutcome, SidecarError> save_shared(SharedDocument& shared, const fs::path& pdf) {
    SharedOutcome out;
    auto written = write_shared(shared, pdf);
    if (!written) return std::unexpected(written.error());
    if (!*written) return out;
    Writing& w = **written;
    if (w.saved.pdf_changed) {
        out.pdf_changed = true;
        return out;
    }
    out.saved = true;
    out.took_in = w.saved.merged.has_value() && w.saved.report.from_theirs > 0;
    // The base replaced is freed once the document is let go of.
    w.held.base.reset();
    std::shared_ptr<const TakeoffData> replaced;
    {
        auto g = shared.lock();
        replaced = g->disk_base;
        out.report = settle(*g, std::move(w.saved), std::move(w.held.ours), w.held.changes);
    }
    merge::add_report(out.report, std::move(w.kept));
    return out;
}

}  // namespace plenk::sidecar
