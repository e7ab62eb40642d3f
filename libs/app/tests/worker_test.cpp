// The render thread against PDFium on the generated drawings: the facts of an opened PDF, the order in which
// waiting requests are served, superseded views and searches, a search yielding to renders and resuming, the
// revision overlay, reloads, and a tab closed while the thread is inside PDFium.
//
// To queue requests behind a busy thread deterministically, the real drawing is wrapped in `Gated`, which
// holds chosen calls at a gate until the test opens it; everything else goes straight to PDFium.
#include "plenk_build_paths.hpp"
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "../../pdf/tests/page_builder.hpp"
#include "app/theme.hpp"
#include "app/worker.hpp"
#include "core/sidecar_sync.hpp"
#include "child.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using plenk::FracRect;
using plenk::PdfPages;
using plenk::Req;
using plenk::Res;
using plenk::Worker;
namespace req = plenk::req;
namespace res = plenk::res;

namespace {

const fs::path kFixtures = PLENK_FIXTURES_DIR;

// What the gated drawing did, in order ("render 3", "search 2", ...), and the gate itself.
struct Script {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> log;
    std::string hold;  // the call that waits at the gate ("render" or "search 2"); empty: none
    bool at_gate = false;
    bool open = false;

    void pass(const std::string& call) {
        std::unique_lock lk(m);
        log.push_back(call);
        if (hold.empty() || call.rfind(hold, 0) != 0) return;
        hold.clear();
        at_gate = true;
        cv.notify_all();
        cv.wait(lk, [&] { return open; });
    }
    void wait_at_gate() {
        std::unique_lock lk(m);
        ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return at_gate; })) << "the thread never reached the gate";
    }
    void release() {
        std::lock_guard lk(m);
        open = true;
        cv.notify_all();
    }
    std::vector<std::string> calls() {
        std::lock_guard lk(m);
        return log;
    }
};

class Gated final : public PdfPages {
public:
    Gated(std::unique_ptr<PdfPages> inner, std::shared_ptr<Script> s) : in_(std::move(inner)), s_(std::move(s)) {}
    int page_count() const override { return in_->page_count(); }
    std::expected<std::pair<float, float>, plenk::PdfError> page_size_pt(std::uint32_t p) const override {
        return in_->page_size_pt(p);
    }
    std::expected<std::optional<std::string>, plenk::PdfError> page_label(std::uint32_t p) const override {
        return in_->page_label(p);
    }
    std::vector<std::string> layer_names() const override { return in_->layer_names(); }
    std::vector<plenk::outline::Bookmark> outline() const override { return in_->outline(); }
    std::expected<plenk::Rendered, plenk::PdfError> render(std::uint32_t p, FracRect r, bool cap, std::uint32_t e,
                                                           float dpi) const override {
        s_->pass("render " + std::to_string(p));
        return in_->render(p, r, cap, e, dpi);
    }
    std::expected<std::vector<plenk::search::Hit>, plenk::PdfError> search_page(std::uint32_t p,
                                                                                std::string_view q, bool mc,
                                                                                bool ww,
                                                                                std::size_t limit) const override {
        s_->pass("search " + std::to_string(p));
        return in_->search_page(p, q, mc, ww, limit);
    }
    std::expected<std::vector<plenk::Segment>, plenk::PdfError> segments(std::uint32_t p) const override {
        return in_->segments(p);
    }
    std::expected<void, plenk::PdfError> set_hidden_layers(const std::set<std::string>& n) override {
        return in_->set_hidden_layers(n);
    }
    std::set<std::string> hidden_layers() const override { return in_->hidden_layers(); }

private:
    std::unique_ptr<PdfPages> in_;
    std::shared_ptr<Script> s_;
};

plenk::PdfOpener gated(std::shared_ptr<Script> s) {
    return [s](const fs::path& p) -> std::expected<std::unique_ptr<PdfPages>, plenk::PdfError> {
        auto d = plenk::drawing_opener()(p);
        if (!d) return std::unexpected(d.error());
        return std::make_unique<Gated>(std::move(*d), s);
    };
}

// The next result, waiting up to 30 s.
std::optional<Res> next(Worker& w) {
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
        if (auto r = w.try_recv()) return r;
        std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
}

// The next result of kind T; the prints that come with the first render of a page go by unless they are asked for.
template <class T>
T next_as(Worker& w) {
    auto r = next(w);
    while (!std::is_same_v<T, res::Prints> && r && std::holds_alternative<res::Prints>(*r)) r = next(w);
    EXPECT_TRUE(r.has_value()) << "no result in time";
    if (!r) return T{};
    EXPECT_TRUE(std::holds_alternative<T>(*r)) << "got result kind " << r->index();
    return std::holds_alternative<T>(*r) ? std::move(std::get<T>(*r)) : T{};
}

// A short human tag per result, for comparing orders.
std::string tag(const Res& r) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, res::Base>) return "base " + std::to_string(v.page);
            if constexpr (std::is_same_v<T, res::Thumb>) return "thumb " + std::to_string(v.page);
            if constexpr (std::is_same_v<T, res::View>) return "view " + std::to_string(v.generation);
            if constexpr (std::is_same_v<T, res::SearchHits>) return v.done ? "hits done" : "hits";
            if constexpr (std::is_same_v<T, res::LayersApplied>) return "layers";
            if constexpr (std::is_same_v<T, res::Segments>) return "segments " + std::to_string(v.page);
            if constexpr (std::is_same_v<T, res::Error>) return "error";
            if constexpr (std::is_same_v<T, res::Opened>) return "opened";
            return "other";
        },
        r);
}

TEST(Worker, ReportsTheFactsOfTheOpenedPdfAndWakesTheWindowAfterEachResult) {
    auto wakes = std::make_shared<std::atomic<int>>(0);
    auto w = Worker::spawn(kFixtures / "drawing-set.pdf", {}, [wakes] { ++*wakes; });
    // The window is woken right after each result is queued.
    auto woken = [&](int n) {
        for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
            if (wakes->load() >= n) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    };
    auto o = next_as<res::Opened>(w);
    EXPECT_TRUE(woken(1));
    w.send(req::Thumb{1, 50});
    next_as<res::Thumb>(w);
    EXPECT_TRUE(woken(2));
    ASSERT_TRUE(o.facts);
    const auto& f = *o.facts;
    ASSERT_EQ(f.sizes.size(), 6u);
    EXPECT_EQ(f.sizes[0], (std::pair<double, double>(612, 792)));
    EXPECT_EQ(f.sizes[1], (std::pair<double, double>(792, 612)));  // turned by its /Rotate
    EXPECT_EQ(f.sizes[2], (std::pair<double, double>(2592, 1728)));
    ASSERT_EQ(f.labels.size(), 6u);
    EXPECT_EQ(f.labels[0], "i");
    EXPECT_EQ(f.labels[2], "1");
    EXPECT_FALSE(f.layer_names.empty());
    ASSERT_FALSE(f.outline.empty());
    EXPECT_EQ(f.outline[0].title, "Cover");
}

TEST(Worker, AnUnopenablePdfIsOneErrorAndLaterRequestsDoNothing) {
    for (const char* name : {"not-a-pdf.pdf", "empty.pdf", "missing.pdf"}) {
        SCOPED_TRACE(name);
        auto w = Worker::spawn(kFixtures / name, {}, {});
        auto e = next_as<res::Error>(w);
        EXPECT_EQ(e.message.rfind("Could not open the PDF: ", 0), 0u) << e.message;
        EXPECT_GT(e.message.size(), std::string("Could not open the PDF: ").size());
        w.send(req::Base{1, 500});
        w.send(req::Thumb{1, 100});
        // The thread ends after its error: once it is gone, nothing it could have made for the requests is still
        // on its way, so an empty queue then means they did nothing. (A thread that went on serving them would
        // never end, and the wait would fail the test.)
        ASSERT_TRUE(plenk::worker::wait_for_threads(30s)) << "the render thread went on after its error";
        EXPECT_FALSE(w.try_recv().has_value());
    }
}

// A FIFO in the drawing's place is refused at once rather than waited on.
TEST(Worker, AFifoIsRefusedNotWaitedOn) {
    plenk::test::TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "f.pdf").c_str(), 0600), 0);
    auto w = Worker::spawn(dir / "f.pdf", {}, {});
    EXPECT_EQ(next_as<res::Error>(w).message,
              "Could not open the PDF: pdfium: " + (dir / "f.pdf").string() + " is not a regular file");
}

// A whole-page render that fails is reported for its page, so that the tab can say so instead of waiting for it.
TEST(Worker, AFailedPageRenderIsReportedForItsPage) {
    auto w = Worker::spawn(kFixtures / "hostile/page-self-loop.pdf", {}, {});
    auto opened = next_as<res::Opened>(w);
    ASSERT_TRUE(opened.facts);
    EXPECT_EQ(opened.facts->sizes.size(), 3u);
    w.send(req::Base{3, 500});
    w.send(req::Base{2, 500});
    auto failed = next_as<res::Error>(w);
    EXPECT_EQ(failed.base_page, std::optional<std::uint32_t>(3));
    EXPECT_FALSE(failed.compare_page);
    EXPECT_NE(failed.message.find("page 3"), std::string::npos) << failed.message;
    EXPECT_EQ(next_as<res::Base>(w).page, 2u);
}

TEST(Worker, ServesWaitingRequestsByUrgencyAndOnlyTheNewestView) {
    auto script = std::make_shared<Script>();
    script->hold = "render";
    auto w = Worker::spawn(kFixtures / "set-12.pdf", {}, {}, gated(script));
    next_as<res::Opened>(w);
    w.send(req::Thumb{1, 100});  // held at the gate while the rest queue up
    script->wait_at_gate();
    const std::uint64_t g = w.new_search_generation();
    w.send(req::Thumb{2, 100});
    w.send(req::Search{1, false, false, g, "zzzz"});
    w.send(req::Base{3, 300});
    w.send(req::Base{2, 300});
    w.send(req::Segments{4});
    std::uint64_t newest = 0;
    for (int i = 0; i < 3; ++i) newest = w.view(5, FracRect{0.25, 0.25, 0.5, 0.5}, 200, 259);
    w.send(req::SetHiddenLayers{{"Walls"}});  // the PDF has no layers: applied anyway
    script->release();

    std::vector<std::string> order;
    while (order.empty() || order.back() != "thumb 2") {
        auto r = next(w);
        ASSERT_TRUE(r.has_value()) << ::testing::PrintToString(order);
        order.push_back(tag(*r));
        if (auto* v = std::get_if<res::View>(&*r)) {
            EXPECT_EQ(v->page, 5u);
            EXPECT_EQ(v->image.width, 200);
            EXPECT_NEAR(v->region.x, 0.25, 0.01);
        }
    }
    const std::vector<std::string> want = {"thumb 1", "layers",      "view " + std::to_string(newest),
                                           "base 3",  "base 2",      "segments 4",
                                           "hits done", "thumb 2"};
    // The PDF layer may report first that there are no layers to hide.
    std::erase(order, "error");
    EXPECT_EQ(order, want);
    // Only one view was rendered.
    auto calls = script->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "render 5"), 1);
}

TEST(Worker, ASearchYieldsToAViewAfterItsPageAndResumesFromTheNext) {
    auto script = std::make_shared<Script>();
    script->hold = "search 2";
    auto w = Worker::spawn(kFixtures / "set-12.pdf", {}, {}, gated(script));
    next_as<res::Opened>(w);
    const std::uint64_t g = w.new_search_generation();
    w.send(req::Search{1, false, false, g, "door"});
    script->wait_at_gate();
    const std::uint64_t v = w.view(7, FracRect{0, 0, 1, 1}, 100, 129);
    script->release();

    std::vector<std::string> order;
    std::vector<std::uint32_t> pages;
    while (order.empty() || order.back() != "hits done") {
        auto r = next(w);
        ASSERT_TRUE(r.has_value()) << ::testing::PrintToString(order);
        order.push_back(tag(*r));
        if (auto* h = std::get_if<res::SearchHits>(&*r)) {
            EXPECT_EQ(h->generation, g);
            for (const auto& hit : h->hits) pages.push_back(hit.page);
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"hits", "view " + std::to_string(v), "hits done"}));
    EXPECT_EQ(pages, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    // Page 3 was searched after the view's render, and no page twice.
    auto calls = script->calls();
    auto at = [&](const std::string& c) { return std::find(calls.begin(), calls.end(), c) - calls.begin(); };
    EXPECT_LT(at("search 2"), at("render 7"));
    EXPECT_LT(at("render 7"), at("search 3"));
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "search 2"), 1);
}

TEST(Worker, ANewerSearchSilencesTheOlderOne) {
    auto script = std::make_shared<Script>();
    script->hold = "search 2";
    auto w = Worker::spawn(kFixtures / "set-12.pdf", {}, {}, gated(script));
    next_as<res::Opened>(w);
    const std::uint64_t first = w.new_search_generation();
    w.send(req::Search{1, false, false, first, "door"});
    script->wait_at_gate();
    const std::uint64_t second = w.new_search_generation();
    w.send(req::Search{1, false, false, second, "SHEET"});
    script->release();
    auto hits = next_as<res::SearchHits>(w);
    EXPECT_EQ(hits.generation, second);
    EXPECT_TRUE(hits.done);
    EXPECT_EQ(hits.hits.size(), 12u);
    // A thumbnail comes after everything else the thread has to do, so whatever the older search might still send
    // would come before it.
    w.send(req::Thumb{1, 50});
    auto after = next(w);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(tag(*after), "thumb 1");
}

TEST(Worker, SearchesWithoutMatchesOrBeyondTheLastPageEndAtOnce) {
    struct Case {
        const char* query;
        std::uint32_t first;
    };
    for (const Case& c : {Case{"zzzz", 1}, Case{"door", 13}, Case{"door", 400}}) {
        SCOPED_TRACE(std::string(c.query) + " from " + std::to_string(c.first));
        auto w = Worker::spawn(kFixtures / "set-12.pdf", {}, {});
        next_as<res::Opened>(w);
        const std::uint64_t g = w.new_search_generation();
        w.send(req::Search{c.first, false, false, g, c.query});
        auto hits = next_as<res::SearchHits>(w);
        EXPECT_TRUE(hits.done);
        EXPECT_TRUE(hits.hits.empty());
        EXPECT_EQ(hits.generation, g);
    }
}

// A letter page with a frame and one line, at `line_y` points from the bottom.
void write_revision(const fs::path& path, int line_y, double width = 612) {
    plenk::testing::PdfBuilder b;
    b.page({.width = width, .content = fmt::format("0 G 4 w 72 72 468 648 re S 8 w 150 {} m 450 {} l S", line_y,
                                                    line_y)});
    b.write(path);
}

plenk::Rgba at(const plenk::RgbaImage& img, double fx, double fy) {
    const int x = static_cast<int>(fx * img.width), y = static_cast<int>(fy * img.height);
    const auto* p = &img.pixels[static_cast<std::size_t>(y * img.width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

TEST(Worker, ComparesTwoRevisionsThatDifferInOneLine) {
    plenk::test::TempDir tmp;
    const fs::path a = tmp.path() / "rev-a.pdf", b = tmp.path() / "rev-b.pdf";
    write_revision(a, 600);  // line 192 pt from the top: y = 0.2424
    write_revision(b, 300);  // 492 pt from the top: y = 0.6212
    auto w = Worker::spawn(a, {}, {});
    next_as<res::Opened>(w);
    w.send(req::Compare{1, 1, 800, b});
    auto c = next_as<res::Compare>(w);
    EXPECT_EQ(c.page, 1u);
    ASSERT_EQ(c.overlay.height, 800);  // the longer side is capped
    EXPECT_EQ(c.overlay.width, 618);
    // Ink only in this drawing is red, only in the other blue, in both dark; paper stays white.
    const auto mine = at(c.overlay, 0.5, 192.0 / 792), other = at(c.overlay, 0.5, 492.0 / 792);
    EXPECT_GT(mine.r, 200);
    EXPECT_LT(mine.g, 60);
    EXPECT_LT(mine.b, 60);
    EXPECT_LT(other.r, 60);
    EXPECT_GT(other.b, 200);
    const auto frame = at(c.overlay, 72.5 / 612, 0.5);
    EXPECT_LT(frame.r, 100);
    EXPECT_LT(frame.b, 100);
    EXPECT_EQ(at(c.overlay, 0.3, 0.45), (plenk::Rgba{255, 255, 255, 255}));
    EXPECT_GT(c.changed, 0.0f);
    EXPECT_LT(c.changed, 0.02f);

    // The same revision: nothing changed, a grey overlay.
    w.send(req::Compare{1, 1, 800, a});
    auto same = next_as<res::Compare>(w);
    EXPECT_EQ(same.changed, 0.0f);
    const auto p = at(same.overlay, 0.5, 192.0 / 792);
    EXPECT_EQ(p.r, p.b);

    // A missing other file and a page it does not have are errors of that comparison.
    w.send(req::Compare{1, 1, 800, tmp.path() / "gone.pdf"});
    auto missing = next_as<res::Error>(w);
    EXPECT_EQ(missing.message.rfind("Could not open the other drawing: ", 0), 0u) << missing.message;
    EXPECT_EQ(missing.compare_page, 1u);
    w.send(req::Compare{1, 5, 800, b});
    auto no_page = next_as<res::Error>(w);
    EXPECT_EQ(no_page.compare_page, 1u);
    EXPECT_FALSE(no_page.message.empty());
}

TEST(Worker, ACompareWithAnotherPageSizeIsResampledToThisRender) {
    plenk::test::TempDir tmp;
    const fs::path a = tmp.path() / "a.pdf", b = tmp.path() / "b.pdf";
    write_revision(a, 600);
    write_revision(b, 600, 640);  // wider: rendered to this width, then squeezed to this height
    auto w = Worker::spawn(a, {}, {});
    next_as<res::Opened>(w);
    w.send(req::Compare{1, 1, 400, b});
    auto c = next_as<res::Compare>(w);
    EXPECT_EQ(c.overlay.height, 400);
    EXPECT_EQ(c.overlay.width, 309);
    EXPECT_LT(c.changed, 0.2f);
}

TEST(Worker, AReloadReadsTheFileAgainAndAFailedOneKeepsTheOldDrawing) {
    plenk::test::TempDir tmp;
    const fs::path pdf = tmp.path() / "plan.pdf";
    fs::copy_file(kFixtures / "set-12.pdf", pdf);
    auto w = Worker::spawn(pdf, {}, {});
    EXPECT_EQ(next_as<res::Opened>(w).facts->sizes.size(), 12u);

    fs::copy_file(kFixtures / "drawing-set.pdf", pdf, fs::copy_options::overwrite_existing);
    w.send(req::Reload{});
    EXPECT_EQ(next_as<res::Opened>(w).facts->sizes.size(), 6u);

    plenk::test::write_text(pdf, "not a pdf any more");
    w.send(req::Reload{});
    auto e = next_as<res::Error>(w);
    EXPECT_EQ(e.message.find("Could not open"), std::string::npos) << e.message;
    w.send(req::Base{6, 200});  // page 6 exists only in the drawing opened before
    EXPECT_EQ(next_as<res::Base>(w).page, 6u);
}

TEST(Worker, ATabClosedWhileItsThreadIsInsidePdfiumNeitherWaitsNorCrashes) {
    auto script = std::make_shared<Script>();
    script->hold = "render";
    {
        auto w = Worker::spawn(kFixtures / "drawing-set.pdf", {}, {}, gated(script));
        next_as<res::Opened>(w);
        w.send(req::Base{3, 2400});
        w.send(req::Thumb{1, 100});
        script->wait_at_gate();
        EXPECT_GE(plenk::worker::running_threads(), 1u);
    }  // the handle is dropped while the thread waits at the gate: this must not wait for it
    script->release();
    EXPECT_TRUE(plenk::worker::wait_for_threads(30s));
    EXPECT_EQ(plenk::worker::running_threads(), 0u);
}

}  // namespace

#include "app/image.hpp"

namespace {

TEST(Halvings, EveryPixelCountsAlsoAlongAnOddSideDownToOnePixel) {
    // 5 x 3 paper with a black line along the last row and another down the last column.
    plenk::RgbaImage img{5, 3, std::vector<std::uint8_t>(5 * 3 * 4, 255)};
    for (int x = 0; x < 5; ++x) std::fill_n(&img.pixels[(2 * 5 + x) * 4], 3, 0);
    for (int y = 0; y < 3; ++y) std::fill_n(&img.pixels[(y * 5 + 4) * 4], 3, 0);
    const plenk::RgbaImage half = plenk::halved(img);
    ASSERT_EQ(half.width, 2);
    ASSERT_EQ(half.height, 1);
    // Left: 2 of its 3 x 2 source pixels are ink; right: 5 of its 3 x 3.
    EXPECT_EQ(half.pixels[0], (4 * 255 + 3) / 6);
    EXPECT_EQ(half.pixels[4], (4 * 255 + 4) / 9);
    EXPECT_EQ(half.pixels[3], 255);

    const plenk::RgbaImage all = plenk::with_smaller(img);
    ASSERT_EQ(all.smaller.size(), 2u);
    EXPECT_EQ(all.smaller[1].width, 1);
    EXPECT_EQ(all.smaller[1].height, 1);
    // An even image halves exactly: 4 x 2 to 2 x 1 to 1 x 1.
    plenk::RgbaImage even{4, 2, std::vector<std::uint8_t>(4 * 2 * 4, 0)};
    for (std::size_t i = 0; i < even.pixels.size(); ++i) even.pixels[i] = static_cast<std::uint8_t>(i * 8);
    const plenk::RgbaImage e = plenk::with_smaller(even);
    ASSERT_EQ(e.smaller.size(), 2u);
    EXPECT_EQ(e.smaller[0].width, 2);
    EXPECT_EQ(e.smaller[0].pixels[0], (0 + 32 + 128 + 160 + 2) / 4);
}

TEST(Worker, BaseRendersComeWithTheirHalvingsAndThumbnailsWithout) {
    auto w = Worker::spawn(kFixtures / "drawing-set.pdf", {}, {});
    next_as<res::Opened>(w);
    w.send(req::Base{1, 600});
    const auto base = next_as<res::Base>(w);
    ASSERT_FALSE(base.image.smaller.empty());
    int wd = base.image.width, ht = base.image.height;
    for (const auto& level : base.image.smaller) {
        wd = std::max(1, wd / 2);
        ht = std::max(1, ht / 2);
        EXPECT_EQ(level.width, wd);
        EXPECT_EQ(level.height, ht);
        EXPECT_EQ(level.pixels.size(), static_cast<std::size_t>(wd) * ht * 4);
    }
    EXPECT_EQ(wd * ht, 1);
    w.send(req::Thumb{1, 50});
    EXPECT_TRUE(next_as<res::Thumb>(w).image.smaller.empty());
}

TEST(Worker, APageShownIsReadForWhatItShowsBeforeItsFirstRenderOnceAnOpening) {
    plenk::test::TempDir dir;
    const fs::path pdf = dir.path() / "set.pdf";
    fs::copy_file(kFixtures / "set-12.pdf", pdf);
    auto w = Worker::spawn(pdf, {}, {});
    const auto opened = next_as<res::Opened>(w);
    // What every page is made of is read as the drawing opens, with the stamp of the file it read.
    ASSERT_TRUE(opened.facts->ids);
    EXPECT_EQ(opened.facts->ids->size(), 12u);
    EXPECT_TRUE(std::all_of(opened.facts->ids->begin(), opened.facts->ids->end(),
                            [](const plenk::pages::Identity& id) { return id.known(); }));
    ASSERT_TRUE(opened.facts->stamp);
    EXPECT_EQ(*opened.facts->stamp, plenk::sidecar::stamp_of(pdf));
    // The first render of page 6 comes after its print, and only then; the second brings none.
    w.send(req::Base{6, 300});
    auto first = next(w);
    ASSERT_TRUE(first && std::holds_alternative<res::Prints>(*first));
    const auto& read = std::get<res::Prints>(*first);
    ASSERT_EQ(read.prints.size(), 12u);
    for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(read.prints[i].known(), i == 5) << i;
    EXPECT_EQ(read.stamp, opened.facts->stamp);
    EXPECT_EQ(next_as<res::Base>(w).page, 6u);
    w.send(req::Base{6, 300});
    auto second = next(w);
    ASSERT_TRUE(second && std::holds_alternative<res::Base>(*second));
}

}  // namespace
