#include "pdf/bands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>
#include <vector>

using namespace plenk;

// Every part runs exactly once, also when callers on several threads share the workers and a part itself runs
// parts (the calling thread takes parts too, so nothing waits for a busy worker forever).
TEST(Bands, EveryPartRunsOnceForConcurrentAndNestedCallers) {
    EXPECT_GE(bands::threads(), 1u);
    EXPECT_LE(bands::threads(), 8u);
    bands::run(0, [](std::size_t) { FAIL() << "no part to run"; });

    constexpr std::size_t kParts = 40, kInner = 7;
    std::vector<std::thread> callers;
    std::vector<std::vector<std::atomic<int>>> runs(4);
    for (auto& r : runs) r = std::vector<std::atomic<int>>(kParts * kInner);
    for (std::size_t c = 0; c < runs.size(); ++c) {
        callers.emplace_back([&, c] {
            bands::run(kParts, [&](std::size_t i) {
                bands::run(kInner, [&](std::size_t j) { runs[c][i * kInner + j].fetch_add(1); });
            });
        });
    }
    for (auto& t : callers) t.join();
    for (const auto& r : runs)
        for (const auto& n : r) EXPECT_EQ(n.load(), 1);
}

TEST(Bands, CopyCopiesEveryByte) {
    for (std::size_t size : {std::size_t{0}, std::size_t{13}, std::size_t{9} << 20}) {
        std::vector<std::uint8_t> from(size), to(size, 0);
        std::iota(from.begin(), from.end(), std::uint8_t{1});
        bands::copy(from, to);
        EXPECT_EQ(from, to) << size;
    }
}
