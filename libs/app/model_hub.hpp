// What the agent panel knows of the models it can talk to: the local model server and the installed models,
// downloads, the cloud sign-in with its account and models, the custom endpoint's answer and the outside
// agent tools. The model menu of the agent tab and the floating models window draw from it; the agent panel
// asks it where a turn goes.
//
// Everything here is touched on the UI thread only. Slow work (cloud requests, the device-link sign-in and its
// polls, the machine's memory figures, the custom endpoint's model list, stopping the local server, the
// outside tools' checks and model tests) runs on short-lived worker threads; their results come back through
// a mailbox that `poll` empties each frame, or, for the outside tools, through their `ChannelSlot`.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/channel.hpp"
#include "app/frame_io.hpp"
#include "app/platform.hpp"
#include "app/settings.hpp"
#include "app/theme.hpp"
#include "cloud/client.hpp"
#include "cloud/token.hpp"
#include "models/catalog.hpp"
#include "models/download.hpp"
#include "models/fit.hpp"
#include "models/server.hpp"
#include "models/store.hpp"

namespace plenk {

// The record of one outside agent tool, shared with its check and test threads (under `mutex`).
struct ChannelSlot {
    struct Running {};
    struct Ok {
        std::string text;
    };
    struct Err {
        std::string text;
    };
    using ModelTest = std::variant<Ok, Err, Running>;

    std::mutex mutex;
    // The last finished check; none before the first one ends.
    std::optional<channel::ChannelStatus> status;
    // The model list of the last check: none when it listed none (tool missing or signed out), else the list or
    // why listing failed.
    std::optional<std::variant<std::vector<channel::ChannelModel>, std::string>> models;
    std::string other_id;                     // the subscriptions tab's "other model id" field
    std::map<std::string, ModelTest> tests;   // by model id; an entry stays for the rest of the run
    bool checking = false;                    // a check thread runs
};

namespace cloud_flow {
struct Idle {};
struct Waiting {
    cloud::DeviceCode code;
    Clock::time_point started, last_poll;
};
struct Failed {
    std::string text;
};
}  // namespace cloud_flow
// The device-link sign-in in progress.
using CloudFlow = std::variant<cloud_flow::Idle, cloud_flow::Waiting, cloud_flow::Failed>;

// The outside world of the hub; tests replace what they must (the secret store, memory figures, dialogs).
struct HubServices {
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    // The stored cloud sign-in.
    std::function<std::optional<cloud::token::SignIn>()> load_signin = [] { return cloud::token::load(); };
    std::function<void(const std::string&, const cloud::Account&)> save_signin =
        [](const std::string& t, const cloud::Account& a) { (void)cloud::token::save(t, a); };
    std::function<void()> clear_signin = [] { cloud::token::clear(); };
    std::function<std::vector<models::InstalledModel>()> installed = [] { return models::store::installed(); };
    // The machine's memory as the fit estimates see it (may run llama-server and sysctl: called on a worker).
    std::function<models::MemoryInfo()> memory = [] { return models::machine_memory(); };
    std::function<models::DownloadHandle(const models::CatalogModel&)> download =
        [](const models::CatalogModel& e) { return models::download::start(e); };
    // The name of this computer for the device link (runs a command: called on a worker).
    std::function<std::string()> device_name;  // empty: "Quorbel on " + hostname()
    // Opens a URL in the browser; failures are ignored.
    std::function<void(const std::string&)> open_url = [](const std::string& url) {
        (void)platform::open_with_system(url);
    };
    // The native open dialog: title, filter name, extension; none when cancelled.
    std::function<std::optional<std::filesystem::path>(const std::string&, const std::string&, const std::string&)>
        open_file = [](const std::string& title, const std::string& filter, const std::string& extension) {
            auto chosen = platform::open_files_dialog(title, {filter, {extension}}, false);
            return chosen.empty() ? std::nullopt : std::optional(chosen.front());
        };
    // The outside tools (run on check and test threads).
    std::function<channel::ChannelStatus(channel::Channel)> tool_status = [](channel::Channel c) {
        return channel::status(c);
    };
    std::function<std::expected<std::vector<channel::ChannelModel>, std::string>(channel::Channel,
                                                                                 const std::filesystem::path&)>
        tool_models = [](channel::Channel c, const std::filesystem::path& exe) { return channel::models(c, exe); };
    // The working folder of model tests; empty: the data folder joined with "caddow".
    std::filesystem::path tool_workdir;
    // Wakes the window from a worker thread (a frame soon); may be empty.
    std::function<void()> wake;
};

// One row of the model menu, as the view draws it.
struct MenuRow {
    enum class Kind { Header, Model, Action, Checking, Gap, Separator };
    Kind kind = Kind::Model;
    std::string glyph;  // icon glyph (UTF-8)
    Rgba color;         // the icon's colour (the tile's fill of a model row)
    std::string title, detail;  // a header: title and its right-hand text
    bool selected = false, enabled = true;
    std::string key;  // Model: the model key chosen by a click
    int tab = -1;     // Action: the models window tab opened by a click; -1 keeps the last one
    float gap = 0;    // Gap: points of space
};

// The width of the model menu's rows in points; the menu is never narrower.
inline constexpr float kModelMenuWidth = 360;

class ModelHub {
public:
    ModelHub() = default;
    ~ModelHub();
    ModelHub(ModelHub&&) = default;
    ModelHub& operator=(ModelHub&&) = default;

    // Loads the installed models at once and, on a worker, the stored sign-in with the cloud account and
    // model list and the machine's memory. `poll` does it on its first call when nobody did before.
    void start(const Settings& settings);

    // Once per frame: takes in the workers' results, the local server's state while it loads, download
    // progress (a finished download re-lists the installed models) and, while a sign-in waits for approval,
    // polls the service on a worker. Asks for repaints while something is pending.
    void poll(FrameIO& io, Settings& settings);

    // The model picker of the agent tab, drawn inside the caller's open popup or menu; closes it after a choice
    // or an action. True when it chose or opened something this frame.
    bool model_menu(Settings& settings, const Palette& palette);
    // The floating models window, when `show_models` is set.
    void window(Settings& settings, const Palette& palette);

    // ---- Logic behind the menu and the window (no drawing) ----

    // The rows of the model menu for this frame; starts the outside tools' checks that never ran and fills
    // `fit_cache` for installed models.
    std::vector<MenuRow> menu_rows(const Settings& settings, const Palette& palette);
    // What a click on a menu row does: a model row stores its key and saves the settings; an action row opens
    // the models window on its tab.
    void menu_click(const MenuRow& row, Settings& settings);

    // The memory-fit report of an installed model (cached in `fit_cache`), or none while the machine's
    // memory is not known yet.
    std::optional<models::FitReport> fit_of(const models::InstalledModel& model, const Settings& settings);
    std::optional<models::FitReport> fit_of(const models::CatalogModel& entry, const Settings& settings) const;

    // Starts llama-server for the model with the context and cache settings; a running server is stopped on
    // a worker first. The error text when it cannot start, also when the model does not fit in memory: while
    // the machine's memory is not known yet, this waits for its measurement (bounded by the time-outs of the
    // programs it runs) rather than start a model on a guess.
    std::expected<void, std::string> start_server(const models::InstalledModel& model, const Settings& settings);
    // Stops the local server on a worker; `server_state` becomes Stopped.
    void unload();
    // Lists the installed models again and forgets their fit reports.
    void reload_installed();
    // Clears the fit reports and asks for the machine's memory again.
    void forget_fits();
    // The window's context size choice: 8192 to 131072 tokens.
    void set_context(std::uint32_t tokens, Settings& settings);
    void set_kv_q8(bool on, Settings& settings);
    void set_local_thinking(bool on, Settings& settings);
    // Imports a model file with its optional projector (the native dialogs ask for them); errors go to `notice`.
    void import_dialog();
    void import_model(const std::filesystem::path& weights, const std::optional<std::filesystem::path>& projector);
    // Starts downloading a catalog entry.
    void download(const models::CatalogModel& entry);
    // The first download of a model id, if any.
    const models::DownloadHandle* download_of(std::string_view id) const;

    // Re-reads the cloud model list and the account on a worker (nothing without a sign-in).
    void refresh_cloud_async(const Settings& settings);
    // Starts a device-link sign-in on a worker: its code arrives in `flow` (Waiting) and the approval page opens.
    void sign_in(const Settings& settings);
    void cancel_sign_in() { flow = cloud_flow::Idle{}; }
    // Forgets the stored sign-in; a cloud model key becomes empty (not saved).
    void sign_out(Settings& settings);
    // Asks the custom endpoint for its models on a worker; the answer replaces `custom_models`.
    void test_custom(const Settings& settings);
    // "Use this endpoint": the model key "custom" when a model is named (saved).
    void use_custom(Settings& settings);
    // Sets the model key and saves the settings.
    void use(std::string key, Settings& settings);

    // Starts a check of every outside tool not being checked already.
    void refresh_channels();
    // Starts a one-line test of a model of an outside tool (the slot's tests entry becomes Running). Call with
    // the slot's mutex held, as the subscriptions tab does.
    void test_tool_model(channel::Channel c, ChannelSlot& slot, const std::string& model_id);

    bool busy_cloud() const { return cloud_jobs_ > 0; }
    // What `start` loads beside the UI has arrived: the stored sign-in with its cloud models and account, and the
    // machine's memory figures (the memory-fit verdicts need them).
    bool settled() const { return started_ && cloud_jobs_ == 0 && !memory_pending_; }
    // Some worker's result has not been taken in by `poll` yet.
    bool working() const { return jobs_ > 0; }
    bool signing_in() const { return link_starting_; }
    bool probing() const { return probing_; }

    // ---- State read by the agent panel and the views ----

    std::optional<models::LlamaServer> server;  // the local model server; dropping it stops the process
    models::ServerState server_state{models::ServerState::Kind::Stopped, {}};  // last read from `server`
    Clock::time_point server_checked{};
    std::vector<models::InstalledModel> installed;          // local models ready to run
    std::map<std::string, models::FitReport> fit_cache;     // by model id; cleared with the installed list,
                                                            // the context size and the cache type
    std::optional<models::MemoryInfo> memory;               // none until the worker measured it
    std::vector<models::DownloadHandle> downloads;          // finished ones leave; failed and cancelled stay
    std::optional<std::pair<std::string, cloud::Account>> signin;  // stored cloud sign-in: token and account
    std::vector<cloud::CloudModel> cloud_models;            // the account's models that see images
    std::optional<cloud::Me> me;                            // the account view
    CloudFlow flow = cloud_flow::Idle{};                    // the device-link sign-in in progress
    std::optional<std::string> cloud_error;                 // last failed model-list refresh (not unauthorised)
    // The last "Test & list models" of the custom endpoint: model ids or an error text.
    std::optional<std::variant<std::vector<std::string>, std::string>> custom_models;
    // Claude Code and Codex, always both present.
    std::map<channel::Channel, std::shared_ptr<ChannelSlot>> channels{
        {channel::Channel::Claude, std::make_shared<ChannelSlot>()},
        {channel::Channel::Codex, std::make_shared<ChannelSlot>()}};
    int models_tab = 0;  // On this computer, Download, Velkast, Subscriptions, Custom endpoint
    bool show_models = false;
    // A notice for the agent tab's status line (errors of an import and of "Use"): the agent panel moves it
    // into its own status line when it is set.
    std::optional<std::string> notice;

    HubServices services;

    // Where the views drew their clickable items in the last frame (screen points), by label; for tests.
    struct Target {
        std::string label;
        float x = 0, y = 0, w = 0, h = 0;
    };
    std::vector<Target> targets;

private:
    struct Mailbox;
    // Starts a thread of the hub's own; the hub's end waits a few seconds for its threads.
    void spawn(std::function<void()> body);
    // Runs `work` on a thread; the function it returns is applied to the hub by the next `poll`.
    void run(std::function<std::function<void(ModelHub&)>()> work);
    void poll_sign_in(const Settings& settings);
    void refresh_cloud(const cloud::CloudConfig& cfg);
    // Checks the outside tools that were never checked and are not being checked.
    void check_unchecked_channels();
    void measure_memory();
    // The machine's memory now: the measurement already on its way when there is one, else a new one.
    models::MemoryInfo await_memory();
    void menu_view(const std::vector<MenuRow>& rows, Settings& settings, const Palette& palette, bool& acted);
    // The window's tabs.
    void local_tab(Settings& settings, const Palette& palette);
    void download_tab(Settings& settings, const Palette& palette);
    void cloud_tab(Settings& settings, const Palette& palette);
    void subscriptions_tab(Settings& settings, const Palette& palette);
    void tool_card(channel::Channel c, Settings& settings, const Palette& palette);
    void custom_tab(Settings& settings, const Palette& palette);

    std::shared_ptr<Mailbox> mailbox_;
    std::shared_future<models::MemoryInfo> measuring_;  // the last measurement started by `measure_memory`
    int jobs_ = 0;  // workers whose result has not been taken in yet
    int cloud_jobs_ = 0;
    bool link_starting_ = false;
    bool probing_ = false;
    bool poll_in_flight_ = false;
    bool memory_pending_ = false;
    bool started_ = false;
    bool was_shown_ = false;
};

namespace hub {

// The cloud configuration of the settings: `cloud_url` without white space around it and every trailing "/",
// when not blank; otherwise the default (PLENK_CLOUD_URL or the service's own address).
cloud::CloudConfig cloud_cfg(const Settings& settings);
// What `hostname` prints, as UTF-8 without white space around it; "this computer" when it prints nothing or
// cannot run.
std::string hostname();
std::string hostname_from(std::optional<std::string> output);

// "{:.1} GB" of bytes over 2^30 (installed sizes, memory) or 10^9 (downloads).
std::string gib(std::uint64_t bytes);
std::string gb(std::uint64_t bytes);
// "5m", "2h 5m", "59s".
std::string time_left(std::uint64_t seconds);
// The progress text of a download: "1.0 / 4.0 GB · 10 MB/s · 5m left"; empty when the total is unknown.
std::string progress_text(const models::DownloadProgress& p);
// "32K tokens".
std::string context_label(std::uint32_t tokens);
// "Credits: $12.50".
std::string credits_text(std::int64_t cents);
// "Needs {} GB · this computer allows {} GB · {} GB free now".
std::string memory_text(const models::FitReport& report);
// "Fits", "Tight", "Not enough memory".
std::string_view verdict_label(models::FitVerdict v);
// The tools' cards: key, title, plans, install and sign-in commands.
struct ToolInfo {
    std::string_view key, title, plans, install, sign_in, menu_note;
};
const ToolInfo& tool_info(channel::Channel c);

}  // namespace hub

}  // namespace plenk
