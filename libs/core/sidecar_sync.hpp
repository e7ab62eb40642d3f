// Several programs on one drawing: the window, `plenk`, `plenk mcp` and the agents each hold the takeoff in memory.
// None of them may write back a stale copy. Every program remembers the version of the drawing's files it last read
// or wrote (`Document::disk`) and the takeoff as it was then (`Document::disk_base`); it looks at the disk cheaply
// (`look`, two stats), takes in what others wrote (`take_in`, merged three ways with its own unsaved changes), and
// saves under the drawing's exclusive lock (`save_tracked`), merging first when the file changed since.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/disk_version.hpp"
#include "core/doc.hpp"
#include "core/merge.hpp"
#include "core/placement.hpp"
#include "core/shared_doc.hpp"
#include "core/sidecar.hpp"

namespace plenk::sidecar {

// What changed on disk since `known`, by the files' stamps (no file is read).
enum class Drift { None, Takeoff, Pdf };
Drift look(const std::filesystem::path& pdf, const DiskVersion& known);

// The takeoff as a Document holds it for a PDF of these page sizes: repaired, its page list rebuilt, its quantities
// computed. Versions of a takeoff are compared in this form.
TakeoffData as_held(TakeoffData data, const std::vector<PageSize>& sizes);

// The PDF's takeoff (the default one when it has no takeoff file) with the version it was read from, read under
// the drawing's shared lock so that the PDF and the takeoff belong together.
struct Tracked {
    TakeoffData data;
    DiskVersion version;
};
// The PDF as the caller opened it: the stamp of the very file it reads (from its descriptor, not by the path again:
// another version may have been renamed in since), and whether a takeoff file's `pdfStamp` names those bytes.
struct OpenedAs {
    FileStamp stamp;
    std::function<bool(std::string_view)> names;
};
// With `opened`, the version of the PDF recorded is the one the caller opened, and the takeoff is for it where its
// stamp names those very bytes.
std::expected<Tracked, SidecarError> load_tracked(const std::filesystem::path& pdf, const OpenedAs* opened = nullptr);

// Makes a freshly read takeoff the document's base: call right after building the Document from `loaded.data`.
void track(Document& doc, const DiskVersion& version);

// What the disk holds now, taken into a takeoff held in memory.
struct Incoming {
    DiskVersion version;
    bool news = false;         // the disk's takeoff is not the base any more
    bool pdf_changed = false;  // the PDF was replaced: `disk` and `merged` are numbered after the new PDF
    TakeoffData disk;          // the disk's takeoff as held (the next base)
    merge::Result merged;      // the disk's takeoff with the changes of `ours` since `base`
    std::vector<PageSize> sizes;  // page sizes of the PDF `disk` and `merged` are numbered after (when it changed)
    // When the PDF changed: how its pages moved, and the fingerprints of the new PDF's pages (none when unknown).
    merge::PageMap map;
    std::shared_ptr<const pages::Prints> prints;
    std::shared_ptr<const pages::Identities> ids;
    // The takeoff file does not hold what the document is to hold now (saved records moved or went with their
    // pages, or its page records name pages the PDF no longer has): it is to be written again.
    bool rewrite = false;
};
// Reads the disk (shared lock) and merges: `known`, `base` and `ours` are the document's, `old_sizes` the page sizes
// of the PDF they belong to, `new_sizes` those of the PDF now on disk (the same when it did not change). Pages that
// moved are told by all that is known of both PDFs' pages: the prints read of them (`old_prints` and `new_prints`,
// some pages may be unknown), what a takeoff file written for the old pages said of them (`known`), and what each
// page is made of (`old_ids` and `new_ids`: pages made of the same pair at once). Which pages the takeoff file was
// written for is read off its page records (`looks`); a file that says nothing of them is the pages' it was read
// with when it is the file known (`since_read`: where those pages are in the PDF of `known`, when they moved since),
// else it is left at its numbers and the pages that may be off are named.
std::expected<Incoming, SidecarError> take_in(const std::filesystem::path& pdf, const DiskVersion& known,
                                              const TakeoffData& base, const TakeoffData& ours,
                                              const std::vector<PageSize>& old_sizes,
                                              const std::vector<PageSize>& new_sizes,
                                              std::shared_ptr<const pages::Prints> old_prints = nullptr,
                                              std::shared_ptr<const pages::Prints> new_prints = nullptr,
                                              const std::vector<pages::Placement>* since_read = nullptr,
                                              std::shared_ptr<const pages::Identities> old_ids = nullptr,
                                              std::shared_ptr<const pages::Identities> new_ids = nullptr,
                                              bool pages_moved = false);

// The outcome of a save.
struct Saved {
    DiskVersion version;                // of the files as they are now
    bool pdf_changed = false;           // nothing was written: the PDF was replaced since `known` (take it in first)
    std::optional<TakeoffData> merged;  // the disk had changed: what was written, the others' changes included
    merge::Report report;
};
// Writes `ours` as the PDF's takeoff under the drawing's exclusive lock. When the takeoff file is no longer the one
// of `known`, it is read and merged with `base` and `ours` first, and the merge is written. A takeoff file that
// cannot be read is not replaced (its error is returned); one that was removed is written anew. `sizes` are the
// page sizes that `ours` is held for, `prints` the fingerprints of those pages (some may be unknown) and `ids` what
// each is made of: each page record written says what is known of its page.
std::expected<Saved, SidecarError> save_tracked(const std::filesystem::path& pdf, const DiskVersion& known,
                                                const TakeoffData& base, const TakeoffData& ours,
                                                const std::vector<PageSize>& sizes,
                                                const pages::Prints* prints = nullptr,
                                                const pages::Identities* ids = nullptr);

// Applies what came in to the document whose takeoff was `ours` at change count `changes`: the merge becomes its
// takeoff (with the edits made since then merged on top, following their pages when the PDF changed), the disk's
// takeoff its base. The undo and redo history
// stay (`Document::take_in`), unless the PDF was replaced: then they go, as after the window's own page tools. A
// document that had nothing unsaved is saved from then on. Returns the report, conflicts of both merges counted.
merge::Report adopt(Document& doc, Incoming incoming, const TakeoffData& ours, std::uint64_t changes);

// Records a successful save of `ours` (the takeoff at change count `changes`) in the document, as `adopt` does when
// the save took in others' changes. Nothing is recorded for a save that found the PDF replaced.
merge::Report settle(Document& doc, Saved saved, const TakeoffData& ours, std::uint64_t changes);
// The same for a takeoff held shared: when nothing was merged into what was written, `ours` becomes the base as it
// is, without a copy.
merge::Report settle(Document& doc, Saved saved, std::shared_ptr<const TakeoffData> ours, std::uint64_t changes);

// Tells where the records of a takeoff read as it was (`DiskVersion::unchecked`) go on the document's pages, by
// `placement::place` with all the document knows of its pages and the prints `read` reads (none: what it knows
// decides): a file written for other pages has its records put on the pages that show their sheets now, its base too
// (edits made since it was read stay where they were made; the document is left unsaved, so that the next save writes
// the records where they are); one that says nothing of its pages has those that may show other sheets marked so. The
// prints read are kept. Returns what to tell: the records moved, the pages whose records may belong to other sheets.
// Without `read`, it is told only where what the document knows decides, unless `settle`: then by that, whatever
// more prints could tell.
merge::Report place(Document& doc, const placement::Read& read = {}, bool settle = false);

// A takeoff file that says nothing of its pages, read while another program wrote the PDF over in place, where
// nothing was read whole of the version it was met with: the pages its records lie on may show other sheets now.
// They are marked so and named, and the takeoff file is to be written again (it does not say so). Call after `place`.
merge::Report met_before_a_change(Document& doc);

// A takeoff file written here before the looks of the PDF's pages were known (`DiskVersion::looks_due`), once they
// are: the document is left unsaved, so that the next save names the pages. True when it was.
bool name_pages(Document& doc);

// The PDF's stamp as a takeoff file records it (`pdf_stamp`), of the drawing found where its lock reached it (never
// by its path again: another folder may stand there by now).
std::optional<std::string> stamp_where_locked(const DrawingLock& lock);

// Pages holding page-bound records of the document (or of the takeoff it last read or wrote) of which nothing tells
// what they show: no print of them was read, and no takeoff file written for these very pages says it. Their prints
// are to be read while the PDF is the one the records were made on (another program may write over it in place).
// Ascending, each once.
// `also`: more pages to look at the same way (a page the user or an agent is about to work on).
std::vector<std::uint32_t> unseen_pages(const Document& doc, std::span<const std::uint32_t> also = {});
// The pages of a new version of the document's PDF, made of `now` (one per page), whose prints tell where the pages
// the document knows went: those made of what no page of the version it follows was made of (the others are the
// pages they are made like).
std::vector<std::uint32_t> new_pages_to_read(const Document& doc, const pages::Identities& now);

// Adds the prints of some pages (`read`: one per page, those not read unknown) to what the document knows of its
// pages.
void add_prints(Document& doc, const pages::Prints& read);

// A Document held for the page sizes of another PDF (after a page tool replaced it): its page list rebuilt and its
// quantities recomputed. Whether it has unsaved changes stays as it was.
void rehome(Document& doc, std::vector<PageSize> sizes);

// Records of ours that name a page beyond the PDF's last one (an agent still working on the PDF as it was before a
// page tool shortened it) went with their page: they are dropped and counted in `report`, never moved to another
// page. Records the disk already holds so are left as they are.
void keep_on_pages(Document& doc, merge::Report& report);

// Puts `data` (held for the document's page sizes) in place of the document's takeoff, as a take-in of other
// programs' changes does: the undo and redo history stay (`Document::take_in`), unless another program edited the
// PDF's pages (`pages_changed`): then they go, as after the window's own page tools. Returns the takeoff replaced,
// so that the caller may free it where it costs nothing.
TakeoffData swap_in(Document& doc, TakeoffData data, bool pages_changed);

// What following the disk or a save needs of a document, copied under its lock. The takeoff is taken as a snapshot
// that shares its unchanged runs of items with the undo history (a comparison, far cheaper than a copy, so that the
// document's other users wait little for the lock) and made whole by `unfreeze`, off the lock.
struct Held {
    DiskVersion known;
    std::shared_ptr<const TakeoffData> base;  // never null: empty for a takeoff never read from the drawing
    std::shared_ptr<const Snapshot> frozen;   // until `unfreeze`
    std::shared_ptr<const TakeoffData> ours;  // after `unfreeze`
    std::vector<PageSize> sizes;
    std::shared_ptr<const pages::Prints> prints;
    std::shared_ptr<const pages::Identities> ids;
    std::uint64_t changes = 0;
    // For a takeoff file that says nothing of its pages, read with a PDF whose pages moved since: where they are.
    std::optional<std::vector<pages::Placement>> since_read;
    // The document followed another program's change of its PDF's pages: a takeoff file that says nothing of its
    // pages may have been written for those before or after it.
    bool pages_moved = false;
};
Held hold(const Document& doc);
// Makes the held takeoff whole; call off the document's lock.
void unfreeze(Held& held);

// The PDF on disk as the caller opened it: its page sizes, the fingerprints of its pages (none when unknown) and
// its stamp when it was opened (none: not checked).
struct OpenedPdf {
    std::vector<PageSize> sizes;
    std::optional<FileStamp> stamp;
    std::shared_ptr<const pages::Prints> prints;
    std::shared_ptr<const pages::Identities> ids;
};

// What `follow` found on disk.
struct Followed {
    bool reopen = false;         // the PDF was replaced and the one opened (if any) is not the one on disk now
    std::optional<Incoming> in;  // what the disk holds now, merged with `held`; none when nothing changed
    Held held;                   // the document as it was merged (whole)
};
// Looks at the drawing's files and, when they changed since the document last read or wrote them, reads them and
// merges them with the document's takeoff (`take_in`); the document itself is not changed. A replaced PDF is
// followed only with `opened`, the PDF on disk as opened by the caller; otherwise it has to be opened (again)
// first (`reopen`).
std::expected<Followed, SidecarError> follow(SharedDocument& doc, const std::filesystem::path& pdf,
                                             const OpenedPdf* opened = nullptr);

// A save made by `write_shared`: the document as it was written, what was written, and the records of ours dropped
// before because their page went (`keep_on_pages`).
struct Writing {
    Held held;
    Saved saved;
    merge::Report kept;
};
// Writes the document's unsaved changes with `keep_on_pages` and `save_tracked`, the document locked only to copy
// them; the outcome is not recorded in the document. Nothing when there is nothing unsaved.
std::expected<std::optional<Writing>, SidecarError> write_shared(SharedDocument& doc,
                                                                 const std::filesystem::path& pdf);

// The same steps for a document shared between threads: the document is locked only to copy what the step needs
// and to apply the outcome, never while a file is read or written; edits made meanwhile are merged on top.
struct SharedOutcome {
    merge::Report report;
    bool took_in = false;      // other programs' changes are in the document now
    bool saved = false;        // the takeoff file was written
    bool pdf_changed = false;  // the PDF was replaced: open it again and refresh with its page sizes
    bool rewrite = false;      // what came in is to be written to the takeoff file (see `Incoming::rewrite`)
};
// Takes in what other programs wrote since the document last read or wrote the drawing. When the PDF was replaced
// nothing happens (`pdf_changed`) unless `sizes` are given: the page sizes of the new PDF, as opened when its
// stamp was `sizes_for`, with the fingerprints of its pages (`prints`, when known); the document then follows the
// new PDF, its pages told apart by the fingerprints it holds (`Document::page_prints`).
std::expected<SharedOutcome, SidecarError> refresh_shared(SharedDocument& doc, const std::filesystem::path& pdf,
                                                          const std::vector<PageSize>* sizes = nullptr,
                                                          const FileStamp* sizes_for = nullptr,
                                                          std::shared_ptr<const pages::Prints> prints = nullptr,
                                                          std::shared_ptr<const pages::Identities> ids = nullptr);

// Where the pages of the PDF of stamp `from` are in the PDF the document follows now: the page moves it recorded
// since, one after the other. The same pages where the document still follows `from`; none when the moves since are
// not known.
std::optional<std::vector<pages::Placement>> moves_since(const Document& doc, const FileStamp& from,
                                                         std::uint32_t from_count);

// Records in the document that it follows the PDF of stamp `to` now, whose pages' fingerprints are `prints`: how
// the pages of the PDF of stamp `from` moved (`map`).
void record_page_move(Document& doc, const FileStamp& from, const FileStamp& to, const merge::PageMap& map,
                      std::shared_ptr<const pages::Prints> prints,
                      std::shared_ptr<const pages::Identities> ids = nullptr);
// Saves the document's unsaved changes with `save_tracked` and `settle`.
std::expected<SharedOutcome, SidecarError> save_shared(SharedDocument& doc, const std::filesystem::path& pdf);

}  // namespace plenk::sidecar
