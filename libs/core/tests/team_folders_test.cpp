// Team folders: who keeps reading and writing a file that a save replaces, who may replace a file where (sticky
// folders), who may change a drawing (its bits, or its folder), the lock file and the journal open to the drawing's
// writers whatever the mask of the one who made them, and a thread that never waits for a lock it holds. Real
// accounts act: the owner (plenk-owner) and the colleague (plenk-other), each with a private group of their own and
// both in the office's group (plenk-team) and the team's smaller one (plenk-small); a stranger in the office's group
// only (an account of no name).
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/drawing_lock.hpp"
#include "core/safe_file.hpp"
#include "core/sidecar.hpp"
#include "core/sidecar_sync.hpp"
#include "other_user.hpp"
#include "team_accounts.hpp"
#include "temp_dir.hpp"

namespace plenk {
namespace {

namespace fs = std::filesystem;
using plenk::testing::Account;
using plenk::testing::as_member;
using plenk::testing::can_open;
using plenk::testing::mode_of;

void spit(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary | std::ios::trunc) << text; }

bool entry_exists(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

class TeamFolders : public plenk::testing::TeamAccounts {
protected:
    // Runs `step` as `who`, with the file-creation mask `mask`; false when it failed or took longer than a minute
    // (a wait for itself).
    static bool as(const Account& who, const std::function<bool()>& step, mode_t mask = 022) {
        return as_member(who.uid, who.gid, who.groups, [&] {
            ::umask(mask);
            ::alarm(60);
            return step();
        });
    }
    // The drawing `pdf` (a stand-in) and an empty takeoff beside it, both of `uid` and the team's group, with the
    // bits `mode`.
    void drawing(const fs::path& pdf, uid_t uid, unsigned mode) const {
        spit(pdf, "%PDF-1.7 plan");
        give(pdf, uid, team, mode);
        const fs::path takeoff = sidecar::sidecar_path(pdf);
        ASSERT_TRUE(sidecar::save_to(takeoff, TakeoffData{}));
        give(takeoff, uid, team, mode);
    }
};

struct stat status(uid_t uid, gid_t gid, unsigned mode) {
    struct stat st {};
    st.st_uid = uid;
    st.st_gid = gid;
    st.st_mode = S_IFREG | mode;
    return st;
}

// The rule of a file that replaces another, each part of it by a case that fails without it: whoever could read
// (write) the file replaced and can read (write) the drawing keeps that; nobody gains it who can't read the drawing.
TEST_F(TeamFolders, WhoeverCouldReadOrWriteTheFileReplacedAndCanTheDrawingKeepsIt) {
    const auto all = [](unsigned) { return true; };
    const gid_t own = owner.gid;  // the owner's private group
    struct Row {
        const char* name;
        struct stat old;
        safe_file::Openness like;
        uid_t self;
        std::function<bool(unsigned)> may_give;
        unsigned mode;
        std::optional<unsigned> group;
    };
    const Row rows[] = {
        {"a takeoff of the office's group beside a drawing restricted to the team: the team's, the team reads and "
         "writes it, the office does not",
         status(owner.uid, office, 0664), {0660, {}, team}, owner.uid, all, 0660, team},
        {"the same saved first by the colleague: the owner keeps it through the team's group",
         status(owner.uid, office, 0664), {0660, {}, team}, colleague.uid, all, 0660, team},
        {"the owner's takeoff of the owner's private group, replaced by the colleague: the owner, in the drawing's "
         "group, keeps it through that group",
         status(owner.uid, own, 0600), {0660, {}, team}, colleague.uid, all, 0660, team},
        {"a takeoff everyone reads, of the owner's private group, beside the team's drawing: the team keeps reading "
         "it through its group, and nobody else does",
         status(owner.uid, own, 0604), {0640, {}, team}, owner.uid, all, 0640, team},
        {"a private group reads for nobody but its owner: nobody else gains the takeoff",
         status(owner.uid, own, 0640), {0640, {}, team}, owner.uid, all, 0600, team},
        {"a takeoff of the drawing's own group keeps what its group had, private as that group may be",
         status(owner.uid, own, 0640), {0640, {}, own}, owner.uid, all, 0640, own},
        {"a takeoff everyone reads beside a drawing everyone reads: everyone keeps reading it",
         status(owner.uid, team, 0644), {0644, {}, team}, owner.uid, all, 0644, team},
        {"a takeoff of the office's group beside a drawing everyone reads: the office keeps reading it by "
         "everyone's bits",
         status(owner.uid, office, 0640), {0644, {}, team}, owner.uid, all, 0644, team},
        {"the colleague's private takeoff beside a drawing everyone reads, replaced by the owner in a group the "
         "colleague is not in: the colleague keeps reading it by everyone's bits",
         status(colleague.uid, colleague.gid, 0600), {0644, {}, own}, owner.uid, all, 0604, own},
        {"nobody gains what the drawing does not give: a takeoff open to all beside the team's drawing",
         status(owner.uid, team, 0666), {0640, {}, team}, owner.uid, all, 0640, team},
        {"where the writer may not give the drawing's group, the group it keeps gets what everyone gets",
         status(owner.uid, office, 0664), {0664, {}, team}, owner.uid,
         [&](unsigned g) { return g == office; }, 0644, office},
        {"where it may give neither, it takes its own group, which gets what everyone gets",
         status(owner.uid, office, 0660), {0660, {}, team}, owner.uid, [](unsigned) { return false; }, 0600,
         std::nullopt},
        {"files of several groups name none: the takeoff keeps its own, no more open than both",
         status(owner.uid, office, 0664), {0640, {}, std::nullopt}, owner.uid, all, 0640, office},
        {"files of several groups, and a group the writer can't keep: its group gets what everyone gets",
         status(owner.uid, office, 0664), {0640, {}, std::nullopt}, owner.uid, [](unsigned) { return false; }, 0600,
         std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const safe_file::Keeping kept = safe_file::kept_access(row.old, row.like, row.self, row.may_give);
        EXPECT_EQ(fmt::format("{:o}", kept.mode), fmt::format("{:o}", row.mode));
        EXPECT_EQ(kept.group, row.group);
    }
}

// Who may put a file in place of another: in a sticky folder of the system's, only the file's owner (or the
// folder's); in a team folder, every member; nowhere a folder the user may not write. Who may change a drawing:
// also whoever may replace it in its folder (a plain 0775 team folder with private groups).
TEST_F(TeamFolders, WhoMayReplaceAFileAndWhoMayChangeADrawingThere) {
    const fs::path sticky = folder("sticky", 0, team, 03775);
    const fs::path plain = folder("plain", 0, team, 0775);
    const fs::path closed = folder("closed", 0, team, 0755);
    for (const fs::path& f : {sticky, plain, closed}) {
        spit(f / "plan.pdf.plenk.json", "{}");
        give(f / "plan.pdf.plenk.json", owner.uid, owner.gid, 0644);
    }
    std::string said;
    const auto replace = [&](const fs::path& f) {
        const int fd = ::open(f.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        const safe_file::Folder opened(std::make_shared<const safe_file::Folder::Fd>(fd), f);
        auto r = safe_file::may_replace(opened, "plan.pdf.plenk.json");
        if (!r) said = r.error().text;
        return r.has_value();
    };
    EXPECT_TRUE(as(owner, [&] { return replace(sticky); }));
    EXPECT_FALSE(as(colleague, [&] { return replace(sticky); }));
    EXPECT_TRUE(as(colleague, [&] { return replace(plain); }));
    EXPECT_FALSE(as(colleague, [&] { return replace(closed); }));
    // The reason, as the colleague is told it.
    as(colleague, [&] {
        replace(sticky);
        return said == fmt::format("cannot replace {}: it belongs to another user (plenk-owner), and {} is a sticky "
                                   "folder: only they or its owner (root) may replace it",
                                   (sticky / "plan.pdf.plenk.json").string(), sticky.string());
    }) ? SUCCEED() : ADD_FAILURE() << "the refusal does not say whose file it is and why";

    struct stat drawing = status(owner.uid, owner.gid, 0664);
    struct stat in {};
    ASSERT_EQ(::stat(plain.c_str(), &in), 0);
    EXPECT_FALSE(safe_file::may_change(colleague.uid, drawing)) << "by its bits alone";
    EXPECT_TRUE(safe_file::may_change(colleague.uid, drawing, &in)) << "a member may replace it in the team folder";
    EXPECT_FALSE(safe_file::may_change(stranger.uid, drawing, &in));
    ASSERT_EQ(::stat(sticky.c_str(), &in), 0);
    EXPECT_FALSE(safe_file::may_change(colleague.uid, drawing, &in)) << "only its owner may replace it there";
}

// The lock file and the journal of a drawing are open to the drawing's team (its group and bits; the lock file the
// owner's alone to write), whatever the file-creation mask of the member who made them: after the owner
// (umask 077) is killed in a save once its journal is written, the colleague locks the drawing, reads the journal
// and finishes the save. Never wider than the drawing: a stranger opens neither. A lock file of the owner's made
// narrower or wider before is set to the drawing's as the owner next locks it.
TEST_F(TeamFolders, TheLockFileAndJournalAreTheDrawingWritersWhateverTheMakersMask) {
    const fs::path f = folder("team", 0, team, 02775);
    const fs::path pdf = f / "plan.pdf";
    ASSERT_NO_FATAL_FAILURE(drawing(pdf, owner.uid, 0660));
    const fs::path takeoff = sidecar::sidecar_path(pdf);
    const fs::path lock_file = sidecar::lock_path(pdf);
    const fs::path journal = sidecar::journal_path(pdf);
    as(owner,
       [&] {
           ::setenv("PLENK_TEST_STOP_AT", "journal-written", 1);
           auto lock = sidecar::lock_drawing(pdf, sidecar::LockMode::Exclusive);
           if (!lock) return false;
           TakeoffData data;
           data.categories.push_back(Category{.id = "c1", .name = "NEW"});
           auto staged = sidecar::stage(takeoff, data, std::nullopt, &*lock);
           return staged && sidecar::commit_pair(*lock, nullptr, &*staged).has_value();
       },
       077);
    ASSERT_TRUE(entry_exists(journal)) << "the save was not cut short";
    // The lock file as the drawing, but that only its owner writes it; the journal as the drawing.
    for (const auto& [p, mode] : {std::pair{lock_file, "640"}, std::pair{journal, "660"}}) {
        SCOPED_TRACE(p.string());
        EXPECT_EQ(fmt::format("{:o}", mode_of(p)), mode);
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_gid, team);
        EXPECT_TRUE(can_open(colleague, p, O_RDONLY));
        EXPECT_FALSE(can_open(stranger, p, O_RDONLY));
    }
    EXPECT_FALSE(can_open(colleague, lock_file, O_WRONLY)) << "the record of the lock file is its owner's alone";
    EXPECT_TRUE(as(colleague, [&] {
        auto read = sidecar::load_tracked(pdf);
        return read && read->data.categories.size() == 1 && read->data.categories[0].name == "NEW";
    })) << "the colleague could not finish the owner's save";
    EXPECT_FALSE(entry_exists(journal));

    for (const unsigned was : {0600u, 0644u}) {
        ::chmod(lock_file.c_str(), was);
        ASSERT_TRUE(as(owner, [&] { return static_cast<bool>(sidecar::lock_drawing(pdf, sidecar::LockMode::Shared)); },
                       077));
        EXPECT_EQ(fmt::format("{:o}", mode_of(lock_file)), "640") << fmt::format("was {:o}", was);
    }
}

// A colleague's save cut short in a sticky folder, which the owner may not finish there: a program of the owner's
// that holds the drawing's shared lock and reads its takeoff again on the same thread (as `plenk mcp` opens a
// drawing) goes on at once with what it safely can, never waiting for its own lock; a writer asked for under its own
// shared lock is refused at once, saying why. (A wait would end the step by its alarm.)
TEST_F(TeamFolders, AThreadNeverWaitsForALockItHolds) {
    const fs::path f = folder("sticky", 0, team, 01777);
    const fs::path pdf = f / "plan.pdf";
    ASSERT_NO_FATAL_FAILURE(drawing(pdf, colleague.uid, 0664));
    const fs::path takeoff = sidecar::sidecar_path(pdf);
    const fs::path staged = sidecar::temp_path(takeoff);
    ASSERT_TRUE(sidecar::save_to(staged, TakeoffData{}));
    give(staged, colleague.uid, team, 0664);
    const fs::path journal = sidecar::journal_path(pdf);
    spit(journal, fmt::format("plenk journal 1\ntakeoff {} {} {}\nend\n", fs::file_size(staged),
                              takeoff.string().size(), takeoff.string()));
    give(journal, colleague.uid, team, 0644);
    const fs::path lock_file = sidecar::lock_path(pdf);
    spit(lock_file, "");
    give(lock_file, colleague.uid, team, 0644);

    EXPECT_TRUE(as(owner, [&] {
        auto outer = sidecar::lock_drawing(pdf, sidecar::LockMode::Shared);
        if (!outer || !outer->held()) return false;
        auto read = sidecar::load_tracked(pdf);
        return read.has_value();
    })) << "reading the takeoff under the thread's own shared lock did not go on";
    std::string said;
    EXPECT_TRUE(as(owner, [&] {
        auto outer = sidecar::lock_drawing(pdf, sidecar::LockMode::Shared);
        if (!outer) return false;
        auto writer = sidecar::lock_drawing(pdf, sidecar::LockMode::Exclusive);
        return !writer && writer.error().text() == "io: cannot lock " + pdf.string() +
                                                       ": this program reads it already, and would wait for itself";
    })) << "a writer under the thread's own shared lock was not refused at once";
    EXPECT_TRUE(entry_exists(journal)) << "the colleague's journal is theirs to finish";
}

}  // namespace
}  // namespace plenk
