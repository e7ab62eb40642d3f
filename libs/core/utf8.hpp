#pragma once
// UTF-8 encoding and decoding shared by every module that handles text from files and from PDFs.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace plenk::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

/// Appends the UTF-8 bytes of one code point.
void append(std::string& out, char32_t c);

/// Decodes the code point at `i` and moves `i` past it. A malformed or overlong sequence, a surrogate or a value
/// beyond U+10FFFF gives U+FFFD and moves `i` by one byte.
char32_t next(std::string_view s, std::size_t& i);

/// True for the characters with the Unicode White_Space property.
constexpr bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

/// The text without white space (in the Unicode sense) at either end.
std::string_view trim_spaces(std::string_view s);

/// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values beyond U+10FFFF).
bool valid(std::string_view s);

/// The first `count` characters of a text (a malformed byte counts as one character).
std::string_view first_chars(std::string_view s, std::size_t count);

/// Control characters: C0 (U+0000-U+001F, with NUL, BEL, ESC, tab and the line breaks), DEL and C1 (U+0080-U+009F).
constexpr bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

/// Characters that show nothing or change the order in which the text around them is shown: the bidirectional
/// embeddings, overrides and isolates (U+202A-U+202E, U+2066-U+2069), the zero-width characters and direction marks
/// (U+200B-U+200F, U+061C), the line and paragraph separators (U+2028, U+2029), the byte-order mark (U+FEFF) and
/// the tag characters (U+E0000-U+E007F). A text that holds one may read as another text.
constexpr bool is_invisible(char32_t c) {
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || (c >= 0x200B && c <= 0x200F) ||
           c == 0x061C || c == 0x2028 || c == 0x2029 || c == 0xFEFF || (c >= 0xE0000 && c <= 0xE007F);
}

/// The first control character of a text (a malformed byte is none), or none.
std::optional<char32_t> first_control(std::string_view s);
/// The first control or invisible character of a text, or none.
std::optional<char32_t> first_hidden(std::string_view s);

/// The text as a terminal may show it: control characters written as escapes (\n, \r, \t, \e, otherwise
/// \u{hex}), invisible characters as \u{hex} too, and a byte that is no UTF-8 as \x and two hex digits, so
/// nothing in it can move the cursor, change colours or title, ring, hide, or reorder what is shown. With
/// `keep_lines`, line feeds and tabs stay as they are.
std::string escape_controls(std::string_view s, bool keep_lines = false);

/// The code points of a text, malformed bytes as U+FFFD.
std::u32string decode(std::string_view s);
/// The UTF-8 text of code points.
std::string encode(std::u32string_view s);

/// The text in lower or upper case, letters beyond ASCII included (the C library's UTF-8 case tables; ASCII
/// alone where the system has none). Bytes that are no UTF-8 stay as they are.
std::string lower_case(std::string_view s);
std::string upper_case(std::string_view s);

/// JSON text as a reader can take it whole: an escape of a lone surrogate ("\ud83d" without its low half, or a low
/// half alone) names no character, and writers such as Python's json.dumps and JavaScript's JSON.stringify make one
/// from a string cut inside a pair. Such escapes are read as "\ufffd", the replacement character, as lenient readers
/// do: `json` itself when it holds none, otherwise a copy kept in `mended` (of the same length: pairs and every other
/// byte stay as they are).
std::string_view json_readable(std::string_view json, std::string& mended);

}  // namespace plenk::utf8
