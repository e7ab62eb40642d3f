// Starting child programs: the environment they are given, the state they start in, and their end with this
// program (this test program run again as the parent that is killed).
#include "core/child_process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <expected>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "process_gone.hpp"
#include "temp_dir.hpp"

namespace plenk::child {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using plenk::testing::process_gone;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int wait_status(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}


TEST(ChildEnvironment, WithholdsOurSecretsFromEveryChildAndCredentialsFromThoseThatNeedNone) {
    struct Case {
        const char* name;
        bool from_tool;   // Secrets::Ours
        bool from_server; // Secrets::Any
    };
    for (const Case c : {Case{"PLENK_API_KEY", true, true}, Case{"PLENK_BRIDGE_TOKEN", true, true},
                         Case{"PLENK_BRIDGE_TOKEN_FILE", true, true}, Case{"ANTHROPIC_API_KEY", false, true},
                         Case{"CLAUDE_CODE_OAUTH_TOKEN", false, true}, Case{"AWS_SECRET_ACCESS_KEY", false, true},
                         Case{"github_token", false, true}, Case{"DB_PASSWORD", false, true},
                         Case{"PATH", false, false}, Case{"HOME", false, false}, Case{"LD_LIBRARY_PATH", false, false},
                         Case{"PLENK_LLAMA_SERVER", false, false}}) {
        EXPECT_EQ(withheld(c.name, Secrets::Ours), c.from_tool) << c.name;
        EXPECT_EQ(withheld(c.name, Secrets::Any), c.from_server) << c.name;
    }
    ::setenv("PLENK_API_KEY", "sk-4711", 1);
    ::setenv("PLENK_TEST_SET", "inherited", 1);
    const auto env = environment(Secrets::Ours, {{"PLENK_TEST_SET", "given"}, {"PLENK_BRIDGE_TOKEN", "named"}});
    ::unsetenv("PLENK_API_KEY");
    ::unsetenv("PLENK_TEST_SET");
    const auto has = [&](const std::string& entry) { return std::find(env.begin(), env.end(), entry) != env.end(); };
    EXPECT_FALSE(has("PLENK_API_KEY=sk-4711"));
    EXPECT_FALSE(has("PLENK_TEST_SET=inherited"));
    EXPECT_TRUE(has("PLENK_TEST_SET=given"));
    EXPECT_TRUE(has("PLENK_BRIDGE_TOKEN=named"));  // what the caller gives explicitly is kept
}

TEST(ChildStart, LeadsAGroupWithDefaultSignalsWhateverTheStartingThreadBlocks) {
    // The starting thread blocks SIGTERM and ignores SIGINT; the child still ends by either.
    sigset_t term, before;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, &before);
    struct sigaction ignore {}, old_int {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGINT, &ignore, &old_int);
    for (const int sig : {SIGTERM, SIGINT}) {
        Spec spec;
        spec.program = "/bin/sh";
        spec.args = {"-c", "kill -" + std::to_string(sig) + " $$; exec sleep 30"};
        spec.env = environment(Secrets::Any);
        const auto pid = start(spec);
        ASSERT_TRUE(pid.has_value()) << pid.error();
        EXPECT_EQ(::getpgid(*pid), *pid);
        const int status = wait_status(*pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << sig << " " << status;
    }
    ::sigaction(SIGINT, &old_int, nullptr);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

TEST(ChildStart, GetsItsDescriptorsFolderAndEnvironment) {
    plenk::testing::TempDir dir;
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    Spec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", "pwd; echo \"$GIVEN\"; read line; echo \"$line\"; echo oops >&2"};
    spec.env = {"GIVEN=yes", "PATH=/usr/bin:/bin"};
    spec.cwd = dir.path();
    spec.out = out[1];
    // Standard input and error: /dev/null.
    const auto pid = start(spec);
    ::close(out[1]);
    ASSERT_TRUE(pid.has_value()) << pid.error();
    std::string text;
    char buf[256];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    EXPECT_EQ(text, fs::canonical(dir.path()).string() + "\nyes\n\n");
    EXPECT_TRUE(WIFEXITED(wait_status(*pid)));
}

TEST(ChildStart, ReportsWhyItCouldNotStart) {
    plenk::testing::TempDir dir;
    Spec missing;
    missing.program = dir.path() / "no-such-program";
    Spec no_folder;
    no_folder.program = "/bin/true";
    no_folder.cwd = dir.path() / "no-such-folder";
    for (const Spec& spec : {missing, no_folder}) {
        const auto pid = start(spec);
        ASSERT_FALSE(pid.has_value());
        EXPECT_EQ(pid.error(), ENOENT);
    }
}

// Run again by the test below as the parent: starts a long sleep, tells its process id, and waits to be killed.
void parent_body(const fs::path& note) {
    Spec spec;
    spec.program = "/bin/sleep";
    spec.args = {"300"};
    // From a thread that ends at once: what it started lives as long as this process.
    std::expected<pid_t, int> pid = std::unexpected(0);
    pid_t thread_id = 0;
    std::thread([&] {
        thread_id = ::gettid();
        pid = start(spec);
    }).join();
    if (!pid) std::_Exit(3);
    // The joined thread is gone from the system's list at once or a moment later; the test waits for the note only
    // so long, and a thread that never goes is a failure of its own.
    const fs::path task = "/proc/self/task/" + std::to_string(thread_id);
    for (const auto end = std::chrono::steady_clock::now() + 30s; fs::exists(task);) {
        if (std::chrono::steady_clock::now() > end) std::_Exit(4);
        std::this_thread::sleep_for(10ms);
    }
    std::ofstream(note.string() + ".tmp") << *pid;
    fs::rename(note.string() + ".tmp", note);
    for (;;) ::pause();
}

TEST(ChildStart, EndsWhenTheProgramThatStartedItIsKilled) {
    if (const char* note = std::getenv("PLENK_TEST_CHILD_NOTE")) {
        parent_body(note);
        return;
    }
    plenk::testing::TempDir dir;
    const fs::path note = dir.path() / "child";
    Spec spec;
    spec.program = fs::read_symlink("/proc/self/exe");
    spec.args = {"--gtest_filter=ChildStart.EndsWhenTheProgramThatStartedItIsKilled"};
    spec.env = environment(Secrets::Any, {{"PLENK_TEST_CHILD_NOTE", note.string()}});
    const auto parent = start(spec);
    ASSERT_TRUE(parent.has_value()) << parent.error();
    // Waits for the note while the parent runs, at most a minute (the parent gives up after 30 s itself).
    int status = 0;
    bool ended = false;
    for (const auto end = std::chrono::steady_clock::now() + 60s; !fs::exists(note) && !ended;) {
        ended = ::waitpid(*parent, &status, WNOHANG) == *parent;
        if (!ended && std::chrono::steady_clock::now() > end) break;
        if (!ended) std::this_thread::sleep_for(10ms);
    }
    if (!fs::exists(note)) {
        if (!ended) {
            ::kill(*parent, SIGKILL);
            wait_status(*parent);
        }
        FAIL() << "the parent wrote no note" << (ended ? ", and ended with status " + std::to_string(status) : "");
    }
    const pid_t sleeper = std::stoi(read_text(note));
    EXPECT_FALSE(process_gone(sleeper));  // the starting thread ended long ago
    ::kill(*parent, SIGKILL);
    wait_status(*parent);
    for (int i = 0; i < 3000 && !process_gone(sleeper); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(process_gone(sleeper));
    if (!process_gone(sleeper)) ::kill(sleeper, SIGKILL);
}

}  // namespace
}  // namespace plenk::child
