/*
 * Reads a PDF's optional-content groups with their default state, and builds the update that shows
 * the file with a chosen set of them hidden. Reading goes from the trailer's "Root" through the
 * catalog to "OCProperties", taking the groups from "OCGs" and their state from "D". The result
 * keeps the parsed file and both dictionaries, which update_hiding later edits as copies and
 * writes under the catalog's own object number. Hiding goes by name, so groups that share a name
 * are hidden together.
 */
#include "pdf/layers.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

namespace plenk::layers {

namespace {

using cos::Obj;

// The references in the array under `key`, following the entry itself when it is a reference. Anything unreadable
// gives an empty set.
std::set<Visibility::Key> ref_set(const cos::CosFile& file, const cos::Dict& d, std::string_view key) {
    std::set<Visibility::Key> out;
    const Obj* entry = d.find(key);
    if (!entry) return out;
    auto value = file.resolve(*entry);
    if (!value || !value->array()) return out;
    for (const Obj& e : *value->array()) {
        // A group is identified by its reference, so a dictionary written directly in the array is
        // passed over.
        if (const cos::Ref* r = e.ref()) out.emplace(r->num, r->gen);
    }
    return out;
}

}  // namespace

std::string number_name(std::uint32_t num) { return fmt::format("Layer {}", num); }

Visibility Visibility::of(const cos::CosFile& file, const cos::Dict& config) {
    const Obj* base_state = config.find("BaseState");
    // A missing "BaseState", or any value other than OFF, counts as on.
    return Visibility{.base_off = base_state && base_state->as_name() && base_state->as_name()->bytes == "OFF",
                      .on = ref_set(file, config, "ON"),
                      .off = ref_set(file, config, "OFF")};
}

cos::Result<std::optional<LayerInfo>> LayerInfo::read(const std::filesystem::path& path) {
    auto file = cos::CosFile::open(path);
    if (!file) return std::unexpected(file.error());
    return read(std::move(*file));
}

cos::Result<std::optional<LayerInfo>> LayerInfo::read(cos::CosFile file) {
    const Obj* root_ref = file.trailer().find("Root");
    // The catalog's object number is needed later, because update_hiding replaces that object.
    if (!root_ref || !root_ref->ref()) return std::nullopt;
    const std::uint32_t root = root_ref->ref()->num;
    auto root_obj = file.get(root);
    if (!root_obj) return std::unexpected(root_obj.error());
    const cos::Dict* catalog = root_obj->dict_or_stream_dict();
    if (!catalog) return std::nullopt;

    const Obj* ocp_entry = catalog->find("OCProperties");
    if (!ocp_entry) return std::nullopt;
    auto ocp = file.resolve(*ocp_entry);
    if (!ocp) return std::unexpected(ocp.error());
    const cos::Dict* ocprops = ocp->dict();
    if (!ocprops) return std::nullopt;

    std::vector<cos::Ref> groups;
    if (const Obj* ocgs = ocprops->find("OCGs")) {
        // An unreadable list counts as no groups, so the result is no value; an unreadable "D"
        // below is an error instead.
        if (auto list = file.resolve(*ocgs); list && list->array()) {
            for (const Obj& e : *list->array()) {
                if (const cos::Ref* r = e.ref()) groups.push_back(*r);
            }
        }
    }

    cos::Dict config;
    if (const Obj* d = ocprops->find("D")) {
        auto value = file.resolve(*d);
        if (!value) return std::unexpected(value.error());
        if (const cos::Dict* dd = value->dict()) config = *dd;
    }
    const Visibility visibility = Visibility::of(file, config);

    std::vector<Layer> layers;
    for (const cos::Ref& g : groups) {
        auto group = file.get(g.num);
        if (!group) return std::unexpected(group.error());
        const cos::Dict* gd = group->dict();
        if (!gd) continue;
        Layer layer{.num = g.num, .gen = g.gen};
        const Obj* name = gd->find("Name");
        if (name && name->as_str()) {
            layer.name = cos::text_string(name->as_str()->bytes);
            // Some producers end the name with the terminator of a C string, which no one could type.
            while (layer.name.ends_with('\0')) layer.name.pop_back();
        } else {
            layer.name = number_name(g.num);
        }
        // The generation is part of the key: a group listed in "OCGs" as 12 0 is not matched by an
        // entry 12 1 in "OFF".
        layer.off = visibility.hidden({g.num, g.gen});
        layers.push_back(std::move(layer));
    }
    if (layers.empty()) return std::nullopt;

    return LayerInfo{.layers = std::move(layers), .cos = std::move(file), .root = root, .catalog = *catalog,
                     .ocprops = *ocprops};
}

std::vector<std::string> LayerInfo::names() const {
    std::vector<std::string> out;
    // The views point into `layers`, which stays put here, and not into `out`, whose strings can
    // move as it grows.
    std::unordered_set<std::string_view> seen;
    for (const Layer& l : layers) {
        if (seen.insert(l.name).second) out.push_back(l.name);
    }
    return out;
}

std::vector<std::string> LayerInfo::default_off() const {
    std::vector<std::string> out;
    for (const Layer& l : layers) {
        if (l.off) out.push_back(l.name);
    }
    return out;
}

std::string LayerInfo::update_hiding(const std::set<std::string>& hidden) const {
    cos::Array off;
    for (const Layer& l : layers) {
        if (hidden.contains(l.name)) off.push_back(Obj::ref(l.num, l.gen));
    }

    // The state is stated afresh, not merged: with A off in the file and only B in `hidden`, "OFF"
    // lists B alone and A shows. A name no layer has adds nothing.
    cos::Dict config;
    config.set("BaseState", Obj::name("ON"));
    config.set("OFF", Obj(std::move(off)));
    if (const Obj* d = ocprops.find("D")) {
        if (auto old = cos.resolve(*d); old && old->dict()) {
            // The old "ON" and "OFF" stay behind because they could contradict the new state.
            for (const char* k : {"Order", "RBGroups", "Name", "Locked"}) {
                if (const Obj* v = old->dict()->find(k)) config.set(k, *v);
            }
        }
    }

    cos::Dict props = ocprops;
    props.set("D", Obj(std::move(config)));
    props.erase("AS");
    // The update redefines the whole catalog object, so it starts from a full copy; an entry left
    // out, such as "Pages", would be lost to readers.
    cos::Dict new_catalog = catalog;
    new_catalog.set("OCProperties", Obj(std::move(props)));
    return cos::incremental_update(cos, {{root, Obj(std::move(new_catalog))}});
}

}  // namespace plenk::layers
