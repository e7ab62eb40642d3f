#include "cloud/token.hpp"

#include <cstdint>
#include <cstdlib>
#include <future>
#include <thread>

#include <sys/stat.h>

#include <libsecret/secret.h>
#include <nlohmann/json.hpp>

#include "core/safe_file.hpp"

namespace plenk::cloud::token {

namespace fs = std::filesystem;

namespace {

// A legacy file larger than this is not a sign-in.
constexpr std::uintmax_t kMaxLegacyBytes = 1u << 20;

// ---- the stored form -------------------------------------------------------------------------------------------

nlohmann::ordered_json text_or_null(const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// A name field: a string (an empty one counts as absent), null or missing; anything else spoils the sign-in.
bool read_optional(const nlohmann::json& obj, const char* key, std::optional<std::string>& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    if (!it->get_ref<const std::string&>().empty()) out = it->get<std::string>();
    return true;
}

// ---- the Secret Service ----------------------------------------------------------------------------------------

// Same schema as the custom endpoint's API key, so both items of the program look alike in the keyring.
const SecretSchema* schema() {
    static const SecretSchema s = [] {
        SecretSchema sc{};
        sc.name = "org.quorbel.Password";
        sc.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        sc.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        sc.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return sc;
    }();
    return &s;
}

// Whether a session bus is there to ask; without one GLib would try to launch a bus of its own.
bool have_session_bus() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return false;
    struct stat st {};
    return stat((fs::path(runtime) / "bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

Error error_text(GError* err) {
    Error text = err && err->message ? err->message : "the Secret Service failed";
    g_clear_error(&err);
    return text;
}

class SecretServiceItem final : public Keyring {
public:
    SecretServiceItem(std::string service, std::string account, std::chrono::milliseconds limit)
        : service_(std::move(service)), account_(std::move(account)), limit_(limit) {}

    std::expected<std::optional<std::string>, Error> read() override {
        using Found = std::optional<std::string>;
        return call<Found>([](const std::string& service, const std::string& account,
                              GCancellable* cancel) -> std::expected<Found, Error> {
            GError* err = nullptr;
            gchar* secret = secret_password_lookup_sync(schema(), cancel, &err, "service", service.c_str(), "account",
                                                        account.c_str(), nullptr);
            if (err) return std::unexpected(error_text(err));
            if (!secret) return Found{};
            Found out{std::string(secret)};
            secret_password_free(secret);  // wipes the copy libsecret made
            return out;
        });
    }

    std::expected<void, Error> write(const std::string& secret) override {
        auto r = call<bool>([secret](const std::string& service, const std::string& account,
                                     GCancellable* cancel) -> std::expected<bool, Error> {
            GError* err = nullptr;
            const std::string label = "Quorbel: " + account + " sign-in";
            const gboolean ok =
                secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                           cancel, &err, "service", service.c_str(), "account", account.c_str(), nullptr);
            if (err) return std::unexpected(error_text(err));
            if (!ok) return std::unexpected(Error("the Secret Service did not store the sign-in"));
            return true;
        });
        if (!r) return std::unexpected(r.error());
        return {};
    }

    std::expected<void, Error> erase() override {
        auto r = call<bool>([](const std::string& service, const std::string& account,
                               GCancellable* cancel) -> std::expected<bool, Error> {
            GError* err = nullptr;
            secret_password_clear_sync(schema(), cancel, &err, "service", service.c_str(), "account", account.c_str(),
                                       nullptr);
            if (err) return std::unexpected(error_text(err));
            return true;
        });
        if (!r) return std::unexpected(r.error());
        return {};
    }

private:
    // Runs one libsecret call on a thread of its own and waits at most `limit_` for its answer. A call that
    // does not answer in time is cancelled and left to finish by itself; its late answer goes nowhere.
    template <class T, class F>
    std::expected<T, Error> call(F work) {
        if (!have_session_bus()) return std::unexpected(Error("no session bus: the Secret Service cannot be reached"));
        std::shared_ptr<GCancellable> cancel(g_cancellable_new(), [](GCancellable* c) { g_object_unref(c); });
        std::promise<std::expected<T, Error>> promise;
        auto answer = promise.get_future();
        std::thread([promise = std::move(promise), work = std::move(work), service = service_, account = account_,
                     cancel]() mutable { promise.set_value(work(service, account, cancel.get())); })
            .detach();
        if (answer.wait_for(limit_) != std::future_status::ready) {
            g_cancellable_cancel(cancel.get());
            return std::unexpected(Error("the Secret Service did not answer within " +
                                         std::to_string(limit_.count()) + " ms"));
        }
        return answer.get();
    }

    std::string service_;
    std::string account_;
    std::chrono::milliseconds limit_;
};

// The old file's text when it is a small regular file of this user's own: a link at its name, or anyone else's
// file, would sign the user in as someone else.
std::optional<std::string> read_small_file(const fs::path& p) {
    auto text = safe_file::read_own(p, kMaxLegacyBytes);
    if (!text || !*text) return std::nullopt;
    return std::move(**text);
}

void remove_quietly(const std::optional<fs::path>& p) {
    if (!p) return;
    std::error_code ec;
    fs::remove(*p, ec);
}

}  // namespace

std::string to_text(const std::string& token, const Account& account) {
    nlohmann::ordered_json acc;
    acc["email"] = account.email;
    acc["name"] = text_or_null(account.name);
    acc["team_id"] = text_or_null(account.team_id);
    acc["team_name"] = text_or_null(account.team_name);
    nlohmann::ordered_json saved;
    saved["token"] = token;
    saved["account"] = std::move(acc);
    return saved.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<SignIn> from_text(std::string_view text) {
    const auto v = nlohmann::json::parse(text, nullptr, false);
    if (!v.is_object()) return std::nullopt;
    const auto token = v.find("token");
    const auto account = v.find("account");
    if (token == v.end() || !token->is_string() || account == v.end() || !account->is_object()) return std::nullopt;
    const auto email = account->find("email");
    if (email == account->end() || !email->is_string()) return std::nullopt;
    Account a;
    a.email = email->get<std::string>();
    if (!read_optional(*account, "name", a.name) || !read_optional(*account, "team_id", a.team_id) ||
        !read_optional(*account, "team_name", a.team_name)) {
        return std::nullopt;
    }
    return SignIn{token->get<std::string>(), std::move(a)};
}

std::unique_ptr<Keyring> secret_service(std::string service, std::string account, std::chrono::milliseconds limit) {
    return std::make_unique<SecretServiceItem>(std::move(service), std::move(account), limit);
}

Store::Store(std::unique_ptr<Keyring> keyring, std::optional<fs::path> legacy_file)
    : keyring_(std::move(keyring)), legacy_(std::move(legacy_file)) {}

std::optional<SignIn> Store::load() {
    std::lock_guard lock(mutex_);
    // A sign-in the secret store could not take earlier in this run is the newest one.
    if (memory_) return from_text(*memory_);
    auto stored = keyring_->read();
    if (stored && *stored) return from_text(**stored);
    if (!legacy_) return std::nullopt;
    const auto text = read_small_file(*legacy_);
    if (!text) return std::nullopt;
    auto signin = from_text(*text);
    if (!signin) return std::nullopt;
    // Move the old file's sign-in into the secret store; the file goes only once the store holds it.
    if (keyring_->write(*text)) remove_quietly(legacy_);
    return signin;
}

std::expected<void, Error> Store::save(const std::string& token, const Account& account) {
    std::lock_guard lock(mutex_);
    const std::string text = to_text(token, account);
    if (auto written = keyring_->write(text); !written) {
        memory_ = text;
        return std::unexpected(written.error());
    }
    memory_.reset();
    remove_quietly(legacy_);
    return {};
}

void Store::clear() {
    std::lock_guard lock(mutex_);
    memory_.reset();
    (void)keyring_->erase();
    remove_quietly(legacy_);
}

std::optional<fs::path> fallback_path() {
    // The program's data folder: XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
    fs::path data;
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x && fs::path(x).is_absolute()) {
        data = x;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        data = fs::path(home) / ".local" / "share";
    } else {
        return std::nullopt;
    }
    return data / "Quorbel" / "cloud-token.json";
}

namespace {
Store& program_store() {
    static Store store(secret_service(kService, kAccount), fallback_path());
    return store;
}
}  // namespace

std::optional<SignIn> load() { return program_store().load(); }
std::expected<void, Error> save(const std::string& token, const Account& account) {
    return program_store().save(token, account);
}
void clear() { program_store().clear(); }

}  // namespace plenk::cloud::token
