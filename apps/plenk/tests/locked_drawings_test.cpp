// Drawings whose pages the PDF engine can't read (they need a password, their encryption or page tree is damaged, or
// the engine reads their encryption otherwise than the most used reader) through every subcommand and the MCP server:
// each refuses the drawing with the reason, status 1, and writes nothing; no command takes such a drawing for one
// without pages. Drawings in the same encryptions that open without a password are read as before, and so are their
// pages by our own reader: a takeoff follows their sheets as any other drawing's.
#include "plenk_build_paths.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "mcp_child.hpp"
#include "other_programs.hpp"
#include "run_plenk.hpp"
#include "takeoffs.hpp"

namespace fs = std::filesystem;
using namespace plenk::test;

namespace {

const std::string kNeedsPassword = "pdfium: the PDF needs a password to open";

struct Unreadable {
    const char* file;  // under fixtures/locked
    std::string refusal;
};

void PrintTo(const Unreadable& u, std::ostream* os) { *os << u.file; }

// Every file under `folder` with its size and a digest of its bytes.
std::map<std::string, std::string> folder_state(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        out[fs::relative(e.path(), folder).string()] =
            e.is_regular_file() ? fmt::format("{} bytes, digest {:x}", fs::file_size(e.path()),
                                              std::hash<std::string>{}(read_file(e.path())))
                                : "(folder)";
    return out;
}

class UnreadableDrawings : public ::testing::TestWithParam<Unreadable> {
protected:
    TempDir dir;
    fs::path pdf, good;

    void SetUp() override {
        pdf = copy_fixture(std::string("locked/") + GetParam().file, dir.path(), "drawing.pdf");
        save_takeoff(pdf, marks_on({1, 2}));
        good = copy_fixture("set-12.pdf", dir.path(), "good.pdf");
        // Not a file written moments ago, which another program may still be writing (looked at again after a
        // while).
        fs::last_write_time(pdf, fs::file_time_type::clock::now() - std::chrono::hours(1));
    }
};

TEST_P(UnreadableDrawings, EveryCommandRefusesThemAndWritesNothing) {
    const std::string d = pdf.string(), g = good.string();
    const std::vector<std::vector<std::string>> commands = {
        {"info", d},
        {"render", d, "--page", "1", "--dpi", "72", "-o", (dir / "page.png").string()},
        {"text", d, "--page", "1"},
        {"search", d, "door"},
        {"layers", d},
        {"export", d, "--pdf-out", (dir / "marked.pdf").string()},
        {"export", d, "--csv", (dir / "rows.csv").string(), "--summary", (dir / "summary.csv").string()},
        {"split", d, "--every", "1", "-o", (dir / "parts").string()},
        {"split", d, "--ranges", "1-2", "-o", (dir / "parts").string()},
        {"split", d, "--bookmarks", "-o", (dir / "parts").string()},
        {"merge", g, d, "-o", (dir / "merged.pdf").string()},
        {"merge", d, g, "-o", (dir / "merged.pdf").string()},
        {"extract", d, "--pages", "1", "-o", (dir / "part.pdf").string()},
        {"delete", d, "--pages", "1"},
        {"rotate", d, "--pages", "1"},
        {"mcp", d},
    };
    const auto before = folder_state(dir.path());
    for (const auto& args : commands) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
        Outcome r = run_plenk(args);
        EXPECT_EQ(r.status, 1) << r.out;
        const auto lines = lines_of(r.err);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "plenk: " + GetParam().refusal);
        EXPECT_EQ(folder_state(dir.path()), before);
    }
}

TEST_P(UnreadableDrawings, TheMcpServerRefusesToOpenThem) {
    McpChild child(PLENK_CLI_PATH, {"mcp"});
    const std::string call =
        nlohmann::json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                       {"params", {{"name", "open_drawing"}, {"arguments", {{"path", pdf.string()}}}}}}
            .dump();
    const auto before = folder_state(dir.path());
    auto line = child.ask(call);
    ASSERT_TRUE(line);
    const auto result = nlohmann::json::parse(*line)["result"];
    EXPECT_EQ(result["isError"], true);
    EXPECT_EQ(result["content"][0]["text"], GetParam().refusal);
    EXPECT_EQ(child.finish(), 0);
    EXPECT_EQ(folder_state(dir.path()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Files, UnreadableDrawings,
    ::testing::Values(
        Unreadable{"password-rc4-40.pdf", kNeedsPassword}, Unreadable{"password-rc4-128.pdf", kNeedsPassword},
        Unreadable{"password-rc4-128-v4.pdf", kNeedsPassword},
        Unreadable{"password-rc4-128-v4-objstm.pdf", kNeedsPassword},
        Unreadable{"password-rc4-40-v4.pdf", kNeedsPassword},
        Unreadable{"password-rc4-40-v4-bits.pdf", kNeedsPassword},
        Unreadable{"password-rc4-128-v4-clear-metadata.pdf", kNeedsPassword},
        Unreadable{"password-rc4-40-v4-linearized.pdf", kNeedsPassword},
        Unreadable{"password-aes-128.pdf", kNeedsPassword}, Unreadable{"password-aes-256.pdf", kNeedsPassword},
        Unreadable{"encryption-lost.pdf", "pdfium: the pages of this PDF can't be read: it is encrypted and its "
                                          "encryption dictionary can't be read"},
        Unreadable{"encrypt-dropped.pdf", kNeedsPassword},
        // Our own reader reads its pages with its key extended as the most used reader extends it; PDFium doesn't.
        Unreadable{"open-rc4-40-v4-extended.pdf",
                   "pdfium: the pages of this PDF can't be read: its encryption can't be read"}),
    [](const auto& param_info) {
        std::string name = param_info.param.file;
        name = name.substr(0, name.find('.'));
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

// The same encryptions with an empty password to open them: the drawing is read, copied and changed as before.
TEST(OpenEncryptedDrawings, AreReadAndChangedAsBefore) {
    for (const char* kind : {"rc4-40", "rc4-128", "rc4-128-v4", "rc4-40-v4", "rc4-40-v4-bits",
                             "rc4-128-v4-clear-metadata", "rc4-40-v4-linearized", "aes-128", "aes-256"}) {
        SCOPED_TRACE(kind);
        TempDir dir;
        const fs::path pdf = copy_fixture(fmt::format("locked/open-{}.pdf", kind), dir.path(), "drawing.pdf");
        save_takeoff(pdf, marks_on({1, 2}));
        Outcome info = run_plenk({"info", pdf.string()});
        ASSERT_EQ(info.status, 0) << info.err;
        EXPECT_NE(info.out.find("drawing.pdf: 6 pages"), std::string::npos) << info.out;
        Outcome part = run_plenk({"extract", pdf.string(), "--pages", "2,1", "-o", (dir / "part.pdf").string()});
        ASSERT_EQ(part.status, 0) << part.err;
        EXPECT_EQ(mark_pages(load_takeoff(dir / "part.pdf")), (std::vector<std::uint32_t>{2, 1}));
        Outcome del = run_plenk({"delete", pdf.string(), "--pages", "1"});
        ASSERT_EQ(del.status, 0) << del.err;
        EXPECT_NE(run_plenk({"info", pdf.string()}).out.find("drawing.pdf: 5 pages"), std::string::npos);
    }
}

// The set of 12 sheets locked with an owner password only, in each encryption qpdf writes (and with every permission
// off), its takeoff saved as ours saves it: its page records say what each sheet shows and is made of, read through
// the encryption. Another program reorders the set and keeps its encryption (sheet 12 first): info and export put
// every count on the page that shows its sheet now and say so, plenk mcp does at its opening, and a page tool
// removes the count of the very sheet it removes.
TEST(OwnerPasswordDrawings, CountsFollowTheirSheetsWhenAnotherProgramReordersTheSet) {
    namespace other = plenk::testing::other;
    using nlohmann::json;
    if (!other::installed("qpdf")) GTEST_SKIP() << "qpdf is not installed";
    const struct {
        const char* what;
        std::string how;
    } locks[] = {
        {"AES-256", "256"},
        {"AES-128", "128 --use-aes=y"},
        {"RC4-128", "128 --use-aes=n"},
        {"RC4-40", "40"},
        {"AES-256, every permission off",
         "256 --print=none --modify=none --extract=n --annotate=n --form=n --assemble=n --accessibility=n"},
    };
    // Where sheet `sheet` is once sheet 12 was put first.
    const auto page_of = [](std::uint32_t sheet) { return sheet == 12 ? 1u : sheet + 1; };
    const std::string moved = "its items were put on the pages that show their sheets now";
    for (const auto& lock : locks) {
        SCOPED_TRACE(lock.what);
        TempDir dir;
        const fs::path pdf = dir / "set.pdf";
        std::string said;
        ASSERT_TRUE(other::owner_locked(lock.how)(fixture("set-12.pdf"), pdf, &said)) << said;
        ASSERT_NO_FATAL_FAILURE(saved_with_looks(pdf, a_mark_per_sheet()));
        ASSERT_TRUE(other::put_over(pdf, other::reorder_keeping("12,1-11"), false, &said)) << said;
        ASSERT_NE(read_file(pdf).find("/Encrypt"), std::string::npos);

        const Outcome info = run_plenk({"info", pdf.string()});
        ASSERT_EQ(info.status, 0) << info.err;
        EXPECT_NE(info.err.find(moved), std::string::npos) << info.err;
        EXPECT_EQ(info.err.find("may belong to other sheets"), std::string::npos) << info.err;

        const fs::path csv = dir / "rows.csv";
        const Outcome exported = run_plenk({"export", pdf.string(), "--csv", csv.string()});
        ASSERT_EQ(exported.status, 0) << exported.err;
        EXPECT_NE(exported.err.find(moved), std::string::npos) << exported.err;
        int rows = 0;
        for (const std::string& line : lines_of(read_file(csv))) {
            const auto sheet_at = line.find(",Sheet ");
            if (sheet_at == std::string::npos) continue;
            ++rows;
            const auto sheet = static_cast<std::uint32_t>(std::stoul(line.substr(sheet_at + 7, 2)));
            EXPECT_EQ(std::stoul(line.substr(0, line.find(','))), page_of(sheet)) << line;
        }
        EXPECT_EQ(rows, 12);

        {
            McpChild server(PLENK_CLI_PATH, {"mcp"});
            const json request = {{"jsonrpc", "2.0"},
                                  {"id", 1},
                                  {"method", "tools/call"},
                                  {"params", {{"name", "open_drawing"}, {"arguments", {{"path", pdf.string()}}}}}};
            const auto line = server.ask(request.dump());
            ASSERT_TRUE(line) << server.err();
            const std::string opened = json::parse(*line)["result"].dump();
            EXPECT_NE(opened.find(moved), std::string::npos) << opened;
            EXPECT_EQ(opened.find("may belong to other sheets"), std::string::npos) << opened;
            EXPECT_EQ(server.finish(), 0) << server.err();
        }

        // Page 2 shows sheet 1 now: its count goes with it, and every other count is on its sheet.
        const Outcome deleted = run_plenk({"delete", pdf.string(), "--pages", "2"});
        ASSERT_EQ(deleted.status, 0) << deleted.err;
        const plenk::TakeoffData after = load_takeoff(pdf);
        ASSERT_EQ(after.marks.size(), 11u);
        for (const plenk::Mark& m : after.marks) {
            const auto sheet = static_cast<std::uint32_t>(std::stoul(m.id.substr(7)));
            EXPECT_NE(sheet, 1u) << m.id;
            EXPECT_EQ(m.page, sheet == 12 ? 1u : sheet) << m.id;
        }
    }
}

}  // namespace
