#include "pdf/input.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "core/io_error.hpp"
#include "core/safe_file.hpp"

namespace plenk::input {

namespace fs = std::filesystem;

namespace {

int get_block(void* param, unsigned long position, unsigned char* buf, unsigned long size) {
    auto* src = static_cast<ByteSource*>(param);
    if (position > src->size() || size > src->size() - position) return 0;
    return src->read_at(position, std::span(buf, size)) ? 1 : 0;
}

// Where the PDF in the file open at `fd` begins. PDFium looks for the header in the file's first kHeaderSearch
// bytes and takes the PDF to begin there; a file whose header stands only after more than that (a PDF saved after
// other data) is handed over from its header, as other readers read it. 0 when the header is where PDFium looks, or
// nowhere. The file is searched a window at a time, nothing kept.
constexpr std::size_t kHeaderSearch = 1024;
std::size_t header_offset(int fd) {
    constexpr std::string_view header = "%PDF-";
    auto read_at = [fd](std::size_t at, char* out, std::size_t n) -> std::size_t {
        for (;;) {
            const ssize_t got = ::pread(fd, out, n, static_cast<off_t>(at));
            if (got < 0 && errno == EINTR) continue;
            return got > 0 ? static_cast<std::size_t>(got) : 0;
        }
    };
    std::string window(kHeaderSearch + 4, '\0');
    const std::size_t first = read_at(0, window.data(), window.size());
    if (std::string_view(window.data(), first).find("%PDF") != std::string_view::npos) return 0;
    window.resize(std::size_t{1} << 20);
    std::size_t kept = 0;  // bytes carried over from the window before (a header cut by the window's edge)
    for (std::size_t at = 0;;) {
        const std::size_t n = read_at(at + kept, window.data() + kept, window.size() - kept);
        if (n == 0) return 0;
        const std::string_view w(window.data(), kept + n);
        if (const auto hit = w.find(header); hit != std::string_view::npos) return at + hit;
        kept = std::min(w.size(), header.size() - 1);
        std::memmove(window.data(), w.data() + w.size() - kept, kept);
        at += w.size() - kept;
    }
}

// The same, for a file not changed while it was searched (compared by size and modification time).
std::size_t stable_header_offset(int fd) {
    std::size_t found = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        struct stat before {}, after {};
        if (::fstat(fd, &before) != 0) return 0;
        found = header_offset(fd);
        if (::fstat(fd, &after) != 0) return 0;
        if (before.st_size == after.st_size && before.st_mtim.tv_sec == after.st_mtim.tv_sec &&
            before.st_mtim.tv_nsec == after.st_mtim.tv_nsec)
            break;
    }
    return found;
}

}  // namespace

namespace {

// The bytes of the file opened at `fd` (or the failure to open it), measured, for the input named `path`.
std::expected<std::shared_ptr<const cos::FileBytes>, PdfError> measured(
    const fs::path& path, std::expected<int, safe_file::Error> fd, safe_file::Openness openness,
    const safe_file::Folder* folder, const std::string& name) {
    if (!fd) {
        const auto& e = fd.error();
        // Anything but a regular file, or a link another user made: the refusal names the file itself.
        if (e.code == std::errc::invalid_argument || e.refused) return std::unexpected(PdfError::Pdfium{e.text});
        return std::unexpected(PdfError::Pdfium{fmt::format("{}: {}", path.string(), io_error_text(e.code))});
    }
    const std::size_t start = stable_header_offset(*fd);
    auto gates = std::move(openness.gates);
    auto bytes = folder != nullptr ? cos::FileBytes::adopt_in(*fd, *folder, name, start, std::move(gates))
                                   : cos::FileBytes::adopt(*fd, cos::FileBytes::kBlock, start, std::move(gates));
    if (!bytes) return std::unexpected(PdfError::Pdfium{fmt::format("{}: {}", path.string(), io_error_text(bytes.error()))});
    if (auto ok = check_cross_reference(path, **bytes); !ok) return std::unexpected(ok.error());
    safe_file::pause_point("pdf-measured");
    return *bytes;
}

}  // namespace

std::expected<std::shared_ptr<const cos::FileBytes>, PdfError> open(const fs::path& path) {
    safe_file::Openness openness;
    auto fd = safe_file::open_regular(path, &openness);
    return measured(path, std::move(fd), std::move(openness), nullptr, {});
}

std::expected<std::shared_ptr<const cos::FileBytes>, PdfError> open_in(const safe_file::Folder& folder,
                                                                       const std::string& name,
                                                                       const fs::path& path) {
    safe_file::Openness openness;
    auto fd = safe_file::open_regular_in(folder, name, &openness);
    return measured(path, std::move(fd), std::move(openness), &folder, name);
}

bool BytesSource::read_at(std::uint64_t pos, std::span<std::uint8_t> out) {
    if (pos > bytes_->size() || out.size() > bytes_->size() - pos) return false;
    return bytes_->copy_out(static_cast<std::size_t>(pos),
                            std::span(reinterpret_cast<char*>(out.data()), out.size()));
}

fpdf::FPDF_FILEACCESS file_access(ByteSource& source) {
    fpdf::FPDF_FILEACCESS access{};
    access.m_FileLen = static_cast<unsigned long>(source.size());
    access.m_GetBlock = &get_block;
    access.m_Param = &source;
    return access;
}

std::expected<void, PdfError> check_cross_reference(const fs::path& path, const cos::FileBytes& bytes) {
    const std::uint64_t limit = std::max<std::uint64_t>(kMaxPlausibleXref, bytes.size());
    if (cos::xref_entry_count(bytes, limit) <= limit) return {};
    return std::unexpected(PdfError::Message{
        fmt::format("{}: the cross-reference lists over {} objects, more than a file of {} bytes can hold",
                    path.string(), limit, bytes.size())});
}

}  // namespace plenk::input
