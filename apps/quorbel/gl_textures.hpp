// Page images as OpenGL textures: the program's only GPU calls outside the toolkit's own renderer. Use it on
// the thread whose GL context is current, and drop every texture before the context goes.
#pragma once

#include "app/textures.hpp"

namespace quorbel {

class GlTextures final : public plenk::TextureUploader {
public:
    plenk::TextureRef upload(std::string_view name, const plenk::RgbaImage& image) override;
    [[nodiscard]] int max_texture_side() const override;
};

}  // namespace quorbel
