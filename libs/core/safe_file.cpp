#include "core/safe_file.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/io_error.hpp"

namespace plenk::safe_file {

namespace fs = std::filesystem;

namespace {

std::error_code os(int err) { return {err, std::system_category()}; }

std::unexpected<Error> fail(int err, std::string_view what, const fs::path& file) {
    return std::unexpected(Error{os(err), fmt::format("cannot {} {}: {}", what, file.string(), io_error_text(err))});
}

std::unexpected<Error> not_regular(const fs::path& file) {
    return std::unexpected(Error{os(EINVAL), fmt::format("{} is not a regular file", file.string())});
}

bool same_inode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Opens the temporary file and takes its exclusive lock. It is made afresh (O_EXCL) with `mode`, so no other user
// ever sees it more open than the file it becomes. One already there is another writer's: its lock is waited for,
// and once it is ours the file is left by a writer that died (or by a failed write) and is removed; then the name
// is made again. One that belongs to another user is refused: whoever planted it could read what is written into
// it, and would own the file it became. Another writer may have renamed the file we opened over its target, or a
// clean-up removed it, while we waited for the lock; then the path is opened again, so that the file we write is
// always the one the path names.
std::expected<int, Error> open_locked(const fs::path& tmp, unsigned mode) {
    for (;;) {
        constexpr int kFlags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
        int fd = ::open(tmp.c_str(), kFlags | O_CREAT | O_EXCL, mode & 0777);
        const bool made = fd >= 0;
        if (!made && errno == EEXIST) {
            fd = ::open(tmp.c_str(), kFlags);
            if (fd < 0 && errno == ENOENT) continue;  // removed meanwhile
            // A link standing under the name is never followed: one of ours (left by anything) is removed, one
            // of another user refused.
            struct stat link {};
            if (fd < 0 && errno == ELOOP && ::lstat(tmp.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
                if (link.st_uid != ::geteuid())
                    return std::unexpected(Error{
                        os(EPERM), fmt::format("refusing to write {}: it belongs to another user", tmp.string())});
                ::unlink(tmp.c_str());
                continue;
            }
        }
        if (fd < 0) return fail(errno, "create", tmp);
        pause_point("temp-created");
        struct stat held {};
        if (::fstat(fd, &held) != 0) {
            const int err = errno;
            ::close(fd);
            return fail(err, "create", tmp);
        }
        if (!S_ISREG(held.st_mode)) {
            ::close(fd);
            return not_regular(tmp);
        }
        if (!made && held.st_uid != ::geteuid()) {
            ::close(fd);
            return std::unexpected(Error{os(EPERM),
                                         fmt::format("refusing to write {}: it belongs to another user", tmp.string())});
        }
        while (::flock(fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                const int err = errno;
                ::close(fd);
                return fail(err, "lock", tmp);
            }
        }
        struct stat named {};
        const bool current = ::lstat(tmp.c_str(), &named) == 0 && same_inode(named, held);
        if (current && made) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            return fd;
        }
        // A leftover, now ours to remove (the lock keeps every other writer off it), or a file no longer named.
        if (current) ::unlink(tmp.c_str());
        ::close(fd);
    }
}

// The kernel's rule for links in shared folders (protected_symlinks), which following links ourselves bypasses: in
// a folder that everyone may write and that has the sticky bit (/tmp, a shared project folder), a link is followed
// only when it belongs to us or to the folder's owner; anyone else may have planted it under a name we write. The
// folder when the link at `link` (whose status is `st`) is not to be followed; none when it may be.
std::optional<fs::path> planted_link(const fs::path& link, const struct stat& st) {
    fs::path dir = link.parent_path();
    if (dir.empty()) dir = ".";
    struct stat folder {};
    if (::stat(dir.c_str(), &folder) != 0) return dir;  // can't be told: not followed
    const bool shared = (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
    if (!shared || st.st_uid == ::geteuid() || st.st_uid == folder.st_uid) return std::nullopt;
    return dir;
}

// As many links as the system follows on one path before it gives up (ELOOP).
constexpr int kMostLinks = 40;

std::unexpected<Error> planted_link_refused(const fs::path& link, const fs::path& folder) {
    return std::unexpected(Error{os(EACCES),
                                 fmt::format("refusing to follow {}: it is a symbolic link that another user made in "
                                             "the shared folder {}",
                                             link.string(), folder.string()),
                                 true});
}

std::expected<fs::path, Error> link_target(const fs::path& link) {
    std::string text(4096, '\0');
    const ssize_t n = ::readlink(link.c_str(), text.data(), text.size());
    if (n < 0) return fail(errno, "follow", link);
    text.resize(static_cast<std::size_t>(n));
    return fs::path(text);
}

// Walks the folders of `path` (all but its last name) as the system does when it opens the path, following each
// symbolic link met on the way under the rule of `planted_link`: a link that another user planted in a shared
// folder as the name of a folder leads a write anywhere, as one at the last name would. Past a name that is not
// there nothing is a link (the system's own walk fails there); `hops` counts the links followed.
std::expected<void, Error> check_folders(const fs::path& path, int& hops) {
    const fs::path folders = path.parent_path();
    std::deque<fs::path> todo(folders.begin(), folders.end());
    fs::path at;  // the folder reached so far, links replaced by what they lead to
    while (!todo.empty()) {
        const fs::path part = std::move(todo.front());
        todo.pop_front();
        if (part.empty() || part == ".") continue;
        if (part.has_root_directory()) {
            at = part;
            continue;
        }
        fs::path next = at.empty() ? part : at / part;
        struct stat st {};
        if (part != ".." && ::lstat(next.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            if (++hops > kMostLinks) return fail(ELOOP, "follow", path);
            if (auto shared = planted_link(next, st)) return planted_link_refused(next, *shared);
            auto target = link_target(next);
            if (!target) return std::unexpected(target.error());
            // What the link leads to takes its place: from the root, or from the folder holding the link.
            todo.insert(todo.begin(), target->begin(), target->end());
            continue;
        }
        at = std::move(next);
    }
    return {};
}

}  // namespace

fs::path temp_path(const fs::path& target, std::string_view extension) {
    std::string name = target.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) {
        name += '.';
        name += extension;
    } else {
        name = name.substr(0, dot + 1);
        name += extension;
    }
    fs::path out = target;
    out.replace_filename(name);
    return out;
}

std::expected<fs::path, Error> resolve(const fs::path& path) {
    fs::path p = path;
    int hops = 0;
    for (;;) {
        // The folders on the way are links followed by the system, so the same rule is kept for each of them.
        if (auto r = check_folders(p, hops); !r) return std::unexpected(r.error());
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
        if (++hops > kMostLinks) return fail(ELOOP, "follow", path);
        if (auto shared = planted_link(p, st)) return planted_link_refused(p, *shared);
        auto next = link_target(p);
        if (!next) return std::unexpected(next.error());
        p = next->is_absolute() ? *next : p.parent_path() / *next;
    }
}

std::expected<void, Error> check_links(const fs::path& path) {
    int hops = 0;
    return check_folders(path / "", hops);
}

bool same_file(const fs::path& a, const fs::path& b) {
    struct stat sa {};
    struct stat sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && same_inode(sa, sb);
}

std::expected<FileId, Error> file_id(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return FileId{st.st_dev, st.st_ino, {}};
    if (errno != ENOENT) return fail(errno, "write", path);
    // Not there: the folder the (link-resolved) name lands in, which must exist for the file to be made.
    auto real = resolve(path);
    if (!real) return std::unexpected(real.error());
    fs::path folder = real->parent_path();
    if (folder.empty()) folder = ".";
    if (::stat(folder.c_str(), &st) != 0) return fail(errno, "write", path);
    if (!S_ISDIR(st.st_mode)) return fail(ENOTDIR, "write", path);
    return FileId{st.st_dev, st.st_ino, real->filename().string()};
}

std::expected<void, std::string> check_outputs(const std::vector<fs::path>& outputs,
                                               const std::vector<fs::path>& inputs) {
    std::vector<std::pair<FileId, const fs::path*>> written;
    for (const auto& out : outputs) {
        // A path the system can't resolve (through a missing folder) names no file, so it can't be an input; its
        // writer reports why it can't be made.
        auto id = file_id(out);
        if (!id) continue;
        // Two outputs that are one file would be written over each other (and the second writer would wait for
        // the first one's temporary file for ever).
        for (const auto& [other, path] : written)
            if (other == *id)
                return std::unexpected(fmt::format("refusing to write {}: it is the same file as {}, also written",
                                                   out.string(), path->string()));
        written.emplace_back(*id, &out);
        struct stat st {};
        if (id->name.empty() && ::stat(out.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            return std::unexpected(fmt::format("refusing to write {}: it is not a regular file", out.string()));
        for (const auto& in : inputs) {
            auto input = file_id(in);
            if (input && *input == *id)
                return std::unexpected(
                    fmt::format("refusing to write {}: it is the same file as {}", out.string(), in.string()));
        }
    }
    return {};
}

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return kAnyMode;
    return static_cast<unsigned>(st.st_mode) & 07777u;
}

std::expected<AtomicFile, Error> AtomicFile::open(const fs::path& target, std::string_view temp_extension,
                                                  unsigned like) {
    auto real = resolve(target);
    if (!real) return std::unexpected(real.error());
    struct stat st {};
    // A link that leads nowhere is not followed to make a file where it points: a link unpacked with a set of
    // drawings could point anywhere, and what the user meant to stand there is not known.
    if (*real != target && ::lstat(real->c_str(), &st) != 0 && errno == ENOENT)
        return std::unexpected(Error{os(ENOENT),
                                     fmt::format("refusing to write {}: it is a symbolic link to {}, which does not exist",
                                                 target.string(), real->string()),
                                     true});
    const bool replaces = ::stat(real->c_str(), &st) == 0;
    if (replaces && !S_ISREG(st.st_mode)) {
        auto refused = S_ISDIR(st.st_mode) ? fail(EISDIR, "write", target) : not_regular(target);
        refused.error().target = true;
        return refused;
    }
    fs::path tmp = temp_path(*real, temp_extension);
    // Made with its final mode: that of the file it replaces, or read and write for everyone less the file-creation
    // mask; either way without the read and write bits that `like` lacks.
    const unsigned narrowed = 07777u & ~(kAnyMode & ~like);
    const unsigned mode = (replaces ? static_cast<unsigned>(st.st_mode) & 07777u : kAnyMode) & narrowed;
    auto fd = open_locked(tmp, mode);
    if (!fd) return std::unexpected(fd.error());
    AtomicFile file(std::move(*real), std::move(tmp), *fd);
    // The mask may have taken more than the file it replaces lacks: the new file keeps that file's mode.
    if (replaces && ::fchmod(file.fd_, mode) != 0) return fail(errno, "write", file.temp_);
    return file;
}

std::expected<AtomicFile, Error> AtomicFile::open_own(const fs::path& target, std::string_view temp_extension) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        auto refused = fail(EISDIR, "write", target);
        refused.error().target = true;
        return refused;
    }
    fs::path tmp = temp_path(target, temp_extension);
    auto fd = open_locked(tmp, 0600);
    if (!fd) return std::unexpected(fd.error());
    return AtomicFile(target, std::move(tmp), *fd);
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      fd_(std::exchange(other.fd_, -1)),
      written_(other.written_),
      staged_(other.staged_) {}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() {
    if (fd_ < 0) return;
    // The lock is still ours, so the name still belongs to this file.
    ::unlink(temp_.c_str());
    ::close(fd_);
    fd_ = -1;
}

std::expected<void, Error> AtomicFile::write(std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd_, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errno, "write", temp_);
        if (n == 0)
            return std::unexpected(Error{os(EIO), fmt::format("cannot write {}: failed to write whole buffer", temp_.string())});
        p += n;
        left -= static_cast<std::size_t>(n);
        written_ += static_cast<std::uint64_t>(n);
    }
    return {};
}

std::expected<void, Error> AtomicFile::sync() {
    if (::fdatasync(fd_) != 0) return fail(errno, "sync", temp_);
    return {};
}

std::expected<void, Error> AtomicFile::commit(bool durable) {
    struct stat st {};
    if (durable || ::stat(target_.c_str(), &st) == 0) {
        if (auto r = sync(); !r) return r;
    }
    if (::rename(temp_.c_str(), target_.c_str()) != 0) return fail(errno, "replace", target_);
    ::close(fd_);
    fd_ = -1;
    return sync_folder(target_);
}

std::expected<void, Error> AtomicFile::stage() {
    if (auto r = sync(); !r) return r;
    staged_ = true;
    return {};
}

void AtomicFile::keep() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
}

std::expected<void, Error> AtomicFile::install() {
    if (::rename(temp_.c_str(), target_.c_str()) != 0) return fail(errno, "replace", target_);
    ::close(fd_);
    fd_ = -1;
    return {};
}

std::expected<void, Error> write_atomic(const fs::path& target, std::string_view temp_extension,
                                        std::string_view bytes, bool durable, unsigned like) {
    auto file = AtomicFile::open(target, temp_extension, like);
    if (!file) return std::unexpected(file.error());
    if (auto r = file->write(bytes); !r) return r;
    return file->commit(durable);
}

std::expected<void, Error> write_own(const fs::path& target, std::string_view temp_extension, std::string_view bytes,
                                     bool durable) {
    auto file = AtomicFile::open_own(target, temp_extension);
    if (!file) return std::unexpected(file.error());
    if (auto r = file->write(bytes); !r) return r;
    return file->commit(durable);
}

std::expected<void, Error> install_file(const fs::path& temp, const fs::path& target) {
    auto fail_and_remove = [&temp](std::unexpected<Error> e) {
        ::unlink(temp.c_str());
        return e;
    };
    const int fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return fail_and_remove(fail(errno, "open", temp));
    const bool synced = ::fdatasync(fd) == 0;
    const int err = errno;
    ::close(fd);
    if (!synced) return fail_and_remove(fail(err, "sync", temp));
    if (::rename(temp.c_str(), target.c_str()) != 0) return fail_and_remove(fail(errno, "replace", target));
    return sync_folder(target);
}

void remove_stale(const fs::path& temp) {
    const int fd = ::open(temp.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    struct stat held {};
    struct stat named {};
    // Only a file of ours: another user's file under the name is theirs to remove.
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == ::geteuid() &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::lstat(temp.c_str(), &named) == 0 && same_inode(held, named)) {
        ::unlink(temp.c_str());
    }
    ::close(fd);
}

std::expected<void, Error> private_folder(const fs::path& dir) {
    // No folder is made through a link that another user planted on the way.
    if (auto r = check_links(dir); !r) return std::unexpected(r.error());
    fs::path partial;
    for (const auto& part : dir) {
        partial /= part;
        // What exists stays as it is; a failure shows below, at the folder itself.
        (void)::mkdir(partial.c_str(), 0700);
    }
    auto real = resolve(dir);
    if (!real) return std::unexpected(real.error());
    const int fd = ::open(real->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(errno, "create", dir);
    struct stat st {};
    const bool ok = ::fstat(fd, &st) == 0;
    const int err = errno;
    if (ok && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 07700) != 0) {
        const int chmod_err = errno;
        ::close(fd);
        return fail(chmod_err, "protect", dir);
    }
    ::close(fd);
    if (!ok) return fail(err, "create", dir);
    if (st.st_uid != ::geteuid())
        return std::unexpected(Error{os(EPERM), fmt::format("refusing to use {}: it belongs to another user", dir.string())});
    return {};
}

std::expected<void, Error> sync_folder(const fs::path& file) {
    fs::path dir = file.parent_path();
    if (dir.empty()) dir = ".";
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(errno, "sync", dir);
    const bool ok = ::fsync(fd) == 0;
    const int err = errno;
    ::close(fd);
    if (!ok) return fail(err, "sync", dir);
    return {};
}

std::expected<int, Error> open_regular(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        return std::unexpected(Error{os(err), io_error_text(err)});
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = errno;
        const bool dir = S_ISDIR(st.st_mode);
        const bool stat_failed = st.st_mode == 0;
        ::close(fd);
        if (dir) return std::unexpected(Error{os(EISDIR), io_error_text(EISDIR)});
        if (stat_failed) return std::unexpected(Error{os(err), io_error_text(err)});
        return not_regular(path);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

std::expected<std::string, Error> read_regular(const fs::path& path, struct ::stat* status) {
    auto opened = open_regular(path);
    if (!opened) return std::unexpected(std::move(opened.error()));
    const int fd = *opened;
    auto fail = [fd](int err) {
        ::close(fd);
        return std::unexpected(Error{os(err), io_error_text(err)});
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(errno);
    // Read straight into the text, which has room for the size stat told and grows when the file grows meanwhile.
    constexpr std::size_t kStep = 65536;
    std::string bytes(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : kStep, '\0');
    std::size_t got = 0;
    for (;;) {
        if (got == bytes.size()) bytes.resize(bytes.size() + std::max(kStep, bytes.size() / 2));
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    ::close(fd);
    if (status != nullptr) *status = st;
    return bytes;
}

Error named_read_error(const fs::path& path, Error e) {
    if (e.code == std::errc::no_such_file_or_directory) {
        auto real = resolve(path);
        if (real && *real != path) {
            e.text = fmt::format("cannot read {}: it is a symbolic link to {}, which does not exist", path.string(),
                                 real->string());
            return e;
        }
    }
    // A refusal names the file already ("… is not a regular file").
    if (e.code != std::errc::invalid_argument) e.text = fmt::format("cannot read {}: {}", path.string(), e.text);
    return e;
}

std::expected<std::optional<std::string>, Error> read_if_present(const fs::path& path, struct ::stat* status) {
    auto bytes = read_regular(path, status);
    if (bytes) return std::optional<std::string>(std::move(*bytes));
    // No file is no takeoff yet; a link that leads to none is an error: the file the user meant may be behind it
    // (an unmounted disk, a folder moved away), so it is not taken for a file yet to be made.
    if (bytes.error().code == std::errc::no_such_file_or_directory) {
        auto real = resolve(path);
        if (!real || *real == path) return std::optional<std::string>();
    }
    return std::unexpected(named_read_error(path, std::move(bytes.error())));
}

std::expected<std::optional<std::string>, Error> read_own(const fs::path& path, std::size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    const auto why = [](int err, std::string text) { return std::unexpected(Error{os(err), std::move(text)}); };
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT) return std::nullopt;
        if (err == ELOOP) return why(err, "it is a symbolic link, not a file");
        return why(err, io_error_text(err));
    }
    struct stat st {};
    std::optional<std::unexpected<Error>> refused;
    if (::fstat(fd, &st) != 0) {
        refused = why(errno, io_error_text(errno));
    } else if (S_ISDIR(st.st_mode)) {
        refused = why(EISDIR, "it is a folder, not a file");
    } else if (!S_ISREG(st.st_mode)) {
        refused = why(EINVAL, "it is not a regular file");
    } else if (st.st_uid != ::geteuid()) {
        refused = why(EPERM, "it belongs to another user");
    } else if (static_cast<std::uint64_t>(st.st_size) > limit) {
        refused = why(EFBIG, "it is larger than such a file can be");
    }
    std::string bytes;
    if (!refused) {
        // Reading blocks again: a regular file never stalls.
        (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                refused = why(errno, io_error_text(errno));
                break;
            }
            if (n == 0) break;
            if (bytes.size() + static_cast<std::size_t>(n) > limit) {
                refused = why(EFBIG, "it is larger than such a file can be");
                break;
            }
            bytes.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    if (refused) return std::move(*refused);
    return bytes;
}

std::string user_name(unsigned uid) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_name != nullptr && found->pw_name[0] != '\0')
        return found->pw_name;
    return fmt::format("user id {}", uid);
}

void fill_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor is taken, which is this one: those below it are open by now.
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

void pause_point(std::string_view step) {
    static const char* const wanted = std::getenv("PLENK_TEST_PAUSE_AT");
    if (wanted == nullptr) return;
    static std::atomic<int> passed{0};
    const std::string_view w(wanted);
    const auto hash = w.find('#');
    if (w.substr(0, hash) != step) return;
    const int nth = hash == std::string_view::npos ? 1 : std::atoi(wanted + hash + 1);
    if (passed.fetch_add(1) + 1 == nth) ::raise(SIGSTOP);
}

void stop_point(std::string_view step) {
    static const char* const wanted = std::getenv("PLENK_TEST_STOP_AT");
    if (wanted != nullptr && step == wanted) ::raise(SIGKILL);
}

}  // namespace plenk::safe_file
