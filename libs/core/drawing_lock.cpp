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
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/io_error.hpp"

namespace plenk::sidecar {

namespace fs = std::filesystem;

namespace {

// The journal: its head, an entry for each staged file, "end". An entry names the file it replaces and the staged
// file's name beside it; an older version's journal (head "plenk journal 1") has no staged names: its staged files
// are at the fixed temporary names.
constexpr std::string_view kJournalHead = "plenk journal 2\n";
constexpr std::string_view kOldJournalHead = "plenk journal 1\n";
static_assert(kOldJournalHead.size() == kJournalHead.size());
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
// The innermost drawing held at its place on this thread, if any.
thread_local HeldAt* t_held = nullptr;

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

struct Entry {
    std::string kind;  // "pdf" or "takeoff"
    std::uint64_t size = 0;
    fs::path target;
    std::optional<std::string> staged;  // none in an older version's journal
};

// Parses the journal: its entries when it is whole, nothing when it was cut short (no rename had begun then).
std::optional<std::vector<Entry>> parse_journal(std::string_view bytes) {
    const bool old = bytes.starts_with(kOldJournalHead);
    if (bytes.size() > kMaxJournal || !(old || bytes.starts_with(kJournalHead)) || !bytes.ends_with(kJournalEnd))
        return std::nullopt;
    std::string_view rest(bytes);
    rest.remove_prefix(kJournalHead.size());
    rest.remove_suffix(kJournalEnd.size());
    std::vector<Entry> entries;
    // Each entry: "{kind} {size} {path length} {path}", then " {staged name length} {staged name}" (not in an older
    // version's), and a line break.
    auto number = [&rest](std::uint64_t& out) {
        auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), out);
        if (ec != std::errc{} || end == rest.data() + rest.size() || *end != ' ') return false;
        rest.remove_prefix(static_cast<std::size_t>(end - rest.data()) + 1);
        return true;
    };
    auto text = [&rest, &number](char after) -> std::optional<std::string> {
        std::uint64_t length = 0;
        if (!number(length) || length + 1 > rest.size() || rest[length] != after) return std::nullopt;
        std::string out(rest.substr(0, length));
        rest.remove_prefix(length + 1);
        return out;
    };
    while (!rest.empty()) {
        Entry e;
        const auto space = rest.find(' ');
        if (space == std::string_view::npos) return std::nullopt;
        e.kind = std::string(rest.substr(0, space));
        rest.remove_prefix(space + 1);
        if (!number(e.size)) return std::nullopt;
        auto target = text(old ? '\n' : ' ');
        if (!target) return std::nullopt;
        e.target = fs::path(std::move(*target));
        if (!old && !(e.staged = text('\n'))) return std::nullopt;
        if (e.kind != "pdf" && e.kind != "takeoff") return std::nullopt;
        entries.push_back(std::move(e));
    }
    return entries;
}

// The names of the drawing's own files in its folder.
std::string lock_name(const std::string& pdf_name) { return "." + pdf_name + ".plenk.lock"; }
std::string journal_name(const std::string& pdf_name) { return "." + pdf_name + ".plenk.journal"; }
std::string temp_name(const std::string& name, std::string_view extension) {
    return safe_file::temp_path(fs::path(name), extension).string();
}

// The status of the entry `name` of `folder` (a link itself, not what it leads to); none when nothing is there.
std::optional<struct stat> entry_in(const safe_file::Folder& folder, const std::string& name) {
    struct stat st {};
    if (!folder || ::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return st;
}

// Where a drawing's files are: the PDF's folder and name, and its takeoff file's.
struct Site {
    safe_file::Folder folder;
    std::string name;
    safe_file::Folder takeoff_folder;
    std::string takeoff_name;
};

Site site_of(const DrawingLock& lock) {
    return Site{lock.folder(), lock.name(), lock.takeoff_folder(), lock.takeoff_name()};
}

// The drawing's status (links followed); none when it is not there.
std::optional<struct stat> drawing_status(const Site& site) {
    struct stat st {};
    if (!site.folder || !safe_file::read_status_in(site.folder, site.name, st)) return std::nullopt;
    return st;
}
std::optional<struct stat> drawing_status(const DrawingLock& lock) { return drawing_status(site_of(lock)); }

// Lock files held by this process (device and inode), by which descriptor, thread and mode: opening a drawing that
// the process holds already must not wait for itself.
struct Holding {
    dev_t device;
    ino_t inode;
    int fd;
    std::thread::id thread;
    bool exclusive;
};
std::mutex g_held_mutex;
std::vector<Holding> g_held;

void hold(int fd, bool on, bool exclusive = false) {
    std::lock_guard g(g_held_mutex);
    if (!on) {
        std::erase_if(g_held, [fd](const Holding& h) { return h.fd == fd; });
        return;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    g_held.push_back(Holding{st.st_dev, st.st_ino, fd, std::this_thread::get_id(), exclusive});
}

bool held_here(const struct stat& st) {
    std::lock_guard g(g_held_mutex);
    return std::ranges::any_of(g_held, [&](const Holding& h) { return h.device == st.st_dev && h.inode == st.st_ino; });
}

// How the calling thread holds the lock file of status `st`: none, or whether exclusively.
std::optional<bool> held_on_thread(const struct stat& st) {
    std::lock_guard g(g_held_mutex);
    std::optional<bool> out;
    for (const Holding& h : g_held)
        if (h.device == st.st_dev && h.inode == st.st_ino && h.thread == std::this_thread::get_id())
            out = out.value_or(false) || h.exclusive;
    return out;
}

// Reads the whole file open at `fd` into `out`; false when it can't be read or holds more than `limit` bytes.
bool read_upto(int fd, std::string& out, std::size_t limit) {
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (out.size() + static_cast<std::size_t>(n) > limit) return false;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// The journals standing beside a drawing and beside its backup (a drawing too), read for the staged files they name,
// whoever's each is and whatever is done with it: such a file is kept, never removed as a leftover, for the change
// the journal records may still be finished from it (by its owner, or once the journal is no longer left alone).
class StandingJournals {
public:
    // Adds the journal of the drawing `name` of `folder`, if one stands there. Only a regular file can be a journal
    // (a link, a folder or a FIFO there names nothing, and is not followed or opened); one that can't be read whole
    // may name any file.
    void add(const safe_file::Folder& folder, const std::string& name) {
        const std::string journal = journal_name(name);
        const auto st = entry_in(folder, journal);
        if (!st || !S_ISREG(st->st_mode)) return;
        const int fd = ::openat(folder.fd(), journal.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        struct stat opened {};
        std::string text;
        const bool read = fd >= 0 && ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
                          read_upto(fd, text, kMaxJournal);
        if (fd >= 0) ::close(fd);
        if (!read) unknown_ = true;
        texts_.push_back(std::move(text));
    }
    // Whether a journal names `staged` as the staged file of one of its entries (" {length} {name}" ends an entry).
    bool names(const std::string& staged) const {
        if (unknown_) return true;
        const std::string entry = fmt::format(" {} {}\n", staged.size(), staged);
        return std::ranges::any_of(texts_, [&](const std::string& t) { return t.find(entry) != std::string::npos; });
    }

private:
    std::vector<std::string> texts_;
    bool unknown_ = false;
};

// Whether the file `name` of `folder` may still be the very file noted: it is, or it can't be told.
bool still_noted(const safe_file::Folder& folder, const std::string& name, const safe_file::Made& made) {
    const int fd = ::openat(folder.fd(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno != ENOENT;
    const auto is = safe_file::made_of(fd);
    ::close(fd);
    return !is || *is == made;
}

// Goes through the lock's record of temporary files (when it is the user's own): with `remove`, removes those that
// writers of ours left (they died, or could not remove them), at a temporary name of one of the drawing's files
// (the PDF, its takeoff file, the journal, and the backup pair that the drawing's first page edit copies) in that
// file's folder, when each is provably what a writer of ours made there (see safe_file::remove_left) and no
// standing journal names it. Then the lines of the files that are gone are dropped; the others stay, to be removed
// once they are leftovers. Called only while no writer of ours is at work on the drawing.
void settle_record(const DrawingLock& lock, bool remove) {
    if (!lock.folder() || !lock.held()) return;
    struct Temps {
        safe_file::Folder folder;
        std::string name;
        std::string_view extension;
    };
    std::vector<Temps> temps{{lock.folder(), lock.name(), kPdfTemp},
                             {lock.folder(), journal_name(lock.name()), kJournalTemp}};
    if (lock.takeoff_folder()) temps.push_back({lock.takeoff_folder(), lock.takeoff_name(), kTakeoffTemp});
    // The backup pair beside the drawing, in the folder the lock reached (else where its path leads).
    const fs::path backup = backup_path(lock.pdf());
    const auto beside = [&](const fs::path& file, std::string_view extension) -> const Temps* {
        if (auto at = lock.place_of(file)) {
            temps.push_back({std::move(at->first), std::move(at->second), extension});
        } else if (auto place = safe_file::locate(file); place && !place->name.empty()) {
            temps.push_back({std::move(place->folder), std::move(place->name), extension});
        } else {
            return nullptr;
        }
        return &temps.back();
    };
    std::optional<std::pair<safe_file::Folder, std::string>> backup_at;
    if (const Temps* b = beside(backup, kPdfTemp)) backup_at.emplace(b->folder, b->name);
    beside(sidecar_path(backup), kTakeoffTemp);
    const auto noted = lock.noted();
    // A writer of ours whose files the record could not note (a lock file of someone else's) marked that it was at
    // work instead: where a mark stands, what such a writer left is looked for.
    const bool marked = remove && std::ranges::any_of(temps, [](const Temps& t) {
        return entry_in(t.folder, "." + t.name + ".plenk.writing").has_value();
    });
    if (noted.empty() && !marked) return;
    StandingJournals journals;
    journals.add(lock.folder(), lock.name());
    if (backup_at) journals.add(backup_at->first, backup_at->second);
    if (marked) {
        for (const Temps& t : temps)
            safe_file::remove_marked_left(t.folder, t.name, t.extension,
                                          [&journals](const std::string& name) { return journals.names(name); });
    }
    std::vector<DrawingLock::Noted> kept;
    for (const auto& e : noted) {
        const auto t = std::ranges::find_if(
            temps, [&](const Temps& of) { return safe_file::is_temp_name(e.name, of.name, of.extension); });
        // A line that names no temporary file of the drawing's is dropped.
        if (t == temps.end()) continue;
        if (journals.names(e.name)) {
            kept.push_back(e);
            continue;
        }
        if (remove && safe_file::remove_left(t->folder, e.name, &e.made)) continue;
        if (still_noted(t->folder, e.name, e.made)) kept.push_back(e);
    }
    if (kept.size() != noted.size()) lock.keep_noted(kept);
}

void remove_leftovers(const DrawingLock& lock) { settle_record(lock, true); }

// Whether a journal entry names the file `name` of `folder`: its name, in the same folder (an entry written relative
// to its writer's working folder counts from the journal's folder).
bool names(const Entry& e, const safe_file::Folder& journal_folder, const safe_file::Folder& folder,
           const std::string& name) {
    if (!folder || e.target.filename() != name) return false;
    const fs::path parent = e.target.parent_path();
    struct stat named {};
    struct stat st {};
    const bool found = parent.is_absolute() ? ::stat(parent.c_str(), &named) == 0
                                            : ::fstatat(journal_folder.fd(), parent.empty() ? "." : parent.c_str(),
                                                        &named, 0) == 0;
    return found && folder.status(st) && st.st_dev == named.st_dev && st.st_ino == named.st_ino;
}

// The journal of the drawing, read when it is one to act on: a whole regular file of this user or of someone who may
// change the drawing. `owner` receives its owner; `why`, when it is not one to act on, the reason.
struct JournalRead {
    std::optional<std::vector<Entry>> entries;  // none: there is none, or it was cut short (no rename had begun)
    uid_t owner = 0;
    std::optional<std::string> why;
    bool there = false;
    // The journal of one who may change the drawing, which could not be read here (`why` says why).
    bool unreadable = false;
};

JournalRead read_journal(const Site& lock) {
    JournalRead out;
    const std::string name = journal_name(lock.name);
    const auto st = entry_in(lock.folder, name);
    if (!st) return out;
    out.there = true;
    const auto drawing = drawing_status(lock);
    struct stat folder {};
    const struct stat* in = lock.folder.status(folder) ? &folder : nullptr;
    if ((out.why = safe_file::not_the_drawings(*st, drawing ? &*drawing : nullptr, in, in))) return out;
    out.owner = st->st_uid;
    const int fd = ::openat(lock.folder.fd(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat opened {};
    if (fd < 0 || ::fstat(fd, &opened) != 0 || opened.st_dev != st->st_dev || opened.st_ino != st->st_ino) {
        // Changed under us since it was looked at: not ours to act on. One that can't be opened says nothing here of
        // the change it records.
        const int err = errno;
        if (fd >= 0) ::close(fd);
        out.unreadable = fd < 0 && err != ENOENT;
        out.why = fd < 0 ? fmt::format("it is {}'s, and can't be read here: {}", safe_file::user_name(out.owner),
                                       io_error_text(err))
                         : std::string("it changed while it was read");
        return out;
    }
    std::string bytes;
    const bool read = read_upto(fd, bytes, kMaxJournal);
    ::close(fd);
    if (read) out.entries = parse_journal(bytes);
    return out;
}

// The file an entry renames: the drawing's PDF or its takeoff file, in their folders; none for anything else.
struct Renamed {
    const safe_file::Folder* folder = nullptr;
    const std::string* name = nullptr;
    std::string temp;
};

std::optional<Renamed> renamed_by(const Site& lock, const Entry& e) {
    const bool pdf = e.kind == "pdf";
    const safe_file::Folder& folder = pdf ? lock.folder : lock.takeoff_folder;
    const std::string& name = pdf ? lock.name : lock.takeoff_name;
    // Only the two files of this drawing are ever renamed, whatever the journal says, and only from a temporary name
    // that our writers give to the file renamed (an older version's: its fixed one).
    if (!names(e, lock.folder, folder, name)) return std::nullopt;
    const std::string_view extension = pdf ? kPdfTemp : kTakeoffTemp;
    if (!e.staged) return Renamed{&folder, &name, temp_name(name, extension)};
    if (!safe_file::is_temp_name(*e.staged, name, extension)) return std::nullopt;
    return Renamed{&folder, &name, *e.staged};
}

// Whether the file `name` of `folder` was made before the file `than` there: both times of birth known, and earlier.
bool born_before(const safe_file::Folder& folder, const std::string& name, const std::string& than) {
    const auto a = safe_file::made_at(folder, name);
    const auto b = safe_file::made_at(folder, than);
    const auto known = [](const safe_file::Made& m) { return m.born_s != 0 || m.born_ns != 0; };
    return a && b && known(*a) && known(*b) && std::pair(a->born_s, a->born_ns) < std::pair(b->born_s, b->born_ns);
}

// Whether an entry's staged file still waits under its temporary name: the journal owner's regular file of the size
// written, made no earlier than the file it is to replace. A commit exchanges the staged file with the revision it
// replaces (see safe_file::AtomicFile::expect), which then stands at the staged name until it is removed: that
// revision was there before the staged file was made, so it is older than the file now at the target's name, whoever's
// it is and whatever its size. (Where times of birth are not kept, only the record can tell it: see `noted_first`.)
// `why`, when a file that is no such one has the name, says what it is.
bool waiting(const Renamed& r, const Entry& e, uid_t owner, std::string* why = nullptr) {
    const auto st = entry_in(*r.folder, r.temp);
    if (!st) return false;
    struct stat folder {};
    const bool shared = r.folder->status(folder) && safe_file::others_may_write(folder);
    if (S_ISLNK(st->st_mode) || !S_ISREG(st->st_mode) || (shared && st->st_nlink > 1)) {
        if (why) *why = *safe_file::not_the_drawings(*st, nullptr, &folder);
        return false;
    }
    if (born_before(*r.folder, r.temp, *r.name)) {
        if (why)
            *why = fmt::format("it is older than {}, so it is the revision that the page edit replaced",
                               (*r.folder / *r.name).string());
        return false;
    }
    if (st->st_uid != owner) {
        if (why)
            *why = owner == ::geteuid()
                       ? fmt::format("it belongs to another user ({})", safe_file::user_name(st->st_uid))
                       : fmt::format("it belongs to {}, and the journal to {}", safe_file::user_name(st->st_uid),
                                     safe_file::user_name(owner));
        return false;
    }
    return static_cast<std::uint64_t>(st->st_size) == e.size;
}

// Whether the file at a staged name is the first that the record notes under that name; true where it notes none.
bool noted_first(const std::vector<DrawingLock::Noted>& noted, const Renamed& r) {
    const auto first = std::find_if(noted.begin(), noted.end(), [&](const auto& n) { return n.name == r.temp; });
    return first == noted.end() || safe_file::made_at(*r.folder, r.temp) == first->made;
}

// What is to be done about a journal of `owner`'s that can't be finished here.
std::string finished_by(uid_t owner) {
    if (owner == ::geteuid()) return "; it is finished by the next program that may replace the drawing's files there";
    return fmt::format("; it is finished when {} opens the drawing again", safe_file::user_name(owner));
}

// Under the exclusive lock: rolls a whole journal forward (its staged files are complete and synced), drops a partial
// one, and removes the temporary files of writers that died. A journal that is not the drawing's (see
// `not_the_drawings`) is left alone: a writer is refused, a reader goes on without it. Only the drawing's own files
// are replaced, and only by staged files of the journal's owner: anything else at a staged name is left alone. A
// colleague's journal that can't be finished here (the folder lets only them rename their files) is left too.
std::expected<void, SidecarError> recover_locked(const DrawingLock& lock) {
    const fs::path journal = lock.folder() / journal_name(lock.name());
    const Site site = site_of(lock);
    const JournalRead read = read_journal(site);
    const bool writer = lock.mode() != LockMode::Shared;
    const auto refuse = [&](const std::string& why) -> std::expected<void, SidecarError> {
        if (writer) return in_the_way(lock.pdf(), journal, why);
        note(left_alone(journal, why));
        remove_leftovers(lock);
        return {};
    };
    if (read.why) return refuse(read.unreadable ? *read.why + finished_by(read.owner) : *read.why);
    if (read.there) {
        const auto noted = lock.noted();
        for (const auto& e : read.entries.value_or(std::vector<Entry>{})) {
            const auto r = renamed_by(site, e);
            if (!r) continue;
            // A commit exchanges a staged file with the file it replaces (see safe_file::AtomicFile::expect), which
            // then stands at the staged name until it is removed: the file there is the staged one only as the file
            // the record notes first under that name (a writer notes its file as it makes it, and what an exchange
            // brought out after), where the record notes any, and only when it is not older than the file at the
            // target's name (`waiting`), which tells it where no record of the user's does (a colleague's journal,
            // or a lock file the user may not write).
            if (!noted_first(noted, *r)) continue;
            std::string why;
            if (!waiting(*r, e, read.owner, &why)) {
                // Put in place already; or someone else's file has the name now.
                if (!why.empty()) note(left_alone(*r->folder / r->temp, why));
                continue;
            }
            const int dir = r->folder->fd();
            if (::renameat(dir, r->temp.c_str(), dir, r->name->c_str()) != 0) {
                const int err = errno;
                const fs::path target = *r->folder / *r->name;
                // A reader goes on without it (see check_in_step), whoever's it is.
                if ((read.owner != ::geteuid() && (err == EPERM || err == EACCES)) || !writer)
                    return refuse(fmt::format("it is {}'s, of a page edit cut short, which can't be finished here: "
                                              "cannot replace {}: {}{}",
                                              safe_file::user_name(read.owner), target.string(), io_error_text(err),
                                              finished_by(read.owner)));
                return io(err, "replace", target);
            }
            if (auto s = safe_file::sync_folder(*r->folder); !s) return io(s.error());
        }
        if (::unlinkat(lock.folder().fd(), journal_name(lock.name()).c_str(), 0) != 0 && errno != ENOENT) {
            const int err = errno;
            if ((read.owner != ::geteuid() && (err == EPERM || err == EACCES)) || !writer)
                return refuse(fmt::format("it is {}'s, and can't be removed here: {}{}",
                                          safe_file::user_name(read.owner), io_error_text(err),
                                          finished_by(read.owner)));
            return io(err, "remove", journal);
        }
        if (auto s = safe_file::sync_folder(lock.folder()); !s) return io(s.error());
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

void tell(const std::string& message) { note(message); }

HeldAt::HeldAt(fs::path pdf, DrawingPlace place) : pdf_(std::move(pdf)), place_(place), outer_(t_held) { t_held = this; }

HeldAt::~HeldAt() { t_held = outer_; }

std::optional<DrawingPlace> place_of(const fs::path& pdf) {
    auto drawing = safe_file::locate(pdf, safe_file::Last::Follow, safe_file::Moved::Follow);
    auto takeoff = safe_file::locate(sidecar_path(pdf), safe_file::Last::Follow, safe_file::Moved::Follow);
    struct stat a {};
    struct stat b {};
    if (!drawing || !takeoff || !drawing->folder.status(a) || !takeoff->folder.status(b)) return std::nullopt;
    return DrawingPlace{static_cast<std::uint64_t>(a.st_dev), static_cast<std::uint64_t>(a.st_ino),
                        static_cast<std::uint64_t>(b.st_dev), static_cast<std::uint64_t>(b.st_ino)};
}

std::optional<DrawingPlace> place_of(const DrawingLock& lock) {
    struct stat pdf {};
    struct stat takeoff {};
    if (!lock.folder().status(pdf) || !lock.takeoff_folder().status(takeoff)) return std::nullopt;
    return DrawingPlace{static_cast<std::uint64_t>(pdf.st_dev), static_cast<std::uint64_t>(pdf.st_ino),
                        static_cast<std::uint64_t>(takeoff.st_dev), static_cast<std::uint64_t>(takeoff.st_ino)};
}

fs::path journal_path(const fs::path& real_pdf) { return beside(real_pdf, ".plenk.journal"); }

fs::path lock_path(const fs::path& real_pdf) { return beside(real_pdf, ".plenk.lock"); }

std::vector<fs::path> own_files(const fs::path& pdf) {
    const auto real = safe_file::resolve(pdf);
    const fs::path& at = real ? *real : pdf;
    return {pdf, sidecar_path(pdf), lock_path(at), journal_path(at)};
}

namespace {

// Whether `fd` is still the file `name` of `folder` (a lock file removed or replaced while we waited for it is not).
bool still_named(int fd, const safe_file::Folder& folder, const std::string& name) {
    struct stat held {};
    const auto named = entry_in(folder, name);
    return ::fstat(fd, &held) == 0 && named && held.st_dev == named->st_dev && held.st_ino == named->st_ino;
}

}  // namespace

DrawingLock::DrawingLock(DrawingLock&& other) noexcept
    : pdf_(std::move(other.pdf_)),
      real_pdf_(std::move(other.real_pdf_)),
      takeoff_(std::move(other.takeoff_)),
      folder_(std::move(other.folder_)),
      name_(std::move(other.name_)),
      takeoff_folder_(std::move(other.takeoff_folder_)),
      takeoff_name_(std::move(other.takeoff_name_)),
      fd_(std::exchange(other.fd_, -1)),
      mode_(other.mode_),
      made_(std::exchange(other.made_, false)),
      missing_(other.missing_),
      unused_(other.unused_),
      nested_(other.nested_),
      takeoff_read_(std::move(other.takeoff_read_)) {}

DrawingLock::~DrawingLock() {
    if (fd_ < 0) return;
    // Removed while still held, and only while the name still leads to the file this lock made: whoever opened it
    // meanwhile finds, once it has the lock, that the name no longer leads to its file, and starts again. A journal
    // left by a commit cut short keeps the file, as the next opener needs it.
    const std::string file = lock_name(name_);
    if (made_ && (mode_ == LockMode::Output || missing_ || unused_) && !entry_in(folder_, journal_name(name_)) &&
        still_named(fd_, folder_, file)) {
        ::unlinkat(folder_.fd(), file.c_str(), 0);
    } else if (mode_ != LockMode::Shared && !nested_) {
        // A writer that lets go of the lock has put in place or removed every file it made (or left them to its
        // journal): the lines of those that are gone go with them.
        settle_record(*this, false);
    }
    hold(fd_, false);
    ::close(fd_);
}

namespace {

// The record of temporary files in the lock file: for each, "made {device} {inode} {birth seconds} {birth
// nanoseconds} {name length} {name}" and a line break, at most this much in all. (An older version wrote "temp
// {device} {inode}" lines, which say no name.)
constexpr std::size_t kMaxRecord = 64 * 1024;
constexpr std::string_view kMade = "made ";

std::string record_line(const std::string& name, const safe_file::Made& made) {
    return fmt::format("{}{} {} {} {} {} {}\n", kMade, made.device, made.inode, made.born_s, made.born_ns,
                       name.size(), name);
}

// Reads "{number} " off the front of `rest`.
template <class N>
bool number_off(std::string_view& rest, N& out) {
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), out);
    if (ec != std::errc{} || end == rest.data() + rest.size() || *end != ' ') return false;
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()) + 1);
    return true;
}

}  // namespace

std::optional<std::pair<safe_file::Folder, std::string>> DrawingLock::place_of(const fs::path& target) const {
    if (target == sidecar_path(pdf_)) {
        if (takeoff_folder_ && !takeoff_name_.empty()) return std::pair{takeoff_folder_, takeoff_name_};
        return std::nullopt;
    }
    if (folder_ && real_pdf_ == pdf_ && target.has_filename() && target.parent_path() == pdf_.parent_path())
        return std::pair{folder_, target.filename().string()};
    return std::nullopt;
}

bool DrawingLock::drawing_status(struct ::stat& st, struct ::stat* folder) const {
    if (!folder_ || !safe_file::read_status_in(folder_, name_, st)) return false;
    if (folder != nullptr && !folder_.status(*folder)) *folder = {};
    return true;
}

bool DrawingLock::notes() const { return mode_ != LockMode::Shared && record_is_ours(); }

bool DrawingLock::record_is_ours() const {
    struct stat st {};
    return fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool DrawingLock::note(const std::string& name, int fd) const {
    struct stat st {};
    const auto made = safe_file::made_of(fd);
    if (fd_ < 0 || mode_ == LockMode::Shared || !made || !record_is_ours() || ::fstat(fd_, &st) != 0) return false;
    const std::string line = record_line(name, *made);
    if (static_cast<std::size_t>(st.st_size) + line.size() > kMaxRecord) return false;
    const ssize_t n = ::pwrite(fd_, line.data(), line.size(), st.st_size);
    return n == static_cast<ssize_t>(line.size());
}

std::vector<DrawingLock::Noted> DrawingLock::noted() const {
    std::vector<Noted> out;
    if (!record_is_ours()) return out;
    std::string text(kMaxRecord, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::pread(fd_, text.data() + got, text.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    // Whatever the record holds, it only says where to look: a line that is not one of ours (another version's, or
    // anything someone else wrote) is passed over.
    std::string_view rest(text);
    while (!rest.empty()) {
        Noted e;
        std::size_t length = 0;
        if (rest.starts_with(kMade)) {
            rest.remove_prefix(kMade.size());
            if (number_off(rest, e.made.device) && number_off(rest, e.made.inode) && number_off(rest, e.made.born_s) &&
                number_off(rest, e.made.born_ns) && number_off(rest, length) && length > 0 && length < rest.size() &&
                rest[length] == '\n') {
                e.name = std::string(rest.substr(0, length));
                rest.remove_prefix(length + 1);
                out.push_back(std::move(e));
                continue;
            }
        }
        const auto end = rest.find('\n');
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return out;
}

void DrawingLock::keep_noted(const std::vector<Noted>& kept) const {
    if (!record_is_ours()) return;
    std::string text;
    for (const Noted& e : kept) text += record_line(e.name, e.made);
    if (::pwrite(fd_, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()))
        (void)::ftruncate(fd_, static_cast<off_t>(text.size()));
}

namespace {

// Fails when the drawing is held open at its place on this thread (`HeldAt`) and the lock reached it elsewhere.
std::expected<void, SidecarError> held_there(const DrawingLock& lock) {
    for (const HeldAt* held = t_held; held != nullptr; held = held->outer()) {
        if (held->pdf() != lock.pdf()) continue;
        if (place_of(lock) == held->place()) return {};
        return std::unexpected(SidecarError::from_io(
            std::make_error_code(std::errc::operation_not_permitted),
            fmt::format("{} no longer leads to the drawing opened (a folder of its path was moved or swapped), and "
                        "nothing is read or written there while it does",
                        lock.pdf().string())));
    }
    return {};
}

// A failure to reach the drawing, in the words of its lock: a refusal as it is, anything else as "cannot lock".
std::unexpected<SidecarError> unreachable(const fs::path& pdf, const safe_file::Error& e) {
    if (e.refused) return io(e);
    return io(e.code.value(), "lock", pdf);
}

}  // namespace

std::expected<DrawingLock, SidecarError> lock_drawing(const fs::path& pdf, LockMode mode) {
    DrawingLock lock;
    lock.pdf_ = pdf;
    lock.mode_ = mode;
    // A path without a file name ("", "plans/") names no drawing: its lock file would be "..plenk.lock".
    if (pdf.empty())
        return std::unexpected(SidecarError::from_io(std::make_error_code(std::errc::no_such_file_or_directory),
                                                     "an empty path names no drawing"));
    if (pdf.filename().empty()) return io(no_file_error(pdf), "lock", pdf);
    const bool writer = mode != LockMode::Shared;
    // A reader follows the user's own links wherever they stand: it reads the drawing they lead to, in its folder,
    // where a writer would not go (see safe_file::locate).
    const auto moved = writer ? safe_file::Moved::Refuse : safe_file::Moved::Follow;
    auto place = safe_file::locate(pdf, safe_file::Last::Follow, moved);
    if (!place) {
        // A reader may go through a link of someone else's: it writes nothing through it, so takes no lock there.
        if (place.error().refused && !writer) {
            lock.real_pdf_ = pdf;
            lock.takeoff_ = sidecar_path(pdf);
            if (auto r = held_there(lock); !r) return std::unexpected(r.error());
            return lock;
        }
        return unreachable(pdf, place.error());
    }
    if (place->name.empty()) return io(no_file_error(pdf), "lock", pdf);
    lock.real_pdf_ = place->path();
    lock.folder_ = std::move(place->folder);
    lock.name_ = std::move(place->name);
    // The takeoff file's name may be a link of someone else's too: a writer is refused, a reader reads it as the
    // takeoff's reader decides (see sidecar::load) and nothing of a commit is put there.
    auto takeoff = safe_file::locate(sidecar_path(pdf), safe_file::Last::Follow, moved);
    if (takeoff) {
        lock.takeoff_ = takeoff->path();
        lock.takeoff_folder_ = std::move(takeoff->folder);
        lock.takeoff_name_ = std::move(takeoff->name);
    } else if (takeoff.error().refused && !writer) {
        lock.takeoff_ = sidecar_path(pdf);
    } else {
        return unreachable(pdf, takeoff.error());
    }
    if (auto r = held_there(lock); !r) return std::unexpected(r.error());

    const std::string file_name = lock_name(lock.name_);
    const fs::path file = lock.folder_ / file_name;
    const fs::path journal_file = lock.folder_ / journal_name(lock.name_);
    const int dir = lock.folder_.fd();
    // `flock` needs no more than reading: whoever can open the lock file can hold it and make the drawing's owner
    // wait. It is as open as the drawing, of its group, whatever the file-creation mask of the one who made it (read
    // bits only, and the owner's write bit), private for a drawing not there yet: the record of temporary files it
    // holds is the user's own, written by nobody else.
    const auto found = drawing_status(lock);
    const bool there = found.has_value();
    struct stat drawing {};
    if (found) drawing = *found;
    lock.missing_ = !there;
    const unsigned lock_mode = there ? drawing.st_mode & 0644u : 0600u;
    struct stat folder {};
    const struct stat* folder_status = lock.folder_.status(folder) ? &folder : nullptr;
    const auto journal_why = [&]() -> std::optional<std::string> {
        const auto st = entry_in(lock.folder_, journal_name(lock.name_));
        if (!st) return std::nullopt;
        return safe_file::not_the_drawings(*st, there ? &drawing : nullptr, folder_status, folder_status);
    };
    // Someone else's journal: a reader goes on as if there were none.
    if (auto why = journal_why(); why && !writer) note(left_alone(journal_file, *why));
    // A writer of the drawing would replace its takeoff file: another user's that is not the drawing's is nobody's
    // to replace here (its reader takes it for none, see sidecar::read_takeoff). Anything else that is no file there
    // fails the writer's read of it.
    if (mode == LockMode::Exclusive) {
        if (const auto st = entry_in(lock.takeoff_folder_, lock.takeoff_name_); st && S_ISREG(st->st_mode)) {
            struct stat takeoff_folder {};
            if (auto why = safe_file::not_the_drawings(
                    *st, there ? &drawing : nullptr,
                    lock.takeoff_folder_.status(takeoff_folder) ? &takeoff_folder : nullptr, folder_status))
                return in_the_way(pdf, lock.takeoff_, *why);
        }
    }
    // What stands at the lock file's name and is no lock file of the drawing's: a writer is refused, a reader goes on
    // without the lock.
    const auto not_a_lock = [&](const std::string& why) -> std::expected<DrawingLock, SidecarError> {
        if (writer) return in_the_way(pdf, file, why);
        note(left_alone(file, why));
        return std::move(lock);
    };
    bool remade = false;  // a lock file of the user's that others may write was removed, to be made afresh
    for (;;) {
        // A writer stops at someone else's journal before it makes anything.
        const auto stranger_journal = journal_why();
        if (stranger_journal && writer) return in_the_way(pdf, journal_file, *stranger_journal);
        // Readers leave no file behind: they use the lock file that the first writer of the drawing made (unless
        // there is an interrupted commit to finish, or they removed it to make it afresh).
        const bool journal = !stranger_journal && entry_in(lock.folder_, journal_name(lock.name_));
        const bool create = writer || journal || remade;
        constexpr int kFlags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
        int fd = -1;
        bool made = false;
        if (create) {
            // Made here or found: only a file this lock made is ever removed by it.
            fd = safe_file::make_file(lock.folder_, file_name, kFlags, lock_mode,
                                      there ? std::optional<unsigned>(drawing.st_gid) : std::nullopt, true);
            made = fd >= 0;
            if (fd < 0 && errno == EEXIST) fd = ::openat(dir, file_name.c_str(), kFlags);
        } else {
            fd = ::openat(dir, file_name.c_str(), kFlags);
        }
        int err = fd < 0 ? errno : 0;
        // Locking needs reading only (a lock file of a colleague's, made without write access for us).
        if (fd < 0 && (mode == LockMode::Shared || err == EACCES)) {
            fd = ::openat(dir, file_name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
            // The first reason stands when the lock file is not there at all (a folder we may not write).
            if (fd < 0 && errno != ENOENT) err = errno;
        }
        if (fd < 0) {
            // A link, a folder or anything else that is no file at the lock file's name is never used.
            if (const auto st = entry_in(lock.folder_, file_name); st && (S_ISLNK(st->st_mode) || !S_ISREG(st->st_mode)))
                return not_a_lock(*safe_file::not_the_drawings(*st, nullptr));
            if (mode == LockMode::Shared) return lock;  // a folder we may not write: nobody can edit it through us
            return io(err, "lock", pdf);
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return not_a_lock(fmt::format("it is {}, not a file", safe_file::kind_of(st)));
        }
        // Another user's lock file is a lock of the drawing's writers only when that user may change the drawing
        // (a colleague in a team folder); anyone else's, checked before it is waited for, is not ours to use: they
        // could hold it for ever. Nor is a hard link in a folder others may write: it is another file of the
        // user's too, whose mode is not the lock's to change.
        if (auto why = safe_file::not_the_drawings(st, there ? &drawing : nullptr, folder_status, folder_status)) {
            ::close(fd);
            return not_a_lock(*why);
        }
        // This thread holds the drawing's lock already (a reader that reads the takeoff again under its own lock):
        // that lock covers this one. Taking the file's lock again on another descriptor would wait for ourselves;
        // a writer under the thread's own shared lock can't be, and is refused at once.
        if (const auto outer = held_on_thread(st)) {
            if (writer && !*outer) {
                ::close(fd);
                return std::unexpected(SidecarError::from_io(
                    std::make_error_code(std::errc::resource_deadlock_would_occur),
                    fmt::format("cannot lock {}: this program reads it already, and would wait for itself",
                                pdf.string())));
            }
            lock.fd_ = fd;
            lock.nested_ = true;
            return lock;
        }
        // One of the user's made more open or less open before (by an earlier version, under another file-creation
        // mask, or beside a drawing whose mode changed since) is set to the lock's mode; a file with other names is
        // another file of the user's too, whose mode is not the lock's to change. One that others may write is not
        // changed but made afresh below: they may hold it open to write into it.
        const bool own = st.st_uid == ::geteuid() && st.st_nlink == 1;
        const bool others_write = own && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        if (own && !others_write) {
            // Its group's bits are for the drawing's group: one of another group (made in a team folder before) is
            // given the drawing's, or keeps no bit for its group that everyone lacks.
            if (there && st.st_gid != drawing.st_gid && ::fchown(fd, static_cast<uid_t>(-1), drawing.st_gid) == 0)
                st.st_gid = drawing.st_gid;
            const unsigned want = !there || st.st_gid == drawing.st_gid ? lock_mode : safe_file::others_at_most(lock_mode);
            if ((st.st_mode & 0777u) != want) (void)::fchmod(fd, (st.st_mode & 07000u) | want);
        }
        if (!flock_told(fd, writer ? LOCK_EX : LOCK_SH, pdf)) {
            const int lock_err = errno;
            ::close(fd);
            return io(lock_err, "lock", pdf);
        }
        // The writer of a new output removes the lock file it made when done; one who waited for it holds a lock
        // on a file nobody else will find, and must take the lock again on whatever the name leads to now.
        if (!still_named(fd, lock.folder_, file_name)) {
            ::close(fd);
            continue;
        }
        // A lock file of the user's that others may write is removed while it is held alone (a reader takes the
        // exclusive lock for it), and the lock is taken again on one made afresh, that only the user may write.
        // Where it can't be removed it is used as it is, and its record is not the user's (see record_is_ours).
        if (others_write) {
            if (!writer && !flock_told(fd, LOCK_EX, pdf)) {
                const int lock_err = errno;
                ::close(fd);
                return io(lock_err, "lock", pdf);
            }
            const bool named = still_named(fd, lock.folder_, file_name);
            if (!named || ::unlinkat(dir, file_name.c_str(), 0) == 0) {
                remade = remade || named;
                ::close(fd);
                continue;
            }
            if (!writer && !flock_retry(fd, LOCK_SH)) {
                const int lock_err = errno;
                ::close(fd);
                return io(lock_err, "lock", pdf);
            }
        }
        lock.fd_ = fd;
        // A lock file made afresh in the place of one that stood is the drawing's, kept as that one was. One that a
        // writer of a drawing not there left (an output's writer that died) is removed as if this lock had made it.
        lock.made_ = (made || (writer && !there)) && !remade;
        hold(fd, true, writer);
        break;
    }
    if (writer) {
        // Finishes a change cut short, and removes what writers that died left.
        if (auto r = recover_locked(lock); !r) return std::unexpected(r.error());
    } else if (!journal_why() && entry_in(lock.folder_, journal_name(lock.name_))) {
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
        // A reader may go through a link of someone else's (lock_drawing takes no lock there): keyed as spelled.
        if (!real && real.error().refused && drawings[i].second == LockMode::Shared) real = drawings[i].first;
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
    auto place = safe_file::locate(pdf);
    if (!place || place->name.empty()) return {};
    const std::string journal = journal_name(place->name);
    if (!entry_in(place->folder, journal)) return {};
    // A drawing this process holds already had its journal dealt with by that lock: taking it again would wait for
    // ourselves.
    if (const auto lock_file = entry_in(place->folder, lock_name(place->name)); lock_file && held_here(*lock_file))
        return {};
    // Someone else's journal is nothing of ours to finish, nor is one with other names in a folder others may write.
    struct stat drawing {};
    const bool there = safe_file::read_status_in(place->folder, place->name, drawing);
    struct stat folder {};
    if (const auto st = entry_in(place->folder, journal)) {
        const struct stat* in = place->folder.status(folder) ? &folder : nullptr;
        if (auto why = safe_file::not_the_drawings(*st, there ? &drawing : nullptr, in, in)) {
            note(left_alone(place->folder / journal, *why));
            return {};
        }
    }
    auto lock = lock_drawing(pdf, LockMode::Exclusive);
    if (!lock) return std::unexpected(lock.error());
    return {};
}

std::expected<void, SidecarError> check_in_step(const fs::path& pdf) {
    auto place = safe_file::locate(pdf, safe_file::Last::Follow, safe_file::Moved::Follow);
    if (!place || place->name.empty()) return {};
    // Read without a lock: only the journal's own facts are looked at.
    Site view{std::move(place->folder), std::move(place->name), {}, {}};
    const fs::path takeoff = sidecar_path(pdf);
    if (auto t = safe_file::locate(takeoff, safe_file::Last::Follow, safe_file::Moved::Follow)) {
        view.takeoff_folder = std::move(t->folder);
        view.takeoff_name = std::move(t->name);
    }
    const JournalRead read = read_journal(view);
    const fs::path journal = view.folder / journal_name(view.name);
    if (read.unreadable) {
        // The journal of one who may change the drawing, which can't be read here: whether the change it records
        // left the takeoff file behind the PDF can't be told, so the takeoff is not read as the PDF's.
        const std::string who = safe_file::user_name(read.owner);
        return std::unexpected(SidecarError::from_io(
            std::make_error_code(std::errc::resource_unavailable_try_again),
            fmt::format("{} may be out of step with {}: a page edit by {} is under way or was cut short, and its journal ({}) {}{}",
                        takeoff.string(), pdf.string(), who, journal.string(),
                        read.why->substr(read.why->find("can't be read here")), finished_by(read.owner))));
    }
    if (!read.there || read.why || !read.entries) return {};
    bool pdf_in = false, takeoff_waits = false;
    for (const auto& e : *read.entries) {
        const auto r = renamed_by(view, e);
        if (!r) continue;
        if (e.kind == "pdf") pdf_in = !waiting(*r, e, read.owner);
        else takeoff_waits = waiting(*r, e, read.owner);
    }
    if (!pdf_in || !takeoff_waits) return {};
    const std::string who = safe_file::user_name(read.owner);
    return std::unexpected(SidecarError::from_io(
        std::make_error_code(std::errc::resource_unavailable_try_again),
        fmt::format("{} is out of step with {}: a page edit by {} was cut short after the drawing was changed and "
                    "before its takeoff file was, and it can't be finished here (see {}){}",
                    takeoff.string(), pdf.string(), who, journal.string(), finished_by(read.owner))));
}

std::expected<void, SidecarError> commit_pair(const DrawingLock& lock, safe_file::AtomicFile* pdf,
                                              safe_file::AtomicFile* takeoff) {
    if (!lock.held() || !lock.folder())
        return std::unexpected(SidecarError::from_io(std::make_error_code(std::errc::operation_not_permitted),
                                                     fmt::format("cannot write {}: it is not locked", lock.pdf().string())));
    const std::string journal = journal_name(lock.name());
    const fs::path shown = lock.folder() / journal;
    // The takeoff file replaces only the one read through the lock (or goes where none was); the PDF, only the
    // revision its writer read (see safe_file::AtomicFile::expect). Both are looked at first: a file another program
    // put there meanwhile stops the commit before anything is written.
    if (takeoff != nullptr && lock.takeoff_read()) takeoff->expect(*lock.takeoff_read());
    for (auto* file : {pdf, takeoff})
        if (file != nullptr)
            if (auto r = file->as_expected(); !r) return io(r.error());
    // Made whole or not at all: each file must be one this user may replace where it stands (in a sticky folder,
    // another user's file only they or the folder's owner may), before anything is.
    for (auto* file : {pdf, takeoff})
        if (file != nullptr)
            if (auto r = safe_file::may_replace(file->folder(), file->name()); !r) return io(r.error());
    std::string text(kJournalHead);
    for (auto [kind, file] : {std::pair{"pdf", pdf}, std::pair{"takeoff", takeoff}}) {
        if (file == nullptr) continue;
        // Whoever finishes the commit may have another working folder.
        std::error_code ec;
        const std::string target = fs::absolute(file->target(), ec).string();
        text += fmt::format("{} {} {} {} {} {}\n", kind, file->size(), target.size(), target, file->temp_name().size(),
                            file->temp_name());
    }
    text += kJournalEnd;
    // The journal itself is replaced atomically and synced with its folder: it is there whole or not at all.
    // It names the drawing's files, so it is no more open than they are: the drawing, and the staged files, which
    // took their privacy from the drawing they come from (all there is of a new output's drawing).
    // Those who may change the drawing read it (to finish the change), whatever the file-creation mask of the one
    // who made it.
    safe_file::Openness like = safe_file::mode_of(lock.real_pdf());
    for (auto* file : {pdf, takeoff}) {
        struct stat st {};
        if (file != nullptr && ::fstat(file->fd(), &st) == 0) like &= static_cast<unsigned>(st.st_mode) | ~0666u;
    }
    {
        auto file = safe_file::AtomicFile::open_in(lock.folder(), journal, kJournalTemp, like, nullptr, &lock, nullptr,
                                                   safe_file::AtomicFile::NewMode::Whole);
        if (!file) return io(file.error());
        if (auto r = file->write(text); !r) return io(r.error());
        if (auto r = file->commit(true); !r) return io(r.error());
    }
    safe_file::stop_point("journal-written");
    safe_file::pause_point("journal-written");
    if (pdf != nullptr) {
        // What it replaced is kept until the takeoff file is in, so that it can be put back.
        if (auto r = pdf->install_kept(); !r) {
            // Nothing was replaced: the old pair stands.
            ::unlinkat(lock.folder().fd(), journal.c_str(), 0);
            return io(r.error());
        }
        safe_file::stop_point("pdf-installed");
        safe_file::pause_point("pdf-installed");
    }
    if (takeoff != nullptr) {
        if (auto r = takeoff->install(); !r) {
            // The takeoff file can't go in (another program's came there meanwhile, or it can't be replaced after
            // all): the PDF read is put back, and nothing of the change stays.
            if (pdf == nullptr || pdf->undo()) {
                ::unlinkat(lock.folder().fd(), journal.c_str(), 0);
                (void)safe_file::sync_folder(lock.folder());
                return io(r.error());
            }
            // Where the file system can't put the PDF back (it went in by a plain rename), the change can only be
            // finished: the journal stays for the next opener (what the PDF replaced is gone already), and says so.
            takeoff->keep();
            if (pdf != nullptr) pdf->release();
            safe_file::Error e = r.error();
            e.text += fmt::format("; {} is in, and {} is kept for the next program that opens the drawing to finish "
                                  "the change",
                                  pdf->target().string(), shown.string());
            return io(e);
        }
        safe_file::stop_point("takeoff-installed");
    }
    if (pdf != nullptr) pdf->release();
    // The renames reach the disk with their folders (one sync for a folder holding both).
    std::vector<std::pair<dev_t, ino_t>> synced;
    for (auto* file : {pdf, takeoff}) {
        struct stat st {};
        if (file == nullptr || !file->folder().status(st)) continue;
        if (std::find(synced.begin(), synced.end(), std::pair{st.st_dev, st.st_ino}) != synced.end()) continue;
        synced.emplace_back(st.st_dev, st.st_ino);
        if (auto r = safe_file::sync_folder(file->folder()); !r) return io(r.error());
    }
    if (::unlinkat(lock.folder().fd(), journal.c_str(), 0) != 0) return io(errno, "remove", shown);
    if (auto r = safe_file::sync_folder(lock.folder()); !r) return io(r.error());
    return {};
}

std::expected<void, SidecarError> may_replace_pair(const DrawingLock& lock) {
    if (!lock.folder())
        return std::unexpected(SidecarError::from_io(std::make_error_code(std::errc::operation_not_permitted),
                                                     fmt::format("cannot write {}: it is not locked", lock.pdf().string())));
    if (auto r = safe_file::may_replace(lock.folder(), lock.name()); !r) return io(r.error());
    if (lock.takeoff_folder())
        if (auto r = safe_file::may_replace(lock.takeoff_folder(), lock.takeoff_name()); !r) return io(r.error());
    return {};
}

}  // namespace plenk::sidecar
