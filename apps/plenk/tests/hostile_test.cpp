// Hostile drawings (generated into fixtures/hostile) through every subcommand that reads a drawing, each as a child
// process under an address-space limit and a time limit: the program either succeeds or fails with a "plenk: " line
// and status 1; it never dies of a signal, never runs out of memory and never hangs.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "run_plenk.hpp"
#include "takeoffs.hpp"

namespace fs = std::filesystem;
using namespace plenk::test;

namespace {

// A sanitizer build reserves terabytes of address space for its shadow memory: there the limit would only stop the
// program from starting, and the sanitizer's own checks stand in for it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::optional<std::uint64_t> kMemoryLimit;
#else
constexpr std::optional<std::uint64_t> kMemoryLimit = 1536ull << 20;
#endif
// Only catches a hang: far above an honest run on a machine loaded well past its cores (an export of the
// largest of these drawings took over 120 s beside 8 busy loops).
constexpr int kTimeLimit = 600;

struct Hostile {
    const char* file;
    // Subcommands that must fail, with a part of the message they fail with.
    std::vector<std::pair<std::string, std::string>> failures;
};

void PrintTo(const Hostile& h, std::ostream* os) { *os << h.file; }

class HostileDrawings : public ::testing::TestWithParam<Hostile> {
protected:
    TempDir dir;
};

TEST_P(HostileDrawings, ReadCommandsSucceedOrFailWithAMessage) {
    const Hostile& h = GetParam();
    const auto pdf = copy_fixture(std::string("hostile/") + h.file, dir.path(), "drawing.pdf");
    save_takeoff(pdf, marks_on({1, 2}));
    const std::vector<std::vector<std::string>> commands = {
        {"info"},
        {"render", "--page", "1", "--dpi", "72", "-o", (dir / "page.png").string()},
        {"text", "--page", "1"},
        {"search", "door"},
        {"layers"},
        {"export", "--pdf-out", (dir / "marked.pdf").string()},
        {"split", "--bookmarks", "-o", (dir / "by-bookmark").string()},
        {"split", "--every", "1", "-o", (dir / "every-page").string()},
        // Last, since it changes the drawing.
        {"rotate", "--pages", "1"},
    };
    RunOptions options;
    options.memory_limit = kMemoryLimit;
    options.time_limit = kTimeLimit;
    for (auto args : commands) {
        // Named by the subcommand, and split by its mode too.
        const std::string name = args[0] == "split" ? args[0] + " " + args[1] : args[0];
        args.insert(args.begin() + 1, pdf.string());
        SCOPED_TRACE(name);
        Outcome r = run_plenk(args, options);
        ASSERT_FALSE(r.timed_out);
        ASSERT_TRUE(r.status == 0 || r.status == 1) << "status " << r.status << "\n" << r.err;
        EXPECT_EQ(r.err.find("pdfium: pdfium:"), std::string::npos) << r.err;  // a message says its source once
        auto expected = std::find_if(h.failures.begin(), h.failures.end(), [&](auto& f) { return f.first == name; });
        if (expected != h.failures.end()) {
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find("plenk: "), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(expected->second), std::string::npos) << r.err;
        } else if (r.status == 1) {
            auto lines = lines_of(r.err);
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back().rfind("plenk: ", 0), 0u) << r.err;
        }
    }
}

const std::string kTooMuch = "page 1 has too much content to read (over 256 MB unpacked)";
const std::string kXref = "the cross-reference lists over 1000000 objects, more than a file of";
const std::vector<std::pair<std::string, std::string>> kXrefEverywhere = {
    {"info", kXref},   {"render", kXref},         {"text", kXref},           {"search", kXref}, {"layers", kXref},
    {"export", kXref}, {"split --bookmarks", kXref}, {"split --every", kXref}, {"rotate", kXref}};

INSTANTIATE_TEST_SUITE_P(
    Files, HostileDrawings,
    ::testing::Values(
        Hostile{"label-loop.pdf", {}}, Hostile{"label-loop-shifted.pdf", {}},
        Hostile{"kids-catalog.pdf", {{"export", "the page tree of this PDF holds objects that are not pages"}}},
        Hostile{"page-tree-loop.pdf", {{"split --bookmarks", "this PDF has no bookmarks to split by"}}},
        Hostile{"content-bomb.pdf",
                {{"render", kTooMuch}, {"text", kTooMuch}, {"search", kTooMuch}, {"rotate", kTooMuch}}},
        Hostile{"content-bomb-shifted.pdf",
                {{"render", kTooMuch}, {"text", kTooMuch}, {"search", kTooMuch}, {"rotate", kTooMuch}}},
        Hostile{"content-bomb-unparsable.pdf",
                {{"render", kTooMuch}, {"text", kTooMuch}, {"search", kTooMuch}, {"rotate", kTooMuch}}},
        Hostile{"content-bomb-cut.pdf",
                {{"render", kTooMuch}, {"text", kTooMuch}, {"search", kTooMuch}, {"rotate", kTooMuch}}},
        Hostile{"xref-bomb.pdf", kXrefEverywhere}, Hostile{"xref-bomb-wide.pdf", kXrefEverywhere},
        Hostile{"page-self-loop.pdf", {{"search", "page 3 could not be searched"}}},
        Hostile{"outline-loop.pdf", {}}, Hostile{"many-layers.pdf", {}}),
    [](const auto& param_info) {
        std::string name = param_info.param.file;
        name = name.substr(0, name.find('.'));
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

TEST(HostileDrawing, InfoReadsPageLabelsOfALoopingLabelTreeAsNone) {
    for (const char* file : {"hostile/label-loop.pdf", "hostile/label-loop-shifted.pdf"}) {
        Outcome r = run_plenk({"info", fixture(file).string()});
        ASSERT_EQ(r.status, 0) << file << "\n" << r.err;
        EXPECT_NE(r.out.find("1 pages\n  p1      8.5 × 11.0  in  \n"), std::string::npos) << r.out;
    }
}

TEST(HostileDrawing, ALoopingOutlineCountsEachBookmarkOnceAndSplitsIntoThatManyParts) {
    TempDir dir;
    const auto pdf = fixture("hostile/outline-loop.pdf").string();
    Outcome info = run_plenk({"info", pdf});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("bookmarks: 2\n"), std::string::npos) << info.out;
    Outcome split = run_plenk({"split", pdf, "--bookmarks", "-o", (dir / "parts").string()});
    ASSERT_EQ(split.status, 0) << split.err;
    EXPECT_TRUE(fs::exists(dir / "parts" / "A.pdf"));
    EXPECT_TRUE(fs::exists(dir / "parts" / "B.pdf"));
    auto pdfs = std::count_if(fs::directory_iterator(dir / "parts"), fs::directory_iterator(),
                              [](const fs::directory_entry& e) { return e.path().extension() == ".pdf"; });
    EXPECT_EQ(pdfs, 2);
}

TEST(HostileDrawing, FiftyThousandLayersAreListedOnceEach) {
    Outcome r = run_plenk({"layers", fixture("hostile/many-layers.pdf").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 50'000u);
    EXPECT_EQ(lines.front(), "Layer 000001");
    EXPECT_EQ(lines.back(), "Layer 050000");
}

TEST(HostileDrawing, AFullStandardOutputIsAnErrorNotAPanic) {
    RunOptions options;
    options.stdout_file = "/dev/full";
    Outcome r = run_plenk({"info", fixture("drawing-set.pdf").string()}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "plenk: failed printing to stdout: No space left on device (os error 28)\n");
}

}  // namespace
