// Vector segments of a page: stroked paths only, curves flattened, forms followed, rotation and crop applied.

#include "plenk_build_paths.hpp"
#include <cmath>

#include <gtest/gtest.h>

#include "pdf/lib.hpp"
#include "pdf/vectors.hpp"
#include "page_builder.hpp"
#include "test_util.hpp"

namespace plenk {
namespace {

using testing::PageSpec;
using testing::PdfBuilder;
using testing::TempDir;

struct UseDevPdfium {
    UseDevPdfium() { testing::use_dev_pdfium(); }
} use_dev_pdfium_once;

class SegmentsTest : public ::testing::Test {
protected:
    // The segments of page 1 of a one-page drawing.
    std::vector<vectors::Segment> segments_of(PdfBuilder& b) {
        auto path = tmp_ / fmt::format("v{}.pdf", counter_++);
        b.write(path);
        auto d = Drawing::open(path);
        EXPECT_TRUE(d) << d.error().message();
        if (!d) return {};
        auto s = d->segments(1);
        EXPECT_TRUE(s) << s.error().message();
        return s ? *s : std::vector<vectors::Segment>{};
    }
    std::vector<vectors::Segment> segments_of(const PageSpec& page) {
        PdfBuilder b;
        b.page(page);
        return segments_of(b);
    }
    TempDir tmp_;
    int counter_ = 0;
};

void expect_segment(const vectors::Segment& s, double x1, double y1, double x2, double y2) {
    EXPECT_NEAR(s.x1, x1, 2e-6);
    EXPECT_NEAR(s.y1, y1, 2e-6);
    EXPECT_NEAR(s.x2, x2, 2e-6);
    EXPECT_NEAR(s.y2, y2, 2e-6);
}

TEST_F(SegmentsTest, StrokedRectangleGivesFourSidesClosingBackToTheStart) {
    auto s = segments_of(PageSpec{.width = 1000, .height = 1000,
                                  .content = "100 100 m 400 100 l 400 300 l 100 300 l h S"});
    ASSERT_EQ(s.size(), 4u);
    expect_segment(s[0], 0.1, 0.9, 0.4, 0.9);
    expect_segment(s[1], 0.4, 0.9, 0.4, 0.7);
    expect_segment(s[2], 0.4, 0.7, 0.1, 0.7);
    expect_segment(s[3], 0.1, 0.7, 0.1, 0.9);
}

TEST_F(SegmentsTest, OnlyStrokedPathsCount) {
    struct Case {
        const char* content;
        std::size_t want;
    };
    for (auto c : {Case{"100 100 200 150 re f", 0}, Case{"100 100 m 200 100 l 150 200 l h f", 0},
                   Case{"100 100 200 150 re B", 4}, Case{"100 100 200 150 re S", 4},
                   Case{"100 100 200 150 re W n 0 0 m 50 50 l S", 1},
                   Case{"BT /F1 40 Tf 1 Tr 100 100 Td (Outline) Tj ET", 0},
                   Case{"[12 6] 0 d 100 100 m 500 100 l S", 1}, Case{"100 100 m 100 100 l S", 0}}) {
        SCOPED_TRACE(c.content);
        auto s = segments_of(PageSpec{.content = c.content,
                                      .resources = "/Font << /F1 << /Type /Font /Subtype /Type1 "
                                                   "/BaseFont /Helvetica >> >>"});
        EXPECT_EQ(s.size(), c.want);
    }
}

std::string circle(double cx, double cy, double r) {
    const double k = 0.5523 * r;
    return fmt::format("{} {} m {} {} {} {} {} {} c {} {} {} {} {} {} c {} {} {} {} {} {} c {} {} {} {} {} {} c",
                       cx + r, cy, cx + r, cy + k, cx + k, cy + r, cx, cy + r, cx - k, cy + r, cx - r, cy + k, cx - r,
                       cy, cx - r, cy - k, cx - k, cy - r, cx, cy - r, cx + k, cy - r, cx + r, cy - k, cx + r, cy);
}

TEST_F(SegmentsTest, CurvesAreFlattenedByTheLengthOfTheirControlPolygon) {
    // Radius 72: each quadrant's control polygon is about 125.1 points, so 32 pieces.
    auto s = segments_of(PageSpec{.content = circle(300, 400, 72) + " S"});
    ASSERT_EQ(s.size(), 4u * 32);
    // Consecutive pieces join up, and every piece ends on the circle.
    for (std::size_t i = 0; i + 1 < s.size(); ++i) {
        EXPECT_DOUBLE_EQ(s[i].x2, s[i + 1].x1);
        const double dx = s[i].x2 * 612 - 300, dy = (1 - s[i].y2) * 792 - 400;
        EXPECT_NEAR(std::hypot(dx, dy), 72, 0.1);
    }
    // A tiny curve gets 2 pieces, a huge one 64.
    EXPECT_EQ(segments_of(PageSpec{.content = "10 10 m 11 12 12 12 13 10 c S"}).size(), 2u);
    EXPECT_EQ(segments_of(PageSpec{.content = "10 10 m 10 700 600 700 600 10 c S"}).size(), 64u);
    // So long that a quarter of its length passes the largest int: still 64 pieces.
    EXPECT_EQ(segments_of(PageSpec{.content = "10 10 m 10 3000000000.0 3000000000.0 3000000000.0 "
                                              "3000000000.0 10 c S"})
                  .size(),
              64u);
}

TEST_F(SegmentsTest, FormsAreScaledByTheirPlacement) {
    PdfBuilder b;
    int form = b.add_stream("/Type /XObject /Subtype /Form /BBox [0 0 100 100]", "10 10 m 60 10 l S");
    b.page({.content = "q 2 0 0 2 100 50 cm /F Do Q", .resources = fmt::format("/XObject << /F {} 0 R >>", form)});
    auto s = segments_of(b);
    ASSERT_EQ(s.size(), 1u);
    expect_segment(s[0], 120.0 / 612, 1 - 70.0 / 792, 220.0 / 612, 1 - 70.0 / 792);
}

TEST_F(SegmentsTest, FormsNestedDeeperThanEightLevelsAreCut) {
    // Form k draws a line at y = 10 k and calls form k + 1; nine forms in all.
    PdfBuilder b;
    std::vector<int> forms(9);
    for (auto& f : forms) f = b.reserve();
    for (int k = 0; k < 9; ++k) {
        std::string content = fmt::format("0 {} m 100 {} l S", 10 * (k + 1), 10 * (k + 1));
        std::string resources;
        if (k + 1 < 9) {
            content += " /N Do";
            resources = fmt::format("/Resources << /XObject << /N {} 0 R >> >>", forms[static_cast<std::size_t>(k) + 1]);
        }
        b.set(forms[static_cast<std::size_t>(k)],
              PdfBuilder::stream("/Type /XObject /Subtype /Form /BBox [0 0 612 792] " + resources, content));
    }
    b.page({.content = "/N Do", .resources = fmt::format("/XObject << /N {} 0 R >>", forms[0])});
    auto s = segments_of(b);
    ASSERT_EQ(s.size(), 8u);
    EXPECT_NEAR(s.back().y1, 1 - 80.0 / 792, 2e-6);
}

TEST_F(SegmentsTest, RotatedPageTurnsHorizontalLinesVertical) {
    auto s = segments_of(PageSpec{.width = 600, .height = 800, .content = "100 200 m 400 200 l S", .rotate = 90});
    ASSERT_EQ(s.size(), 1u);
    // Turned a quarter clockwise: user x runs down the displayed page, user y runs across it.
    expect_segment(s[0], 200.0 / 800, 100.0 / 600, 200.0 / 800, 400.0 / 600);
}

TEST_F(SegmentsTest, CropBoxShiftsFractionsAndKeepsLinesOutsideIt) {
    auto s = segments_of(PageSpec{.width = 1000, .height = 1000,
                                  .content = "200 300 m 600 300 l S 50 50 m 100 50 l S",
                                  .crop = "[100 200 900 700]"});
    ASSERT_EQ(s.size(), 2u);
    expect_segment(s[0], 100.0 / 800, 1 - 100.0 / 500, 500.0 / 800, 1 - 100.0 / 500);
    EXPECT_LT(s[1].x1, 0);
    EXPECT_GT(s[1].y1, 1);
}

TEST(SegmentsFixtureTest, VectorSheetGivesEveryStrokedPiece) {
    auto d = Drawing::open(std::filesystem::path(PLENK_FIXTURES_DIR) / "vector.pdf");
    ASSERT_TRUE(d) << d.error().message();
    auto s = d->segments(1);
    ASSERT_TRUE(s);
    // Three lines, two stroked rectangles, a filled-and-stroked one, a circle of radius 200 (4 x 64 pieces),
    // a dashed line, and a door form at scale 2 (leaf + 64-piece arc) and at scale 0.5 (leaf + 22-piece arc).
    EXPECT_EQ(s->size(), 3u + 8 + 4 + 256 + 1 + 65 + 23);
    for (const auto& seg : *s) {
        EXPECT_GE(std::min(seg.x1, seg.x2), 0);
        EXPECT_LE(std::max(seg.y1, seg.y2), 1);
    }
}

// A page too large to place anything on to a thousandth of it is refused with its size and the limit, where the
// mapping would otherwise put everything at the same few places; the largest page allowed still maps.
TEST_F(SegmentsTest, APageTooLargeToMapSaysSo) {
    struct Case {
        double width, height;
        std::string error;  // empty: mapped
    };
    const std::vector<Case> cases{
        {600, 2'000'000, "the page is 8.3 × 27777.8 in, too large to map (at most 13889 in a side)"},
        {2'000'000, 600, "the page is 27777.8 × 8.3 in, too large to map (at most 13889 in a side)"},
        {600, 1'000'000, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.height);
        PdfBuilder b;
        b.page({.width = c.width, .height = c.height, .content = "0 0 m 100 100 l S"});
        auto path = tmp_ / fmt::format("big{}.pdf", counter_++);
        b.write(path);
        auto d = Drawing::open(path);
        ASSERT_TRUE(d) << d.error().message();
        auto page = d->load_page(1);
        ASSERT_TRUE(page);
        auto affine = vectors::PageAffine::for_page(*page);
        if (c.error.empty()) {
            ASSERT_TRUE(affine) << affine.error();
            EXPECT_NEAR(affine->map(0, c.height).second, 0, 1e-6);
        } else {
            ASSERT_FALSE(affine);
            EXPECT_EQ(affine.error(), c.error);
        }
    }
}

TEST(PageAffineTest, MapAndUnmapAreInverse) {
    vectors::PageAffine a{{0.1, 0.95}, {0, 0.001}, {0.002, 0}};
    auto [x, y] = a.map(123, 456);
    auto back = a.unmap(x, y);
    ASSERT_TRUE(back);
    EXPECT_NEAR(back->first, 123, 1e-9);
    EXPECT_NEAR(back->second, 456, 1e-9);
    EXPECT_FALSE((vectors::PageAffine{{0, 0}, {1, 1}, {2, 2}}.unmap(0.5, 0.5)));
}

}  // namespace
}  // namespace plenk
