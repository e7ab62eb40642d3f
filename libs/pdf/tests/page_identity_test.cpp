// What tells pages apart when a page tool's output is read back: the same page stored otherwise is the same page;
// another content, rotation or set of annotations is another page.
#include "pdf/page_identity.hpp"
#include "pdf/structure.hpp"
#include "pdf_builder.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

using namespace plenk;
namespace tp = plenk::testpdf;
using page_identity::Match;

namespace {

const std::string kText = "BT /F1 12 Tf 72 700 Td (FLOOR PLAN) Tj ET\n0 0 m 100 100 l S";

// Pages, in order: the text uncompressed; the same compressed; the same with white space after it; other text; the
// text turned by its page-tree node; the text with an annotation; the text split into two streams; the text in
// ASCIIHex; an empty page; an empty page with an empty content stream; the text behind a content entry that is no
// stream.
std::string pages_file() {
    const std::vector<std::pair<std::string, std::optional<std::string>>> contents{
        {"<<>>", kText},
        {"<</Filter /FlateDecode>>", tp::deflate(kText)},
        {"<<>>", kText + "\n\n  \r\n"},
        {"<<>>", "BT /F1 12 Tf 72 700 Td (FLOOR PLAM) Tj ET\n0 0 m 100 100 l S"},
    };
    std::vector<tp::Object> objects{{1, "<</Type /Catalog/Pages 2 0 R>>"},
                                    {3, "<</Type /Pages/Parent 2 0 R/Kids [30 0 R]/Count 1/Rotate 90>>"},
                                    {4, "<</Type /Annot/Subtype /Square/Rect [0 0 10 10]>>"},
                                    {5, "<<>>", "BT /F1 12 Tf 72 700 Td (FLOOR "},
                                    {6, "<<>>", "PLAN) Tj ET\n0 0 m 100 100 l S"},
                                    {7, "<</Filter /ASCIIHexDecode>>", [] {
                                         std::string hex;
                                         for (unsigned char c : kText) hex += fmt::format("{:02X}", c);
                                         return hex + ">";
                                     }()},
                                    {8, "<<>>", std::string()},
                                    {9, "(not a stream)"}};
    std::string kids;
    auto page = [&](std::uint32_t num, const std::string& entries) {
        objects.push_back({num, "<</Type /Page/Parent 2 0 R/MediaBox [0 0 612 792]" + entries + ">>"});
        kids += fmt::format("{} 0 R ", num);
    };
    for (std::uint32_t i = 0; i < contents.size(); ++i) {
        objects.push_back({40 + i, contents[i].first, contents[i].second});
        page(20 + i, fmt::format("/Contents {} 0 R", 40 + i));
    }
    objects.push_back({30, "<</Type /Page/Parent 3 0 R/MediaBox [0 0 612 792]/Contents 40 0 R>>"});
    kids += "3 0 R ";
    page(31, "/Contents 40 0 R/Annots [4 0 R 99 0 R]");
    page(32, "/Contents [5 0 R 6 0 R]");
    page(33, "/Contents 7 0 R");
    page(34, "");
    page(35, "/Contents 8 0 R");
    page(36, "/Contents 9 0 R");
    objects.push_back({2, fmt::format("<</Type /Pages/Kids [{}]/Count 11>>", kids)});
    return tp::build(objects, {.trailer = "/Root 1 0 R"});
}

enum Page { Plain, Compressed, Spaced, Other, Turned, Annotated, Split, Hex, Empty, EmptyStream, NoStream };

}  // namespace

TEST(PageIdentity, TheSamePageStoredOtherwiseIsTheSameAndAnotherIsNot) {
    auto file = cos::CosFile::from_bytes(cos::FileBytes::own(pages_file()));
    ASSERT_TRUE(file);
    const auto leaves = structure::page_leaves(*file, 100);
    ASSERT_EQ(leaves.size(), 11u);
    std::vector<std::optional<page_identity::Identity>> ids;
    for (const auto& leaf : leaves) ids.push_back(page_identity::of(*file, *leaf.dict));
    EXPECT_FALSE(ids[NoStream]);
    EXPECT_EQ(ids[Turned]->rotation, 1);
    EXPECT_EQ(ids[Annotated]->annotations, 1u);  // the reference to no object is no annotation

    struct Case {
        Page want, got;
        Match match;
    };
    const Case cases[] = {
        {Plain, Plain, Match::Same},         {Plain, Compressed, Match::Same}, {Compressed, Plain, Match::Same},
        {Plain, Spaced, Match::Same},        {Plain, Hex, Match::Same},        {Plain, Other, Match::Different},
        {Compressed, Other, Match::Different}, {Plain, Turned, Match::Different}, {Plain, Annotated, Match::Different},
        {Plain, Split, Match::Different},    {Plain, Empty, Match::Different}, {Empty, EmptyStream, Match::Same},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} as {}", static_cast<int>(c.want), static_cast<int>(c.got)));
        EXPECT_EQ(page_identity::compare(*ids[c.want], *ids[c.got]), c.match);
    }
    EXPECT_EQ(page_identity::blank(*ids[Empty]), Match::Same);
    EXPECT_EQ(page_identity::blank(*ids[EmptyStream]), Match::Same);
    EXPECT_EQ(page_identity::blank(*ids[Plain]), Match::Different);
    EXPECT_EQ(page_identity::blank(*ids[Turned]), Match::Different);
}
