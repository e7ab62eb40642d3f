#pragma once
// Page tools: rewrite PDF files page by page through PDFium. Every tool opens its inputs itself and writes each
// output with one atomic save (a temporary sibling renamed over the target), so a failed tool leaves the target as
// it was. The source and the target of a tool may be the same file.
// Each output is read back before it takes its place and must hold the pages it should: their number and sizes as
// PDFium reads them, and what identifies each page as our own reader reads it (rotation, annotations, the data of
// its content streams), or where our reader can't vouch that it reads an input's pages as PDFium does, for some of
// them their rotation, annotations and text as PDFium reads them; otherwise the tool fails with "… could not be
// written as asked: …; nothing was written". A page PDFium can't find amid a damaged page tree fails the tool
// with "pdfium: cannot load page {n}" before anything is changed.

#include <cstdint>
#include <expected>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/safe_file.hpp"
#include "pdf/error.hpp"
#include "pdf/pdfium.hpp"

namespace plenk {

namespace cos {
class CosFile;
class FileBytes;
}

/// How `tools::split` divides a file.
struct SplitMode {
    /// Consecutive parts of `n` pages (0 counts as 1).
    struct Every {
        std::uint32_t n = 1;
    };
    /// One part per inclusive (first, last) range, in list order.
    struct Ranges {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
    };
    /// One part per top-level bookmark that leads to a page.
    struct Bookmarks {};

    std::variant<Every, Ranges, Bookmarks> value;

    SplitMode(Every v) : value(v) {}
    SplitMode(Ranges v) : value(std::move(v)) {}
    SplitMode(Bookmarks v) : value(v) {}
};

/// One file written by a split.
struct SplitPart {
    std::filesystem::path path;
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    friend bool operator==(const SplitPart&, const SplitPart&) = default;
};

namespace tools {

/// Where a tool writes its PDF: the target path (a symbolic link there is followed; anything but a regular file is
/// refused), and optionally a slot that receives the finished file staged (complete and synced under its temporary
/// name, still locked) instead of renamed into place, for a commit together with the takeoff file. With `unsynced`
/// the file in the slot is complete but not yet synced: its owner (a batch of files) syncs it before the rename.
struct Target {
    std::filesystem::path path;
    std::optional<safe_file::AtomicFile>* staged = nullptr;
    bool unsynced = false;
    /// How open a new file may be at most (the tools that make new files from inputs narrow it to the inputs'
    /// openness); a file replaced keeps its own bits, narrowed the same way.
    safe_file::Openness like = safe_file::kAnyMode;
    /// Where the temporary file is noted as it is made, for a drawing's writer (its lock, see safe_file::TempRecord).
    const safe_file::TempRecord* record = nullptr;

    template <class P>
        requires std::is_constructible_v<std::filesystem::path, const P&>
    Target(const P& p) : path(p) {}  // NOLINT: implicit, a path is a target
    Target(std::filesystem::path p, std::optional<safe_file::AtomicFile>* slot) : path(std::move(p)), staged(slot) {}
};

/// The temporary sibling of a PDF: the extension replaced by "pdf.tmp" (plan.pdf -> plan.pdf.tmp, plan ->
/// plan.pdf.tmp). A PDF is written through a file named so with a random part before the ".tmp"
/// (safe_file::unique_temp_name).
std::filesystem::path temp_path(const std::filesystem::path& target);

/// The whole document as PDFium writes it (a full rewrite), in memory; none when the save fails. For small
/// documents made here; a drawing is written with `Written::save`.
std::optional<std::string> saved_in_memory(const Pdfium& api, fpdf::FPDF_DOCUMENT document);

/// A PDF being written for a target: PDFium's whole rewrite of a document goes straight into the target's temporary
/// file as it is made (nothing of it is held in memory), which is then read back from there and may be added to
/// (an incremental update) before it takes the target's place. Dropped unfinished, the temporary file is removed
/// and the target is left as it was.
class Written {
public:
    /// Writes the document (a full rewrite) into the target's temporary file, every write checked; fails when the
    /// file can't be made or written, or PDFium fails or writes less than a whole document.
    static std::expected<Written, PdfError> save(const Pdfium& api, fpdf::FPDF_DOCUMENT document, const Target& target);
    Written(Written&&) noexcept;
    Written& operator=(Written&&) = delete;
    ~Written();

    /// The file as written so far, read from the file itself as it is needed (opened again for reading, and checked
    /// to be the very file written). Bytes appended afterwards make what it reads no longer intact.
    [[nodiscard]] std::expected<std::shared_ptr<const cos::FileBytes>, PdfError> read() const;
    /// Appends bytes to the file.
    std::expected<void, PdfError> append(std::string_view bytes);
    /// PDFium's rewrite of an encrypted file can write streams that no reader decrypts any more (the document's
    /// metadata, without its filter and unencrypted): where the file written is encrypted, every stream of it is
    /// checked against `source` (the file rewritten, as our own reader reads it; none for a document made here)
    /// and an update that writes back, encrypted as the file is, each stream that doesn't read as the source's is
    /// appended. Nothing is done to a file that isn't encrypted. Where the file can't be checked or mended (then it
    /// must not take the target's place), the error is `refused` of the reason.
    std::expected<void, PdfError> mend_encrypted(const cos::CosFile* source,
                                                 const std::function<PdfError(const std::string&)>& refused);
    [[nodiscard]] const std::filesystem::path& temp() const;
    /// Puts the file in place (synced when it replaces a file), or hands it to the target's slot.
    std::expected<void, PdfError> finish() &&;

private:
    Written(safe_file::AtomicFile file, Target target);
    safe_file::AtomicFile file_;
    Target target_;
};

/// Writes a whole PDFium document to `target` through its temporary sibling and a rename. The document is written
/// into memory first and checked (a writer that failed or wrote nothing fails the save), then to the temporary file
/// with every write checked, synced when it replaces a file, and renamed; on any failure the temporary file is
/// removed and the target is left as it was.
/// With `check`, the written file is put in place only when it passes (the document's input file was not changed
/// while PDFium read it for the save, for one).
std::expected<void, PdfError> save_atomic(const Pdfium& api, fpdf::FPDF_DOCUMENT document, const Target& target,
                                          const std::function<std::expected<void, PdfError>()>& check = {});

/// Writes the bytes that `fill` hands to its writer, piece by piece, to `target` as `save_atomic` writes a
/// document: through the temporary sibling and a rename (or into the target's slot), put in place only when `fill`
/// and then `check` pass.
using PieceWriter = std::function<std::expected<void, PdfError>(std::string_view)>;
std::expected<void, PdfError> write_atomic(const Target& target,
                                           const std::function<std::expected<void, PdfError>(const PieceWriter&)>& fill,
                                           const std::function<std::expected<void, PdfError>()>& check = {});

/// An input PDF opened for the page tools: the file's bytes and PDFium's document of them. A command that counts
/// the pages and then runs a tool opens the file once; the tool reads the bytes already read. Owned by one thread,
/// moved, never shared.
class Input {
public:
    /// Opened as every input is (without blocking, regular files only, cross-reference measured) and loaded.
    static std::expected<Input, PdfError> open(const std::filesystem::path& path);
    /// The same for the file `name` of an opened folder (a drawing's, as its lock reached it), named `path`:
    /// read there, and looked at there to tell whether it is still the file opened (`unchanged`).
    static std::expected<Input, PdfError> open_in(const safe_file::Folder& folder, const std::string& name,
                                                  const std::filesystem::path& path);
    /// How open the file opened is (its permission bits, and who could reach it, see safe_file::Openness): what is
    /// made from it is no more open.
    [[nodiscard]] safe_file::Openness mode() const;
    Input(Input&&) noexcept;
    Input& operator=(Input&&) noexcept;
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;
    ~Input();

    [[nodiscard]] const std::filesystem::path& path() const noexcept;
    [[nodiscard]] std::uint32_t page_count() const;
    /// The size of each page in points, as the page tree gives it (Letter for a page PDFium can't find).
    [[nodiscard]] std::vector<std::pair<double, double>> page_sizes() const;

    /// A check that stays usable after a tool used the input up: that the file at the input's path is still the one
    /// opened (the same device, inode, size and modification time), so that a result made from it may take its
    /// place. Otherwise "{path} was changed by another program while it was read; nothing was written".
    using Unchanged = std::function<std::expected<void, PdfError>()>;
    [[nodiscard]] Unchanged unchanged() const;

    /// The file's bytes as they were read (read further from the file that was opened, also after it was replaced
    /// at its path): what a backup of the revision a tool edits is copied from.
    [[nodiscard]] std::shared_ptr<const cos::FileBytes> bytes() const;

    struct State;  // the document and its bytes

private:
    explicit Input(std::unique_ptr<State> state);
    static std::expected<Input, PdfError> open_in(const safe_file::Folder* folder, const std::string& name,
                                                  const std::filesystem::path& path);
    std::unique_ptr<State> state_;
    friend struct InputAccess;
};

/// The number of pages of the PDF.
std::expected<std::uint32_t, PdfError> page_count(const std::filesystem::path& source);

/// The source without the listed pages. Numbers outside the document are ignored; deleting every page is refused,
/// also when the page tree's /Count claims more pages than it holds.
/// Pages are removed from the document itself, so its bookmarks, layers, labels, forms and metadata stay.
std::expected<void, PdfError> delete_pages(const std::filesystem::path& source, const std::vector<std::uint32_t>& pages,
                                           const Target& target);
/// The same on an opened input, whose document the tool changes (the input is used up).
std::expected<void, PdfError> delete_pages(Input source, const std::vector<std::uint32_t>& pages, const Target& target);

/// `count` empty pages of width x height points, the first becoming page `at` (clamped to the front and the end).
std::expected<void, PdfError> insert_blank(const std::filesystem::path& source, std::uint32_t at, std::uint32_t count,
                                           const Target& target, float width, float height);
std::expected<void, PdfError> insert_blank(Input source, std::uint32_t at, std::uint32_t count, const Target& target,
                                           float width, float height);

/// The listed pages turned by `turns` clockwise quarter turns (negative turns counter-clockwise); a page listed
/// twice turns twice. A page whose object the page tree shows in another place too is refused.
std::expected<void, PdfError> rotate_pages(const std::filesystem::path& source, const std::vector<std::uint32_t>& pages,
                                           std::int32_t turns, const Target& target);
std::expected<void, PdfError> rotate_pages(Input source, const std::vector<std::uint32_t>& pages, std::int32_t turns,
                                           const Target& target);

/// Every page of `other` inserted so that its first page becomes page `at`; returns the number of pages inserted.
std::expected<std::uint32_t, PdfError> insert_from(const std::filesystem::path& source, std::uint32_t at,
                                                   const std::filesystem::path& other,
                                                   const Target& target);
std::expected<std::uint32_t, PdfError> insert_from(Input source, std::uint32_t at, const std::filesystem::path& other,
                                                   const Target& target);

/// A new PDF whose page k is the source page named by pages[k-1] (pages may repeat).
std::expected<void, PdfError> extract_pages(const std::filesystem::path& source,
                                            const std::vector<std::uint32_t>& pages,
                                            const Target& target);
std::expected<void, PdfError> extract_pages(const Input& source, const std::vector<std::uint32_t>& pages,
                                            const Target& target);

/// The source with its pages in a new order: page k becomes the old page order[k-1]; pages not named are removed,
/// pages named again are copied. Works on the document itself, so its document-level parts stay; an empty order
/// is refused like deleting every page.
std::expected<void, PdfError> reorder_pages(const std::filesystem::path& source,
                                            const std::vector<std::uint32_t>& order,
                                            const Target& target);
std::expected<void, PdfError> reorder_pages(Input source, const std::vector<std::uint32_t>& order, const Target& target);

/// One PDF of all inputs' pages in input order; returns each input's first page in the result.
std::expected<std::vector<std::uint32_t>, PdfError> merge(const std::vector<std::filesystem::path>& inputs,
                                                          const Target& target);

/// One PDF per part in `folder` (created when missing); existing files are never overwritten. Every part written
/// is on disk when it returns: each file's data is synced before its rename, and the folder after the last one.
/// Parts of `SplitMode::Every` 0 pages are parts of one page; a PDF without pages has no parts (the folder is still
/// made). `stamps`, when given, receives the stamp of each part (sidecar::pdf_stamp_of), read from the very file
/// written before it is put in place, in the order of the parts.
std::expected<std::vector<SplitPart>, PdfError> split(const std::filesystem::path& source, const SplitMode& mode,
                                                      const std::filesystem::path& folder);
std::expected<std::vector<SplitPart>, PdfError> split(const Input& source, const SplitMode& mode,
                                                      const std::filesystem::path& folder,
                                                      std::vector<std::optional<std::string>>* stamps = nullptr);

/// A bookmark title made fit for a file name: only letters, digits, space and "-_.()" kept, everything else "_",
/// trimmed of white space and then of dots, at most 80 characters; "part" when nothing is left.
std::string clean_part_name(std::string_view title);

}  // namespace tools
}  // namespace plenk
