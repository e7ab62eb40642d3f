#pragma once
// The local models on this computer: downloaded ones in the models folder, imported ones recorded in
// imported.json, and those of the read-only legacy folder.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plenk::models {

struct InstalledModel {
    std::string id;
    std::string label;
    std::filesystem::path model;
    std::optional<std::filesystem::path> mmproj;
    std::uint64_t size_bytes = 0;
    bool vision = false;

    bool operator==(const InstalledModel&) const = default;
};

struct ImportedEntry {
    std::string id;
    std::string label;
    std::string model;
    std::optional<std::string> mmproj;

    bool operator==(const ImportedEntry&) const = default;
};

struct Registry {
    std::vector<ImportedEntry> imported;
};

namespace store {

/// The user's data folder (XDG_DATA_HOME, else ~/.local/share), or none when neither is known.
std::optional<std::filesystem::path> data_dir();
/// <data>/Quorbel/models, created when missing.
std::filesystem::path models_dir();
/// <data>/Velkast/models: only ever read.
std::filesystem::path legacy_dir();

std::vector<InstalledModel> installed();
/// The model that `import` would record for these files, after the same checks (an existing GGUF weights file,
/// a projector that is a vision projector), without recording anything: a caller that refuses the model leaves
/// the store, and an earlier import of the same id, as they were.
std::expected<InstalledModel, std::string> check_import(const std::filesystem::path& weights,
                                                        const std::optional<std::filesystem::path>& projector);
/// Records the model in imported.json, replacing an earlier entry of the same id.
std::expected<InstalledModel, std::string> import(const std::filesystem::path& weights,
                                                  const std::optional<std::filesystem::path>& projector);
std::expected<void, std::string> remove(std::string_view id);

bool is_projector(std::string_view file_name);
std::uint64_t size_of(const std::filesystem::path& path);
InstalledModel make(std::string id, std::string label, std::filesystem::path weights,
                    std::optional<std::filesystem::path> projector);
void scan_dir(const std::filesystem::path& folder, std::vector<InstalledModel>& list);

/// The registry; empty when imported.json is missing or unreadable.
Registry load_registry();
std::expected<void, std::string> save_registry(const Registry& registry);

/// True when the id names an entry directly inside the models folder: not empty, not "." or "..", and
/// without a path separator.
bool is_plain_name(std::string_view id);

}  // namespace store
}  // namespace plenk::models
