// Writing rendered pages as PNG, JPEG, BMP or TIFF, chosen by the output path's extension.
#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <jpeglib.h>
#include <zlib.h>
#include <tiffio.h>

#include <unistd.h>

#include "core/safe_file.hpp"
#include "util.hpp"

namespace plenk::cli {
namespace {

using Pixels = std::vector<std::uint8_t>;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

bool is_opaque(const Pixels& rgba) {
    for (std::size_t i = 3; i < rgba.size(); i += 4)
        if (rgba[i] != 255) return false;
    return true;
}

// RGB rows, the colours laid over white where they are not opaque.
Pixels to_rgb(const Pixels& rgba) {
    Pixels rgb(rgba.size() / 4 * 3);
    for (std::size_t i = 0, o = 0; i < rgba.size(); i += 4, o += 3) {
        unsigned a = rgba[i + 3];
        for (int c = 0; c < 3; ++c) rgb[o + c] = static_cast<std::uint8_t>((rgba[i + c] * a + 255 * (255 - a) + 127) / 255);
    }
    return rgb;
}

std::expected<void, std::string> close_checked(File f) {
    errno = 0;
    if (std::ferror(f.get()) != 0 || std::fclose(f.release()) != 0)
        return std::unexpected(io_error_text(errno != 0 ? errno : EIO));
    return {};
}

// ---- PNG
//
// Written by hand around zlib so that the rows can be compressed in parallel: the image is cut into horizontal
// strips, each strip is filtered ("Up", which suits drawings: flat paper with thin lines) and deflated with
// run-length matching on its own thread, ending on a byte boundary (a sync flush), and the pieces are joined into
// one zlib stream whose checksum is combined from the strips' checksums. Run-length matching only looks one pixel
// back, so cutting the stream into strips costs nothing in size. A page at 150 dpi compresses about five times
// faster than with libpng's one-thread writer at the same settings.

void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void put_chunk(std::vector<std::uint8_t>& out, const char* type, const std::uint8_t* data, std::size_t size) {
    put_be32(out, static_cast<std::uint32_t>(size));
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    if (size > 0) out.insert(out.end(), data, data + size);
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, out.data() + start, static_cast<uInt>(out.size() - start));
    put_be32(out, static_cast<std::uint32_t>(crc));
}

struct Strip {
    std::uint32_t first = 0, last = 0;  // rows [first, last)
    std::vector<std::uint8_t> deflated;
    uLong adler = 1;
    std::uint64_t raw_size = 0;
    bool ok = false;
};

// Filters and deflates one strip. `channels` is 3 (alpha dropped) or 4.
void deflate_strip(Strip& strip, const std::uint8_t* rgba, std::uint32_t width, int channels, bool final_strip) {
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_RLE) != Z_OK) return;
    const std::size_t in_row = static_cast<std::size_t>(width) * 4;
    const std::size_t out_row = static_cast<std::size_t>(width) * channels + 1;
    std::vector<std::uint8_t> filtered(out_row);
    strip.deflated.resize(deflateBound(&z, static_cast<uLong>(out_row) * (strip.last - strip.first)) + 64);
    z.next_out = strip.deflated.data();
    z.avail_out = static_cast<uInt>(strip.deflated.size());
    bool ok = true;
    for (std::uint32_t y = strip.first; y < strip.last && ok; ++y) {
        const std::uint8_t* cur = rgba + y * in_row;
        const std::uint8_t* prev = y > 0 ? cur - in_row : nullptr;
        filtered[0] = 2;  // Up
        std::uint8_t* o = filtered.data() + 1;
        if (channels == 4) {
            if (prev != nullptr)
                for (std::size_t i = 0; i < in_row; ++i) o[i] = static_cast<std::uint8_t>(cur[i] - prev[i]);
            else
                std::copy_n(cur, in_row, o);
        } else {
            for (std::uint32_t x = 0; x < width; ++x, o += 3) {
                const std::uint8_t* c = cur + x * 4;
                if (prev != nullptr) {
                    const std::uint8_t* p = prev + x * 4;
                    o[0] = static_cast<std::uint8_t>(c[0] - p[0]);
                    o[1] = static_cast<std::uint8_t>(c[1] - p[1]);
                    o[2] = static_cast<std::uint8_t>(c[2] - p[2]);
                } else {
                    o[0] = c[0];
                    o[1] = c[1];
                    o[2] = c[2];
                }
            }
        }
        strip.adler = adler32(strip.adler, filtered.data(), static_cast<uInt>(out_row));
        z.next_in = filtered.data();
        z.avail_in = static_cast<uInt>(out_row);
        const bool end = y + 1 == strip.last;
        int flush = end ? (final_strip ? Z_FINISH : Z_SYNC_FLUSH) : Z_NO_FLUSH;
        int rc = deflate(&z, flush);
        ok = (rc == Z_OK || rc == Z_STREAM_END) && z.avail_in == 0 && (!end || !final_strip || rc == Z_STREAM_END);
    }
    strip.raw_size = static_cast<std::uint64_t>(out_row) * (strip.last - strip.first);
    strip.deflated.resize(z.total_out);
    deflateEnd(&z);
    strip.ok = ok;
}

std::expected<void, std::string> write_png(std::FILE* f, const Pixels& rgba, std::uint32_t width,
                                           std::uint32_t height) {
    const int channels = is_opaque(rgba) ? 3 : 4;
    if (static_cast<std::uint64_t>(width) * channels + 1 > 0x7FFFFFFF)
        return std::unexpected(fmt::format("PNG: the image is too wide ({} pixels)", width));

    // About a million pixels per strip, at most one strip per processor.
    const std::uint64_t pixels = static_cast<std::uint64_t>(width) * height;
    const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
    const auto wanted = static_cast<std::uint32_t>(std::min<std::uint64_t>(cpus, pixels / 1'000'000 + 1));
    const std::uint32_t count = std::max<std::uint32_t>(1, std::min(wanted, height));
    std::vector<Strip> strips(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        strips[i].first = static_cast<std::uint32_t>(static_cast<std::uint64_t>(height) * i / count);
        strips[i].last = static_cast<std::uint32_t>(static_cast<std::uint64_t>(height) * (i + 1) / count);
    }
    {
        std::vector<std::jthread> workers;
        for (std::uint32_t i = 1; i < count; ++i)
            workers.emplace_back([&, i] { deflate_strip(strips[i], rgba.data(), width, channels, i + 1 == count); });
        deflate_strip(strips[0], rgba.data(), width, channels, count == 1);
    }

    std::vector<std::uint8_t> idat{0x78, 0x01};  // zlib header: deflate, 32 KiB window
    uLong adler = adler32(0L, Z_NULL, 0);
    for (const auto& strip : strips) {
        if (!strip.ok) return std::unexpected(std::string("PNG: compression failed"));
        idat.insert(idat.end(), strip.deflated.begin(), strip.deflated.end());
        adler = adler32_combine(adler, strip.adler, static_cast<z_off_t>(strip.raw_size));
    }
    put_be32(idat, static_cast<std::uint32_t>(adler));

    std::vector<std::uint8_t> out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<std::uint8_t> ihdr;
    put_be32(ihdr, width);
    put_be32(ihdr, height);
    ihdr.insert(ihdr.end(), {8, static_cast<std::uint8_t>(channels == 3 ? 2 : 6), 0, 0, 0});
    put_chunk(out, "IHDR", ihdr.data(), ihdr.size());
    // IDAT chunks of at most 1 GiB each.
    constexpr std::size_t kMaxChunk = std::size_t{1} << 30;
    for (std::size_t at = 0; at < idat.size(); at += kMaxChunk)
        put_chunk(out, "IDAT", idat.data() + at, std::min(kMaxChunk, idat.size() - at));
    put_chunk(out, "IEND", nullptr, 0);
    std::fwrite(out.data(), 1, out.size(), f);
    return {};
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

struct JpegJob {
    std::FILE* file;
    const std::uint8_t* rgb;
    std::uint32_t width, height;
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
    const std::size_t stride = static_cast<std::size_t>(job->width) * 3;
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(job->rgb + cinfo.next_scanline * stride);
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
    Pixels rgb = to_rgb(rgba);
    auto job = std::make_unique<JpegJob>();
    job->file = f;
    job->rgb = rgb.data();
    job->width = width;
    job->height = height;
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
    Pixels rgb = to_rgb(rgba);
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
        const std::uint8_t* src = rgb.data() + static_cast<std::size_t>(y) * width * 3;
        for (std::uint32_t x = 0; x < width; ++x) {
            row[x * 3 + 0] = src[x * 3 + 2];
            row[x * 3 + 1] = src[x * 3 + 1];
            row[x * 3 + 2] = src[x * 3 + 0];
        }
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

std::expected<void, std::string> write_tiff(const std::string& path, const Pixels& rgba, std::uint32_t width,
                                            std::uint32_t height) {
    const bool opaque = is_opaque(rgba);
    Pixels rgb;
    if (opaque) rgb = to_rgb(rgba);
    const Pixels& data = opaque ? rgb : rgba;
    const int samples = opaque ? 3 : 4;
    TIFFSetErrorHandler(tiff_error_handler);
    TIFFSetWarningHandler(nullptr);
    tiff_error_text.clear();
    errno = 0;
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (tif == nullptr) {
        if (errno != 0) return std::unexpected(io_error_text(errno));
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
        std::copy_n(data.data() + y * stride, stride, row.data());
        if (TIFFWriteScanline(tif, row.data(), y, 0) < 0) {
            TIFFClose(tif);
            return std::unexpected("TIFF: " + tiff_error_text);
        }
    }
    TIFFClose(tif);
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

}  // namespace

std::expected<void, std::string> save_image(const std::string& path, const std::vector<std::uint8_t>& rgba,
                                            std::uint32_t width, std::uint32_t height) {
    if (rgba.size() != static_cast<std::size_t>(width) * height * 4 || width == 0 || height == 0)
        return std::unexpected(fmt::format("the image has no pixels to write ({}×{})", width, height));
    auto format = format_of(path);
    if (!format) return std::unexpected(format.error());

    // Written through a temporary sibling that replaces the file only when the whole image is in it: a failed or
    // cut-short write leaves any earlier image at `path` as it was, and removes the temporary file.
    const std::string ext = std::filesystem::path(path).extension().string().substr(1);
    auto out = safe_file::AtomicFile::open(path, ext + ".tmp");
    if (!out) return std::unexpected(out.error().text);
    std::expected<void, std::string> written;
    if (*format == Format::Tiff) {
        written = write_tiff(out->temp().string(), rgba, width, height);
    } else {
        errno = 0;
        const int fd = ::dup(out->fd());
        File file(fd >= 0 ? ::fdopen(fd, "wb") : nullptr);
        if (!file) {
            if (fd >= 0) ::close(fd);
            return std::unexpected(io_error_text(errno != 0 ? errno : EIO));
        }
        switch (*format) {
        case Format::Png: written = write_png(file.get(), rgba, width, height); break;
        case Format::Jpeg: written = write_jpeg(file.get(), rgba, width, height); break;
        default: written = write_bmp(file.get(), rgba, width, height); break;
        }
        auto closed = close_checked(std::move(file));
        if (written && !closed) written = closed;
    }
    if (!written) return written;
    if (auto r = out->commit(); !r) return std::unexpected(r.error().text);
    return {};
}

}  // namespace plenk::cli
