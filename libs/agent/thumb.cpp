// The thumbnail of a tool's render: decoded, shrunk with a triangle filter, encoded again as PNG.
#include <algorithm>

#include "agent/turn.hpp"
#include "pdf/image.hpp"

namespace plenk::agent {

// Gives no value when the bytes do not decode, a side is zero, or encoding fails. Otherwise
// returns both the raw pixels and their PNG form.
std::optional<StepThumb> thumb(std::span<const std::uint8_t> png) {
  auto decoded = decode_png(png);
  if (!decoded || decoded->width <= 0 || decoded->height <= 0) return std::nullopt;
  const auto w = static_cast<std::uint32_t>(decoded->width);
  const auto h = static_cast<std::uint32_t>(decoded->height);
  const float factor = std::min(static_cast<float>(kThumbSide) / static_cast<float>(std::max(w, h)), 1.0f);
  // The conversion drops fractions, so a very thin image could end up with a side of 0; the lower
  // bound of 1 prevents that.
  const auto tw = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(factor * static_cast<float>(w)));
  const auto th = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(factor * static_cast<float>(h)));

  StepThumb out;
  out.rgba.width = tw;
  out.rgba.height = th;
  // An image that already fits keeps its pixels without resampling.
  out.rgba.rgba = (tw == w && th == h) ? std::move(decoded->pixels) : image::resize(decoded->pixels, w, h, tw, th);
  auto encoded = image::encode_png(out.rgba.rgba, tw, th, image::Alpha::Keep);
  if (!encoded || encoded->empty()) return std::nullopt;
  out.png = std::move(*encoded);
  return out;
}

}  // namespace plenk::agent
