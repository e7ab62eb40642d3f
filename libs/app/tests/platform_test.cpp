// The Linux platform layer's use of the desktop's programs: zenity for the file dialogs and xdg-open as the
// launcher. The test puts recording stand-ins for them first on PATH (the real ones need a person at the
// screen) and checks the command lines and how the answers are read, the launcher's exit status included.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "app/app.hpp"
#include "app/platform.hpp"
#include "headless.hpp"
#include "child.hpp"
#include "scoped_env.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using plenk::test::read_text;
using plenk::test::TempDir;
using plenk::test::write_text;

namespace {

// Fixture that puts the temporary folder in front of the real PATH, so a script written there by
// stand_in() is found before an installed program of the same name. The real PATH stays behind it
// because some scripts run env or sleep.
class DesktopPrograms : public ::testing::Test {
protected:
    TempDir tmp;
    // Read while the fixture is built, before SetUp() changes PATH. The null check is needed
    // because a std::string cannot be made from a null pointer.
    std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";

    // A program named `name` that writes its arguments, one per line, to `name`.args and then runs `body`.
    void stand_in(const std::string& name, const std::string& body) {
        const fs::path p = tmp.path() / name;
        // The redirection stands after "done", so the whole loop writes one file and a later call
        // replaces the record of the earlier one. An argument with blanks stays on one line, since
        // "$@" keeps arguments whole.
        write_text(p, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                          (tmp.path() / (name + ".args")).string() + "'\n" + body + "\n");
        // Without the execute bit a search of PATH would pass the script over.
        chmod(p.c_str(), 0755);
    }
    std::string args(const std::string& name) { return read_text(tmp.path() / (name + ".args")); }

    void SetUp() override { setenv("PATH", (tmp.path().string() + ":" + old_path).c_str(), 1); }
    void TearDown() override { setenv("PATH", old_path.c_str(), 1); }
};

// The answer is split at line ends alone: the blank in "a b.pdf" stays part of the path. The
// arguments are searched with their closing newline, so a longer option that merely begins the
// same way does not match.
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

// Status 1 with no output is how zenity reports a cancelled dialog. One script serves all three
// calls, and they express "nothing" differently: an empty list for the open dialog, an empty
// optional for the other two.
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

    // The folder dialog's call overwrites zenity.args, so the "--directory" found below cannot
    // stem from the save dialog above.
    stand_in("zenity", "printf '/out/parts\\n'");
    EXPECT_EQ(plenk::platform::folder_dialog("Split into folder"), fs::path("/out/parts"));
    EXPECT_NE(args("zenity").find("--directory\n"), std::string::npos);
}

TEST_F(DesktopPrograms, TheLaunchersFailureIsReportedAndALauncherStillRunningHasAcceptedTheTarget) {
    struct Case {
        const char* name;
        const char* body;
        bool ok;
    };
    // "$$" is the script's own process id, so that case ends by a signal and has no exit status.
    // "exec" puts sleep in place of the shell, so the launcher process itself is the one still
    // running.
    const Case cases[] = {
        {"opens and ends", "exit 0", true},
        {"no program for the link", "exit 3", false},
        {"the action failed", "echo 'no handler' >&2; exit 4", false},
        {"killed", "kill -9 $$", false},
        // The mail program runs in the launcher's foreground, until the person closes it.
        {"keeps running", "exec sleep 30", true},
    };
    const std::string target = "mailto:feedback@example.com?subject=Quorbel%20feedback";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // The record of the case before is removed first; otherwise a launcher that was not
        // started at all could pass the check of its arguments with the old file.
        fs::remove(tmp.path() / "xdg-open.args", ec);
        stand_in("xdg-open", c.body);
        const auto r = plenk::platform::open_with_system(target);
        EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error());
        if (!r) {
            EXPECT_NE(r.error().find("xdg-open"), std::string::npos) << r.error();
        }
        // An exact comparison: the target arrives as one single argument with its "?" and "%20"
        // untouched.
        EXPECT_EQ(args("xdg-open"), target + "\n");
    }
}

TEST_F(DesktopPrograms, NoLauncherAtAllIsAFailure) {
    // The real PATH is dropped as well, so an xdg-open installed on the machine is not found
    // either. TearDown() puts it back.
    setenv("PATH", tmp.path().c_str(), 1);  // nothing named xdg-open here
    const auto r = plenk::platform::open_with_system("https://example.com/releases");
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("xdg-open"), std::string::npos) << r.error();
}

TEST_F(DesktopPrograms, FeedbackNamesTheAddressWhenTheLauncherFindsNoMailProgram) {
    plenk::test::Headless ui;
    plenk::VavivirEra era(plenk::Settings::load(plenk::SettingsHome{tmp.path() / "home", nullptr}));
    stand_in("xdg-open", "exit 0");
    era.send_feedback();
    EXPECT_FALSE(era.toast_slot.has_value());
    EXPECT_EQ(args("xdg-open"), plenk::updates::feedback_mailto("") + "\n");

    stand_in("xdg-open", "exit 3");
    era.send_feedback();
    ASSERT_TRUE(era.toast_slot.has_value());
    EXPECT_EQ(era.toast_slot->text, "No email app found \u2014 write to feedback@quorbel.app");
    EXPECT_TRUE(era.toast_slot->error);
}

// The dialog and the launcher see the display and the session bus, and none of this program's secrets or the
// user's unrelated ones.
TEST_F(DesktopPrograms, TheDesktopProgramsGetOnlyTheEnvironmentTheyNeed) {
    struct Var {
        const char* name;
        const char* value;
        bool given;
    };
    const Var vars[] = {
        {"PLENK_API_KEY", "sk-plenk-4711", false},     {"PLENK_BRIDGE_TOKEN", "tok-4712", false},
        {"GITHUB_PAT", "ghp_4713", false},              {"DB_URL", "postgres://u:pw@db/x", false},
        {"DISPLAY", ":77", true},                       {"WAYLAND_DISPLAY", "wayland-7", true},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/x", true}, {"XDG_CURRENT_DESKTOP", "GNOME", true},
        {"LANG", "de_DE.UTF-8", true},
    };
    // The scripts write down the environment they were started with. They need PATH themselves to
    // find env.
    const fs::path seen_by_zenity = tmp.path() / "zenity.env", seen_by_launcher = tmp.path() / "xdg-open.env";
    stand_in("zenity", "env > '" + seen_by_zenity.string() + "'; exit 1");
    stand_in("xdg-open", "env > '" + seen_by_launcher.string() + "'; exit 0");
    {
        plenk::testing::EnvChanges env;
        for (const Var& v : vars) env.set(v.name, v.value);
        (void)plenk::platform::open_files_dialog("Open drawings", {"PDF drawings", {"pdf"}}, false);
        (void)plenk::platform::open_with_system("https://example.com/");
    }
    for (const fs::path& seen : {seen_by_zenity, seen_by_launcher}) {
        const std::string env = "\n" + read_text(seen);
        for (const Var& v : vars) {
            // The newline on both sides makes the match a whole line, so DISPLAY is not found
            // inside WAYLAND_DISPLAY. The newline put before the file's text lets its first line
            // match too.
            const std::string entry = "\n" + std::string(v.name) + "=" + v.value + "\n";
            EXPECT_EQ(env.find(entry) != std::string::npos, v.given) << seen << ": " << v.name;
        }
    }
}

// An empty entry in PATH (here a leading ":") does not make the current folder a place the dialog and the
// launcher are taken from.
TEST_F(DesktopPrograms, NoDesktopProgramIsTakenFromTheCurrentFolder) {
    const fs::path cwd = fs::current_path();
    fs::current_path(tmp.path());
    stand_in("zenity", "printf '/from/the/current/folder.pdf\\n'");
    stand_in("xdg-open", "exit 0");
    // An empty entry in PATH conventionally means the current folder, which now holds both
    // scripts. The second entry does not exist, so no other program can answer in their place.
    setenv("PATH", ":/nonexistent", 1);
    const auto chosen = plenk::platform::open_files_dialog("Open drawings", {"PDF drawings", {"pdf"}}, false);
    const auto launched = plenk::platform::open_with_system("https://example.com/");
    // The current folder belongs to the whole process, so it is restored before the checks.
    fs::current_path(cwd);
    EXPECT_TRUE(chosen.empty());
    EXPECT_FALSE(launched.has_value());
    // A script that ran would have left its record, so this tells "not started" from "started, but
    // its answer was ignored".
    EXPECT_FALSE(fs::exists(tmp.path() / "zenity.args"));
    EXPECT_FALSE(fs::exists(tmp.path() / "xdg-open.args"));
}

TEST(CommandKey, IsCtrlOnLinux) { EXPECT_EQ(plenk::platform::command_key_label(), "Ctrl+"); }

}  // namespace
