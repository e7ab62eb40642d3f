#pragma once
// Opening an input PDF, the one way every part of this library opens one for reading: without blocking (a FIFO or a
// device standing where a drawing should be is refused at once, never waited on), regular files only, with the
// file's cross-reference measured before PDFium is given it, and with one reading of the file's bytes that our own
// reader and PDFium share (each part read once, when first needed).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "pdf/cos.hpp"
#include "pdf/error.hpp"
#include "pdf/lib.hpp"
#include "pdf/pdfium.hpp"

namespace plenk::input {

// An input file's bytes, ready for PDFium: the cross-reference has been measured. Open failures read
// "{path}: {reason}", or "{path} is not a regular file"; a cross-reference too large for the file is refused.
std::expected<std::shared_ptr<const cos::FileBytes>, PdfError> open(const std::filesystem::path& path);
// The same for the file `name` of an opened folder (a drawing's, held by its lock), named `path` in messages; the
// bytes look there to tell whether the file is still the one opened (`FileBytes::still_at`).
std::expected<std::shared_ptr<const cos::FileBytes>, PdfError> open_in(const safe_file::Folder& folder,
                                                                       const std::string& name,
                                                                       const std::filesystem::path& path);

// PDFium's source of an input file's bytes: the same bytes our own reader reads.
class BytesSource final : public ByteSource {
public:
    explicit BytesSource(std::shared_ptr<const cos::FileBytes> bytes) : bytes_(std::move(bytes)) {}
    [[nodiscard]] std::uint64_t size() const override { return bytes_->size(); }
    bool read_at(std::uint64_t pos, std::span<std::uint8_t> out) override;
    [[nodiscard]] bool intact() const override { return bytes_->intact(); }
    [[nodiscard]] const std::shared_ptr<const cos::FileBytes>& bytes() const noexcept { return bytes_; }

private:
    std::shared_ptr<const cos::FileBytes> bytes_;
};

// PDFium's view of `source`, which must outlive the document loaded through it.
fpdf::FPDF_FILEACCESS file_access(ByteSource& source);

// Cross-reference entries up to this many are always believed; beyond it, no more than one per byte of the file.
inline constexpr std::uint64_t kMaxPlausibleXref = 1'000'000;

// Refuses a file whose cross-reference lists more objects than it could hold: PDFium builds a table entry for each
// one (a file of a few kilobytes can list millions), so such a file is never handed to it.
std::expected<void, PdfError> check_cross_reference(const std::filesystem::path& path, const cos::FileBytes& bytes);

}  // namespace plenk::input
