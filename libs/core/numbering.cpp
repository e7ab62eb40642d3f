#include "core/numbering.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <string_view>

namespace plenk::numbering {

namespace {

// A total order on doubles with NaN after every number, so sorting never sees an inconsistent comparison.
std::weak_ordering cmp(double a, double b) {
    const bool na = std::isnan(a), nb = std::isnan(b);
    if (na || nb)
        return na == nb ? std::weak_ordering::equivalent : na ? std::weak_ordering::greater : std::weak_ordering::less;
    return a < b ? std::weak_ordering::less : a > b ? std::weak_ordering::greater : std::weak_ordering::equivalent;
}

template <class T>
std::vector<std::uint32_t> numbers_on(const std::vector<T>& items, std::uint32_t page) {
    // How many of each category come on earlier pages; the page's own items in reading order.
    std::unordered_map<std::string_view, std::uint32_t> before;
    std::uint32_t uncategorised = 0;
    std::vector<OrderKey> keys;
    for (const T& item : items) {
        if (item.page < page) {
            if (item.category_id) {
                ++before[*item.category_id];
            } else {
                ++uncategorised;
            }
        } else if (item.page == page) {
            keys.push_back(key_of(item));
        }
    }
    std::unordered_map<std::string, std::uint32_t> counters;
    Numbers numbers;
    numbers.reserve(keys.size());
    for (OrderKey& k : reading_order(std::move(keys))) {
        std::uint32_t n = 0;
        if (k.category) {
            auto [it, fresh] = counters.try_emplace(*k.category, 0);
            if (fresh) {
                const auto b = before.find(*k.category);
                it->second = b == before.end() ? 0 : b->second;
            }
            n = ++it->second;
        } else {
            n = ++uncategorised;
        }
        numbers.insert_or_assign(std::move(k.id), n);  // as `seq`: of items sharing an id the last counts
    }
    std::vector<std::uint32_t> out(items.size(), 0);
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].page != page) continue;
        if (const auto it = numbers.find(items[i].id); it != numbers.end()) out[i] = it->second;
    }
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
    double x = 0, y = 0;
    if (!m.points.empty()) {
        x = m.points.front().x;
        y = m.points.front().y;
        for (const auto& p : m.points) {
            x = std::min(x, p.x);
            y = std::min(y, p.y);
        }
    }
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
