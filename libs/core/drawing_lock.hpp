// One writer per drawing: an advisory lock on a PDF and its takeoff file together, and the two-file commit that
// replaces both as one change. Whoever changes a drawing's PDF or takeoff file (page tools, takeoff saves, outputs
// written over a drawing) holds the exclusive lock for the whole read-edit-write; readers hold the shared lock so
// that they never see the PDF of one edit with the takeoff of another.
//
// Beside the PDF (symbolic links followed) live the lock file ".{pdf name}.plenk.lock" and, only while a commit is
// under way or after one was cut short, the journal ".{pdf name}.plenk.journal". Taking the lock (and `recover`)
// finishes an interrupted commit: after a crash at any instant the next opener finds the old pair or the new pair.
// The lock file of a drawing that is edited in place stays; one made only to write a new output is removed again.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/safe_file.hpp"
#include "core/sidecar.hpp"

namespace plenk::sidecar {

// Shared: readers. Exclusive: a writer of a drawing. Output: a writer of a drawing it makes (export, extract, merge
// and split outputs): exclusive as well, but a lock file it had to make is removed when the lock is let go, so that
// an output leaves nothing behind but itself (and nothing at all when it fails).
enum class LockMode { Shared, Exclusive, Output };

// The lock file also holds the record of the temporary files that the writer holding the lock makes (see
// `safe_file::TempRecord`): each is noted (its name, device, inode and time of birth) before anything is written
// into it, and a line goes with its file: once the file is gone (put in place, or removed as what a writer that
// died left), whoever holds the lock next drops it. Only the user's own lines count: the record is read and written
// only in a lock file of the user's that nobody else may write (`record_is_ours`); whoever else may write the lock
// file (a colleague, in a team folder) may write anything into it. The record only says where to look: a file is
// removed only when it is provably one that a writer of ours made for this drawing and left: at a name that only our
// writers give (`safe_file::is_temp_name`) to one of the drawing's temporary files, this user's, the very file
// noted, held by no live writer (`safe_file::remove_left`), and named by no journal that stands beside the drawing
// or its backup, whoever's the journal is and whatever is done with it (the change it records may still be
// finished from it). A file at any other name is never removed.
class DrawingLock final : public safe_file::TempRecord {
public:
    DrawingLock(DrawingLock&& other) noexcept;
    DrawingLock& operator=(DrawingLock&&) = delete;
    DrawingLock(const DrawingLock&) = delete;
    DrawingLock& operator=(const DrawingLock&) = delete;
    ~DrawingLock();

    // The PDF as it was named, the PDF and its takeoff file with symbolic links followed.
    const std::filesystem::path& pdf() const { return pdf_; }
    const std::filesystem::path& real_pdf() const { return real_pdf_; }
    const std::filesystem::path& takeoff() const { return takeoff_; }
    // False for a shared lock that was not taken: no writer has made the drawing's lock file yet (readers never
    // create it), or the folder allows none (read-only media).
    bool held() const { return fd_ >= 0; }
    LockMode mode() const { return mode_; }
    // Nothing was changed under this lock (the writer failed before its change went in, the path named no
    // drawing): a lock file that it made is removed when it is let go, as an output's is.
    void unused() { unused_ = true; }

    bool note(const std::string& name, int fd) const override;
    // The files kept beside the drawing (its takeoff file, its backup, the staged PDF) are written where the lock
    // reached them: the takeoff file where its name led then, the others in the drawing's folder, where the drawing
    // is found there by its own name.
    std::optional<std::pair<safe_file::Folder, std::string>> place_of(const std::filesystem::path& target) const override;
    bool drawing_status(struct ::stat& st, struct ::stat* folder = nullptr) const override;
    // Whether the record can note this writer's files: a writer's lock whose record is the user's own.
    bool notes() const override;
    // A file that the record names.
    struct Noted {
        std::string name;
        safe_file::Made made;
    };
    // Whether the record is the user's own: the lock file is a regular file of this user's that nobody else may
    // write (no write bit for its group or for everyone; a lock file of the user's that others may write is made
    // afresh when it is locked, as they may hold it open). Nothing is read from or written into any other.
    bool record_is_ours() const;
    // What the record names, when it is the user's own (lines an older version wrote, which name no file, are
    // passed over); nothing otherwise.
    std::vector<Noted> noted() const;
    // Makes the record hold these lines only, when it is the user's own: the lines of files that are gone are
    // dropped so, while no writer of ours is at work on the drawing.
    void keep_noted(const std::vector<Noted>& kept) const;

    // The takeoff file as the holder read it through this lock (sidecar::read_takeoff), or that there was none: the
    // commit of a page edit puts its takeoff file in only while that is what stands at its name (see
    // safe_file::AtomicFile::expect). None where it was not read through this lock.
    const std::optional<safe_file::Standing>& takeoff_read() const { return takeoff_read_; }
    void set_takeoff_read(safe_file::Standing read) const { takeoff_read_ = std::move(read); }

    const safe_file::Folder& folder() const { return folder_; }
    const std::string& name() const { return name_; }
    const safe_file::Folder& takeoff_folder() const { return takeoff_folder_; }
    const std::string& takeoff_name() const { return takeoff_name_; }

private:
    friend std::expected<DrawingLock, SidecarError> lock_drawing(const std::filesystem::path&, LockMode);
    DrawingLock() = default;

    std::filesystem::path pdf_;
    std::filesystem::path real_pdf_;
    std::filesystem::path takeoff_;
    // The folders of the PDF and of its takeoff file as reached when locked, and their names there: the lock file,
    // the journal and every rename of a commit are done in them (none when a reader reached the drawing through a
    // link of someone else's, which nothing is written through).
    safe_file::Folder folder_;
    std::string name_;
    safe_file::Folder takeoff_folder_;
    std::string takeoff_name_;
    int fd_ = -1;
    LockMode mode_ = LockMode::Shared;
    bool made_ = false;     // this lock made the lock file (removed on release in Output mode)
    bool missing_ = false;  // the drawing was not there when locked (its lock file made here is removed too)
    bool unused_ = false;   // nothing was changed under it (its lock file made here is removed too)
    // Taken on a thread that holds the drawing's lock already (a reader that reads the takeoff again): that lock
    // covers this one, which takes none of its own, finishes nothing and removes nothing.
    bool nested_ = false;
    // What its holder read of the drawing through it, which no other holder shares.
    mutable std::optional<safe_file::Standing> takeoff_read_;
};

// Waits for and takes the drawing's lock, then finishes an interrupted commit and removes temporary files left by
// writers that died. An exclusive lock that cannot be taken is an error; a shared one is then not held.
//
// The drawing is reached as `safe_file::locate` reaches it: a writer never goes through a symbolic link that another
// user made (it is refused, naming the link and its owner); a reader may, and then takes no lock and writes nothing.
// Nor does a writer go through a link of the user's own that someone else may have moved where it stands; a reader
// does, and locks the drawing it leads to.
// Files at the drawing's names are acted on only when they are regular files of this user or of someone who may
// change the drawing (`safe_file::not_the_drawings`): a journal is replayed only then, only into the drawing's own
// files, and only from staged files of the journal's owner. Anything else at the journal's or the lock file's name
// (a stranger's file, a link, a folder, a FIFO, a device) is left as it is: a reader goes on without it (telling
// the thread's notice), a writer is refused with a text that says what is in the way and whose it is. A journal of
// a colleague that can't be finished here (a sticky folder lets only its owner rename their files) refuses writers
// and is told to readers; `check_in_step` then keeps the takeoff from being read as the PDF's. A writer's lock file
// of a drawing that is not there (a mistyped name, an output whose writer died) is removed again.
//
// The lock file and the journal are as open as the drawing, of its group (the lock file's record the user's alone to
// write: read bits only, and the owner's write bit), whatever the file-creation mask of the one who made them: a lock
// file of the user's made narrower or wider than that is set so.
//
// No thread waits for a lock it holds: a thread that holds the drawing's lock already (a reader that reads the
// takeoff again under its own lock) is covered by that one, and asks for no other; a writer asked for on a thread
// that holds only the shared lock fails at once instead of waiting for itself.
std::expected<DrawingLock, SidecarError> lock_drawing(const std::filesystem::path& pdf, LockMode mode);

// While one lives, `lock_drawing` on the thread that made it tells `told(true)` when the lock it asks for is held by
// another program and it starts to wait, and `told(false)` once it has the lock (or gave up). Threads that must
// show that they wait (the window's saves) make one; on other threads nothing changes.
//
// With `pause`, the wait can be given up: the lock is tried again every few milliseconds, `pause(d)` waiting up to d
// in between; when it returns true, `lock_drawing` stops waiting and fails (the thread's owner is letting it go).
//
// A program that says more (the command line) gives `Hooks`: `told` also names the drawing waited for (as it was
// named to `lock_drawing`), and `note` hears of the files found at the drawing's names that were left alone
// ("… was left alone: it belongs to another user (name)"), where a reader goes on without them.
class LockWaitNotice {
public:
    struct Hooks {
        std::function<void(bool waiting, const std::filesystem::path& pdf)> told;
        std::function<bool(std::chrono::milliseconds)> pause;
        std::function<void(const std::string& message)> note;
    };

    explicit LockWaitNotice(std::function<void(bool waiting)> told,
                            std::function<bool(std::chrono::milliseconds)> pause = nullptr);
    explicit LockWaitNotice(Hooks hooks);
    LockWaitNotice(const LockWaitNotice&) = delete;
    LockWaitNotice& operator=(const LockWaitNotice&) = delete;
    ~LockWaitNotice();

    // The innermost notice of the calling thread; none when it made none.
    static const LockWaitNotice* current();
    void tell(bool waiting, const std::filesystem::path& pdf) const {
        if (hooks_.told) hooks_.told(waiting, pdf);
    }
    void note(const std::string& message) const {
        if (hooks_.note) hooks_.note(message);
    }
    bool may_give_up() const { return static_cast<bool>(hooks_.pause); }
    // Waits up to `d`; true when the wait for the lock is to be given up.
    bool pause(std::chrono::milliseconds d) const { return hooks_.pause(d); }

private:
    Hooks hooks_;
    LockWaitNotice* outer_;
};

// Tells the calling thread's notice, if any, of a file found at one of a drawing's names and left alone.
void tell(const std::string& message);

// Where a drawing was reached: the folders of its PDF and of its takeoff file (device and inode), as a lock of it
// reached them.
struct DrawingPlace {
    std::uint64_t pdf_device = 0;
    std::uint64_t pdf_folder = 0;
    std::uint64_t takeoff_device = 0;
    std::uint64_t takeoff_folder = 0;
    friend bool operator==(const DrawingPlace&, const DrawingPlace&) = default;
};

// The place a lock reached; none when it holds no folder (a reader that went through a link of someone else's).
std::optional<DrawingPlace> place_of(const DrawingLock& lock);
// The place the path `pdf` leads to now, as a reader's lock would reach it; none where it would hold no folder.
std::optional<DrawingPlace> place_of(const std::filesystem::path& pdf);

// A program that keeps a drawing open (`plenk mcp`) holds it by the folders it was opened in. While one lives,
// `lock_drawing` of the drawing `pdf` (spelled as here) on the thread that made it fails when the path leads to
// other folders than `place` (a folder of the path moved, or swapped for a link or another folder): nothing of
// another drawing that the name leads to meanwhile is read, and nothing is written there. The error names the
// path.
class HeldAt {
public:
    HeldAt(std::filesystem::path pdf, DrawingPlace place);
    HeldAt(const HeldAt&) = delete;
    HeldAt& operator=(const HeldAt&) = delete;
    ~HeldAt();

    const std::filesystem::path& pdf() const { return pdf_; }
    const DrawingPlace& place() const { return place_; }
    const HeldAt* outer() const { return outer_; }

private:
    std::filesystem::path pdf_;
    DrawingPlace place_;
    HeldAt* outer_;
};

// Several drawings' locks, taken in one fixed order (so two processes never wait for each other) and each file once:
// a drawing named twice, or by two spellings, gets the strongest mode asked for it. Returned in the order asked,
// with an empty slot for a repeat: the first slot is always filled.
std::expected<std::vector<std::optional<DrawingLock>>, SidecarError> lock_drawings(
    const std::vector<std::pair<std::filesystem::path, LockMode>>& drawings);

// For openers that keep no lock (the desktop program opening a tab): finishes an interrupted commit of the drawing,
// if there is one, under the exclusive lock. Cheap when there is nothing to do.
std::expected<void, SidecarError> recover(const std::filesystem::path& pdf);

// Fails when a commit of the drawing was cut short after its PDF went in and before its takeoff file did, and the
// journal that says so is still there (it could not be finished: see `lock_drawing`): the takeoff file on disk
// then describes pages the PDF no longer has. So it does where the journal of one who may change the drawing can't
// be read here: whether the two are in step can't be told. The text names the takeoff file, the drawing and the
// journal's owner, and who can finish the change.
std::expected<void, SidecarError> check_in_step(const std::filesystem::path& pdf);

// Installs a staged PDF and a staged takeoff file (either may be absent) of the locked drawing as one change: a
// journal naming both is synced before the first rename and removed after the last. The change is made whole or not
// at all: before anything is replaced, each file must be one this user may replace in its folder
// (`safe_file::may_replace`); where the takeoff file still can't go in, the PDF replaced is put back and the reason
// is told. A journal stays only where the program dies on the way (or where the file system can't put the PDF back).
std::expected<void, SidecarError> commit_pair(const DrawingLock& lock, safe_file::AtomicFile* pdf,
                                              safe_file::AtomicFile* takeoff);

// Whether this user may replace both files of the locked drawing, its PDF and its takeoff file, where the lock
// reached them (`safe_file::may_replace`): asked by every page edit before it writes anything.
std::expected<void, SidecarError> may_replace_pair(const DrawingLock& lock);

// The path of the drawing's journal and lock file (for tests and clean-up tools).
std::filesystem::path journal_path(const std::filesystem::path& real_pdf);
std::filesystem::path lock_path(const std::filesystem::path& real_pdf);

// A drawing's own files, which no output may replace: the PDF as named, its takeoff file, its lock file and its
// journal (beside the PDF with links followed), for `safe_file::check_outputs`.
std::vector<std::filesystem::path> own_files(const std::filesystem::path& pdf);

}  // namespace plenk::sidecar
