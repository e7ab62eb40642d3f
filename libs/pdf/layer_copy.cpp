#include "pdf/layer_copy.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "pdf/layers.hpp"
#include "pdf/structure.hpp"

namespace plenk::layer_copy {

namespace {

using cos::Dict;
using cos::Obj;
using Key = std::pair<std::uint32_t, std::uint16_t>;

// Objects one source's pages are walked through at most (shared ones once).
constexpr std::size_t kMaxWalk = 1'000'000;

std::optional<std::pair<std::uint32_t, Dict>> catalog_of(const cos::CosFile& file) {
    const Obj* root = file.trailer().find("Root");
    if (root == nullptr || root->ref() == nullptr) return std::nullopt;
    auto v = file.get(root->ref()->num);
    if (!v || v->dict_or_stream_dict() == nullptr) return std::nullopt;
    return std::pair{root->ref()->num, *v->dict_or_stream_dict()};
}

std::optional<Dict> dict_at(const cos::CosFile& file, const Dict& d, std::string_view key) {
    const Obj* o = d.find(key);
    if (o == nullptr) return std::nullopt;
    auto v = file.resolve(*o);
    if (!v || v->dict() == nullptr) return std::nullopt;
    return *v->dict();
}

bool is_group(const Obj& o) {
    const Dict* d = o.dict();
    const Obj* type = d != nullptr ? d->find("Type") : nullptr;
    return type != nullptr && type->as_name() && type->as_name()->bytes == "OCG";
}

// A file's optional-content properties and the state of each group in its default configuration.
struct Config {
    Dict props;  // the catalog's /OCProperties
    Dict d;      // its default configuration
    std::vector<cos::Ref> groups;
    layers::Visibility visibility;

    [[nodiscard]] bool hidden(Key k) const { return visibility.hidden(k); }
};

std::optional<Config> config_of(const cos::CosFile& file, const Dict& catalog) {
    auto props = dict_at(file, catalog, "OCProperties");
    if (!props) return std::nullopt;
    Config c{.props = *props};
    if (const Obj* ocgs = props->find("OCGs")) {
        if (auto list = file.resolve(*ocgs); list && list->array()) {
            for (const Obj& e : *list->array())
                if (const cos::Ref* r = e.ref()) c.groups.push_back(*r);
        }
    }
    if (auto d = dict_at(file, *props, "D")) c.d = std::move(*d);
    c.visibility = layers::Visibility::of(file, c.d);
    return c;
}

// Walks objects of a source and their copies in the written file side by side, noting for every optional-content
// group met in the source the reference of its copy.
struct Walk {
    const cos::CosFile& src;
    const cos::CosFile& out;
    structure::Ancestry ancestry{src};
    // Source number -> its reference and the references of its copies (a page copied twice copies it twice).
    std::map<std::uint32_t, std::pair<cos::Ref, std::vector<cos::Ref>>> copies;
    std::set<std::pair<std::uint32_t, std::uint32_t>> seen;
    std::size_t nodes = 0;
    bool complete = true;

    void page(const Dict& source, const Dict& copy) {
        for (const auto& [key, value] : copy) {
            if (key == "Parent") continue;
            // An entry the page inherits is copied into the page.
            if (auto v = ancestry.find(source, key)) both(*v, value, 0);
        }
    }

    void both(const Obj& a, const Obj& b, int depth) {
        if (depth > cos::kMaxNesting || ++nodes > kMaxWalk) {
            complete = false;
            return;
        }
        const cos::Ref* ra = a.ref();
        const cos::Ref* rb = b.ref();
        if (ra != nullptr && rb != nullptr) {
            if (!seen.insert({ra->num, rb->num}).second) return;
            auto x = src.get(ra->num);
            auto y = out.get(rb->num);
            if (!x || !y) return;
            if (is_group(*x) && is_group(*y)) {
                auto& [ref, to] = copies.try_emplace(ra->num, *ra, std::vector<cos::Ref>{}).first->second;
                if (std::ranges::find(to, *rb) == to.end()) to.push_back(*rb);
                return;
            }
            both(*x, *y, depth + 1);
            return;
        }
        // An entry the copy holds directly where the source refers to it (an inherited one), or the other way.
        if (ra != nullptr) {
            if (auto x = src.resolve(a)) both(*x, b, depth + 1);
            return;
        }
        if (rb != nullptr) {
            if (auto y = out.resolve(b)) both(a, *y, depth + 1);
            return;
        }
        const Dict* da = a.dict_or_stream_dict();
        const Dict* db = b.dict_or_stream_dict();
        if (da != nullptr && db != nullptr) {
            for (const auto& [key, value] : *da) {
                // The page tree and an annotation's page lead back up, to pages not copied.
                if (key == "Parent" || key == "P") continue;
                if (const Obj* w = db->find(key)) both(value, *w, depth + 1);
            }
            return;
        }
        const cos::Array* xa = a.array();
        const cos::Array* xb = b.array();
        if (xa != nullptr && xb != nullptr) {
            for (std::size_t i = 0; i < std::min(xa->size(), xb->size()); ++i) both((*xa)[i], (*xb)[i], depth + 1);
        }
    }
};

using Copies = std::map<std::uint32_t, std::pair<cos::Ref, std::vector<cos::Ref>>>;

// `value` (an /Order, /RBGroups or /Locked array of a source) with each group replaced by its copies; groups not
// copied are left out, and so are nested arrays left without a group.
std::optional<Obj> mapped(const cos::CosFile& file, const Obj& value, const Copies& to, int depth = 0) {
    if (depth > cos::kMaxNesting) return std::nullopt;
    const cos::Array* a = value.array();
    std::optional<Obj> held;
    if (value.ref() != nullptr) {
        auto r = file.resolve(value);
        if (!r || r->array() == nullptr) return std::nullopt;
        held = std::move(*r);
        a = held->array();
    }
    if (a == nullptr) return value;
    cos::Array out;
    bool any_group = false;
    for (const Obj& e : *a) {
        if (const cos::Ref* r = e.ref(); r != nullptr && to.contains(r->num)) {
            for (const cos::Ref& copy : to.at(r->num).second) out.push_back(Obj(copy));
            any_group = true;
            continue;
        }
        if (e.ref() != nullptr) {
            // A group not copied, or a nested array held as an object of its own.
            auto v = file.resolve(e);
            if (!v || v->array() == nullptr) continue;
        }
        auto m = mapped(file, e, to, depth + 1);
        if (!m) continue;
        if (m->array() != nullptr) any_group = true;
        out.push_back(std::move(*m));
    }
    if (!any_group) return std::nullopt;
    return Obj(std::move(out));
}

void append_to(Dict& d, std::string_view key, const Obj& items) {
    cos::Array list;
    if (const Obj* old = d.find(key); old != nullptr && old->array() != nullptr) list = *old->array();
    if (const cos::Array* more = items.array()) list.insert(list.end(), more->begin(), more->end());
    d.set(std::string(key), Obj(std::move(list)));
}

}  // namespace

bool has_layers(const cos::CosFile& file) {
    auto cat = catalog_of(file);
    return cat && cat->second.find("OCProperties") != nullptr;
}

std::expected<std::string, std::string> update(std::shared_ptr<const cos::FileBytes> written, std::uint32_t page_count,
                                               const std::vector<Source>& sources) {
    // The sources' configurations; a source whose groups all show needs nothing kept hidden, but its groups are
    // listed still, so that the copy's layers are the source's.
    std::vector<std::optional<Config>> configs;
    bool any = false;
    for (const Source& s : sources) {
        auto cat = catalog_of(s.file);
        configs.push_back(cat ? config_of(s.file, cat->second) : std::nullopt);
        if (configs.back() && !s.copied.empty()) any = true;
        if (cat && cat->second.find("OCProperties") != nullptr && !configs.back())
            return std::unexpected("its optional-content configuration can't be read");
    }
    if (!any) return std::string();

    auto out = cos::CosFile::from_bytes(std::move(written));
    if (!out || !structure::counts_hold(*out, page_count)) return std::unexpected("the file written can't be read for it");
    const auto leaves = structure::page_leaves(*out, page_count);
    auto cat = catalog_of(*out);
    if (!cat || leaves.size() != page_count) return std::unexpected("the file written can't be read for it");
    auto [root, catalog] = std::move(*cat);

    // What the written file has already (a document changed in place keeps its own groups), then each source's.
    std::optional<Config> existing = config_of(*out, catalog);
    cos::Array groups;
    cos::Array hidden;
    std::set<Key> listed;
    Dict d = existing ? existing->d : Dict();
    auto list = [&](const cos::Ref& r, bool off) {
        if (!listed.emplace(r.num, r.gen).second) return;
        groups.push_back(Obj(r));
        if (off) hidden.push_back(Obj(r));
    };
    if (existing) {
        for (const cos::Ref& r : existing->groups) list(r, existing->hidden({r.num, r.gen}));
    }
    const std::size_t before = groups.size();
    for (std::size_t i = 0; i < sources.size(); ++i) {
        if (!configs[i]) continue;
        const Config& c = *configs[i];
        Walk walk{.src = sources[i].file, .out = *out};
        for (const auto& [dict, at] : sources[i].copied) {
            if (at >= leaves.size() || !leaves[at].dict) return std::unexpected("the file written can't be read for it");
            walk.page(dict, *leaves[at].dict);
        }
        const bool hides = std::ranges::any_of(c.groups, [&](const cos::Ref& r) { return c.hidden({r.num, r.gen}); });
        if (!walk.complete && hides) return std::unexpected("its pages are too large to follow");
        // In the source's order; then groups the pages use that it doesn't list, where they are hidden.
        for (const cos::Ref& r : c.groups) {
            if (auto it = walk.copies.find(r.num); it != walk.copies.end()) {
                for (const cos::Ref& copy : it->second.second) list(copy, c.hidden({r.num, r.gen}));
            }
        }
        for (const auto& [num, refs] : walk.copies) {
            if (!c.hidden({refs.first.num, refs.first.gen})) continue;
            for (const cos::Ref& copy : refs.second) list(copy, true);
        }
        for (const char* key : {"Order", "RBGroups", "Locked"}) {
            const Obj* v = c.d.find(key);
            if (v == nullptr) continue;
            if (auto m = mapped(sources[i].file, *v, walk.copies)) append_to(d, key, *m);
        }
    }
    if (groups.size() == before) return std::string();

    // Every group's state said outright: whatever is not listed as off shows.
    d.set("BaseState", Obj::name("ON"));
    d.set("OFF", Obj(std::move(hidden)));
    d.erase("ON");
    d.erase("AS");
    Dict props = existing ? existing->props : Dict();
    props.set("OCGs", Obj(std::move(groups)));
    props.set("D", Obj(std::move(d)));
    catalog.set("OCProperties", Obj(std::move(props)));
    return cos::incremental_update(*out, {{root, Obj(std::move(catalog))}});
}

}  // namespace plenk::layer_copy
