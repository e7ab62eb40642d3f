// Closing the window when a takeoff cannot be written beside its drawing in time (its save fails, or another program
// holds the drawing): the takeoff is kept whole in a recovery copy in the data folder, the window and standard error
// say where, the exit status is 1, and the next opening of the drawing takes the kept changes in, merged by id with
// what other programs saved meanwhile. Whole frames without a window, on real files and a real lock holder.
#include "plenk_build_paths.hpp"
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <thread>

#include "app/app.hpp"
#include "app/recovery.hpp"
#include "child.hpp"
#include "core/drawing_lock.hpp"
#include "core/sidecar.hpp"
#include "headless.hpp"
#include "lock_holder.hpp"
#include "pdf/ops.hpp"
#include "tab_helpers.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace plenk;

namespace {

// One run of the window on the data folder `data`.
struct Window {
    test::Headless ui;
    test::ManualClock clock;
    VavivirEra era;

    explicit Window(const fs::path& data) : era(make(data)) {}

    static VavivirEra make(const fs::path& data) {
        Settings s = Settings::load(SettingsHome{data, nullptr});
        Services services;
        services.textures = std::make_shared<test::CountingTextures>();
        return VavivirEra(std::move(s), std::move(services));
    }

    void frame() {
        FrameIO io;
        ui.frame([&] { era.frame(io); });
    }

    template <class Pred>
    bool frames_until(Pred done) {
        return test::step_until([&] { frame(); }, done);
    }

    OpenDoc& open(const fs::path& pdf) {
        era.open(pdf);
        OpenDoc& tab = era.docs.at(era.active);
        EXPECT_TRUE(frames_until([&] { return tab.opened; }));
        return tab;
    }

    // `on_exit` with what it writes on standard error.
    std::pair<int, std::string> exit(std::chrono::milliseconds limit) {
        ::testing::internal::CaptureStderr();
        const int status = era.on_exit(limit);
        return {status, ::testing::internal::GetCapturedStderr()};
    }
};

bool holds(const TakeoffData& d, const std::string& id) {
    return std::any_of(d.marks.begin(), d.marks.end(), [&](const Mark& m) { return m.id == id; });
}

struct Drawing {
    test::TempDir dir;
    fs::path pdf = dir.path() / "plan.pdf";
    fs::path data = dir.path() / "data";
    fs::path copy() const { return recovery::copy_path(data, pdf); }

    Drawing() { fs::copy_file(fs::path(PLENK_FIXTURES_DIR) / "set-12.pdf", pdf); }

    // Another program adds a mark of its own beside the drawing.
    void other_program_adds(const std::string& id) {
        auto disk = sidecar::load(pdf);
        ASSERT_TRUE(disk.has_value());
        disk->marks.push_back({.id = id, .page = 2, .x = 0.5, .y = 0.5, .w = 0.02, .h = 0.02});
        ASSERT_TRUE(sidecar::save(pdf, *disk).has_value());
    }

    // The next opening of the drawing: the kept mark comes back, with the other program's, is written beside the
    // drawing, and the copy goes.
    void reopen_and_check(const std::string& mine, const std::string& theirs) {
        Window next(data);
        OpenDoc& tab = next.open(pdf);
        ASSERT_TRUE(next.frames_until([&] { return holds(tab.doc->lock()->data, mine); }));
        EXPECT_TRUE(holds(tab.doc->lock()->data, theirs));
        ASSERT_TRUE(next.era.toast_slot.has_value());
        EXPECT_EQ(next.era.toast_slot->text,
                  "Recovered the changes not saved when this drawing was last closed (kept in " + copy().string() + ")");
        EXPECT_TRUE(tab.unsaved());
        ASSERT_TRUE(tab.flush(Clock::now() + 30s));
        const auto disk = sidecar::load(pdf);
        ASSERT_TRUE(disk.has_value());
        EXPECT_TRUE(holds(*disk, mine) && holds(*disk, theirs));
        EXPECT_FALSE(fs::exists(copy()));
        EXPECT_FALSE(fs::exists(fs::path(copy()).replace_extension().replace_extension(".recovery.json")));
        EXPECT_EQ(next.exit(30s).first, 0);
    }
};

TEST(Closing, EverySpellingOfADrawingFindsItsOneRecoveryCopyNamedAfterIt) {
    Drawing d;
    const fs::path copy = d.copy();
    EXPECT_EQ(copy.parent_path(), d.data / "recovered");
    EXPECT_TRUE(copy.filename().string().starts_with("plan.pdf ")) << copy;
    EXPECT_TRUE(copy.filename().string().ends_with(".plenk.json")) << copy;
    fs::create_symlink(d.pdf, d.dir.path() / "link.pdf");
    fs::create_directories(d.dir.path() / "sub");
    const fs::path cwd = fs::current_path();
    fs::current_path(d.dir.path() / "sub");
    for (const fs::path& spelling : {fs::path("../plan.pdf"), d.dir.path() / "sub" / ".." / "plan.pdf",
                                     fs::path(d.dir.path().string() + "//plan.pdf"), d.dir.path() / "link.pdf"}) {
        EXPECT_EQ(recovery::copy_path(d.data, spelling), copy) << spelling;
    }
    fs::current_path(cwd);
    fs::copy_file(d.pdf, d.dir.path() / "other.pdf");
    EXPECT_NE(recovery::copy_path(d.data, d.dir.path() / "other.pdf"), copy);
}

TEST(Closing, ATakeoffWhoseSaveFailsIsKeptAndComesBackAtTheNextOpening) {
    Drawing d;
    std::string mine = "m_mine";
    {
        Window run(d.data);
        OpenDoc& tab = run.open(d.pdf);
        test::add_mark(*tab.doc, mine);
        // No save can go on: a folder stands at the name of the drawing's journal.
        fs::create_directories(sidecar::journal_path(d.pdf));

        // The first close waits for the save; once it failed, the takeoff is kept and the window says where.
        ASSERT_TRUE(run.frames_until([&] { return !run.era.ready_to_close() && tab.kept(); }));
        ASSERT_TRUE(run.era.toast_slot.has_value());
        EXPECT_TRUE(run.era.toast_slot->error);
        EXPECT_EQ(run.era.toast_slot->text.rfind("Couldn't save the takeoff of plan.pdf: ", 0), 0u) << run.era.toast_slot->text;
        EXPECT_NE(run.era.toast_slot->text.find(". It is kept in " + d.copy().string() + "; close again to quit"),
                  std::string::npos)
            << run.era.toast_slot->text;
        const auto kept = sidecar::load_from(d.copy());
        ASSERT_TRUE(kept.has_value());
        EXPECT_TRUE(holds(*kept, mine));
        // Asked again, it closes: the edit is in the copy, said on standard error, and the status is 1.
        EXPECT_TRUE(run.era.ready_to_close(true));
        const auto [status, err] = run.exit(0ms);
        EXPECT_EQ(status, 1);
        EXPECT_NE(err.find("could not be saved beside it"), std::string::npos) << err;
        EXPECT_NE(err.find("it is kept in " + d.copy().string()), std::string::npos) << err;
    }
    fs::remove(sidecar::journal_path(d.pdf));
    d.other_program_adds("m_theirs");
    d.reopen_and_check(mine, "m_theirs");
}

TEST(Closing, AfterAFailedSaveTheWindowStaysAndClosesOnceALaterTryWritesTheTakeoff) {
    Drawing d;
    Window run(d.data);
    OpenDoc& tab = run.open(d.pdf);
    test::add_mark(*tab.doc, "m_mine");
    const fs::path blocker = sidecar::journal_path(d.pdf);
    fs::create_directories(blocker);
    ASSERT_TRUE(run.frames_until([&] { return !run.era.ready_to_close() && tab.kept(); }));
    // The save is tried again meanwhile; once it works the window may close, and the copy goes.
    fs::remove(blocker);
    ASSERT_TRUE(run.frames_until([&] { return run.era.ready_to_close(); }));
    EXPECT_TRUE(holds(*sidecar::load(d.pdf), "m_mine"));
    EXPECT_FALSE(fs::exists(d.copy()));
    EXPECT_EQ(run.exit(0ms).first, 0);
}

TEST(Closing, KeptChangesFollowTheirPageWhenAnotherProgramDeletedAPageMeanwhile) {
    // A mark kept on page 3 comes back on page 2 after another program deleted page 1 (the seeds on pages 1 to 4
    // tell where each page went).
    Drawing d;
    TakeoffData seeded;
    for (std::uint32_t p = 1; p <= 4; ++p) {
        seeded.marks.push_back({.id = "seed" + std::to_string(p), .page = p, .x = 0.9, .y = 0.9, .w = 0.02, .h = 0.02});
    }
    ASSERT_TRUE(sidecar::save(d.pdf, seeded).has_value());
    const fs::path blocker = sidecar::journal_path(d.pdf);
    {
        Window run(d.data);
        OpenDoc& tab = run.open(d.pdf);
        tab.doc->lock()->edit("Count", [](TakeoffData& t) {
            t.marks.push_back({.id = "m_mine", .page = 3, .x = 0.2, .y = 0.2, .w = 0.02, .h = 0.02});
        });
        fs::create_directories(blocker);
        ASSERT_TRUE(run.frames_until([&] { return !run.era.ready_to_close() && tab.kept(); }));
        EXPECT_EQ(run.exit(0ms).first, 1);
    }
    fs::remove(blocker);
    {
        auto lock = sidecar::lock_drawing(d.pdf, sidecar::LockMode::Exclusive);
        ASSERT_TRUE(lock.has_value());
        auto disk = sidecar::load(d.pdf);
        ASSERT_TRUE(disk.has_value());
        ASSERT_TRUE(ops::edit_in_place(*lock, *disk, PageEdit::Delete{{1}}).has_value());
    }
    Window next(d.data);
    OpenDoc& tab = next.open(d.pdf);
    ASSERT_TRUE(next.frames_until([&] { return holds(tab.doc->lock()->data, "m_mine"); }));
    ASSERT_TRUE(tab.flush(Clock::now() + 30s));
    const auto disk = sidecar::load(d.pdf);
    ASSERT_TRUE(disk.has_value());
    for (const Mark& m : disk->marks) {
        if (m.id == "m_mine" || m.id == "seed3") {
            EXPECT_EQ(m.page, 2u) << m.id;
        }
        EXPECT_NE(m.id, "seed1");
    }
    EXPECT_TRUE(holds(*disk, "m_mine"));
    EXPECT_FALSE(fs::exists(d.copy()));
}

TEST(Closing, ADrawingHeldTooLongIsKeptAtOnceAndWrittenWhenFreeOrAtTheNextOpening) {
    if (test::on_path("flock").empty()) GTEST_SKIP() << "flock is not installed";
    for (const bool freed_in_time : {true, false}) {
        SCOPED_TRACE(freed_in_time ? "freed before the limit" : "held past the limit");
        Drawing d;
        const std::string mine = "m_mine";
        {
            // Held until the window is gone (the holder goes last).
            std::optional<test::LockHolder> holder;
            Window run(d.data);
            OpenDoc& tab = run.open(d.pdf);
            ASSERT_TRUE(tab.flush(Clock::now() + 30s));
            holder.emplace(d.pdf, true);
            ASSERT_TRUE(holder->held());
            test::add_mark(*tab.doc, mine);
            // Closed a second time (or told to end): kept at once, while the save waits for the other program.
            run.era.leave();
            ASSERT_TRUE(fs::exists(d.copy()));
            EXPECT_TRUE(holds(*sidecar::load_from(d.copy()), mine));
            ASSERT_TRUE(run.era.toast_slot.has_value());
            EXPECT_EQ(run.era.toast_slot->text, "The takeoff of plan.pdf is kept in " + d.copy().string() +
                                                    " until it can be saved beside its drawing");
            EXPECT_FALSE(run.era.ready_to_close(true));
            if (freed_in_time) {
                holder->release();
                ASSERT_TRUE(run.frames_until([&] { return run.era.ready_to_close(true); }));
                EXPECT_EQ(run.exit(30s).first, 0);
                EXPECT_TRUE(holds(*sidecar::load(d.pdf), mine));
                EXPECT_FALSE(fs::exists(d.copy())) << "the copy of a takeoff since written stays";
                continue;
            }
            const auto [status, err] = run.exit(0ms);
            EXPECT_EQ(status, 1);
            EXPECT_NE(err.find("another program held the drawing for too long"), std::string::npos) << err;
            EXPECT_NE(err.find(d.copy().string()), std::string::npos) << err;
        }
        // The window is gone without waiting for the other program; what it kept comes back once the drawing is free.
        d.other_program_adds("m_theirs");
        d.reopen_and_check(mine, "m_theirs");
    }
}

}  // namespace
