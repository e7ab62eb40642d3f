// libtiff, loaded when a page image is first written as TIFF rather than when plenk starts: with the compression
// libraries it brings it takes about 2 ms and 1 MB to load, which every command would pay. The functions the TIFF
// writer calls are defined here as <tiffio.h> declares them; each passes the call on to the loaded library.
#include <tiffio.h>

#include <cstdarg>

#include "core/lazy_library.hpp"

#include "tiff_library.hpp"

namespace {
constinit plenk::LazyLibrary kTiff("libtiff.so.6");
}  // namespace

std::expected<void, std::string> plenk::cli::tiff_library() { return kTiff.load(); }

#define TIFFLIB(ret, name, params, args) PLENK_LAZY_FUNCTION(kTiff, ret, name, params, args)

TIFFLIB(TIFF*, TIFFClientOpen,
        (const char* name, const char* mode, thandle_t data, TIFFReadWriteProc read, TIFFReadWriteProc write,
         TIFFSeekProc seek, TIFFCloseProc close, TIFFSizeProc size, TIFFMapFileProc map, TIFFUnmapFileProc unmap),
        (name, mode, data, read, write, seek, close, size, map, unmap))
TIFFLIB(void, TIFFClose, (TIFF * tif), (tif))
TIFFLIB(uint32_t, TIFFDefaultStripSize, (TIFF * tif, uint32_t request), (tif, request))
TIFFLIB(int, TIFFWriteScanline, (TIFF * tif, void* buf, uint32_t row, uint16_t sample), (tif, buf, row, sample))
TIFFLIB(TIFFErrorHandler, TIFFSetErrorHandler, (TIFFErrorHandler handler), (handler))
TIFFLIB(TIFFErrorHandler, TIFFSetWarningHandler, (TIFFErrorHandler handler), (handler))
TIFFLIB(int, TIFFVSetField, (TIFF * tif, uint32_t tag, va_list ap), (tif, tag, ap))

// The tag's values pass on as they came, through the library's own form that takes them as a list.
extern "C" int TIFFSetField(TIFF* tif, uint32_t tag, ...) {
    va_list ap;
    va_start(ap, tag);
    const int ok = TIFFVSetField(tif, tag, ap);
    va_end(ap);
    return ok;
}
