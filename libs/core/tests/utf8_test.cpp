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
        // Invisible characters are no control characters, but are shown escaped too, lines kept or not.
        {"abc\u202Egpj.exe", std::nullopt, "abc\\u{202e}gpj.exe", "abc\\u{202e}gpj.exe"},
        {"a\u2066b\u2069\u200B\uFEFF\u2028\U000E007F", std::nullopt,
         "a\\u{2066}b\\u{2069}\\u{200b}\\u{feff}\\u{2028}\\u{e007f}",
         "a\\u{2066}b\\u{2069}\\u{200b}\\u{feff}\\u{2028}\\u{e007f}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8::first_control(c.in), c.first) << c.in;
        EXPECT_EQ(utf8::escape_controls(c.in), c.shown) << c.in;
        EXPECT_EQ(utf8::escape_controls(c.in, true), c.shown_keeping_lines) << c.in;
    }
}

// The characters that show nothing or reorder the text around them are found (for names, which refuse them) and
// told apart from what merely looks unusual.
TEST(Utf8, InvisibleCharactersAreFound) {
    struct Case {
        std::string in;
        std::optional<char32_t> first;
    };
    const Case cases[] = {
        {"Door", std::nullopt},
        {"caf\xc3\xa9 \xe2\x80\x94 2\xc2\xa0m", std::nullopt},  // accents, a dash, a no-break space
        {"\u202Aa", U'\u202A'}, {"a\u202E", U'\u202E'}, {"\u2066", U'\u2066'}, {"\u2069", U'\u2069'},
        {"x\u200By", U'\u200B'}, {"x\u200Dy", U'\u200D'}, {"\u200F", U'\u200F'}, {"\u061C", U'\u061C'},
        {"\u2028", U'\u2028'}, {"\u2029", U'\u2029'}, {"\uFEFF", U'\uFEFF'},
        {"\U000E0001", U'\U000E0001'}, {"\U000E007F", U'\U000E007F'},
        {"\u202F\u2060\U000E0080", std::nullopt},  // next to them, but neither
        {"a\x1b\u202E", U'\x1b'},                  // the first of either kind
    };
    for (const auto& c : cases) EXPECT_EQ(utf8::first_hidden(c.in), c.first) << utf8::escape_controls(c.in);
}

// An escape of half a surrogate pair names no character: read as U+FFFD's escape, in place, so the text keeps its
// length; pairs, escaped backslashes, cut escapes and every other byte stay, and a text with nothing to mend is not
// copied.
TEST(Utf8, JsonWithLoneSurrogateEscapesReadsThemAsTheReplacementCharacter) {
    const struct {
        std::string_view in;
        std::string_view out;
    } cases[] = {
        {R"({"name":"Door \ud83d"})", R"({"name":"Door \ufffd"})"},
        {R"("\uDE00 low first")", R"("\ufffd low first")"},
        {R"("\ud83d\udeaa")", R"("\ud83d\udeaa")"},                            // a pair: one character
        {R"("\ud83d\ud83d\udeaa")", R"("\ufffd\ud83d\udeaa")"},               // a half, then a pair
        {R"("\udeaa\ud83d")", R"("\ufffd\ufffd")"},                            // the halves the wrong way round
        {R"("\ud83d\n\udeaa")", R"("\ufffd\n\ufffd")"},                        // parted by another escape
        {R"("\\ud83d")", R"("\\ud83d")"},                                      // an escaped backslash, then text
        {R"("\\\ud83d")", R"("\\\ufffd")"},
        {R"("\ud83")", R"("\ud83")"},                                          // cut short: left to the reader
        {R"("\ud83d)", R"("\ufffd)"},
        {R"("\u00e9 \u20ac")", R"("\u00e9 \u20ac")"},
        {"", ""},
    };
    for (const auto& c : cases) {
        std::string mended;
        const std::string_view got = utf8::json_readable(c.in, mended);
        EXPECT_EQ(got, c.out) << c.in;
        EXPECT_EQ(got.size(), c.in.size());
        EXPECT_EQ(got.data() == c.in.data(), c.in == c.out) << c.in;
    }
}
