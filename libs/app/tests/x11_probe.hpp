// The desktop program on an X server of the test's own: start it, find its window, click into it and take
// screenshots whose pixels the test probes. Everything skips cleanly where the X tools are missing.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/image.hpp"
#include "app/theme.hpp"
#include "child.hpp"

namespace plenk::test::x11 {

using namespace std::chrono_literals;

// Runs a program to its end and returns its standard output.
inline std::string run(const std::vector<std::string>& argv) {
    ChildSpec spec;
    spec.argv = argv;
    spec.pipe_stdin = false;
    Child c(spec);
    std::string out = c.read_stdout();
    c.wait(30s);
    return out;
}

// The full path of an installed program, or empty.
inline std::string tool(const char* name) {
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
        if (std::filesystem::exists(std::filesystem::path(dir) / name)) return (std::filesystem::path(dir) / name).string();
    }
    return {};
}

// The X tools a probing test needs, or the first one missing.
inline std::optional<std::string> missing_tool() {
    for (const char* t : {"Xvfb", "xwininfo", "xprop", "xwd", "convert", "xdotool"}) {
        if (tool(t).empty()) return std::string(t);
    }
    return std::nullopt;
}

// An X server of the test's own; DISPLAY points at it while it lives. Empty `name` when it did not start.
class Display {
public:
    Display() {
        ChildSpec spec;
        spec.argv = {tool("Xvfb"), "-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"};
        spec.pipe_stdin = false;
        server_ = std::make_unique<Child>(spec);
        std::string number;
        for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
            pollfd p{server_->stdout_fd(), POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char c = 0;
            if (read(server_->stdout_fd(), &c, 1) != 1 || c == '\n') break;
            number += c;
        }
        if (number.empty()) return;
        name = ":" + number;
        if (const char* old = std::getenv("DISPLAY")) old_ = old;
        setenv("DISPLAY", name.c_str(), 1);
    }
    ~Display() {
        if (name.empty()) return;
        if (old_) setenv("DISPLAY", old_->c_str(), 1);
        else unsetenv("DISPLAY");
    }
    Display(const Display&) = delete;
    Display& operator=(const Display&) = delete;

    std::string name;

private:
    std::unique_ptr<Child> server_;
    std::optional<std::string> old_;
};

// The id of the viewable window named Quorbel that belongs to `pid`, or empty.
inline std::string window_of(pid_t pid) {
    const std::string tree = run({tool("xwininfo"), "-root", "-children"});
    static const std::regex line(R"((0x[0-9a-f]+) "Quorbel")");
    for (auto it = std::sregex_iterator(tree.begin(), tree.end(), line); it != std::sregex_iterator(); ++it) {
        const std::string id = (*it)[1];
        if (run({tool("xprop"), "-id", id, "_NET_WM_PID"}).find("= " + std::to_string(pid)) == std::string::npos) continue;
        if (run({tool("xwininfo"), "-id", id}).find("IsViewable") == std::string::npos) continue;
        return id;
    }
    return {};
}

// Waits up to 30 s for the program's window.
inline std::string wait_for_window(Child& c) {
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
        if (auto id = window_of(c.pid()); !id.empty()) return id;
        if (!c.running()) return {};
        std::this_thread::sleep_for(50ms);
    }
    return {};
}

// The window as an image, also kept as "{name}.png" in the build's screenshots folder; empty when it could
// not be captured.
inline RgbaImage screenshot(const std::string& id, const std::string& name, const std::filesystem::path& scratch) {
    const std::filesystem::path dir = std::filesystem::path(PLENK_BINARY_DIR) / "screenshots";
    std::filesystem::create_directories(dir);
    const std::filesystem::path xwd = scratch / (name + ".xwd");
    const std::filesystem::path png = dir / (name + ".png");
    run({"/bin/sh", "-c", tool("xwd") + " -silent -id " + id + " > '" + xwd.string() + "'"});
    run({tool("convert"), "xwd:" + xwd.string(), png.string()});
    const std::string bytes = read_text(png);
    return decode_png(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()))
        .value_or(RgbaImage{});
}

inline Rgba pixel(const RgbaImage& img, int x, int y) {
    const auto* p = &img.pixels[static_cast<std::size_t>((y * img.width + x) * 4)];
    return {p[0], p[1], p[2], 255};
}

// How many pixels of the box are within `tol` of `want` in every channel.
inline int count_near(const RgbaImage& img, int x0, int y0, int x1, int y1, Rgba want, int tol) {
    int n = 0;
    for (int y = std::max(0, y0); y < std::min(y1, img.height); ++y) {
        for (int x = std::max(0, x0); x < std::min(x1, img.width); ++x) {
            const Rgba c = pixel(img, x, y);
            n += std::abs(c.r - want.r) <= tol && std::abs(c.g - want.g) <= tol && std::abs(c.b - want.b) <= tol;
        }
    }
    return n;
}

// Moves the pointer into the window at (x, y) and clicks the primary button.
inline void click(const std::string& id, int x, int y) {
    for (std::vector<std::string> args : {std::vector<std::string>{"mousemove", "--window", id, std::to_string(x),
                                                                    std::to_string(y)},
                                          std::vector<std::string>{"mousedown", "1"},
                                          std::vector<std::string>{"mouseup", "1"}}) {
        args.insert(args.begin(), tool("xdotool"));
        run(args);
        std::this_thread::sleep_for(150ms);
    }
    std::this_thread::sleep_for(300ms);
}

}  // namespace plenk::test::x11
