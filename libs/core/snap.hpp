#pragma once
// Snapping to a page's own line work: a grid over the page's straight segments that finds the
// nearest endpoint, midpoint, crossing or point on a line, and traces chains of connected lines.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/model.hpp"
#include "core/segment.hpp"

namespace plenk {

// Kinds of snap target, in priority order: an earlier kind within the tolerance beats a nearer later one.
enum class SnapKind : std::uint8_t { Endpoint, Midpoint, Intersection, OnSegment };

struct SnapHit {
    double x = 0.0;
    double y = 0.0;
    std::size_t segment = 0;  // for a crossing, the first segment of the pair
    SnapKind kind = SnapKind::OnSegment;

    friend bool operator==(const SnapHit&, const SnapHit&) = default;
};

// Immutable once built; safe to read from several threads at once.
class SnapIndex {
public:
    static constexpr double kCellSize = 1.0 / 64.0;
    static constexpr std::int64_t kMaxCellsPerSegment = 4096;
    static constexpr std::size_t kMaxCrossingCandidates = 200;
    static constexpr int kMaxTraceSteps = 10'000;

    SnapIndex() : SnapIndex({}, 612.0, 792.0) {}
    // Distances are measured with x differences times page_w and y differences times page_h (PDF points).
    SnapIndex(std::vector<Segment> segments, double page_w, double page_h);

    [[nodiscard]] const std::vector<Segment>& segments() const { return segments_; }
    [[nodiscard]] double page_w() const { return page_w_; }
    [[nodiscard]] double page_h() const { return page_h_; }
    [[nodiscard]] bool empty() const { return segments_.empty(); }

    // Ascending, distinct indices of the segments registered in the cells within `radius` (page fraction).
    [[nodiscard]] std::vector<std::uint32_t> near(double x, double y, double radius) const;
    // The best snap target within `tolerance` (scaled units) of (x, y), if any.
    [[nodiscard]] std::optional<SnapHit> nearest(double x, double y, double tolerance) const;
    // The polyline of connected segments through segment `start`; stops at dead ends and junctions.
    [[nodiscard]] std::vector<Point> follow(std::size_t start, double tolerance) const;
    // One direction of `follow`: lengthens `chain` from its last point, marking the segments it takes in `used`.
    void extend(std::vector<Point>& chain, std::vector<bool>& used, double radius, double tolerance) const;

private:
    struct Cell {
        std::int32_t col = 0;
        std::int32_t row = 0;
        friend auto operator<=>(const Cell&, const Cell&) = default;
    };
    struct Window {
        std::int64_t c0, c1, r0, r1;
    };
    // A segment as listed in a grid cell, with the first cell of its range so that a search through several
    // cells can take it once.
    struct Ref {
        std::uint32_t index = 0;
        std::int32_t first_col = 0;
        std::int32_t first_row = 0;
    };
    // A segment with its ends beside its index, so that searches read the cells they visit front to back
    // instead of jumping around the segment list.
    struct Entry {
        Segment s;
        std::uint32_t index = 0;
        std::uint32_t spans = 0;  // nonzero when listed in more than one cell
    };
    // Lists per 64 x 64 grid cell: the page's cells (0 to 64 each way) in a dense table, others sorted.
    template <typename T>
    struct CellTable {
        std::vector<std::uint32_t> dense_offsets;
        std::vector<T> dense_items;
        std::vector<Cell> sparse_cells;
        std::vector<std::uint32_t> sparse_offsets;
        std::vector<T> sparse_items;

        // Calls f(col, row, item) for every listing in the window until f returns false.
        template <typename F>
        void for_each_in(const Window& w, F&& f) const;
    };

    [[nodiscard]] std::optional<Window> window(double x, double y, double radius) const;
    // Calls f(entry) at least once for every registered segment of the window `w` that may come within
    // `tolerance` of (x, y); repeated calls for one segment are possible and harmless to the callers.
    template <typename F>
    void for_each_close(double x, double y, double tolerance, const Window& w, F&& f) const;
    [[nodiscard]] double scaled_distance(double ax, double ay, double bx, double by) const;
    [[nodiscard]] std::pair<double, double> project(const Segment& s, double x, double y) const;

    std::vector<Segment> segments_;
    double page_w_ = 612.0;
    double page_h_ = 792.0;
    // Every segment the grid knows, as the searches define their candidates.
    CellTable<Ref> listed_;
    // Small segments on the page, listed once each in a finer table by the cell of their bounding box's corner;
    // the registered segments that do not fit there are listed with their ends in `rest_`.
    std::vector<std::uint32_t> fine_offsets_;
    std::vector<Entry> fine_items_;
    CellTable<Entry> rest_;
};

namespace snap {

struct Fitted {
    std::vector<Point> points;
    std::vector<double> distances;  // how far each point moved, scaled units; 0 when it stayed
};

// Moves each point onto an endpoint, midpoint or crossing within `tolerance`; other points stay as they are.
[[nodiscard]] Fitted fit_points(const SnapIndex& index, const std::vector<Point>& points, double tolerance);

// The end point b moved so that a-b runs at a multiple of 45 degrees on a page of sx x sy, keeping its projected length.
[[nodiscard]] Point ortho(Point a, Point b, double sx, double sy);

}  // namespace snap
}  // namespace plenk
