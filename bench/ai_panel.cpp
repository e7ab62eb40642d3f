// Frames of the whole window with the AI tab open on a drawing whose chat holds 200 messages (user questions,
// markdown answers with lists, bold and code, and step groups), while a turn streams its answer from the scripted
// chat server at 50 chunks per second. Each frame is NewFrame + VavivirEra::frame + Render (the toolkit's CPU
// work, no GPU), one every 16 ms as the window would draw them while the turn runs.
// Target: under 8 ms per frame (median and 95th percentile); once the turn is over an idle frame asks for no
// repaint, so the window draws nothing until something changes.
// Runs without a window: build/release/bench/bench-ai_panel
#include "plenk_build_paths.hpp"
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <imgui.h>

#include "agent/tests/fake/fake_chat_server.hpp"
#include "app/app.hpp"

namespace fs = std::filesystem;
using Ms = std::chrono::duration<double, std::milli>;
using namespace plenk;
using namespace std::chrono_literals;

namespace {

double pct(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

session::ChatSession long_chat(std::size_t messages) {
    session::ChatSession c;
    for (std::size_t i = 0; c.messages.size() < messages; ++i) {
        c.messages.push_back(session::msg::User{fmt::format("Question {}: count the duplex outlets in room {}", i, i), {}});
        c.messages.push_back(session::msg::Tool{"call", "view", "Rendered v1 · page 1 · whole page", {}, {}, nullptr, true});
        c.messages.push_back(session::msg::Tool{"call", "add_marks", "Added 4 pending mark(s)", {}, {}, nullptr, i % 5 != 0});
        c.messages.push_back(session::msg::Assistant{
            fmt::format("## Room {}\nI found **4 duplex outlets** on the east wall and marked them for review.\n"
                        "- two beside the door\n- two under the window, see `view v1`\n\n| type | count |\n| duplex | 4 |",
                        i),
            "", {}});
    }
    // Each round adds four messages and the size is tested only between rounds, so up to three can
    // be left over: asking for 6 builds 8 and cuts 2. For 200, fifty rounds fit exactly.
    c.messages.resize(messages);
    return c;
}

// Every tenth chunk (i = 9, 19, ...) starts a new list item, so the markdown gains blocks as well
// as longer lines while it streams. With 250 chunks the waits alone add up to 5 seconds.
fake::Reply streaming_answer(int chunks) {
    fake::Reply r;
    for (int i = 0; i < chunks; ++i) {
        r.steps.push_back(fake::Step::send(fake::sse::event(fake::sse::content(
            i % 10 == 9 ? "\n- another **item** with `code`\n" : fmt::format("word{} and more text ", i)))));
        r.steps.push_back(fake::Step::wait(20ms));  // 50 chunks per second
    }
    r.steps.push_back(fake::Step::send(fake::sse::event(fake::sse::finish("stop"))));
    r.steps.push_back(fake::Step::send(fake::sse::kDone));
    return r;
}

}  // namespace

int main() {
    setenv("PLENK_NO_UPDATE_CHECK", "1", 1);
    // The process id keeps runs at the same time apart; copy_file below throws if its target
    // already exists.
    const fs::path dir = fs::temp_directory_path() / fmt::format("plenk-bench-ai-{}", ::getpid());
    fs::create_directories(dir / "data");
    const fs::path pdf = dir / "plan.pdf";
    fs::copy_file(fs::path(PLENK_FIXTURES_DIR) / "sample-plan.pdf", pdf);

    fake::Server server;
    server.push(streaming_answer(250));

    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(1440, 900);
    io.DeltaTime = 1.0f / 60;
    // Without an ini file ImGui neither restores a window layout from an earlier run nor leaves
    // one behind.
    io.IniFilename = nullptr;
    int rc = 0;
    {
        // Settings are loaded from the scratch folder. The enclosing block destroys era before the
        // ImGui context goes and the folder is removed.
        Settings s = Settings::load(SettingsHome{dir / "data", nullptr});
        s.model = "custom";
        s.custom_base_url = server.base_url();
        s.custom_model = "fake-model";
        VavivirEra era(std::move(s));
        era.open(pdf);
        era.right_tab = 2;
        // Each call starts with a new FrameIO, so a repaint request in the result belongs to that
        // frame alone. The clock stops once Render has built the draw data.
        auto frame = [&] {
            FrameIO fio;
            const auto t0 = std::chrono::steady_clock::now();
            ImGui::NewFrame();
            era.frame(fio);
            ImGui::Render();
            return std::pair{Ms(std::chrono::steady_clock::now() - t0).count(), fio};
        };
        // These frames are not sampled, which keeps the cost of opening the drawing out of the
        // idle figures.
        for (int i = 0; i < 30; ++i) {
            frame();
            std::this_thread::sleep_for(10ms);
        }
        era.ai.session(pdf)->chat = long_chat(200);
        for (int i = 0; i < 10; ++i) frame();

        std::vector<double> idle_chat;
        for (int i = 0; i < 100; ++i) idle_chat.push_back(frame().first);
        // Draw data stays valid only until the next NewFrame, so the count is read here, for the
        // last idle frame.
        const int vertices = ImGui::GetDrawData()->TotalVtxCount;

        era.ai.send("Count the outlets", *era.active_doc(), era.settings);
        std::vector<double> streaming;
        std::size_t answer_max = 0;
        int stream_vertices = 0;
        while (era.ai.turn) {
            const auto t = frame();
            streaming.push_back(t.first);
            answer_max = std::max(answer_max, era.ai.live.answer.size());
            stream_vertices = std::max(stream_vertices, ImGui::GetDrawData()->TotalVtxCount);
            // The pause comes on top of the frame's own time and is not in the sample: a 4 ms
            // frame repeats about every 20 ms.
            std::this_thread::sleep_for(16ms);
        }
        const auto [after, fio] = frame();
        (void)after;
        // The first frame after the turn may still have changes to show, so only the second one is
        // judged for idle repaints.
        auto [still, fio2] = frame();
        (void)still;

        fmt::print("AI tab, 200-message chat, 1440 x 900, toolkit CPU work per frame (no GPU)\n");
        fmt::print("  {} vertices drawn with the chat shown, up to {} while streaming\n", vertices, stream_vertices);
        fmt::print("  idle chat     median {:6.2f} ms  p95 {:6.2f} ms  max {:6.2f} ms  ({} frames)\n", pct(idle_chat, 0.5),
                   pct(idle_chat, 0.95), pct(idle_chat, 1.0), idle_chat.size());
        fmt::print("  streaming     median {:6.2f} ms  p95 {:6.2f} ms  max {:6.2f} ms  ({} frames, answer up to {} bytes)\n",
                   pct(streaming, 0.5), pct(streaming, 0.95), pct(streaming, 1.0), streaming.size(), answer_max);
        const bool idle_quiet = !fio2.repaint_after.has_value();
        fmt::print("  after the turn: an idle frame asks for {}\n",
                   idle_quiet ? std::string("no repaint") : fmt::format("a repaint in {} ms", fio2.repaint_after->count()));
        // The median needs no test of its own, since it cannot exceed the 95th percentile. The
        // maximum is printed but not judged.
        const bool ok = pct(streaming, 0.95) < 8.0 && pct(idle_chat, 0.95) < 8.0 && idle_quiet;
        fmt::print("  target under 8 ms and no idle repaint: {}\n", ok ? "met" : "MISSED");
        rc = ok ? 0 : 1;
    }
    ImGui::DestroyContext();
    // The error_code overload keeps a failed cleanup from throwing and replacing the benchmark's
    // exit status.
    std::error_code ec;
    fs::remove_all(dir, ec);
    return rc;
}
