/*
 * Keeps rendered images in a list with the last used first, so an equal key gets its pixels back
 * without a new render. A hit in find() moves to the front, and keep() drops entries from the back
 * to stay within the byte and count limits. Separately, one spare pixel buffer is lent out and
 * taken back.
 */
#include "agent/tools/render_cache.hpp"

#include <utility>

namespace plenk::tools {

bool RenderCache::Key::operator==(const Key& o) const {
  return document == o.document && page == o.page && region.x == o.region.x && region.y == o.region.y &&
         region.w == o.region.w && region.h == o.region.h && max_edge == o.max_edge && model == o.model &&
         hidden_layers == o.hidden_layers;
}

const Rendered* RenderCache::find(const Key& key) {
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (it->first == key) {
      kept_.splice(kept_.begin(), kept_, it);
      return &kept_.front().second;
    }
  }
  return nullptr;
}

const Rendered& RenderCache::keep(Key key, Rendered image) {
  const std::size_t size = image.rgba.size();
  // An image over the whole byte limit stays outside the list: find() never returns it, and the
  // next keep() or forget() replaces it.
  if (size > kMaxBytes) {
    passed_ = std::move(image);
    return passed_;
  }
  passed_ = Rendered{};
  // An entry with the same key goes first, so its bytes aren't counted twice.
  std::erase_if(kept_, [&](const auto& entry) {
    if (!(entry.first == key)) return false;
    bytes_ -= entry.second.rgba.size();
    return true;
  });
  while (!kept_.empty() && (bytes_ + size > kMaxBytes || kept_.size() >= kMaxRenders)) {
    bytes_ -= kept_.back().second.rgba.size();
    kept_.pop_back();
  }
  kept_.emplace_front(std::move(key), std::move(image));
  bytes_ += size;
  return kept_.front().second;
}

void RenderCache::forget() {
  kept_.clear();
  bytes_ = 0;
  passed_ = Rendered{};
}

std::vector<std::uint8_t> RenderCache::buffer(std::size_t size) {
  std::vector<std::uint8_t> pixels = std::move(spare_);
  spare_ = {};
  // Reused bytes keep their old values, so the caller must overwrite them.
  pixels.resize(size);
  return pixels;
}

void RenderCache::give_back(std::vector<std::uint8_t> pixels) {
  if (pixels.size() <= kMaxBytes) spare_ = std::move(pixels);
}

}  // namespace plenk::tools
