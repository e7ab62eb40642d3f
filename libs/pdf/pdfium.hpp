#pragma once
// The PDFium library, found and bound at run time.
//
// We declare the few PDFium functions we call ourselves and resolve them from the loaded library. Every call into
// PDFium, from any thread, must go through `Pdfium::call` (or hold `Pdfium::lock()` while calling), because PDFium
// is not thread-safe.

#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pdf/error.hpp"

namespace plenk {

/// PDFium's C types, spelled as its public interface spells them.
namespace fpdf {
struct Document_;
struct Page_;
struct Bitmap_;
struct TextPage_;
struct Search_;
struct PageObject_;
struct PathSegment_;
struct Bookmark_;
struct Dest_;
struct Form_;

using FPDF_DOCUMENT = Document_*;
using FPDF_PAGE = Page_*;
using FPDF_BITMAP = Bitmap_*;
using FPDF_TEXTPAGE = TextPage_*;
using FPDF_SCHHANDLE = Search_*;
using FPDF_PAGEOBJECT = PageObject_*;
using FPDF_PATHSEGMENT = PathSegment_*;
using FPDF_BOOKMARK = Bookmark_*;
using FPDF_DEST = Dest_*;
using FPDF_FORMHANDLE = Form_*;
using FPDF_BOOL = int;
using FPDF_DWORD = unsigned long;
using FPDF_WIDESTRING = const unsigned short*;
using FPDF_BYTESTRING = const char*;

struct FPDF_FILEACCESS {
    unsigned long m_FileLen;
    int (*m_GetBlock)(void* param, unsigned long position, unsigned char* buf, unsigned long size);
    void* m_Param;
};

/// FPDF_FILEWRITE: PDFium calls `WriteBlock` with successive pieces of the saved file; nonzero means written.
struct FPDF_FILEWRITE {
    int version;
    int (*WriteBlock)(FPDF_FILEWRITE* self, const void* data, unsigned long size);
};

struct FS_SIZEF {
    float width;
    float height;
};

struct FS_MATRIX {
    float a, b, c, d, e, f;
};

struct FS_RECTF {
    float left, top, right, bottom;
};

/// FPDF_FORMFILLINFO: only `version` is set by us; every callback stays null. The space after it is generous so
/// that any version of the structure fits.
struct FormFillInfo {
    int version = 1;
    void* slots[96] = {};
};

// FPDF_GetLastError
inline constexpr unsigned long ERR_SUCCESS = 0;
inline constexpr unsigned long ERR_UNKNOWN = 1;
inline constexpr unsigned long ERR_FILE = 2;
inline constexpr unsigned long ERR_FORMAT = 3;
inline constexpr unsigned long ERR_PASSWORD = 4;
inline constexpr unsigned long ERR_SECURITY = 5;
inline constexpr unsigned long ERR_PAGE = 6;

// Render flags and bitmap formats.
inline constexpr int ANNOT = 0x01;
inline constexpr int REVERSE_BYTE_ORDER = 0x10;
inline constexpr int BITMAP_BGRA = 4;

// Text search flags.
inline constexpr unsigned long MATCHCASE = 0x1;
inline constexpr unsigned long MATCHWHOLEWORD = 0x2;

// Page object types.
inline constexpr int PAGEOBJ_UNKNOWN = 0;
inline constexpr int PAGEOBJ_TEXT = 1;
inline constexpr int PAGEOBJ_PATH = 2;
inline constexpr int PAGEOBJ_IMAGE = 3;
inline constexpr int PAGEOBJ_SHADING = 4;
inline constexpr int PAGEOBJ_FORM = 5;

// Path segment types.
inline constexpr int SEGMENT_UNKNOWN = -1;
inline constexpr int SEGMENT_LINETO = 0;
inline constexpr int SEGMENT_BEZIERTO = 1;
inline constexpr int SEGMENT_MOVETO = 2;

// Form types (FPDF_GetFormType).
inline constexpr int FORMTYPE_NONE = 0;
}  // namespace fpdf

/// The text of one of PDFium's last-error codes.
std::string pdfium_error_text(unsigned long code);

/// The bound PDFium library: one per process, never unloaded.
struct Pdfium {
    void* handle = nullptr;

#define PLENK_PDFIUM_FUNCTIONS(X)                                                                                      \
    X(void, FPDF_InitLibrary, ())                                                                                      \
    X(unsigned long, FPDF_GetLastError, ())                                                                            \
    X(fpdf::FPDF_DOCUMENT, FPDF_LoadCustomDocument, (fpdf::FPDF_FILEACCESS*, fpdf::FPDF_BYTESTRING))                   \
    X(void, FPDF_CloseDocument, (fpdf::FPDF_DOCUMENT))                                                                 \
    X(int, FPDF_GetPageCount, (fpdf::FPDF_DOCUMENT))                                                                   \
    X(fpdf::FPDF_PAGE, FPDF_LoadPage, (fpdf::FPDF_DOCUMENT, int))                                                      \
    X(void, FPDF_ClosePage, (fpdf::FPDF_PAGE))                                                                         \
    X(float, FPDF_GetPageWidthF, (fpdf::FPDF_PAGE))                                                                    \
    X(float, FPDF_GetPageHeightF, (fpdf::FPDF_PAGE))                                                                   \
    X(fpdf::FPDF_BOOL, FPDF_GetPageSizeByIndexF, (fpdf::FPDF_DOCUMENT, int, fpdf::FS_SIZEF*))                         \
    X(unsigned long, FPDF_GetPageLabel, (fpdf::FPDF_DOCUMENT, int, void*, unsigned long))                              \
    X(fpdf::FPDF_BOOL, FPDF_PageToDevice,                                                                              \
      (fpdf::FPDF_PAGE, int, int, int, int, int, double, double, int*, int*))                                          \
    X(fpdf::FPDF_BITMAP, FPDFBitmap_CreateEx, (int, int, int, void*, int))                                             \
    X(fpdf::FPDF_BOOL, FPDFBitmap_FillRect, (fpdf::FPDF_BITMAP, int, int, int, int, fpdf::FPDF_DWORD))                \
    X(void, FPDFBitmap_Destroy, (fpdf::FPDF_BITMAP))                                                                   \
    X(void, FPDF_RenderPageBitmap, (fpdf::FPDF_BITMAP, fpdf::FPDF_PAGE, int, int, int, int, int, int))                \
    X(void, FPDF_RenderPageBitmapWithMatrix,                                                                           \
      (fpdf::FPDF_BITMAP, fpdf::FPDF_PAGE, const fpdf::FS_MATRIX*, const fpdf::FS_RECTF*, int))                        \
    X(fpdf::FPDF_BOOL, FPDF_GetPageBoundingBox, (fpdf::FPDF_PAGE, fpdf::FS_RECTF*))                                    \
    X(int, FPDFPage_GetAnnotCount, (fpdf::FPDF_PAGE))                                                                  \
    X(fpdf::FPDF_BOOL, FPDFPageObj_GetFillColor,                                                                       \
      (fpdf::FPDF_PAGEOBJECT, unsigned int*, unsigned int*, unsigned int*, unsigned int*))                             \
    X(fpdf::FPDF_BOOL, FPDFPageObj_GetStrokeColor,                                                                     \
      (fpdf::FPDF_PAGEOBJECT, unsigned int*, unsigned int*, unsigned int*, unsigned int*))                             \
    X(int, FPDF_GetFormType, (fpdf::FPDF_DOCUMENT))                                                                    \
    X(fpdf::FPDF_FORMHANDLE, FPDFDOC_InitFormFillEnvironment, (fpdf::FPDF_DOCUMENT, fpdf::FormFillInfo*))             \
    X(void, FPDFDOC_ExitFormFillEnvironment, (fpdf::FPDF_FORMHANDLE))                                                  \
    X(void, FPDF_FFLDraw,                                                                                              \
      (fpdf::FPDF_FORMHANDLE, fpdf::FPDF_BITMAP, fpdf::FPDF_PAGE, int, int, int, int, int, int))                       \
    X(fpdf::FPDF_BOOKMARK, FPDFBookmark_GetFirstChild, (fpdf::FPDF_DOCUMENT, fpdf::FPDF_BOOKMARK))                    \
    X(fpdf::FPDF_BOOKMARK, FPDFBookmark_GetNextSibling, (fpdf::FPDF_DOCUMENT, fpdf::FPDF_BOOKMARK))                   \
    X(unsigned long, FPDFBookmark_GetTitle, (fpdf::FPDF_BOOKMARK, void*, unsigned long))                               \
    X(fpdf::FPDF_DEST, FPDFBookmark_GetDest, (fpdf::FPDF_DOCUMENT, fpdf::FPDF_BOOKMARK))                              \
    X(int, FPDFDest_GetDestPageIndex, (fpdf::FPDF_DOCUMENT, fpdf::FPDF_DEST))                                          \
    X(fpdf::FPDF_TEXTPAGE, FPDFText_LoadPage, (fpdf::FPDF_PAGE))                                                       \
    X(void, FPDFText_ClosePage, (fpdf::FPDF_TEXTPAGE))                                                                 \
    X(int, FPDFText_CountChars, (fpdf::FPDF_TEXTPAGE))                                                                 \
    X(int, FPDFText_GetText, (fpdf::FPDF_TEXTPAGE, int, int, unsigned short*))                                        \
    X(int, FPDFText_GetCharIndexFromTextIndex, (fpdf::FPDF_TEXTPAGE, int))                                             \
    X(fpdf::FPDF_SCHHANDLE, FPDFText_FindStart, (fpdf::FPDF_TEXTPAGE, fpdf::FPDF_WIDESTRING, unsigned long, int))     \
    X(fpdf::FPDF_BOOL, FPDFText_FindNext, (fpdf::FPDF_SCHHANDLE))                                                      \
    X(int, FPDFText_GetSchResultIndex, (fpdf::FPDF_SCHHANDLE))                                                         \
    X(int, FPDFText_GetSchCount, (fpdf::FPDF_SCHHANDLE))                                                               \
    X(void, FPDFText_FindClose, (fpdf::FPDF_SCHHANDLE))                                                                \
    X(int, FPDFText_CountRects, (fpdf::FPDF_TEXTPAGE, int, int))                                                       \
    X(fpdf::FPDF_BOOL, FPDFText_GetRect, (fpdf::FPDF_TEXTPAGE, int, double*, double*, double*, double*))               \
    X(int, FPDFText_GetBoundedText, (fpdf::FPDF_TEXTPAGE, double, double, double, double, unsigned short*, int))      \
    X(fpdf::FPDF_BOOL, FPDFText_GetCharBox, (fpdf::FPDF_TEXTPAGE, int, double*, double*, double*, double*))           \
    X(fpdf::FPDF_BOOL, FPDFText_GetCharOrigin, (fpdf::FPDF_TEXTPAGE, int, double*, double*))                           \
    X(unsigned int, FPDFText_GetUnicode, (fpdf::FPDF_TEXTPAGE, int))                                                   \
    X(int, FPDFPage_CountObjects, (fpdf::FPDF_PAGE))                                                                   \
    X(fpdf::FPDF_PAGEOBJECT, FPDFPage_GetObject, (fpdf::FPDF_PAGE, int))                                               \
    X(int, FPDFPageObj_GetType, (fpdf::FPDF_PAGEOBJECT))                                                               \
    X(fpdf::FPDF_BOOL, FPDFPageObj_GetMatrix, (fpdf::FPDF_PAGEOBJECT, fpdf::FS_MATRIX*))                              \
    X(int, FPDFFormObj_CountObjects, (fpdf::FPDF_PAGEOBJECT))                                                          \
    X(fpdf::FPDF_PAGEOBJECT, FPDFFormObj_GetObject, (fpdf::FPDF_PAGEOBJECT, unsigned long))                           \
    X(fpdf::FPDF_BOOL, FPDFPath_GetDrawMode, (fpdf::FPDF_PAGEOBJECT, int*, fpdf::FPDF_BOOL*))                          \
    X(int, FPDFPath_CountSegments, (fpdf::FPDF_PAGEOBJECT))                                                            \
    X(fpdf::FPDF_PATHSEGMENT, FPDFPath_GetPathSegment, (fpdf::FPDF_PAGEOBJECT, int))                                   \
    X(fpdf::FPDF_BOOL, FPDFPathSegment_GetPoint, (fpdf::FPDF_PATHSEGMENT, float*, float*))                             \
    X(int, FPDFPathSegment_GetType, (fpdf::FPDF_PATHSEGMENT))                                                          \
    X(fpdf::FPDF_BOOL, FPDFPathSegment_GetClose, (fpdf::FPDF_PATHSEGMENT))                                            \
    X(fpdf::FPDF_DOCUMENT, FPDF_CreateNewDocument, ())                                                                 \
    X(fpdf::FPDF_BOOL, FPDF_ImportPagesByIndex,                                                                        \
      (fpdf::FPDF_DOCUMENT, fpdf::FPDF_DOCUMENT, const int*, unsigned long, int))                                      \
    X(fpdf::FPDF_PAGE, FPDFPage_New, (fpdf::FPDF_DOCUMENT, int, double, double))                                       \
    X(void, FPDFPage_Delete, (fpdf::FPDF_DOCUMENT, int))                                                               \
    X(fpdf::FPDF_BOOL, FPDF_MovePages, (fpdf::FPDF_DOCUMENT, const int*, unsigned long, int))                          \
    X(int, FPDFPage_GetRotation, (fpdf::FPDF_PAGE))                                                                    \
    X(void, FPDFPage_SetRotation, (fpdf::FPDF_PAGE, int))                                                              \
    X(fpdf::FPDF_BOOL, FPDF_SaveAsCopy, (fpdf::FPDF_DOCUMENT, fpdf::FPDF_FILEWRITE*, fpdf::FPDF_DWORD))

#define PLENK_PDFIUM_MEMBER(ret, name, args) ret(*name) args = nullptr;
    PLENK_PDFIUM_FUNCTIONS(PLENK_PDFIUM_MEMBER)
#undef PLENK_PDFIUM_MEMBER

    /// The process-wide lock held around every call into PDFium.
    static std::mutex& lock();

    /// Calls one PDFium function under the process-wide lock.
    template <class R, class... P, class... A>
    R call(R (*fn)(P...), A&&... args) const {
        std::lock_guard guard(lock());
        return fn(std::forward<A>(args)...);
    }

    /// Resolves a further PDFium function by name (for functions this table does not list); null when absent.
    /// Calls through the pointer must still hold `lock()`, e.g. through `call`.
    template <class Fn>
    Fn* symbol(const char* name) const {
        return reinterpret_cast<Fn*>(raw_symbol(name));
    }

    void* raw_symbol(const char* name) const;
};

/// The folders searched for the PDFium library, in search order.
std::vector<std::filesystem::path> library_dirs();

/// The process-wide PDFium instance, bound on first use; a failed binding is kept and returned again.
std::expected<const Pdfium*, PdfError> pdfium();

namespace detail {
/// The library search over the given folders, then by the bare file name through the system's own search (no
/// caching): the bound library, or the failure text.
/// Exposed for tests, which run it in a child process.
std::expected<Pdfium, std::string> bind_pdfium(const std::vector<std::filesystem::path>& dirs);
/// The platform's file name of the PDFium shared library.
const char* pdfium_file_name();
}  // namespace detail

}  // namespace plenk
