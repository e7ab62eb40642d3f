// A scripted vision model on 127.0.0.1 for the sweep tests and benchmarks.
//
// It answers POST ".../chat/completions" by looking at the PNG images it is sent: it finds the
// coloured shapes of the generated test drawings and answers in the notation the prompt asks
// for (box_2d, bbox_2d or pixels), so a wrong coordinate conversion on our side shows up as
// misplaced finds. What it looks for comes from the prompt:
//   - a symbol sweep: blobs of the colour named in the hint ("red square"), one per target line
//     of a multi-target prompt (labelled with the target's key), or the colour of the legend
//     image when one is sent first; blobs cut by the image border to less than half their size
//     are left out, as a careful model would;
//   - a trace: the straight runs of the named colour that lie wholly inside the image, as
//     two-point polylines along their middle (or as the four corners for an outline);
//   - dimension endpoints: the ends of the magenta dimension line in the crop, or null when it
//     runs off the crop;
//   - dimension texts: an empty list.
// Faults are injected per request number (1-based, in arrival order): an error status, a
// malformed or cut-off reply, prose without JSON, an extra delay, or a stall until released.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace plenk::fake {

struct VisionFault {
  enum class Kind { Status, Malformed, Partial, Prose, Delay, Stall };
  std::size_t request = 0;  // 1-based arrival number; 0 = every request
  Kind kind = Kind::Status;
  int status = 500;
  std::chrono::milliseconds delay{0};
};

struct VisionScenario {
  std::chrono::milliseconds latency{0};  // added to every answer
  std::vector<VisionFault> faults;

  // {"latency_ms": 500, "faults": [{"request": 3, "kind": "status"|"malformed"|"partial"|"prose"|"delay"|"stall",
  //   "status": 503, "delay_ms": 2000}]}
  static VisionScenario from_json(const nlohmann::json& value);
};

// An 8-bit RGBA image decoded from PNG bytes.
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};
bool decode_png(const std::string& bytes, Picture& out);

// The reply text the fake model gives to one prompt with its images.
std::string vision_answer(const std::string& prompt, const std::vector<Picture>& images);

class VisionServer {
 public:
  explicit VisionServer(VisionScenario scenario = {}, int port = 0);
  VisionServer(const VisionServer&) = delete;
  VisionServer& operator=(const VisionServer&) = delete;
  ~VisionServer();

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] bool listening() const { return port_ > 0; }
  // "http://127.0.0.1:{port}/v1"
  [[nodiscard]] std::string base_url() const;

  [[nodiscard]] std::size_t requests() const;
  // The most requests that were being answered at the same time.
  [[nodiscard]] std::size_t most_in_flight() const;
  // The prompts received, in arrival order.
  [[nodiscard]] std::vector<std::string> prompts() const;
  // Waits until at least `count` requests arrived; false on time-out.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  // Ends every stall now.
  void release_stalls();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace plenk::fake
