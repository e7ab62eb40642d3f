#include "core/page_match.hpp"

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

// The pages of either version that share one fingerprint, ascending.
struct Group {
    std::vector<std::uint32_t> old_pages, new_pages;
    bool ordered = false;  // its remaining pages were paired in order already
};

}  // namespace

std::vector<Placement> align(const Prints& old, const Prints& now, std::span<const std::uint32_t> hint) {
    const std::size_t n = old.size();
    const std::size_t m = now.size();
    std::vector<Placement> out(n);
    std::vector<bool> placed(n, false), taken(m, false);
    std::unordered_map<Digest, Group, DigestHash> groups;
    groups.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (old[i].known()) groups[old[i].digest].old_pages.push_back(static_cast<std::uint32_t>(i));
    }
    for (std::size_t j = 0; j < m; ++j) {
        if (!now[j].known()) continue;
        if (auto g = groups.find(now[j].digest); g != groups.end()) g->second.new_pages.push_back(static_cast<std::uint32_t>(j));
    }
    auto group_of = [&](std::size_t i) -> Group* {
        if (!old[i].known()) return nullptr;
        return &groups.find(old[i].digest)->second;
    };
    auto alike = [&](std::size_t i, std::size_t j) { return old[i].known() && old[i].digest == now[j].digest; };
    auto pair = [&](std::size_t i, std::size_t j, bool sure) {
        out[i] = Placement{static_cast<std::uint32_t>(j + 1), (now[j].turns - old[i].turns) & 3u, sure};
        placed[i] = true;
        taken[j] = true;
    };
    // A page among identical ones whose number of copies stayed is told by its place; where copies came or went,
    // which one did cannot be told.
    auto even = [&](std::size_t i) {
        const Group* g = group_of(i);
        return g != nullptr && g->old_pages.size() == g->new_pages.size();
    };

    // Pages that occur once in either version.
    for (auto& [digest, g] : groups) {
        if (g.old_pages.size() == 1 && g.new_pages.size() == 1) pair(g.old_pages[0], g.new_pages[0], true);
    }
    // Identical pages: the records saved on them tell first.
    for (std::size_t i = 0; i < n && i < hint.size(); ++i) {
        if (placed[i] || hint[i] == 0 || hint[i] > m) continue;
        const std::size_t j = hint[i] - 1;
        if (!taken[j] && alike(i, j)) pair(i, j, true);
    }
    // Then the pages beside them: the page after a placed page is the page after its new place, and the page before
    // one the page before it, where that page shows the same.
    for (std::size_t i = 1; i < n; ++i) {
        if (placed[i] || !placed[i - 1] || out[i - 1].to == 0) continue;
        const std::size_t j = out[i - 1].to;  // the 0-based index of the page after it
        if (j < m && !taken[j] && alike(i, j)) pair(i, j, even(i));
    }
    for (std::size_t i = n; i-- > 1;) {
        const std::size_t k = i - 1;
        if (placed[k] || !placed[i] || out[i].to < 2) continue;
        const std::size_t j = out[i].to - 2;
        if (!taken[j] && alike(k, j)) pair(k, j, even(k));
    }
    // What is left of each group is paired in order, as a guess.
    for (std::size_t i = 0; i < n; ++i) {
        Group* g = placed[i] ? nullptr : group_of(i);
        if (g == nullptr || g->ordered) continue;
        g->ordered = true;
        std::size_t b = 0;
        for (const std::uint32_t a : g->old_pages) {
            if (placed[a]) continue;
            while (b < g->new_pages.size() && taken[g->new_pages[b]]) ++b;
            if (b == g->new_pages.size()) break;
            pair(a, g->new_pages[b], false);
        }
    }
    // A page whose fingerprint the new version lacks went; one that cannot be read, or one of identical pages
    // that are fewer now, cannot be told.
    for (std::size_t i = 0; i < n; ++i) {
        if (placed[i]) continue;
        const Group* g = group_of(i);
        out[i] = Placement{0, 0, g != nullptr && g->new_pages.empty()};
    }
    return out;
}

}  // namespace plenk::pages
