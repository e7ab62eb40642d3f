// A library loaded when first needed: its functions are found and called, and a library or function that can't be
// found is an error naming it, the same for every caller and every later call.
#include "core/lazy_library.hpp"

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {
constinit plenk::LazyLibrary kZlib("libz.so.1");
constinit plenk::LazyLibrary kMissing("libplenk-no-such-library.so.9");
constinit plenk::LazyLibrary kZlibWithMore("libz.so.1");
}  // namespace

// zlib's own function, defined here the way the loaders define the functions of their libraries.
PLENK_LAZY_FUNCTION(kZlib, const char*, zlibVersion, (), ())

TEST(LazyLibrary, AFunctionDefinedThroughItCallsTheLibrary) {
    // Threads asking at once all see the one loading.
    std::vector<std::thread> threads;
    std::vector<char> ok(8, 0);
    for (std::size_t i = 0; i < ok.size(); ++i) threads.emplace_back([&, i] { ok[i] = kZlib.load().has_value(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::count(ok.begin(), ok.end(), 1), 8);
    const char* version = zlibVersion();
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(std::strncmp(version, "1.", 2), 0);
    EXPECT_EQ(reinterpret_cast<const char* (*)()>(kZlib.function("zlibVersion"))(), version);
}

TEST(LazyLibrary, AMissingLibraryOrFunctionIsAnErrorNamingIt) {
    auto missing = kMissing.load();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().rfind("cannot load libplenk-no-such-library.so.9: ", 0), 0u) << missing.error();
    EXPECT_EQ(kMissing.load().error(), missing.error());

    kZlibWithMore.want("zlibVersion");
    kZlibWithMore.want("plenk_no_such_function");
    auto partial = kZlibWithMore.load();
    ASSERT_FALSE(partial);
    EXPECT_EQ(partial.error().rfind("cannot load plenk_no_such_function from libz.so.1: ", 0), 0u) << partial.error();
}

// A caller that calls a function without asking first still gets no call into nothing: the program ends, naming it.
TEST(LazyLibraryDeathTest, AFunctionCalledAfterAFailedLoadEndsTheProgramNamingIt) {
    EXPECT_DEATH(kMissing.function("anything"), "cannot load libplenk-no-such-library.so.9");
}
