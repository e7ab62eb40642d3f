#include "pdf/lib.hpp"

#include "core/io_error.hpp"
#include "core/utf8.hpp"

#include "pdf/layers.hpp"
#include "pdf/structure.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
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

namespace {

// The open file, read with pread so the document can read any part at any time.
class FileSource final : public ByteSource {
public:
    static std::expected<std::unique_ptr<FileSource>, std::string> open(const fs::path& path) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return std::unexpected(fmt::format("{}: {}", path.string(), io_error_text(errno)));
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            int e = errno;
            ::close(fd);
            return std::unexpected(fmt::format("{}: {}", path.string(), io_error_text(e)));
        }
        if (S_ISDIR(st.st_mode)) {
            ::close(fd);
            return std::unexpected(fmt::format("{}: {}", path.string(), io_error_text(EISDIR)));
        }
        return std::unique_ptr<FileSource>(new FileSource(fd, static_cast<std::uint64_t>(st.st_size)));
    }
    ~FileSource() override { ::close(fd_); }
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    [[nodiscard]] std::uint64_t size() const override { return size_; }
    bool read_at(std::uint64_t pos, std::span<std::uint8_t> out) override {
        std::size_t done = 0;
        while (done < out.size()) {
            ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(pos + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

private:
    FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    int fd_;
    std::uint64_t size_;
};

int get_block(void* param, unsigned long position, unsigned char* buf, unsigned long size) {
    auto* src = static_cast<ByteSource*>(param);
    if (position > src->size() || size > src->size() - position) return 0;
    return src->read_at(position, std::span(buf, size)) ? 1 : 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// ChainReader

ChainReader::ChainReader(std::span<const std::uint8_t> base, std::shared_ptr<const void> base_owner,
                         std::vector<std::uint8_t> update)
    : base_(base), base_owner_(std::move(base_owner)), update_(std::move(update)) {}

std::size_t ChainReader::read(std::span<std::uint8_t> out) {
    const std::uint64_t b = base_.size();
    const std::uint64_t total = b + update_.size();
    if (pos_ >= total) return 0;
    std::size_t n = 0;
    if (pos_ < b) {
        n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), b - pos_));
        std::memcpy(out.data(), base_.data() + pos_, n);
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

    static std::expected<std::unique_ptr<Doc>, PdfError> load(const Pdfium* api, std::unique_ptr<ByteSource> src) {
        auto doc = std::make_unique<Doc>();
        doc->api = api;
        doc->source = std::move(src);
        doc->access.m_FileLen = static_cast<unsigned long>(doc->source->size());
        doc->access.m_GetBlock = &get_block;
        doc->access.m_Param = doc->source.get();
        {
            // Held across the load and the error query so that another thread's call can't reset the error.
            std::lock_guard guard(Pdfium::lock());
            doc->document = api->FPDF_LoadCustomDocument(&doc->access, nullptr);
            if (!doc->document) return std::unexpected(PdfError::Pdfium{pdfium_error_text(api->FPDF_GetLastError())});
            if (api->FPDF_GetFormType(doc->document) != fpdf::FORMTYPE_NONE) {
                doc->form = api->FPDFDOC_InitFormFillEnvironment(doc->document, &doc->form_info);
            }
        }
        return doc;
    }
};

LoadedPage::~LoadedPage() {
    if (page_) api_->call(api_->FPDF_ClosePage, page_);
}

// ---------------------------------------------------------------------------------------------------------------
// Drawing

struct Drawing::Layers {
    layers::LayerInfo info;
};

// The file as our own reader sees it: read through its cross-reference, or rebuilt by scanning the bytes when that
// fails; the rebuilt reading also stands in wherever the first one can't read what PDFium (which repairs such
// files by the same scan) would.
struct Drawing::Structure {
    struct Reading {
        cos::CosFile file;
        std::optional<std::vector<structure::PageLeaf>> leaves;  // filled on first use
    };
    Reading primary;
    bool primary_rebuilt = false;
    std::optional<Reading> repaired;
    std::optional<bool> labels_walkable;
    std::optional<bool> page_tree;
    std::map<std::uint32_t, std::uint64_t> content_size;  // by page

    Reading& rebuilt() {
        if (primary_rebuilt) return primary;
        if (!repaired) repaired = Reading{cos::CosFile::rebuilt(primary.file.data()), std::nullopt};
        return *repaired;
    }
    static const std::vector<structure::PageLeaf>& leaves(Reading& r, int page_count) {
        if (!r.leaves) r.leaves = structure::page_leaves(r.file, static_cast<std::size_t>(std::max(page_count, 0)));
        return *r.leaves;
    }
    // The decoded content size of a page; absent when this reading can't tell.
    static std::optional<std::uint64_t> measure(Reading& r, int page_count, std::uint32_t page) {
        const auto& l = leaves(r, page_count);
        if (page > l.size() || !l[page - 1].dict) return std::nullopt;
        return structure::content_size(r.file, *l[page - 1].dict, structure::kMaxPageContent);
    }
    // For a page object that can't be parsed: every stream its bytes refer to; absent without such an object.
    static std::optional<std::uint64_t> bound(Reading& r, int page_count, std::uint32_t page) {
        const auto& l = leaves(r, page_count);
        if (page > l.size() || l[page - 1].num == 0) return std::nullopt;
        return structure::referenced_stream_size(r.file, l[page - 1].num, structure::kMaxPageContent);
    }
};

Drawing::Drawing(const Pdfium* api, fs::path path, std::unique_ptr<Doc> doc)
    : api_(api), path_(std::move(path)), doc_(std::move(doc)) {}
Drawing::Drawing(Drawing&&) noexcept = default;
Drawing& Drawing::operator=(Drawing&&) noexcept = default;
Drawing::~Drawing() = default;

fpdf::FPDF_DOCUMENT Drawing::raw_document() const noexcept {
    return doc_ ? doc_->document : nullptr;
}

namespace {

// Cross-reference entries up to this many are always believed; beyond it, no more than one per byte of the file.
constexpr std::size_t kMaxPlausibleXref = 1'000'000;

std::expected<std::unique_ptr<ByteSource>, PdfError> open_file(const fs::path& path) {
    auto file = FileSource::open(path);
    if (!file) return std::unexpected(PdfError::Pdfium{file.error()});
    return std::unique_ptr<ByteSource>(std::move(*file));
}
}  // namespace

std::expected<Drawing, PdfError> Drawing::open(const fs::path& path) {
    auto api = pdfium();
    if (!api) return std::unexpected(api.error());
    // Our own reader goes first: it is cheap, and it sees a cross-reference that would make PDFium build a table
    // of millions of entries for a file of a few kilobytes. An encrypted file is still read for its structure
    // (page and label trees), which encryption leaves readable.
    auto file = cos::CosFile::open(path, true);
    if (file && file->xref_size() > std::max<std::size_t>(kMaxPlausibleXref, file->bytes().size())) {
        return std::unexpected(PdfError::Message{
            fmt::format("{}: the cross-reference lists {} objects, more than a file of {} bytes can hold",
                        path.string(), file->xref_size(), file->bytes().size())});
    }
    auto src = open_file(path);
    if (!src) return std::unexpected(src.error());
    auto doc = Doc::load(*api, std::move(*src));
    if (!doc) return std::unexpected(doc.error());
    Drawing drawing(*api, path, std::move(*doc));
    if (file) {
        // The layers come from our own reader; a file it can't read is shown without layers.
        if (!file->trailer().find("Encrypt")) {
            if (auto info = layers::LayerInfo::read(*file); info && *info) {
                drawing.layers_ = std::make_unique<const Layers>(Layers{std::move(**info)});
            }
        }
        drawing.structure_ = std::make_unique<Structure>(Structure{.primary = {std::move(*file), std::nullopt}});
    } else if (auto bytes = cos::FileBytes::read(path)) {
        drawing.structure_ = std::make_unique<Structure>(
            Structure{.primary = {cos::CosFile::rebuilt(std::move(*bytes)), std::nullopt}, .primary_rebuilt = true});
    }
    return drawing;
}

std::expected<void, PdfError> Drawing::reload_from_file() {
    auto api = pdfium();
    if (!api) return std::unexpected(api.error());
    auto src = open_file(path_);
    if (!src) return std::unexpected(src.error());
    auto doc = Doc::load(*api, std::move(*src));
    if (!doc) return std::unexpected(doc.error());
    doc_ = std::move(*doc);
    return {};
}

std::expected<void, PdfError> Drawing::reload_from(std::unique_ptr<ChainReader> reader) {
    auto api = pdfium();
    if (!api) return std::unexpected(api.error());
    auto doc = Doc::load(*api, std::move(reader));
    if (!doc) return std::unexpected(doc.error());
    doc_ = std::move(*doc);
    return {};
}

int Drawing::page_count() const {
    return api_->call(api_->FPDF_GetPageCount, doc_->document);
}

std::expected<void, PdfError> Drawing::check_page(std::uint32_t page) const {
    int n = page_count();
    auto count = static_cast<std::uint32_t>(std::max(n, 0));
    if (page < 1 || page > count) return std::unexpected(PdfError::PageOutOfRange{page, count});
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
    if (!st.page_tree) {
        auto tree = structure::page_tree_is_tree(st.primary.file);
        if (!tree && !st.primary_rebuilt) tree = structure::page_tree_is_tree(st.rebuilt().file);
        st.page_tree = tree.value_or(false);
    }
    return *st.page_tree;
}

std::expected<LoadedPage, PdfError> Drawing::load_page(std::uint32_t page) const {
    if (auto ok = check_page(page); !ok) return std::unexpected(ok.error());
    // PDFium unpacks a page's whole content when it loads the page: measure it first with our own reader.
    if (structure_) {
        auto& st = *structure_;
        auto known = st.content_size.find(page);
        if (known == st.content_size.end()) {
            auto size = Structure::measure(st.primary, page_count(), page);
            if (!size && !st.primary_rebuilt) size = Structure::measure(st.rebuilt(), page_count(), page);
            // A page object neither reading can parse may still be read by PDFium's more lenient parser.
            if (!size) size = Structure::bound(st.rebuilt(), page_count(), page);
            if (!size) size = Structure::bound(st.primary, page_count(), page);
            known = st.content_size.emplace(page, size.value_or(0)).first;
        }
        if (known->second > structure::kMaxPageContent) {
            return std::unexpected(PdfError::Message{fmt::format(
                "page {} has too much content to read (over {} MB unpacked)", page, structure::kMaxPageContent >> 20)});
        }
    }
    std::lock_guard guard(Pdfium::lock());
    auto* p = api_->FPDF_LoadPage(doc_->document, static_cast<int>(page - 1));
    if (!p) {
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
    if (!api_->call(api_->FPDF_GetPageSizeByIndexF, doc_->document, static_cast<int>(page - 1), &size))
        return std::unexpected(PdfError::Pdfium{fmt::format("cannot read the size of page {}", page)});
    return std::pair{size.width, size.height};
}

std::expected<Rendered, PdfError> Drawing::render(std::uint32_t page, FracRect region, bool cap,
                                                  std::uint32_t max_edge, float dpi) const {
    auto loaded = load_page(page);
    if (!loaded) return std::unexpected(loaded.error());

    auto clamp01 = [](double v) { return v < 0 ? 0.0 : v > 1 ? 1.0 : v; };
    const double x0 = clamp01(region.x), y0 = clamp01(region.y);
    const double x1 = clamp01(region.x + region.w), y1 = clamp01(region.y + region.h);
    // Written so that NaN coordinates fail too.
    if (!(x1 > x0 && y1 > y0)) return std::unexpected(PdfError::EmptyRegion{});

    const double pw = api_->call(api_->FPDF_GetPageWidthF, loaded->get());
    const double ph = api_->call(api_->FPDF_GetPageHeightF, loaded->get());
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
    // At or below zero (a zero or negative dpi) the page is one pixel; compared before converting, since a
    // huge negative size has no int value.
    const int W = wd < 1 ? 1 : static_cast<int>(wd);
    const int H = hd < 1 ? 1 : static_cast<int>(hd);

    const double cxd = std::floor(x0 * W), cyd = std::floor(y0 * H);
    const int cx = static_cast<int>(cxd), cy = static_cast<int>(cyd);
    const int width = std::max(static_cast<int>(std::ceil((x0 + rw) * W) - cxd), 1);
    const int height = std::max(static_cast<int>(std::ceil((y0 + rh) * H) - cyd), 1);
    const auto bytes = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 4;
    if (static_cast<std::uint64_t>(width) * 4 > static_cast<std::uint64_t>(INT_MAX) || bytes > INT_MAX)
        return too_large(width, height);

    Rendered out;
    try {
        out.rgba.resize(bytes);
    } catch (const std::bad_alloc&) {
        return too_large(width, height);
    }

    // PDFium draws straight into our buffer: 32-bit BGRA written in reversed byte order is RGBA.
    auto* bitmap =
        api_->call(api_->FPDFBitmap_CreateEx, width, height, fpdf::BITMAP_BGRA, out.rgba.data(), width * 4);
    if (!bitmap) return std::unexpected(PdfError::Pdfium{"cannot create a bitmap"});
    const int flags = fpdf::ANNOT | fpdf::REVERSE_BYTE_ORDER;
    api_->call(api_->FPDFBitmap_FillRect, bitmap, -cx, -cy, W, H, 0xFFFFFFFFul);
    api_->call(api_->FPDF_RenderPageBitmap, bitmap, loaded->get(), -cx, -cy, W, H, 0, flags);
    if (doc_->form) api_->call(api_->FPDF_FFLDraw, doc_->form, bitmap, loaded->get(), -cx, -cy, W, H, 0, flags);
    api_->call(api_->FPDFBitmap_Destroy, bitmap);

    out.width = static_cast<std::uint32_t>(width);
    out.height = static_cast<std::uint32_t>(height);
    out.page_width = W;
    out.page_height = H;
    out.rect = FracRect{cxd / W, cyd / H, static_cast<double>(width) / W, static_cast<double>(height) / H};
    out.dpi = static_cast<float>(d);
    return out;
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
        const auto& data = layers_->info.cos.data();
        std::string_view base = data->view();
        auto reader = std::make_unique<ChainReader>(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(base.data()), base.size()),
            std::shared_ptr<const void>(data), std::vector<std::uint8_t>(update.begin(), update.end()));
        if (auto ok = reload_from(std::move(reader)); !ok) return ok;
    }
    hidden_ = names;
    return {};
}

}  // namespace plenk
