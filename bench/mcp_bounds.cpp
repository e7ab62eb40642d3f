// A running "plenk mcp" under large inputs: set_hidden_layers with 25,000 / 50,000 / 100,000 layer names (all the
// drawing's, and as many it doesn't have); summary of sets of 200 / 2,000 / 5,000 sheets with 20 marks a sheet;
// ten open_drawing calls of one drawing in one session (resident memory after each); and one 60 MB line, a ping
// and a search_text whose query is the 60 MB (time, answer size and the server's peak resident memory).
//   [PLENK_BENCH_CLI=other/plenk] bench-mcp_bounds
#include "plenk_build_paths.hpp"
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "mcp_child.hpp"
#include "pdf/tests/pdf_builder.hpp"

namespace {

namespace tp = plenk::testpdf;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A set of `pages` letter pages; `layers` optional-content groups named "Layer i" when not zero.
std::string drawing(std::uint32_t pages, std::uint32_t layers) {
    std::vector<tp::Object> objs;
    std::string kids;
    for (std::uint32_t i = 0; i < pages; ++i) {
        // Objects 1 and 2 are kept for the catalog and the page tree, so pages take the even
        // numbers from 10 and each page's content stream the odd number after it: page index 3 is
        // object 16 with its content in 17.
        const std::uint32_t page = 10 + 2 * i;
        kids += fmt::format("{} 0 R ", page);
        objs.push_back({page, fmt::format("<</Type /Page/Parent 2 0 R/MediaBox [0 0 612 792]/Contents {} 0 R>>", page + 1),
                        {}});
        objs.push_back({page + 1, "<<>>", std::string("72 72 m 540 720 l S")});
    }
    std::string groups;
    // The first number after the last content stream; with one page (objects 10 and 11) the layer
    // groups start at 12.
    const std::uint32_t first = 10 + 2 * pages;
    for (std::uint32_t i = 0; i < layers; ++i) {
        groups += fmt::format("{} 0 R ", first + i);
        objs.push_back({first + i, fmt::format("<</Type /OCG/Name (Layer {})>>", i), {}});
    }
    // The same reference list fills both OCGs and Order, so each group is also listed in the layer
    // tree. Without layers the catalog gets no OCProperties entry at all.
    const std::string oc =
        layers == 0 ? "" : fmt::format("/OCProperties <</OCGs [{0}]/D <</Order [{0}]>>>>", groups);
    // Catalog and page tree come last because their text needs the finished lists of groups and
    // kids; the trailer finds the catalog by its number, 1.
    objs.push_back({1, fmt::format("<</Type /Catalog/Pages 2 0 R{}>>", oc), {}});
    objs.push_back({2, fmt::format("<</Type /Pages/Kids [{}]/Count {}>>", kids, pages), {}});
    tp::BuildOptions options;
    options.trailer = "/Root 1 0 R";
    return tp::build(objs, options);
}

// A takeoff file of `per_page` marks on each of `pages` pages in ten categories.
std::string takeoff(std::uint32_t pages, std::uint32_t per_page) {
    std::string out = R"({"version":1,"reviewType":"takeoff","lastUpdated":"2026-01-01T00:00:00Z","categories":[)";
    // Ids c0 to c9 must cover every value of j % 10 below, or marks would refer to a category that
    // isn't there.
    for (int c = 0; c < 10; ++c)
        out += fmt::format(R"({}{{"id":"c{}","name":"Category {}","color":"#22D3EE","kind":"count"}})", c ? "," : "", c, c);
    out += R"(],"marks":[)";
    // Only the very first mark goes without a leading comma. x repeats every 50 marks and stays
    // between 0.01 and 0.892, within the page's width; with 20 marks a page the last is at 0.352.
    for (std::uint32_t p = 1; p <= pages; ++p)
        for (std::uint32_t j = 0; j < per_page; ++j)
            out += fmt::format(R"({}{{"id":"m{}_{}","categoryId":"c{}","page":{},"x":{},"y":0.4,"w":0.01,"h":0.01,)"
                               R"("source":"user","status":"confirmed","author":"E"}})",
                               p == 1 && j == 0 ? "" : ",", p, j, j % 10, p, 0.01 + 0.018 * (j % 50));
    return out + "]}";
}

// `arguments` is inserted as it stands, so it must already be a valid JSON object; the doubled
// braces in the format are literal ones.
std::string call(int id, const std::string& name, const std::string& arguments) {
    return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"{}","arguments":{}}}}})",
                       id, name, arguments);
}

// The child's resident and peak resident memory in MiB.
std::pair<double, double> memory(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    double rss = 0, peak = 0;
    for (std::string line; std::getline(status, line);) {
        // The kernel gives these values in kB, hence the division by 1024. Both stay 0 if the
        // process is gone and the file can't be read.
        if (line.starts_with("VmRSS:")) rss = std::stod(line.substr(6)) / 1024;
        if (line.starts_with("VmHWM:")) peak = std::stod(line.substr(6)) / 1024;
    }
    return {rss, peak};
}

// One request's wall time in seconds and the answer's size.
std::pair<double, std::size_t> timed(plenk::test::McpChild& server, const std::string& request) {
    // The clock starts before the send, so passing a long request to the child counts towards the
    // time.
    const auto start = Clock::now();
    if (!server.send(request)) std::exit(1);
    auto answer = server.read_line(std::chrono::minutes(20));
    if (!answer) std::exit(1);
    return {std::chrono::duration<double>(Clock::now() - start).count(), answer->size()};
}

// The program measured: the built one, or another named by PLENK_BENCH_CLI (an earlier build, for comparison).
std::string cli() {
    const char* other = std::getenv("PLENK_BENCH_CLI");
    return other != nullptr ? other : PLENK_CLI_PATH;
}

// Waits for the answer to initialize, so launching the process and the handshake stay out of the
// times taken later.
std::unique_ptr<plenk::test::McpChild> start(const fs::path& pdf) {
    auto server =
        std::make_unique<plenk::test::McpChild>(cli(), std::vector<std::string>{"mcp", pdf.string()});
    if (!server->ask(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})")) std::exit(1);
    return server;
}

}  // namespace

int main() {
    // A directory already set in the environment wins over the development one.
    if (std::getenv("PLENK_PDFIUM_DIR") == nullptr) setenv("PLENK_PDFIUM_DIR", PLENK_PDFIUM_DEV_DIR, 1);
    setenv("PLENK_NO_UPDATE_CHECK", "1", 1);
    const fs::path dir = fs::temp_directory_path() / ("plenk-bench-mcp-bounds-" + std::to_string(getpid()));
    fs::create_directories(dir);

    for (const std::uint32_t n : {25'000u, 50'000u, 100'000u}) {
        const fs::path pdf = dir / fmt::format("layers-{}.pdf", n);
        tp::write_file(pdf, drawing(1, n));
        // "Layer i" matches the names drawing() wrote, "Nope i" matches none of them.
        for (const bool known : {true, false}) {
            std::string names = "[";
            for (std::uint32_t i = 0; i < n; ++i) names += fmt::format("{}\"{} {}\"", i ? "," : "", known ? "Layer" : "Nope", i);
            names += "]";
            auto server = start(pdf);
            auto [s, bytes] = timed(*server, call(1, "set_hidden_layers", "{\"hidden\":" + names + "}"));
            std::printf("set_hidden_layers %6u %s names: %7.2f s (answer %zu bytes)\n", n, known ? "known  " : "unknown", s,
                        bytes);
            server->finish();
            // Removed after the server has ended, so the run with unknown names doesn't start from
            // a takeoff file left by the run with known ones.
            fs::remove(pdf.string() + ".plenk.json");
        }
    }

    for (const std::uint32_t pages : {200u, 2000u, 5000u}) {
        const fs::path pdf = dir / fmt::format("set-{}.pdf", pages);
        tp::write_file(pdf, drawing(pages, 0));
        // The takeoff must lie beside the PDF before the server starts; 5,000 sheets with 20 marks
        // each make 100,000 marks.
        tp::write_file(pdf.string() + ".plenk.json", takeoff(pages, 20));
        auto server = start(pdf);
        auto [s, bytes] = timed(*server, call(1, "summary", "{}"));
        std::printf("summary of %4u sheets, %6u marks: %7.3f s (answer %zu bytes)\n", pages, pages * 20, s, bytes);
        server->finish();
    }

    {
        // Uses the drawing and takeoff left by the summary loop above, so that loop must keep its
        // 2,000-sheet case.
        const fs::path pdf = dir / "set-2000.pdf";
        auto server = start(pdf);
        for (int i = 1; i <= 10; ++i) {
            auto [s, bytes] = timed(*server, call(i, "open_drawing", fmt::format(R"({{"path":"{}"}})", pdf.string())));
            // Read while the server is still running; one process serves all ten calls, so memory
            // kept from earlier openings shows in the later figures.
            const auto [rss, peak] = memory(server->pid());
            std::printf("open_drawing %2d of set-2000 (40,000 marks): %.2f s, resident %6.1f MiB, peak %6.1f MiB\n", i, s,
                        rss, peak);
            (void)bytes;
        }
        server->finish();
    }

    {
        const fs::path pdf = dir / "set-200.pdf";
        // 62,914,560 letters, none of which needs escaping in JSON.
        const std::string big(60u << 20, 'a');
        const std::vector<std::pair<const char*, std::string>> lines = {
            {"ping with a 60 MiB parameter", R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")" + big + "\"}}"},
            {"search_text of a 60 MiB query", call(1, "search_text", "{\"query\":\"" + big + "\"}")},
        };
        for (const auto& [what, line] : lines) {
            // A new server for each line, because the peak is a high-water mark and would carry
            // over from the line before.
            auto server = start(pdf);
            const auto [s, bytes] = timed(*server, line);
            const auto [rss, peak] = memory(server->pid());
            std::printf("%-30s: %.2f s, answer %zu bytes, peak resident %.1f MiB (line %.1f MiB)\n", what, s, bytes,
                        peak, line.size() / 1048576.0);
            (void)rss;
            server->finish();
        }
    }
    fs::remove_all(dir);
    return 0;
}
