// A library loaded on the first call of one of its functions: its functions are found, and a library or function that
// can't be found ends the program with a message naming it.
#include "core/lazy_library.hpp"

#include <cstring>

#include <gtest/gtest.h>

namespace {
constinit plenk::LazyLibrary kZlib("libz.so.1");
}  // namespace

// zlib's own function, defined here the way the loaders define the functions of their libraries.
PLENK_LAZY_FUNCTION(kZlib, const char*, zlibVersion, (), ())

TEST(LazyLibrary, AFunctionDefinedThroughItCallsTheLibrary) {
    const char* version = zlibVersion();
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(std::strncmp(version, "1.", 2), 0);
    EXPECT_EQ(reinterpret_cast<const char* (*)()>(kZlib.function("zlibVersion"))(), version);
}

TEST(LazyLibraryDeathTest, AMissingLibraryOrFunctionEndsTheProgramNamingIt) {
    plenk::LazyLibrary missing("libplenk-no-such-library.so.9");
    EXPECT_DEATH(missing.function("anything"), "cannot load anything from libplenk-no-such-library.so.9");
    EXPECT_DEATH(kZlib.function("no_such_function"), "cannot load no_such_function from libz.so.1");
}
