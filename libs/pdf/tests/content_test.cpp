#include "pdf/content.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "costly_pdfs.hpp"
#include "pdf/cos.hpp"
#include "pdf_builder.hpp"

using namespace plenk;
using content::Leftover;
using namespace std::string_literals;

namespace {

Leftover scan(std::initializer_list<std::string_view> streams) {
    content::Scanner s;
    for (auto bytes : streams) s.feed(bytes);
    return s.leftover();
}

}  // namespace

TEST(ContentLeftover, OperatorsAreReadOutsideStringsNamesCommentsAndImages) {
    struct Case {
        const char* name;
        std::string content;
        Leftover want;
    };
    const Case cases[] = {
        {"nothing", "", {}},
        {"balanced", "q 1 0 0 rg 0 0 10 10 re f Q", {}},
        {"a cm before a q never closed", "0.5 0 0 0.5 0 0 cm q 2 0 0 2 0 0 cm 0 0 10 10 re f", {.depth = 1}},
        {"a stray Q first, a clip left open", "Q 0 0 1 rg 0 0 9 9 re f 0 0 300 300 re W n",
         {.lowest = -1, .depth = -1}},
        {"Q then q", "Q q", {.lowest = -1, .depth = 0}},
        {"operators in strings", "BT (q Q\\) Q \\(q) Tj <51> Tj [(Q)(q) 3] TJ ET", {}},
        {"operators in comments, names and dictionaries", "% q q\n/Q gs /P <</Q 1/q [2]>> BDC EMC", {}},
        {"a text object and marked content left open", "/OC /L1 BDC BT 4 Tr (x) Tj",
         {.in_text = true, .marked = 1}},
        {"EMC without BMC", "EMC EMC", {}},
        {"an unpainted path", "10 10 m 20 20 l", {.path_open = true}},
        {"a painted path", "10 10 m 20 20 l S 0 0 5 5 re W n", {}},
        {"numbers are no operators", "-1 .5 +3 q", {.depth = 1}},
        // Six bytes of image data that hold " EI q" themselves: their length is known, so the "q" is data.
        {"inline image of known size", "BI /W 6 /H 1 /BPC 8 /CS /G ID \x01 EI q EI Q"s,
         {.lowest = -1, .depth = -1}},
        {"filtered inline image", "BI /W 2 /H 2 /F /AHx ID 00ff00ff> EI q", {.depth = 1}},
        {"inline image mask", "BI /IM true /W 8 /H 2 ID Q\x00 EI q"s, {.depth = 1}},
        // Content cut short anywhere ends quietly, saying what it ends inside.
        {"a string cut short", "q (Q Q \\", {.depth = 1, .unfinished = "a string"}},
        {"a hexadecimal string cut short", "q <51", {.depth = 1, .unfinished = "a string"}},
        {"an inline image cut short", "q BI /W 9 /H 9 ID Q Q", {.depth = 1, .unfinished = "an inline image"}},
        {"an inline image dictionary cut short", "q BI /W [1 (", {.depth = 1, .unfinished = "an inline image"}},
        {"an array cut short", "q BT [(A) 12 (B) Q", {.depth = 1, .in_text = true, .unfinished = "an array"}},
        {"a dictionary cut short", "q /P <</MCID 0 Q", {.depth = 1, .unfinished = "a dictionary"}},
        {"a comment at the end", "q % Q", {.depth = 1}},
        // Operators inside arrays and dictionaries are values, and every fixed-arity operator counts its operands.
        {"keywords as values", "/P <</Q true/q null>> BDC [/Q] 0 d EMC", {}},
        {"an operator short of operands", "1 0 0 cm q", {.depth = 1, .short_operands = true}},
        {"operands of every kind", "/P <</A [1]>> BDC [(x) 2] TJ (y) Tj <00> Tj 1 0 0 1 0 0 cm EMC", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(scan({c.content}), c.want) << c.name;

    // A page's streams are read as one sequence.
    EXPECT_EQ(scan({"q q", "Q", "Q Q"}), (Leftover{.lowest = -1, .depth = -1}));
}

TEST(ContentLeftover, RestoringEndsWhatWasLeftOpenAndReturnsToTheStart) {
    // q's before the content; after it, whatever ends what it left open and the Q's that reach the start.
    const Leftover a{.depth = 1};
    EXPECT_EQ(a.saves(), 1);
    EXPECT_EQ(a.restore(), "Q\nQ\n");
    const Leftover b{.lowest = -2, .depth = -1, .in_text = true, .marked = 2, .path_open = true};
    EXPECT_EQ(b.saves(), 3);
    EXPECT_EQ(b.restore(), "n\nET\nEMC\nEMC\nQ\nQ\n");
    EXPECT_FALSE(b.only_depth());
    EXPECT_TRUE(a.only_depth());

    // Whole frames only: the inner ones bring what follows back to the start, the outer ones take the surplus Q's
    // after it.
    struct Case {
        Leftover left;
        std::int64_t inner, outer;
    };
    for (const auto& [left, inner, outer] : {Case{{}, 1, 0}, Case{a, 2, 0}, Case{{.lowest = -1, .depth = -1}, 1, 1},
                                             Case{{.lowest = -1, .depth = 0}, 2, 0}, Case{{.lowest = -3, .depth = 2}, 6, 0}}) {
        EXPECT_EQ(left.inner_frames(), inner) << left.lowest << ' ' << left.depth;
        EXPECT_EQ(left.outer_frames(), outer) << left.lowest << ' ' << left.depth;
    }
}

namespace {

// LZW with early change, as PDF writes it.
std::string lzw_encode(std::string_view in) {
    std::map<std::string, int> dict;
    for (int i = 0; i < 256; ++i) dict[std::string(1, static_cast<char>(i))] = i;
    int next = 258, width = 9, bits = 0;
    std::uint32_t acc = 0;
    std::string out;
    auto put = [&](int code) {
        if (next >= (1 << width) && width < 12) ++width;
        acc = (acc << width) | static_cast<std::uint32_t>(code);
        bits += width;
        for (; bits >= 8; bits -= 8) out += static_cast<char>((acc >> (bits - 8)) & 0xFF);
    };
    put(256);
    std::string w;
    for (char c : in) {
        if (dict.contains(w + c)) {
            w += c;
            continue;
        }
        put(dict[w]);
        if (next < 4096) dict[w + c] = next++;
        w = std::string(1, c);
    }
    if (!w.empty()) put(dict[w]);
    ++next;  // the reader widens as if an entry had come with the last code
    put(257);
    if (bits > 0) out += static_cast<char>((acc << (8 - bits)) & 0xFF);
    return out;
}

// ASCII85 without the leading "<~".
std::string a85_encode(std::string_view in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); i += 4) {
        std::uint64_t v = 0;
        const std::size_t n = std::min<std::size_t>(4, in.size() - i);
        for (std::size_t k = 0; k < 4; ++k) v = v * 256 + (k < n ? static_cast<unsigned char>(in[i + k]) : 0);
        char group[5];
        for (int k = 4; k >= 0; --k, v /= 85) group[k] = static_cast<char>('!' + v % 85);
        out.append(group, n + 1);
    }
    return out + "~>";
}

// A stream dictionary naming the filters listed in `filters` (names separated by blanks).
cos::Dict filtered(const std::string& filters) {
    cos::Dict d;
    cos::Array names;
    for (std::size_t at = 0; at < filters.size();) {
        const std::size_t end = std::min(filters.find(' ', at), filters.size());
        names.push_back(cos::Obj::name(filters.substr(at, end - at)));
        at = end + 1;
    }
    if (!names.empty()) d.set("Filter", cos::Obj(std::move(names)));
    return d;
}

// Decodes LZW `data` with a limit of 1 MB under an address space of what the process has mapped now and 256 MB more,
// and ends the process: status 0 where it fails as too large, 1 where it doesn't, 2 where no limit could be set.
[[noreturn]] void decode_within_a_little_more_memory(const std::string& data) {
    std::ifstream status("/proc/self/status");
    std::uint64_t kib = 0;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmSize:", 0) == 0) kib = std::stoull(line.substr(7));
    }
    const rlim_t limit = (kib << 10) + (256u << 20);
    const rlimit cap{limit, limit};
    if (kib == 0 || ::setrlimit(RLIMIT_AS, &cap) != 0) std::_Exit(2);
    auto r = cos::decode_content(filtered("LZWDecode"), data, 1 << 20);
    std::_Exit(!r && cos::too_large(r.error()) ? 0 : 1);
}

std::string decoded(const std::string& filters, const std::string& raw) {
    auto r = cos::decode_content(filtered(filters), raw, 1 << 20);
    EXPECT_TRUE(r) << filters << ": " << (r ? "" : r.error().text());
    return r ? *r : std::string();
}

}  // namespace

TEST(ContentDecoding, EveryFilterContentMayUse) {
    // The example of the LZW filter's description: "-----A---B" as codes 256 45 258 258 65 259 66 257.
    const std::string example = "\x80\x0B\x60\x50\x22\x0C\x0C\x85\x01"s;
    EXPECT_EQ(lzw_encode("-----A---B"), example);
    EXPECT_EQ(decoded("LZWDecode", example), "-----A---B");
    // Enough different strings to widen the codes to 12 bits.
    std::mt19937 rng(7);
    std::string noise;
    for (int i = 0; i < 6000; ++i) noise += static_cast<char>('a' + rng() % 20);
    EXPECT_EQ(decoded("LZW", lzw_encode(noise)), noise);

    EXPECT_EQ(decoded("ASCII85Decode", "87cURD_*#@Df0Z.DKI$~>"), "Hello, content!");
    EXPECT_EQ(decoded("A85", "<~z@:E^~>"), "\0\0\0\0abc"s);
    EXPECT_EQ(decoded("ASCIIHexDecode", "71 20 51 2>"), "q Q ");
    EXPECT_EQ(decoded("RunLengthDecode", "\x02q Q\xFE\n\x80ignored"), "q Q\n\n\n");
    EXPECT_EQ(decoded("AHx RL", "02 71 20 51 FE 0A 80>"), "q Q\n\n\n");
    // Flate data written in ASCII85, as older producers wrote content.
    EXPECT_EQ(decoded("A85 FlateDecode", a85_encode(testpdf::deflate("0 0 m 1 1 l S"))), "0 0 m 1 1 l S");

    // What content never uses stays unread, and the limit holds.
    cos::Dict dct;
    dct.set("Filter", cos::Obj::name("DCTDecode"));
    EXPECT_FALSE(cos::decode_content(dct, "xx", 100));
    cos::Dict hex;
    hex.set("Filter", cos::Obj::name("AHx"));
    EXPECT_FALSE(cos::decode_content(hex, "00112233>", 3));
}

// LZW data standing for gigabytes in under a megabyte is decoded no further than its limit: it fails as too large
// at once, holding no more than the limit, under an address space that could hold no more than a fraction of what
// it stands for.
TEST(ContentDecoding, AnLzwBombIsDecodedNoFurtherThanItsLimit) {
    EXPECT_EQ(cos::decode_content(filtered("LZWDecode"), testpdf::lzw_bomb(10), 16 << 20)->size(), 7'370'880u + 10u * 3'839u);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory leaves no address space to limit";
#else
    const std::string bomb = testpdf::lzw_bomb(600'000);  // 2.3 GB in some 900 KB
    ASSERT_LT(bomb.size(), 1u << 20);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(decode_within_a_little_more_memory(bomb), ::testing::ExitedWithCode(0), "");
#endif
}

TEST(ContentDecoding, DamagedDataIsToldApartFromWholeData) {
    auto whole = [](const std::string& filters, const std::string& raw) {
        return content::decodes_whole(filtered(filters), raw);
    };
    const std::string flate = testpdf::deflate("0.5 g 50 50 100 100 re f");
    EXPECT_TRUE(whole("", "q Q"));
    EXPECT_TRUE(whole("FlateDecode", flate));
    EXPECT_FALSE(whole("FlateDecode", flate.substr(0, flate.size() - 5)));  // cut short
    EXPECT_FALSE(whole("FlateDecode", flate.substr(0, 6) + "\x13\x37garbage" + flate.substr(6)));
    EXPECT_FALSE(whole("FlateDecode", "not zlib at all"));
    EXPECT_TRUE(whole("AHx", "71 20\n51>"));
    EXPECT_FALSE(whole("AHx", "71 20 zz 51>"));
    EXPECT_FALSE(whole("AHx", "71 20 51"));  // no end marker
    EXPECT_TRUE(whole("A85 FlateDecode", a85_encode(flate)));
    EXPECT_FALSE(whole("A85 FlateDecode", a85_encode(flate.substr(0, flate.size() - 5))));
    EXPECT_FALSE(whole("A85", "87cURD_*#@Df0Z.DKI$"));  // no end marker
    EXPECT_TRUE(whole("LZW", lzw_encode("q Q")));  // not checked, taken as whole
}

TEST(ContentLeftover, APageReadsAllItsStreams) {
    namespace tp = plenk::testpdf;
    const std::string file = tp::build(
        {
            {1, "<</Type /Catalog/Pages 2 0 R>>", {}},
            {2, "<</Type /Pages/Kids [3 0 R]/Count 1>>", {}},
            {3, "<</Type /Page/Parent 2 0 R/Contents [4 0 R 5 0 R 6 0 R]>>", {}},
            {4, "<</Filter /FlateDecode>>", tp::deflate("0.1 0 0 0.1 0 0 cm q /R4 gs")},
            {5, "<</Filter /ASCIIHexDecode>>", "42 54 20 34 20 54 72>"},  // BT 4 Tr
            {6, "<<>>", "(q) Tj"},
        },
        {.trailer = "/Root 1 0 R"});
    auto f = cos::CosFile::from_bytes(cos::FileBytes::own(file));
    ASSERT_TRUE(f);
    auto page = f->get(3);
    ASSERT_TRUE(page && page->dict());
    auto left = content::page_leftover(*f, *page->dict(), 1 << 20);
    ASSERT_TRUE(left) << left.error().text;
    EXPECT_EQ(*left, (Leftover{.depth = 1, .in_text = true}));

    // Content beyond the limit is not read.
    auto large = content::page_leftover(*f, *page->dict(), 30);
    ASSERT_FALSE(large);
    EXPECT_TRUE(large.error().too_large);
}
