// How long an estimator waits for the first answers of `plenk mcp` and for `plenk info` on big sets, this program
// against an earlier build, in whole runs paired one after the other (ours, theirs, theirs, ours...):
//   first answer:        a server started on a set without a takeoff: its first add_marks call (after a view),
//                        which makes the first save;
//   later first answer:  the same on the set with the takeoff a server of the same program left (one mark);
//   info:                plenk info beside that takeoff, the whole process.
// Medians and the ratio ours / theirs.
//   bench-first_answer EARLIER-PLENK [runs] [set...]      (default: 5 runs; sets: heavy-300 dense-300 heavy-500
//                                                          light-5000)
// Sets, made by the fixtures' generator: 300 full-size sheets of 8,300 strokes ("heavy-300"), 300 of 20,000
// ("dense-300", some 86 MB), 500 of 20,000 ("heavy-500") and 5,000 letter sheets of light work ("light-5000").
#include "plenk_build_paths.hpp"
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/sidecar.hpp"

#include "mcp_child.hpp"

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

// A server of `program` on `pdf`: a view of page 1, then one add_marks on it at `at` (pixels of the view), timed;
// then the server ends.
double first_marks(const std::string& program, const fs::path& pdf, int at) {
    test::McpChild server(program, {"mcp", pdf.string()});
    (void)answered(server, {{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"}, {"params", json::object()}});
    const json view = answered(server, call(1, "view", {{"page", 1}}));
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
    const auto t0 = Clock::now();
    const json added =
        answered(server, call(2, "add_marks", {{"view", id}, {"boxes", {{at, at, at + 40, at + 40}}}, {"category", "Doors"}}));
    const double ms = since_ms(t0);
    if (added["result"].value("isError", true)) {
        std::fprintf(stderr, "bench: add_marks failed: %s\n", added.dump().c_str());
        std::exit(1);
    }
    if (server.finish() != 0) {
        std::fprintf(stderr, "bench: plenk mcp failed\n%s", server.err().c_str());
        std::exit(1);
    }
    return ms;
}

// plenk info of `program` on `pdf`, the whole process.
double info(const std::string& program, const fs::path& pdf) {
    const auto t0 = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execl(program.c_str(), program.c_str(), "info", pdf.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "bench: plenk info failed on %s\n", pdf.c_str());
        std::exit(1);
    }
    return since_ms(t0);
}

struct Times {
    std::vector<double> first, later, info;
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
        std::string name, args;
    };
    const Input inputs[] = {{"heavy-300", "--sheets 300"},
                            {"dense-300", "--sheets 300 {} 20000"},
                            {"heavy-500", "--sheets 500 {} 20000"},
                            {"light-5000", "--set 5000"}};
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
        if (std::system(fmt::format("python3 '{}/tests/fixtures/gen_fixtures.py' {}", PLENK_SOURCE_DIR, args).c_str()) != 0) {
            std::fprintf(stderr, "bench: cannot generate %s\n", set.c_str());
            return 1;
        }
        Times ours, earlier;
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
                t.first.push_back(first_marks(program, pdf, 100));
                t.later.push_back(first_marks(program, pdf, 300));
                t.info.push_back(info(program, pdf));
            }
        }
        fmt::print("\n{} ({:.1f} MB)\n", in.name, static_cast<double>(fs::file_size(set)) / 1e6);
        const auto row = [](const char* what, const std::vector<double>& o, const std::vector<double>& t) {
            const double a = median(o), b = median(t);
            fmt::print("  {:<44} ours {:>9.1f}  theirs {:>9.1f}  ours / theirs {:.2f}\n", what, a, b, b > 0 ? a / b : 0);
        };
        row("first answer (add_marks, no takeoff yet)", ours.first, earlier.first);
        row("later first answer (add_marks, takeoff left)", ours.later, earlier.later);
        row("plenk info beside that takeoff", ours.info, earlier.info);
    }
    fs::remove_all(dir);
    return 0;
}
