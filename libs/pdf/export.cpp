#include "pdf/export.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <numbers>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/normalize.hpp"
#include "core/numbering.hpp"
#include "core/safe_file.hpp"
#include "core/sidecar.hpp"
#include "core/units.hpp"
#include "pdf/content.hpp"
#include "pdf/cos.hpp"
#include "pdf/crypt.hpp"
#include "pdf/lib.hpp"
#include "pdf/paint.hpp"
#include "pdf/structure.hpp"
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
    fpdf::FPDF_BOOL (*TransFormWithClip)(fpdf::FPDF_PAGE, const fpdf::FS_MATRIX*, const fpdf::FS_RECTF*) = nullptr;
    fpdf::FPDF_BOOL (*GetBounds)(Obj, float*, float*, float*, float*) = nullptr;
    fpdf::FPDF_BOOL (*RemoveObject)(fpdf::FPDF_PAGE, Obj) = nullptr;
    unsigned long (*GetMetaText)(Doc, fpdf::FPDF_BYTESTRING, void*, unsigned long) = nullptr;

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
        get(e.TransFormWithClip, "FPDFPage_TransFormWithClip");
        get(e.GetBounds, "FPDFPageObj_GetBounds");
        get(e.RemoveObject, "FPDFPage_RemoveObject");
        get(e.GetMetaText, "FPDF_GetMetaText");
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

// A blank page in a document of its own that one page's markup is drawn on. PDFium writes a page's content in time
// proportional to the whole document the page is in; written here, each page's markup costs the same however many
// pages the drawing has.
struct Scratch {
    const Pdfium& api;
    const ExportApi& ex;
    fpdf::FPDF_DOCUMENT doc = nullptr;
    fpdf::FPDF_PAGE page = nullptr;
    void* font = nullptr;

    Scratch(const Pdfium& a, const ExportApi& e, double width, double height) : api(a), ex(e) {
        doc = api.call(api.FPDF_CreateNewDocument);
        if (doc) page = api.call(api.FPDFPage_New, doc, 0, width, height);
        if (page) font = api.call(ex.LoadStandardFont, doc, "Helvetica-Bold");
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch() {
        if (font) api.call(ex.FontClose, font);
        if (page) api.call(api.FPDF_ClosePage, page);
        if (doc) api.call(api.FPDF_CloseDocument, doc);
    }
    bool ok() const { return font != nullptr; }

    // The document as PDFium writes it; empty when it can't.
    std::string saved() const { return tools::saved_in_memory(api, doc).value_or(std::string()); }
};

// What the update needs of one drawn page, read from the file before anything is drawn: a page whose parts can't
// all be read gets its markup from PDFium instead.
struct PagePlan {
    structure::PageLeaf leaf;
    std::uint16_t gen = 0;  // the page object's generation, which its replacement keeps
    // The resources the page has (its own, or those of the nearest page-tree node above it that has them) as the
    // page names them (a reference or a dictionary), read, each kind's dictionary read, and every name they use.
    std::optional<cos::Obj> resources_entry;
    cos::Dict resources;
    std::map<std::string, cos::Dict> kinds;
    std::set<std::string> used;
    // The page's content streams, and the box its content is drawn in.
    cos::Array parts;
    cos::Array box;
};

// The value of `key` in the page or, where the page lacks it, in the nearest page-tree node above it that has it.
// Absent when there is none; an error when something on the way can't be read.
cos::Result<std::optional<cos::Obj>> inherited(const cos::CosFile& file, const cos::Dict& page, std::string_view key) {
    const cos::Dict* node = &page;
    std::optional<cos::Dict> above;
    for (std::size_t up = 0; up < structure::kMaxTreeDepth; ++up) {
        if (const cos::Obj* v = node->find(key)) return std::optional<cos::Obj>(*v);
        const cos::Obj* parent = node->find("Parent");
        if (!parent) break;
        auto v = file.resolve(*parent);
        if (!v) return std::unexpected(v.error());
        if (!v->dict()) break;
        above = std::move(*v->dict());
        node = &*above;
    }
    return std::optional<cos::Obj>();
}

// The page's media box as four numbers, lower-left corner first; a box that can't be read gives one far larger
// than any page, so that nothing of the content is cut by it.
cos::Array box_of(const cos::CosFile& file, const cos::Dict& page) {
    const cos::Array fallback{cos::Obj(std::int64_t{-100000}), cos::Obj(std::int64_t{-100000}),
                              cos::Obj(std::int64_t{100000}), cos::Obj(std::int64_t{100000})};
    auto entry = inherited(file, page, "MediaBox");
    if (!entry || !*entry) return fallback;
    auto value = file.resolve(**entry);
    if (!value || !value->array() || value->array()->size() != 4) return fallback;
    double v[4];
    for (std::size_t i = 0; i < 4; ++i) {
        auto item = file.resolve((*value->array())[i]);
        if (!item) return fallback;
        if (auto n = item->as_int()) v[i] = static_cast<double>(*n);
        else if (const double* d = std::get_if<double>(&item->v)) v[i] = *d;
        else return fallback;
        if (!std::isfinite(v[i])) return fallback;
    }
    if (v[0] == v[2] || v[1] == v[3]) return fallback;
    return {cos::Obj(std::min(v[0], v[2])), cos::Obj(std::min(v[1], v[3])), cos::Obj(std::max(v[0], v[2])),
            cos::Obj(std::max(v[1], v[3]))};
}

std::optional<PagePlan> plan_page(const cos::CosFile& file, const structure::PageLeaf& leaf) {
    PagePlan plan{.leaf = leaf, .gen = cos::generation_of(file, leaf.num)};
    const cos::Dict& page = *leaf.dict;
    auto entry = inherited(file, page, "Resources");
    if (!entry) return std::nullopt;
    if (*entry) {
        auto v = file.resolve(**entry);
        if (!v) return std::nullopt;
        if (v->dict()) {
            plan.resources = *v->dict();
            plan.resources_entry = (*entry)->ref() ? **entry : cos::Obj(plan.resources);
        }
    }
    for (const auto& [kind, value] : plan.resources) {
        auto v = file.resolve(value);
        if (!v) return std::nullopt;
        if (!v->dict()) continue;
        for (const auto& e : *v->dict()) plan.used.insert(e.first);
        plan.kinds.emplace(kind, *v->dict());
    }
    if (const cos::Obj* c = page.find("Contents")) {
        if (const cos::Array* direct = c->array()) {
            plan.parts = *direct;
        } else if (c->ref()) {
            auto v = file.get(c->ref()->num);
            if (!v) return std::nullopt;
            if (v->array()) plan.parts = *v->array();
            else if (v->stream()) plan.parts = {*c};
        }
    }
    plan.box = box_of(file, page);
    return plan;
}

// True when a stream names a crypt filter of its own (the identity filter, in practice): its data is not encrypted
// with the file's method.
bool own_crypt_filter(const cos::Dict& dict) {
    const cos::Obj* f = dict.find("Filter");
    if (!f) return false;
    if (const cos::Name* n = f->as_name()) return n->bytes == "Crypt";
    if (const cos::Array* a = f->array())
        return std::ranges::any_of(*a, [](const cos::Obj& e) { return e.as_name() && e.as_name()->bytes == "Crypt"; });
    return false;
}

// The data of stream object `num` as the file holds it, decrypted where the file is encrypted. The reader has
// already found where the data ends (by a length given directly or in another object, or else before the line
// break that precedes "endstream").
std::string stream_data(const cos::CosFile& file, const crypt::Security* security, std::uint32_t num,
                        const cos::Stream& st) {
    std::string raw(file.data()->span(st.start, st.end));
    if (security && !own_crypt_filter(st.dict)) raw = security->stream(num, cos::generation_of(file, num), raw);
    return raw;
}

// Flate-compressed `data` (zlib format).
std::string deflated(std::string_view data) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string out(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                  static_cast<uLong>(data.size()), Z_DEFAULT_COMPRESSION) != Z_OK)
        return {};
    out.resize(size);
    return out;
}

// The markup of the drawn pages, gathered into one update of the drawing's file. Each page's own content becomes a
// form drawn first (a form is read on its own and leaves the state as it found it, whatever its content leaves
// open, and a reader that stops reading it stops only there), then comes the content PDFium wrote for the scratch
// page, in a content stream of its own; the page's resources become a copy of the ones it had with the form and the
// scratch page's resources added under names that it doesn't use yet. The page's own content streams, and every
// object shared with other pages, stay as they are, and nothing but the pages drawn on is written again. In an
// encrypted file, what the update adds is encrypted as the rest of the file.
class PageUpdate {
public:
    PageUpdate(const cos::CosFile& file, std::shared_ptr<const crypt::Security> security)
        : file_(file), security_(std::move(security)) {
        if (const cos::Obj* size = file.trailer().find("Size"))
            next_ = static_cast<std::uint32_t>(std::clamp<std::int64_t>(size->as_number().value_or(1), 1, 1 << 30));
    }

    std::expected<void, PdfError> add(std::uint32_t page_no, const PagePlan& plan, std::string scratch_pdf);

    bool empty() const { return objects_.empty(); }
    // The update's bytes; what was gathered for it is let go.
    std::string take_bytes() {
        std::vector<cos::UpdateObject> objects = std::move(objects_);
        objects_.clear();
        interned_.clear();
        if (security_) return crypt::encrypted_update(file_, std::move(objects), *security_);
        return cos::incremental_update_with_streams(file_, objects);
    }

private:
    static PdfError unreadable(std::uint32_t page_no) {
        return PdfError::Message{fmt::format("cannot add the markup of page {} to the file", page_no)};
    }
    std::uint32_t new_number() {
        // The number of the document information is never taken, even where it names nothing: the trailer would
        // then name the new object.
        const cos::Obj* info = file_.trailer().find("Info");
        while (true) {
            const auto entry = file_.xref_entry(next_);
            if ((!entry || std::holds_alternative<cos::XrefFree>(*entry)) && !(info && info->ref() && info->ref()->num == next_))
                break;
            ++next_;
        }
        return next_++;
    }
    // A new object, or the one made before for the same object.
    std::uint32_t intern(const cos::Obj& obj, std::optional<std::string> data) {
        std::string key;
        cos::write_obj(obj, key);
        if (data) key += "\nstream\n" + *data;
        if (auto it = interned_.find(key); it != interned_.end()) return it->second;
        const std::uint32_t num = new_number();
        objects_.push_back({num, obj, std::move(data)});
        interned_.emplace(std::move(key), num);
        return num;
    }
    std::expected<cos::Obj, PdfError> import(const cos::CosFile& scratch, const cos::Obj& o, int depth,
                                             std::uint32_t page_no);
    // A form of a page's own content: its number, and what its content leaves open.
    struct Form {
        std::uint32_t num = 0;
        content::Leftover left;
    };
    std::expected<Form, PdfError> form_of(std::uint32_t page_no, const PagePlan& plan);

    const cos::CosFile& file_;
    std::shared_ptr<const crypt::Security> security_;
    std::uint32_t next_ = 1;
    std::vector<cos::UpdateObject> objects_;
    std::map<std::string, std::uint32_t> interned_;
    std::map<std::string, Form> forms_;  // by the content, resources and box they were made of
};

// A value of the scratch file with what it refers to written in place; streams it refers to become objects of the
// update.
std::expected<cos::Obj, PdfError> PageUpdate::import(const cos::CosFile& scratch, const cos::Obj& o, int depth,
                                                     std::uint32_t page_no) {
    if (depth > 16) return std::unexpected(unreadable(page_no));
    if (const cos::Ref* r = o.ref()) {
        auto v = scratch.get(r->num);
        if (!v) return std::unexpected(unreadable(page_no));
        if (const cos::Stream* st = v->stream()) {
            cos::Dict d;
            for (const auto& [k, val] : st->dict) {
                if (k == "Length") continue;
                auto in = import(scratch, val, depth + 1, page_no);
                if (!in) return in;
                d.set(k, std::move(*in));
            }
            std::string data(scratch.data()->span(st->start, st->end));
            return cos::Obj::ref(intern(cos::Obj(std::move(d)), std::move(data)));
        }
        return import(scratch, *v, depth + 1, page_no);
    }
    if (const cos::Array* a = o.array()) {
        cos::Array out;
        for (const cos::Obj& e : *a) {
            auto in = import(scratch, e, depth + 1, page_no);
            if (!in) return in;
            out.push_back(std::move(*in));
        }
        return cos::Obj(std::move(out));
    }
    if (const cos::Dict* d = o.dict()) {
        cos::Dict out;
        for (const auto& [k, val] : *d) {
            auto in = import(scratch, val, depth + 1, page_no);
            if (!in) return in;
            out.set(k, std::move(*in));
        }
        return cos::Obj(std::move(out));
    }
    return o;
}

// The form that draws the page's own content with the page's resources. A single content stream is copied as the
// file holds it, filters and all, so that it reads exactly as before (even where it can't be decoded); several are
// decoded and joined, as readers join them.
std::expected<PageUpdate::Form, PdfError> PageUpdate::form_of(std::uint32_t page_no, const PagePlan& plan) {
    std::string key;
    cos::write_obj(cos::Obj(cos::Array{cos::Obj(plan.parts), plan.resources_entry.value_or(cos::Obj()),
                                       cos::Obj(plan.box)}),
                   key);
    if (auto it = forms_.find(key); it != forms_.end()) return it->second;

    cos::Dict form;
    form.set("Type", cos::Obj::name("XObject"));
    form.set("Subtype", cos::Obj::name("Form"));
    form.set("BBox", cos::Obj(plan.box));
    if (plan.resources_entry) form.set("Resources", *plan.resources_entry);
    std::optional<std::string> data;
    content::Scanner scanner;
    if (plan.parts.size() == 1 && plan.parts[0].ref()) {
        auto part = file_.get(plan.parts[0].ref()->num);
        if (!part) return std::unexpected(unreadable(page_no));
        const cos::Stream* st = part->stream();
        if (st && !st->dict.find("F") && !own_crypt_filter(st->dict)) {
            for (const char* k : {"Filter", "DecodeParms"}) {
                const cos::Obj* v = st->dict.find(k);
                if (!v) continue;
                auto value = file_.resolve(*v);
                if (!value) return std::unexpected(unreadable(page_no));
                form.set(k, std::move(*value));
            }
            data = stream_data(file_, security_.get(), plan.parts[0].ref()->num, *st);
            if (auto decoded = cos::decode_content(st->dict, *data, structure::kMaxPageContent)) scanner.feed(*decoded);
            if (!form.find("Filter")) {
                data = deflated(*data);
                form.set("Filter", cos::Obj::name("FlateDecode"));
            }
        }
    }
    if (!data) {
        std::string content = "\n";
        for (const cos::Obj& part : plan.parts) {
            auto s = file_.resolve(part);
            if (!s) return std::unexpected(unreadable(page_no));
            const cos::Stream* st = s->stream();
            if (!st || !part.ref()) continue;  // what readers skip
            const std::string raw = stream_data(file_, security_.get(), part.ref()->num, *st);
            auto decoded = cos::decode_content(st->dict, raw, structure::kMaxPageContent - content.size());
            if (!decoded && cos::too_large(decoded.error()))
                return std::unexpected(structure::too_much_content(page_no));
            if (!decoded)
                return std::unexpected(PdfError::Message{fmt::format(
                    "cannot mark up page {}: its content can't be read ({}); nothing was written", page_no,
                    decoded.error().message())});
            content += *decoded;
            content += '\n';
        }
        scanner.feed(content);
        data = deflated(content);
        form.set("Filter", cos::Obj::name("FlateDecode"));
    }
    const Form made{new_number(), scanner.leftover()};
    objects_.push_back({made.num, cos::Obj(std::move(form)), std::move(data)});
    forms_.emplace(std::move(key), made);
    return made;
}

// The names of a content stream renamed: every name token found in `names` (outside strings and comments).
std::string renamed(std::string_view content, const std::map<std::string, std::string>& names) {
    auto delimiter = [](char c) {
        return std::string_view("\0\t\n\f\r ()<>[]{}/%", 16).find(c) != std::string_view::npos;
    };
    std::string out;
    out.reserve(content.size());
    std::size_t i = 0;
    while (i < content.size()) {
        const char c = content[i];
        if (c == '(') {  // a literal string, with nested parentheses and escapes
            const std::size_t start = i++;
            int depth = 1;
            while (i < content.size() && depth > 0) {
                if (content[i] == '\\') i += 2;
                else depth += content[i] == '(' ? 1 : content[i] == ')' ? -1 : 0, ++i;
            }
            i = std::min(i, content.size());
            out.append(content.substr(start, i - start));
        } else if (content.substr(i, 2) == "<<" || content.substr(i, 2) == ">>") {
            out.append(content.substr(i, 2));
            i += 2;
        } else if (c == '<') {  // a hexadecimal string
            const std::size_t end = std::min(content.find('>', i), content.size() - 1);
            out.append(content.substr(i, end + 1 - i));
            i = end + 1;
        } else if (c == '%') {
            const std::size_t end = std::min(content.find_first_of("\r\n", i), content.size());
            out.append(content.substr(i, end - i));
            i = end;
        } else if (c == '/') {
            std::size_t end = i + 1;
            while (end < content.size() && !delimiter(content[end])) ++end;
            const std::string name(content.substr(i + 1, end - i - 1));
            if (auto it = names.find(name); it != names.end()) {
                cos::write_obj(cos::Obj::name(it->second), out);
            } else {
                out.append(content.substr(i, end - i));
            }
            i = end;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

// A name not used yet, made of `name` (with a number after it where that is taken), noted as used.
std::string free_name(std::set<std::string>& used, const std::string& name) {
    std::string free = name;
    for (int k = 1; used.contains(free); ++k) free = fmt::format("{}_{}", name, k);
    used.insert(free);
    return free;
}

std::expected<void, PdfError> PageUpdate::add(std::uint32_t page_no, const PagePlan& plan, std::string scratch_pdf) {
    auto scratch = cos::CosFile::from_bytes(cos::FileBytes::own(std::move(scratch_pdf)));
    if (!scratch) return std::unexpected(unreadable(page_no));
    const auto scratch_pages = structure::page_leaves(*scratch, 1);
    if (scratch_pages.size() != 1 || !scratch_pages[0].dict) return std::unexpected(unreadable(page_no));
    const cos::Dict& drawn = *scratch_pages[0].dict;

    // The markup's content, decoded.
    std::string markup;
    if (const cos::Obj* c = drawn.find("Contents")) {
        auto value = scratch->resolve(*c);
        if (!value) return std::unexpected(unreadable(page_no));
        cos::Array parts = value->array() ? *value->array() : cos::Array{*c};
        for (const cos::Obj& part : parts) {
            auto s = scratch->resolve(part);
            if (!s || !s->stream()) return std::unexpected(unreadable(page_no));
            const cos::Stream& st = *s->stream();
            auto data = cos::decode_stream(st.dict, scratch->data()->span(st.start, st.end));
            if (!data) return std::unexpected(unreadable(page_no));
            markup += *data;
            if (!markup.empty() && markup.back() != '\n') markup += '\n';
        }
    }

    cos::Dict resources = plan.resources;
    std::map<std::string, cos::Dict> kinds = plan.kinds;
    std::set<std::string> used = plan.used;
    std::map<std::string, std::string> names;
    if (const cos::Obj* r = drawn.find("Resources")) {
        auto drawn_resources = scratch->resolve(*r);
        if (!drawn_resources) return std::unexpected(unreadable(page_no));
        if (const cos::Dict* dr = drawn_resources->dict()) {
            for (const auto& [kind, value] : *dr) {
                auto entries = scratch->resolve(value);
                if (!entries) return std::unexpected(unreadable(page_no));
                if (!entries->dict()) continue;
                cos::Dict& target = kinds[kind];
                for (const auto& [name, item] : *entries->dict()) {
                    auto in = import(*scratch, item, 0, page_no);
                    if (!in) return std::unexpected(in.error());
                    const cos::Obj ref = in->ref() ? *in : cos::Obj::ref(intern(*in, std::nullopt));
                    const std::string free = free_name(used, name);
                    if (free != name) names.emplace(name, free);
                    target.set(free, ref);
                }
                resources.set(kind, cos::Obj(target));
            }
        }
    }
    if (!names.empty()) markup = renamed(markup, names);

    // The page's own content as a form, then the markup; every stream added starts on a line of its own.
    std::string content = "\n";
    if (!plan.parts.empty()) {
        auto form = form_of(page_no, plan);
        if (!form) return std::unexpected(form.error());
        const std::string name = free_name(used, "Fm");
        kinds["XObject"].set(name, cos::Obj::ref(form->num));
        resources.set("XObject", cos::Obj(kinds["XObject"]));
        cos::write_obj(cos::Obj::name(name), content);
        content += " Do\n";
        // Some readers keep the path and the marked-content sequences a form leaves open (a layer that is off hides
        // what follows); the others take these as ends of nothing.
        if (form->left.path_open) content += "n\n";
        for (std::int64_t i = 0; i < form->left.marked; ++i) content += "EMC\n";
    }
    content += markup;
    cos::Dict stream;
    stream.set("Filter", cos::Obj::name("FlateDecode"));
    const std::uint32_t num = new_number();
    objects_.push_back({num, cos::Obj(std::move(stream)), deflated(content)});
    cos::Dict page = *plan.leaf.dict;
    page.set("Contents", cos::Obj::ref(num));
    page.set("Resources", cos::Obj(std::move(resources)));
    objects_.push_back({plan.leaf.num, cos::Obj(std::move(page)), std::nullopt, plan.gen});
    return {};
}

// The drawn pages as our own reader reads them when every one of them can get its markup through an update of the
// file: the file is read through its cross-reference (and decrypted, where it is encrypted), every drawn page is a
// page object of its own, and all the update needs of it can be read. Absent otherwise (the markup is then written
// into the pages by PDFium).
std::optional<std::map<std::uint32_t, PagePlan>> updatable_pages(const cos::CosFile* file, std::uint32_t count,
                                                                 const std::vector<std::uint32_t>& pages) {
    // Offsets of a cross-reference stream are 4 bytes wide.
    if (!file || file->data()->size() >= (std::size_t{1} << 31)) return std::nullopt;
    auto leaves = structure::page_leaves(*file, count);
    if (leaves.size() != count) return std::nullopt;
    std::set<std::uint32_t> seen;
    for (const auto& leaf : leaves)
        if (leaf.num != 0 && !seen.insert(leaf.num).second) return std::nullopt;  // one object standing for two pages
    std::map<std::uint32_t, PagePlan> plans;
    for (const std::uint32_t p : pages) {
        const auto& leaf = leaves[p - 1];
        if (leaf.num == 0 || !leaf.dict || !leaf.real_page) return std::nullopt;
        const cos::Obj* c = leaf.dict->find("Contents");
        if (c && !c->array() && !c->ref()) return std::nullopt;
        if (auto entry = file->xref_entry(leaf.num); !entry || std::holds_alternative<cos::XrefFree>(*entry))
            return std::nullopt;
        auto plan = plan_page(*file, leaf);
        if (!plan) return std::nullopt;
        plans.emplace(p, std::move(*plan));
    }
    return plans;
}

template <class Numbers>
std::uint32_t number_of(const Numbers& numbers, const std::string& id) {
    auto it = numbers.find(id);
    return it == numbers.end() ? 0u : it->second;
}

// ---------------------------------------------------------------------------------------------------------------
// Pages PDFium writes the markup into (a file our own reader can't follow, or encrypted in a way it doesn't know):
// PDFium appends the markup as a content stream
// of its own and keeps the page's streams as they are. The page's own content is framed by streams of q's before
// it and Q's after it (FPDFPage_TransFormWithClip with no transformation adds one of each), as many as it takes for
// the markup to start from the state the page began with; content with more Q's than q's gets further frames
// around it and the markup, whose surplus Q's come last.

// Frames around the content alone, and around the content and the markup.
struct Frames {
    std::int64_t inner = 0, outer = 0;
};
// A page that would need more frames than this is refused.
constexpr std::int64_t kMaxFrames = 256;

// The drawing as PDFium reads it (a damaged file repaired, an encrypted one without its encryption) saved into an
// unnamed temporary file, read by our own reader: what the frames are counted from.
std::expected<cos::CosFile, PdfError> engine_reading(const Pdfium& api, fpdf::FPDF_DOCUMENT doc) {
    const PdfError unreadable = PdfError::Message{"cannot read this PDF as the PDF engine reads it"};
    std::error_code ec;
    const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    int fd = -1;
#ifdef O_TMPFILE
    if (!ec) fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
#endif
    if (fd < 0) {
        std::string name = (ec ? std::filesystem::path("/tmp") : dir) / "plenk-export-XXXXXX";
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) return std::unexpected(unreadable);
        ::unlink(name.c_str());
    }
    struct FdWriter {
        fpdf::FPDF_FILEWRITE base{};
        int fd = -1;
        bool failed = false;
        static int write_block(fpdf::FPDF_FILEWRITE* self, const void* data, unsigned long size) {
            auto* w = reinterpret_cast<FdWriter*>(self);
            const char* p = static_cast<const char*>(data);
            while (size > 0 && !w->failed) {
                const ssize_t n = ::write(w->fd, p, size);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) w->failed = true;
                else p += n, size -= static_cast<unsigned long>(n);
            }
            return w->failed ? 0 : 1;
        }
    } w;
    static_assert(offsetof(FdWriter, base) == 0);
    w.base.version = 1;
    w.base.WriteBlock = &FdWriter::write_block;
    w.fd = fd;
    constexpr fpdf::FPDF_DWORD kRemoveSecurity = 3;
    if (!api.call(api.FPDF_SaveAsCopy, doc, &w.base, kRemoveSecurity) || w.failed) {
        ::close(fd);
        return std::unexpected(unreadable);
    }
    auto bytes = cos::FileBytes::adopt(fd);  // closes the file when done with it, also on failure
    if (!bytes) return std::unexpected(unreadable);
    auto file = cos::CosFile::from_bytes(std::move(*bytes));
    if (!file) return std::unexpected(unreadable);
    return std::move(*file);
}

// The refusal to mark up page `p` of a file that PDFium writes because it is `kind` ("encrypted", "damaged"; empty
// when it is neither).
PdfError refusal(std::string_view kind, std::uint32_t p, std::string_view what) {
    const std::string of = kind.empty() ? std::string() : fmt::format(" of this {} PDF", kind);
    return PdfError::Message{fmt::format("cannot mark up page {}{}: {}; nothing was written", p, of, what)};
}

// True when every pattern the page's own resources name is an object that exists.
bool patterns_readable(const cos::CosFile& reading, const cos::Dict& page) {
    const cos::Obj* r = page.find("Resources");
    auto resources = r ? reading.resolve(*r) : cos::Result<cos::Obj>(cos::Obj());
    if (!resources || !resources->dict()) return true;
    const cos::Obj* p = resources->dict()->find("Pattern");
    auto patterns = p ? reading.resolve(*p) : cos::Result<cos::Obj>(cos::Obj());
    if (!patterns || !patterns->dict()) return true;
    return std::ranges::all_of(*patterns->dict(), [&](const cos::Dict::Entry& e) {
        if (!e.second.ref()) return true;
        auto v = reading.get(e.second.ref()->num);
        return v && !v->is_null();
    });
}

// How many frames each drawn page needs, counted on the engine's reading of the drawing. A page whose content
// can't be framed so (it leaves a text object, a marked-content sequence or a path open, which only operators
// written after it could end, or it shares its list of content streams with another page) fails the export: its
// content is never written changed.
// `kind` says why PDFium writes the file ("encrypted", "damaged"), if anything does.
std::expected<std::map<std::uint32_t, Frames>, PdfError> frames_needed(const cos::CosFile& reading,
                                                                             std::uint32_t count,
                                                                             const std::vector<std::uint32_t>& pages,
                                                                             std::string_view kind) {
    auto refuse = [&](std::uint32_t p, std::string_view what) { return std::unexpected(refusal(kind, p, what)); };
    // A page tree our reader can't walk to its end (a loop) leaves the pages after where it stopped unknown.
    const auto leaves = structure::page_leaves(reading, count);

    // Lists of content streams that are objects of their own, by the pages that use them.
    std::map<std::uint32_t, int> lists;
    for (const auto& leaf : leaves) {
        const cos::Obj* c = leaf.dict ? leaf.dict->find("Contents") : nullptr;
        if (!c || !c->ref()) continue;
        if (auto v = reading.get(c->ref()->num); v && v->array()) ++lists[c->ref()->num];
    }
    // Pages by their objects: one object standing for several pages would show each one's markup on all of them.
    std::map<std::uint32_t, std::vector<std::uint32_t>> pages_of;
    for (std::uint32_t i = 0; i < leaves.size(); ++i)
        if (leaves[i].num != 0) pages_of[leaves[i].num].push_back(i + 1);
    std::map<std::uint32_t, Frames> frames;
    for (const std::uint32_t p : pages) {
        if (p > leaves.size() || !leaves[p - 1].dict) return refuse(p, "its page object can't be read");
        const auto& leaf = leaves[p - 1];
        if (const auto& same = pages_of[leaf.num]; leaf.num != 0 && same.size() > 1)
            return refuse(p, fmt::format("its page object is page {} too", same[same[0] == p ? 1 : 0]));
        // A page without content streams has nothing to frame.
        const cos::Obj* c = leaf.dict->find("Contents");
        auto listed = c ? reading.resolve(*c) : cos::Result<cos::Obj>(cos::Obj());
        if (!listed || !(listed->stream() || (listed->array() && !listed->array()->empty()))) {
            frames.emplace(p, Frames{});
            continue;
        }
        if (c->ref() && lists[c->ref()->num] > 1) return refuse(p, "its content is listed together with another page's");
        // PDFium follows the patterns of the page's own resources when it frames the content, and crashes on one
        // that names no object.
        if (!patterns_readable(reading, *leaf.dict)) return refuse(p, "a pattern of its resources is missing");
        auto left = content::page_leftover(reading, *leaf.dict, structure::kMaxPageContent);
        if (!left && left.error().too_large) return std::unexpected(structure::too_much_content(p));
        if (!left) return refuse(p, left.error().text);
        if (left->in_text) return refuse(p, "its content leaves a text object open");
        if (left->marked > 0) return refuse(p, "its content leaves a marked-content sequence open");
        if (left->path_open) return refuse(p, "its content leaves a path unfinished");
        // What some readers stop reading the page at: the markup after it would not show there.
        if (!left->unfinished.empty()) return refuse(p, fmt::format("its content ends inside {}", left->unfinished));
        if (left->short_operands) return refuse(p, "its content gives an operator fewer operands than it takes");
        if (left->damaged) return refuse(p, "its content can't be decoded whole");
        const Frames f{left->inner_frames(), left->outer_frames()};
        if (f.inner + f.outer > kMaxFrames) return refuse(p, "its content leaves too many saved states unbalanced");
        frames.emplace(p, f);
    }
    // PDFium looks at every page of the document when it writes one page's content, and has aborted on a page it
    // counts but can't find, and on another object standing in a page's place.
    for (std::uint32_t p = 1; p <= count; ++p) {
        if (p <= leaves.size() && leaves[p - 1].dict && leaves[p - 1].real_page) continue;
        if (p <= leaves.size() && leaves[p - 1].dict)
            return std::unexpected(
                PdfError::Message{"the page tree of this PDF holds objects that are not pages: nothing can be drawn"});
        const std::string of = kind.empty() ? std::string("this PDF") : fmt::format("this {} PDF", kind);
        return std::unexpected(PdfError::Message{
            fmt::format("cannot mark up {}: its page {} can't be read; nothing was written", of, p)});
    }
    return frames;
}

// Frames the content of loaded page `p` `n` times.
std::expected<void, PdfError> frame_page(const Pdfium& api, const ExportApi& ex, fpdf::FPDF_PAGE page, std::uint32_t p,
                                         std::int64_t n) {
    const fpdf::FS_MATRIX identity{1, 0, 0, 1, 0, 0};
    for (std::int64_t i = 0; i < n; ++i)
        if (!api.call(ex.TransFormWithClip, page, &identity, nullptr))
            return std::unexpected(drawing_failed(fmt::format("frame the content of page {}", p)));
    return {};
}

// The items of page `p`: the annotations in takeoff order, then the measurements, then the marks (on top).
struct OnPages {
    using List = std::vector<std::vector<std::size_t>>;  // by page, the items' places in the takeoff
    List annotations, measurements, marks;
};

std::expected<void, PdfError> draw_page(Painter& painter, const TakeoffData& takeoff, const OnPages& on,
                                        std::uint32_t p, const numbering::Numbers& mark_numbers,
                                        const numbering::Numbers& measurement_numbers) {
    for (const std::size_t i : on.annotations[p])
        if (auto r = draw_annotation(painter, takeoff.annotations[i]); !r) return r;

    for (const std::size_t i : on.measurements[p]) {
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
        if (!r) return r;
        if (m.points.empty()) continue;
        std::string label = std::to_string(number_of(measurement_numbers, m.id));
        if (m.value && m.unit) label += "  " + units::format_quantity(*m.unit, takeoff.display, *m.value);
        const Point anchor{m.points[0].x + painter.across(3), m.points[0].y - painter.down(10)};
        if (auto t = painter.text(label, color, anchor, 7); !t) return t;
    }

    for (const std::size_t i : on.marks[p]) {
        const Mark& m = takeoff.marks[i];
        const Category* cat = m.category_id ? takeoff.category(*m.category_id) : nullptr;
        const Rgba color = color_of(cat ? cat->color : std::string("#22D3EE"), 255);
        Rgba tint = color;
        tint.a = 38;
        auto r = painter.shape(rect_of({m.x, m.y}, {m.x + m.w, m.y + m.h}), true, Stroke{color, 1}, tint,
                               std::nullopt);
        if (!r) return r;
        const Point anchor{m.x, m.y - painter.down(7)};
        if (auto t = painter.text(std::to_string(number_of(mark_numbers, m.id)), color, anchor, 6); !t) return t;
    }
    return {};
}

// ---------------------------------------------------------------------------------------------------------------
// What was written, read back through PDFium before it is put in place.

// One object the markup put on a page: its kind, and where it lies in the page's space: the box of a path's points
// and its number of segments (its bounds would count joins that readers work out differently; a closed path may
// read back with a closing segment more), another object's bounds.
struct Drawn {
    int type = 0;
    int segments = 0;
    float at[4] = {};
};

constexpr int kPathObject = 2;

// The objects of a loaded page from index `from` on.
std::vector<Drawn> objects_from(const Pdfium& api, const ExportApi& ex, fpdf::FPDF_PAGE page, int from) {
    std::vector<Drawn> out;
    const int n = api.call(api.FPDFPage_CountObjects, page);
    for (int i = std::max(from, 0); i < n; ++i) {
        fpdf::FPDF_PAGEOBJECT o = api.call(api.FPDFPage_GetObject, page, i);
        if (!o) continue;
        Drawn d;
        d.type = api.call(api.FPDFPageObj_GetType, o);
        fpdf::FS_MATRIX m{1, 0, 0, 1, 0, 0};
        if (d.type == kPathObject && api.call(api.FPDFPageObj_GetMatrix, o, &m)) {
            d.segments = api.call(api.FPDFPath_CountSegments, o);
            d.at[0] = d.at[1] = std::numeric_limits<float>::max();
            d.at[2] = d.at[3] = std::numeric_limits<float>::lowest();
            for (int k = 0; k < d.segments; ++k) {
                float x = 0, y = 0;
                fpdf::FPDF_PATHSEGMENT seg = api.call(api.FPDFPath_GetPathSegment, o, k);
                if (!seg || !api.call(api.FPDFPathSegment_GetPoint, seg, &x, &y)) continue;
                const float px = m.a * x + m.c * y + m.e, py = m.b * x + m.d * y + m.f;
                d.at[0] = std::min(d.at[0], px);
                d.at[1] = std::min(d.at[1], py);
                d.at[2] = std::max(d.at[2], px);
                d.at[3] = std::max(d.at[3], py);
            }
        } else if (!api.call(ex.GetBounds, o, &d.at[0], &d.at[1], &d.at[2], &d.at[3])) {
            d.at[0] = d.at[2] = -1;
        }
        out.push_back(d);
    }
    return out;
}

// True when the page ends with the markup's objects: of the same kinds, where they were drawn (what was written is
// rounded a little).
bool ends_with_markup(const Pdfium& api, const ExportApi& ex, fpdf::FPDF_PAGE page, const std::vector<Drawn>& markup) {
    const int n = api.call(api.FPDFPage_CountObjects, page);
    const int first = n - static_cast<int>(markup.size());
    if (first < 0) return false;
    const auto found = objects_from(api, ex, page, first);
    if (found.size() != markup.size()) return false;
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (found[i].type != markup[i].type || std::abs(found[i].segments - markup[i].segments) > 1) return false;
        for (int k = 0; k < 4; ++k)
            if (!(std::abs(found[i].at[k] - markup[i].at[k]) <= 0.5f)) return false;
    }
    return true;
}


// A loaded page drawn at most 600 pixels on its longer side, without annotations: enough to see a page's own
// drawing change.
std::vector<std::uint8_t> small_render(const Pdfium& api, fpdf::FPDF_PAGE page) {
    const double w = api.call(api.FPDF_GetPageWidthF, page), h = api.call(api.FPDF_GetPageHeightF, page);
    if (!(w > 0 && h > 0)) return {};
    const double k = 600.0 / std::max(w, h);
    const int pw = std::max(1, static_cast<int>(w * k)), ph = std::max(1, static_cast<int>(h * k));
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(pw) * static_cast<std::size_t>(ph) * 4);
    fpdf::FPDF_BITMAP bitmap = api.call(api.FPDFBitmap_CreateEx, pw, ph, fpdf::BITMAP_BGRA, pixels.data(), pw * 4);
    if (!bitmap) return {};
    api.call(api.FPDFBitmap_FillRect, bitmap, 0, 0, pw, ph, 0xFFFFFFFFul);
    api.call(api.FPDF_RenderPageBitmap, bitmap, page, 0, 0, pw, ph, 0, 0);
    api.call(api.FPDFBitmap_Destroy, bitmap);
    return pixels;
}

// True when two renders of a page show the same drawing (a few pixels may round differently).
bool same_drawing(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    if (a.size() != b.size()) return false;
    std::size_t differ = 0;
    for (std::size_t i = 0; i + 3 < a.size(); i += 4)
        for (std::size_t c = 0; c < 3; ++c)
            if (std::abs(int(a[i + c]) - int(b[i + c])) > 32) {
                ++differ;
                break;
            }
    return differ <= std::max<std::size_t>(4, a.size() / 4 / 1000);
}

// The document information as PDFium reads it: the text of each entry it knows, in this order (absent where empty).
constexpr const char* kInformation[] = {"Title",   "Author",   "Subject",      "Keywords",
                                        "Creator", "Producer", "CreationDate", "ModDate"};
using Information = std::vector<std::optional<std::string>>;

Information information(const Pdfium& api, const ExportApi& ex, fpdf::FPDF_DOCUMENT doc) {
    Information out;
    for (const char* key : kInformation) {
        // read_utf16 holds the PDFium lock around the getter.
        auto text = detail::read_utf16([&](void* buf, unsigned long len) { return ex.GetMetaText(doc, key, buf, len); });
        out.push_back(text && !text->empty() ? text : std::nullopt);
    }
    (void)api;
    return out;
}

// The items of the takeoff on pages beyond the drawing's `count`, told page by page: "2 items on pages this PDF
// lacks (it has 1 page): page 3: Doors 1, Length 2, 1 markup"; empty when there are none. Marks and measurements
// are named as the markups list names them (their takeoff item, or their kind, and their number).
std::string not_drawn(const TakeoffData& takeoff, std::uint32_t count, const numbering::Numbers& mark_numbers,
                      const numbering::Numbers& measurement_numbers) {
    struct Missing {
        std::vector<std::string> named;
        std::size_t markups = 0;
    };
    std::map<std::uint32_t, Missing> by_page;
    std::size_t items = 0;
    auto category = [&](const std::optional<std::string>& id) -> const Category* {
        return id ? takeoff.category(*id) : nullptr;
    };
    for (const Mark& m : takeoff.marks) {
        if (m.page <= count) continue;
        const Category* cat = category(m.category_id);
        by_page[m.page].named.push_back(fmt::format("{} {}", cat ? cat->name : "Count", number_of(mark_numbers, m.id)));
        ++items;
    }
    for (const Measurement& m : takeoff.measurements) {
        if (m.page <= count) continue;
        const Category* cat = category(m.category_id);
        const char* kind = m.type == MeasurementType::Area    ? "Area"
                           : m.type == MeasurementType::Angle ? "Angle"
                           : m.closed                         ? "Perimeter"
                                                              : "Length";
        by_page[m.page].named.push_back(
            fmt::format("{} {}", cat ? cat->name : kind, number_of(measurement_numbers, m.id)));
        ++items;
    }
    for (const Annotation& a : takeoff.annotations) {
        if (a.page <= count) continue;
        ++by_page[a.page].markups;
        ++items;
    }
    if (items == 0) return {};
    constexpr std::size_t kNamed = 20;  // names told at most; the rest are counted
    std::size_t told = 0;
    bool told_any = false;
    std::string text = fmt::format("{} item{} on pages this PDF lacks (it has {} page{})", items,
                                   items == 1 ? "" : "s", count, count == 1 ? "" : "s");
    for (const auto& [page, missing] : by_page) {
        std::vector<std::string> parts;
        for (const std::string& name : missing.named)
            if (told < kNamed) parts.push_back(name), ++told;
        if (missing.markups > 0) parts.push_back(fmt::format("{} markup{}", missing.markups, missing.markups == 1 ? "" : "s"));
        if (parts.empty()) continue;
        text += fmt::format("{} page {}: {}", told_any ? ";" : ":", page, fmt::join(parts, ", "));
        told_any = true;
    }
    if (const std::size_t named = std::accumulate(by_page.begin(), by_page.end(), std::size_t{0},
                                                  [](std::size_t n, const auto& e) { return n + e.second.named.size(); });
        named > told)
        text += fmt::format("; and {} more", named - told);
    return text;
}

// A text as a PDF text string: its bytes where it is plain ASCII, else UTF-16 (big-endian, with its mark).
std::string text_string_of(std::string_view text) {
    if (std::ranges::all_of(text, [](char c) { return c >= 0x20 && c < 0x7F; })) return std::string(text);
    std::string out = "\xFE\xFF";
    const auto units = detail::utf8_to_utf16z(text);
    for (std::size_t i = 0; i + 1 < units.size(); ++i) {
        out += static_cast<char>(units[i] >> 8);
        out += static_cast<char>(units[i] & 0xFF);
    }
    return out;
}

// An update of the copy PDFium wrote (`saved`) whose trailer names the drawing's document information `info`: a
// dictionary of its own, or nothing where it had none or where the copy is encrypted (PDFium keeps the reference of
// an information dictionary it doesn't write, which then names nothing, or one of the objects it added).
std::string information_update(const cos::CosFile& saved, const Information& info) {
    std::vector<cos::UpdateObject> objects;
    const bool none = std::ranges::none_of(info, [](const auto& v) { return v.has_value(); });
    if (none || saved.trailer().find("Encrypt"))
        return cos::incremental_update_with_streams(saved, objects, cos::Obj());
    cos::Dict dict;
    for (std::size_t i = 0; i < info.size(); ++i)
        if (info[i]) dict.set(kInformation[i], cos::Obj::str(text_string_of(*info[i])));
    const cos::Obj* size = saved.trailer().find("Size");
    auto num = static_cast<std::uint32_t>(std::clamp<std::int64_t>(size ? size->as_number().value_or(1) : 1, 1, 1 << 30));
    while (auto entry = saved.xref_entry(num)) {
        if (std::holds_alternative<cos::XrefFree>(*entry)) break;
        ++num;
    }
    objects.push_back({num, cos::Obj(std::move(dict)), std::nullopt});
    return cos::incremental_update_with_streams(saved, objects, cos::Obj::ref(num));
}
}  // namespace

std::expected<Flattened, PdfError> export_flattened(const std::filesystem::path& source,
                                                    const TakeoffData& original,
                                                    const tools::Target& target) {
    tools::Target output = target;
    // The marked-up copy never replaces the drawing or its takeoff file, however the output is spelled.
    if (auto r = safe_file::check_outputs({output.path}, {source, sidecar::sidecar_path(source)}); !r)
        return std::unexpected(PdfError::Message{r.error()});
    auto drawing = Drawing::open(source);
    if (!drawing) return std::unexpected(drawing.error());
    // It shows the drawing and its takeoff: no more open than either, as they were read.
    output.like &= drawing->mode() & sidecar::takeoff_mode(source);
    const Pdfium& api = drawing->api();
    auto ex = ExportApi::bind(api);
    if (!ex) return std::unexpected(ex.error());

    // Draw from a repaired copy: non-finite or far-off coordinates never reach the PDF engine.
    TakeoffData takeoff = original;
    normalize::normalize(takeoff);

    const auto count = static_cast<std::uint32_t>(std::max(drawing->page_count(), 0));
    // The pages that get something drawn, and what each gets, found in one pass over the takeoff.
    OnPages on{OnPages::List(std::size_t{count} + 1), OnPages::List(std::size_t{count} + 1),
               OnPages::List(std::size_t{count} + 1)};
    const auto note = [&](const auto& items, OnPages::List& list) {
        for (std::size_t i = 0; i < items.size(); ++i)
            if (items[i].page >= 1 && items[i].page <= count) list[items[i].page].push_back(i);
    };
    note(takeoff.annotations, on.annotations);
    note(takeoff.measurements, on.measurements);
    note(takeoff.marks, on.marks);
    std::vector<std::uint32_t> pages;
    for (std::uint32_t p = 1; p <= count; ++p)
        if (!on.annotations[p].empty() || !on.measurements[p].empty() || !on.marks[p].empty()) pages.push_back(p);
    const auto mark_numbers = numbering::mark_seq(takeoff.marks);
    const auto measurement_numbers = numbering::measurement_seq(takeoff.measurements);
    // Items on pages the PDF lacks can't be drawn: the export says which, and draws nothing when no item can be.
    Flattened result;
    result.not_drawn = not_drawn(takeoff, count, mark_numbers, measurement_numbers);
    if (pages.empty() && !result.not_drawn.empty())
        return std::unexpected(
            PdfError::Message{fmt::format("nothing was drawn: {}; nothing was written", result.not_drawn)});
    const fpdf::FPDF_DOCUMENT doc = drawing->raw_document();
    // The markup goes in through an update of the file where it can, an encrypted file's through one encrypted with
    // the file's own key; otherwise PDFium writes it into the pages.
    const cos::CosFile* file = drawing->cos_file();
    std::shared_ptr<const crypt::Security> security;
    std::optional<cos::CosFile> decrypted;
    if (file && file->trailer().find("Encrypt")) {
        auto opened = crypt::Security::open(*file);
        if (opened) {
            security = std::move(*opened);
            decrypted.emplace(file->decrypted(security));
        }
        file = decrypted ? &*decrypted : nullptr;
    }
    const auto plans = updatable_pages(file, count, pages);
    std::optional<PageUpdate> update;
    if (plans) update.emplace(*file, security);

    // A file written over in place while it was read explains whatever couldn't be read of it.
    const auto changed = [&] {
        return std::unexpected(PdfError::Message{fmt::format(
            "{} was changed by another program while it was read; nothing was written", source.string())});
    };
    const cos::CosFile* own = drawing->cos_file();
    const std::string_view kind = !own ? "damaged" : own->trailer().find("Encrypt") ? "encrypted" : "";
    const auto refuse = [&](std::uint32_t p, std::string_view what) { return std::unexpected(refusal(kind, p, what)); };
    std::map<std::uint32_t, Frames> frames;
    if (!update && !pages.empty()) {
        // The PDF engine aborts when it writes a page's content while another object stands in a page's place.
        if (!drawing->pages_are_page_objects())
            return std::unexpected(
                PdfError::Message{"the page tree of this PDF holds objects that are not pages: nothing can be drawn"});
        auto reading = engine_reading(api, doc);
        if (!drawing->intact()) return changed();
        if (!reading) return std::unexpected(reading.error());
        auto needed = frames_needed(*reading, count, pages, kind);
        if (!needed) return std::unexpected(needed.error());
        frames = std::move(*needed);
    }

    struct FontGuard {
        const Pdfium& api;
        const ExportApi& ex;
        void* font;
        void close() {
            if (font) api.call(ex.FontClose, std::exchange(font, nullptr));
        }
        ~FontGuard() { close(); }
    } font{api, *ex, update ? nullptr : api.call(ex->LoadStandardFont, doc, "Helvetica-Bold")};
    if (!update && !font.font) return std::unexpected(PdfError::Pdfium{"cannot load the font Helvetica-Bold"});

    // What each page gets, to find it again in what is written; where PDFium writes, also how the page looked and
    // the document information it had.
    const Information info = update ? Information() : information(api, *ex, doc);
    std::map<std::uint32_t, std::vector<Drawn>> markup;
    std::map<std::uint32_t, std::vector<std::uint8_t>> looked;
    std::uint32_t drawn = 0;
    for (const std::uint32_t p : pages) {
        if (!update) {
            auto before = drawing->load_page(p, true);
            if (!before) return std::unexpected(before.error());
            looked[p] = small_render(api, before->get());
        }
        if (!update && frames[p].inner > 0) {
            auto framed = drawing->load_page(p);
            if (!framed) return std::unexpected(framed.error());
            if (auto r = frame_page(api, *ex, framed->get(), p, frames[p].inner); !r) return std::unexpected(r.error());
        }
        // Loaded after its frames went in: PDFium starts the markup from the state the frames end in.
        auto page = drawing->load_page(p);
        if (!page) return std::unexpected(page.error());
        const double w = api.call(api.FPDF_GetPageWidthF, page->get());
        const double h = api.call(api.FPDF_GetPageHeightF, page->get());
        if (!(w > 0 && h > 0))
            return std::unexpected(PdfError::Message{fmt::format(
                "page {} shows nothing (its crop box lies outside its media box), so its items can't be drawn", p)});
        auto affine = vectors::PageAffine::for_page(*page);
        if (!affine) return std::unexpected(PdfError::Message{fmt::format("cannot map page {}: {}", p, affine.error())});
        std::optional<Scratch> scratch;
        if (update) {
            scratch.emplace(api, *ex, w, h);
            if (!scratch->ok()) return std::unexpected(drawing_failed(fmt::format("draw on page {}", p)));
        }
        const fpdf::FPDF_PAGE canvas = scratch ? scratch->page : page->get();
        Painter painter(api, *ex, scratch ? scratch->doc : doc, canvas, scratch ? scratch->font : font.font, *affine,
                        w, h);
        if (!painter.usable()) return std::unexpected(PdfError::Pdfium{fmt::format("cannot map page {}", p)});
        const int before = api.call(api.FPDFPage_CountObjects, canvas);
        if (auto r = draw_page(painter, takeoff, on, p, mark_numbers, measurement_numbers); !r)
            return std::unexpected(r.error());
        markup[p] = objects_from(api, *ex, canvas, before);

        if (!api.call(ex->GenerateContent, canvas))
            return std::unexpected(PdfError::Pdfium{fmt::format("cannot write the content of page {}", p)});
        if (!update) {
            if (auto r = frame_page(api, *ex, page->get(), p, frames[p].outer); !r) return std::unexpected(r.error());
        }
        if (scratch) {
            std::string written = scratch->saved();
            if (written.empty())
                return std::unexpected(PdfError::Pdfium{fmt::format("cannot write the content of page {}", p)});
            if (auto r = update->add(p, plans->at(p), std::move(written)); !r) return std::unexpected(r.error());
        }
        ++drawn;
    }

    // PDFium reads the drawing's file while it writes the copy: a file changed in place meanwhile gives no copy.
    auto intact = [&]() -> std::expected<void, PdfError> {
        if (drawing->intact()) return {};
        return changed();
    };
    // What is written is read back through PDFium first: a page that doesn't show its markup there (or, where
    // PDFium wrote the copy, whose own drawing changed) fails the export.
    std::shared_ptr<const cos::FileBytes> base;
    std::string bytes;
    // Where PDFium writes the copy, it goes straight into the output's temporary file and is read back from there.
    std::optional<tools::Written> written;
    if (update) {
        base = drawing->cos_file()->data();
        bytes = update->empty() ? std::string() : update->take_bytes();
    } else {
        auto saved = tools::Written::save(api, doc, output);
        if (auto r = intact(); !r) return std::unexpected(r.error());
        if (!saved) return std::unexpected(saved.error());
        written.emplace(std::move(*saved));
        // PDFium writes some streams of an encrypted file so that they no longer decrypt (the document's metadata
        // without its filter and its encryption): they are put back as they were, or nothing is written.
        if (auto r = written->mend_encrypted(drawing->reading(), [](const std::string& why) {
                return PdfError::Message{fmt::format(
                    "cannot mark up this encrypted PDF as the PDF engine writes it: {}; nothing was written", why)};
            });
            !r)
            return std::unexpected(r.error());
        auto read = written->read();
        if (!read) return std::unexpected(read.error());
        base = std::move(*read);
    }
    font.close();
    const auto reload = [&]() -> std::expected<void, PdfError> {
        auto reader = std::make_unique<ChainReader>(base, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
        return drawing->reload_from(std::move(reader));
    };
    if (!update) {
        // The copy keeps the drawing's document information, as PDFium reads it.
        if (auto r = reload(); !r) return std::unexpected(r.error());
        auto saved = cos::CosFile::from_bytes(base, true);
        if (!saved) return std::unexpected(PdfError::Message{"the marked-up copy can't be read back"});
        const bool none = std::ranges::none_of(info, [](const auto& v) { return v.has_value(); });
        if (information(api, *ex, drawing->raw_document()) != info || (none && saved->trailer().find("Info")))
            bytes = information_update(*saved, info);
    }
    if (!pages.empty()) {
        if (auto r = reload(); !r) return std::unexpected(r.error());
        if (drawing->page_count() != static_cast<int>(count))
            return std::unexpected(PdfError::Message{"the marked-up copy doesn't read back as the drawing's pages"});
        for (const std::uint32_t p : pages) {
            auto page = drawing->load_page(p, !update);
            if (!page) return std::unexpected(page.error());
            const auto& mine = markup[p];
            if (!ends_with_markup(api, *ex, page->get(), mine))
                return refuse(p, "the marked-up copy doesn't show its markup");
            if (update) continue;
            for (std::size_t i = 0; i < mine.size(); ++i) {
                const int last = api.call(api.FPDFPage_CountObjects, page->get()) - 1;
                fpdf::FPDF_PAGEOBJECT o = api.call(api.FPDFPage_GetObject, page->get(), last);
                if (o && api.call(ex->RemoveObject, page->get(), o)) api.call(ex->DestroyObject, o);
            }
            if (!same_drawing(small_render(api, page->get()), looked[p]))
                return refuse(p, "the PDF engine would change its own drawing, not only add the markup");
        }
    }

    if (written) {
        // The copy PDFium wrote, with the update that carries the document information.
        if (auto r = intact(); !r) return std::unexpected(r.error());
        if (!bytes.empty()) {
            if (auto r = written->append(bytes); !r) return std::unexpected(r.error());
        }
        if (auto r = std::move(*written).finish(); !r) return std::unexpected(r.error());
        result.pages = drawn;
        return result;
    }
    // The file as it was, followed by the update (everything the markup doesn't change stays byte for byte).
    auto fill = [&](const tools::PieceWriter& write) -> std::expected<void, PdfError> {
        std::string piece;
        for (std::size_t at = 0; at < base->size(); at += piece.size()) {
            piece.resize(std::min<std::size_t>(base->size() - at, std::size_t{1} << 20));
            if (!base->copy_out(at, piece)) {
                if (auto r = intact(); !r) return r;
                return std::unexpected(PdfError::Message{fmt::format("cannot read {}", source.string())});
            }
            if (auto r = write(piece); !r) return r;
        }
        return write(bytes);
    };
    if (auto r = tools::write_atomic(output, fill, intact); !r) return std::unexpected(r.error());
    result.pages = drawn;
    return result;
}

}  // namespace plenk::pdf_export
