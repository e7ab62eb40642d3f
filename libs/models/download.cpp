/*
 * Fetches a set of files into one folder on a detached thread and publishes progress that other
 * threads can read. run first asks the server for the size of each file, then calls attempt on
 * each missing one until it is complete or the retries are used up. attempt gives curl a Transfer,
 * whose callback collects bytes in a buffer, appends them to a ".part" file and reports through
 * set_done. The starter and the thread share an Inner, guarded by its mutex, and an atomic cancel
 * flag. The final status is written after run has returned.
 */
#include "models/download.hpp"

#include "models/http.hpp"
#include "models/store.hpp"
#include "models/text.hpp"

#include "core/safe_file.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

namespace plenk::models {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Only raises the flag and returns at once. The thread notices it in the curl callbacks, between
// attempts and during a pause, so the status may stay Running for a while.
void DownloadHandle::cancel() const { cancel_flag->store(true); }

DownloadProgress DownloadHandle::progress() const {
    // One lock covers the whole copy, so the caller cannot see a file name or status while the
    // thread is changing it.
    std::lock_guard lock(state->mutex);
    return DownloadProgress{state->file,       state->status,        state->done_bytes,
                            state->total_bytes, state->bytes_per_sec, state->resumed_at};
}

namespace download {

namespace {

// The buffer is written out once it holds this much, which saves a disk write for each small piece
// from curl.
constexpr std::size_t kChunk = 1 << 20;
// Counted per file: one first try and five more, with pauses of 2, 4, 8, 16 and 16 retry units
// between them.
constexpr int kRetries = 5;
// Progress is published at least this often while bytes arrive, even before a whole chunk is in.
constexpr auto kPublishEvery = std::chrono::milliseconds(200);

using Result = std::expected<void, std::string>;

struct Fd {
    // -1 means nothing was opened. As part of a Transfer the descriptor closes when attempt
    // returns, which is before run measures and renames the file.
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

std::string curl_text(CURLcode code, const char* detail) {
    // The detail buffer stays empty when curl has nothing specific to say, hence the general text
    // for the code.
    if (detail && *detail) return detail;
    return curl_easy_strerror(code);
}

std::string status_text(long status) {
    const char* reason = http::reason_phrase(status);
    // A status without a known phrase is shown as the bare number.
    return *reason ? fmt::format("{} {}", status, reason) : std::to_string(status);
}

// One ranged or whole-file GET into the partial file.
struct Transfer {
    Inner& state;
    const std::atomic<bool>& cancel;
    CURL* curl;
    fs::path part;
    std::uint64_t size;  // what the server reported
    std::uint64_t base;  // bytes of the files already finished
    // Counts only bytes already written; those still in the buffer are added separately where the
    // total matters.
    std::uint64_t have;  // bytes in the partial file
    Fd file;
    bool started = false;
    std::string error;  // set when a callback stopped the transfer
    bool overlong = false;
    std::vector<char> buffer;
    Clock::time_point last_publish = Clock::now();

    // Once the response's headers are in: check the status and open the partial file.
    bool begin() {
        // Set before anything can fail, so the file is opened at most once per transfer.
        started = true;
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        // Private like the store it goes into; a link standing at the partial name is not followed.
        file.fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (file.fd < 0) return fail(os_error_text(errno));
        // Checked before the file is cut or appended to, so an error answer such as 503 leaves the
        // earlier bytes in place for the next attempt.
        if (status < 200 || status > 299) return fail("HTTP " + status_text(status));
        // Anything but 206 means the server ignored the range and sends the file from its first
        // byte. Appending that to 300 existing bytes would repeat the start, so the file is
        // emptied and the count returns to zero.
        if (have > 0 && status != 206) {
            if (::ftruncate(file.fd, 0) != 0) return fail(os_error_text(errno));
            have = 0;
            set_done(state, base);
        } else if (have > 0) {
            std::lock_guard lock(state.mutex);
            // An offset within the current file, not within the whole download.
            state.resumed_at = have;
        }
        return true;
    }

    // Returns false so that a caller can record the reason and stop in one statement.
    bool fail(std::string text) {
        error = std::move(text);
        return false;
    }

    bool flush() {
        std::size_t off = 0;
        // write may take fewer bytes than offered or be interrupted by a signal, so it continues
        // from the offset reached.
        while (off < buffer.size()) {
            const ssize_t n = ::write(file.fd, buffer.data() + off, buffer.size() - off);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(os_error_text(errno));
            off += static_cast<std::size_t>(n);
        }
        // Raised only after the whole buffer is on disk. If a write fails halfway the count is too
        // low, but the next attempt measures the file itself.
        have += buffer.size();
        buffer.clear();
        set_done(state, base + have);
        last_publish = Clock::now();
        return true;
    }

    std::size_t on_data(const char* data, std::size_t len) {
        // Returning a count other than len makes curl abort the transfer. The text stored by fail
        // then takes precedence over curl's own error.
        if (cancel.load()) return fail("cancelled"), 0;
        if (!started && !begin()) return 0;
        // A server that sends more than it announced is not followed further.
        if (have + buffer.size() + len > size) {
            // The surplus is written on purpose: with 90 of 100 bytes present and 20 arriving, the
            // file grows to 110, and the size check in run refuses it without further retries.
            overlong = true;
            buffer.insert(buffer.end(), data, data + len);
            flush();
            return 0;
        }
        buffer.insert(buffer.end(), data, data + len);
        if (buffer.size() >= kChunk || Clock::now() - last_publish >= kPublishEvery)
            if (!flush()) return 0;
        return len;
    }
};

Result attempt(Inner& state, const std::atomic<bool>& cancel, CURL* curl, const std::string& url,
               const fs::path& part, std::uint64_t size, std::uint64_t base, const Timing& timing, bool& complete) {
    complete = false;
    std::error_code ec;
    // The offset is measured anew on each attempt, so it matches what really reached the disk. A
    // missing file counts as zero bytes.
    const auto on_disk = fs::file_size(part, ec);
    std::uint64_t have = ec ? 0 : static_cast<std::uint64_t>(on_disk);
    // Such a file cannot be continued. It is removed and the attempt fails, so the fresh start
    // happens on the next retry and uses one up.
    if (have > size) {
        if (!fs::remove(part, ec) && ec) return std::unexpected(os_error_text(ec));
        return std::unexpected(std::string("partial file larger than the remote; restarting"));
    }
    // Everything arrived earlier. A range that starts at the end of the file has no bytes to ask
    // for, so no request is made.
    if (have == size) {
        complete = true;
        return {};
    }
    // The values are matched to the fields of Transfer by position, so both must change together.
    Transfer t{state, cancel, curl, part, size, base, have, {}, false, {}, false, {}, Clock::now()};
    t.buffer.reserve(kChunk);
    const std::string range = fmt::format("{}-", have);
    char detail[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    // With 300 bytes present the range is "300-". Without any, the option is cleared and the whole
    // file is requested.
    curl_easy_setopt(curl, CURLOPT_RANGE, have > 0 ? range.c_str() : nullptr);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    // The plus sign turns the lambda into a plain function pointer, which a variadic call like
    // this one needs.
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t sz, size_t n, void* ud) -> size_t {
        return static_cast<Transfer*>(ud)->on_data(p, sz * n);
    });
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    // curl calls this even while no data arrives, so a cancel also ends a silent connection.
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION,
                     +[](void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
                         auto* tr = static_cast<Transfer*>(ud);
                         if (!tr->cancel.load()) return 0;
                         tr->error = "cancelled";
                         return 1;
                     });
    const CURLcode rc = curl_easy_perform(curl);
    // The handle outlives this call while the detail buffer and the Transfer do not, so the error
    // buffer is detached and the progress callback is switched off.
    curl_easy_setopt(curl, CURLOPT_RANGE, nullptr);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);

    // Saves the last piece, which is usually smaller than a chunk. This also happens after a
    // broken connection, so the retry continues behind it.
    if (t.started && t.error.empty() && !t.buffer.empty()) t.flush();
    if (!t.error.empty()) return std::unexpected(t.error);
    if (t.overlong) {
        complete = true;
        return {};
    }
    if (rc == CURLE_OPERATION_TIMEDOUT)
        return std::unexpected(fmt::format("connection stalled at {} of {} bytes: no data for {} s", t.have, size,
                                           curl_off_t(timing.stall_timeout.count() + 999) / 1000));
    // These codes mean the connection ended early. They are judged by the byte count below, so a
    // file that is complete by then still succeeds.
    const bool body_cut = rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR || rc == CURLE_GOT_NOTHING;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // A response without any body bytes still gets its status checked and its partial file opened.
    if (!t.started && status != 0 && (rc == CURLE_OK || body_cut) && !t.begin()) return std::unexpected(t.error);
    if (!t.started || (rc != CURLE_OK && !body_cut)) return std::unexpected(curl_text(rc, detail));
    if (t.have >= size) {
        complete = true;
        return {};
    }
    return std::unexpected(fmt::format("connection closed at {} of {} bytes", t.have, size));
}

// Sleeps for the pause before a retry; a cancel ends the pause early.
bool pause(const std::atomic<bool>& cancel, std::chrono::milliseconds length) {
    const auto until = Clock::now() + length;
    while (Clock::now() < until) {
        if (cancel.load()) return false;
        // Sleeping in slices of at most 50 ms keeps the reaction to a cancel short even in a long
        // pause.
        std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(50), until - Clock::now()));
    }
    return !cancel.load();
}

}  // namespace

// Takes the absolute count over all files, not an increment, and derives the speed from samples
// less than five seconds old: 8 MB more over 4 s gives 2 MB/s. Spans of 0.3 s or less and counts
// that went backwards keep the previous speed. It locks the mutex itself, so the caller must not
// hold it.
void set_done(Inner& state, std::uint64_t bytes) {
    const auto now = Clock::now();
    std::lock_guard lock(state.mutex);
    state.done_bytes = bytes;
    state.samples.emplace_back(now, bytes);
    while (!state.samples.empty() && now - state.samples.front().first >= std::chrono::seconds(5)) state.samples.pop_front();
    if (state.samples.empty()) return;
    const auto& [t0, n0] = state.samples.front();
    const auto& [t1, n1] = state.samples.back();
    const double span = std::chrono::duration<double>(t1 - t0).count();
    if (span > 0.3 && n1 >= n0) state.bytes_per_sec = static_cast<double>(n1 - n0) / span;
}

Pairs pairs_for(const CatalogModel& entry, std::string_view hub_url) {
    Pairs pairs;
    const auto url = [&](const std::string& file) { return fmt::format("{}/{}/resolve/main/{}", hub_url, entry.repo, file); };
    if (entry.mmproj) pairs.emplace_back(url(*entry.mmproj), *entry.mmproj);
    pairs.emplace_back(url(entry.file), entry.file);
    return pairs;
}

DownloadHandle start(const CatalogModel& entry) {
    // Each entry gets a folder named by its id, because several entries share the projector name
    // mmproj-F16.gguf and would otherwise collide.
    return start_urls(entry.id, pairs_for(entry), store::models_dir() / entry.id);
}

DownloadHandle start_urls(std::string id, Pairs pairs, fs::path dir, Timing timing) {
    DownloadHandle h{std::move(id), std::move(dir), std::make_shared<Inner>(), std::make_shared<std::atomic<bool>>(false)};
    try {
        // The thread holds its own references to the state and the flag and its own copies of the
        // rest, so it does not depend on the returned handle.
        std::thread([state = h.state, cancel = h.cancel_flag, pairs = std::move(pairs), dir = h.dir, timing,
                     name = "download-" + h.id] {
            // Linux accepts at most 15 characters and rejects longer names. "download-" takes
            // nine, leaving six for the id, as in "download-gemma-".
            pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
            const auto result = run(*state, *cancel, pairs, dir, timing);
            std::lock_guard lock(state->mutex);
            // Success is tested first: a cancel that comes after the last file is finished still
            // ends as Done. Any failure with the flag raised counts as Cancelled.
            if (result) state->status = {DownloadStatus::Kind::Done, {}};
            else if (cancel->load()) state->status = {DownloadStatus::Kind::Cancelled, {}};
            else state->status = {DownloadStatus::Kind::Failed, result.error()};
            state->bytes_per_sec = 0;
        }).detach();
    } catch (const std::system_error& e) {
        std::lock_guard lock(h.state->mutex);
        // The handle is returned even without a thread, so callers learn of this failure through
        // progress() like any other.
        h.state->status = {DownloadStatus::Kind::Failed, fmt::format("could not start the download: {}", e.what())};
    }
    return h;
}

Result run(Inner& state, const std::atomic<bool>& cancel, const Pairs& pairs, const fs::path& dir, const Timing& timing) {
    if (auto made = safe_file::private_folder(dir); !made) return std::unexpected(os_error_text(made.error().code));
    std::error_code ec;
    // The file names come with the URLs; none may place a file outside the model's folder.
    for (const auto& [url, name] : pairs)
        if (!store::is_plain_name(name)) return std::unexpected(fmt::format("{}: not a plain file name", name));

    // One handle serves all requests, so options set here stay in force for each of them and
    // connections can be reused.
    auto curl = http::easy();
    if (!curl) return std::unexpected(std::string("could not create an HTTP client"));
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_USERAGENT, http::kUserAgent);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timing.connect_timeout.count()));
    // A redirect may only lead to https: a file asked for over https never comes over plain http.
    if (curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_OK ||
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https") != CURLE_OK)
        return std::unexpected(std::string("this libcurl cannot keep redirects to https"));
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    // Keeps curl from using signals for its timeouts, which is unsuitable outside a
    // single-threaded program.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 512L * 1024L);
    // No limit on the whole transfer, which may take hours; a connection that moves nothing for the stall time
    // fails the attempt instead.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // curl takes whole seconds and treats 0 as no limit, so the time is rounded up: 200 ms becomes
    // 1 and 60000 ms becomes 60.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>((timing.stall_timeout.count() + 999) / 1000));

    // Parallel to pairs. Collecting all sizes first makes the total known from the start and
    // reports a missing file before gigabytes have been fetched. A failure here is not retried.
    std::vector<std::uint64_t> sizes;
    for (const auto& [url, name] : pairs) {
        char detail[CURL_ERROR_SIZE] = {};
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        // Asks for the headers alone.
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
        const CURLcode rc = curl_easy_perform(c);
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
        if (rc != CURLE_OK) return std::unexpected(curl_text(rc, detail));
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200 || status > 299) return std::unexpected(fmt::format("{}: HTTP {}", url, status_text(status)));
        curl_off_t length = -1;
        curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        // Without a size neither completion nor an overlong answer could be recognised.
        if (length < 0) return std::unexpected(url + ": server did not report a size");
        sizes.push_back(static_cast<std::uint64_t>(length));
    }
    curl_easy_setopt(c, CURLOPT_NOBODY, 0L);
    {
        std::uint64_t total = 0;
        for (auto s : sizes) total += s;
        std::lock_guard lock(state.mutex);
        state.total_bytes = total;
    }

    // Sum of the files already finished. Adding the current file's bytes to it makes the progress
    // run across the whole set.
    std::uint64_t base = 0;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const auto& [url, name] = pairs[i];
        const std::uint64_t size = sizes[i];
        const fs::path final_path = dir / name;
        const fs::path part = dir / (name + ".part");
        const auto existing = fs::file_size(final_path, ec);
        std::error_code exists_ec;
        // A finished file of the announced size is kept, so starting again fetches only what is
        // missing. Its content is not compared.
        if ((!ec && existing == size) || (ec && size == 0 && fs::exists(final_path, exists_ec))) {
            base += size;
            set_done(state, base);
            continue;
        }
        {
            std::lock_guard lock(state.mutex);
            state.file = name;
        }
        for (int retries = 0;; ) {
            bool complete = false;
            auto r = attempt(state, cancel, c, url, part, size, base, timing, complete);
            if (r && complete) break;
            // Looked at before the retry count, so a cancelled download does not wait or try
            // again.
            if (cancel.load()) return std::unexpected(r ? std::string("cancelled") : r.error());
            if (retries == kRetries) return std::unexpected(fmt::format("{}: {}", name, r.error()));
            ++retries;
            if (!pause(cancel, timing.retry_unit * (1 << std::min(retries, 4)))) return std::unexpected(std::string("cancelled"));
        }
        // Measured on disk rather than taken from the counters; this is where an overlong file is
        // turned down.
        const auto got = fs::file_size(part, ec);
        const std::uint64_t have = ec ? 0 : static_cast<std::uint64_t>(got);
        if (have != size) return std::unexpected(fmt::format("{}: downloaded {} bytes, expected {}", name, have, size));
        // The final name appears only after the size matched. Both names are in the same folder,
        // so the rename moves no data and replaces an older file of another size.
        fs::rename(part, final_path, ec);
        if (ec) return std::unexpected(os_error_text(ec));
        base += size;
        set_done(state, base);
    }
    return {};
}

}  // namespace download
}  // namespace plenk::models
