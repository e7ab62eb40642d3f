// Telling the pages of two versions of a PDF apart by what they show: every page carries a fingerprint of its
// content (its content read token by token, the resources it uses, its boxes and annotations, not its rotation),
// a digest of the text it shows, and its rotation. Aligning the fingerprints of the old version with those of the
// new one, as a diff aligns lines, tells for every old page where it is now, how it was turned and whether what it
// shows changed, or that it went. Pure functions; the fingerprints are made by the PDF layer.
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
    // The text the page's content shows, in order (all zero: none). Tells a page apart when its content was
    // rewritten in a way that changed its fingerprint but not its text.
    std::array<std::uint64_t, 2> text{};

    [[nodiscard]] bool known() const { return digest[0] != 0 || digest[1] != 0; }
    [[nodiscard]] bool has_text() const { return text[0] != 0 || text[1] != 0; }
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
    // The page at `to` is this page (told by its place among the pages around it, by its text or by the records
    // saved on it) but shows something else now: a stamp, a revision cloud, a note or an edit was added.
    bool changed = false;
    // For a page that cannot be told (`to` 0, not sure) among identical ones: a new page that shows what it showed
    // (0: none). Where one looking at the page goes; records never go there.
    std::uint32_t twin = 0;

    // Where one looking at the page goes: the page, or else a page that shows what it showed; 0 for neither.
    [[nodiscard]] std::uint32_t seen_at() const { return to != 0 ? to : twin; }
    friend bool operator==(const Placement&, const Placement&) = default;
};

// A hint that the records saved on an old page all went: the page went, where that is in question.
inline constexpr std::uint32_t kRecordsWent = 0xFFFFFFFFu;

// Aligns the pages of `old` with those of `now`, as a text diff aligns lines. Pages whose fingerprint occurs once in
// either version are matched first; they are the anchors, and those in order (the longest run, forwards or, for a
// reversed file, backwards) divide both versions into stretches. Identical pages are placed by `hint` (per old
// page, the new page number the records saved on it went to, `kRecordsWent` when they all went, 0 for none), then
// within their stretch in order, then anywhere in order as a guess. Pages left over are told by their text where it
// is theirs alone. Then, stretch by stretch, unmatched old and new pages are paired in order when their numbers
// agree (the page changed); where they differ, the records decide, a stretch that has no new pages left lost its
// old ones, and what is left cannot be told. Index 0 = old page 1.
std::vector<Placement> align(const Prints& old, const Prints& now, std::span<const std::uint32_t> hint = {});

}  // namespace plenk::pages
