#include "pdf/outline.hpp"

#include "pdf/lib.hpp"

#include <unordered_set>

namespace plenk {

namespace {

constexpr std::size_t kMaxSiblings = 100'000;
constexpr std::size_t kMaxEntries = 100'000;
constexpr std::uint32_t kMaxChildDepth = 31;

// `seen` holds every bookmark listed so far: meeting one again means the outline loops, and that chain ends.
// With `details` off, entries are counted only: no title, and no destination (whose page index costs PDFium a walk
// of the page tree). With `pages` off, destinations are not looked up (PDFium's walk of a page tree that is no
// tree may never end).
struct Walk {
    bool details = true;
    bool pages = true;
};

void walk_bookmarks(const Pdfium& api, fpdf::FPDF_DOCUMENT doc, fpdf::FPDF_BOOKMARK first, std::uint32_t depth,
                    std::vector<outline::Bookmark>& out, std::unordered_set<const void*>& seen, Walk how) {
    std::size_t taken = 0;
    for (auto* bm = first; bm; bm = api.call(api.FPDFBookmark_GetNextSibling, doc, bm)) {
        if (taken >= kMaxSiblings || out.size() > kMaxEntries) return;
        if (!seen.insert(bm).second) return;
        ++taken;
        outline::Bookmark entry;
        entry.level = depth;
        if (how.details) {
            if (auto* dest = how.pages ? api.call(api.FPDFBookmark_GetDest, doc, bm) : nullptr) {
                int index = api.call(api.FPDFDest_GetDestPageIndex, doc, dest);
                if (index >= 0) entry.page = static_cast<std::uint32_t>(index) + 1;
            }
            entry.title = detail::read_utf16([&](void* buf, unsigned long len) {
                              return api.FPDFBookmark_GetTitle(bm, buf, len);
                          }).value_or(std::string{});
        }
        out.push_back(std::move(entry));
        if (depth <= kMaxChildDepth) {
            if (auto* child = api.call(api.FPDFBookmark_GetFirstChild, doc, bm))
                walk_bookmarks(api, doc, child, depth + 1, out, seen, how);
        }
    }
}

}  // namespace

std::vector<outline::Bookmark> Drawing::outline() const {
    std::vector<outline::Bookmark> out;
    auto* doc = raw_document();
    auto* first = api_->call(api_->FPDFBookmark_GetFirstChild, doc, nullptr);
    std::unordered_set<const void*> seen;
    if (first) walk_bookmarks(*api_, doc, first, 0, out, seen, Walk{.details = true, .pages = pages_form_a_tree()});
    return out;
}

std::size_t Drawing::outline_size() const {
    std::vector<outline::Bookmark> out;
    auto* doc = raw_document();
    auto* first = api_->call(api_->FPDFBookmark_GetFirstChild, doc, nullptr);
    std::unordered_set<const void*> seen;
    if (first) walk_bookmarks(*api_, doc, first, 0, out, seen, Walk{.details = false, .pages = false});
    return out.size();
}

}  // namespace plenk
