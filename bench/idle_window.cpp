// The idle window on a takeoff of 120,000 items (100,000 count marks, 15,000 measurements and 5,000 markups over
// 20 A1 sheets, its takeoff file beside the PDF), the markups list and the Takeoff tab shown: how many frames it
// draws and how much CPU time the process uses over 30 s without input. The frames are driven as the program's
// window drives them: a frame after a wake of a background thread (and the settle frames after it), or when the
// frame asked for a repaint after a delay; otherwise the loop sleeps.
//   build/release/bench/bench-idle_window [slow-frame-ms]
// With slow-frame-ms every frame takes at least that long (a loaded machine, or a slow GPU), as the frames of the
// window do on a busy machine. Target: no frames and no CPU time once the window has settled, at any frame time.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <imgui.h>
#include <unistd.h>

#include "app/app.hpp"
#include "core/sidecar.hpp"
#include "cpu_time.hpp"
#include "headless_ui.hpp"
#include "takeoff_120k.hpp"

namespace fs = std::filesystem;
using namespace plenk;
using namespace std::chrono_literals;

namespace {

// The window's loop without a window: wakes from background threads, repaint requests and settle frames.
struct Loop {
    std::mutex m;
    std::condition_variable cv;
    bool woken = false;
    int settle = 2;
    std::optional<Clock::time_point> due;
    std::chrono::milliseconds slow{0};
    long frames = 0;

    void wake() {
        std::lock_guard lk(m);
        woken = true;
        cv.notify_all();
    }

    // Runs the loop until `until`; one frame is `era.frame` between the toolkit's NewFrame and Render.
    void run(VavivirEra& era, Clock::time_point until) {
        while (Clock::now() < until) {
            bool input = false;
            {
                std::unique_lock lk(m);
                if (settle == 0) {
                    const Clock::time_point wait_to = due ? std::min(*due, until) : until;
                    cv.wait_until(lk, wait_to, [&] { return woken; });
                }
                input = std::exchange(woken, false);
            }
            const bool timer = due && Clock::now() >= *due;
            if (input) settle = 2;
            if (!input && !timer && settle == 0) continue;
            if (!input && settle > 0) --settle;
            const auto start = Clock::now();
            FrameIO fio;
            ImGui::NewFrame();
            era.frame(fio);
            ImGui::Render();
            ++frames;
            if (slow.count() > 0) std::this_thread::sleep_until(start + slow);
            due = fio.repaint_after ? std::optional(Clock::now() + *fio.repaint_after) : std::nullopt;
            if (fio.settling) settle = std::max(settle, 1);
            if (theme::grow_fonts(*ImGui::GetIO().Fonts)) settle = std::max(settle, 1);
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    setenv("PLENK_NO_UPDATE_CHECK", "1", 1);
    Loop loop;
    if (argc > 1) loop.slow = std::chrono::milliseconds(std::atoi(argv[1]));
    const fs::path dir = fs::temp_directory_path() / fmt::format("plenk-bench-idle-{}", ::getpid());
    fs::create_directories(dir / "data");
    const fs::path pdf = dir / "set.pdf";
    {
        testing::PdfBuilder b;
        for (std::uint32_t p = 0; p < bench::kPages; ++p) {
            b.page({.width = 1684, .height = 2384, .content = "0 G 1 w 50 50 m 1600 50 l S"});
        }
        b.write(pdf);
    }
    if (!sidecar::save(pdf, bench::takeoff_120k())) {
        std::fprintf(stderr, "bench-idle_window: the takeoff could not be written\n");
        return 1;
    }
    bench::headless_imgui();
    int status = 0;
    {
        Settings s = Settings::load(SettingsHome{dir / "data", nullptr});
        s.markups_list = true;
        Services services;
        services.wake = [&loop] { loop.wake(); };
        VavivirEra era(std::move(s), std::move(services));
        era.open(pdf);
        era.right_tab = 0;  // Takeoff
        // Opening, the first rows of the list and the quantities: until the drawing is open and 5 s pass without a
        // frame (at most a minute).
        const auto give_up = Clock::now() + 60s;
        for (;;) {
            const long before = loop.frames;
            loop.run(era, Clock::now() + 5s);
            const OpenDoc* tab = era.active_doc();
            if (tab && tab->opened && loop.frames == before) break;
            if (Clock::now() > give_up) {
                std::fprintf(stderr, "bench-idle_window: the window did not settle within a minute (%ld frames)\n",
                             loop.frames);
                break;
            }
        }
        const long frames0 = loop.frames;
        const double cpu0 = bench::cpu_ms();
        loop.run(era, Clock::now() + 30s);
        const double cpu = bench::cpu_ms() - cpu0;
        std::printf("idle 30 s at 120,000 items%s: %ld frames, %.0f ms CPU (%.2f%% of one core)\n",
                    loop.slow.count() ? fmt::format(", frames of at least {} ms", loop.slow.count()).c_str() : "",
                    loop.frames - frames0, cpu, cpu / 300.0);
        if (!era.active_doc() || !era.active_doc()->opened) status = 1;
        era.on_exit(std::chrono::milliseconds(5000));
    }
    ImGui::DestroyContext();
    fs::remove_all(dir);
    return status;
}
