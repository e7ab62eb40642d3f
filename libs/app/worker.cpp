/*
 * Renders and reads a PDF on a thread of its own. Worker keeps the sending end of the request
 * channel and the receiving end of the result channel; a detached thread runs a Server that owns
 * the open PDF. The Server gathers all waiting requests, serves the one with the lowest priority
 * number, sends the result and calls the wake function. Two atomic counters are shared by both
 * sides: a view or search whose generation is no longer the counter's is dropped without an
 * answer. When the Worker goes, its channel closes and the thread ends.
 */
#include "app/worker.hpp"

#include "core/sidecar_sync.hpp"
#include "pdf/fingerprint.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <set>
#include <mutex>
#include <system_error>

#include "app/background.hpp"
#include "pdf/lib.hpp"

namespace plenk {

namespace {

// Puts a Drawing behind the PdfPages interface, so the Server depends only on the interface and on
// the opener it was given. It owns the Drawing. Most calls pass straight through; identities and
// prints are worked out by the fingerprint functions.
class DrawingPages final : public PdfPages {
public:
    explicit DrawingPages(Drawing d) : d_(std::move(d)) {}
    int page_count() const override { return d_.page_count(); }
    std::expected<std::pair<float, float>, PdfError> page_size_pt(std::uint32_t page) const override {
        return d_.page_size_pt(page);
    }
    std::expected<std::optional<std::string>, PdfError> page_label(std::uint32_t page) const override {
        return d_.page_label(page);
    }
    std::vector<std::string> layer_names() const override { return d_.layer_names(); }
    std::vector<outline::Bookmark> outline() const override { return d_.outline(); }
    std::expected<Rendered, PdfError> render(std::uint32_t page, FracRect region, bool cap, std::uint32_t max_edge,
                                             float dpi) const override {
        return d_.render(page, region, cap, max_edge, dpi);
    }
    std::expected<std::vector<search::Hit>, PdfError> search_page(std::uint32_t page, std::string_view query,
                                                                  bool match_case, bool whole_words,
                                                                  std::size_t limit) const override {
        return d_.search_page(page, query, match_case, whole_words, limit);
    }
    std::expected<std::vector<Segment>, PdfError> segments(std::uint32_t page) const override {
        return d_.segments(page);
    }
    std::expected<void, PdfError> set_hidden_layers(const std::set<std::string>& names) override {
        return d_.set_hidden_layers(names);
    }
    std::set<std::string> hidden_layers() const override { return d_.hidden_layers(); }
    std::optional<pages::Identities> identities() const override { return fingerprint::identities(d_); }
    std::optional<pages::Prints> prints(std::span<const std::uint32_t> only) const override {
        return fingerprint::of(d_, only);
    }
    // Gives the file's stamp only if the file is still the one this drawing was opened from.
    std::optional<sidecar::FileStamp> stamp_at(const std::filesystem::path& path) const override {
        const sidecar::FileStamp before = sidecar::stamp_of(path);
        // The stamp is taken on both sides of the check. A file written over during the check has
        // two different stamps and gives none, so a stamp never goes with other contents.
        if (!before.exists || !d_.still_at(path) || sidecar::stamp_of(path) != before) return std::nullopt;
        return before;
    }

private:
    Drawing d_;
};

// Counts the render threads still running. Never destroyed: a thread may still end while the process exits.
background::ThreadCount& thread_count() {
    static auto* c = new background::ThreadCount;
    return *c;
}

// Moves the pixels out, so anything else needed from `r` is best read before the call.
RgbaImage to_image(Rendered&& r) {
    return RgbaImage{static_cast<int>(r.width), static_cast<int>(r.height), std::move(r.rgba)};
}

constexpr FracRect kWholePage{0, 0, 1, 1};

// One render thread's state.
class Server {
public:
    Server(std::filesystem::path path, Receiver<Req> requests, Sender<Res> results, std::function<void()> wake,
           std::shared_ptr<std::atomic<std::uint64_t>> view_gen,
           std::shared_ptr<std::atomic<std::uint64_t>> search_gen, PdfOpener open)
        : path_(std::move(path)), rx_(std::move(requests)), tx_(std::move(results)), wake_(std::move(wake)),
          view_gen_(std::move(view_gen)), search_gen_(std::move(search_gen)), open_(std::move(open)) {}

    // Opens the PDF, reports its facts, then serves requests until the tab closes. A failure to
    // open ends the thread at once.
    void run(const std::set<std::string>& hidden) {
        auto opened = open_(path_);
        if (opened) {
            // The layers are hidden before anything is rendered, and a failure here counts as a
            // failure to open.
            if (auto h = (*opened)->set_hidden_layers(hidden); !h) opened = std::unexpected(h.error());
        }
        if (!opened) {
            // The last field is true only here: after every other error the thread goes on
            // serving.
            send(res::Error{"Could not open the PDF: " + opened.error().message(), std::nullopt, std::nullopt, true});
            return;
        }
        pdf_ = std::move(*opened);
        // Sent before any request is taken, so it comes ahead of every page result.
        send(res::Opened{facts(*pdf_, path_)});

        while (true) {
            // Blocks only when nothing is pending; otherwise the work left over goes on at once.
            if (pending_.empty()) {
                auto r = rx_.recv();
                if (!r) return;  // the tab has closed
                pending_.push_back(std::move(*r));
            }
            if (!take_waiting()) return;
            // Among equal priorities min_element returns the first, so requests of the same
            // priority are served in the order they stand in the list.
            auto best = std::min_element(pending_.begin(), pending_.end(),
                                         [](const Req& a, const Req& b) { return priority(a) < priority(b); });
            // Taken out before serving: an interrupted search adds to the list, which would
            // invalidate `best`.
            Req next = std::move(*best);
            pending_.erase(best);
            if (!std::visit([this](auto& r) { return serve(r); }, next)) return;
        }
    }

private:
    // Moves every request already queued to the pending list; false once the tab has closed: nobody is left
    // to receive what the pending requests would give.
    bool take_waiting() {
        while (true) {
            Receiver<Req>::Status status;
            auto r = rx_.try_recv(&status);
            // An empty queue is the normal way out. Only a closed channel gives false, and then
            // the pending requests are dropped too.
            if (!r) return status != Receiver<Req>::Status::Disconnected;
            pending_.push_back(std::move(*r));
        }
    }

    void send(Res r) {
        (void)tx_.send(std::move(r));
        // Called after the result is queued, so whoever wakes up finds it there. An empty function
        // is allowed.
        if (wake_) wake_();
    }

    static std::unique_ptr<Opened> facts(const PdfPages& pdf, const std::filesystem::path& path) {
        auto o = std::make_unique<Opened>();
        // What the pages are made of, read first: another program may write over the file at any time.
        if (auto ids = pdf.identities()) o->ids = std::make_shared<const pages::Identities>(std::move(*ids));
        // Empty if the file on disk is no longer the one opened; the facts below still describe
        // the open PDF.
        o->stamp = pdf.stamp_at(path);
        const int n = std::max(pdf.page_count(), 0);
        // Pages count from 1 and the vectors from 0, so page p is entry p - 1. That holds only
        // because every page adds one entry to both, also when it can't be read.
        for (int i = 1; i <= n; ++i) {
            const auto p = static_cast<std::uint32_t>(i);
            auto size = pdf.page_size_pt(p);
            // A page whose size can't be read counts as 612 by 792 points, which is 8.5 by 11
            // inches.
            o->sizes.emplace_back(size ? std::pair<double, double>(size->first, size->second)
                                       : std::pair<double, double>(612, 792));
            auto label = pdf.page_label(p);
            o->labels.push_back(label ? *label : std::nullopt);
        }
        o->layer_names = pdf.layer_names();
        o->outline = pdf.outline();
        return o;
    }

    // Each returns false when the thread should end.
    bool serve(req::Base& r) {
        // The page shown is one the user may put records on: what it shows is read first, off the bytes opened,
        // so that the records follow their sheet when another program changes the pages (also in place).
        if (seen_.insert(r.page).second) {
            const std::uint32_t one[] = {r.page};
            // Sent once for each page of the PDF opened, and before the page's image.
            if (auto prints = pdf_->prints(one)) send(res::Prints{std::move(*prints), pdf_->stamp_at(path_), {r.page}});
        }
        auto img = pdf_->render(r.page, kWholePage, true, r.max_edge, worker::kBaseDpi);
        if (!img) {
            // Said in place of the page, instead of leaving it waiting for a render that never comes.
            send(res::Error{img.error().message(), std::nullopt, r.page});
            return true;
        }
        // Mostly shown smaller than rendered: the halvings the GPU draws it from are made here, off the UI thread.
        send(res::Base{with_smaller(to_image(std::move(*img))), r.page});
        return true;
    }

    bool serve(req::View& r) {
        // A newer view was asked for while this one waited, so its image would be thrown away.
        if (r.generation != view_gen_->load(std::memory_order_acquire)) return true;
        auto size = pdf_->page_size_pt(r.page);
        if (!size) return true;
        // Resolution at which the region comes out `width` pixels wide: half of a page 612 points
        // wide is 306 points, and 1224 pixels across it need 1224 / 306 * 72 = 288.
        const float dpi = static_cast<float>(r.width) / (size->first * static_cast<float>(r.region.w)) * 72.0f;
        auto img = pdf_->render(r.page, r.region, false, 0, dpi);
        if (!img) {
            send(res::Error{img.error().message(), std::nullopt});
            return true;
        }
        // Read before the image is moved out. The receiver is told the part actually rendered, not
        // the part asked for.
        const FracRect covered = img->rect;
        send(res::View{to_image(std::move(*img)), covered, r.generation, r.page});
        return true;
    }

    bool serve(req::Thumb& r) {
        // A thumbnail that can't be rendered sends no result and no error.
        if (auto img = pdf_->render(r.page, kWholePage, true, r.max_edge, worker::kThumbDpi)) {
            send(res::Thumb{to_image(std::move(*img)), r.page});
        }
        return true;
    }

    bool serve(req::Segments& r) {
        auto segs = pdf_->segments(r.page);
        // Always answered: a page whose lines can't be read gives an empty list.
        send(res::Segments{segs ? std::move(*segs) : std::vector<Segment>{}, r.page});
        return true;
    }

    // Searches page by page and sends the hits in batches. Between pages it looks at the queue,
    // and it can stop and put the rest of itself back.
    bool serve(req::Search& r) {
        const auto n = static_cast<std::uint32_t>(std::max(pdf_->page_count(), 0));
        // Nothing left to search, as in an empty PDF or when a reload between two parts of a
        // search left fewer pages. The final message is still sent, so the receiver learns that
        // the search is over.
        if (r.first_page > n) {
            send(res::SearchHits{{}, r.generation, true});
            return true;
        }
        std::vector<search::Hit> batch;
        for (std::uint32_t p = r.first_page; p <= n; ++p) {
            // Checked before every page, so a replaced search stops within one page. It sends no
            // final message.
            if (r.generation != search_gen_->load(std::memory_order_acquire)) return true;
            // A page that can't be searched adds no hits and does not end the search.
            if (auto hits = pdf_->search_page(p, r.query, r.match_case, r.whole_words, worker::kSearchHitsPerPage)) {
                batch.insert(batch.end(), std::make_move_iterator(hits->begin()),
                             std::make_move_iterator(hits->end()));
            }
            // The last page always sends, even without hits, because that message carries the end
            // mark.
            if (p == n || batch.size() >= worker::kSearchBatch) {
                send(res::SearchHits{std::exchange(batch, {}), r.generation, p == n});
            }
            // Leaves before the check below, so a finished search is never put back.
            if (p == n) break;
            if (!take_waiting()) return false;
            const bool urgent = std::any_of(pending_.begin(), pending_.end(), [](const Req& q) {
                return std::holds_alternative<req::Base>(q) || std::holds_alternative<req::View>(q) ||
                       std::holds_alternative<req::SetHiddenLayers>(q);
            });
            // Something the user is waiting to see comes first. Interrupted after page 12 of 40,
            // the search sends its hits unmarked as final and goes back into the list to start at
            // page 13.
            if (urgent) {
                // The generation is read here, before the request is moved away below.
                if (!batch.empty()) send(res::SearchHits{std::move(batch), r.generation, false});
                req::Search rest = std::move(r);
                rest.first_page = p + 1;
                pending_.push_back(std::move(rest));
                return true;
            }
        }
        return true;
    }

    bool serve(req::SetHiddenLayers& r) {
        if (auto applied = pdf_->set_hidden_layers(r.names); !applied) {
            send(res::Error{applied.error().message(), std::nullopt});
        }
        // Sent after a failure as well, so each request gets this answer.
        send(res::LayersApplied{});
        return true;
    }

    bool serve(req::Reload&) {
        // The new PDF is opened beside the old one, which is replaced only when the new one is
        // ready. After a failure the old pages go on being served.
        auto fresh = open_(path_);
        if (fresh) {
            // The layers hidden now are carried over, so a reload does not show them again.
            if (auto h = (*fresh)->set_hidden_layers(pdf_->hidden_layers()); !h) fresh = std::unexpected(h.error());
        }
        if (!fresh) {
            send(res::Error{fresh.error().message(), std::nullopt});
            return true;
        }
        pdf_ = std::move(*fresh);
        // The prints sent so far belong to the old contents. Clearing this makes each page send
        // them anew when it is next shown.
        seen_.clear();
        send(res::Opened{facts(*pdf_, path_)});
        return true;
    }

    bool serve(req::Prints& r) {
        // Answered also where they can't be read: what asked for them goes on without them.
        auto prints = pdf_->prints(r.pages);
        // Values in braces are evaluated from left to right: the stamp is taken after the prints
        // are read, and the page list is moved last.
        send(res::Prints{prints ? std::move(*prints) : pages::Prints{}, pdf_->stamp_at(path_), std::move(r.pages)});
        return true;
    }

    bool serve(req::Compare& r) {
        auto mine = pdf_->render(r.page, kWholePage, true, r.max_edge, worker::kBaseDpi);
        if (!mine) {
            send(res::Error{mine.error().message(), r.page});
            return true;
        }
        auto other_pdf = open_(r.other_path);
        if (!other_pdf) {
            send(res::Error{"Could not open the other drawing: " + other_pdf.error().message(), r.page});
            return true;
        }
        auto other_size = (*other_pdf)->page_size_pt(r.other_page);
        if (!other_size) {
            send(res::Error{other_size.error().message(), r.page});
            return true;
        }
        // Resolution that makes the other page as wide in pixels as this one: 2000 pixels over
        // 1000 points give 144.
        const float dpi = static_cast<float>(mine->width) / other_size->first * 72.0f;
        auto other = (*other_pdf)->render(r.other_page, kWholePage, false, 0, dpi);
        // Closes the other PDF as soon as its page is rendered; the comparison needs only the
        // pixels.
        other_pdf->reset();
        if (!other) {
            send(res::Error{other.error().message(), r.page});
            return true;
        }
        RgbaImage a = to_image(std::move(*mine));
        RgbaImage b = to_image(std::move(*other));
        // The overlay compares pixels by index, so both images must have the same size. Rounding
        // or another page shape can make them differ, and the other page is then stretched to fit.
        if (b.width != a.width || b.height != a.height) b = resize_linear(b, a.width, a.height);
        auto [overlay, changed] = worker::compare_overlay(a, b);
        send(res::Compare{with_smaller(std::move(overlay)), r.page, changed});
        return true;
    }

    std::filesystem::path path_;
    Receiver<Req> rx_;
    Sender<Res> tx_;
    std::function<void()> wake_;
    // Raised by the Worker and only read here.
    std::shared_ptr<std::atomic<std::uint64_t>> view_gen_;
    std::shared_ptr<std::atomic<std::uint64_t>> search_gen_;
    PdfOpener open_;
    // Set by run() before the first request is served and never null after that, since a reload
    // swaps in only a PDF that opened.
    std::unique_ptr<PdfPages> pdf_;
    // The pages of the PDF opened whose prints were read when they were first shown.
    std::set<std::uint32_t> seen_;
    // Holds requests in arrival order, except that the rest of an interrupted search goes to the
    // end.
    std::deque<Req> pending_;
};

}  // namespace

PdfOpener drawing_opener() {
    return [](const std::filesystem::path& path) -> std::expected<std::unique_ptr<PdfPages>, PdfError> {
        auto d = Drawing::open(path);
        if (!d) return std::unexpected(d.error());
        return std::make_unique<DrawingPages>(std::move(*d));
    };
}

// The lowest number is served first. The table is indexed by the position of the alternative in
// Req, so a kind added or moved there needs the same change here.
int priority(const Req& r) {
    static constexpr int by_kind[] = {2, 1, 5, 3, 4, 0, 0, 0, 0};
    return by_kind[r.index()];
}

Worker Worker::spawn(std::filesystem::path path, std::set<std::string> hidden, std::function<void()> wake,
                     PdfOpener open) {
    Worker w;
    auto [req_tx, req_rx] = make_channel<Req>();
    auto [res_tx, res_rx] = make_channel<Res>();
    w.tx_ = std::move(req_tx);
    w.rx_ = std::move(res_rx);
    w.view_gen_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    w.search_gen_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    // Counted before the thread starts, so a wait right after spawn() already sees it.
    // worker::run() takes the count back.
    thread_count().add();
    try {
        std::thread t(worker::run, std::move(path), std::move(hidden), std::move(req_rx), std::move(res_tx),
                      std::move(wake), w.view_gen_, w.search_gen_, std::move(open));
        // Nobody joins the thread: it ends when the request channel closes, and wait_for_threads()
        // is the way to wait for it.
        t.detach();
    } catch (const std::system_error&) {
        std::fputs("plenk: spawn render worker\n", stderr);
        std::abort();
    }
    return w;
}

// Does not wait for the thread. Dropping the sending end makes the thread's next receive fail,
// which ends it after the request in hand.
Worker::~Worker() = default;

// A failed send is ignored: the thread may already have ended because the PDF did not open.
void Worker::send(Req r) const { (void)tx_.send(std::move(r)); }

std::uint64_t Worker::view(std::uint32_t page, FracRect region, std::uint32_t width, std::uint32_t height) const {
    // Raised before the request is sent, so older views still queued are out of date at once.
    // fetch_add gives the old value: from 4 the new generation is 5.
    const std::uint64_t g = view_gen_->fetch_add(1) + 1;
    send(req::View{page, width, height, g, region});
    return g;
}

// Raising the counter alone stops a running search; the number returned goes into the next search
// request.
std::uint64_t Worker::new_search_generation() const { return search_gen_->fetch_add(1) + 1; }

std::optional<Res> Worker::try_recv() { return rx_.try_recv(); }

namespace worker {

void run(std::filesystem::path path, std::set<std::string> hidden, Receiver<Req> requests, Sender<Res> results,
         std::function<void()> wake, std::shared_ptr<std::atomic<std::uint64_t>> view_generation,
         std::shared_ptr<std::atomic<std::uint64_t>> search_generation, PdfOpener open) {
    pthread_setname_np(pthread_self(), "plenk-render");
    {
        // The inner block destroys the Server, and with it the PDF and both channel ends, before
        // the thread is counted as gone.
        Server s(std::move(path), std::move(requests), std::move(results), std::move(wake),
                 std::move(view_generation), std::move(search_generation), std::move(open));
        s.run(hidden);
    }
    thread_count().remove();
}

// Colours the differences of two pages and gives the share of changed pixels, from 0 to 1. Both
// images must have the same size, as `other` is indexed by the pixel count of `mine`.
std::pair<RgbaImage, float> compare_overlay(const RgbaImage& mine, const RgbaImage& other) {
    RgbaImage out{mine.width, mine.height, std::vector<std::uint8_t>(mine.pixels.size())};
    const std::size_t n = mine.pixels.size() / 4;
    std::size_t changed = 0;
    auto grey = [](const std::uint8_t* p) {
        // (3r + 6g + b) / 10 in whole numbers, since 6554 / 65536 is about a tenth. White gives
        // 2550 * 6554 >> 16 = 255.
        return static_cast<std::uint8_t>(((3u * p[0] + 6u * p[1] + p[2]) * 6554u) >> 16);
    };
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t ga = grey(&mine.pixels[i * 4]);
        const std::uint8_t gb = grey(&other.pixels[i * 4]);
        std::uint8_t* o = &out.pixels[i * 4];
        // Red comes from the other page, blue from this one and green from the darker. Black only
        // here gives (255, 0, 0), black only there (0, 0, 255), and equal pixels stay grey.
        o[0] = gb;
        o[1] = std::min(ga, gb);
        o[2] = ga;
        o[3] = 255;
        // Small differences, as from smoothed edges, don't count: 60 is still unchanged, 61 is
        // changed.
        if (std::abs(int(ga) - int(gb)) > 60) ++changed;
    }
    const float share = n ? static_cast<float>(changed) / static_cast<float>(n) : 0.0f;
    return {std::move(out), share};
}

std::size_t running_threads() { return thread_count().running(); }

bool wait_for_threads(std::chrono::milliseconds limit) { return thread_count().wait_idle(limit); }

}  // namespace worker

}  // namespace plenk
