#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include <optional>

using namespace plenk;

TEST(Utf8, EncodesAndDecodesEveryLength) {
    const std::u32string text = U"a\u00e9\u20ac\U0001F4D0";  // 1, 2, 3 and 4 bytes
    const std::string bytes = utf8::encode(text);
    EXPECT_EQ(bytes, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x93\x90");
    EXPECT_EQ(utf8::decode(bytes), text);
}

TEST(Utf8, MalformedBytesBecomeReplacementCharacters) {
    struct Case {
        std::string bytes;
        std::u32string want;
    } cases[] = {
        {"\xFF" "a", U"\uFFFDa"},              // not a lead byte
        {"\xC3", U"\uFFFD"},                   // cut short at the end
        {"\xE2\x82" "a", U"\uFFFD\uFFFDa"},    // cut short before another character
        {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate
        {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
    };
    for (const auto& c : cases) EXPECT_EQ(utf8::decode(c.bytes), c.want) << c.bytes.size();
}

TEST(Utf8, ValidityRejectsOverlongFormsSurrogatesAndCutSequences) {
    struct Case {
        std::string bytes;
        bool valid;
    } cases[] = {
        {"plain", true},     {"\xEF\xBF\xBD", true},  // U+FFFD itself
        {"\xC3\xA9", true},  {"\xC0\xAF", false},     // overlong "/"
        {"\xE0\x80\xAF", false}, {"\xED\xA0\x80", false}, {"\xE2\x82", false}, {"\xFF", false},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8::valid(c.bytes), c.valid) << c.bytes.size();
}

TEST(Utf8, TrimsUnicodeWhiteSpaceAtBothEnds) {
    struct Case {
        std::string_view in, want;
    } cases[] = {
        {" \t12 \n", "12"},
        {"\u00A012\u3000", "12"},           // no-break and ideographic space
        {"\u20031 2\u2029", "1 2"},         // inner space kept
        {"\xC3\xA9 ", "\xC3\xA9"},          // a two-byte letter at the end stays
        {"\xE2\x80", "\xE2\x80"},           // a cut sequence is not space
        {"\u00A0\u00A0", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8::trim_spaces(c.in), c.want) << c.in;
}

TEST(Utf8, ControlCharactersAreFoundAndShownEscaped) {
    struct Case {
        std::string in;
        std::optional<char32_t> first;
        std::string shown, shown_keeping_lines;
    };
    const Case cases[] = {
        {"Door", std::nullopt, "Door", "Door"},
        {"caf\xc3\xa9 \xe2\x80\x94 \xef\xbf\xbd", std::nullopt, "caf\xc3\xa9 \xe2\x80\x94 \xef\xbf\xbd",
         "caf\xc3\xa9 \xe2\x80\x94 \xef\xbf\xbd"},
        {"\x1b]0;owned\x07x", U'\x1b', "\\e]0;owned\\u{7}x", "\\e]0;owned\\u{7}x"},
        {std::string("a\0b", 3), U'\0', "a\\u{0}b", "a\\u{0}b"},
        {"one\ntwo\tthree\r", U'\n', "one\\ntwo\\tthree\\r", "one\ntwo\tthree\\r"},
        {"del\x7f c1\xc2\x9b", U'\x7f', "del\\u{7f} c1\\u{9b}", "del\\u{7f} c1\\u{9b}"},
        {"raw\x9b[2J", std::nullopt, "raw\\x9b[2J", "raw\\x9b[2J"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8::first_control(c.in), c.first) << c.in;
        EXPECT_EQ(utf8::escape_controls(c.in), c.shown) << c.in;
        EXPECT_EQ(utf8::escape_controls(c.in, true), c.shown_keeping_lines) << c.in;
    }
}
