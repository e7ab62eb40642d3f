// The page tree, page-label tree and page content of a drawing as our own reader sees them, without PDFium:
// checked before PDFium is asked for anything a hostile file could turn into a crash or a memory blow-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pdf/cos.hpp"
#include "pdf/error.hpp"

namespace plenk::crypt {
class Security;
}

namespace plenk::structure {

// Decoded page content (content streams and the form XObjects they draw) beyond this is not handed to PDFium.
inline constexpr std::uint64_t kMaxPageContent = 256ull << 20;
// Number and page trees deeper than this are refused.
inline constexpr std::size_t kMaxTreeDepth = 32;

// One leaf of the page tree, in the order PDFium numbers pages.
struct PageLeaf {
    std::uint32_t num = 0;  // object number; 0 for a dictionary written inline
    std::optional<cos::Dict> dict;  // absent when the entry is no dictionary
    // A page dictionary proper: not the catalog or a page-tree node standing where a page should be.
    bool real_page = false;
};

// Walks the page tree as PDFium does (a kid without "Kids" is a page), taking at most `limit` leaves. A node met
// again on its own path ends that branch, so a looping tree cannot run forever.
std::vector<PageLeaf> page_leaves(const cos::CosFile& file, std::size_t limit);

// True when the page tree is a tree: no node is reached twice (by a loop or by two parents) and it has at most a
// million nodes. PDFium's search for the index of a page (the page of a bookmark's destination) takes time
// exponential in the depth of a tree that is not one. Absent when the catalog can't be read.
std::optional<bool> page_tree_is_tree(const cos::CosFile& file);

// True when the page tree is a tree of at most a million nodes whose every node holds its kids as references and
// gives as its /Count the number of pages below it, and which holds `page_count` pages: PDFium, which finds a page
// by the counts, then finds page i where our walk does. False when it can't be read.
bool counts_hold(const cos::CosFile& file, std::size_t page_count);

// Entries a page inherits from the nodes above it in the page tree (/Rotate, /Resources, the boxes), looked up
// with each node read once: a page tree of thousands of pages under one node is not read again for every page.
class Ancestry {
public:
    explicit Ancestry(const cos::CosFile& file) : file_(file) {}
    // The entry `key` of the page, or of the nearest node above it that has one (at most kMaxTreeDepth up), as it
    // stands there (a reference is not followed).
    std::optional<cos::Obj> find(const cos::Dict& page, std::string_view key);

private:
    const cos::CosFile& file_;
    std::unordered_map<std::uint32_t, std::shared_ptr<const cos::Dict>> nodes_;  // null: not a dictionary
};

// True when the catalog's page-label number tree can be walked safely: no node is reached twice and no branch is
// deeper than kMaxTreeDepth. A file without page labels is safe. Absent when the catalog can't be read.
std::optional<bool> labels_walkable(const cos::CosFile& file);

// True when the interactive form's field tree (the catalog's /AcroForm /Fields and their /Kids) can be loaded by
// PDFium in bounded time. PDFium loads a form by following every path of that tree down to its depth limit, so a
// tree whose kids are shared (or loop) takes it time exponential in its depth: false when those paths number more
// than a couple of hundred thousand. A file without a form is safe, and a field that can't be read has no kids to
// follow. Absent when the catalog can't be read.
std::optional<bool> fields_walkable(const cos::CosFile& file);

// The decoded size of a page's content streams and of the form XObjects its resources hold (each counted once,
// nested forms included), counted up to just past `limit`. Absent when an object on the way can't be read (the
// file needs repair to be read as PDFium reads it).
std::optional<std::uint64_t> content_size(const cos::CosFile& file, const cos::Dict& page, std::uint64_t limit);

// PDFium reads a form anew each time it is drawn, and keeps what it read each time: for each form drawn, besides the
// form's content, this much in bytes of content is counted (the form and the objects of a draw of it). A form nested in
// forms deeper than kMaxFormLevel is not read by PDFium.
inline constexpr std::uint64_t kFormDrawn = 2048;
inline constexpr int kMaxFormLevel = 40;

// The content page `page` unpacks to as PDFium reads it: its content streams, and each form it draws (by "Do", in its
// content and, nested, in the forms it draws) as often as it is drawn, each time with kFormDrawn besides; with
// `appearances`, also the normal appearances of its annotations and what they draw so (PDFium reads them when it draws
// the page). Each stream is decoded (decrypted first through the file's encryption) and read once, at most `limit`
// bytes of them; the count stops just past `limit`. A stream that can't be read counts as stored, drawing nothing.
std::uint64_t expanded_size(const cos::CosFile& file, const cos::Dict& page, std::uint64_t limit, bool appearances);

// True when everything the page's resources offer (its own, those of the forms they hold, nested) is painted in
// plain colours: no patterns, shadings, images, soft masks or Type 3 fonts. False when something on the way can't
// be read.
bool only_plain_painting(const cos::CosFile& file, const cos::Dict& page);

// The refusal of page `page` (1-based) whose content unpacks to more than kMaxPageContent.
PdfError too_much_content(std::uint32_t page);

// The resources of a page: its own, or those of the nearest page-tree node above it that has them.
std::optional<cos::Dict> page_resources(const cos::CosFile& file, const cos::Dict& page);

// Images a page draws that decode to more than this, together, are not handed to PDFium to draw: it decodes each
// image whole, into as many bytes as the image declares, whatever its data holds. A sheet of 36 x 48 inches
// scanned in colour at 400 dpi (14,400 x 19,200 pixels, 3 bytes each) is 830 MB; in grey at 600 dpi, 622 MB; in
// black and white at 1,200 dpi, 311 MB.
inline constexpr std::uint64_t kMaxPageImages = 1ull << 30;

// The decoded size of the images page `page` draws (width x height x colour components x bits per component),
// each image object counted once: image XObjects with their soft masks and masks, and inline images, drawn by its
// content, by the forms, tiling patterns, Type 3 glyphs and soft masks that draws, and by its annotations'
// appearances. Counted up to just past `limit`. The content of an encrypted file is read through `security` (null
// when it can't be decrypted: then only what the resources offer is counted).
std::optional<std::uint64_t> image_size(const cos::CosFile& file, const cos::Dict& page, std::uint64_t limit,
                                        const crypt::Security* security);

// The refusal of page `page` (1-based) whose images decode to more than kMaxPageImages.
PdfError too_large_images(std::uint32_t page);

// For a page object our reader can't parse: the decoded size of every stream its bytes refer to ("N G R"), each
// reference counted, up to just past `limit`. An upper bound of what a lenient reader could take as its content.
std::uint64_t referenced_stream_size(const cos::CosFile& file, std::uint32_t num, std::uint64_t limit);

// A file as our own reader sees it, for the checks made before PDFium is asked about a page: read through its
// cross-reference, or rebuilt by scanning the bytes when that fails; the rebuilt reading also stands in wherever the
// first one can't read what PDFium (which repairs such files by the same scan) would. What it learns is kept.
struct Readings {
    struct Reading {
        cos::CosFile file;
        std::optional<std::vector<PageLeaf>> leaves;  // filled on first use
    };
    Reading primary;
    bool primary_rebuilt = false;
    std::optional<Reading> repaired;
    std::map<std::uint32_t, std::uint64_t> content_size;  // by page
    // Content as PDFium unpacks it, forms drawn again each time (`expanded_size`), without and with the
    // annotations' appearances, by page.
    std::map<std::uint32_t, std::uint64_t> expanded, expanded_drawn;
    std::map<std::uint32_t, std::uint64_t> image_size;    // by page
    // The security handler of an encrypted file, opened on first need (null when it can't be).
    std::optional<std::shared_ptr<const crypt::Security>> security;

    // The file's bytes read through their cross-reference (encrypted files too), else rebuilt.
    static Readings of(std::shared_ptr<const cos::FileBytes> bytes);
    // A file already read through its cross-reference.
    static Readings of(cos::CosFile file);

    Reading& rebuilt();
    static const std::vector<PageLeaf>& leaves(Reading& r, int page_count);
    // The decoded content size of a page; absent when this reading can't tell.
    static std::optional<std::uint64_t> measure(Reading& r, int page_count, std::uint32_t page);
    // True when the page's resources offer only plain painting (see only_plain_painting).
    static bool plain(Reading& r, int page_count, std::uint32_t page);
    // For a page object that can't be parsed: every stream its bytes refer to; absent without such an object.
    static std::optional<std::uint64_t> bound(Reading& r, int page_count, std::uint32_t page);

    // `page_tree_is_tree` of the first reading, or else of the rebuilt one; false when neither can tell.
    bool page_tree_is_tree();
    // Refuses page `page` (1-based, of a document PDFium counts `page_count` pages in) when loading it would unpack
    // more than kMaxPageContent of content: PDFium unpacks a page's whole content when it loads the page, and the
    // forms it draws each time they are drawn (`expanded_size`); `to_draw`, the appearances of its annotations too.
    std::expected<void, PdfError> check_content(int page_count, std::uint32_t page, bool to_draw = false);
    // Refuses page `page` when the images it draws would decode to more than kMaxPageImages.
    std::expected<void, PdfError> check_images(int page_count, std::uint32_t page);
    // Why a document PDFium counts no pages in is not a document without pages: the file needs a password, or its
    // page tree can't be read (no catalog or page tree, or one whose pages PDFium found none of). None when the
    // page tree is read and holds no page.
    std::optional<PdfError> why_no_pages();
};

// The refusal of a file that needs a password to open.
PdfError needs_password();

}  // namespace plenk::structure
