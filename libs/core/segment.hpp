#pragma once

namespace plenk {

/// One straight piece of a page's line work, ends in page fractions (from the earlier point of its path to the
/// later one); what the PDF layer reads off a page and what snapping searches.
struct Segment {
    double x1 = 0.0;
    double y1 = 0.0;
    double x2 = 0.0;
    double y2 = 0.0;

    friend bool operator==(const Segment&, const Segment&) = default;
};

}  // namespace plenk
