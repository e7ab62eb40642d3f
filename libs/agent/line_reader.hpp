// Reads a stream of text lines from a file descriptor (a pipe, a socket or a file) in fixed-size
// chunks, with a bound on the length of one line: a longer line is skipped to its end without
// being kept, and reported as too long.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace plenk::agent {

// The longest line kept: 64 MiB.
inline constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;

class LineReader {
 public:
  struct Line {
    std::string text;       // without the line feed and a carriage return before it
    bool too_long = false;  // the line was longer than the bound; `text` is empty
  };

  // Reads from `fd`, which stays owned by the caller.
  explicit LineReader(int fd, std::size_t max_line = kMaxLineBytes, std::size_t chunk = 64 * 1024);

  // The next line; none at the end of the input (a last line without a line feed still counts);
  // the system's error text when reading fails.
  std::expected<std::optional<Line>, std::string> next();

 private:
  // Fills the buffer; false at the end of the input.
  std::expected<bool, std::string> fill();

  int fd_;
  std::size_t max_line_;
  std::vector<char> buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
};

}  // namespace plenk::agent
