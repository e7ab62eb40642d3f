// The page tree, label tree and content measures of our own reader.
#include "pdf/structure.hpp"
#include "pdf_builder.hpp"

#include <gtest/gtest.h>

using namespace plenk;
using namespace plenk::structure;
namespace tp = plenk::testpdf;

namespace {

cos::CosFile file_of(const std::vector<tp::Object>& objects) {
    auto f = cos::CosFile::from_bytes(cos::FileBytes::own(tp::build(objects, {.trailer = "/Root 1 0 R"})));
    EXPECT_TRUE(f) << f.error().text();
    return std::move(*f);
}

}  // namespace

TEST(Structure, ContentCountsStreamsEachTimeAndFormsOnceThroughInheritedResources) {
    // Page 3 inherits its resources from the tree node: form 6 (1,000 bytes unpacked) draws form 7 (500 bytes),
    // which draws form 6 again. The page's content lists stream 4 (2,000 bytes unpacked) twice and stream 5 once.
    const std::string packed2000 = tp::deflate(std::string(2000, ' '));
    auto f = file_of({
        {1, "<</Type /Catalog/Pages 2 0 R>>"},
        {2, "<</Type /Pages/Kids [3 0 R]/Count 1/Resources <</XObject <</A 6 0 R>>>>>>"},
        {3, "<</Type /Page/Parent 2 0 R/MediaBox [0 0 10 10]/Contents [4 0 R 4 0 R 5 0 R]>>"},
        {4, "<</Filter /FlateDecode>>", packed2000},
        {5, "<<>>", std::string(300, ' ')},
        {6, "<</Type /XObject/Subtype /Form/Resources <</XObject <</B 7 0 R>>>>>>", std::string(1000, ' ')},
        {7, "<</Type /XObject/Subtype /Form/Resources <</XObject <</C 6 0 R>>>>>>", std::string(500, ' ')},
    });
    auto leaves = page_leaves(f, 10);
    ASSERT_EQ(leaves.size(), 1u);
    ASSERT_TRUE(leaves[0].dict);
    EXPECT_TRUE(leaves[0].real_page);
    EXPECT_EQ(content_size(f, *leaves[0].dict, 1'000'000), 2000u + 2000u + 300u + 1000u + 500u);
    // Counting stops soon after the limit.
    EXPECT_GT(*content_size(f, *leaves[0].dict, 2500), 2500u);
    EXPECT_LE(*content_size(f, *leaves[0].dict, 2500), 4300u);
}

TEST(Structure, PageTreeLeavesAndTreeShape) {
    // Kids: a page, the catalog, a node listing itself and a page, a node that loops back to the root.
    auto f = file_of({
        {1, "<</Type /Catalog/Pages 2 0 R>>"},
        {2, "<</Type /Pages/Kids [3 0 R 1 0 R 4 0 R 6 0 R]/Count 4>>"},
        {3, "<</Type /Page/Parent 2 0 R>>"},
        {4, "<</Type /Pages/Kids [4 0 R 5 0 R]/Count 1>>"},
        {5, "<</Type /Page/Parent 4 0 R>>"},
        {6, "<</Type /Pages/Kids [2 0 R]/Count 1>>"},
    });
    auto leaves = page_leaves(f, 100);
    ASSERT_EQ(leaves.size(), 3u);
    EXPECT_EQ(leaves[0].num, 3u);
    EXPECT_TRUE(leaves[0].real_page);
    EXPECT_EQ(leaves[1].num, 1u);
    EXPECT_FALSE(leaves[1].real_page);
    EXPECT_EQ(leaves[2].num, 5u);
    EXPECT_EQ(page_leaves(f, 2).size(), 2u);
    EXPECT_EQ(page_tree_is_tree(f), false);

    auto plain = file_of({{1, "<</Type /Catalog/Pages 2 0 R>>"},
                          {2, "<</Type /Pages/Kids [3 0 R]/Count 1>>"},
                          {3, "<</Type /Page/Parent 2 0 R>>"}});
    EXPECT_EQ(page_tree_is_tree(plain), true);
    EXPECT_EQ(labels_walkable(plain), true);
}

TEST(Structure, LabelTreesThatLoopOrNestTooDeepAreNotWalkable) {
    auto with_labels = [](std::vector<tp::Object> tree) {
        tree.push_back({1, "<</Type /Catalog/Pages 2 0 R/PageLabels 10 0 R>>"});
        tree.push_back({2, "<</Type /Pages/Kids []/Count 0>>"});
        return file_of(tree);
    };
    EXPECT_EQ(labels_walkable(with_labels({{10, "<</Kids [11 0 R]>>"}, {11, "<</Nums [0 <</S /D>>]>>"}})), true);
    EXPECT_EQ(labels_walkable(with_labels({{10, "<</Kids [11 0 R]>>"}, {11, "<</Kids [10 0 R]>>"}})), false);
    std::vector<tp::Object> deep;
    for (std::uint32_t n = 10; n < 10 + kMaxTreeDepth + 2; ++n) deep.push_back({n, fmt::format("<</Kids [{} 0 R]>>", n + 1)});
    EXPECT_EQ(labels_walkable(with_labels(deep)), false);
    // A node the cross-reference sends nowhere: unknown, for the repaired reading to decide.
    EXPECT_EQ(labels_walkable(with_labels({{10, "<</Kids [11 0 R]>>"}, {11, ")"}})), std::nullopt);
}

// A form whose fields share their kids level after level (PDFium follows every path, 2^depth of them), or loop
// through fields of two kids each, is not walked; a form whose fields form a tree is, and so is one that names a
// field twice, a field that is its own kid (PDFium skips it), a loop through one kid (PDFium stops at its depth
// limit), a file without a form, and a field that can't be read.
TEST(Structure, FieldTreesWithTooManyPathsAreNotWalkable) {
    auto with_fields = [](std::vector<tp::Object> fields, const std::string& form = "<</Fields [10 0 R]>>") {
        fields.push_back({1, "<</Type /Catalog/Pages 2 0 R/AcroForm 9 0 R>>"});
        fields.push_back({2, "<</Type /Pages/Kids []/Count 0>>"});
        fields.push_back({9, form});
        return file_of(fields);
    };
    const std::string leaf = "<</FT /Tx/T (a)/Rect [0 0 1 1]/Subtype /Widget>>";
    std::vector<tp::Object> shared;
    for (std::uint32_t n = 10; n < 40; ++n) shared.push_back({n, fmt::format("<</Kids [{0} 0 R {0} 0 R]>>", n + 1)});
    shared.push_back({40, leaf});
    EXPECT_EQ(fields_walkable(with_fields(shared)), false);
    EXPECT_EQ(fields_walkable(with_fields({{10, "<</Kids [11 0 R 11 0 R]>>"}, {11, "<</Kids [10 0 R 10 0 R]>>"}})),
              false);
    EXPECT_EQ(fields_walkable(with_fields({{10, "<</Kids [11 0 R 10 0 R]>>"}, {11, leaf}})), true);
    EXPECT_EQ(fields_walkable(with_fields({{10, "<</Kids [11 0 R 12 0 R]>>"}, {11, leaf}, {12, leaf}})), true);
    EXPECT_EQ(fields_walkable(with_fields({{10, "<</Kids [11 0 R 11 0 R]>>"}, {11, leaf}})), true);
    EXPECT_EQ(fields_walkable(with_fields({{10, leaf}}, "<</Fields [10 0 R 10 0 R]>>")), true);
    EXPECT_EQ(fields_walkable(with_fields({{10, "<</Kids [11 0 R]>>"}, {11, "<</Kids [10 0 R]>>"}})), true);
    EXPECT_EQ(fields_walkable(file_of({{1, "<</Type /Catalog/Pages 2 0 R>>"}, {2, "<</Type /Pages/Kids []/Count 0>>"}})),
              true);
    EXPECT_EQ(fields_walkable(with_fields({{10, "<</Kids [11 0 R]>>"}, {11, ")"}})), true);
}
