#pragma once
// libtiff is loaded when a page image is first written as TIFF (tiff_loader.cpp).

#include <expected>
#include <string>

namespace plenk::cli {

// Loads libtiff and finds the functions the TIFF writer calls, the first time; the error names what is missing.
std::expected<void, std::string> tiff_library();

}  // namespace plenk::cli
