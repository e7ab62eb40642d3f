/*
 * Talks to the cloud service over HTTP: it links a device to an account, polls for the approval,
 * and reads the account facts and the model list. Each public request goes through `post` or `get`
 * into `send`, which checks the target address before libcurl is set up, and then `read` turns the
 * reply into JSON or an error text. Errors are plain strings whose beginning carries meaning:
 * "network: " for transport, "unauthorized" for a sign-in that no longer holds, "bad_response: "
 * for JSON that lacks what is needed. Requests share no state beyond the one-time libcurl setup.
 */
#include "cloud/client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "core/url.hpp"
#include "core/utf8.hpp"

namespace plenk::cloud {

namespace {

using nlohmann::json;

// A reply body beyond this is not an answer of the service; reading stops there instead of filling memory.
constexpr std::size_t kMaxReplyBytes = 8u << 20;

// The result is a view into `s`, so it lives no longer than the text behind it. Once a first
// non-blank is found, a last one must exist too, so the length can't underflow.
std::string_view trim_ascii(std::string_view s) {
    constexpr std::string_view ws = " \t\n\r\f\v";
    const auto first = s.find_first_not_of(ws);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

// Endpoint paths begin with a slash and are simply appended to the base, so trailing ones go:
// "host//" becomes "host", and "host" + "/desktop/v1/me" has a single slash at the seam.
std::string tidy_url(std::string_view url) {
    std::string_view t = trim_ascii(url);
    while (!t.empty() && t.back() == '/') t.remove_suffix(1);
    return std::string(t);
}

// ---- reading replies -----------------------------------------------------------------------------------------

// The value under `key` when `v` is an object that has it.
const json* member(const json& v, const char* key) {
    if (!v.is_object()) return nullptr;
    // The pointer returned refers into `v`, so `v` must outlive it and stay unchanged meanwhile.
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

// The text of a value when it is a string with at least one character.
std::optional<std::string> s(const json* v) {
    // Null is accepted so that a lookup by `member` can be passed straight in; missing, wrongly
    // typed and empty texts all end up as none.
    if (!v || !v->is_string()) return std::nullopt;
    const auto& str = v->get_ref<const std::string&>();
    if (str.empty()) return std::nullopt;
    return str;
}
std::optional<std::string> s(const json& obj, const char* key) { return s(member(obj, key)); }

// Takes whole numbers only: -5, 3.0 and "3" all give none.
std::optional<std::uint64_t> non_negative(const json* v) {
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    // The parser stores non-negative integers as unsigned, so parsed text gets here only with
    // negative numbers, which fail the test.
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
    return std::nullopt;
}

std::optional<std::int64_t> signed64(const json* v) {
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        // Anything above 2^63 - 1 would turn negative in the cast below.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v->is_number_integer()) return v->get<std::int64_t>();
    return std::nullopt;
}

// The first `n` characters (UTF-8 code points, not bytes) of a text.
std::string first_chars(const std::string& text, std::size_t n) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character and are not counted. The cut falls just
        // before the lead byte of character n + 1: for "aéb" and n = 2, lead bytes stand at 0, 1
        // and 3, the count is 2 at byte 3, and the first three bytes are returned.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && chars++ == n) return text.substr(0, i);
    }
    return text;
}

// An answer of any HTTP status, 404 and 500 included; only a failed transfer gives no `Reply`.
struct Reply {
    long status = 0;
    std::string body;
};

// A reply as a JSON value (a body that is not JSON reads as null), or the error it carries.
std::expected<json, Error> read(const Reply& r) {
    std::string mended;
    // With exceptions switched off, a bad body comes back as a discarded value. It is made null
    // below, so that `member` finds nothing in it and a caller reports or defaults the missing
    // fields.
    json v = json::parse(utf8::json_readable(r.body, mended), nullptr, false);
    if (v.is_discarded()) v = nullptr;
    if (r.status >= 200 && r.status <= 299) return v;
    const json* err = member(v, "error");
    const auto code = err ? s(*err, "code") : std::nullopt;
    const auto message = err ? s(*err, "message") : std::nullopt;
    // The service's own code goes first: code "x" with message "y" reads "x: y". A message without
    // a code is passed over, and the status then decides the text.
    if (code && message) return std::unexpected(*code + ": " + *message);
    if (code) return std::unexpected(*code);
    // `is_unauthorized` recognises this text by its first word, so the wording must keep it.
    if (r.status == 401) return std::unexpected(std::string("unauthorized: sign in again"));
    return std::unexpected("http_" + std::to_string(r.status) + ": " + first_chars(r.body, 200));
}

// ---- the HTTP client -------------------------------------------------------------------------------------------

}  // namespace

// Uses libcurl's own parser, so that the address is judged by the same library that later connects
// to it. With flags 0, a text without a scheme is refused rather than guessed at.
std::optional<UrlParts> split_url(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto part = [&](CURLUPart which) -> std::optional<std::string> {
        char* p = nullptr;
        if (curl_url_get(u.get(), which, &p, 0) != CURLUE_OK || !p) return std::nullopt;
        // libcurl allocates the part, so it is copied and then given back with `curl_free`.
        std::string out = p;
        curl_free(p);
        return out;
    };
    auto scheme = part(CURLUPART_SCHEME);
    auto host = part(CURLUPART_HOST);
    if (!scheme || !host) return std::nullopt;
    return UrlParts{*scheme, *host};
}

bool is_loopback_host(std::string host) {
    for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (host == "localhost") return true;
    in_addr v4{};
    // In host byte order the top byte is the first octet: 0x7F000001 >> 24 is 127. The whole 127
    // block counts as this computer, not just its first address.
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    // URL parsing leaves an IPv6 host in its brackets, which `inet_pton` does not take.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        in6_addr v6{};
        const std::string inner = host.substr(1, host.size() - 2);
        if (inet_pton(AF_INET6, inner.c_str(), &v6) != 1) return false;
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        // An IPv4 address mapped into IPv6 sits in bytes 12 to 15, so byte 12 is its first octet.
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    return false;
}

namespace {

// The checked request target: whether it is this computer decides about proxies.
std::expected<bool, Error> checked_target(const CloudConfig& cfg) {
    const auto parts = split_url(cfg.base_url);
    if (!parts || (parts->scheme != "https" && parts->scheme != "http")) {
        return std::unexpected("network: the cloud service URL is not an https address: \"" + url::without_secrets(cfg.base_url) + "\"");
    }
    // Judged by the text of the host alone, without a name lookup: another name that leads to this
    // computer counts as remote and needs https.
    const bool local = is_loopback_host(parts->host);
    if (parts->scheme == "http" && !local) {
        return std::unexpected("network: refusing plain http to " + parts->host +
                               ": the cloud service must be reached over https (plain http only to this computer)");
    }
    return local;
}

// Must come before the first easy handle. Threads that arrive together wait until the one setup is
// finished.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What `collect` gathers for `send`; `too_big` tells a stop for size from other failed transfers.
struct Sink {
    std::string body;
    bool too_big = false;
};

// libcurl calls this once per piece of the body, so the text grows over many calls. Returning
// fewer bytes than were offered makes the transfer fail.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t n = size * count;
    // Tested before appending, so the body can reach exactly 8388608 bytes but not pass them.
    if (sink->body.size() + n > kMaxReplyBytes) {
        sink->too_big = true;
        return 0;  // ends the transfer
    }
    sink->body.append(data, n);
    return n;
}

// Sends one request: a POST with a JSON body when `body` is given, else a GET; the bearer header when `token`
// is given. Every transport failure is a "network: " text.
std::expected<Reply, Error> send(const CloudConfig& cfg, std::string_view path, const json* body,
                                 std::optional<std::string_view> token) {
    auto local = checked_target(cfg);
    if (!local) return std::unexpected(local.error());
    global_init();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
    if (!h) return std::unexpected(std::string("network: could not set up the HTTP client"));
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
    // `release` has to give up the list first: appending usually returns the same head, and
    // `reset` would free it if the pointer were still owned.
    auto add_header = [&](const std::string& line) { headers.reset(curl_slist_append(headers.release(), line.c_str())); };

    const std::string url = cfg.base_url + std::string(path);
    const std::string user_agent(kUserAgent);
    char errbuf[CURL_ERROR_SIZE] = {};
    Sink sink;
    // libcurl keeps only a pointer to the POST data, so the text is declared out here to outlive
    // the `if` block that fills it.
    std::string payload;
    CURL* c = h.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect is not followed, since its target has not passed `checked_target`; the 3xx reply
    // comes back and `read` makes an error of it.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, user_agent.c_str());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(cfg.timeout.count()));
    // Keeps libcurl from using signals for timeouts, which would disturb a program with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    // A server on this computer is never reached through a proxy: the token would pass through it.
    if (*local) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    add_header("Accept: application/json");
    if (body) {
        // Invalid UTF-8, say in a device name, becomes the replacement character; by default
        // `dump` would throw.
        payload = body->dump(-1, ' ', false, json::error_handler_t::replace);
        add_header("Content-Type: application/json");
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    }
    if (token) {
        // A token that would break out of its header line is not sent.
        if (token->find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
            // Worded like a refused sign-in, so that `is_unauthorized` matches and the caller can
            // treat both alike.
            return std::unexpected(std::string("unauthorized: sign in again"));
        }
        add_header("Authorization: Bearer " + std::string(*token));
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

    const CURLcode rc = curl_easy_perform(c);
    // Comes before the check of `rc`: stopping in `collect` also sets a write error there, whose
    // text would hide the real reason.
    if (sink.too_big) {
        return std::unexpected("network: the reply is larger than " + std::to_string(kMaxReplyBytes >> 20) + " MB");
    }
    if (rc != CURLE_OK) {
        // The buffer starts out empty, so a first byte of zero means libcurl left no details and
        // the general text for the code is used.
        return std::unexpected("network: " + std::string(errbuf[0] ? errbuf : curl_easy_strerror(rc)));
    }
    Reply r;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    r.body = std::move(sink.body);
    return r;
}

std::expected<json, Error> post(const CloudConfig& cfg, std::string_view path, const json& body) {
    auto r = send(cfg, path, &body, std::nullopt);
    if (!r) return std::unexpected(r.error());
    return read(*r);
}

std::expected<json, Error> get(const CloudConfig& cfg, std::string_view path, std::string_view token) {
    auto r = send(cfg, path, nullptr, token);
    if (!r) return std::unexpected(r.error());
    return read(*r);
}

// The status as a debugging form shows it: Some("text") with quotes and backslashes escaped, or None.
std::string shown_status(const json* status) {
    // A missing status and one that is not a string look the same here.
    if (!status || !status->is_string()) return "None";
    std::string out = "Some(\"";
    for (char ch : status->get_ref<const std::string&>()) {
        if (ch == '"' || ch == '\\') out += '\\';
        out += ch;
    }
    return out + "\")";
}

// Lenient on purpose of the caller's flow: without an account object the result is a blank
// `Account`, and the approval with its token still stands.
Account account_of(const json* v) {
    Account a;
    if (!v || !v->is_object()) return a;
    a.email = s(*v, "email").value_or("");
    a.name = s(*v, "name");
    a.team_id = s(*v, "teamId");
    a.team_name = s(*v, "teamName");
    return a;
}

}  // namespace

CloudConfig CloudConfig::from_environment() {
    const char* env = std::getenv("PLENK_CLOUD_URL");
    if (env && !trim_ascii(env).empty()) return at(env);
    return at(kDefaultBaseUrl);
}

// Only tidies the text. Whether the address is acceptable is decided by `checked_target`, on every
// request or through `check_url`.
CloudConfig CloudConfig::at(std::string_view url) { return CloudConfig{tidy_url(url)}; }

std::string chat_base_url(const CloudConfig& cfg) { return cfg.base_url + "/desktop/v1"; }

bool is_unauthorized(std::string_view error) { return error.starts_with("unauthorized"); }

// Lets a caller test the address without any network traffic, by the same rule that `send`
// applies.
std::expected<void, Error> check_url(const CloudConfig& cfg) {
    auto r = checked_target(cfg);
    if (!r) return std::unexpected(r.error());
    return {};
}

std::expected<DeviceCode, Error> start_device_link(const CloudConfig& cfg, std::string_view device_name) {
    auto v = post(cfg, "/desktop/device/start", json{{"deviceName", std::string(device_name)}});
    if (!v) return std::unexpected(v.error());
    DeviceCode d;
    struct Required {
        const char* key;
        std::string* into;
    };
    // All three texts are needed to go on, so the first one that is missing, empty or not a string
    // ends the call with its key in the error.
    for (auto [key, into] : {Required{"deviceCode", &d.device_code}, Required{"userCode", &d.user_code},
                             Required{"verifyUrl", &d.verify_url}}) {
        auto text = s(*v, key);
        if (!text) return std::unexpected("bad_response: no " + std::string(key));
        *into = std::move(*text);
    }
    d.expires_in = non_negative(member(*v, "expiresIn")).value_or(600);
    // A missing interval becomes 3 and a 0 is raised to 1, so a caller that waits this long
    // between polls does not spin.
    d.interval = std::max<std::uint64_t>(non_negative(member(*v, "interval")).value_or(3), 1);
    return d;
}

// Pending, denied and expired are regular outcomes, not errors; the error side is left for failed
// requests and replies that make no sense.
std::expected<PollOutcome, Error> poll(const CloudConfig& cfg, const DeviceCode& code) {
    auto v = post(cfg, "/desktop/device/poll", json{{"deviceCode", code.device_code}});
    if (!v) return std::unexpected(v.error());
    const json* status = member(*v, "status");
    const std::string st = status && status->is_string() ? status->get<std::string>() : std::string();
    const bool known = status && status->is_string();
    if (known && st == "pending") return PollOutcome{Pending{}};
    if (known && st == "denied") return PollOutcome{Denied{}};
    if (known && st == "expired") return PollOutcome{Expired{}};
    if (known && st == "approved") {
        auto token = s(*v, "token");
        if (!token) return std::unexpected(std::string("bad_response: approved without a token"));
        return PollOutcome{Approved{std::move(*token), account_of(member(*v, "account"))}};
    }
    return std::unexpected("bad_response: unknown status " + shown_status(status));
}

// Every field is optional: a successful reply with nothing usable in it still gives a `Me`, with
// blanks.
std::expected<Me, Error> me(const CloudConfig& cfg, std::string_view token) {
    auto v = get(cfg, "/desktop/v1/me", token);
    if (!v) return std::unexpected(v.error());
    Me m;
    m.email = s(*v, "email").value_or("");
    m.name = s(*v, "name");
    if (const json* team = member(*v, "team")) m.team_name = s(*team, "name");
    if (const json* credits = member(*v, "credits")) {
        // Read as signed, so a negative balance is kept; a fraction or a text leaves it unset.
        m.balance_cents = signed64(member(*credits, "balanceCents"));
        m.subscription_status = s(*credits, "subscriptionStatus");
    }
    m.default_model_id = s(*v, "defaultModelId");
    if (const json* ids = member(*v, "allowedModelIds"); ids && ids->is_array()) {
        for (const auto& id : *ids) {
            if (auto text = s(&id)) m.allowed_model_ids.push_back(std::move(*text));
        }
    }
    return m;
}

std::expected<std::vector<CloudModel>, Error> models(const CloudConfig& cfg, std::string_view token) {
    auto v = get(cfg, "/desktop/v1/models", token);
    if (!v) return std::unexpected(v.error());
    const json* data = member(*v, "data");
    // Unlike in `me`, the list itself is required. An empty array is fine and gives no models.
    if (!data || !data->is_array()) return std::unexpected(std::string("bad_response: no data"));
    std::vector<CloudModel> out;
    for (const auto& entry : *data) {
        auto id = s(entry, "id");
        if (!id) continue;
        CloudModel m;
        // The name falls back to the id, so this must run before the id is moved away on the next
        // line.
        m.name = s(entry, "name").value_or(*id);
        m.id = std::move(*id);
        const auto window = non_negative(member(entry, "contextWindowTokens"));
        // A window above 4294967295 would be cut off by the cast, so it is left at its default, as
        // is a missing one.
        if (window && *window <= std::numeric_limits<std::uint32_t>::max()) {
            m.context_window = static_cast<std::uint32_t>(*window);
        }
        const json* vision = member(entry, "vision");
        // Only a JSON true counts; the type is tested first because `get<bool>` throws on anything
        // else, such as 1 or "true".
        m.vision = vision && vision->is_boolean() && vision->get<bool>();
        out.push_back(std::move(m));
    }
    return out;
}

}  // namespace plenk::cloud
