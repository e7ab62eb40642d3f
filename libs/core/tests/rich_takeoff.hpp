// A takeoff that holds every record with every optional field, unicode and characters that need escapes.
#pragma once

#include "core/model.hpp"

namespace plenk::test_data {

// Sets a sparse record beside a full one in several lists, so that both missing and present
// optional values occur. Everything is a constant, so repeated calls give equal data. Ids refer to
// each other across the lists and need changing together.
inline TakeoffData rich_takeoff() {
  TakeoffData d;
  d.last_updated = "2024-01-02T03:04:05Z";
  d.pages = {{1, 1700.0, 2200.0}, {2, 3400.0, 2200.0}};
  d.categories = {
      {.id = "c_1", .name = "Duplex outlet — 20A", .color = "#4CC2FF"},
      {.id = "c_2",
       .name = "Wall \"A\"\tline\\",
       .color = "#fff",
       .description = "circle with two lines",
       .kind = CategoryKind::Area,
       .icon = "plug",
       .line_style = LineStyle::Dotted,
       .hatch = Hatch::Dots,
       .chest_item_id = "chest-9",
       .opacity = 0.35,
       .legend_crop = "crop\n",
       .legend_region = Region{2, 0.1, 0.2, 0.3, 0.4},
       .unit_cost = 1234.5,
       .hidden = true},
  };
  // m_2 carries the awkward values: a coordinate as small as 1e-7, one that needs twelve decimals,
  // a negative time, a time too large for 32 bits, a control character, and a field whose value is
  // empty.
  d.marks = {
      {.id = "m_1", .page = 1, .x = 0.1, .y = 0.2, .w = 0.01, .h = 0.012},
      {.id = "m_2",
       .category_id = "c_1",
       .page = 2,
       .x = 1e-7,
       .y = 0.999999999999,
       .w = 0.5,
       .h = 0.25,
       .source = Source::Ai,
       .status = MarkStatus::Confirmed,
       .tile = TileRef{3, 4},
       .note = "über \u0001 note",
       .fields = FieldValues{{"f_2", "zwei"}, {"f_1", ""}},
       .meta = {.author = "AI", .created_at = -5, .modified_at = 1700000000000, .layer = "Électrique",
                .review = "Accepted", .locked = true}},
  };
  // These are the ids that the fields of m_2 refer to. The emoji lies beyond the 16-bit range, so
  // it takes four bytes in UTF-8.
  d.custom_fields = {{"f_1", "Circuit"}, {"f_2", "Panel 😀"}};
  // Half the page width stands for 48 ft, so the full width is 96 ft.
  d.page_scales = {{1, {0.0, 0.0}, {0.5, 0.0}, 48.0, "ft"}};
  // ms_2 has an empty note, an empty field set and an empty second cutout, which checks that empty
  // values are handled beside filled ones.
  d.measurements = {
      {.id = "ms_1", .page = 1, .type = MeasurementType::Angle, .points = {{0, 0}, {0.5, 0.5}, {1, 0}}},
      {.id = "ms_2",
       .page = 1,
       .type = MeasurementType::Area,
       .category_id = "c_2",
       .points = {{0.1, 0.1}, {0.9, 0.1}, {0.9, 0.9}},
       .source = Source::User,
       .label = "Room 1",
       .note = "",
       .color = "#A78BFA",
       .value = 1234.5678,
       .unit = "sf",
       .fields = FieldValues{},
       .closed = true,
       .cutouts = {{{0.2, 0.2}, {0.3, 0.2}, {0.3, 0.3}}, {}},
       .depth = 0.5,
       .meta = {.author = "Ann", .created_at = 1, .modified_at = 2}},
  };
  d.hidden_layers = {"E-LIGHTING", "A-ANNO \"x\""};
  d.layers = {{"Review", std::nullopt}, {"Électrique", "power / data"}};
  // an_2 has neither points nor text, and its colours use the three-digit and eight-digit forms.
  d.annotations = {
      {.id = "an_1", .page = 1, .kind = AnnotationKind::Callout, .points = {{0.1, 0.1}, {0.2, 0.2}, {0.3, 0.1}},
       .text = "Line one\nline two"},
      {.id = "an_2",
       .page = 2,
       .kind = AnnotationKind::Highlight,
       .points = {},
       .text = "",
       .style = {.stroke = "#FF0", .fill = "#00FF0080", .width = 2.0, .opacity = 0.4, .font_size = 14.5,
                 .line_style = LineStyle::Dashed},
       .subject = "Check",
       .note = "n",
       .source = Source::Ai,
       .meta = {.review = "Marked"}},
  };
  // Values are given by position, so reordering the members of the viewport or its scale would
  // silently change their meaning.
  d.viewports = {{"vp_1", 1, "Detail 3", 0.5, 0.5, 0.25, 0.25, {1, {0.5, 0.5}, {0.75, 0.5}, 10.0, "m"}}};
  d.display = {LengthFormat::FeetInches, 3, 8};
  return d;
}

}  // namespace plenk::test_data
