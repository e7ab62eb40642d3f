// A tab opening a costly drawing (shaped to make a reader of what pages are made of, or of what they show, walk or
// decode far more than it holds) beside a takeoff: it leaves "Opening" for every shape, shows the first page where
// PDFium draws it at once and says why where its forms unpack past the bound, and shows the second page.
#include "plenk_build_paths.hpp"
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "../../pdf/tests/costly_pdfs.hpp"
#include "app/docstate.hpp"
#include "core/sidecar.hpp"
#include "headless.hpp"
#include "tab_helpers.hpp"
#include "temp_dir.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Polls the tab until `done` holds; false after `limit`, far above an honest opening of these drawings on a machine
// loaded well past its cores, far below reading them path by path.
template <class Pred>
bool pump(plenk::OpenDoc& tab, Pred done, std::chrono::seconds limit = 120s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        tab.poll();
        if (done()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

TEST(CostlyTab, LeavesOpeningAndShowsTheFirstPage) {
    namespace tp = plenk::testpdf;
    for (const auto& [kind, what, drawn] : tp::costly_kinds()) {
        SCOPED_TRACE(what);
        plenk::testing::TempDir dir;
        const fs::path pdf = dir.path() / "costly.pdf";
        tp::write_file(pdf, tp::costly_pdf(kind));
        // A mark on each page: the tab reads what those pages show.
        plenk::TakeoffData marks;
        for (std::uint32_t page : {1u, 2u}) {
            plenk::Mark m;
            m.id = "m" + std::to_string(page);
            m.page = page;
            m.w = m.h = 0.02;
            marks.marks.push_back(m);
        }
        ASSERT_TRUE(plenk::sidecar::save(pdf, marks));
        plenk::test::ManualClock clock;
        plenk::TabServices services;
        services.now = clock.fn();
        services.textures = std::make_shared<plenk::test::CountingTextures>();
        auto tab = plenk::OpenDoc::open(pdf, "Tester", services);
        ASSERT_TRUE(tab) << tab.error();
        ASSERT_TRUE(pump(*tab, [&] { return tab->opened || tab->error; })) << "still opening";
        ASSERT_TRUE(tab->opened) << *tab->error;
        // The render thread reads what the page shows before it draws it.
        tab->canvas_rect = plenk::ScreenRect{{100, 50}, {900, 650}};
        plenk::FrameIO io;
        for (const std::uint32_t page : {1u, 2u}) {
            SCOPED_TRACE(page);
            tab->update_renders(page, io);
            EXPECT_TRUE(pump(*tab, [&] { return tab->base_textures.contains(page) || tab->base_errors.contains(page); }))
                << "page not shown";
            if (drawn || page == 2) {
                EXPECT_TRUE(tab->base_textures.contains(page));
            } else {
                ASSERT_TRUE(tab->base_errors.contains(page));
                EXPECT_EQ(tab->base_errors.at(page), "page 1 has too much content to read (over 256 MB unpacked)");
            }
        }
    }
}

}  // namespace
