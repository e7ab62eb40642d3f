// Finding and checking the outside agent tools with fake claude and codex programs first in PATH,
// and the bounds on every child run.
#include "plenk_build_paths.hpp"
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/channel.hpp"
#include "process_gone.hpp"
#include "scoped_env.hpp"

namespace plenk::channel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kFakes = PLENK_FAKE_BIN;

class FakeTools : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/plenk-tools-XXXXXX";
    dir = mkdtemp(templ);
    const char* path = std::getenv("PATH");
    old_path = path ? path : "";
    setenv("PATH", (kFakes.string() + ":" + old_path).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path.c_str(), 1);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void script(const fs::path& path, const std::string& body, bool executable = true) {
    std::ofstream(path) << body;
    fs::permissions(path, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
  }
  fs::path dir;
  std::string old_path;
};

TEST_F(FakeTools, SearchFoldersStartWithPathAndHoldEachFolderOnce) {
  setenv("PATH", ("/usr/bin:" + kFakes.string() + ":/usr/bin").c_str(), 1);
  const auto dirs = search_dirs();
  ASSERT_GE(dirs.size(), 3u);
  EXPECT_EQ(dirs[0], "/usr/bin");
  EXPECT_EQ(dirs[1], kFakes);
  EXPECT_EQ(std::count(dirs.begin(), dirs.end(), fs::path("/usr/bin")), 1);
  EXPECT_EQ(dirs.back(), "/usr/local/bin");
}

TEST_F(FakeTools, FindsTheFirstCandidateThatAnswersItsVersion) {
  // Earlier in PATH: a claude that cannot run and one that prints nothing; both are passed over.
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  script(dir / "a" / "claude", "#!/bin/sh\necho 1.0\n", false);
  script(dir / "b" / "claude", "#!/bin/sh\nexit 0\n");
  setenv("PATH", ((dir / "a").string() + ":" + (dir / "b").string() + ":" + kFakes.string()).c_str(), 1);
  EXPECT_EQ(find_exe(Channel::Claude), kFakes / "claude");
  EXPECT_EQ(find_exe(Channel::Codex), kFakes / "codex");
}

// An empty PATH entry (a trailing ":" here) or a relative one does not make the current folder a place a tool is
// taken from: a claude there is never run, not even to ask its version.
TEST_F(FakeTools, NoToolIsTakenFromTheCurrentFolder) {
  const fs::path ran = dir / "ran";
  script(dir / "claude", "#!/bin/sh\ntouch '" + ran.string() + "'\necho 9.9\n");
  const fs::path cwd = fs::current_path();
  fs::current_path(dir);
  for (const char* path : {"/nonexistent:", ":/nonexistent", "/nonexistent::/nonexistent", ".", "./"}) {
    setenv("PATH", path, 1);
    for (const auto& d : search_dirs()) EXPECT_TRUE(d.is_absolute()) << path << ": " << d;
    const auto found = find_exe(Channel::Claude);
    EXPECT_TRUE(!found || found->is_absolute()) << path;
    EXPECT_NE(found, dir / "claude") << path;
  }
  fs::current_path(cwd);
  EXPECT_FALSE(fs::exists(ran));
}

// Each tool is given what it reads of the environment and nothing else: its own sign-in and settings, and the
// variables Codex's configuration names as a provider's key; never this program's secrets, the user's unrelated
// ones, or those that make a shell run code. (The tool here prints its environment.)
TEST_F(FakeTools, EachToolSeesOnlyTheEnvironmentItReads) {
  fs::create_directories(dir / "codex-home");
  std::ofstream(dir / "codex-home" / "config.toml")
      << "model_provider = \"mine\"\n[model_providers.mine]\nbase_url = \"https://llm.example/v1\"\n"
         "env_key = \"MINE_API_KEY\"\n[model_providers.other]\n  env_key='OTHER_KEY'\n";
  const std::string codex_home = (dir / "codex-home").string();
  struct Var {
    const char* name;
    const char* value;
    bool to_claude;
    bool to_codex;
  };
  const Var vars[] = {
      {"PLENK_API_KEY", "sk-plenk-4711", false, false},
      {"PLENK_BRIDGE_TOKEN", "tok-4712", false, false},
      {"GITHUB_PAT", "ghp_4713", false, false},
      {"DB_URL", "postgres://u:pw@db/x", false, false},
      {"ANTHROPIC_API_KEY", "sk-ant-4714", true, false},
      {"CLAUDE_CONFIG_DIR", "/home/e/.claude-work", true, false},
      {"AWS_REGION", "eu-central-1", true, false},
      {"OPENAI_API_KEY", "sk-oai-4715", false, true},
      {"CODEX_HOME", codex_home.c_str(), false, true},
      {"MINE_API_KEY", "sk-mine-4716", false, true},
      {"OTHER_KEY", "sk-other-4717", false, true},
      {"HTTPS_PROXY", "http://proxy:3128", true, true},
      {"LANG", "de_DE.UTF-8", true, true},
      // The limits of Claude Code's shell tool, but never what makes a shell run a file or a function.
      {"BASH_MAX_TIMEOUT_MS", "600000", true, false},
      {"BASH_ENV", "/tmp/planted.sh", false, false},
      {"BASH_FUNC_ls%%", "() { :; }", false, false},
  };
  std::map<Channel, std::string> seen;
  {
    plenk::testing::EnvChanges env;
    for (const Var& v : vars) env.set(v.name, v.value);
    for (const Channel c : {Channel::Claude, Channel::Codex}) {
      auto ran = run(command("/usr/bin/env", c), "", 20s);
      ASSERT_TRUE(ran) << ran.error();
      seen[c] = "\n" + ran->stdout_text;
    }
  }
  for (const Var& v : vars) {
    const std::string entry = "\n" + std::string(v.name) + "=" + v.value + "\n";
    EXPECT_EQ(seen[Channel::Claude].find(entry) != std::string::npos, v.to_claude) << "claude: " << v.name;
    EXPECT_EQ(seen[Channel::Codex].find(entry) != std::string::npos, v.to_codex) << "codex: " << v.name;
  }
}

TEST_F(FakeTools, StatusReadsVersionAndSignIn) {
  const auto claude = status(Channel::Claude);
  EXPECT_EQ(claude.path, (kFakes / "claude").string());
  EXPECT_EQ(claude.version, "2.1.0 (Claude Code)");
  EXPECT_EQ(claude.logged_in, Tri::Yes);
  EXPECT_EQ(claude.account, "Max plan");
  EXPECT_EQ(claude.error, std::nullopt);

  setenv("PLENK_TEST_FAKE_AUTH", R"({"loggedIn":false,"authMethod":"API_KEY"})", 1);
  const auto keyed = status_of(Channel::Claude, kFakes / "claude");
  unsetenv("PLENK_TEST_FAKE_AUTH");
  EXPECT_EQ(keyed.logged_in, Tri::No);
  EXPECT_EQ(keyed.account, "API key (billed per token)");

  const auto codex = status(Channel::Codex);
  EXPECT_EQ(codex.version, "codex-cli 0.58.0");
  EXPECT_EQ(codex.logged_in, Tri::Yes);
  EXPECT_EQ(codex.account, "ChatGPT");
}

TEST_F(FakeTools, StatusOfAFailingToolKeepsItsOutputTail) {
  script(dir / "codex", "#!/bin/sh\necho 'one'; echo 'logged in' >&2; echo 'two' >&2; echo three >&2; exit 1\n");
  const auto st = status_of(Channel::Codex, dir / "codex");
  EXPECT_EQ(st.error, "logged in\ntwo\nthree");
  EXPECT_EQ(st.version, std::nullopt);
  EXPECT_EQ(st.logged_in, Tri::No);  // a failing sign-in check is no, whatever it printed
}

TEST_F(FakeTools, StatusOfAMissingToolRunsNothing) {
  setenv("PATH", dir.c_str(), 1);
  setenv("HOME", dir.c_str(), 1);
  const auto st = status(Channel::Codex);
  EXPECT_EQ(st.path, std::nullopt);
  EXPECT_EQ(st.version, std::nullopt);
  EXPECT_EQ(st.logged_in, Tri::Unknown);
}

TEST_F(FakeTools, ListsModels) {
  const auto claude = models(Channel::Claude, kFakes / "claude").value();
  ASSERT_EQ(claude.size(), 5u);
  EXPECT_EQ(claude[0], (ChannelModel{"", "Default", "Whatever your plan uses by default"}));
  EXPECT_EQ(claude[2].id, "opus");
  const auto codex = models(Channel::Codex, kFakes / "codex").value();
  ASSERT_EQ(codex.size(), 4u);
  EXPECT_EQ(codex[0], (ChannelModel{"", "Default", "The model set in your Codex config"}));
  EXPECT_EQ(codex[1], (ChannelModel{"a", "a", "first"}));
  EXPECT_EQ(codex[2], (ChannelModel{"b", "B", ""}));
  EXPECT_EQ(codex[3].id, "c");

  script(dir / "codex", "#!/bin/sh\necho 'not json'\n");
  const auto bad = models(Channel::Codex, dir / "codex");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("unexpected model list: ")) << bad.error();
}

TEST_F(FakeTools, TestsAModelWithOnePrompt) {
  EXPECT_EQ(test_model(Channel::Claude, kFakes / "claude", "sonnet", dir / "w").value(), "Works · sonnet");
  EXPECT_EQ(test_model(Channel::Codex, kFakes / "codex", "", dir / "w").value(), "Works");
  EXPECT_TRUE(fs::is_directory(dir / "w"));
  script(dir / "codex", "#!/bin/sh\necho 'stream error' >&2\n");
  EXPECT_EQ(test_model(Channel::Codex, dir / "codex", "", dir / "w").error(), "stream error");
  script(dir / "claude", "#!/bin/sh\necho '{\"is_error\":true,\"result\":\"Invalid model\"}'\n");
  EXPECT_EQ(test_model(Channel::Claude, dir / "claude", "x", dir / "w").error(), "Invalid model");
}

// A run that outlives its time-out is killed with everything it started. The shell's child holds the output open far
// longer than anything here waits: a run that waited for the output to end would not come back. The time-out grows
// until the shell has started its child within it, however slowly the machine runs it.
TEST_F(FakeTools, ATimedOutRunIsKilledWithEverythingItStarted) {
  Command cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", "sleep 100000 & echo $! > " + (dir / "pid").string() + "; wait"};
  auto started = [&]() -> pid_t {
    std::ifstream pid_file(dir / "pid");
    pid_t pid = 0;
    return pid_file >> pid ? pid : 0;
  };
  pid_t child = 0;
  for (std::chrono::seconds timeout = 1s; child == 0 && timeout <= 64s; timeout *= 2) {
    SCOPED_TRACE(timeout.count());
    fs::remove(dir / "pid");
    std::atomic<bool> back = false;
    std::expected<Ran, std::string> ran;
    std::thread running([&] {
      ran = run(cmd, "", timeout);
      back = true;
    });
    for (int i = 0; i < 12000 && !back; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(back.load()) << "the run waited for the output of a child it started";
    if (!back && started() > 0) ::kill(started(), SIGKILL);
    running.join();
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error(), fmt::format("timed out after {}s", timeout.count()));
    child = started();
  }
  ASSERT_GT(child, 0);
  for (int i = 0; i < 1500 && !plenk::testing::process_gone(child); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(plenk::testing::process_gone(child));
  if (!plenk::testing::process_gone(child)) ::kill(child, SIGKILL);
}

TEST_F(FakeTools, ARunPassesInputAndCollectsBothStreams) {
  Command cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", "cat; echo err >&2; exit 3"};
  auto ran = run(cmd, "hello", 10s).value();
  EXPECT_EQ(ran.stdout_text, "hello");
  EXPECT_EQ(ran.stderr_text, "err\n");
  EXPECT_FALSE(ran.ok);
  // A child that never reads its input does not take this process down with a broken pipe.
  cmd.args = {"-c", "exec 0<&-; exit 0"};
  EXPECT_TRUE(run(cmd, std::string(4 << 20, 'x'), 10s).value().ok);
  cmd.program = dir / "none";
  EXPECT_FALSE(run(cmd, "", 10s).has_value());
}

}  // namespace
}  // namespace plenk::channel
