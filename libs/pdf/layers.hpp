// Optional-content groups of a drawing ("layers"): which exist, which are off by default, and the
// in-memory update that shows the drawing with a chosen set of them hidden.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pdf/cos.hpp"

namespace plenk::layers {

// Which groups a configuration dictionary of a file's optional-content properties (its default one, "D") shows:
// its "BaseState" and the groups it lists "ON" and "OFF" (an entry that can't be read lists none).
struct Visibility {
    using Key = std::pair<std::uint32_t, std::uint16_t>;  // a group's object number and generation
    bool base_off = false;
    std::set<Key> on, off;

    static Visibility of(const cos::CosFile& file, const cos::Dict& config);
    [[nodiscard]] bool hidden(Key group) const { return base_off ? !on.contains(group) : off.contains(group); }
};

// The name a group without a string "Name" is known by: "Layer {num}", of its object number.
std::string number_name(std::uint32_t num);

// One optional-content group.
struct Layer {
    std::string name;  // its "Name", or "Layer {num}" when it has no string name
    std::uint32_t num = 0;
    std::uint16_t gen = 0;
    bool off = false;  // off in the document's default configuration
    friend bool operator==(const Layer&, const Layer&) = default;
};

// What a drawing knows about its layers, as read when it was opened; never changed afterwards.
struct LayerInfo {
    std::vector<Layer> layers;  // one per group reference in "OCGs", in order; names may repeat
    cos::CosFile cos;           // the file as read; every hiding builds on it
    std::uint32_t root = 0;     // object number of the catalog
    cos::Dict catalog;          // the catalog as read
    cos::Dict ocprops;          // its optional-content properties as read

    // No value when the file has no layers.
    static cos::Result<std::optional<LayerInfo>> read(const std::filesystem::path& path);
    static cos::Result<std::optional<LayerInfo>> read(cos::CosFile file);

    // Layer names, each once, in order of first appearance.
    std::vector<std::string> names() const;
    // Names of the layers that are off by default, in layer order (repeated when several share one).
    std::vector<std::string> default_off() const;
    // The bytes of an incremental update that shows every layer except those named in `hidden`.
    std::string update_hiding(const std::set<std::string>& hidden) const;
};

}  // namespace plenk::layers
