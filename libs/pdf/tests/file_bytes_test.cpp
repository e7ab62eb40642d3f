// A file's bytes read as they are first asked for: only the parts asked for are read, each once, and every reader
// (ours, PDFium) sees the same bytes; a file changed or shortened by another program after opening is never a crash.
#include "plenk_build_paths.hpp"
#include "pdf/cos.hpp"
#include "pdf/input.hpp"
#include "pdf/lib.hpp"
#include "pdf/structure.hpp"
#include "pdf_builder.hpp"
#include "pdf_test_util.hpp"
#include "test_util.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <random>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

using namespace plenk;
using namespace plenk::cos;
namespace fs = std::filesystem;
namespace tp = plenk::testpdf;
using plenk::testing::fixture;
using plenk::testing::read_file;
using plenk::testing::TempDir;
using plenk::testing::write_file;

namespace {

std::string random_bytes(std::size_t n) {
    std::mt19937 rng(7);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
    return s;
}

std::string error_or(const Result<Obj>& r) { return r ? std::string() : r.error().text(); }

// Everything our own reader learns about a file.
struct Seen {
    std::uint64_t xref_entries = 0;
    std::string open_error;
    Dict trailer;
    std::vector<std::pair<Obj, std::string>> objects;  // by number: the value, or the error text
    std::vector<structure::PageLeaf> leaves;
    std::optional<bool> tree, labels;
    std::vector<std::optional<std::uint64_t>> content;
    std::vector<std::uint64_t> referenced;
    std::string update;

    friend bool operator==(const Seen& a, const Seen& b) {
        auto same_leaves = std::ranges::equal(a.leaves, b.leaves, [](const auto& x, const auto& y) {
            return x.num == y.num && x.dict == y.dict && x.real_page == y.real_page;
        });
        return a.xref_entries == b.xref_entries && a.open_error == b.open_error && a.trailer == b.trailer &&
               a.objects == b.objects && same_leaves && a.tree == b.tree && a.labels == b.labels &&
               a.content == b.content && a.referenced == b.referenced && a.update == b.update;
    }
};

// `bytes` gives fresh bytes of the file for each reading, so that no reading finds parts another one read.
Seen read_with(const std::function<std::shared_ptr<const FileBytes>()>& bytes) {
    Seen seen;
    seen.xref_entries = xref_entry_count(*bytes(), 10'000'000);
    auto file = CosFile::from_bytes(bytes(), true);
    if (!file) {
        seen.open_error = file.error().text();
        file = CosFile::rebuilt(bytes());
    }
    seen.trailer = file->trailer();
    const auto size = file->trailer().find("Size") ? file->trailer().find("Size")->as_number().value_or(0) : 0;
    for (std::int64_t n = 0; n < std::min<std::int64_t>(size, 2000); ++n) {
        auto o = file->get(static_cast<std::uint32_t>(n));
        seen.objects.emplace_back(o ? *o : Obj(), error_or(o));
    }
    seen.leaves = structure::page_leaves(*file, 1000);
    seen.tree = structure::page_tree_is_tree(*file);
    seen.labels = structure::labels_walkable(*file);
    for (const auto& leaf : seen.leaves) {
        seen.content.push_back(leaf.dict ? structure::content_size(*file, *leaf.dict, structure::kMaxPageContent)
                                         : std::nullopt);
        seen.referenced.push_back(structure::referenced_stream_size(*file, leaf.num, structure::kMaxPageContent));
    }
    seen.update = incremental_update(*file, {});
    return seen;
}

}  // namespace

TEST(FileBytes, ReadsOnlyThePartsAskedForAndEachOnce) {
    TempDir dir;
    const auto path = dir / "big.bin";
    const std::string content = random_bytes(1 << 20);
    write_file(path, content);
    auto bytes = FileBytes::open(path, 4096);
    ASSERT_TRUE(bytes);
    const FileBytes& b = **bytes;
    EXPECT_EQ(b.size(), content.size());
    EXPECT_EQ(b.bytes_read(), 0u);
    // Copied out for PDFium straight from the file: nothing is kept.
    std::string out(5000, '\0');
    EXPECT_TRUE(b.copy_out(300'000, out));
    EXPECT_EQ(out, std::string_view(content).substr(300'000, 5000));
    EXPECT_EQ(b.bytes_read(), 0u);

    EXPECT_EQ(b.span(100, 200), std::string_view(content).substr(100, 100));
    EXPECT_EQ(b.bytes_read(), 4096u);  // the one block that holds them
    EXPECT_EQ(b.span(150, 5000), std::string_view(content).substr(150, 4850));
    EXPECT_EQ(b.bytes_read(), 8192u);  // only the block not read before
    EXPECT_EQ(b.span(0, 4096), std::string_view(content).substr(0, 4096));
    EXPECT_EQ(b.bytes_read(), 8192u);
    // Parts nobody asked for hold nothing of the file.
    EXPECT_EQ(b.loaded().substr(500'000, 8), std::string(8, '\0'));
    EXPECT_EQ(b.span(content.size() - 10, content.size() + 99), std::string_view(content).substr(content.size() - 10));

    EXPECT_EQ(b.view(), content);
    EXPECT_EQ(b.bytes_read(), content.size());
}

// What was read stays; a part read after the file was written to, shortened or lengthened in place fails and
// reads as zeros (never as bytes of the other version), and the bytes are no longer intact.
TEST(FileBytes, AFileChangedInPlaceAfterOpeningKeepsWhatWasReadAndReadsNothingOfTheNewVersion) {
    TempDir dir;
    const auto path = dir / "a.bin";
    const std::string content = random_bytes(64 << 10);
    for (const std::string& next : {std::string(10'000, 'x'), std::string(content.size(), 'y'), content + "z"}) {
        SCOPED_TRACE(next.size());
        write_file(path, content);
        auto bytes = FileBytes::open(path, 4096);
        ASSERT_TRUE(bytes);
        const FileBytes& b = **bytes;
        const std::string first(b.span(0, 100));
        EXPECT_TRUE(b.intact());

        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        write_file(path, next);  // the same file, truncated and written
        const timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec + 5, st.st_mtim.tv_nsec}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

        EXPECT_EQ(b.span(0, 100), first);
        EXPECT_TRUE(b.intact());
        std::string out(100, '\0');
        EXPECT_TRUE(b.copy_out(0, out));  // kept from before the change
        EXPECT_EQ(out, first);
        EXPECT_FALSE(b.copy_out(20'000, out));
        EXPECT_EQ(out, std::string(100, '\0'));
        EXPECT_FALSE(b.load(8192, 9000));
        EXPECT_FALSE(b.intact());
        EXPECT_EQ(b.size(), content.size());
        EXPECT_EQ(b.span(8192, 12'288), std::string(4096, '\0'));
        EXPECT_EQ(b.span(0, 100), first);
    }
}

// A file replaced by a new one (a rename over its name, as every save does) is read on from the file opened.
TEST(FileBytes, AFileReplacedByANewOneIsReadOnFromTheFileOpened) {
    TempDir dir;
    const auto path = dir / "a.bin";
    const std::string content = random_bytes(64 << 10);
    write_file(path, content);
    auto bytes = FileBytes::open(path, 4096);
    ASSERT_TRUE(bytes);
    EXPECT_EQ((*bytes)->span(0, 100), std::string_view(content).substr(0, 100));
    write_file(dir / "new.bin", std::string(content.size(), 'n'));
    fs::rename(dir / "new.bin", path);
    EXPECT_EQ((*bytes)->view(), content);
    EXPECT_TRUE((*bytes)->intact());
}

TEST(FileBytes, OpeningRefusesWhatIsNoRegularFile) {
    TempDir dir;
    EXPECT_EQ(FileBytes::open(dir / "missing.pdf").error(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(FileBytes::open(dir.path()).error(), std::errc::is_a_directory);
    const auto fifo = dir / "fifo.pdf";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(FileBytes::open(fifo).error(), std::errc::invalid_argument);  // refused at once, not waited on
    auto empty = dir / "empty.pdf";
    write_file(empty, "");
    auto e = FileBytes::open(empty);
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)->size(), 0u);
    EXPECT_EQ((*e)->view(), "");
}

// Read only as far as asked for (to the byte; in small blocks for the largest file), the files give our reader exactly what the whole files give it: every
// byte it looks at is read first.
TEST(FileBytes, OurReaderSeesTheSameAsInTheWholeFile) {
    std::vector<fs::path> files;
    for (const auto& dir : {fs::path(PLENK_FIXTURES_DIR), fs::path(PLENK_FIXTURES_DIR) / "hostile"})
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().extension() == ".pdf") files.push_back(e.path());
    // A stream without a usable Length, an object stream holding the catalog, a hybrid file and a stream cut short.
    TempDir dir;
    const std::vector<std::pair<std::string, std::string>> built{
        {"bad-length.pdf",
         tp::build({{1, "<</Type /Catalog/Pages 2 0 R>>"},
                    {2, "<</Type /Pages/Kids [3 0 R]/Count 1>>"},
                    {3, "<</Type /Page/Parent 2 0 R/Contents 4 0 R>>"},
                    {4, "<</Length 99999>>\nstream\n0 0 m 9 9 l S\nendstream"}},
                   {.trailer = "/Root 1 0 R"})},
        {"packed.pdf", tp::build({{1, "<</Type /Catalog/Pages 2 0 R>>", {}, true},
                                  {2, "<</Type /Pages/Kids [3 0 R]/Count 1>>", {}, true},
                                  {3, "<</Type /Page/Parent 2 0 R/Contents 4 0 R>>", {}, true},
                                  {4, "<<>>", "0 0 1 rg 10 10 50 50 re f", false}},
                                 {.xref_stream = true, .object_stream = true, .png_predictor = true,
                                  .trailer = "/Root 1 0 R"})},
    };
    for (const auto& [name, content] : built) {
        write_file(dir / name, content);
        files.push_back(dir / name);
    }
    ASSERT_GT(files.size(), 25u);
    for (const auto& path : files) {
        SCOPED_TRACE(path.filename().string());
        const Seen whole = read_with([&] { return FileBytes::own(read_file(path)); });
        const Seen lazy = read_with([&] { return *FileBytes::open(path, fs::file_size(path) < (1 << 20) ? 1 : 61); });
        EXPECT_TRUE(lazy == whole);
    }
}

TEST(FileBytes, ReadingTheStructureOfADrawingSetLeavesThePagesContentUnread) {
    // 20 sheets of 100 KB of line work each.
    std::vector<tp::Object> objects{{1, "<</Type /Catalog/Pages 2 0 R>>"}};
    std::string kids;
    for (std::uint32_t i = 0; i < 20; ++i) {
        std::string lines;
        for (int k = 0; lines.size() < 100'000; ++k) lines += fmt::format("{} {} m {} {} l S\n", k % 97, i, k % 89, k);
        objects.push_back({3 + 2 * i, fmt::format("<</Type /Page/Parent 2 0 R/Contents {} 0 R>>", 4 + 2 * i)});
        objects.push_back({4 + 2 * i, "<<>>", lines});
        kids += fmt::format("{} 0 R ", 3 + 2 * i);
    }
    objects.push_back({2, fmt::format("<</Type /Pages/Kids [{}]/Count 20>>", kids)});
    TempDir dir;
    write_file(dir / "set.pdf", tp::build(objects, {.trailer = "/Root 1 0 R"}));

    auto bytes = input::open(dir / "set.pdf");
    ASSERT_TRUE(bytes);
    auto file = CosFile::from_bytes(*bytes);
    ASSERT_TRUE(file);
    EXPECT_EQ(structure::page_leaves(*file, 100).size(), 20u);
    EXPECT_TRUE(structure::labels_walkable(*file).value_or(false));
    EXPECT_LT((*bytes)->bytes_read(), (*bytes)->size() / 4);
    // Measuring a page's content keeps none of it: PDFium reads it again when it loads the page.
    const auto before = (*bytes)->bytes_read();
    EXPECT_GT(structure::content_size(*file, *structure::page_leaves(*file, 100)[7].dict, 1u << 30).value_or(0), 100'000u);
    EXPECT_LT((*bytes)->bytes_read(), before + 50'000);
}

// The object reader steps over white space, comments and string bytes without keeping the file's bytes (a file
// padded with megabytes of zeros is read without holding them), and refuses a token or name longer than any PDF
// has instead of holding it.
TEST(FileBytes, ScansOverLongRunsKeepNothingOfTheFile) {
    const std::size_t n = 3u << 20;
    struct Case {
        const char* what;
        std::string bytes;
        std::string value;  // as written back, or the error
    };
    const std::vector<Case> cases{
        {"zeros", std::string(n, '\0') + "42", "42"},
        {"white space in a dictionary", "<</A" + std::string(n, ' ') + "1>>", "<</A 1>>"},
        {"a comment", "%" + std::string(n, 'x') + "\ntrue", "true"},
        {"a literal string", "(" + std::string(n, '\0') + ")", "<>"},
        {"a hexadecimal string", "<" + std::string(n, ' ') + "41>", "<41>"},
        {"a token", std::string(n, 'a'), "syntax error at byte 0: too long"},
        {"a name", "/" + std::string(n, 'a'), "syntax error at byte 0: too long"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(dir / "long.bin", c.bytes);
        auto bytes = FileBytes::open(dir / "long.bin");
        ASSERT_TRUE(bytes);
        Parser p(**bytes);
        auto o = p.object();
        std::string got;
        if (o) {
            // A string of zeros is written back by its length.
            if (o->as_str() && o->as_str()->bytes == std::string(n, '\0')) o = Obj::str("");
            write_obj(*o, got);
        } else {
            got = o.error().text();
        }
        EXPECT_EQ(got, c.value);
        EXPECT_LT((*bytes)->bytes_read(), 128u << 10);
    }
}

TEST(FileBytes, ReadingThroughAChainedUpdateKeepsNothingOfTheFile) {
    // PDFium reading a drawing with hidden layers reads the file through the chained reader.
    TempDir dir;
    const std::string pdf = tp::heavy_set(5);
    write_file(dir / "set.pdf", pdf);
    auto bytes = FileBytes::open(dir / "set.pdf");
    ASSERT_TRUE(bytes);
    ChainReader reader(*bytes, std::vector<std::uint8_t>{'%', '\n'});
    std::string all;
    std::vector<std::uint8_t> buf(10'000);
    for (std::size_t n; (n = reader.read(buf)) > 0;) all.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(all, pdf + "%\n");
    EXPECT_EQ((*bytes)->bytes_read(), 0u);
}

TEST(FileBytes, ADamagedFileIsRebuiltAndMeasuredWithoutKeepingItsContent) {
    // 20 sheets of 200 KB of compressed and plain line work, lengths given directly, by reference or wrongly, the
    // catalog in an object stream; no cross-reference to read.
    std::vector<tp::Object> objects{{1, "<</Type /Catalog/Pages 2 0 R>>", {}, true}};
    std::string kids;
    for (std::uint32_t i = 0; i < 20; ++i) {
        std::string lines;
        for (int k = 0; lines.size() < 200'000; ++k) lines += fmt::format("{} {} m {} {} l S\n", k % 97, i, k % 89, k);
        const std::uint32_t page = 3 + 3 * i, content = page + 1, length = page + 2;
        objects.push_back({page, fmt::format("<</Type /Page/Parent 2 0 R/MediaBox [0 0 612 792]/Contents {} 0 R>>", content),
                           {}, i % 2 == 0});
        if (i % 3 == 0) {
            objects.push_back({content, "<</Filter /FlateDecode>>", tp::deflate(lines)});
        } else {
            const std::string len = i % 3 == 1 ? fmt::format("{} 0 R", length) : "1";
            objects.push_back({content, fmt::format("<</Length {}>>\nstream\n{}\nendstream", len, lines)});
        }
        objects.push_back({length, std::to_string(lines.size())});
        kids += fmt::format("{} 0 R ", page);
    }
    objects.push_back({2, fmt::format("<</Type /Pages/Kids [{}]/Count 20>>", kids), {}, true});
    std::string pdf = tp::build(objects, {.xref_stream = true, .object_stream = true, .trailer = "/Root 1 0 R"});
    pdf.replace(pdf.rfind("startxref"), 9, "startxrex");
    TempDir dir;
    write_file(dir / "damaged.pdf", pdf);

    auto bytes = FileBytes::open(dir / "damaged.pdf");
    ASSERT_TRUE(bytes);
    ASSERT_FALSE(CosFile::from_bytes(*bytes));
    const CosFile file = CosFile::rebuilt(*bytes);
    const auto leaves = structure::page_leaves(file, 100);
    ASSERT_EQ(leaves.size(), 20u);
    for (std::size_t i = 0; i < leaves.size(); ++i) {
        ASSERT_TRUE(leaves[i].dict);
        EXPECT_GT(structure::content_size(file, *leaves[i].dict, 1u << 30).value_or(0), 200'000u) << i;
        // Read as the bytes of an unparsable page would be (pages kept in the object stream have none).
        EXPECT_EQ(structure::referenced_stream_size(file, leaves[i].num, 1u << 30) > 200'000u, i % 2 == 1) << i;
    }
    // Every byte was looked at; the streams' data was not kept.
    EXPECT_LT((*bytes)->bytes_read(), (*bytes)->size() / 10);
}

TEST(FileBytes, ADrawingWhoseFileIsShortenedWhileOpenAnswersWithoutCrashing) {
    plenk::testing::use_dev_pdfium();
    TempDir dir;
    const auto path = dir / "set.pdf";
    fs::copy_file(fixture("set-501.pdf"), path);
    auto drawing = Drawing::open(path);
    ASSERT_TRUE(drawing);
    ASSERT_EQ(drawing->page_count(), 501);
    ASSERT_TRUE(drawing->render(1, {0, 0, 1, 1}, false, 0, 10));
    fs::resize_file(path, 4000);
    for (std::uint32_t p : {1u, 250u, 501u}) {
        (void)drawing->page_size_pt(p);
        (void)drawing->page_label(p);
        (void)drawing->render(p, {0, 0, 1, 1}, false, 0, 10);
        (void)drawing->text_runs(p, std::nullopt, 10);
    }
    (void)drawing->outline();
    SUCCEED();
}
