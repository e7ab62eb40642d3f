#include "app/image.hpp"

#include "app/resources.hpp"

namespace plenk {

std::optional<RgbaImage> window_icon() { return decode_png(resources::window_icon_png()); }

}  // namespace plenk
