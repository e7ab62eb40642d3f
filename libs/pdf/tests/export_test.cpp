#include "plenk_build_paths.hpp"
#include "pdf/export.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>

#include "pdf/burn.hpp"
#include "pdf/cos.hpp"
#include "pdf/lib.hpp"
#include "pdf/structure.hpp"
#include "pdf_builder.hpp"
#include "test_util.hpp"

using namespace plenk;
namespace fs = std::filesystem;

namespace {

const fs::path kFixtures = PLENK_FIXTURES_DIR;

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

// Renders one page (its crop box) with pdftoppm at `dpi` into a PPM.
std::optional<plenk::testing::Rgb> render_page(const fs::path& pdf, int page, int dpi, const fs::path& dir,
                                        const std::string& name) {
    const fs::path stem = dir / name;
    if (run(fmt::format("pdftoppm -cropbox -r {} -f {} -l {} -singlefile '{}' '{}'", dpi, page, page, pdf.string(),
                        stem.string())) != 0)
        return std::nullopt;
    return plenk::testing::read_ppm(stem.string() + ".ppm");
}

const std::uint8_t* pixel(const plenk::testing::Rgb& img, double fx, double fy) {
    const int x = std::clamp(int(fx * img.width), 0, img.width - 1), y = std::clamp(int(fy * img.height), 0, img.height - 1);
    return &img.pixels[(std::size_t(y) * img.width + x) * 3];
}

Mark box(const std::string& id, std::uint32_t page, double x, double y, double w, double h) {
    Mark m;
    m.id = id;
    m.page = page;
    m.x = x;
    m.y = y;
    m.w = w;
    m.h = h;
    return m;
}

TakeoffData red_marks(std::vector<Mark> marks) {
    TakeoffData t;
    Category c;
    c.id = "c1";
    c.name = "Red";
    c.color = "#FF0000";
    t.categories = {c};
    for (auto& m : marks) m.category_id = "c1";
    t.marks = std::move(marks);
    return t;
}

class Export : public ::testing::Test {
protected:
    void SetUp() override { plenk::testing::use_dev_pdfium(); }
    plenk::testing::TempDir dir;
};

}  // namespace

TEST_F(Export, DrawsOnlyPagesWithItemsAndLeavesTheOthersAlone) {
    const fs::path src = kFixtures / "drawing-set.pdf";
    auto t = red_marks({box("m1", 3, 0.4, 0.4, 0.2, 0.2)});
    const fs::path out = dir / "marked.pdf";
    auto n = pdf_export::export_flattened(src, t, out);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(n->pages, 1u);
    EXPECT_EQ(run(fmt::format("qpdf --check '{}' >/dev/null", out.string())), 0);
    EXPECT_FALSE(fs::exists(dir / "marked.pdf.tmp"));

    for (int page : {1, 4, 6}) {
        auto a = render_page(src, page, 30, dir.path(), fmt::format("a{}", page));
        auto b = render_page(out, page, 30, dir.path(), fmt::format("b{}", page));
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->pixels, b->pixels) << "page " << page;
    }
    auto marked = render_page(out, 3, 30, dir.path(), "b3");
    ASSERT_TRUE(marked);
    const auto* inside = pixel(*marked, 0.5, 0.5);
    EXPECT_GT(inside[0], 200);
    EXPECT_LT(inside[1], 245);  // the red tint of the box
}

TEST_F(Export, MarksLandWhereTheyWereSeenOnRotatedAndCroppedPages) {
    // Page 2 is shown turned by /Rotate 90, page 4 shows only its crop box.
    for (std::uint32_t page : {2u, 4u}) {
        auto t = red_marks({box("m1", page, 0.1, 0.6, 0.2, 0.3)});
        const fs::path out = dir / fmt::format("p{}.pdf", page);
        auto n = pdf_export::export_flattened(kFixtures / "drawing-set.pdf", t, out);
        ASSERT_TRUE(n) << n.error().message();
        auto img = render_page(out, int(page), 40, dir.path(), fmt::format("r{}", page));
        ASSERT_TRUE(img);
        EXPECT_LT(pixel(*img, 0.2, 0.75)[1], 245) << "inside the box, page " << page;
        EXPECT_GT(pixel(*img, 0.8, 0.25)[1], 250) << "far from the box, page " << page;
        // The box's stroke runs along its displayed left edge.
        int red_on_edge = 0;
        for (double fy = 0.62; fy < 0.88; fy += 0.02) {
            std::uint8_t darkest = 255;
            for (double fx = 0.09; fx < 0.11; fx += 0.002) darkest = std::min(darkest, pixel(*img, fx, fy)[1]);
            red_on_edge += darkest < 200;
        }
        EXPECT_GT(red_on_edge, 3) << "page " << page;
    }
}

TEST_F(Export, EveryKindOfItemGivesAValidPdf) {
    TakeoffData t = red_marks({box("m1", 1, 0.1, 0.1, 0.05, 0.05)});
    Measurement area;
    area.id = "ms1";
    area.page = 1;
    area.type = MeasurementType::Area;
    area.points = {{0.2, 0.2}, {0.6, 0.2}, {0.6, 0.6}, {0.2, 0.6}};
    area.cutouts = {{{0.3, 0.3}, {0.4, 0.3}, {0.4, 0.4}}};
    area.value = 120.5;
    area.unit = "ft²";
    Measurement line;
    line.id = "ms2";
    line.page = 1;
    line.points = {{0.1, 0.9}, {0.9, 0.9}};
    line.closed = true;
    t.measurements = {area, line};
    std::uint32_t i = 0;
    for (auto kind : {AnnotationKind::Text, AnnotationKind::Callout, AnnotationKind::Cloud, AnnotationKind::Rectangle,
                      AnnotationKind::Ellipse, AnnotationKind::Line, AnnotationKind::Arrow, AnnotationKind::Polyline,
                      AnnotationKind::Polygon, AnnotationKind::Highlight, AnnotationKind::Ink, AnnotationKind::Stamp}) {
        Annotation an;
        an.id = fmt::format("an{}", i);
        an.page = 1;
        an.kind = kind;
        const double y = 0.05 + 0.07 * i++;
        an.points = {{0.7, y}, {0.9, y + 0.05}, {0.95, y + 0.06}};
        an.text = "Line one\r\n\nLine three\n";
        an.style.fill = "#00FF00";
        an.style.opacity = 2;  // read as 1
        an.style.line_style = LineStyle::Dotted;
        t.annotations.push_back(an);
    }
    const fs::path out = dir / "ALL.PDF";
    auto n = pdf_export::export_flattened(kFixtures / "text.pdf", t, out);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(n->pages, 1u);
    EXPECT_FALSE(fs::exists(dir / "ALL.pdf.tmp"));
    EXPECT_EQ(run(fmt::format("qpdf --check '{}' >/dev/null", out.string())), 0);
    // The labels are real text of the page.
    EXPECT_EQ(run(fmt::format("pdftotext '{}' '{}'", out.string(), (dir / "all.txt").string())), 0);
    const std::string text = plenk::testing::read_file(dir / "all.txt");
    EXPECT_NE(text.find("Line three"), std::string::npos);
    EXPECT_NE(text.find("120.50 ft²"), std::string::npos) << text;
}

TEST_F(Export, UnrepairedCoordinatesAreRepairedBeforeDrawing) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    TakeoffData t = red_marks({box("m1", 1, nan, 0.1, 0.1, 0.1)});
    Annotation cloud;
    cloud.id = "an1";
    cloud.page = 1;
    cloud.kind = AnnotationKind::Cloud;
    cloud.points = {{-1e12, -1e12}, {1e12, 1e12}};
    t.annotations = {cloud};
    const fs::path out = dir / "repaired.pdf";
    auto n = pdf_export::export_flattened(kFixtures / "text.pdf", t, out);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(run(fmt::format("qpdf --check '{}' >/dev/null", out.string())), 0);
    EXPECT_LT(fs::file_size(out), 2'000'000u);
}

TEST_F(Export, AMarkupWithANegativeWidthDoesNotStopTheExport) {
    TakeoffData t;
    Annotation an;
    an.id = "an1";
    an.page = 1;
    an.kind = AnnotationKind::Rectangle;
    an.points = {{0.2, 0.2}, {0.4, 0.4}};
    an.style.width = -2;
    t.annotations = {an};
    const fs::path out = dir / "negative.pdf";
    auto n = pdf_export::export_flattened(kFixtures / "text.pdf", t, out);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(n->pages, 1u);
    EXPECT_EQ(run(fmt::format("qpdf --check '{}' >/dev/null", out.string())), 0);
}

TEST_F(Export, FailuresWriteNothing) {
    auto t = red_marks({box("m1", 1, 0.1, 0.1, 0.1, 0.1)});
    auto missing_folder = pdf_export::export_flattened(kFixtures / "text.pdf", t, dir / "no" / "such" / "out.pdf");
    ASSERT_FALSE(missing_folder);
    EXPECT_TRUE(missing_folder.error().template is<PdfError::Message>()) << missing_folder.error().message();
    EXPECT_FALSE(fs::exists(dir / "no"));

    auto broken = pdf_export::export_flattened(kFixtures / "not-a-pdf.pdf", t, dir / "out.pdf");
    ASSERT_FALSE(broken);
    EXPECT_FALSE(fs::exists(dir / "out.pdf"));
    EXPECT_FALSE(fs::exists(dir / "out.pdf.tmp"));
}

TEST_F(Export, ATakeoffWithoutItemsStillWritesACopy) {
    TakeoffData t;
    const fs::path out = dir / "copy.pdf";
    auto n = pdf_export::export_flattened(kFixtures / "drawing-set.pdf", t, out);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(n->pages, 0u);
    EXPECT_EQ(run(fmt::format("qpdf --check '{}' >/dev/null", out.string())), 0);
}

TEST_F(Export, MarkupAlphaDashAndArrowHeadFollowTheStyle) {
    TakeoffData t;
    Annotation rect;
    rect.id = "an1";
    rect.page = 1;
    rect.kind = AnnotationKind::Rectangle;
    rect.points = {{0.6, 0.7}, {0.9, 0.95}};
    rect.style.stroke = "#000000";
    rect.style.fill = "#000000";
    rect.style.opacity = 0.5;  // stroke alpha 127, fill alpha 63, both truncated
    rect.style.width = 2;
    rect.style.line_style = LineStyle::Dotted;  // 0.5 on, 2 off, times the width
    Annotation arrow;
    arrow.id = "an2";
    arrow.page = 1;
    arrow.kind = AnnotationKind::Arrow;
    arrow.points = {{0.2, 0.8}, {0.6, 0.8}};
    arrow.style.width = 0.5;  // the head is still 5 points long and wide
    t.annotations = {rect, arrow};
    const fs::path out = dir / "styled.pdf";
    auto n = pdf_export::export_flattened(kFixtures / "text.pdf", t, out);
    ASSERT_TRUE(n) << n.error().message();
    const fs::path qdf = dir / "styled-qdf.pdf";
    ASSERT_EQ(run(fmt::format("qpdf --qdf --object-streams=disable '{}' '{}'", out.string(), qdf.string())), 0);
    const std::string pdf = plenk::testing::read_file(qdf);
    EXPECT_NE(pdf.find("[1 4] 0 d"), std::string::npos);
    // 127 / 255 and 63 / 255, written with or without a leading zero.
    auto has = [&](std::string_view key, std::string_view value) {
        return pdf.find(fmt::format("{} {}", key, value)) != std::string::npos ||
               pdf.find(fmt::format("{} 0{}", key, value)) != std::string::npos;
    };
    EXPECT_TRUE(has("/CA", ".49803922"));
    EXPECT_TRUE(has("/ca", ".24705882"));

    // The head: the filled triangle from the tip (367.2, 158.4) back to a base 5 points wide, 5 points behind it.
    std::vector<double> head;
    std::istringstream lines(pdf);
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find(" f*");
        const auto start = line.rfind("RG ", at);
        if (at == std::string::npos || start == std::string::npos || line.find(" re ") != std::string::npos) continue;
        std::istringstream words(line.substr(start + 3, at - start - 3));
        for (std::string w; words >> w;)
            if (w != "m" && w != "l" && w != "h") head.push_back(std::stod(w));
    }
    ASSERT_EQ(head.size(), 6u);
    EXPECT_NEAR(head[0], 367.2, 0.01);
    EXPECT_NEAR(head[1], 158.4, 0.01);
    EXPECT_NEAR(head[2], 362.2, 0.01);
    EXPECT_NEAR(head[4], 362.2, 0.01);
    EXPECT_NEAR(std::min(head[3], head[5]), 155.9, 0.01);
    EXPECT_NEAR(std::max(head[3], head[5]), 160.9, 0.01);
}

namespace {

namespace tp = plenk::testpdf;

// Six pages that put the markup to the test: page 1 inherits its resources from the page tree, page 2 is turned
// by /Rotate 90, page 3 shows an offset crop box, pages 2 to 4 share one resources dictionary and pages 3 and 4 one
// content stream, page 5 is turned by /Rotate 270, leaves its graphics state changed at the end of its content (a
// transformation and a colour, no q/Q) and holds resource names of the kinds PDFium gives new resources, and page 6
// has no content at all. Pages 1, 3 and 5 are letter size, the others A4. With `packed`, the file ends with a
// cross-reference stream and keeps its dictionaries in an object stream.
std::string tricky_set(bool packed) {
    const std::string text = "BT /F1 24 Tf 72 700 Td (Sheet) Tj ET 0.5 g 100 100 200 150 re f 72 72 m 540 720 l S";
    std::vector<tp::Object> objs{
        {1, "<</Type /Catalog/Pages 2 0 R/PageLabels <</Nums [0 <</S /D/St 10>>]>>/Outlines 50 0 R>>", {}},
        {2,
         "<</Type /Pages/Kids [10 0 R 11 0 R 12 0 R 13 0 R 14 0 R 15 0 R]/Count 6/MediaBox [0 0 612 792]"
         "/Resources <</Font <</F1 30 0 R>>>>>>",
         {}},
        {10, "<</Type /Page/Parent 2 0 R/Contents 40 0 R>>", {}},
        {11, "<</Type /Page/Parent 2 0 R/MediaBox [0 0 595 842]/Rotate 90/Contents 40 0 R/Resources 21 0 R>>", {}},
        {12, "<</Type /Page/Parent 2 0 R/CropBox [50 60 500 700]/Contents 41 0 R/Resources 21 0 R>>", {}},
        {13, "<</Type /Page/Parent 2 0 R/MediaBox [0 0 595 842]/Contents 41 0 R/Resources 21 0 R>>", {}},
        {14,
         "<</Type /Page/Parent 2 0 R/Rotate 270/Contents [42 0 R 43 0 R]/Resources <</Font <</F1 30 0 R/FXF1 30 0 R"
         "/FXF2 30 0 R>>/ExtGState <</FXE1 <</CA 0.2>>/FXE2 <</ca 0.2>>/GS1 <</CA 1>>>>>>>>",
         {}},
        {15, "<</Type /Page/Parent 2 0 R/MediaBox [0 0 595 842]/Resources 21 0 R>>", {}},
        {21, "<</Font <</F1 30 0 R>>/ExtGState <</GS1 31 0 R>>>>", {}},
        {30, "<</Type /Font/Subtype /Type1/BaseFont /Helvetica>>", {}},
        {31, "<</Type /ExtGState/CA 1/ca 1>>", {}},
        {40, "<<>>", text},
        {41, "<<>>", "/GS1 gs " + text},
        {42, "<<>>", "BT /FXF1 20 Tf 72 650 Td (Half) Tj ET"},
        {43, "<<>>", "/FXE2 gs 2 0 0 2 30 40 cm 0 0 1 rg 0 0 1 RG"},
        {50, "<</Type /Outlines/First 51 0 R/Last 51 0 R/Count 1>>", {}},
        {51, "<</Title (Ground floor)/Parent 50 0 R/Dest [12 0 R /Fit]>>", {}},
    };
    tp::BuildOptions options;
    options.trailer = "/Root 1 0 R";
    options.xref_stream = options.object_stream = packed;
    for (auto& o : objs) o.packed = packed && !o.stream;
    return tp::build(objs, options);
}

// Every kind of item on `page`.
void every_kind_on(TakeoffData& t, std::uint32_t page) {
    const std::string p = std::to_string(page);
    Mark m = box("m" + p, page, 0.1, 0.1, 0.05, 0.05);
    m.category_id = "c1";
    t.marks.push_back(m);
    Measurement area;
    area.id = "area" + p;
    area.page = page;
    area.type = MeasurementType::Area;
    area.category_id = "c1";
    area.points = {{0.2, 0.2}, {0.6, 0.2}, {0.6, 0.6}, {0.2, 0.6}};
    area.cutouts = {{{0.3, 0.3}, {0.4, 0.3}, {0.4, 0.4}}};
    area.value = 120.5;
    area.unit = "ft²";
    Measurement line;
    line.id = "line" + p;
    line.page = page;
    line.color = "#0000FF";
    line.points = {{0.1, 0.9}, {0.9, 0.85}};
    line.closed = true;
    t.measurements.push_back(area);
    t.measurements.push_back(line);
    std::uint32_t i = 0;
    for (auto kind : {AnnotationKind::Text, AnnotationKind::Callout, AnnotationKind::Cloud, AnnotationKind::Rectangle,
                      AnnotationKind::Ellipse, AnnotationKind::Line, AnnotationKind::Arrow, AnnotationKind::Polyline,
                      AnnotationKind::Polygon, AnnotationKind::Highlight, AnnotationKind::Ink, AnnotationKind::Stamp}) {
        Annotation an;
        an.id = fmt::format("an{}-{}", page, i);
        an.page = page;
        an.kind = kind;
        const double y = 0.05 + 0.07 * i++;
        an.points = {{0.65, y}, {0.9, y + 0.05}, {0.95, y + 0.06}};
        an.text = "Line one\r\n\nLine three";
        an.style.fill = "#00FF00";
        an.style.opacity = i % 2 ? 0.5 : 1.0;
        an.style.line_style = i % 3 == 0 ? LineStyle::Dashed : i % 3 == 1 ? LineStyle::Dotted : LineStyle::Solid;
        an.style.width = 1.5;
        t.annotations.push_back(an);
    }
}

// A page object as PDFium reads it back.
struct ObjectFacts {
    int type = 0;
    unsigned fill[4] = {}, stroke[4] = {};
    float width = 0;
    std::vector<float> dash;
    int fill_mode = -1;
    int stroked = -1;
    std::string font;
    float font_size = 0;
    std::u16string text;
    float box[4] = {};
    friend bool operator==(const ObjectFacts&, const ObjectFacts&) = default;
};

std::ostream& operator<<(std::ostream& os, const ObjectFacts& f) {
    os << "type " << f.type << " fill " << f.fill[0] << ',' << f.fill[1] << ',' << f.fill[2] << ',' << f.fill[3]
       << " stroke " << f.stroke[0] << ',' << f.stroke[1] << ',' << f.stroke[2] << ',' << f.stroke[3] << " width "
       << f.width << " dashes " << f.dash.size() << " mode " << f.fill_mode << '/' << f.stroked << " font " << f.font
       << ' ' << f.font_size << " box " << f.box[0] << ' ' << f.box[1] << ' ' << f.box[2] << ' ' << f.box[3];
    return os;
}

std::vector<ObjectFacts> objects_of(const Drawing& d, std::uint32_t page) {
    const Pdfium& api = d.api();
    auto sym = [&](auto& fn, const char* name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(api.raw_symbol(name));
        EXPECT_NE(fn, nullptr) << name;
        return fn != nullptr;
    };
    using Obj = fpdf::FPDF_PAGEOBJECT;
    fpdf::FPDF_BOOL (*width)(Obj, float*) = nullptr;
    int (*dash_count)(Obj) = nullptr;
    fpdf::FPDF_BOOL (*dash_array)(Obj, float*, std::size_t) = nullptr;
    void* (*get_font)(Obj) = nullptr;
    std::size_t (*font_name)(void*, char*, std::size_t) = nullptr;
    fpdf::FPDF_BOOL (*font_size)(Obj, float*) = nullptr;
    unsigned long (*get_text)(Obj, fpdf::FPDF_TEXTPAGE, void*, unsigned long) = nullptr;
    fpdf::FPDF_BOOL (*bounds)(Obj, float*, float*, float*, float*) = nullptr;
    if (!sym(width, "FPDFPageObj_GetStrokeWidth") || !sym(dash_count, "FPDFPageObj_GetDashCount") ||
        !sym(dash_array, "FPDFPageObj_GetDashArray") || !sym(get_font, "FPDFTextObj_GetFont") ||
        !sym(font_name, "FPDFFont_GetBaseFontName") || !sym(font_size, "FPDFTextObj_GetFontSize") ||
        !sym(get_text, "FPDFTextObj_GetText") || !sym(bounds, "FPDFPageObj_GetBounds"))
        return {};
    auto loaded = d.load_page(page);
    EXPECT_TRUE(loaded);
    if (!loaded) return {};
    std::lock_guard guard(Pdfium::lock());
    fpdf::FPDF_TEXTPAGE text_page = api.FPDFText_LoadPage(loaded->get());
    std::vector<ObjectFacts> out;
    for (int i = 0; i < api.FPDFPage_CountObjects(loaded->get()); ++i) {
        Obj o = api.FPDFPage_GetObject(loaded->get(), i);
        ObjectFacts f;
        f.type = api.FPDFPageObj_GetType(o);
        api.FPDFPageObj_GetFillColor(o, &f.fill[0], &f.fill[1], &f.fill[2], &f.fill[3]);
        api.FPDFPageObj_GetStrokeColor(o, &f.stroke[0], &f.stroke[1], &f.stroke[2], &f.stroke[3]);
        width(o, &f.width);
        f.dash.resize(static_cast<std::size_t>(std::max(dash_count(o), 0)));
        if (!f.dash.empty()) dash_array(o, f.dash.data(), f.dash.size());
        fpdf::FPDF_BOOL stroked = 0;
        if (api.FPDFPath_GetDrawMode(o, &f.fill_mode, &stroked)) f.stroked = stroked;
        if (void* font = get_font(o)) {
            char name[64] = {};
            font_name(font, name, sizeof name);
            f.font = name;
            font_size(o, &f.font_size);
            std::u16string buf(256, u'\0');
            const unsigned long n = get_text(o, text_page, buf.data(), static_cast<unsigned long>(buf.size() * 2));
            buf.resize(n >= 2 ? n / 2 - 1 : 0);
            f.text = buf;
        }
        bounds(o, &f.box[0], &f.box[1], &f.box[2], &f.box[3]);
        // Written coordinates are rounded; what a reader sees agrees to far below a point.
        for (float& b : f.box) b = std::round(b * 20) / 20;
        out.push_back(std::move(f));
    }
    api.FPDFText_ClosePage(text_page);
    return out;
}

std::vector<std::uint8_t> pixels_of(const Drawing& d, std::uint32_t page) {
    auto r = d.render(page, FracRect{0, 0, 1, 1}, false, 0, 40);
    EXPECT_TRUE(r) << "page " << page;
    return r ? r->rgba : std::vector<std::uint8_t>{};
}

}  // namespace

TEST_F(Export, MarkupAddedThroughTheFileMatchesMarkupDrawnByPdfium) {
  for (const bool packed : {false, true}) {
    SCOPED_TRACE(packed ? "cross-reference stream" : "cross-reference table");
    const std::string set = tricky_set(packed);
    const fs::path src = dir / fmt::format("set-{}.pdf", packed);
    tp::write_file(src, set);
    // The same file with a broken cross-reference: PDFium repairs it on reading, our reader can't add to it, and the
    // markup is written into its pages by PDFium itself.
    std::string broken = set;
    const auto at = broken.rfind("startxref\n");
    ASSERT_NE(at, std::string::npos);
    broken.replace(at + 10, broken.find('\n', at + 10) - (at + 10), "12");
    const fs::path src_broken = dir / fmt::format("set-broken-{}.pdf", packed);
    tp::write_file(src_broken, broken);

    TakeoffData t = red_marks({});
    for (std::uint32_t page : {1u, 2u, 3u, 5u, 6u}) every_kind_on(t, page);
    const fs::path out = dir / fmt::format("marked-{}.pdf", packed);
    const fs::path reference = dir / fmt::format("reference-{}.pdf", packed);
    auto n = pdf_export::export_flattened(src, t, out);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(n->pages, 5u);
    auto m = pdf_export::export_flattened(src_broken, t, reference);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(run(fmt::format("qpdf --check '{}' >/dev/null", out.string())), 0);

    auto source = Drawing::open(src);
    auto marked = Drawing::open(out);
    auto drawn = Drawing::open(reference);
    ASSERT_TRUE(source && marked && drawn);
    ASSERT_EQ(marked->page_count(), 6);
    for (std::uint32_t page = 1; page <= 6; ++page) {
        SCOPED_TRACE(fmt::format("page {}", page));
        const auto objects = objects_of(*marked, page);
        if (page == 4) {
            EXPECT_EQ(objects, objects_of(*source, page));
            EXPECT_EQ(pixels_of(*marked, page), pixels_of(*source, page));
            continue;
        }
        // The page's own content is one form object, followed by the markup as PDFium draws it.
        const auto expected = objects_of(*drawn, page);
        const std::size_t own = objects_of(*source, page).size(), form = own > 0 ? 1 : 0;
        ASSERT_EQ(objects.size(), expected.size() - own + form);
        EXPECT_GT(objects.size(), own + 40);
        if (form) {
            EXPECT_EQ(objects[0].type, 5);  // FPDF_PAGEOBJ_FORM
        }
        for (std::size_t i = form; i < objects.size(); ++i)
            EXPECT_EQ(objects[i], expected[i - form + own]) << "object " << i;
        const auto pixels = pixels_of(*marked, page);
        EXPECT_TRUE(pixels == pixels_of(*drawn, page));
        EXPECT_FALSE(pixels == pixels_of(*source, page));
    }

    // The rest of the document is as it was: labels, bookmarks, and the resources the other pages share.
    EXPECT_EQ(marked->page_label(3).value_or(std::nullopt), std::optional<std::string>("12"));
    const auto bookmarks = marked->outline();
    ASSERT_EQ(bookmarks.size(), 1u);
    EXPECT_EQ(bookmarks[0].title, "Ground floor");
    auto file = cos::CosFile::open(out);
    ASSERT_TRUE(file);
    const auto leaves = structure::page_leaves(*file, 6);
    ASSERT_EQ(leaves.size(), 6u);
    auto names_of = [&](const cos::Dict& page, std::string_view kind) {
        std::set<std::string> names;
        auto res = file->resolve(*page.find("Resources"));
        auto entries = file->resolve(*res->dict()->find(kind));
        for (const auto& entry : *entries->dict()) names.insert(entry.first);
        return names;
    };
    EXPECT_EQ(names_of(*leaves[3].dict, "Font"), std::set<std::string>{"F1"});
    EXPECT_EQ(names_of(*leaves[3].dict, "ExtGState"), std::set<std::string>{"GS1"});
    EXPECT_GT(names_of(*leaves[2].dict, "Font").size(), 1u);
  }
}

namespace {

// Pages whose content leaves the graphics state changed at its end, each on a letter page with a grey square at
// (50, 50)-(150, 150) in the page's own space; the markup goes on the right half of the page, away from it.
struct Awkward {
    const char* name;
    std::string content;
};

const Awkward kAwkward[] = {
    // A transformation before a q that is never closed.
    {"a cm before a q never closed", "0.5 0 0 0.5 0 0 cm q 2 0 0 2 0 0 cm 0.5 g 50 50 100 100 re f"},
    // A stray Q first and a clip left open at the end.
    {"a stray Q and an open clip", "Q 0.5 g 50 50 100 100 re f 0 0 300 300 re W n"},
    // A clip left open inside a q that is never closed, and one set before such a q.
    {"a clip in an open q", "q 0.5 g 50 50 100 100 re f 1 0 0 1 10 10 cm 0 0 290 290 re W n"},
    {"a clip before an open q", "0 0 300 300 re W n q 0.5 g 50 50 100 100 re f"},
    // A transformation and no q at all.
    {"a cm and no q", "0.5 0 0 0.5 0 0 cm 0.5 g 100 100 200 200 re f"},
    // Text render mode 4 leaves the glyphs as the clip.
    {"text clipping left on", "0.5 g 50 50 100 100 re f BT /F1 60 Tf 4 Tr 72 300 Td (Clip) Tj ET"},
    // A dash with no marks and a multiplying blend mode (which the square beneath keeps).
    {"a dash and a blend mode left on",
     "0.5 g 50 50 100 100 re f /GS0 gs 1 1 0 rg 40 40 120 120 re f [0 100] 0 d 0.2 0 0 0.2 0 0 cm"},
};

std::string awkward_pdf(const std::string& content) {
    return tp::build(
        {
            {1, "<</Type /Catalog/Pages 2 0 R>>", {}},
            {2, "<</Type /Pages/Kids [3 0 R]/Count 1>>", {}},
            {3,
             "<</Type /Page/Parent 2 0 R/MediaBox [0 0 612 792]/Contents 4 0 R/Resources <</Font <</F1 5 0 R>>"
             "/ExtGState <</GS0 6 0 R>>>>>>",
             {}},
            {4, "<<>>", content},
            {5, "<</Type /Font/Subtype /Type1/BaseFont /Helvetica>>", {}},
            {6, "<</Type /ExtGState/BM /Multiply>>", {}},
        },
        {.trailer = "/Root 1 0 R"});
}

// The same file encrypted with an empty user password: PDFium reads it, our own reader can't add to it.
fs::path encrypted_copy(const fs::path& plain) {
    fs::path out = plain;
    out.replace_extension(".enc.pdf");
    EXPECT_EQ(run(fmt::format("qpdf --encrypt '' owner 256 -- '{}' '{}'", plain.string(), out.string())), 0);
    return out;
}

// The same file with a cross-reference our own reader can't follow: PDFium repairs it on reading.
fs::path damaged_copy(const fs::path& plain) {
    std::string bytes = tp::read_file(plain);
    const auto at = bytes.rfind("startxref\n");
    bytes.replace(at + 10, bytes.find('\n', at + 10) - (at + 10), "12");
    fs::path out = plain;
    out.replace_extension(".damaged.pdf");
    tp::write_file(out, bytes);
    return out;
}

// The decoded content streams of page 1 of an unencrypted file, and of the forms its resources hold.
std::vector<std::string> page_streams(const fs::path& pdf) {
    std::vector<std::string> out;
    auto f = cos::CosFile::open(pdf);
    EXPECT_TRUE(f) << pdf;
    if (!f) return out;
    const auto leaves = structure::page_leaves(*f, 1);
    if (leaves.empty() || !leaves[0].dict) return out;
    const cos::Obj* c = leaves[0].dict->find("Contents");
    auto list = c ? f->resolve(*c) : cos::Result<cos::Obj>(cos::Obj());
    if (!list) return out;
    cos::Array parts = list->array() ? *list->array() : cos::Array{*c};
    if (const cos::Obj* r = leaves[0].dict->find("Resources")) {
        auto resources = f->resolve(*r);
        const cos::Obj* x = resources && resources->dict() ? resources->dict()->find("XObject") : nullptr;
        auto forms = x ? f->resolve(*x) : cos::Result<cos::Obj>(cos::Obj());
        if (forms && forms->dict())
            for (const auto& entry : *forms->dict()) parts.push_back(entry.second);
    }
    for (const auto& part : parts) {
        auto s = f->resolve(part);
        if (!s || !s->stream()) continue;
        auto data = cos::decode_content(s->stream()->dict, f->data()->span(s->stream()->start, s->stream()->end), 1 << 20);
        out.push_back(data ? *data : std::string("(unreadable)"));
    }
    return out;
}

// A red mark box, and a thick blue line below it: what every awkward page gets.
TakeoffData awkward_takeoff() {
    TakeoffData t = red_marks({box("m1", 1, 0.6, 0.3, 0.3, 0.2)});
    Annotation line;
    line.id = "an1";
    line.page = 1;
    line.kind = AnnotationKind::Line;
    line.points = {{0.55, 0.7}, {0.95, 0.7}};
    line.style.stroke = "#0000FF";
    line.style.width = 8;
    t.annotations = {line};
    return t;
}

Rendered rendered(const fs::path& pdf, const TakeoffData* burned = nullptr) {
    auto d = Drawing::open(pdf);
    EXPECT_TRUE(d) << pdf << ": " << (d ? "" : d.error().message());
    if (!d) return {};
    auto r = d->render(1, FracRect{0, 0, 1, 1}, false, 0, 40);
    EXPECT_TRUE(r);
    if (!r) return {};
    if (burned) {
        EXPECT_TRUE(burn::burn(*r, FracRect{0, 0, 1, 1}, *burned, 1));
    }
    return std::move(*r);
}

std::array<int, 3> at(const Rendered& r, double fx, double fy) {
    const auto x = std::clamp<std::uint32_t>(static_cast<std::uint32_t>(fx * r.width), 0, r.width - 1);
    const auto y = std::clamp<std::uint32_t>(static_cast<std::uint32_t>(fy * r.height), 0, r.height - 1);
    const std::uint8_t* p = &r.rgba[(std::size_t{y} * r.width + x) * 4];
    return {p[0], p[1], p[2]};
}

// Share of pixels that differ by more than a little in some channel.
double differing(const Rendered& a, const Rendered& b) {
    if (a.rgba.size() != b.rgba.size() || a.rgba.empty()) return 1;
    std::size_t n = 0;
    for (std::size_t i = 0; i < a.rgba.size(); i += 4)
        for (int c = 0; c < 3; ++c)
            if (std::abs(int(a.rgba[i + c]) - int(b.rgba[i + c])) > 40) {
                ++n;
                break;
            }
    return double(n) / double(a.rgba.size() / 4);
}

}  // namespace

TEST_F(Export, MarkupOnPagesThatLeaveTheirStateChangedLooksAsIntendedOnBothPaths) {
    const TakeoffData t = awkward_takeoff();
    int i = 0;
    for (const auto& c : kAwkward) {
        SCOPED_TRACE(c.name);
        const fs::path src = dir / fmt::format("awkward-{}.pdf", i++);
        tp::write_file(src, awkward_pdf(c.content));
        const fs::path enc = encrypted_copy(src);
        const fs::path damaged = damaged_copy(src);
        // The plain file gets an update after its own bytes; the encrypted and the damaged ones are written by
        // PDFium (the encrypted one stays so).
        std::vector<std::pair<std::string, fs::path>> outs;
        for (const auto& from : {src, enc, damaged}) {
            const fs::path out = dir / (from.stem().string() + "-marked.pdf");
            auto n = pdf_export::export_flattened(from, t, out);
            ASSERT_TRUE(n) << from << ": " << n.error().message();
            EXPECT_EQ(n->pages, 1u);
            EXPECT_EQ(run(fmt::format("qpdf --check '{}' >/dev/null 2>&1", out.string())), 0) << out;
            outs.emplace_back(from.stem().string(), out);
        }
        const std::string source_bytes = tp::read_file(src);
        EXPECT_EQ(tp::read_file(outs[0].second).substr(0, source_bytes.size()), source_bytes);
        EXPECT_NE(run(fmt::format("qpdf --show-encryption '{}' | grep -q 'not encrypted'", outs[1].second.string())), 0);
        // The page's own content stays as it was, framed by streams of their own.
        for (const auto& out : {outs[0].second, outs[2].second}) {
            const auto streams = page_streams(out);
            EXPECT_NE(std::find(streams.begin(), streams.end(), c.content), streams.end()) << out;
        }

        const Rendered source = rendered(src);
        const Rendered reference = rendered(src, &t);  // as `render --markups` draws it
        const Rendered main = rendered(outs[0].second);
        for (const auto& [name, out] : outs) {
            SCOPED_TRACE(name);
            const Rendered img = rendered(out);
            // The mark's red tint at the box's middle, where the reference has it too.
            for (const auto* r : {&img, &reference}) {
                const auto inside = at(*r, 0.75, 0.4);
                EXPECT_GT(inside[0], 235);
                EXPECT_LT(inside[1], 232);
                EXPECT_LT(inside[2], 232);
            }
            // The line, drawn solid and in blue.
            for (double fx : {0.6, 0.7, 0.8, 0.9}) {
                const auto on_line = at(img, fx, 0.7);
                EXPECT_LT(on_line[0], 80) << fx;
                EXPECT_GT(on_line[2], 200) << fx;
            }
            // The page's own drawing as the source shows it (the grey square stays multiplied where it is).
            EXPECT_EQ(at(img, 0.16, 0.87), at(source, 0.16, 0.87));
            EXPECT_EQ(at(img, 0.05, 0.05), at(source, 0.05, 0.05));
            // Both paths draw the same.
            EXPECT_LT(differing(img, main), 0.002);
            // So does poppler, which stops reading a page at a Q without a q.
            auto other = render_page(out, 1, 40, dir.path(), name + "-poppler");
            ASSERT_TRUE(other);
            EXPECT_LT(pixel(*other, 0.75, 0.4)[1], 232);
            EXPECT_LT(pixel(*other, 0.7, 0.7)[0], 80);
            EXPECT_EQ(pixel(*other, 0.16, 0.87)[0], pixel(*other, 0.16, 0.87)[1]);
        }
    }
}

TEST_F(Export, ContentLeftOpenIsEndedByTheUpdateAndRefusedWherePdfiumWrites) {
    // A text object, a marked-content sequence (of a layer that is off) and a path left open: only operators
    // written after the content can end them, which the update writes (also into an encrypted file) and PDFium
    // can't.
    struct Case {
        const char* name;
        std::string content;
        std::string refusal;
    };
    const Case cases[] = {
        {"text", "0.5 g 50 50 100 100 re f BT /F1 60 Tf 4 Tr 72 300 Td (Clip) Tj", "leaves a text object open"},
        {"marked content", "/OC /L1 BDC 0.5 g 300 50 100 100 re f", "leaves a marked-content sequence open"},
        {"path", "0.5 g 50 50 100 100 re f 0 0 m 300 300 l", "leaves a path unfinished"},
    };
    const TakeoffData t = awkward_takeoff();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path src = dir / fmt::format("open-{}.pdf", c.name[0]);
        tp::write_file(src, tp::build(
                                {
                                    {1, "<</Type /Catalog/Pages 2 0 R/OCProperties <</OCGs [7 0 R]/D <</OFF [7 0 R]>>>>>>", {}},
                                    {2, "<</Type /Pages/Kids [3 0 R]/Count 1>>", {}},
                                    {3,
                                     "<</Type /Page/Parent 2 0 R/MediaBox [0 0 612 792]/Contents 4 0 R/Resources <</Font "
                                     "<</F1 5 0 R>>/Properties <</L1 7 0 R>>>>>>",
                                     {}},
                                    {4, "<<>>", c.content},
                                    {5, "<</Type /Font/Subtype /Type1/BaseFont /Helvetica>>", {}},
                                    {7, "<</Type /OCG/Name (Hidden)>>", {}},
                                },
                                {.trailer = "/Root 1 0 R"}));
        const fs::path out = dir / fmt::format("open-{}-marked.pdf", c.name[0]);
        auto n = pdf_export::export_flattened(src, t, out);
        ASSERT_TRUE(n) << n.error().message();
        EXPECT_EQ(run(fmt::format("qpdf --check '{}' >/dev/null 2>&1", out.string())), 0);
        const Rendered img = rendered(out);
        EXPECT_LT(at(img, 0.75, 0.4)[1], 232);
        EXPECT_GT(at(img, 0.7, 0.7)[2], 200);
        EXPECT_LT(at(img, 0.7, 0.7)[0], 80);

        // An encrypted copy gets its markup the same way.
        const fs::path enc_out = dir / fmt::format("open-{}-enc-marked.pdf", c.name[0]);
        n = pdf_export::export_flattened(encrypted_copy(src), t, enc_out);
        ASSERT_TRUE(n) << n.error().message();
        EXPECT_LT(differing(rendered(enc_out), img), 0.001);

        const fs::path damaged_out = dir / fmt::format("open-{}-damaged-marked.pdf", c.name[0]);
        auto refused = pdf_export::export_flattened(damaged_copy(src), t, damaged_out);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(),
                  fmt::format("cannot mark up page 1 of this damaged PDF: its content {}; nothing was written", c.refusal));
        EXPECT_FALSE(fs::exists(damaged_out));
    }
}

TEST_F(Export, ACrossReferenceThatPointsAtAnotherObjectIsNeverFollowed) {
    // The A4 page is listed at the offset of the page tree's root. PDFium rebuilds the cross-reference when its
    // first entry is wrong (the page is object 1) and finds the page; otherwise (the page is object 3) it has no
    // page object to show. Either way the page tree's root must not be written as the page.
    for (const bool first : {true, false}) {
        SCOPED_TRACE(first ? "first entry" : "later entry");
        const std::uint32_t page = first ? 1 : 3, catalog = first ? 3 : 1;
        std::string pdf = tp::build(
            {
                {catalog, "<</Type /Catalog/Pages 2 0 R>>", {}},
                {2, fmt::format("<</Type /Pages/Kids [{} 0 R]/Count 1>>", page), {}},
                {page, "<</Type /Page/Parent 2 0 R/MediaBox [0 0 595 842]/Contents 4 0 R>>", {}},
                {4, "<<>>", "0.5 g 50 50 100 100 re f"},
            },
            {.trailer = fmt::format("/Root {} 0 R", catalog)});
        const std::string listed = fmt::format("{:010} 00000 n \n", pdf.find(fmt::format("{} 0 obj", page)));
        pdf.replace(pdf.find(listed, pdf.find("xref\n")), listed.size(),
                    fmt::format("{:010} 00000 n \n", pdf.find("2 0 obj")));
        const fs::path src = dir / fmt::format("misplaced-{}.pdf", page);
        tp::write_file(src, pdf);
        auto misread = cos::CosFile::open(src)->get(page);
        ASSERT_FALSE(misread);
        EXPECT_EQ(misread.error().message(), "object number");

        const fs::path out = dir / fmt::format("misplaced-{}-marked.pdf", page);
        auto n = pdf_export::export_flattened(src, awkward_takeoff(), out);
        if (!first) {
            ASSERT_FALSE(n);
            EXPECT_EQ(n.error().message(),
                      "cannot mark up page 1: its page object can't be read; nothing was written");
            EXPECT_FALSE(fs::exists(out));
            continue;
        }
        ASSERT_TRUE(n) << n.error().message();
        EXPECT_EQ(n->pages, 1u);
        EXPECT_EQ(run(fmt::format("qpdf --check '{}' >/dev/null 2>&1", out.string())), 0);
        auto marked = Drawing::open(out);
        ASSERT_TRUE(marked);
        auto size = marked->page_size_pt(1);
        ASSERT_TRUE(size);
        EXPECT_NEAR(size->first, 595, 0.5);
        EXPECT_NEAR(size->second, 842, 0.5);
        const Rendered img = rendered(out);
        EXPECT_LT(at(img, 0.75, 0.4)[1], 232);                     // the mark
        EXPECT_LT(at(img, 100.0 / 595, 1 - 100.0 / 842)[0], 160);  // the page's own square
    }
}

TEST_F(Export, PagesThatCantBeDrawnOnFailClearlyAndOthersDontStopTheExport) {
    // Page 2's crop box lies outside its media box; page 3 of the second file is the catalog's "page tree", a
    // script action.
    const std::string page = "<</Type /Page/Parent 2 0 R/MediaBox [0 0 612 792]/Contents 9 0 R>>";
    const std::string set = tp::build(
        {
            {1, "<</Type /Catalog/Pages 2 0 R>>", {}},
            {2, "<</Type /Pages/Kids [3 0 R 4 0 R 5 0 R]/Count 3>>", {}},
            {3, page, {}},
            {4, "<</Type /Page/Parent 2 0 R/MediaBox [0 0 612 792]/CropBox [700 800 900 1000]/Contents 9 0 R>>", {}},
            {5, page, {}},
            {9, "<<>>", "0.5 g 50 50 100 100 re f"},
        },
        {.trailer = "/Root 1 0 R"});
    const fs::path src = dir / "no-area.pdf";
    tp::write_file(src, set);
    const fs::path enc = encrypted_copy(src);
    for (const auto& from : {src, enc}) {
        SCOPED_TRACE(from.filename().string());
        TakeoffData t = red_marks({box("m1", 1, 0.4, 0.4, 0.2, 0.2), box("m3", 3, 0.4, 0.4, 0.2, 0.2)});
        auto n = pdf_export::export_flattened(from, t, dir / "ok.pdf");
        ASSERT_TRUE(n) << n.error().message();
        EXPECT_EQ(n->pages, 2u);

        t.marks.push_back(box("m2", 2, 0.4, 0.4, 0.2, 0.2));
        t.marks.back().category_id = "c1";
        auto refused = pdf_export::export_flattened(from, t, dir / "refused.pdf");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(),
                  "page 2 shows nothing (its crop box lies outside its media box), so its items can't be drawn");
        EXPECT_FALSE(fs::exists(dir / "refused.pdf"));
    }

    // One page object listed twice in the page tree: the markup of one page would show on the other.
    const fs::path twice = dir / "twice.pdf";
    tp::write_file(twice, tp::build(
                              {
                                  {1, "<</Type /Catalog/Pages 2 0 R>>", {}},
                                  {2, "<</Type /Pages/Kids [3 0 R 3 0 R]/Count 2>>", {}},
                                  {3, page, {}},
                                  {9, "<<>>", "0.5 g 50 50 100 100 re f"},
                              },
                              {.trailer = "/Root 1 0 R"}));
    auto doubled = pdf_export::export_flattened(twice, red_marks({box("m2", 2, 0.4, 0.4, 0.2, 0.2)}), dir / "twice-out.pdf");
    ASSERT_FALSE(doubled);
    EXPECT_EQ(doubled.error().message(), "cannot mark up page 2: its page object is page 1 too; nothing was written");
    EXPECT_FALSE(fs::exists(dir / "twice-out.pdf"));

    const std::string script = tp::build(
        {
            {1, "<</Type /Catalog/Pages 2 0 R>>", {}},
            {2, "<</Type /Action/S /JavaScript/JS (app.alert(1))>>", {}},
        },
        {.trailer = "/Root 1 0 R"});
    const fs::path odd = dir / "script-tree.pdf";
    tp::write_file(odd, script);
    auto refused = pdf_export::export_flattened(odd, red_marks({box("m1", 1, 0.4, 0.4, 0.2, 0.2)}), dir / "odd.pdf");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "the page tree of this PDF holds objects that are not pages: nothing can be drawn");
    EXPECT_FALSE(fs::exists(dir / "odd.pdf"));

    // A page too large to place the items on says why.
    const std::string tall = tp::build(
        {
            {1, "<</Type /Catalog/Pages 2 0 R>>", {}},
            {2, "<</Type /Pages/Kids [3 0 R]/Count 1>>", {}},
            {3, "<</Type /Page/Parent 2 0 R/MediaBox [0 0 600 2150000]/Contents 9 0 R>>", {}},
            {9, "<<>>", "0 0 m 100 100 l S"},
        },
        {.trailer = "/Root 1 0 R"});
    const fs::path huge = dir / "tall.pdf";
    tp::write_file(huge, tall);
    refused = pdf_export::export_flattened(huge, red_marks({box("m1", 1, 0.4, 0.4, 0.2, 0.2)}), dir / "tall-out.pdf");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<PdfError::Message>());
    EXPECT_EQ(refused.error().message(),
              "cannot map page 1: the page is 8.3 × 29861.1 in, too large to map (at most 13889 in a side)");
    EXPECT_FALSE(fs::exists(dir / "tall-out.pdf"));
}

TEST_F(Export, TheUpdateKeepsTheSourcesNumbersAndBytes) {
    const std::string pdf = tp::build(
        {
            {1, "<</Type /Catalog/Pages 2 0 R>>", {}},
            {2, "<</Type /Pages/Kids [3 0 R]/Count 1>>", {}},
            {3, "<</Type /Page/Parent 2 0 R/MediaBox [0 0 612.5 989.284973]/CropBox [0.1 0 612.4 989.284973]"
                "/Contents 4 0 R>>",
             {}},
            {4, "<<>>", "0.5 g 50 50 100 100 re f"},
        },
        {.trailer = "/Root 1 0 R"});
    const fs::path src = dir / "numbers.pdf";
    tp::write_file(src, pdf);
    const fs::path out = dir / "numbers-marked.pdf";
    auto n = pdf_export::export_flattened(src, awkward_takeoff(), out);
    ASSERT_TRUE(n) << n.error().message();
    const std::string written = tp::read_file(out);
    EXPECT_EQ(written.substr(0, pdf.size()), pdf);
    // The page object written again holds the very numbers it had.
    const std::string tail = written.substr(pdf.size());
    EXPECT_NE(tail.find("/MediaBox [0 0 612.5 989.284973]"), std::string::npos) << tail.substr(0, 400);
    EXPECT_NE(tail.find("/CropBox [0.1 0 612.4 989.284973]"), std::string::npos);
}

namespace {

// Pages whose content a reader may stop at or swallow what follows, each a letter page that draws a grey square at
// (50, 50)-(150, 150) first; the markup goes on the right half of the page, away from it.
struct Unruly {
    const char* name;
    std::string content;
    std::string filter;  // the content stream's filter entries, if any
    // Where PDFium writes the copy (a damaged file): why the page is refused, or nothing when it is marked up.
    std::string refused = {};
};

std::string hex_of(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) out += fmt::format("{:02X}", static_cast<unsigned char>(c));
    return out;
}

const std::string kSquare = "0.5 g 50 50 100 100 re f\n";

std::vector<Unruly> unruly_pages() {
    std::string flate = tp::deflate(kSquare + "0 0 1 rg 300 50 100 100 re f 0 1 0 rg 300 300 100 100 re f\n");
    flate.resize(flate.size() - 6);  // cut short, its checksum missing
    flate += "\x13\x37garbage";
    const std::string text_open = "its content leaves a text object open";
    return {
        {"a string never closed", kSquare + "BT /F1 24 Tf 72 300 Td (never closed", "", text_open},
        {"an array never closed", kSquare + "BT /F1 24 Tf 72 300 Td [(A) 120 (B) ", "", text_open},
        {"an inline image without EI", kSquare + "q 20 0 0 20 300 300 cm BI /W 2 /H 2 /CS /G /BPC 8 ID \x01\xfe\x01\xfe",
         "", "its content ends inside an inline image"},
        {"a comment at the very end", kSquare + "% no line break after this", ""},
        {"a damaged hexadecimal stream", hex_of(kSquare) + "0A3020302031207267 zz 3130", "/Filter /ASCIIHexDecode",
         "its content can't be decoded whole"},
        {"a damaged Flate stream", flate, "/Filter /FlateDecode", "its content can't be decoded whole"},
        {"an operator short of operands", kSquare + "1 0 0 cm", "",
         "its content gives an operator fewer operands than it takes"},
        {"a form using inherited resources", kSquare + "/Fm0 Do", "",
         "the PDF engine would change its own drawing, not only add the markup"},
        {"a stray Q then a cm", "Q 2 0 0 2 0 0 cm 0.5 g 25 25 50 50 re f", "",
         "the marked-up copy doesn't show its markup"},
        {"a text object left open", kSquare + "BT /F1 60 Tf 4 Tr 72 300 Td (Clip) Tj", "", text_open},
        {"a layer that is off left open", "/OC /L1 BDC " + kSquare, "",
         "its content leaves a marked-content sequence open"},
        {"a path left open", kSquare + "0 0 m 300 300 l", "", "its content leaves a path unfinished"},
    };
}

// One page with the fonts, the multiplying graphics state, the form that uses it without resources of its own, and
// the layer (off) that the cases above use.
std::string unruly_pdf(const Unruly& c) {
    return tp::build(
        {
            {1, "<</Type /Catalog/Pages 2 0 R/OCProperties <</OCGs [7 0 R]/D <</OFF [7 0 R]>>>>>>", {}},
            {2, "<</Type /Pages/Kids [3 0 R]/Count 1>>", {}},
            {3,
             "<</Type /Page/Parent 2 0 R/MediaBox [0 0 612 792]/Contents 4 0 R/Resources <</Font <</F1 5 0 R>>"
             "/ExtGState <</GS0 6 0 R>>/XObject <</Fm0 8 0 R>>/Properties <</L1 7 0 R>>>>>>",
             {}},
            {4, "<<" + c.filter + ">>", c.content},
            {5, "<</Type /Font/Subtype /Type1/BaseFont /Helvetica>>", {}},
            {6, "<</Type /ExtGState/BM /Multiply>>", {}},
            {7, "<</Type /OCG/Name (Hidden)>>", {}},
            {8, "<</Type /XObject/Subtype /Form/BBox [0 0 612 792]>>", "/GS0 gs 1 1 0 rg 40 40 120 120 re f"},
        },
        {.trailer = "/Root 1 0 R"});
}

struct Encryption {
    const char* name;
    const char* qpdf;  // qpdf's options
};

const Encryption kEncryptions[] = {
    {"RC4 40-bit", "--allow-weak-crypto --encrypt '' owner 40 --"},
    {"RC4 128-bit in object streams", "--allow-weak-crypto --object-streams=generate --encrypt '' owner 128 --use-aes=n --"},
    {"AES 128-bit", "--encrypt '' owner 128 --use-aes=y --"},
    {"AES 256-bit in object streams", "--object-streams=generate --encrypt '' owner 256 --"},
};

// A page as one of the three readers draws it, at 40 dots per inch, RGB.
enum class Reader { Engine, Poppler, Mupdf };
constexpr Reader kReaders[] = {Reader::Engine, Reader::Poppler, Reader::Mupdf};
const char* name_of(Reader r) { return r == Reader::Engine ? "engine" : r == Reader::Poppler ? "poppler" : "mupdf"; }

std::optional<plenk::testing::Rgb> drawn_by(Reader reader, const fs::path& pdf, const fs::path& dir,
                                            const std::string& name) {
    // Both complain of the content they can't read (and mutool then exits with 1), and draw the rest.
    const fs::path out = dir / (name + ".ppm");
    if (reader == Reader::Poppler) {
        run(fmt::format("pdftoppm -cropbox -r 40 -f 1 -l 1 -singlefile '{}' '{}' 2>/dev/null", pdf.string(),
                        (dir / name).string()));
        return plenk::testing::read_ppm(out);
    }
    if (reader == Reader::Mupdf) {
        run(fmt::format("mutool draw -q -r 40 -o '{}' '{}' 1 2>/dev/null", out.string(), pdf.string()));
        return plenk::testing::read_ppm(out);
    }
    auto d = Drawing::open(pdf);
    if (!d) return std::nullopt;
    auto r = d->render(1, FracRect{0, 0, 1, 1}, false, 0, 40);
    if (!r) return std::nullopt;
    plenk::testing::Rgb img{static_cast<int>(r->width), static_cast<int>(r->height), {}};
    for (std::size_t i = 0; i < r->rgba.size(); i += 4) img.pixels.insert(img.pixels.end(), &r->rgba[i], &r->rgba[i + 3]);
    return img;
}

bool readers_installed() { return plenk::testing::have_program("pdftoppm") && plenk::testing::have_program("mutool"); }

// `out`, the export of `from` with the awkward takeoff, as each reader draws it: the mark and the line where they
// were drawn, at their own size, and the page's own drawing as that reader shows it in `from`.
void expect_marked_up_in_every_reader(const fs::path& out, const fs::path& from, const fs::path& dir) {
    for (const Reader reader : kReaders) {
        SCOPED_TRACE(name_of(reader));
        auto img = drawn_by(reader, out, dir, fmt::format("{}-{}", out.stem().string(), name_of(reader)));
        auto own = drawn_by(reader, from, dir, fmt::format("{}-{}", from.stem().string(), name_of(reader)));
        ASSERT_TRUE(img && own);
        // The mark's red tint.
        EXPECT_GT(pixel(*img, 0.75, 0.4)[0], 235);
        EXPECT_LT(pixel(*img, 0.75, 0.4)[1], 232);
        // The line, solid and blue.
        for (double fx : {0.6, 0.7, 0.8, 0.9}) {
            EXPECT_LT(pixel(*img, fx, 0.7)[0], 80) << fx;
            EXPECT_GT(pixel(*img, fx, 0.7)[2], 200) << fx;
        }
        EXPECT_GT(pixel(*img, 0.75, 0.55)[1], 235) << "beneath the mark";
        for (const auto& [fx, fy] : {std::pair{0.16, 0.87}, std::pair{0.05, 0.05}, std::pair{0.55, 0.87}}) {
            const auto* a = pixel(*img, fx, fy);
            const auto* b = pixel(*own, fx, fy);
            EXPECT_TRUE(std::abs(a[0] - b[0]) < 24 && std::abs(a[1] - b[1]) < 24 && std::abs(a[2] - b[2]) < 24)
                << fx << ',' << fy << ": " << int(a[0]) << ' ' << int(a[1]) << ' ' << int(a[2]) << " against "
                << int(b[0]) << ' ' << int(b[1]) << ' ' << int(b[2]);
        }
    }
}

}  // namespace

TEST_F(Export, MarkupShowsInEveryReaderWhateverThePageContentLeavesOpen) {
    if (!readers_installed()) GTEST_SKIP() << "pdftoppm (poppler-utils) or mutool (mupdf-tools) is not installed";
    const TakeoffData t = awkward_takeoff();
    int i = 0;
    for (const Unruly& c : unruly_pages()) {
        SCOPED_TRACE(c.name);
        const fs::path src = dir / fmt::format("unruly-{}.pdf", i++);
        tp::write_file(src, unruly_pdf(c));
        const Rendered reference = rendered(src, &t);  // as `render --markups` draws it
        std::vector<std::pair<std::string, fs::path>> sources{{"plain", src}};
        for (const Encryption& e : kEncryptions) {
            const fs::path enc = dir / fmt::format("{}-{}.pdf", src.stem().string(), sources.size());
            ASSERT_EQ(run(fmt::format("qpdf --warning-exit-0 {} '{}' '{}' >/dev/null 2>&1", e.qpdf, src.string(), enc.string())), 0)
                << e.name;
            sources.emplace_back(e.name, enc);
        }
        std::optional<Rendered> plain_export;
        for (const auto& [kind, from] : sources) {
            SCOPED_TRACE(kind);
            const fs::path out = dir / (from.stem().string() + "-marked.pdf");
            auto n = pdf_export::export_flattened(from, t, out);
            ASSERT_TRUE(n) << n.error().message();
            EXPECT_EQ(n->pages, 1u);
            // qpdf finds nothing wrong that it doesn't find in the drawing itself.
            const int checked = run(fmt::format("qpdf --check '{}' >/dev/null 2>&1", out.string()));
            const int before = run(fmt::format("qpdf --check '{}' >/dev/null 2>&1", from.string()));
            EXPECT_TRUE(checked == 0 || (before != 0 && WEXITSTATUS(checked) == 3)) << checked;
            // The drawing's own bytes come first, unchanged, and an encrypted drawing stays encrypted.
            const std::string original = tp::read_file(from);
            EXPECT_EQ(tp::read_file(out).substr(0, original.size()), original);
            EXPECT_EQ(run(fmt::format("qpdf --show-encryption '{}' | grep -q 'not encrypted'", out.string())) != 0,
                      kind != "plain");
            const Rendered engine = rendered(out);
            if (!plain_export) plain_export = engine;
            else EXPECT_LT(differing(engine, *plain_export), 0.001) << "the encrypted copy's export";
            // The mark's red tint is where `render --markups` has it too.
            EXPECT_LT(at(reference, 0.75, 0.4)[1], 232);
            expect_marked_up_in_every_reader(out, from, dir.path());
        }
    }
}

TEST_F(Export, WherePdfiumWritesTheCopyAPageIsMarkedUpAsIntendedOrRefused) {
    if (!readers_installed()) GTEST_SKIP() << "pdftoppm (poppler-utils) or mutool (mupdf-tools) is not installed";
    const TakeoffData t = awkward_takeoff();
    int i = 0;
    for (const Unruly& c : unruly_pages()) {
        SCOPED_TRACE(c.name);
        const fs::path plain = dir / fmt::format("unruly-{}.pdf", i++);
        tp::write_file(plain, unruly_pdf(c));
        const fs::path src = damaged_copy(plain);
        const fs::path out = dir / (src.stem().string() + "-marked.pdf");
        auto n = pdf_export::export_flattened(src, t, out);
        if (!c.refused.empty()) {
            ASSERT_FALSE(n);
            EXPECT_EQ(n.error().message(),
                      fmt::format("cannot mark up page 1 of this damaged PDF: {}; nothing was written", c.refused));
            EXPECT_FALSE(fs::exists(out));
            continue;
        }
        ASSERT_TRUE(n) << n.error().message();
        expect_marked_up_in_every_reader(out, src, dir.path());
    }
}

namespace {

// A one-page drawing whose page object has generation 1, as the page tree names it; with `stream`, its
// cross-reference is a stream.
std::string generation_one(bool stream) {
    std::string pdf = tp::build(
        {
            {1, "<</Type /Catalog/Pages 2 0 R>>", {}},
            {2, "<</Type /Pages/Kids [3 0 R]/Count 1>>", {}},
            {3, "<</Type /Page/Parent 2 0 R/MediaBox [0 0 612 792]/Contents 4 0 R>>", {}},
            {4, "<<>>", kSquare},
        },
        {.xref_stream = stream, .trailer = "/Root 1 0 R"});
    tp::set_generation(pdf, 3, 1, stream);
    pdf.replace(pdf.find("[3 0 R]"), 7, "[3 1 R]");
    return pdf;
}

}  // namespace

TEST_F(Export, APageOfGenerationOneGetsItsMarkupInEveryReader) {
    if (!readers_installed()) GTEST_SKIP() << "pdftoppm (poppler-utils) or mutool (mupdf-tools) is not installed";
    for (const bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "cross-reference stream" : "cross-reference table");
        const fs::path src = dir / fmt::format("generation-{}.pdf", stream);
        tp::write_file(src, generation_one(stream));
        ASSERT_EQ(run(fmt::format("qpdf --check '{}' >/dev/null 2>&1", src.string())), 0);
        const fs::path out = dir / fmt::format("generation-{}-marked.pdf", stream);
        auto n = pdf_export::export_flattened(src, awkward_takeoff(), out);
        ASSERT_TRUE(n) << n.error().message();
        EXPECT_EQ(run(fmt::format("qpdf --check '{}' >/dev/null 2>&1", out.string())), 0);
        // The page written again keeps its generation, in its header and in the cross-reference.
        auto file = cos::CosFile::open(out);
        ASSERT_TRUE(file);
        EXPECT_EQ(cos::generation_of(*file, 3), 1);
        const auto leaves = structure::page_leaves(*file, 1);
        ASSERT_EQ(leaves.size(), 1u);
        ASSERT_TRUE(leaves[0].dict);
        EXPECT_TRUE(leaves[0].dict->find("Contents")->ref());
        EXPECT_NE(tp::read_file(out).find("3 1 obj", tp::read_file(src).size()), std::string::npos);
        for (const Reader reader : kReaders) {
            SCOPED_TRACE(name_of(reader));
            auto img = drawn_by(reader, out, dir.path(), fmt::format("{}-{}", out.stem().string(), name_of(reader)));
            ASSERT_TRUE(img);
            EXPECT_LT(pixel(*img, 0.75, 0.4)[1], 232);               // the mark
            EXPECT_LT(pixel(*img, 0.7, 0.7)[0], 80);                 // the line
            EXPECT_LT(pixel(*img, 100.0 / 612, 1 - 100.0 / 792)[0], 160);  // the page's own square
        }
    }
}

TEST_F(Export, DocumentInformationIsKeptOrItsReferenceDropped) {
    const std::vector<tp::Object> objects{
        {1, "<</Type /Catalog/Pages 2 0 R>>", {}},
        {2, "<</Type /Pages/Kids [3 0 R]/Count 1>>", {}},
        {3, "<</Type /Page/Parent 2 0 R/MediaBox [0 0 612 792]/Contents 4 0 R>>", {}},
        {4, "<<>>", kSquare},
        {5, "<</Title (Ground floor plan)/Author (Estimator)>>", {}},
    };
    struct Case {
        const char* name;
        std::string trailer;
        bool damaged, encrypted;
        const char* title;  // what readers then show, or nothing
    };
    const Case cases[] = {
        {"kept", "/Root 1 0 R/Info 5 0 R", false, false, "Ground floor plan"},
        {"kept, encrypted", "/Root 1 0 R/Info 5 0 R", false, true, "Ground floor plan"},
        {"naming nothing", "/Root 1 0 R/Info 9 0 R", false, false, nullptr},
        {"kept where PDFium writes", "/Root 1 0 R/Info 5 0 R", true, false, "Ground floor plan"},
        {"naming nothing where PDFium writes", "/Root 1 0 R/Info 9 0 R", true, false, nullptr},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path src = dir / fmt::format("info-{}.pdf", i++);
        tp::write_file(src, tp::build(objects, {.trailer = c.trailer}));
        if (c.damaged) src = damaged_copy(src);
        if (c.encrypted) src = encrypted_copy(src);
        const fs::path out = dir / (src.stem().string() + "-marked.pdf");
        auto n = pdf_export::export_flattened(src, awkward_takeoff(), out);
        ASSERT_TRUE(n) << n.error().message();
        // Readers find the information the trailer names, or none, and never a reference to nothing or to
        // something else.
        const auto [status, shown] = tp::run(fmt::format("pdfinfo '{}'", out.string()));
        EXPECT_EQ(status, 0) << shown;
        EXPECT_EQ(shown.find("Error"), std::string::npos) << shown;
        EXPECT_EQ(shown.find(fmt::format("Title:           {}\n", c.title ? c.title : "")) != std::string::npos,
                  c.title != nullptr)
            << shown;
        EXPECT_EQ(shown.find("Author:") != std::string::npos, c.title != nullptr) << shown;
        EXPECT_EQ(run(fmt::format("qpdf --check '{}' >/dev/null 2>&1", out.string())), 0);
    }
}

TEST_F(Export, StreamsAddedAreCompressedAndStartOnALineOfTheirOwn) {
    const fs::path src = dir / "set.pdf";
    tp::write_file(src, tricky_set(false));
    TakeoffData t = red_marks({});
    for (std::uint32_t page : {1u, 2u, 5u}) every_kind_on(t, page);
    const fs::path out = dir / "set-marked.pdf";
    auto n = pdf_export::export_flattened(src, t, out);
    ASSERT_TRUE(n) << n.error().message();
    auto source = cos::CosFile::open(src);
    auto file = cos::CosFile::open(out);
    ASSERT_TRUE(source && file);
    const auto first_new = static_cast<std::uint32_t>(*source->trailer().find("Size")->as_int());
    const auto size = static_cast<std::uint32_t>(*file->trailer().find("Size")->as_int());
    std::size_t streams = 0, stored = 0, decoded = 0;
    for (std::uint32_t num = first_new; num < size; ++num) {
        auto obj = file->get(num);
        ASSERT_TRUE(obj);
        const cos::Stream* st = obj->stream();
        if (!st || st->dict.find("Type")) continue;  // the cross-reference stream, fonts
        ++streams;
        const cos::Obj* filter = st->dict.find("Filter");
        ASSERT_TRUE(filter && filter->as_name()) << "object " << num;
        EXPECT_EQ(filter->as_name()->bytes, "FlateDecode");
        auto data = cos::decode_content(st->dict, file->data()->span(st->start, st->end), 1 << 24);
        ASSERT_TRUE(data);
        EXPECT_TRUE(data->starts_with("\n")) << "object " << num;
        stored += st->end - st->start;
        decoded += data->size();
    }
    EXPECT_GE(streams, 3u);
    EXPECT_LT(stored * 2, decoded);
}

TEST_F(Export, AMissingPatternOfADamagedPageIsRefusedInsteadOfCrashing) {
    // PDFium follows the patterns of a page's resources when it frames the page's content, and crashes on one that
    // names no object.
    const fs::path src = dir / "pattern.pdf";
    tp::write_file(src, tp::build(
                            {
                                {1, "<</Type /Catalog/Pages 2 0 R>>", {}},
                                {2, "<</Type /Pages/Kids [3 0 R]/Count 1>>", {}},
                                {3,
                                 "<</Type /Page/Parent 2 0 R/MediaBox [0 0 612 792]/Contents 4 0 R"
                                 "/Resources <</Pattern <</P1 5 0 R/P2 6 0 R>>>>>>",
                                 {}},
                                {4, "<<>>", kSquare},
                                {6, "<</Type /Pattern/PatternType 2/Shading <</ShadingType 2/ColorSpace /DeviceRGB"
                                    "/Coords [0 0 1 0]/Function <</FunctionType 2/Domain [0 1]/N 1>>>>>>",
                                 {}},
                            },
                            {.trailer = "/Root 1 0 R"}));
    const fs::path damaged = damaged_copy(src);
    const fs::path out = dir / "pattern-marked.pdf";
    auto n = pdf_export::export_flattened(damaged, awkward_takeoff(), out);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(),
              "cannot mark up page 1 of this damaged PDF: a pattern of its resources is missing; nothing was written");
    EXPECT_FALSE(fs::exists(out));
    // The drawing as it stands takes the update, which leaves PDFium out of it.
    n = pdf_export::export_flattened(src, awkward_takeoff(), out);
    ASSERT_TRUE(n) << n.error().message();
}

TEST_F(Export, APageTheEngineCountsButCantFindIsRefusedInsteadOfCrashing) {
    // The twelve-sheet set with a range of bytes cut out: pages 7 to 12 are gone, and PDFium aborted when it wrote
    // the content of page 1, looking at every page of the document.
    const std::string whole = tp::read_file(kFixtures / "set-12.pdf");
    ASSERT_GT(whole.size(), 4912u);
    const fs::path cut = dir / "cut.pdf";
    tp::write_file(cut, whole.substr(0, 2303) + whole.substr(4912));
    const fs::path out = dir / "cut-marked.pdf";
    auto n = pdf_export::export_flattened(cut, red_marks({box("m1", 1, 0.4, 0.4, 0.2, 0.2)}), out);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), "cannot mark up this PDF: its page 7 can't be read; nothing was written");
    EXPECT_FALSE(fs::exists(out));
}

TEST_F(Export, ItemsOnPagesThePdfLacksAreToldAndAnExportThatDrawsNothingFails) {
    // A PDF without pages (its page tree holds none), with two marks on page 1: nothing can be drawn, which fails
    // the export instead of writing a copy of the drawing.
    const fs::path none = dir / "no-pages.pdf";
    tp::write_file(none, tp::build({{1, "<</Type /Catalog/Pages 2 0 R>>", {}},
                                    {2, "<</Type /Pages/Kids []/Count 0>>", {}}},
                                   {.trailer = "/Root 1 0 R"}));
    const auto two = red_marks({box("m1", 1, 0.1, 0.1, 0.1, 0.1), box("m2", 1, 0.5, 0.5, 0.1, 0.1)});
    auto refused = pdf_export::export_flattened(none, two, dir / "none-out.pdf");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "nothing was drawn: 2 items on pages this PDF lacks (it has 0 pages): page 1: Red 1, Red 2; nothing was "
              "written");
    EXPECT_FALSE(fs::exists(dir / "none-out.pdf"));
    EXPECT_FALSE(fs::exists(dir / "none-out.pdf.tmp"));
    // One the engine reads no pages in because its catalog names no page tree is no PDF without pages: refused as
    // damaged, and nothing is written either.
    const fs::path lost = dir / "lost-pages.pdf";
    tp::write_file(lost, tp::build({{1, "<</Type /Catalog>>", {}},
                                    {2, "<</Type /Pages/Kids [3 0 R]/Count 1>>", {}},
                                    {3, "<</Type /Page/Parent 2 0 R/MediaBox [0 0 612 792]>>", {}}},
                                   {.trailer = "/Root 1 0 R"}));
    refused = pdf_export::export_flattened(lost, two, dir / "none-out.pdf");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "pdfium: the pages of this PDF can't be read: its page tree is damaged");
    EXPECT_FALSE(fs::exists(dir / "none-out.pdf"));
    EXPECT_FALSE(fs::exists(dir / "none-out.pdf.tmp"));

    // Items on pages a one-page PDF lacks are told page by page; those on its page are drawn.
    auto t = red_marks({box("m1", 1, 0.4, 0.4, 0.2, 0.2), box("m2", 3, 0.1, 0.1, 0.1, 0.1)});
    Measurement length;
    length.id = "len";
    length.page = 3;
    length.type = MeasurementType::Length;
    length.points = {{0.1, 0.1}, {0.5, 0.5}};
    t.measurements = {length};
    Annotation cloud;
    cloud.id = "an1";
    cloud.page = 4;
    cloud.kind = AnnotationKind::Cloud;
    cloud.points = {{0.1, 0.1}, {0.5, 0.5}};
    t.annotations = {cloud};
    const fs::path out = dir / "some.pdf";
    auto n = pdf_export::export_flattened(kFixtures / "text.pdf", t, out);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(n->pages, 1u);
    EXPECT_EQ(n->not_drawn, "3 items on pages this PDF lacks (it has 1 page): page 3: Red 2, Length 1; page 4: 1 markup");
    EXPECT_TRUE(fs::exists(out));

    // Where every item is drawn there is nothing to tell.
    n = pdf_export::export_flattened(kFixtures / "text.pdf", red_marks({box("m1", 1, 0.4, 0.4, 0.2, 0.2)}), out);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(n->not_drawn, "");
}

TEST_F(Export, APageWhoseImagesWouldDecodeBeyondTheBoundIsNeverDrawnByTheEngine) {
    // A JBIG2 image that declares 100,000 x 100,000 pixels in a few bytes: the engine would decode it into 1.25 GB.
    // The update of the file draws nothing of the page and needs no decoding; where the engine writes the copy (a
    // damaged file) it draws the page to check it, which is refused.
    const fs::path src = dir / "huge-image.pdf";
    tp::write_file(src, tp::huge_image_pdf());
    const auto t = red_marks({box("m1", 1, 0.4, 0.4, 0.2, 0.2)});
    auto n = pdf_export::export_flattened(src, t, dir / "huge-marked.pdf");
    ASSERT_TRUE(n) << n.error().message();
    const fs::path damaged = damaged_copy(src);
    auto refused = pdf_export::export_flattened(damaged, t, dir / "huge-damaged-marked.pdf");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "page 1 holds images too large to draw (over 1024 MB unpacked)");
    EXPECT_FALSE(fs::exists(dir / "huge-damaged-marked.pdf"));
}

TEST_F(Export, EncryptedCopiesTheEngineWritesReadBackStreamByStream) {
    // The engine's rewrite of an encrypted file writes the document's metadata with its filter dropped and without
    // its encryption, which every reader then decrypts to garbage: the stream is put back as the file had it.
    const std::string& xmp = tp::kXmp;
    const fs::path src = dir / "meta.pdf";
    tp::write_file(src, tp::metadata_pdf());
    const auto t = red_marks({box("m1", 1, 0.4, 0.4, 0.2, 0.2)});
    for (const std::string options : {"--encrypt '' owner 128 --use-aes=n --force-V4 --", "--encrypt '' owner 256 --"}) {
        SCOPED_TRACE(options);
        const fs::path enc = dir / "meta-enc.pdf";
        ASSERT_EQ(run(fmt::format("qpdf --allow-weak-crypto {} '{}' '{}'", options, src.string(), enc.string())), 0);
        const fs::path out = dir / "meta-marked.pdf";
        auto n = pdf_export::export_flattened(damaged_copy(enc), t, out);
        ASSERT_TRUE(n) << n.error().message();
        EXPECT_EQ(n->pages, 1u);
        // Every stream reads back: qpdf finds no damage, and the metadata decrypts and decodes to what it was.
        EXPECT_EQ(run(fmt::format("qpdf --check '{}' >/dev/null 2>&1", out.string())), 0);
        const fs::path clear = dir / "meta-clear.pdf";
        ASSERT_EQ(run(fmt::format("qpdf --decrypt --qdf --object-streams=disable '{}' '{}'", out.string(),
                                  clear.string())),
                  0);
        EXPECT_NE(tp::read_file(clear).find(xmp), std::string::npos);
    }
}
