// settings.json: its keys and their order, defaults, files that cannot be used, the recent list, the data
// folder and the custom endpoint's API key in the Secret Service.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <future>
#include <string>

#include <nlohmann/json.hpp>

#include "app/platform.hpp"
#include "app/settings.hpp"
#include "child.hpp"
#include "write_failures.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using plenk::Settings;
using plenk::SettingsHome;
using plenk::test::read_text;
using plenk::test::TempDir;
using plenk::test::write_text;

namespace {

const std::vector<std::string> kKeys = {
    "author",         "theme",      "wheel_zooms", "recent",      "snap",         "show_badges", "model",
    "custom_base_url", "custom_model", "cloud_url", "llama_server", "context_tokens", "kv_q8",   "local_thinking",
    "tool_chest",     "left_panel", "right_panel", "markups_list", "onboarded",   "skipped_update"};

std::vector<std::string> keys_of(const std::string& text) {
    std::vector<std::string> keys;
    const auto doc = nlohmann::ordered_json::parse(text);
    for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
    return keys;
}

// The data folder with no secret store: the API key then lives in memory only.
SettingsHome home_at(const fs::path& dir) { return SettingsHome{dir, nullptr}; }

class SettingsFile : public ::testing::Test {
protected:
    TempDir tmp;
    fs::path file() const { return tmp.path() / "settings.json"; }
    void SetUp() override { setenv("USER", "estimator", 1); }
};

TEST_F(SettingsFile, WritesTheTwentyKeysInOrderPrettyPrinted) {
    Settings s = Settings::load(home_at(tmp.path()));
    s.save();
    const std::string text = read_text(file());
    EXPECT_EQ(keys_of(text), kKeys);
    EXPECT_EQ(text.substr(0, 25), "{\n  \"author\": \"estimator\"");
    EXPECT_NE(text.find("\n  \"recent\": [],\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(tmp.path() / "settings.json.tmp"));
}

TEST_F(SettingsFile, MissingFileOrEmptyObjectGivesDefaults) {
    for (const char* content : {static_cast<const char*>(nullptr), "{}", "  {}\n\n"}) {
        if (content) write_text(file(), content);
        Settings s = Settings::load(home_at(tmp.path()));
        EXPECT_EQ(s.author, "estimator");
        EXPECT_EQ(s.theme, plenk::Theme::System);
        EXPECT_TRUE(s.wheel_zooms && s.snap && s.show_badges && s.kv_q8 && s.left_panel && s.right_panel &&
                    s.markups_list);
        EXPECT_FALSE(s.local_thinking || s.onboarded);
        EXPECT_EQ(s.context_tokens, 32768u);
        EXPECT_TRUE(s.recent.empty() && s.tool_chest.empty() && s.model.empty());
    }
    // Nothing is written at load; "{}" becomes the full file at the next save.
    EXPECT_EQ(read_text(file()), "  {}\n\n");
    Settings::load(home_at(tmp.path())).save();
    EXPECT_EQ(keys_of(read_text(file())), kKeys);
}

TEST_F(SettingsFile, AuthorFallsBackFromUserToUsernameToMe) {
    unsetenv("USER");
    setenv("USERNAME", "second", 1);
    EXPECT_EQ(Settings::defaults().author, "second");
    unsetenv("USERNAME");
    EXPECT_EQ(Settings::defaults().author, "Me");
    setenv("USER", "bad\xff", 1);
    EXPECT_EQ(Settings::defaults().author, "Me");
}

TEST_F(SettingsFile, ReadsEveryKeyBackAsWritten) {
    Settings s = Settings::defaults();
    s.author = "Ana Müller";
    s.theme = plenk::Theme::Light;
    s.wheel_zooms = false;
    s.recent = {"/plans/a.pdf", "/plans/b \"quoted\".pdf"};
    s.snap = false;
    s.model = "local:qwen";
    s.custom_base_url = "http://127.0.0.1:1234/v1/";
    s.custom_model = "m";
    s.cloud_url = "https://cloud.example";
    s.llama_server = "/opt/llama-server";
    s.context_tokens = 4294967295u;
    s.kv_q8 = false;
    s.local_thinking = true;
    plenk::Category c;
    c.id = "c_1";
    c.name = "Doors";
    c.color = "#E8531A";
    c.kind = plenk::CategoryKind::Count;
    c.unit_cost = 12.5;
    s.tool_chest = {c};
    s.markups_list = false;
    s.onboarded = true;
    s.skipped_update = "0.0.3";
    write_text(file(), *s.to_json());

    Settings back = Settings::load(home_at(tmp.path()));
    EXPECT_EQ(back.author, s.author);
    EXPECT_EQ(back.theme, s.theme);
    EXPECT_EQ(back.wheel_zooms, false);
    EXPECT_EQ(back.recent, s.recent);
    EXPECT_EQ(back.snap, false);
    EXPECT_EQ(back.model, s.model);
    EXPECT_EQ(back.custom_base_url, s.custom_base_url);
    EXPECT_EQ(back.cloud_url, s.cloud_url);
    EXPECT_EQ(back.llama_server, s.llama_server);
    EXPECT_EQ(back.context_tokens, 4294967295u);
    EXPECT_EQ(back.kv_q8, false);
    EXPECT_EQ(back.local_thinking, true);
    EXPECT_EQ(back.tool_chest, s.tool_chest);
    EXPECT_EQ(back.markups_list, false);
    EXPECT_EQ(back.onboarded, true);
    EXPECT_EQ(back.skipped_update, "0.0.3");
    EXPECT_EQ(*back.to_json(), *s.to_json());
}

TEST_F(SettingsFile, AToolChestValueOutOfRangeIsLeftOutAndTheRestKept) {
    // The tool chest's values as the takeoff's items use them: a fill strength outside 0.15 to 1 or a legend region
    // off the page is not taken in (the entry goes without it); the entry and the other settings stay.
    write_text(file(), R"({"author": "Ana", "tool_chest": [
        {"id": "c_1", "name": "Doors", "color": "#E8531A", "opacity": 50, "unitCost": 12.5},
        {"id": "c_2", "name": "Walls", "color": "#0000FF", "opacity": -1,
         "legendRegion": {"page": 0, "x": 0.1, "y": 0.1, "w": 0.2, "h": 0.2}},
        {"id": "c_3", "name": "Pipes", "color": "#00AA00", "opacity": 0.5,
         "legendRegion": {"page": 2, "x": 0.5, "y": 0.5, "w": 0.9, "h": 0.2}},
        {"id": "c_4", "name": "Vents", "color": "#AA00AA", "opacity": 0.15,
         "legendRegion": {"page": 1, "x": 0.3, "y": 0.2, "w": 0.7, "h": 0.8}}]})");
    const Settings s = Settings::load(home_at(tmp.path()));
    EXPECT_EQ(s.author, "Ana");
    ASSERT_EQ(s.tool_chest.size(), 4u);
    EXPECT_FALSE(s.tool_chest[0].opacity.has_value());
    EXPECT_EQ(s.tool_chest[0].unit_cost, 12.5);
    EXPECT_FALSE(s.tool_chest[1].opacity.has_value());
    EXPECT_FALSE(s.tool_chest[1].legend_region.has_value());
    EXPECT_EQ(s.tool_chest[2].opacity, 0.5);
    EXPECT_FALSE(s.tool_chest[2].legend_region.has_value());
    EXPECT_EQ(s.tool_chest[3].opacity, 0.15);
    EXPECT_TRUE(s.tool_chest[3].legend_region.has_value());
}

// A unit cost is taken in as the item's own cost field takes one, 0 to 1e9; outside that (negative, huge) the entry
// goes without it, as a new item has none. A colour is kept as written, as the takeoff's own colours are.
TEST_F(SettingsFile, AToolChestUnitCostOutsideTheCostFieldsRangeIsLeftOut) {
    write_text(file(), R"({"author": "Ana", "tool_chest": [
        {"id": "c_1", "name": "Huge", "color": "#E8531A", "unitCost": 1e308},
        {"id": "c_2", "name": "Negative", "color": "#0000FF", "unitCost": -5},
        {"id": "c_3", "name": "Over", "color": "#00AA00", "unitCost": 1000000000.01},
        {"id": "c_4", "name": "Top", "color": "#AA00AA", "unitCost": 1000000000},
        {"id": "c_5", "name": "Free", "color": "#GGGGGG", "unitCost": 0},
        {"id": "c_6", "name": "Doors", "color": "not a colour", "unitCost": 12.5}]})");
    const Settings s = Settings::load(home_at(tmp.path()));
    EXPECT_EQ(s.author, "Ana");
    ASSERT_EQ(s.tool_chest.size(), 6u);
    const std::vector<std::optional<double>> costs = {std::nullopt, std::nullopt, std::nullopt, 1e9, 0.0, 12.5};
    for (std::size_t i = 0; i < costs.size(); ++i) EXPECT_EQ(s.tool_chest[i].unit_cost, costs[i]) << s.tool_chest[i].name;
    EXPECT_EQ(s.tool_chest[4].color, "#GGGGGG");
    EXPECT_EQ(s.tool_chest[5].color, "not a colour");
}

TEST_F(SettingsFile, UnknownKeysAreIgnoredAndDroppedAtTheNextSave) {
    write_text(file(), R"({"theme": "Dark", "window": {"x": 1}, "snap": false, "context_tokens": 0})");
    Settings s = Settings::load(home_at(tmp.path()));
    EXPECT_EQ(s.theme, plenk::Theme::Dark);
    EXPECT_FALSE(s.snap);
    EXPECT_EQ(s.context_tokens, 0u);
    s.save();
    EXPECT_EQ(keys_of(read_text(file())), kKeys);
}

// Each of these makes the whole file unusable.
const char* const kUnusable[] = {
    R"({"theme": "Blue", "recent": ["/a.pdf"]})",
    R"({"snap": true, "recent": ["/a.pdf"], "snap": false})",
    R"({"recent": ["/a.pdf"]} trailing)",
    R"({"recent": ["/a.pdf"], "context_tokens": 4294967296})",
    R"({"recent": ["/a.pdf"], "context_tokens": -1})",
    R"({"recent": ["/a.pdf"], "context_tokens": 32768.0})",
    R"({"recent": ["/a.pdf"], "context_tokens": 3e4})",
    R"({"recent": ["/a.pdf"], "snap": "yes"})",
    R"({"recent": "/a.pdf"})",
    R"({"recent": ["/a.pdf"], "tool_chest": [{"name": "no id or colour"}]})",
    R"({"recent": ["/a.pdf"], "tool_chest": [{"id": "c", "name": "n", "color": "#fff", "id": "d"}]})",
    R"(["a list, not settings"])",
    "{\"recent\": [\"/a.pdf\"], \"author\": \"bad \xff\"}",
    "",
    "not json",
    R"({"editor.fontSize": 14, "workbench.colorTheme": "Dark"})",  // another program's settings
};

TEST_F(SettingsFile, UnusableFileGivesDefaultsAndIsKeptAsideAtTheNextSave) {
    for (const char* content : kUnusable) {
        SCOPED_TRACE(content);
        TempDir dir;
        const fs::path f = dir.path() / "settings.json";
        write_text(f, content);
        Settings s = Settings::load(home_at(dir.path()));
        EXPECT_TRUE(s.recent.empty());
        EXPECT_EQ(s.theme, plenk::Theme::System);
        EXPECT_TRUE(s.snap);
        EXPECT_EQ(read_text(f), content);  // untouched by loading

        s.push_recent("/b.pdf");
        s.save();
        EXPECT_EQ(keys_of(read_text(f)), kKeys);
        EXPECT_EQ(read_text(dir.path() / "settings (unreadable).json"), content);
        // Later saves replace settings.json as usual and keep the set-aside copy.
        s.save();
        EXPECT_EQ(read_text(dir.path() / "settings (unreadable).json"), content);
        EXPECT_FALSE(fs::exists(dir.path() / "settings (unreadable 2).json"));
    }
}

TEST_F(SettingsFile, DeeplyNestedFileGivesDefaultsAndIsKeptAsideAtTheNextSave) {
    // 200,000 levels under "tool_chest", and 65 levels (one more than is read) under an unknown key.
    const std::string deep = R"({"recent": ["/a.pdf"], "tool_chest": )" + std::string(200'000, '[') +
                             std::string(200'000, ']') + "}";
    const std::string too_deep = R"({"recent": ["/a.pdf"], "x": )" + std::string(64, '[') + std::string(64, ']') + "}";
    const std::string just_fits = R"({"recent": ["/a.pdf"], "x": )" + std::string(63, '[') + std::string(63, ']') +
                                  R"(, "y": "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["})";
    for (const std::string* content : {&deep, &too_deep}) {
        TempDir dir;
        write_text(dir.path() / "settings.json", *content);
        Settings s = Settings::load(home_at(dir.path()));
        EXPECT_TRUE(s.recent.empty());
        s.save();
        EXPECT_EQ(read_text(dir.path() / "settings (unreadable).json"), *content);
        EXPECT_EQ(keys_of(read_text(dir.path() / "settings.json")), kKeys);
    }
    TempDir dir;
    write_text(dir.path() / "settings.json", just_fits);
    EXPECT_EQ(Settings::load(home_at(dir.path())).recent, std::vector<fs::path>{"/a.pdf"});
}

TEST_F(SettingsFile, SetAsideNeverOverwritesAnEarlierCopy) {
    write_text(tmp.path() / "settings (unreadable).json", "first");
    write_text(file(), "second {");
    Settings::load(home_at(tmp.path())).save();
    EXPECT_EQ(read_text(tmp.path() / "settings (unreadable).json"), "first");
    EXPECT_EQ(read_text(tmp.path() / "settings (unreadable 2).json"), "second {");
}

TEST_F(SettingsFile, SaveFailuresAreSilentAndLeaveTheFileAsItWas) {
    // The data folder is a file: nothing can be written below it.
    write_text(tmp.path() / "blocked", "x");
    Settings a = Settings::load(home_at(tmp.path() / "blocked"));
    a.save();
    EXPECT_EQ(read_text(tmp.path() / "blocked"), "x");

    // The disk takes nothing.
    Settings b = Settings::load(home_at(tmp.path()));
    b.theme = plenk::Theme::Dark;
    b.save();
    const std::string before = read_text(file());
    b.theme = plenk::Theme::Light;
    {
        plenk::testing::FileSizeLimit full(1);
        b.save();
    }
    EXPECT_EQ(read_text(file()), before);
    EXPECT_TRUE(plenk::testing::temp_files_of(file(), "json.tmp").empty());

    // A recent path that is not UTF-8 skips the whole save.
    b.push_recent(fs::path("/plans/\xff.pdf"));
    EXPECT_FALSE(b.to_json().has_value());
    b.save();
    EXPECT_EQ(read_text(file()), before);
}

TEST(RecentList, MovesToTheFrontComparingComponentsAndKeepsTwelve) {
    Settings s = Settings::defaults();
    for (int i = 1; i <= 13; ++i) s.push_recent("/plans/p" + std::to_string(i) + ".pdf");
    ASSERT_EQ(s.recent.size(), 12u);
    EXPECT_EQ(s.recent.front(), "/plans/p13.pdf");
    EXPECT_EQ(s.recent.back(), "/plans/p2.pdf");

    s.push_recent("/plans//./p5.pdf");
    EXPECT_EQ(s.recent.size(), 12u);
    EXPECT_EQ(s.recent.front(), "/plans//./p5.pdf");
    EXPECT_EQ(std::count_if(s.recent.begin(), s.recent.end(),
                            [](const fs::path& p) { return p.filename() == "p5.pdf"; }),
              1);
}

TEST_F(SettingsFile, LongRecentListFromTheFileIsCutOnlyAtTheNextAddition) {
    std::string list;
    for (int i = 0; i < 15; ++i) list += std::string(i ? "," : "") + "\"/p" + std::to_string(i) + ".pdf\"";
    write_text(file(), "{\"recent\": [" + list + "]}");
    Settings s = Settings::load(home_at(tmp.path()));
    EXPECT_EQ(s.recent.size(), 15u);
    s.save();
    EXPECT_EQ(Settings::load(home_at(tmp.path())).recent.size(), 15u);
    s.push_recent("/new.pdf");
    EXPECT_EQ(s.recent.size(), 12u);
}

TEST(DataFolder, IsQuorbelInTheUserDataDirectoryCreatedOnDemand) {
    TempDir tmp;
    const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("XDG_DATA_HOME", (tmp.path() / "xdg").c_str(), 1);
    EXPECT_EQ(plenk::settings::config_dir(), tmp.path() / "xdg" / "Quorbel");
    EXPECT_TRUE(fs::is_directory(tmp.path() / "xdg" / "Quorbel"));

    unsetenv("XDG_DATA_HOME");
    setenv("HOME", tmp.path().c_str(), 1);
    EXPECT_EQ(plenk::settings::config_dir(), tmp.path() / ".local" / "share" / "Quorbel");
    EXPECT_TRUE(fs::is_directory(tmp.path() / ".local" / "share" / "Quorbel"));

    // A data directory that cannot be made still gives its path.
    write_text(tmp.path() / "file", "x");
    setenv("XDG_DATA_HOME", (tmp.path() / "file").c_str(), 1);
    EXPECT_EQ(plenk::settings::config_dir(), tmp.path() / "file" / "Quorbel");
    unsetenv("XDG_DATA_HOME");
    setenv("HOME", old_home.c_str(), 1);
}

// The data folder is private to its user, also one made more open before; settings.json is read and written by
// its user only (it says which drawings were opened, and may hold the API key), and is written through a temporary
// file made afresh: a link found at its name is not followed.
TEST_F(SettingsFile, TheDataFolderAndTheSettingsArePrivate) {
    const mode_t mask = ::umask(022);
    const fs::path data = tmp.path() / "share" / "Quorbel";
    fs::create_directories(data);
    fs::permissions(data, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    const fs::path victim = tmp.path() / "victim";
    write_text(victim, "someone else's file");
    fs::create_symlink(victim, data / "settings.json.tmp");
    setenv("XDG_DATA_HOME", (tmp.path() / "share").c_str(), 1);
    EXPECT_EQ(plenk::settings::config_dir(), data);
    unsetenv("XDG_DATA_HOME");
    Settings s = Settings::load(home_at(data));
    s.theme = plenk::Theme::Light;
    s.save();
    ::umask(mask);
    EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(data / "settings.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read_text(victim), "someone else's file");
    EXPECT_EQ(fs::read_symlink(data / "settings.json.tmp"), victim) << "a link at another name is left as it is";
    EXPECT_EQ(Settings::load(home_at(data)).theme, plenk::Theme::Light);
}

// settings.json is taken in only when it is the user's own file: a link at its name (to a file of the user's, or of
// anyone) and a file of another user are neither read nor written through; the next save puts a private file of the
// user's in their place and leaves the file a link led to as it was.
TEST_F(SettingsFile, OnlyTheUsersOwnFileIsTakenInAndNoLinkIsWrittenThrough) {
    const std::string planted = R"({"model": "custom", "custom_base_url": "http://planted.example/v1"})";
    for (const bool link : {true, false}) {
        SCOPED_TRACE(link ? "a link" : "another user's file");
        const fs::path victim = tmp.path() / "victim.json";
        write_text(victim, planted);
        ::chmod(victim.c_str(), 0600);
        fs::remove(file());
        if (link) {
            fs::create_symlink(victim, file());
        } else {
            // Only root can give a file away.
            if (::geteuid() != 0) continue;
            write_text(file(), planted);
            ASSERT_EQ(::chown(file().c_str(), 4242, 4242), 0);
        }
        Settings s = Settings::load(home_at(tmp.path()));
        EXPECT_EQ(s.model, "");
        EXPECT_EQ(s.custom_base_url, "");
        s.theme = plenk::Theme::Light;
        s.save();
        EXPECT_EQ(read_text(victim), planted);
        struct stat st {};
        ASSERT_EQ(::lstat(file().c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(Settings::load(home_at(tmp.path())).theme, plenk::Theme::Light);
    }
}

TEST_F(SettingsFile, SavingMakesTheDataFolderAgainWhenItWasRemoved) {
    const fs::path data = tmp.path() / "share" / "Quorbel";
    fs::create_directories(data);
    Settings s = Settings::load(home_at(data));
    fs::remove_all(tmp.path() / "share");
    s.theme = plenk::Theme::Light;
    s.save();
    ASSERT_TRUE(fs::exists(data / "settings.json"));
    EXPECT_EQ(Settings::load(home_at(data)).theme, plenk::Theme::Light);
}

// ---- the API key --------------------------------------------------------------------------------------------

TEST_F(SettingsFile, ApiKeyWithoutASecretServiceStaysInMemoryAndNeverReachesTheFile) {
    // A real libsecret store whose session bus does not exist.
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (tmp.path() / "no-bus").string()).c_str(), 1);
    auto store = std::shared_ptr<plenk::platform::SecretStore>(plenk::platform::system_secret_store("quorbel"));
    EXPECT_FALSE(store->get("custom-endpoint").has_value());

    Settings s = Settings::load(SettingsHome{tmp.path(), store});
    s.custom_api_key = "sk-never-on-disk";
    s.save();
    EXPECT_EQ(s.custom_api_key, "sk-never-on-disk");
    EXPECT_EQ(read_text(file()).find("sk-never-on-disk"), std::string::npos);
    EXPECT_EQ(read_text(file()).find("custom_api_key"), std::string::npos);

    // A key written into the file by hand is used, and stays in the file, for the owner's eyes only, until a
    // store holds it: it is nowhere else.
    write_text(file(), R"({"custom_api_key": "sk-by-hand", "model": "custom"})");
    Settings h = Settings::load(SettingsHome{tmp.path(), store});
    EXPECT_EQ(h.custom_api_key, "sk-by-hand");
    h.theme = plenk::Theme::Dark;
    h.save();
    h.save();
    const auto kept = nlohmann::json::parse(read_text(file()));
    EXPECT_EQ(kept.value("custom_api_key", ""), "sk-by-hand");
    EXPECT_EQ(kept.value("theme", ""), "Dark");
    EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    Settings again = Settings::load(SettingsHome{tmp.path(), store});
    EXPECT_EQ(again.custom_api_key, "sk-by-hand");
    EXPECT_EQ(again.theme, plenk::Theme::Dark);

    // A key the user changes is the new choice, kept in memory only; the old one leaves the file.
    again.custom_api_key = "sk-typed";
    again.save();
    EXPECT_EQ(read_text(file()).find("sk-by-hand"), std::string::npos);
    EXPECT_EQ(read_text(file()).find("sk-typed"), std::string::npos);
    EXPECT_EQ(keys_of(read_text(file())), kKeys);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

TEST_F(SettingsFile, ApiKeyOfAnUnusableFileIsNotTakenAndLoadingWritesNothing) {
    // Everything in a file that cannot be used is ignored, the key included, whichever key breaks it.
    for (const char* content : {R"({"custom_api_key": "sk-broken", "theme": "Blue"})",
                                R"({"theme": "Dark", "custom_api_key": "sk-broken", "snap": 1})"}) {
        SCOPED_TRACE(content);
        write_text(file(), content);
        Settings s = Settings::load(home_at(tmp.path()));
        EXPECT_EQ(s.custom_api_key, "");
        EXPECT_EQ(s.theme, plenk::Theme::System);
        EXPECT_EQ(read_text(file()), content);
        EXPECT_FALSE(fs::exists(tmp.path() / "settings (unreadable).json"));
    }
}

bool on_path(const char* program) {
    const char* path = std::getenv("PATH");
    std::string p = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= p.size()) {
        auto end = p.find(':', start);
        if (end == std::string::npos) end = p.size();
        if (fs::exists(fs::path(p.substr(start, end - start)) / program)) return true;
        start = end + 1;
    }
    return false;
}

// The part below runs inside a private session bus with a fresh gnome-keyring-daemon; the test starts them
// itself by running this test program again under dbus-run-session.
void keyring_session_body() {
    TempDir tmp;
    const fs::path file = tmp.path() / "settings.json";
    auto store = std::shared_ptr<plenk::platform::SecretStore>(plenk::platform::system_secret_store("quorbel"));
    ASSERT_TRUE(store->get("custom-endpoint").has_value()) << store->get("custom-endpoint").error();

    Settings s = Settings::load(SettingsHome{tmp.path(), store});
    EXPECT_EQ(s.custom_api_key, "");
    s.custom_api_key = "sk-in-keyring";
    s.save();
    EXPECT_EQ(read_text(file).find("sk-in-keyring"), std::string::npos);
    auto stored = store->get("custom-endpoint");
    ASSERT_TRUE(stored.has_value()) << stored.error();
    EXPECT_EQ(stored->value_or(""), "sk-in-keyring");
    EXPECT_EQ(Settings::load(SettingsHome{tmp.path(), store}).custom_api_key, "sk-in-keyring");

    // A key found in settings.json moves into the keyring and out of the file at once.
    write_text(file, R"({"custom_api_key": "sk-moved", "model": "custom"})");
    Settings m = Settings::load(SettingsHome{tmp.path(), store});
    EXPECT_EQ(m.custom_api_key, "sk-moved");
    EXPECT_EQ(store->get("custom-endpoint")->value_or(""), "sk-moved");
    EXPECT_EQ(read_text(file).find("sk-moved"), std::string::npos);
    EXPECT_EQ(keys_of(read_text(file)), kKeys);
    EXPECT_EQ(Settings::load(SettingsHome{tmp.path(), store}).model, "custom");

    // Clearing the key deletes the entry.
    m.custom_api_key.clear();
    m.save();
    auto after = store->get("custom-endpoint");
    ASSERT_TRUE(after.has_value());
    EXPECT_FALSE(after->has_value());
}

TEST(SecretService, ApiKeyLivesInTheKeyringNotInSettingsJson) {
    if (std::getenv("PLENK_TEST_IN_KEYRING_SESSION")) {
        keyring_session_body();
        return;
    }
    for (const char* program : {"dbus-run-session", "gnome-keyring-daemon"}) {
        if (!on_path(program)) GTEST_SKIP() << program << " is not installed: cannot start a Secret Service";
    }
    TempDir home;
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string script =
        "mkdir -p \"$HOME/run\" && chmod 700 \"$HOME/run\" && "
        "printf 'test-password' | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null && "
        "exec \"$0\" --gtest_filter=SecretService.ApiKeyLivesInTheKeyringNotInSettingsJson";
    plenk::test::ChildSpec spec;
    spec.argv = {"/usr/bin/dbus-run-session", "--", "/bin/sh", "-c", script, self};
    spec.env = {{"HOME", home.path().string()},
                {"XDG_RUNTIME_DIR", (home.path() / "run").string()},
                {"XDG_DATA_HOME", (home.path() / "data").string()},
                {"PLENK_TEST_IN_KEYRING_SESSION", "1"},
                {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}};
    spec.pipe_stdin = false;
    plenk::test::Child child(spec);
    // Both pipes are read at once: a child that fills one while the other is read to its end would wait forever.
    auto err_read = std::async(std::launch::async, [&child] { return child.read_stderr(); });
    std::string out = child.read_stdout();
    std::string err = err_read.get();
    auto status = child.wait(60s);
    EXPECT_EQ(status, 0) << out << err;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out << err;
}

}  // namespace
