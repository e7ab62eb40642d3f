#pragma once
// The fixed list of local vision models offered for download from the model hub.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plenk::models {

struct CatalogModel {
    std::string id;
    std::string label;
    std::string repo;  // owner "/" name on the model hub
    std::string file;  // weights file (GGUF) in the repository
    std::optional<std::string> mmproj;
    std::uint64_t size_bytes = 0;
    std::string note;
    std::uint32_t default_context = 32768;
    bool vision = true;
    std::optional<std::uint64_t> kv_bytes_per_token;

    bool operator==(const CatalogModel&) const = default;
};

namespace catalog {

/// The five built-in entries, best first; each call makes a fresh copy.
std::vector<CatalogModel> builtin();
/// The entry whose id equals the text exactly.
std::optional<CatalogModel> find(std::string_view id);
CatalogModel m(std::string id, std::string label, std::string repo, std::string file, std::string mmproj,
               std::uint64_t size_bytes, std::string note);

}  // namespace catalog
}  // namespace plenk::models
