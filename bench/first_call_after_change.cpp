// The first tool call of `plenk mcp` after another program changed the drawing's pages, this program against an
// earlier build, in whole runs paired one after the other (ours, theirs, theirs, ours...): each run starts a server
// on a fresh copy of the set and its takeoff (one saved mark per page, as an older program wrote it), makes one
// call, has another program put the set with its first page deleted in place (renamed over it, as qpdf and its
// like do), then times the next call, which takes the change in, and ends the server (its last save included).
// Rows: the first call after the change, and the whole run from the server's start to its end; medians and the
// ratio ours / theirs.
//   bench-first_call_after_change EARLIER-PLENK [runs]      (default: 7 runs)
// Sets: 5,000 letter sheets of light line work, and 300 full-size sheets of heavier work, made by the fixtures'
// generator.
#include "plenk_build_paths.hpp"
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "core/model.hpp"
#include "core/sidecar.hpp"

#include "mcp_child.hpp"
#include "mcp_session.hpp"
#include "paired.hpp"

namespace fs = std::filesystem;
using namespace plenk;
using bench::Clock;
using bench::median;
using bench::since_ms;

namespace {

void answered(test::McpChild& server, const std::string& request) {
    if (!server.send(request) || !server.read_line(std::chrono::minutes(10))) {
        std::fprintf(stderr, "bench: plenk mcp gave no answer\n%s", server.err().c_str());
        std::exit(1);
    }
}

std::string summary_call(int id) {
    return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"summary","arguments":{{}}}}}})",
                       id);
}

struct Run {
    double first_call = 0;
    double whole = 0;
};

// One whole run of `program` in `folder` on a fresh copy of `set` (with `takeoff`), `changed` put over it.
Run run(const std::string& program, const fs::path& folder, const fs::path& set, const fs::path& changed,
        const fs::path& takeoff) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    const fs::path pdf = folder / "set.pdf";
    fs::copy_file(set, pdf);
    fs::copy_file(takeoff, sidecar::sidecar_path(pdf));
    const fs::path next = folder / "set-next.pdf";
    fs::copy_file(changed, next);
    Run out;
    const auto t0 = Clock::now();
    {
        test::McpChild server(program, {"mcp", pdf.string()});
        answered(server, R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})");
        answered(server, summary_call(1));
        fs::rename(next, pdf);
        const auto t1 = Clock::now();
        answered(server, summary_call(2));
        out.first_call = since_ms(t1);
        if (server.finish() != 0) {
            std::fprintf(stderr, "bench: plenk mcp failed\n%s", server.err().c_str());
            std::exit(1);
        }
    }
    out.whole = since_ms(t0);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench-first_call_after_change EARLIER-PLENK [runs]\n");
        return 2;
    }
    const std::string theirs = argv[1];
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
    ::setenv("PLENK_PDFIUM_DIR", PLENK_PDFIUM_DEV_DIR, 0);
    const fs::path dir = fs::temp_directory_path() / fmt::format("plenk-bench-first-call-{}", ::getpid());
    fs::create_directories(dir);
    struct Input {
        std::string name, flag;
        int pages;
        std::string more;  // further arguments of the generator
    };
    const Input inputs[] = {{"set-5000", "--set", 5000, ""}, {"sheets-300", "--sheets", 300, " 3200"}};
    fmt::print("medians of {} paired whole runs, milliseconds; ours: {}, theirs: {}\n", runs, PLENK_CLI_PATH, theirs);
    for (const Input& in : inputs) {
        const fs::path set = dir / (in.name + ".pdf");
        const fs::path changed = dir / (in.name + "-changed.pdf");
        if (std::system(fmt::format("python3 '{}/tests/fixtures/gen_fixtures.py' {} {} '{}'{}", PLENK_SOURCE_DIR,
                                    in.flag, in.pages, set.string(), in.more)
                            .c_str()) != 0 ||
            std::system(fmt::format("qpdf --empty --pages '{}' 2-z -- '{}'", set.string(), changed.string()).c_str()) !=
                0) {
            std::fprintf(stderr, "bench: cannot generate %s\n", set.c_str());
            return 1;
        }
        // One saved mark per page, written without page looks, as an older program wrote it.
        TakeoffData data;
        data.categories.push_back(Category{.id = "c1", .name = "Doors", .color = "#D83A3A"});
        for (int p = 1; p <= in.pages; ++p)
            data.marks.push_back(Mark{.id = fmt::format("m{}", p), .category_id = "c1",
                                      .page = static_cast<std::uint32_t>(p), .x = 0.1, .y = 0.1, .w = 0.01, .h = 0.01});
        const fs::path takeoff = dir / (in.name + ".plenk.json");
        if (auto r = sidecar::save_to(takeoff, data); !r) {
            std::fprintf(stderr, "bench: %s\n", r.error().text().c_str());
            return 1;
        }
        std::vector<double> ours_first, theirs_first, ours_whole, theirs_whole;
        bench::in_turns(runs, [&](bool earlier) {
            const Run got = run(earlier ? theirs : std::string(PLENK_CLI_PATH), dir / "run", set, changed, takeoff);
            (earlier ? theirs_first : ours_first).push_back(got.first_call);
            (earlier ? theirs_whole : ours_whole).push_back(got.whole);
        });
        fmt::print("\n{} ({:.1f} MB, {} pages)\n", in.name, static_cast<double>(fs::file_size(set)) / 1e6, in.pages);
        const auto row = [](const char* what, const std::vector<double>& o, const std::vector<double>& t) {
            const double a = median(o), b = median(t);
            fmt::print("  {:<44} ours {:>9.1f}  theirs {:>9.1f}  ours / theirs {:.2f}\n", what, a, b, b > 0 ? a / b : 0);
        };
        row("first call after the page change", ours_first, theirs_first);
        row("whole run (start to end)", ours_whole, theirs_whole);
    }
    fs::remove_all(dir);
    return 0;
}
