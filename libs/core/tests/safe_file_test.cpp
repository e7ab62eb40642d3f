// Safe file replacement, output checks, and the journal that finishes an interrupted two-file commit.
#include "core/safe_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/drawing_lock.hpp"
#include "core/sidecar.hpp"
#include "core/sidecar_sync.hpp"

namespace plenk {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void spit(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary | std::ios::trunc) << text; }

class SafeFile : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "plenk-safe-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    fs::path dir_;
};

TEST_F(SafeFile, AWriteThatIsNotCommittedLeavesTheTargetAndNoTemporaryFile) {
    const fs::path target = dir_ / "a.csv";
    spit(target, "old");
    {
        auto file = safe_file::AtomicFile::open(target, "csv.tmp");
        ASSERT_TRUE(file) << file.error().text;
        EXPECT_EQ(file->temp(), dir_ / "a.csv.tmp");
        ASSERT_TRUE(file->write("new, but never finished"));
    }
    EXPECT_EQ(slurp(target), "old");
    EXPECT_EQ(names(), std::vector<std::string>{"a.csv"});
    ASSERT_TRUE(safe_file::write_atomic(target, "csv.tmp", "new"));
    EXPECT_EQ(slurp(target), "new");
    EXPECT_EQ(names(), std::vector<std::string>{"a.csv"});
}

// A link is followed: the file it points to is replaced and the link stays.
TEST_F(SafeFile, WritesThroughALinkReplaceTheFileItPointsTo) {
    fs::create_directory(dir_ / "real");
    spit(dir_ / "real" / "a.json", "old");
    fs::create_symlink("real/a.json", dir_ / "a.json");
    ASSERT_TRUE(safe_file::write_atomic(dir_ / "a.json", "json.tmp", "new"));
    EXPECT_TRUE(fs::is_symlink(dir_ / "a.json"));
    EXPECT_EQ(slurp(dir_ / "real" / "a.json"), "new");
}

// A link to no file makes no file where it points (directly, through another link, or into a missing folder): the
// write fails naming the link, and nothing is created.
TEST_F(SafeFile, NoFileIsMadeThroughALinkToNoFile) {
    fs::create_directory(dir_ / "real");
    fs::create_symlink(dir_ / "real" / "victim.txt", dir_ / "b.json");
    fs::create_symlink("b.json", dir_ / "c.json");
    fs::create_symlink(dir_ / "gone" / "victim.txt", dir_ / "d.json");
    for (const char* name : {"b.json", "c.json", "d.json"}) {
        auto r = safe_file::write_atomic(dir_ / name, "json.tmp", "new");
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().text.rfind("refusing to write " + (dir_ / name).string() + ": it is a symbolic link to ", 0),
                  0u)
            << r.error().text;
        EXPECT_NE(r.error().text.find("which does not exist"), std::string::npos) << r.error().text;
    }
    EXPECT_TRUE(fs::is_empty(dir_ / "real"));
    EXPECT_FALSE(fs::exists(dir_ / "gone"));
    // The takeoff file's save is refused the same way, and so is its read: the user's takeoff may be behind it.
    fs::create_symlink(dir_ / "real" / "victim.txt", dir_ / "u.pdf.plenk.json");
    auto refused = sidecar::save(dir_ / "u.pdf", TakeoffData{});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find((dir_ / "u.pdf.plenk.json").string()), std::string::npos);
    auto read = sidecar::load(dir_ / "u.pdf");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), "io: cannot read " + (dir_ / "u.pdf.plenk.json").string() +
                                       ": it is a symbolic link to " + (dir_ / "real" / "victim.txt").string() +
                                       ", which does not exist");
    EXPECT_TRUE(fs::is_empty(dir_ / "real"));
}

// Two outputs of one command that are one file (by any spelling, there or not yet) are refused before anything
// is written: the second writer would wait for the first one's temporary file for ever.
TEST_F(SafeFile, TwoOutputsThatAreOneFileAreRefused) {
    spit(dir_ / "a.csv", "old");
    ASSERT_EQ(::link((dir_ / "a.csv").c_str(), (dir_ / "hard.csv").c_str()), 0);
    fs::create_directory(dir_ / "sub");
    const struct {
        fs::path first, second;
        bool refused;
    } cases[] = {
        {dir_ / "x.csv", dir_ / "x.csv", true},
        {dir_ / "x.csv", dir_ / "." / "x.csv", true},
        {dir_ / "x.csv", dir_ / "sub" / ".." / "x.csv", true},
        {dir_ / "a.csv", dir_ / "hard.csv", true},
        {dir_ / "x.csv", dir_ / "y.csv", false},
        {dir_ / "x.csv", dir_ / "sub" / "x.csv", false},
    };
    for (const auto& c : cases) {
        auto r = safe_file::check_outputs({c.first, c.second}, {dir_ / "s.pdf"});
        EXPECT_EQ(!r, c.refused) << c.first << " " << c.second;
        if (!r) {
            EXPECT_EQ(r.error(), "refusing to write " + c.second.string() + ": it is the same file as " +
                                     c.first.string() + ", also written");
        }
    }
}

TEST_F(SafeFile, OutputsThatAreAnInputByAnySpellingAreRefused) {
    const fs::path input = dir_ / "s.pdf";
    spit(input, "%PDF");
    ASSERT_EQ(::link(input.c_str(), (dir_ / "hard.pdf").c_str()), 0);
    fs::create_symlink("s.pdf", dir_ / "soft.pdf");
    fs::create_directory(dir_ / "folder");
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    const struct {
        fs::path output;
        const char* refusal;  // nullptr: accepted
    } cases[] = {
        {input, "it is the same file as"},
        {dir_ / "." / "s.pdf", "it is the same file as"},
        {dir_ / "folder" / ".." / "s.pdf", "it is the same file as"},
        {dir_ / "hard.pdf", "it is the same file as"},
        {dir_ / "soft.pdf", "it is the same file as"},
        {dir_ / "folder", "it is not a regular file"},
        {dir_ / "fifo", "it is not a regular file"},
        {"/dev/null", "it is not a regular file"},
        {dir_ / "new.pdf", nullptr},
        // Not there yet, but landing where the input's takeoff file would be made.
        {dir_ / "folder" / ".." / "s.pdf.plenk.json", "it is the same file as"},
        {dir_ / "folder" / ".." / "new.pdf", nullptr},
    };
    for (const auto& c : cases) {
        auto r = safe_file::check_outputs({c.output}, {input, dir_ / "s.pdf.plenk.json"});
        if (c.refusal == nullptr) {
            EXPECT_TRUE(r) << c.output;
            continue;
        }
        ASSERT_FALSE(r) << c.output;
        EXPECT_EQ(r.error().rfind("refusing to write " + c.output.string() + ": " + c.refusal, 0), 0u) << r.error();
    }
    // The writer itself refuses what is not a regular file, before creating anything.
    auto fifo = safe_file::write_atomic(dir_ / "fifo", "tmp", "x");
    ASSERT_FALSE(fifo);
    EXPECT_TRUE(fifo.error().target);
    EXPECT_FALSE(fs::exists(dir_ / "fifo.tmp"));
}

// "nodir/../s.pdf" names no file while nodir is missing, whatever "s.pdf" is: it is not taken for the input (its
// writer fails for want of the folder), and a missing folder has no identity.
TEST_F(SafeFile, OutputsThroughAMissingFolderAreNotTakenForAnInput) {
    const fs::path input = dir_ / "s.pdf";
    spit(input, "%PDF");
    spit(dir_ / "file", "x");
    for (const fs::path& output : {dir_ / "nodir" / ".." / "s.pdf", dir_ / "file" / ".." / "s.pdf"}) {
        EXPECT_TRUE(safe_file::check_outputs({output}, {input, dir_ / "s.pdf.plenk.json"})) << output;
    }
    auto id = safe_file::file_id(dir_ / "nodir" / ".." / "s.pdf");
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().text, "cannot write " + (dir_ / "nodir" / ".." / "s.pdf").string() +
                                   ": No such file or directory (os error 2)");
    EXPECT_EQ(safe_file::file_id(dir_ / "file" / ".." / "s.pdf").error().text,
              "cannot write " + (dir_ / "file" / ".." / "s.pdf").string() + ": Not a directory (os error 20)");
}

// A takeoff file that is a FIFO or a folder is an error at once (never waited on).
TEST_F(SafeFile, TakeoffFilesThatAreNoRegularFileFailToLoad) {
    const fs::path pdf = dir_ / "plan.pdf";
    ASSERT_EQ(::mkfifo(sidecar::sidecar_path(pdf).c_str(), 0600), 0);
    auto fifo = sidecar::load(pdf);
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error().text(), "io: " + sidecar::sidecar_path(pdf).string() + " is not a regular file");
}

// A file a writer of the drawing `pdf` writes through its temporary sibling: the target, the temporary file's
// extension and what is written into it.
struct Written {
    fs::path target;
    const char* extension;
    std::string bytes;
};

// A writer of the drawing `pdf` that dies while it writes `files` (in a child process killed at once, as a crash
// stops it): what it leaves is what a writer of ours leaves, its temporary files noted in the drawing's lock.
void writer_dies_writing(const fs::path& pdf, const std::vector<Written>& files) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto lock = sidecar::lock_drawing(pdf, sidecar::LockMode::Exclusive);
        if (!lock) ::_exit(2);
        for (const Written& f : files) {
            auto file = safe_file::AtomicFile::open(f.target, f.extension, safe_file::kAnyMode, nullptr, &*lock);
            if (!file || !file->write(f.bytes) || !file->stage()) ::_exit(3);
            file->keep();
        }
        ::raise(SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed: " << WEXITSTATUS(status);
}

class Journal : public SafeFile {
protected:
    fs::path pdf() const { return dir_ / "plan.pdf"; }
    fs::path takeoff() const { return sidecar::sidecar_path(pdf()); }
    // The staged new pair beside the old one, written by a writer that died, and a journal naming `entries`.
    void stage(const std::string& journal) {
        spit(pdf(), "old pdf");
        spit(takeoff(), "old takeoff");
        writer_dies_writing(pdf(), {{pdf(), "pdf.tmp", "new pdf"}, {takeoff(), "json.tmp", "new takeoff"}});
        spit(sidecar::journal_path(pdf()), journal);
    }
    static std::string entry(const char* kind, std::size_t size, const fs::path& target) {
        return fmt::format("{} {} {} {}\n", kind, size, target.string().size(), target.string());
    }
};

TEST_F(Journal, AWholeJournalIsCompletedByTheNextOpener) {
    stage("plenk journal 1\n" + entry("pdf", 7, pdf()) + entry("takeoff", 11, takeoff()) + "end\n");
    ASSERT_TRUE(sidecar::recover(pdf()));
    EXPECT_EQ(slurp(pdf()), "new pdf");
    EXPECT_EQ(slurp(takeoff()), "new takeoff");
    EXPECT_EQ(names(), (std::vector<std::string>{".plan.pdf.plenk.lock", "plan.pdf", "plan.pdf.plenk.json"}));
}

// A journal cut short was being written when the writer died: no rename had begun, so the old pair stays.
TEST_F(Journal, APartialJournalLeavesTheOldPair) {
    stage("plenk journal 1\n" + entry("pdf", 7, pdf()));
    auto lock = sidecar::lock_drawing(pdf(), sidecar::LockMode::Shared);
    ASSERT_TRUE(lock);
    EXPECT_EQ(slurp(pdf()), "old pdf");
    EXPECT_EQ(slurp(takeoff()), "old takeoff");
    EXPECT_EQ(names(), (std::vector<std::string>{".plan.pdf.plenk.lock", "plan.pdf", "plan.pdf.plenk.json"}));
}

// Whatever a journal says, only the drawing's own two files are ever replaced, and only by complete files.
TEST_F(Journal, EntriesForOtherFilesOrOfTheWrongSizeAreIgnored) {
    spit(dir_ / "other.pdf", "other");
    spit(dir_ / "other.pdf.tmp", "planted");
    stage("plenk journal 1\n" + entry("pdf", 7, dir_ / "other.pdf") + entry("takeoff", 999, takeoff()) + "end\n");
    ASSERT_TRUE(sidecar::recover(pdf()));
    EXPECT_EQ(slurp(dir_ / "other.pdf"), "other");
    EXPECT_EQ(slurp(pdf()), "old pdf");
    EXPECT_EQ(slurp(takeoff()), "old takeoff");
    EXPECT_FALSE(fs::exists(sidecar::journal_path(pdf())));
}

// One drawing named twice (by two spellings) is locked once, with the stronger mode, instead of waiting on itself.
TEST_F(Journal, ADrawingNamedTwiceIsLockedOnce) {
    spit(pdf(), "pdf");
    fs::create_symlink("plan.pdf", dir_ / "link.pdf");
    auto locks = sidecar::lock_drawings(
        {{pdf(), sidecar::LockMode::Shared}, {dir_ / "link.pdf", sidecar::LockMode::Exclusive}});
    ASSERT_TRUE(locks) << locks.error().text();
    ASSERT_EQ(locks->size(), 2u);
    ASSERT_TRUE((*locks)[0]);
    EXPECT_FALSE((*locks)[1]);
    EXPECT_EQ((*locks)[0]->mode(), sidecar::LockMode::Exclusive);
    EXPECT_TRUE((*locks)[0]->held());
}

// Two spellings are one drawing only where the system resolves them to one file: "nodir/../plan.pdf" is another
// drawing than plan.pdf while nodir is missing (and can't be locked), "sub/../plan.pdf" the same once sub exists.
TEST_F(Journal, SpellingsAreComparedAsTheSystemResolvesThem) {
    spit(pdf(), "pdf");
    auto missing = sidecar::lock_drawings(
        {{dir_ / "nodir" / ".." / "plan.pdf", sidecar::LockMode::Exclusive}, {pdf(), sidecar::LockMode::Shared}});
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().text().find("No such file or directory"), std::string::npos) << missing.error().text();
    fs::create_directory(dir_ / "sub");
    auto locks = sidecar::lock_drawings(
        {{dir_ / "sub" / ".." / "plan.pdf", sidecar::LockMode::Exclusive}, {pdf(), sidecar::LockMode::Shared}});
    ASSERT_TRUE(locks) << locks.error().text();
    ASSERT_TRUE((*locks)[0]);
    EXPECT_FALSE((*locks)[1]);
    EXPECT_EQ((*locks)[0]->mode(), sidecar::LockMode::Exclusive);
}

// A path without a file name names no drawing: it is refused without a lock file "..plenk.lock" made in the folder
// it names (or the current one), and without an exception from the paths library.
TEST_F(Journal, APathWithoutAFileNameTakesNoLock) {
    fs::create_directory(dir_ / "plans");
    for (const auto mode : {sidecar::LockMode::Shared, sidecar::LockMode::Exclusive, sidecar::LockMode::Output}) {
        auto none = sidecar::lock_drawing("", mode);
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error().io, std::errc::no_such_file_or_directory);
        auto folder = sidecar::lock_drawing(dir_ / "plans" / "", mode);
        ASSERT_FALSE(folder);
        EXPECT_EQ(folder.error().io, std::errc::is_a_directory);
        auto both = sidecar::lock_drawings({{"", mode}, {dir_ / "plans" / "", mode}});
        EXPECT_FALSE(both);
    }
    EXPECT_EQ(names(), (std::vector<std::string>{"plans"}));
    EXPECT_TRUE(fs::is_empty(dir_ / "plans"));
}

// The backup pair that a first page edit copies can be cut short by a crash too; the next opener removes its
// temporary files like the drawing's own, but never one a live writer holds.
TEST_F(Journal, LeftoversOfTheBackupCopyAreRemoved) {
    spit(pdf(), "pdf");
    const fs::path backup = sidecar::backup_path(pdf());
    EXPECT_EQ(backup, dir_ / "plan (original).pdf");
    writer_dies_writing(pdf(), {{backup, "pdf.tmp", "half a copy"},
                                {sidecar::sidecar_path(backup), "json.tmp", "half a takeoff"},
                                {pdf(), "pdf.tmp", "half an edit"}});
    EXPECT_EQ(names(), (std::vector<std::string>{".plan.pdf.plenk.lock", "plan (original).pdf.plenk.json.tmp",
                                                 "plan (original).pdf.tmp", "plan.pdf", "plan.pdf.tmp"}));
    ASSERT_TRUE(sidecar::lock_drawing(pdf(), sidecar::LockMode::Exclusive));
    EXPECT_EQ(names(), (std::vector<std::string>{".plan.pdf.plenk.lock", "plan.pdf"}));

    writer_dies_writing(pdf(), {{backup, "pdf.tmp", "half a copy"}});
    const int held = ::open((dir_ / "plan (original).pdf.tmp").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);  // as a live writer holds it
    ASSERT_TRUE(sidecar::lock_drawing(pdf(), sidecar::LockMode::Exclusive));
    EXPECT_TRUE(fs::exists(dir_ / "plan (original).pdf.tmp"));
    ::close(held);
}

// The temporary names of a drawing's files are also the names other programs write their next version under, to
// rename it into place a moment later (s.pdf.tmp, s.pdf.plenk.json.tmp). A file there that no writer of ours noted
// is never removed as a leftover: neither by a reader's nor by a writer's lock, nor by a save that finds its own
// temporary name taken. Such a save waits while the file changes; when it stays, the save is refused naming it,
// and neither the takeoff nor the file changes.
TEST_F(Journal, AnotherProgramsFileAtATemporaryNameIsNeverRemoved) {
    spit(pdf(), "%PDF-1.7");
    ASSERT_TRUE(sidecar::save(pdf(), TakeoffData{}));
    const fs::path backup = sidecar::backup_path(pdf());
    const std::vector<fs::path> temps{dir_ / "plan.pdf.tmp", sidecar::temp_path(takeoff()),
                                      dir_ / ".plan.pdf.plenk.journal.tmp", dir_ / "plan (original).pdf.tmp",
                                      sidecar::temp_path(sidecar::sidecar_path(backup))};
    for (const fs::path& t : temps) spit(t, "their next version of " + t.filename().string());
    const auto untouched = [&] {
        for (const fs::path& t : temps)
            if (slurp(t) != "their next version of " + t.filename().string()) return false;
        return true;
    };
    for (const auto mode : {sidecar::LockMode::Shared, sidecar::LockMode::Exclusive, sidecar::LockMode::Output}) {
        ASSERT_TRUE(sidecar::lock_drawing(pdf(), mode));
        EXPECT_TRUE(untouched());
    }

    auto read = sidecar::load_tracked(pdf());
    ASSERT_TRUE(read) << read.error().text();
    TakeoffData ours = read->data;
    ours.categories.push_back(Category{.id = "c1", .name = "OURS", .color = "#D83A3A"});
    const std::vector<PageSize> sizes{PageSize{612, 792}};
    const std::string before = slurp(takeoff());
    const auto start = std::chrono::steady_clock::now();
    auto saved = sidecar::save_tracked(pdf(), read->version, read->data, ours, sizes);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text(), "io: refusing to write " + sidecar::temp_path(takeoff()).string() +
                                        ": a file this program did not leave is there (another program's, perhaps "
                                        "about to put it in place), and it did not go away; nothing was replaced");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900)) << "it was waited for";
    EXPECT_EQ(slurp(takeoff()), before);
    EXPECT_TRUE(untouched());

    // The other program puts its version in place while the save waits: the save goes on, and what it writes
    // holds that version's changes too.
    TakeoffData theirs;
    theirs.categories.push_back(Category{.id = "c2", .name = "THEIRS", .color = "#3A3AD8"});
    ASSERT_TRUE(sidecar::save_to(dir_ / "theirs.json", theirs));
    fs::rename(dir_ / "theirs.json", sidecar::temp_path(takeoff()));
    auto renamed = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        fs::rename(sidecar::temp_path(takeoff()), takeoff());
    });
    auto merged = sidecar::save_tracked(pdf(), read->version, read->data, ours, sizes);
    renamed.get();
    ASSERT_TRUE(merged) << merged.error().text();
    auto now = sidecar::load(pdf());
    ASSERT_TRUE(now);
    std::vector<std::string> names;
    for (const auto& c : now->categories) names.push_back(c.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"OURS", "THEIRS"}));
}

// A writer's lock of a drawing that is not there (a mistyped name) leaves no lock file once it is let go, as an
// output's does; a lock file that was there before stays, and so does the lock file of a drawing that is there.
TEST_F(Journal, AWritersLockOfADrawingThatIsNotThereLeavesNoLockFile) {
    const fs::path typo = dir_ / "typo.pdf";
    {
        auto lock = sidecar::lock_drawing(typo, sidecar::LockMode::Exclusive);
        ASSERT_TRUE(lock) << lock.error().text();
        EXPECT_TRUE(lock->held());
    }
    EXPECT_EQ(names(), std::vector<std::string>{});
    {
        auto locks = sidecar::lock_drawings({{typo, sidecar::LockMode::Exclusive}, {pdf(), sidecar::LockMode::Shared}});
        ASSERT_TRUE(locks) << locks.error().text();
    }
    EXPECT_EQ(names(), std::vector<std::string>{});
    spit(sidecar::lock_path(typo), "");
    { ASSERT_TRUE(sidecar::lock_drawing(typo, sidecar::LockMode::Exclusive)); }
    EXPECT_EQ(names(), std::vector<std::string>{".typo.pdf.plenk.lock"}) << "made by another writer: kept";
    fs::remove(sidecar::lock_path(typo));
    spit(pdf(), "pdf");
    { ASSERT_TRUE(sidecar::lock_drawing(pdf(), sidecar::LockMode::Exclusive)); }
    EXPECT_EQ(names(), (std::vector<std::string>{".plan.pdf.plenk.lock", "plan.pdf"})) << "a drawing's lock file stays";
}

// The lock taken to write a new output removes the lock file it made, also after a failure: the output leaves
// nothing else behind. A lock file that was there before stays, and a writer that waited for the removed file
// takes the lock on the one the name leads to afterwards, so two writers never hold the drawing at once.
TEST_F(Journal, AnOutputsLockLeavesNoLockFile) {
    // A drawing of that name is there, so that the lock files its writers make stay.
    spit(pdf(), "pdf");
    const fs::path lock_file = sidecar::lock_path(pdf());
    { ASSERT_TRUE(sidecar::lock_drawing(pdf(), sidecar::LockMode::Output)); }
    EXPECT_FALSE(fs::exists(lock_file));
    { ASSERT_TRUE(sidecar::lock_drawing(pdf(), sidecar::LockMode::Exclusive)); }
    ASSERT_TRUE(fs::exists(lock_file));
    { ASSERT_TRUE(sidecar::lock_drawing(pdf(), sidecar::LockMode::Output)); }
    EXPECT_TRUE(fs::exists(lock_file)) << "made by another writer: kept";
    fs::remove(lock_file);

    std::optional<sidecar::DrawingLock> output;
    {
        auto taken = sidecar::lock_drawing(pdf(), sidecar::LockMode::Output);
        ASSERT_TRUE(taken);
        output.emplace(std::move(*taken));
    }
    std::promise<void> waiting, holding, release;
    std::thread writer([&] {
        bool told = false;
        sidecar::LockWaitNotice notice([&](bool w) {
            if (w && !told) {
                told = true;
                waiting.set_value();
            }
        });
        auto lock = sidecar::lock_drawing(pdf(), sidecar::LockMode::Exclusive);
        EXPECT_TRUE(lock && lock->held());
        holding.set_value();
        release.get_future().wait();
    });
    // The writer has opened the output's lock file and waits for it; then the output is done.
    waiting.get_future().wait();
    output.reset();
    holding.get_future().wait();
    // The writer holds the drawing: a third one finds it busy (and gives up at once instead of waiting).
    {
        sidecar::LockWaitNotice give_up([](bool) {}, [](std::chrono::milliseconds) { return true; });
        EXPECT_FALSE(sidecar::lock_drawing(pdf(), sidecar::LockMode::Exclusive));
    }
    release.set_value();
    writer.join();
    EXPECT_TRUE(fs::exists(lock_file));
}

}  // namespace
}  // namespace plenk
