/*
 * Runs a llama-server child on a loopback port and follows it from start to stop. start_with finds
 * the executable, picks a port, builds the arguments and spawns the child, whose pipes two
 * detached threads drain into a bounded log. No thread watches the state: it moves when a caller
 * asks through state() or ends the child through stop(). The log is shared by pointer, so the
 * readers may outlive the LlamaServer. child_ is emptied once the child is reaped or stop() takes
 * it over, so that later calls do not signal a process id the system may have reused.
 */
#include "models/server.hpp"

#include "models/http.hpp"
#include "models/process.hpp"
#include "models/text.hpp"

#include "core/child_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace plenk::models {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Shared by the server object and both reader threads; the mutex guards the lines and the reader
// count.
struct LlamaServer::Log {
    mutable std::mutex mutex;
    std::condition_variable readers_done;
    std::deque<std::string> lines;
    // Readers that have not yet reached the end of their pipe.
    int open_readers = 0;

    void append(std::string line) {
        std::lock_guard lock(mutex);
        // The oldest line makes room, so the log holds the latest kLogLines lines.
        if (lines.size() >= kLogLines) lines.pop_front();
        lines.push_back(std::move(line));
    }
};

// Hands out copies made under the lock, so no caller keeps a reference to a value that another may
// replace.
struct LlamaServer::StateSlot {
    std::mutex mutex;
    ServerState value = ServerState::starting();

    ServerState get() {
        std::lock_guard lock(mutex);
        return value;
    }
    void set(ServerState s) {
        std::lock_guard lock(mutex);
        value = std::move(s);
    }
};

namespace {

constexpr std::size_t kFailureLines = 12;
constexpr auto kProbeTimeout = 200ms;
constexpr auto kHealthTimeout = 800ms;
constexpr auto kStopGrace = 5s;
// How long the readers may take to reach the end of what an exited child wrote, so that its failure shows its last
// lines also on a loaded machine; only a process the child left holding its pipes keeps them longer.
constexpr auto kLastLinesWait = 3s;

// Drains one of the child's pipes into the log, line by line, until the child and everything it left in its
// process group have closed it. Output that is not valid text is kept with replacement characters.
void read_lines(int fd, std::shared_ptr<LlamaServer::Log> log) {
    // Carries an unfinished line from one read to the next: "ab\ncd" followed by "e\n" logs "ab"
    // and then "cde".
    std::string pending;
    char buf[8192];
    for (;;) {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        // Zero means that the writers have closed the pipe; an error other than an interruption
        // ends the reader as well.
        if (got <= 0) break;
        pending.append(buf, static_cast<std::size_t>(got));
        std::size_t start = 0;
        // The views point into `pending`, so each line is logged before the erase below removes
        // all finished lines in one move.
        for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
            std::string_view line(pending.data() + start, nl - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            log->append(lossy_utf8(line));
        }
        pending.erase(0, start);
        // A line without an end is kept whole only up to a bound.
        if (pending.size() > 65536) {
            log->append(lossy_utf8(pending));
            pending.clear();
        }
    }
    // The last output may lack a newline, as when the child dies in the middle of a line.
    if (!pending.empty()) log->append(lossy_utf8(pending));
    ::close(fd);
    // Counted down after the last append, so zero readers means that everything read is in the
    // log. state() waits for this.
    std::lock_guard lock(log->mutex);
    --log->open_readers;
    log->readers_done.notify_all();
}

// Binding to port 0 lets the system choose, and getsockname tells its choice. The socket is closed
// again so that the child can bind the number.
std::expected<std::uint16_t, std::string> free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // close may change errno, so the cause is saved first.
        const int e = errno;
        ::close(fd);
        return std::unexpected(os_error_text(e));
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

// A cheap test that spares the HTTP request while nothing listens yet. The non-blocking socket
// lets poll bound the attempt to kProbeTimeout.
bool port_accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (!ok && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(kProbeTimeout.count())) == 1) {
            // A writable socket says only that the attempt has ended, also when it was refused;
            // SO_ERROR tells whether it succeeded.
            int err = 0;
            socklen_t len = sizeof err;
            ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
    }
    ::close(fd);
    return ok;
}

bool health_ok(std::uint16_t port) {
    auto curl = http::easy();
    if (!curl) return false;
    const std::string url = fmt::format("http://127.0.0.1:{}/health", port);
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(kHealthTimeout.count()));
    // Keeps libcurl from using signals for its time-outs, which would disturb a program with
    // several threads.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    // The star switches off proxies, including those set in the environment, so the request stays
    // on this machine.
    curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
    // Discards the body, which libcurl would otherwise write to standard output. Returning less
    // than size * n would abort the transfer.
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION,
                     +[](char*, size_t size, size_t n, void*) -> size_t { return size * n; });
    if (curl_easy_perform(curl.get()) != CURLE_OK) return false;
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    // llama-server answers 503 while it loads the model, so an answer alone does not mean ready.
    return status >= 200 && status <= 299;
}

// True while a live process (not a zombie waiting to be reaped) belongs to the process group.
bool group_alive(pid_t group) {
    // Signal 0 delivers nothing and only tests for members. It also finds zombies, so a success
    // still needs the look into /proc.
    if (::kill(-group, 0) != 0) return false;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Only all-digit entries of /proc are processes.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(it->path() / "stat");
        std::string stat;
        std::getline(in, stat);
        // After the command's closing parenthesis: state, parent, process group.
        const auto paren = stat.rfind(')');
        // The last parenthesis is used because a command name may contain some itself: "42 (a) b)
        // S 1 42" leaves " S 1 42". A process that vanished during the scan gives an empty line
        // and is skipped here.
        if (paren == std::string::npos) continue;
        std::istringstream fields(stat.substr(paren + 1));
        char state = 0;
        long parent = 0, pgrp = 0;
        if (fields >> state >> parent >> pgrp && pgrp == group && state != 'Z' && state != 'X') return true;
    }
    return false;
}

// True once the process has exited and been reaped; a failed question counts as still running.
bool reaped(pid_t pid, int& status) { return ::waitpid(pid, &status, WNOHANG) == pid; }

std::string quote_literal(std::string_view text) {
    std::string out = "\"";
    for (const char ch : text) {
        // Where char is signed, bytes from 0x80 up would be negative and pass for control
        // characters below.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
                else out += ch;
        }
    }
    return out + "\"";
}

}  // namespace

std::string ServerState::debug_text() const {
    switch (kind) {
        case Kind::Starting: return "Starting";
        case Kind::Ready: return "Ready";
        case Kind::Failed: return "Failed(" + quote_literal(failure) + ")";
        case Kind::Stopped: return "Stopped";
    }
    return {};
}

namespace server {

namespace {

// Guards preferred_exe, which holds for the whole process and may be set while another thread
// starts a server.
std::mutex preferred_mutex;
std::optional<fs::path> preferred_exe;

}  // namespace

void set_preferred(const fs::path& exe) {
    std::lock_guard lock(preferred_mutex);
    // An empty path withdraws the choice.
    if (exe.empty()) preferred_exe.reset();
    else preferred_exe = exe;
}

std::optional<fs::path> preferred() {
    std::lock_guard lock(preferred_mutex);
    return preferred_exe;
}

// The order is the priority: the caller's path, the preferred one, the environment variable,
// places beside this program, fixed folders, then PATH. Nothing is checked for existence here, and
// a path may appear twice.
std::vector<fs::path> candidates(const std::optional<fs::path>& exe) {
    std::vector<fs::path> list;
    if (exe && !exe->empty()) list.push_back(*exe);
    if (auto chosen = preferred()) list.push_back(std::move(*chosen));
    if (const char* env = std::getenv("PLENK_LLAMA_SERVER"); env && *env) list.emplace_back(env);
    std::error_code ec;
    // Where the link cannot be read, as on systems without /proc, the places beside the program
    // are left out.
    if (const fs::path self = fs::read_symlink("/proc/self/exe", ec); !ec) {
        const fs::path dir = self.parent_path();
        list.push_back(dir / "llama-server");
        list.push_back(dir / "bin" / "llama-server");
        list.push_back(dir / "../Resources/bin" / "llama-server");
        list.push_back(dir / "../Resources" / "llama-server");
    }
    list.emplace_back("/opt/homebrew/bin/llama-server");
    list.emplace_back("/usr/local/bin/llama-server");
    // Empty and relative entries are left out: they would let the current folder decide which program runs.
    for (const auto& folder : child::path_folders()) list.push_back(folder / "llama-server");
    return list;
}

std::optional<fs::path> find_llama_server(const std::optional<fs::path>& exe) {
    for (auto& c : candidates(exe)) {
        std::error_code ec;
        // A missing or unreadable path sets `ec` and counts as no match, so the search goes on.
        // Symbolic links are followed.
        if (fs::is_regular_file(c, ec)) return c;
    }
    return std::nullopt;
}

std::vector<std::string> command_line(const InstalledModel& model, std::uint32_t context, KvCacheType cache,
                                      ServerOptions options, std::uint16_t port) {
    std::vector<std::string> args{"-m", model.model.native()};
    if (model.mmproj) {
        args.emplace_back("--mmproj");
        args.push_back(model.mmproj->native());
    }
    args.insert(args.end(), {"--host", "127.0.0.1", "--port", std::to_string(port), "-c", std::to_string(context), "-np",
                             std::to_string(std::max<std::uint32_t>(options.parallel, 1)), "-a", model.id, "--jinja",
                             "--no-webui", "--reasoning", options.reasoning ? "on" : "off"});
    // Keys and values get the same type. Any other cache type adds no option and leaves the choice
    // to the server.
    if (cache == KvCacheType::Q8_0) args.insert(args.end(), {"-ctk", "q8_0", "-ctv", "q8_0"});
    if (cache == KvCacheType::Q4_0) args.insert(args.end(), {"-ctk", "q4_0", "-ctv", "q4_0"});
    return args;
}

}  // namespace server

std::expected<LlamaServer, std::string> LlamaServer::start(const InstalledModel& model, std::uint32_t context,
                                                           KvCacheType cache) {
    return start_with(model, context, cache, ServerOptions{1, false});
}

std::expected<LlamaServer, std::string> LlamaServer::start_with(const InstalledModel& model, std::uint32_t context,
                                                                KvCacheType cache, ServerOptions options) {
    const auto exe = server::find_llama_server(options.exe);
    if (!exe)
        return std::unexpected(std::string(
            "llama-server was not found. Install llama.cpp (brew install llama.cpp) or set PLENK_LLAMA_SERVER."));
    // Chosen before the spawn, because the child learns its port from the command line.
    const auto port = free_port();
    if (!port) return std::unexpected(port.error());
    auto child = process::spawn(*exe, server::command_line(model, context, cache, options, *port));
    if (!child) return std::unexpected(fmt::format("could not start {}: {}", lossy_utf8(exe->native()), child.error()));

    LlamaServer s;
    s.model_id_ = model.id;
    s.child_ = child->pid;
    s.log_ = std::make_shared<Log>();
    s.state_ = std::make_shared<StateSlot>();
    s.port_ = *port;
    // Must precede the threads: a reader that finishes at once would otherwise count down from 0,
    // and state() would wait in vain for zero.
    s.log_->open_readers = 2;
    // Each thread takes over its descriptor, which read_lines closes, and a share of the log.
    std::thread(read_lines, child->out, s.log_).detach();
    std::thread(read_lines, child->err, s.log_).detach();
    return s;
}

// child_ is exchanged, not just moved, because a moved-from optional still holds its value. The
// source is left with no child and a null state_, so its destructor stops nothing.
LlamaServer::LlamaServer(LlamaServer&& other) noexcept
    : model_id_(std::move(other.model_id_)),
      child_(std::exchange(other.child_, std::nullopt)),
      log_(std::move(other.log_)),
      state_(std::move(other.state_)),
      port_(other.port_) {}

LlamaServer& LlamaServer::operator=(LlamaServer&& other) noexcept {
    if (this != &other) {
        // The child held so far must end before its id is overwritten, or nobody would stop or
        // reap it.
        stop();
        model_id_ = std::move(other.model_id_);
        child_ = std::exchange(other.child_, std::nullopt);
        log_ = std::move(other.log_);
        state_ = std::move(other.state_);
        port_ = other.port_;
    }
    return *this;
}

LlamaServer::~LlamaServer() {
    // state_ is null after a move.
    if (state_) stop();
}

// Not for a moved-from object, as state_ is used unchecked. The exit is tested before the Ready
// shortcut, so a server that dies after becoming ready is reported as failed.
ServerState LlamaServer::state() {
    const ServerState current = state_->get();
    // Both states are final here: nothing below can bring the server back.
    if (current.kind == ServerState::Kind::Failed || current.kind == ServerState::Kind::Stopped) return current;
    if (child_) {
        int status = 0;
        if (reaped(*child_, status)) {
            child_.reset();
            {
                // The readers may still hold the last lines the child wrote; give them a moment to reach the end.
                std::unique_lock lock(log_->mutex);
                // Waiting releases the mutex, which the readers need for their last lines and the
                // countdown.
                log_->readers_done.wait_for(lock, kLastLinesWait, [&] { return log_->open_readers == 0; });
            }
            std::string text = fmt::format("llama-server exited ({}).\n", process::describe_status(status));
            // The block above has given up the log's mutex, which log_tail locks itself;
            // std::mutex cannot be locked twice by one thread.
            const auto tail = log_tail(kFailureLines);
            // The newline goes before each line but the first, so the text ends without one.
            for (std::size_t i = 0; i < tail.size(); ++i) text += (i ? "\n" : "") + tail[i];
            ServerState failed = ServerState::failed(std::move(text));
            state_->set(failed);
            return failed;
        }
    }
    // Once ready, the server is no longer probed; only its exit changes the state.
    if (current.kind == ServerState::Kind::Ready) return current;
    if (!port_accepts(port_)) return current;
    if (!health_ok(port_)) return current;
    state_->set(ServerState::ready());
    return ServerState::ready();
}

// Asks at least once, even with a time-out of 0. Starting as the result means that the time ran
// out; the child is left running. The sleep and the last query may carry the call past the
// deadline.
ServerState LlamaServer::wait_ready(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    ServerState s = state();
    while (s.kind == ServerState::Kind::Starting && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(250ms);
        s = state();
    }
    return s;
}

void LlamaServer::stop() {
    if (!state_) return;
    // Taking the id out first makes a repeated stop() send no signal; it only sets the state
    // again.
    if (const auto child = std::exchange(child_, std::nullopt)) {
        const pid_t pid = *child;
        ::kill(-pid, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
        int status = 0;
        bool exited = false;
        // Wait for the leader and for anything it left in its group (which the SIGTERM reached too).
        while (std::chrono::steady_clock::now() < deadline) {
            // Asked only until it succeeds, since waitpid fails for a child that was already
            // reaped.
            if (!exited) exited = reaped(pid, status);
            // /proc is scanned only after the leader is gone, which spares the work in earlier
            // rounds.
            if (exited && !group_alive(pid)) break;
            std::this_thread::sleep_for(50ms);
        }
        // Also true when the leader has exited but a process it started ignored SIGTERM.
        if (!exited || group_alive(pid)) {
            ::kill(-pid, SIGKILL);
            // The blocking wait is for a leader not yet reaped.
            if (!exited)
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
        }
    }
    // Replaces an earlier Failed as well.
    state_->set(ServerState::stopped());
}

std::string LlamaServer::base_url() const { return fmt::format("http://127.0.0.1:{}/v1", port_); }

// Empty once state() has seen the exit, and after stop().
std::optional<pid_t> LlamaServer::pid() const { return child_; }

// Returns copies, oldest first, so the caller needs no lock. Asking for 12 lines when 5 exist
// gives those 5.
std::vector<std::string> LlamaServer::log_tail(std::size_t n) const {
    if (!log_) return {};
    std::lock_guard lock(log_->mutex);
    const std::size_t take = std::min(n, log_->lines.size());
    return {log_->lines.end() - static_cast<std::ptrdiff_t>(take), log_->lines.end()};
}

}  // namespace plenk::models
