// Page fingerprints on big sets: what telling pages apart by what they show costs beside opening the drawing, and
// what following another program's page change costs with them.
//   bench-page_prints [runs]
// Inputs: a set of 5,000 letter sheets and 138 full-size sheets of compressed line work (17 MB), made by the
// fixtures' generator; the changed set is the same with its first page deleted by qpdf. Rows (medians, wall time):
// opening the drawing with PDFium (`Drawing::open`, page sizes read), reading the fingerprints of the file on its
// own (`fingerprint::of_file`, as the window's file thread does after opening) and through the open drawing
// (`fingerprint::of`), aligning the two versions' fingerprints, and the merge that follows the change for a takeoff
// of one mark per page with and without fingerprints; then `plenk mcp` on the set (the built program, or the one
// named by PLENK_BENCH_CLI): a tool call (summary) that takes in another program's page change, the PDF replaced by
// the other version before each call, next to the same call with nothing to take in.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/merge.hpp"
#include "core/pages.hpp"
#include "pdf/fingerprint.hpp"
#include "pdf/lib.hpp"

#include "mcp_child.hpp"

namespace fs = std::filesystem;
using namespace plenk;

namespace {

template <class F>
double median_ms(int runs, F&& f) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// The program measured: the built one, or another named by PLENK_BENCH_CLI (an earlier build, for comparison).
std::string cli() {
    const char* other = std::getenv("PLENK_BENCH_CLI");
    return other != nullptr ? other : PLENK_CLI_PATH;
}

// One answer of the server, or the end of the run.
void answered(plenk::test::McpChild& server, const std::string& request) {
    if (!server.send(request) || !server.read_line(std::chrono::minutes(5))) {
        std::fprintf(stderr, "bench: plenk mcp gave no answer\n%s", server.err().c_str());
        std::exit(1);
    }
}

// Medians of a summary call in `plenk mcp` on `set`: with another version of the PDF put in its place before each
// call (taken in by the call), and with nothing changed.
std::pair<double, double> mcp_take_in(const fs::path& set, const fs::path& changed, int runs) {
    const fs::path pdf = set.parent_path() / "served.pdf";
    fs::copy_file(set, pdf, fs::copy_options::overwrite_existing);
    plenk::test::McpChild server(cli(), {"mcp", pdf.string()});
    answered(server, R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})");
    int id = 1;
    const auto summary = [&] {
        return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"summary","arguments":{{}}}}}})",
                           id++);
    };
    answered(server, summary());
    bool at_set = true;
    std::vector<double> with, without;
    for (int r = 0; r < runs; ++r) {
        // Another program replaces the PDF (a new file renamed over it), outside the timed call.
        const fs::path next = set.parent_path() / "next.pdf";
        fs::copy_file(at_set ? changed : set, next, fs::copy_options::overwrite_existing);
        fs::rename(next, pdf);
        at_set = !at_set;
        auto t0 = std::chrono::steady_clock::now();
        answered(server, summary());
        with.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        t0 = std::chrono::steady_clock::now();
        answered(server, summary());
        without.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(with.begin(), with.end());
    std::sort(without.begin(), without.end());
    return {with[with.size() / 2], without[without.size() / 2]};
}

merge::Sizes sizes_of(const Drawing& d) {
    merge::Sizes out;
    for (int p = 1; p <= d.page_count(); ++p) {
        auto s = d.page_size_pt(static_cast<std::uint32_t>(p));
        out.emplace_back(s ? s->first : 612.0, s ? s->second : 792.0);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    ::setenv("PLENK_PDFIUM_DIR", PLENK_PDFIUM_DEV_DIR, 0);
    const fs::path dir = fs::temp_directory_path() / fmt::format("plenk-bench-prints-{}", ::getpid());
    fs::create_directories(dir);
    struct Input {
        std::string name, flag;
        int pages;
    };
    const Input inputs[] = {{"set-5000", "--set", 5000}, {"sheets-138", "--sheets", 138}};
    fmt::print("medians of {} runs, milliseconds\n", runs);
    for (const Input& in : inputs) {
        const fs::path set = dir / (in.name + ".pdf");
        const fs::path changed = dir / (in.name + "-changed.pdf");
        if (std::system(fmt::format("python3 '{}/tests/fixtures/gen_fixtures.py' {} {} '{}'", PLENK_SOURCE_DIR, in.flag,
                                    in.pages, set.string())
                            .c_str()) != 0 ||
            std::system(fmt::format("qpdf --empty --pages '{}' 2-z -- '{}'", set.string(), changed.string()).c_str()) !=
                0) {
            std::fprintf(stderr, "bench: cannot generate %s\n", set.c_str());
            return 1;
        }
        fmt::print("\n{} ({:.1f} MB, {} pages)\n", in.name, static_cast<double>(fs::file_size(set)) / 1e6, in.pages);
        merge::Sizes old_sizes, new_sizes;
        const double open = median_ms(runs, [&] {
            auto d = Drawing::open(set);
            if (!d) std::abort();
            old_sizes = sizes_of(*d);
        });
        fmt::print("  {:<52} {:>10.1f}\n", "Drawing::open and page sizes", open);
        std::optional<pages::Prints> old_prints, new_prints;
        const double alone = median_ms(runs, [&] { old_prints = fingerprint::of_file(set, in.pages); });
        fmt::print("  {:<52} {:>10.1f}  ({:.2f} x opening)\n", "fingerprint::of_file", alone, alone / open);
        const double through = median_ms(runs, [&] {
            auto d = Drawing::open(set);
            if (!d || !fingerprint::of(*d)) std::abort();
        });
        fmt::print("  {:<52} {:>10.1f}\n", "Drawing::open, then fingerprint::of", through);
        new_prints = fingerprint::of_file(changed, in.pages - 1);
        {
            auto d = Drawing::open(changed);
            if (!d) std::abort();
            new_sizes = sizes_of(*d);
        }
        if (!old_prints || !new_prints) std::abort();
        const double align = median_ms(runs, [&] { (void)pages::align(*old_prints, *new_prints); });
        fmt::print("  {:<52} {:>10.1f}\n", "pages::align (first page deleted)", align);
        // One mark per page saved, and one new mark of ours per page.
        TakeoffData base;
        for (int p = 1; p <= in.pages; ++p)
            base.marks.push_back(Mark{.id = fmt::format("m{}", p), .page = static_cast<std::uint32_t>(p), .x = 0.1,
                                      .y = 0.1, .w = 0.01, .h = 0.01});
        TakeoffData theirs = base;
        pages::remap_pages(theirs, pages::delete_map(static_cast<std::uint32_t>(in.pages), {1}));
        TakeoffData ours = base;
        for (int p = 1; p <= in.pages; ++p)
            ours.marks.push_back(Mark{.id = fmt::format("n{}", p), .page = static_cast<std::uint32_t>(p), .x = 0.5,
                                      .y = 0.5, .w = 0.01, .h = 0.01});
        const double with = median_ms(runs, [&] {
            (void)merge::three_way_repaged(base, theirs, ours, old_sizes, new_sizes, &*old_prints, &*new_prints);
        });
        const double without =
            median_ms(runs, [&] { (void)merge::three_way_repaged(base, theirs, ours, old_sizes, new_sizes); });
        fmt::print("  {:<52} {:>10.1f}\n", "following the change, fingerprints", with);
        fmt::print("  {:<52} {:>10.1f}\n", "following the change, records only", without);
        const auto [taken, still] = mcp_take_in(set, changed, runs);
        fmt::print("  {:<52} {:>10.1f}\n", "plenk mcp: summary taking in a page change", taken);
        fmt::print("  {:<52} {:>10.1f}\n", "plenk mcp: summary, nothing changed", still);
    }
    fs::remove_all(dir);
    return 0;
}
