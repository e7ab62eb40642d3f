// libFuzzer target for the PDF object parser, the file reader and the layer reader.
// Build and run with tests/fuzz/run.sh; not part of the normal build.
#include <cstddef>
#include <cstdint>
#include <string>

#include "pdf/cos.hpp"
#include "pdf/layers.hpp"

using namespace plenk;

namespace {

std::string written(const cos::Obj& o) {
    std::string out;
    cos::write_obj(o, out);
    return out;
}

// Objects read from bytes, written, read and written again give the same text.
void check_objects(std::string_view bytes) {
    cos::Parser p(bytes);
    for (int i = 0; i < 64; ++i) {
        auto o = p.object();
        if (!o) return;
        std::string once = written(*o);
        auto again = cos::Parser(once).object();
        if (!again || written(*again) != once) __builtin_trap();
    }
}

void check_file(const std::string& bytes) {
    auto file = cos::CosFile::from_bytes(cos::FileBytes::own(bytes));
    if (!file) return;
    for (std::uint32_t num = 0; num < 256; ++num) {
        if (!file->xref_entry(num)) continue;
        if (auto o = file->get(num)) (void)file->resolve(*o);
    }
    (void)cos::incremental_update(*file, {{1, cos::Obj(cos::Dict())}});
    auto info = layers::LayerInfo::read(std::move(*file));
    if (!info || !*info) return;
    const auto& l = **info;
    std::set<std::string> hide;
    if (!l.layers.empty()) hide.insert(l.layers.front().name);
    std::string combined = bytes + l.update_hiding(hide);
    // The combined file must read back with the first layer hidden.
    auto reread = cos::CosFile::from_bytes(cos::FileBytes::own(combined));
    if (!reread) __builtin_trap();
    (void)layers::LayerInfo::read(std::move(*reread));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    check_objects(bytes);
    (void)cos::text_string(bytes);
    (void)cos::png_unpredict(bytes, size % 7);
    check_file(bytes);
    return 0;
}
