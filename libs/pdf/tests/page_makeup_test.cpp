// What each page of a drawing is made of (its identity) and what it shows (its print), as our own reader reads them:
// anything a page shows, changed, gives it another identity, while a file stored otherwise keeps every one; and no
// shape of file makes either reading cost more than the file's size allows: what can't be read within that is
// unknown, and the reading answers.
#include "pdf/fingerprint.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "costly_pdfs.hpp"
#include "pdf/lib.hpp"
#include "pdf_builder.hpp"
#include "pdf_test_util.hpp"
#include "test_util.hpp"

namespace plenk::fingerprint {
namespace {

using namespace plenk::testing;
namespace tp = plenk::testpdf;
using namespace std::chrono_literals;

// Three sheets, each drawing an image of its own, text in a font and a square through a graphics state, with a note
// on it. Sheet k's objects are numbered from 10 * k (its page, image, font, graphics state, content and note), each
// number moved on by `shift`; `edit` changes sheet 2's before the file is built; `compressed` stores the image and
// the content Flate-compressed.
struct Sheets {
    std::uint32_t shift = 0;
    bool compressed = false;
    std::function<void(std::vector<tp::Object>&)> edit;
};

std::string sheets(const Sheets& s) {
    std::vector<tp::Object> objects{{1, "<</Type /Catalog/Pages 2 0 R>>"}};
    std::string kids;
    for (std::uint32_t k = 1; k <= 3; ++k) {
        const std::uint32_t n = 10 * k + s.shift;
        kids += fmt::format("{} 0 R ", n);
        std::string pixels(64, '\0');
        for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<char>((i * 7 + k * 31) & 0xFF);
        const std::string content = fmt::format(
            "q 100 0 0 100 50 50 cm /Im Do Q BT /F 12 Tf 72 700 Td (SHEET {}) Tj ET /G gs 10 10 50 50 re f", k);
        const std::string filter = s.compressed ? "/Filter /FlateDecode" : "";
        std::vector<tp::Object> sheet{
            {n, fmt::format("<</Type /Page/Parent 2 0 R/MediaBox [0 0 612 792]/Resources <</XObject <</Im {} 0 R>>"
                            "/Font <</F {} 0 R>>/ExtGState <</G {} 0 R>>>>/Contents {} 0 R/Annots [{} 0 R]>>",
                            n + 1, n + 2, n + 3, n + 4, n + 5)},
            {n + 1, "<</Type /XObject/Subtype /Image/Width 8/Height 8/ColorSpace /DeviceGray/BitsPerComponent 8" + filter +
                        ">>",
             s.compressed ? tp::deflate(pixels) : pixels},
            {n + 2, "<</Type /Font/Subtype /Type1/BaseFont /Helvetica>>"},
            {n + 3, "<</Type /ExtGState/CA 0.5>>"},
            {n + 4, "<<" + filter + ">>", s.compressed ? tp::deflate(content) : content},
            {n + 5, "<</Type /Annot/Subtype /Square/Rect [100 100 150 150]/C [1 0 0]>>"},
        };
        if (k == 2 && s.edit) s.edit(sheet);
        objects.insert(objects.end(), sheet.begin(), sheet.end());
    }
    objects.push_back({2, fmt::format("<</Type /Pages/Kids [{}]/Count 3>>", kids)});
    return tp::build(objects, {.trailer = "/Root 1 0 R"});
}

class PageMakeup : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        use_dev_pdfium();
    }
    pages::Identities identities_of(const std::string& bytes) {
        const fs::path pdf = dir() / fmt::format("sheets-{}.pdf", ++written_);
        tp::write_file(pdf, bytes);
        auto drawing = Drawing::open(pdf);
        EXPECT_TRUE(drawing) << pdf;
        if (!drawing) return {};
        auto ids = identities(*drawing);
        EXPECT_TRUE(ids);
        return ids.value_or(pages::Identities{});
    }

private:
    int written_ = 0;
};

// Sheet 2's object `index` (0 its page, 1 its image, 2 its font, 3 its graphics state, 4 its content, 5 its note)
// with `from` replaced by `to` in its dictionary, or in its data where `data`.
std::function<void(std::vector<tp::Object>&)> replaced(std::size_t index, std::string from, std::string to,
                                                       bool data = false) {
    return [=](std::vector<tp::Object>& sheet) {
        std::string& text = data ? *sheet[index].stream : sheet[index].body;
        const auto at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
    };
}

TEST_F(PageMakeup, AnythingASheetShowsChangedGivesItAnotherIdentityAndOnlyIt) {
    const pages::Identities before = identities_of(sheets({}));
    ASSERT_EQ(before.size(), 3u);
    for (const pages::Identity& id : before) EXPECT_TRUE(id.known());
    EXPECT_NE(before[0].hash, before[1].hash);
    EXPECT_NE(before[1].hash, before[2].hash);
    const struct {
        const char* what;
        std::function<void(std::vector<tp::Object>&)> edit;
    } cases[] = {
        // A pixel of its image, the image stored at the same length.
        {"its image", [](std::vector<tp::Object>& sheet) { (*sheet[1].stream)[20] ^= 0x40; }},
        {"its font", replaced(2, "/Helvetica", "/Courier")},
        {"its graphics state", replaced(3, "/CA 0.5", "/CA 0.25")},
        {"its content", replaced(4, "SHEET 2", "SHEET X", true)},
        {"its media box", replaced(0, "/MediaBox [0 0 612 792]", "/MediaBox [0 0 792 612]")},
        {"its note", replaced(5, "/Rect [100 100 150 150]", "/Rect [100 100 150 160]")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const pages::Identities after = identities_of(sheets({.edit = c.edit}));
        ASSERT_EQ(after.size(), 3u);
        EXPECT_TRUE(after[1].known());
        EXPECT_NE(after[1].hash, before[1].hash);
        EXPECT_EQ(after[0], before[0]);
        EXPECT_EQ(after[2], before[2]);
    }
}

// A page stored otherwise (other object numbers, its small streams compressed, as a rewrite that compresses what it
// found uncompressed stores it) is made of what it was made of.
TEST_F(PageMakeup, ObjectsRenumberedOrSmallStreamsCompressedKeepEveryIdentity) {
    const pages::Identities plain = identities_of(sheets({}));
    ASSERT_EQ(plain.size(), 3u);
    EXPECT_EQ(identities_of(sheets({.shift = 100})), plain);
    EXPECT_EQ(identities_of(sheets({.compressed = true})), plain);
    EXPECT_EQ(identities_of(sheets({.shift = 7, .compressed = true})), plain);
}

// Runs `read` in a child process and gives its exit status; none where it did not end within `limit` (it is killed
// then), so that a reading that never ends fails the test rather than hanging it.
std::optional<int> status_within(std::chrono::seconds limit, const std::function<int()>& read) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(read());
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == child)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return std::nullopt;
        }
        std::this_thread::sleep_for(20ms);
    }
}

// Far above an honest reading of these files (a second or two) on a machine loaded well past its cores, far below
// what reading them path by path, or decoding every stream in full, takes.
constexpr auto kAnswerWithin = 120s;

// What the programs read of a drawing (what each page is made of, the prints of all pages and of the first) answers
// for every costly shape; pages that the reading can't afford are unknown, never waited for.
TEST_F(PageMakeup, EveryReadingOfACostlyFileAnswers) {
    for (const auto& [kind, what, drawn] : tp::costly_kinds()) {
        SCOPED_TRACE(what);
        const fs::path pdf = dir() / "costly.pdf";
        tp::write_file(pdf, tp::costly_pdf(kind));
        const bool nested = kind == tp::Costly::Resources || kind == tp::Costly::Appearance;
        const bool inflating = kind == tp::Costly::Inflating;
        // 0: answered as expected; 1: not opened; 2: a reading gave nothing; 3: a page nested past the limit known;
        // 4: what every page of a file whose streams stand for 6 GB shows known, all of them decoded; 5: the one page
        // read alone not known, though a reading of it affords it; 6: what a page that draws 2^24 forms shows known,
        // all of them read; 7: what a page of that file is made of not known, though its small streams that stand
        // for a thousand times more count as stored.
        const auto status = status_within(kAnswerWithin, [&] {
            auto drawing = Drawing::open(pdf);
            if (!drawing) return 1;
            const auto count = static_cast<std::size_t>(drawing->page_count());
            const auto ids = identities(*drawing);
            const auto all = of(*drawing);
            const std::uint32_t first[] = {1};
            const auto one = of(*drawing, first);
            if (!ids || !all || !one || ids->size() != count || all->size() != count || one->size() != count) return 2;
            if (nested && (*ids)[0].known()) return 3;
            const auto all_known = [](const auto& read) {
                return std::all_of(read.begin(), read.end(), [](const auto& page) { return page.known(); });
            };
            if (inflating && all_known(*all)) return 4;
            if (inflating && !all_known(*ids)) return 7;
            if (inflating && !(*one)[0].known()) return 5;
            if (kind == tp::Costly::Forms && ((*all)[0].known() || (*one)[0].known())) return 6;
            return 0;
        });
        ASSERT_TRUE(status) << "no answer within " << kAnswerWithin.count() << " s";
        EXPECT_EQ(*status, 0);
    }
}

// Small images whose LZW data stands for 64 MB each, eight on each of 16 pages: what every page shows, and what it is
// made of, is read, each image decoded no further than what it declares (a reader draws no more of it), well within
// what a reading of the file may cost.
TEST_F(PageMakeup, ImagesWhoseDataStandsForFarMoreThanTheyDeclareAreReadNoFurther) {
    const fs::path pdf = dir() / "lzw.pdf";
    tp::write_file(pdf, tp::lzw_images(16, 8));
    auto drawing = Drawing::open(pdf);
    ASSERT_TRUE(drawing);
    const auto prints = of(*drawing);
    ASSERT_TRUE(prints);
    ASSERT_EQ(prints->size(), 16u);
    for (const auto& p : *prints) EXPECT_TRUE(p.known());
    const auto ids = identities(*drawing);
    ASSERT_TRUE(ids);
    for (const auto& id : *ids) EXPECT_TRUE(id.known());
}

}  // namespace
}  // namespace plenk::fingerprint
