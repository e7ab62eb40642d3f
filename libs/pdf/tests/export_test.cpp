#include "pdf/export.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>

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
    EXPECT_EQ(*n, 1u);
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
    EXPECT_EQ(*n, 1u);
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
    EXPECT_EQ(*n, 1u);
    EXPECT_EQ(run(fmt::format("qpdf --check '{}' >/dev/null", out.string())), 0);
}

TEST_F(Export, FailuresWriteNothing) {
    auto t = red_marks({box("m1", 1, 0.1, 0.1, 0.1, 0.1)});
    auto missing_folder = pdf_export::export_flattened(kFixtures / "text.pdf", t, dir / "no" / "such" / "out.pdf");
    ASSERT_FALSE(missing_folder);
    EXPECT_TRUE(missing_folder.error().template is<PdfError::Pdfium>());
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
    EXPECT_EQ(*n, 0u);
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
    EXPECT_NE(pdf.find("/CA .49803922"), std::string::npos);  // 127 / 255
    EXPECT_NE(pdf.find("/ca .24705882"), std::string::npos);  // 63 / 255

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
