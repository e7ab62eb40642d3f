// The page tree, label tree and content measures of our own reader.
#include "pdf/structure.hpp"
#include "pdf_builder.hpp"

#include <gtest/gtest.h>

using namespace plenk;
using namespace plenk::structure;
namespace tp = plenk::testpdf;

namespace {

// Every list handed to this must hold object 1 as the catalog, because the trailer written here
// always names 1 0 R as the root. The objects are built into one PDF in memory and parsed from
// those bytes, so no test here needs a file on disk.
cos::CosFile file_of(const std::vector<tp::Object>& objects) {
    auto f = cos::CosFile::from_bytes(cos::FileBytes::own(tp::build(objects, {.trailer = "/Root 1 0 R"})));
    // The message is streamed only when the check fails, so error() isn't asked of a good result.
    EXPECT_TRUE(f) << f.error().text();
    return std::move(*f);
}

}  // namespace

TEST(Structure, ContentCountsStreamsEachTimeAndFormsOnceThroughInheritedResources) {
    // Page 3 inherits its resources from the tree node: form 6 (1,000 bytes unpacked) draws form 7 (500 bytes),
    // which draws form 6 again. The page's content lists stream 4 (2,000 bytes unpacked) twice and stream 5 once.
    const std::string packed2000 = tp::deflate(std::string(2000, ' '));
    // Only stream 4 is packed; 5, 6 and 7 are stored without a filter, so their unpacked size is
    // the length given here. Counting packed bytes for stream 4 would make the total below come
    // out far too small.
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
    // The dictionary is dereferenced in the checks that follow, so the test has to stop here
    // without it.
    ASSERT_TRUE(leaves[0].dict);
    EXPECT_TRUE(leaves[0].real_page);
    // The limit lies far above the total of 5,800, so nothing is cut short: stream 4 twice, stream
    // 5, then forms 6 and 7 once each. The loop from form 7 back to form 6 must neither add
    // another 1,000 nor keep the count from ending.
    EXPECT_EQ(content_size(f, *leaves[0].dict, 1'000'000), 2000u + 2000u + 300u + 1000u + 500u);
    // Counting stops soon after the limit.
    EXPECT_GT(*content_size(f, *leaves[0].dict, 2500), 2500u);
    // 4,300 is the page's own three streams, 2,000 + 2,000 + 300. The limit of 2,500 is passed at
    // 4,000 with the second stream, so one small stream more is tolerated, but form 6 on top of
    // them would give 5,300 and fail.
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
    // Leaves come in the order of the kids: page 3, then the catalog, kept as a leaf though it is
    // no page, then page 5 from inside node 4. Node 4 listing itself and node 6 leading back to
    // the root add none.
    ASSERT_EQ(leaves.size(), 3u);
    EXPECT_EQ(leaves[0].num, 3u);
    EXPECT_TRUE(leaves[0].real_page);
    EXPECT_EQ(leaves[1].num, 1u);
    EXPECT_FALSE(leaves[1].real_page);
    EXPECT_EQ(leaves[2].num, 5u);
    // The second argument caps the number of leaves: two of the three come back.
    EXPECT_EQ(page_leaves(f, 2).size(), 2u);
    EXPECT_EQ(page_tree_is_tree(f), false);

    auto plain = file_of({{1, "<</Type /Catalog/Pages 2 0 R>>"},
                          {2, "<</Type /Pages/Kids [3 0 R]/Count 1>>"},
                          {3, "<</Type /Page/Parent 2 0 R>>"}});
    EXPECT_EQ(page_tree_is_tree(plain), true);
    // This catalog has no /PageLabels at all, which counts as walkable.
    EXPECT_EQ(labels_walkable(plain), true);
}

TEST(Structure, LabelTreesThatLoopOrNestTooDeepAreNotWalkable) {
    // The label tree's root must be object 10, and numbers 1 and 2 are taken by the catalog and an
    // empty page tree. Each case gives only the label nodes.
    auto with_labels = [](std::vector<tp::Object> tree) {
        tree.push_back({1, "<</Type /Catalog/Pages 2 0 R/PageLabels 10 0 R>>"});
        tree.push_back({2, "<</Type /Pages/Kids []/Count 0>>"});
        return file_of(tree);
    };
    EXPECT_EQ(labels_walkable(with_labels({{10, "<</Kids [11 0 R]>>"}, {11, "<</Nums [0 <</S /D>>]>>"}})), true);
    EXPECT_EQ(labels_walkable(with_labels({{10, "<</Kids [11 0 R]>>"}, {11, "<</Kids [10 0 R]>>"}})), false);
    std::vector<tp::Object> deep;
    // A chain of kMaxTreeDepth + 2 nodes with one kid each. The last one names an object that
    // isn't in the file, so the depth limit has to end the walk before that: reaching the gap
    // would give "unknown", as in the last case, and not false.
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
    // Object 9 is the form and 10 the field it names by default; numbers 1, 2 and 9 are taken. A
    // case passes its own form only to change the /Fields list itself.
    auto with_fields = [](std::vector<tp::Object> fields, const std::string& form = "<</Fields [10 0 R]>>") {
        fields.push_back({1, "<</Type /Catalog/Pages 2 0 R/AcroForm 9 0 R>>"});
        fields.push_back({2, "<</Type /Pages/Kids []/Count 0>>"});
        fields.push_back({9, form});
        return file_of(fields);
    };
    const std::string leaf = "<</FT /Tx/T (a)/Rect [0 0 1 1]/Subtype /Widget>>";
    std::vector<tp::Object> shared;
    // Thirty levels, objects 10 to 39, each naming the next one twice, give 2^30 (over a billion)
    // paths to the leaf from just 31 objects. Counting distinct objects would miss this; the paths
    // have to be counted.
    for (std::uint32_t n = 10; n < 40; ++n) shared.push_back({n, fmt::format("<</Kids [{0} 0 R {0} 0 R]>>", n + 1)});
    shared.push_back({40, leaf});
    EXPECT_EQ(fields_walkable(with_fields(shared)), false);
    // With two kids on each side of the loop the paths double at every level, unlike the loop
    // through single kids further down, which stays one path and is accepted.
    EXPECT_EQ(fields_walkable(with_fields({{10, "<</Kids [11 0 R 11 0 R]>>"}, {11, "<</Kids [10 0 R 10 0 R]>>"}})),
              false);
    EXPECT_EQ(fields_walkable(with_fields({{10, "<</Kids [11 0 R 10 0 R]>>"}, {11, leaf}})), true);
    EXPECT_EQ(fields_walkable(with_fields({{10, "<</Kids [11 0 R 12 0 R]>>"}, {11, leaf}, {12, leaf}})), true);
    // Sharing alone is no reason to refuse: one shared level makes only two paths.
    EXPECT_EQ(fields_walkable(with_fields({{10, "<</Kids [11 0 R 11 0 R]>>"}, {11, leaf}})), true);
    EXPECT_EQ(fields_walkable(with_fields({{10, leaf}}, "<</Fields [10 0 R 10 0 R]>>")), true);
    EXPECT_EQ(fields_walkable(with_fields({{10, "<</Kids [11 0 R]>>"}, {11, "<</Kids [10 0 R]>>"}})), true);
    EXPECT_EQ(fields_walkable(file_of({{1, "<</Type /Catalog/Pages 2 0 R>>"}, {2, "<</Type /Pages/Kids []/Count 0>>"}})),
              true);
    // An unreadable field gives true here, where an unreadable label node gives no answer.
    EXPECT_EQ(fields_walkable(with_fields({{10, "<</Kids [11 0 R]>>"}, {11, ")"}})), true);
}

TEST(Structure, ImagesArePricedByWhatTheyDecodeTo) {
    // Width x height x colour components x bits per component, each image object once, wherever the page draws it
    // from; the resources of a whole set may offer far more than one page draws.
    auto image = [](std::uint32_t w, std::uint32_t h, const std::string& rest) {
        // The data is a single byte, so the price can come only from the dictionary. Number 0 is a
        // placeholder that numbered() replaces; a case must not use the object without it.
        return tp::Object{0, fmt::format("<</Type /XObject/Subtype /Image/Width {}/Height {}{}>>", w, h, rest), "x"};
    };
    auto numbered = [](tp::Object o, std::uint32_t num) {
        o.num = num;
        return o;
    };
    auto form = [](const std::string& resources, const std::string& content) {
        return tp::Object{0, "<</Type /XObject/Subtype /Form/BBox [0 0 1 1]/Resources " + resources + ">>", content};
    };
    // Each case supplies what one page needs besides objects 1 to 4, which the loop below adds, so
    // its own objects must use other numbers.
    struct Case {
        const char* name;
        std::string resources;
        std::string content;
        std::vector<tp::Object> objects;
        std::uint64_t size;  // 0: beyond the bound
        // Pasted into the page's dictionary right after the resources, so it must be whole key and
        // value pairs, such as the /Annots entry of the case with an annotation.
        std::string page_extra = "";
    };
    const std::string rgb = "/ColorSpace /DeviceRGB/BitsPerComponent 8";
    // Sizes are in bytes: 1000 x 2000 pixels x 3 components x 8 bits is 6,000,000, and a stencil
    // mask of the same size at 1 bit a pixel is 250,000. An Indexed image has one component
    // whatever its base space, hence 1,000,000 for 1000 x 1000, while CMYK at 16 bits takes 4 x 2
    // bytes a pixel, 8,000,000.
    const Case cases[] = {
        {"drawn twice, counted once", "<</XObject <</Im 10 0 R>>>>", "/Im Do /Im Do", {numbered(image(1000, 2000, rgb), 10)},
         6'000'000},
        {"with a soft mask and a stencil mask",
         "<</XObject <</Im 10 0 R>>>>",
         "/Im Do",
         {numbered(image(1000, 2000, rgb + "/SMask 11 0 R/Mask 12 0 R"), 10),
          numbered(image(1000, 2000, "/ColorSpace /DeviceGray/BitsPerComponent 8"), 11),
          numbered(image(1000, 2000, "/ImageMask true"), 12)},
         6'000'000 + 2'000'000 + 250'000},
        {"colour spaces by their components",
         "<</XObject <</A 10 0 R/B 11 0 R/C 12 0 R>>>>",
         "/A Do /B Do /C Do",
         {numbered(image(1000, 1000, "/ColorSpace [/ICCBased 13 0 R]/BitsPerComponent 8"), 10),
          numbered(image(1000, 1000, "/ColorSpace [/Indexed /DeviceRGB 1 <000000FFFFFF>]/BitsPerComponent 8"), 11),
          numbered(image(1000, 1000, "/ColorSpace /DeviceCMYK/BitsPerComponent 16"), 12),
          {13, "<</N 4>>", "icc"}},
         4'000'000 + 1'000'000 + 8'000'000},
        {"DeviceN with as many colorants as it names, beyond the format's 32",
         "<</XObject <</Im 10 0 R>>>>",
         "/Im Do",
         {numbered(image(1000, 10,
                         [] {
                             std::string names;
                             // 100 colorants at 8 bits make 1000 x 10 x 100 = 1,000,000 bytes;
                             // stopping at 32 would give 320,000.
                             for (int i = 0; i < 100; ++i) names += fmt::format("/c{} ", i);
                             return "/ColorSpace [/DeviceN [" + names + "] /DeviceGray 12 0 R]/BitsPerComponent 8";
                         }()),
                   10),
          {12, "<</FunctionType 2/Domain [0 1]/N 1>>", {}}},
         1'000'000},
        {"inline images, abbreviated and with a named colour space",
         "<</ColorSpace <</CS0 [/ICCBased 13 0 R]>>>>",
         "BI /W 300 /H 200 /CS /RGB /BPC 8 ID xyz EI\nBI /Width 100 /Height 100 /ColorSpace /CS0 /BPC 8 ID abc EI",
         {{13, "<</N 4>>", "icc"}},
         180'000 + 40'000},
        {"through a form, a tiling pattern, a Type 3 glyph, a soft mask and an annotation",
         "<</XObject <</F 20 0 R>>/Pattern <</P 21 0 R>>/Font <</T 22 0 R>>/ExtGState <</G 24 0 R>>>>",
         "/F Do /Pattern cs /P scn 0 0 1 1 re f BT /T 1 Tf (a) Tj ET /G gs",
         {numbered(form("<</XObject <</A 10 0 R>>>>", "/A Do"), 20),
          {21, "<</PatternType 1/PaintType 1/TilingType 1/BBox [0 0 1 1]/XStep 1/YStep 1"
               "/Resources <</XObject <</B 11 0 R>>>>>>", "/B Do"},
          {22, "<</Type /Font/Subtype /Type3/FontBBox [0 0 1 1]/FontMatrix [1 0 0 1 0 0]/CharProcs <</a 23 0 R>>"
               "/Encoding <</Differences [97 /a]>>/FirstChar 97/LastChar 97/Widths [1]"
               "/Resources <</XObject <</C 12 0 R>>>>>>", {}},
          {23, "<<>>", "1 0 d0 /C Do"},
          {24, "<</SMask <</S /Luminosity/G 25 0 R>>>>", {}},
          numbered(form("<</XObject <</D 13 0 R>>>>", "/D Do"), 25),
          numbered(form("<</XObject <</E 14 0 R>>>>", "/E Do"), 26),
          {27, "<</Type /Annot/Subtype /Square/Rect [0 0 1 1]/AP <</N 26 0 R>>>>", {}},
          numbered(image(100, 100, "/ColorSpace /DeviceGray/BitsPerComponent 8"), 10),
          numbered(image(200, 100, "/ColorSpace /DeviceGray/BitsPerComponent 8"), 11),
          numbered(image(300, 100, "/ColorSpace /DeviceGray/BitsPerComponent 8"), 12),
          numbered(image(400, 100, "/ColorSpace /DeviceGray/BitsPerComponent 8"), 13),
          numbered(image(500, 100, "/ColorSpace /DeviceGray/BitsPerComponent 8"), 14)},
         10'000 + 20'000 + 30'000 + 40'000 + 50'000,
         "/Annots [27 0 R]"},
        {"resources that offer far more than is drawn",
         "<</XObject <</Small 10 0 R/Big1 11 0 R/Big2 12 0 R>>>>",
         "q /Small Do Q",
         {numbered(image(100, 100, rgb), 10), numbered(image(40000, 40000, rgb), 11),
          numbered(image(40000, 40000, rgb), 12)},
         30'000},
        {"a JBIG2 image of 100,000 x 100,000 pixels",
         "<</XObject <</Im 10 0 R>>>>",
         "/Im Do",
         {numbered(image(100000, 100000, "/ColorSpace /DeviceGray/BitsPerComponent 1/Filter /JBIG2Decode"), 10)},
         0},
        {"an inline image as large", "<<>>", "BI /W 100000 /H 100000 /CS /G /BPC 1 ID x EI", {}, 0},
        // Content stored without filters is looked through a megabyte at a time: an inline image is found past the
        // first megabyte and where its "BI" straddles two of those windows.
        {"an inline image as large after a megabyte of operators", "<<>>",
         [] {
             std::string lines;
             // Each line is 14 bytes, so 80,000 of them are 1,120,000 bytes, just past the first
             // 1,048,576.
             for (int i = 0; i < 80000; ++i) lines += "0 0 m 1 1 l S\n";
             return lines + "BI /W 100000 /H 100000 /CS /G /BPC 1 ID x EI";
         }(),
         {}, 0},
        {"an inline image whose BI straddles a megabyte", "<<>>",
         std::string((1u << 20) - 1, ' ') + "BI /W 300 /H 200 /CS /RGB /BPC 8 ID xyz EI", {}, 180'000},
        {"a large image drawn after a long run of operators",
         "<</XObject <</Small 10 0 R/Big 11 0 R>>>>",
         [] {
             std::string lines;
             // 840,000 bytes of operators come before the two drawings. The big image alone is
             // 40000 x 40000 x 3 = 4,800,000,000 bytes, more than 32 bits can hold, so the sum
             // needs a 64-bit type.
             for (int i = 0; i < 60000; ++i) lines += "0 0 m 1 1 l S\n";
             return lines + "/Small Do /Big Do";
         }(),
         {numbered(image(100, 100, rgb), 10), numbered(image(40000, 40000, rgb), 11)},
         0},
        {"a form drawing itself", "<</XObject <</F 20 0 R>>>>", "/F Do",
         {numbered(form("<</XObject <</F 20 0 R/A 10 0 R>>>>", "/A Do /F Do"), 20),
          numbered(image(100, 100, rgb), 10)},
         30'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, since the cases are const and the four objects of the page around them are added
        // to it.
        std::vector<tp::Object> objects = c.objects;
        objects.push_back({1, "<</Type /Catalog/Pages 2 0 R>>"});
        objects.push_back({2, "<</Type /Pages/Kids [3 0 R]/Count 1>>"});
        objects.push_back({3, "<</Type /Page/Parent 2 0 R/MediaBox [0 0 10 10]/Contents 4 0 R/Resources " +
                                  c.resources + c.page_extra + ">>"});
        // Stored without a filter, which the cases about content longer than a megabyte depend on.
        objects.push_back({4, "<<>>", c.content});
        auto f = file_of(objects);
        const auto leaves = page_leaves(f, 1);
        // A failed ASSERT leaves the whole test, so the cases after this one don't run then.
        ASSERT_EQ(leaves.size(), 1u);
        const auto size = image_size(f, *leaves[0].dict, kMaxPageImages, nullptr);
        ASSERT_TRUE(size);
        // Past the bound only the fact that it was passed is checked, not an exact total, so the
        // counting is free to stop early.
        if (c.size == 0) {
            EXPECT_GT(*size, kMaxPageImages);
        } else {
            // In the case with five sources the images differ in size, so one missed path shows by
            // its shortfall: 110,000 instead of 150,000 means the soft mask's form was not
            // followed.
            EXPECT_EQ(*size, c.size);
        }
    }
}
