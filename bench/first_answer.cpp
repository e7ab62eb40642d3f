// How long an estimator waits, and how much memory it takes, on big sets, this program against an earlier build, in
// whole runs paired one after the other (ours, theirs, theirs, ours...):
//   a plenk mcp session started with a set without a takeoff: its first answer (the drawing opened), its second (a
//   view of page 1), one add_marks after it (the first save), the whole session and its peak memory;
//   a second session beside the takeoff the first left: its first and second answers and one add_marks after them;
//   plenk info and plenk export --csv of a plain copy of the set and its takeoff (the same bytes, new times): the
//   whole process, and the peak memory of info;
//   the takeoff file's bytes per page.
// Medians and the ratio ours / theirs.
//   bench-first_answer EARLIER-PLENK [runs] [set...]      (default: 5 runs; sets: heavy-300 dense-300 heavy-500
//                                                          light-5000 scanned-1g)
// Sets, made by the fixtures' generator: 300 full-size sheets of 8,300 strokes ("heavy-300"), 300 of 20,000
// ("dense-300", some 86 MB), 500 of 20,000 ("heavy-500") and 5,000 letter sheets of light work ("light-5000");
// and 100 scanned sheets of 10 MB each ("scanned-1g").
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
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/sidecar.hpp"

#include "mcp_child.hpp"
#include "scanned_set.hpp"

namespace fs = std::filesystem;
using namespace plenk;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

double since_ms(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> t) {
    std::sort(t.begin(), t.end());
    return t.empty() ? 0 : t[t.size() / 2];
}

json answered(test::McpChild& server, const json& request) {
    if (!server.send(request.dump())) {
        std::fprintf(stderr, "bench: plenk mcp took no request\n%s", server.err().c_str());
        std::exit(1);
    }
    auto line = server.read_line(std::chrono::minutes(10));
    if (!line) {
        std::fprintf(stderr, "bench: plenk mcp gave no answer\n%s", server.err().c_str());
        std::exit(1);
    }
    return json::parse(*line);
}

json call(int id, const std::string& name, json arguments) {
    return {{"jsonrpc", "2.0"},
            {"id", id},
            {"method", "tools/call"},
            {"params", {{"name", name}, {"arguments", std::move(arguments)}}}};
}

// The peak memory of the running process `pid` so far, in megabytes (VmHWM).
double peak_mb(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

// One session of `plenk mcp` of `program` on `pdf`, started with the drawing: how long until its first answer
// (the drawing opened, the takeoff beside it read), how long its second (a view of page 1) took, how long one
// add_marks took after it, the whole session until the process ended, and its peak memory.
struct Session {
    double first = 0, second = 0, add = 0, whole = 0, peak = 0;
};

Session session(const std::string& program, const fs::path& pdf, int at) {
    Session out;
    const auto t0 = Clock::now();
    test::McpChild server(program, {"mcp", pdf.string()});
    (void)answered(server, {{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"}, {"params", json::object()}});
    out.first = since_ms(t0);
    const auto t_view = Clock::now();
    const json view = answered(server, call(1, "view", {{"page", 1}}));
    out.second = since_ms(t_view);
    std::string id;
    for (const auto& c : view["result"]["content"]) {
        if (c.value("type", "") != "text") continue;
        const std::string text = c["text"];
        if (text.rfind("View ", 0) == 0) id = text.substr(5, text.find(' ', 5) - 5);
    }
    if (id.empty()) {
        std::fprintf(stderr, "bench: no view id in %s\n", view.dump().c_str());
        std::exit(1);
    }
    const auto t1 = Clock::now();
    const json added =
        answered(server, call(2, "add_marks", {{"view", id}, {"boxes", {{at, at, at + 40, at + 40}}}, {"category", "Doors"}}));
    out.add = since_ms(t1);
    if (added["result"].value("isError", true)) {
        std::fprintf(stderr, "bench: add_marks failed: %s\n", added.dump().c_str());
        std::exit(1);
    }
    out.peak = peak_mb(server.pid());
    if (server.finish() != 0) {
        std::fprintf(stderr, "bench: plenk mcp failed\n%s", server.err().c_str());
        std::exit(1);
    }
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
    std::vector<double> first, second, add, whole, peak, later_first, later_second, later_add, info, info_peak, exported;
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
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    std::vector<std::string> wanted;
    for (int i = 3; i < argc; ++i) wanted.emplace_back(argv[i]);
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
                            {"scanned-1g", ""}};
    fmt::print("medians of {} paired whole runs, milliseconds; ours: {}, theirs: {}\n", runs, PLENK_CLI_PATH, theirs);
    for (const Input& in : inputs) {
        if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), in.name) == wanted.end()) continue;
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
        for (int r = 0; r < runs; ++r) {
            for (int side = 0; side < 2; ++side) {
                const bool is_theirs = (side == 0) == (r % 2 == 1);
                const std::string& program = is_theirs ? theirs : std::string(PLENK_CLI_PATH);
                Times& t = is_theirs ? earlier : ours;
                const fs::path folder = dir / "run";
                fs::remove_all(folder);
                fs::create_directories(folder);
                const fs::path pdf = folder / "set.pdf";
                fs::copy_file(set, pdf);
                const Session first = session(program, pdf, 100);
                t.first.push_back(first.first);
                t.second.push_back(first.second);
                t.add.push_back(first.add);
                t.whole.push_back(first.whole);
                t.peak.push_back(first.peak);
                const Session later = session(program, pdf, 300);
                t.later_first.push_back(later.first);
                t.later_second.push_back(later.second);
                t.later_add.push_back(later.add);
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
            }
        }
        fmt::print("\n{} ({:.1f} MB, {} pages)\n", in.name, static_cast<double>(fs::file_size(set)) / 1e6, pages);
        const auto row = [](const char* what, const std::vector<double>& o, const std::vector<double>& t) {
            const double a = median(o), b = median(t);
            fmt::print("  {:<52} ours {:>9.1f}  theirs {:>9.1f}  ours / theirs {:.2f}\n", what, a, b, b > 0 ? a / b : 0);
        };
        row("first answer, no takeoff yet (ms)", ours.first, earlier.first);
        row("second answer (a view of page 1), no takeoff yet (ms)", ours.second, earlier.second);
        row("add_marks after a view, no takeoff yet (ms)", ours.add, earlier.add);
        row("whole session with one add (ms)", ours.whole, earlier.whole);
        row("peak memory of that session (MB)", ours.peak, earlier.peak);
        row("first answer beside the takeoff a session left (ms)", ours.later_first, earlier.later_first);
        row("second answer (a view of page 1), takeoff left (ms)", ours.later_second, earlier.later_second);
        row("add_marks after a view, takeoff left (ms)", ours.later_add, earlier.later_add);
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
