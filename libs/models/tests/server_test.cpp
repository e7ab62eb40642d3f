#include "plenk_build_paths.hpp"
#include "models/server.hpp"

#include "models/http.hpp"
#include "models/process.hpp"
#include "models/sys.hpp"

#include "fixtures.hpp"
#include "process_gone.hpp"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace plenk::models {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ScopedEnv;
using test::TempDir;
using plenk::testing::process_gone;

const std::string kFake = std::string(PLENK_MODELS_TESTS_DIR) + "/fake-llama-server.py";


using test::read_file;

// Runs the stand-in llama-server; the name of the weights file picks its behaviour.
class FakeServer : public ::testing::Test {
protected:
    // The fixture's members outlive the locals of a test body, so a server held there is destroyed
    // while its folder still exists.
    TempDir dir;
    ScopedEnv exe{"PLENK_LLAMA_SERVER", kFake};

    InstalledModel model(const std::string& mode) {
        test::write_header(dir / (mode + ".gguf"), "llama");
        return store::make(mode, mode, dir / (mode + ".gguf"), std::nullopt);
    }
    // For modes in which the process does start; StartFailures calls LlamaServer::start itself to
    // look at the error. The check is an EXPECT because ASSERT macros need a function that returns
    // void.
    LlamaServer start(const std::string& mode) {
        auto s = LlamaServer::start(model(mode), 4096, KvCacheType::F16);
        EXPECT_TRUE(s) << s.error();
        return std::move(*s);
    }
    // Polls for up to 1200 * 50 ms, a minute, and then returns whatever the state is. A server
    // that never moves on comes back as Starting and fails the caller's check.
    static ServerState wait_not_starting(LlamaServer& s) {
        for (int i = 0; i < 1200; ++i) {
            auto st = s.state();
            if (st.kind != ServerState::Kind::Starting) return st;
            std::this_thread::sleep_for(50ms);
        }
        return s.state();
    }
};

TEST_F(FakeServer, ChildThatExitsFailsWithItsLastLines) {
    auto s = start("exits");
    const ServerState st = wait_not_starting(s);
    ASSERT_EQ(st.kind, ServerState::Kind::Failed);
    EXPECT_TRUE(st.failure.starts_with("llama-server exited (exit status: 3).\n")) << st.failure;
    EXPECT_NE(st.failure.find("error: failed to load model"), std::string::npos);
    // Twelve newlines in all, one of them ending the first sentence, which limits how much of the
    // log goes into the message.
    EXPECT_EQ(std::count(st.failure.begin(), st.failure.end(), '\n'), 12);
    // Asking again must give the same text: the failure is kept until stop() turns the state into
    // Stopped.
    EXPECT_TRUE(s.state().failure == st.failure);
    EXPECT_TRUE(st.debug_text().starts_with("Failed(\"llama-server exited (exit status: 3).\\nout ")) << st.debug_text();
    s.stop();
    EXPECT_EQ(s.state(), ServerState::stopped());
}

TEST_F(FakeServer, ArgumentsReachTheProgram) {
    auto s = start("never-ready");
    std::string expected;
    // The expected text comes from command_line itself, with the port the running server reports.
    // This ties start() to the function whose exact output ServerCommandLine checks.
    for (const auto& a : server::command_line(model("never-ready"), 4096, KvCacheType::F16, {}, s.port()))
        expected += (expected.empty() ? "" : "\n") + a;
    // The stand-in writes them as it starts, however long that takes.
    for (int i = 0; i < 3000 && read_file(dir / "never-ready.gguf.args") != expected; ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(read_file(dir / "never-ready.gguf.args"), expected);
}

// Running out of time is not a failure: wait_ready returns Starting and leaves the child alone. A
// limit of 0 ms must return as well, without waiting for an answer.
TEST_F(FakeServer, ServerThatNeverAnswersStaysStarting) {
    for (const char* mode : {"never-ready", "loading"}) {
        auto s = start(mode);
        EXPECT_EQ(s.wait_ready(0ms), ServerState::starting());
        EXPECT_EQ(s.wait_ready(800ms), ServerState::starting()) << mode;
        // Taken before stop(), so that the check for a vanished process does not depend on what
        // pid() returns afterwards.
        const pid_t pid = *s.pid();
        s.stop();
        EXPECT_EQ(s.state(), ServerState::stopped());
        EXPECT_TRUE(process_gone(pid));
    }
}

TEST_F(FakeServer, ReadyServerKilledFromOutsideFails) {
    auto s = start("ready");
    ASSERT_EQ(s.wait_ready(60s), ServerState::ready());
    EXPECT_EQ(s.base_url(), "http://127.0.0.1:" + std::to_string(s.port()) + "/v1");
    ::kill(*s.pid(), SIGKILL);
    // kill() returns before the death has been noticed, so the state may stay Ready for a while.
    // The loop allows 1500 * 20 ms, half a minute.
    const ServerState st = [&] {
        for (int i = 0; i < 1500; ++i) {
            auto x = s.state();
            if (x.kind != ServerState::Kind::Ready) return x;
            std::this_thread::sleep_for(20ms);
        }
        return s.state();
    }();
    ASSERT_EQ(st.kind, ServerState::Kind::Failed);
    EXPECT_TRUE(st.failure.starts_with("llama-server exited (signal: 9 (SIGKILL)).\n")) << st.failure;
    // Once the child has been reaped the system may give its number to another process, so the
    // server must no longer hand it out.
    EXPECT_FALSE(s.pid());
}

// A child that ignores SIGTERM is killed after the grace period, and so is anything left in its group.
TEST_F(FakeServer, StopEndsTheWholeProcessGroup) {
    for (const char* mode : {"ignores-term", "leaves-child"}) {
        auto s = start(mode);
        const pid_t pid = *s.pid();
        pid_t child = 0;
        if (std::string(mode) == "leaves-child") {
            for (int i = 0; i < 3000 && read_file(dir / "leaves-child.gguf.child").empty(); ++i) std::this_thread::sleep_for(20ms);
            // The loop above waits for content, not just for the file, because std::stoi throws on
            // an empty string.
            child = std::stoi(read_file(dir / "leaves-child.gguf.child"));
        } else {
            // Stopping before this file appears could send SIGTERM to a child that does not ignore
            // it yet; it would end at once and the time check below would fail.
            for (int i = 0; i < 3000 && !fs::exists(dir / "ignores-term.gguf.ready"); ++i) std::this_thread::sleep_for(20ms);
        }
        const auto before = std::chrono::steady_clock::now();
        s.stop();
        // In both modes stop() has to sit out the grace period. Only a lower bound is checked, so
        // a slow machine does not fail the test.
        EXPECT_GE(std::chrono::steady_clock::now() - before, 4900ms) << mode;
        EXPECT_TRUE(process_gone(pid)) << mode;
        if (child) {
            // The server process must be gone as soon as stop() returns, but the process it left
            // behind is not a child of this one and cannot be waited for here, hence the polling.
            for (int i = 0; i < 1500 && !process_gone(child); ++i) std::this_thread::sleep_for(20ms);  // init reaps it
            EXPECT_TRUE(process_gone(child));
        }
        EXPECT_EQ(s.state(), ServerState::stopped());
        // A second stop() must do no harm and leave the state as it is.
        s.stop();
        EXPECT_EQ(s.state(), ServerState::stopped());
    }
}

TEST_F(FakeServer, LogKeepsTheLast400Lines) {
    auto s = start("chatty");
    // Output is collected while the child runs, so the test waits for the last line. The check for
    // an empty tail comes first because element 0 of an empty vector must not be read.
    for (int i = 0; i < 3000 && (s.log_tail(1).empty() || s.log_tail(1)[0] != "line 1000"); ++i) std::this_thread::sleep_for(20ms);
    // Asks for more than is kept: of 1000 lines the last 400 remain, so the first is 1000 - 400 +
    // 1 = 601.
    const auto tail = s.log_tail(500);
    ASSERT_EQ(tail.size(), 400u);
    EXPECT_EQ(tail.front(), "line 601");
    EXPECT_EQ(tail.back(), "line 1000");
    EXPECT_EQ(s.log_tail(2), (std::vector<std::string>{"line 999", "line 1000"}));
}

TEST_F(FakeServer, StartFailures) {
    {
        ScopedEnv none("PLENK_LLAMA_SERVER", (dir / "none").string());
        ScopedEnv path("PATH", "");
        // The search also covers fixed folders such as /usr/local/bin, which these two variables
        // cannot hide. On a machine with llama-server installed there, this part is passed over.
        if (!server::find_llama_server()) {
            auto s = LlamaServer::start(model("x"), 4096, KvCacheType::F16);
            ASSERT_FALSE(s);
            EXPECT_EQ(s.error(), "llama-server was not found. Install llama.cpp (brew install llama.cpp) or set PLENK_LLAMA_SERVER.");
        }
    }
    // The file exists but has no execute permission. The search still picks it, and the refusal to
    // run it must come back from start() as an error, not later as a Failed state.
    std::ofstream(dir / "not-executable") << "#!/bin/sh\n";
    ::chmod((dir / "not-executable").c_str(), 0644);
    ScopedEnv bad("PLENK_LLAMA_SERVER", (dir / "not-executable").string());
    auto s = LlamaServer::start(model("x"), 4096, KvCacheType::F16);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "could not start " + (dir / "not-executable").string() + ": Permission denied (os error 13)");
}

// The server is given what every child gets and nothing more: no credential, whatever its name says, and nothing
// else of the user's.
TEST_F(FakeServer, TheServerIsGivenOnlyWhatEveryChildGets) {
    ScopedEnv ours("PLENK_API_KEY", "sk-plenk-4711");
    ScopedEnv hub("HF_TOKEN", "hf-4712");
    ScopedEnv cloud("AWS_SECRET_ACCESS_KEY", "aws-4713");
    ScopedEnv pat("GITHUB_PAT", "ghp-4714");
    ScopedEnv db("DB_URL", "postgres://u:pw@db/x");
    ScopedEnv lang("LANG", "de_DE.UTF-8");
    ScopedEnv plain("PLENK_TEST_PLAIN", "kept");
    auto s = start("records-end");
    for (int i = 0; i < 3000 && !fs::exists(dir / "records-end.gguf.env"); ++i) std::this_thread::sleep_for(20ms);
    const auto env = nlohmann::json::parse(read_file(dir / "records-end.gguf.env"));
    // DB_URL has nothing in its name that marks a secret, so dropping names that look like
    // credentials would not be enough to pass.
    for (const char* name : {"PLENK_API_KEY", "HF_TOKEN", "AWS_SECRET_ACCESS_KEY", "GITHUB_PAT", "DB_URL"})
        EXPECT_FALSE(env.contains(name)) << name;
    // The prefix alone does not decide: PLENK_TEST_PLAIN is handed on while PLENK_API_KEY is not.
    EXPECT_EQ(env.value("PLENK_TEST_PLAIN", ""), "kept");
    EXPECT_EQ(env.value("LANG", ""), "de_DE.UTF-8");
    EXPECT_TRUE(env.contains("PATH"));
}

// The system ends a child when the thread that started it ends, unless the start takes care: a server
// started by a short-lived thread must run on.
TEST_F(FakeServer, AServerStartedByAThreadThatHasEndedRunsOn) {
    // Declared outside the thread, so that the server object outlives the thread that fills it.
    std::optional<LlamaServer> s;
    pid_t thread_id = 0;
    std::thread([&] {
        thread_id = ::gettid();
        s.emplace(start("ready"));
    }).join();
    // join() can return slightly before the kernel has removed the thread. Only when its entry
    // under /proc is gone is it certain that a signal tied to the thread's end would have been
    // sent, so readiness is checked after that.
    const fs::path task = "/proc/self/task/" + std::to_string(thread_id);
    for (int i = 0; i < 6000 && fs::exists(task); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(fs::exists(task));
    EXPECT_EQ(s->wait_ready(30s), ServerState::ready());
}

TEST(ServerCommandLine, ArgumentsInOrder) {
    const InstalledModel plain{"m", "M", "/w.gguf", std::nullopt, 1, false};
    const InstalledModel vision{"v", "V", "/w.gguf", "/p.gguf", 2, true};
    using Args = std::vector<std::string>;
    // Default options give one slot (-np 1) and no reasoning, and F16 adds no cache type
    // arguments. The next case shows that a slot count of 0 also becomes 1 and that --mmproj
    // appears only with a projector.
    EXPECT_EQ(server::command_line(plain, 8192, KvCacheType::F16, {}, 8081),
              (Args{"-m", "/w.gguf", "--host", "127.0.0.1", "--port", "8081", "-c", "8192", "-np", "1", "-a", "m",
                    "--jinja", "--no-webui", "--reasoning", "off"}));
    EXPECT_EQ(server::command_line(vision, 4096, KvCacheType::Q8_0, {0, true}, 9),
              (Args{"-m", "/w.gguf", "--mmproj", "/p.gguf", "--host", "127.0.0.1", "--port", "9", "-c", "4096", "-np", "1",
                    "-a", "v", "--jinja", "--no-webui", "--reasoning", "on", "-ctk", "q8_0", "-ctv", "q8_0"}));
    const Args q4 = server::command_line(plain, 1, KvCacheType::Q4_0, {3, false}, 1);
    EXPECT_EQ(Args(q4.end() - 4, q4.end()), (Args{"-ctk", "q4_0", "-ctv", "q4_0"}));
    // Index 9 is the value after -np: five pairs, from -m to -np, fill positions 0 to 9.
    EXPECT_EQ(q4[9], "3");
}

TEST(ServerSearch, CandidatesInOrder) {
    ScopedEnv env("PLENK_LLAMA_SERVER", "/nowhere/llama-server");
    // The empty entry and the relative one must be left out, so that the current folder never
    // decides which program runs. Only /a/bin and /b remain, as the last two of nine candidates.
    ScopedEnv path("PATH", "/a/bin::relative/bin:/b");
    const auto list = server::candidates();
    ASSERT_EQ(list.size(), 9u);
    EXPECT_EQ(list[0], "/nowhere/llama-server");
    // The candidates at 1 and 2 depend on where the test program lies, so only parts of their
    // paths are compared.
    EXPECT_EQ(list[1].filename(), "llama-server");
    EXPECT_EQ(list[2].parent_path().filename(), "bin");
    EXPECT_EQ(list[5], "/opt/homebrew/bin/llama-server");
    EXPECT_EQ(list[6], "/usr/local/bin/llama-server");
    EXPECT_EQ(list[7], "/a/bin/llama-server");
    EXPECT_EQ(list[8], "/b/llama-server");

    TempDir dir;
    fs::create_directories(dir / "b");
    std::ofstream(dir / "b" / "llama-server") << "";
    // Hides the PATH set above until the end of the test; the two are undone in reverse order,
    // which brings back the original value. Folder a does not exist, so the search has to go on to
    // b, where an empty file is enough to be found.
    ScopedEnv found_path("PATH", (dir / "a").string() + ":" + (dir / "b").string());
    EXPECT_EQ(server::find_llama_server(), dir / "b" / "llama-server");
}

TEST(ServerSearch, AChosenProgramComesFirstAndTheEnvironmentStaysAsItWas) {
    ScopedEnv env("PLENK_LLAMA_SERVER", "/nowhere/llama-server");
    server::set_preferred("/chosen/llama-server");
    auto list = server::candidates();
    EXPECT_EQ(list[0], "/chosen/llama-server");
    EXPECT_EQ(list[1], "/nowhere/llama-server");
    EXPECT_STREQ(std::getenv("PLENK_LLAMA_SERVER"), "/nowhere/llama-server");
    // A program given with the start comes before both.
    list = server::candidates(fs::path("/given/llama-server"));
    EXPECT_EQ(list[0], "/given/llama-server");
    EXPECT_EQ(list[1], "/chosen/llama-server");
    // The preferred program is held for the whole process, so it has to be cleared here or later
    // tests would search it first.
    server::set_preferred({});
    EXPECT_EQ(server::preferred(), std::nullopt);
    EXPECT_EQ(server::candidates()[0], "/nowhere/llama-server");
}

TEST_F(FakeServer, TheProgramGivenWithTheStartIsTheOneRun) {
    ScopedEnv elsewhere("PLENK_LLAMA_SERVER", (dir / "missing").string());
    auto s = LlamaServer::start_with(model("ready"), 4096, KvCacheType::F16, ServerOptions{.exe = fs::path(kFake)});
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(wait_not_starting(*s).kind, ServerState::Kind::Ready);
}

TEST(ServerState, DebugText) {
    EXPECT_EQ(ServerState::starting().debug_text(), "Starting");
    EXPECT_EQ(ServerState::ready().debug_text(), "Ready");
    EXPECT_EQ(ServerState::stopped().debug_text(), "Stopped");
    EXPECT_EQ(ServerState::failed("a \"b\"\\\n\x01").debug_text(), "Failed(\"a \\\"b\\\"\\\\\\n\\u{1}\")");
}

// The real llama-server, built by the set-up, on the tiny model.
class RealServer : public ::testing::Test {
protected:
    TempDir dir;
    // Optional because the path is known only after SetUp has found the program.
    std::optional<ScopedEnv> exe;

    void SetUp() override {
        // The macro returns from SetUp when it skips or fails, so the two optionals below are
        // dereferenced only when they hold a path. GoogleTest then leaves out the test body too.
        PLENK_REQUIRE_LLAMA_SERVER();
        exe.emplace("PLENK_LLAMA_SERVER", test::llama_server()->string());
        test::write_tiny_model(dir / "tiny.gguf", *test::llama_vocab());
    }
    InstalledModel tiny() { return store::make("tiny", "Tiny", dir / "tiny.gguf", std::nullopt); }
};

// Carries the state between calls of the write callback: pending holds the text after the last
// newline, events the finished data lines without their "data: " prefix.
struct Stream {
    std::string pending;
    std::vector<std::string> events;
};

// Streams one chat completion over server-sent events and returns the data lines.
std::vector<std::string> stream_chat(const std::string& base_url, const std::string& model) {
    auto curl = http::easy();
    const std::string url = base_url + "/chat/completions";
    const std::string body = nlohmann::json{{"model", model},
                                            {"stream", true},
                                            {"max_tokens", 8},
                                            {"messages", {{{"role", "user"}, {"content", "Count the doors."}}}}}
                                 .dump();
    http::Headers headers(curl_slist_append(nullptr, "Content-Type: application/json"));
    Stream s;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    // curl keeps only the pointer to the body, and the header list is not copied either, so both
    // must live until curl_easy_perform returns.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 120L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &s);
    // The plus sign turns the lambda into a plain function pointer, which is needed because
    // curl_easy_setopt takes variadic arguments.
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, +[](char* p, size_t sz, size_t n, void* ud) -> size_t {
        auto* st = static_cast<Stream*>(ud);
        st->pending.append(p, sz * n);
        // Network pieces can end in the middle of a line: "data: {" followed by "}\n" must give
        // the single event "{}". Blank lines between events carry no prefix and are dropped.
        for (std::size_t nl; (nl = st->pending.find('\n')) != std::string::npos;) {
            std::string line = st->pending.substr(0, nl);
            st->pending.erase(0, nl + 1);
            if (line.starts_with("data: ")) st->events.push_back(line.substr(6));
        }
        // Any other number would make curl treat the write as failed and abort the transfer.
        return sz * n;
    });
    EXPECT_EQ(curl_easy_perform(curl.get()), CURLE_OK);
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    EXPECT_EQ(status, 200);
    return s.events;
}

TEST_F(RealServer, StartsReadyStreamsAChatAndStops) {
    auto s = LlamaServer::start(tiny(), 2048, KvCacheType::Q8_0);
    ASSERT_TRUE(s) << s.error();
    const ServerState st = s->wait_ready(120s);
    ASSERT_EQ(st, ServerState::ready()) << st.debug_text() << "\n" << fmt::format("{}", fmt::join(s->log_tail(30), "\n"));

    const auto events = stream_chat(s->base_url(), s->model_id());
    // The closing [DONE] is not JSON, so at least one more event is needed for the parse of the
    // first one to make sense.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.back(), "[DONE]");
    const auto first = nlohmann::json::parse(events.front());
    EXPECT_EQ(first.at("object"), "chat.completion.chunk");
    // The model's id, passed to the program with -a, comes back as the model name in the reply.
    EXPECT_EQ(first.at("model"), "tiny");
    EXPECT_TRUE(first.at("choices").at(0).contains("delta"));

    const pid_t pid = *s->pid();
    s->stop();
    EXPECT_EQ(s->state(), ServerState::stopped());
    EXPECT_TRUE(process_gone(pid));
}

// llama-server exits on an argument it does not know, so reaching Ready shows that the slot count,
// reasoning and cache type arguments are accepted. The tiny model has no projector, so --mmproj is
// not among them.
TEST_F(RealServer, AcceptsEveryOptionWeSend) {
    auto s = LlamaServer::start_with(tiny(), 4096, KvCacheType::Q4_0, ServerOptions{2, true});
    ASSERT_TRUE(s) << s.error();
    const ServerState st = s->wait_ready(120s);
    EXPECT_EQ(st, ServerState::ready()) << st.debug_text();
}

TEST_F(RealServer, ModelThatCannotLoadFails) {
    std::ofstream(dir / "broken.gguf") << "GGUF but not really a model";
    auto s = LlamaServer::start(store::make("broken", "Broken", dir / "broken.gguf", std::nullopt), 2048, KvCacheType::F16);
    // The start itself succeeds, since the process can be launched; the bad weights show up only
    // later, through the state.
    ASSERT_TRUE(s) << s.error();
    const ServerState st = s->wait_ready(60s);
    ASSERT_EQ(st.kind, ServerState::Kind::Failed) << st.debug_text();
    EXPECT_TRUE(st.failure.starts_with("llama-server exited (exit status: ")) << st.failure;
    EXPECT_LE(std::count(st.failure.begin(), st.failure.end(), '\n'), 12);
}

TEST_F(RealServer, DeviceListOfACpuOnlyMachineFallsBackToSystemMemory) {
    const auto out = process::capture(*test::llama_server(), {"--list-devices"}, 30s);
    ASSERT_TRUE(out);
    // The two streams are joined so that it does not matter which one the program writes its list
    // to.
    EXPECT_NE((out->out + out->err).find("Available devices:"), std::string::npos);
    EXPECT_FALSE(sys::memory_info_from_llama(*test::llama_server()));
    const MemoryInfo m = machine_memory();
    EXPECT_EQ(m.allowed, sys::allowed_memory(m.total, ""));
}

TEST_F(RealServer, TinyModelHeaderReadsAndFits) {
    auto shape = ModelShape::from_files(dir / "tiny.gguf", std::nullopt);
    ASSERT_TRUE(shape) << shape.error().text();
    EXPECT_EQ(shape->vocab, 32000u);
    EXPECT_EQ(shape->embedding, 64u);
    // With 2 heads on a width of 64, each head is 32 wide. Two layers, two heads and 32 + 32 for
    // keys and values give 2 * 2 * 64 = 256.
    EXPECT_EQ(shape->kv_full, 2u * 2 * (32 + 32));
    EXPECT_EQ(shape->context_length, 4096u);
    EXPECT_EQ(fit_for(tiny(), 4096, KvCacheType::F16).verdict, FitVerdict::Fits);
}

}  // namespace
}  // namespace plenk::models
