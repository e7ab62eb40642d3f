/*
 * Turns JSON values into typed C++ values and words the errors that the model reads when they do
 * not fit. The templates in the header walk a record's fields and hold each field's strings
 * against a byte bound with `oversized` before the `value` overload for the member's type runs.
 * That order matters, because the string and `Json` overloads move the content out of the argument
 * tree, so a tree can be decoded only once. Failures come back as `std::expected` errors, and the
 * first one ends the decoding.
 */
#include "agent/tools/decode.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/list.hpp"
#include "core/utf8.hpp"

namespace plenk::tools::decode {
namespace {

// Characters that are shown escaped inside a quoted text: controls and invisible format characters.
bool shown_escaped(char32_t c) {
  // Zero-width and direction marks leave no trace in a message: a name holding U+200B would look
  // equal to one without it.
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF;
}

// The text in double quotes with special characters escaped.
std::string in_quotes(std::string_view text) {
  std::string out = "\"";
  // `utf8::next` moves `i` past the character it reads, so the loop header has no step of its own.
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = utf8::next(text, i);
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case 0: out += "\\0"; break;
      default:
        if (shown_escaped(c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          utf8::append(out, c);
        }
    }
  }
  out += '"';
  return out;
}

// A text named in a message: in full up to 64 characters, else its first 64 and "…".
std::string quoted_start(std::string_view text) {
  constexpr std::size_t kShown = 64;
  const std::string_view head = utf8::first_chars(text, kShown);
  // The sizes are in bytes, but `head` is shorter exactly when characters were left out. The …
  // stays outside the quotes to keep it apart from the text itself.
  return head.size() < text.size() ? in_quotes(head) + "…" : in_quotes(text);
}

// A floating-point number that always shows a decimal point: 2.0, 2.5, 0.0001.
std::string float_text(double v) {
  std::string out = list::shortest_decimal(v);
  // A form such as 2 gets its .0 back, so that it cannot be read as an integer; infinities and NaN
  // stay as they are.
  if (std::isfinite(v) && out.find('.') == std::string::npos) out += ".0";
  return out;
}

// An integer value of the JSON number `v` (which is not a float), with its sign.
struct Integer {
  bool negative = false;
  std::uint64_t magnitude = 0;
};

Integer integer_of(const Json& v) {
  if (v.is_number_unsigned()) return {false, v.get<std::uint64_t>()};
  const auto i = v.get<std::int64_t>();
  // Negating the lowest int64 directly would overflow, so one is added before and taken back
  // after: -2^63 becomes -(2^63 - 1), then 2^63 - 1, then 2^63.
  if (i < 0) return {true, static_cast<std::uint64_t>(-(i + 1)) + 1};
  return {false, static_cast<std::uint64_t>(i)};
}

std::string integer_text(const Json& v) {
  if (v.is_number_unsigned()) return fmt::format("{}", v.get<std::uint64_t>());
  return fmt::format("{}", v.get<std::int64_t>());
}

// A whole number no larger than `max`; `what` names the type in messages.
std::expected<std::uint64_t, Error> whole(const Json& v, std::uint64_t max, std::string_view what) {
  // The JSON type decides, not the value: 2.0 is refused here although it is whole, while -1
  // passes and fails below as an invalid value.
  if (!v.is_number() || v.is_number_float()) return std::unexpected(invalid_type(v, what));
  const Integer n = integer_of(v);
  if (n.negative || n.magnitude > max) {
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", integer_text(v), what));
  }
  return n.magnitude;
}

}  // namespace

std::string unexpected(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", integer_text(value));
    case Json::value_t::number_float: return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case Json::value_t::string: return "string " + quoted_start(value.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
  }
  return "null";
}

Error invalid_type(const Json& value, std::string_view what) {
  return fmt::format("invalid type: {}, expected {}", unexpected(value), what);
}

// Keys are matched exactly, so a new free-text argument needs its key in this list to hold more
// than 4096 bytes.
std::size_t max_string_bytes(std::string_view key) {
  constexpr std::string_view kFreeText[] = {"description", "hint", "label", "note", "symbol_hint", "text"};
  for (std::string_view text : kFreeText) {
    if (key == text) return kMaxTextBytes;
  }
  return kMaxNameBytes;
}

std::optional<Error> oversized(std::string_view key, const Json& value) {
  const std::size_t max = max_string_bytes(key);
  const Json* over = nullptr;
  if (value.is_string() && value.get_ref<const std::string&>().size() > max) {
    over = &value;
  } else if (value.is_array()) {
    // Looks only at strings directly in the array; records inside it have their own fields checked
    // when they are decoded in turn.
    for (const Json& element : value) {
      if (element.is_string() && element.get_ref<const std::string&>().size() > max) {
        over = &element;
        break;
      }
    }
  }
  if (over == nullptr) return std::nullopt;
  constexpr std::size_t kShown = 32;
  const std::string& text = over->get_ref<const std::string&>();
  return fmt::format("`{}` is longer than {} bytes: {}…", key, max, in_quotes(utf8::first_chars(text, kShown)));
}

Json normalize(Json args) {
  if (!args.is_string()) return args;
  std::string mended;
  Json parsed = Json::parse(utf8::json_readable(args.get_ref<const std::string&>(), mended), nullptr,
                            /*allow_exceptions=*/false);
  // `record` decodes null as an empty object, so unreadable JSON ends in a missing-field error, or
  // in a default record where every field is optional.
  if (parsed.is_discarded()) return nullptr;
  return parsed;
}

Error too_short(std::size_t given, std::string_view record, std::size_t fields) {
  return fmt::format("invalid length {}, expected struct {} with {} element{}", given, record, fields,
                     fields == 1 ? "" : "s");
}

Error too_long(std::size_t given) { return fmt::format("invalid length {}, expected fewer elements in array", given); }

std::expected<void, Error> value(Json& v, std::string& out) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  out = std::move(v.get_ref<std::string&>());
  return {};
}

std::expected<void, Error> value(Json& v, std::uint32_t& out) {
  auto n = whole(v, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!n) return std::unexpected(std::move(n.error()));
  // `whole` has bounded the number by 4294967295, so the cast loses nothing.
  out = static_cast<std::uint32_t>(*n);
  return {};
}

std::expected<void, Error> value(Json& v, std::uint64_t& out) {
  // The bound is the largest uint64, so among integers only negative ones fail.
  auto n = whole(v, std::numeric_limits<std::uint64_t>::max(), "usize");
  if (!n) return std::unexpected(std::move(n.error()));
  out = *n;
  return {};
}

std::expected<void, Error> value(Json& v, double& out) {
  // Integers count as well: 5 becomes 5.0.
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
  out = v.get<double>();
  return {};
}

std::expected<void, Error> value(Json& v, bool& out) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  out = v.get<bool>();
  return {};
}

std::expected<void, Error> value(Json& v, Json& out) {
  // Even null is accepted, so a required field of this type only has to be present.
  out = std::move(v);
  return {};
}

}  // namespace plenk::tools::decode
