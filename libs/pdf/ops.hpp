#pragma once
// Page operations that keep a PDF and its takeoff file in agreement: in-place page edits after a one-time backup,
// extract and split with a takeoff file beside every PDF written, and merge.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "core/drawing_lock.hpp"
#include "core/model.hpp"
#include "core/sidecar.hpp"
#include "pdf/error.hpp"
#include "pdf/tools.hpp"

namespace plenk {

/// One page tool applied to a PDF in place.
struct PageEdit {
    struct Delete {
        std::vector<std::uint32_t> pages;
    };
    /// `turns` clockwise quarter turns of the listed pages.
    struct Rotate {
        std::int32_t turns = 1;
        std::vector<std::uint32_t> pages;
    };
    /// One empty page of width x height points that becomes page `at`.
    struct InsertBlank {
        std::uint32_t at = 1;
        float width = 612;
        float height = 792;
    };
    /// Every page of another PDF, the first becoming page `at`; its takeoff comes along.
    struct InsertFrom {
        std::uint32_t at = 1;
        std::filesystem::path source;
    };
    /// New page k is the old page order[k-1].
    struct Reorder {
        std::vector<std::uint32_t> order;
    };

    std::variant<Delete, Rotate, InsertBlank, InsertFrom, Reorder> value;

    PageEdit(Delete v) : value(std::move(v)) {}
    PageEdit(Rotate v) : value(std::move(v)) {}
    PageEdit(InsertBlank v) : value(v) {}
    PageEdit(InsertFrom v) : value(std::move(v)) {}
    PageEdit(Reorder v) : value(std::move(v)) {}
};

namespace ops {

/// "{stem} (original).pdf" beside the PDF.
std::filesystem::path backup_path(const std::filesystem::path& pdf);

/// Copies the PDF and its takeoff file to the backup and the backup's takeoff file, unless the backup exists already;
/// returns the backup's path. Opening the backup shows the drawing and its items as they were before the first edit.
/// The pair appears whole or not at all, each copy no more open than the file it copies; the error names the file.
std::expected<std::filesystem::path, safe_file::Error> backup_once(const std::filesystem::path& pdf);

/// Whether an edit in place keeps the revision it replaces: `Once` makes the backup pair (`backup_once`) of the
/// very revision edited unless a backup exists, and only when the edit takes its place.
enum class Backup { None, Once };

/// Rewrites the PDF at its own path, changes `takeoff` to match and writes it to the takeoff file, the two files
/// installed as one change (a crash at any instant leaves the old pair or the new one). The takeoff is changed only
/// when both files were written. Each page record goes with its page, its guess mark too (`PageInfo::guess`); the
/// status text names the pages that hold records kept there on a guess (`guessed_note`). Takes the drawing's exclusive lock for the edit. When the file at the PDF's path is
/// no longer the one read (another program put a new revision there meanwhile), nothing is written and the error
/// says the file "was changed by another program while it was read". The rewritten PDF is read back before it
/// takes its place: it must hold the pages it should. Turning pages by whole turns writes nothing.
/// With `Backup::Once`, the backup is a copy of the bytes read and edited, made right before the edit goes in and
/// removed when it does not: a failed edit leaves no backup that was not there before.
std::expected<std::string, PdfError> edit_in_place(const std::filesystem::path& pdf, TakeoffData& takeoff,
                                                   const PageEdit& edit, Backup backup = Backup::None);

/// The same under a lock the caller holds (exclusive), so that reading the takeoff and the edit are one step.
/// `left_out`, when given, receives what of the takeoffs the edit left out (also told in the status text): records
/// on pages the inserted PDF lacks, and records on pages beyond the edited PDF's end that a deletion or a new order
/// drops; empty when nothing was.
std::expected<std::string, PdfError> edit_in_place(const sidecar::DrawingLock& lock, TakeoffData& takeoff,
                                                   const PageEdit& edit, Backup backup = Backup::None,
                                                   std::string* left_out = nullptr);

/// The same with the PDF (`lock.pdf()`) already opened by the caller, who may have counted its pages: the file is
/// read once for both.
std::expected<std::string, PdfError> edit_in_place(const sidecar::DrawingLock& lock, tools::Input pdf,
                                                   TakeoffData& takeoff, const PageEdit& edit,
                                                   Backup backup = Backup::None, std::string* left_out = nullptr);

/// The PDF's takeoff file, or an empty takeoff when it is missing or unreadable.
TakeoffData load(const std::filesystem::path& pdf);

/// The takeoff of the PDF opened as `pdf`, as a page tool takes it: read (`sidecar::load`), and, where its page
/// records say it was written for other pages than the PDF's (its pages changed while no program of ours ran), its
/// records put on the pages that show their sheets now, as a program opening the drawing puts them; its page records
/// then say what the PDF's pages show, but for the pages whose records were kept there on a guess, which are marked
/// so (`PageInfo::guess`). A takeoff that does not say which pages it was written for has the pages that may hold
/// records of other sheets marked so (`looks::pages_unlike`). What that did is added to `notes`, for the caller to
/// tell.
std::expected<TakeoffData, SidecarError> load_placed(const tools::Input& pdf, std::vector<std::string>& notes);
/// The same of a takeoff already read for the PDF opened as `pdf` (read where the drawing's lock reached it).
void place_read(const tools::Input& pdf, TakeoffData& takeoff, std::vector<std::string>& notes);
/// The same of the PDF at `pdf`, opened only where its takeoff names other pages.
std::expected<TakeoffData, SidecarError> load_placed(const std::filesystem::path& pdf, std::vector<std::string>& notes);

/// Writes the PDF's takeoff file.
std::expected<void, PdfError> save(const std::filesystem::path& pdf, const TakeoffData& takeoff);

/// What a page tool says of the PDF `pdf` it wrote with the takeoff `written`: the pages that hold records kept
/// there on a guess (`looks::guesses`), which may belong to other sheets. Empty when there are none.
std::string guessed_note(const std::filesystem::path& pdf, const TakeoffData& written);

/// Splits the PDF and writes each part's takeoff beside it. Records on pages the PDF lacks go into no part;
/// `left_out`, when given, receives what they were (empty when there were none). `notes`, when given, receives the
/// `guessed_note` of each part.
std::expected<std::vector<SplitPart>, PdfError> split(const std::filesystem::path& pdf, const TakeoffData& takeoff,
                                                      const SplitMode& mode, const std::filesystem::path& folder,
                                                      std::string* left_out = nullptr,
                                                      std::vector<std::string>* notes = nullptr);
std::expected<std::vector<SplitPart>, PdfError> split(const tools::Input& pdf, const TakeoffData& takeoff,
                                                      const SplitMode& mode, const std::filesystem::path& folder,
                                                      std::string* left_out = nullptr,
                                                      std::vector<std::string>* notes = nullptr);

/// Writes the listed pages, in list order, to a new PDF with its takeoff beside it. A target that is the source or
/// its takeoff file (by any spelling) or no regular file is refused before anything is written. `notes`, when given,
/// receives the output's `guessed_note`.
std::expected<void, PdfError> extract(const std::filesystem::path& pdf, const TakeoffData& takeoff,
                                      const std::vector<std::uint32_t>& pages, const std::filesystem::path& target,
                                      std::vector<std::string>* notes = nullptr);

/// The same with the target drawing's exclusive lock held by the caller (`target` is `lock.pdf()`).
std::expected<void, PdfError> extract(const sidecar::DrawingLock& target, const std::filesystem::path& pdf,
                                      const TakeoffData& takeoff, const std::vector<std::uint32_t>& pages,
                                      std::vector<std::string>* notes = nullptr);
/// The same with the PDF already opened by the caller.
std::expected<void, PdfError> extract(const sidecar::DrawingLock& target, const tools::Input& pdf,
                                      const TakeoffData& takeoff, const std::vector<std::uint32_t>& pages,
                                      std::vector<std::string>* notes = nullptr);

/// The takeoff of a merged PDF: each input's takeoff moved to the pages its PDF took (input i begins at page
/// `starts[i]`, the merged PDF has `total` pages), its records on pages its PDF lacks left out, the layers its
/// takeoff hides still hidden (but for a name another input has a layer of that its takeoff shows), and, where an
/// input's page records mark pages as holding records kept there on a guess, its page records on its pages; and
/// what was left out, one text per input that had such records.
struct MergedTakeoff {
    TakeoffData takeoff;
    std::vector<std::string> left_out;
};
MergedTakeoff merged_takeoff(const std::vector<std::filesystem::path>& inputs, std::vector<TakeoffData> takeoffs,
                             const std::vector<std::uint32_t>& starts, std::uint32_t total);

/// Merges the PDFs into `target` and writes the merged takeoff beside it, both as one change. An input whose
/// takeoff file cannot be read fails the merge before anything is written, as does a target that is one of the
/// inputs or their takeoff files. Returns what was left out of the inputs' takeoffs (`merged_takeoff`). Each
/// input's takeoff is taken as a page tool takes it (`load_placed`); `notes`, when given, receives what that did and
/// the output's `guessed_note`.
std::expected<std::vector<std::string>, PdfError> merge(const std::vector<std::filesystem::path>& inputs,
                                                        const std::filesystem::path& target,
                                                        std::vector<std::string>* notes = nullptr);

/// The page count of a PDF written for a target and staged under its temporary name (`tools::Target`).
std::expected<std::uint32_t, PdfError> staged_page_count(const safe_file::AtomicFile& staged);

/// The PDFs and takeoff files an output must not overwrite: each PDF and its takeoff file.
std::vector<std::filesystem::path> with_takeoffs(const std::vector<std::filesystem::path>& pdfs);

}  // namespace ops
}  // namespace plenk
