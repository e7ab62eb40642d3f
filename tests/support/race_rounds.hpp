// How many rounds a race test runs: a few in the usual run, as many as PLENK_TEST_RACE_ROUNDS says for a long
// checking run.
#pragma once

#include <cstdlib>

namespace plenk::testing {

inline int race_rounds(int usual) {
    const char* wanted = std::getenv("PLENK_TEST_RACE_ROUNDS");
    return wanted != nullptr && std::atoi(wanted) > 0 ? std::atoi(wanted) : usual;
}

}  // namespace plenk::testing
