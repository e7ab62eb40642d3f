// The render thread of one open drawing tab: all slow PDF work (page renders, thumbnails, sharp views, line
// segments, text search, layer hiding, re-opening after page tools, the revision compare) happens here, away
// from the UI thread.
//
// The tab talks to its thread only through `Worker`: requests (`Req`) go in over one unbounded channel and
// results (`Res`) come back over another, which the tab drains every frame. The thread serves the most
// urgent pending request first and wakes the window after every result. Two shared counters let the tab
// supersede work: a view render whose generation is no longer the newest is skipped, and a running search
// stops once a newer one was started.
//
// The thread reaches the PDF through `PdfPages`, one opening of a PDF; the program uses `Drawing` through
// `drawing_opener`, tests may script their own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "app/image.hpp"
#include "core/channel.hpp"
#include "core/disk_version.hpp"
#include "core/page_match.hpp"
#include "core/segment.hpp"
#include "pdf/error.hpp"
#include "pdf/types.hpp"

namespace plenk {

// One opening of a PDF, owned by one render thread. Pages are 1-based; regions are page fractions.
class PdfPages {
public:
    virtual ~PdfPages() = default;
    [[nodiscard]] virtual int page_count() const = 0;
    virtual std::expected<std::pair<float, float>, PdfError> page_size_pt(std::uint32_t page) const = 0;
    virtual std::expected<std::optional<std::string>, PdfError> page_label(std::uint32_t page) const = 0;
    [[nodiscard]] virtual std::vector<std::string> layer_names() const = 0;
    [[nodiscard]] virtual std::vector<outline::Bookmark> outline() const = 0;
    // With `cap`, the resolution is lowered so that the region's longer side is at most `max_edge` pixels.
    virtual std::expected<Rendered, PdfError> render(std::uint32_t page, FracRect region, bool cap,
                                                     std::uint32_t max_edge, float dpi) const = 0;
    virtual std::expected<std::vector<search::Hit>, PdfError> search_page(std::uint32_t page, std::string_view query,
                                                                          bool match_case, bool whole_words,
                                                                          std::size_t limit) const = 0;
    virtual std::expected<std::vector<Segment>, PdfError> segments(std::uint32_t page) const = 0;
    virtual std::expected<void, PdfError> set_hidden_layers(const std::set<std::string>& names) = 0;
    [[nodiscard]] virtual std::set<std::string> hidden_layers() const = 0;
    // What each page is made of (`pages::Identity`) and the prints of some pages (numbered from 1; the others
    // unknown), read off the bytes opened; none where they can't be read that way.
    [[nodiscard]] virtual std::optional<pages::Identities> identities() const { return std::nullopt; }
    [[nodiscard]] virtual std::optional<pages::Prints> prints(std::span<const std::uint32_t> /*only*/) const {
        return std::nullopt;
    }
    // The stamp of the file at `path` where it is still the very file opened, unchanged since; none otherwise.
    [[nodiscard]] virtual std::optional<sidecar::FileStamp> stamp_at(const std::filesystem::path& /*path*/) const {
        return std::nullopt;
    }
};

using PdfOpener = std::function<std::expected<std::unique_ptr<PdfPages>, PdfError>(const std::filesystem::path&)>;

// Opens PDFs with `Drawing` (PDFium).
PdfOpener drawing_opener();

// Requests to the render thread.
namespace req {
// The whole page at 300 dpi, its longer side at most `max_edge` pixels.
struct Base {
    std::uint32_t page = 1;
    std::uint32_t max_edge = 0;
};
// A region of a page rendered `width` pixels wide (the height follows from the region); skipped when
// `generation` is no longer the newest view generation.
struct View {
    std::uint32_t page = 1;
    std::uint32_t width = 0, height = 0;
    std::uint64_t generation = 0;
    FracRect region;
};
// The whole page at 30 dpi, its longer side at most `max_edge` pixels.
struct Thumb {
    std::uint32_t page = 1;
    std::uint32_t max_edge = 0;
};
// The page's straight line segments, for snapping.
struct Segments {
    std::uint32_t page = 1;
};
// Every page from `first_page` on; stops once `generation` is no longer the newest search generation.
struct Search {
    std::uint32_t first_page = 1;
    bool match_case = false;
    bool whole_words = false;
    std::uint64_t generation = 0;
    std::string query;
};
struct SetHiddenLayers {
    std::set<std::string> names;
};
// Opens the PDF again from its file (after a page tool rewrote it), keeping the hidden layers.
struct Reload {};
// The prints of these pages (numbered from 1) of the PDF as opened.
struct Prints {
    std::vector<std::uint32_t> pages;
};
// Page `page` of this drawing against page `other_page` of another revision.
struct Compare {
    std::uint32_t page = 1;
    std::uint32_t other_page = 1;
    std::uint32_t max_edge = 0;
    std::filesystem::path other_path;
};
}  // namespace req

using Req = std::variant<req::Base, req::View, req::Thumb, req::Segments, req::Search, req::SetHiddenLayers,
                         req::Reload, req::Compare, req::Prints>;

// Lower is served first: layer changes, reloads, compares and prints 0, views 1, base pages 2, segments 3, search 4,
// thumbnails 5.
int priority(const Req& r);

// The facts of a freshly opened PDF.
struct Opened {
    std::vector<std::pair<double, double>> sizes;  // points, per page; 612 x 792 where unreadable
    std::vector<std::optional<std::string>> labels;
    std::vector<std::string> layer_names;
    std::vector<outline::Bookmark> outline;
    // The file opened, where it was still at the path once it was opened, and what each of its pages is made of: read
    // as it opens, before another program could write over it.
    std::optional<sidecar::FileStamp> stamp;
    std::shared_ptr<const pages::Identities> ids;
};

// Results of the render thread.
namespace res {
struct Opened {
    std::unique_ptr<plenk::Opened> facts;
};
struct Base {
    RgbaImage image;
    std::uint32_t page = 1;
};
struct View {
    RgbaImage image;
    FracRect region;  // the part of the page the pixels cover exactly
    std::uint64_t generation = 0;
    std::uint32_t page = 1;
};
struct Thumb {
    RgbaImage image;
    std::uint32_t page = 1;
};
struct Segments {
    std::vector<Segment> segments;
    std::uint32_t page = 1;
};
struct SearchHits {
    std::vector<search::Hit> hits;  // in page order
    std::uint64_t generation = 0;
    bool done = false;
};
struct LayersApplied {};
// The prints asked for (the others unknown), of the file of `stamp` (none: no longer the one at the path).
struct Prints {
    pages::Prints prints;  // none where they could not be read
    std::optional<sidecar::FileStamp> stamp;
    std::vector<std::uint32_t> pages;  // those asked for: each is answered, read or not
};
struct Compare {
    RgbaImage overlay;
    std::uint32_t page = 1;
    float changed = 0;  // share of changed pixels, 0 to 1
};
struct Error {
    std::string message;
    // Set when a comparison of this page failed, so that the tab can stop waiting for its overlay.
    std::optional<std::uint32_t> compare_page;
    // Set when the whole-page render of this page failed: the page can't be shown, and the canvas says why.
    std::optional<std::uint32_t> base_page;
    // The PDF could not be opened at all: the render thread has ended.
    bool unopened = false;
};
}  // namespace res

using Res = std::variant<res::Opened, res::Base, res::View, res::Thumb, res::Segments, res::SearchHits,
                         res::LayersApplied, res::Compare, res::Prints, res::Error>;

// The tab's handle of its render thread. Dropping it closes the request channel and lets the thread go
// without waiting for it: a thread inside a long render ends on its own once the render returns.
class Worker {
public:
    // Starts the thread "plenk-render" on `path` with `hidden` layers; `wake` is called after every result
    // (from the render thread) so that the window draws a frame. A failure to start the thread is fatal.
    static Worker spawn(std::filesystem::path path, std::set<std::string> hidden, std::function<void()> wake,
                        PdfOpener open = drawing_opener());

    Worker(Worker&&) noexcept = default;
    Worker& operator=(Worker&&) noexcept = default;
    ~Worker();

    // Queues a request; dropped silently when the thread has ended.
    void send(Req r) const;
    // Raises the view generation and asks for a view render with the new value, which it returns.
    std::uint64_t view(std::uint32_t page, FracRect region, std::uint32_t width, std::uint32_t height) const;
    // Raises the search generation and returns the new value (a running search stops before its next page).
    std::uint64_t new_search_generation() const;
    // The next result without waiting.
    std::optional<Res> try_recv();

private:
    Worker() = default;
    Sender<Req> tx_;
    Receiver<Res> rx_;
    std::shared_ptr<std::atomic<std::uint64_t>> view_gen_;
    std::shared_ptr<std::atomic<std::uint64_t>> search_gen_;
};

namespace worker {

inline constexpr std::uint32_t kSearchHitsPerPage = 200;
inline constexpr std::size_t kSearchBatch = 40;
inline constexpr float kBaseDpi = 300;
inline constexpr float kThumbDpi = 30;

// The thread body: opens the PDF, reports `Opened` (or the error) and serves requests until the request
// channel closes.
void run(std::filesystem::path path, std::set<std::string> hidden, Receiver<Req> requests, Sender<Res> results,
         std::function<void()> wake, std::shared_ptr<std::atomic<std::uint64_t>> view_generation,
         std::shared_ptr<std::atomic<std::uint64_t>> search_generation, PdfOpener open);

// The revision overlay of two renders of the same size: red = grey of `other`, green = the darker grey, blue
// = grey of `mine`; with the share of pixels whose greys differ by more than 60.
std::pair<RgbaImage, float> compare_overlay(const RgbaImage& mine, const RgbaImage& other);

// Render threads that have not ended yet, in the whole process.
std::size_t running_threads();
// Waits at most `limit` for every render thread to end; false when some are still busy (the program then
// leaves without running its static destructors, which would pull PDFium away under them).
bool wait_for_threads(std::chrono::milliseconds limit);

}  // namespace worker

}  // namespace plenk
