// The Linux platform layer's use of the desktop's programs: zenity for the file dialogs and xdg-open as the
// launcher. The test puts recording stand-ins for them first on PATH (the real ones need a person at the
// screen) and checks the command lines and how the answers are read.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <sys/stat.h>

#include "app/platform.hpp"
#include "child.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using plenk::test::read_text;
using plenk::test::TempDir;
using plenk::test::write_text;

namespace {

class DesktopPrograms : public ::testing::Test {
protected:
    TempDir tmp;
    std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";

    // A program named `name` that writes its arguments, one per line, to `name`.args and then runs `body`.
    void stand_in(const std::string& name, const std::string& body) {
        const fs::path p = tmp.path() / name;
        write_text(p, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                          (tmp.path() / (name + ".args")).string() + "'\n" + body + "\n");
        chmod(p.c_str(), 0755);
    }
    std::string args(const std::string& name) { return read_text(tmp.path() / (name + ".args")); }

    void SetUp() override { setenv("PATH", (tmp.path().string() + ":" + old_path).c_str(), 1); }
    void TearDown() override { setenv("PATH", old_path.c_str(), 1); }
};

TEST_F(DesktopPrograms, OpenDialogOffersPdfFilesAndReadsEveryChosenPath) {
    stand_in("zenity", "printf '/plans/a b.pdf\\n/plans/C.PDF\\n'");
    const auto got = plenk::platform::open_files_dialog("Open drawings", {"PDF drawings", {"pdf"}}, true);
    EXPECT_EQ(got, (std::vector<fs::path>{"/plans/a b.pdf", "/plans/C.PDF"}));
    const std::string a = args("zenity");
    EXPECT_NE(a.find("--file-selection\n"), std::string::npos) << a;
    EXPECT_NE(a.find("--title=Open drawings\n"), std::string::npos) << a;
    EXPECT_NE(a.find("--file-filter=PDF drawings | *.pdf *.PDF\n"), std::string::npos) << a;
    EXPECT_NE(a.find("--multiple\n"), std::string::npos) << a;
}

TEST_F(DesktopPrograms, CancelledDialogsGiveNothing) {
    stand_in("zenity", "exit 1");
    EXPECT_TRUE(plenk::platform::open_files_dialog("Open drawings", {"PDF drawings", {"pdf"}}, true).empty());
    EXPECT_FALSE(plenk::platform::save_file_dialog("Export", "plan quantities.csv", {"CSV", {"csv"}}).has_value());
    EXPECT_FALSE(plenk::platform::folder_dialog("Split into folder").has_value());
}

TEST_F(DesktopPrograms, SaveDialogProposesTheDefaultNameAndAsksBeforeReplacing) {
    stand_in("zenity", "printf '/out/plan quantities.csv\\n'");
    EXPECT_EQ(plenk::platform::save_file_dialog("Export quantities", "plan quantities.csv", {"CSV", {"csv"}}),
              fs::path("/out/plan quantities.csv"));
    const std::string a = args("zenity");
    EXPECT_NE(a.find("--save\n"), std::string::npos) << a;
    EXPECT_NE(a.find("--confirm-overwrite\n"), std::string::npos) << a;
    EXPECT_NE(a.find("--filename=plan quantities.csv\n"), std::string::npos) << a;

    stand_in("zenity", "printf '/out/parts\\n'");
    EXPECT_EQ(plenk::platform::folder_dialog("Split into folder"), fs::path("/out/parts"));
    EXPECT_NE(args("zenity").find("--directory\n"), std::string::npos);
}

TEST_F(DesktopPrograms, LauncherGetsTheTargetWithoutBeingWaitedFor) {
    stand_in("xdg-open", "sleep 5");
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(plenk::platform::open_with_system("mailto:feedback@example.com?subject=Quorbel%20feedback"));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    for (int i = 0; i < 200 && !fs::exists(tmp.path() / "xdg-open.args"); ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(args("xdg-open"), "mailto:feedback@example.com?subject=Quorbel%20feedback\n");
}

TEST(CommandKey, IsCtrlOnLinux) { EXPECT_EQ(plenk::platform::command_key_label(), "Ctrl+"); }

}  // namespace
