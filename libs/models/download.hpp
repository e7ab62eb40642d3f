#pragma once
// Downloads a catalog model from the model hub into its folder of the models folder, on a thread of its own,
// resuming partial files with ranged requests and retrying failed transfers.

#include "models/catalog.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace plenk::models {

struct DownloadStatus {
    enum class Kind { Running, Done, Failed, Cancelled };
    Kind kind = Kind::Running;
    std::string error;  // Failed: why

    bool operator==(const DownloadStatus&) const = default;
};

struct DownloadProgress {
    std::string file;
    DownloadStatus status;
    std::uint64_t done_bytes = 0;
    std::uint64_t total_bytes = 0;
    double bytes_per_sec = 0;
    std::uint64_t resumed_at = 0;
};

namespace download {

/// The shared state of one download, written by its thread under the mutex.
struct Inner {
    std::mutex mutex;
    std::string file;
    DownloadStatus status;
    std::uint64_t done_bytes = 0;
    std::uint64_t total_bytes = 0;
    double bytes_per_sec = 0;
    std::uint64_t resumed_at = 0;
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> samples;
};

/// Timing of a download. The pause before retry n is `retry_unit` times 2^min(n, 4); a transfer that moves no
/// byte for `stall_timeout` fails its attempt (and the next one resumes from the partial file).
struct Timing {
    std::chrono::milliseconds retry_unit{1000};
    std::chrono::milliseconds stall_timeout{60000};
    std::chrono::milliseconds connect_timeout{20000};
};

inline constexpr const char* kHubUrl = "https://huggingface.co";

}  // namespace download

/// What the starter of a download keeps. Dropping it neither stops nor waits for the download.
struct DownloadHandle {
    std::string id;
    std::filesystem::path dir;
    std::shared_ptr<download::Inner> state;
    std::shared_ptr<std::atomic<bool>> cancel_flag;

    void cancel() const;
    DownloadProgress progress() const;
};

namespace download {

using Pairs = std::vector<std::pair<std::string, std::string>>;  // (URL, file name)

/// The files of a catalog entry on the hub: the projector first, then the weights.
Pairs pairs_for(const CatalogModel& entry, std::string_view hub_url = kHubUrl);
DownloadHandle start(const CatalogModel& entry);
DownloadHandle start_urls(std::string id, Pairs pairs, std::filesystem::path dir, Timing timing = {});
std::expected<void, std::string> run(Inner& state, const std::atomic<bool>& cancel, const Pairs& pairs,
                                     const std::filesystem::path& dir, const Timing& timing = {});
void set_done(Inner& state, std::uint64_t bytes);

}  // namespace download
}  // namespace plenk::models
