/*
 * Finds the drawn segments near a point, snaps the point to their ends, midpoints, crossings or
 * nearest points, and traces chains of joined segments. Coordinates are fractions of the page and
 * tolerances are in page units, so offsets are multiplied by the page size before they are
 * compared. The constructor lists each segment that `range_of` accepts in `listed_`, and once more
 * as an `Entry` in either the finer table or `rest_`. A query first turns its point and radius
 * into a window of coarse cells: `near` and the crossing search read `listed_`, while `nearest`
 * and `extend` read the entries through `for_each_close`. The queries are const and keep their
 * working state in locals or in the vectors passed to them.
 */
#include "core/snap.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>

namespace plenk {
namespace {

constexpr std::int64_t kDenseCells = 65;  // columns and rows 0 to 64: the page, its far edges included
// Two 32-bit cells are less than 2^32 apart, so this reach covers the whole grid from any centre,
// while centre plus or minus reach still fits easily in 64 bits.
constexpr std::int64_t kMaxReach = std::int64_t{1} << 33;  // beyond every 32-bit cell coordinate

// floor(v * 64) as a cell coordinate, saturated to 32 bits; none for NaN.
std::optional<std::int32_t> cell_of(double v) {
    // Converting NaN or an out-of-range double to an integer is undefined, so both are dealt with
    // before the cast. In range, 0.5 gives cell 32, 1.0 gives 64 and -0.01 gives -1.
    if (std::isnan(v)) return std::nullopt;
    const double c = std::floor(v * 64.0);
    if (c <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
        return std::numeric_limits<std::int32_t>::min();
    }
    if (c >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        return std::numeric_limits<std::int32_t>::max();
    }
    return static_cast<std::int32_t>(c);
}

// Columns c0 to c1 and rows r0 to r1, both ends included, with c0 <= c1 and r0 <= r1.
struct Range {
    std::int32_t c0, c1, r0, r1;
};

// The cells covered by a segment's bounding box, or none when it is kept out of the grid.
std::optional<Range> range_of(const Segment& s) {
    auto c0 = cell_of(std::min(s.x1, s.x2));
    auto c1 = cell_of(std::max(s.x1, s.x2));
    auto r0 = cell_of(std::min(s.y1, s.y2));
    auto r1 = cell_of(std::max(s.y1, s.y2));
    // std::min and std::max can return the other argument when one is NaN, so `cell_of` may not
    // have seen it; each coordinate is tested by itself.
    if (std::isnan(s.x1) || std::isnan(s.x2) || std::isnan(s.y1) || std::isnan(s.y2)) return std::nullopt;
    if (!c0 || !c1 || !r0 || !r1) return std::nullopt;
    // Counted in 64 bits, because the difference of two saturated 32-bit cells does not fit in 32.
    const std::int64_t cols = std::int64_t{*c1} - *c0 + 1;
    const std::int64_t rows = std::int64_t{*r1} - *r0 + 1;
    // Each side is tested before the product: two sides of 2^32 cells would overflow even 64 bits.
    if (cols > SnapIndex::kMaxCellsPerSegment || rows > SnapIndex::kMaxCellsPerSegment ||
        cols * rows > SnapIndex::kMaxCellsPerSegment) {
        return std::nullopt;
    }
    return Range{*c0, *c1, *r0, *r1};
}

bool in_dense(std::int64_t col, std::int64_t row) {
    return col >= 0 && col < kDenseCells && row >= 0 && row < kDenseCells;
}

// Row by row, so neighbouring columns are neighbouring slots. The cell must have passed `in_dense`
// or been clamped to it.
std::size_t dense_slot(std::int64_t col, std::int64_t row) { return static_cast<std::size_t>(row * kDenseCells + col); }

// Squared-length pre-check with a little slack, so that the exact test runs only where it can pass.
bool may_be_within(double dx, double dy, double t) {
    // The relative slack absorbs rounding; the tiny constant takes over where t * t is so small
    // that it underflows. The sign of t is lost in the square, so the exact test must still
    // follow.
    const double d2 = dx * dx + dy * dy;
    return d2 <= t * t * (1.0 + 1e-9) + 1e-300;
}

// The finer table: 512 cells across the page each way, for segments spanning at most 4 of them each way.
constexpr std::int64_t kFine = 512;
constexpr std::int64_t kFineSpan = 4;
constexpr std::int64_t kFineCells = kFine + 1;  // the far edges included

// For values that passed `on_page`: they give 0 to 512, so the cast cannot overflow.
std::int64_t fine_of(double v) { return static_cast<std::int64_t>(std::floor(v * static_cast<double>(kFine))); }

// floor(v * 512) clamped into lo..hi, for any v.
std::int64_t fine_clamped(double v, std::int64_t lo, std::int64_t hi) {
    const double c = std::floor(v * static_cast<double>(kFine));
    // Written as a negation so that NaN also ends up at lo.
    if (!(c > static_cast<double>(lo))) return lo;
    if (c >= static_cast<double>(hi)) return hi;
    return static_cast<std::int64_t>(c);
}

bool on_page(double v) { return v >= 0.0 && v <= 1.0; }

// The fine cell of a segment that fits the finer table.
std::optional<std::pair<std::int64_t, std::int64_t>> fine_cell(const Segment& s) {
    // NaN fails `on_page` too, so the casts below see nothing but values from 0 to 1.
    if (!on_page(s.x1) || !on_page(s.x2) || !on_page(s.y1) || !on_page(s.y2)) return std::nullopt;
    const std::int64_t c0 = fine_of(std::min(s.x1, s.x2)), c1 = fine_of(std::max(s.x1, s.x2));
    const std::int64_t r0 = fine_of(std::min(s.y1, s.y2)), r1 = fine_of(std::max(s.y1, s.y2));
    // Queries look back kFineSpan - 1 cells from their own edge, so a longer segment would be
    // missed. From 0.1 to 0.105 covers cells 51 to 53 and fits; from 0.1 to 0.108 covers 51 to 55
    // and does not.
    if (c1 - c0 >= kFineSpan || r1 - r0 >= kFineSpan) return std::nullopt;
    // The lowest column and row, the one cell the segment is listed in.
    return std::pair{c0, r0};
}

// Lists items per grid cell: counts first, then fills, so that each cell's items keep the segments' order.
template <typename Table, typename Selected, typename ItemOf>
void fill_table(Table& table, std::size_t n, Selected&& selected, ItemOf&& item_of) {
    using Item = typename decltype(table.dense_items)::value_type;
    // One slot more than there are cells, so that the items of cell k always run from offset k to
    // offset k + 1.
    table.dense_offsets.assign(static_cast<std::size_t>(kDenseCells * kDenseCells) + 1, 0);
    std::vector<std::pair<std::pair<std::int32_t, std::int32_t>, Item>> sparse;
    for (std::size_t i = 0; i < n; ++i) {
        // `selected` is asked again in the filling pass and must answer the same, or the items
        // would not fit the places counted for them.
        const Range* r = selected(i);
        if (r == nullptr) continue;
        for (std::int64_t row = r->r0; row <= r->r1; ++row) {
            for (std::int64_t col = r->c0; col <= r->c1; ++col) {
                if (in_dense(col, row)) {
                    // Counted one slot ahead, so that the running sum below turns counts into
                    // starting places: counts 2, 0, 3 become offsets 0, 2, 2, 5.
                    ++table.dense_offsets[dense_slot(col, row) + 1];
                } else {
                    sparse.push_back({{static_cast<std::int32_t>(col), static_cast<std::int32_t>(row)}, item_of(i, *r)});
                }
            }
        }
    }
    for (std::size_t k = 1; k < table.dense_offsets.size(); ++k) table.dense_offsets[k] += table.dense_offsets[k - 1];
    table.dense_items.resize(table.dense_offsets.back());
    // A copy of the starting places that moves forward as items are written; `dense_offsets`
    // itself has to stay as it is for the queries.
    std::vector<std::uint32_t> fill(table.dense_offsets.begin(), table.dense_offsets.end() - 1);
    for (std::size_t i = 0; i < n; ++i) {
        const Range* r = selected(i);
        if (r == nullptr) continue;
        // Cells outside the dense square went to `sparse` in the first pass, so the range is cut
        // to the square here.
        const std::int64_t c0 = std::max<std::int64_t>(r->c0, 0), c1 = std::min<std::int64_t>(r->c1, kDenseCells - 1);
        const std::int64_t r0 = std::max<std::int64_t>(r->r0, 0), r1 = std::min<std::int64_t>(r->r1, kDenseCells - 1);
        if (c0 > c1 || r0 > r1) continue;
        const Item item = item_of(i, *r);
        for (std::int64_t row = r0; row <= r1; ++row) {
            for (std::int64_t col = c0; col <= c1; ++col) table.dense_items[fill[dense_slot(col, row)]++] = item;
        }
    }
    // Sorted by column, then row, since lookups search the cells by bisection. The sort is stable
    // to keep the segments' order within a cell.
    std::stable_sort(sparse.begin(), sparse.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    for (std::size_t k = 0; k < sparse.size(); ++k) {
        if (k == 0 || sparse[k].first != sparse[k - 1].first) {
            table.sparse_cells.push_back({sparse[k].first.first, sparse[k].first.second});
            table.sparse_offsets.push_back(static_cast<std::uint32_t>(k));
        }
        table.sparse_items.push_back(sparse[k].second);
    }
    // The closing offset: it ends the last sparse cell's items. With no sparse cells it is the
    // single entry 0.
    table.sparse_offsets.push_back(static_cast<std::uint32_t>(table.sparse_items.size()));
}

}  // namespace

SnapIndex::SnapIndex(std::vector<Segment> segments, double page_w, double page_h)
    : segments_(std::move(segments)), page_w_(page_w), page_h_(page_h) {
    const std::size_t n = segments_.size();
    // The finer table needs real page sizes to turn a tolerance into a number of cells.
    const bool fine = std::isfinite(page_w_) && std::isfinite(page_h_) && page_w_ > 0.0 && page_h_ > 0.0;

    std::vector<Range> ranges(n);
    enum Where : std::uint8_t { Nowhere, Fine, Rest };
    std::vector<std::uint8_t> where(n, Nowhere);
    fine_offsets_.assign(static_cast<std::size_t>(kFineCells * kFineCells) + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        // A segment refused here stays Nowhere and no grid query finds it. It keeps its place in
        // `segments_`, so the indices of the others still match the caller's.
        auto r = range_of(segments_[i]);
        if (!r) continue;
        ranges[i] = *r;
        auto cell = fine ? fine_cell(segments_[i]) : std::nullopt;
        if (cell) {
            where[i] = Fine;
            ++fine_offsets_[static_cast<std::size_t>(cell->second * kFineCells + cell->first) + 1];
        } else {
            where[i] = Rest;
        }
    }

    auto any = [&](std::size_t i) { return where[i] != Nowhere ? &ranges[i] : nullptr; };
    // Takes in the fine segments as well, so `near` and the crossing search need just this one
    // table. Each Ref carries the first cell of its range, by which repeated visits are told
    // apart.
    fill_table(listed_, n, any, [&](std::size_t i, const Range& r) {
        return Ref{static_cast<std::uint32_t>(i), r.c0, r.r0};
    });
    auto rest = [&](std::size_t i) { return where[i] == Rest ? &ranges[i] : nullptr; };
    fill_table(rest_, n, rest, [&](std::size_t i, const Range& r) {
        // The last field marks an entry listed in more than one cell, which a query has to filter
        // for repeats.
        return Entry{segments_[i], static_cast<std::uint32_t>(i), r.c0 != r.c1 || r.r0 != r.r1 ? 1u : 0u};
    });

    for (std::size_t k = 1; k < fine_offsets_.size(); ++k) fine_offsets_[k] += fine_offsets_[k - 1];
    fine_items_.resize(fine_offsets_.back());
    std::vector<std::uint32_t> fill(fine_offsets_.begin(), fine_offsets_.end() - 1);
    for (std::size_t i = 0; i < n; ++i) {
        if (where[i] != Fine) continue;
        // Cannot be empty: the segment was marked Fine because the same call gave a cell before.
        const auto cell = *fine_cell(segments_[i]);
        // The last field is 0 because a fine entry is listed in a single cell and never met twice.
        fine_items_[fill[static_cast<std::size_t>(cell.second * kFineCells + cell.first)]++] =
            Entry{segments_[i], static_cast<std::uint32_t>(i), 0};
    }
}

std::optional<SnapIndex::Window> SnapIndex::window(double x, double y, double radius) const {
    // The radius is a fraction of the page. Rounding up keeps the window wide enough: 1.28 cells
    // give a reach of 2, so around column 32 the window runs from 30 to 34.
    const double reach = std::ceil(radius / kCellSize);
    if (!(reach >= 0.0)) return std::nullopt;  // negative or not a number
    const std::int64_t r = reach >= static_cast<double>(kMaxReach) ? kMaxReach : static_cast<std::int64_t>(reach);
    auto c = cell_of(x);
    auto d = cell_of(y);
    if (!c || !d) return std::nullopt;
    return Window{*c - r, *c + r, *d - r, *d + r};
}

// Calls `f` for each item of each cell in the window, the dense cells first, until `f` returns
// false, which ends the whole visit. An item listed in several of these cells is passed once per
// cell, so callers must filter repeats.
template <typename T>
template <typename F>
void SnapIndex::CellTable<T>::for_each_in(const Window& w, F&& f) const {
    const std::int64_t dc0 = std::max<std::int64_t>(w.c0, 0), dc1 = std::min<std::int64_t>(w.c1, kDenseCells - 1);
    const std::int64_t dr0 = std::max<std::int64_t>(w.r0, 0), dr1 = std::min<std::int64_t>(w.r1, kDenseCells - 1);
    for (std::int64_t row = dr0; row <= dr1; ++row) {
        for (std::int64_t col = dc0; col <= dc1; ++col) {
            const std::size_t slot = dense_slot(col, row);
            const std::uint32_t end = dense_offsets[slot + 1];
            for (std::uint32_t k = dense_offsets[slot]; k < end; ++k) {
                if (!f(col, row, dense_items[k])) return;
            }
        }
    }

    if (sparse_cells.empty()) return;
    auto visit_sparse = [&](std::size_t cell) {
        const Cell c = sparse_cells[cell];
        for (std::uint32_t k = sparse_offsets[cell]; k < sparse_offsets[cell + 1]; ++k) {
            if (!f(std::int64_t{c.col}, std::int64_t{c.row}, sparse_items[k])) return false;
        }
        return true;
    };
    const std::int64_t cols = w.c1 - w.c0 + 1;
    const std::int64_t rows = w.r1 - w.r0 + 1;
    // Probing pays when the window has fewer cells than are occupied, for instance 25 against 100.
    // The limit of 64 on each side comes first and keeps the product from overflowing.
    if (cols <= 64 && rows <= 64 && static_cast<std::size_t>(cols * rows) < sparse_cells.size()) {
        for (std::int64_t row = w.r0; row <= w.r1; ++row) {
            for (std::int64_t col = w.c0; col <= w.c1; ++col) {
                if (in_dense(col, row)) continue;
                // A window around a saturated cell can reach past 32 bits; the casts below would
                // then give some other cell's key.
                if (col < std::numeric_limits<std::int32_t>::min() || col > std::numeric_limits<std::int32_t>::max() ||
                    row < std::numeric_limits<std::int32_t>::min() || row > std::numeric_limits<std::int32_t>::max()) {
                    continue;
                }
                const Cell key{static_cast<std::int32_t>(col), static_cast<std::int32_t>(row)};
                auto it = std::lower_bound(sparse_cells.begin(), sparse_cells.end(), key);
                if (it != sparse_cells.end() && *it == key &&
                    !visit_sparse(static_cast<std::size_t>(it - sparse_cells.begin()))) {
                    return;
                }
            }
        }
    } else {
        // A wide window: scanning the occupied cells costs less than probing every cell of the window.
        for (std::size_t cell = 0; cell < sparse_cells.size(); ++cell) {
            const Cell c = sparse_cells[cell];
            if (c.col >= w.c0 && c.col <= w.c1 && c.row >= w.r0 && c.row <= w.r1 && !visit_sparse(cell)) return;
        }
    }
}

// Passes each segment that may lie within the tolerance to `f` once: the fine ones from their own
// table, the others from `rest_`. It is a coarse choice with no early stop, so `f` has to test the
// distance itself.
template <typename F>
void SnapIndex::for_each_close(double x, double y, double tolerance, const Window& w, F&& f) const {
    if (!fine_items_.empty()) {
        // Every point within the tolerance lies within tolerance / page size of (x, y) on each axis (one cell of
        // margin for rounding); a segment is listed at its corner cell and reaches at most kFineSpan - 1 further.
        const double dx = tolerance / page_w_;
        const double dy = tolerance / page_h_;
        // At x = 0.5 with a tolerance of 5 on a page 1000 wide, the span 0.495 to 0.505 is cells
        // 253 to 258, widened to 249 to 259. The clamps keep c0 at 508 or less and c1 at 0 or
        // more, so the offsets below are valid wherever the point lies.
        const std::int64_t c0 = fine_clamped(x - dx, -kFineSpan, kFine) - 1 - (kFineSpan - 1);
        const std::int64_t c1 = fine_clamped(x + dx, -1, kFine + 1) + 1;
        const std::int64_t r0 = fine_clamped(y - dy, -kFineSpan, kFine) - 1 - (kFineSpan - 1);
        const std::int64_t r1 = fine_clamped(y + dy, -1, kFine + 1) + 1;
        for (std::int64_t row = std::max<std::int64_t>(r0, 0); row <= std::min(r1, kFine); ++row) {
            const std::size_t base = static_cast<std::size_t>(row * kFineCells);
            // The cells of a row are adjacent in the table, so the whole span of columns is one
            // unbroken run of items.
            const std::uint32_t begin = fine_offsets_[base + static_cast<std::size_t>(std::max<std::int64_t>(c0, 0))];
            const std::uint32_t end = fine_offsets_[base + static_cast<std::size_t>(std::min(c1, kFine)) + 1];
            for (std::uint32_t k = begin; k < end; ++k) f(fine_items_[k]);
        }
    }
    rest_.for_each_in(w, [&](std::int64_t col, std::int64_t row, const Entry& e) {
        if (e.spans) {
            const std::int64_t first_col = *cell_of(std::min(e.s.x1, e.s.x2));
            const std::int64_t first_row = *cell_of(std::min(e.s.y1, e.s.y2));
            // Taken in the first of its cells inside the window. A segment in columns 3 to 6 seen
            // through a window from 5 to 9 is met at 5 and 6 and taken at 5.
            if (std::max(first_col, w.c0) != col || std::max(first_row, w.r0) != row) return true;
        }
        f(e);
        return true;
    });
}

double SnapIndex::scaled_distance(double ax, double ay, double bx, double by) const {
    return std::hypot((ax - bx) * page_w_, (ay - by) * page_h_);
}

// The point of the segment nearest to (x, y) in scaled space; a segment of zero length gives its first end.
std::pair<double, double> SnapIndex::project(const Segment& s, double x, double y) const {
    const double dx = (s.x2 - s.x1) * page_w_;
    const double dy = (s.y2 - s.y1) * page_h_;
    const double len2 = dx * dx + dy * dy;
    double t = 0.0;
    // Clamping keeps the point on the segment instead of on its endless line. On a 200 by 100
    // page, (0.25, 0.5) against the segment from (0, 0) to (1, 0) gives t = 50 * 200 / 40000 =
    // 0.25.
    if (len2 > 0.0) t = std::clamp((((x - s.x1) * page_w_) * dx + ((y - s.y1) * page_h_) * dy) / len2, 0.0, 1.0);
    // Infinite lengths can make the quotient NaN, which std::clamp lets through.
    if (std::isnan(t)) t = 0.0;
    return {s.x1 + t * (s.x2 - s.x1), s.y1 + t * (s.y2 - s.y1)};
}

// Gives the segments whose cells touch the window, a wider set than those truly within the radius,
// since no distance is measured. The indices come back ascending, each once.
std::vector<std::uint32_t> SnapIndex::near(double x, double y, double radius) const {
    std::vector<std::uint32_t> out;
    auto w = window(x, y, radius);
    if (!w) return out;
    listed_.for_each_in(*w, [&](std::int64_t col, std::int64_t row, const Ref& r) {
        // A segment is listed in every cell of its range: take it in the first of those inside the window.
        if (std::max<std::int64_t>(r.first_col, w->c0) == col && std::max<std::int64_t>(r.first_row, w->r0) == row) {
            out.push_back(r.index);
        }
        return true;
    });
    std::sort(out.begin(), out.end());
    return out;
}

std::optional<SnapHit> SnapIndex::nearest(double x, double y, double tolerance) const {
    // Dividing by the shorter side gives the larger fraction, so the window covers the tolerance
    // on both axes.
    auto w = window(x, y, tolerance / std::min(page_w_, page_h_));
    if (!w) return std::nullopt;

    // Candidates are visited in no particular order; ranking by (kind, distance, segment, point) picks the
    // same target as visiting them in ascending order and keeping the first of equals.
    constexpr int kNone = 4;
    int best_kind = kNone;
    SnapHit best_hit;
    double best_dist = 0.0;
    int best_point = 0;  // 0 first endpoint, 1 second endpoint, 2 midpoint, 3 nearest point
    // Squared distances beyond these limits cannot count (with a little slack for the exact test):
    // within the tolerance for a better kind, or no farther than the best for its own kind.
    const double within2 = tolerance * tolerance * (1.0 + 1e-9) + 1e-300;
    double same2 = within2;
    // A worse kind gets -1, which no squared distance can meet.
    auto limit2 = [&](int kind) { return kind < best_kind ? within2 : kind == best_kind ? same2 : -1.0; };

    // Compares distances within one kind only; `try_point` has already turned worse kinds away, so
    // a direct call could let one replace a better hit. Equal distances go to the lower segment,
    // then to the lower point number, whatever order the tables are visited in.
    auto offer = [&](double px, double py, std::uint32_t seg, int kind, int point) {
        const double d = scaled_distance(px, py, x, y);
        if (!(d <= tolerance)) return;
        if (kind == best_kind) {
            if (d > best_dist) return;
            if (d == best_dist && (seg > best_hit.segment || (seg == best_hit.segment && point >= best_point))) return;
        }
        best_kind = kind;
        best_hit = SnapHit{px, py, seg, static_cast<SnapKind>(kind)};
        best_dist = d;
        best_point = point;
        // Kept slightly above the best distance, so that exact ties still reach `offer` and are
        // settled by its rule.
        same2 = std::min(within2, d * d * (1.0 + 1e-9) + 1e-300);
    };
    auto try_point = [&](double px, double py, std::uint32_t seg, int kind, int point) {
        const double ex = (px - x) * page_w_;
        const double ey = (py - y) * page_h_;
        if (ex * ex + ey * ey <= limit2(kind)) offer(px, py, seg, kind, point);
    };

    constexpr int kEnd = static_cast<int>(SnapKind::Endpoint);
    constexpr int kMid = static_cast<int>(SnapKind::Midpoint);
    constexpr int kCross = static_cast<int>(SnapKind::Intersection);
    constexpr int kOn = static_cast<int>(SnapKind::OnSegment);

    for_each_close(x, y, tolerance, *w, [&](const Entry& e) {
        const Segment& s = e.s;
        const std::uint32_t i = e.index;
        try_point(s.x1, s.y1, i, kEnd, 0);
        try_point(s.x2, s.y2, i, kEnd, 1);
        if (best_kind == kEnd) return;  // nothing later can beat an endpoint
        try_point((s.x1 + s.x2) / 2.0, (s.y1 + s.y2) / 2.0, i, kMid, 2);
        if (best_kind == kMid) return;  // nor a crossing or a point on a line a midpoint
        const auto [px, py] = project(s, x, y);
        try_point(px, py, i, kOn, 3);
    });

    // Crossings, only when the window holds at most 200 candidates and no endpoint or midpoint won already.
    if (best_kind < kCross) return best_hit;
    std::array<std::uint32_t, kMaxCrossingCandidates> touching{};  // candidates whose line passes within the tolerance
    std::size_t candidates = 0;
    std::size_t touching_count = 0;
    bool too_many = false;
    listed_.for_each_in(*w, [&](std::int64_t col, std::int64_t row, const Ref& r) {
        if (std::max<std::int64_t>(r.first_col, w->c0) != col || std::max<std::int64_t>(r.first_row, w->r0) != row) {
            return true;
        }
        // The count covers every segment in the window, touching or not, and is checked before the
        // write below, so `touching` cannot overflow.
        if (++candidates > kMaxCrossingCandidates) {
            too_many = true;
            return false;
        }
        const auto [px, py] = project(segments_[r.index], x, y);
        // A crossing within the tolerance lies on both segments, so each of them must pass this
        // test by itself. The slack is wider than elsewhere because the crossing is computed by
        // another formula with its own rounding.
        if (may_be_within((px - x) * page_w_, (py - y) * page_h_, tolerance * (1.0 + 1e-6) + 1e-9)) {
            touching[touching_count++] = r.index;
        }
        return true;
    });
    // Past the limit the list is cut short at a point that depends on the visiting order, so
    // crossings are left out altogether and an earlier hit on a line stands.
    if (!too_many) {
        // Ascending order makes the hit name the lower segment of its pair, and lets the earliest
        // pair win a tie.
        std::sort(touching.begin(), touching.begin() + static_cast<std::ptrdiff_t>(touching_count));
        for (std::size_t a = 0; a < touching_count; ++a) {
            const Segment& p = segments_[touching[a]];
            for (std::size_t b = a + 1; b < touching_count; ++b) {
                const Segment& q = segments_[touching[b]];
                // Page fractions serve here, since scaling the axes does not move a crossing along
                // its segments. For p from (0, 0.5) to (1, 0.5) and q from (0.25, 0) to (0.25, 1),
                // d = 1, t1 = 0.25 and t2 = 0.5, so they cross at (0.25, 0.5).
                const double d = (p.x1 - p.x2) * (q.y1 - q.y2) - (p.y1 - p.y2) * (q.x1 - q.x2);
                // Leaves out parallel pairs, segments of zero length and NaN, all of which would
                // spoil the divisions.
                if (!(std::abs(d) >= 1e-15)) continue;
                const double t1 = ((p.x1 - q.x1) * (q.y1 - q.y2) - (p.y1 - q.y1) * (q.x1 - q.x2)) / d;
                const double t2 = -((p.x1 - p.x2) * (p.y1 - q.y1) - (p.y1 - p.y2) * (p.x1 - q.x1)) / d;
                // Both must lie between 0 and 1, ends included; otherwise just the endless lines
                // cross.
                if (!(t1 >= 0.0 && t1 <= 1.0 && t2 >= 0.0 && t2 <= 1.0)) continue;
                const double cx = p.x1 + t1 * (p.x2 - p.x1);
                const double cy = p.y1 + t1 * (p.y2 - p.y1);
                const double dist = scaled_distance(cx, cy, x, y);
                if (!(dist <= tolerance)) continue;
                // Pairs come in candidate order, so only a strictly nearer crossing replaces an earlier one.
                if (best_kind > kCross || dist < best_dist) {
                    best_kind = kCross;
                    best_hit = SnapHit{cx, cy, touching[a], SnapKind::Intersection};
                    best_dist = dist;
                }
            }
        }
    }

    if (best_kind == kNone) return std::nullopt;
    return best_hit;
}

// Lengthens `chain` from its last point while exactly one unused segment has an end within the
// tolerance. `used` needs a flag for each segment, and the caller must have set the starting one,
// or the trace could run straight back along it.
void SnapIndex::extend(std::vector<Point>& chain, std::vector<bool>& used, double radius, double tolerance) const {
    if (chain.empty() || used.size() < segments_.size()) return;
    for (int step = 0; step < kMaxTraceSteps; ++step) {
        const Point e = chain.back();
        auto w = window(e.x, e.y, radius);
        if (!w) return;
        std::uint32_t match = 0;
        Point next{};
        int matches = 0;
        for_each_close(e.x, e.y, tolerance, *w, [&](const Entry& en) {
            if (matches > 1 || used[en.index] || (matches == 1 && match == en.index)) return;
            const Segment& s = en.s;
            // A matching first end leads on to the second end, and the other way round below. The
            // near end is not added, so a small gap is bridged. The else keeps a segment with both
            // ends in reach from counting as two.
            if (may_be_within((s.x1 - e.x) * page_w_, (s.y1 - e.y) * page_h_, tolerance) &&
                scaled_distance(s.x1, s.y1, e.x, e.y) <= tolerance) {
                ++matches;
                match = en.index;
                next = Point{s.x2, s.y2};
            } else if (may_be_within((s.x2 - e.x) * page_w_, (s.y2 - e.y) * page_h_, tolerance) &&
                       scaled_distance(s.x2, s.y2, e.x, e.y) <= tolerance) {
                ++matches;
                match = en.index;
                next = Point{s.x1, s.y1};
            }
        });
        if (matches != 1) return;  // a dead end, or a junction where the trace would have to guess
        // Marked so that it cannot be walked again; this also ends the trace once a closed loop is
        // complete.
        used[match] = true;
        chain.push_back(next);
    }
}

std::vector<Point> SnapIndex::follow(std::size_t start, double tolerance) const {
    if (start >= segments_.size()) return {};
    std::vector<bool> used(segments_.size(), false);
    used[start] = true;
    const Segment& s = segments_[start];
    const Point a{s.x1, s.y1};
    const Point b{s.x2, s.y2};
    const double radius = tolerance / std::min(page_w_, page_h_);

    std::vector<Point> forward{a, b};
    extend(forward, used, radius, tolerance);
    std::vector<Point> backward{b, a};
    // Shares `used` with the forward trace, so a loop already walked in full is not added a second
    // time.
    extend(backward, used, radius, tolerance);

    std::vector<Point> out;
    out.reserve(backward.size() - 2 + forward.size());
    // The last two of the reversed points are a and b, which `forward` begins with. Backward b, a,
    // p, q and forward a, b, c give q, p, a, b, c.
    out.insert(out.end(), backward.rbegin(), backward.rend() - 2);
    out.insert(out.end(), forward.begin(), forward.end());
    return out;
}

namespace snap {

// Fits each point by itself and keeps both lists as long as `points`, in the same order. A
// distance of 0 stands for a point left alone as well as for one already in place.
Fitted fit_points(const SnapIndex& index, const std::vector<Point>& points, double tolerance) {
    Fitted out;
    out.points.reserve(points.size());
    out.distances.reserve(points.size());
    for (const Point& p : points) {
        auto hit = index.nearest(p.x, p.y, tolerance);
        // A hit on a line is refused because it would slide the point to an arbitrary place along
        // it instead of to a definite one.
        if (hit && hit->kind != SnapKind::OnSegment) {
            out.points.push_back(Point{hit->x, hit->y});
            out.distances.push_back(std::hypot((hit->x - p.x) * index.page_w(), (hit->y - p.y) * index.page_h()));
        } else {
            out.points.push_back(p);
            out.distances.push_back(0.0);
        }
    }
    return out;
}

// Turns b around a to the nearest multiple of 45 degrees, measured in scaled space so that angles
// are true on a page that is not square. Both scales are divided by and must not be zero.
Point ortho(Point a, Point b, double sx, double sy) {
    const double dx = (b.x - a.x) * sx;
    const double dy = (b.y - a.y) * sy;
    if (std::hypot(dx, dy) == 0.0) return b;
    constexpr double step = std::numbers::pi / 4.0;
    const double theta = std::round(std::atan2(dy, dx) / step) * step;
    const double c = std::cos(theta);
    const double s = std::sin(theta);
    // The length of b's offset along the chosen direction, which gives the point of that line
    // nearest to b. Scaled offsets 30 and 20 lie at 33.7 degrees, round to 45, and with a length
    // of 35.36 become 25 and 25.
    const double len = dx * c + dy * s;
    return Point{a.x + c * len / sx, a.y + s * len / sy};
}

}  // namespace snap
}  // namespace plenk
