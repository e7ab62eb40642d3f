#include "agent/tests/fake/fake_vision_server.hpp"

#include "pdf/image.hpp"

#include <httplib.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

namespace plenk::fake {
namespace {

using nlohmann::json;

struct Colour {
  const char* name;
  int r, g, b;
};
constexpr std::array<Colour, 5> kPalette{{{"red", 255, 0, 0},
                                          {"blue", 0, 0, 255},
                                          {"green", 0, 153, 0},
                                          {"magenta", 255, 0, 255},
                                          {"orange", 255, 128, 0}}};

// The colour named first in the text.
const Colour* colour_named(std::string_view text) {
  const Colour* first = nullptr;
  std::size_t at = std::string_view::npos;
  for (const auto& c : kPalette) {
    const std::size_t found = text.find(c.name);
    if (found < at) {
      at = found;
      first = &c;
    }
  }
  return first;
}

bool matches(const Picture& p, std::size_t i, const Colour& c) {
  const std::uint8_t* px = &p.rgba[i * 4];
  return std::abs(px[0] - c.r) <= 70 && std::abs(px[1] - c.g) <= 70 && std::abs(px[2] - c.b) <= 70;
}

// A connected run of pixels of one colour: its bounding box in pixels, right and bottom exclusive.
struct Blob {
  int x0, y0, x1, y1;
  std::size_t count;
  [[nodiscard]] bool touches_border(const Picture& p) const {
    return x0 <= 0 || y0 <= 0 || x1 >= static_cast<int>(p.width) || y1 >= static_cast<int>(p.height);
  }
};

std::vector<Blob> blobs(const Picture& p, const Colour& c) {
  const int w = static_cast<int>(p.width), h = static_cast<int>(p.height);
  std::vector<std::uint8_t> seen(static_cast<std::size_t>(w) * h, 0);
  std::vector<Blob> out;
  std::vector<int> stack;
  for (int start = 0; start < w * h; ++start) {
    if (seen[start] || !matches(p, start, c)) continue;
    Blob b{w, h, 0, 0, 0};
    stack.push_back(start);
    seen[start] = 1;
    while (!stack.empty()) {
      const int i = stack.back();
      stack.pop_back();
      const int x = i % w, y = i / w;
      b.x0 = std::min(b.x0, x);
      b.y0 = std::min(b.y0, y);
      b.x1 = std::max(b.x1, x + 1);
      b.y1 = std::max(b.y1, y + 1);
      ++b.count;
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          const int nx = x + dx, ny = y + dy;
          if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
          const int j = ny * w + nx;
          if (!seen[j] && matches(p, j, c)) {
            seen[j] = 1;
            stack.push_back(j);
          }
        }
      }
    }
    if (b.count >= 4) out.push_back(b);
  }
  return out;
}

enum class Notation { Box2d, Bbox2d, Pixels };

// Coordinates in the notation: [y, x] or [x, y], on the 0-1000 grid or in pixels.
json pair(Notation n, const Picture& p, double x, double y) {
  if (n == Notation::Pixels) return json::array({x, y});
  const double gx = x / p.width * 1000, gy = y / p.height * 1000;
  return n == Notation::Box2d ? json::array({gy, gx}) : json::array({gx, gy});
}

json box(Notation n, const Picture& p, const Blob& b) {
  switch (n) {
    case Notation::Box2d:
      return {{"box_2d", json::array({b.y0 * 1000.0 / p.height, b.x0 * 1000.0 / p.width, b.y1 * 1000.0 / p.height,
                                      b.x1 * 1000.0 / p.width})}};
    case Notation::Bbox2d:
      return {{"bbox_2d", json::array({b.x0 * 1000.0 / p.width, b.y0 * 1000.0 / p.height, b.x1 * 1000.0 / p.width,
                                       b.y1 * 1000.0 / p.height})}};
    case Notation::Pixels: break;
  }
  return {{"box", json::array({b.x0, b.y0, b.x1, b.y1})}};
}

Notation box_notation(std::string_view prompt) {
  if (prompt.find("\"bbox_2d\"") != std::string_view::npos) return Notation::Bbox2d;
  if (prompt.find("\"box_2d\"") != std::string_view::npos) return Notation::Box2d;
  return Notation::Pixels;
}

Notation pair_notation(std::string_view prompt) {
  if (prompt.find("absolute pixel") != std::string_view::npos) return Notation::Pixels;
  return prompt.find("[y, x]") != std::string_view::npos ? Notation::Box2d : Notation::Bbox2d;
}

// A symbol cut by the border to less than half its size is left out.
bool well_visible(const Blob& b, const Picture& p) {
  const int w = b.x1 - b.x0, h = b.y1 - b.y0;
  const bool cut_x = b.x0 <= 0 || b.x1 >= static_cast<int>(p.width);
  const bool cut_y = b.y0 <= 0 || b.y1 >= static_cast<int>(p.height);
  if (cut_x && !cut_y && w * 2 < h) return false;
  if (cut_y && !cut_x && h * 2 < w) return false;
  return true;
}

// The most common palette colour of an image (the legend sample's symbol).
const Colour* main_colour(const Picture& p) {
  std::array<std::size_t, kPalette.size()> counts{};
  for (std::size_t i = 0; i < static_cast<std::size_t>(p.width) * p.height; ++i) {
    for (std::size_t c = 0; c < kPalette.size(); ++c) {
      if (matches(p, i, kPalette[c])) ++counts[c];
    }
  }
  const auto best = std::max_element(counts.begin(), counts.end());
  return *best > 0 ? &kPalette[best - counts.begin()] : nullptr;
}

std::string detect_answer(const std::string& prompt, const std::vector<Picture>& images) {
  const Picture& tile = images.back();
  const Notation n = box_notation(prompt);
  std::vector<std::pair<const Colour*, std::string>> wanted;  // colour, label
  if (images.size() > 1) {
    wanted.emplace_back(main_colour(images.front()), "symbol");
  } else if (prompt.find("ANY of these items") != std::string::npos) {
    // Lines "N. "key": hint".
    std::size_t at = 0;
    while ((at = prompt.find("\n", at)) != std::string::npos) {
      ++at;
      const std::size_t q1 = prompt.find('"', at), q2 = q1 == std::string::npos ? q1 : prompt.find('"', q1 + 1);
      const std::size_t eol = prompt.find('\n', at);
      if (q2 == std::string::npos || eol == std::string::npos || q2 > eol) break;
      wanted.emplace_back(colour_named(std::string_view(prompt).substr(q2, eol - q2)),
                          prompt.substr(q1 + 1, q2 - q1 - 1));
    }
  } else {
    const std::size_t from = prompt.find("symbol/item: ");
    const std::size_t to = prompt.find(". Respond");
    if (from != std::string::npos && to != std::string::npos && to > from) {
      wanted.emplace_back(colour_named(std::string_view(prompt).substr(from, to - from)), "symbol");
    }
  }
  json out = json::array();
  for (const auto& [colour, label] : wanted) {
    if (!colour) continue;
    for (const Blob& b : blobs(tile, *colour)) {
      if (!well_visible(b, tile)) continue;
      json entry = box(n, tile, b);
      entry["label"] = label;
      out.push_back(std::move(entry));
    }
  }
  return out.dump();
}

std::string trace_answer(const std::string& prompt, const Picture& tile) {
  const Notation n = pair_notation(prompt);
  const std::size_t from = prompt.find("matching: ");
  const Colour* colour = colour_named(std::string_view(prompt).substr(from == std::string::npos ? 0 : from, 80));
  json shapes = json::array();
  const bool outline = prompt.find("polygon") != std::string::npos;
  if (colour) {
    for (const Blob& b : blobs(tile, *colour)) {
      if (b.touches_border(tile)) continue;
      json points = json::array();
      if (outline) {
        points = json::array({pair(n, tile, b.x0, b.y0), pair(n, tile, b.x1, b.y0), pair(n, tile, b.x1, b.y1),
                              pair(n, tile, b.x0, b.y1)});
      } else if (b.x1 - b.x0 >= b.y1 - b.y0) {
        const double y = (b.y0 + b.y1) / 2.0;
        points = json::array({pair(n, tile, b.x0, y), pair(n, tile, b.x1, y)});
      } else {
        const double x = (b.x0 + b.x1) / 2.0;
        points = json::array({pair(n, tile, x, b.y0), pair(n, tile, x, b.y1)});
      }
      shapes.push_back({{"points", std::move(points)}});
    }
  }
  return json{{"shapes", shapes}}.dump();
}

std::string endpoint_answer(const std::string& prompt, const Picture& crop) {
  const Notation n = pair_notation(prompt);
  const Colour* magenta = colour_named("magenta");
  std::optional<Blob> all;
  for (const Blob& b : blobs(crop, *magenta)) {
    if (!all) {
      all = b;
    } else {
      all = Blob{std::min(all->x0, b.x0), std::min(all->y0, b.y0), std::max(all->x1, b.x1), std::max(all->y1, b.y1),
                 all->count + b.count};
    }
  }
  if (!all || all->touches_border(crop)) return "null";
  const double y = (all->y0 + all->y1) / 2.0;
  return json{{"p1", pair(n, crop, all->x0, y)}, {"p2", pair(n, crop, all->x1, y)}, {"text", "dimension"}}.dump();
}

std::string base64_decode(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  int acc = 0, bits = 0;
  for (char c : in) {
    const int v = value(c);
    if (v < 0) continue;
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace

bool decode_png(const std::string& bytes, Picture& out) {
  auto image = plenk::decode_png(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
  if (!image) return false;
  out = Picture{static_cast<std::uint32_t>(image->width), static_cast<std::uint32_t>(image->height),
                std::move(image->pixels)};
  return true;
}

std::string vision_answer(const std::string& prompt, const std::vector<Picture>& images) {
  if (images.empty()) return "[]";
  if (prompt.find("DIMENSION TEXT") != std::string::npos) return "[]";
  if (prompt.find("ENDPOINTS") != std::string::npos) return endpoint_answer(prompt, images.back());
  if (prompt.find("\"shapes\"") != std::string::npos) return trace_answer(prompt, images.back());
  return detect_answer(prompt, images);
}

VisionScenario VisionScenario::from_json(const json& value) {
  VisionScenario s;
  s.latency = std::chrono::milliseconds(value.value("latency_ms", 0));
  for (const json& f : value.value("faults", json::array())) {
    VisionFault fault;
    fault.request = f.value("request", std::size_t{0});
    const std::string kind = f.value("kind", std::string("status"));
    if (kind == "malformed") fault.kind = VisionFault::Kind::Malformed;
    if (kind == "partial") fault.kind = VisionFault::Kind::Partial;
    if (kind == "prose") fault.kind = VisionFault::Kind::Prose;
    if (kind == "delay") fault.kind = VisionFault::Kind::Delay;
    if (kind == "stall") fault.kind = VisionFault::Kind::Stall;
    fault.status = f.value("status", 500);
    fault.delay = std::chrono::milliseconds(f.value("delay_ms", 0));
    s.faults.push_back(fault);
  }
  return s;
}

struct VisionServer::State {
  httplib::Server http;
  VisionScenario scenario;
  mutable std::mutex lock;
  mutable std::condition_variable changed;
  std::size_t requests = 0;
  std::size_t in_flight = 0;
  std::size_t most_in_flight = 0;
  std::vector<std::string> prompts;
  bool released = false;
  bool stopping = false;

  // Waits `ms` or until released or stopping; true when it waited the whole time.
  bool pause(std::chrono::milliseconds ms, bool stall) {
    std::unique_lock guard(lock);
    auto done = [&] { return stopping || (stall && released); };
    if (stall) {
      changed.wait_for(guard, std::chrono::minutes(5), done);
      return false;
    }
    return !changed.wait_for(guard, ms, done);
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    std::size_t number = 0;
    json body = json::parse(req.body, nullptr, false);
    std::string prompt;
    std::vector<Picture> images;
    if (body.is_object() && body.contains("messages") && body["messages"].is_array() && !body["messages"].empty()) {
      const json& content = body["messages"][0].value("content", json::array());
      for (const json& part : content) {
        if (part.value("type", "") == "text") prompt += part.value("text", "");
        if (part.value("type", "") == "image_url") {
          const std::string url = part["image_url"].value("url", "");
          const std::size_t comma = url.find(',');
          Picture p;
          if (comma != std::string::npos && decode_png(base64_decode(std::string_view(url).substr(comma + 1)), p)) {
            images.push_back(std::move(p));
          }
        }
      }
    }
    {
      std::lock_guard guard(lock);
      number = ++requests;
      prompts.push_back(prompt);
      most_in_flight = std::max(most_in_flight, ++in_flight);
      changed.notify_all();
    }
    std::optional<VisionFault> fault;
    for (const auto& f : scenario.faults) {
      if (f.request == 0 || f.request == number) fault = f;
    }
    std::string answer = vision_answer(prompt, images);
    pause(scenario.latency, false);
    int status = 200;
    if (fault) {
      switch (fault->kind) {
        case VisionFault::Kind::Status: status = fault->status; break;
        case VisionFault::Kind::Malformed: answer = "[{\"box\": [1, 2, oops]}"; break;
        case VisionFault::Kind::Partial: answer = answer.substr(0, answer.size() / 2); break;
        case VisionFault::Kind::Prose: answer = "I could not find anything that matches."; break;
        case VisionFault::Kind::Delay: pause(fault->delay, false); break;
        case VisionFault::Kind::Stall: pause({}, true); break;
      }
    }
    if (status == 200) {
      json reply = {{"choices", json::array({{{"message", {{"role", "assistant"}, {"content", answer}}},
                                              {"finish_reason", "stop"}}})},
                    {"usage", {{"prompt_tokens", 100}, {"completion_tokens", 10}}}};
      res.set_content(reply.dump(), "application/json");
    } else {
      res.status = status;
      res.set_content(json{{"error", {{"message", "injected failure"}}}}.dump(), "application/json");
    }
    std::lock_guard guard(lock);
    --in_flight;
  }
};

VisionServer::VisionServer(VisionScenario scenario, int port) : state_(std::make_shared<State>()) {
  state_->scenario = std::move(scenario);
  auto* state = state_.get();
  state_->http.Post(R"(.*/chat/completions)",
                    [state](const httplib::Request& req, httplib::Response& res) { state->handle(req, res); });
  state_->http.set_payload_max_length(256u << 20);
  port_ = port > 0 ? (state_->http.bind_to_port("127.0.0.1", port) ? port : -1)
                   : state_->http.bind_to_any_port("127.0.0.1");
  if (port_ > 0) {
    thread_ = std::thread([state] { state->http.listen_after_bind(); });
    // A stop before the loop runs would be lost and leave the loop running for ever.
    while (!state_->http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

VisionServer::~VisionServer() {
  {
    std::lock_guard guard(state_->lock);
    state_->stopping = true;
    state_->changed.notify_all();
  }
  state_->http.stop();
  if (thread_.joinable()) thread_.join();
}

std::string VisionServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

std::size_t VisionServer::requests() const {
  std::lock_guard guard(state_->lock);
  return state_->requests;
}

std::size_t VisionServer::most_in_flight() const {
  std::lock_guard guard(state_->lock);
  return state_->most_in_flight;
}

std::vector<std::string> VisionServer::prompts() const {
  std::lock_guard guard(state_->lock);
  return state_->prompts;
}

bool VisionServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock guard(state_->lock);
  return state_->changed.wait_for(guard, timeout, [&] { return state_->requests >= count; });
}

void VisionServer::release_stalls() {
  std::lock_guard guard(state_->lock);
  state_->released = true;
  state_->changed.notify_all();
}

}  // namespace plenk::fake
