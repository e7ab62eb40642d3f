#include "app/settings.hpp"

#include "core/utf8.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/json_io.hpp"
#include "core/safe_file.hpp"
#include "core/user_dirs.hpp"

namespace plenk {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::size_t kRecentMax = 12;
std::string default_author() {
    for (const char* name : {"USER", "USERNAME"}) {
        const char* v = std::getenv(name);
        if (v && utf8::valid(v)) return v;
    }
    return "Me";
}

std::optional<Theme> parse_theme(std::string_view s) {
    if (s == "System") return Theme::System;
    if (s == "Light") return Theme::Light;
    if (s == "Dark") return Theme::Dark;
    return std::nullopt;
}

// Components of a path with empty and "." components dropped: a//b and a/./b compare equal to a/b.
std::vector<fs::path> components(const fs::path& p) {
    std::vector<fs::path> out;
    for (const auto& c : p) {
        if (c.empty() || c == ".") continue;
        out.push_back(c);
    }
    return out;
}

std::string json_string(std::string_view s) { return json(std::string(s)).dump(); }

// settings.json as this user left it: a link at its name, or a file of anyone else, is not taken in.
std::optional<std::string> read_file(const fs::path& path) {
    auto bytes = safe_file::read_own(path);
    if (!bytes || !*bytes) return std::nullopt;
    return std::move(**bytes);
}

// settings.json nests a few levels deep; a file nested deeper than this is not read at all, so that no part of
// reading it (parsing, copying a value out) goes deeper than this either.
constexpr int kMaxNesting = 64;

// True when the arrays and objects of the JSON text nest at most `limit` deep (brackets inside strings skipped).
bool nesting_within(std::string_view text, int limit) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

}  // namespace

std::string_view theme_name(Theme t) {
    switch (t) {
    case Theme::System: return "System";
    case Theme::Light: return "Light";
    case Theme::Dark: return "Dark";
    }
    return "System";
}

Settings Settings::defaults() {
    Settings s;
    s.author = default_author();
    return s;
}

std::optional<Settings> Settings::from_json(std::string_view text, std::string* api_key_in_file, bool* foreign) {
    if (!nesting_within(text, kMaxNesting)) return std::nullopt;
    // A key given twice anywhere makes the file invalid.
    bool duplicate = false;
    std::vector<std::set<std::string>> keys;
    json::parser_callback_t cb = [&](int, json::parse_event_t ev, json& parsed) {
        switch (ev) {
        case json::parse_event_t::object_start: keys.emplace_back(); break;
        case json::parse_event_t::object_end:
            if (!keys.empty()) keys.pop_back();
            break;
        case json::parse_event_t::key:
            if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) duplicate = true;
            break;
        default: break;
        }
        return true;
    };
    json doc;
    try {
        doc = json::parse(text.begin(), text.end(), cb);
    } catch (const json::exception&) {
        return std::nullopt;
    }
    if (duplicate || !doc.is_object()) return std::nullopt;
    if (foreign) {
        static const char* const known[] = {
            "author", "theme", "wheel_zooms", "recent", "snap", "show_badges", "model", "custom_base_url",
            "custom_api_key", "custom_model", "cloud_url", "llama_server", "context_tokens", "kv_q8",
            "local_thinking", "tool_chest", "left_panel", "right_panel", "markups_list", "onboarded",
            "skipped_update"};
        *foreign = !doc.empty() && std::none_of(std::begin(known), std::end(known),
                                                [&](const char* k) { return doc.contains(k); });
    }

    Settings s = defaults();
    auto str = [&](const char* key, std::string& out) {
        auto it = doc.find(key);
        if (it == doc.end()) return true;
        if (!it->is_string()) return false;
        out = it->get<std::string>();
        return true;
    };
    auto boolean = [&](const char* key, bool& out) {
        auto it = doc.find(key);
        if (it == doc.end()) return true;
        if (!it->is_boolean()) return false;
        out = it->get<bool>();
        return true;
    };
    bool ok = str("author", s.author) && boolean("wheel_zooms", s.wheel_zooms) && boolean("snap", s.snap) &&
              boolean("show_badges", s.show_badges) && str("model", s.model) &&
              str("custom_base_url", s.custom_base_url) && str("custom_model", s.custom_model) &&
              str("cloud_url", s.cloud_url) && str("llama_server", s.llama_server) && boolean("kv_q8", s.kv_q8) &&
              boolean("local_thinking", s.local_thinking) && boolean("left_panel", s.left_panel) &&
              boolean("right_panel", s.right_panel) && boolean("markups_list", s.markups_list) &&
              boolean("onboarded", s.onboarded) && str("skipped_update", s.skipped_update);
    if (!ok) return std::nullopt;

    std::string key;
    if (!str("custom_api_key", key)) return std::nullopt;

    if (auto it = doc.find("theme"); it != doc.end()) {
        if (!it->is_string()) return std::nullopt;
        auto t = parse_theme(it->get<std::string>());
        if (!t) return std::nullopt;
        s.theme = *t;
    }
    if (auto it = doc.find("recent"); it != doc.end()) {
        if (!it->is_array()) return std::nullopt;
        s.recent.clear();
        for (const auto& e : *it) {
            if (!e.is_string()) return std::nullopt;
            s.recent.emplace_back(e.get<std::string>());
        }
    }
    if (auto it = doc.find("context_tokens"); it != doc.end()) {
        // An unsigned integer written without fraction or exponent, up to 2^32 - 1.
        if (!it->is_number_unsigned()) return std::nullopt;
        auto v = it->get<std::uint64_t>();
        if (v > 0xFFFFFFFFull) return std::nullopt;
        s.context_tokens = static_cast<std::uint32_t>(v);
    }
    if (auto it = doc.find("tool_chest"); it != doc.end()) {
        if (!it->is_array()) return std::nullopt;
        auto chest = json_io::read_categories(it->dump());
        if (!chest) return std::nullopt;
        s.tool_chest = std::move(*chest);
        // A value of an entry out of its range is not taken in: the entry goes without it, as new items do.
        for (Category& c : s.tool_chest) {
            if (c.opacity && !(*c.opacity >= 0.15 && *c.opacity <= 1.0)) c.opacity.reset();
            if (c.unit_cost && !unit_cost_in_range(*c.unit_cost)) c.unit_cost.reset();
            if (const auto& r = c.legend_region;
                r && !(r->page >= 1 && r->x >= 0 && r->y >= 0 && r->w > 0 && r->h > 0 && r->x + r->w <= 1 + 1e-9 &&
                       r->y + r->h <= 1 + 1e-9)) {
                c.legend_region.reset();
            }
        }
    }
    // Only a file that is used as a whole hands over its key.
    if (api_key_in_file) *api_key_in_file = std::move(key);
    return s;
}

std::optional<std::string> Settings::to_json(const std::string* api_key) const {
    std::string out = "{\n";
    auto field = [&](std::string_view key, const std::string& value, bool last = false) {
        out += "  ";
        out += json_string(key);
        out += ": ";
        out += value;
        out += last ? "\n" : ",\n";
    };
    auto b = [](bool v) { return std::string(v ? "true" : "false"); };
    for (const auto* s : {&author, &model, &custom_base_url, &custom_model, &cloud_url, &llama_server,
                          &skipped_update}) {
        if (!utf8::valid(*s)) return std::nullopt;
    }
    if (api_key && !utf8::valid(*api_key)) return std::nullopt;
    std::string recent_text;
    if (recent.empty()) {
        recent_text = "[]";
    } else {
        recent_text = "[\n";
        for (std::size_t i = 0; i < recent.size(); ++i) {
            const std::string& p = recent[i].native();
            if (!utf8::valid(p)) return std::nullopt;
            recent_text += "    " + json_string(p) + (i + 1 < recent.size() ? ",\n" : "\n");
        }
        recent_text += "  ]";
    }
    auto chest = json_io::write_categories(tool_chest, 1);
    if (!chest) return std::nullopt;

    field("author", json_string(author));
    field("theme", json_string(theme_name(theme)));
    field("wheel_zooms", b(wheel_zooms));
    field("recent", recent_text);
    field("snap", b(snap));
    field("show_badges", b(show_badges));
    field("model", json_string(model));
    field("custom_base_url", json_string(custom_base_url));
    if (api_key) field("custom_api_key", json_string(*api_key));
    field("custom_model", json_string(custom_model));
    field("cloud_url", json_string(cloud_url));
    field("llama_server", json_string(llama_server));
    field("context_tokens", std::to_string(context_tokens));
    field("kv_q8", b(kv_q8));
    field("local_thinking", b(local_thinking));
    field("tool_chest", *chest);
    field("left_panel", b(left_panel));
    field("right_panel", b(right_panel));
    field("markups_list", b(markups_list));
    field("onboarded", b(onboarded));
    field("skipped_update", json_string(skipped_update), true);
    out += "}";
    return out;
}

Settings Settings::load() {
    return load(SettingsHome{settings::config_dir(), platform::system_secret_store(settings::kSecretService)});
}

Settings Settings::load(SettingsHome home) {
    auto state = std::make_shared<State>();
    state->home = std::move(home);
    const fs::path file = state->home.dir / "settings.json";

    Settings s = defaults();
    std::string key_in_file;
    if (auto text = read_file(file)) {
        bool foreign = false;
        if (auto parsed = from_json(*text, &key_in_file, &foreign)) {
            s = std::move(*parsed);
            // Another program's file is kept aside like a broken one rather than overwritten.
            state->file_unusable = foreign;
        } else {
            state->file_unusable = true;
        }
    }
    s.state_ = state;

    auto* secrets = state->home.secrets.get();
    if (!key_in_file.empty()) {
        // A key written into the file by hand moves into the secret store; the file is rewritten without it
        // once the store holds it, and keeps it until then.
        s.custom_api_key = key_in_file;
        state->file_key = key_in_file;
        if (secrets && secrets->set(settings::kApiKeyAccount, key_in_file)) {
            state->stored_key = key_in_file;
            s.save();
        }
    } else if (secrets) {
        if (auto stored = secrets->get(settings::kApiKeyAccount)) {
            s.custom_api_key = stored->value_or("");
            state->stored_key = s.custom_api_key;
        }
    }
    return s;
}

void Settings::save() const {
    auto text = to_json();
    if (!text) return;

    State& st = *state_;
    if (st.home.secrets && st.stored_key != custom_api_key) {
        auto* secrets = st.home.secrets.get();
        bool done = custom_api_key.empty() ? secrets->remove(settings::kApiKeyAccount).has_value()
                                           : secrets->set(settings::kApiKeyAccount, custom_api_key).has_value();
        if (done) st.stored_key = custom_api_key;
    }
    // The key found in the file stays there until a store holds it; a key changed since is the user's new
    // choice, kept in memory only, and the old one leaves the file.
    if (st.file_key && (st.stored_key == st.file_key || custom_api_key != *st.file_key)) st.file_key.reset();
    if (st.file_key) {
        text = to_json(&*st.file_key);
        if (!text) return;
    }

    const fs::path file = st.home.dir / "settings.json";
    // The data folder is made again if it went away during the run; a failure shows in the write below.
    (void)safe_file::private_folder(st.home.dir);
    // Written through settings.json.tmp, made afresh and readable by this user only from the start: the file may
    // hold the API key, and says which drawings were opened. A link at its name is replaced, never written through.
    auto out = safe_file::AtomicFile::open_own(file, "json.tmp");
    if (!out || !out->write(*text)) return;
    if (st.file_unusable) {
        // The file that could not be read is kept aside, not replaced: it may hold a recent list or a tool
        // chest that a hand edit broke.
        std::error_code ec;
        if (fs::exists(file, ec)) {
            fs::rename(file, settings::set_aside_path(st.home.dir), ec);
            if (ec) return;
        }
        st.file_unusable = false;
    }
    (void)out->commit();
}

void Settings::push_recent(const fs::path& path) {
    const auto key = components(path);
    std::erase_if(recent, [&](const fs::path& p) { return components(p) == key; });
    recent.insert(recent.begin(), path);
    if (recent.size() > kRecentMax) recent.resize(kRecentMax);
}

namespace settings {

fs::path config_dir() {
    // Without a home and without a private folder of this user's own the window does not start (see
    // `data_folder`); nothing is then read or written anywhere else.
    auto dir = user_dirs::data_folder();
    return dir ? *dir : user_dirs::unusable_folder();
}

fs::path set_aside_path(const fs::path& dir) {
    fs::path p = dir / "settings (unreadable).json";
    std::error_code ec;
    for (int n = 2; fs::exists(p, ec); ++n) p = dir / ("settings (unreadable " + std::to_string(n) + ").json");
    return p;
}

}  // namespace settings

}  // namespace plenk
