/*
 * Splits the bytes of a descriptor into lines, one per call. `next` walks the unread part of the
 * buffer, between `pos_` and `end_`, and calls `fill` when the two meet, so a line may be pieced
 * together from several reads. Bytes after a line feed wait in the buffer for the next call.
 */
#include "agent/line_reader.hpp"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "core/io_error.hpp"

namespace plenk::agent {

LineReader::LineReader(int fd, std::size_t max_line, std::size_t chunk)
    : fd_(fd), max_line_(max_line), buffer_(chunk > 0 ? chunk : 1) {}

std::expected<bool, std::string> LineReader::fill() {
  if (eof_) return false;
  for (;;) {
    const ssize_t got = ::read(fd_, buffer_.data(), buffer_.size());
    if (got > 0) {
      pos_ = 0;
      end_ = static_cast<std::size_t>(got);
      return true;
    }
    if (got == 0) {
      eof_ = true;
      return false;
    }
    // A read broken off by a signal is simply tried again.
    if (errno != EINTR) return std::unexpected(io_error_text(errno));
  }
}

std::expected<std::optional<LineReader::Line>, std::string> LineReader::next() {
  Line line;
  bool any = false;
  for (;;) {
    if (pos_ == end_) {
      auto more = fill();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
    }
    any = true;
    const char* start = buffer_.data() + pos_;
    const std::size_t avail = end_ - pos_;
    const void* nl = std::memchr(start, '\n', avail);
    const std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) : avail;
    if (!line.too_long) {
      // With a bound of 10 and 8 bytes held, 2 more are kept, but 3 more drop the whole line.
      if (line.text.size() + take > max_line_) {
        line.too_long = true;
        std::string().swap(line.text);
      } else {
        line.text.append(start, take);
      }
    }
    pos_ += take;
    if (nl) {
      ++pos_;
      if (!line.text.empty() && line.text.back() == '\r') line.text.pop_back();
      return line;
    }
  }
  if (!any) return std::nullopt;
  if (!line.text.empty() && line.text.back() == '\r') line.text.pop_back();
  return line;
}

}  // namespace plenk::agent
