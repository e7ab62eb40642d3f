// The cloud sign-in kept between runs: the session token with its account, stored as one generic password of
// the system's secret store (the Secret Service here, the keychain on macOS) under the service "quorbel" and
// the account "Velkast". When no secret store answers, a sign-in lives in memory for the rest of the run.
//
// Earlier versions wrote the sign-in into cloud-token.json in the data folder. That file is read once, moved
// into the secret store and deleted; it is never written.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cloud/client.hpp"

namespace plenk::cloud::token {

inline constexpr const char* kService = "quorbel";
inline constexpr const char* kAccount = "Velkast";
// How long one call to the secret store may take before it is given up.
inline constexpr std::chrono::milliseconds kStoreLimit{5'000};

// A stored sign-in: the session token and the account it belongs to.
using SignIn = std::pair<std::string, Account>;

// The stored form: {"token":...,"account":{"email":...,"name":...,"team_id":...,"team_name":...}} on one line,
// absent names written as null.
std::string to_text(const std::string& token, const Account& account);
// The stored form read back; none when a required key is missing, a value has the wrong type or the text is
// not JSON. Unknown keys are ignored.
std::optional<SignIn> from_text(std::string_view text);

// One generic password of the system's secret store. Nothing stored reads as an empty optional; failures
// (no store, no answer in time, a refusal) are texts.
class Keyring {
public:
    virtual ~Keyring() = default;
    virtual std::expected<std::optional<std::string>, Error> read() = 0;
    virtual std::expected<void, Error> write(const std::string& secret) = 0;
    virtual std::expected<void, Error> erase() = 0;
};

// The Secret Service item of `service` and `account`, reached through libsecret on the session bus. Each call
// gives up after `limit`; without a session bus it fails at once.
std::unique_ptr<Keyring> secret_service(std::string service, std::string account,
                                        std::chrono::milliseconds limit = kStoreLimit);

// Where one sign-in is kept: the secret store, the legacy file that is only read, and the copy held in memory
// when the secret store could not take a sign-in. Safe to use from several threads.
class Store {
public:
    Store(std::unique_ptr<Keyring> keyring, std::optional<std::filesystem::path> legacy_file);

    // The stored sign-in, or none; never fails.
    std::optional<SignIn> load();
    // Stores the sign-in. When the secret store refuses, its error is returned and the sign-in is kept in
    // memory for this run only; nothing is written anywhere else.
    std::expected<void, Error> save(const std::string& token, const Account& account);
    // Forgets the sign-in everywhere; failures are ignored.
    void clear();

private:
    std::mutex mutex_;
    std::unique_ptr<Keyring> keyring_;
    std::optional<std::filesystem::path> legacy_;
    std::optional<std::string> memory_;
};

// The legacy file: the user data folder joined with "Quorbel" and "cloud-token.json"; none without a data folder.
std::optional<std::filesystem::path> fallback_path();

// The program's own sign-in: the Secret Service item "quorbel"/"Velkast" with the legacy file of fallback_path.
std::optional<SignIn> load();
std::expected<void, Error> save(const std::string& token, const Account& account);
void clear();

}  // namespace plenk::cloud::token
