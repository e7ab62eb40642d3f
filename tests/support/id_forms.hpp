// String request ids as MCP clients write them: every escape JSON has, beside, before and after lone halves of
// surrogate pairs (which JSON allows and clients' writers make from a string cut inside a pair), and what such an
// id reads as, so that an answer's id can be compared with the request's as the client compares them: as the
// UTF-16 code units the two strings stand for, lone halves and all.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plenk::testing {

// The UTF-16 code units of the JSON string literal (quotes included) at the start of `text`, lone surrogates kept;
// `end` is set just past its closing quote. None when no well-formed literal stands there.
inline std::optional<std::u16string> json_string_units(std::string_view text, std::size_t* end = nullptr) {
    if (text.empty() || text[0] != '"') return std::nullopt;
    std::u16string units;
    const auto hex4 = [&](std::size_t at) -> std::optional<char16_t> {
        if (at + 4 > text.size()) return std::nullopt;
        unsigned value = 0;
        for (std::size_t i = at; i < at + 4; ++i) {
            const char c = text[i];
            value <<= 4;
            if (c >= '0' && c <= '9') value |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') value |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') value |= static_cast<unsigned>(c - 'A' + 10);
            else return std::nullopt;
        }
        return static_cast<char16_t>(value);
    };
    for (std::size_t i = 1; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"') {
            if (end) *end = i + 1;
            return units;
        }
        if (c < 0x20) return std::nullopt;
        if (c == '\\') {
            if (i + 1 >= text.size()) return std::nullopt;
            const char e = text[i + 1];
            const std::string_view simple = "\"\\/bfnrt", meant = "\"\\/\b\f\n\r\t";
            if (const auto k = simple.find(e); k != std::string_view::npos) {
                units += static_cast<char16_t>(meant[k]);
                i += 2;
            } else if (e == 'u') {
                const auto unit = hex4(i + 2);
                if (!unit) return std::nullopt;
                units += *unit;
                i += 6;
            } else {
                return std::nullopt;
            }
            continue;
        }
        // One character of UTF-8 (the server refuses a line that is not UTF-8, so this need not check much).
        const std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        if (i + n > text.size()) return std::nullopt;
        char32_t point = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
        for (std::size_t k = 1; k < n; ++k) point = (point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        if (point >= 0x10000) {
            point -= 0x10000;
            units += static_cast<char16_t>(0xD800 + (point >> 10));
            units += static_cast<char16_t>(0xDC00 + (point & 0x3FF));
        } else {
            units += static_cast<char16_t>(point);
        }
        i += n;
    }
    return std::nullopt;
}

// The text of the top-level member `name` of the JSON object `line`, as written; none when there is none. Reads
// lines a JSON library refuses (lone surrogates).
inline std::optional<std::string> member_text(std::string_view line, std::string_view name) {
    const auto blanks = [&](std::size_t at) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '\r' || line[at] == '\n')) ++at;
        return at;
    };
    const auto value_end = [&](std::size_t at) -> std::optional<std::size_t> {
        std::size_t depth = 0;
        for (std::size_t i = at; i < line.size(); ++i) {
            const char c = line[i];
            if (c == '"') {
                std::size_t end = 0;
                if (!json_string_units(line.substr(i), &end)) return std::nullopt;
                i += end - 1;
                if (depth == 0) return i + 1;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                if (depth == 0) return i;
                if (--depth == 0) return i + 1;
            } else if (depth == 0 && c == ',') {
                return i;
            }
        }
        return std::nullopt;
    };
    std::size_t at = blanks(0);
    if (at >= line.size() || line[at] != '{') return std::nullopt;
    at = blanks(at + 1);
    while (at < line.size() && line[at] == '"') {
        std::size_t key_end = 0;
        const auto key = json_string_units(line.substr(at), &key_end);
        if (!key) return std::nullopt;
        const std::u16string wanted(name.begin(), name.end());
        at = blanks(at + key_end);
        if (at >= line.size() || line[at] != ':') return std::nullopt;
        const std::size_t value = blanks(at + 1);
        const auto end = value_end(value);
        if (!end) return std::nullopt;
        if (*key == wanted) {
            std::size_t last = *end;
            while (last > value && (line[last - 1] == ' ' || line[last - 1] == '\t')) --last;
            return std::string(line.substr(value, last - value));
        }
        at = blanks(*end);
        if (at >= line.size() || line[at] != ',') return std::nullopt;
        at = blanks(at + 1);
    }
    return std::nullopt;
}

// String ids (JSON literals, quotes included) that hold every escape JSON has and raw characters, each right
// before, right after and one character away from a lone half of a surrogate pair (high, low, upper-case, and a
// pair written the wrong way round), at the start, in the middle and at the end of the id.
inline std::vector<std::string> id_forms() {
    const std::vector<std::string> neighbours = {R"(\")",     R"(\\)",     R"(\/)",           R"(\b)", R"(\f)",
                                                 R"(\n)",     R"(\r)",     R"(\t)",           R"(\u0041)",
                                                 R"(\u00e9)", R"(\u20AC)", R"(\ud83d\ude00)", "\xC3\xA9",
                                                 "\xF0\x9F\x98\x80", "a"};
    const std::vector<std::string> halves = {R"(\ud83d)", R"(\udc00)", R"(\uDBFF)", R"(\ude00\ud83d)"};
    std::vector<std::string> forms;
    for (const std::string& h : halves) {
        forms.push_back('"' + h + '"');
        forms.push_back('"' + h + h + '"');
        for (const std::string& n : neighbours) {
            forms.push_back('"' + n + h + '"');
            forms.push_back('"' + h + n + '"');
            forms.push_back('"' + n + 'x' + h + '"');
            forms.push_back('"' + n + "xy" + h + '"');
            forms.push_back("\"k" + n + h + n + 'z' + '"');
            forms.push_back('"' + h + n + h + '"');
        }
    }
    return forms;
}

}  // namespace plenk::testing
