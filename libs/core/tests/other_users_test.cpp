// Other users on the same machine: the modes of every file and folder written (never more open than the drawing
// they come from; the program's own folders private), temporary files left or planted under the names we write,
// links another user planted in a shared folder, and the data folder of a program started without a home.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/drawing_lock.hpp"
#include "core/safe_file.hpp"
#include "core/sidecar.hpp"
#include "core/user_dirs.hpp"
#include "other_user.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace plenk {
namespace {

namespace fs = std::filesystem;
using plenk::testing::as_user;
using plenk::testing::OtherUser;
using plenk::testing::mode_of;

void spit(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary | std::ios::trunc) << text; }

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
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
                    auto lock = sidecar::lock_drawing(pdf, sidecar::LockMode::Exclusive);
                    ASSERT_TRUE(lock) << lock.error().text();
                    EXPECT_EQ(mode_of(sidecar::lock_path(pdf)), made);
                }
                EXPECT_EQ(mode_of(pdf), drawing) << "the drawing itself is left as it is";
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

// A temporary file already standing under the name we write: one of ours (left by a failed write, perhaps open to
// others) is replaced by a new file, not written into; one of another user is refused, and nothing is written.
TEST(OtherUsers, ATemporaryFileStandingThereIsNeverWrittenInto) {
    plenk::testing::TempDir dir;
    const fs::path target = dir.path() / "out.csv";
    const fs::path temp = dir.path() / "out.csv.tmp";
    spit(temp, "left behind");
    ::chmod(temp.c_str(), 0644);
    struct stat left {};
    ASSERT_EQ(::stat(temp.c_str(), &left), 0);
    const int held = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);  // as someone who opened it back then
    ASSERT_GE(held, 0);
    ASSERT_TRUE(safe_file::write_atomic(target, "csv.tmp", "private", false, 0600));
    EXPECT_EQ(slurp(target), "private");
    EXPECT_EQ(mode_of(target), 0600u);
    struct stat now {};
    ASSERT_EQ(::stat(target.c_str(), &now), 0);
    EXPECT_NE(now.st_ino, left.st_ino) << "the file another reader held open was reused";
    char buf[32] = {};
    const ssize_t got = ::pread(held, buf, sizeof buf, 0);
    EXPECT_EQ(std::string(buf, got > 0 ? static_cast<std::size_t>(got) : 0), "left behind")
        << "what was written reached a file someone else held open";
    ::close(held);

    // A link of ours at the temporary name is removed, not followed.
    const fs::path victim = dir.path() / "victim";
    spit(victim, "elsewhere");
    fs::create_symlink(victim, temp);
    ASSERT_TRUE(safe_file::write_atomic(target, "csv.tmp", "private too", false, 0600));
    EXPECT_EQ(slurp(target), "private too");
    EXPECT_EQ(slurp(victim), "elsewhere");

    auto other = plenk::testing::other_user();
    if (!other) GTEST_SKIP() << "no other user to act as";
    // Another user's file, or link, there: refused.
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "link" : "file");
        if (link) {
            fs::remove(temp);
            fs::create_symlink(victim, temp);
            ASSERT_EQ(::lchown(temp.c_str(), other->uid, other->gid), 0);
        } else {
            spit(temp, "planted");
            ASSERT_EQ(::chown(temp.c_str(), other->uid, other->gid), 0);
            ::chmod(temp.c_str(), 0666);
        }
        auto refused = safe_file::write_atomic(target, "csv.tmp", "secret", false, 0600);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text, "refusing to write " + temp.string() + ": it belongs to another user");
        EXPECT_EQ(slurp(target), "private too");
        EXPECT_EQ(slurp(victim), "elsewhere");
    }
}

// In a folder that everyone may write and that has the sticky bit, a link is followed only when it belongs to us or
// to the folder's owner (the kernel's rule for the links it follows): a link another user planted under the name of
// an output is refused, and the file it points to is left as it was. Elsewhere links are followed as before.
TEST(OtherUsers, ALinkPlantedInASharedFolderIsNotFollowed) {
    auto other = plenk::testing::other_user();
    if (!other) GTEST_SKIP() << "no other user to act as";
    plenk::testing::TempDir dir;
    const fs::path victim = dir.path() / "victim.pdf";
    spit(victim, "the owner's own file");
    struct Case {
        unsigned folder_mode;
        bool folder_ours;
        bool link_ours;
        bool followed;
    };
    const Case cases[] = {
        {01777, true, false, false},   // /tmp-like: another user's link
        {01777, true, true, true},     // our own link
        {01777, false, false, true},   // the folder's owner's link
        {00777, true, false, true},    // no sticky bit: the kernel follows it too
        {01775, true, false, true},    // not writable by everyone
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("folder {:o} ours {} link ours {}", c.folder_mode, c.folder_ours, c.link_ours));
        const fs::path shared = dir.path() / fmt::format("shared{}", n++);
        fs::create_directory(shared);
        ::chmod(shared.c_str(), c.folder_mode);
        if (!c.folder_ours) {
            ASSERT_EQ(::chown(shared.c_str(), other->uid, other->gid), 0);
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
            EXPECT_EQ(written.error().text, "refusing to follow " + out.string() +
                                                ": it is a symbolic link that another user made in the shared folder " +
                                                shared.string());
            EXPECT_TRUE(fs::is_symlink(out));
            // The takeoff file of a drawing there, and the drawing's lock, are refused the same way.
            auto saved = sidecar::save_to(out, TakeoffData{});
            EXPECT_FALSE(saved);
            EXPECT_FALSE(sidecar::lock_drawing(out, sidecar::LockMode::Exclusive));
        }
    }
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

}  // namespace
}  // namespace plenk
