// A drawing written over in place by another program while a command reads it: the command gives the whole answer
// for the version it opened or fails, and a command that fails leaves no new file. The child is stopped at a chosen
// step (PLENK_TEST_PAUSE_AT), the file is rewritten while it stands still, and it is let go on: no timing involved.
#include "plenk_build_paths.hpp"
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "../../../libs/pdf/tests/pdf_builder.hpp"
#include "core/sidecar.hpp"
#include "mcp_child.hpp"
#include "pdf/tools.hpp"
#include "race_rounds.hpp"
#include "run_plenk.hpp"
#include "takeoffs.hpp"

namespace fs = std::filesystem;
using namespace plenk::test;

namespace {

constexpr const char* kChanged = "was changed by another program while it was read; nothing was written";

// `count` pages, each with "door" on it and about 100 KB of strokes, so that every page's content is read from the
// file only when that page is worked on. `tag` tells versions apart.
std::string door_set(int count, const std::string& tag) { return plenk::testpdf::heavy_set(count, tag + " ", " door"); }

// Writes the file in place (the same file, not a new one put in its place), with a modification time clearly later
// than the one it had.
void rewrite_in_place(const fs::path& p, const std::string& bytes) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    const timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec + 5, st.st_mtim.tv_nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Runs plenk stopped at `step`, calls `meanwhile` while it stands there, and lets it finish. `paused` tells whether
// it reached the step at all.
struct Paused {
    Outcome outcome;
    bool paused = false;
};
Paused run_paused(const std::vector<std::string>& args, const std::string& step, const fs::path& dir,
                  const std::function<void()>& meanwhile) {
    std::vector<std::string> argv_storage{PLENK_CLI_PATH};
    argv_storage.insert(argv_storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto env_storage = environment_with({{"PLENK_TEST_PAUSE_AT", step}});
    std::vector<char*> envp;
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);
    const fs::path out = dir / "child.out", err = dir / "child.err";
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int n = ::open("/dev/null", O_RDONLY);
        if (o < 0 || e < 0 || n < 0) ::_exit(126);
        ::dup2(n, 0);
        ::dup2(o, 1);
        ::dup2(e, 2);
        ::alarm(120);  // a command that hangs fails the test instead
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    Paused result;
    int status = 0;
    while (::waitpid(pid, &status, WUNTRACED) < 0 && errno == EINTR) {
    }
    if (WIFSTOPPED(status)) {
        result.paused = true;
        meanwhile();
        ::kill(pid, SIGCONT);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    result.outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.outcome.out = read_file(out);
    result.outcome.err = read_file(err);
    fs::remove(out);
    fs::remove(err);
    return result;
}

// The files in `dir`, without the drawings' lock files (which stay for the next program that locks the drawing).
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (!name.ends_with(".plenk.lock")) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

class ChangedWhileRead : public ::testing::Test {
protected:
    TempDir dir;
    fs::path pdf = dir / "t.pdf";
    std::string before = door_set(6, "OLD");
    std::string after = door_set(6, "NEW");

    void SetUp() override {
        write_file(pdf, before);
        save_takeoff(pdf, marks_on({1, 2, 3, 4, 5, 6}));
    }
};

// The search prints each page's hits as it goes: the pages read after the change make it fail at its end, with no
// count of hits that would pass for the whole drawing's.
TEST_F(ChangedWhileRead, ASearchFailsWithoutACount) {
    const Outcome whole = run_plenk({"search", pdf.string(), "door"});
    ASSERT_EQ(whole.status, 0) << whole.err;
    ASSERT_NE(whole.err.find("6 hits"), std::string::npos) << whole.err;

    auto r = run_paused({"search", pdf.string(), "door"}, "page-searched", dir.path(), [&] { rewrite_in_place(pdf, after); });
    ASSERT_TRUE(r.paused);
    EXPECT_EQ(r.outcome.status, 1) << r.outcome.out << r.outcome.err;
    EXPECT_EQ(r.outcome.err, "plenk: " + pdf.string() + " " + kChanged + "\n");
    EXPECT_EQ(r.outcome.out, "") << "no hit of a drawing that changed while it was searched";
}

// Every command that reads the drawing: stopped right after opening it, then the file is written over. Each one
// either answers exactly as it does for the version it opened or fails with the message, writing nothing.
TEST_F(ChangedWhileRead, EveryReadingCommandAnswersForTheVersionItOpenedOrFails) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> outputs;  // files it writes
    };
    const std::vector<Case> cases{
        {{"info", pdf.string()}, {}},
        {{"text", pdf.string(), "--page", "4"}, {}},
        {{"search", pdf.string(), "door"}, {}},
        {{"layers", pdf.string()}, {}},
        {{"render", pdf.string(), "--page", "5", "--dpi", "20", "-o", (dir / "p.png").string()}, {"p.png"}},
        {{"render", pdf.string(), "--page", "5", "--dpi", "20", "-o", (dir / "p.jpg").string()}, {"p.jpg"}},
        {{"export", pdf.string(), "--pdf-out", (dir / "m.pdf").string(), "--csv", (dir / "m.csv").string()},
         {"m.pdf", "m.csv"}},
        {{"extract", pdf.string(), "--pages", "6,1", "-o", (dir / "x.pdf").string()}, {"x.pdf", "x.pdf.plenk.json"}},
        {{"split", pdf.string(), "--every", "2", "-o", (dir / "sp").string()}, {"sp"}},
    };
    int failed = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        write_file(pdf, before);
        const Outcome whole = run_plenk(c.args);
        ASSERT_EQ(whole.status, 0) << whole.err;
        for (const auto& o : c.outputs) fs::remove_all(dir / o);
        const auto files_before = names_in(dir.path());

        auto r = run_paused(c.args, "pdf-opened", dir.path(), [&] { rewrite_in_place(pdf, after); });
        ASSERT_TRUE(r.paused);
        if (r.outcome.status == 0) {
            EXPECT_EQ(r.outcome.out, whole.out);
            EXPECT_EQ(r.outcome.err, whole.err);
        } else {
            ++failed;
            EXPECT_EQ(r.outcome.status, 1);
            EXPECT_NE(r.outcome.err.find(kChanged), std::string::npos) << r.outcome.err;
            EXPECT_EQ(r.outcome.out, "") << "a command that fails prints no part of an answer";
            EXPECT_EQ(names_in(dir.path()), files_before) << "a failed command leaves no file";
        }
    }
    EXPECT_GE(failed, 6);
}

// A split whose drawing is written over after its first part leaves no part, no takeoff file and no folder; an
// export whose drawing is cut short after the marked-up copy was made leaves neither that copy nor the lists.
TEST_F(ChangedWhileRead, AFailedSplitOrExportLeavesNoOutput) {
    struct Case {
        std::vector<std::string> args;
        std::string step;
        std::string replacement;
    };
    const std::vector<Case> cases{
        {{"split", pdf.string(), "--every", "2", "-o", (dir / "sp").string()}, "split-part", after},
        {{"split", pdf.string(), "--every", "1", "-o", (dir / "sp").string()}, "split-part#3", before.substr(0, 9000)},
        {{"export", pdf.string(), "--pdf-out", (dir / "m.pdf").string(), "--csv", (dir / "m.csv").string(),
          "--summary", (dir / "s.csv").string()},
         "pdf-opened#2",
         before.substr(0, before.size() / 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " at " + c.step);
        write_file(pdf, before);
        const auto files_before = names_in(dir.path());
        auto r = run_paused(c.args, c.step, dir.path(), [&] { rewrite_in_place(pdf, c.replacement); });
        ASSERT_TRUE(r.paused);
        EXPECT_EQ(r.outcome.status, 1) << r.outcome.out << r.outcome.err;
        EXPECT_EQ(r.outcome.out, "");
        EXPECT_EQ(names_in(dir.path()), files_before);
    }
}

// A page tool reads the drawing, makes the edited copy, and only then puts it in place. Another program that put a
// new revision at the path meanwhile (renamed over it, or written in place) keeps it: the tool fails with the
// message and writes nothing, neither the PDF nor its takeoff file; whether the revision lands while the copy is
// made, or once the commit's journal is written, right before the copy takes its place.
TEST_F(ChangedWhileRead, APageToolDoesNotReplaceANewerRevision) {
    const std::string takeoff_before = read_file(plenk::sidecar::sidecar_path(pdf));
    const struct {
        const char* how;
        std::function<void()> put_new_revision;
    } cases[] = {
        {"renamed over it",
         [&] {
             write_file(dir / "new.pdf", after);
             fs::rename(dir / "new.pdf", pdf);
         }},
        {"written in place", [&] { rewrite_in_place(pdf, after); }},
    };
    for (const char* step : {"pdf-staged", "journal-written"}) {
        for (const auto& c : cases) {
            for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                     {"rotate", pdf.string(), "--pages", "2"}, {"delete", pdf.string(), "--pages", "5"}}) {
                SCOPED_TRACE(args[0] + ", the new revision " + c.how + " at " + step);
                write_file(pdf, before);
                auto r = run_paused(args, step, dir.path(), c.put_new_revision);
                ASSERT_TRUE(r.paused);
                EXPECT_EQ(r.outcome.status, 1) << r.outcome.out;
                EXPECT_EQ(r.outcome.err, "plenk: " + pdf.string() + " " + kChanged + "\n");
                EXPECT_EQ(r.outcome.out, "");
                EXPECT_TRUE(read_file(pdf) == after) << "the new revision stays";
                EXPECT_EQ(read_file(plenk::sidecar::sidecar_path(pdf)), takeoff_before);
                EXPECT_FALSE(fs::exists(dir / "t (original).pdf")) << "no backup of an edit that did not go in";
                for (const auto& name : names_in(dir.path()))
                    EXPECT_FALSE(name.ends_with(".tmp") || name.ends_with(".journal")) << name;
            }
        }
    }
    // Left alone, the same edits go through.
    write_file(pdf, before);
    const Outcome rotated = run_plenk({"rotate", pdf.string(), "--pages", "2"});
    EXPECT_EQ(rotated.status, 0) << rotated.err;
}

// A takeoff file that another program renamed over the drawing's while a page tool commits, once the edited PDF is
// in: the tool puts back the PDF it read, the other program's takeoff file stays, and nothing of the edit is left.
TEST_F(ChangedWhileRead, APageToolDoesNotReplaceATakeoffFileRenamedInWhileItCommits) {
    const fs::path takeoff = plenk::sidecar::sidecar_path(pdf);
    const std::string takeoff_before = read_file(takeoff);
    const std::string theirs = takeoff_before + "\n";
    for (const char* command : {"rotate", "delete"}) {
        SCOPED_TRACE(command);
        write_file(pdf, before);
        write_file(takeoff, takeoff_before);
        auto r = run_paused({command, pdf.string(), "--pages", "2"}, "pdf-installed", dir.path(), [&] {
            write_file(dir / "new.json", theirs);
            fs::rename(dir / "new.json", takeoff);
        });
        ASSERT_TRUE(r.paused);
        EXPECT_EQ(r.outcome.status, 1) << r.outcome.out;
        EXPECT_NE(r.outcome.err.find(takeoff.string() + " " + kChanged), std::string::npos) << r.outcome.err;
        EXPECT_EQ(r.outcome.out, "");
        EXPECT_TRUE(read_file(pdf) == before) << "the PDF read is put back";
        EXPECT_EQ(read_file(takeoff), theirs) << "the other program's takeoff file stays";
        EXPECT_FALSE(fs::exists(dir / "t (original).pdf"));
        for (const auto& name : names_in(dir.path()))
            EXPECT_FALSE(name.ends_with(".tmp") || name.ends_with(".journal")) << name;
    }
}

// A backup that another program made while a page tool made its own is not replaced: the tool fails and writes
// nothing, and their file stays.
TEST_F(ChangedWhileRead, APageToolDoesNotReplaceABackupMadeMeanwhile) {
    const fs::path backup = dir / "t (original).pdf";
    const std::string takeoff_before = read_file(plenk::sidecar::sidecar_path(pdf));
    for (const char* command : {"rotate", "delete"}) {
        SCOPED_TRACE(command);
        write_file(pdf, before);
        fs::remove(backup);
        // Stopped as each temporary file is made, until the backup PDF's is.
        bool made = false;
        Outcome r;
        for (int k = 1; k <= 8 && !made; ++k) {
            RunOptions options{.pause_at = fmt::format("temp-created#{}", k)};
            options.while_paused = [&](pid_t) {
                for (const auto& name : names_in(dir.path()))
                    made = made || name.starts_with("t (original).pdf.plenk-");
                if (made) write_file(backup, "theirs");
            };
            r = run_plenk({command, pdf.string(), "--pages", "2"}, options);
            if (!made) {
                ASSERT_EQ(r.status, 0) << r.err;
                write_file(pdf, before);
                fs::remove(backup);
                fs::remove(plenk::sidecar::sidecar_path(backup));
                write_file(plenk::sidecar::sidecar_path(pdf), takeoff_before);
            }
        }
        ASSERT_TRUE(made) << "no temporary file of the backup PDF was made";
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.err.find("meanwhile; nothing was written"), std::string::npos) << r.err;
        EXPECT_EQ(read_file(backup), "theirs");
        EXPECT_TRUE(read_file(pdf) == before);
        EXPECT_EQ(read_file(plenk::sidecar::sidecar_path(pdf)), takeoff_before);
        EXPECT_FALSE(fs::exists(plenk::sidecar::sidecar_path(backup))) << "the backup's takeoff file made is removed";
        for (const auto& name : names_in(dir.path()))
            EXPECT_FALSE(name.ends_with(".tmp") || name.ends_with(".journal")) << name;
    }
}

// Another program renames new revisions of the drawing into its place at random moments while page tools run (as
// an outside editor saves): no revision is ever lost. Each tool either edits the revision it read or fails and
// writes nothing; never does an edit of the revision before stand where the new one was put.
TEST_F(ChangedWhileRead, PageToolsRacingAnotherWriterLoseNoRevision) {
    const std::string revision = door_set(4, "NEW");  // four pages; the drawing first read has six
    const std::string takeoff_before = read_file(plenk::sidecar::sidecar_path(pdf));
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> delay_ms(0, 150);
    const struct {
        std::vector<std::string> args;
        std::uint32_t lost;  // the pages of an edit of the drawing first read
    } page_tools[] = {{{"delete", pdf.string(), "--pages", "1"}, 5}, {{"rotate", pdf.string(), "--pages", "1"}, 6}};
    const int rounds = plenk::testing::race_rounds(12);
    for (const auto& tool : page_tools) {
        int failed = 0;
        for (int round = 0; round < rounds; ++round) {
            SCOPED_TRACE(fmt::format("{}, round {}", tool.args[0], round));
            write_file(pdf, before);
            write_file(plenk::sidecar::sidecar_path(pdf), takeoff_before);
            fs::remove(dir / "t (original).pdf");
            fs::remove(dir / "t (original).pdf.plenk.json");
            write_file(dir / "next.pdf", revision);
            const int delay = delay_ms(random);
            std::thread other([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                fs::rename(dir / "next.pdf", pdf);
            });
            const Outcome r = run_plenk(tool.args);
            other.join();
            const auto pages = plenk::tools::page_count(pdf);
            ASSERT_TRUE(pages) << pages.error().message();
            EXPECT_NE(*pages, tool.lost) << "an edit of the revision read replaced the one renamed in after "
                                         << delay << " ms";
            if (r.status != 0) {
                ++failed;
                EXPECT_NE(r.err.find(kChanged), std::string::npos) << r.err;
                EXPECT_TRUE(read_file(pdf) == revision) << "a tool that fails writes nothing";
            }
            for (const auto& name : names_in(dir.path()))
                EXPECT_FALSE(name.ends_with(".tmp") || name.ends_with(".journal")) << name;
        }
        std::fprintf(stderr, "%s: %d of %d runs failed, the drawing changed while they ran\n", tool.args[0].c_str(),
                     failed, rounds);
    }
}

// A page edit holds the drawing by the folder its lock reached: where that folder is moved away while the edit is
// staged, and another folder put at its name with another revision in it, the edit goes in where the drawing went,
// and its takeoff file names the PDF the edit wrote there (read from that very file), never a file at its names in
// the folder put in its place.
TEST_F(ChangedWhileRead, APageEditStampsTheFileItWroteWhereItsFolderWent) {
    for (const char* command : {"rotate", "delete"}) {
        SCOPED_TRACE(command);
        const fs::path office = dir / command / "office", moved = dir / command / "moved";
        fs::create_directories(office);
        const fs::path drawing = office / "t.pdf";
        write_file(drawing, before);
        save_takeoff(drawing, marks_on({1, 2, 3, 4, 5, 6}));
        auto r = run_paused({command, drawing.string(), "--pages", "2"}, "pdf-staged", dir.path(), [&] {
            fs::rename(office, moved);
            fs::create_directories(office);
            write_file(drawing, after);
        });
        ASSERT_TRUE(r.paused);
        EXPECT_EQ(r.outcome.status, 0) << r.outcome.err;
        EXPECT_TRUE(read_file(drawing) == after) << "the folder put at the drawing's name is left as it was";
        EXPECT_FALSE(fs::exists(plenk::sidecar::sidecar_path(drawing)));
        const auto written = plenk::sidecar::load_from(plenk::sidecar::sidecar_path(moved / "t.pdf"));
        ASSERT_TRUE(written.has_value()) << written.error().text();
        ASSERT_TRUE(written->pdf_stamp) << "the takeoff names no PDF";
        EXPECT_TRUE(plenk::sidecar::stamp_matches(*written->pdf_stamp, moved / "t.pdf")) << "the PDF the edit wrote";
    }
}

// Each part's takeoff file says which PDF it was written for by the stamp of the part as the split wrote it, read from
// that very file: a file put at a part's name after the part went in (here while the first takeoff file is made)
// is not the one its takeoff file names.
TEST_F(ChangedWhileRead, ASplitStampsEachPartAsItWroteIt) {
    const fs::path parts = dir / "sp", second = parts / "t_002.pdf";
    std::string written;  // the second part as the split wrote it
    bool replaced = false;
    Outcome r;
    for (int k = 1; k <= 8 && !replaced; ++k) {
        fs::remove_all(parts);
        RunOptions options{.pause_at = fmt::format("temp-created#{}", k)};
        options.while_paused = [&](pid_t) {
            if (!fs::exists(parts) || !fs::exists(second)) return;
            for (const auto& name : names_in(parts))
                replaced = replaced || name.starts_with("t_001.pdf.plenk.json.plenk-");
            if (!replaced) return;
            written = read_file(second);
            write_file(parts / "other.pdf", after);
            fs::rename(parts / "other.pdf", second);
        };
        r = run_plenk({"split", pdf.string(), "--every", "3", "-o", parts.string()}, options);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    ASSERT_TRUE(replaced) << "the split made no takeoff file of its first part";
    const auto stamp = load_takeoff(second).pdf_stamp;
    ASSERT_TRUE(stamp);
    write_file(dir / "written.pdf", written);
    EXPECT_TRUE(plenk::sidecar::stamp_matches(*stamp, dir / "written.pdf")) << "the part written is named";
    EXPECT_FALSE(plenk::sidecar::stamp_matches(*stamp, second)) << "the file put at its name later is named";
}

// A new revision that lands right after a page tool read the drawing: the tool fails, and "(original)" is not made,
// neither of the revision it read nor of the new one.
TEST_F(ChangedWhileRead, ARevisionThatLandsBeforeThePageToolsBackupLeavesNone) {
    for (const char* command : {"rotate", "delete"}) {
        SCOPED_TRACE(command);
        write_file(pdf, before);
        auto r = run_paused({command, pdf.string(), "--pages", "2"}, "pdf-opened", dir.path(), [&] {
            write_file(dir / "new.pdf", after);
            fs::rename(dir / "new.pdf", pdf);
        });
        ASSERT_TRUE(r.paused);
        EXPECT_EQ(r.outcome.status, 1) << r.outcome.out;
        EXPECT_EQ(r.outcome.err, "plenk: " + pdf.string() + " " + kChanged + "\n");
        EXPECT_TRUE(read_file(pdf) == after);
        EXPECT_FALSE(fs::exists(dir / "t (original).pdf"));
        EXPECT_FALSE(fs::exists(dir / "t (original).pdf.plenk.json"));
    }
}

// A drawing caught half written by another program (cut short between being opened and being read): every command
// says the file changed, not that it is damaged or lacks the pages asked for, and writes nothing.
TEST_F(ChangedWhileRead, ADrawingCaughtHalfWrittenIsReportedAsChanged) {
    const std::vector<std::vector<std::string>> commands{
        {"info", pdf.string()},
        {"text", pdf.string(), "--page", "4"},
        {"render", pdf.string(), "--page", "5", "--dpi", "20", "-o", (dir / "p.png").string()},
        {"delete", pdf.string(), "--pages", "2"},
        {"rotate", pdf.string(), "--pages", "6"},
        {"extract", pdf.string(), "--pages", "6,1", "-o", (dir / "x.pdf").string()},
        {"split", pdf.string(), "--every", "2", "-o", (dir / "sp").string()},
        {"merge", pdf.string(), pdf.string(), "-o", (dir / "m.pdf").string()},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0]);
        write_file(pdf, before);
        const auto files_before = names_in(dir.path());
        auto r = run_paused(args, "pdf-measured", dir.path(), [&] { rewrite_in_place(pdf, before.substr(0, 700)); });
        ASSERT_TRUE(r.paused);
        EXPECT_EQ(r.outcome.status, 1) << r.outcome.out;
        EXPECT_EQ(r.outcome.err, "plenk: " + pdf.string() + " " + kChanged + "\n");
        EXPECT_EQ(r.outcome.out, "");
        EXPECT_EQ(names_in(dir.path()), files_before);
    }
}

// A delete whose drawing is written over right after it was opened names that as the reason, not the pages it was
// then unable to find.
TEST_F(ChangedWhileRead, ADeleteOfAChangedFileSaysSo) {
    auto r = run_paused({"delete", pdf.string(), "--pages", "1"}, "pdf-opened", dir.path(),
                        [&] { rewrite_in_place(pdf, before.substr(0, 9000)); });
    ASSERT_TRUE(r.paused);
    EXPECT_EQ(r.outcome.status, 1);
    EXPECT_EQ(r.outcome.err, "plenk: " + pdf.string() + " " + kChanged + "\n");
    EXPECT_EQ(read_file(pdf), before.substr(0, 9000));
}

}  // namespace
