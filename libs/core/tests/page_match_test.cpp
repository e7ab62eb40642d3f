#include "core/page_match.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/merge.hpp"
#include "core/pages.hpp"

namespace {

using namespace plenk;
using pages::Placement;
using pages::Print;
using pages::Prints;

// Pages written as letters: the same letter is the same page content; a lower-case letter is that page turned a
// quarter turn; '?' a page that could not be read. `text`, where given, names the text each page shows ('.' none):
// pages whose content was written anew keep their text.
Prints prints(std::string_view content, std::string_view text = {}) {
    Prints out;
    for (std::size_t i = 0; i < content.size(); ++i) {
        const char c = content[i];
        Print p;
        if (c != '?') {
            const char upper = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
            p.digest = {static_cast<std::uint64_t>(upper), 7};
            p.turns = c >= 'a' && c <= 'z' ? 1 : 0;
        }
        if (i < text.size() && text[i] != '.') p.text = {static_cast<std::uint64_t>(text[i]), 9};
        out.push_back(p);
    }
    return out;
}

// Sheets as what they show, written as tokens apart by spaces: a letter names a sheet (three words of its own and
// the words of the title block every sheet shows), lower case for the sheet turned a quarter turn; "'" after it:
// revised (words of the revision added, which the rest of the token names); "*": stamped like every other sheet
// ("ISSUED FOR CONSTRUCTION"). Pages with the same token have the same fingerprint and text.
Prints sheets(std::string_view tokens) {
    Prints out;
    std::size_t at = 0;
    while (at < tokens.size()) {
        const std::size_t end = std::min(tokens.find(' ', at), tokens.size());
        const std::string_view token = tokens.substr(at, end - at);
        at = end + 1;
        if (token.empty()) continue;
        Print p;
        const std::hash<std::string_view> hash;
        const bool turned = token[0] >= 'a' && token[0] <= 'z';
        const std::string sheet(1, static_cast<char>(turned ? token[0] - 'a' + 'A' : token[0]));
        p.digest = {hash(token.substr(1)) ^ hash(sheet), 11};
        p.turns = turned ? 1 : 0;
        std::vector<std::string> words = {"SHEET", "OF", "TITLE BLOCK"};
        for (const char* own : {"number", "plan", "detail"}) words.push_back(sheet + own);
        if (token.find('\'') != std::string_view::npos) words.push_back("revision " + std::string(token));
        if (token.find('*') != std::string_view::npos) words.push_back("ISSUED FOR CONSTRUCTION");
        for (const std::string& w : words) p.words.push_back(static_cast<std::uint32_t>(hash(w)));
        std::sort(p.words.begin(), p.words.end());
        p.text = {hash(token.substr(1)) ^ hash(sheet), 13};
        out.push_back(std::move(p));
    }
    return out;
}

std::vector<std::uint32_t> targets(const std::vector<Placement>& placed) {
    std::vector<std::uint32_t> out;
    for (const Placement& p : placed) out.push_back(p.to);
    return out;
}

struct AlignCase {
    const char* what;
    const char* old;
    const char* now;
    std::vector<Placement> want;
    std::vector<std::uint32_t> hint = {};
};

TEST(PageAlign, PagesAreFoundByWhatTheyShow) {
    const AlignCase cases[] = {
        {"unchanged", "ABC", "ABC", {{1, 0, true}, {2, 0, true}, {3, 0, true}}},
        {"a page deleted", "ABCDEF", "ABCEF",
         {{1, 0, true}, {2, 0, true}, {3, 0, true}, {0, 0, true}, {4, 0, true}, {5, 0, true}}},
        {"a page inserted", "ABC", "AXBC", {{1, 0, true}, {3, 0, true}, {4, 0, true}}},
        {"a page moved to the end", "ABCD", "ACDB", {{1, 0, true}, {4, 0, true}, {2, 0, true}, {3, 0, true}}},
        {"a page turned", "ABC", "AbC", {{1, 0, true}, {2, 1, true}, {3, 0, true}}},
        {"a turned page turned back", "AbC", "ABC", {{1, 0, true}, {2, 3, true}, {3, 0, true}}},
        // Identical sheets keep their order where their number stayed.
        {"identical sheets shifted by a deletion", "AXXB", "XXB", {{0, 0, true}, {1, 0, true}, {2, 0, true},
                                                                    {3, 0, true}}},
        // One of two identical sheets went: which one can't be told; the other shows what it showed.
        {"one of identical sheets deleted", "AXXB", "AXB", {{1, 0, true}, {2, 0, false}, {0, 0, false, false, 2},
                                                             {3, 0, true}}},
        // Identical sheets apart, moved around: placed in order, as a guess.
        {"identical sheets apart", "XAXB", "ABXX", {{3, 0, false}, {1, 0, true}, {4, 0, false}, {2, 0, true}}},
        // A page between two that stayed, where one page stands now and nothing either shows tells: that page, as
        // a guess.
        {"a page that can't be read", "A?C", "A?C", {{1, 0, true}, {2, 0, false}, {3, 0, true}}},
        // A page nothing is known of is not known gone where the set lost pages: it may be any of them.
        {"a page that can't be read, the set a page shorter", "A?C", "AC", {{1, 0, true}, {0, 0, false}, {2, 0, true}}},
        {"every page replaced by pages showing nothing to tell", "AB", "CD", {{1, 0, false}, {2, 0, false}}},
    };
    for (const AlignCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(pages::align(prints(c.old), prints(c.now), c.hint), c.want);
    }
}

// Pages left over are paired by what they share, the best pair first and only where it is clearly the best; what
// shares nothing with any page left went, and where nothing they show tells, their place in a stretch pairs them
// as a guess unless the records saved on them tell.
TEST(PageAlign, AChangedSheetIsNotADeletedOne) {
    constexpr std::uint32_t went = pages::kRecordsWent;
    const Placement gone{0, 0, true};
    const Placement untold{0, 0, false};
    struct SheetCase {
        const char* what;
        const char* old;
        const char* now;
        std::vector<Placement> want;
    };
    const SheetCase by_content[] = {
        {"a sheet revised", "A B C D E F", "A B C D' E F",
         {{1, 0, true}, {2, 0, true}, {3, 0, true}, {4, 0, true, true}, {5, 0, true}, {6, 0, true}}},
        {"a sheet revised and another deleted", "A B C D E F", "A B C' D F",
         {{1, 0, true}, {2, 0, true}, {3, 0, true, true}, {4, 0, true}, gone, {5, 0, true}}},
        {"a revised sheet turned", "A B C", "A b' C", {{1, 0, true}, {2, 1, true, true}, {3, 0, true}}},
        {"a revised sheet moved to the end", "A B C D E F", "A C D E F B'",
         {{1, 0, true}, {6, 0, true, true}, {2, 0, true}, {3, 0, true}, {4, 0, true}, {5, 0, true}}},
        {"two revised sheets swapped", "A B C D", "A C' B' D",
         {{1, 0, true}, {3, 0, true, true}, {2, 0, true, true}, {4, 0, true}}},
        {"a sheet revised beside an inserted one", "A B C D", "A B C' X D",
         {{1, 0, true}, {2, 0, true}, {3, 0, true, true}, {5, 0, true}}},
        // A withdrawn sheet shares nothing with the one that took its place, but the set kept its number of
        // pages: that it went is not known (it may have been redrawn past telling). It keeps its place, as a guess.
        {"a sheet replaced in place", "A B C D", "A B X D", {{1, 0, true}, {2, 0, true}, {3, 0, false}, {4, 0, true}}},
        // ...and where its place went to another sheet, it cannot be told.
        {"a sheet withdrawn and another added in one stretch", "A B C D E", "A B D X E",
         {{1, 0, true}, {2, 0, true}, untold, {3, 0, true}, {5, 0, true}}},
        // Two sheets that share nothing with the one new sheet of their stretch, which lost one: which of them
        // went cannot be told, so neither is known gone.
        {"two sheets withdrawn and a new sheet in their place", "A B C D", "A X D",
         {{1, 0, true}, {2, 0, false}, untold, {3, 0, true}}},
        {"two revised sheets, one swapped for a new sheet", "A B C D", "A X C' D",
         {{1, 0, true}, {2, 0, false}, {3, 0, true, true}, {4, 0, true}}},
        // What every sheet gained alike tells nothing.
        {"every sheet stamped, the last moved to the front", "A B C D", "D* A* B* C*",
         {{2, 0, true, true}, {3, 0, true, true}, {4, 0, true, true}, {1, 0, true, true}}},
        {"every sheet stamped, one deleted", "A B C D", "A* B* D*",
         {{1, 0, true, true}, {2, 0, true, true}, gone, {3, 0, true, true}}},
        {"every sheet stamped, one revised and swapped with another", "A B C D", "A* C* B'* D*",
         {{1, 0, true, true}, {3, 0, true, true}, {2, 0, true, true}, {4, 0, true, true}}},
        {"a reversed set with a revised sheet", "A B C D", "D C' B A",
         {{4, 0, true}, {3, 0, true}, {2, 0, true, true}, {1, 0, true}}},
        // Two new pages share as much with one old sheet: which is that sheet cannot be told; it keeps its place
        // among the pages, as a guess.
        {"a revised sheet beside a copy of it revised otherwise", "A B C", "A B'1 B'2 C",
         {{1, 0, true}, {2, 0, false}, {4, 0, true}}},
    };
    for (const SheetCase& c : by_content) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(pages::align(sheets(c.old), sheets(c.now)), c.want);
    }
    // Pages that show nothing to tell them by (their content is known only by its fingerprint).
    const AlignCase blind[] = {
        {"a sheet changed beside an inserted one", "ABCD", "ABZXD",
         {{1, 0, true}, {2, 0, true}, {3, 0, false}, {5, 0, true}}},
        // ...unless the records saved on it went to one of them.
        {"a sheet changed beside an inserted one, told by its records", "ABCD", "ABZXD",
         {{1, 0, true}, {2, 0, true}, {4, 0, true, true}, {5, 0, true}}, {0, 0, 4, 0}},
        // Of three sheets changed, one went: the records that went with it tell which; the others keep their
        // places in the stretch, as a guess.
        {"three changed, one went with its records", "ABCDE", "AYZE",
         {{1, 0, true}, gone, {2, 0, false}, {3, 0, false}, {4, 0, true}}, {0, went, 0, 0, 0}},
        // Records that all went are no sign where the stretch kept its number of pages.
        {"records gone from a changed sheet", "ABC", "AZC", {{1, 0, true}, {2, 0, false}, {3, 0, true}},
         {0, went, 0}},
        // Of two identical sheets one went with its records: the other is the one left.
        {"a twin that went with its records", "AXXB", "AXB",
         {{1, 0, true}, gone, {2, 0, true}, {3, 0, true}}, {0, went, 0, 0}},
        {"blank sheets of a reversed set", "AOBOC", "COBOA",
         {{5, 0, true}, {4, 0, true}, {3, 0, true}, {2, 0, true}, {1, 0, true}}},
        {"a stretch with no page left lost its pages", "ABCD", "AD", {{1, 0, true}, gone, gone, {2, 0, true}}},
    };
    for (const AlignCase& c : blind) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(pages::align(prints(c.old), prints(c.now), c.hint), c.want);
    }
    // Every sheet's content written anew, one sheet deleted: the sheets are found by the text they show.
    EXPECT_EQ(pages::align(prints("ABCD", "abcd"), prints("WXY", "abd")),
              (std::vector<Placement>{{1, 0, true, true}, {2, 0, true, true}, gone, {3, 0, true, true}}));
    // ...but not by a text that every sheet shows: there the sheets are found by what they share.
    Prints noted = sheets("A B C D"), renoted = sheets("A* C* B* D*");
    for (Print& p : noted) p.text = {1, 1};
    for (Print& p : renoted) p.text = {1, 1};
    EXPECT_EQ(targets(pages::align(noted, renoted)), (std::vector<std::uint32_t>{1, 3, 2, 4}));
}

// Sheets that show nothing but a drawing every sheet shares and a label of their own, as letters: the same letter
// looks the same. `rewrite` stands for a rewrite of every sheet's content that keeps how each looks (its
// fingerprint changes, its look does not); a lower-case letter is that sheet turned a quarter turn.
Prints drawn(std::string_view labels, std::uint64_t rewrite = 0) {
    Prints out;
    for (const char c : labels) {
        const bool turned = c >= 'a' && c <= 'z';
        const char label = static_cast<char>(turned ? c - 'a' + 'A' : c);
        Print p;
        p.digest = {static_cast<std::uint64_t>(label), 100 + rewrite};
        p.turns = turned ? 1 : 0;
        p.look.assign(pages::kLookCells, 0x5EED);  // the drawing every sheet shares
        p.look[static_cast<std::size_t>(label) % pages::kLookCells] += 0x1000u + static_cast<std::uint32_t>(label);
        out.push_back(std::move(p));
    }
    return out;
}

TEST(PageAlign, APageThatLooksTheSameIsTheSamePage) {
    const Placement gone{0, 0, true};
    struct LookCase {
        const char* what;
        const char* old;
        const char* now;
        std::vector<Placement> want;
    };
    const LookCase cases[] = {
        {"every sheet written anew", "ABCDEF", "ABCDEF",
         {{1, 0, true}, {2, 0, true}, {3, 0, true}, {4, 0, true}, {5, 0, true}, {6, 0, true}}},
        {"written anew, one sheet deleted", "ABCDEF", "ABDEF",
         {{1, 0, true}, {2, 0, true}, gone, {3, 0, true}, {4, 0, true}, {5, 0, true}}},
        {"written anew, sheets moved and turned", "ABCDEF", "FBcDEA",
         {{6, 0, true}, {2, 0, true}, {3, 1, true}, {4, 0, true}, {5, 0, true}, {1, 0, true}}},
        // Two sheets that look alike are not told apart by how they look: their places in their stretch are a
        // guess, named as such.
        {"two sheets alike", "ABXXC", "ABXXC",
         {{1, 0, true}, {2, 0, true}, {3, 0, false}, {4, 0, false}, {5, 0, true}}},
        {"a sheet that looks like no page now", "ABC", "AC", {{1, 0, true}, gone, {2, 0, true}}},
    };
    for (const LookCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Not changed: each looks as it did.
        EXPECT_EQ(pages::align(drawn(c.old), drawn(c.now, 1)), c.want);
    }
    // Only the look of a sheet written anew tells it: an old page whose look another page shares is not paired by
    // it, and a page whose look changed is not the page it looked like.
    Prints now = drawn("ABC", 1);
    now[1].look[7] += 1;
    const auto placed = pages::align(drawn("ABC"), now);
    EXPECT_EQ(placed[0], (Placement{1, 0, true}));
    EXPECT_EQ(placed[2], (Placement{3, 0, true}));
    EXPECT_NE(placed[1], (Placement{2, 0, true}));
    // A sheet found by its fingerprint whose look is the same is not changed; a print without a look is read as
    // before.
    Prints plain = drawn("AB");
    for (Print& p : plain) p.look.clear();
    EXPECT_EQ(pages::align(plain, drawn("AB")), (std::vector<Placement>{{1, 0, true}, {2, 0, true}}));
}

// Sheets alike but for a label, every one given the same revision block, which adds to half the cells of their
// looks: what every sheet gained alike set aside, the look of each still tells it, and the sheet withdrawn is
// known gone. Two looks that are the same only once moved by all that they differ by tell nothing.
TEST(PageAlign, SheetsAlikeButForALabelAreToldThroughARevisionLaidOverEveryOne) {
    const auto revised = [](Prints prints) {
        for (Print& p : prints) {
            for (std::size_t k = 0; k < pages::kLookCells; k += 2) p.look[k] += 0x300u + static_cast<std::uint32_t>(k);
        }
        return prints;
    };
    const Placement gone{0, 0, true};
    EXPECT_EQ(pages::align(drawn("ABCDEF"), revised(drawn("ABDEF", 1))),
              (std::vector<Placement>{{1, 0, true, true}, {2, 0, true, true}, gone, {3, 0, true, true},
                                      {4, 0, true, true}, {5, 0, true, true}}));
    EXPECT_EQ(pages::align(drawn("ABCDEF"), revised(drawn("AFCDEB", 1))),
              (std::vector<Placement>{{1, 0, true, true}, {6, 0, true, true}, {3, 0, true, true},
                                      {4, 0, true, true}, {5, 0, true, true}, {2, 0, true, true}}));
    EXPECT_EQ(pages::align(drawn("A"), revised(drawn("B", 1))), (std::vector<Placement>{{1, 0, false}}));
}

TEST(PageAlign, RecordsBreakTiesBetweenIdenticalSheets) {
    // The records of old page 3 went to new page 1: of the identical sheets, that is the one.
    const auto placed = pages::align(prints("XAXB"), prints("XABX"), std::vector<std::uint32_t>{0, 0, 1, 0});
    EXPECT_EQ(placed[2], (Placement{1, 0, true}));
    EXPECT_EQ(placed[0].to, 4u);
}

// Records on sheets 1-3 only; our new mark on sheet 6 of 12.
TakeoffData sheets_1_to_3() {
    TakeoffData d;
    d.categories = {{.id = "c1", .name = "Doors", .color = "#f00"}};
    for (std::uint32_t p = 1; p <= 3; ++p)
        d.marks.push_back(Mark{.id = "m" + std::to_string(p), .category_id = "c1", .page = p, .x = 0.2, .y = 0.2,
                               .w = 0.05, .h = 0.05});
    return d;
}

TEST(RepagedMerge, ANewRecordFollowsItsSheetWhereNoSavedRecordTellsWhereItWent) {
    const merge::Sizes twelve(12, {612.0, 792.0});
    const merge::Sizes eleven(11, {612.0, 792.0});
    const std::string sheets = "ABCDEFGHIJKL";
    const Prints old = prints(sheets);
    struct Case {
        const char* what;
        std::string now;
        std::uint32_t sheet6_at;  // where sheet 6 is now
    };
    const Case cases[] = {
        {"page 4 deleted", "ABCEFGHIJKL", 5},
        {"page 5 deleted", "ABCDFGHIJKL", 5},
        {"the last page deleted", "ABCDEFGHIJK", 6},
        {"page 2 moved to the end", "ACDEFGHIJKLB", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Prints now = prints(c.now);
        const merge::Sizes& new_sizes = now.size() == 12 ? twelve : eleven;
        TakeoffData base = sheets_1_to_3();
        TakeoffData theirs = base;
        // The other program's page tool moved the saved records with their pages.
        for (Mark& m : theirs.marks) m.page = static_cast<std::uint32_t>(c.now.find(sheets[m.page - 1]) + 1);
        std::erase_if(theirs.marks, [](const Mark& m) { return m.page == 0; });
        TakeoffData ours = base;
        ours.marks.push_back(Mark{.id = "new", .category_id = "c1", .page = 6, .x = 0.4, .y = 0.4, .w = 0.01,
                                  .h = 0.01});
        const auto r = merge::three_way_repaged(base, theirs, ours, twelve, new_sizes, &old, &now);
        const auto it = std::find_if(r.data.marks.begin(), r.data.marks.end(), [](const Mark& m) { return m.id == "new"; });
        ASSERT_NE(it, r.data.marks.end());
        EXPECT_EQ(it->page, c.sheet6_at);
        EXPECT_TRUE(r.report.check_pages.empty());
        EXPECT_TRUE(r.report.dropped_pages.empty());
    }
}

TEST(RepagedMerge, ANewRecordOnASheetThatWentIsDroppedAndNamed) {
    const merge::Sizes twelve(12, {612.0, 792.0});
    const merge::Sizes eleven(11, {612.0, 792.0});
    const Prints old = prints("ABCDEFGHIJKL");
    const Prints now = prints("ABCDEGHIJKL");
    TakeoffData base;
    TakeoffData ours;
    ours.marks.push_back(Mark{.id = "gone", .page = 6, .x = 0.4, .y = 0.4, .w = 0.01, .h = 0.01});
    ours.marks.push_back(Mark{.id = "kept", .page = 12, .x = 0.4, .y = 0.4, .w = 0.01, .h = 0.01});
    const auto r = merge::three_way_repaged(base, base, ours, twelve, eleven, &old, &now);
    ASSERT_EQ(r.data.marks.size(), 1u);
    EXPECT_EQ(r.data.marks[0].page, 11u);
    ASSERT_EQ(r.report.dropped_pages.size(), 1u);
    EXPECT_EQ(r.report.dropped_pages[0].page, 6u);
    EXPECT_FALSE(r.report.dropped_pages[0].unsure);
    EXPECT_EQ(r.report.dropped_pages[0].ids, std::vector<std::string>{"gone"});
}

TEST(RepagedMerge, ANewRecordOnAChangedSheetStaysOnItAndTheSheetIsNamedForChecking) {
    const merge::Sizes twelve(12, {612.0, 792.0});
    const Prints old = sheets("A B C D E F G H I J K L");
    const Prints stamped = sheets("A B C D E F' G H I J K L");  // sheet 6 revised by another program
    TakeoffData base;
    TakeoffData ours;
    ours.marks.push_back(Mark{.id = "on6", .page = 6, .x = 0.4, .y = 0.4, .w = 0.01, .h = 0.01});
    const auto r = merge::three_way_repaged(base, base, ours, twelve, twelve, &old, &stamped);
    ASSERT_EQ(r.data.marks.size(), 1u);
    EXPECT_EQ(r.data.marks[0].page, 6u);
    EXPECT_TRUE(r.report.dropped_pages.empty());
    EXPECT_EQ(r.report.check_pages, std::vector<std::uint32_t>{6});
    const auto placed = merge::placements(merge::page_map(base, base, twelve, twelve, &old, &stamped));
    EXPECT_EQ(placed[5], (Placement{6, 0, true, true}));
}

TEST(RepagedMerge, ATwinDeletedWithItsSavedRecordIsTheTwinThatWent) {
    const merge::Sizes twelve(12, {612.0, 792.0});
    const merge::Sizes eleven(11, {612.0, 792.0});
    // Sheets 6 and 7 are identical; a page tool deleted sheet 6 and the record saved on it.
    const Prints old = prints("ABCDEXXHIJKL");
    const Prints now = prints("ABCDEXHIJKL");
    TakeoffData base;
    base.marks.push_back(Mark{.id = "saved6", .page = 6, .x = 0.1, .y = 0.1, .w = 0.01, .h = 0.01});
    TakeoffData theirs;
    TakeoffData ours = base;
    ours.marks.push_back(Mark{.id = "new7", .page = 7, .x = 0.4, .y = 0.4, .w = 0.01, .h = 0.01});
    ours.marks.push_back(Mark{.id = "new6", .page = 6, .x = 0.4, .y = 0.4, .w = 0.01, .h = 0.01});
    const auto r = merge::three_way_repaged(base, theirs, ours, twelve, eleven, &old, &now);
    ASSERT_EQ(r.data.marks.size(), 1u);
    EXPECT_EQ(r.data.marks[0].id, "new7");
    EXPECT_EQ(r.data.marks[0].page, 6u);
    EXPECT_TRUE(r.report.check_pages.empty());
    ASSERT_EQ(r.report.dropped_pages.size(), 1u);
    EXPECT_EQ(r.report.dropped_pages[0].page, 6u);
    EXPECT_FALSE(r.report.dropped_pages[0].unsure);
    EXPECT_EQ(r.report.dropped_pages[0].ids, std::vector<std::string>{"new6"});
    // Without the record, which twin went can't be told: the page shown goes to the one left.
    const auto placed = merge::placements(merge::page_map({}, {}, twelve, eleven, &old, &now));
    EXPECT_EQ(placed[6], (Placement{0, 0, false, false, 6}));
}

TEST(RepagedMerge, ATurnedSheetTurnsTheRecordsOnIt) {
    const merge::Sizes three(3, {612.0, 792.0});
    const merge::Sizes turned{{612.0, 792.0}, {792.0, 612.0}, {612.0, 792.0}};
    const Prints old = prints("ABC");
    const Prints now = prints("AbC");
    TakeoffData base;
    TakeoffData ours;
    ours.marks.push_back(Mark{.id = "m", .page = 2, .x = 0.1, .y = 0.2, .w = 0.05, .h = 0.05});
    TakeoffData want = ours;
    pages::rotate_page_items(want, 2, 1);
    const auto r = merge::three_way_repaged(base, base, ours, three, turned, &old, &now);
    ASSERT_EQ(r.data.marks.size(), 1u);
    EXPECT_EQ(r.data.marks[0].page, 2u);
    EXPECT_NEAR(r.data.marks[0].x, want.marks[0].x, 1e-9);
    EXPECT_NEAR(r.data.marks[0].y, want.marks[0].y, 1e-9);
}

// Saved records tell where a sheet went only where the other program moved them: ones that stayed on their
// numbers may never have been looked at by it.
TEST(RepagedMerge, RecordsThatStayedOnTheirNumbersTellNothing) {
    const merge::Sizes four(4, {612.0, 792.0}), five(5, {612.0, 792.0});
    const Prints old = prints("ABCD");
    const Prints now = prints("ABZXD");  // sheet 3 changed beside an inserted sheet: what they show tells nothing
    TakeoffData base;
    for (std::uint32_t p = 1; p <= 4; ++p)
        base.marks.push_back(Mark{.id = "s" + std::to_string(p), .page = p, .x = 0.1, .y = 0.1, .w = 0.01, .h = 0.01});
    TakeoffData ours = base;
    ours.marks.push_back(Mark{.id = "new3", .page = 3, .x = 0.4, .y = 0.4, .w = 0.01, .h = 0.01});
    // The takeoff on disk as the other program left it: untouched, or moved with the pages by a page tool.
    TakeoffData moved = base;
    moved.marks[2].page = 4;
    moved.marks[3].page = 5;
    struct Case {
        const char* what;
        const TakeoffData& theirs;
        Placement sheet3;
    };
    const Case cases[] = {
        // Nothing tells: the sheet keeps its place among the pages, as a guess, and the new mark on it is named.
        {"records left where they were", base, {3, 0, false}},
        {"records moved with their sheets", moved, {4, 0, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(merge::placements(merge::page_map(base, c.theirs, four, five, &old, &now))[2], c.sheet3);
        const auto r = merge::three_way_repaged(base, c.theirs, ours, four, five, &old, &now);
        const auto it = std::find_if(r.data.marks.begin(), r.data.marks.end(), [](const Mark& m) { return m.id == "new3"; });
        ASSERT_NE(it, r.data.marks.end());
        EXPECT_EQ(it->page, c.sheet3.to);
        EXPECT_TRUE(r.report.dropped_pages.empty());
        // The new mark is on a sheet that changed, or whose place is a guess: it is named for checking.
        EXPECT_EQ(r.report.check_pages, std::vector<std::uint32_t>{c.sheet3.to});
    }
}

TEST(RepagedMerge, WithoutFingerprintsPagesAreReadOffTheRecords) {
    const merge::Sizes three(3, {612.0, 792.0});
    TakeoffData base;
    base.marks.push_back(Mark{.id = "a", .page = 1, .x = 0.1, .y = 0.2, .w = 0.05, .h = 0.05});
    TakeoffData theirs = base;
    theirs.marks[0].page = 3;
    const Prints two = prints("AB");  // not one per page: not used
    const auto map = merge::page_map(base, theirs, three, three, &two, &two);
    EXPECT_EQ(map.pages[0].to, 3u);
}

}  // namespace
