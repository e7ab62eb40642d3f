#include "core/page_looks.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json_io.hpp"
#include "core/merge.hpp"
#include "core/pages.hpp"

namespace {

using namespace plenk;

pages::Print print_showing(std::vector<std::uint32_t> words, std::vector<std::uint32_t> shapes, std::uint32_t turns = 0,
                           std::uint64_t content = 5) {
    pages::Print p;
    p.digest = {content, 1};
    p.text = {words.empty() ? 0u : words.front(), 3};
    p.words = std::move(words);
    p.shapes = std::move(shapes);
    p.turns = turns;
    return p;
}

TEST(PageLooks, APageThatLooksTheSameHasTheSameLookHoweverItsContentIsWritten) {
    const auto sheet = pages::look_of(print_showing({1, 2, 3}, {7, 8}));
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->size(), 16u);
    // Content written anew (another content digest), same words and shapes: the same look.
    EXPECT_EQ(pages::look_of(print_showing({1, 2, 3}, {7, 8}, 0, 99)), sheet);
    // A word or a shape more, or another turn: another look; a turn keeps what the page shows.
    EXPECT_NE(pages::look_of(print_showing({1, 2, 3, 4}, {7, 8})), sheet);
    EXPECT_NE(pages::look_of(print_showing({1, 2, 3}, {7, 8, 9})), sheet);
    const auto turned = pages::look_of(print_showing({1, 2, 3}, {7, 8}, 1));
    ASSERT_TRUE(turned);
    EXPECT_NE(*turned, *sheet);
    EXPECT_EQ(turned->substr(0, 15), sheet->substr(0, 15));
    EXPECT_EQ(pages::turned_look(*sheet, 1), *turned);
    EXPECT_EQ(pages::turned_look(*turned, 3), *sheet);
    // A page that shows nothing of words or shapes is told by its content; an unreadable one has no look.
    pages::Print blank;
    blank.digest = {4, 4};
    pages::Print other_blank = blank;
    other_blank.digest = {6, 6};
    EXPECT_NE(pages::look_of(blank), pages::look_of(other_blank));
    EXPECT_FALSE(pages::look_of(pages::Print{}));
}

TEST(PageLooks, APageRecordCarriesItsLookOnlyWhenItHasOne) {
    PageInfo plain{.page = 1, .width_px = 1700, .height_px = 2200};
    EXPECT_EQ(*json_io::write(plain), "{\n  \"page\": 1,\n  \"widthPx\": 1700.0,\n  \"heightPx\": 2200.0\n}");
    PageInfo told = plain;
    told.digest = "0123456789abcde0";
    const std::string text = *json_io::write(told);
    EXPECT_EQ(text, "{\n  \"page\": 1,\n  \"widthPx\": 1700.0,\n  \"heightPx\": 2200.0,\n  \"digest\": \"0123456789abcde0\"\n}");
    EXPECT_EQ(*json_io::read<PageInfo>(text), told);
    // A takeoff whose page records say nothing of their looks says nothing; one that does, page by page.
    TakeoffData d;
    d.pages = {plain, PageInfo{.page = 2, .width_px = 1700, .height_px = 2200}};
    EXPECT_FALSE(looks::of_takeoff(d));
    d.pages[1].digest = "ffffffffffffff01";
    const auto read = looks::of_takeoff(d);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, (looks::PageLooks{{std::nullopt, std::nullopt, 1700, 2200}, {"ffffffffffffff01", std::nullopt, 1700, 2200}}));
}

TEST(PageLooks, PageRecordsFollowTheirPagesThroughAnEdit) {
    TakeoffData d;
    for (std::uint32_t p = 1; p <= 4; ++p)
        d.pages.push_back(PageInfo{.page = p, .width_px = 100.0 * p, .height_px = 10, .digest = std::string(15, 'a' + static_cast<char>(p)) + "0"});
    const auto look = [](char c, char turn = '0') { return std::optional<std::string>(std::string(15, c) + turn); };
    // Page 2 deleted, a page inserted before page 4, page 1 turned once.
    std::vector<PageInfo> list = d.pages;
    looks::follow_pages(list, 4, [](std::uint32_t p) -> std::uint32_t { return p == 2 ? 0 : p < 4 ? (p == 1 ? 1 : p - 1) : p; },
                        {1});
    TakeoffData after;
    after.pages = list;
    std::vector<std::optional<std::string>> digests;
    const auto followed = looks::of_takeoff(after);
    ASSERT_TRUE(followed);
    for (const auto& l : *followed) digests.push_back(l.digest);
    EXPECT_EQ(digests, (std::vector<std::optional<std::string>>{look('b', '1'), look('d'), std::nullopt, look('e')}));
    // A page turned a quarter turn is listed at its turned size.
    EXPECT_EQ(list[0].width_px, 10.0);
    EXPECT_EQ(list[0].height_px, 100.0);
    EXPECT_EQ(list[1].width_px, 300.0);
    EXPECT_EQ(list[2].page, 3u);
    // A list that says nothing of its looks stays as it is.
    std::vector<PageInfo> plain = {PageInfo{.page = 1, .width_px = 1, .height_px = 1}};
    looks::follow_pages(plain, 3, [](std::uint32_t p) { return p + 2; });
    EXPECT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0].page, 1u);
}

TEST(PageLooks, PagesArePairedByWhatTheyShowAndOnlySo) {
    const auto l = [](char c) { return looks::PageLook{std::string(15, c) + "0", std::nullopt, 1700, 2200}; };
    // The file's pages A B C C D; now: D C A C and a new page X.
    const looks::PageLooks file{l('a'), l('b'), l('c'), l('c'), l('d')};
    const looks::PageLooks now{l('d'), l('c'), l('a'), l('c'), l('x')};
    const merge::PageMap map = looks::pair(file, now);
    ASSERT_EQ(map.pages.size(), 5u);
    EXPECT_EQ(map.pages[0].to, 3u);
    EXPECT_TRUE(map.pages[0].same);
    EXPECT_EQ(map.pages[1].to, 0u);  // B: not shown now
    EXPECT_FALSE(map.pages[1].gone);
    // Two alike pages, two alike pages now: in order, as a guess.
    EXPECT_EQ(map.pages[2].to, 2u);
    EXPECT_EQ(map.pages[3].to, 4u);
    EXPECT_FALSE(map.pages[2].same);
    EXPECT_EQ(map.pages[4].to, 1u);
    EXPECT_TRUE(looks::describes(file, file));
    EXPECT_FALSE(looks::describes(file, now));
    // A page neither side knows is no evidence either way; another number of pages is.
    looks::PageLooks partly = file;
    partly[1] = looks::PageLook{};
    EXPECT_TRUE(looks::describes(partly, file));
    EXPECT_FALSE(looks::describes(looks::PageLooks(file.begin(), file.end() - 1), file));
}

TEST(PageLooks, PagesThatShareALookButNotASketchAreToldByTheirSketches) {
    // Another writer copied sheet A's look onto sheet C's record: the file's pages A, B, C, two of them with A's
    // look; now the sheets are B, C, A. The shared look says nothing of either page: each goes to its own sheet.
    const auto sheet = [](std::uint32_t n) {
        std::vector<std::uint32_t> words, shapes;
        for (std::uint32_t i = 0; i < 60; ++i) words.push_back(n * 1000 + i * 7 + 1);
        for (std::uint32_t i = 0; i < 20; ++i) shapes.push_back(n * 1000 + 500 + i * 3);
        return print_showing(words, shapes, 0, n);
    };
    const pages::Print a = sheet(1), b = sheet(2), c = sheet(3);
    const auto look = [](const pages::Print& shows, const pages::Print& looks_as) {
        return looks::PageLook{pages::look_of(looks_as), looks::sketch_of(shows), 1700, 2200};
    };
    const merge::PageMap map = looks::pair({look(a, a), look(b, b), look(c, a)}, {look(b, b), look(c, c), look(a, a)});
    ASSERT_EQ(map.pages.size(), 3u);
    EXPECT_EQ(map.pages[0].to, 3u);
    EXPECT_EQ(map.pages[1].to, 1u);
    EXPECT_TRUE(map.pages[1].same);
    EXPECT_EQ(map.pages[2].to, 2u) << "sheet C's records would go to sheet A";
}

// Sheet `n` of a set as a reading of its page gives it: words every sheet shows and one of its own, a look every
// sheet shares but for the cell of its label; `turns`: the page's turn. `alike`: the sheet shows no label of its
// own (a typical floor); `revised`: a revision block laid over it, as over every sheet.
pages::Print sheet_print(std::uint32_t n, std::uint32_t turns = 0, bool alike = false, bool revised = false) {
    pages::Print p;
    const std::uint32_t label = alike ? 0 : n;
    p.digest = {1000 + label, revised ? 2u : 1u};
    p.turns = turns;
    p.words = {7, 100 + label, 9000};
    if (revised) p.words.push_back(9100);
    p.look.assign(pages::kLookCells, 0x21);
    p.look[label % pages::kLookCells] += 0x40 + label;
    if (revised) {
        for (std::size_t k = 1; k < pages::kLookCells; k += 3) p.look[k] += 0x17;
    }
    return p;
}

// One mark on every page of `count`, its id naming the page ("m3"); a scale on every page.
TakeoffData a_mark_per_page(std::uint32_t count) {
    TakeoffData d;
    for (std::uint32_t p = 1; p <= count; ++p) {
        d.marks.push_back(Mark{.id = "m" + std::to_string(p), .page = p, .x = 0.1, .y = 0.2, .w = 0.05, .h = 0.3});
        d.page_scales.push_back(PageScale{.page = p, .p1 = {0.1, 0.01 * p}, .p2 = {0.5, 0.1}, .distance = 10});
    }
    return d;
}

std::vector<PageSize> letters(std::size_t n) { return std::vector<PageSize>(n, PageSize{612, 792}); }

// The takeoff `data` written for pages that showed `file`, opened beside pages that show `now`.
TakeoffData opened(const TakeoffData& data, const looks::PageLooks& file, const looks::PageLooks& now,
                   merge::Report& report) {
    return merge::onto_new_pages(data, looks::pair(file, now, nullptr, nullptr, looks::last_page_held(data)), report);
}

// Page records that say nothing of their page (no look, or one set aside, and no sketch) beside records that do:
// they are no evidence that their sheets went. The PDF is the one the records were made on; every record stays on
// its page, none is dropped.
TEST(PageLooks, APageRecordThatSaysNothingIsNoSheetGone) {
    pages::Prints prints;
    for (std::uint32_t n = 1; n <= 12; ++n) prints.push_back(sheet_print(n));
    const looks::PageLooks now = looks::of_prints(&prints, letters(12));
    const auto nothing = [](const looks::PageLook& l) { return looks::PageLook{{}, {}, l.width_px, l.height_px}; };
    const auto without_sketch = [](looks::PageLook l) {
        l.sketch.reset();
        return l;
    };
    struct Case {
        const char* what;
        looks::PageLooks file;
    };
    std::vector<Case> cases;
    {
        Case c{"page records 13-24 copied from 1-12, the sketches of 1-12 removed", {}};
        for (const auto& l : now) c.file.push_back(without_sketch(l));
        c.file.insert(c.file.end(), now.begin(), now.end());
        cases.push_back(std::move(c));
    }
    {
        Case c{"page record 5 copied onto a 13th, its sketch removed", now};
        c.file.push_back(now[4]);
        c.file[4] = without_sketch(now[4]);
        cases.push_back(std::move(c));
    }
    {
        Case c{"5,000 page records, one of them with sheet 8's look and sketch", {}};
        c.file.assign(5000, nothing(now[0]));
        c.file[3999] = now[7];
        cases.push_back(std::move(c));
    }
    const TakeoffData data = a_mark_per_page(12);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        merge::Report report;
        const TakeoffData onto = opened(data, c.file, now, report);
        EXPECT_TRUE(report.dropped_pages.empty());
        ASSERT_EQ(onto.marks.size(), 12u);
        for (const Mark& m : onto.marks) EXPECT_EQ(m.id, "m" + std::to_string(m.page));
        EXPECT_EQ(onto.page_scales.size(), 12u);
    }
}

// A look that pages showing different things share is set aside, and with it the turn its last digit gives: a
// record on a page whose turn is not known is not turned. Where that page is turned now, whether it was turned since
// cannot be told: the page is named.
TEST(PageLooks, ALookSetAsideTurnsNoRecord) {
    pages::Prints prints;
    for (std::uint32_t n = 1; n <= 6; ++n) prints.push_back(sheet_print(n, n == 3 ? 1 : 0));
    const looks::PageLooks now = looks::of_prints(&prints, letters(6));
    const TakeoffData data = a_mark_per_page(6);
    for (const std::size_t copied : {2u, 0u}) {
        SCOPED_TRACE(fmt::format("the look of page {} on every page record", copied + 1));
        looks::PageLooks file = now;
        for (auto& l : file) l.digest = now[copied].digest;
        merge::Report report;
        const TakeoffData onto = opened(data, file, now, report);
        EXPECT_EQ(onto.marks, data.marks);
        EXPECT_EQ(onto.page_scales, data.page_scales);
        EXPECT_TRUE(report.dropped_pages.empty());
        EXPECT_EQ(report.guessed_pages, std::vector<std::uint32_t>{3});
    }
    // A record without a look of its page at all, the same.
    looks::PageLooks file = now;
    file[2].digest.reset();
    merge::Report report;
    EXPECT_EQ(opened(data, file, now, report).marks, data.marks);
}

// Typical floors that look alike, every sheet revised alike, one floor withdrawn: which floor went cannot be told,
// so none is known gone. Every floor's records stay at their page numbers, named for checking; the sheets that are
// told apart take theirs with them.
TEST(PageLooks, FloorsThatCannotBeToldKeepEveryRecordAtItsNumber) {
    pages::Prints was, is;
    for (std::uint32_t n = 1; n <= 8; ++n) {
        was.push_back(sheet_print(n, 0, n <= 6));
        if (n != 3) is.push_back(sheet_print(n, 0, n <= 6, true));
    }
    const TakeoffData data = a_mark_per_page(8);
    merge::Report report;
    const TakeoffData onto = opened(data, looks::of_prints(&was, letters(8)), looks::of_prints(&is, letters(7)), report);
    std::vector<std::uint32_t> pages;
    for (const Mark& m : onto.marks) pages.push_back(m.page);
    EXPECT_EQ(pages, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 6, 7}));
    EXPECT_EQ(report.guessed_pages, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_TRUE(report.ordered_pages.empty());
    // The scale of floor 6, kept at its number, gives way to that of the sheet known to be there now, named.
    ASSERT_EQ(onto.page_scales.size(), 7u);
    EXPECT_EQ(onto.page_scales[5].p1, data.page_scales[6].p1);
    ASSERT_EQ(report.dropped_pages.size(), 1u);
    EXPECT_EQ(report.dropped_pages[0].page, 6u);
    EXPECT_TRUE(report.dropped_pages[0].unsure);
    EXPECT_EQ(report.dropped_pages[0].ids, std::vector<std::string>{"page 6 scale"});
}

// Two sheets told apart at either end of a set now reversed, other sheets between them: the records of the sheets
// between are put on the pages between by their order, as a guess, running as the set now runs. Where that put
// them on another page number, the page is named as such; where it kept them at theirs, as kept.
TEST(PageLooks, RecordsPutOnAnotherPageByTheirOrderAreNamedSo) {
    pages::Prints was, is;
    for (const std::uint32_t n : {1, 2, 3, 4, 5}) was.push_back(sheet_print(n));
    for (const std::uint32_t n : {5, 7, 8, 9, 1}) is.push_back(sheet_print(n));
    const TakeoffData data = a_mark_per_page(5);
    merge::Report report;
    const TakeoffData onto = opened(data, looks::of_prints(&was, letters(5)), looks::of_prints(&is, letters(5)), report);
    std::vector<std::uint32_t> pages;
    for (const Mark& m : onto.marks) pages.push_back(m.page);
    EXPECT_EQ(pages, (std::vector<std::uint32_t>{5, 4, 3, 2, 1}));
    EXPECT_EQ(report.guessed_pages, (std::vector<std::uint32_t>{2, 3, 4}));
    EXPECT_EQ(report.ordered_pages, (std::vector<std::uint32_t>{2, 4}));
    EXPECT_EQ(report.kept_in_place(), std::vector<std::uint32_t>{3});
}

}  // namespace

