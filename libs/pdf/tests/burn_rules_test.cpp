// Exact probes of how the takeoff is burned onto page images.
#include "pdf/burn.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

using namespace plenk;

namespace {

Rendered blank(std::uint32_t w, std::uint32_t h, std::uint8_t alpha = 255) {
    Rendered r;
    r.width = w;
    r.height = h;
    r.rgba.assign(std::size_t(w) * h * 4, 255);
    if (alpha != 255)
        for (std::size_t i = 3; i < r.rgba.size(); i += 4) r.rgba[i] = alpha;
    r.rect = {0, 0, 1, 1};
    return r;
}
const std::uint8_t* at(const Rendered& r, int x, int y) { return &r.rgba[(std::size_t(y) * r.width + x) * 4]; }

BurnOptions no_labels() {
    BurnOptions o;
    o.show_labels = false;
    return o;
}

}  // namespace

TEST(BurnRules, OnlyAreasAndClosedLengthsAreClosedShapes) {
    // The closing edge from the last point back to the first runs through (315, 315).
    struct Case {
        MeasurementType type;
        bool closed;
        bool want_closing_edge;
    } cases[] = {
        {MeasurementType::Length, true, true},
        {MeasurementType::Length, false, false},
        {MeasurementType::Area, false, true},
        {MeasurementType::Angle, true, false},
    };
    for (const auto& c : cases) {
        TakeoffData t;
        Measurement m;
        m.id = "ms1";
        m.page = 1;
        m.type = c.type;
        m.closed = c.closed;
        m.points = {{0.2, 0.2}, {0.5, 0.2}, {0.5, 0.5}};
        t.measurements = {m};
        auto img = blank(900, 900);
        burn::burn(img, {0, 0, 1, 1}, t, 1, no_labels());
        const bool edge = at(img, 315, 315)[0] < 200;  // the stroke, not just the light area fill
        EXPECT_EQ(edge, c.want_closing_edge) << int(c.type) << " closed " << c.closed;
    }
}

TEST(BurnRules, TextMakesEveryPixelItCoversOpaque) {
    // On a see-through image (a half-transparent red one), covered pixels blend the straight colour by coverage
    // and become opaque; the rest keep their alpha.
    auto img = blank(200, 60);
    for (std::size_t i = 0; i < img.rgba.size(); i += 4) {
        img.rgba[i + 1] = img.rgba[i + 2] = 0;
        img.rgba[i + 3] = 128;
    }
    auto r = paint::Raster::over(img.rgba.data(), img.rgba.size(), 200, 60);
    ASSERT_TRUE(r);
    r->text("HHHH", paint::rgb(0, 0, 255), 10, 40, 30);
    r->finish();
    int covered = 0, partly = 0;
    for (std::size_t i = 0; i < img.rgba.size(); i += 4) {
        const auto* p = &img.rgba[i];
        if (p[3] == 128) {
            EXPECT_EQ(p[0], 255);
            continue;
        }
        EXPECT_EQ(p[3], 255);
        ++covered;
        EXPECT_NEAR(p[0] + p[2], 255, 1);  // between the old red and the text's blue
        partly += p[0] > 10 && p[2] > 10;
    }
    EXPECT_GT(covered, 300);
    EXPECT_GT(partly, 50);  // anti-aliased edges
}

TEST(BurnRules, FillAlphasAreTruncatedOpacityFactors) {
    // Black fills on white at 900 px (u = 1): the centre pixel shows 255 - alpha.
    auto markup = [](AnnotationKind kind, std::optional<std::string> fill, double opacity) {
        Annotation an;
        an.id = "an1";
        an.page = 1;
        an.kind = kind;
        an.points = {{0.2, 0.2}, {0.8, 0.8}};
        if (kind == AnnotationKind::Polygon || kind == AnnotationKind::Cloud)
            an.points = {{0.2, 0.2}, {0.8, 0.2}, {0.8, 0.8}, {0.2, 0.8}};
        an.style.stroke = "#000000";
        an.style.fill = std::move(fill);
        an.style.opacity = opacity;
        return an;
    };
    struct Case {
        const char* what;
        Annotation an;
        int want;
    } cases[] = {
        {"rectangle fill at 0.5 x 0.85", markup(AnnotationKind::Rectangle, "#000000", 0.5), 255 - 108},
        {"highlight at 0.35 whatever the opacity", markup(AnnotationKind::Highlight, std::nullopt, 0.2), 255 - 89},
        {"polygon fill at 0.5", markup(AnnotationKind::Polygon, "#000000", 1), 255 - 127},
        {"cloud fill at 0.4", markup(AnnotationKind::Cloud, "#000000", 1), 255 - 102},
        {"ellipse fill at 0.85", markup(AnnotationKind::Ellipse, "#000000", 1), 255 - 216},
    };
    for (const auto& c : cases) {
        TakeoffData t;
        t.annotations = {c.an};
        auto img = blank(900, 900);
        burn::burn(img, {0, 0, 1, 1}, t, 1, no_labels());
        EXPECT_EQ(at(img, 450, 450)[0], c.want) << c.what;
        EXPECT_EQ(at(img, 450, 450)[3], 255) << c.what;
    }

    // A mark of a category with opacity 0.5: fill 0.16 x 0.5 (alpha 20); its badge's background at alpha 242.
    TakeoffData t;
    Category black;
    black.id = "c1";
    black.name = "Black";
    black.color = "#000000";
    black.opacity = 0.5;
    t.categories = {black};
    Mark m;
    m.id = "m1";
    m.page = 1;
    m.category_id = "c1";
    m.x = m.y = 0.2;
    m.w = m.h = 0.5;
    m.status = MarkStatus::Confirmed;
    t.marks = {m};
    auto img = blank(900, 900);
    burn::burn(img, {0, 0, 1, 1}, t, 1, {});
    EXPECT_EQ(at(img, 400, 400)[0], 255 - 20);
    // The badge (size 7) straddles the corner (180, 180); left of the number its background shows.
    EXPECT_EQ(at(img, 176, 176)[0], 255 - 242);
}

TEST(BurnRules, MarkupTextWrapsInItsBoxAndStopsBelowIt) {
    // A 540 x 54 px text box at u = 1: size 9, baselines 189.9, 201.15, ... ; the fifth (234.9) lies within 0.2 t
    // of the bottom (234) and is drawn, the sixth (246.15) is not.
    Annotation an;
    an.id = "an1";
    an.page = 1;
    an.kind = AnnotationKind::Text;
    an.points = {{0.2, 0.2}, {0.8, 0.26}};
    an.style.width = 0;  // no outline
    std::string words;
    for (int i = 0; i < 200; ++i) words += "word ";
    an.text = words;
    TakeoffData t;
    t.annotations = {an};
    auto img = blank(900, 900);
    burn::burn(img, {0, 0, 1, 1}, t, 1, no_labels());
    auto dark_in_rows = [&](int y0, int y1, int x0 = 0, int x1 = 900) {
        int n = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) n += at(img, x, y)[0] < 128;
        return n;
    };
    for (double baseline : {189.9, 201.15, 212.4, 223.65, 234.9})
        EXPECT_GT(dark_in_rows(int(baseline) - 5, int(baseline)), 50) << baseline;
    EXPECT_EQ(dark_in_rows(237, 260), 0);
    // Lines start 0.3 t into the box and stay within its width.
    EXPECT_EQ(dark_in_rows(180, 240, 0, 182), 0);
    EXPECT_EQ(dark_in_rows(180, 240, 721, 900), 0);
}
