// Helpers of the tests that open drawing tabs: an uploader that counts textures, and a quick edit.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "app/textures.hpp"
#include "core/shared_doc.hpp"

namespace plenk::test {

// Hands out increasing texture ids, counts uploads by name and the textures still alive.
struct CountingTextures final : TextureUploader {
    int max_side = 16384;
    std::uint64_t next_id = 100;
    std::map<std::string, int> uploads;
    std::shared_ptr<int> live = std::make_shared<int>(0);

    TextureRef upload(std::string_view name, const RgbaImage& img) override {
        ++uploads[std::string(name)];
        ++*live;
        return TextureRef(new Texture{next_id++, img.width, img.height}, [live = live](const Texture* t) {
            --*live;
            delete t;
        });
    }
    int max_texture_side() const override { return max_side; }
};

// Adds a mark on page 1 as one undoable edit "Count".
inline void add_mark(SharedDocument& doc, const std::string& id) {
    doc.lock()->edit("Count", [&](TakeoffData& d) {
        Mark m;
        m.id = id;
        m.page = 1;
        m.w = m.h = 0.02;
        d.marks.push_back(m);
    });
}

}  // namespace plenk::test
