#include "pdf/input.hpp"

#include <algorithm>
#include <cstring>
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

}  // namespace

std::expected<std::shared_ptr<const cos::FileBytes>, PdfError> open(const fs::path& path) {
    auto fd = safe_file::open_regular(path);
    if (!fd) {
        const auto& e = fd.error();
        // Anything but a regular file: the refusal names the file itself.
        if (e.code == std::errc::invalid_argument) return std::unexpected(PdfError::Pdfium{e.text});
        return std::unexpected(PdfError::Pdfium{fmt::format("{}: {}", path.string(), io_error_text(e.code))});
    }
    auto bytes = cos::FileBytes::adopt(*fd);
    if (!bytes) return std::unexpected(PdfError::Pdfium{fmt::format("{}: {}", path.string(), io_error_text(bytes.error()))});
    if (auto ok = check_cross_reference(path, **bytes); !ok) return std::unexpected(ok.error());
    safe_file::pause_point("pdf-measured");
    return *bytes;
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
