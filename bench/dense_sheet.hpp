// The heavy drawings of the benchmarks, written on demand.
#pragma once

#include <filesystem>
#include <random>
#include <string>

#include <fmt/format.h>

#include "../libs/pdf/tests/page_builder.hpp"

namespace plenk::bench {

// A 36 x 24 inch sheet: many strokes, curves, hatching, a repeated symbol form and text labels.
inline void write_dense_sheet(const std::filesystem::path& path) {
    const std::string font = "/Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >>";
    std::mt19937 rng(42);
    std::uniform_real_distribution<double> X(50, 2540), Y(50, 1680), R(3, 40), L(-60, 60);
    plenk::testing::PdfBuilder b;
    int door = b.add_stream("/Type /XObject /Subtype /Form /BBox [0 0 100 100]",
                            "2 w 0 0 m 0 100 l S 0.5 w 0 100 m 55.23 100 100 55.23 100 0 c S");
    std::string c = "0 G 0.5 w ";
    // Wall-like short strokes, as drawings have them.
    for (int i = 0; i < 30000; ++i) {
        double x = X(rng), y = Y(rng);
        c += fmt::format("{:.1f} {:.1f} m {:.1f} {:.1f} l S\n", x, y, x + L(rng), y + L(rng));
    }
    for (int i = 0; i < 2000; ++i) {
        double x = X(rng), y = Y(rng), r = R(rng), k = 0.5523 * r;
        c += fmt::format("{:.1f} {:.1f} m {:.1f} {:.1f} {:.1f} {:.1f} {:.1f} {:.1f} c {:.1f} {:.1f} {:.1f} {:.1f} "
                         "{:.1f} {:.1f} c S\n",
                         x + r, y, x + r, y + k, x + k, y + r, x, y + r, x - k, y + r, x - r, y + k, x - r, y);
    }
    for (int i = 0; i < 300; ++i) c += fmt::format("{} 1500 m {} 1650 l S\n", 100 + 4 * i, 250 + 4 * i);  // hatch
    for (int i = 0; i < 1000; ++i)
        c += fmt::format("q 0.3 0 0 0.3 {:.1f} {:.1f} cm /D Do Q\n", X(rng), Y(rng));
    for (int i = 0; i < 1500; ++i)
        c += fmt::format("BT /F1 6 Tf {:.1f} {:.1f} Td (ROOM {} 12'-6\") Tj ET\n", X(rng), Y(rng), i);
    b.page({.width = 2592, .height = 1728, .content = c,
            .resources = font + fmt::format(" /XObject << /D {} 0 R >>", door)});
    b.write(path);
}

// A 36 x 24 inch sheet with `labels` short texts ("ROOM 12", "D0417", dimension strings...) and `segments` short
// strokes, placed by a fixed pseudo-random sequence; in black, or in `colour` with strokes in four colours; with
// `rooms` every label is "ROOM n".
inline void write_sheet(const std::filesystem::path& path, int labels, int segments, bool colour = false,
                        bool rooms = false) {
    std::mt19937 rng(42);
    std::uniform_real_distribution<double> X(40, 2550), Y(40, 1690), L(-40, 40);
    std::string c = "0 G 0.5 w\n";
    c.reserve(static_cast<std::size_t>(segments) * 40 + static_cast<std::size_t>(labels) * 60);
    const char* inks[] = {"0 G", "0.8 0.1 0.1 RG", "0.1 0.3 0.8 RG", "0.1 0.6 0.2 RG"};
    for (int i = 0; i < segments; ++i) {
        const double x = X(rng), y = Y(rng);
        if (colour && i % 500 == 0) c += fmt::format("{}\n", inks[(i / 500) % 4]);
        c += fmt::format("{:.1f} {:.1f} m {:.1f} {:.1f} l S\n", x, y, x + L(rng), y + L(rng));
    }
    const char* words[] = {"ROOM", "DOOR", "WINDOW", "CLOSET", "BATH", "HALL"};
    for (int i = 0; i < labels; ++i) {
        const double x = X(rng), y = Y(rng);
        std::string text = rooms        ? fmt::format("ROOM {}", i)
                           : i % 3 == 0 ? fmt::format("D{:04d}", i)
                           : i % 3 == 1 ? fmt::format("{} {}", words[(i / 3) % 6], i)
                                        : fmt::format("{}'-{}\\\" x {}'-0\\\"", i % 40, i % 12, i % 20);
        c += fmt::format("BT /F1 {} Tf {:.1f} {:.1f} Td ({}) Tj ET\n", 5 + i % 4, x, y, text);
    }
    plenk::testing::PdfBuilder b;
    b.page({.width = 2592, .height = 1728, .content = c,
            .resources = "/Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >>"});
    b.write(path);
}

}  // namespace plenk::bench
