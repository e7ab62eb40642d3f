#include "core/page_looks.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <unordered_map>

namespace plenk::looks {

std::shared_ptr<const PageLooks> of_takeoff(const TakeoffData& data) {
    bool any = false;
    std::uint32_t count = 0;
    for (const PageInfo& p : data.pages) {
        any = any || p.digest.has_value();
        count = std::max(count, p.page);
    }
    if (!any) return nullptr;
    auto out = std::make_shared<PageLooks>(std::max<std::size_t>(count, data.pages.size()));
    for (const PageInfo& p : data.pages) {
        if (p.page >= 1 && p.page <= out->size() && p.digest && !(*out)[p.page - 1]) (*out)[p.page - 1] = p.digest;
    }
    return out;
}

PageLooks of_prints(const pages::Prints* prints) {
    PageLooks out;
    if (prints == nullptr) return out;
    out.reserve(prints->size());
    for (const pages::Print& p : *prints) out.push_back(pages::look_of(p));
    return out;
}

std::vector<PageInfo> with_looks(const std::vector<PageInfo>& pages, const pages::Prints* prints) {
    std::vector<PageInfo> out = pages;
    const bool known = prints != nullptr && prints->size() == pages.size();
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::uint32_t p = out[i].page;
        out[i].digest = known && p >= 1 && p <= prints->size() ? pages::look_of((*prints)[p - 1]) : std::nullopt;
    }
    return out;
}

void follow_pages(std::vector<PageInfo>& list, std::uint32_t new_count,
                  const std::function<std::uint32_t(std::uint32_t)>& to, const std::vector<std::uint32_t>& turned,
                  std::uint32_t turns) {
    if (std::none_of(list.begin(), list.end(), [](const PageInfo& p) { return p.digest.has_value(); })) return;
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
        if (q >= 1 && q <= new_count && out[q - 1].digest) out[q - 1].digest = pages::turned_look(*out[q - 1].digest, turns);
    }
    list = std::move(out);
}

bool describes(const PageLooks& file, const PageLooks& pdf) {
    if (file.size() != pdf.size() || pdf.empty()) return false;
    for (std::size_t i = 0; i < file.size(); ++i) {
        if (file[i] && pdf[i] && *file[i] != *pdf[i]) return false;
    }
    return true;
}

merge::PageMap pair(const PageLooks& file, const PageLooks& now, const PageLooks* old,
                    const merge::PageMap* old_to_now) {
    merge::PageMap map;
    map.old_count = static_cast<std::uint32_t>(file.size());
    map.new_count = static_cast<std::uint32_t>(now.size());
    map.pages.resize(file.size());
    // The pages on either side that show one look, ascending.
    std::unordered_map<std::string, std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>> by_look;
    for (std::size_t i = 0; i < file.size(); ++i) {
        if (file[i]) by_look[*file[i]].first.push_back(static_cast<std::uint32_t>(i));
    }
    for (std::size_t j = 0; j < now.size(); ++j) {
        if (!now[j]) continue;
        if (auto it = by_look.find(*now[j]); it != by_look.end()) it->second.second.push_back(static_cast<std::uint32_t>(j));
    }
    std::vector<bool> taken(now.size() + 1, false);
    std::vector<bool> placed(file.size(), false);
    for (const auto& [look, sides] : by_look) {
        const auto& [here, there] = sides;
        if (here.size() != there.size()) continue;
        for (std::size_t k = 0; k < here.size(); ++k) {
            merge::PageMap::Page& p = map.pages[here[k]];
            p.to = there[k] + 1;
            p.same = here.size() == 1;
            taken[p.to] = true;
            placed[here[k]] = true;
        }
    }
    // Pages that look as a page of the PDF the document followed did: where that page went.
    if (old != nullptr && old_to_now != nullptr) {
        std::unordered_map<std::string, std::vector<std::uint32_t>> old_pages;
        for (std::size_t o = 0; o < old->size(); ++o) {
            if ((*old)[o]) old_pages[*(*old)[o]].push_back(static_cast<std::uint32_t>(o));
        }
        for (std::size_t i = 0; i < file.size(); ++i) {
            if (placed[i] || !file[i] || by_look[*file[i]].first.size() != 1) continue;
            const auto it = old_pages.find(*file[i]);
            if (it == old_pages.end() || it->second.size() != 1 || it->second[0] >= old_to_now->pages.size()) continue;
            const merge::PageMap::Page& went = old_to_now->pages[it->second[0]];
            merge::PageMap::Page& p = map.pages[i];
            if (went.to == 0) {
                p.gone = went.gone;
                continue;
            }
            if (went.to > now.size() || taken[went.to]) continue;
            p = went;
            taken[p.to] = true;
            placed[i] = true;
        }
    }
    // Pages turned as a whole: what they show is the same, in another turn.
    const auto shown = [](const std::string& look) { return look.substr(0, look.size() - 1); };
    const auto turn_of = [](const std::string& look) {
        const char c = look.empty() ? '0' : look.back();
        return static_cast<std::uint32_t>(c >= '0' && c <= '9' ? c - '0' : c - 'a' + 10) & 3u;
    };
    std::unordered_map<std::string, std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>> by_shown;
    for (std::size_t i = 0; i < file.size(); ++i) {
        if (!placed[i] && file[i] && !file[i]->empty()) by_shown[shown(*file[i])].first.push_back(static_cast<std::uint32_t>(i));
    }
    for (std::size_t j = 0; j < now.size(); ++j) {
        if (taken[j + 1] || !now[j] || now[j]->empty()) continue;
        if (auto it = by_shown.find(shown(*now[j])); it != by_shown.end())
            it->second.second.push_back(static_cast<std::uint32_t>(j));
    }
    for (const auto& [look, sides] : by_shown) {
        if (sides.first.size() != 1 || sides.second.size() != 1) continue;
        const std::uint32_t i = sides.first[0], j = sides.second[0];
        merge::PageMap::Page& p = map.pages[i];
        p.to = j + 1;
        p.turns = (turn_of(*now[j]) + 4 - turn_of(*file[i])) & 3u;
        p.same = true;
        taken[p.to] = true;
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

std::vector<std::uint32_t> pages_off(const TakeoffData& data, const merge::PageMap& map) {
    std::set<std::uint32_t> held;
    for (const auto& m : data.marks) held.insert(m.page);
    for (const auto& m : data.measurements) held.insert(m.page);
    for (const auto& a : data.annotations) held.insert(a.page);
    for (const auto& v : data.viewports) held.insert(v.page);
    for (const auto& s : data.page_scales) held.insert(s.page);
    std::vector<std::uint32_t> out;
    for (const std::uint32_t q : held) {
        const bool kept = q >= 1 && q <= map.pages.size() && map.pages[q - 1].to == q && map.pages[q - 1].turns == 0 &&
                          (map.pages[q - 1].same || map.pages[q - 1].changed);
        if (!kept) out.push_back(q);
    }
    return out;
}

bool same_places(const TakeoffData& before, const TakeoffData& after) {
    return before.marks == after.marks && before.measurements == after.measurements &&
           before.annotations == after.annotations && before.viewports == after.viewports &&
           before.page_scales == after.page_scales && before.categories == after.categories;
}

}  // namespace plenk::looks
