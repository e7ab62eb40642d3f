// An open drawing tab on the generated drawings with a clock the test moves and an uploader that counts
// textures: debounced autosave, saving failures, reloads, page changes, the base and sharp renders, search,
// compare and layers.
#include "plenk_build_paths.hpp"
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <type_traits>
#include <thread>

#include <csignal>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "app/docstate.hpp"
#include "child.hpp"
#include "core/drawing_lock.hpp"
#include "core/sidecar.hpp"
#include "pdf/ops.hpp"
#include "headless.hpp"
#include "lock_holder.hpp"
#include "mcp_server.hpp"
#include "other_user.hpp"
#include "other_programs.hpp"
#include "tab_helpers.hpp"
#include "../../pdf/tests/pdf_test_util.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using plenk::FrameIO;
using plenk::OpenDoc;

namespace {

const fs::path kFixtures = PLENK_FIXTURES_DIR;

using plenk::test::CountingTextures;

struct Tab {
    plenk::test::TempDir dir;
    plenk::test::ManualClock clock;
    std::shared_ptr<CountingTextures> textures = std::make_shared<CountingTextures>();
    fs::path pdf;
    std::optional<OpenDoc> doc;

    explicit Tab(const char* fixture = "set-12.pdf", bool wait_open = true) : Tab(kFixtures / fixture, wait_open) {}
    explicit Tab(const fs::path& source, bool wait_open = true, const plenk::TakeoffData* takeoff = nullptr)
        : Tab([&](const fs::path& in) {
              const fs::path pdf = in / "plan.pdf";
              fs::copy_file(source, pdf);
              if (takeoff) {
                  if (auto saved = plenk::sidecar::save(pdf, *takeoff); !saved)
                      throw std::runtime_error(saved.error().text());
              }
              return pdf;
          }, wait_open) {}
    // A tab of the drawing that `lay_out` puts in the test's folder (it returns the PDF's path).
    template <class LayOut>
        requires std::is_invocable_r_v<fs::path, LayOut, const fs::path&>
    explicit Tab(LayOut lay_out, bool wait_open = true) {
        pdf = lay_out(dir.path());
        auto d = OpenDoc::open(pdf, "Tester", services());
        if (!d) throw std::runtime_error(d.error());
        doc.emplace(std::move(*d));
        if (wait_open) pump([&] { return doc->opened; });
    }

    plenk::TabServices services() {
        plenk::TabServices s;
        s.now = clock.fn();
        s.textures = textures;
        return s;
    }

    // Polls the tab until `done` holds (at most 30 s).
    template <class Pred>
    bool pump(Pred done) {
        for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
            doc->poll();
            if (done()) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    // One mark added as an undoable edit; its id.
    std::string add_mark() {
        std::string id = plenk::new_id("m");
        plenk::test::add_mark(*doc->doc, id);
        return id;
    }

    bool on_disk(const std::string& id) const {
        auto data = plenk::sidecar::load(pdf);
        if (!data) return false;
        return std::any_of(data->marks.begin(), data->marks.end(), [&](const plenk::Mark& m) { return m.id == id; });
    }

    // One frame's autosave; a save it starts is waited for and taken in, and the frame after it tells what the
    // window is asked for then.
    FrameIO autosave() {
        FrameIO io;
        doc->autosave(io);
        if (!doc->disk_busy()) return io;
        idle();
        io = {};
        doc->autosave(io);
        return io;
    }

    // Polls until the file work is over and taken in.
    void idle() {
        ASSERT_TRUE(pump([&] { return !doc->disk_busy(); }));
    }

    // A canvas laid out at (100, 50), `w` x `h` points.
    void canvas(float w = 800, float h = 600) {
        doc->canvas_rect = plenk::ScreenRect{{100, 50}, {100 + w, 50 + h}};
    }
};

TEST(Autosave, WritesOnePointTwoSecondsAfterTheLastChangeAndNotBefore) {
    Tab t;
    const std::string id = t.add_mark();
    EXPECT_EQ(t.autosave().repaint_after, 300ms);
    t.clock.advance(1190ms);
    EXPECT_EQ(t.autosave().repaint_after, 300ms);
    EXPECT_FALSE(t.on_disk(id));
    EXPECT_TRUE(t.doc->unsaved());
    t.clock.advance(10ms);
    t.autosave();
    EXPECT_TRUE(t.on_disk(id));
    EXPECT_FALSE(t.doc->unsaved());
    EXPECT_FALSE(t.autosave().repaint_after.has_value());

    // A later change starts the wait again from that change.
    const std::string second = t.add_mark();
    t.autosave();
    t.clock.advance(1000ms);
    const std::string third = t.add_mark();
    t.autosave();
    t.clock.advance(1000ms);
    t.autosave();
    EXPECT_FALSE(t.on_disk(third));
    t.clock.advance(200ms);
    t.autosave();
    EXPECT_TRUE(t.on_disk(second) && t.on_disk(third));
}

TEST(Autosave, NeverWritesDuringAGestureAndWritesOnceItEnds) {
    Tab t;
    std::string id;
    {
        auto g = t.doc->doc->lock();
        g->begin_gesture("Move");
    }
    id = t.add_mark();
    t.autosave();
    for (int i = 0; i < 5; ++i) {
        t.clock.advance(1000ms);
        EXPECT_EQ(t.autosave().repaint_after, 300ms);
    }
    EXPECT_FALSE(t.on_disk(id));
    t.doc->doc->lock()->gesture = false;
    t.autosave();
    EXPECT_TRUE(t.on_disk(id));
}

// The agents working on the takeoff (a turn, the tool port) hear why it is not saved from the document, until a
// save succeeds.
TEST(Autosave, AFailedSaveIsKeptInTheDocumentForItsAgentsUntilASaveSucceeds) {
    Tab t;
    // A folder at the name of the drawing's journal: no writer goes on while it is there.
    const fs::path blocker = plenk::sidecar::journal_path(t.pdf);
    fs::create_directories(blocker / "x");
    const std::string id = t.add_mark();
    t.autosave();
    t.clock.advance(1200ms);
    t.autosave();
    ASSERT_TRUE(t.doc->save_error.has_value());
    EXPECT_EQ(t.doc->doc->lock()->save_failure, t.doc->save_error);
    fs::remove_all(blocker);
    t.clock.advance(2000ms);
    t.autosave();
    ASSERT_TRUE(t.on_disk(id));
    EXPECT_FALSE(t.doc->doc->lock()->save_failure.has_value());
}

// Another program writes its next version of the takeoff under the takeoff's fixed temporary name, to rename it into
// place a moment later (or an older version left it there an hour ago). It is not in the way of the autosave, which
// writes under a name of its own: the edits are saved at once and the file is left as it is; once the other program
// has put its version in place, the next save takes that version's changes in with the later edits.
TEST(Autosave, AnotherProgramsFileAtTheTemporaryNameIsNotInTheWay) {
    Tab t;
    const fs::path takeoff = plenk::sidecar::sidecar_path(t.pdf);
    const fs::path temp = plenk::sidecar::temp_path(takeoff);
    plenk::TakeoffData theirs;
    theirs.categories.push_back(plenk::Category{.id = "c9", .name = "THEIRS", .color = "#3A3AD8"});
    ASSERT_TRUE(plenk::sidecar::save_to(t.dir.path() / "theirs.json", theirs));
    fs::rename(t.dir.path() / "theirs.json", temp);
    fs::last_write_time(temp, fs::file_time_type::clock::now() - std::chrono::hours(1));
    const auto planted = [&] {
        std::ifstream in(temp, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string bytes = planted();
    const std::string id = t.add_mark();
    t.autosave();
    t.clock.advance(1200ms);
    t.autosave();
    EXPECT_FALSE(t.doc->save_error.has_value()) << *t.doc->save_error;
    EXPECT_TRUE(t.on_disk(id));
    EXPECT_FALSE(t.doc->unsaved());
    EXPECT_EQ(planted(), bytes);

    fs::rename(temp, takeoff);
    const std::string second = t.add_mark();
    t.autosave();
    t.clock.advance(2000ms);
    t.autosave();
    EXPECT_FALSE(t.doc->save_error.has_value());
    EXPECT_TRUE(t.on_disk(second));
    auto now = plenk::sidecar::load(t.pdf);
    ASSERT_TRUE(now);
    EXPECT_TRUE(std::any_of(now->categories.begin(), now->categories.end(),
                            [](const plenk::Category& c) { return c.name == "THEIRS"; }));
}

// The user's private drawing (`fixture`) and its takeoff, whose category is "PRIVATE", in the folder "prec" of
// `in`, which only the user may enter; the folder.
fs::path private_drawing(const fs::path& in, const char* fixture) {
    const fs::path prec = in / "prec";
    fs::create_directory(prec);
    fs::copy_file(kFixtures / fixture, prec / "plan.pdf");
    plenk::TakeoffData mine;
    mine.categories.push_back(plenk::Category{.id = "p", .name = "PRIVATE", .color = "#D83A3A"});
    EXPECT_TRUE(plenk::sidecar::save(prec / "plan.pdf", mine));
    ::chmod(prec.c_str(), 0700);
    return prec;
}

// The tab holds its drawing by the folder it was opened in. Another user swaps a folder of theirs that holds it (in
// a sticky shared folder) for a link to a private folder of the user's holding another drawing of the same name, or
// for another folder of theirs holding one: the autosave writes nothing anywhere and says why, keeping the edits; a
// look reads nothing there. Once the name leads back, the next save writes the edits beside the drawing.
TEST(Autosave, TheTabReadsAndWritesItsDrawingOnlyInTheFolderItWasOpenedIn) {
    const auto other = plenk::testing::other_user();
    if (!other) GTEST_SKIP() << "no other user to act as";
    fs::path sub, spare, prec, theirs;
    Tab t([&](const fs::path& in) {
        ::chmod(in.c_str(), 0755);
        const fs::path shared = in / "tmp";
        fs::create_directory(shared);
        ::chmod(shared.c_str(), 01777);
        prec = private_drawing(in, "drawing-set.pdf");
        sub = shared / "sub";
        spare = shared / "spare";
        fs::create_directory(sub);
        fs::copy_file(kFixtures / "set-12.pdf", sub / "plan.pdf");
        EXPECT_EQ(::chown(sub.c_str(), other->uid, other->gid), 0);
        ::chmod(sub.c_str(), 0777);
        fs::create_directory_symlink(prec, spare);
        EXPECT_EQ(::lchown(spare.c_str(), other->uid, other->gid), 0);
        theirs = shared / "theirs";
        fs::create_directory(theirs);
        fs::copy_file(kFixtures / "set-12.pdf", theirs / "plan.pdf");
        for (const fs::path& p : {theirs / "plan.pdf", theirs}) EXPECT_EQ(::chown(p.c_str(), other->uid, other->gid), 0);
        ::chmod(theirs.c_str(), 0777);
        return sub / "plan.pdf";
    });
    const auto swap = [&](const fs::path& with) {
        ASSERT_TRUE(plenk::testing::as_user(*other, [&] { return plenk::testing::exchange(sub, with); }));
    };
    const auto private_bytes = [&] {
        std::ifstream in(plenk::sidecar::sidecar_path(prec / "plan.pdf"), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string kept = private_bytes();
    const std::string first = t.add_mark();
    t.autosave();
    t.clock.advance(1200ms);
    t.autosave();
    ASSERT_TRUE(t.on_disk(first));

    std::vector<std::string> marks{first};
    for (const fs::path& with : {spare, theirs}) {
        SCOPED_TRACE(with.filename().string());
        swap(with);
        marks.push_back(t.add_mark());
        t.clock.advance(10s);
        t.autosave();
        t.clock.advance(10s);
        t.autosave();
        ASSERT_TRUE(t.doc->save_error.has_value());
        const std::string said = with == spare ? "refusing to follow " + sub.string()
                                               : t.pdf.string() + " no longer leads to the drawing opened";
        EXPECT_NE(t.doc->save_error->find(said), std::string::npos) << *t.doc->save_error;
        t.doc->follow_disk(true);
        t.idle();
        EXPECT_EQ(private_bytes(), kept);
        EXPECT_EQ(std::distance(fs::directory_iterator(prec), fs::directory_iterator()), 2);
        if (with == theirs) {
            // Their folder has the drawing's name now.
            EXPECT_FALSE(fs::exists(plenk::sidecar::sidecar_path(sub / "plan.pdf"))) << "a save landed in their folder";
        }
        EXPECT_TRUE(t.doc->unsaved());

        swap(with);
        t.clock.advance(60s);
        t.autosave();
        EXPECT_FALSE(t.doc->save_error.has_value()) << *t.doc->save_error;
        for (const auto& id : marks) EXPECT_TRUE(t.on_disk(id)) << id;
    }
}

// A tab opened on a drawing of a team folder while the colleague has put links of the user's own there in its place,
// leading to the user's private drawing and takeoff: the autosave writes nothing through them (the colleague may
// have moved them there), and once the colleague puts the team's drawing back, nothing of the private takeoff is
// written into the team's: the drawing is no longer the one the tab opened. The private files stay as they were.
TEST(Autosave, ATabOpenedThroughLinksTheColleagueMovedWritesNothingOfThemInTheTeamFolder) {
    const auto other = plenk::testing::other_user();
    if (!other) GTEST_SKIP() << "no other user to act as";
    fs::path team, prec;
    std::vector<std::pair<fs::path, fs::path>> swapped;
    const auto swap = [&] {
        for (const auto& [name, spare] : swapped)
            EXPECT_TRUE(plenk::testing::as_user(*other, [&] { return plenk::testing::exchange(name, spare); }));
    };
    Tab t([&](const fs::path& in) {
        ::chmod(in.c_str(), 0755);
        prec = private_drawing(in, "set-12.pdf");
        team = in / "team";
        fs::create_directory(team);
        EXPECT_EQ(::chown(team.c_str(), ::geteuid(), other->gid), 0);
        ::chmod(team.c_str(), 02775);
        const fs::path pdf = team / "plan.pdf";
        fs::copy_file(kFixtures / "drawing-set.pdf", pdf);
        EXPECT_TRUE(plenk::sidecar::save(pdf, plenk::TakeoffData{}));
        swapped = {{pdf, team / "spare.pdf"}, {plenk::sidecar::sidecar_path(pdf), team / "spare.json"}};
        for (const auto& [name, spare] : swapped) {
            EXPECT_EQ(::chown(name.c_str(), ::geteuid(), other->gid), 0);
            ::chmod(name.c_str(), 0664);
            fs::create_symlink(prec / name.filename(), spare);
        }
        swap();
        return pdf;
    });
    const auto files = [](const fs::path& folder) {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& e : fs::directory_iterator(folder)) {
            if (e.is_symlink()) continue;
            std::ifstream in(e.path(), std::ios::binary);
            out.emplace_back(e.path().filename().string(), std::string(std::istreambuf_iterator<char>(in), {}));
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    const auto kept = files(prec);
    const auto save = [&] {
        t.add_mark();
        t.clock.advance(10s);
        t.autosave();
        t.clock.advance(10s);
        t.autosave();
        EXPECT_TRUE(t.doc->save_error.has_value());
        return t.doc->save_error.value_or("");
    };
    const std::string through = save();
    EXPECT_NE(through.find("refusing to follow " + t.pdf.string() + ": it is a symbolic link reached through a folder "
                           "others may write (" + team.string() + "), who could have put it there"),
              std::string::npos)
        << through;
    swap();
    const std::string back = save();
    EXPECT_NE(back.find(t.pdf.string() + " no longer leads to the drawing opened"), std::string::npos) << back;
    EXPECT_EQ(files(prec), kept);
    for (const auto& [name, bytes] : files(team))
        EXPECT_EQ(bytes.find("PRIVATE"), std::string::npos) << name << " holds the private takeoff";
}

TEST(Autosave, AFailingSaveBacksOffTellsOnceAndKeepsTheData) {
    Tab t;
    // A folder at the name of the drawing's journal makes every save fail.
    const fs::path blocker = plenk::sidecar::journal_path(t.pdf);
    fs::create_directories(blocker / "x");
    const std::string id = t.add_mark();
    t.autosave();
    t.clock.advance(1200ms);
    FrameIO io = t.autosave();
    ASSERT_TRUE(t.doc->save_error.has_value());
    auto notices = t.doc->take_notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_TRUE(notices[0].error);
    EXPECT_EQ(notices[0].text, "Couldn't save the takeoff: " + *t.doc->save_error);
    EXPECT_EQ(io.repaint_after, 2000ms);

    // Frames during the pause neither write nor tell again, even once writing would work.
    fs::remove_all(blocker);
    for (int i = 0; i < 3; ++i) {
        t.clock.advance(500ms);
        t.autosave();
    }
    EXPECT_FALSE(t.on_disk(id));
    EXPECT_TRUE(t.doc->take_notices().empty());

    // After the pause the next try writes everything.
    t.clock.advance(500ms);
    t.autosave();
    EXPECT_TRUE(t.on_disk(id));
    EXPECT_FALSE(t.doc->save_error.has_value());
    EXPECT_FALSE(t.doc->unsaved());

    // The pause grows while saving keeps failing, and a new failure after a success is told again.
    fs::create_directories(blocker / "x");
    t.add_mark();
    t.autosave();
    t.clock.advance(1200ms);
    t.autosave();
    EXPECT_EQ(t.doc->take_notices().size(), 1u);
    t.clock.advance(2000ms);
    EXPECT_EQ(t.autosave().repaint_after, 4000ms);
    EXPECT_TRUE(t.doc->take_notices().empty());
    EXPECT_TRUE(t.doc->unsaved());
}

TEST(Reload, EditsMadeBeforeTheReopenedPdfArrivesStayUnsavedUntilWritten) {
    Tab t;
    const std::string before = t.add_mark();
    t.doc->reload_pdf();
    EXPECT_FALSE(t.doc->opened);
    const std::string during = t.add_mark();  // by the user or an agent turn while the PDF is read again
    ASSERT_TRUE(t.pump([&] { return t.doc->opened; }));
    EXPECT_TRUE(t.doc->unsaved());
    {
        auto g = t.doc->doc->lock();
        EXPECT_EQ(g->data.marks.size(), 2u);
        EXPECT_TRUE(g->undo_stack.empty());  // the history starts afresh
    }
    t.autosave();
    t.clock.advance(1200ms);
    t.autosave();
    EXPECT_TRUE(t.on_disk(before) && t.on_disk(during));

    // With nothing unsaved, a reload leaves nothing to write.
    t.doc->reload_pdf();
    ASSERT_TRUE(t.pump([&] { return t.doc->opened; }));
    EXPECT_FALSE(t.doc->unsaved());
}

TEST(OpenDoc, ABrokenTakeoffFileOpensNoTabAndAnUnreadablePdfShowsItsError) {
    plenk::test::TempDir dir;
    const fs::path pdf = dir.path() / "plan.pdf";
    fs::copy_file(kFixtures / "set-12.pdf", pdf);
    plenk::test::write_text(plenk::sidecar::sidecar_path(pdf), "{\"marks\": [");
    plenk::TabServices s;
    s.textures = std::make_shared<CountingTextures>();
    auto broken = OpenDoc::open(pdf, "Tester", s);
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().rfind("bad takeoff file: ", 0), 0u) << broken.error();

    Tab t("not-a-pdf.pdf", false);
    ASSERT_TRUE(t.pump([&] { return t.doc->error.has_value(); }));
    EXPECT_EQ(t.doc->error->rfind("Could not open the PDF: ", 0), 0u);
    EXPECT_FALSE(t.doc->opened);
}

// A takeoff file whose records share ids opens whole: every mark, measurement and takeoff item, each under an id of
// its own, the items of an id two takeoff items shared with the one that collects them; the next save writes them
// all.
TEST(OpenDoc, RecordsThatShareAnIdAllOpenAndAreSavedUnderIdsOfTheirOwn) {
    plenk::TakeoffData file;
    file.categories = {{.id = "c1", .name = "Doors", .color = "#D83A3A"},
                       {.id = "c1", .name = "Walls", .color = "#3366CC", .kind = plenk::CategoryKind::Length}};
    for (const char* id : {"m1", "m2", "m1", "m2"}) {
        plenk::Mark m;
        m.id = id;
        m.category_id = "c1";
        m.page = 1;
        m.w = m.h = 0.02;
        file.marks.push_back(m);
    }
    plenk::Measurement wall;
    wall.id = "m1";
    wall.page = 1;
    wall.category_id = "c1";
    wall.points = {{0.1, 0.1}, {0.5, 0.1}};
    file.measurements = {wall};
    Tab t(kFixtures / "set-12.pdf", true, &file);
    auto ids_and_items = [](const plenk::TakeoffData& d) {
        std::vector<std::string> out;
        for (const auto& m : d.marks) out.push_back(m.id + " " + d.category(*m.category_id)->name);
        for (const auto& m : d.measurements) out.push_back(m.id + " " + d.category(*m.category_id)->name);
        return out;
    };
    const std::vector<std::string> whole{"m1 Doors", "m2 Doors", "m1_2 Doors", "m2_2 Doors", "m1_3 Walls"};
    EXPECT_EQ(ids_and_items(t.doc->doc->lock()->data), whole);

    const std::string id = t.add_mark();
    t.autosave();
    t.clock.advance(1200ms);
    t.autosave();
    ASSERT_TRUE(t.on_disk(id));
    auto saved = plenk::sidecar::load(t.pdf);
    ASSERT_TRUE(saved);
    saved->marks.pop_back();
    EXPECT_EQ(ids_and_items(*saved), whole);
    EXPECT_EQ(saved->categories.size(), 2u);
}

TEST(OpenDoc, OpeningFillsThePdfFactsAndAddsItsLayersWithoutAnUndoStep) {
    Tab t("drawing-set.pdf");
    EXPECT_EQ(t.doc->page_count(), 6u);
    EXPECT_EQ(t.doc->name, "plan.pdf");
    auto g = t.doc->doc->lock();
    EXPECT_EQ(g->page_sizes.size(), 6u);
    ASSERT_FALSE(g->data.layers.empty());
    EXPECT_EQ(g->data.layers[0].name, "Walls");
    EXPECT_TRUE(g->undo_stack.empty());
    EXPECT_EQ(g->changes, g->saved_changes);
}

TEST(OpenDoc, TheDrawingsLayersMissingFromTheTakeoffAreAddedOnceInTheDrawingsOrder) {
    plenk::test::TempDir dir;
    const fs::path pdf = dir.path() / "plan.pdf";
    fs::copy_file(kFixtures / "set-12.pdf", pdf);
    plenk::TakeoffData takeoff;
    takeoff.layers = {{"B", "kept"}, {"X", std::nullopt}, {"X", std::nullopt}};
    ASSERT_TRUE(plenk::sidecar::save(pdf, takeoff));
    plenk::TabServices s;
    s.textures = std::make_shared<CountingTextures>();
    s.open_pdf = plenk::test::named_layers(
        std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"A", "B", "A", "C", "B"}));
    auto d = OpenDoc::open(pdf, "Tester", s);
    ASSERT_TRUE(d) << d.error();
    OpenDoc& doc = *d;
    auto opened = [&] {
        for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
            doc.poll();
            if (doc.opened) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    };
    ASSERT_TRUE(opened());
    // The takeoff's own records stay as they are (repeats too), the drawing's new names follow.
    const std::vector<plenk::LayerInfo> expected{
        {"B", "kept"}, {"X", std::nullopt}, {"X", std::nullopt}, {"A", std::nullopt}, {"C", std::nullopt}};
    {
        auto g = doc.doc->lock();
        EXPECT_EQ(g->data.layers, expected);
        EXPECT_TRUE(g->undo_stack.empty());
        EXPECT_EQ(g->changes, g->saved_changes);
    }
    // Opening again adds nothing more.
    doc.reload_pdf();
    ASSERT_TRUE(opened());
    EXPECT_EQ(doc.doc->lock()->data.layers, expected);
}

TEST(OpenDoc, HidingLayersIsOneUndoStepAndRenewsTheRenders) {
    Tab t("drawing-set.pdf");
    t.canvas();
    t.doc->update_renders(1, *std::make_unique<FrameIO>());
    ASSERT_TRUE(t.pump([&] { return t.doc->base_textures.contains(1); }));
    t.doc->set_hidden_layers({"Walls", "Furniture"});
    {
        auto g = t.doc->doc->lock();
        ASSERT_EQ(g->undo_stack.size(), 1u);
        EXPECT_EQ(g->undo_stack.back().label, "Layers");
        EXPECT_EQ(g->data.hidden_layers, (std::vector<std::string>{"Furniture", "Walls"}));
    }
    EXPECT_EQ(t.doc->hidden_layers(), (std::set<std::string>{"Furniture", "Walls"}));
    ASSERT_TRUE(t.pump([&] { return t.doc->base_textures.empty() && t.doc->base_requested.empty(); }));
}

TEST(Pages, GoingToAPageClampsKeepsHistoryAndRefitsOnlyForAnotherSize) {
    Tab t;
    struct Case {
        std::uint32_t ask, want;
    };
    for (const Case& c : {Case{0, 1}, Case{1000, 12}, Case{5, 5}}) {
        t.doc->go_to_page(c.ask);
        EXPECT_EQ(t.doc->page, c.want) << c.ask;
    }
    const std::size_t back = t.doc->back.size();
    t.doc->go_to_page(5);
    EXPECT_EQ(t.doc->back.size(), back);
    for (std::uint32_t i = 0; i < 60; ++i) t.doc->go_to_page(i % 12 + 1);
    EXPECT_EQ(t.doc->back.size(), 50u);

    // Letter to letter keeps the zoom.
    t.doc->needs_fit = false;
    t.doc->zoom = 3;
    t.doc->selection = {"m_1"};
    t.doc->go_to_page(2);
    EXPECT_FALSE(t.doc->needs_fit);
    EXPECT_EQ(t.doc->zoom, 3);
    EXPECT_TRUE(t.doc->selection.empty());

    Tab mixed("drawing-set.pdf");
    mixed.doc->needs_fit = false;
    mixed.doc->go_to_page(3);  // 36 x 24 in after a letter page
    EXPECT_TRUE(mixed.doc->needs_fit);
    EXPECT_EQ(mixed.doc->page_label(1), "i");
    EXPECT_EQ(mixed.doc->page_label(3), "1");
    EXPECT_EQ(mixed.doc->page_label(40), "Page 40");
    EXPECT_EQ(t.doc->page_label(7), "Page 7");
}

TEST(Pages, ScreenAndPagePointsConvertBothWays) {
    Tab t;
    t.canvas();
    t.doc->zoom = 0.5f;
    t.doc->pan = {20, 10};
    const plenk::Vec2 s = t.doc->to_screen(0.5, 0.25);
    EXPECT_FLOAT_EQ(s.x, 100 + 20 + 0.5f * 612 * 0.5f);
    EXPECT_FLOAT_EQ(s.y, 50 + 10 + 0.25f * 792 * 0.5f);
    const auto back = t.doc->to_page(s);
    EXPECT_NEAR(back.first, 0.5, 1e-6);
    EXPECT_NEAR(back.second, 0.25, 1e-6);

    t.doc->zoom_to(4, plenk::FracRect{0.4, 0.4, 0.2, 0.1});
    EXPECT_EQ(t.doc->page, 4u);
    EXPECT_FLOAT_EQ(t.doc->zoom, std::min(0.6f * 800 / (0.2f * 612), 0.6f * 600 / (0.1f * 792)));
    const plenk::Vec2 centre = t.doc->to_screen(0.5, 0.45);
    EXPECT_NEAR(centre.x, 500, 0.01);
    EXPECT_NEAR(centre.y, 350, 0.01);
}

TEST(Renders, EdgesFollowTheGpuLimit) {
    Tab t;
    struct Case {
        int gpu;
        std::uint32_t base, sharp;
    };
    for (const Case& c : {Case{512, 1024, 1024}, Case{1024, 1024, 1024}, Case{4096, 2400, 4096},
                          Case{16384, 2400, 6000}}) {
        t.textures->max_side = c.gpu;
        EXPECT_EQ(t.doc->base_edge(), c.base) << c.gpu;
        EXPECT_EQ(t.doc->sharp_cap(), c.sharp) << c.gpu;
    }
}

TEST(Renders, FitsTheFirstPageAndAsksForItAndItsNeighbourOnly) {
    Tab t;
    t.canvas();
    FrameIO io;
    t.doc->update_renders(1, io);
    EXPECT_FALSE(t.doc->needs_fit);
    EXPECT_FLOAT_EQ(t.doc->zoom, std::min(752.0f / 612, 552.0f / 792));
    EXPECT_EQ(t.doc->base_requested, (std::set<std::uint32_t>{1, 2}));
    ASSERT_TRUE(t.pump([&] { return t.doc->base_textures.size() == 2; }));
    EXPECT_EQ(t.doc->base_textures.at(1)->height, 2400);

    t.doc->go_to_page(12);
    t.doc->update_renders(1, io);
    EXPECT_EQ(t.doc->base_requested, (std::set<std::uint32_t>{11, 12}));
}

TEST(Renders, BaseTexturesStayBoundedWhilePagingThroughTheSet) {
    Tab t;
    t.canvas();
    t.textures->max_side = 1024;  // small renders keep the test quick
    FrameIO io;
    for (std::uint32_t p = 1; p <= 12; ++p) {
        t.doc->go_to_page(p);
        t.doc->update_renders(1, io);
        ASSERT_TRUE(t.pump([&] { return t.doc->base_textures.contains(p); })) << p;
        for (const auto& [page, tex] : t.doc->base_textures) EXPECT_LE(page > p ? page - p : p - page, 1u);
        EXPECT_LE(*t.textures->live, 3);
    }
    // Everything still in flight for far pages is dropped on arrival. A search, which the render thread serves after
    // every render asked for before it, is done once all of them have arrived.
    t.doc->start_search("SHEET", true, false);
    ASSERT_TRUE(t.pump([&] { return t.doc->search && t.doc->search->done; }));
    EXPECT_LE(*t.textures->live, 3);
}

TEST(Renders, ASharpViewIsAskedForOnceAfterTheViewSettles) {
    Tab t;
    t.canvas();
    FrameIO io;
    t.doc->update_renders(1, io);  // fits
    // Zoomed in so far that the page is 5 % beyond the base render's edge: the base render is still enough.
    t.doc->zoom = 1.05f * 2400 / 792;
    t.doc->view_changed();
    t.doc->update_renders(1, io);
    EXPECT_FALSE(t.doc->sharp_key.has_value());
    // A little more: a sharp render, but only once the view has been still for 140 ms.
    t.doc->zoom = 1.06f * 2400 / 792;
    // The page's centre at the canvas's centre: the canvas shows only a part of it.
    t.doc->pan = {400 - 306 * t.doc->zoom, 300 - 396 * t.doc->zoom};
    t.doc->view_changed();
    FrameIO waiting;
    t.doc->update_renders(1, waiting);
    EXPECT_EQ(waiting.repaint_after, 150ms);
    EXPECT_FALSE(t.doc->sharp_key.has_value());
    t.clock.advance(140ms);
    t.doc->update_renders(1, io);
    ASSERT_TRUE(t.doc->sharp_key.has_value());
    const auto key = *t.doc->sharp_key;
    t.doc->update_renders(1, io);  // the same view: no second request
    EXPECT_EQ(*t.doc->sharp_key, key);
    ASSERT_TRUE(t.pump([&] { return t.doc->sharp.has_value(); }));
    EXPECT_EQ(t.textures->uploads["sharp"], 1);
    // The visible part plus its margin, at screen resolution.
    const auto& sharp = *t.doc->sharp;
    EXPECT_EQ(sharp.page, 1u);
    EXPECT_NEAR(sharp.texture->width, 800 * 1.3, 8);
    EXPECT_GT(sharp.region.x, 0);

    // Fitting again drops it; the same zoom and place later asks for it again.
    const float zoom = t.doc->zoom;
    const plenk::Vec2 pan = t.doc->pan;
    t.doc->needs_fit = true;
    t.doc->update_renders(1, io);
    EXPECT_FALSE(t.doc->sharp.has_value() || t.doc->sharp_key.has_value());
    t.doc->zoom = zoom;
    t.doc->pan = pan;
    t.clock.advance(200ms);
    t.doc->update_renders(1, io);
    EXPECT_EQ(t.doc->sharp_key, key);
}

TEST(Thumbnails, AreAskedForOnceAndArriveSmall) {
    Tab t;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(t.doc->thumb(3), nullptr);
    ASSERT_TRUE(t.pump([&] { return t.doc->thumb(3) != nullptr; }));
    EXPECT_EQ(t.textures->uploads["thumb-3"], 1);
    EXPECT_LE(std::max(t.doc->thumb(3)->width, t.doc->thumb(3)->height), 280);
}

TEST(Search, BlankQueriesRemoveItAndANewerSearchReplacesTheOlder) {
    Tab t;
    t.doc->start_search("door", false, false);
    ASSERT_TRUE(t.doc->search.has_value());
    t.doc->start_search("  ", false, false);
    EXPECT_FALSE(t.doc->search.has_value());

    t.doc->start_search("door", false, false);
    t.doc->start_search("SHEET", true, false);
    ASSERT_TRUE(t.pump([&] { return t.doc->search && t.doc->search->done; }));
    EXPECT_EQ(t.doc->search->query, "SHEET");
    ASSERT_EQ(t.doc->search->hits.size(), 12u);
    for (const auto& h : t.doc->search->hits) EXPECT_NE(h.text.find("SHEET"), std::string::npos) << h.text;
}

TEST(Compare, FollowsThePageWithTheSameOffsetNeverBelowPageOne) {
    Tab t;
    const fs::path other = kFixtures / "set-12.pdf";
    t.doc->go_to_page(3);
    t.doc->start_compare(other, 5);
    ASSERT_TRUE(t.pump([&] { return t.doc->compare && t.doc->compare->overlay; }));
    EXPECT_EQ(t.textures->uploads["compare"], 1);
    EXPECT_GT(t.doc->compare->changed, 0.0f);  // "SHEET 03" against "SHEET 05"
    t.doc->go_to_page(4);
    t.doc->update_compare();
    EXPECT_EQ(t.doc->compare->page, 4u);
    EXPECT_EQ(t.doc->compare->other_page, 6u);
    EXPECT_EQ(t.doc->compare->overlay, nullptr);

    t.doc->go_to_page(5);
    t.doc->start_compare(other, 2);
    t.doc->go_to_page(1);
    t.doc->update_compare();
    EXPECT_EQ(t.doc->compare->other_page, 1u);
    ASSERT_TRUE(t.pump([&] { return t.doc->compare->overlay != nullptr; }));
    EXPECT_EQ(t.doc->compare->changed, 0.0f);
}

TEST(Compare, AFailedComparisonEndsItsWaitAndToldItsErrorOnce) {
    Tab t;
    t.doc->start_compare(t.dir.path() / "gone.pdf", 1);
    ASSERT_TRUE(t.pump([&] { return !t.doc->compare.has_value(); }));
    auto notices = t.doc->take_notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].text.rfind("Could not open the other drawing: ", 0), 0u) << notices[0].text;
    EXPECT_TRUE(notices[0].error);
    EXPECT_FALSE(t.doc->error.has_value());  // the page stays on screen
}

TEST(Snapping, TheIndexOfTheCurrentPageIsAskedForOnce) {
    Tab t("drawing-set.pdf");
    t.doc->go_to_page(3);
    EXPECT_EQ(t.doc->ensure_snap(), nullptr);
    EXPECT_EQ(t.doc->ensure_snap(), nullptr);
    std::shared_ptr<const plenk::SnapIndex> index;
    ASSERT_TRUE(t.pump([&] { return (index = t.doc->ensure_snap()) != nullptr; }));
    EXPECT_EQ(t.doc->snap_page, 3u);
}

// ---- Several programs on one drawing ----------------------------------------------------------------------------

// A second program's tab on the same drawing.
OpenDoc other_tab(Tab& t) {
    auto d = OpenDoc::open(t.pdf, "Other", t.services());
    if (!d) throw std::runtime_error(d.error());
    OpenDoc o = std::move(*d);
    for (auto end = std::chrono::steady_clock::now() + 30s; !o.opened && std::chrono::steady_clock::now() < end;) {
        o.poll();
        std::this_thread::sleep_for(1ms);
    }
    return o;
}

// Polls the tab until its file work is over and taken in.
void idle(OpenDoc& tab) {
    for (auto end = std::chrono::steady_clock::now() + 30s; tab.disk_busy() && std::chrono::steady_clock::now() < end;) {
        tab.poll();
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_FALSE(tab.disk_busy());
}

void save_now(OpenDoc& tab) {
    tab.save_now();
    idle(tab);
    EXPECT_FALSE(tab.save_error.has_value()) << *tab.save_error;
}

void follow_now(OpenDoc& tab) {
    tab.follow_disk(true);
    idle(tab);
}

std::size_t marks_in(const OpenDoc& tab) { return tab.doc->lock()->data.marks.size(); }

// The save takes the takeoff as a snapshot that shares unchanged runs of items with the undo history: each save
// must write the takeoff as it is after the latest step, whichever way the step came (an edit in the middle of a
// long list, a drag that records no step of its own, an undo, a redo, a deletion).
TEST(Autosave, EachSaveWritesTheTakeoffAsItIsAfterTheLatestStep) {
    Tab t;
    {
        auto g = t.doc->doc->lock();
        g->edit("Count", [](plenk::TakeoffData& d) {
            for (int i = 0; i < 1000; ++i) {
                plenk::Mark m;
                m.id = "m_many_" + std::to_string(i);
                m.page = 1;
                m.x = 0.0005 * i;
                m.w = m.h = 0.02;
                d.marks.push_back(std::move(m));
            }
        });
    }
    auto move = [](std::size_t at, double x) {
        return [at, x](plenk::Document& doc) {
            doc.edit("Move", [&](plenk::TakeoffData& d) { d.marks.at(at).x = x; });
            return true;
        };
    };
    const struct {
        const char* what;
        std::function<bool(plenk::Document&)> step;
    } steps[] = {
        {"an edit in the middle", move(600, 0.75)},
        {"an edit in the last run", move(998, 0.5)},
        {"a drag without a step of its own",
         [](plenk::Document& doc) {
             doc.begin_gesture("Move");
             doc.edit("Move", [](plenk::TakeoffData& d) { d.marks.at(300).x = 0.25; });
             doc.edit("Move", [](plenk::TakeoffData& d) { d.marks.at(300).x = 0.3; });
             doc.gesture = false;
             return true;
         }},
        {"an undo", [](plenk::Document& doc) { return doc.undo(); }},
        {"a redo", [](plenk::Document& doc) { return doc.redo(); }},
        {"a deletion", [](plenk::Document& doc) {
             doc.edit("Delete", [](plenk::TakeoffData& d) { d.marks.erase(d.marks.begin() + 10); });
             return true;
         }},
        {"two undos", [](plenk::Document& doc) { return doc.undo() && doc.undo(); }},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        std::vector<plenk::Mark> want;
        {
            auto g = t.doc->doc->lock();
            ASSERT_TRUE(s.step(*g));
            want = g->data.marks;
        }
        save_now(*t.doc);
        auto disk = plenk::sidecar::load(t.pdf);
        ASSERT_TRUE(disk.has_value());
        ASSERT_EQ(disk->marks.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
            ASSERT_EQ(disk->marks[i].id, want[i].id) << i;
            ASSERT_NEAR(disk->marks[i].x, want[i].x, 1e-9) << i;
        }
        EXPECT_FALSE(t.doc->unsaved());
    }
}


TEST(SharedDrawing, SavesAndLooksMergeTheOtherTabsMarksAndKeepTheSelectionWhereItSurvives) {
    Tab t;
    OpenDoc other = other_tab(t);
    const std::string mine = t.add_mark();
    t.doc->selection = {mine};
    save_now(*t.doc);
    const std::string theirs = plenk::new_id("m");
    plenk::test::add_mark(*other.doc, theirs);
    save_now(other);  // merges: the first tab's mark stays
    EXPECT_TRUE(t.on_disk(mine) && t.on_disk(theirs));
    EXPECT_EQ(marks_in(other), 2u);

    // The first tab, with an unsaved mark of its own, takes the other's in: both are shown, its own stays unsaved,
    // its selection stays, and so does its history: undo takes its own mark away and leaves the other's.
    const std::string later = t.add_mark();
    ASSERT_FALSE(t.doc->doc->lock()->undo_stack.empty());
    follow_now(*t.doc);
    EXPECT_EQ(marks_in(*t.doc), 3u);
    EXPECT_TRUE(t.doc->unsaved());
    EXPECT_EQ(t.doc->selection, std::set<std::string>{mine});
    {
        auto g = t.doc->doc->lock();
        ASSERT_TRUE(g->undo());
        EXPECT_FALSE(g->data.find(later));
        EXPECT_TRUE(g->data.find(theirs) && g->data.find(mine));
        ASSERT_TRUE(g->redo());
        EXPECT_TRUE(g->data.find(later));
    }
    save_now(*t.doc);
    EXPECT_TRUE(t.on_disk(mine) && t.on_disk(theirs) && t.on_disk(later));

    // The other deletes the selected mark: the selection lets go of it.
    follow_now(other);
    other.doc->lock()->edit("Delete", [&](plenk::TakeoffData& d) { d.delete_ids({mine}); });
    save_now(other);
    follow_now(*t.doc);
    EXPECT_TRUE(t.doc->selection.empty());
    EXPECT_FALSE(t.doc->unsaved());
    EXPECT_TRUE(t.doc->take_notices().empty());
}

TEST(SharedDrawing, AMarkChangedInBothTabsKeepsThisTabsVersionAndSaysSo) {
    Tab t;
    const std::string id = t.add_mark();
    save_now(*t.doc);
    OpenDoc other = other_tab(t);
    other.doc->lock()->edit("Note", [](plenk::TakeoffData& d) { d.marks[0].note = "theirs"; });
    save_now(other);
    t.doc->doc->lock()->edit("Note", [](plenk::TakeoffData& d) { d.marks[0].note = "mine"; });
    save_now(*t.doc);
    const auto notices = t.doc->take_notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].text,
              "Took in changes another program made to this takeoff; 1 item(s) changed in both kept your version");
    EXPECT_EQ(plenk::sidecar::load(t.pdf)->marks[0].note, "mine");
}

TEST(SharedDrawing, AnotherProgramsSaveIsNoticedWithoutBeingAsked) {
    Tab t;
    const std::string theirs = plenk::new_id("m");
    {
        plenk::TakeoffData d = *plenk::sidecar::load(t.pdf);
        d.marks.push_back({.id = theirs, .page = 2, .x = 0.5, .y = 0.5, .w = 0.02, .h = 0.02});
        ASSERT_TRUE(plenk::sidecar::save(t.pdf, d).has_value());
    }
    // No time passes on the tab's clock: the watch on the folder tells it.
    ASSERT_TRUE(t.pump([&] {
        t.doc->follow_disk();
        return marks_in(*t.doc) == 1;
    }));
    EXPECT_FALSE(t.doc->unsaved());
}

TEST(SharedDrawing, APageToolOfAnotherProgramBringsItsPagesAndTakeoffWhileUnsavedMarksFollowTheirPage) {
    Tab t;
    // The tab tells its pages apart by what they are made of once it has read them.
    ASSERT_TRUE(t.pump([&] { return t.doc->doc->lock()->page_ids != nullptr; }));
    // A mark on page 3, saved; then an unsaved one beside it.
    t.doc->doc->lock()->edit("Count", [](plenk::TakeoffData& d) {
        d.marks.push_back({.id = "m_saved", .page = 3, .x = 0.2, .y = 0.2, .w = 0.02, .h = 0.02});
    });
    save_now(*t.doc);
    t.doc->doc->lock()->edit("Count", [](plenk::TakeoffData& d) {
        d.marks.push_back({.id = "m_unsaved", .page = 3, .x = 0.6, .y = 0.2, .w = 0.02, .h = 0.02});
    });
    // Another program deletes page 1 (as plenk delete does).
    {
        auto lock = plenk::sidecar::lock_drawing(t.pdf, plenk::sidecar::LockMode::Exclusive);
        ASSERT_TRUE(lock.has_value());
        auto disk = plenk::sidecar::load(t.pdf);
        ASSERT_TRUE(disk.has_value());
        ASSERT_TRUE(plenk::ops::edit_in_place(*lock, *disk, plenk::PageEdit::Delete{{1}}).has_value());
    }
    // The next save finds the PDF replaced: the tab takes it in first, then writes.
    t.doc->save_now();
    idle(*t.doc);
    // The new pages stand at once and the tab takes edits while the PDF is opened again.
    EXPECT_TRUE(t.doc->opened);
    EXPECT_EQ(t.doc->page_count(), 11u);
    // Once the PDF is open again, whatever is left unsaved (the reopened document counts as a change) is written.
    ASSERT_TRUE(t.pump([&] { return !t.doc->reopening; }));
    save_now(*t.doc);
    EXPECT_EQ(t.doc->page_count(), 11u);
    const auto saved = plenk::sidecar::load(t.pdf);
    ASSERT_EQ(saved->marks.size(), 2u);
    for (const auto& m : saved->marks) EXPECT_EQ(m.page, 2u) << m.id;
    EXPECT_FALSE(t.doc->unsaved());
    // The page was found by what it shows: nothing to check.
    EXPECT_TRUE(t.doc->take_notices().empty());
    EXPECT_EQ(t.doc->doc->lock()->page_sizes.size(), 11u);
}

TEST(SharedDrawing, ClicksThePageShownAndItsCardFollowTheSheetWhenAnotherProgramDeletesAPageBeforeIt) {
    Tab t;
    ASSERT_TRUE(t.pump([&] { return t.doc->doc->lock()->page_ids != nullptr; }));
    // Sheet 6 is shown, its card and sheet 3's drawn; no records saved anywhere.
    t.doc->page = 6;
    for (std::uint32_t p : {3u, 6u}) {
        (void)t.doc->thumb(p);
        ASSERT_TRUE(t.pump([&] { return t.doc->thumbs.contains(p); }));
    }
    const auto card6 = t.doc->thumbs.at(6);
    const auto card3 = t.doc->thumbs.at(3);
    // Two clicks on sheet 6 within the autosave delay, then a colleague deletes page 4 (as plenk delete does).
    for (double x : {0.3, 0.5})
        t.doc->doc->lock()->edit("Count", [&](plenk::TakeoffData& d) {
            d.marks.push_back({.id = plenk::new_id("m"), .page = t.doc->page, .x = x, .y = 0.5, .w = 0.02, .h = 0.02});
        });
    {
        auto lock = plenk::sidecar::lock_drawing(t.pdf, plenk::sidecar::LockMode::Exclusive);
        ASSERT_TRUE(lock.has_value());
        auto disk = plenk::sidecar::load(t.pdf);
        ASSERT_TRUE(disk.has_value());
        ASSERT_TRUE(plenk::ops::edit_in_place(*lock, *disk, plenk::PageEdit::Delete{{4}}).has_value());
    }
    follow_now(*t.doc);
    ASSERT_TRUE(t.pump([&] { return t.doc->page_count() == 11 && !t.doc->reopening; }));
    // The view shows sheet 6 still (page 5 now), and the next click lands there too.
    EXPECT_EQ(t.doc->page, 5u);
    t.doc->doc->lock()->edit("Count", [&](plenk::TakeoffData& d) {
        d.marks.push_back({.id = plenk::new_id("m"), .page = t.doc->page, .x = 0.7, .y = 0.5, .w = 0.02, .h = 0.02});
    });
    save_now(*t.doc);
    const auto saved = plenk::sidecar::load(t.pdf);
    ASSERT_EQ(saved->marks.size(), 3u);
    for (const auto& m : saved->marks) EXPECT_EQ(m.page, 5u) << m.id;
    // Nothing was dropped nor is there anything to check.
    EXPECT_TRUE(t.doc->take_notices().empty());
    // The cards went with their sheets: sheet 6's is page 5's now, sheet 3's stayed.
    ASSERT_TRUE(t.doc->thumbs.contains(5));
    EXPECT_EQ(t.doc->thumbs.at(5), card6);
    EXPECT_EQ(t.doc->thumbs.at(3), card3);
    EXPECT_FALSE(t.doc->thumbs.contains(6));
}

using OtherEdit = plenk::testing::other::Edit;
using plenk::testing::other::keep_pages;

// Another program's edit of the PDF put in its place: renamed over it, or written over it in place.
void other_edit(const fs::path& pdf, const OtherEdit& edit, bool in_place = false) {
    std::string said;
    ASSERT_TRUE(plenk::testing::other::put_over(pdf, edit, in_place, &said)) << said;
}

// The pages of `pdf` whose text holds `text`.
std::vector<std::uint32_t> pages_showing(const fs::path& pdf, const std::string& text) {
    std::vector<std::uint32_t> out;
    const int n = plenk::testing::page_count(pdf);
    for (int p = 1; p <= n; ++p) {
        if (plenk::testing::page_text(pdf, p).find(text) != std::string::npos) out.push_back(static_cast<std::uint32_t>(p));
    }
    return out;
}

// Whether what the page shown shows is known to the tab (it is read once the page is shown).
bool shown_page_seen(Tab& t) {
    auto g = t.doc->doc->lock();
    return g->page_prints && t.doc->page >= 1 && t.doc->page <= g->page_prints->size() &&
           (*g->page_prints)[t.doc->page - 1].known();
}

void click(Tab& t, double x) {
    t.doc->doc->lock()->edit("Count", [&](plenk::TakeoffData& d) {
        d.marks.push_back({.id = plenk::new_id("m"), .page = t.doc->page, .x = x, .y = 0.5, .w = 0.02, .h = 0.02});
    });
}

TEST(SharedDrawing, TheSheetShownAndItsClicksFollowItWhenAnotherProgramChangesOrRewritesThePdf) {
    if (!plenk::testing::other::installed("mutool") || !plenk::testing::other::installed("qpdf"))
        GTEST_SKIP() << "qpdf and mutool are needed";
    namespace other = plenk::testing::other;
    auto on_sheet_6 = [](auto change) { return other::on_page(change, 6); };
    const OtherEdit laid_out_anew = other::laid_out_anew(false);
    struct Case {
        const char* what;
        OtherEdit edit;
        bool in_place = false;
        bool changed = false;  // sheet 6 itself changed: the tab says to check it
    };
    const Case cases[] = {
        {"qpdf stamps sheet 6", on_sheet_6(other::stamp), false, true},
        {"a markup tool draws a cloud on sheet 6", on_sheet_6(other::draw_cloud), false, true},
        {"mutool lays every sheet out anew", laid_out_anew},
        {"mutool lays every sheet out anew, then qpdf deletes sheet 4", other::then(laid_out_anew, keep_pages("1-3,5-z"))},
        {"sheet 4 deleted, written over the file in place", keep_pages("1-3,5-z"), true},
        {"qpdf's stamp on sheet 6 written over the file in place", on_sheet_6(other::stamp), true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Tab t;
        ASSERT_TRUE(t.pump([&] { return t.doc->doc->lock()->page_ids != nullptr; }));
        // Sheet 6 shown, two clicks on it within the autosave delay; then another program changes the PDF.
        t.doc->page = 6;
        ASSERT_TRUE(t.pump([&] { return shown_page_seen(t); }));
        click(t, 0.3);
        click(t, 0.5);
        other_edit(t.pdf, c.edit, c.in_place);
        follow_now(*t.doc);
        ASSERT_TRUE(t.pump([&] { return t.doc->opened && !t.doc->reopening; }));
        // The page shown is sheet 6, and the next click lands on it.
        const std::vector<std::uint32_t> sheet6 = pages_showing(t.pdf, "SHEET 06 OF 12");
        ASSERT_EQ(sheet6.size(), 1u);
        EXPECT_EQ(t.doc->page, sheet6[0]);
        click(t, 0.7);
        save_now(*t.doc);
        const auto saved = plenk::sidecar::load(t.pdf);
        ASSERT_EQ(saved->marks.size(), 3u);
        for (const auto& m : saved->marks) EXPECT_EQ(m.page, sheet6[0]) << m.id;
        const auto notices = t.doc->take_notices();
        if (c.changed) {
            ASSERT_EQ(notices.size(), 1u);
            EXPECT_EQ(notices[0].text, fmt::format("Another program changed this PDF's pages while your changes were "
                                                   "unsaved: check page {}",
                                                   sheet6[0]));
        } else {
            EXPECT_TRUE(notices.empty()) << notices[0].text;
        }
    }
}

TEST(SharedDrawing, ThePageShownGoesToTheTwinLeftWhenAnotherProgramDeletesOneOfTwoIdenticalSheets) {
    if (!plenk::testing::other::installed("qpdf")) GTEST_SKIP() << "qpdf is needed";
    // Sheets 6 and 7 are the same drawing; sheet 7 is shown when another program deletes sheet 6.
    plenk::test::TempDir made;
    const fs::path twins = made.path() / "twins.pdf";
    std::string said;
    ASSERT_TRUE(keep_pages("1-6,6,8-12")(kFixtures / "set-12.pdf", twins, &said)) << said;
    Tab t(twins);
    ASSERT_TRUE(t.pump([&] { return t.doc->doc->lock()->page_ids != nullptr; }));
    t.doc->page = 7;
    ASSERT_TRUE(t.pump([&] { return shown_page_seen(t); }));
    other_edit(t.pdf, keep_pages("1-5,7-z"));
    follow_now(*t.doc);
    ASSERT_TRUE(t.pump([&] { return t.doc->opened && !t.doc->reopening; }));
    // Which of the two went can't be told; the one left shows what was shown, and the next click lands on it.
    EXPECT_EQ(pages_showing(t.pdf, "SHEET 06 OF 12"), std::vector<std::uint32_t>{6});
    EXPECT_EQ(t.doc->page, 6u);
    click(t, 0.5);
    save_now(*t.doc);
    const auto saved = plenk::sidecar::load(t.pdf);
    ASSERT_EQ(saved->marks.size(), 1u);
    EXPECT_EQ(saved->marks[0].page, 6u);
}

// The sheet a page of the drawing shows by its own text ("SHEET 06 OF 12": 6); 0 for none.
std::uint32_t sheet_on(const fs::path& pdf, std::uint32_t page) {
    const std::string text = plenk::testing::page_text(pdf, static_cast<int>(page));
    const auto at = text.find("SHEET ");
    if (at == std::string::npos || at + 8 > text.size()) return 0;
    return static_cast<std::uint32_t>(std::stoul(text.substr(at + 6, 2)));
}

// A count on `page` that notes the sheet it was made on.
void count_on_sheet(Tab& t, std::uint32_t page, std::uint32_t sheet, double x) {
    t.doc->doc->lock()->edit("Count", [&](plenk::TakeoffData& d) {
        d.marks.push_back({.id = plenk::new_id("m"), .page = page, .x = x, .y = 0.5, .w = 0.02, .h = 0.02,
                           .note = fmt::format("{:02}", sheet)});
    });
}

// The sheet a saved mark was made on: its note, or the sheet its takeoff item is named after ("Sheet 06").
std::uint32_t made_on(const plenk::TakeoffData& d, const plenk::Mark& m) {
    if (m.note) return static_cast<std::uint32_t>(std::stoul(*m.note));
    for (const auto& c : d.categories) {
        if (m.category_id == c.id && c.name.starts_with("Sheet ")) return static_cast<std::uint32_t>(std::stoul(c.name.substr(6)));
    }
    return 0;
}

TEST(SharedDrawing, SavedMarksOfTheWindowAndOfAPlenkMcpFollowTheirSheetsWhenAnotherProgramChangesThePages) {
    if (!plenk::testing::other::installed("qpdf")) GTEST_SKIP() << "qpdf is needed";
    namespace other = plenk::testing::other;
    const struct {
        const char* what;
        OtherEdit edit;
        std::uint32_t gone;  // the sheet deleted, 0 for none
    } cases[] = {
        {"qpdf deletes sheet 3", keep_pages("1-2,4-z"), 3},
        {"qpdf inserts a sheet of another drawing before sheet 5", other::insert_page(5), 0},
        {"qpdf moves sheet 2 to the end", keep_pages("1,3-z,2"), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Tab t;
        ASSERT_TRUE(t.pump([&] { return t.doc->doc->lock()->page_ids != nullptr; }));
        // A count on every sheet, saved.
        for (std::uint32_t sheet = 1; sheet <= 12; ++sheet) count_on_sheet(t, sheet, sheet, 0.2);
        save_now(*t.doc);
        // A plenk mcp beside the window saves two marks on sheet 6; the window has not looked at the disk since.
        {
            plenk::test::Server agent(t.pdf);
            ASSERT_EQ(agent.add_marks(6, 0.5, 0.3, 0.015, "Sheet 06"), 2);
            ASSERT_EQ(agent.finish(), 0);
        }
        // A count on sheet 9, not saved yet; then another program changes the pages.
        count_on_sheet(t, 9, 9, 0.7);
        other_edit(t.pdf, c.edit);
        // The window's save finds the PDF replaced: it takes it in first, then writes.
        t.doc->save_now();
        idle(*t.doc);
        ASSERT_TRUE(t.pump([&] { return !t.doc->reopening; }));
        save_now(*t.doc);
        const auto saved = plenk::sidecar::load(t.pdf);
        ASSERT_TRUE(saved.has_value());
        std::size_t on_sheet = 0;
        for (const auto& m : saved->marks) {
            const std::uint32_t sheet = made_on(*saved, m);
            EXPECT_NE(sheet, c.gone) << m.id;
            EXPECT_EQ(sheet_on(t.pdf, m.page), sheet) << m.id << " of sheet " << sheet << " on page " << m.page;
            on_sheet += sheet_on(t.pdf, m.page) == sheet;
        }
        EXPECT_EQ(on_sheet, 12u + 2u + 1u - (c.gone != 0 ? 1u : 0u));
        // The count saved on a deleted sheet went with it, said; nothing else is.
        std::vector<std::string> said;
        for (const auto& n : t.doc->take_notices()) said.push_back(n.text);
        if (c.gone != 0) {
            ASSERT_EQ(said.size(), 1u);
            EXPECT_TRUE(said[0].starts_with(fmt::format("Page {} was deleted by another program; 1 saved item dropped (",
                                                        c.gone)))
                << said[0];
        } else {
            for (const auto& text : said) ADD_FAILURE() << text;
        }
    }
}

TEST(SharedDrawing, ClicksOnASheetThatCannotBeToldAreNeverMovedOntoAnotherSheet) {
    if (!plenk::testing::other::installed("qpdf")) GTEST_SKIP() << "qpdf is needed";
    namespace other = plenk::testing::other;
    // Sheet 3 stamped and a sheet of another drawing inserted right after it: which new page is sheet 3 may not be
    // told. Unsaved counts on sheets 3 and 4 land on the sheet they were made on (the window names it for
    // checking where it changed), or go with their page, said in a toast; none lands on another sheet.
    Tab t;
    ASSERT_TRUE(t.pump([&] { return t.doc->doc->lock()->page_ids != nullptr; }));
    count_on_sheet(t, 3, 3, 0.3);
    count_on_sheet(t, 3, 3, 0.5);
    count_on_sheet(t, 4, 4, 0.3);
    other_edit(t.pdf, other::then(other::on_page(other::stamp, 3), other::insert_page(4)));
    follow_now(*t.doc);
    ASSERT_TRUE(t.pump([&] { return t.doc->opened && !t.doc->reopening; }));
    save_now(*t.doc);
    std::string said;
    for (const auto& n : t.doc->take_notices()) said += n.text + "\n";
    const auto saved = plenk::sidecar::load(t.pdf);
    ASSERT_TRUE(saved.has_value());
    std::size_t on_3 = 0;
    for (const auto& m : saved->marks) {
        const std::uint32_t sheet = made_on(*saved, m);
        EXPECT_EQ(sheet_on(t.pdf, m.page), sheet) << m.id << " of sheet " << sheet << " on page " << m.page;
        if (sheet != 3) continue;
        ++on_3;
        EXPECT_NE(said.find(fmt::format("check page {}", m.page)), std::string::npos) << said;
    }
    // Sheet 4 was told apart: its count followed it without a word.
    EXPECT_EQ(saved->marks.size() - on_3, 1u);
    if (on_3 < 2) {
        EXPECT_NE(said.find("page 3 cannot be told"), std::string::npos) << said;
    }
}

TEST(SharedDrawing, ChangesDroppedBecauseAnotherProgramDeletedTheirItemOrPageAreToldInAToast) {
    struct DropCase {
        const char* name;
        bool take_in;                      // the tab looks at the disk before it saves, or finds out by saving
        std::vector<std::string> deleted;  // marks another program deletes; none: it deletes page 12
        std::vector<std::string> notices;  // the toasts, in order
    };
    const DropCase cases[] = {
        {"a dragged mark deleted, found by saving", false, {"m_a"},
         {"1 change of yours was dropped: another program deleted the item (m_a)"}},
        {"two dragged marks deleted, taken in", true, {"m_a", "m_b"},
         {"2 changes of yours were dropped: another program deleted the items (m_a, m_b)"}},
        {"a new mark's page deleted, found by saving", false, {},
         {"Page 12 was deleted by another program; 1 new item of yours not added (m_new)"}},
        {"a new mark's page deleted, taken in", true, {},
         {"Page 12 was deleted by another program; 1 new item of yours not added (m_new)"}},
    };
    for (const DropCase& c : cases) {
        SCOPED_TRACE(c.name);
        Tab t;
        // The tab tells its pages apart by what they are made of once its PDF is open.
        ASSERT_TRUE(t.pump([&] { return t.doc->doc->lock()->page_ids != nullptr; }));
        t.doc->doc->lock()->edit("Count", [](plenk::TakeoffData& d) {
            for (std::string id : {"m_a", "m_b", "m_c"})
                d.marks.push_back({.id = id, .page = 11, .x = 0.2, .y = 0.2, .w = 0.02, .h = 0.02});
        });
        save_now(*t.doc);
        // Unsaved here: a drag of m_a and m_b, or a new mark on page 12.
        const bool delete_page = c.deleted.empty();
        t.doc->doc->lock()->edit("Move", [&](plenk::TakeoffData& d) {
            if (delete_page) {
                d.marks.push_back({.id = "m_new", .page = 12, .x = 0.5, .y = 0.5, .w = 0.02, .h = 0.02});
            } else {
                d.marks[0].x = 0.4;
                d.marks[1].x = 0.4;
            }
        });
        {
            auto lock = plenk::sidecar::lock_drawing(t.pdf, plenk::sidecar::LockMode::Exclusive);
            ASSERT_TRUE(lock.has_value());
            auto disk = plenk::sidecar::load(t.pdf);
            ASSERT_TRUE(disk.has_value());
            if (delete_page) {
                ASSERT_TRUE(plenk::ops::edit_in_place(*lock, *disk, plenk::PageEdit::Delete{{12}}).has_value());
            } else {
                disk->delete_ids(plenk::IdSet(c.deleted.begin(), c.deleted.end()));
                ASSERT_TRUE(plenk::sidecar::save_to(plenk::sidecar::sidecar_path(t.pdf), *disk).has_value());
            }
        }
        if (c.take_in) follow_now(*t.doc);
        save_now(*t.doc);
        // A PDF another program rewrote is opened again meanwhile; whatever that brings is written too.
        ASSERT_TRUE(t.pump([&] { return !t.doc->reopening; }));
        save_now(*t.doc);
        EXPECT_FALSE(t.doc->unsaved());
        std::vector<std::string> texts;
        for (const auto& n : t.doc->take_notices()) texts.push_back(n.text);
        EXPECT_EQ(texts, c.notices);
        const auto saved = plenk::sidecar::load(t.pdf);
        ASSERT_TRUE(saved.has_value());
        for (const auto& m : saved->marks) {
            EXPECT_EQ(m.page, 11u) << m.id;
            EXPECT_NE(m.id, "m_new");
        }
    }
}

// A takeoff item deleted on one side while the other side counted under it stays, with those counts, in the tab
// and in the file, and a toast says so; the deleting side's own counts under it go.
TEST(SharedDrawing, ATakeoffItemDeletedWhileTheOtherSideCountedUnderItStaysWithTheCountsAndIsToldInAToast) {
    struct ItemCase {
        const char* name;
        bool here;     // the tab deletes the item (another program counts under it), else the other way round
        bool take_in;  // the tab looks at the disk before it saves, or finds out by saving
        std::string notice;
    };
    const std::string deleted_here =
        "1 deletion of yours was dropped: another program put items under the takeoff item, which stays with them "
        "(Doors)";
    const std::string deleted_there =
        "Another program deleted a takeoff item that items of yours are under; it stays with them (Doors)";
    const ItemCase cases[] = {
        {"deleted here, found by saving", true, false, deleted_here},
        {"deleted here, taken in", true, true, deleted_here},
        {"deleted there, found by saving", false, false, deleted_there},
        {"deleted there, taken in", false, true, deleted_there},
    };
    // As "Delete item" does: the item and what is under it.
    const auto delete_item = [](plenk::TakeoffData& d) {
        std::erase_if(d.categories, [](const plenk::Category& c) { return c.id == "c_d"; });
        std::erase_if(d.marks, [](const plenk::Mark& m) { return m.category_id == "c_d"; });
    };
    for (const ItemCase& c : cases) {
        SCOPED_TRACE(c.name);
        Tab t;
        t.doc->doc->lock()->edit("Count", [](plenk::TakeoffData& d) {
            d.categories.push_back({.id = "c_d", .name = "Doors", .color = "#f00"});
            for (std::string id : {"m_a", "m_b"})
                d.marks.push_back({.id = id, .category_id = "c_d", .page = 11, .x = 0.2, .y = 0.2, .w = 0.02, .h = 0.02});
        });
        save_now(*t.doc);
        const auto count = [](std::string id) {
            return plenk::Mark{.id = std::move(id), .category_id = "c_d", .page = 11, .x = 0.6, .y = 0.6, .w = 0.02,
                               .h = 0.02};
        };
        if (c.here) {
            t.doc->doc->lock()->edit("Delete item", delete_item);
        } else {
            t.doc->doc->lock()->edit("Count", [&](plenk::TakeoffData& d) { d.marks.push_back(count("m_new")); });
        }
        {
            auto lock = plenk::sidecar::lock_drawing(t.pdf, plenk::sidecar::LockMode::Exclusive);
            ASSERT_TRUE(lock.has_value());
            auto disk = plenk::sidecar::load(t.pdf);
            ASSERT_TRUE(disk.has_value());
            if (c.here) {
                disk->marks.push_back(count("m_new"));
            } else {
                delete_item(*disk);
            }
            ASSERT_TRUE(plenk::sidecar::save_to(plenk::sidecar::sidecar_path(t.pdf), *disk).has_value());
        }
        if (c.take_in) follow_now(*t.doc);
        save_now(*t.doc);
        EXPECT_FALSE(t.doc->unsaved());
        std::vector<std::string> texts;
        for (const auto& n : t.doc->take_notices()) texts.push_back(n.text);
        EXPECT_EQ(texts, std::vector<std::string>{c.notice});
        const auto saved = plenk::sidecar::load(t.pdf);
        ASSERT_TRUE(saved.has_value());
        for (const plenk::TakeoffData& d : {*saved, t.doc->doc->lock()->data}) {
            EXPECT_EQ(d.categories.size(), 1u);
            if (!d.categories.empty()) {
                EXPECT_EQ(d.categories[0].id, "c_d");
                EXPECT_EQ(d.categories[0].name, "Doors");
            }
            EXPECT_EQ(d.marks.size(), 1u);
            if (!d.marks.empty()) {
                EXPECT_EQ(d.marks[0].id, "m_new");
                EXPECT_EQ(d.marks[0].category_id, "c_d");
            }
        }
    }
}

// ---- Another program holds the drawing ------------------------------------------------------------------------

using plenk::test::LockHolder;
using plenk::test::on_path;

// The autosave, Ctrl+S and a look at the disk while another process holds the drawing: the frame never waits,
// the tab says it waits, every edit made meanwhile stays and is written once the lock is free.
TEST(HeldDrawing, SavesAndLooksWaitOnTheFileThreadAndKeepEveryEditMadeMeanwhile) {
    if (on_path("flock").empty()) GTEST_SKIP() << "flock is not installed";
    for (const bool exclusive : {false, true}) {
        SCOPED_TRACE(exclusive ? "exclusive" : "shared");
        Tab t;
        const std::string first = t.add_mark();
        save_now(*t.doc);  // the drawing's lock file exists from here on
        LockHolder holder(t.pdf, exclusive);
        ASSERT_TRUE(holder.held());

        const std::string during = t.add_mark();
        FrameIO io;
        t.doc->autosave(io);
        t.clock.advance(1200ms);
        t.doc->autosave(io);  // returns at once: the save waits on the tab's file thread
        ASSERT_TRUE(t.pump([&] { return t.doc->lock_waiting_since().has_value(); }));
        EXPECT_TRUE(t.doc->disk_busy());
        EXPECT_EQ(io.repaint_after, OpenDoc::kAutosaveRepaint);  // frames go on, to show the wait
        // Frames go on: more edits, another save asked for and a look at the disk are all taken without waiting.
        const std::string later = t.add_mark();
        t.doc->save_now();
        t.doc->follow_disk(true);
        for (int i = 0; i < 20; ++i) {
            t.doc->poll();
            t.clock.advance(100ms);
            FrameIO frame;
            t.doc->autosave(frame);
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_FALSE(t.on_disk(during) || t.on_disk(later));
        EXPECT_EQ(marks_in(*t.doc), 3u);

        holder.release();
        ASSERT_TRUE(t.doc->flush(plenk::Clock::now() + 30s));
        EXPECT_FALSE(t.doc->lock_waiting_since().has_value());
        EXPECT_TRUE(t.on_disk(first) && t.on_disk(during) && t.on_disk(later));
        EXPECT_FALSE(t.doc->unsaved());
        EXPECT_FALSE(t.doc->save_error.has_value());
    }
}

// Another program's save is read and merged on the file thread; a mark placed while it merges is merged on top,
// never overwritten, and stays unsaved until written.
TEST(HeldDrawing, AnEditMadeWhileATakeInIsMergedStaysAndIsSavedNext) {
    if (on_path("flock").empty()) GTEST_SKIP() << "flock is not installed";
    Tab t;
    save_now(*t.doc);
    OpenDoc other = other_tab(t);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const std::string theirs = plenk::new_id("m");
        plenk::test::add_mark(*other.doc, theirs);
        save_now(other);
        // The look is held up by another process until the window's edit is in, so that the merge it brings
        // always meets an edit made after its copy was taken.
        LockHolder holder(t.pdf, true);
        ASSERT_TRUE(holder.held());
        t.doc->follow_disk(true);
        ASSERT_TRUE(t.pump([&] { return t.doc->lock_waiting_since().has_value(); }));
        // The look's copy was taken before the lock: its merge lacks this mark.
        const std::string mine = t.add_mark();
        holder.release();
        idle(*t.doc);
        auto g = t.doc->doc->lock();
        EXPECT_TRUE(g->data.find(mine)) << "the mark placed during the take-in is gone";
        EXPECT_TRUE(g->data.find(theirs)) << "the other program's mark was not taken in";
        EXPECT_NE(g->changes, g->saved_changes);
    }
    save_now(*t.doc);
    const auto disk = plenk::sidecar::load(t.pdf);
    EXPECT_EQ(disk->marks.size(), 10u);
}

}  // namespace

namespace {

// A tab closed while its save waits for another program (queued on the file thread, or already waiting for the
// lock) ends its file thread without waiting for the lock: nothing of the save is written, and the program that
// closes the tab goes on.
TEST(HeldDrawing, ATabLetGoWhileItsSaveWaitsForTheLockEndsWithoutWaitingForIt) {
    if (on_path("flock").empty()) GTEST_SKIP() << "flock is not installed";
    for (const bool waiting : {false, true}) {
        SCOPED_TRACE(waiting ? "waiting for the lock" : "just asked");
        Tab t;
        save_now(*t.doc);
        LockHolder holder(t.pdf, true);
        ASSERT_TRUE(holder.held());
        const std::string id = t.add_mark();
        t.doc->save_now();
        if (waiting) {
            ASSERT_TRUE(t.pump([&] { return t.doc->lock_waiting_since().has_value(); }));
        }
        std::atomic<bool> gone{false};
        std::thread closer([&] {
            t.doc.reset();
            gone = true;
        });
        // The lock stays held for two minutes: a file thread that waited for it would hold this up as long.
        for (auto end = std::chrono::steady_clock::now() + 30s; !gone && std::chrono::steady_clock::now() < end;) {
            std::this_thread::sleep_for(5ms);
        }
        const bool ended = gone.load();
        EXPECT_TRUE(ended) << "letting the tab go waited for the other program";
        if (!ended) holder.release();
        closer.join();
        EXPECT_TRUE(holder.held());
        holder.release();
        EXPECT_FALSE(t.on_disk(id));
    }
}

// ---- Which pages the takeoff file was written for ---------------------------------------------------------------

// Every saved mark lies on the sheet it was made on; returns how many there are.
std::size_t saved_on_sheets(const fs::path& pdf) {
    const auto saved = plenk::sidecar::load(pdf);
    EXPECT_TRUE(saved.has_value());
    if (!saved) return 0;
    for (const auto& m : saved->marks) {
        const std::uint32_t sheet = made_on(*saved, m);
        EXPECT_EQ(sheet_on(pdf, m.page), sheet) << m.id << " of sheet " << sheet << " on page " << m.page;
    }
    return saved->marks.size();
}

// Takes in another program's change of the pages, as the window does without being asked, until the PDF is open
// again.
void take_in_change(Tab& t) {
    follow_now(*t.doc);
    ASSERT_TRUE(t.pump([&] { return t.doc->opened && !t.doc->reopening; }));
}

TEST(SharedDrawing, ATakeInThatMovedSavedCountsIsWrittenByTheAutosaveAndASecondChangeFindsThemOnTheirSheets) {
    if (!plenk::testing::other::installed("qpdf")) GTEST_SKIP() << "qpdf is needed";
    // A count on every sheet, saved. Another program deletes sheet 3: the window takes it in, and the counts that
    // moved are a change of the takeoff, written by the autosave like any edit (or not yet, when the next change
    // comes first). Then sheet 2 goes to the end, and, while a count is being dragged, sheets 6 and 9 swap.
    for (const bool autosaved_between : {true, false}) {
        SCOPED_TRACE(autosaved_between ? "the autosave ran between the changes" : "the changes came within the autosave's wait");
        Tab t;
        ASSERT_TRUE(t.pump([&] { return t.doc->doc->lock()->page_ids != nullptr; }));
        for (std::uint32_t sheet = 1; sheet <= 12; ++sheet) count_on_sheet(t, sheet, sheet, 0.2);
        save_now(*t.doc);
        other_edit(t.pdf, keep_pages("1-2,4-z"));
        take_in_change(t);
        EXPECT_TRUE(t.doc->unsaved());
        if (autosaved_between) {
            t.autosave();
            t.clock.advance(OpenDoc::kAutosaveDelay);
            t.autosave();
            EXPECT_FALSE(t.doc->unsaved());
            EXPECT_EQ(saved_on_sheets(t.pdf), 11u);
        }
        other_edit(t.pdf, keep_pages("1,3-z,2"));
        take_in_change(t);
        // A drag of the count on sheet 7 is under way as the third change lands.
        t.doc->doc->lock()->begin_gesture("Move");
        other_edit(t.pdf, keep_pages("1-4,8,6-7,5,9-z"));
        follow_now(*t.doc);
        t.doc->doc->lock()->gesture = false;
        take_in_change(t);
        save_now(*t.doc);
        EXPECT_EQ(saved_on_sheets(t.pdf), 11u);
        std::string said;
        for (const auto& n : t.doc->take_notices()) said += n.text + "\n";
        EXPECT_NE(said.find("Page 3 was deleted by another program; 1 saved item dropped"), std::string::npos) << said;
        EXPECT_EQ(said.find("cannot be told"), std::string::npos) << said;
    }
}

TEST(SharedDrawing, AWindowClosedRightAfterTakingInAPageChangeLeavesTheTakeoffOnTheNewPages) {
    if (!plenk::testing::other::installed("qpdf")) GTEST_SKIP() << "qpdf is needed";
    Tab t;
    ASSERT_TRUE(t.pump([&] { return t.doc->doc->lock()->page_ids != nullptr; }));
    for (std::uint32_t sheet = 1; sheet <= 12; ++sheet) count_on_sheet(t, sheet, sheet, 0.2);
    save_now(*t.doc);
    other_edit(t.pdf, keep_pages("1-2,4-z"));
    take_in_change(t);
    // Closing writes what is unsaved.
    EXPECT_TRUE(t.doc->flush(std::chrono::steady_clock::now() + 30s));
    EXPECT_EQ(saved_on_sheets(t.pdf), 11u);
    const auto saved = plenk::sidecar::load(t.pdf);
    for (const auto& m : saved->marks) EXPECT_LE(m.page, 11u) << m.id;
}

// The drawing opened in a new tab, once it has told its pages; `said`: what the tab tells of them.
void open_anew(Tab& t, std::string& said) {
    auto opened = OpenDoc::open(t.pdf, "Tester", t.services());
    ASSERT_TRUE(opened.has_value()) << opened.error();
    t.doc.emplace(std::move(*opened));
    ASSERT_TRUE(t.pump([&] {
        auto g = t.doc->doc->lock();
        return g->page_ids != nullptr && !g->disk.unchecked;
    }));
    idle(*t.doc);
    said.clear();
    for (const auto& n : t.doc->take_notices()) said += n.text + "\n";
}

// The tab closed, `edit` of its PDF put in place by another program, the drawing opened again in the tab and its
// pages told (their prints read, the takeoff placed on them): what the tab's notices say.
std::string reopened_after(Tab& t, const OtherEdit& edit) {
    t.doc.reset();
    other_edit(t.pdf, edit);
    std::string said;
    open_anew(t, said);
    return said;
}

// A revised issue of the set put in place while the window was closed (a stamp on every sheet, a cloud on one, a
// stamp on every sheet with a sheet withdrawn): opening it finds every count on its sheet, drops none but with the
// sheet the set lost, and says nothing is uncertain.
TEST(SharedDrawing, ARevisedIssueOpenedLaterKeepsEveryCountOnItsSheet) {
    if (!plenk::testing::other::installed("qpdf") || !plenk::testing::other::installed("mutool"))
        GTEST_SKIP() << "qpdf and mutool are needed";
    namespace other = plenk::testing::other;
    const struct {
        const char* what;
        other::Edit edit;
        std::size_t kept;
    } reissues[] = {
        {"a stamp on every sheet", other::stamp_every(), 12},
        {"a cloud drawn into sheet 6", other::on_page(other::draw_cloud, 6), 12},
        {"a stamp on every sheet, sheet 4 withdrawn", other::then(other::stamp_every(), keep_pages("1-3,5-z")), 11},
    };
    for (const auto& r : reissues) {
        SCOPED_TRACE(r.what);
        Tab t;
        ASSERT_TRUE(t.pump([&] { return t.doc->doc->lock()->page_ids != nullptr; }));
        for (std::uint32_t sheet = 1; sheet <= 12; ++sheet) count_on_sheet(t, sheet, sheet, 0.2);
        save_now(*t.doc);
        const std::string said = reopened_after(t, r.edit);
        EXPECT_EQ(said.find("cannot be told"), std::string::npos) << said;
        EXPECT_EQ(said.find("could not be told"), std::string::npos) << said;
        EXPECT_EQ(said.find("dropped") != std::string::npos, r.kept < 12) << said;
        {
            auto g = t.doc->doc->lock();
            EXPECT_EQ(g->data.marks.size(), r.kept);
            for (const auto& m : g->data.marks) EXPECT_EQ(sheet_on(t.pdf, m.page), made_on(g->data, m)) << m.id;
        }
        save_now(*t.doc);
        EXPECT_EQ(saved_on_sheets(t.pdf), r.kept);
    }
}

// Another program's rewrite of the takeoff file that changes its first item's colour and keeps everything else as it
// read it (its page records, and the stamp of the PDF it was written for), under the drawing's lock.
void recolour_as_read(const fs::path& pdf) {
    auto lock = plenk::sidecar::lock_drawing(pdf, plenk::sidecar::LockMode::Exclusive);
    ASSERT_TRUE(lock.has_value());
    const fs::path file = plenk::sidecar::sidecar_path(pdf);
    std::string text;
    {
        std::ifstream in(file, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), {});
    }
    nlohmann::json takeoff = nlohmann::json::parse(text);
    ASSERT_FALSE(takeoff["categories"].empty());
    takeoff["categories"][0]["color"] = "#1F9D55";
    const fs::path temp = file.parent_path() / "other-takeoff.json";
    std::ofstream(temp, std::ios::binary | std::ios::trunc) << takeoff.dump(2);
    fs::rename(temp, file);
}

TEST(SharedDrawing, APageChangeAndAnotherProgramsRewriteOfTheTakeoffLandingTogetherMoveEveryCountWithItsSheet) {
    if (!plenk::testing::other::installed("qpdf")) GTEST_SKIP() << "qpdf is needed";
    // The window saves a count on every sheet (the file says what each page shows and which PDF it is for); then
    // the pages are reordered and another program rewrites the takeoff as it read it, before the window looks. Every
    // count follows its sheet, none is said to be untold, and the file left is for the new pages.
    for (const bool in_place : {false, true}) {
        SCOPED_TRACE(in_place ? "written in place" : "renamed in");
        Tab t;
        ASSERT_TRUE(t.pump([&] { return t.doc->doc->lock()->page_ids != nullptr; }));
        t.doc->doc->lock()->edit("Item", [](plenk::TakeoffData& d) {
            d.categories.push_back({.id = "c_doors", .name = "Doors", .color = "#D83A3A"});
        });
        for (std::uint32_t sheet = 1; sheet <= 12; ++sheet) count_on_sheet(t, sheet, sheet, 0.2);
        save_now(*t.doc);
        other_edit(t.pdf, keep_pages("3,1,2,4-z"), in_place);
        recolour_as_read(t.pdf);
        follow_now(*t.doc);
        ASSERT_TRUE(t.pump([&] { return t.doc->opened && !t.doc->reopening; }));
        idle(*t.doc);
        std::string said;
        for (const auto& n : t.doc->take_notices()) said += n.text + "\n";
        EXPECT_EQ(said.find("does not say which pages"), std::string::npos) << said;
        EXPECT_EQ(said.find("be told"), std::string::npos) << said;
        {
            auto g = t.doc->doc->lock();
            EXPECT_EQ(g->data.marks.size(), 12u);
            for (const auto& m : g->data.marks) EXPECT_EQ(sheet_on(t.pdf, m.page), made_on(g->data, m)) << m.id;
            EXPECT_EQ(g->data.categories[0].color, "#1F9D55");
        }
        save_now(*t.doc);
        EXPECT_EQ(saved_on_sheets(t.pdf), 12u);
        const auto saved = plenk::sidecar::load(t.pdf);
        ASSERT_TRUE(saved && saved->pdf_stamp);
        EXPECT_TRUE(plenk::sidecar::stamp_matches(*saved->pdf_stamp, t.pdf));
    }
}

// A sheet of the set put out of it while the window was closed (another drawing's sheet stands in its place): its
// count is kept at its page as a guess, and the window says so when it opens the drawing. The save that follows
// writes the guess as one (the page marked, with what the sheet showed), so that opening the drawing again, though
// the file was written for this very PDF, says so again.
TEST(SharedDrawing, AGuessIsToldAtEveryOpeningAndSavedAsAGuess) {
    if (!plenk::testing::other::installed("qpdf")) GTEST_SKIP() << "qpdf is needed";
    Tab t;
    ASSERT_TRUE(t.pump([&] { return t.doc->doc->lock()->page_ids != nullptr; }));
    for (std::uint32_t sheet = 1; sheet <= 12; ++sheet) count_on_sheet(t, sheet, sheet, 0.2);
    save_now(*t.doc);
    const auto look_of_3 = plenk::sidecar::load(t.pdf)->pages.at(2).digest;
    ASSERT_TRUE(look_of_3);
    t.doc.reset();
    other_edit(t.pdf, [](const fs::path& in, const fs::path& out, std::string* said) {
        const fs::path sheet = out.parent_path() / "other-sheet.pdf";
        plenk::testing::other::write_stamp(sheet);
        const auto q = [](const fs::path& p) { return plenk::testing::other::shell_quoted(p); };
        return plenk::testing::other::run(
            fmt::format("qpdf --empty --pages {} 1-2 {} 1 {} 4-z -- {}", q(in), q(sheet), q(in), q(out)), said);
    });
    for (const bool saved_since : {false, true}) {
        SCOPED_TRACE(saved_since ? "opened again after the window saved" : "opened first");
        // Told at the first opening as a guess of that reading, at the next as one the file marks.
        const std::string told = saved_since ? "The items on page 3 were kept in their place on a guess"
                                             : "page 3 could not be told for sure";
        std::string said;
        ASSERT_NO_FATAL_FAILURE(open_anew(t, said));
        EXPECT_NE(said.find(told), std::string::npos) << said;
        count_on_sheet(t, 1, 1, 0.6);
        save_now(*t.doc);
        const auto saved = plenk::sidecar::load(t.pdf);
        ASSERT_TRUE(saved);
        EXPECT_TRUE(saved->pdf_stamp);
        for (const auto& p : saved->pages) EXPECT_EQ(p.guess, p.page == 3) << p.page;
        EXPECT_EQ(saved->pages.at(2).digest, look_of_3);
        t.doc.reset();
    }
}

// Typical floors (floors.pdf: six plans alike but for their drawn numbers, then two sheets of text) with a count on
// every page; while the window was closed every sheet was revised alike and floor 3 withdrawn. Where the drawn
// numbers tell the floors, every remaining floor keeps its count and only floor 3's goes, said; where the floors are
// drawn exactly alike, none is known gone: every count stays at its page number and the pages are named.
TEST(SharedDrawing, TypicalFloorsOpenedAfterOneWasWithdrawnKeepEveryRemainingFloorsCount) {
    if (!plenk::testing::other::installed("qpdf")) GTEST_SKIP() << "qpdf is needed";
    namespace other = plenk::testing::other;
    for (const bool alike : {false, true}) {
        SCOPED_TRACE(alike ? "floors drawn alike" : "floors told by their drawn numbers");
        Tab t([&](const fs::path& in) {
            const fs::path pdf = in / "plan.pdf";
            fs::copy_file(kFixtures / "floors.pdf", pdf);
            if (alike) other_edit(pdf, keep_pages("1,1,1,1,1,1,7,8"));
            return pdf;
        });
        ASSERT_TRUE(t.pump([&] { return t.doc->doc->lock()->page_ids != nullptr; }));
        for (std::uint32_t page = 1; page <= 8; ++page) count_on_sheet(t, page, page, 0.2);
        save_now(*t.doc);
        const std::string said = reopened_after(t, other::then(other::revise_every(), keep_pages("1-2,4-z")));
        EXPECT_EQ(said.find("dropped") != std::string::npos, !alike) << said;
        EXPECT_EQ(said.find("could not be told") != std::string::npos, alike) << said;
        auto g = t.doc->doc->lock();
        std::vector<std::uint32_t> pages(9, 0);
        for (const auto& m : g->data.marks) pages[made_on(g->data, m)] = m.page;
        const std::vector<std::uint32_t> want = alike ? std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 6, 7}
                                                      : std::vector<std::uint32_t>{0, 1, 2, 0, 3, 4, 5, 6, 7};
        EXPECT_EQ(pages, want);
    }
}

TEST(SharedDrawing, ADrawingWhosePagesChangedWhileTheWindowWasClosedShowsItsCountsOnTheirSheetsAndSaysSo) {
    if (!plenk::testing::other::installed("qpdf")) GTEST_SKIP() << "qpdf is needed";
    Tab t;
    ASSERT_TRUE(t.pump([&] { return t.doc->doc->lock()->page_ids != nullptr; }));
    for (std::uint32_t sheet = 1; sheet <= 12; ++sheet) count_on_sheet(t, sheet, sheet, 0.2);
    save_now(*t.doc);
    t.doc.reset();
    // Sheet 2 moved to the end and sheet 5 deleted while no program of ours ran; then the window opens the drawing.
    other_edit(t.pdf, keep_pages("1,3-4,6-z,2"));
    std::string said;
    ASSERT_NO_FATAL_FAILURE(open_anew(t, said));
    EXPECT_NE(said.find("written for another version of the drawing's pages"), std::string::npos) << said;
    // The set lost a page, and what the pages show names it: sheet 5 went, and its count with it.
    EXPECT_NE(said.find("Page 5 was deleted by another program; 1 saved item dropped"), std::string::npos) << said;
    {
        auto g = t.doc->doc->lock();
        for (const auto& m : g->data.marks) EXPECT_EQ(sheet_on(t.pdf, m.page), made_on(g->data, m)) << m.id;
    }
    EXPECT_TRUE(t.doc->unsaved());
    save_now(*t.doc);
    EXPECT_EQ(saved_on_sheets(t.pdf), 11u);
}


// The set locked with an owner password only (it opens without one), counted on every sheet and saved; another
// program reorders it, keeping its encryption, while the window is closed: opening it finds every count on its sheet
// by what the pages show through the encryption, and says so.
TEST(SharedDrawing, AnOwnerLockedSetReorderedWhileTheWindowWasClosedShowsItsCountsOnTheirSheets) {
    namespace other = plenk::testing::other;
    if (!other::installed("qpdf")) GTEST_SKIP() << "qpdf is needed";
    for (const char* how : {"256", "128 --use-aes=n", "40"}) {
        SCOPED_TRACE(how);
        Tab t([&](const fs::path& in) {
            const fs::path pdf = in / "plan.pdf";
            std::string said;
            EXPECT_TRUE(other::owner_locked(how)(kFixtures / "set-12.pdf", pdf, &said)) << said;
            return pdf;
        });
        // What each page is made of is read through the encryption.
        ASSERT_TRUE(t.pump([&] { return t.doc->doc->lock()->page_ids != nullptr; }));
        for (std::uint32_t sheet = 1; sheet <= 12; ++sheet) count_on_sheet(t, sheet, sheet, 0.2);
        save_now(*t.doc);
        const std::string said = reopened_after(t, other::reorder_keeping("12,1-11"));
        EXPECT_NE(said.find("written for another version of the drawing's pages"), std::string::npos) << said;
        EXPECT_EQ(said.find("may belong to other sheets"), std::string::npos) << said;
        {
            auto g = t.doc->doc->lock();
            ASSERT_EQ(g->data.marks.size(), 12u);
            for (const auto& m : g->data.marks) EXPECT_EQ(sheet_on(t.pdf, m.page), made_on(g->data, m)) << m.id;
        }
        save_now(*t.doc);
        EXPECT_EQ(saved_on_sheets(t.pdf), 12u);
    }
}

// Rewrites the takeoff file beside `pdf` as another writer might have written it: `edit` changes its JSON.
void rewrite_takeoff(const fs::path& pdf, const std::function<void(nlohmann::json&)>& edit) {
    const fs::path file = plenk::sidecar::sidecar_path(pdf);
    std::string text;
    {
        std::ifstream in(file, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), {});
    }
    nlohmann::json takeoff = nlohmann::json::parse(text);
    edit(takeoff);
    const fs::path temp = file.parent_path() / "other-takeoff.json";
    std::ofstream(temp, std::ios::binary | std::ios::trunc) << takeoff.dump(2);
    fs::rename(temp, file);
}

// The takeoff as an earlier release wrote it: its page records list the pages' sizes and say nothing of what they
// showed, and it does not say which PDF it was written for.
void without_looks(nlohmann::json& takeoff) {
    takeoff.erase("pdfStamp");
    for (auto& page : takeoff["pages"]) {
        for (const char* key : {"digest", "sketch", "objects", "guess"}) page.erase(key);
    }
}

// The page numbers the window's notices name as holding items that may belong to other sheets.
std::set<std::uint32_t> pages_named(const std::string& said) {
    std::set<std::uint32_t> out;
    std::istringstream lines(said);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("may belong to other sheets") == std::string::npos) continue;
        const std::regex list(R"(pages? ((\d+)(, \d+)*))");
        for (std::sregex_iterator it(line.begin(), line.end(), list), end; it != end; ++it) {
            std::istringstream numbers((*it)[1].str());
            for (std::string n; std::getline(numbers, n, ',');) out.insert(static_cast<std::uint32_t>(std::stoul(n)));
        }
    }
    return out;
}

// A takeoff file that says nothing of its pages (an earlier release's, a script's) beside a PDF that lost a sheet
// while the window was closed, or while it opened: the window names every page whose counts may belong to another
// sheet, as every reader of the file does; none is left silently on another sheet. The save that follows marks them,
// and the window names them at every opening after that.
TEST(SharedDrawing, ATakeoffThatSaysNothingOfItsPagesIsToldAsEveryReaderTellsIt) {
    if (!plenk::testing::other::installed("qpdf")) GTEST_SKIP() << "qpdf is needed";
    for (const bool while_opening : {false, true}) {
        SCOPED_TRACE(while_opening ? "the sheet withdrawn in place while the window opens" : "withdrawn before");
        Tab t;
        ASSERT_TRUE(t.pump([&] { return t.doc->doc->lock()->page_ids != nullptr; }));
        for (std::uint32_t sheet = 1; sheet <= 12; ++sheet) count_on_sheet(t, sheet, sheet, 0.2);
        save_now(*t.doc);
        t.doc.reset();
        rewrite_takeoff(t.pdf, without_looks);
        std::string said;
        if (while_opening) {
            auto opened = OpenDoc::open(t.pdf, "Tester", t.services());
            ASSERT_TRUE(opened.has_value()) << opened.error();
            t.doc.emplace(std::move(*opened));
            other_edit(t.pdf, keep_pages("1-2,4-z"), true);
            ASSERT_TRUE(t.pump([&] { return t.doc->opened && !t.doc->reopening && !t.doc->doc->lock()->disk.unchecked; }));
            follow_now(*t.doc);
            ASSERT_TRUE(t.pump([&] { return t.doc->opened && !t.doc->reopening && t.doc->page_count() == 11; }));
            idle(*t.doc);
            for (const auto& n : t.doc->take_notices()) said += n.text + "\n";
        } else {
            other_edit(t.pdf, keep_pages("1-2,4-z"));
            ASSERT_NO_FATAL_FAILURE(open_anew(t, said));
        }
        const std::set<std::uint32_t> named = pages_named(said);
        {
            auto g = t.doc->doc->lock();
            for (const auto& m : g->data.marks) {
                if (m.page > 11) continue;
                EXPECT_TRUE(sheet_on(t.pdf, m.page) == made_on(g->data, m) || named.contains(m.page))
                    << "the count of sheet " << made_on(g->data, m) << " lies on page " << m.page
                    << " unnamed; said: " << said;
            }
        }
        if (while_opening) continue;
        EXPECT_EQ(named.size(), 11u) << said;
        count_on_sheet(t, 1, 1, 0.6);
        save_now(*t.doc);
        const auto saved = plenk::sidecar::load(t.pdf);
        ASSERT_TRUE(saved);
        for (const auto& p : saved->pages) EXPECT_TRUE(p.guess) << p.page;
        ASSERT_NO_FATAL_FAILURE(open_anew(t, said));
        EXPECT_EQ(pages_named(said).size(), 11u) << said;
        EXPECT_NE(said.find("kept in their place on a guess"), std::string::npos) << said;
    }
}

// A takeoff file written for the set by a program that could not read what its pages showed (it names the PDF's
// version, and says nothing of its pages), and the set reordered by another program while the window was closed:
// nothing tells where the counts go, and the window names every page that holds one, as every reader does.
TEST(SharedDrawing, ATakeoffOfAnotherVersionThatSaysNothingOfItsPagesHasThemNamed) {
    if (!plenk::testing::other::installed("qpdf")) GTEST_SKIP() << "qpdf is needed";
    Tab t;
    ASSERT_TRUE(t.pump([&] { return t.doc->doc->lock()->page_ids != nullptr; }));
    for (std::uint32_t sheet = 1; sheet <= 12; ++sheet) count_on_sheet(t, sheet, sheet, 0.2);
    save_now(*t.doc);
    t.doc.reset();
    rewrite_takeoff(t.pdf, [](nlohmann::json& takeoff) {
        ASSERT_TRUE(takeoff.contains("pdfStamp"));
        for (auto& page : takeoff["pages"]) {
            for (const char* key : {"digest", "sketch", "objects"}) page.erase(key);
        }
    });
    std::string said;
    other_edit(t.pdf, keep_pages("12,1-11"));
    ASSERT_NO_FATAL_FAILURE(open_anew(t, said));
    EXPECT_EQ(pages_named(said), (std::set<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})) << said;
    {
        // Kept at their numbers: none is moved on evidence that decides nothing.
        auto g = t.doc->doc->lock();
        for (const auto& m : g->data.marks) EXPECT_EQ(m.page, made_on(g->data, m)) << m.id;
    }
}

// A page marked as holding items kept there on a guess, by a writer that kept nothing of what their sheet showed,
// in a takeoff file written for this very PDF: the window names it at every opening, as every reader does.
TEST(SharedDrawing, AGuessWithoutALookIsNamedAtEveryOpening) {
    Tab t;
    ASSERT_TRUE(t.pump([&] { return t.doc->doc->lock()->page_ids != nullptr; }));
    for (std::uint32_t sheet = 1; sheet <= 4; ++sheet) count_on_sheet(t, sheet, sheet, 0.2);
    save_now(*t.doc);
    t.doc.reset();
    rewrite_takeoff(t.pdf, [](nlohmann::json& takeoff) {
        auto& page = takeoff["pages"][2];
        for (const char* key : {"digest", "sketch", "objects"}) page.erase(key);
        page["guess"] = true;
    });
    for (const bool saved_since : {false, true}) {
        SCOPED_TRACE(saved_since ? "opened again after the window saved" : "opened first");
        std::string said;
        ASSERT_NO_FATAL_FAILURE(open_anew(t, said));
        EXPECT_EQ(pages_named(said), std::set<std::uint32_t>{3}) << said;
        count_on_sheet(t, 1, 1, 0.6);
        save_now(*t.doc);
        const auto saved = plenk::sidecar::load(t.pdf);
        ASSERT_TRUE(saved);
        for (const auto& p : saved->pages) EXPECT_EQ(p.guess, p.page == 3) << p.page;
        t.doc.reset();
    }
}

}  // namespace
