#pragma once
// Shared helpers of the PDF layer's tests: a fresh temporary folder, and pages rendered by poppler's pdftoppm for
// comparison.

#include "plenk_build_paths.hpp"
#include <unistd.h>

#include "temp_dir.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace plenk::testing {

using TempDir = plenk::testing::TempDir;

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream f(p, std::ios::binary);
    f << bytes;
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

/// Points the library search at the development copy of PDFium unless the environment already names one.
inline void use_dev_pdfium() {
    ::setenv("PLENK_PDFIUM_DIR", PLENK_PDFIUM_DEV_DIR, 0);
}

inline bool have_program(const char* name) {
    return std::system(fmt::format("command -v {} >/dev/null 2>&1", name).c_str()) == 0;
}

struct Rgb {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;  // 3 bytes a pixel
};

/// Reads a binary PPM (P6, maxval 255).
inline std::optional<Rgb> read_ppm(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::string magic;
    int maxval = 0;
    Rgb img;
    if (!(f >> magic >> img.width >> img.height >> maxval) || magic != "P6" || maxval != 255) return std::nullopt;
    f.get();
    img.pixels.resize(static_cast<std::size_t>(img.width) * img.height * 3);
    f.read(reinterpret_cast<char*>(img.pixels.data()), static_cast<std::streamsize>(img.pixels.size()));
    if (!f) return std::nullopt;
    return img;
}

/// Mean absolute difference per channel (0..255) between an RGBA render and an RGB image over the area both
/// cover (poppler may round the page size to one pixel more).
inline double mean_difference(const std::vector<std::uint8_t>& rgba, int width, int height, const Rgb& rgb) {
    const int w = std::min(width, rgb.width), h = std::min(height, rgb.height);
    std::uint64_t sum = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const auto* a = &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
            const auto* b = &rgb.pixels[(static_cast<std::size_t>(y) * rgb.width + x) * 3];
            for (int c = 0; c < 3; ++c) sum += static_cast<std::uint64_t>(std::abs(int(a[c]) - int(b[c])));
        }
    }
    return static_cast<double>(sum) / (static_cast<double>(w) * h * 3);
}

}  // namespace plenk::testing
