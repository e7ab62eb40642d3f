// Writing rendered pages as PNG, JPEG, BMP or TIFF, chosen by the output path's extension.
#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <filesystem>
#include <memory>

#include <fmt/format.h>
#include <jpeglib.h>
#include <tiffio.h>

#include <unistd.h>

#include "core/safe_file.hpp"
#include "pdf/image.hpp"
#include "util.hpp"

namespace plenk::cli {
namespace {

using Pixels = std::vector<std::uint8_t>;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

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

std::expected<void, std::string> write_png(std::FILE* f, const Pixels& rgba, std::uint32_t width,
                                           std::uint32_t height) {
    auto png = image::encode_png(rgba, width, height, image::Alpha::DropWhenOpaque);
    if (!png) return std::unexpected(png.error());
    std::fwrite(png->data(), 1, png->size(), f);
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
    const bool opaque = image::is_opaque(rgba);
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
