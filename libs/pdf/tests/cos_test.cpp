// The object parser, text strings and the object writer.
#include "pdf/cos.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

using namespace plenk::cos;

namespace {

std::string written(const Obj& o) {
    std::string out;
    write_obj(o, out);
    return out;
}

// Reads only the first object of the text and leaves the rest alone. A gtest ASSERT cannot be used
// in a function that returns a value, so a parse error is recorded with EXPECT and the caller goes
// on with a null object, which the writer puts as "null".
Obj parse(std::string_view text) {
    Parser p(text);
    auto o = p.object();
    EXPECT_TRUE(o) << text << ": " << (o ? "" : o.error().text());
    return o ? *o : Obj();
}

struct ParseCase {
    std::string input;
    std::string written;  // the parsed value as the writer puts it
};

}  // namespace

TEST(CosParser, ReadsValuesAsTheWriterPutsThemBack) {
    // Going through the writer gives one comparable form: strings come out as hex and dictionary
    // keys sorted, with the last of two equal keys winning. A reference's object number wraps at
    // 32 bits, so 4294967297 becomes 1, while 70000 is too large for a generation and leaves two
    // integers and a lone R, which reads as null. An octal escape takes at most three digits, so
    // \0053 is byte 05 and the character 3. A "#" without two hex digits stays literal, and the
    // writer then escapes it as #23.
    const ParseCase cases[] = {
        {"[1 0 R]", "[1 0 R]"},
        {"[1 2 3]", "[1 2 3]"},
        {"[5 70000 R]", "[5 70000 null]"},
        {"[1 0 obj]", "[1 0 null]"},
        {"-1 0 R", "4294967295 0 R"},
        {"4294967297 00007 R", "1 7 R"},
        {"(a(b)c)", "<6128622963>"},
        {"(\\101)", "<41>"},
        {"(\\0053)", "<0533>"},
        {"(\\777)", "<FF>"},
        {"(\\b\\f\\n\\r\\t\\(\\)\\\\\\q)", "<080C0A0D0928295C71>"},
        {"(a\\\nb\\\r\nc\\\rd)", "<61626364>"},
        {"(line\r\nend)", "<6C696E650D0A656E64>"},
        {"(open", "<6F70656E>"},
        {"(ab\\", "<6162>"},
        {"<4 1 4>", "<4140>"},
        {"<>", "<>"},
        {"<41zz42", "<4142>"},
        {"/A#20B", "/A#20B"},
        {"/A#2", "/A#232"},
        {"/A#zz", "/A#23zz"},
        {"/", "/"},
        {"true", "true"},
        {"false", "false"},
        {"null", "null"},
        {"endobj", "null"},
        {"+17", "17"},
        {"-17", "-17"},
        {"1.5", "1.5"},
        {".5", "0.5"},
        {"-5.", "-5"},
        {"1e3", "1000"},
        {"99999999999999999999", "100000000000000000000"},
        {"INF", "inf"},
        {"-Infinity", "-inf"},
        {"nan", "NaN"},
        {"1.2.3", "null"},
        {"% comment\n  42", "42"},
        {"<</B 2/A 1/A 3>>", "<</A 3/B 2>>"},
        {"<</Kids[1 0 R 2 0 R]/Count 2>>", "<</Count 2/Kids [1 0 R 2 0 R]>>"},
        {"[[]<<>>[()]]", "[[] <<>> [<>]]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(written(parse(c.input)), c.written) << "input: " << c.input;
    }
}

TEST(CosParser, RealsBeyondTheDoubleRangeFollowTheirMagnitude) {
    const std::string zeros(400, '0');
    // The size of the number is judged from digits and exponent together, not from either alone.
    // "0.", 400 zeros and "1e500" is 10^-401 times 10^500, so 10^99, a 1 with 99 zeros; the same
    // digits with e+5 are still far too small and give 0. A 1 with 400 zeros and e-1 is 10^399,
    // still above the double range, hence inf.
    const ParseCase cases[] = {
        {"1e400", "inf"},
        {"-1e400", "-inf"},
        {"1e-400", "0"},
        {"-1e-400", "0"},
        {"0." + zeros + "1", "0"},
        {"-." + zeros + "7", "0"},
        {"1" + zeros + ".5", "inf"},
        {"-1" + zeros, "-inf"},
        {"1" + zeros, "inf"},
        {"1" + zeros + "e-1", "inf"},
        {"0." + zeros + "1e+5", "0"},
        {"0." + zeros + "1e500", "1" + std::string(99, '0')},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(written(parse(c.input)), c.written) << "input: " << c.input.substr(0, 12) << "... (" << c.input.size() << " bytes)";
    }
}

// To tell "5 0 R" from a plain 5 the parser has to read ahead. When that fails it must return to
// just after the 5, or the 70000 would be lost to the next call.
TEST(CosParser, ReferenceAttemptRewindsWhenNoReferenceFollows) {
    Parser p("5 70000 R /X");
    auto a = p.object();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->as_int(), 5);
    auto b = p.object();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->as_int(), 70000);
    // The R left over is an unknown keyword: it reads as null and is consumed, so the following
    // call reaches /X.
    EXPECT_TRUE(p.object()->is_null());
    EXPECT_EQ(p.object()->as_name()->bytes, "X");
}

// Compares the decoded bytes themselves. In "/a#2f/b" the escaped slash belongs to the name while
// the raw one ends it, which gives "a/" and leaves "/b" unread.
TEST(CosParser, NamesDecodeHexEscapesOnly) {
    EXPECT_EQ(parse("/A#20B").as_name()->bytes, "A B");
    EXPECT_EQ(parse("/A#2").as_name()->bytes, "A#2");
    EXPECT_EQ(parse("/A#zz").as_name()->bytes, "A#zz");
    EXPECT_EQ(parse("/a#2f/b").as_name()->bytes, "a/");
}

TEST(CosParser, IntegersOverflowIntoReals) {
    EXPECT_EQ(parse("9223372036854775807").as_int(), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(parse("-9223372036854775808").as_int(), std::numeric_limits<std::int64_t>::min());
    // 2^63 is one more than the largest 64-bit signed integer, so it is kept as a double, which
    // holds this power of two exactly.
    auto big = parse("9223372036854775808");
    ASSERT_TRUE(std::holds_alternative<double>(big.v));
    EXPECT_DOUBLE_EQ(std::get<double>(big.v), 9223372036854775808.0);
}

TEST(CosParser, IntReadsOnlyDecimalIntegers) {
    Parser ok(" +12 -3");
    EXPECT_EQ(ok.int_(), 12);
    EXPECT_EQ(ok.int_(), -3);
    // Where object() turns an integer that is too large into a real, int_() refuses it. Empty
    // input gives the same message as a wrong token, not "eof", and the position is where the
    // token starts.
    for (std::string_view bad : {"x", "1.5", "", "99999999999999999999", "/N"}) {
        Parser p(bad);
        auto r = p.int_();
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message(), "expected integer");
        EXPECT_EQ(r.error().pos(), 0u);
    }
}

TEST(CosParser, ReportsSyntaxErrorsWithTheirPositions) {
    struct Case {
        std::string input;
        std::string message;
        std::size_t pos;
    };
    // The position is where parsing could not go on, counted in bytes from zero. In "<<12 3>>" it
    // is 4, just after the key that is not a name; in "<</A>>" it is 4, the ">" found where a
    // value should start. An open string is accepted at the end of input, so "[1 (x" fails only
    // for its array, at 5. A stream without "endstream" reports the start of its data: 4 + 6 + 1 =
    // 11.
    const Case cases[] = {
        {"", "eof", 0},
        {"  % only a comment", "eof", 18},
        {")", "unexpected byte", 0},
        {"  ]", "unexpected byte", 2},
        {"{", "unexpected byte", 0},
        {"[1 2", "unterminated array", 4},
        {"[1 (x", "unterminated array", 5},
        {"<<12 3>>", "dict key", 4},
        {"<</A>>", "unexpected byte", 4},
        {"<</A 1", "eof", 6},
        {"<<>>stream\nabc", "endstream", 11},
        {"\xFF\xFE", "token", 0},
        {"[1 \xC3(x)]", "token", 3},
    };
    for (const auto& c : cases) {
        Parser p(c.input);
        auto r = p.object();
        ASSERT_FALSE(r) << c.input;
        EXPECT_EQ(r.error().kind(), CosError::Kind::Syntax);
        EXPECT_EQ(r.error().message(), c.message) << c.input;
        EXPECT_EQ(r.error().pos(), c.pos) << c.input;
    }
}

// Without this step a caller that reads on after an error would meet the same byte again and make
// no progress.
TEST(CosParser, UnexpectedByteMovesPastIt) {
    Parser p(") 7");
    EXPECT_FALSE(p.object());
    EXPECT_EQ(p.object()->as_int(), 7);
}

TEST(CosParser, HostileNestingFailsInsteadOfExhaustingTheStack) {
    // The third pattern alternates arrays and dictionaries, so the depth has to be counted across
    // both kinds of container.
    for (std::string open : {"[", "<</A ", "[<</A "}) {
        std::string deep;
        for (int i = 0; i < 100000; ++i) deep += open;
        Parser p(deep);
        auto r = p.object();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "nesting too deep");
    }
    // Nesting within the bound still reads.
    std::string ok(kMaxNesting, '[');
    // The bound is inclusive: exactly kMaxNesting open arrays are accepted.
    ok += std::string(kMaxNesting, ']');
    EXPECT_TRUE(Parser(ok).object());
}

TEST(CosParser, StreamUsesADirectLengthThatEndsAtEndstream) {
    std::string text = "<</Length 5>>stream\r\nhe\nlo\r\nendstream\nendobj";
    Parser p(text);
    auto o = p.object();
    ASSERT_TRUE(o);
    const Stream* s = o->stream();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(text.substr(s->start, s->end - s->start), "he\nlo");
    // With a usable Length the parser stops at the end of the data, before the line end and the
    // keyword. When it has to search, as in the next test, it stops at "endstream" itself.
    EXPECT_EQ(p.pos(), s->end);
    EXPECT_EQ(s->dict.find("Length")->as_int(), 5);
}

TEST(CosParser, StreamWithoutAUsableLengthEndsBeforeTheEndOfLineThatPrecedesTheFirstEndstream) {
    struct Case {
        std::string between;  // the bytes from "stream" + LF up to the first "endstream"
        std::string data;
    };
    // Exactly one line end is taken off, be it LF, CR LF or CR. "abc" CR CR LF therefore keeps its
    // first CR, and a lone LF leaves empty data.
    const Case cases[] = {
        {"abc\n", "abc"},     {"abc\r\n", "abc"}, {"abc\r", "abc"},   {"abc", "abc"},
        {"abc\n\n", "abc\n"}, {"abc\r\r\n", "abc\r"}, {"\n", ""}, {"", ""},
    };
    // The ways a Length can be of no use: a reference, which the parser alone cannot look up, a
    // value that does not lead to "endstream", one past the end of the text, a negative one, and
    // none at all.
    for (const std::string dict : {"<</Length 9 0 R>>", "<</Length 2>>", "<</Length 400>>", "<</Length -1>>", "<<>>"}) {
        for (const auto& c : cases) {
            // The second "endstream" makes sure that the search takes the first one.
            const std::string text = dict + "stream\n" + c.between + "endstream endstream";
            Parser p(text);
            auto o = p.object();
            ASSERT_TRUE(o) << text;
            const Stream* s = o->stream();
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(text.substr(s->start, s->end - s->start), c.data) << text;
            EXPECT_EQ(p.pos(), text.find("endstream")) << text;
        }
    }
}

TEST(CosParser, RealLengthIsTruncated) {
    // 3.9 counts as 3, which leads straight to "endstream" with no line end between. The line end
    // between the dictionary and "stream" is allowed too.
    std::string text = "<</Length 3.9>>\nstream\nabcendstream";
    auto o = Parser(text).object();
    ASSERT_TRUE(o);
    EXPECT_EQ(text.substr(o->stream()->start, 3), "abc");
    EXPECT_EQ(o->stream()->end - o->stream()->start, 3u);
}

TEST(CosParser, DictionaryWithoutStreamLeavesPositionAfterItsEnd) {
    Parser p("<</A 1>>  \n 7");
    ASSERT_TRUE(p.object());
    // Looking for a "stream" keyword skips white space. When none follows, the position must go
    // back to just after ">>", which is offset 8 here.
    EXPECT_EQ(p.pos(), 8u);
}

// A match that begins exactly at the start counts, and a start beyond the end of the text gives no
// result rather than an error.
TEST(CosParser, FindFromLooksAtOrAfterStart) {
    EXPECT_EQ(find_from("xxendstream", 0), 2u);
    EXPECT_EQ(find_from("xxendstream", 2), 2u);
    EXPECT_EQ(find_from("xxendstream", 3), std::nullopt);
    EXPECT_EQ(find_from("endstrea", 0), std::nullopt);
    EXPECT_EQ(find_from("abc", 10), std::nullopt);
}

TEST(CosText, DecodesEveryEncodingReadersKnow) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    // Strings holding NUL bytes are built with an explicit length, as they would otherwise end at
    // the first one. Literals are split where the next character is a hex digit, which the \x
    // escape would swallow. The surrogates D83D DE00 combine to U+1F600; one without its partner
    // becomes U+FFFD, and an odd byte at the end of UTF-16 text is dropped.
    const Case cases[] = {
        {"Walls", "Walls"},
        {"caf\xE9", "caf\xC3\xA9"},
        {std::string("\xFE\xFF\x00\x41\xD8\x00", 6), "A\xEF\xBF\xBD"},
        {std::string("\xFE\xFF\xD8\x3D\xDE\x00", 6), "\xF0\x9F\x98\x80"},
        {std::string("\xFE\xFF\xDE\x00\x00\x42", 6), "\xEF\xBF\xBD" "B"},
        {std::string("\xFE\xFF\x00\x41\x00", 5), "A"},
        {"\xEF\xBB\xBF" "caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xEF\xBB\xBF" "a\xFF" "b\xE2\x82", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
        // Each maximal part of a broken sequence is one replacement: stray continuation bytes, overlong forms,
        // surrogates and values past U+10FFFF give one per byte, a cut-short sequence one for all its bytes.
        {"\xEF\xBB\xBF" "\x80\x80" "a", "\xEF\xBF\xBD\xEF\xBF\xBD" "a"},
        {"\xEF\xBB\xBF" "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xEF\xBB\xBF" "\xE0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xEF\xBB\xBF" "\xED\xA0\x80" "b", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "b"},
        {"\xEF\xBB\xBF" "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xEF\xBB\xBF" "\xF0\x9F\x98" "A\xE2\x82\xAC", "\xEF\xBF\xBD" "A\xE2\x82\xAC"},
        {"\xEF\xBB\xBF" "\xE1\x80\xE2\x82\xAC", "\xEF\xBF\xBD\xE2\x82\xAC"},
        {"", ""},
        // UTF-16 little-endian after its mark, as some producers write it.
        {std::string("\xFF\xFEL\0a\0y\0e\0r\0s\0", 14), "Layers"},
        {std::string("\xFF\xFE\x3D\xD8\x00\xDE\xE9\x00", 8), "\xF0\x9F\x98\x80\xC3\xA9"},
        {std::string("\xFF\xFE\x41\x00\x42", 5), "A"},
        {std::string("\xFF\xFE\x00\xDC\x41\x00", 6), "\xEF\xBF\xBD" "A"},
        // Language marks (an escape, a language and a country, an escape) are not part of the text.
        {std::string("\xFE\xFF\x00\x1B" "en" "\x00\x1B\x00\x41", 10), "A"},
        {std::string("\xFE\xFF\x00\x1B" "deDE" "\x00\x1B\x00\x42\x00\x1B" "fr", 16), "B"},
        {std::string("\xFF\xFE\x1B\x00" "ja" "\x1B\x00\x43\x00", 10), "C"},
        {"\xEF\xBB\xBF" "\x1B" "en" "\x1B" "caf\xC3\xA9", "caf\xC3\xA9"},
        // PDFDocEncoding: its accents, typographic signs and letters; the bytes it leaves undefined read as U+FFFD.
        {"\x18\x1F", "\xCB\x98\xCB\x9C"},
        {"Rev\x80" "A\x84\x8Dok\x8E\x92", "Rev\xE2\x80\xA2" "A\xE2\x80\x94\xE2\x80\x9Cok\xE2\x80\x9D\xE2\x84\xA2"},
        {"\x93\x95\x9E\xA0", "\xEF\xAC\x81\xC5\x81\xC5\xBE\xE2\x82\xAC"},
        {"\x7F\x9F\xAD", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        // ... and the byte 0x1B is its dot accent, no language mark.
        {"\xA1\xFF\x1B" "en\x1B", "\xC2\xA1\xC3\xBF\xCB\x99" "en\xCB\x99"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_string(c.bytes), c.text);
}

TEST(CosWriter, WritesEveryKindOfValue) {
    // The keys are set out of order because the writer sorts them by byte: "ID" comes before
    // "Index" since "D" is less than "n", and "Index" before "Info" since "d" is less than "f".
    Dict keys;
    keys.set("Info", Obj(std::int64_t{1}));
    keys.set("ID", Obj(Array{}));
    keys.set("Index", Obj(std::int64_t{5}));
    keys.set("Next", Obj(true));
    Dict empty;
    struct Case {
        Obj obj;
        std::string text;
    };
    // PDF has no exponent notation, so 1e21 and 1e-7 are written out in full, and negative zero
    // loses its sign. A Stream value writes only its dictionary; the offsets 10 and 20 leave no
    // trace, and the data has to be written by other code.
    const Case cases[] = {
        {Obj(), "null"},
        {Obj(false), "false"},
        {Obj(std::int64_t{-42}), "-42"},
        {Obj(3.0), "3"},
        {Obj(0.5), "0.5"},
        {Obj(1e-7), "0.0000001"},
        {Obj(-2.25), "-2.25"},
        {Obj(-0.0), "0"},
        {Obj(0.1 + 0.2), "0.30000000000000004"},
        {Obj(1e21), "1000000000000000000000"},
        {Obj(123456.789), "123456.789"},
        {Obj(std::numeric_limits<double>::quiet_NaN()), "NaN"},
        {Obj(std::numeric_limits<double>::infinity()), "inf"},
        {Obj(-std::numeric_limits<double>::infinity()), "-inf"},
        {Obj::name("Na me"), "/Na#20me"},
        {Obj::name("A\nB#%()/<>[]{}\x7F\xE9~"), "/A#0AB#23#25#28#29#2F#3C#3E#5B#5D#7B#7D#7F#E9~"},
        {Obj::str("Hi"), "<4869>"},
        {Obj::str(""), "<>"},
        {Obj(Array{}), "[]"},
        {Obj(Array{Obj(std::int64_t{1}), Obj::ref(2), Obj::name("N")}), "[1 2 0 R /N]"},
        {Obj(empty), "<<>>"},
        {Obj(keys), "<</ID []/Index 5/Info 1/Next true>>"},
        {Obj(Stream{keys, 10, 20}), "<</ID []/Index 5/Info 1/Next true>>"},
        {Obj::ref(7, 3), "7 3 R"},
    };
    for (const auto& c : cases) EXPECT_EQ(written(c.obj), c.text);
}

TEST(CosWriter, RealsReadBackAsTheSameDouble) {
    // The last two values are the smallest positive and the largest finite double, the ends of the
    // range that the written digits must cover.
    for (double v : {0.1, 1.0 / 3.0, 6.02214076e23, 1.5e-300, -123.456e-10, 5e-324, 1.7976931348623157e308}) {
        auto back = parse(written(Obj(v)));
        // A whole real is written without a decimal point, as 3.0 becomes "3", and reads back as
        // an integer if it fits, so both kinds are accepted.
        ASSERT_TRUE(std::holds_alternative<double>(back.v) || back.as_int()) << v;
        double got = back.as_int() ? static_cast<double>(*back.as_int()) : std::get<double>(back.v);
        // Plain equality is meant here: EXPECT_DOUBLE_EQ would let a difference of a few units in
        // the last place pass.
        EXPECT_EQ(got, v);
    }
}
