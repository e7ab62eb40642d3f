// Hostile drawings (generated into fixtures/hostile) through every subcommand that reads a drawing, each as a child
// process under an address-space limit and a time limit: the program either succeeds or fails with a "plenk: " line
// and status 1; it never dies of a signal, never runs out of memory and never hangs.
#include "plenk_build_paths.hpp"
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "../../../libs/pdf/tests/costly_pdfs.hpp"
#include "mcp_child.hpp"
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
        Hostile{"content-bomb-encrypted.pdf",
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

// A set of `pages` plain sheets ("SHEET k"): the version of a costly drawing that its takeoff was written for.
std::string plain_sheets(int pages) {
    namespace tp = plenk::testpdf;
    std::vector<tp::Object> objects{{1, "<</Type /Catalog/Pages 2 0 R>>"},
                                    {3, "<</Type /Font/Subtype /Type1/BaseFont /Helvetica>>"}};
    std::string kids;
    for (int p = 1; p <= pages; ++p) {
        const auto num = static_cast<std::uint32_t>(10 + 2 * p);
        kids += fmt::format("{} 0 R ", num);
        objects.push_back({num, fmt::format("<</Type /Page/Parent 2 0 R/MediaBox [0 0 612 792]/Resources <</Font <</F1 "
                                            "3 0 R>>>>/Contents {} 0 R>>",
                                            num + 1)});
        objects.push_back({num + 1, "<<>>", fmt::format("BT /F1 24 Tf 72 720 Td (SHEET {}) Tj ET", p)});
    }
    objects.push_back({2, fmt::format("<</Type /Pages/Kids [{}]/Count {}>>", kids, pages)});
    return tp::build(objects, {.trailer = "/Root 1 0 R"});
}

// Far above an honest run on these drawings (a second or two) on a machine loaded well past its cores, far below
// what reading their pages path by path, or decoding every stream in full, takes.
constexpr int kAnswerWithin = 120;

// Costly drawings (shaped to make a reader of what pages are made of, or of what they show, walk or decode far more
// than they hold) beside a takeoff written for another version of them, whose page records say what each page
// showed: the commands that tell the takeoff's pages by reading them (info, export, a page tool) answer, and so does
// plenk mcp, opening the drawing and answering the next calls (a view of the first page, refused where its forms
// unpack past the bound, and a view of the second), and it ends once its input does.
TEST(CostlyDrawing, EveryCommandAndTheServerAnswerBesideATakeoffWrittenForAnotherVersion) {
    namespace tp = plenk::testpdf;
    using nlohmann::json;
    for (const auto& [kind, what, drawn] : tp::costly_kinds()) {
        SCOPED_TRACE(what);
        TempDir dir;
        const fs::path pdf = dir / "costly.pdf";
        const std::string costly = tp::costly_pdf(kind);
        write_file(pdf, plain_sheets(kind == tp::Costly::Inflating ? 64 : 2));
        saved_with_looks(pdf, marks_on({1, 2}));
        write_file(pdf, costly);
        RunOptions options;
        options.time_limit = kAnswerWithin;
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"info", pdf.string()}, {"export", pdf.string(), "--csv", (dir / "m.csv").string()}}) {
            SCOPED_TRACE(args[0]);
            const Outcome r = run_plenk(args, options);
            ASSERT_FALSE(r.timed_out);
            EXPECT_EQ(r.status, 0) << r.err;
        }
        {
            McpChild server(PLENK_CLI_PATH, {"mcp"});
            const auto answer = [&](int id, const std::string& tool, const json& arguments) {
                const json request = {{"jsonrpc", "2.0"},
                                      {"id", id},
                                      {"method", "tools/call"},
                                      {"params", {{"name", tool}, {"arguments", arguments}}}};
                EXPECT_TRUE(server.send(request.dump()));
                const auto line = server.read_line(std::chrono::seconds(kAnswerWithin));
                if (!line) return json();
                return json::parse(*line);
            };
            const json opened = answer(1, "open_drawing", {{"path", pdf.string()}});
            ASSERT_FALSE(opened.is_null()) << "open_drawing: no answer\n" << server.err();
            EXPECT_FALSE(opened["result"].value("isError", true)) << opened.dump();
            const json first = answer(2, "view", {{"page", 1}});
            ASSERT_FALSE(first.is_null()) << "no second answer\n" << server.err();
            if (drawn) {
                EXPECT_FALSE(first["result"].value("isError", true)) << first.dump().substr(0, 2000);
            } else {
                EXPECT_TRUE(first["result"].value("isError", false)) << first.dump().substr(0, 2000);
                EXPECT_NE(first.dump().find(kTooMuch), std::string::npos) << first.dump().substr(0, 2000);
            }
            const json second = answer(3, "view", {{"page", 2}});
            ASSERT_FALSE(second.is_null()) << "no third answer\n" << server.err();
            EXPECT_FALSE(second["result"].value("isError", true)) << second.dump().substr(0, 2000);
            EXPECT_EQ(server.finish_within(std::chrono::seconds(kAnswerWithin)), 0) << server.err();
        }
        // Last, since it changes the drawing.
        const Outcome deleted = run_plenk({"delete", pdf.string(), "--pages", "2"}, options);
        ASSERT_FALSE(deleted.timed_out);
        EXPECT_EQ(deleted.status, 0) << deleted.err;
    }
}

// A page whose forms unpack past the bound, drawn as often as they are drawn (forms that draw forms, each many times,
// also under a note's appearance), is not handed to PDFium, whose reading of it would not end: every command that
// would have PDFium read it says so, and the drawing's other pages, its takeoff and its export are read as ever.
TEST(CostlyDrawing, APageWhoseFormsUnpackPastTheBoundIsRefusedAndTheRestIsRead) {
    namespace tp = plenk::testpdf;
    RunOptions options;
    options.memory_limit = kMemoryLimit;
    options.time_limit = kAnswerWithin;
    for (const auto& [kind, what, drawn] : tp::costly_kinds()) {
        if (drawn) continue;
        SCOPED_TRACE(what);
        TempDir dir;
        const fs::path pdf = dir / "costly.pdf";
        write_file(pdf, tp::costly_pdf(kind));
        save_takeoff(pdf, marks_on({1, 2}));
        // Only drawing the page reads a note's appearance.
        const bool in_appearance = kind == tp::Costly::NoteForms;
        const std::string out = (dir / "page.png").string();
        struct Run {
            std::vector<std::string> args;
            bool refused;
        };
        const std::vector<Run> runs = {
            {{"render", pdf.string(), "--page", "1", "--dpi", "30", "-o", out}, true},
            {{"render", pdf.string(), "--page", "2", "--dpi", "30", "-o", out}, false},
            {{"text", pdf.string(), "--page", "1"}, !in_appearance},
            {{"text", pdf.string(), "--page", "2"}, false},
            {{"info", pdf.string()}, false},
            {{"export", pdf.string(), "--csv", (dir / "m.csv").string()}, false},
        };
        for (const Run& run : runs) {
            SCOPED_TRACE(fmt::format("{} {}", run.args[0], run.args.size() > 3 ? run.args[3] : ""));
            const Outcome r = run_plenk(run.args, options);
            ASSERT_FALSE(r.timed_out);
            if (run.refused) {
                EXPECT_EQ(r.status, 1) << r.err;
                EXPECT_NE(r.err.find("plenk: " + kTooMuch), std::string::npos) << r.err;
            } else {
                EXPECT_EQ(r.status, 0) << r.err;
            }
        }
        // A search goes through every page: the one it can't read is named, the others are searched.
        const Outcome searched = run_plenk({"search", pdf.string(), "door"}, options);
        ASSERT_FALSE(searched.timed_out);
        EXPECT_TRUE(searched.status == 0 || searched.status == 1) << searched.err;
        if (!in_appearance) {
            EXPECT_NE(searched.err.find("page 1"), std::string::npos) << searched.err;
        }
    }
}

TEST(HostileDrawing, AFullStandardOutputIsAnErrorNotAPanic) {
    RunOptions options;
    options.stdout_file = "/dev/full";
    Outcome r = run_plenk({"info", fixture("drawing-set.pdf").string()}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "plenk: failed printing to stdout: No space left on device (os error 28)\n");
}

}  // namespace
