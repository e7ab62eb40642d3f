#pragma once
// This machine's memory, from the operating system or from the devices llama-server reports.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plenk::models {

struct MemoryInfo {
    std::uint64_t total = 0;    // physical memory
    std::uint64_t free = 0;     // available now
    std::uint64_t allowed = 0;  // what a model may occupy

    bool operator==(const MemoryInfo&) const = default;
};

struct Device {
    std::string name;
    std::string description;
    std::uint64_t total = 0;
    std::uint64_t free = 0;

    bool operator==(const Device&) const = default;
};

namespace sys {

MemoryInfo memory_info();
std::optional<std::pair<MemoryInfo, std::vector<Device>>> memory_info_from_llama(const std::filesystem::path& llama_server);

/// The devices of `llama-server --list-devices` output.
std::vector<Device> parse_devices(std::string_view text);
/// The memory a model may occupy given total memory and what `sysctl -n iogpu.wired_limit_mb` printed.
std::uint64_t allowed_memory(std::uint64_t total, std::string_view sysctl_output);
/// MemTotal and MemAvailable of /proc/meminfo text, in bytes.
std::pair<std::uint64_t, std::uint64_t> parse_meminfo(std::string_view text);

}  // namespace sys
}  // namespace plenk::models
