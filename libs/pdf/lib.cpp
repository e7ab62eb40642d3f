#include "pdf/lib.hpp"

#include "core/io_error.hpp"
#include "core/safe_file.hpp"
#include "core/utf8.hpp"

#include "pdf/input.hpp"
#include "pdf/layers.hpp"
#include "pdf/structure.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>
#include <new>

#include <fmt/format.h>

namespace plenk {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------------------------
// Text conversion

namespace detail {

std::string utf16_to_utf8(std::span<const char16_t> units) {
    std::string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            utf8::append(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            utf8::append(out, utf8::kReplacement);
        } else {
            utf8::append(out, u);
        }
    }
    return out;
}

std::vector<char16_t> utf8_to_utf16z(std::string_view s) {
    std::vector<char16_t> out;
    out.reserve(s.size() + 1);
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = utf8::next(s, i);
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    out.push_back(0);
    return out;
}

}  // namespace detail

namespace detail {

// Reads a PDFium string getter that fills a byte buffer with UTF-16LE and a terminating zero, giving the byte
// count (including the zero) it needs. Absent when the getter gives nothing.
std::optional<std::string> read_utf16(const std::function<unsigned long(void*, unsigned long)>& get) {
    std::lock_guard guard(Pdfium::lock());
    unsigned long need = get(nullptr, 0);
    if (need < 2) return std::nullopt;
    std::vector<char16_t> buf((need + 1) / 2, 0);
    unsigned long got = get(buf.data(), static_cast<unsigned long>(buf.size() * 2));
    std::size_t units = std::min<std::size_t>(got / 2, buf.size());
    while (units > 0 && buf[units - 1] == 0) --units;
    return detail::utf16_to_utf8(std::span(buf.data(), units));
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------------------------
// ChainReader

ChainReader::ChainReader(std::span<const std::uint8_t> base, std::shared_ptr<const void> base_owner,
                         std::vector<std::uint8_t> update)
    : base_(base), base_owner_(std::move(base_owner)), update_(std::move(update)) {}

ChainReader::ChainReader(std::shared_ptr<const cos::FileBytes> base, std::vector<std::uint8_t> update)
    : base_(reinterpret_cast<const std::uint8_t*>(base->loaded().data()), base->size()),
      base_file_(base.get()), base_owner_(std::move(base)), update_(std::move(update)) {}

bool ChainReader::intact() const { return base_file_ == nullptr || base_file_->intact(); }

std::size_t ChainReader::read(std::span<std::uint8_t> out) {
    const std::uint64_t b = base_.size();
    const std::uint64_t total = b + update_.size();
    if (pos_ >= total) return 0;
    std::size_t n = 0;
    if (pos_ < b) {
        n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), b - pos_));
        // Read from the file as PDFium's own source reads it, without keeping what is not kept already.
        if (base_file_ != nullptr) {
            if (!base_file_->copy_out(static_cast<std::size_t>(pos_), std::span(reinterpret_cast<char*>(out.data()), n)))
                return 0;
        } else {
            std::memcpy(out.data(), base_.data() + pos_, n);
        }
    } else {
        n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), total - pos_));
        std::memcpy(out.data(), update_.data() + (pos_ - b), n);
    }
    pos_ += n;
    return n;
}

std::expected<std::uint64_t, std::string> ChainReader::seek_from(std::uint64_t base, std::int64_t offset) {
    if (base > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::unexpected(std::string("seek before start"));
    std::int64_t target = 0;
    if (__builtin_add_overflow(static_cast<std::int64_t>(base), offset, &target))
        return std::unexpected(std::string(offset < 0 ? "seek before start" : "seek beyond the largest position"));
    if (target < 0) return std::unexpected(std::string("seek before start"));
    pos_ = static_cast<std::uint64_t>(target);
    return pos_;
}

std::expected<std::uint64_t, std::string> ChainReader::seek_start(std::uint64_t offset) {
    return seek_from(offset, 0);
}

std::expected<std::uint64_t, std::string> ChainReader::seek_end(std::int64_t offset) {
    return seek_from(size(), offset);
}

std::expected<std::uint64_t, std::string> ChainReader::seek_current(std::int64_t offset) {
    return seek_from(pos_, offset);
}

bool ChainReader::read_at(std::uint64_t pos, std::span<std::uint8_t> out) {
    if (!seek_start(pos)) return false;
    std::size_t done = 0;
    while (done < out.size()) {
        std::size_t n = read(out.subspan(done));
        if (n == 0) return false;
        done += n;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// The PDFium document with the byte source it reads from

struct Drawing::Doc {
    const Pdfium* api = nullptr;
    std::unique_ptr<ByteSource> source;
    // The file the document was loaded from (read further as PDFium needs it); none for a document of other bytes.
    std::shared_ptr<const cos::FileBytes> file;
    fpdf::FPDF_FILEACCESS access{};
    fpdf::FPDF_DOCUMENT document = nullptr;
    fpdf::FormFillInfo form_info{};
    fpdf::FPDF_FORMHANDLE form = nullptr;

    Doc() = default;
    Doc(const Doc&) = delete;
    Doc& operator=(const Doc&) = delete;
    ~Doc() {
        // The form environment goes first, then the document; the source outlives both.
        if (form) api->call(api->FPDFDOC_ExitFormFillEnvironment, form);
        if (document) api->call(api->FPDF_CloseDocument, document);
    }

    // With `forms`, the form-fill environment is set up for a document with an interactive form, so that renders
    // show its fields.
    static std::expected<std::unique_ptr<Doc>, PdfError> load(const Pdfium* api, std::unique_ptr<ByteSource> src,
                                                              bool forms) {
        auto doc = std::make_unique<Doc>();
        doc->api = api;
        doc->source = std::move(src);
        doc->access = input::file_access(*doc->source);
        {
            // Held across the load and the error query so that another thread's call can't reset the error.
            std::lock_guard guard(Pdfium::lock());
            doc->document = api->FPDF_LoadCustomDocument(&doc->access, nullptr);
            if (!doc->document) return std::unexpected(PdfError::Pdfium{pdfium_error_text(api->FPDF_GetLastError())});
            if (forms && api->FPDF_GetFormType(doc->document) != fpdf::FORMTYPE_NONE) {
                doc->form = api->FPDFDOC_InitFormFillEnvironment(doc->document, &doc->form_info);
            }
        }
        return doc;
    }
};

PdfError changed_while_read(const fs::path& path) {
    return PdfError::Message{
        fmt::format("{} was changed by another program while it was read; nothing was written", path.string()), {},
        true};
}

std::optional<PdfError> changed_reason(const std::shared_ptr<const cos::FileBytes>& bytes, const fs::path& path) {
    if (!bytes->intact() || !bytes->still_at(path)) return changed_while_read(path);
    // A file written moments ago may be caught between two writes of a program still writing it (cut short, or
    // empty just after it was truncated): it is looked at once more after a short while.
    struct stat st {};
    timespec now {};
    if (!safe_file::read_status(path, st) || ::clock_gettime(CLOCK_REALTIME, &now) != 0) return std::nullopt;
    const double age = static_cast<double>(now.tv_sec - st.st_mtim.tv_sec) + (now.tv_nsec - st.st_mtim.tv_nsec) * 1e-9;
    if (age > 2.0) return std::nullopt;
    ::usleep(100'000);
    if (bytes->still_at(path)) return std::nullopt;
    return changed_while_read(path);
}

LoadedPage::~LoadedPage() {
    if (page_) api_->call(api_->FPDF_ClosePage, page_);
}

// ---------------------------------------------------------------------------------------------------------------
// Drawing

struct Drawing::Layers {
    layers::LayerInfo info;
};

// The file as our own reader sees it, with what was checked so far.
struct Drawing::Structure : structure::Readings {
    std::optional<bool> labels_walkable;
    std::optional<bool> page_tree;
    // Whether PDFium may load the interactive form: its field tree can be walked safely.
    bool forms = false;
};

Drawing::Drawing(const Pdfium* api, fs::path path, std::unique_ptr<Doc> doc)
    : api_(api), path_(std::move(path)), doc_(std::move(doc)) {}
Drawing::Drawing(Drawing&&) noexcept = default;
Drawing& Drawing::operator=(Drawing&&) noexcept = default;
Drawing::~Drawing() = default;

fpdf::FPDF_DOCUMENT Drawing::raw_document() const noexcept {
    return doc_ ? doc_->document : nullptr;
}

const cos::CosFile* Drawing::cos_file() const noexcept {
    return structure_ && !structure_->primary_rebuilt ? &structure_->primary.file : nullptr;
}

const cos::CosFile* Drawing::reading() const noexcept { return structure_ ? &structure_->primary.file : nullptr; }

void Drawing::keep_page_leaves(std::vector<structure::PageLeaf> leaves) const {
    if (structure_ && !structure_->primary_rebuilt && !structure_->primary.leaves)
        structure_->primary.leaves = std::move(leaves);
}

bool Drawing::holds_page_leaves() const {
    return structure_ && !structure_->primary_rebuilt && structure_->primary.leaves.has_value();
}

const std::vector<structure::PageLeaf>* Drawing::page_leaves() const {
    if (!structure_ || structure_->primary_rebuilt) return nullptr;
    return &Structure::leaves(structure_->primary, page_count());
}

safe_file::Openness Drawing::mode() const {
    return doc_ && doc_->file ? doc_->file->mode() : safe_file::Openness(safe_file::kAnyMode);
}

bool Drawing::intact() const noexcept {
    // Our own reader reads the same bytes as PDFium's source.
    return !doc_ || doc_->source->intact();
}

bool Drawing::unchanged() const { return intact() && (!doc_ || !doc_->file || doc_->file->unchanged()); }

bool Drawing::still_at(const fs::path& path) const { return doc_ && doc_->file && doc_->file->still_at(path); }

std::optional<sidecar::FileStamp> Drawing::opened_stamp() const {
    if (!doc_ || !doc_->file) return std::nullopt;
    return doc_->file->stamp();
}

std::expected<Drawing, PdfError> Drawing::open(const fs::path& path) { return open_bytes(path, input::open(path)); }

std::expected<Drawing, PdfError> Drawing::open_in(const safe_file::Folder& folder, const std::string& name,
                                                  const fs::path& path) {
    return open_bytes(path, input::open_in(folder, name, path));
}

std::expected<Drawing, PdfError> Drawing::open_bytes(const fs::path& path,
                                                     std::expected<std::shared_ptr<const cos::FileBytes>, PdfError> bytes) {
    auto api = pdfium();
    if (!api) return std::unexpected(api.error());
    // Our own reader goes first, over the bytes PDFium will read: it is cheap, and it sees a cross-reference that
    // would make PDFium build a table of millions of entries for a file of a few kilobytes. An encrypted file is
    // still read for its structure (page and label trees), which encryption leaves readable.
    if (!bytes) return std::unexpected(bytes.error());
    auto file = cos::CosFile::from_bytes(*bytes, true);
    // The layers come from our own reader; a file it can't read is shown without layers.
    std::unique_ptr<const Layers> layers;
    std::unique_ptr<Structure> reading;
    if (file) {
        if (!file->trailer().find("Encrypt")) {
            if (auto info = layers::LayerInfo::read(*file); info && *info) {
                layers = std::make_unique<const Layers>(Layers{std::move(**info)});
            }
        }
        reading = std::make_unique<Structure>(Structure{structure::Readings::of(std::move(*file)), {}, {}});
    } else {
        reading = std::make_unique<Structure>(Structure{structure::Readings::of(*bytes), {}, {}});
    }
    // PDFium follows every path of the form's field tree when it loads the form: a tree whose kids are shared takes
    // it time exponential in its depth. Such a form (or one our reader can't read) is not loaded: the pages are
    // drawn without its fields.
    reading->forms = structure::fields_walkable(reading->primary.file).value_or(false);
    auto doc = Doc::load(*api, std::make_unique<input::BytesSource>(*bytes), reading->forms);
    // A file that another program is writing over reads as damaged: that is the reason to give then.
    if (!doc) return std::unexpected(changed_reason(*bytes, path).value_or(doc.error()));
    (*doc)->file = *bytes;
    Drawing drawing(*api, path, std::move(*doc));
    // So can a document without pages. Nor is one PDFium finds no pages in taken for one without pages unless our
    // own reader reads its page tree empty: a file that needs a password, or whose page tree is damaged, is refused.
    if (drawing.page_count() <= 0) {
        if (auto changed = changed_reason(*bytes, path)) return std::unexpected(*changed);
        if (auto why = reading->why_no_pages()) return std::unexpected(*why);
    }
    drawing.layers_ = std::move(layers);
    drawing.structure_ = std::move(reading);
    safe_file::pause_point("pdf-opened");
    return drawing;
}

std::expected<void, PdfError> Drawing::reload_from_file() {
    auto api = pdfium();
    if (!api) return std::unexpected(api.error());
    // The file may have been replaced since it was opened: it is opened and measured again before PDFium reads it.
    auto bytes = input::open(path_);
    if (!bytes) return std::unexpected(bytes.error());
    auto doc = Doc::load(*api, std::make_unique<input::BytesSource>(*bytes), structure_ && structure_->forms);
    if (!doc) return std::unexpected(changed_reason(*bytes, path_).value_or(doc.error()));
    (*doc)->file = std::move(*bytes);
    doc_ = std::move(*doc);
    return {};
}

std::expected<void, PdfError> Drawing::reload_from(std::unique_ptr<ChainReader> reader) {
    auto api = pdfium();
    if (!api) return std::unexpected(api.error());
    auto doc = Doc::load(*api, std::move(reader), structure_ && structure_->forms);
    if (!doc) return std::unexpected(doc.error());
    // The same file's bytes, with an update after them.
    (*doc)->file = doc_->file;
    doc_ = std::move(*doc);
    return {};
}

int Drawing::page_count() const {
    return api_->call(api_->FPDF_GetPageCount, doc_->document);
}

std::expected<void, PdfError> Drawing::check_page(std::uint32_t page) const {
    int n = page_count();
    auto count = static_cast<std::uint32_t>(std::max(n, 0));
    if (page < 1 || page > count) {
        // A file caught while another program wrote it over can have fewer pages than it has.
        if (doc_->file) {
            if (auto changed = changed_reason(doc_->file, path_)) return std::unexpected(*changed);
        }
        return std::unexpected(PdfError::PageOutOfRange{page, count});
    }
    return {};
}

bool Drawing::pages_are_page_objects() const {
    if (!structure_) return true;
    auto& st = *structure_;
    auto real = [](const structure::PageLeaf& l) { return !l.dict || l.real_page; };
    const auto& first = Structure::leaves(st.primary, page_count());
    if (!std::ranges::all_of(first, real)) return false;
    // A page tree read in full settles it; otherwise PDFium may be reading a repaired file.
    const bool complete = first.size() == static_cast<std::size_t>(std::max(page_count(), 0)) &&
                          std::ranges::all_of(first, [](const structure::PageLeaf& l) { return l.dict.has_value(); });
    return complete || st.primary_rebuilt || std::ranges::all_of(Structure::leaves(st.rebuilt(), page_count()), real);
}

bool Drawing::pages_form_a_tree() const {
    if (!structure_) return false;
    auto& st = *structure_;
    if (!st.page_tree) st.page_tree = st.page_tree_is_tree();
    return *st.page_tree;
}

std::expected<LoadedPage, PdfError> Drawing::load_page(std::uint32_t page, bool to_draw) const {
    if (auto ok = check_page(page); !ok) return std::unexpected(ok.error());
    // PDFium unpacks a page's whole content when it loads the page, and each image it draws when it draws it:
    // measure them first with our own reader.
    if (structure_) {
        if (auto ok = structure_->check_content(page_count(), page, to_draw); !ok) return std::unexpected(ok.error());
        if (to_draw) {
            if (auto ok = structure_->check_images(page_count(), page); !ok) return std::unexpected(ok.error());
        }
    }
    std::lock_guard guard(Pdfium::lock());
    auto* p = api_->FPDF_LoadPage(doc_->document, static_cast<int>(page - 1));
    if (!p) {
        // The cause when the file was written over while the page was read: say so rather than PDFium's guess.
        if (!intact()) return std::unexpected(changed_while_read(path_));
        return std::unexpected(
            PdfError::Pdfium{fmt::format("cannot load page {}: {}", page, pdfium_error_text(api_->FPDF_GetLastError()))});
    }
    return LoadedPage(api_, p);
}

std::expected<std::optional<std::string>, PdfError> Drawing::page_label(std::uint32_t page) const {
    if (auto ok = check_page(page); !ok) return std::unexpected(ok.error());
    // PDFium follows the label tree without guarding against loops: ask it only about a tree our own reader
    // walked safely. A file our reader can't read shows no labels.
    if (!structure_) return std::nullopt;
    auto& st = *structure_;
    if (!st.labels_walkable) {
        auto walkable = structure::labels_walkable(st.primary.file);
        if (!walkable && !st.primary_rebuilt) walkable = structure::labels_walkable(st.rebuilt().file);
        st.labels_walkable = walkable.value_or(false);
    }
    if (!*st.labels_walkable) return std::nullopt;
    auto* doc = doc_->document;
    int index = static_cast<int>(page - 1);
    return detail::read_utf16([&](void* buf, unsigned long len) {
        return api_->FPDF_GetPageLabel(doc, index, buf, len);
    });
}

std::expected<std::pair<float, float>, PdfError> Drawing::page_size_pt(std::uint32_t page) const {
    if (auto ok = check_page(page); !ok) return std::unexpected(ok.error());
    fpdf::FS_SIZEF size{};
    if (!api_->call(api_->FPDF_GetPageSizeByIndexF, doc_->document, static_cast<int>(page - 1), &size)) {
        if (!intact()) return std::unexpected(changed_while_read(path_));
        return std::unexpected(PdfError::Pdfium{fmt::format("cannot read the size of page {}", page)});
    }
    return std::pair{size.width, size.height};
}

namespace {

// Where a render's pixels lie: the whole page's size in pixels, and the block of it that covers the region.
struct RenderBlock {
    int W = 0, H = 0;            // the whole page at the resolution used
    int cx = 0, cy = 0;          // the block's top-left pixel
    int width = 0, height = 0;   // the block's size
    double d = 0;                // the resolution used, after the cap
};

std::expected<RenderBlock, PdfError> render_block(const Pdfium& api, const LoadedPage& loaded, std::uint32_t page,
                                                  FracRect region, bool cap, std::uint32_t max_edge, float dpi) {
    auto clamp01 = [](double v) { return v < 0 ? 0.0 : v > 1 ? 1.0 : v; };
    const double x0 = clamp01(region.x), y0 = clamp01(region.y);
    const double x1 = clamp01(region.x + region.w), y1 = clamp01(region.y + region.h);
    // Written so that NaN coordinates fail too.
    if (!(x1 > x0 && y1 > y0)) return std::unexpected(PdfError::EmptyRegion{});

    const double pw = api.call(api.FPDF_GetPageWidthF, loaded.get());
    const double ph = api.call(api.FPDF_GetPageHeightF, loaded.get());
    const double rw = x1 - x0, rh = y1 - y0;
    double d = dpi;
    if (!std::isfinite(d) || !std::isfinite(pw) || !std::isfinite(ph))
        return std::unexpected(PdfError::Message{fmt::format("cannot render page {} at {} dpi", page, dpi)});

    if (cap) {
        const double e = std::max(rw * pw, rh * ph) * d / 72.0;
        if (e > max_edge) d = d * max_edge / e;
    }

    // Sizes beyond what PDFium's integer pixel sizes and strides can hold would overflow: refuse them.
    constexpr double kIntMax = std::numeric_limits<int>::max();
    const double wd = std::round(d * pw / 72.0), hd = std::round(d * ph / 72.0);
    auto too_large = [&](double w, double h) {
        return std::unexpected(PdfError::Message{
            fmt::format("render of page {} too large ({:.0f} x {:.0f} pixels)", page, w, h)});
    };
    if (!(wd <= kIntMax && hd <= kIntMax)) return too_large(wd, hd);
    RenderBlock b;
    b.d = d;
    // At or below zero (a zero or negative dpi) the page is one pixel; compared before converting, since a
    // huge negative size has no int value.
    b.W = wd < 1 ? 1 : static_cast<int>(wd);
    b.H = hd < 1 ? 1 : static_cast<int>(hd);

    const double cxd = std::floor(x0 * b.W), cyd = std::floor(y0 * b.H);
    b.cx = static_cast<int>(cxd);
    b.cy = static_cast<int>(cyd);
    b.width = std::max(static_cast<int>(std::ceil((x0 + rw) * b.W) - cxd), 1);
    b.height = std::max(static_cast<int>(std::ceil((y0 + rh) * b.H) - cyd), 1);
    const auto bytes = static_cast<std::uint64_t>(b.width) * static_cast<std::uint64_t>(b.height) * 4;
    if (static_cast<std::uint64_t>(b.width) * 4 > static_cast<std::uint64_t>(INT_MAX) || bytes > INT_MAX)
        return too_large(b.width, b.height);
    return b;
}

// The facts of a render of `b`, without its pixels.
Rendered rendered_facts(const RenderBlock& b) {
    Rendered out;
    out.width = static_cast<std::uint32_t>(b.width);
    out.height = static_cast<std::uint32_t>(b.height);
    out.page_width = b.W;
    out.page_height = b.H;
    out.rect = FracRect{static_cast<double>(b.cx) / b.W, static_cast<double>(b.cy) / b.H,
                        static_cast<double>(b.width) / b.W, static_cast<double>(b.height) / b.H};
    out.dpi = static_cast<float>(b.d);
    return out;
}

constexpr int kRenderFlags = fpdf::ANNOT | fpdf::REVERSE_BYTE_ORDER;

// The block drawn in one piece into a bitmap of its own.
std::expected<Rendered, PdfError> render_whole(const Pdfium& api, fpdf::FPDF_FORMHANDLE form, const LoadedPage& loaded,
                                               std::uint32_t page, const RenderBlock& b) {
    Rendered out = rendered_facts(b);
    try {
        out.rgba.resize(static_cast<std::size_t>(b.width) * static_cast<std::size_t>(b.height) * 4);
    } catch (const std::bad_alloc&) {
        return std::unexpected(PdfError::Message{
            fmt::format("render of page {} too large ({} x {} pixels)", page, b.width, b.height)});
    }

    // PDFium draws straight into our buffer: 32-bit BGRA written in reversed byte order is RGBA.
    auto* bitmap = api.call(api.FPDFBitmap_CreateEx, b.width, b.height, fpdf::BITMAP_BGRA, out.rgba.data(), b.width * 4);
    if (!bitmap) return std::unexpected(PdfError::Pdfium{"cannot create a bitmap"});
    api.call(api.FPDFBitmap_FillRect, bitmap, -b.cx, -b.cy, b.W, b.H, 0xFFFFFFFFul);
    api.call(api.FPDF_RenderPageBitmap, bitmap, loaded.get(), -b.cx, -b.cy, b.W, b.H, 0, kRenderFlags);
    if (form) api.call(api.FPDF_FFLDraw, form, bitmap, loaded.get(), -b.cx, -b.cy, b.W, b.H, 0, kRenderFlags);
    api.call(api.FPDFBitmap_Destroy, bitmap);
    return out;
}

// Anonymous memory that the system provides page by page as it is first touched, and that can be handed back in
// parts; unmapped when dropped.
class LazyMemory {
public:
    explicit LazyMemory(std::size_t size) : size_(size) {
        void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        data_ = p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
    }
    LazyMemory(const LazyMemory&) = delete;
    LazyMemory& operator=(const LazyMemory&) = delete;
    ~LazyMemory() {
        if (data_ != nullptr) ::munmap(data_, size_);
    }
    [[nodiscard]] std::uint8_t* data() const noexcept { return data_; }
    // Gives the whole memory pages inside [0, end) back to the system; they read as zeros afterwards.
    void release_below(std::size_t end) {
        const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        end = std::min(end, size_) / page * page;
        if (end > released_) ::madvise(data_ + released_, end - released_, MADV_DONTNEED);
        released_ = std::max(released_, end);
    }

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t released_ = 0;
};

// True when the objects PDFium draws through a clip come out as in one render: stroked and filled paths in plain
// colours, text and transparency do; images, shadings and pattern fills are resampled or tiled over the clipped
// area and may differ in the last bit. Form XObjects are looked into; annotations, whose appearances aren't, rule
// bands out. Paths and text whose colour PDFium can't tell as a plain colour (patterns) rule them out too.
bool objects_draw_alike_in_bands(const Pdfium& api, fpdf::FPDF_PAGE page) {
    // One hold of the lock for the whole walk (a dense sheet has hundreds of thousands of objects), not one a call.
    std::lock_guard guard(Pdfium::lock());
    if (api.FPDFPage_GetAnnotCount(page) != 0) return false;
    auto plain = [&](fpdf::FPDF_PAGEOBJECT obj) {
        unsigned r = 0, g = 0, b = 0, a = 0;
        return api.FPDFPageObj_GetFillColor(obj, &r, &g, &b, &a) && api.FPDFPageObj_GetStrokeColor(obj, &r, &g, &b, &a);
    };
    // Objects in page order, with forms opened in place; depth-first without recursion.
    struct Level {
        fpdf::FPDF_PAGEOBJECT form;  // null for the page itself
        int count, next;
    };
    std::vector<Level> stack{{nullptr, api.FPDFPage_CountObjects(page), 0}};
    while (!stack.empty()) {
        Level& level = stack.back();
        if (level.next >= level.count) {
            stack.pop_back();
            continue;
        }
        const int i = level.next++;
        fpdf::FPDF_PAGEOBJECT obj = level.form == nullptr
                                        ? api.FPDFPage_GetObject(page, i)
                                        : api.FPDFFormObj_GetObject(level.form, static_cast<unsigned long>(i));
        if (obj == nullptr) return false;
        switch (api.FPDFPageObj_GetType(obj)) {
        case fpdf::PAGEOBJ_PATH:
        case fpdf::PAGEOBJ_TEXT:
            if (!plain(obj)) return false;
            break;
        case fpdf::PAGEOBJ_FORM:
            if (stack.size() > 64) return false;
            stack.push_back({obj, api.FPDFFormObj_CountObjects(obj), 0});
            break;
        default:
            return false;  // images, shadings and what PDFium can't name
        }
    }
    return true;
}

// PDFium places a page on a device with 2 x 3 matrices in single precision, rounding every product and sum on its
// own. They are worked here the same way (in double and rounded once, which gives the single-precision result of
// each operation and can't be fused with the next by the compiler), so that a band's matrix can be chosen to give
// exactly the placement of a render in one piece.
struct Placement {
    float a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
    bool operator==(const Placement&) const = default;
};

float f_mul(float x, float y) { return static_cast<float>(static_cast<double>(x) * y); }
float f_add(float x, float y) { return static_cast<float>(static_cast<double>(x) + y); }
float f_div(float x, float y) { return static_cast<float>(static_cast<double>(x) / y); }

// `l` followed by `r` (points are row vectors: (x, y, 1) times the matrix).
Placement then(const Placement& l, const Placement& r) {
    return {f_add(f_mul(l.a, r.a), f_mul(l.b, r.c)),
            f_add(f_mul(l.a, r.b), f_mul(l.b, r.d)),
            f_add(f_mul(l.c, r.a), f_mul(l.d, r.c)),
            f_add(f_mul(l.c, r.b), f_mul(l.d, r.d)),
            f_add(f_add(f_mul(l.e, r.a), f_mul(l.f, r.c)), r.e),
            f_add(f_add(f_mul(l.e, r.b), f_mul(l.f, r.d)), r.f)};
}

// From the page's space to its visible box turned upright, in points with y upwards: the box's corner moves to the
// origin and the page turns by its rotation (quarter turns clockwise).
Placement upright(const fpdf::FS_RECTF& box, int quarter_turns) {
    switch (quarter_turns) {
    case 1: return {0, -1, 1, 0, -box.bottom, box.right};
    case 2: return {-1, 0, 0, -1, box.right, box.top};
    case 3: return {0, 1, -1, 0, box.top, -box.left};
    default: return {1, 0, 0, 1, -box.left, -box.bottom};
    }
}

// From the upright page of `pw` x `ph` points to the device rectangle [left, right) x [top, bottom), y downwards.
Placement onto(float left, float top, float right, float bottom, float pw, float ph) {
    const float x0 = left, y0 = bottom, x1 = left, y1 = top, x2 = right, y2 = bottom;
    return {f_div(f_add(x2, -x0), pw), f_div(f_add(y2, -y0), pw), f_div(f_add(x1, -x0), ph),
            f_div(f_add(y1, -y0), ph), x0, y0};
}

// A float next to `x`, `steps` away (negative: downwards).
float step_from(float x, int steps) {
    for (; steps > 0; --steps) x = std::nextafter(x, std::numeric_limits<float>::infinity());
    for (; steps < 0; ++steps) x = std::nextafter(x, -std::numeric_limits<float>::infinity());
    return x;
}

// An x whose product with `k` rounds to `want`; none when no x near want / k has one.
std::optional<float> factor_for(float k, float want) {
    if (want == 0) return 0.0f;
    if (k == 0) return std::nullopt;
    const float guess = f_div(want, k);
    for (int s : {0, 1, -1, 2, -2})
        if (const float x = step_from(guess, s); std::isfinite(x) && f_mul(k, x) == want) return x;
    return std::nullopt;
}

// An x whose sum with `p` rounds to `want`; none when no x near want - p has one (when the sum would cancel most of
// `p`'s digits, the sums that can be made may all miss `want`).
std::optional<float> term_for(float p, float want) {
    const float guess = f_add(want, -p);
    for (int s : {0, 1, -1, 2, -2})
        if (const float x = step_from(guess, s); std::isfinite(x) && f_add(p, x) == want) return x;
    return std::nullopt;
}

// The matrix that FPDF_RenderPageBitmapWithMatrix follows the page's own placement with (the upright page onto
// its own size in points, y downwards) so that the placement it ends with is bit for bit the one
// FPDF_RenderPageBitmap uses for the page at (-cx, -cy) in W x H pixels: equal matrices place every line and glyph
// on the same pixels. None when no such matrix exists; the page is then drawn in one piece. That happens for some
// regions low on a page whose box lies off the origin: the band's offset would have to cancel most of a larger
// offset's digits and no sum of floats lands on the one-piece offset.
std::optional<fpdf::FS_MATRIX> band_matrix(const Pdfium& api, const LoadedPage& loaded, const RenderBlock& blk) {
    fpdf::FS_RECTF box{};
    if (!api.call(api.FPDF_GetPageBoundingBox, loaded.get(), &box)) return std::nullopt;
    const int turns = api.call(api.FPDFPage_GetRotation, loaded.get());
    const float pw = api.call(api.FPDF_GetPageWidthF, loaded.get());
    const float ph = api.call(api.FPDF_GetPageHeightF, loaded.get());
    for (const float v : {box.left, box.top, box.right, box.bottom, pw, ph})
        if (!std::isfinite(v) || std::fabs(v) > 1e7f) return std::nullopt;
    if (turns < 0 || turns > 3 || !(pw > 0 && ph > 0)) return std::nullopt;

    const Placement page = upright(box, turns);
    const Placement whole = then(page, onto(static_cast<float>(-blk.cx), static_cast<float>(-blk.cy),
                                            static_cast<float>(blk.W - blk.cx), static_cast<float>(blk.H - blk.cy),
                                            pw, ph));
    const Placement base = then(page, onto(0, 0, pw, ph, pw, ph));

    // The base is the identity, a quarter turn or a half turn with scales; each entry of the result is one product
    // of a base entry and one of the band matrix, and each offset a sum with the band's offset.
    Placement m;
    std::optional<float> a, b, c, d;
    if (base.b == 0 && base.c == 0) {
        a = factor_for(base.a, whole.a), b = factor_for(base.a, whole.b);
        c = factor_for(base.d, whole.c), d = factor_for(base.d, whole.d);
    } else if (base.a == 0 && base.d == 0) {
        c = factor_for(base.b, whole.a), d = factor_for(base.b, whole.b);
        a = factor_for(base.c, whole.c), b = factor_for(base.c, whole.d);
    }
    if (!a || !b || !c || !d) return std::nullopt;
    m.a = *a, m.b = *b, m.c = *c, m.d = *d;
    const auto e = term_for(f_add(f_mul(base.e, m.a), f_mul(base.f, m.c)), whole.e);
    const auto f = term_for(f_add(f_mul(base.e, m.b), f_mul(base.f, m.d)), whole.f);
    if (!e || !f) return std::nullopt;
    m.e = *e, m.f = *f;
    if (!(then(base, m) == whole)) return std::nullopt;
    return fpdf::FS_MATRIX{m.a, m.b, m.c, m.d, m.e, m.f};
}

}  // namespace

std::expected<Rendered, PdfError> Drawing::render(std::uint32_t page, FracRect region, bool cap,
                                                  std::uint32_t max_edge, float dpi) const {
    auto loaded = load_page(page, true);
    if (!loaded) return std::unexpected(loaded.error());
    auto block = render_block(*api_, *loaded, page, region, cap, max_edge, dpi);
    if (!block) return std::unexpected(block.error());
    return render_whole(*api_, doc_->form, *loaded, page, *block);
}

std::expected<Rendered, PdfError> Drawing::render_bands(std::uint32_t page, FracRect region, float dpi,
                                                        const BandSink& sink, int rows_per_band) const {
    auto loaded = load_page(page, true);
    if (!loaded) return std::unexpected(loaded.error());
    auto block = render_block(*api_, *loaded, page, region, false, 0, dpi);
    if (!block) return std::unexpected(block.error());
    const RenderBlock& b = *block;
    // Our own reader vouches for the resources (patterns aren't told apart by PDFium's interface), PDFium for the
    // objects (inline images, shadings).
    const bool plain = structure_ && !structure_->primary_rebuilt &&
                       Structure::plain(structure_->primary, page_count(), page);
    const auto m = plain && !doc_->form ? band_matrix(*api_, *loaded, b) : std::nullopt;
    if (m && objects_draw_alike_in_bands(*api_, loaded->get())) {
        const auto stride = static_cast<std::size_t>(b.width) * 4;
        LazyMemory pixels(stride * static_cast<std::size_t>(b.height));
        auto* bitmap = pixels.data() == nullptr ? nullptr
                                                : api_->call(api_->FPDFBitmap_CreateEx, b.width, b.height,
                                                             fpdf::BITMAP_BGRA, pixels.data(), b.width * 4);
        if (bitmap != nullptr) {
            // The bitmap spans the whole block, as for one render, so PDFium places everything exactly as then;
            // each band is drawn through a clip, and only the memory of the rows being drawn is in use. PDFium
            // skips objects whose bounds miss the clip, and a thin stroke's smoothed edge reaches a little past
            // its bounds, so the clip reaches a few rows past the band on both sides; those rows are drawn again
            // with their own band.
            const Rendered facts = rendered_facts(b);
            // Bands of at most that many rows, all of about the same height (no short band at the end).
            const int rows = rows_per_band > 0 ? rows_per_band : band_rows(static_cast<std::uint32_t>(b.width));
            const std::int64_t count = (std::int64_t{b.height} + rows - 1) / rows;
            for (std::int64_t i = 0; i < count; ++i) {
                const auto y = static_cast<int>(b.height * i / count);
                const int n = static_cast<int>(b.height * (i + 1) / count) - y;
                const int top = std::max(0, y - kBandOverlap), bottom = std::min(b.height, y + n + kBandOverlap);
                api_->call(api_->FPDFBitmap_FillRect, bitmap, 0, top, b.width, bottom - top, 0xFFFFFFFFul);
                const fpdf::FS_RECTF clip{0, static_cast<float>(top), static_cast<float>(b.width),
                                          static_cast<float>(bottom)};
                api_->call(api_->FPDF_RenderPageBitmapWithMatrix, bitmap, loaded->get(), &*m, &clip, kRenderFlags);
                sink(facts, std::span<std::uint8_t>(pixels.data() + static_cast<std::size_t>(y) * stride,
                                                   static_cast<std::size_t>(n) * stride),
                     static_cast<std::uint32_t>(y));
                pixels.release_below(static_cast<std::size_t>(std::max(0, y + n - kBandOverlap)) * stride);
            }
            api_->call(api_->FPDFBitmap_Destroy, bitmap);
            return facts;
        }
    }
    // Drawn in one piece and handed over as one band.
    auto whole = render_whole(*api_, doc_->form, *loaded, page, b);
    if (!whole) return std::unexpected(whole.error());
    const Rendered facts = rendered_facts(b);
    sink(facts, std::span<std::uint8_t>(whole->rgba), 0);
    return facts;
}

// Layers: the optional-content layer information is read by the layers module; a drawing without it has no layers
// and accepts any hidden set silently.
std::vector<std::string> Drawing::layer_names() const {
    return layers_ ? layers_->info.names() : std::vector<std::string>{};
}

std::vector<std::string> Drawing::default_off_layers() const {
    return layers_ ? layers_->info.default_off() : std::vector<std::string>{};
}

std::expected<void, PdfError> Drawing::set_hidden_layers(const std::set<std::string>& names) {
    if (names == hidden_) return {};
    // Without layer information there is nothing to hide and the set is not stored.
    if (!layers_) return {};
    if (names.empty() && std::ranges::none_of(layers_->info.layers, [](const layers::Layer& l) { return l.off; })) {
        // Showing everything is what the file itself does.
        if (auto ok = reload_from_file(); !ok) return ok;
    } else {
        // The file's bytes as read at open, followed by a catalog with a rewritten default configuration.
        std::string update = layers_->info.update_hiding(names);
        auto reader = std::make_unique<ChainReader>(layers_->info.cos.data(),
                                                    std::vector<std::uint8_t>(update.begin(), update.end()));
        if (auto ok = reload_from(std::move(reader)); !ok) return ok;
    }
    hidden_ = names;
    return {};
}

}  // namespace plenk
