#include "agent/tools/items.hpp"

#include "agent/tools/pending.hpp"
#include "core/time.hpp"

namespace plenk::tools::items {

Result<ToolOutput> read_items(ToolCtx&, ReadItemsArgs) { return not_available("read_items"); }
Result<ToolOutput> find_items_at(ToolCtx&, FindArgs) { return not_available("find_items_at"); }
Result<ToolOutput> summary(ToolCtx&, std::optional<std::uint32_t>) { return not_available("summary"); }
Result<ToolOutput> create_category(ToolCtx&, CreateCategoryArgs) { return not_available("create_category"); }
Result<ToolOutput> update_category(ToolCtx&, UpdateCategoryArgs) { return not_available("update_category"); }
Result<ToolOutput> add_marks(ToolCtx&, AddMarksArgs) { return not_available("add_marks"); }
Result<ToolOutput> add_measurements(ToolCtx&, AddMeasurementsArgs) { return not_available("add_measurements"); }
Result<ToolOutput> update_items(ToolCtx&, UpdateItemsArgs) { return not_available("update_items"); }
Result<ToolOutput> delete_items(ToolCtx&, DeleteArgs) { return not_available("delete_items"); }
Result<ToolOutput> add_annotation(ToolCtx&, AnnotationArgs) { return not_available("add_annotation"); }

Result<std::string> resolve_category(ToolCtx&, std::string_view, CategoryKind, bool, std::optional<std::string>) {
  return std::unexpected(std::string("categories are not available in this build"));
}

ItemMeta ai_meta() {
  ItemMeta meta;
  meta.author = "AI";
  meta.created_at = meta.modified_at = now_ms();
  return meta;
}

bool is_duplicate(const std::vector<Mark>&, std::uint32_t, std::string_view, const FracRect&) { return false; }

}  // namespace plenk::tools::items
