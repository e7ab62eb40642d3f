#include "core/page_looks.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json_io.hpp"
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

}  // namespace
