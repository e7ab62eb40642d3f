/*
 * Works out how much memory a model may use, either from the operating system or from the device
 * list llama-server prints. The parsing functions take plain text and keep no state, while
 * memory_info and memory_info_from_llama fetch that text from a file or a child process and
 * combine the results. Lines that can't be parsed are skipped, and the figures returned are in
 * bytes.
 */
#include "models/sys.hpp"

#include "models/process.hpp"
#include "models/text.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

namespace plenk::models::sys {

namespace {

constexpr std::uint64_t kMiB = 1048576;
// Bounds that only keep a caller from waiting for ever on a child that never ends. A child given up is taken as
// one that can't run, which changes the figures: the bounds stay far above an honest run on a machine loaded well
// past its cores (llama-server lists its devices in 5-6 s at a load of 40 on 8 cores; the window measures on a
// thread of its own).
constexpr std::chrono::milliseconds kSysctlTimeout{60'000};
constexpr std::chrono::milliseconds kListDevicesTimeout{60'000};

// The whole text must be one number that fits in 64 bits, with at most one leading plus: "+12"
// gives 12, while "12a", "-3" and an overflowing value give none.
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::uint64_t allowed_memory(std::uint64_t total, std::string_view sysctl_output) {
    const auto mb = parse_unsigned(trim(lossy_utf8(sysctl_output)));
    // Zero or unreadable output counts as no limit set and falls through to the share below.
    if (mb && *mb > 0) {
        // The test before multiplying keeps a huge value from wrapping round to a small limit. An
        // output of 8192 gives 8589934592 bytes, or the total if that is less.
        const std::uint64_t limit = *mb > UINT64_MAX / kMiB ? UINT64_MAX : *mb * kMiB;
        return std::min(total, limit);
    }
    // Above 36 whole GiB three quarters are allowed, otherwise two thirds: 64 GiB gives 48, 24 GiB
    // gives 16. Dividing first avoids overflow.
    return total / (1ULL << 30) > 36 ? total / 4 * 3 : total / 3 * 2;
}

std::pair<std::uint64_t, std::uint64_t> parse_meminfo(std::string_view text) {
    std::uint64_t total = 0, available = 0;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, colon);
        std::string_view rest = trim(line.substr(colon + 1));
        // Cuts off the unit, so "16384 kB" leaves "16384", which becomes 16777216 bytes.
        rest = rest.substr(0, rest.find(' '));
        const auto kb = parse_unsigned(rest);
        if (!kb) continue;
        if (key == "MemTotal") total = *kb * 1024;
        if (key == "MemAvailable") available = *kb * 1024;
    }
    return {total, available};
}

MemoryInfo memory_info() {
    // Where this file does not exist the text is empty, and all three figures come out as 0.
    std::ifstream in("/proc/meminfo");
    std::stringstream text;
    text << in.rdbuf();
    const auto [total, available] = parse_meminfo(text.str());
    const auto sysctl = process::capture("/usr/sbin/sysctl", {"-n", "iogpu.wired_limit_mb"}, kSysctlTimeout);
    return MemoryInfo{total, available, allowed_memory(total, sysctl ? sysctl->out : std::string())};
}

std::vector<Device> parse_devices(std::string_view text) {
    std::vector<Device> devices;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        const std::string_view line = trim(text.substr(0, nl));
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        const auto sep = line.find(": ");
        if (sep == std::string_view::npos) continue;
        const std::string_view rest = line.substr(sep + 2);
        // The last parenthesis is used because the description may hold some itself: "GPU0: Card
        // (x2) (8192 MiB, 6144 MiB free)" gives the description "Card (x2)".
        const auto paren = rest.rfind('(');
        if (paren == std::string_view::npos) continue;
        std::vector<std::string_view> numbers;
        const std::string_view tail = rest.substr(paren + 1);
        for (std::size_t i = 0; i < tail.size();) {
            if (!is_digit(tail[i])) {
                ++i;
                continue;
            }
            std::size_t j = i;
            while (j < tail.size() && is_digit(tail[j])) ++j;
            numbers.push_back(tail.substr(i, j - i));
            i = j;
        }
        // Exactly two runs of digits, total then free, mark a device line; other lines with a
        // colon and a parenthesis are passed over.
        if (numbers.size() != 2) continue;
        const auto total = parse_unsigned(numbers[0]), free = parse_unsigned(numbers[1]);
        if (!total || !free || *total > UINT64_MAX / kMiB || *free > UINT64_MAX / kMiB) continue;
        devices.push_back(Device{std::string(line.substr(0, sep)), std::string(trim(rest.substr(0, paren))),
                                 *total * kMiB, *free * kMiB});
    }
    return devices;
}

std::optional<std::pair<MemoryInfo, std::vector<Device>>> memory_info_from_llama(const std::filesystem::path& llama_server) {
    const auto output = process::capture(llama_server, {"--list-devices"}, kListDevicesTimeout);
    if (!output) return std::nullopt;
    // Both output streams are searched. The newline between them keeps the last line of one from
    // joining the first of the other.
    auto devices = parse_devices(lossy_utf8(output->out) + "\n" + lossy_utf8(output->err));
    const Device* best = nullptr;
    // Picks the device with the most memory, the later one on a tie, leaving out the entries that
    // stand for the processor.
    for (const auto& d : devices)
        if (d.name != "CPU" && d.name != "BLAS" && d.total > 0 && (!best || d.total >= best->total)) best = &d;
    if (!best) return std::nullopt;
    const MemoryInfo system = memory_info();
    // Free memory is the smaller of what the device and the system report, and the device's total
    // is the allowance. best points into devices, so it must be read before the list is moved
    // below.
    MemoryInfo info{system.total, std::min(best->free, system.free), best->total};
    return std::pair{info, std::move(devices)};
}

}  // namespace plenk::models::sys
