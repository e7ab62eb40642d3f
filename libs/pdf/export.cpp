#include "pdf/export.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/normalize.hpp"
#include "core/numbering.hpp"
#include "core/safe_file.hpp"
#include "core/sidecar.hpp"
#include "core/units.hpp"
#include "pdf/lib.hpp"
#include "pdf/paint.hpp"
#include "pdf/tools.hpp"
#include "pdf/vectors.hpp"

namespace plenk::pdf_export {

namespace {

struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

Rgba color_of(std::string_view text, std::uint8_t alpha) {
    const paint::Rgb c = paint::parse_color(text);
    return {paint::red(c), paint::green(c), paint::blue(c), alpha};
}

std::uint8_t alpha_of(double opacity) {
    if (!(opacity > 0)) return 0;  // also NaN
    return static_cast<std::uint8_t>(std::min(std::floor(std::min(opacity, 1.0) * 255.0), 255.0));
}

struct Stroke {
    Rgba color;
    float width = 1;
};

struct Dash {
    float on = 0, off = 0;
};

// The PDFium functions that only the export uses, resolved once from the bound library.
struct ExportApi {
    using Doc = fpdf::FPDF_DOCUMENT;
    using Obj = fpdf::FPDF_PAGEOBJECT;
    using Font = void*;
    Font (*LoadStandardFont)(Doc, fpdf::FPDF_BYTESTRING) = nullptr;
    void (*FontClose)(Font) = nullptr;
    Obj (*CreateNewPath)(float, float) = nullptr;
    fpdf::FPDF_BOOL (*PathLineTo)(Obj, float, float) = nullptr;
    fpdf::FPDF_BOOL (*PathClose)(Obj) = nullptr;
    fpdf::FPDF_BOOL (*PathSetDrawMode)(Obj, int, fpdf::FPDF_BOOL) = nullptr;
    fpdf::FPDF_BOOL (*SetStrokeColor)(Obj, unsigned, unsigned, unsigned, unsigned) = nullptr;
    fpdf::FPDF_BOOL (*SetStrokeWidth)(Obj, float) = nullptr;
    fpdf::FPDF_BOOL (*SetFillColor)(Obj, unsigned, unsigned, unsigned, unsigned) = nullptr;
    fpdf::FPDF_BOOL (*SetDashArray)(Obj, const float*, std::size_t, float) = nullptr;
    void (*InsertObject)(fpdf::FPDF_PAGE, Obj) = nullptr;
    void (*DestroyObject)(Obj) = nullptr;
    fpdf::FPDF_BOOL (*GenerateContent)(fpdf::FPDF_PAGE) = nullptr;
    Obj (*CreateTextObj)(Doc, Font, float) = nullptr;
    fpdf::FPDF_BOOL (*TextSetText)(Obj, fpdf::FPDF_WIDESTRING) = nullptr;
    void (*Transform)(Obj, double, double, double, double, double, double) = nullptr;

    static std::expected<ExportApi, PdfError> bind(const Pdfium& api) {
        ExportApi e;
        bool ok = true;
        auto get = [&](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(api.raw_symbol(name));
            ok = ok && fn != nullptr;
        };
        get(e.LoadStandardFont, "FPDFText_LoadStandardFont");
        get(e.FontClose, "FPDFFont_Close");
        get(e.CreateNewPath, "FPDFPageObj_CreateNewPath");
        get(e.PathLineTo, "FPDFPath_LineTo");
        get(e.PathClose, "FPDFPath_Close");
        get(e.PathSetDrawMode, "FPDFPath_SetDrawMode");
        get(e.SetStrokeColor, "FPDFPageObj_SetStrokeColor");
        get(e.SetStrokeWidth, "FPDFPageObj_SetStrokeWidth");
        get(e.SetFillColor, "FPDFPageObj_SetFillColor");
        get(e.SetDashArray, "FPDFPageObj_SetDashArray");
        get(e.InsertObject, "FPDFPage_InsertObject");
        get(e.DestroyObject, "FPDFPageObj_Destroy");
        get(e.GenerateContent, "FPDFPage_GenerateContent");
        get(e.CreateTextObj, "FPDFPageObj_CreateTextObj");
        get(e.TextSetText, "FPDFText_SetText");
        get(e.Transform, "FPDFPageObj_Transform");
        if (!ok) return std::unexpected(PdfError::Pdfium{"the PDF engine lacks the functions to draw on pages"});
        return e;
    }
};

constexpr int kFillAlternate = 1;  // even-odd

PdfError drawing_failed(std::string_view what) { return PdfError::Pdfium{fmt::format("cannot {}", what)}; }

// The drawing context of one page.
class Painter {
public:
    Painter(const Pdfium& api, const ExportApi& ex, fpdf::FPDF_DOCUMENT doc, fpdf::FPDF_PAGE page, void* font,
            const vectors::PageAffine& affine, double width_pt, double height_pt)
        : api_(api), ex_(ex), doc_(doc), page_(page), font_(font) {
        const double ox = affine.origin.first, oy = affine.origin.second;
        const double a = affine.dx.first, b = affine.dy.first, c = affine.dx.second, d = affine.dy.second;
        const double det = a * d - b * c;
        m00 = d / det;
        m10 = -b / det;
        m01 = -c / det;
        m11 = a / det;
        tx = -(m00 * ox + m10 * oy);
        ty = -(m01 * ox + m11 * oy);
        wd = std::hypot(m00, m01);
        aspect = height_pt / width_pt;
    }

    bool usable() const {
        return std::isfinite(m00) && std::isfinite(m01) && std::isfinite(m10) && std::isfinite(m11) &&
               std::isfinite(tx) && std::isfinite(ty) && wd > 0 && std::isfinite(aspect) && aspect > 0;
    }

    // Distances in points converted to page fractions.
    double across(double pt) const { return pt / wd; }
    double down(double pt) const { return pt / (wd * aspect); }
    double A() const { return aspect; }

    std::expected<void, PdfError> shape(const std::vector<Point>& points, bool close, std::optional<Stroke> stroke,
                                        std::optional<Rgba> fill, std::optional<Dash> dash);
    std::expected<void, PdfError> text(std::string_view text, Rgba color, Point anchor, double size);

private:
    std::pair<float, float> user(const Point& p) const {
        return {static_cast<float>(tx + m00 * p.x + m10 * p.y), static_cast<float>(ty + m01 * p.x + m11 * p.y)};
    }
    // Inserts the object into the page, or destroys it when building it failed.
    std::expected<void, PdfError> insert(fpdf::FPDF_PAGEOBJECT obj, bool ok, std::string_view what) {
        if (!ok) {
            api_.call(ex_.DestroyObject, obj);
            return std::unexpected(drawing_failed(what));
        }
        api_.call(ex_.InsertObject, page_, obj);
        return {};
    }

    const Pdfium& api_;
    const ExportApi& ex_;
    fpdf::FPDF_DOCUMENT doc_;
    fpdf::FPDF_PAGE page_;
    void* font_;
    double m00 = 1, m01 = 0, m10 = 0, m11 = 1, tx = 0, ty = 0, wd = 1, aspect = 1;
};

std::expected<void, PdfError> Painter::shape(const std::vector<Point>& points, bool close, std::optional<Stroke> stroke,
                                             std::optional<Rgba> fill, std::optional<Dash> dash) {
    if (points.size() < 2) return {};
    auto [x0, y0] = user(points[0]);
    fpdf::FPDF_PAGEOBJECT obj = api_.call(ex_.CreateNewPath, x0, y0);
    if (!obj) return std::unexpected(drawing_failed("create a path"));
    bool ok = true;
    if (stroke) {
        ok = ok && api_.call(ex_.SetStrokeColor, obj, unsigned{stroke->color.r}, unsigned{stroke->color.g},
                             unsigned{stroke->color.b}, unsigned{stroke->color.a});
        ok = ok && api_.call(ex_.SetStrokeWidth, obj, stroke->width);
    }
    if (fill)
        ok = ok && api_.call(ex_.SetFillColor, obj, unsigned{fill->r}, unsigned{fill->g}, unsigned{fill->b},
                             unsigned{fill->a});
    for (std::size_t i = 1; ok && i < points.size(); ++i) {
        auto [x, y] = user(points[i]);
        ok = api_.call(ex_.PathLineTo, obj, x, y);
    }
    if (ok && close) ok = api_.call(ex_.PathClose, obj);
    if (ok) ok = api_.call(ex_.PathSetDrawMode, obj, fill ? kFillAlternate : 0, fpdf::FPDF_BOOL{stroke ? 1 : 0});
    if (ok && dash && stroke) {
        const float arr[2] = {dash->on * stroke->width, dash->off * stroke->width};
        ok = api_.call(ex_.SetDashArray, obj, arr, std::size_t{2}, 0.0f);
    }
    return insert(obj, ok, "draw a path");
}

std::expected<void, PdfError> Painter::text(std::string_view text, Rgba color, Point anchor, double size) {
    fpdf::FPDF_PAGEOBJECT obj = api_.call(ex_.CreateTextObj, doc_, font_, static_cast<float>(size));
    if (!obj) return std::unexpected(drawing_failed("create a text"));
    const auto utf16 = detail::utf8_to_utf16z(text);
    bool ok = api_.call(ex_.TextSetText, obj, reinterpret_cast<fpdf::FPDF_WIDESTRING>(utf16.data()));
    ok = ok && api_.call(ex_.SetFillColor, obj, unsigned{color.r}, unsigned{color.g}, unsigned{color.b}, 255u);
    if (ok) {
        // Upright as the page is displayed, with the anchor as the text's top-left corner.
        const double angle = std::atan2(m01, m00);
        api_.call(ex_.Transform, obj, std::cos(angle), std::sin(angle), -std::sin(angle), std::cos(angle), 0.0, 0.0);
        const double down_len = std::max(std::hypot(m10, m11), 0.000000001);
        const double x = tx + m00 * anchor.x + m10 * anchor.y + m10 * (0.8 * size / down_len);
        const double y = ty + m01 * anchor.x + m11 * anchor.y + m11 * (0.8 * size / down_len);
        api_.call(ex_.Transform, obj, 1.0, 0.0, 0.0, 1.0, x, y);
    }
    return insert(obj, ok, "draw a text");
}

std::vector<Point> rect_of(const Point& a, const Point& b) { return {{a.x, a.y}, {b.x, a.y}, {b.x, b.y}, {a.x, b.y}}; }

std::vector<Point> cloud_outline(const std::vector<Point>& poly, double A) {
    double s = 0;
    const std::size_t n = poly.size();
    for (std::size_t i = 0; i < n; ++i) {
        const Point& p = poly[i];
        const Point& q = poly[(i + 1) % n];
        s += p.x * q.y - p.y * q.x;
    }
    const double sign = s < 0 ? 1.0 : -1.0;
    std::vector<Point> out;
    for (std::size_t i = 0; i < n; ++i) {
        const Point& p = poly[i];
        const Point& q = poly[(i + 1) % n];
        const double dx = q.x - p.x, dy = q.y - p.y;
        const double len = std::max(std::hypot(dx, A * dy), 0.000000001);
        // One scallop about every 0.6 % of the page width; a repaired takeoff keeps this small.
        const double k = std::min(std::max(std::ceil(len / 0.006), 1.0), 10000.0);
        const double nx = sign * (-A * dy / len), ny = sign * (dx / (len * A));
        for (double j = 0; j < k; ++j)
            for (int m = 0; m < 8; ++m) {
                const double t = (j + m / 8.0) / k;
                const double bump = 0.45 * (len / k) * std::sin(std::numbers::pi * m / 8.0);
                out.push_back({p.x + dx * t + nx * bump, p.y + dy * t + ny * bump});
            }
    }
    return out;
}

std::expected<void, PdfError> draw_annotation(Painter& painter, const Annotation& an) {
    const auto& st = an.style;
    // A negative or unusable width (the takeoff file allows one) is drawn as the thinnest line rather than making
    // the PDF engine refuse the path and the whole export fail.
    const float width = std::isfinite(st.width) && st.width > 0 ? static_cast<float>(st.width) : 0.0f;
    const Stroke stroke{color_of(st.stroke, alpha_of(st.opacity)), width};
    std::optional<Rgba> fill;
    if (st.fill) fill = color_of(*st.fill, alpha_of(st.opacity * 0.5));
    std::optional<Dash> dash;
    if (st.line_style == LineStyle::Dashed) dash = Dash{4, 3};
    if (st.line_style == LineStyle::Dotted) dash = Dash{0.5f, 2};
    const Rgba white_box{255, 255, 255, 229};
    const auto& pts = an.points;
    const bool two = pts.size() >= 2;
    std::expected<void, PdfError> r;

    switch (an.kind) {
    case AnnotationKind::Text:
    case AnnotationKind::Callout:
        if (!two) break;
        r = painter.shape(rect_of(pts[0], pts[1]), true, stroke, white_box, std::nullopt);
        if (r && an.kind == AnnotationKind::Callout && pts.size() >= 3) {
            const Point tip = pts[2];
            const Point start{std::clamp(tip.x, std::min(pts[0].x, pts[1].x), std::max(pts[0].x, pts[1].x)),
                              std::clamp(tip.y, std::min(pts[0].y, pts[1].y), std::max(pts[0].y, pts[1].y))};
            r = painter.shape({start, tip}, false, stroke, std::nullopt, std::nullopt);
        }
        break;
    case AnnotationKind::Cloud:
        if (pts.size() < 2) break;
        r = painter.shape(cloud_outline(pts.size() == 2 ? rect_of(pts[0], pts[1]) : pts, painter.A()), true, stroke,
                          fill, std::nullopt);
        break;
    case AnnotationKind::Rectangle:
    case AnnotationKind::Stamp:
        if (two) r = painter.shape(rect_of(pts[0], pts[1]), true, stroke, fill, dash);
        break;
    case AnnotationKind::Ellipse: {
        if (!two) break;
        const double cx = (pts[0].x + pts[1].x) / 2, cy = (pts[0].y + pts[1].y) / 2;
        const double rx = std::abs(pts[0].x - pts[1].x) / 2, ry = std::abs(pts[0].y - pts[1].y) / 2;
        std::vector<Point> ring;
        for (int i = 0; i < 64; ++i) {
            const double t = 2 * std::numbers::pi * i / 64;
            ring.push_back({cx + rx * std::cos(t), cy + ry * std::sin(t)});
        }
        r = painter.shape(ring, true, stroke, fill, dash);
        break;
    }
    case AnnotationKind::Polygon: r = painter.shape(pts, true, stroke, fill, dash); break;
    case AnnotationKind::Line:
    case AnnotationKind::Polyline:
    case AnnotationKind::Ink: r = painter.shape(pts, false, stroke, std::nullopt, dash); break;
    case AnnotationKind::Arrow: {
        r = painter.shape(pts, false, stroke, std::nullopt, dash);
        if (!r || !two) break;
        const Point q = pts[pts.size() - 2], t = pts.back();
        const double A = painter.A();
        const double L = painter.across(5 * std::max(st.width, 1.0));
        double ux = t.x - q.x, uy = A * (t.y - q.y);
        const double ulen = std::max(std::hypot(ux, uy), 0.000000001);
        ux /= ulen;
        uy /= ulen;
        const double bx = t.x - L * ux, by = t.y * A - L * uy;  // base centre, y scaled by A
        const Point w1{bx + L / 2 * -uy, (by + L / 2 * ux) / A};
        const Point w2{bx - L / 2 * -uy, (by - L / 2 * ux) / A};
        r = painter.shape({t, w1, w2}, true, std::nullopt, stroke.color, std::nullopt);
        break;
    }
    case AnnotationKind::Highlight:
        if (two) r = painter.shape(rect_of(pts[0], pts[1]), true, std::nullopt, color_of(st.stroke, 89), std::nullopt);
        break;
    }
    if (!r) return r;

    if (an.text && !an.text->empty() && two) {
        const Rgba color = an.kind == AnnotationKind::Stamp ? color_of(st.stroke, 255) : color_of("#141414", 255);
        Point anchor{std::min(pts[0].x, pts[1].x) + painter.across(3), std::min(pts[0].y, pts[1].y) + painter.down(3)};
        for (auto line : paint::text_lines(*an.text)) {
            if (!line.empty()) {
                if (auto t = painter.text(line, color, anchor, st.font_size); !t) return t;
            }
            anchor.y += painter.down(1.25 * st.font_size);
        }
    }
    return {};
}

template <class Numbers>
std::uint32_t number_of(const Numbers& numbers, const std::string& id) {
    auto it = numbers.find(id);
    return it == numbers.end() ? 0u : it->second;
}

}  // namespace

std::expected<std::uint32_t, PdfError> export_flattened(const std::filesystem::path& source,
                                                        const TakeoffData& original,
                                                        const tools::Target& target) {
    tools::Target output = target;
    output.like &= safe_file::mode_of(source);
    // The marked-up copy never replaces the drawing or its takeoff file, however the output is spelled.
    if (auto r = safe_file::check_outputs({output.path}, {source, sidecar::sidecar_path(source)}); !r)
        return std::unexpected(PdfError::Message{r.error()});
    auto drawing = Drawing::open(source);
    if (!drawing) return std::unexpected(drawing.error());
    const Pdfium& api = drawing->api();
    auto ex = ExportApi::bind(api);
    if (!ex) return std::unexpected(ex.error());

    // Draw from a repaired copy: non-finite or far-off coordinates never reach the PDF engine.
    TakeoffData takeoff = original;
    normalize::normalize(takeoff);

    const auto count = static_cast<std::uint32_t>(std::max(drawing->page_count(), 0));
    // The pages that get something drawn, and what each gets, found in one pass over the takeoff.
    using OnPage = std::vector<std::vector<std::size_t>>;  // by page, the items' places in the takeoff
    OnPage annotations_on(std::size_t{count} + 1), measurements_on(std::size_t{count} + 1),
        marks_on(std::size_t{count} + 1);
    const auto note = [&](const auto& items, OnPage& on) {
        for (std::size_t i = 0; i < items.size(); ++i)
            if (items[i].page >= 1 && items[i].page <= count) on[items[i].page].push_back(i);
    };
    note(takeoff.annotations, annotations_on);
    note(takeoff.measurements, measurements_on);
    note(takeoff.marks, marks_on);
    std::vector<std::uint32_t> pages;
    for (std::uint32_t p = 1; p <= count; ++p)
        if (!annotations_on[p].empty() || !measurements_on[p].empty() || !marks_on[p].empty()) pages.push_back(p);
    const fpdf::FPDF_DOCUMENT doc = drawing->raw_document();

    void* font = api.call(ex->LoadStandardFont, doc, "Helvetica-Bold");
    if (!font) return std::unexpected(PdfError::Pdfium{"cannot load the font Helvetica-Bold"});
    struct FontGuard {
        const Pdfium& api;
        const ExportApi& ex;
        void* font;
        ~FontGuard() { api.call(ex.FontClose, font); }
    } font_guard{api, *ex, font};

    const auto mark_numbers = numbering::mark_seq(takeoff.marks);
    const auto measurement_numbers = numbering::measurement_seq(takeoff.measurements);

    std::uint32_t drawn = 0;
    for (const std::uint32_t p : pages) {
        // The PDF engine aborts when it writes a page's content while another object stands in a page's place.
        if (drawn == 0 && !drawing->pages_are_page_objects())
            return std::unexpected(
                PdfError::Message{"the page tree of this PDF holds objects that are not pages: nothing can be drawn"});
        auto page = drawing->load_page(p);
        if (!page) return std::unexpected(PdfError::Pdfium{page.error().message()});
        auto affine = vectors::PageAffine::for_page(*page);
        if (!affine) return std::unexpected(PdfError::Pdfium{affine.error()});
        const double w = api.call(api.FPDF_GetPageWidthF, page->get());
        const double h = api.call(api.FPDF_GetPageHeightF, page->get());
        Painter painter(api, *ex, doc, page->get(), font, *affine, w, h);
        if (!painter.usable()) return std::unexpected(PdfError::Pdfium{fmt::format("cannot map page {}", p)});

        for (const std::size_t i : annotations_on[p])
            if (auto r = draw_annotation(painter, takeoff.annotations[i]); !r) return std::unexpected(r.error());

        for (const std::size_t i : measurements_on[p]) {
            const Measurement& m = takeoff.measurements[i];
            const Category* cat = m.category_id ? takeoff.category(*m.category_id) : nullptr;
            const std::string color_text = m.color ? *m.color : cat ? cat->color : std::string("#22D3EE");
            const Rgba color = color_of(color_text, 255);
            std::expected<void, PdfError> r;
            if (m.type == MeasurementType::Area) {
                Rgba tint = color;
                tint.a = 51;
                r = painter.shape(m.points, true, Stroke{color, 1.5f}, tint, std::nullopt);
                for (const auto& cut : m.cutouts) {
                    if (!r) break;
                    r = painter.shape(cut, true, Stroke{color, 0.8f}, Rgba{255, 255, 255, 229}, Dash{3, 2});
                }
            } else {
                std::vector<Point> pts = m.points;
                if (m.closed && !pts.empty()) pts.push_back(pts.front());
                r = painter.shape(pts, false, Stroke{color, 2}, std::nullopt, std::nullopt);
            }
            if (!r) return std::unexpected(r.error());
            if (m.points.empty()) continue;
            std::string label = std::to_string(number_of(measurement_numbers, m.id));
            if (m.value && m.unit) label += "  " + units::format_quantity(*m.unit, takeoff.display, *m.value);
            const Point anchor{m.points[0].x + painter.across(3), m.points[0].y - painter.down(10)};
            if (auto t = painter.text(label, color, anchor, 7); !t) return std::unexpected(t.error());
        }

        for (const std::size_t i : marks_on[p]) {
            const Mark& m = takeoff.marks[i];
            const Category* cat = m.category_id ? takeoff.category(*m.category_id) : nullptr;
            const Rgba color = color_of(cat ? cat->color : std::string("#22D3EE"), 255);
            Rgba tint = color;
            tint.a = 38;
            auto r = painter.shape(rect_of({m.x, m.y}, {m.x + m.w, m.y + m.h}), true, Stroke{color, 1}, tint,
                                   std::nullopt);
            if (!r) return std::unexpected(r.error());
            const Point anchor{m.x, m.y - painter.down(7)};
            if (auto t = painter.text(std::to_string(number_of(mark_numbers, m.id)), color, anchor, 6); !t)
                return std::unexpected(t.error());
        }

        if (!api.call(ex->GenerateContent, page->get()))
            return std::unexpected(PdfError::Pdfium{fmt::format("cannot write the content of page {}", p)});
        ++drawn;
    }

    // PDFium reads the drawing's file while it writes the copy: a file changed in place meanwhile gives no copy.
    auto intact = [&]() -> std::expected<void, PdfError> {
        if (drawing->intact()) return {};
        return std::unexpected(PdfError::Message{fmt::format(
            "{} was changed by another program while it was read; nothing was written", source.string())});
    };
    if (auto saved = tools::save_atomic(api, doc, output, intact); !saved) return std::unexpected(saved.error());
    return drawn;
}

}  // namespace plenk::pdf_export
