// What the benchmarks of the window's parts without a window share: a drawing written fresh and opened as a
// tab, the GUI toolkit without a backend set up like the program's window, and the median of the timings.
#pragma once

#include <algorithm>
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <imgui.h>

#include "../libs/pdf/tests/page_builder.hpp"
#include "app/docstate.hpp"
#include "app/theme.hpp"
#include "core/sidecar.hpp"
#include "core/time.hpp"

namespace plenk::bench {

// The middle of the timings (the upper middle one of an even count).
inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Writes `pages` as the PDF `pdf` without a takeoff file beside it and opens it as a tab, waiting up to 30 s for
// the PDF's facts; what went wrong otherwise.
inline std::expected<OpenDoc, std::string> open_fresh(const std::filesystem::path& pdf,
                                                      const std::vector<testing::PageSpec>& pages) {
    {
        testing::PdfBuilder b;
        for (const auto& page : pages) b.page(page);
        b.write(pdf);
    }
    std::filesystem::remove(sidecar::sidecar_path(pdf));
    auto opened = OpenDoc::open(pdf, "Bench", {});
    if (!opened) return std::unexpected(opened.error());
    OpenDoc tab = std::move(*opened);
    for (auto end = Clock::now() + std::chrono::seconds(30); !tab.opened && Clock::now() < end;) {
        tab.poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!tab.opened) return std::unexpected(std::string("the drawing did not open"));
    return tab;
}

// A context of the GUI toolkit without a backend, sized like the program's 1440 x 900 window, with the
// program's fonts built; the caller destroys it.
inline ImGuiIO& headless_imgui() {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(1440, 900);
    io.DeltaTime = 1.0f / 60;
    io.IniFilename = nullptr;
    // As the program's OpenGL backend: draw lists of more than 65,536 vertices.
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    theme::install_fonts(*io.Fonts);
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    return io;
}

}  // namespace plenk::bench
