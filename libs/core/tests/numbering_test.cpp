/*
 * Checks how marks and measurements get their running numbers: page by page, in rows from top to
 * bottom and from left to right within a row, with one counter per category. The numbering of a
 * whole set is checked by hand-worked cases first. It then serves as the reference for the
 * functions that number a single page, which return one entry per input item, in input order, with
 * 0 for items on other pages.
 */
#include "core/numbering.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

using namespace plenk;

namespace {
// Size is left unset because only the position matters here. The category defaults to "c1", so
// marks share a counter unless a test says otherwise.
Mark mark(const std::string& id, double x, double y, std::uint32_t page = 1, std::optional<std::string> cat = "c1") {
    Mark m;
    m.id = id;
    m.x = x;
    m.y = y;
    m.page = page;
    m.category_id = std::move(cat);
    return m;
}
}  // namespace

TEST(Numbering, ReadsRowsLeftToRightAndPagesInOrder) {
    // "a" and "b" differ by 0.01 in height and form one row, so "b" at x 0.2 precedes "a" at 0.8
    // although it lies slightly lower. "d" is highest of all but waits for its page.
    auto n = numbering::mark_seq({mark("a", 0.8, 0.10), mark("b", 0.2, 0.11), mark("c", 0.5, 0.30),
                                  mark("d", 0.1, 0.05, 2), mark("e", 0.9, 0.9, 1, "c2")});
    EXPECT_EQ(n["b"], 1u);
    EXPECT_EQ(n["a"], 2u);
    EXPECT_EQ(n["c"], 3u);
    EXPECT_EQ(n["d"], 4u);  // page 2 continues after page 1
    EXPECT_EQ(n["e"], 1u);  // another item counts on its own
}

TEST(Numbering, RowsFollowTheRunningMean) {
    struct Case {
        double dy;
        // The two offsets bracket the row tolerance: 0.015 is within it and 0.025 is not.
        bool same_row;
    } cases[] = {{0.015, true}, {0.025, false}};
    for (const auto& c : cases) {
        // The lower entry lies to the left: it is read first only when it joins the row.
        auto n = numbering::mark_seq({mark("top", 0.9, 0.5), mark("low", 0.1, 0.5 + c.dy)});
        EXPECT_EQ(n["low"] == 1u, c.same_row) << c.dy;
    }
}

TEST(Numbering, TiesGoByIdAndMeasurementsUseTheirBoundingCorner) {
    // Given in the opposite order to the expected one, so the result cannot come from input order.
    auto n = numbering::mark_seq({mark("b", 0.3, 0.3), mark("a", 0.3, 0.3)});
    EXPECT_EQ(n["a"], 1u);
    EXPECT_EQ(n["b"], 2u);

    Measurement empty;
    empty.id = "m0";
    empty.page = 1;
    Measurement line;
    line.id = "m1";
    line.page = 1;
    // The least x and least y come from different points. Going by the first point, x 0.9, would
    // put this line after "m2" at 0.5 in the same row.
    line.points = {{0.9, 0.1}, {0.05, 0.6}};  // corner (0.05, 0.1)
    Measurement right;
    right.id = "m2";
    right.page = 1;
    right.points = {{0.5, 0.1}};
    auto m = numbering::measurement_seq({right, line, empty});
    EXPECT_EQ(m["m0"], 1u);  // no points: the page's top-left corner
    EXPECT_EQ(m["m1"], 2u);
    EXPECT_EQ(m["m2"], 3u);
    EXPECT_TRUE(numbering::mark_seq({}).empty());
}

TEST(Numbering, NanPositionsStillGiveEveryItemOneNumber) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<Mark> marks;
    // Every third mark has no usable x and every fifth no usable y, and marks such as 0 and 15
    // have neither. NaN breaks the ordering that sorting with a plain less-than relies on.
    for (int i = 0; i < 50; ++i)
        marks.push_back(mark("m" + std::to_string(i), i % 3 ? 0.1 * (i % 7) : nan, i % 5 ? 0.02 * i : nan));
    auto n = numbering::mark_seq(marks);
    ASSERT_EQ(n.size(), marks.size());
    // Numbers start at 1, so slot 0 stays unused. All 50 marks share one category; distinct
    // numbers from 1 to 50 therefore mean that none is skipped.
    std::vector<bool> seen(marks.size() + 1);
    for (auto& [id, k] : n) {
        // The range must be asserted, not just expected, because the number is used as an index
        // below.
        ASSERT_GE(k, 1u);
        ASSERT_LE(k, marks.size());
        EXPECT_FALSE(seen[k]);
        seen[k] = true;
    }
}

TEST(Numbering, ARowDriftsWithItsMeanAndALaterDuplicateIdWins) {
    // 0.125 lies 0.025 below the row's first entry but only 0.0155 below the mean of the first two (0.1095):
    // it still joins the row and, being leftmost, is read first.
    auto n = numbering::mark_seq({mark("a", 0.5, 0.100), mark("b", 0.7, 0.119), mark("c", 0.1, 0.125)});
    EXPECT_EQ(n["c"], 1u);
    EXPECT_EQ(n["a"], 2u);
    EXPECT_EQ(n["b"], 3u);

    const auto dup = numbering::seq({{"x", "c1", 0, 0, 1}, {"y", "c1", 0, 0, 1}, {"x", "c1", 0, 0, 1}});
    EXPECT_EQ(dup.at("x"), 3u);
    EXPECT_EQ(dup.at("y"), 2u);
}

TEST(Numbering, OnePagesNumbersAreThoseOfTheWholeSet) {
    // Marks and measurements over four pages in three categories and none, in random order, some in shared rows
    // and some with positions that are not numbers: the numbers worked out for one page are the whole set's.
    std::mt19937 rng(42);
    std::uniform_real_distribution<double> pos(0.0, 1.0);
    std::vector<Mark> marks;
    std::vector<Measurement> measurements;
    const std::optional<std::string> cats[] = {"c1", "c2", "c3", std::nullopt};
    for (int i = 0; i < 600; ++i) {
        const std::uint32_t page = 1 + static_cast<std::uint32_t>(rng() % 4);
        // Rounding to steps of 0.05 puts many items at exactly the same height, so shared rows are
        // common, while neighbouring steps are too far apart to join. One in 50 gets NaN instead.
        const double y = i % 50 == 0 ? std::numeric_limits<double>::quiet_NaN() : std::round(pos(rng) * 20) / 20;
        marks.push_back(mark("m" + std::to_string(i), pos(rng), y, page, cats[rng() % 4]));
        Measurement ms;
        ms.id = "ms" + std::to_string(i);
        ms.page = page;
        ms.category_id = cats[rng() % 4];
        ms.points = {{pos(rng), y}, {pos(rng), pos(rng)}};
        measurements.push_back(ms);
    }
    const numbering::Numbers all_marks = numbering::mark_seq(marks);
    const numbering::Numbers all_measurements = numbering::measurement_seq(measurements);
    // Items stand on pages 1 to 4 only, so page 5 checks that a page without items gives all
    // zeros.
    for (std::uint32_t page = 1; page <= 5; ++page) {
        SCOPED_TRACE(page);
        const auto on_marks = numbering::mark_numbers_on(marks, page);
        const auto on_measurements = numbering::measurement_numbers_on(measurements, page);
        ASSERT_EQ(on_marks.size(), marks.size());
        ASSERT_EQ(on_measurements.size(), measurements.size());
        for (std::size_t i = 0; i < marks.size(); ++i) {
            // Ids are unique in this test, so looking the number up by id is unambiguous.
            EXPECT_EQ(on_marks[i], marks[i].page == page ? all_marks.at(marks[i].id) : 0u) << marks[i].id;
            EXPECT_EQ(on_measurements[i], measurements[i].page == page ? all_measurements.at(measurements[i].id) : 0u)
                << measurements[i].id;
        }
    }
}

TEST(Numbering, OnePagesNumbersFollowTheWholeSetOnTrickyPages) {
    // Each fixture against the plain definition: the whole set's numbering of the pages up to the one shown (later
    // pages cannot change an earlier page's numbers), read off for the page's own items.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Has to be passed explicitly, since leaving out the argument would give a mark the category
    // "c1".
    const std::optional<std::string> none;
    struct Case {
        const char* name;
        std::vector<Mark> marks;
    } cases[] = {
        {"a row drifting with its mean, a row just out of reach, NaN rows and columns",
         {mark("a", 0.5, 0.100, 2), mark("b", 0.7, 0.119, 2), mark("c", 0.1, 0.125, 2), mark("d", 0.05, 0.146, 2),
          mark("e", nan, 0.11, 2), mark("f", 0.3, nan, 2), mark("g", nan, nan, 2), mark("h", 0.2, nan, 2),
          mark("i", 0.4, 0.09, 1), mark("j", 0.1, 0.5, 3)}},
        {"equal positions tie by id; -0 and 0 are one position",
         {mark("q", 0.0, 0.2, 1), mark("p", -0.0, 0.2, 1), mark("r", 0.3, -0.0, 1), mark("o", 0.3, 0.0, 1),
          mark("n", -0.1, 0.2, 1)}},
        {"ids shared on the page and with other pages: the last of the page counts for all of them",
         {mark("x", 0.9, 0.9, 2), mark("y", 0.5, 0.5, 2), mark("x", 0.1, 0.1, 2), mark("x", 0.2, 0.2, 1),
          mark("y", 0.5, 0.5, 2, "c2"), mark("z", 0.5, 0.5, 2), mark("x", 0.3, 0.3, 3), mark("z", 0.5, 0.5, 2)}},
        {"the uncategorised share one counter across pages; categories count on from earlier pages only",
         {mark("u1", 0.1, 0.1, 1, none), mark("k1", 0.2, 0.1, 1, "c2"), mark("u2", 0.5, 0.5, 2, none),
          mark("k2", 0.4, 0.5, 2, "c2"), mark("k3", 0.3, 0.5, 2, "c1"), mark("u3", 0.1, 0.9, 3, none),
          mark("k4", 0.1, 0.1, 3, "c3"), mark("k5", 0.9, 0.9, 1, "c3"), mark("u4", 0.2, 0.9, 2, none)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // None of a measurement's three points is the mark's own position: the least x comes from
        // the second and the least y from the third, so the corner has to be worked out per axis.
        std::vector<Measurement> measurements;
        for (const Mark& m : c.marks) {
            // The same layout as measurements whose bounding corner lies on the mark.
            measurements.push_back(Measurement{.id = m.id,
                                               .page = m.page,
                                               .category_id = m.category_id,
                                               .points = {{m.x + 0.05, m.y + 0.01}, {m.x, m.y + 0.2}, {m.x + 0.1, m.y}}});
        }
        for (std::uint32_t page = 1; page <= 4; ++page) {
            SCOPED_TRACE(page);
            std::vector<Mark> upto;
            std::vector<Measurement> upto_ms;
            for (std::size_t i = 0; i < c.marks.size(); ++i) {
                // The reference is looked up by id and a later entry replaces an earlier one, so
                // later pages must go. In the shared-id case, "x" on page 1 takes 1, "x" at 0.1 on
                // page 2 takes 2, "y" and both "z" take 3 to 5, and "x" at 0.9 takes 6, which both
                // page 2 entries then show. Page 3 would turn that into 7.
                if (c.marks[i].page > page) continue;
                upto.push_back(c.marks[i]);
                upto_ms.push_back(measurements[i]);
            }
            const auto want = numbering::mark_seq(upto);
            const auto want_ms = numbering::measurement_seq(upto_ms);
            // Gets the full list, later pages included, so this also shows that they do not
            // disturb the page asked for.
            const auto got = numbering::mark_numbers_on(c.marks, page);
            const auto got_ms = numbering::measurement_numbers_on(measurements, page);
            for (std::size_t i = 0; i < c.marks.size(); ++i) {
                const bool on = c.marks[i].page == page;
                EXPECT_EQ(got[i], on ? want.at(c.marks[i].id) : 0u) << i << " " << c.marks[i].id;
                EXPECT_EQ(got_ms[i], on ? want_ms.at(c.marks[i].id) : 0u) << i << " " << c.marks[i].id;
            }
        }
    }
}
