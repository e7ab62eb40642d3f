/*
 * Clips and pads text, parses page regions and writes JSON numbers and strings, each call working
 * on its arguments alone with no shared state. Widths and limits count UTF-8 characters through
 * char_count, so a caller's limit is not a byte count. A region is split at its commas, and each
 * part goes through trim and then parse_double, whose empty result becomes the one error text.
 */
#include "util.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace plenk::cli {
namespace {

// Bytes 0x80 to 0xBF continue a character: "ä" is C3 A4, and only A4 matches.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Counts the bytes that start a character, which equals the number of scalar values as long as the
// text is valid UTF-8. A combining mark counts as its own character.
std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        if (!is_continuation(c)) ++n;
    return n;
}

// The result is a view into the caller's text and lives no longer than that; a text of blanks
// alone gives an empty view.
std::string_view trim(std::string_view s) {
    const char* blanks = " \t\n\r\f\v";
    auto b = s.find_first_not_of(blanks);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(blanks);
    return s.substr(b, e - b + 1);
}

// A decimal floating-point number with optional sign and exponent, the whole text.
std::optional<double> parse_double(std::string_view s) {
    if (s.empty()) return std::nullopt;
    if (s.front() == '+') {
        s.remove_prefix(1);
        // Without this check "+-1" would pass as -1, because from_chars accepts the minus sign
        // that is left.
        if (s.empty() || s.front() == '-' || s.front() == '+') return std::nullopt;
    }
    double value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
    // Refuses leftovers such as the "x1" of "0x1". A number out of range is still consumed whole,
    // so it passes on to the next check.
    if (end != s.data() + s.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Underflow reads as zero; overflow is no number.
        bool negative = s.front() == '-';
        auto e = s.find_first_of("eE");
        bool tiny = e != std::string_view::npos && s.substr(e + 1).find('-') != std::string_view::npos;
        if (tiny) return negative ? -0.0 : 0.0;
        return std::nullopt;
    }
    // Infinities and NaN make no region.
    if (ec != std::errc{} || !std::isfinite(value)) return std::nullopt;
    return value;
}

}  // namespace

std::string short_text(std::string_view text, std::size_t max) {
    if (char_count(text) <= max) return std::string(text);
    std::size_t chars = 0, i = 0;
    for (; i < text.size(); ++i) {
        if (!is_continuation(static_cast<unsigned char>(text[i]))) {
            // Stops at the first byte of character max + 1, so the continuation bytes of the last
            // kept character stay with it.
            if (chars == max) break;
            ++chars;
        }
    }
    return std::string(text.substr(0, i)) + "\u2026";
}

std::expected<Region, std::string> region(const std::optional<std::string>& text) {
    if (!text) return Region{};
    std::vector<double> parts;
    std::string_view rest = *text;
    bool bad = false;
    for (;;) {
        auto comma = rest.find(',');
        // Without a further comma, substr takes all that is left, which is the last part.
        auto value = parse_double(trim(rest.substr(0, comma)));
        // The flag is needed besides the count: "0,,0,1,1" has five parts but yields four numbers.
        if (!value) bad = true;
        else parts.push_back(*value);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (bad || parts.size() != 4) return std::unexpected(fmt::format("bad region '{}' (want x,y,w,h)", *text));
    return Region{parts[0], parts[1], parts[2], parts[3]};
}

std::string pad(std::string_view text, std::size_t width, bool left) {
    std::size_t n = char_count(text);
    // Must come before the subtraction, which is unsigned and would wrap for a longer text.
    if (n >= width) return std::string(text);
    std::string fill(width - n, ' ');
    return left ? std::string(text) + fill : fill + std::string(text);
}

std::string json_number(double value) {
    if (!std::isfinite(value)) return "null";
    char buf[64];
    // Without a precision, to_chars gives the shortest text that reads back exactly, in plain or
    // exponent notation, whichever is shorter: 100000 comes out as "1e+05" and ends as "1e5". 64
    // bytes are ample for that.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    std::string s(buf, end);
    auto e = s.find('e');
    if (e == std::string::npos) {
        if (s.find('.') == std::string::npos) s += ".0";
        return s;
    }
    // "1e-07" and "1e+22" become "1e-7" and "1e22".
    std::string exponent = s.substr(e + 1);
    bool negative = !exponent.empty() && exponent.front() == '-';
    if (!exponent.empty() && (exponent.front() == '-' || exponent.front() == '+')) exponent.erase(0, 1);
    // Drops leading zeros, "07" to "7", while the minimum with size - 1 always leaves one digit.
    exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
    return s.substr(0, e + 1) + (negative ? "-" : "") + exponent;
}

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        // Remembers where the character starts, since next moves i past it; an unescaped character
        // is copied from the original bytes.
        const std::size_t at = i;
        const char32_t c = utf8::next(text, i);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            // Every control and invisible character is escaped, so that the text reaches a terminal as it is
            // meant to be read (DEL, C1 and the bidirectional controls too, which JSON itself would allow raw).
            if (utf8::is_control(c) || utf8::is_invisible(c)) {
                if (c > 0xFFFF) {
                    const char32_t v = c - 0x10000;
                    out += fmt::format("\\u{:04x}\\u{:04x}", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
                } else {
                    out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(c));
                }
            } else {
                out.append(text.substr(at, i - at));
            }
        }
    }
    out += '"';
    return out;
}

}  // namespace plenk::cli
