// Scanned-like drawing sets of any size for the memory benchmarks, written on demand.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace plenk::bench {

// Writes synthetic PDFs whose size is set by the sheet count and the image size, and splits the
// size lists that go with them. The settings go to one writer, which makes a single noise image in
// memory and streams a copy of it into the file for each sheet. While writing, it keeps a running
// position and the offset of each object, and the cross-reference table at the end is built from
// these, so the body must be written in order and the table last.
struct ScannedSet {
    int sheets = 40;
    std::uint64_t image_bytes = 1u << 20;  // each sheet's grey image of noise (about this many pixels)
    bool flate = false;                    // the image stored (not compressed) in a Flate stream, as scanners do
    bool lost = false;                     // no cross-reference and no "startxref": every reader rebuilds it
    std::uint64_t zeros = 0;               // zero bytes before the PDF
    bool header_first = false;             // a PDF header before those zeros
};

// Letter sheets, each with the words "SHEET n door" and its image drawn on it.
inline void write_scanned_set(const std::filesystem::path& path, const ScannedSet& set) {
    std::ofstream out(path, std::ios::binary);
    if (set.header_first) out << "%PDF-1.7\n";
    const std::string block(1u << 20, '\0');
    // Whole blocks first, then the remainder: 2.5 MiB of zeros goes out as 1, 1 and 0.5 MiB.
    for (std::uint64_t left = set.zeros; left > 0;) {
        const auto n = static_cast<std::streamsize>(std::min<std::uint64_t>(left, block.size()));
        out.write(block.data(), n);
        left -= static_cast<std::uint64_t>(n);
    }
    // Counting starts here, after any leading header and zeros, so offsets are relative to the PDF
    // header written below.
    std::uint64_t pos = 0;
    std::vector<std::uint64_t> offsets;
    // Body bytes must go through here; a direct write to the stream would leave later offsets too
    // small.
    auto put = [&](std::string_view s) {
        out.write(s.data(), static_cast<std::streamsize>(s.size()));
        pos += s.size();
    };
    auto begin = [&](std::uint32_t num) {
        // Skipped numbers get offset 0, which no real object has because the header comes first.
        if (offsets.size() <= num) offsets.resize(num + 1, 0);
        offsets[num] = pos;
    };
    auto object = [&](std::uint32_t num, const std::string& body) {
        begin(num);
        put(fmt::format("{} 0 obj\n{}\nendobj\n", num, body));
    };
    // Rounded down to a square: 1,048,576 bytes give 1024 by 1024 pixels.
    const auto side = static_cast<std::uint32_t>(std::sqrt(static_cast<double>(set.image_bytes)));
    std::string image(static_cast<std::size_t>(side) * side, '\0');
    // The fixed seed gives the same noise on every run.
    std::mt19937 rng(7);
    for (auto& c : image) c = static_cast<char>(rng() & 0xFF);
    if (set.flate) {
        uLongf cap = compressBound(static_cast<uLong>(image.size()));
        std::string stored(cap, '\0');
        // Level 0 stores without compressing; cap goes in as the capacity and comes back as the
        // length used.
        compress2(reinterpret_cast<Bytef*>(stored.data()), &cap, reinterpret_cast<const Bytef*>(image.data()),
                  static_cast<uLong>(image.size()), 0);
        stored.resize(cap);
        image = std::move(stored);
    }

    put("%PDF-1.7\n%\xE2\xE3\xCF\xD3\n");
    object(1, "<</Type /Catalog/Pages 2 0 R>>");
    std::string kids;
    // Each sheet takes three numbers from 10 on: page, content, image. The second sheet has 13, 14
    // and 15.
    for (int i = 0; i < set.sheets; ++i) kids += fmt::format("{} 0 R ", 10 + 3 * i);
    object(2, fmt::format("<</Type /Pages/Kids [{}]/Count {}>>", kids, set.sheets));
    object(3, "<</Type /Font/Subtype /Type1/BaseFont /Helvetica>>");
    for (int i = 0; i < set.sheets; ++i) {
        const auto page = static_cast<std::uint32_t>(10 + 3 * i);
        const std::string content =
            fmt::format("BT /F1 12 Tf 72 720 Td (SHEET {:04} door) Tj ET q 400 0 0 400 100 200 cm /Im0 Do Q\n", i + 1);
        object(page, fmt::format("<</Type /Page/Parent 2 0 R/MediaBox [0 0 612 792]/Contents {} 0 R"
                                 "/Resources <</Font <</F1 3 0 R>>/XObject <</Im0 {} 0 R>>>>>>",
                                 page + 1, page + 2));
        object(page + 1, fmt::format("<</Length {}>>\nstream\n{}\nendstream", content.size(), content));
        // Written in parts, so the image is not copied into a formatted body.
        begin(page + 2);
        put(fmt::format("{} 0 obj\n<</Type /XObject/Subtype /Image/Width {}/Height {}/ColorSpace /DeviceGray"
                        "/BitsPerComponent 8{}/Length {}>>\nstream\n",
                        page + 2, side, side, set.flate ? "/Filter /FlateDecode" : "", image.size()));
        put(image);
        put("\nendstream\nendobj\n");
    }
    const std::uint64_t xref = pos;
    if (!set.lost) {
        put(fmt::format("xref\n0 {}\n0000000000 65535 f \n", offsets.size()));
        // Each entry must be exactly 20 bytes, including the space before the newline; the unused
        // numbers 4 to 9 become free entries.
        for (std::size_t n = 1; n < offsets.size(); ++n)
            put(offsets[n] ? fmt::format("{:010} 00000 n \n", offsets[n]) : "0000000000 00000 f \n");
    }
    put(fmt::format("trailer\n<</Root 1 0 R/Size {}>>\n", offsets.size()));
    if (!set.lost) put(fmt::format("startxref\n{}\n", xref));
    put("%%EOF\n");
}

// The sizes of a comma-separated list ("64,256,1024").
inline std::vector<int> sizes_of(const std::string& list) {
    std::vector<int> out;
    for (std::size_t at = 0; at < list.size();) {
        // Without a further comma, find gives npos, which the size caps. A trailing comma adds
        // nothing, but an empty item between commas gives 0.
        const std::size_t end = std::min(list.find(',', at), list.size());
        out.push_back(std::atoi(list.substr(at, end - at).c_str()));
        at = end + 1;
    }
    return out;
}

}  // namespace plenk::bench
