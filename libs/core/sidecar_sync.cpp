#include "core/sidecar_sync.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/drawing_lock.hpp"
#include "core/json_io.hpp"
#include "core/page_looks.hpp"
#include "core/pages.hpp"
#include "core/placement.hpp"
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

// Read in the folders the drawing's lock reached.
std::expected<DiskFile, SidecarError> read_disk(const DrawingLock& lock) {
    DiskFile out;
    out.path = sidecar_path(lock.pdf());
    struct stat st {};
    auto bytes = read_takeoff(lock, &st);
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
bool still_known(const DrawingLock& lock, const DiskVersion& known) {
    if (known.hash == 0 || known.head == 0 || !known.takeoff.exists) return false;
    auto opened = lock.takeoff_folder() ? safe_file::open_regular_in(lock.takeoff_folder(), lock.takeoff_name())
                                        : safe_file::open_regular(lock.takeoff());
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
    doc.cut_history();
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

std::vector<Mark>& list_in(TakeoffData& d, const Mark*) { return d.marks; }
std::vector<Measurement>& list_in(TakeoffData& d, const Measurement*) { return d.measurements; }
std::vector<Annotation>& list_in(TakeoffData& d, const Annotation*) { return d.annotations; }

bool near(double a, double b) { return std::fabs(a - b) <= 1e-9; }
bool near(const std::vector<Point>& a, const std::vector<Point>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!near(a[i].x, b[i].x) || !near(a[i].y, b[i].y)) return false;
    }
    return true;
}
// Whether two versions of a record lie at the same place of their page.
bool same_place(const Mark& a, const Mark& b) {
    return near(a.x, b.x) && near(a.y, b.y) && near(a.w, b.w) && near(a.h, b.h);
}
bool same_place(const Measurement& a, const Measurement& b) { return near(a.points, b.points); }
bool same_place(const Annotation& a, const Annotation& b) { return near(a.points, b.points); }

// A record turned with its page by `turns` clockwise quarter turns, as the page tools turn it.
template <class T>
T turned_with_page(const T& record, std::uint32_t turns) {
    TakeoffData one;
    auto& list = list_in(one, static_cast<const T*>(nullptr));
    list.push_back(record);
    pages::rotate_page_items(one, record.page, turns);
    return list.front();
}

// Whether the records of `base` that the change `map` moves, turns or takes away are, in `disk`, where it put them:
// the takeoff file was kept in step with the change by the program that made it. `any`: one of them tells so.
template <class T>
bool kept_in_step(const std::vector<T>& base, const std::vector<T>& disk, const merge::PageMap& map, bool& any) {
    std::unordered_map<std::string_view, const T*> at;
    at.reserve(disk.size());
    for (const T& x : disk) at.emplace(x.id, &x);
    for (const T& b : base) {
        const merge::PageMap::Page* p = b.page >= 1 && b.page <= map.pages.size() ? &map.pages[b.page - 1] : nullptr;
        const std::uint32_t to = p != nullptr ? p->to : 0;
        const std::uint32_t turns = p != nullptr ? p->turns & 3u : 0;
        if (to == b.page && turns == 0) continue;
        const auto hit = at.find(b.id);
        if (to == 0) {
            if (hit != at.end()) return false;
            continue;
        }
        if (hit == at.end()) continue;
        if (hit->second->page != to) return false;
        // A record turned with its page is where the base's was once turned back.
        if (turns != 0 && !same_place(turned_with_page(*hit->second, (4 - turns) & 3u), b)) return false;
        any = true;
    }
    return true;
}

bool followed_change(const TakeoffData& base, const TakeoffData& disk, const merge::PageMap& map) {
    bool any = false;
    return kept_in_step(base.marks, disk.marks, map, any) && kept_in_step(base.measurements, disk.measurements, map, any) &&
           kept_in_step(base.annotations, disk.annotations, map, any) && any;
}

// Names the saved records of the takeoff file that went with their page, unless a change of ours to them was named,
// and the pages that hold saved records placed by a guess. For the file taken in before (`known`: what was made of
// it then), only the records it still showed: the others were named then.
void name_saved_drops(merge::Report& into, merge::Report moved, const TakeoffData* known = nullptr) {
    merge::Report guessed;
    guessed.guessed_pages = std::move(moved.guessed_pages);
    guessed.ordered_pages = std::move(moved.ordered_pages);
    guessed.unsure_pages = std::move(moved.unsure_pages);
    guessed.unsure_past_end = moved.unsure_past_end;
    guessed.marked_pages = std::move(moved.marked_pages);
    merge::add_report(into, std::move(guessed));
    std::set<std::pair<std::uint32_t, std::string>> ours_named;
    for (const auto& page : into.dropped_pages) {
        for (const auto& id : page.ids) ours_named.emplace(page.page, id);
    }
    std::unordered_set<std::string_view> shown;
    if (known != nullptr) {
        for (const auto& x : known->marks) shown.insert(x.id);
        for (const auto& x : known->measurements) shown.insert(x.id);
        for (const auto& x : known->annotations) shown.insert(x.id);
        for (const auto& x : known->viewports) shown.insert(x.id);
    }
    for (auto& page : moved.dropped_pages) {
        for (auto& id : page.ids) {
            if (known != nullptr && !shown.contains(id) && !id.ends_with(" scale")) continue;
            if (!ours_named.contains({page.page, id})) into.drop_saved_on_page(page.page, std::move(id), page.unsure);
        }
    }
}

// Another program's takeoff file put on the pages that show its sheets (`told.placed`), held for pages of `sizes`;
// what that moved, dropped or placed by a guess goes into `moved`.
TakeoffData moved_onto(placement::Outcome& told, const std::vector<PageSize>& sizes, merge::Report& moved) {
    moved.file_repaged = told.report.file_repaged;
    moved.guessed_pages = std::move(told.report.guessed_pages);
    moved.ordered_pages = std::move(told.report.ordered_pages);
    moved.dropped_pages = std::move(told.report.dropped_pages);
    return as_held(std::move(*told.placed), sizes);
}

// A change of the takeoff that only the takeoff file lacks: it is written at the next save.
void needs_writing(Document& doc) {
    if (doc.changes == doc.saved_changes) ++doc.changes;
}

// The pages `disk` (a takeoff file come in, held) marks as holding records kept there on a guess that `base` (held
// for the same pages) does not: what the file tells of them is new.
std::vector<std::uint32_t> came_guessed(const TakeoffData& disk, const TakeoffData& base) {
    std::vector<std::uint32_t> out = looks::guesses(disk);
    if (out.empty()) return out;
    const auto known = looks::guesses(base);
    std::erase_if(out, [&](std::uint32_t q) {
        return std::binary_search(known.begin(), known.end(), q) && q <= disk.pages.size() && q <= base.pages.size() &&
               disk.pages[q - 1] == base.pages[q - 1];
    });
    return out;
}

// Marks `pages` of the document's takeoff as holding records kept there on a guess, so that whatever is written
// from it says so; whether it has unsaved changes stays as it was (the file read tells the same of them).
void mark_kept(Document& doc, const std::vector<std::uint32_t>& pages) {
    if (pages.empty()) return;
    TakeoffData marked = doc.data;
    looks::mark_guesses(marked, pages);
    if (marked.pages == doc.data.pages) return;
    const bool saved = doc.changes == doc.saved_changes;
    (void)doc.take_in(std::move(marked));
    if (saved) doc.saved_changes = doc.changes;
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
    if (!safe_file::read_status(path, st)) return {};
    return stamp_from(st);
}

namespace {

// The stamps of the drawing's PDF and takeoff file where its lock reached them.
FileStamp pdf_stamp(const DrawingLock& lock) {
    struct stat st {};
    if (!lock.folder()) return stamp_of(lock.pdf());
    if (!safe_file::read_status_in(lock.folder(), lock.name(), st)) return {};
    return stamp_from(st);
}

// The drawing opened where its lock reached it (never by the path again: another folder may stand there by now), and
// held so: what is read of it is of this very file, whatever is renamed in at its name meanwhile.
class HeldDrawing {
public:
    explicit HeldDrawing(const DrawingLock& lock) {
        auto opened = lock.folder() ? safe_file::open_regular_in(lock.folder(), lock.name())
                                    : safe_file::open_regular(lock.pdf());
        if (opened) fd_ = *opened;
    }
    ~HeldDrawing() {
        if (fd_ >= 0) ::close(fd_);
    }
    HeldDrawing(const HeldDrawing&) = delete;
    HeldDrawing& operator=(const HeldDrawing&) = delete;
    int fd() const { return fd_; }
    // Its version as stat sees it; none where it could not be opened.
    FileStamp version() const {
        struct stat st {};
        if (fd_ < 0 || ::fstat(fd_, &st) != 0) return {};
        return stamp_from(st);
    }
    // The PDF's stamp as a takeoff file records it.
    std::optional<std::string> stamp() const { return fd_ < 0 ? std::nullopt : pdf_stamp_of(fd_); }

private:
    int fd_ = -1;
};

// The PDF's stamp as a takeoff file records it, of the drawing where its lock reached it.
std::optional<std::string> written_stamp(const DrawingLock& lock) { return HeldDrawing(lock).stamp(); }

FileStamp takeoff_stamp(const DrawingLock& lock) {
    struct stat st {};
    if (!lock.takeoff_folder()) return stamp_of(lock.takeoff());
    if (!safe_file::read_status_in(lock.takeoff_folder(), lock.takeoff_name(), st)) return {};
    return stamp_from(st);
}

}  // namespace

Drift look(const fs::path& pdf, const DiskVersion& known) {
    if (stamp_of(pdf) != known.pdf) return Drift::Pdf;
    if (stamp_of(sidecar_path(pdf)) != known.takeoff) return Drift::Takeoff;
    return Drift::None;
}

TakeoffData as_held(TakeoffData data, const std::vector<PageSize>& sizes) {
    Document held(std::move(data), sizes, "");
    return std::move(held.data);
}

std::expected<Tracked, SidecarError> load_tracked(const fs::path& pdf, const OpenedAs* opened) {
    // Under the shared lock no page tool is half way: the PDF and the takeoff read belong together.
    auto lock = lock_drawing(pdf, LockMode::Shared);
    if (!lock) return std::unexpected(lock.error());
    if (auto r = check_in_step(pdf); !r) return std::unexpected(r.error());
    // Where the caller opened no PDF, the drawing where the lock reached it is held while the takeoff is read: the
    // version recorded and the one its stamp is compared with are that very file.
    std::optional<HeldDrawing> held;
    std::optional<OpenedAs> own;
    if (opened == nullptr) {
        held.emplace(*lock);
        own.emplace(OpenedAs{held->version(), [fd = held->fd()](std::string_view written) {
                                 return fd >= 0 && stamp_matches(written, fd);
                             }});
        opened = &*own;
    }
    Tracked out;
    out.version.pdf = opened->stamp;
    auto file = read_disk(*lock);
    if (!file) return std::unexpected(file.error());
    auto data = parse(*file);
    if (!data) return std::unexpected(data.error());
    out.data = std::move(*data);
    out.version.takeoff = file->stamp;
    out.version.hash = file->hash;
    out.version.head = file->head;
    out.version.listed = looks::listed_in(out.data);
    out.version.looks = looks::of_takeoff(out.data);
    out.version.read_with = out.version.pdf;
    // A file written for this very PDF file (or a copy of its bytes) names its pages as they are: nothing of them
    // needs telling.
    if (out.data.pdf_stamp) out.version.for_pdf = opened->names && opened->names(*out.data.pdf_stamp);
    out.version.other_pdf = opened->names && placement::written_for_other(out.data.pdf_stamp, out.version.for_pdf);
    // A file that marks pages as holding records kept there on a guess has those named by whoever opens it.
    out.version.unchecked = !out.version.for_pdf || !looks::guesses(out.data).empty();
    return out;
}

void track(Document& doc, const DiskVersion& version) {
    doc.disk = version;
    doc.disk_base = std::make_shared<const TakeoffData>(doc.data);
}

namespace {

// What the program knows of the pages of one version of the PDF, one entry per page: the print of each page it read,
// what a takeoff file written for those very pages said of each (`said`), and what each is made of.
struct Known {
    const pages::Prints* prints = nullptr;
    const looks::PageLooks* said = nullptr;
    const pages::Identities* ids = nullptr;
    const std::vector<PageSize>* sizes = nullptr;

    [[nodiscard]] std::size_t count() const { return sizes->size(); }
    [[nodiscard]] bool printed(std::size_t i) const {
        return prints != nullptr && prints->size() == count() && (*prints)[i].known();
    }
    // What the file says a page showed, unless it marks the page as holding records kept there on a guess (it then
    // says what their own page showed, not this one).
    [[nodiscard]] bool saying(std::size_t i) const {
        return said != nullptr && said->size() == count() && !(*said)[i].guess &&
               ((*said)[i].digest || (*said)[i].sketch);
    }
    // Where the file is the evidence of a page whose print is not known: its looks are then compared as looks.
    [[nodiscard]] bool by_looks() const {
        for (std::size_t i = 0; i < count(); ++i) {
            if (!printed(i) && saying(i)) return true;
        }
        return false;
    }
    [[nodiscard]] pages::Identities identities() const {
        if (ids != nullptr && ids->size() == count()) return *ids;
        if (said != nullptr && said->size() == count()) return looks::identities_of(*said);
        return {};
    }
    // What each page shows, as far as it is known: its print's look, else what the file said.
    [[nodiscard]] looks::PageLooks looks() const {
        const pages::Identities id = identities();
        looks::PageLooks out = looks::of_prints(prints != nullptr && prints->size() == count() ? prints : nullptr, *sizes,
                                                id.empty() ? nullptr : &id);
        if (out.empty()) {
            if (said == nullptr || said->size() != count()) return out;
            out = *said;
        }
        for (std::size_t i = 0; i < out.size(); ++i) {
            if (printed(i)) continue;
            if (!saying(i)) {
                if (said != nullptr && said->size() == out.size() && (*said)[i].guess)
                    out[i].digest = out[i].sketch = std::nullopt;
                continue;
            }
            out[i].digest = (*said)[i].digest;
            out[i].sketch = (*said)[i].sketch;
        }
        return out;
    }
};

// How the pages of `old` went to those of `now`, told from all that is known of them: their prints, what takeoff
// files written for them said, the pages made of the same (which pair at once), and where another program moved the
// records it saved (`base` and `theirs`). Told from the records alone where nothing else is known.
merge::PageMap map_between(const TakeoffData& base, const TakeoffData& theirs, const Known& old, const Known& now) {
    pages::Prints a, b;
    if (old.by_looks()) {
        a = looks::prints_of(old.looks());
        b = looks::prints_of(now.looks());
    } else {
        a = old.prints != nullptr && old.prints->size() == old.count() ? *old.prints : pages::Prints(old.count());
        b = now.prints != nullptr && now.prints->size() == now.count() ? *now.prints : pages::Prints(now.count());
    }
    pages::unify(a, b, old.identities(), now.identities());
    // Pages told by what they show (their sketches, where pages share their looks) are told as the opening tells
    // them: what they are made of paired, the rest by what they share.
    const auto any = [](const pages::Prints& p) {
        return std::any_of(p.begin(), p.end(), [](const pages::Print& x) { return x.tells(); });
    };
    if (!any(a) || !any(b)) return merge::page_map(base, theirs, *old.sizes, *now.sizes, nullptr, nullptr);
    return merge::page_map(base, theirs, *old.sizes, *now.sizes, &a, &b);
}

}  // namespace

std::expected<Incoming, SidecarError> take_in(const fs::path& pdf, const DiskVersion& known, const TakeoffData& base,
                                              const TakeoffData& ours, const std::vector<PageSize>& old_sizes,
                                              const std::vector<PageSize>& new_sizes,
                                              std::shared_ptr<const pages::Prints> old_prints,
                                              std::shared_ptr<const pages::Prints> new_prints,
                                              const std::vector<pages::Placement>* since_read,
                                              std::shared_ptr<const pages::Identities> old_ids,
                                              std::shared_ptr<const pages::Identities> new_ids, bool pages_moved) {
    auto now = load_tracked(pdf);
    if (!now) return std::unexpected(now.error());
    Incoming in;
    in.version = now->version;
    in.pdf_changed = now->version.pdf != known.pdf;
    const bool same_file = now->version.takeoff.exists && now->version.hash == known.hash;
    if (same_file) {
        // The very file read or written here: what was found out about its pages holds still.
        in.version.read_with = known.read_with;
        in.version.unchecked = known.unchecked;
    }
    // The same bytes, or a takeoff file that was removed (the next save writes it again): nothing to take in.
    if (!in.pdf_changed && (same_file || !now->version.takeoff.exists)) return in;
    in.news = true;
    const TakeoffData held_base = as_held(base, old_sizes);
    // What is known of the pages the document was held for: their prints where read, what the takeoff file known
    // here said of them where it was written for those very pages, and what each is made of.
    const Known old_known{old_prints.get(), known.for_pdf ? known.looks.get() : nullptr, old_ids.get(), &old_sizes};
    const looks::PageLooks old_looks = old_known.looks();
    const std::shared_ptr<const looks::PageLooks> file_looks = now->version.looks;
    if (!in.pdf_changed) {
        // Another program's takeoff beside the PDF followed here: where its records go is told as at any opening, by
        // what the document knows of the pages (`placement`). Where prints not read yet would tell, the file is
        // taken at its numbers for now and told once they are read (`place`).
        const TakeoffData& data = now->data;
        const placement::File file{&data, file_looks.get(), now->version.listed.get(), now->version.for_pdf,
                                   now->version.other_pdf};
        const placement::Pdf known_pdf{&new_sizes, old_prints.get(), old_ids.get(), nullptr,
                                       known.for_pdf ? known.looks.get() : nullptr};
        const bool waits = !placement::to_read(file, known_pdf).empty();
        placement::Outcome told;
        if (!waits) told = placement::decide(file, known_pdf);
        std::vector<std::uint32_t> unlike = std::move(told.report.unsure_pages);
        if (!waits && !file_looks && !now->version.for_pdf && unlike.empty() && !now->version.listed && pages_moved) {
            // A file that lists no pages at all, met after the pages changed under the document: it may have been
            // written for the pages before the change (a copy made then) as well as after. Every page its records
            // lie on may show another sheet.
            unlike = looks::pages_off(data, merge::PageMap{});
        }
        merge::Report moved;
        TakeoffData disk = as_held(std::move(now->data), new_sizes);
        // The guess marks the file brings that the document did not know are named.
        moved.guessed_pages = came_guessed(disk, held_base);
        in.version.unchecked = waits;
        if (told.placed && file_looks) {
            disk = moved_onto(told, new_sizes, moved);
            in.rewrite = true;
        }
        in.disk = std::move(disk);
        // Records kept at their numbers where the pages may have changed are marked so, for whatever is written next.
        looks::mark_guesses(in.disk, unlike);
        in.merged = merge::three_way(held_base, in.disk, ours);
        in.merged.report.file_repaged = moved.file_repaged;
        in.merged.report.unsure_pages = std::move(unlike);
        in.merged.report.unsure_past_end = told.report.unsure_past_end;
        name_saved_drops(in.merged.report, std::move(moved));
        return in;
    }
    in.sizes = new_sizes;
    in.prints = std::move(new_prints);
    in.ids = std::move(new_ids);
    const Known new_known{in.prints.get(), nullptr, in.ids.get(), &new_sizes};
    const looks::PageLooks new_looks = new_known.looks();
    // Which pages the takeoff file on disk was written for: those its page records name by what they showed; for a
    // file that names none, those of the PDF it was read or written with here when it is that very file (a reader
    // takes a file for the pages it meets it with), or, where its page list is the new PDF's alone, the new ones.
    // Its times tell nothing.
    enum class For { Old, New, Other, Earlier, Untold };
    const bool removed = !now->version.takeoff.exists;
    For written = For::Untold;
    // The very file the document read or wrote, with the PDF it followed then: what the document made of it (its
    // base) is on the pages it followed, whatever the file's page records say; how those went is what the document
    // itself tells of them.
    const bool own_reading = same_file && (!known.read_with.exists || known.read_with == known.pdf);
    if (removed || own_reading) {
        written = For::Old;
    } else if (now->version.for_pdf) {
        written = For::New;
    } else if (file_looks) {
        if (!old_looks.empty() && looks::describes(*file_looks, old_looks)) {
            written = For::Old;
        } else if (!new_looks.empty() && looks::describes(*file_looks, new_looks)) {
            written = For::New;
        } else if (!new_looks.empty()) {
            written = For::Other;
        }
    } else if (same_file) {
        if (!known.read_with.exists || known.read_with == known.pdf) {
            written = For::Old;
        } else if (since_read != nullptr) {
            written = For::Earlier;
        }
    } else {
        const auto listed = [](const std::vector<PageSize>& sizes) { return as_held(TakeoffData{}, sizes).pages; };
        // Its pages' sizes, whatever it marks as holding records kept there on a guess.
        std::vector<PageInfo> sizes = now->data.pages;
        for (PageInfo& p : sizes) p.guess = false;
        if (sizes == listed(new_sizes) && sizes != listed(old_sizes)) written = For::New;
    }
    if (written != For::Untold) in.version.unchecked = false;
    // A file written for the old pages says what they showed too: evidence of the pages the document followed.
    std::shared_ptr<const looks::PageLooks> old_said;
    Known old_told = old_known;
    if (written == For::Old && !removed && !own_reading && file_looks && file_looks->size() == old_sizes.size()) {
        if (!old_known.said) {
            old_said = file_looks;
        } else {
            auto both = std::make_shared<looks::PageLooks>(*old_known.said);
            for (std::size_t k = 0; k < both->size(); ++k) {
                if (!(*both)[k].says()) (*both)[k] = (*file_looks)[k];
            }
            old_said = std::move(both);
        }
        old_told.said = old_said.get();
    }
    if (written == For::New || written == For::Untold) {
        // The file's records are at their numbers on the new pages: how the pages moved is told by what they show,
        // and by the records the other program moved with them.
        in.disk = as_held(std::move(now->data), new_sizes);
        in.map = map_between(held_base, in.disk, old_known, new_known);
        std::vector<std::uint32_t> unsure;
        if (written == For::Untold) {
            in.version.read_with = in.version.pdf;
            if (!followed_change(held_base, in.disk, in.map)) unsure = looks::pages_off(in.disk, in.map);
        }
        // Records the file leaves at their numbers where they may be off are marked so, for whatever is written next
        // (the file's own marks come with it, told by the program that changed the pages).
        looks::mark_guesses(in.disk, unsure);
        in.merged = merge::three_way_repaged(held_base, in.disk, ours, in.map);
        in.merged.report.unsure_pages = std::move(unsure);
        return in;
    }
    // Every copy is put on the new pages from the pages it was written for: ours and the base from the old ones,
    // the file from its own (a removed file: the base's, as when the PDF did not change). The old pages' records
    // tell nothing of where the pages went.
    in.map = map_between(TakeoffData{}, TakeoffData{}, old_told, new_known);
    merge::PageMap file_map;
    if (written == For::Earlier) {
        file_map = looks::chain(*since_read, in.map);
    } else if (written == For::Other) {
        file_map = looks::pair(*file_looks, new_looks, &old_looks, &in.map, looks::last_page_held(now->data));
    }
    const TakeoffData disk_old = removed || own_reading ? held_base : as_held(std::move(now->data), old_sizes);
    merge::Report moved;
    const merge::PageMap& disk_map = written == For::Old ? in.map : file_map;
    // What the records' own pages showed, for the pages whose place is a guess: the file's records say it, or else
    // the old PDF's pages (the file was written for them).
    const looks::PageLooks* shown = written == For::Other ? file_looks.get()
                                    : written == For::Old && !old_looks.empty() ? &old_looks
                                                                                : nullptr;
    // The records of a marked page of another program's file that are not held on the guess go with their sheet.
    const merge::SheetMoves sheets =
        written == For::Other ? looks::sheets_went(disk_old, new_looks) : merge::SheetMoves{};
    TakeoffData onto = merge::onto_new_pages(disk_old, disk_map, moved, shown, written == For::Other, &sheets);
    // What the program says of the saved records is what the file is to hold: a file that moved, or that does not
    // name the new pages, is written again.
    in.rewrite = !removed && (!looks::same_places(disk_old, onto) || !file_looks || new_looks.empty() ||
                              !looks::describes(*file_looks, new_looks));
    // The pages marked as holding records kept there on a guess are named with those the pairing guessed.
    for (const std::uint32_t q : looks::guesses(onto)) moved.guessed_pages.push_back(q);
    in.disk = as_held(std::move(onto), new_sizes);
    in.merged = merge::three_way_repaged(held_base, in.disk, ours, in.map);
    in.merged.report.file_repaged = written == For::Other && !looks::same_places(disk_old, in.disk);
    name_saved_drops(in.merged.report, std::move(moved), same_file ? &held_base : nullptr);
    return in;
}

std::expected<Saved, SidecarError> save_tracked(const fs::path& pdf, const DiskVersion& known, const TakeoffData& base,
                                                const TakeoffData& ours, const std::vector<PageSize>& sizes,
                                                const pages::Prints* prints, const pages::Identities* ids) {
    // Held from reading the disk's version until the file written is in place, so nobody writes in between.
    auto lock = lock_drawing(pdf, LockMode::Exclusive);
    if (!lock) return std::unexpected(lock.error());
    safe_file::pause_point("save-locked");
    // A save that writes nothing (it failed, or the PDF was replaced) leaves no lock file of its own behind.
    struct Unless {
        DrawingLock& lock;
        bool written = false;
        ~Unless() {
            if (!written) lock.unused();
        }
    } unused{*lock};
    Saved out;
    // The drawing is held from here until the file is written: the version compared with the one the session holds and
    // the stamp the file names are of this very file (never of a revision renamed in at its name meanwhile).
    const HeldDrawing drawing_file(*lock);
    out.version.pdf = drawing_file.version();
    // (A takeoff that was never read from this drawing has no PDF to compare.)
    if (known.pdf.exists && out.version.pdf != known.pdf) {
        out.pdf_changed = true;
        return out;
    }
    const fs::path file = sidecar_path(pdf);
    // The temporary file is made first, in the folder the lock reached, under a name of its own, and noted in the
    // lock's record (see safe_file::AtomicFile). A drawing not there has no writers but this user. (A link of the
    // user's own to no file there is refused as a save by path refuses it.) The takeoff is no more open than the
    // drawing, to whoever reaches its folder (see safe_file::narrowed_for).
    struct stat drawing {};
    std::optional<unsigned> group;  // the drawing's, which a new takeoff file takes
    if (!safe_file::read_status_in(lock->folder(), lock->name(), drawing)) {
        drawing = {};
        drawing.st_uid = ::geteuid();
        drawing.st_mode = safe_file::kAnyMode;
    } else {
        group = static_cast<unsigned>(drawing.st_gid);
    }
    struct stat drawing_folder {};
    const bool folder_known = lock->folder().status(drawing_folder);
    const auto reached = safe_file::locate(file);
    auto atomic = reached && !reached->dangling_link && lock->takeoff_folder()
                      ? safe_file::AtomicFile::open_in(lock->takeoff_folder(), lock->takeoff_name(), "json.tmp",
                                                       safe_file::Openness(static_cast<unsigned>(drawing.st_mode),
                                                                           safe_file::gates_of(lock->folder()), group),
                                                       &drawing, &*lock, folder_known ? &drawing_folder : nullptr)
                      : safe_file::AtomicFile::open(file, "json.tmp", new_file_mode(file), &pdf, &*lock);
    if (!atomic) return io(atomic.error());
    // The file last read or written here, unchanged since, needs no reading: only another program's version is
    // read (and merged).
    DiskFile disk;
    if (!still_known(*lock, known)) {
        auto read = read_disk(*lock);
        if (!read) return std::unexpected(read.error());
        disk = std::move(*read);
    }
    const bool known_prints = prints != nullptr && prints->size() == sizes.size();
    if (!known_prints) prints = nullptr;
    if (ids != nullptr && ids->size() != sizes.size()) ids = nullptr;
    // The PDF's stamp, of the drawing held.
    const std::optional<std::string> stamp = drawing_file.stamp();
    // What the file known here says of these very pages, and, where another program wrote since, what its file says
    // of them: taken for the pages whose prints are not known here.
    std::shared_ptr<const looks::PageLooks> said =
        known.for_pdf && known.looks && known.looks->size() == sizes.size() ? known.looks : nullptr;
    const TakeoffData* write = &ours;
    if (disk.bytes && disk.hash != known.hash) {
        auto theirs = parse(disk);
        if (!theirs) return std::unexpected(theirs.error());
        merge::Report moved;
        const auto file_looks = looks::of_takeoff(*theirs);
        const auto file_listed = looks::listed_in(*theirs);
        const bool for_these = theirs->pdf_stamp && drawing_file.fd() >= 0 &&
                               stamp_matches(*theirs->pdf_stamp, drawing_file.fd());
        // Where another program's records go is told as at any opening, by what is known of these pages here (no
        // print is read while the drawing is locked for the save).
        const bool for_others = drawing_file.fd() >= 0 && placement::written_for_other(theirs->pdf_stamp, for_these);
        placement::Outcome told = placement::decide(
            placement::File{&*theirs, file_looks.get(), file_listed.get(), for_these, for_others},
            placement::Pdf{&sizes, prints, ids, nullptr, said.get()});
        TakeoffData held = as_held(std::move(*theirs), sizes);
        const TakeoffData held_base = as_held(base, sizes);
        moved.guessed_pages = came_guessed(held, held_base);
        if (for_these) {
            if (file_looks && file_looks->size() == sizes.size()) {
                if (!said) {
                    said = file_looks;
                } else {
                    auto both = std::make_shared<looks::PageLooks>(*said);
                    for (std::size_t k = 0; k < both->size(); ++k) {
                        if (!(*both)[k].says() && !(*file_looks)[k].guess) (*both)[k] = (*file_looks)[k];
                    }
                    said = std::move(both);
                }
            }
        } else if (told.placed && file_looks) {
            // Another program's takeoff written for other pages than these (as its page records say) has its
            // records put on the pages that show their sheets before it is merged.
            held = moved_onto(told, sizes, moved);
        } else if (!file_looks) {
            // One that says nothing of its pages stays at its numbers; the pages that may show other sheets are
            // named, and marked so in what is written.
            looks::mark_guesses(held, told.report.unsure_pages);
            moved.unsure_pages = std::move(told.report.unsure_pages);
            moved.unsure_past_end = told.report.unsure_past_end;
        }
        merge::Result merged = merge::three_way(held_base, held, ours);
        out.report = std::move(merged.report);
        out.report.file_repaged = moved.file_repaged;
        name_saved_drops(out.report, std::move(moved));
        out.merged = std::move(merged.data);
        write = &*out.merged;
    }
    // Each page record says what is known of its page, so that whoever meets the file beside another version of the
    // PDF tells which pages its records were made on: what each page is made of, and what it shows as its print says
    // or, where that is not known here, as the files written for this very PDF say. The file also says which version
    // of the PDF it is for. A page whose records were kept there on a guess says so as long as records lie on it.
    std::vector<PageInfo> pages = write->pages;
    looks::drop_idle_guesses(pages, *write);
    std::vector<PageInfo> listed = looks::with_looks(pages, prints, said.get(), ids);
    // A mark names the records it holds where its page holds records of the sheet at its number too.
    looks::hold_guesses(listed, *write, &base, ids);
    auto text = json_io::write_takeoff(*write, time::iso_from_ms(model::now_ms()), &listed,
                                       stamp ? std::optional<std::string_view>(*stamp) : std::nullopt);
    if (!text) return std::unexpected(SidecarError::from_json(std::move(text.error()), file));
    if (auto r = atomic->write(*text); !r) return io(r.error());
    if (auto r = atomic->commit(true); !r) return io(r.error());
    unused.written = true;
    out.version.takeoff = takeoff_stamp(*lock);
    out.version.hash = hash_of(*text);
    out.version.head = head_of(*text);
    TakeoffData written_list;
    written_list.pages = std::move(listed);
    out.version.listed = looks::listed_in(written_list);
    out.version.looks = looks::saying(out.version.listed);
    out.version.read_with = out.version.pdf;
    out.version.for_pdf = stamp.has_value() && pdf_stamp(*lock) == out.version.pdf;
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
                      std::shared_ptr<const pages::Prints> prints, std::shared_ptr<const pages::Identities> ids) {
    doc.page_prints = std::move(prints);
    doc.page_ids = std::move(ids);
    doc.page_moves.push_back(PageMove{from, to, merge::placements(map)});
    if (doc.page_moves.size() > Document::kMaxPageMoves) doc.page_moves.erase(doc.page_moves.begin());
}

merge::Report adopt(Document& doc, Incoming incoming, const TakeoffData& ours, std::uint64_t changes) {
    merge::Report report;
    if (incoming.news && incoming.pdf_changed)
        record_page_move(doc, doc.disk.pdf, incoming.version.pdf, incoming.map, incoming.prints, incoming.ids);
    doc.disk = incoming.version;
    if (!incoming.news) return report;
    report = std::move(incoming.merged.report);
    const bool was_saved = doc.saved_changes == changes;
    if (incoming.pdf_changed || report.from_theirs > 0 || doc.changes != changes) {
        replace_takeoff(doc, std::move(incoming.merged.data), ours, changes, report,
                        incoming.pdf_changed ? &incoming.map : nullptr);
        // A take-in that moved or dropped saved records leaves them to be written: the file is to hold what the
        // program shows and says.
        if (was_saved && doc.changes == changes + 1 && !incoming.rewrite) doc.saved_changes = doc.changes;
    }
    if (incoming.rewrite) needs_writing(doc);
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

merge::Report place(Document& doc, const placement::Read& read, bool settle) {
    if (!doc.disk.unchecked || doc.page_sizes.empty()) return {};
    if (!doc.disk_base) {
        doc.disk.unchecked = false;
        return {};
    }
    const placement::File file{doc.disk_base.get(), doc.disk.looks.get(), doc.disk.listed.get(), doc.disk.for_pdf,
                               doc.disk.other_pdf};
    const placement::Pdf known{&doc.page_sizes, doc.page_prints.get(), doc.page_ids.get()};
    // Where prints still to be read would tell, it waits for a program that reads them.
    if (!read && !settle && !placement::to_read(file, known).empty()) return {};
    doc.disk.unchecked = false;
    pages::Prints learnt;
    placement::Outcome out = placement::place(file, known, read, &learnt);
    add_prints(doc, learnt);
    if (!out.placed) return std::move(out.report);
    if (!doc.disk.looks) {
        // A file that says nothing of its pages stays at its numbers: the pages that may show other sheets are marked
        // so, for whatever is written next.
        mark_kept(doc, out.report.unsure_pages);
        return std::move(out.report);
    }
    auto base = std::make_shared<const TakeoffData>(as_held(std::move(*out.placed), doc.page_sizes));
    // Edits made since the takeoff was read were made on the pages as they are: they stay where they are.
    merge::Result merged = merge::three_way(*doc.disk_base, *base, doc.data);
    merge::Report report = std::move(merged.report);
    report.file_repaged = out.report.file_repaged;
    name_saved_drops(report, std::move(out.report));
    // The file is written again for the pages as they are (it names them from then on), also where no record moved.
    (void)doc.take_in(std::move(merged.data));
    needs_writing(doc);
    doc.disk_base = std::move(base);
    return report;
}

merge::Report met_before_a_change(Document& doc) {
    merge::Report report;
    if (doc.disk.looks || doc.page_sizes.empty()) return report;
    std::vector<std::uint32_t> pages = looks::pages_off(doc.data, merge::PageMap{});
    const auto count = static_cast<std::uint32_t>(doc.page_sizes.size());
    std::erase_if(pages, [count](std::uint32_t q) { return q > count; });
    if (pages.empty()) return report;
    // The file does not say so (another reader would take it for these pages): it is written again.
    TakeoffData marked = doc.data;
    looks::mark_guesses(marked, pages);
    (void)doc.take_in(std::move(marked));
    needs_writing(doc);
    report.unsure_pages = std::move(pages);
    return report;
}

bool name_pages(Document& doc) {
    if (!doc.disk.looks_due || !doc.disk_base || !doc.page_prints || doc.page_prints->size() != doc.page_sizes.size())
        return false;
    doc.disk.looks_due = false;
    needs_writing(doc);
    return true;
}

std::optional<std::string> stamp_where_locked(const DrawingLock& lock) { return written_stamp(lock); }

std::vector<std::uint32_t> unseen_pages(const Document& doc, std::span<const std::uint32_t> also) {
    const std::size_t count = doc.page_sizes.size();
    const Known known{doc.page_prints.get(), doc.disk.for_pdf ? doc.disk.looks.get() : nullptr, nullptr, &doc.page_sizes};
    std::vector<bool> held(count + 1, false);
    const auto note = [&](const TakeoffData& d) {
        const auto each = [&](std::uint32_t p) {
            if (p >= 1 && p <= count) held[p] = true;
        };
        for (const auto& x : d.marks) each(x.page);
        for (const auto& x : d.measurements) each(x.page);
        for (const auto& x : d.annotations) each(x.page);
        for (const auto& x : d.viewports) each(x.page);
        for (const auto& x : d.page_scales) each(x.page);
    };
    note(doc.data);
    if (doc.disk_base) note(*doc.disk_base);
    for (const std::uint32_t p : also) {
        if (p >= 1 && p <= count) held[p] = true;
    }
    std::vector<std::uint32_t> out;
    for (std::size_t p = 1; p <= count; ++p) {
        if (held[p] && !known.printed(p - 1) && !known.saying(p - 1)) out.push_back(static_cast<std::uint32_t>(p));
    }
    return out;
}

std::vector<std::uint32_t> new_pages_to_read(const Document& doc, const pages::Identities& now) {
    const Known known{doc.page_prints.get(), doc.disk.for_pdf ? doc.disk.looks.get() : nullptr, doc.page_ids.get(),
                      &doc.page_sizes};
    const pages::Identities old = known.identities();
    const std::vector<std::uint32_t> same = old.empty() ? std::vector<std::uint32_t>(doc.page_sizes.size(), 0)
                                                        : pages::same_pages(old, now);
    std::vector<bool> matched(now.size(), false);
    for (std::size_t i = 0; i < same.size(); ++i) {
        if (same[i] != 0 && same[i] <= now.size()) matched[same[i] - 1] = true;
    }
    std::vector<std::uint32_t> out;
    for (std::size_t j = 0; j < now.size(); ++j) {
        if (!matched[j]) out.push_back(static_cast<std::uint32_t>(j + 1));
    }
    return out;
}

void add_prints(Document& doc, const pages::Prints& read) {
    const std::size_t count = doc.page_sizes.size();
    if (read.size() != count) return;
    auto all = doc.page_prints && doc.page_prints->size() == count ? std::make_shared<pages::Prints>(*doc.page_prints)
                                                                    : std::make_shared<pages::Prints>(count);
    bool added = false;
    for (std::size_t i = 0; i < count; ++i) {
        if (read[i].known() && !(*all)[i].known()) {
            (*all)[i] = read[i];
            added = true;
        }
    }
    if (added) doc.page_prints = std::move(all);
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
    Held out{doc.disk,         doc.disk_base ? doc.disk_base : std::make_shared<const TakeoffData>(),
             doc.share(nullptr), nullptr, doc.page_sizes, doc.page_prints, doc.page_ids, doc.changes};
    out.pages_moved = !doc.page_moves.empty();
    // A takeoff file that says nothing of its pages, read with a PDF whose pages have moved since: where they went.
    const FileStamp& from = doc.disk.read_with;
    if (!doc.disk.looks && from.exists && from != doc.disk.pdf) {
        const auto first = std::find_if(doc.page_moves.begin(), doc.page_moves.end(),
                                        [&](const PageMove& m) { return m.from == from; });
        if (first != doc.page_moves.end())
            out.since_read = moves_since(doc, from, static_cast<std::uint32_t>(first->pages.size()));
    }
    return out;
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
                      opened != nullptr ? opened->prints : nullptr, h.since_read ? &*h.since_read : nullptr, h.ids,
                      opened != nullptr ? opened->ids : nullptr, h.pages_moved);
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
    auto saved = save_tracked(pdf, h.known, *h.base, *h.ours, h.sizes, h.prints.get(), h.ids.get());
    if (!saved) return std::unexpected(saved.error());
    out.saved = std::move(*saved);
    return out;
}

std::expected<SharedOutcome, SidecarError> refresh_shared(SharedDocument& shared, const fs::path& pdf,
                                                          const std::vector<PageSize>* sizes,
                                                          const FileStamp* sizes_for,
                                                          std::shared_ptr<const pages::Prints> prints,
                                                          std::shared_ptr<const pages::Identities> ids) {
    SharedOutcome out;
    OpenedPdf opened;
    if (sizes != nullptr) {
        opened.sizes = *sizes;
        if (sizes_for != nullptr) opened.stamp = *sizes_for;
        opened.prints = std::move(prints);
        opened.ids = std::move(ids);
    }
    auto followed = follow(shared, pdf, sizes != nullptr ? &opened : nullptr);
    if (!followed) return std::unexpected(followed.error());
    if (followed->reopen) {
        out.pdf_changed = true;
        return out;
    }
    if (!followed->in) {
        // A takeoff read before the pages' looks were known is told by them once they are.
        auto g = shared.lock();
        const std::uint64_t changes = g->changes;
        out.report = place(*g);
        out.rewrite = g->changes != changes;
        return out;
    }
    Incoming& in = *followed->in;
    const bool pdf_changed = in.pdf_changed;
    out.took_in = in.news;
    out.rewrite = in.rewrite;
    auto g = shared.lock();
    out.report = adopt(*g, std::move(in), *followed->held.ours, followed->held.changes);
    if (pdf_changed) rehome(*g, std::move(opened.sizes));
    // A takeoff taken in before the pages' looks were known is told by them now.
    const std::uint64_t changes = g->changes;
    merge::Report placed = place(*g);
    out.rewrite = out.rewrite || g->changes != changes;
    merge::add_report(out.report, std::move(placed));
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
