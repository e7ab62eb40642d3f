// Data compiled into the program: the interface fonts and the window icon.
#pragma once

#include <span>

namespace plenk::resources {

std::span<const unsigned char> inter_regular();
std::span<const unsigned char> inter_medium();
std::span<const unsigned char> inter_semibold();
std::span<const unsigned char> inter_bold();
std::span<const unsigned char> lucide();
std::span<const unsigned char> window_icon_png();

}  // namespace plenk::resources
