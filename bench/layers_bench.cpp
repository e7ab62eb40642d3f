// Cost of reading a drawing's layers with our own reader and of building a hiding update, on a
// synthetic drawing with 200,000 objects (100,000 in object streams, cross-reference stream with
// PNG predictor) and 60 layers, and on the generated 501-page set when it exists.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pdf/layers.hpp"
#include "pdf/tests/pdf_builder.hpp"

namespace {

namespace tp = plenk::testpdf;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

std::string big_drawing() {
    std::vector<tp::Object> objs;
    std::string ocgs, order;
    for (int i = 0; i < 60; ++i) {
        ocgs += fmt::format("{} 0 R ", 100 + i);
        objs.push_back({static_cast<std::uint32_t>(100 + i), fmt::format("<</Type /OCG/Name (Layer name {})>>", i % 40), {}, true});
    }
    objs.push_back({1, "<</Type /Catalog/Pages 2 0 R/OCProperties <</OCGs [" + ocgs + "]/D <</Order [" + ocgs +
                           "]/OFF [100 0 R 101 0 R]>>>>>>", {}, true});
    objs.push_back({2, "<</Type /Pages/Kids []/Count 0>>", {}, true});
    for (std::uint32_t n = 1000; n < 201000; ++n) {
        objs.push_back({n, fmt::format("<</Filler {}/Data [1 2 3 4 5]>>", n), {}, n % 2 == 0});
    }
    // The builder puts every packed object into one stream; that is the worst case for the cache.
    return tp::build(objs, {.xref_stream = true, .object_stream = true, .png_predictor = true, .trailer = "/Root 1 0 R"});
}

void measure(const char* what, const std::filesystem::path& path, int rounds) {
    double open_ms = 0, read_ms = 0, update_ms = 0;
    std::size_t layers = 0, update_bytes = 0;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = Clock::now();
        auto file = plenk::cos::CosFile::open(path);
        open_ms += ms_since(t0);
        if (!file) {
            std::printf("%s: %s\n", what, file.error().text().c_str());
            return;
        }
        auto t1 = Clock::now();
        auto info = plenk::layers::LayerInfo::read(std::move(*file));
        read_ms += ms_since(t1);
        if (!info || !*info) {
            std::printf("%s: no layers\n", what);
            return;
        }
        layers = (*info)->layers.size();
        auto t2 = Clock::now();
        auto names = (*info)->names();
        std::string update = (*info)->update_hiding({names.begin(), names.begin() + static_cast<long>(names.size() / 2)});
        update_ms += ms_since(t2);
        update_bytes = update.size();
    }
    std::printf("%-28s %9ju bytes  %3zu layers  open %8.2f ms  layers %8.2f ms  update %6.3f ms (%zu bytes)\n", what,
                static_cast<std::uintmax_t>(std::filesystem::file_size(path)), layers, open_ms / rounds,
                read_ms / rounds, update_ms / rounds, update_bytes);
}

}  // namespace

int main() {
    auto dir = std::filesystem::temp_directory_path() / "plenk-layers-bench";
    std::filesystem::create_directories(dir);
    tp::write_file(dir / "big.pdf", big_drawing());
    measure("synthetic 200k objects", dir / "big.pdf", 5);
    for (const char* name : {"set-501.pdf", "sample-plan.pdf", "drawing-set-objstm.pdf"}) {
        auto p = std::filesystem::path(PLENK_FIXTURES_DIR) / name;
        if (std::filesystem::exists(p)) measure(name, p, 20);
    }
    std::filesystem::remove_all(dir);
}
