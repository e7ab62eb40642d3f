// The flattened PDF export by page count: a generated set of 200, 1,000 and 2,000 letter pages (each with a
// little text of its own) and on every page a mark, a length, an area, a text box, a highlight and a cloud, written
// with export_flattened; wall time of each export, and the size of the drawing and of the marked-up copy.
//   bench-export_pages [page counts...]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/model.hpp"
#include "pdf/export.hpp"
#include "pdf/tests/pdf_builder.hpp"

namespace {

namespace tp = plenk::testpdf;
using Clock = std::chrono::steady_clock;

// A set of `pages` pages: catalog, page tree, and per page its dictionary and a content stream.
std::string set_of(std::uint32_t pages) {
    std::vector<tp::Object> objs;
    std::string kids;
    for (std::uint32_t i = 0; i < pages; ++i) {
        const std::uint32_t page = 10 + 2 * i, content = page + 1;
        kids += fmt::format("{} 0 R ", page);
        objs.push_back({page,
                        fmt::format("<</Type /Page/Parent 2 0 R/MediaBox [0 0 612 792]/Contents {} 0 R"
                                    "/Resources <</Font <</F1 3 0 R>>>>>>",
                                    content),
                        {}});
        objs.push_back({content, "<<>>",
                        fmt::format("BT /F1 18 Tf 72 700 Td (Sheet A-{}) Tj ET 72 72 m 540 720 l S", i + 1)});
    }
    objs.push_back({1, "<</Type /Catalog/Pages 2 0 R>>", {}});
    objs.push_back({2, fmt::format("<</Type /Pages/Kids [{}]/Count {}>>", kids, pages), {}});
    objs.push_back({3, "<</Type /Font/Subtype /Type1/BaseFont /Helvetica>>", {}});
    tp::BuildOptions options;
    options.trailer = "/Root 1 0 R";
    return tp::build(objs, options);
}

// What an estimator leaves on a sheet: a mark, a length, an area, a text box, a highlight and a cloud.
plenk::TakeoffData items_on_every_page(std::uint32_t pages) {
    plenk::TakeoffData t;
    plenk::Category door;
    door.id = "c1";
    door.name = "Door";
    door.color = "#22D3EE";
    t.categories.push_back(door);
    for (std::uint32_t p = 1; p <= pages; ++p) {
        plenk::Mark m;
        m.id = fmt::format("m{}", p);
        m.category_id = "c1";
        m.page = p;
        m.x = 0.4;
        m.y = 0.4;
        m.w = 0.02;
        m.h = 0.02;
        t.marks.push_back(m);
        for (const auto type : {plenk::MeasurementType::Length, plenk::MeasurementType::Area}) {
            plenk::Measurement ms;
            ms.id = fmt::format("ms{}-{}", p, t.measurements.size());
            ms.page = p;
            ms.type = type;
            ms.category_id = "c1";
            ms.points = {{0.1, 0.6}, {0.5, 0.6}, {0.5, 0.9}, {0.1, 0.9}};
            ms.value = 120;
            ms.unit = type == plenk::MeasurementType::Area ? "ft²" : "ft";
            t.measurements.push_back(ms);
        }
        for (const auto kind : {plenk::AnnotationKind::Text, plenk::AnnotationKind::Highlight,
                                plenk::AnnotationKind::Cloud}) {
            plenk::Annotation an;
            an.id = fmt::format("an{}-{}", p, t.annotations.size());
            an.page = p;
            an.kind = kind;
            an.points = {{0.6, 0.1}, {0.9, 0.25}};
            if (kind == plenk::AnnotationKind::Text) an.text = "Verify with the architect";
            t.annotations.push_back(an);
        }
    }
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::uint32_t> counts;
    for (int i = 1; i < argc; ++i) counts.push_back(static_cast<std::uint32_t>(std::strtoul(argv[i], nullptr, 10)));
    if (counts.empty()) counts = {200, 1000, 2000};
    plenk::testing::TempDir dir;
    std::printf("%8s %12s %14s %14s %14s\n", "pages", "export s", "ms per page", "drawing KB", "copy KB");
    for (const std::uint32_t pages : counts) {
        const auto pdf = dir.path() / fmt::format("set-{}.pdf", pages);
        tp::write_file(pdf, set_of(pages));
        const auto out = dir.path() / fmt::format("out-{}.pdf", pages);
        const auto takeoff = items_on_every_page(pages);
        const auto start = Clock::now();
        auto drawn = plenk::pdf_export::export_flattened(pdf, takeoff, out);
        const double s = std::chrono::duration<double>(Clock::now() - start).count();
        if (!drawn) {
            std::fprintf(stderr, "export of %u pages failed: %s\n", pages, drawn.error().message().c_str());
            return 1;
        }
        std::printf("%8u %12.2f %14.2f %14.1f %14.1f\n", pages, s, 1000 * s / pages,
                    static_cast<double>(std::filesystem::file_size(pdf)) / 1024,
                    static_cast<double>(std::filesystem::file_size(out)) / 1024);
    }
    return 0;
}
