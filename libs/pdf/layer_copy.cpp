#include "pdf/layer_copy.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "pdf/crypt.hpp"
#include "pdf/layers.hpp"
#include "pdf/structure.hpp"

namespace plenk::layer_copy {

namespace {

using cos::Dict;
using cos::Obj;
using Key = std::pair<std::uint32_t, std::uint16_t>;

// Objects one source's pages are walked through at most (shared ones once).
constexpr std::size_t kMaxWalk = 1'000'000;

// The key that tells apart two groups whose dictionaries would otherwise be the same: some readers take such groups
// for one, so that the state of the one holds for the other.
constexpr std::string_view kCopyKey = "PlenkCopy";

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

bool has_ref(const Obj& o, int depth = 0) {
    if (depth > cos::kMaxNesting || o.ref() != nullptr) return true;
    if (const cos::Array* a = o.array()) return std::ranges::any_of(*a, [&](const Obj& e) { return has_ref(e, depth + 1); });
    if (const Dict* d = o.dict_or_stream_dict())
        return std::ranges::any_of(*d, [&](const auto& e) { return has_ref(e.second, depth + 1); });
    return false;
}

// A file's optional-content properties and the state of each group in its default configuration.
struct Config {
    Dict props;  // the catalog's /OCProperties
    Dict d;      // its default configuration
    std::vector<cos::Ref> groups;
    layers::Visibility visibility;
    std::vector<Dict> alternates;  // its other configurations (/Configs)

    [[nodiscard]] bool hidden(const cos::Ref& r) const { return visibility.hidden({r.num, r.gen}); }
    [[nodiscard]] bool hides() const {
        return std::ranges::any_of(groups, [&](const cos::Ref& r) { return hidden(r); });
    }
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
    if (const Obj* configs = props->find("Configs")) {
        if (auto list = file.resolve(*configs); list && list->array()) {
            for (const Obj& e : *list->array()) {
                if (auto v = file.resolve(e); v && v->dict()) c.alternates.push_back(*v->dict());
            }
        }
    }
    return c;
}

// Walks objects of a source and their copies in the written file side by side, noting for every optional-content
// group met in the source the references of its copies, and which objects of the written file name those copies.
struct Walk {
    const cos::CosFile& src;
    const cos::CosFile& out;
    structure::Ancestry ancestry{src};
    // Source number -> its reference and the references of its copies (each import copies it again).
    std::map<std::uint32_t, std::pair<cos::Ref, std::vector<cos::Ref>>> copies;
    std::unordered_map<std::uint32_t, std::uint32_t> copy_of;  // number of a copy -> its source's number
    // Object of the written file -> the copies of groups it names itself (not through another object).
    std::map<std::uint32_t, std::set<std::uint32_t>> holders;
    std::set<std::pair<std::uint32_t, std::uint32_t>> seen;
    std::size_t nodes = 0;
    bool complete = true;
    bool held = true;  // every copy is named by objects of their own, which an update can write again

    void page(const Dict& source, const structure::PageLeaf& copy) {
        for (const auto& [key, value] : *copy.dict) {
            if (key == "Parent") continue;
            // An entry the page inherits is copied into the page.
            if (auto v = ancestry.find(source, key)) both(*v, value, copy.num, 0);
        }
    }

    void hold(std::uint32_t holder, std::uint32_t copy) {
        if (holder == 0) {
            held = false;
            return;
        }
        holders[holder].insert(copy);
    }

    // `a` of the source and `b` of the written file, `b` standing in object `holder` of the written file.
    void both(const Obj& a, const Obj& b, std::uint32_t holder, int depth) {
        if (depth > cos::kMaxNesting || ++nodes > kMaxWalk) {
            complete = false;
            return;
        }
        const cos::Ref* ra = a.ref();
        const cos::Ref* rb = b.ref();
        if (ra != nullptr && rb != nullptr) {
            if (!seen.insert({ra->num, rb->num}).second) {
                if (copy_of.contains(rb->num)) hold(holder, rb->num);
                return;
            }
            auto x = src.get(ra->num);
            auto y = out.get(rb->num);
            if (!x || !y) return;
            if (is_group(*x) && is_group(*y)) {
                auto& [ref, to] = copies.try_emplace(ra->num, *ra, std::vector<cos::Ref>{}).first->second;
                if (std::ranges::find(to, *rb) == to.end()) to.push_back(*rb);
                copy_of[rb->num] = ra->num;
                hold(holder, rb->num);
                return;
            }
            both(*x, *y, rb->num, depth + 1);
            return;
        }
        // An entry the copy holds directly where the source refers to it (an inherited one), or the other way.
        if (ra != nullptr) {
            if (auto x = src.resolve(a)) both(*x, b, holder, depth + 1);
            return;
        }
        if (rb != nullptr) {
            if (auto y = out.resolve(b)) both(a, *y, rb->num, depth + 1);
            return;
        }
        const Dict* da = a.dict_or_stream_dict();
        const Dict* db = b.dict_or_stream_dict();
        if (da != nullptr && db != nullptr) {
            for (const auto& [key, value] : *da) {
                // The page tree and an annotation's page lead back up, to pages not copied.
                if (key == "Parent" || key == "P") continue;
                if (const Obj* w = db->find(key)) both(value, *w, holder, depth + 1);
            }
            return;
        }
        const cos::Array* xa = a.array();
        const cos::Array* xb = b.array();
        if (xa != nullptr && xb != nullptr) {
            for (std::size_t i = 0; i < std::min(xa->size(), xb->size()); ++i)
                both((*xa)[i], (*xb)[i], holder, depth + 1);
        }
    }
};

// Source group number -> the groups of the written file that stand for it.
using Copies = std::map<std::uint32_t, std::vector<cos::Ref>>;

// `value` (an /Order, /RBGroups, /Locked, /ON or /OFF array of a source's configuration) with each group replaced
// by the groups that stand for it; groups not copied are left out, and so are nested arrays left without a group.
// Labels of an /Order stay; nothing that refers into the source does.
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
    if (a == nullptr) return has_ref(value) ? std::nullopt : std::optional<Obj>(value);
    cos::Array out;
    bool any_group = false;
    for (const Obj& e : *a) {
        if (const cos::Ref* r = e.ref(); r != nullptr && to.contains(r->num)) {
            for (const cos::Ref& copy : to.at(r->num)) out.push_back(Obj(copy));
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

// A source's other configuration as it stands in the written file: its groups replaced as `mapped` does, its
// usage applications (/AS) kept for the groups copied, and its other entries (its name, its base state) kept
// where they refer to nothing of the source.
Dict alternate_of(const cos::CosFile& file, const Dict& config, const Copies& to) {
    Dict out;
    for (const auto& [key, value] : config) {
        if (key == "ON" || key == "OFF" || key == "Order" || key == "RBGroups" || key == "Locked") {
            auto m = mapped(file, value, to);
            out.set(key, m ? std::move(*m) : Obj(cos::Array{}));
        } else if (key == "AS") {
            auto list = file.resolve(value);
            if (!list || list->array() == nullptr) continue;
            cos::Array uses;
            for (const Obj& e : *list->array()) {
                auto use = file.resolve(e);
                if (!use || use->dict() == nullptr) continue;
                const Obj* ocgs = use->dict()->find("OCGs");
                auto m = ocgs != nullptr ? mapped(file, *ocgs, to) : std::nullopt;
                if (!m) continue;
                Dict kept;
                for (const auto& [k, v] : *use->dict()) {
                    if (k != "OCGs" && !has_ref(v)) kept.set(k, v);
                }
                kept.set("OCGs", std::move(*m));
                uses.push_back(Obj(std::move(kept)));
            }
            out.set("AS", Obj(std::move(uses)));
        } else if (auto v = file.resolve(value); v && !has_ref(*v) && v->stream() == nullptr) {
            out.set(key, std::move(*v));
        }
    }
    return out;
}

// The array under `key` of `d`, a configuration of `file` (followed where the entry refers to one), with `items`
// added at its end.
void append_to(const cos::CosFile& file, Dict& d, std::string_view key, cos::Array items) {
    if (items.empty()) return;
    cos::Array list;
    if (const Obj* old = d.find(key)) {
        if (auto v = file.resolve(*old); v && v->array()) list = std::move(*std::get_if<cos::Array>(&v->v));
    }
    list.insert(list.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    d.set(std::string(key), Obj(std::move(list)));
}

// Replaces every reference named in `to` within `o`; true when any was.
bool substitute(Obj& o, const std::unordered_map<std::uint32_t, cos::Ref>& to, int depth = 0) {
    if (depth > cos::kMaxNesting) return false;
    if (auto* r = std::get_if<cos::Ref>(&o.v)) {
        auto it = to.find(r->num);
        if (it == to.end()) return false;
        *r = it->second;
        return true;
    }
    bool changed = false;
    if (auto* a = std::get_if<cos::Array>(&o.v)) {
        for (Obj& e : *a) changed |= substitute(e, to, depth + 1);
        return changed;
    }
    Dict* d = std::get_if<Dict>(&o.v);
    if (auto* s = std::get_if<cos::Stream>(&o.v)) d = &s->dict;
    if (d == nullptr) return false;
    std::vector<std::string> keys;
    for (const auto& [k, v] : *d) keys.push_back(k);
    for (const std::string& k : keys) changed |= substitute(*d->find(k), to, depth + 1);
    return changed;
}

// One group as the written file will list it.
struct Listed {
    cos::Ref ref;
    bool off = false;
    int origin = -1;     // the source it comes from (its place among the distinct sources); -1: the file's own
    bool fresh = false;  // a copy made for this file (not a group it had)
    std::uint32_t source = 0;  // for a copy: the number of its group in its source
};

}  // namespace

bool has_layers(const cos::CosFile& file) {
    auto cat = catalog_of(file);
    if (!cat || cat->second.find("OCProperties") == nullptr) return false;
    auto c = config_of(file, cat->second);
    return !c || !c->groups.empty() || c->visibility.base_off || !c->visibility.off.empty();
}

std::expected<std::string, std::string> update(std::shared_ptr<const cos::FileBytes> written, std::uint32_t page_count,
                                               const std::vector<Source>& sources) {
    // The distinct sources (one file given twice is one source) and their configurations; a source whose groups
    // all show needs nothing kept hidden, but its groups are listed still, so that the copy's layers are the
    // source's.
    struct Origin {
        std::vector<const Source*> parts;
        Config config;
    };
    std::vector<Origin> origins;
    for (const Source& s : sources) {
        if (s.copied.empty()) continue;
        auto known = std::ranges::find_if(origins, [&](const Origin& o) { return o.parts.front()->file.data() == s.file.data(); });
        if (known != origins.end()) {
            known->parts.push_back(&s);
            continue;
        }
        auto cat = catalog_of(s.file);
        if (!cat || cat->second.find("OCProperties") == nullptr) continue;
        auto config = config_of(s.file, cat->second);
        if (!config) return std::unexpected("its optional-content configuration can't be read");
        origins.push_back({{&s}, std::move(*config)});
    }
    if (origins.empty()) return std::string();

    const auto unreadable = [] { return std::unexpected(std::string("the file written can't be read for it")); };
    auto opened = cos::CosFile::from_bytes(std::move(written), true);
    if (!opened) return unreadable();
    // An encrypted file (PDFium keeps the encryption of a drawing changed in place) is read through its key, and
    // what the update writes is encrypted again, the names of the layers among it.
    std::shared_ptr<const crypt::Security> security;
    std::optional<cos::CosFile> clear;
    if (opened->trailer().find("Encrypt")) {
        auto handler = crypt::Security::open(*opened);
        if (!handler) return unreadable();
        security = std::move(*handler);
        clear.emplace(opened->decrypted(security));
    }
    const cos::CosFile& out = clear ? *clear : *opened;
    if (!structure::counts_hold(out, page_count)) return unreadable();
    const auto leaves = structure::page_leaves(out, page_count);
    auto cat = catalog_of(out);
    if (!cat || leaves.size() != page_count) return unreadable();
    auto [root, catalog] = std::move(*cat);

    // What the written file has already (a document changed in place keeps its own groups), then each source's.
    std::optional<Config> existing = config_of(out, catalog);
    std::vector<Listed> listed;
    std::set<Key> listed_keys;
    auto list = [&](const cos::Ref& r, bool off, int origin, bool fresh, std::uint32_t source = 0) {
        if (listed_keys.emplace(r.num, r.gen).second) listed.push_back({r, off, origin, fresh, source});
    };
    if (existing) {
        for (const cos::Ref& r : existing->groups) list(r, existing->hidden(r), -1, false);
    }
    const std::size_t before = listed.size();
    Dict d = existing ? existing->d : Dict();
    std::vector<std::pair<Dict, int>> alternates;  // each with the source it comes from
    if (existing) {
        for (const Dict& a : existing->alternates) alternates.emplace_back(a, -1);
    }
    // Sources (and the file itself, -1) whose configuration gives no order for a viewer's list of layers.
    std::set<int> unordered;
    if (existing && existing->d.find("Order") == nullptr) unordered.insert(-1);
    std::unordered_map<std::uint32_t, cos::Ref> replaced;  // a copy given up -> the copy that stands for it
    std::map<std::uint32_t, std::set<std::uint32_t>> holders;
    for (std::size_t i = 0; i < origins.size(); ++i) {
        const Origin& o = origins[i];
        const Config& c = o.config;
        const cos::CosFile& src = o.parts.front()->file;
        const bool rewritten = std::ranges::any_of(o.parts, &Source::rewritten);
        Walk walk{.src = src, .out = out};
        for (const Source* s : o.parts) {
            for (const auto& [dict, at] : s->copied) {
                if (at >= leaves.size() || !leaves[at].dict) return unreadable();
                walk.page(dict, leaves[at]);
            }
        }
        if (!walk.complete && c.hides()) return std::unexpected("its pages are too large to follow");
        // One copy of each group stands for all: the group itself where the source is the file written, else the
        // first copy. Where the copies can't all be found, each stays and is listed with the state of its group.
        const bool one_copy = walk.complete && walk.held;
        Copies to;
        for (const auto& [num, refs] : walk.copies) {
            const auto& [ref, copies] = refs;
            if (!one_copy) {
                to[num] = copies;
                continue;
            }
            cos::Ref keep = copies.front();
            if (rewritten) {
                if (auto g = out.get(ref.num); g && is_group(*g)) keep = ref;
            }
            for (const cos::Ref& copy : copies)
                if (copy != keep) replaced.emplace(copy.num, keep);
            to[num] = {keep};
        }
        if (one_copy) {
            for (auto& [holder, named] : walk.holders) holders[holder].merge(named);
        }
        // In the source's order; then groups the pages use that it doesn't list, where they are hidden. A group of
        // the file written itself is no copy.
        const auto list_copies = [&](const cos::Ref& group, bool off) {
            for (const cos::Ref& copy : to.at(group.num))
                list(copy, off, static_cast<int>(i), !rewritten || copy != group, group.num);
        };
        for (const cos::Ref& r : c.groups) {
            if (to.contains(r.num)) list_copies(r, c.hidden(r));
        }
        for (const auto& [num, refs] : walk.copies) {
            if (c.hidden(refs.first)) list_copies(refs.first, true);
        }
        // A file changed in place has its source's configuration already.
        if (rewritten) continue;
        if (c.d.find("Order") == nullptr) unordered.insert(static_cast<int>(i));
        for (const char* key : {"Order", "RBGroups", "Locked"}) {
            const Obj* v = c.d.find(key);
            if (v == nullptr) continue;
            auto m = mapped(src, *v, to);
            if (m && m->array() != nullptr) append_to(out, d, key, std::move(*std::get_if<cos::Array>(&m->v)));
        }
        for (const Dict& a : c.alternates) alternates.emplace_back(alternate_of(src, a, to), static_cast<int>(i));
    }

    std::vector<cos::UpdateObject> objects;
    auto add = [&](std::uint32_t num, Obj obj, std::optional<std::string> data = std::nullopt) {
        objects.push_back({num, std::move(obj), std::move(data), cos::generation_of(*opened, num)});
    };
    // The objects that name copies given up name the copy kept instead; the copies given up are emptied.
    for (const auto& [num, named] : holders) {
        if (std::ranges::none_of(named, [&](std::uint32_t n) { return replaced.contains(n); })) continue;
        auto obj = out.get(num);
        if (!obj) return unreadable();
        if (!substitute(*obj, replaced)) continue;
        std::optional<std::string> data;
        if (const cos::Stream* st = obj->stream()) {
            data = opened->data()->copy(st->start, st->end);
            if (!data) return unreadable();
            if (security && security->encrypts(st->dict))
                data = security->stream(num, cos::generation_of(*opened, num), *data);
        }
        add(num, std::move(*obj), std::move(data));
    }
    for (const auto& [num, keep] : replaced) add(num, Obj());

    // A group without a name of its own is known by its object number in its drawing ("Layer 9"), which a copy
    // doesn't keep: each copy of one is given that name outright, so that it is known (and hidden, where the
    // takeoff that comes with it hides it) by the name it has in its drawing. And copies whose dictionaries are the
    // same as another group's are told apart, each with a number of its own.
    std::set<std::string> shapes;
    for (const Listed& l : listed) {
        auto g = out.get(l.ref.num);
        Dict dict = g && g->dict() ? *g->dict() : Dict();
        bool changed = false;
        if (const Obj* name = dict.find("Name"); l.fresh && (name == nullptr || !name->as_str())) {
            dict.set("Name", Obj::str(layers::number_name(l.source)));
            changed = true;
        }
        std::string shape;
        cos::write_obj(Obj(dict), shape);
        if (l.fresh && shapes.contains(shape)) {
            for (std::int64_t k = 2;; ++k) {
                Dict other = dict;
                other.set(std::string(kCopyKey), Obj(k));
                shape.clear();
                cos::write_obj(Obj(other), shape);
                if (shapes.contains(shape)) continue;
                dict = std::move(other);
                changed = true;
                break;
            }
        }
        if (changed) add(l.ref.num, Obj(std::move(dict)));
        shapes.insert(std::move(shape));
    }

    if (listed.size() > before) {
        cos::Array groups;
        cos::Array hidden;
        for (const Listed& l : listed) {
            groups.push_back(Obj(l.ref));
            if (l.off) hidden.push_back(Obj(l.ref));
        }
        // A viewer lists only the groups an order names: where there is one, the groups of the sources without
        // one come after it, as they would be listed in their file.
        if (d.find("Order") != nullptr) {
            cos::Array more;
            for (const Listed& l : listed) {
                if (unordered.contains(l.origin)) more.push_back(Obj(l.ref));
            }
            append_to(out, d, "Order", std::move(more));
        }
        // Every group's state said outright: whatever is not listed as off shows.
        d.set("BaseState", Obj::name("ON"));
        d.set("OFF", Obj(std::move(hidden)));
        d.erase("ON");
        d.erase("AS");
        // The other configurations give the groups of other sources (and of the file itself) the states they have
        // by default, each as its base state needs it.
        cos::Array configs;
        for (auto& [a, origin] : alternates) {
            const Obj* base = a.find("BaseState");
            const std::string state = base && base->as_name() ? base->as_name()->bytes : "ON";
            if (state != "Unchanged") {
                cos::Array more;
                for (const Listed& l : listed) {
                    if (l.origin != origin && l.off == (state != "OFF")) more.push_back(Obj(l.ref));
                }
                append_to(out, a, state == "OFF" ? "ON" : "OFF", std::move(more));
            }
            configs.push_back(Obj(std::move(a)));
        }
        Dict props = existing ? existing->props : Dict();
        props.set("OCGs", Obj(std::move(groups)));
        props.set("D", Obj(std::move(d)));
        if (configs.empty()) {
            props.erase("Configs");
        } else {
            props.set("Configs", Obj(std::move(configs)));
        }
        catalog.set("OCProperties", Obj(std::move(props)));
        add(root, Obj(std::move(catalog)));
    }
    if (objects.empty()) return std::string();
    if (security) return crypt::encrypted_update(*opened, std::move(objects), *security);
    return cos::incremental_update_with_streams(*opened, objects);
}

}  // namespace plenk::layer_copy
