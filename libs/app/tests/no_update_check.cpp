// Every test of this program runs without automatic checks for updates over the network, also when the program
// is started by hand rather than by ctest. Set before main, while no other thread runs.
#include <cstdlib>

namespace {

[[maybe_unused]] const bool kNoUpdateCheck = (::setenv("PLENK_NO_UPDATE_CHECK", "1", 1), true);

}  // namespace
