#include "agent/bridge.hpp"

#include "core/utf8.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace plenk::channel {

namespace {

// A port is a decimal number from 0 to 65535; the resolver would take a service name, or wrap a larger
// number round to another port.
bool port_number(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return false;
    unsigned long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned long>(c - '0');
        if (value > 65535) return false;
    }
    return true;
}

// A listener that never accepts (its queue full) leaves a connect waiting for minutes: give up after this.
constexpr std::chrono::milliseconds kConnectTimeout{3000};

// Connects `fd` within kConnectTimeout; false when refused, failed or out of time.
bool connect_within(int fd, const sockaddr* addr, socklen_t len) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
    int rc = ::connect(fd, addr, len);
    if (rc != 0 && errno != EINPROGRESS && errno != EINTR) return false;
    if (rc != 0) {
        const auto end = std::chrono::steady_clock::now() + kConnectTimeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd, POLLOUT, 0};
            int n = poll(&p, 1, static_cast<int>(left.count()));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            break;
        }
        int error = 0;
        socklen_t size = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return false;
    }
    return fcntl(fd, F_SETFL, flags) == 0;
}

// Every address the text resolves to is tried in turn; -1 when none accepts.
int connect_to(std::string_view address) {
    auto colon = address.rfind(':');
    if (address.empty() || colon == std::string_view::npos) return -1;
    std::string host(address.substr(0, colon));
    std::string port(address.substr(colon + 1));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty() || !port_number(port)) return -1;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return -1;
    int fd = -1;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) continue;
        if (connect_within(fd, ai->ai_addr, ai->ai_addrlen)) break;
        close(fd);
        fd = -1;
    }
    freeaddrinfo(res);
    return fd;
}

bool write_all(int fd, const char* data, std::size_t size, bool socket) {
    while (size > 0) {
        ssize_t n = socket ? ::send(fd, data, size, MSG_NOSIGNAL) : ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Copies `from` to `to` until the end of `from` or an error.
void copy(int from, int to, bool to_socket) {
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(from, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        if (!write_all(to, buf, static_cast<std::size_t>(n), to_socket)) return;
    }
}

// The token from the file named by PLENK_BRIDGE_TOKEN_FILE (its first line), else from PLENK_BRIDGE_TOKEN; the
// empty text when neither gives valid UTF-8. The file keeps the token off every process's command line and
// environment listing.
std::string bridge_token() {
    if (const char* path = std::getenv("PLENK_BRIDGE_TOKEN_FILE"); path && *path) {
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd >= 0) {
            std::string text;
            char buf[512];
            // A token is one short line: a longer file is not read to its end.
            while (text.size() < 4096) {
                const ssize_t n = ::read(fd, buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                text.append(buf, static_cast<std::size_t>(n));
            }
            close(fd);
            text = text.substr(0, text.find('\n'));
            if (!text.empty() && text.back() == '\r') text.pop_back();
            if (utf8::valid(text)) return text;
        }
    }
    if (const char* t = std::getenv("PLENK_BRIDGE_TOKEN"); t && utf8::valid(t)) return t;
    return {};
}

}  // namespace

int run_bridge(std::string_view address) {
    // A closed standard output or connection ends a copy instead of the process.
    std::signal(SIGPIPE, SIG_IGN);

    std::string token = bridge_token();

    int fd = connect_to(address);
    if (fd < 0) {
        std::string line = "plenk bridge: Quorbel is not listening on " + std::string(address) + "\n";
        write_all(STDERR_FILENO, line.data(), line.size(), false);
        return 1;
    }
    token.push_back('\n');
    if (!write_all(fd, token.data(), token.size(), true)) {
        close(fd);
        return 1;
    }
    int up = dup(fd);
    if (up < 0) {
        close(fd);
        return 1;
    }
    // Standard input to the port; the process exit ends this thread if it is still reading.
    try {
        std::thread([up] {
            copy(STDIN_FILENO, up, true);
            ::shutdown(up, SHUT_WR);
            close(up);
        }).detach();
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "failed to spawn thread: %s\n", e.what());
        std::abort();
    }
    copy(fd, STDOUT_FILENO, false);
    close(fd);
    return 0;
}

}  // namespace plenk::channel
