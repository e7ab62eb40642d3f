// The PNG coder of the agent's views (png_pieces: a deflate coder of our own for runs of a byte or a pixel, with
// Huffman codes fitted to each block) against libdeflate at its fast levels in the same scheme: the rows cut into
// pieces of about a megabyte, filtered "Up", compressed on the band workers at the same time and joined into one
// zlib stream, one IDAT chunk a piece.
//   bench-png_coders [rounds]
// libdeflate compresses whole buffers only: each piece comes out as a complete deflate stream whose last block is
// marked as the last of the stream. Joining the pieces clears that mark, which needs the position of the last
// block's header: zlib's inflate walks each piece block by block to find it (as zlib's gzjoin does), and an empty
// stored block brings the piece to a byte boundary. The rows "libdeflate N" include that walk, the rows
// "(compress only)" leave it out, as a bound for any cheaper way to find the mark. Every file is decoded and
// checked against the pixels.
// Images: page renders as the view tool makes them (at most 6000 pixels on the longer side, and the default 2000),
// with the sample takeoff or 6,000 items burned in. Wall time and CPU time (all threads) are medians.

#include "plenk_build_paths.hpp"
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <libdeflate.h>
#include <zlib.h>

#include "core/sidecar.hpp"
#include "busy_takeoff.hpp"
#include "cpu_time.hpp"
#include "dense_sheet.hpp"
#include "paired.hpp"
#include "pdf/bands.hpp"
#include "pdf/burn.hpp"
#include "pdf/image.hpp"
#include "pdf/lib.hpp"
#include "pdf/png_pieces.hpp"

namespace fs = std::filesystem;
using namespace plenk;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kPieceBytes = std::size_t{1} << 20;  // as png_pieces

void put_be32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

void put_chunk(std::vector<std::uint8_t>& out, const char* type, const std::uint8_t* data, std::size_t n) {
    std::uint8_t head[8];
    put_be32(head, static_cast<std::uint32_t>(n));
    std::memcpy(head + 4, type, 4);
    out.insert(out.end(), head, head + 8);
    out.insert(out.end(), data, data + n);
    uLong crc = crc32(0L, head + 4, 4);
    if (n > 0) crc = crc32(crc, data, static_cast<uInt>(n));
    std::uint8_t tail[4];
    put_be32(tail, static_cast<std::uint32_t>(crc));
    out.insert(out.end(), tail, tail + 4);
}

// Bit position (from the start) of the header of the last block of a raw deflate stream, and the number of bits
// the stream fills; none when it is no valid stream.
struct LastBlock {
    std::size_t header_bit = 0, end_bit = 0;
};
std::optional<LastBlock> find_last_block(const std::vector<std::uint8_t>& deflated) {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
    thread_local std::vector<std::uint8_t> junk(1 << 16);
    z.next_in = const_cast<std::uint8_t*>(deflated.data());
    z.avail_in = static_cast<uInt>(deflated.size());
    LastBlock last;
    int rc = Z_OK;
    bool boundary = true;  // the stream starts with a block header
    while (rc == Z_OK) {
        if (boundary) {
            // The next block's header starts here: bits consumed so far.
            last.header_bit = z.total_in * 8 - static_cast<std::size_t>(z.data_type & 7);
        }
        z.next_out = junk.data();
        z.avail_out = static_cast<uInt>(junk.size());
        rc = inflate(&z, Z_BLOCK);
        // Stopped at the end of a block (128): of the last one (64), or else before the next block's header.
        boundary = (z.data_type & 128) != 0 && (z.data_type & 64) == 0;
        if ((z.data_type & 192) == 192) last.end_bit = z.total_in * 8 - static_cast<std::size_t>(z.data_type & 7);
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END) return std::nullopt;
    return last;
}

// Filters rows [first, last) "Up" into `raw`, as png_pieces does.
void filter_up(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t first, std::uint32_t last,
               std::vector<std::uint8_t>& raw) {
    const std::size_t in_row = std::size_t{width} * 4, out_row = in_row + 1;
    raw.resize((last - first) * out_row);
    for (std::uint32_t y = first; y < last; ++y) {
        const std::uint8_t* cur = rgba + y * in_row;
        std::uint8_t* o = raw.data() + (y - first) * out_row;
        o[0] = 2;
        if (y == 0) {
            std::memcpy(o + 1, cur, in_row);
        } else {
            const std::uint8_t* prev = cur - in_row;
            for (std::size_t i = 0; i < in_row; ++i) o[1 + i] = static_cast<std::uint8_t>(cur[i] - prev[i]);
        }
    }
}

// The PNG of `rgba` with each piece compressed by libdeflate at `level`; `join` false leaves the pieces unjoined
// (no valid file: for the time of compressing alone).
std::vector<std::uint8_t> encode_libdeflate(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                            std::uint32_t height, int level, bool join) {
    const std::size_t row = std::size_t{width} * 4 + 1;
    const auto rows_per_piece = static_cast<std::uint32_t>(std::max<std::size_t>(1, kPieceBytes / row));
    const std::uint32_t count = (height + rows_per_piece - 1) / rows_per_piece;
    struct Piece {
        std::vector<std::uint8_t> data;
        uLong adler = 1;
        std::size_t raw = 0;
        bool ok = true;
    };
    std::vector<Piece> pieces(count);
    bands::run(count, [&](std::size_t i) {
        thread_local std::vector<std::uint8_t> raw;
        thread_local libdeflate_compressor* compressors[13] = {};
        if (compressors[level] == nullptr) compressors[level] = libdeflate_alloc_compressor(level);
        libdeflate_compressor* c = compressors[level];
        const auto first = static_cast<std::uint32_t>(i) * rows_per_piece;
        filter_up(rgba.data(), width, first, std::min(height, first + rows_per_piece), raw);
        Piece& p = pieces[i];
        p.raw = raw.size();
        p.adler = adler32(1L, raw.data(), static_cast<uInt>(raw.size()));
        p.data.resize(libdeflate_deflate_compress_bound(c, raw.size()) + 8);
        p.data.resize(libdeflate_deflate_compress(c, raw.data(), raw.size(), p.data.data(), p.data.size()));
        if (!join || i + 1 == count) return;
        // Not the end of the image's stream: the last block loses its mark, and an empty stored block (three zero
        // bits, zeros to the byte boundary, then 00 00 FF FF) ends the piece on a byte boundary.
        auto last = find_last_block(p.data);
        if (!last) {
            p.ok = false;
            return;
        }
        p.data[last->header_bit / 8] &= static_cast<std::uint8_t>(~(1u << (last->header_bit % 8)));
        if (p.data.size() * 8 - last->end_bit < 3) p.data.push_back(0);
        p.data.insert(p.data.end(), {0x00, 0x00, 0xFF, 0xFF});
    });
    std::vector<std::uint8_t> out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::uint8_t ihdr[13];
    put_be32(ihdr, width);
    put_be32(ihdr + 4, height);
    const std::uint8_t format[] = {8, 6, 0, 0, 0};
    std::memcpy(ihdr + 8, format, 5);
    put_chunk(out, "IHDR", ihdr, sizeof ihdr);
    const std::uint8_t zlib_header[2] = {0x78, 0x01};
    put_chunk(out, "IDAT", zlib_header, 2);
    uLong adler = adler32(0L, Z_NULL, 0);
    for (const Piece& p : pieces) {
        if (!p.ok) return {};
        put_chunk(out, "IDAT", p.data.data(), p.data.size());
        adler = adler32_combine(adler, p.adler, static_cast<z_off_t>(p.raw));
    }
    std::uint8_t trailer[4];
    put_be32(trailer, static_cast<std::uint32_t>(adler));
    put_chunk(out, "IDAT", trailer, 4);
    put_chunk(out, "IEND", nullptr, 0);
    return out;
}

struct Image {
    std::string name;
    Rendered px;
};

// The page as the view tool renders it: the whole page, its longer side at most `max_px`, at most 400 dpi, with
// the takeoff burned in.
Image view_of(const std::string& name, const fs::path& pdf, const TakeoffData& takeoff, std::uint32_t max_px) {
    auto d = Drawing::open(pdf);
    if (!d) {
        fmt::print(stderr, "bench-png_coders: {}\n", d.error().message());
        std::exit(1);
    }
    auto r = d->render(1, {0, 0, 1, 1}, true, max_px, 400.0f);
    if (!r) std::exit(1);
    burn::burn(*r, r->rect, takeoff, 1, {});
    return {fmt::format("{} ({}x{})", name, r->width, r->height), std::move(*r)};
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    ::setenv("PLENK_PDFIUM_DIR", PLENK_PDFIUM_DEV_DIR, 0);
    const fs::path work = fs::temp_directory_path() / fmt::format("plenk-bench-png-{}", ::getpid());
    fs::create_directories(work);
    const fs::path plan = fs::path(PLENK_FIXTURES_DIR) / "sample-plan.pdf";
    auto sample = sidecar::load(plan);
    if (!sample) return 1;
    const fs::path colour = work / "colour.pdf", dense = work / "dense.pdf", heavy = work / "heavy.pdf";
    bench::write_sheet(colour, 1000, 20000, true);
    bench::write_sheet(dense, 4000, 220000);
    bench::write_dense_sheet(heavy);
    const TakeoffData busy = bench::busy_takeoff();

    std::vector<Image> images;
    images.push_back(view_of("sample plan, its takeoff", plan, *sample, 2000));
    images.push_back(view_of("sample plan, its takeoff", plan, *sample, 6000));
    images.push_back(view_of("sample plan, 6,000 items", plan, busy, 6000));
    images.push_back(view_of("sheet in colour", colour, *sample, 6000));
    images.push_back(view_of("220,000 strokes", dense, *sample, 6000));
    images.push_back(view_of("strokes, arcs, hatching", heavy, busy, 6000));
    fs::remove_all(work);

    fmt::print("PNG of the agent's views: medians of {} encodings, {} threads; ratio = coder / ours\n", rounds,
               bands::threads());
    fmt::print("{:<46} {:<28} {:>8} {:>8} {:>10} {:>6} {:>6}\n", "image", "coder", "ms", "cpu ms", "KiB", "time",
               "size");
    for (const Image& img : images) {
        struct Coder {
            std::string name;
            std::function<std::vector<std::uint8_t>()> encode;
            bool valid = true;
        };
        const auto& px = img.px;
        std::vector<Coder> coders;
        coders.push_back({"ours (png_pieces)", [&] { return *png_pieces::encode_rgba(px.rgba, px.width, px.height); }});
        for (int level : {1, 2, 3, 4, 6}) {
            coders.push_back({fmt::format("libdeflate {}", level),
                              [&, level] { return encode_libdeflate(px.rgba, px.width, px.height, level, true); }});
            coders.push_back({fmt::format("libdeflate {} (compress only)", level),
                              [&, level] { return encode_libdeflate(px.rgba, px.width, px.height, level, false); },
                              false});
        }
        double ours_ms = 0, ours_size = 0;
        for (const Coder& c : coders) {
            std::vector<double> ms, cpu;
            std::vector<std::uint8_t> png = c.encode();  // warm: threads, buffers
            for (int r = 0; r < rounds; ++r) {
                const auto t0 = Clock::now();
                const double c0 = bench::cpu_ms();
                png = c.encode();
                ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                cpu.push_back(bench::cpu_ms() - c0);
            }
            if (c.valid) {
                auto back = decode_png(png);
                if (!back || back->pixels != px.rgba) {
                    fmt::print(stderr, "bench-png_coders: {} does not decode to the pixels of {}\n", c.name, img.name);
                    return 1;
                }
            }
            const double t = bench::median(ms), size = static_cast<double>(png.size());
            if (ours_ms == 0) {
                ours_ms = t;
                ours_size = size;
            }
            fmt::print("{:<46} {:<28} {:>8.1f} {:>8.1f} {:>10.0f} {:>6.2f} {:>6.2f}\n", img.name, c.name, t,
                       bench::median(cpu), size / 1024, t / ours_ms, size / ours_size);
        }
    }
    return 0;
}
