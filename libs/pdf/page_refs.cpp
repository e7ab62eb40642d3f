/*
 * Repairs what refers to pages by position or by object after the pages of a PDF were removed,
 * added or reordered. `update` reads the written copy, has the old label ranges recast for the new
 * order, and, if a page was removed, collects the bookmarks whose target is no longer in the page
 * tree. Both kinds of repair become whole replacement objects that go out in one incremental
 * update, encrypted where the copy is. The tree walks share one pattern: a set of visited
 * references, a node count and a depth limit. An empty result means that nothing was to be changed
 * or that the copy couldn't be read.
 */
#include "pdf/page_refs.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "pdf/crypt.hpp"

namespace plenk::page_refs {

namespace {

using cos::Dict;
using cos::Obj;

// Bounds that keep a hostile or cyclic structure from running long.
constexpr std::size_t kMaxNodes = 1'000'000;
// Bounds the recursion, and so the stack; the node count above bounds the total work.
constexpr int kMaxDepth = 64;

using RefKey = std::pair<std::uint32_t, std::uint16_t>;

// Number and generation as an ordered pair, so that references can be kept in a set and matched
// wherever they stand.
RefKey key_of(const cos::Ref& r) { return {r.num, r.gen}; }

// Drops the reason of a failure: the walks treat an unreadable object as an absent one and go on.
std::optional<Obj> resolved(const cos::CosFile& file, const Obj& obj) {
    auto v = file.resolve(obj);
    if (!v) return std::nullopt;
    return std::move(*v);
}

// The leaf page objects of the page tree, in order.
std::vector<RefKey> page_objects(const cos::CosFile& file, const Dict& catalog) {
    std::vector<RefKey> pages;
    std::set<RefKey> seen;
    std::size_t visited = 0;
    auto walk = [&](auto&& self, const Obj& node, int depth) -> void {
        const cos::Ref* ref = node.ref();
        // A node must be a reference, as pages are told apart by object number. The visit is
        // recorded last, so a node refused for its depth isn't marked as seen. A page listed twice
        // is reported once.
        if (ref == nullptr || depth > kMaxDepth || ++visited > kMaxNodes || !seen.insert(key_of(*ref)).second) return;
        auto value = resolved(file, node);
        if (!value || !value->dict()) return;
        const Dict& d = *value->dict();
        const Obj* kids = d.find("Kids");
        const cos::Array* list = nullptr;
        // Declared out here because `list` points into it and is still used after the block below.
        std::optional<Obj> kids_value;
        if (kids != nullptr) {
            kids_value = resolved(file, *kids);
            if (kids_value) list = kids_value->array();
        }
        // Without a readable /Kids array the node counts as a page, whatever its /Type says.
        if (list == nullptr) {
            pages.push_back(key_of(*ref));
            return;
        }
        for (const Obj& kid : *list) self(self, kid, depth + 1);
    };
    if (const Obj* root = catalog.find("Pages")) walk(walk, *root, 0);
    return pages;
}

// The ranges of a page label number tree: (first 0-based page, label dictionary), sorted by page.
std::vector<std::pair<std::int64_t, Dict>> label_ranges(const cos::CosFile& file, const Obj& tree) {
    std::vector<std::pair<std::int64_t, Dict>> out;
    std::set<RefKey> seen;
    std::size_t visited = 0;
    auto walk = [&](auto&& self, const Obj& node, int depth) -> void {
        if (depth > kMaxDepth || ++visited > kMaxNodes) return;
        // Nodes of this tree may also be direct dictionaries; only references are recorded, as
        // only they can lead back to a node above.
        if (const cos::Ref* r = node.ref(); r != nullptr && !seen.insert(key_of(*r)).second) return;
        auto value = resolved(file, node);
        if (!value || !value->dict()) return;
        const Dict& d = *value->dict();
        if (const Obj* nums = d.find("Nums")) {
            auto list = resolved(file, *nums);
            if (list && list->array()) {
                const auto& a = *list->array();
                // Keys and values alternate: [0 A 4 B] gives (0, A) and (4, B). A last key without
                // a value is left out.
                for (std::size_t i = 0; i + 1 < a.size() && out.size() < kMaxNodes; i += 2) {
                    auto start = a[i].as_int();
                    auto label = resolved(file, a[i + 1]);
                    if (start && *start >= 0 && label && label->dict()) out.emplace_back(*start, *label->dict());
                }
            }
        }
        if (const Obj* kids = d.find("Kids")) {
            auto list = resolved(file, *kids);
            if (list && list->array()) {
                for (const Obj& kid : *list->array()) self(self, kid, depth + 1);
            }
        }
    };
    walk(walk, tree, 0);
    // `relabel` searches the ranges by halves and needs them in order. Being stable, the sort
    // keeps ranges with the same start in file order, and the last of them is the one used.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

// The new label tree: each page keeps the label it had (its range's style and prefix, and its own number).
Dict relabel(const std::vector<std::pair<std::int64_t, Dict>>& ranges, const Origins& origins) {
    // Which range an old page is in and its number there.
    auto describe = [&ranges](std::uint32_t old) -> std::optional<std::pair<std::size_t, std::int64_t>> {
        // Finds the first range that starts after the page; the one before it holds the page. With
        // ranges at 0 and 4 and no /St, old page 6 is in the second range with number 1 + (6 - 4)
        // = 3.
        auto it = std::upper_bound(ranges.begin(), ranges.end(), static_cast<std::int64_t>(old),
                                   [](std::int64_t p, const auto& r) { return p < r.first; });
        // A page ahead of the first range has no label.
        if (it == ranges.begin()) return std::nullopt;
        const std::size_t index = static_cast<std::size_t>(std::prev(it) - ranges.begin());
        std::int64_t start = 1;
        if (const Obj* st = ranges[index].second.find("St")) start = st->as_int().value_or(1);
        return std::pair{index, start + (static_cast<std::int64_t>(old) - ranges[index].first)};
    };
    cos::Array nums;
    bool have_previous = false;                          // the page before had a label range
    std::pair<std::size_t, std::int64_t> previous{0, 0};  // its range and number
    for (std::size_t j = 0; j < origins.size(); ++j) {
        std::optional<std::pair<std::size_t, std::int64_t>> now;
        if (origins[j]) now = describe(*origins[j]);
        // An entry is written only where a run breaks. With ranges at 0 and 4, origins 0, 1, 5, 6
        // have numbers 1, 2 in the first range and 2, 3 in the second, so entries are made for new
        // pages 0 and 2. The first page is never a continuation, so the tree always starts at 0.
        const bool continues = j > 0 && (now ? have_previous && now->first == previous.first &&
                                                   now->second == previous.second + 1
                                             : !have_previous);
        if (!continues) {
            // Stays empty for a page that had no label: the entry is still needed, or the range
            // before it would run on over this page.
            Dict label;
            if (now) {
                label = ranges[now->first].second;
                // 1 is the default, so /St is dropped; otherwise it replaces the start copied from
                // the old range, which may now begin midway.
                if (now->second == 1) {
                    label.erase("St");
                } else {
                    label.set("St", Obj(now->second));
                }
            }
            nums.push_back(Obj(static_cast<std::int64_t>(j)));
            nums.push_back(Obj(std::move(label)));
        }
        have_previous = now.has_value();
        // Left stale after a page without a label, which does no harm as `previous` is read only
        // when `have_previous` is set.
        if (now) previous = *now;
    }
    Dict tree;
    tree.set("Nums", Obj(std::move(nums)));
    return tree;
}

// The page object a destination leads to, when it names one; nullopt for destinations of another kind.
std::optional<RefKey> dest_page(const cos::CosFile& file, const Dict& catalog, const Obj& dest, int depth = 0) {
    // Names can lead to dictionaries and these to names again; the limit ends a chain that leads
    // back to itself.
    if (depth > 4) return std::nullopt;
    auto value = resolved(file, dest);
    if (!value) return std::nullopt;
    if (const cos::Array* a = value->array()) {
        // An array names its page in its first element. Where that is a page number rather than a
        // reference, no object can be told from it.
        if (!a->empty() && a->front().ref() != nullptr) return key_of(*a->front().ref());
        return std::nullopt;
    }
    if (const Dict* d = value->dict()) {
        // Serves both a named destination's dictionary and a GoTo action, since each keeps its
        // target under /D; `orphaned_bookmarks` relies on this when it passes an action.
        if (const Obj* inner = d->find("D")) return dest_page(file, catalog, *inner, depth + 1);
        return std::nullopt;
    }
    // A named destination: the catalog's /Dests dictionary, or the /Dests name tree under /Names.
    std::string name;
    if (const auto* n = value->as_name()) name = n->bytes;
    else if (const auto* s = value->as_str()) name = s->bytes;
    else return std::nullopt;
    // The type of the value picks the table: a name is looked up only in the catalog's /Dests, a
    // string only in the name tree.
    if (value->as_name() != nullptr) {
        if (const Obj* dests = catalog.find("Dests")) {
            auto table = resolved(file, *dests);
            if (table && table->dict()) {
                if (const Obj* hit = table->dict()->find(name)) return dest_page(file, catalog, *hit, depth + 1);
            }
        }
        return std::nullopt;
    }
    const Obj* names = catalog.find("Names");
    if (names == nullptr) return std::nullopt;
    auto names_dict = resolved(file, *names);
    if (!names_dict || !names_dict->dict() || names_dict->dict()->find("Dests") == nullptr) return std::nullopt;
    std::optional<Obj> found;
    std::set<RefKey> seen;
    std::size_t visited = 0;
    auto walk = [&](auto&& self, const Obj& node, int level) -> void {
        if (found || level > kMaxDepth || ++visited > kMaxNodes) return;
        if (const cos::Ref* r = node.ref(); r != nullptr && !seen.insert(key_of(*r)).second) return;
        auto v = resolved(file, node);
        if (!v || !v->dict()) return;
        // Each leaf is searched from end to end without using /Limits or the sort order, so a tree
        // with wrong limits still gives its entries.
        if (const Obj* list = v->dict()->find("Names")) {
            auto a = resolved(file, *list);
            if (a && a->array()) {
                for (std::size_t i = 0; i + 1 < a->array()->size(); i += 2) {
                    const auto* k = (*a->array())[i].as_str();
                    if (k != nullptr && k->bytes == name) {
                        found = (*a->array())[i + 1];
                        return;
                    }
                }
            }
        }
        if (const Obj* kids = v->dict()->find("Kids")) {
            auto a = resolved(file, *kids);
            if (a && a->array()) {
                for (const Obj& kid : *a->array()) self(self, kid, level + 1);
            }
        }
    };
    walk(walk, *names_dict->dict()->find("Dests"), 0);
    if (!found) return std::nullopt;
    // What the tree holds is a destination in turn, an array or a dictionary with /D, possibly
    // behind a reference.
    return dest_page(file, catalog, *found, depth + 1);
}

// Outline items (as object number and their dictionary without a destination) whose page left the document.
std::vector<std::pair<std::uint32_t, Obj>> orphaned_bookmarks(const cos::CosFile& file, const Dict& catalog,
                                                               const std::set<RefKey>& pages) {
    std::vector<std::pair<std::uint32_t, Obj>> out;
    const Obj* outlines = catalog.find("Outlines");
    if (outlines == nullptr) return out;
    auto root = resolved(file, *outlines);
    if (!root || !root->dict()) return out;
    std::set<RefKey> seen;
    std::size_t visited = 0;
    // Depth-first over /First and /Next, iteratively for the siblings.
    auto walk = [&](auto&& self, Obj first, int depth) -> void {
        std::optional<Obj> node = std::move(first);
        // Siblings are taken in a loop and only children recurse, so a long chain doesn't use up
        // the stack or the depth limit.
        while (node && depth <= kMaxDepth) {
            const cos::Ref* ref = node->ref();
            // An item that isn't a reference ends its chain, as a replacement needs an object
            // number to be written under.
            if (ref == nullptr || ++visited > kMaxNodes || !seen.insert(key_of(*ref)).second) return;
            const std::uint32_t num = ref->num;
            auto item = resolved(file, *node);
            if (!item || !item->dict()) return;
            const Dict& d = *item->dict();
            bool gone = false;
            for (const char* k : {"Dest", "A"}) {
                const Obj* dest = d.find(k);
                if (dest == nullptr) continue;
                if (std::string_view(k) == "A") {
                    auto action = resolved(file, *dest);
                    const Dict* a = action ? action->dict() : nullptr;
                    const Obj* s = a ? a->find("S") : nullptr;
                    // Other kinds of action don't lead to a page of this document, so they are
                    // kept as they are.
                    if (s == nullptr || s->as_name() == nullptr || s->as_name()->bytes != "GoTo") continue;
                }
                // Only a target that was found and is missing from the page tree counts as gone; a
                // destination that can't be followed leaves the bookmark alone.
                if (auto page = dest_page(file, catalog, *dest); page && !pages.contains(*page)) gone = true;
            }
            if (gone) {
                // The item is kept with its title and its links to parent, siblings and children,
                // so the outline stays whole and only the jump goes. Its children are still
                // visited below.
                Dict cleared = d;
                cleared.erase("Dest");
                cleared.erase("A");
                out.emplace_back(num, Obj(std::move(cleared)));
            }
            if (const Obj* child = d.find("First")) self(self, *child, depth + 1);
            const Obj* next = d.find("Next");
            if (next == nullptr) return;
            node = *next;
        }
    };
    if (const Obj* first = root->dict()->find("First")) walk(walk, *first, 0);
    return out;
}

}  // namespace

std::string update(std::shared_ptr<const cos::FileBytes> written, const Origins& origins, std::uint32_t old_count) {
    // Only pages in their own order with none removed or added need nothing.
    std::vector<bool> kept(old_count, false);
    // `origins[j]` is the old index of the page now at j, or none for a page that is new.
    bool identity = origins.size() == old_count;
    for (std::size_t j = 0; j < origins.size(); ++j) {
        if (!origins[j] || *origins[j] != j) identity = false;
        // With three old pages, origins 0, 2 leave the second unmarked, so a page was removed;
        // origins 1, 0, 2 mark all three, and only the labels need work. A page used twice is
        // marked once.
        if (origins[j] && *origins[j] < old_count) kept[*origins[j]] = true;
    }
    if (identity) return {};
    const bool removed = std::find(kept.begin(), kept.end(), false) != kept.end();

    auto opened = cos::CosFile::from_bytes(std::move(written), true);
    if (!opened) return {};
    // An encrypted copy (PDFium keeps the source's encryption) is read through its key, and what the update writes
    // is encrypted again under each object's own number, as the rest of the file is.
    std::shared_ptr<const crypt::Security> security;
    // Declared at this level because `file` may point into it until the end of the function.
    std::optional<cos::CosFile> clear;
    if (opened->trailer().find("Encrypt")) {
        auto handler = crypt::Security::open(*opened);
        if (!handler) return {};
        security = std::move(*handler);
        clear.emplace(opened->decrypted(security));
    }
    // Everything is read through `file`, in the clear, while the update at the end is built on
    // `opened`, the bytes as they were written.
    const cos::CosFile* file = clear ? &*clear : &*opened;
    const Obj* root_ref = file->trailer().find("Root");
    // The catalog is replaced under its own object number, so a root that isn't a reference can't
    // be updated.
    if (root_ref == nullptr || root_ref->ref() == nullptr) return {};
    auto catalog_value = file->resolve(*root_ref);
    if (!catalog_value || !catalog_value->dict()) return {};
    Dict catalog = *catalog_value->dict();

    std::vector<std::pair<std::uint32_t, Obj>> replacements;
    if (const Obj* labels = catalog.find("PageLabels")) {
        auto ranges = label_ranges(*file, *labels);
        if (!ranges.empty()) {
            // The new tree is put directly into the catalog, which is then replaced whole. Labels
            // without a usable range are left untouched.
            catalog.set("PageLabels", Obj(relabel(ranges, origins)));
            replacements.emplace_back(root_ref->ref()->num, Obj(catalog));
        }
    }
    // Moving or adding pages leaves the old page objects in the tree, so bookmarks can lose their
    // target only when a page was removed.
    if (removed) {
        auto leaves = page_objects(*file, catalog);
        const std::set<RefKey> pages(leaves.begin(), leaves.end());
        for (auto& item : orphaned_bookmarks(*file, catalog, pages)) replacements.push_back(std::move(item));
    }
    if (replacements.empty()) return {};
    if (!security) return cos::incremental_update(*opened, replacements);
    std::vector<cos::UpdateObject> objects;
    objects.reserve(replacements.size());
    // The generation comes from the file, so each object supersedes the one it replaces under the
    // same number and generation.
    for (auto& [num, obj] : replacements)
        objects.push_back({num, std::move(obj), std::nullopt, cos::generation_of(*opened, num)});
    return crypt::encrypted_update(*opened, std::move(objects), *security);
}

}  // namespace plenk::page_refs
