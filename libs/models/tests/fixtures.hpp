#pragma once
// Helpers of the model tests: temporary folders, GGUF files written byte by byte, and a tiny llama model.

#include "temp_dir.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plenk::models::test {

using TempDir = plenk::testing::TempDir;

/// Sets an environment variable for one scope and puts the old value back afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

/// GGUF metadata written byte by byte, so that tests can make well-formed and broken headers alike.
class GgufWriter {
public:
    // Raw little-endian pieces.
    GgufWriter& u8(std::uint8_t v);
    GgufWriter& u32(std::uint32_t v);
    GgufWriter& u64(std::uint64_t v);
    GgufWriter& i32(std::int32_t v);
    GgufWriter& f32(float v);
    GgufWriter& str(std::string_view s);
    GgufWriter& raw(std::string_view bytes);

    // Whole key/value pairs, counted for the header.
    GgufWriter& kv_str(std::string_view key, std::string_view value);
    GgufWriter& kv_u32(std::string_view key, std::uint32_t value);
    GgufWriter& kv_i32(std::string_view key, std::int32_t value);
    GgufWriter& kv_f32(std::string_view key, float value);
    GgufWriter& kv_bool(std::string_view key, bool value);
    GgufWriter& kv_i32s(std::string_view key, const std::vector<std::int32_t>& values);
    GgufWriter& kv_bools(std::string_view key, const std::vector<bool>& values);
    GgufWriter& kv_strs(std::string_view key, const std::vector<std::string>& values);
    /// A pair whose type and value bytes the caller writes next.
    GgufWriter& key(std::string_view key, std::uint32_t type);
    GgufWriter& add_pairs(std::uint64_t n) { pairs_ += n; return *this; }

    /// Magic, version, tensor count, pair count and the pairs.
    std::string header(std::uint32_t version = 3, std::uint64_t tensors = 0) const;
    void write(const std::filesystem::path& path, std::uint32_t version = 3) const;
    const std::string& body() const { return body_; }

private:
    std::string body_;
    std::uint64_t pairs_ = 0;
};

/// The whole content of a file (empty when it cannot be read).
std::string read_file(const std::filesystem::path& path);

/// A projector header ("general.architecture" = "clip") or a weights header of the given architecture.
void write_header(const std::filesystem::path& path, std::string_view architecture, std::string_view name = {});
/// A file of the given size (sparse) that begins with a GGUF header.
void write_sized_model(const std::filesystem::path& path, std::uint64_t size, std::string_view architecture = "llama");

/// The vocabulary file kept beside the built llama-server, or none in a build without it.
std::optional<std::filesystem::path> llama_vocab();
/// The llama-server built by the set-up, or none in a build without it.
std::optional<std::filesystem::path> llama_server();
/// Writes a 2-layer, 64-wide, 2-head llama model with the vocabulary of `vocab` that answers every prompt with
/// " Hello world" and ends (its other weights are random).
void write_tiny_model(const std::filesystem::path& path, const std::filesystem::path& vocab);

}  // namespace plenk::models::test

/// Skips the test when the built llama-server is missing in a developer's build; in CI it must be there.
#define PLENK_REQUIRE_LLAMA_SERVER()                                                                              \
    do {                                                                                                         \
        if (!::plenk::models::test::llama_server() || !::plenk::models::test::llama_vocab()) {                    \
            if (std::getenv("CI")) FAIL() << "llama-server is missing; scripts/dev.sh setup builds it";          \
            GTEST_SKIP() << "llama-server is not built here; run scripts/dev.sh setup to build it once";         \
        }                                                                                                        \
    } while (0)
