// The state that the drawing tools share while one agent works on one drawing: the shared
// takeoff, the tools' own opening of the PDF, the registry of the renders the model was shown,
// and the conversions that read a box or a point off one of those renders into page fractions.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/agent.hpp"
#include "agent/tools/render_cache.hpp"
#include "core/coords.hpp"
#include "core/disk_version.hpp"
#include "core/model.hpp"
#include "core/page_match.hpp"
#include "core/shared_doc.hpp"
#include "core/snap.hpp"
#include "pdf/lib.hpp"
#include "pdf/types.hpp"

namespace plenk::tools {

using coords::Dialect;

// A tool's result or the error text written for the model.
template <class T>
using Result = std::expected<T, std::string>;

// One render that the model was shown.
struct View {
  std::string id;          // "v1", "v2", ...
  std::uint32_t page = 1;  // 1-based
  FracRect region;         // the page rectangle the image covers exactly
  std::uint32_t width = 0;   // pixel size of the image as sent
  std::uint32_t height = 0;
  Dialect dialect;  // how the model wrote locations when the image was registered
  // The page it showed when another program changed the PDF and what this page shows (the view followed its sheet);
  // 0 while it shows the page as rendered.
  std::uint32_t changed_from = 0;
};

// One image attached to a tool's result.
struct ViewImage {
  std::vector<std::uint8_t> png;
  std::string view;
  std::string caption;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The successful result of one tool call.
struct ToolOutput {
  std::string text;
  std::vector<ViewImage> images;
};

// One tool of the catalogue as the models and MCP clients see it.
struct ToolDef {
  std::string name;
  std::string description;
  nlohmann::json parameters;
};

// Size of a page in PDF points when the document records none.
inline constexpr double kDefaultPageWidth = 612.0;
inline constexpr double kDefaultPageHeight = 792.0;
// How many recent renders the registry keeps.
inline constexpr std::size_t kMaxViews = 64;

// What an answer says while the takeoff cannot be saved, with the reason the save gave.
[[nodiscard]] std::string unsaved_note(std::string_view why);

// The recorded size of a 1-based page (page 0 reads the first entry), or 612 x 792 points.
[[nodiscard]] PageSize page_size_of(const Document& doc, std::uint32_t page);

// The context of the drawing tools for one agent on one drawing. Used by one thread at a time.
//
// Lock discipline: the document lock is taken for short reads and for one edit at a time, never
// across a render, an encoding, a resampling or a model request. `snap_index`, `sync_layers`
// without a list, `page_size` and `edit` take the lock themselves: never call them while holding it.
class ToolCtx {
 public:
  ToolCtx(SharedDoc doc, Drawing drawing, std::string_view model, std::optional<agent::ProviderConfig> vision);

  SharedDoc doc;
  Drawing drawing;
  // The file `drawing` was opened from (its stamp when the context was made or last followed the document).
  sidecar::FileStamp pdf_stamp;
  std::optional<agent::ProviderConfig> vision;
  agent::EventSender events;  // empty: events are dropped
  agent::CancelFlag cancel;  // empty: the turn cannot be cancelled
  std::uint32_t page = 1;    // the viewer's current page
  // Run right after a tool's edit, before its answer is written (`edited`): the creator may save the takeoff there
  // and take in what other programs changed meanwhile, the PDF's pages included. Empty: nothing to do.
  std::function<void()> settle;

  [[nodiscard]] const std::string& model() const { return model_; }
  [[nodiscard]] Dialect dialect() const { return dialect_; }
  // Switches the chat model, and with it the dialect of views registered from now on.
  void set_model(std::string_view model);

  // Sends an event of the turn; drops it when there is no sender or nobody listens.
  void emit(agent::AgentEvent event) const;

  // When the document now belongs to another version of the PDF than `drawing` (a page tool replaced the file
  // and the document's owner took the new one in), opens the file again (or takes `opened`, that version opened by
  // the caller when its stamp was `opened_stamp`), so that the tools see the pages the document's items are on.
  // Views and the viewer's page follow their pages (as the document recorded their moves); a view whose page went,
  // was turned or cannot be told is refused from then on. Caches of the old file are dropped. Locks the document
  // briefly.
  void follow_pdf(std::optional<Drawing> opened = std::nullopt, sidecar::FileStamp opened_stamp = {});

  // While the document's owner could not save it (`Document::save_failure`): the note that tells so, for the answer
  // of every tool call until a save succeeds. Locks the document briefly.
  [[nodiscard]] std::optional<std::string> unsaved_note() const;

  // What a tool does right after its edit: reports the change to the turn, lets the creator settle it (`settle`)
  // and follows the PDF where its pages moved meanwhile, so that the answer names the pages as they are now.
  void edited();
  // The page the item of this id (as the tools made it, see `id_now`) is on now; none when it is gone.
  [[nodiscard]] std::optional<std::uint32_t> page_of(std::string_view id) const;

  // Starts a tool call (and what the creator does for it before, such as taking in other programs' changes): the
  // renames and the views named in notes so far are let go.
  void begin_call() {
    renames_.clear();
    noted_views_.clear();
  }

  // Ids of records made here that a merge with another program's changes gave anew, because that program had made
  // records of the same ids (old, new). A tool names its own records by `id_now` once it has `edited`. The creator
  // tells them after every merge of the call.
  void renamed(const std::vector<std::pair<std::string, std::string>>& renames);
  // The id the record made here as `id` has now.
  [[nodiscard]] std::string id_now(std::string_view id) const;

  // Notes for the answer of the tool call under way: what following another program's change of the PDF's pages
  // did to the views (a view's sheet that changed, or that went, turned or cannot be told), and a view used whose
  // sheet changed since it was rendered (once a call). Taken by the caller after each call.
  [[nodiscard]] std::vector<std::string> take_notes() { return std::exchange(notes_, {}); }

  // Registers a render that is about to be shown to the model.
  View register_view(std::uint32_t page, FracRect region, std::uint32_t width, std::uint32_t height);
  // The registered view that the model quotes ("v3", "3", " v3 ").
  [[nodiscard]] Result<View> view(std::string_view id) const;
  // Registered views, oldest first.
  [[nodiscard]] const std::deque<View>& views() const { return views_; }
  // How many view ids were given; counting them on from there in the context of another drawing of the same
  // session (`count_views_after`) gives no id twice, so that a view of one drawing is never taken for one of the
  // other's.
  [[nodiscard]] std::uint32_t views_counted() const { return next_view_ - 1; }
  void count_views_after(std::uint32_t counted) { next_view_ = std::max(next_view_, counted + 1); }

  // The page to work on: the given one or the viewer's, 0 counting as 1, checked against the drawing.
  [[nodiscard]] Result<std::uint32_t> check_page(std::optional<std::uint32_t> page) const;

  // The snapping index of a page, built once per context. Locks the document briefly.
  Result<std::shared_ptr<const SnapIndex>> snap_index(std::uint32_t page);
  // Hides the given layers on the tools' drawing, or with none the document's hidden layers
  // (then it locks the document briefly).
  Result<void> sync_layers(const std::optional<std::vector<std::string>>& hidden);
  // The layers that `sync_layers` would hide (without a list it locks the document briefly).
  [[nodiscard]] std::set<std::string> layers_to_hide(const std::optional<std::vector<std::string>>& hidden) const;
  // Hides exactly these layers on the tools' drawing.
  Result<void> hide_layers(const std::set<std::string>& names);

  // Page renders kept for the next render of the same area.
  RenderCache& render_cache() { return render_cache_; }

  // The recorded page size (see page_size_of). Locks the document briefly.
  [[nodiscard]] PageSize page_size(std::uint32_t page) const;

  // One undoable edit labelled `label` ("AI: ..."): locks the document, applies `change` to the
  // document, releases the lock, then goes on as `edited` says.
  template <class Change>
  void edit(std::string_view label, Change&& change) {
    {
      auto guard = doc->lock();
      guard->edit(label, std::forward<Change>(change));
    }
    edited();
  }

 private:
  // Notes what following the PDF did to the views of old page `old`, placed as `p` on the new PDF.
  void note_moved_views(std::uint32_t old, const pages::Placement& p, const std::vector<std::string>& ids) const;

  std::string model_;
  Dialect dialect_;
  std::deque<View> views_;
  // Views of an earlier version of the PDF that no page of this one answers to: id -> the page they showed.
  std::deque<std::pair<std::string, std::uint32_t>> stale_views_;
  std::vector<std::pair<std::string, std::string>> renames_;
  // Notes and the views they named, for the call under way; a view named once is not named again.
  mutable std::vector<std::string> notes_;
  mutable std::set<std::string> noted_views_;
  std::map<std::uint32_t, std::shared_ptr<const SnapIndex>> snap_cache_;
  RenderCache render_cache_;
  std::uint32_t next_view_ = 1;
};

// A box that the model read off a view, turned into page fractions.
[[nodiscard]] Result<FracRect> view_box_to_page(const View& view, const nlohmann::json& box);
// A point that the model read off a view, turned into page fractions.
[[nodiscard]] Result<Point> view_point_to_page(const View& view, const nlohmann::json& point);

}  // namespace plenk::tools
