// Page images on the GPU. Everything that shows a render goes through one `TextureUploader`; the desktop
// program's OpenGL uploader is the only code that makes GPU calls, tests count uploads with their own.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "app/image.hpp"

namespace plenk {

// An uploaded image: the GPU's name for it (as the GUI toolkit takes it) and its pixel size. The GPU copy is
// released when the last reference goes, on the thread that drops it (the UI thread).
struct Texture {
    std::uint64_t id = 0;
    int width = 0;
    int height = 0;
};
using TextureRef = std::shared_ptr<const Texture>;

class TextureUploader {
public:
    virtual ~TextureUploader() = default;
    // Uploads RGBA pixels (not premultiplied, rows top to bottom) with clamped edges, filtered linearly; an image
    // that comes with its `smaller` halvings is minified from them (blending the two nearest). `name` says what
    // the image is ("base-3", "sharp", "compare") for debugging tools.
    virtual TextureRef upload(std::string_view name, const RgbaImage& image) = 0;
    // The longest texture side the GPU takes.
    [[nodiscard]] virtual int max_texture_side() const = 0;
};

}  // namespace plenk
