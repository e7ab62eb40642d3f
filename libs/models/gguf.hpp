#pragma once
// Reads the header and metadata of a GGUF model file (llama.cpp's single-file format) without touching
// the tensor data.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace plenk::models {

/// One metadata value. Arrays of scalars are kept; arrays of strings or arrays are only counted.
struct Value {
    struct ArrayLen {
        std::uint64_t count = 0;
        bool operator==(const ArrayLen&) const = default;
    };
    using Array = std::vector<Value>;
    std::variant<std::uint64_t, std::int64_t, double, bool, std::string, Array, ArrayLen> v;

    bool operator==(const Value&) const = default;

    const std::uint64_t* u64() const { return std::get_if<std::uint64_t>(&v); }
    const std::int64_t* i64() const { return std::get_if<std::int64_t>(&v); }
    const double* f64() const { return std::get_if<double>(&v); }
    const bool* boolean() const { return std::get_if<bool>(&v); }
    const std::string* str() const { return std::get_if<std::string>(&v); }
    const Array* array() const { return std::get_if<Array>(&v); }
    const ArrayLen* array_len() const { return std::get_if<ArrayLen>(&v); }
};

struct GgufError {
    enum class Kind { Io, NotGguf, Version, BadType };
    Kind kind = Kind::Io;
    std::string io;          // Io: the system's text
    std::uint32_t code = 0;  // Version: the version found; BadType: the type code found

    static GgufError io_error(std::string text) { return {Kind::Io, std::move(text), 0}; }
    /// "io: ...", "not a GGUF file", "unsupported GGUF version N", "bad value type N".
    std::string text() const;
};

struct GgufMeta {
    std::uint64_t tensor_count = 0;
    std::map<std::string, Value, std::less<>> metadata;
    std::uint32_t version = 0;

    const Value* find(std::string_view key) const;
    /// "{general.architecture}.{key}" as a non-negative number.
    std::optional<std::uint64_t> arch_u64(std::string_view key) const;
    /// "{general.architecture}.{key}" as one number per layer (a single number repeated, or an array's
    /// non-negative numbers).
    std::optional<std::vector<std::uint64_t>> arch_per_layer(std::string_view key, std::uint64_t layers) const;
};

namespace gguf {

/// Bounds that keep a hostile header from exhausting memory or the stack.
inline constexpr std::uint32_t max_nesting = 8;

std::expected<GgufMeta, GgufError> read_meta(const std::filesystem::path& path);

}  // namespace gguf
}  // namespace plenk::models
