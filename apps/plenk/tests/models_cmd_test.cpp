// plenk models and plenk agent with a local model: the program as a child process over a models
// folder made by the test, and the llama-server built by the set-up.
#include "plenk_build_paths.hpp"
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <thread>

#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "models/catalog.hpp"
#include "models/fit.hpp"
#include "models/store.hpp"
#include "models/tests/fixtures.hpp"
#include "mcp_child.hpp"
#include "process_gone.hpp"
#include "run_plenk.hpp"

namespace plenk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How much memory is free changes from one moment to the next.
std::string without_free_memory(const std::string& text) {
    static const std::regex free_now("[0-9.]+ GB free now");
    return std::regex_replace(text, free_now, "_ GB free now");
}

class ModelsCmd : public ::testing::Test {
protected:
    TempDir data;
    fs::path models = data.path() / "Quorbel" / "models";

    RunOptions options() const {
        RunOptions o;
        o.env["XDG_DATA_HOME"] = data.path().string();
        o.env["PLENK_BASE_URL"] = std::nullopt;
        o.env["PLENK_MODEL"] = std::nullopt;
        o.timeout_seconds = 600;  // only catches a hang: far above an honest run on a loaded machine
        return o;
    }
};

TEST_F(ModelsCmd, ListWithoutModelsPrintsNothing) {
    Outcome r = run_plenk({"models", "list"}, options());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

TEST_F(ModelsCmd, ListShowsEachInstalledModelWithSizeVisionAndFit) {
    fs::create_directories(models / "seer");
    models::test::write_sized_model(models / "big.gguf", 20'000'000'000);
    models::test::write_sized_model(models / "seer" / "seer-weights.gguf", 2'000'000'000);
    models::test::write_header(models / "seer" / "mmproj-seer.gguf", "clip");

    Outcome r = run_plenk({"models", "list", "--context", "8192"}, options());
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    // Vision models first.
    const std::string seer = fmt::format("{:<34} {:>6} GB  vision=true   ", "seer", "1.9");
    const std::string big_head = fmt::format("{:<34} {:>6} GB  vision=false  ", "big", "18.6");
    EXPECT_EQ(lines[0].substr(0, seer.size()), seer);
    EXPECT_EQ(lines[1].substr(0, big_head.size()), big_head);
    auto big = models::store::make("big", "big", models / "big.gguf", std::nullopt);
    EXPECT_EQ(without_free_memory(lines[1].substr(big_head.size())),
              without_free_memory(models::fit_for(big, 8192, models::KvCacheType::Q8_0).summary()));
}

TEST_F(ModelsCmd, CatalogPrintsFiveEntriesInGigabytes) {
    Outcome r = run_plenk({"models", "catalog", "--context", "8192"}, options());
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = lines_of(r.out);
    auto catalog = models::catalog::builtin();
    ASSERT_EQ(lines.size(), 5u);
    for (std::size_t i = 0; i < catalog.size(); ++i) {
        const auto& e = catalog[i];
        std::string head = fmt::format("{:<34} {:>6.1f} GB  ", e.id, static_cast<double>(e.size_bytes) / 1e9);
        EXPECT_EQ(lines[i].substr(0, head.size()), head);
        EXPECT_EQ(without_free_memory(lines[i].substr(head.size())),
                  without_free_memory(models::fit_for_catalog(e, 8192).summary()));
    }
}

TEST_F(ModelsCmd, AgentWithAnUnknownLocalModelStartsNothing) {
    for (const char* model : {"local:nope", "local:"}) {
        Outcome r = run_plenk({"agent", "plan.pdf", "hi", "--model", model}, options());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, fmt::format("plenk: no installed model '{}' (see `plenk models list`)\n",
                                     std::string(model).substr(6)));
    }
}

using plenk::testing::processes_mentioning;

// Reading /proc while processes come and go: a process that ends between the opening of its file and the read is
// skipped, never thrown for (a C++ file stream throws for that read), and one that stays is found every time.
TEST(ProcessScan, ProcessesThatEndWhileReadAreSkippedAndOneThatStaysIsFound) {
    // The read itself: the file opened, its process ended and reaped, then read.
    const pid_t ended = ::fork();
    if (ended == 0) {
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(ended, 0);
    const int fd = ::open(("/proc/" + std::to_string(ended) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ::kill(ended, SIGKILL);
    ::waitpid(ended, nullptr, 0);
    EXPECT_EQ(plenk::testing::read_rest(fd), std::nullopt);
    ::close(fd);

    // The whole scan, over and over, while short-lived processes that mention the text start and end beside it. The
    // one that stays never forks (a child of its, until it runs its own program, would show the same command line).
    const std::string mark = "plenk-scan-" + std::to_string(::getpid());
    auto spawn = [](std::vector<std::string> args) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        return ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
    };
    struct Scene {
        pid_t stays = -1;
        std::atomic<bool> scanning = true;
        std::atomic<int> came_and_went = 0;
        std::thread churn;
        ~Scene() {
            scanning = false;
            if (churn.joinable()) churn.join();
            if (stays > 0) {
                ::kill(stays, SIGKILL);
                ::waitpid(stays, nullptr, 0);
            }
        }
    } scene;
    scene.stays = spawn({"/usr/bin/python3", "-c", "import time; time.sleep(100000)", mark + "-stays"});
    ASSERT_GT(scene.stays, 0);
    // Its command line is there once the system has set its program up.
    for (int i = 0; i < 3000 && processes_mentioning(mark + "-stays").empty(); ++i) std::this_thread::sleep_for(10ms);
    scene.churn = std::thread([&] {
        while (scene.scanning) {
            const pid_t brief = spawn({"/bin/sh", "-c", "exit 0", mark + "-comes-and-goes"});
            if (brief > 0) ::waitpid(brief, nullptr, 0);
            ++scene.came_and_went;
        }
    });
    for (int scan = 0; scan < 200; ++scan) {
        std::vector<std::string> found;
        EXPECT_NO_THROW(found = processes_mentioning(mark + "-stays"));
        EXPECT_EQ(found.size(), 1u) << scan << ": " << ::testing::PrintToString(found);
        if (found.size() != 1) break;
        EXPECT_TRUE(found[0].starts_with(std::to_string(scene.stays) + ": ")) << found[0];
        EXPECT_NO_THROW((void)processes_mentioning(mark + "-comes"));
    }
    scene.scanning = false;
    scene.churn.join();
    EXPECT_GT(scene.came_and_went.load(), 0);
}

TEST_F(ModelsCmd, AgentOnALocalModelStartsTheServerStreamsAndStopsIt) {
    PLENK_REQUIRE_LLAMA_SERVER();
    fs::create_directories(models);
    models::test::write_tiny_model(models / "tiny.gguf", *models::test::llama_vocab());
    TempDir work;
    fs::path pdf = copy_fixture("drawing-set.pdf", work.path());
    // The real server, on one thread: threads that wait for each other by spinning crawl on a machine busy with
    // other work. The tiny model's reply is two tokens.
    const fs::path wrapper = data / "llama-server";
    write_file(wrapper, "#!/bin/sh\nexec '" + models::test::llama_server()->string() + "' \"$@\" -t 1\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    RunOptions o = options();
    o.env["PLENK_LLAMA_SERVER"] = wrapper.string();
    o.timeout_seconds = 1200;  // two runs, each with a server to load: only catches a hang
    // A server left behind by a failed run is ended here.
    struct Reaper {
        std::string mention;
        ~Reaper() {
            for (const auto& p : processes_mentioning(mention)) ::kill(std::stoi(p.substr(0, p.find(':'))), SIGKILL);
        }
    } reaper{models.string()};

    Outcome r = run_plenk({"agent", pdf.string(), "hello", "--model", "local:tiny", "--context", "16384"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.rfind("loading tiny…\n", 0), 0u) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n(1 steps)\n")) << r.err;
    EXPECT_EQ(r.out, " Hello world");  // the tiny model's reply, streamed
    EXPECT_EQ(processes_mentioning(models.string()), std::vector<std::string>{});

    // A drawing that does not open is reported after the server was started, and the server is stopped.
    Outcome missing = run_plenk({"agent", (work / "missing.pdf").string(), "hello", "--model", "local:tiny"}, o);
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("loading tiny…\nplenk: pdfium: "), std::string::npos) << missing.err;
    EXPECT_EQ(processes_mentioning(models.string()), std::vector<std::string>{});
}


// However plenk ends while its local server loads (Ctrl+C, SIGTERM, kill -9), the server ends with it; the
// first two stop it the orderly way and end plenk with the signal's own status. The stand-in server notes its
// process id and the signal that ends it, and it is given no key or token of plenk's environment.
TEST_F(ModelsCmd, AgentEndedBySignalTakesItsLocalServerAlong) {
    fs::create_directories(models);
    const fs::path weights = models / "records-end.gguf";
    models::test::write_header(weights, "llama");
    TempDir work;
    const fs::path pdf = copy_fixture("drawing-set.pdf", work.path());
    std::map<std::string, std::optional<std::string>> env = options().env;
    env["PLENK_LLAMA_SERVER"] = std::string(PLENK_MODELS_TESTS_DIR) + "/fake-llama-server.py";
    env["PLENK_API_KEY"] = "sk-plenk-4711";
    env["PLENK_BRIDGE_TOKEN"] = "bridge-4712";
    env["HF_TOKEN"] = "hf-4713";
    // What the test program was given does not decide what plenk does with the signals.
    struct sigaction dfl {}, old_int {}, old_term {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGINT, &dfl, &old_int);
    ::sigaction(SIGTERM, &dfl, &old_term);
    for (const int sig : {SIGINT, SIGTERM, SIGKILL}) {
        SCOPED_TRACE(strsignal(sig));
        for (const char* left : {".pid", ".ended", ".env"}) fs::remove(weights.string() + left);
        McpChild plenk(PLENK_CLI_PATH, {"agent", pdf.string(), "hello", "--model", "local:records-end"}, env);
        const fs::path noted = weights.string() + ".pid";
        for (int i = 0; i < 6000 && !fs::exists(noted); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(fs::exists(noted)) << plenk.err();
        const pid_t server = std::stoi(read_file(noted));
        const std::string server_env = read_file(weights.string() + ".env");
        for (const char* secret : {"sk-plenk-4711", "bridge-4712", "hf-4713"})
            EXPECT_EQ(server_env.find(secret), std::string::npos) << secret;

        ::kill(plenk.pid(), sig);
        EXPECT_EQ(plenk.finish(), 128 + sig) << plenk.err();
        for (int i = 0; i < 3000 && !plenk::testing::process_gone(server); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(plenk::testing::process_gone(server)) << "llama-server outlived plenk";
        if (!plenk::testing::process_gone(server)) ::kill(server, SIGKILL);
        if (sig != SIGKILL) {
            const fs::path ended = weights.string() + ".ended";
            ASSERT_TRUE(fs::exists(ended)) << "llama-server was not stopped the orderly way";
            EXPECT_EQ(read_file(ended), "SIGTERM");
        }
    }
    ::sigaction(SIGINT, &old_int, nullptr);
    ::sigaction(SIGTERM, &old_term, nullptr);
}

// A local server that ends while it loads: its last output lines are shown each on a line of its own, as it wrote
// them (never run together with escaped line breaks), and then the failure, once.
TEST_F(ModelsCmd, AgentWhoseLocalServerFailsShowsTheServersLastLinesAsLines) {
    fs::create_directories(models);
    models::test::write_header(models / "exits.gguf", "llama");
    TempDir work;
    const fs::path pdf = copy_fixture("drawing-set.pdf", work.path());
    RunOptions o = options();
    o.env["PLENK_LLAMA_SERVER"] = std::string(PLENK_MODELS_TESTS_DIR) + "/fake-llama-server.py";
    Outcome r = run_plenk({"agent", pdf.string(), "hello", "--model", "local:exits"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.find("\\n"), std::string::npos) << r.err;
    const auto lines = lines_of(r.err);
    ASSERT_GE(lines.size(), 4u) << r.err;
    EXPECT_EQ(lines.front(), "loading exits…");
    EXPECT_EQ(lines.back(), "plenk: llama-server failed: llama-server exited (exit status: 3).") << r.err;
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with("llama-server: ")) << r.err;
    EXPECT_NE(std::find(lines.begin(), lines.end(), "llama-server: out 20"), lines.end()) << r.err;
    EXPECT_NE(std::find(lines.begin(), lines.end(), "llama-server: error: failed to load model"), lines.end()) << r.err;
}

TEST_F(ModelsCmd, AgentWithoutALlamaServerSaysHowToGetOne) {
    fs::create_directories(models);
    models::test::write_sized_model(models / "tiny.gguf", 1000);
    RunOptions o = options();
    o.env["PLENK_LLAMA_SERVER"] = std::nullopt;
    o.env["PATH"] = "/nonexistent";
    Outcome r = run_plenk({"agent", "plan.pdf", "hi", "--model", "local:tiny"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "plenk: llama-server was not found. Install llama.cpp (brew install llama.cpp) or set "
                     "PLENK_LLAMA_SERVER.\n");
}

}  // namespace
}  // namespace plenk::test
