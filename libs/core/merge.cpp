#include "core/merge.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/pages.hpp"
#include "core/time.hpp"

namespace plenk::merge {

namespace {

// A record's key, viewed in place: the records outlive every index of them.
using Key = std::string_view;
using Index = std::unordered_map<Key, std::size_t>;

// The key a record is matched by in the other versions of the takeoff. A page scale's key is its page number's
// four bytes.
Key key_of(const Mark& m) { return m.id; }
Key key_of(const Measurement& m) { return m.id; }
Key key_of(const Annotation& a) { return a.id; }
Key key_of(const Category& c) { return c.id; }
Key key_of(const FieldDef& f) { return f.id; }
Key key_of(const Viewport& v) { return v.id; }
Key key_of(const LayerInfo& l) { return l.name; }
Key key_of(const std::string& hidden_layer) { return hidden_layer; }
Key key_of(const PageScale& s) { return {reinterpret_cast<const char*>(&s.page), sizeof s.page}; }

// How a record is named to the user when a change of ours to it was dropped.
template <class T>
std::string name_of(const T& x) {
    return x.id;
}
std::string name_of(const LayerInfo& l) { return l.name; }
std::string name_of(const std::string& hidden_layer) { return hidden_layer; }
std::string name_of(const PageScale& s) { return "page " + std::to_string(s.page) + " scale"; }

template <class T>
Index index_of(const std::vector<T>& list) {
    Index at;
    at.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) at.try_emplace(key_of(list[i]), i);
    return at;
}

// One value changed on no side, one side or both: the result and what it counts.
template <class T>
const T& pick(const T& base, const T& theirs, const T& ours, Report& report) {
    if (ours == base) return theirs;
    if (theirs == base || theirs == ours) return ours;
    ++report.conflicts;
    return ours;
}

// ---- Records changed on both sides, field by field ------------------------------------------------------------

// Merges the fields of one record that both sides changed: a field changed on one side takes that change; a field
// changed on both sides to different values keeps ours, and the record counts as one conflict.
struct FieldMerge {
    bool conflict = false;

    template <class V>
    void one(V& out, const V& base, const V& theirs, const V& ours) {
        if (ours == base) {
            out = theirs;
        } else if (!(theirs == base || theirs == ours)) {
            conflict = true;
        }
    }

    // Each member on its own.
    template <class T, class... M>
    void each(T& out, const T& base, const T& theirs, const T& ours, M T::*... members) {
        (one(out.*members, base.*members, theirs.*members, ours.*members), ...);
    }

    // Members that only make sense together (a box, a shape): a change to any of them changes them all.
    template <class T, class... M>
    void together(T& out, const T& base, const T& theirs, const T& ours, M T::*... members) {
        const auto part = [&](const T& x) { return std::tie(x.*members...); };
        if (part(ours) == part(base)) {
            ((out.*members = theirs.*members), ...);
        } else if (!(part(theirs) == part(base) || part(theirs) == part(ours))) {
            conflict = true;
        }
    }

    // Review metadata: the change time follows the later change and is no conflict of its own.
    void meta(ItemMeta& out, const ItemMeta& base, const ItemMeta& theirs, const ItemMeta& ours) {
        each(out, base, theirs, ours, &ItemMeta::author, &ItemMeta::created_at, &ItemMeta::layer, &ItemMeta::review,
             &ItemMeta::locked);
        if (ours.modified_at == base.modified_at) {
            out.modified_at = theirs.modified_at;
        } else if (theirs.modified_at != base.modified_at) {
            out.modified_at = std::max(theirs.modified_at, ours.modified_at);
        }
    }
};

// `out` starts as ours; each merge below brings in what only the other side changed.
void merge_fields(Mark& out, const Mark& b, const Mark& t, const Mark& o, FieldMerge& f) {
    f.each(out, b, t, o, &Mark::category_id, &Mark::page, &Mark::source, &Mark::status, &Mark::tile, &Mark::note,
           &Mark::fields);
    f.together(out, b, t, o, &Mark::x, &Mark::y, &Mark::w, &Mark::h);
    f.meta(out.meta, b.meta, t.meta, o.meta);
}

void merge_fields(Measurement& out, const Measurement& b, const Measurement& t, const Measurement& o, FieldMerge& f) {
    f.each(out, b, t, o, &Measurement::page, &Measurement::type, &Measurement::category_id, &Measurement::source,
           &Measurement::label, &Measurement::note, &Measurement::color, &Measurement::fields, &Measurement::depth);
    f.together(out, b, t, o, &Measurement::points, &Measurement::closed, &Measurement::cutouts);
    f.meta(out.meta, b.meta, t.meta, o.meta);
    // The value and unit follow from the rest: the document works them out again.
}

void merge_fields(Annotation& out, const Annotation& b, const Annotation& t, const Annotation& o, FieldMerge& f) {
    f.each(out, b, t, o, &Annotation::page, &Annotation::kind, &Annotation::points, &Annotation::text,
           &Annotation::subject, &Annotation::note, &Annotation::source);
    f.each(out.style, b.style, t.style, o.style, &AnnotationStyle::stroke, &AnnotationStyle::fill,
           &AnnotationStyle::width, &AnnotationStyle::opacity, &AnnotationStyle::font_size,
           &AnnotationStyle::line_style);
    f.meta(out.meta, b.meta, t.meta, o.meta);
}

void merge_fields(Category& out, const Category& b, const Category& t, const Category& o, FieldMerge& f) {
    f.each(out, b, t, o, &Category::name, &Category::color, &Category::description, &Category::kind, &Category::icon,
           &Category::line_style, &Category::hatch, &Category::chest_item_id, &Category::opacity,
           &Category::legend_crop, &Category::legend_region, &Category::unit_cost, &Category::hidden);
}

void merge_fields(Viewport& out, const Viewport& b, const Viewport& t, const Viewport& o, FieldMerge& f) {
    f.each(out, b, t, o, &Viewport::name, &Viewport::scale);
    f.together(out, b, t, o, &Viewport::page, &Viewport::x, &Viewport::y, &Viewport::w, &Viewport::h);
}

void merge_fields(FieldDef& out, const FieldDef& b, const FieldDef& t, const FieldDef& o, FieldMerge& f) {
    f.each(out, b, t, o, &FieldDef::name);
}

void merge_fields(LayerInfo& out, const LayerInfo& b, const LayerInfo& t, const LayerInfo& o, FieldMerge& f) {
    f.each(out, b, t, o, &LayerInfo::description);
}

template <class T>
concept HasFields = requires(T& out, const T& x, FieldMerge& f) { merge_fields(out, x, x, x, f); };

// One record as `pick` takes it, or field by field where the record has fields of its own (a page's scale and a
// hidden layer's name are one value each).
template <class T>
T pick_record(const T& base, const T& theirs, const T& ours, bool by_field, Report& report) {
    if constexpr (HasFields<T>) {
        if (by_field && !(ours == base) && !(theirs == base) && !(theirs == ours)) {
            FieldMerge f;
            T out = ours;
            merge_fields(out, base, theirs, ours, f);
            if (f.conflict) ++report.conflicts;
            return out;
        }
    }
    return pick(base, theirs, ours, report);
}

// Whether `side` holds the records that all three versions hold in another order than the base.
template <class T>
bool reordered(const std::vector<T>& side, const Index& base, const Index& a, const Index& b) {
    std::size_t last = 0;
    bool first = true;
    for (const T& x : side) {
        const Key k = key_of(x);
        const auto in_base = base.find(k);
        if (in_base == base.end() || !a.contains(k) || !b.contains(k)) continue;
        if (!first && in_base->second < last) return true;
        last = in_base->second;
        first = false;
    }
    return false;
}

// Merges one list. The order is the disk's, unless only ours reordered the records all three hold; the other
// side's new records follow the record that precedes them on their side (after the new records of the first side
// that follow that record too), lead the list when nothing precedes them and end it when nothing follows them.
template <class T>
std::vector<T> merge_list(const std::vector<T>& base, const std::vector<T>& theirs, const std::vector<T>& ours,
                          bool by_field, Report& report) {
    if (ours == base || theirs == ours) {
        if (!(theirs == ours)) ++report.from_theirs;
        return theirs;
    }
    if (theirs == base) return ours;

    const Index bi = index_of(base), ti = index_of(theirs), oi = index_of(ours);
    const bool ours_moved = reordered(ours, bi, ti, oi);
    const bool theirs_moved = reordered(theirs, bi, ti, oi);
    const bool ours_lead = ours_moved && !theirs_moved;
    const std::vector<T>& first = ours_lead ? ours : theirs;
    const std::vector<T>& second = ours_lead ? theirs : ours;
    const Index& second_at = ours_lead ? ti : oi;

    std::vector<T> out;
    std::vector<bool> fresh;  // out[i] is new on the first side
    out.reserve(first.size() + second.size());
    Index out_at;
    for (const T& x : first) {
        const Key k = key_of(x);
        const auto in_second = second_at.find(k);
        if (const auto b = bi.find(k); b != bi.end()) {
            if (in_second == second_at.end()) {
                // Deleted on the other side: the deletion stands. A change of ours to it is dropped and said.
                if (ours_lead && !(x == base[b->second])) report.deleted_there.push_back(name_of(x));
                continue;
            }
            out.push_back(pick_record(base[b->second], theirs[ti.at(k)], ours[oi.at(k)], by_field, report));
            fresh.push_back(false);
        } else if (in_second != second_at.end()) {
            // New on both sides under one key (a page's scale, a layer, a hidden layer name).
            const T& t = theirs[ti.at(k)];
            const T& o = ours[oi.at(k)];
            if (!(t == o)) ++report.conflicts;
            out.push_back(o);
            fresh.push_back(true);
        } else {
            out.push_back(x);
            fresh.push_back(true);
        }
        out_at.try_emplace(k, out.size() - 1);
    }

    // The other side's new records, each after its predecessor on its side; those that follow the last record it
    // shares with the result go to the end.
    std::size_t tail_from = 0;
    for (std::size_t i = 0; i < second.size(); ++i) {
        if (out_at.contains(key_of(second[i]))) tail_from = i + 1;
    }
    std::vector<std::vector<const T*>> after(out.size() + 1);
    std::optional<std::size_t> anchor;  // position in `out` of the last record seen on the second side
    for (std::size_t i = 0; i < second.size(); ++i) {
        const T& x = second[i];
        const Key k = key_of(x);
        if (auto at = out_at.find(k); at != out_at.end()) {
            anchor = at->second;
            continue;
        }
        if (const auto b = bi.find(k); b != bi.end()) {
            // Deleted on the first side; when that is theirs, a change of ours to it is dropped.
            if (!ours_lead && !(x == base[b->second])) report.deleted_there.push_back(name_of(x));
            continue;
        }
        std::size_t slot = out.size();
        if (i < tail_from) {
            slot = anchor ? *anchor + 1 : 0;
            if (anchor) {
                while (slot < out.size() && fresh[slot]) ++slot;
            }
        }
        after[slot].push_back(&x);
    }
    std::vector<T> merged;
    merged.reserve(out.size() + second.size());
    for (std::size_t i = 0; i <= out.size(); ++i) {
        for (const T* x : after[i]) merged.push_back(*x);
        if (i < out.size()) merged.push_back(std::move(out[i]));
    }
    if (!(merged == ours)) ++report.from_theirs;
    return merged;
}

template <class T>
T pick_value(const T& base, const T& theirs, const T& ours, Report& report) {
    const T& chosen = pick(base, theirs, ours, report);
    if (&chosen == &theirs && !(theirs == ours)) ++report.from_theirs;
    return chosen;
}

// ---- Ids that both programs made -----------------------------------------------------------------------------

std::string prefix_of(const std::string& id, std::string_view fallback) {
    const auto cut = id.find('_');
    if (cut == std::string::npos || cut == 0) return std::string(fallback);
    return id.substr(0, cut);
}

// A fresh id of the old one's kind that `used` does not know.
template <class Used>
std::string fresh_id(const std::string& old, std::string_view fallback, Used used) {
    const std::string prefix = prefix_of(old, fallback);
    for (;;) {
        std::string id = model::new_id(prefix);
        if (!used(id)) return id;
    }
}

template <class T>
std::unordered_set<Key> ids_of(const std::vector<T>& list) {
    std::unordered_set<Key> ids;
    ids.reserve(list.size());
    for (const T& x : list) ids.insert(key_of(x));
    return ids;
}

template <class T>
bool holds(const std::vector<T>& list, std::string_view id) {
    return std::any_of(list.begin(), list.end(), [&](const T& x) { return x.id == id; });
}

// Our new records whose id the other side gave to a record of its own get a fresh id; a new category of ours
// named like a new category of theirs becomes that category. References of ours follow. (Clashes are rare: two
// programs made an id in the same millisecond with the same count.)
void separate_ids(const TakeoffData& base, const TakeoffData& theirs, TakeoffData& ours, Report& report) {
    // Marks, measurements and annotations share one id space.
    std::unordered_set<Key> base_items = ids_of(base.marks);
    for (const auto& m : base.measurements) base_items.insert(m.id);
    for (const auto& a : base.annotations) base_items.insert(a.id);
    std::unordered_map<Key, std::pair<int, std::size_t>> theirs_items;
    theirs_items.reserve(theirs.marks.size() + theirs.measurements.size() + theirs.annotations.size());
    for (std::size_t i = 0; i < theirs.marks.size(); ++i) theirs_items.try_emplace(theirs.marks[i].id, 0, i);
    for (std::size_t i = 0; i < theirs.measurements.size(); ++i)
        theirs_items.try_emplace(theirs.measurements[i].id, 1, i);
    for (std::size_t i = 0; i < theirs.annotations.size(); ++i)
        theirs_items.try_emplace(theirs.annotations[i].id, 2, i);
    auto item_used = [&](const std::string& id) {
        return theirs_items.contains(id) || holds(ours.marks, id) || holds(ours.measurements, id) ||
               holds(ours.annotations, id);
    };
    auto separate = [&](auto& list, int kind, const auto& their_list, std::string_view fallback) {
        for (auto& x : list) {
            if (base_items.contains(x.id)) continue;
            const auto hit = theirs_items.find(x.id);
            if (hit == theirs_items.end()) continue;
            if (hit->second.first == kind && their_list[hit->second.second] == x) continue;  // one record
            std::string id = fresh_id(x.id, fallback, item_used);
            report.renamed.emplace_back(x.id, id);
            x.id = std::move(id);
        }
    };
    separate(ours.marks, 0, theirs.marks, "m");
    separate(ours.measurements, 1, theirs.measurements, "ms");
    separate(ours.annotations, 2, theirs.annotations, "an");

    // Categories: one name on both sides, then a clash of ids.
    const auto base_cats = ids_of(base.categories);
    const Index their_cats = index_of(theirs.categories);
    std::unordered_map<Key, Key> their_new_names;  // name -> id, new on their side
    for (const auto& c : theirs.categories) {
        if (!base_cats.contains(c.id)) their_new_names.try_emplace(c.name, c.id);
    }
    std::unordered_map<std::string, std::string> cat_moves;
    for (auto& c : ours.categories) {
        if (base_cats.contains(c.id)) continue;
        if (auto same_name = their_new_names.find(c.name); same_name != their_new_names.end()) {
            if (same_name->second != c.id) cat_moves[c.id] = std::string(same_name->second);
            c.id = std::string(same_name->second);
            continue;
        }
        const auto hit = their_cats.find(c.id);
        if (hit == their_cats.end() || theirs.categories[hit->second] == c) continue;
        std::string id = fresh_id(c.id, "c", [&](const std::string& x) {
            return their_cats.contains(x) || holds(ours.categories, x);
        });
        report.renamed.emplace_back(c.id, id);
        cat_moves[c.id] = id;
        c.id = std::move(id);
    }
    if (!cat_moves.empty()) {
        // Two of ours may now share an id (both named like one of theirs): the first stays.
        std::unordered_set<std::string> seen;
        std::erase_if(ours.categories, [&](const Category& c) { return !seen.insert(c.id).second; });
        auto follow = [&](std::optional<std::string>& ref) {
            if (!ref) return;
            if (auto to = cat_moves.find(*ref); to != cat_moves.end()) ref = to->second;
        };
        for (auto& m : ours.marks) follow(m.category_id);
        for (auto& m : ours.measurements) follow(m.category_id);
    }

    // Custom fields: values of ours follow a renamed field.
    const auto base_fields = ids_of(base.custom_fields);
    const Index their_fields = index_of(theirs.custom_fields);
    for (auto& f : ours.custom_fields) {
        if (base_fields.contains(f.id)) continue;
        const auto hit = their_fields.find(f.id);
        if (hit == their_fields.end() || theirs.custom_fields[hit->second] == f) continue;
        std::string id = fresh_id(f.id, "f", [&](const std::string& x) {
            return their_fields.contains(x) || holds(ours.custom_fields, x);
        });
        report.renamed.emplace_back(f.id, id);
        auto move_values = [&](std::optional<FieldValues>& values) {
            if (!values) return;
            auto node = values->extract(f.id);
            if (!node.empty()) {
                node.key() = id;
                values->insert(std::move(node));
            }
        };
        for (auto& m : ours.marks) move_values(m.fields);
        for (auto& m : ours.measurements) move_values(m.fields);
        f.id = std::move(id);
    }

    // Viewports.
    const auto base_vps = ids_of(base.viewports);
    const Index their_vps = index_of(theirs.viewports);
    for (auto& v : ours.viewports) {
        if (base_vps.contains(v.id)) continue;
        const auto hit = their_vps.find(v.id);
        if (hit == their_vps.end() || theirs.viewports[hit->second] == v) continue;
        std::string id = fresh_id(v.id, "vp", [&](const std::string& x) {
            return their_vps.contains(x) || holds(ours.viewports, x);
        });
        report.renamed.emplace_back(v.id, id);
        v.id = std::move(id);
    }
}

// ---- Pages that moved ----------------------------------------------------------------------------------------

constexpr double kSame = 1e-9;

bool near(double a, double b) { return std::fabs(a - b) <= kSame; }
bool near(const Point& a, const Point& b) { return near(a.x, b.x) && near(a.y, b.y); }
bool near(const std::vector<Point>& a, const std::vector<Point>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!near(a[i], b[i])) return false;
    }
    return true;
}

// Whether two versions of a record lie at the same place of their pages.
bool same_place(const Mark& a, const Mark& b) {
    return near(a.x, b.x) && near(a.y, b.y) && near(a.w, b.w) && near(a.h, b.h);
}
bool same_place(const Measurement& a, const Measurement& b) {
    if (!near(a.points, b.points) || a.cutouts.size() != b.cutouts.size()) return false;
    for (std::size_t i = 0; i < a.cutouts.size(); ++i) {
        if (!near(a.cutouts[i], b.cutouts[i])) return false;
    }
    return true;
}
bool same_place(const Annotation& a, const Annotation& b) { return near(a.points, b.points); }
bool same_place(const Viewport& a, const Viewport& b) {
    return near(a.x, b.x) && near(a.y, b.y) && near(a.w, b.w) && near(a.h, b.h) && near(a.scale.p1, b.scale.p1) &&
           near(a.scale.p2, b.scale.p2);
}

// The id of a page-bound record (none for a page's scale).
std::string_view id_of(const Mark& m) { return m.id; }
std::string_view id_of(const Measurement& m) { return m.id; }
std::string_view id_of(const Annotation& a) { return a.id; }
std::string_view id_of(const Viewport& v) { return v.id; }
std::string_view id_of(const PageScale&) { return {}; }

// The list of a takeoff that holds records of type T.
std::vector<Mark>& list_of(TakeoffData& d, const Mark*) { return d.marks; }
std::vector<Measurement>& list_of(TakeoffData& d, const Measurement*) { return d.measurements; }
std::vector<Annotation>& list_of(TakeoffData& d, const Annotation*) { return d.annotations; }
std::vector<Viewport>& list_of(TakeoffData& d, const Viewport*) { return d.viewports; }
std::vector<PageScale>& list_of(TakeoffData& d, const PageScale*) { return d.page_scales; }

// The record turned by quarter turns on its page, as the page tools turn the records of a turned page.
template <class T>
T turned(const T& record, std::uint32_t turns) {
    if ((turns & 3u) == 0) return record;
    TakeoffData one;
    auto& list = list_of(one, static_cast<const T*>(nullptr));
    list.push_back(record);
    pages::rotate_page_items(one, record.page, turns);
    return list.front();
}

struct Evidence {
    std::map<std::uint32_t, std::size_t> votes;  // new page -> records that went there
    unsigned turns_possible = 0xF;               // bit q: every record fits q quarter turns
    std::size_t records = 0;                     // records of base on this page
    std::size_t kept = 0;                        // of those, still in theirs
};

template <class T>
void gather(const std::vector<T>& base, const std::vector<T>& theirs, std::map<std::uint32_t, Evidence>& pages) {
    const Index ti = index_of(theirs);
    for (const T& b : base) {
        Evidence& e = pages[b.page];
        ++e.records;
        const auto hit = ti.find(key_of(b));
        if (hit == ti.end()) continue;
        const T& t = theirs[hit->second];
        ++e.kept;
        ++e.votes[t.page];
        unsigned fits = 0;
        for (std::uint32_t q = 0; q < 4; ++q) {
            if (same_place(turned(b, q), t)) fits |= 1u << q;
        }
        e.turns_possible &= fits;
    }
}

bool same_size(const Sizes& a, std::uint32_t pa, const Sizes& b, std::uint32_t pb) {
    if (pa == 0 || pb == 0 || pa > a.size() || pb > b.size()) return false;
    return std::fabs(a[pa - 1].first - b[pb - 1].first) < 0.01 && std::fabs(a[pa - 1].second - b[pb - 1].second) < 0.01;
}

// Moves page-bound records of `base` and `ours` onto the new pages. A record of ours that equals its base record
// goes where that one goes (also away); a new or changed one follows its page when the map knows it (named for
// checking unless the page is proven unchanged) and otherwise goes with its page, noted in `report`: whatever page
// holds its number now may be another sheet. No record is moved to a page the map does not lead it to.
struct Repager {
    const PageMap& map;
    std::vector<std::uint32_t>& check;
    Report& report;
    // Saved records that go with the sheet at their number rather than with their page (see `onto_new_pages`).
    const SheetMoves* sheets = nullptr;

    const PageMap::Page* page(std::uint32_t old) const {
        return old >= 1 && old <= map.pages.size() ? &map.pages[old - 1] : nullptr;
    }
    // Where a saved record goes: with the sheet at its number where it goes with that, else with its page.
    template <class T>
    const PageMap::Page* page_of(const T& record) const {
        if (sheets != nullptr) {
            if (const std::string_view id = id_of(record); !id.empty()) {
                if (const auto it = sheets->find(std::string(id)); it != sheets->end()) return &it->second;
            }
        }
        return page(record.page);
    }

    template <class T>
    std::optional<T> moved_base(const T& record) const {
        const PageMap::Page* p = page(record.page);
        if (p == nullptr || p->to == 0) return std::nullopt;
        T out = turned(record, p->turns);
        out.page = p->to;
        return out;
    }

    // Whether the records of old page `old` land where they are by a guess: its place is a guess, or it cannot be
    // told and they stay at its number.
    static bool guessed(const PageMap::Page* p) { return p == nullptr || (!p->same && !p->changed && !p->gone); }
    bool guessed(std::uint32_t old) const { return guessed(page(old)); }

    // A saved record: it goes only with a page known gone (named); on a page that cannot be told it stays at its
    // number, where it was written (whatever sheet is there now); else it follows its page and its turn.
    template <class T>
    std::optional<T> moved_saved(const T& record) const {
        const PageMap::Page* p = page_of(record);
        if (p != nullptr && p->gone) {
            report.drop_saved_on_page(record.page, name_of(record), false);
            return std::nullopt;
        }
        if (p == nullptr || p->to == 0) return record;
        T out = turned(record, p->turns);
        out.page = p->to;
        return out;
    }

    template <class T>
    std::optional<T> moved_ours(const T& record, bool added) const {
        const PageMap::Page* p = page(record.page);
        if (p != nullptr && p->to != 0) {
            T out = turned(record, p->turns);
            out.page = p->to;
            if (!p->same) check.push_back(out.page);
            return out;
        }
        // A page that went or can't be told takes the record with it, even where the PDF kept its number of pages:
        // the sheet at that number now may be another one (a sheet withdrawn and a new one in its place).
        report.drop_on_page(record.page, added, name_of(record), p == nullptr || !p->gone);
        return std::nullopt;
    }

    template <class T>
    void apply(std::vector<T>& base, std::vector<T>& ours) const {
        const Index bi = index_of(base);
        std::vector<T> new_ours;
        new_ours.reserve(ours.size());
        for (const T& o : ours) {
            const auto hit = bi.find(key_of(o));
            if (hit != bi.end() && base[hit->second] == o) {
                if (auto m = moved_base(o)) new_ours.push_back(std::move(*m));
            } else if (auto m = moved_ours(o, hit == bi.end())) {
                new_ours.push_back(std::move(*m));
            }
        }
        std::vector<T> new_base;
        new_base.reserve(base.size());
        for (const T& b : base) {
            if (auto m = moved_base(b)) new_base.push_back(std::move(*m));
        }
        base = std::move(new_base);
        ours = std::move(new_ours);
    }

    // Moves a copy saved for the old pages (`moved_saved`). Of two records that land under one key (two pages'
    // scales on one page) one placed for sure stays over one placed by a guess, else the first; the other goes,
    // named. The pages that hold records placed by a guess are named: those kept at their number, and those put on
    // another page by their order among the pages (`Report::ordered_pages`).
    template <class T>
    void apply_saved(std::vector<T>& saved) const {
        std::vector<std::optional<T>> moved;
        moved.reserve(saved.size());
        for (const T& x : saved) moved.push_back(moved_saved(x));
        std::unordered_set<std::string> keys;
        std::vector<bool> keep(saved.size(), false);
        for (const bool guesses : {false, true}) {
            for (std::size_t i = 0; i < saved.size(); ++i) {
                if (!moved[i] || guessed(page_of(saved[i])) != guesses) continue;
                keep[i] = keys.insert(std::string(key_of(*moved[i]))).second;
                if (!keep[i]) report.drop_saved_on_page(saved[i].page, name_of(saved[i]), true);
            }
        }
        std::vector<T> out;
        out.reserve(saved.size());
        for (std::size_t i = 0; i < saved.size(); ++i) {
            if (!keep[i]) continue;
            if (guessed(page_of(saved[i]))) {
                report.guessed_pages.push_back(moved[i]->page);
                if (moved[i]->page != saved[i].page) report.ordered_pages.push_back(moved[i]->page);
            }
            out.push_back(std::move(*moved[i]));
        }
        saved = std::move(out);
    }
};

void fix_viewport_scales(TakeoffData& d) {
    for (auto& v : d.viewports) v.scale.page = v.page;
}

// A legend region follows its page; on a page that went or cannot be told it is let go, unless `kept_untold`: then
// on a page that cannot be told it stays at its number.
void move_legends(TakeoffData& d, const PageMap& map, bool kept_untold = false) {
    for (auto& c : d.categories) {
        if (!c.legend_region) continue;
        const std::uint32_t old = c.legend_region->page;
        const PageMap::Page* p = old >= 1 && old <= map.pages.size() ? &map.pages[old - 1] : nullptr;
        const std::uint32_t to = p != nullptr ? p->to : 0;
        if (to == 0 && kept_untold && (p == nullptr || !p->gone)) continue;
        if (to == 0) {
            c.legend_region.reset();
        } else {
            c.legend_region->page = to;
        }
    }
}

}  // namespace

namespace {

// The entry of `page` in a report's dropped pages (ascending by page), made when there is none.
Report::DroppedPage& dropped_page(std::vector<Report::DroppedPage>& dropped, std::uint32_t page, bool unsure) {
    auto at = std::lower_bound(dropped.begin(), dropped.end(), page,
                               [](const Report::DroppedPage& d, std::uint32_t p) { return d.page < p; });
    if (at == dropped.end() || at->page != page)
        at = dropped.insert(at, Report::DroppedPage{.page = page, .unsure = unsure});
    return *at;
}

}  // namespace

void Report::drop_on_page(std::uint32_t page, bool added, std::string id, bool unsure) {
    DroppedPage& at = dropped_page(dropped_pages, page, unsure);
    ++(added ? at.added : at.changed);
    at.ids.push_back(std::move(id));
}

std::vector<std::uint32_t> Report::kept_in_place() const {
    std::vector<std::uint32_t> kept;
    std::set_difference(guessed_pages.begin(), guessed_pages.end(), ordered_pages.begin(), ordered_pages.end(),
                        std::back_inserter(kept));
    return kept;
}

std::vector<std::uint32_t> Report::marked_only() const {
    std::vector<std::uint32_t> told;
    std::set_union(guessed_pages.begin(), guessed_pages.end(), unsure_pages.begin(), unsure_pages.end(),
                   std::back_inserter(told));
    std::vector<std::uint32_t> out;
    std::set_difference(marked_pages.begin(), marked_pages.end(), told.begin(), told.end(), std::back_inserter(out));
    return out;
}

void Report::drop_saved_on_page(std::uint32_t page, std::string id, bool unsure) {
    DroppedPage& at = dropped_page(dropped_pages, page, unsure);
    ++at.saved;
    at.ids.push_back(std::move(id));
}

void add_report(Report& into, Report more) {
    into.conflicts += more.conflicts;
    into.from_theirs += more.from_theirs;
    for (auto& r : more.renamed) into.renamed.push_back(std::move(r));
    for (auto p : more.check_pages) into.check_pages.push_back(p);
    for (auto& id : more.deleted_there) into.deleted_there.push_back(std::move(id));
    for (auto& item : more.kept_items) into.kept_items.push_back(std::move(item));
    for (auto& d : more.dropped_pages) {
        auto at = std::lower_bound(into.dropped_pages.begin(), into.dropped_pages.end(), d.page,
                                   [](const Report::DroppedPage& x, std::uint32_t p) { return x.page < p; });
        if (at == into.dropped_pages.end() || at->page != d.page) {
            into.dropped_pages.insert(at, std::move(d));
            continue;
        }
        at->added += d.added;
        at->changed += d.changed;
        at->saved += d.saved;
        at->unsure = at->unsure && d.unsure;
        for (auto& id : d.ids) at->ids.push_back(std::move(id));
    }
    into.file_repaged = into.file_repaged || more.file_repaged;
    into.unsure_past_end = into.unsure_past_end || more.unsure_past_end;
    for (auto [list, from] : {std::pair{&into.unsure_pages, &more.unsure_pages},
                              std::pair{&into.guessed_pages, &more.guessed_pages},
                              std::pair{&into.ordered_pages, &more.ordered_pages},
                              std::pair{&into.marked_pages, &more.marked_pages}}) {
        if (from->empty()) continue;
        list->insert(list->end(), from->begin(), from->end());
        std::sort(list->begin(), list->end());
        list->erase(std::unique(list->begin(), list->end()), list->end());
    }
}

namespace {

// ---- Takeoff items that records were put under -----------------------------------------------------------------

// Adds to `used` the categories of `candidates` that a record of `merged` is under where `side` put it there since
// `base`: new on that side, moved there from another category, or changed while under it.
template <class T>
void note_put_under(const std::vector<T>& base, const std::vector<T>& side, const std::vector<T>& merged,
                    const std::unordered_set<Key>& candidates, std::unordered_set<Key>& used) {
    if (candidates.empty()) return;
    std::optional<Index> bi, si;
    for (const T& m : merged) {
        if (!m.category_id) continue;
        const auto c = candidates.find(*m.category_id);
        if (c == candidates.end() || used.contains(*c)) continue;
        if (!si) si = index_of(side);
        const auto s = si->find(key_of(m));
        if (s == si->end()) continue;
        const T& x = side[s->second];
        if (x.category_id != m.category_id) continue;
        if (!bi) bi = index_of(base);
        const auto b = bi->find(key_of(m));
        if (b == bi->end() || !(base[b->second] == x)) used.insert(*c);
    }
}

// `list` (one side's categories) with the categories of `back` put back where they stood in `base`: each after the
// nearest category before it in `base` that `list` holds, else first.
std::vector<Category> put_back(const std::vector<Category>& base, const std::vector<Category>& list,
                               const std::unordered_set<Key>& back) {
    const Index in_list = index_of(list);
    std::vector<std::vector<const Category*>> after(list.size() + 1);  // [0]: first; [i + 1]: after list[i]
    std::size_t anchor = 0;
    for (const Category& c : base) {
        if (const auto at = in_list.find(c.id); at != in_list.end()) {
            anchor = at->second + 1;
        } else if (back.contains(c.id)) {
            after[anchor].push_back(&c);
        }
    }
    std::vector<Category> out;
    out.reserve(list.size() + back.size());
    for (std::size_t i = 0; i <= list.size(); ++i) {
        if (i > 0) out.push_back(list[i - 1]);
        for (const Category* c : after[i]) out.push_back(*c);
    }
    return out;
}

// Merges the categories once the counts and measurements are merged (`out`). A category that one side deleted
// stays where the other side put records under it since that are under it in `out` (a record the deleting side
// deleted stays deleted and keeps nothing): the deletion does not stand, or those records would lose their item.
// It is put back into the deleting side's list as the base had it, so that the merge takes the other side's
// version and names no change to it dropped; the report names it. A category with nothing of the other side's under
// it goes as any deleted record does.
std::vector<Category> merge_categories(const TakeoffData& base, const TakeoffData& theirs, const TakeoffData& ours,
                                       const TakeoffData& out, bool by_field, Report& report) {
    std::unordered_set<Key> gone_here, gone_there;  // of the base, deleted by ours (theirs hold it), by theirs
    {
        const auto in_theirs = ids_of(theirs.categories);
        const auto in_ours = ids_of(ours.categories);
        for (const Category& c : base.categories) {
            const bool t = in_theirs.contains(c.id), o = in_ours.contains(c.id);
            if (t && !o) gone_here.insert(c.id);
            if (o && !t) gone_there.insert(c.id);
        }
    }
    std::unordered_set<Key> kept_here, kept_there;
    note_put_under(base.marks, theirs.marks, out.marks, gone_here, kept_here);
    note_put_under(base.measurements, theirs.measurements, out.measurements, gone_here, kept_here);
    note_put_under(base.marks, ours.marks, out.marks, gone_there, kept_there);
    note_put_under(base.measurements, ours.measurements, out.measurements, gone_there, kept_there);
    if (kept_here.empty() && kept_there.empty())
        return merge_list(base.categories, theirs.categories, ours.categories, by_field, report);

    const auto side = [&](const std::vector<Category>& list, const std::unordered_set<Key>& back) {
        return back.empty() ? list : put_back(base.categories, list, back);
    };
    std::vector<Category> merged = merge_list(base.categories, side(theirs.categories, kept_there),
                                              side(ours.categories, kept_here), by_field, report);
    // A category ours deleted is taken from the disk's side.
    if (!kept_here.empty()) ++report.from_theirs;
    for (const Category& c : merged) {
        const bool here = kept_here.contains(c.id);
        if (here || kept_there.contains(c.id))
            report.kept_items.push_back({.id = c.id, .name = c.name, .ours_deleted = here});
    }
    return merged;
}

// The page lists, alike on every side held for one PDF but for the pages marked as holding records kept there on a
// guess: the lists without the marks are taken whole, and each page's mark (with what it says the records' page
// showed) as a field of its own, so that a side that set or took off a mark keeps that change.
std::vector<PageInfo> merge_pages(const std::vector<PageInfo>& base, const std::vector<PageInfo>& theirs,
                                  const std::vector<PageInfo>& ours, Report& r) {
    const auto any_mark = [](const std::vector<PageInfo>& list) {
        return std::any_of(list.begin(), list.end(), [](const PageInfo& p) { return p.guess; });
    };
    if (!any_mark(base) && !any_mark(theirs) && !any_mark(ours)) return pick_value(base, theirs, ours, r);
    // A mark: what the records' own page showed, the records it holds and what the sheet at the number was made of.
    using Guess = std::optional<
        std::tuple<std::optional<std::string>, std::optional<std::string>, std::vector<std::string>, std::optional<std::string>>>;
    const auto marks_of = [](const std::vector<PageInfo>& list) {
        std::map<std::uint32_t, Guess> out;
        for (const PageInfo& p : list) {
            if (p.guess) out.try_emplace(p.page, std::tuple{p.digest, p.sketch, p.kept, p.sheet});
        }
        return out;
    };
    const auto unmarked = [](std::vector<PageInfo> list) {
        for (PageInfo& p : list) {
            if (!p.guess) continue;
            p.guess = false;
            p.digest.reset();
            p.sketch.reset();
            p.kept.clear();
            p.sheet.reset();
        }
        return list;
    };
    std::vector<PageInfo> out = pick_value(unmarked(base), unmarked(theirs), unmarked(ours), r);
    const auto b = marks_of(base), t = marks_of(theirs), o = marks_of(ours);
    const auto at = [](const std::map<std::uint32_t, Guess>& m, std::uint32_t page) {
        const auto it = m.find(page);
        return it == m.end() ? Guess{} : it->second;
    };
    for (PageInfo& p : out) {
        const Guess mb = at(b, p.page), mt = at(t, p.page), mo = at(o, p.page);
        const Guess& chosen = mo == mb ? mt : mo;
        if (&chosen == &mt && mt != mo) ++r.from_theirs;
        if (!chosen) continue;
        p.guess = true;
        std::tie(p.digest, p.sketch, p.kept, p.sheet) = *chosen;
    }
    return out;
}

Result merge_takeoffs(const TakeoffData& base, const TakeoffData& theirs, const TakeoffData& ours_in, bool by_field) {
    Result result;
    Report& r = result.report;
    TakeoffData ours = ours_in;
    separate_ids(base, theirs, ours, r);
    TakeoffData& out = result.data;
    out.version = pick_value(base.version, theirs.version, ours.version, r);
    out.review_type = pick_value(base.review_type, theirs.review_type, ours.review_type, r);
    // The save time is the disk's: it is not an edit.
    out.last_updated = ours.last_updated == base.last_updated ? theirs.last_updated : ours.last_updated;
    out.pages = merge_pages(base.pages, theirs.pages, ours.pages, r);
    out.marks = merge_list(base.marks, theirs.marks, ours.marks, by_field, r);
    out.custom_fields = merge_list(base.custom_fields, theirs.custom_fields, ours.custom_fields, by_field, r);
    out.page_scales = merge_list(base.page_scales, theirs.page_scales, ours.page_scales, by_field, r);
    out.measurements = merge_list(base.measurements, theirs.measurements, ours.measurements, by_field, r);
    out.hidden_layers = merge_list(base.hidden_layers, theirs.hidden_layers, ours.hidden_layers, by_field, r);
    out.layers = merge_list(base.layers, theirs.layers, ours.layers, by_field, r);
    out.annotations = merge_list(base.annotations, theirs.annotations, ours.annotations, by_field, r);
    out.viewports = merge_list(base.viewports, theirs.viewports, ours.viewports, by_field, r);
    out.display.length_format =
        pick_value(base.display.length_format, theirs.display.length_format, ours.display.length_format, r);
    out.display.precision = pick_value(base.display.precision, theirs.display.precision, ours.display.precision, r);
    out.display.fraction_denominator = pick_value(base.display.fraction_denominator, theirs.display.fraction_denominator,
                                                  ours.display.fraction_denominator, r);
    // The categories follow the records that are under them; what their merge tells comes first, as they do.
    {
        Report items;
        out.categories = merge_categories(base, theirs, ours, out, by_field, items);
        r.conflicts += items.conflicts;
        r.from_theirs += items.from_theirs;
        r.deleted_there.insert(r.deleted_there.begin(), std::make_move_iterator(items.deleted_there.begin()),
                               std::make_move_iterator(items.deleted_there.end()));
        r.kept_items = std::move(items.kept_items);
    }
    // Records of one side may name a category the other side deleted.
    const std::unordered_set<Key> categories = ids_of(out.categories);
    auto unless_known = [&](std::optional<std::string>& category) {
        if (category && !categories.contains(*category)) category.reset();
    };
    for (auto& m : out.marks) unless_known(m.category_id);
    for (auto& m : out.measurements) unless_known(m.category_id);
    return result;
}

}  // namespace

Result three_way(const TakeoffData& base, const TakeoffData& theirs, const TakeoffData& ours) {
    return merge_takeoffs(base, theirs, ours, false);
}

Result three_way_by_field(const TakeoffData& base, const TakeoffData& theirs, const TakeoffData& ours) {
    return merge_takeoffs(base, theirs, ours, true);
}

namespace {

std::map<std::uint32_t, Evidence> evidence(const TakeoffData& base, const TakeoffData& theirs) {
    std::map<std::uint32_t, Evidence> seen;
    gather(base.marks, theirs.marks, seen);
    gather(base.measurements, theirs.measurements, seen);
    gather(base.annotations, theirs.annotations, seen);
    gather(base.viewports, theirs.viewports, seen);
    return seen;
}

}  // namespace

PageMap infer_page_map(const TakeoffData& base, const TakeoffData& theirs, const Sizes& old_sizes,
                       const Sizes& new_sizes) {
    const std::map<std::uint32_t, Evidence> seen = evidence(base, theirs);

    PageMap map;
    map.new_count = static_cast<std::uint32_t>(new_sizes.size());
    map.old_count = static_cast<std::uint32_t>(old_sizes.size());
    std::uint32_t old_count = static_cast<std::uint32_t>(old_sizes.size());
    // Records may name pages past the PDF's: as many more as they name, never sized by the largest number named.
    if (!seen.empty()) {
        const std::uint64_t bound = std::uint64_t{old_count} + seen.size();
        old_count = static_cast<std::uint32_t>(
            std::max<std::uint64_t>(old_count, std::min<std::uint64_t>(seen.rbegin()->first, bound)));
    }
    map.pages.resize(old_count);

    // The records tell where pages went only where the other program kept them in step with its change (one of our
    // page tools moves, turns and deletes the records of the pages it moves, turns and deletes): some record moved
    // to another page or turned, or every record of a page went while the PDF lost pages. Otherwise records that
    // stayed on their numbers are no evidence: every page may have moved. Each page is then placed at its number as
    // a guess while the PDF has as many pages as before, and cannot be told once it has another number of pages.
    const bool shrank = old_count > map.new_count;
    bool kept_in_step = false;
    for (const auto& [old, e] : seen) {
        if (old == 0 || old > old_count || e.records == 0) continue;
        if (e.kept == 0) {
            kept_in_step = kept_in_step || shrank;
            continue;
        }
        const auto best = std::max_element(e.votes.begin(), e.votes.end(),
                                           [](const auto& a, const auto& b) { return a.second < b.second; });
        if (best->first != old || (e.turns_possible & 1u) == 0) kept_in_step = true;
    }
    if (!kept_in_step) {
        if (old_count == map.new_count) {
            for (std::uint32_t old = 1; old <= old_count; ++old) map.pages[old - 1].to = old;
        }
        return map;
    }

    // Pages whose records tell where they went.
    bool renumbered = false;
    std::map<std::uint32_t, std::int64_t> offsets;  // old page -> new minus old, where known
    for (const auto& [old, e] : seen) {
        if (old == 0 || old > old_count) continue;
        PageMap::Page& p = map.pages[old - 1];
        if (e.kept == 0) {
            p.to = 0;  // every record of the page went: the page went (or all of it was deleted)
            renumbered = true;
            continue;
        }
        const auto best = std::max_element(e.votes.begin(), e.votes.end(),
                                           [](const auto& a, const auto& b) { return a.second < b.second; });
        p.to = best->first <= map.new_count ? best->first : 0;
        if (p.to != old) renumbered = true;
        if (p.to != 0) offsets[old] = std::int64_t(p.to) - std::int64_t(old);
        if (e.turns_possible & 1u) {
            p.turns = 0;
        } else if (e.turns_possible != 0) {
            p.turns = static_cast<std::uint32_t>(std::countr_zero(e.turns_possible));
        }
        p.same = p.to == old && e.turns_possible & 1u && e.kept == e.records &&
                 same_size(old_sizes, old, new_sizes, p.to);
    }

    // Pages without records: unchanged when nothing moved anywhere, else placed by the shift of their neighbours.
    for (std::uint32_t old = 1; old <= old_count; ++old) {
        if (seen.contains(old) && seen.at(old).records > 0) continue;
        PageMap::Page& p = map.pages[old - 1];
        if (!renumbered && old_count == map.new_count) {
            p.to = old;
            p.same = same_size(old_sizes, old, new_sizes, old);
            continue;
        }
        const auto above = offsets.upper_bound(old);
        const auto below = above == offsets.begin() ? offsets.end() : std::prev(above);
        std::optional<std::int64_t> shift;
        if (below != offsets.end() && above != offsets.end()) {
            if (below->second == above->second) shift = below->second;
        } else if (below != offsets.end()) {
            shift = below->second;
        } else if (above != offsets.end()) {
            shift = above->second;
        }
        const std::int64_t to = shift ? std::int64_t(old) + *shift : 0;
        p.to = to >= 1 && to <= std::int64_t(map.new_count) ? static_cast<std::uint32_t>(to) : 0;
        p.same = false;
    }

    // A page that leads nowhere went when every new page is taken by another old page, or when the PDF lost pages
    // and every record of the page went with it. Otherwise it cannot be told (the page may still be there, moved
    // or turned; past the new last page it may have moved up or gone).
    std::vector<bool> taken(map.new_count + 1, false);
    std::size_t taken_count = 0;
    for (const PageMap::Page& p : map.pages) {
        if (p.to != 0 && !taken[p.to]) {
            taken[p.to] = true;
            ++taken_count;
        }
    }
    for (std::uint32_t old = 1; old <= old_count; ++old) {
        PageMap::Page& p = map.pages[old - 1];
        if (p.to != 0) continue;
        const auto e = seen.find(old);
        const bool emptied = e != seen.end() && e->second.records > 0 && e->second.kept == 0;
        p.gone = taken_count == map.new_count || (shrank && emptied);
    }
    return map;
}

PageMap page_map(const TakeoffData& base, const TakeoffData& theirs, const Sizes& old_sizes, const Sizes& new_sizes,
                 const pages::Prints* old_prints, const pages::Prints* new_prints) {
    if (old_prints == nullptr || new_prints == nullptr || old_prints->size() != old_sizes.size() ||
        new_prints->size() != new_sizes.size())
        return infer_page_map(base, theirs, old_sizes, new_sizes);
    // Where the records saved on each page went: they break ties between identical pages and tell pages that what
    // they show does not. Only records that moved are evidence: those that stayed on their numbers may never have
    // been moved by the program that changed the pages.
    const std::map<std::uint32_t, Evidence> seen = evidence(base, theirs);
    std::vector<std::uint32_t> hint(old_prints->size(), 0);
    for (const auto& [old, e] : seen) {
        if (old == 0 || old > hint.size() || e.records == 0) continue;
        if (e.kept == 0) {
            hint[old - 1] = pages::kRecordsWent;
            continue;
        }
        const auto best = std::max_element(e.votes.begin(), e.votes.end(),
                                           [](const auto& a, const auto& b) { return a.second < b.second; });
        if (best->first != old) hint[old - 1] = best->first;
    }
    const std::vector<pages::Placement> placed = pages::align(*old_prints, *new_prints, hint);
    PageMap map;
    map.old_count = static_cast<std::uint32_t>(old_sizes.size());
    map.new_count = static_cast<std::uint32_t>(new_sizes.size());
    map.pages.resize(placed.size());
    std::vector<bool> taken(map.new_count + 1, false);
    for (const auto& p : placed) {
        if (p.sure && p.to != 0) taken[p.to] = true;
    }
    // Pages that cannot be told keep their records where the saved records were moved to, if that page is free.
    const PageMap by_records = infer_page_map(base, theirs, old_sizes, new_sizes);
    for (std::size_t i = 0; i < placed.size(); ++i) {
        const pages::Placement& p = placed[i];
        PageMap::Page& page = map.pages[i];
        page.to = p.to;
        page.turns = p.turns;
        page.same = p.sure && p.to != 0 && !p.changed;
        page.changed = p.sure && p.to != 0 && p.changed;
        page.gone = p.sure && p.to == 0;
        page.twin = p.twin;
        if (p.sure || p.to != 0) continue;
        const auto e = seen.find(static_cast<std::uint32_t>(i + 1));
        if (e == seen.end() || e->second.kept == 0 || i >= by_records.pages.size()) continue;
        const PageMap::Page& r = by_records.pages[i];
        if (r.to == 0 || r.to == i + 1 || taken[r.to]) continue;
        page.to = r.to;
        page.turns = r.turns;
        taken[r.to] = true;
    }
    return map;
}

std::vector<pages::Placement> placements(const PageMap& map) {
    std::vector<pages::Placement> out;
    out.reserve(map.pages.size());
    for (const PageMap::Page& p : map.pages)
        out.push_back(pages::Placement{p.to, p.turns, p.same || p.gone || p.changed, p.changed, p.twin});
    return out;
}

Result three_way_repaged(const TakeoffData& base, const TakeoffData& theirs, const TakeoffData& ours,
                         const Sizes& old_sizes, const Sizes& new_sizes, const pages::Prints* old_prints,
                         const pages::Prints* new_prints) {
    return three_way_repaged(base, theirs, ours, page_map(base, theirs, old_sizes, new_sizes, old_prints, new_prints));
}

Result three_way_repaged(const TakeoffData& base, const TakeoffData& theirs, const TakeoffData& ours,
                         const PageMap& map) {
    TakeoffData b = base;
    TakeoffData o = ours;
    Report dropped;
    std::vector<std::uint32_t> check;
    const Repager repage{map, check, dropped};
    repage.apply(b.marks, o.marks);
    repage.apply(b.measurements, o.measurements);
    repage.apply(b.annotations, o.annotations);
    repage.apply(b.viewports, o.viewports);
    fix_viewport_scales(b);
    fix_viewport_scales(o);
    // A scale of ours on a page whose place is a guess or whose content changed never replaces the disk's scale
    // there: where the disk has one, ours counts as unchanged (the base's scale of that page, or none).
    {
        std::vector<std::uint32_t> unsure_pages;
        const Repager scales{map, unsure_pages, dropped};
        scales.apply(b.page_scales, o.page_scales);
        const Index ti = index_of(theirs.page_scales);
        const Index bi = index_of(b.page_scales);
        const std::unordered_set<std::uint32_t> unsure(unsure_pages.begin(), unsure_pages.end());
        std::vector<PageScale> kept;
        std::unordered_set<std::uint32_t> placed;
        for (PageScale& s : o.page_scales) {
            if (!placed.insert(s.page).second) continue;  // two scales landed on one page: the first stays
            const Key k = key_of(s);
            if (unsure.contains(s.page) && ti.contains(k)) {
                if (auto hit = bi.find(k); hit != bi.end()) kept.push_back(b.page_scales[hit->second]);
                continue;
            }
            kept.push_back(std::move(s));
        }
        o.page_scales = std::move(kept);
        check.insert(check.end(), unsure_pages.begin(), unsure_pages.end());
    }
    move_legends(b, map);
    move_legends(o, map);
    // The page list is the new PDF's.
    b.pages = theirs.pages;
    o.pages = theirs.pages;
    Result result = three_way(b, theirs, o);
    std::sort(check.begin(), check.end());
    check.erase(std::unique(check.begin(), check.end()), check.end());
    result.report.check_pages = std::move(check);
    result.report.dropped_pages = std::move(dropped.dropped_pages);
    return result;
}

namespace {

// The page list of `onto` (the records of a copy whose page list was `list` put on the new pages by `map`): see
// `onto_new_pages`.

std::vector<PageInfo> pages_onto(const std::vector<PageInfo>& list, const PageMap& map,
                                 const sidecar::PageLooks* shown, bool by_records, const TakeoffData& copy,
                                 const TakeoffData& onto, const SheetMoves* sheets) {
    std::vector<PageInfo> out(map.new_count);
    for (std::uint32_t k = 0; k < map.new_count; ++k) out[k].page = k + 1;
    // The copy's record of each old page: one numbered past the list, or a second one of a number, says nothing.
    std::vector<const PageInfo*> of(map.pages.size(), nullptr);
    for (const PageInfo& p : list) {
        if (p.page >= 1 && p.page <= list.size() && p.page <= of.size() && of[p.page - 1] == nullptr)
            of[p.page - 1] = &p;
    }
    const std::set<std::uint32_t> held = pages::held_pages(onto);
    const std::set<std::uint32_t> held_before = pages::held_pages(copy);
    const auto before = pages::ids_by_page(copy);
    std::unordered_map<std::string, std::uint32_t> now_on;
    for (const auto& [page, ids] : pages::ids_by_page(onto)) {
        for (const auto& id : ids) now_on.emplace(id, page);
    }
    for (std::size_t i = 0; i < map.pages.size(); ++i) {
        const PageMap::Page& m = map.pages[i];
        // The records of a page that cannot be told stay at its number (`moved_saved`), whatever sheet is there now:
        // a guess there as much as one placed elsewhere.
        const auto at = m.to != 0 ? m.to : m.gone || !held_before.contains(static_cast<std::uint32_t>(i + 1))
                                               ? 0u
                                               : static_cast<std::uint32_t>(i + 1);
        if (at == 0 || at > map.new_count || !held.contains(at)) continue;
        const PageInfo* was = of[i];
        const bool marked = was != nullptr && was->guess;
        // A guess stays one until the page is told for sure to be the one its records were made on.
        if (m.to != 0 && (marked ? by_records && m.same : (m.same || m.changed))) continue;
        PageInfo& to = out[at - 1];
        // The records of the page that landed there by the guess: those its mark held (every one where it names
        // none), but for those that went with the sheet at their number.
        if (const auto it = before.find(static_cast<std::uint32_t>(i + 1)); it != before.end()) {
            for (const std::string& id : it->second) {
                if (marked && !was->kept.empty() && std::find(was->kept.begin(), was->kept.end(), id) == was->kept.end())
                    continue;
                if (sheets != nullptr && sheets->contains(id)) continue;
                const auto now = now_on.find(id);
                if (now == now_on.end() || now->second != at) continue;
                if (std::find(to.kept.begin(), to.kept.end(), id) == to.kept.end()) to.kept.push_back(id);
            }
        }
        if (to.guess) continue;
        to.guess = true;
        if (was != nullptr && (marked || was->digest || was->sketch)) {
            to.digest = was->digest;
            to.sketch = was->sketch;
        } else if (shown != nullptr && i < shown->size()) {
            to.digest = (*shown)[i].digest;
            to.sketch = (*shown)[i].sketch;
        }
    }
    return out;
}

}  // namespace

TakeoffData onto_new_pages(const TakeoffData& copy, const PageMap& map, Report& report,
                           const sidecar::PageLooks* shown, bool by_records, const SheetMoves* sheets) {
    TakeoffData out = copy;
    std::vector<std::uint32_t> unused;
    const Repager repage{map, unused, report, sheets};
    repage.apply_saved(out.marks);
    repage.apply_saved(out.measurements);
    repage.apply_saved(out.annotations);
    repage.apply_saved(out.viewports);
    repage.apply_saved(out.page_scales);
    fix_viewport_scales(out);
    move_legends(out, map, true);
    out.pages = pages_onto(copy.pages, map, shown, by_records, copy, out, sheets);
    for (auto* pages : {&report.guessed_pages, &report.ordered_pages}) {
        std::sort(pages->begin(), pages->end());
        pages->erase(std::unique(pages->begin(), pages->end()), pages->end());
    }
    return out;
}

std::vector<std::string> notes(const Report& report, std::string_view who) {
    std::vector<std::string> out;
    if (report.conflicts > 0)
        out.push_back(fmt::format(
            "Another program changed the takeoff too: {} item(s) changed on both sides kept {} version.",
            report.conflicts, who));
    if (!report.check_pages.empty())
        out.push_back(fmt::format(
            "Another program changed the drawing's pages while changes here were unsaved: check page(s) {}.",
            fmt::join(report.check_pages, ", ")));
    if (!report.deleted_there.empty())
        out.push_back(fmt::format("{} change(s) of {} were dropped: another program deleted the item(s) ({}).",
                                    report.deleted_there.size(), who, fmt::join(report.deleted_there, ", ")));
    // A list of ids: the first few and how many more (a deleted sheet may take thousands of saved items with it).
    constexpr std::size_t kNamed = 8;
    const auto named = [&](const std::vector<std::string>& ids) {
        if (ids.size() <= kNamed) return fmt::format("{}", fmt::join(ids, ", "));
        return fmt::format("{} and {} more", fmt::join(ids.begin(), ids.begin() + kNamed, ", "), ids.size() - kNamed);
    };
    // Takeoff items kept for the records under them, by the side that deleted them, each as c_1 "Doors".
    for (const bool here : {true, false}) {
        std::vector<std::string> kept;
        for (const auto& item : report.kept_items) {
            if (item.ours_deleted == here) kept.push_back(fmt::format("{} \"{}\"", item.id, item.name));
        }
        if (kept.empty()) continue;
        out.push_back(
            here ? fmt::format("{} deletion(s) of {} were dropped: another program put items under the takeoff "
                               "item(s), which stay with those items ({}).",
                               kept.size(), who, named(kept))
                 : fmt::format("Another program deleted {} takeoff item(s) that items of {} are under; they stay "
                               "with those items ({}).",
                               kept.size(), who, named(kept)));
    }
    for (const auto& dropped : report.dropped_pages) {
        std::vector<std::string> lost;
        if (dropped.added > 0) lost.push_back(fmt::format("{} new item(s) of {} not added", dropped.added, who));
        if (dropped.changed > 0) lost.push_back(fmt::format("{} change(s) of {} dropped", dropped.changed, who));
        if (dropped.saved > 0) lost.push_back(fmt::format("{} saved item(s) dropped", dropped.saved));
        out.push_back(fmt::format(
            "{}; {} ({}).",
            dropped.unsure
                ? fmt::format("Another program changed the pages and page {} cannot be told on the new PDF", dropped.page)
                : fmt::format("Page {} was deleted by another program", dropped.page),
            fmt::join(lost, ", "), named(dropped.ids)));
    }
    for (const auto& [was, now] : report.renamed)
        out.push_back(fmt::format("Another program made an item with the id {} too: this one is {} now.", was, now));
    if (report.file_repaged)
        out.push_back("The takeoff file was written for another version of the drawing's pages: its items were put "
                      "on the pages that show their sheets now.");
    if (const std::vector<std::uint32_t> kept = report.kept_in_place(); !kept.empty())
        out.push_back(fmt::format(
            "The drawing's pages changed and page(s) {} could not be told for sure: their items were kept in their "
            "place among the pages and may belong to other sheets; check them.",
            fmt::join(kept, ", ")));
    if (!report.ordered_pages.empty())
        out.push_back(fmt::format(
            "The drawing's pages changed and page(s) {} could not be told for sure: items were moved there from "
            "other page numbers by their order between the pages that were told apart, and may belong to other "
            "sheets; check them.",
            fmt::join(report.ordered_pages, ", ")));
    if (!report.unsure_pages.empty())
        out.push_back(fmt::format(
            "The takeoff file does not say which pages it was written for and {}: its items on page(s) {} may belong "
            "to other sheets; check them.",
            report.unsure_past_end ? "holds items past the drawing's last page" : "the drawing's pages changed",
            fmt::join(report.unsure_pages, ", ")));
    if (const std::vector<std::uint32_t> marked = report.marked_only(); !marked.empty())
        out.push_back(fmt::format(
            "The items on page(s) {} were kept in their place on a guess when the drawing's pages changed before, and "
            "may belong to other sheets; check them.",
            fmt::join(marked, ", ")));
    return out;
}

}  // namespace plenk::merge
