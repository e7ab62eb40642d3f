// Decoding a tool's JSON arguments into its argument record, with the messages that the model reads
// when an argument is wrong.
//
// A record is a struct with a static `kName` and a static `fields()` that lists its members in
// declaration order with their JSON keys. Members decode by their type:
//   std::string        a string                     std::uint32_t   an integer 0 to 4294967295
//   std::uint64_t      a non-negative integer       double          any number
//   bool               true or false                nlohmann::json  any value, unchanged
//   std::vector<T>     an array of T                another record  an object or an array
//   std::optional<T>   null or absent, or a T; every other type is a required field.
// A record is given either as an object (keys in byte order, unknown keys ignored) or as an array
// with one element per field in declaration order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace plenk::tools::decode {

using Json = nlohmann::json;
using Error = std::string;

// One member of a record and its JSON key.
template <class R, class T>
struct Field {
  std::string_view key;
  T R::*member;
};

template <class R, class T>
constexpr Field<R, T> field(std::string_view key, T R::*member) {
  return {key, member};
}

// How an unexpected value is named in a message: null, boolean `true`, integer `5`,
// floating point `2.0`, string "text", sequence, map.
[[nodiscard]] std::string unexpected(const Json& value);
// "invalid type: {unexpected}, expected {what}"
[[nodiscard]] Error invalid_type(const Json& value, std::string_view what);

// The longest text a string argument may hold, by its key: a search query, a name, an id, a view, a colour or a
// page list 4 KiB; free text (a description, note, label, annotation text or hint) 64 KiB. An array of strings
// bounds each of them.
inline constexpr std::size_t kMaxNameBytes = std::size_t{4} << 10;
inline constexpr std::size_t kMaxTextBytes = std::size_t{64} << 10;
[[nodiscard]] std::size_t max_string_bytes(std::string_view key);
// "`key` is longer than N bytes: "first characters…"" for a string (or a string in an array) beyond its bound.
[[nodiscard]] std::optional<Error> oversized(std::string_view key, const Json& value);

// The argument value in one form: a string holding JSON is replaced by what it holds (null when it
// holds no valid JSON); anything else stays.
[[nodiscard]] Json normalize(Json args);

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
concept Record = requires {
  { T::kName } -> std::convertible_to<std::string_view>;
  T::fields();
};

// Decoders of the element kinds.
std::expected<void, Error> value(Json& v, std::string& out);
std::expected<void, Error> value(Json& v, std::uint32_t& out);
std::expected<void, Error> value(Json& v, std::uint64_t& out);
std::expected<void, Error> value(Json& v, double& out);
std::expected<void, Error> value(Json& v, bool& out);
std::expected<void, Error> value(Json& v, Json& out);

template <Record R>
std::expected<void, Error> value(Json& v, R& out);
template <class T>
std::expected<void, Error> value(Json& v, std::vector<T>& out);
template <class T>
std::expected<void, Error> value(Json& v, std::optional<T>& out);

template <class T>
std::expected<void, Error> value(Json& v, std::vector<T>& out) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  out.clear();
  out.reserve(v.size());
  for (Json& element : v) {
    T item{};
    if (auto done = value(element, item); !done) return done;
    out.push_back(std::move(item));
  }
  return {};
}

template <class T>
std::expected<void, Error> value(Json& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T item{};
  if (auto done = value(v, item); !done) return done;
  out = std::move(item);
  return {};
}

// A field's value after its strings were held against the key's bound.
template <class T>
std::expected<void, Error> checked(std::string_view key, Json& v, T& out) {
  if (auto why = oversized(key, v)) return std::unexpected(std::move(*why));
  return value(v, out);
}

template <Record R>
std::expected<void, Error> named(Json& object, R& out) {
  constexpr auto fields = R::fields();
  constexpr std::size_t n = std::tuple_size_v<decltype(fields)>;
  std::array<bool, n> seen{};
  // The object keeps its keys in byte order; keys that name no field are passed over.
  for (auto& [key, v] : object.items()) {
    std::expected<void, Error> done;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((std::get<I>(fields).key == key
                  ? (seen[I] = true, done = checked(std::get<I>(fields).key, v, out.*(std::get<I>(fields).member)),
                     true)
                  : false) ||
             ...);
    }(std::make_index_sequence<n>{});
    if (!done) return done;
  }
  std::expected<void, Error> missing;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((!seen[I] && !IsOptional<std::remove_cvref_t<decltype(out.*(std::get<I>(fields).member))>>::value
                ? (missing = std::unexpected("missing field `" + std::string(std::get<I>(fields).key) + "`"), true)
                : false) ||
           ...);
  }(std::make_index_sequence<n>{});
  return missing;
}

[[nodiscard]] Error too_short(std::size_t given, std::string_view record, std::size_t fields);
[[nodiscard]] Error too_long(std::size_t given);

template <Record R>
std::expected<void, Error> positional(Json& array, R& out) {
  constexpr auto fields = R::fields();
  constexpr std::size_t n = std::tuple_size_v<decltype(fields)>;
  std::expected<void, Error> done;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((I >= array.size() ? (done = std::unexpected(too_short(array.size(), R::kName, n)), false)
                              : static_cast<bool>(done = checked(std::get<I>(fields).key, array[I],
                                                                 out.*(std::get<I>(fields).member)))) &&
           ...);
  }(std::make_index_sequence<n>{});
  if (!done) return done;
  if (array.size() > n) return std::unexpected(too_long(array.size()));
  return {};
}

template <Record R>
std::expected<void, Error> value(Json& v, R& out) {
  if (v.is_object()) return named(v, out);
  if (v.is_array()) return positional(v, out);
  return std::unexpected(invalid_type(v, "struct " + std::string(R::kName)));
}

// Decodes a tool's whole argument value (after `normalize`): null counts as an empty object.
template <Record R>
std::expected<R, Error> record(Json& args) {
  R out{};
  if (args.is_null()) {
    Json empty = Json::object();
    if (auto done = named(empty, out); !done) return std::unexpected(std::move(done.error()));
    return out;
  }
  if (auto done = value(args, out); !done) return std::unexpected(std::move(done.error()));
  return out;
}

}  // namespace plenk::tools::decode
