// The guess mark of a page record: records kept at their page number on a guess say so in every takeoff file made
// from them, the mark goes with its page wherever the page goes, and it goes only where the page is found to be the
// one the records were made on, or where no record is left on it.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/doc.hpp"
#include "core/json_io.hpp"
#include "core/merge.hpp"
#include "core/page_looks.hpp"
#include "core/pages.hpp"

namespace {

using namespace plenk;

std::optional<std::string> look(char c) { return std::string(15, c) + "0"; }

Mark mark_on(std::uint32_t page, std::string id) {
    return Mark{.id = std::move(id), .page = page, .x = 0.2, .y = 0.3, .w = 0.05, .h = 0.05};
}

std::vector<std::uint32_t> marked(const std::vector<PageInfo>& list) {
    std::vector<std::uint32_t> out;
    for (const PageInfo& p : list) {
        if (p.guess) out.push_back(p.page);
    }
    return out;
}

// A page record's mark is `true`; anything else another writer may have put there says nothing and refuses
// nothing. It is written only where it is set, after the record's other keys.
TEST(PageGuesses, TheMarkIsReadFromTrueAloneAndWrittenOnlyWhereSet) {
    const auto record = [](const std::string& value) {
        return R"({"version": 1, "reviewType": "", "categories": [], "marks": [], "pages": [{"page": 1, "widthPx": 1700.0, "heightPx": 2200.0, "guess": )" +
               value + R"(, "digest": "aaaaaaaaaaaaaaa0"}]})";
    };
    const auto read = json_io::read<TakeoffData>(record("true"));
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_TRUE(read->pages.at(0).guess);
    EXPECT_EQ(read->pages.at(0).digest, look('a'));
    for (const char* other : {"false", "null", "0", "1", "1e400", "-0.5", "\"true\"", "{}", "[]", "[true]",
                              "{\"guess\": [true, {\"a\": null}]}"}) {
        SCOPED_TRACE(other);
        const auto odd = json_io::read<TakeoffData>(record(other));
        ASSERT_TRUE(odd) << odd.error().message;
        EXPECT_FALSE(odd->pages.at(0).guess);
        EXPECT_EQ(odd->pages.at(0).digest, look('a'));
    }
    PageInfo p{.page = 3, .width_px = 1700, .height_px = 2200, .digest = look('b')};
    EXPECT_EQ(json_io::write(p)->find("guess"), std::string::npos);
    p.guess = true;
    const std::string text = *json_io::write(p);
    EXPECT_NE(text.find("\"digest\": \"bbbbbbbbbbbbbbb0\",\n  \"guess\": true\n}"), std::string::npos) << text;
    EXPECT_EQ(*json_io::read<PageInfo>(text), p);
    // The array form older writers wrote holds no mark.
    EXPECT_FALSE(json_io::read<PageInfo>(R"([3, 1700.0, 2200.0, "bbbbbbbbbbbbbbb0"])")->guess);
}

// Every page edit carries a page's record with its page: the mark goes where the page goes and goes with it; a list
// that marks pages and says nothing else of them is followed too. Pages taken in from another PDF bring their
// records.
TEST(PageGuesses, AMarkGoesWithItsPageThroughEveryEdit) {
    std::vector<PageInfo> list;
    for (std::uint32_t p = 1; p <= 4; ++p) list.push_back(PageInfo{.page = p, .width_px = 100, .height_px = 200});
    list[1].guess = true;
    list[1].digest = look('b');
    const struct {
        const char* what;
        std::uint32_t count;
        std::function<std::uint32_t(std::uint32_t)> to;
        std::vector<std::uint32_t> marked;
    } edits[] = {
        {"page 1 deleted", 3, [](std::uint32_t p) { return p == 1 ? 0u : p - 1; }, {1}},
        {"page 2 deleted", 3, [](std::uint32_t p) { return p == 2 ? 0u : p < 2 ? p : p - 1; }, {}},
        {"reversed", 4, [](std::uint32_t p) { return 5 - p; }, {3}},
        {"a page inserted before page 1", 5, [](std::uint32_t p) { return p + 1; }, {3}},
        {"pages 2 and 4 extracted", 2, [](std::uint32_t p) { return p == 2 ? 1u : p == 4 ? 2u : 0u; }, {1}},
    };
    for (const auto& e : edits) {
        SCOPED_TRACE(e.what);
        for (const bool looks_elsewhere : {false, true}) {
            std::vector<PageInfo> l = list;
            if (looks_elsewhere) l[0].digest = look('a');
            looks::follow_pages(l, e.count, e.to);
            EXPECT_EQ(l.size(), e.count);
            EXPECT_EQ(marked(l), e.marked);
            for (const PageInfo& p : l) {
                if (p.guess) { EXPECT_EQ(p.digest, look('b')); }
            }
        }
    }
    // Turned with its page: what it says the records' page showed is turned as they are.
    std::vector<PageInfo> turned = list;
    looks::follow_pages(turned, 4, [](std::uint32_t p) { return p; }, {2}, 1);
    EXPECT_TRUE(turned[1].guess);
    EXPECT_EQ(turned[1].digest, std::string(15, 'b') + "1");
    // Pages taken in from another PDF at pages 3-6 of a 6-page one; a list that was not one per page is made so.
    std::vector<PageInfo> target = {PageInfo{.page = 7, .width_px = 1, .height_px = 1}};
    looks::put_pages(target, 6, list, 4, 2);
    ASSERT_EQ(target.size(), 6u);
    EXPECT_EQ(marked(target), std::vector<std::uint32_t>{4});
    EXPECT_EQ(target[3].digest, look('b'));
    std::vector<PageInfo> untouched = {PageInfo{.page = 1}};
    looks::put_pages(untouched, 6, {PageInfo{.page = 1, .width_px = 5, .height_px = 5}}, 1, 0);
    EXPECT_EQ(untouched.size(), 1u);
}

// A takeoff put on new pages: a page whose place the map guessed is marked, with what the records' page showed (its
// record's look, or else what the old PDF showed); a marked page stays marked wherever it goes, unless the map told
// by the file's own records finds that very page, looking the same. A page that holds no record is marked by none.
TEST(PageGuesses, APairingMarksWhatItGuessedAndClearsAMarkOnlyWhereItFindsTheRecordsOwnPage) {
    using Page = merge::PageMap::Page;
    const Page sure_same{.to = 1, .same = true}, changed{.to = 1, .changed = true}, guessed{.to = 1}, gone{.gone = true};
    const struct {
        const char* what;
        Page page;
        bool marked_before;
        bool by_records;
        bool marked_after;
    } cases[] = {
        {"a guess", guessed, false, false, true},
        {"a guess, marked before", guessed, true, true, true},
        {"found, looking the same", sure_same, false, true, false},
        {"found changed", changed, false, true, false},
        {"marked, found looking the same by its records", sure_same, true, true, false},
        {"marked, found looking the same by the pages it lies on", sure_same, true, false, true},
        {"marked, found changed", changed, true, true, true},
        {"gone", gone, false, true, false},
        {"marked, gone", gone, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const bool record_says : {true, false}) {
            TakeoffData copy;
            copy.marks = {mark_on(2, "m")};
            copy.pages = {PageInfo{.page = 1}, PageInfo{.page = 2, .guess = c.marked_before}};
            if (record_says) copy.pages[1].digest = look('s');
            const sidecar::PageLooks shown{{}, {.digest = look('o')}};
            merge::PageMap map;
            map.old_count = 2;
            map.new_count = 1;
            map.pages = {gone, c.page};
            merge::Report report;
            const TakeoffData onto = merge::onto_new_pages(copy, map, report, &shown, c.by_records);
            ASSERT_EQ(onto.pages.size(), 1u);
            EXPECT_EQ(onto.pages[0].guess, c.marked_after);
            EXPECT_EQ(looks::guesses(onto), c.marked_after ? std::vector<std::uint32_t>{1} : std::vector<std::uint32_t>{});
            if (c.marked_after) {
                EXPECT_EQ(onto.pages[0].digest, record_says ? look('s') : c.marked_before ? std::nullopt : look('o'));
            }
        }
    }
    // No record on the page guessed: nothing to mark.
    TakeoffData empty;
    empty.pages = {PageInfo{.page = 1}};
    merge::PageMap map;
    map.old_count = map.new_count = 1;
    map.pages = {guessed};
    merge::Report report;
    EXPECT_TRUE(marked(merge::onto_new_pages(empty, map, report).pages).empty());
}

// What is written and held: the page list written keeps a marked page's mark and what it says the records' page
// showed (not what the page shows), while records lie on it; a Document keeps the marks of its pages, also before
// it knows their sizes. A file whose only page that differs is marked is written for the PDF, unless that page shows
// what the records' page showed.
TEST(PageGuesses, AMarkIsWrittenAndHeldWhileRecordsLieOnItsPage) {
    TakeoffData data;
    data.marks = {mark_on(2, "m2"), mark_on(3, "m3")};
    data.pages = {PageInfo{.page = 1, .width_px = 10, .height_px = 10},
                  PageInfo{.page = 2, .width_px = 10, .height_px = 10, .digest = look('s'), .guess = true},
                  PageInfo{.page = 3, .width_px = 10, .height_px = 10, .guess = true},
                  PageInfo{.page = 4, .width_px = 10, .height_px = 10, .digest = look('t'), .guess = true}};
    EXPECT_EQ(looks::guesses(data), (std::vector<std::uint32_t>{2, 3}));
    std::vector<PageInfo> written = data.pages;
    looks::drop_idle_guesses(written, data);
    EXPECT_EQ(marked(written), (std::vector<std::uint32_t>{2, 3}));
    EXPECT_EQ(written[3], (PageInfo{.page = 4, .width_px = 10, .height_px = 10}));
    pages::Print print;
    print.digest = {1, 1};
    print.words = {5, 6};
    const pages::Prints prints(4, print);
    const std::vector<PageInfo> listed = looks::with_looks(written, &prints);
    EXPECT_EQ(listed[1].digest, look('s'));
    EXPECT_TRUE(listed[1].guess);
    EXPECT_FALSE(listed[2].digest);
    EXPECT_EQ(listed[0].digest, pages::look_of(print));
    EXPECT_EQ(listed[3].digest, pages::look_of(print));

    const std::vector<PageSize> sizes(4, PageSize{612, 792});
    Document held(data, sizes, "t");
    EXPECT_EQ(marked(held.data.pages), (std::vector<std::uint32_t>{2, 3, 4}));
    EXPECT_EQ(held.data.pages[1].digest, look('s'));
    EXPECT_EQ(held.data.pages[0].width_px, 1700.0);
    Document waiting(data, {}, "t");
    Document opened(waiting.data, sizes, "t");
    EXPECT_EQ(opened.data.pages, held.data.pages);
    EXPECT_TRUE(Document(TakeoffData{}, {}, "t").data.pages.empty());

    const auto l = [](char c) { return looks::PageLook{look(c), std::nullopt, 1700, 2200}; };
    looks::PageLooks file{l('a'), l('s'), l('c')};
    file[1].guess = true;
    EXPECT_TRUE(looks::describes(file, {l('a'), l('x'), l('c')}));
    EXPECT_FALSE(looks::describes(file, {l('a'), l('s'), l('c')}));
    EXPECT_FALSE(looks::describes(file, {l('a'), l('x'), l('d')}));
}

// A mark on a page that holds records of the sheet at its number too (made there since the takeoff was read, or placed
// there for sure) names the records it holds and what that sheet is made of: written and read so (a list of another
// kind, or holding anything but texts, names none and refuses nothing), held only while they lie there, and the
// others go with that sheet where exactly one page is made of it.
TEST(PageGuesses, AMarkOnAPageWithRecordsOfItsSheetNamesTheRecordsItHolds) {
    TakeoffData base;
    base.marks = {mark_on(3, "m_kept")};
    base.pages = {PageInfo{.page = 1, .width_px = 10, .height_px = 10},
                  PageInfo{.page = 2, .width_px = 10, .height_px = 10},
                  PageInfo{.page = 3, .width_px = 10, .height_px = 10, .digest = look('s'), .guess = true}};
    TakeoffData data = base;
    std::vector<PageInfo> listed = data.pages;
    const pages::Identities ids{{11, 0}, {22, 0}, {33, 0}};
    looks::hold_guesses(listed, data, &base, &ids);
    EXPECT_EQ(listed[2], base.pages[2]) << "a mark holding every record on its page names none";
    data.marks.push_back(mark_on(3, "m_made"));
    listed = data.pages;
    looks::hold_guesses(listed, data, &base, &ids);
    EXPECT_EQ(listed[2].kept, std::vector<std::string>{"m_kept"});
    EXPECT_EQ(listed[2].sheet, pages::identity_text(ids[2]));
    EXPECT_EQ(listed[2].digest, look('s'));

    const std::string text = *json_io::write(listed[2]);
    EXPECT_EQ(*json_io::read<PageInfo>(text), listed[2]) << text;
    for (const char* other : {"{}", "\"m_kept\"", "[1]", "[\"m_kept\", null]"}) {
        SCOPED_TRACE(other);
        const auto odd = json_io::read<PageInfo>(R"({"page": 3, "widthPx": 10.0, "heightPx": 10.0, "guess": true, "kept": )" +
                                                 std::string(other) + "}");
        ASSERT_TRUE(odd) << odd.error().message;
        EXPECT_TRUE(odd->guess);
        EXPECT_TRUE(odd->kept.empty());
    }

    data.pages = listed;
    EXPECT_EQ(looks::guesses(data), std::vector<std::uint32_t>{3});
    const auto now = [&](std::vector<pages::Identity> at) {
        looks::PageLooks out(at.size());
        for (std::size_t j = 0; j < at.size(); ++j) out[j].objects = at[j];
        return out;
    };
    // The sheet moved to page 1: the record made on it goes there; the one held on the guess is left to its page.
    const merge::SheetMoves went = looks::sheets_went(data, now({ids[2], ids[0], ids[1]}));
    ASSERT_EQ(went.size(), 1u);
    EXPECT_EQ(went.at("m_made").to, 1u);
    EXPECT_TRUE(went.at("m_made").same);
    // Nowhere, or on two pages: it can't be told, and the record stays at its number.
    EXPECT_EQ(looks::sheets_went(data, now({ids[0], ids[1], {44, 0}})).at("m_made").to, 0u);
    EXPECT_EQ(looks::sheets_went(data, now({ids[2], ids[2], ids[1]})).at("m_made").to, 0u);

    // A pairing that keeps a page's records at its number on a guess where another page's records land for sure marks
    // the page as holding the first alone.
    {
        TakeoffData copy;
        copy.marks = {mark_on(1, "m_sure"), mark_on(2, "m_guess")};
        copy.pages = {PageInfo{.page = 1}, PageInfo{.page = 2}};
        merge::PageMap map;
        map.old_count = map.new_count = 2;
        map.pages = {merge::PageMap::Page{.to = 2, .same = true}, merge::PageMap::Page{}};
        merge::Report report;
        const TakeoffData onto = merge::onto_new_pages(copy, map, report);
        EXPECT_TRUE(onto.pages[1].guess);
        EXPECT_EQ(onto.pages[1].kept, std::vector<std::string>{"m_guess"});
        EXPECT_EQ(looks::guesses(onto), std::vector<std::uint32_t>{2});
    }

    // The record held on the guess gone, the mark holds none, and is taken off.
    std::erase_if(data.marks, [](const Mark& m) { return m.id == "m_kept"; });
    EXPECT_TRUE(looks::guesses(data).empty());
    looks::drop_idle_guesses(listed, data);
    EXPECT_EQ(listed[2], (PageInfo{.page = 3, .width_px = 10, .height_px = 10}));
}

// Two programs' takeoffs merged: a mark one side set or took off is that side's change, taken as any other; where
// both changed it, ours stays. Neither is counted as an item changed on both sides.
TEST(PageGuesses, AMergeTakesTheChangeOfAMarkOfEitherSide) {
    const auto with = [](std::vector<std::uint32_t> pages, char c = 's') {
        TakeoffData d;
        d.marks = {mark_on(1, "m1"), mark_on(2, "m2"), mark_on(3, "m3")};
        for (std::uint32_t p = 1; p <= 3; ++p) d.pages.push_back(PageInfo{.page = p, .width_px = 10, .height_px = 10});
        for (const std::uint32_t p : pages) {
            d.pages[p - 1].guess = true;
            d.pages[p - 1].digest = look(c);
        }
        return d;
    };
    const struct {
        const char* what;
        TakeoffData base, theirs, ours;
        std::vector<std::uint32_t> merged;
        bool from_theirs;
    } cases[] = {
        {"theirs marked a page", with({}), with({2}), with({}), {2}, true},
        {"theirs took a mark off", with({2}), with({}), with({2}), {}, true},
        {"ours marked a page", with({}), with({}), with({3}), {3}, false},
        {"ours took a mark off", with({2}), with({2}), with({}), {}, false},
        {"both marked other pages", with({}), with({1}), with({3}), {1, 3}, true},
        {"both marked a page, saying other looks", with({}), with({2}, 't'), with({2}), {2}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const merge::Result r = merge::three_way(c.base, c.theirs, c.ours);
        EXPECT_EQ(marked(r.data.pages), c.merged);
        EXPECT_EQ(r.report.conflicts, 0u);
        EXPECT_EQ(r.report.from_theirs > 0, c.from_theirs);
        for (const PageInfo& p : r.data.pages) {
            if (p.guess) { EXPECT_EQ(p.digest, look('s')); }
        }
    }
}

// A takeoff that lists no pages is taken for the pages it meets, unless its records lie past the PDF's last page:
// pages went then, and every page holding records is named.
TEST(PageGuesses, ATakeoffListingNoPagesWithRecordsPastThePdfsLastPageHasEveryPageNamed) {
    TakeoffData d;
    d.marks = {mark_on(2, "a"), mark_on(5, "b"), mark_on(12, "c")};
    const std::vector<PageSize> twelve(12, PageSize{612, 792}), eleven(11, PageSize{612, 792});
    EXPECT_TRUE(looks::pages_unlike(nullptr, d, twelve).empty());
    EXPECT_EQ(looks::pages_unlike(nullptr, d, eleven), (std::vector<std::uint32_t>{2, 5, 12}));
    EXPECT_TRUE(looks::pages_unlike(nullptr, d, {}).empty());
    // Marked for whatever is written next, as far as the page list reaches.
    TakeoffData held = d;
    held.pages = page_records(eleven);
    looks::mark_guesses(held, looks::pages_unlike(nullptr, d, eleven));
    EXPECT_EQ(marked(held.pages), (std::vector<std::uint32_t>{2, 5}));
    EXPECT_EQ(looks::guesses(held), (std::vector<std::uint32_t>{2, 5}));
}

}  // namespace
