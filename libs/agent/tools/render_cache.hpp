// Page renders that the view tool and the check renders drew on, kept for the next render of the same page area:
// the PDF render and the model fit depend only on the drawing, the hidden layers and the model, not on the takeoff
// that is burned in afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <set>
#include <string>
#include <vector>

#include "pdf/types.hpp"

namespace plenk::tools {

class RenderCache {
 public:
  // What a render depends on besides the fixed resolution ceiling.
  struct Key {
    const void* document = nullptr;  // the PDF document the render came from
    std::uint32_t page = 0;
    FracRect region;             // as asked, before the PDF layer clamps and aligns it
    std::uint32_t max_edge = 0;  // the pixel budget of the render
    std::string model;           // the fit to the model's accepted size
    std::set<std::string> hidden_layers;
    bool operator==(const Key& o) const;
  };

  // The kept render of the key (now the most recent), or none.
  [[nodiscard]] const Rendered* find(const Key& key);
  // Keeps the render as the most recent; the oldest ones go while more than the budget is kept. The result stays
  // valid until the next call of `keep`; a render larger than the whole budget is handed back but not kept.
  const Rendered& keep(Key key, Rendered image);

  // Drops the kept renders (the drawing buffer stays).
  void forget();

  // A pixel buffer to draw the next render on: the one given back after the last render, resized (so a render of
  // the same size is drawn on memory already in use instead of fresh pages).
  std::vector<std::uint8_t> buffer(std::size_t size);
  void give_back(std::vector<std::uint8_t> pixels);

  // At most this many bytes of pixels and this many renders are kept (and one buffer to draw on).
  static constexpr std::size_t kMaxBytes = std::size_t{160} << 20;
  static constexpr std::size_t kMaxRenders = 4;

 private:
  std::list<std::pair<Key, Rendered>> kept_;  // most recent first
  std::size_t bytes_ = 0;
  Rendered passed_;  // a render too large to keep
  std::vector<std::uint8_t> spare_;
};

}  // namespace plenk::tools
