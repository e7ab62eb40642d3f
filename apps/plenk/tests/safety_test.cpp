// An estimator's files under stress: a full disk, two edits at once, a crash between any two steps, outputs
// spelled to land on inputs, and hostile things standing where the takeoff file should be.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <functional>
#include <sstream>
#include <thread>

#include "core/drawing_lock.hpp"
#include "pdf/lib.hpp"
#include "pdf/tools.hpp"
#include "run_plenk.hpp"
#include "takeoffs.hpp"

namespace plenk::test {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint32_t> twenty_each(std::uint32_t pages) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t p = 1; p <= pages; ++p) out.insert(out.end(), 20, p);
    return out;
}

std::vector<std::string> temporary_files(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.ends_with(".tmp") || name.ends_with(".journal")) out.push_back(name);
    }
    return out;
}

// The names of everything under `dir`, sorted.
std::vector<std::string> entries_under(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class Safety : public ::testing::Test {
protected:
    TempDir dir;
    fs::path folder = dir.path();
    fs::path pdf = folder / "s.pdf";

    void SetUp() override { make_set(); }
    // A 3-page set with 20 marks on each page.
    void make_set() {
        auto r = plenk::tools::extract_pages(fixture("set-12.pdf"), {1, 2, 3}, pdf);
        ASSERT_TRUE(r) << r.error().message();
        save_takeoff(pdf, marks_on(twenty_each(3)));
    }
    std::uint32_t pages() const {
        auto n = plenk::tools::page_count(pdf);
        return n ? *n : 0;
    }
    std::string pdf_bytes() const { return read_file(pdf); }
    std::string takeoff_bytes() const { return read_file(sidecar::sidecar_path(pdf)); }
    // The drawing is one whole pair: the 3 pages with 60 marks, or (after deleting page 1) 2 pages with 40.
    void expect_whole_pair(bool edited) const {
        const TakeoffData t = load_takeoff(pdf);
        EXPECT_EQ(pages(), edited ? 2u : 3u);
        EXPECT_EQ(mark_pages(t), edited ? twenty_each(2) : twenty_each(3));
    }
    void make_backup() const {
        fs::copy_file(pdf, folder / "s (original).pdf");
        fs::copy_file(sidecar::sidecar_path(pdf), folder / "s (original).pdf.plenk.json");
    }

    // Runs the page edits and exports with only so many bytes of room each (`squeeze` makes the room and gives the
    // run's options, `relax` takes the squeeze away again). A write that does not fit fails the command with
    // `error` and a text naming the file, and leaves every old file; one that fits installs a whole pair.
    void run_with_little_room(const std::vector<std::uint64_t>& rooms,
                              const std::function<RunOptions(std::uint64_t)>& squeeze, const std::function<void()>& relax,
                              const std::string& error) {
        make_backup();
        write_file(folder / "m.csv", "old list");
        const std::string pdf_before = pdf_bytes();
        const std::string takeoff_before = takeoff_bytes();
        const std::vector<std::vector<std::string>> commands{
            {"delete", pdf.string(), "--pages", "1"},
            {"rotate", pdf.string(), "--pages", "1"},
            {"export", pdf.string(), "--csv", (folder / "m.csv").string()},
            {"export", pdf.string(), "--pdf-out", (folder / "flat.pdf").string()},
        };
        int failed = 0, passed = 0;
        for (std::uint64_t room : rooms) {
            for (const auto& args : commands) {
                SCOPED_TRACE(args[0] + " " + args[2] + " within " + std::to_string(room) + " bytes");
                Outcome r = run_plenk(args, squeeze(room));
                relax();
                EXPECT_TRUE(temporary_files(folder).empty());
                if (r.status == 0) {
                    ++passed;
                } else {
                    ++failed;
                    EXPECT_EQ(r.status, 1);
                    EXPECT_NE(r.err.find(error), std::string::npos) << r.err;
                    EXPECT_NE(r.err.find(folder.string()), std::string::npos) << "names the file: " << r.err;
                    EXPECT_EQ(read_file(folder / "m.csv"), "old list");
                    EXPECT_FALSE(fs::exists(folder / "flat.pdf"));
                }
                if (args[0] == "delete" || args[0] == "rotate") {
                    if (r.status == 0) {
                        // Put the drawing back for the next command.
                        expect_whole_pair(args[0] == "delete");
                        write_file(pdf, pdf_before);
                        write_file(sidecar::sidecar_path(pdf), takeoff_before);
                    } else {
                        EXPECT_EQ(pdf_bytes(), pdf_before);
                        EXPECT_EQ(takeoff_bytes(), takeoff_before);
                    }
                }
                fs::remove(folder / "flat.pdf");
                write_file(folder / "m.csv", "old list");
            }
        }
        EXPECT_GT(failed, 0);
        EXPECT_GT(passed, 0);
    }
};

// A file size limit stands in for a full disk: the limits cut the PDF, the takeoff file and the CSV in turn.
TEST_F(Safety, AFullDiskNeverInstallsABrokenFile) {
    run_with_little_room(
        {1024u, 4096u, 6000u, 9000u, 14000u, 64000u},
        [](std::uint64_t room) { return RunOptions{.file_size_limit = room}; }, [] {}, "File too large");
}

// The same on a small file system really filled up, where the machine allows mounting one (root, as in CI).
TEST_F(Safety, AFullFileSystemNeverInstallsABrokenFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    const fs::path mount_point = dir / "small";
    fs::create_directory(mount_point);
    if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=2m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{mount_point};
    folder = mount_point;
    pdf = folder / "s.pdf";
    make_set();
    const fs::path filler = dir / "small" / "filler";
    auto squeeze = [&filler](std::uint64_t room) {
        struct statvfs st {};
        ::statvfs(filler.parent_path().c_str(), &st);
        const std::uint64_t free = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
        if (free > room) write_file(filler, std::string(free - room, 'x'));
        return RunOptions{};
    };
    run_with_little_room({4096u, 8192u, 12288u, 16384u, 24576u, 32768u, 131072u}, squeeze,
                         [&filler] { fs::remove(filler); }, "No space left on device");
}

// A file-size limit (ulimit -f) with the signal it raises left as a shell leaves it: every writer reports the write
// that passed the limit as it reports a full disk, in the system's words and naming the file, and leaves nothing
// behind, neither a temporary file nor a folder made for parts, instead of being killed on the spot.
TEST_F(Safety, AFileSizeLimitFailsEveryWriterLikeAFullDisk) {
    auto other = folder / "b.pdf";
    ASSERT_TRUE(plenk::tools::extract_pages(fixture("set-12.pdf"), {4, 5, 6}, other));
    write_file(folder / "m.csv", "old list");
    auto entries = [&] {
        auto out = entries_under(folder);
        std::erase(out, ".s.pdf.plenk.lock");  // an edit in place keeps its drawing's lock file
        return out;
    };
    const auto before = entries();
    const std::string pdf_before = pdf_bytes();
    const std::string takeoff_before = takeoff_bytes();
    const std::vector<std::vector<std::string>> commands{
        {"split", "s.pdf", "--every", "3", "-o", "parts"},
        {"extract", "s.pdf", "--pages", "1-3", "-o", "x.pdf"},
        {"merge", "s.pdf", "b.pdf", "-o", "j.pdf"},
        {"render", "s.pdf", "--dpi", "100", "-o", "r.png"},
        {"render", "s.pdf", "--dpi", "100", "--markups", "-o", "r.png"},
        {"render", "s.pdf", "--dpi", "100", "-o", "r.jpg"},
        {"render", "s.pdf", "--dpi", "100", "-o", "r.jpeg"},
        {"render", "s.pdf", "--dpi", "100", "-o", "r.bmp"},
        {"render", "s.pdf", "--dpi", "100", "-o", "r.tif"},
        {"render", "s.pdf", "--dpi", "100", "-o", "r.TIFF"},
        {"export", "s.pdf", "--pdf-out", "f.pdf"},
        {"export", "s.pdf", "--csv", "m.csv"},
        {"delete", "s.pdf", "--pages", "1"},
        {"rotate", "s.pdf", "--pages", "1"},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0] + " " + args.back());
        Outcome r = run_plenk(args, RunOptions{.cwd = folder, .file_size_limit = 1024});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(r.err.starts_with("plenk: ")) << r.err;
        // The file written (the output's temporary file; for split its first part's, for an edit in place the PDF's).
        const std::string written = args[0] == "split" ? "parts/s_001.pdf" : args.back() == "1" ? "s.pdf" : args.back();
        EXPECT_TRUE(r.err.starts_with("plenk: cannot write " + written + ".plenk-")) << r.err;
        EXPECT_TRUE(r.err.ends_with(".tmp: File too large (os error 27)\n")) << r.err;
        EXPECT_EQ(entries(), before);
        EXPECT_EQ(read_file(folder / "m.csv"), "old list");
        EXPECT_EQ(pdf_bytes(), pdf_before);
        EXPECT_EQ(takeoff_bytes(), takeoff_before);
    }
}

// What render and export print says what they put in place, so they put nothing in place when it can't be printed:
// with standard output on a full device they fail and every earlier file stays as it was.
TEST_F(Safety, RenderAndExportPutNothingInPlaceWhenStandardOutputIsFull) {
    write_file(folder / "m.csv", "old list");
    write_file(folder / "r.png", "old image");
    auto entries = [&] { return entries_under(folder); };
    const auto before = entries();
    const std::vector<std::vector<std::string>> commands{
        {"export", "s.pdf", "--pdf-out", "f.pdf", "--csv", "m.csv", "--summary", "q.csv"},
        {"export", "s.pdf", "--csv", "m.csv"},
        {"render", "s.pdf", "--dpi", "30", "-o", "r.png"},
        {"render", "s.pdf", "--dpi", "30", "--markups", "-o", "r.png"},
        {"render", "s.pdf", "--dpi", "30", "-o", "r.jpg"},
        {"render", "s.pdf", "--dpi", "30", "-o", "r.tif"},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0] + " " + args.back());
        Outcome r = run_plenk(args, RunOptions{.cwd = folder, .stdout_file = "/dev/full"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "plenk: failed printing to stdout: No space left on device (os error 28)\n");
        EXPECT_EQ(entries(), before);
        EXPECT_EQ(read_file(folder / "m.csv"), "old list");
        EXPECT_EQ(read_file(folder / "r.png"), "old image");
    }
}

// Both edits take effect, in either order: page 1 turned (with its marks) and page 2 gone (with its marks).
TEST_F(Safety, TwoEditsAtOnceRunOneAfterTheOther) {
    make_backup();
    const std::string pdf_before = pdf_bytes();
    const std::string takeoff_before = takeoff_bytes();
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        write_file(pdf, pdf_before);
        write_file(sidecar::sidecar_path(pdf), takeoff_before);
        Outcome rotate, remove;
        std::thread a([&] { rotate = run_plenk({"rotate", pdf.string(), "--pages", "1"}); });
        std::thread b([&] { remove = run_plenk({"delete", pdf.string(), "--pages", "2"}); });
        a.join();
        b.join();
        ASSERT_EQ(rotate.status, 0) << rotate.err;
        ASSERT_EQ(remove.status, 0) << remove.err;
        ASSERT_EQ(pages(), 2u);
        auto drawing = Drawing::open(pdf);
        ASSERT_TRUE(drawing);
        auto size = drawing->page_size_pt(1);
        ASSERT_TRUE(size);
        EXPECT_GT(size->first, size->second) << "page 1 (upright) is turned";
        const TakeoffData t = load_takeoff(pdf);
        ASSERT_EQ(mark_pages(t), twenty_each(2));
        for (const auto& m : t.marks) {
            if (m.page == 1) {
                EXPECT_NEAR(m.x, 0.65, 1e-9) << "the marks of page 1 are turned with it";
            }
        }
        ASSERT_TRUE(temporary_files(dir.path()).empty());
    }
}

// A crash at any instant of a page edit: the next command finds the old pair or the new pair, never a mix, and
// nothing left behind.
TEST_F(Safety, AnEditKilledBetweenStepsLeavesAWholePair) {
    make_backup();
    const std::string pdf_before = pdf_bytes();
    const std::string takeoff_before = takeoff_bytes();
    const std::pair<const char*, bool> steps[] = {
        {"pdf-staged", false}, {"journal-written", true}, {"pdf-installed", true}, {"takeoff-installed", true}};
    for (const auto& [step, edited] : steps) {
        SCOPED_TRACE(step);
        write_file(pdf, pdf_before);
        write_file(sidecar::sidecar_path(pdf), takeoff_before);
        Outcome killed = run_plenk({"delete", pdf.string(), "--pages", "1"}, RunOptions{.env = {{"PLENK_TEST_STOP_AT", step}}});
        ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
        Outcome next = run_plenk({"info", pdf.string()});
        ASSERT_EQ(next.status, 0) << next.err;
        EXPECT_NE(next.out.find(edited ? "(40 items)" : "(60 items)"), std::string::npos) << next.out;
        expect_whole_pair(edited);
        EXPECT_TRUE(temporary_files(dir.path()).empty());
    }
}

// A crash right after the edited PDF went in, while the revision it replaced waits at the staged PDF's name (to be put
// back should the takeoff file not go in, or else removed): the next program never takes that revision for the
// staged PDF, even where it has the size the journal names; it finishes the edit and removes the revision.
TEST_F(Safety, TheRevisionAnEditReplacedIsNeverTakenForItsPdf) {
    make_backup();
    Outcome killed = run_plenk({"delete", pdf.string(), "--pages", "1"},
                               RunOptions{.env = {{"PLENK_TEST_STOP_AT", "pdf-installed"}}});
    ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
    // The journal's PDF entry: "pdf {size} {path length} {path} {name length} {name}".
    const std::string journal = read_file(sidecar::journal_path(pdf));
    std::istringstream entry(journal.substr(journal.find("\npdf ") + 5));
    std::uint64_t size = 0;
    std::size_t length = 0;
    entry >> size >> length;
    entry.ignore(static_cast<std::streamsize>(length) + 2);
    std::string staged;
    entry >> length >> staged;
    ASSERT_TRUE(fs::exists(folder / staged)) << journal;
    fs::resize_file(folder / staged, size);
    Outcome next = run_plenk({"info", pdf.string()});
    ASSERT_EQ(next.status, 0) << next.err;
    expect_whole_pair(true);
    EXPECT_TRUE(temporary_files(folder).empty());
}

// Every spelling of an input as an output is refused before anything is written.
TEST_F(Safety, OutputsOverInputsAreRefused) {
    auto other = dir / "b.pdf";
    ASSERT_TRUE(plenk::tools::extract_pages(fixture("set-12.pdf"), {4}, other));
    ASSERT_EQ(::link(pdf.c_str(), (dir / "hard.pdf").c_str()), 0);
    fs::create_symlink(pdf, dir / "soft.pdf");
    fs::create_symlink(sidecar::sidecar_path(pdf), dir / "soft.json");
    const std::string pdf_before = pdf_bytes();
    const std::string takeoff_before = takeoff_bytes();
    // The drawing's lock file and journal are its own files too, whether they are there yet or not.
    const std::vector<std::string> spellings{"s.pdf",          "./s.pdf", "hard.pdf", "soft.pdf", "s.pdf.plenk.json",
                                             "soft.json",      ".s.pdf.plenk.lock", "./.s.pdf.plenk.lock",
                                             ".s.pdf.plenk.journal"};
    for (const auto& out : spellings) {
        for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                 {"export", "s.pdf", "--csv", out},
                 {"export", "s.pdf", "--summary", out},
                 {"export", "s.pdf", "--pdf-out", out},
                 {"extract", "s.pdf", "--pages", "1", "-o", out},
                 {"merge", "b.pdf", "s.pdf", "-o", out},
                 {"render", "s.pdf", "--dpi", "10", "-o", out}}) {
            SCOPED_TRACE(args[0] + " " + args[2] + " onto " + out);
            Outcome r = run_plenk(args, RunOptions{.cwd = dir.path()});
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find("refusing to write " + out), std::string::npos) << r.err;
            EXPECT_EQ(pdf_bytes(), pdf_before);
            EXPECT_EQ(takeoff_bytes(), takeoff_before);
        }
    }
    // Outputs that are no regular file: a folder, a FIFO.
    fs::create_directory(dir / "folder.csv");
    ASSERT_EQ(::mkfifo((dir / "fifo.csv").c_str(), 0600), 0);
    for (const char* out : {"folder.csv", "fifo.csv"}) {
        Outcome r = run_plenk({"export", "s.pdf", "--csv", out}, RunOptions{.cwd = dir.path(), .timeout_seconds = 30});
        EXPECT_EQ(r.status, 1) << out;
        EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << r.err;
    }
}

// A flattened PDF carries its markups in its pages: it is not written where a takeoff file beside it would be read
// as its own (an earlier drawing of that name), and nothing is written at all. Extract and merge write a takeoff of
// their own beside their output and replace such a file.
TEST_F(Safety, AFlattenedPdfIsNotWrittenBesideATakeoffFile) {
    const fs::path old_pdf = folder / "o1.pdf";
    ASSERT_TRUE(plenk::tools::extract_pages(fixture("set-12.pdf"), {1, 2, 3, 4, 5, 6}, old_pdf));
    save_takeoff(old_pdf, marks_on({1, 2, 3, 4, 5, 6}));
    fs::create_symlink(folder / "nowhere.json", folder / "o2.pdf.plenk.json");
    const std::string pdf_before = read_file(old_pdf);
    const std::string takeoff_before = read_file(sidecar::sidecar_path(old_pdf));
    for (const std::string out : {"o1.pdf", "o2.pdf"}) {
        SCOPED_TRACE(out);
        Outcome r = run_plenk({"export", "s.pdf", "--pdf-out", out, "--csv", "m.csv"}, RunOptions{.cwd = folder});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "plenk: refusing to write " + out + ": the takeoff file " + out +
                             ".plenk.json beside it would be taken for the new PDF's; move it away or choose another "
                             "name\n");
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fs::exists(folder / "m.csv"));
        EXPECT_FALSE(fs::exists(folder / "o2.pdf"));
    }
    EXPECT_EQ(read_file(old_pdf), pdf_before);
    EXPECT_EQ(read_file(sidecar::sidecar_path(old_pdf)), takeoff_before);
    EXPECT_TRUE(temporary_files(folder).empty());

    Outcome extracted = run_plenk({"extract", "s.pdf", "--pages", "1", "-o", "o1.pdf"}, RunOptions{.cwd = folder});
    ASSERT_EQ(extracted.status, 0) << extracted.err;
    EXPECT_EQ(mark_pages(load_takeoff(old_pdf)), twenty_each(1));
}

// Two outputs of one export that are one file are refused before anything is written, instead of the second
// waiting for ever on the first one's temporary file. The time limit fails a run that would wait.
TEST_F(Safety, TwoOutputsThatAreOneFileAreRefusedAtOnce) {
    write_file(dir / "old.csv", "old list");
    ASSERT_EQ(::link((dir / "old.csv").c_str(), (dir / "hard.csv").c_str()), 0);
    const std::vector<std::vector<std::string>> cases{
        {"--csv", "x.csv", "--summary", "x.csv"},
        {"--pdf-out", "y.pdf", "--csv", "y.pdf"},
        {"--pdf-out", "y.pdf", "--summary", "./y.pdf"},
        {"--csv", "z.csv", "--summary", "./z.csv"},
        {"--csv", "old.csv", "--summary", "hard.csv"},
    };
    for (const auto& outputs : cases) {
        std::vector<std::string> args{"export", "s.pdf"};
        args.insert(args.end(), outputs.begin(), outputs.end());
        SCOPED_TRACE(outputs[0] + " " + outputs[1] + " " + outputs[2] + " " + outputs[3]);
        Outcome r = run_plenk(args, RunOptions{.cwd = dir.path(), .time_limit = 60});
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "plenk: refusing to write " + outputs[3] + ": it is the same file as " + outputs[1] +
                             ", also written\n");
        EXPECT_EQ(r.out, "");
    }
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"hard.csv", "old.csv", "s.pdf", "s.pdf.plenk.json"}));
    EXPECT_EQ(read_file(dir / "old.csv"), "old list");
}

// The flattened PDF's takeoff file, lock file and journal belong to it: another output of the same export at one of
// them (however spelled) is refused before anything is written, as a CSV there would be read as the new PDF's
// takeoff and every later command on it would fail.
TEST_F(Safety, AnOutputWhereTheFlattenedPdfKeepsItsOwnFilesIsRefused) {
    fs::create_directory(dir / "sub");
    fs::create_symlink(dir / "sub", dir / "link");
    const struct {
        std::vector<std::string> outputs;
        std::string refused, what, of;
    } cases[] = {
        {{"--pdf-out", "o.pdf", "--csv", "o.pdf.plenk.json"}, "o.pdf.plenk.json", "takeoff file", "o.pdf"},
        {{"--pdf-out", "o.pdf", "--summary", "o.pdf.plenk.json"}, "o.pdf.plenk.json", "takeoff file", "o.pdf"},
        {{"--csv", "./o.pdf.plenk.json", "--pdf-out", "o.pdf"}, "./o.pdf.plenk.json", "takeoff file", "o.pdf"},
        {{"--pdf-out", "sub/o.pdf", "--csv", "link/o.pdf.plenk.json"}, "link/o.pdf.plenk.json", "takeoff file", "sub/o.pdf"},
        {{"--pdf-out", "o.pdf", "--csv", ".o.pdf.plenk.lock"}, ".o.pdf.plenk.lock", "lock file", "o.pdf"},
        {{"--pdf-out", "o.pdf", "--summary", ".o.pdf.plenk.journal"}, ".o.pdf.plenk.journal", "journal", "o.pdf"},
    };
    const auto before = entries_under(folder);
    for (const auto& c : cases) {
        std::vector<std::string> args{"export", "s.pdf"};
        args.insert(args.end(), c.outputs.begin(), c.outputs.end());
        SCOPED_TRACE(c.outputs[1] + " and " + c.outputs[3]);
        Outcome r = run_plenk(args, RunOptions{.cwd = dir.path()});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "plenk: refusing to write " + c.refused + ": it is the " + c.what + " of " + c.of +
                             ", also written\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(entries_under(folder), before);
    }
    // Beside each other they are written, and the flattened PDF reads as a drawing without a takeoff of its own.
    Outcome r = run_plenk({"export", "s.pdf", "--pdf-out", "o.pdf", "--csv", "o.csv", "--summary", "o-summary.csv"},
                          RunOptions{.cwd = dir.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    Outcome info = run_plenk({"info", "o.pdf"}, RunOptions{.cwd = dir.path()});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_TRUE(info.out.ends_with("takeoff: empty\n")) << info.out;
}

// Commands that write new files leave nothing else behind, whether they succeed or fail: no lock file beside an
// output (nobody else could know of it while it was written), nor beside the drawing they only read. The lock file
// of a drawing that is edited in place stays for the next program that locks it.
TEST_F(Safety, OutputsLeaveNoLockFileBehind) {
    auto other = dir / "b.pdf";
    ASSERT_TRUE(plenk::tools::extract_pages(fixture("set-12.pdf"), {4}, other));
    auto entries = [&] { return entries_under(folder); };
    const auto before = entries();
    const struct {
        std::vector<std::string> args;
        bool succeeds;
        std::vector<std::string> made;
    } cases[] = {
        {{"export", "s.pdf", "--pdf-out", "f.pdf", "--csv", "m.csv"}, true, {"f.pdf", "m.csv"}},
        {{"extract", "s.pdf", "--pages", "2", "-o", "x.pdf"}, true, {"x.pdf", "x.pdf.plenk.json"}},
        {{"merge", "s.pdf", "b.pdf", "-o", "j.pdf"}, true, {"j.pdf", "j.pdf.plenk.json"}},
        {{"split", "s.pdf", "--every", "2", "-o", "sp"}, true,
         {"s_001.pdf", "s_001.pdf.plenk.json", "s_002.pdf", "s_002.pdf.plenk.json", "sp"}},
        {{"render", "s.pdf", "--dpi", "10", "-o", "r.png"}, true, {"r.png"}},
        {{"extract", "s.pdf", "--pages", "9", "-o", "x.pdf"}, false, {}},
        {{"merge", "s.pdf", "missing.pdf", "-o", "j.pdf"}, false, {}},
        {{"export", "s.pdf", "--pdf-out", "f.pdf", "--csv", "nodir/m.csv"}, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        Outcome r = run_plenk(c.args, RunOptions{.cwd = dir.path()});
        EXPECT_EQ(r.status, c.succeeds ? 0 : 1) << r.err;
        auto expected = before;
        expected.insert(expected.end(), c.made.begin(), c.made.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(entries(), expected);
        for (const char* made : {"f.pdf", "m.csv", "x.pdf", "x.pdf.plenk.json", "j.pdf", "j.pdf.plenk.json", "r.png"})
            fs::remove(dir / made);
        fs::remove_all(dir / "sp");
    }
    Outcome edit = run_plenk({"rotate", "s.pdf", "--pages", "1"}, RunOptions{.cwd = dir.path()});
    ASSERT_EQ(edit.status, 0) << edit.err;
    EXPECT_TRUE(fs::exists(dir / ".s.pdf.plenk.lock"));
}

// A link to no file where a drawing's takeoff file should be is an error in every command, naming the link (the
// user's takeoff may be behind it: an unmounted disk, a folder moved away); nothing is created where it points.
// A takeoff file that is a folder is an error naming it too.
TEST_F(Safety, ATakeoffThatIsALinkToNoFileOrAFolderIsAnErrorEverywhere) {
    auto other = dir / "b.pdf";
    ASSERT_TRUE(plenk::tools::extract_pages(fixture("set-12.pdf"), {4}, other));
    const fs::path takeoff = sidecar::sidecar_path(pdf);
    const fs::path victim = dir / "victim.txt";
    const std::vector<std::vector<std::string>> commands{
        {"info", "s.pdf"},
        {"export", "s.pdf", "--csv", "m.csv"},
        {"split", "s.pdf", "-o", "sp"},
        {"extract", "s.pdf", "--pages", "1", "-o", "x.pdf"},
        {"merge", "b.pdf", "s.pdf", "-o", "j.pdf"},
        {"render", "s.pdf", "--dpi", "10", "--markups", "-o", "r.png"},
        {"rotate", "s.pdf", "--pages", "1"},
        {"delete", "s.pdf", "--pages", "1"},
    };
    const std::string pdf_before = pdf_bytes();
    struct Stand {
        std::string what;
        std::function<void()> make;
        std::string error;
    };
    const std::vector<Stand> stands{
        {"a link to no file", [&] { fs::create_symlink(victim, takeoff); },
         "cannot read s.pdf.plenk.json: it is a symbolic link to " + victim.string() + ", which does not exist"},
        {"a folder", [&] { fs::create_directory(takeoff); },
         "cannot read s.pdf.plenk.json: Is a directory (os error 21)"},
    };
    for (const auto& stand : stands) {
        fs::remove(takeoff);
        stand.make();
        for (const auto& args : commands) {
            SCOPED_TRACE(args[0] + " with " + stand.what);
            Outcome r = run_plenk(args, RunOptions{.cwd = dir.path(), .timeout_seconds = 60});
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find(stand.error), std::string::npos) << r.err;
            EXPECT_EQ(r.out, "");
            EXPECT_FALSE(fs::exists(victim));
            EXPECT_EQ(pdf_bytes(), pdf_before);
            for (const char* made : {"m.csv", "sp", "x.pdf", "j.pdf", "r.png"}) EXPECT_FALSE(fs::exists(dir / made)) << made;
        }
        fs::remove_all(takeoff);
        fs::remove(dir / "s (original).pdf");
        fs::remove(dir / "s (original).pdf.plenk.json");
    }
}

// Every part a split writes is a new file: a takeoff file already standing beside one belongs to some other
// drawing of that name, and is not replaced. The split fails and leaves no part.
TEST_F(Safety, SplitDoesNotReplaceATakeoffFileItDidNotWrite) {
    const fs::path sp = dir / "sp";
    fs::create_directory(sp);
    write_file(sp / "s_002.pdf.plenk.json", "someone's takeoff");
    Outcome r = run_plenk({"split", "s.pdf", "-o", "sp"}, RunOptions{.cwd = dir.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "plenk: refusing to replace sp/s_002.pdf.plenk.json: it was there before the PDF beside it; "
                     "nothing was written\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(sp / "s_002.pdf.plenk.json"), "someone's takeoff");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(sp)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"s_002.pdf.plenk.json"});
}

// An output spelled through a folder that is missing ("nodir/..") names no file at all and can't be made; through
// one that exists it names the drawing itself. Either way nothing is written and the command fails with one line.
TEST_F(Safety, OutputsThroughMissingFoldersAreRefused) {
    fs::create_directory(dir / "sub");
    const std::string pdf_before = pdf_bytes();
    const std::string takeoff_before = takeoff_bytes();
    const struct {
        std::string out;
        std::string message;
    } cases[] = {
        {"nodir/../s.pdf", "plenk: io: cannot lock nodir/../s.pdf: No such file or directory (os error 2)\n"},
        {"sub/../s.pdf", "plenk: refusing to write sub/../s.pdf: it is the same file as s.pdf\n"},
    };
    for (const auto& c : cases) {
        for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                 {"extract", "s.pdf", "--pages", "1", "-o", c.out},
                 {"export", "s.pdf", "--pdf-out", c.out},
                 {"merge", "s.pdf", "s.pdf", "-o", c.out}}) {
            SCOPED_TRACE(args[0] + " -o " + c.out);
            Outcome r = run_plenk(args, RunOptions{.cwd = dir.path()});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, c.message);
        }
    }
    EXPECT_EQ(pdf_bytes(), pdf_before);
    EXPECT_EQ(takeoff_bytes(), takeoff_before);
    EXPECT_TRUE(temporary_files(folder).empty());
}

// A FIFO standing where a drawing should be is refused at once by every command that reads one.
TEST_F(Safety, AFifoAsDrawingIsRefusedNotWaitedOn) {
    ASSERT_EQ(::mkfifo((dir / "f.pdf").c_str(), 0600), 0);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"info", "f.pdf"},
             {"render", "f.pdf", "-o", "f.png"},
             {"text", "f.pdf"},
             {"search", "f.pdf", "door"},
             {"layers", "f.pdf"},
             {"rotate", "f.pdf", "--pages", "1"},
             {"merge", "s.pdf", "f.pdf", "-o", "m.pdf"}}) {
        SCOPED_TRACE(args[0]);
        Outcome r = run_plenk(args, RunOptions{.cwd = dir.path(), .timeout_seconds = 30});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "plenk: pdfium: f.pdf is not a regular file\n");
    }
}

// Edits in place of a linked drawing change the files the links point to; the links stay.
TEST_F(Safety, LinkedDrawingsAreEditedWhereTheyPoint) {
    fs::create_directory(dir / "links");
    fs::create_symlink(pdf, dir / "links" / "l.pdf");
    fs::create_symlink(sidecar::sidecar_path(pdf), dir / "links" / "l.pdf.plenk.json");
    Outcome r = run_plenk({"delete", (dir / "links" / "l.pdf").string(), "--pages", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(dir / "links" / "l.pdf"));
    EXPECT_TRUE(fs::is_symlink(dir / "links" / "l.pdf.plenk.json"));
    expect_whole_pair(true);
}

// The backup holds the drawing and its takeoff as they were, so restoring it puts every mark back in place.
TEST_F(Safety, TheBackupIsMadeAsAPair) {
    const std::string pdf_before = pdf_bytes();
    const std::string takeoff_before = takeoff_bytes();
    for (const char* pages : {"1", "1"}) {
        Outcome r = run_plenk({"delete", pdf.string(), "--pages", pages});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(dir / "s (original).pdf"), pdf_before);
        EXPECT_EQ(read_file(dir / "s (original).pdf.plenk.json"), takeoff_before);
    }
    Outcome info = run_plenk({"info", (dir / "s (original).pdf").string()});
    EXPECT_NE(info.out.find("(60 items)"), std::string::npos) << info.out;
}

// A FIFO where the takeoff file should be is refused at once; the alarm fails a command that would wait on it.
TEST_F(Safety, AFifoAsTakeoffFileIsRefusedNotWaitedOn) {
    fs::remove(sidecar::sidecar_path(pdf));
    ASSERT_EQ(::mkfifo(sidecar::sidecar_path(pdf).c_str(), 0600), 0);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"info", pdf.string()},
             {"export", pdf.string(), "--csv", (dir / "m.csv").string()},
             {"delete", pdf.string(), "--pages", "1"}}) {
        SCOPED_TRACE(args[0]);
        Outcome r = run_plenk(args, RunOptions{.timeout_seconds = 30});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("io: " + sidecar::sidecar_path(pdf).string() + " is not a regular file"),
                  std::string::npos)
            << r.err;
    }
    EXPECT_EQ(pages(), 3u);
    EXPECT_FALSE(fs::exists(dir / "s (original).pdf"));
}

// A backup that cannot be written whole leaves no half of it, and the edit does not go in: the takeoff's copy is
// written, the PDF's does not fit (the page left by the delete fits under the limit; the copy of the whole drawing
// does not).
TEST_F(Safety, ABackupThatDoesNotFitLeavesNoHalfPair) {
    fs::copy_file(fixture("set-200.pdf"), pdf, fs::copy_options::overwrite_existing);
    save_takeoff(pdf, marks_on({1}));
    const auto pdf_size = fs::file_size(pdf), takeoff_size = fs::file_size(sidecar::sidecar_path(pdf));
    ASSERT_LT(takeoff_size * 2, pdf_size);
    const std::string pdf_before = pdf_bytes(), takeoff_before = takeoff_bytes();
    Outcome r = run_plenk({"delete", pdf.string(), "--pages", "2-"},
                          {.file_size_limit = (pdf_size + takeoff_size) / 2});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("plenk: io: cannot write " + (folder / "s (original).pdf.plenk-").string(), 0), 0u)
        << r.err;
    EXPECT_NE(r.err.find(".tmp: File too large"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(folder / "s (original).pdf"));
    EXPECT_FALSE(fs::exists(folder / "s (original).pdf.plenk.json"));
    EXPECT_TRUE(temporary_files(folder).empty());
    EXPECT_EQ(pdf_bytes(), pdf_before);
    EXPECT_EQ(takeoff_bytes(), takeoff_before);
}

// With standard streams closed (as `>&-` leaves them), no file of ours becomes one: what the command prints lands
// nowhere, and the lock file, the takeoff file and the outputs hold only what they should.
TEST_F(Safety, ClosedStandardStreamsTakeNoFileOfOurs) {
    const std::vector<std::vector<int>> closings{{1}, {0, 1, 2}};
    const std::vector<std::vector<std::string>> commands{
        {"rotate", pdf.string(), "--pages", "1"},
        {"info", pdf.string()},
        {"export", pdf.string(), "--csv", (folder / "m.csv").string()},
    };
    for (const auto& closed : closings) {
        for (const auto& args : commands) {
            SCOPED_TRACE(args[0] + " with " + std::to_string(closed.size()) + " closed");
            Outcome r = run_plenk(args, RunOptions{.timeout_seconds = 60, .closed = closed});
            EXPECT_EQ(r.status, 0) << r.err;
            for (const auto& e : fs::directory_iterator(folder)) {
                if (!e.is_regular_file()) continue;
                const std::string bytes = read_file(e.path());
                for (const char* printed : {"Rotated", ": 3 pages", "m.csv\n", "plenk:"})
                    EXPECT_EQ(bytes.find(printed), std::string::npos) << e.path() << " holds " << printed;
            }
            EXPECT_EQ(mark_pages(load_takeoff(pdf)), twenty_each(3));
        }
    }
}

// Every file written beside a drawing is no more open than the file it comes from: the backup pair, a new takeoff
// file, and the PDFs, takeoff files, lists and images made from a private drawing; the file-creation mask still
// applies.
TEST_F(Safety, FilesMadeFromAPrivateDrawingArePrivate) {
    auto mode = [](const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 0777;
    };
    const fs::path takeoff = sidecar::sidecar_path(pdf);
    fs::permissions(pdf, fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(takeoff, fs::perms::owner_read | fs::perms::owner_write);
    const fs::path other = folder / "o.pdf";
    fs::copy_file(pdf, other);
    fs::permissions(other, fs::perms::owner_read | fs::perms::owner_write);  // no takeoff file
    const fs::path sp = folder / "sp";
    const std::vector<std::vector<std::string>> commands{
        {"rotate", pdf.string(), "--pages", "1"},
        {"rotate", other.string(), "--pages", "2"},
        {"extract", pdf.string(), "--pages", "2", "-o", (folder / "x.pdf").string()},
        {"split", pdf.string(), "--every", "2", "-o", sp.string()},
        {"merge", pdf.string(), other.string(), "-o", (folder / "j.pdf").string()},
        {"export", pdf.string(), "--pdf-out", (folder / "f.pdf").string(), "--csv", (folder / "m.csv").string(),
         "--summary", (folder / "s.csv").string()},
        // Renders show the drawing too: written in bands (PNG) or whole (the other formats), with markups or not.
        {"render", pdf.string(), "--page", "1", "--dpi", "20", "-o", (folder / "r.png").string()},
        {"render", pdf.string(), "--page", "1", "--dpi", "20", "--markups", "-o", (folder / "rm.png").string()},
        {"render", pdf.string(), "--page", "1", "--dpi", "20", "-o", (folder / "r.jpg").string()},
        {"render", pdf.string(), "--page", "1", "--dpi", "20", "-o", (folder / "r.tif").string()},
    };
    for (const auto& args : commands) {
        Outcome r = run_plenk(args);
        ASSERT_EQ(r.status, 0) << args[0] << ": " << r.err;
    }
    for (const fs::path& p : {folder / "r.png", folder / "rm.png", folder / "r.jpg", folder / "r.tif",
                              folder / "s (original).pdf", folder / "s (original).pdf.plenk.json",
                              sidecar::sidecar_path(other), folder / "x.pdf", folder / "x.pdf.plenk.json",
                              sp / "s_001.pdf", sp / "s_001.pdf.plenk.json", sp / "s_002.pdf.plenk.json",
                              folder / "j.pdf", folder / "j.pdf.plenk.json", folder / "f.pdf", folder / "m.csv",
                              folder / "s.csv", pdf, takeoff}) {
        EXPECT_EQ(mode(p), 0600u) << p;
    }

    // A drawing open to all, under a mask that keeps new files private: the mask wins for what is new (its takeoff
    // file); the backup, a copy of the drawing, is as open as the drawing it copies, whatever the mask (the team
    // that may edit the drawing must be able to read it).
    const fs::path open_pdf = folder / "open.pdf";
    fs::copy_file(pdf, open_pdf);
    fs::permissions(open_pdf, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                  fs::perms::others_read);
    const mode_t was = ::umask(077);
    Outcome r = run_plenk({"rotate", open_pdf.string(), "--pages", "1"});
    ::umask(was);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(mode(folder / "open (original).pdf"), 0644u);
    EXPECT_EQ(mode(sidecar::sidecar_path(open_pdf)), 0600u);
    EXPECT_EQ(mode(open_pdf), 0644u);
}

}  // namespace
}  // namespace plenk::test
