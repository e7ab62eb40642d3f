// Page tools, merge and split of the window on real PDFs: the confirmation once per run, the one-time backup,
// the page order after a move, refused edits that leave the takeoff alone, picks kept per drawing, extract and
// merge with their default names and destinations.
#include "plenk_build_paths.hpp"
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>

#include <fmt/format.h>

#include "app/page_files.hpp"
#include "left_shell.hpp"
#include "pdf/lib.hpp"
#include "pdf/ops.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace plenk;
using plenk::test::LeftShell;
using plenk::test::read_text;

namespace {

Mark mark_on(std::uint32_t page, double x, double y, const std::string& id) {
    Mark m;
    m.id = id;
    m.page = page;
    m.x = x;
    m.y = y;
    m.w = m.h = 0.02;
    return m;
}

// A 10-page drawing "ten.pdf" with a saved mark on pages 3 and 7.
fs::path ten_pages(LeftShell& s) {
    const fs::path pdf = s.dir.path() / "ten.pdf";
    test::sheets(pdf, 10);
    TakeoffData d;
    d.marks = {mark_on(3, 0.1, 0.2, "on-3"), mark_on(7, 0.5, 0.5, "on-7")};
    EXPECT_TRUE(sidecar::save(pdf, d).has_value());
    return pdf;
}

std::uint32_t page_of(OpenDoc& tab, const std::string& id) {
    auto g = tab.doc->lock();
    for (const auto& m : g->data.marks) {
        if (m.id == id) return m.page;
    }
    return 0;
}

TEST(PageTools, AskOncePerRunBackUpOnceAndMoveAPage) {
    LeftShell s;
    const fs::path pdf = ten_pages(s);
    const std::string original = read_text(pdf);
    OpenDoc& tab = s.open(pdf);

    // The first page tool only asks.
    s.era.page_action(page_action::Move{3, 7});
    ASSERT_TRUE(s.era.dialog && std::holds_alternative<dialog::ConfirmPageTool>(*s.era.dialog));
    EXPECT_EQ(read_text(pdf), original);
    EXPECT_FALSE(fs::exists(ops::backup_path(pdf)));

    // "Continue" applies it: the PDF's pages and the takeoff move together, after a backup of the original.
    s.era.dialog.reset();
    s.era.continue_page_tool(page_action::Move{3, 7});
    ASSERT_TRUE(s.settle());
    EXPECT_EQ(test::sheet_order(pdf), (std::vector<int>{1, 2, 4, 5, 6, 7, 3, 8, 9, 10}));
    ASSERT_TRUE(s.era.toast_slot);
    EXPECT_EQ(s.era.toast_slot->text, "Reordered pages");
    EXPECT_FALSE(s.era.toast_slot->error);
    EXPECT_EQ(page_of(tab, "on-3"), 7u);
    EXPECT_EQ(page_of(tab, "on-7"), 6u);
    EXPECT_EQ(sidecar::load(pdf)->marks.size(), 2u);
    EXPECT_EQ(read_text(ops::backup_path(pdf)), original);
    // The history starts afresh with the re-opened PDF.
    EXPECT_TRUE(tab.doc->lock()->undo_stack.empty());

    // The second runs at once; position 0 puts the page last; the backup stays the first original.
    s.era.page_action(page_action::Move{1, 0});
    EXPECT_FALSE(s.era.dialog.has_value());
    ASSERT_TRUE(s.settle());
    EXPECT_EQ(test::sheet_order(pdf), (std::vector<int>{2, 4, 5, 6, 7, 3, 8, 9, 10, 1}));
    EXPECT_EQ(read_text(ops::backup_path(pdf)), original);
}

TEST(PageTools, MovedPageOrders) {
    struct Case {
        std::uint32_t from, to;
        std::vector<std::uint32_t> order;
    };
    const Case cases[] = {
        {3, 7, {1, 2, 4, 5, 6, 7, 3, 8, 9, 10}},
        {3, 0, {1, 2, 4, 5, 6, 7, 8, 9, 10, 3}},
        {3, 11, {1, 2, 4, 5, 6, 7, 8, 9, 10, 3}},
        {10, 1, {10, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
    };
    for (const auto& c : cases) EXPECT_EQ(move_order(10, c.from, c.to), c.order) << c.from << " to " << c.to;
}

TEST(PageTools, DeletingEveryPageIsRefusedAndTheTakeoffStays) {
    LeftShell s;
    const fs::path pdf = ten_pages(s);
    const std::string pdf_before = read_text(pdf);
    const std::string takeoff_before = read_text(sidecar::sidecar_path(pdf));
    OpenDoc& tab = s.open(pdf);
    tab.picked = {2, 4};
    s.era.page_tools_confirmed = true;
    s.era.page_action(page_action::Delete{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}});
    ASSERT_TRUE(s.settle());
    ASSERT_TRUE(s.era.toast_slot);
    EXPECT_TRUE(s.era.toast_slot->error);
    EXPECT_FALSE(s.era.toast_slot->text.empty());
    EXPECT_EQ(read_text(pdf), pdf_before);
    EXPECT_EQ(read_text(sidecar::sidecar_path(pdf)), takeoff_before);
    EXPECT_FALSE(fs::exists(ops::backup_path(pdf))) << "no backup of an edit that did not go in";
    EXPECT_EQ(tab.doc->lock()->data.marks.size(), 2u);
    EXPECT_EQ(tab.picked, (std::set<std::uint32_t>{2, 4}));
}

TEST(PageTools, ABackupThatCannotBeMadeIsToldAsSuchAndNothingChanges) {
    LeftShell s;
    const fs::path pdf = ten_pages(s);
    const std::string pdf_before = read_text(pdf);
    // A folder where the backup goes: the edit must not go on without one.
    fs::create_directory(ops::backup_path(pdf));
    s.open(pdf);
    s.era.page_tools_confirmed = true;
    s.era.page_action(page_action::Delete{{2}});
    ASSERT_TRUE(s.settle());
    ASSERT_TRUE(s.era.toast_slot);
    EXPECT_TRUE(s.era.toast_slot->error);
    EXPECT_EQ(s.era.toast_slot->text, "Couldn't back up the PDF: cannot back up " + pdf.string() + ": " +
                                          ops::backup_path(pdf).string() + " is in the way: it is a folder, not a file");
    EXPECT_EQ(read_text(pdf), pdf_before);
    EXPECT_TRUE(fs::is_directory(ops::backup_path(pdf)));
}

TEST(PageTools, DeleteAndRotateClearThePicksAndCarryTheMarks) {
    LeftShell s;
    const fs::path pdf = ten_pages(s);
    OpenDoc& tab = s.open(pdf);
    s.era.page_tools_confirmed = true;
    tab.picked = {1, 2};
    s.era.page_action(page_action::Delete{{1, 2}});
    ASSERT_TRUE(s.settle());
    EXPECT_EQ(s.era.toast_slot->text, "Deleted 2 page(s)");
    EXPECT_TRUE(tab.picked.empty());
    EXPECT_EQ(tab.page_count(), 8u);
    EXPECT_EQ(page_of(tab, "on-3"), 1u);

    s.era.page_action(page_action::Rotate{{1}, 1});
    ASSERT_TRUE(s.settle());
    EXPECT_EQ(s.era.toast_slot->text, "Rotated 1 page(s)");
    EXPECT_EQ(tab.page_size(1), (std::pair<double, double>{792, 612}));
    const Mark m = sidecar::load(pdf)->marks.front();
    EXPECT_EQ(m.id, "on-3");
    EXPECT_NE(std::pair(m.x, m.y), std::pair(0.1, 0.2));
}

TEST(PageTools, ABlankPageTakesTheSizeOfThePageInView) {
    LeftShell s;
    const fs::path pdf = s.dir.path() / "set.pdf";
    fs::copy_file(fs::path(PLENK_FIXTURES_DIR) / "drawing-set.pdf", pdf);
    OpenDoc& tab = s.open(pdf);
    tab.go_to_page(5);
    const auto size = tab.page_size(5);
    const auto count = tab.page_count();
    s.era.page_tools_confirmed = true;
    s.era.page_action(page_action::InsertBlank{6});
    ASSERT_TRUE(s.settle());
    EXPECT_EQ(s.era.toast_slot->text, "Inserted a blank page");
    ASSERT_EQ(tab.page_count(), count + 1);
    EXPECT_NEAR(tab.page_size(6).first, size.first, 0.5);
    EXPECT_NEAR(tab.page_size(6).second, size.second, 0.5);
}

// A drawing whose takeoff keeps sheet 2's count at its page on a guess (its page record says so): every page tool of
// the window carries the guess with its page and names, in its warning, the pages of what it wrote that hold it.
TEST(PageTools, EveryPageToolNamesThePagesOfItsOutputHoldingAGuess) {
    LeftShell s;
    const fs::path pdf = s.dir.path() / "plan.pdf";
    test::sheets(pdf, 5);
    TakeoffData saved;
    saved.pages = page_records(std::vector<PageSize>(5, PageSize{612, 792}));
    saved.pages[1].guess = true;
    saved.pages[1].digest = std::string(15, 'b') + "0";
    saved.marks = {mark_on(2, 0.1, 0.1, "guessed"), mark_on(4, 0.2, 0.2, "told")};
    ASSERT_TRUE(sidecar::save(pdf, saved).has_value());
    s.open(pdf);
    const auto named = [](const std::string& file, std::uint32_t page) {
        return fmt::format("{}: the items on page(s) {} were kept in their place on a guess", file, page);
    };
    const auto warned = [&](const std::string& text) {
        EXPECT_NE(s.era.toast_slot->text.find(text), std::string::npos) << s.era.toast_slot->text;
        EXPECT_TRUE(s.era.toast_slot->error);
    };

    s.answer(s.dir.path() / "out.pdf");
    s.era.page_action(page_action::Extract{{4, 2}});
    ASSERT_TRUE(s.settle());
    warned(named("out.pdf", 2));

    s.answer(s.dir.path() / "parts");
    s.era.dialog = dialog::Split{"", std::nullopt, 0, 3};
    EXPECT_EQ(s.era.run_split(0, 3, ""), std::nullopt);
    ASSERT_TRUE(s.settle());
    warned(named("plan_001.pdf", 2));

    s.era.page_tools_confirmed = true;
    s.era.page_action(page_action::Delete{{1}});
    ASSERT_TRUE(s.settle());
    warned(named("plan.pdf", 1));
    const auto after = sidecar::load(pdf);
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->pages.at(0).guess);

    const fs::path merged = s.dir.path() / "Merged.pdf";
    const fs::path other = s.dir.path() / "other.pdf";
    test::sheets(other, 1);
    s.era.page_action(page_action::Merge{});
    s.answer(merged);
    EXPECT_EQ(s.era.run_merge({other, pdf}), std::nullopt);
    ASSERT_TRUE(s.settle());
    const auto m = sidecar::load(merged);
    ASSERT_TRUE(m);
    std::vector<std::uint32_t> marked;
    for (const PageInfo& p : m->pages) {
        if (p.guess) marked.push_back(p.page);
    }
    EXPECT_EQ(marked, std::vector<std::uint32_t>{2});
}

TEST(PageTools, PicksBelongToTheirDrawing) {
    LeftShell s;
    const fs::path a = s.dir.path() / "a.pdf", b = s.dir.path() / "b.pdf";
    test::sheets(a, 5);
    test::sheets(b, 5);
    s.open(a).picked = {2, 3};
    s.open(b);
    EXPECT_EQ(s.era.page_list(), (std::vector<std::uint32_t>{1}));
    s.era.active = 0;
    EXPECT_EQ(s.era.page_list(), (std::vector<std::uint32_t>{2, 3}));
}

TEST(Extract, OffersItsDefaultNamesAndWritesThePages) {
    LeftShell s;
    const fs::path pdf = ten_pages(s);
    s.open(pdf);
    EXPECT_EQ(extract_default_name(pdf, {4}), "ten p4.pdf");
    EXPECT_EQ(extract_default_name(pdf, {4, 5}), "ten extract.pdf");

    const fs::path out = s.dir.path() / "out.pdf";
    s.answer(out);
    s.era.page_action(page_action::Extract{{3, 4}});
    EXPECT_FALSE(s.era.dialog.has_value());  // no confirmation: the open PDF is not changed
    ASSERT_TRUE(s.settle());
    EXPECT_NE(s.zenity_args().find("--filename=ten extract.pdf"), std::string::npos);
    EXPECT_EQ(s.era.toast_slot->text, "Extracted 2 page(s) to out.pdf");
    EXPECT_EQ(test::sheet_order(out), (std::vector<int>{3, 4}));
    EXPECT_EQ(sidecar::load(out)->marks.size(), 1u);
}

TEST(Merge, AnUnsavedDrawingIsMergedWithItsChangesAndTheResultOpens) {
    LeftShell s;
    const fs::path a = s.dir.path() / "a.pdf", b = s.dir.path() / "b.pdf";
    test::sheets(a, 3);
    test::sheets(b, 2);
    TakeoffData saved_b;
    saved_b.marks = {mark_on(2, 0.3, 0.3, "b-2")};
    ASSERT_TRUE(sidecar::save(b, saved_b).has_value());
    OpenDoc& tab = s.open(a);
    tab.doc->lock()->edit("Count", [](TakeoffData& d) { d.marks.push_back(mark_on(3, 0.4, 0.4, "a-3")); });
    ASSERT_TRUE(tab.unsaved());

    s.era.page_action(page_action::Merge{});
    ASSERT_TRUE(s.era.dialog && std::holds_alternative<dialog::Merge>(*s.era.dialog));
    EXPECT_EQ(std::get<dialog::Merge>(*s.era.dialog).files, (std::vector<fs::path>{a}));

    const fs::path merged = s.dir.path() / "Merged.pdf";
    s.answer(merged);
    EXPECT_EQ(s.era.run_merge({a, b}), std::nullopt);
    ASSERT_TRUE(s.settle());
    EXPECT_NE(s.zenity_args().find("--filename=Merged.pdf"), std::string::npos);
    EXPECT_EQ(test::sheet_order(merged), (std::vector<int>{1, 2, 3, 1, 2}));
    ASSERT_EQ(s.era.docs.size(), 2u);
    EXPECT_EQ(s.era.docs[s.era.active].path, merged);
    // The Merge dialog closes once the result is open.
    s.frame();
    EXPECT_FALSE(s.era.dialog.has_value());
    std::map<std::string, std::uint32_t> pages;
    const auto merged_takeoff = sidecar::load(merged);
    ASSERT_TRUE(merged_takeoff);
    for (const auto& m : merged_takeoff->marks) pages[m.id] = m.page;
    EXPECT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages.begin()->second, 3u);       // a-3: A's unsaved mark on its own page
    EXPECT_EQ(std::next(pages.begin())->second, 5u);  // b-2: B's page 2 is page 5
}

// A closed drawing whose takeoff records share ids is merged as it shows when opened: every item, each with the
// takeoff item that collects its kind.
TEST(Merge, AClosedDrawingWhoseRecordsShareIdsBringsEveryItemWithItsTakeoffItem) {
    LeftShell s;
    const fs::path a = s.dir.path() / "a.pdf", b = s.dir.path() / "b.pdf";
    test::sheets(a, 1);
    test::sheets(b, 1);
    TakeoffData saved_b;
    saved_b.categories = {{.id = "c1", .name = "Doors", .color = "#D83A3A"},
                          {.id = "c1", .name = "Walls", .color = "#3366CC", .kind = CategoryKind::Length}};
    saved_b.marks = {mark_on(1, 0.3, 0.3, "b"), mark_on(1, 0.5, 0.5, "b")};
    saved_b.marks[0].category_id = saved_b.marks[1].category_id = "c1";
    Measurement wall;
    wall.id = "b";
    wall.page = 1;
    wall.category_id = "c1";
    wall.points = {{0.1, 0.5}, {0.6, 0.5}};
    saved_b.measurements = {wall};
    ASSERT_TRUE(sidecar::save(b, saved_b).has_value());
    s.open(a);

    const fs::path merged = s.dir.path() / "Merged.pdf";
    s.answer(merged);
    EXPECT_EQ(s.era.run_merge({a, b}), std::nullopt);
    ASSERT_TRUE(s.settle());
    const auto t = sidecar::load(merged);
    ASSERT_TRUE(t);
    auto item_of = [&](const std::optional<std::string>& id) {
        const Category* c = id ? t->category(*id) : nullptr;
        return c ? c->name : std::string("none");
    };
    std::vector<std::string> items;
    for (const auto& m : t->marks) items.push_back(m.id + " " + item_of(m.category_id));
    for (const auto& m : t->measurements) items.push_back(m.id + " " + item_of(m.category_id));
    EXPECT_EQ(items, (std::vector<std::string>{"b Doors", "b_2 Doors", "b_3 Walls"}));
}

TEST(Merge, ADestinationThatIsAnInputOrAnOpenDrawingIsRefused) {
    LeftShell s;
    const fs::path a = s.dir.path() / "a.pdf", b = s.dir.path() / "b.pdf", c = s.dir.path() / "c.pdf";
    test::sheets(a, 2);
    test::sheets(b, 2);
    test::sheets(c, 2);
    s.open(c);
    const std::string before = read_text(a), before_c = read_text(c);

    s.answer(a);
    auto e = s.era.run_merge({a, b});
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, "Can't merge into a.pdf: it is one of the PDFs being merged");

    s.answer(s.dir.path() / "." / "c.pdf");
    e = s.era.run_merge({a, b});
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, "Can't merge into c.pdf: it is open in a tab. Close it or choose another name");
    EXPECT_FALSE(s.era.page_work_busy());
    EXPECT_EQ(read_text(a), before);
    EXPECT_EQ(read_text(c), before_c);
}

// A mark saved on a page its PDF lacks (page 4 of a 3-page drawing whose takeoff lists its 3 pages) never lands on
// another PDF's sheet: merge, insert-from and split leave it out and say so in a warning.
TEST(PageTools, RecordsOnPagesAPdfLacksAreLeftOutAndTold) {
    LeftShell s;
    const fs::path a = s.dir.path() / "a.pdf", b = s.dir.path() / "b.pdf";
    test::sheets(a, 3);
    test::sheets(b, 2);
    TakeoffData saved_a;
    saved_a.pages = page_records(std::vector<PageSize>(3, PageSize{612, 792}));
    saved_a.marks = {mark_on(1, 0.1, 0.1, "a-1"), mark_on(4, 0.2, 0.2, "stale")};
    ASSERT_TRUE(sidecar::save(a, saved_a).has_value());
    TakeoffData saved_b;
    saved_b.marks = {mark_on(1, 0.3, 0.3, "b-1")};
    ASSERT_TRUE(sidecar::save(b, saved_b).has_value());
    const std::string told = "1 item on pages a.pdf lacks (it has 3 pages): page 4: Count 2";
    const auto pages_of = [](const fs::path& pdf) {
        std::map<std::string, std::uint32_t> pages;
        const auto t = sidecar::load(pdf);
        EXPECT_TRUE(t) << pdf;
        if (t) {
            for (const auto& m : t->marks) pages[m.id] = m.page;
        }
        return pages;
    };

    // From the Merge dialog, as the window runs it.
    s.era.page_action(page_action::Merge{});
    const fs::path merged = s.dir.path() / "Merged.pdf";
    s.answer(merged);
    EXPECT_EQ(s.era.run_merge({a, b}), std::nullopt);
    ASSERT_TRUE(s.settle());
    EXPECT_EQ(pages_of(merged), (std::map<std::string, std::uint32_t>{{"a-1", 1}, {"b-1", 4}}));
    ASSERT_TRUE(s.era.toast_slot);
    EXPECT_EQ(s.era.toast_slot->text, "Merged into Merged.pdf; left out: " + told);
    EXPECT_TRUE(s.era.toast_slot->error);

    // Inserted into the open b.pdf before its page 1.
    s.open(b);
    s.era.page_tools_confirmed = true;
    s.answer(a);
    s.era.page_action(page_action::InsertFrom{1});
    ASSERT_TRUE(s.settle());
    ASSERT_TRUE(s.era.toast_slot);
    EXPECT_EQ(s.era.toast_slot->text, "Inserted 3 page(s); left out: " + told);
    EXPECT_TRUE(s.era.toast_slot->error);
    EXPECT_EQ(pages_of(b), (std::map<std::string, std::uint32_t>{{"a-1", 1}, {"b-1", 4}}));

    s.open(a);
    const fs::path folder = s.dir.path() / "parts";
    s.answer(folder);
    s.era.dialog = dialog::Split{"", std::nullopt, 0, 2};
    EXPECT_EQ(s.era.run_split(0, 2, ""), std::nullopt);
    ASSERT_TRUE(s.settle());
    // The opening of a.pdf told what it leaves out as well; the split's line comes after it.
    EXPECT_TRUE(s.era.toast_slot->text.ends_with("\nWrote 2 files; left out: " + told)) << s.era.toast_slot->text;
    EXPECT_TRUE(s.era.toast_slot->error);
    EXPECT_EQ(pages_of(folder / "a_001.pdf"), (std::map<std::string, std::uint32_t>{{"a-1", 1}}));
    EXPECT_TRUE(pages_of(folder / "a_002.pdf").empty());
}

// Every file under `folder` with its size and a digest of its bytes.
std::map<std::string, std::string> folder_state(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        out[fs::relative(e.path(), folder).string()] =
            e.is_regular_file() ? fmt::format("{} bytes, digest {:x}", fs::file_size(e.path()),
                                              std::hash<std::string>{}(read_text(e.path())))
                                : "(folder)";
    return out;
}

// A drawing whose pages the engine can't read (it needs a password, or its encryption is damaged so that the engine
// reads no page in it) is never taken for one without pages: its tab says why it can't be opened, and no page tool,
// extract, split, merge or insert writes anything of it or over it; those that run say why they can't.
TEST(PageTools, ADrawingWhosePagesCantBeReadIsRefusedAndNothingIsWritten) {
    const std::pair<const char*, std::string> files[] = {
        {"password-rc4-128-v4.pdf", "pdfium: the PDF needs a password to open"},
        {"encrypt-dropped.pdf", "pdfium: the PDF needs a password to open"},
        {"encryption-lost.pdf",
         "pdfium: the pages of this PDF can't be read: it is encrypted and its encryption dictionary can't be read"},
    };
    for (const auto& [name, refusal] : files) {
        SCOPED_TRACE(name);
        LeftShell s;
        const fs::path folder = s.dir.path() / "drawings";
        fs::create_directory(folder);
        const fs::path locked = folder / "locked.pdf", good = folder / "good.pdf";
        fs::copy_file(fs::path(PLENK_FIXTURES_DIR) / "locked" / name, locked);
        fs::last_write_time(locked, fs::file_time_type::clock::now() - std::chrono::hours(1));
        test::sheets(good, 2);
        const auto before = folder_state(folder);
        s.era.page_tools_confirmed = true;
        // Waits for the work a tool started (if any) to be over, then checks that nothing was written and that what
        // was said is the refusal.
        const auto refused = [&](const std::string& what) {
            SCOPED_TRACE(what);
            EXPECT_TRUE(s.frames_until([&] { return !s.era.page_work_busy(); }));
            s.frame();
            EXPECT_EQ(folder_state(folder), before);
            if (s.era.toast_slot) {
                EXPECT_TRUE(s.era.toast_slot->error);
                EXPECT_EQ(s.era.toast_slot->text, refusal);
            }
            s.era.toast_slot.reset();
        };

        s.era.open(locked);
        OpenDoc& tab = s.era.docs.at(s.era.active);
        ASSERT_TRUE(s.frames_until([&] { return tab.error.has_value() || tab.opened; }));
        EXPECT_FALSE(tab.opened);
        EXPECT_EQ(tab.error.value_or(""), "Could not open the PDF: " + refusal);
        s.era.page_action(page_action::Delete{{1}});
        refused("delete");
        s.era.page_action(page_action::Rotate{{1}, 1});
        refused("rotate");
        s.era.page_action(page_action::InsertBlank{1});
        refused("insert a blank page");
        s.answer(good);
        s.era.page_action(page_action::InsertFrom{1});
        refused("insert pages from another PDF");
        s.era.page_action(page_action::Move{1, 2});
        refused("move a page");
        s.answer(folder / "part.pdf");
        s.era.page_action(page_action::Extract{{1}});
        refused("extract");
        s.answer(folder / "parts");
        (void)s.era.run_split(0, 1, "");
        refused("split");

        // As an input of a merge, and as the PDF inserted into a drawing that opens.
        s.answer(folder / "merged.pdf");
        EXPECT_EQ(s.era.run_merge({good, locked}), std::nullopt);
        ASSERT_TRUE(s.frames_until([&] { return !s.era.page_work_busy() && s.era.toast_slot.has_value(); }));
        refused("merge");
        s.open(good);
        s.answer(locked);
        s.era.page_action(page_action::InsertFrom{1});
        ASSERT_TRUE(s.frames_until([&] { return !s.era.page_work_busy() && s.era.toast_slot.has_value(); }));
        refused("insert its pages into another drawing");
    }
}

TEST(Split, RangesAreReadEntryByEntry) {
    auto r = split_ranges("1-3, 5 ,,7-9", 10);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 3}, {5, 5}, {7, 9}}));
    EXPECT_EQ(split_ranges(", ,", 10).error(), "Type at least one range");
    EXPECT_FALSE(split_ranges("1-3, x", 10).has_value());
    EXPECT_FALSE(split_ranges("9-12", 10).has_value());
}

TEST(Split, WritesTheFilesAndOpensTheFolder) {
    LeftShell s;
    const fs::path pdf = ten_pages(s);
    s.open(pdf);
    // Nothing but commas: refused before the folder is asked for.
    EXPECT_EQ(s.era.run_split(1, 1, ", ,"), "Type at least one range");
    EXPECT_EQ(s.zenity_args(), "");
    // A cancelled folder choice is silent.
    EXPECT_EQ(s.era.run_split(1, 1, "1-3"), std::nullopt);
    EXPECT_FALSE(s.era.page_work_busy());

    const fs::path folder = s.dir.path() / "parts";
    s.answer(folder);
    s.era.dialog = dialog::Split{"1-3, 5, 7-9", std::nullopt, 1, 1};
    EXPECT_EQ(s.era.run_split(1, 1, "1-3, 5, 7-9"), std::nullopt);
    ASSERT_TRUE(s.settle());
    EXPECT_EQ(s.era.toast_slot->text, "Wrote 3 files");
    ASSERT_EQ(s.launched->size(), 1u);
    EXPECT_EQ(s.launched->front(), folder.string());
    std::size_t pdfs = 0;
    for (const auto& e : fs::directory_iterator(folder)) pdfs += e.path().extension() == ".pdf";
    EXPECT_EQ(pdfs, 3u);
    s.frame();
    EXPECT_FALSE(s.era.dialog.has_value());
}

}  // namespace

namespace {

// The centre of the accent-filled main button of the open dialog, found from the colours of its draw list.
std::optional<ImVec2> main_button() {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    if (g.OpenPopupStack.empty() || !g.OpenPopupStack.back().Window) return std::nullopt;
    const ImDrawList* dl = g.OpenPopupStack.back().Window->DrawList;
    const ImU32 fill = ImGui::GetColorU32(ImGui::ColorConvertU32ToFloat4(Palette::dark_set().accent_fill.packed()));
    ImVec2 lo(FLT_MAX, FLT_MAX), hi(-FLT_MAX, -FLT_MAX);
    for (const auto& v : dl->VtxBuffer) {
        if (v.col != fill) continue;
        lo = ImVec2(std::min(lo.x, v.pos.x), std::min(lo.y, v.pos.y));
        hi = ImVec2(std::max(hi.x, v.pos.x), std::max(hi.y, v.pos.y));
    }
    if (lo.x > hi.x) return std::nullopt;
    return ImVec2((lo.x + hi.x) / 2, (lo.y + hi.y) / 2);
}

// A dialog that sizes itself to its content takes a few frames to settle its size and place.
void settle_dialog(LeftShell& s) {
    for (int i = 0; i < 4; ++i) s.frame();
}

TEST(PageChangeDialog, ContinueRunsTheToolAndTheNextOneGoesAhead) {
    LeftShell s;
    const fs::path pdf = ten_pages(s);
    OpenDoc& tab = s.open(pdf);
    s.era.page_action(page_action::Rotate{{2}, 1});
    settle_dialog(s);
    const auto at = main_button();
    ASSERT_TRUE(at);
    s.click(at->x, at->y);
    EXPECT_TRUE(s.era.page_tools_confirmed);
    EXPECT_FALSE(s.era.dialog.has_value());
    ASSERT_TRUE(s.settle());
    EXPECT_EQ(s.era.toast_slot->text, "Rotated 1 page(s)");
    EXPECT_EQ(tab.page_size(2), (std::pair<double, double>{792, 612}));
    s.era.page_action(page_action::Rotate{{2}, 3});
    EXPECT_FALSE(s.era.dialog.has_value());
    ASSERT_TRUE(s.settle());
    EXPECT_EQ(tab.page_size(2), (std::pair<double, double>{612, 792}));
}

TEST(MergeDialog, StaysDisabledWithOneFileAndMergesWithTwo) {
    LeftShell s;
    const fs::path a = s.dir.path() / "a.pdf", b = s.dir.path() / "b.pdf";
    test::sheets(a, 2);
    test::sheets(b, 1);
    s.open(a);
    s.era.page_action(page_action::Merge{});
    settle_dialog(s);
    // One file: the main button is drawn dimmed.
    auto at = main_button();
    EXPECT_FALSE(at);
    ASSERT_TRUE(s.era.dialog && std::holds_alternative<dialog::Merge>(*s.era.dialog));
    std::get<dialog::Merge>(*s.era.dialog).files.push_back(b);
    const fs::path merged = s.dir.path() / "m.pdf";
    s.answer(merged);
    settle_dialog(s);
    at = main_button();
    ASSERT_TRUE(at);
    s.click(at->x, at->y);
    ASSERT_TRUE(s.settle());
    s.frame();
    EXPECT_FALSE(s.era.dialog.has_value());
    EXPECT_EQ(s.era.docs[s.era.active].path, merged);
    EXPECT_EQ(test::sheet_order(merged), (std::vector<int>{1, 2, 1}));
}

}  // namespace

namespace {

// Whether a modal window of the toolkit is open (the busy state or a dialog).
bool modal_open() {
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    return !g.OpenPopupStack.empty() && g.OpenPopupStack.back().Window &&
           (g.OpenPopupStack.back().Window->Flags & ImGuiWindowFlags_Modal);
}

TEST(PageWork, TheWindowKeepsDrawingAndTakesNoEditsUntilThePageToolIsDone) {
    LeftShell s;
    const fs::path pdf = ten_pages(s);
    OpenDoc& tab = s.open(pdf);
    test::add_mark(*tab.doc, "new");
    tab.save_now();
    s.era.page_tools_confirmed = true;
    std::optional<sidecar::DrawingLock> held;
    {
        // Another writer holds the drawing: the page tool waits for it off the UI thread.
        auto lock = sidecar::lock_drawing(pdf, sidecar::LockMode::Exclusive);
        ASSERT_TRUE(lock);
        held.emplace(std::move(*lock));
    }
    s.era.page_action(page_action::Rotate{{1}, 1});
    ASSERT_TRUE(s.era.page_work_busy());
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(s.frame().repaint_after.has_value());
    EXPECT_TRUE(modal_open());
    s.press('Z', true);
    s.type("c");
    s.press(test::key::PageDown);
    EXPECT_EQ(tab.doc->lock()->data.marks.size(), 3u);
    EXPECT_EQ(s.era.canvas.tool, Tool::Select);
    EXPECT_EQ(tab.page, 1u);
    EXPECT_TRUE(s.era.page_work_busy());

    held.reset();
    ASSERT_TRUE(s.settle());
    EXPECT_EQ(s.era.toast_slot->text, "Rotated 1 page(s)");
    s.frame();
    EXPECT_FALSE(modal_open());
    s.type("c");
    EXPECT_EQ(s.era.canvas.tool, Tool::Count);
}

}  // namespace
