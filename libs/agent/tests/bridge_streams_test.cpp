// The bridge relay started with its standard output closed (as `>&-` leaves it): the connection to the tool port
// must not become its standard output, or every reply of the port would be sent back to the port.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

TEST(BridgeStreams, AClosedStandardOutputIsNotTheConnection) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  std::vector<std::string> args{PLENK_QUORBEL_PATH, "--mcp-bridge", address};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::close(1);
    ::setenv("PLENK_BRIDGE_TOKEN", "tok", 1);
    ::alarm(60);  // a bridge that hangs fails the test instead
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);

  const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(conn, 0);
  std::string token;
  char c = 0;
  while (::read(conn, &c, 1) == 1 && c != '\n') token += c;
  EXPECT_EQ(token, "tok");
  // A reply of the port, then the end of the connection: the bridge copies the reply to its standard output and
  // ends. Whatever comes back here after the token was written into the connection by mistake.
  const std::string reply = R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n";
  ASSERT_EQ(::write(conn, reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
  ::shutdown(conn, SHUT_WR);
  EXPECT_EQ(read_to_end(conn), "");

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(in[1]);
  ::close(conn);
  ::close(listener);
}

}  // namespace
