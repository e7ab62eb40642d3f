// The bridge relay started with its standard output closed (as `>&-` leaves it): the connection to the tool port
// must not become its standard output, or every reply of the port would be sent back to the port.
#include "plenk_build_paths.hpp"
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Everything the peer sends until it closes the connection.
std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// A bridge relay started on a tool port of the test's own, connected and past its token.
struct Bridge {
  pid_t pid = -1;
  int listener = -1;
  int conn = -1;
  int in = -1;  // the relay's standard input
  std::string token;

  // With `close_stdout`, the relay starts with its standard output closed; the file-size signal is left at its
  // default either way, as a shell leaves it.
  explicit Bridge(bool close_stdout) {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    const std::string address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return;
    std::vector<std::string> args{PLENK_QUORBEL_PATH, "--mcp-bridge", address};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid = ::fork();
    if (pid == 0) {
      ::dup2(pipe[0], 0);
      if (close_stdout) ::close(1);
      ::signal(SIGXFSZ, SIG_DFL);
      ::setenv("PLENK_BRIDGE_TOKEN", "tok", 1);
      ::alarm(60);  // a bridge that hangs fails the test instead
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(pipe[0]);
    in = pipe[1];
    if (pid < 0) return;
    conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    char c = 0;
    while (conn >= 0 && ::read(conn, &c, 1) == 1 && c != '\n') token += c;
  }
  // Ends the connection and waits for the relay; its exit status.
  int finish() {
    if (conn >= 0) ::shutdown(conn, SHUT_WR);
    if (conn >= 0) (void)read_to_end(conn);
    int status = 0;
    while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
    return status;
  }
  ~Bridge() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      finish();
    }
    for (int fd : {in, conn, listener})
      if (fd >= 0) ::close(fd);
  }
};

TEST(BridgeStreams, AClosedStandardOutputIsNotTheConnection) {
  Bridge bridge(true);
  ASSERT_GE(bridge.conn, 0);
  EXPECT_EQ(bridge.token, "tok");
  // A reply of the port, then the end of the connection: the bridge copies the reply to its standard output and
  // ends. Whatever comes back here after the token was written into the connection by mistake.
  const std::string reply = R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n";
  ASSERT_EQ(::write(bridge.conn, reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
  ::shutdown(bridge.conn, SHUT_WR);
  EXPECT_EQ(read_to_end(bridge.conn), "");
  const int status = bridge.finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The desktop program ignores the signal of a file-size limit (ulimit -f) from its start, in either mode, so that a
// write past the limit fails and is reported like a full disk instead of ending the program with unsaved work.
TEST(BridgeStreams, TheProgramIgnoresTheFileSizeSignal) {
  Bridge bridge(false);
  ASSERT_GE(bridge.conn, 0);
  EXPECT_EQ(bridge.token, "tok");
  // The relay waits for the port now: what its process ignores is read from the system.
  std::ifstream status_file("/proc/" + std::to_string(bridge.pid) + "/status");
  unsigned long long ignored = 0;
  bool found = false;
  for (std::string line; std::getline(status_file, line);) {
    if (line.rfind("SigIgn:", 0) == 0) {
      ignored = std::stoull(line.substr(7), nullptr, 16);
      found = true;
    }
  }
  ASSERT_TRUE(found);
  EXPECT_NE(ignored & (1ull << (SIGXFSZ - 1)), 0u) << std::hex << ignored;
  const int status = bridge.finish();
  EXPECT_TRUE(WIFEXITED(status)) << status;
}

}  // namespace
