#pragma once
// The one error type of the PDF layer.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace plenk {

struct PdfError {
    /// The PDFium library could not be found or bound; `text` is the searched folders or the loader's reason.
    struct NotFound {
        std::string text;
    };
    /// A failure reported by PDFium itself (or by opening a file for it).
    struct Pdfium {
        std::string text;
    };
    struct PageOutOfRange {
        std::uint32_t page = 0;
        std::uint32_t count = 0;
    };
    struct EmptyRegion {};
    /// A finished text produced elsewhere, shown unchanged.
    struct Message {
        std::string text;
        /// Set when an edit stopped because its one-time backup could not be made: the system's error alone, for
        /// callers that word that case themselves.
        std::string backup_error = {};
        /// Set when the drawing's file was written over in place while it was read: read it again once written.
        bool changed_while_read = false;
    };

    std::variant<NotFound, Pdfium, PageOutOfRange, EmptyRegion, Message> value;

    PdfError(NotFound v) : value(std::move(v)) {}
    PdfError(Pdfium v) : value(std::move(v)) {}
    PdfError(PageOutOfRange v) : value(v) {}
    PdfError(EmptyRegion v) : value(v) {}
    PdfError(Message v) : value(std::move(v)) {}

    template <class T>
    [[nodiscard]] bool is() const noexcept {
        return std::holds_alternative<T>(value);
    }

    /// The text shown to users.
    [[nodiscard]] std::string message() const;
};

}  // namespace plenk
