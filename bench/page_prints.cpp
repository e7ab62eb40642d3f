// Page fingerprints on big sets: what telling pages apart by what they show costs beside opening the drawing, and
// what following another program's page change costs with them.
//   bench-page_prints [runs]
// Inputs: a set of 5,000 letter sheets, 300 full-size sheets of lighter line work (about 15 MB) and 138 heavier
// ones (17 MB), made by the fixtures' generator; the changed set is the same with its first page deleted by qpdf.
// Rows (medians, wall time): opening the drawing with PDFium (`Drawing::open`, page sizes read), reading the
// fingerprints of the file on its own (`fingerprint::of_file`, as the window's file thread does after opening: the
// first time in a process of its own, then again, with the prints of pages read before kept) and through the open
// drawing (`fingerprint::of`), aligning the two versions' fingerprints (the first page deleted;
// every page stamped alike and the last moved to the front, paired by what the pages share), and the merge that
// follows the change for a takeoff of one mark per page with and without fingerprints. Then `plenk mcp` (the built
// program): a tool call (summary) that takes in another program's page change, the PDF replaced by the other
// version before each call, next to the same call with nothing to take in; and the first tool call after
// open_drawing (get_drawing, or a view of page 1), each in a new server. With PLENK_BENCH_BEFORE naming an earlier build of plenk, each of those runs
// that program in turn with this one (before, after, after, before...) and prints both medians and the ratio
// after / before.

#include "plenk_build_paths.hpp"
#include <algorithm>
#include <string_view>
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
#include "mcp_session.hpp"
#include "paired.hpp"
#include "other_programs.hpp"

namespace fs = std::filesystem;
using namespace plenk;
using bench::median;
using bench::since_ms;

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

// The earlier program to compare with, if any (PLENK_BENCH_BEFORE).
const char* before_cli() { return std::getenv("PLENK_BENCH_BEFORE"); }

// One answer of the server, or the end of the run.
void answered(plenk::test::McpChild& server, const std::string& request) {
    if (!server.send(request) || !server.read_line(std::chrono::minutes(5))) {
        std::fprintf(stderr, "bench: plenk mcp gave no answer\n%s", server.err().c_str());
        std::exit(1);
    }
}

std::string summary_call(int id) {
    return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"summary","arguments":{{}}}}}})",
                       id);
}

// A `plenk mcp` server on its own copy of a set, whose PDF another program replaces between calls.
class Served {
public:
    Served(const std::string& program, const fs::path& set, const fs::path& changed, const std::string& name)
        : set_(set), changed_(changed), pdf_(set.parent_path() / (name + ".pdf")) {
        fs::copy_file(set, pdf_, fs::copy_options::overwrite_existing);
        server_.emplace(program, std::vector<std::string>{"mcp", pdf_.string()});
        answered(*server_, R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})");
        answered(*server_, summary_call(id_++));
        // Once untimed: the fingerprints read when the drawing opened are in.
        take_in();
    }
    // A summary call that takes in the other version of the PDF, put in place (renamed over it) just before.
    double take_in() {
        const fs::path next = pdf_.parent_path() / (pdf_.stem().string() + "-next.pdf");
        fs::copy_file(at_set_ ? changed_ : set_, next, fs::copy_options::overwrite_existing);
        fs::rename(next, pdf_);
        at_set_ = !at_set_;
        return call();
    }
    double call() {
        const auto t0 = std::chrono::steady_clock::now();
        answered(*server_, summary_call(id_++));
        return since_ms(t0);
    }

private:
    fs::path set_, changed_, pdf_;
    std::optional<plenk::test::McpChild> server_;
    bool at_set_ = true;
    int id_ = 1;
};

// The first tool call after open_drawing (`call`, a tool's name and arguments), in a new server.
double first_call(const std::string& program, const fs::path& set, const char* call) {
    plenk::test::McpChild server(program, {"mcp"});
    answered(server, R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})");
    answered(server, fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{{"name":"open_drawing","arguments":{{"path":"{}"}}}}}})",
                                 set.string()));
    const auto t0 = std::chrono::steady_clock::now();
    answered(server, fmt::format(R"({{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{}}})", call));
    const double ms = since_ms(t0);
    server.finish();
    return ms;
}

struct Compared {
    std::vector<double> before, after;
};

void print_compared(const char* what, const Compared& c) {
    if (c.before.empty()) {
        fmt::print("  {:<52} {:>10.1f}\n", what, median(c.after));
        return;
    }
    const double b = median(c.before), a = median(c.after);
    fmt::print("  {:<52} {:>10.1f}  before {:>8.1f}  after / before {:.2f}\n", what, a, b, b > 0 ? a / b : 0);
}

// `plenk mcp` on `set`, this program and the earlier one in turn: a summary taking in a page change, one with
// nothing changed, and the first call after open_drawing.
void mcp_rows(const fs::path& set, const fs::path& changed, int runs) {
    const char* before = before_cli();
    Compared taken, still, overview, view;
    std::optional<Served> ours, theirs;
    ours.emplace(PLENK_CLI_PATH, set, changed, "served-after");
    if (before != nullptr) theirs.emplace(before, set, changed, "served-before");
    for (int r = 0; r < runs; ++r) {
        for (int side = 0; side < 2; ++side) {
            const bool earlier = (side == 0) == (r % 2 == 0);
            if (earlier && before == nullptr) continue;
            Served& s = earlier ? *theirs : *ours;
            (earlier ? taken.before : taken.after).push_back(s.take_in());
            (earlier ? still.before : still.after).push_back(s.call());
        }
    }
    ours.reset();
    theirs.reset();
    for (int r = 0; r < runs; ++r) {
        for (int side = 0; side < 2; ++side) {
            const bool earlier = (side == 0) == (r % 2 == 0);
            if (earlier && before == nullptr) continue;
            const char* program = earlier ? before : PLENK_CLI_PATH;
            (earlier ? overview.before : overview.after)
                .push_back(first_call(program, set, R"({"name":"get_drawing","arguments":{}})"));
            (earlier ? view.before : view.after)
                .push_back(first_call(program, set, R"({"name":"view","arguments":{"page":1}})"));
        }
    }
    print_compared("plenk mcp: summary taking in a page change", taken);
    print_compared("plenk mcp: summary, nothing changed", still);
    print_compared("plenk mcp: first call after open_drawing: get_drawing", overview);
    print_compared("plenk mcp: first call after open_drawing: view page 1", view);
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

// The fingerprints of a file read once in a process of its own, nothing read before kept (the first reading of a
// drawing): its wall time, in a new run of this program.
double first_reading_ms(const char* self, const fs::path& pdf, int pages) {
    FILE* f = ::popen(fmt::format("'{}' --first-reading '{}' {}", self, pdf.string(), pages).c_str(), "r");
    if (f == nullptr) std::abort();
    double ms = -1;
    if (std::fscanf(f, "%lf", &ms) != 1 || ::pclose(f) != 0 || ms < 0) {
        std::fprintf(stderr, "bench: cannot read the fingerprints of %s\n", pdf.c_str());
        std::exit(1);
    }
    return ms;
}

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc == 4 && std::string_view(argv[1]) == "--first-reading") {
        ::setenv("PLENK_PDFIUM_DIR", PLENK_PDFIUM_DEV_DIR, 0);
        const auto t0 = std::chrono::steady_clock::now();
        if (!fingerprint::of_file(argv[2], std::atoi(argv[3]))) return 1;
        fmt::print("{}\n", since_ms(t0));
        return 0;
    }
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    ::setenv("PLENK_PDFIUM_DIR", PLENK_PDFIUM_DEV_DIR, 0);
    const fs::path dir = fs::temp_directory_path() / fmt::format("plenk-bench-prints-{}", ::getpid());
    fs::create_directories(dir);
    struct Input {
        std::string name, flag;
        int pages;
        std::string more;  // further arguments of the generator
    };
    const Input inputs[] = {{"set-5000", "--set", 5000, ""}, {"sheets-300", "--sheets", 300, " 3200"},
                            {"sheets-138", "--sheets", 138, ""}};
    fmt::print("medians of {} runs, milliseconds\n", runs);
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
        fmt::print("\n{} ({:.1f} MB, {} pages)\n", in.name, static_cast<double>(fs::file_size(set)) / 1e6, in.pages);
        merge::Sizes old_sizes, new_sizes;
        const double open = median_ms(runs, [&] {
            auto d = Drawing::open(set);
            if (!d) std::abort();
            old_sizes = sizes_of(*d);
        });
        fmt::print("  {:<52} {:>10.1f}\n", "Drawing::open and page sizes", open);
        std::optional<pages::Prints> old_prints, new_prints;
        std::vector<double> first;
        for (int r = 0; r < runs; ++r) first.push_back(first_reading_ms(argv[0], set, in.pages));
        fmt::print("  {:<52} {:>10.1f}  ({:.2f} x opening)\n", "fingerprint::of_file, first reading", median(first),
                   median(first) / open);
        const double alone = median_ms(runs, [&] { old_prints = fingerprint::of_file(set, in.pages); });
        fmt::print("  {:<52} {:>10.1f}\n", "fingerprint::of_file, read before", alone);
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
        {
            // Every page stamped alike, the last moved to the front: every page is paired by what it shares.
            const fs::path stamped = dir / (in.name + "-stamped.pdf");
            const fs::path stamp = dir / "stamp.pdf";
            plenk::testing::other::write_stamp(stamp);
            if (std::system(fmt::format("qpdf '{}' --overlay '{}' --to=1-z --from=1 --repeat=1 -- '{}.tmp' && "
                                        "qpdf --empty --pages '{}.tmp' z,1-r2 -- '{}'",
                                        set.string(), stamp.string(), stamped.string(), stamped.string(),
                                        stamped.string())
                                .c_str()) != 0) {
                std::fprintf(stderr, "bench: cannot stamp %s\n", set.c_str());
                return 1;
            }
            const auto stamped_prints = fingerprint::of_file(stamped, in.pages);
            if (!stamped_prints) std::abort();
            const double by_content = median_ms(runs, [&] { (void)pages::align(*old_prints, *stamped_prints); });
            fmt::print("  {:<52} {:>10.1f}\n", "pages::align (every page stamped, the last first)", by_content);
        }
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
        mcp_rows(set, changed, runs);
    }
    fs::remove_all(dir);
    return 0;
}
