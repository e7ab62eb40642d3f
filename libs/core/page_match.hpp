// Telling the pages of two versions of a PDF apart by what they show: every page carries a fingerprint of its
// content (its content read token by token, the resources it uses, its boxes and annotations, not its rotation),
// a digest of the text it shows, samples of the words it shows and the shapes it draws, and its rotation. Aligning
// the fingerprints of the old version with those of the new one, as a diff aligns lines, and pairing the pages
// left over by how much of what they show they share, tells for every old page where it is now, how it was turned
// and whether what it shows changed, or that it went. Pure functions; the fingerprints are made by the PDF layer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace plenk::pages {

// How many hashes the samples of a page's features keep: words count for more than shapes, which a drawing has
// by the thousand.
inline constexpr std::size_t kWordSample = 128;
inline constexpr std::size_t kShapeSample = 64;
// How many cells the sketch of a page's look has.
inline constexpr std::size_t kLookCells = 128;

// One page's fingerprint and rotation.
struct Print {
    std::array<std::uint64_t, 2> digest{};  // all zero: the page could not be read
    std::uint32_t turns = 0;                // the page's rotation, clockwise quarter turns (0-3)
    // The text the page's content shows, in order (all zero: none). Tells a page apart when its content was
    // rewritten in a way that changed its fingerprint but not its text.
    std::array<std::uint64_t, 2> text{};
    // What the page shows, as two samples of hashed features, each the smallest `kWordSample` or `kShapeSample`
    // distinct hashes ascending (all of them where there are fewer): the words the page shows and the pairs of words shown one after the other (in
    // its content, the forms it draws and its annotations' appearances); and the shapes it draws (each path as it
    // is painted, each image, shading and form where it is placed). Two versions of one sheet share most of them.
    std::vector<std::uint32_t> words;
    std::vector<std::uint32_t> shapes;
    // How many hashes each sample keeps at most: one that holds as many may leave out features whose hashes are
    // larger than its last. (A takeoff file keeps smaller samples of its pages than a reading of the PDF.)
    std::uint32_t word_sample = kWordSample;
    std::uint32_t shape_sample = kShapeSample;
    // The bits of each cell of `look` that are kept (a takeoff file keeps the low ones): looks are compared, and
    // moved by what a rewrite moved alike, in those bits alone.
    std::uint32_t look_mask = 0xFFFFFFFFu;
    // How the page looks, as a sketch of every feature it shows (each word and pair of words, each segment of a
    // path where it lies on the page and how it is painted, each image, shading and form where it is placed): the
    // features summed into `kLookCells` cells by their hashes. How content is written does not count (paths split,
    // merged or written with other operators, numbers written to another precision, matrices folded into the
    // coordinates, streams compressed anew), so a page rewritten that way has the same sketch; pages that differ in
    // a few features differ in about as many cells. Empty: not known.
    std::vector<std::uint32_t> look;

    [[nodiscard]] bool known() const { return digest[0] != 0 || digest[1] != 0; }
    [[nodiscard]] bool has_text() const { return text[0] != 0 || text[1] != 0; }
    [[nodiscard]] bool has_look() const { return look.size() == kLookCells; }
    // Whether it tells the page apart at all: by its fingerprint, or else by what the page shows (a sketch of it, as
    // a takeoff file keeps for pages whose fingerprints another page shares).
    [[nodiscard]] bool tells() const { return known() || !words.empty() || !shapes.empty() || has_look(); }
    friend bool operator==(const Print&, const Print&) = default;
};
// The fingerprints of a PDF's pages, index 0 = page 1.
using Prints = std::vector<Print>;

// What a page is made of as stored: its content, the resources it uses, its boxes and its annotations, every object
// by what it holds (not by its number), streams by their bytes as stored; its turn is kept beside it. Cheap to read
// (no content is decoded or drawn), and the same for a page copied whole into another file or left alone when other
// pages were moved, added or taken away, so that such pages pair at once without a print. Pages told apart by their
// prints may still share an identity (the same drawing stored twice); a page whose streams another program coded
// anew has another identity though it shows the same.
struct Identity {
    std::uint64_t hash = 0;  // 0: not known
    std::uint32_t turns = 0;
    [[nodiscard]] bool known() const { return hash != 0; }
    friend bool operator==(const Identity&, const Identity&) = default;
};
// The identities of a PDF's pages, index 0 = page 1.
using Identities = std::vector<Identity>;

// An identity as a takeoff file records it for a page: fifteen lower-case hexadecimal digits of what the page is
// made of, then its turn (none for one not known). Reading takes back only that form.
std::optional<std::string> identity_text(const Identity& id);
std::optional<Identity> identity_of_text(std::string_view text);

// The one new page of `now` made of what old page `i` of `old` is made of, where each version has that identity on
// one page alone: index 0 = old page 1, 0 where there is none.
std::vector<std::uint32_t> same_pages(const Identities& old, const Identities& now);

// Where one old page is in the new version.
struct Placement {
    std::uint32_t to = 0;     // new page number; 0 when it went or cannot be told
    std::uint32_t turns = 0;  // clockwise quarter turns the page was given
    // True when the page is told apart from every other: it is the page at `to`, or it went (`to` 0). False for a
    // page whose place is a guess (among identical ones, or by its place alone where nothing it shows tells), or
    // that cannot be told at all.
    bool sure = false;
    // The page at `to` is this page (told by what it still shares with it, by its text or by the records saved on
    // it) but shows something else now: a stamp, a revision cloud, a note or an edit was added.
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

// Pages made of the same (`same_pages`) are the same page: each pair is given one print on both sides, so that
// `align` pairs them whatever else it knows of them: the print either side has (turned as its own page is), or
// else one that stands for their identity alone. Where every new page is one of those pairs, an old page of a known
// identity that nothing else tells is given a print of its own that no new page shares: it went.
void unify(Prints& old, Prints& now, const Identities& old_ids, const Identities& new_ids);

// Aligns the pages of `old` with those of `now`, as a text diff aligns lines. Pages whose fingerprint occurs once in
// either version are matched first; they are the anchors, and those in order (the longest run, forwards or, for a
// reversed file, backwards) divide both versions into stretches. Identical pages are placed by `hint` (per old
// page, the new page number the records saved on it went to, `kRecordsWent` when they all went, 0 for none: only
// records that another program moved are evidence), then within their stretch in order, then anywhere in order as
// a guess. Pages left over are told by their text where it is theirs alone, then paired by how much of what they
// show they share: features every page of a version has count for nothing, rarer ones for more; the best pair
// first, and only where it shares real content (most of what the old page showed) and is clearly better than the
// next best of either page. What is left of a stretch then: the records decide first; a stretch with no new pages
// left lost its old ones (but for a page nothing is known of, which cannot be told), and one with fewer new pages
// left than old ones lost those that share next to nothing with every new page (where there are no more of them
// than it lost); every other old page keeps its place among the pages, paired in order with the new pages left as
// a guess, and those past them cannot be told. Only what is known goes: where more pages are found gone than the
// new version lost, none is known gone; a page that cannot be told keeps its number, as a guess, where no other
// page was placed there. Index 0 = old page 1.
std::vector<Placement> align(const Prints& old, const Prints& now, std::span<const std::uint32_t> hint = {});

// What a page shows, in sixteen hexadecimal digits, as a takeoff file records it for each page it was written for:
// the same for every reading of a page that looks the same (however its file was rewritten), taken from what its
// print holds of its look (the text, words and shapes it shows, or its content where it shows none of these) and,
// in the last digit, its turn. None for a page that could not be read.
std::optional<std::string> look_of(const Print& print);

// The look of that page turned by `turns` more clockwise quarter turns.
std::string turned_look(std::string look, std::uint32_t turns);

}  // namespace plenk::pages
