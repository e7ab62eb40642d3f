/*
 * Estimates the memory a model needs at a given context size and compares it with what the machine
 * offers. A ModelShape holds the figures that matter, read from a model file's metadata or,
 * failing that, guessed from its size. check_fit turns a shape into weights, cache, state and
 * buffers, then derives the verdict and the largest context that fits. fit_for and fit_for_catalog
 * pick the shape, and their shorter overloads supply this machine's memory.
 */
#include "models/fit.hpp"

#include "models/server.hpp"
#include "models/text.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace plenk::models {

namespace {

constexpr std::uint64_t kMiB = 1048576;
// Serves twice: as working memory added when a projector is present, and as the assumed size of a
// catalog entry's projector file.
constexpr std::uint64_t kProjectorAllowance = 600 * kMiB;
// Stands in for the trained context when no metadata is available, and so caps the largest context
// reported.
constexpr std::uint64_t kTrainedContextGuess = 131072;
// A layer count beyond any real model is taken as this many, so that odd metadata cannot stall the estimate.
constexpr std::uint64_t kMaxLayers = 1u << 16;

double gib(std::uint64_t bytes) { return static_cast<double>(bytes) / static_cast<double>(1ULL << 30); }

}  // namespace

double bytes_per_element(KvCacheType type) {
    // The quantized types store blocks of 32 elements with a scale: 34 bytes for Q8_0 gives 34 /
    // 32 = 1.0625, and 18 bytes for Q4_0 gives 0.5625.
    switch (type) {
        case KvCacheType::F16: return 2.0;
        case KvCacheType::Q8_0: return 1.0625;
        case KvCacheType::Q4_0: return 0.5625;
    }
    return 2.0;
}

const char* verdict_text(FitVerdict verdict) {
    switch (verdict) {
        case FitVerdict::Fits: return "Fits";
        case FitVerdict::Tight: return "Tight: close other apps before loading";
        case FitVerdict::NotEnough: return "Not enough memory";
    }
    return "";
}

std::expected<ModelShape, GgufError> ModelShape::from_files(const std::filesystem::path& model,
                                                            const std::optional<std::filesystem::path>& projector) {
    // An unreadable header or file size ends in an error rather than a partial shape; fit_for then
    // falls back to the rough one.
    auto meta = gguf::read_meta(model);
    if (!meta) return std::unexpected(meta.error());
    std::error_code ec;
    const auto model_bytes = std::filesystem::file_size(model, ec);
    if (ec) return std::unexpected(GgufError::io_error(os_error_text(ec)));
    std::uint64_t projector_bytes = 0;
    if (projector) {
        projector_bytes = std::filesystem::file_size(*projector, ec);
        if (ec) return std::unexpected(GgufError::io_error(os_error_text(ec)));
    }
    return from_meta(*meta, model_bytes, projector_bytes);
}

ModelShape ModelShape::from_meta(const GgufMeta& meta, std::uint64_t model_bytes, std::uint64_t projector_bytes) {
    ModelShape s;
    s.weight_bytes = model_bytes;
    s.projector_bytes = projector_bytes;
    const std::uint64_t layers = meta.arch_u64("block_count").value_or(0);
    const std::uint64_t embedding = meta.arch_u64("embedding_length").value_or(0);
    // At least 1, because the head count is a divisor in the next two lines.
    const std::uint64_t heads = std::max<std::uint64_t>(meta.arch_u64("attention.head_count").value_or(1), 1);
    // Without an explicit length the embedding is split evenly over the heads, for example 4096 /
    // 32 = 128.
    const std::uint64_t key_len = meta.arch_u64("attention.key_length").value_or(embedding / heads);
    const std::uint64_t value_len = meta.arch_u64("attention.value_length").value_or(embedding / heads);
    // If the file gives no separate count, each layer is taken to have as many key/value heads as
    // attention heads.
    const auto kv_heads = meta.arch_per_layer("attention.head_count_kv", layers)
                              .value_or(std::vector<std::uint64_t>(std::min(layers, kMaxLayers), heads));
    std::uint64_t interval = 0;
    // An interval of 1 or none at all means that no layer is skipped below.
    if (auto n = meta.arch_u64("full_attention_interval"); n && *n > 1) interval = *n;

    const std::uint64_t window = meta.arch_u64("attention.sliding_window").value_or(0);
    const Value* arch = meta.find("general.architecture");
    const std::string prefix = arch && arch->str() ? *arch->str() : std::string("unknown");
    std::optional<std::vector<bool>> pattern;
    if (const Value* p = meta.find(prefix + ".attention.sliding_window_pattern"); p && p->array()) {
        pattern.emplace();
        for (const Value& e : *p->array()) pattern->push_back(e.boolean() && *e.boolean());
    }
    // Both the window size and the per-layer pattern are needed; otherwise the layers all count as
    // full attention, which gives the higher estimate.
    const bool windows_apart = window != 0 && pattern.has_value();

    std::uint64_t attention_layers = 0;
    for (std::uint64_t i = 0; i < std::min(layers, kMaxLayers); ++i) {
        // With an interval of 4, layers 3, 7, 11 and so on hold a cache. Of 64 layers that makes
        // 16, and the other 48 count as recurrent.
        if (interval != 0 && (i + 1) % interval != 0) continue;
        ++attention_layers;
        const std::uint64_t h = i < kv_heads.size() ? kv_heads[i] : heads;
        // Elements this layer stores per token: 8 heads with lengths of 128 and 128 give 2048.
        const std::uint64_t elements = h * (key_len + value_len);
        if (windows_apart && i < pattern->size() && (*pattern)[i]) s.kv_swa += elements;
        else s.kv_full += elements;
    }
    const std::uint64_t recurrent = std::min(layers, kMaxLayers) - attention_layers;
    if (recurrent > 0) {
        const auto kernel = meta.arch_u64("ssm.conv_kernel");
        // One less than the kernel width, guarded against a width of 0. A missing entry gives 3,
        // the same as a width of 4.
        const std::uint64_t conv = kernel ? (*kernel > 0 ? *kernel - 1 : 0) : 3;
        const std::uint64_t inner = meta.arch_u64("ssm.inner_size").value_or(0);
        const std::uint64_t d = meta.arch_u64("ssm.state_size").value_or(0);
        const auto groups = meta.arch_u64("ssm.group_count");
        const std::uint64_t g2 = groups ? 2 * *groups : 2;
        // Fixed memory that does not grow with the context. For 48 layers, inner 5120, d 16, conv
        // 3 and no groups: (5120 + 32) * 3 + 81920 = 97376 elements, times 4 bytes and 48 layers,
        // is 18696192 bytes.
        s.state_bytes = recurrent * 4 * ((inner + g2 * d) * conv + d * inner);
    }
    const Value* tokens = meta.find("tokenizer.ggml.tokens");
    // The length of the token list takes precedence over the declared vocabulary size.
    if (tokens && tokens->array_len()) s.vocab = tokens->array_len()->count;
    else s.vocab = meta.arch_u64("vocab_size").value_or(32000);
    s.embedding = embedding;
    s.sliding_window = window;
    s.context_length = meta.arch_u64("context_length").value_or(4096);
    return s;
}

ModelShape ModelShape::rough(std::uint64_t weight_bytes, std::uint64_t projector_bytes, std::uint64_t kv_bytes_per_token,
                             std::uint64_t trained_context) {
    ModelShape s;
    s.weight_bytes = weight_bytes;
    s.projector_bytes = projector_bytes;
    s.context_length = trained_context;
    s.vocab = 262144;
    s.embedding = 4096;
    // The argument is in bytes for two-byte elements, while the shape counts elements: 65536 bytes
    // become 32768, and check_fit multiplies by the cache type's width again.
    s.kv_full = kv_bytes_per_token / 2;
    return s;
}

std::string FitReport::summary() const {
    // The figures labelled GB are divided by 2^30, and the context by 1024, so 32768 tokens read
    // as 32K.
    std::string line = fmt::format(
        "{} \u2014 needs {:.1f} GB (weights {:.1f} + context {:.1f} @ {}K + state {:.2f} + buffers {:.1f}); "
        "this machine allows {:.1f} GB, {:.1f} GB free now",
        verdict_text(verdict), gib(total()), gib(weights), gib(context), context_tokens / 1024, gib(state), gib(buffers),
        gib(allowed), gib(free));
    if (max_context) line += fmt::format("; max context that fits: {}K", *max_context / 1024);
    return line;
}

namespace fit {

std::uint64_t kv_bytes_per_token_for(std::uint64_t weight_bytes) {
    // 5 GiB of weights give 65536 bytes per token. The limits take effect below 2.5 GiB and above
    // 20 GiB.
    const double per_token = std::clamp(gib(weight_bytes) / 10.0 * 131072.0, 32768.0, 262144.0);
    return static_cast<std::uint64_t>(per_token);
}

FitReport check_fit(const ModelShape& shape, std::uint64_t context, KvCacheType cache, const MemoryInfo& memory) {
    const double b = bytes_per_element(cache);
    const std::uint64_t w = std::max<std::uint64_t>(shape.sliding_window, 1);
    // For the rough shape this is 512 MiB for the vocabulary, 64 MiB for the embedding and 400 MiB
    // flat, plus the projector allowance if there is one.
    const std::uint64_t buffers =
        shape.vocab * 2048 + shape.embedding * 16384 + 400 * kMiB + (shape.projector_bytes != 0 ? kProjectorAllowance : 0);
    const std::uint64_t fixed = shape.weight_bytes + shape.projector_bytes + shape.state_bytes + buffers;
    const auto kv = [&](std::uint64_t n) {
        // Sliding-window layers stop growing at the window: with a window of 4096 and 32768 tokens
        // they are charged for 4096, the full layers for 32768.
        const double elements = static_cast<double>(n) * static_cast<double>(shape.kv_full) +
                                static_cast<double>(std::min(w, n)) * static_cast<double>(shape.kv_swa);
        return static_cast<std::uint64_t>(std::trunc(elements * b));
    };
    const auto fits = [&](std::uint64_t n) { return fixed + kv(n) <= memory.allowed; };

    FitReport r;
    r.weights = shape.weight_bytes + shape.projector_bytes;
    r.context = kv(context);
    r.state = shape.state_bytes;
    r.buffers = buffers;
    r.context_tokens = context;
    r.allowed = memory.allowed;
    r.free = memory.free;
    const std::uint64_t need = fixed + r.context;
    // The hard limit is tested first. A need of 12 GiB with 24 allowed and 10 free is Tight.
    r.verdict = need > memory.allowed ? FitVerdict::NotEnough : need > memory.free ? FitVerdict::Tight : FitVerdict::Fits;
    // If even 4096 tokens do not fit, or the model was trained for fewer, the largest context
    // stays empty.
    if (shape.context_length >= 4096 && fits(4096)) {
        // The cache grows with the context, so the largest fitting multiple of 4096 is found by bisection.
        std::uint64_t lo = 1, hi = shape.context_length / 4096;
        while (lo < hi) {
            // lo always fits, and rounding the middle up guarantees progress: for lo 4 and hi 5 it
            // tests 5, whereas rounding down would test 4 forever.
            const std::uint64_t mid = lo + (hi - lo + 1) / 2;
            if (fits(mid * 4096)) lo = mid;
            else hi = mid - 1;
        }
        r.max_context = lo * 4096;
    }
    return r;
}

}  // namespace fit

MemoryInfo machine_memory() {
    // Figures obtained through the llama server are preferred; without the program or its answer
    // the system's own are used.
    if (const auto exe = server::find_llama_server())
        if (auto from_llama = sys::memory_info_from_llama(*exe)) return from_llama->first;
    return sys::memory_info();
}

FitReport fit_for(const InstalledModel& model, std::uint32_t context, KvCacheType cache) {
    return fit_for(model, context, cache, machine_memory());
}

FitReport fit_for_catalog(const CatalogModel& entry, std::uint32_t context) {
    return fit_for_catalog(entry, context, machine_memory());
}

FitReport fit_for(const InstalledModel& model, std::uint32_t context, KvCacheType cache, const MemoryInfo& memory) {
    // An unreadable model file still gets an estimate, made from its recorded size.
    auto shape = ModelShape::from_files(model.model, model.mmproj);
    if (!shape)
        shape = ModelShape::rough(model.size_bytes, 0, fit::kv_bytes_per_token_for(model.size_bytes), kTrainedContextGuess);
    return fit::check_fit(*shape, context, cache, memory);
}

FitReport fit_for_catalog(const CatalogModel& entry, std::uint32_t context, const MemoryInfo& memory) {
    const std::uint64_t allowance = entry.mmproj ? kProjectorAllowance : 0;
    // The catalog has one size for the whole entry, so the projector's assumed share is taken out,
    // never going below zero. An entry of 6 GiB leaves about 5.41 GiB, for which the guess is
    // 70963 bytes per token.
    const std::uint64_t weights = entry.size_bytes > allowance ? entry.size_bytes - allowance : 0;
    const std::uint64_t per_token = entry.kv_bytes_per_token.value_or(fit::kv_bytes_per_token_for(weights));
    // Uses the widest of the three cache types, so a narrower one would need less than reported.
    return fit::check_fit(ModelShape::rough(weights, allowance, per_token, kTrainedContextGuess), context,
                          KvCacheType::F16, memory);
}

}  // namespace plenk::models
