// Peak memory and time of `plenk info` and `plenk search` against the size of a drawing whose cross-reference is
// lost (no "startxref": every reader rebuilds it by scanning the whole file), beside the same drawing intact.
//   bench-damaged_memory [runs] [--sizes 64,256,1024] [--plenk PATH]
// A drawing of N MiB has N letter sheets, each with the word "door" and a 1 MiB grey image drawn on it. The files are
// written into a temporary folder one size at a time and removed when that size is done. Each row runs the damaged
// and the intact file in turn (after one unmeasured run of each) and prints the median wall time, CPU time and peak
// resident memory (getrusage of the child, through bench-spawn), and the peak against the file's size.
// `search` loads every sheet in PDFium, which keeps every image it parsed for as long as the document is open: its
// peak grows with the images a drawing holds whether the file is damaged or not; the intact file shows that share.
// --plenk (or PLENK_BENCH_CLI) measures another build of the program, for before and after.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "paired.hpp"

namespace fs = std::filesystem;
using plenk::bench::compare;
using plenk::bench::Side;

namespace {

// Writes a drawing of `sheets` sheets, each drawing a 1 MiB image; without a cross-reference and "startxref" when
// `damaged`.
void write_drawing(const fs::path& path, int sheets, bool damaged) {
    std::ofstream out(path, std::ios::binary);
    std::uint64_t pos = 0;
    std::vector<std::uint64_t> offsets;
    auto put = [&](const std::string& s) {
        out.write(s.data(), static_cast<std::streamsize>(s.size()));
        pos += s.size();
    };
    auto object = [&](std::uint32_t num, const std::string& body) {
        if (offsets.size() <= num) offsets.resize(num + 1, 0);
        offsets[num] = pos;
        put(fmt::format("{} 0 obj\n{}\nendobj\n", num, body));
    };
    std::string image(1u << 20, '\0');
    std::mt19937 rng(7);
    for (auto& c : image) c = static_cast<char>(rng() & 0xFF);

    put("%PDF-1.7\n%\xE2\xE3\xCF\xD3\n");
    object(1, "<</Type /Catalog/Pages 2 0 R>>");
    std::string kids;
    for (int i = 0; i < sheets; ++i) kids += fmt::format("{} 0 R ", 10 + 3 * i);
    object(2, fmt::format("<</Type /Pages/Kids [{}]/Count {}>>", kids, sheets));
    object(3, "<</Type /Font/Subtype /Type1/BaseFont /Helvetica>>");
    for (int i = 0; i < sheets; ++i) {
        const auto page = static_cast<std::uint32_t>(10 + 3 * i);
        const std::string content =
            fmt::format("BT /F1 12 Tf 72 720 Td (SHEET {:04} door) Tj ET q 400 0 0 400 100 200 cm /Im0 Do Q\n", i + 1);
        object(page, fmt::format("<</Type /Page/Parent 2 0 R/MediaBox [0 0 612 792]/Contents {} 0 R"
                                 "/Resources <</Font <</F1 3 0 R>>/XObject <</Im0 {} 0 R>>>>>>",
                                 page + 1, page + 2));
        object(page + 1, fmt::format("<</Length {}>>\nstream\n{}\nendstream", content.size(), content));
        object(page + 2, fmt::format("<</Type /XObject/Subtype /Image/Width 1024/Height 1024/ColorSpace /DeviceGray"
                                     "/BitsPerComponent 8/Length {}>>\nstream\n{}\nendstream",
                                     image.size(), image));
    }
    const std::uint64_t xref = pos;
    if (!damaged) {
        put(fmt::format("xref\n0 {}\n0000000000 65535 f \n", offsets.size()));
        for (std::size_t n = 1; n < offsets.size(); ++n)
            put(offsets[n] ? fmt::format("{:010} 00000 n \n", offsets[n]) : "0000000000 00000 f \n");
    }
    put(fmt::format("trailer\n<</Root 1 0 R/Size {}>>\n", offsets.size()));
    if (!damaged) put(fmt::format("startxref\n{}\n", xref));
    put("%%EOF\n");
}

std::vector<int> sizes_of(const std::string& list) {
    std::vector<int> out;
    for (std::size_t at = 0; at < list.size();) {
        const std::size_t end = std::min(list.find(',', at), list.size());
        out.push_back(std::atoi(list.substr(at, end - at).c_str()));
        at = end + 1;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 3;
    std::vector<int> sizes{64, 256, 1024};
    std::string plenk = std::getenv("PLENK_BENCH_CLI") ? std::getenv("PLENK_BENCH_CLI") : PLENK_CLI_PATH;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--sizes" && i + 1 < argc) {
            sizes = sizes_of(argv[++i]);
        } else if (a == "--plenk" && i + 1 < argc) {
            plenk = argv[++i];
        } else {
            runs = std::max(1, std::atoi(a.c_str()));
        }
    }
    if (!std::getenv("PLENK_PDFIUM_DIR")) ::setenv("PLENK_PDFIUM_DIR", PLENK_PDFIUM_DEV_DIR, 1);

    fs::path dir = fs::temp_directory_path() / fmt::format("plenk-bench-damaged-{}", ::getpid());
    fs::create_directories(dir);
    fmt::print("{}\n{} runs each; damaged: no cross-reference to read; intact: the same drawing with one\n", plenk, runs);
    fmt::print("\n{:<24} {:>10} {:>10} {:>10} {:>10} {:>10} {:>10} {:>8} {:>8}\n", "", "damaged ms", "intact ms",
               "dmg cpu", "int cpu", "dmg MiB", "int MiB", "dmg/file", "int/file");
    for (const int mib : sizes) {
        const fs::path damaged = dir / fmt::format("damaged-{}.pdf", mib), intact = dir / fmt::format("intact-{}.pdf", mib);
        write_drawing(damaged, mib, true);
        write_drawing(intact, mib, false);
        const double file_mib = static_cast<double>(fs::file_size(damaged)) / (1 << 20);
        for (const char* command : {"info", "search"}) {
            auto argv_of = [&](const fs::path& pdf) {
                std::vector<std::string> args{plenk, command, pdf.string()};
                if (std::string(command) == "search") args.push_back("door");
                return args;
            };
            const auto m = compare(runs, {Side{argv_of(damaged)}, Side{argv_of(intact)}});
            fmt::print("{:<24} {:>10.1f} {:>10.1f} {:>10.1f} {:>10.1f} {:>10.1f} {:>10.1f} {:>8.2f} {:>8.2f}\n",
                       fmt::format("{} {:.0f} MiB", command, file_mib), m[0].ms, m[1].ms, m[0].cpu_ms, m[1].cpu_ms,
                       m[0].kib / 1024.0, m[1].kib / 1024.0, m[0].kib / 1024.0 / file_mib,
                       m[1].kib / 1024.0 / file_mib);
            std::fflush(stdout);
        }
        fs::remove(damaged);
        fs::remove(intact);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
