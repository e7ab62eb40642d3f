/*
 * Runs the downloader against a real HTTP server inside the test process and checks the files on
 * disk, the reported progress and the requests the server saw. Hub records a request, then answers
 * it from its file table, sometimes spoiled by a queued fault; the fixture plants files and
 * faults, starts a download and polls its handle until it stops running. Server threads and the
 * test thread share Hub's tables under one mutex. Faults must be queued before the start, since
 * GETs consume them in order. Two tests at the end need no server: one checks catalog URLs, the
 * other the transfer rate.
 */
#include "models/download.hpp"

#include "fixtures.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <deque>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace plenk::models {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

// Keeps the low byte of each generator output. A fixed seed gives the same bytes on each run, and
// different seeds keep the two test files from matching if they were ever mixed up.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

using test::read_file;

// What the hub does with the next GET of a file.
enum class Fault { None, Unavailable, CutShort, Stall, IgnoreRange, Trickle };

// One request as it reached the hub. The range holds the raw Range header and is empty when the
// client sent none, which is how the tests tell a fresh GET from a resumed one.
struct Seen {
    std::string method;
    std::string path;
    std::string range;
};

// A model hub on 127.0.0.1: sizes by HEAD, files by (ranged) GET, and failures on demand.
class Hub {
public:
    // The port is bound before the thread starts, so url() is valid as soon as construction ends.
    // The loop then waits for the accept loop to run, because a stop() issued before that would
    // have no running server to end.
    Hub() {
        // httplib sends HEAD requests to the GET handlers too, so this one route answers both the
        // size queries and the downloads.
        server_.Get("/(.*)", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    }
    // The flag has to be set first: a Stall or Trickle reply may still be looping in a server
    // thread, and the join waits for the listening thread, which in turn waits for those workers.
    ~Hub() {
        stopping_ = true;
        server_.stop();
        thread_.join();
    }

    // With report_size off, the file goes out without a length, for GET and HEAD alike. Putting a
    // name again replaces its contents, while replies under way keep the copy they started with.
    void put(const std::string& name, std::string data, bool report_size = true) {
        std::lock_guard lock(mutex_);
        files_[name] = {std::move(data), report_size};
    }
    // GETs and HEADs of `name` are sent on to `target`.
    void redirect(const std::string& name, std::string target) {
        std::lock_guard lock(mutex_);
        redirects_[name] = std::move(target);
    }
    // Appends to a queue rather than setting a mode: six calls' worth of faults spoil the next six
    // GETs, after which the hub answers normally again.
    void fail_next(Fault f, int times = 1) {
        std::lock_guard lock(mutex_);
        for (int i = 0; i < times; ++i) faults_.push_back(f);
    }
    std::string url(const std::string& name) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + name; }
    std::vector<Seen> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    // Takes no lock itself, because seen() already locks the mutex and a std::mutex must not be
    // locked twice by one thread. The loop works on the copy that seen() returns.
    std::vector<Seen> gets() {
        std::vector<Seen> out;
        for (auto& s : seen())
            if (s.method == "GET") out.push_back(s);
        return out;
    }

private:
    struct File {
        std::string data;
        bool report_size = true;
    };

    // The whole file in chunks: no Content-Length and no range applied.
    static void send_whole(httplib::Response& res, std::shared_ptr<std::string> data) {
        // The provider holds its own share of the data, since httplib calls it after the handler
        // has returned. It ignores the offset and sends everything in one call, then done() ends
        // the chunked body.
        res.set_chunked_content_provider("application/octet-stream", [data](std::size_t, httplib::DataSink& sink) {
            sink.write(data->data(), data->size());
            sink.done();
            return true;
        });
    }

    // Records the request before deciding anything, so redirected and unknown names show up in
    // seen() too. Redirects win over files of the same name. A fault is taken from the queue just
    // for a GET of a known file with a reported size, so HEAD requests never use one up.
    void handle(const httplib::Request& req, httplib::Response& res) {
        std::unique_lock lock(mutex_);
        // The first capture is the path without its leading slash: a request for /w.gguf gives the
        // key w.gguf, as passed to put().
        const std::string name = req.matches[1];
        seen_.push_back({req.method, name, req.get_header_value("Range")});
        if (const auto to = redirects_.find(name); to != redirects_.end()) {
            res.status = 302;
            res.set_header("Location", to->second);
            return;
        }
        const auto it = files_.find(name);
        if (it == files_.end()) {
            res.status = 404;
            return;
        }
        // A copy made under the lock, shared with the content provider, which runs later without
        // it. A put() in the meantime can't change the bytes of a reply under way.
        auto data = std::make_shared<std::string>(it->second.data);
        if (!it->second.report_size) return send_whole(res, data);
        Fault fault = Fault::None;
        if (req.method == "GET" && !faults_.empty()) {
            fault = faults_.front();
            faults_.pop_front();
        }
        lock.unlock();
        switch (fault) {
            case Fault::Unavailable:
                res.status = 503;
                res.set_content("busy", "text/plain");
                return;
            case Fault::IgnoreRange:
                // The status is set to 200 explicitly, so a ranged request gets the reply of a
                // server that does not know ranges: the whole file from byte 0.
                res.status = 200;
                return send_whole(res, data);
            default: break;
        }
        // Giving the size lets httplib send Content-Length, which is what the HEAD queries need,
        // and cut the reply to the requested range. The provider then receives the range's own
        // offset and length.
        res.set_content_provider(data->size(), "application/octet-stream",
                                 [this, data, fault](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                     return provide(*data, offset, length, sink, fault);
                                 });
    }

    // Offset and length describe what is still to be sent of this reply. Returning false makes
    // httplib drop the connection, so the client sees fewer bytes than the headers promised.
    bool provide(const std::string& data, std::size_t offset, std::size_t length, httplib::DataSink& sink, Fault fault) {
        switch (fault) {
            case Fault::CutShort:  // the connection ends 10 bytes early
                // Needs a length of at least 10, as the subtraction is unsigned. A resumed GET for
                // the last 10 bytes sends 10 - 10 = 0 bytes, so repeated cuts make no further
                // progress.
                sink.write(data.data() + offset, length - 10);
                return false;
            case Fault::Stall: {  // some bytes, then nothing until the client gives up (long past its stall time)
                sink.write(data.data() + offset, std::min<std::size_t>(length, 100000));
                // 1200 rounds of 50 ms hold the connection for up to 60 s, twice the 30 s that
                // wait_done allows by default. A client without a stall limit of its own would
                // therefore fail the test. The loop ends early when the client hangs up or the hub
                // shuts down.
                for (int i = 0; i < 1200 && !stopping_ && sink.is_writable(); ++i) std::this_thread::sleep_for(50ms);
                return false;
            }
            case Fault::Trickle: {  // slow enough for a cancel to arrive in the middle
                // Sends 64 KiB every 20 ms, so the 1 MiB projector takes 16 chunks and at least
                // 320 ms. A failed write means the client has gone, and the loop stops there.
                for (std::size_t done = 0; done < length && !stopping_; done += 65536) {
                    if (!sink.write(data.data() + offset + done, std::min<std::size_t>(65536, length - done))) return false;
                    std::this_thread::sleep_for(20ms);
                }
                return true;
            }
            default:
                sink.write(data.data() + offset, length);
                return true;
        }
    }

    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    // Atomic rather than guarded by the mutex, because providers read it from server threads while
    // they hold no lock.
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::map<std::string, File> files_;
    std::map<std::string, std::string> redirects_;
    std::deque<Fault> faults_;
    std::vector<Seen> seen_;
};

// Quick retries; a stall time that a busy machine's pauses never reach, and the stall test still waits out.
constexpr download::Timing kQuick{10ms, 5000ms, 30000ms};

// Polls every 10 ms and returns the first progress that is no longer Running, whether done, failed
// or cancelled. A time-out records a failure but does not throw, so the caller's checks still run
// on the last state. A handle passed as a temporary lives until this returns.
DownloadProgress wait_done(const DownloadHandle& h, std::chrono::seconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto p = h.progress();
        if (p.status.kind != DownloadStatus::Kind::Running) return p;
        std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "download did not end";
    return h.progress();
}

// Gives each test a fresh hub, folder and pair of files. The order of the members matters: dest is
// built from dir, and dir is destroyed before the hub because it is declared after it.
class Download : public ::testing::Test {
protected:
    Hub hub;
    TempDir dir;
    // Neither folder is created here, so a test that plants files must create them first, and the
    // others show that the downloader does it.
    fs::path dest = dir / "models" / "tiny";
    std::string weights = random_bytes(3 << 20, 1);
    std::string projector = random_bytes(1 << 20, 2);

    void SetUp() override {
        hub.put("w.gguf", weights);
        hub.put("mmproj.gguf", projector);
    }
    // The projector comes first, so the first queued fault hits mmproj.gguf unless that file is
    // already complete.
    download::Pairs pairs() { return {{hub.url("mmproj.gguf"), "mmproj.gguf"}, {hub.url("w.gguf"), "w.gguf"}}; }
    DownloadHandle start(download::Pairs p) { return download::start_urls("tiny", std::move(p), dest, kQuick); }
    // Compares whole contents, so a resume at a wrong offset is caught even when the size comes
    // out right. No .part file may remain beside a finished one.
    void expect_complete() {
        EXPECT_EQ(read_file(dest / "w.gguf"), weights);
        EXPECT_EQ(read_file(dest / "mmproj.gguf"), projector);
        EXPECT_FALSE(fs::exists(dest / "w.gguf.part"));
        EXPECT_FALSE(fs::exists(dest / "mmproj.gguf.part"));
    }
};

TEST_F(Download, FetchesEveryFileInOrder) {
    const auto p = wait_done(start(pairs()));
    EXPECT_EQ(p.status.kind, DownloadStatus::Kind::Done) << p.status.error;
    // 3145728 + 1048576 = 4194304 bytes. The total covers both files, not the one being fetched.
    EXPECT_EQ(p.total_bytes, weights.size() + projector.size());
    EXPECT_EQ(p.done_bytes, p.total_bytes);
    EXPECT_EQ(p.file, "w.gguf");
    EXPECT_EQ(p.bytes_per_sec, 0);
    expect_complete();
    const auto seen = hub.seen();
    // Both sizes are asked for before the first GET: two HEADs, then two GETs in the order of the
    // pairs.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].method, "HEAD");
    EXPECT_EQ(seen[0].path, "mmproj.gguf");
    EXPECT_EQ(seen[1].method, "HEAD");
    EXPECT_EQ(seen[2].path, "mmproj.gguf");
    EXPECT_EQ(seen[3].path, "w.gguf");
    EXPECT_EQ(seen[3].range, "");
}

TEST_F(Download, CutConnectionResumesWithARangeToAnIdenticalFile) {
    hub.fail_next(Fault::CutShort);
    const auto p = wait_done(start(pairs()));
    EXPECT_EQ(p.status.kind, DownloadStatus::Kind::Done) << p.status.error;
    expect_complete();
    const auto gets = hub.gets();
    // The cut GET, its continuation and the GET of the weights. The continuation starts at 1048576
    // - 10 = 1048566, the number of bytes that arrived.
    ASSERT_EQ(gets.size(), 3u);
    EXPECT_EQ(gets[1].path, "mmproj.gguf");
    EXPECT_EQ(gets[1].range, "bytes=" + std::to_string(projector.size() - 10) + "-");
    // The final progress still reports the resume point of the projector, although the weights
    // were fetched from the start afterwards.
    EXPECT_EQ(p.resumed_at, projector.size() - 10);
}

TEST_F(Download, StalledConnectionFailsTheAttemptAndResumes) {
    hub.fail_next(Fault::Stall);
    // The stalled connection is held far longer than this waits: only the client's stall time ends it.
    const auto p = wait_done(start(pairs()));
    EXPECT_EQ(p.status.kind, DownloadStatus::Kind::Done) << p.status.error;
    expect_complete();
    const auto gets = hub.gets();
    ASSERT_EQ(gets.size(), 3u);
    // The hub sent 100000 bytes before it fell silent, and the next attempt keeps them all.
    EXPECT_EQ(gets[1].range, "bytes=100000-");
}

TEST_F(Download, CancelLeavesThePartialFileAndTheNextStartResumesIt) {
    hub.fail_next(Fault::Trickle);
    auto h = start(pairs());
    // The mark of 100000 bytes is passed within the second 64 KiB chunk, so most of the trickled
    // file is still to come when the cancel arrives. The status check keeps the loop from hanging
    // if the download fails early.
    while (h.progress().done_bytes < 100000 && h.progress().status.kind == DownloadStatus::Kind::Running)
        std::this_thread::sleep_for(5ms);
    h.cancel();
    const auto p = wait_done(h);
    EXPECT_EQ(p.status.kind, DownloadStatus::Kind::Cancelled);
    // Measured after wait_done, once the download has ended, so the size can be compared with the
    // next start's range.
    const auto partial = fs::file_size(dest / "mmproj.gguf.part");
    EXPECT_GT(partial, 0u);
    EXPECT_LT(partial, projector.size());
    EXPECT_FALSE(fs::exists(dest / "mmproj.gguf"));

    // A new handle shares nothing with the cancelled one but the folder, so the resume point has
    // to come from the .part file.
    const auto again = wait_done(start(pairs()));
    EXPECT_EQ(again.status.kind, DownloadStatus::Kind::Done) << again.status.error;
    expect_complete();
    const auto gets = hub.gets();
    ASSERT_EQ(gets.size(), 3u);
    EXPECT_EQ(gets[1].range, "bytes=" + std::to_string(partial) + "-");
}

TEST_F(Download, CompleteFilesAreSkippedAndHalfFilesResumed) {
    fs::create_directories(dest);
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete on disk before the download starts.
    std::ofstream(dest / "w.gguf", std::ios::binary) << weights;
    std::ofstream(dest / "mmproj.gguf.part", std::ios::binary) << projector.substr(0, 4000);
    const auto p = wait_done(start(pairs()));
    EXPECT_EQ(p.status.kind, DownloadStatus::Kind::Done) << p.status.error;
    expect_complete();
    const auto gets = hub.gets();
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].path, "mmproj.gguf");
    EXPECT_EQ(gets[0].range, "bytes=4000-");
    // Two HEADs and one GET: the size of the finished weights is still queried, but their body is
    // not fetched again.
    EXPECT_EQ(hub.seen().size(), 3u);
}

TEST_F(Download, ServerThatIgnoresTheRangeRestartsTheFile) {
    fs::create_directories(dest);
    // These 11 bytes are not the start of the projector. The client asks for the rest, gets the
    // whole file instead and has to drop them, or the result would begin with them.
    std::ofstream(dest / "mmproj.gguf.part", std::ios::binary) << "stale bytes";
    hub.fail_next(Fault::IgnoreRange);
    const auto p = wait_done(start(pairs()));
    EXPECT_EQ(p.status.kind, DownloadStatus::Kind::Done) << p.status.error;
    EXPECT_EQ(p.resumed_at, 0u);
    expect_complete();
}

TEST_F(Download, UnavailableKeepsThePartialAndLargerPartialRestarts) {
    fs::create_directories(dest);
    std::ofstream(dest / "mmproj.gguf.part", std::ios::binary) << projector.substr(0, 5000);
    // The partial is 5 bytes longer than the file the hub reports, so it can't be a prefix of it
    // and the fetch starts over without a range.
    std::ofstream(dest / "w.gguf.part", std::ios::binary) << weights << "extra";
    hub.fail_next(Fault::Unavailable);
    const auto p = wait_done(start(pairs()));
    EXPECT_EQ(p.status.kind, DownloadStatus::Kind::Done) << p.status.error;
    expect_complete();
    const auto gets = hub.gets();
    ASSERT_EQ(gets.size(), 3u);
    EXPECT_EQ(gets[0].range, "bytes=5000-");
    // The 503 reply carries the body "busy". A second request from 5000 shows that this text was
    // not appended to the partial file.
    EXPECT_EQ(gets[1].range, "bytes=5000-");
    EXPECT_EQ(gets[2].path, "w.gguf");
    EXPECT_EQ(gets[2].range, "");
}

TEST_F(Download, SixFailuresEndTheDownload) {
    hub.fail_next(Fault::Unavailable, 6);
    const auto p = wait_done(start(pairs()));
    EXPECT_EQ(p.status.kind, DownloadStatus::Kind::Failed);
    EXPECT_EQ(p.status.error, "mmproj.gguf: HTTP 503 Service Unavailable");
    // The sixth failed GET is the last. The error names the file that failed, and the weights
    // after it are not attempted.
    EXPECT_EQ(hub.gets().size(), 6u);
    EXPECT_FALSE(fs::exists(dest / "w.gguf"));
}

TEST_F(Download, ConnectionsThatKeepClosingEarlyEndTheDownload) {
    hub.fail_next(Fault::CutShort, 6);
    const auto p = wait_done(start(pairs()));
    EXPECT_EQ(p.status.kind, DownloadStatus::Kind::Failed);
    EXPECT_EQ(p.status.error, "mmproj.gguf: connection closed at " + std::to_string(projector.size() - 10) + " of " +
                                  std::to_string(projector.size()) + " bytes");
    // The first attempt leaves 1048566 bytes and the later ones add none. The partial file
    // outlives the failure, so a later start could go on from it.
    EXPECT_EQ(fs::file_size(dest / "mmproj.gguf.part"), projector.size() - 10);
}

TEST_F(Download, SizeQueriesThatFailEndAtOnce) {
    // Sent in chunks without Content-Length, so the HEAD succeeds but carries no size.
    hub.put("unsized.gguf", "abc", false);
    struct Case {
        std::string file;
        std::string error;
    };
    for (const Case& c : {Case{"missing.gguf", hub.url("missing.gguf") + ": HTTP 404 Not Found"},
                          Case{"unsized.gguf", hub.url("unsized.gguf") + ": server did not report a size"}}) {
        const auto p = wait_done(start({{hub.url("w.gguf"), "w.gguf"}, {hub.url(c.file), c.file}}));
        EXPECT_EQ(p.status.kind, DownloadStatus::Kind::Failed);
        EXPECT_EQ(p.status.error, c.error);
        // The weights come first in the list and their size is known, yet the total stays 0: no
        // sum is published until each size query has succeeded.
        EXPECT_EQ(p.total_bytes, 0u);
    }
    EXPECT_TRUE(hub.gets().empty());
    // The check throws if the folder does not exist, so it also shows that the folder is made even
    // when the size queries fail.
    EXPECT_TRUE(fs::is_empty(dest));
}

TEST_F(Download, FileNamesThatLeaveTheFolderAreRefused) {
    const auto p = wait_done(start({{hub.url("w.gguf"), "../w.gguf"}}));
    EXPECT_EQ(p.status.kind, DownloadStatus::Kind::Failed);
    EXPECT_EQ(p.status.error, "../w.gguf: not a plain file name");
    // The name is refused before a request goes out, and nothing is written at the place in the
    // parent folder that it points to.
    EXPECT_TRUE(hub.seen().empty());
    EXPECT_FALSE(fs::exists(dest.parent_path() / "w.gguf.part"));
}

// The hub's own URL may be plain http here; a redirect may only lead to https, never drop to http.
TEST_F(Download, ARedirectToPlainHttpIsNotFollowed) {
    // The target exists and would download without trouble, so the failure can come only from
    // refusing the redirect.
    hub.redirect("moved.gguf", hub.url("w.gguf"));
    const auto p = wait_done(start({{hub.url("moved.gguf"), "w.gguf"}}));
    ASSERT_EQ(p.status.kind, DownloadStatus::Kind::Failed);
    EXPECT_NE(p.status.error.find("http"), std::string::npos) << p.status.error;
    for (const auto& seen : hub.seen()) EXPECT_EQ(seen.path, "moved.gguf") << seen.method;
    EXPECT_FALSE(fs::exists(dest / "w.gguf"));
    EXPECT_FALSE(fs::exists(dest / "w.gguf.part"));
}

TEST(DownloadPlan, CatalogFilesComeFromTheHubProjectorFirst) {
    // The id has to stay in the catalog, as the lookup result is dereferenced directly.
    const auto entry = *catalog::find("gemma-4-E2B-it-Q4_K_M");
    const auto pairs = download::pairs_for(entry);
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{
                            "https://huggingface.co/unsloth/gemma-4-E2B-it-GGUF/resolve/main/mmproj-F16.gguf", "mmproj-F16.gguf"}));
    EXPECT_EQ(pairs[1].second, "gemma-4-E2B-it-Q4_K_M.gguf");
    // Without a projector the list shrinks to the weights alone.
    auto plain = entry;
    plain.mmproj.reset();
    EXPECT_EQ(download::pairs_for(plain, "http://h").size(), 1u);
}

TEST(DownloadRate, WindowNeedsASpanAndGrowingCounts) {
    using Clock = std::chrono::steady_clock;
    const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    download::Inner state;
    // The rate is the bytes over the time between the two counts, which the clock readings before and after each
    // count bracket however long the pause between them really took.
    const auto a0 = Clock::now();
    download::set_done(state, 1000);
    const auto a1 = Clock::now();
    // A single count gives no span of time to divide by, so the rate stays 0.
    EXPECT_EQ(state.bytes_per_sec, 0);
    std::this_thread::sleep_for(400ms);
    const auto b0 = Clock::now();
    download::set_done(state, 5000);
    const auto b1 = Clock::now();
    if (b1 - a0 >= 5s) GTEST_SKIP() << "the machine paused this test past the rate's window";
    // The counts differ by 4000 bytes, so a pause of exactly 0.4 s would give 10000 bytes per
    // second. The longest possible span, a0 to b1, gives the lower bound and the shortest, a1 to
    // b0, the upper one.
    EXPECT_GE(state.bytes_per_sec, 4000 / seconds(b1 - a0));
    EXPECT_LE(state.bytes_per_sec, 4000 / seconds(b0 - a1));
    const double rate = state.bytes_per_sec;
    download::set_done(state, 10);  // a restarted file
    // The drop from 5000 to 10 would make the difference negative. The last rate is kept instead,
    // while the byte count follows at once.
    EXPECT_EQ(state.bytes_per_sec, rate);
    EXPECT_EQ(state.done_bytes, 10u);
}

}  // namespace
}  // namespace plenk::models
