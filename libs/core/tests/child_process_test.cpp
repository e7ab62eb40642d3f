// Starting child programs: the environment they are given, the state they start in, and their end with this
// program (this test program run again as the parent that is killed).
#include "core/child_process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <expected>
#include <optional>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "process_gone.hpp"
#include "scoped_env.hpp"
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


// The environment a started child really sees: /usr/bin/env as the child, its output read back.
std::vector<std::string> seen_by_child(const std::vector<std::string>& env) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    Spec spec;
    spec.program = "/usr/bin/env";
    spec.env = env;
    spec.out = out[1];
    const auto pid = start(spec);
    ::close(out[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; pid && (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    if (pid) wait_status(*pid);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Each child gets what every child needs and what it is documented to read; this program's secrets (the agent's
// key, the tool port's token) and the user's unrelated ones never reach it.
TEST(ChildEnvironment, AChildSeesOnlyTheVariablesItIsAllowed) {
    struct Case {
        const char* name;
        const char* value;
        bool to_server;   // nothing beyond what every child gets (llama-server and the small commands)
        bool to_desktop;  // a file dialog or the system launcher
    };
    const Case cases[] = {
        {"PLENK_API_KEY", "sk-plenk-4711", false, false},
        {"PLENK_BRIDGE_TOKEN", "tok-4712", false, false},
        {"PLENK_BRIDGE_TOKEN_FILE", "/run/x/token", false, false},
        {"GITHUB_PAT", "ghp_4713", false, false},
        {"DB_URL", "postgres://u:pw@db/x", false, false},
        {"ANTHROPIC_API_KEY", "sk-ant-4714", false, false},
        {"LD_PRELOAD", "/tmp/evil.so", false, false},
        {"PATH", "/usr/bin:/bin", true, true},
        {"HOME", "/home/estimator", true, true},
        {"LANG", "de_DE.UTF-8", true, true},
        {"LC_NUMERIC", "de_DE.UTF-8", true, true},
        {"XDG_CONFIG_HOME", "/home/estimator/.config", true, true},
        {"TMPDIR", "/var/tmp", true, true},
        {"DISPLAY", ":9", false, true},
        {"WAYLAND_DISPLAY", "wayland-1", false, true},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1/bus", false, true},
        {"GTK_THEME", "Adwaita:dark", false, true},
    };
    std::vector<std::string> to_server, to_desktop, to_tool;
    {
        plenk::testing::EnvChanges env;
        for (const Case& c : cases) env.set(c.name, c.value);
        to_server = seen_by_child(environment());
        to_desktop = seen_by_child(environment(kDesktop));
        to_tool = seen_by_child(environment({{"ANTHROPIC_API_KEY"}, {}}, {{"PLENK_BRIDGE_TOKEN", "given"}}));
    }
    const auto has = [](const std::vector<std::string>& env, const std::string& entry) {
        return std::find(env.begin(), env.end(), entry) != env.end();
    };
    ASSERT_FALSE(to_server.empty());
    for (const Case& c : cases) {
        const std::string entry = std::string(c.name) + "=" + c.value;
        EXPECT_EQ(has(to_server, entry), c.to_server) << c.name;
        EXPECT_EQ(has(to_desktop, entry), c.to_desktop) << c.name;
    }
    // What a child's own list names, and what the caller gives explicitly, is passed; nothing else is.
    EXPECT_TRUE(has(to_tool, "ANTHROPIC_API_KEY=sk-ant-4714"));
    EXPECT_TRUE(has(to_tool, "PLENK_BRIDGE_TOKEN=given"));
    EXPECT_FALSE(has(to_tool, "PLENK_API_KEY=sk-plenk-4711"));
    EXPECT_FALSE(has(to_tool, "GITHUB_PAT=ghp_4713"));
}

// The variables that make a shell run code of their choosing never reach a child, whatever its allow list takes in
// (an outside tool's list allows a prefix such as "BASH_" for its own settings): a bash started by the child with
// BASH_ENV pointing at a script, an exported bash function, or ENV for sh, runs none of it.
TEST(ChildEnvironment, ShellStartUpVariablesNeverReachAChild) {
    plenk::testing::TempDir dir;
    const fs::path ran = dir.path() / "ran";
    const fs::path script = dir.path() / "startup.sh";
    {
        std::ofstream(script) << "echo BASH_ENV >> " << ran.string() << "\n";
    }
    const Allow tool{{"BASH_ENV", "ENV", "BASH_MAX_TIMEOUT_MS"}, {"BASH_", "BASH_FUNC_"}};
    std::vector<std::string> seen;
    {
        plenk::testing::EnvChanges env;
        env.set("BASH_ENV", script.string());
        env.set("ENV", script.string());
        env.set("BASH_FUNC_ls%%", "() { echo BASH_FUNC >> " + ran.string() + "; }");
        env.set("BASH_MAX_TIMEOUT_MS", "60000");
        EXPECT_FALSE(passed("BASH_ENV", tool));
        EXPECT_FALSE(passed("ENV", tool));
        EXPECT_FALSE(passed("BASH_FUNC_ls%%", tool));
        EXPECT_TRUE(passed("BASH_MAX_TIMEOUT_MS", tool));
        seen = seen_by_child(environment(tool));

        Spec spec;
        spec.program = "/bin/bash";
        spec.args = {"-c", "ls / >/dev/null; sh -c true"};
        spec.env = environment(tool);
        auto pid = start(spec);
        ASSERT_TRUE(pid) << pid.error();
        EXPECT_EQ(wait_status(*pid), 0);
    }
    EXPECT_FALSE(fs::exists(ran)) << read_text(ran);
    for (const auto& entry : seen) {
        EXPECT_FALSE(entry.starts_with("BASH_ENV=") || entry.starts_with("ENV=") || entry.starts_with("BASH_FUNC_"))
            << entry;
    }
    EXPECT_NE(std::find(seen.begin(), seen.end(), "BASH_MAX_TIMEOUT_MS=60000"), seen.end());
}

// Programs are searched in PATH's absolute folders only: an empty entry (a leading, doubled or trailing ":") or a
// relative one would let the current folder decide which program runs.
TEST(ChildSearch, EmptyAndRelativePathEntriesAreNotSearched) {
    plenk::testing::TempDir dir;
    fs::create_directories(dir.path() / "bin");
    for (const fs::path& p : {dir.path() / "plenk-probe", dir.path() / "bin" / "plenk-probe"}) {
        std::ofstream(p) << "#!/bin/sh\n";
        fs::permissions(p, fs::perms::owner_all);
    }
    const fs::path cwd = fs::current_path();
    fs::current_path(dir.path());
    const char* old = std::getenv("PATH");
    const std::string saved = old ? old : "";
    for (const char* path : {":/usr/bin", "/usr/bin::/bin", "/usr/bin:", "bin:/usr/bin", ".:/usr/bin"}) {
        ::setenv("PATH", path, 1);
        EXPECT_EQ(find_program("plenk-probe"), std::nullopt) << path;
        for (const auto& folder : path_folders()) EXPECT_TRUE(folder.is_absolute()) << path << ": " << folder;
    }
    ::setenv("PATH", (":" + (dir.path() / "bin").string()).c_str(), 1);
    EXPECT_EQ(find_program("plenk-probe"), dir.path() / "bin" / "plenk-probe");
    ::setenv("PATH", saved.c_str(), 1);
    fs::current_path(cwd);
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
        spec.env = environment();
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
    spec.env = environment({}, {{"PLENK_TEST_CHILD_NOTE", note.string()}});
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
