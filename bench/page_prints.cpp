// Page fingerprints on big sets: what telling pages apart by what they show costs beside opening the drawing, and
// what following another program's page change costs with them.
//   bench-page_prints [runs]
// Inputs: a set of 5,000 letter sheets and 138 full-size sheets of compressed line work (17 MB), made by the
// fixtures' generator; the changed set is the same with its first page deleted by qpdf. Rows (medians, wall time):
// opening the drawing with PDFium (`Drawing::open`, page sizes read), reading the fingerprints of the file on its
// own (`fingerprint::of_file`, as the window's file thread does after opening) and through the open drawing
// (`fingerprint::of`), aligning the two versions' fingerprints, and the merge that follows the change for a takeoff
// of one mark per page with and without fingerprints.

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
    }
    fs::remove_all(dir);
    return 0;
}
