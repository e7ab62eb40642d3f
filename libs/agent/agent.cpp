#include "agent/agent.hpp"

#include <algorithm>
#include <cctype>

#include "agent/llm.hpp"

namespace plenk::agent {

namespace {
std::atomic<bool> g_local_thinking{false};
}

void set_local_thinking(bool on) { g_local_thinking.store(on, std::memory_order_relaxed); }

bool local_thinking() { return g_local_thinking.load(std::memory_order_relaxed); }

bool is_local_endpoint(std::string_view base_url) {
  std::string lower(base_url);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (std::string_view host : {"127.0.0.1", "localhost", "0.0.0.0", "[::1]"}) {
    if (lower.find(host) != std::string::npos) return true;
  }
  return false;
}

std::expected<std::vector<std::string>, std::string> probe_models(std::string_view base_url,
                                                                  const std::optional<std::string>& api_key) {
  return llm::models(base_url, api_key);
}

}  // namespace plenk::agent
