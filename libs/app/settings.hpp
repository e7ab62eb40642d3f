// The desktop program's preferences, kept in settings.json in the data folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model.hpp"
#include "app/platform.hpp"

namespace plenk {

enum class Theme { System, Light, Dark };

std::string_view theme_name(Theme t);

// Where a `Settings` value is read from and written to: the data folder and the secret store that holds the
// custom endpoint's API key. Tests point it at a temporary folder and a store of their choosing.
struct SettingsHome {
    std::filesystem::path dir;
    std::shared_ptr<platform::SecretStore> secrets;  // may be null: the key then lives in memory only
};

struct Settings {
    std::string author;
    Theme theme = Theme::System;
    bool wheel_zooms = true;
    std::vector<std::filesystem::path> recent;
    bool snap = true;
    bool show_badges = true;
    std::string model;
    std::string custom_base_url;
    std::string custom_api_key;  // written to settings.json only where the file already held it (see `save`)
    std::string custom_model;
    std::string cloud_url;
    std::string llama_server;
    std::uint32_t context_tokens = 32768;
    bool kv_q8 = true;
    bool local_thinking = false;
    std::vector<Category> tool_chest;
    bool left_panel = true;
    bool right_panel = true;
    bool markups_list = true;
    bool onboarded = false;
    std::string skipped_update;

    // The defaults; `author` comes from USER, else USERNAME, else "Me".
    static Settings defaults();

    // Reads settings.json of the data folder with the system's secret store. Never fails.
    static Settings load();
    static Settings load(SettingsHome home);

    // Writes settings.json in full (through settings.json.tmp and a rename) and brings the secret store up
    // to date with `custom_api_key`. A key that the loaded file held stays in the file, unchanged, until a
    // secret store holds it (or the key is changed); no other key is ever written there. Every failure is silent.
    void save() const;

    // Puts `path` at the front of the recent list, removing equal paths, keeping at most 12. Does not save.
    void push_recent(const std::filesystem::path& path);

    // The pretty-printed JSON of the twenty keys, or none when a recent path is not valid UTF-8.
    std::optional<std::string> to_json() const { return to_json(nullptr); }

    // The settings a JSON text describes (the API key aside), or none when the text is not a valid settings
    // file. `author` is filled from the environment when the text leaves it out. `foreign` tells whether the
    // text is an object with keys but none of the settings' own (another program's file).
    static std::optional<Settings> from_json(std::string_view text, std::string* api_key_in_file = nullptr,
                                             bool* foreign = nullptr);

    const SettingsHome& home() const { return state_->home; }

private:
    // The same with the custom endpoint's API key after `custom_base_url` when `api_key` is given.
    std::optional<std::string> to_json(const std::string* api_key) const;

    // Shared by copies: where the settings live and what the secret store was last told.
    struct State {
        SettingsHome home;
        std::optional<std::string> stored_key;  // last value written to or read from the secret store
        std::optional<std::string> file_key;    // a key settings.json holds that no secret store took yet
        bool file_unusable = false;             // settings.json exists but could not be used
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

namespace settings {

// The data folder: the user's data directory joined with "Quorbel" (the temporary directory when there is
// none), created with its parents each time it is asked for; a failure to create it is ignored.
std::filesystem::path config_dir();

// The secret-store service and account of the custom endpoint's API key.
inline constexpr const char* kSecretService = "quorbel";
inline constexpr const char* kApiKeyAccount = "custom-endpoint";

// Where an unusable settings.json is moved before the first save replaces it.
std::filesystem::path set_aside_path(const std::filesystem::path& dir);

}  // namespace settings

}  // namespace plenk
