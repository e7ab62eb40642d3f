// Cost of reading a drawing's layers with our own reader and of building a hiding update, on a
// synthetic drawing with 200,000 objects (100,000 in object streams, cross-reference stream with
// PNG predictor) and 60 layers, and on the generated 501-page set when it exists; then the cost of taking a
// drawing with 50,000 and 100,000 layers into an open tab, where its layers join the takeoff's: the frame that
// does it and the longest time another thread (an agent turn) waits for the document's lock meanwhile.
#include "plenk_build_paths.hpp"
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "app/docstate.hpp"
#include "app/tests/tab_helpers.hpp"
#include "core/sidecar.hpp"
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

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A tab opening a one-page drawing that reports `n` layers; `listed`: the takeoff file already lists them all, as
// after an earlier opening.
void measure_tab(std::size_t n, bool listed, int rounds) {
    auto names = std::make_shared<std::vector<std::string>>();
    for (std::size_t i = 0; i < n; ++i) names->push_back(fmt::format("E-{:06} Lighting circuit {}", i, i % 97));
    std::vector<double> frame_ms, wait_ms;
    for (int r = 0; r < rounds; ++r) {
        const auto dir = std::filesystem::temp_directory_path() / fmt::format("plenk-layers-tab-{}", ::getpid());
        std::filesystem::create_directories(dir);
        const auto pdf = dir / "plan.pdf";
        std::filesystem::copy_file(std::filesystem::path(PLENK_FIXTURES_DIR) / "set-12.pdf", pdf,
                                   std::filesystem::copy_options::overwrite_existing);
        if (listed) {
            plenk::TakeoffData takeoff;
            for (const auto& name : *names) takeoff.layers.push_back({name, std::nullopt});
            (void)plenk::sidecar::save(pdf, takeoff);
        }
        plenk::TabServices services;
        services.textures = std::make_shared<plenk::test::CountingTextures>();
        services.open_pdf = plenk::test::named_layers(names);
        auto tab = plenk::OpenDoc::open(pdf, "Bench", services);
        if (!tab) {
            std::printf("tab: %s\n", tab.error().c_str());
            return;
        }
        // Another thread takes the document's lock over and over, as an agent turn's tools do.
        std::atomic<bool> stop{false};
        double longest = 0;
        std::thread probe([&] {
            while (!stop.load()) {
                const auto t = Clock::now();
                { auto g = tab->doc->lock(); }
                longest = std::max(longest, ms_since(t));
                std::this_thread::yield();
            }
        });
        double frame = 0;
        while (!tab->opened) {
            const auto t = Clock::now();
            tab->poll();
            if (tab->opened) frame = ms_since(t);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        stop = true;
        probe.join();
        const std::size_t layers = tab->doc->lock()->data.layers.size();
        if (layers != n) std::printf("tab: %zu layers in the takeoff, %zu expected\n", layers, n);
        frame_ms.push_back(frame);
        wait_ms.push_back(longest);
        std::filesystem::remove_all(dir);
    }
    std::printf("tab, %6zu layers, %-16s frame %9.2f ms  longest lock wait %9.2f ms  (median of %d)\n", n,
                listed ? "already listed" : "new takeoff", median(frame_ms), median(wait_ms), rounds);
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
    for (std::size_t n : {50000, 100000})
        for (bool listed : {false, true}) measure_tab(n, listed, 3);
}
