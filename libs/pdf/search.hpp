#pragma once
// The text layer of a page: occurrences of a query with the words around them, and the page's text rectangles.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "pdf/lib.hpp"
#include "pdf/types.hpp"

namespace plenk::search {

/// Hits of `query` on the loaded page in page order, at most `limit`; empty when the page has no usable text.
std::vector<Hit> search_page(const LoadedPage& page, std::uint32_t page_number, std::string_view query,
                             bool match_case, bool whole_words, std::size_t limit);

/// The page's text rectangles with their text, at most `limit`; with a region only those whose centre lies in it.
std::vector<TextRun> text_runs(const LoadedPage& page, std::optional<FracRect> region, std::size_t limit);

namespace detail {

/// The text PDFium itself gives for a rectangle of user space (FPDFText_GetBoundedText), UTF-16 without the zero.
std::u16string pdfium_bounded_text(const Pdfium& api, fpdf::FPDF_TEXTPAGE text, double left, double top,
                                   double right, double bottom);

/// The same text as `pdfium_bounded_text`, from the page's character table read once. PDFium answers each call
/// with a pass over every character of the page, so asking once per text rectangle costs time in the square of
/// the page's text; here a grid over the character boxes finds the characters a rectangle touches, and the rest
/// of PDFium's rule is replayed from counts:
///   - a character belongs to the rectangle when its box overlaps it with a positive area (in single precision);
///   - the characters are walked in page order; a belonging character is added (code 0 adds nothing), and a line
///     break "\r\n" goes before it when text was added already, the last character before it was neither
///     belonging nor a blank, and its baseline differs from the one the last line break was made for;
///   - a blank (U+0020) that does not belong adds one blank when it directly follows a belonging character.
/// Rectangles given upside down, and characters the table cannot represent, are left to PDFium itself.
/// Lives no longer than the text page it reads.
class BoundedText {
public:
    BoundedText(const Pdfium& api, fpdf::FPDF_TEXTPAGE text);
    std::u16string operator()(double left, double top, double right, double bottom);

private:
    struct Char {
        float l, b, r, t;  // the box
        float baseline;
        char32_t code;
    };

    std::pair<int, int> cell_of(float x, float y) const;
    void build_grid();
    void collect(float l, float b, float r, float t);
    std::u16string replay() const;

    const Pdfium& api_;
    fpdf::FPDF_TEXTPAGE text_;
    std::vector<Char> chars_;
    std::vector<std::uint32_t> nonblank_before_;  // characters other than U+0020 before each index
    bool exact_ = true;
    double x0_ = 0, y0_ = 0, cell_w_ = 1, cell_h_ = 1;
    int cols_ = 0, rows_ = 0;
    std::vector<std::uint32_t> cell_start_, cell_chars_, wide_;
    std::vector<std::uint32_t> seen_;
    std::uint32_t epoch_ = 0;
    std::vector<std::uint32_t> hits_;
};

}  // namespace detail

}  // namespace plenk::search
