// Where a turn runs: the model key picks an outside agent tool, the local model server (started through the
// model hub), the cloud or the custom endpoint; and a model is picked when none is chosen.
#include <algorithm>

#include "agent/channel_turn.hpp"
#include "app/ai_panel.hpp"
#include "app/docstate.hpp"
#include "app/icons.hpp"
#include "core/utf8.hpp"

namespace plenk {

namespace fs = std::filesystem;
using namespace ai_panel;

namespace {

using Kind = models::ServerState::Kind;

// The returned pointer points into the list itself, so it holds only until that vector is changed.
// An id that matches nothing gives nullptr, which callers must check.
const models::InstalledModel* installed_by_id(const std::vector<models::InstalledModel>& list, std::string_view id) {
    for (const auto& m : list) {
        if (m.id == id) return &m;
    }
    return nullptr;
}

// The cloud model a sign-in uses by default: the account's default when offered, else the first one.
const cloud::CloudModel* default_cloud_model(const ModelHub& hub) {
    // This guard is what makes the front() call at the end valid.
    if (hub.cloud_models.empty()) return nullptr;
    if (hub.me && hub.me->default_model_id) {
        for (const auto& m : hub.cloud_models) {
            if (m.id == *hub.me->default_model_id) return &m;
        }
    }
    // Reached when nobody's account default is known, and also when the default's id is not among
    // the offered models.
    return &hub.cloud_models.front();
}

// Spaces go first, because a trailing space would hide the slashes from ends_with: "host/v1// "
// becomes "host/v1". Text made only of slashes becomes empty.
std::string without_trailing_slashes(std::string_view s) {
    s = utf8::trim_spaces(s);
    while (s.ends_with('/')) s.remove_suffix(1);
    return std::string(s);
}

}  // namespace

// Does nothing once a model is set, so a choice is never overwritten. A cloud default wins over
// local models; a sign-in with an empty cloud list falls through to them. The choice is saved at
// once, and nothing is saved when no model qualifies.
void AiPanel::auto_pick_model(Settings& settings) {
    if (!settings.model.empty()) return;
    if (hub.signin) {
        if (const auto* m = default_cloud_model(hub)) {
            settings.model = "cloud:" + m->id;
            settings.save();
            return;
        }
    }
    const models::InstalledModel* best = nullptr;
    for (const auto& m : hub.installed) {
        if (!m.vision) continue;
        // No verdict while the machine's memory is not known: nothing is picked on a guess.
        const auto fit = hub.fit_of(m, settings);
        if (!fit || fit->verdict != models::FitVerdict::Fits) continue;
        // Keeps the largest model that fits. The strict comparison lets the earlier one win a tie:
        // with sizes 4, 7 and 7 the first 7 stays.
        if (!best || m.size_bytes > best->size_bytes) best = &m;
    }
    if (best) {
        settings.model = "local:" + best->id;
        settings.save();
    }
}

// Finds a model that can read images for a tool turn, or nullopt when there is none. A sign-in
// settles the answer by itself; the local server is considered only when signed out.
std::optional<agent::ProviderConfig> AiPanel::tool_vision(const Settings& settings) const {
    if (hub.signin) {
        const auto* m = default_cloud_model(hub);
        if (!m) return std::nullopt;
        return agent::ProviderConfig{cloud::chat_base_url(hub::cloud_cfg(settings)), m->id, hub.signin->first,
                                     m->context_window, true};
    }
    if (hub.server && hub.server_state.kind == Kind::Ready) {
        // The server reports just its model id, so the vision flag has to come from the installed
        // list.
        const auto* m = installed_by_id(hub.installed, hub.server->model_id());
        if (m && m->vision) {
            return agent::ProviderConfig{hub.server->base_url(), hub.server->model_id(), std::nullopt,
                                         settings.context_tokens, true};
        }
    }
    return std::nullopt;
}

// A blank prompt, or one sent while a turn exists, is dropped without a notice. Otherwise the
// prompt is moved into a turn or into pending, or a notice says why nothing started.
void AiPanel::send(std::string prompt, OpenDoc& tab, Settings& settings) {
    if (utf8::trim_spaces(prompt).empty() || turn) return;
    agent::set_local_thinking(settings.local_thinking);
    const Route route = route_of(settings.model);
    switch (route.kind) {
    case Route::Kind::Tool: {
        const auto exe = channel::find_exe(route.channel);
        if (!exe) {
            notice(std::string(channel::display_name(route.channel)) +
                   " isn't installed on this computer. See Models \u2192 Subscriptions.");
            return;
        }
        auto host = tool_hosts.find(tab.path);
        // Hosts are kept per path, but each is bound to one document. If the same path now has
        // another document, the old host must be erased first, since emplace would leave an
        // existing key's entry in place.
        if (host == tool_hosts.end() || host->second.shared()->document != tab.doc) {
            if (host != tool_hosts.end()) tool_hosts.erase(host);
            auto started = channel::ToolHost::start(tab.doc, tab.path);
            if (!started) {
                notice(std::move(started.error()));
                return;
            }
            host = tool_hosts.emplace(tab.path, std::move(*started)).first;
        }
        channel::ChannelTurn t;
        t.viewer = visible_region(tab);
        t.exe = *exe;
        t.model = route.id;
        t.workdir = data_dir() / "caddow";
        t.selected.assign(tab.selection.begin(), tab.selection.end());
        t.vision = tool_vision(settings);
        t.page = tab.page;
        t.channel = route.channel;
        // The lambda holds host and t by reference, so it must run before send returns, and only
        // once, because it moves t away.
        begin_turn(tab.path, std::move(prompt), [&](session::SharedSession chat, std::string text) {
            return channel::start_turn(host->second, std::move(chat), std::move(t), std::move(text));
        });
        return;
    }
    case Route::Kind::Local: {
        const auto* model = installed_by_id(hub.installed, route.id);
        if (!model) {
            notice("That model is no longer installed");
            return;
        }
        // A server holding a different model counts as no server: the chosen model is started and
        // the prompt waits in pending.
        if (!hub.server || hub.server->model_id() != route.id) {
            if (auto started = hub.start_server(*model, settings); !started) {
                notice(std::move(started.error()));
                return;
            }
            pending = std::move(prompt);
            scroll_down_ = true;
            return;
        }
        if (hub.server_state.kind != Kind::Ready) {
            scroll_down_ = true;
            // The right model is set up but cannot answer yet. Pending holds a single prompt, so
            // this one replaces any that was waiting.
            pending = std::move(prompt);
            return;
        }
        start_builtin(tab, std::move(prompt),
                      agent::ProviderConfig{hub.server->base_url(), hub.server->model_id(), std::nullopt,
                                            settings.context_tokens, model->vision});
        return;
    }
    case Route::Kind::Cloud: {
        if (!hub.signin) {
            notice("Sign in to Velkast to use cloud models");
            return;
        }
        // Used when the chosen id is not in the cloud list; the turn still goes ahead, with a
        // window of 128,000 tokens.
        std::uint32_t window = 128'000;
        for (const auto& m : hub.cloud_models) {
            if (m.id == route.id) window = m.context_window;
        }
        start_builtin(tab, std::move(prompt),
                      agent::ProviderConfig{cloud::chat_base_url(hub::cloud_cfg(settings)), route.id, hub.signin->first,
                                            window, true});
        return;
    }
    case Route::Kind::Custom: {
        const std::string base = without_trailing_slashes(settings.custom_base_url);
        const std::string model(utf8::trim_spaces(settings.custom_model));
        // The base has already lost its trailing slashes here, so a URL of "/" counts as unset.
        if (utf8::trim_spaces(base).empty() || model.empty()) {
            notice("Set the custom endpoint URL and model in Models");
            return;
        }
        // An empty key setting is passed as no key at all, not as an empty string.
        std::optional<std::string> key;
        if (!settings.custom_api_key.empty()) key = settings.custom_api_key;
        start_builtin(tab, std::move(prompt), agent::ProviderConfig{base, model, key, settings.context_tokens, true});
        return;
    }
    case Route::Kind::None: notice("Choose a model first"); return;
    }
}

// Uses the same route_of as send, so the chip describes the route a prompt would take. It only
// reads state.
ChipLook AiPanel::chip_look(const Settings& settings) const {
    const Route route = route_of(settings.model);
    switch (route.kind) {
    case Route::Kind::Tool: {
        const bool claude = route.channel == channel::Channel::Claude;
        return {std::string(channel::display_name(route.channel)) + " \u00B7 " + (route.id.empty() ? "default" : route.id),
                "subscription", rgb(claude ? 0xD97757 : 0x22D3EE), rgb(claude ? 0xD97757 : 0x10A37F), icons::terminal};
    }
    case Route::Kind::Custom:
        return {settings.custom_model, "custom", rgb(0xA78BFA), rgb(0xA78BFA), icons::globe};
    case Route::Kind::Local: {
        const auto* m = installed_by_id(hub.installed, route.id);
        // These starting values are the look for Stopped, which is why that case just breaks.
        std::string tag = "not loaded";
        Rgba colour = rgb(0x8C8C8C);
        switch (hub.server_state.kind) {
        case Kind::Starting: tag = "loading", colour = rgb(0xFBBF24); break;
        case Kind::Ready: tag = "ready", colour = rgb(0x34D399); break;
        case Kind::Failed: tag = "failed", colour = rgb(0xF87171); break;
        case Kind::Stopped: break;
        }
        // A model that is no longer installed is shown by its id.
        return {m ? m->label : route.id, tag, colour, rgb(0x10B981), icons::cpu};
    }
    case Route::Kind::Cloud: {
        // The id stands in until a listed model supplies its name.
        std::string label = route.id;
        for (const auto& m : hub.cloud_models) {
            if (m.id == route.id) label = m.name;
        }
        const bool in = hub.signin.has_value();
        return {label, in ? "cloud" : "signed out", rgb(in ? 0x4CC2FF : 0x8C8C8C), rgb(0xE8531A), icons::cloud};
    }
    case Route::Kind::None: break;
    }
    // Only the None route gets here, as the other cases return.
    return {"Choose a model", "", rgb(0x8C8C8C), rgb(0x6E6E6E), icons::sparkles};
}

}  // namespace plenk
