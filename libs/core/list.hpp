#pragma once
// The markups list (one row per mark, measurement and annotation, every column already written out) and the
// quantity summary (one line per takeoff item), with their CSV texts. Computed on demand from a document.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/doc.hpp"
#include "core/model.hpp"

namespace plenk {

// The type of a markups-list row.
struct RowKind {
    enum Tag : std::uint8_t { Count, Length, Perimeter, Area, Angle, Annotation };
    Tag tag = Count;
    AnnotationKind annotation = AnnotationKind::Text;  // meaningful for Annotation rows only

    friend bool operator==(const RowKind&, const RowKind&) = default;
};

// Name of the row kind as the markups panel sorts by it: "Count", "Length", "Perimeter", "Area", "Angle",
// "Annotation".
[[nodiscard]] std::string_view debug_name(RowKind kind);
// Text of the Type column: "Count", "Length", ..., "Text Box", "Callout", ..., "Pen", "Stamp".
[[nodiscard]] std::string_view type_text(RowKind kind);

struct MarkupRow {
    std::uint32_t page = 0;
    RowKind kind;
    ItemRef item;
    std::string subject;
    std::optional<std::uint32_t> number;  // within its category, in reading order; marks and measurements only
    std::string label;
    std::string quantity;
    std::optional<double> value;
    std::string unit;
    std::string extra;  // perimeter and volume of areas
    std::string author;
    std::string date;  // YYYY-MM-DD of creation, or empty
    std::string status;
    std::string layer;
    std::string source;  // "User" or "AI"
    std::string note;
    std::string color;
    std::optional<std::string> category_id;
    std::int64_t modified = 0;  // ms, 0 when unknown
    std::optional<FieldValues> fields;
    bool locked = false;
    bool hidden = false;

    friend bool operator==(const MarkupRow&, const MarkupRow&) = default;
};

struct SummaryLine {
    std::string name;  // category name, or "Ungrouped"
    CategoryKind kind = CategoryKind::Count;
    std::optional<std::string> category_id;  // none for Ungrouped
    std::string color;
    std::uint64_t count = 0;    // marks (count lines) or measurements (length and area lines)
    std::uint64_t pending = 0;  // marks waiting for review
    double quantity = 0.0;
    std::string unit;           // "ea" for count lines; empty when nothing was measured
    std::string quantity_text;  // with thousands separators, or "—" without a unit
    std::optional<double> volume;
    std::optional<double> unit_cost;
    std::optional<double> cost;
    std::optional<std::string> note;  // "mixed units" or "N not scaled"

    friend bool operator==(const SummaryLine&, const SummaryLine&) = default;
};

}  // namespace plenk

namespace plenk::list {

// Marks in takeoff order, then measurements (without the agent's temporary "probe_" ones), then annotations. A
// record on a page the document's PDF lacks is on no sheet: it is in no row, nor in the summary's counts.
[[nodiscard]] std::vector<MarkupRow> rows(const Document& doc);
// One line per category in takeoff order, then the Ungrouped lines: one for marks without a category and one
// for measurements without a category, each when it has items.
[[nodiscard]] std::vector<SummaryLine> summary(const Document& doc);
// The same of a takeoff shared by a document whose pages have these sizes, its quantities as they are stored.
[[nodiscard]] std::vector<SummaryLine> summary(const Snapshot& takeoff, std::vector<PageSize> sizes);

// CSV texts: a header line, one line per entry in the order given, a final line feed.
[[nodiscard]] std::string rows_csv(const TakeoffData& takeoff, std::span<const MarkupRow> rows);
[[nodiscard]] std::string summary_csv(std::span<const SummaryLine> lines);
[[nodiscard]] std::string csv_line(std::span<const std::string> cells);
[[nodiscard]] std::string csv_cell(std::string_view text);
// A text (not a number) as a spreadsheet shows it: one that begins with "=", "+", "-", "@", a tab or a carriage
// return, which a spreadsheet would take for a formula, gets a leading apostrophe. The CSVs write their text columns
// so; their number columns stay numbers.
[[nodiscard]] std::string csv_text(std::string_view text);

// A cost as the summary writes it, with two decimals ("1234.50").
[[nodiscard]] std::string cost_text(double cost);
// The total of the lines' costs as they are written: each rounded to the cent as `cost_text` writes it, then added, so
// that the total shown is the sum of the costs shown above it. None when no line has a cost.
[[nodiscard]] std::optional<double> total_cost(std::span<const SummaryLine> lines);

// A number in the shortest decimal form that reads back the same, without an exponent (1, 12.5, 0.0001).
[[nodiscard]] std::string shortest_decimal(double value);

}  // namespace plenk::list
