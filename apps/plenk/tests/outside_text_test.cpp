// Text from outside on the terminal: a drawing whose layer names, page label, bookmark and text hold BEL, C1
// controls, a line break and a right-to-left override (its text ESC too), and file names that do. On a terminal (a pseudo-terminal
// here) every command shows them escaped and nothing of them can retitle the terminal, ring, move the cursor, forge
// a line or reorder what is shown; messages are escaped wherever they go; a pipe gets the text as it is.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../libs/pdf/tests/pdf_builder.hpp"
#include "run_plenk.hpp"

namespace fs = std::filesystem;
using namespace plenk::test;

namespace {

// UTF-16BE text string with its byte-order mark, as hex: how a PDF carries text beyond PDFDocEncoding.
std::string utf16(std::u16string_view text) {
    std::string hex = "<FEFF";
    for (char16_t c : text) hex += fmt::format("{:04X}", static_cast<unsigned>(c));
    return hex + ">";
}

// What the drawing hides in each place: a title change and a bell, a C1 control (CSI), a line break that would
// forge a line, and a right-to-left override. Its text strings (the page label, the layer's name) have no ESC:
// readers take ESC in a text string as the start of a language mark and drop the rest; the page's text has it.
const std::u16string kHostile = u"A\x1b]0;owned\x07 \x9b" u"2J\nforged\x202Etxt";
const std::u16string kLabel = u"A\x07 \x9b" u"2J\nforged\x202Etxt";

// One Letter page: its text "door" followed by the same characters, drawn through a ToUnicode map that gives
// codes 1 to 5 the controls; the page label, one layer and one bookmark carry the same text.
std::string hostile_pdf() {
    const std::string cmap =
        "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
        "/CMapName /Hostile def 1 begincodespacerange <00> <FF> endcodespacerange\n"
        "1 beginbfrange <20> <7E> <0020> endbfrange\n"
        "5 beginbfchar <01> <001B> <02> <0007> <03> <009B> <04> <000A> <05> <202E> endbfchar\n"
        "endcmap CMapName currentdict /CMap defineresource pop end end\n";
    const std::string content =
        "BT /F1 18 Tf 72 700 Td (door \\001]0;owned\\002 \\0032J\\004forged\\005txt) Tj ET\n";
    using plenk::testpdf::Object;
    std::vector<Object> objects{
        {1, "<< /Type /Catalog /Pages 2 0 R /PageLabels << /Nums [0 << /P " + utf16(kLabel) +
                " >>] >> /Outlines 6 0 R /OCProperties << /OCGs [7 0 R] /D << /Order [7 0 R] >> >> >>"},
        {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
        {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> "
            "/Properties << /OC1 7 0 R >> >> /Contents 5 0 R >>"},
        {4, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /ToUnicode 8 0 R >>"},
        {5, "<< >>", content},
        {6, "<< /Type /Outlines /First 9 0 R /Last 9 0 R /Count 1 >>"},
        {7, "<< /Type /OCG /Name " + utf16(kLabel) + " >>"},
        {8, "<< >>", cmap},
        {9, "<< /Title " + utf16(kHostile) + " /Parent 6 0 R /Dest [3 0 R /Fit] >>"},
    };
    return plenk::testpdf::build(objects, {.trailer = "/Root 1 0 R"});
}

// True when the text holds a byte a terminal would act on: C0 controls but line feed, DEL, the two-byte UTF-8 form
// of C1 controls, and the UTF-8 of the bidirectional controls.
bool holds_raw_controls(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\n') || c == 0x7f) return true;
        if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0) return true;
    }
    for (const char* bidi : {"\u202A", "\u202B", "\u202C", "\u202D", "\u202E", "\u2066", "\u2067", "\u2068", "\u2069"})
        if (text.find(bidi) != std::string::npos) return true;
    return false;
}

class OutsideText : public ::testing::Test {
protected:
    TempDir dir;
    fs::path pdf = dir / "hostile.pdf";
    void SetUp() override { write_file(pdf, hostile_pdf()); }
};

// Every reading command on a terminal: what the drawing holds is there, escaped, and each of its records stays on
// its own line.
TEST_F(OutsideText, ReadingCommandsShowTheDrawingsTextEscapedOnATerminal) {
    const fs::path png = dir / "p.png";
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> shown;  // what the output must hold
        std::size_t lines;              // how many lines it has
    };
    const std::string label = "A\\u{7} \\u{9b}2J\\nforged\\u{202e}txt";
    const std::string& layer = label;
    const Case cases[] = {
        {{"info", pdf.string()}, {"p1   ", label, "layers: 1", "bookmarks: 1"}, 5},
        {{"layers", pdf.string()}, {layer}, 1},
        {{"text", pdf.string(), "--page", "1"}, {"door \\e]0;owned\\u{7} \\u{9b}2J"}, 0},
        {{"search", pdf.string(), "owned"}, {"p1"}, 1},
        {{"render", pdf.string(), "--page", "1", "--dpi", "10", "-o", png.string()}, {png.string()}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const Outcome r = run_plenk(c.args, {.terminal = true});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(holds_raw_controls(r.out)) << r.out;
        EXPECT_FALSE(holds_raw_controls(r.err)) << r.err;
        for (const auto& s : c.shown) EXPECT_NE(r.out.find(s), std::string::npos) << s << " in\n" << r.out;
        if (c.lines != 0) {
            EXPECT_EQ(lines_of(r.out).size(), c.lines) << r.out;
        }
    }
}

// The JSON form stays valid JSON on a terminal: its strings escape what a terminal would act on as \u escapes.
TEST_F(OutsideText, JsonTextIsEscapedAsJson) {
    const Outcome r = run_plenk({"text", pdf.string(), "--page", "1", "--json"}, {.terminal = true});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(holds_raw_controls(r.out)) << r.out;
    EXPECT_EQ(r.out.find("\\u{"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\\u001b]0;owned\\u0007 \\u009b2J"), std::string::npos) << r.out;
    const Outcome piped = run_plenk({"text", pdf.string(), "--page", "1", "--json"});
    EXPECT_EQ(piped.out, r.out) << "the same JSON through a pipe";
}

// A pipe or a file gets the text as it is, as other text tools give it.
TEST_F(OutsideText, APipeGetsTheTextAsItIs) {
    const Outcome r = run_plenk({"layers", pdf.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "A\x07 \xc2\x9b" "2J\nforged\u202Etxt\n");
}

// File names with controls in success lines (standard output, on a terminal) and in messages (standard error,
// wherever it goes): escaped, and on one line.
TEST_F(OutsideText, FileNamesAreEscapedInSuccessLinesAndMessages) {
    const fs::path odd = dir / "out\x1b]0;x\x07\nforged\u202E.pdf";
    const Outcome made = run_plenk({"extract", pdf.string(), "--pages", "1", "-o", odd.string()}, {.terminal = true});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_FALSE(holds_raw_controls(made.out)) << made.out;
    EXPECT_EQ(lines_of(made.out).size(), 1u) << made.out;
    EXPECT_NE(made.out.find("out\\e]0;x\\u{7}\\nforged\\u{202e}.pdf (1 pages)"), std::string::npos) << made.out;

    const fs::path missing = dir / "gone\x1b[2J\nplenk: forged.pdf";
    const Outcome failed = run_plenk({"info", missing.string()});
    EXPECT_EQ(failed.status, 1);
    EXPECT_FALSE(holds_raw_controls(failed.err)) << failed.err;
    EXPECT_EQ(lines_of(failed.err).size(), 1u) << failed.err;
    EXPECT_NE(failed.err.find("gone\\e[2J\\nplenk: forged.pdf"), std::string::npos) << failed.err;
}

}  // namespace
