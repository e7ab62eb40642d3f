#include "pdf/cos.hpp"

#include "core/io_error.hpp"
#include "core/safe_file.hpp"
#include "core/utf8.hpp"

#include <algorithm>
#include <unordered_map>
#include <mutex>
#include <list>
#include <condition_variable>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <tuple>
#include <variant>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <zlib.h>

namespace plenk::cos {

// ---------------------------------------------------------------------------------------------
// Values

namespace {
bool key_less(const Dict::Entry& e, std::string_view k) { return std::string_view(e.first) < k; }
}  // namespace

const Obj* Dict::find(std::string_view key) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key, key_less);
    return it != entries_.end() && it->first == key ? &it->second : nullptr;
}

Obj* Dict::find(std::string_view key) {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key, key_less);
    return it != entries_.end() && it->first == key ? &it->second : nullptr;
}

void Dict::set(std::string key, Obj value) {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), std::string_view(key), key_less);
    if (it != entries_.end() && it->first == key) {
        it->second = std::move(value);
    } else {
        entries_.emplace(it, std::move(key), std::move(value));
    }
}

bool Dict::erase(std::string_view key) {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key, key_less);
    if (it == entries_.end() || it->first != key) return false;
    entries_.erase(it);
    return true;
}

bool operator==(const Dict& a, const Dict& b) { return a.entries_ == b.entries_; }

const Dict* Obj::dict_or_stream_dict() const {
    if (auto d = dict()) return d;
    if (auto s = stream()) return &s->dict;
    return nullptr;
}

std::optional<std::int64_t> Obj::as_int() const {
    if (auto i = std::get_if<std::int64_t>(&v)) return *i;
    return std::nullopt;
}

std::optional<std::int64_t> Obj::as_number() const {
    if (auto i = std::get_if<std::int64_t>(&v)) return *i;
    if (auto r = std::get_if<double>(&v)) {
        if (std::isnan(*r)) return 0;
        // Truncate toward zero, saturating at the ends of the range.
        if (*r >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
        if (*r <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
        return static_cast<std::int64_t>(*r);
    }
    return std::nullopt;
}

const Obj* key(const Dict& dict, std::string_view k) { return dict.find(k); }

std::string CosError::text() const {
    switch (kind_) {
    case Kind::Io: return fmt::format("i/o error: {}", io_error_text(io_));
    case Kind::Syntax: return fmt::format("syntax error at byte {}: {}", pos_, message_);
    case Kind::Encrypted: return "encrypted file";
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// Text strings

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Length of the valid UTF-8 sequence at `i`, or 0 when the bytes there are not one.
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t* cp) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    std::size_t n;
    char32_t v;
    char32_t min;
    if (c < 0x80) {
        *cp = c;
        return 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
        n = 2, v = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3, v = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4, v = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        v = (v << 6) | (b(i + k) & 0x3F);
    }
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    *cp = v;
    return n;
}

// Length of the broken sequence at `i` that one U+FFFD stands for: its lead byte and the continuation bytes that
// could still have begun a well-formed sequence (the maximal subpart), at least one byte.
std::size_t broken_sequence_length(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    std::size_t n = 1;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    }
    std::size_t len = 1;
    while (len < n && i + len < s.size()) {
        const unsigned char x = b(i + len);
        if (len == 1 ? (x < lo || x > hi) : (x < 0x80 || x > 0xBF)) break;
        ++len;
    }
    return len;
}

bool valid_utf8(std::string_view s) {
    char32_t cp;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = utf8_sequence(s, i, &cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// PDFDocEncoding where it differs from ISO 8859-1: the bytes 0x18 to 0x1F (accents) and 0x7F to 0xA0 (typographic
// signs and letters); 0 for the bytes it leaves undefined (0x7F, 0x9F and 0xAD, below), which read as U+FFFD.
constexpr char16_t kDocLow[8] = {0x02D8, 0x02C7, 0x02C6, 0x02D9, 0x02DD, 0x02DB, 0x02DA, 0x02DC};
constexpr char16_t kDocHigh[34] = {0,      0x2022, 0x2020, 0x2021, 0x2026, 0x2014, 0x2013, 0x0192, 0x2044,
                                   0x2039, 0x203A, 0x2212, 0x2030, 0x201E, 0x201C, 0x201D, 0x2018, 0x2019,
                                   0x201A, 0x2122, 0xFB01, 0xFB02, 0x0141, 0x0152, 0x0160, 0x0178, 0x017D,
                                   0x0131, 0x0142, 0x0153, 0x0161, 0x017E, 0,      0x20AC};

char32_t pdf_doc_char(unsigned char b) {
    if (b >= 0x18 && b <= 0x1F) return kDocLow[b - 0x18];
    if (b >= 0x7F && b <= 0xA0) return kDocHigh[b - 0x7F] != 0 ? kDocHigh[b - 0x7F] : kReplacement;
    if (b == 0xAD) return kReplacement;
    return b;
}

// Appends the text of UTF-16 data (high byte first when `big`), surrogate pairs combined, a lone surrogate read as
// U+FFFD, an odd last byte dropped. A language mark (an escape, a language code, an escape) is left out, as readers
// show the text without it.
void append_utf16(std::string& out, std::string_view data, bool big) {
    const std::size_t units = data.size() / 2;
    auto unit = [&](std::size_t k) {
        const auto hi = static_cast<unsigned char>(data[2 * k + (big ? 0 : 1)]);
        const auto lo = static_cast<unsigned char>(data[2 * k + (big ? 1 : 0)]);
        return static_cast<char32_t>((hi << 8) | lo);
    };
    for (std::size_t k = 0; k < units; ++k) {
        const char32_t u = unit(k);
        if (u == 0x1B) {
            while (k + 1 < units && unit(k + 1) != 0x1B) ++k;
            ++k;
            continue;
        }
        if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
            const char32_t lo = unit(k + 1);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                utf8::append(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
                ++k;
                continue;
            }
        }
        utf8::append(out, (u >= 0xD800 && u <= 0xDFFF) ? kReplacement : u);
    }
}

}  // namespace

std::string text_string(std::string_view bytes) {
    std::string out;
    if (bytes.starts_with("\xFE\xFF") || bytes.starts_with("\xFF\xFE")) {
        append_utf16(out, bytes.substr(2), bytes[0] == '\xFE');
        return out;
    }
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        const std::string_view rest = bytes.substr(3);
        char32_t cp;
        for (std::size_t i = 0; i < rest.size();) {
            if (rest[i] == '\x1B') {  // a language mark, as in UTF-16
                const std::size_t close = rest.find('\x1B', i + 1);
                i = close == std::string_view::npos ? rest.size() : close + 1;
                continue;
            }
            const std::size_t n = utf8_sequence(rest, i, &cp);
            if (n == 0) {
                utf8::append(out, kReplacement);
                i += broken_sequence_length(rest, i);
            } else {
                out.append(rest.substr(i, n));
                i += n;
            }
        }
        return out;
    }
    for (const char c : bytes) utf8::append(out, pdf_doc_char(static_cast<unsigned char>(c)));
    return out;
}

// ---------------------------------------------------------------------------------------------
// Parser

namespace {

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Hexadecimal digits up to the first ">" as bytes, high digit first: anything else between them (white space) is
// skipped, and an odd last digit is the high half of a final byte whose low half is 0.
std::string hex_bytes(std::string_view in) {
    std::string out;
    int high = -1;
    for (const char ch : in) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '>') break;
        const int v = hex_value(c);
        if (v < 0) continue;
        if (high < 0) {
            high = v;
        } else {
            out += static_cast<char>(high * 16 + v);
            high = -1;
        }
    }
    if (high >= 0) out += static_cast<char>(high * 16);
    return out;
}

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::int64_t> parse_int(std::string_view t) {
    bool neg = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        neg = t[0] == '-';
        t.remove_prefix(1);
    }
    if (!all_digits(t)) return std::nullopt;
    std::uint64_t mag = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), mag);
    if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
    constexpr std::uint64_t max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!neg) {
        if (mag > max) return std::nullopt;
        return static_cast<std::int64_t>(mag);
    }
    if (mag > max + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - mag);
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::optional<double> parse_real(std::string_view t) {
    bool neg = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        neg = t[0] == '-';
        t.remove_prefix(1);
    }
    if (iequals(t, "inf") || iequals(t, "infinity")) {
        return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (iequals(t, "nan")) return std::numeric_limits<double>::quiet_NaN();
    // digits [. digits] [e [sign] digits], with digits on at least one side of the point
    std::size_t i = 0;
    std::size_t int_digits = 0, frac_digits = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++int_digits;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++frac_digits;
    }
    if (int_digits + frac_digits == 0) return std::nullopt;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    if (i != t.size()) return std::nullopt;
    double v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (p != t.data() + t.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Too large becomes infinite, too small becomes zero: the power of ten of the leading significant digit
        // tells which (an out-of-range value is far from 10^0 either way).
        std::int64_t lead = 0;
        std::size_t k = 0;
        while (k < t.size() && (t[k] == '0' || t[k] == '.')) ++k;
        if (k < t.size() && t[k] >= '1' && t[k] <= '9') {
            const std::size_t mantissa_end = std::min(t.find_first_of("eE"), t.size());
            const std::size_t point = std::min(t.find('.'), mantissa_end);
            lead = k < point ? static_cast<std::int64_t>(point - k) - 1
                             : -static_cast<std::int64_t>(k - point);
        }
        std::int64_t exp = 0;
        if (auto e = t.find_first_of("eE"); e != std::string_view::npos) {
            std::string_view digits = t.substr(e + 1);
            bool exp_neg = !digits.empty() && digits[0] == '-';
            if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
            for (char d : digits) exp = std::min<std::int64_t>(exp * 10 + (d - '0'), 1'000'000'000);
            if (exp_neg) exp = -exp;
        }
        v = lead + exp > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (ec != std::errc()) {
        return std::nullopt;
    }
    return neg ? -v : v;
}

}  // namespace

namespace {
// How far past the position a parser over a file has the bytes read at once (no further than a block).
constexpr std::size_t kParseAhead = 4096;

// Where the data of a stream that starts at `start` ends when "endstream" stands at `keyword`: before the end of
// line that precedes the keyword (CR LF, LF or CR), which is not part of the data.
std::size_t data_end_before(std::string_view bytes, std::size_t start, std::size_t keyword) {
    std::size_t end = std::min(keyword, bytes.size());
    if (end > start && bytes[end - 1] == '\n') --end;
    if (end > start && bytes[end - 1] == '\r') --end;
    return end;
}

}  // namespace

bool Parser::reach(std::size_t begin, std::size_t end) {
    if (end > bytes_.size()) return false;
    if (begin >= lo_ && end <= ready_) return true;
    if (file_ == nullptr) return true;  // bytes in memory: all of them are there
    const std::size_t until = std::min(bytes_.size(), std::max(end, begin + std::min(kParseAhead, file_->block())));
    file_->load(begin, until);
    lo_ = begin;
    ready_ = until;
    return true;
}

std::string_view Parser::peek(std::size_t n) {
    if (pos_ >= bytes_.size()) return {};
    n = std::min(n, bytes_.size() - pos_);
    reach(pos_, pos_ + n);
    return bytes_.substr(pos_, n);
}

bool Parser::starts_with(std::string_view s) {
    return pos_ <= bytes_.size() && s.size() <= bytes_.size() - pos_ && reach(pos_, pos_ + s.size()) &&
           bytes_.substr(pos_, s.size()) == s;
}

bool Parser::byte_at(std::size_t at, char& c, Window& w) {
    if (at >= lo_ && at < ready_) {
        c = bytes_[at];
        return true;
    }
    if (at >= bytes_.size()) return false;
    if (file_ == nullptr) {
        c = bytes_[at];
        return true;
    }
    if (at < w.start || at - w.start >= w.size) {
        w.start = at;
        w.size = std::min(w.bytes.size(), bytes_.size() - at);
        // Bytes that can't be read end the scan (the file's reading is then no longer intact).
        if (!file_->copy_out(at, std::span(w.bytes.data(), w.size))) {
            w.size = 0;
            return false;
        }
    }
    c = w.bytes[at - w.start];
    return true;
}

void Parser::ws() {
    // Over a file, white space and comments are read for keeps as objects are, as long as they are short; a run
    // longer than kMaxToken (a file padded with zeros) is looked at a window at a time without keeping it, since
    // only the bytes of objects are worth keeping.
    bool comment = false;
    auto skip = [&comment](const char* data, std::size_t n) {
        std::size_t i = 0;
        for (; i < n; ++i) {
            const char c = data[i];
            if (comment) {
                if (c == '\r' || c == '\n') comment = false;
            } else if (c == '%') {
                comment = true;
            } else if (!is_ws(c)) {
                break;
            }
        }
        return i;
    };
    const std::size_t from = pos_;
    std::unique_ptr<std::array<char, 64u << 10>> window;
    while (pos_ < bytes_.size()) {
        if (pos_ >= lo_ && pos_ < ready_) {
            pos_ += skip(bytes_.data() + pos_, ready_ - pos_);
            if (pos_ < ready_) return;
            continue;
        }
        if (file_ == nullptr) return;  // bytes in memory are all at hand
        if (pos_ - from < kMaxToken) {
            reach(pos_, pos_ + 1);
            continue;
        }
        if (!window) window = std::make_unique<std::array<char, 64u << 10>>();
        const std::size_t n = std::min(window->size(), bytes_.size() - pos_);
        // Bytes that can't be read end the scan (the file's reading is then no longer intact).
        if (!file_->copy_out(pos_, std::span(window->data(), n))) return;
        const std::size_t skipped = skip(window->data(), n);
        pos_ += skipped;
        if (skipped < n) return;
    }
}

std::string_view Parser::token() {
    ws();
    std::size_t start = std::min(pos_, bytes_.size());
    pos_ = start;
    while (has(pos_) && !is_delim(static_cast<unsigned char>(bytes_[pos_]))) {
        ++pos_;
        if (file_ != nullptr && pos_ - start >= kMaxToken) return overlong(start);
    }
    return bytes_.substr(start, pos_ - start);
}

std::string_view Parser::overlong(std::size_t start) {
    // The rest of it is stepped over without keeping it.
    Window w;
    for (char c = 0; byte_at(pos_, c, w) && !is_delim(static_cast<unsigned char>(c));) ++pos_;
    (void)start;
    return kOverlong;
}

Result<std::int64_t> Parser::int_() {
    std::size_t start = pos_;
    auto v = parse_int(token());
    if (!v) return std::unexpected(CosError::syntax(start, "expected integer"));
    return *v;
}

Result<Obj> Parser::object() { return object_at_depth(0); }

Result<Obj> Parser::object_head() {
    heads_only_ = true;
    auto o = object_at_depth(0);
    heads_only_ = false;
    return o;
}

Result<Obj> Parser::object_at_depth(int depth) {
    ws();
    if (!has(pos_)) return std::unexpected(CosError::syntax(bytes_.size(), "eof"));
    char c = bytes_[pos_];
    if (c == '(') return literal_string();
    if (c == '/') return name();
    if (c == '<') {
        if (has(pos_ + 1) && bytes_[pos_ + 1] == '<') return dictionary(depth);
        return hex_string();
    }
    if (c == '[') return array(depth);
    return keyword_or_number();
}

Result<Obj> Parser::literal_string() {
    const std::size_t open = pos_++;  // (
    std::string out;
    int nesting = 1;
    auto octal = [](char ch) { return ch >= '0' && ch <= '7'; };
    // Over a file, the bytes are read as they are taken, without keeping them.
    Window w;
    auto byte = [&](std::size_t at) -> std::optional<char> {
        char c = 0;
        if (!byte_at(at, c, w)) return std::nullopt;
        return c;
    };
    while (const auto b = byte(pos_)) {
        if (out.size() > kMaxString) return std::unexpected(CosError::syntax(open, "string too long"));
        const char c = *b;
        ++pos_;
        if (c == '(') {
            ++nesting;
            out += c;
        } else if (c == ')') {
            if (nesting == 1) break;
            --nesting;
            out += c;
        } else if (c == '\\') {
            const auto escaped = byte(pos_);
            if (!escaped) break;
            const char e = *escaped;
            ++pos_;
            switch (e) {
            case 'b': out += '\x08'; break;
            case 'f': out += '\x0C'; break;
            case 'n': out += '\x0A'; break;
            case 'r': out += '\x0D'; break;
            case 't': out += '\x09'; break;
            case '\n': break;
            case '\r':
                if (byte(pos_) == '\n') ++pos_;
                break;
            default:
                if (octal(e)) {
                    unsigned v = static_cast<unsigned>(e - '0');
                    for (int k = 0; k < 2; ++k) {
                        const auto d = byte(pos_);
                        if (!d || !octal(*d)) break;
                        v = v * 8 + static_cast<unsigned>(*d - '0');
                        ++pos_;
                    }
                    out += static_cast<char>(v & 0xFF);
                } else {
                    out += e;
                }
            }
        } else {
            out += c;
        }
    }
    return Obj::str(std::move(out));
}

Result<Obj> Parser::name() {
    ++pos_;  // /
    std::size_t start = pos_;
    while (has(pos_) && !is_delim(static_cast<unsigned char>(bytes_[pos_]))) {
        ++pos_;
        if (file_ != nullptr && pos_ - start >= kMaxToken) {
            overlong(start);
            return std::unexpected(CosError::syntax(start - 1, "too long"));
        }
    }
    std::string_view raw = bytes_.substr(start, pos_ - start);
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '#' && i + 2 < raw.size()) {
            int hi = hex_value(static_cast<unsigned char>(raw[i + 1]));
            int lo = hex_value(static_cast<unsigned char>(raw[i + 2]));
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += raw[i];
    }
    return Obj::name(std::move(out));
}

Result<Obj> Parser::hex_string() {
    const std::size_t open = pos_++;  // <
    // Over a file, the bytes are read as they are taken, without keeping them.
    Window w;
    std::string out;
    int high = -1;
    char c = 0;
    for (; byte_at(pos_, c, w) && c != '>'; ++pos_) {
        const int v = hex_value(static_cast<unsigned char>(c));
        if (v < 0) continue;
        if (high < 0) {
            high = v;
        } else {
            if (out.size() >= kMaxString) return std::unexpected(CosError::syntax(open, "string too long"));
            out += static_cast<char>(high * 16 + v);
            high = -1;
        }
    }
    if (high >= 0) out += static_cast<char>(high * 16);
    if (byte_at(pos_, c, w)) ++pos_;  // >
    return Obj::str(std::move(out));
}

Result<Obj> Parser::dictionary(int depth) {
    if (depth >= kMaxNesting) return std::unexpected(CosError::syntax(pos_, "nesting too deep"));
    pos_ += 2;  // <<
    Dict dict;
    for (;;) {
        ws();
        if (starts_with(">>")) {
            pos_ += 2;
            break;
        }
        auto k = object_at_depth(depth + 1);
        if (!k) return std::unexpected(k.error());
        auto* name = std::get_if<Name>(&k->v);
        if (!name) return std::unexpected(CosError::syntax(pos_, "dict key"));
        auto value = object_at_depth(depth + 1);
        if (!value) return std::unexpected(value.error());
        dict.set(std::move(name->bytes), std::move(*value));
    }

    std::size_t after = pos_;
    ws();
    if (!starts_with("stream")) {
        pos_ = after;
        return Obj(std::move(dict));
    }
    pos_ += 6;
    if (has(pos_) && bytes_[pos_] == '\r') ++pos_;
    if (has(pos_) && bytes_[pos_] == '\n') ++pos_;
    std::size_t start = pos_;
    if (heads_only_) return Obj(Stream{std::move(dict), start, start});
    std::optional<std::size_t> end;
    if (const Obj* len = dict.find("Length")) {
        auto l = len->as_number();
        if (!l && len->ref() && lengths_ != nullptr) l = lengths_->indirect_length(len->ref()->num);
        if (l && *l >= 0 && static_cast<std::uint64_t>(*l) <= bytes_.size() - start) {
            // The data itself is not read here, only what follows it.
            Parser after_data = *this;
            after_data.seek(start + static_cast<std::size_t>(*l));
            after_data.ws();
            if (after_data.starts_with("endstream")) end = start + static_cast<std::size_t>(*l);
        }
    }
    if (!end) {
        // Without a length to trust, the data runs up to the first "endstream", less the end of line before it.
        // Over a file the search reads ahead without keeping what it passes: the data is read when it is used.
        const std::optional<std::size_t> keyword = file_ != nullptr ? file_->find("endstream", start) : find_from(bytes_, start);
        if (!keyword) return std::unexpected(CosError::syntax(start, "endstream"));
        if (*keyword > start) reach(*keyword - std::min<std::size_t>(*keyword - start, 2), *keyword);
        end = data_end_before(bytes_, start, *keyword);
        pos_ = *keyword;
        return Obj(Stream{std::move(dict), start, *end});
    }
    pos_ = *end;
    return Obj(Stream{std::move(dict), start, *end});
}

Result<Obj> Parser::array(int depth) {
    if (depth >= kMaxNesting) return std::unexpected(CosError::syntax(pos_, "nesting too deep"));
    ++pos_;  // [
    Array items;
    for (;;) {
        ws();
        if (!has(pos_)) return std::unexpected(CosError::syntax(bytes_.size(), "unterminated array"));
        if (bytes_[pos_] == ']') {
            ++pos_;
            break;
        }
        auto item = object_at_depth(depth + 1);
        if (!item) return std::unexpected(item.error());
        items.push_back(std::move(*item));
    }
    return Obj(std::move(items));
}

Result<Obj> Parser::keyword_or_number() {
    std::size_t start = pos_;
    std::string_view t = token();
    if (t.empty()) {
        ++pos_;
        return std::unexpected(CosError::syntax(start, "unexpected byte"));
    }
    if (t.data() == kOverlong.data()) return std::unexpected(CosError::syntax(start, "too long"));
    if (t == "true") return Obj(true);
    if (t == "false") return Obj(false);
    if (t == "null") return Obj();
    if (!valid_utf8(t)) return std::unexpected(CosError::syntax(start, "token"));
    if (auto n = parse_int(t)) {
        std::size_t after = pos_;
        std::string_view gen = token();
        std::uint64_t g = 0;
        if (all_digits(gen)) {
            auto [ptr, ec] = std::from_chars(gen.data(), gen.data() + gen.size(), g);
            if (ec == std::errc() && g <= 65535 && token() == "R") {
                return Obj(Ref{static_cast<std::uint32_t>(static_cast<std::uint64_t>(*n)), static_cast<std::uint16_t>(g)});
            }
        }
        pos_ = after;
        return Obj(*n);
    }
    if (auto r = parse_real(t)) return Obj(*r);
    return Obj();
}

std::optional<std::pair<std::uint32_t, std::size_t>> number_pair_before(std::string_view bytes, std::size_t at) {
    std::size_t i = std::min(at, bytes.size());
    auto back_over = [&](auto pred) {
        std::size_t n = 0;
        while (i > 0 && pred(static_cast<unsigned char>(bytes[i - 1]))) --i, ++n;
        return n;
    };
    auto digit = [](unsigned char c) { return c >= '0' && c <= '9'; };
    if (back_over(is_ws) == 0 || back_over(digit) == 0 || back_over(is_ws) == 0) return std::nullopt;
    const std::size_t end = i;
    if (back_over(digit) == 0) return std::nullopt;
    if (i > 0 && !is_delim(static_cast<unsigned char>(bytes[i - 1]))) return std::nullopt;
    auto num = parse_int(bytes.substr(i, end - i));
    if (!num || *num > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return std::pair{static_cast<std::uint32_t>(*num), i};
}

std::optional<std::size_t> find_from(std::string_view bytes, std::size_t start) {
    if (start > bytes.size()) return std::nullopt;
    auto p = bytes.find("endstream", start);
    if (p == std::string_view::npos) return std::nullopt;
    return p;
}


// ---------------------------------------------------------------------------------------------
// Writer

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void write_real(double v, std::string& out) {
    if (std::isnan(v)) {
        out += "NaN";
        return;
    }
    if (std::isinf(v)) {
        out += v < 0 ? "-inf" : "inf";
        return;
    }
    if (v == 0) {
        out += '0';  // negative zero too: PDF has no signed zero
        return;
    }
    // Shortest round-trip digits, laid out without an exponent.
    std::array<char, 64> buf{};
    auto [p, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
    std::string_view sci(buf.data(), static_cast<std::size_t>(p - buf.data()));
    bool neg = sci.starts_with('-');
    if (neg) sci.remove_prefix(1);
    auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c != '.') digits += c;
    }
    int exp = 0;
    std::string_view es = sci.substr(e + 1);
    if (es.starts_with('+')) es.remove_prefix(1);
    std::from_chars(es.data(), es.data() + es.size(), exp);
    // value = 0.d1d2d3... * 10^(exp + 1)
    int point = exp + 1;  // digits before the decimal point
    std::string text;
    if (point <= 0) {
        text = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        text = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
        text = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
    if (neg) out += '-';
    out += text;
}

bool name_escaped(unsigned char c) {
    if (c <= 0x20 || c >= 0x7F) return true;
    switch (c) {
    case '#': case '%': case '(': case ')': case '/': case '<': case '>': case '[': case ']': case '{': case '}':
        return true;
    default:
        return false;
    }
}

void write_name(std::string_view bytes, std::string& out) {
    out += '/';
    for (char ch : bytes) {
        auto c = static_cast<unsigned char>(ch);
        if (name_escaped(c)) {
            out += '#';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += ch;
        }
    }
}

void write_dict(const Dict& d, std::string& out) {
    out += "<<";
    for (const auto& [k, v] : d) {
        write_name(k, out);
        out += ' ';
        write_obj(v, out);
    }
    out += ">>";
}

}  // namespace

void write_obj(const Obj& obj, std::string& out) {
    struct Writer {
        std::string& out;
        void operator()(const Null&) const { out += "null"; }
        void operator()(bool b) const { out += b ? "true" : "false"; }
        void operator()(std::int64_t i) const { out += fmt::format("{}", i); }
        void operator()(double d) const { write_real(d, out); }
        void operator()(const Name& n) const { write_name(n.bytes, out); }
        void operator()(const Str& s) const {
            out += '<';
            for (char ch : s.bytes) {
                auto c = static_cast<unsigned char>(ch);
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
            }
            out += '>';
        }
        void operator()(const Array& a) const {
            out += '[';
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (i) out += ' ';
                write_obj(a[i], out);
            }
            out += ']';
        }
        void operator()(const Dict& d) const { write_dict(d, out); }
        void operator()(const Stream& s) const { write_dict(s.dict, out); }
        void operator()(const Ref& r) const { out += fmt::format("{} {} R", r.num, r.gen); }
    };
    std::visit(Writer{out}, obj.v);
}

namespace {

// The update of `count` objects, the i-th given by `at(i)` as (number, generation, object, stream data or null).
template <class At>
std::string update_of(const CosFile& file, std::size_t count, const At& at, const std::optional<Obj>& info = {}) {
    std::string b;
    const FileBytes& base = *file.data();
    const std::uint64_t l = base.size();
    if (l == 0 || base.span(l - 1, l) != "\n") b += '\n';

    struct Entry {
        std::uint32_t num;
        std::uint16_t gen;
        std::uint64_t offset;
    };
    std::vector<Entry> offsets;
    std::uint32_t size = 0;
    if (const Obj* s = file.trailer().find("Size")) {
        if (auto v = s->as_number()) size = static_cast<std::uint32_t>(static_cast<std::uint64_t>(*v));
    }
    for (std::size_t i = 0; i < count; ++i) {
        const auto [n, gen, obj, data] = at(i);
        offsets.push_back({n, gen, l + b.size()});
        b += fmt::format("{} {} obj\n", n, gen);
        if (data == nullptr) {
            write_obj(obj, b);
            b += "\nendobj\n";
        } else {
            const Dict* d = obj.dict_or_stream_dict();
            Dict dict = d ? *d : Dict{};
            dict.set("Length", Obj(static_cast<std::int64_t>(data->size())));
            write_obj(Obj(std::move(dict)), b);
            b += "\nstream\n";
            b += *data;
            b += "\nendstream\nendobj\n";
        }
        if (n != std::numeric_limits<std::uint32_t>::max() && n + 1 > size) size = n + 1;
    }

    Dict trailer;
    // An encrypted file stays encrypted: the update's strings and streams are encrypted by the caller, with the
    // file's key, for the encryption dictionary named here.
    for (const char* k : {"Root", "Info", "ID", "Encrypt"}) {
        if (const Obj* v = file.trailer().find(k)) trailer.set(k, *v);
    }
    // The document information stays only where it is: readers complain of a reference to nothing.
    if (const Obj* named = trailer.find("Info"); named && named->ref()) {
        auto value = file.get(named->ref()->num);
        if (!value || !value->dict()) trailer.erase("Info");
    }
    if (info) {
        trailer.erase("Info");
        if (!info->is_null()) trailer.set("Info", *info);
    }
    trailer.set("Prev", Obj(static_cast<std::int64_t>(file.startxref())));

    const std::uint64_t x = l + b.size();
    auto by_number = [](const Entry& a, const Entry& c) { return a.num < c.num; };
    if (!file.xref_stream()) {
        b += "xref\n0 1\n0000000000 65535 f \n";
        std::stable_sort(offsets.begin(), offsets.end(), by_number);
        for (const auto& [n, gen, off] : offsets) b += fmt::format("{} 1\n{:010} {:05} n \n", n, off, gen);
        trailer.set("Size", Obj(static_cast<std::int64_t>(size)));
        b += "trailer\n";
        write_obj(Obj(std::move(trailer)), b);
        b += "\n";
    } else {
        offsets.push_back({size, 0, x});
        std::stable_sort(offsets.begin(), offsets.end(), by_number);
        std::string data;
        Array index;
        for (const auto& [n, gen, off] : offsets) {
            auto o = static_cast<std::uint32_t>(off);
            data += '\x01';
            data += static_cast<char>(o >> 24);
            data += static_cast<char>((o >> 16) & 0xFF);
            data += static_cast<char>((o >> 8) & 0xFF);
            data += static_cast<char>(o & 0xFF);
            data += static_cast<char>(gen >> 8);
            data += static_cast<char>(gen & 0xFF);
            index.emplace_back(static_cast<std::int64_t>(n));
            index.emplace_back(std::int64_t{1});
        }
        trailer.set("Type", Obj::name("XRef"));
        trailer.set("Size", Obj(static_cast<std::int64_t>(size) + 1));
        trailer.set("W", Obj(Array{Obj(std::int64_t{1}), Obj(std::int64_t{4}), Obj(std::int64_t{2})}));
        trailer.set("Index", Obj(std::move(index)));
        trailer.set("Length", Obj(static_cast<std::int64_t>(data.size())));
        b += fmt::format("{} 0 obj\n", size);
        write_obj(Obj(std::move(trailer)), b);
        b += "\nstream\n";
        b += data;
        b += "\nendstream\nendobj\n";
    }
    b += fmt::format("startxref\n{}\n%%EOF\n", x);
    return b;
}

}  // namespace

void for_each_string(Obj& obj, const std::function<void(std::string&)>& fn, int depth) {
    if (depth > kMaxNesting) return;
    if (auto* s = std::get_if<Str>(&obj.v)) {
        fn(s->bytes);
    } else if (auto* a = std::get_if<Array>(&obj.v)) {
        for (Obj& e : *a) for_each_string(e, fn, depth + 1);
    } else if (std::holds_alternative<Dict>(obj.v) || std::holds_alternative<Stream>(obj.v)) {
        Dict& d = std::holds_alternative<Dict>(obj.v) ? std::get<Dict>(obj.v) : std::get<Stream>(obj.v).dict;
        for (const auto& entry : d) {
            Obj* value = d.find(entry.first);
            for_each_string(*value, fn, depth + 1);
        }
    }
}

std::uint16_t generation_of(const CosFile& file, std::uint32_t num) {
    const auto entry = file.xref_entry(num);
    const XrefOffset* at = entry ? std::get_if<XrefOffset>(&*entry) : nullptr;
    return at ? at->gen : 0;
}

std::string incremental_update(const CosFile& file, const std::vector<std::pair<std::uint32_t, Obj>>& replacements) {
    return update_of(file, replacements.size(), [&](std::size_t i) {
        const auto& [num, obj] = replacements[i];
        return std::tuple<std::uint32_t, std::uint16_t, const Obj&, const std::string*>(num, generation_of(file, num),
                                                                                        obj, nullptr);
    });
}

std::string incremental_update_with_streams(const CosFile& file, const std::vector<UpdateObject>& objects,
                                            const std::optional<Obj>& info) {
    return update_of(
        file, objects.size(),
        [&](std::size_t i) {
            const UpdateObject& o = objects[i];
            return std::tuple<std::uint32_t, std::uint16_t, const Obj&, const std::string*>(
                o.num, o.gen, o.obj, o.data ? &*o.data : nullptr);
        },
        info);
}

// ---------------------------------------------------------------------------------------------
// File bytes

std::expected<std::shared_ptr<const FileBytes>, std::error_code> FileBytes::open(const std::filesystem::path& path,
                                                                                   std::size_t block) {
    safe_file::Openness openness;
    auto fd = safe_file::open_regular(path, &openness);
    if (!fd) return std::unexpected(fd.error().code);
    return adopt(*fd, block, 0, std::move(openness.gates));
}

std::expected<std::shared_ptr<const FileBytes>, std::error_code> FileBytes::adopt(
    int fd, std::size_t block, std::size_t start, std::vector<safe_file::Gate> gates) {
    auto made = make(fd, block, start);
    if (!made) return std::unexpected(made.error());
    (*made)->gates_ = std::move(gates);
    return std::shared_ptr<const FileBytes>(std::move(*made));
}

std::expected<std::shared_ptr<FileBytes>, std::error_code> FileBytes::make(int fd, std::size_t block,
                                                                           std::size_t start) {
    auto fail = [fd](int err) {
        ::close(fd);
        return std::unexpected(std::error_code(err, std::generic_category()));
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(errno);
    if (S_ISDIR(st.st_mode)) return fail(EISDIR);
    const auto whole = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    if (whole > std::numeric_limits<std::size_t>::max() / 2) return fail(EFBIG);
    if (start > whole) return fail(EINVAL);
    const std::uint64_t size = whole - start;
    std::shared_ptr<FileBytes> fb(new FileBytes());
    fb->size_ = static_cast<std::size_t>(size);
    fb->start_ = start;
    fb->block_ = std::max<std::size_t>(block, 1);
    fb->from_file_ = true;
    fb->device_ = static_cast<std::uint64_t>(st.st_dev);
    fb->inode_ = static_cast<std::uint64_t>(st.st_ino);
    fb->mtime_sec_ = st.st_mtim.tv_sec;
    fb->mtime_nsec_ = st.st_mtim.tv_nsec;
    fb->mode_ = static_cast<unsigned>(st.st_mode) & 07777u;
    fb->stamp_ = sidecar::FileStamp{true,
                                    static_cast<std::uint64_t>(st.st_dev),
                                    static_cast<std::uint64_t>(st.st_ino),
                                    whole,
                                    std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                                    std::int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
    fb->group_ = static_cast<unsigned>(st.st_gid);
    if (fb->size_ > 0) {
        // Address space for the whole file; the system provides memory only for the parts that are read.
        void* p = ::mmap(nullptr, fb->size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) return fail(errno);
        fb->data_ = static_cast<char*>(p);
        fb->mapped_ = true;
        const std::size_t blocks = (fb->size_ + fb->block_ - 1) / fb->block_;
        fb->state_.assign(blocks, kUnread);
        fb->blocks_left_ = blocks;
        fb->fd_ = fd;
        fb->complete_.store(false, std::memory_order_release);
    } else if (start > 0) {
        fb->fd_ = fd;
    } else {
        ::close(fd);
    }
    return fb;
}

std::expected<std::shared_ptr<const FileBytes>, std::error_code> FileBytes::adopt_in(
    int fd, safe_file::Folder folder, std::string name, std::size_t start, std::vector<safe_file::Gate> gates) {
    auto made = make(fd, kBlock, start);
    if (!made) return std::unexpected(made.error());
    (*made)->gates_ = std::move(gates);
    (*made)->folder_ = std::move(folder);
    (*made)->name_ = std::move(name);
    return std::shared_ptr<const FileBytes>(std::move(*made));
}

std::expected<std::shared_ptr<const FileBytes>, std::error_code> FileBytes::again() const {
    int copy = -1;
    {
        std::lock_guard guard(mutex_);
        if (fd_ < 0) return std::shared_ptr<const FileBytes>();
        copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    auto made = make(copy, block_, start_);
    if (!made) return std::unexpected(made.error());
    FileBytes& fresh = **made;
    if (fresh.device_ != device_ || fresh.inode_ != inode_ || fresh.size_ != size_ || fresh.mtime_sec_ != mtime_sec_ ||
        fresh.mtime_nsec_ != mtime_nsec_)
        return std::unexpected(std::error_code(ESTALE, std::generic_category()));
    fresh.folder_ = folder_;
    fresh.name_ = name_;
    fresh.gates_ = gates_;
    return std::shared_ptr<const FileBytes>(std::move(*made));
}

bool FileBytes::unchanged() const {
    if (!intact()) return false;
    std::lock_guard guard(mutex_);
    if (fd_ < 0) return true;
    struct stat st {};
    return ::fstat(fd_, &st) == 0 && st.st_size >= 0 && static_cast<std::size_t>(st.st_size) == start_ + size_ &&
           st.st_mtim.tv_sec == mtime_sec_ && st.st_mtim.tv_nsec == mtime_nsec_;
}

bool FileBytes::still_at(const std::filesystem::path& path) const {
    struct stat st {};
    if (!from_file_) return false;
    if (folder_) return safe_file::read_status_in(folder_, name_, st) && same_as(st);
    return safe_file::read_status(path, st) && same_as(st);
}

std::optional<safe_file::Revision> FileBytes::revision() const {
    if (!from_file_) return std::nullopt;
    return safe_file::Revision{device_, inode_, start_ + size_, mtime_sec_, mtime_nsec_};
}

bool FileBytes::same_as(const struct stat& st) const {
    return static_cast<std::uint64_t>(st.st_dev) == device_ && static_cast<std::uint64_t>(st.st_ino) == inode_ &&
           st.st_size >= 0 && static_cast<std::size_t>(st.st_size) == start_ + size_ && st.st_mtim.tv_sec == mtime_sec_ &&
           st.st_mtim.tv_nsec == mtime_nsec_;
}

std::shared_ptr<const FileBytes> FileBytes::own(std::string bytes) {
    std::shared_ptr<FileBytes> fb(new FileBytes());
    fb->owned_ = std::move(bytes);
    fb->data_ = fb->owned_.data();
    fb->size_ = fb->owned_.size();
    return fb;
}

FileBytes::~FileBytes() {
    if (fd_ >= 0) ::close(fd_);
    if (mapped_) ::munmap(data_, size_);
}

// Reads blocks [first, last] (each not read yet) with one read, under the lock.
void FileBytes::fill(std::size_t first, std::size_t last) const {
    const std::size_t begin = first * block_;
    const std::size_t end = std::min(size_, (last + 1) * block_);
    std::size_t got = 0;
    bool ok = true;
    while (begin + got < end) {
        const ssize_t n =
            ::pread(fd_, data_ + begin + got, end - begin - got, static_cast<off_t>(start_ + begin + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;  // shortened since it was opened (found below)
        got += static_cast<std::size_t>(n);
    }
    // Checked after the read: a write in place sets the modification time before it changes any byte, so bytes of
    // another version read here show as a changed time (or size).
    struct stat st {};
    if (ok && (::fstat(fd_, &st) != 0 || static_cast<std::uint64_t>(st.st_size) != start_ + size_ ||
               st.st_mtim.tv_sec != mtime_sec_ || st.st_mtim.tv_nsec != mtime_nsec_)) {
        ok = false;
    }
    if (!ok) std::memset(data_ + begin, 0, end - begin);
    read_ += got;
    for (std::size_t b = first; b <= last; ++b) state_[b] = ok ? kRead : kFailed;
    if (!ok) failed_.store(true, std::memory_order_release);
    blocks_left_ -= last - first + 1;
    // The file is let go once all of it is held, unless bytes before the PDF remain to be read from it.
    if (blocks_left_ == 0 && start_ == 0) {
        ::close(fd_);
        fd_ = -1;
        complete_.store(true, std::memory_order_release);
    }
}

bool FileBytes::load(std::size_t begin, std::size_t end) const {
    end = std::min(end, size_);
    if (begin >= end) return true;
    if (complete_.load(std::memory_order_acquire) && !failed_.load(std::memory_order_acquire)) return true;
    std::lock_guard guard(mutex_);
    bool ok = true;
    const std::size_t last = (end - 1) / block_;
    for (std::size_t b = begin / block_; b <= last; ++b) {
        if (state_[b] == kUnread) {
            std::size_t run_end = b;
            while (run_end + 1 <= last && state_[run_end + 1] == kUnread) ++run_end;
            fill(b, run_end);
        }
        if (state_[b] == kFailed) ok = false;
    }
    return ok;
}

bool FileBytes::copy_out(std::size_t pos, std::span<char> out) const {
    if (pos > size_ || out.size() > size_ - pos) return false;
    if (out.empty()) return true;
    if (complete_.load(std::memory_order_acquire) && !failed_.load(std::memory_order_acquire)) {
        std::memcpy(out.data(), data_ + pos, out.size());
        return true;
    }
    std::lock_guard guard(mutex_);
    const std::size_t first = pos / block_, last = (pos + out.size() - 1) / block_;
    bool kept = true;
    for (std::size_t b = first; b <= last && kept; ++b) kept = state_[b] == kRead;
    if (kept) {
        std::memcpy(out.data(), data_ + pos, out.size());
        return true;
    }
    if (read_file(start_ + pos, out)) return true;
    std::memset(out.data(), 0, out.size());
    return false;
}

std::optional<std::string> FileBytes::copy(std::size_t begin, std::size_t end) const {
    end = std::min(end, size_);
    std::string out(end > begin ? end - begin : 0, '\0');
    if (!copy_out(begin, out)) return std::nullopt;
    return out;
}

bool FileBytes::copy_before(std::size_t pos, std::span<char> out) const {
    if (pos > start_ || out.size() > start_ - pos) return false;
    if (out.empty()) return true;
    std::lock_guard guard(mutex_);
    return read_file(pos, out);
}

bool FileBytes::read_file(std::size_t at, std::span<char> out) const {
    if (fd_ < 0) return false;
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::pread(fd_, out.data() + got, out.size() - got, static_cast<off_t>(at + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    // Checked after the read, as `fill` does.
    struct stat st {};
    if (got < out.size() || ::fstat(fd_, &st) != 0 || static_cast<std::uint64_t>(st.st_size) != start_ + size_ ||
        st.st_mtim.tv_sec != mtime_sec_ || st.st_mtim.tv_nsec != mtime_nsec_) {
        failed_.store(true, std::memory_order_release);
        return false;
    }
    return true;
}

namespace {
// The part of the file a window of `FileBytes::windows` looks at, besides the context around it.
constexpr std::size_t kWindow = 1u << 20;
}  // namespace

bool FileBytes::windows_of(std::size_t begin, std::size_t end, std::size_t before, std::size_t after, void* context,
                           WindowVisitor visit) const {
    end = std::min(end, size_);
    std::string window;
    for (std::size_t at = begin; at < end; at += kWindow) {
        const std::size_t first = at - std::min(before, at);
        const std::size_t last = std::min(size_, std::min(end, at + kWindow) + after);
        window.resize(last - first);
        if (!copy_out(first, window)) return false;
        if (!visit(context, window, first, at - first, std::min(end, at + kWindow) - first)) return false;
    }
    return true;
}

std::optional<std::size_t> FileBytes::find(std::string_view needle, std::size_t from) const {
    std::optional<std::size_t> found;
    if (needle.empty()) return from <= size_ ? std::optional(from) : std::nullopt;
    windows(from, size_, 0, needle.size() - 1, [&](std::string_view w, std::size_t start, std::size_t lo, std::size_t hi) {
        const std::size_t hit = w.find(needle, lo);
        if (hit != std::string_view::npos && hit < hi) {
            found = start + hit;
            return false;
        }
        return true;
    });
    return found;
}

std::string_view FileBytes::span(std::size_t begin, std::size_t end) const {
    end = std::min(end, size_);
    begin = std::min(begin, end);
    load(begin, end);
    return {data_ + begin, end - begin};
}

std::size_t FileBytes::bytes_read() const {
    std::lock_guard guard(mutex_);
    return mapped_ ? read_ : size_;
}

// ---------------------------------------------------------------------------------------------
// Stream decoding

namespace {

// Inflates zlib data piece by piece, handing each piece to `sink` until it returns false. Damaged or truncated
// data ends the output quietly. False when zlib cannot start.
template <class Sink>
bool inflate_pieces(std::string_view in, Sink&& sink) {
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return false;
    std::array<unsigned char, 16384> buf{};
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    // Large inputs are fed in pieces that fit zlib's 32-bit counters.
    std::size_t fed = 0;
    auto feed = [&] {
        std::size_t chunk = std::min<std::size_t>(in.size() - fed, 1u << 30);
        zs.avail_in = static_cast<uInt>(chunk);
        fed += chunk;
    };
    feed();
    for (;;) {
        zs.next_out = buf.data();
        zs.avail_out = static_cast<uInt>(buf.size());
        int rc = inflate(&zs, Z_NO_FLUSH);
        std::size_t produced = buf.size() - zs.avail_out;
        if (!sink(std::string_view(reinterpret_cast<const char*>(buf.data()), produced))) break;
        if (rc == Z_STREAM_END) break;
        if (rc != Z_OK) break;  // damaged or truncated data: keep what came out
        if (zs.avail_in == 0) {
            if (fed == in.size()) {
                if (produced == 0) break;  // nothing more to come
                continue;
            }
            feed();
        }
    }
    inflateEnd(&zs);
    return true;
}

constexpr std::string_view kTooLarge = "stream too large";

Result<std::string> inflate_bytes(std::string_view in, std::size_t limit) {
    std::string out;
    bool too_large = false;
    bool started = inflate_pieces(in, [&](std::string_view piece) {
        if (out.size() + piece.size() > limit) {
            too_large = true;
            return false;
        }
        out.append(piece);
        return true;
    });
    if (!started) return std::unexpected(CosError::syntax(0, "inflate"));
    if (too_large) return std::unexpected(CosError::syntax(0, kTooLarge));
    return out;
}

// The filters below end quietly at damaged data, keeping what they decoded, as the Flate decoder does.
std::string ascii85_decode(std::string_view in) {
    std::string out;
    std::uint32_t group[5] = {};
    int n = 0;
    auto emit = [&](int count) {
        std::uint64_t v = 0;
        for (int i = 0; i < 5; ++i) v = v * 85 + (i < n ? group[i] : 84);
        for (int i = 0; i < count; ++i) out += static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
    };
    std::size_t start = 0;
    while (start < in.size() && is_ws(static_cast<unsigned char>(in[start]))) ++start;
    if (in.substr(start, 2) == "<~") start += 2;  // the opening some producers write too
    for (std::size_t i = start; i < in.size(); ++i) {
        const auto c = static_cast<unsigned char>(in[i]);
        if (c == '~') break;
        if (is_ws(c)) continue;
        if (c == 'z' && n == 0) {
            out.append(4, '\0');
            continue;
        }
        if (c < '!' || c > 'u') break;
        group[n++] = c - '!';
        if (n == 5) {
            emit(4);
            n = 0;
        }
    }
    if (n > 1) emit(n - 1);
    return out;
}

// Run-length data undone, up to just past `limit` bytes (two bytes stand for up to 128).
std::string run_length_decode(std::string_view in, std::size_t limit) {
    std::string out;
    for (std::size_t i = 0; i < in.size() && out.size() <= limit;) {
        const auto len = static_cast<unsigned char>(in[i++]);
        if (len == 128) break;
        if (len < 128) {
            const std::size_t n = std::min<std::size_t>(len + 1u, in.size() - i);
            out.append(in.substr(i, n));
            i += n;
        } else if (i < in.size()) {
            out.append(257u - len, in[i++]);
        }
    }
    return out;
}

// LZW with 9- to 12-bit codes, a clear code of 256 and an end code of 257; with `early`, codes widen one code
// before the table fills (the usual form). Decoded up to just past `limit` bytes: one code stands for up to 3,839.
std::string lzw_decode(std::string_view in, bool early, std::size_t limit) {
    std::string out;
    std::vector<std::pair<std::int32_t, char>> table;  // (prefix code, last byte) of codes from 258 on
    auto append_code = [&](std::int32_t code, std::string& into) {
        const std::size_t start = into.size();
        while (code >= 258) {
            const auto& e = table[static_cast<std::size_t>(code - 258)];
            into += e.second;
            code = e.first;
        }
        into += static_cast<char>(code);
        std::reverse(into.begin() + static_cast<std::ptrdiff_t>(start), into.end());
    };
    auto first_byte = [&](std::int32_t code) {
        while (code >= 258) code = table[static_cast<std::size_t>(code - 258)].first;
        return static_cast<char>(code);
    };
    std::uint32_t bits = 0;
    int have = 0;
    int width = 9;
    std::int32_t prev = -1;
    for (const char ch : in) {
        bits = (bits << 8) | static_cast<unsigned char>(ch);
        have += 8;
        while (have >= width) {
            const auto code = static_cast<std::int32_t>((bits >> (have - width)) & ((1u << width) - 1));
            have -= width;
            if (code == 256) {
                table.clear();
                width = 9;
                prev = -1;
                continue;
            }
            if (code == 257) return out;
            const std::int32_t next = 258 + static_cast<std::int32_t>(table.size());
            if (code > next || (code == next && prev < 0)) return out;  // damaged
            if (prev >= 0 && next < 4096) {
                table.emplace_back(prev, code == next ? first_byte(prev) : first_byte(code));
            }
            append_code(code, out);
            if (out.size() > limit) return out;
            prev = code;
            const std::int32_t size = 258 + static_cast<std::int32_t>(table.size()) + (early ? 1 : 0);
            if (size >= (1 << width) && width < 12) ++width;
        }
    }
    return out;
}

// The filters of a stream in order, each with its parameters: "DecodeParms" as an array gives each filter the
// dictionary at its own place ("null" and anything else give none); a single dictionary belongs to the only filter,
// or with several to the last one (where a predictor takes effect). Without a filter, a dictionary's predictor still
// applies (an empty filter name stands for it).
std::vector<std::pair<std::string_view, const Dict*>> filters_of(const Dict& dict) {
    std::vector<std::pair<std::string_view, const Dict*>> out;
    const Obj* parms = dict.find("DecodeParms");
    const Array* parm_list = parms ? parms->array() : nullptr;
    const Dict* parm_dict = parms ? parms->dict() : nullptr;
    if (const Obj* f = dict.find("Filter")) {
        if (auto n = f->as_name()) {
            out.emplace_back(n->bytes, parm_dict ? parm_dict : parm_list && !parm_list->empty() ? parm_list->front().dict() : nullptr);
        } else if (auto a = f->array()) {
            for (std::size_t i = 0; i < a->size(); ++i) {
                const Name* en = (*a)[i].as_name();
                if (!en) continue;
                const Dict* p = parm_list && i < parm_list->size() ? (*parm_list)[i].dict() : nullptr;
                out.emplace_back(en->bytes, p);
            }
            if (parm_dict && !out.empty()) out.back().second = parm_dict;
        }
    }
    if (out.empty() && parm_dict) out.emplace_back(std::string_view(), parm_dict);
    return out;
}

std::int64_t parm(const Dict* parms, std::string_view key, std::int64_t fallback) {
    const Obj* o = parms ? parms->find(key) : nullptr;
    return o ? o->as_number().value_or(fallback) : fallback;
}

// The bytes of one row and of one pixel that predictor parameters give; absent for parameters no row can have.
std::optional<std::pair<std::size_t, std::size_t>> predictor_row(const Dict* parms) {
    const std::int64_t colors = parm(parms, "Colors", 1), bpc = parm(parms, "BitsPerComponent", 8),
                       columns = parm(parms, "Columns", 1);
    std::int64_t row_bits = 0;
    if (colors < 1 || colors > (1 << 16) || bpc < 1 || bpc > 32 || columns < 1 ||
        __builtin_mul_overflow(colors * bpc, columns, &row_bits) || row_bits > (std::int64_t{1} << 34)) {
        return std::nullopt;
    }
    return std::pair{static_cast<std::size_t>((row_bits + 7) / 8), static_cast<std::size_t>((colors * bpc + 7) / 8)};
}

// The predictor named by `parms` undone (PNG row filters, or TIFF's for 8 or 16 bits per component); data without
// a predictor is returned as it is, and data whose parameters no row can have gives nothing.
std::string unpredicted(std::string data, const Dict* parms) {
    const std::int64_t predictor = parm(parms, "Predictor", 1);
    if (predictor != 2 && predictor < 10) return data;
    const auto shape = predictor_row(parms);
    if (!shape) return {};
    const auto [row, pixel] = *shape;
    const std::int64_t bpc = parm(parms, "BitsPerComponent", 8);
    if (predictor >= 10) return png_unpredict(data, row, pixel);
    if (bpc == 8 || bpc == 16) {
        // TIFF: each sample adds the sample one pixel to its left in the same row.
        for (std::size_t r = 0; r < data.size(); r += row) {
            const std::size_t n = std::min(row, data.size() - r);
            auto* b = reinterpret_cast<unsigned char*>(data.data() + r);
            if (bpc == 8) {
                for (std::size_t i = pixel; i < n; ++i) b[i] = static_cast<unsigned char>(b[i] + b[i - pixel]);
            } else {
                for (std::size_t i = pixel; i + 1 < n; i += 2) {
                    const unsigned v = ((b[i] << 8) | b[i + 1]) + ((b[i - pixel] << 8) | b[i + 1 - pixel]);
                    b[i] = static_cast<unsigned char>(v >> 8);
                    b[i + 1] = static_cast<unsigned char>(v);
                }
            }
        }
    }
    return data;
}

// The data of a stream with its filters undone: Flate only, or with every filter that page content may use.
Result<std::string> decode_with(const Dict& dict, std::string_view raw, std::size_t limit, bool all_filters) {
    auto too_large = [&](const std::string& d) { return d.size() > limit; };
    std::string data(raw);
    for (const auto& [f, parms] : filters_of(dict)) {
        if (f.empty()) {
            data = unpredicted(std::move(data), parms);
        } else if (f == "FlateDecode" || f == "Fl") {
            auto inflated = inflate_bytes(data, limit);
            if (!inflated) return inflated;
            data = unpredicted(std::move(*inflated), parms);
        } else if (all_filters && (f == "LZWDecode" || f == "LZW")) {
            data = unpredicted(lzw_decode(data, parm(parms, "EarlyChange", 1) != 0, limit), parms);
        } else if (all_filters && (f == "ASCIIHexDecode" || f == "AHx")) {
            data = hex_bytes(data);
        } else if (all_filters && (f == "ASCII85Decode" || f == "A85")) {
            data = ascii85_decode(data);
        } else if (all_filters && (f == "RunLengthDecode" || f == "RL")) {
            data = run_length_decode(data, limit);
        } else if (all_filters && f == "Crypt") {
            continue;  // the identity filter of a file read without its encryption
        } else {
            return std::unexpected(CosError::syntax(0, "unsupported stream filter"));
        }
        if (too_large(data)) return std::unexpected(CosError::syntax(0, kTooLarge));
    }
    return data;
}

}  // namespace

std::uint64_t inflated_size(std::string_view in, std::uint64_t limit) {
    std::uint64_t total = 0;
    inflate_pieces(in, [&](std::string_view piece) {
        total += piece.size();
        return total <= limit;
    });
    return total;
}

std::uint64_t inflated_size(const FileBytes& file, std::size_t begin, std::size_t end, std::uint64_t limit) {
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return 0;
    std::array<unsigned char, 16384> buf{};
    std::uint64_t total = 0;
    file.windows(begin, end, 0, 0, [&](std::string_view w, std::size_t, std::size_t from, std::size_t until) {
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(w.data() + from));
        zs.avail_in = static_cast<uInt>(until - from);  // a window is far below zlib's 32-bit counters
        for (;;) {
            zs.next_out = buf.data();
            zs.avail_out = static_cast<uInt>(buf.size());
            const int rc = inflate(&zs, Z_NO_FLUSH);
            total += buf.size() - zs.avail_out;
            if (total > limit || rc == Z_STREAM_END) return false;
            if (rc == Z_BUF_ERROR && zs.avail_in == 0) return true;  // the next window goes on
            if (rc != Z_OK) return false;                             // damaged: what came out counts
            if (zs.avail_in == 0 && zs.avail_out != 0) return true;
        }
    });
    inflateEnd(&zs);
    return total;
}

Result<std::string> decode_stream(const Dict& dict, std::string_view raw) {
    return decode_with(dict, raw, kMaxDecodedStream, false);
}

Result<std::string> decode_content(const Dict& dict, std::string_view raw, std::size_t limit) {
    return decode_with(dict, raw, limit, true);
}

bool too_large(const CosError& error) { return error.kind() == CosError::Kind::Syntax && error.message() == kTooLarge; }

std::string png_unpredict(std::string_view bytes, std::size_t columns) { return png_unpredict(bytes, columns, 1); }

std::string png_unpredict(std::string_view bytes, std::size_t row_bytes, std::size_t pixel_bytes) {
    std::string out;
    const std::size_t columns = row_bytes;
    if (columns == 0 || columns >= bytes.size()) return out;
    pixel_bytes = std::clamp<std::size_t>(pixel_bytes, 1, columns);
    const std::size_t row_len = columns + 1;
    const std::size_t rows = bytes.size() / row_len;
    out.resize(rows * columns);
    std::vector<unsigned char> prev(columns, 0), cur(columns, 0);
    for (std::size_t r = 0; r < rows; ++r) {
        const auto* in = reinterpret_cast<const unsigned char*>(bytes.data()) + r * row_len;
        unsigned type = in[0];
        for (std::size_t i = 0; i < columns; ++i) {
            unsigned x = in[1 + i];
            unsigned a = i >= pixel_bytes ? cur[i - pixel_bytes] : 0;
            unsigned b = prev[i];
            unsigned c = i >= pixel_bytes ? prev[i - pixel_bytes] : 0;
            unsigned v;
            switch (type) {
            case 0: v = x; break;
            case 1: v = x + a; break;
            case 2: v = x + b; break;
            case 3: v = x + (a + b) / 2; break;
            case 4: {
                int p = static_cast<int>(a) + static_cast<int>(b) - static_cast<int>(c);
                int pa = std::abs(p - static_cast<int>(a));
                int pb = std::abs(p - static_cast<int>(b));
                int pc = std::abs(p - static_cast<int>(c));
                unsigned pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
                v = x + pred;
                break;
            }
            default: v = x; break;
            }
            cur[i] = static_cast<unsigned char>(v & 0xFF);
        }
        std::copy(cur.begin(), cur.end(), out.begin() + static_cast<std::ptrdiff_t>(r * columns));
        std::swap(prev, cur);
    }
    return out;
}

namespace {

// The size of a stream's data once decoded, counted without keeping it and up to just past `limit`: Flate data
// inflated (through any number of Flate filters), PNG rows without their filter bytes. Absent when a filter is not
// Flate.
std::optional<std::uint64_t> decoded_size(const Dict& dict, std::string_view raw, std::uint64_t limit) {
    auto filters = filters_of(dict);
    for (const auto& [f, parms] : filters) {
        if (!f.empty() && f != "FlateDecode" && f != "Fl") return std::nullopt;
    }
    // Every filter but the last is decoded as this reader decodes streams (bounded); the last is counted.
    std::string inner;
    for (std::size_t i = 0; i + 1 < filters.size(); ++i) {
        auto once = inflate_bytes(raw, kMaxDecodedStream);
        if (!once) return std::nullopt;
        inner = unpredicted(std::move(*once), filters[i].second);
        raw = inner;
    }
    if (filters.empty()) return raw.size();
    const auto& [last, parms] = filters.back();
    std::uint64_t size = last.empty() ? raw.size() : inflated_size(raw, limit);
    if (parm(parms, "Predictor", 1) >= 10) {
        // Whole rows keep their bytes without their filter-type byte.
        const auto shape = predictor_row(parms);
        size = shape ? size / (shape->first + 1) * shape->first : 0;
    }
    return size;
}

}  // namespace

std::uint64_t xref_entry_count(std::string_view bytes, std::uint64_t limit) {
    return xref_entry_count(*FileBytes::own(std::string(bytes)), limit);
}

std::uint64_t xref_entry_count(const FileBytes& data, std::uint64_t limit) {
    const std::size_t len = data.size();
    constexpr std::string_view kStartxref = "startxref";
    const std::size_t window = len > 2048 ? len - 2048 : 0;
    const auto at = data.span(window, len).rfind(kStartxref);
    if (at == std::string_view::npos) return 0;
    Parser head(data, window + at + kStartxref.size());
    auto start = head.int_();
    if (!start) return 0;

    std::uint64_t total = 0;
    // Counts one section; its trailer, or none when it can't be read.
    auto section = [&](std::uint64_t offset) -> std::optional<Dict> {
        Parser p(data, static_cast<std::size_t>(offset));
        p.ws();
        if (p.starts_with("xref")) {
            p.seek(p.pos() + 4);
            for (;;) {
                p.ws();
                if (p.starts_with("trailer")) {
                    p.seek(p.pos() + 7);
                    auto t = p.object();
                    if (!t || !t->dict_or_stream_dict()) return std::nullopt;
                    return *t->dict_or_stream_dict();
                }
                auto first = p.int_();
                auto count = first ? p.int_() : first;
                if (!count) return std::nullopt;
                // Each entry takes at least 18 bytes: they are stepped over, not read.
                const auto n = static_cast<std::uint32_t>(static_cast<std::uint64_t>(*count));
                for (std::uint32_t i = 0; i < n; ++i) {
                    p.ws();
                    if (len - p.pos() < 18) return std::nullopt;
                    p.seek(p.pos() + 18);
                    if (++total > limit) return std::nullopt;
                }
            }
        }
        if (!p.int_() || !p.int_() || p.token() != "obj") return std::nullopt;
        auto obj = p.object();
        if (!obj || !obj->stream()) return std::nullopt;
        const Stream& s = *obj->stream();
        std::uint64_t entry_len = 0;
        std::size_t widths = 0;
        if (const Obj* w = s.dict.find("W"); w && w->array()) {
            for (const Obj& e : *w->array()) {
                auto v = e.as_number();
                if (!v) continue;
                ++widths;
                if (*v < 0 || __builtin_add_overflow(entry_len, static_cast<std::uint64_t>(*v), &entry_len))
                    return std::nullopt;
            }
        }
        if (widths != 3 || entry_len == 0) return std::nullopt;
        std::vector<std::int64_t> index;
        if (const Obj* ix = s.dict.find("Index"); ix && ix->array()) {
            for (const Obj& e : *ix->array())
                if (auto v = e.as_number()) index.push_back(*v);
        } else {
            const Obj* size = s.dict.find("Size");
            index = {0, size ? size->as_number().value_or(0) : 0};
        }
        std::uint64_t declared = 0;
        for (std::size_t k = 0; k + 1 < index.size(); k += 2)
            if (index[k + 1] > 0) declared = std::min<std::uint64_t>(declared + static_cast<std::uint64_t>(index[k + 1]), limit + 1);
        // Rows past what could still keep the count within the limit need not be counted.
        const std::uint64_t room = limit + 1 - std::min(total, limit);
        const std::uint64_t bytes_room = room > std::numeric_limits<std::uint64_t>::max() / entry_len
                                             ? std::numeric_limits<std::uint64_t>::max()
                                             : room * entry_len;
        auto size = decoded_size(s.dict, data.span(s.start, s.end), bytes_room);
        total += size ? std::min(declared, *size / entry_len) : declared;
        if (total > limit) return std::nullopt;
        return s.dict;
    };
    auto number = [](const Dict& d, std::string_view k) -> std::optional<std::uint64_t> {
        if (const Obj* o = d.find(k))
            if (auto v = o->as_number()) return static_cast<std::uint64_t>(*v);
        return std::nullopt;
    };
    std::set<std::uint64_t> seen;
    // The newest section, then older ones by Prev; each one's hybrid stream after it.
    std::optional<std::uint64_t> next = static_cast<std::uint64_t>(*start);
    while (next && *next < len && seen.insert(*next).second) {
        auto trailer = section(*next);
        if (!trailer) break;
        if (auto x = number(*trailer, "XRefStm"); x && *x < len && seen.insert(*x).second && !section(*x)) break;
        next = number(*trailer, "Prev");
    }
    return total;
}

// ---------------------------------------------------------------------------------------------
// File reader

// Cross-reference sections in reading order (newest first). A table keeps its entries sorted by number; a
// stream keeps its decoded rows and finds an entry by arithmetic, so a huge stream costs its rows and no more.
struct CosFile::XrefIndex {
    enum class Kind : std::uint8_t { Offset, Free, Compressed };
    struct TableEntry {
        std::uint32_t num = 0;
        Kind kind = Kind::Offset;
        std::uint16_t gen = 0;    // the generation the entry gives an object at an offset
        std::uint64_t value = 0;  // the offset, or the object stream's number << 32 | the index in it
    };
    static void sort_first_wins(std::vector<TableEntry>& e) {
        std::stable_sort(e.begin(), e.end(), [](const auto& a, const auto& b) { return a.num < b.num; });
        e.erase(std::unique(e.begin(), e.end(), [](const auto& a, const auto& b) { return a.num == b.num; }), e.end());
        e.shrink_to_fit();
    }
    struct Table {
        std::vector<TableEntry> entries;  // sorted by number, each number once
    };
    struct Subsection {
        std::uint32_t first = 0;
        std::uint64_t count = 0;  // rows present in the data
        std::uint64_t pos = 0;    // offset of its first row in the decoded data
    };
    struct StreamRows {
        std::string rows;
        std::array<std::int64_t, 3> w{};
        std::uint64_t row_len = 0;
        std::vector<Subsection> subsections;
    };
    std::vector<std::variant<Table, StreamRows>> sections;
    std::size_t kept = 0;

    static std::optional<XrefEntry> in(const Table& t, std::uint32_t num) {
        auto it = std::lower_bound(t.entries.begin(), t.entries.end(), num,
                                   [](const TableEntry& e, std::uint32_t n) { return e.num < n; });
        if (it == t.entries.end() || it->num != num) return std::nullopt;
        switch (it->kind) {
        case Kind::Free: return XrefEntry(XrefFree{});
        case Kind::Compressed:
            return XrefEntry(XrefCompressed{static_cast<std::uint32_t>(it->value >> 32),
                                            static_cast<std::uint32_t>(it->value & 0xFFFFFFFFu)});
        case Kind::Offset: break;
        }
        return XrefEntry(XrefOffset{it->value, it->gen});
    }

    static std::optional<XrefEntry> in(const StreamRows& s, std::uint32_t num) {
        for (const Subsection& sub : s.subsections) {
            const std::uint64_t i = static_cast<std::uint32_t>(num - sub.first);
            if (i >= sub.count) continue;
            const std::uint64_t at = sub.pos + i * s.row_len;
            auto field = [&](std::uint64_t from, std::int64_t width) {
                std::uint64_t v = 0;
                for (std::int64_t k = 0; k < width; ++k)
                    v = (v << 8) | static_cast<unsigned char>(s.rows[from + static_cast<std::uint64_t>(k)]);
                return v;
            };
            const std::uint64_t type = s.w[0] == 0 ? 1 : field(at, s.w[0]);
            const std::uint64_t f2 = field(at + static_cast<std::uint64_t>(s.w[0]), s.w[1]);
            const std::uint64_t f3 = field(at + static_cast<std::uint64_t>(s.w[0] + s.w[1]), s.w[2]);
            if (type == 1) return XrefEntry(XrefOffset{f2, static_cast<std::uint16_t>(std::min<std::uint64_t>(f3, 65535))});
            if (type == 2)
                return XrefEntry(XrefCompressed{static_cast<std::uint32_t>(f2), static_cast<std::uint32_t>(f3)});
            return XrefEntry(XrefFree{});
        }
        return std::nullopt;
    }

    std::optional<XrefEntry> find(std::uint32_t num) const {
        for (const auto& section : sections) {
            auto e = std::visit([num](const auto& s) { return in(s, num); }, section);
            if (e) return e;
        }
        return std::nullopt;
    }
};

std::optional<XrefEntry> CosFile::xref_entry(std::uint32_t num) const { return xref_->find(num); }

std::size_t CosFile::xref_size() const { return xref_->kept; }

Result<CosFile> CosFile::open(const std::filesystem::path& path, bool allow_encrypted) {
    auto bytes = FileBytes::open(path);
    if (!bytes) return std::unexpected(CosError::io(bytes.error()));
    return from_bytes(std::move(*bytes), allow_encrypted);
}

Result<CosFile> CosFile::from_bytes(std::shared_ptr<const FileBytes> bytes, bool allow_encrypted) {
    CosFile f;
    f.xref_ = std::make_shared<XrefIndex>();
    f.objstm_ = std::make_shared<ObjectStreams>();
    f.data_ = std::move(bytes);
    const FileBytes& data = *f.data_;
    const std::size_t len = data.size();

    constexpr std::string_view kStartxref = "startxref";
    std::size_t window = len > 2048 ? len - 2048 : 0;
    auto at = data.span(window, len).rfind(kStartxref);
    if (at == std::string_view::npos) return std::unexpected(CosError::syntax(len, "no startxref"));
    Parser p(data, window + at + kStartxref.size());
    auto sx = p.int_();
    if (!sx) return std::unexpected(sx.error());
    f.startxref_ = static_cast<std::uint64_t>(*sx);

    std::set<std::uint64_t> seen{f.startxref_};
    auto offset_of = [](const Dict& d, std::string_view k) -> std::optional<std::uint64_t> {
        if (const Obj* o = d.find(k)) {
            if (auto v = o->as_number()) return static_cast<std::uint64_t>(*v);
        }
        return std::nullopt;
    };
    auto hybrid = [&](const Dict& trailer) -> Result<void> {
        auto x = offset_of(trailer, "XRefStm");
        if (x && *x < len && seen.insert(*x).second) {
            auto s = f.read_section(*x);
            if (!s) return std::unexpected(s.error());
        }
        return {};
    };

    if (f.startxref_ < len) {
        auto s = f.read_section(f.startxref_);
        if (!s) return std::unexpected(s.error());
        f.trailer_ = std::move(s->trailer);
        f.xref_stream_ = s->stream;
        if (auto h = hybrid(f.trailer_); !h) return std::unexpected(h.error());
        auto prev = offset_of(f.trailer_, "Prev");
        while (prev && *prev < len && seen.insert(*prev).second) {
            auto older = f.read_section(*prev);
            if (!older) return std::unexpected(older.error());
            if (auto h = hybrid(older->trailer); !h) return std::unexpected(h.error());
            prev = offset_of(older->trailer, "Prev");
        }
    }
    if (!allow_encrypted && f.trailer_.find("Encrypt")) return std::unexpected(CosError::encrypted());
    return f;
}

namespace {

// An object header met while rebuilding: its number, generation, offset, and what the object is as far as
// rebuilding goes.
struct Header {
    enum Kind : std::uint8_t { Other, Catalog, XrefWithRoot, ObjectStream };
    std::uint32_t num = 0;
    std::uint16_t gen = 0;
    Kind kind = Other;
    std::uint64_t offset = 0;
};

// Keeps the last header of each number, sorted by number (headers are added in file order).
void keep_last_of_each(std::vector<Header>& headers) {
    std::stable_sort(headers.begin(), headers.end(), [](const Header& a, const Header& b) { return a.num < b.num; });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < headers.size(); ++i) {
        if (i + 1 < headers.size() && headers[i + 1].num == headers[i].num) continue;
        headers[kept++] = headers[i];
    }
    headers.resize(kept);
}

// Bytes before a header's "obj" that a rebuilding scan looks back over, and bytes after a keyword it reads an
// object head from; a head that runs on further is read again on its own, up to kLongHead bytes.
constexpr std::size_t kLookBack = 4096;
constexpr std::size_t kLookAhead = 64u << 10;
constexpr std::size_t kLongHead = 4u << 20;

// The dictionary whose head starts at `at` of `window` (file offset `window_start`), if one does: all that is read
// of a stream is its dictionary. One that runs past the window's end is read again from the file on its own, up to
// kLongHead bytes, while `budget` (bytes to read so) lasts.
std::optional<Obj> dict_head_at(const FileBytes& file, std::string_view window, std::size_t window_start,
                                std::size_t at, std::size_t& budget) {
    Parser p(window, at);
    p.ws();
    if (!p.starts_with("<<")) return std::nullopt;
    const std::size_t start = window_start + p.pos();
    auto head = p.object_head();
    if (head) return std::move(*head);
    const bool cut = head.error().pos() >= window.size() && window_start + window.size() < file.size();
    if (!cut || budget == 0) return std::nullopt;
    std::string longer(std::min({kLongHead, budget, file.size() - start}), '\0');
    budget -= longer.size();
    if (!file.copy_out(start, longer)) return std::nullopt;
    auto again = Parser(longer).object_head();
    return again ? std::optional(std::move(*again)) : std::nullopt;
}

// The (object number, offset) pairs at the start of an object stream's decoded bytes.
Result<std::vector<std::pair<std::int64_t, std::int64_t>>> object_stream_index(const Dict& dict, std::string_view decoded) {
    std::int64_t n = 0;
    if (const Obj* o = dict.find("N")) n = std::max<std::int64_t>(o->as_number().value_or(0), 0);
    Parser header(decoded);
    std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
    for (std::int64_t i = 0; i < n; ++i) {
        auto on = header.int_();
        if (!on) return std::unexpected(on.error());
        auto off = header.int_();
        if (!off) return std::unexpected(off.error());
        pairs.emplace_back(*on, *off);
    }
    return pairs;
}

}  // namespace

CosFile CosFile::rebuilt(std::shared_ptr<const FileBytes> bytes) {
    CosFile f;
    f.xref_ = std::make_shared<XrefIndex>();
    f.objstm_ = std::make_shared<ObjectStreams>();
    f.data_ = std::move(bytes);
    const FileBytes& data = *f.data_;
    // Every byte is looked at, a window at a time: what a window held is not kept, only the headers found in it
    // (the last of each number), what each object is, and the last classic trailer that names a catalog.
    std::vector<Header> headers;
    std::size_t compacted = 0;
    std::optional<Dict> classic_trailer;
    // Heads longer than a window's look-ahead are read again on their own, in all no more than the file's size.
    std::size_t long_heads = data.size() + kLongHead;
    data.windows(0, data.size(), kLookBack, kLookAhead, [&](std::string_view w, std::size_t start, std::size_t from,
                                                            std::size_t until) {
        // "N G obj": found from each "obj" backwards over the generation and the number.
        for (std::size_t at = w.find("obj", from); at != std::string_view::npos && at < until; at = w.find("obj", at + 3)) {
            if (at + 3 < w.size() && !is_delim(static_cast<unsigned char>(w[at + 3]))) continue;
            auto header = number_pair_before(w, at);
            // A "header" that reaches back to the window's start is kLookBack bytes long: no header at all.
            if (!header || (header->second == 0 && start > 0)) continue;
            Header h{.num = header->first, .offset = start + header->second};
            Parser p(w, header->second);
            (void)p.int_();
            h.gen = static_cast<std::uint16_t>(std::clamp<std::int64_t>(p.int_().value_or(0), 0, 65535));
            if (auto head = dict_head_at(data, w, start, at + 3, long_heads)) {
                if (const Dict* d = head->dict_or_stream_dict()) {
                    const Obj* type = d->find("Type");
                    const std::string_view t = type && type->as_name() ? std::string_view(type->as_name()->bytes) : "";
                    if (t == "Catalog") h.kind = Header::Catalog;
                    if (t == "XRef" && d->find("Root")) h.kind = Header::XrefWithRoot;
                    if (t == "ObjStm" && head->stream()) h.kind = Header::ObjectStream;
                }
            }
            headers.push_back(h);
            // Only the last header of a number counts: the others go from time to time.
            if (headers.size() >= 2 * compacted + (1u << 16)) {
                keep_last_of_each(headers);
                compacted = headers.size();
            }
        }
        for (std::size_t at = w.find("trailer", from); at != std::string_view::npos && at < until;
             at = w.find("trailer", at + 7)) {
            if (auto t = dict_head_at(data, w, start, at + 7, long_heads); t && t->dict() && t->dict()->find("Root"))
                classic_trailer = *t->dict();
        }
        return true;
    });
    keep_last_of_each(headers);

    XrefIndex::Table table;
    table.entries.reserve(headers.size());
    for (const Header& h : headers) table.entries.push_back({h.num, XrefIndex::Kind::Offset, h.gen, h.offset});
    f.xref_->kept = table.entries.size();
    f.xref_->sections.emplace_back(std::move(table));
    auto standing = [&](std::uint32_t num) {
        return std::binary_search(headers.begin(), headers.end(), Header{.num = num},
                                  [](const Header& a, const Header& b) { return a.num < b.num; });
    };

    // Objects kept in object streams, where no object of their own stands in the file. Each stream's data is read
    // and decoded for the numbers it holds, and not kept.
    XrefIndex::Table packed;
    std::optional<std::uint32_t> catalog;
    std::optional<std::uint32_t> xref_with_root;
    for (const Header& h : headers) {
        if (h.kind == Header::Catalog) catalog = h.num;
        if (h.kind == Header::XrefWithRoot) xref_with_root = h.num;
        if (h.kind != Header::ObjectStream) continue;
        auto obj = f.get(h.num);
        if (!obj || !obj->stream()) continue;
        const Stream& s = *obj->stream();
        if (s.end < s.start || s.end - s.start > 2 * kMaxDecodedStream) continue;
        std::string raw(s.end - s.start, '\0');
        if (!data.copy_out(s.start, raw)) continue;
        auto decoded = decode_stream(s.dict, raw);
        if (!decoded) continue;
        auto index = object_stream_index(s.dict, *decoded);
        if (!index) continue;
        std::uint32_t i = 0;
        for (const auto& [on, off] : *index) {
            const auto num = static_cast<std::uint32_t>(static_cast<std::uint64_t>(on));
            if (!standing(num))
                packed.entries.push_back({num, XrefIndex::Kind::Compressed, 0, (std::uint64_t{h.num} << 32) | i});
            ++i;
        }
    }
    // The last classic trailer that names a catalog wins over a cross-reference stream's dictionary.
    if (classic_trailer) {
        f.trailer_ = std::move(*classic_trailer);
    } else if (xref_with_root) {
        if (auto x = f.get(*xref_with_root); x && x->dict_or_stream_dict()) f.trailer_ = *x->dict_or_stream_dict();
    }
    if (!f.trailer_.find("Root") && catalog) f.trailer_.set("Root", Obj::ref(*catalog));
    XrefIndex::sort_first_wins(packed.entries);
    f.xref_->kept += packed.entries.size();
    f.xref_->sections.emplace_back(std::move(packed));
    return f;
}

Result<CosFile::Section> CosFile::read_section(std::uint64_t offset) {
    const FileBytes& data = *data_;
    Parser p(data, static_cast<std::size_t>(offset));
    p.ws();
    XrefIndex& xi = *xref_;

    if (p.starts_with("xref")) {
        p.seek(p.pos() + 4);
        XrefIndex::Table table;
        auto store = [&](std::uint32_t num, bool free, std::uint16_t gen, std::uint64_t off) {
            if (xi.kept + table.entries.size() < kMaxXrefEntries)
                table.entries.push_back({num, free ? XrefIndex::Kind::Free : XrefIndex::Kind::Offset, gen, off});
        };
        for (;;) {
            p.ws();
            if (p.starts_with("trailer")) {
                p.seek(p.pos() + 7);
                auto t = p.object();
                if (!t) return std::unexpected(t.error());
                const Dict* d = t->dict_or_stream_dict();
                if (!d) return std::unexpected(CosError::syntax(p.pos(), "trailer"));
                // The first entry of a number wins, in this section as over all of them.
                XrefIndex::sort_first_wins(table.entries);
                xi.kept += table.entries.size();
                xi.sections.emplace_back(std::move(table));
                return Section{*d, false};
            }
            auto first = p.int_();
            if (!first) return std::unexpected(first.error());
            auto count = p.int_();
            if (!count) return std::unexpected(count.error());
            auto n = static_cast<std::uint32_t>(static_cast<std::uint64_t>(*count));
            auto base = static_cast<std::uint32_t>(static_cast<std::uint64_t>(*first));
            for (std::uint32_t i = 0; i < n; ++i) {
                p.ws();
                std::size_t start = p.pos();
                const std::string_view entry = p.peek(18);
                if (entry.size() < 18) return std::unexpected(CosError::syntax(start, "xref entry"));
                std::string_view field = entry.substr(0, 10);
                while (!field.empty() && is_ws(static_cast<unsigned char>(field.front()))) field.remove_prefix(1);
                while (!field.empty() && is_ws(static_cast<unsigned char>(field.back()))) field.remove_suffix(1);
                std::uint64_t off = 0;
                auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), off);
                if (!all_digits(field) || ec != std::errc() || ptr != field.data() + field.size()) {
                    return std::unexpected(CosError::syntax(start, "xref offset"));
                }
                // The generation field: five digits (anything else reads as 0).
                std::uint32_t gen = 0;
                for (const char c : entry.substr(11, 5)) gen = c >= '0' && c <= '9' ? gen * 10 + (c - '0') : gen;
                store(base + i, entry[17] != 'n', static_cast<std::uint16_t>(std::min<std::uint32_t>(gen, 65535)), off);
                p.seek(start + 18);
            }
        }
    }

    // A cross-reference stream.
    if (auto num = p.int_(); !num) return std::unexpected(num.error());
    if (auto gen = p.int_(); !gen) return std::unexpected(gen.error());
    std::size_t after_gen = p.pos();
    if (p.token() != "obj") return std::unexpected(CosError::syntax(after_gen, "expected keyword"));
    auto obj = p.object();
    if (!obj) return std::unexpected(obj.error());
    const Stream* s = obj->stream();
    if (!s) return std::unexpected(CosError::syntax(static_cast<std::size_t>(offset), "xref stream"));
    auto decoded = decode_stream(s->dict, data.span(s->start, s->end));
    if (!decoded) return std::unexpected(decoded.error());

    auto bad_w = [&] { return std::unexpected(CosError::syntax(static_cast<std::size_t>(offset), "xref /W")); };
    std::vector<std::int64_t> w;
    const Obj* wobj = s->dict.find("W");
    if (!wobj || !wobj->array()) return bad_w();
    for (const Obj& e : *wobj->array()) {
        if (auto v = e.as_number()) w.push_back(*v);
    }
    if (w.size() != 3 || w[0] < 0 || w[1] < 0 || w[2] < 0) return bad_w();
    std::uint64_t entry_len = 0;
    for (auto v : w) {
        if (__builtin_add_overflow(entry_len, static_cast<std::uint64_t>(v), &entry_len)) return bad_w();
    }
    if (entry_len == 0) return bad_w();

    std::int64_t size = 0;
    if (const Obj* sz = s->dict.find("Size")) size = sz->as_number().value_or(0);
    std::vector<std::int64_t> index;
    if (const Obj* ix = s->dict.find("Index"); ix && ix->array()) {
        for (const Obj& e : *ix->array()) {
            if (auto v = e.as_number()) index.push_back(*v);
        }
    } else {
        index = {0, size};
    }

    XrefIndex::StreamRows rows;
    rows.rows = std::move(*decoded);
    rows.w = {w[0], w[1], w[2]};
    rows.row_len = entry_len;
    const std::uint64_t available = rows.rows.size() / entry_len;
    std::uint64_t used = 0;
    for (std::size_t k = 0; k + 1 < index.size(); k += 2) {
        if (index[k + 1] < 1) continue;
        const std::uint64_t room = std::min<std::uint64_t>(available - used, kMaxXrefEntries - xi.kept);
        const std::uint64_t count = std::min(static_cast<std::uint64_t>(index[k + 1]), room);
        if (count == 0) break;
        rows.subsections.push_back(
            {static_cast<std::uint32_t>(static_cast<std::uint64_t>(index[k])), count, used * entry_len});
        used += count;
        xi.kept += count;
    }
    xi.sections.emplace_back(std::move(rows));
    return Section{s->dict, true};
}

Result<Obj> CosFile::object_at(std::uint64_t offset, std::uint32_t num) const {
    const FileBytes& data = *data_;
    if (offset >= data.size()) return std::unexpected(CosError::syntax(static_cast<std::size_t>(offset), "expected integer"));
    Parser p(data, static_cast<std::size_t>(offset));
    auto n = p.int_();
    if (!n) return std::unexpected(n.error());
    auto g = p.int_();
    if (!g) return std::unexpected(g.error());
    // A cross-reference that points at another object's header belongs to a damaged file: the object asked for is
    // elsewhere (a repairing reader finds it by scanning), never the one standing here. The generation is not
    // compared: objects are found by number alone, as PDFium finds them, so an entry whose generation differs from
    // its header's still gives the object standing there.
    if (*n != num) return std::unexpected(CosError::syntax(static_cast<std::size_t>(offset), "object number"));
    std::size_t after_gen = p.pos();
    if (p.token() != "obj") return std::unexpected(CosError::syntax(after_gen, "expected keyword"));
    p.lengths_from(this);
    auto obj = p.object();
    if (obj) {
        if (auto* s = std::get_if<Stream>(&obj->v)) s->num = num;
    }
    return obj;
}

std::optional<std::int64_t> CosFile::indirect_length(std::uint32_t num) const {
    auto entry = xref_entry(num);
    if (!entry) return std::nullopt;
    if (const auto* off = std::get_if<XrefOffset>(&*entry)) {
        // Read here without looking up lengths: a length is a number, and a stream standing here ends as its own
        // direct length or "endstream" says.
        if (off->offset >= data_->size()) return std::nullopt;
        Parser p(*data_, static_cast<std::size_t>(off->offset));
        auto n = p.int_();
        if (!n || *n != num || !p.int_() || p.token() != "obj") return std::nullopt;
        auto value = p.object();
        return value ? value->as_number() : std::nullopt;
    }
    if (std::holds_alternative<XrefCompressed>(*entry)) {
        auto value = get(num);
        return value ? value->as_number() : std::nullopt;
    }
    return std::nullopt;
}

namespace {

// The data of an object stream decoded as far as it is read. Where its one filter is Flate (without a predictor), it is
// inflated a part at a time, no further than the objects read reach: a stream padded far past its objects costs what
// they take. Otherwise it is decoded whole at once. At most `limit` bytes either way.
class Unpacking {
public:
    Unpacking(const Dict& dict, std::string_view raw, std::size_t limit) : limit_(limit) {
        const auto filters = filters_of(dict);
        const bool flate = filters.size() == 1 && (filters[0].first == "FlateDecode" || filters[0].first == "Fl") &&
                           parm(filters[0].second, "Predictor", 1) < 2;
        if (flate && inflateInit(&zs_) == Z_OK) {
            inflating_ = true;
            in_ = raw;
            return;
        }
        auto whole = decode_with(dict, raw, limit, false);
        if (whole) data_ = std::move(*whole);
        else error_ = whole.error();
        produced_ = whole ? data_.size() : too_large(whole.error()) ? limit : 0;
        done_ = true;
    }
    ~Unpacking() {
        if (inflating_) inflateEnd(&zs_);
    }
    Unpacking(const Unpacking&) = delete;
    Unpacking& operator=(const Unpacking&) = delete;

    // Decodes until at least `n` bytes are decoded, or none more can be (the data's end, damage, or the limit).
    void reach(std::size_t n) {
        n = std::min(n, limit_ + 1);
        std::array<unsigned char, 16384> buf{};
        while (!done_ && data_.size() < n) {
            if (zs_.avail_in == 0 && fed_ < in_.size()) {
                // Fed in pieces that fit zlib's 32-bit counters.
                const std::size_t chunk = std::min<std::size_t>(in_.size() - fed_, 1u << 30);
                zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in_.data() + fed_));
                zs_.avail_in = static_cast<uInt>(chunk);
                fed_ += chunk;
            }
            zs_.next_out = buf.data();
            zs_.avail_out = static_cast<uInt>(buf.size());
            const int rc = inflate(&zs_, Z_NO_FLUSH);
            const std::size_t produced = buf.size() - zs_.avail_out;
            data_.append(reinterpret_cast<const char*>(buf.data()), produced);
            produced_ += produced;
            if (data_.size() > limit_) {
                data_.resize(limit_);
                error_ = CosError::syntax(0, kTooLarge);
                done_ = true;
            }
            // The end, or damaged or truncated data: what came out is kept.
            if (rc == Z_STREAM_END || (rc != Z_OK && rc != Z_BUF_ERROR) ||
                (zs_.avail_in == 0 && fed_ == in_.size() && produced == 0))
                done_ = true;
        }
    }
    // Decodes what is left.
    void all() { reach(std::numeric_limits<std::size_t>::max()); }
    const std::string& data() const { return data_; }
    std::string take() { return std::move(data_); }
    // How many bytes were decoded (also those taken).
    std::size_t produced() const { return produced_; }
    // Nothing more can be decoded.
    bool done() const { return done_; }
    // Why the data can't be decoded (a filter this reader doesn't know), or stops short of all of it (its limit).
    const std::optional<CosError>& error() const { return error_; }

private:
    z_stream zs_{};
    bool inflating_ = false;
    std::string_view in_;
    std::size_t fed_ = 0;
    std::size_t limit_;
    std::string data_;
    std::size_t produced_ = 0;
    bool done_ = false;
    std::optional<CosError> error_;
};

// Decoded data a part at a time: `read` is tried on what is decoded so far, and again on twice as much (at least
// `step` bytes more) while it fails and more can be decoded.
template <class Read>
auto read_growing(Unpacking& u, std::size_t step, Read&& read) {
    for (;;) {
        auto r = read(std::string_view(u.data()));
        if (r || u.done()) return r;
        u.reach(u.data().size() + std::max(u.data().size(), step));
    }
}

}  // namespace

// Decoded object streams, the most recently used first, within kObjectStreamCache bytes; a stream being decoded has an
// entry without its contents, which other readers wait for.
struct CosFile::ObjectStreams {
    struct Entry {
        std::shared_ptr<const ObjectStream> contents;  // null while being decoded
        std::list<std::uint32_t>::iterator at;
        std::size_t bytes = 0;
    };
    std::mutex mutex;
    std::condition_variable decoded;
    std::unordered_map<std::uint32_t, Entry> entries;
    std::list<std::uint32_t> order;
    std::size_t bytes = 0;

    // What a decoded stream takes: its bytes and its objects.
    static std::size_t size_of(const ObjectStream& s) {
        return s.decoded.size() + s.objects.size() * (sizeof(std::pair<std::uint32_t, Obj>) + 64);
    }
    // Keeps `contents` for stream `num` (where no other reader kept it meanwhile), the least recently used going
    // once there are too many; gives what is kept.
    std::shared_ptr<const ObjectStream> keep(std::uint32_t num, std::shared_ptr<const ObjectStream> contents) {
        Entry& e = entries[num];
        if (e.contents) {
            order.splice(order.begin(), order, e.at);
            return e.contents;
        }
        e.contents = std::move(contents);
        e.bytes = size_of(*e.contents);
        order.push_front(num);
        e.at = order.begin();
        bytes += e.bytes;
        while (bytes > kObjectStreamCache && order.size() > 1) {
            const std::uint32_t last = order.back();
            order.pop_back();
            bytes -= entries[last].bytes;
            entries.erase(last);
        }
        decoded.notify_all();
        return entries[num].contents;
    }
};

Result<std::shared_ptr<const CosFile::ObjectStream>> CosFile::object_stream(std::uint32_t num) const {
    if (objstm_busy_.contains(num) || objstm_busy_.size() >= kMaxObjectStreamChain) {
        return std::unexpected(CosError::syntax(0, "object stream loop"));
    }
    ObjectStreams& cache = *objstm_;
    // Decoded already by this reader or another, or being decoded by another: waited for, unless this reader is in
    // the middle of decoding others itself (two readers each waiting for a stream the other decodes would wait for
    // ever): it decodes the stream too then.
    bool placed = false;
    {
        std::unique_lock lock(cache.mutex);
        for (;;) {
            const auto it = cache.entries.find(num);
            if (it == cache.entries.end()) {
                cache.entries.emplace(num, ObjectStreams::Entry{});
                placed = true;
                break;
            }
            if (it->second.contents) {
                cache.order.splice(cache.order.begin(), cache.order, it->second.at);
                return it->second.contents;
            }
            if (!objstm_busy_.empty()) break;
            cache.decoded.wait(lock);
        }
    }
    // The entry this reader placed goes again where the stream can't be decoded: another reader may try.
    struct Placed {
        ObjectStreams& cache;
        std::uint32_t num;
        bool& placed;
        ~Placed() {
            if (!placed) return;
            std::lock_guard lock(cache.mutex);
            if (auto it = cache.entries.find(num); it != cache.entries.end() && !it->second.contents) cache.entries.erase(it);
            cache.decoded.notify_all();
        }
    } placement{cache, num, placed};
    objstm_busy_.insert(num);
    struct Release {
        std::set<std::uint32_t>& busy;
        std::uint32_t num;
        ~Release() { busy.erase(num); }
    } release{objstm_busy_, num};

    auto obj = get(num);
    if (!obj) return std::unexpected(obj.error());
    const Stream* s = obj->stream();
    if (!s) return std::unexpected(CosError::syntax(0, "object stream"));
    // A stream kept in another object stream has its data in that stream's decoded bytes, not in the file.
    std::string_view source = data_->loaded();
    std::shared_ptr<const ObjectStream> container;
    if (auto entry = xref_entry(num); entry && std::holds_alternative<XrefCompressed>(*entry)) {
        const auto* c = &std::get<XrefCompressed>(*entry);
        auto outer = object_stream(c->stream);
        if (!outer) return std::unexpected(outer.error());
        container = std::move(*outer);
        source = container->decoded;
    }
    if (s->start > s->end || s->end > source.size()) return std::unexpected(CosError::syntax(0, "object stream"));
    if (!container) data_->load(s->start, s->end);
    std::string_view raw = source.substr(s->start, s->end - s->start);
    std::string plain;
    if (decryptor_ && !container) raw = plain = decryptor_->stream(num, generation_of(*this, num), raw);
    const std::size_t room =
        charge_ != nullptr ? static_cast<std::size_t>(std::min<std::uint64_t>(charge_->left(), kMaxDecodedStream))
                           : kMaxDecodedStream;
    // Decoded as far as its objects reach: its index first, then up to and past the furthest object, a part more
    // wherever one runs on further.
    constexpr std::size_t kStep = 64u << 10;
    Unpacking unpacking(s->dict, raw, room);
    struct Charged {
        const CosFile& file;
        const Unpacking& u;
        ~Charged() {
            if (file.charge_ != nullptr) file.charge_->take(u.produced());
        }
    } charged{*this, unpacking};
    std::int64_t first = 0;
    if (const Obj* o = s->dict.find("First")) first = o->as_number().value_or(0);
    unpacking.reach(static_cast<std::size_t>(std::clamp<std::int64_t>(first, 0, kMaxDecodedStream)) + kStep);
    auto pairs = read_growing(unpacking, kStep, [&](std::string_view d) { return object_stream_index(s->dict, d); });
    if (!pairs) return std::unexpected(unpacking.error() ? *unpacking.error() : pairs.error());
    const auto at_of = [&](std::int64_t off) -> std::optional<std::size_t> {
        std::int64_t at = 0;
        if (__builtin_add_overflow(first, off, &at) || at < 0) return std::nullopt;
        return static_cast<std::size_t>(std::min<std::int64_t>(at, kMaxDecodedStream + 1));
    };
    std::size_t furthest = 0;
    for (const auto& [on, off] : *pairs) furthest = std::max(furthest, at_of(off).value_or(0));
    unpacking.reach(furthest + kStep);

    auto contents = std::make_shared<ObjectStream>();
    auto* list = &contents->objects;
    list->reserve(pairs->size());
    for (const auto& [on, off] : *pairs) {
        Obj value;
        if (const auto at = at_of(off)) {
            auto o = read_growing(unpacking, kStep, [&](std::string_view d) -> Result<Obj> {
                if (*at >= d.size()) return std::unexpected(CosError::syntax(d.size(), "eof"));
                return Parser(d, *at).object();
            });
            if (o) value = std::move(*o);
        }
        list->emplace_back(static_cast<std::uint32_t>(static_cast<std::uint64_t>(on)), std::move(value));
    }
    // Objects that lie past what may be decoded are not taken for missing ones: the stream can't be read.
    if (unpacking.error()) return std::unexpected(*unpacking.error());
    contents->decoded = unpacking.take();
    std::lock_guard lock(cache.mutex);
    placed = false;
    return cache.keep(num, std::move(contents));
}

namespace {

bool is_xref_stream(const Obj& obj) {
    const Stream* s = obj.stream();
    const Obj* type = s ? s->dict.find("Type") : nullptr;
    return type && type->as_name() && type->as_name()->bytes == "XRef";
}

}  // namespace

CosFile CosFile::decrypted(std::shared_ptr<const Decryptor> decryptor) const {
    CosFile f = *this;
    f.objstm_ = std::make_shared<ObjectStreams>();
    f.decryptor_ = std::move(decryptor);
    return f;
}

Result<Obj> CosFile::get(std::uint32_t num) const {
    auto entry = xref_entry(num);
    if (!entry) return Obj();
    if (auto off = std::get_if<XrefOffset>(&*entry)) {
        auto obj = object_at(off->offset, num);
        // Strings of objects in object streams were decrypted with their stream.
        const Obj* encrypt = trailer_.find("Encrypt");
        const bool dictionary = encrypt && encrypt->ref() && encrypt->ref()->num == num;
        if (obj && decryptor_ && !dictionary && !is_xref_stream(*obj))
            for_each_string(*obj, [&](std::string& s) { s = decryptor_->string(num, off->gen, s); });
        return obj;
    }
    if (auto c = std::get_if<XrefCompressed>(&*entry)) {
        auto list = object_stream(c->stream);
        if (!list) return std::unexpected(list.error());
        const auto& l = (*list)->objects;
        if (c->index < l.size() && l[c->index].first == num) return l[c->index].second;
        for (const auto& [n, o] : l) {
            if (n == num) return o;
        }
        return Obj();
    }
    return Obj();
}

Result<Obj> CosFile::resolve(const Obj& obj) const {
    if (const Ref* r = obj.ref()) return get(r->num);
    return obj;
}

bool CosFile::encrypts(const Stream& stream) const {
    return decryptor_ != nullptr && stream.num != 0 && decryptor_->encrypts(stream.dict);
}

std::optional<std::string> CosFile::clear_data(const Stream& stream) const {
    auto raw = data_->copy(stream.start, std::max(stream.start, stream.end));
    if (raw && encrypts(stream)) *raw = decryptor_->stream(stream.num, generation_of(*this, stream.num), *raw);
    return raw;
}

bool CosFile::clear_pieces(const Stream& stream, const std::function<void(std::string_view)>& visit) const {
    const std::size_t end = std::max(stream.start, stream.end);
    if (!encrypts(stream)) {
        return data_->windows(stream.start, end, 0, 0,
                              [&](std::string_view w, std::size_t, std::size_t from, std::size_t until) {
                                  visit(w.substr(from, until - from));
                                  return true;
                              });
    }
    // Handed over in pieces of the size the file's bytes are: the same data decrypted comes in the same pieces as it
    // would stored in the clear.
    auto pieces = decryptor_->stream_pieces(stream.num, generation_of(*this, stream.num));
    std::string out;
    const auto whole_pieces = [&] {
        std::size_t at = 0;
        for (; out.size() - at >= kWindow; at += kWindow) visit(std::string_view(out).substr(at, kWindow));
        out.erase(0, at);
    };
    const bool read = data_->windows(stream.start, end, 0, 0,
                                     [&](std::string_view w, std::size_t, std::size_t from, std::size_t until) {
                                         pieces->next(w.substr(from, until - from), out);
                                         whole_pieces();
                                         return true;
                                     });
    if (!read) return false;
    pieces->end(out);
    whole_pieces();
    if (!out.empty()) visit(out);
    return true;
}

}  // namespace plenk::cos
