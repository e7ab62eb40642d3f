// The update check, the installer download and the feedback mail link. No GUI here: the checker keeps its
// result in a slot shared with short-lived threads, and the window asks it each frame what to offer.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/frame_io.hpp"

namespace plenk {

namespace updates {

// The program's own version: compared with releases, sent in the user agent and shown in texts.
inline constexpr std::string_view kVersion = "0.0.2";
inline constexpr std::string_view kUserAgent = "Quorbel/0.0.2";

inline constexpr std::string_view kManifestUrl = "https://updates.quorbel.app/quorbel/latest.json";
inline constexpr std::string_view kLatestReleaseUrl = "https://api.github.com/repos/quorbel/quorbel/releases/latest";
inline constexpr std::string_view kReleasesPage = "https://github.com/quorbel/quorbel/releases";
inline constexpr std::string_view kFeedbackAddress = "feedback@quorbel.app";
inline constexpr std::string_view kDefaultInstallerName = "Quorbel-update";

inline constexpr std::chrono::seconds kCheckEvery{21600};
inline constexpr std::chrono::milliseconds kDownloadRepaint{200};
inline constexpr std::chrono::milliseconds kRequestTimeout{20000};

// One release as the update manifest describes it.
struct Release {
    std::string version;
    std::string date;
    std::string notes;  // markdown
    bool critical = false;
    std::map<std::string, std::string> downloads;  // platform key ("macos-arm64", ...) to installer URL
    std::string page;

    bool operator==(const Release&) const = default;
};

// The installer download's progress.
namespace download_state {
struct Idle {
    bool operator==(const Idle&) const = default;
};
struct Downloading {
    std::uint64_t received = 0;
    std::uint64_t total = 0;  // 0 when the server gave no length
    bool operator==(const Downloading&) const = default;
};
struct Done {
    std::filesystem::path installer;
    bool operator==(const Done&) const = default;
};
struct Failed {
    std::string error;
    bool operator==(const Failed&) const = default;
};
}  // namespace download_state
using DownloadState =
    std::variant<download_state::Idle, download_state::Downloading, download_state::Done, download_state::Failed>;

// Whether version text `a` is newer than `b`: the first three dotted numbers compared in order, a leading "v"
// and anything after the third number ignored, a piece that is no number counting as 0.
bool is_newer(std::string_view a, std::string_view b);

// The release an update manifest describes, or why the text is none.
std::expected<Release, std::string> parse_manifest(std::string_view body);
// The release the code-hosting service's latest-release reply describes, or why the text is none.
std::expected<Release, std::string> parse_latest_release(std::string_view body);

// Where a check looks.
struct Endpoints {
    std::string manifest = std::string(kManifestUrl);
    std::string fallback = std::string(kLatestReleaseUrl);
    std::chrono::milliseconds timeout = kRequestTimeout;  // the whole of one request

    // The manifest from PLENK_UPDATE_URL when it is set, else the built-in one.
    static Endpoints from_environment();
};

// One blocking check: the manifest, else the latest-release reply; when both fail, the text
// "update feed: {manifest error}; GitHub: {fallback error}".
std::expected<Release, std::string> fetch(const Endpoints& where);

// The first line of release notes, trimmed of white space and the markdown marks "#", "*" and "-".
std::string notes_line(std::string_view notes);

// "{received} / {total} MB" in megabytes, each in its shortest decimal form.
std::string progress_text(std::uint64_t received, std::uint64_t total);

// The file name an installer URL is saved under: the last segment of the URL's path, percent-decoded, with
// path separators and control characters dropped and no leading dot; "Quorbel-update" when nothing is left.
std::string installer_name(std::string_view url);

struct DownloadOptions {
    // A transfer that moves no byte for this long fails; a slow but moving one is never cut off.
    std::chrono::milliseconds stall_timeout{30000};
    std::chrono::milliseconds connect_timeout{20000};
};

// Downloads an installer into `folder` under `installer_name(url)`, through "{name}.part" that is synced and
// renamed into place when complete. Only https URLs are fetched (plain http only from this computer).
// `progress` gets the bytes received and the total (0 when unknown) after every piece.
std::expected<std::filesystem::path, std::string> download_installer(
    const std::string& url, const std::filesystem::path& folder, const DownloadOptions& options,
    const std::function<void(std::uint64_t, std::uint64_t)>& progress);

// Percent-encoding of every byte but ASCII letters, digits and "-._~", with upper-case hexadecimal digits.
std::string enc(std::string_view text);

// The mailto link of a feedback mail naming the version, the platform and the model key ("none" when empty).
std::string feedback_mailto(std::string_view model);

}  // namespace updates

using Launcher = std::function<std::expected<void, std::string>(const std::string&)>;

// What the update checker needs of its surroundings; tests point it at loopback servers and a folder of
// their own.
struct UpdaterConfig {
    updates::Endpoints endpoints;
    // Checks start on their own at start and every 6 hours; off when PLENK_NO_UPDATE_CHECK is set.
    bool automatic = true;
    // The key of this platform's installer in a release's downloads; none where installers are not offered
    // (the release's page opens instead).
    std::optional<std::string> platform_key;
    std::function<std::filesystem::path()> downloads_dir;
    std::function<std::expected<void, std::string>(const std::filesystem::path&)> verify_installer;
    Launcher launch;
    updates::DownloadOptions download;
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    // Makes the window draw a frame soon; called from the check and download threads.
    std::function<void()> wake = [] {};

    // The environment's endpoints and switch, and the platform's folder, signature check and launcher.
    static UpdaterConfig from_environment();
};

// The update checker: when to check, the last result and the installer download, shared with the threads
// that do the work.
class Updater {
public:
    explicit Updater(UpdaterConfig config = UpdaterConfig::from_environment());

    // Once per frame: starts the automatic checks and keeps a running download's progress moving.
    void tick(FrameIO& io);
    // Starts a check on a thread of its own unless one is running.
    void check();
    // The release to offer, given the version the user skipped: newer than this program, and critical or not
    // skipped.
    std::optional<updates::Release> available(std::string_view skipped) const;
    updates::DownloadState download_state() const;
    // Starts the installer download for this platform, or opens the release's page when it has none.
    void download_and_open(const updates::Release& release);
    // Opens the release's web page (the releases page when it names none or no web address).
    void open_page(const updates::Release& release) const;
    // Opens a downloaded installer again.
    void open_installer(const std::filesystem::path& installer) const;

    // A check is running; at least one has finished; the error of the last one.
    bool busy() const;
    bool done() const;
    std::optional<std::string> error() const;

    const UpdaterConfig& config() const { return config_; }

    bool update_check_requested = false;   // the user asked for a check and wants to hear its outcome
    bool update_banner_dismissed = false;  // "Later" was pressed

private:
    struct Shared;
    UpdaterConfig config_;
    std::optional<Clock::time_point> last_check_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace plenk
