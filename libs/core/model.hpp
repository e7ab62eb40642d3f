// The takeoff of one PDF drawing as plain values: the root record, its page records, the items placed on
// pages and the takeoff items (categories). Every record owns its texts and lists; a copy is a deep copy.
// Item geometry is in page fractions (0..1, origin top-left); page numbers are 1-based.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/time.hpp"

namespace plenk {

// ---------------------------------------------------------------------------------------------------------------
// Enumerations. The declaration order is each value's stored number; `json_text` is the file's spelling.

enum class LengthFormat : std::uint8_t { Decimal, FeetInches };
enum class Source : std::uint8_t { Ai, User };
enum class MarkStatus : std::uint8_t { Pending, Confirmed };
enum class MeasurementType : std::uint8_t { Length, Area, Angle };
enum class AnnotationKind : std::uint8_t {
  Text,
  Callout,
  Cloud,
  Rectangle,
  Ellipse,
  Line,
  Arrow,
  Polyline,
  Polygon,
  Highlight,
  Ink,
  Stamp,
};
enum class CategoryKind : std::uint8_t { Count, Length, Area };
enum class LineStyle : std::uint8_t { Solid, Dashed, Dotted };
enum class Hatch : std::uint8_t { Diagonal, Cross, Grid, Dots };

// Every spelling of an enumeration in the takeoff file, in declaration order.
template <class E>
struct EnumTexts;
template <>
struct EnumTexts<LengthFormat> {
  static constexpr std::array<std::string_view, 2> values{"decimal", "feetInches"};
};
template <>
struct EnumTexts<Source> {
  static constexpr std::array<std::string_view, 2> values{"ai", "user"};
};
template <>
struct EnumTexts<MarkStatus> {
  static constexpr std::array<std::string_view, 2> values{"pending", "confirmed"};
};
template <>
struct EnumTexts<MeasurementType> {
  static constexpr std::array<std::string_view, 3> values{"length", "area", "angle"};
};
template <>
struct EnumTexts<AnnotationKind> {
  static constexpr std::array<std::string_view, 12> values{"text",    "callout",  "cloud",   "rectangle",
                                                           "ellipse", "line",     "arrow",   "polyline",
                                                           "polygon", "highlight", "ink",    "stamp"};
};
template <>
struct EnumTexts<CategoryKind> {
  static constexpr std::array<std::string_view, 3> values{"count", "length", "area"};
};
template <>
struct EnumTexts<LineStyle> {
  static constexpr std::array<std::string_view, 3> values{"solid", "dashed", "dotted"};
};
template <>
struct EnumTexts<Hatch> {
  static constexpr std::array<std::string_view, 4> values{"diagonal", "cross", "grid", "dots"};
};

// The file's text of an enumeration value ("feetInches", "pending", "polyline"...).
template <class E>
constexpr std::string_view json_text(E value) {
  return EnumTexts<E>::values[static_cast<std::size_t>(value)];
}

// The value whose file text is exactly `text` (case included), if any.
template <class E>
constexpr std::optional<E> enum_from_text(std::string_view text) {
  const auto& values = EnumTexts<E>::values;
  for (std::size_t i = 0; i < values.size(); ++i)
    if (values[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

// Names shown when an item is described in words.
constexpr std::string_view display_name(Source v) { return v == Source::Ai ? "Ai" : "User"; }
constexpr std::string_view display_name(MarkStatus v) { return v == MarkStatus::Pending ? "Pending" : "Confirmed"; }
constexpr std::string_view display_name(MeasurementType v) {
  switch (v) {
    case MeasurementType::Length: return "Length";
    case MeasurementType::Area: return "Area";
    case MeasurementType::Angle: return "Angle";
  }
  return "";
}
constexpr std::string_view display_name(CategoryKind v) {
  switch (v) {
    case CategoryKind::Count: return "Count";
    case CategoryKind::Length: return "Length";
    case CategoryKind::Area: return "Area";
  }
  return "";
}

// ---------------------------------------------------------------------------------------------------------------
// Small records.

// One position on a page, in page fractions.
struct Point {
  double x = 0.0;
  double y = 0.0;
  bool operator==(const Point&) const = default;
};

// A rectangle on one page, in page fractions.
struct Region {
  std::uint32_t page = 0;
  double x = 0.0;
  double y = 0.0;
  double w = 0.0;
  double h = 0.0;
  bool operator==(const Region&) const = default;
};

// The size of one page in pixels at 200 dots per inch (whole numbers).
struct PageInfo {
  std::uint32_t page = 0;
  double width_px = 0.0;
  double height_px = 0.0;
  // What the page showed when the takeoff was written for it (`pages::look_of`), so that a reader tells which
  // pages the records were made on; none where the writer did not know it.
  std::optional<std::string> digest;
  // A sketch of what the page showed (`looks::sketch_of`): enough of it to tell the page again after it was revised.
  std::optional<std::string> sketch;
  // What the page was made of as stored (`pages::identity_text`): a page of the PDF made of the same is that page,
  // told without reading what it shows.
  std::optional<std::string> objects;
  // The records on this page were kept at its number on a guess: the pages changed and the sheet they were made on
  // could not be told, so they may belong to another sheet. `digest` and `sketch` then say what the page they were
  // made on showed (where that is known), not what this page shows. Written only where records lie on the page.
  bool guess = false;
  // On a page marked so that holds other records too (placed on the sheet at its number for sure, or made on it
  // since): the ids of the records kept there on a guess (marks, measurements, annotations, viewports); none listed:
  // every record on the page is. `sheet` then says what the sheet at its number was made of (`pages::identity_text`),
  // where that is known: the page's other records go with that sheet.
  std::vector<std::string> kept;
  std::optional<std::string> sheet;
  bool operator==(const PageInfo&) const = default;
};

// One user-defined column; marks key their values by its id.
struct FieldDef {
  std::string id;
  std::string name;
  bool operator==(const FieldDef&) const = default;
};

// A named layer of the takeoff.
struct LayerInfo {
  std::string name;
  std::optional<std::string> description;
  bool operator==(const LayerInfo&) const = default;
};

// The calibration of a page: p1 and p2 lie `distance` `unit` apart in reality.
struct PageScale {
  std::uint32_t page = 0;
  Point p1;
  Point p2;
  double distance = 0.0;
  std::string unit;
  bool operator==(const PageScale&) const = default;
};

// A named area of a page with its own scale.
struct Viewport {
  std::string id;
  std::uint32_t page = 0;
  std::string name;
  double x = 0.0;
  double y = 0.0;
  double w = 0.0;
  double h = 0.0;
  PageScale scale;
  bool operator==(const Viewport&) const = default;
};

// How lengths are shown.
struct DisplaySettings {
  LengthFormat length_format = LengthFormat::Decimal;
  std::uint8_t precision = 2;
  std::uint32_t fraction_denominator = 16;
  bool operator==(const DisplaySettings&) const = default;
};

// The tile of a detection sweep that found a mark.
struct TileRef {
  std::uint32_t row = 0;
  std::uint32_t col = 0;
  bool operator==(const TileRef&) const = default;
};

// Review metadata of every mark, measurement and annotation; its keys stand in the item's own object.
struct ItemMeta {
  std::optional<std::string> author;
  std::optional<std::int64_t> created_at;   // ms since the Unix epoch
  std::optional<std::int64_t> modified_at;  // ms since the Unix epoch
  std::optional<std::string> layer;
  std::optional<std::string> review;
  bool locked = false;
  bool operator==(const ItemMeta&) const = default;
};

// How a markup is drawn.
struct AnnotationStyle {
  std::string stroke = "#E8531A";
  std::optional<std::string> fill;
  double width = 1.5;
  double opacity = 1.0;
  double font_size = 10.0;
  std::optional<LineStyle> line_style;
  bool operator==(const AnnotationStyle&) const = default;
};

// Values of custom fields keyed by `FieldDef::id`, kept (and written) in byte order of the keys.
using FieldValues = std::map<std::string, std::string>;

// ---------------------------------------------------------------------------------------------------------------
// Items.

// One counted occurrence of a takeoff item, stored as the box around the symbol.
struct Mark {
  std::string id;
  std::optional<std::string> category_id;
  std::uint32_t page = 0;
  double x = 0.0;
  double y = 0.0;
  double w = 0.0;
  double h = 0.0;
  Source source = Source::User;
  MarkStatus status = MarkStatus::Pending;
  std::optional<TileRef> tile;
  std::optional<std::string> note;
  std::optional<FieldValues> fields;
  ItemMeta meta;
  bool operator==(const Mark&) const = default;
};

// One measured shape: a length (a perimeter when closed), an area (less its cutouts; a volume with depth) or an
// angle (first ray end, vertex, second ray end). `value` and `unit` are recomputed by the document.
struct Measurement {
  std::string id;
  std::uint32_t page = 0;
  MeasurementType type = MeasurementType::Length;
  std::optional<std::string> category_id;
  std::vector<Point> points;
  std::optional<Source> source;
  std::optional<std::string> label;
  std::optional<std::string> note;
  std::optional<std::string> color;
  std::optional<double> value;
  std::optional<std::string> unit;
  std::optional<FieldValues> fields;
  bool closed = false;
  std::vector<std::vector<Point>> cutouts;
  std::optional<double> depth;
  ItemMeta meta;
  bool operator==(const Measurement&) const = default;
};

// One review markup; it carries no quantity and no category.
struct Annotation {
  std::string id;
  std::uint32_t page = 0;
  AnnotationKind kind = AnnotationKind::Text;
  std::vector<Point> points;
  std::optional<std::string> text;
  AnnotationStyle style;
  std::optional<std::string> subject;
  std::optional<std::string> note;
  std::optional<Source> source;
  ItemMeta meta;
  bool operator==(const Annotation&) const = default;
};

// A takeoff item (legend entry): what is counted or measured. Also the form of the tool chest's entries.
struct Category {
  std::string id;
  std::string name;
  std::string color;
  std::optional<std::string> description;
  std::optional<CategoryKind> kind;  // none behaves as count
  std::optional<std::string> icon;
  std::optional<LineStyle> line_style;
  std::optional<Hatch> hatch;
  std::optional<std::string> chest_item_id;
  std::optional<double> opacity;
  std::optional<std::string> legend_crop;
  std::optional<Region> legend_region;
  std::optional<double> unit_cost;
  bool hidden = false;
  bool operator==(const Category&) const = default;
};

// The most a unit cost may be: the item's cost field takes 0 to this, and a unit cost outside that range (or not a
// number) is no price wherever it comes from.
inline constexpr double kMaxUnitCost = 1'000'000'000;
[[nodiscard]] constexpr bool unit_cost_in_range(double cost) { return cost >= 0 && cost <= kMaxUnitCost; }

struct Clipboard;  // core/doc.hpp
struct ItemRef;    // core/doc.hpp

// A set of item ids (marks, measurements and annotations alike).
using IdSet = std::unordered_set<std::string>;

// ---------------------------------------------------------------------------------------------------------------
// The root: the whole takeoff of one drawing, the content of its takeoff file.
struct TakeoffData {
  std::uint32_t version = 1;
  std::string review_type = "takeoff";
  std::optional<std::string> last_updated;
  std::vector<PageInfo> pages;
  std::vector<Category> categories;
  std::vector<Mark> marks;
  std::vector<FieldDef> custom_fields;
  std::vector<PageScale> page_scales;
  std::vector<Measurement> measurements;
  std::vector<std::string> hidden_layers;
  std::vector<LayerInfo> layers;
  std::vector<Annotation> annotations;
  std::vector<Viewport> viewports;
  DisplaySettings display;
  // Which version of the PDF file the page records were written for (`sidecar::pdf_stamp`), as read: a reader that
  // finds the PDF to be that very file need not tell its pages again. Writers write it only for the PDF they wrote
  // the takeoff for (never as read); a Document holds none.
  std::optional<std::string> pdf_stamp;
  bool operator==(const TakeoffData&) const = default;

  // Editing operations (core/doc.cpp). None records an undo step or refreshes quantities: run them
  // inside Document::edit. Locked items are neither deleted nor moved; copy and paste take them.
  std::size_t delete_ids(const IdSet& ids);
  void translate_ids(const IdSet& ids, double dx, double dy);
  Clipboard clip(const IdSet& ids) const;
  std::optional<ItemRef> find(std::string_view id) const;
  std::vector<std::string> paste(const Clipboard& clipboard, std::uint32_t page, const ItemMeta& meta, double dx,
                                 double dy);
  std::optional<std::uint32_t> item_page(const ItemRef& item) const;

  // Lookups (core/model_ops.cpp): the category with this id; the page's own scale; the scale in force at a point
  // (the smallest viewport of the page containing it, else the page's scale). Pointers into this takeoff.
  const Category* category(std::string_view id) const;
  const PageScale* scale_for(std::uint32_t page) const;
  const PageScale* scale_at(std::uint32_t page, double x, double y) const;
};

}  // namespace plenk
