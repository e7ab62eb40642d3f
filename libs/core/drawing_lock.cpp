#include "core/drawing_lock.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <string>

#include <fmt/format.h>

#include "core/io_error.hpp"

namespace plenk::sidecar {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kJournalHead = "plenk journal 1\n";
constexpr std::string_view kJournalEnd = "end\n";
constexpr std::size_t kMaxJournal = 64 * 1024;
constexpr std::string_view kPdfTemp = "pdf.tmp";
constexpr std::string_view kTakeoffTemp = "json.tmp";
constexpr std::string_view kJournalTemp = "journal.tmp";

std::unexpected<SidecarError> io(const safe_file::Error& e) {
    return std::unexpected(SidecarError::from_io(e.code, e.text));
}

std::unexpected<SidecarError> io(int err, std::string_view what, const fs::path& file) {
    return std::unexpected(SidecarError::from_io(std::error_code(err, std::system_category()),
                                                 fmt::format("cannot {} {}: {}", what, file.string(), io_error_text(err))));
}

fs::path beside(const fs::path& real_pdf, std::string_view suffix) {
    fs::path out = real_pdf;
    out.replace_filename("." + real_pdf.filename().string() + std::string(suffix));
    return out;
}

// Why a path without a file name names no drawing: the folder it names, or the system's reason.
int no_file_error(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno;
    return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
}

// The innermost notice made on this thread, if any.
thread_local LockWaitNotice* t_notice = nullptr;

bool flock_retry(int fd, int op) {
    while (::flock(fd, op) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

// Takes the lock of the drawing `pdf`, telling the thread's notice when it has to wait for another holder first.
bool flock_told(int fd, int op, const fs::path& pdf) {
    const LockWaitNotice* told = LockWaitNotice::current();
    if (told == nullptr) return flock_retry(fd, op);
    if (flock_retry(fd, op | LOCK_NB)) return true;
    if (errno != EWOULDBLOCK) return false;
    told->tell(true, pdf);
    bool ok = false;
    if (!told->may_give_up()) {
        ok = flock_retry(fd, op);
    } else {
        // Tried again and again, so that the waiting thread can be told to give up.
        for (auto pause = std::chrono::milliseconds(5);; pause = std::min(pause * 2, std::chrono::milliseconds(100))) {
            if (told->pause(pause)) {
                errno = ECANCELED;
                break;
            }
            if ((ok = flock_retry(fd, op | LOCK_NB))) break;
            if (errno != EWOULDBLOCK) break;
        }
    }
    const int err = errno;
    told->tell(false, pdf);
    errno = err;
    return ok;
}

// Tells the thread's notice, if any, of a file that was left alone.
void note(const std::string& message) {
    if (const LockWaitNotice* told = LockWaitNotice::current()) told->note(message);
}

// Why the file at `p` is not one to act on: a symbolic link, not a regular file, or a file of another user (named);
// none when it is this user's own regular file or nothing stands there.
std::optional<std::string> stranger(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) return std::string("it is a symbolic link, not a file");
    if (!S_ISREG(st.st_mode)) return std::string("it is not a regular file");
    if (st.st_uid != ::geteuid())
        return fmt::format("it belongs to another user ({})", safe_file::user_name(st.st_uid));
    return std::nullopt;
}

std::string left_alone(const fs::path& file, std::string_view why) {
    return fmt::format("{} was left alone: {}", file.string(), why);
}

// A writer that finds someone else's file at one of the drawing's names does not go on: it could neither use the
// file nor put its own in its place.
std::unexpected<SidecarError> in_the_way(const fs::path& pdf, const fs::path& file, std::string_view why) {
    return std::unexpected(SidecarError::from_io(std::make_error_code(std::errc::operation_not_permitted),
                                                 fmt::format("cannot lock {}: {} is in the way: {}", pdf.string(),
                                                             file.string(), why)));
}

// Whether the user `uid` may change the drawing whose status is `drawing` (its owner, a member of its group where
// the group may write it, or anyone where everyone may): such a user's lock file is a lock of the drawing's writers.
bool may_change(uid_t uid, const struct stat& drawing) {
    if (uid == drawing.st_uid || (drawing.st_mode & S_IWOTH) != 0) return true;
    if ((drawing.st_mode & S_IWGRP) == 0) return false;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return false;
    if (found->pw_gid == drawing.st_gid) return true;
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) return false;
    }
    groups.resize(static_cast<std::size_t>(count));
    return std::find(groups.begin(), groups.end(), drawing.st_gid) != groups.end();
}

bool entry_exists(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

struct Entry {
    std::string kind;  // "pdf" or "takeoff"
    std::uint64_t size = 0;
    fs::path target;
};

// Parses the journal: its entries when it is whole, nothing when it was cut short (no rename had begun then).
std::optional<std::vector<Entry>> parse_journal(std::string_view bytes) {
    if (bytes.size() > kMaxJournal || !bytes.starts_with(kJournalHead) || !bytes.ends_with(kJournalEnd))
        return std::nullopt;
    std::string_view rest(bytes);
    rest.remove_prefix(kJournalHead.size());
    rest.remove_suffix(kJournalEnd.size());
    std::vector<Entry> entries;
    // Each entry: "{kind} {size} {path length} {path}\n".
    auto number = [&rest](std::uint64_t& out) {
        auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), out);
        if (ec != std::errc{} || end == rest.data() + rest.size() || *end != ' ') return false;
        rest.remove_prefix(static_cast<std::size_t>(end - rest.data()) + 1);
        return true;
    };
    while (!rest.empty()) {
        Entry e;
        const auto space = rest.find(' ');
        if (space == std::string_view::npos) return std::nullopt;
        e.kind = std::string(rest.substr(0, space));
        rest.remove_prefix(space + 1);
        std::uint64_t length = 0;
        if (!number(e.size) || !number(length) || length + 1 > rest.size() || rest[length] != '\n')
            return std::nullopt;
        e.target = fs::path(std::string(rest.substr(0, length)));
        rest.remove_prefix(length + 1);
        if (e.kind != "pdf" && e.kind != "takeoff") return std::nullopt;
        entries.push_back(std::move(e));
    }
    return entries;
}

// Removes the temporary files of writers that died (a live writer holds its temporary file's lock): of the PDF, its
// takeoff file and the journal, and of the backup pair that the drawing's first page edit copies. Only files of this
// user are removed.
void remove_leftovers(const DrawingLock& lock) {
    safe_file::remove_stale(safe_file::temp_path(lock.real_pdf(), kPdfTemp));
    safe_file::remove_stale(temp_path(lock.takeoff()));
    safe_file::remove_stale(safe_file::temp_path(journal_path(lock.real_pdf()), kJournalTemp));
    const fs::path backup = backup_path(lock.pdf());
    safe_file::remove_stale(safe_file::temp_path(backup, kPdfTemp));
    safe_file::remove_stale(temp_path(sidecar_path(backup)));
}

// Under the exclusive lock: rolls a whole journal of this user forward (its staged files are complete and synced),
// drops a partial one, and removes the temporary files of writers that died. A journal that is not the user's own
// regular file is left alone: a writer is refused, a reader goes on without it. Only the drawing's own files are
// replaced, and only by staged files of this user: anything else at a staged name is left alone.
std::expected<void, SidecarError> recover_locked(const DrawingLock& lock) {
    const fs::path journal = journal_path(lock.real_pdf());
    if (auto why = stranger(journal)) {
        if (lock.mode() != LockMode::Shared) return in_the_way(lock.pdf(), journal, *why);
        note(left_alone(journal, *why));
        remove_leftovers(lock);
        return {};
    }
    if (entry_exists(journal)) {
        auto bytes = safe_file::read_own(journal, kMaxJournal);
        if (!bytes && bytes.error().code != std::errc::file_too_large) {
            // Changed under us since it was looked at: not ours to act on.
            if (lock.mode() != LockMode::Shared) return in_the_way(lock.pdf(), journal, bytes.error().text);
            note(left_alone(journal, bytes.error().text));
            remove_leftovers(lock);
            return {};
        }
        const auto entries = bytes && *bytes ? parse_journal(**bytes) : std::nullopt;
        for (const auto& e : entries.value_or(std::vector<Entry>{})) {
            // Only the two files of this drawing are ever renamed, whatever the journal says.
            const bool pdf = e.kind == "pdf";
            if (pdf ? e.target != lock.real_pdf() : e.target != lock.takeoff()) continue;
            const fs::path tmp = safe_file::temp_path(e.target, pdf ? kPdfTemp : kTakeoffTemp);
            struct stat st {};
            if (::lstat(tmp.c_str(), &st) != 0) continue;  // already in place
            if (auto why = stranger(tmp)) {
                // Not what this user staged: the staged file was put in place already, and someone else's file
                // has its name now.
                note(left_alone(tmp, *why));
                continue;
            }
            if (static_cast<std::uint64_t>(st.st_size) != e.size) continue;  // already in place
            if (::rename(tmp.c_str(), e.target.c_str()) != 0) return io(errno, "replace", e.target);
            if (auto r = safe_file::sync_folder(e.target); !r) return io(r.error());
        }
        if (::unlink(journal.c_str()) != 0 && errno != ENOENT) return io(errno, "remove", journal);
        if (auto r = safe_file::sync_folder(journal); !r) return io(r.error());
    }
    remove_leftovers(lock);
    return {};
}

}  // namespace

LockWaitNotice::LockWaitNotice(std::function<void(bool)> told, std::function<bool(std::chrono::milliseconds)> pause)
    : LockWaitNotice(Hooks{[told = std::move(told)](bool waiting, const fs::path&) { told(waiting); }, std::move(pause),
                           nullptr}) {}

LockWaitNotice::LockWaitNotice(Hooks hooks) : hooks_(std::move(hooks)), outer_(t_notice) { t_notice = this; }

LockWaitNotice::~LockWaitNotice() { t_notice = outer_; }

const LockWaitNotice* LockWaitNotice::current() { return t_notice; }

fs::path journal_path(const fs::path& real_pdf) { return beside(real_pdf, ".plenk.journal"); }

fs::path lock_path(const fs::path& real_pdf) { return beside(real_pdf, ".plenk.lock"); }

std::vector<fs::path> own_files(const fs::path& pdf) {
    const auto real = safe_file::resolve(pdf);
    const fs::path& at = real ? *real : pdf;
    return {pdf, sidecar_path(pdf), lock_path(at), journal_path(at)};
}

namespace {

// Whether `fd` is still the file at `path` (a lock file removed or replaced while we waited for it is not).
bool still_named(int fd, const fs::path& path) {
    struct stat held {};
    struct stat named {};
    return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

}  // namespace

DrawingLock::DrawingLock(DrawingLock&& other) noexcept
    : pdf_(std::move(other.pdf_)),
      real_pdf_(std::move(other.real_pdf_)),
      takeoff_(std::move(other.takeoff_)),
      fd_(std::exchange(other.fd_, -1)),
      mode_(other.mode_),
      made_(std::exchange(other.made_, false)),
      missing_(other.missing_),
      unused_(other.unused_) {}

DrawingLock::~DrawingLock() {
    if (fd_ < 0) return;
    if (made_ && (mode_ == LockMode::Output || missing_ || unused_)) {
        // Removed while still held, and only while the name still leads to the file this lock made: whoever opened
        // it meanwhile finds, once it has the lock, that the name no longer leads to its file, and starts again.
        // A journal left by a commit cut short keeps the file, as the next opener needs it.
        const fs::path file = lock_path(real_pdf_);
        if (!entry_exists(journal_path(real_pdf_)) && still_named(fd_, file)) ::unlink(file.c_str());
    }
    ::close(fd_);
}

std::expected<DrawingLock, SidecarError> lock_drawing(const fs::path& pdf, LockMode mode) {
    DrawingLock lock;
    lock.pdf_ = pdf;
    lock.mode_ = mode;
    // A path without a file name ("", "plans/") names no drawing: its lock file would be "..plenk.lock".
    if (pdf.empty())
        return std::unexpected(SidecarError::from_io(std::make_error_code(std::errc::no_such_file_or_directory),
                                                     "an empty path names no drawing"));
    if (pdf.filename().empty()) return io(no_file_error(pdf), "lock", pdf);
    auto real = safe_file::resolve(pdf);
    if (!real) return io(real.error());
    if (real->filename().empty()) return io(no_file_error(*real), "lock", pdf);
    lock.real_pdf_ = std::move(*real);
    auto takeoff = safe_file::resolve(sidecar_path(pdf));
    if (!takeoff) return io(takeoff.error());
    lock.takeoff_ = std::move(*takeoff);

    const fs::path file = lock_path(lock.real_pdf_);
    const fs::path journal_file = journal_path(lock.real_pdf_);
    const bool writer = mode != LockMode::Shared;
    // `flock` needs no more than reading: whoever can open the lock file can hold it and make the drawing's owner
    // wait. It is no more open than the drawing (read and write bits only), private for a drawing not there yet.
    struct stat drawing {};
    const bool there = ::stat(lock.real_pdf_.c_str(), &drawing) == 0;
    lock.missing_ = !there && errno == ENOENT;
    const unsigned lock_mode = there ? drawing.st_mode & 0666u : 0600u;
    // Someone else's journal: a reader goes on as if there were none.
    if (auto why = stranger(journal_file); why && !writer) note(left_alone(journal_file, *why));
    for (;;) {
        // A writer stops at someone else's journal before it makes anything.
        const auto journal_why = stranger(journal_file);
        if (journal_why && writer) return in_the_way(pdf, journal_file, *journal_why);
        // Readers leave no file behind: they use the lock file that the first writer of the drawing made (unless
        // there is an interrupted commit to finish).
        const bool journal = !journal_why && entry_exists(journal_file);
        const bool create = writer || journal;
        constexpr int kFlags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
        int fd = -1;
        bool made = false;
        if (create) {
            // Made here or found: only a file this lock made is ever removed by it.
            fd = ::open(file.c_str(), kFlags | O_CREAT | O_EXCL, lock_mode);
            made = fd >= 0;
            if (fd < 0 && errno == EEXIST) fd = ::open(file.c_str(), kFlags);
        } else {
            fd = ::open(file.c_str(), kFlags);
        }
        // Locking needs reading only (a lock file of a colleague's, made without write access for us).
        if (fd < 0 && (mode == LockMode::Shared || errno == EACCES))
            fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) {
            const int err = errno;
            if (err == ELOOP) {
                // A link at the lock file's name is never followed.
                constexpr std::string_view why = "it is a symbolic link, not a file";
                if (writer) return in_the_way(pdf, file, why);
                note(left_alone(file, why));
                return lock;
            }
            if (mode == LockMode::Shared) return lock;  // a folder we may not write: nobody can edit it through us
            return io(err, "lock", pdf);
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return io(EINVAL, "lock", pdf);
        }
        // Another user's lock file is a lock of the drawing's writers only when that user may change the drawing
        // (a colleague in a team folder); anyone else's, checked before it is waited for, is not ours to use: they
        // could hold it for ever.
        if (st.st_uid != ::geteuid() && !(there && may_change(st.st_uid, drawing))) {
            ::close(fd);
            const std::string why = fmt::format("it belongs to another user ({}){}", safe_file::user_name(st.st_uid),
                                                there ? ", who may not change the drawing" : "");
            if (writer) return in_the_way(pdf, file, why);
            note(left_alone(file, why));
            return lock;
        }
        // One made more open before (by an earlier version, or beside a drawing made private since) is narrowed.
        if (st.st_uid == ::geteuid() && (st.st_mode & 0777u & ~lock_mode) != 0)
            (void)::fchmod(fd, st.st_mode & 07777u & ~(0777u & ~lock_mode));
        if (!flock_told(fd, writer ? LOCK_EX : LOCK_SH, pdf)) {
            const int err = errno;
            ::close(fd);
            return io(err, "lock", pdf);
        }
        // The writer of a new output removes the lock file it made when done; one who waited for it holds a lock
        // on a file nobody else will find, and must take the lock again on whatever the name leads to now.
        if (!still_named(fd, file)) {
            ::close(fd);
            continue;
        }
        lock.fd_ = fd;
        lock.made_ = made;
        break;
    }
    if (writer) {
        if (auto r = recover_locked(lock); !r) return std::unexpected(r.error());
    } else if (!stranger(journal_file) && entry_exists(journal_file)) {
        // An interrupted commit: finish it under the exclusive lock, then share again.
        if (!flock_told(lock.fd_, LOCK_EX, pdf)) return io(errno, "lock", pdf);
        auto r = recover_locked(lock);
        if (!flock_retry(lock.fd_, LOCK_SH)) return io(errno, "lock", pdf);
        if (!r) return std::unexpected(r.error());
    } else {
        // No writer of the drawing runs while we share its lock.
        remove_leftovers(lock);
    }
    return lock;
}

std::expected<std::vector<std::optional<DrawingLock>>, SidecarError> lock_drawings(
    const std::vector<std::pair<fs::path, LockMode>>& drawings) {
    // The lock file of each drawing decides its identity and the order: the folder it lies in, as the system
    // resolves the path (so "a/../b.pdf" is not taken for "b.pdf" when there is no folder a), and its name. A
    // folder that can't be reached keeps the path as written; locking there fails on its own.
    std::map<safe_file::FileId, std::pair<std::size_t, LockMode>> order;
    for (std::size_t i = 0; i < drawings.size(); ++i) {
        auto real = safe_file::resolve(drawings[i].first);
        if (!real) return io(real.error());
        std::error_code ec;
        safe_file::FileId key{0, 0, fs::absolute(*real, ec).string()};
        fs::path folder = real->parent_path();
        struct stat st {};
        if (::stat(folder.empty() ? "." : folder.c_str(), &st) == 0)
            key = {st.st_dev, st.st_ino, real->filename().string()};
        auto [it, fresh] = order.try_emplace(key, i, drawings[i].second);
        // The strongest mode wins; a drawing also asked for as an existing drawing keeps its lock file.
        LockMode& held = it->second.second;
        if (!fresh && drawings[i].second != LockMode::Shared)
            held = held == LockMode::Shared || drawings[i].second == LockMode::Exclusive ? drawings[i].second : held;
    }
    std::vector<std::optional<DrawingLock>> out(drawings.size());
    for (const auto& [key, slot] : order) {
        auto lock = lock_drawing(drawings[slot.first].first, slot.second);
        if (!lock) return std::unexpected(lock.error());
        out[slot.first].emplace(std::move(*lock));
    }
    return out;
}

std::expected<void, SidecarError> recover(const fs::path& pdf) {
    auto real = safe_file::resolve(pdf);
    if (!real || !entry_exists(journal_path(*real))) return {};
    // Someone else's journal is nothing of ours to finish.
    if (auto why = stranger(journal_path(*real))) {
        note(left_alone(journal_path(*real), *why));
        return {};
    }
    auto lock = lock_drawing(pdf, LockMode::Exclusive);
    if (!lock) return std::unexpected(lock.error());
    return {};
}

std::expected<void, SidecarError> commit_pair(const DrawingLock& lock, safe_file::AtomicFile* pdf,
                                              safe_file::AtomicFile* takeoff) {
    const fs::path journal = journal_path(lock.real_pdf());
    std::string text(kJournalHead);
    for (auto [kind, file] : {std::pair{"pdf", pdf}, std::pair{"takeoff", takeoff}}) {
        if (file == nullptr) continue;
        const std::string target = file->target().string();
        text += fmt::format("{} {} {} {}\n", kind, file->size(), target.size(), target);
    }
    text += kJournalEnd;
    // The journal itself is replaced atomically and synced with its folder: it is there whole or not at all.
    // It names the drawing's files, so it is no more open than they are: the drawing, and the staged files, which
    // took their privacy from the drawing they come from (all there is of a new output's drawing).
    unsigned like = safe_file::mode_of(lock.real_pdf());
    for (auto* file : {pdf, takeoff}) {
        struct stat st {};
        if (file != nullptr && ::fstat(file->fd(), &st) == 0) like &= static_cast<unsigned>(st.st_mode) | ~0666u;
    }
    if (auto r = safe_file::write_atomic(journal, kJournalTemp, text, true, like); !r) return io(r.error());
    safe_file::stop_point("journal-written");
    if (pdf != nullptr) {
        if (auto r = pdf->install(); !r) {
            // Nothing was replaced: the old pair stands.
            ::unlink(journal.c_str());
            return io(r.error());
        }
        safe_file::stop_point("pdf-installed");
    }
    if (takeoff != nullptr) {
        if (auto r = takeoff->install(); !r) {
            // The journal stays, so the next opener finishes the change.
            takeoff->keep();
            return io(r.error());
        }
        safe_file::stop_point("takeoff-installed");
    }
    // The renames reach the disk with their folders (one sync for a folder holding both).
    std::vector<fs::path> folders;
    for (auto* file : {pdf, takeoff}) {
        if (file == nullptr || std::find(folders.begin(), folders.end(), file->target().parent_path()) != folders.end())
            continue;
        folders.push_back(file->target().parent_path());
        if (auto r = safe_file::sync_folder(file->target()); !r) return io(r.error());
    }
    if (::unlink(journal.c_str()) != 0) return io(errno, "remove", journal);
    if (auto r = safe_file::sync_folder(journal); !r) return io(r.error());
    return {};
}

}  // namespace plenk::sidecar
