#include "pdf/ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <functional>
#include <iterator>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/drawing_lock.hpp"
#include "core/merge.hpp"
#include "core/page_looks.hpp"
#include "core/placement.hpp"
#include "core/pages.hpp"
#include "core/file_batch.hpp"
#include "core/safe_file.hpp"
#include "core/io_error.hpp"
#include "core/normalize.hpp"
#include "core/sidecar.hpp"
#include "core/sidecar_sync.hpp"
#include "core/utf8.hpp"
#include "pdf/cos.hpp"
#include "pdf/layers.hpp"
#include "pdf/fingerprint.hpp"
#include "pdf/lib.hpp"

namespace plenk::ops {

namespace fs = std::filesystem;

namespace {

std::error_code last_os_error() { return {errno, std::system_category()}; }

// Writes what `fill` gives into the temporary sibling of `to`, synced and kept (locked) for `install`; dropped, it
// is removed and `to` is left alone. `to`, when new, is no more open than `like`. The error text names the file.
using Fill = std::function<std::expected<void, safe_file::Error>(safe_file::AtomicFile&)>;
std::expected<safe_file::AtomicFile, safe_file::Error> stage_copy(const fs::path& to, std::string_view temp,
                                                                  const safe_file::Openness& like, const Fill& fill,
                                                                  const fs::path* drawing,
                                                                  const safe_file::TempRecord* record) {
    // A copy takes the bits of what it copies as they are: the file-creation mask of the member who makes it keeps
    // nothing of the team's drawing from the team.
    auto out = safe_file::AtomicFile::open(to, temp, like, drawing, record, safe_file::AtomicFile::NewMode::Whole);
    if (!out) return std::unexpected(out.error());
    if (auto r = fill(*out); !r) return std::unexpected(r.error());
    if (auto r = out->stage(); !r) return std::unexpected(r.error());
    return std::move(*out);
}

// Opens a file to read.
using Opener = std::function<std::expected<int, safe_file::Error>()>;

// The contents of the file `from`, read as they are written (opened by `open`, by default at its path).
Fill contents_of(const fs::path& from, Opener open = {}) {
    if (!open) open = [from] { return safe_file::open_regular(from); };
    return [from, open = std::move(open)](safe_file::AtomicFile& file) -> std::expected<void, safe_file::Error> {
        auto in = open();
        if (!in) return std::unexpected(safe_file::named_read_error(from, std::move(in.error())));
        std::vector<char> buf(1 << 16);
        std::expected<void, safe_file::Error> result;
        for (;;) {
            const ssize_t n = ::read(*in, buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                const int err = errno;
                result = std::unexpected(
                    safe_file::Error{last_os_error(), fmt::format("cannot read {}: {}", from.string(), io_error_text(err))});
            }
            if (n <= 0) break;
            if (auto w = file.write({buf.data(), static_cast<std::size_t>(n)}); !w) {
                result = std::unexpected(w.error());
                break;
            }
        }
        ::close(*in);
        return result;
    };
}

// The backup pair made by an edit: removed again when the edit does not take its place, so that no backup is left
// of a revision that was never edited. Removed in the folders they were made in.
struct MadeBackup {
    safe_file::Folder folder;
    std::string pdf;
    std::optional<std::pair<safe_file::Folder, std::string>> takeoff;
    void remove() const {
        safe_file::remove_in(folder, pdf);
        if (takeoff) safe_file::remove_in(takeoff->first, takeoff->second);
        (void)safe_file::sync_folder(folder);
    }
};

std::unexpected<safe_file::Error> backup_in_the_way(const fs::path& pdf, const fs::path& backup, std::errc code,
                                                    const std::string& why) {
    return std::unexpected(safe_file::Error{std::make_error_code(code),
                                            fmt::format("cannot back up {}: {} is in the way: {}", pdf.string(),
                                                        backup.string(), why),
                                            true, true});
}

// Whether the file at `path` is a PDF: its header "%PDF-" in its first kilobyte, where readers look for it; the
// reason it can't be read, where it can't.
std::expected<bool, std::string> is_pdf(const fs::path& path) {
    auto fd = safe_file::open_regular(path);
    if (!fd) return std::unexpected(io_error_text(fd.error().code));
    char head[1024 + 5];
    ssize_t n;
    while ((n = ::pread(*fd, head, sizeof head, 0)) < 0 && errno == EINTR) {
    }
    ::close(*fd);
    return n > 0 && std::string_view(head, static_cast<std::size_t>(n)).find("%PDF-") != std::string_view::npos;
}

// The drawing being backed up: its path, its status when it is there, and where its takeoff file stands (the
// folders a lock reached, or else its path).
struct Backed {
    fs::path pdf;
    std::optional<struct stat> status;
    safe_file::Openness mode = safe_file::kAnyMode;  // of the revision copied
    const sidecar::DrawingLock* lock = nullptr;
};

// Makes the backup pair unless a backup exists: the takeoff file's copy and the PDF's (written by `fill`). Both
// copies are written and synced under their temporary names first, so a copy that fails (a full disk) leaves
// neither. Then the takeoff's copy goes in place, and the PDF's last: the backup PDF is what marks the pair as
// made, so a pair cut short by a crash is made again whole. None when the backup was there before. Only a regular
// file of the user's own, or of someone who may change the drawing, is a backup (through a link of the user's own),
// and a colleague's only when it is a PDF: anything else under its name (another user's file or link, a hard link in
// a folder others may write, a folder) stops the edit, named with whose it is. Each copy is no more open than the
// file it copies; the temporary files are noted in the drawing's lock.
std::expected<std::optional<MadeBackup>, safe_file::Error> make_backup(const Backed& drawing, const Fill& fill) {
    const fs::path& pdf = drawing.pdf;
    const fs::path backup = backup_path(pdf);
    const struct stat* of = drawing.status ? &*drawing.status : nullptr;
    // The drawing's folder, where whoever may replace the drawing may change it.
    struct stat drawn_in {};
    const struct stat* in =
        drawing.lock != nullptr && drawing.lock->folder().status(drawn_in) ? &drawn_in : nullptr;
    auto at = safe_file::locate(backup, safe_file::Last::Keep);
    if (!at) return std::unexpected(at.error());
    struct stat st {};
    if (::fstatat(at->folder.fd(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // A link of the user's own counts by what it leads to, in the folder it leads to.
        safe_file::Place found = *at;
        if (S_ISLNK(st.st_mode) && safe_file::trusted_link_owner(st.st_uid)) {
            auto led = safe_file::locate(backup);
            if (!led || ::fstatat(led->folder.fd(), led->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                return backup_in_the_way(pdf, backup, std::errc::file_exists, "it is a symbolic link to no file");
            found = std::move(*led);
        }
        struct stat folder {};
        auto why = safe_file::not_the_drawings(st, of, found.folder.status(folder) ? &folder : nullptr, in);
        // Someone else's file is the drawing's backup only when it is a PDF: any other file of theirs would leave
        // the sheets an edit takes away kept nowhere.
        if (!why && st.st_uid != ::geteuid()) {
            if (const auto pdf_there = is_pdf(backup); !pdf_there)
                why = fmt::format("it belongs to another user ({}), and it can't be read here: {}",
                                  safe_file::user_name(st.st_uid), pdf_there.error());
            else if (!*pdf_there)
                why = fmt::format("it belongs to another user ({}), and it is not a PDF", safe_file::user_name(st.st_uid));
        }
        if (!why) return std::nullopt;
        return backup_in_the_way(pdf, backup,
                                 S_ISDIR(st.st_mode)   ? std::errc::is_a_directory
                                 : S_ISREG(st.st_mode) ? std::errc::operation_not_permitted
                                                       : std::errc::file_exists,
                                 *why);
    }
    const fs::path takeoff = sidecar::sidecar_path(pdf);
    const fs::path backup_takeoff = sidecar::sidecar_path(backup);
    std::optional<safe_file::AtomicFile> takeoff_copy;
    // The drawing's takeoff file is copied when it is the drawing's (not a stranger's file or link planted there):
    // where the lock reached it.
    safe_file::Place takeoff_at;
    auto moved = safe_file::Moved::Follow;
    if (drawing.lock != nullptr && drawing.lock->takeoff_folder()) {
        takeoff_at = safe_file::Place{drawing.lock->takeoff_folder(), drawing.lock->takeoff_name(), std::nullopt, {}};
        moved = safe_file::Moved::Refuse;  // a link at the name came there after the lock reached the file
    } else if (auto t = safe_file::locate_for_reading(takeoff, safe_file::Last::Keep); t) {
        takeoff_at = std::move(*t);
    }
    struct stat folder {};
    if (takeoff_at.folder &&
        ::fstatat(takeoff_at.folder.fd(), takeoff_at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        (!safe_file::not_the_drawings(st, of, takeoff_at.folder.status(folder) ? &folder : nullptr, in) ||
         (S_ISLNK(st.st_mode) && safe_file::trusted_link_owner(st.st_uid)))) {
        // As open as the takeoff file copied, where it stands: where the lock reached it, or where its path leads.
        struct stat read {};
        const safe_file::Openness like =
            moved == safe_file::Moved::Follow ? safe_file::mode_of(takeoff)
            : safe_file::read_status_in(takeoff_at.folder, takeoff_at.name, read)
                ? safe_file::Openness::of(read, safe_file::gates_of(takeoff_at.folder))
                : safe_file::Openness(0600u);
        auto copy = stage_copy(backup_takeoff, "json.tmp", like,
                               contents_of(takeoff, [takeoff_at, moved] {
                                   return safe_file::open_regular_at(takeoff_at, nullptr, nullptr, moved);
                               }),
                               &pdf, drawing.lock);
        if (!copy) return std::unexpected(copy.error());
        takeoff_copy.emplace(std::move(*copy));
        // It replaces only what stood at its name when it was made (a copy left by a pair cut short).
        takeoff_copy->expect(takeoff_copy->found());
    }
    auto pdf_copy = stage_copy(backup, "pdf.tmp", drawing.mode, fill, &pdf, drawing.lock);
    if (!pdf_copy) return std::unexpected(pdf_copy.error());
    // A backup is made only where none is: one another program made meanwhile is not replaced.
    pdf_copy->expect(safe_file::Standing{});
    std::optional<std::pair<safe_file::Folder, std::string>> takeoff_at_copy;
    if (takeoff_copy) {
        takeoff_at_copy.emplace(takeoff_copy->folder(), takeoff_copy->name());
        if (auto r = takeoff_copy->install(); !r) return std::unexpected(r.error());
    }
    safe_file::Folder made_in = pdf_copy->folder();
    std::string name = pdf_copy->name();
    if (auto r = pdf_copy->install(); !r) {
        if (takeoff_at_copy) safe_file::remove_in(takeoff_at_copy->first, takeoff_at_copy->second);
        return std::unexpected(r.error());
    }
    if (auto r = safe_file::sync_folder(made_in); !r) return std::unexpected(r.error());
    return MadeBackup{std::move(made_in), std::move(name), std::move(takeoff_at_copy)};
}

// The bytes of the revision an edit read, for its backup: read from the file that was opened (also when another
// file has taken its place since), and only while it is unchanged.
Fill revision_of(const fs::path& pdf, std::shared_ptr<const cos::FileBytes> bytes) {
    return [pdf, bytes = std::move(bytes)](safe_file::AtomicFile& file) -> std::expected<void, safe_file::Error> {
        // The whole file, a piece at a time, never held: what comes before the PDF's header (where it has such), then
        // the PDF.
        std::string buf;
        const std::size_t start = bytes->start();
        for (std::size_t pos = 0; pos < start + bytes->size();) {
            const std::size_t n = std::min<std::size_t>((pos < start ? start : start + bytes->size()) - pos, 1 << 20);
            buf.resize(n);
            const bool read = pos < start ? bytes->copy_before(pos, buf) : bytes->copy_out(pos - start, buf);
            if (!read)
                return std::unexpected(safe_file::Error{std::make_error_code(std::errc::io_error),
                                                        changed_while_read(pdf).message()});
            if (auto w = file.write(buf); !w) return w;
            pos += n;
        }
        return {};
    };
}

std::unexpected<PdfError> message(std::string text) { return std::unexpected(PdfError(PdfError::Message{std::move(text)})); }

std::unexpected<PdfError> sidecar_failure(const SidecarError& e) { return message(e.text()); }

// A PDF's file name as the user knows it, for the words about what was left out.
std::string file_name(const fs::path& pdf) { return utf8::encode(utf8::decode(pdf.filename().string())); }

// Writes a staged PDF's takeoff beside it and installs both as one change. A new takeoff file made from others
// is no more open than `like`, theirs.
std::expected<void, SidecarError> commit_staged(const sidecar::DrawingLock& lock,
                                                std::optional<safe_file::AtomicFile>& pdf, const TakeoffData& takeoff,
                                                const safe_file::Openness& like_theirs = safe_file::kAnyMode) {
    // A new takeoff file is no more open than its PDF, which may still wait under its temporary name.
    std::optional<safe_file::Openness> like;
    struct stat st {};
    if (pdf && ::fstat(pdf->fd(), &st) == 0) like = like_theirs & safe_file::Openness::of(st);
    // The takeoff says which version of the PDF it was written for: the one put in place with it, read from the very
    // file staged, or from the drawing where the lock reached it (never by a path another user could have changed).
    std::optional<std::string> stamp;
    if (pdf) {
        if (auto fd = pdf->reopen()) {
            stamp = sidecar::pdf_stamp_of(*fd);
            ::close(*fd);
        }
    } else {
        stamp = sidecar::stamp_where_locked(lock);
    }
    auto staged = sidecar::stage(sidecar::sidecar_path(lock.pdf()), takeoff, like, &lock, stamp);
    if (!staged) return std::unexpected(staged.error());
    return sidecar::commit_pair(lock, pdf ? &*pdf : nullptr, &*staged);
}

std::expected<void, PdfError> commit(const sidecar::DrawingLock& lock, std::optional<safe_file::AtomicFile>& pdf,
                                     const TakeoffData& takeoff,
                                     const safe_file::Openness& like_theirs = safe_file::kAnyMode) {
    if (auto r = commit_staged(lock, pdf, takeoff, like_theirs); !r) return sidecar_failure(r.error());
    return {};
}

}  // namespace

std::vector<fs::path> with_takeoffs(const std::vector<fs::path>& pdfs) {
    std::vector<fs::path> out;
    for (const auto& p : pdfs) {
        out.push_back(p);
        out.push_back(sidecar::sidecar_path(p));
    }
    return out;
}

fs::path backup_path(const fs::path& pdf) { return sidecar::backup_path(pdf); }

std::expected<fs::path, safe_file::Error> backup_once(const fs::path& pdf) {
    Backed drawing{pdf};
    struct stat st {};
    if (safe_file::read_status(pdf, st)) {
        drawing.status = st;
        drawing.mode = safe_file::mode_of(pdf);
    }
    auto made = make_backup(drawing, contents_of(pdf));
    if (!made) return std::unexpected(made.error());
    return backup_path(pdf);
}

std::expected<std::string, PdfError> edit_in_place(const fs::path& pdf, TakeoffData& takeoff, const PageEdit& edit,
                                                   Backup backup) {
    auto lock = sidecar::lock_drawing(pdf, sidecar::LockMode::Exclusive);
    if (!lock) return sidecar_failure(lock.error());
    auto edited = edit_in_place(*lock, takeoff, edit, backup);
    // A failed edit leaves no lock file of its own behind.
    if (!edited) lock->unused();
    return edited;
}

std::expected<std::string, PdfError> edit_in_place(const sidecar::DrawingLock& lock, TakeoffData& takeoff,
                                                   const PageEdit& edit, Backup backup, std::string* left_out) {
    // Read in the folder the lock reached, never by the path again.
    auto input = lock.folder() ? tools::Input::open_in(lock.folder(), lock.name(), lock.pdf())
                               : tools::Input::open(lock.pdf());
    if (!input) return std::unexpected(input.error());
    return edit_in_place(lock, std::move(*input), takeoff, edit, backup, left_out);
}

std::expected<std::string, PdfError> edit_in_place(const sidecar::DrawingLock& lock, tools::Input input,
                                                   TakeoffData& takeoff, const PageEdit& edit, Backup backup,
                                                   std::string* left_out) {
    const fs::path& pdf = lock.pdf();
    const std::uint32_t n = input.page_count();
    // The drawing's lock keeps our own programs out, not others: a new revision put at the path meanwhile (renamed
    // over it or written in place) must not be replaced by an edit of the old one.
    const auto unchanged = input.unchanged();
    const auto revision = input.bytes();
    // A failure that comes of reading a file another program wrote over meanwhile is told as that.
    auto failed = [&unchanged](PdfError error) -> std::unexpected<PdfError> {
        if (auto r = unchanged(); !r) return std::unexpected(r.error());
        return std::unexpected(std::move(error));
    };
    // Whole turns change nothing: nothing is written, and no backup is made.
    if (const auto* rot = std::get_if<PageEdit::Rotate>(&edit.value); rot && (rot->turns & 3) == 0) {
        for (auto p : rot->pages)
            if (p < 1 || p > n) return failed(PdfError::PageOutOfRange{p, n});
        return std::string("Nothing to rotate: whole turns leave the pages as they are");
    }
    // The PDF and its takeoff file change together or not at all: where this user may not replace one of them
    // (another user's file in a sticky folder), nothing is written.
    if (auto r = sidecar::may_replace_pair(lock); !r) return sidecar_failure(r.error());

    // The PDF is written and synced under its temporary name; it takes its place together with the takeoff.
    std::optional<safe_file::AtomicFile> staged;
    tools::Target target(pdf, &staged);
    target.record = &lock;
    TakeoffData changed = takeoff;
    std::string status;
    // Records on pages that the PDF (or the PDF inserted) lacks never land on a page; what is dropped is told.
    std::string dropped;
    // What placing the inserted PDF's takeoff on its sheets did.
    std::string placed_notes;
    const std::string name = file_name(pdf);
    if (const auto* del = std::get_if<PageEdit::Delete>(&edit.value)) {
        if (auto r = tools::delete_pages(std::move(input), del->pages, target); !r) return failed(r.error());
        std::set<std::uint32_t> gone(del->pages.begin(), del->pages.end());
        const auto removed = std::count_if(gone.begin(), gone.end(), [n](std::uint32_t p) { return p >= 1 && p <= n; });
        dropped = pages::leave_out_missing_pages(changed, n, name);
        const pages::DeleteMap map = pages::delete_map(n, gone);
        pages::remap_pages(changed, map);
        looks::follow_pages(changed.pages, n - static_cast<std::uint32_t>(removed),
                            [&](std::uint32_t p) { return pages::moved(map, p).value_or(0u); });
        status = fmt::format("Deleted {} page(s)", removed);
    } else if (const auto* rot = std::get_if<PageEdit::Rotate>(&edit.value)) {
        if (auto r = tools::rotate_pages(std::move(input), rot->pages, rot->turns, target); !r) return failed(r.error());
        for (auto p : rot->pages) pages::rotate_page_items(changed, p, static_cast<std::uint32_t>(rot->turns));
        looks::follow_pages(changed.pages, n, [](std::uint32_t p) { return p; }, rot->pages,
                            static_cast<std::uint32_t>(rot->turns));
        status = fmt::format("Rotated {} page(s)", rot->pages.size());
    } else if (const auto* blank = std::get_if<PageEdit::InsertBlank>(&edit.value)) {
        if (auto r = tools::insert_blank(std::move(input), blank->at, 1, target, blank->width, blank->height); !r) {
            return failed(r.error());
        }
        const pages::Shift shift{blank->at, 1};
        pages::remap_pages(changed, shift);
        looks::follow_pages(changed.pages, n + 1, [shift](std::uint32_t p) { return *pages::moved(shift, p); });
        status = "Inserted a blank page";
    } else if (const auto* from = std::get_if<PageEdit::InsertFrom>(&edit.value)) {
        auto inserted = tools::insert_from(std::move(input), from->at, from->source, target);
        if (!inserted) return failed(inserted.error());
        const pages::Shift shift{from->at, *inserted};
        pages::remap_pages(changed, shift);
        looks::follow_pages(changed.pages, n + *inserted, [shift](std::uint32_t p) { return *pages::moved(shift, p); });
        std::vector<std::string> placed;
        auto other = load_placed(from->source, placed);
        for (const auto& line : placed) placed_notes += (placed_notes.empty() ? "" : " ") + line;
        const std::uint32_t offset = std::clamp<std::uint32_t>(from->at, 1, n + 1) - 1;
        if (other) {
            // As a program opening the other drawing shows its takeoff (see merge below).
            normalize::normalize(*other);
            // The other PDF's records on pages it lacks would land on this PDF's pages after the inserted ones.
            dropped = pages::leave_out_missing_pages(*other, *inserted, file_name(from->source));
            pages::append_takeoff(changed, *other, offset);
            // The inserted pages' records come with them, their guess marks too.
            looks::put_pages(changed.pages, n + *inserted, other->pages, *inserted, offset);
        }
        status = fmt::format("Inserted {} page(s)", *inserted);
    } else {
        const auto& e = std::get<PageEdit::Reorder>(edit.value);
        if (auto r = tools::reorder_pages(std::move(input), e.order, target); !r) return failed(r.error());
        dropped = pages::leave_out_missing_pages(changed, n, name);
        const pages::ReorderMap map = pages::reorder_map(e.order);
        pages::remap_pages(changed, map);
        looks::follow_pages(changed.pages, static_cast<std::uint32_t>(e.order.size()),
                            [&](std::uint32_t p) { return pages::moved(map, p).value_or(0u); });
        status = "Reordered pages";
    }
    if (!dropped.empty()) status += "; left out: " + dropped;
    if (!placed_notes.empty()) status += "; " + placed_notes;
    if (const std::string guessed = guessed_note(pdf, changed); !guessed.empty()) status += "; " + guessed;
    safe_file::stop_point("pdf-staged");
    safe_file::pause_point("pdf-staged");
    if (auto r = unchanged(); !r) return std::unexpected(r.error());
    // The backup holds the very revision edited (a new one put at the path by now was refused above), and is made
    // only now that the edit goes in: it is removed again when the edit does not.
    std::optional<MadeBackup> made;
    if (backup == Backup::Once) {
        Backed drawing{pdf, std::nullopt, revision->mode(), &lock};
        struct stat st {};
        if (lock.folder() && safe_file::read_status_in(lock.folder(), lock.name(), st)) drawing.status = st;
        auto b = make_backup(drawing, revision_of(pdf, revision));
        if (!b) return failed(PdfError::Message{"io: " + b.error().text, b.error().text});
        made = std::move(*b);
    }
    // The edit replaces the revision it read, only while that stands at the drawing's name (a new one renamed there
    // since the check above is left in place, and the edit fails).
    if (const auto read = revision ? revision->revision() : std::nullopt; staged && read)
        staged->expect(safe_file::Standing{*read});
    // A commit that fails says why itself, the PDF it may have put in put back; one that found another program's
    // revision in place tells it as every reader of the drawing does.
    if (auto r = commit_staged(lock, staged, changed); !r) {
        if (made) made->remove();
        if (r.error().io.value() == ESTALE && r.error().io.category() == std::system_category())
            if (auto now = unchanged(); !now) return std::unexpected(now.error());
        return sidecar_failure(r.error());
    }
    takeoff = std::move(changed);
    if (left_out != nullptr) *left_out = std::move(dropped);
    return status;
}

TakeoffData load(const fs::path& pdf) {
    auto data = sidecar::load(pdf);
    if (!data) return TakeoffData{};
    return std::move(*data);
}

namespace {

// Whether a takeoff read beside `pdf` may name other pages than the PDF's: it does not say it was written for the
// very bytes opened (never told by the file at the path, which another program may have put there since).
bool names_other_pages(const tools::Input& pdf, const TakeoffData& takeoff) {
    if (looks::last_page_held(takeoff) == 0) return false;
    const auto bytes = pdf.bytes();
    return !takeoff.pdf_stamp || !bytes || !fingerprint::stamp_matches(*takeoff.pdf_stamp, *bytes);
}

// Puts the records of `takeoff` on the pages of `pdf` that show their sheets now (see `load_placed`), as every
// program that meets a takeoff file tells it (`placement::place`); a takeoff that does not say which pages it was
// written for stays at its numbers, the pages that may hold records of other sheets now marked so. The page records
// say what the pages show now, as far as it is known, and follow them through the edit.
void place_on(const tools::Input& pdf, TakeoffData& takeoff, std::vector<std::string>& notes) {
    const placement::FileOf of(takeoff, false);
    const placement::File file = of.file();
    const std::vector<PageSize> sizes = pdf.page_sizes();
    const int count = static_cast<int>(pdf.page_count());
    std::optional<cos::CosFile> reading;
    if (file.looks != nullptr) {
        if (auto bytes = pdf.bytes()) {
            if (auto read = cos::CosFile::from_bytes(bytes, true)) reading.emplace(std::move(*read));
        }
    }
    std::optional<pages::Identities> ids;
    if (reading) ids = fingerprint::identities(*reading, count);
    if (ids && ids->size() != sizes.size()) ids.reset();
    const placement::Read read = [&](std::span<const std::uint32_t> only) -> std::optional<pages::Prints> {
        if (!reading) return std::nullopt;
        return fingerprint::of(*reading, count, only);
    };
    pages::Prints learnt;
    placement::Outcome out = placement::place(file, placement::Pdf{&sizes, nullptr, ids ? &*ids : nullptr}, read, &learnt);
    // The pages of the output that hold records kept on a guess are named by the tool itself.
    out.report.marked_pages.clear();
    for (auto& line : merge::notes(out.report, "this program's")) notes.push_back(std::move(line));
    const bool described = !out.placed;
    if (out.placed) takeoff = std::move(*out.placed);
    if (file.looks == nullptr) return;
    // A page whose records were kept there on a guess says what their own page showed, and that they are a guess.
    takeoff.pages = looks::with_looks(page_records(sizes, takeoff.pages), &learnt, described ? file.looks : nullptr,
                                      ids ? &*ids : nullptr);
    looks::hold_guesses(takeoff.pages, takeoff, nullptr, ids ? &*ids : nullptr);
}

}  // namespace

std::expected<TakeoffData, SidecarError> load_placed(const tools::Input& pdf, std::vector<std::string>& notes) {
    auto takeoff = sidecar::load(pdf.path());
    if (!takeoff) return std::unexpected(takeoff.error());
    place_read(pdf, *takeoff, notes);
    return takeoff;
}

void place_read(const tools::Input& pdf, TakeoffData& takeoff, std::vector<std::string>& notes) {
    if (names_other_pages(pdf, takeoff)) place_on(pdf, takeoff, notes);
}

std::expected<TakeoffData, SidecarError> load_placed(const fs::path& pdf, std::vector<std::string>& notes) {
    auto takeoff = sidecar::load(pdf);
    if (!takeoff) return std::unexpected(takeoff.error());
    if (looks::last_page_held(*takeoff) == 0) return takeoff;
    // A PDF that can't be opened is the page tool's to refuse: the takeoff goes as it was read.
    if (auto input = tools::Input::open(pdf)) place_read(*input, *takeoff, notes);
    return takeoff;
}

std::string guessed_note(const fs::path& pdf, const TakeoffData& written) {
    const std::vector<std::uint32_t> guessed = looks::guesses(written);
    if (guessed.empty()) return {};
    return fmt::format("{}: the items on page(s) {} were kept in their place on a guess when the drawing's pages "
                       "changed, and may belong to other sheets; check them",
                       file_name(pdf), fmt::join(guessed, ", "));
}

std::expected<void, PdfError> save(const fs::path& pdf, const TakeoffData& takeoff) {
    if (auto r = sidecar::save(pdf, takeoff); !r) return std::unexpected(PdfError::Message{r.error().text()});
    return {};
}

std::expected<std::vector<SplitPart>, PdfError> split(const fs::path& pdf, const TakeoffData& takeoff,
                                                      const SplitMode& mode, const fs::path& folder,
                                                      std::string* left_out, std::vector<std::string>* notes) {
    auto input = tools::Input::open(pdf);
    if (!input) return std::unexpected(input.error());
    return split(*input, takeoff, mode, folder, left_out, notes);
}

std::expected<std::vector<SplitPart>, PdfError> split(const tools::Input& pdf, const TakeoffData& takeoff,
                                                      const SplitMode& mode, const fs::path& folder,
                                                      std::string* left_out, std::vector<std::string>* notes) {
    std::error_code ec;
    const bool had_folder = fs::exists(folder, ec);
    std::vector<std::optional<std::string>> stamps;
    auto parts = tools::split(pdf, mode, folder, &stamps);
    if (!parts) return std::unexpected(parts.error());
    // The takeoff files are saved together: each one's data synced before its rename, the folder synced once. When
    // one cannot be written, the split leaves nothing: no part, no takeoff file it made, no folder it made.
    std::vector<fs::path> made;
    std::optional<fs::path> found;  // a takeoff file standing beside a part before the part was made
    for (const auto& part : *parts) {
        made.push_back(part.path);
        const fs::path takeoff_file = sidecar::sidecar_path(part.path);
        if (fs::symlink_status(takeoff_file, ec).type() == fs::file_type::not_found)
            made.push_back(takeoff_file);
        else if (!found)
            found = takeoff_file;
    }
    std::optional<FileBatch> batch(std::in_place);
    auto fail = [&](std::string text) {
        batch.reset();
        for (const auto& file : made) safe_file::remove_file(file);
        if (!had_folder) safe_file::remove_folder(folder);
        return message(std::move(text));
    };
    // Every part is a new file, so a takeoff file beside one belongs to some other drawing of that name (moved away
    // or not yet copied back): it is not this split's to replace.
    if (found)
        return fail(fmt::format("refusing to replace {}: it was there before the PDF beside it; nothing was written",
                                found->string()));
    // Each part's takeoff file is no more open than the part, nor than the takeoff file it comes from.
    const safe_file::Openness like = sidecar::takeoff_mode(pdf.path());
    // Records on pages the PDF lacks go into no part, and are told.
    TakeoffData kept = takeoff;
    std::string dropped = pages::leave_out_missing_pages(kept, pdf.page_count(), file_name(pdf.path()));
    std::vector<std::string> guessed;
    for (std::size_t i = 0; i < parts->size(); ++i) {
        const SplitPart& part = (*parts)[i];
        TakeoffData copy = kept;
        const pages::Range range{part.first, part.last};
        pages::remap_pages(copy, range);
        looks::follow_pages(copy.pages, part.last - part.first + 1,
                            [range](std::uint32_t p) { return pages::moved(range, p).value_or(0u); });
        // The stamp of the part as it was written, read from that very file.
        if (auto r = sidecar::save_into(*batch, sidecar::sidecar_path(part.path), copy, like,
                                        i < stamps.size() ? stamps[i] : std::nullopt);
            !r)
            return fail(r.error().text());
        if (std::string note = guessed_note(part.path, copy); !note.empty()) guessed.push_back(std::move(note));
    }
    if (auto r = batch->finish(); !r) return fail(r.error().text);
    if (left_out != nullptr) *left_out = std::move(dropped);
    if (notes != nullptr) std::ranges::move(guessed, std::back_inserter(*notes));
    return parts;
}

std::expected<void, PdfError> extract(const fs::path& pdf, const TakeoffData& takeoff,
                                      const std::vector<std::uint32_t>& pages, const fs::path& target,
                                      std::vector<std::string>* notes) {
    if (auto r = safe_file::check_outputs(with_takeoffs({target}), with_takeoffs({pdf})); !r) return message(r.error());
    auto lock = sidecar::lock_drawing(target, sidecar::LockMode::Output);
    if (!lock) return sidecar_failure(lock.error());
    return extract(*lock, pdf, takeoff, pages, notes);
}

std::expected<void, PdfError> extract(const sidecar::DrawingLock& target, const fs::path& pdf,
                                      const TakeoffData& takeoff, const std::vector<std::uint32_t>& pages,
                                      std::vector<std::string>* notes) {
    if (auto r = safe_file::check_outputs(with_takeoffs({target.pdf()}), with_takeoffs({pdf})); !r) {
        return message(r.error());
    }
    auto input = tools::Input::open(pdf);
    if (!input) return std::unexpected(input.error());
    return extract(target, *input, takeoff, pages, notes);
}

std::expected<void, PdfError> extract(const sidecar::DrawingLock& target, const tools::Input& pdf,
                                      const TakeoffData& takeoff, const std::vector<std::uint32_t>& pages,
                                      std::vector<std::string>* notes) {
    if (auto r = safe_file::check_outputs(with_takeoffs({target.pdf()}), with_takeoffs({pdf.path()})); !r) {
        return message(r.error());
    }
    std::optional<safe_file::AtomicFile> staged;
    tools::Target into(target.pdf(), &staged);
    into.record = &target;
    if (auto r = tools::extract_pages(pdf, pages, into); !r) return std::unexpected(r.error());
    TakeoffData copy = takeoff;
    const pages::ReorderMap map = pages::reorder_map(pages);
    pages::remap_pages(copy, map);
    looks::follow_pages(copy.pages, static_cast<std::uint32_t>(pages.size()),
                        [&](std::uint32_t p) { return pages::moved(map, p).value_or(0u); });
    if (auto r = commit(target, staged, copy, sidecar::takeoff_mode(pdf.path())); !r) return r;
    if (std::string note = guessed_note(target.pdf(), copy); notes != nullptr && !note.empty())
        notes->push_back(std::move(note));
    return {};
}

std::expected<std::uint32_t, PdfError> staged_page_count(const safe_file::AtomicFile& staged) {
    // The very file staged, read in its folder (its path may lead elsewhere by now).
    auto in = tools::Input::open_in(staged.folder(), staged.temp_name(), staged.temp());
    if (!in) return std::unexpected(in.error());
    return in->page_count();
}

namespace {

// The layers a merged PDF hides, by name, given the names of each input's layers and those its takeoff hides: a
// name an input's takeoff hides among its layers, in order, each once; but not a name another input has a layer of
// that its takeoff shows, which hiding by name would hide too.
std::vector<std::string> merged_hidden_layers(const std::vector<std::vector<std::string>>& names,
                                              const std::vector<std::vector<std::string>>& hidden) {
    const std::size_t n = std::min(names.size(), hidden.size());
    std::vector<std::set<std::string_view>> has(n), hides(n);
    for (std::size_t i = 0; i < n; ++i) {
        has[i].insert(names[i].begin(), names[i].end());
        hides[i].insert(hidden[i].begin(), hidden[i].end());
    }
    std::vector<std::string> out;
    std::set<std::string_view> taken;
    for (std::size_t i = 0; i < n; ++i) {
        for (const std::string& name : hidden[i]) {
            if (!has[i].contains(name) || taken.contains(name)) continue;
            bool shown_elsewhere = false;
            for (std::size_t j = 0; j < n; ++j) shown_elsewhere |= has[j].contains(name) && !hides[j].contains(name);
            if (shown_elsewhere) continue;
            taken.insert(name);
            out.push_back(name);
        }
    }
    return out;
}

}  // namespace

MergedTakeoff merged_takeoff(const std::vector<fs::path>& inputs, std::vector<TakeoffData> takeoffs,
                             const std::vector<std::uint32_t>& starts, std::uint32_t total) {
    MergedTakeoff out;
    const std::size_t n = std::min({inputs.size(), takeoffs.size(), starts.size()});
    // The layers the inputs' takeoffs hide stay hidden, by the names they have in the merged PDF: the names of its
    // own layers (a layer without a name is given the one it has in its drawing), as an open drawing lists them.
    if (std::ranges::any_of(takeoffs, [](const TakeoffData& t) { return !t.hidden_layers.empty(); })) {
        std::vector<std::vector<std::string>> names(n), hidden(n);
        for (std::size_t i = 0; i < n; ++i) {
            hidden[i] = takeoffs[i].hidden_layers;
            if (auto info = layers::LayerInfo::read(inputs[i]); info && *info) names[i] = (*info)->names();
        }
        out.takeoff.hidden_layers = merged_hidden_layers(names, hidden);
    }
    for (std::size_t i = 0; i < n; ++i) {
        // The pages of input i are those up to the next input's start (the last: up to the end). A record on a page
        // its PDF lacks would land on the next input's sheets: it is left out, and told.
        const std::uint32_t end = i + 1 < starts.size() ? starts[i + 1] : total + 1;
        const std::uint32_t count = end > starts[i] ? end - starts[i] : 0;
        std::string dropped = pages::leave_out_missing_pages(takeoffs[i], count, file_name(inputs[i]));
        if (!dropped.empty()) out.left_out.push_back(std::move(dropped));
        pages::append_takeoff(out.takeoff, takeoffs[i], starts[i] - 1);
    }
    // Pages whose records were kept there on a guess stay marked so: each input's page records go onto its pages.
    if (std::ranges::any_of(takeoffs, [](const TakeoffData& t) { return !looks::guesses(t).empty(); })) {
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t end = i + 1 < starts.size() ? starts[i + 1] : total + 1;
            looks::put_pages(out.takeoff.pages, total, takeoffs[i].pages, end > starts[i] ? end - starts[i] : 0,
                             starts[i] - 1);
        }
    }
    return out;
}

std::expected<std::vector<std::string>, PdfError> merge(const std::vector<fs::path>& inputs, const fs::path& target,
                                                        std::vector<std::string>* notes) {
    if (auto r = safe_file::check_outputs(with_takeoffs({target}), with_takeoffs(inputs)); !r) return message(r.error());
    std::vector<std::pair<fs::path, sidecar::LockMode>> wanted{{target, sidecar::LockMode::Output}};
    for (const auto& input : inputs) wanted.emplace_back(input, sidecar::LockMode::Shared);
    auto locks = sidecar::lock_drawings(wanted);
    if (!locks) return sidecar_failure(locks.error());
    const sidecar::DrawingLock& lock = *locks->front();

    std::optional<safe_file::AtomicFile> staged;
    tools::Target into(target, &staged);
    into.record = &lock;
    auto starts = tools::merge(inputs, into);
    if (!starts) return std::unexpected(starts.error());
    if (!staged) return message(fmt::format("{} was not written; nothing was written", target.string()));
    // Every input's takeoff is read before anything is put in place (the merged PDF waits under its temporary name):
    // one that cannot be read stops the merge, as it stops extract and split, instead of its items being left out.
    // They are read once the PDFs were, so that an input another program writes over meanwhile is told as that.
    // Each is repaired as a program opening it repairs it, so that its items go with the takeoff items it shows
    // them under: records that shared an id are told apart first.
    std::vector<TakeoffData> takeoffs;
    safe_file::Openness like = safe_file::kAnyMode;  // the merged takeoff file is no more open than any it comes from
    std::vector<std::string> placed;
    for (const auto& input : inputs) {
        like &= sidecar::takeoff_mode(input);
        auto t = load_placed(input, placed);
        if (!t) return message(t.error().text());
        normalize::normalize(*t);
        takeoffs.push_back(std::move(*t));
    }
    auto total = staged_page_count(*staged);
    if (!total) return std::unexpected(total.error());
    MergedTakeoff merged = merged_takeoff(inputs, std::move(takeoffs), *starts, *total);
    if (auto r = commit(lock, staged, merged.takeoff, like); !r) return std::unexpected(r.error());
    if (std::string note = guessed_note(target, merged.takeoff); !note.empty()) placed.push_back(std::move(note));
    if (notes != nullptr) *notes = std::move(placed);
    return std::move(merged.left_out);
}

}  // namespace plenk::ops
