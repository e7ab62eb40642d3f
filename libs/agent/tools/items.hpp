// The item tools: reading, finding and summarising takeoff items, categories, marks,
// measurements, annotations, and their updates and deletion.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/tools/ctx.hpp"
#include "agent/tools/decode.hpp"

namespace plenk::tools::items {

using decode::field;

struct ReadItemsArgs {
  std::optional<std::uint32_t> page;
  std::optional<std::string> category;
  std::optional<std::string> kind;
  std::optional<std::uint64_t> offset;

  static constexpr std::string_view kName = "ReadItemsArgs";
  static constexpr auto fields() {
    return std::tuple{field("page", &ReadItemsArgs::page), field("category", &ReadItemsArgs::category),
                      field("kind", &ReadItemsArgs::kind), field("offset", &ReadItemsArgs::offset)};
  }
};

struct FindArgs {
  std::string view;
  std::optional<nlohmann::json> box;
  std::optional<nlohmann::json> point;

  static constexpr std::string_view kName = "FindArgs";
  static constexpr auto fields() {
    return std::tuple{field("view", &FindArgs::view), field("box", &FindArgs::box),
                      field("point", &FindArgs::point)};
  }
};

struct SummaryArgs {
  std::optional<std::uint32_t> page;

  static constexpr std::string_view kName = "SummaryArgs";
  static constexpr auto fields() { return std::tuple{field("page", &SummaryArgs::page)}; }
};

struct CreateCategoryArgs {
  std::string name;
  std::optional<std::string> kind;
  std::optional<std::string> color;
  std::optional<std::string> icon;
  std::optional<std::string> description;
  std::optional<std::string> legend_view;
  std::optional<nlohmann::json> legend_box;

  static constexpr std::string_view kName = "CreateCategoryArgs";
  static constexpr auto fields() {
    using A = CreateCategoryArgs;
    return std::tuple{field("name", &A::name),
                      field("kind", &A::kind),
                      field("color", &A::color),
                      field("icon", &A::icon),
                      field("description", &A::description),
                      field("legend_view", &A::legend_view),
                      field("legend_box", &A::legend_box)};
  }
};

struct UpdateCategoryArgs {
  std::string category;
  std::optional<std::string> name;
  std::optional<std::string> color;
  std::optional<std::string> icon;
  std::optional<std::string> description;
  std::optional<std::string> legend_view;
  std::optional<nlohmann::json> legend_box;

  static constexpr std::string_view kName = "UpdateCategoryArgs";
  static constexpr auto fields() {
    using A = UpdateCategoryArgs;
    return std::tuple{field("category", &A::category),
                      field("name", &A::name),
                      field("color", &A::color),
                      field("icon", &A::icon),
                      field("description", &A::description),
                      field("legend_view", &A::legend_view),
                      field("legend_box", &A::legend_box)};
  }
};

struct AddMarksArgs {
  std::string view;
  std::vector<nlohmann::json> boxes;
  std::string category;
  std::optional<std::string> description;
  std::optional<std::string> note;

  static constexpr std::string_view kName = "AddMarksArgs";
  static constexpr auto fields() {
    using A = AddMarksArgs;
    return std::tuple{field("view", &A::view), field("boxes", &A::boxes), field("category", &A::category),
                      field("description", &A::description), field("note", &A::note)};
  }
};

// One measurement of add_measurements.
struct MeasurementArg {
  std::string type;
  std::vector<nlohmann::json> points;
  std::optional<std::string> label;
  std::optional<std::string> note;
  std::optional<double> depth;
  std::optional<bool> closed;

  static constexpr std::string_view kName = "MeasurementArg";
  static constexpr auto fields() {
    using A = MeasurementArg;
    return std::tuple{field("type", &A::type),   field("points", &A::points), field("label", &A::label),
                      field("note", &A::note),   field("depth", &A::depth),   field("closed", &A::closed)};
  }
};

struct AddMeasurementsArgs {
  std::string view;
  std::vector<MeasurementArg> items;
  std::optional<std::string> category;
  std::optional<bool> snap;

  static constexpr std::string_view kName = "AddMeasurementsArgs";
  static constexpr auto fields() {
    using A = AddMeasurementsArgs;
    return std::tuple{field("view", &A::view), field("items", &A::items), field("category", &A::category),
                      field("snap", &A::snap)};
  }
};

// One change of update_items.
struct ItemPatch {
  std::string id;
  std::optional<std::string> view;
  std::optional<nlohmann::json> box;
  std::optional<std::vector<nlohmann::json>> points;
  std::optional<std::string> category;
  std::optional<std::string> status;
  std::optional<std::string> note;
  std::optional<std::string> label;
  std::optional<std::string> text;
  std::optional<double> depth;

  static constexpr std::string_view kName = "ItemPatch";
  static constexpr auto fields() {
    using A = ItemPatch;
    return std::tuple{field("id", &A::id),         field("view", &A::view),         field("box", &A::box),
                      field("points", &A::points), field("category", &A::category), field("status", &A::status),
                      field("note", &A::note),     field("label", &A::label),       field("text", &A::text),
                      field("depth", &A::depth)};
  }
};

struct UpdateItemsArgs {
  std::vector<ItemPatch> items;

  static constexpr std::string_view kName = "UpdateItemsArgs";
  static constexpr auto fields() { return std::tuple{field("items", &UpdateItemsArgs::items)}; }
};

struct DeleteArgs {
  std::vector<std::string> ids;

  static constexpr std::string_view kName = "DeleteArgs";
  static constexpr auto fields() { return std::tuple{field("ids", &DeleteArgs::ids)}; }
};

struct AnnotationArgs {
  std::string view;
  std::string kind;
  std::optional<nlohmann::json> box;
  std::optional<std::vector<nlohmann::json>> points;
  std::optional<std::string> text;
  std::optional<std::string> color;

  static constexpr std::string_view kName = "AnnotationArgs";
  static constexpr auto fields() {
    using A = AnnotationArgs;
    return std::tuple{field("view", &A::view),     field("kind", &A::kind), field("box", &A::box),
                      field("points", &A::points), field("text", &A::text), field("color", &A::color)};
  }
};

Result<ToolOutput> read_items(ToolCtx& ctx, ReadItemsArgs args);
Result<ToolOutput> find_items_at(ToolCtx& ctx, FindArgs args);
// Totals of the whole drawing and per page; `page` narrows the per-page part.
Result<ToolOutput> summary(ToolCtx& ctx, std::optional<std::uint32_t> page);
Result<ToolOutput> create_category(ToolCtx& ctx, CreateCategoryArgs args);
Result<ToolOutput> update_category(ToolCtx& ctx, UpdateCategoryArgs args);
Result<ToolOutput> add_marks(ToolCtx& ctx, AddMarksArgs args);
Result<ToolOutput> add_measurements(ToolCtx& ctx, AddMeasurementsArgs args);
Result<ToolOutput> update_items(ToolCtx& ctx, UpdateItemsArgs args);
Result<ToolOutput> delete_items(ToolCtx& ctx, DeleteArgs args);
Result<ToolOutput> add_annotation(ToolCtx& ctx, AnnotationArgs args);

// The category id for a category text given to a tool (an id or a name), creating the category
// with `kind` and `description` when `create` allows it. Takes the document lock itself.
// A name given for a takeoff item: refused when it holds a control character (NUL, BEL, ESC, line breaks, ...),
// which would reach terminals, lists and exports as it is, or an invisible one (a bidirectional override or isolate,
// a zero-width character, a line separator, a byte-order mark, a tag character), which would make it read as
// another name or reorder what is shown after it.
Result<void> check_name(std::string_view name);
Result<std::string> resolve_category(ToolCtx& ctx, std::string_view text, CategoryKind kind, bool create,
                                     std::optional<std::string> description);

// The review metadata of every item the agent creates: author "AI", created and modified now.
ItemMeta ai_meta();

// True when a new count mark at `box` repeats one of `marks` on the page in the category.
bool is_duplicate(const std::vector<Mark>& marks, std::uint32_t page, std::string_view category_id,
                  const FracRect& box);

}  // namespace plenk::tools::items
