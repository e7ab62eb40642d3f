// Client of the Velkast cloud model service: device-link sign-in, the signed-in account with its credits, the
// chat models the account may use, and the base URL of the service's OpenAI-compatible chat API.
//
// Every operation is one blocking request with a client of its own, bounded by the configuration's time-out,
// and returns a value or a human-readable error text. Nothing is shared, retried or cached between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace plenk::cloud {

// The service's own address, used when PLENK_CLOUD_URL does not name another one.
inline constexpr std::string_view kDefaultBaseUrl = "https://api.velkast.com";
inline constexpr std::string_view kUserAgent = "Quorbel/0.0.2";
inline constexpr std::chrono::milliseconds kRequestTimeout{30'000};

// Where the service is.
struct CloudConfig {
    // Without white space around it and without trailing "/"; request paths are appended directly.
    std::string base_url;
    // The whole of one request: connecting, sending and receiving the reply.
    std::chrono::milliseconds timeout = kRequestTimeout;

    // PLENK_CLOUD_URL when it is set and not blank, else the built-in address; trimmed, trailing "/" removed.
    static CloudConfig from_environment();
    // The same tidying for a URL from elsewhere (the settings): white space around it and every trailing "/".
    static CloudConfig at(std::string_view url);
};

// A device-link sign-in that has been started.
struct DeviceCode {
    std::string device_code;  // sent back by `poll`
    std::string user_code;    // the code the user compares in the browser
    std::string verify_url;   // the page where the user approves this device
    std::uint64_t expires_in = 600;  // seconds
    std::uint64_t interval = 3;      // seconds between polls, at least 1
};

// The signed-in account as it is kept with the token.
struct Account {
    std::string email;
    std::optional<std::string> name;
    std::optional<std::string> team_id;
    std::optional<std::string> team_name;

    bool operator==(const Account&) const = default;
};

// The answer to one poll of a device link.
struct Pending {};
struct Approved {
    std::string token;
    Account account;
};
struct Denied {};
struct Expired {};
using PollOutcome = std::variant<Pending, Approved, Denied, Expired>;

// The account view of the models window.
struct Me {
    std::string email;
    std::optional<std::string> name;
    std::optional<std::string> team_name;
    std::optional<std::int64_t> balance_cents;
    std::optional<std::string> subscription_status;
    std::optional<std::string> default_model_id;
    std::vector<std::string> allowed_model_ids;
};

// One chat model of the service.
struct CloudModel {
    std::string id;
    std::string name;
    std::uint32_t context_window = 128'000;  // tokens
    bool vision = false;

    bool operator==(const CloudModel&) const = default;
};

using Error = std::string;

// The base URL of the service's OpenAI-compatible chat API: `base_url` followed by "/desktop/v1".
std::string chat_base_url(const CloudConfig& cfg);

// True for an error text that means the stored sign-in is no longer valid.
bool is_unauthorized(std::string_view error);

// Whether requests may go to this configuration at all. The session token travels in every account request and
// in the poll's answer, so the service is reached over https, or over plain http only to this computer (a
// development or test server on a loopback address). Every operation below checks this first.
std::expected<void, Error> check_url(const CloudConfig& cfg);

// The scheme and host of a URL (an IPv6 host in brackets, as the URL writes it), or none when it is no URL.
struct UrlParts {
    std::string scheme;
    std::string host;
};
std::optional<UrlParts> split_url(const std::string& url);

// Whether a URL's host names this computer: "localhost", an address of 127.0.0.0/8, ::1 or ::ffff:127.x.x.x.
bool is_loopback_host(std::string host);

std::expected<DeviceCode, Error> start_device_link(const CloudConfig& cfg, std::string_view device_name);
std::expected<PollOutcome, Error> poll(const CloudConfig& cfg, const DeviceCode& code);
std::expected<Me, Error> me(const CloudConfig& cfg, std::string_view token);
std::expected<std::vector<CloudModel>, Error> models(const CloudConfig& cfg, std::string_view token);

}  // namespace plenk::cloud
