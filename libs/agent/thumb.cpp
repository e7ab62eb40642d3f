// The thumbnail of a tool's render: decoded, shrunk with a triangle filter, encoded again as PNG.
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "agent/turn.hpp"

#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wshadow"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#include <stb/stb_image.h>
#define STB_IMAGE_RESIZE_STATIC
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb/stb_image_resize.h>
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace plenk::agent {

namespace {
struct StbFree {
  void operator()(unsigned char* p) const { stbi_image_free(p); }
};

void append_bytes(void* context, void* data, int size) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(context);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  out->insert(out->end(), bytes, bytes + size);
}
}  // namespace

std::optional<StepThumb> thumb(std::span<const std::uint8_t> png) {
  if (png.empty() || png.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::nullopt;
  int w = 0, h = 0, channels = 0;
  std::unique_ptr<unsigned char, StbFree> pixels(
      stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &w, &h, &channels, 4));
  if (!pixels || w <= 0 || h <= 0) return std::nullopt;

  const float factor = std::min(static_cast<float>(kThumbSide) / static_cast<float>(std::max(w, h)), 1.0f);
  const int tw = std::max(1, static_cast<int>(factor * static_cast<float>(w)));
  const int th = std::max(1, static_cast<int>(factor * static_cast<float>(h)));
  StepThumb out;
  out.rgba.width = static_cast<std::uint32_t>(tw);
  out.rgba.height = static_cast<std::uint32_t>(th);
  out.rgba.rgba.resize(static_cast<std::size_t>(tw) * static_cast<std::size_t>(th) * 4);
  if (tw == w && th == h) {
    std::memcpy(out.rgba.rgba.data(), pixels.get(), out.rgba.rgba.size());
  } else if (!stbir_resize_uint8_generic(pixels.get(), w, h, 0, out.rgba.rgba.data(), tw, th, 0, 4, 3, 0,
                                         STBIR_EDGE_CLAMP, STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_LINEAR,
                                         nullptr)) {
    return std::nullopt;
  }
  if (!stbi_write_png_to_func(append_bytes, &out.png, tw, th, 4, out.rgba.rgba.data(), tw * 4)) return std::nullopt;
  if (out.png.empty()) return std::nullopt;
  return out;
}

}  // namespace plenk::agent
