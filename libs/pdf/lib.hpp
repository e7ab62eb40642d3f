#pragma once
// An open PDF drawing over PDFium: page count, labels and sizes, region renders, bookmarks, and the entry points of
// text search, vector segments and layer hiding.

#include <algorithm>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/disk_version.hpp"
#include "core/safe_file.hpp"
#include "pdf/error.hpp"
#include "pdf/pdfium.hpp"
#include "pdf/types.hpp"

namespace plenk {

namespace structure {
struct PageLeaf;
}

namespace cos {
class FileBytes;
class CosFile;
}

/// A random-access byte source that PDFium reads a document from, for as long as the document exists.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    [[nodiscard]] virtual std::uint64_t size() const = 0;
    /// Fills `out` with the bytes at `pos`; false when they cannot all be read.
    virtual bool read_at(std::uint64_t pos, std::span<std::uint8_t> out) = 0;
    /// False once something was read from a file that had changed since it was opened.
    [[nodiscard]] virtual bool intact() const { return true; }
};

/// The file's bytes followed by an in-memory update, read as one stream.
class ChainReader final : public ByteSource {
public:
    /// `base` stays valid while `base_owner` is alive (e.g. the memory map of the file); the update is owned.
    ChainReader(std::span<const std::uint8_t> base, std::shared_ptr<const void> base_owner,
                std::vector<std::uint8_t> update);
    /// The file's bytes as our own reader has them (parts not read yet are read when PDFium asks for them).
    ChainReader(std::shared_ptr<const cos::FileBytes> base, std::vector<std::uint8_t> update);

    /// Copies up to `out.size()` bytes from the current position; one read never crosses from the file's bytes
    /// into the update. Returns the number of bytes copied (0 at or beyond the end).
    std::size_t read(std::span<std::uint8_t> out);

    /// Moves the position; a position before the start is refused with "seek before start" and leaves it as is.
    std::expected<std::uint64_t, std::string> seek_start(std::uint64_t offset);
    std::expected<std::uint64_t, std::string> seek_end(std::int64_t offset);
    std::expected<std::uint64_t, std::string> seek_current(std::int64_t offset);

    [[nodiscard]] std::uint64_t position() const noexcept { return pos_; }
    [[nodiscard]] std::uint64_t size() const override { return base_.size() + update_.size(); }
    bool read_at(std::uint64_t pos, std::span<std::uint8_t> out) override;
    [[nodiscard]] bool intact() const override;

private:
    std::expected<std::uint64_t, std::string> seek_from(std::uint64_t base, std::int64_t offset);

    std::span<const std::uint8_t> base_;
    const cos::FileBytes* base_file_ = nullptr;  // read on demand when set
    std::shared_ptr<const void> base_owner_;
    std::vector<std::uint8_t> update_;
    std::uint64_t pos_ = 0;
};

/// A page loaded from a drawing's PDFium document; closed when dropped. Never outlives the call that loaded it.
class LoadedPage {
public:
    LoadedPage(const Pdfium* api, fpdf::FPDF_PAGE page) : api_(api), page_(page) {}
    LoadedPage(LoadedPage&& o) noexcept : api_(o.api_), page_(std::exchange(o.page_, nullptr)) {}
    LoadedPage& operator=(LoadedPage&&) = delete;
    LoadedPage(const LoadedPage&) = delete;
    ~LoadedPage();

    [[nodiscard]] const Pdfium& api() const noexcept { return *api_; }
    [[nodiscard]] fpdf::FPDF_PAGE get() const noexcept { return page_; }

private:
    const Pdfium* api_;
    fpdf::FPDF_PAGE page_;
};

/// One open PDF. Owned by one thread at a time and moved, never shared; dropping it closes the PDFium document.
class Drawing {
public:
    static std::expected<Drawing, PdfError> open(const std::filesystem::path& path);
    /// The same for the file `name` of an opened folder (a drawing's, as its lock reached it), named `path`.
    static std::expected<Drawing, PdfError> open_in(const safe_file::Folder& folder, const std::string& name,
                                                    const std::filesystem::path& path);

    Drawing(Drawing&&) noexcept;
    Drawing& operator=(Drawing&&) noexcept;
    Drawing(const Drawing&) = delete;
    Drawing& operator=(const Drawing&) = delete;
    ~Drawing();

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

    [[nodiscard]] int page_count() const;
    /// The page's label; absent when it has none.
    std::expected<std::optional<std::string>, PdfError> page_label(std::uint32_t page) const;
    /// The page's (width, height) in PDF points.
    std::expected<std::pair<float, float>, PdfError> page_size_pt(std::uint32_t page) const;
    /// Renders the region of the page at `dpi`; with `cap`, the dpi is lowered so that the region's longest edge
    /// is at most `max_edge` pixels.
    std::expected<Rendered, PdfError> render(std::uint32_t page, FracRect region, bool cap, std::uint32_t max_edge,
                                             float dpi) const;
    /// Receives a render's rows in bands, top to bottom: `facts` are the render's (as `render_bands` returns them),
    /// `rows` holds whole rows of `facts.width` x 4 bytes (RGBA) starting at row `first`; they stay readable only
    /// until the call returns, and the sink may draw on them (they are not read again).
    using BandSink = std::function<void(const Rendered& facts, std::span<std::uint8_t> rows, std::uint32_t first)>;
    /// The same pixels as `render` without the cap, handed to `sink` a band of rows at a time so that the whole
    /// image need not be held at once. The returned `Rendered` has no pixels. A page that PDFium might draw
    /// differently in bands (form fields, images, shadings, patterns, annotations, or a placement that no band
    /// matrix reproduces bit for bit) is drawn in one piece and handed over as one band. Bands have at most `rows_per_band` rows (0: `band_rows` of the width),
    /// all about the same height.
    std::expected<Rendered, PdfError> render_bands(std::uint32_t page, FracRect region, float dpi,
                                                   const BandSink& sink, int rows_per_band = 0) const;
    /// Rows per band of `render_bands` for an image `width` pixels wide: bands of about `kBandBytes` of pixels, so
    /// an image of at most that is drawn in one piece. Each band is a render of the whole page through a clip:
    /// PDFium goes through every object of the page for it, and draws `kBandOverlap` rows more on either side.
    /// Measured on a 36 x 24 inch sheet of 220,000 strokes at 300 dpi (10800 pixels wide), the processor time of
    /// the render was 16.8 s in bands of 97 rows (4 MiB), 12.7 s in bands of 200, 11.6 s of 400, 11.1 s of 800
    /// (33 MiB), 10.9 s of 1600 and 10.8 s in one piece; on the sample plan 0.66 s in bands of 97 rows, 0.27 s
    /// of 1000 and 0.24 s in one piece.
    /// Bands of 32 MiB keep within a few percent of one piece, and hold at most a tenth of the memory of one
    /// piece of such a sheet at 300 dpi.
    static constexpr std::size_t kBandBytes = std::size_t{32} << 20;
    static int band_rows(std::uint32_t width) {
        const std::size_t row = std::size_t{std::max<std::uint32_t>(width, 1)} * 4;
        return static_cast<int>(std::clamp<std::size_t>(kBandBytes / row, 64, std::numeric_limits<int>::max()));
    }
    static constexpr int kBandOverlap = 16;
    /// The bookmarks, flattened depth-first with their levels; never fails.
    [[nodiscard]] std::vector<outline::Bookmark> outline() const;
    /// The number of entries `outline` gives, without reading their titles and destinations.
    [[nodiscard]] std::size_t outline_size() const;

    std::expected<std::vector<search::Hit>, PdfError> search_page(std::uint32_t page, std::string_view query,
                                                                  bool match_case, bool whole_words,
                                                                  std::size_t limit) const;
    std::expected<std::vector<search::TextRun>, PdfError> text_runs(std::uint32_t page,
                                                                    std::optional<FracRect> region,
                                                                    std::size_t limit) const;
    std::expected<std::vector<vectors::Segment>, PdfError> segments(std::uint32_t page) const;

    [[nodiscard]] std::vector<std::string> layer_names() const;
    [[nodiscard]] std::vector<std::string> default_off_layers() const;
    std::expected<void, PdfError> set_hidden_layers(const std::set<std::string>& names);
    [[nodiscard]] const std::set<std::string>& hidden_layers() const noexcept { return hidden_; }

    /// Replaces the PDFium document by one loaded from the file on disk again. On failure nothing changes.
    std::expected<void, PdfError> reload_from_file();
    /// Replaces the PDFium document by one loaded from `reader`, which the new document keeps. On failure nothing
    /// changes.
    std::expected<void, PdfError> reload_from(std::unique_ptr<ChainReader> reader);

    /// Checks the 1-based page number and loads the page. A page whose content would unpack to more than can
    /// be read safely is refused with a message instead; so is one whose images would, when it is loaded `to_draw`.
    std::expected<LoadedPage, PdfError> load_page(std::uint32_t page, bool to_draw = false) const;
    /// False when the file's page tree puts some other object (the catalog, a tree node) where a page should be:
    /// PDFium aborts when content is generated for any page of such a file. True when our reader can't tell.
    [[nodiscard]] bool pages_are_page_objects() const;
    /// False when the page tree reaches a node twice (a loop, or a node with two parents), or can't be read: then
    /// the page of a bookmark is not looked up, since PDFium's search for it may not end.
    [[nodiscard]] bool pages_form_a_tree() const;
    /// The file as our own reader read it through its cross-reference (the very bytes PDFium reads), for an update
    /// of it; null when it could be read only by rebuilding it. Valid as long as the drawing.
    [[nodiscard]] const cos::CosFile* cos_file() const noexcept;
    /// The file as our own reader reads it: through its cross-reference, or else rebuilt from its objects as a
    /// repairing reader reads it. Null when our reader can't read it at all. Valid as long as the drawing.
    [[nodiscard]] const cos::CosFile* reading() const noexcept;
    /// The leaves of the page tree of `cos_file()` as our own reader walks it (`structure::page_leaves`, at most
    /// `page_count()`), walked once and kept with the drawing; null without `cos_file()`. Call on the thread that
    /// owns the drawing.
    [[nodiscard]] const std::vector<structure::PageLeaf>* page_leaves() const;
    /// Keeps `leaves` as `page_leaves()` where it walked none yet: walked elsewhere over the same bytes (over a copy
    /// of `cos_file()`), as it would walk them.
    void keep_page_leaves(std::vector<structure::PageLeaf> leaves) const;
    /// Whether the leaves of the page tree are held already (walked, or kept): `page_leaves()` walks nothing then.
    [[nodiscard]] bool holds_page_leaves() const;
    /// The PDFium document, for the modules of this library; valid until the document is replaced or dropped.
    [[nodiscard]] fpdf::FPDF_DOCUMENT raw_document() const noexcept;
    /// False once PDFium or our own reader read from the drawing's file after another program changed it in place
    /// (such bytes read as failures, never as another version's bytes).
    [[nodiscard]] bool intact() const noexcept;
    /// The same, and false too once another program wrote over the file in place, also where nothing was read from it
    /// since: what is read of it from then on would not be of the version opened.
    [[nodiscard]] bool unchanged() const;
    // Whether the file at `path` is still the very file the drawing was opened from, unchanged since (the same file,
    // size and modification time; looked at in the folder it was opened in, where it was).
    [[nodiscard]] bool still_at(const std::filesystem::path& path) const;
    // The stamp of the very file the drawing was opened from, as it was then (taken from its descriptor: the file
    // at its path may be another by now); none for a drawing opened from bytes in memory.
    [[nodiscard]] std::optional<sidecar::FileStamp> opened_stamp() const;
    /// How open the file was as it was opened (its permission bits, and who could reach it, see
    /// safe_file::Openness): what is made from the drawing is no more open.
    [[nodiscard]] safe_file::Openness mode() const;
    [[nodiscard]] const Pdfium& api() const noexcept { return *api_; }

private:
    struct Doc;
    Drawing(const Pdfium* api, std::filesystem::path path, std::unique_ptr<Doc> doc);
    static std::expected<Drawing, PdfError> open_bytes(
        const std::filesystem::path& path, std::expected<std::shared_ptr<const cos::FileBytes>, PdfError> bytes);
    std::expected<void, PdfError> check_page(std::uint32_t page) const;

    const Pdfium* api_;
    std::filesystem::path path_;
    std::unique_ptr<Doc> doc_;
    struct Layers;                         // the file's optional-content layers as read at open
    std::unique_ptr<const Layers> layers_;  // absent when the file has none or they can't be read
    std::set<std::string> hidden_;
    struct Structure;                      // the file as our own reader sees it, with what was checked so far
    std::unique_ptr<Structure> structure_;  // absent when our reader can't read the file
};

/// What a read of a file that another program wrote over in place meanwhile gives, instead of the engine's guess:
/// "{path} was changed by another program while it was read; nothing was written".
PdfError changed_while_read(const std::filesystem::path& path);

/// For a file that could not be read as a PDF (or read as less than it should): that failure when the file at
/// `path` is no longer the one `bytes` were read from as it was then (written over in place, or replaced); a file
/// written moments ago is looked at again after a short while, as its writer may not be done. None otherwise.
std::optional<PdfError> changed_reason(const std::shared_ptr<const cos::FileBytes>& bytes,
                                       const std::filesystem::path& path);

namespace detail {
/// UTF-16 code units (PDFium's strings) to UTF-8; a lone surrogate becomes U+FFFD.
std::string utf16_to_utf8(std::span<const char16_t> units);
/// Calls a PDFium getter that writes UTF-16LE with a terminating zero and gives the byte count it needs (with a
/// null buffer first, then with a buffer), under the PDFium lock; absent when it gives nothing.
std::optional<std::string> read_utf16(const std::function<unsigned long(void*, unsigned long)>& get);
/// UTF-8 to UTF-16 code units with a terminating zero; invalid bytes become U+FFFD.
std::vector<char16_t> utf8_to_utf16z(std::string_view text);
}  // namespace detail

}  // namespace plenk
