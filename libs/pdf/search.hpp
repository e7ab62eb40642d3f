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

/// One occurrence as PDFium's find gives it: its first character and the number of characters it spans.
struct Found {
    int start = 0;
    int count = 0;
    bool operator==(const Found&) const = default;
};

/// PDFium's own find (FPDFText_FindStart, FPDFText_FindNext): the first `limit` occurrences in page order.
std::vector<Found> pdfium_find(const Pdfium& api, fpdf::FPDF_TEXTPAGE text, std::string_view query, bool match_case,
                               bool whole_words, std::size_t limit);

/// The occurrences PDFium's find gives, one after the other, from the page's text read once. PDFium restarts its
/// search after every occurrence of a query's first word that the rest of the query does not follow, and looks
/// for each further word from there to wherever on the page it next occurs: a query of several words whose first
/// word is common ("ROOM 3999" on a sheet of rooms) costs time in the square of the page's text. Here the next
/// occurrence of each word is found once and kept until the search passes it, so the whole search is linear in
/// the page's text. PDFium's rule, replayed:
///   - without match case the page text and the query are in lower case (simple case mapping);
///   - the query is split into words at blanks (a leading or trailing blank leaves an empty word at that end, a
///     query of blanks alone is one word), and a character outside the scripts that separate words by blanks (a
///     Chinese character, say) is a word of its own;
///   - an occurrence is the first word where it occurs next, then each further word where it next occurs,
///     provided only blanks, line breaks and no-break spaces lie between the two, and at least one of them unless
///     one of the two characters that meet is such a word of its own;
///   - with whole words no ASCII letter, digit, one of [ \ ] ^ _ ` nor ligature U+FB01 to U+FB05 may touch a word
///     (a word of one character beyond U+00FF always passes);
///   - a failed attempt starts again after the first word where it was found, a found one after its end; a query
///     beginning with a blank checks only the blank before each word; one ending with a blank needs a gap after.
/// One case is mended: for a blank and one character that is not a whole word after a blank, PDFium starts again
/// at the same place and never ends; here the attempt moves on. Texts with surrogates or zeros, and characters the
/// case tables here do not know, are left to PDFium's find itself, but for that query.
/// Lives no longer than the text page it reads.
class Find {
public:
    Find(const Pdfium& api, fpdf::FPDF_TEXTPAGE text, std::string_view query, bool match_case, bool whole_words);
    ~Find();
    Find(const Find&) = delete;
    Find& operator=(const Find&) = delete;

    /// The next occurrence, none after the last.
    std::optional<Found> next();
    /// False when the search is PDFium's own.
    bool replays() const { return pdfium_ == nullptr; }

private:
    // Where a word occurs next at or after `from` (`at` none: nowhere after `from`).
    struct Cursor {
        std::size_t from = 0;
        std::optional<std::size_t> at;
        bool valid = false;
    };

    std::optional<std::size_t> occurrence(std::size_t word, std::size_t from);
    std::optional<Found> found(std::size_t first, std::size_t last) const;

    const Pdfium& api_;
    fpdf::FPDF_TEXTPAGE text_;
    bool whole_words_;
    fpdf::FPDF_SCHHANDLE pdfium_ = nullptr;  // PDFium's own find, where the table cannot be exact
    std::u32string page_;                    // the page's text, in lower case without match case
    std::vector<std::uint32_t> gap_end_;     // for each index, the first at or after it that is no gap character
    std::vector<std::u32string> words_;
    std::vector<Cursor> cursors_;
    std::size_t first_ = 0;                  // where the occurrence being tried begins
    std::optional<std::size_t> next_start_;  // none once the search is over
};

}  // namespace detail

}  // namespace plenk::search
