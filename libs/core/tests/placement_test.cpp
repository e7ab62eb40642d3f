// Where the records of a takeoff file go on the PDF it is met with: one decision for every program that meets it.
#include "core/placement.hpp"

#include <algorithm>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/doc.hpp"
#include "core/merge.hpp"
#include "core/page_looks.hpp"
#include "core/pages.hpp"

namespace {

using namespace plenk;

// Sheet `n` of a set, as a reading of its page gives it: words and shapes of its own beside some every sheet shows.
pages::Print sheet(std::uint32_t n) {
    pages::Print p;
    p.digest = {1000 + n, 1};
    p.text = {n, 3};
    for (std::uint32_t i = 0; i < 40; ++i) p.words.push_back(n * 1000 + i * 7 + 1);
    p.words.push_back(999'999);
    for (std::uint32_t i = 0; i < 12; ++i) p.shapes.push_back(n * 1000 + 500 + i * 3);
    return p;
}

pages::Identity made_of(std::uint32_t n) { return pages::Identity{0x5000 + n, 0}; }

// A PDF whose pages show the sheets `order` (sheet numbers, in page order).
struct Pdf {
    std::vector<PageSize> sizes;
    pages::Prints prints;
    pages::Identities ids;
    explicit Pdf(const std::vector<std::uint32_t>& order) {
        for (const std::uint32_t n : order) {
            sizes.emplace_back(612.0, 792.0);
            prints.push_back(sheet(n));
            ids.push_back(made_of(n));
        }
    }
    // Reads the prints of the pages asked for, counting them.
    placement::Read reader(std::vector<std::uint32_t>* asked) const {
        return [this, asked](std::span<const std::uint32_t> only) -> std::optional<pages::Prints> {
            pages::Prints out(prints.size());
            for (const std::uint32_t p : only) {
                if (asked != nullptr) asked->push_back(p);
                out[p - 1] = prints[p - 1];
            }
            return out;
        };
    }
    placement::Pdf known() const { return placement::Pdf{&sizes, nullptr, &ids}; }
};

// A mark on every page of `count` (its id names the page: "m3"), written by a program of ours for `pdf`'s pages.
TakeoffData written_for(const Pdf& pdf) {
    TakeoffData d;
    for (std::uint32_t p = 1; p <= pdf.sizes.size(); ++p)
        d.marks.push_back(Mark{.id = "m" + std::to_string(p), .page = p, .x = 0.1, .y = 0.2, .w = 0.05, .h = 0.3});
    d.pages = looks::with_looks(page_records(pdf.sizes), &pdf.prints, nullptr, &pdf.ids);
    return d;
}

std::vector<std::uint32_t> mark_pages(const TakeoffData& d) {
    std::vector<std::uint32_t> out;
    for (const Mark& m : d.marks) out.push_back(m.page);
    return out;
}

std::vector<std::uint32_t> guess_marks(const TakeoffData& d) {
    std::vector<std::uint32_t> out;
    for (const PageInfo& p : d.pages) {
        if (p.guess) out.push_back(p.page);
    }
    return out;
}

// Page records whose evidence contradicts itself (what they say they were made of is swapped or copied, while what
// they say their pages showed is right, beside the very PDF they were written for) decide nothing: every record
// stays on its page and nothing is dropped or said to have moved.
TEST(Placement, EvidenceThatContradictsItselfDecidesNothing) {
    const Pdf pdf({1, 2, 3, 4, 5, 6});
    const TakeoffData good = written_for(pdf);
    struct Case {
        const char* what;
        std::function<void(TakeoffData&)> edit;
    };
    const std::vector<Case> cases{
        {"objects of pages 1 and 2 swapped", [](TakeoffData& d) { std::swap(d.pages[0].objects, d.pages[1].objects); }},
        {"objects of page 1 copied onto page 2", [](TakeoffData& d) { d.pages[1].objects = d.pages[0].objects; }},
        {"every page's objects moved one page on",
         [](TakeoffData& d) {
             for (std::size_t i = d.pages.size() - 1; i > 0; --i) d.pages[i].objects = d.pages[i - 1].objects;
         }},
        {"a record more than the PDF has pages, a copy of the last",
         [](TakeoffData& d) {
             d.pages.push_back(d.pages.back());
             d.pages.back().page = 7;
         }},
        {"a record more than the PDF has pages, objects of pages 5 and 6 swapped",
         [](TakeoffData& d) {
             std::swap(d.pages[4].objects, d.pages[5].objects);
             d.pages.push_back(d.pages[4]);
             d.pages.back().page = 7;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TakeoffData data = good;
        c.edit(data);
        const placement::FileOf file(data, false);
        const placement::Outcome out = placement::place(file.file(), pdf.known(), pdf.reader(nullptr));
        const TakeoffData& placed = out.placed ? *out.placed : data;
        EXPECT_EQ(mark_pages(placed), (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6}));
        EXPECT_FALSE(out.report.file_repaged);
        EXPECT_TRUE(out.report.dropped_pages.empty());
    }
}

// Another program moved the pages: the records follow their sheets, told by what the pages are made of, and the
// prints read are only those that decide something (none where every page is made of what a record says).
TEST(Placement, RecordsFollowTheirSheetsReadingOnlyWhatDecides) {
    const Pdf was({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    const TakeoffData data = written_for(was);
    const placement::FileOf file(data, false);
    struct Case {
        const char* what;
        std::vector<std::uint32_t> order;
        std::vector<std::uint32_t> pages;  // where the marks of sheets 1-10 go (0: dropped)
    };
    const std::vector<Case> cases{
        {"the first sheet deleted", {2, 3, 4, 5, 6, 7, 8, 9, 10}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"sheets 2 and 9 swapped", {1, 9, 3, 4, 5, 6, 7, 8, 2, 10}, {1, 9, 3, 4, 5, 6, 7, 8, 2, 10}},
        {"the set reversed", {10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, {10, 9, 8, 7, 6, 5, 4, 3, 2, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Pdf now(c.order);
        std::vector<std::uint32_t> asked;
        const placement::Outcome out = placement::place(file.file(), now.known(), now.reader(&asked));
        ASSERT_TRUE(out.placed);
        std::vector<std::uint32_t> pages(10, 0);
        for (const Mark& m : out.placed->marks) pages[std::stoul(m.id.substr(1)) - 1] = m.page;
        EXPECT_EQ(pages, c.pages);
        EXPECT_TRUE(out.report.file_repaged);
        EXPECT_TRUE(out.report.guessed_pages.empty());
        // Every page is made of what a record says: the pages read are those checked against their own record.
        EXPECT_LE(asked.size(), c.order.size());
        EXPECT_EQ(std::set<std::uint32_t>(asked.begin(), asked.end()).size(), asked.size()) << "a page read twice";
    }
}

// What cannot be read leaves the records where they are, named and marked as a guess; each page is asked for once.
TEST(Placement, WhatCannotBeReadKeepsTheRecordsInPlaceNamed) {
    const Pdf was({1, 2, 3, 4});
    const TakeoffData data = written_for(was);
    const placement::FileOf file(data, false);
    const Pdf now({4, 3, 2, 1});
    placement::Pdf unknown = now.known();
    unknown.ids = nullptr;
    std::vector<std::uint32_t> asked;
    const placement::Read fails = [&asked](std::span<const std::uint32_t> only) -> std::optional<pages::Prints> {
        asked.insert(asked.end(), only.begin(), only.end());
        return std::nullopt;
    };
    const placement::Outcome out = placement::place(file.file(), unknown, fails);
    ASSERT_TRUE(out.placed);
    EXPECT_EQ(mark_pages(*out.placed), (std::vector<std::uint32_t>{1, 2, 3, 4}));
    EXPECT_EQ(out.report.guessed_pages, (std::vector<std::uint32_t>{1, 2, 3, 4}));
    EXPECT_EQ(guess_marks(*out.placed), (std::vector<std::uint32_t>{1, 2, 3, 4}));
    EXPECT_EQ(std::set<std::uint32_t>(asked.begin(), asked.end()).size(), asked.size());
}

// A file that says nothing of its pages is taken at its numbers; what its page list tells is told, and only that:
// pages listed otherwise than the PDF has them, records past the PDF's last page (said so, not as pages that
// changed), and the guesses whoever wrote the file marked (said as kept before).
TEST(Placement, AFileThatSaysNothingOfItsPagesIsTakenAtItsNumbersAndToldForWhatItShows) {
    const Pdf pdf({1, 2, 3});
    TakeoffData data;
    for (std::uint32_t p = 1; p <= 3; ++p) data.marks.push_back(Mark{.id = "m" + std::to_string(p), .page = p});
    {
        SCOPED_TRACE("listing the PDF's pages");
        data.pages = page_records(pdf.sizes);
        const placement::FileOf file(data, false);
        const placement::Outcome out = placement::decide(file.file(), pdf.known());
        EXPECT_FALSE(out.placed);
        EXPECT_TRUE(merge::notes(out.report, "x").empty());
    }
    {
        SCOPED_TRACE("listing four pages");
        data.pages = page_records(std::vector<PageSize>(4, PageSize{612, 792}));
        const placement::FileOf file(data, false);
        const placement::Outcome out = placement::decide(file.file(), pdf.known());
        ASSERT_TRUE(out.placed);
        EXPECT_EQ(out.report.unsure_pages, (std::vector<std::uint32_t>{1, 2, 3}));
        EXPECT_FALSE(out.report.unsure_past_end);
        EXPECT_EQ(guess_marks(*out.placed), (std::vector<std::uint32_t>{1, 2, 3}));
    }
    {
        SCOPED_TRACE("listing none, a record past the last page");
        data.pages.clear();
        data.marks.push_back(Mark{.id = "m9", .page = 9});
        const placement::FileOf file(data, false);
        const placement::Outcome out = placement::decide(file.file(), pdf.known());
        EXPECT_EQ(out.report.unsure_pages, (std::vector<std::uint32_t>{1, 2, 3}));
        EXPECT_TRUE(out.report.unsure_past_end);
        const auto notes = merge::notes(out.report, "x");
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_NE(notes[0].find("holds items past the drawing's last page"), std::string::npos) << notes[0];
        EXPECT_EQ(notes[0].find("pages changed"), std::string::npos) << notes[0];
        data.marks.pop_back();
    }
    {
        SCOPED_TRACE("written for these very bytes, page 2 marked as a guess");
        data.pages = page_records(pdf.sizes);
        data.pages[1].guess = true;
        const placement::FileOf file(data, true);
        const placement::Outcome out = placement::decide(file.file(), pdf.known());
        EXPECT_FALSE(out.placed);
        EXPECT_EQ(out.report.marked_pages, std::vector<std::uint32_t>{2});
        const auto notes = merge::notes(out.report, "x");
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_EQ(notes[0],
                  "The items on page(s) 2 were kept in their place on a guess when the drawing's pages changed "
                  "before, and may belong to other sheets; check them.");
    }
}

// Records of a sheet that can no longer be told, kept at their page number, carry the guess mark in the page list
// of every file written from them, as those placed on another page by a guess do.
TEST(Placement, RecordsKeptAtTheirNumberOnAGuessAreMarkedSo) {
    // Sheets 2 and 3 alike but for nothing a reading keeps; sheet 3 withdrawn: which of the two went can't be told.
    Pdf was({1, 2, 3, 4});
    was.prints[2] = was.prints[1];
    was.ids[2] = pages::Identity{0x7777, 0};
    was.ids[1] = pages::Identity{0x7778, 0};
    const TakeoffData data = written_for(was);
    Pdf now({1, 2, 4});
    now.ids[1] = pages::Identity{0x7779, 0};
    const placement::FileOf file(data, false);
    const placement::Outcome out = placement::place(file.file(), now.known(), now.reader(nullptr));
    ASSERT_TRUE(out.placed);
    // Nothing is dropped: the records of both alike sheets stay, at their numbers, a guess.
    EXPECT_EQ(out.placed->marks.size(), 4u);
    EXPECT_TRUE(out.report.dropped_pages.empty());
    const std::vector<std::uint32_t> guessed = out.report.guessed_pages;
    EXPECT_FALSE(guessed.empty());
    const std::vector<std::uint32_t> marks = guess_marks(*out.placed);
    for (const std::uint32_t q : guessed) {
        EXPECT_NE(std::find(marks.begin(), marks.end(), q), marks.end())
            << "page " << q << " is named but its record does not carry the guess";
    }
}

// Records kept on a guess whose own sheet's look is not known (a file that said nothing of its pages, beside a PDF
// that lost some) are written with what the page they were kept on is made of: when another program moves the pages
// later, they go with that page, still marked and named; where that page went, they stay at their number.
TEST(Placement, RecordsKeptOnAGuessWithoutTheirSheetsLookGoWithThePageTheyWereKeptOn) {
    const Pdf was({1, 2, 3, 4, 5, 6});
    TakeoffData data = written_for(was);
    // Pages 2 and 4 hold records kept there on a guess, nothing known of their own sheets: the save writes them so.
    std::vector<PageInfo> list = page_records(was.sizes);
    list[1].guess = list[3].guess = true;
    data.pages = looks::with_looks(list, &was.prints, nullptr, &was.ids);
    ASSERT_TRUE(data.pages[1].objects && !data.pages[1].digest);
    const placement::FileOf file(data, false);
    struct Case {
        const char* what;
        std::vector<std::uint32_t> order;
        std::vector<std::uint32_t> pages;  // where the marks of pages 1-6 go
        std::set<std::uint32_t> marked;
    };
    const std::vector<Case> cases{
        {"reversed", {6, 5, 4, 3, 2, 1}, {6, 5, 4, 3, 2, 1}, {5, 3}},
        {"the page kept on went", {1, 3, 4, 5, 6}, {1, 2, 2, 3, 4, 5}, {2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Pdf now(c.order);
        const placement::Outcome out = placement::place(file.file(), now.known(), now.reader(nullptr));
        ASSERT_TRUE(out.placed);
        std::vector<std::uint32_t> pages;
        for (const Mark& m : out.placed->marks) pages.push_back(m.page);
        EXPECT_EQ(pages, c.pages);
        const std::vector<std::uint32_t> marks = guess_marks(*out.placed);
        EXPECT_EQ(std::set<std::uint32_t>(marks.begin(), marks.end()), c.marked);
        EXPECT_TRUE(out.report.dropped_pages.empty());
        for (const std::uint32_t q : c.marked) {
            EXPECT_NE(std::find(out.report.guessed_pages.begin(), out.report.guessed_pages.end(), q),
                      out.report.guessed_pages.end())
                << q;
        }
    }
}

}  // namespace
