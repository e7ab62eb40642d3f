// Helpers of the drawing tools' tests: contexts on the generated drawings, calls through the dispatcher,
// events, and locations written the way a model reads them off a view.
#pragma once

#include "plenk_build_paths.hpp"
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/tools/ctx.hpp"
#include "agent/tools/dispatch.hpp"
#include "core/channel.hpp"
#include "pdf/image.hpp"

namespace plenk::tools::testing {

using nlohmann::json;

inline std::filesystem::path fixture(const char* name) {
  return std::filesystem::path(PLENK_FIXTURES_DIR) / name;
}

inline SharedDoc make_doc(TakeoffData data = {}, std::vector<PageSize> sizes = {{612, 792}, {612, 792}}) {
  return std::make_shared<SharedDocument>(Document(std::move(data), std::move(sizes), "Ada"));
}

// A tool context on a generated drawing, with an event channel whose receiving end the test keeps.
struct Session {
  ToolCtx ctx;
  agent::EventReceiver events;

  Session(const char* pdf, std::string_view model = "gemini-2.5-pro", SharedDoc doc = make_doc())
      : ctx(open(pdf, model, std::move(doc))) {
    auto [tx, rx] = make_channel<agent::AgentEvent>();
    ctx.events = std::move(tx);
    events = std::move(rx);
  }

  static ToolCtx open(const char* pdf, std::string_view model, SharedDoc doc) {
    auto drawing = Drawing::open(fixture(pdf));
    if (!drawing) throw std::runtime_error(drawing.error().message());
    return ToolCtx(std::move(doc), std::move(*drawing), model, std::nullopt);
  }

  Result<ToolOutput> call(std::string_view tool, json args = json::object()) {
    return tools::call(ctx, tool, std::move(args));
  }
  // The answer of a call that must succeed.
  ToolOutput ok(std::string_view tool, json args = json::object()) {
    auto out = call(tool, std::move(args));
    if (!out) ADD_FAILURE() << tool << " failed: " << out.error();
    return out ? std::move(*out) : ToolOutput{};
  }
  // The error text of a call that must fail.
  std::string error(std::string_view tool, json args = json::object()) {
    auto out = call(tool, std::move(args));
    if (out) ADD_FAILURE() << tool << " succeeded: " << out->text;
    return out ? std::string() : out.error();
  }

  TakeoffData takeoff() { return ctx.doc->lock()->data; }
  std::vector<std::string> undo_labels() {
    auto guard = ctx.doc->lock();
    std::vector<std::string> labels;
    for (const auto& step : guard->undo_stack) labels.push_back(step.label);
    return labels;
  }
  std::uint64_t changes() { return ctx.doc->lock()->changes; }

  // Every event sent so far.
  std::vector<agent::AgentEvent> drain() {
    auto queued = events.drain();
    return {std::make_move_iterator(queued.begin()), std::make_move_iterator(queued.end())};
  }
};

// A point of the page (PDF points, y up as in the file) as a model writes it on a view: [y, x] on the 0-1000 grid
// for box_2d, [x, y] on the grid for bbox_2d, [x, y] in pixels otherwise.
inline json point_on(const View& v, double x_pt, double y_pt, double page_w = 612, double page_h = 792) {
  const double fx = (x_pt / page_w - v.region.x) / v.region.w;
  const double fy = ((1 - y_pt / page_h) - v.region.y) / v.region.h;
  const auto [gw, gh] = v.dialect.grid(v.width, v.height);
  if (v.dialect == Dialect::Box2d) return json::array({fy * gh, fx * gw});
  return json::array({fx * gw, fy * gh});
}

// The box of a page rectangle in page fractions as a model writes it on a view.
inline json box_on(const View& v, FracRect r) {
  const auto [gw, gh] = v.dialect.grid(v.width, v.height);
  const double x0 = (r.x - v.region.x) / v.region.w * gw, y0 = (r.y - v.region.y) / v.region.h * gh;
  const double x1 = (r.x + r.w - v.region.x) / v.region.w * gw, y1 = (r.y + r.h - v.region.y) / v.region.h * gh;
  if (v.dialect == Dialect::Box2d) return json::array({y0, x0, y1, x1});
  return json::array({x0, y0, x1, y1});
}

// The decoded image of a tool's render.
inline RgbaImage decoded(const ViewImage& image) {
  auto img = decode_png(image.png);
  if (!img) throw std::runtime_error("the render is no PNG image");
  return std::move(*img);
}

struct Rgb {
  int r, g, b;
};
inline Rgb pixel(const RgbaImage& img, int x, int y) {
  const std::size_t i = (static_cast<std::size_t>(y) * img.width + x) * 4;
  return {img.pixels[i], img.pixels[i + 1], img.pixels[i + 2]};
}
// The pixel at a page-fraction point of a view's image.
inline Rgb pixel_at(const RgbaImage& img, const View& v, double fx, double fy) {
  const int x = static_cast<int>((fx - v.region.x) / v.region.w * img.width);
  const int y = static_cast<int>((fy - v.region.y) / v.region.h * img.height);
  return pixel(img, std::clamp(x, 0, img.width - 1), std::clamp(y, 0, img.height - 1));
}
// How many pixels in the page-fraction rectangle of a view's image satisfy `pred`.
template <class Pred>
int count_in(const RgbaImage& img, const View& v, FracRect r, Pred pred) {
  const int x0 = static_cast<int>((r.x - v.region.x) / v.region.w * img.width);
  const int y0 = static_cast<int>((r.y - v.region.y) / v.region.h * img.height);
  const int x1 = static_cast<int>((r.x + r.w - v.region.x) / v.region.w * img.width);
  const int y1 = static_cast<int>((r.y + r.h - v.region.y) / v.region.h * img.height);
  int n = 0;
  for (int y = std::max(y0, 0); y < std::min(y1, img.height); ++y)
    for (int x = std::max(x0, 0); x < std::min(x1, img.width); ++x) n += pred(pixel(img, x, y)) ? 1 : 0;
  return n;
}
inline bool reddish(Rgb c) { return c.r > 180 && c.g < 120 && c.b < 120; }
inline bool white(Rgb c) { return c.r > 245 && c.g > 245 && c.b > 245; }
inline bool dark(Rgb c) { return c.r < 60 && c.g < 60 && c.b < 60; }

}  // namespace plenk::tools::testing
