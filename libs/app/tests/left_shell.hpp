// Whole frames of the window on real drawings for the tests of the left panel, the keyboard, the exports and the
// page tools: the window's state with its own settings folder, keys and typed text fed by hand, a recording
// stand-in for zenity first on PATH and a recording system launcher.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/app.hpp"
#include "child.hpp"
#include "core/sidecar.hpp"
#include "headless.hpp"
#include "tab_helpers.hpp"

namespace plenk::test {

// The window system's key codes the program's window loop hands to the toolkit.
namespace key {
inline constexpr int Enter = 257, Tab = 258, Backspace = 259, Delete = 261, Right = 262, Left = 263, Down = 264,
                     Up = 265, PageUp = 266, PageDown = 267, Home = 268, End = 269, Equal = 61, Minus = 45;
}  // namespace key

struct LeftShell {
    Headless ui;
    ManualClock clock;
    TempDir dir;
    std::shared_ptr<std::vector<std::string>> launched = std::make_shared<std::vector<std::string>>();
    std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    VavivirEra era;

    LeftShell() : era(make()) {
        ImGuiIO& io = ImGui::GetIO();
        const std::pair<ImGuiKey, int> keys[] = {
            {ImGuiKey_Tab, key::Tab},        {ImGuiKey_LeftArrow, key::Left},   {ImGuiKey_RightArrow, key::Right},
            {ImGuiKey_UpArrow, key::Up},     {ImGuiKey_DownArrow, key::Down},   {ImGuiKey_PageUp, key::PageUp},
            {ImGuiKey_PageDown, key::PageDown}, {ImGuiKey_Home, key::Home},     {ImGuiKey_End, key::End},
            {ImGuiKey_Delete, key::Delete},  {ImGuiKey_Backspace, key::Backspace}, {ImGuiKey_Enter, key::Enter},
            {ImGuiKey_A, 'A'}, {ImGuiKey_C, 'C'}, {ImGuiKey_V, 'V'}, {ImGuiKey_X, 'X'}, {ImGuiKey_Y, 'Y'},
            {ImGuiKey_Z, 'Z'}};
        for (auto [k, code] : keys) io.KeyMap[k] = code;
        setenv("PATH", (dir.path().string() + ":" + old_path).c_str(), 1);
    }
    ~LeftShell() { setenv("PATH", old_path.c_str(), 1); }

    VavivirEra make() {
        install_zenity();
        Settings s = Settings::load(SettingsHome{dir.path() / "data", nullptr});
        s.theme = Theme::Dark;
        Services services;
        services.now = clock.fn();
        services.textures = std::make_shared<CountingTextures>();
        services.launch = [l = launched](const std::string& target) -> std::expected<void, std::string> {
            l->push_back(target);
            return {};
        };
        return VavivirEra(std::move(s), std::move(services));
    }

    // The zenity stand-in: records its arguments, one per line, in zenity.args, then runs the answer that
    // `zenity(body)` last set. The script is written once, before the window and its threads exist, and never
    // again: a child forked by another thread while an executable is open for writing keeps it open, and running
    // it then fails ("text file busy"). The answers are plain text the script reads in.
    void install_zenity() {
        const auto p = dir.path() / "zenity";
        const std::string text = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" +
                                 (dir.path() / "zenity.args").string() + "'\n. '" +
                                 (dir.path() / "zenity.answer").string() + "'\n";
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fd);
        // No zenity answers unless a test says so: a cancelled dialog.
        zenity("exit 1");
    }
    // What the zenity stand-in does from now on (shell commands), put in place whole.
    void zenity(const std::string& body) {
        const auto temp = dir.path() / "zenity.answer.new";
        write_text(temp, body + "\n");
        std::filesystem::rename(temp, dir.path() / "zenity.answer");
    }
    // zenity answers `path` (a save or open dialog).
    void answer(const std::filesystem::path& path) { zenity("printf '%s\\n' '" + path.string() + "'"); }
    std::string zenity_args() const {
        std::error_code ec;
        return std::filesystem::exists(dir.path() / "zenity.args", ec) ? read_text(dir.path() / "zenity.args")
                                                                        : std::string();
    }

    FrameIO frame() {
        FrameIO io;
        ui.frame([&] { era.frame(io); });
        return io;
    }
    // Frames until the layout stands still (at most 100).
    void still() {
        for (int i = 0; i < 100 && frame().settling; ++i) {
        }
    }
    // Where the last frame drew the control the window recorded under `name`.
    std::optional<Rect> clicked(const std::string& name) const {
        for (const auto& [n, r] : era.click_rects) {
            if (n == name) return r;
        }
        return std::nullopt;
    }

    // Frames until `done` holds (at most 60 s).
    template <class Pred>
    bool frames_until(Pred done) {
        for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             std::chrono::steady_clock::now() < end;) {
            frame();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    // Opens `pdf` in a tab and waits for its pages.
    OpenDoc& open(const std::filesystem::path& pdf) {
        era.open(pdf);
        OpenDoc& tab = era.docs.at(era.active);
        EXPECT_TRUE(frames_until([&] { return tab.opened; }));
        return tab;
    }
    // Waits for page work to end and its outcome to be applied (the takeoff taken in and the re-opened PDF
    // included).
    bool settle() {
        return frames_until([&] {
            if (era.page_work_busy()) return false;
            for (auto& t : era.docs) {
                if (!t.opened || t.reopening || t.disk_busy()) return false;
            }
            return true;
        });
    }

    // One frame with `code` pressed (Ctrl, Shift as given), then one with it released.
    void press(int code, bool ctrl = false, bool shift = false) {
        ImGuiIO& io = ImGui::GetIO();
        io.KeyCtrl = ctrl;
        io.KeyShift = shift;
        io.KeysDown[code] = true;
        frame();
        io.KeysDown[code] = false;
        io.KeyCtrl = io.KeyShift = false;
        frame();
    }
    // One frame in which `text` is typed.
    void type(const std::string& text) {
        ImGuiIO& io = ImGui::GetIO();
        for (char c : text) io.AddInputCharacter(static_cast<unsigned char>(c));
        frame();
    }
    // A primary click at (x, y): pressed in one frame, released in the next.
    void click(float x, float y, bool right = false) {
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = ImVec2(x, y);
        frame();
        io.MouseDown[right ? 1 : 0] = true;
        frame();
        io.MouseDown[right ? 1 : 0] = false;
        frame();
    }
};

// A copy of the first `pages` pages of set-12.pdf (page i says "SHEET 0i OF 12") at `to`.
void sheets(const std::filesystem::path& to, std::uint32_t pages);
// The sheet number each page of `pdf` shows, in page order (0 where none is found).
std::vector<int> sheet_order(const std::filesystem::path& pdf);

// A takeoff beside `pdf` with `counts[p - 1]` counts on page p (p may go past the PDF's last page), all under the
// takeoff item "Doors" at 2.50 each; the i-th count on page p of a.pdf has the id "a_{p}_{i}". `looks`: written as the window writes it, saying what each page shows and
// which PDF it is for (the PDF must have a page for every entry); otherwise as a script writes one, saying nothing of
// its pages.
void write_counts(const std::filesystem::path& pdf, const std::vector<std::uint32_t>& counts, bool looks);

}  // namespace plenk::test
