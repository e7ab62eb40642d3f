// Writing rendered pages as PNG, JPEG, BMP or TIFF, chosen by the output path's extension.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <span>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <jpeglib.h>
#include <zlib.h>
#include <tiffio.h>

#include <sys/stat.h>
#include <unistd.h>

#include "core/safe_file.hpp"
#include "pdf/bands.hpp"
#include "tiff_library.hpp"
#include "util.hpp"

namespace plenk::cli {
namespace {

using Pixels = std::vector<std::uint8_t>;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Where an image's bytes go: a descriptor of its temporary file, and the system's reason for the first write that
// failed. The encoders and their libraries only learn that a write failed (and say so in words of their own, or not
// at all); the error names the file and gives the system's reason, as every other writer of this program does.
struct Sink {
    int fd = -1;
    int error = 0;
    std::filesystem::path file;

    Sink(int descriptor, std::filesystem::path named) : fd(descriptor), file(std::move(named)) {}
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;
    ~Sink() {
        if (fd >= 0) ::close(fd);
    }

    // All of the bytes, or as many as the system took before it failed.
    std::size_t write(const void* data, std::size_t n) {
        std::size_t done = 0;
        while (done < n) {
            const ssize_t w = ::write(fd, static_cast<const char*>(data) + done, n - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                if (error == 0) error = w < 0 ? errno : EIO;
                break;
            }
            done += static_cast<std::size_t>(w);
        }
        return done;
    }
    int close() { return ::close(std::exchange(fd, -1)); }
    std::string failure(int fallback) const {
        return fmt::format("cannot write {}: {}", file.string(), io_error_text(error != 0 ? error : fallback));
    }
};

// The fewest PNG channels that hold the image exactly: 1 (opaque greys), 3 (opaque colours) or 4.
int png_channels(const Pixels& rgba) {
    bool grey = true;
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        if (rgba[i + 3] != 255) return 4;
        grey = grey && rgba[i] == rgba[i + 1] && rgba[i] == rgba[i + 2];
    }
    return grey ? 1 : 3;
}

bool is_opaque(const Pixels& rgba) {
    for (std::size_t i = 3; i < rgba.size(); i += 4)
        if (rgba[i] != 255) return false;
    return true;
}

// One RGB row, the colours laid over white where they are not opaque.
void rgb_row(const std::uint8_t* rgba, std::uint32_t width, std::uint8_t* rgb) {
    for (std::uint32_t x = 0; x < width; ++x, rgba += 4, rgb += 3) {
        const unsigned a = rgba[3];
        for (int c = 0; c < 3; ++c)
            rgb[c] = static_cast<std::uint8_t>((rgba[c] * a + 255 * (255 - a) + 127) / 255);
    }
}


// ---- PNG
//
// Written by hand around zlib so that the rows are compressed in parallel. The image is cut into horizontal strips
// of about a quarter million pixels. Worker threads take the strips in order, filter their rows and deflate each
// strip as one piece of a single zlib stream, ending on a byte boundary (a sync flush). Every strip's compressor
// starts with the last 32 KiB of the previous strip's filtered rows as its dictionary, so matches reach across
// strip boundaries as they would in a one-thread stream and cutting costs almost nothing in size. The calling
// thread writes the finished strips to the file in order, one IDAT chunk each, and frees them; at most two strips
// per thread are in flight, so the memory used beyond the image itself stays at a few megabytes.
//
// Choices, measured on drawings at 150 and 300 dpi (sheets of line work, hatching and labels):
// - Each row filtered "Up" or "None", whichever has the smaller sum of weights (libpng's heuristic, over two
//   filters). Drawings are flat paper with thin lines, so most rows equal the row above and Up turns them into
//   zeros; on sheets of many small strokes in colour, None is a fifth smaller than Up. Sub, Average and Paeth
//   never gave more than 1 % over these two and cost more to filter.
// - One grey channel when every pixel is an opaque grey, as black-and-white sheets are: a third of the bytes to
//   filter and deflate, and files about half the size of libpng's RGB ones; RGB otherwise, RGBA only when some
//   pixel is not opaque.
// - zlib level 5 with its default strategy. Run-length matching alone (Z_RLE) is fast but misses the repeats of
//   hatching, symbols and lettering: files came out 1.2 to 4.7 times larger than libpng's. Levels 1 to 3 use
//   zlib's greedy matcher, which loses the same repeats (2.4 times larger on a plan); 5 is within 1 % of 6 and
//   2 % of 9.

constexpr int kPngLevel = 5;
constexpr std::uint64_t kStripPixels = std::uint64_t{1} << 18;
constexpr std::size_t kWindow = 32768;  // deflate's largest match distance

void put_be32(std::uint8_t* out, std::uint32_t v) {
    out[0] = static_cast<std::uint8_t>(v >> 24);
    out[1] = static_cast<std::uint8_t>(v >> 16);
    out[2] = static_cast<std::uint8_t>(v >> 8);
    out[3] = static_cast<std::uint8_t>(v);
}

// One chunk: length, type, the data given in up to three pieces, CRC.
void put_chunk(std::FILE* f, const char* type, std::initializer_list<std::span<const std::uint8_t>> pieces) {
    std::size_t size = 0;
    for (auto p : pieces) size += p.size();
    std::uint8_t head[8];
    put_be32(head, static_cast<std::uint32_t>(size));
    std::memcpy(head + 4, type, 4);
    uLong crc = crc32(0L, head + 4, 4);
    std::fwrite(head, 1, 8, f);
    for (auto p : pieces) {
        if (p.empty()) continue;
        crc = crc32(crc, p.data(), static_cast<uInt>(p.size()));
        std::fwrite(p.data(), 1, p.size(), f);
    }
    std::uint8_t tail[4];
    put_be32(tail, static_cast<std::uint32_t>(crc));
    std::fwrite(tail, 1, 4, f);
}

// Bytes as the PNG filter heuristics weigh them: as signed values, by their distance from zero.
inline unsigned weight(std::uint8_t v) { return v < 128 ? v : 256u - v; }

// Writes the row `cur` less the row `above` (n bytes each) to `out`, and tells whether those bytes weigh less than
// the row's own. In blocks of 64 bytes, which the compiler turns into vector code.
bool up_beats_none(const std::uint8_t* __restrict cur, const std::uint8_t* __restrict above, std::uint8_t* __restrict out,
                   std::size_t n) {
    auto weight_of = [](std::uint8_t v) { return std::min<std::uint8_t>(v, static_cast<std::uint8_t>(-v)); };
    std::uint64_t up = 0, none = 0;
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        unsigned u = 0, k = 0;
        for (std::size_t j = i; j < i + 64; ++j) {
            const auto d = static_cast<std::uint8_t>(cur[j] - above[j]);
            out[j] = d;
            u += weight_of(d);
            k += weight_of(cur[j]);
        }
        up += u;
        none += k;
    }
    for (; i < n; ++i) {
        const auto d = static_cast<std::uint8_t>(cur[i] - above[i]);
        out[i] = d;
        up += weight_of(d);
        none += weight_of(cur[i]);
    }
    return up <= none;
}

// Rows of pixels as they arrive: 4 bytes a pixel (RGBA), 3 (RGB, opaque) or 1 (a grey sample, standing for an opaque
// grey).
struct Pixels8 {
    const std::uint8_t* data = nullptr;
    int bpp = 4;
    std::uint8_t sample(std::uint32_t x, int k) const { return data[static_cast<std::size_t>(x) * bpp + (bpp == 1 ? 0 : k)]; }
};

// A band of rows [first, first + count) as the PNG stores them, RGB or RGBA or grey: each filtered "Up" (the row
// minus the row above) or left as it is ("None"), whichever gives the smaller sum of weights, the usual estimate of
// which compresses better. `above` is the row before the band (none at the top of the image).
struct FilteredRows {
    const std::uint8_t* rows;
    int bpp;  // of `rows`: 4, 3 or 1
    std::uint32_t first, count;
    Pixels8 above;
    std::uint32_t width;
    int channels;  // 1 (one grey sample: the image is opaque and grey), 3 (alpha dropped: it is opaque) or 4

    std::size_t size() const { return static_cast<std::size_t>(width) * channels + 1; }

    void row(std::uint32_t y, std::uint8_t* out) const {
        const std::size_t in_row = static_cast<std::size_t>(width) * bpp;
        const Pixels8 cur{rows + (y - first) * in_row, bpp};
        const Pixels8 prev = y > first ? Pixels8{cur.data - in_row, bpp} : above;
        std::uint8_t* o = out + 1;
        if (bpp == channels && (prev.data == nullptr || prev.bpp == channels)) {
            // The rows hold the file's own samples.
            const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(channels);
            const std::uint8_t* c = cur.data;
            out[0] = 2;  // Up
            if (prev.data == nullptr) {
                std::memcpy(o, c, n);  // nothing above: either filter leaves the row as it is
                return;
            }
            if (up_beats_none(c, prev.data, o, n)) return;
            out[0] = 0;  // None
            std::memcpy(o, c, n);
            return;
        }
        // The row's samples, with the ones above them (zeros on the first row).
        auto samples = [&](auto&& fn) {
            std::size_t i = 0;
            for (std::uint32_t x = 0; x < width; ++x)
                for (int k = 0; k < channels; ++k)
                    fn(i++, cur.sample(x, k), prev.data != nullptr ? prev.sample(x, k) : std::uint8_t{0});
        };
        std::uint64_t up = 0, none = 0;
        samples([&](std::size_t i, std::uint8_t c, std::uint8_t p) {
            o[i] = static_cast<std::uint8_t>(c - p);
            up += weight(o[i]);
            none += weight(c);
        });
        out[0] = 2;  // Up
        if (none >= up) return;
        out[0] = 0;  // None
        samples([&](std::size_t i, std::uint8_t c, std::uint8_t) { o[i] = c; });
    }
};

struct Strip {
    std::uint32_t first = 0, last = 0;  // rows [first, last)
    std::vector<std::uint8_t> deflated;
    uLong adler = 1;
    bool ok = false;
    bool done = false;
};

// Filters and deflates one strip of a band. `tail` holds the filtered bytes just before the band.
void deflate_strip(const FilteredRows& rows, std::span<const std::uint8_t> tail, Strip& strip, bool final_strip) {
    z_stream z{};
    if (deflateInit2(&z, kPngLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return;
    const std::size_t row_size = rows.size();
    std::vector<std::uint8_t> row(row_size);
    // The filtered bytes just before this strip, as the decoder will have them: the band's rows before it, after
    // the bytes before the band.
    {
        const auto back = static_cast<std::uint32_t>(
            std::min<std::size_t>(strip.first - rows.first, (kWindow + row_size - 1) / row_size));
        std::vector<std::uint8_t> dict;
        if (back * row_size < kWindow) dict.assign(tail.begin(), tail.end());
        const std::size_t at = dict.size();
        dict.resize(at + back * row_size);
        for (std::uint32_t k = 0; k < back; ++k) rows.row(strip.first - back + k, dict.data() + at + k * row_size);
        const std::size_t use = std::min(dict.size(), kWindow);
        if (use > 0) deflateSetDictionary(&z, dict.data() + dict.size() - use, static_cast<uInt>(use));
    }
    std::uint8_t out[1 << 16];
    bool ok = true;
    int rc = Z_OK;
    for (std::uint32_t y = strip.first; y < strip.last && ok; ++y) {
        rows.row(y, row.data());
        strip.adler = adler32(strip.adler, row.data(), static_cast<uInt>(row_size));
        z.next_in = row.data();
        z.avail_in = static_cast<uInt>(row_size);
        const bool end = y + 1 == strip.last;
        const int flush = end ? (final_strip ? Z_FINISH : Z_SYNC_FLUSH) : Z_NO_FLUSH;
        do {
            z.next_out = out;
            z.avail_out = sizeof out;
            rc = deflate(&z, flush);
            ok = rc == Z_OK || rc == Z_STREAM_END || rc == Z_BUF_ERROR;
            strip.deflated.insert(strip.deflated.end(), out, out + (sizeof out - z.avail_out));
        } while (ok && z.avail_out == 0);
        ok = ok && z.avail_in == 0;
    }
    deflateEnd(&z);
    strip.ok = ok && (!final_strip || rc == Z_STREAM_END);
}

// A PNG written as its rows arrive, top to bottom, in bands of any height. Each band is cut into strips that are
// compressed on several threads (see above) and written before `add` returns; what the next band needs of this
// one (its last row, and its last 32 KiB of filtered bytes for the compressors' dictionaries) is kept.
class PngStream {
public:
    PngStream(std::FILE* f, std::uint32_t width, std::uint32_t height, int channels)
        : f_(f), width_(width), height_(height), channels_(channels) {
        const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        std::fwrite(signature, 1, sizeof signature, f);
        std::uint8_t ihdr[13];
        put_be32(ihdr, width);
        put_be32(ihdr + 4, height);
        const std::uint8_t colour_type = channels == 1 ? 0 : channels == 3 ? 2 : 6;  // grey, RGB, RGBA
        const std::uint8_t rest[5] = {8, colour_type, 0, 0, 0};
        std::memcpy(ihdr + 8, rest, 5);
        put_chunk(f, "IHDR", {std::span<const std::uint8_t>(ihdr)});
    }

    // The next `count` rows, `bpp` bytes a pixel (4: RGBA; 3: RGB; 1: grey samples).
    void add(const std::uint8_t* rows, int bpp, std::uint32_t count) {
        count = std::min(count, height_ - next_);
        if (!ok_ || count == 0) return;
        const FilteredRows filtered{rows, bpp, next_, count, Pixels8{above_.empty() ? nullptr : above_.data(), above_bpp_},
                                    width_, channels_};
        const bool last_band = next_ + count == height_;
        const std::uint32_t rows_per_strip =
            static_cast<std::uint32_t>(std::clamp<std::uint64_t>(kStripPixels / width_, 1, count));
        const std::uint32_t strips_count = (count + rows_per_strip - 1) / rows_per_strip;
        std::vector<Strip> strips(strips_count);
        for (std::uint32_t i = 0; i < strips_count; ++i) {
            strips[i].first = next_ + i * rows_per_strip;
            strips[i].last = std::min(next_ + count, next_ + (i + 1) * rows_per_strip);
        }

        // Workers take strips in order, never more than `window` ahead of the one being written.
        const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, strips_count);
        const std::uint32_t window = 2 * threads;
        std::mutex m;
        std::condition_variable cv;
        std::uint32_t next = 0, written = 0;
        bool stop = false;
        auto work = [&] {
            for (;;) {
                std::uint32_t i = 0;
                {
                    std::unique_lock lock(m);
                    cv.wait(lock, [&] { return stop || next >= strips_count || next < written + window; });
                    if (stop || next >= strips_count) return;
                    i = next++;
                }
                deflate_strip(filtered, tail_, strips[i], last_band && i + 1 == strips_count);
                {
                    std::lock_guard lock(m);
                    strips[i].done = true;
                }
                cv.notify_all();
            }
        };
        std::vector<std::jthread> workers;
        for (unsigned t = 0; t < threads; ++t) workers.emplace_back(work);

        const std::uint8_t zlib_header[2] = {0x78, 0x5E};  // deflate, 32 KiB window, a middle level
        for (std::uint32_t i = 0; i < strips_count && ok_; ++i) {
            {
                std::unique_lock lock(m);
                cv.wait(lock, [&] { return strips[i].done; });
            }
            Strip& strip = strips[i];
            ok_ = strip.ok && std::ferror(f_) == 0;
            compressed_ = compressed_ && strip.ok;
            if (!ok_) break;
            adler_ = adler32_combine(adler_, strip.adler,
                                     static_cast<z_off_t>(filtered.size()) * static_cast<z_off_t>(strip.last - strip.first));
            const bool end = last_band && i + 1 == strips_count;
            std::uint8_t trailer[4];
            put_be32(trailer, static_cast<std::uint32_t>(adler_));
            put_chunk(f_, "IDAT",
                      {strip.first == 0 ? std::span<const std::uint8_t>(zlib_header) : std::span<const std::uint8_t>(),
                       std::span<const std::uint8_t>(strip.deflated),
                       end ? std::span<const std::uint8_t>(trailer) : std::span<const std::uint8_t>()});
            std::vector<std::uint8_t>().swap(strip.deflated);
            {
                std::lock_guard lock(m);
                written = i + 1;
            }
            cv.notify_all();
        }
        {
            std::lock_guard lock(m);
            stop = true;
        }
        cv.notify_all();
        workers.clear();
        if (!ok_) return;

        // What the next band needs: the last 32 KiB of filtered bytes and the last row.
        const std::size_t row_size = filtered.size();
        const auto back = static_cast<std::uint32_t>(std::min<std::size_t>(count, (kWindow + row_size - 1) / row_size));
        std::vector<std::uint8_t> tail;
        if (back * row_size < kWindow) tail = tail_;
        const std::size_t at = tail.size();
        tail.resize(at + back * row_size);
        for (std::uint32_t k = 0; k < back; ++k) filtered.row(next_ + count - back + k, tail.data() + at + k * row_size);
        tail_.assign(tail.end() - static_cast<std::ptrdiff_t>(std::min(tail.size(), kWindow)), tail.end());
        const std::size_t in_row = static_cast<std::size_t>(width_) * bpp;
        above_.assign(rows + (count - 1) * in_row, rows + count * in_row);
        above_bpp_ = bpp;
        next_ += count;
    }

    // Ends the file once every row is in; the file's own write errors are reported when it is closed.
    std::expected<void, std::string> finish() {
        if (!compressed_ || (ok_ && next_ != height_)) return std::unexpected(std::string("PNG: compression failed"));
        if (ok_) put_chunk(f_, "IEND", {});
        return {};
    }

private:
    std::FILE* f_;
    std::uint32_t width_, height_;
    int channels_;
    std::uint32_t next_ = 0;         // the next row to come
    std::vector<std::uint8_t> above_;  // the last row added
    int above_bpp_ = 4;
    std::vector<std::uint8_t> tail_;   // the last filtered bytes, up to 32 KiB
    uLong adler_ = adler32(0L, Z_NULL, 0);
    bool ok_ = true;          // nothing failed so far
    bool compressed_ = true;  // no compression failed
};

std::expected<void, std::string> write_png(std::FILE* f, const Pixels& rgba, std::uint32_t width,
                                           std::uint32_t height) {
    const int channels = png_channels(rgba);
    if (static_cast<std::uint64_t>(width) * channels + 1 > 0x7FFFFFFF)
        return std::unexpected(fmt::format("PNG: the image is too wide ({} pixels)", width));
    PngStream png(f, width, height, channels);
    png.add(rgba.data(), 4, height);
    return png.finish();
}

// ---- JPEG

struct JpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char text[JMSG_LENGTH_MAX];
};

void jpeg_error_exit(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<JpegError*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->text);
    std::longjmp(err->jump, 1);
}

// Everything the encoder works with lives here, made before the error handler may jump: a jump out of the library
// skips the destructors of whatever encode_jpeg itself would hold.
struct JpegJob {
    std::FILE* file;
    const std::uint8_t* rgba;
    std::uint32_t width, height;
    std::vector<std::uint8_t> rgb;  // one row
    JpegError err;
    jpeg_compress_struct cinfo;
};

bool encode_jpeg(JpegJob* job_in) {
    JpegJob* volatile job = job_in;
    job->cinfo.err = jpeg_std_error(&job->err.mgr);
    job->err.mgr.error_exit = jpeg_error_exit;
    if (setjmp(job->err.jump) != 0) {
        jpeg_destroy_compress(&job->cinfo);
        return false;
    }
    jpeg_compress_struct& cinfo = job->cinfo;
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, job->file);
    cinfo.image_width = job->width;
    cinfo.image_height = job->height;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 90, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    const std::size_t stride = static_cast<std::size_t>(job->width) * 4;
    while (cinfo.next_scanline < cinfo.image_height) {
        rgb_row(job->rgba + cinfo.next_scanline * stride, job->width, job->rgb.data());
        JSAMPROW row = job->rgb.data();
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

std::expected<void, std::string> write_jpeg(std::FILE* f, const Pixels& rgba, std::uint32_t width,
                                            std::uint32_t height) {
    if (width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION)
        return std::unexpected(fmt::format("JPEG: the image is too large ({}×{}; at most {} pixels a side)", width,
                                           height, JPEG_MAX_DIMENSION));
    auto job = std::make_unique<JpegJob>();
    job->file = f;
    job->rgba = rgba.data();
    job->width = width;
    job->height = height;
    job->rgb.resize(static_cast<std::size_t>(width) * 3);
    if (!encode_jpeg(job.get())) return std::unexpected(std::string("JPEG: ") + job->err.text);
    return {};
}

// ---- BMP: 24-bit, bottom-up rows padded to four bytes.

void put_u16(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    put_u16(out, v & 0xFFFF);
    put_u16(out, v >> 16);
}

std::expected<void, std::string> write_bmp(std::FILE* f, const Pixels& rgba, std::uint32_t width,
                                           std::uint32_t height) {
    const std::uint64_t row_bytes = (static_cast<std::uint64_t>(width) * 3 + 3) / 4 * 4;
    const std::uint64_t image_bytes = row_bytes * height;
    if (image_bytes + 54 > 0xFFFFFFFFull || width > 0x7FFFFFFF || height > 0x7FFFFFFF)
        return std::unexpected(fmt::format("BMP: the image is too large ({}×{})", width, height));
    std::vector<std::uint8_t> header;
    header.push_back('B');
    header.push_back('M');
    put_u32(header, static_cast<std::uint32_t>(54 + image_bytes));
    put_u32(header, 0);
    put_u32(header, 54);
    put_u32(header, 40);  // BITMAPINFOHEADER
    put_u32(header, width);
    put_u32(header, height);
    put_u16(header, 1);
    put_u16(header, 24);
    put_u32(header, 0);  // BI_RGB
    put_u32(header, static_cast<std::uint32_t>(image_bytes));
    put_u32(header, 2835);  // 72 dpi
    put_u32(header, 2835);
    put_u32(header, 0);
    put_u32(header, 0);
    std::fwrite(header.data(), 1, header.size(), f);
    std::vector<std::uint8_t> row(row_bytes, 0);
    for (std::uint32_t y = height; y-- > 0;) {
        rgb_row(rgba.data() + static_cast<std::size_t>(y) * width * 4, width, row.data());
        for (std::uint32_t x = 0; x < width; ++x) std::swap(row[x * 3 + 0], row[x * 3 + 2]);
        if (std::fwrite(row.data(), 1, row.size(), f) != row.size()) break;
    }
    return {};
}

// ---- TIFF

thread_local std::string tiff_error_text;

void tiff_error_handler(const char* module, const char* format, va_list args) {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, format, args);
    tiff_error_text = module != nullptr ? fmt::format("{}: {}", module, buf) : std::string(buf);
}

// libtiff reads and writes through these, on the sink's descriptor.
Sink& sink_of(thandle_t h) { return *static_cast<Sink*>(h); }
tmsize_t tiff_read(thandle_t h, void* buf, tmsize_t n) { return ::read(sink_of(h).fd, buf, static_cast<std::size_t>(n)); }
tmsize_t tiff_write(thandle_t h, void* buf, tmsize_t n) {
    return static_cast<tmsize_t>(sink_of(h).write(buf, static_cast<std::size_t>(n)));
}
toff_t tiff_seek(thandle_t h, toff_t off, int whence) {
    return static_cast<toff_t>(::lseek(sink_of(h).fd, static_cast<off_t>(off), whence));
}
int tiff_close(thandle_t h) { return sink_of(h).close(); }
toff_t tiff_size(thandle_t h) {
    struct stat st {};
    return ::fstat(sink_of(h).fd, &st) == 0 ? static_cast<toff_t>(st.st_size) : 0;
}
int tiff_map(thandle_t, void**, toff_t*) { return 0; }
void tiff_unmap(thandle_t, void*, toff_t) {}

std::expected<void, std::string> write_tiff(Sink& sink, const Pixels& rgba, std::uint32_t width, std::uint32_t height) {
    if (auto lib = tiff_library(); !lib) return std::unexpected(lib.error());
    const bool opaque = is_opaque(rgba);
    const int samples = opaque ? 3 : 4;
    TIFFSetErrorHandler(tiff_error_handler);
    TIFFSetWarningHandler(nullptr);
    tiff_error_text.clear();
    TIFF* tif = TIFFClientOpen(sink.file.c_str(), "w", &sink, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size,
                               tiff_map, tiff_unmap);
    if (tif == nullptr) {
        if (sink.error != 0) return std::unexpected(sink.failure(EIO));
        return std::unexpected("TIFF: " + tiff_error_text);
    }
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    if (!opaque) {
        uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
    const std::size_t stride = static_cast<std::size_t>(width) * samples;
    Pixels row(stride);
    for (std::uint32_t y = 0; y < height; ++y) {
        // libtiff may change the row in place (the predictor), so it gets a copy.
        const std::uint8_t* src = rgba.data() + static_cast<std::size_t>(y) * width * 4;
        if (opaque)
            rgb_row(src, width, row.data());
        else
            std::copy_n(src, stride, row.data());
        if (TIFFWriteScanline(tif, row.data(), y, 0) < 0) {
            TIFFClose(tif);
            if (sink.error != 0) return std::unexpected(sink.failure(EIO));
            return std::unexpected("TIFF: " + tiff_error_text);
        }
    }
    TIFFClose(tif);
    if (sink.error != 0) return std::unexpected(sink.failure(EIO));
    if (!tiff_error_text.empty()) return std::unexpected("TIFF: " + tiff_error_text);
    return {};
}

enum class Format { Png, Jpeg, Bmp, Tiff };

std::expected<Format, std::string> format_of(const std::string& path) {
    std::string ext = std::filesystem::path(path).extension().string();
    if (ext.empty())
        return std::unexpected("the image format could not be determined from the file name (use .png, .jpg, .bmp or .tif)");
    std::string lower = ext.substr(1);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "png") return Format::Png;
    if (lower == "jpg" || lower == "jpeg" || lower == "jpe" || lower == "jfif") return Format::Jpeg;
    if (lower == "bmp") return Format::Bmp;
    if (lower == "tif" || lower == "tiff") return Format::Tiff;
    return std::unexpected(fmt::format("unsupported image format '{}' (use .png, .jpg, .bmp or .tif)", ext));
}

// The temporary sibling that an image is written to, and a stdio stream into its sink.
struct OutFile {
    safe_file::AtomicFile atomic;
    std::unique_ptr<Sink> sink;
    File file;
};

ssize_t stream_write(void* sink, const char* buf, std::size_t n) {
    return static_cast<ssize_t>(static_cast<Sink*>(sink)->write(buf, n));
}

// The sink of a new temporary file, on a descriptor of its own.
std::expected<std::unique_ptr<Sink>, std::string> sink_for(const safe_file::AtomicFile& out) {
    const int fd = ::dup(out.fd());
    if (fd < 0) return std::unexpected(fmt::format("cannot write {}: {}", out.temp().string(), io_error_text(errno)));
    return std::make_unique<Sink>(fd, out.temp());
}

std::expected<OutFile, std::string> open_out(const std::string& path, const std::string& ext,
                                             const safe_file::Openness& like) {
    auto out = safe_file::AtomicFile::open(path, ext + ".tmp", like);
    if (!out) return std::unexpected(out.error().text);
    auto sink = sink_for(*out);
    if (!sink) return std::unexpected(sink.error());
    File file(::fopencookie(sink->get(), "wb", cookie_io_functions_t{nullptr, stream_write, nullptr, nullptr}));
    if (!file) return std::unexpected((*sink)->failure(errno != 0 ? errno : ENOMEM));
    return OutFile{std::move(*out), std::move(*sink), std::move(file)};
}

// Flushes and closes the stream: a write that failed on the way, or now, names the file.
std::expected<void, std::string> close_checked(OutFile& out) {
    errno = 0;
    const bool failed = std::ferror(out.file.get()) != 0;
    const bool closed = std::fclose(out.file.release()) == 0;
    const int err = errno;
    if (failed || !closed || out.sink->error != 0) return std::unexpected(out.sink->failure(err != 0 ? err : EIO));
    return {};
}

}  // namespace

std::expected<void, std::string> save_image(const std::string& path, const std::vector<std::uint8_t>& rgba,
                                            std::uint32_t width, std::uint32_t height,
                                            const safe_file::Openness& like,
                                            const BeforeInstall& ready) {
    if (rgba.size() != static_cast<std::size_t>(width) * height * 4 || width == 0 || height == 0)
        return std::unexpected(fmt::format("the image has no pixels to write ({}×{})", width, height));
    auto format = format_of(path);
    if (!format) return std::unexpected(format.error());

    // Written through a temporary sibling that replaces the file only when the whole image is in it: a failed or
    // cut-short write leaves any earlier image at `path` as it was, and removes the temporary file.
    const std::string ext = std::filesystem::path(path).extension().string().substr(1);
    std::expected<void, std::string> written;
    if (*format == Format::Tiff) {
        auto out = safe_file::AtomicFile::open(path, ext + ".tmp", like);
        if (!out) return std::unexpected(out.error().text);
        auto sink = sink_for(*out);
        if (!sink) return std::unexpected(sink.error());
        written = write_tiff(**sink, rgba, width, height);
        if (!written) return written;
        if (ready)
            if (auto r = ready(); !r) return r;
        if (auto r = out->commit(); !r) return std::unexpected(r.error().text);
        return {};
    }
    auto out = open_out(path, ext, like);
    if (!out) return std::unexpected(out.error());
    switch (*format) {
    case Format::Png: written = write_png(out->file.get(), rgba, width, height); break;
    case Format::Jpeg: written = write_jpeg(out->file.get(), rgba, width, height); break;
    default: written = write_bmp(out->file.get(), rgba, width, height); break;
    }
    // A write that failed says why, whatever the encoder made of it.
    if (auto closed = close_checked(*out); !closed) written = closed;
    if (!written) return written;
    if (ready)
        if (auto r = ready(); !r) return r;
    if (auto r = out->atomic.commit(); !r) return std::unexpected(r.error().text);
    return {};
}

// ---- PNG from bands

struct BandedPng::State {
    std::string path;
    safe_file::Openness like;         // how open a new file may be at most
    int channels = 0;                 // of the file being written; 0 until the first band
    bool colour = false;              // RGB from the start, whatever the rows
    std::uint32_t width = 0, height = 0;
    std::uint32_t next = 0;           // the next row to come
    std::optional<OutFile> out;
    std::optional<PngStream> png;
    std::string error;                // the first failure
    Outcome outcome = Outcome::Written;

    // Bands are compressed on a thread of their own while the next one is drawn. A band is handed over only when
    // the one before is compressed, so that one band's copy is held at a time beside the one being drawn.
    struct Band {
        std::vector<std::uint8_t> px;  // RGB, or one grey sample a pixel
        int bpp = 3;
        std::uint32_t rows = 0;
    };
    std::mutex m;
    std::condition_variable cv;
    std::optional<Band> waiting;
    bool busy = false;  // the writer is compressing a band
    std::vector<std::uint8_t> spare;  // the pixels of the last band compressed, for the next one
    bool closing = false;
    std::thread writer;

    ~State() { close(); }

    void start() {
        auto o = open_out(path, std::filesystem::path(path).extension().string().substr(1), like);
        if (!o) {
            error = o.error();
            return;
        }
        out.emplace(std::move(*o));
        png.emplace(out->file.get(), width, height, channels);
        writer = std::thread([this] {
            for (;;) {
                Band band;
                {
                    std::unique_lock lock(m);
                    cv.wait(lock, [&] { return waiting || closing; });
                    if (!waiting) return;
                    band = std::move(*waiting);
                    waiting.reset();
                    busy = true;
                }
                png->add(band.px.data(), band.bpp, band.rows);
                {
                    std::lock_guard lock(m);
                    spare = std::move(band.px);
                    busy = false;
                }
                cv.notify_all();
            }
        });
    }

    // Waits until the writer has compressed every band given so far.
    void wait_ready() {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return !waiting && !busy; });
    }

    void queue(Band band) {
        {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return !waiting && !busy; });
            waiting = std::move(band);
        }
        cv.notify_all();
    }

    // Waits for the bands given so far; with `drop`, the one still waiting is not written.
    void close(bool drop = false) {
        {
            std::lock_guard lock(m);
            closing = true;
            if (drop) waiting.reset();
        }
        cv.notify_all();
        if (writer.joinable()) writer.join();
    }
};

bool BandedPng::writes(const std::string& path) {
    auto format = format_of(path);
    return format && *format == Format::Png;
}

BandedPng::BandedPng(std::string path, bool colour, safe_file::Openness like) : s_(std::make_unique<State>()) {
    s_->path = std::move(path);
    s_->colour = colour;
    s_->like = std::move(like);
}
BandedPng::~BandedPng() = default;

void BandedPng::add(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba, std::uint32_t first) {
    State& s = *s_;
    if (!s.error.empty() || s.outcome != Outcome::Written || width == 0) return;
    if (s.next == 0) {
        s.width = width;
        s.height = height;
    }
    const auto rows = static_cast<std::uint32_t>(rgba.size() / (static_cast<std::size_t>(width) * 4));
    if (width != s.width || height != s.height || first != s.next || rows > height - first) {
        s.error = "PNG: the rows came out of order";
        return;
    }
    // The band is looked at and copied in parts on the band workers: large bands are tens of megabytes, and the
    // page's next band is drawn only after this returns.
    const std::size_t pixels = rgba.size() / 4;
    const std::size_t parts = std::clamp<std::size_t>(rgba.size() >> 22, 1, bands::threads());
    auto part_of = [&](std::size_t i) { return std::pair(pixels * i / parts, pixels * (i + 1) / parts); };
    std::vector<char> opaque(parts, 1), greys(parts, 1);
    bands::run(parts, [&](std::size_t p) {
        const auto [a, b] = part_of(p);
        // Without an early exit, in a loop the compiler turns into vector code.
        std::uint8_t alpha = 255, differ = 0;
        for (std::size_t i = a * 4; i < b * 4; i += 4) {
            alpha &= rgba[i + 3];
            differ |= static_cast<std::uint8_t>((rgba[i] ^ rgba[i + 1]) | (rgba[i] ^ rgba[i + 2]));
        }
        opaque[p] = alpha == 255;
        greys[p] = differ == 0;
    });
    const bool grey = std::ranges::all_of(greys, [](char g) { return g != 0; });
    if (!std::ranges::all_of(opaque, [](char o) { return o != 0; })) {
        s.outcome = Outcome::Translucent;
        s.close(true);
        return;
    }
    if (s.channels == 0) {
        s.channels = grey && !s.colour ? 1 : 3;
        s.start();
        if (!s.png) return;
    } else if (s.channels == 1 && !grey) {
        s.outcome = Outcome::Coloured;
        s.close(true);
        return;
    }
    s.next += rows;
    State::Band band;
    band.rows = rows;
    band.bpp = s.channels;  // RGB, or one grey sample a pixel: the bytes the file keeps of the (opaque) pixels
    s.wait_ready();
    band.px = std::move(s.spare);  // the last band's memory, already mapped
    band.px.resize(pixels * static_cast<std::size_t>(band.bpp));
    bands::run(parts, [&](std::size_t p) {
        const auto [a, b] = part_of(p);
        std::uint8_t* out = band.px.data() + a * static_cast<std::size_t>(band.bpp);
        if (band.bpp == 1) {
            for (std::size_t i = a; i < b; ++i) *out++ = rgba[i * 4];
        } else if (b > a) {
            // Four bytes a pixel, each over the alpha byte of the one before; the last pixel three.
            for (std::size_t i = a; i + 1 < b; ++i, out += 3) std::memcpy(out, &rgba[i * 4], 4);
            std::memcpy(out, &rgba[(b - 1) * 4], 3);
        }
    });
    s.queue(std::move(band));
}

BandedPng::Outcome BandedPng::outcome() const { return s_->outcome; }

std::expected<void, std::string> BandedPng::finish(const BeforeInstall& ready) {
    State& s = *s_;
    if (s.error.empty() && (!s.png || s.next != s.height))
        s.error = fmt::format("the image has no pixels to write ({}×{})", s.width, s.height);
    if (!s.error.empty()) return std::unexpected(s.error);
    s.close();
    auto written = s.png->finish();
    if (auto closed = close_checked(*s.out); !closed) written = closed;
    if (!written) return written;
    if (ready)
        if (auto r = ready(); !r) return r;
    if (auto r = s.out->atomic.commit(); !r) return std::unexpected(r.error().text);
    return {};
}

}  // namespace plenk::cli
