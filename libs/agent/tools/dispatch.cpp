#include "agent/tools/dispatch.hpp"

#include <utility>

#include "agent/tools/items.hpp"
#include "agent/tools/pages.hpp"
#include "agent/tools/render.hpp"
#include "agent/tools/scale.hpp"
#include "agent/tools/vision.hpp"
#include "core/utf8.hpp"

namespace plenk::tools {
namespace {

using Runner = Result<ToolOutput> (*)(ToolCtx&, std::string_view, nlohmann::json&&);

// Decodes the arguments into the tool's record and runs the tool.
template <class Args, Result<ToolOutput> (*Tool)(ToolCtx&, Args)>
Result<ToolOutput> run(ToolCtx& ctx, std::string_view name, nlohmann::json&& args) {
  auto decoded = parse<Args>(name, std::move(args));
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return Tool(ctx, std::move(*decoded));
}

Result<ToolOutput> run_get_drawing(ToolCtx& ctx, std::string_view, nlohmann::json&&) {
  return pages::get_drawing(ctx);
}

Result<ToolOutput> run_summary(ToolCtx& ctx, std::string_view name, nlohmann::json&& args) {
  auto decoded = parse<items::SummaryArgs>(name, std::move(args));
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return items::summary(ctx, decoded->page);
}

struct Entry {
  std::string_view name;
  Runner run;
};

// Catalogue order.
constexpr std::array<Entry, 23> kTools{{
    {"get_drawing", run_get_drawing},
    {"view", run<render::ViewArgs, render::view>},
    {"read_items", run<items::ReadItemsArgs, items::read_items>},
    {"find_items_at", run<items::FindArgs, items::find_items_at>},
    {"add_marks", run<items::AddMarksArgs, items::add_marks>},
    {"add_measurements", run<items::AddMeasurementsArgs, items::add_measurements>},
    {"update_items", run<items::UpdateItemsArgs, items::update_items>},
    {"delete_items", run<items::DeleteArgs, items::delete_items>},
    {"create_category", run<items::CreateCategoryArgs, items::create_category>},
    {"update_category", run<items::UpdateCategoryArgs, items::update_category>},
    {"summary", run_summary},
    {"add_annotation", run<items::AnnotationArgs, items::add_annotation>},
    {"set_scale", run<scale::SetScaleArgs, scale::set_scale>},
    {"set_scale_preset", run<scale::PresetArgs, scale::set_scale_preset>},
    {"check_scale", run<scale::CheckScaleArgs, scale::check_scale>},
    {"calibrate", run<vision::CalibrateArgs, vision::calibrate>},
    {"detect", run<vision::DetectArgs, vision::detect>},
    {"trace", run<vision::TraceArgs, vision::trace>},
    {"read_text", run<pages::ReadTextArgs, pages::read_text>},
    {"search_text", run<pages::SearchArgs, pages::search_text>},
    {"set_hidden_layers", run<pages::HiddenLayersArgs, pages::set_hidden_layers>},
    {"follow_line", run<scale::FollowArgs, scale::follow_line>},
    {"set_viewport", run<pages::ViewportArgs, pages::set_viewport>},
}};

constexpr std::array<std::string_view, 23> names_of(const std::array<Entry, 23>& tools) {
  std::array<std::string_view, 23> out{};
  for (std::size_t i = 0; i < tools.size(); ++i) out[i] = tools[i].name;
  return out;
}

constexpr std::array<std::string_view, 23> kNames = names_of(kTools);

}  // namespace

const std::array<std::string_view, 23>& tool_names() { return kNames; }

Result<ToolOutput> call(ToolCtx& ctx, std::string_view name, nlohmann::json args) {
  ctx.follow_pdf();
  for (const Entry& tool : kTools) {
    if (tool.name != name) continue;
    auto out = tool.run(ctx, name, std::move(args));
    // PDFium reads the drawing's file as it needs it: a file changed in place by another program while it was
    // read gives no answer at all, never one put together from parts of two versions (or of missing parts).
    if (!ctx.drawing.intact()) {
      ctx.render_cache().forget();
      return std::unexpected(fmt::format(
          "{} was changed by another program while it was read; nothing was written", ctx.drawing.path().string()));
    }
    return out;
  }
  // The name is the caller's, of any length: a long one is named by its start.
  if (const std::string_view head = utf8::first_chars(name, 64); head.size() < name.size())
    return std::unexpected(fmt::format("unknown tool '{}…'", head));
  return std::unexpected(fmt::format("unknown tool '{}'", name));
}

}  // namespace plenk::tools
