/*
 * Makes arbitrary bytes printable as UTF-8, words system errors and trims white space. lossy_utf8
 * walks its input with valid_sequence, copying good sequences and replacing bad bytes; nothing
 * here keeps state between calls.
 */
#include "models/text.hpp"

#include <fmt/format.h>

namespace plenk::models {

namespace {

// Length of the valid UTF-8 sequence at the start of s, or 0 when it is not one.
std::size_t valid_sequence(std::string_view s) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
    // Reads the first byte unchecked, so s must not be empty; the loop in lossy_utf8 guarantees
    // that.
    const unsigned char c = b(0);
    if (c < 0x80) return 1;
    // 0xC0 and 0xC1 are left out because they could only encode ASCII in two bytes.
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
        if (c == 0xED && b(1) > 0x9F) return 0;  // surrogates
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        if (c == 0xF0 && b(1) < 0x90) return 0;
        // Anything higher would lie beyond U+10FFFF.
        if (c == 0xF4 && b(1) > 0x8F) return 0;
        return 4;
    }
    return 0;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const std::size_t n = valid_sequence(bytes);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // Skips one byte only, so a cut-off sequence such as E2 82 yields two replacement
            // characters.
            bytes.remove_prefix(1);
        } else {
            out.append(bytes.substr(0, n));
            bytes.remove_prefix(n);
        }
    }
    return out;
}

std::string os_error_text(const std::error_code& ec) {
    // Only these categories carry operating system error numbers; other values would mislead.
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return fmt::format("{} (os error {})", ec.message(), ec.value());
    return ec.message();
}

std::string os_error_text(int error_number) { return os_error_text(std::error_code(error_number, std::system_category())); }

std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\r\n\f\v";
    const auto first = s.find_first_not_of(ws);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

}  // namespace plenk::models
