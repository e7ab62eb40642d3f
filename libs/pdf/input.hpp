#pragma once
// Opening an input PDF, the one way every part of this library opens one for reading: without blocking (a FIFO or a
// device standing where a drawing should be is refused at once, never waited on), regular files only, and with the
// file's cross-reference measured before PDFium is given it.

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

// An open input file, read with pread so that PDFium can read any part of it at any time.
class FileSource final : public ByteSource {
public:
    // Open failures read "{path}: {reason}", or "{path} is not a regular file".
    static std::expected<std::unique_ptr<FileSource>, PdfError> open(const std::filesystem::path& path);
    ~FileSource() override;
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    [[nodiscard]] std::uint64_t size() const override { return size_; }
    bool read_at(std::uint64_t pos, std::span<std::uint8_t> out) override;
    // The whole file as it is now, read through the open descriptor: the same file PDFium reads.
    [[nodiscard]] std::expected<std::shared_ptr<const cos::FileBytes>, PdfError> read_all() const;

private:
    FileSource(std::filesystem::path path, int fd, std::uint64_t size)
        : path_(std::move(path)), fd_(fd), size_(size) {}
    std::filesystem::path path_;
    int fd_;
    std::uint64_t size_;
};

// PDFium's view of `source`, which must outlive the document loaded through it.
fpdf::FPDF_FILEACCESS file_access(ByteSource& source);

// Cross-reference entries up to this many are always believed; beyond it, no more than one per byte of the file.
inline constexpr std::uint64_t kMaxPlausibleXref = 1'000'000;

// Refuses a file whose cross-reference lists more objects than it could hold: PDFium builds a table entry for each
// one (a file of a few kilobytes can list millions), so such a file is never handed to it.
std::expected<void, PdfError> check_cross_reference(const std::filesystem::path& path, std::string_view bytes);

}  // namespace plenk::input
