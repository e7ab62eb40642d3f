#include "pdf/input.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/io_error.hpp"
#include "core/safe_file.hpp"

namespace plenk::input {

namespace fs = std::filesystem;

namespace {

PdfError open_failure(const fs::path& path, std::error_code code) {
    return PdfError::Pdfium{fmt::format("{}: {}", path.string(), io_error_text(code))};
}

int get_block(void* param, unsigned long position, unsigned char* buf, unsigned long size) {
    auto* src = static_cast<ByteSource*>(param);
    if (position > src->size() || size > src->size() - position) return 0;
    return src->read_at(position, std::span(buf, size)) ? 1 : 0;
}

}  // namespace

std::expected<std::unique_ptr<FileSource>, PdfError> FileSource::open(const fs::path& path) {
    auto fd = safe_file::open_regular(path);
    if (!fd) {
        const auto& e = fd.error();
        // Anything but a regular file: the refusal names the file itself.
        if (e.code == std::errc::invalid_argument) return std::unexpected(PdfError::Pdfium{e.text});
        return std::unexpected(open_failure(path, e.code));
    }
    struct stat st {};
    if (::fstat(*fd, &st) != 0) {
        const int err = errno;
        ::close(*fd);
        return std::unexpected(open_failure(path, std::error_code(err, std::system_category())));
    }
    return std::unique_ptr<FileSource>(new FileSource(path, *fd, static_cast<std::uint64_t>(st.st_size)));
}

FileSource::~FileSource() { ::close(fd_); }

bool FileSource::read_at(std::uint64_t pos, std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(pos + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::expected<std::shared_ptr<const cos::FileBytes>, PdfError> FileSource::read_all() const {
    auto bytes = cos::FileBytes::read(fd_);
    if (!bytes) return std::unexpected(open_failure(path_, bytes.error()));
    return *bytes;
}

fpdf::FPDF_FILEACCESS file_access(ByteSource& source) {
    fpdf::FPDF_FILEACCESS access{};
    access.m_FileLen = static_cast<unsigned long>(source.size());
    access.m_GetBlock = &get_block;
    access.m_Param = &source;
    return access;
}

std::expected<void, PdfError> check_cross_reference(const fs::path& path, std::string_view bytes) {
    const std::uint64_t limit = std::max<std::uint64_t>(kMaxPlausibleXref, bytes.size());
    if (cos::xref_entry_count(bytes, limit) <= limit) return {};
    return std::unexpected(PdfError::Message{
        fmt::format("{}: the cross-reference lists over {} objects, more than a file of {} bytes can hold",
                    path.string(), limit, bytes.size())});
}

}  // namespace plenk::input
