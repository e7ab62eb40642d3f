// Helpers of the tests that open drawing tabs: an uploader that counts textures, a quick edit, and a drawing
// with the layer names a test gives it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/textures.hpp"
#include "app/worker.hpp"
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

// A drawing read by PDFium whose layer names are the ones given (in that order, repeats kept).
class NamedLayers final : public PdfPages {
public:
    NamedLayers(std::unique_ptr<PdfPages> inner, std::shared_ptr<const std::vector<std::string>> names)
        : in_(std::move(inner)), names_(std::move(names)) {}
    int page_count() const override { return in_->page_count(); }
    std::expected<std::pair<float, float>, PdfError> page_size_pt(std::uint32_t p) const override {
        return in_->page_size_pt(p);
    }
    std::expected<std::optional<std::string>, PdfError> page_label(std::uint32_t p) const override {
        return in_->page_label(p);
    }
    std::vector<std::string> layer_names() const override { return *names_; }
    std::vector<outline::Bookmark> outline() const override { return in_->outline(); }
    std::expected<Rendered, PdfError> render(std::uint32_t p, FracRect r, bool cap, std::uint32_t edge,
                                             float dpi) const override {
        return in_->render(p, r, cap, edge, dpi);
    }
    std::expected<std::vector<search::Hit>, PdfError> search_page(std::uint32_t p, std::string_view q, bool mc, bool ww,
                                                                  std::size_t limit) const override {
        return in_->search_page(p, q, mc, ww, limit);
    }
    std::expected<std::vector<Segment>, PdfError> segments(std::uint32_t p) const override { return in_->segments(p); }
    std::expected<void, PdfError> set_hidden_layers(const std::set<std::string>& n) override {
        return in_->set_hidden_layers(n);
    }
    std::set<std::string> hidden_layers() const override { return in_->hidden_layers(); }

private:
    std::unique_ptr<PdfPages> in_;
    std::shared_ptr<const std::vector<std::string>> names_;
};

inline PdfOpener named_layers(std::shared_ptr<const std::vector<std::string>> names) {
    return [names](const std::filesystem::path& p) -> std::expected<std::unique_ptr<PdfPages>, PdfError> {
        auto d = drawing_opener()(p);
        if (!d) return std::unexpected(d.error());
        return std::make_unique<NamedLayers>(std::move(*d), names);
    };
}

}  // namespace plenk::test
