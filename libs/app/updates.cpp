/*
 * Finds a newer release, downloads its installer and builds the feedback mail link. A check asks
 * the update manifest first and the latest-release reply second, and both parsers yield the same
 * Release. The Updater runs checks and downloads on detached threads that write their outcome into
 * a mutex-guarded Shared block, which its getters copy out for the frame. An installer passes
 * through download, signature check and launch in that order, and a failure in either of the first
 * two ends the chain with a Failed state. Errors travel as text in std::expected up to the slot
 * that is shown.
 */
#include "app/updates.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <tuple>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/platform.hpp"
#include "cloud/client.hpp"
#include "core/safe_file.hpp"
#include "core/utf8.hpp"
#include "models/http.hpp"

namespace plenk {

namespace fs = std::filesystem;
using nlohmann::json;

namespace updates {

namespace {

// A reply beyond this is no manifest or release description; reading stops there instead of filling memory.
constexpr std::size_t kMaxReplyBytes = 8u << 20;
// Given to curl as its receive buffer size, so it also bounds how many bytes one write callback,
// and thus one progress report, covers.
constexpr long kPieceBytes = 65536;

// A status without a known reason phrase gives the number alone, so no trailing space appears.
std::string status_text(long status) {
    const char* reason = models::http::reason_phrase(status);
    return *reason ? fmt::format("HTTP {} {}", status, reason) : fmt::format("HTTP {}", status);
}

// Curl's error buffer is more specific than the code's general text but may stay empty, which is
// why callers zero it before the transfer.
std::string curl_text(CURLcode rc, const char* detail) { return detail && *detail ? detail : curl_easy_strerror(rc); }

// Version text split into its first three numbers.
std::array<std::uint64_t, 3> version_numbers(std::string_view v) {
    v = utf8::trim_spaces(v);
    while (!v.empty() && v.front() == 'v') v.remove_prefix(1);
    std::array<std::uint64_t, 3> out{0, 0, 0};
    std::size_t index = 0;
    std::size_t start = 0;
    // For "v1.4.2-rc1" the pieces are 1, 4 and 2, and the loop stops before "rc1". For "2.1" it
    // runs out of text after two pieces and the third number stays 0.
    while (index < out.size() && start <= v.size()) {
        std::size_t end = v.find_first_of(".-+", start);
        if (end == std::string_view::npos) end = v.size();
        const std::string_view piece = v.substr(start, end - start);
        std::uint64_t n = 0;
        const auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
        // The whole piece must be digits: "3b", an empty piece and a number too large for 64 bits
        // all count as 0.
        out[index++] = (ec == std::errc{} && p == piece.data() + piece.size() && !piece.empty()) ? n : 0;
        // After the last piece this lies one past the text's size, which ends the loop.
        start = end + 1;
    }
    return out;
}

// The GET of a small JSON reply: the body, or the failure in the HTTP client's words.
std::expected<std::string, std::string> get_text(const std::string& url, std::chrono::milliseconds timeout) {
    const auto parts = cloud::split_url(url);
    if (!parts || (parts->scheme != "https" && parts->scheme != "http")) {
        return std::unexpected(fmt::format("{}: not an http or https address", url));
    }
    auto handle = models::http::easy();
    if (!handle) return std::unexpected(std::string("could not create an HTTP client"));
    CURL* c = handle.get();
    struct Sink {
        // Filled by the write callback through a raw pointer, so it has to outlive
        // curl_easy_perform.
        std::string body;
        bool too_big = false;
    } sink;
    char detail[CURL_ERROR_SIZE] = {};
    // Curl keeps the list pointer without copying it, so this owner must stay alive until the
    // transfer is over.
    models::http::Headers headers(curl_slist_append(nullptr, "Accept: application/json"));
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect may only lead to https, even when the first address was plain http.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    // Curl copies string options, so the temporary may die at the end of this statement.
    curl_easy_setopt(c, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    // Bounds the whole request, connecting and redirects included, unlike the installer download,
    // which only limits connecting and stalls.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    // Requests run on worker threads, where curl must not use signals for its time-outs.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
    // A server on this computer is reached directly, whatever proxy the environment names.
    if (cloud::is_loopback_host(parts->host)) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, std::size_t sz, std::size_t n, void* ud) -> std::size_t {
        auto* s = static_cast<Sink*>(ud);
        // Tested before appending, so the body never grows past 8 MiB; returning 0 for a non-empty
        // piece makes curl abort the transfer.
        if (s->body.size() + sz * n > kMaxReplyBytes) {
            s->too_big = true;
            return 0;
        }
        s->body.append(p, sz * n);
        return sz * n;
    });
    const CURLcode rc = curl_easy_perform(c);
    // Must come before the rc test: the abort surfaces there as a plain write error that would
    // hide the real reason.
    if (sink.too_big) return std::unexpected(fmt::format("reply larger than {} MiB", kMaxReplyBytes >> 20));
    if (rc != CURLE_OK) return std::unexpected(curl_text(rc, detail));
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // Curl reports an error status as a successful transfer unless told otherwise, so the status
    // is checked here and the error page's body is dropped.
    if (status >= 400) return std::unexpected(status_text(status));
    return std::move(sink.body);
}

std::expected<json, std::string> parse_object(std::string_view body) {
    std::string mended;
    // With exceptions switched off, broken JSON comes back as a discarded value. The buffer
    // `mended` is declared outside the call so that it lives through the parse.
    json j = json::parse(utf8::json_readable(body, mended), nullptr, false);
    if (j.is_discarded()) return std::unexpected(std::string("the reply is not valid JSON"));
    if (!j.is_object()) return std::unexpected(std::string("the reply is not a JSON object"));
    return j;
}

// A text field: missing (or null) gives `fallback` or, when required, an error; another type is an error.
std::expected<std::string, std::string> text_field(const json& o, const char* key, bool required) {
    const auto it = o.find(key);
    if (it == o.end() || it->is_null()) {
        if (required) return std::unexpected(fmt::format("missing field `{}`", key));
        // An absent optional field becomes an empty string, so callers cannot tell it from one
        // that was sent empty.
        return std::string();
    }
    if (!it->is_string()) return std::unexpected(fmt::format("field `{}` is not a string", key));
    return it->get<std::string>();
}

}  // namespace

// Arrays compare number by number, so 0.10.0 is newer than 0.9.9. Equal numbers are not newer,
// hence "1.0.0" does not count as newer than "1.0.0-rc1".
bool is_newer(std::string_view a, std::string_view b) { return version_numbers(a) > version_numbers(b); }

// One field of the wrong type rejects the whole manifest, which makes fetch turn to the fallback.
// Unknown fields are ignored.
std::expected<Release, std::string> parse_manifest(std::string_view body) {
    auto j = parse_object(body);
    if (!j) return std::unexpected(j.error());
    Release r;
    // Each row pairs a key with the member it fills and whether it is required; only the version
    // is, and the first bad field ends the parse.
    for (auto [key, out, required] : {std::tuple{"version", &r.version, true}, std::tuple{"date", &r.date, false},
                                      std::tuple{"notes", &r.notes, false}, std::tuple{"page", &r.page, false}}) {
        auto v = text_field(*j, key, required);
        if (!v) return std::unexpected(v.error());
        *out = std::move(*v);
    }
    if (const auto it = j->find("critical"); it != j->end() && !it->is_null()) {
        if (!it->is_boolean()) return std::unexpected(std::string("field `critical` is not a boolean"));
        r.critical = it->get<bool>();
    }
    if (const auto it = j->find("downloads"); it != j->end() && !it->is_null()) {
        if (!it->is_object()) return std::unexpected(std::string("field `downloads` is not an object"));
        // Platform keys are taken as written; a lookup later matches them exactly against the
        // configured platform key.
        for (const auto& [key, url] : it->items()) {
            if (!url.is_string()) return std::unexpected(fmt::format("download `{}` is not a string", key));
            r.downloads[key] = url.get<std::string>();
        }
    }
    return r;
}

// Maps the hosting service's field names onto a Release. `critical` keeps its default of false,
// since nothing here reads such a mark.
std::expected<Release, std::string> parse_latest_release(std::string_view body) {
    auto j = parse_object(body);
    if (!j) return std::unexpected(j.error());
    auto tag = text_field(*j, "tag_name", true);
    auto notes = text_field(*j, "body", false);
    auto published = text_field(*j, "published_at", false);
    auto page = text_field(*j, "html_url", true);
    // All four fields are read first, then the first failure in this order is reported; the values
    // below may be dereferenced only after this loop.
    for (const auto* f : {&tag, &notes, &published, &page}) {
        if (!*f) return std::unexpected(f->error());
    }
    Release r;
    std::string_view version = *tag;
    while (!version.empty() && version.front() == 'v') version.remove_prefix(1);
    r.version = std::string(version);
    // Keeps the day of an ISO timestamp: "2031-05-06T07:08:09Z" becomes "2031-05-06". An empty
    // date stays empty.
    r.date = published->substr(0, 10);
    r.notes = std::move(*notes);
    r.page = std::move(*page);
    if (const auto it = j->find("assets"); it != j->end() && !it->is_null()) {
        if (!it->is_array()) return std::unexpected(std::string("field `assets` is not an array"));
        for (const auto& asset : *it) {
            if (!asset.is_object()) return std::unexpected(std::string("an asset is not an object"));
            auto name = text_field(asset, "name", true);
            auto url = text_field(asset, "browser_download_url", true);
            if (!name) return std::unexpected(name.error());
            if (!url) return std::unexpected(url.error());
            // The arm64 suffix has to be tested first, because such a name also ends in ".dmg" and
            // would otherwise be filed as x64. Assets matching no suffix are skipped, and a later
            // match for the same key replaces the earlier one.
            if (name->ends_with("-arm64.dmg")) r.downloads["macos-arm64"] = *url;
            else if (name->ends_with(".dmg")) r.downloads["macos-x64"] = *url;
            else if (name->ends_with("-setup.exe")) r.downloads["windows-x64"] = *url;
        }
    }
    return r;
}

Endpoints Endpoints::from_environment() {
    Endpoints e;
    if (const char* url = std::getenv("PLENK_UPDATE_URL")) e.manifest = url;
    return e;
}

// An unreachable manifest and an unreadable one both lead to the fallback. Each request has its
// own time-out, so with the default 20 seconds a call can block for about 40; call it off the GUI
// thread.
std::expected<Release, std::string> fetch(const Endpoints& where) {
    std::string manifest_error;
    if (auto body = get_text(where.manifest, where.timeout); !body) {
        manifest_error = body.error();
    } else if (auto r = parse_manifest(*body); !r) {
        manifest_error = r.error();
    } else {
        return r;
    }
    std::string fallback_error;
    if (auto body = get_text(where.fallback, where.timeout); !body) {
        fallback_error = body.error();
    } else if (auto r = parse_latest_release(*body); !r) {
        fallback_error = r.error();
    } else {
        return r;
    }
    return std::unexpected(fmt::format("update feed: {}; GitHub: {}", manifest_error, fallback_error));
}

std::string notes_line(std::string_view notes) {
    std::string_view line = notes.substr(0, notes.find('\n'));
    // Stripping marks can expose spaces and the reverse, so both steps repeat until nothing
    // changes: "## **Fix**" becomes " **Fix" after one round and "Fix" after the second.
    for (;;) {
        const std::string_view before = line;
        line = utf8::trim_spaces(line);
        while (!line.empty() && (line.front() == '#' || line.front() == '*' || line.front() == '-')) line.remove_prefix(1);
        while (!line.empty() && (line.back() == '#' || line.back() == '*' || line.back() == '-')) line.remove_suffix(1);
        if (line == before) break;
    }
    return std::string(line);
}

std::string progress_text(std::uint64_t received, std::uint64_t total) {
    auto mb = [](std::uint64_t bytes) {
        char buf[64];
        // Without a precision, to_chars writes the fewest digits that identify the value: 1500000
        // bytes give "1.5" and 52428800 give "52.4288". An unknown total of 0 prints as "0".
        const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(bytes) / 1'000'000.0,
                                     std::chars_format::fixed);
        return std::string(buf, r.ptr);
    };
    return mb(received) + " / " + mb(total) + " MB";
}

std::string installer_name(std::string_view url) {
    // The path alone: a query or fragment names no file.
    std::string_view path = url.substr(0, url.find_first_of("?#"));
    const auto slash = path.rfind('/');
    const std::string_view segment = slash == std::string_view::npos ? path : path.substr(slash + 1);
    std::string name;
    for (std::size_t i = 0; i < segment.size(); ++i) {
        char c = segment[i];
        // Needs two hexadecimal digits after the sign; an incomplete escape such as a trailing
        // "%2" stays as literal text. Decoding happens once, so "%252F" becomes "%2F" and no
        // further.
        if (c == '%' && i + 2 < segment.size() && std::isxdigit(static_cast<unsigned char>(segment[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(segment[i + 2]))) {
            c = static_cast<char>(std::stoi(std::string(segment.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        }
        const auto u = static_cast<unsigned char>(c);
        // Filtering follows decoding, so an encoded separator is dropped as well: "..%2Fsetup.exe"
        // becomes "..setup.exe" here and "setup.exe" once the leading dots go.
        if (c == '/' || c == '\\' || u < 0x20 || u == 0x7F) continue;
        name.push_back(c);
    }
    // No hidden file, no "." or "..", no name that is only white space.
    std::size_t lead = 0;
    while (lead < name.size() && (name[lead] == '.' || name[lead] == ' ')) ++lead;
    name.erase(0, lead);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    // A URL path ending in a slash has an empty last segment and lands here, as do bytes that
    // decode to invalid UTF-8.
    if (name.empty() || !utf8::valid(name)) return std::string(kDefaultInstallerName);
    return name;
}

// Blocks until the transfer ends and calls `progress` on the calling thread. The target path is
// returned only after the commit has succeeded.
std::expected<fs::path, std::string> download_installer(const std::string& url, const fs::path& folder,
                                                         const DownloadOptions& options,
                                                         const std::function<void(std::uint64_t, std::uint64_t)>& progress) {
    const auto parts = cloud::split_url(url);
    const bool local = parts && cloud::is_loopback_host(parts->host);
    if (!parts || (parts->scheme != "https" && !(parts->scheme == "http" && local))) {
        return std::unexpected(fmt::format("refusing to download the installer from {}: not an https address", url));
    }
    const std::string name = installer_name(url);
    const fs::path target = folder / name;
    // Keeps the original extension inside the temporary one: "setup.exe" gives "exe.part", and a
    // name without an extension gives "part".
    const std::string ext = fs::path(name).has_extension() ? fs::path(name).extension().string().substr(1) + ".part"
                                                           : std::string("part");

    auto handle = models::http::easy();
    if (!handle) return std::unexpected(std::string("could not create an HTTP client"));
    CURL* c = handle.get();
    // State shared by both curl callbacks and the code after the transfer. It holds references to
    // this function's locals and parameters, so it must not outlive the call.
    struct Transfer {
        CURL* c;
        const fs::path& target;
        const std::string& ext;
        const std::function<void(std::uint64_t, std::uint64_t)>& progress;
        // Empty until the first body bytes arrive, which is how the write callback knows that
        // begin() is still due.
        std::optional<safe_file::AtomicFile> file;
        std::string error;
        std::uint64_t received = 0, total = 0;
        std::chrono::milliseconds stall_timeout;
        curl_off_t last_bytes = -1;
        std::optional<std::chrono::steady_clock::time_point> last_move;

        // The partial file, created once the server has answered with the body.
        bool begin() {
            // The final status is known by the time body bytes arrive, so an error page is refused
            // before any file is created.
            long status = 0;
            curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
            if (status >= 400) {
                error = status_text(status);
                return false;
            }
            curl_off_t length = -1;
            curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
            // Curl reports -1 for a missing length; it becomes 0, the value that means unknown to
            // the progress callback.
            total = length > 0 ? static_cast<std::uint64_t>(length) : 0;
            auto f = safe_file::AtomicFile::open(target, ext);
            if (!f) {
                error = f.error().text;
                return false;
            }
            file.emplace(std::move(*f));
            return true;
        }
    } t{c, target, ext, progress, std::nullopt, {}, 0, 0, options.stall_timeout, -1, std::nullopt};
    char detail[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, local ? "http,https" : "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kPieceBytes);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    // No limit on the whole transfer: a large installer on a slow line still arrives. One that moves no byte for
    // the stall time-out ends.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION,
                     +[](void* ud, curl_off_t, curl_off_t now, curl_off_t, curl_off_t) -> int {
                         auto& tr = *static_cast<Transfer*>(ud);
                         const auto at = std::chrono::steady_clock::now();
                         // The first call starts the clock, and every change of the byte count
                         // restarts it.
                         if (now != tr.last_bytes || !tr.last_move) {
                             tr.last_bytes = now;
                             tr.last_move = at;
                             return 0;
                         }
                         // With the default of 30000 ms, a transfer that gains even one byte every
                         // 29 seconds goes on.
                         if (at - *tr.last_move < tr.stall_timeout) return 0;
                         tr.error = fmt::format("the download stalled: no data for {} ms", tr.stall_timeout.count());
                         // A non-zero result makes curl abort the transfer.
                         return 1;
                     });
    if (local) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, std::size_t sz, std::size_t n, void* ud) -> std::size_t {
        auto& tr = *static_cast<Transfer*>(ud);
        // Returning 0 on failure stops the transfer, with the reason already stored in `error`.
        if (!tr.file && !tr.begin()) return 0;
        if (auto w = tr.file->write(std::string_view(p, sz * n)); !w) {
            tr.error = w.error().text;
            return 0;
        }
        tr.received += sz * n;
        if (tr.progress) tr.progress(tr.received, tr.total);
        return sz * n;
    });
    const CURLcode rc = curl_easy_perform(c);
    // Looked at before rc, because a callback's abort reaches rc only as a general curl code.
    if (!t.error.empty()) return std::unexpected(t.error);
    // Also catches a body shorter than the announced length, so a truncated installer never gets
    // to the commit.
    if (rc != CURLE_OK) return std::unexpected(curl_text(rc, detail));
    // An empty body never reached the write function.
    if (!t.file && !t.begin()) return std::unexpected(t.error);
    if (auto done = t.file->commit(true); !done) return std::unexpected(done.error().text);
    return target;
}

std::string enc(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // Works byte by byte, so a multi-byte UTF-8 character becomes several escapes: "é" gives
    // "%C3%A9".
    for (const char ch : text) {
        // A plain char may be negative, which would make the shift below index outside the digit
        // table.
        const auto b = static_cast<unsigned char>(ch);
        if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
            b == '_' || b == '~') {
            out.push_back(ch);
        } else {
            out += {'%', hex[b >> 4], hex[b & 0xF]};
        }
    }
    return out;
}

namespace {

#if defined(__APPLE__)
// The system and processor labels are fixed at compile time and appear only in the feedback mail;
// the installer is chosen by the configured platform key instead.
constexpr std::string_view kOs = "macos";
#elif defined(_WIN32)
constexpr std::string_view kOs = "windows";
#else
constexpr std::string_view kOs = "linux";
#endif

#if defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#elif defined(__x86_64__)
constexpr std::string_view kArch = "x86_64";
#else
constexpr std::string_view kArch = "unknown";
#endif

}  // namespace

// Subject and body are encoded separately, so line breaks or an "&" in the model name cannot cut
// the link's query short.
std::string feedback_mailto(std::string_view model) {
    const std::string subject = fmt::format("Quorbel feedback (v{})", kVersion);
    const std::string body =
        fmt::format("What happened, or what would you like to see?\n\n\n\n---\nQuorbel {}\n{} {}\nModel: {}\n", kVersion,
                    kOs, kArch, model.empty() ? std::string_view("none") : model);
    return fmt::format("mailto:{}?subject={}&body={}", kFeedbackAddress, enc(subject), enc(body));
}

}  // namespace updates

// ---- the checker ---------------------------------------------------------------------------------------------

struct Updater::Shared {
    // Guards every field below. The block is held by shared_ptr, so a detached thread can still
    // store its result after the Updater is gone.
    std::mutex mutex;
    // Goes from Idle to Downloading and then to Done or Failed; nothing sets it back to Idle.
    updates::DownloadState download;
    std::optional<updates::Release> release;  // the last one fetched successfully
    std::optional<std::string> error;         // of the last check
    bool busy = false;
    // Set by failed checks too and never cleared, so it tells that an outcome exists, not that it
    // was good.
    bool done = false;
};

UpdaterConfig UpdaterConfig::from_environment() {
    UpdaterConfig c;
    c.endpoints = updates::Endpoints::from_environment();
    // Only the variable's presence counts: setting it to "0" switches the automatic checks off as
    // well.
    c.automatic = std::getenv("PLENK_NO_UPDATE_CHECK") == nullptr;
    c.platform_key = platform::installer_key();
    // Evaluated when a download starts, on the download's thread; the temporary folder steps in
    // when the platform names none.
    c.downloads_dir = [] { return platform::downloads_dir().value_or(platform::temp_dir()); };
    c.verify_installer = platform::verify_installer;
    c.launch = platform::open_with_system;
    return c;
}

Updater::Updater(UpdaterConfig config) : config_(std::move(config)), shared_(std::make_shared<Shared>()) {}

void Updater::tick(FrameIO& io) {
    if (!config_.automatic) return;
    const auto now = config_.now();
    // The first frame checks at once, later ones after more than 21600 seconds. The time is taken
    // when a check starts, so a failed check waits out the same interval, and a manual check
    // restarts it.
    if (!last_check_ || now - *last_check_ > updates::kCheckEvery) check();
    // Progress arrives from another thread without waking the window, so repaints are requested
    // for as long as the download runs.
    if (std::holds_alternative<updates::download_state::Downloading>(download_state())) {
        io.request_repaint_after(updates::kDownloadRepaint);
    }
}

void Updater::check() {
    {
        // Testing and setting `busy` under one lock keeps two callers from both starting a check.
        std::lock_guard lock(shared_->mutex);
        if (shared_->busy) return;
        shared_->busy = true;
    }
    last_check_ = config_.now();
    // The thread captures copies and the shared block, never `this`, because it is detached and
    // may outlive the Updater.
    std::thread([shared = shared_, where = config_.endpoints, wake = config_.wake] {
        // Runs without the lock, so the getters the frame calls do not wait for the network.
        auto result = updates::fetch(where);
        {
            std::lock_guard lock(shared->mutex);
            shared->busy = false;
            shared->done = true;
            if (result) {
                shared->release = std::move(*result);
                shared->error.reset();
            } else {
                // The release from an earlier successful check stays, so an offer survives a later
                // network failure.
                shared->error = std::move(result.error());
            }
        }
        // Called after the lock is released and the result stored, so the frame it triggers finds
        // the new state.
        if (wake) wake();
    }).detach();
}

std::optional<updates::Release> Updater::available(std::string_view skipped) const {
    std::lock_guard lock(shared_->mutex);
    const auto& r = shared_->release;
    if (!r || !updates::is_newer(r->version, updates::kVersion)) return std::nullopt;
    // The skipped version is compared as exact text and hides that one release only; a critical
    // release is offered regardless.
    if (!r->critical && r->version == skipped) return std::nullopt;
    return r;
}

updates::DownloadState Updater::download_state() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->download;
}

bool Updater::busy() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->busy;
}

bool Updater::done() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->done;
}

std::optional<std::string> Updater::error() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->error;
}

void Updater::open_page(const updates::Release& release) const {
    // Only a web address goes to the launcher: a file path or another scheme from a release feed could run
    // something on this computer.
    const auto parts = cloud::split_url(release.page);
    const bool web = parts && (parts->scheme == "https" || parts->scheme == "http");
    // Without a launcher nothing happens, and a launch failure is not reported.
    if (config_.launch) (void)config_.launch(web ? release.page : std::string(updates::kReleasesPage));
}

void Updater::open_installer(const fs::path& installer) const {
    if (config_.launch) (void)config_.launch(installer.string());
}

void Updater::download_and_open(const updates::Release& release) {
    // end() stands for both a missing platform key and a release without an installer for it;
    // either way the web page opens instead.
    const auto url = config_.platform_key ? release.downloads.find(*config_.platform_key) : release.downloads.end();
    if (url == release.downloads.end()) {
        open_page(release);
        return;
    }
    {
        std::lock_guard lock(shared_->mutex);
        // One download per run: the banner offers the button only while nothing was downloaded.
        if (!std::holds_alternative<updates::download_state::Idle>(shared_->download)) return;
        // Set before the thread starts, so a second click already finds the state no longer Idle.
        shared_->download = updates::download_state::Downloading{0, 0};
    }
    // Copies the URL and the configuration, since the release belongs to the caller and may be
    // gone while the download runs.
    std::thread([shared = shared_, url = url->second, cfg = config_] {
        using namespace updates::download_state;
        const fs::path folder = cfg.downloads_dir ? cfg.downloads_dir() : platform::temp_dir();
        // Locks once per update, so the frame can read the state between two pieces.
        auto set = [&](updates::DownloadState s) {
            std::lock_guard lock(shared->mutex);
            shared->download = std::move(s);
        };
        auto got = updates::download_installer(url, folder, cfg.download, [&](std::uint64_t received, std::uint64_t total) {
            set(Downloading{received, total});
        });
        // The launcher is reached only after a successful signature check. A configuration without
        // a verifier counts as a failed check, so its installer is never opened here.
        if (!got) {
            set(Failed{got.error()});
        } else if (auto trusted = cfg.verify_installer ? cfg.verify_installer(*got)
                                                       : std::expected<void, std::string>(std::unexpected(std::string(
                                                             "the installer's signature could not be verified")));
                   !trusted) {
            set(Failed{trusted.error()});
        } else {
            // The launch result is ignored: the state still becomes Done with the path, from which
            // open_installer can try again.
            if (cfg.launch) (void)cfg.launch(got->string());
            set(Done{*got});
        }
        if (cfg.wake) cfg.wake();
    }).detach();
}

}  // namespace plenk
