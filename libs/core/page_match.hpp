// Telling the pages of two versions of a PDF apart by what they show: every page carries a fingerprint of its
// content (its decoded content streams, its resources and its boxes, not its rotation) and its rotation. Aligning
// the fingerprints of the old version with those of the new one tells, for every old page, where it is now and how
// it was turned, or that it went. Pure functions; the fingerprints are made by the PDF layer.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace plenk::pages {

// One page's fingerprint and rotation.
struct Print {
    std::array<std::uint64_t, 2> digest{};  // all zero: the page could not be read
    std::uint32_t turns = 0;                // the page's rotation, clockwise quarter turns (0-3)

    [[nodiscard]] bool known() const { return digest[0] != 0 || digest[1] != 0; }
    friend bool operator==(const Print&, const Print&) = default;
};
// The fingerprints of a PDF's pages, index 0 = page 1.
using Prints = std::vector<Print>;

// Where one old page is in the new version.
struct Placement {
    std::uint32_t to = 0;     // new page number; 0 when it went or cannot be told
    std::uint32_t turns = 0;  // clockwise quarter turns the page was given
    // True when the page is told apart from every other: it is the page at `to`, or it went (`to` 0). False for a
    // page among identical ones whose place is a guess, or that cannot be told at all.
    bool sure = false;
    friend bool operator==(const Placement&, const Placement&) = default;
};

// Aligns the pages of `old` with those of `now`, as a text diff aligns lines: pages whose fingerprint occurs once in
// either version are matched first; pages among identical ones (the same fingerprint more than once) are placed by
// `hint` (per old page, the new page number the records saved on it went to, 0 for none), then by the matched pages
// beside them, then in order. A page whose fingerprint is not in the new version went. Index 0 = old page 1.
std::vector<Placement> align(const Prints& old, const Prints& now, std::span<const std::uint32_t> hint = {});

}  // namespace plenk::pages
