#include "core/utf8.hpp"

#include <locale.h>
#include <wctype.h>

namespace plenk::utf8 {

void append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

char32_t next(std::string_view s, std::size_t& i) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t extra = 0;
    char32_t cp = 0;
    if (c < 0x80) {
        ++i;
        return c;
    } else if ((c & 0xE0) == 0xC0) {
        cp = c & 0x1F;
        extra = 1;
    } else if ((c & 0xF0) == 0xE0) {
        cp = c & 0x0F;
        extra = 2;
    } else if ((c & 0xF8) == 0xF0) {
        cp = c & 0x07;
        extra = 3;
    } else {
        ++i;
        return kReplacement;
    }
    bool ok = s.size() - i - 1 >= extra;
    for (std::size_t k = 1; ok && k <= extra; ++k) {
        const auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80)
            ok = false;
        else
            cp = (cp << 6) | (cc & 0x3F);
    }
    constexpr char32_t kLeast[] = {0, 0x80, 0x800, 0x10000};  // smallest value of each length: no overlong forms
    if (!ok || cp < kLeast[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return kReplacement;
    }
    i += extra + 1;
    return cp;
}

std::string_view trim_spaces(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t next_i = i;
        if (!is_space(next(s, next_i))) break;
        i = next_i;
    }
    s.remove_prefix(i);
    while (!s.empty()) {
        // The last character starts at the last byte that is not a continuation byte.
        std::size_t start = s.size() - 1;
        while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t end = start;
        const char32_t c = next(s, end);
        if (end != s.size() || !is_space(c)) break;
        s.remove_suffix(s.size() - start);
    }
    return s;
}

bool valid(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t start = i;
        // A malformed sequence decodes as U+FFFD over one byte; the character U+FFFD itself takes three.
        if (next(s, i) == kReplacement && i - start != 3) return false;
    }
    return true;
}

std::u32string decode(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) out += next(s, i);
    return out;
}

std::string encode(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s) append(out, c);
    return out;
}

std::optional<char32_t> first_control(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t at = i;
        const char32_t c = next(s, i);
        if (c == kReplacement && i == at + 1 && static_cast<unsigned char>(s[at]) >= 0x80) continue;  // malformed
        if (is_control(c)) return c;
    }
    return std::nullopt;
}

std::optional<char32_t> first_hidden(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t at = i;
        const char32_t c = next(s, i);
        if (c == kReplacement && i == at + 1 && static_cast<unsigned char>(s[at]) >= 0x80) continue;  // malformed
        if (is_control(c) || is_invisible(c)) return c;
    }
    return std::nullopt;
}

std::string escape_controls(std::string_view s, bool keep_lines) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t at = i;
        const char32_t c = next(s, i);
        if (c == kReplacement && i == at + 1 && static_cast<unsigned char>(s[at]) >= 0x80) {
            const auto b = static_cast<unsigned char>(s[at]);
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
            continue;
        }
        if (!(is_control(c) || is_invisible(c)) || (keep_lines && (c == '\n' || c == '\t'))) {
            out.append(s.substr(at, i - at));
            continue;
        }
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case 0x1B: out += "\\e"; break;
            default: {
                out += "\\u{";
                int shift = 20;
                while (shift > 0 && ((c >> shift) & 0xF) == 0) shift -= 4;
                for (; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
                out += '}';
            }
        }
    }
    return out;
}

std::string_view first_chars(std::string_view s, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t n = 0; n < count && i < s.size(); ++n) next(s, i);
    return s.substr(0, i);
}

namespace {

std::string map_case(std::string_view text, bool upper) {
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    const char lo = upper ? 'a' : 'A';
    const char shift = upper ? 'A' - 'a' : 'a' - 'A';
    auto ascii = [&](char b) { return b >= lo && b <= lo + 25 ? static_cast<char>(b + shift) : b; };
    // The ASCII start of the text, most often all of it, in place without decoding.
    std::size_t i = 0;
    while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
    std::string out(text.substr(0, i));
    for (char& b : out) b = ascii(b);
    if (i == text.size()) return out;
    out.reserve(text.size() + 8);
    while (i < text.size()) {
        if (const char b = text[i]; static_cast<unsigned char>(b) < 0x80) {
            out.push_back(ascii(b));
            ++i;
            continue;
        }
        const std::size_t at = i;
        const char32_t c = next(text, i);
        if (c == kReplacement && text.substr(at, 3) != "\xEF\xBF\xBD") {
            out.push_back(text[at]);  // a byte that is no UTF-8 stays as it is
            continue;
        }
        char32_t m = c;
        if (!upper && c == 0x130) {
            out += "i\xCC\x87";  // capital I with dot above: i and a combining dot
            continue;
        } else if (locale) {
            const auto w = static_cast<wint_t>(c);
            m = static_cast<char32_t>(upper ? towupper_l(w, locale) : towlower_l(w, locale));
        }
        append(out, m);
    }
    return out;
}

}  // namespace

std::string lower_case(std::string_view s) { return map_case(s, false); }
std::string upper_case(std::string_view s) { return map_case(s, true); }

namespace {

// The code unit of a "\uXXXX" escape at `at`, or none.
std::optional<char32_t> escaped_unit(std::string_view s, std::size_t at) {
    if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return std::nullopt;
    char32_t unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        const char c = s[i];
        unit <<= 4;
        if (c >= '0' && c <= '9') unit |= static_cast<char32_t>(c - '0');
        else if (c >= 'a' && c <= 'f') unit |= static_cast<char32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') unit |= static_cast<char32_t>(c - 'A' + 10);
        else return std::nullopt;
    }
    return unit;
}

}  // namespace

std::string_view json_readable(std::string_view json, std::string& mended) {
    bool copied = false;
    for (std::size_t at = json.find('\\'); at != std::string_view::npos && at + 1 < json.size();
         at = json.find('\\', at)) {
        const auto unit = escaped_unit(json, at);
        if (!unit) {
            at += 2;  // any other escape, "\\" among them
            continue;
        }
        const bool high = *unit >= 0xD800 && *unit <= 0xDBFF, low = *unit >= 0xDC00 && *unit <= 0xDFFF;
        if (high) {
            const auto next = escaped_unit(json, at + 6);
            if (next && *next >= 0xDC00 && *next <= 0xDFFF) {
                at += 12;  // a pair: one character
                continue;
            }
        }
        if (high || low) {
            if (!copied) mended.assign(json);
            copied = true;
            mended.replace(at + 2, 4, "fffd");
        }
        at += 6;
    }
    return copied ? std::string_view(mended) : json;
}

}  // namespace plenk::utf8
