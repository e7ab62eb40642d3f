/*
 * Turns a takeoff document into the markups list and the quantity summary, and writes either as
 * CSV. Both views skip the agent's probe measurements and records on pages the PDF lacks, and both
 * take measured figures from the document's own quantity calculation. The summary gathers items by
 * category in one pass, fills a line per category, then adds lines for what is left ungrouped. The
 * CSV writers work from finished rows or lines: text goes through the formula guard first and
 * through quoting last, when the cells are joined. Costs are totalled from their written
 * two-decimal form, so a total agrees with the figures above it.
 */
#include "core/list.hpp"

#include <charconv>
#include <cmath>
#include <unordered_map>

#include <fmt/format.h>

#include "core/geometry.hpp"
#include "core/numbering.hpp"
#include "core/time.hpp"
#include "core/units.hpp"

namespace plenk {

std::string_view debug_name(RowKind kind) {
    switch (kind.tag) {
        case RowKind::Count: return "Count";
        case RowKind::Length: return "Length";
        case RowKind::Perimeter: return "Perimeter";
        case RowKind::Area: return "Area";
        case RowKind::Angle: return "Angle";
        case RowKind::Annotation: return "Annotation";
    }
    return "";
}

std::string_view type_text(RowKind kind) {
    // Annotation rows go on to name the kind of annotation; the other rows use the plain tag name,
    // so `kind.annotation` is not read for them.
    if (kind.tag != RowKind::Annotation) return debug_name(kind);
    switch (kind.annotation) {
        case AnnotationKind::Text: return "Text Box";
        case AnnotationKind::Callout: return "Callout";
        case AnnotationKind::Cloud: return "Cloud";
        case AnnotationKind::Rectangle: return "Rectangle";
        case AnnotationKind::Ellipse: return "Ellipse";
        case AnnotationKind::Line: return "Line";
        case AnnotationKind::Arrow: return "Arrow";
        case AnnotationKind::Polyline: return "Polyline";
        case AnnotationKind::Polygon: return "Polygon";
        case AnnotationKind::Highlight: return "Highlight";
        case AnnotationKind::Ink: return "Pen";
        case AnnotationKind::Stamp: return "Stamp";
    }
    return "";
}

}  // namespace plenk

namespace plenk::list {
namespace {

constexpr std::string_view kDefaultColor = "#22D3EE";
constexpr std::string_view kUngrouped = "Ungrouped";
constexpr std::string_view kNoUnit = "—";

// Temporary measurements of the agent's scale tools: never listed or summed.
bool is_probe(const Measurement& m) { return m.id.starts_with("probe_"); }

std::string date_of(const ItemMeta& meta) {
    return meta.created_at ? time::date_from_ms(*meta.created_at) : std::string();
}

// Common columns of every row.
void fill_meta(MarkupRow& row, const ItemMeta& meta, const std::optional<std::string>& note) {
    row.date = date_of(meta);
    row.layer = meta.layer.value_or("");
    row.note = note.value_or("");
    row.modified = meta.modified_at.value_or(0);
    row.locked = meta.locked;
}

// Author, status and source of measurements and annotations.
void fill_review(MarkupRow& row, const ItemMeta& meta, const std::optional<Source>& source) {
    const bool ai = source == Source::Ai;
    // A stored author wins. Without one, AI items are signed "AI" and the rest stay blank, while a
    // missing source still reads "User" in the source column.
    row.author = meta.author ? *meta.author : ai ? "AI" : "";
    row.status = meta.review.value_or("");
    row.source = ai ? "AI" : "User";
}

RowKind kind_of(const Measurement& m) {
    switch (m.type) {
        case MeasurementType::Angle: return RowKind{RowKind::Angle};
        case MeasurementType::Area: return RowKind{RowKind::Area};
        case MeasurementType::Length: break;
    }
    // Length measurements end up here: a closed one is listed as a perimeter, an open one as a
    // length. The flag is not looked at for areas and angles.
    return RowKind{m.closed ? RowKind::Perimeter : RowKind::Length};
}

// Two decimals; a figure that shows as zero (-0.0, or less than half a cent below zero) shows without a sign.
std::string two_decimals(double v) {
    std::string text = fmt::format("{:.2f}", v);
    // For example -0.004 formats as "-0.00" and becomes "0.00", while -0.006 formats as "-0.01"
    // and keeps its sign.
    if (text == "-0.00") text.erase(0, 1);
    return text;
}

// Costs up to this many currency units are added in whole cents; beyond it, or not finite, as they are.
constexpr double kCentsUpTo = 1e13;

// A cost in whole cents as its two-decimal text shows it; none when it is too large or not finite.
std::optional<std::int64_t> shown_cents(double cost) {
    // Below this limit a cost is at most 1e15 cents, which fits the 64-bit sum with room to spare
    // and which a double still holds exactly when the total is divided by 100 again.
    if (!std::isfinite(cost) || std::fabs(cost) >= kCentsUpTo) return std::nullopt;
    const std::string text = two_decimals(cost);
    std::int64_t cents = 0;
    bool negative = false;
    // The digits are read back from the text instead of rounding the number a second time, so the
    // cents cannot differ from what `cost_text` shows. The point is skipped: "-3.10" gives 310,
    // then -310.
    for (char c : text) {
        if (c == '-') negative = true;
        else if (c >= '0' && c <= '9') cents = cents * 10 + (c - '0');
    }
    return negative ? -cents : cents;
}

}  // namespace

std::string cost_text(double cost) { return two_decimals(cost); }

std::optional<double> total_cost(std::span<const SummaryLine> lines) {
    bool any = false;
    bool in_cents = true;
    std::int64_t cents = 0;
    double plain = 0;
    for (const SummaryLine& line : lines) {
        if (!line.cost) continue;
        any = true;
        plain += *line.cost;
        const auto shown = shown_cents(*line.cost);
        // One cost that has no cents, or a sum that overflows, switches the whole total to the
        // plain sum. The loop goes on because `plain` still needs the remaining costs, and `cents`
        // is not used after that.
        if (!shown || __builtin_add_overflow(cents, *shown, &cents)) in_cents = false;
    }
    if (!any) return std::nullopt;
    // Two costs of 1.004 are each written "1.00", so the total is 200 cents, 2.00, where the plain
    // sum 2.008 would be written "2.01".
    return in_cents ? static_cast<double>(cents) / 100.0 : plain;
}

std::string shortest_decimal(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // Fixed notation writes out every leading or trailing zero. The largest doubles have 309
    // digits and the smallest need about 330 characters with sign and point, so 400 holds any
    // finite value.
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    if (ec != std::errc{}) return fmt::format("{}", value);
    return std::string(buf, end);
}

namespace {

// Whether a record on `page` lies on a sheet of the document's PDF: a record on a page the PDF lacks is in no list
// and no count (while the pages are not known, every page is taken).
bool on_a_sheet(const Document& doc, std::uint32_t page) {
    // Pages count from 1, so once the sizes are known page 0 is on no sheet, and with 3 sizes
    // pages 1 to 3 are taken.
    return doc.page_sizes.empty() || (page >= 1 && page <= doc.page_sizes.size());
}

}  // namespace

std::vector<MarkupRow> rows(const Document& doc) {
    const TakeoffData& data = doc.data;
    const numbering::Numbers mark_numbers = numbering::mark_seq(data.marks);
    const numbering::Numbers measurement_numbers = numbering::measurement_seq(data.measurements);
    auto number_of = [](const numbering::Numbers& numbers, const std::string& id) -> std::optional<std::uint32_t> {
        auto it = numbers.find(id);
        if (it == numbers.end()) return std::nullopt;
        return it->second;
    };

    std::vector<MarkupRow> out;
    // An upper bound: skipped records leave some of it unused.
    out.reserve(data.marks.size() + data.measurements.size() + data.annotations.size());

    for (const Mark& m : data.marks) {
        if (!on_a_sheet(doc, m.page)) continue;
        const Category* cat = m.category_id ? data.category(*m.category_id) : nullptr;
        MarkupRow row;
        row.page = m.page;
        row.kind = RowKind{RowKind::Count};
        row.item = ItemRef{ItemRef::Mark, m.id};
        row.subject = cat ? cat->name : "Count";
        row.color = cat ? cat->color : std::string(kDefaultColor);
        row.number = number_of(mark_numbers, m.id);
        row.quantity = "1 ea";
        row.value = 1.0;
        row.unit = "ea";
        row.author = m.meta.author ? *m.meta.author : m.source == Source::Ai ? "AI" : "";
        // A review text set on the mark wins over its own status. Without one, a status other than
        // Confirmed reads "Pending".
        row.status = m.meta.review ? *m.meta.review : m.status == MarkStatus::Confirmed ? "Confirmed" : "Pending";
        row.source = m.source == Source::User ? "User" : "AI";
        row.category_id = m.category_id;
        row.fields = m.fields;
        row.hidden = cat != nullptr && cat->hidden;
        fill_meta(row, m.meta, m.note);
        out.push_back(std::move(row));
    }

    const DisplaySettings& display = data.display;
    for (const Measurement& m : data.measurements) {
        if (is_probe(m) || !on_a_sheet(doc, m.page)) continue;
        const Category* cat = m.category_id ? data.category(*m.category_id) : nullptr;
        MarkupRow row;
        row.page = m.page;
        row.kind = kind_of(m);
        row.item = ItemRef{ItemRef::Measurement, m.id};
        row.subject = cat ? cat->name : std::string(debug_name(row.kind));
        // The measurement's own color comes before its category's, and the default is used when it
        // has neither. Marks have no color of their own to consult here.
        row.color = m.color ? *m.color : cat ? cat->color : std::string(kDefaultColor);
        row.number = number_of(measurement_numbers, m.id);
        row.label = m.label.value_or("");
        // No quantity means the measurement cannot be worked out: the row is still listed, with
        // "no scale" as its text and `value` left unset, so that the CSV has an empty cell there
        // and not a zero.
        if (auto q = doc.quantity(m)) {
            row.value = q->value;
            row.unit = q->unit;
            row.quantity = units::format_quantity(q->unit, display, q->value);
            if (q->perimeter) row.extra = "P " + units::format_quantity(q->length_unit, display, *q->perimeter);
            if (q->volume) {
                // The separator is added only when a perimeter was written before it, so a volume
                // alone starts with "V".
                if (!row.extra.empty()) row.extra += " · ";
                row.extra += "V " + units::format_quantity(q->length_unit + "³", display, *q->volume);
            }
        } else {
            row.quantity = "no scale";
        }
        fill_review(row, m.meta, m.source);
        row.category_id = m.category_id;
        row.fields = m.fields;
        row.hidden = cat != nullptr && cat->hidden;
        fill_meta(row, m.meta, m.note);
        out.push_back(std::move(row));
    }

    for (const Annotation& a : data.annotations) {
        if (!on_a_sheet(doc, a.page)) continue;
        MarkupRow row;
        row.page = a.page;
        row.kind = RowKind{RowKind::Annotation, a.kind};
        row.item = ItemRef{ItemRef::Annotation, a.id};
        // Without a subject of its own an annotation is called by its type text, such as "Text
        // Box" or "Pen". It gets no number, value or category.
        row.subject = a.subject ? *a.subject : std::string(type_text(row.kind));
        row.color = a.style.stroke;
        row.label = a.text.value_or("");
        fill_review(row, a.meta, a.source);
        fill_meta(row, a.meta, a.note);
        out.push_back(std::move(row));
    }
    return out;
}

namespace {

// The summary of `doc`'s takeoff whose marks and measurements `each_mark` and `each_measurement` visit in order.
template <class EachMark, class EachMeasurement>
std::vector<SummaryLine> summary_of(const Document& doc, EachMark each_mark, EachMeasurement each_measurement) {
    const TakeoffData& data = doc.data;

    // Items gathered per category id in one pass; items without a category, or naming none that exists,
    // are ungrouped.
    struct Group {
        std::uint64_t marks = 0;
        std::uint64_t pending = 0;
        std::vector<const Measurement*> measurements;  // takeoff order
    };
    // The keys are views of the category ids inside `data`, so the categories must not change
    // while this map is in use. Entering every category up front also gives empty ones a group,
    // which the `at` lookup below relies on.
    std::unordered_map<std::string_view, Group> groups;
    for (const Category& c : data.categories) groups.try_emplace(c.id);
    Group ungrouped;
    auto group_of = [&](const std::optional<std::string>& id) -> Group& {
        if (id) {
            if (auto it = groups.find(*id); it != groups.end()) return it->second;
        }
        return ungrouped;
    };
    each_mark([&](const Mark& m) {
        if (!on_a_sheet(doc, m.page)) return;
        Group& g = group_of(m.category_id);
        ++g.marks;
        if (m.status == MarkStatus::Pending) ++g.pending;
    });
    // The address of each measurement is kept and read again after the visit, so
    // `each_measurement` must hand out references to stored records that last until the summary is
    // built, not to temporaries.
    each_measurement([&](const Measurement& m) {
        if (!is_probe(m) && on_a_sheet(doc, m.page)) group_of(m.category_id).measurements.push_back(&m);
    });

    const DisplaySettings& display = data.display;
    // Runs last on a line, since it reads the quantity, unit and unit cost that the steps before
    // it set. A line without a unit shows the dash.
    auto finish = [&](SummaryLine& line) {
        line.quantity_text =
            line.unit.empty() ? std::string(kNoUnit)
                              : units::group_thousands(units::format_quantity(line.unit, display, line.quantity));
        if (line.unit_cost) line.cost = line.quantity * *line.unit_cost;
        // A quantity too large for a number gives no cost rather than an infinite one.
        if (line.cost && !std::isfinite(*line.cost)) line.cost.reset();
    };
    auto count_line = [&](SummaryLine& line, const Group& g) {
        line.kind = CategoryKind::Count;
        line.count = g.marks;
        line.pending = g.pending;
        line.quantity = static_cast<double>(g.marks);
        line.unit = "ea";
    };
    // Adds up the measurements that share the unit of the first one with a scale. With values 10,
    // 5 and 2 where the second has another unit, the quantity is 12, the count is 3 and the note
    // says "mixed units". Unscaled and differing measurements stay in the count but add neither
    // quantity nor volume.
    auto measured_line = [&](SummaryLine& line, const Group& g, CategoryKind kind) {
        line.kind = kind;
        line.count = g.measurements.size();
        std::uint64_t unscaled = 0;
        std::string unit_key;
        for (const Measurement* m : g.measurements) {
            auto q = doc.quantity(*m);
            if (!q) {
                ++unscaled;
                continue;
            }
            // The first scaled measurement in takeoff order sets the line's unit. Units are
            // compared by their key, while the line shows that first unit's own text.
            if (line.unit.empty()) {
                line.unit = q->unit;
                unit_key = geometry::unit_key(line.unit);
            }
            if (geometry::unit_key(q->unit) != unit_key) {
                line.note = "mixed units";
                continue;
            }
            line.quantity += q->value;
            if (q->volume) line.volume = line.volume.value_or(0.0) + *q->volume;
        }
        // Set after the loop, so this note takes the place of "mixed units" when both apply.
        if (unscaled > 0) line.note = fmt::format("{} not scaled", unscaled);
    };

    std::vector<SummaryLine> out;
    // Room for the two possible ungrouped lines as well.
    out.reserve(data.categories.size() + 2);
    for (const Category& c : data.categories) {
        const Group& g = groups.at(c.id);
        SummaryLine line;
        line.name = c.name;
        line.category_id = c.id;
        line.color = c.color;
        // Only a price in the cost field's range (what another program wrote since the takeoff was repaired may
        // hold any number).
        if (c.unit_cost && unit_cost_in_range(*c.unit_cost)) line.unit_cost = c.unit_cost;
        // A category without a kind is summed as a count.
        const CategoryKind kind = c.kind.value_or(CategoryKind::Count);
        if (kind == CategoryKind::Count) {
            count_line(line, g);
        } else {
            measured_line(line, g, kind);
            // The quantity here comes from measurements alone, but marks of the category that wait
            // for review are still reported.
            line.pending = g.pending;
        }
        finish(line);
        out.push_back(std::move(line));
    }

    // Ungrouped marks and ungrouped measurements each get a line of their own, so neither hides the other.
    auto ungrouped_line = [&] {
        // No unit cost is set, so ungrouped lines never carry a cost and do not enter the total.
        SummaryLine line;
        line.name = kUngrouped;
        line.color = kDefaultColor;
        return line;
    };
    if (ungrouped.marks > 0) {
        SummaryLine line = ungrouped_line();
        count_line(line, ungrouped);
        finish(line);
        out.push_back(std::move(line));
    }
    if (!ungrouped.measurements.empty()) {
        SummaryLine line = ungrouped_line();
        // The line is headed as a length whatever the measurements are; their unit still comes
        // from the first scaled one.
        measured_line(line, ungrouped, CategoryKind::Length);
        finish(line);
        out.push_back(std::move(line));
    }
    return out;
}

}  // namespace

// `std::for_each` takes its function by value. That works because the visitors hold references to
// the groups, so a copy fills the same ones.
std::vector<SummaryLine> summary(const Document& doc) {
    return summary_of(
        doc, [&](auto&& fn) { std::for_each(doc.data.marks.begin(), doc.data.marks.end(), fn); },
        [&](auto&& fn) { std::for_each(doc.data.measurements.begin(), doc.data.measurements.end(), fn); });
}

std::vector<SummaryLine> summary(const Snapshot& takeoff, std::vector<PageSize> sizes) {
    // The document holds the takeoff's other lists; its items are read where the snapshot holds them.
    Document doc(TakeoffData{}, {}, "");
    doc.data = takeoff.data_without_items();
    // Must be set before the summary runs: the sizes decide which records are on a sheet, and an
    // empty list lets every page through.
    doc.page_sizes = std::move(sizes);
    return summary_of(
        doc, [&](auto&& fn) { takeoff.each_mark(fn); }, [&](auto&& fn) { takeoff.each_measurement(fn); });
}

// Quotes a cell only when it holds a comma, a quote or a line break, and doubles the quotes
// inside: 6" pipe becomes "6"" pipe".
std::string csv_cell(std::string_view text) {
    if (text.find_first_of(",\"\n\r") == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

// Looks at the first character, so it has to run before `csv_cell`, whose opening quote would hide
// it. "-5 ft" becomes "'-5 ft"; empty text stays empty.
std::string csv_text(std::string_view text) {
    if (text.empty() || std::string_view("=+-@\t\r").find(text.front()) == std::string_view::npos) {
        return std::string(text);
    }
    return "'" + std::string(text);
}

std::string csv_line(std::span<const std::string> cells) {
    std::string out;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i > 0) out += ',';
        out += csv_cell(cells[i]);
    }
    return out;
}

// The cells are pushed in the order of the header, so a column added or moved in one must change
// in the other too. Numbers go in without `csv_text`, or a negative value would gain an apostrophe
// and turn into text.
std::string rows_csv(const TakeoffData& takeoff, std::span<const MarkupRow> rows) {
    std::vector<std::string> cells = {"Page",  "Type",   "Subject", "#",      "Label", "Quantity", "Value", "Unit",
                                      "Extra", "Author", "Date",    "Status", "Layer", "Source",   "Note"};
    for (const FieldDef& f : takeoff.custom_fields) cells.push_back(csv_text(f.name));
    std::string out = csv_line(cells);
    for (const MarkupRow& r : rows) {
        cells.clear();
        cells.push_back(std::to_string(r.page));
        cells.emplace_back(type_text(r.kind));
        cells.push_back(csv_text(r.subject));
        cells.push_back(r.number ? std::to_string(*r.number) : std::string());
        cells.push_back(csv_text(r.label));
        cells.push_back(csv_text(r.quantity));
        cells.push_back(r.value ? shortest_decimal(*r.value) : std::string());
        cells.push_back(csv_text(r.unit));
        cells.push_back(csv_text(r.extra));
        cells.push_back(csv_text(r.author));
        cells.push_back(csv_text(r.date));
        cells.push_back(csv_text(r.status));
        cells.push_back(csv_text(r.layer));
        cells.push_back(csv_text(r.source));
        cells.push_back(csv_text(r.note));
        // Walks the defined fields rather than the row's own values: a row lacking a field gets an
        // empty cell and the columns stay aligned, and values under an id with no definition are
        // left out.
        for (const FieldDef& f : takeoff.custom_fields) {
            std::string value;
            if (r.fields) {
                if (auto it = r.fields->find(f.id); it != r.fields->end()) value = csv_text(it->second);
            }
            cells.push_back(std::move(value));
        }
        out += '\n';
        out += csv_line(cells);
    }
    out += '\n';
    return out;
}

// Writes the plain quantity, not the display text with its thousands separators, so that
// spreadsheets can calculate with it. Costs go through `cost_text`, the same form `total_cost`
// adds up. As in `rows_csv`, each line is preceded by its line feed and one more ends the text, so
// an empty list gives just the header line.
std::string summary_csv(std::span<const SummaryLine> lines) {
    std::vector<std::string> cells = {"Item", "Type", "Count", "Quantity", "Unit", "Volume", "Unit cost", "Cost", "Note"};
    std::string out = csv_line(cells);
    for (const SummaryLine& l : lines) {
        cells.clear();
        cells.push_back(csv_text(l.name));
        cells.emplace_back(display_name(l.kind));
        cells.push_back(std::to_string(l.count));
        cells.push_back(shortest_decimal(l.quantity));
        cells.push_back(csv_text(l.unit));
        cells.push_back(l.volume ? shortest_decimal(*l.volume) : std::string());
        cells.push_back(l.unit_cost ? two_decimals(*l.unit_cost) : std::string());
        cells.push_back(l.cost ? cost_text(*l.cost) : std::string());
        cells.push_back(csv_text(l.note.value_or("")));
        out += '\n';
        out += csv_line(cells);
    }
    out += '\n';
    return out;
}

}  // namespace plenk::list
