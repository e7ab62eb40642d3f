// add_marks on a big takeoff as `plenk mcp` runs it: 120,000 items (100,000 marks, 15,000 measurements, 5,000
// markups, each with its review metadata) on a 200-page set, a takeoff file of about 38 MB. Each call adds 3 marks
// and saves the takeoff.
//
//   1. The whole call through a running `plenk mcp` (request line to answer line).
//   2. The same steps in this process: looking at the disk, the tool, the save.
//   3. Where a save's time goes, step by step: the copy of the takeoff taken under the document's lock, the lock
//      of the drawing, reading and hashing the takeoff file (skipped when it is the file last written), parsing
//      it (only when another program changed it), writing the JSON text, writing the file, the data sync, the
//      rename, and taking the saved takeoff as the new base.
//
//   bench-add_marks_120k [calls]
#include "plenk_build_paths.hpp"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/tools/dispatch.hpp"
#include "agent/tools/render.hpp"
#include "core/drawing_lock.hpp"
#include "core/json_io.hpp"
#include "core/safe_file.hpp"
#include "core/sidecar.hpp"
#include "core/sidecar_sync.hpp"
#include "core/time.hpp"
#include "mcp_child.hpp"
#include "pdf/lib.hpp"
#include "takeoff_120k.hpp"

using namespace plenk;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The big takeoff, every item with the review metadata a program writes.
TakeoffData big_takeoff() {
    TakeoffData t = bench::takeoff_120k();
    std::int64_t at = 1'760'000'000'000;
    auto stamp = [&](ItemMeta& m) {
        m.author = "Estimator";
        m.created_at = at++;
        m.modified_at = at;
    };
    for (auto& m : t.marks) {
        stamp(m.meta);
        m.source = Source::User;
        m.status = MarkStatus::Confirmed;
    }
    for (auto& m : t.measurements) stamp(m.meta);
    for (auto& a : t.annotations) stamp(a.meta);
    return t;
}

// Three new boxes of 8 x 8 pixels on page 1, in a grid of a view's first 480 x 480 pixels, different on every call
// (a takeoff item of their own, so that none repeats an existing mark).
json call_args(int call) {
    json boxes = json::array();
    for (int i = 0; i < 3; ++i) {
        const int cell = call * 3 + i;
        const double x = 10 + 12 * (cell % 40), y = 10 + 12 * (cell / 40 % 40);
        boxes.push_back({x, y, x + 8, y + 8});
    }
    return {{"view", "v1"}, {"boxes", boxes}, {"category", "Bench item"}};
}

std::vector<PageSize> page_sizes(const Drawing& drawing) {
    std::vector<PageSize> sizes;
    for (int p = 1; p <= drawing.page_count(); ++p) {
        auto s = drawing.page_size_pt(static_cast<std::uint32_t>(p));
        sizes.push_back(s ? PageSize{s->first, s->second} : PageSize{612, 792});
    }
    return sizes;
}

// 1. Through the program.
void through_the_program(const fs::path& pdf, int calls) {
    test::McpChild server(PLENK_CLI_PATH, std::vector<std::string>{"mcp", pdf.string()});
    const auto t0 = Clock::now();
    if (!server.ask(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})")) {
        std::fprintf(stderr, "no answer from plenk mcp\n%s", server.err().c_str());
        std::exit(1);
    }
    std::printf("  start and open (reads and parses the takeoff)   %8.1f ms\n", ms_since(t0));
    auto view = server.ask(
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"view","arguments":{"page":1}}})");
    if (!view) std::exit(1);
    std::vector<double> ms;
    for (int i = 0; i < calls; ++i) {
        json request = {{"jsonrpc", "2.0"},
                        {"id", 10 + i},
                        {"method", "tools/call"},
                        {"params", {{"name", "add_marks"}, {"arguments", call_args(i)}}}};
        const auto c0 = Clock::now();
        auto answer = server.ask(request.dump());
        ms.push_back(ms_since(c0));
        if (!answer || answer->find("\"isError\":true") != std::string::npos ||
            answer->find("Added 3 pending mark(s)") == std::string::npos) {
            std::fprintf(stderr, "add_marks failed: %s\n%s\n", answer ? answer->c_str() : "(none)", server.err().c_str());
            std::exit(1);
        }
    }
    server.finish();
    std::printf("  add_marks call, request to answer (median of %d) %8.1f ms   (min %.1f, max %.1f)\n", calls,
                median(ms), *std::min_element(ms.begin(), ms.end()), *std::max_element(ms.begin(), ms.end()));
}

struct Steps {
    std::vector<double> look, tool, save, whole;
};

// 2. The steps of one call in this process, as `plenk mcp` makes them.
void in_process(const fs::path& pdf, int calls) {
    auto drawing = Drawing::open(pdf);
    if (!drawing) std::exit(1);
    auto sizes = page_sizes(*drawing);
    const auto t0 = Clock::now();
    auto loaded = sidecar::load_tracked(pdf);
    if (!loaded) std::exit(1);
    const double read_ms = ms_since(t0);
    Document document(std::move(loaded->data), std::move(sizes), "AI");
    sidecar::track(document, loaded->version);
    std::printf("  open: read and parse %.1f ms, document built %.1f ms\n", read_ms, ms_since(t0) - read_ms);
    auto doc = std::make_shared<SharedDocument>(std::move(document));
    tools::ToolCtx ctx(doc, std::move(*drawing), "gpt-4o", std::nullopt);
    ctx.register_view(1, {0, 0, 1, 1}, 1000, 1000);

    Steps s;
    for (int i = 0; i < calls; ++i) {
        const auto c0 = Clock::now();
        auto refreshed = sidecar::refresh_shared(*doc, pdf);
        s.look.push_back(ms_since(c0));
        const auto c1 = Clock::now();
        auto out = tools::call(ctx, "add_marks", call_args(200 + i));  // other cells than the program's calls
        s.tool.push_back(ms_since(c1));
        const auto c2 = Clock::now();
        auto saved = sidecar::save_shared(*doc, pdf);
        s.save.push_back(ms_since(c2));
        s.whole.push_back(ms_since(c0));
        if (!refreshed || !out || !saved || !saved->saved) {
            std::fprintf(stderr, "call %d failed: %s\n", i,
                         !out ? out.error().c_str()
                         : !refreshed ? refreshed.error().text().c_str()
                         : !saved ? saved.error().text().c_str()
                                  : "nothing was saved");
            std::exit(1);
        }
    }
    // The tool's parts: its undoable edit alone, and the check render of the marks it placed.
    std::vector<double> edit_ms, render_ms;
    for (int i = 0; i < calls; ++i) {
        Mark m;
        m.id = model::new_id("m");
        m.page = 1;
        m.x = m.y = 0.001 * i;
        m.w = m.h = 0.004;
        const auto e0 = Clock::now();
        doc->lock()->edit("AI: add 1 mark(s)", [&](TakeoffData& d) { d.marks.push_back(m); });
        edit_ms.push_back(ms_since(e0));
        const auto r0 = Clock::now();
        (void)tools::render::evidence(ctx, 1, {m.id}, "add_marks");
        render_ms.push_back(ms_since(r0));
    }
    std::printf("  look at the disk (refresh)                      %8.2f ms\n", median(s.look));
    std::printf("  the tool (add_marks, its undo step, check render) %6.2f ms\n", median(s.tool));
    std::printf("    of which the undoable edit                    %8.2f ms\n", median(edit_ms));
    std::printf("    of which the check render                     %8.2f ms\n", median(render_ms));
    std::printf("  the save                                        %8.2f ms\n", median(s.save));
    std::printf("  whole call                                      %8.2f ms\n", median(s.whole));
}

// 3. A save's steps one by one, on the takeoff as the calls left it.
void save_steps(const fs::path& pdf, int rounds) {
    auto loaded = sidecar::load_tracked(pdf);
    auto drawing = Drawing::open(pdf);
    if (!loaded || !drawing) std::exit(1);
    Document doc(std::move(loaded->data), page_sizes(*drawing), "AI");
    sidecar::track(doc, loaded->version);
    const fs::path file = sidecar::sidecar_path(pdf);
    std::vector<double> copy, lock_ms, stat_ms, read_ms, parse_ms, serialise, write_ms, sync_ms, rename_ms, base_ms,
        free_ms;
    std::size_t bytes = 0;
    for (int r = 0; r < rounds; ++r) {
        auto t = Clock::now();
        auto ours = std::make_shared<const TakeoffData>(doc.data);
        copy.push_back(ms_since(t));

        t = Clock::now();
        auto lock = sidecar::lock_drawing(pdf, sidecar::LockMode::Exclusive);
        lock_ms.push_back(ms_since(t));

        t = Clock::now();
        (void)sidecar::stamp_of(pdf);
        (void)sidecar::stamp_of(file);
        stat_ms.push_back(ms_since(t));

        t = Clock::now();
        auto disk = safe_file::read_regular(file);
        const std::size_t h = disk ? std::hash<std::string_view>{}(*disk) : 0;
        read_ms.push_back(ms_since(t));

        t = Clock::now();
        auto parsed = json_io::read<TakeoffData>(*disk);
        parse_ms.push_back(ms_since(t));
        if (!parsed || h == 0) std::exit(1);
        parsed = TakeoffData{};

        t = Clock::now();
        auto text = json_io::write_takeoff(*ours, time::iso_from_ms(model::now_ms()));
        serialise.push_back(ms_since(t));
        bytes = text->size();

        t = Clock::now();
        auto atomic = safe_file::AtomicFile::open(file, "json.tmp");
        if (!atomic || !atomic->write(*text)) std::exit(1);
        write_ms.push_back(ms_since(t));

        t = Clock::now();
        ::fdatasync(atomic->fd());
        sync_ms.push_back(ms_since(t));

        t = Clock::now();
        if (!atomic->commit(true)) std::exit(1);
        rename_ms.push_back(ms_since(t));

        t = Clock::now();
        auto old = std::exchange(doc.disk_base, ours);
        base_ms.push_back(ms_since(t));
        t = Clock::now();
        old.reset();
        free_ms.push_back(ms_since(t));
    }
    std::printf("  takeoff file %.1f MB; median of %d saves\n", static_cast<double>(bytes) / 1e6, rounds);
    std::printf("    copy of the takeoff (for writing off the lock)  %8.2f ms\n", median(copy));
    std::printf("    drawing lock                                    %8.2f ms\n", median(lock_ms));
    std::printf("    stat of the PDF and the takeoff file            %8.2f ms\n", median(stat_ms));
    std::printf("    read and hash the takeoff file                  %8.2f ms\n", median(read_ms));
    std::printf("    parse it (only when another program wrote it)   %8.2f ms\n", median(parse_ms));
    std::printf("    JSON text                                       %8.2f ms\n", median(serialise));
    std::printf("    write the temporary file                        %8.2f ms\n", median(write_ms));
    std::printf("    data sync                                       %8.2f ms\n", median(sync_ms));
    std::printf("    rename and folder sync                          %8.2f ms\n", median(rename_ms));
    std::printf("    new base in place / old base freed              %8.2f / %.2f ms\n", median(base_ms), median(free_ms));
}

}  // namespace

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    if (std::getenv("PLENK_PDFIUM_DIR") == nullptr) setenv("PLENK_PDFIUM_DIR", PLENK_PDFIUM_DEV_DIR, 1);
    const fs::path dir = fs::temp_directory_path() / ("plenk-bench-add-marks-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path pdf = dir / "set.pdf";
    fs::copy_file(fs::path(PLENK_FIXTURES_DIR) / "set-200.pdf", pdf, fs::copy_options::overwrite_existing);
    {
        const TakeoffData data = big_takeoff();
        if (auto saved = sidecar::save(pdf, data); !saved) {
            std::fprintf(stderr, "bench-add_marks_120k: %s\n", saved.error().text().c_str());
            return 1;
        }
    }
    std::printf("add_marks (3 boxes a call) on a takeoff of 120,000 items, %.1f MB, beside a 200-page set\n",
                static_cast<double>(fs::file_size(sidecar::sidecar_path(pdf))) / 1e6);
    std::printf("1. plenk mcp\n");
    through_the_program(pdf, calls);
    std::printf("2. the same steps in this process\n");
    in_process(pdf, calls);
    std::printf("3. where a save's time goes\n");
    save_steps(pdf, std::max(3, calls / 2));
    fs::remove_all(dir);
    return 0;
}
