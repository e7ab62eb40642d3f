// Exports of the window with a zenity stand-in first on PATH: the default names offered, the files written
// (checked with qpdf and pdftoppm), and the error toasts.
#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include "app/image.hpp"
#include "core/list.hpp"
#include "app/page_files.hpp"
#include "left_shell.hpp"
#include "other_user.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace plenk;
using plenk::test::Child;
using plenk::test::ChildSpec;
using plenk::test::LeftShell;
using plenk::test::read_text;

namespace {

// Runs a program to its end; its exit status.
int run(const std::vector<std::string>& argv) {
    ChildSpec spec;
    spec.argv = argv;
    spec.pipe_stdin = false;
    Child c(spec);
    (void)c.read_stdout();
    return c.wait(60s).value_or(-1);
}

// "Plan A.pdf": one Letter page with a saved red mark in its middle.
fs::path plan(LeftShell& s) {
    const fs::path pdf = s.dir.path() / "Plan A.pdf";
    test::sheets(pdf, 3);
    TakeoffData d;
    Category c;
    c.id = "doors";
    c.name = "Doors";
    c.color = "#FF0000";
    c.kind = CategoryKind::Count;
    d.categories.push_back(c);
    Mark m;
    m.id = "m1";
    m.category_id = "doors";
    m.page = 3;
    m.x = 0.4;
    m.y = 0.4;
    m.w = m.h = 0.2;
    d.marks.push_back(m);
    EXPECT_TRUE(sidecar::save(pdf, d).has_value());
    return pdf;
}

TEST(Exports, OfferTheirDefaultNamesAndACancelSaysNothing) {
    LeftShell s;
    OpenDoc& tab = s.open(plan(s));
    tab.go_to_page(3);
    s.era.export_png();
    s.era.export_pdf();
    s.era.export_csv(true);
    s.era.export_csv(false);
    s.era.export_json();
    const std::string args = s.zenity_args();
    for (const char* name : {"Plan A p3.png", "Plan A (marked up).pdf", "Plan A quantities.csv", "Plan A markups.csv",
                             "Plan A.plenk.json"}) {
        EXPECT_NE(args.find(std::string("--filename=") + name + "\n"), std::string::npos) << name;
    }
    EXPECT_NE(args.find("--save"), std::string::npos);
    EXPECT_FALSE(s.era.toast_slot.has_value());
    EXPECT_FALSE(s.era.page_work_busy());
}

// In a team folder (setgid, writable by the other user's group, not sticky) the other user made the names the
// window offers links of theirs to a file of the user's: every export is refused, naming the link and its owner,
// and the user's file is left as it was.
TEST(Exports, NoExportIsWrittenThroughALinkAnotherUserMade) {
    const auto other = plenk::testing::other_user();
    if (!other) GTEST_SKIP() << "no other user to act as";
    LeftShell s;
    ::chmod(s.dir.path().c_str(), 02775);
    ASSERT_EQ(::chown(s.dir.path().c_str(), ::geteuid(), other->gid), 0);
    ::chmod(s.dir.path().c_str(), 02775);
    const fs::path pdf = plan(s);
    OpenDoc& tab = s.open(pdf);
    tab.go_to_page(3);
    const fs::path keys = s.dir.path() / "private" / "authorized_keys";
    fs::create_directories(keys.parent_path());
    ::chmod(keys.parent_path().c_str(), 0700);
    test::write_text(keys, "the user's own keys");
    int n = 0;
    for (const std::function<void()>& run_export :
         std::vector<std::function<void()>>{[&] { s.era.export_csv(true); }, [&] { s.era.export_csv(false); },
                                            [&] { s.era.export_json(); }}) {
        const fs::path link = s.dir.path() / fmt::format("offered{}.csv", n++);
        fs::create_symlink(keys, link);
        ASSERT_EQ(::lchown(link.c_str(), other->uid, other->gid), 0);
        s.answer(link);
        run_export();
        ASSERT_TRUE(s.era.toast_slot.has_value());
        EXPECT_TRUE(s.era.toast_slot->error);
        EXPECT_NE(s.era.toast_slot->text.find("refusing to follow " + link.string() +
                                              ": it is a symbolic link that another user (plenk-other) made"),
                  std::string::npos)
            << s.era.toast_slot->text;
        EXPECT_EQ(read_text(keys), "the user's own keys");
    }
}

TEST(Exports, WriteEveryForm) {
    LeftShell s;
    const fs::path pdf = plan(s);
    OpenDoc& tab = s.open(pdf);
    tab.go_to_page(3);
    const fs::path out = s.dir.path() / "out";
    fs::create_directories(out);

    s.answer(out / "q.csv");
    s.era.export_csv(true);
    EXPECT_EQ(s.era.toast_slot->text, "Exported CSV");
    EXPECT_NE(read_text(out / "q.csv").find("Doors"), std::string::npos);

    s.answer(out / "m.csv");
    s.era.export_csv(false);
    EXPECT_EQ(read_text(out / "m.csv").rfind("Page,Type,Subject", 0), 0u);
    EXPECT_NE(read_text(out / "m.csv").find("Doors"), std::string::npos);
    {
        // Byte for byte what the command line's export writes for the same takeoff.
        auto g = tab.doc->lock();
        EXPECT_EQ(read_text(out / "q.csv"), list::summary_csv(list::summary(*g)));
        EXPECT_EQ(read_text(out / "m.csv"), list::rows_csv(g->data, list::rows(*g)));
    }

    s.answer(out / "t.json");
    s.era.export_json();
    EXPECT_EQ(s.era.toast_slot->text, "Exported takeoff file");
    EXPECT_NE(read_text(out / "t.json").find("\"m1\""), std::string::npos);

    s.answer(out / "flat.pdf");
    s.era.export_pdf();
    ASSERT_TRUE(s.settle());
    EXPECT_EQ(s.era.toast_slot->text, "Exported 1 marked-up page(s)");
    EXPECT_EQ(run({"/usr/bin/qpdf", "--check", (out / "flat.pdf").string()}), 0);
    EXPECT_EQ(run({"/usr/bin/pdftoppm", "-r", "10", "-png", (out / "flat.pdf").string(), (out / "flat").string()}), 0);

    s.answer(out / "page.png");
    s.era.export_png();
    EXPECT_TRUE(s.era.page_work_busy());  // rendered off the UI thread
    ASSERT_TRUE(s.settle());
    EXPECT_EQ(s.era.toast_slot->text, "Exported page image");
    EXPECT_FALSE(s.era.toast_slot->error);
    const std::string bytes = read_text(out / "page.png");
    auto img = decode_png(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width, 1700);  // Letter at 200 dpi
    EXPECT_EQ(img->height, 2200);
    // The mark is burned in: reddish pixels inside its box.
    int red = 0;
    for (int y = 860; y < 1340; ++y) {
        for (int x = 660; x < 1040; ++x) {
            const auto* p = &img->pixels[(static_cast<std::size_t>(y) * img->width + x) * 4];
            red += p[0] > 180 && p[1] < 120 && p[2] < 120;
        }
    }
    EXPECT_GT(red, 0);
}

// Every export of a private drawing is private: the two lists, the takeoff file, the marked-up PDF and the page
// image, made new or written over an older file that was open to all, in a folder others may enter. A drawing open
// to all in a folder only its owner may enter is private too.
TEST(Exports, ExportsAreNoMoreOpenThanTheDrawing) {
    for (const bool by_folder : {false, true}) {
        SCOPED_TRACE(by_folder ? "in a private folder" : "private itself");
        LeftShell s;
        fs::path pdf = plan(s);
        ::chmod(s.dir.path().c_str(), 0755);
        if (by_folder) {
            const fs::path priv = s.dir.path() / "priv";
            fs::create_directory(priv);
            ::chmod(priv.c_str(), 0700);
            for (const fs::path& p : {pdf, sidecar::sidecar_path(pdf)}) {
                fs::rename(p, priv / p.filename());
                ::chmod((priv / p.filename()).c_str(), 0644);
            }
            pdf = priv / pdf.filename();
        } else {
            fs::permissions(pdf, fs::perms::owner_read | fs::perms::owner_write);
        }
        OpenDoc& tab = s.open(pdf);
        tab.go_to_page(3);
        const fs::path out = s.dir.path() / "out";
        fs::create_directories(out);
        ::chmod(out.c_str(), 0755);
        const auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
        const auto open_to_all =
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
        for (const bool replaced : {false, true}) {
            SCOPED_TRACE(replaced ? "replaced" : "new");
            const std::vector<std::pair<fs::path, std::function<void()>>> exports{
                {out / "q.csv", [&] { s.era.export_csv(true); }},
                {out / "m.csv", [&] { s.era.export_csv(false); }},
                {out / "t.json", [&] { s.era.export_json(); }},
                {out / "flat.pdf", [&] { s.era.export_pdf(); }},
                {out / "page.png", [&] { s.era.export_png(); }},
            };
            for (const auto& [file, run] : exports) {
                if (replaced) fs::permissions(file, open_to_all);
                s.answer(file);
                run();
                ASSERT_TRUE(s.settle());
                ASSERT_FALSE(s.era.toast_slot->error) << s.era.toast_slot->text;
                EXPECT_EQ(mode(file), fs::perms::owner_read | fs::perms::owner_write) << file;
            }
        }
    }
}

TEST(Exports, AMarkedUpPdfSaysWhatItCouldNotDraw) {
    // A mark on page 7 of a drawing of 3 pages can't be drawn: the export says so, as an error, beside what it did.
    LeftShell s;
    const fs::path pdf = plan(s);
    auto takeoff = sidecar::load(pdf);
    ASSERT_TRUE(takeoff);
    Mark lost = takeoff->marks[0];
    lost.id = "m2";
    lost.page = 7;
    takeoff->marks.push_back(lost);
    ASSERT_TRUE(sidecar::save(pdf, *takeoff).has_value());
    auto& tab = s.open(pdf);
    // What the opening told of the mark (left out, on a page the PDF lacks) has had its time.
    ASSERT_TRUE(s.frames_until([&] { return !tab.disk_busy() && !tab.doc->lock()->disk.unchecked; }));
    s.frame();
    s.clock.advance(std::chrono::milliseconds(4001));
    s.frame();
    s.answer(s.dir.path() / "flat.pdf");
    s.era.export_pdf();
    ASSERT_TRUE(s.settle());
    ASSERT_TRUE(s.era.toast_slot);
    EXPECT_EQ(s.era.toast_slot->text, "Exported 1 marked-up page(s); not drawn: 1 item on pages this PDF lacks (it "
                                      "has 3 pages): page 7: Doors 2");
    EXPECT_TRUE(s.era.toast_slot->error);
    EXPECT_TRUE(fs::exists(s.dir.path() / "flat.pdf"));
}

TEST(Exports, FailuresAreErrorToastsAndTheDrawingIsNeverReplaced) {
    LeftShell s;
    const fs::path pdf = plan(s);
    const std::string before = read_text(pdf);
    s.open(pdf);
    const fs::path missing = s.dir.path() / "no-such-folder";

    s.answer(missing / "q.csv");
    s.era.export_csv(true);
    ASSERT_TRUE(s.era.toast_slot);
    EXPECT_TRUE(s.era.toast_slot->error);
    EXPECT_FALSE(fs::exists(missing));

    s.era.toast_slot.reset();
    s.answer(missing / "p.png");
    s.era.export_png();
    ASSERT_TRUE(s.settle());
    ASSERT_TRUE(s.era.toast_slot);
    EXPECT_TRUE(s.era.toast_slot->error);

    for (auto form : {0, 2}) {
        s.era.toast_slot.reset();
        s.answer(form == 2 ? sidecar::sidecar_path(pdf) : pdf);
        if (form == 0) s.era.export_pdf();
        if (form == 2) s.era.export_json();
        ASSERT_TRUE(s.settle());
        ASSERT_TRUE(s.era.toast_slot) << form;
        EXPECT_TRUE(s.era.toast_slot->error) << form;
    }
    // Nor is anything written over the drawing's lock file, or as a marked-up PDF beside another drawing's takeoff
    // file (it would be read as the new PDF's).
    const fs::path other = s.dir.path() / "Plan B.pdf";
    test::sheets(other, 1);
    ASSERT_TRUE(sidecar::save(other, TakeoffData{}).has_value());
    const std::string other_before = read_text(other);
    const fs::path lock = s.dir.path() / ".Plan A.pdf.plenk.lock";
    for (const fs::path& target : {lock, other}) {
        s.era.toast_slot.reset();
        s.answer(target);
        s.era.export_pdf();
        ASSERT_TRUE(s.settle());
        ASSERT_TRUE(s.era.toast_slot) << target;
        EXPECT_TRUE(s.era.toast_slot->error) << target;
        EXPECT_TRUE(s.era.toast_slot->text.starts_with("refusing to write " + target.string() + ": "))
            << s.era.toast_slot->text;
    }
    EXPECT_EQ(read_text(other), other_before);
    EXPECT_TRUE(!fs::exists(lock) || read_text(lock).empty());
    // The page image is PNG: given the drawing's own name it goes beside the drawing with ".png" added.
    s.era.toast_slot.reset();
    s.answer(pdf);
    s.era.export_png();
    ASSERT_TRUE(s.settle());
    ASSERT_TRUE(s.era.toast_slot);
    EXPECT_EQ(s.era.toast_slot->text, "Exported page image");
    EXPECT_EQ(read_text(s.dir.path() / "Plan A.pdf.png").substr(1, 3), "PNG");
    EXPECT_EQ(read_text(pdf), before);
}

TEST(Exports, ThePageImageIsAlwaysPngAndItsNameSaysSo) {
    struct Case {
        const char* chosen;
        const char* written;
    } cases[] = {
        {"/plans/Plan A p3.png", "/plans/Plan A p3.png"},
        {"/plans/Plan A p3.PNG", "/plans/Plan A p3.PNG"},
        {"/plans/Plan A p3", "/plans/Plan A p3.png"},
        {"/plans/Plan A p3.jpg", "/plans/Plan A p3.jpg.png"},
        {"/plans/v1.2 level 3", "/plans/v1.2 level 3.png"},
    };
    for (const auto& c : cases) EXPECT_EQ(page_image_path(c.chosen), fs::path(c.written)) << c.chosen;
}

}  // namespace
