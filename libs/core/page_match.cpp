#include "core/page_match.hpp"

#include <algorithm>
#include <cstddef>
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

class Aligner {
public:
    Aligner(const Prints& old, const Prints& now, std::span<const std::uint32_t> hint)
        : old_(old), now_(now), hint_(hint), out_(old.size()), state_(old.size(), Open), taken_(now.size(), false) {}

    std::vector<Placement> run() {
        unique_anchors();
        hinted_twins();
        for (const Gap& g : gaps()) identical_within(g);
        identical_anywhere();
        by_text();
        for (const Gap& g : gaps()) changed_within(g);
        return std::move(out_);
    }

private:
    enum State : std::uint8_t { Open, Placed, Final };
    // Unmatched pages between two anchors in order: the old ones ascending, the new ones in the order the anchors
    // run (descending for a reversed file).
    struct Gap {
        std::vector<std::uint32_t> old_pages, new_pages;
    };

    bool alike(std::size_t i, std::size_t j) const { return old_[i].known() && old_[i].digest == now_[j].digest; }

    void pair(std::size_t i, std::size_t j, bool sure) {
        out_[i] = Placement{static_cast<std::uint32_t>(j + 1), (now_[j].turns - old_[i].turns) & 3u, sure,
                            !alike(i, j), 0};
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
    static Digest digest(const Print& p) { return p.digest; }
    static bool has_text(const Print& p) { return p.has_text(); }
    static Digest text(const Print& p) { return p.text; }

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

    // Pages left over whose text no other page left over shows: the same sheet, its content written anew.
    void by_text() {
        for (const auto& [key, g] : leftovers(has_text, text)) {
            if (g.old_pages.size() == 1 && g.new_pages.size() == 1) pair(g.old_pages[0], g.new_pages[0], true);
        }
    }

    // What is left of a stretch: as many pages on both sides are the same pages, changed; where the numbers differ
    // the records tell, a stretch with no new pages left lost its old ones, and the rest cannot be told.
    void changed_within(const Gap& gap) {
        std::vector<std::uint32_t> news = gap.new_pages;
        const std::vector<std::uint32_t> olds = by_records(gap.old_pages, news);
        if (olds.size() == news.size()) {
            for (std::size_t k = 0; k < olds.size(); ++k) pair(olds[k], news[k], true);
            return;
        }
        for (const std::uint32_t i : olds) {
            if (news.empty()) {
                went(i);
                continue;
            }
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

    const Prints& old_;
    const Prints& now_;
    std::span<const std::uint32_t> hint_;
    std::vector<Placement> out_;
    std::vector<State> state_;
    std::vector<bool> taken_;
};

}  // namespace

std::vector<Placement> align(const Prints& old, const Prints& now, std::span<const std::uint32_t> hint) {
    return Aligner(old, now, hint).run();
}

}  // namespace plenk::pages
