// The markups list's rows: rebuilding, filtering, sorting, zooming to an item and the custom columns.
#include "app/markups.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <numeric>
#include <thread>

#include "app/background.hpp"
#include "app/canvas.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"

namespace plenk {

namespace {

// The lower-cased texts the filter looks in, NUL between them so that no match spans two of them.
std::string haystack(const MarkupRow& row) {
    std::string out;
    for (const std::string* s : {&row.subject, &row.label, &row.note, &row.author, &row.status, &row.quantity}) {
        out += utf8::lower_case(*s);
        out.push_back('\0');
    }
    if (row.fields) {
        for (const auto& [id, value] : *row.fields) {
            out += utf8::lower_case(value);
            out.push_back('\0');
        }
    }
    return out;
}

// Appends `v` in decimal, zero-padded to `width` characters (a minus sign counts as one of them).
void append_padded(std::string& out, std::int64_t v, int width) {
    char digits[24];
    const auto r = std::to_chars(digits, digits + sizeof digits, v < 0 ? -static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v));
    const int n = static_cast<int>(r.ptr - digits) + (v < 0 ? 1 : 0);
    if (v < 0) out.push_back('-');
    if (n < width) out.append(static_cast<std::size_t>(width - n), '0');
    out.append(digits, r.ptr);
}

// Appends the text of a row's sort key by `column`.
void append_key(std::string& out, const MarkupRow& row, SortColumn column) {
    const std::uint32_t number = row.number.value_or(0);
    switch (column) {
    case SortColumn::Page:
        append_padded(out, row.page, 6);
        out += row.subject;
        append_padded(out, number, 6);
        break;
    case SortColumn::Subject:
        out += row.subject;
        append_padded(out, number, 6);
        break;
    case SortColumn::Type:
        if (row.kind.tag == RowKind::Annotation) {
            out += "Annotation(AnnotationKindKey(";
            append_padded(out, static_cast<std::int64_t>(row.kind.annotation), 1);
            out += "))";
        } else {
            out += debug_name(row.kind);
        }
        out += row.subject;
        break;
    case SortColumn::Quantity: break;
    case SortColumn::Author: out += row.author; break;
    case SortColumn::Date: append_padded(out, row.modified, 20); break;
    case SortColumn::Status: out += row.status; break;
    }
}

}  // namespace

SortKey sort_key(const MarkupRow& row, SortColumn column) {
    SortKey key;
    append_key(key.text, row, column);
    if (column == SortColumn::Quantity) key.number = row.value.value_or(0);
    return key;
}

bool sorts_before(const SortKey& a, const SortKey& b) {
    if (const int c = a.text.compare(b.text); c != 0) return c < 0;
    return a.number < b.number;
}

std::optional<FracRect> item_bounds(OpenDoc& tab, const ItemRef& item) {
    std::optional<FracRect> box;
    {
        auto g = tab.doc->lock();
        const TakeoffData& d = g->data;
        auto points_box = [&](const auto& list) {
            auto it = std::find_if(list.begin(), list.end(), [&](const auto& x) { return x.id == item.id; });
            if (it == list.end()) return;
            double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
            for (const Point& p : it->points) {
                if (!std::isnan(p.x)) x0 = std::min(x0, p.x), x1 = std::max(x1, p.x);
                if (!std::isnan(p.y)) y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
            }
            if (x0 <= x1 && y0 <= y1) box = FracRect{x0, y0, x1 - x0, y1 - y0};
        };
        switch (item.kind) {
        case ItemRef::Mark: {
            auto it = std::find_if(d.marks.begin(), d.marks.end(), [&](const Mark& m) { return m.id == item.id; });
            if (it != d.marks.end()) box = FracRect{it->x, it->y, it->w, it->h};
            break;
        }
        case ItemRef::Measurement: points_box(d.measurements); break;
        case ItemRef::Annotation: points_box(d.annotations); break;
        }
    }
    if (!box) return std::nullopt;
    return FracRect{box->x - 0.02, box->y - 0.02, box->w + 0.04, box->h + 0.04};
}

void click_row(OpenDoc& tab, const MarkupRow& row, bool zoom, bool adds) {
    if (row.page != tab.page) tab.go_to_page(row.page);
    if (!adds) Canvas::select_clear(tab);
    Canvas::select_add(tab, row.item.id);
    if (zoom) {
        if (auto region = item_bounds(tab, row.item)) tab.zoom_to(row.page, *region);
    }
}

bool add_column(SharedDocument& doc, std::string& name) {
    const std::string trimmed(utf8::trim_spaces(name));
    if (trimmed.empty()) return false;
    FieldDef def{new_id("f"), trimmed};
    doc.lock()->edit("Add column", [&](TakeoffData& d) { d.custom_fields.push_back(def); });
    name.clear();
    return true;
}

void remove_column(SharedDocument& doc, const std::string& id) {
    doc.lock()->edit("Remove column",
                     [&](TakeoffData& d) { std::erase_if(d.custom_fields, [&](const FieldDef& f) { return f.id == id; }); });
}

bool MarkupsList::switch_rows(const std::shared_ptr<SharedDocument>& doc, std::uint64_t openings,
                              std::uint64_t count) {
    std::erase_if(kept_, [](const Kept& k) { return k.doc.expired(); });
    if (cache && !cache_doc.expired()) {
        kept_.insert(kept_.begin(), Kept{std::move(cache), cache_count, cache_doc, cache_openings,
                                         std::move(haystacks_), std::move(sorted_)});
        if (kept_.size() > kKept + 1) kept_.pop_back();
    }
    // Whatever happens below, no row of another drawing stays: what `shown` points into is gone.
    drop_rows();
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        if (it->doc.lock() != doc) continue;
        const bool current = it->openings == openings && it->count == count;
        if (current) {
            cache = std::move(it->rows);
            cache_count = it->count;
            cache_doc = doc;
            cache_openings = openings;
            haystacks_ = std::move(it->haystacks);
            sorted_ = std::move(it->sorted);
        }
        kept_.erase(it);
        if (kept_.size() > kKept) kept_.pop_back();
        return current;
    }
    if (kept_.size() > kKept) kept_.pop_back();
    return false;
}

namespace {

// The rows' positions sorted ascending by `column`.
std::vector<std::uint32_t> sorted_order(const std::vector<MarkupRow>& rows, SortColumn column) {
    const std::size_t n = rows.size();
    // The key texts side by side in one buffer: no text of its own per row.
    std::string texts;
    std::vector<std::size_t> ends(n);
    std::vector<double> numbers(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const MarkupRow& row = rows[i];
        append_key(texts, row, column);
        ends[i] = texts.size();
        if (column == SortColumn::Quantity) numbers[i] = row.value.value_or(0);
    }
    auto text = [&](std::uint32_t i) {
        const std::size_t from = i == 0 ? 0 : ends[i - 1];
        return std::string_view(texts).substr(from, ends[i] - from);
    };
    std::vector<std::uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        if (const int c = text(a).compare(text(b)); c != 0) return c < 0;
        return numbers[a] < numbers[b];
    });
    return order;
}

}  // namespace

// Rows built on another thread: what they were built for, and, once `done`, the rows, their searched texts
// and their order by the sort column of the time.
struct MarkupsList::Build {
    std::weak_ptr<SharedDocument> doc;
    std::uint64_t openings = 0;
    std::uint64_t count = 0;
    SortColumn sort = SortColumn::Page;
    std::atomic<bool> done{false};
    std::vector<MarkupRow> rows;
    std::vector<std::string> haystacks;
    std::vector<std::uint32_t> order;
};

void MarkupsList::drop_rows() {
    if (cache && cache->size() > kInlineItems) {
        background::detach([old = std::make_shared<std::vector<MarkupRow>>(std::move(*cache)),
                            texts = std::make_shared<std::vector<std::string>>(std::move(haystacks_))] {});
    }
    cache.reset();
    haystacks_.clear();
    sorted_.clear();
    cache_doc.reset();
    cache_count = 0;
    cache_openings = 0;
    ++generation;
}

void MarkupsList::install(std::vector<MarkupRow> rows, std::vector<std::string> haystacks) {
    // The rows of a large takeoff are let go of on a thread of their own: freeing them takes a frame's time.
    if (cache && cache->size() > kInlineItems) {
        background::detach([old = std::make_shared<std::vector<MarkupRow>>(std::move(*cache)),
                            texts = std::make_shared<std::vector<std::string>>(std::move(haystacks_))] {});
    }
    cache = std::move(rows);
    ++generation;
    haystacks_ = std::move(haystacks);
    sorted_.assign(7, {});
}

void MarkupsList::refresh(OpenDoc& tab) {
    if (build_ && build_->done.load(std::memory_order_acquire)) {
        const std::shared_ptr<Build> b = std::exchange(build_, nullptr);
        if (b->doc.lock() == tab.doc && b->openings == tab.openings) {
            install(std::move(b->rows), std::move(b->haystacks));
            if (b->order.size() == cache->size()) sorted_[static_cast<std::size_t>(b->sort)] = std::move(b->order);
            cache_count = b->count;
            cache_doc = tab.doc;
            cache_openings = tab.openings;
        }
    }
    std::shared_ptr<Build> b;
    std::shared_ptr<const Snapshot> from;
    std::vector<PageSize> sizes;
    {
        auto g = tab.doc->lock();
        columns = g->data.custom_fields;
        // Rows of another drawing (a tab shown before, or one since closed) are never shown for this one: they are
        // put aside, and this drawing's rows come back when they are kept and current.
        if ((cache || !cache_doc.expired()) && cache_doc.lock() != tab.doc) {
            built_from_.reset();
            if (switch_rows(tab.doc, tab.openings, g->changes)) {
                build_.reset();
                return;
            }
        }
        const bool same_doc = cache && cache_doc.lock() == tab.doc && cache_openings == tab.openings;
        if (same_doc && g->changes == cache_count) return;
        const std::size_t items = g->data.marks.size() + g->data.measurements.size() + g->data.annotations.size();
        if (items <= kInlineItems) {
            build_.reset();
            built_from_.reset();
            install(list::rows(*g), {});
            cache_count = g->changes;
            cache_doc = tab.doc;
            cache_openings = tab.openings;
            haystacks_.reserve(cache->size());
            for (const MarkupRow& row : *cache) haystacks_.push_back(haystack(row));
            return;
        }
        // Being built for this state already: the rows last built stay until then. One build at a time: one for an
        // earlier state of this drawing is installed when done, and the rows of the state then are built after it
        // (builds started on every edit would pile up and slow the window down).
        if (build_ && build_->doc.lock() == tab.doc && build_->openings == tab.openings) return;
        // The takeoff is shared at the next frame's start (or once the drag ends): the rows stay until then.
        if (same_doc && share_coming(*g)) return;
        b = std::make_shared<Build>();
        b->doc = tab.doc;
        b->openings = tab.openings;
        b->count = g->changes;
        b->sort = sort;
        from = g->share(built_from_.get());
        sizes = g->page_sizes;
    }
    built_from_ = from;
    build_ = b;
    background::detach([b, from = std::move(from), sizes = std::move(sizes)] {
        // The takeoff as the document holds it (not repaired again, its quantities as they are).
        Document doc(TakeoffData{}, {}, "");
        doc.data = from->data();
        doc.page_sizes = sizes;
        b->rows = list::rows(doc);
        b->haystacks.reserve(b->rows.size());
        for (const MarkupRow& row : b->rows) b->haystacks.push_back(haystack(row));
        b->order = sorted_order(b->rows, b->sort);
        b->done.store(true, std::memory_order_release);
    });
}

const std::vector<std::uint32_t>& MarkupsList::sorted_by(SortColumn column) {
    if (sorted_.size() != 7) sorted_.assign(7, {});
    auto& order = sorted_[static_cast<std::size_t>(column)];
    const std::size_t n = cache ? cache->size() : 0;
    if (order.size() == n) return order;
    order = cache ? sorted_order(*cache, column) : std::vector<std::uint32_t>{};
    return order;
}

void MarkupsList::arrange(std::uint32_t current_page) {
    Arranged key{generation, filter, current_page, sort, ascending, all_pages, to_review};
    if (arranged_ == key) return;
    shown.clear();
    if (cache) {
        const std::string needle = utf8::lower_case(filter);
        for (std::uint32_t i : sorted_by(sort)) {
            const MarkupRow& row = (*cache)[i];
            if (!all_pages && row.page != current_page) continue;
            if (to_review && row.status != "Pending") continue;
            if (!needle.empty() && haystacks_[i].find(needle) == std::string::npos) continue;
            shown.push_back(i);
        }
        if (!ascending) std::reverse(shown.begin(), shown.end());
    }
    arranged_ = std::move(key);
}

void MarkupsList::header_clicked(SortColumn column) {
    if (sort == column) {
        ascending = !ascending;
    } else {
        sort = column;
        ascending = true;
    }
}

}  // namespace plenk
