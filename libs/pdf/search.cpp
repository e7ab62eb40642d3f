/*
 * Finds a query on a PDF page and reads the text inside rectangles, following PDFium's own results
 * but working on characters copied out of the text page once. A search opens the text page, takes
 * matches one after another as character ranges, turns their rectangles into fractions of the
 * page, and reads the surrounding words for context. Listing text runs goes the same way without
 * the matching. Where the copied characters cannot be relied on to give PDFium's answer, the work
 * goes to PDFium's own functions instead. The finder and the rectangle reader keep the text page's
 * handle, so that page must stay open as long as they live.
 */
#include "pdf/search.hpp"

#include "core/utf8.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include <unicode/uchar.h>

#include "pdf/vectors.hpp"

namespace plenk::search {

namespace detail {

// Asks twice: without a buffer for the number of units, then with a buffer one unit larger than
// that. Zeros at the end are stripped afterwards, so it makes no difference whether PDFium counted
// or wrote a terminator. A count of zero or less gives an empty string.
std::u16string pdfium_bounded_text(const Pdfium& api, fpdf::FPDF_TEXTPAGE text, double left, double top, double right,
                                   double bottom) {
    std::lock_guard guard(Pdfium::lock());
    int need = api.FPDFText_GetBoundedText(text, left, top, right, bottom, nullptr, 0);
    if (need <= 0) return {};
    std::u16string buf(static_cast<std::size_t>(need) + 1, u'\0');
    int got = api.FPDFText_GetBoundedText(text, left, top, right, bottom, reinterpret_cast<unsigned short*>(buf.data()),
                                          static_cast<int>(buf.size()));
    // The clamp keeps a negative count, or one beyond the buffer, from becoming a huge size.
    buf.resize(static_cast<std::size_t>(std::clamp(got, 0, static_cast<int>(buf.size()))));
    while (!buf.empty() && buf.back() == u'\0') buf.pop_back();
    return buf;
}

namespace {

// Cells of about two characters each; a box across more than kWide cells is kept in a list checked every time.
constexpr std::size_t kWide = 64;

template <class Char>
bool has_area(const Char& c) {
    return c.l < c.r && c.b < c.t;  // false for NaN too: such a box overlaps nothing with a positive area
}

// The comparisons are strict, so boxes that only share an edge do not overlap: 10..20 against
// 20..30 compares 20 < 20. A box without area fails here too, which is why build_grid can leave
// such boxes out and collect still gives the same hits by either of its two ways.
template <class Char>
bool overlaps(const Char& c, float l, float b, float r, float t) {
    return std::max(c.l, l) < std::min(c.r, r) && std::max(c.b, b) < std::min(c.t, t);
}

// Appends one character as UTF-16; a zero adds nothing. U+1F600 less 0x10000 is 0xF600, whose
// upper bits 0x3D give 0xD83D and whose lower ten bits 0x200 give 0xDE00. The code must be at most
// U+10FFFF, which the constructor of BoundedText checks before replay can run.
void append(std::u16string& out, char32_t u) {
    if (u == 0) return;
    if (u < 0x10000) {
        out += static_cast<char16_t>(u);
    } else {
        u -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (u >> 10));
        out += static_cast<char16_t>(0xDC00 + (u & 0x3FF));
    }
}

}  // namespace

// Copies box, baseline and code of the characters under one lock, so that later rectangles need no
// call to PDFium. The loop stops at the first character that cannot be read or represented; the
// arrays are then incomplete, and operator() must not use them while exact_ is false.
BoundedText::BoundedText(const Pdfium& api, fpdf::FPDF_TEXTPAGE text) : api_(api), text_(text) {
    std::lock_guard guard(Pdfium::lock());
    const int n = std::max(api.FPDFText_CountChars(text), 0);
    chars_.reserve(static_cast<std::size_t>(n));
    nonblank_before_.reserve(static_cast<std::size_t>(n) + 1);
    nonblank_before_.push_back(0);
    for (int i = 0; i < n && exact_; ++i) {
        double l = 0, r = 0, b = 0, t = 0, ox = 0, oy = 0;
        exact_ = api.FPDFText_GetCharBox(text, i, &l, &r, &b, &t) && api.FPDFText_GetCharOrigin(text, i, &ox, &oy);
        const char32_t u = api.FPDFText_GetUnicode(text, i);
        if (u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF)) exact_ = false;
        // PDFium gives left, right, bottom, top, while Char takes left, bottom, right, top. The
        // values are narrowed to float just as operator() narrows its rectangle, so both sides are
        // compared in the same precision.
        chars_.push_back(Char{static_cast<float>(l), static_cast<float>(b), static_cast<float>(r),
                              static_cast<float>(t), static_cast<float>(oy), u});
        // Entry k counts the characters other than U+0020 among the first k, so there is one entry
        // more than characters: "a b" gives 0, 1, 1, 2.
        nonblank_before_.push_back(nonblank_before_.back() + (u != U' ' ? 1 : 0));
    }
    if (exact_) build_grid();
}

// Collects the characters that overlap the rectangle, then builds their text; replay reads the
// hits_ that collect has just filled. Both change or use members of the object, so two threads
// must not call it on one object at the same time.
std::u16string BoundedText::operator()(double left, double top, double right, double bottom) {
    const auto l = static_cast<float>(left), t = static_cast<float>(top), r = static_cast<float>(right),
               b = static_cast<float>(bottom);
    // Written as a negated comparison so that a NaN edge goes to PDFium as well as a reversed
    // rectangle. cell_of depends on this, as NaN would pass through its clamp.
    if (!exact_ || !(l <= r && b <= t)) return pdfium_bounded_text(api_, text_, left, top, right, bottom);
    collect(l, b, r, t);
    return replay();
}

// Points outside the grid land in its border cells: with ten columns of width 10 starting at 0, x
// = -5 gives column 0 and x = 250 gives column 9. The clamp comes before the conversion because a
// double too large for an int has no defined result.
std::pair<int, int> BoundedText::cell_of(float x, float y) const {
    auto index = [](double v, int cells) {
        return static_cast<int>(std::clamp(std::floor(v), 0.0, static_cast<double>(cells - 1)));
    };
    return {index((double(x) - x0_) / cell_w_, cols_), index((double(y) - y0_) / cell_h_, rows_)};
}

// Lays a square grid over the common bounds of the boxes that have an area and lists for each cell
// the characters touching it. Must run after chars_ is complete, since the lists hold indexes into
// it.
void BoundedText::build_grid() {
    double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
    for (const auto& c : chars_) {
        if (!has_area(c)) continue;
        x0 = std::min(x0, double(c.l));
        y0 = std::min(y0, double(c.b));
        x1 = std::max(x1, double(c.r));
        y1 = std::max(y1, double(c.t));
    }
    if (x0 > x1) return;  // no character can belong to any rectangle
    // About half as many cells as characters: 5000 characters give the root of 2500, a grid of 50
    // by 50. The upper bound of 1024 keeps the cell array small for very long texts.
    const int side = static_cast<int>(std::clamp(std::ceil(std::sqrt(double(chars_.size()) / 2)), 1.0, 1024.0));
    cols_ = rows_ = side;
    x0_ = x0;
    y0_ = y0;
    // The lower bound keeps cell_of from dividing by a size close to zero.
    cell_w_ = std::max((x1 - x0) / side, 1e-6);
    cell_h_ = std::max((y1 - y0) / side, 1e-6);

    // Cell lists in one array: count, turn the counts into starts, fill.
    std::vector<std::uint32_t> start(static_cast<std::size_t>(cols_) * rows_ + 1, 0);
    // Calls `fn` for the cells a box touches, or returns false without a single call when there
    // are too many. The counting and the filling pass both go through it, so they agree on which
    // characters are in the cells.
    auto for_cells = [&](const Char& c, auto&& fn) {
        auto [c0, r0] = cell_of(c.l, c.b);
        auto [c1, r1] = cell_of(c.r, c.t);
        if (std::size_t(c1 - c0 + 1) * std::size_t(r1 - r0 + 1) > kWide) return false;
        for (int row = r0; row <= r1; ++row)
            for (int col = c0; col <= c1; ++col) fn(static_cast<std::size_t>(row) * cols_ + col);
        return true;
    };
    // Counts are stored one place further on so that the sums become starts: counts 2, 0, 3 are
    // stored as 0, 2, 0, 3 and add up to 0, 2, 2, 5, which puts the third cell's characters at 2
    // up to 5.
    for (std::uint32_t i = 0; i < chars_.size(); ++i)
        if (has_area(chars_[i]) && !for_cells(chars_[i], [&](std::size_t cell) { ++start[cell + 1]; }))
            wide_.push_back(i);
    for (std::size_t k = 1; k < start.size(); ++k) start[k] += start[k - 1];
    // Copied before the fill, which moves the entries of `start` forward as write positions.
    cell_start_ = start;
    cell_chars_.resize(start.back());
    for (std::uint32_t i = 0; i < chars_.size(); ++i)
        if (has_area(chars_[i])) for_cells(chars_[i], [&](std::size_t cell) { cell_chars_[start[cell]++] = i; });
    seen_.assign(chars_.size(), 0);
}

// Leaves in hits_ the indexes of the overlapping characters, ascending and without duplicates, as
// replay needs them.
void BoundedText::collect(float l, float b, float r, float t) {
    hits_.clear();
    if (cols_ == 0) return;
    auto [c0, r0] = cell_of(l, b);
    auto [c1, r1] = cell_of(r, t);
    // A rectangle over more cells than there are characters is quicker to answer by testing the
    // characters directly. This way also yields them in order and once, so it needs neither the
    // marks nor the sort.
    if (std::size_t(c1 - c0 + 1) * std::size_t(r1 - r0 + 1) > chars_.size()) {
        for (std::uint32_t i = 0; i < chars_.size(); ++i)
            if (overlaps(chars_[i], l, b, r, t)) hits_.push_back(i);
        return;
    }
    // A new number makes the marks of earlier calls stale without clearing them. When the counter
    // wraps to zero, old marks could equal new numbers again, so they are cleared and counting
    // resumes at 1, zero meaning not seen.
    if (++epoch_ == 0) {
        std::fill(seen_.begin(), seen_.end(), 0);
        epoch_ = 1;
    }
    // A box that spans several cells is listed in each of them; the mark lets it through only the
    // first time.
    auto test = [&](std::uint32_t i) {
        if (seen_[i] == epoch_) return;
        seen_[i] = epoch_;
        if (overlaps(chars_[i], l, b, r, t)) hits_.push_back(i);
    };
    for (int row = r0; row <= r1; ++row)
        for (int col = c0; col <= c1; ++col) {
            const std::size_t cell = static_cast<std::size_t>(row) * cols_ + col;
            for (std::uint32_t k = cell_start_[cell]; k < cell_start_[cell + 1]; ++k) test(cell_chars_[k]);
        }
    for (std::uint32_t i : wide_) test(i);
    // The cells were visited by position on the page, but the text has to come out in character
    // order.
    std::sort(hits_.begin(), hits_.end());
}

// Walks the hits in text order and decides from the characters skipped between them whether a
// blank or a line break goes in. For "ab xcd" with all but the blank and the x inside, the blank
// after b is added, the x asks for a break, and with c on a baseline other than line_y the result
// is "ab ", a line break, "cd".
std::u16string BoundedText::replay() const {
    // The difference of two running counts answers this without walking the range. The first test
    // is needed because callers pass next + 1, which may already equal `to`.
    auto nonblank_in = [&](std::size_t from, std::size_t to) {  // any character but U+0020 in [from, to)
        return from < to && nonblank_before_[to] != nonblank_before_[from];
    };
    std::u16string out;
    float line_y = 0;
    bool after_hit = false, line_break = false;
    std::size_t next = 0;  // the first character not walked yet
    for (std::uint32_t i : hits_) {
        if (after_hit && next < i) {
            // Characters between two belonging ones: a blank right after the last one adds a blank; anything but
            // blanks among them calls for a line break.
            if (chars_[next].code == U' ') {
                out += u' ';
                line_break = false;
            } else {
                line_break = true;
            }
            after_hit = false;
            line_break = line_break || nonblank_in(next + 1, i);
        } else if (!after_hit) {
            line_break = line_break || nonblank_in(next, i);
        }
        const Char& c = chars_[i];
        // Three things must come together: a baseline other than line_y, skipped characters before
        // this one, and something other than blanks among them. Directly adjacent hits leave
        // after_hit set and so stay on one line whatever their baselines. line_y changes only
        // here, and no break is written before the first text.
        if (std::fabs(line_y - c.baseline) > 0 && !after_hit && line_break) {
            line_y = c.baseline;
            if (!out.empty()) out += u"\r\n";
        }
        after_hit = true;
        line_break = false;
        append(out, c.code);
        next = i + 1;
    }
    // A blank right after the last hit is added even though it lies outside the rectangle, the
    // same as between two hits.
    if (after_hit && next < chars_.size() && chars_[next].code == U' ') out += u' ';
    return out;
}

namespace {

// A character of the text that may stand between two words of a query.
bool gap(char32_t c) { return c == U' ' || c == U'\n' || c == U'\r' || c == 0xA0; }

// A character outside the scripts that separate words by blanks: a word of a query on its own.
bool stands_alone(char32_t c) {
    // Latin letters from U+00FF upward count as standing alone too: U+0142 is in none of these
    // ranges, so a query word containing it is split around it.
    return !(c < 0xFF || (c >= 0x0600 && c <= 0x06FF) || (c >= 0xFE70 && c <= 0xFEFF) ||
             (c >= 0xFB50 && c <= 0xFDFF) || (c >= 0x0400 && c <= 0x052F) || (c >= 0xA640 && c <= 0xA69F) ||
             (c >= 0x2DE0 && c <= 0x2DFF) || c == 0x2113 || (c >= 0x2000 && c <= 0x206F));
}

// A character that keeps a word next to it from being a whole word.
bool joins_word(char32_t c) { return (c >= U'A' && c <= U'z') || (c >= U'0' && c <= U'9') || (c > 0xFB00 && c < 0xFB06); }

// The text [first, last] is a whole word of the page.
bool whole_word(std::u32string_view page, std::size_t first, std::size_t last) {
    // A single character above U+00FF is a whole word whatever stands next to it.
    if (first == last && page[first] > 0xFF) return true;
    // Beyond either end of the page the neighbour is 0, which joins nothing. The letter range in
    // joins_word runs from A to z and so includes the underscore: "pipe" in "pipe_2" is not a
    // whole word.
    const char32_t left = first > 0 ? page[first - 1] : 0;
    const char32_t right = last + 1 < page.size() ? page[last + 1] : 0;
    return !joins_word(left) && !joins_word(right);
}

// The character in lower case by the simple case mapping; false for one the case tables here do not know (one
// added to Unicode after them may have a lower case they cannot give).
bool fold(char32_t& c) {
    if (c < 0x80) {
        if (c >= U'A' && c <= U'Z') c += U'a' - U'A';
        return true;
    }
    if (!u_isdefined(static_cast<UChar32>(c))) return false;
    // The simple mapping gives one character for one, so positions in the page text stay valid
    // after folding.
    c = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
    return true;
}

// The words of a query as the find compares them.
std::vector<std::u32string> query_words(std::u32string_view q) {
    // Blanks separate words, a run of them counting as one, and a character that stands alone is
    // split off from its neighbours. A blank at the start or end of the query leaves an empty word
    // there, which Find::next reads as a required gap: " ab 中cd " gives "", "ab", "中", "cd", "".
    // No empty word arises in the middle.
    std::vector<std::u32string> words;
    // A query of nothing but blanks is kept whole and searched for literally.
    if (q.find_first_not_of(U' ') == std::u32string_view::npos) {
        words.emplace_back(q);
        return words;
    }
    for (std::size_t pos = 0;;) {
        const std::size_t end = std::min(q.find(U' ', pos), q.size());
        std::u32string_view piece = q.substr(pos, end - pos);
        if (piece.empty()) words.emplace_back();
        while (!piece.empty()) {
            const auto alone = std::find_if(piece.begin(), piece.end(), stands_alone);
            if (alone == piece.end()) {
                words.emplace_back(piece);
                break;
            }
            const auto at = static_cast<std::size_t>(alone - piece.begin());
            if (at > 0) words.emplace_back(piece.substr(0, at));
            words.emplace_back(1, *alone);
            piece.remove_prefix(at + 1);
        }
        if (end == q.size()) break;
        pos = std::min(q.find_first_not_of(U' ', end + 1), q.size());
    }
    return words;
}

}  // namespace

// Runs PDFium's own search from the start of the page and holds the lock until the search is
// closed. The limit is tested before each step, so a limit of zero never advances the search.
std::vector<Found> pdfium_find(const Pdfium& api, fpdf::FPDF_TEXTPAGE text, std::string_view query, bool match_case,
                               bool whole_words, std::size_t limit) {
    std::vector<Found> out;
    const auto wide = plenk::detail::utf8_to_utf16z(query);
    const unsigned long flags = (match_case ? fpdf::MATCHCASE : 0) | (whole_words ? fpdf::MATCHWHOLEWORD : 0);
    std::lock_guard guard(Pdfium::lock());
    auto* find = api.FPDFText_FindStart(text, reinterpret_cast<fpdf::FPDF_WIDESTRING>(wide.data()), flags, 0);
    if (!find) return out;
    while (out.size() < limit && api.FPDFText_FindNext(find))
        out.push_back({api.FPDFText_GetSchResultIndex(find), api.FPDFText_GetSchCount(find)});
    api.FPDFText_FindClose(find);
    return out;
}

// Copies the page text and prepares the words, then settles which search next() uses: the one over
// page_ and words_, or PDFium's through pdfium_. If neither is set up, because the query or page
// is empty or PDFium refuses the search, next() reports no match.
Find::Find(const Pdfium& api, fpdf::FPDF_TEXTPAGE text, std::string_view query, bool match_case, bool whole_words)
    : api_(api), text_(text), whole_words_(whole_words) {
    std::u32string q = utf8::decode(query);
    q.resize(std::min(q.find(U'\0'), q.size()));  // PDFium reads the query up to a zero
    bool exact = true;
    {
        std::lock_guard guard(Pdfium::lock());
        const int n = std::max(api.FPDFText_CountChars(text), 0);
        std::u16string units(static_cast<std::size_t>(n) + 1, u'\0');
        const int got = n > 0 ? api.FPDFText_GetText(text, 0, n, reinterpret_cast<unsigned short*>(units.data())) : 0;
        // The count includes the terminator: five letters return 6 and leave 5 units. A failed
        // call returns 0, and the clamp turns the resulting -1 into an empty page.
        units.resize(static_cast<std::size_t>(std::clamp(got - 1, 0, n)));
        // One character of the text for each unit, but for surrogates, which PDFium's find is left to; should it
        // never end, a pair is taken for its character and a lone surrogate for itself.
        page_.reserve(units.size());
        for (std::size_t i = 0; i < units.size(); ++i) {
            const char32_t u = units[i];
            if (u == 0 || (u >= 0xD800 && u <= 0xDFFF)) exact = false;
            if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF)
                page_.push_back(0x10000 + ((u - 0xD800) << 10) + (units[++i] - 0xDC00));
            else
                page_.push_back(u);
        }
    }
    if (!match_case) {
        // fold stands before `exact` so that it runs for every character; the other way round, the
        // first unknown character would stop the folding and leave the rest of the page in mixed
        // case. The endless case below still searches this text when `exact` is false.
        for (char32_t& c : page_) exact = fold(c) && exact;
        for (char32_t& c : q) exact = fold(c) && exact;
    }
    if (q.empty()) return;
    words_ = query_words(q);
    // PDFium's own find never ends for a blank and one character that is not a whole word after a blank.
    const bool endless = whole_words && words_.size() > 1 && words_[0].empty() && words_[1].size() == 1;
    // An inexact text goes to PDFium, except for the query on which its search would not return.
    if (!exact && !endless) {
        const auto wide = plenk::detail::utf8_to_utf16z(query);
        const unsigned long flags = (match_case ? fpdf::MATCHCASE : 0) | (whole_words ? fpdf::MATCHWHOLEWORD : 0);
        pdfium_ = api.call(api.FPDFText_FindStart, text, reinterpret_cast<fpdf::FPDF_WIDESTRING>(wide.data()),
                           flags, 0);
        page_.clear();
        words_.clear();
        return;
    }
    cursors_.resize(words_.size());
    // gap_end_[i] is the first position from i on that holds no gap character, filled from the
    // back so that a gap takes over its right neighbour's value. The page "a  b" gives 0, 3, 3, 3,
    // 4, the last entry standing for the end of the page.
    gap_end_.resize(page_.size() + 1);
    gap_end_[page_.size()] = static_cast<std::uint32_t>(page_.size());
    for (std::size_t i = page_.size(); i-- > 0;)
        gap_end_[i] = gap(page_[i]) ? gap_end_[i + 1] : static_cast<std::uint32_t>(i);
    if (!page_.empty()) next_start_ = 0;
}

// Must run while the text page is still open, so a Find has to be destroyed before the page it
// searches.
Find::~Find() {
    if (pdfium_) api_.call(api_.FPDFText_FindClose, pdfium_);
}

// First place of the word at or after `from`, remembered per word. A word found at 40 when
// searched from 10 is answered without a search for 25, but searched again for 41. A miss holds
// for every later `from`.
std::optional<std::size_t> Find::occurrence(std::size_t word, std::size_t from) {
    Cursor& c = cursors_[word];
    if (c.valid && from >= c.from && (!c.at || *c.at >= from)) return c.at;
    // The search runs ahead of every earlier one: each part of the page is read about once per word.
    const std::size_t at = std::u32string_view(page_).find(words_[word], from);
    c = {from, at == std::u32string_view::npos ? std::nullopt : std::optional(at), true};
    return c.at;
}

// Turns positions in the extracted text into PDFium's character indexes, which can differ from
// them. Both ends belong to the match: indexes 12 and 15 give a count of 4.
std::optional<Found> Find::found(std::size_t first, std::size_t last) const {
    std::lock_guard guard(Pdfium::lock());
    const int a = api_.FPDFText_GetCharIndexFromTextIndex(text_, static_cast<int>(first));
    const int b = api_.FPDFText_GetCharIndexFromTextIndex(text_, static_cast<int>(last));
    return Found{a, b - a + 1};
}

// Takes the words in order, each at its first place from `s` on, and checks what lies between it
// and the word before. If a check fails, the attempt starts over with the first word further
// along. A match sets next_start_ behind itself for the following call; running out of page or
// words resets it, so later calls also return nothing.
std::optional<Found> Find::next() {
    if (pdfium_) {
        std::lock_guard guard(Pdfium::lock());
        if (!api_.FPDFText_FindNext(pdfium_)) return std::nullopt;
        return Found{api_.FPDFText_GetSchResultIndex(pdfium_), api_.FPDFText_GetSchCount(pdfium_)};
    }
    if (!next_start_ || *next_start_ >= page_.size()) {
        next_start_.reset();
        return std::nullopt;
    }
    const std::u32string_view page = page_;
    const auto n = static_cast<std::ptrdiff_t>(words_.size());
    std::size_t s = *next_start_, at = 0, lead = 0;
    bool space_start = false;  // the query begins with a blank
    // Setting w to -1 makes the loop begin again at the first word from the current `s`. Each such
    // restart lies past the place where the failed attempt found its first word, so the loop ends.
    for (std::ptrdiff_t w = 0; w < n; ++w) {
        const std::u32string& word = words_[static_cast<std::size_t>(w)];
        if (word.empty()) {
            if (w == n - 1) {  // a trailing blank: one gap character after the words
                if (s >= page.size()) {
                    next_start_.reset();
                    return std::nullopt;
                }
                // The match then ends on the gap character itself: with words ending at 9, s is 10
                // and at becomes 11, and the empty last word makes `last` 11 + 0 - 1 = 10.
                if (gap(page[s])) {
                    at = s + 1;
                    break;
                }
                w = -1;
            } else if (w == 0) {
                space_start = true;
            }
            continue;
        }
        const auto where = occurrence(static_cast<std::size_t>(w), s);
        // If the word does not occur from here on, no later start can succeed either, so the whole
        // search is over.
        if (!where) {
            next_start_.reset();
            return std::nullopt;
        }
        at = *where;
        const std::size_t last = at + word.size() - 1;
        if (w == 0) first_ = at;
        if (w == (space_start ? 1 : 0)) lead = at;
        bool match = true;
        if (w != 0 && !space_start) {
            // Never empty here, because an empty first word has set space_start.
            const std::u32string& before = words_[static_cast<std::size_t>(w) - 1];
            // Words that touch are accepted only if one of the two characters at the seam stands
            // alone, as query_words splits there without a blank. The query "ab cd" therefore does
            // not match "abcd".
            if (s == at && !stands_alone(before.back()) && !stands_alone(word.front())) match = false;
            // Only gap characters may lie between the words. In "ab x cd" the gap after "ab" ends
            // at 3 while "cd" is at 5, so this fails; in "ab cd" both are 3.
            if (gap_end_[s] < at) match = false;
        } else if (space_start && at > 0) {
            // With a blank at the start of the query, the character before the word must be a gap
            // and becomes part of the match: a word at 20 gives first_ = 19.
            match = gap(page[at - 1]);
            first_ = match ? at - 1 : at;
        }
        if (whole_words_ && match) match = whole_word(page, at, last);
        if (match) {
            s = last + 1;
        } else {
            // Past the first word where it was found. PDFium's own find comes back to the same place when the
            // query is a blank and one character that is not a whole word there, and never ends.
            s = std::max(first_ + words_[space_start ? 1 : 0].size(), lead + 1);
            w = -1;
        }
    }
    const std::size_t last = at + words_.back().size() - 1;
    // Matches do not overlap: "aa" in "aaaa" is found at 0 and at 2.
    next_start_ = last + 1;
    return found(first_, last);
}

}  // namespace detail

namespace {

// Closes a text page when dropped.
struct TextPage {
    const Pdfium& api;
    fpdf::FPDF_TEXTPAGE handle;
    ~TextPage() {
        if (handle) api.call(api.FPDFText_ClosePage, handle);
    }
};

// Writes a pending blank only when another character follows, so leading and trailing space
// disappears and inner runs shrink to one: "  a   b " becomes "a b".
std::string collapse_spaces(const std::u16string& s) {
    std::u16string out;
    bool gap = false;
    for (char16_t c : s) {
        if (utf8::is_space(c)) {
            gap = !out.empty();
            continue;
        }
        if (gap) out += u' ';
        gap = false;
        out += c;
    }
    return plenk::detail::utf16_to_utf8(out);
}

// Takes space off both ends only; blanks and line breaks inside the text stay as they are.
std::string trim(const std::u16string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && utf8::is_space(s[b])) ++b;
    while (e > b && utf8::is_space(s[e - 1])) --e;
    return plenk::detail::utf16_to_utf8(std::u16string_view(s).substr(b, e - b));
}

}  // namespace

// Turns matches into hits with a box in fractions of the page and the words around it. Matches
// without a usable rectangle are skipped and do not count towards the limit. A text page or page
// mapping that cannot be had gives an empty list, not an error.
std::vector<Hit> search_page(const LoadedPage& page, std::uint32_t page_number, std::string_view query,
                             bool match_case, bool whole_words, std::size_t limit) {
    std::vector<Hit> hits;
    if (query.empty() || limit == 0) return hits;
    const auto& api = page.api();
    // Declared before `find` and `bounded`, so it is destroyed after them and the handle they hold
    // stays valid.
    TextPage text{api, api.call(api.FPDFText_LoadPage, page.get())};
    if (!text.handle) return hits;
    auto affine = vectors::PageAffine::for_page(page);
    if (!affine) return hits;

    detail::Find find(api, text.handle, query, match_case, whole_words);
    std::optional<detail::BoundedText> bounded;  // read at the first hit

    while (hits.size() < limit) {
        const auto match = find.next();
        if (!match) break;
        // Must come before FPDFText_GetRect, which numbers the rectangles of the latest count.
        const int rects = api.call(api.FPDFText_CountRects, text.handle, match->start, match->count);
        if (rects <= 0) continue;
        double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
        for (int i = 0; i < rects; ++i) {
            double l = 0, t = 0, r = 0, b = 0;
            if (!api.call(api.FPDFText_GetRect, text.handle, i, &l, &t, &r, &b)) continue;
            // Minimum and maximum sort the corners, because the map may flip or turn the page and
            // swap which corner is smaller.
            for (auto [u, v] : {std::pair{l, t}, std::pair{r, b}}) {
                auto [fx, fy] = affine->map(u, v);
                x0 = std::min(x0, fx);
                y0 = std::min(y0, fy);
                x1 = std::max(x1, fx);
                y1 = std::max(y1, fy);
            }
        }
        // Still at the starting values when no rectangle could be read.
        if (x0 > x1) continue;

        // The words around the hit: widen it across the page as displayed, then take the text in the matching
        // part of user space (through the inverse map, so rotated and cropped pages read the right place).
        const double m = 1.5 * (x1 - x0) + 0.02;
        const double left = std::max(x0 - m, 0.0), right = std::min(x1 + m, 1.0);
        double ul = 1e300, ub = 1e300, ur = -1e300, ut = -1e300;
        bool mapped = true;
        for (auto [fx, fy] : std::array{std::pair{left, y0}, std::pair{right, y0}, std::pair{left, y1},
                                        std::pair{right, y1}}) {
            // If a corner cannot be mapped back, the hit is still reported, with an empty context.
            auto p = affine->unmap(fx, fy);
            if (!p) {
                mapped = false;
                break;
            }
            ul = std::min(ul, p->first);
            ur = std::max(ur, p->first);
            ub = std::min(ub, p->second);
            ut = std::max(ut, p->second);
        }
        if (mapped && !bounded) bounded.emplace(api, text.handle);
        std::string context = mapped ? collapse_spaces((*bounded)(ul, ut, ur, ub)) : std::string{};
        hits.push_back(Hit{std::move(context), FracRect{x0, y0, x1 - x0, y1 - y0}, page_number});
    }
    return hits;
}

// Lists the text of the page rectangle by rectangle, in PDFium's order. Rectangles outside the
// region or holding only space are passed over before the limit counts them.
std::vector<TextRun> text_runs(const LoadedPage& page, std::optional<FracRect> region, std::size_t limit) {
    std::vector<TextRun> runs;
    if (limit == 0) return runs;
    const auto& api = page.api();
    TextPage text{api, api.call(api.FPDFText_LoadPage, page.get())};
    if (!text.handle) return runs;
    auto affine = vectors::PageAffine::for_page(page);
    if (!affine) return runs;

    const int n = api.call(api.FPDFText_CountChars, text.handle);
    if (n <= 0) return runs;
    const int rects = api.call(api.FPDFText_CountRects, text.handle, 0, n);
    if (rects <= 0) return runs;
    detail::BoundedText bounded(api, text.handle);
    for (int i = 0; i < rects && runs.size() < limit; ++i) {
        double l = 0, t = 0, r = 0, b = 0;
        if (!api.call(api.FPDFText_GetRect, text.handle, i, &l, &t, &r, &b)) continue;
        auto [ax, ay] = affine->map(l, t);
        auto [bx, by] = affine->map(r, b);
        FracRect rect{std::min(ax, bx), std::min(ay, by), std::abs(ax - bx), std::abs(ay - by)};
        if (region) {
            // The centre decides, so a run belongs to the region even if it sticks out: one from
            // 0.10 to 0.30 has its centre at 0.20 and is kept by a region ending at 0.25.
            const double cx = rect.x + rect.w / 2, cy = rect.y + rect.h / 2;
            if (!(region->x <= cx && cx <= region->x + region->w && region->y <= cy && cy <= region->y + region->h))
                continue;
        }
        auto words = trim(bounded(l, t, r, b));
        if (words.empty()) continue;
        runs.push_back(TextRun{std::move(words), rect});
    }
    return runs;
}

}  // namespace plenk::search

namespace plenk {

// Only a page that fails to load is reported as an error; the loaded page is held until the search
// has returned.
std::expected<std::vector<search::Hit>, PdfError> Drawing::search_page(std::uint32_t page, std::string_view query,
                                                                       bool match_case, bool whole_words,
                                                                       std::size_t limit) const {
    auto loaded = load_page(page);
    if (!loaded) return std::unexpected(loaded.error());
    return search::search_page(*loaded, page, query, match_case, whole_words, limit);
}

std::expected<std::vector<search::TextRun>, PdfError> Drawing::text_runs(std::uint32_t page,
                                                                         std::optional<FracRect> region,
                                                                         std::size_t limit) const {
    auto loaded = load_page(page);
    if (!loaded) return std::unexpected(loaded.error());
    return search::text_runs(*loaded, region, limit);
}

}  // namespace plenk
