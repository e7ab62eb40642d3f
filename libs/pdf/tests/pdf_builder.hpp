// Builds small PDF files byte by byte for the tests of the object reader and the layers:
// classic cross-reference tables or cross-reference streams (optionally with PNG predictors),
// objects kept in object streams, and incremental sections appended to earlier files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include "temp_dir.hpp"

namespace plenk::testpdf {

inline std::string deflate(const std::string& in) {
    uLongf cap = compressBound(static_cast<uLong>(in.size()));
    std::string out(cap, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &cap, reinterpret_cast<const Bytef*>(in.data()),
              static_cast<uLong>(in.size()), 9);
    out.resize(cap);
    return out;
}

struct Object {
    std::uint32_t num = 0;
    std::string body;                   // the object's text (a stream's dictionary without /Length)
    std::optional<std::string> stream;  // raw stream data, written with its /Length
    bool packed = false;                // kept in the object stream (needs BuildOptions::object_stream)
};

struct BuildOptions {
    bool xref_stream = false;    // cross-reference stream in place of a table
    bool object_stream = false;  // objects marked `packed` go into one object stream
    bool png_predictor = false;  // cross-reference stream data Flate-compressed with PNG Up rows
    std::string trailer;         // entries of the trailer, e.g. "/Root 1 0 R"
    std::string prefix;          // bytes of an earlier file that this section is appended to
    std::optional<std::uint64_t> prev;  // offset of the previous section
    std::string header = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
};

// The whole file: options.prefix (or a header) followed by the objects and one cross-reference section.
inline std::string build(const std::vector<Object>& objects, const BuildOptions& o) {
    std::string out = o.prefix.empty() ? o.header : o.prefix;
    if (!out.empty() && out.back() != '\n') out += '\n';
    std::map<std::uint32_t, std::uint64_t> offsets;              // plain objects
    std::map<std::uint32_t, std::pair<std::uint32_t, int>> packed;  // num -> (stream, index)
    std::uint32_t max_num = 0;
    for (const auto& ob : objects) max_num = std::max(max_num, ob.num);

    auto write_plain = [&](const Object& ob) {
        offsets[ob.num] = out.size();
        out += fmt::format("{} 0 obj\n", ob.num);
        if (ob.stream) {
            std::string dict = ob.body;
            auto close = dict.rfind(">>");
            dict.insert(close, fmt::format("/Length {}", ob.stream->size()));
            out += dict + "\nstream\n" + *ob.stream + "\nendstream\nendobj\n";
        } else {
            out += ob.body + "\nendobj\n";
        }
    };
    std::vector<const Object*> in_stream;
    for (const auto& ob : objects) {
        if (o.object_stream && ob.packed && !ob.stream) {
            in_stream.push_back(&ob);
        } else {
            write_plain(ob);
        }
    }
    std::uint32_t next = max_num + 1;
    if (!in_stream.empty()) {
        std::uint32_t stm = next++;
        std::string head, body;
        int index = 0;
        for (const Object* ob : in_stream) {
            head += fmt::format("{} {} ", ob->num, body.size());
            body += ob->body + "\n";
            packed[ob->num] = {stm, index++};
        }
        Object s{stm, fmt::format("<</Type /ObjStm/N {}/First {}/Filter /FlateDecode>>", in_stream.size(), head.size()),
                 deflate(head + body)};
        write_plain(s);
    }

    const std::uint64_t xref_at = out.size();
    if (!o.xref_stream) {
        out += "xref\n0 1\n0000000000 65535 f \n";
        // One subsection per run of consecutive numbers.
        auto it = offsets.begin();
        while (it != offsets.end()) {
            auto run_end = it;
            std::uint32_t n = it->first;
            while (run_end != offsets.end() && run_end->first == n) ++run_end, ++n;
            out += fmt::format("{} {}\n", it->first, n - it->first);
            for (; it != run_end; ++it) out += fmt::format("{:010} 00000 n \n", it->second);
        }
        out += fmt::format("trailer\n<<{}/Size {}{}>>\n", o.trailer, next,
                           o.prev ? fmt::format("/Prev {}", *o.prev) : "");
    } else {
        std::uint32_t self = next++;
        offsets[self] = xref_at;
        std::string rows;
        std::string index;
        auto row = [&](unsigned type, std::uint32_t f2, std::uint16_t f3) {
            rows += static_cast<char>(type);
            for (int s = 24; s >= 0; s -= 8) rows += static_cast<char>((f2 >> s) & 0xFF);
            rows += static_cast<char>(f3 >> 8);
            rows += static_cast<char>(f3 & 0xFF);
        };
        std::map<std::uint32_t, std::pair<unsigned, std::pair<std::uint32_t, std::uint16_t>>> all;
        if (!o.prev) all[0] = {0, {0, 65535}};
        for (auto [n, off] : offsets) all[n] = {1, {static_cast<std::uint32_t>(off), 0}};
        for (auto [n, p] : packed) all[n] = {2, {p.first, static_cast<std::uint16_t>(p.second)}};
        auto it = all.begin();
        while (it != all.end()) {
            std::uint32_t n = it->first;
            std::uint32_t first = n;
            for (; it != all.end() && it->first == n; ++it, ++n) row(it->second.first, it->second.second.first, it->second.second.second);
            index += fmt::format("{} {} ", first, n - first);
        }
        std::string data = rows, filter;
        if (o.png_predictor) {
            // PNG Up filter on 7-byte rows, then Flate.
            std::string pred;
            std::string prev_row(7, '\0');
            for (std::size_t r = 0; r + 7 <= rows.size(); r += 7) {
                pred += '\x02';
                for (int i = 0; i < 7; ++i) pred += static_cast<char>(rows[r + static_cast<std::size_t>(i)] - prev_row[static_cast<std::size_t>(i)]);
                prev_row = rows.substr(r, 7);
            }
            data = deflate(pred);
            filter = "/Filter /FlateDecode/DecodeParms <</Predictor 12/Columns 7>>";
        }
        index.pop_back();
        out += fmt::format("{} 0 obj\n<<{}/Type /XRef/Size {}/W [1 4 2]/Index [{}]{}{}/Length {}>>\nstream\n", self,
                           o.trailer, next, index, filter, o.prev ? fmt::format("/Prev {}", *o.prev) : "", data.size());
        out += data + "\nendstream\nendobj\n";
    }
    out += fmt::format("startxref\n{}\n%%EOF\n", xref_at);
    return out;
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream f(p, std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

using TempDir = plenk::testing::TempDir;

// Runs a shell command; gives its exit status and its combined output.
inline std::pair<int, std::string> run(const std::string& command) {
    std::string out;
    FILE* f = ::popen((command + " 2>&1").c_str(), "r");
    if (!f) return {-1, out};
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    int status = ::pclose(f);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// A file built above (one cross-reference section, a stream one unfiltered) with object `num` given generation
// `gen` in its header and its cross-reference; references to it are the caller's to change.
inline void set_generation(std::string& pdf, std::uint32_t num, std::uint16_t gen, bool xref_stream) {
    const std::size_t at = pdf.find(fmt::format("\n{} 0 obj", num)) + 1;
    pdf.replace(at, fmt::format("{} 0 obj", num).size(), fmt::format("{} {} obj", num, gen));
    if (!xref_stream) {
        const std::string entry = fmt::format("{:010} 00000 n", at);
        pdf.replace(pdf.find(entry, pdf.find("xref\n")), entry.size(), fmt::format("{:010} {:05} n", at, gen));
    } else {
        // Rows of 7 bytes (type, offset, generation) from object 0 on.
        const std::size_t rows = pdf.find("stream\n", pdf.find("/Type /XRef")) + 7 + 7 * std::size_t{num};
        pdf[rows + 5] = static_cast<char>(gen >> 8);
        pdf[rows + 6] = static_cast<char>(gen & 0xFF);
    }
}

// Offset of the newest cross-reference section of a file built above.
inline std::uint64_t startxref_of(const std::string& pdf) {
    auto at = pdf.rfind("startxref\n");
    return std::stoull(pdf.substr(at + 10));
}

// `pdf` (built above with a table) with object `num`'s cross-reference entry giving generation `entry_gen` and its
// header `header_gen` (each a single digit), as some writers leave them: readers find objects by number.
inline std::string with_generations(std::string pdf, std::uint32_t num, int entry_gen, int header_gen) {
    const std::string header = fmt::format("{} 0 obj\n", num);
    const std::size_t at = pdf.find(header) == 0 ? 0 : pdf.find("\n" + header) + 1;
    const std::string entry = fmt::format("{:010} 00000 n", at);
    const std::size_t listed = pdf.find(entry, pdf.rfind("\nxref\n"));
    pdf.replace(listed, entry.size(), fmt::format("{:010} {:05} n", at, entry_gen));
    pdf.replace(at, header.size(), fmt::format("{} {} obj\n", num, header_gen));
    return pdf;
}

// A set of `count` sheets of about 100 KB of line work each, the first words of page i reading "{prefix}SHEET i"
// followed by `suffix`: opening it reads little of it, and each page's content is read from the file only when that
// page is first used.
inline std::string heavy_set(int count, const std::string& prefix = "", const std::string& suffix = "") {
    std::vector<Object> objects{{1, "<</Type /Catalog/Pages 2 0 R>>"},
                                {3, "<</Type /Font/Subtype /Type1/BaseFont /Helvetica>>"}};
    std::string kids;
    for (int i = 0; i < count; ++i) {
        std::string content = fmt::format("BT /F1 24 Tf 72 700 Td ({}SHEET {}{}) Tj ET\n", prefix, i + 1, suffix);
        for (int k = 0; content.size() < 100'000; ++k)
            content += fmt::format("{} {} m {} {} l S\n", k % 97, i, k % 89, k % 600);
        const auto page = static_cast<std::uint32_t>(4 + 2 * i);
        objects.push_back({page, fmt::format("<</Type /Page/Parent 2 0 R/MediaBox [0 0 612 792]/Resources "
                                             "<</Font <</F1 3 0 R>>>>/Contents {} 0 R>>", page + 1)});
        objects.push_back({page + 1, "<<>>", content});
        kids += fmt::format("{} 0 R ", page);
    }
    objects.push_back({2, fmt::format("<</Type /Pages/Kids [{}]/Count {}>>", kids, count)});
    return build(objects, {.trailer = "/Root 1 0 R"});
}

// A file with the bytes from the object of its page `first` (1-based, counted in the file's order) up to the object
// of its page `end` cut out, as a broken download or a mail gateway cuts a range of bytes out of a file: its page
// tree and cross-reference still name the objects lost. For files whose page objects say "/Type /Page /Parent".
inline std::string pages_cut_out(const std::string& bytes, std::size_t first, std::size_t end) {
    std::vector<std::size_t> starts;  // where each page object begins
    for (auto at = bytes.find("/Type /Page /Parent"); at != std::string::npos;
         at = bytes.find("/Type /Page /Parent", at + 1))
        starts.push_back(bytes.rfind("\nendobj\n", at) + 8);
    if (first < 1 || end <= first || end > starts.size()) return bytes;
    return bytes.substr(0, starts[first - 1]) + bytes.substr(starts[end - 1]);
}

// Four pages "PAGE 1" to "PAGE 4" in two inner nodes of the page tree, the first of which claims one page
// (/Count 1) while it holds two.
inline std::string miscounted_tree() {
    std::vector<Object> objects{
        {1, "<< /Type /Catalog /Pages 2 0 R >>", {}},
        {2, "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 4 >>", {}},
        {3, "<< /Type /Pages /Parent 2 0 R /Kids [5 0 R 6 0 R] /Count 1 >>", {}},
        {4, "<< /Type /Pages /Parent 2 0 R /Kids [7 0 R 8 0 R] /Count 2 >>", {}},
        {9, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>", {}},
    };
    for (int k = 1; k <= 4; ++k) {
        const std::uint32_t page = 4 + static_cast<std::uint32_t>(k);
        objects.push_back({page,
                           fmt::format("<< /Type /Page /Parent {} 0 R /MediaBox [0 0 612 792] /Contents {} 0 R "
                                       "/Resources << /Font << /F1 9 0 R >> >> >>",
                                       k <= 2 ? 3 : 4, page + 10),
                           {}});
        objects.push_back({page + 10, "<< >>", fmt::format("BT /F1 20 Tf 72 700 Td (PAGE {}) Tj ET", k)});
    }
    return build(objects, {.trailer = "/Root 1 0 R"});
}

// The data of a JBIG2 image (as a PDF embeds it) of `width` x `height` pixels, all white: its page-information
// segment and the end of its page, a few bytes whatever the size.
inline std::string jbig2_blank(std::uint32_t width, std::uint32_t height) {
    auto be32 = [](std::uint32_t v) {
        std::string out;
        for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xFF);
        return out;
    };
    // A segment: its number, its type, no segments referred to, page 1, the length of its data, the data.
    auto segment = [&](std::uint32_t num, char type, const std::string& data) {
        return be32(num) + type + std::string("\x00\x01", 2) + be32(static_cast<std::uint32_t>(data.size())) + data;
    };
    return segment(0, 48, be32(width) + be32(height) + be32(0) + be32(0) + std::string(3, '\0')) +
           segment(1, 49, "");
}

// Two pages: the first draws a JBIG2 image that declares 100,000 x 100,000 pixels (1.25 GB decoded) in a file of a
// kilobyte, the second a grey square.
inline std::string huge_image_pdf() {
    return build({{1, "<</Type /Catalog/Pages 2 0 R>>", {}},
                  {2, "<</Type /Pages/Kids [3 0 R 6 0 R]/Count 2>>", {}},
                  {3,
                   "<</Type /Page/Parent 2 0 R/MediaBox [0 0 612 792]/Contents 4 0 R"
                   "/Resources <</XObject <</Im1 5 0 R>>>>>>",
                   {}},
                  {4, "<<>>", "q 500 0 0 500 50 50 cm /Im1 Do Q"},
                  {5,
                   "<</Type /XObject/Subtype /Image/Width 100000/Height 100000/BitsPerComponent 1"
                   "/ColorSpace /DeviceGray/Filter /JBIG2Decode>>",
                   jbig2_blank(100000, 100000)},
                  {6, "<</Type /Page/Parent 2 0 R/MediaBox [0 0 612 792]/Contents 7 0 R>>", {}},
                  {7, "<<>>", "0.5 g 50 50 100 100 re f"}},
                 {.trailer = "/Root 1 0 R"});
}

// The document metadata of `metadata_pdf` (an XMP packet, padded as writers pad it).
inline const std::string kXmp = "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?><x:xmpmeta "
                                "xmlns:x=\"adobe:ns:meta/\"><rdf:RDF/></x:xmpmeta>" + std::string(300, ' ') +
                                "<?xpacket end=\"w\"?>";

// A file of `pages` pages (page k shows "PAGE k", its content Flate-compressed) whose catalog names its document
// metadata `kXmp` in a Flate-compressed stream: what qpdf then encrypts for the files whose streams PDFium's
// rewrite can leave undecryptable.
inline std::string metadata_pdf(std::uint32_t pages = 1) {
    std::vector<Object> objects;
    std::string kids;
    for (std::uint32_t k = 1; k <= pages; ++k) kids += std::to_string(10 + 2 * k) + " 0 R ";
    objects.push_back({1, "<</Type /Catalog/Pages 2 0 R/Metadata 5 0 R>>", {}});
    objects.push_back({2, "<</Type /Pages/Kids [" + kids + "]/Count " + std::to_string(pages) + ">>", {}});
    objects.push_back({3, "<</Type /Font/Subtype /Type1/BaseFont /Helvetica>>", {}});
    objects.push_back({5, "<</Type /Metadata/Subtype /XML/Filter /FlateDecode>>", deflate(kXmp)});
    for (std::uint32_t k = 1; k <= pages; ++k) {
        const std::uint32_t page = 10 + 2 * k;
        objects.push_back({page,
                           "<</Type /Page/Parent 2 0 R/MediaBox [0 0 612 792]/Resources <</Font <</F1 3 0 R>>>>"
                           "/Contents " + std::to_string(page + 1) + " 0 R>>",
                           {}});
        objects.push_back({page + 1, "<</Filter /FlateDecode>>",
                           deflate("BT /F1 24 Tf 72 700 Td (PAGE " + std::to_string(k) + ") Tj ET\n")});
    }
    return build(objects, {.trailer = "/Root 1 0 R"});
}

}  // namespace plenk::testpdf
