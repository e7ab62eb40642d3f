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
#include <functional>
#include <future>
#include <thread>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/drawing_lock.hpp"
#include "core/sidecar.hpp"
#include "core/sidecar_sync.hpp"
#include "write_failures.hpp"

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
        EXPECT_EQ(file->temp(), dir_ / file->temp_name());
        EXPECT_TRUE(safe_file::is_temp_name(file->temp_name(), "a.csv", "csv.tmp")) << file->temp_name();
        ASSERT_TRUE(file->write("new, but never finished"));
        // The mark that a writer of a.csv is at work stands while it writes.
        EXPECT_EQ(names(), (std::vector<std::string>{".a.csv.plenk.writing", "a.csv", file->temp_name()}));
    }
    EXPECT_EQ(slurp(target), "old");
    EXPECT_EQ(names(), std::vector<std::string>{"a.csv"});
    ASSERT_TRUE(safe_file::write_atomic(target, "csv.tmp", "new"));
    EXPECT_EQ(slurp(target), "new");
    EXPECT_EQ(names(), std::vector<std::string>{"a.csv"});
}

// A writer's temporary file is its target's temporary sibling with a random part of its own before the ".tmp",
// made afresh each time; only such a name of the very target is taken for one. A name that would be longer than a
// name can be is shortened at the start of a character, so a target of the longest name is written too.
TEST_F(SafeFile, TemporaryNamesAreTheSiblingsNameWithAPartOfTheirOwn) {
    struct Case {
        std::string target;
        const char* extension;
        std::string stem;
    };
    // A name as long as a name can be (255 bytes), of characters of 2 and 3 bytes.
    std::string longest = "p";
    for (int i = 0; i < 50; ++i) longest += "\u00e9\u6a13";
    longest += ".pdf";
    ASSERT_EQ(longest.size(), 255u);
    const std::vector<Case> cases{
        {"plan.pdf", "pdf.tmp", "plan.pdf.plenk-"},
        {"plan", "pdf.tmp", "plan.pdf.plenk-"},
        {"plan.pdf.plenk.json", "json.tmp", "plan.pdf.plenk.json.plenk-"},
        {".plan.pdf.plenk.journal", "journal.tmp", ".plan.pdf.plenk.journal.plenk-"},
        {".hidden", "json.tmp", ".hidden.json.plenk-"},
        {"out", "tmp", "out.plenk-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const std::string a = safe_file::unique_temp_name(c.target, c.extension);
        const std::string b = safe_file::unique_temp_name(c.target, c.extension);
        EXPECT_NE(a, b);
        for (const std::string& name : {a, b}) {
            EXPECT_EQ(name.rfind(c.stem, 0), 0u) << name;
            EXPECT_TRUE(name.ends_with(".tmp")) << name;
            EXPECT_EQ(name.size(), c.stem.size() + 12 + 4) << name;
            EXPECT_TRUE(safe_file::is_temp_name(name, c.target, c.extension)) << name;
        }
        EXPECT_FALSE(safe_file::is_temp_name(safe_file::temp_path(c.target, c.extension).string(), c.target,
                                             c.extension))
            << "the fixed sibling is anyone's name";
        EXPECT_FALSE(safe_file::is_temp_name(a, "x" + c.target, c.extension)) << "another target's";
        EXPECT_FALSE(safe_file::is_temp_name(a + ".tmp", c.target, c.extension));
        EXPECT_FALSE(safe_file::is_temp_name(c.stem + "ABCDEFGHIJKL.tmp", c.target, c.extension));
        EXPECT_FALSE(safe_file::is_temp_name(c.stem + "abcdefghijk.tmp", c.target, c.extension));
    }
    const std::string cut = safe_file::unique_temp_name(longest, "pdf.tmp");
    EXPECT_LE(cut.size(), 255u);
    EXPECT_TRUE(safe_file::is_temp_name(cut, longest, "pdf.tmp"));
    const std::string kept = cut.substr(0, cut.size() - std::string_view(".plenk-abcdefghijkl.tmp").size());
    ASSERT_EQ(longest.rfind(kept, 0), 0u);
    EXPECT_NE(static_cast<unsigned char>(longest[kept.size()]) & 0xC0u, 0x80u) << "cut inside a character";
    const fs::path target = dir_ / longest;
    ASSERT_TRUE(safe_file::write_atomic(target, "pdf.tmp", "the longest name"));
    EXPECT_EQ(slurp(target), "the longest name");
}

// A write killed while it writes leaves its temporary file; the next write of the same target removes it, and
// only what is provably such a leftover: a file of ours at a temporary name of ours for that target, with no other
// name, that no live writer holds. Files at the fixed sibling's name (another program's next version, an older
// version's leftover, a link of ours) are neither removed nor in the way, and nothing is written through them.
TEST_F(SafeFile, AWriteRemovesOnlyWhatEarlierWritesOfItsTargetLeft) {
    const fs::path target = dir_ / "a.csv";
    const auto killed_writing = [&](const fs::path& to) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            auto file = safe_file::AtomicFile::open(to, "csv.tmp");
            if (!file || !file->write("half a file")) ::_exit(2);
            ::raise(SIGKILL);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status));
    };
    const auto left = [&](const fs::path& t) { return plenk::testing::temp_files_of(t, "csv.tmp"); };
    killed_writing(target);
    ASSERT_EQ(left(target).size(), 1u);
    const std::string held_name = left(target)[0];
    const int held = ::open((dir_ / held_name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);  // as a live writer holds it
    killed_writing(target);
    ASSERT_EQ(left(target).size(), 2u);
    const std::string linked_name = left(target)[0] == held_name ? left(target)[1] : left(target)[0];
    ASSERT_EQ(::link((dir_ / linked_name).c_str(), (dir_ / "kept.csv").c_str()), 0);
    killed_writing(dir_ / "b.csv");
    spit(dir_ / "a.csv.tmp", "their next version");
    const fs::path victim = dir_ / "victim";
    spit(victim, "elsewhere");
    fs::create_symlink(victim, dir_ / "b.csv.tmp");

    ASSERT_TRUE(safe_file::write_atomic(target, "csv.tmp", "new"));
    ASSERT_TRUE(safe_file::write_atomic(dir_ / "b.csv", "csv.tmp", "new b"));
    EXPECT_EQ(slurp(target), "new");
    EXPECT_EQ(slurp(dir_ / "b.csv"), "new b");
    auto both = std::vector<std::string>{held_name, linked_name};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(left(target), both) << "held, or with another name";
    EXPECT_TRUE(left(dir_ / "b.csv").empty());
    EXPECT_EQ(slurp(dir_ / "a.csv.tmp"), "their next version");
    EXPECT_EQ(slurp(victim), "elsewhere");
    EXPECT_TRUE(fs::is_symlink(dir_ / "b.csv.tmp"));
    ::close(held);
    fs::remove(dir_ / "kept.csv");
    ASSERT_TRUE(safe_file::write_atomic(target, "csv.tmp", "newer"));
    EXPECT_TRUE(left(target).empty());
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
    // The staged new pair beside the old one, written by a writer that died: the staged files' names.
    std::pair<std::string, std::string> stage() {
        spit(pdf(), "old pdf");
        spit(takeoff(), "old takeoff");
        writer_dies_writing(pdf(), {{pdf(), "pdf.tmp", "new pdf"}, {takeoff(), "json.tmp", "new takeoff"}});
        const auto pdfs = plenk::testing::temp_files_of(pdf(), "pdf.tmp");
        const auto takeoffs = plenk::testing::temp_files_of(takeoff(), "json.tmp");
        EXPECT_EQ(pdfs.size(), 1u);
        EXPECT_EQ(takeoffs.size(), 1u);
        return {pdfs.empty() ? "" : pdfs[0], takeoffs.empty() ? "" : takeoffs[0]};
    }
    // A journal entry: the file replaced, and the staged file's name (none: an older version's entry, whose staged
    // file has the fixed temporary name).
    static std::string entry(const char* kind, std::size_t size, const fs::path& target,
                             const std::optional<std::string>& staged) {
        if (!staged) return fmt::format("{} {} {} {}\n", kind, size, target.string().size(), target.string());
        return fmt::format("{} {} {} {} {} {}\n", kind, size, target.string().size(), target.string(), staged->size(),
                           *staged);
    }
};

// A whole journal is finished by whoever opens the drawing next: its staged files are renamed into place. An older
// version's journal, whose staged files have the fixed temporary names, is finished the same way.
TEST_F(Journal, AWholeJournalIsCompletedByTheNextOpener) {
    const auto [pdf_staged, takeoff_staged] = stage();
    spit(sidecar::journal_path(pdf()), "plenk journal 2\n" + entry("pdf", 7, pdf(), pdf_staged) +
                                           entry("takeoff", 11, takeoff(), takeoff_staged) + "end\n");
    ASSERT_TRUE(sidecar::recover(pdf()));
    EXPECT_EQ(slurp(pdf()), "new pdf");
    EXPECT_EQ(slurp(takeoff()), "new takeoff");
    EXPECT_EQ(names(), (std::vector<std::string>{".plan.pdf.plenk.lock", "plan.pdf", "plan.pdf.plenk.json"}));

    spit(dir_ / "plan.pdf.tmp", "older pdf");
    spit(dir_ / "plan.pdf.plenk.json.tmp", "older takeoff");
    spit(sidecar::journal_path(pdf()), "plenk journal 1\n" + entry("pdf", 9, pdf(), std::nullopt) +
                                           entry("takeoff", 13, takeoff(), std::nullopt) + "end\n");
    ASSERT_TRUE(sidecar::recover(pdf()));
    EXPECT_EQ(slurp(pdf()), "older pdf");
    EXPECT_EQ(slurp(takeoff()), "older takeoff");
    EXPECT_EQ(names(), (std::vector<std::string>{".plan.pdf.plenk.lock", "plan.pdf", "plan.pdf.plenk.json"}));
}

// A journal cut short was being written when the writer died: no rename had begun, so the old pair stays, and the
// staged files, which the writer noted, are removed.
TEST_F(Journal, APartialJournalLeavesTheOldPair) {
    const auto [pdf_staged, takeoff_staged] = stage();
    spit(sidecar::journal_path(pdf()), "plenk journal 2\n" + entry("pdf", 7, pdf(), pdf_staged));
    auto lock = sidecar::lock_drawing(pdf(), sidecar::LockMode::Shared);
    ASSERT_TRUE(lock);
    EXPECT_EQ(slurp(pdf()), "old pdf");
    EXPECT_EQ(slurp(takeoff()), "old takeoff");
    EXPECT_EQ(names(), (std::vector<std::string>{".plan.pdf.plenk.lock", "plan.pdf", "plan.pdf.plenk.json"}));
}

// Whatever a journal says, only the drawing's own two files are ever replaced, only by complete files, and only by
// files at a temporary name of ours for the file replaced.
TEST_F(Journal, EntriesForOtherFilesOrOfTheWrongSizeAreIgnored) {
    spit(dir_ / "other.pdf", "other");
    spit(dir_ / "planted", "planted");
    const std::string other_staged = safe_file::unique_temp_name("other.pdf", "pdf.tmp");
    spit(dir_ / other_staged, "planted");
    using Staged = std::pair<std::string, std::string>;
    const std::vector<std::function<std::string(const Staged&)>> journals{
        [&](const Staged& s) {
            return entry("pdf", 7, dir_ / "other.pdf", other_staged) + entry("takeoff", 999, takeoff(), s.second);
        },
        [&](const Staged& s) {
            return entry("pdf", 7, pdf(), std::string("planted")) + entry("takeoff", 11, takeoff(), s.first);
        },
        [&](const Staged& s) { return entry("pdf", 7, pdf(), "../" + dir_.filename().string() + "/" + s.first); },
    };
    for (const auto& entries : journals) {
        const Staged staged = stage();
        spit(sidecar::journal_path(pdf()), "plenk journal 2\n" + entries(staged) + "end\n");
        ASSERT_TRUE(sidecar::recover(pdf()));
        EXPECT_EQ(slurp(dir_ / "other.pdf"), "other");
        EXPECT_EQ(slurp(pdf()), "old pdf");
        EXPECT_EQ(slurp(takeoff()), "old takeoff");
        EXPECT_EQ(slurp(dir_ / "planted"), "planted");
        EXPECT_EQ(slurp(dir_ / other_staged), "planted");
        EXPECT_FALSE(fs::exists(sidecar::journal_path(pdf())));
    }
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
    using plenk::testing::temp_files_of;
    EXPECT_EQ(temp_files_of(backup, "pdf.tmp").size(), 1u);
    EXPECT_EQ(temp_files_of(sidecar::sidecar_path(backup), "json.tmp").size(), 1u);
    EXPECT_EQ(temp_files_of(pdf(), "pdf.tmp").size(), 1u);
    EXPECT_EQ(names().size(), 5u);
    ASSERT_TRUE(sidecar::lock_drawing(pdf(), sidecar::LockMode::Exclusive));
    EXPECT_EQ(names(), (std::vector<std::string>{".plan.pdf.plenk.lock", "plan.pdf"}));

    writer_dies_writing(pdf(), {{backup, "pdf.tmp", "half a copy"}});
    const auto left = temp_files_of(backup, "pdf.tmp");
    ASSERT_EQ(left.size(), 1u);
    const int held = ::open((dir_ / left[0]).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);  // as a live writer holds it
    ASSERT_TRUE(sidecar::lock_drawing(pdf(), sidecar::LockMode::Exclusive));
    EXPECT_TRUE(fs::exists(dir_ / left[0]));
    ::close(held);
}

// The lock file's record says only where to look: whoever may write the lock file may write anything into it, and
// an inode freed is given to the next file made. What it names is removed only when it is provably what a writer
// of ours made for the drawing and left: at a temporary name of ours of one of the drawing's files, this user's,
// with no other name, held by nobody, and the very file noted (device, inode and time of birth). Neither a reader's
// lock nor a writer's removes anything else; lines of an older version's record are passed over.
TEST_F(Journal, OnlyWhatAWriterOfOursMadeAndLeftIsRemoved) {
    spit(pdf(), "%PDF-1.7");
    // Files at the fixed temporary names: another program's next version, an older version's leftover.
    const std::vector<std::string> fixed{"plan.pdf.tmp", "plan.pdf.plenk.json.tmp", ".plan.pdf.plenk.journal.tmp",
                                         "plan (original).pdf.tmp", "plan (original).pdf.plenk.json.tmp"};
    enum class Note { Exactly, Both, OtherBirth, OtherInode };
    struct Case {
        std::string name;
        Note note;
        bool removed;
        const char* what;
    };
    std::vector<Case> cases;
    for (const auto& f : fixed) cases.push_back({f, Note::Both, false, "a fixed name, noted as ours and as an older one"});
    const auto ours = [](const std::string& name, const char* extension) {
        return safe_file::unique_temp_name(name, extension);
    };
    cases.push_back({ours("plan.pdf", "pdf.tmp"), Note::Exactly, true, "the PDF's"});
    cases.push_back({ours("plan.pdf.plenk.json", "json.tmp"), Note::Exactly, true, "the takeoff's"});
    cases.push_back({ours(".plan.pdf.plenk.journal", "journal.tmp"), Note::Exactly, true, "the journal's"});
    cases.push_back({ours("plan (original).pdf", "pdf.tmp"), Note::Exactly, true, "the backup's"});
    cases.push_back({ours("plan (original).pdf.plenk.json", "json.tmp"), Note::Exactly, true, "its takeoff's"});
    cases.push_back({ours("plan.pdf", "pdf.tmp"), Note::OtherBirth, false, "an inode freed and given again"});
    cases.push_back({ours("plan.pdf", "pdf.tmp"), Note::OtherInode, false, "another file"});
    cases.push_back({ours("other.pdf", "pdf.tmp"), Note::Exactly, false, "another drawing's"});
    cases.push_back({ours("plan.pdf", "json.tmp"), Note::Exactly, false, "another file's name of ours"});
    const fs::path held_one = dir_ / ours("plan.pdf", "pdf.tmp");
    const fs::path linked_one = dir_ / ours("plan.pdf.plenk.json", "json.tmp");
    cases.push_back({held_one.filename().string(), Note::Exactly, false, "held by a live writer"});
    cases.push_back({linked_one.filename().string(), Note::Exactly, false, "with another name"});

    for (const auto mode : {sidecar::LockMode::Shared, sidecar::LockMode::Exclusive, sidecar::LockMode::Output}) {
        SCOPED_TRACE(static_cast<int>(mode));
        std::string record;
        for (const Case& c : cases) {
            spit(dir_ / c.name, c.what);
            const int fd = ::open((dir_ / c.name).c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            auto made = *safe_file::made_of(fd);
            ::close(fd);
            if (c.note == Note::OtherBirth) made.born_ns = made.born_ns == 0 ? 1 : made.born_ns - 1;
            if (c.note == Note::OtherInode) made.inode += 1;
            if (c.note == Note::Both) record += fmt::format("temp {} {}\n", made.device, made.inode);
            record += fmt::format("made {} {} {} {} {} {}\n", made.device, made.inode, made.born_s, made.born_ns,
                                  c.name.size(), c.name);
        }
        spit(sidecar::lock_path(pdf()), record);
        const int held = ::open(held_one.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ASSERT_EQ(::flock(held, LOCK_EX), 0);
        ASSERT_EQ(::link(linked_one.c_str(), (dir_ / "kept").c_str()), 0);
        { ASSERT_TRUE(sidecar::lock_drawing(pdf(), mode)); }
        ::close(held);
        fs::remove(dir_ / "kept");
        for (const Case& c : cases) {
            if (c.removed)
                EXPECT_FALSE(fs::exists(dir_ / c.name)) << c.what << ": " << c.name;
            else
                EXPECT_EQ(slurp(dir_ / c.name), c.what) << c.name;
        }
    }
}

// A file at a drawing's fixed temporary names (s.pdf.tmp, s.pdf.plenk.json.tmp: another program's next version, an
// older version's leftover an hour old) is not in the way of a save: the save goes on at once, under a name of its
// own, and leaves the file as it is.
TEST_F(Journal, AFileAtAFixedTemporaryNameIsNotInTheWayOfASave) {
    spit(pdf(), "%PDF-1.7");
    ASSERT_TRUE(sidecar::save(pdf(), TakeoffData{}));
    const fs::path backup = sidecar::backup_path(pdf());
    const std::vector<fs::path> temps{dir_ / "plan.pdf.tmp", sidecar::temp_path(takeoff()),
                                      dir_ / ".plan.pdf.plenk.journal.tmp", dir_ / "plan (original).pdf.tmp",
                                      sidecar::temp_path(sidecar::sidecar_path(backup))};
    for (const fs::path& t : temps) {
        spit(t, "their next version of " + t.filename().string());
        fs::last_write_time(t, fs::file_time_type::clock::now() - std::chrono::hours(1));
    }
    const auto untouched = [&] {
        for (const fs::path& t : temps)
            if (slurp(t) != "their next version of " + t.filename().string()) return false;
        return true;
    };
    auto read = sidecar::load_tracked(pdf());
    ASSERT_TRUE(read) << read.error().text();
    TakeoffData ours = read->data;
    ours.categories.push_back(Category{.id = "c1", .name = "OURS", .color = "#D83A3A"});
    auto saved = sidecar::save_tracked(pdf(), read->version, read->data, ours, {PageSize{612, 792}});
    ASSERT_TRUE(saved) << saved.error().text();
    auto now = sidecar::load(pdf());
    ASSERT_TRUE(now);
    ASSERT_EQ(now->categories.size(), 1u);
    EXPECT_EQ(now->categories[0].name, "OURS");
    EXPECT_TRUE(untouched());
    EXPECT_EQ(names().size(), 3u + temps.size()) << "the drawing, its takeoff, its lock and their files";
}

// A writer's lock of a drawing that is not there (a mistyped name) leaves no lock file once it is let go, as an
// output's does, nor does one left there before by a writer that died; the lock file of a drawing that is there
// stays.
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
    EXPECT_EQ(names(), std::vector<std::string>{}) << "left by a writer that died: removed";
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
