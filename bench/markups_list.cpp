// The markups list with 10,000 rows (6,000 marks, 2,500 measurements, 1,500 markups), drawn by its own
// code into a window of the GUI toolkit without a backend:
//   rebuild:        the rows made again after an edit (the core's list, lower-cased search texts)
//   filter + sort:  a frame in which the filter text or the sort column changed (the rows picked and ordered)
//   scroll:         a frame that only scrolls the table (the rows in view laid out)
// Targets: filter + sort under 2 ms per frame, scrolling frames under 8 ms (medians).
// Runs by hand: build/release/bench/bench-markups_list
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <vector>

#include <fmt/format.h>
#include <imgui.h>

#include "app/markups.hpp"
#include "core/list.hpp"
#include "headless_ui.hpp"

namespace fs = std::filesystem;
using Ms = std::chrono::duration<double, std::milli>;
using namespace plenk;

namespace {

using bench::median;

double worst(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

TakeoffData ten_thousand() {
    TakeoffData d;
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(0.01, 0.95);
    const char* words[] = {"Door", "Window", "Outlet", "Sprinkler", "Duct", "Wall", "Slab", "Ärger"};
    for (int i = 0; i < 12; ++i) {
        d.categories.push_back({.id = "c" + std::to_string(i), .name = fmt::format("{} {}", words[i % 8], i),
                                .color = "#E8531A",
                                .kind = i < 6 ? CategoryKind::Count : i < 9 ? CategoryKind::Length : CategoryKind::Area});
    }
    d.custom_fields = {{"f_1", "Spec"}, {"f_2", "Room"}};
    for (int i = 0; i < 6000; ++i) {
        Mark m{.id = new_id("m"), .category_id = "c" + std::to_string(i % 6), .page = 1u + i % 12, .x = u(rng),
               .y = u(rng), .w = 0.006, .h = 0.004};
        m.status = i % 3 ? MarkStatus::Confirmed : MarkStatus::Pending;
        m.meta.modified_at = 1'700'000'000'000 + i * 7919 % 100000;
        m.meta.author = words[i % 8];
        if (i % 4 == 0) m.note = fmt::format("check {} near grid {}", words[(i / 4) % 8], i % 40);
        if (i % 5 == 0) m.fields = FieldValues{{"f_1", fmt::format("Type {}", i % 9)}, {"f_2", fmt::format("R{}", i % 120)}};
        d.marks.push_back(m);
    }
    for (int i = 0; i < 2500; ++i) {
        const double x = u(rng), y = u(rng);
        Measurement m{.id = new_id("ms"), .page = 1u + i % 12};
        if (i % 2) {
            m.type = MeasurementType::Area;
            m.category_id = "c" + std::to_string(9 + i % 3);
            m.points = {{x, y}, {x + 0.04, y}, {x + 0.05, y + 0.03}, {x, y + 0.03}};
        } else {
            m.category_id = "c" + std::to_string(6 + i % 3);
            m.points = {{x, y}, {x + 0.05, y + 0.01}};
        }
        if (i % 3 == 0) m.label = fmt::format("Corridor {}F", i % 9);
        d.measurements.push_back(m);
    }
    for (int i = 0; i < 1500; ++i) {
        const double x = u(rng), y = u(rng);
        Annotation a{.id = new_id("an"), .page = 1u + i % 12, .kind = static_cast<AnnotationKind>(i % 12),
                     .points = {{x, y}, {x + 0.03, y + 0.02}}};
        if (i % 7 == 0) a.meta.review = "Accepted";
        d.annotations.push_back(a);
    }
    for (std::uint32_t p = 1; p <= 12; ++p) d.page_scales.push_back({p, {0.1, 0.1}, {0.5, 0.1}, 40, "ft"});
    return d;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "plenk-bench-markups";
    fs::create_directories(dir);
    auto opened = bench::open_fresh(dir / "set.pdf",
                                    std::vector<testing::PageSpec>(12, {.content = "0 G 1 w 50 50 m 500 50 l S"}));
    if (!opened) {
        std::fprintf(stderr, "bench-markups_list: %s\n", opened.error().c_str());
        return 1;
    }
    OpenDoc tab = std::move(*opened);
    {
        auto g = tab.doc->lock();
        g->data = ten_thousand();
        g->after_change();
    }

    ImGuiIO& io = bench::headless_imgui();
    theme::apply(true);
    const Palette& palette = Palette::dark_set();

    MarkupsList list;
    // One frame of the list in the bottom panel; `before` changes what the frame shows. The time of the list's
    // own call.
    auto frame = [&](const std::function<void()>& before) {
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(236, 450));
        ImGui::SetNextWindowSize(ImVec2(864, 420));
        ImGui::Begin("markups", nullptr, ImGuiWindowFlags_NoDecoration);
        before();
        const auto t0 = Clock::now();
        (void)list.ui(tab, palette);
        const double ms = Ms(Clock::now() - t0).count();
        ImGui::End();
        ImGui::Render();
        return ms;
    };

    std::vector<double> rebuild;
    for (int i = 0; i < 5; ++i) {
        tab.doc->lock()->after_change();
        rebuild.push_back(frame([] {}));
    }
    // The core's rows alone, and the first sort by each column after a rebuild (made once, then reused).
    std::vector<double> rows_only, first_sort;
    for (int i = 0; i < 5; ++i) {
        const auto t0 = Clock::now();
        {
            auto g = tab.doc->lock();
            (void)list::rows(*g);
        }
        rows_only.push_back(Ms(Clock::now() - t0).count());
        tab.doc->lock()->after_change();
        list.refresh(tab);
        for (SortColumn c : {SortColumn::Page, SortColumn::Subject, SortColumn::Type, SortColumn::Quantity,
                             SortColumn::Author, SortColumn::Date, SortColumn::Status}) {
            list.sort = c;
            const auto t1 = Clock::now();
            list.arrange(1);
            first_sort.push_back(Ms(Clock::now() - t1).count());
        }
    }
    list.sort = SortColumn::Page;
    std::vector<double> arrange, filter_frames;
    const char* filters[] = {"d", "do", "doo", "door", "corr", "ärg", "type 3", "", "r1", "check"};
    const SortColumn sorts[] = {SortColumn::Page, SortColumn::Subject, SortColumn::Type, SortColumn::Quantity,
                                SortColumn::Author, SortColumn::Date, SortColumn::Status};
    // Every sort column once first: its order is made once per rebuild and then reused.
    for (int i = 0; i < 70; ++i) {
        filter_frames.push_back(frame([&] {
            list.filter = filters[i % 10];
            list.header_clicked(sorts[(i / 3) % 7]);
        }));
        list.filter = filters[(i + 3) % 10];
        const auto t0 = Clock::now();
        list.arrange(1);
        arrange.push_back(Ms(Clock::now() - t0).count());
    }
    list.filter.clear();
    list.sort = SortColumn::Page;
    std::vector<double> scroll;
    frame([] {});
    io.MousePos = ImVec2(600, 700);
    for (int i = 0; i < 120; ++i) {
        scroll.push_back(frame([&] { io.MouseWheel = i % 40 < 20 ? -3.0f : 3.0f; }));
    }
    fmt::print("markups list of {} rows in a 420-point panel\n", list.cache->size());
    fmt::print("{:>28} {:>10} {:>10}\n", "frame", "median ms", "worst ms");
    fmt::print("{:>28} {:>10.3f} {:>10.3f}\n", "rebuild after an edit", median(rebuild), worst(rebuild));
    fmt::print("{:>28} {:>10.3f} {:>10.3f}\n", "  of which the core's rows", median(rows_only), worst(rows_only));
    fmt::print("{:>28} {:>10.3f} {:>10.3f}\n", "first sort by a column", median(first_sort), worst(first_sort));
    fmt::print("{:>28} {:>10.3f} {:>10.3f}\n", "filter + sort (arrange)", median(arrange), worst(arrange));
    fmt::print("{:>28} {:>10.3f} {:>10.3f}\n", "frame, filter/sort changed", median(filter_frames), worst(filter_frames));
    fmt::print("{:>28} {:>10.3f} {:>10.3f}\n", "frame, scrolling", median(scroll), worst(scroll));
    ImGui::DestroyContext();
    return 0;
}
