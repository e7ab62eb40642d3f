// Other users on the same machine and the command line: the temporary files of an edit are private from their
// first byte, an output that already exists becomes as private as its drawing, the lock and journal are no more
// open than the drawing, an output link planted in a shared folder is not followed, and a program started without a
// home never takes its data from the current folder or from another user's folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "core/drawing_lock.hpp"
#include "core/sidecar.hpp"
#include "other_user.hpp"
#include "run_plenk.hpp"
#include "takeoffs.hpp"

namespace fs = std::filesystem;
using namespace plenk::test;
using plenk::testing::as_user;
using plenk::testing::OtherUser;

namespace {

using plenk::testing::mode_of;
using plenk::testing::other_user;

// A page edit (rotate) of drawings 0600, 0640 and 0644 under the masks 022 and 077, stopped as each temporary file
// is made (before anything is written into it): every one is already no more open than the drawing, and another
// user cannot open the temporary files of a private drawing. Then, stopped once the journal is written: the journal
// and the lock file are no more open than the drawing either.
TEST(OtherUsersCli, TheTemporaryFilesOfAnEditArePrivateFromTheStart) {
    const auto other = other_user();
    for (const unsigned drawing : {0600u, 0640u, 0644u}) {
        for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
            SCOPED_TRACE(fmt::format("drawing {:o}, umask {:03o}", drawing, mask));
            TempDir dir;
            ::chmod(dir.path().c_str(), 0755);
            const fs::path pdf = copy_fixture("drawing-set.pdf", dir.path(), "plan.pdf");
            save_takeoff(pdf, marks_on({1, 2}));
            ::chmod(pdf.c_str(), drawing);
            ::chmod(plenk::sidecar::sidecar_path(pdf).c_str(), drawing);
            int seen = 0;
            for (int k = 1; k <= 8; ++k) {
                RunOptions options{.umask = mask, .pause_at = fmt::format("temp-created#{}", k)};
                options.while_paused = [&](pid_t) {
                    for (const auto& e : fs::directory_iterator(dir.path())) {
                        if (!e.path().filename().string().ends_with(".tmp")) continue;
                        ++seen;
                        EXPECT_EQ(mode_of(e.path()) & 0777 & ~drawing, 0u) << e.path();
                        if (other && drawing == 0600) {
                            EXPECT_TRUE(as_user(*other, [&] {
                                return ::open(e.path().c_str(), O_RDONLY) < 0 && errno == EACCES;
                            })) << "another user opened " << e.path();
                        }
                    }
                };
                const Outcome r = run_plenk({"rotate", pdf.string(), "--pages", "1"}, options);
                ASSERT_EQ(r.status, 0) << r.err;
                if (!r.paused) break;
            }
            EXPECT_GE(seen, 3) << "the backup, the PDF and the takeoff file are written through temporary files";

            const Outcome cut = run_plenk({"rotate", pdf.string(), "--pages", "2"},
                                          {.env = {{"PLENK_TEST_STOP_AT", "journal-written"}}, .umask = mask});
            EXPECT_EQ(cut.status, 128 + SIGKILL);
            const unsigned made = drawing & 0666 & ~mask;
            EXPECT_EQ(mode_of(plenk::sidecar::journal_path(pdf)), made);
            EXPECT_EQ(mode_of(plenk::sidecar::lock_path(pdf)), made);
        }
    }
}

// Outputs that already exist, open to everyone, take the drawing's privacy when they are written again: a render,
// an extract and the takeoff file beside it, the flattened PDF and the lists.
TEST(OtherUsersCli, ReplacedOutputsAreNoMoreOpenThanTheDrawing) {
    TempDir dir;
    const fs::path pdf = copy_fixture("drawing-set.pdf", dir.path(), "plan.pdf");
    save_takeoff(pdf, marks_on({1, 2}));
    ::chmod(pdf.c_str(), 0600);
    ::chmod(plenk::sidecar::sidecar_path(pdf).c_str(), 0600);
    const fs::path png = dir / "r.png", x = dir / "x.pdf", flat = dir / "f.pdf", csv = dir / "m.csv",
                   summary = dir / "s.csv";
    const std::vector<std::vector<std::string>> commands{
        {"render", pdf.string(), "--page", "1", "--dpi", "20", "-o", png.string()},
        {"extract", pdf.string(), "--pages", "2", "-o", x.string()},
        {"export", pdf.string(), "--pdf-out", flat.string(), "--csv", csv.string(), "--summary", summary.string()},
    };
    for (int round = 0; round < 2; ++round) {
        for (const fs::path& p : {png, x, plenk::sidecar::sidecar_path(x), flat, csv, summary}) {
            if (fs::exists(p)) ::chmod(p.c_str(), 0644);
        }
        for (const auto& args : commands) {
            const Outcome r = run_plenk(args);
            ASSERT_EQ(r.status, 0) << args[0] << ": " << r.err;
        }
        for (const fs::path& p : {png, x, plenk::sidecar::sidecar_path(x), flat, csv, summary})
            EXPECT_EQ(mode_of(p), 0600u) << p << (round == 0 ? " made" : " replaced");
    }
}

// `plenk extract … -o /shared/out.pdf` where another user planted out.pdf as a link to the owner's own file: the
// link is refused and the owner's file is left as it was.
TEST(OtherUsersCli, AnOutputLinkPlantedInASharedFolderIsRefused) {
    const auto other = other_user();
    if (!other) GTEST_SKIP() << "no other user to act as";
    TempDir dir;
    const fs::path pdf = copy_fixture("drawing-set.pdf", dir.path(), "plan.pdf");
    const fs::path own = dir / "own.pdf";
    write_file(own, "the owner's own file");
    const fs::path shared = dir / "share";
    fs::create_directory(shared);
    ::chmod(shared.c_str(), 01777);
    const fs::path out = shared / "out.pdf";
    fs::create_symlink(own, out);
    ASSERT_EQ(::lchown(out.c_str(), other->uid, other->gid), 0);
    const Outcome r = run_plenk({"extract", pdf.string(), "--pages", "1", "-o", out.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("refusing to follow " + out.string()), std::string::npos) << r.err;
    EXPECT_EQ(read_file(own), "the owner's own file");
}

// Started without HOME or XDG_DATA_HOME by a user the user database does not know: the models are not looked for
// in the current folder, and a data folder that another user made in the temporary folder first is not used; the
// user's own one is made private.
TEST(OtherUsersCli, WithoutAHomeModelsComeFromNoFolderOfSomeoneElse) {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as a user the database does not know needs root";
    const auto other = other_user();
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const fs::path cwd = dir / "cwd";
    fs::create_directories(cwd / "Quorbel" / "models");
    write_file(cwd / "Quorbel" / "models" / "planted-here.gguf", "GGUF");
    const fs::path tmp = dir / "tmp";
    fs::create_directory(tmp);
    ::chmod(tmp.c_str(), 01777);
    const uid_t uid = plenk::testing::unknown_uid();
    const fs::path data = tmp / fmt::format("Quorbel-{}", uid);
    RunOptions options{.env = {{"HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}, {"TMPDIR", tmp.string()}},
                       .cwd = cwd,
                       .user = std::pair(uid, static_cast<gid_t>(uid))};

    const Outcome own = run_plenk({"models", "list"}, options);
    EXPECT_EQ(own.status, 0) << own.err;
    EXPECT_EQ(own.out.find("planted-here"), std::string::npos) << own.out;
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(data / "models"), 0700u);

    if (!other) GTEST_SKIP() << "no other user to act as";
    fs::remove_all(data);
    fs::create_directories(data / "models");
    write_file(data / "models" / "planted-there.gguf", "GGUF");
    for (const fs::path& p : {data, data / "models"}) {
        ::chmod(p.c_str(), 0777);
        ASSERT_EQ(::chown(p.c_str(), other->uid, other->gid), 0);
    }
    const Outcome theirs = run_plenk({"models", "list"}, options);
    EXPECT_EQ(theirs.status, 0) << theirs.err;
    EXPECT_EQ(theirs.out.find("planted"), std::string::npos) << theirs.out;
}

// "The user" of the tests below: an account of no name (as in a container started with an arbitrary id), not
// root, so that the system keeps it to its own rights as it would any user; "the other user" is plenk-other.
struct User {
    uid_t uid;
    gid_t gid;
    RunOptions run(RunOptions options = {}) const {
        options.user = std::pair(uid, gid);
        return options;
    }
};

// The user, or none (the tests then skip): acting as two users needs root.
std::optional<User> the_user() {
    if (::geteuid() != 0) return std::nullopt;
    const uid_t uid = plenk::testing::unknown_uid();
    return User{uid, static_cast<gid_t>(uid)};
}

void give(const fs::path& p, uid_t uid, gid_t gid) { ASSERT_EQ(::lchown(p.c_str(), uid, gid), 0) << p; }

bool entry_exists(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

std::string journal_naming(const fs::path& pdf, std::size_t size) {
    return fmt::format("plenk journal 1\npdf {} {} {}\nend\n", size, pdf.string().size(), pdf.string());
}

// The user's private drawing in a folder of the given mode that the other user may write (a drop folder 1777 of the
// user's, a team folder 3775 of the user's in the other user's group, /tmp-like 1777 of root's).
struct SharedFolder {
    fs::path folder, pdf;
    std::string original;
};
SharedFolder shared_folder(const fs::path& at, const User& user, const OtherUser& other, unsigned mode, bool roots) {
    SharedFolder f;
    f.folder = at;
    fs::create_directory(at);
    if (!roots) {
        EXPECT_EQ(::chown(at.c_str(), user.uid, (mode & 020) ? other.gid : user.gid), 0);
    }
    ::chmod(at.c_str(), mode);
    f.pdf = copy_fixture("drawing-set.pdf", at, "plan.pdf");
    ::chmod(f.pdf.c_str(), 0600);
    EXPECT_EQ(::chown(f.pdf.c_str(), user.uid, user.gid), 0);
    f.original = read_file(f.pdf);
    return f;
}

// The user and the other user, each acting with no more than their own rights, and a folder for the test.
class OtherUsersCliAsUser : public ::testing::Test {
protected:
    void SetUp() override {
        user = the_user();
        other = other_user();
        if (!user || !other) GTEST_SKIP() << "acting as two users needs root";
        ::chmod(dir.path().c_str(), 0755);
    }
    // A new folder of the given mode holding the user's private drawing: the user's, or root's (/tmp-like).
    SharedFolder folder(unsigned mode, bool roots) {
        return shared_folder(dir / fmt::format("f{}", n_++), *user, *other, mode, roots);
    }

    TempDir dir;
    std::optional<User> user;
    std::optional<OtherUser> other;

private:
    int n_ = 0;
};

void expect_drawing_untouched(const SharedFolder& f, const User& user) {
    struct stat st {};
    ASSERT_EQ(::lstat(f.pdf.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, user.uid) << "the drawing is no longer the user's";
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(read_file(f.pdf), f.original);
}

// In a drop folder (1777) or a team folder (3775) the user owns, the other user plants a PDF of theirs as
// plan.pdf.tmp and a journal naming it: reading the drawing (info) goes on without their journal and says so,
// naming it; editing it (rotate, delete) is refused with a text that says whose file is in the way. The user's
// private drawing stays the user's, as it was.
TEST_F(OtherUsersCliAsUser, AJournalAnotherUserPlantedNeverReplacesTheDrawing) {
    for (const unsigned mode : {01777u, 03775u}) {
        SCOPED_TRACE(fmt::format("folder {:o}", mode));
        const SharedFolder f = folder(mode, false);
        const fs::path staged = f.folder / "plan.pdf.tmp";
        copy_fixture("set-12.pdf", f.folder, "plan.pdf.tmp");
        ::chmod(staged.c_str(), 0666);
        give(staged, other->uid, other->gid);
        const fs::path journal = plenk::sidecar::journal_path(f.pdf);
        write_file(journal, journal_naming(f.pdf, fs::file_size(staged)));
        give(journal, other->uid, other->gid);

        const Outcome info = run_plenk({"info", f.pdf.string()}, user->run());
        EXPECT_EQ(info.status, 0) << info.err;
        EXPECT_EQ(info.err, "plenk: " + journal.string() +
                                " was left alone: it belongs to another user (plenk-other)\n");
        for (const char* edit : {"rotate", "delete"}) {
            const Outcome r = run_plenk({edit, f.pdf.string(), "--pages", "1"}, user->run());
            EXPECT_EQ(r.status, 1) << edit;
            EXPECT_EQ(r.err, "plenk: io: cannot lock " + f.pdf.string() + ": " + journal.string() +
                                 " is in the way: it belongs to another user (plenk-other)\n")
                << edit;
        }
        expect_drawing_untouched(f, *user);
        EXPECT_TRUE(entry_exists(journal) && entry_exists(staged)) << "their files are left as they are";
    }
}

// In /tmp (sticky, root's) the other user's file or link at the drawing's journal name: readers go on, writers are
// refused naming it; at an output's journal name it stops only the writer of that output, which makes nothing.
TEST_F(OtherUsersCliAsUser, AnotherUsersJournalStopsOnlyItsWritersAndSaysWhose) {
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "a link" : "a file");
        const SharedFolder f = folder(01777, true);
        const fs::path out = f.folder / "out.pdf";
        const std::string why = link ? "it is a symbolic link, not a file" : "it belongs to another user (plenk-other)";
        for (const fs::path& journal : {plenk::sidecar::journal_path(f.pdf), plenk::sidecar::journal_path(out)}) {
            if (link) {
                fs::create_symlink(f.pdf, journal);
            } else {
                write_file(journal, "anything");
                ::chmod(journal.c_str(), 0644);
            }
            give(journal, other->uid, other->gid);
        }
        const fs::path journal = plenk::sidecar::journal_path(f.pdf), out_journal = plenk::sidecar::journal_path(out);
        const Outcome info = run_plenk({"info", f.pdf.string()}, user->run());
        EXPECT_EQ(info.status, 0) << info.err;
        EXPECT_EQ(info.err, "plenk: " + journal.string() + " was left alone: " + why + "\n");
        for (const char* edit : {"rotate", "delete"}) {
            const Outcome r = run_plenk({edit, f.pdf.string(), "--pages", "1"}, user->run());
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "plenk: io: cannot lock " + f.pdf.string() + ": " + journal.string() +
                                 " is in the way: " + why + "\n");
        }
        fs::remove(journal);
        const std::vector<std::vector<std::string>> outputs{
            {"extract", f.pdf.string(), "--pages", "1", "-o", out.string()},
            {"merge", f.pdf.string(), f.pdf.string(), "-o", out.string()},
        };
        for (const auto& args : outputs) {
            const Outcome r = run_plenk(args, user->run());
            EXPECT_EQ(r.status, 1) << args[0];
            EXPECT_EQ(r.err, "plenk: io: cannot lock " + out.string() + ": " + out_journal.string() +
                                 " is in the way: " + why + "\n")
                << args[0];
            EXPECT_FALSE(entry_exists(out)) << args[0];
            EXPECT_FALSE(entry_exists(plenk::sidecar::lock_path(out))) << args[0];
        }
        expect_drawing_untouched(f, *user);
        EXPECT_TRUE(entry_exists(out_journal));
    }
}

// The other user makes "sub" in a shared folder (/tmp-like, sticky, root's) a link to a folder of the user's: every
// command writing through it (an extract, the lists of an export, a render, the parts of a split) is refused,
// naming the link, and nothing in the user's folder is written or made, whether or not the system would refuse
// such links itself (fs.protected_symlinks: its state is printed).
TEST_F(OtherUsersCliAsUser, ALinkPlantedAsAFolderOfAnOutputPathIsNotFollowed) {
    std::printf("fs.protected_symlinks here: %s", read_file("/proc/sys/fs/protected_symlinks").c_str());
    const SharedFolder f = folder(01777, true);
    const fs::path prec = dir / "prec";
    fs::create_directory(prec);
    for (const char* name : {"out.pdf", "m.csv", "r.png"}) write_file(prec / name, "the user's own file");
    for (const auto& e : fs::directory_iterator(prec)) give(e.path(), user->uid, user->gid);
    give(prec, user->uid, user->gid);
    ::chmod(prec.c_str(), 0700);
    const fs::path sub = f.folder / "sub";
    fs::create_directory_symlink(prec, sub);
    give(sub, other->uid, other->gid);

    const std::vector<std::vector<std::string>> commands{
        {"extract", f.pdf.string(), "--pages", "1", "-o", (sub / "out.pdf").string()},
        {"export", f.pdf.string(), "--csv", (sub / "m.csv").string()},
        {"render", f.pdf.string(), "--page", "1", "--dpi", "20", "-o", (sub / "r.png").string()},
        {"split", f.pdf.string(), "--every", "1", "-o", (sub / "parts").string()},
    };
    for (const auto& args : commands) {
        const Outcome r = run_plenk(args, user->run());
        EXPECT_EQ(r.status, 1) << args[0] << ": " << r.err;
        EXPECT_NE(r.err.find("refusing to follow " + sub.string() +
                             ": it is a symbolic link that another user made in the shared folder " + f.folder.string()),
                  std::string::npos)
            << args[0] << ": " << r.err;
    }
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(prec)) {
        names.push_back(e.path().filename().string());
        EXPECT_EQ(read_file(e.path()), "the user's own file") << e.path();
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"m.csv", "out.pdf", "r.png"}));
}

// The other user's lock file at the lock name of the user's private drawing, in /tmp (sticky, root's), open to all
// and held by them, or readable only: it is not a lock of the user's drawing. Editing is refused at once, saying
// whose file it is, and not waited for; reading goes on without it and says so.
TEST_F(OtherUsersCliAsUser, AnotherUsersLockFileIsNotALockOfTheUsersDrawing) {
    for (const unsigned mode : {0666u, 0644u}) {
        SCOPED_TRACE(fmt::format("lock file {:o}", mode));
        const SharedFolder f = folder(01777, true);
        const fs::path lock_file = plenk::sidecar::lock_path(f.pdf);
        write_file(lock_file, "");
        ::chmod(lock_file.c_str(), mode);
        give(lock_file, other->uid, other->gid);
        plenk::testing::HeldBy holder(*other, lock_file);
        ASSERT_TRUE(holder.holding());
        const std::string why = "it belongs to another user (plenk-other), who may not change the drawing";
        // A command that waits would be ended by the time limit (and fail the test).
        RunOptions options = user->run({.timeout_seconds = 120});
        const Outcome rotate = run_plenk({"rotate", f.pdf.string(), "--pages", "1"}, options);
        EXPECT_EQ(rotate.status, 1);
        EXPECT_EQ(rotate.err, "plenk: io: cannot lock " + f.pdf.string() + ": " + lock_file.string() +
                                  " is in the way: " + why + "\n");
        const Outcome info = run_plenk({"info", f.pdf.string()}, options);
        EXPECT_EQ(info.status, 0) << info.err;
        EXPECT_EQ(info.err, "plenk: " + lock_file.string() + " was left alone: " + why + "\n");
        expect_drawing_untouched(f, *user);
    }
}

// The journal of a new output (extract, merge) names the drawing's files: it is no more open than the drawing it
// comes from, not as open as the file-creation mask allows for an output that does not exist yet.
TEST(OtherUsersCli, TheJournalOfAnOutputIsNoMoreOpenThanItsDrawing) {
    TempDir dir;
    const fs::path pdf = copy_fixture("drawing-set.pdf", dir.path(), "plan.pdf");
    save_takeoff(pdf, marks_on({1, 2}));
    ::chmod(pdf.c_str(), 0600);
    ::chmod(plenk::sidecar::sidecar_path(pdf).c_str(), 0600);
    const fs::path out = dir / "out.pdf";
    const std::vector<std::vector<std::string>> commands{
        {"extract", pdf.string(), "--pages", "1", "-o", out.string()},
        {"merge", pdf.string(), pdf.string(), "-o", out.string()},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0]);
        const Outcome cut =
            run_plenk(args, {.env = {{"PLENK_TEST_STOP_AT", "journal-written"}}, .umask = mode_t{022}});
        EXPECT_EQ(cut.status, 128 + SIGKILL) << cut.err;
        EXPECT_EQ(mode_of(plenk::sidecar::journal_path(out)), 0600u);
        EXPECT_EQ(mode_of(plenk::sidecar::lock_path(out)), 0600u);
        // The next opener finishes the cut commit; the next command starts afresh.
        ASSERT_TRUE(plenk::sidecar::recover(out));
        fs::remove(out);
        fs::remove(plenk::sidecar::sidecar_path(out));
        fs::remove(plenk::sidecar::lock_path(out));
    }
}

}  // namespace
