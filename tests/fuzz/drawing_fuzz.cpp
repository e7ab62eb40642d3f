// libFuzzer target for a whole drawing: the fuzzed bytes are written to a file and opened as a `Drawing` (PDFium
// and our own reader), then its page facts, labels, bookmarks, layers and line segments are read, as `plenk info`
// and the desktop program's render thread do. Build and run with tests/fuzz/run.sh; not part of the normal build.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "pdf/lib.hpp"

using namespace plenk;

namespace {

const std::filesystem::path& scratch() {
    static const std::filesystem::path path = [] {
        const char* dir = std::getenv("TMPDIR");
        return std::filesystem::path(dir ? dir : "/tmp") / ("drawing_fuzz-" + std::to_string(getpid()) + ".pdf");
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    {
        std::FILE* f = std::fopen(scratch().c_str(), "wb");
        if (!f) return 0;
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    auto drawing = Drawing::open(scratch());
    if (!drawing) return 0;
    const int n = drawing->page_count();
    for (int p = 1; p <= n && p <= 4; ++p) {
        const auto page = static_cast<std::uint32_t>(p);
        (void)drawing->page_size_pt(page);
        (void)drawing->page_label(page);
        (void)drawing->segments(page);
    }
    (void)drawing->page_label(static_cast<std::uint32_t>(n) + 1);
    (void)drawing->outline();
    const auto names = drawing->layer_names();
    (void)drawing->default_off_layers();
    if (!names.empty()) (void)drawing->set_hidden_layers({names.front()});
    return 0;
}
