#include "plenk_build_paths.hpp"
#include "pdf/burn.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "pdf/lib.hpp"
#include "test_util.hpp"

using namespace plenk;

namespace {

Rendered blank(std::uint32_t w, std::uint32_t h) {
    Rendered r;
    r.width = w;
    r.height = h;
    r.rgba.assign(std::size_t(w) * h * 4, 255);
    r.rect = {0, 0, 1, 1};
    return r;
}

const std::uint8_t* at(const Rendered& r, int x, int y) { return &r.rgba[(std::size_t(y) * r.width + x) * 4]; }
bool is_white(const Rendered& r, int x, int y) {
    const auto* p = at(r, x, y);
    return p[0] > 250 && p[1] > 250 && p[2] > 250;
}
int changed_pixels(const Rendered& r) {
    int n = 0;
    for (std::size_t i = 0; i < r.rgba.size(); i += 4) n += r.rgba[i] != 255 || r.rgba[i + 1] != 255 || r.rgba[i + 2] != 255;
    return n;
}

Mark mark(const std::string& id, double x, double y, MarkStatus status) {
    Mark m;
    m.id = id;
    m.page = 1;
    m.x = x;
    m.y = y;
    m.w = 0.2;
    m.h = 0.2;
    m.status = status;
    return m;
}

// How much lighter than the edge's darkest pixel the pixels along the top edge of a mark box are, summed: zero
// for a solid edge, large for a dashed one.
int lightness_along_top_edge(const Rendered& r, double x0, double y0) {
    const int y = static_cast<int>(std::lround(y0 * r.height));
    const int from = static_cast<int>(x0 * r.width) + 10, to = static_cast<int>((x0 + 0.2) * r.width) - 10;
    int darkest = 255;
    for (int x = from; x < to; ++x) darkest = std::min<int>(darkest, at(r, x, y)[0]);
    int sum = 0;
    for (int x = from; x < to; ++x) sum += at(r, x, y)[0] - darkest;
    return sum;
}

BurnOptions no_labels() {
    BurnOptions o;
    o.show_labels = false;
    return o;
}

}  // namespace

TEST(Burn, PendingMarksAreDashedAndConfirmedOnesSolid) {
    TakeoffData t;
    t.marks = {mark("m1", 0.1, 0.1, MarkStatus::Pending), mark("m2", 0.5, 0.5, MarkStatus::Confirmed)};
    auto img = blank(900, 900);
    burn::burn(img, {0, 0, 1, 1}, t, 1, no_labels());
    EXPECT_GT(lightness_along_top_edge(img, 0.1, 0.1), 1000);
    EXPECT_LT(lightness_along_top_edge(img, 0.5, 0.5), 50);
    // The default colour #22D3EE tints the inside lightly.
    const auto* inside = at(img, 540, 540);
    EXPECT_LT(inside[0], 240);
    EXPECT_GT(inside[2], 240);
    EXPECT_EQ(inside[3], 255);
}

TEST(Burn, FocusDimsEveryOtherItem) {
    TakeoffData t;
    t.marks = {mark("m1", 0.1, 0.1, MarkStatus::Confirmed), mark("m2", 0.5, 0.5, MarkStatus::Confirmed)};
    auto plain = blank(900, 900);
    burn::burn(plain, {0, 0, 1, 1}, t, 1, no_labels());
    auto focused = blank(900, 900);
    BurnOptions o = no_labels();
    o.focus = {"m2"};
    burn::burn(focused, {0, 0, 1, 1}, t, 1, o);
    // m1's edge is fainter, m2's edge as strong as before.
    EXPECT_GT(at(focused, 150, 90)[0], at(plain, 150, 90)[0] + 40);
    EXPECT_LE(at(focused, 540, 450)[0], at(plain, 540, 450)[0]);
}

TEST(Burn, EmptyCategorySetHidesMarksAndMeasurementsButNotMarkups) {
    TakeoffData t;
    t.marks = {mark("m1", 0.1, 0.1, MarkStatus::Confirmed)};
    Annotation an;
    an.id = "an1";
    an.page = 1;
    an.kind = AnnotationKind::Rectangle;
    an.points = {{0.6, 0.6}, {0.8, 0.8}};
    t.annotations = {an};
    auto img = blank(900, 900);
    BurnOptions o = no_labels();
    o.categories = std::set<std::string>{};
    burn::burn(img, {0, 0, 1, 1}, t, 1, o);
    EXPECT_TRUE(is_white(img, 180, 90));   // the mark's edge
    EXPECT_FALSE(is_white(img, 630, 540)); // the rectangle's edge
}

TEST(Burn, ItemsOfOtherPagesAndHiddenCategoriesStayOff) {
    TakeoffData t;
    Category hidden;
    hidden.id = "c1";
    hidden.name = "Hidden";
    hidden.color = "#FF0000";
    hidden.hidden = true;
    t.categories = {hidden};
    auto m1 = mark("m1", 0.1, 0.1, MarkStatus::Confirmed);
    m1.category_id = "c1";
    auto m2 = mark("m2", 0.5, 0.5, MarkStatus::Confirmed);
    m2.page = 2;
    t.marks = {m1, m2};
    auto img = blank(900, 900);
    burn::burn(img, {0, 0, 1, 1}, t, 1, {});
    EXPECT_EQ(changed_pixels(img), 0);
}

TEST(Burn, CalibrationLinesShowUnlessMadeFromAPreset) {
    TakeoffData t;
    t.page_scales = {{1, {0, 0}, {0.5, 0}, 10, "ft"}};  // as a preset makes it
    auto img = blank(900, 900);
    burn::burn(img, {0, 0, 1, 1}, t, 1, {});
    EXPECT_EQ(changed_pixels(img), 0);

    t.page_scales = {{1, {0.2, 0.5}, {0.8, 0.5}, 2.5, "m"}};
    burn::burn(img, {0, 0, 1, 1}, t, 1, {});
    const auto* p = at(img, 300, 450);  // on the line, in a dash
    const auto* q = at(img, 301, 450);
    EXPECT_TRUE((p[0] > 200 && p[2] < 120) || (q[0] > 200 && q[2] < 120));  // #FBBF24
}

TEST(Burn, MeasurementLabelSaysNoScaleWithoutAValue) {
    TakeoffData t;
    Measurement m;
    m.id = "ms1";
    m.page = 1;
    m.type = MeasurementType::Length;
    m.points = {{0.2, 0.5}, {0.8, 0.5}};
    t.measurements = {m};
    auto with = blank(900, 900), without = blank(900, 900);
    burn::burn(with, {0, 0, 1, 1}, t, 1, {});
    burn::burn(without, {0, 0, 1, 1}, t, 1, no_labels());
    // The badge "1 · no scale" starts above the first point.
    int badge = 0;
    for (int y = 430; y < 450; ++y)
        for (int x = 180; x < 300; ++x) badge += !is_white(with, x, y) && is_white(without, x, y);
    EXPECT_GT(badge, 200);
}

TEST(Burn, DegenerateInputsNeitherLoopNorDraw) {
    TakeoffData t;
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    Annotation cloud;
    cloud.id = "an1";
    cloud.page = 1;
    cloud.kind = AnnotationKind::Cloud;
    cloud.points = {{-1e9, -1e9}, {1e9, 1e9}};  // far off: the scallops stay bounded
    Annotation broken = cloud;
    broken.id = "an2";
    broken.points = {{nan, 0.5}, {inf, 0.5}, {0.5, 0.5}};
    t.annotations = {cloud, broken};
    t.marks = {mark("m1", nan, 0.1, MarkStatus::Confirmed)};
    for (float scale : {0.0f, -3.0f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
        auto img = blank(300, 200);
        BurnOptions o;
        o.scale = scale;
        burn::burn(img, {0, 0, 1, 1}, t, 1, o);
        EXPECT_EQ(img.rgba.size(), 300u * 200 * 4);
    }
    auto empty = blank(0, 0);
    burn::burn(empty, {0, 0, 1, 1}, t, 1, {});
    auto img = blank(10, 10);
    burn::burn(img, {0, 0, 0, 1}, t, 1, {});  // an empty region draws nothing
    EXPECT_EQ(changed_pixels(img), 0);
}

TEST(Burn, DrawsOnARealRenderAtTheItemsPlace) {
    plenk::testing::use_dev_pdfium();
    auto drawing = Drawing::open(std::filesystem::path(PLENK_FIXTURES_DIR) / "text.pdf");
    ASSERT_TRUE(drawing) << drawing.error().message();
    // A region of the page: the mark lies in it at a known place.
    const FracRect region{0.5, 0.5, 0.5, 0.5};
    auto img = drawing->render(1, region, false, 0, 100);
    ASSERT_TRUE(img) << img.error().message();
    TakeoffData t;
    Category red;
    red.id = "c1";
    red.name = "Red";
    red.color = "#FF0000";
    t.categories = {red};
    auto m = mark("m1", 0.7, 0.7, MarkStatus::Confirmed);
    m.category_id = "c1";
    t.marks = {m};
    burn::burn(*img, img->rect, t, 1, no_labels());
    const double fx = (0.8 - img->rect.x) / img->rect.w, fy = (0.8 - img->rect.y) / img->rect.h;
    const auto* centre = at(*img, int(fx * img->width), int(fy * img->height));
    EXPECT_EQ(centre[0], 255);
    EXPECT_LT(centre[1], 235);  // red tint at 16%
    const auto* corner = at(*img, 2, 2);
    EXPECT_TRUE(corner[0] == 255 && corner[1] == 255);
}

TEST(Burn, AnAreasCutoutIsAHoleInItsFill) {
    TakeoffData t;
    Measurement m;
    m.id = "ms1";
    m.page = 1;
    m.type = MeasurementType::Area;
    m.points = {{0.2, 0.2}, {0.8, 0.2}, {0.8, 0.8}, {0.2, 0.8}};
    m.cutouts = {{{0.4, 0.4}, {0.6, 0.4}, {0.6, 0.6}, {0.4, 0.6}}};
    t.measurements = {m};
    auto img = blank(900, 900);
    burn::burn(img, {0, 0, 1, 1}, t, 1, no_labels());
    EXPECT_FALSE(is_white(img, 270, 450));  // the area's fill
    EXPECT_TRUE(is_white(img, 450, 450));   // the hole
}

namespace {

// A dense page of every kind of item: marks (pending, confirmed, tiny, sticking out of the image), lengths, closed
// lengths, angles and areas with cutouts under each hatch, every markup kind with text, calibration lines and
// viewports; a few items on another page.
TakeoffData dense_takeoff(unsigned seed) {
    std::uint64_t state = seed * 2654435761u + 1;
    auto rnd = [&] {  // 0..1
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(state >> 11) / static_cast<double>(1ull << 53);
    };
    auto pos = [&] { return -0.1 + 1.2 * rnd(); };
    TakeoffData t;
    const char* colors[] = {"#22C55E", "#F59E0B", "#3B82F6", "#EF4444", "bad", ""};
    for (int c = 0; c < 6; ++c) {
        Category cat;
        cat.id = "c" + std::to_string(c);
        cat.name = "Item " + std::to_string(c);
        cat.color = colors[c];
        if (c == 1) cat.hatch = Hatch::Diagonal;
        if (c == 2) cat.hatch = Hatch::Dots, cat.line_style = LineStyle::Dashed;
        if (c == 3) cat.hatch = Hatch::Grid, cat.opacity = 0.5;
        if (c == 4) cat.hatch = Hatch::Cross, cat.line_style = LineStyle::Dotted;
        t.categories.push_back(cat);
    }
    for (int i = 0; i < 600; ++i) {
        Mark m;
        m.id = "m" + std::to_string(i);
        m.page = i % 50 == 0 ? 2 : 1;
        m.category_id = "c" + std::to_string(i % 6);
        m.x = pos();
        m.y = pos();
        m.w = i % 7 == 0 ? 0.0001 : 0.004 + 0.02 * rnd();
        m.h = i % 7 == 0 ? 0.0001 : 0.004 + 0.02 * rnd();
        m.status = i % 3 == 0 ? MarkStatus::Pending : MarkStatus::Confirmed;
        t.marks.push_back(m);
    }
    for (int i = 0; i < 120; ++i) {
        Measurement m;
        m.id = "ms" + std::to_string(i);
        m.page = 1;
        m.category_id = "c" + std::to_string(i % 6);
        m.type = i % 3 == 0 ? MeasurementType::Area : i % 3 == 1 ? MeasurementType::Length : MeasurementType::Angle;
        m.closed = i % 4 == 1;
        const double x = pos(), y = pos(), s = 0.02 + 0.3 * rnd();
        m.points = {{x, y}, {x + s, y + 0.1 * s}, {x + 0.8 * s, y + s}, {x - 0.1 * s, y + 0.7 * s}};
        if (m.type == MeasurementType::Area && i % 2 == 0)
            m.cutouts = {{{x + 0.3 * s, y + 0.3 * s}, {x + 0.5 * s, y + 0.3 * s}, {x + 0.4 * s, y + 0.5 * s}}};
        if (i % 5 != 0) m.value = 12.5 * i, m.unit = m.type == MeasurementType::Area ? "sf" : "ft";
        t.measurements.push_back(m);
    }
    for (int i = 0; i < 48; ++i) {
        Annotation a;
        a.id = "a" + std::to_string(i);
        a.page = 1;
        a.kind = static_cast<AnnotationKind>(i % 12);
        const double x = pos(), y = pos(), s = 0.03 + 0.2 * rnd();
        a.points = {{x, y}, {x + s, y + 0.6 * s}, {x + 1.3 * s, y - 0.2 * s}};
        a.text = "Note " + std::to_string(i) + " with a few words that wrap in their box";
        if (i % 4 == 0) a.style.fill = "#FDE047";
        a.style.width = 1 + i % 4;
        a.style.font_size = 8 + i % 9;
        if (i % 5 == 0) a.style.line_style = LineStyle::Dashed;
        t.annotations.push_back(a);
    }
    t.page_scales = {PageScale{1, {0.1, 0.45}, {0.6, 0.45}, 20, "ft"}};
    Viewport v;
    v.id = "vp1";
    v.page = 1;
    v.name = "Plan A";
    v.x = 0.05, v.y = 0.55, v.w = 0.5, v.h = 0.4;
    t.viewports = {v};
    return t;
}

}  // namespace

// Burning in bands on several threads gives exactly the pixels of one pass over the whole image, whatever the
// number of bands, the image size, the region, the size multiplier and the bold set; see-through images too; and so
// does burning onto a copy (each band copying its rows), also where nothing can be drawn.
TEST(Burn, BandsGiveThePixelsOfOnePass) {
    plenk::testing::use_dev_pdfium();
    auto drawing = Drawing::open(std::filesystem::path(PLENK_FIXTURES_DIR) / "vector.pdf");
    ASSERT_TRUE(drawing) << drawing.error().message();
    auto page = drawing->render(1, {0, 0, 1, 1}, true, 1500, 400);
    ASSERT_TRUE(page) << page.error().message();

    struct Case {
        const char* name;
        Rendered image;
        FracRect region;
        float scale;
        bool focus;
    };
    auto see_through = blank(700, 500);
    for (std::size_t i = 3; i < see_through.rgba.size(); i += 4 * 7) see_through.rgba[i] = 128;
    std::vector<Case> cases = {
        {"render", *page, page->rect, 1.0f, false},
        {"render with bold items", *page, page->rect, 1.0f, true},
        {"part of the page, large labels", blank(1300, 1100), {0.2, 0.3, 0.5, 0.45}, 2.5f, false},
        {"short and wide", blank(2000, 150), {0, 0.4, 1, 0.1}, 1.0f, false},
        {"see-through", see_through, {0, 0, 1, 1}, 1.0f, false},
    };
    for (unsigned seed : {1u}) {
        const TakeoffData t = dense_takeoff(seed);
        for (const Case& c : cases) {
            BurnOptions o;
            o.scale = c.scale;
            if (c.focus)
                for (int i = 0; i < 600; i += 9) o.focus.insert("m" + std::to_string(i));
            Rendered one = c.image;
            burn::burn_in_bands(one, c.region, t, 1, o, 1);
            EXPECT_GT(changed_pixels(one), 1000) << c.name;
            Rendered copied;
            copied.rgba.assign(17, 1);  // a buffer of another size to reuse
            burn::burn_copy(c.image, copied, c.region, t, 1, o);
            EXPECT_TRUE(copied.rgba == one.rgba && copied.width == one.width && copied.rect.y == one.rect.y)
                << c.name << ", drawn onto a copy";
            for (std::size_t bands : {3u, 0u}) {
                Rendered many = c.image;
                burn::burn_in_bands(many, c.region, t, 1, o, bands);
                std::size_t differ = 0;
                for (std::size_t i = 0; i < one.rgba.size(); ++i) differ += one.rgba[i] != many.rgba[i];
                EXPECT_EQ(differ, 0u) << c.name << ", seed " << seed << ", " << bands << " bands";
            }
        }
    }
}

// A render that arrives a band of rows at a time, burned band by band, comes out exactly as one raster over the whole
// image and as the whole image burned at once, however it is cut into bands (cuts through thick strokes, labels,
// hatches, the calibration line at row 450 and the viewport's edges); a band with a see-through pixel is refused
// and left as it is; and a takeoff with nothing on the page (a preset scale has no line to show) draws nothing.
TEST(Burn, BandByBandGivesThePixelsOfTheWholeImage) {
    plenk::testing::use_dev_pdfium();
    auto drawing = Drawing::open(std::filesystem::path(PLENK_FIXTURES_DIR) / "vector.pdf");
    ASSERT_TRUE(drawing) << drawing.error().message();
    auto page = drawing->render(1, {0, 0, 1, 1}, true, 1500, 400);
    ASSERT_TRUE(page) << page.error().message();
    const TakeoffData t = dense_takeoff(2);
    struct Case {
        const char* name;
        Rendered image;
        FracRect region;
        float scale;
        bool focus;
    };
    const std::vector<Case> cases = {
        {"render", *page, page->rect, 1.0f, false},
        {"render with bold items", *page, page->rect, 1.0f, true},
        {"part of the page, large labels", blank(1300, 1100), {0.2, 0.3, 0.5, 0.45}, 2.5f, false},
        {"short and wide", blank(2000, 150), {0, 0.4, 1, 0.1}, 1.0f, false},
    };
    for (const Case& c : cases) {
        BurnOptions o;
        o.scale = c.scale;
        if (c.focus)
            for (int i = 0; i < 600; i += 9) o.focus.insert("m" + std::to_string(i));
        Rendered one = c.image;
        burn::burn_in_bands(one, c.region, t, 1, o, 1);
        Rendered whole = c.image;
        burn::burn(whole, c.region, t, 1, o);
        EXPECT_TRUE(whole.rgba == one.rgba) << c.name;
        const burn::BandBurner burner(c.image.width, c.image.height, c.region, t, 1, o);
        EXPECT_TRUE(burner.draws()) << c.name;
        const std::size_t stride = std::size_t{c.image.width} * 4;
        for (std::uint32_t count : {1u, 2u, 3u, 7u, 11u, 17u, 20u}) {
            if (c.image.height / count < 32) continue;
            Rendered banded = c.image;
            for (std::uint32_t i = 0; i < count; ++i) {
                const std::uint32_t y = c.image.height * i / count, end = c.image.height * (i + 1) / count;
                EXPECT_TRUE(burner.draw(std::span(banded.rgba).subspan(y * stride, (end - y) * stride), y));
            }
            std::size_t differ = 0;
            for (std::size_t i = 0; i < one.rgba.size(); ++i) differ += one.rgba[i] != banded.rgba[i];
            EXPECT_EQ(differ, 0u) << c.name << ", " << count << " bands";
        }
    }

    auto see_through = blank(400, 300);
    see_through.rgba[(std::size_t(200) * 400 + 17) * 4 + 3] = 128;  // one pixel on row 200
    const burn::BandBurner burner(400, 300, {0, 0, 1, 1}, t, 1);
    Rendered banded = see_through;
    const std::size_t stride = 400 * 4;
    EXPECT_TRUE(burner.draw(std::span(banded.rgba).subspan(0, 150 * stride), 0));
    EXPECT_FALSE(burner.draw(std::span(banded.rgba).subspan(150 * stride, 150 * stride), 150));
    EXPECT_TRUE(std::equal(banded.rgba.begin() + 150 * stride, banded.rgba.end(), see_through.rgba.begin() + 150 * stride));

    TakeoffData elsewhere = t;
    for (auto& m : elsewhere.marks) m.page = 2;
    for (auto& m : elsewhere.measurements) m.page = 2;
    for (auto& a : elsewhere.annotations) a.page = 2;
    elsewhere.viewports.clear();
    elsewhere.page_scales = {PageScale{1, {0, 0}, {0.25, 0}, 18, "ft"}};  // from a preset
    const burn::BandBurner idle(400, 300, {0, 0, 1, 1}, elsewhere, 1);
    EXPECT_FALSE(idle.draws());
    Rendered untouched = blank(400, 300);
    EXPECT_TRUE(idle.draw(untouched.rgba, 0));
    EXPECT_EQ(changed_pixels(untouched), 0);
    elsewhere.viewports = t.viewports;
    EXPECT_TRUE(burn::BandBurner(400, 300, {0, 0, 1, 1}, elsewhere, 1).draws());
}

TEST(Burn, OntoACopyWhereNothingCanBeDrawnIsAPlainCopy) {
    auto page = blank(300, 200);
    for (std::size_t i = 0; i < page.rgba.size(); i += 4) page.rgba[i] = static_cast<std::uint8_t>(i % 251);
    TakeoffData t;
    t.marks = {mark("m1", 0.2, 0.2, MarkStatus::Confirmed)};
    for (const FracRect region : {FracRect{0, 0, 0, 1}, FracRect{0, 0, std::nan(""), 1}}) {
        Rendered out;
        burn::burn_copy(page, out, region, t, 1);
        EXPECT_TRUE(out.rgba == page.rgba);
        EXPECT_EQ(out.width, 300u);
    }
}

// The part of a takeoff that a burn of one page draws, burned with the numbers it comes with, gives exactly the
// pixels of the whole takeoff burned: items of every kind spread over three pages in six categories and none, with
// calibration lines and viewports on several pages, plain, with bold items, with a category filter and onto part of
// the page. Without the numbers of the earlier pages the labels of the later pages would differ.
TEST(Burn, ThePagesPartDrawsTheWholeTakeoffsPixels) {
    TakeoffData t = dense_takeoff(7);
    for (std::size_t i = 0; i < t.marks.size(); ++i) {
        t.marks[i].page = 1 + static_cast<std::uint32_t>(i * 7 % 3);
        if (i % 11 == 0) t.marks[i].category_id.reset();
    }
    for (std::size_t i = 0; i < t.measurements.size(); ++i) {
        t.measurements[i].page = 1 + static_cast<std::uint32_t>(i % 3);
        if (i % 13 == 0) t.measurements[i].category_id.reset();
    }
    for (std::size_t i = 0; i < t.annotations.size(); ++i) t.annotations[i].page = 1 + static_cast<std::uint32_t>(i % 3);
    t.page_scales.push_back(PageScale{3, {0.2, 0.15}, {0.7, 0.2}, 10, "m"});
    Viewport v = t.viewports.front();
    v.id = "vp2", v.page = 2, v.name = "Plan B";
    t.viewports.push_back(v);
    t.categories[5].hidden = true;

    struct Case {
        const char* name;
        FracRect region;
        bool focus;
        std::optional<std::set<std::string>> categories;
    };
    const std::vector<Case> cases = {
        {"whole page", {0, 0, 1, 1}, false, std::nullopt},
        {"bold items", {0, 0, 1, 1}, true, std::nullopt},
        {"two categories", {0, 0, 1, 1}, false, std::set<std::string>{"c1", "c4"}},
        {"part of the page", {0.3, 0.2, 0.4, 0.5}, true, std::nullopt},
    };
    for (std::uint32_t page : {1u, 2u, 3u, 4u}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << "page " << page << ", " << c.name);
            BurnOptions o;
            o.categories = c.categories;
            if (c.focus)
                for (int i = 0; i < 600; i += 5) o.focus.insert("m" + std::to_string(i));
            Rendered whole = blank(900, 900);
            ASSERT_TRUE(burn::burn(whole, c.region, t, page, o));

            BurnOptions part_options = o;
            const TakeoffData part = burn::page_part(t, page, part_options);
            for (const Mark& m : part.marks) EXPECT_EQ(m.page, page);
            for (const Measurement& m : part.measurements) EXPECT_EQ(m.page, page);
            for (const Annotation& a : part.annotations) EXPECT_EQ(a.page, page);
            Rendered drawn = blank(900, 900);
            ASSERT_TRUE(burn::burn(drawn, c.region, part, page, part_options));
            EXPECT_TRUE(drawn.rgba == whole.rgba);
            if (page == 4) {
                EXPECT_TRUE(part.marks.empty() && part.measurements.empty());
                EXPECT_EQ(changed_pixels(whole), 0);
            } else {
                EXPECT_GT(changed_pixels(whole), 1000);
            }

            if ((page == 2 || page == 3) && !c.focus && !c.categories) {
                Rendered unnumbered = blank(900, 900);
                ASSERT_TRUE(burn::burn(unnumbered, c.region, part, page, o));
                EXPECT_FALSE(unnumbered.rgba == whole.rgba);
            }
        }
    }
}
