// Text search and text runs: matching rules, page-fraction rectangles, context words, regions and limits.

#include "plenk_build_paths.hpp"
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "pdf/lib.hpp"
#include "core/utf8.hpp"
#include "pdf/search.hpp"
#include "page_builder.hpp"
#include "test_util.hpp"

namespace plenk {
namespace {

using testing::PageSpec;
using testing::PdfBuilder;
using testing::TempDir;

struct UseDevPdfium {
    UseDevPdfium() { testing::use_dev_pdfium(); }
} use_dev_pdfium_once;

const std::string kFont = "/Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >>";

std::filesystem::path fixture(const char* name) {
    return std::filesystem::path(PLENK_FIXTURES_DIR) / name;
}

struct MatchCase {
    const char* query;
    bool match_case;
    bool whole_words;
    std::size_t want;
};

class SearchCounts : public ::testing::TestWithParam<MatchCase> {};

TEST_P(SearchCounts, FindsWhatTheSwitchesAllow) {
    auto d = Drawing::open(fixture("text.pdf"));
    ASSERT_TRUE(d) << d.error().message();
    auto c = GetParam();
    auto hits = d->search_page(1, c.query, c.match_case, c.whole_words, 500);
    ASSERT_TRUE(hits);
    EXPECT_EQ(hits->size(), c.want);
    for (const auto& h : *hits) {
        EXPECT_EQ(h.page, 1u);
        EXPECT_GT(h.rect.w, 0);
        EXPECT_GT(h.rect.h, 0);
    }
}

// text.pdf: "door" 4, "Door" 2, "DOOR" 2, "doors" 2, "Doors" 1.
INSTANTIATE_TEST_SUITE_P(Door, SearchCounts,
                         ::testing::Values(MatchCase{"door", false, false, 11}, MatchCase{"door", false, true, 8},
                                           MatchCase{"door", true, false, 6}, MatchCase{"door", true, true, 4},
                                           MatchCase{"Door", true, false, 3}, MatchCase{"DOOR", true, true, 2},
                                           MatchCase{"", false, false, 0}, MatchCase{"window", false, false, 0}),
                         [](const auto& param_info) {
                             const auto& c = param_info.param;
                             return fmt::format("{}{}{}_{}", *c.query ? c.query : "empty", c.match_case ? "_case" : "",
                                                c.whole_words ? "_words" : "", param_info.index);
                         });

TEST(SearchTest, LimitKeepsTheFirstHitsInPageOrder) {
    auto d = Drawing::open(fixture("text.pdf"));
    ASSERT_TRUE(d);
    auto all = d->search_page(1, "door", false, false, 500);
    auto some = d->search_page(1, "door", false, false, 3);
    ASSERT_TRUE(all && some);
    ASSERT_EQ(some->size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ((*some)[i].rect, (*all)[i].rect);
    EXPECT_LE((*all)[0].rect.y, (*all)[1].rect.y);
}

TEST(SearchTest, HitRectangleAndContextWordsOnAPlainPage) {
    TempDir tmp;
    PdfBuilder b;
    b.page({.content = "BT /F1 12 Tf 72 700 Td (alpha beta gamma delta door epsilon zeta eta theta iota) Tj ET "
                       "BT /F1 12 Tf 72 600 Td (another    line) Tj ET",
            .resources = kFont});
    b.write(tmp / "t.pdf");
    auto d = Drawing::open(tmp / "t.pdf");
    ASSERT_TRUE(d);
    auto hits = d->search_page(1, "door", true, true, 10);
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits->size(), 1u);
    const auto& h = (*hits)[0];
    // The word sits on the baseline y = 700 of a 792-point page, somewhat right of x = 72.
    EXPECT_GT(h.rect.x, 72.0 / 612);
    EXPECT_LT(h.rect.x + h.rect.w, 0.6);
    EXPECT_NEAR(h.rect.y + h.rect.h, 1 - 700.0 / 792, 0.01);
    EXPECT_NE(h.text.find("delta door epsilon"), std::string::npos) << h.text;
    EXPECT_EQ(h.text.find("another"), std::string::npos) << h.text;
    EXPECT_EQ(h.text.find("  "), std::string::npos) << h.text;
    // About 48 points each side of the 24-point word: the ends of the line stay out.
    EXPECT_EQ(h.text.find("beta"), std::string::npos) << h.text;
    EXPECT_EQ(h.text.find("theta"), std::string::npos) << h.text;
}

TEST(SearchTest, MatchRunningOnToTheNextLineGivesOneHitSpanningBothLines) {
    TempDir tmp;
    PdfBuilder b;
    b.page({.content = "BT /F1 12 Tf 300 700 Td (the wide sliding) Tj ET BT /F1 12 Tf 72 686 Td (door opens) Tj ET",
            .resources = kFont});
    b.write(tmp / "t.pdf");
    auto d = Drawing::open(tmp / "t.pdf");
    ASSERT_TRUE(d);
    auto hits = d->search_page(1, "sliding door", false, false, 10);
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits->size(), 1u);
    const auto& r = (*hits)[0].rect;
    // From "door" at x = 72 on the lower line to the end of "sliding" on the upper one.
    EXPECT_NEAR(r.x, 72.0 / 612, 0.005);
    EXPECT_GT(r.x + r.w, 340.0 / 612);
    EXPECT_LT(r.y, 1 - 700.0 / 792);
    EXPECT_GT(r.y + r.h, 1 - 690.0 / 792);
}

TEST(SearchTest, RotatedAndCroppedPagesGiveDisplayedFractionsAndTheRightContext) {
    TempDir tmp;
    PdfBuilder b;
    const std::string line = "(alpha beta gamma delta door epsilon zeta eta theta) Tj ET";
    // Page 1 is turned a quarter clockwise; its text is set a quarter anticlockwise so it reads across the screen.
    b.page({.width = 600, .height = 800, .content = "BT /F1 12 Tf 0 1 -1 0 300 100 Tm " + line, .resources = kFont,
            .rotate = 90});
    // Page 2 shows only a window far from the origin of its media box.
    b.page({.width = 2000, .height = 2000, .content = "BT /F1 12 Tf 1200 1500 Td " + line + " BT /F1 12 Tf 100 1500 Td "
                                                      "(wrong words here at the origin side) Tj ET",
            .resources = kFont, .crop = "[1100 1300 1800 1700]"});
    b.write(tmp / "t.pdf");
    auto d = Drawing::open(tmp / "t.pdf");
    ASSERT_TRUE(d);

    auto rotated = d->search_page(1, "door", false, true, 10);
    ASSERT_TRUE(rotated);
    ASSERT_EQ(rotated->size(), 1u);
    const auto& r = (*rotated)[0];
    EXPECT_GT(r.rect.w, r.rect.h) << "the word reads across the displayed page";
    // User x = 300 is 300 / 600 of the way down the displayed page, whose width is the user height 800.
    EXPECT_NEAR(r.rect.y + r.rect.h, 0.5, 0.02);
    EXPECT_NE(r.text.find("delta door epsilon"), std::string::npos) << r.text;

    auto cropped = d->search_page(2, "door", false, true, 10);
    ASSERT_TRUE(cropped);
    ASSERT_EQ(cropped->size(), 1u);
    const auto& c = (*cropped)[0];
    EXPECT_NEAR(c.rect.y + c.rect.h, (1700.0 - 1500) / 400, 0.01);
    EXPECT_GT(c.rect.x, 100.0 / 700);
    EXPECT_NE(c.text.find("delta door epsilon"), std::string::npos) << c.text;
    EXPECT_EQ(c.text.find("wrong"), std::string::npos) << c.text;
}

TEST(SearchFixtureTest, RotatedSheetOfTheDrawingSet) {
    auto d = Drawing::open(fixture("drawing-set.pdf"));
    ASSERT_TRUE(d) << d.error().message();
    auto hits = d->search_page(2, "ROTATED", true, true, 10);
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits->size(), 1u);
    // Drawn unrotated at (72, 700) in user space; on the displayed page it runs downwards near the right edge.
    const auto& h = (*hits)[0].rect;
    EXPECT_GT(h.h, h.w);
    EXPECT_GT(h.x, 0.8);
    EXPECT_NEAR(h.y, 72.0 / 612, 0.02);
}

TEST(TextRunsTest, RunsOfThePageAndOfARegion) {
    TempDir tmp;
    PdfBuilder b;
    b.page({.content = "BT /F1 12 Tf 72 700 Td (Top line) Tj ET BT /F1 12 Tf 72 400 Td (Middle line) Tj ET "
                       "BT /F1 12 Tf 400 100 Td (Bottom right) Tj ET BT /F1 12 Tf 72 300 Td (     ) Tj ET",
            .resources = kFont});
    b.write(tmp / "t.pdf");
    auto d = Drawing::open(tmp / "t.pdf");
    ASSERT_TRUE(d);

    auto all = d->text_runs(1, std::nullopt, 100);
    ASSERT_TRUE(all);
    std::vector<std::string> texts;
    for (const auto& r : *all) texts.push_back(r.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"Top line", "Middle line", "Bottom right"}));

    const auto middle = (*all)[1].rect;
    const double cx = middle.x + middle.w / 2, cy = middle.y + middle.h / 2;
    // A region whose edge passes exactly through the run's centre keeps it ...
    auto edge = d->text_runs(1, FracRect{cx, cy, 0.5, 0.1}, 100);
    ASSERT_TRUE(edge);
    ASSERT_EQ(edge->size(), 1u);
    EXPECT_EQ((*edge)[0].text, "Middle line");
    // ... one that overlaps the run but misses its centre drops it.
    auto miss = d->text_runs(1, FracRect{cx + 0.001, middle.y, 0.5, middle.h}, 100);
    ASSERT_TRUE(miss);
    EXPECT_TRUE(miss->empty());

    auto limited = d->text_runs(1, std::nullopt, 2);
    ASSERT_TRUE(limited);
    EXPECT_EQ(limited->size(), 2u);
}

TEST(TextRunsTest, PageWithoutTextGivesNothing) {
    auto d = Drawing::open(fixture("vector.pdf"));
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->text_runs(1, std::nullopt, 100)->empty());
    EXPECT_TRUE(d->search_page(1, "door", false, false, 100)->empty());
}

// The runs of a sheet of 2,000 labels (overlapping, two-line, turned, with runs of blanks), as the one-call-per-run
// reading gave them before the text table replaced it: same runs, same order, same text.
TEST(TextRunsTest, DenseLabelSheetGivesThePinnedRuns) {
    auto d = Drawing::open(fixture("labels.pdf"));
    ASSERT_TRUE(d) << d.error().message();
    auto runs = d->text_runs(1, std::nullopt, 5000);
    ASSERT_TRUE(runs);

    std::ifstream pinned(std::filesystem::path(PLENK_SOURCE_DIR) / "libs/pdf/tests/labels-runs.txt");
    ASSERT_TRUE(pinned);
    std::vector<std::string> want, got;
    for (std::string line; std::getline(pinned, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream in(line);
        std::string x, y, w, h, text;
        in >> x >> y >> w >> h;
        std::getline(in >> std::ws, text);
        want.push_back(fmt::format("{} {} {} {} {}", x, y, w, h, nlohmann::json::parse(text).get<std::string>()));
    }
    for (const auto& r : *runs)
        got.push_back(fmt::format("{:.9g} {:.9g} {:.9g} {:.9g} {}", r.rect.x, r.rect.y, r.rect.w, r.rect.h, r.text));
    ASSERT_GT(want.size(), 2000u);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << "run " << i;
}

// The text table answers every rectangle exactly as PDFium's own reading does: random rectangles large and small,
// each text rectangle, and the cases the rule turns on (touching edges, blanks, line breaks, turned pages).
TEST(BoundedTextTest, AgreesWithPdfiumOnEveryRectangle) {
    for (const auto& [file, page] : {std::pair{"labels.pdf", 0}, std::pair{"drawing-set.pdf", 1},
                                     std::pair{"drawing-set.pdf", 4}, std::pair{"sample-plan.pdf", 0}}) {
        auto d = Drawing::open(fixture(file));
        ASSERT_TRUE(d) << d.error().message();
        const auto& api = d->api();
        auto* loaded = api.call(api.FPDF_LoadPage, d->raw_document(), page);
        ASSERT_NE(loaded, nullptr);
        auto* text = api.call(api.FPDFText_LoadPage, loaded);
        ASSERT_NE(text, nullptr);
        const double pw = api.call(api.FPDF_GetPageWidthF, loaded), ph = api.call(api.FPDF_GetPageHeightF, loaded);

        std::vector<std::array<double, 4>> rects;  // left, top, right, bottom
        const int n = api.call(api.FPDFText_CountChars, text);
        const int count = api.call(api.FPDFText_CountRects, text, 0, n);
        const int step = std::max(1, count / 300);  // PDFium's own answer costs a pass over the page each
        for (int i = 0; i < count; i += step) {
            double l = 0, t = 0, r = 0, b = 0;
            ASSERT_TRUE(api.call(api.FPDFText_GetRect, text, i, &l, &t, &r, &b));
            rects.push_back({l, t, r, b});
            rects.push_back({l - 30, t, r + 30, b});  // the line around it, as search asks
            rects.push_back({r, t, r + 5, b});        // touching its right edge only
        }
        std::mt19937 rng(7);
        std::uniform_real_distribution<double> X(-10, pw + 10), Y(-10, ph + 10), size(0.5, 300);
        for (int i = 0; i < 300; ++i) {
            const double x = X(rng), y = Y(rng);
            rects.push_back({x, y + size(rng) / 4, x + size(rng), y});
        }
        rects.push_back({0, ph, pw, 0});                    // the whole page
        rects.push_back({pw / 2, ph / 2, pw / 2, ph / 2});  // a point

        search::detail::BoundedText table(api, text);
        std::size_t differ = 0, nonempty = 0;
        for (const auto& [l, t, r, b] : rects) {
            const auto want = search::detail::pdfium_bounded_text(api, text, l, t, r, b);
            nonempty += !want.empty();
            if (table(l, t, r, b) != want && ++differ <= 3)
                ADD_FAILURE() << file << " page " << page + 1 << ": rectangle " << l << " " << t << " " << r << " "
                              << b << " reads differently";
        }
        EXPECT_EQ(differ, 0u) << file << " page " << page + 1;
        EXPECT_GE(nonempty, static_cast<std::size_t>(count / step)) << file;
        api.call(api.FPDFText_ClosePage, text);
        api.call(api.FPDF_ClosePage, loaded);
    }
}

// A font whose byte codes from 0x80 give characters beyond Latin-1 through its /ToUnicode map: Chinese characters
// (words of their own in a query), Cyrillic, a dotted capital I and the Kelvin sign (lower case in ASCII), a capital
// sharp s, the fi ligature, a no-break space, the litre sign and y with diaeresis, the last character below U+0100.
std::string mapped_font(PdfBuilder& b, bool astral) {
    std::string pairs = "<80> <4E2D>\n<81> <6587>\n<82> <0130>\n<83> <212A>\n<84> <1E9E>\n<85> <FB01>\n<86> <00A0>\n"
                        "<87> <0416>\n<88> <00C9>\n<89> <03A3>\n<8B> <00FF>\n<8C> <2113>\n<8D> <00E9>\n";
    if (astral) pairs += "<8A> <D835DC00>\n";  // a letter beyond the 16-bit range
    const int lines = static_cast<int>(std::count(pairs.begin(), pairs.end(), '\n'));
    const int cmap = b.add_stream("", "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
                                      "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
                                      "/CMapName /Test-UCS def /CMapType 2 def\n"
                                      "1 begincodespacerange <00> <FF> endcodespacerange\n" +
                                          fmt::format("{} beginbfchar\n{}endbfchar\n", lines, pairs) +
                                          "endcmap CMapName currentdict /CMap defineresource pop end end");
    return fmt::format("/Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica "
                       "/Encoding /WinAnsiEncoding /ToUnicode {} 0 R >> >>",
                       cmap);
}

// Lines of labels on which the rules of the find differ: blanks, line ends, words of their own, case beyond ASCII,
// letters and signs touching a whole word.
std::string tricky_lines(bool astral) {
    const std::vector<std::string> lines = {
        "ROOM 12 ROOM 3999 ROOM12 room 3999 Room  3999 ROOM",
        "3999 D3999 3999A A3999 _3999 3999_ [ROOM] (ROOM) ROOM-3999 ROOM.3999 3999",
        "\\200\\201 ROOM\\200 3999\\201\\201 \\207\\207 ROOM \\200ROOM\\201 \\200 \\201",
        "\\202STANBUL \\203ELVIN \\204TRASSE \\205re stair caf\\215 CAF\\210 \\211\\211 \\213 \\214 x\\2144 \\213 ROOM",
        "ROOM\\2063999 ROOM\\206 3999 ROOM \\206 3999 \\206ROOM\\206 door doors DOOR DOORS",
        "   lead and trail   ", "ROOM", "3999 ROOM 3999", std::string(astral ? "\\212 \\212ROOM ROOM\\212" : "end"),
    };
    std::string c;
    for (std::size_t i = 0; i < lines.size(); ++i)
        c += fmt::format("BT /F1 10 Tf 40 {} Td ({}) Tj ET\n", 740 - 18 * static_cast<int>(i), lines[i]);
    // Two labels set close on one line, and one set over another.
    c += "BT /F1 10 Tf 40 500 Td (ROOM) Tj ET BT /F1 10 Tf 68 500 Td (3999) Tj ET\n";
    c += "BT /F1 10 Tf 40 480 Td (ROOM 39) Tj ET BT /F1 10 Tf 40 480 Td (ROOM 3999) Tj ET\n";
    return c;
}

// The text of a page as the find reads it, in UTF-8.
std::string page_text(const Pdfium& api, fpdf::FPDF_TEXTPAGE text) {
    const int n = api.call(api.FPDFText_CountChars, text);
    std::u16string units(static_cast<std::size_t>(std::max(n, 0)) + 1, u'\0');
    const int got = api.call(api.FPDFText_GetText, text, 0, n, reinterpret_cast<unsigned short*>(units.data()));
    units.resize(static_cast<std::size_t>(std::max(got - 1, 0)));
    return detail::utf16_to_utf8(units);
}

// PDFium's own find with whole words never ends for " T" on these pages; ours finds the letters standing alone, on a
// page it reads itself and on one whose text it otherwise leaves to PDFium (a letter beyond 16 bits).
TEST(SearchTest, ABlankAndOneLetterAsAWholeWordEnds) {
    TempDir tmp;
    PdfBuilder b;
    const std::string font = mapped_font(b, true);
    b.page({.content = "BT /F1 12 Tf 72 700 Td (the T tea T) Tj ET", .resources = font});
    b.page({.content = "BT /F1 12 Tf 72 700 Td (the T tea T \\212) Tj ET", .resources = font});
    b.write(tmp / "t.pdf");
    auto d = Drawing::open(tmp / "t.pdf");
    ASSERT_TRUE(d);
    for (std::uint32_t page : {1u, 2u}) {
        // Only the two letters standing alone, each with the blank before it; "the" and "tea" are passed over.
        auto hits = d->search_page(page, " T", false, true, 10);
        ASSERT_TRUE(hits);
        ASSERT_EQ(hits->size(), 2u) << "page " << page;
        EXPECT_LT((*hits)[0].rect.x, (*hits)[1].rect.x);
        EXPECT_EQ(d->search_page(page, " t", false, false, 10)->size(), 4u);
    }
}

// PDFium's own find with whole words never ends for a query of blanks and one character (or one that stands
// alone) wherever that character follows a blank inside a longer word.
bool pdfium_never_ends(std::string_view query) {
    const std::u32string q = utf8::decode(query);
    const std::size_t lead = q.find_first_not_of(U' ');
    if (lead == 0 || lead == std::u32string::npos) return false;
    return lead + 1 == q.size() || q[lead + 1] == U' ' || q[lead] >= 0xFF || q[lead + 1] >= 0xFF;
}

// The find over the page's text gives PDFium's own occurrences for every query and switch: fixed queries that the
// rules turn on, and random pieces of the page's own text in random case.
TEST(FindTest, AgreesWithPdfiumOnEveryQuery) {
    TempDir tmp;
    PdfBuilder b;
    const std::string font = mapped_font(b, false);
    b.page({.content = tricky_lines(false), .resources = font});
    b.page({.content = tricky_lines(true), .resources = mapped_font(b, true)});
    b.write(tmp / "t.pdf");

    const std::vector<std::string> fixed = {
        "ROOM", "room", "ROOM 3999", "room 3999", "ROOM  3999", " ROOM", "ROOM ", " ROOM ", " ROOM 3999", "3999 ",
        "  ", " ", "3999", "3999 ROOM", "D0417", "ROOM 12", "中", "中文", "ROOM中", "中 3999", "ROOM 中", "文 ЖЖ", "жж",
        "Ж", "istanbul", "İstanbul", "kelvin", "KELVIN", "ẞtrasse", "ßtrasse", "ﬁre", "fire", "café", "CAFÉ", "σσ",
        "ÿ", "ÿROOM", "ROOMÿ", "ℓ", "x ℓ", "xℓ4", "\u00A0", "ROOM\u00A03999", "room 39", "door", "DOORS", "lead and trail", "a",
        "e 3999", "'-", "x 1", "-3999", "[room]", "_3999", "3999_", "𝐀", "𝐀ROOM", "\xff\xfe", "ROOM\n3999"};
    std::mt19937 rng(13);
    std::size_t compared = 0;
    auto check = [&](const Pdfium& api, fpdf::FPDF_TEXTPAGE text, const std::string& where, bool replays) {
        std::vector<std::string> queries = fixed;
        // Pieces of the page's own text, across blanks and line ends, in random case.
        const std::u32string all = utf8::decode(page_text(api, text));
        ASSERT_FALSE(all.empty()) << where;
        std::uniform_int_distribution<std::size_t> at(0, all.size() - 1), length(1, 14);
        for (int i = 0; i < 40; ++i) {
            std::u32string piece = all.substr(at(rng), length(rng));
            for (char32_t& c : piece) {
                if (rng() % 3 == 0 && c < 0x80) c = static_cast<char32_t>(std::toupper(static_cast<int>(c)));
                if (rng() % 3 == 0 && c < 0x80) c = static_cast<char32_t>(std::tolower(static_cast<int>(c)));
            }
            queries.push_back(utf8::encode(piece));
        }
        for (const std::string& q : queries) {
            for (int flags = 0; flags < 4; ++flags) {
                const bool match_case = flags & 1, whole_words = flags & 2;
                search::detail::Find find(api, text, q, match_case, whole_words);
                if (whole_words && pdfium_never_ends(q)) continue;
                const auto want = search::detail::pdfium_find(api, text, q, match_case, whole_words, 5000);
                std::vector<search::detail::Found> got;
                while (got.size() < 5000) {
                    auto f = find.next();
                    if (!f) break;
                    got.push_back(*f);
                }
                EXPECT_EQ(find.replays(), replays) << where << " " << q;
                EXPECT_EQ(got.size(), want.size()) << where << ": \"" << q << "\" flags " << flags;
                for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
                    if (got[i] == want[i]) continue;
                    ADD_FAILURE() << where << ": \"" << q << "\" flags " << flags << " occurrence " << i << " at "
                                  << got[i].start << "+" << got[i].count << ", PDFium " << want[i].start << "+"
                                  << want[i].count;
                    break;
                }
                compared += want.size();
            }
        }
    };

    {
        auto d = Drawing::open(tmp / "t.pdf");
        ASSERT_TRUE(d) << d.error().message();
        const auto& api = d->api();
        for (int page : {0, 1}) {
            auto* loaded = api.call(api.FPDF_LoadPage, d->raw_document(), page);
            ASSERT_NE(loaded, nullptr);
            auto* text = api.call(api.FPDFText_LoadPage, loaded);
            ASSERT_NE(text, nullptr);
            check(api, text, fmt::format("labels page {}", page + 1), page == 0);
            api.call(api.FPDFText_ClosePage, text);
            api.call(api.FPDF_ClosePage, loaded);
        }
    }
    for (const auto& [file, page] : {std::pair{"labels.pdf", 0}, std::pair{"drawing-set.pdf", 1},
                                     std::pair{"text.pdf", 0}, std::pair{"sample-plan.pdf", 0}}) {
        auto d = Drawing::open(fixture(file));
        ASSERT_TRUE(d) << d.error().message();
        const auto& api = d->api();
        auto* loaded = api.call(api.FPDF_LoadPage, d->raw_document(), page);
        ASSERT_NE(loaded, nullptr);
        auto* text = api.call(api.FPDFText_LoadPage, loaded);
        ASSERT_NE(text, nullptr);
        check(api, text, fmt::format("{} page {}", file, page + 1), true);
        api.call(api.FPDFText_ClosePage, text);
        api.call(api.FPDF_ClosePage, loaded);
    }
    EXPECT_GT(compared, 1000u);
}

}  // namespace
}  // namespace plenk
