#pragma once
// Item numbers of count marks and measurements, per takeoff item, in the order a person reads a drawing set:
// page by page, top to bottom in rows, left to right within a row. Derived on demand, never stored.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/model.hpp"

namespace plenk {

/// One item reduced to what reading order needs.
struct OrderKey {
    std::string id;
    std::optional<std::string> category;
    double x = 0;
    double y = 0;
    std::uint32_t page = 0;
};

namespace numbering {

/// Item id -> number, counted from 1 per category.
using Numbers = std::unordered_map<std::string, std::uint32_t>;

/// The entries in reading order: rows of entries within 0.02 of the row's running mean y, each read left to right.
std::vector<OrderKey> reading_order(std::vector<OrderKey> keys);
/// Numbers entries in the given order, one counter per category (the uncategorised share one).
Numbers seq(std::vector<OrderKey> keys);

OrderKey key_of(const Mark& mark);
OrderKey key_of(const Measurement& measurement);

/// Numbers of all marks (all pages together, so numbers run on from page to page).
Numbers mark_seq(const std::vector<Mark>& marks);
/// Numbers of all measurements.
Numbers measurement_seq(const std::vector<Measurement>& measurements);

/// The numbers `mark_seq` gives the marks of one page, by position in `marks` (0 for the marks of other pages):
/// the page's marks in reading order, each counter starting after the marks of its category on earlier pages.
/// Sorts the page's marks only.
std::vector<std::uint32_t> mark_numbers_on(const std::vector<Mark>& marks, std::uint32_t page);
/// The same for measurements.
std::vector<std::uint32_t> measurement_numbers_on(const std::vector<Measurement>& measurements, std::uint32_t page);

}  // namespace numbering
}  // namespace plenk
