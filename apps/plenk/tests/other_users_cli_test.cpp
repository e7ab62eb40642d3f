// Other users on the same machine and the command line: the temporary files of an edit are private from their
// first byte, an output that already exists becomes as private as its drawing, the lock and journal are no more
// open than the drawing, an output link planted in a shared folder is not followed, and a program started without a
// home never takes its data from the current folder or from another user's folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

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

}  // namespace
