/*
 * Moves the page-bound records of a takeoff along with page edits and reads typed page lists. Each
 * kind of edit (shift, range, deletion, new order) is a mapping with its own `moved` overload, and
 * the `remap_pages` overloads hand that to one shared template that renumbers or drops the
 * records. Turning works on page fractions, so it needs no page sizes. Removing records on pages a
 * PDF lacks builds its message first, because the names in it depend on the full lists. Appending
 * settles the categories before the items, since items are rewritten through the resulting id map.
 */
#include "core/pages.hpp"

#include "core/utf8.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/numbering.hpp"
#include "core/time.hpp"

namespace plenk::pages {

namespace {

// Keeps the records whose page the mapping knows, renumbered, in their order; drops the rest. One pass, in place.
template <class T, class Map>
void remap_list(std::vector<T>& list, const Map& map) {
    // `kept` is the slot for the next survivor and never runs ahead of `i`, so no unread record is
    // overwritten. With records on pages 1, 2 and 3 and page 2 deleted, the third record moves to
    // slot 1 and the tail from slot 2 is erased.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        auto to = map(list[i].page);
        if (!to) continue;
        list[i].page = *to;
        // Until the first record is dropped both indexes are equal, and moving a record onto
        // itself could empty its strings.
        if (kept != i) list[kept] = std::move(list[i]);
        ++kept;
    }
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(kept), list.end());
}

// Asks `map` for the new number of each old page; an empty answer means the page is gone.
// Categories belong to no page, so they skip `remap_list` and at most lose their legend region.
template <class Map>
void remap_with(TakeoffData& data, const Map& map) {
    remap_list(data.marks, map);
    remap_list(data.measurements, map);
    remap_list(data.annotations, map);
    remap_list(data.page_scales, map);
    remap_list(data.viewports, map);
    // The scale inside a viewport has a page number of its own. It is copied from the viewport
    // after that was renumbered, so the two agree and the mapping is not applied twice.
    for (auto& vp : data.viewports) vp.scale.page = vp.page;
    for (auto& cat : data.categories) {
        if (!cat.legend_region) continue;
        if (auto to = map(cat.legend_region->page)) {
            cat.legend_region->page = *to;
        } else {
            cat.legend_region.reset();
        }
    }
}

// One clockwise quarter-turn count (1..3) applied to a point in page fractions.
Point turn(Point p, std::uint32_t q) {
    // Fractions run from the top left corner with y downwards. One turn takes (0.2, 0.1) to (0.9,
    // 0.2), and three turns take that back to (0.2, 0.1).
    switch (q) {
        case 1: return {1.0 - p.y, p.x};
        case 2: return {1.0 - p.x, 1.0 - p.y};
        case 3: return {p.y, 1.0 - p.x};
        default: return p;
    }
}

// Turns two opposite corners and rebuilds the rectangle from them, since after a turn another
// corner is the top left one. For x 0.1, y 0.2, w 0.3, h 0.1 and one turn the corners land on
// (0.8, 0.1) and (0.7, 0.4), giving x 0.7, y 0.1, w 0.1, h 0.3.
template <class R>
void turn_rect(R& r, std::uint32_t q) {
    Point a = turn({r.x, r.y}, q);
    Point b = turn({r.x + r.w, r.y + r.h}, q);
    r.x = std::min(a.x, b.x);
    r.y = std::min(a.y, b.y);
    r.w = std::abs(a.x - b.x);
    r.h = std::abs(a.y - b.y);
}

void turn_points(std::vector<Point>& points, std::uint32_t q) {
    for (auto& p : points) p = turn(p, q);
}

// An unsigned 32-bit decimal: digits only, one optional leading '+', no overflow.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
    // One sign is taken off; a second one fails as a non-digit below, and a lone "+" fails as
    // empty.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so `v` stays far below the 64-bit limit however long the input
        // is. 4294967295 passes, 4294967296 does not.
        if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

}  // namespace

// The map has one slot more than there are pages, so a page number is its own index. Five pages
// without 2 and 4 give 1 to 1, 3 to 2 and 5 to 3.
DeleteMap delete_map(std::uint32_t count, const std::set<std::uint32_t>& deleted) {
    DeleteMap map(static_cast<std::size_t>(count) + 1);
    std::uint32_t next = 1;
    // With the largest possible `count`, `p <= count` would hold forever; the test for 0 stops the
    // loop when `p` wraps around.
    for (std::uint32_t p = 1; p <= count && p != 0; ++p) {
        if (deleted.contains(p)) continue;
        map[p] = next++;
    }
    return map;
}

ReorderMap reorder_map(const std::vector<std::uint32_t>& order) {
    ReorderMap map;
    std::uint32_t k = 0;
    for (auto page : order) {
        // Counts repeated pages as well, while `try_emplace` leaves their first entry alone: the
        // order 3, 1, 3, 2 maps 3 to 1, 1 to 2 and 2 to 4.
        ++k;
        map.try_emplace(page, k);
    }
    return map;
}

// The wrap-around lets an unsigned `delta` move pages down: with `first` 5 and `delta` 0xFFFFFFFE,
// page 5 becomes 3 and page 4 stays.
std::optional<std::uint32_t> moved(Shift m, std::uint32_t p) {
    return p < m.first ? p : static_cast<std::uint32_t>(p + m.delta);
}

// For 4 to 6, page 4 becomes 1, page 6 becomes 3 and page 7 is gone. The upper bound is inclusive,
// so a default Range (1 to 0) holds no page.
std::optional<std::uint32_t> moved(Range m, std::uint32_t p) {
    if (p < m.first || p > m.last) return std::nullopt;
    return p - m.first + 1;
}

// A page past the end of the map counts as gone, and page 0 finds the empty slot at the front.
std::optional<std::uint32_t> moved(const DeleteMap& m, std::uint32_t p) { return p < m.size() ? m[p] : std::nullopt; }

std::optional<std::uint32_t> moved(const ReorderMap& m, std::uint32_t p) {
    auto it = m.find(p);
    if (it == m.end()) return std::nullopt;
    return it->second;
}

void remap_pages(TakeoffData& data, Shift m) {
    remap_with(data, [m](std::uint32_t p) { return moved(m, p); });
}

void remap_pages(TakeoffData& data, Range m) {
    remap_with(data, [m](std::uint32_t p) { return moved(m, p); });
}

// The map is captured by reference to spare a copy; the lambda does not outlive the call.
void remap_pages(TakeoffData& data, const DeleteMap& m) {
    remap_with(data, [&m](std::uint32_t p) { return moved(m, p); });
}

void remap_pages(TakeoffData& data, const ReorderMap& m) {
    remap_with(data, [&m](std::uint32_t p) { return moved(m, p); });
}

// Legend regions are not looked at, so a page that holds nothing but a legend is not in the set,
// although `missing_pages_text` does report such a region.
std::set<std::uint32_t> held_pages(const TakeoffData& data) {
    std::set<std::uint32_t> held;
    for (const auto& m : data.marks) held.insert(m.page);
    for (const auto& m : data.measurements) held.insert(m.page);
    for (const auto& a : data.annotations) held.insert(a.page);
    for (const auto& v : data.viewports) held.insert(v.page);
    for (const auto& s : data.page_scales) held.insert(s.page);
    return held;
}

std::map<std::uint32_t, std::vector<std::string>> ids_by_page(const TakeoffData& data) {
    std::map<std::uint32_t, std::vector<std::string>> out;
    const auto note = [&](const auto& list) {
        for (const auto& x : list) out[x.page].push_back(x.id);
    };
    // The order of these calls fixes the order of ids within a page: marks, measurements,
    // annotations, then viewports. A page without such records has no entry.
    note(data.marks);
    note(data.measurements);
    note(data.annotations);
    note(data.viewports);
    return out;
}

std::string missing_pages_text(const TakeoffData& data, std::uint32_t count, std::string_view pdf_name) {
    const auto missing = [count](std::uint32_t page) { return page == 0 || page > count; };
    // Leaves early when nothing is missing, before any numbering is done. It also guarantees that
    // at least one total below is above zero, which `kinds.front()` relies on.
    const bool any = std::ranges::any_of(data.marks, [&](const Mark& m) { return missing(m.page); }) ||
                     std::ranges::any_of(data.measurements, [&](const Measurement& m) { return missing(m.page); }) ||
                     std::ranges::any_of(data.annotations, [&](const Annotation& a) { return missing(a.page); }) ||
                     std::ranges::any_of(data.page_scales, [&](const PageScale& s) { return missing(s.page); }) ||
                     std::ranges::any_of(data.viewports, [&](const Viewport& v) { return missing(v.page); }) ||
                     std::ranges::any_of(data.categories, [&](const Category& c) {
                         return c.legend_region && missing(c.legend_region->page);
                     });
    if (!any) return {};

    // Numbered as the markups list numbers them, before anything is taken out.
    const auto mark_numbers = numbering::mark_seq(data.marks);
    const auto measurement_numbers = numbering::measurement_seq(data.measurements);
    const auto number = [](const numbering::Numbers& numbers, const std::string& id) {
        const auto it = numbers.find(id);
        return it == numbers.end() ? 0u : it->second;
    };
    // Null for an item without a category and for an id that no category has; the callers then
    // fall back to a general name such as "Count" or "Length".
    const auto category_name = [&data](const std::optional<std::string>& id) -> const std::string* {
        const Category* c = id ? data.category(*id) : nullptr;
        return c ? &c->name : nullptr;
    };
    struct OnPage {
        std::vector<std::string> named;  // marks, measurements and legends, by name
        std::size_t markups = 0, scales = 0, viewports = 0;
    };
    // Ordered by page number, so the message lists pages ascending, with page 0 first.
    std::map<std::uint32_t, OnPage> by_page;
    // `items` adds up marks, measurements and annotations, while the page details name the first
    // two and merely count annotations as markups.
    std::size_t items = 0, scales = 0, viewports = 0, legends = 0;
    for (const Mark& m : data.marks) {
        if (!missing(m.page)) continue;
        const std::string* name = category_name(m.category_id);
        by_page[m.page].named.push_back(fmt::format("{} {}", name ? *name : "Count", number(mark_numbers, m.id)));
        ++items;
    }
    for (const Measurement& m : data.measurements) {
        if (!missing(m.page)) continue;
        const std::string* name = category_name(m.category_id);
        // The type is tested before `closed`, which only separates a perimeter from a length; a
        // closed area is still called "Area".
        const char* kind = m.type == MeasurementType::Area    ? "Area"
                           : m.type == MeasurementType::Angle ? "Angle"
                           : m.closed                         ? "Perimeter"
                                                              : "Length";
        by_page[m.page].named.push_back(
            fmt::format("{} {}", name ? *name : std::string(kind), number(measurement_numbers, m.id)));
        ++items;
    }
    for (const Annotation& a : data.annotations) {
        if (!missing(a.page)) continue;
        ++by_page[a.page].markups;
        ++items;
    }
    for (const PageScale& s : data.page_scales) {
        if (!missing(s.page)) continue;
        ++by_page[s.page].scales;
        ++scales;
    }
    for (const Viewport& v : data.viewports) {
        if (!missing(v.page)) continue;
        ++by_page[v.page].viewports;
        ++viewports;
    }
    for (const Category& c : data.categories) {
        if (!c.legend_region || !missing(c.legend_region->page)) continue;
        by_page[c.legend_region->page].named.push_back(fmt::format("the legend of {}", c.name));
        ++legends;
    }

    const auto counted = [](std::size_t n, const char* one, const char* many) {
        return fmt::format("{} {}", n, n == 1 ? one : many);
    };
    std::vector<std::string> kinds;
    if (items > 0) kinds.push_back(counted(items, "item", "items"));
    if (scales > 0) kinds.push_back(counted(scales, "page scale", "page scales"));
    if (viewports > 0) kinds.push_back(counted(viewports, "viewport", "viewports"));
    if (legends > 0) kinds.push_back(counted(legends, "legend region", "legend regions"));
    std::string what = kinds.front();
    // Commas between the kinds and "and" before the last: "3 items, 1 page scale and 2 viewports".
    for (std::size_t k = 1; k < kinds.size(); ++k) what += (k + 1 == kinds.size() ? " and " : ", ") + kinds[k];
    std::string text = fmt::format("{} on pages {} lacks (it has {})", what, pdf_name,
                                   counted(count, "page", "pages"));
    // Names told at most; the rest are counted.
    constexpr std::size_t kNamed = 20;
    // Both counters run across all pages. With 15 marks on page 13 and 10 on page 14, all 15 and
    // then 5 are named, and the text ends in "and 5 more".
    std::size_t told = 0, untold = 0;
    bool first = true;
    for (const auto& [page, on] : by_page) {
        std::vector<std::string> parts;
        for (const std::string& name : on.named) {
            if (told < kNamed) {
                parts.push_back(name);
                ++told;
            } else {
                ++untold;
            }
        }
        if (on.markups > 0) parts.push_back(counted(on.markups, "markup", "markups"));
        if (on.scales > 0) parts.push_back(counted(on.scales, "page scale", "page scales"));
        if (on.viewports > 0) parts.push_back(counted(on.viewports, "viewport", "viewports"));
        // A page whose names all fell past the limit and that has nothing else to count gets no
        // entry; its names are still in `untold`.
        if (parts.empty()) continue;
        text += fmt::format("{} page {}: {}", first ? ":" : ";", page, fmt::join(parts, ", "));
        first = false;
    }
    if (untold > 0) text += fmt::format("; and {} more", untold);
    return text;
}

std::string leave_out_missing_pages(TakeoffData& data, std::uint32_t count, std::string_view pdf_name) {
    // Must come before the erasing: afterwards the records would be gone and the remaining ones
    // numbered differently. An empty text means nothing is missing, so `data` is left untouched.
    std::string text = missing_pages_text(data, count, pdf_name);
    if (text.empty()) return text;
    const auto missing = [count](std::uint32_t page) { return page == 0 || page > count; };
    for (Category& c : data.categories) {
        if (c.legend_region && missing(c.legend_region->page)) c.legend_region.reset();
    }
    std::erase_if(data.marks, [&](const Mark& m) { return missing(m.page); });
    std::erase_if(data.measurements, [&](const Measurement& m) { return missing(m.page); });
    std::erase_if(data.annotations, [&](const Annotation& a) { return missing(a.page); });
    std::erase_if(data.page_scales, [&](const PageScale& s) { return missing(s.page); });
    std::erase_if(data.viewports, [&](const Viewport& v) { return missing(v.page); });
    return text;
}

void rotate_page_items(TakeoffData& data, std::uint32_t page, std::uint32_t turns) {
    // Keeps the turns modulo 4: 5 acts as 1, and a wrapped -1 acts as 3, one turn
    // counter-clockwise.
    const std::uint32_t q = turns & 3u;
    if (q == 0) return;
    for (auto& m : data.marks) {
        if (m.page == page) turn_rect(m, q);
    }
    for (auto& m : data.measurements) {
        if (m.page != page) continue;
        turn_points(m.points, q);
        // Cutouts have their own point lists and must turn with the outline, or the holes would no
        // longer lie where they were in the shape.
        for (auto& ring : m.cutouts) turn_points(ring, q);
    }
    for (auto& a : data.annotations) {
        if (a.page == page) turn_points(a.points, q);
    }
    for (auto& s : data.page_scales) {
        if (s.page != page) continue;
        // The two points of the scale are page fractions as well and turn with the sheet; its
        // other fields are left as they are.
        s.p1 = turn(s.p1, q);
        s.p2 = turn(s.p2, q);
    }
    for (auto& v : data.viewports) {
        if (v.page != page) continue;
        turn_rect(v, q);
        v.scale.p1 = turn(v.scale.p1, q);
        v.scale.p2 = turn(v.scale.p2, q);
    }
}

void append_takeoff(TakeoffData& dst, const TakeoffData& src, std::uint32_t offset) {
    // Appending a takeoff to itself reads from a copy: the lists grow while they are read.
    if (&dst == &src) {
        const TakeoffData copy = src;
        append_takeoff(dst, copy, offset);
        return;
    }
    // Categories: an exact name match reuses the destination's category; anything else is copied, with a fresh id
    // when its id is taken.
    std::unordered_map<std::string, std::string> by_name;
    std::unordered_set<std::string> category_ids;
    for (const auto& c : dst.categories) {
        // Where several destination categories share a name, the first one receives the appended
        // items.
        by_name.try_emplace(c.name, c.id);
        category_ids.insert(c.id);
    }
    std::unordered_map<std::string, std::string> category_map;
    for (const auto& c : src.categories) {
        if (auto it = by_name.find(c.name); it != by_name.end()) {
            // The destination's category is used as it stands; nothing else of the source
            // category, its legend region included, is carried over.
            category_map.insert_or_assign(c.id, it->second);
            continue;
        }
        Category copy = c;
        // Without a fresh id, a source "Doors" with id c1 would merge with an unrelated
        // destination "Windows" that also has c1. `category_map` records the new id, so the items
        // of "Doors" follow it.
        if (category_ids.contains(copy.id)) copy.id = new_id("c");
        if (copy.legend_region) copy.legend_region->page += offset;
        category_map.insert_or_assign(c.id, copy.id);
        // Registering the copy lets a later source category of the same name map to it and not be
        // added a second time.
        by_name.try_emplace(copy.name, copy.id);
        category_ids.insert(copy.id);
        dst.categories.push_back(std::move(copy));
    }

    // Items share one id space.
    std::unordered_set<std::string> used;
    for (const auto& m : dst.marks) used.insert(m.id);
    for (const auto& m : dst.measurements) used.insert(m.id);
    for (const auto& a : dst.annotations) used.insert(a.id);
    // Claims the id if it is free and otherwise makes a new one. As every item goes through here,
    // an id repeated within `src` is replaced too.
    auto item_id = [&used](const std::string& id, const char* prefix) {
        if (used.insert(id).second) return id;
        return new_id(prefix);
    };
    // An id that `src` has no category for becomes no category; kept as it was, it could match an
    // unrelated category of `dst`.
    auto mapped_category = [&category_map](const std::optional<std::string>& id) -> std::optional<std::string> {
        if (!id) return std::nullopt;
        auto it = category_map.find(*id);
        if (it == category_map.end()) return std::nullopt;
        return it->second;
    };

    for (const auto& m : src.marks) {
        Mark copy = m;
        copy.id = item_id(m.id, "m");
        copy.category_id = mapped_category(m.category_id);
        // With an offset of 12, page 1 of `src` becomes page 13.
        copy.page += offset;
        dst.marks.push_back(std::move(copy));
    }
    for (const auto& m : src.measurements) {
        Measurement copy = m;
        copy.id = item_id(m.id, "ms");
        copy.category_id = mapped_category(m.category_id);
        copy.page += offset;
        dst.measurements.push_back(std::move(copy));
    }
    for (const auto& a : src.annotations) {
        Annotation copy = a;
        copy.id = item_id(a.id, "an");
        copy.page += offset;
        dst.annotations.push_back(std::move(copy));
    }
    for (const auto& s : src.page_scales) {
        PageScale copy = s;
        copy.page += offset;
        dst.page_scales.push_back(std::move(copy));
    }
    // Viewport ids must stay unique too: the canvas and the agent find viewports by id.
    std::unordered_set<std::string> viewport_ids;
    for (const auto& v : dst.viewports) viewport_ids.insert(v.id);
    for (const auto& v : src.viewports) {
        Viewport copy = v;
        if (!viewport_ids.insert(copy.id).second) copy.id = new_id("vp");
        copy.page += offset;
        // The scale's own page number has to move by the same offset, or it would point to a page
        // of the first document.
        copy.scale.page += offset;
        dst.viewports.push_back(std::move(copy));
    }
}

std::expected<std::vector<std::uint32_t>, std::string> parse_page_ranges(std::string_view text, std::uint32_t count) {
    std::vector<std::uint32_t> pages;
    std::unordered_set<std::uint32_t> seen;
    while (true) {
        auto comma = text.find(',');
        // Without a comma `substr` takes all that is left. Empty elements are skipped, so "1,,3"
        // and a trailing comma are accepted.
        std::string_view element = utf8::trim_spaces(text.substr(0, comma));
        if (!element.empty()) {
            std::string_view left = element;
            std::string_view right = element;
            // Splits at the first dash only, so "1-2-3" fails because "2-3" is not a number.
            // Without a dash both sides are the whole element, and "4" reads as 4 to 4.
            if (auto dash = element.find('-'); dash != std::string_view::npos) {
                left = utf8::trim_spaces(element.substr(0, dash));
                right = utf8::trim_spaces(element.substr(dash + 1));
            }
            // A side left out keeps these defaults: of 8 pages, "-3" means 1 to 3, "5-" means 5 to
            // 8 and "-" means all.
            std::uint32_t first = 1;
            std::uint32_t last = count;
            if (!left.empty()) {
                auto v = parse_u32(left);
                if (!v) return std::unexpected(fmt::format("'{}' is not a page number", left));
                first = *v;
            }
            if (!right.empty()) {
                auto v = parse_u32(right);
                if (!v) return std::unexpected(fmt::format("'{}' is not a page number", right));
                last = *v;
            }
            // Has to come before the loop, which relies on both ends lying within 1 to `count`.
            // With a `count` of 0 every non-empty element that parses is turned down here.
            if (first == 0 || last == 0 || first > count || last > count) {
                return std::unexpected(fmt::format("page range {} is outside 1-{}", element, count));
            }
            const bool down = first > last;
            // The end is tested after the page is taken, so a single page runs once and `p` steps
            // neither below 1 nor past the largest number. "5-3" counts down: 5, 4, 3.
            for (std::uint32_t p = first;; p = down ? p - 1 : p + 1) {
                // The first mention decides a page's place: "3,1-4" gives 3, 1, 2, 4.
                if (seen.insert(p).second) pages.push_back(p);
                if (p == last) break;
            }
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    // Reached for a text of nothing but spaces and commas; an invalid element has already returned
    // its own message.
    if (pages.empty()) return std::unexpected(std::string("no pages selected"));
    return pages;
}

}  // namespace plenk::pages
