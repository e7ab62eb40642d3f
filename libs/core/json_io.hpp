// Exact JSON reading and writing of the takeoff records: the form of the takeoff file, shared by the tool chest
// of the settings file (categories).
//
// Reading matches keys exactly, skips unknown keys (any depth, without recursion), rejects repeated known keys,
// takes null as absent only for optional values, and reports the first error as "{message} at line {l} column
// {c}" where line and column count the bytes consumed when reading stopped. Records other than marks,
// measurements and annotations may also be given as arrays of their values; enumeration values also as
// {"text": null}.
//
// Writing is pretty-printed with two-space indentation and no trailing newline, keys in declaration order,
// absent optional values left out, doubles in their shortest round-trip form ("1700.0", "0.1", "1e16",
// "1e-6"). An optional double that is not finite is written as null; a required one fails the write.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model.hpp"

namespace plenk::json_io {

struct Error {
  std::string message;
  std::size_t line = 0;    // 1-based; 0 for errors that have no place in a text (writing)
  std::size_t column = 0;  // bytes consumed on that line

  // "{message} at line {line} column {column}", or the message alone when there is no place.
  std::string text() const;
};

// Reads `text` as exactly one value of T (white space around it allowed, nothing else).
// T is any record of model.hpp: TakeoffData, PageInfo, FieldDef, LayerInfo, Point, Region, PageScale, Viewport,
// DisplaySettings, TileRef, AnnotationStyle, Mark, Measurement, Annotation, Category, or a std::vector of Category.
template <class T>
std::expected<T, Error> read(std::string_view text);

// Writes `value` pretty-printed. `level` is the nesting level of the value's own line (the indentation of its
// closing bracket is 2 * level spaces), for splicing into an enclosing document; the text starts with the
// opening bracket and ends with the closing one.
template <class T>
std::expected<std::string, Error> write(const T& value, int level = 0);

// Writes a takeoff as the takeoff file holds it, with `lastUpdated` given in place of the record's own (and the
// page list `pages`, when given, in place of its own). The stamp of the PDF it is written for is `pdf_stamp`: the
// record's own, which says what it was read with, is never written.
std::expected<std::string, Error> write_takeoff(const TakeoffData& data, std::string_view last_updated,
                                                const std::vector<PageInfo>* pages = nullptr,
                                                std::optional<std::string_view> pdf_stamp = std::nullopt);

// The tool chest and the takeoff use the same category form.
inline std::expected<std::vector<Category>, Error> read_categories(std::string_view text) {
  return read<std::vector<Category>>(text);
}
inline std::expected<std::string, Error> write_categories(const std::vector<Category>& chest, int level = 0) {
  return write(chest, level);
}

// A double in the file's number form; not finite values give "null".
std::string format_double(double value);

}  // namespace plenk::json_io
