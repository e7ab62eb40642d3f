// Safe replacement of files: every output is written to a temporary file beside it, checked, synced and renamed over
// its target, so a failed write never installs a broken file and leaves the old one as it was. Also the checks that
// keep an output from landing on an input or on something that is not a plain file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <system_error>
#include <vector>

struct stat;

namespace plenk::safe_file {

// A failed file operation: the system's error and a text that names the file ("cannot write /x/a.pdf.tmp: No space
// left on device (os error 28)").
struct Error {
    std::error_code code;
    std::string text;
    bool target = false;   // the target itself was refused (not a regular file), before anything was written
    bool refused = false;  // a refusal whose text says why (a link or file of someone else's), shown as it is
    bool changed = false;  // the target was not the file expected there (see AtomicFile::expect): nothing was written
};

// An open folder in which files are made, written, renamed and removed by name, so that nothing done in it can be
// led elsewhere by a folder of its path that someone swaps for a link meanwhile. Copies share one descriptor.
class Folder {
public:
    Folder() = default;
    int fd() const { return fd_ ? fd_->fd : -1; }
    explicit operator bool() const { return fd_ != nullptr; }
    // The folder as it was reached (links replaced by what they lead to), for messages.
    const std::filesystem::path& path() const { return path_; }
    // The path of `name` in the folder, for messages.
    std::filesystem::path operator/(std::string_view name) const;
    // The folder's status; false when it can't be had.
    bool status(struct ::stat& st) const;

    struct Fd {
        int fd = -1;
        explicit Fd(int f) : fd(f) {}
        Fd(const Fd&) = delete;
        Fd& operator=(const Fd&) = delete;
        ~Fd();
    };
    Folder(std::shared_ptr<const Fd> fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}

private:
    std::shared_ptr<const Fd> fd_;
    std::filesystem::path path_;
};

// A symbolic link that another user made, followed by a read: where it stands and who made it.
struct ForeignLink {
    std::filesystem::path link;
    unsigned maker = 0;
};

// Where a path leads: its folder, opened, and the last name in it (empty when the path names a folder itself: "/",
// "a/..").
struct Place {
    Folder folder;
    std::string name;
    // The path was a symbolic link of the user's own that leads to nothing yet: the link (`name` is where it points).
    std::optional<std::filesystem::path> dangling_link;
    // Reads only: the links of other users followed on the way.
    std::vector<ForeignLink> foreign;
    std::filesystem::path path() const { return name.empty() ? folder.path() : folder / name; }
};

// Whether a symbolic link at the last name of a path is followed.
enum class Last { Follow, Keep };

// Whether a link of the user's own that someone else may have moved where it stands is followed: never for a write
// through it, nor by a read in a folder reached before; by a read of a path, and to find where a drawing is (for its
// readers, and for what holds it open), it is.
enum class Moved { Refuse, Follow };

// Reaches `path` as the system would, but one name at a time from opened folders (openat, never following a link
// by itself): a symbolic link met on the way is followed only when this user or the system made it, by reading it;
// a link that anyone else made is refused, naming it and its owner, wherever it stands (a sticky shared folder, a
// team folder, a folder of another user): whoever made it chooses where a write through it lands. Nor is a link of
// the user's own followed once a name of the path was looked up in a folder where others may move the user's files
// (`others_may_move`): one of them could have renamed another link of the user's to that name, and chosen so where
// the write lands; it is refused, naming it and that folder (unless `moved` says to follow it). With Last::Keep a
// link at the last name is not followed (a write there replaces the link itself). A folder of the path missing is
// an error; the last name may be missing (a file not yet there).
std::expected<Place, Error> locate(const std::filesystem::path& path, Last last = Last::Follow,
                                   Moved moved = Moved::Refuse);

// Opens the folder `dir` as `locate` reaches it (every name of it a folder).
std::expected<Folder, Error> open_folder(const std::filesystem::path& dir);

// Opens the folder `dir`, making the folders of it that are missing (with `mode` less the file-creation mask) one at
// a time inside the folder reached before, as `locate` reaches them. `made`, when given, receives the folders made,
// innermost first.
std::expected<Folder, Error> make_folders(const std::filesystem::path& dir, unsigned mode = 0777,
                                          std::vector<std::filesystem::path>* made = nullptr);

// Removes the file `name` of `folder` (not a folder); false when it was not there or could not be removed.
bool remove_in(const Folder& folder, const std::string& name);

// Removes the file at `path`, reached as `locate` reaches it (a link at its name is removed, not followed).
bool remove_file(const std::filesystem::path& path);
// Removes the empty folder at `path`, reached the same way.
bool remove_folder(const std::filesystem::path& path);

// Whether a symbolic link of the user `uid` may be followed for a write: the user's own or the system's.
bool trusted_link_owner(unsigned uid);

// Whether the user `uid` may change the file whose status is `drawing`: its owner, a member of its group where the
// group may write it, or anyone where everyone may; or, given the status of the folder it stands in (`folder`),
// whoever may put another file in its place there (see `may_replace_as`): every writer of ours replaces a drawing's
// files by renaming, never writing into them.
bool may_change(unsigned uid, const struct ::stat& drawing, const struct ::stat* folder = nullptr);

// Whether the user `uid` is a member of the group `gid` (its primary group, or one the user database lists it in).
bool in_group(unsigned uid, unsigned gid);

// Whether the user `uid` may put a file in place of the file of status `file` (none: a name not taken) in the folder
// of status `folder`: the system's user always; else the folder lets the user add and remove names (write and
// search, by the user's class: owner, member of its group, or anyone), and, where it is sticky, the file is the
// user's or the folder is.
bool may_replace_as(unsigned uid, const struct ::stat& folder, const struct ::stat* file);

// Whether this user may put a file in place of what stands at the name `name` of `folder` (rename over it, or make it
// where none is): the folder lets the user add and remove names, and, where it is sticky, what stands there is the
// user's or the folder is. The error says why, naming the file: "cannot replace {file}: it belongs to another user
// ({name}), and {folder} is a sticky folder: only they or its owner ({name}) may replace it", or the system's reason.
// Every writer that puts files in place asks this before it replaces anything.
std::expected<void, Error> may_replace(const Folder& folder, const std::string& name);

// Whether someone else than this user may add or remove names in the folder whose status is `folder`: it belongs
// to another user, or its group or everyone may write it.
bool others_may_write(const struct ::stat& folder);

// Whether someone else than this user (or the system) may rename the user's files in the folder whose status is
// `folder`, so that what stands at one of its names may be another file of the user's moved there: its owner, when
// that is someone else, or whoever may write it, unless it is sticky. The user's own private group (named as the
// user, listing nobody else) is not someone else.
bool others_may_move(const struct ::stat& folder);

// Why the entry whose status (not following links) is `st`, found at one of the names a drawing keeps beside it
// (its takeoff file, backup, journal, staged files, lock file), is not the drawing's: a symbolic link, something
// other than a regular file (said as what it is), a file of another user who may not change the drawing (the
// drawing's status, none when it is not there: then only the user's own file is the drawing's), or, in a folder
// others may write (its status `folder`), a file with more than one name: a hard link there may have been made by
// anyone who could open the file, to whatever file of the user's they could. None when it is. `drawing_folder`, the
// status of the drawing's folder where it is known, counts those who may replace the drawing there among those who
// may change it (see `may_change`).
std::optional<std::string> not_the_drawings(const struct ::stat& st, const struct ::stat* drawing,
                                            const struct ::stat* folder = nullptr,
                                            const struct ::stat* drawing_folder = nullptr);

// What a file of this status is, in words: "a folder", "a FIFO", "a device", "a socket", "a symbolic link", "a file".
std::string kind_of(const struct ::stat& st);

// The temporary sibling of `target`: its extension (the part of the file name after the last dot; a dot that
// begins the name does not count) replaced by `extension`, which is appended after a dot when there is none.
// temp_path("/x/plan.pdf", "pdf.tmp") is /x/plan.pdf.tmp.
std::filesystem::path temp_path(const std::filesystem::path& target, std::string_view extension);

// The name a writer of this program gives its temporary file for the file `name`: the name of its temporary sibling
// (`temp_path`) with a random part of its own before the ".tmp" ("plan.pdf" with "pdf.tmp" gives
// "plan.pdf.plenk-k3d9x2mq7cae.tmp"; the name is shortened where the whole would be longer than a name can be). The
// file is made exclusively under a name made afresh, so no file of anyone else's is ever at the name a writer
// writes, and no file at any other name (another program's next version at plan.pdf.tmp) is in its way.
std::string unique_temp_name(std::string_view name, std::string_view extension);
// Whether `candidate` is a name that `unique_temp_name` gives for `name` and `extension`.
bool is_temp_name(std::string_view candidate, std::string_view name, std::string_view extension);

// The file a write to `path` really changes, as `locate` reaches it: symbolic links of the user's own followed
// (also a link whose target does not exist yet), folders on the way replaced by what links lead to. A link that
// another user made, at any name of the path, is refused.
std::expected<std::filesystem::path, Error> resolve(const std::filesystem::path& path);

// Refuses a path on whose way a symbolic link stands that `locate` does not follow: every name of the path is looked
// at, its last one too (a folder about to be made under the path, or written into), up to the first that is missing.
std::expected<void, Error> check_links(const std::filesystem::path& path);

// Whether both paths name one existing file (device and inode compared, so links and other spellings count).
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// Where a write to a path lands, as the system resolves the path (symbolic links followed, "dir/.." only through
// a folder that exists): an existing file by its device and inode; a file not yet there by its folder's device and
// inode and its name. Two spellings with one identity write the same file.
struct FileId {
    unsigned long long device = 0;
    unsigned long long inode = 0;
    std::string name;  // empty for an existing file
    friend auto operator<=>(const FileId&, const FileId&) = default;
};

// The identity of `path`, or the error that resolving it gives (a missing folder on the way: "cannot write
// nodir/../plan.pdf: No such file or directory (os error 2)").
std::expected<FileId, Error> file_id(const std::filesystem::path& path);

// Refuses, before anything is written, outputs that would destroy an input or cannot be replaced safely: an output
// that is the same file as one of `inputs` (compared by `file_id`, so other spellings count, also of files not
// there yet), or that exists and is not a regular file (a folder, a device, a FIFO), and two outputs that are one
// file. The error text names the output. An output in a folder that does not exist names no file and passes; its writer fails.
std::expected<void, std::string> check_outputs(const std::vector<std::filesystem::path>& outputs,
                                               const std::vector<std::filesystem::path>& inputs);

// Where the writers of a drawing note the temporary files they make (the drawing's lock file, see drawing_lock.hpp),
// so that a writer of ours that dies leaves files that the next one can find (by name, without reading the folder)
// and remove (see `remove_left`).
class TempRecord {
public:
    virtual ~TempRecord() = default;
    // Notes the temporary file `name`, made just now and open at `fd` (before anything is written into it); false
    // when it can't be noted (the record is not ours to write).
    virtual bool note(const std::string& name, int fd) const = 0;
    // Where the writer of the record's holder (a drawing's) writes `target` when it lies beside the drawing: the
    // folder the holder reached and the target's name there, so that the path is never walked again (another folder
    // may stand at its name by now). None for a target elsewhere.
    virtual std::optional<std::pair<Folder, std::string>> place_of(const std::filesystem::path& /*target*/) const {
        return std::nullopt;
    }
    // The status of the drawing where the holder reached it, and of its folder (`folder`, when asked); false where
    // the drawing's can't be had.
    virtual bool drawing_status(struct ::stat& /*st*/, struct ::stat* /*folder*/ = nullptr) const { return false; }
    // Whether the record can note the files its holder's writer makes (see `note`): a writer whose files it can't
    // note marks that it is at work instead, as writers that no record keeps do (see AtomicFile).
    virtual bool notes() const { return true; }

protected:
    TempRecord() = default;
    TempRecord(const TempRecord&) = default;
    TempRecord& operator=(const TempRecord&) = default;
};

// What identifies a file made: its device and inode, and its time of birth where the file system keeps one (none:
// both 0). An inode freed is given to the next file made; its time of birth is not.
struct Made {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t born_s = 0;
    std::uint32_t born_ns = 0;
    friend bool operator==(const Made&, const Made&) = default;
};
// The identity of the file open at `fd`; none when it can't be had.
std::optional<Made> made_of(int fd);
// The identity of what stands at the name `name` of `folder` (a link itself); none when nothing does.
std::optional<Made> made_at(const Folder& folder, const std::string& name);

// A file as it was read: its device and inode, its size and modification time. What stands at its name later is
// still that revision only where all four agree (a rename brings another inode, a write in place another size or
// time; a rename changes none of them).
struct Revision {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_s = 0;
    std::int64_t mtime_ns = 0;
    static Revision of(const struct ::stat& st);
    bool is(const struct ::stat& st) const;
    friend bool operator==(const Revision&, const Revision&) = default;
};

// What a file expects to find at its target's name when it goes in: the revision it replaces (the file it was made
// from, or read with it), or nothing (a file made where none was).
struct Standing {
    std::optional<Revision> file;
    friend bool operator==(const Standing&, const Standing&) = default;
};

// Permission bits that leave a new file as open as the file-creation mask lets it be.
inline constexpr unsigned kAnyMode = 0666;

// A folder on the way to a file that not everyone may search, so that only some users can reach what it holds:
// the folder (device and inode) and who may pass it (its owner, group and permission bits).
struct Gate {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    unsigned owner = 0;
    unsigned group = 0;
    unsigned mode = 0;
    friend bool operator==(const Gate&, const Gate&) = default;
};

// The folders that keep someone out on the way to `folder`: itself and each folder above it, up to the root, as the
// system goes up from it (so the way the file was reached, links followed). A folder above that can't be looked at
// counts as one that lets nobody else pass.
std::vector<Gate> gates_of(const Folder& folder);

// How open a file made from others may be at most: no read or write bit that they lack (`mode`), and, when only some
// users can reach them (`gates`: a file in a 0700 folder is its owner's alone, whatever its own mode), no bit for its
// group or for everyone where it is made in a folder that someone reaches who can't pass those gates. A mode alone is
// that of a file everyone can reach.
// The bits of `mode` for the group are those of `group`, the group of the files it comes from: a file made from them
// is of that group where it can be (see AtomicFile), and where it is of another, its group has no bit that everyone
// lacks. No group where they name none (nothing was read), or where they are of several groups: then their group bits
// are no more than everyone's already (`others_at_most`), and a file made from them may be of any group.
struct Openness {
    unsigned mode = kAnyMode;
    std::vector<Gate> gates;
    std::optional<unsigned> group;
    Openness() = default;
    Openness(unsigned m) : mode(m) {}  // NOLINT: implicit, a mode alone is the openness of a file anyone reaches
    Openness(unsigned m, std::vector<Gate> g, std::optional<unsigned> of = std::nullopt)
        : mode(m), gates(std::move(g)), group(of) {}
    // The openness of the file of status `st` (its permission bits and its group), reached through `gates`.
    static Openness of(const struct ::stat& st, std::vector<Gate> gates = {});
    // No more open than either.
    Openness& operator&=(const Openness& other);
    friend Openness operator&(Openness a, const Openness& b) { return a &= b; }
};

// `mode` with no bit for the group that everyone lacks: the most a file may give a group that is not the group of
// the files it comes from.
constexpr unsigned others_at_most(unsigned mode) { return mode & ~(070u & ~((mode & 07u) << 3)); }

// Makes the file `name` of `folder` exclusively (openat with O_CREAT | O_EXCL and `flags`; O_NOFOLLOW and O_CLOEXEC
// always), with the permission bits `mode` (less the file-creation mask, unless `exact`: the mode of a file it
// replaces), and, where `group` is given, of that group: it is made without bits for its group, given the group (a
// group the user belongs to: fchown), and only then the group's bits, so that no member of the group a new file would
// take otherwise (a team folder's) can open it meanwhile. Where it can't be given the group, its group gets no bit
// that everyone lacks. The descriptor, or -1 with errno set.
int make_file(const Folder& folder, const std::string& name, int flags, unsigned mode,
              std::optional<unsigned> group = std::nullopt, bool exact = false);

// Gives the file open at `fd` (of status `st`, this user's) the group `group` where it has another, or, where it
// can't be given it, takes from its group every bit that everyone lacks (`others_at_most`). False where a change failed.
bool keep_group(int fd, const struct ::stat& st, unsigned group);

// The permission bits a file made in `folder` may have at most, of those it could have (`mode`), when it is made from
// files of openness `from`: its group and everyone keep theirs only when all who can reach `folder` can pass the
// gates of `from` (a gate on the way to `folder` too, or a folder on that way that lets through no one else).
unsigned narrowed_for(unsigned mode, const Openness& from, const Folder& folder);

// Whether this process may give a file of its user's the group `gid` (fchown): the system's user, or a member.
bool may_give_group(unsigned gid);

// The permission bits and the group of a file that the user `self` makes in place of the file of status `old`, made
// from files of openness `like` (the drawing it is kept beside, or made of). Whoever could read (write) the file
// replaced and can read (write) the files it comes from keeps that, and nobody gains it who can't: the file is of
// their group (`like.group`) wherever it can be of that group (`may_give(gid)`: the user may give it, or the folder
// does), that group reading (writing) it where a member of it other than the user could read (write) the file
// replaced, everyone else where
// someone outside the group could, each as far as the files it comes from let them. Where it can't be of their
// group, it keeps the group of the file replaced (or takes the user's, where it can't keep that either), whose
// members may not be theirs: its group gets what everyone gets. Where `like` names no one group (nothing was read,
// or files of several groups), it keeps the group of the file replaced, no more open than both. The owner's bits
// and the bits beyond reading and writing are those of the file replaced, less what `like` lacks. (The gates of
// `like` narrow it further where it is made: see `narrowed_for`.)
struct Keeping {
    unsigned mode = 0;
    std::optional<unsigned> group;  // none: whatever group a new file takes
};
Keeping kept_access(const struct ::stat& old, const Openness& like, unsigned self,
                    const std::function<bool(unsigned)>& may_give);

// The openness of the file at `path` (links followed, reached as a read reaches it), for a file made from it: its
// permission bits and the gates on the way to the folder it stands in; kAnyMode when nothing is there, and private
// (0600) when it can't be read.
Openness mode_of(const std::filesystem::path& path);

// A file being replaced. `open` reaches the target as `locate` does (links of the user's own followed, anyone
// else's refused; a link to no file is refused: it makes no file where a link points), refuses a target that is not
// a regular file, and makes the temporary file afresh in the folder so reached (so that nothing swapped into the
// path later can lead the write elsewhere) under an exclusive lock, held while its writer lives (so that a file
// nobody holds is known left), already with its final mode, so that nobody else can open it while it is written: the mode of the file it
// replaces, or for a new file read and write for everyone less the file-creation mask; either way less every read
// and write bit that `like` lacks, the bits of the file it comes from (the original of a backup, the drawing of a
// takeoff file or an export), so that it is never more open than that one, and less its group's and everyone's
// bits where others reach the folder who could not reach that file (`narrowed_for`). A file that replaces another
// keeps to it whoever could read or write that one and can read or write the files it comes from, and gives it to
// nobody else (`kept_access`); a new file is of the group of the files it comes from (`like.group`). The group is
// given before its group gets its bits (see `make_file`); where it can't be, its group gets no bit that everyone
// lacks. Before anything is written, a target that stands there must be one this user may replace in its folder
// (`may_replace`: in a sticky folder, only its owner or the folder's may).
// With `drawing`, the target is one of the names kept beside that drawing (its takeoff file, its backup): a file
// there that is not the drawing's (`not_the_drawings`) is refused with whose it is, never replaced. The temporary
// file has a name of its own
// (`unique_temp_name`): with `record` (a drawing's writer), it is noted there as it is made, and the next writer or
// reader of the drawing removes it when the writer dies; without one, or with one that can't note it (a lock file of
// another user's), the writer holds the mark of the target's writers (".{name}.plenk.writing" beside it, removed by
// the last to finish) and, when it finds the mark left by an earlier writer, removes when it opens those that earlier
// writers of the same target left (see `remove_left`; a drawing's next opener does too: see `remove_marked_left`).
// A file at any other name is never removed.
// `commit` syncs the data, renames the temporary file over the target and syncs the folder. Dropped without a
// commit (any failure), the temporary file is removed and the target is untouched; `keep_staged` leaves the
// complete, synced temporary file for a later rename (the two-file commit of a drawing).
class AtomicFile {
public:
    // A new file's permission bits: those of `like` less the file-creation mask, as files the user makes are, or
    // whole (NewMode::Whole): a file of the drawing's that its other writers must be able to read (its journal, its
    // backup), whatever the mask of the one who made it.
    enum class NewMode { Masked, Whole };
    static std::expected<AtomicFile, Error> open(const std::filesystem::path& target, std::string_view temp_extension,
                                                 const Openness& like = kAnyMode,
                                                 const std::filesystem::path* drawing = nullptr,
                                                 const TempRecord* record = nullptr, NewMode new_mode = NewMode::Masked);
    // The same for the file `name` of a folder opened already (the drawing's own folder, held by its lock);
    // `drawing_folder`, where known, is the status of the drawing's folder (see `not_the_drawings`).
    static std::expected<AtomicFile, Error> open_in(const Folder& folder, const std::string& name,
                                                    std::string_view temp_extension,
                                                    const Openness& like = kAnyMode,
                                                    const struct ::stat* drawing = nullptr,
                                                    const TempRecord* record = nullptr,
                                                    const struct ::stat* drawing_folder = nullptr,
                                                    NewMode new_mode = NewMode::Masked);
    // A file of the program's own folders (its data folder): readable by this user only (0600), and no link at the
    // target's name is ever followed: the commit puts the file in the link's place. A folder there is refused.
    static std::expected<AtomicFile, Error> open_own(const std::filesystem::path& target,
                                                     std::string_view temp_extension);

    AtomicFile(AtomicFile&& other) noexcept;
    AtomicFile& operator=(AtomicFile&&) = delete;
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    ~AtomicFile();

    // Writes all bytes (short writes continued, interruptions retried); a write that takes nothing fails.
    std::expected<void, Error> write(std::string_view bytes);
    // Syncs the data written so far to the storage device.
    std::expected<void, Error> sync();
    // Puts the file in place (`commit`, `install`) only while its target's name holds `standing`; without it,
    // whatever stands there is replaced. A file that replaces a revision is exchanged with what stands at the name in
    // one step, and what came out is looked at: where it is not that revision (another program renamed another
    // there meanwhile, or wrote the file in place), the two are exchanged back, and the commit fails having replaced
    // nothing, its error `changed` ("{target} was changed by another program while it was read; nothing was
    // written"); what came out is noted in the writer's record (see TempRecord) before it is removed, so that a
    // writer that dies then leaves nothing of it that the next one can't tell. Where the file system can't exchange
    // names, the name is looked at right before a plain rename: the closest check there is, which a revision renamed
    // there between the two escapes. A file made where none was goes in only where still none is ("another program
    // put a file at {target} meanwhile; nothing was written").
    void expect(Standing standing) { expected_ = std::move(standing); }
    // What stood at the target's name when the file was opened.
    const Standing& found() const { return found_; }
    // Fails (`changed`, as a commit would) where the target's name holds now another file than `expect` said.
    std::expected<void, Error> as_expected() const;

    // Sync (always when `durable`, else only when a file is replaced), rename over the target, folder sync.
    std::expected<void, Error> commit(bool durable = false);
    // Syncs the temporary file and keeps it, still locked, for `install`.
    std::expected<void, Error> stage();
    // Renames a staged file over its target (the lock is held until then) and releases it.
    std::expected<void, Error> install();
    // The same, but what it replaced by an exchange (see `expect`) is kept under the temporary name, so that `undo`
    // can put it back, until `release` removes it and lets go of the file.
    std::expected<void, Error> install_kept();
    // Puts back what `install_kept` replaced, and the file is staged again (dropped, it is removed). Fails where
    // nothing can be put back: the file went in by a plain rename (the file system can't exchange names).
    std::expected<void, Error> undo();
    // Removes what `install_kept` replaced and lets go of the file.
    void release();
    // Lets go of the file and leaves the temporary file on disk (a two-file commit that a later opener finishes).
    void keep();

    // Opens the temporary file again for reading (the very file written, found in its folder).
    std::expected<int, Error> reopen() const;

    const std::filesystem::path& target() const { return target_; }
    const std::filesystem::path& temp() const { return temp_; }
    const Folder& folder() const { return folder_; }
    const std::string& name() const { return name_; }
    // The temporary file's name in the folder.
    const std::string& temp_name() const { return temp_name_; }
    std::uint64_t size() const { return written_; }
    int fd() const { return fd_; }

private:
    AtomicFile(Folder folder, std::string name, std::string temp_name, int fd)
        : target_(folder / name), temp_(folder / temp_name), folder_(std::move(folder)), name_(std::move(name)),
          temp_name_(std::move(temp_name)), fd_(fd) {}
    void discard();
    std::expected<void, Error> rename_in();
    std::unexpected<Error> rename_failed(int err) const;
    // Puts the file at its target's name as `expect` says; what an exchange brought out stays at the temporary name
    // (`replaced_`).
    std::expected<void, Error> put_in();
    std::unexpected<Error> changed_error() const;
    // Removes what an exchange brought out, where it is still that file.
    void remove_replaced();

    std::filesystem::path target_;
    std::filesystem::path temp_;
    Folder folder_;
    std::string name_;
    std::string temp_name_;
    int fd_ = -1;
    int mark_ = -1;  // the mark of its writers held, for a file that no drawing's lock keeps a record for
    std::uint64_t written_ = 0;
    bool staged_ = false;
    // The record that noted the file as it was made (see TempRecord), where one did.
    const TempRecord* record_ = nullptr;
    Standing found_;
    std::optional<Standing> expected_;
    // After an exchange: what stood at the target's name, now at the temporary name.
    std::optional<Revision> replaced_;
    // The temporary name holds a file that is not ours (an exchange could not be undone whole): never removed.
    bool temp_not_ours_ = false;
};

// Writes `bytes` to `target` through its temporary sibling in one step (see AtomicFile).
std::expected<void, Error> write_atomic(const std::filesystem::path& target, std::string_view temp_extension,
                                        std::string_view bytes, bool durable = false,
                                        const Openness& like = kAnyMode);

// Writes `bytes` to a file of the program's own folders in one step (see AtomicFile::open_own).
std::expected<void, Error> write_own(const std::filesystem::path& target, std::string_view temp_extension,
                                     std::string_view bytes, bool durable = false);

// Removes the file `name` of `folder` when it is provably a temporary file that a writer of ours made and left (it
// died, or could not remove it): a regular file of this user with no other name, that no live writer holds (each
// holds a lock on its temporary file until it is in place), and, with `made`, still the very file noted when it was
// made. The caller has checked that the name is one a writer of ours gives (`is_temp_name`). True when removed.
bool remove_left(const Folder& folder, const std::string& name, const Made* made = nullptr);

// Where the mark of the writers of the file `target` of `folder` stands (a writer of ours that no record kept may have
// died: see AtomicFile), removes what they left under temporary names of ours (`extension`) as `remove_left` does,
// but none that `keep` says to keep (a staged file that a journal names); the mark goes with the last of them, while
// no writer holds it. The folder is listed only where the mark stands.
void remove_marked_left(const Folder& folder, const std::string& target, std::string_view extension,
                        const std::function<bool(const std::string&)>& keep);

// A folder of this program's own (its data folder, recovery copies, chats, models, working folders), made with its
// missing parents readable by this user only (0700); an existing one of this user loses whatever it gave others.
// Anything else at the path, or a folder of another user, is an error.
std::expected<void, Error> private_folder(const std::filesystem::path& dir);

// Syncs the folder holding `file`, so a rename in it survives a crash.
std::expected<void, Error> sync_folder(const std::filesystem::path& file);
std::expected<void, Error> sync_folder(const Folder& folder);

// Reading. A file is read as it is written: the path is walked one name at a time from opened folders, and the
// file at its last name is opened there, never by the path again (so that a folder of the path, or the file,
// swapped for a link meanwhile can't lead the read elsewhere). A symbolic link of the user's own or the system's is
// followed; one that another user made is followed only to a file of that user's own: it never leads a read to a
// file of this user's (or of anyone else's), which its maker could not have read, and the read is refused naming
// the link ("refusing to follow {link}: it is a symbolic link that another user ({name}) made, and it leads to a
// file that is not theirs").

// Opens a file for reading without blocking (a FIFO or a device never stalls the caller) and refuses anything but a
// regular file; returns the descriptor (blocking again) or the error. A folder gives EISDIR.
// `openness`, when given, receives the openness of the file opened (see `mode_of`).
std::expected<int, Error> open_regular(const std::filesystem::path& path, Openness* openness = nullptr);
// The same for the file `name` of a folder opened already (a drawing's, as its lock reached it): a link at the name
// is followed as above, but for one of the user's own in a folder where others may move the user's files, which
// came there after the folder was reached, maybe by their hand, and is refused as `locate` refuses it.
std::expected<int, Error> open_regular_in(const Folder& folder, const std::string& name,
                                          Openness* openness = nullptr);
// Reaches `path` as a read does (see above), its last name followed or kept: links of other users followed on the
// way are listed in the place.
std::expected<Place, Error> locate_for_reading(const std::filesystem::path& path, Last last = Last::Follow);
// Opens the file at a place reached so (a link at its name followed as a read follows it, and every link of
// another user on the way to it counted); `found`, when given, receives where the file opened stands. With
// Moved::Refuse, a place of a folder opened before is read as `open_regular_in` reads it.
std::expected<int, Error> open_regular_at(const Place& place, struct ::stat* status = nullptr, Place* found = nullptr,
                                          Moved moved = Moved::Follow);

// The status of the file a read of `path` (or of `name` in `folder`) would open, reached the same way (nothing is
// opened); false when there is none, or the read would be refused.
bool read_status(const std::filesystem::path& path, struct ::stat& status);
bool read_status_in(const Folder& folder, const std::string& name, struct ::stat& status);

// Reads a whole regular file, opened as open_regular opens it; `status`, when given, receives the status of the very
// file read (not of whatever stands at the path by then).
std::expected<std::string, Error> read_regular(const std::filesystem::path& path, struct ::stat* status = nullptr);
// Reads the whole file open at `fd` (a regular file) and closes it; `status` as above.
std::expected<std::string, Error> read_all(int fd, struct ::stat* status = nullptr);

// A failure to read `path` (from open_regular or read_regular) with a text that names it: "cannot read {path}:
// {reason}", or "cannot read {path}: it is a symbolic link to {target}, which does not exist"; a refusal that names
// the file already is kept.
Error named_read_error(const std::filesystem::path& path, Error e);

// Reads a whole regular file as read_regular does when one is there; nothing when no file stands at the path. A
// symbolic link that leads to no file is an error, and every error text names the path.
std::expected<std::optional<std::string>, Error> read_if_present(const std::filesystem::path& path,
                                                                 struct ::stat* status = nullptr);

// Reads a whole file of the program's own folders: a regular file of this user, its name no symbolic link, at most
// `limit` bytes; none when nothing stands there. Anything else is refused, and left as it is, with the reason as
// the error's text ("it is a symbolic link, not a file", "it is a folder, not a file", "it is not a regular file",
// "it belongs to another user", "it is larger than such a file can be", or the system's reason).
std::expected<std::optional<std::string>, Error> read_own(const std::filesystem::path& path,
                                                          std::size_t limit = std::size_t(-1));

// The name of the user with id `uid` ("user id 1234" when the user database knows none), for messages that say whose
// file is in the way.
std::string user_name(unsigned uid);

// Opens /dev/null onto each of the standard descriptors 0, 1 and 2 that is closed, so that no file, socket or pipe
// the program opens later can become its standard input, output or error (a reply printed into a lock file).
// Called first thing in main, before any other thread or file exists.
void fill_standard_descriptors();

// A test hook: when the environment variable PLENK_TEST_STOP_AT names `step`, the process kills itself here, as a
// crash or a power cut at that instant would stop it.
void stop_point(std::string_view step);

// A test hook: when the environment variable PLENK_TEST_PAUSE_AT names `step` ("step", or "step#k" for its k-th
// passing), the process stops itself (SIGSTOP) there, as if it were not scheduled for a while at that instant; the
// test changes files meanwhile and lets it go on (SIGCONT).
void pause_point(std::string_view step);

}  // namespace plenk::safe_file
