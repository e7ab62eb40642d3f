// The stored cloud sign-in: its one-line form, a real Secret Service (gnome-keyring-daemon on a private session
// bus that the test starts), the memory-only sign-in when no Secret Service answers, and the legacy file that is
// read once and moved into the keyring but never written.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cloud/token.hpp"
#include "temp_dir.hpp"

using namespace std::chrono_literals;
using namespace plenk::cloud;
namespace fs = std::filesystem;

namespace {

using TempDir = plenk::testing::TempDir;

// The temporary stream closes at the end of its statement, so the whole text is on disk before a
// store reads it. An existing file is replaced, which lets a test put a second text at the same
// path.
void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A file that is missing reads as an empty string, so comparing the result with a non-empty text
// also shows that the file is still there.
std::string contents(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every regular file below `dir` whose bytes contain `needle`.
std::vector<fs::path> files_holding(const fs::path& dir, const std::string& needle) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_regular_file() && contents(it->path()).find(needle) != std::string::npos) out.push_back(it->path());
    }
    return out;
}

// Has every optional name filled in, so a field lost or swapped on the way through the stored form
// breaks the comparison.
const Account kAna{"ana@example.com", "Ana Ortiz", "team-7", "Ortiz Estimating"};

// ---- the stored form -------------------------------------------------------------------------------------------

TEST(StoredForm, IsOneLineWithTheTokenFirstAndAbsentNamesAsNull) {
    // Compared byte for byte: `to_text` builds an ordered JSON object, so the keys keep the order
    // in which they were added.
    EXPECT_EQ(token::to_text("tok", kAna),
              R"({"token":"tok","account":{"email":"ana@example.com","name":"Ana Ortiz","team_id":"team-7",)"
              R"("team_name":"Ortiz Estimating"}})");
    // A quote inside the token has to come out escaped, or the line would no longer parse.
    EXPECT_EQ(token::to_text("t\"k", Account{"e@x", std::nullopt, std::nullopt, std::nullopt}),
              R"({"token":"t\"k","account":{"email":"e@x","name":null,"team_id":null,"team_name":null}})");
    EXPECT_EQ(token::from_text(token::to_text("tok", kAna)), (token::SignIn{"tok", kAna}));
}

TEST(StoredForm, ReadsBackOnlyACompleteSignIn) {
    const token::SignIn bare{"tok", Account{"e@x", std::nullopt, std::nullopt, std::nullopt}};
    // The accepted texts show that null, missing and empty names all read as absent, and that key
    // order and unknown keys don't matter. Each later text breaks one rule: a missing email,
    // account or token, a value of the wrong type, or text that is no JSON object at all.
    const std::pair<const char*, std::optional<token::SignIn>> cases[] = {
        {R"({"token":"tok","account":{"email":"e@x","name":null,"team_id":null,"team_name":null}})", bare},
        {R"({"token":"tok","account":{"email":"e@x"}})", bare},
        {R"({"account":{"email":"e@x","extra":1,"name":""},"token":"tok","version":3})", bare},
        {R"({"token":"tok","account":{"email":"e@x","team_name":"T"}})",
         token::SignIn{"tok", Account{"e@x", std::nullopt, std::nullopt, "T"}}},
        {R"({"token":"tok","account":{"name":"Ana"}})", std::nullopt},
        {R"({"token":"tok"})", std::nullopt},
        {R"({"account":{"email":"e@x"}})", std::nullopt},
        {R"({"token":5,"account":{"email":"e@x"}})", std::nullopt},
        {R"({"token":"tok","account":{"email":"e@x","team_id":7}})", std::nullopt},
        {R"({"token":"tok","account":"e@x"})", std::nullopt},
        {R"(["tok"])", std::nullopt},
        {"token=tok", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(token::from_text(text), want);
    }
}

// ---- without a Secret Service ----------------------------------------------------------------------------------

// A real libsecret store whose session bus does not exist.
class NoSecretService : public ::testing::Test {
protected:
    TempDir tmp;
    // Neither the file nor its folders exist until a test calls `put`, so a store finds no legacy
    // file by default.
    fs::path legacy = tmp.path() / "data" / "Quorbel" / "cloud-token.json";
    // Empty when the variable was not set, which `TearDown` must tell apart from a value to put
    // back.
    std::optional<std::string> old_bus;

    void SetUp() override {
        if (const char* b = std::getenv("DBUS_SESSION_BUS_ADDRESS")) old_bus = b;
        // The variable is pointed at a missing socket, not unset: with it unset, the bus check
        // falls back to the socket in XDG_RUNTIME_DIR and could reach the user's real keyring.
        // Being non-empty, the address passes that check, and the failure comes from libsecret's
        // own attempt to connect.
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (tmp.path() / "no-bus").string()).c_str(), 1);
    }
    void TearDown() override {
        // The environment belongs to the whole process, so later tests would otherwise inherit the
        // dead address.
        if (old_bus) {
            setenv("DBUS_SESSION_BUS_ADDRESS", old_bus->c_str(), 1);
        } else {
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
        }
    }
    // Each call gives a store with nothing in memory over the same legacy path. A store holds a
    // mutex and can't be moved, so it has to be returned straight from the constructor call.
    token::Store store() { return token::Store(token::secret_service(token::kService, token::kAccount), legacy); }
};

// The failed write makes `save` return the error and keep the text in the store's memory, where
// the next `load` looks before it asks the keyring.
TEST_F(NoSecretService, SignInLivesInMemoryForTheRunAndNeverInAFile) {
    token::Store s = store();
    EXPECT_EQ(s.load(), std::nullopt);
    auto saved = s.save("tok-memory-only-7f3e", kAna);
    ASSERT_FALSE(saved);
    EXPECT_FALSE(saved.error().empty());
    EXPECT_EQ(s.load(), (token::SignIn{"tok-memory-only-7f3e", kAna}));
    // The token is unusual enough that finding it in any file under the folder could only mean it
    // was written there.
    EXPECT_TRUE(files_holding(tmp.path(), "tok-memory-only-7f3e").empty());
    EXPECT_FALSE(fs::exists(legacy));

    // Memory is dropped before the keyring is asked to erase, so the unreachable keyring can't
    // keep the sign-in alive.
    s.clear();
    EXPECT_EQ(s.load(), std::nullopt);
}

// `load` offers the file's text to the keyring and deletes the file only if that write succeeds.
// Here it fails, so the file remains the only lasting copy.
TEST_F(NoSecretService, LegacyFileIsUsedAndStaysWhileTheKeyringCannotTakeIt) {
    const std::string text = token::to_text("tok-legacy", kAna);
    put(legacy, text);
    token::Store s = store();
    EXPECT_EQ(s.load(), (token::SignIn{"tok-legacy", kAna}));
    EXPECT_EQ(contents(legacy), text);
    // Signing out takes the old file away even though the keyring cannot be reached.
    s.clear();
    EXPECT_FALSE(fs::exists(legacy));
    // Without the file there is nothing to fall back on: `load` did not keep the legacy sign-in in
    // memory.
    EXPECT_EQ(s.load(), std::nullopt);
}

TEST_F(NoSecretService, ABrokenOrHugeLegacyFileIsNoSignIn) {
    token::Store s = store();
    // Valid JSON without an account, so it is the parse of the sign-in that fails.
    put(legacy, R"({"token":"tok"})");
    EXPECT_EQ(s.load(), std::nullopt);
    // Trailing spaces are legal in JSON, so this text would parse as a sign-in. Its 2 MiB of
    // padding exceeds the 1 MiB limit for a legacy file, which leaves the size as the reason for
    // refusing it.
    put(legacy, token::to_text("tok", kAna) + std::string(2u << 20, ' '));
    EXPECT_EQ(s.load(), std::nullopt);
    EXPECT_TRUE(fs::exists(legacy));
}

TEST(SecretServiceBound, AStoreThatNeverAnswersIsGivenUp) {
    // A session bus socket that takes the connection and then says nothing.
    TempDir tmp;
    const fs::path sock = tmp.path() / "silent-bus";
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Nothing ever accepts. The kernel completes connections into the backlog, so a client
    // connects and then waits for a reply to its handshake that doesn't come.
    ASSERT_EQ(listen(fd, 8), 0);
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + sock.string()).c_str(), 1);

    // The short limit replaces the default of five seconds to keep the test quick, and its number
    // reappears in the error text below.
    auto keyring = token::secret_service(token::kService, token::kAccount, 300ms);
    const auto first = keyring->read();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "the Secret Service did not answer within 300 ms");
    // Later calls end no later (they may share the abandoned connection attempt and fail with it).
    EXPECT_FALSE(keyring->write("secret"));
    // The store takes over the keyring, so `keyring` is null from here on. A timeout counts as a
    // failed write like any other, and the sign-in goes to memory.
    token::Store s(std::move(keyring), tmp.path() / "cloud-token.json");
    EXPECT_FALSE(s.save("tok", kAna));
    EXPECT_EQ(s.load(), (token::SignIn{"tok", kAna}));
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    close(fd);
}

// ---- with a real Secret Service --------------------------------------------------------------------------------

std::string quoted(const std::string& s) {
    // Makes one shell word: inside single quotes only the quote itself is special, so it closes
    // the string, adds an escaped quote and opens it again. For example, a'b becomes 'a'\''b'.
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The name goes into the shell command unquoted, so it must be a plain program name, as in the
// macro below.
bool on_path(const char* program) {
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// The variable is set on the command line of the nested run. Without this check the nested run
// would start another one in turn.
bool in_keyring_session() { return std::getenv("PLENK_TEST_IN_KEYRING_SESSION") != nullptr; }

// Runs the current test again in a new process inside a private session bus with a fresh gnome-keyring-daemon,
// unlocked with a throwaway password; the run must pass.
void run_in_keyring_session() {
    // Suite and test name joined by a dot select exactly this test in the new process.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
    TempDir home;
    // Runs under `sh -c`, where $0 is the test binary and $1 the filter. The daemon takes its
    // password from standard input, and `exec` puts the test in the shell's place so that its exit
    // status is the one reported.
    const std::string script =
        "mkdir -p \"$XDG_RUNTIME_DIR\" && chmod 700 \"$XDG_RUNTIME_DIR\" && "
        "printf 'test-password' | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null 2>&1 && "
        "exec \"$0\" --gtest_filter=\"$1\"";
    // All folders point into the temporary home, so the user's own keyring and data stay out of
    // reach. The link to the binary is resolved here because in the new process /proc/self would
    // name another program. A run that hangs is ended after 60 seconds and fails.
    const std::string cmd = "env -u DBUS_SESSION_BUS_ADDRESS HOME=" + quoted(home.path().string()) +
                            " XDG_RUNTIME_DIR=" + quoted((home.path() / "run").string()) +
                            " XDG_DATA_HOME=" + quoted((home.path() / "data").string()) +
                            " PLENK_TEST_IN_KEYRING_SESSION=1 timeout 60 dbus-run-session -- sh -c " +
                            quoted(script) + " " + quoted(fs::read_symlink("/proc/self/exe").string()) + " " +
                            quoted(filter) + " 2>&1";
    FILE* pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    // The output has been read to its end by now, so the child can't be stuck on a full pipe while
    // this waits for it.
    const int status = pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    // The exit status is also zero when the test was skipped or the filter matched nothing, so the
    // summary must show that one test really passed.
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

// A macro because both the skip and the `return` must leave the test body itself. The outer
// process stops here with the nested run's result; in the nested run the macro does nothing and
// the rest of the test follows.
#define IN_KEYRING_SESSION()                                                                          \
    do {                                                                                              \
        if (!in_keyring_session()) {                                                                  \
            for (const char* program : {"dbus-run-session", "gnome-keyring-daemon", "timeout"}) {     \
                if (!on_path(program)) GTEST_SKIP() << program << " is not installed: no Secret Service"; \
            }                                                                                         \
            run_in_keyring_session();                                                                 \
            return;                                                                                   \
        }                                                                                             \
    } while (false)

TEST(KeyringSession, SignInIsStoredReadBackAndRemovedBySigningOut) {
    IN_KEYRING_SESSION();
    auto item = token::secret_service(token::kService, token::kAccount);
    // Only the call has to succeed; an empty keyring is a success that holds no value.
    ASSERT_TRUE(item->read()) << item->read().error();
    // Same service but another account, to show later that signing out removes one item and not
    // everything of the service.
    auto other = token::secret_service(token::kService, "custom-endpoint");
    ASSERT_TRUE(other->write("sk-custom-endpoint"));

    const fs::path data = std::getenv("XDG_DATA_HOME");
    ASSERT_EQ(token::fallback_path(), data / "Quorbel" / "cloud-token.json");
    // Holds a different token, so the old sign-in can't be mistaken for the one saved next.
    put(*token::fallback_path(), token::to_text("tok-leftover", kAna));

    // The program's own store, as the agent panel uses it. A fresh start finds the leftover file.
    const std::string secret = "tok-in-keyring-91c2d";
    ASSERT_TRUE(token::save(secret, kAna));
    EXPECT_FALSE(fs::exists(*token::fallback_path()));
    // Read through a separate item, past the program's store, so the value must have come from the
    // keyring and not from memory.
    EXPECT_EQ(item->read().value(), token::to_text(secret, kAna));
    EXPECT_EQ(token::load(), (token::SignIn{secret, kAna}));
    // HOME contains the data folder too, so the search covers the legacy file's place.
    EXPECT_TRUE(files_holding(std::getenv("HOME"), secret).empty());

    token::clear();
    EXPECT_EQ(token::load(), std::nullopt);
    EXPECT_EQ(item->read().value(), std::nullopt);
    EXPECT_EQ(other->read().value(), "sk-custom-endpoint");
    token::clear();  // nothing stored: still quiet
    EXPECT_EQ(token::load(), std::nullopt);
}

TEST(KeyringSession, LegacyFileMovesIntoTheKeyringOnlyWhenTheItemIsMissing) {
    IN_KEYRING_SESSION();
    TempDir tmp;
    const fs::path legacy = tmp.path() / "cloud-token.json";
    // Each call stands for a new start of the program: a store with empty memory over the same
    // keyring item and file.
    auto make = [&] { return token::Store(token::secret_service(token::kService, token::kAccount), legacy); };
    auto item = token::secret_service(token::kService, token::kAccount);
    const std::string text = token::to_text("tok-from-file", kAna);

    put(legacy, text);
    EXPECT_EQ(make().load(), (token::SignIn{"tok-from-file", kAna}));
    // The file's text is moved over as it was, not parsed and written anew.
    EXPECT_EQ(item->read().value(), text);
    EXPECT_FALSE(fs::exists(legacy));
    // The file is gone by now, so this answer comes from the keyring.
    EXPECT_EQ(make().load(), (token::SignIn{"tok-from-file", kAna}));

    // An unreadable item wins over a valid file: nothing is signed in and the file is left alone.
    for (const char* broken : {"not json", R"({"token":"t","account":{"name":"no email"}})"}) {
        SCOPED_TRACE(broken);
        // Replaces the item under the same service and account. The first text is no JSON; the
        // second is, but its account lacks the email.
        ASSERT_TRUE(item->write(broken));
        put(legacy, text);
        EXPECT_EQ(make().load(), std::nullopt);
        EXPECT_EQ(contents(legacy), text);
    }
    // The file from the last pass is still there. With the item gone, the keyring reads as empty
    // and `load` turns to the file again.
    ASSERT_TRUE(item->erase());
    EXPECT_EQ(make().load(), (token::SignIn{"tok-from-file", kAna}));
}

}  // namespace
