// The desktop program on an X server of the test's own: start it with a private data folder, find its window,
// drive it with xdotool and take screenshots whose pixels the test probes. Every window test uses these pieces;
// each test skips cleanly where the X tools are missing.
#pragma once

#include "plenk_build_paths.hpp"
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../../pdf/tests/page_builder.hpp"
#include "app/image.hpp"
#include "app/theme.hpp"
#include "child.hpp"

namespace plenk::test::x11 {

using namespace std::chrono_literals;

// The desktop program, or empty where it is not built.
#ifdef PLENK_QUORBEL_PATH
inline const std::string kQuorbel = PLENK_QUORBEL_PATH;
#else
inline const std::string kQuorbel;
#endif

// Runs a program to its end (waiting at most `limit` once its output has ended) and returns its standard output.
inline std::string run(const std::vector<std::string>& argv, std::chrono::milliseconds limit = 30s) {
    ChildSpec spec;
    spec.argv = argv;
    spec.pipe_stdin = false;
    Child c(spec);
    std::string out = c.read_stdout();
    c.wait(limit);
    return out;
}

// The full path of an installed program, or empty.
inline std::string tool(const std::string& name) {
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
        if (std::filesystem::exists(std::filesystem::path(dir) / name)) return (std::filesystem::path(dir) / name).string();
    }
    return {};
}

// The first of `tools` that is not installed; by default every X tool a probing test may need.
inline std::optional<std::string> missing_tool(
    std::initializer_list<const char*> tools = {"Xvfb", "xwininfo", "xprop", "xwd", "convert", "xdotool"}) {
    for (const char* t : tools) {
        if (tool(t).empty()) return std::string(t);
    }
    return std::nullopt;
}

// An X server of the test's own, so that the windows of tests running at the same time cannot cover its window
// or take its pointer and keys. DISPLAY points at it while it lives; empty `name` when it did not start within
// 30 s, three times.
class Display {
public:
    explicit Display(const std::string& screen = "1920x1080x24") {
        if (tool("Xvfb").empty()) return;
        // A server that says it is ready but takes no client (seen when many start at once) is replaced.
        for (int attempt = 0; attempt < 3 && name.empty(); ++attempt) {
            ChildSpec spec;
            spec.argv = {tool("Xvfb"), "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp"};
            spec.pipe_stdin = false;
            server_ = std::make_unique<Child>(spec);
            std::string number;
            for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
                pollfd p{server_->stdout_fd(), POLLIN, 0};
                if (poll(&p, 1, 100) <= 0) continue;
                char c = 0;
                if (read(server_->stdout_fd(), &c, 1) != 1 || c == '\n') break;
                number += c;
            }
            if (number.empty()) continue;
            if (run({tool("xwininfo"), "-root", "-display", ":" + number}, 30s).find("Window id") == std::string::npos) {
                server_.reset();
                continue;
            }
            name = ":" + number;
        }
        if (name.empty()) return;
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

// The environment of a program under test: its own data folder below `scratch`, and no session bus, so no
// keyring and no system theme ("System" means dark).
inline std::vector<std::pair<std::string, std::optional<std::string>>> private_env(const std::filesystem::path& scratch) {
    return {{"XDG_DATA_HOME", (scratch / "data").string()},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (scratch / "no-bus").string()},
            {"XDG_RUNTIME_DIR", std::nullopt},
            // Never a check for updates over the network from a test.
            {"PLENK_NO_UPDATE_CHECK", "1"},
            // In sanitizer builds: the GL driver's allocations are reported as leaks once it has been unloaded at
            // exit, from code that can no longer be named or suppressed.
            {"LSAN_OPTIONS", "detect_leaks=0"}};
}

// ---- What the program under test says about its frames ----
// The desktop program writes the state of each frame it draws to the file PLENK_FRAME_REPORT names: the steps of a
// test wait for the state they need (the input they sent taken in and the frames after it drawn, a text field
// holding the keyboard) rather than for a time.

struct Frame {
    bool known = false;  // a report was read
    std::uint64_t frame = 0, waiting = 0, keys = 0, characters = 0, moves = 0, buttons = 0, wheels = 0;
    int settle = 0;
    float pointer_x = -1, pointer_y = -1;
    bool text = false;  // a text field has the keyboard
    char tool = '?';    // the canvas's tool, by its key letter
    std::size_t points = 0;  // points the tool placed so far
    bool dialog = false, popup = false;  // a dialog, a menu or popup is open
    std::vector<std::string> toast;  // the lines the toast shows (control characters escaped)
    std::string said;   // the report as written
};

// The report file and the process of the window program this test started last.
struct Reporter {
    std::filesystem::path file;
    pid_t pid = -1;
};
inline Reporter& reporter() {
    static Reporter r;
    return r;
}

// A fresh report file for the next window program (in a folder of this test process's own).
inline std::filesystem::path new_report_file() {
    static TempDir dir;
    static int n = 0;
    return dir.path() / ("frames-" + std::to_string(++n));
}

inline Frame last_frame() {
    Frame f;
    if (reporter().file.empty()) return f;
    std::error_code ec;
    if (!std::filesystem::exists(reporter().file, ec)) return f;
    f.said = read_text(reporter().file);
    std::istringstream in(f.said);
    std::string name;
    while (in >> name) {
        if (name == "frame") in >> f.frame;
        else if (name == "waiting") in >> f.waiting;
        else if (name == "settle") in >> f.settle;
        else if (name == "keys") in >> f.keys;
        else if (name == "characters") in >> f.characters;
        else if (name == "moves") in >> f.moves;
        else if (name == "buttons") in >> f.buttons;
        else if (name == "wheels") in >> f.wheels;
        else if (name == "pointer") in >> f.pointer_x >> f.pointer_y;
        else if (name == "text") in >> f.text;
        else if (name == "tool") in >> f.tool;
        else if (name == "points") in >> f.points;
        else if (name == "dialog") in >> f.dialog;
        else if (name == "popup") in >> f.popup;
        else if (name == "told") {
            std::string line;
            std::getline(in, line);
            f.toast.push_back(line.empty() ? line : line.substr(1));
        }
    }
    f.known = f.frame > 0;
    return f;
}

// Whether the program that reports has ended (or was never started).
inline bool reporter_gone() {
    const pid_t pid = reporter().pid;
    if (pid <= 0) return true;
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

// A limit that only catches a program that stopped drawing frames: far above an honest run on a machine loaded
// well past its cores.
inline constexpr std::chrono::milliseconds kFrameLimit = 300s;

// Waits until the program's last frame satisfies `ready` (checked every 10 ms); false when the program ended or at
// the limit.
template <class Ready>
bool wait_frame(Ready ready, std::chrono::milliseconds limit = kFrameLimit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (const Frame f = last_frame(); f.known && ready(f)) return true;
        if (reporter_gone()) return false;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// The program took in all the input that arrived and drew the frames that follow it: it now waits for more (or
// draws only for its timers).
inline bool idle(const Frame& f) { return f.waiting == 0 && f.settle == 0; }

// A window program started from `spec`. A program the X server refused at once ("Failed to open display", seen now
// and then when many servers start and stop together) is started again, up to three times. It reports its frames
// (see Frame).
inline std::unique_ptr<Child> start_window_program(ChildSpec spec) {
    reporter().file = new_report_file();
    spec.env.emplace_back("PLENK_FRAME_REPORT", reporter().file.string());
    for (int attempt = 1;; ++attempt) {
        auto c = std::make_unique<Child>(spec);
        reporter().pid = c->pid();
        if (attempt == 3) return c;
        bool refused = false;
        for (int i = 0; i < 25 && !refused; ++i) {
            std::this_thread::sleep_for(20ms);
            if (!c->running()) {
                const std::string err = c->read_stderr();
                if (err.find("Failed to open display") == std::string::npos) return c;
                refused = true;
            }
        }
        if (!refused) return c;
        std::this_thread::sleep_for(200ms);
    }
}

// The desktop program with `args`, its settings in "<scratch>/data/Quorbel", started as `start_window_program` does.
inline std::unique_ptr<Child> start_quorbel(const std::filesystem::path& scratch, const std::vector<std::string>& args = {}) {
    ChildSpec spec;
    spec.argv = {kQuorbel};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env = private_env(scratch);
    spec.pipe_stdin = false;
    return start_window_program(spec);
}

// A Letter page of paper with one faint line near its foot, written to `pdf`: a drawing that leaves the probes
// paper to look at.
inline void write_plain_page(const std::filesystem::path& pdf) {
    plenk::testing::PdfBuilder b;
    b.page({.content = "0.85 G 0.5 w 20 20 m 592 20 l S"});
    b.write(pdf);
}

// SIGTERM, then the program's exit status (-1 when it did not end within 60 s).
inline int stop(Child& c) {
    kill(c.pid(), SIGTERM);
    return c.wait(60s).value_or(-1);
}

// The id of the viewable window titled `title` that belongs to `pid`, or empty.
inline std::string window_of(pid_t pid, const std::string& title = "Quorbel") {
    const std::string tree = run({tool("xwininfo"), "-root", "-children"});
    const std::regex line("(0x[0-9a-f]+) \"" + title + "\"");
    for (auto it = std::sregex_iterator(tree.begin(), tree.end(), line); it != std::sregex_iterator(); ++it) {
        const std::string id = (*it)[1];
        if (run({tool("xprop"), "-id", id, "_NET_WM_PID"}).find("= " + std::to_string(pid)) == std::string::npos) continue;
        if (run({tool("xwininfo"), "-id", id}).find("IsViewable") == std::string::npos) continue;
        return id;
    }
    return {};
}

// Waits up to 300 s for the program's window (a bound only against one that never shows). On failure empty, with
// what went wrong in `why`.
inline std::string wait_for_window(Child& c, std::string* why = nullptr, const std::string& title = "Quorbel") {
    for (auto end = std::chrono::steady_clock::now() + 300s; std::chrono::steady_clock::now() < end;) {
        if (auto id = window_of(c.pid(), title); !id.empty()) return id;
        if (!c.running()) {
            if (why) *why = "the program ended early: " + c.read_stderr();
            return {};
        }
        std::this_thread::sleep_for(50ms);
    }
    if (why) *why = "no window after 300 s";
    return {};
}

// The limits of the waits for a state below only guard against a state that never comes: a limit a test gives is
// raised to at least this, far above an honest run on a machine loaded well past its cores. A wait whose state
// comes returns as soon as it does.
inline constexpr std::chrono::milliseconds kShortestLimit = 120s;

// Checks `done` every `every` until it holds, at most `limit` (at least kShortestLimit); whether it did.
template <class Done>
bool wait_until(Done done, std::chrono::milliseconds limit, std::chrono::milliseconds every = 100ms) {
    for (auto end = std::chrono::steady_clock::now() + std::max(limit, kShortestLimit); std::chrono::steady_clock::now() < end;) {
        if (done()) return true;
        std::this_thread::sleep_for(every);
    }
    return false;
}

// The window as an image, also kept as "{name}.png" in the build's screenshots folder; empty when it could
// not be captured (yet). The picture is made and read in the test's own `scratch` folder: tests running at once take
// shots of the same names, and one must never read another's window.
inline RgbaImage screenshot(const std::string& id, const std::string& name, const std::filesystem::path& scratch) {
    const std::filesystem::path dir = std::filesystem::path(PLENK_BINARY_DIR) / "screenshots";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const std::filesystem::path xwd = scratch / (name + ".xwd");
    const std::filesystem::path png = scratch / (name + ".png");
    std::filesystem::remove(png, ec);  // an earlier picture is no picture of the window now
    run({"/bin/sh", "-c", tool("xwd") + " -silent -id " + id + " > '" + xwd.string() + "'"});
    run({tool("convert"), "xwd:" + xwd.string(), png.string()});
    const std::string bytes = read_text(png);
    std::filesystem::remove(dir / (name + ".png"), ec);
    if (!bytes.empty()) std::filesystem::copy_file(png, dir / (name + ".png"), ec);
    return decode_png(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()))
        .value_or(RgbaImage{});
}

// Screenshots every 200 ms until `ready` holds for one, at most `limit` (at least kShortestLimit); the last one
// either way.
template <class Ready>
RgbaImage shot_until(const std::string& id, const std::string& name, const std::filesystem::path& scratch, Ready ready,
                     std::chrono::milliseconds limit) {
    RgbaImage img;
    for (auto end = std::chrono::steady_clock::now() + std::max(limit, kShortestLimit); std::chrono::steady_clock::now() < end;) {
        img = screenshot(id, name, scratch);
        if (ready(img)) break;
        std::this_thread::sleep_for(200ms);
    }
    return img;
}

inline Rgba pixel(const RgbaImage& img, int x, int y) {
    // Off the picture (or no picture: a shot that failed): nothing, read as black.
    if (x < 0 || y < 0 || x >= img.width || y >= img.height) return {0, 0, 0, 0};
    const auto* p = &img.pixels[static_cast<std::size_t>((y * img.width + x) * 4)];
    return {p[0], p[1], p[2], 255};
}

// Whether two colours are within `tol` of each other in every channel.
inline bool similar(Rgba a, Rgba b, int tol) {
    return std::abs(a.r - b.r) <= tol && std::abs(a.g - b.g) <= tol && std::abs(a.b - b.b) <= tol;
}

// How many pixels of the box [x0, x1) x [y0, y1) are within `tol` of `want` in every channel.
inline int count_near(const RgbaImage& img, int x0, int y0, int x1, int y1, Rgba want, int tol) {
    int n = 0;
    for (int y = std::max(0, y0); y < std::min(y1, img.height); ++y) {
        for (int x = std::max(0, x0); x < std::min(x1, img.width); ++x) n += similar(pixel(img, x, y), want, tol);
    }
    return n;
}

// What an xdotool command makes the program receive, at least: every step's own input has arrived once the
// counts reach these (a move to where the pointer already is sends nothing: there the pointer's place tells).
struct Sent {
    std::uint64_t keys = 0, characters = 0, buttons = 0, wheels = 0;
    std::optional<std::pair<float, float>> move_to;

    bool arrived(const Frame& before, const Frame& now) const {
        if (now.keys < before.keys + keys || now.characters < before.characters + characters ||
            now.buttons < before.buttons + buttons || now.wheels < before.wheels + wheels)
            return false;
        return !move_to || now.moves > before.moves ||
               (now.pointer_x == move_to->first && now.pointer_y == move_to->second);
    }
};

inline Sent sent_by(const std::vector<std::string>& args) {
    Sent s;
    if (args.empty()) return s;
    const std::string& command = args[0];
    // The command's own words, without its options and their values.
    std::vector<std::string> words;
    std::uint64_t repeat = 1;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i].rfind("--", 0) == 0) {
            if (args[i] == "--repeat" && i + 1 < args.size()) repeat = std::stoull(args[i + 1]);
            if (args[i] == "--window" || args[i] == "--delay" || args[i] == "--repeat") ++i;
            continue;
        }
        words.push_back(args[i]);
    }
    // Buttons 4 to 7 turn the wheel: a notch on each press, nothing on release.
    const auto button = [&](std::uint64_t presses, std::uint64_t changes) {
        const int b = words.empty() ? 1 : std::stoi(words.back());
        if (b >= 4 && b <= 7) s.wheels += presses;
        else s.buttons += changes;
    };
    if (command == "mousemove" && words.size() >= 2) {
        s.move_to = std::pair(std::stof(words[words.size() - 2]), std::stof(words.back()));
    } else if (command == "click") {
        button(repeat, 2 * repeat);
    } else if (command == "mousedown") {
        button(1, 1);
    } else if (command == "mouseup") {
        button(0, 1);
    } else if (command == "key") {
        s.keys += 2 * words.size() * repeat;  // each down and up, at least
    } else if (command == "keydown" || command == "keyup") {
        s.keys += words.size();
    } else if (command == "type") {
        for (const std::string& w : words)
            for (unsigned char c : w) s.characters += (c & 0xC0) != 0x80;  // one a code point
    }
    return s;
}

// Runs xdotool with `args`, then waits until the program took the input in and drew the frames that follow.
inline void xdo(std::vector<std::string> args) {
    const Frame before = last_frame();
    const Sent sent = sent_by(args);
    args.insert(args.begin(), tool("xdotool"));
    run(args);
    if (reporter().file.empty() || reporter_gone()) return;
    Frame last;
    const bool taken = wait_frame([&](const Frame& f) {
        last = f;
        return sent.arrived(before, f) && idle(f);
    });
    if (!taken && !reporter_gone()) {
        std::string line;
        for (const auto& a : args) line += " " + a;
        ADD_FAILURE() << "the window did not take in" << line << "; its last frame:\n" << last.said;
    }
}

// Moves the pointer into the window at (x, y) and clicks the primary button.
inline void click(const std::string& id, int x, int y) {
    xdo({"mousemove", "--window", id, std::to_string(x), std::to_string(y)});
    xdo({"mousedown", "1"});
    xdo({"mouseup", "1"});
}

// Clicks the primary button at (x, y) with Ctrl held: a number field that is dragged (its value changed by dragging
// across it) then takes text. A double click does the same for a person, but the toolkit tells one by the time
// between the frames that take in its clicks, which a machine loaded well past its cores draws too far apart.
inline void ctrl_click(const std::string& id, int x, int y) {
    xdo({"mousemove", "--window", id, std::to_string(x), std::to_string(y)});
    xdo({"keydown", "ctrl"});
    xdo({"mousedown", "1"});
    xdo({"mouseup", "1"});
    xdo({"keyup", "ctrl"});
}

// Waits until a text field of the program has the keyboard (at most kFrameLimit); whether one came to have it.
inline bool typing() {
    return wait_frame([](const Frame& f) { return f.text && idle(f); });
}

// A test of the desktop program on an X server of its own, with a private folder for the program's files;
// skipped where the program is not built, the X tools are missing or the server does not start.
class WindowTest : public ::testing::Test {
protected:
    TempDir tmp;
    std::unique_ptr<Display> display;
    std::unique_ptr<Child> app;

    void SetUp() override {
        if (kQuorbel.empty()) GTEST_SKIP() << "the desktop program is not built";
        if (auto t = missing_tool()) GTEST_SKIP() << *t << " is not installed";
        display = std::make_unique<Display>();
        if (display->name.empty()) GTEST_SKIP() << "Xvfb did not start";
    }
};

}  // namespace plenk::test::x11
