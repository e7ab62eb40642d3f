// Other users on the same machine: the modes of every file and folder written (never more open than the drawing
// they come from; the program's own folders private), temporary files left or planted under the names we write,
// links another user planted in a shared folder, and the data folder of a program started without a home.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <linux/fs.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "core/drawing_lock.hpp"
#include "core/safe_file.hpp"
#include "core/sidecar.hpp"
#include "core/sidecar_sync.hpp"
#include "core/user_dirs.hpp"
#include "other_user.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace plenk {
namespace {

namespace fs = std::filesystem;
using plenk::testing::as_user;
using plenk::testing::OtherUser;
using plenk::testing::Swapper;
using plenk::testing::mode_of;

void spit(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary | std::ios::trunc) << text; }

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool entry_exists(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// The file-creation mask for the life of one value.
class Umask {
public:
    explicit Umask(mode_t mask) : old_(::umask(mask)) {}
    ~Umask() { ::umask(old_); }
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

private:
    mode_t old_;
};

// Every file written from a drawing, new or replacing one, under either file-creation mask: the takeoff file, an
// export, and the lock file are never more open than the drawing; a replaced file keeps its mode unless that is
// more open than the drawing. The temporary file has its final mode from the moment it exists (checked before
// anything is written into it).
TEST(OtherUsers, FilesWrittenFromADrawingAreNeverMoreOpenThanIt) {
    plenk::testing::TempDir dir;
    for (const unsigned drawing : {0600u, 0640u, 0644u}) {
        for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
            for (const bool replaced : {false, true}) {
                SCOPED_TRACE(fmt::format("drawing {:o}, umask {:03o}, {}", drawing, mask, replaced ? "replaced" : "new"));
                const fs::path folder = dir.path() / fmt::format("{:o}-{:o}-{}", drawing, mask, replaced);
                fs::create_directory(folder);
                const fs::path pdf = folder / "plan.pdf";
                spit(pdf, "%PDF-1.7");
                ::chmod(pdf.c_str(), drawing);
                const fs::path takeoff = sidecar::sidecar_path(pdf);
                const fs::path csv = folder / "plan quantities.csv";
                // What stood there before: open to everyone who may read the folder.
                constexpr unsigned kOld = 0644;
                if (replaced) {
                    for (const fs::path& p : {takeoff, csv}) {
                        spit(p, "old");
                        ::chmod(p.c_str(), kOld);
                    }
                }
                Umask umask(mask);
                const unsigned made = 0666 & drawing & ~mask;
                const unsigned expected = replaced ? kOld & drawing : made;

                auto staged = safe_file::AtomicFile::open(csv, "csv.tmp", safe_file::mode_of(pdf));
                ASSERT_TRUE(staged) << staged.error().text;
                EXPECT_EQ(mode_of(staged->temp()), expected) << "the temporary file, before anything is in it";
                ASSERT_TRUE(staged->write("a,b\n"));
                ASSERT_TRUE(staged->commit());
                EXPECT_EQ(mode_of(csv), expected);

                ASSERT_TRUE(sidecar::save(pdf, TakeoffData{}));
                EXPECT_EQ(mode_of(takeoff), expected);

                {
                    // The lock file is as open as the drawing (read bits, the owner's write bit) whatever the mask.
                    auto lock = sidecar::lock_drawing(pdf, sidecar::LockMode::Exclusive);
                    ASSERT_TRUE(lock) << lock.error().text();
                    EXPECT_EQ(mode_of(sidecar::lock_path(pdf)), drawing & 0644u);
                }
                EXPECT_EQ(mode_of(pdf), drawing) << "the drawing itself is left as it is";
            }
        }
    }
}

// A file in a folder others may not enter is private to its owner whatever its own mode: what is made of it in a
// folder that someone reaches who could not reach it gives them nothing (its group's and everyone's bits go), while
// made where only those reach who can reach it too (beside it, in another folder only the user may enter, in a
// folder only its group may enter) it keeps its mode. What is reachable is told from the folders the file stands in
// as it was reached (through a link of the user's own too), and a file made from several is no more open than any.
// Whoever could not read the source can't read what is made of it.
TEST(OtherUsers, WhatIsMadeOfAFileOthersCannotReachGivesThemNothingWhereTheyReachIt) {
    auto other = plenk::testing::other_user();
    if (!other) GTEST_SKIP() << "no other user to act as";
    plenk::testing::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    // Folders of the user's (here: the test's own account), each with mode and group.
    const auto folder = [&](const char* name, unsigned mode, bool their_group) {
        const fs::path p = dir.path() / name;
        fs::create_directories(p);
        if (their_group) { EXPECT_EQ(::chown(p.c_str(), ::geteuid(), other->gid), 0); }
        ::chmod(p.c_str(), mode);
        return p;
    };
    const fs::path priv = folder("priv", 0700, false);       // the user's private folder
    const fs::path inside = folder("priv/inside", 0755, false);
    const fs::path elsewhere = folder("elsewhere", 0700, false);
    const fs::path group = folder("group", 0750, true);      // only the colleague's group may enter
    const fs::path closed = folder("closed-team", 02770, true);
    const fs::path team = folder("team", 02775, true);       // everyone may enter, the group may write
    const fs::path open = folder("open", 0755, false);
    for (const fs::path& p : {priv / "plan.pdf", group / "plan.pdf", open / "plan.pdf"}) {
        spit(p, "%PDF-1.7 private");
        ::chmod(p.c_str(), 0644);
    }
    fs::create_symlink(priv / "plan.pdf", open / "mine.pdf");
    const auto other_reads = [&](const fs::path& p) {
        return as_user(*other, [&] {
            const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
            return fd >= 0 && ::close(fd) == 0;
        });
    };
    struct Row {
        std::vector<fs::path> sources;
        fs::path made;
        unsigned mode;
    };
    const Row rows[] = {
        {{priv / "plan.pdf"}, priv / "beside.pdf", 0644},
        {{priv / "plan.pdf"}, inside / "below.pdf", 0644},
        {{priv / "plan.pdf"}, elsewhere / "private too.pdf", 0644},
        {{priv / "plan.pdf"}, open / "out.pdf", 0600},
        {{priv / "plan.pdf"}, team / "out.pdf", 0600},
        {{open / "mine.pdf"}, open / "through the link.pdf", 0600},
        {{group / "plan.pdf"}, closed / "for the group.pdf", 0644},
        {{group / "plan.pdf"}, team / "for everyone.pdf", 0600},
        {{open / "plan.pdf"}, team / "open.pdf", 0644},
        {{open / "plan.pdf", priv / "plan.pdf"}, team / "merged.pdf", 0600},
    };
    Umask umask(022);
    for (const bool replaced : {false, true}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(fmt::format("{} from {}{}", row.made.string(), row.sources.front().string(),
                                     replaced ? ", replaced" : ""));
            safe_file::Openness like;
            for (const fs::path& source : row.sources) like &= safe_file::mode_of(source);
            if (replaced) ::chmod(row.made.c_str(), 0666);
            auto made = safe_file::AtomicFile::open(row.made, "pdf.tmp", like);
            ASSERT_TRUE(made) << made.error().text;
            EXPECT_EQ(mode_of(made->temp()), row.mode) << "the temporary file, before anything is in it";
            ASSERT_TRUE(made->write("%PDF-1.7 made"));
            ASSERT_TRUE(made->commit());
            EXPECT_EQ(mode_of(row.made), row.mode);
            if (std::none_of(row.sources.begin(), row.sources.end(), other_reads)) {
                EXPECT_FALSE(other_reads(row.made)) << "the colleague reads what is made of a file they can't";
            }
        }
    }
}

// A lock file of a private drawing cannot be opened by another user, so nobody else can hold the drawing's lock and
// make its owner wait. One made more open before is narrowed when the owner next locks the drawing.
TEST(OtherUsers, AnotherUserCannotHoldThePrivateDrawingsLock) {
    auto other = plenk::testing::other_user();
    if (!other) GTEST_SKIP() << "no other user to act as";
    plenk::testing::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const fs::path pdf = dir.path() / "plan.pdf";
    spit(pdf, "%PDF-1.7");
    ::chmod(pdf.c_str(), 0600);
    const fs::path lock_file = sidecar::lock_path(pdf);
    spit(lock_file, "");
    ::chmod(lock_file.c_str(), 0644);  // as an earlier version made it
    const auto can_hold = [&] {
        return as_user(*other, [&] {
            const int fd = ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC);
            return fd >= 0 && ::flock(fd, LOCK_SH | LOCK_NB) == 0;
        });
    };
    EXPECT_TRUE(can_hold()) << "the old lock file is open to others";
    { ASSERT_TRUE(sidecar::lock_drawing(pdf, sidecar::LockMode::Shared)); }
    EXPECT_EQ(mode_of(lock_file), 0600u);
    EXPECT_FALSE(can_hold());
    fs::remove(lock_file);
    { ASSERT_TRUE(sidecar::lock_drawing(pdf, sidecar::LockMode::Exclusive)); }
    EXPECT_EQ(mode_of(lock_file), 0600u);
    EXPECT_FALSE(can_hold());
}

// Files standing at the fixed temporary name of an output, or at a temporary name of ours, in a folder others may
// write (sticky, as /tmp): one of ours open to others and held open by someone, a link of ours, another user's file
// or link. None is in the way, written into, followed or removed: the output is written under a name of its own,
// private from its first byte, and takes its place.
TEST(OtherUsers, AFileStandingAtATemporaryNameIsNeverWrittenIntoNorRemoved) {
    auto other = plenk::testing::other_user();
    plenk::testing::TempDir dir;
    ::chmod(dir.path().c_str(), 01777);
    const fs::path target = dir.path() / "out.csv";
    const fs::path temp = dir.path() / "out.csv.tmp";
    const fs::path victim = dir.path() / "victim";
    spit(victim, "elsewhere");
    struct Planted {
        fs::path at;
        bool link;
        bool theirs;
    };
    std::vector<Planted> planted{{temp, false, false}, {dir.path() / "out.csv.plenk-aaaaaaaaaaaa.tmp", true, false}};
    if (other) {
        planted.push_back({dir.path() / "out.csv.plenk-bbbbbbbbbbbb.tmp", false, true});
        planted.push_back({dir.path() / "out.csv.plenk-cccccccccccc.tmp", true, true});
    }
    for (const Planted& p : planted) {
        if (p.link) {
            fs::create_symlink(victim, p.at);
        } else {
            spit(p.at, "left behind");
            ::chmod(p.at.c_str(), 0666);
        }
        if (p.theirs) {
            ASSERT_EQ(::lchown(p.at.c_str(), other->uid, other->gid), 0);
        }
    }
    const int held = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);  // as someone who opened it back then
    ASSERT_GE(held, 0);
    for (const char* text : {"private", "private again"}) {
        ASSERT_TRUE(safe_file::write_atomic(target, "csv.tmp", text, false, 0600));
        EXPECT_EQ(slurp(target), text);
        EXPECT_EQ(mode_of(target), 0600u);
    }
    char buf[32] = {};
    const ssize_t got = ::pread(held, buf, sizeof buf, 0);
    EXPECT_EQ(std::string(buf, got > 0 ? static_cast<std::size_t>(got) : 0), "left behind")
        << "what was written reached a file someone else held open";
    ::close(held);
    for (const Planted& p : planted) {
        struct stat st {};
        ASSERT_EQ(::lstat(p.at.c_str(), &st), 0) << p.at << " was removed";
        EXPECT_EQ(S_ISLNK(st.st_mode), p.link) << p.at;
        if (!p.link) {
            EXPECT_EQ(slurp(p.at), "left behind") << p.at;
        }
    }
    EXPECT_EQ(slurp(victim), "elsewhere");
    if (!other) GTEST_SKIP() << "no other user to act as";
}

// A link in a folder others may write, and whether it is followed.
struct LinkCase {
    unsigned folder_mode;
    bool folder_ours;
    bool link_ours;
    bool followed;
};
constexpr LinkCase kLinkCases[] = {
    {01777, true, false, false},  // /tmp-like: another user's link
    {01777, true, true, true},    // our own link, which nobody else may move there
    {01777, false, false, false}, // the folder's owner's link
    {00777, true, false, false},  // no sticky bit
    {02775, true, false, false},  // a team folder: group-writable, not sticky
    {00777, false, false, false}, // a folder of the other user's
    // Our own link where someone else may have renamed it to its name: their folder, a team folder, one everyone
    // may write. In a sticky team folder only we may move it.
    {00777, false, true, false},
    {02775, true, true, false},
    {00777, true, true, false},
    {03775, true, true, true},
};

// Why a write through the link `link` in the folder `folder` is refused.
std::string link_refusal(const LinkCase& c, const fs::path& link, const fs::path& folder) {
    if (!c.link_ours)
        return "refusing to follow " + link.string() + ": it is a symbolic link that another user (plenk-other) made";
    return "refusing to follow " + link.string() + ": it is a symbolic link reached through a folder others may " +
           "write (" + folder.string() + "), who could have put it there";
}

// Wherever it stands, a link another user made is never written through (whoever made it chose where the write
// lands): a link under the name of an output is refused, naming it and its owner, and the file it points to is left
// as it was. Links of the user's own are followed, but for those in a folder where someone else may have renamed one
// of them to that name (and chosen so which file of the user's is written), which are refused naming the folder.
TEST(OtherUsers, ALinkAnotherUserMadeIsNeverWrittenThrough) {
    auto other = plenk::testing::other_user();
    if (!other) GTEST_SKIP() << "no other user to act as";
    plenk::testing::TempDir dir;
    const fs::path victim = dir.path() / "victim.pdf";
    spit(victim, "the owner's own file");
    int n = 0;
    for (const LinkCase& c : kLinkCases) {
        SCOPED_TRACE(fmt::format("folder {:o} ours {} link ours {}", c.folder_mode, c.folder_ours, c.link_ours));
        const fs::path shared = dir.path() / fmt::format("shared{}", n++);
        fs::create_directory(shared);
        ::chmod(shared.c_str(), c.folder_mode);
        if (!c.folder_ours || (c.folder_mode & 020) != 0) {
            ASSERT_EQ(::chown(shared.c_str(), c.folder_ours ? ::geteuid() : other->uid, other->gid), 0);
            ::chmod(shared.c_str(), c.folder_mode);
        }
        const fs::path out = shared / "out.pdf";
        fs::create_symlink(victim, out);
        if (!c.link_ours) {
            ASSERT_EQ(::lchown(out.c_str(), other->uid, other->gid), 0);
        }
        spit(victim, "the owner's own file");
        auto written = safe_file::write_atomic(out, "pdf.tmp", "output");
        EXPECT_EQ(written.has_value(), c.followed);
        EXPECT_EQ(slurp(victim), c.followed ? "output" : "the owner's own file");
        if (!c.followed) {
            EXPECT_EQ(written.error().text, link_refusal(c, out, shared));
            EXPECT_TRUE(fs::is_symlink(out));
            // The takeoff file of a drawing there, and the drawing's lock, are refused the same way.
            auto saved = sidecar::save_to(out, TakeoffData{});
            EXPECT_FALSE(saved);
            EXPECT_FALSE(sidecar::lock_drawing(out, sidecar::LockMode::Exclusive));
        }
    }
    // A second name of a link of the user's own, made in a sticky folder (as anyone may make one where the system
    // does not protect hard links): someone else may have made it, and it is not followed either.
    const fs::path drop = dir.path() / "drop";
    fs::create_directory(drop);
    ::chmod(drop.c_str(), 01777);
    fs::create_symlink(victim, dir.path() / "own.pdf");
    ASSERT_EQ(::linkat(AT_FDCWD, (dir.path() / "own.pdf").c_str(), AT_FDCWD, (drop / "out.pdf").c_str(), 0), 0);
    spit(victim, "the owner's own file");
    auto written = safe_file::write_atomic(drop / "out.pdf", "pdf.tmp", "output");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text, link_refusal(LinkCase{01777, true, true, false}, drop / "out.pdf", drop));
    EXPECT_EQ(slurp(victim), "the owner's own file");
}

// The program's own folders: made readable by their user only, and narrowed when they are ours and more open; a
// folder of another user is refused.
TEST(OtherUsers, TheProgramsOwnFoldersArePrivate) {
    plenk::testing::TempDir dir;
    Umask umask(022);
    const fs::path made = dir.path() / "data" / "Quorbel" / "chats";
    ASSERT_TRUE(safe_file::private_folder(made));
    EXPECT_EQ(mode_of(made), 0700u);
    EXPECT_EQ(mode_of(made.parent_path()), 0700u) << "a missing parent is made private too";
    const fs::path open = dir.path() / "recovered";
    fs::create_directory(open);
    ::chmod(open.c_str(), 0755);
    ASSERT_TRUE(safe_file::private_folder(open));
    EXPECT_EQ(mode_of(open), 0700u);

    auto other = plenk::testing::other_user();
    if (!other) GTEST_SKIP() << "no other user to act as";
    const fs::path theirs = dir.path() / "theirs";
    fs::create_directory(theirs);
    ::chmod(theirs.c_str(), 0755);
    ASSERT_EQ(::chown(theirs.c_str(), other->uid, other->gid), 0);
    auto refused = safe_file::private_folder(theirs);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "refusing to use " + theirs.string() + ": it belongs to another user");
    EXPECT_EQ(mode_of(theirs), 0755u);
}

// Without HOME and XDG_DATA_HOME the data directory is the home folder of the user database. A user that has none
// (an id the database does not know) gets a private folder of its own in the temporary folder, made by it, and
// refuses one that another user made there first (a folder or a link), whose owner could read or redirect what is
// written into it.
TEST(OtherUsers, WithoutAHomeTheDataFolderIsPrivateOrRefused) {
    plenk::testing::EnvChanges env;
    env.set("XDG_DATA_HOME", std::nullopt);
    {
        plenk::testing::EnvChanges no_home;
        no_home.set("HOME", std::nullopt);
        struct passwd* pw = ::getpwuid(::geteuid());
        if (pw != nullptr && fs::is_directory(pw->pw_dir)) {
            const fs::path expected = fs::path(pw->pw_dir) / ".local" / "share";
            EXPECT_EQ(user_dirs::data_home(), expected);
            no_home.set("HOME", "relative/home");
            EXPECT_EQ(user_dirs::data_home(), expected) << "a relative HOME is none";
        }
    }

    if (::geteuid() != 0) GTEST_SKIP() << "acting as a user the database does not know needs root";
    plenk::testing::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const fs::path shared = dir.path() / "tmp";
    fs::create_directory(shared);
    ::chmod(shared.c_str(), 01777);
    env.set("TMPDIR", shared.string());
    env.set("HOME", std::nullopt);
    const uid_t uid = plenk::testing::unknown_uid();
    const fs::path folder = shared / fmt::format("Quorbel-{}", uid);

    EXPECT_TRUE(as_user(uid, uid, [&] {
        auto data = user_dirs::data_folder();
        return data && *data == folder;
    }));
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // Opened again: the same folder.
    EXPECT_TRUE(as_user(uid, uid, [&] { return user_dirs::data_folder() == folder; }));

    // Made first by someone else: a folder, or a link to a folder of the user's own elsewhere.
    fs::remove_all(folder);
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0777);
    EXPECT_TRUE(as_user(uid, uid, [&] {
        auto data = user_dirs::data_folder();
        return !data && data.error() == "there is no home folder (HOME is not set), and " + folder.string() +
                                            " belongs to another user";
    }));
    fs::remove_all(folder);
    const fs::path elsewhere = dir.path() / "elsewhere";
    fs::create_directory(elsewhere);
    ASSERT_EQ(::chown(elsewhere.c_str(), uid, uid), 0);
    fs::create_directory_symlink(elsewhere, folder);
    EXPECT_TRUE(as_user(uid, uid, [&] {
        auto data = user_dirs::data_folder();
        return !data && data.error() == "there is no home folder (HOME is not set), and " + folder.string() +
                                            " is not a folder";
    }));
}

// What `lock_drawing` said it left alone on this thread while one lives.
struct LeftAlone {
    std::vector<std::string> said;
    sidecar::LockWaitNotice notice{
        sidecar::LockWaitNotice::Hooks{nullptr, nullptr, [this](const std::string& m) { said.push_back(m); }}};
};

std::string left_alone(const fs::path& file, const std::string& why) {
    return file.string() + " was left alone: " + why;
}

std::string in_the_way(const fs::path& pdf, const fs::path& file, const std::string& why) {
    return "cannot lock " + pdf.string() + ": " + file.string() + " is in the way: " + why;
}

std::string journal_naming(const fs::path& pdf, std::size_t size) {
    return fmt::format("plenk journal 1\npdf {} {} {}\nend\n", size, pdf.string().size(), pdf.string());
}

// A journal (and the staged file it names) is acted on only when it is a regular file of the user's own (or of
// someone who may change the drawing, see below), names only the drawing's own files, and each staged file is its
// owner's regular file: in a drop folder (1777) or a team folder (3775) another user can write, nothing a user who
// may not change the drawing plants replaces it. What is left alone is said, naming the file and whose it is; a
// reader goes on without it, a writer is refused with a text that says whose file is in the way.
TEST(OtherUsers, OnlyAJournalOfTheDrawingsWritersIsReplayedAndOnlyFromTheirStagedFiles) {
    auto other = plenk::testing::other_user();
    if (!other) GTEST_SKIP() << "no other user to act as";
    const std::string theirs = "it belongs to another user (plenk-other)";
    const std::string link = "it is a symbolic link, not a file";
    enum class Planted { TheirJournalAndStaged, TheirLinkAsJournal, OurLinkAsJournal, TheirStaged, LinkAsStaged, None };
    struct Row {
        const char* name;
        unsigned folder;
        Planted planted;
    };
    const Row rows[] = {
        {"their journal and staged file, drop folder", 01777, Planted::TheirJournalAndStaged},
        {"their journal and staged file, team folder", 03775, Planted::TheirJournalAndStaged},
        {"their link at the journal's name", 01777, Planted::TheirLinkAsJournal},
        {"our own link at the journal's name", 00700, Planted::OurLinkAsJournal},
        {"our journal, their staged file", 01777, Planted::TheirStaged},
        {"our journal, a link at the staged name", 00700, Planted::LinkAsStaged},
        {"our journal and staged file", 03775, Planted::None},
    };
    plenk::testing::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const std::string planted_pdf = "%PDF-1.7 planted by someone else";
    const fs::path elsewhere = dir.path() / "elsewhere";
    fs::create_directory(elsewhere);
    int n = 0;
    for (const Row& row : rows) {
        for (const auto mode : {sidecar::LockMode::Shared, sidecar::LockMode::Exclusive}) {
            const bool writer = mode == sidecar::LockMode::Exclusive;
            SCOPED_TRACE(fmt::format("{}, {}", row.name, writer ? "writer" : "reader"));
            const fs::path folder = dir.path() / fmt::format("f{}", n++);
            fs::create_directory(folder);
            ::chmod(folder.c_str(), row.folder);
            if (row.folder & 0020) { ASSERT_EQ(::chown(folder.c_str(), ::geteuid(), other->gid), 0); }
            const fs::path pdf = folder / "plan.pdf";
            const fs::path journal = sidecar::journal_path(pdf), staged = folder / "plan.pdf.tmp";
            spit(pdf, "%PDF-1.7 the user's drawing");
            ::chmod(pdf.c_str(), 0600);
            const auto give = [&](const fs::path& p) { ASSERT_EQ(::lchown(p.c_str(), other->uid, other->gid), 0); };
            const fs::path away = elsewhere / fmt::format("journal{}", n);
            switch (row.planted) {
            case Planted::TheirJournalAndStaged:
                spit(staged, planted_pdf);
                ::chmod(staged.c_str(), 0666);
                give(staged);
                spit(journal, journal_naming(pdf, planted_pdf.size()));
                give(journal);
                break;
            case Planted::TheirLinkAsJournal:
            case Planted::OurLinkAsJournal:
                spit(staged, planted_pdf);
                spit(away, journal_naming(pdf, planted_pdf.size()));
                fs::create_symlink(away, journal);
                if (row.planted == Planted::TheirLinkAsJournal) give(journal);
                break;
            case Planted::TheirStaged:
                // The user's own commit had put its staged file in place already when theirs took the name.
                spit(staged, planted_pdf);
                give(staged);
                spit(journal, journal_naming(pdf, planted_pdf.size()));
                break;
            case Planted::LinkAsStaged:
                spit(away, planted_pdf);
                fs::create_symlink(away, staged);
                spit(journal, journal_naming(pdf, planted_pdf.size()));
                break;
            case Planted::None:
                spit(staged, planted_pdf);
                spit(journal, journal_naming(pdf, planted_pdf.size()));
                break;
            }

            LeftAlone notes;
            // Let go at once: the opener below must not wait for it.
            std::optional<SidecarError> failed;
            bool taken = false;
            if (auto lock = sidecar::lock_drawing(pdf, mode); lock) {
                taken = true;
            } else {
                failed = lock.error();
            }
            const bool foreign_journal = row.planted == Planted::TheirJournalAndStaged ||
                                         row.planted == Planted::TheirLinkAsJournal ||
                                         row.planted == Planted::OurLinkAsJournal;
            const std::string why = row.planted == Planted::TheirJournalAndStaged ? theirs + ", who may not change the drawing"
                                    : row.planted == Planted::TheirLinkAsJournal
                                        ? std::string("it is a symbolic link that another user (plenk-other) made")
                                        : link;
            if (foreign_journal) {
                if (writer) {
                    ASSERT_TRUE(failed);
                    EXPECT_EQ(failed->text(), "io: " + in_the_way(pdf, journal, why));
                    EXPECT_FALSE(entry_exists(sidecar::lock_path(pdf))) << "a refused writer makes nothing";
                } else {
                    ASSERT_TRUE(taken) << failed->text();
                    EXPECT_EQ(notes.said, std::vector<std::string>{left_alone(journal, why)});
                }
                EXPECT_TRUE(entry_exists(journal));
                EXPECT_TRUE(entry_exists(staged));
                // An opener that keeps no lock (the window opening a tab) goes on without it as well.
                notes.said.clear();
                EXPECT_TRUE(sidecar::recover(pdf));
                EXPECT_EQ(notes.said, std::vector<std::string>{left_alone(journal, why)});
            } else {
                ASSERT_TRUE(taken) << failed->text();
                if (row.planted == Planted::None) {
                    EXPECT_TRUE(notes.said.empty());
                } else {
                    EXPECT_EQ(notes.said, std::vector<std::string>{left_alone(
                                              staged, row.planted == Planted::TheirStaged ? theirs : link)});
                    EXPECT_TRUE(entry_exists(staged)) << "left as it is";
                }
                EXPECT_FALSE(entry_exists(journal)) << "the user's own journal is finished";
            }
            struct stat st {};
            ASSERT_EQ(::lstat(pdf.c_str(), &st), 0);
            if (row.planted == Planted::None) {
                EXPECT_EQ(slurp(pdf), planted_pdf) << "the user's own commit is completed";
            } else {
                EXPECT_EQ(slurp(pdf), "%PDF-1.7 the user's drawing");
                EXPECT_TRUE(S_ISREG(st.st_mode));
                EXPECT_EQ(st.st_uid, ::geteuid());
                EXPECT_EQ(st.st_mode & 07777, 0600u);
            }
        }
    }
}

// Another user's lock file at the drawing's lock name is a lock of the drawing's writers only when that user may
// change the drawing (a colleague's, in a team folder); anyone else's is never waited for (they could hold it for
// ever) nor used: a writer is refused at once with whose file it is, a reader goes on without it. A link there is
// refused the same way.
TEST(OtherUsers, ALockFileOfSomeoneWhoMayNotChangeTheDrawingIsNeitherWaitedForNorUsed) {
    auto other = plenk::testing::other_user();
    if (!other) GTEST_SKIP() << "no other user to act as";
    plenk::testing::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    struct Row {
        const char* name;
        unsigned drawing;
        bool drawing_in_their_group;
        unsigned lock_file;  // 0: a link of theirs
        bool held;
        bool honoured;
    };
    const Row rows[] = {
        {"private drawing, their lock file open to all, held", 0600, false, 0666, true, false},
        {"private drawing, their lock file readable, held", 0600, false, 0644, true, false},
        {"drawing others may read, their lock file", 0644, false, 0644, false, false},
        {"private drawing, their link at the lock name", 0600, false, 0, false, false},
        {"drawing their group may change, held", 0660, true, 0644, true, true},
        {"drawing their group may change, not held", 0660, true, 0644, false, true},
        {"drawing everyone may change, not held", 0666, false, 0600, false, true},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path folder = dir.path() / fmt::format("f{}", n++);
        fs::create_directory(folder);
        ::chmod(folder.c_str(), 01777);
        const fs::path pdf = folder / "plan.pdf";
        spit(pdf, "%PDF-1.7");
        if (row.drawing_in_their_group) { ASSERT_EQ(::chown(pdf.c_str(), ::geteuid(), other->gid), 0); }
        ::chmod(pdf.c_str(), row.drawing);
        const fs::path lock_file = sidecar::lock_path(pdf);
        if (row.lock_file == 0) {
            fs::create_symlink(pdf, lock_file);
        } else {
            spit(lock_file, "");
            ::chmod(lock_file.c_str(), row.lock_file);
        }
        ASSERT_EQ(::lchown(lock_file.c_str(), other->uid, other->gid), 0);
        std::optional<plenk::testing::HeldBy> holder;
        if (row.held) {
            holder.emplace(*other, lock_file);
            ASSERT_TRUE(holder->holding());
        }
        // A wait is given up at once (and told): a lock file not ours must be refused before any wait.
        bool waited = false;
        std::vector<std::string> said;
        const sidecar::LockWaitNotice give_up(sidecar::LockWaitNotice::Hooks{
            [&](bool w, const fs::path&) { waited = waited || w; }, [](std::chrono::milliseconds) { return true; },
            [&](const std::string& m) { said.push_back(m); }});
        const std::string why = row.lock_file == 0
                                    ? std::string("it is a symbolic link that another user (plenk-other) made")
                                    : "it belongs to another user (plenk-other), who may not change the drawing";
        std::optional<std::string> writer_error;
        if (auto writer = sidecar::lock_drawing(pdf, sidecar::LockMode::Exclusive); !writer)
            writer_error = writer.error().text();
        const bool writer_waited = std::exchange(waited, false);
        auto reader = sidecar::lock_drawing(pdf, sidecar::LockMode::Shared);
        if (row.honoured) {
            EXPECT_EQ(writer_error.has_value(), row.held);
            EXPECT_EQ(writer_waited, row.held) << "a colleague's lock is waited for";
            EXPECT_EQ(reader.has_value(), !row.held);
            if (reader) { EXPECT_TRUE(reader->held()); }
            EXPECT_TRUE(said.empty());
        } else {
            EXPECT_FALSE(writer_waited);
            EXPECT_FALSE(waited);
            EXPECT_EQ(writer_error, "io: " + in_the_way(pdf, lock_file, why));
            ASSERT_TRUE(reader) << reader.error().text();
            EXPECT_FALSE(reader->held());
            EXPECT_EQ(said, std::vector<std::string>{left_alone(lock_file, why)});
        }
        struct stat st {};
        ASSERT_EQ(::lstat(lock_file.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, other->uid) << "left as it is";
        EXPECT_EQ(slurp(pdf), "%PDF-1.7");
    }
}

// The link rule holds for every name of an output's path, not only the last: "/tmp/share/sub/out.pdf", where another
// user made "sub" a link to a folder of the user's, is refused (for a file written there, a lock taken there, a
// folder made there), as is a path that reaches such a link through links of the user's own or "..", in every kind
// of folder others may write. Links of the user's own are followed where nobody else may have moved them there.
// Whether the system also refuses such links (fs.protected_symlinks) does not matter: the refusal here comes first,
// and says why.
TEST(OtherUsers, ALinkPlantedAsAFolderOfThePathIsNotFollowed) {
    auto other = plenk::testing::other_user();
    if (!other) GTEST_SKIP() << "no other user to act as";
    std::printf("fs.protected_symlinks here: %s\n", slurp("/proc/sys/fs/protected_symlinks").c_str());
    plenk::testing::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const fs::path prec = dir.path() / "prec";
    fs::create_directory(prec);
    ::chmod(prec.c_str(), 0700);
    int n = 0;
    for (const LinkCase& row : kLinkCases) {
        SCOPED_TRACE(fmt::format("folder {:o} ours {} link ours {}", row.folder_mode, row.folder_ours, row.link_ours));
        const fs::path share = dir.path() / fmt::format("share{}", n++);
        fs::create_directory(share);
        ::chmod(share.c_str(), row.folder_mode);
        if (!row.folder_ours || (row.folder_mode & 020) != 0) {
            ASSERT_EQ(::chown(share.c_str(), row.folder_ours ? ::geteuid() : other->uid, other->gid), 0);
            ::chmod(share.c_str(), row.folder_mode);
        }
        const fs::path sub = share / "sub";
        fs::create_directory_symlink(prec, sub);
        if (!row.link_ours) { ASSERT_EQ(::lchown(sub.c_str(), other->uid, other->gid), 0); }
        // Ways to the link: itself, through a link of the user's own to it, through ".." after it, through a
        // relative link of the user's that names it.
        const fs::path own_link = dir.path() / fmt::format("mine{}.pdf", n);
        fs::create_symlink(sub / "via-link.pdf", own_link);
        const fs::path own_folder_link = dir.path() / fmt::format("to-share{}", n);
        fs::create_directory_symlink(share, own_folder_link);
        struct Way {
            fs::path written;
            fs::path lands;
        };
        const Way ways[] = {
            {sub / "out.pdf", prec / "out.pdf"},
            {own_link, prec / "via-link.pdf"},
            {sub / ".." / "up.pdf", dir.path() / "up.pdf"},
            {own_folder_link / "sub" / "relative.pdf", prec / "relative.pdf"},
        };
        const std::string refused = link_refusal(row, sub, share);
        for (const Way& way : ways) {
            SCOPED_TRACE(way.written.string());
            spit(way.lands, "the owner's own file");
            auto written = safe_file::write_atomic(way.written, "pdf.tmp", "output");
            EXPECT_EQ(written.has_value(), row.followed);
            EXPECT_EQ(slurp(way.lands), row.followed ? "output" : "the owner's own file");
            if (!row.followed) {
                EXPECT_EQ(written.error().text, refused);
                auto lock = sidecar::lock_drawing(way.written, sidecar::LockMode::Output);
                ASSERT_FALSE(lock);
                EXPECT_EQ(lock.error().text(), "io: " + refused);
            }
            fs::remove(way.lands);
        }
        if (!row.followed) {
            auto made = safe_file::private_folder(sub / "data" / "Quorbel");
            ASSERT_FALSE(made);
            EXPECT_EQ(made.error().text, refused);
            EXPECT_FALSE(safe_file::check_links(sub / "parts"));
            EXPECT_FALSE(safe_file::check_links(sub));
            EXPECT_TRUE(fs::is_empty(prec)) << "nothing was made in the user's folder";
        }
    }
}

// The data folder must be the user's own, in folders nobody else can change: XDG_DATA_HOME in a folder that another
// user made open to everyone (where "Quorbel" may already be theirs, holding links to the user's files), or in a
// folder everyone may write without the sticky bit, or through a link another user planted, is refused with the
// reason, and nothing is made there. A folder of the user's own, or one in a sticky shared folder, is used.
TEST(OtherUsers, TheDataFolderIsTheUsersOwnInFoldersNobodyElseCanChange) {
    auto other = plenk::testing::other_user();
    if (!other) GTEST_SKIP() << "no other user to act as";
    plenk::testing::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    plenk::testing::EnvChanges env;
    const fs::path victim = dir.path() / "victim";
    spit(victim, "the user's own file");
    ::chmod(victim.c_str(), 0600);

    const fs::path theirs = dir.path() / "theirs";  // another user's folder, open to everyone
    fs::create_directories(theirs / "Quorbel");
    for (const fs::path& p : {theirs, theirs / "Quorbel"}) {
        ::chmod(p.c_str(), 0777);
        ASSERT_EQ(::chown(p.c_str(), other->uid, other->gid), 0);
    }
    fs::create_symlink(victim, theirs / "Quorbel" / "settings.json");
    const fs::path empty_theirs = dir.path() / "empty-theirs";
    fs::create_directory(empty_theirs);
    ::chmod(empty_theirs.c_str(), 0777);
    ASSERT_EQ(::chown(empty_theirs.c_str(), other->uid, other->gid), 0);
    const fs::path open = dir.path() / "open";  // ours, but everyone may write it
    fs::create_directory(open);
    ::chmod(open.c_str(), 0777);
    const fs::path ours = dir.path() / "ours";  // ours, but "Quorbel" in it is theirs
    fs::create_directories(ours / "Quorbel");
    ::chmod((ours / "Quorbel").c_str(), 0777);
    ASSERT_EQ(::chown((ours / "Quorbel").c_str(), other->uid, other->gid), 0);
    const fs::path drop = dir.path() / "drop";  // a sticky shared folder
    fs::create_directory(drop);
    ::chmod(drop.c_str(), 01777);
    fs::create_directory(drop / "mine");
    fs::create_directory_symlink(victim.parent_path() / "prec", drop / "planted");
    ASSERT_EQ(::lchown((drop / "planted").c_str(), other->uid, other->gid), 0);

    struct Row {
        fs::path data_home;
        std::string error;  // empty: used
    };
    const Row rows[] = {
        {theirs, "refusing to use the data folder " + (theirs / "Quorbel").string() + ": " + theirs.string() +
                     " belongs to another user (plenk-other), who could put a folder of theirs in its place"},
        {empty_theirs, "refusing to use the data folder " + (empty_theirs / "Quorbel").string() + ": " +
                           empty_theirs.string() +
                           " belongs to another user (plenk-other), who could put a folder of theirs in its place"},
        {open, "refusing to use the data folder " + (open / "Quorbel").string() + ": everyone may write " +
                   open.string() + ", so anyone could put a folder of theirs in its place"},
        {ours, "refusing to use the data folder " + (ours / "Quorbel").string() +
                   ": it belongs to another user (plenk-other)"},
        {drop / "planted", "the data folder cannot be used: refusing to follow " + (drop / "planted").string() +
                               ": it is a symbolic link that another user (plenk-other) made"},
        {drop / "mine", ""},
        {dir.path() / "home" / ".local" / "share", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.data_home.string());
        env.set("XDG_DATA_HOME", row.data_home.string());
        auto data = user_dirs::data_folder();
        if (row.error.empty()) {
            ASSERT_TRUE(data) << data.error();
            EXPECT_EQ(*data, row.data_home / "Quorbel");
            EXPECT_EQ(mode_of(*data), 0700u);
        } else {
            ASSERT_FALSE(data);
            EXPECT_EQ(data.error(), row.error);
        }
    }
    EXPECT_FALSE(entry_exists(empty_theirs / "Quorbel")) << "nothing is made where it is not used";
    EXPECT_FALSE(entry_exists(open / "Quorbel"));
    EXPECT_EQ(mode_of(theirs / "Quorbel"), 0777u) << "another user's folder is left as it is";
    EXPECT_EQ(mode_of(ours / "Quorbel"), 0777u);
    EXPECT_EQ(slurp(victim), "the user's own file");
}

// The three kinds of folder another user may write: a sticky one everyone may write (/tmp), a team folder (setgid,
// writable by a group both users are in, not sticky) and a folder of the other user's, open to everyone.
struct SharedKind {
    const char* name;
    unsigned mode;
    bool theirs;
};
constexpr SharedKind kSharedKinds[] = {
    {"sticky folder", 01777, false},
    {"team folder", 02775, false},
    {"their folder", 00777, true},
};

fs::path make_shared(const fs::path& at, const SharedKind& kind, const OtherUser& other) {
    fs::create_directory(at);
    EXPECT_EQ(::chown(at.c_str(), kind.theirs ? other.uid : ::geteuid(), (kind.mode & 020) ? other.gid : ::getegid()),
              0);
    ::chmod(at.c_str(), kind.mode);
    return at;
}

TakeoffData one_item(const std::string& name, int marks) {
    TakeoffData data;
    Category c;
    c.id = "c1";
    c.name = name;
    c.color = "#D83A3A";
    data.categories.push_back(c);
    for (int i = 0; i < marks; ++i) {
        Mark m;
        m.id = fmt::format("m{}", i);
        m.category_id = "c1";
        m.page = 1;
        m.x = 0.1;
        m.y = 0.1;
        m.w = 0.05;
        m.h = 0.05;
        data.marks.push_back(m);
    }
    return data;
}

// In every kind of folder another user may write, the other user puts something at the takeoff file's name of the
// user's drawing: a takeoff file of theirs, or a link of theirs to the user's private takeoff of another drawing or
// to a takeoff file of their own. Unless they may change the drawing (its bits let them, or the folder lets them put
// another file in its place: a team folder, a folder of theirs) and it is their file (then it is a takeoff of the
// drawing's, as a colleague's save makes), readers take it for no takeoff and say whose it is; writers (a save,
// a page tool's lock) are refused naming it and change neither it nor the file a link leads to. A link of theirs is
// never read nor written through, wherever it leads, also where they may change the drawing.
TEST(OtherUsers, ATakeoffFileOfSomeoneWhoMayNotChangeTheDrawingIsNotItsTakeoff) {
    auto other = plenk::testing::other_user();
    if (!other) GTEST_SKIP() << "no other user to act as";
    plenk::testing::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const fs::path prec = dir.path() / "prec";
    fs::create_directory(prec);
    ::chmod(prec.c_str(), 0700);
    // A takeoff file of the other user's own, in a folder of theirs.
    const fs::path theirs = dir.path() / "theirs";
    fs::create_directory(theirs);
    ASSERT_TRUE(sidecar::save_to(theirs / "their.pdf.plenk.json", one_item("THEIRS", 5), 0644));
    ASSERT_EQ(::chown((theirs / "their.pdf.plenk.json").c_str(), other->uid, other->gid), 0);
    ASSERT_EQ(::chown(theirs.c_str(), other->uid, other->gid), 0);
    int n = 0;
    for (const SharedKind& kind : kSharedKinds) {
        for (const int planted : {0, 1, 2}) {
            const bool link = planted != 0;
            for (const bool colleague : {false, true}) {
                SCOPED_TRACE(fmt::format("{}, {}, {}", kind.name,
                                         planted == 0   ? "their file"
                                         : planted == 1 ? "their link to the user's file"
                                                        : "their link to a file of theirs",
                                         colleague ? "the drawing's bits let them change it" : "its bits do not"));
                const fs::path folder = make_shared(dir.path() / fmt::format("f{}", n++), kind, *other);
                const fs::path pdf = folder / "plan.pdf";
                spit(pdf, "%PDF-1.7 the user's drawing");
                ASSERT_EQ(::chown(pdf.c_str(), ::geteuid(), other->gid), 0);
                ::chmod(pdf.c_str(), colleague ? 0664 : 0644);
                const fs::path takeoff = sidecar::sidecar_path(pdf);
                const fs::path victim =
                    planted == 2 ? theirs / "their.pdf.plenk.json" : prec / fmt::format("other{}.pdf.plenk.json", n);
                if (planted != 2) {
                    ASSERT_TRUE(sidecar::save_to(victim, one_item("PRIVATE", 20)));
                }
                const std::string victim_bytes = slurp(victim);
                if (link) {
                    fs::create_symlink(victim, takeoff);
                } else {
                    ASSERT_TRUE(sidecar::save_to(takeoff, one_item("PLANTED", 1), 0644));
                }
                ASSERT_EQ(::lchown(takeoff.c_str(), other->uid, other->gid), 0);
                const std::string planted_bytes = link ? std::string() : slurp(takeoff);
                // Where the folder is not sticky, they may put another drawing in its place: they may change it.
                const bool counts = (colleague || (kind.mode & S_ISVTX) == 0) && !link;
                const std::string why =
                    link ? "it is a symbolic link that another user (plenk-other) made"
                         : "it belongs to another user (plenk-other), who may not change the drawing";

                LeftAlone notes;
                auto loaded = sidecar::load(pdf);
                ASSERT_TRUE(loaded) << loaded.error().text();
                auto tracked = sidecar::load_tracked(pdf);
                ASSERT_TRUE(tracked) << tracked.error().text();
                if (counts) {
                    ASSERT_EQ(loaded->categories.size(), 1u);
                    EXPECT_EQ(loaded->categories[0].name, "PLANTED");
                    EXPECT_EQ(tracked->data.categories.size(), 1u);
                    EXPECT_TRUE(notes.said.empty());
                } else {
                    EXPECT_TRUE(loaded->categories.empty() && loaded->marks.empty()) << "taken for the drawing's";
                    EXPECT_TRUE(tracked->data.categories.empty() && tracked->data.marks.empty());
                    ASSERT_FALSE(notes.said.empty());
                    EXPECT_EQ(notes.said.front(), takeoff.string() + " was left alone: " + why);
                }

                auto saved = sidecar::save(pdf, one_item("MINE", 2));
                auto writer = sidecar::lock_drawing(pdf, sidecar::LockMode::Exclusive);
                if (counts) {
                    EXPECT_TRUE(saved) << saved.error().text();
                    EXPECT_TRUE(writer) << writer.error().text();
                } else {
                    ASSERT_FALSE(saved);
                    ASSERT_FALSE(writer);
                    const std::string refusal =
                        link ? "refusing to follow " + takeoff.string() + ": " + why
                             : "refusing to replace " + takeoff.string() + ": " + why;
                    EXPECT_EQ(saved.error().text(), "io: " + refusal);
                    EXPECT_EQ(writer.error().text(),
                              "io: " + (link ? refusal : in_the_way(pdf, takeoff, why)));
                    if (!link) {
                        EXPECT_EQ(slurp(takeoff), planted_bytes) << "their file is left as it is";
                    }
                }
                EXPECT_EQ(slurp(victim), victim_bytes) << "the file their link leads to is never written";
            }
        }
    }
}

// A colleague (someone who may change the drawing) whose page edit died after its PDF went in and before its
// takeoff file did: their journal is replayed like the user's own, from their staged files in the drawing's folder,
// so that the takeoff read is the one of the PDF on disk. A staged file of someone else than the journal's owner is
// not used.
TEST(OtherUsers, AColleaguesJournalIsFinishedFromTheirStagedFiles) {
    auto other = plenk::testing::other_user();
    if (!other) GTEST_SKIP() << "no other user to act as";
    plenk::testing::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    for (const bool staged_by_them : {true, false}) {
        SCOPED_TRACE(staged_by_them ? "their staged takeoff" : "a staged takeoff of the user's");
        const fs::path folder = make_shared(dir.path() / (staged_by_them ? "a" : "b"), kSharedKinds[1], *other);
        const fs::path pdf = folder / "plan.pdf";
        spit(pdf, "%PDF-1.7 new, their edit");  // their PDF is in
        ASSERT_EQ(::chown(pdf.c_str(), other->uid, other->gid), 0);
        ::chmod(pdf.c_str(), 0664);
        const fs::path takeoff = sidecar::sidecar_path(pdf);
        ASSERT_TRUE(sidecar::save_to(takeoff, one_item("OLD PAGES", 3)));
        const fs::path staged = sidecar::temp_path(takeoff);
        ASSERT_TRUE(sidecar::save_to(staged, one_item("NEW PAGES", 2)));
        const std::uint64_t size = fs::file_size(staged);
        if (staged_by_them) { ASSERT_EQ(::chown(staged.c_str(), other->uid, other->gid), 0); }
        const fs::path journal = sidecar::journal_path(pdf);
        spit(journal, fmt::format("plenk journal 1\ntakeoff {} {} {}\nend\n", size, takeoff.string().size(),
                                  takeoff.string()));
        ASSERT_EQ(::chown(journal.c_str(), other->uid, other->gid), 0);

        LeftAlone notes;
        auto read = sidecar::load_tracked(pdf);
        ASSERT_TRUE(read) << read.error().text();
        ASSERT_EQ(read->data.categories.size(), 1u);
        if (staged_by_them) {
            EXPECT_EQ(read->data.categories[0].name, "NEW PAGES");
            EXPECT_FALSE(entry_exists(journal));
            EXPECT_TRUE(notes.said.empty());
        } else {
            EXPECT_EQ(read->data.categories[0].name, "OLD PAGES");
            EXPECT_EQ(notes.said, std::vector<std::string>{left_alone(
                                      staged, "it belongs to root, and the journal to plenk-other")});
        }
    }
}

// While the user writes outputs under a folder that another user keeps swapping between a real folder of theirs
// and a link of theirs to a folder of the user's (in each kind of shared folder), no write ever lands in the user's
// folder: a write goes into the real folder, or is refused naming the link. Every writer is tried: a file replaced
// through its temporary sibling, a takeoff save, an output's lock, a folder made for split parts.
TEST(OtherUsers, SwappingAFolderOfThePathWhileWritingNeverRedirectsAWrite) {
    auto other = plenk::testing::other_user();
    if (!other) GTEST_SKIP() << "no other user to act as";
    plenk::testing::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const fs::path prec = dir.path() / "prec";
    fs::create_directory(prec);
    ::chmod(prec.c_str(), 0700);
    const std::vector<std::string> names{"out.csv", "out.pdf", "out.pdf.plenk.json"};
    for (const auto& name : names) spit(prec / name, "the user's own file");
    const auto untouched = [&] {
        std::vector<std::string> found;
        for (const auto& e : fs::directory_iterator(prec)) {
            found.push_back(e.path().filename().string());
            if (slurp(e.path()) != "the user's own file") return false;
        }
        std::sort(found.begin(), found.end());
        std::vector<std::string> want = names;
        std::sort(want.begin(), want.end());
        return found == want;
    };
    int n = 0;
    for (const SharedKind& kind : kSharedKinds) {
        SCOPED_TRACE(kind.name);
        const fs::path shared = make_shared(dir.path() / fmt::format("s{}", n++), kind, *other);
        const fs::path sub = shared / "sub", spare = shared / "spare";
        fs::create_directory(sub);
        ::chmod(sub.c_str(), 0777);
        fs::create_directory_symlink(prec, spare);
        ASSERT_EQ(::lchown(sub.c_str(), other->uid, other->gid), 0);
        ASSERT_EQ(::lchown(spare.c_str(), other->uid, other->gid), 0);
        if (::syscall(SYS_renameat2, AT_FDCWD, sub.c_str(), AT_FDCWD, spare.c_str(), RENAME_EXCHANGE) != 0)
            GTEST_SKIP() << "this file system cannot exchange names: " << std::strerror(errno);
        Swapper swapper(*other, sub, spare);
        int refused = 0, written = 0;
        for (int i = 0; i < 300; ++i) {
            const auto count = [&](bool ok) { ok ? ++written : ++refused; };
            count(safe_file::write_atomic(sub / "out.csv", "csv.tmp", fmt::format("row {}", i)).has_value());
            count(sidecar::save_to(sub / "out.pdf.plenk.json", one_item("OUTPUT", 1)).has_value());
            count(sidecar::lock_drawing(sub / "out.pdf", sidecar::LockMode::Output).has_value());
            count(safe_file::make_folders(sub / "parts").has_value());
            ASSERT_TRUE(untouched()) << "a write landed in the user's folder (round " << i << ")";
        }
        std::printf("%s: %d writes landed in the real folder, %d were refused\n", kind.name, written, refused);
    }
}

// Private files of the user's in a folder only the user may enter, each holding "PRIVATE {name}".
fs::path private_folder(const fs::path& at, const std::vector<std::string>& names) {
    fs::create_directory(at);
    ::chmod(at.c_str(), 0700);
    for (const auto& name : names) {
        spit(at / name, "PRIVATE " + name);
        ::chmod((at / name).c_str(), 0644);
    }
    return at;
}

// A read follows a link that another user made only to a file of theirs (whatever kind of folder it stands in, at
// the file's name or as a folder of the path): to a file of the user's own, which its maker may not be able to
// read, the read is refused naming the link, and nothing of the file is read. The user's own links are followed.
TEST(OtherUsers, AReadFollowsALinkAnotherUserMadeOnlyToAFileOfTheirs) {
    auto other = plenk::testing::other_user();
    if (!other) GTEST_SKIP() << "no other user to act as";
    plenk::testing::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const fs::path prec = private_folder(dir.path() / "prec", {"plan.pdf"});
    const fs::path theirs = dir.path() / "theirs";
    fs::create_directory(theirs);
    spit(theirs / "plan.pdf", "THEIRS");
    ASSERT_EQ(::chown((theirs / "plan.pdf").c_str(), other->uid, other->gid), 0);
    ASSERT_EQ(::chown(theirs.c_str(), other->uid, other->gid), 0);
    int n = 0;
    for (const SharedKind& kind : kSharedKinds) {
        for (const bool as_folder : {false, true}) {
            for (const bool to_theirs : {false, true}) {
                SCOPED_TRACE(fmt::format("{}, a link {} to {}", kind.name, as_folder ? "as a folder" : "at the name",
                                         to_theirs ? "their file" : "the user's file"));
                const fs::path shared = make_shared(dir.path() / fmt::format("s{}", n++), kind, *other);
                const fs::path target = to_theirs ? theirs : prec;
                const fs::path link = shared / (as_folder ? "sub" : "plan.pdf");
                if (as_folder) {
                    fs::create_directory_symlink(target, link);
                } else {
                    fs::create_symlink(target / "plan.pdf", link);
                }
                ASSERT_EQ(::lchown(link.c_str(), other->uid, other->gid), 0);
                const fs::path path = as_folder ? link / "plan.pdf" : link;
                auto read = safe_file::read_regular(path);
                struct stat st {};
                if (to_theirs) {
                    ASSERT_TRUE(read) << read.error().text;
                    EXPECT_EQ(*read, "THEIRS");
                    EXPECT_TRUE(safe_file::read_status(path, st));
                } else {
                    ASSERT_FALSE(read) << *read;
                    EXPECT_EQ(read.error().text, "refusing to follow " + link.string() +
                                                     ": it is a symbolic link that another user (plenk-other) made, "
                                                     "and it leads to a file that is not theirs");
                    EXPECT_FALSE(safe_file::read_status(path, st));
                    EXPECT_EQ(safe_file::mode_of(path).mode, 0600u) << "what is made of it is private";
                }
            }
        }
    }
    // The user's own link is followed wherever it leads.
    fs::create_symlink(prec / "plan.pdf", dir.path() / "mine.pdf");
    auto mine = safe_file::read_regular(dir.path() / "mine.pdf");
    ASSERT_TRUE(mine) << mine.error().text;
    EXPECT_EQ(*mine, "PRIVATE plan.pdf");
}

// The other user swaps, as fast as they can, a folder of theirs on the path with a link to the user's private folder
// (in every kind of shared folder), and, in a team folder, the file itself with a link to a private file of the
// user's: no read of the path, by any reader (a whole file, a takeoff file, a status), ever gets the private file.
TEST(OtherUsers, ANameSwappedForALinkWhileItIsReadNeverLeadsTheReadToAPrivateFile) {
    auto other = plenk::testing::other_user();
    if (!other) GTEST_SKIP() << "no other user to act as";
    plenk::testing::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const std::string takeoff = "plan.pdf.plenk.json";
    const fs::path prec = private_folder(dir.path() / "prec", {"plan.pdf", takeoff});
    ASSERT_TRUE(sidecar::save_to(prec / takeoff, one_item("PRIVATE", 3)));
    const auto private_status = [&](const fs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_ino;
    };
    const ino_t private_inodes[] = {private_status(prec / "plan.pdf"), private_status(prec / takeoff)};
    int n = 0;
    for (const SharedKind& kind : kSharedKinds) {
        for (const bool file : {false, true}) {
            if (file && (kind.mode & 020) == 0) continue;  // only a team folder lets them rename the user's files
            SCOPED_TRACE(fmt::format("{}, {} swapped", kind.name, file ? "the file" : "a folder of the path"));
            const fs::path shared = make_shared(dir.path() / fmt::format("r{}", n++), kind, *other);
            fs::path folder = shared, a, b;
            if (file) {
                a = shared / takeoff;
                b = shared / "spare";
                ASSERT_TRUE(sidecar::save_to(a, one_item("THEIRS", 1), 0666));
                ASSERT_EQ(::chown(a.c_str(), other->uid, other->gid), 0);
                fs::create_symlink(prec / takeoff, b);
                spit(shared / "plan.pdf", "the drawing");
                ASSERT_EQ(::chown((shared / "plan.pdf").c_str(), ::geteuid(), other->gid), 0);
                ::chmod((shared / "plan.pdf").c_str(), 0664);
            } else {
                folder = shared / "sub";
                a = folder;
                b = shared / "spare";
                fs::create_directory(a);
                ::chmod(a.c_str(), 0777);
                spit(a / "plan.pdf", "THEIRS");
                ASSERT_TRUE(sidecar::save_to(a / takeoff, one_item("THEIRS", 1), 0666));
                for (const auto& e : fs::directory_iterator(a)) ASSERT_EQ(::chown(e.path().c_str(), other->uid, other->gid), 0);
                fs::create_directory_symlink(prec, b);
            }
            ASSERT_EQ(::lchown(a.c_str(), other->uid, other->gid), 0);
            ASSERT_EQ(::lchown(b.c_str(), other->uid, other->gid), 0);
            if (::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
                GTEST_SKIP() << "this file system cannot exchange names: " << std::strerror(errno);
            Swapper swapper(*other, a, b);
            int private_reads = 0, reads = 0, refused = 0;
            for (int i = 0; i < 300; ++i) {
                const auto count = [&](bool ok, bool leaked) {
                    ok ? ++reads : ++refused;
                    if (leaked) ++private_reads;
                };
                if (!file) {
                    auto bytes = safe_file::read_regular(folder / "plan.pdf");
                    count(bytes.has_value(), bytes && bytes->starts_with("PRIVATE"));
                }
                struct stat st {};
                const bool seen = safe_file::read_status(folder / takeoff, st);
                count(seen, seen && std::find(std::begin(private_inodes), std::end(private_inodes), st.st_ino) !=
                                        std::end(private_inodes));
                auto loaded = sidecar::load_from(folder / takeoff);
                count(loaded.has_value(),
                      loaded && !loaded->categories.empty() && loaded->categories[0].name == "PRIVATE");
            }
            std::printf("%s, %s: %d reads, %d refused, %d of the private file\n", kind.name,
                        file ? "file" : "folder", reads, refused, private_reads);
            EXPECT_EQ(private_reads, 0);
        }
    }
}

// In a folder others may write, a file with more than one name at one of the drawing's names (a hard link another
// user could make to any file of the user's they may open, as a colleague to the user's team files) is not the
// drawing's: a journal there is not replayed, a takeoff file there is not read (and said), a lock file there is
// neither used nor narrowed. In the user's own folder such a link is the user's doing, and counts.
TEST(OtherUsers, AHardLinkAtADrawingsNameInAFolderOthersMayWriteIsNotTheDrawings) {
    auto other = plenk::testing::other_user();
    if (!other) GTEST_SKIP() << "no other user to act as";
    plenk::testing::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    // The user's team files elsewhere, which the colleague may write.
    const fs::path team = dir.path() / "team";
    fs::create_directory(team);
    const auto team_file = [&](const std::string& name, std::string_view text) {
        const fs::path p = team / name;
        spit(p, text);
        EXPECT_EQ(::chown(p.c_str(), ::geteuid(), other->gid), 0);
        ::chmod(p.c_str(), 0660);
        return p;
    };
    enum class At { Takeoff, Journal, Lock };
    int n = 0;
    for (const bool shared : {true, false}) {
        for (const At at : {At::Takeoff, At::Journal, At::Lock}) {
            SCOPED_TRACE(fmt::format("{}, at the {} name", shared ? "sticky folder" : "the user's own folder",
                                     at == At::Takeoff ? "takeoff" : at == At::Journal ? "journal" : "lock file"));
            const fs::path folder = shared ? make_shared(dir.path() / fmt::format("h{}", n++), kSharedKinds[0], *other)
                                           : dir.path() / fmt::format("h{}", n++);
            if (!shared) fs::create_directory(folder);
            const fs::path pdf = folder / "plan.pdf";
            spit(pdf, "%PDF-1.7 the user's drawing");
            ::chmod(pdf.c_str(), 0644);
            const fs::path named = at == At::Takeoff ? sidecar::sidecar_path(pdf)
                                   : at == At::Journal ? sidecar::journal_path(pdf)
                                                       : sidecar::lock_path(pdf);
            fs::path linked;
            if (at == At::Takeoff) {
                linked = team / fmt::format("t{}.json", n);
                ASSERT_TRUE(sidecar::save_to(linked, one_item("THEIR ITEM", 1)));
                ::chmod(linked.c_str(), 0660);
            } else if (at == At::Journal) {
                const fs::path staged = team_file(fmt::format("s{}.pdf", n), "%PDF-1.7 one sheet of theirs");
                ASSERT_EQ(::link(staged.c_str(), (folder / "plan.pdf.tmp").c_str()), 0);
                linked = team_file(fmt::format("j{}", n), journal_naming(pdf, fs::file_size(staged)));
            } else {
                linked = team_file(fmt::format("l{}", n), "");
            }
            ASSERT_EQ(::link(linked.c_str(), named.c_str()), 0);
            const std::string why = "it is a hard link (2 names for one file) in a folder others may write";

            LeftAlone notes;
            { ASSERT_TRUE(sidecar::lock_drawing(pdf, sidecar::LockMode::Shared)); }
            auto loaded = sidecar::load(pdf);
            ASSERT_TRUE(loaded) << loaded.error().text();
            auto writer = sidecar::lock_drawing(pdf, sidecar::LockMode::Exclusive);
            EXPECT_EQ(mode_of(linked), 0660u) << "the file linked keeps its mode";
            if (!shared) {
                EXPECT_TRUE(writer) << writer.error().text();
                EXPECT_TRUE(notes.said.empty()) << fmt::format("{}", fmt::join(notes.said, "\n"));
                if (at == At::Takeoff) {
                    ASSERT_EQ(loaded->categories.size(), 1u) << "the user's own link counts";
                }
                continue;
            }
            EXPECT_EQ(slurp(pdf), "%PDF-1.7 the user's drawing") << "nothing was replayed";
            ASSERT_FALSE(writer);
            EXPECT_EQ(writer.error().text(), "io: " + in_the_way(pdf, named, why));
            if (at == At::Takeoff) {
                EXPECT_TRUE(loaded->categories.empty()) << "their item was taken for the drawing's";
            }
            EXPECT_NE(std::find(notes.said.begin(), notes.said.end(), left_alone(named, why)), notes.said.end())
                << fmt::format("{}", fmt::join(notes.said, "\n"));
            EXPECT_TRUE(entry_exists(named));
        }
    }
}


// A file that a journal standing beside the drawing (or beside its backup, a drawing too) names is never removed as a
// leftover, whoever's the journal is and whatever is done with it. The drawing's lock has noted a staged file of
// each kind (the PDF's, the takeoff file's, the backup's and its takeoff's) and a leftover that nothing names, and
// a journal names the staged file: the user's own, which is finished; the user's own, hard-linked by a colleague in
// the team folder, so left alone; another user's, left alone. Whatever opens the drawing (a reader, a writer, the
// window's opening) removes the leftover where it holds the lock, and keeps the staged file until it is put in
// place by the journal, or until no journal names it: then it is a leftover too, and its line goes with it.
TEST(OtherUsers, AFileAStandingJournalNamesIsNeverRemovedAsALeftover) {
    auto other = plenk::testing::other_user();
    if (!other) GTEST_SKIP() << "no other user to act as";
    plenk::testing::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    enum class Journal { Ours, OursLinkedByThem, Theirs };
    enum class Staged { Pdf, Takeoff, BackupPdf, BackupTakeoff };
    enum class Entry { Reader, Writer, Opening };
    int n = 0;
    for (const Journal journal : {Journal::Ours, Journal::OursLinkedByThem, Journal::Theirs}) {
        for (const Staged staged : {Staged::Pdf, Staged::Takeoff, Staged::BackupPdf, Staged::BackupTakeoff}) {
            for (const Entry entry : {Entry::Reader, Entry::Writer, Entry::Opening}) {
                SCOPED_TRACE(fmt::format("journal {}, staged {}, entry {}", static_cast<int>(journal),
                                         static_cast<int>(staged), static_cast<int>(entry)));
                // A stranger's journal in a sticky team folder, where they may not put another drawing in place of
                // the user's; else a team folder, where a colleague may.
                const SharedKind kind = journal == Journal::Theirs ? SharedKind{"sticky team folder", 03775, false}
                                                                   : kSharedKinds[1];
                const fs::path folder = make_shared(dir.path() / fmt::format("j{}", n++), kind, *other);
                const fs::path pdf = folder / "plan.pdf";
                const fs::path backup = sidecar::backup_path(pdf);
                spit(pdf, "%PDF-1.7 the drawing");
                spit(backup, "%PDF-1.7 its backup");
                ASSERT_TRUE(sidecar::save_to(sidecar::sidecar_path(pdf), one_item("OLD", 1)));
                for (const fs::path& p : {pdf, backup, sidecar::sidecar_path(pdf)}) {
                    ASSERT_EQ(::chown(p.c_str(), ::geteuid(), other->gid), 0);
                    // A colleague may change the drawing, unless the journal is of a stranger's.
                    ::chmod(p.c_str(), journal == Journal::Theirs ? 0644 : 0660);
                }
                const bool of_backup = staged == Staged::BackupPdf || staged == Staged::BackupTakeoff;
                const bool of_pdf = staged == Staged::Pdf || staged == Staged::BackupPdf;
                const fs::path drawing = of_backup ? backup : pdf;
                const fs::path target = of_pdf ? drawing : sidecar::sidecar_path(drawing);
                const std::string name = safe_file::unique_temp_name(target.filename().string(),
                                                                     of_pdf ? "pdf.tmp" : "json.tmp");
                const std::string leftover = safe_file::unique_temp_name("plan.pdf", "pdf.tmp");
                spit(folder / name, "STAGED");
                spit(folder / leftover, "LEFT");
                {
                    auto writer = sidecar::lock_drawing(pdf, sidecar::LockMode::Exclusive);
                    ASSERT_TRUE(writer) << writer.error().text();
                    for (const std::string& noted : {name, leftover}) {
                        const int fd = ::open((folder / noted).c_str(), O_RDONLY | O_CLOEXEC);
                        ASSERT_TRUE(writer->note(noted, fd));
                        ::close(fd);
                    }
                }
                const fs::path journal_file = sidecar::journal_path(drawing);
                spit(journal_file, fmt::format("plenk journal 2\n{} {} {} {} {} {}\nend\n", of_pdf ? "pdf" : "takeoff",
                                               fs::file_size(folder / name), target.string().size(),
                                               target.string(), name.size(), name));
                ::chmod(journal_file.c_str(), journal == Journal::Theirs ? 0644 : 0660);
                ASSERT_EQ(::chown(journal_file.c_str(), journal == Journal::Theirs ? other->uid : ::geteuid(),
                                  other->gid),
                          0);
                const fs::path their_link = folder / "their link";
                if (journal == Journal::OursLinkedByThem) {
                    ASSERT_TRUE(as_user(*other, [&] { return ::link(journal_file.c_str(), their_link.c_str()) == 0; }));
                }

                // The drawing's own journal left alone stops its writers, and keeps the window from finishing it.
                const bool left_alone = journal != Journal::Ours;
                const bool stops = !of_backup && left_alone;
                LeftAlone notes;
                if (entry == Entry::Reader) {
                    ASSERT_TRUE(sidecar::lock_drawing(pdf, sidecar::LockMode::Shared));
                } else if (entry == Entry::Writer) {
                    EXPECT_EQ(sidecar::lock_drawing(pdf, sidecar::LockMode::Exclusive).has_value(), !stops);
                } else {
                    EXPECT_TRUE(sidecar::recover(pdf));
                }
                const bool removes = entry == Entry::Reader || (entry == Entry::Writer && !stops) ||
                                     (entry == Entry::Opening && !of_backup && !left_alone);
                EXPECT_EQ(entry_exists(folder / leftover), !removes) << "the leftover nothing names";
                if (!of_backup && !left_alone && removes) {
                    EXPECT_EQ(slurp(target), "STAGED") << "the journal was finished";
                    EXPECT_FALSE(entry_exists(folder / name));
                    continue;
                }
                ASSERT_TRUE(entry_exists(folder / name)) << "the staged file a standing journal names was removed";
                EXPECT_EQ(slurp(folder / name), "STAGED");
                EXPECT_NE(slurp(sidecar::lock_path(pdf)).find(name), std::string::npos) << "its line was dropped";

                // Once no journal names it, it is a leftover like any other.
                fs::remove(journal_file);
                fs::remove(their_link);
                ASSERT_TRUE(sidecar::lock_drawing(pdf, sidecar::LockMode::Shared));
                EXPECT_FALSE(entry_exists(folder / name));
                EXPECT_FALSE(entry_exists(folder / leftover));
                EXPECT_EQ(slurp(sidecar::lock_path(pdf)), "") << "the lines go with their files";
            }
        }
    }
}

}  // namespace
}  // namespace plenk
