#include "pdf/tools.hpp"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <iterator>
#include <map>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/file_batch.hpp"
#include "core/io_error.hpp"
#include "core/safe_file.hpp"
#include "core/sidecar.hpp"
#include "core/utf8.hpp"
#include "pdf/cos.hpp"
#include "pdf/crypt.hpp"
#include "pdf/input.hpp"
#include "pdf/lib.hpp"
#include "pdf/layer_copy.hpp"
#include "pdf/page_identity.hpp"
#include "pdf/page_refs.hpp"
#include "pdf/structure.hpp"

namespace plenk::tools {

namespace fs = std::filesystem;

namespace {

// A page's width and height in points, as PDFium reports them (turned with the page's rotation).
struct PointSize {
    float w = 0, h = 0;
};

// The stream bytes of the pages a document imports in one part (see Doc::import_parts).
constexpr std::uint64_t kImportPart = std::uint64_t{16} << 20;

// A PDFium document owned together with what it reads from; closed when dropped.
class Doc {
public:
    Doc(const Pdfium* api, fpdf::FPDF_DOCUMENT doc) : api_(api), doc_(doc) {}
    Doc(Doc&& o) noexcept : api_(o.api_), doc_(std::exchange(o.doc_, nullptr)), input_(std::move(o.input_)) {}
    Doc& operator=(Doc&&) = delete;
    Doc(const Doc&) = delete;
    ~Doc() {
        if (doc_) api_->call(api_->FPDF_CloseDocument, doc_);
    }

    // A document loaded from an input file's bytes, which PDFium reads (as our own reader does) for as long as the
    // document exists.
    static std::expected<Doc, PdfError> load(const Pdfium* api, std::shared_ptr<const cos::FileBytes> bytes,
                                             fs::path path) {
        auto input = std::make_unique<Input>();
        input->path = std::move(path);
        input->source = std::make_unique<input::BytesSource>(bytes);
        input->access = input::file_access(*input->source);
        input->bytes = std::move(bytes);
        fpdf::FPDF_DOCUMENT doc = nullptr;
        unsigned long code = 0;
        {
            // Held across the load and the error query so that another thread's call can't replace the error.
            std::lock_guard guard(Pdfium::lock());
            doc = api->FPDF_LoadCustomDocument(&input->access, nullptr);
            if (!doc) code = api->FPDF_GetLastError();
        }
        if (!doc) {
            // A file that another program is writing over reads as damaged: that is the reason to give then.
            if (auto changed = changed_reason(input->bytes, input->path)) return std::unexpected(*changed);
            return std::unexpected(PdfError::Pdfium{pdfium_error_text(code)});
        }
        Doc out(api, doc);
        out.input_ = std::move(input);
        out.input_->pages_loaded = out.page_count();
        // No pages is what PDFium also finds in a file it can't read the page tree of (one that needs a password,
        // one whose tree is damaged): such a file is refused rather than taken for one without pages.
        if (out.page_count() == 0) {
            if (auto changed = changed_reason(out.input_->bytes, out.input_->path)) return std::unexpected(*changed);
            if (auto why = out.readings()->why_no_pages()) return std::unexpected(*why);
        }
        return out;
    }

    [[nodiscard]] fpdf::FPDF_DOCUMENT get() const noexcept { return doc_; }
    [[nodiscard]] const Pdfium& api() const noexcept { return *api_; }
    [[nodiscard]] std::uint32_t page_count() const {
        int n = api_->call(api_->FPDF_GetPageCount, doc_);
        return n > 0 ? static_cast<std::uint32_t>(n) : 0;
    }
    // The size in points of page `index` (0-based) as PDFium finds it in the page tree, without loading the page;
    // none when PDFium can't find the page (its object is lost, or the tree's /Count claims more pages than it holds).
    [[nodiscard]] std::optional<PointSize> size_of(int index) const {
        fpdf::FS_SIZEF size{};
        if (!api_->call(api_->FPDF_GetPageSizeByIndexF, doc_, index, &size)) return std::nullopt;
        return PointSize{size.width, size.height};
    }
    // The failure for page `page` (1-based) that PDFium can't find or load: the file changed meanwhile, or else
    // the page's number ("of {file}" added with `named`).
    [[nodiscard]] PdfError unloadable(std::uint32_t page, bool named = false) const {
        if (auto ok = intact(); !ok) return ok.error();
        if (named && input_) return PdfError::Pdfium{fmt::format("cannot load page {} of {}", page, input_->path.string())};
        return PdfError::Pdfium{fmt::format("cannot load page {}", page)};
    }
    // Fails at a page PDFium can't find that a page it can find follows: a page object lost to damage amid the page
    // tree. PDFium then answers for such a tree by the order it was asked in (a page asked for after a lost one
    // can be another than when asked for first), so no page of it can be told by its number; checked first, in
    // page order, before anything else is asked. Pages missing only at the end (a /Count that claims more pages
    // than the tree holds) leave the others where they are.
    [[nodiscard]] std::expected<void, PdfError> check_no_holes(bool named = false) const {
        std::optional<std::uint32_t> lost;
        const std::uint32_t n = page_count();
        for (std::uint32_t i = 0; i < n; ++i) {
            if (!size_of(static_cast<int>(i))) {
                if (!lost) lost = i;
            } else if (lost) {
                return std::unexpected(unloadable(*lost + 1, named));
            }
        }
        return {};
    }
    // Fails at the first of the pages before 0-based `end` that PDFium can't find. Deleting, inserting or moving a
    // page walks the page tree's kids up to that page and takes every one for a dictionary: a kid that is none (a
    // page object lost to damage) crashes PDFium there.
    [[nodiscard]] std::expected<void, PdfError> check_reachable(std::uint32_t end) const {
        const std::uint32_t n = std::min(end, page_count());
        for (std::uint32_t i = 0; i < n; ++i)
            if (!size_of(static_cast<int>(i))) return std::unexpected(unloadable(i + 1));
        return {};
    }
    // Whether everything PDFium and our reader took from the input file so far came from the file as it was when
    // opened. The file is read as it is needed, also while pages are copied and while the document is saved: a
    // file changed in place meanwhile would make pages of two versions, so nothing may be written from it then.
    [[nodiscard]] std::expected<void, PdfError> intact() const {
        if (!input_ || input_->bytes->intact()) return {};
        return std::unexpected(changed_while_read(input_->path));
    }
    // The input file's bytes; none for a document made here.
    [[nodiscard]] std::shared_ptr<const cos::FileBytes> bytes() const { return input_ ? input_->bytes : nullptr; }
    // The input file's path; empty for a document made here.
    [[nodiscard]] fs::path path() const { return input_ ? input_->path : fs::path(); }
    // The input file as our own reader sees it (read on first use); none for a document made here.
    structure::Readings* readings() {
        if (!input_) return nullptr;
        if (!input_->readings) input_->readings = structure::Readings::of(input_->bytes);
        return &*input_->readings;
    }
    // The input file as our own reader first reads it (through its cross-reference, or rebuilt by a scan); none for
    // a document made here.
    const cos::CosFile* reading() {
        auto* r = readings();
        return r ? &r->primary.file : nullptr;
    }
    // What identifies page `index` (0-based) as our own reader reads it, where it reads the pages as PDFium does
    // (through the cross-reference, not encrypted, a page tree whose counts hold: PDFium finds each page where our
    // reader does); none otherwise, and for a document made here. Settled on first use, before the document changes.
    std::optional<page_identity::Identity> identity(int index) {
        const auto* pages = own_pages();
        const auto& r = *readings();
        if (pages == nullptr || r.primary_rebuilt || r.primary.file.trailer().find("Encrypt")) return std::nullopt;
        if (index < 0 || static_cast<std::size_t>(index) >= pages->size()) return std::nullopt;
        const auto& leaf = (*pages)[static_cast<std::size_t>(index)];
        if (!leaf.dict || !leaf.real_page) return std::nullopt;
        if (!input_->ancestry) input_->ancestry.emplace(r.primary.file);
        return page_identity::of(r.primary.file, *input_->ancestry, *leaf.dict);
    }
    // The pages as our own reader reads them (its first reading: through the cross-reference, or rebuilt by a scan
    // as PDFium rebuilds such a file), where its page tree's counts hold, so that PDFium finds each page where our
    // reader does; none otherwise, and for a document made here. The pages of the file as it was loaded, also once
    // the document has changed.
    const std::vector<structure::PageLeaf>* own_pages() {
        auto* r = readings();
        if (r == nullptr) return nullptr;
        if (!input_->pages_as_pdfium) {
            const std::uint32_t n = input_->pages_loaded;
            input_->pages_as_pdfium = structure::counts_hold(r->primary.file, n);
            if (*input_->pages_as_pdfium) input_->pages = structure::Readings::leaves(r->primary, static_cast<int>(n));
        }
        return *input_->pages_as_pdfium ? &input_->pages : nullptr;
    }
    // The input file as our own reader reads it for its layers: through its encryption where it is encrypted (the
    // names of its layers, and whatever it keeps in object streams, read only so); none for a document made here,
    // or for an encryption our reader can't open.
    const cos::CosFile* clear_reading() {
        auto* r = readings();
        if (r == nullptr) return nullptr;
        if (!r->primary.file.trailer().find("Encrypt") || r->primary.file.decrypts()) return &r->primary.file;
        if (!input_->clear) {
            if (!r->security) {
                auto opened = crypt::Security::open(r->primary.file);
                r->security = opened ? *opened : nullptr;
            }
            if (!*r->security) return nullptr;
            input_->clear.emplace(r->primary.file.decrypted(*r->security));
        }
        return &*input_->clear;
    }
    // The pages as `clear_reading` reads them, where its page tree's counts hold (so that PDFium finds each page
    // where our reader does); none otherwise. The pages of the file as it was loaded, also once the document has
    // changed (pages removed or moved).
    const std::vector<structure::PageLeaf>* clear_pages() {
        const cos::CosFile* file = clear_reading();
        if (file == nullptr) return nullptr;
        if (file == &readings()->primary.file) return own_pages();
        const std::size_t n = input_->pages_loaded;
        if (!input_->clear_pages) {
            input_->clear_pages.emplace();
            if (structure::counts_hold(*file, n)) *input_->clear_pages = structure::page_leaves(*file, n);
        }
        return input_->clear_pages->size() == n ? &*input_->clear_pages : nullptr;
    }
    // Adds to `layers` what carries the layers of the pages copied from this document into a written file
    // (source index, place in the file written); nothing when it has no layers. `rewritten`: the file written is
    // this document itself. Fails with the reason when it has layers but our reader can't find its pages as PDFium
    // does.
    std::expected<void, std::string> layers_of(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& copied,
                                               std::vector<layer_copy::Source>& layers, bool rewritten = false) {
        auto* r = readings();
        if (r == nullptr || copied.empty()) return {};
        const cos::CosFile* file = clear_reading();
        if (file == nullptr) {
            if (!layer_copy::has_layers(r->primary.file)) return {};
            return std::unexpected("its encryption can't be read");
        }
        if (!layer_copy::has_layers(*file)) return {};
        const auto* pages = clear_pages();
        if (pages == nullptr) return std::unexpected("the page tree of its PDF can't be followed");
        layer_copy::Source source{.file = *file, .copied = {}, .rewritten = rewritten};
        for (const auto& [from, to] : copied) {
            if (from >= pages->size() || !(*pages)[from].dict) return std::unexpected("a page of its PDF can't be read");
            source.copied.emplace_back(*(*pages)[from].dict, to);
        }
        layers.push_back(std::move(source));
        return {};
    }
    // How an import of the pages at `indexes` (0-based, distinct) is split into parts, in order, each taken from a
    // document of its own. PDFium keeps every object it reads for as long as the document is open, and a page
    // imported is copied whole: importing a whole file at once holds it twice, read and copied. So the pages are
    // taken about kImportPart bytes of their streams at a time, where they share little (each part copies again what
    // its pages share with another part's): one part for a small file, for pages that share more than a little, and
    // where our reader can't follow the pages.
    std::vector<std::vector<int>> import_parts(const std::vector<int>& indexes) {
        if (!input_ || input_->bytes->size() <= kImportPart || indexes.size() < 2) return {indexes};
        const auto* pages = clear_pages();
        if (pages == nullptr) return {indexes};
        const cos::CosFile& file = *clear_reading();
        structure::Ancestry ancestry(file);
        constexpr int kShared = -1;
        std::unordered_map<std::uint32_t, int> owner;  // object -> the list position of the page that uses it
        std::vector<std::uint64_t> own(indexes.size(), 0);  // stream bytes each page alone uses
        std::uint64_t shared = 0;
        std::size_t nodes = 0;
        bool whole = true;
        // Optional-content groups, which every part copies again: the copies are then given up for one of them, and
        // what names them written again. A stream that names one itself (a form marked with a group, or whose
        // resources name one) is not written again for that: its pages come in one part.
        std::unordered_set<std::uint32_t> groups;
        // Visits what `o` (standing in a stream's dictionary: `in_stream`) refers to on behalf of page `k`
        // (kShared: of pages before, and of another page too).
        const auto visit = [&](auto& self, const cos::Obj& o, int k, bool in_stream, int depth) -> void {
            if (!whole) return;
            if (depth > cos::kMaxNesting || ++nodes > 1'000'000) {
                whole = false;
                return;
            }
            if (const cos::Ref* r = o.ref()) {
                if (in_stream && groups.contains(r->num)) whole = false;
                auto [it, fresh] = owner.try_emplace(r->num, k);
                if (!fresh && (it->second == k || it->second == kShared)) return;
                auto v = file.get(r->num);
                if (!v) return;
                if (const cos::Obj* type = v->dict() ? v->dict()->find("Type") : nullptr;
                    type && type->as_name() && type->as_name()->bytes == "OCG") {
                    groups.insert(r->num);
                    if (in_stream) whole = false;
                }
                const cos::Stream* st = v->stream();
                const std::uint64_t size = st && st->end > st->start ? st->end - st->start : 0;
                if (fresh) {
                    if (k == kShared) shared += size;
                    else own[static_cast<std::size_t>(k)] += size;
                } else {
                    own[static_cast<std::size_t>(it->second)] -= size;
                    shared += size;
                    it->second = k = kShared;
                }
                self(self, *v, k, st != nullptr, depth + 1);
                return;
            }
            if (const cos::Array* a = o.array()) {
                for (const cos::Obj& e : *a) self(self, e, k, in_stream, depth + 1);
            } else if (const cos::Dict* d = o.dict_or_stream_dict()) {
                for (const auto& [key, value] : *d) {
                    // The page tree and an annotation's page lead to other pages.
                    if (key != "Parent" && key != "P") self(self, value, k, in_stream, depth + 1);
                }
            }
        };
        for (std::size_t k = 0; k < indexes.size() && whole; ++k) {
            const auto i = static_cast<std::size_t>(indexes[k]);
            if (i >= pages->size() || !(*pages)[i].dict) return {indexes};
            const cos::Dict& page = *(*pages)[i].dict;
            visit(visit, cos::Obj(page), static_cast<int>(k), false, 0);
            // Resources the page inherits are copied into it too.
            if (!page.find("Resources")) {
                if (auto inherited = ancestry.find(page, "Resources"))
                    visit(visit, *inherited, static_cast<int>(k), false, 0);
            }
        }
        if (!whole) return {indexes};
        std::vector<std::vector<int>> parts(1);
        std::uint64_t in_part = 0;
        for (std::size_t k = 0; k < indexes.size(); ++k) {
            if (in_part > 0 && in_part + own[k] > kImportPart) {
                parts.emplace_back();
                in_part = 0;
            }
            parts.back().push_back(indexes[k]);
            in_part += own[k];
        }
        // What the parts share is copied once per part: at most a small share of the file.
        if (shared * (parts.size() - 1) > input_->bytes->size() / 64) return {indexes};
        return parts;
    }
    // Loads page `page` (1-based) for a change, after our own reader has measured its content: PDFium unpacks a
    // page's whole content when it loads it.
    std::expected<fpdf::FPDF_PAGE, PdfError> load_page(std::uint32_t page) {
        const int n = api_->call(api_->FPDF_GetPageCount, doc_);
        if (auto* r = readings()) {
            if (auto ok = r->check_content(n, page); !ok) return std::unexpected(ok.error());
        }
        auto p = api_->call(api_->FPDF_LoadPage, doc_, static_cast<int>(page - 1));
        if (auto ok = intact(); !ok) {
            if (p) api_->call(api_->FPDF_ClosePage, p);
            return std::unexpected(ok.error());
        }
        if (!p) return std::unexpected(PdfError::Pdfium{fmt::format("cannot load page {}", page)});
        return p;
    }

private:
    struct Input {
        fs::path path;
        std::unique_ptr<input::BytesSource> source;
        fpdf::FPDF_FILEACCESS access{};
        std::shared_ptr<const cos::FileBytes> bytes;
        std::optional<structure::Readings> readings;
        std::optional<bool> pages_as_pdfium;
        std::vector<structure::PageLeaf> pages;
        std::optional<structure::Ancestry> ancestry;
        std::uint32_t pages_loaded = 0;  // as PDFium counted them when the file was loaded
        std::optional<cos::CosFile> clear;  // decrypted, for an encrypted file
        std::optional<std::vector<structure::PageLeaf>> clear_pages;
    };
    const Pdfium* api_;
    fpdf::FPDF_DOCUMENT doc_;
    // Declared after the document handle but destroyed only after it is closed (the destructor's body runs
    // first), so PDFium never reads a closed file.
    std::unique_ptr<Input> input_;
};

// A document of a file's bytes already opened.
std::expected<Doc, PdfError> load_bytes(std::shared_ptr<const cos::FileBytes> bytes, const fs::path& path) {
    auto api = pdfium();
    if (!api) return std::unexpected(api.error());
    return Doc::load(*api, std::move(bytes), path);
}

std::expected<Doc, PdfError> load(const fs::path& path, const safe_file::Folder* folder = nullptr,
                                  const std::string& name = {}) {
    // Opened without blocking, regular files only, so a FIFO in a drawing's place is refused instead of waited
    // on; the cross-reference is measured before PDFium builds its table from it.
    auto api = pdfium();
    if (!api) return std::unexpected(api.error());
    auto bytes = folder != nullptr ? input::open_in(*folder, name, path) : input::open(path);
    if (!bytes) return std::unexpected(bytes.error());
    return load_bytes(std::move(*bytes), path);
}

}  // namespace

struct Input::State {
    fs::path path;
    Doc doc;
};

struct InputAccess {
    static Doc& doc(const Input& in) { return in.state_->doc; }
};

namespace {

std::expected<Doc, PdfError> create() {
    auto api = pdfium();
    if (!api) return std::unexpected(api.error());
    auto doc = (*api)->call((*api)->FPDF_CreateNewDocument);
    if (!doc) return std::unexpected(PdfError::Pdfium{"cannot create a document"});
    return Doc(*api, doc);
}

// Imports the source indexes into `dst` so that the first lands at `at`.
std::expected<void, PdfError> import(const Doc& dst, const Doc& src, const std::vector<int>& indexes, int at) {
    if (indexes.empty()) return {};
    const auto& api = dst.api();
    if (!api.call(api.FPDF_ImportPagesByIndex, dst.get(), src.get(), indexes.data(),
                  static_cast<unsigned long>(indexes.size()), at)) {
        if (auto ok = src.intact(); !ok) return ok;  // the cause: the file changed under PDFium
        return std::unexpected(PdfError::Pdfium{"cannot import pages"});
    }
    return {};
}

// Imports the source indexes (distinct) into `dst` so that the first lands at `at`, in the parts the source
// takes them in, each part from a document of the source's bytes that is closed once it is copied.
std::expected<void, PdfError> import_parts(const Doc& dst, Doc& src, const std::vector<int>& indexes, int at) {
    const auto parts = src.import_parts(indexes);
    if (parts.size() < 2) return import(dst, src, indexes, at);
    for (const auto& part : parts) {
        auto doc = Doc::load(&src.api(), src.bytes(), src.path());
        if (!doc) return std::unexpected(doc.error());
        if (auto r = import(dst, *doc, part, at); !r) return r;
        at += static_cast<int>(part.size());
    }
    return {};
}

std::expected<void, PdfError> check_pages(const std::vector<std::uint32_t>& pages, std::uint32_t n) {
    for (auto p : pages) {
        if (p < 1 || p > n) return std::unexpected(PdfError::PageOutOfRange{p, n});
    }
    return {};
}

// Removes the listed 0-based indexes (distinct, any order) from the document.
void remove_indexes(const Doc& doc, std::vector<int> indexes) {
    std::sort(indexes.begin(), indexes.end(), std::greater<>());
    const auto& api = doc.api();
    for (int i : indexes) api.call(api.FPDFPage_Delete, doc.get(), i);
}

// Collects what PDFium writes in memory; a failed append makes the save fail.
struct MemoryWriter {
    fpdf::FPDF_FILEWRITE base{};
    std::string bytes;
    bool failed = false;

    static int write_block(fpdf::FPDF_FILEWRITE* self, const void* data, unsigned long size) {
        auto* w = reinterpret_cast<MemoryWriter*>(self);
        try {
            w->bytes.append(static_cast<const char*>(data), size);
        } catch (...) {
            w->failed = true;
            return 0;
        }
        return 1;
    }
};
static_assert(offsetof(MemoryWriter, base) == 0);

// Hands what PDFium writes on to a file in large pieces, keeping the first and the last bytes for the check that a
// whole document was written; a failed write makes the save fail.
struct FileWriter {
    fpdf::FPDF_FILEWRITE base{};
    safe_file::AtomicFile* file = nullptr;
    std::string pending;
    std::string head, tail;  // the first 5 and the last 1024 bytes written
    std::optional<std::string> error;  // the text of a failed write
    static constexpr std::size_t kPiece = 1u << 20;

    static int write_block(fpdf::FPDF_FILEWRITE* self, const void* data, unsigned long size) {
        auto* w = reinterpret_cast<FileWriter*>(self);
        if (w->error) return 0;
        try {
            w->pending.append(static_cast<const char*>(data), size);
        } catch (...) {
            w->error = "out of memory";
            return 0;
        }
        return w->pending.size() < kPiece || w->flush() ? 1 : 0;
    }

    bool flush() {
        if (error) return false;
        if (head.size() < 5) head += std::string_view(pending).substr(0, 5 - head.size());
        const std::string_view piece(pending);
        tail += piece.substr(piece.size() > 1024 ? piece.size() - 1024 : 0);
        if (tail.size() > 1024) tail.erase(0, tail.size() - 1024);
        if (auto r = file->write(pending); !r) error = r.error().text;
        pending.clear();
        return !error;
    }
};
static_assert(offsetof(FileWriter, base) == 0);

// Puts a written temporary file in place, or hands it to the target's slot.
std::expected<void, PdfError> finish_file(safe_file::AtomicFile file, const Target& target) {
    if (target.staged != nullptr) {
        if (target.unsynced) {
            target.staged->emplace(std::move(file));
            return {};
        }
        if (auto r = file.stage(); !r) return std::unexpected(PdfError::Message{r.error().text});
        target.staged->emplace(std::move(file));
        return {};
    }
    // A file that replaces another (an edit in place) reaches the disk before the rename, so a crash can't leave an
    // empty file where the drawing was.
    if (auto r = file.commit(); !r) return std::unexpected(PdfError::Message{r.error().text});
    return {};
}

// File-system failures are told in the file system's words ("cannot create plan.pdf.tmp: …"), not as PDFium's.
std::expected<safe_file::AtomicFile, PdfError> temporary_file(const Target& target) {
    auto file = safe_file::AtomicFile::open(target.path, "pdf.tmp", target.like, nullptr, target.record);
    if (!file) return std::unexpected(PdfError::Message{file.error().text});
    return std::move(*file);
}

}  // namespace

Written::Written(safe_file::AtomicFile file, Target target) : file_(std::move(file)), target_(std::move(target)) {}
Written::Written(Written&&) noexcept = default;
Written::~Written() = default;

std::expected<Written, PdfError> Written::save(const Pdfium& api, fpdf::FPDF_DOCUMENT document, const Target& target) {
    auto file = temporary_file(target);
    if (!file) return std::unexpected(file.error());
    FileWriter w;
    w.base.version = 1;
    w.base.WriteBlock = &FileWriter::write_block;
    w.file = &*file;
    const bool ok = api.call(api.FPDF_SaveAsCopy, document, &w.base, fpdf::FPDF_DWORD{0}) != 0;
    if (!w.flush()) return std::unexpected(PdfError::Message{*w.error});
    // PDFium can report success after its writer failed; a document always has a header and an end marker.
    if (!ok || !w.head.starts_with("%PDF-") || w.tail.find("%%EOF") == std::string::npos)
        return std::unexpected(PdfError::Pdfium{fmt::format("cannot save {}", target.path.string())});
    return Written(std::move(*file), target);
}

std::expected<std::shared_ptr<const cos::FileBytes>, PdfError> Written::read() const {
    // Opened again for reading in the folder it was made in, and checked to be the very file written.
    auto fd = file_.reopen();
    if (!fd) return std::unexpected(PdfError::Message{fd.error().text});
    struct stat read_st {}, written_st {};
    if (::fstat(*fd, &read_st) != 0 || ::fstat(file_.fd(), &written_st) != 0 || read_st.st_dev != written_st.st_dev ||
        read_st.st_ino != written_st.st_ino) {
        ::close(*fd);
        return std::unexpected(PdfError::Message{
            fmt::format("cannot read back {}: another file took its place", file_.temp().string())});
    }
    auto bytes = cos::FileBytes::adopt(*fd);
    if (!bytes) return std::unexpected(PdfError::Message{
        fmt::format("cannot read back {}: {}", file_.temp().string(), io_error_text(bytes.error()))});
    return std::move(*bytes);
}

std::expected<void, PdfError> Written::append(std::string_view bytes) {
    if (auto r = file_.write(bytes); !r) return std::unexpected(PdfError::Message{r.error().text});
    return {};
}

std::expected<void, PdfError> Written::mend_encrypted(const cos::CosFile* source,
                                                     const std::function<PdfError(const std::string&)>& refused) {
    auto bytes = read();
    if (!bytes) return std::unexpected(bytes.error());
    auto copy = cos::CosFile::from_bytes(std::move(*bytes), true);
    if (!copy) {
        // Not encrypted unless its source is (PDFium keeps a file's encryption and adds none): the read-back judges it.
        if (source == nullptr || !source->trailer().find("Encrypt")) return {};
        return std::unexpected(refused("the file written can't be read back"));
    }
    if (!copy->trailer().find("Encrypt")) return {};
    if (source == nullptr) return std::unexpected(refused("the PDF it was written from can't be read"));
    auto mended = crypt::mend_copy(*source, *copy);
    if (!mended) return std::unexpected(refused(mended.error()));
    if (mended->empty()) return {};
    return append(cos::incremental_update_with_streams(*copy, *mended));
}

const fs::path& Written::temp() const { return file_.temp(); }

std::expected<void, PdfError> Written::finish() && { return finish_file(std::move(file_), target_); }

namespace {

// ---------------------------------------------------------------------------------------------------------------
// Reading a written file back

// What a page shows as PDFium reads it, to tell pages apart: its rotation, its annotations, and its characters other
// than white space (which PDFium adds by the layout), as a count and a digest of them in any order. (The count of
// its objects is no sign: PDFium can count the objects of broken content differently each time it loads a page.)
struct PageLook {
    int rotation = 0;
    int annotations = 0;
    int chars = 0;
    std::uint64_t text = 0;
};

std::uint64_t digest(std::vector<char16_t> units) {
    std::sort(units.begin(), units.end());
    std::uint64_t h = 14695981039346656037ull;
    for (char16_t u : units) {
        h = (h ^ (u & 0xFFu)) * 1099511628211ull;
        h = (h ^ (u >> 8)) * 1099511628211ull;
    }
    return h;
}

// A page made here: empty and upright.
PageLook blank_look() { return {0, 0, 0, digest({})}; }

// Page `page` (1-based) loaded and looked at; none when PDFium can't load it or its content is too large to.
std::optional<PageLook> look_of(Doc& doc, std::uint32_t page) {
    auto loaded = doc.load_page(page);
    if (!loaded) return std::nullopt;
    const auto& api = doc.api();
    fpdf::FPDF_PAGE p = *loaded;
    PageLook look;
    look.rotation = api.call(api.FPDFPage_GetRotation, p);
    look.annotations = api.call(api.FPDFPage_GetAnnotCount, p);
    look.chars = -1;
    if (auto* text = api.call(api.FPDFText_LoadPage, p)) {
        const int n = std::clamp(api.call(api.FPDFText_CountChars, text), 0, 1 << 22);
        std::vector<unsigned short> buf(static_cast<std::size_t>(n) + 1, 0);
        const int got = n > 0 ? api.call(api.FPDFText_GetText, text, 0, n, buf.data()) : 0;
        std::vector<char16_t> units;
        for (int i = 0; i < std::clamp(got, 0, n); ++i) {
            const char16_t u = buf[static_cast<std::size_t>(i)];
            if (u != 0 && u != u' ' && u != u'\r' && u != u'\n' && u != u'\t') units.push_back(u);
        }
        look.chars = static_cast<int>(units.size());
        look.text = digest(std::move(units));
        api.call(api.FPDFText_ClosePage, text);
    }
    api.call(api.FPDF_ClosePage, p);
    return look;
}

// What page k of a written file must be: the size of the page it comes from (none when PDFium can't find that page
// in its input either: nothing is compared then), and what identifies it as our own reader reads it (none where our
// reader can't vouch that it reads the pages as PDFium does: the input needs repair, is encrypted, or its page tree
// miscounts); for some pages without that, what PDFium shows of them. The text of a page that was turned is not
// compared: PDFium reads some characters differently on a page turned.
struct Expected {
    std::optional<PointSize> size;
    std::optional<PageLook> look;
    bool turned = false;
    std::optional<page_identity::Identity> id;
    bool blank = false;  // a new empty page
    // Where the identified page comes from (its input's bytes and path, its 0-based index there) and the quarter
    // turns the tool gives it: where our reader reads the page otherwise than PDFium copied it (a stream's length
    // that the two take differently, content PDFium can't read), PDFium's look at it there decides.
    std::shared_ptr<const cos::FileBytes> from;
    fs::path from_path;
    int from_index = -1;
    std::uint32_t quarters = 0;

    [[nodiscard]] bool shown_by(const PageLook& want, const PageLook& got) const {
        return want.rotation == got.rotation && want.annotations == got.annotations &&
               (turned || (want.chars == got.chars && want.text == got.text));
    }
};
using Plan = std::vector<Expected>;

// Every page of a written file is compared by its size and, where our own reader vouches for it, by what identifies
// it; of the others, at most this many are loaded and compared with what PDFium shows of the pages they come from
// (those beside each place the tool changed, the first and the last).
constexpr std::size_t kLooks = 12;

// Page `index` (0-based) of `doc` as it is now, looked at through PDFium when our reader can't vouch for it and
// `whole`.
Expected expected_of(Doc& doc, int index, bool whole) {
    Expected e{doc.size_of(index), std::nullopt};
    if (!e.size) return e;
    e.id = doc.identity(index);
    if (e.id) {
        e.from = doc.bytes();
        e.from_path = doc.path();
        e.from_index = index;
    } else if (whole) {
        e.look = look_of(doc, static_cast<std::uint32_t>(index) + 1);
    }
    return e;
}

// The first kLooks distinct positions below `count` of `wanted`, in that order of preference.
std::set<std::size_t> pick(std::size_t count, std::initializer_list<std::vector<std::size_t>> wanted) {
    std::set<std::size_t> out;
    for (const auto& list : wanted)
        for (std::size_t i : list)
            if (i < count && out.size() < kLooks) out.insert(i);
    return out;
}

// The first and last of `count` positions, then positions spread evenly between them.
std::vector<std::size_t> ends_and_spread(std::size_t count) {
    std::vector<std::size_t> out;
    if (count == 0) return out;
    out = {0, count - 1};
    for (std::size_t k = 1; k + 2 < kLooks; ++k) out.push_back(count * k / (kLooks - 2));
    return out;
}

bool same_size(const PointSize& a, const PointSize& b) {
    auto near = [](float x, float y) { return std::fabs(x - y) <= 0.01f + 1e-5f * std::max(std::fabs(x), std::fabs(y)); };
    return near(a.w, b.w) && near(a.h, b.h);
}

// Reads the file just written to `file` back through PDFium and compares it with what it should hold. PDFium and
// our own reader can read a damaged input differently, and PDFium's page calls on such a file can do other than
// asked (delete nothing, or another page): what it wrote is checked before it takes anyone's place.
std::expected<void, PdfError> read_back(const Written& file, const fs::path& target, const Plan& plan) {
    auto wrong = [&](const std::string& why) {
        return std::unexpected(PdfError::Message{fmt::format(
            "{} could not be written as asked: {} (the PDF may be damaged); nothing was written", target.string(),
            why)});
    };
    auto bytes = file.read();
    if (!bytes) return std::unexpected(bytes.error());
    auto doc = load_bytes(std::move(*bytes), file.temp());
    if (!doc) return wrong("the written file does not open (" + doc.error().message() + ")");
    const std::uint32_t n = doc->page_count();
    if (n != plan.size()) return wrong(fmt::format("it reads back with {} pages instead of {}", n, plan.size()));
    // The pages as our own reader reads what PDFium wrote (a file of PDFium's own, which reads the same both ways).
    std::optional<cos::CosFile> own;
    std::vector<structure::PageLeaf> leaves;
    if (std::ranges::any_of(plan, [](const Expected& e) { return e.id || e.blank; })) {
        if (auto f = cos::CosFile::from_bytes(doc->bytes()); f && structure::counts_hold(*f, n)) {
            leaves = structure::page_leaves(*f, n);
            own.emplace(std::move(*f));
        }
    }
    std::optional<structure::Ancestry> ancestry;
    if (own) ancestry.emplace(*own);
    // The inputs opened again for PDFium's look at a page, each once.
    std::map<const cos::FileBytes*, std::optional<Doc>> inputs;
    for (std::size_t k = 0; k < plan.size(); ++k) {
        const Expected& want = plan[k];
        const auto not_it = [&] { return wrong(fmt::format("its page {} is not the page it should be", k + 1)); };
        if (want.size) {
            auto got = doc->size_of(static_cast<int>(k));
            if (!got || !same_size(*got, *want.size)) return not_it();
        }
        auto match = page_identity::Match::Unknown;
        if ((want.id || want.blank) && own && k < leaves.size() && leaves[k].dict) {
            if (auto got = page_identity::of(*own, *ancestry, *leaves[k].dict))
                match = want.blank ? page_identity::blank(*got) : page_identity::compare(*want.id, *got);
        }
        if (match == page_identity::Match::Same) continue;
        std::optional<PageLook> look = want.look;
        if (!look && want.id && want.from) {
            // Our reader and PDFium read the page differently: PDFium's own look at it in its input decides.
            auto& input = inputs[want.from.get()];
            if (!input) {
                auto loaded = Doc::load(&doc->api(), want.from, want.from_path);
                if (!loaded) return not_it();
                input.emplace(std::move(*loaded));
            }
            look = look_of(*input, static_cast<std::uint32_t>(want.from_index) + 1);
            if (look) look->rotation = static_cast<int>((static_cast<std::uint32_t>(look->rotation) + want.quarters) & 3u);
        }
        if (look) {
            auto got = look_of(*doc, static_cast<std::uint32_t>(k) + 1);
            if (!got || !want.shown_by(*look, *got)) return not_it();
        } else if (want.id || match == page_identity::Match::Different) {
            return not_it();
        }
    }
    return {};
}

// The refusal of a file whose pages' layers can't be given the states they have in their PDF.
PdfError layers_not_kept(const fs::path& target, std::string_view why) {
    return PdfError::Message{fmt::format("{} could not be written as asked: the layers of its pages can't be kept "
                                         "hidden or shown as in their PDF ({}); nothing was written",
                                         target.string(), why)};
}

// The refusal of a file whose copy as PDFium writes it (of an encrypted PDF) can't be checked or put right.
PdfError not_mendable(const fs::path& target, const std::string& why) {
    return PdfError::Message{fmt::format("{} could not be written as asked: the PDF is encrypted and the PDF engine's "
                                         "copy of it can't be checked or put right ({}); nothing was written",
                                         target.string(), why)};
}

// Writes the document through the target's temporary file: PDFium's output goes straight to the file, so no tool
// holds its output. Where it is encrypted, the streams PDFium writes so that they no longer decrypt are written
// back as `source` (the file the document was loaded from, as our own reader reads it; none for a document made
// here) has them, by an update appended to it, or nothing is written. With `origins`, the page labels and
// bookmarks are then fixed for the pages' origins by another update. The output is put in place only when `check`
// passes after the document was written (and the source read for the streams). With `plan`, the written file is
// read back and must hold the pages it describes.
using Check = std::function<std::expected<void, PdfError>()>;
using Layers = std::vector<layer_copy::Source>;
std::expected<void, PdfError> save_doc(const Pdfium& api, fpdf::FPDF_DOCUMENT document, const cos::CosFile* source,
                                       const Target& target, const page_refs::Origins* origins,
                                       std::uint32_t old_count, const Check& check = {}, const Plan* plan = nullptr,
                                       const Layers& layers = {}) {
    auto file = Written::save(api, document, target);
    if (!file) return std::unexpected(file.error());
    if (auto r = file->mend_encrypted(source, [&](const std::string& why) { return not_mendable(target.path, why); });
        !r)
        return r;
    if (check) {
        if (auto r = check(); !r) return r;
    }
    if (origins != nullptr) {
        auto written = file->read();
        if (!written) return std::unexpected(written.error());
        const std::string update = page_refs::update(std::move(*written), *origins, old_count);
        if (!update.empty()) {
            if (auto r = file->append(update); !r) return r;
        }
    }
    if (!layers.empty()) {
        // The layers of copied pages keep the states they have in their sources, hidden ones hidden.
        auto written = file->read();
        if (!written) return std::unexpected(written.error());
        const auto count = static_cast<std::uint32_t>(plan ? plan->size() : 0);
        auto update = layer_copy::update(std::move(*written), count, layers);
        if (!update) return std::unexpected(layers_not_kept(target.path, update.error()));
        if (!update->empty()) {
            if (auto r = file->append(*update); !r) return r;
        }
    }
    if (plan) {
        if (auto r = read_back(*file, target.path, *plan); !r) return r;
    }
    return std::move(*file).finish();
}

// Origins of the pages after `count` new pages were put at 0-based `index` of a document of `n` pages.
page_refs::Origins with_inserted(std::uint32_t n, std::uint32_t index, std::uint32_t count) {
    page_refs::Origins out;
    out.reserve(std::size_t{n} + count);
    for (std::uint32_t i = 0; i < index; ++i) out.emplace_back(i);
    out.insert(out.end(), count, std::nullopt);
    for (std::uint32_t i = index; i < n; ++i) out.emplace_back(i);
    return out;
}

// Code points of the "other number" category (superscripts, fractions, circled and other numeric signs). They are
// alphanumeric in the Unicode sense, but the C library's alnum class leaves them out.
constexpr std::pair<char32_t, char32_t> kOtherNumbers[] = {
    {0xB2, 0xB3},       {0xB9, 0xB9},       {0xBC, 0xBE},       {0x9F4, 0x9F9},     {0xB72, 0xB77},
    {0xBF0, 0xBF2},     {0xC78, 0xC7E},     {0xD58, 0xD5E},     {0xD70, 0xD78},     {0xF2A, 0xF33},
    {0x1369, 0x137C},   {0x17F0, 0x17F9},   {0x19DA, 0x19DA},   {0x2070, 0x2070},   {0x2074, 0x2079},
    {0x2080, 0x2089},   {0x2150, 0x215F},   {0x2189, 0x2189},   {0x2460, 0x249B},   {0x24EA, 0x24FF},
    {0x2776, 0x2793},   {0x2CFD, 0x2CFD},   {0x3192, 0x3195},   {0x3220, 0x3229},   {0x3248, 0x324F},
    {0x3251, 0x325F},   {0x3280, 0x3289},   {0x32B1, 0x32BF},   {0xA830, 0xA835},   {0x10107, 0x10133},
    {0x10175, 0x10178}, {0x1018A, 0x1018B}, {0x102E1, 0x102FB}, {0x10320, 0x10323}, {0x10858, 0x1085F},
    {0x10879, 0x1087F}, {0x108A7, 0x108AF}, {0x108FB, 0x108FF}, {0x10916, 0x1091B}, {0x109BC, 0x109BD},
    {0x109C0, 0x109CF}, {0x109D2, 0x109FF}, {0x10A40, 0x10A48}, {0x10A7D, 0x10A7E}, {0x10A9D, 0x10A9F},
    {0x10AEB, 0x10AEF}, {0x10B58, 0x10B5F}, {0x10B78, 0x10B7F}, {0x10BA9, 0x10BAF}, {0x10CFA, 0x10CFF},
    {0x10E60, 0x10E7E}, {0x10F1D, 0x10F26}, {0x10F51, 0x10F54}, {0x10FC5, 0x10FCB}, {0x11052, 0x11065},
    {0x111E1, 0x111F4}, {0x1173A, 0x1173B}, {0x118EA, 0x118F2}, {0x11C5A, 0x11C6C}, {0x11FC0, 0x11FD4},
    {0x16B5B, 0x16B61}, {0x16E80, 0x16E96}, {0x1D2E0, 0x1D2F3}, {0x1D360, 0x1D378}, {0x1E8C7, 0x1E8CF},
    {0x1EC71, 0x1ECAB}, {0x1ECAD, 0x1ECAF}, {0x1ECB1, 0x1ECB4}, {0x1ED01, 0x1ED2D}, {0x1ED2F, 0x1ED3D},
    {0x1F100, 0x1F10C},
};

bool other_number(char32_t c) {
    auto it = std::upper_bound(std::begin(kOtherNumbers), std::end(kOtherNumbers), c,
                               [](char32_t v, const auto& range) { return v < range.first; });
    return it != std::begin(kOtherNumbers) && c <= std::prev(it)->second;
}

// Unicode-aware character classes without touching the process locale.
class CharClass {
public:
    CharClass() {
        // The name of a UTF-8 locale differs between systems (macOS has no "C.UTF-8").
        for (const char* name : {"C.UTF-8", "en_US.UTF-8", "UTF-8"}) {
            loc_ = ::newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr));
            if (loc_) break;
        }
    }
    CharClass(const CharClass&) = delete;
    CharClass& operator=(const CharClass&) = delete;
    ~CharClass() {
        if (loc_) ::freelocale(loc_);
    }
    [[nodiscard]] bool alnum(char32_t c) const {
        if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        return (loc_ && ::iswalnum_l(static_cast<wint_t>(c), loc_)) || other_number(c);
    }
    [[nodiscard]] bool space(char32_t c) const {
        if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
        return loc_ && ::iswspace_l(static_cast<wint_t>(c), loc_);
    }

private:
    locale_t loc_ = nullptr;
};

// The top-level bookmarks that lead to a page, in outline order, as (title, page). Without `pages` (a page tree
// that is no tree, where PDFium's search for a page may not end) none leads to a page.
std::vector<std::pair<std::string, std::uint32_t>> top_level_bookmarks(const Doc& doc, bool pages) {
    constexpr std::size_t limit = 100'000;
    const auto& api = doc.api();
    std::vector<std::pair<std::string, std::uint32_t>> out;
    std::lock_guard guard(Pdfium::lock());
    // A bookmark met again means the chain loops back: it ends there.
    std::unordered_set<const void*> seen;
    auto bm = pages ? api.FPDFBookmark_GetFirstChild(doc.get(), nullptr) : nullptr;
    for (std::size_t taken = 0; bm && taken < limit && seen.insert(bm).second;
         ++taken, bm = api.FPDFBookmark_GetNextSibling(doc.get(), bm)) {
        auto dest = api.FPDFBookmark_GetDest(doc.get(), bm);
        if (!dest) continue;
        int index = api.FPDFDest_GetDestPageIndex(doc.get(), dest);
        if (index < 0) continue;
        std::string title;
        unsigned long need = api.FPDFBookmark_GetTitle(bm, nullptr, 0);
        if (need >= 2) {
            std::vector<char16_t> buf((need + 1) / 2, 0);
            unsigned long got = api.FPDFBookmark_GetTitle(bm, buf.data(), static_cast<unsigned long>(buf.size() * 2));
            std::size_t units = std::min<std::size_t>(got / 2, buf.size());
            while (units > 0 && buf[units - 1] == 0) --units;
            title = detail::utf16_to_utf8({buf.data(), units});
        }
        out.emplace_back(std::move(title), static_cast<std::uint32_t>(index) + 1);
    }
    return out;
}

// `folder/name.pdf`, or the first free "name (k).pdf" beside it. `next` remembers, per name, the k to try next,
// so that many parts of one name cost one look each instead of a search from 2 every time.
fs::path free_name(const fs::path& folder, const std::string& name,
                   std::unordered_map<std::string, std::uint64_t>& next) {
    auto taken = [](const fs::path& p) {
        std::error_code ec;
        return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
    };
    auto [it, fresh] = next.try_emplace(name, 2);
    fs::path candidate = folder / (name + ".pdf");
    if (!fresh || taken(candidate)) {
        for (std::uint64_t& k = it->second;; ++k) {
            candidate = folder / fmt::format("{} ({}).pdf", name, k);
            if (!taken(candidate)) {
                ++k;
                break;
            }
        }
    }
    return candidate;
}

}  // namespace

std::optional<std::string> saved_in_memory(const Pdfium& api, fpdf::FPDF_DOCUMENT document) {
    MemoryWriter w;
    w.base.version = 1;
    w.base.WriteBlock = &MemoryWriter::write_block;
    if (!api.call(api.FPDF_SaveAsCopy, document, &w.base, fpdf::FPDF_DWORD{0}) || w.failed) return std::nullopt;
    return std::move(w.bytes);
}

fs::path temp_path(const fs::path& target) { return safe_file::temp_path(target, "pdf.tmp"); }

namespace {
void remove_new_folders(const std::vector<fs::path>& folders) {
    // Deepest first; a folder that holds anything (another program's file) stays.
    for (const auto& dir : folders) safe_file::remove_folder(dir);
}
}  // namespace

std::expected<void, PdfError> save_atomic(const Pdfium& api, fpdf::FPDF_DOCUMENT document, const Target& target,
                                          const Check& check) {
    return save_doc(api, document, nullptr, target, nullptr, 0, check);
}

std::expected<void, PdfError> write_atomic(const Target& target,
                                           const std::function<std::expected<void, PdfError>(const PieceWriter&)>& fill,
                                           const Check& check) {
    auto file = temporary_file(target);
    if (!file) return std::unexpected(file.error());
    auto write = [&](std::string_view piece) -> std::expected<void, PdfError> {
        if (auto r = file->write(piece); !r) return std::unexpected(PdfError::Message{r.error().text});
        return {};
    };
    if (auto r = fill(write); !r) return r;
    if (check) {
        if (auto r = check(); !r) return r;
    }
    return finish_file(std::move(*file), target);
}

namespace {
// A check that the documents' input files were intact throughout.
Check intact(std::initializer_list<const Doc*> read_from) {
    return [docs = std::vector<const Doc*>(read_from)]() -> std::expected<void, PdfError> {
        for (const Doc* d : docs)
            if (auto ok = d->intact(); !ok) return ok;
        return {};
    };
}
// A document saved as it is, after checking that `read_from` were intact, and read back against `plan`.
std::expected<void, PdfError> save_whole(Doc& doc, const Target& target, std::initializer_list<const Doc*> read_from,
                                         const Plan& plan, const Layers& layers = {}) {
    return save_doc(doc.api(), doc.get(), doc.reading(), target, nullptr, 0, intact(read_from), &plan, layers);
}

// A page object that stands in the page tree more than once is one page shown in several places: turning one of
// them turns all, which the takeoff (whose items are on one of them) can't follow. Told by our own reader's page
// tree when it reads as many pages as PDFium counts.
std::expected<void, PdfError> check_unshared(Doc& doc, const std::map<std::uint32_t, std::uint32_t>& quarters) {
    auto* readings = doc.readings();
    if (readings == nullptr) return {};
    const int n = static_cast<int>(doc.page_count());
    const auto& leaves = structure::Readings::leaves(readings->primary, n);
    if (leaves.size() != static_cast<std::size_t>(n)) return {};
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> pages_of;  // object number -> pages
    for (std::size_t i = 0; i < leaves.size(); ++i)
        if (leaves[i].num != 0) pages_of[leaves[i].num].push_back(static_cast<std::uint32_t>(i) + 1);
    for (const auto& [p, q] : quarters) {
        if ((q & 3u) == 0 || leaves[p - 1].num == 0) continue;
        for (std::uint32_t other : pages_of[leaves[p - 1].num]) {
            if (other == p) continue;
            return std::unexpected(PdfError::Message{fmt::format(
                "page {} is page {} too (the PDF shows one page twice): turning one would turn both; nothing was "
                "written",
                p, other)});
        }
    }
    return {};
}

// Appends the expectations of pages [first, last) of `doc` to `plan`, each looked at whole when `whole` says so
// (given its 0-based index). A page PDFium can't find is copied as nothing: it fails the pages to be copied into
// another document, and stays unknown in a document changed in place (a /Count that claims more pages than the
// tree holds: the pages missing at its end stay missing).
enum class Lost { Fails, Stays };
std::expected<void, PdfError> expect_pages(Plan& plan, Doc& doc, std::uint32_t first, std::uint32_t last,
                                           const std::function<bool(std::uint32_t)>& whole, Lost lost,
                                           bool named = false) {
    for (std::uint32_t i = first; i < last; ++i) {
        plan.push_back(expected_of(doc, static_cast<int>(i), whole(i)));
        if (!plan.back().size && lost == Lost::Fails) return std::unexpected(doc.unloadable(i + 1, named));
    }
    return {};
}
}  // namespace

Input::Input(std::unique_ptr<State> state) : state_(std::move(state)) {}
Input::Input(Input&&) noexcept = default;
Input& Input::operator=(Input&&) noexcept = default;
Input::~Input() = default;

std::expected<Input, PdfError> Input::open(const fs::path& path) { return open_in(nullptr, {}, path); }

std::expected<Input, PdfError> Input::open_in(const safe_file::Folder& folder, const std::string& name,
                                              const fs::path& path) {
    return open_in(&folder, name, path);
}

std::expected<Input, PdfError> Input::open_in(const safe_file::Folder* folder, const std::string& name,
                                              const fs::path& path) {
    auto doc = load(path, folder, name);
    if (!doc) return std::unexpected(doc.error());
    safe_file::pause_point("pdf-opened");
    Input in(std::make_unique<State>(State{path, std::move(*doc)}));
    // A file caught while another program writes it over can read as a document without pages: every page asked
    // for would be "out of range".
    if (in.page_count() == 0) {
        if (auto changed = changed_reason(in.bytes(), path)) return std::unexpected(*changed);
    }
    return in;
}

const fs::path& Input::path() const noexcept { return state_->path; }

std::uint32_t Input::page_count() const { return state_->doc.page_count(); }

std::vector<std::pair<double, double>> Input::page_sizes() const {
    std::vector<std::pair<double, double>> out;
    const std::uint32_t n = page_count();
    out.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        const auto size = state_->doc.size_of(static_cast<int>(i));
        out.emplace_back(size ? size->w : 612.0, size ? size->h : 792.0);
    }
    return out;
}

Input::Unchanged Input::unchanged() const {
    return [path = state_->path, bytes = state_->doc.bytes()]() -> std::expected<void, PdfError> {
        if (bytes && bytes->intact() && bytes->still_at(path)) return {};
        return std::unexpected(changed_while_read(path));
    };
}

std::shared_ptr<const cos::FileBytes> Input::bytes() const { return state_->doc.bytes(); }

safe_file::Openness Input::mode() const {
    const auto bytes = state_->doc.bytes();
    return bytes ? bytes->mode() : safe_file::Openness(safe_file::kAnyMode);
}

std::expected<std::uint32_t, PdfError> page_count(const fs::path& source) {
    auto in = Input::open(source);
    if (!in) return std::unexpected(in.error());
    return in->page_count();
}

std::expected<void, PdfError> delete_pages(const fs::path& source, const std::vector<std::uint32_t>& pages,
                                           const Target& target) {
    auto in = Input::open(source);
    if (!in) return std::unexpected(in.error());
    return delete_pages(std::move(*in), pages, target);
}

std::expected<void, PdfError> delete_pages(Input source, const std::vector<std::uint32_t>& pages, const Target& target) {
    Doc* doc = &InputAccess::doc(source);
    if (auto ok = doc->check_no_holes(); !ok) return std::unexpected(ok.error());
    const std::uint32_t n = doc->page_count();
    std::set<std::uint32_t> gone;
    for (auto p : pages) {
        if (p >= 1 && p <= n) gone.insert(p);
    }
    std::vector<std::size_t> kept;  // 0-based, in order
    for (std::uint32_t p = 1; p <= n; ++p) {
        if (!gone.contains(p)) kept.push_back(p - 1);
    }
    // A /Count that claims more pages than the tree holds must not let every real page go. A file changed while it
    // was read can look so too: then that is the reason given.
    if (std::ranges::none_of(kept, [&](std::size_t i) { return doc->size_of(static_cast<int>(i)).has_value(); })) {
        if (auto ok = doc->intact(); !ok) return ok;
        return std::unexpected(PdfError::Message{"cannot delete every page"});
    }
    if (!gone.empty()) {
        if (auto ok = doc->check_reachable(*gone.rbegin()); !ok) return ok;
    }
    // The written file must hold the kept pages in order, each one identified; where our reader can't vouch for
    // them, those beside each deleted page are looked at through PDFium.
    std::vector<std::size_t> beside;
    for (auto p : gone) {
        const auto next = static_cast<std::size_t>(std::ranges::lower_bound(kept, std::size_t{p}) - kept.begin());
        if (next > 0) beside.push_back(next - 1);
        beside.push_back(next);
    }
    const auto looks = pick(kept.size(), {beside, {0, kept.size() - 1}});
    Plan plan;
    for (std::size_t k = 0; k < kept.size(); ++k)
        plan.push_back(expected_of(*doc, static_cast<int>(kept[k]), looks.contains(k)));

    std::vector<int> indexes;
    for (auto p : gone) indexes.push_back(static_cast<int>(p - 1));
    remove_indexes(*doc, std::move(indexes));
    page_refs::Origins origins;
    for (auto i : kept) origins.emplace_back(static_cast<std::uint32_t>(i));
    return save_doc(doc->api(), doc->get(), doc->reading(), target, &origins, n, intact({doc}), &plan);
}

std::expected<void, PdfError> insert_blank(const fs::path& source, std::uint32_t at, std::uint32_t count,
                                           const Target& target, float width, float height) {
    auto in = Input::open(source);
    if (!in) return std::unexpected(in.error());
    return insert_blank(std::move(*in), at, count, target, width, height);
}

std::expected<void, PdfError> insert_blank(Input source, std::uint32_t at, std::uint32_t count, const Target& target,
                                           float width, float height) {
    Doc* doc = &InputAccess::doc(source);
    if (auto ok = doc->check_no_holes(); !ok) return std::unexpected(ok.error());
    const std::uint32_t n = doc->page_count();
    int index = static_cast<int>(std::clamp<std::uint64_t>(at, 1, std::uint64_t{n} + 1) - 1);
    const auto origins = with_inserted(n, static_cast<std::uint32_t>(index), count);
    const auto& api = doc->api();
    if (auto ok = doc->check_reachable(static_cast<std::uint32_t>(index) + 1); !ok) return ok;
    // Every page is identified (where our reader can't, those beside the new ones are looked at through PDFium);
    // the new ones are blank.
    const auto at_index = static_cast<std::uint32_t>(index);
    Plan plan;
    const auto near = [&](std::uint32_t i) { return i + 1 == at_index || i == at_index; };
    (void)expect_pages(plan, *doc, 0, at_index, near, Lost::Stays);
    Expected blank{PointSize{width, height}, blank_look()};
    blank.blank = true;
    plan.insert(plan.end(), count, blank);
    (void)expect_pages(plan, *doc, at_index, n, near, Lost::Stays);
    for (std::uint32_t i = 0; i < count; ++i, ++index) {
        auto page = api.call(api.FPDFPage_New, doc->get(), index, double{width}, double{height});
        if (!page) return std::unexpected(PdfError::Pdfium{"cannot create a page"});
        api.call(api.FPDF_ClosePage, page);
    }
    return save_doc(api, doc->get(), doc->reading(), target, &origins, n, intact({doc}), &plan);
}

std::expected<void, PdfError> rotate_pages(const fs::path& source, const std::vector<std::uint32_t>& pages,
                                           std::int32_t turns, const Target& target) {
    auto in = Input::open(source);
    if (!in) return std::unexpected(in.error());
    return rotate_pages(std::move(*in), pages, turns, target);
}

std::expected<void, PdfError> rotate_pages(Input source, const std::vector<std::uint32_t>& pages, std::int32_t turns,
                                           const Target& target) {
    Doc* doc = &InputAccess::doc(source);
    if (auto ok = doc->check_no_holes(); !ok) return std::unexpected(ok.error());
    const std::uint32_t n = doc->page_count();
    const auto& api = doc->api();
    if (auto r = check_pages(pages, n); !r) return std::unexpected(r.error());
    // The written file must hold every page where it was, the listed ones turned: identified with their rotation,
    // or where our reader can't vouch for them, the listed ones looked at through PDFium and the others by their
    // size (turned with them).
    std::map<std::uint32_t, std::uint32_t> quarters;  // page -> clockwise quarter turns in all
    for (auto p : pages) quarters[p] += static_cast<std::uint32_t>(turns);
    std::vector<std::size_t> listed;
    for (const auto& [p, q] : quarters) listed.push_back(p - 1);
    const auto looks = pick(n, {listed, {0, std::size_t{n} - 1}});
    Plan plan;
    for (std::uint32_t i = 0; i < n; ++i) plan.push_back(expected_of(*doc, static_cast<int>(i), looks.contains(i)));
    if (auto ok = check_unshared(*doc, quarters); !ok) return ok;
    for (const auto& [p, q] : quarters) {
        Expected& e = plan[p - 1];
        e.turned = (q & 3u) != 0;
        e.quarters = q & 3u;
        if (e.size && (q & 1u)) std::swap(e.size->w, e.size->h);
        if (e.look) e.look->rotation = static_cast<int>((static_cast<std::uint32_t>(e.look->rotation) + q) & 3u);
        if (e.id) e.id->rotation = static_cast<int>((static_cast<std::uint32_t>(e.id->rotation) + q) & 3u);
    }
    for (auto p : pages) {
        auto loaded = doc->load_page(p);
        if (!loaded) return std::unexpected(loaded.error());
        auto* page = *loaded;
        int r = api.call(api.FPDFPage_GetRotation, page);
        if (r < 0 || r > 3) {
            api.call(api.FPDF_ClosePage, page);
            return std::unexpected(PdfError::Pdfium{fmt::format("page {} has an unreadable rotation", p)});
        }
        const int next = static_cast<int>((static_cast<std::uint32_t>(r) + static_cast<std::uint32_t>(turns)) & 3u);
        api.call(api.FPDFPage_SetRotation, page, next);
        api.call(api.FPDF_ClosePage, page);
    }
    return save_whole(*doc, target, {doc}, plan);
}

std::expected<std::uint32_t, PdfError> insert_from(const fs::path& source, std::uint32_t at, const fs::path& other,
                                                   const Target& target) {
    auto in = Input::open(source);
    if (!in) return std::unexpected(in.error());
    return insert_from(std::move(*in), at, other, target);
}

std::expected<std::uint32_t, PdfError> insert_from(Input source, std::uint32_t at, const fs::path& other,
                                                   const Target& target) {
    Doc* doc = &InputAccess::doc(source);
    if (auto ok = doc->check_no_holes(); !ok) return std::unexpected(ok.error());
    auto src = load(other);
    if (!src) return std::unexpected(src.error());
    if (auto ok = src->check_no_holes(true); !ok) return std::unexpected(ok.error());
    const std::uint32_t m = src->page_count();
    const std::uint32_t n = doc->page_count();
    int index = static_cast<int>(std::clamp<std::uint64_t>(at, 1, std::uint64_t{n} + 1) - 1);
    const auto at_index = static_cast<std::uint32_t>(index);
    if (auto ok = doc->check_reachable(at_index + 1); !ok) return std::unexpected(ok.error());
    // Every page is identified; where our reader can't, those on either side of each seam are looked at through
    // PDFium.
    Plan plan;
    const auto near = [&](std::uint32_t i) { return i + 1 == at_index || i == at_index; };
    const auto ends = [&](std::uint32_t j) { return j == 0 || j + 1 == m; };
    (void)expect_pages(plan, *doc, 0, at_index, near, Lost::Stays);
    if (auto r = expect_pages(plan, *src, 0, m, ends, Lost::Fails, true); !r) return std::unexpected(r.error());
    (void)expect_pages(plan, *doc, at_index, n, near, Lost::Stays);
    // The other PDF's layers come with its pages.
    Layers layers;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> copied;
    for (std::uint32_t j = 0; j < m; ++j) copied.emplace_back(j, at_index + j);
    if (auto r = src->layers_of(copied, layers); !r) return std::unexpected(layers_not_kept(target.path, r.error()));
    std::vector<int> all(m);
    std::iota(all.begin(), all.end(), 0);
    if (auto r = import_parts(*doc, *src, all, index); !r) return std::unexpected(r.error());
    const auto origins = with_inserted(n, at_index, m);
    if (auto r = save_doc(doc->api(), doc->get(), doc->reading(), target, &origins, n, intact({doc, &*src}), &plan,
                          layers);
        !r)
        return std::unexpected(r.error());
    return m;
}

std::expected<void, PdfError> extract_pages(const fs::path& source, const std::vector<std::uint32_t>& pages,
                                            const Target& target) {
    auto in = Input::open(source);
    if (!in) return std::unexpected(in.error());
    return extract_pages(*in, pages, target);
}

std::expected<void, PdfError> extract_pages(const Input& source, const std::vector<std::uint32_t>& pages,
                                            const Target& target) {
    Doc* src = &InputAccess::doc(source);
    if (auto ok = src->check_no_holes(); !ok) return std::unexpected(ok.error());
    const std::uint32_t n = src->page_count();
    if (auto r = check_pages(pages, n); !r) return std::unexpected(r.error());
    // The written file must hold the listed pages in list order, each one identified; where our reader can't, the
    // first, the last and some between are looked at through PDFium.
    const auto looks = pick(pages.size(), {ends_and_spread(pages.size())});
    Plan plan;
    for (std::size_t k = 0; k < pages.size(); ++k) {
        plan.push_back(expected_of(*src, static_cast<int>(pages[k] - 1), looks.contains(k)));
        if (!plan.back().size) return std::unexpected(src->unloadable(pages[k]));
    }
    // The source's layers come with its pages.
    Layers layers;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> copied;
    for (std::size_t k = 0; k < pages.size(); ++k) copied.emplace_back(pages[k] - 1, static_cast<std::uint32_t>(k));
    if (auto r = src->layers_of(copied, layers); !r) return std::unexpected(layers_not_kept(target.path, r.error()));
    auto dst = create();
    if (!dst) return std::unexpected(dst.error());
    // The pages are copied together where they are named first, so that what they share (fonts, images, layers) is
    // copied once; a page named again is copied again into its place after.
    std::vector<int> firsts;
    std::vector<std::size_t> again;  // places of pages named before
    std::vector<bool> named(n, false);
    for (std::size_t k = 0; k < pages.size(); ++k) {
        const std::uint32_t i = pages[k] - 1;
        if (named[i]) {
            again.push_back(k);
        } else {
            named[i] = true;
            firsts.push_back(static_cast<int>(i));
        }
    }
    if (auto r = import_parts(*dst, *src, firsts, 0); !r) return std::unexpected(r.error());
    for (std::size_t k : again) {
        if (auto r = import(*dst, *src, {static_cast<int>(pages[k] - 1)}, static_cast<int>(k)); !r)
            return std::unexpected(r.error());
    }
    // A new file made from the source is no more open than the source, as it was opened.
    Target into = target;
    into.like &= source.mode();
    return save_whole(*dst, into, {src}, plan, layers);
}

std::expected<void, PdfError> reorder_pages(const fs::path& source, const std::vector<std::uint32_t>& order,
                                            const Target& target) {
    auto in = Input::open(source);
    if (!in) return std::unexpected(in.error());
    return reorder_pages(std::move(*in), order, target);
}

std::expected<void, PdfError> reorder_pages(Input source, const std::vector<std::uint32_t>& order, const Target& target) {
    Doc* doc = &InputAccess::doc(source);
    if (auto ok = doc->check_no_holes(); !ok) return std::unexpected(ok.error());
    const std::uint32_t n = doc->page_count();
    if (auto r = check_pages(order, n); !r) return std::unexpected(r.error());
    if (order.empty()) return std::unexpected(PdfError::Message{"cannot delete every page"});
    const auto& api = doc->api();
    // Pages are removed and moved all over the page tree.
    if (auto ok = doc->check_reachable(n); !ok) return ok;
    // The written file must hold the pages in the new order, each one identified; where our reader can't, those that
    // moved are looked at through PDFium, first.
    std::vector<std::size_t> moved;
    for (std::size_t k = 0; k < order.size(); ++k)
        if (order[k] != k + 1) moved.push_back(k);
    const auto looks = pick(order.size(), {moved, ends_and_spread(order.size())});
    Plan plan;
    for (std::size_t k = 0; k < order.size(); ++k) {
        plan.push_back(expected_of(*doc, static_cast<int>(order[k] - 1), looks.contains(k)));
        if (!plan.back().size) return std::unexpected(doc->unloadable(order[k]));
    }

    // 1. Remove the pages the order leaves out.
    std::vector<bool> named(std::size_t{n} + 1, false);
    for (auto p : order) named[p] = true;
    std::vector<int> unnamed;
    for (std::uint32_t p = 1; p <= n; ++p) {
        if (!named[p]) unnamed.push_back(static_cast<int>(p - 1));
    }
    remove_indexes(*doc, unnamed);

    // 2. Move each page to the place of its first mention. The kept pages are in ascending order now.
    std::vector<int> position(std::size_t{n} + 1, -1);  // old page -> index among the kept pages
    int kept = 0;
    for (std::uint32_t p = 1; p <= n; ++p) {
        if (named[p]) position[p] = kept++;
    }
    std::vector<int> firsts;
    std::vector<bool> seen(std::size_t{n} + 1, false);
    bool repeats = false;
    for (auto p : order) {
        if (seen[p]) {
            repeats = true;
            continue;
        }
        seen[p] = true;
        firsts.push_back(position[p]);
    }
    if (!std::is_sorted(firsts.begin(), firsts.end())) {
        if (!api.call(api.FPDF_MovePages, doc->get(), firsts.data(), static_cast<unsigned long>(firsts.size()), 0)) {
            return std::unexpected(PdfError::Pdfium{"cannot move pages"});
        }
    }

    // 3. Pages named again are copied in from a second document of the source's bytes (the file isn't read again),
    // their layers with them.
    Layers layers;
    if (repeats) {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> copied;
        std::vector<bool> first(std::size_t{n} + 1, false);
        for (std::size_t k = 0; k < order.size(); ++k) {
            if (!first[order[k]]) {
                first[order[k]] = true;
                continue;
            }
            copied.emplace_back(order[k] - 1, static_cast<std::uint32_t>(k));
        }
        if (auto r = doc->layers_of(copied, layers, true); !r)
            return std::unexpected(layers_not_kept(target.path, r.error()));
        auto copy = Doc::load(&api, doc->bytes(), source.path());
        if (!copy) return std::unexpected(copy.error());
        std::fill(seen.begin(), seen.end(), false);
        for (std::size_t k = 0; k < order.size(); ++k) {
            if (!seen[order[k]]) {
                seen[order[k]] = true;
                continue;
            }
            if (auto r = import(*doc, *copy, {static_cast<int>(order[k] - 1)}, static_cast<int>(k)); !r) {
                return std::unexpected(r.error());
            }
        }
    }
    page_refs::Origins origins;
    for (auto p : order) origins.emplace_back(p - 1);
    return save_doc(api, doc->get(), doc->reading(), target, &origins, n, intact({doc}), &plan, layers);
}

std::expected<std::vector<std::uint32_t>, PdfError> merge(const std::vector<fs::path>& inputs,
                                                          const Target& target) {
    auto dst = create();
    if (!dst) return std::unexpected(dst.error());
    // A file given more than once is opened once and its pages are imported again from the same document. Imported
    // pages are copies that need nothing of their source, so each source is closed (and its bytes let go) after the
    // last import from it.
    std::vector<std::pair<fs::path, std::optional<Doc>>> sources;
    sources.reserve(inputs.size());
    std::vector<std::uint32_t> starts;
    std::uint32_t total = 0;
    safe_file::Openness like = safe_file::kAnyMode;
    // The written file must hold every input's pages in order, each one identified; where our reader can't, the
    // first and the last of each are looked at through PDFium (as long as the looks last).
    Plan plan;
    Layers layers;
    std::size_t looks = 0;
    const auto ends = [&looks](std::uint32_t m) {
        return [&looks, m](std::uint32_t j) { return (j == 0 || j + 1 == m) && looks++ < kLooks; };
    };
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const fs::path& input = inputs[i];
        auto known = std::ranges::find(sources, input, &std::pair<fs::path, std::optional<Doc>>::first);
        if (known == sources.end()) {
            auto src = load(input);
            if (!src) return std::unexpected(src.error());
            if (auto ok = src->check_no_holes(true); !ok) return std::unexpected(ok.error());
            sources.emplace_back(input, std::move(*src));
            known = std::prev(sources.end());
        }
        Doc& src = *known->second;
        // A new file made from the inputs is no more open than any of them, as each was opened.
        if (const auto bytes = src.bytes()) like &= bytes->mode();
        starts.push_back(total + 1);
        const std::uint32_t m = src.page_count();
        if (auto r = expect_pages(plan, src, 0, m, ends(m), Lost::Fails, true); !r) return std::unexpected(r.error());
        // Each input's layers come with its pages.
        std::vector<std::pair<std::uint32_t, std::uint32_t>> copied;
        for (std::uint32_t j = 0; j < m; ++j) copied.emplace_back(j, total + j);
        if (auto r = src.layers_of(copied, layers); !r) return std::unexpected(layers_not_kept(target.path, r.error()));
        std::vector<int> all(m);
        std::iota(all.begin(), all.end(), 0);
        if (auto r = import_parts(*dst, src, all, static_cast<int>(total)); !r) return std::unexpected(r.error());
        total += m;
        if (std::find(inputs.begin() + static_cast<std::ptrdiff_t>(i) + 1, inputs.end(), input) == inputs.end()) {
            if (auto ok = src.intact(); !ok) return std::unexpected(ok.error());
            known->second.reset();
        }
    }
    Target into = target;
    into.like &= like;
    if (auto r = save_doc(dst->api(), dst->get(), dst->reading(), into, nullptr, 0, {}, &plan, layers); !r)
        return std::unexpected(r.error());
    return starts;
}

std::expected<std::vector<SplitPart>, PdfError> split(const fs::path& source, const SplitMode& mode,
                                                      const fs::path& folder) {
    auto in = Input::open(source);
    if (!in) return std::unexpected(in.error());
    return split(*in, mode, folder);
}

std::expected<std::vector<SplitPart>, PdfError> split(const Input& input, const SplitMode& mode,
                                                      const fs::path& folder,
                                                      std::vector<std::optional<std::string>>* stamps) {
    Doc* src = &InputAccess::doc(input);
    if (auto ok = src->check_no_holes(); !ok) return std::unexpected(ok.error());
    const fs::path& source = input.path();
    const std::uint32_t n = src->page_count();
    const std::string stem = source.has_filename() ? source.stem().string() : std::string("split");

    struct Part {
        std::string name;
        std::uint32_t first;
        std::uint32_t last;
    };
    std::vector<Part> parts;
    auto numbered = [&stem](std::size_t i) { return fmt::format("{}_{:03}", stem, i); };
    if (const auto* every = std::get_if<SplitMode::Every>(&mode.value)) {
        const std::uint64_t size = every->n == 0 ? 1 : every->n;
        const std::uint64_t count = (std::uint64_t{n} + size - 1) / size;
        for (std::uint64_t i = 1; i <= count; ++i) {
            parts.push_back({numbered(i), static_cast<std::uint32_t>((i - 1) * size + 1),
                             static_cast<std::uint32_t>(std::min<std::uint64_t>(i * size, n))});
        }
    } else if (const auto* ranges = std::get_if<SplitMode::Ranges>(&mode.value)) {
        for (std::size_t i = 0; i < ranges->ranges.size(); ++i) {
            parts.push_back({numbered(i + 1), ranges->ranges[i].first, ranges->ranges[i].second});
        }
    } else {
        auto marks = top_level_bookmarks(*src, src->readings()->page_tree_is_tree());
        if (marks.empty()) return std::unexpected(PdfError::Message{"this PDF has no bookmarks to split by"});
        // No more parts than pages: more can only come from a hostile outline.
        if (marks.size() > n) marks.resize(std::max<std::uint32_t>(n, 1));
        for (std::size_t i = 0; i < marks.size(); ++i) {
            const std::uint32_t first = marks[i].second;
            const std::uint32_t last = i + 1 < marks.size() ? std::max(first, marks[i + 1].second - 1) : n;
            parts.push_back({clean_part_name(marks[i].first), first, last});
        }
    }

    // No folder is made, and no part written, through a link another user planted on the way: each missing folder is
    // made inside the one reached before.
    std::vector<fs::path> new_folders;
    auto made_folder = safe_file::make_folders(folder, 0777, &new_folders);
    if (!made_folder && made_folder.error().refused)
        return std::unexpected(PdfError::Message{made_folder.error().text});
    if (!made_folder) {
        const std::error_code ec = made_folder.error().code;
        remove_new_folders(new_folders);
        // The folder named, or one on its way to it, may be a file ("-o t.pdf"): say which.
        fs::path at = folder;
        std::error_code ignored;
        while (!at.empty() && !fs::exists(fs::symlink_status(at, ignored)) && at.has_relative_path())
            at = at.parent_path();
        if (!at.empty() && fs::exists(at, ignored) && !fs::is_directory(at, ignored)) {
            if (at == folder)
                return std::unexpected(PdfError::Message{
                    fmt::format("cannot write the parts into {}: it is a file, not a folder", folder.string())});
            return std::unexpected(PdfError::Message{
                fmt::format("cannot make the folder {}: {} is a file, not a folder", folder.string(), at.string())});
        }
        return std::unexpected(
            PdfError::Message{fmt::format("cannot make the folder {}: {}", folder.string(), io_error_text(ec))});
    }

    // The parts are written to their temporary siblings and put in place in batches (each file's data synced before
    // its rename), so that the disk is waited for a few times rather than once per part; when the split returns,
    // every part is durable. A split that fails part-way leaves nothing: the parts waiting are dropped, those
    // already in place removed, and the folders it made removed again.
    std::optional<FileBatch> batch(std::in_place);
    const safe_file::Openness like = input.mode();
    std::vector<SplitPart> written;
    auto finish = [&]() -> std::expected<void, PdfError> {
        if (auto r = batch->finish(); !r) return std::unexpected(PdfError::Message{r.error().text});
        for (const auto& dir : new_folders)
            if (auto r = safe_file::sync_folder(dir); !r) return std::unexpected(PdfError::Message{r.error().text});
        return {};
    };
    auto fail = [&](PdfError error) -> std::unexpected<PdfError> {
        std::vector<fs::path> in_place;
        for (const auto& part : written)
            if (!batch->waiting_for(part.path)) in_place.push_back(part.path);
        batch.reset();
        for (const auto& path : in_place) safe_file::remove_file(path);
        remove_new_folders(new_folders);
        return std::unexpected(std::move(error));
    };
    std::unordered_map<std::string, std::uint64_t> next_free;
    // Each part written must hold its pages, each one identified; where our reader can't, the first and the last
    // of each are looked at through PDFium (as long as the looks last).
    std::size_t looks = 0;
    for (const auto& part : parts) {
        if (part.first < 1 || part.first > part.last || part.last > n) {
            return fail(PdfError::PageOutOfRange{part.last, n});
        }
        Plan plan;
        const auto ends = [&](std::uint32_t i) { return (i + 1 == part.first || i + 1 == part.last) && looks++ < kLooks; };
        if (auto r = expect_pages(plan, *src, part.first - 1, part.last, ends, Lost::Fails); !r) return fail(r.error());
        Layers layers;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> copied;
        for (std::uint32_t i = part.first; i <= part.last; ++i) copied.emplace_back(i - 1, i - part.first);
        if (auto r = src->layers_of(copied, layers); !r) return fail(layers_not_kept(folder / (part.name + ".pdf"), r.error()));
        auto dst = create();
        if (!dst) return fail(dst.error());
        std::vector<int> indexes(part.last - part.first + 1);
        std::iota(indexes.begin(), indexes.end(), static_cast<int>(part.first - 1));
        if (auto r = import_parts(*dst, *src, indexes, 0); !r) return fail(r.error());
        // Names repeat within a split only with a new number, so a part never takes the name of one still waiting.
        fs::path path = free_name(folder, part.name, next_free);
        std::optional<safe_file::AtomicFile> file;
        Target into(path, &file);
        into.unsynced = true;
        into.like = like;
        if (auto r = save_doc(dst->api(), dst->get(), dst->reading(), into, nullptr, 0, intact({src}), &plan, layers);
            !r)
            return fail(r.error());
        written.push_back({std::move(path), part.first, part.last});
        if (stamps != nullptr) {
            // Read from the file written, never by its path (another file may stand there by the time it is read).
            std::optional<std::string> stamp;
            if (auto fd = file->reopen()) {
                stamp = sidecar::pdf_stamp_of(*fd);
                ::close(*fd);
            }
            stamps->push_back(std::move(stamp));
        }
        if (auto r = batch->add(std::move(*file)); !r) return fail(PdfError::Message{r.error().text});
        safe_file::pause_point("split-part");
    }
    if (auto r = finish(); !r) return fail(r.error());
    return written;
}

std::string clean_part_name(std::string_view title) {
    static const CharClass classes;
    std::u32string s = utf8::decode(title);
    for (auto& c : s) {
        const bool keep = classes.alnum(c) || c == U' ' || c == U'-' || c == U'_' || c == U'.' || c == U'(' ||
                          c == U')';
        if (!keep) c = U'_';
    }
    std::size_t b = 0;
    std::size_t e = s.size();
    while (b < e && classes.space(s[b])) ++b;
    while (e > b && classes.space(s[e - 1])) --e;
    while (b < e && s[b] == U'.') ++b;
    while (e > b && s[e - 1] == U'.') --e;
    if (b == e) return "part";
    return utf8::encode(std::u32string_view(s).substr(b, std::min<std::size_t>(e - b, 80)));
}

}  // namespace plenk::tools
