// The desktop program's keyboard and page card in a real window on an X server of the test's own, driven with
// xdotool: a tool letter and Ctrl+Z act once per key press, and a page rotated from its card's menu leaves the
// PDF rotated and its marks turned with it. Skips without Xvfb, xdotool or the program.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>

#include "app/image.hpp"
#include "app/theme.hpp"
#include "child.hpp"
#include "core/sidecar.hpp"
#include "left_shell.hpp"
#include "pdf/lib.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using plenk::test::Child;
using plenk::test::ChildSpec;
using plenk::test::read_text;
using plenk::test::TempDir;

namespace {

#ifdef PLENK_QUORBEL_PATH
const std::string kQuorbel = PLENK_QUORBEL_PATH;
#else
const std::string kQuorbel;
#endif

std::string bin(const char* name) {
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
        if (fs::exists(fs::path(dir) / name)) return (fs::path(dir) / name).string();
    }
    return {};
}

std::string output_of(const std::vector<std::string>& argv) {
    ChildSpec spec;
    spec.argv = argv;
    spec.pipe_stdin = false;
    Child c(spec);
    std::string out = c.read_stdout();
    c.wait(30s);
    return out;
}

void xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{bin("xdotool")};
    argv.insert(argv.end(), args.begin(), args.end());
    (void)output_of(argv);
}

// The first line a child writes to its standard output, waiting at most `limit` for it.
std::string first_line(Child& c, std::chrono::milliseconds limit) {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + limit;
    pollfd p{c.stdout_fd(), POLLIN, 0};
    while (std::chrono::steady_clock::now() < end && line.find('\n') == std::string::npos) {
        if (poll(&p, 1, 50) <= 0) continue;
        char buf[64];
        const ssize_t n = read(c.stdout_fd(), buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
    }
    return line.substr(0, line.find('\n'));
}

// An X server of the test's own, so that other tests' windows can't take its keys or pointer; DISPLAY names it
// while it lives.
class OwnDisplay {
public:
    OwnDisplay() {
        ChildSpec spec;
        spec.argv = {bin("Xvfb"), "-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"};
        spec.pipe_stdin = false;
        server_ = std::make_unique<Child>(spec);
        const std::string number = first_line(*server_, 10s);
        if (number.empty()) return;
        name = ":" + number;
        const char* old = std::getenv("DISPLAY");
        old_ = old ? std::optional<std::string>(old) : std::nullopt;
        setenv("DISPLAY", name.c_str(), 1);
    }
    ~OwnDisplay() {
        if (name.empty()) return;
        old_ ? (void)setenv("DISPLAY", old_->c_str(), 1) : (void)unsetenv("DISPLAY");
    }
    OwnDisplay(const OwnDisplay&) = delete;
    OwnDisplay& operator=(const OwnDisplay&) = delete;
    std::string name;

private:
    std::unique_ptr<Child> server_;
    std::optional<std::string> old_;
};

plenk::Rgba pixel(const plenk::RgbaImage& img, int x, int y) {
    const auto* p = &img.pixels[static_cast<std::size_t>((y * img.width + x) * 4)];
    return {p[0], p[1], p[2], 255};
}

bool near(plenk::Rgba a, plenk::Rgba b, int tol) {
    return std::abs(a.r - b.r) <= tol && std::abs(a.g - b.g) <= tol && std::abs(a.b - b.b) <= tol;
}

class LeftWindow : public ::testing::Test {
protected:
    TempDir tmp;
    std::unique_ptr<OwnDisplay> display;
    std::unique_ptr<Child> app;

    void SetUp() override {
        if (kQuorbel.empty()) GTEST_SKIP() << "the desktop program is not built";
        for (const char* t : {"Xvfb", "xdotool", "xwd", "convert"}) {
            if (bin(t).empty()) GTEST_SKIP() << t << " is not installed";
        }
        display = std::make_unique<OwnDisplay>();
        if (display->name.empty()) GTEST_SKIP() << "Xvfb did not start";
    }

    void start(const fs::path& pdf) {
        ChildSpec spec;
        spec.argv = {kQuorbel, pdf.string()};
        spec.env = {{"XDG_DATA_HOME", (tmp.path() / "data").string()},
                    {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp.path() / "no-bus").string()},
                    {"XDG_RUNTIME_DIR", std::nullopt},
                    {"PLENK_NO_UPDATE_CHECK", "1"},
                    {"LSAN_OPTIONS", "detect_leaks=0"}};
        spec.pipe_stdin = false;
        app = std::make_unique<Child>(spec);
    }

    std::string window() {
        for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
            const std::string out = output_of({bin("xdotool"), "search", "--onlyvisible", "--name", "^Quorbel$"});
            if (!out.empty()) return out.substr(0, out.find('\n'));
            if (!app->running()) return {};
            std::this_thread::sleep_for(100ms);
        }
        return {};
    }

    plenk::RgbaImage screenshot(const std::string& id) {
        const fs::path xwd = tmp.path() / "shot.xwd", png = tmp.path() / "shot.png";
        (void)output_of({"/bin/sh", "-c", bin("xwd") + " -silent -id " + id + " > '" + xwd.string() + "'"});
        (void)output_of({bin("convert"), "xwd:" + xwd.string(), png.string()});
        std::error_code ec;
        if (!fs::exists(png, ec)) return {};
        const std::string bytes = read_text(png);
        fs::remove(png, ec);
        auto img = plenk::decode_png(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
        return img.value_or(plenk::RgbaImage{});
    }

    // Waits until `check` holds (at most 20 s).
    template <class Pred>
    bool wait_for(Pred check) {
        for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
            if (check()) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    void click(int x, int y, int button = 1) {
        xdotool({"mousemove", std::to_string(x), std::to_string(y)});
        std::this_thread::sleep_for(80ms);
        xdotool({"mousedown", std::to_string(button)});
        std::this_thread::sleep_for(80ms);
        xdotool({"mouseup", std::to_string(button)});
        std::this_thread::sleep_for(150ms);
    }
    // A key held for a moment, as a person presses it.
    void hold(const std::string& keys) {
        xdotool({"keydown", keys});
        std::this_thread::sleep_for(300ms);
        xdotool({"keyup", keys});
        std::this_thread::sleep_for(150ms);
    }
};

std::size_t saved_marks(const fs::path& pdf) {
    auto d = plenk::sidecar::load(pdf);
    return d ? d->marks.size() : 0;
}

TEST_F(LeftWindow, LettersAndUndoActOnceAndTheCardMenuRotatesThePage) {
    const fs::path pdf = tmp.path() / "plan.pdf";
    plenk::test::sheets(pdf, 3);
    start(pdf);
    const std::string id = window();
    ASSERT_FALSE(id.empty()) << app->read_stderr();
    // The page and the first thumbnail are on screen: paper in the canvas and in the left panel.
    int card_y = -1;
    constexpr int kCardX = 118;
    ASSERT_TRUE(wait_for([&] {
        const auto img = screenshot(id);
        if (img.width != 1440) return false;
        for (int y = 120; y < 400 && card_y < 0; ++y) {
            if (near(pixel(img, kCardX, y), {255, 255, 255, 255}, 6)) card_y = y;
        }
        return card_y > 0 && near(pixel(img, 668, 250), {255, 255, 255, 255}, 6);
    }));

    // C chooses Count: two clicks place two marks; Ctrl+Z held down undoes one of them.
    xdotool({"mousemove", "668", "300"});
    xdotool({"key", "c"});
    std::this_thread::sleep_for(200ms);
    click(600, 300);
    click(700, 360);
    ASSERT_TRUE(wait_for([&] { return saved_marks(pdf) == 2; }));
    hold("ctrl+z");
    ASSERT_TRUE(wait_for([&] { return saved_marks(pdf) == 1; }));
    std::this_thread::sleep_for(1500ms);  // past the autosave of a second undo, had there been one
    EXPECT_EQ(saved_marks(pdf), 1u);
    const plenk::Mark before = plenk::sidecar::load(pdf)->marks.front();

    // S switches snapping off: once.
    xdotool({"key", "s"});
    std::this_thread::sleep_for(200ms);

    // The card's menu: "Rotate clockwise", then "Continue" in the confirmation.
    click(kCardX, card_y + 60, 3);
    click(kCardX + 30, card_y + 60 + 14);
    const plenk::Rgba accent = plenk::Palette::dark_set().accent_fill;
    int bx = -1, by = -1;
    ASSERT_TRUE(wait_for([&] {
        const auto img = screenshot(id);
        if (img.width != 1440) return false;
        long sx = 0, sy = 0, n = 0;
        for (int y = 300; y < 650; ++y) {
            for (int x = 450; x < 1000; ++x) {
                if (near(pixel(img, x, y), accent, 4)) sx += x, sy += y, ++n;
            }
        }
        if (n < 200) return false;
        bx = static_cast<int>(sx / n);
        by = static_cast<int>(sy / n);
        return true;
    })) << "no confirmation button";
    click(bx, by);
    ASSERT_TRUE(wait_for([&] {
        auto d = plenk::Drawing::open(pdf);
        if (!d) return false;
        auto size = d->page_size_pt(1);
        return size && size->first > size->second;
    })) << "page 1 was not rotated";
    ASSERT_TRUE(wait_for([&] {
        auto d = plenk::sidecar::load(pdf);
        return d && d->marks.size() == 1 && (d->marks[0].x != before.x || d->marks[0].y != before.y);
    })) << "the mark did not turn with its page";
    EXPECT_TRUE(fs::exists(tmp.path() / "plan (original).pdf"));

    kill(app->pid(), SIGTERM);
    EXPECT_EQ(app->wait(20s).value_or(-1), 0);
    const std::string settings = read_text(tmp.path() / "data" / "Quorbel" / "settings.json");
    EXPECT_NE(settings.find("\"snap\": false"), std::string::npos) << settings;
}

}  // namespace
