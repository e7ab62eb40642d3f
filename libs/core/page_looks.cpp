#include "core/page_looks.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "core/base64.hpp"
#include "core/pages.hpp"

namespace plenk::looks {

namespace {

// The sketch's form: a version byte, the number of word and of shape hashes, the number of cells of the look kept
// (0 or all), the text as 64 bits, the hashes, then the low byte of each cell of the look; little-endian. In the
// second form a run of empty cells is written as a 0 and its length (1 to 255): a light sheet's look is mostly empty.
constexpr std::uint8_t kSketchVersion = 2;
constexpr std::uint8_t kSketchRawCells = 1;
constexpr std::size_t kSketchHead = 4 + 8;
constexpr std::uint32_t kLookByte = 0xFF;
// The longest sketch text: its base64 form at most.
constexpr std::size_t kSketchText =
    (kSketchHead + 4 * (kSketchWords + kSketchShapes) + pages::kLookCells * 3 / 2 + 2) / 3 * 4;

void put(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint64_t get(const std::vector<std::uint8_t>& in, std::size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= std::uint64_t{in[at + static_cast<std::size_t>(i)]} << (8 * i);
    return v;
}

// The text a print shows, in 64 bits (0: none).
std::uint64_t text_of(const pages::Print& p) {
    if (!p.has_text()) return 0;
    const std::uint64_t t = p.text[0] ^ (p.text[1] * 0x9E3779B97F4A7C15ull);
    return t == 0 ? 1 : t;
}

bool shows_something(const pages::Print& p) { return p.has_text() || !p.words.empty() || !p.shapes.empty(); }

struct Sketch {
    std::uint64_t text = 0;
    std::vector<std::uint32_t> words, shapes, look;
};

// The sketch a page record holds; none for one of another form.
std::optional<Sketch> read_sketch(const std::string& text) {
    const auto bytes = base64::decode(text);
    if (!bytes || bytes->size() < kSketchHead) return std::nullopt;
    const std::uint8_t version = (*bytes)[0];
    if (version != kSketchVersion && version != kSketchRawCells) return std::nullopt;
    const std::size_t words = (*bytes)[1], shapes = (*bytes)[2], cells = (*bytes)[3];
    const std::size_t hashes_end = kSketchHead + 4 * (words + shapes);
    if (words > kSketchWords || shapes > kSketchShapes || (cells != 0 && cells != pages::kLookCells) ||
        bytes->size() < hashes_end || (version == kSketchRawCells && bytes->size() != hashes_end + cells))
        return std::nullopt;
    Sketch out;
    out.text = get(*bytes, 4, 8);
    std::size_t at = kSketchHead;
    for (auto [list, n] : {std::pair{&out.words, words}, std::pair{&out.shapes, shapes}}) {
        for (std::size_t k = 0; k < n; ++k, at += 4) {
            const auto h = static_cast<std::uint32_t>(get(*bytes, at, 4));
            // The smallest hashes, ascending, each once.
            if (!list->empty() && h <= list->back()) return std::nullopt;
            list->push_back(h);
        }
    }
    if (version == kSketchRawCells) {
        for (std::size_t k = 0; k < cells; ++k) out.look.push_back((*bytes)[at + k]);
        return out;
    }
    while (at < bytes->size()) {
        const std::uint8_t b = (*bytes)[at++];
        if (b != 0) {
            out.look.push_back(b);
        } else {
            if (at >= bytes->size() || (*bytes)[at] == 0) return std::nullopt;
            out.look.insert(out.look.end(), (*bytes)[at++], 0u);
        }
        if (out.look.size() > cells) return std::nullopt;
    }
    if (out.look.size() != cells) return std::nullopt;
    return out;
}

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// A look as `pages::look_of` writes it: fifteen lower-case hexadecimal digits, then the turn (0 to 3).
bool look_form(const std::string& look) {
    return look.size() == 16 && std::all_of(look.begin(), look.end() - 1, hex_digit) && look.back() >= '0' &&
           look.back() <= '3';
}

double pixels(double v) { return std::isfinite(v) && v > 0 ? v : 0.0; }

// Pixels at 200 dpi of a size in points, as a Document lists its pages.
double pixels_of_points(double points) {
    const double px = std::round(points * 200.0 / 72.0);
    return std::isfinite(px) && px > 0 ? px : 0.0;
}

// What a page's size adds to what it shows: its two sides, whichever way it is turned (its turn is told apart by the
// look's last digit). 0 where it is not known.
std::uint64_t size_key(const PageLook& look) {
    if (look.width_px <= 0 || look.height_px <= 0) return 0;
    const auto side = [](double v) { return static_cast<std::uint64_t>(std::llround(std::min(v, 16'777'215.0))); };
    const std::uint64_t a = side(look.width_px), b = side(look.height_px);
    return 1ull << 63 | std::min(a, b) << 24 | std::max(a, b);
}

// A page as `pages::align` weighs it, from what a page record (or a page of the PDF, in the same form) says of it.
pages::Print print_of(const PageLook& look) {
    pages::Print p;
    p.word_sample = static_cast<std::uint32_t>(kSketchWords);
    p.shape_sample = static_cast<std::uint32_t>(kSketchShapes);
    if (look.digest) {
        std::uint64_t shown = 0;
        for (std::size_t i = 0; i + 1 < look.digest->size(); ++i) {
            const char c = (*look.digest)[i];
            shown = shown << 4 | static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
        }
        p.digest = {shown + 1, size_key(look)};
        p.turns = static_cast<std::uint32_t>(look.digest->back() - '0') & 3u;
    }
    if (look.sketch) {
        if (auto s = read_sketch(*look.sketch)) {
            p.text = {s->text, s->text == 0 ? 0u : 1u};
            p.words = std::move(s->words);
            p.shapes = std::move(s->shapes);
            p.look = std::move(s->look);
            p.look_mask = kLookByte;
        }
    }
    return p;
}

// A page's look and sketch, as written to the takeoff file. Every save writes them for every page: each print's
// are made once and kept (by what the print read, which its digest sums up with its turn and sizes), up to a bound.
struct Written {
    std::optional<std::string> look, sketch;
};

struct WrittenKey {
    std::uint64_t digest0, digest1, text0, text1, read;
    std::size_t words, shapes, cells;
    std::uint32_t turns;
    friend bool operator==(const WrittenKey&, const WrittenKey&) = default;
};

struct WrittenKeyHash {
    std::size_t operator()(const WrittenKey& k) const noexcept {
        return static_cast<std::size_t>(k.digest0 ^ (k.digest1 * 0x9E3779B97F4A7C15ull) ^ k.turns);
    }
};

Written written_of(const pages::Print& print);

}  // namespace

std::optional<std::string> sketch_of(const pages::Print& print) {
    if (!print.known() || !shows_something(print)) return std::nullopt;
    const std::size_t words = std::min(print.words.size(), kSketchWords);
    const std::size_t shapes = std::min(print.shapes.size(), kSketchShapes);
    const std::size_t cells = print.has_look() ? pages::kLookCells : 0;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(kSketchHead + 4 * (words + shapes) + cells);
    bytes.push_back(kSketchVersion);
    bytes.push_back(static_cast<std::uint8_t>(words));
    bytes.push_back(static_cast<std::uint8_t>(shapes));
    bytes.push_back(static_cast<std::uint8_t>(cells));
    put(bytes, text_of(print), 8);
    for (std::size_t k = 0; k < words; ++k) put(bytes, print.words[k], 4);
    for (std::size_t k = 0; k < shapes; ++k) put(bytes, print.shapes[k], 4);
    for (std::size_t k = 0; k < cells;) {
        const auto b = static_cast<std::uint8_t>(print.look[k] & kLookByte);
        if (b != 0) {
            bytes.push_back(b);
            ++k;
            continue;
        }
        std::size_t run = 0;
        while (k < cells && run < 255 && (print.look[k] & kLookByte) == 0) ++k, ++run;
        bytes.push_back(0);
        bytes.push_back(static_cast<std::uint8_t>(run));
    }
    return base64::encode(bytes);
}

namespace {

Written written_of(const pages::Print& print) {
    if (!print.known()) return {};
    // What was read beyond the digest, summed up: a print made elsewhere may share a digest with another.
    std::uint64_t read = 0xCBF29CE484222325ull;
    for (const auto* list : {&print.words, &print.shapes, &print.look}) {
        for (const std::uint32_t v : *list) read = (read ^ v) * 0x100000001B3ull;
        read = (read ^ 0xFF) * 0x100000001B3ull;
    }
    const WrittenKey key{print.digest[0],   print.digest[1],    print.text[0],     print.text[1], read,
                         print.words.size(), print.shapes.size(), print.look.size(), print.turns};
    static std::mutex mutex;
    static std::unordered_map<WrittenKey, Written, WrittenKeyHash> made;
    {
        const std::lock_guard lock(mutex);
        if (const auto it = made.find(key); it != made.end()) return it->second;
    }
    Written out{pages::look_of(print), sketch_of(print)};
    const std::lock_guard lock(mutex);
    constexpr std::size_t kKept = 100'000;
    if (made.size() >= kKept) made.clear();
    made.emplace(key, out);
    return out;
}

}  // namespace

std::shared_ptr<const PageLooks> listed_in(const TakeoffData& data) {
    // The list is sized by its records, never by the numbers they name.
    const std::size_t count = data.pages.size();
    if (count == 0) return nullptr;
    auto out = std::make_shared<PageLooks>(count);
    std::vector<bool> seen(count, false);
    for (const PageInfo& p : data.pages) {
        if (p.page < 1 || p.page > count || seen[p.page - 1]) continue;
        seen[p.page - 1] = true;
        PageLook& look = (*out)[p.page - 1];
        if (p.digest && look_form(*p.digest)) look.digest = p.digest;
        // A sketch is read where it is used; one longer than ours ever are says nothing.
        if (p.sketch && !p.sketch->empty() && p.sketch->size() <= kSketchText) look.sketch = p.sketch;
        if (p.objects) look.objects = pages::identity_of_text(*p.objects);
        look.width_px = pixels(p.width_px);
        look.height_px = pixels(p.height_px);
        look.guess = p.guess;
        if (p.guess && !p.kept.empty() && p.sheet) look.sheet = pages::identity_of_text(*p.sheet);
    }
    return out;
}

std::shared_ptr<const PageLooks> saying(std::shared_ptr<const PageLooks> listed) {
    if (!listed || std::none_of(listed->begin(), listed->end(), [](const PageLook& l) { return l.says(); }))
        return nullptr;
    return listed;
}

std::shared_ptr<const PageLooks> of_takeoff(const TakeoffData& data) { return saying(listed_in(data)); }

PageLooks of_prints(const pages::Prints* prints, const std::vector<PageSize>& sizes, const pages::Identities* ids) {
    PageLooks out;
    const bool printed = prints != nullptr && prints->size() == sizes.size();
    const bool identified = ids != nullptr && ids->size() == sizes.size();
    if (!printed && !identified) return out;
    out.reserve(sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        Written w = printed ? written_of((*prints)[i]) : Written{};
        out.push_back(PageLook{std::move(w.look), std::move(w.sketch), pixels_of_points(sizes[i].first),
                               pixels_of_points(sizes[i].second)});
        if (identified && (*ids)[i].known()) out.back().objects = (*ids)[i];
    }
    return out;
}

namespace {

// The records of `pages` without what they said their pages showed: that is written anew.
std::vector<PageInfo> sizes_only(const std::vector<PageInfo>& pages) {
    std::vector<PageInfo> out;
    out.reserve(pages.size());
    for (const PageInfo& p : pages) {
        // A page whose records were kept there on a guess says what their own page showed, not this one: that stays.
        if (p.guess) {
            out.push_back(p);
            continue;
        }
        out.push_back(PageInfo{.page = p.page, .width_px = p.width_px, .height_px = p.height_px});
    }
    return out;
}

}  // namespace

std::vector<PageInfo> with_looks(const std::vector<PageInfo>& pages, const pages::Prints* prints,
                                 const PageLooks* written, const pages::Identities* ids) {
    std::vector<PageInfo> out = sizes_only(pages);
    const bool known = prints != nullptr && prints->size() == pages.size();
    const bool fits = written != nullptr && written->size() == pages.size();
    const bool identified = ids != nullptr && ids->size() == pages.size();
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i].guess) {
            // Records kept on a guess whose own sheet's look is not known go with the page they were kept on: it
            // says what that page is made of.
            const std::uint32_t p = out[i].page;
            if (!out[i].digest && !out[i].sketch && identified && p >= 1 && p <= ids->size())
                out[i].objects = pages::identity_text((*ids)[p - 1]);
            continue;
        }
        const std::uint32_t p = out[i].page;
        if (identified && p >= 1 && p <= ids->size()) out[i].objects = pages::identity_text((*ids)[p - 1]);
        const pages::Print* print = known && p >= 1 && p <= prints->size() ? &(*prints)[p - 1] : nullptr;
        if (print != nullptr && !print->known()) print = nullptr;
        const PageLook* was = fits && p >= 1 && p <= written->size() ? &(*written)[p - 1] : nullptr;
        if (was != nullptr && (print == nullptr || (was->sketch && was->digest && was->digest == pages::look_of(*print)))) {
            // What was written for this very page before is taken as it is where its print is not known, or where
            // its look is the print's.
            out[i].digest = was->digest;
            out[i].sketch = was->sketch;
            if (!out[i].objects && was->objects) out[i].objects = pages::identity_text(*was->objects);
            continue;
        }
        Written w = print != nullptr ? written_of(*print) : Written{};
        out[i].digest = std::move(w.look);
        out[i].sketch = std::move(w.sketch);
    }
    return out;
}

std::vector<PageInfo> with_looks(const std::vector<PageInfo>& pages, const PageLooks& known) {
    return with_looks(pages, nullptr, &known, nullptr);
}

void follow_pages(std::vector<PageInfo>& list, std::uint32_t new_count,
                  const std::function<std::uint32_t(std::uint32_t)>& to, const std::vector<std::uint32_t>& turned,
                  std::uint32_t turns) {
    if (std::none_of(list.begin(), list.end(),
                     [](const PageInfo& p) { return p.digest || p.sketch || p.objects || p.guess; }))
        return;
    std::vector<PageInfo> out(new_count);
    std::vector<bool> filled(new_count, false);
    for (std::uint32_t k = 0; k < new_count; ++k) out[k].page = k + 1;
    for (const PageInfo& p : list) {
        const std::uint32_t q = to(p.page);
        if (q < 1 || q > new_count || filled[q - 1]) continue;
        out[q - 1] = p;
        out[q - 1].page = q;
        filled[q - 1] = true;
    }
    for (const std::uint32_t q : turned) {
        if (q < 1 || q > new_count) continue;
        PageInfo& p = out[q - 1];
        if (p.digest) p.digest = pages::turned_look(*p.digest, turns);
        if (p.objects) p.objects = pages::turned_look(*p.objects, turns);
        if (p.sheet) p.sheet = pages::turned_look(*p.sheet, turns);
        if (turns & 1u) std::swap(p.width_px, p.height_px);
    }
    list = std::move(out);
}

void put_pages(std::vector<PageInfo>& list, std::uint32_t count, const std::vector<PageInfo>& from,
               std::uint32_t from_count, std::uint32_t offset) {
    const auto says = [&](const PageInfo& p) {
        return p.page >= 1 && p.page <= from_count && (p.digest || p.sketch || p.guess);
    };
    if (std::none_of(from.begin(), from.end(), says)) return;
    const bool whole = list.size() == count && std::all_of(list.begin(), list.end(), [&, k = 0u](const PageInfo& p) mutable {
        return p.page == ++k;
    });
    if (!whole) {
        list.assign(count, PageInfo{});
        for (std::uint32_t k = 0; k < count; ++k) list[k].page = k + 1;
    }
    std::vector<bool> seen(from_count, false);
    for (const PageInfo& p : from) {
        if (p.page < 1 || p.page > from_count || seen[p.page - 1]) continue;
        seen[p.page - 1] = true;
        const std::uint64_t to = std::uint64_t{offset} + p.page;
        if (to > count) continue;
        list[to - 1] = p;
        list[to - 1].page = static_cast<std::uint32_t>(to);
    }
}

bool describes(const PageLooks& file, const PageLooks& pdf) {
    if (file.size() != pdf.size() || pdf.empty()) return false;
    for (std::size_t i = 0; i < file.size(); ++i) {
        const PageLook& a = file[i];
        const PageLook& b = pdf[i];
        // A page marked as holding records kept there on a guess says nothing of the page at its number, unless
        // that page shows what the records' own page showed: then the records may be on their page after all, and
        // the file is to be told anew.
        if (a.guess) {
            if (a.digest && b.digest && *a.digest == *b.digest && size_key(a) == size_key(b)) return false;
            // Where it says only what the page they were kept on was made of, another page there now is evidence.
            if (!a.digest && !a.sketch && a.objects && b.objects && *a.objects != *b.objects) return false;
            // So is another sheet at its number than the one the page's other records were on.
            if (a.sheet && b.objects && *a.sheet != *b.objects) return false;
            continue;
        }
        if (a.digest && b.digest && *a.digest != *b.digest) return false;
        if (a.objects && b.objects && *a.objects != *b.objects) return false;
        if (a.says() && size_key(a) != 0 && size_key(b) != 0 && size_key(a) != size_key(b)) return false;
    }
    return true;
}

pages::Prints prints_of(const PageLooks& looks) {
    pages::Prints out;
    out.reserve(looks.size());
    for (const PageLook& l : looks) out.push_back(print_of(l));
    // A look that pages showing different things share (their sketches differ) is no look of theirs: those pages
    // are told by their sketches alone.
    std::unordered_map<std::string, std::vector<std::size_t>> by_look;
    for (std::size_t i = 0; i < looks.size(); ++i) {
        if (looks[i].digest) by_look[*looks[i].digest].push_back(i);
    }
    for (const auto& [look, pages_of] : by_look) {
        if (pages_of.size() < 2) continue;
        const bool alike = std::all_of(pages_of.begin(), pages_of.end(),
                                       [&](std::size_t i) { return looks[i].sketch == looks[pages_of[0]].sketch; });
        if (alike) continue;
        for (const std::size_t i : pages_of) out[i].digest = {0, 0};
    }
    return out;
}

pages::Identities identities_of(const PageLooks& looks) {
    pages::Identities out(looks.size());
    for (std::size_t i = 0; i < looks.size(); ++i) {
        if (looks[i].objects) out[i] = *looks[i].objects;
    }
    return out;
}

merge::PageMap pair(const PageLooks& listed, const PageLooks& now, const PageLooks* old,
                    const merge::PageMap* old_to_now, std::uint32_t held) {
    // Pages that hold records past the pages the file lists, as far as either version has pages: pages it says
    // nothing of.
    PageLooks file = listed;
    const std::size_t covered = std::min<std::size_t>(held, std::max(listed.size(), now.size()));
    if (covered > file.size()) file.resize(covered);
    pages::Prints a = prints_of(file);
    pages::Prints b = prints_of(now);
    pages::unify(a, b, identities_of(file), identities_of(now));
    const std::vector<pages::Placement> placed = pages::align(a, b);
    merge::PageMap map;
    map.old_count = static_cast<std::uint32_t>(file.size());
    map.new_count = static_cast<std::uint32_t>(now.size());
    map.pages.resize(file.size());
    std::vector<bool> sure_at(now.size() + 1, false);
    for (std::size_t i = 0; i < placed.size(); ++i) {
        const pages::Placement& p = placed[i];
        merge::PageMap::Page& page = map.pages[i];
        page.to = p.to;
        page.turns = p.turns;
        page.same = p.sure && p.to != 0 && !p.changed;
        page.changed = p.sure && p.to != 0 && p.changed;
        page.gone = p.sure && p.to == 0;
        page.twin = p.twin;
        if (p.sure && p.to != 0) sure_at[p.to] = true;
        // A page marked as holding records kept there on a guess, whose record says nothing of what their own sheet
        // showed but what the page they were kept on was made of: they go with that page, a guess still. Where that
        // page went, nothing tells where their own sheet is: they stay at their number, never go.
        if (i < file.size() && file[i].guess && !file[i].digest && !file[i].sketch) {
            page.same = page.changed = page.gone = false;
        }
        // A page whose record gives no look of it (none, or one set aside) says nothing of how it was turned: its
        // records are not turned, and where its page is turned now, whether it was turned since is not known.
        if (!a[i].known() && p.to != 0) {
            page.turns = 0;
            if (b[p.to - 1].turns != 0) page.same = page.changed = false;
        }
    }
    // Pages that look as a page of the PDF the document followed did, that the pairing could not tell: where that
    // page went.
    if (old != nullptr && old_to_now != nullptr) {
        std::unordered_map<std::string, std::vector<std::uint32_t>> old_pages, file_pages;
        for (std::size_t o = 0; o < old->size(); ++o) {
            if ((*old)[o].digest) old_pages[*(*old)[o].digest].push_back(static_cast<std::uint32_t>(o));
        }
        for (std::size_t i = 0; i < file.size(); ++i) {
            if (file[i].digest) file_pages[*file[i].digest].push_back(static_cast<std::uint32_t>(i));
        }
        for (std::size_t i = 0; i < file.size(); ++i) {
            merge::PageMap::Page& p = map.pages[i];
            if (p.same || p.changed || p.gone || !file[i].digest || file_pages[*file[i].digest].size() != 1) continue;
            const auto it = old_pages.find(*file[i].digest);
            if (it == old_pages.end() || it->second.size() != 1 || it->second[0] >= old_to_now->pages.size()) continue;
            const merge::PageMap::Page& went = old_to_now->pages[it->second[0]];
            if (went.gone) {
                p = went;
                continue;
            }
            if (went.to == 0 || went.to > now.size() || sure_at[went.to] || !(went.same || went.changed)) continue;
            p = went;
            sure_at[p.to] = true;
        }
    }
    return map;
}

merge::PageMap chain(const std::vector<pages::Placement>& first, const merge::PageMap& then) {
    merge::PageMap map;
    map.old_count = static_cast<std::uint32_t>(first.size());
    map.new_count = then.new_count;
    map.pages.resize(first.size());
    for (std::size_t i = 0; i < first.size(); ++i) {
        const pages::Placement& a = first[i];
        merge::PageMap::Page& p = map.pages[i];
        if (a.to == 0) {
            p.gone = a.sure;
            continue;
        }
        if (a.to > then.pages.size()) continue;
        const merge::PageMap::Page& b = then.pages[a.to - 1];
        p.to = b.to;
        p.turns = (a.turns + b.turns) & 3u;
        p.same = a.sure && !a.changed && b.same;
        p.changed = a.sure && (a.changed || b.changed) && b.to != 0 && (b.same || b.changed);
        p.gone = b.gone;
    }
    return map;
}

using pages::held_pages;

std::uint32_t last_page_held(const TakeoffData& data) {
    const std::set<std::uint32_t> held = held_pages(data);
    return held.empty() ? 0 : *held.rbegin();
}

std::vector<std::uint32_t> pages_off(const TakeoffData& data, const merge::PageMap& map) {
    std::vector<std::uint32_t> out;
    for (const std::uint32_t q : held_pages(data)) {
        const bool kept = q >= 1 && q <= map.pages.size() && map.pages[q - 1].to == q && map.pages[q - 1].turns == 0 &&
                          (map.pages[q - 1].same || map.pages[q - 1].changed);
        if (!kept) out.push_back(q);
    }
    return out;
}

namespace {


bool lists(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

void unmark(PageInfo& p) {
    p.guess = false;
    p.digest.reset();
    p.sketch.reset();
    p.kept.clear();
    p.sheet.reset();
}

}  // namespace

std::vector<std::uint32_t> guesses(const TakeoffData& data) {
    if (std::none_of(data.pages.begin(), data.pages.end(), [](const PageInfo& p) { return p.guess; })) return {};
    std::map<std::uint32_t, const PageInfo*> marked;
    std::set<std::uint32_t> seen;
    for (const PageInfo& p : data.pages) {
        if (!seen.insert(p.page).second) continue;
        if (p.guess) marked.emplace(p.page, &p);
    }
    std::vector<std::uint32_t> out;
    if (marked.empty()) return out;
    const auto ids = pages::ids_by_page(data);
    for (const std::uint32_t q : held_pages(data)) {
        const auto it = marked.find(q);
        if (it == marked.end()) continue;
        // A mark that names the records it holds holds those of them that are still there.
        const std::vector<std::string>& kept = it->second->kept;
        const auto on = ids.find(q);
        if (!kept.empty() && (on == ids.end() || std::none_of(on->second.begin(), on->second.end(),
                                                                [&](const std::string& id) { return lists(kept, id); })))
            continue;
        out.push_back(q);
    }
    return out;
}

void mark_guesses(TakeoffData& data, const std::vector<std::uint32_t>& pages) {
    for (const std::uint32_t q : pages) {
        if (q < 1 || q > data.pages.size() || data.pages[q - 1].page != q || data.pages[q - 1].guess) continue;
        PageInfo& p = data.pages[q - 1];
        unmark(p);
        p.guess = true;
    }
}

void drop_idle_guesses(std::vector<PageInfo>& list, const TakeoffData& data) {
    if (std::none_of(list.begin(), list.end(), [](const PageInfo& p) { return p.guess; })) return;
    const std::set<std::uint32_t> held = held_pages(data);
    const auto ids = pages::ids_by_page(data);
    for (PageInfo& p : list) {
        if (!p.guess) continue;
        if (!held.contains(p.page)) {
            unmark(p);
            continue;
        }
        if (p.kept.empty()) continue;
        // The records the mark names that are still on the page: where none is, no record is left to be a guess.
        const auto on = ids.find(p.page);
        std::erase_if(p.kept, [&](const std::string& id) { return on == ids.end() || !lists(on->second, id); });
        if (p.kept.empty()) unmark(p);
    }
}

void hold_guesses(std::vector<PageInfo>& list, const TakeoffData& data, const TakeoffData* base,
                  const pages::Identities* ids) {
    if (std::none_of(list.begin(), list.end(), [](const PageInfo& p) { return p.guess; })) return;
    const auto now = pages::ids_by_page(data);
    const auto then = base != nullptr ? pages::ids_by_page(*base) : std::map<std::uint32_t, std::vector<std::string>>{};
    for (PageInfo& p : list) {
        if (!p.guess) continue;
        const auto on = now.find(p.page);
        if (on == now.end()) continue;
        // The records held on the guess: those the mark names, or else those the page held as the takeoff was read
        // or written (every one, where that is not known); records made on the page since are on its sheet.
        std::vector<std::string> held;
        for (const std::string& id : on->second) {
            const bool kept = !p.kept.empty() ? lists(p.kept, id)
                              : base != nullptr ? then.contains(p.page) && lists(then.at(p.page), id)
                                                : true;
            if (kept) held.push_back(id);
        }
        if (held.empty()) {
            if (!p.kept.empty() || base != nullptr) unmark(p);
            continue;
        }
        if (held.size() == on->second.size()) {
            p.kept.clear();
            p.sheet.reset();
            continue;
        }
        p.kept = std::move(held);
        if (ids != nullptr && p.page >= 1 && p.page <= ids->size() && (*ids)[p.page - 1].known())
            p.sheet = pages::identity_text((*ids)[p.page - 1]);
    }
}

merge::SheetMoves sheets_went(const TakeoffData& data, const PageLooks& now) {
    merge::SheetMoves out;
    std::set<std::uint32_t> seen;
    std::map<std::uint32_t, std::vector<std::string>> ids;
    for (const PageInfo& p : data.pages) {
        if (!seen.insert(p.page).second || !p.guess || p.kept.empty()) continue;
        if (ids.empty()) ids = pages::ids_by_page(data);
        const auto on = ids.find(p.page);
        if (on == ids.end()) continue;
        // The one page of the PDF made of what the sheet was made of; none, or more than one: it can't be told, and
        // the records stay at their number.
        merge::PageMap::Page went;
        const std::optional<pages::Identity> sheet = p.sheet ? pages::identity_of_text(*p.sheet) : std::nullopt;
        if (sheet && sheet->known()) {
            std::uint32_t found = 0, count = 0;
            for (std::size_t j = 0; j < now.size(); ++j) {
                if (now[j].objects && *now[j].objects == *sheet) {
                    found = static_cast<std::uint32_t>(j + 1);
                    ++count;
                }
            }
            if (count == 1) {
                went.to = found;
                went.same = true;
            }
        }
        for (const std::string& id : on->second) {
            if (!lists(p.kept, id)) out.emplace(id, went);
        }
    }
    return out;
}

std::vector<std::uint32_t> pages_unlike(const PageLooks* list, const TakeoffData& file,
                                        const std::vector<PageSize>& sizes) {
    const std::size_t listed = list != nullptr ? list->size() : 0;
    const std::set<std::uint32_t> held = held_pages(file);
    std::vector<std::uint32_t> out;
    if (listed == 0) {
        // A file that lists no pages is taken for the pages it meets, unless its records lie on pages the PDF
        // lacks: pages went, and where cannot be told.
        if (sizes.empty() || held.empty() || *held.rbegin() <= sizes.size()) return out;
        for (const std::uint32_t q : held) {
            if (q >= 1) out.push_back(q);
        }
        return out;
    }
    const auto alike = [&](std::size_t k) {
        const PageLooks& l = *list;
        if (k >= listed || k >= sizes.size() || l[k].width_px <= 0 || l[k].height_px <= 0) return false;
        return std::fabs(l[k].width_px - pixels_of_points(sizes[k].first)) <= 1.0 &&
               std::fabs(l[k].height_px - pixels_of_points(sizes[k].second)) <= 1.0;
    };
    // Pages listed at another size, or another number of pages: the PDF is not the one the file was written for, and
    // pages may have moved anywhere (a page of the same size at a number may show another sheet): every page.
    bool changed = listed != sizes.size();
    for (std::size_t k = 0; k < listed && !changed; ++k) {
        if ((*list)[k].width_px > 0 && (*list)[k].height_px > 0 && !alike(k)) changed = true;
    }
    if (!changed) return out;
    for (const std::uint32_t q : held) {
        if (q >= 1) out.push_back(q);
    }
    return out;
}

bool same_places(const TakeoffData& before, const TakeoffData& after) {
    return before.marks == after.marks && before.measurements == after.measurements &&
           before.annotations == after.annotations && before.viewports == after.viewports &&
           before.page_scales == after.page_scales && before.categories == after.categories;
}

std::vector<std::uint32_t> to_check(const PageLooks& file, const pages::Identities& ids) {
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < file.size(); ++i) {
        if (!file[i].digest && !file[i].sketch) continue;
        if (i < ids.size() && file[i].objects && ids[i].known() && *file[i].objects == ids[i]) continue;
        out.push_back(static_cast<std::uint32_t>(i + 1));
    }
    return out;
}

std::vector<std::uint32_t> to_pair(const PageLooks& file, const pages::Identities& ids, std::size_t count) {
    std::vector<bool> matched(count, false);
    if (ids.size() == count) {
        for (const std::uint32_t j : pages::same_pages(identities_of(file), ids)) {
            if (j != 0) matched[j - 1] = true;
        }
    }
    std::vector<std::uint32_t> out;
    for (std::size_t j = 0; j < count; ++j) {
        if (!matched[j]) out.push_back(static_cast<std::uint32_t>(j + 1));
    }
    return out;
}

}  // namespace plenk::looks
