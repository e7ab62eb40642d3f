#include "agent/tool_host.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <system_error>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "agent/channel.hpp"
#include "agent/line_reader.hpp"
#include "agent/mcp.hpp"
#include "agent/tools/dispatch.hpp"
#include "agent/turn.hpp"
#include "core/io_error.hpp"
#include "core/sidecar_sync.hpp"
#include "core/utf8.hpp"
#include "pdf/image.hpp"
#include "pdf/lib.hpp"

namespace plenk::channel {

using nlohmann::json;

namespace {

// SipHash-1-3 of a message under a 128-bit key.
std::uint64_t siphash13(const std::array<std::uint64_t, 2>& key, const std::uint8_t* data, std::size_t size) {
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ key[0];
  std::uint64_t v1 = 0x646f72616e646f6dULL ^ key[1];
  std::uint64_t v2 = 0x6c7967656e657261ULL ^ key[0];
  std::uint64_t v3 = 0x7465646279746573ULL ^ key[1];
  const auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  const auto round = [&] {
    v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
    v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
  };
  const std::size_t whole = size - size % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m = 0;
    for (int b = 7; b >= 0; --b) m = (m << 8) | data[i + static_cast<std::size_t>(b)];
    v3 ^= m;
    round();
    v0 ^= m;
  }
  std::uint64_t last = static_cast<std::uint64_t>(size & 0xff) << 56;
  for (std::size_t i = whole; i < size; ++i) last |= static_cast<std::uint64_t>(data[i]) << (8 * (i - whole));
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xff;
  round(), round(), round();
  return v0 ^ v1 ^ v2 ^ v3;
}

std::array<std::uint64_t, 2> random_key() {
  std::array<std::uint64_t, 2> key{};
  auto* p = reinterpret_cast<std::uint8_t*>(key.data());
  std::size_t got = 0;
  while (got < sizeof key) {
    const ssize_t n = getrandom(p + got, sizeof key - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return key;
}

std::uint64_t token_half(std::uint64_t pid) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  std::uint8_t message[24] = {};
  // The time as an unsigned 128-bit number, little-endian: nanoseconds since 1970 fit its low half.
  const auto low = static_cast<std::uint64_t>(ns);
  for (int i = 0; i < 8; ++i) message[i] = static_cast<std::uint8_t>(low >> (8 * i));
  for (int i = 0; i < 8; ++i) message[16 + i] = static_cast<std::uint8_t>(pid >> (8 * i));
  return siphash13(random_key(), message, sizeof message);
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

constexpr std::size_t kMaxTokenLine = 1024;

// A connection whose token line has not come yet.
struct Waiting {
  int fd = -1;
  std::chrono::steady_clock::time_point deadline;
  std::string line;
};

enum class Gate { Wait, Line, Refuse };

// Takes what has come of the token line without waiting. Only the line's own bytes are taken from the socket:
// what follows it stays for the connection's reader.
Gate take_token_line(Waiting& w) {
  char buf[kMaxTokenLine + 1];
  for (;;) {
    const std::size_t room = sizeof buf - w.line.size();
    const ssize_t seen = ::recv(w.fd, buf, room, MSG_PEEK | MSG_DONTWAIT);
    if (seen < 0 && errno == EINTR) continue;
    if (seen < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Gate::Wait;
    if (seen <= 0) return Gate::Refuse;
    const auto* nl = static_cast<const char*>(std::memchr(buf, '\n', static_cast<std::size_t>(seen)));
    const std::size_t take = nl ? static_cast<std::size_t>(nl - buf) + 1 : static_cast<std::size_t>(seen);
    ssize_t got;
    do {
      got = ::recv(w.fd, buf, take, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(take)) return Gate::Refuse;
    w.line.append(buf, nl ? take - 1 : take);
    if (nl) return Gate::Line;
    if (w.line.size() > kMaxTokenLine) return Gate::Refuse;
  }
}

bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The token line, with blanks and a carriage return around it, is the port's token.
bool proves(std::string line, std::string_view token) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return same_text(utf8::trim_spaces(line), token);
}

// Hands a proven connection to a thread of its own, unless the port already serves as many as it may.
void admit(const std::shared_ptr<Shared>& shared, int conn) {
  if (shared->connections.load() >= shared->limits.max_connections) {
    ::close(conn);
    return;
  }
  shared->connections.fetch_add(1);
  try {
    std::thread([conn, shared] {
      name_this_thread("plenk-tool-conn");
      // Whatever goes wrong with one connection ends that connection alone (serve closes it).
      try {
        shared->serve(conn);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "plenk-tool-conn: %s\n", e.what());
      } catch (...) {
        std::fputs("plenk-tool-conn: unknown failure\n", stderr);
      }
    }).detach();
  } catch (const std::system_error&) {
    ::close(conn);
    shared->connections.fetch_sub(1);
  }
}

// The accepting thread. It reads the token lines itself, so that connections without the token hold no
// thread and no place of a proven connection: at most `max_waiting` of them wait, each for at most
// `token_timeout`, and a newer one pushes the oldest out. Those whose line has come are looked at before the
// next connection is taken, so a peer that sends its token at once is never pushed out by a flood of idle ones.
void accept_loop(int listener, const std::shared_ptr<Shared>& shared) {
  const PortLimits& limits = shared->limits;
  const std::size_t max_waiting = std::max<std::size_t>(limits.max_waiting, 1);
  std::deque<Waiting> waiting;
  std::vector<pollfd> fds;
  // A line that has come decides: a proven connection is admitted, any other closed. Returns false while the
  // line is still to come.
  const auto settle = [&](Waiting& w) {
    const Gate gate = take_token_line(w);
    if (gate == Gate::Wait) return false;
    if (gate == Gate::Line && proves(std::move(w.line), shared->token))
      admit(shared, w.fd);
    else
      ::close(w.fd);
    w.fd = -1;
    return true;
  };
  for (;;) {
    fds.assign(1, pollfd{listener, POLLIN, 0});
    for (const auto& w : waiting) fds.push_back(pollfd{w.fd, POLLIN, 0});
    int timeout = -1;
    if (!waiting.empty()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(waiting.front().deadline -
                                                                     std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
    }
    const int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (shared->stop.load()) break;
    if (ready > 0) {
      for (std::size_t i = 1; i < fds.size(); ++i)
        if (fds[i].revents != 0) settle(waiting[i - 1]);
    }
    const auto now = std::chrono::steady_clock::now();
    for (auto& w : waiting) {
      if (w.fd >= 0 && w.deadline <= now) {
        ::close(w.fd);
        w.fd = -1;
      }
    }
    std::erase_if(waiting, [](const Waiting& w) { return w.fd < 0; });
    if (ready <= 0 || (fds[0].revents & POLLIN) == 0) continue;

    const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (shared->stop.load()) {
      if (conn >= 0) ::close(conn);
      break;
    }
    if (conn < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    Waiting w{conn, now + limits.token_timeout, {}};
    if (settle(w)) continue;
    if (waiting.size() >= max_waiting) {
      ::close(waiting.front().fd);
      waiting.pop_front();
    }
    waiting.push_back(std::move(w));
  }
  for (const auto& w : waiting) ::close(w.fd);
  ::close(listener);
}

// Runs one tool; a failure that comes out of it as an exception becomes its error text, as a failed
// turn of the built-in agent does.
tools::Result<tools::ToolOutput> run_guarded(const Shared& shared, tools::ToolCtx& ctx, const std::string& name,
                                             const json& arguments) {
  try {
    return shared.run_tool(ctx, name, arguments);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("internal error: ") + e.what());
  } catch (...) {
    return std::unexpected(std::string("internal error"));
  }
}

}  // namespace

std::string make_token() {
  const auto pid = static_cast<std::uint64_t>(::getpid());
  const std::uint64_t first = token_half(pid);
  const std::uint64_t second = token_half(pid ^ 1);
  return fmt::format("{:016x}{:016x}", first, second);
}

std::string Link::take_text() const {
  std::lock_guard lock(*text_mutex);
  return std::exchange(*text_so_far, std::string());
}

void Link::append_text(std::string_view text) const {
  std::lock_guard lock(*text_mutex);
  text_so_far->append(text);
}

void attach(tools::ToolCtx& ctx, const Link& link) {
  ctx.events = link.events;
  ctx.cancel = link.cancel;
  ctx.page = link.page;
  ctx.vision = link.vision;
  ctx.set_model(link.model);
  (void)ctx.sync_layers(std::nullopt);
}

void Shared::attach_turn(Link next) {
  {
    std::lock_guard ctx_lock(tool_ctx_mutex);
    if (tool_ctx) attach(*tool_ctx, next);
  }
  std::lock_guard lock(link_mutex);
  link = std::move(next);
}

void Shared::end() {
  {
    std::lock_guard lock(link_mutex);
    link.reset();
  }
  // The context lets go of the ended turn's channel too, so that its receiver sees the channel close.
  std::lock_guard ctx_lock(tool_ctx_mutex);
  if (tool_ctx) tool_ctx->events = {};
}

json Shared::list() {
  bool vision = false;
  {
    std::lock_guard lock(link_mutex);
    vision = link && link->vision.has_value();
  }
  if (vision) return mcp::tool_list({}, {});
  return mcp::tool_list({}, {"detect", "calibrate", "trace"});
}

json Shared::call(const std::string& name, const json& arguments) {
  std::optional<Link> current;
  {
    std::lock_guard lock(link_mutex);
    current = link;
  }
  if (!current) return mcp::text_result("The Quorbel turn has ended; nothing was changed.", true);
  if (current->cancel && current->cancel->load(std::memory_order_relaxed))
    return mcp::text_result("Cancelled by the user.", true);

  std::lock_guard ctx_lock(tool_ctx_mutex);
  // The outside agent works on what is on disk: another program's changes to the takeoff are taken in first
  // (a rewritten PDF is the drawing tab's to take in; the tools follow it then). What that merge dropped or kept
  // is told with the answer.
  std::vector<std::string> notes;
  if (auto taken = sidecar::refresh_shared(*document, path)) notes = merge::notes(taken->report, "Quorbel's");
  if (!tool_ctx) {
    auto drawing = Drawing::open(path);
    if (!drawing) return mcp::text_result("could not open the drawing: " + drawing.error().message(), true);
    tool_ctx.emplace(document, std::move(*drawing), current->model, std::nullopt);
    attach(*tool_ctx, *current);
  }
  const std::string id = fmt::format("plenk_{}", calls.fetch_add(1) + 1);
  const std::string before = current->take_text();
  if (current->session) {
    std::lock_guard chat(current->session->mutex);
    current->session->chat.messages.push_back(
        session::msg::Assistant{before, "", {llm::ToolCall{id, name, arguments.dump()}}});
  }
  current->events.send(agent::ev::ToolStart{id, name, arguments});

  auto output = run_guarded(*this, *tool_ctx, name, arguments);
  json answer;
  std::string text;
  bool ok = true;
  std::vector<std::string> captions;
  std::optional<agent::StepThumb> thumb;
  if (!output) {
    text = "Error: " + output.error();
    answer = mcp::text_result(text, true);
    ok = false;
  } else {
    output->text = agent::clip_tool_text(std::move(output->text));
    text = output->text;
    answer = mcp::output_result(*output);
    for (const auto& image : output->images) captions.push_back(image.caption);
    if (!output->images.empty()) thumb = agent::thumb(output->images.front().png);
  }
  for (const auto& note : notes) answer["content"].push_back(json{{"text", note}, {"type", "text"}});
  // A takeoff the window can't save is told with every answer until a save succeeds.
  if (auto unsaved = tool_ctx->unsaved_note()) {
    answer["content"].push_back(json{{"text", *unsaved}, {"type", "text"}});
    text += "\n" + *unsaved;
  }
  const std::string summary = summary_of(text);
  session::Png thumb_png = thumb ? std::make_shared<const std::vector<std::uint8_t>>(std::move(thumb->png)) : nullptr;
  current->events.send(agent::ev::ToolDone{id, name, summary, ok,
                                           thumb ? std::optional<agent::Thumb>(std::move(thumb->rgba)) : std::nullopt});
  if (current->session) {
    std::lock_guard chat(current->session->mutex);
    current->session->chat.messages.push_back(
        session::msg::Tool{id, name, text, {}, std::move(captions), std::move(thumb_png), ok});
  }
  return answer;
}

void Shared::serve(int fd) {
  struct Closer {
    int fd;
    std::atomic<std::size_t>& open;
    ~Closer() {
      ::close(fd);
      open.fetch_sub(1);
    }
  } closer{fd, connections};

  // A peer that stops reading its answers does not hold the thread for ever.
  timeval send_limit{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);

  const mcp::Backend backend{
      [this] { return list(); },
      [this](const std::string& name, json arguments) { return call(name, arguments); },
  };
  agent::LineReader reader(fd, limits.max_line, 8192);
  for (;;) {
    auto line = reader.next();
    if (!line || !*line) return;
    if ((*line)->too_long) {
      if (!send_all(fd, mcp::line_of(mcp::parse_error(fmt::format("message longer than {} bytes", limits.max_line)))))
        return;
      continue;
    }
    const std::string& text = (*line)->text;
    if (utf8::trim_spaces(text).empty()) continue;
    auto response = mcp::answer(text, backend);
    if (!response) {
      if (!send_all(fd, mcp::line_of(response.error()))) return;
      continue;
    }
    if (*response) {
      if (!send_all(fd, mcp::line_of(**response))) return;
    }
  }
}

std::expected<ToolHost, std::string> ToolHost::start(SharedDoc document, std::filesystem::path path,
                                                     PortLimits limits) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected("could not open the tool port: " + io_error_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    const int e = errno;
    ::close(fd);
    return std::unexpected("could not open the tool port: " + io_error_text(e));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(io_error_text(e));
  }
  auto shared = std::make_shared<Shared>();
  shared->document = std::move(document);
  shared->path = std::move(path);
  shared->token = make_token();
  shared->limits = limits;
  try {
    std::thread([fd, shared] {
      name_this_thread("plenk-tool-host");
      accept_loop(fd, shared);
    }).detach();
  } catch (const std::system_error& e) {
    ::close(fd);
    return std::unexpected(std::string(e.what()));
  }
  ToolHost host;
  host.port_ = ntohs(addr.sin_port);
  host.shared_ = std::move(shared);
  return host;
}

std::string ToolHost::addr() const { return fmt::format("127.0.0.1:{}", port_); }

ToolHost& ToolHost::operator=(ToolHost&& other) noexcept {
  if (this != &other) {
    stop();
    port_ = other.port_;
    shared_ = std::move(other.shared_);
  }
  return *this;
}

ToolHost::~ToolHost() { stop(); }

void ToolHost::stop() {
  if (!shared_) return;
  shared_->stop.store(true);
  // Wake the accepting thread so that it sees the flag.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port_);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 200);
  }
  ::close(fd);
  shared_.reset();
}

}  // namespace plenk::channel
