// Drawings whose streams stand for far more than they hold, in whole plenk mcp sessions of this program against
// earlier builds, paired one after the other (ours, theirs, theirs, ours...):
//   objstm-30mb   every page's dictionary in an object stream of its own that decodes to 30 MB (40 pages, 1.2 MB):
//                 the first view (the session started with the drawing, a view of page 1) and the session's peak memory;
//   lzw-bombs     16 pages, each drawing 8 small images whose LZW data stands for 64 MB each: one add_marks after a
//                 view of page 1 (its save reads what the page shows);
//   flate-bombs   64 pages, each drawing 6 images of some 16 KB stored that inflate to 16 MB each: the first view.
// Each session also gives its whole time and peak memory. Medians, and the ratio ours / theirs for each earlier build.
//   bench-hostile_streams EARLIER-PLENK... [--runs N] [--only NAME]   (default: 5 runs)
//   bench-hostile_streams --write FOLDER                               (the drawings only)
#include "plenk_build_paths.hpp"

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "mcp_child.hpp"
#include "mcp_session.hpp"
#include "paired.hpp"
#include "pdf/tests/costly_pdfs.hpp"
#include "pdf/tests/pdf_builder.hpp"

namespace fs = std::filesystem;
namespace tp = plenk::testpdf;
using namespace plenk;
using bench::Clock;
using bench::median;
using bench::since_ms;
using nlohmann::json;

namespace {

// Every page's dictionary in an object stream of its own, padded to decode to `padding` bytes; a cross-reference
// stream names them.
std::string objstm_pages(int pages, std::size_t padding) {
    std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
    std::map<std::uint32_t, std::uint64_t> offsets;                     // objects standing on their own
    std::map<std::uint32_t, std::uint32_t> packed;                      // page object -> its object stream
    const auto plain = [&](std::uint32_t num, const std::string& body) {
        offsets[num] = out.size();
        out += fmt::format("{} 0 obj\n{}\nendobj\n", num, body);
    };
    std::string kids;
    for (int p = 0; p < pages; ++p) kids += fmt::format("{} 0 R ", 100 + p);
    plain(1, "<</Type /Catalog/Pages 2 0 R>>");
    plain(2, fmt::format("<</Type /Pages/Kids [{}]/Count {}>>", kids, pages));
    plain(3, "<</Type /Font/Subtype /Type1/BaseFont /Helvetica>>");
    for (int p = 0; p < pages; ++p) {
        const std::uint32_t page = 100 + p, stream = 200 + p, content = 300 + p;
        const std::string dict = fmt::format(
            "<</Type /Page/Parent 2 0 R/MediaBox [0 0 612 792]/Resources <</Font <</F1 3 0 R>>>>/Contents {} 0 R>>",
            content);
        const std::string head = fmt::format("{} 0 ", page);
        std::string data = head + dict;
        data.append(padding, ' ');
        const std::string packed_data = tp::deflate(data);
        offsets[stream] = out.size();
        out += fmt::format("{} 0 obj\n<</Type /ObjStm/N 1/First {}/Filter /FlateDecode/Length {}>>\nstream\n", stream,
                           head.size(), packed_data.size());
        out += packed_data + "\nendstream\nendobj\n";
        packed[page] = stream;
        const std::string text = fmt::format("BT /F1 24 Tf 72 720 Td (SHEET {}) Tj ET 0 0 1 RG 72 72 468 600 re S", p + 1);
        plain(content, fmt::format("<</Length {}>>\nstream\n{}\nendstream", text.size(), text));
    }
    const std::uint32_t xref = 300 + static_cast<std::uint32_t>(pages);
    const std::uint64_t xref_at = out.size();
    std::string rows;
    const auto row = [&](int type, std::uint64_t a, std::uint32_t b) {
        rows += static_cast<char>(type);
        for (int s = 24; s >= 0; s -= 8) rows += static_cast<char>((a >> s) & 0xFF);
        rows += static_cast<char>((b >> 8) & 0xFF);
        rows += static_cast<char>(b & 0xFF);
    };
    for (std::uint32_t num = 0; num <= xref; ++num) {
        if (num == xref) {
            row(1, xref_at, 0);
        } else if (auto it = offsets.find(num); it != offsets.end()) {
            row(1, it->second, 0);
        } else if (auto pk = packed.find(num); pk != packed.end()) {
            row(2, pk->second, 0);
        } else {
            row(0, 0, 0xFFFF);
        }
    }
    out += fmt::format("{} 0 obj\n<</Type /XRef/Size {}/W [1 4 2]/Root 1 0 R/Length {}>>\nstream\n", xref, xref + 1,
                       rows.size());
    out += rows + "\nendstream\nendobj\n";
    out += fmt::format("startxref\n{}\n%%EOF\n", xref_at);
    return out;
}

// One session of `program` started with `pdf`: the time until a view of page 1 answered (from the start), the time
// of one add_marks after it, the whole session, and its peak memory.
struct Session {
    double view = 0, add = 0, whole = 0, peak = 0;
};

Session session(const std::string& program, const fs::path& pdf) {
    Session out;
    const auto t0 = Clock::now();
    test::McpChild server(program, {"mcp", pdf.string()});
    bench::initialized(server);
    const json view = bench::answered(server, bench::call(1, "view", {{"page", 1}}));
    out.view = since_ms(t0);
    const std::string id = bench::view_id(view);
    const auto t1 = Clock::now();
    const json added = bench::answered(
        server, bench::call(2, "add_marks", {{"view", id}, {"boxes", {{100, 100, 140, 140}}}, {"category", "Doors"}}));
    out.add = since_ms(t1);
    bench::succeeded("add_marks", added);
    out.peak = bench::peak_mb(server.pid());
    bench::finished(server);
    out.whole = since_ms(t0);
    return out;
}

struct Times {
    std::vector<double> view, add, whole, peak;
};

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<std::string> theirs;
    int runs = 5;
    std::string only;
    std::string write_to;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--only" && i + 1 < argc) {
            only = argv[++i];
        } else if (a == "--write" && i + 1 < argc) {
            write_to = argv[++i];
        } else {
            theirs.push_back(a);
        }
    }
    if (theirs.empty() && write_to.empty()) {
        std::fprintf(stderr, "usage: bench-hostile_streams EARLIER-PLENK... [--runs N] [--only NAME]\n"
                             "       bench-hostile_streams --write FOLDER   (the drawings only, to look at)\n");
        return 2;
    }
    ::setenv("PLENK_PDFIUM_DIR", PLENK_PDFIUM_DEV_DIR, 0);
    const fs::path dir = fs::temp_directory_path() / fmt::format("plenk-bench-hostile-streams-{}", ::getpid());
    fs::create_directories(dir);
    struct Drawing {
        std::string name;
        std::string bytes;
    };
    const std::vector<Drawing> drawings = {
        {"objstm-30mb", objstm_pages(40, 30u << 20)},
        {"lzw-bombs", tp::lzw_images(16, 8)},
        {"flate-bombs", tp::costly_pdf(tp::Costly::Inflating)},
    };
    if (!write_to.empty()) {
        fs::create_directories(write_to);
        for (const Drawing& d : drawings) std::ofstream(fs::path(write_to) / (d.name + ".pdf"), std::ios::binary) << d.bytes;
        fs::remove_all(dir);
        return 0;
    }
    fmt::print("medians of {} paired whole sessions; ours: {}\n", runs, PLENK_CLI_PATH);
    for (const Drawing& d : drawings) {
        if (!only.empty() && d.name != only) continue;
        const fs::path source = dir / (d.name + ".pdf");
        std::ofstream(source, std::ios::binary) << d.bytes;
        fmt::print("\n{} ({:.2f} MB)\n", d.name, static_cast<double>(d.bytes.size()) / 1e6);
        for (const std::string& earlier : theirs) {
            Times ours, them;
            bench::in_turns(runs, [&](bool is_theirs) {
                const std::string& program = is_theirs ? earlier : std::string(PLENK_CLI_PATH);
                Times& t = is_theirs ? them : ours;
                const Session s = session(program, bench::fresh_copy(source, dir / "run", "drawing.pdf"));
                t.view.push_back(s.view);
                t.add.push_back(s.add);
                t.whole.push_back(s.whole);
                t.peak.push_back(s.peak);
            });
            fmt::print("  against {}\n", earlier);
            const auto row = [](const std::string& what, const std::vector<double>& o, const std::vector<double>& t) {
                const double a = median(o), b = median(t);
                fmt::print("    {:<46} ours {:>9.1f}  theirs {:>9.1f}  ours / theirs {:.2f}\n", what, a, b,
                           b > 0 ? a / b : 0);
            };
            row("first view of page 1 (ms, from the start)", ours.view, them.view);
            row("add_marks after it (ms)", ours.add, them.add);
            row("whole session (ms)", ours.whole, them.whole);
            row("peak memory of the session (MB)", ours.peak, them.peak);
        }
    }
    fs::remove_all(dir);
    return 0;
}
