#include "pdf/search.hpp"

#include "core/utf8.hpp"

#include <algorithm>
#include <array>

#include "pdf/vectors.hpp"

namespace plenk::search {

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

// The text PDFium finds inside a rectangle of user space, as UTF-16 without the terminating zero.
std::u16string bounded_text(const Pdfium& api, fpdf::FPDF_TEXTPAGE text, double left, double top, double right,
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
    return detail::utf16_to_utf8(out);
}

std::string trim(const std::u16string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && utf8::is_space(s[b])) ++b;
    while (e > b && utf8::is_space(s[e - 1])) --e;
    return detail::utf16_to_utf8(std::u16string_view(s).substr(b, e - b));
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

    auto wide = detail::utf8_to_utf16z(query);
    unsigned long flags = (match_case ? fpdf::MATCHCASE : 0) | (whole_words ? fpdf::MATCHWHOLEWORD : 0);
    Search find{api, api.call(api.FPDFText_FindStart, text.handle,
                              reinterpret_cast<fpdf::FPDF_WIDESTRING>(wide.data()), flags, 0)};
    if (!find.handle) return hits;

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
        std::string context = mapped ? collapse_spaces(bounded_text(api, text.handle, ul, ut, ur, ub)) : std::string{};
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
        auto words = trim(bounded_text(api, text.handle, l, t, r, b));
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
