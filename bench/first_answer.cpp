// How long an estimator waits, and how much memory it takes, on big sets, this program against an earlier build, in
// whole runs paired one after the other (ours, theirs, theirs, ours...):
//   a plenk mcp session started with a set without a takeoff: its first answer (the drawing opened), its second (a
//   view of page 1), one add_marks after it (the first save), the whole session and its peak memory;
//   a second session beside the takeoff the first left: its first and second answers and one add_marks after them;
//   plenk info and plenk export --csv of a plain copy of the set and its takeoff (the same bytes, new times): the
//   whole process, and the peak memory of info;
//   the takeoff file's bytes per page;
//   the processor time (every thread of the server) of each session's second answer and of its add_marks.
// Medians and the ratio ours / theirs.
//   bench-first_answer EARLIER-PLENK [runs] [set...] [--pause=S]
//      (default: 5 runs; sets: heavy-300 dense-300 heavy-500 light-5000 scanned-1g, and light-10000 when named;
//       --pause: seconds between a session's calls, as a client that thinks between them waits: 0 by default)
// Sets, made by the fixtures' generator: 300 full-size sheets of 8,300 strokes ("heavy-300"), 300 of 20,000
// ("dense-300", some 86 MB), 500 of 20,000 ("heavy-500") and 5,000 and 10,000 letter sheets of light work
// ("light-5000", "light-10000"); and 100 scanned sheets of 10 MB each ("scanned-1g").
#include "plenk_build_paths.hpp"
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/sidecar.hpp"

#include "mcp_child.hpp"
#include "mcp_session.hpp"
#include "paired.hpp"
#include "scanned_set.hpp"

namespace fs = std::filesystem;
using namespace plenk;
using bench::Clock;
using bench::median;
using bench::since_ms;
using nlohmann::json;

namespace {

// The processor time that every thread of the running process `pid` took so far, in milliseconds.
double cpu_ms(pid_t pid) {
    double ns = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
        std::ifstream in(task.path() / "schedstat");
        double run = 0;
        if (in >> run) ns += run;
    }
    return ns / 1e6;
}

// One session of `plenk mcp` of `program` on `pdf`, started with the drawing: how long until its first answer
// (the drawing opened, the takeoff beside it read), how long its second (a view of page 1) took, how long one
// add_marks took after it, the whole session until the process ended, and its peak memory; the processor time of the
// second answer and of the add_marks. `pause`: how long the client waits before each call after the first.
struct Session {
    double first = 0, second = 0, add = 0, whole = 0, peak = 0, second_cpu = 0, add_cpu = 0;
};

Session session(const std::string& program, const fs::path& pdf, int at, std::chrono::milliseconds pause) {
    Session out;
    const auto t0 = Clock::now();
    test::McpChild server(program, {"mcp", pdf.string()});
    bench::initialized(server);
    out.first = since_ms(t0);
    std::this_thread::sleep_for(pause);
    const double cpu_view = cpu_ms(server.pid());
    const auto t_view = Clock::now();
    const json view = bench::answered(server, bench::call(1, "view", {{"page", 1}}));
    out.second = since_ms(t_view);
    out.second_cpu = cpu_ms(server.pid()) - cpu_view;
    const std::string id = bench::view_id(view);
    std::this_thread::sleep_for(pause);
    const double cpu_add = cpu_ms(server.pid());
    const auto t1 = Clock::now();
    const json added = bench::answered(
        server, bench::call(2, "add_marks", {{"view", id}, {"boxes", {{at, at, at + 40, at + 40}}}, {"category", "Doors"}}));
    out.add = since_ms(t1);
    out.add_cpu = cpu_ms(server.pid()) - cpu_add;
    bench::succeeded("add_marks", added);
    out.peak = bench::peak_mb(server.pid());
    bench::finished(server);
    out.whole = since_ms(t0);
    return out;
}

// A command of `program` (`args` after the program's name), the whole process: how long it took and its peak memory.
struct Run {
    double ms = 0, peak = 0;
};

Run command(const std::string& program, const std::vector<std::string>& args) {
    const auto t0 = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    int status = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "bench: plenk %s failed\n", args.empty() ? "" : args[0].c_str());
        std::exit(1);
    }
    return {since_ms(t0), static_cast<double>(usage.ru_maxrss) / 1024.0};
}

// A plain copy of a file: its bytes, not its times (as a download, a checkout or cp without -p makes).
void plain_copy(const fs::path& from, const fs::path& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
}

struct Times {
    std::vector<double> first, second, add, whole, peak, later_first, later_second, later_add, info, info_peak, exported,
        second_cpu, add_cpu, later_second_cpu, later_add_cpu;
    double bytes_per_page = 0;
};

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench-first_answer EARLIER-PLENK [runs] [set...]\n");
        return 2;
    }
    const std::string theirs = argv[1];
    std::vector<std::string> rest;
    std::chrono::milliseconds pause(0);
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.starts_with("--pause=")) {
            pause = std::chrono::milliseconds(static_cast<long>(std::atof(a.c_str() + 8) * 1000));
        } else {
            rest.push_back(a);
        }
    }
    const int runs = !rest.empty() ? std::max(1, std::atoi(rest[0].c_str())) : 5;
    std::vector<std::string> wanted(rest.size() > 1 ? rest.begin() + 1 : rest.end(), rest.end());
    ::setenv("PLENK_PDFIUM_DIR", PLENK_PDFIUM_DEV_DIR, 0);
    const fs::path dir = fs::temp_directory_path() / fmt::format("plenk-bench-first-answer-{}", ::getpid());
    fs::create_directories(dir);
    struct Input {
        std::string name, args;  // the generator's arguments; none for a scanned set
    };
    const Input inputs[] = {{"heavy-300", "--sheets 300"},
                            {"dense-300", "--sheets 300 {} 20000"},
                            {"heavy-500", "--sheets 500 {} 20000"},
                            {"light-5000", "--set 5000"},
                            {"scanned-1g", ""},
                            {"light-10000", "--set 10000"}};
    fmt::print("medians of {} paired whole runs, milliseconds, {} s between a session's calls; ours: {}, theirs: {}\n",
               runs, static_cast<double>(pause.count()) / 1000, PLENK_CLI_PATH, theirs);
    for (const Input& in : inputs) {
        const bool named = std::find(wanted.begin(), wanted.end(), in.name) != wanted.end();
        if (wanted.empty() ? in.name == "light-10000" : !named) continue;
        const fs::path set = dir / (in.name + ".pdf");
        std::string args = in.args;
        if (const auto at = args.find("{}"); at != std::string::npos) {
            args.replace(at, 2, "'" + set.string() + "'");
        } else {
            args += " '" + set.string() + "'";
        }
        if (in.args.empty()) {
            bench::write_scanned_set(set, {.sheets = 100, .image_bytes = 10u << 20});
        } else if (std::system(fmt::format("python3 '{}/tests/fixtures/gen_fixtures.py' {}", PLENK_SOURCE_DIR, args).c_str()) != 0) {
            std::fprintf(stderr, "bench: cannot generate %s\n", set.c_str());
            return 1;
        }
        Times ours, earlier;
        int pages = 0;
        bench::in_turns(runs, [&](bool is_theirs) {
            const std::string& program = is_theirs ? theirs : std::string(PLENK_CLI_PATH);
            Times& t = is_theirs ? earlier : ours;
            const fs::path folder = dir / "run";
            const fs::path pdf = bench::fresh_copy(set, folder, "set.pdf");
            const Session first = session(program, pdf, 100, pause);
            t.first.push_back(first.first);
            t.second.push_back(first.second);
            t.add.push_back(first.add);
            t.whole.push_back(first.whole);
            t.peak.push_back(first.peak);
            t.second_cpu.push_back(first.second_cpu);
            t.add_cpu.push_back(first.add_cpu);
            const Session later = session(program, pdf, 300, pause);
            t.later_first.push_back(later.first);
            t.later_second.push_back(later.second);
            t.later_add.push_back(later.add);
            t.later_second_cpu.push_back(later.second_cpu);
            t.later_add_cpu.push_back(later.add_cpu);
            const fs::path takeoff = sidecar::sidecar_path(pdf);
            if (pages == 0) {
                std::ifstream file(takeoff);
                pages = static_cast<int>(json::parse(file)["pages"].size());
            }
            t.bytes_per_page = pages > 0 ? static_cast<double>(fs::file_size(takeoff)) / pages : 0;
            // The same bytes elsewhere, with new times: the takeoff beside them is the one written for them.
            const fs::path copy = folder / "copy.pdf";
            plain_copy(pdf, copy);
            plain_copy(takeoff, sidecar::sidecar_path(copy));
            const Run info = command(program, {"info", copy.string()});
            t.info.push_back(info.ms);
            t.info_peak.push_back(info.peak);
            t.exported.push_back(command(program, {"export", copy.string(), "--csv", (folder / "m.csv").string()}).ms);
        });
        fmt::print("\n{} ({:.1f} MB, {} pages)\n", in.name, static_cast<double>(fs::file_size(set)) / 1e6, pages);
        const auto row = [](const char* what, const std::vector<double>& o, const std::vector<double>& t) {
            const double a = median(o), b = median(t);
            fmt::print("  {:<52} ours {:>9.1f}  theirs {:>9.1f}  ours / theirs {:.2f}\n", what, a, b, b > 0 ? a / b : 0);
        };
        row("first answer, no takeoff yet (ms)", ours.first, earlier.first);
        row("second answer (a view of page 1), no takeoff yet (ms)", ours.second, earlier.second);
        row("add_marks after a view, no takeoff yet (ms)", ours.add, earlier.add);
        row("  processor time of that view (ms)", ours.second_cpu, earlier.second_cpu);
        row("  processor time of that add_marks (ms)", ours.add_cpu, earlier.add_cpu);
        row("whole session with one add (ms)", ours.whole, earlier.whole);
        row("peak memory of that session (MB)", ours.peak, earlier.peak);
        row("first answer beside the takeoff a session left (ms)", ours.later_first, earlier.later_first);
        row("second answer (a view of page 1), takeoff left (ms)", ours.later_second, earlier.later_second);
        row("add_marks after a view, takeoff left (ms)", ours.later_add, earlier.later_add);
        row("  processor time of that view (ms)", ours.later_second_cpu, earlier.later_second_cpu);
        row("  processor time of that add_marks (ms)", ours.later_add_cpu, earlier.later_add_cpu);
        row("plenk info after a plain copy (ms)", ours.info, earlier.info);
        row("peak memory of that info (MB)", ours.info_peak, earlier.info_peak);
        row("plenk export --csv after a plain copy (ms)", ours.exported, earlier.exported);
        fmt::print("  {:<52} ours {:>9.1f}  theirs {:>9.1f}  ours / theirs {:.2f}\n", "takeoff file, bytes per page",
                   ours.bytes_per_page, earlier.bytes_per_page,
                   earlier.bytes_per_page > 0 ? ours.bytes_per_page / earlier.bytes_per_page : 0);
    }
    fs::remove_all(dir);
    return 0;
}
