// The update check against a release server on 127.0.0.1 (the manifest and the latest-release fallback), the
// installer download, the feedback mail link, and the banner in whole frames of the window's state.
#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/app.hpp"
#include "app/updates.hpp"
#include "child.hpp"
#include "headless.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace ds = plenk::updates::download_state;
using plenk::Updater;
using plenk::UpdaterConfig;
using plenk::updates::Release;

namespace {

// An HTTP server on 127.0.0.1 with canned answers by path; "/stall" sends a few bytes and then nothing.
class ReleaseServer {
public:
    // Handlers are tried in the order they were registered, so the stall route must come before
    // the catch-all pattern, which would otherwise answer it with 404.
    ReleaseServer() {
        server_.Get("/stall/Quorbel.dmg", [this](const httplib::Request&, httplib::Response& res) {
            // The response announces 1000 bytes but delivers ten, so a client that has read those
            // ten still expects 990 more and has to decide for itself when to give up.
            res.set_content_provider(1000, "application/octet-stream",
                                     [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         if (offset == 0) return sink.write("0123456789", 10);
                                         std::unique_lock lock(mutex_);
                                         // The second call arrives with offset 10 and parks here.
                                         // The destructor ends the wait early through closing_;
                                         // otherwise it lasts ten seconds, well beyond the stall
                                         // timeouts the tests use. Returning false then breaks off
                                         // the transfer.
                                         released_.wait_for(lock, 10s, [this] { return closing_; });
                                         return false;
                                     });
        });
        server_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
            // Requests are handled on the server's own threads while the test thread may be
            // calling answer(), so the map is read under the lock.
            std::lock_guard lock(mutex_);
            const auto it = answers_.find(req.path);
            if (it == answers_.end()) {
                res.status = 404;
                return;
            }
            res.status = it->second.first;
            res.set_content(it->second.second, "application/octet-stream");
        });
        // The port is bound before the listening thread starts, so url() is already right when the
        // constructor returns. The loop below then waits for the server to run, because stop() in
        // the destructor needs a running server to end.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    }
    // The order matters: a stalled handler is released first, then the server is stopped, then the
    // thread is joined. Without the release, the join would wait until that handler's ten seconds
    // ran out. closing_ is set under the mutex so that a handler about to sleep cannot miss it.
    ~ReleaseServer() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        released_.notify_all();
        server_.stop();
        thread_.join();
    }

    // An answer may be set or replaced while the server runs, and the next request for that path
    // gets the new one. The key is the path after percent-decoding, without the query. Paths with
    // no entry give 404.
    void answer(const std::string& path, int status, std::string body) {
        std::lock_guard lock(mutex_);
        answers_[path] = {status, std::move(body)};
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    // The manifest address comes first and the latest-release address second, the same order in
    // which their errors are later joined.
    plenk::updates::Endpoints endpoints() const { return {url("/latest.json"), url("/gh/latest"), 5000ms}; }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    // Guards closing_ and answers_, which the test thread writes and the handlers read.
    std::mutex mutex_;
    std::condition_variable released_;
    bool closing_ = false;
    std::map<std::string, std::pair<int, std::string>> answers_;
};

const char* kGhReply = R"({"tag_name": "v1.2.0", "body": "## Faster\n- renders", "published_at": "2025-03-01T12:00:00Z",
  "html_url": "https://example.invalid/r/1.2.0", "assets": [
    {"name": "App-1.2.0-arm64.dmg", "browser_download_url": "https://example.invalid/a.dmg"},
    {"name": "App-1.2.0.dmg", "browser_download_url": "https://example.invalid/x.dmg"},
    {"name": "App-1.2.0-setup.exe", "browser_download_url": "https://example.invalid/w.exe"},
    {"name": "App-1.2.0.DMG", "browser_download_url": "https://example.invalid/ignored"}]})";

// A checker that talks only to `server`, keeps its downloads in `dir` and records what it hands the launcher.
struct Rig {
    // Tests create the Rig before the Updater, so the server and the folder are still there while
    // the Updater is being destroyed.
    ReleaseServer server;
    plenk::test::TempDir dir;
    // Shared with the launch callback, so a copied config still records into the same list. The
    // list has no lock, so the download tests read it after the download state has left
    // Downloading.
    std::shared_ptr<std::vector<std::string>> launched = std::make_shared<std::vector<std::string>>();
    // Atomic because a wake can arrive while the test thread is polling the count.
    std::shared_ptr<std::atomic<int>> wakes = std::make_shared<std::atomic<int>>(0);

    UpdaterConfig config(bool trusted = true) {
        UpdaterConfig c;
        c.endpoints = server.endpoints();
        c.automatic = true;
        c.platform_key = "macos-arm64";
        c.downloads_dir = [d = dir.path()] { return d; };
        // The verdict is fixed by `trusted` and the file is not looked at, so a body such as
        // "installer" can stand for a good or a bad installer.
        c.verify_installer = [trusted](const fs::path&) -> std::expected<void, std::string> {
            if (trusted) return {};
            return std::unexpected(std::string("the installer's signature could not be verified"));
        };
        c.launch = [l = launched](const std::string& t) -> std::expected<void, std::string> {
            l->push_back(t);
            return {};
        };
        c.wake = [w = wakes] { ++*w; };
        // Short enough to keep a stalled download from holding up the run; the stall test lowers
        // it further to 300 ms.
        c.download.stall_timeout = 1000ms;
        return c;
    }
};

// Polls every 5 ms for up to 20 seconds. FAIL() leaves just this function, so after a timeout the
// calling test goes on and its later expectations may fail as well.
void wait_until(const std::function<bool()>& ready) {
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
        if (ready()) return;
        std::this_thread::sleep_for(5ms);
    }
    FAIL() << "timed out";
}

// Both conditions are needed. On a second check with the same Updater, done() may still be true
// from the first, so busy() has to show that the new one has ended. This relies on check() being
// busy by the time it returns.
void finish_check(Updater& u) {
    u.check();
    wait_until([&] { return !u.busy() && u.done(); });
}

}  // namespace

TEST(Versions, NewerComparesTheFirstThreeNumbers) {
    struct Case {
        const char* a;
        const char* b;
        bool newer;
    };
    // Text after a number is ignored, so "0.0.2-beta" equals 0.0.2, and so is a fourth number.
    // "x.1" reads as 0.1.0, which beats 0.0.2 at the second number, and " vv1 " as 1.0.0. The last
    // pair sits on the 64-bit limit: the largest value still compares as a number, while one more
    // overflows and does not count as newer than 1.
    for (const Case& c : {Case{"1.0.10", "1.0.9", true}, Case{"v0.1.0", "0.0.2", true}, Case{"0.0.2", "0.0.2", false},
                          Case{"0.0.2-beta", "0.0.2", false}, Case{"0.0.2.9", "0.0.2", false},
                          Case{"x.1", "0.0.2", true}, Case{" vv1 ", "0.9.9", true}, Case{"0.0.1", "0.0.2", false},
                          Case{"18446744073709551615", "1", true}, Case{"18446744073709551616", "1", false}}) {
        EXPECT_EQ(plenk::updates::is_newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
    }
}

TEST(UpdateCheck, OffersOnlyANewerManifestRelease) {
    Rig rig;
    // The running version is 0.0.2, so the three cases are a newer, an equal and an older release.
    for (auto [version, offered] : {std::pair{"0.3.0", true}, std::pair{"0.0.2", false}, std::pair{"0.0.1", false}}) {
        // The unknown field "extra" and the unknown platform "linux-riscv" must not make the
        // manifest invalid.
        rig.server.answer("/latest.json", 200,
                          std::string(R"({"version": ")") + version +
                              R"(", "date": "2025-03-01", "notes": "n", "critical": false, "extra": 1,
                                 "downloads": {"macos-arm64": "https://example.invalid/q.dmg", "linux-riscv": "u"}})");
        // A new Updater for each version, because one that has already found a release keeps it
        // and would blur the next case.
        Updater u(rig.config());
        finish_check(u);
        // The message is evaluated only when the expectation fails, which is exactly when error()
        // holds a value to dereference.
        EXPECT_FALSE(u.error().has_value()) << *u.error();
        // The argument of available() is the version the user chose to skip; an empty string means
        // none.
        EXPECT_EQ(u.available("").has_value(), offered) << version;
        EXPECT_GE(*rig.wakes, 1);
    }
    // This time without notes and critical, which shows that a manifest may leave them out.
    rig.server.answer("/latest.json", 200,
                      R"({"version": "0.3.0", "date": "2025-03-01", "downloads": {"macos-arm64": "https://example.invalid/q.dmg", "linux-riscv": "u"}})");
    Updater u(rig.config());
    finish_check(u);
    ASSERT_TRUE(u.available("").has_value());
    const Release r = *u.available("");
    EXPECT_EQ(r.date, "2025-03-01");
    EXPECT_EQ(r.downloads.at("macos-arm64"), "https://example.invalid/q.dmg");
    EXPECT_EQ(r.downloads.size(), 2u);
}

TEST(UpdateCheck, SkippedReleasesAreOfferedWhenAskedForAndCriticalOnesAlways) {
    Rig rig;
    // A version alone makes a complete manifest; everything else has a default.
    rig.server.answer("/latest.json", 200, R"({"version": "1.0.0"})");
    Updater plain(rig.config());
    finish_check(plain);
    // Skipping hides just the version that was skipped: "1.0.0" hides release 1.0.0, while a
    // skipped "0.9.0" does not.
    EXPECT_FALSE(plain.available("1.0.0").has_value());
    EXPECT_TRUE(plain.available("").has_value());
    EXPECT_TRUE(plain.available("0.9.0").has_value());

    rig.server.answer("/latest.json", 200, R"({"version": "1.0.0", "critical": true})");
    Updater critical(rig.config());
    finish_check(critical);
    EXPECT_TRUE(critical.available("1.0.0").has_value());
}

TEST(UpdateCheck, AMalformedManifestFallsBackToTheLatestRelease) {
    Rig rig;
    rig.server.answer("/gh/latest", 200, kGhReply);
    // In turn: broken JSON, no version, a version that is a number, a critical flag that is a
    // string, a download address that is a number, and an array instead of an object. One wrong
    // field rejects the whole manifest, so its version "1" must not be mixed with data from the
    // fallback.
    for (const char* bad : {"{not json", R"({"date": "no version"})", R"({"version": 3})", R"({"version": "1", "critical": "yes"})",
                            R"({"version": "1", "downloads": {"macos-arm64": 7}})", "[1]"}) {
        rig.server.answer("/latest.json", 200, bad);
        Updater u(rig.config());
        finish_check(u);
        ASSERT_TRUE(u.available("").has_value()) << bad;
        const Release r = *u.available("");
        // The fallback's fields are normalised to the manifest's form: the tag "v1.2.0" loses its
        // v, and the timestamp is cut to its day.
        EXPECT_EQ(r.version, "1.2.0");
        EXPECT_EQ(r.date, "2025-03-01");
        EXPECT_EQ(r.notes, "## Faster\n- renders");
        EXPECT_EQ(r.page, "https://example.invalid/r/1.2.0");
        EXPECT_FALSE(r.critical);
        EXPECT_EQ(r.downloads, (std::map<std::string, std::string>{{"macos-arm64", "https://example.invalid/a.dmg"},
                                                                   {"macos-x64", "https://example.invalid/x.dmg"},
                                                                   {"windows-x64", "https://example.invalid/w.exe"}}));
    }
}

TEST(UpdateCheck, BothFailuresAreJoinedAndAnEarlierReleaseIsKept) {
    Rig rig;
    rig.server.answer("/latest.json", 200, R"({"version": "2.0.0"})");
    Updater u(rig.config());
    finish_check(u);
    ASSERT_TRUE(u.available("").has_value());

    rig.server.answer("/latest.json", 503, "down");
    // The tag is there but html_url is not, so this reply counts as a failure too. Had it been
    // accepted, version 3 would have replaced 2.0.0 below.
    rig.server.answer("/gh/latest", 200, R"({"tag_name": "v3"})");
    finish_check(u);
    EXPECT_EQ(u.error(), "update feed: HTTP 503 Service Unavailable; GitHub: missing field `html_url`");
    // A failed check sets the error without clearing the release found earlier, so an offer on
    // screen does not vanish when the network does.
    EXPECT_EQ(u.available("")->version, "2.0.0");

    // Nothing listens: the client's own words.
    plenk::updates::Endpoints nowhere{"http://127.0.0.1:1/latest.json", "ftp://127.0.0.1/x", 2000ms};
    // Calls fetch() without an Updater. The first address fails on connecting and the second on
    // its scheme. Just the start and the end of the joined message are compared, which leaves the
    // rest of the client's wording free.
    const auto r = plenk::updates::fetch(nowhere);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("update feed: Failed to connect to 127.0.0.1 port 1")) << r.error();
    EXPECT_TRUE(r.error().ends_with("; GitHub: ftp://127.0.0.1/x: not an http or https address")) << r.error();
}

TEST(UpdateCheck, TickChecksAtStartAndAfterSixHoursOnlyWhenAutomatic) {
    Rig rig;
    rig.server.answer("/latest.json", 200, R"({"version": "0.0.1"})");
    plenk::test::ManualClock clock;
    for (bool automatic : {false, true}) {
        // The config is rebuilt for each round, but the wake counter belongs to the Rig and runs
        // on, so the counts below are compared with `before` and not with fixed numbers.
        UpdaterConfig c = rig.config();
        c.automatic = automatic;
        c.now = clock.fn();
        Updater u(c);
        plenk::FrameIO io;
        u.tick(io);
        wait_until([&] { return !u.busy(); });
        // With automatic off, tick() starts nothing: busy() is false at once and done() stays
        // false.
        EXPECT_EQ(u.done(), automatic);
        if (!automatic) continue;
        const int before = *rig.wakes;
        clock.advance(6h);
        u.tick(io);  // exactly six hours: not yet
        wait_until([&] { return !u.busy(); });
        EXPECT_EQ(*rig.wakes, before);
        // One second past the interval: the elapsed time must exceed six hours, not just reach
        // them.
        clock.advance(1s);
        u.tick(io);
        // done() is already true from the first check, so the growing wake count is what shows
        // that a second one has run.
        wait_until([&] { return *rig.wakes > before; });
    }
}

TEST(InstallerName, IsAPlainFileNameOfTheUrl) {
    struct Case {
        const char* url;
        const char* name;
    };
    // The query and fragment go first, so the slash in "sig=a/b" does not split the name. Percent
    // escapes are decoded, then separators, control characters and leading dots are dropped:
    // "a%5Cb%00c%0A.dmg" gives "abc.dmg". If nothing remains, as for "..", or the bytes are not
    // valid UTF-8, as for %FF, the fixed name is used.
    for (const Case& c : {Case{"https://h/d/Quorbel-1.2.0-arm64.dmg", "Quorbel-1.2.0-arm64.dmg"},
                          Case{"https://h/d/", "Quorbel-update"}, Case{"https://h/d/Q.dmg?sig=a/b#x", "Q.dmg"},
                          Case{"https://h/d/My%20App.dmg", "My App.dmg"},
                          Case{"https://h/d/..%2F..%2F.bashrc", "bashrc"},
                          Case{"https://h/d/.hidden", "hidden"}, Case{"https://h/d/..", "Quorbel-update"},
                          Case{"https://h/d/a%5Cb%00c%0A.dmg", "abc.dmg"}, Case{"https://h/d/%FF.dmg", "Quorbel-update"}}) {
        EXPECT_EQ(plenk::updates::installer_name(c.url), c.name) << c.url;
    }
}

TEST(InstallerDownload, WritesThePartialFileAndRenamesItWhenComplete) {
    Rig rig;
    // Three pieces of 65,536 bytes carry 196,608, so 200,000 bytes need at least a fourth. That is
    // where the minimum of four progress calls below comes from.
    const std::string body(200'000, 'q');
    rig.server.answer("/dl/Quorbel-1.2.0.dmg", 200, body);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
    const auto got = plenk::updates::download_installer(rig.server.url("/dl/Quorbel-1.2.0.dmg"), rig.dir.path(), {},
                                                        [&](std::uint64_t r, std::uint64_t t) { seen.emplace_back(r, t); });
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, rig.dir.path() / "Quorbel-1.2.0.dmg");
    EXPECT_EQ(plenk::test::read_text(*got), body);
    EXPECT_FALSE(fs::exists(rig.dir.path() / "Quorbel-1.2.0.dmg.part"));
    ASSERT_GE(seen.size(), 4u);  // pieces of at most 64 KiB
    EXPECT_EQ(seen.back(), (std::pair<std::uint64_t, std::uint64_t>{200'000, 200'000}));
}

TEST(InstallerDownload, FailuresLeaveNoFileBehind) {
    Rig rig;
    rig.server.answer("/dl/empty", 404, "");
    struct Case {
        std::string url;
        std::string error_start;
    };
    // The stall route has sent ten bytes before it fails, so that case has a started file to clean
    // up. The last two are turned down for their address: the error is the refusal itself and not
    // a failed name lookup or file read.
    for (const Case& c :
         {Case{rig.server.url("/stall/Quorbel.dmg"), "the download stalled: no data for 300 ms"},
          Case{rig.server.url("/dl/missing.dmg"), "HTTP 404 Not Found"},
          Case{"http://example.invalid/Quorbel.dmg",
               "refusing to download the installer from http://example.invalid/Quorbel.dmg: not an https address"},
          Case{"file:///etc/passwd", "refusing to download the installer from file:///etc/passwd"}}) {
        // The empty last argument shows that a progress callback is optional.
        const auto got = plenk::updates::download_installer(c.url, rig.dir.path(), {.stall_timeout = 300ms}, {});
        ASSERT_FALSE(got.has_value()) << c.url;
        EXPECT_TRUE(got.error().starts_with(c.error_start)) << got.error();
    }
    EXPECT_TRUE(fs::is_empty(rig.dir.path()));
}

TEST(InstallerDownload, AHostileNameStaysInTheDownloadsFolder) {
    Rig rig;
    // The downloads go one level below the temporary folder, so a file that climbed out by one
    // level would show up in the count at the end.
    const fs::path inner = rig.dir.path() / "downloads";
    fs::create_directory(inner);
    rig.server.answer("/dl/../../.profile", 200, "x");  // as the server decodes the path
    const auto got = plenk::updates::download_installer(rig.server.url("/dl/..%2F..%2F.profile"), inner, {}, {});
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, inner / "profile");
    // The one entry is the downloads folder itself; a second would be a file written outside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(rig.dir.path()), fs::directory_iterator()), 1);
}

TEST(InstallerDownload, TheUpdaterOpensOnlyAVerifiedInstaller) {
    for (bool trusted : {true, false}) {
        Rig rig;
        rig.server.answer("/dl/Q.dmg", 200, "installer");
        Updater u(rig.config(trusted));
        // The release is filled in by hand, as download_and_open() needs no check before it.
        Release r;
        r.version = "1.0.0";
        r.downloads["macos-arm64"] = rig.server.url("/dl/Q.dmg");
        u.download_and_open(r);
        // This works because download_and_open() has already set Downloading when it returns; a
        // state still at Idle would end the wait at once.
        wait_until([&] { return !std::holds_alternative<ds::Downloading>(u.download_state()); });
        if (trusted) {
            EXPECT_EQ(u.download_state(), plenk::updates::DownloadState(ds::Done{rig.dir.path() / "Q.dmg"}));
            EXPECT_EQ(*rig.launched, std::vector<std::string>{(rig.dir.path() / "Q.dmg").string()});
        } else {
            // The verifier's own message reaches the state unchanged, and the launcher is not
            // called.
            EXPECT_EQ(u.download_state(),
                      plenk::updates::DownloadState(ds::Failed{"the installer's signature could not be verified"}));
            EXPECT_TRUE(rig.launched->empty());
        }
    }
}

TEST(InstallerDownload, ARunningDownloadKeepsTheWindowRepaintingUntilItFails) {
    Rig rig;
    UpdaterConfig c = rig.config();
    c.download.stall_timeout = 300ms;
    Updater u(c);
    Release r;
    r.version = "1.0.0";
    r.downloads["macos-arm64"] = rig.server.url("/stall/Quorbel.dmg");
    u.download_and_open(r);
    plenk::FrameIO io;
    // The stall route keeps the download running at this point, so tick() asks for another frame
    // in 200 ms to keep the progress moving without any input.
    u.tick(io);
    EXPECT_EQ(io.repaint_after, 200ms);
    wait_until([&] { return std::holds_alternative<ds::Failed>(u.download_state()); });
    EXPECT_EQ(std::get<ds::Failed>(u.download_state()).error, "the download stalled: no data for 300 ms");
    EXPECT_TRUE(rig.launched->empty());
    EXPECT_TRUE(fs::is_empty(rig.dir.path()));
    // One download per run.
    u.download_and_open(r);
    // A second start would have put the state back to Downloading before returning, so finding
    // Failed here proves that nothing was started.
    EXPECT_TRUE(std::holds_alternative<ds::Failed>(u.download_state()));
}

TEST(InstallerDownload, WithoutAnInstallerForThisPlatformTheReleasePageOpens) {
    Rig rig;
    UpdaterConfig c = rig.config();
    c.platform_key.reset();  // as on Linux
    Updater u(c);
    Release r;
    r.version = "1.0.0";
    r.downloads["macos-arm64"] = "https://example.invalid/Q.dmg";
    r.page = "https://example.invalid/r/1.0.0";
    // No platform key means no installer is chosen, although the release lists one for macOS. The
    // three calls cover a web page, an empty page and a file path; the last two fall back to the
    // general releases page.
    u.download_and_open(r);
    r.page.clear();
    u.download_and_open(r);
    // A page that is no web address is never handed to the launcher.
    r.page = "/home/me/evil.desktop";
    u.download_and_open(r);
    const std::string releases(plenk::updates::kReleasesPage);
    EXPECT_EQ(*rig.launched, (std::vector<std::string>{"https://example.invalid/r/1.0.0", releases, releases}));
    // Opening a page leaves the state at Idle, which is why the same Updater could be asked three
    // times despite the limit of one download per run.
    EXPECT_EQ(u.download_state(), plenk::updates::DownloadState(ds::Idle{}));
}

TEST(BannerTexts, NotesLineAndProgress) {
    EXPECT_EQ(plenk::updates::notes_line("## New: faster renders\nmore"), "New: faster renders");
    // The bullet, the bold marks, the trailing dash and the carriage return all go, leaving the
    // word alone.
    EXPECT_EQ(plenk::updates::notes_line("  * **Bold** -\r\n"), "Bold");
    EXPECT_EQ(plenk::updates::notes_line(""), "");
    // Megabytes are decimal: 12,345,678 / 1,000,000 = 12.345678, printed without rounding or
    // trailing zeros. An unknown total of 0 is printed as it is.
    EXPECT_EQ(plenk::updates::progress_text(12'345'678, 98'000'000), "12.345678 / 98 MB");
    EXPECT_EQ(plenk::updates::progress_text(500, 0), "0.0005 / 0 MB");
}

TEST(FeedbackMail, LinkIsEncodedByteByByte) {
    const std::string head = "mailto:feedback@quorbel.app?subject=Quorbel%20feedback%20%28v0.0.2%29&body=";
    const std::string body = "What%20happened%2C%20or%20what%20would%20you%20like%20to%20see%3F%0A%0A%0A%0A---%0A"
                             "Quorbel%200.0.2%0Alinux%20x86_64%0AModel%3A%20";
    // An empty model setting is written as "none", so the line in the mail is not left blank.
    EXPECT_EQ(plenk::updates::feedback_mailto(""), head + body + "none%0A");
    EXPECT_EQ(plenk::updates::feedback_mailto("local:qwen2.5-vl"), head + body + "local%3Aqwen2.5-vl%0A");
    // Letters, digits and - . _ ~ stay as they are and every other byte becomes %XX. The é is two
    // bytes in UTF-8 and so gives %C3%A9.
    EXPECT_EQ(plenk::updates::enc("a~b_c é/&="), "a~b_c%20%C3%A9%2F%26%3D");
}

// ---- in whole frames ---------------------------------------------------------------------------------------

namespace {

// The whole application state on a headless screen, with its clock, settings folder, release
// server and launcher under the test's control. The era must stay the last member: make() reads
// the ones above it, and being destroyed first it is gone before the server stops.
struct Window {
    plenk::test::Headless ui;
    plenk::test::ManualClock clock;
    plenk::test::TempDir dir;
    Rig rig;
    // Shared with the launch callback, so a test can take the mail app away after the services
    // have been handed over.
    std::shared_ptr<bool> mail_app = std::make_shared<bool>(true);
    plenk::VavivirEra era;

    Window() : era(make()) {}

    plenk::VavivirEra make() {
        plenk::Settings s = plenk::Settings::load(plenk::SettingsHome{dir.path(), nullptr});
        // The theme is fixed because the banner tests compare exact colours.
        s.theme = plenk::Theme::Dark;
        plenk::Services services;
        // Time stands still unless a test advances it, so the six-hour check cannot start in the
        // middle of a test.
        services.now = clock.fn();
        services.updates = rig.config();
        services.launch = [l = rig.launched, ok = mail_app](const std::string& t) -> std::expected<void, std::string> {
            // Recorded before the outcome is decided, so failed attempts are in the list as well.
            l->push_back(t);
            if (!*ok) return std::unexpected(std::string("no handler"));
            return {};
        };
        return plenk::VavivirEra(std::move(s), std::move(services));
    }

    plenk::FrameIO frame() {
        plenk::FrameIO io;
        ui.frame([&] { era.frame(io); });
        return io;
    }
};

// ImGui keeps a window's record after it was last drawn, so finding it by name is not enough;
// Active tells whether the latest frame drew it. Before the first banner there is no record and
// the answer is false.
bool banner_shown() {
    ImGuiWindow* w = ImGui::FindWindowByName("update-banner");
    return w && w->Active;
}

}  // namespace

TEST(UpdateBanner, AppearsWhenTheStartUpCheckFindsARelease) {
    Window w;
    w.rig.server.answer("/latest.json", 200, R"({"version": "0.4.0", "notes": "## New: faster renders"})");
    w.frame();  // the first frame starts the check
    wait_until([&] { return w.era.updater.done(); });
    // The check ends between frames, so it takes another frame for its result to appear.
    w.frame();
    ASSERT_TRUE(banner_shown());
    EXPECT_TRUE(plenk::test::has_colour(plenk::test::window_list("update-banner"), plenk::rgb(0x2A1C14).packed()));
    EXPECT_FALSE(w.era.toast_slot.has_value());  // automatic checks say nothing

    // "Later" hides it for the run; a check the user asks for shows it again with a toast.
    w.era.updater.update_banner_dismissed = true;
    w.frame();
    EXPECT_FALSE(banner_shown());
    // A requested check clears the dismissal that an automatic one would have respected.
    w.era.check_for_updates();
    wait_until([&] { return !w.era.updater.busy(); });
    w.frame();
    w.frame();
    EXPECT_TRUE(banner_shown());
    ASSERT_TRUE(w.era.toast_slot.has_value());
    EXPECT_EQ(w.era.toast_slot->text, "Quorbel 0.4.0 is available");

    // A skipped version stays hidden, also from the next run's check.
    w.era.settings.skipped_update = "0.4.0";
    w.frame();
    EXPECT_FALSE(banner_shown());
}

TEST(UpdateBanner, ACriticalReleaseCannotBePutOff) {
    Window w;
    w.rig.server.answer("/latest.json", 200, R"({"version": "0.4.0", "critical": true})");
    // Both ways of hiding a release are set before the first frame, and neither may hold back a
    // critical one.
    w.era.settings.skipped_update = "0.4.0";
    w.era.updater.update_banner_dismissed = true;
    w.frame();
    wait_until([&] { return w.era.updater.done(); });
    w.frame();
    ASSERT_TRUE(banner_shown());
    EXPECT_TRUE(plenk::test::has_colour(plenk::test::window_list("update-banner"), plenk::rgb(0x7F1D1D).packed()));
}

TEST(UpdateCheckRequested, AnnouncesUpToDateAndErrors) {
    Window w;
    w.rig.server.answer("/latest.json", 200, R"({"version": "0.0.2"})");
    w.era.check_for_updates();
    // No earlier check has run in this window, so done() is enough here; the second wait below has
    // to use busy().
    wait_until([&] { return w.era.updater.done(); });
    w.frame();
    ASSERT_TRUE(w.era.toast_slot.has_value());
    EXPECT_EQ(w.era.toast_slot->text, "You're up to date (v0.0.2)");
    EXPECT_FALSE(w.era.toast_slot->error);

    // No answer was set for the latest-release address, so the fallback gets the server's 404, and
    // both failures appear in the toast.
    w.rig.server.answer("/latest.json", 500, "");
    w.era.check_for_updates();
    wait_until([&] { return !w.era.updater.busy(); });
    w.frame();
    ASSERT_TRUE(w.era.toast_slot.has_value());
    EXPECT_TRUE(w.era.toast_slot->error);
    const std::string full = "Couldn't check for updates: update feed: HTTP 500 Internal Server Error; GitHub: HTTP 404 Not Found";
    EXPECT_EQ(w.era.toast_slot->text, full);
}

TEST(Feedback, OpensTheMailLinkOrNamesTheAddress) {
    Window w;
    w.era.settings.model = "cloud:vision-1";
    w.era.send_feedback();
    EXPECT_FALSE(w.era.toast_slot.has_value());
    ASSERT_EQ(w.rig.launched->size(), 1u);
    // The link is built from the model in the settings at the time of the call.
    EXPECT_EQ(w.rig.launched->front(), plenk::updates::feedback_mailto("cloud:vision-1"));
    *w.mail_app = false;
    w.era.send_feedback();
    ASSERT_TRUE(w.era.toast_slot.has_value());
    // Without a mail app the user still gets the address to write to.
    EXPECT_EQ(w.era.toast_slot->text, "No email app found — write to feedback@quorbel.app");
    EXPECT_TRUE(w.era.toast_slot->error);
}

namespace {

// Clicks the middle of a named part, with one frame each for hovering, pressing and releasing,
// since input takes effect at the start of a frame. Drawing may refill click_rects, so the
// rectangle is used before the first frame and the loop is left right after the last.
void click_part(Window& w, const std::string& name) {
    for (const auto& [n, r] : w.era.click_rects) {
        if (n != name) continue;
        w.ui.mouse_at(r.x + r.w / 2, r.y + r.h / 2);
        w.frame();
        w.ui.mouse_down(true);
        w.frame();
        w.ui.mouse_down(false);
        w.frame();
        return;
    }
    ADD_FAILURE() << "nothing named " << name << " was drawn";
}

// Answers for the latest frame, so a test must draw one after changing state.
bool drawn(const Window& w, const std::string& name) {
    for (const auto& [n, r] : w.era.click_rects) {
        if (n == name) return true;
    }
    return false;
}

}  // namespace

TEST(MenuBarButtons, UpdateShowsOnlyWhileTheBannerIsPutOffAndFeedbackOpensTheMail) {
    Window w;
    w.rig.server.answer("/latest.json", 200, R"({"version": "0.4.0"})");
    w.frame();
    wait_until([&] { return w.era.updater.done(); });
    w.frame();
    EXPECT_TRUE(banner_shown());
    EXPECT_FALSE(drawn(w, "update"));
    w.era.updater.update_banner_dismissed = true;
    w.frame();
    EXPECT_FALSE(banner_shown());
    // The button brings the banner back by clearing the dismissal, without a new check.
    click_part(w, "update");
    EXPECT_FALSE(w.era.updater.update_banner_dismissed);
    w.frame();
    EXPECT_TRUE(banner_shown());
    EXPECT_FALSE(drawn(w, "update"));

    // A skipped release offers no button either.
    w.era.settings.skipped_update = "0.4.0";
    // Dismissed and skipped together: the skip wins, so neither the banner nor the button is
    // offered.
    w.era.updater.update_banner_dismissed = true;
    w.frame();
    EXPECT_FALSE(drawn(w, "update"));

    click_part(w, "feedback");
    ASSERT_FALSE(w.rig.launched->empty());
    EXPECT_EQ(w.rig.launched->back(), plenk::updates::feedback_mailto(""));
}
