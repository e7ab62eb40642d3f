// Page renders uploaded as textures: the program's OpenGL uploader given a render with its halvings (made on the
// render thread, as base renders come; drawn minified from them, trilinear), paired with a plain upload of the same
// pixels (one level, linear filtering only, as before) and with the GPU making the halvings itself
// (glGenerateMipmap). Each round runs all three in rotating order and waits for the GPU (glFinish) before the
// clock stops.
//   sizes:  the base renders of a Letter page (1854 x 2400) and a 36 x 24 in sheet (2400 x 1600);
//   report: median wall time and process CPU time (all threads: Mesa's software GL works on several) on the UI
//           thread, the ratios to the plain upload, and what making the halvings costs the render thread.
// Run: xvfb-run -a -s "-screen 0 1920x1080x24" build/release/bench/bench-texture_upload [rounds]
#define GL_GLEXT_PROTOTYPES
#include <GL/gl.h>
#include <GL/glext.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "../apps/quorbel/gl_textures.hpp"
#include "app/image.hpp"
#include "cpu_time.hpp"
#include "hidden_gl.hpp"

using Ms = std::chrono::duration<double, std::milli>;

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// White paper with a grid of thin dark lines, as a render of linework looks.
plenk::RgbaImage sheet(int w, int h) {
    plenk::RgbaImage img{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4, 255)};
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            if (x % 37 < 2 || y % 53 < 2) {
                std::uint8_t* p = &img.pixels[(static_cast<std::size_t>(y) * w + x) * 4];
                p[0] = p[1] = p[2] = 30;
            }
        }
    }
    return img;
}

// The upload without mipmaps: one level, filtered linearly; with `generate`, the GPU makes the halvings.
GLuint plain_upload(const plenk::RgbaImage& image, bool generate) {
    GLuint id = 0;
    glGenTextures(1, &id);
    glBindTexture(GL_TEXTURE_2D, id);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, generate ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, image.width, image.height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 image.pixels.data());
    if (generate) glGenerateMipmap(GL_TEXTURE_2D);
    glBindTexture(GL_TEXTURE_2D, 0);
    return id;
}

struct Timed {
    double wall = 0, cpu = 0;
};

template <class Upload>
Timed timed(Upload upload) {
    const double c0 = plenk::bench::cpu_ms();
    const auto t0 = std::chrono::steady_clock::now();
    upload();
    glFinish();
    return {Ms(std::chrono::steady_clock::now() - t0).count(), plenk::bench::cpu_ms() - c0};
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 31;
    const plenk::bench::HiddenGl context;
    if (!context.ok()) return 1;
    quorbel::GlTextures gl;
    fmt::print("{} rounds, rotating; medians (wall / CPU of every thread)\n", rounds);
    for (auto [w, h] : {std::pair{1854, 2400}, std::pair{2400, 1600}}) {
        const plenk::RgbaImage img = sheet(w, h);
        std::vector<double> halving;
        plenk::RgbaImage with;
        for (int i = 0; i < 5; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            with = plenk::with_smaller(img);
            halving.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
        }
        std::vector<double> wall[3], cpu[3];
        auto run = [&](int side) {
            GLuint id = 0;
            plenk::TextureRef tex;
            const Timed t = timed([&] {
                if (side == 0) tex = gl.upload("base-1", with);
                else id = plain_upload(img, side == 2);
            });
            if (id) glDeleteTextures(1, &id);
            wall[side].push_back(t.wall);
            cpu[side].push_back(t.cpu);
        };
        for (int i = 0; i < rounds; ++i) {
            for (int k = 0; k < 3; ++k) run((i + k) % 3);
        }
        fmt::print("{} x {}: uploader with halvings {:6.2f} ms / {:6.2f} ms CPU; plain {:6.2f} / {:6.2f}; GPU-made halvings "
                   "{:6.2f} / {:6.2f}\n    ratio to plain (wall): uploader {:.2f}, GPU-made {:.2f}; making the halvings "
                   "on the render thread: {:.2f} ms\n",
                   w, h, median(wall[0]), median(cpu[0]), median(wall[1]), median(cpu[1]), median(wall[2]),
                   median(cpu[2]), median(wall[0]) / median(wall[1]), median(wall[2]) / median(wall[1]),
                   median(halving));
    }
    return 0;
}
