#include "core/numbering.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <compare>
#include <cstring>
#include <string_view>
#include <utility>

namespace plenk::numbering {

namespace {

// A total order on doubles with NaN after every number, so sorting never sees an inconsistent comparison.
std::weak_ordering cmp(double a, double b) {
    const bool na = std::isnan(a), nb = std::isnan(b);
    if (na || nb)
        return na == nb ? std::weak_ordering::equivalent : na ? std::weak_ordering::greater : std::weak_ordering::less;
    return a < b ? std::weak_ordering::less : a > b ? std::weak_ordering::greater : std::weak_ordering::equivalent;
}

// A key that sorts as `cmp` orders doubles: -0 and 0 alike, every NaN alike and after every number.
std::uint64_t order_bits(double v) {
    if (std::isnan(v)) return ~std::uint64_t{0};
    if (v == 0) v = 0;  // -0 sorts with 0
    const auto b = std::bit_cast<std::uint64_t>(v);
    return b >> 63 ? ~b : b | (std::uint64_t{1} << 63);
}

// A hash of a string, cheap for the short ids a takeoff uses (every byte of one up to 16 long counts).
std::size_t quick_hash(std::string_view s) {
    if (s.size() > 16) return std::hash<std::string_view>{}(s);
    std::uint64_t a = 0, b = 0;
    if (s.size() >= 8) {
        std::memcpy(&a, s.data(), 8);
        std::memcpy(&b, s.data() + s.size() - 8, 8);
    } else {
        for (const char ch : s) a = a << 8 | static_cast<unsigned char>(ch);
    }
    std::uint64_t h = a ^ (b * 0x9E3779B97F4A7C15ull) ^ s.size();
    h = (h ^ h >> 33) * 0xFF51AFD7ED558CCDull;
    h = (h ^ h >> 33) * 0xC4CEB9FE1A85EC53ull;
    return static_cast<std::size_t>(h ^ h >> 33);
}

// Strings to small dense numbers, in a flat open-addressed table (no allocation per entry). The strings are
// borrowed and must outlive the table.
class Interner {
public:
    explicit Interner(std::size_t expected) {
        std::size_t cap = 16;
        while (cap < 2 * expected) cap *= 2;
        table_.assign(cap, kEmpty);
        strings_.reserve(expected);
    }
    static constexpr std::uint32_t kEmpty = UINT32_MAX;

    /// The number of `s`, given the next free number when `s` is new.
    std::uint32_t add(std::string_view s) {
        std::size_t at = probe(s);
        if (table_[at] != kEmpty) return table_[at];
        const auto n = static_cast<std::uint32_t>(strings_.size());
        strings_.push_back(s);
        table_[at] = n;
        if (2 * strings_.size() > table_.size()) grow();
        return n;
    }
    /// The number of `s`, or kEmpty when it was never added.
    std::uint32_t find(std::string_view s) const { return table_[probe(s)]; }
    std::size_t size() const { return strings_.size(); }

private:
    std::size_t probe(std::string_view s) const {
        const std::size_t mask = table_.size() - 1;
        std::size_t at = quick_hash(s) & mask;
        while (table_[at] != kEmpty && strings_[table_[at]] != s) at = (at + 1) & mask;
        return at;
    }
    void grow() {
        table_.assign(table_.size() * 2, kEmpty);
        const std::size_t mask = table_.size() - 1;
        for (std::uint32_t n = 0; n < strings_.size(); ++n) {
            std::size_t at = quick_hash(strings_[n]) & mask;
            while (table_[at] != kEmpty) at = (at + 1) & mask;
            table_[at] = n;
        }
    }

    std::vector<std::uint32_t> table_;
    std::vector<std::string_view> strings_;
};

// Where reading order places an item: a mark at its point, a measurement at its bounding box's top-left corner (the
// page's corner when it has no points).
std::pair<double, double> corner(const Mark& mark) { return {mark.x, mark.y}; }

std::pair<double, double> corner(const Measurement& m) {
    double x = 0, y = 0;
    if (!m.points.empty()) {
        x = m.points.front().x;
        y = m.points.front().y;
        for (const auto& p : m.points) {
            x = std::min(x, p.x);
            y = std::min(y, p.y);
        }
    }
    return {x, y};
}

// One of the page's items as reading order sees it: its position as sortable keys and its place in the list.
struct PageEntry {
    std::uint64_t y;
    std::uint64_t x;
    double raw_y;
    std::uint32_t index;
    std::uint32_t category;  // Interner::kEmpty for the uncategorised
};

// The numbers `seq(reading_order(...))` gives the page's items, worked out by position: the page's items are
// sorted as lightweight entries (ids compared only when two positions tie, the place in the list keeping the
// stable sorts' order), and ids are looked at once more only to give items that share one the number of the last.
template <class T>
std::vector<std::uint32_t> numbers_on(const std::vector<T>& items, std::uint32_t page) {
    std::vector<std::uint32_t> out(items.size(), 0);
    std::vector<PageEntry> entries;
    // One pass over the list (it is large and read from memory): the page's items, and how many of each category
    // (and of the uncategorised) come on earlier pages.
    Interner categories(64);
    std::vector<std::uint32_t> counter;
    std::uint32_t uncategorised = 0;
    std::string_view last;  // items of one category often come together: the last category seen is tried first
    std::uint32_t last_n = Interner::kEmpty;
    auto category_number = [&](const std::optional<std::string>& category) {
        if (!category) return Interner::kEmpty;
        const std::string_view c = *category;
        if (last_n == Interner::kEmpty || c != last) {
            last = c;
            last_n = categories.add(c);
            if (last_n == counter.size()) counter.push_back(0);
        }
        return last_n;
    };
    for (std::size_t i = 0; i < items.size(); ++i) {
        const T& item = items[i];
        if (item.page < page) {
            if (const std::uint32_t c = category_number(item.category_id); c != Interner::kEmpty) {
                ++counter[c];
            } else {
                ++uncategorised;
            }
        } else if (item.page == page) {
            const auto [x, y] = corner(item);
            entries.push_back({order_bits(y), order_bits(x), y, static_cast<std::uint32_t>(i),
                               category_number(item.category_id)});
        }
    }
    if (entries.empty()) return out;

    auto id_of = [&items](const PageEntry& e) -> const std::string& { return items[e.index].id; };
    // Top to bottom, then left to right, then by id; the place in the list keeps equal entries as they came.
    std::sort(entries.begin(), entries.end(), [&](const PageEntry& a, const PageEntry& b) {
        if (a.y != b.y) return a.y < b.y;
        if (a.x != b.x) return a.x < b.x;
        if (const int c = id_of(a).compare(id_of(b)); c != 0) return c < 0;
        return a.index < b.index;
    });
    // Rows of entries within 0.02 of the row's running mean, each read left to right.
    auto by_x = [&](const PageEntry& a, const PageEntry& b) {
        if (a.x != b.x) return a.x < b.x;
        if (a.y != b.y) return a.y < b.y;
        if (const int c = id_of(a).compare(id_of(b)); c != 0) return c < 0;
        return a.index < b.index;
    };
    std::size_t row = 0;
    double mean = 0;
    for (std::size_t e = 0; e < entries.size(); ++e) {
        const double y = entries[e].raw_y;
        if (e > row && y - mean <= 0.02) {
            const auto size = static_cast<double>(e - row);
            mean = (mean * size + y) / (size + 1);
            continue;
        }
        std::sort(entries.begin() + static_cast<std::ptrdiff_t>(row), entries.begin() + static_cast<std::ptrdiff_t>(e),
                  by_x);
        row = e;
        mean = y;
    }
    std::sort(entries.begin() + static_cast<std::ptrdiff_t>(row), entries.end(), by_x);

    // Count in reading order; of items sharing an id the last counts, for all of them.
    Interner ids(entries.size());
    std::vector<std::uint32_t> number_of_id(entries.size(), 0);
    for (PageEntry& e : entries) {
        const std::uint32_t n = e.category == Interner::kEmpty ? ++uncategorised : ++counter[e.category];
        const std::uint32_t id = ids.add(id_of(e));
        number_of_id[id] = n;
        e.category = id;  // from here on: the entry's id
    }
    for (const PageEntry& e : entries) out[e.index] = number_of_id[e.category];
    return out;
}

}  // namespace

std::vector<OrderKey> reading_order(std::vector<OrderKey> keys) {
    std::stable_sort(keys.begin(), keys.end(), [](const OrderKey& a, const OrderKey& b) {
        if (a.page != b.page) return a.page < b.page;
        if (auto c = cmp(a.y, b.y); c != 0) return c < 0;
        if (auto c = cmp(a.x, b.x); c != 0) return c < 0;
        return a.id < b.id;
    });
    std::vector<OrderKey> out;
    out.reserve(keys.size());
    auto flush = [&out](std::vector<OrderKey>& row) {
        std::stable_sort(row.begin(), row.end(), [](const OrderKey& a, const OrderKey& b) {
            if (auto c = cmp(a.x, b.x); c != 0) return c < 0;
            if (auto c = cmp(a.y, b.y); c != 0) return c < 0;
            return a.id < b.id;
        });
        for (auto& k : row) out.push_back(std::move(k));
        row.clear();
    };
    std::vector<OrderKey> row;
    double mean = 0;
    for (auto& k : keys) {
        if (!row.empty() && k.page == row.front().page && k.y - mean <= 0.02) {
            mean = (mean * static_cast<double>(row.size()) + k.y) / static_cast<double>(row.size() + 1);
            row.push_back(std::move(k));
            continue;
        }
        if (!row.empty()) flush(row);
        mean = k.y;
        row.push_back(std::move(k));
    }
    if (!row.empty()) flush(row);
    return out;
}

Numbers seq(std::vector<OrderKey> keys) {
    std::unordered_map<std::string, std::uint32_t> counters;
    std::uint32_t uncategorised = 0;
    Numbers numbers;
    numbers.reserve(keys.size());
    for (auto& k : keys) {
        const std::uint32_t n = k.category ? ++counters[*k.category] : ++uncategorised;
        numbers.insert_or_assign(std::move(k.id), n);
    }
    return numbers;
}

OrderKey key_of(const Mark& mark) { return {mark.id, mark.category_id, mark.x, mark.y, mark.page}; }

OrderKey key_of(const Measurement& m) {
    const auto [x, y] = corner(m);
    return {m.id, m.category_id, x, y, m.page};
}

Numbers mark_seq(const std::vector<Mark>& marks) {
    std::vector<OrderKey> keys;
    keys.reserve(marks.size());
    for (const auto& m : marks) keys.push_back(key_of(m));
    return seq(reading_order(std::move(keys)));
}

Numbers measurement_seq(const std::vector<Measurement>& measurements) {
    std::vector<OrderKey> keys;
    keys.reserve(measurements.size());
    for (const auto& m : measurements) keys.push_back(key_of(m));
    return seq(reading_order(std::move(keys)));
}

std::vector<std::uint32_t> mark_numbers_on(const std::vector<Mark>& marks, std::uint32_t page) {
    return numbers_on(marks, page);
}

std::vector<std::uint32_t> measurement_numbers_on(const std::vector<Measurement>& measurements, std::uint32_t page) {
    return numbers_on(measurements, page);
}

}  // namespace plenk::numbering
