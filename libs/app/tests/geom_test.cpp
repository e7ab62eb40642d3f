// The canvas's screen geometry: distances, clouds, hatching, dashes, ellipses and filled polygons with holes
// and self-touching outlines.
#include <gtest/gtest.h>

#include <cmath>

#include "app/geom.hpp"

using plenk::Rgba;
using plenk::Vec2;
namespace geom = plenk::geom;

namespace {

float mesh_area(const geom::Shape& s) {
    float a = 0;
    for (std::size_t i = 0; i + 2 < s.points.size(); i += 3) {
        const Vec2 p = s.points[i], q = s.points[i + 1], r = s.points[i + 2];
        a += std::abs((q.x - p.x) * (r.y - p.y) - (r.x - p.x) * (q.y - p.y)) / 2;
    }
    return a;
}

const std::vector<Vec2> kSquare{{0, 0}, {100, 0}, {100, 100}, {0, 100}};

TEST(DistToPolyline, MeasuresSegmentsAndTheClosingEdgeOnlyWhenClosedWithMoreThanTwoPoints) {
    struct Case {
        std::vector<Vec2> pts;
        bool closed;
        Vec2 q;
        float want;
    } cases[] = {
        {{}, false, {1, 1}, geom::kNoDistance},
        {{{0, 0}}, false, {3, 4}, 5},
        {{{0, 0}, {10, 0}}, false, {5, 3}, 3},
        {{{0, 0}, {10, 0}}, true, {5, 3}, 3},     // two points: no closing segment
        {{{0, 0}, {10, 0}}, false, {13, 4}, 5},   // beyond the end: distance to the end point
        {{{0, 0}, {10, 0}, {10, 10}}, false, {0, 10}, 10},
        {{{0, 0}, {10, 0}, {10, 10}}, true, {0, 10}, std::sqrt(50.0f)},
        {{{5, 5}, {5, 5}}, false, {8, 9}, 5},      // a segment of zero length
    };
    for (const auto& c : cases) EXPECT_NEAR(geom::dist_to_polyline(c.pts, c.closed, c.q), c.want, 1e-4);
}

TEST(Cloud, BulgesOutwardsWhicheverWayTheOutlineTurns) {
    std::vector<Vec2> ccw(kSquare.rbegin(), kSquare.rend());
    for (const auto& ring : {kSquare, ccw}) {
        const auto out = geom::cloud(ring, 25);
        ASSERT_EQ(out.size(), 4u * 4 * 8);  // four bumps per edge, eight samples each
        // The middle sample of every bump lies outside the square.
        for (std::size_t i = 4; i < out.size(); i += 8) {
            const Vec2 p = out[i];
            EXPECT_TRUE(p.x < -1 || p.x > 101 || p.y < -1 || p.y > 101) << p.x << "," << p.y;
        }
        // Bumps meet at one point, not two: no piece of the closed outline is of no length.
        for (std::size_t i = 0; i < out.size(); ++i) {
            const Vec2 a = out[i], b = out[(i + 1) % out.size()];
            EXPECT_GT(std::hypot(b.x - a.x, b.y - a.y), 1.0f) << "piece " << i;
        }
    }
    // An edge shorter than the bump still gets one; fewer than three points come back unchanged.
    EXPECT_EQ(geom::cloud(std::vector<Vec2>{{0, 0}, {5, 0}, {5, 5}}, 60).size(), 3u * 8);
    EXPECT_EQ(geom::cloud(std::vector<Vec2>{{0, 0}, {5, 0}}, 10).size(), 2u);
}

TEST(Hatch, DrawsParallelLinesInsideTheOutlineAndNoneInHoles) {
    const geom::Stroke s{1, Rgba{}};
    geom::Shapes lines;
    geom::hatch(kSquare, {}, 0, 1.9f, s, lines);
    EXPECT_TRUE(lines.empty());
    geom::hatch(kSquare, {}, 0, 10, s, lines);
    EXPECT_EQ(lines.size(), 10u);
    geom::hatch(kSquare, {}, 90, 10, s, lines);
    EXPECT_EQ(lines.size(), 20u);  // a grid
    for (const auto& l : lines) EXPECT_EQ(l.kind, geom::ShapeKind::Segment);

    const std::vector<std::vector<Vec2>> hole{{{40, 40}, {60, 40}, {60, 60}, {40, 60}}};
    geom::Shapes holed;
    geom::hatch(kSquare, hole, 45, 4, s, holed);
    ASSERT_FALSE(holed.empty());
    for (const auto& l : holed) {
        for (float t = 0.02f; t < 1; t += 0.02f) {
            const Vec2 p{l.a.x + (l.b.x - l.a.x) * t, l.a.y + (l.b.y - l.a.y) * t};
            EXPECT_FALSE(p.x > 41 && p.x < 59 && p.y > 41 && p.y < 59) << "hatch inside the hole";
        }
    }
}

TEST(Dashed, KeepsThePatternAcrossVerticesAndClosesOnlyWithMoreThanTwoPoints) {
    const geom::Stroke s{1, Rgba{}};
    geom::Shapes two;
    geom::dashed(std::vector<Vec2>{{0, 0}, {10, 0}}, true, s, two, 100, 5);
    ASSERT_EQ(two.size(), 1u);
    EXPECT_EQ(two[0].b, (Vec2{10, 0}));

    // 0-8 dash, 8-13 gap, 13-21 dash over the corner at 20, ...
    geom::Shapes bent;
    geom::dashed(std::vector<Vec2>{{0, 0}, {20, 0}, {20, 20}}, false, s, bent, 8, 5);
    ASSERT_GE(bent.size(), 3u);
    EXPECT_EQ(bent[0].kind, geom::ShapeKind::Segment);
    EXPECT_EQ(bent[1].kind, geom::ShapeKind::Path);
    ASSERT_EQ(bent[1].points.size(), 3u);
    EXPECT_NEAR(bent[1].points[0].x, 13, 1e-4);
    EXPECT_EQ(bent[1].points[1], (Vec2{20, 0}));
    EXPECT_NEAR(bent[1].points[2].y, 1, 1e-4);
}

TEST(Dashed, NoDashHasAPieceOfNoLength) {
    // The toolkit strokes the end of a piece of no length twice as wide. Dashes that end on a vertex, a pattern
    // that fits the sides of an outline (exactly, and with rounding left over), a repeated point.
    struct Case {
        std::vector<Vec2> points;
        bool closed;
        float dash, gap;
    };
    const std::vector<Case> cases{
        {{{0, 0}, {8, 0}, {8, 20}}, false, 8, 5},
        {{{405.34195f, 503.1315f}, {409.34195f, 503.1315f}, {409.34195f, 509.1315f}, {405.34195f, 509.1315f}},
         true, 4, 2},
        {{{0, 0}, {0.3f, 0}, {0.3f, 0.3f}, {0, 0.3f}}, true, 0.1f, 0.1f},
        {{{1, 1}, {1.7f, 1}, {1.7f, 2.1f}, {1, 2.1f}}, true, 0.35f, 0.2f},
        {{{0, 0}, {4, 0}, {4, 0}, {10, 0}}, false, 8, 5},
    };
    const geom::Stroke s{1.6f, Rgba{}};
    for (std::size_t c = 0; c < cases.size(); ++c) {
        geom::Shapes dashes;
        geom::dashed(cases[c].points, cases[c].closed, s, dashes, cases[c].dash, cases[c].gap);
        ASSERT_FALSE(dashes.empty()) << "case " << c;
        for (const auto& d : dashes) {
            if (d.kind == geom::ShapeKind::Segment) {
                EXPECT_GE(std::hypot(d.b.x - d.a.x, d.b.y - d.a.y), 1e-3f) << "case " << c;
                continue;
            }
            ASSERT_EQ(d.kind, geom::ShapeKind::Path) << "case " << c;
            ASSERT_GE(d.points.size(), 3u) << "case " << c;
            for (std::size_t i = 1; i < d.points.size(); ++i) {
                const Vec2 a = d.points[i - 1], b = d.points[i];
                EXPECT_GE(std::hypot(b.x - a.x, b.y - a.y), 1e-3f) << "case " << c << " piece " << i;
            }
        }
    }
    // The first dash of the first case ends on the corner: one segment, then the next dash.
    geom::Shapes bent;
    geom::dashed(cases[0].points, false, s, bent, 8, 5);
    ASSERT_GE(bent.size(), 2u);
    EXPECT_EQ(bent[0].kind, geom::ShapeKind::Segment);
    EXPECT_EQ(bent[0].b, (Vec2{8, 0}));
}

TEST(EllipsePoints, StartsAtAngleZeroAndCollapsesForEqualCorners) {
    const auto pts = geom::ellipse_points(72, {0, 0}, {100, 50});
    ASSERT_EQ(pts.size(), 72u);
    EXPECT_NEAR(pts[0].x, 100, 1e-4);
    EXPECT_NEAR(pts[0].y, 25, 1e-4);
    EXPECT_NEAR(pts[18].y, 50, 1e-3);
    for (const Vec2& p : geom::ellipse_points(8, {3, 4}, {3, 4})) EXPECT_EQ(p, (Vec2{3, 4}));
}

TEST(FillPolygon, FillsConcaveOutlinesLessTheirHoles) {
    const Rgba red{255, 0, 0, 255};
    EXPECT_TRUE(geom::fill_polygon(std::vector<Vec2>{{0, 0}, {1, 1}}, {}, red).points.empty());
    EXPECT_NEAR(mesh_area(geom::fill_polygon(kSquare, {}, red)), 10000, 0.5);

    const std::vector<std::vector<Vec2>> holes{{{20, 20}, {40, 20}, {40, 40}, {20, 40}},
                                               {{60, 60}, {80, 60}, {80, 80}, {60, 80}},
                                               {{1, 1}, {2, 2}}};  // two points: ignored
    const auto holed = geom::fill_polygon(kSquare, holes, red);
    EXPECT_EQ(holed.points.size() % 3, 0u);
    EXPECT_NEAR(mesh_area(holed), 10000 - 800, 0.5);
    for (const Vec2& p : holed.points) EXPECT_EQ(p.x == 30 && p.y == 30, false);

    // An L shape and an outline that touches itself at one corner.
    const std::vector<Vec2> ell{{0, 0}, {30, 0}, {30, 10}, {10, 10}, {10, 30}, {0, 30}};
    EXPECT_NEAR(mesh_area(geom::fill_polygon(ell, {}, red)), 500, 0.5);
    const std::vector<Vec2> touching{{0, 0}, {10, 0}, {10, 10}, {20, 10}, {20, 20}, {10, 20}, {10, 10}, {0, 10}};
    EXPECT_NEAR(mesh_area(geom::fill_polygon(touching, {}, red)), 200, 0.5);
    // A bow tie: crossing edges are split where they cross.
    const std::vector<Vec2> bow{{0, 0}, {10, 10}, {10, 0}, {0, 10}};
    EXPECT_NEAR(mesh_area(geom::fill_polygon(bow, {}, red)), 50, 0.5);
}

TEST(ArrowHead, PointsAlongTheLineWithItsTipAtTheEnd) {
    const auto a = geom::arrow_head(Rgba{}, {0, 0}, {100, 0}, 10);
    ASSERT_EQ(a.points.size(), 3u);
    EXPECT_EQ(a.points[0], (Vec2{100, 0}));
    EXPECT_NEAR(a.points[1].x, 90, 1e-4);
    EXPECT_NEAR(std::abs(a.points[1].y), 4.5, 1e-4);
}

}  // namespace

namespace {

TEST(Dashed, WithAViewMakesOnlyTheVisibleDashesWhereTheyWouldBe) {
    const geom::Stroke s{1, Rgba{}};
    // A long line through a small view, the view away from the line's start.
    const std::vector<Vec2> line{{-100000, 50}, {100000, 50}};
    const std::pair<Vec2, Vec2> view{{0, 0}, {200, 100}};
    geom::Shapes all, visible;
    geom::dashed(line, false, s, all, 9, 5);
    geom::dashed(line, false, s, visible, 9, 5, &view);
    EXPECT_LT(visible.size(), 20u);
    geom::Shapes inside;
    for (const auto& d : all) {
        if (d.b.x >= 0 && d.a.x <= 200) inside.push_back(d);
    }
    ASSERT_EQ(inside.size(), visible.size());
    // Away from the view's edges the dashes are the same, to float precision.
    for (std::size_t i = 1; i + 1 < inside.size(); ++i) {
        EXPECT_NEAR(inside[i].a.x, visible[i].a.x, 0.05);
        EXPECT_NEAR(inside[i].b.x, visible[i].b.x, 0.05);
    }
}

}  // namespace
