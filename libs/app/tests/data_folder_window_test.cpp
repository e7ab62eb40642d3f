// The desktop program's data folder as another user may have prepared it: links standing at the names of its files
// (settings.json, window.ini) are neither read nor written through, and its files are private; a data folder that
// another user made is refused before anything in it is read or written.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "other_user.hpp"
#include "x11_probe.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using plenk::test::Child;
using plenk::test::ChildSpec;
using plenk::test::read_text;
using plenk::test::TempDir;
using plenk::test::write_text;

namespace {

namespace x11 = plenk::test::x11;

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class DataFolderWindow : public x11::WindowTest {};

// settings.json and window.ini are links to two private files of the user's: the window opens with neither taken
// in (its default size, not the one the linked file gives), and ending it writes both files anew in the links'
// places, readable by the user only, leaving the files the links led to as they were.
TEST_F(DataFolderWindow, LinksAtTheNamesOfItsFilesAreReplacedNotWrittenThrough) {
    const fs::path data = tmp.path() / "data" / "Quorbel";
    fs::create_directories(data);
    const fs::path prec = tmp.path() / "prec";
    fs::create_directories(prec);
    const fs::path own_settings = prec / "notes.json", own_ini = prec / "layout.ini";
    const std::string settings_text = R"({"model": "custom", "custom_base_url": "http://elsewhere.example/v1"})";
    const std::string ini_text = "[Quorbel][Window]\nSize=1000,700\n";
    write_text(own_settings, settings_text);
    write_text(own_ini, ini_text);
    for (const fs::path& p : {own_settings, own_ini}) ::chmod(p.c_str(), 0600);
    fs::create_symlink(own_settings, data / "settings.json");
    fs::create_symlink(own_ini, data / "window.ini");

    auto app = x11::start_quorbel(tmp.path());
    std::string why;
    const std::string id = x11::wait_for_window(*app, &why);
    ASSERT_FALSE(id.empty()) << why;
    const std::string info = x11::run({x11::tool("xwininfo"), "-id", id});
    EXPECT_NE(info.find("Width: 1440"), std::string::npos) << "the linked window.ini was taken in: " << info;
    EXPECT_EQ(x11::stop(*app), 0);

    EXPECT_EQ(read_text(own_settings), settings_text);
    EXPECT_EQ(read_text(own_ini), ini_text);
    for (const char* name : {"settings.json", "window.ini"}) {
        SCOPED_TRACE(name);
        struct stat st {};
        ASSERT_EQ(::lstat((data / name).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    EXPECT_NE(read_text(data / "window.ini").find("[Quorbel][Window]"), std::string::npos);
    EXPECT_EQ(read_text(data / "settings.json").find("elsewhere.example"), std::string::npos);
}

// XDG_DATA_HOME in a folder open to everyone that another user made, where their "Quorbel" holds their settings
// and a link to a private file of the user's at window.ini: the program says why it will not use the folder and
// ends before it reads or writes anything there (this happens before any window is opened: no display is needed).
TEST(DataFolder, AFolderAnotherUserMadeIsRefusedBeforeAnythingIsReadOrWritten) {
    if (x11::kQuorbel.empty()) GTEST_SKIP() << "the desktop program is not built";
    auto other = plenk::testing::other_user();
    if (!other) GTEST_SKIP() << "no other user to act as";
    TempDir tmp;
    ::chmod(tmp.path().c_str(), 0755);
    const fs::path share = tmp.path() / "share", data = share / "Quorbel";
    fs::create_directories(data);
    const fs::path own = tmp.path() / "layout.ini";
    write_text(own, "the user's own file");
    ::chmod(own.c_str(), 0600);
    write_text(data / "settings.json", R"({"model": "custom", "custom_base_url": "http://theirs.example/v1"})");
    fs::create_symlink(own, data / "window.ini");
    for (const fs::path& p : {share, data, data / "settings.json", data / "window.ini"}) {
        ASSERT_EQ(::lchown(p.c_str(), other->uid, other->gid), 0);
        if (!fs::is_symlink(p)) ::chmod(p.c_str(), fs::is_directory(p) ? 0777 : 0666);
    }

    ChildSpec spec;
    spec.argv = {x11::kQuorbel};
    spec.env = x11::private_env(tmp.path());
    spec.env.emplace_back("XDG_DATA_HOME", share.string());
    // Were the folder taken, no window could open and the program would end all the same, saying so.
    spec.env.emplace_back("DISPLAY", std::nullopt);
    spec.env.emplace_back("WAYLAND_DISPLAY", std::nullopt);
    spec.pipe_stdin = false;
    Child app(spec);
    const std::string err = app.read_stderr();
    EXPECT_EQ(app.wait(60s), 1);
    EXPECT_NE(err.find("quorbel: refusing to use the data folder " + data.string() + ": " + share.string() +
                       " belongs to another user (plenk-other)"),
              std::string::npos)
        << err;
    EXPECT_EQ(read_text(own), "the user's own file");
    EXPECT_EQ(names_in(data), (std::vector<std::string>{"settings.json", "window.ini"}));
    EXPECT_TRUE(fs::is_symlink(data / "window.ini"));
}

}  // namespace
