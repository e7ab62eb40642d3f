/*
 * Holds the built-in model entries and looks them up by id. m fills the fields that the entries
 * share, builtin assembles the list, and find searches a new copy of it, so nothing is shared
 * between callers and a changed copy affects nobody else.
 */
#include "models/catalog.hpp"

namespace plenk::models::catalog {

CatalogModel m(std::string id, std::string label, std::string repo, std::string file, std::string mmproj,
               std::uint64_t size_bytes, std::string note) {
    // The optional projector is engaged here whatever text is passed, and the cache cost per token
    // stays empty, which makes the memory estimate guess it from the size.
    return CatalogModel{std::move(id), std::move(label), std::move(repo), std::move(file), std::move(mmproj),
                        size_bytes, std::move(note), 32768, true, std::nullopt};
}

std::vector<CatalogModel> builtin() {
    std::vector<CatalogModel> list{
        m("Qwen3.8-27B-Q4_K_M", "Qwen3.8 27B (Q4_K_M, vision)", "ggml-org/Qwen3.8-27B-GGUF", "Qwen3.8-27B-Q4_K_M.gguf",
          "mmproj-Qwen3.8-27B-Q8_0.gguf", 21045144781ULL,
          "Best local takeoff quality. Needs about 22 GB of memory at 32K context."),
        m("gemma-4-26B-A4B-it-Q4_K_M", "Gemma 4 26B-A4B (Q4_K_M, vision)", "unsloth/gemma-4-26B-A4B-it-GGUF",
          "gemma-4-26B-A4B-it-UD-Q4_K_M.gguf", "mmproj-F16.gguf", 19542101197ULL,
          "Mixture-of-experts: fast for its size. Needs about 20 GB."),
        m("gemma-4-12b-it-Q4_K_M", "Gemma 4 12B (Q4_K_M, vision)", "unsloth/gemma-4-12b-it-GGUF",
          "gemma-4-12b-it-Q4_K_M.gguf", "mmproj-F16.gguf", 7816840479ULL, "Good balance for 16 GB machines."),
        m("gemma-4-E4B-it-Q4_K_M", "Gemma 4 E4B (Q4_K_M, vision)", "unsloth/gemma-4-E4B-it-GGUF",
          "gemma-4-E4B-it-Q4_K_M.gguf", "mmproj-F16.gguf", 6442450944ULL,
          "Small and quick; fine for reading sheets, weaker at dense counts."),
        m("gemma-4-E2B-it-Q4_K_M", "Gemma 4 E2B (Q4_K_M, vision)", "unsloth/gemma-4-E2B-it-GGUF",
          "gemma-4-E2B-it-Q4_K_M.gguf", "mmproj-F16.gguf", 4402341478ULL,
          "Smallest; for 8 GB machines. Expect to check its work."),
    };
    // Goes by position: an entry inserted ahead of this one would receive the value instead.
    list.front().kv_bytes_per_token = 65536;
    return list;
}

std::optional<CatalogModel> find(std::string_view id) {
    // The list lives until the loop ends, and the match is copied out before that.
    for (auto& entry : builtin())
        if (entry.id == id) return entry;
    return std::nullopt;
}

}  // namespace plenk::models::catalog
