#include "core/safe_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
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
#include <random>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/io_error.hpp"
#include "core/platform_files.hpp"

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

// As many links as the system follows on one path before it gives up (ELOOP).
constexpr int kMostLinks = 40;

std::shared_ptr<const Folder::Fd> held(int fd) { return std::make_shared<const Folder::Fd>(fd); }

std::unexpected<Error> link_refused(const fs::path& link, unsigned owner) {
    return std::unexpected(Error{os(EACCES),
                                 fmt::format("refusing to follow {}: it is a symbolic link that another user ({}) made",
                                             link.string(), user_name(owner)),
                                 true, true});
}

std::unexpected<Error> moved_link_refused(const fs::path& link, const fs::path& folder) {
    return std::unexpected(Error{os(EACCES),
                                 fmt::format("refusing to follow {}: it is a symbolic link reached through a folder "
                                             "others may write ({}), who could have put it there",
                                             link.string(), folder.empty() ? "." : folder.string()),
                                 true, true});
}

// The folder above `at` as reached so far ("" is the working folder).
fs::path above(const fs::path& at) {
    if (at.empty() || at.filename() == "..") return at / "..";
    if (at == at.root_path()) return at;
    return at.parent_path();
}

// What a symbolic link (opened as itself) holds.
std::expected<fs::path, Error> link_text(int fd, const fs::path& link) {
    std::string text(4096, '\0');
    const ssize_t n = ::readlinkat(fd, "", text.data(), text.size());
    if (n < 0) return fail(errno, "follow", link);
    text.resize(static_cast<std::size_t>(n));
    return fs::path(text);
}

struct WalkRules {
    bool follow_last = true;  // a link at the last name is followed
    bool all_folders = false; // every name is a folder (none is the last name of a file)
    bool stop_at_missing = false;  // a missing folder ends the walk without error (nothing past it is a link)
    unsigned make_mode = 0;  // when not 0, missing folders are made with this mode
    std::vector<fs::path>* made = nullptr;
    // A link of the user's own is refused once a name was looked up in a folder where others may move the user's
    // files (`others_may_move`): so are writes, and reads in a folder reached before.
    bool refuse_moved = true;
    // A read: a link another user made is followed too, and noted in the place (`Place::foreign`), so that what it
    // leads to is read only when it is a file of that user's own.
    bool read = false;
    // With `read`: the file at the last name is opened for reading here, without following a link (a link put there
    // is followed as any other), without blocking; its descriptor is put here (-1 when it is missing).
    int* opened = nullptr;
};

// Walks `path` from the root (or the working folder, or `from`) one name at a time, each folder opened from the one
// before without following links; a symbolic link met is followed by reading it only when `trusted_link_owner` says
// so (or, in a read, noted as another user's), and, with `refuse_moved`, only when no name before it, nor its own,
// was looked up in a folder where others may move the user's files (`others_may_move`).
std::expected<Place, Error> walk(const fs::path& path, const WalkRules& rules, const Place* from = nullptr) {
    std::deque<fs::path> todo(path.begin(), path.end());
    const auto open_start = [](bool root) -> std::expected<std::shared_ptr<const Folder::Fd>, Error> {
        const int fd = ::open(root ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return fail(errno, "open", root ? "/" : ".");
        return held(fd);
    };
    std::shared_ptr<const Folder::Fd> cur;
    fs::path at;  // the folder reached so far, links replaced by what they lead to
    // A write: the folders a name was looked up in that others might move files in (told by their mode and owner;
    // whether their group holds anyone else is asked only when a link is met), and whether one of them did.
    struct Passed {
        fs::path folder;
        struct stat st;
    };
    std::vector<Passed> passed;
    std::optional<fs::path> moved_in;
    const auto looked_up_in = [&](const struct stat& st) {
        if (!rules.refuse_moved) return;
        const bool sticky = (st.st_mode & S_ISVTX) != 0;
        if (!trusted_link_owner(st.st_uid) || (!sticky && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0))
            passed.push_back(Passed{at, st});
    };
    // Whether a link of the user's own met now (its status `link`, in a folder of status `in`) may have been put
    // there by someone else.
    const auto maybe_moved = [&](const struct stat& link, const struct stat& in) {
        if (!moved_in) {
            for (const Passed& p : passed)
                if (others_may_move(p.st)) {
                    moved_in = p.folder;
                    break;
                }
            passed.clear();
        }
        // Another name of the link itself, made where others may add names (as the system lets them where hard
        // links are not protected).
        if (!moved_in && link.st_nlink > 1 && others_may_write(in)) moved_in = at;
        return moved_in.has_value();
    };
    struct stat cur_st {};
    const auto status_of_cur = [&] {
        if (rules.refuse_moved && ::fstat(cur->fd, &cur_st) != 0) cur_st = {};
    };
    if (from != nullptr && !path.has_root_directory()) {
        const int fd = ::fcntl(from->folder.fd(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return fail(errno, "open", from->folder.path());
        cur = held(fd);
        at = from->folder.path();
    } else {
        auto start = open_start(path.has_root_directory());
        if (!start) return std::unexpected(start.error());
        cur = std::move(*start);
    }
    status_of_cur();
    int hops = 0;
    std::optional<fs::path> last_link;  // the link at the last name that was followed
    std::vector<ForeignLink> foreign;   // links of other users followed (reads only)
    if (from != nullptr) foreign = from->foreign;
    const auto names_left = [&todo] {
        return std::any_of(todo.begin(), todo.end(), [](const fs::path& p) { return !p.empty() && p != "."; });
    };
    const auto place = [&](std::string name, std::optional<fs::path> dangling) {
        Place out{Folder(cur, at), std::move(name), std::move(dangling), {}};
        out.foreign = std::move(foreign);
        return out;
    };
    while (!todo.empty()) {
        const fs::path part = std::move(todo.front());
        todo.pop_front();
        if (part.empty() || part == ".") continue;
        if (part.has_root_directory()) {
            auto root = open_start(true);
            if (!root) return std::unexpected(root.error());
            cur = std::move(*root);
            at = "/";
            status_of_cur();
            continue;
        }
        const bool last = !rules.all_folders && !names_left();
        const std::string name = part.string();
        if (last && !rules.follow_last) return place(name, std::nullopt);
        if (name == "..") {
            const int fd = ::openat(cur->fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) return fail(errno, "write", path);
            cur = held(fd);
            at = above(at);
            status_of_cur();
            continue;
        }
        looked_up_in(cur_st);
        const fs::path here = at.empty() ? fs::path(name) : at / name;
        if (last && rules.opened != nullptr) {
            // Opened for reading as it stands; only a link there is looked at further below.
            const int fd = ::openat(cur->fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            if (fd >= 0) {
                *rules.opened = fd;
                return place(name, std::nullopt);
            }
            if (errno == ENOENT) return place(name, last_link);
            if (errno != ELOOP) return std::unexpected(Error{os(errno), io_error_text(errno)});
        }
        int fd = ::openat(cur->fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT && rules.make_mode != 0 && !last) {
            if (::mkdirat(cur->fd, name.c_str(), rules.make_mode) == 0) {
                if (rules.made) rules.made->insert(rules.made->begin(), here);
            } else if (errno != EEXIST) {
                return fail(errno, "make the folder", here);
            }
            fd = ::openat(cur->fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0) {
            const int err = errno;
            if (err == ENOENT && last) return place(name, last_link);
            if (err == ENOENT && rules.stop_at_missing) return place({}, std::nullopt);
            if (err == ENOENT && last_link) {
                // A link at the last name leads into a folder that is not there.
                fs::path target = here;
                for (const auto& rest : todo) target /= rest;
                return std::unexpected(Error{os(ENOENT),
                                             fmt::format("refusing to write {}: it is a symbolic link to {}, which "
                                                         "does not exist",
                                                         path.string(), target.lexically_normal().string()),
                                             true, true});
            }
            return fail(err, "write", path);
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            const int err = errno;
            ::close(fd);
            return fail(err, "write", path);
        }
        if (S_ISLNK(st.st_mode)) {
            if (!trusted_link_owner(st.st_uid)) {
                if (!rules.read) {
                    ::close(fd);
                    return link_refused(here, st.st_uid);
                }
                foreign.push_back(ForeignLink{here, st.st_uid});
            } else if (rules.refuse_moved && maybe_moved(st, cur_st)) {
                ::close(fd);
                return moved_link_refused(here, *moved_in);
            }
            auto target = link_text(fd, here);
            ::close(fd);
            if (!target) return std::unexpected(target.error());
            if (++hops > kMostLinks) return fail(ELOOP, "follow", path);
            if (last) last_link = here;
            // What the link holds takes its place: from the root, or from the folder holding the link.
            todo.insert(todo.begin(), target->begin(), target->end());
            continue;
        }
        if (last) {
            ::close(fd);
            return place(name, std::nullopt);
        }
        if (!S_ISDIR(st.st_mode)) {
            ::close(fd);
            return fail(ENOTDIR, "write", path);
        }
        cur = held(fd);
        at = here;
        cur_st = st;
    }
    // The path names a folder ("/", "a/.", "a/b/..").
    return place({}, std::nullopt);
}

// Why a read that went through links of other users (`place.foreign`) may not read the file whose status is `st`:
// such a link leads a read only to a file of its maker's own. None when it may.
std::optional<Error> foreign_refusal(const Place& place, const struct stat& st) {
    for (const ForeignLink& link : place.foreign) {
        if (link.maker == st.st_uid) continue;
        return Error{os(EACCES),
                     fmt::format("refusing to follow {}: it is a symbolic link that another user ({}) made, and it "
                                 "leads to a file that is not theirs",
                                 link.link.string(), user_name(link.maker)),
                     false, true};
    }
    return std::nullopt;
}

// A descriptor of the folder that may be read and synced (one opened as a place only can't).
int readable(const Folder& folder) { return ::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

// A temporary name of ours: the temporary sibling's name without its ".tmp", the mark, the random part, ".tmp".
constexpr std::string_view kTempMark = ".plenk-";
constexpr std::string_view kTempEnd = ".tmp";
constexpr std::size_t kTempRandom = 12;  // characters of kTempAlphabet: 60 bits
constexpr std::string_view kTempAlphabet = "abcdefghijklmnopqrstuvwxyz234567";
constexpr std::size_t kMaxName = 255;

// The part of the temporary names of `name` before their random part: the temporary sibling's name without its
// ".tmp", cut at the start of a character where the whole name would be longer than a name can be.
std::string temp_stem(std::string_view name, std::string_view extension) {
    std::string stem = temp_path(fs::path(name), extension).filename().string();
    if (stem.ends_with(kTempEnd)) stem.resize(stem.size() - kTempEnd.size());
    constexpr std::size_t room = kMaxName - kTempMark.size() - kTempRandom - kTempEnd.size();
    if (stem.size() > room) {
        std::size_t cut = room;
        while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0u) == 0x80u) --cut;
        stem.resize(cut);
    }
    return stem + std::string(kTempMark);
}

bool random_part_of(std::string_view candidate, std::string_view stem) {
    if (candidate.size() != stem.size() + kTempRandom + kTempEnd.size() || !candidate.starts_with(stem) ||
        !candidate.ends_with(kTempEnd))
        return false;
    const std::string_view part = candidate.substr(stem.size(), kTempRandom);
    return part.find_first_not_of(kTempAlphabet) == std::string_view::npos;
}

std::string random_part() {
    unsigned char bytes[kTempRandom] = {};
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got < sizeof bytes) {
        std::random_device device;
        for (auto& b : bytes) b = static_cast<unsigned char>(device());
    }
    std::string out(kTempRandom, 'a');
    for (std::size_t i = 0; i < kTempRandom; ++i) out[i] = kTempAlphabet[bytes[i] % kTempAlphabet.size()];
    return out;
}

bool lock_file(int fd, int op = LOCK_EX) {
    while (::flock(fd, op) != 0)
        if (errno != EINTR) return false;
    return true;
}

// How many fresh names a writer draws before it gives up: a name drawn is taken only by chance, once in ages.
constexpr int kNameTries = 16;

struct Temp {
    int fd = -1;
    std::string name;
    bool noted = false;  // in the writer's record
};

// Makes the temporary file for the file `target` of `folder` under a name of its own, exclusively (O_EXCL), with
// `mode`, so that no other user ever sees it more open than the file it becomes, and takes its exclusive lock, held
// until the file is in place or removed: a file of ours at such a name that nobody holds is a leftover. It is noted
// in `record` (when given) before anything is written into it. A clean-up may remove the file made before its lock
// is ours; then another is made, so that the file written is always the one its name names.
std::expected<Temp, Error> make_temp(const Folder& folder, const std::string& target, std::string_view extension,
                                     unsigned mode, const TempRecord* record, std::optional<unsigned> group = {},
                                     bool exact = false) {
    const int dir = folder.fd();
    const std::string stem = temp_stem(target, extension);
    std::string name;
    for (int tries = 0; tries < kNameTries; ++tries) {
        name = stem + random_part() + std::string(kTempEnd);
        const int fd = make_file(folder, name, O_WRONLY | O_NONBLOCK, mode, group, exact);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return fail(errno, "create", folder / name);
        }
        struct stat st {};
        struct stat named {};
        if (::fstat(fd, &st) != 0 || !lock_file(fd)) {
            const int err = errno;
            ::close(fd);
            return fail(err, "create", folder / name);
        }
        if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_inode(named, st)) {
            const bool noted = record != nullptr && record->note(name, fd);
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            pause_point("temp-created");
            return Temp{fd, std::move(name), noted};
        }
        ::close(fd);
    }
    return fail(EEXIST, "create", folder / name);
}

// The mark of the writers of a file that no drawing's lock keeps a record for (a list, a render, a split part, a
// file of the program's own): ".{name}.plenk.writing" beside it, a file of this user's that each such writer holds
// (a shared lock) from before its temporary file is made until it is done, and that the last one to finish removes.
// A writer that finds the mark standing lists the folder for what earlier writers left (`remove_earlier`): one of
// them died, or is still at work. Otherwise nothing was left, and the folder is not listed (it may hold any number
// of names). A file of the user's left that can't be removed yet (held, or with another name) leaves the mark
// standing. Where no mark of the user's can be held (someone else's file or a link at its name, a name too long),
// the folder is listed at every write.
std::string writing_mark(const std::string& target) { return "." + target + ".plenk.writing"; }

// Takes the mark of the writers of `target` in `folder`: its descriptor, or -1 when none could be held. `earlier`
// says whether the folder is to be listed for what earlier writers left.
int hold_mark(const Folder& folder, const std::string& target, bool& earlier) {
    const std::string mark = writing_mark(target);
    earlier = true;
    constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    for (int tries = 0; tries < kNameTries; ++tries) {
        int fd = ::openat(folder.fd(), mark.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
        const bool made = fd >= 0;
        if (fd < 0 && errno == EEXIST) fd = ::openat(folder.fd(), mark.c_str(), kFlags);
        if (fd < 0) return -1;
        struct stat st {};
        struct stat named {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || !lock_file(fd, LOCK_SH)) {
            ::close(fd);
            return -1;
        }
        // One removed by a writer that finished while this one waited for it is taken afresh.
        if (::fstatat(folder.fd(), mark.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_inode(named, st)) {
            earlier = !made;
            return fd;
        }
        ::close(fd);
    }
    return -1;
}

// Lets go of the mark of the writers of `target` in `folder`, removing it when no other writer holds it.
void release_mark(const Folder& folder, const std::string& target, int fd) {
    if (fd < 0) return;
    const std::string mark = writing_mark(target);
    struct stat held {};
    struct stat named {};
    if (lock_file(fd, LOCK_EX | LOCK_NB) && ::fstat(fd, &held) == 0 &&
        ::fstatat(folder.fd(), mark.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_inode(held, named))
        ::unlinkat(folder.fd(), mark.c_str(), 0);
    ::close(fd);
}

// Removes what earlier writers of the file `target` of `folder` left under temporary names of ours (see
// `remove_left`), all but `ours`. False when a file of this user's at such a name is left (a live writer holds it,
// or it has another name), or the folder can't be listed: a later writer is to look again.
bool remove_earlier(const Folder& folder, const std::string& target, std::string_view extension,
                    const std::string& ours, const std::function<bool(const std::string&)>& keep = nullptr) {
    const int fd = readable(folder);
    if (fd < 0) return false;
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
        ::close(fd);
        return false;
    }
    const std::string stem = temp_stem(target, extension);
    std::vector<std::string> found;
    while (const struct dirent* e = ::readdir(listing)) {
        const std::string_view name(e->d_name);
        if (name != ours && random_part_of(name, stem) && !(keep && keep(std::string(name)))) found.emplace_back(name);
    }
    ::closedir(listing);
    bool all = true;
    for (const std::string& name : found) {
        struct stat st {};
        if (!remove_left(folder, name) && ::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            st.st_uid == ::geteuid())
            all = false;
    }
    return all;
}

// Looks for what earlier writers of `target` left when the mark `mark` says there may be some. Where a file of the
// user's is left that can't be removed yet, the mark is left standing for the next writer (this one no longer
// holds it, nor removes it); returns the mark still held.
int remove_marked(const Folder& folder, const std::string& target, std::string_view extension,
                  const std::string& ours, int mark, bool earlier,
                  const std::function<bool(const std::string&)>& keep = nullptr) {
    if (!earlier || remove_earlier(folder, target, extension, ours, keep)) return mark;
    if (mark >= 0) ::close(mark);
    return -1;
}

// The reason a failure to reach a path is told in the words of the file it was to make (a missing folder: "cannot
// create /x/no/a.png.tmp: No such file or directory"); refusals keep their own.
Error as_creating(Error e, const fs::path& made) {
    if (e.refused) return e;
    e.text = fmt::format("cannot create {}: {}", made.string(), io_error_text(e.code));
    return e;
}

}  // namespace

Folder::Fd::~Fd() {
    if (fd >= 0) ::close(fd);
}

fs::path Folder::operator/(std::string_view name) const {
    if (path_.empty()) return fs::path(name);
    return path_ / name;
}

bool Folder::status(struct stat& st) const { return fd_ && ::fstat(fd_->fd, &st) == 0; }

bool trusted_link_owner(unsigned uid) { return uid == ::geteuid() || uid == 0; }

int make_file(const Folder& folder, const std::string& name, int flags, unsigned mode, std::optional<unsigned> group,
              bool exact) {
    mode &= 0777u;
    const int how = flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    // A new file takes the group of the folder where it is setgid (a team folder), else the user's: where that is
    // the group asked for, the file is made with its group's bits at once (the file-creation mask takes from them as
    // from the others'). Any other, and a file that takes its mode whole, is made without them.
    struct stat in {};
    const bool predicted = group && !exact && folder.status(in) && platform_files::new_file_group(in) == *group;
    const bool grouped = !group || predicted;
    const int fd = ::openat(folder.fd(), name.c_str(), how, grouped ? mode : mode & ~070u);
    if (fd < 0 || (!group && !exact)) return fd;
    const auto dropped = [&] {
        const int err = errno;
        ::unlinkat(folder.fd(), name.c_str(), 0);
        ::close(fd);
        errno = err;
        return -1;
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return dropped();
    const unsigned made = static_cast<unsigned>(st.st_mode) & 0777u;
    // The bits of the owner and of everyone: as asked (`exact`), or as made (the mask took its part).
    unsigned bits = exact ? mode & 0707u : made & 0707u;
    unsigned group_bits = mode & 070u;
    if (!exact) {
        if (grouped) {
            group_bits = made & 070u;
        } else {
            // The mask takes its part of the group's bits, as it would have at the making; where it can't be read,
            // the group gets none.
            const auto mask = platform_files::creation_mask();
            group_bits = mask ? group_bits & ~*mask : 0u;
        }
    }
    // The group asked for, where the user may give it (one of the user's groups); else the group of the file is not
    // that of the files it comes from, and gets no bit that everyone lacks.
    if (group && static_cast<unsigned>(st.st_gid) != *group &&
        ::fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(*group)) != 0)
        group_bits = others_at_most(group_bits | (bits & 07u)) & 070u;
    bits |= group_bits;
    if (bits != made && ::fchmod(fd, bits) != 0) return dropped();
    return fd;
}

bool keep_group(int fd, const struct stat& st, unsigned group) {
    if (static_cast<unsigned>(st.st_gid) == group) return true;
    if (::fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(group)) == 0) return true;
    const unsigned bits = static_cast<unsigned>(st.st_mode) & 07777u;
    return others_at_most(bits) == bits || ::fchmod(fd, others_at_most(bits)) == 0;
}

bool in_group(unsigned uid, unsigned gid) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return false;
    if (found->pw_gid == gid) return true;
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) return false;
    }
    groups.resize(static_cast<std::size_t>(count));
    return std::find(groups.begin(), groups.end(), static_cast<gid_t>(gid)) != groups.end();
}

bool may_replace_as(unsigned uid, const struct stat& folder, const struct stat* file) {
    if (uid == 0) return true;
    constexpr unsigned kAddRemove = S_IWOTH | S_IXOTH;
    const unsigned bits = static_cast<unsigned>(folder.st_mode);
    // The class the system asks about: the owner's bits for its owner, the group's for a member, else everyone's.
    const unsigned granted = uid == folder.st_uid                    ? bits >> 6
                             : in_group(uid, static_cast<unsigned>(folder.st_gid)) ? bits >> 3
                                                                                   : bits;
    if ((granted & kAddRemove) != kAddRemove) return false;
    return (bits & S_ISVTX) == 0 || file == nullptr || file->st_uid == uid || folder.st_uid == uid;
}

bool may_change(unsigned uid, const struct stat& drawing, const struct stat* folder) {
    if (uid == drawing.st_uid || (drawing.st_mode & S_IWOTH) != 0) return true;
    if ((drawing.st_mode & S_IWGRP) != 0 && in_group(uid, static_cast<unsigned>(drawing.st_gid))) return true;
    return folder != nullptr && may_replace_as(uid, *folder, &drawing);
}

std::expected<void, Error> may_replace(const Folder& folder, const std::string& name) {
    const fs::path target = folder / name;
    struct stat dir {};
    if (!folder.status(dir)) return fail(errno, "replace", target);
    // Adding and removing names needs writing and searching the folder (a read-only mount says so too).
    if (::faccessat(folder.fd(), ".", W_OK | X_OK, AT_EACCESS) != 0) return fail(errno, "replace", target);
    struct stat st {};
    const uid_t self = ::geteuid();
    if ((dir.st_mode & S_ISVTX) == 0 || self == 0 || dir.st_uid == self ||
        ::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid == self)
        return {};
    const std::string owner = user_name(st.st_uid);
    return std::unexpected(Error{os(EPERM),
                                 fmt::format("cannot replace {}: it belongs to another user ({}), and {} is a sticky "
                                             "folder: only they or its owner ({}) may replace it",
                                             target.string(), owner, folder.path().empty() ? "." : folder.path().string(),
                                             user_name(dir.st_uid)),
                                 false, true});
}

bool may_give_group(unsigned gid) {
    if (::geteuid() == 0 || ::getegid() == gid) return true;
    const int count = ::getgroups(0, nullptr);
    if (count <= 0) return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int got = ::getgroups(count, groups.data());
    return got > 0 && std::find(groups.begin(), groups.begin() + got, static_cast<gid_t>(gid)) != groups.begin() + got;
}

std::string kind_of(const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return "a folder";
    if (S_ISFIFO(st.st_mode)) return "a FIFO";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    if (S_ISLNK(st.st_mode)) return "a symbolic link";
    return "a file";
}

bool others_may_write(const struct stat& folder) {
    return folder.st_uid != ::geteuid() || (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

namespace {

// Whether the group `gid` may hold someone else than the user `uid`: any group but the user's private one, which is
// the user's own group, named as the user, and lists no other member.
bool group_of_others(gid_t gid, uid_t uid) {
    long size = std::max(::sysconf(_SC_GETPW_R_SIZE_MAX), ::sysconf(_SC_GETGR_R_SIZE_MAX));
    std::vector<char> user_buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
    std::vector<char> group_buffer(user_buffer.size());
    struct passwd user {};
    struct passwd* found_user = nullptr;
    struct group entry {};
    struct group* found_group = nullptr;
    if (::getpwuid_r(uid, &user, user_buffer.data(), user_buffer.size(), &found_user) != 0 ||
        found_user == nullptr || found_user->pw_gid != gid ||
        ::getgrgid_r(gid, &entry, group_buffer.data(), group_buffer.size(), &found_group) != 0 ||
        found_group == nullptr || std::string_view(found_group->gr_name) != found_user->pw_name)
        return true;
    for (char** member = found_group->gr_mem; member != nullptr && *member != nullptr; ++member)
        if (std::string_view(*member) != found_user->pw_name) return true;
    return false;
}

bool group_of_others(gid_t gid) { return gid != ::getegid() || group_of_others(gid, ::geteuid()); }

}  // namespace

bool others_may_move(const struct stat& folder) {
    if (!trusted_link_owner(folder.st_uid)) return true;
    if ((folder.st_mode & S_ISVTX) != 0) return false;
    if ((folder.st_mode & S_IWOTH) != 0) return true;
    return (folder.st_mode & S_IWGRP) != 0 && group_of_others(folder.st_gid);
}

std::vector<Gate> gates_of(const Folder& folder) {
    std::vector<Gate> gates;
    // Past the folders above the root (a path can't have more names than this), or above a folder that can't be
    // looked at, nothing is known: a gate that lets nobody else pass stands for it.
    constexpr int kMostFolders = 4096;
    const auto unknown = [&gates] { gates.push_back(Gate{0, 0, static_cast<unsigned>(::geteuid()), 0, 0}); };
    int fd = folder ? ::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0) : -1;
    if (fd < 0) {
        unknown();
        return gates;
    }
    for (int depth = 0;; ++depth) {
        struct stat st {};
        struct stat up_st {};
        if (depth == kMostFolders || ::fstat(fd, &st) != 0) {
            unknown();
            break;
        }
        // Everyone passes a folder that its group and everyone else may search.
        if ((st.st_mode & (S_IXGRP | S_IXOTH)) != (S_IXGRP | S_IXOTH))
            gates.push_back(Gate{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                                 static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid),
                                 static_cast<unsigned>(st.st_mode) & 07777u});
        const int up = ::openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (up < 0 || ::fstat(up, &up_st) != 0) {
            if (up >= 0) ::close(up);
            unknown();
            break;
        }
        ::close(fd);
        fd = up;
        if (same_inode(up_st, st)) break;  // the root is its own parent
    }
    ::close(fd);
    return gates;
}

Openness Openness::of(const struct stat& st, std::vector<Gate> gates) {
    return Openness(static_cast<unsigned>(st.st_mode) & 07777u, std::move(gates), static_cast<unsigned>(st.st_gid));
}

Openness& Openness::operator&=(const Openness& other) {
    mode &= other.mode;
    for (const Gate& gate : other.gates)
        if (std::find(gates.begin(), gates.end(), gate) == gates.end()) gates.push_back(gate);
    if (other.group && !group) {
        group = other.group;
    } else if (other.group && *group != *other.group) {
        // Files of two groups: a group's bits may be given to neither alone.
        mode = others_at_most(mode);
        group.reset();
    }
    return *this;
}

unsigned narrowed_for(unsigned mode, const Openness& from, const Folder& folder) {
    if (from.gates.empty()) return mode;
    const std::vector<Gate> way = gates_of(folder);
    // Whoever reaches `folder` passes `gate` when the gate stands on its way too, or when a folder on its way lets
    // through only its owner (this user, the system or the gate's) and perhaps a group the gate lets through.
    const auto passed = [&way](const Gate& gate) {
        return std::any_of(way.begin(), way.end(), [&gate](const Gate& on) {
            if (on.inode == 0) return false;  // a folder not known lets anyone through
            if (on.device == gate.device && on.inode == gate.inode) return true;
            if ((on.mode & S_IXOTH) != 0 || (!trusted_link_owner(on.owner) && on.owner != gate.owner)) return false;
            return (on.mode & S_IXGRP) == 0 || ((gate.mode & S_IXGRP) != 0 && gate.group == on.group);
        });
    };
    if (std::all_of(from.gates.begin(), from.gates.end(), passed)) return mode;
    return mode & ~077u;
}

Keeping kept_access(const struct stat& old, const Openness& like, unsigned self,
                    const std::function<bool(unsigned)>& may_give) {
    const unsigned bits = static_cast<unsigned>(old.st_mode) & 07777u;
    // Never a read or write bit that the files it comes from lack.
    const unsigned within = 07777u & ~(kAnyMode & ~like.mode);
    const unsigned old_group = static_cast<unsigned>(old.st_gid);
    const std::optional<unsigned> kept_group = may_give(old_group) ? std::optional(old_group) : std::nullopt;
    if (!like.group) {
        // No one group that readers of the files it comes from are in: it keeps the replaced file's, no more open
        // than both; where it can't keep it, its group gets what everyone gets.
        const unsigned mode = bits & within;
        return {kept_group ? mode : others_at_most(mode), kept_group};
    }
    const unsigned group = *like.group;
    const bool given = may_give(group);
    const bool other_owner = old.st_uid != self;
    const bool owner_in = other_owner && in_group(old.st_uid, group);
    // A private group (its owner's own, listing nobody else) reads and writes for nobody but its owner.
    const bool group_counts = group_of_others(old.st_gid, old.st_uid);
    // The owner's bits and those beyond reading and writing stay as they were.
    unsigned mode = bits & within & ~066u;
    for (const unsigned p : {4u, 2u}) {
        const bool owner = (bits >> 6 & p) != 0 && other_owner;
        const bool members = (bits >> 3 & p) != 0 && (old_group == group || group_counts);
        const bool anyone = (bits & p) != 0;
        const bool group_may = (like.mode >> 3 & p) != 0;
        const bool anyone_may = (like.mode & p) != 0;
        if (!given) {
            // Of another group than theirs, whose members may not be theirs: what everyone gets.
            if ((anyone || members || owner) && anyone_may) mode |= p | p << 3;
            continue;
        }
        // A member of their group who could (through the file's group, everyone's bits, or as its owner) keeps it
        // by the group; anyone else who could, by everyone's bits, as far as the files it comes from let them.
        if ((anyone || members || (owner && owner_in)) && group_may) mode |= p << 3;
        if ((anyone || (members && old_group != group) || (owner && !owner_in)) && anyone_may) mode |= p;
    }
    return {mode, given ? std::optional(group) : kept_group};
}

std::optional<std::string> not_the_drawings(const struct stat& st, const struct stat* drawing,
                                            const struct stat* folder, const struct stat* drawing_folder) {
    if (S_ISLNK(st.st_mode)) {
        if (st.st_uid == ::geteuid()) return std::string("it is a symbolic link, not a file");
        return fmt::format("it is a symbolic link that another user ({}) made", user_name(st.st_uid));
    }
    if (!S_ISREG(st.st_mode)) return fmt::format("it is {}, not a file", kind_of(st));
    if (st.st_nlink > 1 && folder != nullptr && others_may_write(*folder))
        return fmt::format("it is a hard link ({} names for one file) in a folder others may write",
                           static_cast<unsigned long long>(st.st_nlink));
    if (st.st_uid == ::geteuid() || (drawing != nullptr && may_change(st.st_uid, *drawing, drawing_folder)))
        return std::nullopt;
    return fmt::format("it belongs to another user ({}){}", user_name(st.st_uid),
                       drawing != nullptr ? ", who may not change the drawing" : "");
}

std::expected<Place, Error> locate(const fs::path& path, Last last, Moved moved) {
    return walk(path, WalkRules{.follow_last = last == Last::Follow, .refuse_moved = moved == Moved::Refuse});
}

std::expected<Folder, Error> open_folder(const fs::path& dir) {
    auto place = walk(dir, WalkRules{.all_folders = true});
    if (!place) return std::unexpected(place.error());
    return std::move(place->folder);
}

std::expected<Folder, Error> make_folders(const fs::path& dir, unsigned mode, std::vector<fs::path>* made) {
    auto place = walk(dir, WalkRules{.all_folders = true, .make_mode = mode, .made = made});
    if (!place) return std::unexpected(place.error());
    return std::move(place->folder);
}

bool remove_in(const Folder& folder, const std::string& name) {
    return !name.empty() && ::unlinkat(folder.fd(), name.c_str(), 0) == 0;
}

bool remove_file(const fs::path& path) {
    auto place = locate(path, Last::Keep);
    return place && remove_in(place->folder, place->name);
}

bool remove_folder(const fs::path& path) {
    auto place = locate(path, Last::Keep);
    return place && !place->name.empty() && ::unlinkat(place->folder.fd(), place->name.c_str(), AT_REMOVEDIR) == 0;
}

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

std::string unique_temp_name(std::string_view name, std::string_view extension) {
    return temp_stem(name, extension) + random_part() + std::string(kTempEnd);
}

bool is_temp_name(std::string_view candidate, std::string_view name, std::string_view extension) {
    return random_part_of(candidate, temp_stem(name, extension));
}

std::expected<fs::path, Error> resolve(const fs::path& path) {
    auto place = locate(path);
    if (place) return place->path();
    // A path that can't be reached (a folder on the way missing) is left as it is spelled: writing there fails on
    // its own, with the system's reason.
    if (place.error().refused || place.error().code == std::errc::too_many_symbolic_link_levels)
        return std::unexpected(place.error());
    return path;
}

std::expected<void, Error> check_links(const fs::path& path) {
    auto place = walk(path, WalkRules{.all_folders = true, .stop_at_missing = true});
    if (!place && (place.error().refused || place.error().code == std::errc::too_many_symbolic_link_levels))
        return std::unexpected(place.error());
    return {};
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

namespace {
bool status_walked(const fs::path& path, const Place* from, struct stat& st, Place* found = nullptr);
}  // namespace

Openness mode_of(const fs::path& path) {
    struct stat st {};
    Place found;
    if (!path.empty() && status_walked(path, nullptr, st, &found))
        return Openness::of(st, gates_of(found.folder));
    // Only a file that is not there has no mode to keep to; one whose read is refused keeps its file private.
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return kAnyMode;
    return 0600;
}

std::expected<AtomicFile, Error> AtomicFile::open(const fs::path& target, std::string_view temp_extension,
                                                  const Openness& like, const fs::path* drawing,
                                                  const TempRecord* record, NewMode new_mode) {
    // A drawing's writer writes the files beside the drawing in the folder its lock reached.
    if (record != nullptr) {
        if (auto at = record->place_of(target)) {
            struct stat of {};
            struct stat in {};
            const struct stat* beside = nullptr;
            const struct stat* beside_in = nullptr;
            if (drawing != nullptr) {
                if (!record->drawing_status(of, &in)) {
                    of = {};
                    of.st_uid = ::geteuid();
                } else {
                    beside_in = &in;
                }
                beside = &of;
            }
            return open_in(at->first, at->second, temp_extension, like, beside, record, beside_in, new_mode);
        }
    }
    auto place = locate(target);
    if (!place) return std::unexpected(as_creating(std::move(place.error()), temp_path(target, temp_extension)));
    // A link that leads nowhere is not followed to make a file where it points: a link unpacked with a set of
    // drawings could point anywhere, and what the user meant to stand there is not known.
    if (place->dangling_link)
        return std::unexpected(Error{os(ENOENT),
                                     fmt::format("refusing to write {}: it is a symbolic link to {}, which does not exist",
                                                 target.string(), place->path().string()),
                                     true, true});
    if (place->name.empty()) {
        auto refused = fail(EISDIR, "write", target);
        refused.error().target = true;
        return refused;
    }
    // The drawing the target is kept beside, and its folder; one not there has no writers but this user.
    struct stat of {};
    struct stat in {};
    const struct stat* beside = nullptr;
    const struct stat* beside_in = nullptr;
    if (drawing != nullptr) {
        if (::stat(drawing->c_str(), &of) != 0) {
            of = {};
            of.st_uid = ::geteuid();
        } else if (auto at = locate(*drawing, Last::Follow, Moved::Follow); at && at->folder.status(in)) {
            beside_in = &in;
        }
        beside = &of;
    }
    return open_in(place->folder, place->name, temp_extension, like, beside, record, beside_in, new_mode);
}

std::expected<AtomicFile, Error> AtomicFile::open_in(const Folder& folder, const std::string& name,
                                                     std::string_view temp_extension, const Openness& like,
                                                     const struct stat* drawing, const TempRecord* record,
                                                     const struct stat* drawing_folder, NewMode new_mode) {
    const fs::path target = folder / name;
    struct stat st {};
    const bool there = ::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (there) {
        std::optional<std::unexpected<Error>> refused;
        if (S_ISDIR(st.st_mode)) {
            refused = fail(EISDIR, "write", target);
        } else if (S_ISLNK(st.st_mode)) {
            // A link put there after the path was reached: not followed.
            refused = std::unexpected(Error{os(EPERM),
                                            fmt::format("refusing to write {}: {}", target.string(),
                                                        *not_the_drawings(st, nullptr)),
                                            false, true});
        } else if (!S_ISREG(st.st_mode)) {
            refused = not_regular(target);
        } else if (drawing != nullptr) {
            struct stat place {};
            if (auto why = not_the_drawings(st, drawing, folder.status(place) ? &place : nullptr, drawing_folder))
                refused = std::unexpected(
                    Error{os(EPERM), fmt::format("refusing to replace {}: {}", target.string(), *why), false, true});
        }
        if (refused) {
            refused->error().target = true;
            return *refused;
        }
    }
    // Made with its final mode, so that nobody else can open it while it is written: a file that replaces another
    // keeps to it whoever could read or write that one and can read or write the files it comes from
    // (`kept_access`); a new one is read and write for everyone less the file-creation mask (unless its mode is given
    // whole), without the bits `like` lacks, of the group of the files it comes from. Neither gives its group or
    // everyone a bit where someone reaches the folder who could not reach the files it comes from.
    unsigned mode = kAnyMode & (07777u & ~(kAnyMode & ~like.mode));
    std::optional<unsigned> group = like.group;
    if (there) {
        // A group the file can be of: one the user may give it, or the one it takes where it is made (a setgid
        // folder's).
        struct stat in {};
        const bool known = folder.status(in);
        const auto can_be_of = [&](unsigned g) {
            return may_give_group(g) || (known && platform_files::new_file_group(in) == g);
        };
        const Keeping kept = kept_access(st, like, ::geteuid(), can_be_of);
        mode = kept.mode;
        group = kept.group;
    }
    mode = narrowed_for(mode, like, folder);
    // A drawing's writer leaves its leftovers to the drawing's lock, which knows them by name; any other looks for
    // them where its mark says an earlier writer may have left some, and so does one whose files the drawing's lock
    // can't note (a lock file of someone else's).
    bool earlier = false;
    const bool noting = record != nullptr && record->notes();
    const int mark = noting ? -1 : hold_mark(folder, name, earlier);
    auto temp = make_temp(folder, name, temp_extension, mode, noting ? record : nullptr, group,
                          there || new_mode == NewMode::Whole);
    if (!temp) {
        release_mark(folder, name, mark);
        return std::unexpected(temp.error());
    }
    // Where the file can't go in at all (another user's file in a sticky folder), nothing is written.
    if (there) {
        if (auto r = may_replace(folder, name); !r) {
            ::unlinkat(folder.fd(), temp->name.c_str(), 0);
            ::close(temp->fd);
            release_mark(folder, name, mark);
            auto refused = std::unexpected(std::move(r.error()));
            refused.error().target = true;
            return refused;
        }
    }
    const int held = remove_marked(folder, name, temp_extension, temp->name, mark, earlier);
    AtomicFile file(folder, name, std::move(temp->name), temp->fd);
    file.mark_ = held;
    // What an exchange brings out is noted after the file itself, and only where that is noted: the first noted at
    // a temporary name is the file made there.
    if (temp->noted) file.record_ = record;
    if (there && S_ISREG(st.st_mode)) file.found_.file = Revision::of(st);
    return file;
}

std::expected<AtomicFile, Error> AtomicFile::open_own(const fs::path& target, std::string_view temp_extension) {
    auto place = locate(target, Last::Keep);
    if (!place) return std::unexpected(as_creating(std::move(place.error()), temp_path(target, temp_extension)));
    struct stat st {};
    if (place->name.empty() ||
        (::fstatat(place->folder.fd(), place->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))) {
        auto refused = fail(EISDIR, "write", target);
        refused.error().target = true;
        return refused;
    }
    bool earlier = false;
    const int mark = hold_mark(place->folder, place->name, earlier);
    auto temp = make_temp(place->folder, place->name, temp_extension, 0600, nullptr);
    if (!temp) {
        release_mark(place->folder, place->name, mark);
        return std::unexpected(temp.error());
    }
    const int held = remove_marked(place->folder, place->name, temp_extension, temp->name, mark, earlier);
    AtomicFile file(std::move(place->folder), std::move(place->name), std::move(temp->name), temp->fd);
    file.mark_ = held;
    return file;
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      folder_(std::move(other.folder_)),
      name_(std::move(other.name_)),
      temp_name_(std::move(other.temp_name_)),
      fd_(std::exchange(other.fd_, -1)),
      mark_(std::exchange(other.mark_, -1)),
      written_(other.written_),
      staged_(other.staged_),
      record_(other.record_),
      found_(std::move(other.found_)),
      expected_(std::move(other.expected_)),
      replaced_(std::exchange(other.replaced_, std::nullopt)),
      temp_not_ours_(other.temp_not_ours_) {}

AtomicFile::~AtomicFile() {
    discard();
    release_mark(folder_, name_, mark_);
}

void AtomicFile::discard() {
    if (fd_ < 0) return;
    // The lock is still ours, so the name still belongs to this file; but for one that went in with what it replaced
    // kept (neither put back nor let go: both stay), or one whose name another file has now.
    if (!replaced_ && !temp_not_ours_) ::unlinkat(folder_.fd(), temp_name_.c_str(), 0);
    ::close(fd_);
    fd_ = -1;
}

std::expected<int, Error> AtomicFile::reopen() const {
    const int fd = ::openat(folder_.fd(), temp_name_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return fail(errno, "read back", temp_);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

std::expected<void, Error> AtomicFile::rename_in() {
    if (::renameat(folder_.fd(), temp_name_.c_str(), folder_.fd(), name_.c_str()) == 0) return {};
    return rename_failed(errno);
}

std::unexpected<Error> AtomicFile::rename_failed(int err) const {
    // A file of someone else's that the folder lets only them replace (a sticky folder): say whose.
    struct stat st {};
    if ((err == EPERM || err == EACCES) && ::fstatat(folder_.fd(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        st.st_uid != ::geteuid())
        return std::unexpected(Error{os(err),
                                     fmt::format("cannot replace {}: {}: it belongs to another user ({})",
                                                 target_.string(), io_error_text(err), user_name(st.st_uid)),
                                     false, true});
    return fail(err, "replace", target_);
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

Revision Revision::of(const struct stat& st) {
    return Revision{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                    st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0u, st.st_mtim.tv_sec,
                    st.st_mtim.tv_nsec};
}

bool Revision::is(const struct stat& st) const { return Revision::of(st) == *this; }

std::unexpected<Error> AtomicFile::changed_error() const {
    Error e{os(ESTALE),
            expected_ && expected_->file
                ? fmt::format("{} was changed by another program while it was read; nothing was written",
                              target_.string())
                : fmt::format("another program put a file at {} meanwhile; nothing was written", target_.string()),
            false, true, true};
    if (temp_not_ours_)
        e.text += fmt::format(" (what stood there is kept as {})", temp_.string());
    return std::unexpected(std::move(e));
}

std::expected<void, Error> AtomicFile::as_expected() const {
    if (!expected_) return {};
    struct stat st {};
    const bool there = ::fstatat(folder_.fd(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (expected_->file ? there && expected_->file->is(st) : !there) return {};
    return changed_error();
}

std::expected<void, Error> AtomicFile::put_in() {
    if (!expected_) return rename_in();
    const int dir = folder_.fd();
    struct stat st {};
    if (!expected_->file) {
        const int err = platform_files::rename_unless_taken(dir, temp_name_.c_str(), name_.c_str());
        if (err == 0) return {};
        if (err == EEXIST) return changed_error();
        if (err != ENOTSUP) return rename_failed(err);
        // Neither a rename that replaces nothing nor a hard link here: the name is looked at right before a plain
        // rename, the closest check there is (a file put there between the two is replaced).
        if (::fstatat(dir, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return changed_error();
        return rename_in();
    }
    const Revision& read = *expected_->file;
    const int err = platform_files::exchange_names(dir, temp_name_.c_str(), name_.c_str());
    if (err == ENOTSUP) {
        // No exchange of names on this file system (some network file systems): the name is looked at right before
        // a plain rename, the closest check there is (a revision renamed there between the two is replaced).
        if (::fstatat(dir, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !read.is(st)) return changed_error();
        return rename_in();
    }
    // Nothing at the target's name (it was removed or renamed away): not the file read either.
    if (err == ENOENT) return changed_error();
    if (err != 0) return rename_failed(err);
    // What came out is the file read: it is noted as what the commit replaced before anything else, so that a writer
    // that dies from here on leaves it to the next one's clean-up, which removes that very file only.
    if (::fstatat(dir, temp_name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && read.is(st)) {
        replaced_ = read;
        if (record_ != nullptr) {
            const int out = ::openat(dir, temp_name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (out >= 0) {
                (void)record_->note(temp_name_, out);
                ::close(out);
            }
        }
        return {};
    }
    // Another revision, or the file read written in place since: put back as it stood.
    struct stat ours {};
    struct stat back {};
    const bool undone = platform_files::exchange_names(dir, temp_name_.c_str(), name_.c_str()) == 0 &&
                        ::fstat(fd_, &ours) == 0 &&
                        ::fstatat(dir, temp_name_.c_str(), &back, AT_SYMLINK_NOFOLLOW) == 0 && same_inode(ours, back);
    // Where another file came in between (the name was changed once more), what stands at the temporary name is not
    // ours: it is kept, and said.
    if (!undone) temp_not_ours_ = true;
    return changed_error();
}

void AtomicFile::remove_replaced() {
    if (!replaced_) return;
    struct stat st {};
    // Removed only while the temporary name still holds it.
    if (::fstatat(folder_.fd(), temp_name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && replaced_->is(st))
        ::unlinkat(folder_.fd(), temp_name_.c_str(), 0);
    replaced_.reset();
}

std::expected<void, Error> AtomicFile::commit(bool durable) {
    struct stat st {};
    if (durable || ::fstatat(folder_.fd(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (auto r = sync(); !r) return r;
    }
    if (auto r = put_in(); !r) return r;
    release();
    return sync_folder(folder_);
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
    if (auto r = put_in(); !r) return r;
    release();
    return {};
}

std::expected<void, Error> AtomicFile::install_kept() { return put_in(); }

std::expected<void, Error> AtomicFile::undo() {
    if (!replaced_)
        return std::unexpected(Error{os(ENOTSUP),
                                     fmt::format("cannot put back what {} replaced: it is gone", target_.string())});
    const int dir = folder_.fd();
    struct stat ours {};
    struct stat back {};
    if (const int err = platform_files::exchange_names(dir, temp_name_.c_str(), name_.c_str()); err != 0)
        return fail(err, "put back", target_);
    replaced_.reset();
    if (::fstat(fd_, &ours) != 0 || ::fstatat(dir, temp_name_.c_str(), &back, AT_SYMLINK_NOFOLLOW) != 0 ||
        !same_inode(ours, back))
        temp_not_ours_ = true;
    return {};
}

void AtomicFile::release() {
    remove_replaced();
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
}

std::expected<void, Error> write_atomic(const fs::path& target, std::string_view temp_extension,
                                        std::string_view bytes, bool durable, const Openness& like) {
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

std::optional<Made> made_at(const Folder& folder, const std::string& name) {
    struct stat st {};
    if (!folder || name.empty() || ::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    Made made{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    struct statx sx {};
    if (::statx(folder.fd(), name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) == 0 &&
        (sx.stx_mask & STATX_BTIME) != 0 && sx.stx_ino == st.st_ino) {
        made.born_s = sx.stx_btime.tv_sec;
        made.born_ns = sx.stx_btime.tv_nsec;
    }
    return made;
}

std::optional<Made> made_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    Made made{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME) != 0) {
        made.born_s = sx.stx_btime.tv_sec;
        made.born_ns = sx.stx_btime.tv_nsec;
    }
    return made;
}

bool remove_left(const Folder& folder, const std::string& name, const Made* made) {
    const int dir = folder.fd();
    struct stat st {};
    if (name.empty() || ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    // Only a file of ours, with no name but this one: a hard link could be another file of the user's.
    const auto ours = [](const struct stat& s) {
        return S_ISREG(s.st_mode) && s.st_uid == ::geteuid() && s.st_nlink == 1;
    };
    if (!ours(st)) return false;
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    bool removed = false;
    struct stat held {};
    struct stat named {};
    const auto is = made != nullptr ? made_of(fd) : std::nullopt;
    if (::fstat(fd, &held) == 0 && same_inode(held, st) && ours(held) && (made == nullptr || is == *made) &&
        lock_file(fd, LOCK_EX | LOCK_NB) && ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_inode(held, named))
        removed = ::unlinkat(dir, name.c_str(), 0) == 0;
    ::close(fd);
    return removed;
}

void remove_marked_left(const Folder& folder, const std::string& target, std::string_view extension,
                        const std::function<bool(const std::string&)>& keep) {
    struct stat st {};
    if (!folder || ::fstatat(folder.fd(), writing_mark(target).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    bool earlier = false;
    const int mark = hold_mark(folder, target, earlier);
    // A mark of someone else's (or none that can be held) says nothing of the user's writers.
    if (mark < 0) return;
    release_mark(folder, target, remove_marked(folder, target, extension, {}, mark, earlier, keep));
}

std::expected<void, Error> private_folder(const fs::path& dir) {
    // Each missing folder is made inside the one reached before, never through a link another user planted.
    auto folder = make_folders(dir, 0700);
    if (!folder) {
        if (folder.error().refused) return std::unexpected(folder.error());
        return fail(folder.error().code.value(), "create", dir);
    }
    const int fd = readable(*folder);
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

std::expected<void, Error> sync_folder(const Folder& folder) {
    const int fd = readable(folder);
    if (fd < 0) return fail(errno, "sync", folder.path());
    const bool ok = ::fsync(fd) == 0;
    const int err = errno;
    ::close(fd);
    if (!ok) return fail(err, "sync", folder.path());
    return {};
}

namespace {

// A failure to reach or open a file for reading in the system's words (without the path, which callers add); a
// refusal keeps its own text.
Error read_error(Error e) {
    if (e.refused) return e;
    return Error{e.code, io_error_text(e.code)};
}

// Opens the file `place` was walked to (its descriptor `fd`, opened by the walk) as a regular file to read.
std::expected<int, Error> regular_opened(const Place& place, int fd, struct stat* status, const fs::path& shown) {
    if (fd < 0) return std::unexpected(Error{os(ENOENT), io_error_text(ENOENT)});
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = errno;
        const bool dir = S_ISDIR(st.st_mode);
        const bool stat_failed = st.st_mode == 0;
        ::close(fd);
        if (dir) return std::unexpected(Error{os(EISDIR), io_error_text(EISDIR)});
        if (stat_failed) return std::unexpected(Error{os(err), io_error_text(err)});
        return not_regular(shown);
    }
    if (auto refused = foreign_refusal(place, st)) {
        ::close(fd);
        return std::unexpected(std::move(*refused));
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (status != nullptr) *status = st;
    return fd;
}

std::expected<int, Error> open_walked(const fs::path& path, const Place* from, struct stat* status, Place* found,
                                      Openness* openness = nullptr, Moved moved = Moved::Follow) {
    int fd = -1;
    auto place = walk(path, WalkRules{.refuse_moved = moved == Moved::Refuse, .read = true, .opened = &fd}, from);
    if (!place) return std::unexpected(read_error(std::move(place.error())));
    if (place->name.empty()) return std::unexpected(Error{os(EISDIR), io_error_text(EISDIR)});
    struct stat st {};
    auto opened = regular_opened(*place, fd, &st, from != nullptr ? from->path() : path);
    if (!opened) return opened;
    if (status != nullptr) *status = st;
    if (openness != nullptr) *openness = Openness::of(st, gates_of(place->folder));
    if (found != nullptr) *found = std::move(*place);
    return opened;
}

bool status_walked(const fs::path& path, const Place* from, struct stat& st, Place* found) {
    auto place = walk(path, WalkRules{.refuse_moved = false, .read = true}, from);
    if (!place) return false;
    const bool ok = place->name.empty()
                        ? place->folder.status(st) && !foreign_refusal(*place, st)
                        : ::fstatat(place->folder.fd(), place->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                              !S_ISLNK(st.st_mode) && !foreign_refusal(*place, st);
    if (ok && found != nullptr) *found = std::move(*place);
    return ok;
}

bool plain_name(const std::string& name) { return !name.empty() && name.find('/') == std::string::npos; }

}  // namespace

std::expected<Place, Error> locate_for_reading(const fs::path& path, Last last) {
    return walk(path, WalkRules{.follow_last = last == Last::Follow, .refuse_moved = false, .read = true});
}

std::expected<int, Error> open_regular(const fs::path& path, Openness* openness) {
    if (path.empty()) return std::unexpected(Error{os(ENOENT), io_error_text(ENOENT)});
    return open_walked(path, nullptr, nullptr, nullptr, openness);
}

std::expected<int, Error> open_regular_in(const Folder& folder, const std::string& name, Openness* openness) {
    const Place place{folder, name, std::nullopt, {}};
    if (!folder || !plain_name(name)) return std::unexpected(Error{os(ENOENT), io_error_text(ENOENT)});
    return open_walked(fs::path(name), &place, nullptr, nullptr, openness, Moved::Refuse);
}

std::expected<int, Error> open_regular_at(const Place& place, struct stat* status, Place* found, Moved moved) {
    if (!place.folder || !plain_name(place.name)) return std::unexpected(Error{os(ENOENT), io_error_text(ENOENT)});
    return open_walked(fs::path(place.name), &place, status, found, nullptr, moved);
}

bool read_status(const fs::path& path, struct stat& status) { return !path.empty() && status_walked(path, nullptr, status); }

bool read_status_in(const Folder& folder, const std::string& name, struct stat& status) {
    const Place place{folder, name, std::nullopt, {}};
    return folder && plain_name(name) && status_walked(fs::path(name), &place, status);
}

std::expected<std::string, Error> read_all(int fd, struct stat* status) {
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

std::expected<std::string, Error> read_regular(const fs::path& path, struct ::stat* status) {
    auto opened = open_regular(path);
    if (!opened) return std::unexpected(std::move(opened.error()));
    return read_all(*opened, status);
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
    // A refusal names the file already ("… is not a regular file", "refusing to follow …").
    if (e.code != std::errc::invalid_argument && !e.refused)
        e.text = fmt::format("cannot read {}: {}", path.string(), e.text);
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
