#include "pdf/search.hpp"

#include "core/utf8.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "pdf/vectors.hpp"

namespace plenk::search {

namespace detail {

std::u16string pdfium_bounded_text(const Pdfium& api, fpdf::FPDF_TEXTPAGE text, double left, double top, double right,
                                   double bottom) {
    std::lock_guard guard(Pdfium::lock());
    int need = api.FPDFText_GetBoundedText(text, left, top, right, bottom, nullptr, 0);
    if (need <= 0) return {};
    std::u16string buf(static_cast<std::size_t>(need) + 1, u'\0');
    int got = api.FPDFText_GetBoundedText(text, left, top, right, bottom, reinterpret_cast<unsigned short*>(buf.data()),
                                          static_cast<int>(buf.size()));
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

template <class Char>
bool overlaps(const Char& c, float l, float b, float r, float t) {
    return std::max(c.l, l) < std::min(c.r, r) && std::max(c.b, b) < std::min(c.t, t);
}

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
        chars_.push_back(Char{static_cast<float>(l), static_cast<float>(b), static_cast<float>(r),
                              static_cast<float>(t), static_cast<float>(oy), u});
        nonblank_before_.push_back(nonblank_before_.back() + (u != U' ' ? 1 : 0));
    }
    if (exact_) build_grid();
}

std::u16string BoundedText::operator()(double left, double top, double right, double bottom) {
    const auto l = static_cast<float>(left), t = static_cast<float>(top), r = static_cast<float>(right),
               b = static_cast<float>(bottom);
    if (!exact_ || !(l <= r && b <= t)) return pdfium_bounded_text(api_, text_, left, top, right, bottom);
    collect(l, b, r, t);
    return replay();
}

std::pair<int, int> BoundedText::cell_of(float x, float y) const {
    auto index = [](double v, int cells) {
        return static_cast<int>(std::clamp(std::floor(v), 0.0, static_cast<double>(cells - 1)));
    };
    return {index((double(x) - x0_) / cell_w_, cols_), index((double(y) - y0_) / cell_h_, rows_)};
}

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
    const int side = static_cast<int>(std::clamp(std::ceil(std::sqrt(double(chars_.size()) / 2)), 1.0, 1024.0));
    cols_ = rows_ = side;
    x0_ = x0;
    y0_ = y0;
    cell_w_ = std::max((x1 - x0) / side, 1e-6);
    cell_h_ = std::max((y1 - y0) / side, 1e-6);

    // Cell lists in one array: count, turn the counts into starts, fill.
    std::vector<std::uint32_t> start(static_cast<std::size_t>(cols_) * rows_ + 1, 0);
    auto for_cells = [&](const Char& c, auto&& fn) {
        auto [c0, r0] = cell_of(c.l, c.b);
        auto [c1, r1] = cell_of(c.r, c.t);
        if (std::size_t(c1 - c0 + 1) * std::size_t(r1 - r0 + 1) > kWide) return false;
        for (int row = r0; row <= r1; ++row)
            for (int col = c0; col <= c1; ++col) fn(static_cast<std::size_t>(row) * cols_ + col);
        return true;
    };
    for (std::uint32_t i = 0; i < chars_.size(); ++i)
        if (has_area(chars_[i]) && !for_cells(chars_[i], [&](std::size_t cell) { ++start[cell + 1]; }))
            wide_.push_back(i);
    for (std::size_t k = 1; k < start.size(); ++k) start[k] += start[k - 1];
    cell_start_ = start;
    cell_chars_.resize(start.back());
    for (std::uint32_t i = 0; i < chars_.size(); ++i)
        if (has_area(chars_[i])) for_cells(chars_[i], [&](std::size_t cell) { cell_chars_[start[cell]++] = i; });
    seen_.assign(chars_.size(), 0);
}

void BoundedText::collect(float l, float b, float r, float t) {
    hits_.clear();
    if (cols_ == 0) return;
    auto [c0, r0] = cell_of(l, b);
    auto [c1, r1] = cell_of(r, t);
    if (std::size_t(c1 - c0 + 1) * std::size_t(r1 - r0 + 1) > chars_.size()) {
        for (std::uint32_t i = 0; i < chars_.size(); ++i)
            if (overlaps(chars_[i], l, b, r, t)) hits_.push_back(i);
        return;
    }
    if (++epoch_ == 0) {
        std::fill(seen_.begin(), seen_.end(), 0);
        epoch_ = 1;
    }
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
    std::sort(hits_.begin(), hits_.end());
}

std::u16string BoundedText::replay() const {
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
        if (std::fabs(line_y - c.baseline) > 0 && !after_hit && line_break) {
            line_y = c.baseline;
            if (!out.empty()) out += u"\r\n";
        }
        after_hit = true;
        line_break = false;
        append(out, c.code);
        next = i + 1;
    }
    if (after_hit && next < chars_.size() && chars_[next].code == U' ') out += u' ';
    return out;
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

struct Search {
    const Pdfium& api;
    fpdf::FPDF_SCHHANDLE handle;
    ~Search() {
        if (handle) api.call(api.FPDFText_FindClose, handle);
    }
};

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

std::string trim(const std::u16string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && utf8::is_space(s[b])) ++b;
    while (e > b && utf8::is_space(s[e - 1])) --e;
    return plenk::detail::utf16_to_utf8(std::u16string_view(s).substr(b, e - b));
}

}  // namespace

std::vector<Hit> search_page(const LoadedPage& page, std::uint32_t page_number, std::string_view query,
                             bool match_case, bool whole_words, std::size_t limit) {
    std::vector<Hit> hits;
    if (query.empty() || limit == 0) return hits;
    const auto& api = page.api();
    TextPage text{api, api.call(api.FPDFText_LoadPage, page.get())};
    if (!text.handle) return hits;
    auto affine = vectors::PageAffine::for_page(page);
    if (!affine) return hits;

    auto wide = plenk::detail::utf8_to_utf16z(query);
    unsigned long flags = (match_case ? fpdf::MATCHCASE : 0) | (whole_words ? fpdf::MATCHWHOLEWORD : 0);
    Search find{api, api.call(api.FPDFText_FindStart, text.handle,
                              reinterpret_cast<fpdf::FPDF_WIDESTRING>(wide.data()), flags, 0)};
    if (!find.handle) return hits;
    std::optional<detail::BoundedText> bounded;  // read at the first hit

    while (hits.size() < limit && api.call(api.FPDFText_FindNext, find.handle)) {
        const int start = api.call(api.FPDFText_GetSchResultIndex, find.handle);
        const int count = api.call(api.FPDFText_GetSchCount, find.handle);
        const int rects = api.call(api.FPDFText_CountRects, text.handle, start, count);
        if (rects <= 0) continue;
        double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
        for (int i = 0; i < rects; ++i) {
            double l = 0, t = 0, r = 0, b = 0;
            if (!api.call(api.FPDFText_GetRect, text.handle, i, &l, &t, &r, &b)) continue;
            for (auto [u, v] : {std::pair{l, t}, std::pair{r, b}}) {
                auto [fx, fy] = affine->map(u, v);
                x0 = std::min(x0, fx);
                y0 = std::min(y0, fy);
                x1 = std::max(x1, fx);
                y1 = std::max(y1, fy);
            }
        }
        if (x0 > x1) continue;

        // The words around the hit: widen it across the page as displayed, then take the text in the matching
        // part of user space (through the inverse map, so rotated and cropped pages read the right place).
        const double m = 1.5 * (x1 - x0) + 0.02;
        const double left = std::max(x0 - m, 0.0), right = std::min(x1 + m, 1.0);
        double ul = 1e300, ub = 1e300, ur = -1e300, ut = -1e300;
        bool mapped = true;
        for (auto [fx, fy] : std::array{std::pair{left, y0}, std::pair{right, y0}, std::pair{left, y1},
                                        std::pair{right, y1}}) {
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
