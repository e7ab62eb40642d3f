#include "gl_textures.hpp"

#include <GL/gl.h>

namespace quorbel {

plenk::TextureRef GlTextures::upload(std::string_view, const plenk::RgbaImage& image) {
    GLuint id = 0;
    glGenTextures(1, &id);
    GLint previous = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
    glBindTexture(GL_TEXTURE_2D, id);
    // An image that comes with its halvings (a page's render, mostly shown fitted into the canvas) is minified
    // from the two nearest of them, blended: every line of the drawing keeps its share of the pixels it crosses
    // instead of falling between the texels the GPU samples. The halvings are made on the render thread, so the
    // UI thread only copies them.
    const auto levels = static_cast<GLint>(image.smaller.size());
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, levels > 0 ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, levels);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, image.width, image.height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 image.pixels.data());
    for (GLint i = 0; i < levels; ++i) {
        const plenk::RgbaImage& level = image.smaller[static_cast<std::size_t>(i)];
        glTexImage2D(GL_TEXTURE_2D, i + 1, GL_RGBA8, level.width, level.height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                     level.pixels.data());
    }
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
    auto* t = new plenk::Texture{id, image.width, image.height};
    return plenk::TextureRef(t, [](const plenk::Texture* tex) {
        const auto name = static_cast<GLuint>(tex->id);
        glDeleteTextures(1, &name);
        delete tex;
    });
}

int GlTextures::max_texture_side() const {
    GLint side = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &side);
    return side;
}

}  // namespace quorbel
