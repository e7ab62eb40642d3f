#include "core/page_match.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <tuple>
#include <unordered_map>

namespace plenk::pages {

namespace {

using Digest = std::array<std::uint64_t, 2>;

struct DigestHash {
    std::size_t operator()(const Digest& d) const noexcept {
        return static_cast<std::size_t>(d[0] ^ (d[1] * 0x9E3779B97F4A7C15ull));
    }
};

// The pages of either version that share one digest, ascending (or in the order they were met).
struct Group {
    std::vector<std::uint32_t> old_pages, new_pages;
};
using Groups = std::unordered_map<Digest, Group, DigestHash>;

// The positions of one longest strictly increasing run of `seq` (not necessarily contiguous), ascending.
std::vector<std::size_t> longest_increasing(const std::vector<std::int64_t>& seq) {
    std::vector<std::size_t> tails;  // index in seq of the smallest tail of a run of each length
    std::vector<std::size_t> before(seq.size(), SIZE_MAX);
    for (std::size_t k = 0; k < seq.size(); ++k) {
        const auto at = std::lower_bound(tails.begin(), tails.end(), seq[k],
                                         [&](std::size_t t, std::int64_t v) { return seq[t] < v; });
        if (at != tails.begin()) before[k] = *std::prev(at);
        if (at == tails.end()) tails.push_back(k);
        else *at = k;
    }
    std::vector<std::size_t> out;
    for (std::size_t k = tails.empty() ? SIZE_MAX : tails.back(); k != SIZE_MAX; k = before[k]) out.push_back(k);
    std::reverse(out.begin(), out.end());
    return out;
}

// ---- What pages share -----------------------------------------------------------------------------------------

// Of a page's own features, about one whole one: the least that tells a page by what it shares.
constexpr double kEvidence = 0.75;
// A page shares real content with another when that holds at least this much of what it showed...
constexpr double kKeptOld = 0.5;
// ...and what it showed is at least this much of what the other shows.
constexpr double kKeptNew = 0.1;
// An old page went when it showed at least this much of its own and no new page left holds more than
// `kNothingKept` of it.
constexpr double kGoneEvidence = 2 * kEvidence;
constexpr double kNothingKept = 0.2;
// A best pair is clearly better than the next when what decides between them weighs this many times what
// speaks for the other.
constexpr double kClearly = 2.0;
// Of two looks, how many cells may differ for the pages to look alike but for a few features moved by a rewrite.
constexpr std::size_t kLookNoise = kLookCells / 4;
// Of each version, at most this many pages tell what a rewrite moved alike on every page.
constexpr std::size_t kAlikeSample = 64;
// A feature that more new pages left over than this hold is not followed to find pairs: it tells little.
constexpr std::size_t kMaxHolders = 64;
// Of the new pages that share features with an old page, those that share the most, at most this many, are weighed
// against it.
constexpr std::size_t kMaxCandidates = 32;

using Sample = std::vector<std::uint32_t>;
constexpr std::size_t kKinds = 2;
const Sample& sample(const Print& p, std::size_t kind) { return kind == 0 ? p.words : p.shapes; }

// The largest hash a page's sample stands for: every feature of the page up to it is in the sample.
std::uint32_t bound(const Print& p, std::size_t kind) {
    const Sample& s = sample(p, kind);
    return !s.empty() && s.size() >= (kind == 0 ? p.word_sample : p.shape_sample) ? s.back() : UINT32_MAX;
}

// How much each feature of some pages of one version (`pages`) tells: nothing for one that every page has, the
// most for one that only this page has. How many pages hold a feature is estimated from the samples of every page:
// of the pages whose sample reaches its hash, the share that hold it.
class Weights {
public:
    Weights(const Prints& prints, const std::vector<std::uint32_t>& pages) : at_(prints.size(), SIZE_MAX) {
        for (const std::uint32_t i : pages) {
            at_[i] = weights_.size();
            weights_.emplace_back();
        }
        const double n = static_cast<double>(prints.size());
        for (std::size_t kind = 0; kind < kKinds; ++kind) {
            // How many pages hold each feature of `pages`, and how far each page's sample reaches.
            std::unordered_map<std::uint32_t, std::uint32_t> holders;
            for (const std::uint32_t i : pages) {
                for (const std::uint32_t h : sample(prints[i], kind)) holders.try_emplace(h, 0);
            }
            std::vector<std::uint32_t> bounds;
            bounds.reserve(prints.size());
            for (const Print& p : prints) {
                const Sample& s = sample(p, kind);
                bounds.push_back(bound(p, kind));
                for (const std::uint32_t h : s) {
                    if (auto it = holders.find(h); it != holders.end()) ++it->second;
                }
            }
            std::sort(bounds.begin(), bounds.end());
            for (const std::uint32_t i : pages) {
                const Sample& s = sample(prints[i], kind);
                std::vector<float>& w = weights_[at_[i]][kind];
                w.reserve(s.size());
                for (const std::uint32_t h : s) {
                    const double held = holders.at(h);
                    const double reaching = static_cast<double>(
                        bounds.end() - std::lower_bound(bounds.begin(), bounds.end(), h));
                    double weight = 1.0;
                    if (n > 1) weight = reaching <= held ? 0.0 : std::log(reaching / held) / std::log(n);
                    w.push_back(static_cast<float>(std::clamp(weight, 0.0, 1.0)));
                }
            }
        }
    }
    // For a page of `pages`.
    const std::vector<float>& of(std::size_t page, std::size_t kind) const { return weights_[at_[page]][kind]; }
    // What the page shows of its own, all its features' weights together.
    double own(std::size_t page) const {
        double sum = 0;
        for (std::size_t kind = 0; kind < kKinds; ++kind) {
            for (const float w : of(page, kind)) sum += w;
        }
        return sum;
    }

private:
    std::vector<std::size_t> at_;  // per page, its weights in `weights_`
    std::vector<std::array<std::vector<float>, kKinds>> weights_;
};

// One page's samples with their weights.
struct Side {
    const Print& print;
    const Weights& weights;
    std::size_t page;
    const Sample& hashes(std::size_t kind) const { return sample(print, kind); }
    const std::vector<float>& weight(std::size_t kind) const { return weights.of(page, kind); }
};

// What an old page and a new page share: the features both hold (each at the lesser of its two weights), beside
// all that each holds; over the part of the features both samples stand for.
struct Overlap {
    double shared = 0, old_total = 0, new_total = 0;
    double kept_old() const { return old_total > 0 ? shared / old_total : 0; }
    double kept_new() const { return new_total > 0 ? shared / new_total : 0; }
    double jaccard() const {
        const double all = old_total + new_total - shared;
        return all > 0 ? shared / all : 0;
    }
    // Most of what the old page showed is on the new one, and it is a fair part of what that shows.
    bool real() const { return shared >= kEvidence && kept_old() >= kKeptOld && kept_new() >= kKeptNew; }
};

Overlap overlap(const Side& a, const Side& b) {
    Overlap o;
    for (std::size_t kind = 0; kind < kKinds; ++kind) {
        const Sample& x = a.hashes(kind);
        const Sample& y = b.hashes(kind);
        const std::vector<float>& wx = a.weight(kind);
        const std::vector<float>& wy = b.weight(kind);
        const std::uint32_t top = std::min(bound(a.print, kind), bound(b.print, kind));
        std::size_t i = 0, j = 0;
        while (i < x.size() && x[i] <= top && j < y.size() && y[j] <= top) {
            if (x[i] < y[j]) {
                o.old_total += wx[i++];
            } else if (y[j] < x[i]) {
                o.new_total += wy[j++];
            } else {
                o.shared += std::min(wx[i], wy[j]);
                o.old_total += wx[i++];
                o.new_total += wy[j++];
            }
        }
        for (; i < x.size() && x[i] <= top; ++i) o.old_total += wx[i];
        for (; j < y.size() && y[j] <= top; ++j) o.new_total += wy[j];
    }
    return o;
}

// What decides between two pages `q` and `r` that both share with `p`: what `p` shares with `q` alone (`for_q`)
// and with `r` alone (`for_r`), each feature at the least of its weights.
struct Split {
    double for_q = 0, for_r = 0;
    bool clearly_q() const { return for_q >= kEvidence && for_q >= kClearly * for_r; }
};

Split split(const Side& p, const Side& q, const Side& r) {
    Split s;
    for (std::size_t kind = 0; kind < kKinds; ++kind) {
        const Sample& x = p.hashes(kind);
        const Sample& y = q.hashes(kind);
        const Sample& z = r.hashes(kind);
        const std::uint32_t top = std::min({bound(p.print, kind), bound(q.print, kind), bound(r.print, kind)});
        const auto at = [top](const Sample& v, std::uint32_t h) {
            const auto it = std::lower_bound(v.begin(), v.end(), h);
            return it != v.end() && *it == h && h <= top ? static_cast<std::size_t>(it - v.begin()) : SIZE_MAX;
        };
        for (std::size_t i = 0; i < x.size() && x[i] <= top; ++i) {
            const std::size_t in_q = at(y, x[i]);
            const std::size_t in_r = at(z, x[i]);
            if ((in_q == SIZE_MAX) == (in_r == SIZE_MAX)) continue;
            const float w = p.weight(kind)[i];
            if (in_q != SIZE_MAX) s.for_q += std::min(w, q.weight(kind)[in_q]);
            else s.for_r += std::min(w, r.weight(kind)[in_r]);
        }
    }
    return s;
}

class Aligner {
public:
    Aligner(const Prints& old, const Prints& now, std::span<const std::uint32_t> hint)
        : old_(old), now_(now), hint_(hint), out_(old.size()), state_(old.size(), Open), told_(old.size(), Blind),
          taken_(now.size(), false), old_looks_(looks_of(old)), new_looks_(looks_of(now)) {}

    std::vector<Placement> run() {
        unique_anchors();
        hinted_twins();
        by_look();
        for (const Gap& g : gaps()) identical_within(g);
        identical_anywhere();
        by_text();
        by_content();
        for (const Gap& g : gaps()) left_over_within(g);
        only_what_is_known();
        return std::move(out_);
    }

private:
    enum State : std::uint8_t { Open, Placed, Final };
    // What pairing by content found of an old page it could not pair: nothing of its own tells it; it went (it
    // shares next to nothing with every new page left); it shares next to nothing with them but shows too little
    // of its own to be sure; or it cannot be told.
    enum Told : std::uint8_t { Blind, Went, Faint, Unsure };
    // Unmatched pages between two anchors in order: the old ones ascending, the new ones in the order the anchors
    // run (descending for a reversed file).
    struct Gap {
        std::vector<std::uint32_t> old_pages, new_pages;
    };

    // The same page: its fingerprint, or else how it looks.
    bool alike(std::size_t i, std::size_t j) const {
        if (old_[i].known() && old_[i].digest == now_[j].digest) return true;
        return old_[i].has_look() && now_[j].has_look() && old_looks_[i] == new_looks_[j] && old_[i].look == now_[j].look;
    }
    // What each page's look sketch hashes to (all zero: none).
    static std::vector<Digest> looks_of(const Prints& prints) {
        std::vector<Digest> out(prints.size());
        for (std::size_t i = 0; i < prints.size(); ++i) {
            if (!prints[i].has_look()) continue;
            std::uint64_t a = 0x9E3779B97F4A7C15ull, b = 0xC2B2AE3D27D4EB4Full;
            for (const std::uint32_t v : prints[i].look) {
                a = (a ^ v) * 0x100000001B3ull;
                b = (b + v) * 0xFF51AFD7ED558CCDull ^ (b >> 29);
            }
            out[i] = {a | 1, b};
        }
        return out;
    }

    // A page placed as a guess is not said to have changed: whether it is the same page is not known.
    void pair(std::size_t i, std::size_t j, bool sure) {
        out_[i] = Placement{static_cast<std::uint32_t>(j + 1), (now_[j].turns - old_[i].turns) & 3u, sure,
                            sure && !alike(i, j), 0};
        state_[i] = Placed;
        taken_[j] = true;
    }
    void went(std::size_t i) {
        out_[i] = Placement{0, 0, true};
        state_[i] = Final;
    }
    void untold(std::size_t i, std::uint32_t twin) {
        out_[i] = Placement{0, 0, false, false, twin};
        state_[i] = Final;
    }
    std::uint32_t hint(std::size_t i) const { return i < hint_.size() ? hint_[i] : 0; }

    // The old pages still open and the new ones not taken, grouped by `key` where `has` holds.
    template <class Has, class Key>
    Groups leftovers(Has has, Key key) const {
        Groups groups;
        for (std::size_t i = 0; i < old_.size(); ++i) {
            if (state_[i] == Open && has(old_[i])) groups[key(old_[i])].old_pages.push_back(static_cast<std::uint32_t>(i));
        }
        if (groups.empty()) return groups;
        for (std::size_t j = 0; j < now_.size(); ++j) {
            if (taken_[j] || !has(now_[j])) continue;
            if (auto g = groups.find(key(now_[j])); g != groups.end())
                g->second.new_pages.push_back(static_cast<std::uint32_t>(j));
        }
        return groups;
    }
    static bool known(const Print& p) { return p.known(); }
    // Nothing is known of what the page shows: no fingerprint, no look, no text, words or shapes.
    static bool says_nothing(const Print& p) {
        return !p.known() && !p.has_look() && !p.has_text() && p.words.empty() && p.shapes.empty();
    }
    static Digest digest(const Print& p) { return p.digest; }

    // Pages whose fingerprint occurs once in either version.
    void unique_anchors() {
        for (const auto& [key, g] : leftovers(known, digest)) {
            if (g.old_pages.size() == 1 && g.new_pages.size() == 1) pair(g.old_pages[0], g.new_pages[0], true);
        }
    }

    // Identical pages: the records saved on them tell first.
    void hinted_twins() {
        for (std::size_t i = 0; i < old_.size(); ++i) {
            const std::uint32_t h = hint(i);
            if (state_[i] != Open || h == 0 || h == kRecordsWent || h > now_.size()) continue;
            if (!taken_[h - 1] && alike(i, h - 1)) pair(i, h - 1, true);
        }
    }

    // Pages whose content was written anew and that look as they did: a page left over that looks like no other
    // page left over of either version is the page that looks like it (how its content is written, and its
    // fingerprint with it, may have changed; what it shows did not). Then the same once the looks of the old
    // version are moved by what moved alike on every page (`moved_alike`): numbers written to another precision put
    // a few of the features that every sheet shares on the other side of a line of the grid, and a revision block
    // or a stamp laid over every sheet adds the same features to each, alike on every sheet, while the sheets' own
    // features still tell them. A pair that looks the same once moved is taken where the two looks are near (a few
    // cells apart: a rewrite), or where more than one pair does (what moved is then shared by the sheets, not what
    // sets one pair apart: two versions of one page alone look the same once moved by all that they differ by).
    void by_look() {
        const auto same = unique_looks(old_looks_, new_looks_);
        if (!same) return;
        for (const auto& [i, j] : *same) {
            if (old_[i].look == now_[j].look) pair(i, j, true);
        }
        const std::vector<std::uint32_t> moved = moved_alike();
        if (std::ranges::all_of(moved, [](std::uint32_t v) { return v == 0; })) return;
        Prints shifted(old_.size());
        for (std::size_t i = 0; i < old_.size(); ++i) {
            if (!old_[i].has_look()) continue;
            shifted[i].look = old_[i].look;
            for (std::size_t k = 0; k < kLookCells; ++k)
                shifted[i].look[k] = (shifted[i].look[k] + moved[k]) & old_[i].look_mask;
        }
        const auto near = [&](std::uint32_t i, std::uint32_t j) {
            std::size_t differ = 0;
            for (std::size_t k = 0; k < kLookCells; ++k) differ += old_[i].look[k] != now_[j].look[k] ? 1 : 0;
            return differ <= kLookNoise;
        };
        std::vector<std::pair<std::uint32_t, std::uint32_t>> alike;
        if (const auto moved_same = unique_looks(looks_of(shifted), new_looks_)) {
            for (const auto& [i, j] : *moved_same) {
                if (shifted[i].look == now_[j].look) alike.emplace_back(i, j);
            }
        }
        for (const auto& [i, j] : alike) {
            if (alike.size() > 1 || near(i, j)) pair(i, j, true);
        }
    }

    // The old page left over and the new page left over whose key (a hash of a look; all zero: none) no other page
    // left over of either version has, in the old pages' order. None where no page left over has a look.
    std::optional<std::vector<std::pair<std::uint32_t, std::uint32_t>>> unique_looks(const std::vector<Digest>& old_keys,
                                                                                    const std::vector<Digest>& new_keys) {
        Groups groups;
        std::vector<Digest> order;
        for (std::size_t i = 0; i < old_.size(); ++i) {
            if (state_[i] != Open || !old_[i].has_look()) continue;
            auto [g, fresh] = groups.try_emplace(old_keys[i]);
            if (fresh) order.push_back(old_keys[i]);
            g->second.old_pages.push_back(static_cast<std::uint32_t>(i));
        }
        if (groups.empty()) return std::nullopt;
        for (std::size_t j = 0; j < now_.size(); ++j) {
            if (taken_[j] || !now_[j].has_look()) continue;
            if (auto g = groups.find(new_keys[j]); g != groups.end())
                g->second.new_pages.push_back(static_cast<std::uint32_t>(j));
        }
        std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
        for (const Digest& key : order) {
            const Group& g = groups[key];
            if (g.old_pages.size() == 1 && g.new_pages.size() == 1) out.emplace_back(g.old_pages[0], g.new_pages[0]);
        }
        return out;
    }

    // What the new version's looks differ by from the old one's alike, cell by cell: of the differences between
    // every old page and every new page (of at most `kAlikeSample` pages of each, spread over the versions), the
    // one met most often. Where a cell holds only what every sheet shows, every pair differs by it; where it holds
    // a feature of some sheets, the pairs that both have it or both lack it still do, and they are the most.
    std::vector<std::uint32_t> moved_alike() const {
        const auto spread = [](const Prints& prints) {
            std::vector<std::size_t> with;
            for (std::size_t i = 0; i < prints.size(); ++i) {
                if (prints[i].has_look()) with.push_back(i);
            }
            if (with.size() <= kAlikeSample) return with;
            std::vector<std::size_t> some;
            for (std::size_t k = 0; k < kAlikeSample; ++k) some.push_back(with[k * with.size() / kAlikeSample]);
            return some;
        };
        const std::vector<std::size_t> olds = spread(old_), news = spread(now_);
        std::vector<std::uint32_t> out(kLookCells, 0);
        if (olds.empty() || news.empty()) return out;
        std::vector<std::uint32_t> differences;
        differences.reserve(olds.size() * news.size());
        for (std::size_t k = 0; k < kLookCells; ++k) {
            differences.clear();
            for (const std::size_t i : olds) {
                for (const std::size_t j : news)
                    differences.push_back((now_[j].look[k] - old_[i].look[k]) & old_[i].look_mask);
            }
            std::sort(differences.begin(), differences.end());
            std::size_t best = 0;
            for (std::size_t a = 0; a < differences.size();) {
                std::size_t b = a;
                while (b < differences.size() && differences[b] == differences[a]) ++b;
                if (b - a > best) {
                    best = b - a;
                    out[k] = differences[a];
                }
                a = b;
            }
        }
        return out;
    }

    // The stretches between the anchors that stand in order: of the pages told apart for sure, the longest run
    // whose new places ascend, or descend where that run is longer (a reversed file).
    std::vector<Gap> gaps() const {
        std::vector<std::size_t> anchors;
        std::vector<std::int64_t> forwards, backwards;
        for (std::size_t i = 0; i < old_.size(); ++i) {
            if (state_[i] != Placed || !out_[i].sure) continue;
            anchors.push_back(i);
            forwards.push_back(out_[i].to);
            backwards.push_back(-std::int64_t(out_[i].to));
        }
        auto up = longest_increasing(forwards);
        auto down = longest_increasing(backwards);
        const bool reversed = down.size() > up.size();
        const std::vector<std::size_t>& run = reversed ? down : up;
        // Each bound: an old index and a new index, with the ends of both versions around them.
        const auto m = static_cast<std::int64_t>(now_.size());
        std::vector<std::pair<std::int64_t, std::int64_t>> bounds;
        bounds.emplace_back(-1, reversed ? m : -1);
        for (const std::size_t k : run) bounds.emplace_back(anchors[k], std::int64_t(out_[anchors[k]].to) - 1);
        bounds.emplace_back(static_cast<std::int64_t>(old_.size()), reversed ? -1 : m);
        std::vector<Gap> out;
        for (std::size_t b = 1; b < bounds.size(); ++b) {
            Gap g;
            for (std::int64_t i = bounds[b - 1].first + 1; i < bounds[b].first; ++i) {
                if (state_[static_cast<std::size_t>(i)] == Open) g.old_pages.push_back(static_cast<std::uint32_t>(i));
            }
            const std::int64_t step = reversed ? -1 : 1;
            for (std::int64_t j = bounds[b - 1].second + step; j != bounds[b].second; j += step) {
                if (j < 0 || j >= m) break;
                if (!taken_[static_cast<std::size_t>(j)]) g.new_pages.push_back(static_cast<std::uint32_t>(j));
            }
            if (!g.old_pages.empty()) out.push_back(std::move(g));
        }
        return out;
    }

    // What the records saved on `olds` say, where `news` stand for them: a page whose records went to one of `news`
    // is that page (taken off `news`); one whose records all went went, where fewer pages stand for them. The pages
    // the records don't tell are returned.
    std::vector<std::uint32_t> by_records(const std::vector<std::uint32_t>& olds, std::vector<std::uint32_t>& news) {
        const bool fewer = olds.size() > news.size();
        std::vector<std::uint32_t> untold_yet;
        for (const std::uint32_t i : olds) {
            const std::uint32_t h = hint(i);
            if (h == kRecordsWent && fewer) {
                went(i);
            } else if (h != 0 && h != kRecordsWent && std::erase(news, h - 1) > 0) {
                pair(i, h - 1, true);
            } else {
                untold_yet.push_back(i);
            }
        }
        return untold_yet;
    }

    // Identical pages within one stretch: as many on both sides are the same pages in order; where copies came or
    // went, the records tell, and what they don't is paired in order as a guess, the rest not told.
    void identical_within(const Gap& gap) {
        Groups groups;
        std::vector<Digest> order;
        for (const std::uint32_t i : gap.old_pages) {
            if (!old_[i].known() || state_[i] != Open) continue;
            auto [g, fresh] = groups.try_emplace(old_[i].digest);
            if (fresh) order.push_back(old_[i].digest);
            g->second.old_pages.push_back(i);
        }
        for (const std::uint32_t j : gap.new_pages) {
            if (auto g = groups.find(now_[j].digest); g != groups.end() && !taken_[j]) g->second.new_pages.push_back(j);
        }
        for (const Digest& d : order) {
            Group& g = groups[d];
            if (g.new_pages.empty()) continue;
            std::vector<std::uint32_t> news = g.new_pages;
            const std::vector<std::uint32_t> olds = by_records(g.old_pages, news);
            const bool even = olds.size() == news.size();
            const std::size_t both = std::min(olds.size(), news.size());
            for (std::size_t k = 0; k < both; ++k) pair(olds[k], news[k], even);
            for (std::size_t k = both; k < olds.size(); ++k) untold(olds[k], g.new_pages.back() + 1);
        }
    }

    // Identical pages that moved out of their stretch: paired in order, as a guess.
    void identical_anywhere() {
        for (const auto& [key, g] : leftovers(known, digest)) {
            const std::size_t both = std::min(g.old_pages.size(), g.new_pages.size());
            for (std::size_t k = 0; k < both; ++k) pair(g.old_pages[k], g.new_pages[k], false);
        }
    }

    // Pages left over that show a text no other page of either version shows: the same sheet, its content written
    // anew. (A text that other pages show too, such as notes on every sheet, tells nothing.)
    void by_text() {
        Groups texts;
        for (std::size_t i = 0; i < old_.size(); ++i) {
            if (state_[i] == Open && old_[i].has_text()) texts.try_emplace(old_[i].text);
        }
        if (texts.empty()) return;
        const auto count = [&](const Prints& prints, bool old) {
            for (std::size_t i = 0; i < prints.size(); ++i) {
                if (!prints[i].has_text()) continue;
                if (auto g = texts.find(prints[i].text); g != texts.end())
                    (old ? g->second.old_pages : g->second.new_pages).push_back(static_cast<std::uint32_t>(i));
            }
        };
        count(old_, true);
        count(now_, false);
        for (const auto& [key, g] : texts) {
            if (g.old_pages.size() != 1 || g.new_pages.size() != 1) continue;
            if (state_[g.old_pages[0]] == Open && !taken_[g.new_pages[0]]) pair(g.old_pages[0], g.new_pages[0], true);
        }
    }

    // Pages left over, paired by how much of what they show they share (`Overlap`): the best pair first, where it
    // shares real content and both of its pages share clearly more with each other than with the next best page
    // of the other version still left (`Split`). What is found of the old pages left is kept in `told_`.
    void by_content() {
        const auto shows = [](const Print& p) { return !p.words.empty() || !p.shapes.empty(); };
        std::vector<std::uint32_t> olds, news;
        for (std::size_t i = 0; i < old_.size(); ++i) {
            if (state_[i] == Open && shows(old_[i])) olds.push_back(static_cast<std::uint32_t>(i));
        }
        for (std::size_t j = 0; j < now_.size(); ++j) {
            if (!taken_[j] && shows(now_[j])) news.push_back(static_cast<std::uint32_t>(j));
        }
        if (olds.empty()) return;
        const Weights old_weights(old_, olds), new_weights(now_, news);
        const auto old_side = [&](std::size_t i) { return Side{old_[i], old_weights, i}; };
        const auto new_side = [&](std::size_t j) { return Side{now_[j], new_weights, j}; };
        // The new pages left that hold each feature that tells something, with its weight there.
        std::unordered_map<std::uint64_t, std::vector<std::pair<std::uint32_t, float>>> holders;
        for (const std::uint32_t j : news) {
            for (std::size_t kind = 0; kind < kKinds; ++kind) {
                const Sample& s = sample(now_[j], kind);
                for (std::size_t k = 0; k < s.size(); ++k) {
                    const float w = new_weights.of(j, kind)[k];
                    if (w > 0) holders[std::uint64_t(kind) << 32 | s[k]].emplace_back(j, w);
                }
            }
        }
        struct Pair {
            std::uint32_t old_page, new_page;
            Overlap o;
        };
        std::vector<Pair> pairs;
        std::vector<std::vector<std::size_t>> of_old(old_.size()), of_new(now_.size());
        // Per old page, what it may share with a new page it was not weighed against: features too common to
        // follow, and the most that a candidate left out shares.
        std::vector<double> unweighed(old_.size(), 0.0);
        std::unordered_map<std::uint32_t, double> shares;  // candidate -> what it shares, as far as followed
        for (const std::uint32_t i : olds) {
            if (old_weights.own(i) < kEvidence) continue;
            shares.clear();
            double unfollowed = 0;
            for (std::size_t kind = 0; kind < kKinds; ++kind) {
                const Sample& s = sample(old_[i], kind);
                for (std::size_t k = 0; k < s.size(); ++k) {
                    const float w = old_weights.of(i, kind)[k];
                    if (w <= 0) continue;
                    const auto hit = holders.find(std::uint64_t(kind) << 32 | s[k]);
                    if (hit == holders.end()) continue;
                    if (hit->second.size() > kMaxHolders) {
                        unfollowed += w;
                        continue;
                    }
                    for (const auto& [j, wj] : hit->second) shares[j] += std::min(w, wj);
                }
            }
            // The candidates that share the most, at most `kMaxCandidates` of them, are weighed.
            std::vector<std::pair<double, std::uint32_t>> candidates;
            candidates.reserve(shares.size());
            for (const auto& [j, shared] : shares) candidates.emplace_back(shared, j);
            std::sort(candidates.begin(), candidates.end(), [](const auto& x, const auto& y) {
                return x.first != y.first ? x.first > y.first : x.second < y.second;
            });
            double left_out = 0;
            if (candidates.size() > kMaxCandidates) {
                left_out = candidates[kMaxCandidates].first;
                candidates.resize(kMaxCandidates);
            }
            unweighed[i] = unfollowed + left_out;
            for (const auto& [shared, j] : candidates) {
                of_old[i].push_back(pairs.size());
                of_new[j].push_back(pairs.size());
                pairs.push_back(Pair{i, j, overlap(old_side(i), new_side(j))});
            }
        }
        std::vector<std::size_t> order;
        for (std::size_t k = 0; k < pairs.size(); ++k) {
            if (pairs[k].o.real()) order.push_back(k);
        }
        std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
            const double a = pairs[x].o.jaccard(), b = pairs[y].o.jaccard();
            if (a != b) return a > b;
            return std::tie(pairs[x].old_page, pairs[x].new_page) < std::tie(pairs[y].old_page, pairs[y].new_page);
        });
        // The best pair other than `skip` among `list` whose other page is still left.
        const auto next_best = [&](const std::vector<std::size_t>& list, std::size_t skip, bool by_old) {
            const Pair* best = nullptr;
            for (const std::size_t k : list) {
                if (k == skip) continue;
                const Pair& p = pairs[k];
                if (by_old ? state_[p.old_page] != Open : taken_[p.new_page]) continue;
                if (best == nullptr || p.o.jaccard() > best->o.jaccard()) best = &p;
            }
            return best;
        };
        for (const std::size_t k : order) {
            const Pair& p = pairs[k];
            if (state_[p.old_page] != Open || taken_[p.new_page]) continue;
            bool clear = true;
            if (const Pair* other = next_best(of_old[p.old_page], k, false))
                clear = split(old_side(p.old_page), new_side(p.new_page), new_side(other->new_page)).clearly_q();
            if (const Pair* other = next_best(of_new[p.new_page], k, true); clear && other != nullptr)
                clear = split(new_side(p.new_page), old_side(p.old_page), old_side(other->old_page)).clearly_q();
            if (clear) pair(p.old_page, p.new_page, true);
        }
        // The old pages still left: gone where no new page left holds much of what they showed (one not weighed
        // against them holds at most `unweighed`), and that was enough of their own; otherwise they cannot be told.
        for (const std::uint32_t i : olds) {
            const double own = old_weights.own(i);
            if (state_[i] != Open || own < kEvidence) continue;
            double most = 0;
            for (const std::size_t k : of_old[i]) {
                if (!taken_[pairs[k].new_page]) most = std::max(most, pairs[k].o.kept_old());
            }
            if (std::max(most, unweighed[i] / own) >= kNothingKept) told_[i] = Unsure;
            else told_[i] = own >= kGoneEvidence ? Went : Faint;
        }
    }

    // What is left of a stretch: the records tell first. A stretch with no new page left lost its old ones, but a
    // page nothing is known of (it may be anywhere) cannot be told; where it has fewer new pages left than old
    // ones, those old pages that share next to nothing with every new page went, where there are no more of them
    // than it lost (more: which went cannot be told). Every other old page keeps its place among the pages: paired
    // in order with the new pages left, as a guess (a sheet revised past telling, or one that another took the
    // place of, stays where it was); those left over once the new pages are taken cannot be told.
    void left_over_within(const Gap& gap) {
        std::vector<std::uint32_t> news = gap.new_pages;
        const std::vector<std::uint32_t> olds = by_records(gap.old_pages, news);
        if (news.empty()) {
            for (const std::uint32_t i : olds) {
                if (says_nothing(old_[i])) untold(i, 0);
                else went(i);
            }
            return;
        }
        std::size_t lost = olds.size() > news.size() ? olds.size() - news.size() : 0;
        // Where more pages share next to nothing with every new page than the stretch lost, which of them went
        // cannot be told: none is known gone.
        if (static_cast<std::size_t>(std::count_if(olds.begin(), olds.end(), [&](std::uint32_t i) {
                return told_[i] == Went;
            })) > lost)
            lost = 0;
        std::vector<std::uint32_t> kept;
        for (const std::uint32_t i : olds) {
            if (lost > 0 && told_[i] == Went) {
                went(i);
                --lost;
            } else {
                kept.push_back(i);
            }
        }
        const std::size_t both = std::min(kept.size(), news.size());
        for (std::size_t k = 0; k < both; ++k) pair(kept[k], news[k], false);
        for (std::size_t k = both; k < kept.size(); ++k) {
            const std::uint32_t i = kept[k];
            std::uint32_t twin = 0;
            for (const std::uint32_t j : news) {
                if (alike(i, j)) {
                    twin = j + 1;
                    break;
                }
            }
            untold(i, twin);
        }
    }

    // Only what is known: an old page goes only where the new version lost pages, and no more of them than it lost
    // (found gone beyond that, a page may have been replaced or moved past telling: none is known gone then). A
    // page that cannot be told keeps its number, as a guess, where no other page was placed there (a page known to
    // show another sheet, or taken by a guess that had more to go on, is not given a second one).
    void only_what_is_known() {
        const std::size_t lost = old_.size() > now_.size() ? old_.size() - now_.size() : 0;
        std::size_t gone = 0;
        for (const Placement& p : out_) gone += p.sure && p.to == 0 ? 1 : 0;
        if (gone > lost) {
            for (Placement& p : out_) {
                if (p.sure && p.to == 0) p = Placement{0, 0, false};
            }
        }
        for (std::size_t i = 0; i < out_.size() && i < now_.size(); ++i) {
            if (out_[i].to == 0 && !out_[i].sure && !taken_[i]) pair(i, i, false);
        }
    }

    const Prints& old_;
    const Prints& now_;
    std::span<const std::uint32_t> hint_;
    std::vector<Placement> out_;
    std::vector<State> state_;
    std::vector<Told> told_;
    std::vector<bool> taken_;
    std::vector<Digest> old_looks_, new_looks_;
};

}  // namespace

std::vector<Placement> align(const Prints& old, const Prints& now, std::span<const std::uint32_t> hint) {
    return Aligner(old, now, hint).run();
}

std::optional<std::string> look_of(const Print& print) {
    if (!print.known()) return std::nullopt;
    // A fixed mix (not the library's hash): the digest is written to files that other builds read.
    std::uint64_t h = 0x9E3779B97F4A7C15ull;
    const auto add = [&h](std::uint64_t v) {
        h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
        h ^= h >> 30;
        h *= 0xBF58476D1CE4E5B9ull;
        h ^= h >> 27;
        h *= 0x94D049BB133111EBull;
        h ^= h >> 31;
    };
    if (print.has_text() || !print.words.empty() || !print.shapes.empty()) {
        add(1);
        add(print.text[0]);
        add(print.text[1]);
        add(print.words.size());
        for (const std::uint32_t w : print.words) add(w);
        add(print.shapes.size());
        for (const std::uint32_t s : print.shapes) add(s);
    } else {
        add(2);
        add(print.digest[0]);
        add(print.digest[1]);
    }
    // Fifteen digits of what the page shows, then its turn: a page turned as a whole keeps the first fifteen.
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(16, '0');
    out[15] = kHex[print.turns & 3u];
    for (int i = 14; i >= 0; --i, h >>= 4) out[static_cast<std::size_t>(i)] = kHex[h & 15u];
    return out;
}

std::string turned_look(std::string look, std::uint32_t turns) {
    if (look.empty()) return look;
    static constexpr char kHex[] = "0123456789abcdef";
    const char last = look.back();
    const std::uint32_t was = last >= '0' && last <= '9' ? static_cast<std::uint32_t>(last - '0')
                              : last >= 'a' && last <= 'f' ? static_cast<std::uint32_t>(last - 'a' + 10)
                                                           : 0u;
    look.back() = kHex[(was + turns) & 3u];
    return look;
}

std::optional<std::string> identity_text(const Identity& id) {
    if (!id.known()) return std::nullopt;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(16, '0');
    std::uint64_t h = id.hash;
    for (int i = 14; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = kHex[h & 15u];
        h >>= 4;
    }
    out[15] = kHex[id.turns & 3u];
    return out;
}

std::optional<Identity> identity_of_text(std::string_view text) {
    if (text.size() != 16) return std::nullopt;
    std::uint64_t h = 0;
    for (std::size_t i = 0; i < 15; ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') h = h << 4 | static_cast<std::uint64_t>(c - '0');
        else if (c >= 'a' && c <= 'f') h = h << 4 | static_cast<std::uint64_t>(c - 'a' + 10);
        else return std::nullopt;
    }
    const char t = text[15];
    if (t < '0' || t > '3' || h == 0) return std::nullopt;
    return Identity{h, static_cast<std::uint32_t>(t - '0')};
}

std::vector<std::uint32_t> same_pages(const Identities& old, const Identities& now) {
    std::vector<std::uint32_t> out(old.size(), 0);
    // Per hash: the page of each version that has it, or kMany where more than one does.
    constexpr std::uint32_t kMany = UINT32_MAX;
    std::unordered_map<std::uint64_t, std::pair<std::uint32_t, std::uint32_t>> at;
    at.reserve(old.size() + now.size());
    const auto note = [](std::uint32_t& slot, std::uint32_t page) { slot = slot == 0 ? page : kMany; };
    for (std::size_t i = 0; i < old.size(); ++i) {
        if (old[i].known()) note(at[old[i].hash].first, static_cast<std::uint32_t>(i + 1));
    }
    for (std::size_t j = 0; j < now.size(); ++j) {
        if (!now[j].known()) continue;
        const auto it = at.find(now[j].hash);
        if (it != at.end()) note(it->second.second, static_cast<std::uint32_t>(j + 1));
    }
    for (const auto& [hash, pages] : at) {
        const auto [o, n] = pages;
        if (o != 0 && o != kMany && n != 0 && n != kMany) out[o - 1] = n;
    }
    return out;
}

void unify(Prints& old, Prints& now, const Identities& old_ids, const Identities& new_ids) {
    if (old_ids.size() != old.size() || new_ids.size() != now.size()) return;
    const std::vector<std::uint32_t> same = same_pages(old_ids, new_ids);
    for (std::size_t i = 0; i < same.size(); ++i) {
        if (same[i] == 0) continue;
        Print& a = old[i];
        Print& b = now[same[i] - 1];
        if (a.tells()) {
            b = a;
        } else if (b.tells()) {
            a = b;
        } else {
            const std::uint64_t h = old_ids[i].hash;
            a = Print{};
            a.digest = {h ^ 0x1DE171E5A11CEull, (h * 0x9E3779B97F4A7C15ull) | 1u};
            b = a;
        }
        a.turns = old_ids[i].turns;
        b.turns = new_ids[same[i] - 1].turns;
    }
    // Where every new page is made as an old page was, the old pages made otherwise are in the new version no more:
    // each is given a print of its own, which shows nothing any new page shows (so that they are known gone, as
    // many as the new version lost).
    std::size_t matched = 0;
    for (const std::uint32_t j : same) matched += j != 0 ? 1 : 0;
    if (matched != now.size()) return;
    for (std::size_t i = 0; i < same.size(); ++i) {
        if (same[i] != 0 || !old_ids[i].known() || old[i].tells()) continue;
        const std::uint64_t h = old_ids[i].hash;
        old[i] = Print{};
        old[i].digest = {h ^ 0x60E5A11CEull, (h * 0xC2B2AE3D27D4EB4Full) | 1u};
        old[i].turns = old_ids[i].turns;
    }
}

}  // namespace plenk::pages
