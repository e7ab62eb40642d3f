#include "core/json_io.hpp"

#include "core/utf8.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

namespace plenk::json_io {

std::string Error::text() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

// -----------------------------------------------------------------------------------------------------------------
// Number text.

namespace {

// Appends the shortest round-trip text of a finite double: plain notation with at least one decimal for
// magnitudes in [1e-5, 1e16), otherwise d.ddde[-]x.
void append_double(std::string& out, double value) {
  char sci[40];
  const auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  const char* p = sci;
  const char* end = res.ptr;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  if (value == 0.0) {
    out.append("0.0");
    return;
  }
  char digits[24];
  int length = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[length++] = *p;
    ++p;
  }
  int exp10 = 0;
  if (p < end) std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exp10);
  const int kk = exp10 + 1;  // position of the decimal point relative to the first digit
  const int k = kk - length;
  if (k >= 0 && kk <= 16) {
    out.append(digits, static_cast<std::size_t>(length));
    out.append(static_cast<std::size_t>(k), '0');
    out.append(".0");
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits + kk, static_cast<std::size_t>(length - kk));
  } else if (kk > -5 && kk <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits, static_cast<std::size_t>(length));
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits + 1, static_cast<std::size_t>(length - 1));
    }
    out.push_back('e');
    char eb[8];
    const auto er = std::to_chars(eb, eb + sizeof eb, kk - 1);
    out.append(eb, er.ptr);
  }
}

// A text as Rust-style debug quoting shows it in messages: "a\"b\n".
std::string debug_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case 0: out.append("\\0"); break;
      default:
        if (c < 0x20 || c == 0x7f)
          out.append(fmt::format("\\u{{{:x}}}", c));
        else
          out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

// Length of the well-formed UTF-8 sequence at the start of [p, e), or 0 when none starts there.
int utf8_sequence(const unsigned char* p, const unsigned char* e) {
  const unsigned c = *p;
  if (c < 0x80) return 1;
  int n;
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (e - p <= n) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (int i = 2; i <= n; ++i)
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  return n + 1;
}

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* e = p + s.size();
  while (p < e) {
    // Fast path over ASCII, eight bytes at a time.
    while (e - p >= 8) {
      std::uint64_t chunk;
      std::memcpy(&chunk, p, 8);
      if (chunk & 0x8080808080808080ULL) break;
      p += 8;
    }
    if (p >= e) break;
    const int n = utf8_sequence(p, e);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

// The text with every byte that is not part of a well-formed UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* e = p + s.size();
  while (p < e) {
    const int n = utf8_sequence(p, e);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      ++p;
    } else {
      out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
      p += n;
    }
  }
  return out;
}

// -----------------------------------------------------------------------------------------------------------------
// Reader: a cursor over the text. Every function returns false once an error is recorded; the first error wins
// and reading stops.

enum class NumKind { U64, I64, F64 };
struct Number {
  NumKind kind = NumKind::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;

  std::string unexpected() const {
    switch (kind) {
      case NumKind::U64: return fmt::format("integer `{}`", u);
      case NumKind::I64: return fmt::format("integer `{}`", i);
      case NumKind::F64: break;
    }
    std::string out = "floating point `";
    append_double(out, f);
    out.push_back('`');
    return out;
  }
};

// One metadata key met in an item, kept until the item's own keys are read.
struct PendingMeta {
  std::size_t field;
  std::size_t value_at;
};

class Reader {
 public:
  explicit Reader(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  std::size_t index() const { return static_cast<std::size_t>(p_ - begin_); }
  std::size_t size() const { return static_cast<std::size_t>(end_ - begin_); }
  void seek(std::size_t i) { p_ = begin_ + i; }

  // The next byte that is not white space, without consuming it; -1 at the end.
  int skip_ws() {
    while (p_ < end_) {
      const char c = *p_;
      if (c == ' ' || c == '\n' || c == '\r' || c == '\t')
        ++p_;
      else
        return static_cast<unsigned char>(c);
    }
    return -1;
  }
  int peek() const { return p_ < end_ ? static_cast<unsigned char>(*p_) : -1; }
  void eat() { ++p_; }
  int next() { return p_ < end_ ? static_cast<unsigned char>(*p_++) : -1; }

  bool fail_at(std::size_t at, std::string message) {
    if (!failed_) {
      failed_ = true;
      error_at_ = at;
      message_ = std::move(message);
    }
    return false;
  }
  // At the bytes consumed so far.
  bool error(std::string message) { return fail_at(index(), std::move(message)); }
  // Counting the next byte as consumed.
  bool peek_error(std::string message) { return fail_at(std::min(index() + 1, size()), std::move(message)); }
  // An error about a record's content, raised inside an object or array: placed after the closing bracket
  // when that follows.
  bool record_error(char close, std::string message) {
    if (skip_ws() == close) eat();
    return error(std::move(message));
  }

  bool failed() const { return failed_; }
  const std::string& message() const { return message_; }
  void clear_error() { failed_ = false; }

  Error make_error() const {
    Error e;
    e.message = message_;
    const std::size_t at = std::min(error_at_, size());
    std::size_t start = 0;
    std::size_t lines = 1;
    for (std::size_t i = 0; i < at; ++i)
      if (begin_[i] == '\n') {
        ++lines;
        start = i + 1;
      }
    e.line = lines;
    e.column = at - start;
    return e;
  }

  bool parse_ident(const char* rest) {
    for (; *rest; ++rest) {
      const int c = next();
      if (c < 0) return error("EOF while parsing a value");
      if (c != *rest) return error("expected ident");
    }
    return true;
  }

  // After the opening quote: the string's content into `out`, the closing quote consumed.
  bool parse_string(std::string& out) {
    out.clear();
    for (;;) {
      const char* start = p_;
      while (p_ < end_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++p_;
      }
      out.append(start, p_);
      if (p_ >= end_) return error("EOF while parsing a string");
      const char c = *p_++;
      if (c == '"') break;
      if (c == '\\') {
        if (!parse_escape(out)) return false;
        continue;
      }
      return error("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (!valid_utf8(out)) return error("invalid unicode code point");
    return true;
  }

  // After the opening quote: skips to after the closing quote.
  bool skip_string() {
    for (;;) {
      while (p_ < end_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++p_;
      }
      if (p_ >= end_) return error("EOF while parsing a string");
      const char c = *p_++;
      if (c == '"') return true;
      if (c != '\\') return error("control character (\\u0000-\\u001F) found while parsing a string");
      const int e = next();
      if (e < 0) return error("EOF while parsing a string");
      switch (e) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
        case 'u': {
          std::uint16_t unused;
          if (!hex4(unused)) return false;
          break;
        }
        default: return error("invalid escape");
      }
    }
  }

  // A number whose first byte (after a consumed '-') is next. `strict_eof` selects the messages of a number
  // read for a value (EOF while parsing a value) over those of a skipped one (invalid number).
  bool parse_number(bool positive, Number& n, bool strict_eof = true, bool convert = true) {
    const char* start = positive ? p_ : p_ - 1;
    const int first = next();
    if (first < 0) return strict_eof ? error("EOF while parsing a value") : error("invalid number");
    bool integer = true;
    if (first == '0') {
      if (const int c = peek(); c >= '0' && c <= '9') return peek_error("invalid number");
    } else if (first >= '1' && first <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return error("invalid number");
    }
    const char* int_end = p_;
    if (peek() == '.') {
      integer = false;
      eat();
      const char* d = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      if (p_ == d) {
        if (p_ >= end_ && strict_eof) return peek_error("EOF while parsing a value");
        return peek_error("invalid number");
      }
    }
    if (const int c = peek(); c == 'e' || c == 'E') {
      integer = false;
      eat();
      if (const int s = peek(); s == '+' || s == '-') eat();
      const int d = next();
      if (d < 0) return strict_eof ? error("EOF while parsing a value") : error("invalid number");
      if (d < '0' || d > '9') return error("invalid number");
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (!convert) return true;
    if (integer) {
      std::uint64_t v = 0;
      const char* digits = positive ? start : start + 1;
      const auto r = std::from_chars(digits, int_end, v);
      if (r.ec == std::errc()) {
        if (positive) {
          n.kind = NumKind::U64;
          n.u = v;
          return true;
        }
        if (v >= 1 && v <= (std::uint64_t{1} << 63)) {
          n.kind = NumKind::I64;
          n.i = static_cast<std::int64_t>(0 - v);
          return true;
        }
        if (v == 0) {
          n.kind = NumKind::F64;
          n.f = -0.0;
          return true;
        }
      }
    }
    n.kind = NumKind::F64;
    return to_double(start, p_, n.f);
  }

  bool skip_number(bool positive) {
    Number unused;
    return parse_number(positive, unused, false, false);
  }

  // Skips one well-formed value of any depth without recursion.
  bool skip_value() {
    frames_.clear();
    int enclosing = 0;
    for (;;) {
      int c = skip_ws();
      if (c < 0) return peek_error("EOF while parsing a value");
      int frame = 0;
      switch (c) {
        case 'n': eat(); if (!parse_ident("ull")) return false; break;
        case 't': eat(); if (!parse_ident("rue")) return false; break;
        case 'f': eat(); if (!parse_ident("alse")) return false; break;
        case '-': eat(); if (!skip_number(false)) return false; break;
        case '"': eat(); if (!skip_string()) return false; break;
        case '[':
        case '{':
          if (enclosing) frames_.push_back(static_cast<char>(enclosing));
          enclosing = 0;
          eat();
          frame = c;
          break;
        default:
          if (c >= '0' && c <= '9') {
            if (!skip_number(true)) return false;
            break;
          }
          return peek_error("expected value");
      }
      bool accept_comma;
      if (frame) {
        accept_comma = false;
      } else if (enclosing) {
        accept_comma = true;
        frame = enclosing;
        enclosing = 0;
      } else if (!frames_.empty()) {
        accept_comma = true;
        frame = frames_.back();
        frames_.pop_back();
      } else {
        return true;
      }
      for (;;) {
        c = skip_ws();
        if (c == ',' && accept_comma) {
          eat();
          break;
        }
        if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
          eat();
          if (frames_.empty()) return true;
          frame = frames_.back();
          frames_.pop_back();
          accept_comma = true;
          continue;
        }
        if (c < 0) return peek_error(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
        if (accept_comma)
          return peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
        break;
      }
      if (frame == '{') {
        c = skip_ws();
        if (c < 0) return peek_error("EOF while parsing an object");
        if (c != '"') return peek_error("key must be a string");
        eat();
        if (!skip_string()) return false;
        c = skip_ws();
        if (c < 0) return peek_error("EOF while parsing an object");
        if (c != ':') return peek_error("expected `:`");
        eat();
      }
      enclosing = frame;
    }
  }

  bool object_colon() {
    const int c = skip_ws();
    if (c == ':') {
      eat();
      return true;
    }
    if (c < 0) return peek_error("EOF while parsing an object");
    return peek_error("expected `:`");
  }

  // Before each key of an object whose '{' is consumed: true with `more` when a key (its opening quote
  // consumed) follows, true without when the closing brace is next (not consumed).
  bool next_key(bool& first, bool& more) {
    int c = skip_ws();
    if (c < 0) return peek_error("EOF while parsing an object");
    if (c == '}') {
      more = false;
      return true;
    }
    if (first) {
      first = false;
      if (c != '"') return peek_error("key must be a string");
    } else {
      if (c != ',') return peek_error("expected `,` or `}`");
      eat();
      c = skip_ws();
      if (c == '}') return peek_error("trailing comma");
      if (c < 0) return peek_error("EOF while parsing a value");
      if (c != '"') return peek_error("key must be a string");
    }
    eat();
    more = true;
    return true;
  }

  // Before each element of an array whose '[' is consumed: `more` when an element follows; the closing
  // bracket is left unconsumed.
  bool next_element(bool& first, bool& more) {
    int c = skip_ws();
    if (c < 0) return peek_error("EOF while parsing a list");
    if (c == ']') {
      more = false;
      return true;
    }
    if (first) {
      first = false;
    } else {
      if (c != ',') return peek_error("expected `,` or `]`");
      eat();
      c = skip_ws();
      if (c == ']') return peek_error("trailing comma");
      if (c < 0) return peek_error("EOF while parsing a value");
    }
    more = true;
    return true;
  }

  // After a fixed number of elements of an array form: the closing bracket.
  bool end_seq() {
    int c = skip_ws();
    if (c == ']') {
      eat();
      return true;
    }
    if (c == ',') {
      eat();
      c = skip_ws();
      if (c == ']') return peek_error("trailing comma");
      return peek_error("trailing characters");
    }
    if (c < 0) return peek_error("EOF while parsing a list");
    return peek_error("trailing characters");
  }

  // The value found where `expected` was wanted, described in the error; scalars are consumed first.
  bool invalid_type(std::string_view expected) {
    const int c = peek();
    std::string found;
    switch (c) {
      case 'n': eat(); if (!parse_ident("ull")) return false; found = "null"; break;
      case 't': eat(); if (!parse_ident("rue")) return false; found = "boolean `true`"; break;
      case 'f': eat(); if (!parse_ident("alse")) return false; found = "boolean `false`"; break;
      case '"':
        eat();
        if (!parse_string(scratch_)) return false;
        found = "string " + debug_quote(scratch_);
        break;
      case '[': found = "sequence"; break;
      case '{': found = "map"; break;
      case '-': {
        eat();
        Number n;
        if (!parse_number(false, n)) return false;
        found = n.unexpected();
        break;
      }
      default: {
        if (c >= '0' && c <= '9') {
          Number n;
          if (!parse_number(true, n)) return false;
          found = n.unexpected();
          break;
        }
        return peek_error("expected value");
      }
    }
    return error(fmt::format("invalid type: {}, expected {}", found, expected));
  }

  // A number for a numeric field; anything else is a type error naming `expected`.
  bool read_number(Number& n, std::string_view expected) {
    const int c = skip_ws();
    if (c < 0) return peek_error("EOF while parsing a value");
    if (c == '-') {
      eat();
      return parse_number(false, n);
    }
    if (c >= '0' && c <= '9') return parse_number(true, n);
    return invalid_type(expected);
  }

  std::string scratch_;
  std::vector<PendingMeta> pending_meta_;

 private:
  bool hex4(std::uint16_t& v) {
    if (end_ - p_ < 4) {
      p_ = end_;
      return error("EOF while parsing a string");
    }
    v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = p_[i];
      int d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else {
        p_ += 4;
        return error("invalid escape");
      }
      v = static_cast<std::uint16_t>(v * 16 + d);
    }
    p_ += 4;
    return true;
  }

  bool parse_escape(std::string& out) {
    const int e = next();
    if (e < 0) return error("EOF while parsing a string");
    switch (e) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return error("invalid escape");
    }
    std::uint16_t n1;
    if (!hex4(n1)) return false;
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) return error("lone leading surrogate in hex escape");
    if (n1 < 0xD800 || n1 > 0xDBFF) {
      utf8::append(out, n1);
      return true;
    }
    if (peek() != '\\') {
      if (peek() < 0) return error("EOF while parsing a string");
      eat();
      return error("unexpected end of hex escape");
    }
    eat();
    if (peek() != 'u') {
      if (peek() < 0) return error("EOF while parsing a string");
      eat();
      return error("unexpected end of hex escape");
    }
    eat();
    std::uint16_t n2;
    if (!hex4(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return error("lone leading surrogate in hex escape");
    utf8::append(out, ((static_cast<std::uint32_t>(n1) - 0xD800) << 10 | (static_cast<std::uint32_t>(n2) - 0xDC00)) +
                         0x10000);
    return true;
  }

  bool to_double(const char* first, const char* last, double& out) {
    const auto r = std::from_chars(first, last, out);
    if (r.ec == std::errc()) return true;
    // Out of range: a value too small for a double reads as zero, one too large is an error.
    std::string copy(first, last);
    const double v = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(v)) return error("number out of range");
    out = v;
    return true;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  bool failed_ = false;
  std::size_t error_at_ = 0;
  std::string message_;
  std::vector<char> frames_;
};

// -----------------------------------------------------------------------------------------------------------------
// Writer: pretty layout with two spaces per level.

class Writer {
 public:
  explicit Writer(int level) : depth_(level) { out_.reserve(4096); }

  void begin_object() {
    out_.push_back('{');
    open_.push_back(false);
    ++depth_;
  }
  void end_object() { close('}'); }
  void begin_array() {
    out_.push_back('[');
    open_.push_back(false);
    ++depth_;
  }
  void end_array() { close(']'); }
  void key(std::string_view k) {
    separate();
    string(k);
    out_.append(": ");
  }
  void element() { separate(); }

  // A text that is not well-formed UTF-8 would make the file unreadable: its bad bytes become U+FFFD.
  void string(std::string_view s) {
    if (!valid_utf8(s)) {
      const std::string fixed = to_valid_utf8(s);
      escaped(fixed);
      return;
    }
    escaped(s);
  }

  void escaped(std::string_view s) {
    out_.push_back('"');
    const char* p = s.data();
    const char* e = p + s.size();
    while (p < e) {
      const char* start = p;
      while (p < e) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++p;
      }
      out_.append(start, p);
      if (p == e) break;
      const auto c = static_cast<unsigned char>(*p++);
      switch (c) {
        case '"': out_.append("\\\""); break;
        case '\\': out_.append("\\\\"); break;
        case '\b': out_.append("\\b"); break;
        case '\t': out_.append("\\t"); break;
        case '\n': out_.append("\\n"); break;
        case '\f': out_.append("\\f"); break;
        case '\r': out_.append("\\r"); break;
        default: {
          static constexpr char hex[] = "0123456789abcdef";
          const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
          out_.append(esc, 6);
        }
      }
    }
    out_.push_back('"');
  }
  void number(double v) { append_double(out_, v); }
  template <class I>
  void integer(I v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
  }
  void boolean(bool v) { out_.append(v ? "true" : "false"); }
  void null() { out_.append("null"); }

  bool fail(std::string message) {
    if (!failed_) {
      failed_ = true;
      message_ = std::move(message);
    }
    return false;
  }
  const std::string& message() const { return message_; }
  std::string take() { return std::move(out_); }
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

 private:
  void separate() {
    if (open_.back()) out_.push_back(',');
    open_.back() = true;
    newline();
  }
  void newline() {
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(2 * depth_), ' ');
  }
  void close(char bracket) {
    --depth_;
    const bool had = open_.back();
    open_.pop_back();
    if (had) newline();
    out_.push_back(bracket);
  }

  std::string out_;
  std::vector<bool> open_;
  int depth_;
  bool failed_ = false;
  std::string message_;
};

// -----------------------------------------------------------------------------------------------------------------
// Record descriptions: one table per record, shared by reading and writing.

enum class Need : std::uint8_t {
  Required,     // the read fails without it
  Optional,     // absent takes the default; may be left off the end of the array form
  InArray,      // absent takes the default in the object form, but the array form must hold it
};
enum class When : std::uint8_t { Always, IfSome, IfNotEmpty, IfTrue };

template <class R>
struct FieldSpec {
  std::string_view key;
  bool (*read)(Reader&, R&);
  bool (*write)(Writer&, const R&, std::string_view);
  Need need;
};

template <class>
struct MemberTraits;
template <class C, class T>
struct MemberTraits<T C::*> {
  using Class = C;
  using Type = T;
};
template <auto M>
using ClassOf = typename MemberTraits<decltype(M)>::Class;

template <class R>
struct Desc;

template <class T>
concept Record = requires { Desc<T>::fields; };

template <class T>
concept Enumeration = std::is_enum_v<T>;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// ---- reading values

bool read_value(Reader& r, std::string& out) {
  const int c = r.skip_ws();
  if (c < 0) return r.peek_error("EOF while parsing a value");
  if (c != '"') return r.invalid_type("a string");
  r.eat();
  return r.parse_string(out);
}

bool read_value(Reader& r, double& out) {
  Number n;
  if (!r.read_number(n, "f64")) return false;
  switch (n.kind) {
    case NumKind::U64: out = static_cast<double>(n.u); break;
    case NumKind::I64: out = static_cast<double>(n.i); break;
    case NumKind::F64: out = n.f; break;
  }
  return true;
}

template <class T>
bool read_unsigned(Reader& r, T& out, std::string_view name) {
  Number n;
  if (!r.read_number(n, name)) return false;
  switch (n.kind) {
    case NumKind::U64:
      if (n.u <= std::numeric_limits<T>::max()) {
        out = static_cast<T>(n.u);
        return true;
      }
      return r.error(fmt::format("invalid value: integer `{}`, expected {}", n.u, name));
    case NumKind::I64: return r.error(fmt::format("invalid value: integer `{}`, expected {}", n.i, name));
    case NumKind::F64: break;
  }
  return r.error(fmt::format("invalid type: {}, expected {}", n.unexpected(), name));
}

bool read_value(Reader& r, std::uint32_t& out) { return read_unsigned(r, out, "u32"); }
bool read_value(Reader& r, std::uint8_t& out) { return read_unsigned(r, out, "u8"); }

bool read_value(Reader& r, std::int64_t& out) {
  Number n;
  if (!r.read_number(n, "i64")) return false;
  switch (n.kind) {
    case NumKind::U64:
      if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        out = static_cast<std::int64_t>(n.u);
        return true;
      }
      return r.error(fmt::format("invalid value: integer `{}`, expected i64", n.u));
    case NumKind::I64: out = n.i; return true;
    case NumKind::F64: break;
  }
  return r.error(fmt::format("invalid type: {}, expected i64", n.unexpected()));
}

bool read_value(Reader& r, bool& out) {
  const int c = r.skip_ws();
  if (c < 0) return r.peek_error("EOF while parsing a value");
  if (c == 't') {
    r.eat();
    out = true;
    return r.parse_ident("rue");
  }
  if (c == 'f') {
    r.eat();
    out = false;
    return r.parse_ident("alse");
  }
  return r.invalid_type("a boolean");
}

bool read_value(Reader& r, FieldValues& out) {
  const int c = r.skip_ws();
  if (c < 0) return r.peek_error("EOF while parsing a value");
  if (c != '{') return r.invalid_type("a map");
  r.eat();
  bool first = true;
  bool more = false;
  std::string key;
  for (;;) {
    if (!r.next_key(first, more)) return false;
    if (!more) break;
    if (!r.parse_string(key)) return false;
    if (!r.object_colon()) return false;
    std::string value;
    if (!read_value(r, value)) return false;
    out.insert_or_assign(std::move(key), std::move(value));
  }
  r.eat();
  return true;
}

template <Enumeration E>
std::string expected_variants() {
  const auto& values = EnumTexts<E>::values;
  if (values.size() == 2) return fmt::format("`{}` or `{}`", values[0], values[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out.append(", ");
    out.push_back('`');
    out.append(values[i]);
    out.push_back('`');
  }
  return out;
}

template <Enumeration E>
bool read_variant_name(Reader& r, E& out) {
  if (!r.parse_string(r.scratch_)) return false;
  if (auto v = enum_from_text<E>(r.scratch_)) {
    out = *v;
    return true;
  }
  return r.error(fmt::format("unknown variant `{}`, expected {}", r.scratch_, expected_variants<E>()));
}

template <Enumeration E>
bool read_value(Reader& r, E& out) {
  int c = r.skip_ws();
  if (c < 0) return r.peek_error("EOF while parsing a value");
  if (c == '"') {
    r.eat();
    return read_variant_name(r, out);
  }
  if (c != '{') return r.peek_error("expected value");
  // {"text": null}
  r.eat();
  c = r.skip_ws();
  if (c < 0) return r.peek_error("EOF while parsing a value");
  if (c != '"') return r.invalid_type("variant identifier");
  r.eat();
  if (!read_variant_name(r, out)) return false;
  if (!r.object_colon()) return false;
  c = r.skip_ws();
  if (c < 0) return r.peek_error("EOF while parsing a value");
  if (c != 'n') return r.invalid_type("unit");
  r.eat();
  if (!r.parse_ident("ull")) return false;
  c = r.skip_ws();
  if (c == '}') {
    r.eat();
    return true;
  }
  if (c < 0) return r.error("EOF while parsing an object");
  return r.error("expected value");
}

template <class T>
bool read_value(Reader& r, std::optional<T>& out);
template <class T>
bool read_value(Reader& r, std::vector<T>& out);
template <Record R>
bool read_value(Reader& r, R& out);

template <class T>
bool read_value(Reader& r, std::optional<T>& out) {
  if (r.skip_ws() == 'n') {
    r.eat();
    out.reset();
    return r.parse_ident("ull");
  }
  T value{};
  if (!read_value(r, value)) return false;
  out = std::move(value);
  return true;
}

template <class T>
bool read_value(Reader& r, std::vector<T>& out) {
  const int c = r.skip_ws();
  if (c < 0) return r.peek_error("EOF while parsing a value");
  if (c != '[') return r.invalid_type("a sequence");
  r.eat();
  out.clear();
  bool first = true;
  bool more = false;
  for (;;) {
    if (!r.next_element(first, more)) return false;
    if (!more) break;
    T value{};
    if (!read_value(r, value)) return false;
    out.push_back(std::move(value));
  }
  r.eat();
  return true;
}

template <Record R>
std::size_t find_field(std::string_view key, std::size_t hint) {
  const auto& fields = Desc<R>::fields;
  const std::size_t n = fields.size();
  if (hint < n && fields[hint].key == key) return hint;
  for (std::size_t i = 0; i < n; ++i)
    if (fields[i].key == key) return i;
  return n;
}

template <Record R>
bool read_object(Reader& r, R& out);

// How many of a record's fields its array form holds: all of them, unless its description keeps the last ones to
// the object form (fields added later, which an array written before them never holds).
template <Record R>
constexpr std::size_t array_count() {
  if constexpr (requires { Desc<R>::array_fields; }) {
    return Desc<R>::array_fields;
  } else {
    return Desc<R>::fields.size();
  }
}

template <Record R>
bool read_array_form(Reader& r, R& out) {
  const auto& fields = Desc<R>::fields;
  constexpr std::size_t count = array_count<R>();
  bool first = true;
  bool more = true;
  for (std::size_t i = 0; i < count; ++i) {
    if (more && !r.next_element(first, more)) return false;
    if (!more) {
      if (fields[i].need != Need::Optional)
        return r.record_error(']', fmt::format("invalid length {}, expected struct {} with {} elements", i,
                                               Desc<R>::name, count));
      continue;
    }
    if (!fields[i].read(r, out)) return false;
  }
  return r.end_seq();
}

template <Record R>
bool read_value(Reader& r, R& out) {
  const int c = r.skip_ws();
  if (c < 0) return r.peek_error("EOF while parsing a value");
  if (c == '{') {
    r.eat();
    return read_object(r, out);
  }
  if (c == '[' && Desc<R>::array_form) {
    r.eat();
    return read_array_form(r, out);
  }
  return r.invalid_type(fmt::format("struct {}", Desc<R>::name));
}

template <class R>
concept WithMeta = requires { Desc<R>::meta; };

// The description of an item's metadata (named through the item so that it is looked up on use).
template <class R>
using MetaDesc = Desc<std::remove_cvref_t<decltype(std::declval<R&>().*Desc<R>::meta)>>;

template <Record R>
bool read_object(Reader& r, R& out) {
  const auto& fields = Desc<R>::fields;
  static_assert(fields.size() <= 32);
  std::uint32_t seen = 0;
  bool first = true;
  bool more = false;
  std::size_t hint = 0;
  if constexpr (WithMeta<R>) r.pending_meta_.clear();
  for (;;) {
    if (!r.next_key(first, more)) return false;
    if (!more) break;
    if (!r.parse_string(r.scratch_)) return false;
    const std::string_view key = r.scratch_;
    const std::size_t i = find_field<R>(key, hint);
    if (i < fields.size()) {
      if (seen & (1u << i)) return r.record_error('}', fmt::format("duplicate field `{}`", fields[i].key));
      if (!r.object_colon()) return false;
      if (!fields[i].read(r, out)) return false;
      seen |= 1u << i;
      hint = i + 1;
      continue;
    }
    if constexpr (WithMeta<R>) {
      const std::size_t m = find_field<std::remove_cvref_t<decltype(out.*Desc<R>::meta)>>(key, 0);
      if (m < MetaDesc<R>::fields.size()) {
        if (!r.object_colon()) return false;
        r.pending_meta_.push_back({m, r.index()});
        if (!r.skip_value()) return false;
        continue;
      }
    }
    if (!r.object_colon()) return false;
    if (!r.skip_value()) return false;
  }
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].need == Need::Required && !(seen & (1u << i)))
      return r.record_error('}', fmt::format("missing field `{}`", fields[i].key));
  if constexpr (WithMeta<R>) {
    // The metadata keys were set aside; they are read now, after the item's own keys.
    const auto& meta_fields = MetaDesc<R>::fields;
    ItemMeta& meta = out.*Desc<R>::meta;
    std::uint32_t meta_seen = 0;
    const std::size_t close_at = r.index();
    for (const PendingMeta& pm : r.pending_meta_) {
      if (meta_seen & (1u << pm.field)) {
        r.seek(close_at);
        return r.record_error('}', fmt::format("duplicate field `{}`", meta_fields[pm.field].key));
      }
      meta_seen |= 1u << pm.field;
      r.seek(pm.value_at);
      if (!meta_fields[pm.field].read(r, meta)) {
        // Reported where the item ends, as an error about the item.
        std::string message = r.message();
        r.clear_error();
        r.seek(close_at);
        return r.record_error('}', std::move(message));
      }
    }
    r.seek(close_at);
  }
  r.eat();  // '}'
  return true;
}

// ---- writing values

bool write_value(Writer& w, const std::string& v, std::string_view) {
  w.string(v);
  return true;
}
bool write_value(Writer& w, double v, std::string_view key) {
  if (!std::isfinite(v)) return w.fail(fmt::format("cannot write the number in field `{}`: it is not finite", key));
  w.number(v);
  return true;
}
bool write_value(Writer& w, std::uint32_t v, std::string_view) {
  w.integer(v);
  return true;
}
bool write_value(Writer& w, std::uint8_t v, std::string_view) {
  w.integer(static_cast<unsigned>(v));
  return true;
}
bool write_value(Writer& w, std::int64_t v, std::string_view) {
  w.integer(v);
  return true;
}
bool write_value(Writer& w, bool v, std::string_view) {
  w.boolean(v);
  return true;
}
bool write_value(Writer& w, const FieldValues& v, std::string_view) {
  w.begin_object();
  for (const auto& [k, value] : v) {
    w.key(k);
    w.string(value);
  }
  w.end_object();
  return true;
}
template <Enumeration E>
bool write_value(Writer& w, E v, std::string_view) {
  w.string(json_text(v));
  return true;
}
template <Record R>
bool write_value(Writer& w, const R& v, std::string_view);

template <class T>
bool write_value(Writer& w, const std::vector<T>& v, std::string_view key) {
  w.begin_array();
  for (const T& e : v) {
    w.element();
    if (!write_value(w, e, key)) return false;
  }
  w.end_array();
  return true;
}

template <Record R>
bool write_value(Writer& w, const R& v, std::string_view) {
  w.begin_object();
  for (const auto& f : Desc<R>::fields)
    if (!f.write(w, v, f.key)) return false;
  if constexpr (WithMeta<R>) {
    const ItemMeta& meta = v.*Desc<R>::meta;
    for (const auto& f : MetaDesc<R>::fields)
      if (!f.write(w, meta, f.key)) return false;
  }
  w.end_object();
  return true;
}

// ---- field specs from members

template <auto M>
bool read_member(Reader& r, ClassOf<M>& rec) {
  return read_value(r, rec.*M);
}

template <auto M, When W>
bool write_member(Writer& w, const ClassOf<M>& rec, std::string_view key) {
  const auto& v = rec.*M;
  using T = std::remove_cvref_t<decltype(v)>;
  if constexpr (W == When::IfSome) {
    static_assert(IsOptional<T>::value);
    if (!v) return true;
    w.key(key);
    if constexpr (std::is_same_v<typename T::value_type, double>) {
      if (!std::isfinite(*v)) {
        w.null();
        return true;
      }
    }
    return write_value(w, *v, key);
  } else {
    if constexpr (W == When::IfNotEmpty) {
      if (v.empty()) return true;
    } else if constexpr (W == When::IfTrue) {
      if (!v) return true;
    }
    w.key(key);
    return write_value(w, v, key);
  }
}

template <auto M, When W>
constexpr FieldSpec<ClassOf<M>> field(std::string_view key, Need need) {
  return {key, &read_member<M>, &write_member<M, W>, need};
}

// A text that says what a page or a file was (a page's look and sketch, the PDF's stamp): one of another type than
// text says nothing, and reads as none; the file is read all the same.
template <auto M>
bool read_said(Reader& r, ClassOf<M>& rec) {
  static_assert(std::is_same_v<std::remove_cvref_t<decltype(rec.*M)>, std::optional<std::string>>);
  const int c = r.skip_ws();
  if (c == '"' || c == 'n') return read_value(r, rec.*M);
  (rec.*M).reset();
  return r.skip_value();
}

template <auto M>
constexpr FieldSpec<ClassOf<M>> said_field(std::string_view key) {
  return {key, &read_said<M>, &write_member<M, When::IfSome>, Need::Optional};
}

constexpr Need Req = Need::Required;
constexpr Need Opt = Need::Optional;
constexpr When Always = When::Always;
constexpr When IfSome = When::IfSome;
constexpr When IfNotEmpty = When::IfNotEmpty;
constexpr When IfTrue = When::IfTrue;

template <>
struct Desc<Point> {
  static constexpr std::string_view name = "Point";
  static constexpr bool array_form = true;
  static constexpr std::array fields{
      field<&Point::x, Always>("x", Req),
      field<&Point::y, Always>("y", Req),
  };
};

template <>
struct Desc<Region> {
  static constexpr std::string_view name = "Region";
  static constexpr bool array_form = true;
  static constexpr std::array fields{
      field<&Region::page, Always>("page", Req), field<&Region::x, Always>("x", Req),
      field<&Region::y, Always>("y", Req),       field<&Region::w, Always>("w", Req),
      field<&Region::h, Always>("h", Req),
  };
};

// A page record's guess mark: `true` marks the page; a value of any other kind or form says nothing (it is skipped),
// so that a mark another writer wrote otherwise never refuses the file.
bool read_guess(Reader& r, PageInfo& page) {
  const int c = r.skip_ws();
  if (c == 't') {
    r.eat();
    page.guess = true;
    return r.parse_ident("rue");
  }
  page.guess = false;
  return r.skip_value();
}

bool write_guess(Writer& w, const PageInfo& page, std::string_view key) {
  if (!page.guess) return true;
  w.key(key);
  w.boolean(true);
  return true;
}

// The records a page marked as holding records kept there on a guess lists as those: a list of their ids. A value of
// any other kind, or a list holding anything but texts, lists none (every record on the page is kept on the guess);
// the file is read all the same.
bool read_kept(Reader& r, PageInfo& page) {
  page.kept.clear();
  if (r.skip_ws() != '[') return r.skip_value();
  r.eat();
  bool first = true;
  bool more = false;
  bool texts = true;
  for (;;) {
    if (!r.next_element(first, more)) return false;
    if (!more) break;
    if (r.skip_ws() != '"') {
      texts = false;
      if (!r.skip_value()) return false;
      continue;
    }
    r.eat();
    std::string id;
    if (!r.parse_string(id)) return false;
    page.kept.push_back(std::move(id));
  }
  r.eat();
  if (!texts) page.kept.clear();
  return true;
}

bool write_kept(Writer& w, const PageInfo& page, std::string_view key) {
  if (!page.guess || page.kept.empty()) return true;
  w.key(key);
  return write_value(w, page.kept, key);
}

template <>
struct Desc<PageInfo> {
  static constexpr std::string_view name = "PageInfo";
  static constexpr bool array_form = true;
  // The guess mark, and the records it holds, are kept to the object form.
  static constexpr std::size_t array_fields = 5;
  static constexpr std::array fields{
      field<&PageInfo::page, Always>("page", Req),
      field<&PageInfo::width_px, Always>("widthPx", Req),
      field<&PageInfo::height_px, Always>("heightPx", Req),
      said_field<&PageInfo::digest>("digest"),
      said_field<&PageInfo::sketch>("sketch"),
      said_field<&PageInfo::objects>("objects"),
      FieldSpec<PageInfo>{"guess", &read_guess, &write_guess, Opt},
      FieldSpec<PageInfo>{"kept", &read_kept, &write_kept, Opt},
      said_field<&PageInfo::sheet>("sheet"),
  };
};

template <>
struct Desc<FieldDef> {
  static constexpr std::string_view name = "FieldDef";
  static constexpr bool array_form = true;
  static constexpr std::array fields{
      field<&FieldDef::id, Always>("id", Req),
      field<&FieldDef::name, Always>("name", Req),
  };
};

template <>
struct Desc<LayerInfo> {
  static constexpr std::string_view name = "LayerInfo";
  static constexpr bool array_form = true;
  static constexpr std::array fields{
      field<&LayerInfo::name, Always>("name", Req),
      field<&LayerInfo::description, IfSome>("description", Opt),
  };
};

template <>
struct Desc<PageScale> {
  static constexpr std::string_view name = "PageScale";
  static constexpr bool array_form = true;
  static constexpr std::array fields{
      field<&PageScale::page, Always>("page", Req),         field<&PageScale::p1, Always>("p1", Req),
      field<&PageScale::p2, Always>("p2", Req),             field<&PageScale::distance, Always>("distance", Req),
      field<&PageScale::unit, Always>("unit", Req),
  };
};

template <>
struct Desc<Viewport> {
  static constexpr std::string_view name = "Viewport";
  static constexpr bool array_form = true;
  static constexpr std::array fields{
      field<&Viewport::id, Always>("id", Req),   field<&Viewport::page, Always>("page", Req),
      field<&Viewport::name, Always>("name", Req), field<&Viewport::x, Always>("x", Req),
      field<&Viewport::y, Always>("y", Req),     field<&Viewport::w, Always>("w", Req),
      field<&Viewport::h, Always>("h", Req),     field<&Viewport::scale, Always>("scale", Req),
  };
};

template <>
struct Desc<DisplaySettings> {
  static constexpr std::string_view name = "DisplaySettings";
  static constexpr bool array_form = true;
  static constexpr std::array fields{
      field<&DisplaySettings::length_format, Always>("lengthFormat", Opt),
      field<&DisplaySettings::precision, Always>("precision", Opt),
      field<&DisplaySettings::fraction_denominator, Always>("fractionDenominator", Opt),
  };
};

template <>
struct Desc<TileRef> {
  static constexpr std::string_view name = "TileRef";
  static constexpr bool array_form = true;
  static constexpr std::array fields{
      field<&TileRef::row, Always>("row", Req),
      field<&TileRef::col, Always>("col", Req),
  };
};

template <>
struct Desc<AnnotationStyle> {
  static constexpr std::string_view name = "AnnotationStyle";
  static constexpr bool array_form = true;
  static constexpr std::array fields{
      field<&AnnotationStyle::stroke, Always>("stroke", Req),
      field<&AnnotationStyle::fill, IfSome>("fill", Need::InArray),
      field<&AnnotationStyle::width, Always>("width", Req),
      field<&AnnotationStyle::opacity, Always>("opacity", Req),
      field<&AnnotationStyle::font_size, Always>("fontSize", Opt),
      field<&AnnotationStyle::line_style, IfSome>("lineStyle", Opt),
  };
};

template <>
struct Desc<ItemMeta> {
  static constexpr std::string_view name = "ItemMeta";
  static constexpr bool array_form = false;
  static constexpr std::array fields{
      field<&ItemMeta::author, IfSome>("author", Opt),
      field<&ItemMeta::created_at, IfSome>("createdAt", Opt),
      field<&ItemMeta::modified_at, IfSome>("modifiedAt", Opt),
      field<&ItemMeta::layer, IfSome>("layer", Opt),
      field<&ItemMeta::review, IfSome>("review", Opt),
      field<&ItemMeta::locked, IfTrue>("locked", Opt),
  };
};

template <>
struct Desc<Mark> {
  static constexpr std::string_view name = "Mark";
  static constexpr bool array_form = false;
  static constexpr auto meta = &Mark::meta;
  static constexpr std::array fields{
      field<&Mark::id, Always>("id", Req),
      field<&Mark::category_id, IfSome>("categoryId", Opt),
      field<&Mark::page, Always>("page", Req),
      field<&Mark::x, Always>("x", Req),
      field<&Mark::y, Always>("y", Req),
      field<&Mark::w, Always>("w", Req),
      field<&Mark::h, Always>("h", Req),
      field<&Mark::source, Always>("source", Opt),
      field<&Mark::status, Always>("status", Opt),
      field<&Mark::tile, IfSome>("tile", Opt),
      field<&Mark::note, IfSome>("note", Opt),
      field<&Mark::fields, IfSome>("fields", Opt),
  };
};

template <>
struct Desc<Measurement> {
  static constexpr std::string_view name = "Measurement";
  static constexpr bool array_form = false;
  static constexpr auto meta = &Measurement::meta;
  static constexpr std::array fields{
      field<&Measurement::id, Always>("id", Req),
      field<&Measurement::page, Always>("page", Req),
      field<&Measurement::type, Always>("type", Req),
      field<&Measurement::category_id, IfSome>("categoryId", Opt),
      field<&Measurement::points, Always>("points", Req),
      field<&Measurement::source, IfSome>("source", Opt),
      field<&Measurement::label, IfSome>("label", Opt),
      field<&Measurement::note, IfSome>("note", Opt),
      field<&Measurement::color, IfSome>("color", Opt),
      field<&Measurement::value, IfSome>("value", Opt),
      field<&Measurement::unit, IfSome>("unit", Opt),
      field<&Measurement::fields, IfSome>("fields", Opt),
      field<&Measurement::closed, IfTrue>("closed", Opt),
      field<&Measurement::cutouts, IfNotEmpty>("cutouts", Opt),
      field<&Measurement::depth, IfSome>("depth", Opt),
  };
};

template <>
struct Desc<Annotation> {
  static constexpr std::string_view name = "Annotation";
  static constexpr bool array_form = false;
  static constexpr auto meta = &Annotation::meta;
  static constexpr std::array fields{
      field<&Annotation::id, Always>("id", Req),
      field<&Annotation::page, Always>("page", Req),
      field<&Annotation::kind, Always>("kind", Req),
      field<&Annotation::points, Always>("points", Req),
      field<&Annotation::text, IfSome>("text", Opt),
      field<&Annotation::style, Always>("style", Opt),
      field<&Annotation::subject, IfSome>("subject", Opt),
      field<&Annotation::note, IfSome>("note", Opt),
      field<&Annotation::source, IfSome>("source", Opt),
  };
};

template <>
struct Desc<Category> {
  static constexpr std::string_view name = "Category";
  static constexpr bool array_form = true;
  static constexpr std::array fields{
      field<&Category::id, Always>("id", Req),
      field<&Category::name, Always>("name", Req),
      field<&Category::color, Always>("color", Req),
      field<&Category::description, IfSome>("description", Opt),
      field<&Category::kind, IfSome>("kind", Opt),
      field<&Category::icon, IfSome>("icon", Opt),
      field<&Category::line_style, IfSome>("lineStyle", Opt),
      field<&Category::hatch, IfSome>("hatch", Opt),
      field<&Category::chest_item_id, IfSome>("chestItemId", Opt),
      field<&Category::opacity, IfSome>("opacity", Opt),
      field<&Category::legend_crop, IfSome>("legendCrop", Opt),
      field<&Category::legend_region, IfSome>("legendRegion", Opt),
      field<&Category::unit_cost, IfSome>("unitCost", Opt),
      field<&Category::hidden, IfTrue>("hidden", Opt),
  };
};

template <>
struct Desc<TakeoffData> {
  static constexpr std::string_view name = "TakeoffData";
  static constexpr bool array_form = true;
  // The stamp of the PDF written for is kept to the object form.
  static constexpr std::size_t array_fields = 14;
  static constexpr std::array fields{
      field<&TakeoffData::version, Always>("version", Req),
      field<&TakeoffData::review_type, Always>("reviewType", Req),
      field<&TakeoffData::last_updated, IfSome>("lastUpdated", Opt),
      field<&TakeoffData::pages, IfNotEmpty>("pages", Opt),
      field<&TakeoffData::categories, Always>("categories", Opt),
      field<&TakeoffData::marks, Always>("marks", Opt),
      field<&TakeoffData::custom_fields, IfNotEmpty>("customFields", Opt),
      field<&TakeoffData::page_scales, IfNotEmpty>("pageScales", Opt),
      field<&TakeoffData::measurements, IfNotEmpty>("measurements", Opt),
      field<&TakeoffData::hidden_layers, IfNotEmpty>("hiddenLayers", Opt),
      field<&TakeoffData::layers, IfNotEmpty>("layers", Opt),
      field<&TakeoffData::annotations, IfNotEmpty>("annotations", Opt),
      field<&TakeoffData::viewports, IfNotEmpty>("viewports", Opt),
      field<&TakeoffData::display, Always>("display", Opt),
      said_field<&TakeoffData::pdf_stamp>("pdfStamp"),
  };
};

}  // namespace

// -----------------------------------------------------------------------------------------------------------------
// Entry points.

std::string format_double(double value) {
  if (!std::isfinite(value)) return "null";
  std::string out;
  append_double(out, value);
  return out;
}

template <class T>
std::expected<T, Error> read(std::string_view text) {
  // Some editors put one before the text when they save it; the file is no JSON with it, and "expected value" at
  // its first byte would not say what is wrong.
  if (text.starts_with("\xEF\xBB\xBF"))
    return std::unexpected(
        Error{"a UTF-8 byte order mark starts the file (a takeoff file is plain UTF-8: save it without one)", 1, 1});
  Reader r(text);
  T value{};
  if (!read_value(r, value)) return std::unexpected(r.make_error());
  if (r.skip_ws() >= 0) {
    r.peek_error("trailing characters");
    return std::unexpected(r.make_error());
  }
  return value;
}

template <class T>
std::expected<std::string, Error> write(const T& value, int level) {
  Writer w(level);
  if (!write_value(w, value, std::string_view{}))
    return std::unexpected(Error{w.message(), 0, 0});
  return w.take();
}

std::expected<std::string, Error> write_takeoff(const TakeoffData& data, std::string_view last_updated,
                                                const std::vector<PageInfo>* pages,
                                                std::optional<std::string_view> pdf_stamp) {
  Writer w(0);
  // Room for the whole text at once: a big takeoff's is not copied again and again as it grows.
  const std::size_t records = (pages != nullptr ? pages->size() : data.pages.size()) + data.marks.size() +
                              data.measurements.size() + data.annotations.size();
  w.reserve(4096 + 320 * records);
  w.begin_object();
  for (const auto& f : Desc<TakeoffData>::fields) {
    if (f.key == "lastUpdated") {
      w.key(f.key);
      w.string(last_updated);
      continue;
    }
    if (f.key == "pdfStamp") {
      if (pdf_stamp) {
        w.key(f.key);
        w.string(*pdf_stamp);
      }
      continue;
    }
    if (pages != nullptr && f.key == "pages") {
      // Written as the field itself is (left out when empty), without a copy of the list.
      if (pages->empty()) continue;
      w.key(f.key);
      if (!write_value(w, *pages, f.key)) return std::unexpected(Error{w.message(), 0, 0});
      continue;
    }
    if (!f.write(w, data, f.key)) return std::unexpected(Error{w.message(), 0, 0});
  }
  w.end_object();
  return w.take();
}

#define PLENK_JSON_RECORD(T)                                              \
  template std::expected<T, Error> read<T>(std::string_view);             \
  template std::expected<std::string, Error> write<T>(const T&, int);

PLENK_JSON_RECORD(TakeoffData)
PLENK_JSON_RECORD(PageInfo)
PLENK_JSON_RECORD(FieldDef)
PLENK_JSON_RECORD(LayerInfo)
PLENK_JSON_RECORD(Point)
PLENK_JSON_RECORD(Region)
PLENK_JSON_RECORD(PageScale)
PLENK_JSON_RECORD(Viewport)
PLENK_JSON_RECORD(DisplaySettings)
PLENK_JSON_RECORD(TileRef)
PLENK_JSON_RECORD(AnnotationStyle)
PLENK_JSON_RECORD(Mark)
PLENK_JSON_RECORD(Measurement)
PLENK_JSON_RECORD(Annotation)
PLENK_JSON_RECORD(Category)
PLENK_JSON_RECORD(std::vector<Category>)

#undef PLENK_JSON_RECORD

}  // namespace plenk::json_io
