/*
 * Checks the estimate of whether a model fits in memory, from its inputs to the verdict. The first
 * tests cover the memory side: the share a machine allows, and the figures read from system text
 * and from llama-server's device list. The next ones write small GGUF headers, read them back into
 * a ModelShape and compare cache and state sizes with sums worked out by hand. The last ones feed
 * shapes, catalog entries and an installed file to the fit check and compare verdicts, summary and
 * largest context. MemoryInfo is filled in the order total, free, allowed.
 */
#include "plenk_build_paths.hpp"
#include "models/fit.hpp"
#include "models/sys.hpp"

#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace plenk::models {
namespace {

using test::GgufWriter;
using test::TempDir;

constexpr std::uint64_t MiB = 1ULL << 20;
constexpr std::uint64_t GiB = 1ULL << 30;

// Without a usable override, a machine of up to 36 GiB allows two thirds and one of 37 GiB three
// quarters. The expected values divide before they multiply, which fixes the rounding: 32 GiB
// gives 22906492244, not 22906492245. A positive override counts in MiB, may have spaces and a
// plus sign, and is capped at the total, so 40000 on 32 GiB gives 32 GiB. Zero, negative, empty
// and unreadable values fall back to the share.
TEST(Memory, AllowedShareFromSysctl) {
    struct Case {
        std::uint64_t total;
        const char* out;
        std::uint64_t allowed;
    };
    const std::vector<Case> cases{
        {32 * GiB, "0\n", 32 * GiB / 3 * 2},
        {64 * GiB, "0\n", 64 * GiB / 4 * 3},
        {36 * GiB, "", 36 * GiB / 3 * 2},
        {37 * GiB, "nonsense", 37 * GiB / 4 * 3},
        {32 * GiB, "40000\n", 32 * GiB},
        {32 * GiB, " +20000 \n", 20000 * MiB},
        {32 * GiB, "-5", 32 * GiB / 3 * 2},
    };
    for (const auto& c : cases) EXPECT_EQ(sys::allowed_memory(c.total, c.out), c.allowed) << c.total << " " << c.out;
}

TEST(Memory, ReadsThisMachine) {
    // The available figure comes from MemAvailable; MemFree is given as 1 kB so that a mix-up
    // would show. The kB values are multiplied by 1024.
    const auto [total, available] = sys::parse_meminfo("MemTotal:       32768000 kB\nMemFree:  1 kB\nMemAvailable:   16384000 kB\n");
    EXPECT_EQ(total, 32768000ULL * 1024);
    EXPECT_EQ(available, 16384000ULL * 1024);
    const MemoryInfo here = sys::memory_info();
    EXPECT_GT(here.total, 0u);
    EXPECT_GT(here.free, 0u);
    EXPECT_LE(here.free, here.total);
    EXPECT_EQ(here.allowed, sys::allowed_memory(here.total, ""));
}

// The heading, the line without numbers and the line with a third figure are dropped without an
// error. The BLAS line stays although its sizes are 0, so callers have to deal with devices that
// have no memory.
TEST(Memory, DeviceLines) {
    const auto devices = sys::parse_devices(
        "Available devices:\n"
        "  Metal: Apple M2 Max (49152 MiB, 49151 MiB free)\n"
        "  BLAS: Accelerate (0 MiB, 0 MiB free)\n"
        "  CUDA0: NVIDIA (a) card (24564 MiB, 1 MiB free, 3 MiB)\n"
        "  Vulkan0: no numbers ()\n");
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0], (Device{"Metal", "Apple M2 Max", 49152 * MiB, 49151 * MiB}));
    EXPECT_EQ(devices[1].name, "BLAS");
}

TEST(Memory, LlamaServerDevicesGiveTheLimit) {
    const std::string fake = std::string(PLENK_MODELS_TESTS_DIR) + "/fake-llama-server.py";
    {
        // Both variables live in an inner block, so the Metal lines are gone again before the case
        // with just a CPU below.
        test::ScopedEnv devices("PLENK_TEST_FAKE_LLAMA_DEVICES", "Available devices:\n  BLAS: Accelerate (0 MiB, 0 MiB free)\n");
        test::ScopedEnv more("PLENK_TEST_FAKE_LLAMA_DEVICES_ERR", "  Metal: GPU (2048 MiB, 1024 MiB free)\n  Metal2: GPU (2048 MiB, 5 MiB free)\n");
        const auto info = sys::memory_info_from_llama(fake);
        ASSERT_TRUE(info);
        // Two devices of 2048 MiB do not add up to 4096, and the free figure is Metal2's 5 MiB,
        // not Metal's 1024. The zero-sized BLAS entry does not pull the limit to 0, but it is
        // still in the returned list of three.
        EXPECT_EQ(info->first.allowed, 2048 * MiB);
        EXPECT_EQ(info->first.free, 5 * MiB);
        EXPECT_EQ(info->second.size(), 3u);
    }
    test::ScopedEnv cpu_only("PLENK_TEST_FAKE_LLAMA_DEVICES", "Available devices:\n  CPU: cpu (1000 MiB, 1000 MiB free)\n");
    // A list with no device but the CPU gives no result, as does a program that can't be started.
    EXPECT_FALSE(sys::memory_info_from_llama(fake));
    EXPECT_FALSE(sys::memory_info_from_llama("/nonexistent/llama-server"));
}

// Passes the writer's pairs through a real file and the GGUF reader, so the tests cover the
// parsing too. The folder is deleted on return, after the shape has been built. Each shape has
// 1000 weight bytes.
ModelShape shape_of(const GgufWriter& w) {
    TempDir dir;
    w.write(dir / "m.gguf");
    auto meta = gguf::read_meta(dir / "m.gguf");
    EXPECT_TRUE(meta) << meta.error().text();
    return ModelShape::from_meta(*meta, 1000, 0);
}

TEST(Fit, ShapeOfFullAttentionModel) {
    GgufWriter w;
    w.kv_str("general.architecture", "llama")
        .kv_u32("llama.block_count", 2)
        .kv_u32("llama.embedding_length", 4096)
        .kv_u32("llama.attention.head_count", 32)
        .kv_u32("llama.attention.head_count_kv", 8)
        .kv_u32("llama.context_length", 2048)
        .kv_strs("tokenizer.ggml.tokens", {"a", "b", "c"});
    const ModelShape s = shape_of(w);
    // A head is 4096 / 32 = 128 wide for keys and for values, and 8 key/value heads in 2 layers
    // give 4096 elements per token.
    EXPECT_EQ(s.kv_full, 2u * 8 * (128 + 128));
    EXPECT_EQ(s.kv_swa, 0u);
    EXPECT_EQ(s.vocab, 3u);
    EXPECT_EQ(s.context_length, 2048u);
    EXPECT_EQ(s.weight_bytes, 1000u);
    // One such layer at 32768 tokens with an 8-bit cache.
    const FitReport r = fit::check_fit(s, 32768, KvCacheType::Q8_0, MemoryInfo{64 * GiB, 64 * GiB, 64 * GiB});
    // 4096 elements times 32768 tokens at 1.0625 bytes each is 142606336 bytes, or 136 MiB. Q8_0
    // stores 32 elements in 34 bytes, hence the factor. The requested context is used as it is,
    // though the model was trained for 2048.
    EXPECT_EQ(r.context, static_cast<std::uint64_t>(2 * 2048 * 32768 * 1.0625));
    EXPECT_EQ(r.max_context, std::nullopt);  // trained for fewer than 4096 tokens
}

// Both lists are shorter than the block count, and one head count is negative, to pin down the
// fallbacks: such layers take the plain head count of 2, and a layer beyond the pattern counts as
// unwindowed. Key and value lengths are given, so a head takes 10 + 6 = 16 elements instead of a
// width derived from the embedding.
TEST(Fit, SlidingWindowLayersStopGrowing) {
    GgufWriter w;
    w.kv_str("general.architecture", "gemma3")
        .kv_u32("gemma3.block_count", 3)
        .kv_u32("gemma3.embedding_length", 256)
        .kv_u32("gemma3.attention.head_count", 2)
        .kv_u32("gemma3.attention.key_length", 10)
        .kv_u32("gemma3.attention.value_length", 6)
        .kv_i32s("gemma3.attention.head_count_kv", {1, -3})
        .kv_u32("gemma3.attention.sliding_window", 1024)
        .kv_bools("gemma3.attention.sliding_window_pattern", {true, false})
        .kv_u32("gemma3.vocab_size", 500);
    const ModelShape s = shape_of(w);
    // Layer 0 (1 head, windowed), layer 1 (heads past the list: 2), layer 2 (2 heads, beyond the pattern).
    EXPECT_EQ(s.kv_swa, 1u * 16);
    EXPECT_EQ(s.kv_full, 2u * 16 + 2u * 16);
    EXPECT_EQ(s.vocab, 500u);
    // The header has no context length, so this is the default.
    EXPECT_EQ(s.context_length, 4096u);
    const MemoryInfo mem{GiB * 64, GiB * 64, GiB * 64};
    // The unwindowed layers grow with the context while the windowed one stops at 1024 tokens:
    // (262144 + 16384) elements at 2 bytes each give 557056 bytes.
    EXPECT_EQ(fit::check_fit(s, 4096, KvCacheType::F16, mem).context, (4096 * 64 + 1024 * 16) * 2u);
}

TEST(Fit, RecurrentLayersHoldState) {
    GgufWriter w;
    w.kv_str("general.architecture", "hybrid")
        .kv_u32("hybrid.block_count", 8)
        .kv_u32("hybrid.embedding_length", 64)
        .kv_u32("hybrid.attention.head_count", 4)
        .kv_u32("hybrid.full_attention_interval", 4)
        .kv_u32("hybrid.ssm.conv_kernel", 4)
        .kv_u32("hybrid.ssm.inner_size", 128)
        .kv_u32("hybrid.ssm.state_size", 16)
        .kv_u32("hybrid.ssm.group_count", 1);
    const ModelShape s = shape_of(w);
    EXPECT_EQ(s.kv_full, 2u * 4 * 32);  // layers 3 and 7
    // The other six layers keep a state that does not depend on the context. Each holds (128 + 32)
    // * 3 = 480 elements, where 3 is the kernel of 4 less one, plus 16 * 128 = 2048. At 4 bytes
    // that is 10112 bytes per layer and 60672 in all.
    EXPECT_EQ(s.state_bytes, 6u * 4 * ((128 + 2 * 16) * 3 + 16 * 128));
    // With neither a token list nor a vocabulary size in the header, 32000 is assumed.
    EXPECT_EQ(s.vocab, 32000u);
}

TEST(Fit, VerdictBoundariesAreInclusive) {
    const ModelShape s = ModelShape::rough(10 * GiB, 0, 0, 4096);
    // The cache sizes are zero, so what is left is the weights and the buffers: 512 + 64 + 400 =
    // 976 MiB on top of 10 GiB. Being one byte short of free memory makes the verdict Tight; one
    // byte short of the allowed memory makes it NotEnough, even with enough free.
    const std::uint64_t need = 10 * GiB + 262144ULL * 2048 + 4096ULL * 16384 + 400 * MiB;
    EXPECT_EQ(fit::check_fit(s, 4096, KvCacheType::F16, {need * 2, need, need}).verdict, FitVerdict::Fits);
    EXPECT_EQ(fit::check_fit(s, 4096, KvCacheType::F16, {need * 2, need - 1, need}).verdict, FitVerdict::Tight);
    EXPECT_EQ(fit::check_fit(s, 4096, KvCacheType::F16, {need * 2, need, need - 1}).verdict, FitVerdict::NotEnough);
}

TEST(Fit, SummaryLine) {
    FitReport r;
    r.verdict = FitVerdict::Tight;
    r.weights = static_cast<std::uint64_t>(16.4 * GiB);
    r.context = 2 * GiB;
    r.buffers = static_cast<std::uint64_t>(2.9 * GiB);
    r.context_tokens = 32768;
    r.allowed = static_cast<std::uint64_t>(21.3 * GiB);
    r.free = 18 * GiB;
    r.max_context = 32768;
    // The need is the sum of the parts, 16.4 + 2.0 + 0 + 2.9 = 21.3, with GB meaning 2^30 bytes.
    // Token counts are shown in units of 1024, so 32768 reads 32K.
    EXPECT_EQ(r.summary(),
              "Tight: close other apps before loading \u2014 needs 21.3 GB (weights 16.4 + context 2.0 @ 32K + state 0.00 + "
              "buffers 2.9); this machine allows 21.3 GB, 18.0 GB free now; max context that fits: 32K");
    // Without a largest context, the summary leaves out that last clause.
    r.max_context.reset();
    EXPECT_TRUE(r.summary().ends_with("18.0 GB free now"));
}

TEST(Fit, CatalogVerdictsOnTwoMachines) {
    const MemoryInfo small{16 * GiB, 8 * GiB, 16 * GiB / 3 * 2};
    const MemoryInfo large{64 * GiB, 24 * GiB, 64 * GiB / 4 * 3};
    // Both lists follow the order of the built-in catalog and are indexed along with it, so a new
    // or moved entry needs its verdicts changed here as well.
    const std::vector<FitVerdict> on_small{FitVerdict::NotEnough, FitVerdict::NotEnough, FitVerdict::NotEnough,
                                           FitVerdict::Tight, FitVerdict::Fits};
    const std::vector<FitVerdict> on_large{FitVerdict::Fits, FitVerdict::Tight, FitVerdict::Fits, FitVerdict::Fits,
                                           FitVerdict::Fits};
    const auto list = catalog::builtin();
    for (std::size_t i = 0; i < list.size(); ++i) {
        const FitReport s = fit_for_catalog(list[i], 32768, small);
        EXPECT_EQ(s.verdict, on_small[i]) << list[i].id << ": " << s.summary();
        EXPECT_EQ(fit_for_catalog(list[i], 32768, large).verdict, on_large[i]) << list[i].id;
        EXPECT_EQ(s.weights, list[i].size_bytes);
        // 976 MiB as for the rough shape, plus 600 MiB, makes 1576 MiB for each entry.
        EXPECT_EQ(s.buffers, 262144ULL * 2048 + 4096ULL * 16384 + 400 * MiB + 600 * MiB);
    }
    // The Qwen entry's own cache size: 65536 bytes per token at 2 bytes per element.
    EXPECT_EQ(fit_for_catalog(list[0], 32768, large).context, 32768ULL * 65536);
    EXPECT_EQ(fit_for_catalog(list[4], 32768, small).max_context, 114688u);
    // This entry does not fit the small machine at 32768 tokens, yet it still reports the 20480
    // that would fit: the largest context is found apart from the one asked for.
    EXPECT_EQ(fit_for_catalog(list[2], 32768, small).max_context, 20480u);
}

TEST(Fit, InstalledModelThatIsNotGgufIsSizedFromItsBytes) {
    TempDir dir;
    // Eleven bytes without a GGUF header. Reading the shape fails, and the estimate goes on with
    // assumed sizes instead of reporting an error.
    std::ofstream(dir / "w.gguf") << "not a model";
    const InstalledModel m = store::make("w", "w", dir / "w.gguf", std::nullopt);
    const MemoryInfo mem{64 * GiB, 64 * GiB, 48 * GiB};
    const FitReport r = fit_for(m, 8192, KvCacheType::F16, mem);
    EXPECT_EQ(r.weights, m.size_bytes);
    EXPECT_EQ(r.buffers, 262144ULL * 2048 + 4096ULL * 16384 + 400 * MiB);
    // 16384 elements of 2 bytes per token, so 8192 tokens take 256 MiB.
    EXPECT_EQ(r.context, 8192ULL * (32768 / 2) * 2);
    // At this rate 131072 tokens take 4 GiB, far below the 48 GiB allowed, so the assumed context
    // length sets the limit here and not the memory.
    EXPECT_EQ(r.max_context, 131072u);
}

}  // namespace
}  // namespace plenk::models
