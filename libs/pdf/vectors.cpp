/*
 * Flattens a page's stroked paths into straight segments in page fractions. `Drawing::segments`
 * loads the page and passes it to `page_segments`, which measures the page's affine map once and
 * walks the top-level objects. `collect` descends into forms, combining their matrices on the way
 * down, and `collect_path` turns lines, curves and closings into segments. They all append to one
 * output vector, whose size also decides when the walk stops.
 */
#include "pdf/vectors.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

namespace plenk::vectors {

// Finds the map by sending three user-space points through PDFium: the origin and one point 1000
// units along each axis. The differences, divided by 1000, are the steps per point. On an
// unrotated, uncropped page 500 points wide, (1000, 0) lands at pixel 2,000,000, which is fraction
// 2, so `dx.first` is 0.002.
std::expected<PageAffine, std::string> PageAffine::for_page(const LoadedPage& page) {
    constexpr int kDevice = 1'000'000;
    const auto& api = page.api();
    // The map is measured over 1000 points of a page drawn a million device pixels wide: on a page larger than
    // kMaxSide that span covers too few pixels to place anything to a thousandth of the page.
    const double width = api.call(api.FPDF_GetPageWidthF, page.get());
    const double height = api.call(api.FPDF_GetPageHeightF, page.get());
    // The negated form also refuses a NaN size, which `width > kMaxSide` would let through.
    if (!(width <= kMaxSide && height <= kMaxSide))
        return std::unexpected(fmt::format("the page is {:.1f} × {:.1f} in, too large to map (at most {:.0f} in a side)",
                                           width / 72, height / 72, kMaxSide / 72));
    std::array<std::pair<int, int>, 3> p{};
    const std::array<std::pair<double, double>, 3> user{{{0, 0}, {1000, 0}, {0, 1000}}};
    for (std::size_t i = 0; i < 3; ++i) {
        if (!api.call(api.FPDF_PageToDevice, page.get(), 0, 0, kDevice, kDevice, 0, user[i].first, user[i].second,
                      &p[i].first, &p[i].second))
            return std::unexpected(std::string("cannot map the page to device space"));
    }
    auto frac = [&](std::size_t i) {
        return std::pair{p[i].first / static_cast<double>(kDevice), p[i].second / static_cast<double>(kDevice)};
    };
    PageAffine a;
    a.origin = frac(0);
    auto [x1, y1] = frac(1);
    auto [x2, y2] = frac(2);
    a.dx = {(x1 - a.origin.first) / 1000, (y1 - a.origin.second) / 1000};
    a.dy = {(x2 - a.origin.first) / 1000, (y2 - a.origin.second) / 1000};
    return a;
}

// Inverts the 2×2 part by Cramer's rule after subtracting the origin. The determinant is zero when
// `dx` and `dy` are parallel, and then no single point can be given.
std::optional<std::pair<double, double>> PageAffine::unmap(double x, double y) const {
    const double det = dx.first * dy.second - dy.first * dx.second;
    if (det == 0 || !std::isfinite(det)) return std::nullopt;
    const double rx = x - origin.first, ry = y - origin.second;
    return std::pair{(rx * dy.second - ry * dy.first) / det, (dx.first * ry - dx.second * rx) / det};
}

namespace {

// The object's own matrix applies first and the parent's second; swapping them would misplace
// anything inside a scaled or rotated form. An absent parent means the object sits directly on the
// page.
std::optional<Matrix> object_matrix(const Pdfium& api, fpdf::FPDF_PAGEOBJECT object,
                                    const std::optional<Matrix>& parent) {
    fpdf::FS_MATRIX m{};
    if (!api.call(api.FPDFPageObj_GetMatrix, object, &m)) return std::nullopt;
    Matrix own{m.a, m.b, m.c, m.d, m.e, m.f};
    return parent ? own.then(*parent) : own;
}

struct Emitter {
    const PageAffine& affine;
    std::vector<Segment>& out;
    void line(std::pair<double, double> from, std::pair<double, double> to) {
        auto [x1, y1] = affine.map(from.first, from.second);
        auto [x2, y2] = affine.map(to.first, to.second);
        // Pieces that map to a single point are dropped, such as the closing line of a subpath
        // that already ends at its start.
        if (x1 == x2 && y1 == y2) return;
        out.push_back({x1, y1, x2, y2});
    }
};

double distance(std::pair<double, double> a, std::pair<double, double> b) {
    return std::hypot(b.first - a.first, b.second - a.second);
}

void collect_path(const Pdfium& api, fpdf::FPDF_PAGEOBJECT path, const std::optional<Matrix>& parent,
                  const PageAffine& affine, std::vector<Segment>& out) {
    int fill = 0;
    fpdf::FPDF_BOOL stroke = 1;
    // A path is skipped only when its draw mode was read and has no stroke; if the read fails, it
    // is kept.
    if (api.call(api.FPDFPath_GetDrawMode, path, &fill, &stroke) && !stroke) return;
    auto m = object_matrix(api, path, parent);
    if (!m) return;

    Emitter emit{affine, out};
    using Pt = std::pair<double, double>;
    std::optional<Pt> current, start;
    // PDFium reports a curve as three consecutive Bézier points, two controls and the end, so they
    // are gathered here until the third arrives.
    std::array<Pt, 3> controls{};
    std::size_t n_controls = 0;

    const int count = api.call(api.FPDFPath_CountSegments, path);
    for (int i = 0; i < count; ++i) {
        auto* seg = api.call(api.FPDFPath_GetPathSegment, path, i);
        if (!seg) continue;
        float fx = 0, fy = 0;
        api.call(api.FPDFPathSegment_GetPoint, seg, &fx, &fy);
        // Transforming before flattening means curve lengths are measured at the size the page
        // shows, with form scaling included.
        const Pt p = m->apply(fx, fy);
        switch (api.call(api.FPDFPathSegment_GetType, seg)) {
        case fpdf::SEGMENT_MOVETO:
            n_controls = 0;
            current = p;
            start = p;
            break;
        case fpdf::SEGMENT_LINETO:
            if (current) emit.line(*current, p);
            current = p;
            break;
        case fpdf::SEGMENT_BEZIERTO:
            controls[n_controls++] = p;
            if (n_controls == 3) {
                if (current) {
                    const Pt p0 = *current, c1 = controls[0], c2 = controls[1], end = controls[2];
                    // The control polygon is never shorter than the curve, so this gives about one
                    // piece per 4 units of length: 100 units make 25 pieces, 10 make 3, and 300
                    // would make 75 but are held to 64.
                    const double length = distance(p0, c1) + distance(c1, c2) + distance(c2, end);
                    // Clamped before the conversion: a huge curve's count can exceed any int.
                    const double wanted = std::ceil(length * 0.25);
                    // A NaN length fails both comparisons and gives 2 pieces, so it never reaches
                    // the cast.
                    const int pieces = wanted >= 64 ? 64 : wanted > 2 ? static_cast<int>(wanted) : 2;
                    Pt prev = p0;
                    for (int k = 1; k <= pieces; ++k) {
                        // The last step has t = 1 exactly, so the curve finishes on its end point
                        // and the next segment joins without a gap.
                        const double t = static_cast<double>(k) / pieces, s = 1 - t;
                        const double w0 = s * s * s, w1 = 3 * s * s * t, w2 = 3 * s * t * t, w3 = t * t * t;
                        const Pt q{w0 * p0.first + w1 * c1.first + w2 * c2.first + w3 * end.first,
                                   w0 * p0.second + w1 * c1.second + w2 * c2.second + w3 * end.second};
                        emit.line(prev, q);
                        prev = q;
                    }
                }
                current = controls[2];
                n_controls = 0;
            }
            break;
        default:
            break;
        }
        // The close flag comes with a subpath's last point, so it is handled after that point's
        // own line or curve is emitted. The pen then returns to the start.
        if (api.call(api.FPDFPathSegment_GetClose, seg) && current && start) {
            emit.line(*current, *start);
            current = start;
        }
    }
}

}  // namespace

void collect(const Pdfium& api, fpdf::FPDF_PAGEOBJECT object, const std::optional<Matrix>& parent,
             const PageAffine& affine, std::vector<Segment>& out, std::uint32_t depth) {
    switch (api.call(api.FPDFPageObj_GetType, object)) {
    case fpdf::PAGEOBJ_PATH:
        collect_path(api, object, parent, affine, out);
        break;
    case fpdf::PAGEOBJ_FORM: {
        // Top-level objects have depth 0, so forms at depths 0 to 7 are entered. Paths at depth 8
        // are still read, but a form there is not.
        if (depth >= kMaxFormDepth) return;
        auto m = object_matrix(api, object, parent);
        if (!m) return;
        const int count = api.call(api.FPDFFormObj_CountObjects, object);
        for (int i = 0; i < count; ++i) {
            auto* child = api.call(api.FPDFFormObj_GetObject, object, static_cast<unsigned long>(i));
            if (child) collect(api, child, m, affine, out, depth + 1);
            // Tested after each child, so the total can pass the limit by what the last path
            // added. Each enclosing loop makes the same test, which unwinds the whole nesting.
            if (out.size() >= kMaxSegments) return;
        }
        break;
    }
    default:
        break;
    }
}

std::expected<std::vector<Segment>, std::string> page_segments(const LoadedPage& page) {
    auto affine = PageAffine::for_page(page);
    if (!affine) return std::unexpected(affine.error());
    const auto& api = page.api();
    std::vector<Segment> out;
    const int count = api.call(api.FPDFPage_CountObjects, page.get());
    for (int i = 0; i < count; ++i) {
        auto* object = api.call(api.FPDFPage_GetObject, page.get(), i);
        if (object) collect(api, object, std::nullopt, *affine, out, 0);
        // Reaching the limit is not an error: the segments gathered so far are returned as a
        // normal result.
        if (out.size() >= kMaxSegments) break;
    }
    return out;
}

}  // namespace plenk::vectors

namespace plenk {

std::expected<std::vector<vectors::Segment>, PdfError> Drawing::segments(std::uint32_t page) const {
    auto loaded = load_page(page);
    if (!loaded) return std::unexpected(loaded.error());
    auto segs = vectors::page_segments(*loaded);
    // A load error is passed on unchanged, while the mapping's plain text is wrapped as a
    // `PdfError::Pdfium`.
    if (!segs) return std::unexpected(PdfError::Pdfium{segs.error()});
    return std::move(*segs);
}

}  // namespace plenk
