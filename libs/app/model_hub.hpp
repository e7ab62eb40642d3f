// What the agent panel knows of the models it can talk to: the local model server and the installed models,
// downloads, the cloud sign-in with its account and models, the custom endpoint's answer and the outside
// agent tools. The model menu of the agent tab and the floating models window draw from it; the agent panel
// asks it where a turn goes.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/channel.hpp"
#include "app/frame_io.hpp"
#include "app/settings.hpp"
#include "app/theme.hpp"
#include "cloud/client.hpp"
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
    std::optional<channel::ChannelStatus> status;
    std::optional<std::variant<std::vector<channel::ChannelModel>, std::string>> models;
    std::string other_id;
    std::map<std::string, ModelTest> tests;
    bool checking = false;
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
using CloudFlow = std::variant<cloud_flow::Idle, cloud_flow::Waiting, cloud_flow::Failed>;

class ModelHub {
public:
    // Takes in the local server's state, download progress and a sign-in waiting for approval.
    void poll(FrameIO& io, Settings& settings) { (void)io, (void)settings; }
    // The model picker of the agent tab.
    void model_menu(Settings& settings, const Palette& palette) { (void)settings, (void)palette; }
    // The floating models window, when `show_models` is set.
    void window(Settings& settings, const Palette& palette) { (void)settings, (void)palette; }

    std::optional<models::LlamaServer> server;
    models::ServerState server_state{models::ServerState::Kind::Stopped, {}};
    Clock::time_point server_checked{};
    std::vector<models::InstalledModel> installed;
    std::map<std::string, models::FitReport> fit_cache;
    std::vector<models::DownloadHandle> downloads;
    std::optional<std::pair<std::string, cloud::Account>> signin;
    std::vector<cloud::CloudModel> cloud_models;
    std::optional<cloud::Me> me;
    CloudFlow flow = cloud_flow::Idle{};
    std::optional<std::string> cloud_error;
    std::optional<std::variant<std::vector<std::string>, std::string>> custom_models;
    std::map<channel::Channel, std::shared_ptr<ChannelSlot>> channels;
    int models_tab = 0;  // On this computer, Download, Velkast, Subscriptions, Custom endpoint
    bool show_models = false;
};

}  // namespace plenk
