// Other users on the same machine and the command line: the temporary files of an edit are private from their
// first byte, an output that already exists becomes as private as its drawing, the lock and journal are no more
// open than the drawing, an output link planted in a shared folder is not followed, and a program started without a
// home never takes its data from the current folder or from another user's folder.
#include "plenk_build_paths.hpp"
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <linux/fs.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/drawing_lock.hpp"
#include "core/safe_file.hpp"
#include "core/sidecar.hpp"
#include "mcp_child.hpp"
#include "models/tests/fixtures.hpp"
#include "other_user.hpp"
#include "pdf/tools.hpp"
#include "race_rounds.hpp"
#include "run_plenk.hpp"
#include "takeoffs.hpp"
#include "write_failures.hpp"

namespace fs = std::filesystem;
using namespace plenk::test;
using plenk::testing::as_user;
using plenk::testing::OtherUser;
using plenk::testing::race_rounds;
using plenk::testing::Swapper;

namespace {

using plenk::testing::mode_of;
using plenk::testing::other_user;

// A page edit (rotate) of drawings 0600, 0640 and 0644 under the masks 022 and 077, stopped as each temporary file
// is made (before anything is written into it): every one is already no more open than the drawing, and another
// user cannot open the temporary files of a private drawing. Then, stopped once the journal is written: the journal
// and the lock file are as open as the drawing, no more and, whatever the mask, no less.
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
            // As open as the drawing, whatever the mask (the lock file's record its owner's alone to write).
            EXPECT_EQ(mode_of(plenk::sidecar::journal_path(pdf)), drawing);
            EXPECT_EQ(mode_of(plenk::sidecar::lock_path(pdf)), drawing & 0644u);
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

// Every output made from a drawing is no more open than the drawing as it was read, and what shows its takeoff (a
// takeoff file copied, the lists, a flattened PDF, a render with the markups) no more open than its takeoff file,
// whatever the file-creation mask lets through: a drawing open to all whose takeoff is private gives private
// takeoffs and lists.
TEST(OtherUsersCli, OutputsAreNoMoreOpenThanTheDrawingAndItsTakeoff) {
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const fs::path pdf = copy_fixture("drawing-set.pdf", dir.path(), "plan.pdf");
    save_takeoff(pdf, marks_on({1, 2}));
    const fs::path other = copy_fixture("set-12.pdf", dir.path(), "other.pdf");
    save_takeoff(other, marks_on({3}));
    ::chmod(pdf.c_str(), 0644);
    ::chmod(plenk::sidecar::sidecar_path(pdf).c_str(), 0600);
    ::chmod(other.c_str(), 0640);
    ::chmod(plenk::sidecar::sidecar_path(other).c_str(), 0644);
    const auto at = [&](const char* name) { return dir / name; };
    const auto takeoff = [](const fs::path& p) { return plenk::sidecar::sidecar_path(p); };
    struct Row {
        std::vector<std::string> args;
        std::vector<std::pair<fs::path, unsigned>> made;  // each output and the most open it may be
    };
    const std::vector<Row> rows{
        {{"extract", pdf.string(), "--pages", "1", "-o", at("x.pdf").string()},
         {{at("x.pdf"), 0644}, {takeoff(at("x.pdf")), 0600}}},
        {{"split", pdf.string(), "--every", "3", "-o", at("parts").string()},
         {{at("parts") / "plan_001.pdf", 0644}, {takeoff(at("parts") / "plan_001.pdf"), 0600}}},
        {{"merge", pdf.string(), other.string(), "-o", at("m.pdf").string()},
         {{at("m.pdf"), 0640}, {takeoff(at("m.pdf")), 0600}}},
        {{"export", pdf.string(), "--pdf-out", at("f.pdf").string(), "--csv", at("r.csv").string(), "--summary",
          at("s.csv").string()},
         {{at("f.pdf"), 0600}, {at("r.csv"), 0600}, {at("s.csv"), 0600}}},
        {{"render", pdf.string(), "--page", "1", "--dpi", "10", "-o", at("plain.png").string()},
         {{at("plain.png"), 0644}}},
        {{"render", pdf.string(), "--page", "1", "--dpi", "10", "--markups", "-o", at("marked.png").string()},
         {{at("marked.png"), 0600}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args[0]);
        const Outcome r = run_plenk(row.args, {.umask = mode_t{0}});
        ASSERT_EQ(r.status, 0) << r.err;
        for (const auto& [file, most] : row.made) {
            ASSERT_TRUE(fs::exists(file)) << file << "\n" << r.out;
            EXPECT_EQ(mode_of(file) & ~most, 0u) << file << fmt::format(" is {:o}", mode_of(file));
        }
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
    // Refused as the window refuses it, saying why.
    const Outcome theirs = run_plenk({"models", "list"}, options);
    EXPECT_EQ(theirs.status, 1) << theirs.out;
    EXPECT_EQ(theirs.err, "plenk: there is no home folder (HOME is not set), and " + data.string() +
                              " belongs to another user\n");
    EXPECT_EQ(theirs.out.find("planted"), std::string::npos) << theirs.out;
}

// A home folder of another user's (HOME=~colleague): the command line uses no data folder there, as the window
// refuses it. Listing the models and starting a local one say why, and no model file of theirs (in the data folder or
// in the one an older version kept models in) is listed or started.
TEST(OtherUsersCli, TheModelsOfAnotherUsersDataFolderAreNeverUsed) {
    const auto other = other_user();
    if (!other) GTEST_SKIP() << "no other user to act as";
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const fs::path home = dir / "colleague";
    const fs::path share = home / ".local" / "share";
    for (const fs::path& models : {share / "Quorbel" / "models", share / "Velkast" / "models"}) {
        fs::create_directories(models);
        plenk::models::test::write_sized_model(models / "tiny.gguf", 1'000'000);
    }
    for (auto it = fs::recursive_directory_iterator(home); it != fs::recursive_directory_iterator(); ++it)
        ASSERT_EQ(::lchown(it->path().c_str(), other->uid, other->gid), 0);
    ASSERT_EQ(::chown(home.c_str(), other->uid, other->gid), 0);
    const fs::path pdf = copy_fixture("drawing-set.pdf", dir.path());
    const RunOptions options{.env = {{"HOME", home.string()}, {"XDG_DATA_HOME", std::nullopt},
                                     {"PLENK_BASE_URL", std::nullopt}, {"PLENK_MODEL", std::nullopt}},
                             .timeout_seconds = 120};
    const std::string refused = "plenk: refusing to use the data folder " + (share / "Quorbel").string() + ": " +
                                share.string() +
                                " belongs to another user (plenk-other), who could put a folder of theirs in its place\n";
    const Outcome list = run_plenk({"models", "list"}, options);
    EXPECT_EQ(list.status, 1);
    EXPECT_EQ(list.out, "");
    EXPECT_EQ(list.err, refused);
    const Outcome agent = run_plenk({"agent", pdf.string(), "hi", "--model", "local:tiny"}, options);
    EXPECT_EQ(agent.status, 1);
    EXPECT_EQ(agent.err, refused);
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

// The name of the staged file of the entry `kind` ("pdf" or "takeoff") of a journal that a page edit wrote
// ("{kind} {size} {path length} {path} {name length} {name}" a line), and the size it names; empty where none.
std::string staged_in(const std::string& journal, const std::string& kind, std::uint64_t* size = nullptr) {
    const auto at = journal.find("\n" + kind + " ");
    if (at == std::string::npos) return {};
    const char* p = journal.c_str() + at + kind.size() + 2;
    char* end = nullptr;
    const std::uint64_t bytes = std::strtoull(p, &end, 10);
    const std::size_t path = std::strtoull(end + 1, &end, 10);
    const std::size_t name = std::strtoull(end + 1 + path + 1, &end, 10);
    if (size != nullptr) *size = bytes;
    return std::string(end + 1, name);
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
    // The three kinds of folder the other user may write: /tmp-like (sticky, root's), a team folder of the user's
    // (setgid, the other user's group may write it, not sticky), and a folder of the other user's open to all.
    struct Kind {
        const char* name;
        unsigned mode;
        bool roots;
        bool theirs;
    };
    static constexpr Kind kKinds[] = {
        {"sticky folder", 01777, true, false},
        {"team folder", 02775, false, false},
        {"their folder", 00777, false, true},
    };
    SharedFolder folder(const Kind& kind) {
        SharedFolder f = folder(kind.mode, kind.roots);
        if (kind.theirs) {
            EXPECT_EQ(::chown(f.folder.c_str(), other->uid, other->gid), 0);
            ::chmod(f.folder.c_str(), kind.mode);
        }
        return f;
    }
    // A private folder of the user's holding files of theirs (that nothing may ever change).
    fs::path private_files(const std::string& name, const std::vector<std::string>& files) {
        const fs::path prec = dir / name;
        fs::create_directory(prec);
        for (const auto& file : files) {
            write_file(prec / file, "the user's own file");
            give(prec / file, user->uid, user->gid);
        }
        give(prec, user->uid, user->gid);
        ::chmod(prec.c_str(), 0700);
        return prec;
    }
    void expect_unchanged(const fs::path& prec, const std::vector<std::string>& files) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(prec)) {
            names.push_back(e.path().filename().string());
            EXPECT_EQ(read_file(e.path()), "the user's own file") << e.path();
        }
        std::sort(names.begin(), names.end());
        std::vector<std::string> want = files;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(names, want) << "a file was made in the user's private folder";
    }
    RunOptions as_other(RunOptions options = {}) const {
        options.user = std::pair(other->uid, other->gid);
        return options;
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
        const std::string why = "it belongs to another user (plenk-other), who may not change the drawing";
        EXPECT_EQ(info.err, "plenk: " + journal.string() + " was left alone: " + why + "\n");
        for (const char* edit : {"rotate", "delete"}) {
            const Outcome r = run_plenk({edit, f.pdf.string(), "--pages", "1"}, user->run());
            EXPECT_EQ(r.status, 1) << edit;
            EXPECT_EQ(r.err, "plenk: io: cannot lock " + f.pdf.string() + ": " + journal.string() +
                                 " is in the way: " + why + "\n")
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
        const std::string why = link ? "it is a symbolic link that another user (plenk-other) made"
                                     : "it belongs to another user (plenk-other), who may not change the drawing";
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
            // An output not made yet has no writers but the user.
            const std::string out_why = link ? why : "it belongs to another user (plenk-other)";
            EXPECT_EQ(r.err, "plenk: io: cannot lock " + out.string() + ": " + out_journal.string() +
                                 " is in the way: " + out_why + "\n")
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
                             ": it is a symbolic link that another user (plenk-other) made"),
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

// The temporary names of the files a drawing's writers write, fixed by their targets: names other programs (and
// older versions of this one) write under too.
const std::vector<std::string> kDrawingTemps{"plan.pdf.tmp", "plan.pdf.plenk.json.tmp", ".plan.pdf.plenk.journal.tmp",
                                             "plan (original).pdf.tmp", "plan (original).pdf.plenk.json.tmp"};

// The names of the form a drawing's writers give their temporary files (plan.pdf.plenk-….tmp), one for each of the
// files they write: the PDF, its takeoff file, the journal, the backup and its takeoff file.
std::vector<std::string> temp_names_of_ours() {
    std::vector<std::string> out;
    for (const auto& [name, extension] : std::vector<std::pair<std::string, std::string>>{
             {"plan.pdf", "pdf.tmp"},
             {"plan.pdf.plenk.json", "json.tmp"},
             {".plan.pdf.plenk.journal", "journal.tmp"},
             {"plan (original).pdf", "pdf.tmp"},
             {"plan (original).pdf.plenk.json", "json.tmp"}})
        out.push_back(plenk::safe_file::unique_temp_name(name, extension));
    return out;
}

// A process of `user` that opens `file` for appending at once, and writes into it when told, through the descriptor
// opened then (whatever stands at the name by that time).
class AppendsLater {
public:
    AppendsLater(const OtherUser& user, const fs::path& file) {
        int go[2], ready[2];
        if (::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(ready, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(go[1]);
            ::close(ready[0]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0) ::_exit(2);
            const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            const char opened = fd >= 0 ? 'y' : 'n';
            if (::write(ready[1], &opened, 1) != 1) ::_exit(3);
            std::string text;
            char buf[4096];
            for (ssize_t n; (n = ::read(go[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
            ::_exit(fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1);
        }
        ::close(go[0]);
        ::close(ready[1]);
        go_ = go[1];
        char opened = 'n';
        while (::read(ready[0], &opened, 1) < 0 && errno == EINTR) {
        }
        opened_ = opened == 'y';
        ::close(ready[0]);
    }
    AppendsLater(const AppendsLater&) = delete;
    AppendsLater& operator=(const AppendsLater&) = delete;
    ~AppendsLater() { (void)finish(); }

    bool opened() const { return opened_; }
    // Writes `text` through the descriptor opened at the start; true when all of it was written.
    bool append(const std::string& text) {
        const bool sent = go_ >= 0 && ::write(go_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        return finish() && sent;
    }

private:
    bool finish() {
        if (go_ >= 0) ::close(go_);
        go_ = -1;
        if (pid_ <= 0) return false;
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    pid_t pid_ = -1;
    int go_ = -1;
    bool opened_ = false;
};

// A colleague who may change the user's drawing (0660, their group, which the user is in too: a rewrite of the
// drawing keeps it the team's) writes into its lock file's record of
// temporary files: lines naming files of the user's at the drawing's temporary names (the fixed ones other programs
// write under: plan.pdf.tmp, its takeoff's, the backup's, the journal's; and names of the form our writers give:
// plan.pdf.plenk-….tmp and the rest), each with its true device, inode and time of birth, in this version's words
// and an older one's, and a file of their own at a temporary name of ours. In a team folder (2775) and a sticky one
// (3775) of the user's, the lock file that the user's programs make is the user's alone to write, even under the
// mask 002: the colleague can't open it for writing. One left open to the group (as an older version made it) they
// write into as it stands, and through a descriptor they opened while it was open to them and keep; in a folder of
// the colleague's, their writer made the lock file first. The user's reader (info) and writers (a page edit, a list)
// remove none of them: only the user's own lines count, and only what the user's own writers provably made is ever
// removed. What a writer of the user's that died leaves is still removed by the next command, and its line with it.
TEST_F(OtherUsersCliAsUser, TheLockFilesRecordNeverRemovesAFileOurWritersDidNotMake) {
    struct Place {
        const char* name;
        unsigned mode;
        bool theirs;
    };
    for (const Place& place : {Place{"team folder", 02775, false}, Place{"sticky team folder", 03775, false},
                               Place{"their folder", 00777, true}}) {
        SCOPED_TRACE(place.name);
        const SharedFolder f = folder(place.mode, false);
        if (place.theirs) {
            give(f.folder, other->uid, other->gid);
            ::chmod(f.folder.c_str(), place.mode);
        }
        give(f.pdf, user->uid, other->gid);
        ::chmod(f.pdf.c_str(), 0660);
        save_takeoff(f.pdf, marks_on({1, 2}));
        give(plenk::sidecar::sidecar_path(f.pdf), user->uid, other->gid);
        ::chmod(plenk::sidecar::sidecar_path(f.pdf).c_str(), 0660);
        const fs::path lock_file = plenk::sidecar::lock_path(f.pdf);
        // The user's commands, in the team's group as the colleague is.
        const RunOptions member = user->run({.umask = 002, .groups = {other->gid}});
        if (place.theirs) {
            write_file(lock_file, "");
            give(lock_file, other->uid, other->gid);
            ::chmod(lock_file.c_str(), 0666);
        } else {
            const Outcome first = run_plenk({"rotate", f.pdf.string(), "--pages", "1"}, member);
            ASSERT_EQ(first.status, 0) << first.err;
            ASSERT_EQ(mode_of(lock_file), 0640u);
            EXPECT_FALSE(as_user(*other, [&] { return ::open(lock_file.c_str(), O_WRONLY | O_CLOEXEC) >= 0; }))
                << "the colleague could write the user's lock file";
        }
        std::vector<fs::path> users_files;
        std::vector<std::string> names = kDrawingTemps;
        std::ranges::copy(temp_names_of_ours(), std::back_inserter(names));
        for (const auto& name : names) {
            users_files.push_back(f.folder / name);
            write_file(users_files.back(), "the user's other program's " + name);
            give(users_files.back(), user->uid, user->gid);
            ::chmod(users_files.back().c_str(), 0644);
        }
        const fs::path colleagues = f.folder / "plan.pdf.plenk-cccccccccccc.tmp";
        write_file(colleagues, "the colleague's own");
        give(colleagues, other->uid, other->gid);
        std::string lines;
        for (const fs::path& p : users_files) {
            const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            const auto made = plenk::safe_file::made_of(fd);
            ::close(fd);
            ASSERT_TRUE(made);
            const std::string name = p.filename().string();
            lines += fmt::format("temp {} {}\nmade {} {} {} {} {} {}\n", made->device, made->inode, made->device,
                                 made->inode, made->born_s, made->born_ns, name.size(), name);
        }
        const std::string appended = lines;
        // A lock file of the user's left open to the group, as an older version made it.
        const auto open_to_them = [&] {
            if (!place.theirs) ::chmod(lock_file.c_str(), 0660);
        };
        const auto forge = [&] {
            ASSERT_TRUE(as_user(*other, [&] {
                const int fd = ::open(lock_file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                const bool written = fd >= 0 && ::write(fd, appended.data(), appended.size()) ==
                                                    static_cast<ssize_t>(appended.size());
                if (fd >= 0) ::close(fd);
                return written;
            })) << "the colleague could not write the lock file";
        };
        const auto untouched = [&](const std::string& after) {
            for (const fs::path& p : users_files) {
                ASSERT_TRUE(entry_exists(p)) << p << " was removed by " << after;
                EXPECT_EQ(read_file(p), "the user's other program's " + p.filename().string()) << after;
            }
            ASSERT_TRUE(entry_exists(colleagues)) << colleagues << " was removed by " << after;
            EXPECT_EQ(read_file(colleagues), "the colleague's own") << after;
        };
        open_to_them();
        AppendsLater kept_open(*other, lock_file);
        ASSERT_TRUE(kept_open.opened());
        const std::vector<std::vector<std::string>> commands{
            {"info", f.pdf.string()},
            {"rotate", f.pdf.string(), "--pages", "2"},
            {"export", f.pdf.string(), "--csv", (f.folder / "m.csv").string()},
        };
        // The drawing stays the team's: a rewrite keeps its group, and so its mode.
        const auto teams = [&](const std::string& after) {
            struct stat st {};
            ASSERT_EQ(::stat(f.pdf.c_str(), &st), 0);
            EXPECT_EQ(st.st_gid, other->gid) << after;
            EXPECT_EQ(st.st_mode & 07777, 0660u) << after;
        };
        for (const auto& args : commands) {
            open_to_them();
            forge();
            const Outcome r = run_plenk(args, member);
            EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
            untouched(args[0]);
            teams(args[0]);
        }
        // What they write through the descriptor they kept, once the user's lock file is no longer open to them.
        ASSERT_TRUE(kept_open.append(appended));
        for (const auto& args : commands) {
            const Outcome r = run_plenk(args, member);
            EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
            untouched(args[0] + ", after the colleague wrote through a descriptor kept open");
            teams(args[0] + ", after the colleague wrote through a descriptor kept open");
        }
        if (place.theirs) continue;
        // The user's own writer that dies as it makes its first file leaves it; the next command removes it, and the
        // line that named it.
        const auto before = plenk::testing::temp_files_of(f.pdf, "pdf.tmp");
        RunOptions killed = member;
        killed.pause_at = "temp-created";
        killed.while_paused = [](pid_t pid) { ::kill(pid, SIGKILL); };
        const Outcome cut = run_plenk({"rotate", f.pdf.string(), "--pages", "1"}, killed);
        ASSERT_EQ(cut.status, 128 + SIGKILL) << cut.err;
        const auto left = plenk::testing::temp_files_of(f.pdf, "pdf.tmp");
        ASSERT_EQ(left.size(), before.size() + 1) << "the writer killed left its file";
        ASSERT_NE(read_file(lock_file), "");
        const Outcome info = run_plenk({"info", f.pdf.string()}, user->run());
        EXPECT_EQ(info.status, 0) << info.err;
        EXPECT_EQ(plenk::testing::temp_files_of(f.pdf, "pdf.tmp"), before);
        EXPECT_EQ(read_file(lock_file), "") << "the line of the file removed stays";
        untouched("info, after a writer of the user's died");
    }
}

// Files at the fixed temporary names of every file the user's commands write (a page edit's, its backup's and
// journal's, a new output's, a list's, a render's, a split part's) in every kind of folder another user may write:
// the user's own, an hour old (an older version's leftovers, an editor's), or the other user's. None stops a
// command, none is waited for, written into or removed: each command writes under names of its own.
TEST_F(OtherUsersCliAsUser, NoFileAtAFixedTemporaryNameStopsAWriterOrIsRemoved) {
    const std::vector<std::string> outputs{"x.pdf.tmp", "x.pdf.plenk.json.tmp", ".x.pdf.plenk.journal.tmp",
                                           "j.pdf.tmp", "j.pdf.plenk.json.tmp", ".j.pdf.plenk.journal.tmp",
                                           "f.pdf.tmp", ".f.pdf.plenk.journal.tmp", "m.csv.tmp", "s.csv.tmp",
                                           "r.png.tmp", "parts/plan_001.pdf.tmp", "parts/plan_001.pdf.plenk.json.tmp"};
    for (const Kind& kind : kKinds) {
        for (const bool strangers : {false, true}) {
            SCOPED_TRACE(fmt::format("{}, {} files", kind.name, strangers ? "the other user's" : "the user's own"));
            const SharedFolder f = folder(kind);
            save_takeoff(f.pdf, marks_on({1, 2}));
            give(plenk::sidecar::sidecar_path(f.pdf), user->uid, user->gid);
            fs::create_directory(f.folder / "parts");
            give(f.folder / "parts", user->uid, user->gid);
            ::chmod((f.folder / "parts").c_str(), 01777);
            std::vector<fs::path> planted;
            for (const auto& names : {kDrawingTemps, outputs}) {
                for (const auto& name : names) {
                    planted.push_back(f.folder / name);
                    write_file(planted.back(), "planted " + name);
                    fs::last_write_time(planted.back(), fs::file_time_type::clock::now() - std::chrono::hours(1));
                    ::chmod(planted.back().c_str(), 0644);
                    if (strangers) give(planted.back(), other->uid, other->gid);
                    else give(planted.back(), user->uid, user->gid);
                }
            }
            const std::vector<std::vector<std::string>> commands{
                {"rotate", f.pdf.string(), "--pages", "1"},
                {"delete", f.pdf.string(), "--pages", "3"},
                {"extract", f.pdf.string(), "--pages", "1", "-o", (f.folder / "x.pdf").string()},
                {"merge", f.pdf.string(), f.pdf.string(), "-o", (f.folder / "j.pdf").string()},
                {"split", f.pdf.string(), "--every", "2", "-o", (f.folder / "parts").string()},
                {"export", f.pdf.string(), "--pdf-out", (f.folder / "f.pdf").string(), "--csv",
                 (f.folder / "m.csv").string(), "--summary", (f.folder / "s.csv").string()},
                {"render", f.pdf.string(), "--page", "1", "--dpi", "20", "-o", (f.folder / "r.png").string()},
                {"info", f.pdf.string()},
            };
            // A command that waits would be ended by the time limit (and fail the test).
            for (const auto& args : commands) {
                const Outcome r = run_plenk(args, user->run({.timeout_seconds = 120}));
                EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
            }
            EXPECT_EQ(plenk::test::mark_pages(load_takeoff(f.pdf)), (std::vector<std::uint32_t>{1, 2}));
            for (const fs::path& p : planted) {
                ASSERT_TRUE(entry_exists(p)) << p << " was removed";
                EXPECT_EQ(read_file(p), "planted " + p.lexically_relative(f.folder).string()) << p;
            }
            std::vector<std::string> left;
            for (const auto& e : fs::recursive_directory_iterator(f.folder)) {
                if (e.path().filename().string().ends_with(".tmp") &&
                    std::find(planted.begin(), planted.end(), e.path()) == planted.end())
                    left.push_back(e.path().string());
            }
            EXPECT_EQ(left, std::vector<std::string>{}) << "left by the commands";
        }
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

// In every kind of folder the other user may write, they put links of theirs at the names of the user's outputs,
// leading to the user's private files (as `ln -s ~user/.ssh/authorized_keys m.csv` would): every command writing
// there is refused, naming the link and its owner, and none of the user's files changes.
TEST_F(OtherUsersCliAsUser, NoOutputIsWrittenThroughALinkAnotherUserMade) {
    const std::vector<std::string> names{"m.csv", "s.csv", "f.pdf", "r.png", "x.pdf", "merged.pdf"};
    int n = 0;
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        const SharedFolder f = folder(kind);
        const fs::path prec = private_files(fmt::format("prec{}", n++), names);
        for (const auto& name : names) {
            fs::create_symlink(prec / name, f.folder / name);
            give(f.folder / name, other->uid, other->gid);
        }
        const auto at = [&](const char* name) { return (f.folder / name).string(); };
        const std::vector<std::vector<std::string>> commands{
            {"export", f.pdf.string(), "--csv", at("m.csv")},
            {"export", f.pdf.string(), "--summary", at("s.csv")},
            {"export", f.pdf.string(), "--pdf-out", at("f.pdf")},
            {"render", f.pdf.string(), "--page", "1", "--dpi", "20", "-o", at("r.png")},
            {"extract", f.pdf.string(), "--pages", "1", "-o", at("x.pdf")},
            {"merge", f.pdf.string(), f.pdf.string(), "-o", at("merged.pdf")},
        };
        for (const auto& args : commands) {
            const Outcome r = run_plenk(args, user->run());
            EXPECT_EQ(r.status, 1) << args[0] << " " << args[2] << ": " << r.err;
            const std::string link = args.back();
            EXPECT_NE(r.err.find("refusing to follow " + link + ": it is a symbolic link that another user "
                                 "(plenk-other) made"),
                      std::string::npos)
                << r.err;
        }
        expect_unchanged(prec, names);
        expect_drawing_untouched(f, *user);
    }
}

// In every kind of folder another user may write, a link of theirs to the user's private drawing (as
// pub/their.pdf -> ~user/prec/plan.pdf): no command that makes something of a drawing follows it, each is refused
// naming the link, and nothing is made.
TEST_F(OtherUsersCliAsUser, NoOutputIsMadeOfTheUsersDrawingThroughALinkAnotherUserMade) {
    int n = 0;
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        const SharedFolder f = folder(kind);
        const fs::path prec = dir / fmt::format("own{}", n++);
        fs::create_directory(prec);
        copy_fixture("drawing-set.pdf", prec, "plan.pdf");
        save_takeoff(prec / "plan.pdf", marks_on({1}, "PRIVATE"));
        for (const auto& e : fs::directory_iterator(prec)) {
            give(e.path(), user->uid, user->gid);
            ::chmod(e.path().c_str(), 0644);
        }
        give(prec, user->uid, user->gid);
        ::chmod(prec.c_str(), 0700);
        const fs::path link = f.folder / "their.pdf";
        fs::create_symlink(prec / "plan.pdf", link);
        give(link, other->uid, other->gid);
        const auto out = [&](const char* name) { return (f.folder / name).string(); };
        const std::vector<std::vector<std::string>> commands{
            {"extract", link.string(), "--pages", "1", "-o", out("x.pdf")},
            {"export", link.string(), "--pdf-out", out("f.pdf")},
            {"export", link.string(), "--csv", out("r.csv")},
            {"split", link.string(), "--every", "2", "-o", out("parts")},
            {"render", link.string(), "--page", "1", "--dpi", "10", "-o", out("r.png")},
            {"merge", f.pdf.string(), link.string(), "-o", out("m.pdf")},
        };
        for (const auto& args : commands) {
            const Outcome r = run_plenk(args, user->run());
            EXPECT_EQ(r.status, 1) << args[0] << ": " << r.out;
            EXPECT_NE(r.err.find("refusing to follow " + link.string() +
                                 ": it is a symbolic link that another user (plenk-other) made, and it leads to a "
                                 "file that is not theirs"),
                      std::string::npos)
                << args[0] << ": " << r.err;
            EXPECT_FALSE(entry_exists(args.back())) << args[0];
        }
        expect_drawing_untouched(f, *user);
    }
}

// A link of the other user's (in a team folder) is followed by a read only to a file of theirs: to their own
// drawing, info and an export work; to the user's drawing, whoever made it points the program at a file that is not
// theirs (which they might not be able to read), and every command is refused, naming the link. A page edit through
// it is refused either way.
TEST_F(OtherUsersCliAsUser, ALinkAnotherUserMadeLeadsAReadOnlyToAFileOfTheirs) {
    const SharedFolder f = folder(01777, true);
    save_takeoff(f.pdf, marks_on({1, 2}));
    give(plenk::sidecar::sidecar_path(f.pdf), user->uid, user->gid);
    ::chmod(f.pdf.c_str(), 0644);
    ::chmod(plenk::sidecar::sidecar_path(f.pdf).c_str(), 0644);
    const SharedFolder team = folder(02775, false);
    const fs::path theirs = dir / "their-drawing.pdf";
    copy_fixture("drawing-set.pdf", dir.path(), "their-drawing.pdf");
    give(theirs, other->uid, other->gid);
    ::chmod(theirs.c_str(), 0644);
    for (const bool to_theirs : {true, false}) {
        SCOPED_TRACE(to_theirs ? "to their own drawing" : "to the user's drawing");
        const fs::path link = team.folder / (to_theirs ? "theirs.pdf" : "current.pdf");
        fs::create_symlink(to_theirs ? theirs : f.pdf, link);
        give(link, other->uid, other->gid);
        const std::string refused = "refusing to follow " + link.string() +
                                    ": it is a symbolic link that another user (plenk-other) made";
        const Outcome info = run_plenk({"info", link.string()}, user->run());
        const fs::path csv = team.folder / (to_theirs ? "theirs.csv" : "rows.csv");
        const Outcome exported = run_plenk({"export", link.string(), "--csv", csv.string()}, user->run());
        if (to_theirs) {
            EXPECT_EQ(info.status, 0) << info.err;
            EXPECT_NE(info.out.find(link.string() + ": 6 pages"), std::string::npos) << info.out;
            EXPECT_EQ(exported.status, 0) << exported.err;
        } else {
            for (const Outcome* r : {&info, &exported}) {
                EXPECT_EQ(r->status, 1) << r->out;
                EXPECT_NE(r->err.find(refused + ", and it leads to a file that is not theirs"), std::string::npos)
                    << r->err;
            }
            EXPECT_FALSE(entry_exists(csv)) << "nothing is made of the user's drawing";
        }
        for (const char* edit : {"rotate", "delete"}) {
            const Outcome r = run_plenk({edit, link.string(), "--pages", "1"}, user->run());
            EXPECT_EQ(r.status, 1) << edit;
            EXPECT_EQ(r.err, "plenk: io: " + refused + "\n") << edit;
        }
    }
    EXPECT_EQ(read_file(f.pdf), f.original);
}

// At the takeoff file's name of the user's drawing the other user (who may not change the drawing) puts a takeoff
// of theirs, or a link of theirs to the user's private takeoff of another drawing: reading the drawing (info,
// export) takes it for no takeoff and says whose it is; a page tool is refused naming it; neither it nor the file
// it leads to changes. (A file of theirs where they may put another drawing in the user's drawing's place, a team
// folder or a folder of theirs, is a colleague's takeoff: they may change the drawing there.)
TEST_F(OtherUsersCliAsUser, ATakeoffAnotherUserPutBesideTheDrawingIsNotItsTakeoff) {
    int n = 0;
    for (const Kind& kind : kKinds) {
        for (const bool link : {false, true}) {
            if (!link && (kind.mode & S_ISVTX) == 0) continue;
            SCOPED_TRACE(fmt::format("{}, {}", kind.name, link ? "their link" : "their file"));
            const SharedFolder f = folder(kind);
            const fs::path takeoff = plenk::sidecar::sidecar_path(f.pdf);
            const fs::path prec = private_files(fmt::format("prec{}", n++), {});
            const fs::path victim = prec / "other.pdf.plenk.json";
            save_takeoff(prec / "other.pdf", marks_on(std::vector<std::uint32_t>(20, 1), "PRIVATE"));
            give(victim, user->uid, user->gid);
            if (link) {
                fs::create_symlink(victim, takeoff);
            } else {
                save_takeoff(f.pdf, marks_on({1, 2}, "PLANTED"));
                ::chmod(takeoff.c_str(), 0644);
            }
            give(takeoff, other->uid, other->gid);
            const std::string victim_bytes = read_file(victim);
            const std::string planted_bytes = read_file(takeoff);
            const std::string why = link ? "it is a symbolic link that another user (plenk-other) made"
                                         : "it belongs to another user (plenk-other), who may not change the drawing";
            const std::string said = "plenk: " + takeoff.string() + " was left alone: " + why + "\n";

            const Outcome info = run_plenk({"info", f.pdf.string()}, user->run());
            EXPECT_EQ(info.status, 0) << info.err;
            EXPECT_NE(info.out.find("takeoff: empty"), std::string::npos) << info.out;
            EXPECT_EQ(info.out.find("PLANTED"), std::string::npos);
            EXPECT_EQ(info.out.find("PRIVATE"), std::string::npos);
            EXPECT_EQ(info.err, said);
            const fs::path csv = f.folder / "rows.csv";
            const Outcome exported = run_plenk({"export", f.pdf.string(), "--csv", csv.string()}, user->run());
            EXPECT_EQ(exported.status, 0) << exported.err;
            EXPECT_EQ(lines_of(read_file(csv)).size(), 1u) << "only the header: " << read_file(csv);
            EXPECT_EQ(exported.err, said);
            for (const char* edit : {"rotate", "delete"}) {
                const Outcome r = run_plenk({edit, f.pdf.string(), "--pages", "1"}, user->run());
                EXPECT_EQ(r.status, 1) << edit;
                EXPECT_EQ(r.err, link ? "plenk: io: refusing to follow " + takeoff.string() + ": " + why + "\n"
                                      : "plenk: io: cannot lock " + f.pdf.string() + ": " + takeoff.string() +
                                            " is in the way: " + why + "\n")
                    << edit;
            }
            EXPECT_EQ(read_file(victim), victim_bytes);
            EXPECT_EQ(read_file(takeoff), planted_bytes);
            expect_drawing_untouched(f, *user);
            EXPECT_FALSE(entry_exists(plenk::sidecar::backup_path(f.pdf))) << "no backup of an edit refused";
        }
    }
}

// In /tmp (sticky, root's) the other user makes the name of the drawing's backup ("plan (original).pdf") a file or
// a link of theirs, or puts a takeoff of theirs at the backup's takeoff name: a page edit, which must keep the
// drawing as it was in a backup of the user's, is refused naming the file in the way and whose it is, and the
// drawing is left as it was.
TEST_F(OtherUsersCliAsUser, ABackupAnotherUserPlantedStopsThePageEditAndSaysWhose) {
    enum class Planted { File, Link, TakeoffFile };
    for (const Planted planted : {Planted::File, Planted::Link, Planted::TakeoffFile}) {
        SCOPED_TRACE(static_cast<int>(planted));
        const SharedFolder f = folder(01777, true);
        save_takeoff(f.pdf, marks_on({1, 2}));
        give(plenk::sidecar::sidecar_path(f.pdf), user->uid, user->gid);
        const fs::path backup = plenk::sidecar::backup_path(f.pdf);
        const fs::path backup_takeoff = plenk::sidecar::sidecar_path(backup);
        const fs::path away = dir / fmt::format("away{}", static_cast<int>(planted));
        write_file(away, "anything");
        fs::path put;
        std::string message;
        switch (planted) {
        case Planted::File:
            write_file(backup, "anything");
            put = backup;
            message = "cannot back up " + f.pdf.string() + ": " + backup.string() +
                      " is in the way: it belongs to another user (plenk-other), who may not change the drawing";
            break;
        case Planted::Link:
            fs::create_symlink(away, backup);
            put = backup;
            message = "cannot back up " + f.pdf.string() + ": " + backup.string() +
                      " is in the way: it is a symbolic link that another user (plenk-other) made";
            break;
        case Planted::TakeoffFile:
            write_file(backup_takeoff, "{}");
            put = backup_takeoff;
            message = "refusing to replace " + backup_takeoff.string() +
                      ": it belongs to another user (plenk-other), who may not change the drawing";
            break;
        }
        ::chmod(put.c_str(), 0644);
        give(put, other->uid, other->gid);
        for (const char* edit : {"delete", "rotate"}) {
            const Outcome r = run_plenk({edit, f.pdf.string(), "--pages", "1"}, user->run());
            EXPECT_EQ(r.status, 1) << edit << ": " << r.out;
            EXPECT_NE(r.err.find(message), std::string::npos) << edit << ": " << r.err;
        }
        expect_drawing_untouched(f, *user);
        EXPECT_EQ(mark_pages(load_takeoff(f.pdf)), (std::vector<std::uint32_t>{1, 2}));
        EXPECT_EQ(read_file(away), "anything");
    }
}

// In a sticky folder where the user's drawing is open to read (0644), a colleague who may write some team files of
// the user's (0660, their group) hard-links them at the drawing's names, as the system lets anyone who may open a
// file do. A file with other names in a folder others may write is not the drawing's: a journal there is not
// replayed by a mere reader (info), a takeoff file there is not listed (and said), a backup there does not count
// as the drawing's (a page edit, which would keep its sheets nowhere, is refused naming it), a lock file there is
// not used (and keeps its mode). And where the colleague may change the drawing (a team folder), a file of theirs
// at the backup's name counts as the backup only when it is a PDF.
TEST_F(OtherUsersCliAsUser, AHardLinkAtOneOfTheDrawingsNamesIsNotTheDrawings) {
    const fs::path team = dir / "team";
    fs::create_directory(team);
    give(team, user->uid, other->gid);
    ::chmod(team.c_str(), 02770);
    int n = 0;
    // A team file of the user's that the colleague may write, hard-linked by the colleague at `at`.
    const auto linked_team_file = [&](const fs::path& at, const std::function<void(const fs::path&)>& fill) {
        const fs::path file = team / fmt::format("team{}", n++);
        fill(file);
        give(file, user->uid, other->gid);
        ::chmod(file.c_str(), 0660);
        EXPECT_TRUE(as_user(*other, [&] { return ::link(file.c_str(), at.c_str()) == 0; })) << at;
        return file;
    };
    const std::string why = "it is a hard link (2 names for one file) in a folder others may write";
    const auto fresh = [&] {
        SharedFolder f = folder(01777, true);
        ::chmod(f.pdf.c_str(), 0644);
        save_takeoff(f.pdf, marks_on({1, 2}));
        give(plenk::sidecar::sidecar_path(f.pdf), user->uid, user->gid);
        return f;
    };
    {
        SCOPED_TRACE("a journal and its staged file");
        const SharedFolder f = fresh();
        const fs::path staged =
            linked_team_file(f.folder / "plan.pdf.tmp", [](const fs::path& p) { copy_fixture("layers.pdf", p.parent_path(), p.filename()); });
        const fs::path journal = plenk::sidecar::journal_path(f.pdf);
        linked_team_file(journal, [&](const fs::path& p) { write_file(p, journal_naming(f.pdf, fs::file_size(staged))); });
        const Outcome info = run_plenk({"info", f.pdf.string()}, user->run());
        EXPECT_EQ(info.status, 0) << info.err;
        EXPECT_EQ(info.err, "plenk: " + journal.string() + " was left alone: " + why + "\n");
        EXPECT_NE(info.out.find(": 6 pages"), std::string::npos) << info.out;
        EXPECT_EQ(read_file(f.pdf), f.original);
    }
    {
        SCOPED_TRACE("a takeoff file");
        const SharedFolder f = fresh();
        const fs::path takeoff = plenk::sidecar::sidecar_path(f.pdf);
        fs::remove(takeoff);
        linked_team_file(takeoff, [](const fs::path& p) {
            save_takeoff(p.parent_path() / (p.filename().string() + ".pdf"), marks_on({1}, "COLLEAGUE"));
            fs::rename(plenk::sidecar::sidecar_path(p.parent_path() / (p.filename().string() + ".pdf")), p);
        });
        const fs::path csv = f.folder / "rows.csv";
        const Outcome exported = run_plenk({"export", f.pdf.string(), "--csv", csv.string()}, user->run());
        EXPECT_EQ(exported.status, 0) << exported.err;
        EXPECT_EQ(exported.err, "plenk: " + takeoff.string() + " was left alone: " + why + "\n");
        EXPECT_EQ(read_file(csv).find("COLLEAGUE"), std::string::npos) << read_file(csv);
        const Outcome rotate = run_plenk({"rotate", f.pdf.string(), "--pages", "1"}, user->run());
        EXPECT_EQ(rotate.status, 1);
        EXPECT_EQ(rotate.err, "plenk: io: cannot lock " + f.pdf.string() + ": " + takeoff.string() +
                                  " is in the way: " + why + "\n");
    }
    {
        SCOPED_TRACE("a backup");
        const SharedFolder f = fresh();
        const fs::path backup = plenk::sidecar::backup_path(f.pdf);
        linked_team_file(backup, [](const fs::path& p) { copy_fixture("layers.pdf", p.parent_path(), p.filename()); });
        const Outcome r = run_plenk({"delete", f.pdf.string(), "--pages", "1"}, user->run());
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.err.find("cannot back up " + f.pdf.string() + ": " + backup.string() + " is in the way: " + why),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(read_file(f.pdf), f.original);
    }
    {
        SCOPED_TRACE("the lock file of an output");
        const SharedFolder f = fresh();
        const fs::path out = f.folder / "out.pdf";
        const fs::path lock_file = plenk::sidecar::lock_path(out);
        const fs::path held = linked_team_file(lock_file, [](const fs::path& p) { write_file(p, ""); });
        for (const auto& args : std::vector<std::vector<std::string>>{
                 {"extract", f.pdf.string(), "--pages", "1", "-o", out.string()},
                 {"merge", f.pdf.string(), f.pdf.string(), "-o", out.string()}}) {
            const Outcome r = run_plenk(args, user->run());
            EXPECT_EQ(r.status, 1) << args[0];
            EXPECT_EQ(r.err, "plenk: io: cannot lock " + out.string() + ": " + lock_file.string() +
                                 " is in the way: " + why + "\n")
                << args[0];
            EXPECT_FALSE(entry_exists(out));
            EXPECT_EQ(mode_of(held), 0660u) << "a file the program did not make keeps its mode";
        }
    }
    {
        SCOPED_TRACE("a colleague's file at the backup's name, in a team folder");
        for (const bool pdf : {false, true}) {
            const SharedFolder f = folder(02775, false);
            give(f.pdf, user->uid, other->gid);
            ::chmod(f.pdf.c_str(), 0664);
            const fs::path backup = plenk::sidecar::backup_path(f.pdf);
            if (pdf) {
                copy_fixture("layers.pdf", f.folder, backup.filename());
            } else {
                write_file(backup, "notes of theirs");
            }
            give(backup, other->uid, other->gid);
            const std::string kept = read_file(backup);
            const Outcome r = run_plenk({"delete", f.pdf.string(), "--pages", "1"}, user->run());
            if (pdf) {
                EXPECT_EQ(r.status, 0) << r.err;
            } else {
                EXPECT_EQ(r.status, 1);
                EXPECT_NE(r.err.find("cannot back up " + f.pdf.string() + ": " + backup.string() +
                                     " is in the way: it belongs to another user (plenk-other), and it is not a PDF"),
                          std::string::npos)
                    << r.err;
                EXPECT_EQ(read_file(f.pdf), f.original);
            }
            EXPECT_EQ(read_file(backup), kept);
        }
    }
}

// The other user is a colleague, who may change the drawing. Their page edit (delete page 1) dies after its PDF
// went in and before its takeoff file did. In a team folder the user's next command finishes it from the
// colleague's staged files, and reads the takeoff in step with the PDF; the revision their edit replaced, the
// user's file, which the exchange left at their staged PDF's name, is kept there and named (nothing but the
// colleague's word says what it is, and that removes no file of the user's). In /tmp (sticky), where only the colleague
// may rename their files, it can't be finished by the user: reading the drawing fails, saying why, rather than list
// the old takeoff's records on the new pages; a page edit is refused naming the journal; once the colleague runs
// plenk again, all is in step.
TEST_F(OtherUsersCliAsUser, AColleaguesEditCutShortIsFinishedOrKeepsItsTakeoffFromBeingRead) {
    for (const bool sticky : {false, true}) {
        SCOPED_TRACE(sticky ? "sticky folder" : "team folder");
        const SharedFolder f = folder(sticky ? 01777 : 02775, sticky);
        const fs::path takeoff = plenk::sidecar::sidecar_path(f.pdf);
        save_takeoff(f.pdf, marks_on({1, 2, 3}));
        // In the team folder the drawing is the user's, the colleague's group may change it; in /tmp it is the
        // colleague's own (only its owner may rename it there).
        for (const fs::path& p : {f.pdf, takeoff}) {
            if (sticky) {
                give(p, other->uid, other->gid);
                ::chmod(p.c_str(), 0644);
            } else {
                give(p, user->uid, other->gid);
                ::chmod(p.c_str(), 0664);
            }
        }
        const Outcome cut = run_plenk({"delete", f.pdf.string(), "--pages", "1"},
                                      as_other({.env = {{"PLENK_TEST_STOP_AT", "pdf-installed"}}}));
        ASSERT_EQ(cut.status, 128 + SIGKILL) << cut.err;
        const fs::path journal = plenk::sidecar::journal_path(f.pdf);
        ASSERT_TRUE(entry_exists(journal));

        const fs::path replaced = f.folder / staged_in(read_file(journal), "pdf");

        const fs::path csv = f.folder / "rows.csv";
        const Outcome exported = run_plenk({"export", f.pdf.string(), "--csv", csv.string()}, user->run());
        if (!sticky) {
            EXPECT_EQ(exported.status, 0) << exported.err;
            EXPECT_EQ(exported.err, "plenk: " + replaced.string() + " was left alone: it is older than " +
                                        f.pdf.string() + ", so it is the revision that the page edit replaced\n");
            EXPECT_EQ(read_file(replaced), f.original) << "the user's revision that their edit replaced is kept";
            EXPECT_FALSE(entry_exists(journal)) << "the colleague's edit is finished";
            EXPECT_EQ(lines_of(read_file(csv)).size(), 3u) << read_file(csv);
            EXPECT_EQ(mark_pages(load_takeoff(f.pdf)), (std::vector<std::uint32_t>{1, 2}));
            continue;
        }
        EXPECT_EQ(exported.status, 1) << exported.out;
        EXPECT_NE(exported.err.find(takeoff.string() + " is out of step with " + f.pdf.string() +
                                    ": a page edit by plenk-other was cut short"),
                  std::string::npos)
            << exported.err;
        EXPECT_FALSE(entry_exists(csv)) << "no rows of the old takeoff on the new pages";
        const Outcome info = run_plenk({"info", f.pdf.string()}, user->run());
        EXPECT_EQ(info.status, 1);
        EXPECT_EQ(info.out.find("Doors"), std::string::npos) << info.out;
        const Outcome rotate = run_plenk({"rotate", f.pdf.string(), "--pages", "1"}, user->run());
        EXPECT_EQ(rotate.status, 1);
        EXPECT_NE(rotate.err.find("cannot lock " + f.pdf.string() + ": " + journal.string() +
                                  " is in the way: it is plenk-other's, of a page edit cut short, which can't be "
                                  "finished here"),
                  std::string::npos)
            << rotate.err;
        // The colleague's next command finishes it; then the user reads it in step.
        const Outcome theirs = run_plenk({"info", f.pdf.string()}, as_other());
        EXPECT_EQ(theirs.status, 0) << theirs.err;
        EXPECT_FALSE(entry_exists(journal));
        const Outcome again = run_plenk({"export", f.pdf.string(), "--csv", csv.string()}, user->run());
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(lines_of(read_file(csv)).size(), 3u) << read_file(csv);
    }
}

// A page edit cut short right after its PDF went in leaves the revision it replaced at the staged PDF's name (the
// two were exchanged). Where nothing that the user may trust notes which is which (a colleague's edit, noted in a lock
// file of theirs; the user's own edit, where the colleague's writer made the lock file, which the user may lock but
// not write), that revision is still never taken for the staged PDF, even at the very size the journal names: it is
// older than the PDF that took its place. In a team folder the user's next command finishes the edit; in a sticky
// folder, where only the colleague may rename their files, reading the drawing fails as out of step until the
// colleague's next command finishes it.
TEST_F(OtherUsersCliAsUser, TheRevisionAnEditReplacedIsNeverTakenForItsPdfWhereNoRecordOfTheUsersSaysSo) {
    const struct {
        const char* name;
        unsigned mode;
        bool sticky;    // root's, as /tmp
        bool theirs;    // the colleague's edit of a drawing of theirs; else the user's edit of the user's drawing
    } cases[] = {
        {"the colleague's edit, team folder", 02775, false, true},
        {"the colleague's edit, sticky folder", 01777, true, true},
        {"the user's edit, the colleague's lock file", 02775, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SharedFolder f = folder(c.mode, c.sticky);
        {
            // Only a time of birth tells it where no record does.
            const int fd = ::open(f.pdf.c_str(), O_RDONLY | O_CLOEXEC);
            const auto made = plenk::safe_file::made_of(fd);
            if (fd >= 0) ::close(fd);
            if (!made || (made->born_s == 0 && made->born_ns == 0))
                GTEST_SKIP() << "the file system keeps no times of birth";
        }
        const fs::path takeoff = plenk::sidecar::sidecar_path(f.pdf);
        save_takeoff(f.pdf, marks_on({1, 2, 3}));
        for (const fs::path& p : {f.pdf, takeoff}) {
            give(p, c.theirs ? other->uid : user->uid, other->gid);
            ::chmod(p.c_str(), 0664);
        }
        if (!c.theirs) {
            const fs::path lock_file = plenk::sidecar::lock_path(f.pdf);
            write_file(lock_file, "");
            give(lock_file, other->uid, other->gid);
            ::chmod(lock_file.c_str(), 0644);
        }
        RunOptions stopped = c.theirs ? as_other() : user->run();
        stopped.env = {{"PLENK_TEST_STOP_AT", "pdf-installed"}};
        const Outcome cut = run_plenk({"delete", f.pdf.string(), "--pages", "1"}, stopped);
        ASSERT_EQ(cut.status, 128 + SIGKILL) << cut.err;
        const fs::path journal = plenk::sidecar::journal_path(f.pdf);
        std::uint64_t size = 0;
        const fs::path replaced = f.folder / staged_in(read_file(journal), "pdf", &size);
        ASSERT_EQ(read_file(replaced), f.original) << "the revision replaced waits at the staged PDF's name";
        fs::resize_file(replaced, size);

        const auto in_step = [&](const std::string& after) {
            EXPECT_FALSE(entry_exists(journal)) << after;
            const auto pages = plenk::tools::page_count(f.pdf);
            ASSERT_TRUE(pages) << after << ": " << pages.error().message();
            EXPECT_EQ(*pages, 5u) << "the revision replaced was put back by " << after;
            EXPECT_EQ(mark_pages(load_takeoff(f.pdf)), (std::vector<std::uint32_t>{1, 2})) << after;
        };
        const fs::path csv = f.folder / "rows.csv";
        const Outcome exported = run_plenk({"export", f.pdf.string(), "--csv", csv.string()}, user->run());
        if (!c.sticky) {
            EXPECT_EQ(exported.status, 0) << exported.err;
            EXPECT_EQ(exported.err, "plenk: " + replaced.string() + " was left alone: it is older than " +
                                        f.pdf.string() + ", so it is the revision that the page edit replaced\n");
            in_step("the user's export");
            EXPECT_TRUE(entry_exists(csv));
            if (entry_exists(csv)) {
                EXPECT_EQ(lines_of(read_file(csv)).size(), 3u) << read_file(csv);
            }
            continue;
        }
        EXPECT_EQ(exported.status, 1) << exported.out;
        EXPECT_NE(exported.err.find(takeoff.string() + " is out of step with " + f.pdf.string()), std::string::npos)
            << exported.err;
        EXPECT_FALSE(entry_exists(csv)) << "no rows of the old takeoff on the new pages";
        const Outcome theirs = run_plenk({"info", f.pdf.string()}, as_other());
        EXPECT_EQ(theirs.status, 0) << theirs.err;
        in_step("the colleague's next command");
    }
}

// The user's page edit (delete sheet 1 of 12, which holds 20 marks) dies after its PDF went in and before its
// takeoff file did, in a team folder; a colleague then hard-links the journal (0660, the team's), so the user's
// programs leave it alone. None of them (a reader, an export, plenk mcp opening the drawing, a page edit, which is
// refused) removes the staged takeoff file that the journal names. Once the colleague's link is gone, the next
// command finishes the edit from it: the takeoff is the 11 sheets', with none of the deleted sheet's marks.
TEST_F(OtherUsersCliAsUser, AStagedTakeoffIsKeptWhileItsJournalIsLeftAlone) {
    const SharedFolder f = folder(02775, false);
    fs::remove(f.pdf);
    copy_fixture("set-12.pdf", f.folder, "plan.pdf");
    std::vector<std::uint32_t> pages(20, 1);
    pages.push_back(2);
    save_takeoff(f.pdf, marks_on(pages));
    const fs::path takeoff = plenk::sidecar::sidecar_path(f.pdf);
    for (const fs::path& p : {f.pdf, takeoff}) {
        give(p, user->uid, other->gid);
        ::chmod(p.c_str(), 0660);
    }
    const Outcome cut = run_plenk({"delete", f.pdf.string(), "--pages", "1"},
                                  user->run({.env = {{"PLENK_TEST_STOP_AT", "pdf-installed"}}, .umask = 002}));
    ASSERT_EQ(cut.status, 128 + SIGKILL) << cut.err;
    const fs::path journal = plenk::sidecar::journal_path(f.pdf);
    ASSERT_EQ(mode_of(journal), 0660u);
    const auto staged = plenk::testing::temp_files_of(takeoff, "json.tmp");
    ASSERT_EQ(staged.size(), 1u);
    const fs::path their_link = f.folder / "their link";
    ASSERT_TRUE(as_user(*other, [&] { return ::link(journal.c_str(), their_link.c_str()) == 0; }));

    const auto kept = [&](const std::string& what) {
        EXPECT_TRUE(entry_exists(journal)) << what;
        EXPECT_TRUE(entry_exists(f.folder / staged[0])) << "the staged takeoff was removed by " << what;
    };
    const Outcome info = run_plenk({"info", f.pdf.string()}, user->run());
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.err.find(journal.string() + " was left alone"), std::string::npos) << info.err;
    kept("info");
    const Outcome exported =
        run_plenk({"export", f.pdf.string(), "--csv", (f.folder / "rows.csv").string()}, user->run());
    EXPECT_EQ(exported.status, 0) << exported.err;
    kept("export");
    const Outcome rotate = run_plenk({"rotate", f.pdf.string(), "--pages", "1"}, user->run());
    EXPECT_EQ(rotate.status, 1);
    kept("rotate");
    {
        McpChild mcp(PLENK_CLI_PATH, {"mcp"}, {}, [&] {
            return ::setgroups(0, nullptr) == 0 && ::setgid(user->gid) == 0 && ::setuid(user->uid) == 0;
        });
        const auto opened = mcp.ask(
            nlohmann::json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                           {"params", {{"name", "open_drawing"}, {"arguments", {{"path", f.pdf.string()}}}}}}
                .dump());
        ASSERT_TRUE(opened) << mcp.err();
        EXPECT_EQ(nlohmann::json::parse(*opened)["result"]["isError"], false) << *opened;
        EXPECT_EQ(mcp.finish(), 0) << mcp.err();
    }
    kept("plenk mcp");

    ASSERT_TRUE(as_user(*other, [&] { return ::unlink(their_link.c_str()) == 0; }));
    const Outcome again = run_plenk({"info", f.pdf.string()}, user->run());
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_FALSE(entry_exists(journal));
    EXPECT_FALSE(entry_exists(f.folder / staged[0]));
    EXPECT_NE(again.out.find(": 11 pages"), std::string::npos) << again.out;
    EXPECT_EQ(mark_pages(load_takeoff(f.pdf)), (std::vector<std::uint32_t>{1})) << "the takeoff of the 11 sheets";
}

// What stands at the drawing's lock name and is no file (a FIFO, a folder, a device) is named with what it is: a
// page edit is refused, a reader goes on without the lock. In a folder the user may not write, a page edit or an
// output there says that permission is denied (not that something is missing).
TEST_F(OtherUsersCliAsUser, TheLockNameAndAnUnwritableFolderAreToldAsTheyAre) {
    struct Row {
        const char* what;
        std::function<bool(const fs::path&)> make;
    };
    const Row rows[] = {
        {"a FIFO", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0666) == 0; }},
        {"a folder", [](const fs::path& p) { return ::mkdir(p.c_str(), 0777) == 0; }},
        {"a device", [](const fs::path& p) { return ::mknod(p.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const SharedFolder f = folder(01777, true);
        const fs::path lock_file = plenk::sidecar::lock_path(f.pdf);
        if (!row.make(lock_file)) {
            std::printf("cannot make %s here: %s\n", row.what, std::strerror(errno));
            continue;
        }
        const std::string why = fmt::format("it is {}, not a file", row.what);
        const Outcome rotate = run_plenk({"rotate", f.pdf.string(), "--pages", "1"}, user->run({.timeout_seconds = 120}));
        EXPECT_EQ(rotate.status, 1);
        EXPECT_EQ(rotate.err, "plenk: io: cannot lock " + f.pdf.string() + ": " + lock_file.string() +
                                  " is in the way: " + why + "\n");
        const Outcome info = run_plenk({"info", f.pdf.string()}, user->run({.timeout_seconds = 120}));
        EXPECT_EQ(info.status, 0) << info.err;
        EXPECT_EQ(info.err, "plenk: " + lock_file.string() + " was left alone: " + why + "\n");
        expect_drawing_untouched(f, *user);
    }

    // A folder of root's the user may read but not write.
    const fs::path ro = dir / "ro";
    fs::create_directory(ro);
    ::chmod(ro.c_str(), 0755);
    const fs::path pdf = copy_fixture("drawing-set.pdf", ro, "t.pdf");
    ::chmod(pdf.c_str(), 0644);
    const std::string denied = "Permission denied (os error 13)";
    for (const char* edit : {"rotate", "delete"}) {
        const Outcome r = run_plenk({edit, "ro/t.pdf", "--pages", "1"}, user->run({.cwd = dir.path()}));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "plenk: io: cannot lock ro/t.pdf: " + denied + "\n") << edit;
    }
    const Outcome extract = run_plenk({"extract", "ro/t.pdf", "--pages", "1", "-o", "ro/x.pdf"},
                                      user->run({.cwd = dir.path()}));
    EXPECT_EQ(extract.status, 1);
    EXPECT_EQ(extract.err, "plenk: io: cannot lock ro/x.pdf: " + denied + "\n");
}

// While the user's commands write under /tmp/…/sub, the other user keeps swapping "sub" (a folder of theirs) with a
// link of theirs to a private folder of the user's: no command ever changes or makes a file there. Each either
// writes into their folder or is refused naming the link.
TEST_F(OtherUsersCliAsUser, SwappingAFolderOfAnOutputPathNeverRedirectsACommand) {
    const SharedFolder f = folder(01777, true);
    save_takeoff(f.pdf, marks_on({1, 2}));
    give(plenk::sidecar::sidecar_path(f.pdf), user->uid, user->gid);
    const std::vector<std::string> names{"m.csv", "r.png", "x.pdf", "x.pdf.plenk.json"};
    const fs::path prec = private_files("prec", names);
    const fs::path sub = f.folder / "sub", spare = f.folder / "spare";
    fs::create_directory(sub);
    ::chmod(sub.c_str(), 0777);
    fs::create_directory_symlink(prec, spare);
    give(sub, other->uid, other->gid);
    give(spare, other->uid, other->gid);
    if (::syscall(SYS_renameat2, AT_FDCWD, sub.c_str(), AT_FDCWD, spare.c_str(), RENAME_EXCHANGE) != 0)
        GTEST_SKIP() << "this file system cannot exchange names: " << std::strerror(errno);
    Swapper swapper(*other, sub, spare);
    int refused = 0;
    for (int i = 0; i < 30; ++i) {
        for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                 {"export", f.pdf.string(), "--csv", (sub / "m.csv").string()},
                 {"render", f.pdf.string(), "--page", "1", "--dpi", "10", "-o", (sub / "r.png").string()},
                 {"extract", f.pdf.string(), "--pages", "2", "-o", (sub / "x.pdf").string()}}) {
            const Outcome r = run_plenk(args, user->run());
            if (r.status != 0) ++refused;
        }
        expect_unchanged(prec, names);
        if (::testing::Test::HasFailure()) break;
    }
    std::printf("%d of 90 commands were refused\n", refused);
    expect_drawing_untouched(f, *user);
}

// What of the user's private drawing (12 pages, its takeoff's item "PRIVATE") reached a file in `folder`, which the
// other user may read: the names of such files.
std::vector<std::string> private_copies(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(folder)) {
        if (e.is_symlink() || !e.is_regular_file()) continue;
        const std::string name = e.path().filename().string();
        if (name.ends_with(".pdf")) {
            if (auto n = plenk::tools::page_count(e.path()); n && *n == 12) found.push_back(name);
        } else if (read_file(e.path()).find("PRIVATE") != std::string::npos) {
            found.push_back(name);
        }
    }
    return found;
}

// While a command reads the user's drawing, the other user keeps swapping a name of its path with a link of theirs
// to the user's private drawing of the same name (0644 in a folder only the user may enter): in a team folder the
// drawing and its takeoff file themselves, in a sticky folder or a folder of theirs the folder of theirs holding
// them. No command (a page edit, which writes the drawing again, or an export into the folder) ever puts anything
// of the private drawing into a file the other user can read: each reads the drawing, or is refused.
TEST_F(OtherUsersCliAsUser, SwappingTheDrawingForALinkWhileACommandReadsItNeverCopiesAPrivateFile) {
    const fs::path prec = dir / "prec";
    fs::create_directory(prec);
    copy_fixture("set-12.pdf", prec, "plan.pdf");
    save_takeoff(prec / "plan.pdf", marks_on({1, 2, 3}, "PRIVATE"));
    for (const auto& e : fs::directory_iterator(prec)) {
        give(e.path(), user->uid, user->gid);
        ::chmod(e.path().c_str(), 0644);
    }
    give(prec, user->uid, user->gid);
    ::chmod(prec.c_str(), 0700);
    std::vector<std::pair<fs::path, std::string>> private_bytes;
    for (const auto& e : fs::directory_iterator(prec)) private_bytes.emplace_back(e.path(), read_file(e.path()));
    const auto expect_unchanged_private = [&] {
        EXPECT_EQ(static_cast<std::size_t>(std::distance(fs::directory_iterator(prec), fs::directory_iterator())),
                  private_bytes.size())
            << "a file was made in the private folder";
        for (const auto& [p, bytes] : private_bytes) EXPECT_EQ(read_file(p), bytes) << p;
    };
    const int rounds = race_rounds(8);
    for (const Kind& kind : kKinds) {
        const bool team = (kind.mode & 02000) != 0;
        for (const char* command : {"rotate", "export"}) {
            SCOPED_TRACE(fmt::format("{}, {}", kind.name, command));
            int leaked = 0, refused = 0;
            for (int i = 0; i < rounds; ++i) {
                const SharedFolder f = folder(kind);
                fs::path held = f.folder, pdf = f.pdf;
                std::vector<std::pair<fs::path, fs::path>> swapped;
                if (team) {
                    save_takeoff(f.pdf, marks_on({1, 2}));
                    for (const fs::path& p : {f.pdf, plenk::sidecar::sidecar_path(f.pdf)}) {
                        give(p, user->uid, other->gid);
                        ::chmod(p.c_str(), 0664);
                    }
                    fs::create_symlink(prec / "plan.pdf", f.folder / "spare.pdf");
                    fs::create_symlink(prec / "plan.pdf.plenk.json", f.folder / "spare.json");
                    swapped = {{f.pdf, f.folder / "spare.pdf"},
                               {plenk::sidecar::sidecar_path(f.pdf), f.folder / "spare.json"}};
                } else {
                    held = f.folder / "sub";
                    fs::create_directory(held);
                    pdf = held / "plan.pdf";
                    fs::rename(f.pdf, pdf);
                    ::chmod(pdf.c_str(), 0644);
                    save_takeoff(pdf, marks_on({1, 2}));
                    give(plenk::sidecar::sidecar_path(pdf), user->uid, user->gid);
                    ::chmod(plenk::sidecar::sidecar_path(pdf).c_str(), 0644);
                    give(held, other->uid, other->gid);
                    ::chmod(held.c_str(), 0777);
                    fs::create_directory_symlink(prec, f.folder / "spare");
                    swapped = {{held, f.folder / "spare"}};
                }
                for (const auto& [a, b] : swapped) give(b, other->uid, other->gid);
                {
                    std::vector<std::unique_ptr<Swapper>> swappers;
                    // Each round at another pace: as fast as it goes, or a few milliseconds apart, so that a
                    // command meets the names at every step both ways.
                    const unsigned pause = static_cast<unsigned>(i % 4) * 1500u;
                    for (const auto& [a, b] : swapped)
                        swappers.push_back(std::make_unique<Swapper>(*other, a, b, pause));
                    const std::vector<std::string> args =
                        std::string(command) == "rotate"
                            ? std::vector<std::string>{"rotate", pdf.string(), "--pages", "1"}
                            : std::vector<std::string>{"export", pdf.string(), "--csv", (held / "rows.csv").string()};
                    const Outcome r = run_plenk(args, user->run());
                    if (r.status != 0) ++refused;
                }
                // The swaps stopped: the folder that holds the drawing for real, wherever its name is now.
                fs::path real = held;
                if (!team && fs::is_symlink(held)) real = f.folder / "spare";
                const auto copies = private_copies(real);
                if (!copies.empty()) {
                    ++leaked;
                    ADD_FAILURE() << "round " << i << ": " << fmt::format("{}", fmt::join(copies, ", "));
                }
                expect_unchanged_private();
            }
            std::printf("%s, %s: %d rounds, %d refused, %d with private bytes in a file the other user can read\n",
                        kind.name, command, rounds, refused, leaked);
        }
    }
}

// The user's own links to their private drawing and its takeoff (0644 in a folder only the user may enter) stand at
// the drawing's names in a folder others may write: in a team folder or a folder of the colleague's, the colleague
// renamed the user's drawing away and links of the user's they found there to its names; in a sticky folder, where
// nobody else may rename the user's files, and in a folder of the user's own, the user put them there. Every command
// that makes something of the drawing reads it through the links, and nothing it makes in that folder is readable
// by the colleague. A page edit follows the links only where nobody else could have put them: elsewhere it is
// refused, naming the link and the folder, and the private drawing is left as it was.
TEST_F(OtherUsersCliAsUser, WhatIsMadeThroughALinkOfTheUsersOwnToAPrivateDrawingIsNotTheColleaguesToRead) {
    struct Row {
        Kind kind;
        bool moved;  // the colleague may rename the user's files there, so page edits are refused
    };
    const Row rows[] = {
        {kKinds[0], false},
        {kKinds[1], true},
        {kKinds[2], true},
        {{"sticky team folder", 03775, false, false}, false},
        {{"folder of the user's own", 00755, false, false}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.kind.name);
        const fs::path prec = dir / fmt::format("prec{}", row.kind.name);
        fs::create_directory(prec);
        const fs::path private_pdf = copy_fixture("set-12.pdf", prec, "plan.pdf");
        save_takeoff(private_pdf, marks_on({1, 2, 3}, "PRIVATE"));
        for (const fs::path& p : {private_pdf, plenk::sidecar::sidecar_path(private_pdf)}) {
            give(p, user->uid, user->gid);
            ::chmod(p.c_str(), 0644);
        }
        give(prec, user->uid, user->gid);
        ::chmod(prec.c_str(), 0700);
        const std::string private_bytes = read_file(private_pdf);
        const SharedFolder f = folder(row.kind);
        const fs::path takeoff = plenk::sidecar::sidecar_path(f.pdf);
        save_takeoff(f.pdf, marks_on({1}));
        give(takeoff, user->uid, user->gid);
        // The user's links, and who put them at the drawing's names.
        const std::vector<std::pair<fs::path, fs::path>> links{
            {f.folder / "spare.pdf", private_pdf},
            {f.folder / "spare.json", plenk::sidecar::sidecar_path(private_pdf)},
        };
        for (const auto& [link, target] : links) {
            fs::create_symlink(target, link);
            give(link, user->uid, user->gid);
        }
        const auto mover = row.moved ? std::pair(other->uid, other->gid) : std::pair(user->uid, user->gid);
        ASSERT_TRUE(as_user(mover.first, mover.second, [&] {
            return ::rename(f.pdf.c_str(), (f.folder / "away.pdf").c_str()) == 0 &&
                   ::rename(takeoff.c_str(), (f.folder / "away.pdf.plenk.json").c_str()) == 0 &&
                   ::rename((f.folder / "spare.pdf").c_str(), f.pdf.c_str()) == 0 &&
                   ::rename((f.folder / "spare.json").c_str(), takeoff.c_str()) == 0;
        }));
        std::vector<std::string> before;
        for (const auto& e : fs::directory_iterator(f.folder)) before.push_back(e.path().filename().string());

        const auto at = [&](const char* name) { return (f.folder / name).string(); };
        const std::vector<std::vector<std::string>> commands{
            {"extract", f.pdf.string(), "--pages", "1", "-o", at("x.pdf")},
            {"split", f.pdf.string(), "--every", "6", "-o", at("parts")},
            {"merge", f.pdf.string(), at("away.pdf"), "-o", at("m.pdf")},
            {"export", f.pdf.string(), "--pdf-out", at("flat.pdf"), "--csv", at("rows.csv"), "--summary", at("s.csv")},
            {"render", f.pdf.string(), "--page", "1", "--dpi", "10", "-o", at("plain.png")},
            {"render", f.pdf.string(), "--page", "1", "--dpi", "10", "--markups", "-o", at("marked.tiff")},
        };
        for (const auto& args : commands) {
            const Outcome r = run_plenk(args, user->run());
            EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
        }
        for (const char* edit : {"rotate", "delete"}) {
            const Outcome r = run_plenk({edit, f.pdf.string(), "--pages", "2"}, user->run());
            if (row.moved) {
                EXPECT_EQ(r.status, 1) << edit;
                EXPECT_NE(r.err.find("refusing to follow " + f.pdf.string() +
                                     ": it is a symbolic link reached through a folder others may write (" +
                                     f.folder.string() + "), who could have put it there"),
                          std::string::npos)
                    << edit << ": " << r.err;
            } else {
                EXPECT_EQ(r.status, 0) << edit << ": " << r.err;
            }
        }
        if (row.moved) {
            EXPECT_EQ(read_file(private_pdf), private_bytes) << "a page edit changed the private drawing";
        } else {
            EXPECT_NE(read_file(private_pdf), private_bytes) << "the user's own link leads the page edits";
        }

        // Everything the commands made beside the links: there, and no more open than the user's own.
        std::vector<fs::path> made;
        std::string names;
        for (const auto& e : fs::recursive_directory_iterator(f.folder)) {
            if (!e.is_regular_file() || e.is_symlink()) continue;
            const std::string name = e.path().filename().string();
            if (e.path().parent_path() == f.folder && std::ranges::find(before, name) != before.end()) continue;
            if (name.starts_with(".")) continue;  // a drawing's lock file, empty
            made.push_back(e.path());
            names += name + "; ";
        }
        EXPECT_EQ(made.size(), row.moved ? 13u : 15u) << names;  // with the backup pair of the page edits
        for (const fs::path& p : made) {
            EXPECT_EQ(mode_of(p) & 077, 0u) << p << fmt::format(" is {:o}", mode_of(p));
            EXPECT_TRUE(as_user(*other, [&] { return ::open(p.c_str(), O_RDONLY | O_CLOEXEC) < 0 && errno == EACCES; }))
                << "the colleague reads " << p;
        }
    }
}

}  // namespace
