#include "plenk_build_paths.hpp"
#include "pdf/pdfium.hpp"

#include "core/utf8.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace plenk {

std::string pdfium_error_text(unsigned long code) {
    switch (code) {
    case fpdf::ERR_FILE: return "file not found or could not be read";
    case fpdf::ERR_FORMAT: return "file is not a PDF or is damaged";
    case fpdf::ERR_PASSWORD: return "the PDF needs a password to open";
    case fpdf::ERR_SECURITY: return "unsupported security scheme";
    case fpdf::ERR_PAGE: return "page not found or content error";
    default: return "unknown error";
    }
}


namespace fs = std::filesystem;

std::string PdfError::message() const {
    struct Text {
        std::string operator()(const NotFound& e) const {
            return fmt::format("pdfium library not found (looked in: {})", e.text);
        }
        std::string operator()(const Pdfium& e) const { return fmt::format("pdfium: {}", e.text); }
        std::string operator()(const PageOutOfRange& e) const {
            return fmt::format("page {} out of range (1..={})", e.page, e.count);
        }
        std::string operator()(const EmptyRegion&) const { return "empty render region"; }
        std::string operator()(const Message& e) const { return e.text; }
    };
    return std::visit(Text{}, value);
}

std::mutex& Pdfium::lock() {
    static std::mutex m;
    return m;
}

void* Pdfium::raw_symbol(const char* name) const {
    return handle ? ::dlsym(handle, name) : nullptr;
}

namespace {

std::optional<fs::path> executable_path() {
#if defined(__APPLE__)
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::string buf(size, '\0');
    if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::nullopt;
    buf.resize(std::char_traits<char>::length(buf.c_str()));
    return fs::path(buf);
#else
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return p;
#endif
}

// Binds every function of the table; the name of the first missing one on failure.
std::expected<void, std::string> resolve_all(Pdfium& p) {
#define PLENK_PDFIUM_RESOLVE(ret, name, args)                                                                          \
    p.name = reinterpret_cast<ret(*) args>(::dlsym(p.handle, #name));                                                  \
    if (!p.name) return std::unexpected(std::string("missing function " #name " in the pdfium library"));
    PLENK_PDFIUM_FUNCTIONS(PLENK_PDFIUM_RESOLVE)
#undef PLENK_PDFIUM_RESOLVE
    return {};
}

}  // namespace

std::vector<fs::path> library_dirs() {
    std::vector<fs::path> dirs;
    if (const char* env = std::getenv("PLENK_PDFIUM_DIR"); env && utf8::valid(env)) dirs.emplace_back(env);
    if (auto exe = executable_path(); exe && exe->has_parent_path()) {
        auto parent = exe->parent_path();
        dirs.push_back(parent / "../Frameworks");
        dirs.push_back(parent);
    }
    dirs.push_back(fs::path(PLENK_PDF_SOURCE_DIR) / "../../vendor/pdfium/lib");
    return dirs;
}

namespace detail {

const char* pdfium_file_name() {
#if defined(__APPLE__)
    return "libpdfium.dylib";
#else
    return "libpdfium.so";
#endif
}

namespace {

// Loads the library `name` names (a path, or a bare file name for the system's search), binds its functions and
// initialises PDFium; the loader's reason on failure.
std::expected<Pdfium, std::string> load_library(const char* name) {
    // PDFium carries its own FreeType; deep binding keeps it from picking up the system's copy. The sanitizers'
    // runtimes refuse deep binding (it would bypass their interceptors), so their builds go without.
    int flags = RTLD_NOW | RTLD_LOCAL;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && defined(RTLD_DEEPBIND)
    flags |= RTLD_DEEPBIND;
#endif
    Pdfium p;
    p.handle = ::dlopen(name, flags);
    if (!p.handle) {
        const char* why = ::dlerror();
        return std::unexpected(why ? std::string(why) : fmt::format("cannot load {}", name));
    }
    if (auto r = resolve_all(p); !r) {
        ::dlclose(p.handle);
        return std::unexpected(r.error());
    }
    {
        std::lock_guard guard(Pdfium::lock());
        p.FPDF_InitLibrary();
    }
    return p;
}

}  // namespace

std::expected<Pdfium, std::string> bind_pdfium(const std::vector<fs::path>& dirs) {
    for (const auto& dir : dirs) {
        // Always hand the loader a path with a slash: a bare name would search the system's folders instead.
        fs::path candidate = dir.empty() ? fs::path(".") / pdfium_file_name() : dir / pdfium_file_name();
        std::error_code ec;
        (void)fs::status(candidate, ec);
        if (ec) continue;
        return load_library(candidate.c_str());
    }
    // No folder holds it: the bare name lets the system's own search (LD_LIBRARY_PATH, the loader's cache) find
    // one. Its failure is not the reason shown: the folders searched are.
    if (auto p = load_library(pdfium_file_name())) return p;
    std::string text;
    for (const auto& dir : dirs) {
        if (!text.empty()) text += ", ";
        text += dir.string();
    }
    return std::unexpected(text);
}

}  // namespace detail

std::expected<const Pdfium*, PdfError> pdfium() {
    // Function-local static: bound once, concurrent first callers wait for the one that binds.
    static const std::expected<Pdfium, std::string> bound = detail::bind_pdfium(library_dirs());
    if (!bound) return std::unexpected(PdfError::NotFound{bound.error()});
    return &*bound;
}

}  // namespace plenk
