#include "pdf/ops.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <thread>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/doc.hpp"
#include "core/sidecar.hpp"
#include "pdf/lib.hpp"
#include "page_builder.hpp"
#include "pdf_test_util.hpp"
#include "race_rounds.hpp"
#include "write_failures.hpp"

namespace plenk::ops {
namespace {

using namespace plenk::testing;
namespace fs = std::filesystem;

std::string sheet(int i) { return fmt::format("SHEET {:02} OF 12", i); }

Mark mark(std::string id, std::uint32_t page, double x = 0.1, double y = 0.2, double w = 0.3, double h = 0.1) {
    Mark m;
    m.id = std::move(id);
    m.page = page;
    m.x = x;
    m.y = y;
    m.w = w;
    m.h = h;
    return m;
}

Viewport viewport(std::string id, std::uint32_t page) {
    Viewport v;
    v.id = std::move(id);
    v.page = page;
    v.name = "Detail";
    v.w = 0.5;
    v.h = 0.5;
    v.scale = PageScale{page, {0, 0}, {1, 0}, 10, "ft"};
    return v;
}

// Mark id -> page.
std::map<std::string, std::uint32_t> mark_pages(const TakeoffData& d) {
    std::map<std::string, std::uint32_t> out;
    for (const auto& m : d.marks) out[m.id] = m.page;
    return out;
}

class Ops : public TempDirTest {
protected:
    // A PDF of the listed sheets of the 12-page set, with one mark "p{k}" on each of its pages.
    fs::path drawing(const std::string& name, std::vector<std::uint32_t> sheets, const std::string& prefix = "p") {
        auto pdf = dir() / name;
        auto r = tools::extract_pages(fixture("set-12.pdf"), sheets, pdf);
        EXPECT_TRUE(r);
        TakeoffData t;
        for (std::uint32_t k = 1; k <= sheets.size(); ++k) t.marks.push_back(mark(prefix + std::to_string(k), k));
        EXPECT_TRUE(sidecar::save(pdf, t));
        return pdf;
    }
};

TEST_F(Ops, BackupIsMadeOnceAndNeverRefreshed) {
    auto pdf = drawing("plan.pdf", {1, 2, 3});
    const auto original = read_bytes(pdf);
    auto backup = backup_once(pdf);
    ASSERT_TRUE(backup) << backup.error().text;
    EXPECT_EQ(*backup, dir() / "plan (original).pdf");
    EXPECT_EQ(read_bytes(*backup), original);

    TakeoffData t;
    ASSERT_TRUE(edit_in_place(pdf, t, PageEdit::Delete{{1}}));
    auto again = backup_once(pdf);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *backup);
    EXPECT_EQ(read_bytes(*backup), original);

    fs::remove(*backup);
    ASSERT_TRUE(backup_once(pdf));
    EXPECT_EQ(read_bytes(*backup), read_bytes(pdf));
    EXPECT_TRUE(leftovers(dir()).empty());
}

// An edit that keeps a backup makes it only when the edit goes in, as a copy of the revision edited: an edit that
// fails (refused, or its PDF or its takeoff file not written) leaves no backup of a revision that was never edited.
// Turning pages by whole turns writes nothing and makes no backup.
TEST_F(Ops, TheBackupIsMadeOnlyWhenTheEditGoesIn) {
    auto pdf = drawing("plan.pdf", {1, 2, 3});
    const auto pdf_before = read_bytes(pdf);
    const auto takeoff_before = read_bytes(sidecar::sidecar_path(pdf));
    const auto backup = backup_path(pdf);
    // The disk takes half of the PDF; or the PDF and the backup, but not the takeoff, larger than both.
    const auto pdf_size = fs::file_size(pdf);
    struct Case {
        const char* what;
        PageEdit edit;
        std::uintmax_t limit;  // the largest file the disk takes (none: 0)
        std::string error;
    };
    const std::vector<Case> cases{
        {"every page", PageEdit::Delete{{1, 2, 3}}, 0, "cannot delete every page"},
        {"a page outside", PageEdit::Rotate{1, {1, 9}}, 0, "page 9 out of range (1..=3)"},
        {"the PDF not written", PageEdit::Delete{{1}}, pdf_size / 2, "cannot write " + (dir() / "plan.pdf.plenk-").string()},
        {"the takeoff not written", PageEdit::Delete{{1}}, pdf_size + pdf_size / 2,
         "io: cannot write " + (dir() / "plan.pdf.plenk.json.plenk-").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TakeoffData t = load(pdf);
        for (std::uint32_t i = 0; c.limit != 0 && i < 4 * pdf_size / 100; ++i) t.marks.push_back(mark("m" + std::to_string(i), 2));
        std::expected<std::string, PdfError> r;
        {
            std::optional<plenk::testing::FileSizeLimit> full;
            if (c.limit != 0) full.emplace(c.limit);
            r = edit_in_place(pdf, t, c.edit, Backup::Once);
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << r.error().message();
        EXPECT_FALSE(fs::exists(backup));
        EXPECT_FALSE(fs::exists(sidecar::sidecar_path(backup)));
        EXPECT_EQ(read_bytes(pdf), pdf_before);
        EXPECT_EQ(read_bytes(sidecar::sidecar_path(pdf)), takeoff_before);
    }
    for (std::int32_t turns : {0, 4, -4}) {
        TakeoffData t = load(pdf);
        auto r = edit_in_place(pdf, t, PageEdit::Rotate{turns, {1}}, Backup::Once);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, "Nothing to rotate: whole turns leave the pages as they are");
        EXPECT_EQ(read_bytes(pdf), pdf_before);
        EXPECT_FALSE(fs::exists(backup));
    }
    TakeoffData t = load(pdf);
    ASSERT_TRUE(edit_in_place(pdf, t, PageEdit::Rotate{1, {1}}, Backup::Once));
    EXPECT_EQ(read_bytes(backup), pdf_before);
    EXPECT_EQ(read_bytes(sidecar::sidecar_path(backup)), takeoff_before);
    EXPECT_NE(read_bytes(pdf), pdf_before);
    EXPECT_TRUE(leftovers(dir()).empty());
}

// A drawing saved after other data (zeros before its header) is edited from its header on, and its backup is the
// whole file as it was, the data before the header included.
TEST_F(Ops, TheBackupOfAPdfAfterOtherDataIsTheWholeFile) {
    auto pdf = drawing("plan.pdf", {1, 2, 3});
    const std::string before = std::string(2u << 20, '\0') + read_bytes(pdf);
    std::ofstream(pdf, std::ios::binary | std::ios::trunc) << before;
    TakeoffData t = load(pdf);
    auto r = edit_in_place(pdf, t, PageEdit::Delete{{1}}, Backup::Once);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, "Deleted 1 page(s)");
    EXPECT_EQ(read_bytes(backup_path(pdf)), before);
    EXPECT_EQ(page_heads(pdf), (std::vector<std::string>{sheet(2), sheet(3)}));
    EXPECT_EQ(mark_pages(t), (std::map<std::string, std::uint32_t>{{"p2", 1}, {"p3", 2}}));
    EXPECT_TRUE(leftovers(dir()).empty());
}

// A new revision put at the drawing's path by another program after the edit read the old one: the edit is
// refused, and no backup is made, of either revision.
TEST_F(Ops, ARevisionThatLandsBeforeTheBackupLeavesNone) {
    auto pdf = drawing("plan.pdf", {1, 2, 3});
    auto next = drawing("next.pdf", {4, 5});
    const auto revision = read_bytes(next);
    auto lock = sidecar::lock_drawing(pdf, sidecar::LockMode::Exclusive);
    ASSERT_TRUE(lock);
    auto input = tools::Input::open(pdf);
    ASSERT_TRUE(input);
    fs::rename(next, pdf);
    TakeoffData t = load(pdf);
    auto r = edit_in_place(*lock, std::move(*input), t, PageEdit::Delete{{1}}, Backup::Once);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              pdf.string() + " was changed by another program while it was read; nothing was written");
    EXPECT_FALSE(fs::exists(backup_path(pdf)));
    EXPECT_EQ(read_bytes(pdf), revision);
}

// Another program renames new revisions of the drawing into its place at random moments while each page tool of
// the window edits it in place (locked, its takeoff read through the lock, as the window does): no revision is lost.
// An edit goes in only over the revision it read; else it fails and writes nothing.
TEST_F(Ops, PageEditsRacingAnotherWriterLoseNoRevision) {
    const auto inserted = drawing("from.pdf", {3, 4});
    const struct {
        const char* name;
        PageEdit edit;
    } cases[] = {
        {"delete", PageEdit::Delete{{1}}},
        {"rotate", PageEdit::Rotate{1, {2}}},
        {"insert a blank page", PageEdit::InsertBlank{2}},
        {"insert another PDF's pages", PageEdit::InsertFrom{2, inserted}},
        {"reorder", PageEdit::Reorder{{2, 1}}},
    };
    // The revision renamed in (sheets 7 to 12) is lost where the drawing shows none of its sheets: an edit of the
    // drawing first read (sheets 1 and 2) went in over it. An edit of the revision itself keeps some of them (a
    // reorder of two pages keeps two of its six, as many pages as an edit of the first drawing gives).
    const auto revision_shown = [](const fs::path& pdf) {
        const auto heads = page_heads(pdf);
        return std::any_of(heads.begin(), heads.end(), [](const std::string& head) {
            for (int i = 7; i <= 12; ++i) {
                if (head == sheet(i)) return true;
            }
            return false;
        });
    };
    const auto edit = [](const fs::path& pdf, const PageEdit& e) -> std::expected<std::string, std::string> {
        auto lock = sidecar::lock_drawing(pdf, sidecar::LockMode::Exclusive);
        if (!lock) return std::unexpected(lock.error().text());
        auto t = sidecar::load(*lock);
        if (!t) return std::unexpected(t.error().text());
        auto status = edit_in_place(*lock, *t, e, Backup::Once);
        if (!status) return std::unexpected(status.error().message());
        return *status;
    };
    std::mt19937 random(std::random_device{}());
    const int rounds = race_rounds(10);
    for (const auto& c : cases) {
        // How long an edit takes here, so that the renames fall before, during and after the edits.
        auto pdf = drawing("plan.pdf", {1, 2});
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(edit(pdf, c.edit)) << c.name;
        const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        std::uniform_int_distribution<long> delay_us(0, 2 * took.count());
        int failed = 0;
        for (int round = 0; round < rounds; ++round) {
            SCOPED_TRACE(fmt::format("{}, round {}", c.name, round));
            fs::remove(backup_path(pdf));
            fs::remove(sidecar::sidecar_path(backup_path(pdf)));
            pdf = drawing("plan.pdf", {1, 2});
            const auto next = drawing("next.pdf", {7, 8, 9, 10, 11, 12});
            const std::string revision = read_bytes(next);
            const long delay = delay_us(random);
            std::thread other([&] {
                std::this_thread::sleep_for(std::chrono::microseconds(delay));
                fs::rename(next, pdf);
            });
            const auto r = edit(pdf, c.edit);
            other.join();
            EXPECT_TRUE(revision_shown(pdf)) << "an edit of the revision read replaced the one renamed in after "
                                             << delay << " us";
            if (!r) {
                ++failed;
                EXPECT_NE(r.error().find("was changed by another program while it was read; nothing was written"),
                          std::string::npos)
                    << r.error();
                EXPECT_EQ(read_bytes(pdf), revision) << "an edit that fails writes nothing";
                EXPECT_FALSE(fs::exists(backup_path(pdf))) << "no backup of an edit that did not go in";
            }
            EXPECT_TRUE(leftovers(dir()).empty());
        }
        std::fprintf(stderr, "%s: %d of %d edits failed, the drawing changed while they ran\n", c.name, failed, rounds);
    }
}

// An edit reads the drawing in the folder its lock reached. That folder renamed once the drawing was locked and
// another drawing put at its name: the edit's pages are the locked drawing's (it has no page 4), and neither
// drawing changes.
TEST_F(Ops, AnEditReadsTheDrawingWhereItWasLocked) {
    const fs::path folder = dir() / "plans", moved = dir() / "moved", pdf = folder / "plan.pdf";
    fs::create_directory(folder);
    ASSERT_TRUE(tools::extract_pages(fixture("set-12.pdf"), {1, 2, 3}, pdf));
    auto lock = sidecar::lock_drawing(pdf, sidecar::LockMode::Exclusive);
    ASSERT_TRUE(lock);
    fs::rename(folder, moved);
    fs::create_directory(folder);
    ASSERT_TRUE(tools::extract_pages(fixture("set-12.pdf"), {4, 5, 6, 7}, pdf));
    const auto locked = read_bytes(moved / "plan.pdf"), theirs = read_bytes(pdf);
    TakeoffData t;
    auto r = edit_in_place(*lock, t, PageEdit::Rotate{1, {4}}, Backup::None);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<PdfError::PageOutOfRange>()) << r.error().message();
    EXPECT_EQ(read_bytes(moved / "plan.pdf"), locked);
    EXPECT_EQ(read_bytes(pdf), theirs);
}

TEST_F(Ops, BackupFailureReportsTheSystemError) {
    auto r = backup_once(dir() / "missing.pdf");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().code == std::errc::no_such_file_or_directory) << r.error().text;
    EXPECT_FALSE(fs::exists(dir() / "missing (original).pdf"));
    EXPECT_TRUE(leftovers(dir()).empty());

    // The disk takes none of the copy: no backup appears, and the caller hears why.
    auto pdf = drawing("plan.pdf", {1});
    std::expected<fs::path, safe_file::Error> blocked;
    {
        plenk::testing::FileSizeLimit full(1);
        blocked = backup_once(pdf);
    }
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().code == std::errc::file_too_large) << blocked.error().text;
    EXPECT_FALSE(fs::exists(dir() / "plan (original).pdf"));
    EXPECT_TRUE(leftovers(dir()).empty());
}

TEST_F(Ops, AFolderUnderTheBackupsNameIsNoBackup) {
    auto pdf = drawing("plan.pdf", {1, 2});
    fs::create_directory(dir() / "plan (original).pdf");
    auto r = backup_once(pdf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().code == std::errc::is_a_directory) << r.error().text;
    EXPECT_TRUE(fs::is_directory(dir() / "plan (original).pdf"));
}

TEST_F(Ops, EditsKeepTheTakeoffOnItsPages) {
    auto other = drawing("other.pdf", {11, 12}, "o");
    auto bare = dir() / "bare.pdf";
    ASSERT_TRUE(tools::extract_pages(fixture("set-12.pdf"), {11, 12}, bare));
    auto broken = dir() / "broken.pdf";
    ASSERT_TRUE(tools::extract_pages(fixture("set-12.pdf"), {11}, broken));
    std::ofstream(sidecar::sidecar_path(broken)) << "{ not json";

    struct Case {
        const char* name;
        PageEdit edit;
        std::string status;
        std::vector<std::string> heads;
        std::map<std::string, std::uint32_t> marks;
    };
    const Case cases[] = {
        {"delete a page listed twice", PageEdit::Delete{{2, 2}}, "Deleted 1 page(s)", {sheet(1), sheet(3), sheet(4)},
         {{"p1", 1}, {"p3", 2}, {"p4", 3}}},
        {"delete a page outside", PageEdit::Delete{{9}}, "Deleted 0 page(s)",
         {sheet(1), sheet(2), sheet(3), sheet(4)}, {{"p1", 1}, {"p2", 2}, {"p3", 3}, {"p4", 4}}},
        {"rotate", PageEdit::Rotate{1, {1, 3}}, "Rotated 2 page(s)", {sheet(1), sheet(2), sheet(3), sheet(4)},
         {{"p1", 1}, {"p2", 2}, {"p3", 3}, {"p4", 4}}},
        {"blank page", PageEdit::InsertBlank{2, 612, 792}, "Inserted a blank page",
         {sheet(1), "", sheet(2), sheet(3), sheet(4)}, {{"p1", 1}, {"p2", 3}, {"p3", 4}, {"p4", 5}}},
        {"other PDF at the front", PageEdit::InsertFrom{1, other}, "Inserted 2 page(s)",
         {sheet(11), sheet(12), sheet(1), sheet(2), sheet(3), sheet(4)},
         {{"o1", 1}, {"o2", 2}, {"p1", 3}, {"p2", 4}, {"p3", 5}, {"p4", 6}}},
        {"other PDF past the end", PageEdit::InsertFrom{99, other}, "Inserted 2 page(s)",
         {sheet(1), sheet(2), sheet(3), sheet(4), sheet(11), sheet(12)},
         {{"p1", 1}, {"p2", 2}, {"p3", 3}, {"p4", 4}, {"o1", 5}, {"o2", 6}}},
        {"other PDF without a takeoff", PageEdit::InsertFrom{3, bare}, "Inserted 2 page(s)",
         {sheet(1), sheet(2), sheet(11), sheet(12), sheet(3), sheet(4)}, {{"p1", 1}, {"p2", 2}, {"p3", 5}, {"p4", 6}}},
        {"other PDF with a broken takeoff", PageEdit::InsertFrom{2, broken}, "Inserted 1 page(s)",
         {sheet(1), sheet(11), sheet(2), sheet(3), sheet(4)}, {{"p1", 1}, {"p2", 3}, {"p3", 4}, {"p4", 5}}},
        {"reorder", PageEdit::Reorder{{3, 1, 2, 4}}, "Reordered pages", {sheet(3), sheet(1), sheet(2), sheet(4)},
         {{"p3", 1}, {"p1", 2}, {"p2", 3}, {"p4", 4}}},
        {"reorder leaving a page out", PageEdit::Reorder{{1, 3, 4}}, "Reordered pages",
         {sheet(1), sheet(3), sheet(4)}, {{"p1", 1}, {"p3", 2}, {"p4", 3}}},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pdf = drawing("plan" + std::to_string(i++) + ".pdf", {1, 2, 3, 4});
        TakeoffData t = load(pdf);
        auto status = edit_in_place(pdf, t, c.edit);
        ASSERT_TRUE(status) << status.error().message();
        EXPECT_EQ(*status, c.status);
        EXPECT_TRUE(qpdf_clean(pdf));
        EXPECT_EQ(page_heads(pdf), c.heads);
        EXPECT_EQ(mark_pages(t), c.marks);
    }
    EXPECT_TRUE(leftovers(dir()).empty());
}

// Pages inserted from a drawing whose records share ids bring every one of its items, each with the takeoff item
// that collects its kind, as that drawing shows them when opened.
TEST_F(Ops, InsertedPagesBringItemsWhoseIdsTheirTakeoffShared) {
    auto pdf = drawing("plan.pdf", {1, 2});
    auto other = drawing("other.pdf", {11});
    TakeoffData theirs;
    theirs.categories = {Category{.id = "c1", .name = "Doors", .color = "#D83A3A"},
                         Category{.id = "c1", .name = "Walls", .color = "#3366CC", .kind = CategoryKind::Length}};
    theirs.marks = {mark("o", 1), mark("o", 1, 0.5)};
    theirs.marks[0].category_id = theirs.marks[1].category_id = "c1";
    Measurement wall;
    wall.id = "o";
    wall.page = 1;
    wall.category_id = "c1";
    wall.points = {{0.1, 0.5}, {0.6, 0.5}};
    theirs.measurements = {wall};
    ASSERT_TRUE(sidecar::save(other, theirs));

    TakeoffData t = load(pdf);
    auto status = edit_in_place(pdf, t, PageEdit::InsertFrom{3, other});
    ASSERT_TRUE(status) << status.error().message();
    auto item_of = [&](const std::optional<std::string>& id) {
        const Category* c = id ? t.category(*id) : nullptr;
        return c ? c->name : std::string("none");
    };
    std::vector<std::string> inserted;
    for (const auto& m : t.marks)
        if (m.page == 3) inserted.push_back("mark " + item_of(m.category_id));
    for (const auto& m : t.measurements)
        if (m.page == 3) inserted.push_back("length " + item_of(m.category_id));
    EXPECT_EQ(inserted, (std::vector<std::string>{"mark Doors", "mark Doors", "length Walls"}));
    EXPECT_EQ(t.marks.size(), 4u);
    EXPECT_EQ(t.categories.size(), 2u);
}

TEST_F(Ops, RotatedItemsStayOnWhatTheyMarked) {
    auto pdf = drawing("plan.pdf", {1, 2});
    auto find = [&pdf]() {
        auto d = Drawing::open(pdf);
        EXPECT_TRUE(d);
        auto hits = d->search_page(1, "SHEET 01", true, false, 10);
        EXPECT_TRUE(hits && hits->size() == 1);
        return hits->at(0).rect;
    };
    const FracRect start = find();
    TakeoffData t;
    t.marks.push_back(mark("label", 1, start.x, start.y, start.w, start.h));
    t.marks.push_back(mark("other", 2));
    for (std::int32_t turns : {1, 2, -1, 3}) {
        SCOPED_TRACE(turns);
        ASSERT_TRUE(edit_in_place(pdf, t, PageEdit::Rotate{turns, {1}}));
        const FracRect now = find();
        const Mark& m = t.marks[0];
        EXPECT_NEAR(m.x, now.x, 0.01);
        EXPECT_NEAR(m.y, now.y, 0.01);
        EXPECT_NEAR(m.w, now.w, 0.01);
        EXPECT_NEAR(m.h, now.h, 0.01);
        EXPECT_EQ(t.marks[1].x, 0.1);
    }
}

TEST_F(Ops, FailedEditsLeaveThePdfAndTheTakeoffAlone) {
    auto pdf = drawing("plan.pdf", {1, 2, 3});
    const auto bytes = read_bytes(pdf);
    const TakeoffData before = load(pdf);

    TakeoffData t = before;
    auto out = edit_in_place(pdf, t, PageEdit::Rotate{1, {1, 9}});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "page 9 out of range (1..=3)");
    EXPECT_EQ(t, before);

    auto every = edit_in_place(pdf, t, PageEdit::Delete{{1, 2, 3}});
    ASSERT_FALSE(every);
    EXPECT_EQ(every.error().message(), "cannot delete every page");
    EXPECT_EQ(t, before);

    // The temporary file cannot be written (the disk is full): a file-system failure, told in the file system's
    // words.
    for (const PageEdit& edit : {PageEdit{PageEdit::Delete{{1}}}, PageEdit{PageEdit::InsertBlank{1, 612, 792}},
                                 PageEdit{PageEdit::Reorder{{2, 1}}}, PageEdit{PageEdit::Rotate{1, {2}}}}) {
        std::expected<std::string, PdfError> r;
        {
            plenk::testing::FileSizeLimit full(1);
            r = edit_in_place(pdf, t, edit);
        }
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is<PdfError::Message>());
        EXPECT_EQ(r.error().message().rfind("cannot write " + (dir() / "plan.pdf.plenk-").string(), 0), 0u)
            << r.error().message();
        EXPECT_NE(r.error().message().find(": File too large"), std::string::npos) << r.error().message();
        EXPECT_EQ(t, before);
    }
    EXPECT_EQ(read_bytes(pdf), bytes);
    EXPECT_TRUE(leftovers(dir()).empty());

    // An unreadable PDF fails as opening it as a drawing does.
    for (const auto& bad : {copy("not-a-pdf.pdf", "bad.pdf"), copy("drawing-set-encrypted.pdf", "locked.pdf"),
                            dir() / "missing.pdf"}) {
        SCOPED_TRACE(bad.filename().string());
        auto r = edit_in_place(bad, t, PageEdit::Delete{{1}});
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is<PdfError::Pdfium>());
        auto opened = Drawing::open(bad);
        ASSERT_FALSE(opened);
        EXPECT_EQ(r.error().message(), opened.error().message());
        EXPECT_EQ(t, before);
    }
}

TEST_F(Ops, SplitWritesATakeoffBesideEveryPart) {
    auto pdf = dir() / "plan.pdf";
    ASSERT_TRUE(tools::extract_pages(fixture("set-12.pdf"), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, pdf));
    TakeoffData t;
    for (std::uint32_t p = 1; p <= 10; ++p) t.marks.push_back(mark("p" + std::to_string(p), p));
    t.viewports.push_back(viewport("vp", 7));
    t.custom_fields.push_back(FieldDef{"f1", "Room"});

    auto out = dir() / "parts";
    auto parts = split(pdf, t, SplitMode::Every{5}, out);
    ASSERT_TRUE(parts) << parts.error().message();
    ASSERT_EQ(parts->size(), 2u);
    auto first = sidecar::load(out / "plan_001.pdf");
    auto second = sidecar::load(out / "plan_002.pdf");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(mark_pages(*first), (std::map<std::string, std::uint32_t>{
                                      {"p1", 1}, {"p2", 2}, {"p3", 3}, {"p4", 4}, {"p5", 5}}));
    EXPECT_EQ(mark_pages(*second), (std::map<std::string, std::uint32_t>{
                                       {"p6", 1}, {"p7", 2}, {"p8", 3}, {"p9", 4}, {"p10", 5}}));
    EXPECT_TRUE(first->viewports.empty());
    ASSERT_EQ(second->viewports.size(), 1u);
    EXPECT_EQ(second->viewports[0].page, 2u);
    EXPECT_EQ(second->viewports[0].scale.page, 2u);
    EXPECT_EQ(second->custom_fields, t.custom_fields);
    EXPECT_EQ(page_heads(out / "plan_002.pdf"), (std::vector<std::string>{sheet(6), sheet(7), sheet(8), sheet(9),
                                                                          sheet(10)}));
}

TEST_F(Ops, ExtractWritesTheChosenPagesAndTheirTakeoff) {
    auto pdf = drawing("plan.pdf", {1, 2, 3, 4});
    const auto bytes = read_bytes(pdf);
    const auto takeoff_bytes = read_bytes(sidecar::sidecar_path(pdf));
    auto target = dir() / "plan extract.pdf";
    ASSERT_TRUE(extract(pdf, load(pdf), {4, 2}, target));
    EXPECT_TRUE(qpdf_clean(target));
    EXPECT_EQ(page_heads(target), (std::vector<std::string>{sheet(4), sheet(2)}));
    auto t = sidecar::load(target);
    ASSERT_TRUE(t);
    EXPECT_EQ(mark_pages(*t), (std::map<std::string, std::uint32_t>{{"p4", 1}, {"p2", 2}}));
    EXPECT_EQ(read_bytes(pdf), bytes);
    EXPECT_EQ(read_bytes(sidecar::sidecar_path(pdf)), takeoff_bytes);

    auto bad = extract(pdf, load(pdf), {5}, dir() / "bad.pdf");
    ASSERT_FALSE(bad);
    EXPECT_FALSE(fs::exists(dir() / "bad.pdf"));
    EXPECT_FALSE(fs::exists(sidecar::sidecar_path(dir() / "bad.pdf")));
}

TEST_F(Ops, MergeAppendsEveryTakeoffBehindItsPages) {
    auto a = drawing("a.pdf", {1, 2});
    auto b = drawing("b.pdf", {3, 4, 5});
    auto bare = dir() / "bare.pdf";
    ASSERT_TRUE(tools::extract_pages(fixture("set-12.pdf"), {6}, bare));
    for (const auto& [pdf, cat] : {std::pair{a, "c1"}, std::pair{b, "c7"}}) {
        TakeoffData t = load(pdf);
        t.categories.push_back(Category{.id = cat, .name = "Doors", .color = "#22D3EE"});
        t.marks[0].category_id = cat;
        t.viewports.push_back(viewport("vp1", 1));
        ASSERT_TRUE(sidecar::save(pdf, t));
    }
    auto target = dir() / "Merged.pdf";
    auto r = merge({a, bare, b}, target);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(qpdf_clean(target));
    EXPECT_EQ(page_count(target), 6);
    auto t = sidecar::load(target);
    ASSERT_TRUE(t);
    ASSERT_EQ(t->categories.size(), 1u);
    ASSERT_EQ(t->marks.size(), 5u);
    std::vector<std::uint32_t> pages;
    for (const auto& m : t->marks) pages.push_back(m.page);
    EXPECT_EQ(pages, (std::vector<std::uint32_t>{1, 2, 4, 5, 6}));
    EXPECT_EQ(t->marks[2].category_id, "c1");  // b's "Doors" joins a's
    EXPECT_EQ(t->marks[2].id.rfind("m_", 0), 0u);  // clashing ids are renewed
    EXPECT_EQ(t->marks[3].id.rfind("m_", 0), 0u);
    EXPECT_EQ(t->marks[4].id, "p3");
    ASSERT_EQ(t->viewports.size(), 2u);
    EXPECT_NE(t->viewports[0].id, t->viewports[1].id);
    EXPECT_EQ(t->viewports[1].page, 4u);
}

// A takeoff whose records of every kind lie on page 3 of a 2-page PDF (saved before a page went, or by another
// program): no page tool puts them on a sheet. Merge, insert-from and split leave them out and say which; delete and
// reorder drop them and say so; extract takes the listed pages only.
TEST_F(Ops, RecordsOnPagesAPdfLacksLandOnNoSheet) {
    auto a = drawing("a.pdf", {1, 2}, "a");
    auto b = drawing("b.pdf", {3, 4, 5}, "b");
    {
        TakeoffData t = load(a);
        Category walls{.id = "cw", .name = "Walls", .color = "#22D3EE"};
        walls.legend_region = Region{3, 0.1, 0.1, 0.2, 0.2};
        t.categories.push_back(walls);
        t.marks.push_back(mark("stale-mark", 3));
        Measurement ms;
        ms.id = "stale-length";
        ms.page = 3;
        ms.points = {{0.1, 0.1}, {0.5, 0.5}};
        t.measurements.push_back(ms);
        Annotation an;
        an.id = "stale-note";
        an.page = 3;
        an.points = {{0.2, 0.2}};
        t.annotations.push_back(an);
        t.page_scales.push_back(PageScale{3, {0, 0}, {1, 0}, 10, "ft"});
        t.viewports.push_back(viewport("stale-view", 3));
        ASSERT_TRUE(sidecar::save(a, t));
    }
    const std::string told =
        "3 items, 1 page scale, 1 viewport and 1 legend region on pages a.pdf lacks (it has 2 pages): page 3: "
        "Count 3, Length 1, the legend of Walls, 1 markup, 1 page scale, 1 viewport";
    // Nothing of page 3 of a.pdf is anywhere: no record named "stale…", no scale, no legend region.
    const auto expect_none_stale = [](const TakeoffData& t) {
        for (const auto& m : t.marks) EXPECT_EQ(m.id.rfind("stale", 0), std::string::npos) << m.id;
        for (const auto& m : t.measurements) EXPECT_EQ(m.id.rfind("stale", 0), std::string::npos) << m.id;
        for (const auto& n : t.annotations) EXPECT_EQ(n.id.rfind("stale", 0), std::string::npos) << n.id;
        for (const auto& v : t.viewports) EXPECT_EQ(v.id.rfind("stale", 0), std::string::npos) << v.id;
        EXPECT_TRUE(t.page_scales.empty());
        for (const auto& c : t.categories) EXPECT_FALSE(c.legend_region) << c.name;
    };

    // Merged before b.pdf: page 3 is b's first sheet.
    auto merged = merge({a, b}, dir() / "m.pdf");
    ASSERT_TRUE(merged) << merged.error().message();
    EXPECT_EQ(*merged, std::vector<std::string>{told});
    auto m = sidecar::load(dir() / "m.pdf");
    ASSERT_TRUE(m);
    expect_none_stale(*m);
    EXPECT_EQ(mark_pages(*m), (std::map<std::string, std::uint32_t>{{"a1", 1}, {"a2", 2}, {"b1", 3}, {"b2", 4},
                                                                   {"b3", 5}}));

    // Inserted into b.pdf before its page 1: page 3 of a.pdf would be b's old page 1.
    {
        auto target = drawing("target.pdf", {3, 4, 5}, "b");
        TakeoffData t = load(target);
        std::string left_out;
        auto lock = sidecar::lock_drawing(target, sidecar::LockMode::Exclusive);
        ASSERT_TRUE(lock);
        auto status = edit_in_place(*lock, t, PageEdit::InsertFrom{1, a}, Backup::None, &left_out);
        ASSERT_TRUE(status) << status.error().message();
        // a.pdf's takeoff does not say which pages it was written for, and its records past the last page say pages
        // went since: its other records come at their numbers, named, and marked as a guess.
        EXPECT_EQ(*status, "Inserted 2 page(s); left out: " + told +
                               "; The takeoff file does not say which pages it was written for and holds items past "
                               "the drawing's last page: its items on page(s) 1, 2 may belong to other sheets; check "
                               "them.; "
                               "target.pdf: the items on page(s) 1, 2 were kept in their place on a guess when the "
                               "drawing's pages changed, and may belong to other sheets; check them");
        EXPECT_EQ(left_out, told);
        expect_none_stale(t);
        EXPECT_EQ(mark_pages(t), (std::map<std::string, std::uint32_t>{{"a1", 1}, {"a2", 2}, {"b1", 3}, {"b2", 4},
                                                                      {"b3", 5}}));
        expect_none_stale(*sidecar::load(target));
    }

    // Split one page a part: page 3 is in no part.
    std::string left_out;
    auto parts = split(a, load(a), SplitMode::Every{1}, dir() / "parts", &left_out);
    ASSERT_TRUE(parts) << parts.error().message();
    EXPECT_EQ(left_out, told);
    for (const auto& part : *parts) expect_none_stale(*sidecar::load(part.path));
    // Ranges past the end are refused as before.
    EXPECT_FALSE(split(a, load(a), SplitMode::Ranges{{{2, 3}}}, dir() / "more"));

    ASSERT_TRUE(extract(a, load(a), {2, 1}, dir() / "x.pdf"));
    expect_none_stale(*sidecar::load(dir() / "x.pdf"));

    // Deleting or moving pages of a.pdf itself drops them, and says so.
    for (const auto& [what, edit, status] :
         {std::tuple{"delete", PageEdit(PageEdit::Delete{{1}}), std::string("Deleted 1 page(s)")},
          std::tuple{"reorder", PageEdit(PageEdit::Reorder{{2, 1}}), std::string("Reordered pages")}}) {
        SCOPED_TRACE(what);
        auto own = drawing(std::string(what) + ".pdf", {1, 2}, "a");
        ASSERT_TRUE(sidecar::save(own, load(a)));
        TakeoffData t = load(own);
        auto done = edit_in_place(own, t, edit);
        ASSERT_TRUE(done) << done.error().message();
        const std::string own_told = told.substr(0, told.find("a.pdf")) + what + ".pdf" +
                                     told.substr(told.find("a.pdf") + 5);
        EXPECT_EQ(*done, status + "; left out: " + own_told);
        expect_none_stale(t);
    }
}

// A page whose records were kept there on a guess (marked so in its page record) is followed by its mark through
// every edit in place: deleted, moved, turned, pushed on by inserted pages; pages inserted from a PDF whose takeoff
// marks one bring theirs. The status names the pages marked; a page that goes takes its mark with it.
TEST_F(Ops, AGuessMarkGoesWithItsPageThroughEveryEditInPlace) {
    const auto marked = [](const TakeoffData& t) {
        std::vector<std::uint32_t> out;
        for (const PageInfo& p : t.pages) {
            if (p.guess) out.push_back(p.page);
        }
        return out;
    };
    const std::string look(15, 'b');
    const auto with_guess = [&](const fs::path& pdf, std::uint32_t page) {
        TakeoffData t = load(pdf);
        t.pages = page_records(std::vector<PageSize>(3, PageSize{612, 792}));
        t.pages[page - 1].guess = true;
        t.pages[page - 1].digest = look + "0";
        ASSERT_TRUE(sidecar::save(pdf, t));
    };
    auto source = drawing("source.pdf", {7, 8, 9}, "s");
    with_guess(source, 1);
    const struct {
        const char* what;
        PageEdit edit;
        std::vector<std::uint32_t> marked;
        std::string turn = "0";
    } edits[] = {
        {"page 1 deleted", PageEdit::Delete{{1}}, {1}},
        {"page 2 deleted", PageEdit::Delete{{2}}, {}},
        {"reordered", PageEdit::Reorder{{2, 3, 1}}, {1}},
        {"page 2 turned", PageEdit::Rotate{1, {2}}, {2}, "1"},
        {"a blank page inserted first", PageEdit::InsertBlank{1, 612, 792}, {3}},
        {"pages of another PDF inserted first", PageEdit::InsertFrom{1, source}, {1, 5}},
    };
    for (const auto& e : edits) {
        SCOPED_TRACE(e.what);
        auto pdf = drawing("plan.pdf", {1, 2, 3});
        with_guess(pdf, 2);
        TakeoffData t = load(pdf);
        auto lock = sidecar::lock_drawing(pdf, sidecar::LockMode::Exclusive);
        ASSERT_TRUE(lock);
        auto status = edit_in_place(*lock, t, e.edit);
        ASSERT_TRUE(status) << status.error().message();
        const TakeoffData saved = load(pdf);
        EXPECT_EQ(marked(saved), e.marked);
        EXPECT_EQ(marked(t), e.marked);
        if (e.marked.empty()) {
            EXPECT_EQ(status->find("on a guess"), std::string::npos) << *status;
            continue;
        }
        EXPECT_NE(status->find(fmt::format("plan.pdf: the items on page(s) {} were kept in their place on a guess",
                                           fmt::join(e.marked, ", "))),
                  std::string::npos)
            << *status;
        for (const PageInfo& p : saved.pages) {
            if (p.guess) { EXPECT_EQ(p.digest, look + (p.page == 2 ? e.turn : "0")); }
        }
    }
}

TEST_F(Ops, SaveFailuresCarryTheTakeoffFileError) {
    auto pdf = dir() / "plan.pdf";
    fs::create_directories(sidecar::sidecar_path(pdf) / "inside");
    auto r = save(pdf, TakeoffData{});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<PdfError::Message>());
    EXPECT_EQ(r.error().message().rfind("io: ", 0), 0u);

    std::ofstream(sidecar::sidecar_path(dir() / "broken.pdf")) << "[]";
    EXPECT_EQ(load(dir() / "broken.pdf"), TakeoffData{});
}

}  // namespace
}  // namespace plenk::ops

namespace plenk::ops {
namespace {

std::vector<std::string> labels_of(const fs::path& pdf) {
    auto d = Drawing::open(pdf);
    EXPECT_TRUE(d) << d.error().message();
    std::vector<std::string> out;
    for (std::uint32_t p = 1; d && p <= static_cast<std::uint32_t>(d->page_count()); ++p) {
        auto label = d->page_label(p);
        out.push_back(label && *label ? **label : std::string("-"));
    }
    return out;
}

// The six sheets of the drawing set are labelled i, ii, 1, 2, 3, 4; every label travels with its sheet, and a new
// page has an empty label.
TEST_F(Ops, PageLabelsMoveWithTheirPages) {
    auto sheet = dir() / "sheet.pdf";
    ASSERT_TRUE(tools::extract_pages(fixture("set-12.pdf"), {1}, sheet));
    struct Case {
        const char* name;
        PageEdit edit;
        std::vector<std::string> labels;
    };
    const Case cases[] = {
        {"delete the first", PageEdit::Delete{{1}}, {"ii", "1", "2", "3", "4"}},
        {"delete inside a range", PageEdit::Delete{{4}}, {"i", "ii", "1", "3", "4"}},
        {"insert a blank page", PageEdit::InsertBlank{2, 612, 792}, {"i", "", "ii", "1", "2", "3", "4"}},
        {"insert another PDF", PageEdit::InsertFrom{4, sheet}, {"i", "ii", "1", "", "2", "3", "4"}},
        {"move", PageEdit::Reorder{{3, 1, 2, 4, 5, 6}}, {"1", "i", "ii", "2", "3", "4"}},
        {"move and repeat", PageEdit::Reorder{{6, 1, 1}}, {"4", "i", "i"}},
        {"rotate", PageEdit::Rotate{1, {2}}, {"i", "ii", "1", "2", "3", "4"}},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pdf = copy("drawing-set.pdf", fmt::format("set{}.pdf", i++));
        ASSERT_EQ(labels_of(pdf), (std::vector<std::string>{"i", "ii", "1", "2", "3", "4"}));
        TakeoffData t;
        auto r = edit_in_place(pdf, t, c.edit);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_TRUE(qpdf_clean(pdf));
        EXPECT_EQ(labels_of(pdf), c.labels);
    }
}

// Bookmarks that led to a deleted page stay in the outline without a destination; the others follow their pages.
TEST_F(Ops, BookmarksToDeletedPagesLoseTheirDestination) {
    auto pdf = copy("drawing-set.pdf", "set.pdf");
    auto before = Drawing::open(pdf);
    ASSERT_TRUE(before);
    const auto outline = before->outline();
    TakeoffData t;
    ASSERT_TRUE(edit_in_place(pdf, t, PageEdit::Delete{{1, 3}}));
    EXPECT_TRUE(qpdf_clean(pdf));
    auto after = Drawing::open(pdf);
    ASSERT_TRUE(after);
    auto expected = outline;
    for (auto& b : expected) {
        if (b.page == 1u || b.page == 3u) b.page.reset();
        else if (b.page) *b.page -= *b.page > 3 ? 2 : 1;
    }
    EXPECT_EQ(after->outline(), expected);
}

// A page tree whose /Count claims more pages than it holds: deleting all the real pages is refused however many the
// count claims.
TEST_F(Ops, APageCountThatLiesIsNotBelieved) {
    PdfBuilder b;
    for (int i = 1; i <= 3; ++i) b.page({.content = fmt::format("BT /F1 20 Tf 72 700 Td (PAGE {}) Tj ET", i)});
    std::string bytes = b.finish();
    const auto at = bytes.find("/Count 3");
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at, 8, "/Count 5");
    auto pdf = dir() / "lie.pdf";
    std::ofstream(pdf, std::ios::binary) << bytes;
    TakeoffData t;
    for (const PageEdit& all : {PageEdit{PageEdit::Delete{{1, 2, 3}}}, PageEdit{PageEdit::Delete{{1, 2, 3, 4, 5}}}}) {
        auto r = edit_in_place(pdf, t, all);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "cannot delete every page");
        EXPECT_EQ(read_bytes(pdf), bytes);
    }
    ASSERT_TRUE(edit_in_place(pdf, t, PageEdit::Delete{{2}}));
    auto d = Drawing::open(pdf);
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->page_size_pt(1));
    EXPECT_TRUE(d->page_size_pt(2));
    EXPECT_FALSE(d->page_size_pt(3));
}

}  // namespace
}  // namespace plenk::ops
