// Page fingerprints of real files written by qpdf: the same pages rewritten whole give the same fingerprints, and
// pages deleted, moved, turned or copied by another tool are found again by aligning them.
#include "pdf/fingerprint.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pdf/lib.hpp"
#include "pdf_builder.hpp"
#include "pdf_test_util.hpp"
#include "test_util.hpp"

namespace plenk::fingerprint {
namespace {

using namespace plenk::testing;

class Fingerprints : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        use_dev_pdfium();
        if (!have_program("qpdf")) GTEST_SKIP() << "qpdf is not installed";
    }
    // The set of 12 sheets as qpdf writes it with `args` ("{in}" stands for the input file).
    fs::path qpdf(const std::string& name, const std::string& args) {
        const fs::path out = dir() / name;
        std::string cmd = "qpdf " + args;
        for (std::size_t at; (at = cmd.find("{in}")) != std::string::npos;) cmd.replace(at, 4, quote(set()));
        const plenk::testing::Run r = run(cmd + " " + quote(out));
        EXPECT_TRUE(r.status == 0 || r.status == 3) << cmd << ": " << r.out;
        return out;
    }
    fs::path set() const { return fixture("set-12.pdf"); }
    static pages::Prints prints_of(const fs::path& pdf) {
        auto drawing = Drawing::open(pdf);
        EXPECT_TRUE(drawing) << pdf;
        if (!drawing) return {};
        auto prints = of(*drawing);
        EXPECT_TRUE(prints) << pdf;
        // The file read on its own gives the same.
        EXPECT_EQ(of_file(pdf, drawing->page_count()), prints);
        return prints.value_or(pages::Prints{});
    }
};

std::vector<std::uint32_t> targets(const std::vector<pages::Placement>& placed) {
    std::vector<std::uint32_t> out;
    for (const auto& p : placed) out.push_back(p.to);
    return out;
}

TEST_F(Fingerprints, EverySheetIsToldApartAndARecompressedRewriteGivesTheSame) {
    const pages::Prints original = prints_of(set());
    ASSERT_EQ(original.size(), 12u);
    for (std::size_t i = 0; i < original.size(); ++i) {
        EXPECT_TRUE(original[i].known());
        for (std::size_t j = 0; j < i; ++j) EXPECT_NE(original[i].digest, original[j].digest) << i << " " << j;
    }
    // Stored bytes differ (compression, object streams, object numbers); what the pages show does not.
    for (const char* args : {"--recompress-flate --compression-level=1 --object-streams=generate {in}",
                             "--stream-data=uncompress --object-streams=disable {in}",
                             "--empty --pages {in} 1-12 --"}) {
        SCOPED_TRACE(args);
        const fs::path rewritten = qpdf("rewritten.pdf", args);
        EXPECT_NE(read_file(rewritten), read_file(set()));
        EXPECT_EQ(prints_of(rewritten), original);
    }
}

TEST_F(Fingerprints, PagesEditedByAnotherToolAreFoundAgain) {
    const pages::Prints original = prints_of(set());
    struct Case {
        const char* what;
        const char* args;
        std::vector<std::uint32_t> to;  // where each old sheet is now, 0 for gone
        std::vector<std::uint32_t> turns = std::vector<std::uint32_t>(12, 0);
    };
    const Case cases[] = {
        {"sheet 4 deleted", "--empty --pages {in} 1-3,5-12 --", {1, 2, 3, 0, 4, 5, 6, 7, 8, 9, 10, 11}},
        {"sheet 2 moved to the end", "--empty --pages {in} 1,3-12,2 --", {1, 12, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {"sheet 12 moved to the front", "--empty --pages {in} 12,1-11 --", {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 1}},
        {"sheet 3 turned", "--rotate=+90:3 {in}", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
         {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto placed = pages::align(original, prints_of(qpdf("edited.pdf", c.args)));
        EXPECT_EQ(targets(placed), c.to);
        for (std::size_t i = 0; i < placed.size(); ++i) {
            EXPECT_TRUE(placed[i].sure) << i + 1;
            EXPECT_EQ(placed[i].turns, c.turns[i]) << i + 1;
        }
    }
}

TEST_F(Fingerprints, ACopiedSheetIsNotToldApartFromItsCopy) {
    const pages::Prints original = prints_of(set());
    // Sheet 6 twice, the copy before it.
    const pages::Prints now = prints_of(qpdf("copied.pdf", "--empty --pages {in} 1-5,6,6-12 --"));
    ASSERT_EQ(now.size(), 13u);
    EXPECT_EQ(now[5].digest, now[6].digest);
    const auto placed = pages::align(original, now);
    EXPECT_TRUE(placed[5].to == 6 || placed[5].to == 7);
    EXPECT_FALSE(placed[5].sure);
    EXPECT_EQ(placed[6].to, 8u);
    EXPECT_TRUE(placed[6].sure);
}

TEST_F(Fingerprints, StreamsWithIndirectLengthsAndParameterArraysGiveTheSameAfterARewrite) {
    // Page 1's content is stored as written, its length in an object of its own, the data ending with a line break
    // of its own; page 2's is Flate-compressed PNG rows with its parameters in an array.
    namespace tp = plenk::testpdf;
    const std::string own = "0 0 1 rg 10 10 50 50 re f\n";
    std::string predicted = "1 0 0 rg 20 20 30 30 re f\n";
    predicted.resize((predicted.size() + 3) / 4 * 4, ' ');
    std::string rows;
    for (std::size_t r = 0; r < predicted.size(); r += 4) {
        rows += '\x02';  // Up
        for (std::size_t i = 0; i < 4; ++i)
            rows += static_cast<char>(predicted[r + i] - (r >= 4 ? predicted[r + i - 4] : 0));
    }
    const std::string packed = tp::deflate(rows);
    const std::string pdf = tp::build(
        {
            {1, "<</Type /Catalog/Pages 2 0 R>>"},
            {2, "<</Type /Pages/Kids [3 0 R 5 0 R]/Count 2>>"},
            {3, "<</Type /Page/Parent 2 0 R/MediaBox [0 0 200 200]/Contents 4 0 R>>"},
            {4, "<</Length 8 0 R>>\nstream\n" + own + "\nendstream"},
            {5, "<</Type /Page/Parent 2 0 R/MediaBox [0 0 200 200]/Contents 6 0 R>>"},
            {6, "<</Length 9 0 R/Filter [/FlateDecode]/DecodeParms [<</Predictor 12/Columns 4>>]>>\nstream\n" +
                    packed + "\nendstream"},
            {8, std::to_string(own.size())},
            {9, std::to_string(packed.size())},
        },
        {.trailer = "/Root 1 0 R"});
    const fs::path src = dir() / "indirect.pdf";
    tp::write_file(src, pdf);
    const pages::Prints original = prints_of(src);
    ASSERT_EQ(original.size(), 2u);
    ASSERT_TRUE(original[0].known() && original[1].known());
    for (const char* args : {"", "--stream-data=uncompress", "--object-streams=generate --recompress-flate"}) {
        SCOPED_TRACE(args);
        const fs::path out = dir() / "rewritten.pdf";
        const plenk::testing::Run r = run(fmt::format("qpdf {} {} {}", args, quote(src), quote(out)));
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(prints_of(out), original);
    }
}

}  // namespace
}  // namespace plenk::fingerprint
