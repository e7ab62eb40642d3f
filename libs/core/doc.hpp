// One open takeoff: undoable labelled edits, a change counter and derived quantities.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/disk_version.hpp"
#include "core/geometry.hpp"
#include "core/model.hpp"
#include "core/page_match.hpp"

namespace plenk {

// Which kind of item an id names.
struct ItemRef {
  enum Kind { Mark, Measurement, Annotation };
  Kind kind = Mark;
  std::string id;

  bool operator==(const ItemRef&) const = default;
};

// Items copied for a later paste, each list in takeoff order.
struct Clipboard {
  std::vector<plenk::Mark> marks;
  std::vector<plenk::Measurement> measurements;
  std::vector<plenk::Annotation> annotations;

  [[nodiscard]] bool empty() const {
    return marks.empty() && measurements.empty() && annotations.empty();
  }
};

// One undo or redo step: the takeoff as it was before the step (undo) or after it (redo).
//
// Consecutive steps share the parts of the lists that did not change between them (an edit that
// moves one mark copies a short run of marks only), so a step costs memory in proportion to
// what changed.
class Snapshot {
 public:
  std::string label;

  // The takeoff of this step.
  [[nodiscard]] TakeoffData data() const;
  // The same without its marks, measurements and annotations.
  [[nodiscard]] TakeoffData data_without_items() const;
  // Calls `fn` with each mark (each measurement) of the step in order, where the step holds it.
  template <class F>
  void each_mark(F&& fn) const {
    for (const auto& chunk : marks.chunks) std::for_each(chunk->begin(), chunk->end(), fn);
  }
  template <class F>
  void each_measurement(F&& fn) const {
    for (const auto& chunk : measurements.chunks) std::for_each(chunk->begin(), chunk->end(), fn);
  }
  // The takeoff at the step's other end (after an undo step, before a redo step), held once
  // another program's changes were taken in since the step: going through the step then applies
  // its own changes onto the takeoff as it is. None while the other end is the neighbouring step
  // (or the current takeoff).
  [[nodiscard]] const std::shared_ptr<const Snapshot>& other_end() const { return other; }
  // Keys of the records of the step whose version another program changed since the step was last gone through
  // (the change refused, that program's version kept), list by list in the order of the takeoff's lists. The step
  // no longer changes them: going through it again says so, or that they were deleted since.
  using KeptKeys = std::array<std::vector<std::string>, 10>;
  [[nodiscard]] const std::shared_ptr<const KeptKeys>& kept_keys() const { return kept; }

 private:
  friend class Document;
  friend struct SnapshotLists;
  // A list held as immutable chunks of consecutive items, each shared with the neighbouring
  // steps that hold the same items.
  template <class T>
  struct Shared {
    std::vector<std::shared_ptr<const std::vector<T>>> chunks;
    std::size_t size = 0;
  };

  std::uint32_t version = 1;
  std::string review_type;
  std::optional<std::string> last_updated;
  DisplaySettings display;
  Shared<PageInfo> pages;
  Shared<Category> categories;
  Shared<plenk::Mark> marks;
  Shared<FieldDef> custom_fields;
  Shared<PageScale> page_scales;
  Shared<plenk::Measurement> measurements;
  Shared<std::string> hidden_layers;
  Shared<LayerInfo> layers;
  Shared<plenk::Annotation> annotations;
  Shared<Viewport> viewports;
  std::shared_ptr<const Snapshot> other;
  std::shared_ptr<const KeptKeys> kept;
};

// Page size in PDF points, index 0 = page 1.
using PageSize = std::pair<double, double>;

// The page records of a takeoff for pages of these sizes, as a Document lists them: each page's number and its size
// in pixels at 200 dpi, nothing of what it shows.
std::vector<PageInfo> page_records(const std::vector<PageSize>& sizes);
// The same, with the records of `kept` that carry the guess mark (`PageInfo::guess`) kept at their numbers: the
// mark, what they say the page their records were made on showed, which records the mark holds and what the sheet
// at the number was made of. A record numbered past the pages, or a second one of a number, is not kept.
std::vector<PageInfo> page_records(const std::vector<PageSize>& sizes, const std::vector<PageInfo>& kept);

// How the pages of one version of the drawing's PDF (`from`) were found in the next (`to`), one entry per old page.
struct PageMove {
  sidecar::FileStamp from, to;
  std::vector<pages::Placement> pages;
};

class Document {
 public:
  static constexpr std::size_t kMaxUndo = 200;

  TakeoffData data;
  std::vector<PageSize> page_sizes;
  std::string author;
  std::deque<Snapshot> undo_stack;  // oldest first, at most kMaxUndo after any push_undo
  std::vector<Snapshot> redo_stack;  // oldest first
  std::uint64_t changes = 0;        // raised by every change, undo and redo
  std::uint64_t saved_changes = 0;  // `changes` at the last successful save (set by the owner)
  // Why the owner's last save of this takeoff failed (set by the owner); none once a save succeeded. Whoever
  // answers for the document's changes (an agent's tool results) tells it while it stands.
  std::optional<std::string> save_failure;
  // Different for every document built in this process (a copy keeps it): with `changes` it names one state
  // of one document, also when the owner replaces its document with a new one whose count starts again.
  std::uint64_t serial = 0;
  bool gesture = false;             // a drag is open: edits record no undo step of their own
  // The drawing's files as this takeoff was last read from them or written to them, and the takeoff as it was
  // then: the base against which changes that other programs made meanwhile are merged (set by the owner; see
  // core/sidecar_sync.hpp). No base: nothing was read yet.
  sidecar::DiskVersion disk;
  std::shared_ptr<const TakeoffData> disk_base;
  // Fingerprints of the pages of the PDF that `disk.pdf` names, one per page (a page not read yet is unknown); none
  // while none is known (set by the owner, or when the document follows another program's change of the PDF).
  std::shared_ptr<const pages::Prints> page_prints;
  // What each page of that PDF is made of (`pages::Identity`), read when it was opened; none while not known.
  std::shared_ptr<const pages::Identities> page_ids;
  // How the pages moved each time the document followed another program's change of its PDF, the latest last.
  std::vector<PageMove> page_moves;
  static constexpr std::size_t kMaxPageMoves = 16;

  // Repairs the takeoff, rebuilds its page list from the page sizes (pixels at 200 dpi), keeping the pages marked
  // as holding records kept there on a guess (with no sizes yet, those records alone), and computes every quantity.
  Document(TakeoffData takeoff, std::vector<PageSize> sizes, std::string author_name);

  // One undoable step: records the undo step (unless a gesture is open), applies `change` to
  // the takeoff, then after_change().
  template <class Change>
  void edit(std::string_view label, Change&& change) {
    if (!gesture) push_undo(label);
    std::forward<Change>(change)(data);
    after_change();
  }

  // Records the current takeoff as an undo step and clears the redo history.
  void push_undo(std::string_view label);
  // Recomputes the quantities and raises the change counter.
  void after_change();
  // Opens a gesture with one undo step; does nothing while one is open.
  void begin_gesture(std::string_view label);
  // Goes back one step (and ends any gesture); false when there is nothing to undo. A step that
  // changes nothing any more (see `took_effect`) leaves the takeoff and the change counter as they
  // are; one whose items another program deleted since leaves the history (see `deleted`).
  bool undo();
  // Goes forward one undone step; false when there is nothing to redo. As undo.
  bool redo();
  // Ends the undo and redo history here, for a takeoff that moved onto another version of the drawing's pages:
  // their steps hold the records as the old pages numbered them. `undo_cut` and `redo_cut` remember which lost steps.
  void cut_history();
  // The history ends where the drawing's pages changed under it: undo steps went then (while undo goes back to
  // there), and redo steps that no edit has replaced since.
  bool undo_cut = false;
  bool redo_cut = false;
  // Makes `merged` the takeoff: this takeoff with another program's changes taken in. The undo and
  // redo history stay: from then on each of their steps undoes or redoes its own changes, item by
  // item, on top of what is there, so the other program's changes stay. Raises the change counter.
  TakeoffData take_in(TakeoffData merged);
  // Records (of any kind) whose change the last undo or redo could not make because another program changed them
  // since the step (they keep the other program's version); 0 when it applied whole. A record the step adds or
  // removes whole is left as that program has it, and the step no longer changes it (see `Snapshot::kept_keys`).
  // So is a takeoff item the step would take away that counts or measurements are still under (another program put
  // them there since, or changed the item's own ones): it stays, and they stay under it.
  std::size_t missed = 0;
  // Records the last undo or redo would have changed that another program deleted since the step (marks,
  // measurements, annotations, takeoff items, columns, viewports, page scales, layers, hidden layers): they
  // stay deleted, and the step, moved to the other list, no longer holds them, so that going back
  // through it never brings them back. A step left with nothing of its own to change is dropped from
  // both lists.
  std::size_t deleted = 0;
  // Records the last undo or redo would have put in place (count marks and measurements) under a takeoff item that
  // another program deleted since: they are not put there, and the step, as for `deleted`, no longer holds them.
  std::size_t orphaned = 0;
  // Whether the last undo or redo changed the takeoff: false when another program changed or deleted all that
  // the step would change (see `missed`, `deleted` and `orphaned`).
  bool took_effect = true;
  // The label of the step the last undo or redo went through (also when it was dropped).
  std::string last_step;
  // The current takeoff as an immutable value that other threads may read, sharing the items it has in common
  // with `like` (an earlier one; none: the newest undo step): costs a comparison of the items and a copy of the
  // runs that changed.
  // The value is kept until the takeoff changes: asked again meanwhile it costs nothing, and so do the undo step of
  // the next edit and the next undo or redo (which then only touch the runs of items that differ).
  [[nodiscard]] std::shared_ptr<const Snapshot> share(const Snapshot* like) const;
  // Whether share() costs nothing now: the takeoff did not change since it was last shared.
  [[nodiscard]] bool shared_now() const { return current() != nullptr; }
  // Items held by the undo and redo history, each shared run of items counted once.
  [[nodiscard]] std::size_t history_items() const;

  // Review metadata for a new item: this document's author, created and modified now.
  [[nodiscard]] ItemMeta new_meta() const;
  // The quantity of a measurement on its page under the scale in force at its first point.
  [[nodiscard]] std::optional<Quantity> quantity(const plenk::Measurement& m) const;
  // Refreshes the stored value and unit of every measurement.
  void recompute();

 private:
  // The shape of the takeoff's lists (where each one's items are and how many), which every insertion, deletion and
  // replacement of a list changes.
  using Shape = std::array<std::pair<const void*, std::size_t>, 10>;
  [[nodiscard]] Shape shape() const;
  // The current takeoff as last shared, while the change counter and the lists' shape are as they were then.
  struct Frozen {
    std::shared_ptr<const Snapshot> snapshot;
    std::uint64_t changes = 0;
    Shape shape{};
  };
  mutable Frozen frozen_;
  // The kept value when it is still the current takeoff, else none.
  [[nodiscard]] const std::shared_ptr<const Snapshot>* current() const;
  // Keeps `s` as the current takeoff.
  void keep(std::shared_ptr<const Snapshot> s) const;
  // Refreshes the stored quantities; true when one of them changed.
  bool refresh_quantities();

  // The current takeoff as a step, sharing what it has in common with `like`.
  [[nodiscard]] Snapshot freeze(std::string_view label, const Snapshot* like) const;
  // Makes `step` the current takeoff; returns the replaced takeoff as a step of the same label,
  // sharing what the two have in common, and `step` as the current takeoff (its quantities as stored).
  [[nodiscard]] std::pair<Snapshot, std::shared_ptr<const Snapshot>> exchange(Snapshot step);
  // Moves one step from `from` onto `to`: a plain exchange while the step's other end is the
  // current takeoff, else its changes applied onto the current takeoff.
  template <class From, class To>
  void go(From& from, To& to);
  // Gives every step of `stack` whose other end is implicit (the takeoff next to it) that end.
  template <class Stack>
  void pin(Stack& stack) const;
};

}  // namespace plenk
