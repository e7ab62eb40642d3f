// The bridge relay run as the real program against a small tool port on the loopback address.
#include <gtest/gtest.h>

#include <atomic>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>
#include <cstdio>
#include <optional>

#include "child.hpp"
#include "x11_probe.hpp"

using namespace std::chrono_literals;
using plenk::test::Child;
using plenk::test::ChildSpec;

namespace {

using plenk::test::x11::kQuorbel;

// A tool port stand-in: listens on 127.0.0.1, accepts one connection and hands it to `serve`.
class Port {
public:
    // Binds to port 0 (the zeroed `sin_port`), so the kernel picks a free port, which getsockname
    // reads back for `address()`. The socket is already listening when the constructor returns, so
    // a relay started straight away is queued even if the thread has not reached accept yet.
    explicit Port(std::function<void(int)> serve) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 1);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // The thread uses `this`, so the object must stay where it is until the thread has been
        // joined.
        thread_ = std::thread([this, serve = std::move(serve)] {
            // Negative once the listening socket has been shut down: the thread then ends without
            // calling `serve`.
            int c = accept(fd_, nullptr, nullptr);
            if (c >= 0) {
                serve(c);
                close(c);
            }
        });
    }
    // The shutdown wakes an accept that is still blocked, which closing the descriptor alone would
    // not do. If a connection is being served, the join waits until `serve` returns, so `serve`
    // must come to an end by itself.
    ~Port() {
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        if (thread_.joinable()) thread_.join();
    }
    // Waits until the connection taken has been served (no other is taken from now on): what `serve` recorded
    // may then be read.
    void served() {
        // Shuts down only the listening socket; a connection already accepted goes on to its end.
        // The join orders the thread's writes before the caller's reads, and leaves the thread
        // unjoinable, so the destructor skips its own join.
        shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// Returns only when the peer has closed or half-closed its side, or on an error; what came before
// is kept in both cases.
std::string read_to_end(int fd) {
    std::string out;
    char buf[1024];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// Reads byte by byte so that nothing after the newline is taken from the next call. The newline is
// kept, so a blank line is "\n" and an empty result means the connection ended before any byte.
std::string read_line(int fd) {
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1) {
        line.push_back(c);
        if (c == '\n') break;
    }
    return line;
}

// MSG_NOSIGNAL turns a peer that has gone into an ignored error; otherwise SIGPIPE would end the
// whole test program.
void send_all(int fd, const std::string& s) { (void)!send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

// Reads one line from `fd` within `limit`; empty when nothing complete arrived.
std::string line_within(int fd, std::chrono::milliseconds limit) {
    std::string line;
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        // Waits in slices of 50 ms so the time limit is looked at again even when nothing arrives.
        if (poll(&p, 1, 50) <= 0) continue;
        char c;
        // The stream ended in the middle of a line: the part read so far is dropped and the result
        // is empty.
        if (read(fd, &c, 1) != 1) break;
        line.push_back(c);
        if (c == '\n') return line;
    }
    return {};
}

ChildSpec bridge(const std::string& address, std::optional<std::string> token) {
    ChildSpec spec;
    spec.argv = {kQuorbel, "--mcp-bridge"};
    // An empty address leaves the argument out altogether instead of passing an empty one.
    if (!address.empty()) spec.argv.push_back(address);
    spec.env = {{"PLENK_BRIDGE_TOKEN", token}, {"DISPLAY", std::nullopt}};
    return spec;
}

class BridgeRelay : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test's body from running.
        if (kQuorbel.empty()) GTEST_SKIP() << "the desktop program is not built (PLENK_BUILD_GUI=OFF)";
    }
};

TEST_F(BridgeRelay, SendsTheTokenLineThenCopiesBothWaysUntilThePortCloses) {
    // Declared before the port so that it outlives the thread that writes to it.
    std::string received;
    Port port([&](int c) {
        received = read_to_end(c);  // ends when the relay half-closes after its standard input ended
        send_all(c, "{\"id\":1,\"result\":{}}\nnot json at all\n");
    });
    Child relay(bridge(port.address(), "tok-123"));
    relay.write_stdin("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\nplain text, no JSON\n");
    // The port reads to the end before it answers, so without this close the relay and the port
    // would wait for each other.
    relay.close_stdin();
    EXPECT_EQ(relay.read_stdout(), "{\"id\":1,\"result\":{}}\nnot json at all\n");
    EXPECT_EQ(relay.wait(10s), 0);
    port.served();
    EXPECT_EQ(received, "tok-123\n{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\nplain text, no JSON\n");
}

TEST_F(BridgeRelay, PassesEachAnswerOnWhileStandardInputStaysOpen) {
    Port port([](int c) {
        EXPECT_EQ(read_line(c), "secret\n");
        // The line keeps its newline, so "first\n" is answered with "ok first\n", a complete line
        // again. The loop ends when the relay closes its side and `read_line` returns nothing.
        for (std::string line = read_line(c); !line.empty(); line = read_line(c)) send_all(c, "ok " + line);
    });
    Child relay(bridge(port.address(), "secret"));
    // The second request is written only after the first answer was awaited: a relay that held
    // answers back until its input ended would fail here after 5 s.
    for (std::string req : {"first\n", "second\n"}) {
        relay.write_stdin(req);
        EXPECT_EQ(line_within(relay.stdout_fd(), 5s), "ok " + req);
    }
    relay.close_stdin();
    EXPECT_EQ(relay.read_stdout(), "");
    EXPECT_EQ(relay.wait(10s), 0);
}

TEST_F(BridgeRelay, WithoutATokenSendsAnEmptyLineAndEndsWhenThePortHangsUp) {
    std::string first;
    Port port([&](int c) { first = read_line(c); });  // a wrong token: the port drops the connection
    Child relay(bridge(port.address(), std::nullopt));
    EXPECT_EQ(relay.read_stdout(), "");
    // Standard input has not been closed at this point, so it is the port's hanging up that must
    // end the relay.
    EXPECT_EQ(relay.wait(10s), 0);
    port.served();
    EXPECT_EQ(first, "\n");
}

TEST_F(BridgeRelay, TakesTheTokenFromItsFileBeforeTheEnvironment) {
    plenk::test::TempDir tmp;
    const auto file = tmp.path() / "token";
    {
        FILE* f = std::fopen(file.c_str(), "w");
        std::fputs("from-file\r\nsecond line\n", f);
        std::fclose(f);
    }
    struct Case {
        std::optional<std::string> file;
        std::optional<std::string> env;
        std::string expected;
    };
    // In turn: only the file's first line counts, without its carriage return; a missing file
    // falls back to the environment; with neither, the token line is empty.
    const std::vector<Case> cases = {
        {file.string(), "from-env", "from-file\n"},
        {(tmp.path() / "missing").string(), "from-env", "from-env\n"},
        {(tmp.path() / "missing").string(), std::nullopt, "\n"},
    };
    for (const auto& c : cases) {
        std::string first;
        {
            Port port([&](int conn) { first = read_line(conn); });
            ChildSpec spec = bridge(port.address(), c.env);
            spec.env.emplace_back("PLENK_BRIDGE_TOKEN_FILE", c.file);
            Child relay(spec);
            relay.close_stdin();
            EXPECT_EQ(relay.wait(10s), 0);
        }
        // The port's destructor at the end of the block has joined its thread, so `first` can be
        // read without `served()`.
        EXPECT_EQ(first, c.expected);
    }
}

TEST_F(BridgeRelay, ReportsAnAddressWhereNothingListens) {
    // A port that was free a moment ago.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    const std::string closed = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

    // The empty address runs the relay with no address argument, and the message then ends right
    // after "on ".
    for (const std::string& address : {closed, std::string(), std::string("no-port-here"), std::string(":")}) {
        SCOPED_TRACE(address);
        Child relay(bridge(address, "tok"));
        EXPECT_EQ(relay.read_stderr(), "plenk bridge: Quorbel is not listening on " + address + "\n");
        EXPECT_EQ(relay.read_stdout(), "");
        EXPECT_EQ(relay.wait(10s), 1);
    }
}

TEST_F(BridgeRelay, GivesUpOnAListenerThatNeverAccepts) {
    // A listener with a queue of one that never accepts: once the queue is full, further connections wait for
    // the handshake with no end.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    std::vector<int> queued;
    for (int i = 0; i < 16; ++i) {
        // Non-blocking, so that connecting to a full queue returns at once and the poll below can
        // tell: a socket not writable within 200 ms is still waiting for its handshake.
        int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        queued.push_back(c);
        if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) continue;
        pollfd p{c, POLLOUT, 0};
        if (poll(&p, 1, 200) == 0) break;  // this one waits: the queue is full
    }
    const std::string address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    Child relay(bridge(address, "tok"));
    EXPECT_EQ(relay.read_stderr(), "plenk bridge: Quorbel is not listening on " + address + "\n");
    EXPECT_EQ(relay.wait(30s), 1);
    for (int c : queued) close(c);
    close(listener);
}

TEST_F(BridgeRelay, APortNumberOutOfRangeIsNoAddress) {
    // 65536 more than a listening port must not wrap round to it.
    std::atomic<bool> reached{false};
    Port port([&](int) { reached = true; });
    const std::string address = port.address();
    const auto colon = address.rfind(':');
    // For example, port 40000 becomes 105536, which cut to 16 bits is 40000 again.
    const std::string wrapped =
        address.substr(0, colon + 1) + std::to_string(std::stoi(address.substr(colon + 1)) + 65536);
    Child relay(bridge(wrapped, "tok"));
    EXPECT_EQ(relay.read_stderr(), "plenk bridge: Quorbel is not listening on " + wrapped + "\n");
    EXPECT_EQ(relay.wait(10s), 1);
    EXPECT_FALSE(reached);
}

}  // namespace

namespace {

TEST(StartUp, WithoutADisplayReportsTheWindowFailureAndEndsWithStatusOne) {
    if (kQuorbel.empty()) GTEST_SKIP() << "the desktop program is not built (PLENK_BUILD_GUI=OFF)";
    plenk::test::TempDir tmp;
    ChildSpec spec;
    spec.argv = {kQuorbel};
    // The data directory is the temporary one, where the last check looks for settings.json, and
    // the session bus address names a socket that does not exist.
    spec.env = {{"DISPLAY", std::nullopt},
                {"WAYLAND_DISPLAY", std::nullopt},
                {"XDG_DATA_HOME", tmp.path().string()},
                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp.path() / "no-bus").string()}};
    spec.pipe_stdin = false;
    Child app(spec);
    const std::string err = app.read_stderr();
    EXPECT_EQ(app.wait(20s), 1);
    // Searched for within the output, since libraries may write lines of their own to standard
    // error.
    EXPECT_NE(err.find("quorbel: could not open a window"), std::string::npos) << err;
    // The state was never built, so nothing was saved either.
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "Quorbel" / "settings.json"));
}

}  // namespace
