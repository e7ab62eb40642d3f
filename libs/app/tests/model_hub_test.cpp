// The model hub: the model menu with memory verdicts, the models window's tabs, the device-link sign-in against
// a fake cloud service, downloads from a loopback model hub, the custom endpoint's model list from the scripted
// chat server, the outside tools through fake claude and codex programs, and the local server's loading state
// with a stand-in llama-server. Whole frames run headless.
#include "plenk_build_paths.hpp"
#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "agent/agent.hpp"
#include "agent/tests/fake/fake_chat_server.hpp"
#include "app/icons.hpp"
#include "app/model_hub.hpp"
#include "app/theme.hpp"
#include "child.hpp"
#include "cloud/tests/fake_cloud.hpp"
#include "headless.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using plenk::FrameIO;
using plenk::MenuRow;
using plenk::ModelHub;
using plenk::Palette;
using plenk::Settings;

namespace {

// Sets an environment variable for one scope.
class Env {
public:
    // The old value is copied into a string before setenv runs, because the pointer that getenv
    // returns may not survive a change to the environment.
    Env(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    // A variable that did not exist before is removed again rather than set to an empty string,
    // which a program could tell apart. Two guards for one name nest correctly, since the inner
    // one is destroyed first and puts back what the outer one had set.
    ~Env() {
        if (old_) setenv(name_.c_str(), old_->c_str(), 1);
        else unsetenv(name_.c_str());
    }

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A sparse file of `size` bytes.
void sized_file(const fs::path& p, std::uint64_t size) {
    fs::create_directories(p.parent_path());
    // The temporary stream is closed at the end of this statement, so the file exists on disk when
    // resize_file opens it.
    std::ofstream(p).put('x');
    // Growing the file by resizing leaves a hole instead of written bytes, which lets a test have
    // a model of 200 GiB on a file system with sparse files.
    fs::resize_file(p, size);
}

// Builds the record of an installed model together with its files on disk. The weights hold no
// GGUF content, so the result suits code that goes by sizes and paths; tests that need a parsed
// file use gguf() instead.
plenk::models::InstalledModel local(std::string id, std::uint64_t size, const fs::path& dir, bool vision = true) {
    plenk::models::InstalledModel m;
    m.id = id;
    m.label = "Model " + id;
    m.model = dir / (id + ".gguf");
    sized_file(m.model, size);
    if (vision) {
        m.mmproj = dir / (id + "-mmproj.gguf");
        sized_file(*m.mmproj, 1000);
    }
    // Counts the weights alone: the 1000 bytes of the projector are left out, so the sizes shown
    // in the menu are exactly the ones the test passed in.
    m.size_bytes = size;
    m.vision = vision;
    return m;
}

constexpr std::uint64_t kGiB = 1ull << 30;

// What the hub's services were told, in order; they are called on the hub's threads and read on the test's.
class Said {
public:
    void add(std::string what) {
        std::lock_guard lock(mutex_);
        said_.push_back(std::move(what));
    }
    // Returns a copy, so the caller can look through it while the hub's threads go on adding
    // entries.
    std::vector<std::string> all() const {
        std::lock_guard lock(mutex_);
        return said_;
    }

private:
    // Mutable because all() is const and still has to lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> said_;
};

// Fixture that runs a whole ModelHub with replaced services, a clock moved by hand and a temporary
// data folder. A test overrides the services it cares about, calls started() to let the start work
// finish, and then alternates poll() with a drawn frame. Services have to be in place before the
// first poll, because that is what starts the work that calls them.
class Hub : public ::testing::Test {
protected:
    // Declared before the hub and therefore destroyed after it, so the folder still exists while
    // the hub shuts down. The clock, data_home and settings stand before the hub for the same
    // order.
    plenk::test::TempDir dir;
    plenk::test::Headless ui;
    plenk::test::ManualClock clock;
    std::optional<Env> data_home;
    Settings settings;
    ModelHub hub;
    const Palette& p = Palette::dark_set();
    // Held by shared_ptr because the service functions keep their own copies: this member is
    // destroyed before the hub, and a late call from the hub still finds a live object. The same
    // holds for `stored`.
    std::shared_ptr<std::vector<std::string>> opened = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<Said> stored = std::make_shared<Said>();

    void SetUp() override {
        plenk::theme::install_fonts(*ImGui::GetIO().Fonts);
        plenk::theme::apply(true);
        // Points the data folder into the temporary directory, so that the tests using the real
        // model store start from an empty one and leave the user's models alone.
        data_home.emplace("XDG_DATA_HOME", (dir.path() / "data").string());
        settings = Settings::load(plenk::SettingsHome{dir.path() / "cfg", nullptr});
        auto& s = hub.services;
        s.now = clock.fn();
        // No stored sign-in, so the hub starts signed out. A test that wants one replaces this
        // function before started().
        s.load_signin = [] { return std::optional<plenk::cloud::token::SignIn>{}; };
        s.save_signin = [st = stored](const std::string& token, const plenk::cloud::Account& a) {
            st->add(token + " " + a.email);
        };
        s.clear_signin = [st = stored] { st->add("cleared"); };
        s.installed = [] { return std::vector<plenk::models::InstalledModel>{}; };
        // Fixed figures instead of the real machine's, so that the verdicts the tests expect are
        // the same on every computer.
        s.memory = [] { return plenk::models::MemoryInfo{64 * kGiB, 40 * kGiB, 48 * kGiB}; };
        s.device_name = [] { return std::string("Quorbel on test"); };
        s.open_url = [o = opened](const std::string& url) { o->push_back(url); };
        s.tool_status = [](plenk::channel::Channel) { return plenk::channel::ChannelStatus{}; };
        s.tool_workdir = dir.path() / "caddow";
    }

    // Polls until `done` holds (true) or 15 s pass (false).
    bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
        for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
            FrameIO io;
            hub.poll(io, settings);
            if (done()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    // One poll whose FrameIO is handed back, for tests that look at repaint_after.
    FrameIO poll() {
        FrameIO io;
        hub.poll(io, settings);
        return io;
    }
    // Waits until the start work has settled: the memory is measured and no cloud job is running.
    // Without this a test could set fields by hand while the first answers are still coming in.
    void started() {
        ASSERT_TRUE(pump([&] { return hub.memory.has_value() && !hub.busy_cloud(); }));
    }

    // One frame of the menu in a window, or of the models window.
    void menu_frame() {
        ui.frame([&] {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(420, 880));
            ImGui::Begin("menu", nullptr, ImGuiWindowFlags_NoDecoration);
            hub.model_menu(settings, p);
            ImGui::End();
        });
    }
    // The models window, made large enough to show a whole tab without scrolling.
    void window_frame() {
        ui.frame([&] {
            hub.window(settings, p);
            // Acts by name on the window that hub.window has just created, so it has to come after
            // that call. The new size shapes the layout from the next frame on, which is why the
            // first call below draws twice.
            ImGui::SetWindowPos("Models", ImVec2(0, 0));
            ImGui::SetWindowSize("Models", ImVec2(760, 890));
        });
        if (!sized_) {
            // Set before the recursive call, so the recursion goes one level deep and ends.
            // Afterwards the recorded targets come from a frame laid out at the full size.
            sized_ = true;
            poll();
            window_frame();
        }
    }
    bool sized_ = false;
    // A click on what the view drew under `label` in the last frame: press and release over two frames.
    void click(const std::string& label, bool menu) {
        // The target is a copy, which matters because the polls and frames below may rebuild
        // hub.targets. It comes from the last frame drawn, so the view has to be drawn, and up to
        // date, before a click.
        auto t = target(label);
        ASSERT_TRUE(t) << "nothing drawn as " << label;
        ui.mouse_at(t->x + t->w / 2, t->y + t->h / 2);
        // ImGui buttons act on release by default, so the press and the release each need a frame
        // of their own. A single frame with both would not reliably count as a click.
        for (bool down : {true, false}) {
            ui.mouse_down(down);
            poll();
            menu ? menu_frame() : window_frame();
        }
        // Moves the pointer off the view, so that the frames after this one are not drawn with the
        // clicked item hovered.
        ui.mouse_at(-100, -100);
    }
    // Finds the first target whose label matches exactly, icon glyph and spaces included, and
    // returns a copy of it. Nothing drawn under that label gives an empty result.
    std::optional<ModelHub::Target> target(const std::string& label) const {
        for (const auto& t : hub.targets)
            if (t.label == label) return t;
        return std::nullopt;
    }
    bool drawn(const std::string& label) const { return target(label).has_value(); }
    // Reads the file from disk, so a check on it proves that the setting was written and not
    // merely changed in memory.
    std::string saved() const { return plenk::test::read_text(dir.path() / "cfg" / "settings.json"); }

    // Returns a pointer into the given vector, or null when no title matches. The pointer is valid
    // until that vector is assigned again, so look the row up anew after each call to menu_rows.
    static const MenuRow* row(const std::vector<MenuRow>& rows, const std::string& title) {
        for (const auto& r : rows)
            if (r.title == title) return &r;
        return nullptr;
    }
};

// The draw list of the models window's scrolling content.
const ImDrawList* content_list() {
    // ImGui names a child window after its parent and its label and then appends an id, so the
    // name can only be matched by its beginning. The result is null if the window has not been
    // created yet.
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
        if (std::string_view(w->Name).starts_with("Models/content")) return w->DrawList;
    return nullptr;
}

// ---- Texts ------------------------------------------------------------------------------------------------------

TEST(HubTexts, CloudConfigHostnameSizesProgressAndCredits) {
    Settings s = Settings::defaults();
    for (auto [url, want] : std::vector<std::pair<std::string, std::string>>{
             {"  http://127.0.0.1:9/api//  ", "http://127.0.0.1:9/api"}, {"///", ""}}) {
        s.cloud_url = url;
        EXPECT_EQ(plenk::hub::cloud_cfg(s).base_url, want) << url;
    }
    // Blanks alone count as no address at all, and the configuration then comes from the
    // environment.
    s.cloud_url = "   ";
    EXPECT_EQ(plenk::hub::cloud_cfg(s).base_url, plenk::cloud::CloudConfig::from_environment().base_url);

    EXPECT_EQ(plenk::hub::hostname_from(std::string(" \n\t ")), "this computer");
    EXPECT_EQ(plenk::hub::hostname_from(std::nullopt), "this computer");
    EXPECT_EQ(plenk::hub::hostname_from(std::string("studio-mac\n")), "studio-mac");
    // The byte 0xFF cannot occur in UTF-8; it is replaced by U+FFFD, which is the three bytes EF
    // BF BD.
    EXPECT_EQ(plenk::hub::hostname_from(std::string("bad\xff")), "bad\xEF\xBF\xBD");
    EXPECT_FALSE(plenk::hub::hostname().empty());

    plenk::models::DownloadProgress d;
    d.total_bytes = 4'000'000'000;
    d.done_bytes = 1'000'000'000;
    d.bytes_per_sec = 10'000'000;
    // Sizes are in units of 10^9 bytes here. The time is what remains divided by the rate:
    // 3,000,000,000 bytes at 10,000,000 per second are 300 s, shown as 5m.
    EXPECT_EQ(plenk::hub::progress_text(d), "1.0 / 4.0 GB · 10 MB/s · 5m left");
    // With a rate of zero no remaining time can be worked out, so speed and time are both left
    // out. With an unknown total, further down, the whole text is empty.
    d.bytes_per_sec = 0;
    EXPECT_EQ(plenk::hub::progress_text(d), "1.0 / 4.0 GB");
    d.total_bytes = 0;
    EXPECT_EQ(plenk::hub::progress_text(d), "");
    // 7500 seconds give 2 hours and 5 minutes. Seconds are shown below one minute; exactly 60
    // already reads "1m".
    EXPECT_EQ(plenk::hub::time_left(2 * 3600 + 5 * 60), "2h 5m");
    EXPECT_EQ(plenk::hub::time_left(59), "59s");
    EXPECT_EQ(plenk::hub::time_left(60), "1m");

    // Divides by 1024 and cuts the rest off: 100000 / 1024 is 97.66 and shows as 97K, while 32768
    // gives exactly 32K.
    EXPECT_EQ(plenk::hub::context_label(100000), "97K tokens");
    EXPECT_EQ(plenk::hub::context_label(32768), "32K tokens");
    EXPECT_EQ(plenk::hub::credits_text(1250), "Credits: $12.50");
    // The amount is in cents, and the minus sign goes after the dollar sign. An amount below one
    // dollar must keep its sign although the whole dollars are zero.
    EXPECT_EQ(plenk::hub::credits_text(-5), "Credits: $-0.05");
    // This one divides by 2^30 although it is labelled GB, unlike the download progress above,
    // which counts in 10^9 bytes.
    EXPECT_EQ(plenk::hub::gib(15 * kGiB), "15.0 GB");
    EXPECT_EQ(std::string(plenk::hub::tool_info(plenk::channel::Channel::Claude).install).size(), 46u);
}

TEST_F(Hub, ANewHubHasTwoUncheckedToolSlotsAndStartsSignedOut) {
    // Checked before the first poll: building a hub creates the slots but must not start looking
    // for the tools.
    ASSERT_EQ(hub.channels.size(), 2u);
    for (auto& [c, slot] : hub.channels) {
        EXPECT_FALSE(slot->status.has_value());
        EXPECT_FALSE(slot->checking);
    }
    started();
    EXPECT_FALSE(hub.signin.has_value());
    EXPECT_EQ(hub.server_state.kind, plenk::models::ServerState::Kind::Stopped);
    // Nothing pending: an idle hub asks for no frames.
    EXPECT_FALSE(poll().repaint_after.has_value());
}

// ---- Model menu -------------------------------------------------------------------------------------------------

TEST_F(Hub, MenuListsLocalModelsWithVerdictsCloudModelsAndToolActions) {
    // The folder is captured by value because the function runs on a thread of the hub. It creates
    // the model files again on each call, which is harmless since the result is the same.
    hub.services.installed = [d = dir.path()] {
        return std::vector{local("big", 200 * kGiB, d / "m"), local("small", 15 * kGiB, d / "m")};
    };
    // Claude is found but signed out, and Codex keeps the default status without a path. That
    // yields one "Sign in" row and one "Install" row below.
    hub.services.tool_status = [](plenk::channel::Channel c) {
        plenk::channel::ChannelStatus st;
        if (c == plenk::channel::Channel::Claude) {
            st.path = "/opt/claude";
            st.logged_in = plenk::channel::Tri::No;
        }
        return st;
    };
    started();
    // Filled in by hand after the start work, so the cloud rows can be tested without a cloud
    // service.
    hub.signin = std::pair(std::string("tok"), plenk::cloud::Account{"ana@example.com"});
    hub.cloud_models = {{"v1", "Vision One", 128000, true}, {"v2", "Vision Two", 131072, true}};
    settings.model = "custom";

    auto rows = hub.menu_rows(settings, p);
    const MenuRow* big = row(rows, "Model big");
    const MenuRow* small = row(rows, "Model small");
    ASSERT_TRUE(big && small);
    EXPECT_EQ(big->detail, "200.0 GB · not enough memory");
    EXPECT_FALSE(big->enabled);
    EXPECT_EQ(small->detail, "15.0 GB · fits in memory");
    EXPECT_TRUE(small->enabled);
    EXPECT_EQ(small->key, "local:small");
    // Cloud contexts are divided by 1000 and cut: 128000 gives 128K and 131072 gives 131K. With
    // 1024, as context_label uses, they would read 125K and 128K.
    EXPECT_EQ(row(rows, "Vision One")->detail, "128K context · sees drawings");
    EXPECT_EQ(row(rows, "Vision Two")->detail, "131K context · sees drawings");
    for (const auto& r : rows) EXPECT_FALSE(r.selected) << r.title;  // "custom" marks no row
    // One report for each of the two local models; cloud models need none, as they do not run in
    // this computer's memory.
    EXPECT_EQ(hub.fit_cache.size(), 2u);

    // The tool checks started by the menu end in action rows.
    ASSERT_TRUE(pump([&] {
        // The rows are a snapshot, so they have to be built again in each round to pick up
        // finished checks. The assignment also ends the life of what `big` and `small` point to.
        rows = hub.menu_rows(settings, p);
        return row(rows, "Install Codex") && row(rows, "Sign in to Claude Code");
    }));
    EXPECT_EQ(row(rows, "Install Codex")->detail, "Then use your ChatGPT plan here");
    EXPECT_EQ(row(rows, "Install Codex")->tab, 3);
    EXPECT_EQ(row(rows, "Sign in to Claude Code")->detail, "Takes a minute — we'll show you how");

    // A click on the dimmed row does nothing; one on the fitting row chooses it, saves and closes the menu.
    poll();
    menu_frame();
    click("Model big", true);
    EXPECT_EQ(settings.model, "custom");
    click("Model small", true);
    EXPECT_EQ(settings.model, "local:small");
    EXPECT_NE(saved().find("\"model\": \"local:small\""), std::string::npos);
    rows = hub.menu_rows(settings, p);
    EXPECT_TRUE(row(rows, "Model small")->selected);
    // The selected row is tinted and shows the check mark.
    menu_frame();
    EXPECT_TRUE(plenk::test::has_colour(plenk::test::window_list("menu"), plenk::rgb(0x2A1E18).packed()));
}

TEST_F(Hub, MenuWithoutModelsOffersToGetOneAndToSignInAndOpensTheirTabs) {
    started();
    auto rows = hub.menu_rows(settings, p);
    ASSERT_TRUE(row(rows, "Get a local model"));
    EXPECT_EQ(row(rows, "Get a local model")->detail, "Runs offline; your drawings never leave this machine");
    // Signed in with an empty list still offers the sign-in.
    hub.signin = std::pair(std::string("tok"), plenk::cloud::Account{"ana@example.com"});
    rows = hub.menu_rows(settings, p);
    ASSERT_TRUE(row(rows, "Sign in to Velkast"));

    poll();
    menu_frame();
    click("Get a local model", true);
    EXPECT_TRUE(hub.show_models);
    EXPECT_EQ(hub.models_tab, 1);
    poll();
    menu_frame();
    click("Sign in to Velkast", true);
    EXPECT_EQ(hub.models_tab, 2);
    // A tab that none of the other rows in this test opens, so the check below shows that "Manage
    // models…" leaves the value alone.
    hub.models_tab = 4;
    poll();
    menu_frame();
    click("Manage models…", true);
    EXPECT_EQ(hub.models_tab, 4);  // the tab shown last
}

TEST_F(Hub, MenuListsToolModelsWithTheirAccountAndTheDefaultKey) {
    hub.services.tool_status = [](plenk::channel::Channel c) {
        plenk::channel::ChannelStatus st;
        st.path = "/opt/tool";
        st.logged_in = plenk::channel::Tri::Yes;
        // Codex gets no account text, so the rows of the two tools can be told apart although
        // their model lists are the same.
        if (c == plenk::channel::Channel::Claude) st.account = "Max plan";
        return st;
    };
    hub.services.tool_models = [](plenk::channel::Channel, const fs::path&) {
        // An empty id stands for the tool's default model. The key is the tool's name, a colon and
        // the id, so the default of Claude has the key "claude:" with nothing after the colon.
        return std::expected<std::vector<plenk::channel::ChannelModel>, std::string>(
            std::vector<plenk::channel::ChannelModel>{{"", "Default", ""}, {"opus", "Opus", "Strongest"}});
    };
    started();
    settings.model = "claude:";
    std::vector<MenuRow> rows;
    ASSERT_TRUE(pump([&] {
        rows = hub.menu_rows(settings, p);
        // Both tools return the same list, so two rows titled "Opus" mean that both lists have
        // arrived.
        return std::count_if(rows.begin(), rows.end(), [](const MenuRow& r) { return r.title == "Opus"; }) == 2;
    }));
    // The pointers lead into `rows`, which is not assigned again after this point. Claude's rows
    // come before those of Codex, so index 0 is Claude and index 1 is Codex.
    std::vector<const MenuRow*> opus, dflt;
    for (const auto& r : rows) {
        if (r.title == "Opus") opus.push_back(&r);
        if (r.title == "Default") dflt.push_back(&r);
    }
    EXPECT_EQ(opus[0]->detail, "Strongest · Max plan");
    EXPECT_EQ(opus[1]->detail, "Strongest");
    // The default model has no note of its own, so the account stands alone, without the
    // separating dot.
    EXPECT_EQ(dflt[0]->detail, "Max plan");
    EXPECT_EQ(dflt[0]->key, "claude:");
    EXPECT_TRUE(dflt[0]->selected);
    // The default rows of both tools have an empty id, so selection has to compare the whole key
    // and not just the id after the colon.
    EXPECT_FALSE(dflt[1]->selected);
    EXPECT_EQ(opus[1]->key, "codex:opus");
}

// ---- Models window: on this computer ------------------------------------------------------------------------

TEST_F(Hub, LocalTabShowsVerdictsUseAndTheContextChoiceRecomputesThem) {
    hub.services.installed = [d = dir.path()] {
        // The 43 GiB model is chosen to lie near the limit: it does not fit with the default
        // context but does with 8192 tokens. A change to the memory figures in SetUp or to the
        // default context can move it to the other side.
        return std::vector{local("big", 43 * kGiB, d / "m"), local("small", 4 * kGiB, d / "m"),
                           local("blind", 4 * kGiB, d / "m", false)};
    };
    started();
    settings.model = "local:small";
    hub.show_models = true;
    poll();
    window_frame();
    // The blind model is not listed; the big one has no "Use" and shows the error colour of its chip.
    EXPECT_TRUE(drawn("Import a .gguf…") || drawn(std::string(plenk::icons::upload) + "  Import a .gguf…"));
    EXPECT_FALSE(drawn("Use local:blind"));
    EXPECT_FALSE(drawn("Use local:big"));
    EXPECT_FALSE(drawn("Use local:small"));  // in use
    EXPECT_TRUE(plenk::test::has_colour(content_list(), p.danger.packed()));
    EXPECT_TRUE(plenk::test::has_colour(content_list(), p.success.packed()));
    // Two reports for three models: the blind one is left out before its fit is worked out.
    EXPECT_EQ(hub.fit_cache.size(), 2u);

    // Context 8K makes the big model fit; the choice is saved and the reports are computed again.
    hub.set_context(8192, settings);
    // The reports depend on the context size, so old ones must not outlive a change. They are
    // filled again by the poll and the frame that follow.
    EXPECT_TRUE(hub.fit_cache.empty());
    EXPECT_NE(saved().find("\"context_tokens\": 8192"), std::string::npos);
    poll();
    window_frame();
    // The text after << is evaluated only if the check fails, so the lookup with at() does not run
    // in a passing test.
    EXPECT_TRUE(drawn("Use local:big")) << hub.fit_cache.at("big").summary();
}

TEST_F(Hub, WithOnlyBlindModelsTheLocalTabShowsTheEmptyStateAndTheButtons) {
    hub.services.installed = [d = dir.path()] { return std::vector{local("blind", 4 * kGiB, d / "m", false)}; };
    started();
    hub.show_models = true;
    poll();
    window_frame();
    EXPECT_TRUE(drawn(std::string(plenk::icons::upload) + "  Import a .gguf…"));
    EXPECT_TRUE(drawn(std::string(plenk::icons::refresh_cw) + "  Refresh"));
    EXPECT_FALSE(drawn(std::string(plenk::icons::square) + "  Unload model"));
    EXPECT_TRUE(hub.fit_cache.empty());
}

TEST_F(Hub, UseStartsTheLocalServerWhichTurnsReadyAndUnloadStopsIt) {
    const fs::path fake = fs::path(PLENK_MODELS_TESTS_DIR) / "fake-llama-server.py";
    // Names the program to start as the server. It has to be set before the click on "Use", which
    // starts the process.
    Env server("PLENK_LLAMA_SERVER", fake.string());
    // With the same fake program, this model ends up ready and the one called "exits" in the next
    // test ends up failed. The model's name is what differs between them, so keep it when editing.
    hub.services.installed = [d = dir.path()] { return std::vector{local("ready", 2 * kGiB, d / "m")}; };
    started();
    hub.show_models = true;
    poll();
    window_frame();
    click("Use local:ready", false);
    EXPECT_EQ(settings.model, "local:ready");
    ASSERT_TRUE(hub.server.has_value()) << hub.notice.value_or("");
    EXPECT_EQ(hub.server_state.kind, plenk::models::ServerState::Kind::Starting);
    // While it loads the hub asks for frames every 500 ms.
    ASSERT_TRUE(pump([&] { return !hub.working(); }));
    EXPECT_EQ(poll().repaint_after, 500ms);
    ASSERT_TRUE(pump([&] {
        // The hub spaces its looks at the server by the manual clock. Each round moves it 600 ms,
        // past the 500 ms interval, while about 5 ms of real time go by; without this the state
        // would stay at Starting.
        clock.advance(600ms);
        return hub.server_state.kind == plenk::models::ServerState::Kind::Ready;
    }));
    EXPECT_FALSE(poll().repaint_after.has_value());
    window_frame();
    click(std::string(plenk::icons::square) + "  Unload model", false);
    EXPECT_FALSE(hub.server.has_value());
    EXPECT_EQ(hub.server_state.kind, plenk::models::ServerState::Kind::Stopped);
    // Unloading frees the server but keeps the user's choice of model.
    EXPECT_EQ(settings.model, "local:ready");
}

TEST_F(Hub, AServerThatFailsToStartShowsItsFailure) {
    Env server("PLENK_LLAMA_SERVER", (fs::path(PLENK_MODELS_TESTS_DIR) / "fake-llama-server.py").string());
    const auto m = local("exits", 2 * kGiB, dir.path() / "m");
    started();
    // Success means that the process was started, not that it serves. That it exits shows up
    // later, through the polls, as the Failed state.
    ASSERT_TRUE(hub.start_server(m, settings));
    ASSERT_TRUE(pump([&] {
        clock.advance(600ms);
        return hub.server_state.kind == plenk::models::ServerState::Kind::Failed;
    }));
    EXPECT_NE(hub.server_state.failure.find("llama-server exited"), std::string::npos);
    EXPECT_FALSE(poll().repaint_after.has_value());  // a failed start is read no more

    // A model that does not fit is refused before anything starts.
    const auto huge = local("huge", 500 * kGiB, dir.path() / "m");
    auto refused = hub.start_server(huge, settings);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Model huge won't fit in memory: ")) << refused.error();
}

TEST_F(Hub, AModelThatCannotFitIsRefusedAlsoBeforeTheMemoryIsKnown) {
    Env server("PLENK_LLAMA_SERVER", (fs::path(PLENK_MODELS_TESTS_DIR) / "fake-llama-server.py").string());
    const auto huge = local("huge", 500 * kGiB, dir.path() / "m");
    // Expects a refusal that leaves no server behind and, as a side effect of the call, the memory
    // figures filled in.
    auto refused_with_fit = [&](ModelHub& h) {
        auto refused = h.start_server(huge, settings);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().starts_with("Model huge won't fit in memory: ")) << refused.error();
        EXPECT_FALSE(h.server.has_value());
        EXPECT_TRUE(h.memory.has_value());
    };

    // Nothing measured yet and no measurement under way: the memory is measured then.
    {
        // This hub is never polled, so no measurement has been started for it and start_server has
        // to take its own.
        ModelHub fresh;
        fresh.services = hub.services;
        refused_with_fit(fresh);
    }

    // A measurement under way (held at a gate until another thread opens it): the start waits for it
    // instead of measuring a second time.
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool open = false;
        // Counts the measurements; it is changed under the mutex because the service runs on a
        // thread of the hub.
        int calls = 0;
    };
    auto gate = std::make_shared<Gate>();
    hub.services.memory = [gate] {
        std::unique_lock lock(gate->m);
        ++gate->calls;
        // The condition is checked before sleeping as well, so a gate opened before this thread
        // gets here is not missed.
        gate->cv.wait(lock, [&] { return gate->open; });
        return plenk::models::MemoryInfo{64 * kGiB, 40 * kGiB, 48 * kGiB};
    };
    // Starts the measurement on a thread of the hub, where it stops at the closed gate. The memory
    // therefore cannot be known in the next line.
    poll();
    ASSERT_FALSE(hub.memory.has_value());
    // A second thread is needed because the test's own thread blocks inside start_server until the
    // measurement returns. It makes no difference whether the gate opens before or after that wait
    // begins.
    std::thread opener([gate] {
        std::lock_guard lock(gate->m);
        gate->open = true;
        gate->cv.notify_all();
    });
    refused_with_fit(hub);
    opener.join();
    // A start that measured by itself would have made this 2.
    EXPECT_EQ(gate->calls, 1);
}

// A GGUF file whose only metadata is its architecture ("clip" for a vision projector).
void gguf(const fs::path& p, std::string_view arch) {
    std::string b = "GGUF";
    // Writes a number in `bytes` bytes, lowest byte first as GGUF wants it: put(3, 4) gives 03 00
    // 00 00.
    auto put = [&](std::uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
    };
    // A GGUF string is its length in 8 bytes followed by the characters, with no terminating zero.
    // "clip" becomes 04, seven zero bytes and the four letters.
    auto text = [&](std::string_view t) {
        put(t.size(), 8);
        b += t;
    };
    put(3, 4);  // version
    put(0, 8);  // tensors
    put(1, 8);  // key/value pairs
    text("general.architecture");
    put(8, 4);  // a string
    text(arch);
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << b;
}

TEST_F(Hub, ImportTakesAModelWithItsProjectorAndRefusesOneThatCannotSee) {
    const fs::path weights = dir.path() / "in" / "plans-7b.gguf", projector = dir.path() / "in" / "mmproj.gguf";
    gguf(weights, "llama");
    gguf(projector, "clip");
    plenk::test::write_text(dir.path() / "in" / "notes.gguf", "not a model");
    // The real store rather than a fixed list, so that the hub shows what an import has actually
    // recorded.
    hub.services.installed = [] { return plenk::models::store::installed(); };
    // The two dialogs answer from a script: the weights, then the projector (none: cancelled).
    auto answers = std::make_shared<std::vector<std::optional<fs::path>>>();
    hub.services.open_file = [answers](const std::string&, const std::string&, const std::string& ext) {
        EXPECT_EQ(ext, "gguf");
        // Takes the next answer off the script. The list must hold at least one answer for each
        // dialog that opens, since front() on an empty vector is undefined.
        auto next = answers->front();
        answers->erase(answers->begin());
        return next;
    };
    started();
    hub.show_models = true;
    poll();
    window_frame();
    const std::string import = std::string(plenk::icons::upload) + "  Import a .gguf…";

    *answers = {weights, std::nullopt};
    click(import, false);
    EXPECT_EQ(hub.notice, "That model can't see images, so it can't read drawings. Import it together with its "
                          "vision projector (the mmproj .gguf).");
    EXPECT_TRUE(hub.installed.empty());
    // Besides the hub's own list the store is read again, to show that the refused import left no
    // entry there.
    EXPECT_TRUE(plenk::models::store::installed().empty());

    *answers = {dir.path() / "in" / "notes.gguf", std::nullopt};
    click(import, false);
    EXPECT_TRUE(hub.notice->starts_with("not a usable GGUF model: ")) << *hub.notice;

    *answers = {std::nullopt};  // cancelled at once: nothing happens
    // Removes the refusal left by the step before; otherwise the check after the click could not
    // tell an old notice from a new one.
    hub.notice.reset();
    click(import, false);
    EXPECT_FALSE(hub.notice.has_value());

    *answers = {weights, projector};
    click(import, false);
    EXPECT_FALSE(hub.notice.has_value());
    ASSERT_EQ(hub.installed.size(), 1u);
    // The id is the file name without its extension.
    EXPECT_EQ(hub.installed[0].id, "plans-7b");
    EXPECT_TRUE(hub.installed[0].vision);
    // Both answers were used, so the projector was asked for in a second dialog.
    EXPECT_TRUE(answers->empty());
}

TEST_F(Hub, ARefusedImportLeavesAnEarlierImportOfTheSameNameAsItWas) {
    const fs::path a = dir.path() / "a" / "x.gguf", a_proj = dir.path() / "a" / "x-mmproj.gguf";
    // Has the same file name as the first import, hence the same id "x", and so would collide with
    // it in the registry.
    const fs::path b = dir.path() / "b" / "x.gguf";
    gguf(a, "llama");
    gguf(a_proj, "clip");
    gguf(b, "llama");
    hub.services.installed = [] { return plenk::models::store::installed(); };
    started();
    hub.import_model(a, a_proj);
    ASSERT_FALSE(hub.notice.has_value()) << *hub.notice;
    const fs::path registry = plenk::models::store::models_dir() / "imported.json";
    // The registry is kept as text, so that the comparison after the refusal also notices a
    // changed or rewritten entry and not merely an added one.
    const std::string before = plenk::test::read_text(registry);

    // The same file name from another folder, without its projector: refused, and nothing recorded.
    hub.import_model(b, std::nullopt);
    EXPECT_EQ(hub.notice, "That model can't see images, so it can't read drawings. Import it together with its "
                          "vision projector (the mmproj .gguf).");
    EXPECT_EQ(plenk::test::read_text(registry), before);
    const auto now = plenk::models::store::installed();
    ASSERT_EQ(now.size(), 1u);
    // The record names the file in folder `a`, where the user has it: an import points to the
    // weights in place.
    EXPECT_EQ(now[0].model, a);
    EXPECT_TRUE(now[0].vision);
    ASSERT_EQ(hub.installed.size(), 1u);
    EXPECT_EQ(hub.installed[0].model, a);
}

// ---- Models window: downloads ---------------------------------------------------------------------------------

// A model hub on 127.0.0.1 that serves fixed files, optionally only after the test lets it.
class FileHub {
public:
    FileHub() {
        server_.Get("/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
            std::unique_lock lock(mutex_);
            // While the hub is on hold the request waits here and gives up the mutex, so put() and
            // release() can still get in.
            go_.wait(lock, [&] { return open_; });
            auto it = files_.find(req.matches[1]);
            if (it == files_.end()) {
                res.status = 404;
                return;
            }
            res.set_content(it->second, "application/octet-stream");
        });
        // The port is bound before the listening thread starts, so port_ is final before another
        // thread exists and url() can read it without a lock.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    }
    ~FileHub() {
        // A request still held would keep a server thread waiting, and the join below would not
        // return. Releasing first lets it finish.
        release();
        server_.stop();
        thread_.join();
    }
    void put(const std::string& name, std::string data) {
        std::lock_guard lock(mutex_);
        files_[name] = std::move(data);
    }
    // Holds back requests whose handler has not passed the wait yet. The client sees a connection
    // that is open but sends nothing, so the download stays in its running state.
    void hold() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        go_.notify_all();
    }
    std::string url(const std::string& name) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + name; }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable go_;
    bool open_ = true;
    std::map<std::string, std::string> files_;
};

TEST_F(Hub, DownloadShowsProgressThenTheModelIsInstalled) {
    FileHub files;
    const auto entry = plenk::models::catalog::builtin().front();
    files.put("w.gguf", std::string(200'000, 'w'));
    files.put("p.gguf", std::string(50'000, 'p'));
    hub.services.installed = [] { return plenk::models::store::installed(); };
    hub.services.download = [&](const plenk::models::CatalogModel& e) {
        // The files come from loopback addresses but are stored under the catalog's own names, in
        // the folder named after the entry. That is how the store can list the result under
        // entry.id with vision.
        return plenk::models::download::start_urls(
            e.id, {{files.url("p.gguf"), *e.mmproj}, {files.url("w.gguf"), e.file}},
            plenk::models::store::models_dir() / e.id);
    };
    started();
    hub.show_models = true;
    hub.models_tab = 1;
    // Closed before the click. Files this small could otherwise be finished before the Cancel
    // button has been drawn.
    files.hold();
    poll();
    window_frame();
    click("Download " + entry.id, false);
    ASSERT_EQ(hub.downloads.size(), 1u);
    // Running: a Cancel button and frames every 250 ms.
    ASSERT_TRUE(pump([&] { return !hub.working(); }));
    EXPECT_EQ(poll().repaint_after, 250ms);
    window_frame();
    EXPECT_TRUE(drawn("Cancel " + entry.id));
    files.release();
    // A finished download leaves the list, and the same poll must already have refreshed the
    // installed models, as the next lines check without waiting.
    ASSERT_TRUE(pump([&] { return hub.downloads.empty(); }));
    ASSERT_FALSE(hub.installed.empty());
    EXPECT_EQ(hub.installed.front().id, entry.id);
    EXPECT_TRUE(hub.installed.front().vision);
    window_frame();
    EXPECT_FALSE(drawn("Download " + entry.id));
    EXPECT_FALSE(drawn("Cancel " + entry.id));
}

TEST_F(Hub, AFailedDownloadStaysWithoutANewDownloadButton) {
    FileHub files;  // serves nothing: every file is missing
    const auto entry = plenk::models::catalog::builtin().front();
    hub.services.download = [&](const plenk::models::CatalogModel& e) {
        // The tiny retry unit keeps the pauses between attempts short, so the final failure
        // arrives well within the limit of the pump below.
        return plenk::models::download::start_urls(e.id, {{files.url("gone.gguf"), e.file}},
                                                   plenk::models::store::models_dir() / e.id,
                                                   {.retry_unit = 1ms, .stall_timeout = 5s, .connect_timeout = 5s});
    };
    started();
    hub.download(entry);
    ASSERT_TRUE(pump([&] {
        return hub.downloads.front().progress().status.kind == plenk::models::DownloadStatus::Kind::Failed;
    }, 60s));
    // Unlike a finished download, a failed one stays in the list. While it is there, its entry
    // gets no Download button, but the other catalog entries keep theirs.
    EXPECT_EQ(hub.downloads.size(), 1u);
    hub.show_models = true;
    hub.models_tab = 1;
    poll();
    window_frame();
    EXPECT_FALSE(drawn("Download " + entry.id));
    EXPECT_TRUE(drawn("Download " + plenk::models::catalog::builtin()[1].id));
}

// ---- Velkast sign-in --------------------------------------------------------------------------------------------

TEST_F(Hub, DeviceLinkSignInIsApprovedStoredAndLoadsTheVisionModels) {
    plenk::test::FakeCloud cloud;
    // The slash at the end is there on purpose: the request paths would contain a double slash if
    // it were not removed.
    settings.cloud_url = cloud.url() + "/";
    started();
    hub.show_models = true;
    hub.models_tab = 2;
    poll();
    window_frame();
    click(std::string(plenk::icons::log_in) + "  Sign in with Velkast", false);
    // The memory measured again as the window opened may still be on its way: its quicker repaint is not the
    // sign-in's.
    ASSERT_TRUE(pump([&] { return std::holds_alternative<plenk::cloud_flow::Waiting>(hub.flow) && !hub.working(); }));
    const auto code = std::get<plenk::cloud_flow::Waiting>(hub.flow).code;
    EXPECT_EQ(*opened, std::vector{code.verify_url});
    EXPECT_EQ(cloud.seen().front().body, R"({"deviceName":"Quorbel on test"})");
    EXPECT_EQ(poll().repaint_after, 500ms);

    // No poll before the interval (2 s) has passed.
    const auto polls = [&] {
        const auto seen = cloud.seen();
        return std::count_if(seen.begin(), seen.end(),
                             [](const auto& s) { return s.path.find("poll") != std::string::npos; });
    };
    // Whether to ask is decided within the frame: a poll sent would be a job under way as the frame returns.
    clock.advance(1900ms);
    poll();
    EXPECT_FALSE(hub.working());
    EXPECT_EQ(polls(), 0);

    cloud.decide(code.device_code, plenk::test::FakeCloud::Decision::Approved);
    // Together with the 1900 ms above this makes 2100 ms since the code arrived, just past the
    // interval of 2 s, so the next poll asks the service and finds the approval.
    clock.advance(200ms);
    // The approval sets the sign-in first; the models and the account follow in jobs of their own.
    // All three conditions are needed before the checks below can hold.
    ASSERT_TRUE(pump([&] { return hub.signin.has_value() && !hub.busy_cloud() && hub.me.has_value(); }));
    EXPECT_TRUE(std::holds_alternative<plenk::cloud_flow::Idle>(hub.flow));
    EXPECT_EQ(hub.signin->second.email, "ana@example.com");
    ASSERT_EQ(hub.cloud_models.size(), 1u);  // only the model that sees images
    EXPECT_EQ(hub.cloud_models[0].id, "velkast-vision");
    EXPECT_EQ(hub.me->balance_cents, 1250);
    // The sign-in is saved on a thread of the hub, so it may reach the store a little after it
    // shows up in hub.signin.
    ASSERT_TRUE(pump([&] { return stored->all().size() == 1; }));
    EXPECT_TRUE(stored->all().front().ends_with(" ana@example.com"));

    // The account card: a "Use" per model; Sign out forgets the sign-in and a cloud model key.
    window_frame();
    click("Use cloud:velkast-vision", false);
    EXPECT_EQ(settings.model, "cloud:velkast-vision");
    click(std::string(plenk::icons::log_out) + "  Sign out", false);
    EXPECT_FALSE(hub.signin.has_value());
    EXPECT_TRUE(hub.cloud_models.empty());
    // The chosen key named a cloud model that can no longer be used, so it is cleared along with
    // the account.
    EXPECT_EQ(settings.model, "");
    ASSERT_TRUE(pump([&] { return stored->all().size() == 2; }));
    EXPECT_EQ(stored->all().back(), "cleared");
}

TEST_F(Hub, ADeniedOrExpiredCodeAndACancelEndTheWait) {
    plenk::test::FakeCloud cloud;
    settings.cloud_url = cloud.url();
    started();
    hub.sign_in(settings);
    ASSERT_TRUE(pump([&] { return std::holds_alternative<plenk::cloud_flow::Waiting>(hub.flow); }));
    cloud.decide(std::get<plenk::cloud_flow::Waiting>(hub.flow).code.device_code,
                 plenk::test::FakeCloud::Decision::Denied);
    // Exactly the interval is enough for the hub to ask again.
    clock.advance(2s);
    ASSERT_TRUE(pump([&] { return std::holds_alternative<plenk::cloud_flow::Failed>(hub.flow); }));
    EXPECT_EQ(std::get<plenk::cloud_flow::Failed>(hub.flow).text, "Sign-in was denied.");

    // expires_in 900: expired only after 901 whole seconds, without asking the service.
    hub.sign_in(settings);
    ASSERT_TRUE(pump([&] { return std::holds_alternative<plenk::cloud_flow::Waiting>(hub.flow); }));
    // A reference into the variant, valid only while the flow stays in the Waiting state. It must
    // not be used once a poll may have changed the flow.
    auto& w = std::get<plenk::cloud_flow::Waiting>(hub.flow);
    // Puts the last request far into the future: after the advance of 900 s the time since then is
    // -9100 s, below the interval, so the failure that follows can only come from the expiry.
    w.last_poll = clock.fn()() + 10000s;  // no poll in this test step
    clock.advance(900s);
    poll();
    EXPECT_TRUE(std::holds_alternative<plenk::cloud_flow::Waiting>(hub.flow));
    clock.advance(1s);
    poll();
    ASSERT_TRUE(std::holds_alternative<plenk::cloud_flow::Failed>(hub.flow));
    EXPECT_EQ(std::get<plenk::cloud_flow::Failed>(hub.flow).text, "The sign-in code expired. Try again.");

    // Cancel returns to the button without an error.
    hub.sign_in(settings);
    ASSERT_TRUE(pump([&] { return std::holds_alternative<plenk::cloud_flow::Waiting>(hub.flow); }));
    hub.show_models = true;
    hub.models_tab = 2;
    poll();
    window_frame();
    click("Cancel", false);
    EXPECT_TRUE(std::holds_alternative<plenk::cloud_flow::Idle>(hub.flow));
    window_frame();
    EXPECT_TRUE(drawn(std::string(plenk::icons::log_in) + "  Sign in with Velkast"));
}

TEST_F(Hub, AnswersForACancelledLinkOrASignedOutAccountAreDropped) {
    plenk::test::FakeCloud cloud;
    settings.cloud_url = cloud.url();
    started();
    hub.sign_in(settings);
    ASSERT_TRUE(pump([&] { return std::holds_alternative<plenk::cloud_flow::Waiting>(hub.flow); }));
    cloud.decide(std::get<plenk::cloud_flow::Waiting>(hub.flow).code.device_code,
                 plenk::test::FakeCloud::Decision::Approved);
    clock.advance(2s);
    poll();  // the poll is on its way; its approval arrives after the user gave up
    hub.cancel_sign_in();
    // Waits until the late answer has come in. Checking right after the cancel would pass even if
    // the hub accepted the approval afterwards.
    ASSERT_TRUE(pump([&] { return !hub.working(); }));
    EXPECT_FALSE(hub.signin.has_value());
    // The token must not reach the store either, or the next start would sign the user in.
    EXPECT_TRUE(stored->all().empty());

    // Any token gets the list now; it arrives after the user signed out.
    cloud.answer("/desktop/v1/models", 200,
                  R"({"object":"list","data":[{"id":"v","name":"V","contextWindowTokens":1000,"vision":true}]})");
    hub.signin = std::pair(std::string("tok"), plenk::cloud::Account{"ana@example.com"});
    hub.refresh_cloud_async(settings);
    // No poll runs between the refresh and the sign-out, so the hub cannot take over the answer
    // before the account is gone.
    hub.sign_out(settings);
    ASSERT_TRUE(pump([&] { return !hub.working(); }));
    EXPECT_FALSE(hub.signin.has_value());
    EXPECT_TRUE(hub.cloud_models.empty());
}

TEST_F(Hub, AStartWithoutAUserCodeFailsWithTheClientsText) {
    plenk::test::FakeCloud cloud;
    // A well-formed reply with status 200 that lacks the userCode field, so the failure comes from
    // reading the content and not from the connection.
    cloud.answer("/desktop/device/start", 200, R"({"deviceCode":"d","verificationUrl":"http://x"})");
    settings.cloud_url = cloud.url();
    started();
    hub.sign_in(settings);
    ASSERT_TRUE(pump([&] { return std::holds_alternative<plenk::cloud_flow::Failed>(hub.flow); }));
    EXPECT_EQ(std::get<plenk::cloud_flow::Failed>(hub.flow).text, "bad_response: no userCode");
    // The page is not opened, even though the reply does name an address: without a code the user
    // could not do anything there.
    EXPECT_TRUE(opened->empty());
}

TEST_F(Hub, AStoredSignInIsRefreshedAtStartAndAnUnauthorisedOneIsForgotten) {
    plenk::test::FakeCloud cloud;
    settings.cloud_url = cloud.url();
    hub.services.load_signin = [] {
        return std::optional(plenk::cloud::token::SignIn{"stale-token", {"old@example.com"}});
    };
    // Waits for the cloud jobs as well, so both requests made with the stored token have been
    // answered when the checks begin.
    started();
    EXPECT_FALSE(hub.signin.has_value());
    EXPECT_EQ(stored->all(), std::vector<std::string>{"cleared"});
    // The account was still asked for with the old token.
    const auto seen = cloud.seen();
    // Two requests go out although the token is not accepted. The second one is the account
    // request, and it carries the old token.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].path, "/desktop/v1/me");
    EXPECT_EQ(seen[1].authorization, "Bearer stale-token");
    EXPECT_FALSE(hub.me.has_value());
}

// ---- Custom endpoint --------------------------------------------------------------------------------------------

TEST_F(Hub, TestAndListModelsShowsTheServersModelsAndUseThisEndpointNeedsAModel) {
    plenk::fake::Server chat;
    nlohmann::json list = {{"object", "list"}, {"data", nlohmann::json::array()}};
    // 55 models are more than the view lists: it stops after 40, so m39 is the last one drawn and
    // m40 is missing, while custom_models keeps the full list.
    for (int i = 0; i < 55; ++i) list["data"].push_back({{"id", "m" + std::to_string(i)}, {"object", "model"}});
    // The replies are handed out in this order: the list for the first request and the 401 for the
    // second.
    chat.push_models(plenk::fake::Reply::json_body(list));
    chat.push_models(plenk::fake::Reply::text(401, "no"));
    // Blanks around a pasted address have to be removed before the request is made.
    settings.custom_base_url = "  " + chat.base_url() + " ";
    started();
    hub.show_models = true;
    hub.models_tab = 4;
    poll();
    window_frame();
    click(std::string(plenk::icons::refresh_cw) + "  Test & list models", false);
    ASSERT_TRUE(pump([&] { return hub.custom_models.has_value(); }));
    ASSERT_EQ(std::get<std::vector<std::string>>(*hub.custom_models).size(), 55u);
    // Without a key the header is left out altogether instead of being sent empty.
    EXPECT_FALSE(chat.requests().front().header("Authorization").has_value());
    window_frame();
    EXPECT_TRUE(drawn("model m39"));
    EXPECT_FALSE(drawn("model m40"));
    click("model m7", false);
    EXPECT_EQ(settings.custom_model, "m7");

    // With a key, it is sent; an error replaces the list.
    settings.custom_api_key = "sk-secret";
    hub.test_custom(settings);
    ASSERT_TRUE(pump([&] { return std::holds_alternative<std::string>(*hub.custom_models); }));
    EXPECT_EQ(chat.requests().back().header("Authorization"), "Bearer sk-secret");
    EXPECT_NE(std::get<std::string>(*hub.custom_models).find("401"), std::string::npos)
        << std::get<std::string>(*hub.custom_models);

    // A name made of blanks counts as no model, so use_custom must leave the choice as it was.
    settings.custom_model = "   ";
    hub.use_custom(settings);
    EXPECT_EQ(settings.model, "");
    settings.custom_model = "qwen";
    window_frame();
    click("Use this endpoint", false);
    EXPECT_EQ(settings.model, "custom");
    // The settings have been saved by the click above, and the key must not be in the file as
    // plain text.
    EXPECT_EQ(saved().find("sk-secret"), std::string::npos);
}

// ---- Subscriptions ----------------------------------------------------------------------------------------------

class Subscriptions : public Hub {
protected:
    // Set for the whole test. A test that needs another search path puts its own guard on top of
    // this one.
    std::optional<Env> path;
    void SetUp() override {
        // Has to run first, because it installs the default tool_status that is replaced below.
        Hub::SetUp();
        // The fake tools first, then the system's folders for python3; HOME without tool folders.
        path.emplace("PATH", std::string(PLENK_FAKE_BIN) + ":/usr/bin:/bin");
        // The real check, which starts the programs found on PATH. This is why the tests of this
        // class wait up to 60 s.
        hub.services.tool_status = [](plenk::channel::Channel c) { return plenk::channel::status(c); };
    }
};

TEST_F(Subscriptions, FirstShowingChecksBothToolsListsModelsAndTestsThem) {
    Env home("HOME", dir.path().string());
    started();
    // A model that is not in the tool's own list, as if the user had typed its name.
    settings.model = "claude:my-model";
    hub.show_models = true;
    hub.models_tab = 3;
    poll();
    window_frame();
    for (auto& [c, slot] : hub.channels) {
        // The checks write to the slot on their own threads, so a test has to hold its mutex for
        // each look at it.
        std::lock_guard lock(slot->mutex);
        EXPECT_TRUE(slot->checking);
    }
    // A slot is done when it is no longer checking and has a model list. Asking for the list alone
    // could catch a check halfway through.
    ASSERT_TRUE(pump([&] {
        for (auto& [c, slot] : hub.channels) {
            std::lock_guard lock(slot->mutex);
            if (slot->checking || !slot->models) return false;
        }
        return true;
    }, 60s));
    window_frame();
    // Claude Code's list with the typed model in use at its end; Codex's list from its own command.
    EXPECT_TRUE(drawn("Use claude:opus"));
    EXPECT_FALSE(drawn("Use claude:my-model"));  // in use
    EXPECT_TRUE(drawn("Test claude:my-model"));
    EXPECT_TRUE(drawn("Use codex:a"));
    EXPECT_TRUE(drawn("Use codex:"));
    EXPECT_FALSE(drawn("Use codex:hidden"));

    // Two tests of one tool at once.
    click("Test codex:a", false);
    click("Test codex:b", false);
    {
        // The lock is confined to this block: the pump that follows locks the same mutex on the
        // same thread and would otherwise block for good.
        auto& slot = *hub.channels.at(plenk::channel::Channel::Codex);
        std::lock_guard lock(slot.mutex);
        EXPECT_EQ(slot.tests.size(), 2u);
    }
    ASSERT_TRUE(pump([&] {
        auto& slot = *hub.channels.at(plenk::channel::Channel::Codex);
        std::lock_guard lock(slot.mutex);
        // A test stays in the map under its model id and changes from Running to its outcome, so
        // the loop looks for entries still running rather than for an empty map.
        for (auto& [id, t] : slot.tests)
            if (std::holds_alternative<plenk::ChannelSlot::Running>(t)) return false;
        return true;
    }, 60s));
    {
        auto& slot = *hub.channels.at(plenk::channel::Channel::Codex);
        std::lock_guard lock(slot.mutex);
        ASSERT_TRUE(std::holds_alternative<plenk::ChannelSlot::Ok>(slot.tests.at("a")));
        EXPECT_EQ(std::get<plenk::ChannelSlot::Ok>(slot.tests.at("a")).text, "Works");
        // Stands for text typed into the field. The blanks are there to show that the key is built
        // from the trimmed name.
        slot.other_id = "  gpt-x  ";
    }
    window_frame();
    click("Use typed codex", false);
    EXPECT_EQ(settings.model, "codex:gpt-x");
    std::lock_guard lock(hub.channels.at(plenk::channel::Channel::Codex)->mutex);
    // The field is emptied once its name has been taken over.
    EXPECT_EQ(hub.channels.at(plenk::channel::Channel::Codex)->other_id, "");
}

TEST_F(Subscriptions, ASignedOutToolShowsTheSignInCommandAndAMissingOneHowToInstall) {
    Env home("HOME", dir.path().string());
    // Read by the fake claude program, which answers with this text when it is asked for the
    // sign-in state.
    Env auth("PLENK_TEST_FAKE_AUTH", R"({"loggedIn":false})");
    // Covers the PATH of the fixture, which is put back when the test ends. The folder holds a
    // link to claude alone, so codex counts as not installed.
    Env only_claude("PATH", dir.path().string() + "/bin:/usr/bin:/bin");
    fs::create_directories(dir.path() / "bin");
    fs::create_symlink(fs::path(PLENK_FAKE_BIN) / "claude", dir.path() / "bin" / "claude");
    started();
    // Starts the checks directly, without drawing the tab first.
    hub.refresh_channels();
    ASSERT_TRUE(pump([&] {
        for (auto& [c, slot] : hub.channels) {
            std::lock_guard lock(slot->mutex);
            if (slot->checking || !slot->status) return false;
        }
        return true;
    }, 60s));
    {
        auto& claude = *hub.channels.at(plenk::channel::Channel::Claude);
        std::lock_guard lock(claude.mutex);
        EXPECT_EQ(claude.status->logged_in, plenk::channel::Tri::No);
        // A tool that is signed out is not asked for its models, so the list stays unset instead
        // of being empty.
        EXPECT_FALSE(claude.models.has_value());
    }
    hub.show_models = true;
    hub.models_tab = 3;
    poll();
    window_frame();
    EXPECT_TRUE(drawn("Copy claude auth login"));
    // Claude is installed and just needs the sign-in, so its install command is not offered. Codex
    // is missing and gets both commands, in the order they are needed.
    EXPECT_FALSE(drawn("Copy " + std::string(plenk::hub::tool_info(plenk::channel::Channel::Claude).install)));
    EXPECT_TRUE(drawn("Copy npm install -g @openai/codex"));
    EXPECT_TRUE(drawn("Copy codex login"));
    EXPECT_FALSE(drawn("Use claude:opus"));
    click("Copy codex login", false);
    EXPECT_STREQ(ImGui::GetClipboardText(), "codex login");
}

// ---- Settings strip ---------------------------------------------------------------------------------------------

TEST_F(Hub, TheCompactCacheAndThinkingSwitchesSaveAndClearTheReports) {
    hub.services.installed = [d = dir.path()] { return std::vector{local("small", 4 * kGiB, d / "m")}; };
    started();
    hub.show_models = true;
    poll();
    window_frame();
    ASSERT_EQ(hub.fit_cache.size(), 1u);
    click("Compact context (Q8 cache)", false);
    // The switch starts out on, so one click turns it off.
    EXPECT_FALSE(settings.kv_q8);
    EXPECT_NE(saved().find("\"kv_q8\": false"), std::string::npos);
    click("Let local models think (slower)", false);
    EXPECT_TRUE(settings.local_thinking);
    // The switch also has to reach the agent's own flag, which is separate from the settings.
    EXPECT_TRUE(plenk::agent::local_thinking());
    // That flag belongs to the process and not to the fixture, so it is put back here; otherwise
    // later tests in this program would run with thinking on.
    plenk::agent::set_local_thinking(false);
}

}  // namespace
