#pragma once
// Whether a local model fits in this machine's memory at a given context size.

#include "models/catalog.hpp"
#include "models/gguf.hpp"
#include "models/store.hpp"
#include "models/sys.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace plenk::models {

/// The element type of the key/value cache of a local model.
enum class KvCacheType { F16, Q8_0, Q4_0 };

double bytes_per_element(KvCacheType type);

struct ModelShape {
    std::uint64_t weight_bytes = 0;
    std::uint64_t projector_bytes = 0;
    std::uint64_t context_length = 0;
    std::uint64_t vocab = 0;
    std::uint64_t embedding = 0;
    std::uint64_t kv_full = 0;  // cache elements per token over the full-attention layers
    std::uint64_t kv_swa = 0;   // the same over the sliding-window layers
    std::uint64_t sliding_window = 0;
    std::uint64_t state_bytes = 0;

    static std::expected<ModelShape, GgufError> from_files(const std::filesystem::path& model,
                                                           const std::optional<std::filesystem::path>& projector);
    static ModelShape from_meta(const GgufMeta& meta, std::uint64_t model_bytes, std::uint64_t projector_bytes);
    static ModelShape rough(std::uint64_t weight_bytes, std::uint64_t projector_bytes, std::uint64_t kv_bytes_per_token,
                            std::uint64_t trained_context);

    bool operator==(const ModelShape&) const = default;
};

enum class FitVerdict { Fits, Tight, NotEnough };

/// "Fits", "Tight: close other apps before loading", "Not enough memory".
const char* verdict_text(FitVerdict verdict);

struct FitReport {
    FitVerdict verdict = FitVerdict::Fits;
    std::uint64_t weights = 0;
    std::uint64_t context = 0;
    std::uint64_t state = 0;
    std::uint64_t buffers = 0;
    std::uint64_t context_tokens = 0;
    std::uint64_t allowed = 0;
    std::uint64_t free = 0;
    std::optional<std::uint64_t> max_context;

    std::uint64_t total() const { return weights + context + state + buffers; }
    std::string summary() const;
};

namespace fit {

FitReport check_fit(const ModelShape& shape, std::uint64_t context, KvCacheType cache, const MemoryInfo& memory);
/// Key/value bytes per token guessed from the weights' size: about 128 KiB per 10 GiB.
std::uint64_t kv_bytes_per_token_for(std::uint64_t weight_bytes);

}  // namespace fit

MemoryInfo machine_memory();
FitReport fit_for(const InstalledModel& model, std::uint32_t context, KvCacheType cache);
FitReport fit_for_catalog(const CatalogModel& entry, std::uint32_t context);
/// The same against given memory figures instead of this machine's.
FitReport fit_for(const InstalledModel& model, std::uint32_t context, KvCacheType cache, const MemoryInfo& memory);
FitReport fit_for_catalog(const CatalogModel& entry, std::uint32_t context, const MemoryInfo& memory);

}  // namespace plenk::models
