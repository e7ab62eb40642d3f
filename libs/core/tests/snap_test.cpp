/*
 * Checks the snapping index against hand-worked cases and against a slow reference that scans the
 * segments without a grid. Positions are fractions of the page while tolerances are in points, so
 * distances are taken after scaling by page width and height. The reference works in stages:
 * ref_cells places a segment on the grid, ref_near collects candidates by cell overlap, and
 * ref_nearest ranks the targets they offer. The random test demands the same candidates, kind,
 * segment and exact coordinates from both. Further tests cover chain following, fitting points,
 * the 45 degree constraint, extreme inputs and concurrent reads.
 */
#include "core/snap.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <thread>
#include <vector>

namespace plenk {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- A direct transcription of the snapping rules, used as the reference for the index. ----

struct RefCells {
    // Both ends are inclusive: a segment lying within one cell has c0 == c1 and r0 == r1, and
    // counts as one cell.
    std::int64_t c0, c1, r0, r1;
};

std::optional<RefCells> ref_cells(const Segment& s) {
    const double c0 = std::floor(std::min(s.x1, s.x2) * 64), c1 = std::floor(std::max(s.x1, s.x2) * 64);
    const double r0 = std::floor(std::min(s.y1, s.y2) * 64), r1 = std::floor(std::max(s.y1, s.y2) * 64);
    // The count is formed in double, ahead of the integer casts, so a very long segment cannot
    // overflow it. Exactly 4096 cells, such as 64 x 64, is still accepted.
    if ((c1 - c0 + 1) * (r1 - r0 + 1) > 4096) return std::nullopt;
    return RefCells{static_cast<std::int64_t>(c0), static_cast<std::int64_t>(c1), static_cast<std::int64_t>(r0),
                    static_cast<std::int64_t>(r1)};
}

// Works by cells and not by true distance, so a returned segment may lie farther off than the
// radius. Indices come out ascending, which the tie rules in ref_nearest and the vector comparison
// in the random test both depend on.
std::vector<std::uint32_t> ref_near(const std::vector<Segment>& segs, double x, double y, double radius) {
    std::vector<std::uint32_t> out;
    // Rounding up keeps the window from being narrower than the radius: 10 points on a 612 wide
    // page is 0.0163, or 1.05 cells, which becomes 2 cells on each side of the cursor's own.
    const auto r = static_cast<std::int64_t>(std::ceil(radius / (1.0 / 64)));
    // 1/64 is a power of two and exact in binary, so this division picks the same cell as the
    // multiplication by 64 in ref_cells.
    const auto c = static_cast<std::int64_t>(std::floor(x / (1.0 / 64)));
    const auto d = static_cast<std::int64_t>(std::floor(y / (1.0 / 64)));
    for (std::uint32_t i = 0; i < segs.size(); ++i) {
        auto cells = ref_cells(segs[i]);
        if (!cells) continue;
        if (cells->c1 >= c - r && cells->c0 <= c + r && cells->r1 >= d - r && cells->r0 <= d + r) out.push_back(i);
    }
    return out;
}

std::optional<SnapHit> ref_nearest(const std::vector<Segment>& segs, double W, double H, double x, double y, double t) {
    // Dividing by the shorter side gives the larger fraction, so the square window reaches at
    // least t points along both axes. With 1224 x 500 and t = 60 the radius is 0.12, which is 8
    // cells.
    const auto cand = ref_near(segs, x, y, t / std::min(W, H));
    std::optional<SnapHit> best;
    double best_d = 0;
    auto dist = [&](double px, double py) { return std::hypot((px - x) * W, (py - y) * H); };
    // The kind decides first and distance only breaks ties within a kind, so a lower-valued kind
    // wins even when it is farther away. Both comparisons are strict: on a full tie the first
    // offer stays, so the order of the loops below is part of the rule.
    auto offer = [&](double px, double py, std::uint32_t seg, SnapKind kind) {
        const double dd = dist(px, py);
        // Written as a negated <= so that a NaN distance is rejected too; dd > t would let it
        // through.
        if (!(dd <= t)) return;
        if (!best || kind < best->kind || (kind == best->kind && dd < best_d)) {
            best = SnapHit{px, py, seg, kind};
            best_d = dd;
        }
    };
    for (std::uint32_t i : cand) {
        const Segment& s = segs[i];
        offer(s.x1, s.y1, i, SnapKind::Endpoint);
        offer(s.x2, s.y2, i, SnapKind::Endpoint);
        offer((s.x1 + s.x2) / 2, (s.y1 + s.y2) / 2, i, SnapKind::Midpoint);
        // The projection is done in points, since a right angle on paper is not one in fractions
        // when W and H differ. The parameter u is a ratio along the line, so it can be applied to
        // the fractional coordinates afterwards. A zero-length segment would divide by zero, hence
        // u = 0, its first end.
        const double dx = (s.x2 - s.x1) * W, dy = (s.y2 - s.y1) * H, len2 = dx * dx + dy * dy;
        double u = len2 > 0 ? std::clamp((((x - s.x1) * W) * dx + ((y - s.y1) * H) * dy) / len2, 0.0, 1.0) : 0.0;
        offer(s.x1 + u * (s.x2 - s.x1), s.y1 + u * (s.y2 - s.y1), i, SnapKind::OnSegment);
    }
    // Crossings are tried for every pair, up to 19,900 pairs at 200 candidates. Above that the
    // whole stage is skipped and only the targets of single segments remain.
    if (cand.size() <= 200) {
        for (std::size_t a = 0; a < cand.size(); ++a) {
            for (std::size_t b = a + 1; b < cand.size(); ++b) {
                const Segment& p = segs[cand[a]];
                const Segment& q = segs[cand[b]];
                // The cross product of the two directions; near zero means parallel, collinear or
                // zero length, with no single crossing to offer. For the lines of
                // CrossingBeatsNearerPointOnLine d is -0.84, t1 = 0.667 and t2 = 0.429, which puts
                // the crossing at (0.5, 0.5).
                const double d = (p.x1 - p.x2) * (q.y1 - q.y2) - (p.y1 - p.y2) * (q.x1 - q.x2);
                if (std::abs(d) < 1e-15) continue;
                const double t1 = ((p.x1 - q.x1) * (q.y1 - q.y2) - (p.y1 - q.y1) * (q.x1 - q.x2)) / d;
                const double t2 = -((p.x1 - p.x2) * (p.y1 - q.y1) - (p.y1 - p.y2) * (p.x1 - q.x1)) / d;
                if (t1 < 0 || t1 > 1 || t2 < 0 || t2 > 1) continue;
                // The crossing is credited to cand[a], the lower index of the pair, because the
                // candidates are in ascending order and a < b.
                offer(p.x1 + t1 * (p.x2 - p.x1), p.y1 + t1 * (p.y2 - p.y1), cand[a], SnapKind::Intersection);
            }
        }
    }
    return best;
}

// ---- Tests ----

TEST(SnapNearest, EndpointWithinToleranceBeatsNearerMidpoint) {
    // A short line whose middle is right under the cursor, and the end of another line 8 points away.
    SnapIndex index({{0.40, 0.50, 0.60, 0.50}, {0.5 + 8.0 / 1000, 0.504, 0.7, 0.504}}, 1000, 1000);
    // The endpoint is 8 points across and 4 down, 8.94 in all, so it is inside the tolerance of 10
    // and wins by kind over a midpoint at distance 0.
    auto hit = index.nearest(0.5, 0.5, 10);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->kind, SnapKind::Endpoint);
    EXPECT_EQ(hit->segment, 1u);
    EXPECT_DOUBLE_EQ(hit->x, 0.508);
}

TEST(SnapNearest, CrossingBeatsNearerPointOnLine) {
    SnapIndex index({{0.1, 0.1, 0.7, 0.7}, {0.2, 0.8, 0.9, 0.1}}, 1000, 1000);
    // The crossing is 3 points away while the nearest points on the lines are about 2.1 away, so
    // choosing by distance alone would fail here.
    auto hit = index.nearest(0.503, 0.5, 6);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->kind, SnapKind::Intersection);
    EXPECT_EQ(hit->segment, 0u);
    EXPECT_NEAR(hit->x, 0.5, 1e-12);
    EXPECT_NEAR(hit->y, 0.5, 1e-12);
}

TEST(SnapNearest, CollinearOverlapGivesNoCrossing) {
    SnapIndex index({{0.1, 0.5, 0.6, 0.5}, {0.4, 0.5, 0.9, 0.5}}, 1000, 1000);
    // Both lines pass 2 points from the cursor, so this also checks that a tie goes to the lower
    // index.
    auto hit = index.nearest(0.45, 0.502, 5);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->kind, SnapKind::OnSegment);
    EXPECT_EQ(hit->segment, 0u);
}

TEST(SnapNearest, NothingWithinToleranceAndEmptyIndex) {
    SnapIndex index({{0.1, 0.1, 0.2, 0.1}}, 612, 792);
    EXPECT_FALSE(index.nearest(0.5, 0.5, 10));
    SnapIndex empty({}, 612, 792);
    EXPECT_FALSE(empty.nearest(0.5, 0.5, 10));
    EXPECT_FALSE(empty.nearest(0.5, 0.5, kInf));
    EXPECT_TRUE(empty.near(0.5, 0.5, 1.0).empty());
    EXPECT_FALSE(SnapIndex().nearest(0.5, 0.5, 10));
}

TEST(SnapNearest, HugeSegmentsStayOutOfTheGridButKeepTheirIndex) {
    // Corner to corner covers 65 x 65 cells: too many, so searches never find it.
    SnapIndex index({{0.0, 0.0, 1.0, 1.0}, {0.2, 0.3, 0.25, 0.3}}, 612, 792);
    EXPECT_FALSE(index.nearest(0.5, 0.5, 20));
    // A radius of 0.5 is 32 cells and the window spans the page, yet only 1 is returned: leaving
    // segment 0 out of the grid must not renumber the others. Following by index still reaches it.
    EXPECT_EQ(index.near(0.5, 0.5, 0.5), (std::vector<std::uint32_t>{1}));
    EXPECT_EQ(index.follow(0, 2).size(), 2u);
}

TEST(SnapNearest, SegmentsOffThePageAreFound) {
    SnapIndex index({{3.0, -2.0, 3.1, -2.0}, {-0.5, 0.5, -0.4, 0.5}, {0.2, 0.2, 0.3, 0.2}}, 612, 792);
    auto hit = index.nearest(3.0001, -2.0, 5);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->segment, 0u);
    EXPECT_EQ(hit->kind, SnapKind::Endpoint);
    // The midpoint is also the closest point on the segment, at the same distance, so the kind has
    // to settle it.
    auto left = index.nearest(-0.45, 0.501, 5);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->segment, 1u);
    EXPECT_EQ(left->kind, SnapKind::Midpoint);
    // An infinite radius returns each of these segments, in ascending order.
    EXPECT_EQ(index.near(0.0, 0.0, kInf), (std::vector<std::uint32_t>{0, 1, 2}));
}

TEST(SnapNearest, MatchesBruteForceOnRandomSegments) {
    std::mt19937_64 rng(20261214);
    std::uniform_real_distribution<double> pos(-0.05, 1.05);
    std::uniform_real_distribution<double> len(-0.03, 0.03);
    std::uniform_int_distribution<int> pick(0, 9);
    std::array<int, 4> kinds{};
    for (int round = 0; round < 40; ++round) {
        // Rounds 0 to 29 grow from 60 to 350 segments.
        const int n = round < 30 ? 60 + round * 10 : 3000;  // the last rounds have more than 200 candidates per query
        std::vector<Segment> segs;
        for (int i = 0; i < n; ++i) {
            const int kind = pick(rng);
            if (kind == 0 && !segs.empty()) {
                // Share an endpoint with an earlier segment, so that endpoints tie and lines meet.
                const Segment& o = segs[rng() % segs.size()];
                // The new segment is built from o before push_back can reallocate the vector and
                // invalidate that reference.
                segs.push_back({o.x2, o.y2, o.x2 + len(rng), o.y2 + len(rng)});
            } else if (kind == 1) {
                const double x = pos(rng), y = pos(rng);
                segs.push_back({x, y, x, y});  // zero length
            } else if (kind == 2) {
                const double y = pos(rng);
                segs.push_back({pos(rng), y, pos(rng), y});  // long horizontal
            } else {
                const double x = pos(rng), y = pos(rng);
                segs.push_back({x, y, x + len(rng), y + len(rng)});
            }
        }
        // The periods 2 and 3 give all four page shapes, so each side gets its turn as the shorter
        // one that sets the search radius.
        const double W = round % 2 ? 612 : 1224, H = round % 3 ? 792 : 500;
        SnapIndex index(segs, W, H);
        for (int q = 0; q < 150; ++q) {
            double x = pos(rng), y = pos(rng);
            // These queries get the tolerance of 1 point from the table below. Starting within
            // 0.003 of a segment's first end gives such a small tolerance something to hit.
            if (q % 5 == 0) {
                const Segment& s = segs[rng() % segs.size()];
                x = s.x1 + len(rng) / 10;
                y = s.y1 + len(rng) / 10;
            }
            const double t = std::array<double, 5>{1, 4, 10, 25, 60}[q % 5];
            ASSERT_EQ(index.near(x, y, t / std::min(W, H)), ref_near(segs, x, y, t / std::min(W, H)));
            auto got = index.nearest(x, y, t);
            auto want = ref_nearest(segs, W, H, x, y, t);
            ASSERT_EQ(got.has_value(), want.has_value()) << "round " << round << " query " << q;
            if (got) {
                ++kinds[static_cast<int>(want->kind)];
                EXPECT_EQ(got->kind, want->kind) << "round " << round << " query " << q;
                EXPECT_EQ(got->segment, want->segment) << "round " << round << " query " << q;
                // The comparison is exact, so the index and the reference must round alike.
                // Rewriting a formula on one side, even to an algebraically equal one, can fail
                // here.
                EXPECT_EQ(got->x, want->x);
                EXPECT_EQ(got->y, want->y);
            }
        }
    }
    // Every kind of target was met, so the comparison covered each rule.
    for (int k : kinds) EXPECT_GT(k, 0);
}

TEST(SnapNearest, WildInputsStayBoundedAndDefined) {
    std::vector<Segment> segs = {
        {0.1, 0.1, 0.2, 0.1},
        {kNaN, 0.5, 0.6, 0.5},
        {0.3, kInf, 0.3, 0.4},
        {-kInf, -kInf, kInf, kInf},
        {1e300, 1e300, 1e300, 1e300},
        {-1e300, 0.5, -1e300, 0.5},
        {1e9, -1e9, 1e9, -1e9},
    };
    SnapIndex index(segs, 612, 792);
    for (double t : {1e300, kInf, 1e18}) {
        auto hit = index.nearest(0.15, 0.1, t);
        ASSERT_TRUE(hit);
        EXPECT_EQ(hit->kind, SnapKind::Endpoint);
    }
    EXPECT_FALSE(index.nearest(0.15, 0.1, kNaN));
    EXPECT_FALSE(index.nearest(0.15, 0.1, -5));
    EXPECT_FALSE(index.nearest(kNaN, 0.1, 10));
    EXPECT_FALSE(index.nearest(0.1, kInf, 10));
    // Passes when nothing is found or when the hit is segment 4, the one at that very position;
    // only a different segment fails.
    EXPECT_FALSE(index.nearest(1e300, 1e300, 10) && index.nearest(1e300, 1e300, 10)->segment != 4);
    auto far = index.nearest(1e9, -1e9, 1);
    ASSERT_TRUE(far);
    EXPECT_EQ(far->segment, 6u);
    // Far-off positions saturate onto the outermost cells: they are candidates there, but never within reach.
    EXPECT_EQ(index.near(-kInf, 0.5, 0.01), (std::vector<std::uint32_t>{5}));
    // Segment 5 is a candidate by cell, but its distance from an infinite position is not within
    // 10 points.
    EXPECT_FALSE(index.nearest(-kInf, 0.5, 10));
    EXPECT_EQ(index.near(-kInf, 0.5, 1e10).size(), 4u);
    EXPECT_EQ(index.near(0.5, 0.5, kInf).size(), 4u);  // 0, 4, 5, 6; the infinite and NaN ones are out
    EXPECT_TRUE(index.near(0.5, 0.5, kNaN).empty());
    auto chain = index.follow(0, kInf);
    EXPECT_GE(chain.size(), 2u);
    EXPECT_TRUE(index.follow(99, 1).empty());
    // A point that is not a number still yields an output, so the results keep pace with the
    // input.
    auto fitted = snap::fit_points(index, {{kNaN, 0.0}, {0.1, 0.1}}, kInf);
    EXPECT_EQ(fitted.points.size(), 2u);

    // Page sizes that are zero or not numbers give answers, not crashes.
    for (auto [w, h] : {std::pair{0.0, 792.0}, std::pair{kNaN, kNaN}, std::pair{-612.0, 792.0}, std::pair{kInf, 1.0}}) {
        SnapIndex odd(segs, w, h);
        (void)odd.nearest(0.15, 0.1, 5);
        (void)odd.near(0.15, 0.1, 0.1);
        (void)odd.follow(0, 5);
    }
}

TEST(SnapFollow, TracesConnectedLinesThroughTheStart) {
    // A zigzag of 40 segments, stored shuffled and with random directions.
    std::vector<Point> path;
    for (int i = 0; i <= 40; ++i) path.push_back({0.05 + i * 0.02, i % 2 ? 0.3 : 0.35});
    std::vector<Segment> segs;
    std::vector<int> order(40);
    for (int i = 0; i < 40; ++i) order[i] = i;
    std::mt19937 rng(7);
    std::shuffle(order.begin(), order.end(), rng);
    std::size_t start = 0;
    for (std::size_t k = 0; k < order.size(); ++k) {
        const int i = order[k];
        const Point a = path[i], b = path[i + 1];
        // The expected path is compared in order, so the starting segment keeps its forward
        // direction; the others may be stored either way round.
        if (i == 20) {
            start = k;
            segs.push_back({a.x, a.y, b.x, b.y});
        } else if (rng() % 2) {
            segs.push_back({a.x, a.y, b.x, b.y});
        } else {
            segs.push_back({b.x, b.y, a.x, a.y});
        }
    }
    SnapIndex index(segs, 612, 792);
    EXPECT_EQ(index.follow(start, 1.0), path);
}

TEST(SnapFollow, StopsAtJunctionAndDeadEnd) {
    //  0: (0.1,0.5)-(0.3,0.5), 1: (0.3,0.5)-(0.5,0.5); at (0.5,0.5) two lines leave: a T-junction.
    SnapIndex index({{0.1, 0.5, 0.3, 0.5},
                     {0.3, 0.5, 0.5, 0.5},
                     {0.5, 0.5, 0.5, 0.7},
                     {0.5, 0.5, 0.7, 0.5},
                     {0.9, 0.9, 0.95, 0.9}},
                    612, 792);
    // The junction point itself closes the chain; what is not followed is either of the two lines
    // leaving it.
    EXPECT_EQ(index.follow(0, 1.0), (std::vector<Point>{{0.1, 0.5}, {0.3, 0.5}, {0.5, 0.5}}));
    EXPECT_EQ(index.follow(4, 1.0), (std::vector<Point>{{0.9, 0.9}, {0.95, 0.9}}));
    // Ends within the tolerance (in points) count as connected.
    SnapIndex gap({{0.1, 0.5, 0.3, 0.5}, {0.3 + 1.0 / 612, 0.5, 0.4, 0.5}}, 612, 792);
    // The gap is 1/612 of the width, or 1 point: 1.5 bridges it and 0.5 does not. The two nearly
    // equal ends add one point to the chain, not two.
    EXPECT_EQ(gap.follow(0, 1.5).size(), 3u);
    EXPECT_EQ(gap.follow(0, 0.5).size(), 2u);
}

TEST(SnapFollow, TraceStopsAfterTenThousandStepsEachWay) {
    std::vector<Segment> segs;
    const int n = 10'050;
    for (int i = 0; i < n; ++i) {
        // x1 uses the same expression as the next segment's x0, so neighbours share bit-identical
        // ends. One step is about 0.05 points across and 0.08 down, well above the 0.01 tolerance,
        // so only true neighbours connect.
        const double x0 = 0.05 + 0.9 * i / n, x1 = 0.05 + 0.9 * (i + 1) / n;
        segs.push_back({x0, 0.5 + (i % 2) * 1e-4, x1, 0.5 + ((i + 1) % 2) * 1e-4});
    }
    SnapIndex index(segs, 612, 792);
    // Segment 0 gives 2 points and the limit adds 10,000, short of the chain's 10,051. From the
    // middle each direction needs at most 5,025 steps, so the whole chain comes back.
    EXPECT_EQ(index.follow(0, 0.01).size(), 2u + 10'000u);
    EXPECT_EQ(index.follow(n / 2, 0.01).size(), static_cast<std::size_t>(n) + 1);
}

TEST(SnapFit, SnapsToTargetsAndLeavesLinePointsAlone) {
    SnapIndex index({{0.1, 0.5, 0.9, 0.5}}, 1000, 1000);
    // In turn: an endpoint 3 across and 4 down, so 5 points away; a spot that is only near the
    // line and stays put; the midpoint at 3 points; and nothing in reach. Points left alone report
    // a distance of 0.
    auto fitted = snap::fit_points(index, {{0.103, 0.504}, {0.3, 0.502}, {0.5, 0.503}, {0.5, 0.9}}, 6);
    EXPECT_EQ(fitted.points, (std::vector<Point>{{0.1, 0.5}, {0.3, 0.502}, {0.5, 0.5}, {0.5, 0.9}}));
    ASSERT_EQ(fitted.distances.size(), 4u);
    EXPECT_NEAR(fitted.distances[0], 5.0, 1e-9);
    EXPECT_EQ(fitted.distances[1], 0.0);
    EXPECT_NEAR(fitted.distances[2], 3.0, 1e-9);
    EXPECT_EQ(fitted.distances[3], 0.0);
}

TEST(SnapOrtho, ConstrainsToMultiplesOf45DegreesOnPaper) {
    struct Case {
        Point a, b;
        double sx, sy;
        Point want;
    };
    // In the last case the offsets are 61.2 and 61.38 points. Projecting them onto the diagonal
    // gives their mean, 61.29, on both axes, which is then divided by each page side.
    const Case cases[] = {
        {{0.1, 0.1}, {0.3, 0.12}, 1000, 1000, {0.3, 0.1}},
        {{0.5, 0.5}, {0.5, 0.5}, 612, 792, {0.5, 0.5}},
        {{0.1, 0.1}, {0.12, 0.4}, 1000, 1000, {0.1, 0.4}},
        {{0.5, 0.5}, {0.2, 0.49}, 1000, 1000, {0.2, 0.5}},
        // 45 degrees on a 612 x 792 page: equal distances in points, not in fractions.
        {{0.0, 0.0}, {0.1, 0.0775}, 612, 792, {(61.2 + 61.38) / 2 / 612, (61.2 + 61.38) / 2 / 792}},
    };
    for (const auto& c : cases) {
        const Point got = snap::ortho(c.a, c.b, c.sx, c.sy);
        EXPECT_NEAR(got.x, c.want.x, 1e-12);
        EXPECT_NEAR(got.y, c.want.y, 1e-12);
    }
}

TEST(SnapIndexSharing, ConcurrentReadersSeeTheSameAnswers) {
    std::mt19937_64 rng(99);
    std::uniform_real_distribution<double> pos(0, 1);
    std::vector<Segment> segs;
    for (int i = 0; i < 5000; ++i) {
        const double x = pos(rng), y = pos(rng);
        segs.push_back({x, y, x + 0.01, y + 0.005});
    }
    const SnapIndex index(segs, 612, 792);
    std::vector<Point> queries;
    for (int i = 0; i < 2000; ++i) queries.push_back({pos(rng), pos(rng)});
    std::vector<std::optional<SnapHit>> want;
    // The expected answers are computed on this thread before any other starts, and are only read
    // afterwards.
    for (const Point& q : queries) want.push_back(index.nearest(q.x, q.y, 8));
    std::vector<std::thread> threads;
    // Sized before the threads start, so each can write its own element without a lock; the counts
    // are read only after the joins.
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t i = 0; i < queries.size(); ++i) {
                if (index.nearest(queries[i].x, queries[i].y, 8) != want[i]) ++mismatches[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches, (std::vector<int>{0, 0, 0, 0}));
}

}  // namespace
}  // namespace plenk
