#include "core/numbering.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

using namespace plenk;

namespace {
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
        bool same_row;
    } cases[] = {{0.015, true}, {0.025, false}};
    for (const auto& c : cases) {
        // The lower entry lies to the left: it is read first only when it joins the row.
        auto n = numbering::mark_seq({mark("top", 0.9, 0.5), mark("low", 0.1, 0.5 + c.dy)});
        EXPECT_EQ(n["low"] == 1u, c.same_row) << c.dy;
    }
}

TEST(Numbering, TiesGoByIdAndMeasurementsUseTheirBoundingCorner) {
    auto n = numbering::mark_seq({mark("b", 0.3, 0.3), mark("a", 0.3, 0.3)});
    EXPECT_EQ(n["a"], 1u);
    EXPECT_EQ(n["b"], 2u);

    Measurement empty;
    empty.id = "m0";
    empty.page = 1;
    Measurement line;
    line.id = "m1";
    line.page = 1;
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
    for (int i = 0; i < 50; ++i)
        marks.push_back(mark("m" + std::to_string(i), i % 3 ? 0.1 * (i % 7) : nan, i % 5 ? 0.02 * i : nan));
    auto n = numbering::mark_seq(marks);
    ASSERT_EQ(n.size(), marks.size());
    std::vector<bool> seen(marks.size() + 1);
    for (auto& [id, k] : n) {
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
    for (std::uint32_t page = 1; page <= 5; ++page) {
        SCOPED_TRACE(page);
        const auto on_marks = numbering::mark_numbers_on(marks, page);
        const auto on_measurements = numbering::measurement_numbers_on(measurements, page);
        ASSERT_EQ(on_marks.size(), marks.size());
        ASSERT_EQ(on_measurements.size(), measurements.size());
        for (std::size_t i = 0; i < marks.size(); ++i) {
            EXPECT_EQ(on_marks[i], marks[i].page == page ? all_marks.at(marks[i].id) : 0u) << marks[i].id;
            EXPECT_EQ(on_measurements[i], measurements[i].page == page ? all_measurements.at(measurements[i].id) : 0u)
                << measurements[i].id;
        }
    }
}
