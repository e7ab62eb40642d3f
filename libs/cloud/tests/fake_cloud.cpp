/*
 * Runs a real HTTP server on a loopback port and plays the service's side of the sign-in for the
 * client tests. Each request is recorded first, then held if its path is stalled, answered from a
 * canned reply if there is one, and otherwise passed to a live handler. The live handlers work on
 * shared links and tokens: starting creates a link, the test decides it, the next poll issues a
 * token, and the account requests accept that token until it is revoked. Test and server threads
 * both touch this state, so it is guarded by `mutex_`.
 */
#include "fake_cloud.hpp"

#include <nlohmann/json.hpp>

namespace plenk::test {

using nlohmann::json;

FakeCloud::FakeCloud() {
    // One request per connection: the server closes it after the reply, so no idle connection
    // keeps a worker busy when the server is stopped.
    server_.set_keep_alive_max_count(1);
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { route(req, res); };
    for (const char* path : {"/desktop/device/start", "/desktop/device/poll"}) server_.Post(path, handler);
    for (const char* path : {"/desktop/v1/me", "/desktop/v1/models"}) server_.Get(path, handler);
    // The system picks a free port, so several fakes can run at once. `url` and `config` depend on
    // the number stored here.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The socket listens from here on; requests wait in its queue until the thread accepts them.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop before the loop runs would be lost and leave the loop running for ever.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeCloud::~FakeCloud() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock so that a stalled handler cannot miss it between testing the flag and
        // going to sleep.
        closing_ = true;
    }
    // Stalled handlers must be woken before the join, because the server loop waits for its
    // running handlers and would otherwise never end.
    released_.notify_all();
    server_.stop();
    thread_.join();
}

std::string FakeCloud::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

cloud::CloudConfig FakeCloud::config(std::chrono::milliseconds timeout) const {
    return cloud::CloudConfig{url(), timeout};
}

void FakeCloud::decide(const std::string& device_code, Decision d) {
    std::lock_guard lock(mutex_);
    // A code without a link gets one here, so deciding an unknown code makes it known to later
    // polls.
    links_[device_code].decision = d;
}

void FakeCloud::revoke(const std::string& token) {
    std::lock_guard lock(mutex_);
    // The link still remembers its token, so polling it again returns the same text, which stays
    // invalid.
    valid_tokens_.erase(token);
}

void FakeCloud::answer(const std::string& path, int status, std::string body, std::string content_type) {
    std::lock_guard lock(mutex_);
    // Replaces an earlier answer for the path and serves each request to it until `reset_answers`.
    canned_[path] = Canned{status, std::move(body), std::move(content_type)};
}

void FakeCloud::stall(const std::string& path) {
    std::lock_guard lock(mutex_);
    stalled_.insert(path);
}

void FakeCloud::reset_answers() {
    std::lock_guard lock(mutex_);
    // Only the canned replies go; stalled paths, links, tokens and the record of requests stay.
    canned_.clear();
}

std::vector<FakeCloud::Seen> FakeCloud::seen() const {
    std::lock_guard lock(mutex_);
    // A copy made under the lock, so the test can walk through it while further requests arrive.
    return seen_;
}

void FakeCloud::route(const httplib::Request& req, httplib::Response& res) {
    {
        // The wait below needs a lock it can release. The block ends before the live handlers are
        // called, because they take `mutex_` themselves.
        std::unique_lock lock(mutex_);
        // Recorded ahead of all other handling, so stalled and canned requests count too. A header
        // that was not sent is stored as "".
        seen_.push_back(Seen{req.method, req.path, req.body, req.get_header_value("Authorization"),
                             req.get_header_value("User-Agent"), req.get_header_value("Content-Type")});
        if (stalled_.count(req.path)) {
            // Waiting releases the mutex, so other requests and the test's own calls go on
            // meanwhile.
            released_.wait(lock, [this] { return closing_; });
            return;
        }
        // A canned reply goes out without looking at the token, which lets tests use made-up ones.
        if (auto it = canned_.find(req.path); it != canned_.end()) {
            res.status = it->second.status;
            res.set_content(it->second.body, it->second.content_type.c_str());
            return;
        }
    }
    if (req.path == "/desktop/device/start") return device_start(req, res);
    if (req.path == "/desktop/device/poll") return device_poll(req, res);
    if (req.path == "/desktop/v1/me") return account(req, res);
    return model_list(req, res);
}

void FakeCloud::device_start(const httplib::Request& req, httplib::Response& res) {
    // With false as the third argument, malformed JSON gives a discarded value instead of an
    // exception, and that is no object. The key is tested before it is read, since [] on a const
    // object requires it to exist.
    const json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("deviceName") || !body["deviceName"].is_string()) {
        res.status = 400;
        res.set_content(R"({"error":{"code":"invalid_request","message":"deviceName is required"}})",
                        "application/json");
        return;
    }
    std::lock_guard lock(mutex_);
    // Links and session tokens share this counter. It has already moved on when the user code is
    // built, so "device-1" goes with "WXYZ-1002".
    const std::string code = "device-" + std::to_string(next_++);
    links_[code] = Link{};
    const json reply = {{"deviceCode", code},
                        {"userCode", "WXYZ-" + std::to_string(1000 + next_)},
                        {"verifyUrl", url() + "/device?code=" + code},
                        {"expiresIn", 900},
                        {"interval", 2}};
    res.set_content(reply.dump(), "application/json");
}

void FakeCloud::device_poll(const httplib::Request& req, httplib::Response& res) {
    const json body = json::parse(req.body, nullptr, false);
    // Held to the end, because `link` refers into the shared map and may be given a token.
    std::lock_guard lock(mutex_);
    // A missing key reads as null and so is no string. Any unusable body ends as an empty code,
    // which is looked up and refused like an unknown one.
    const std::string code = body.is_object() && body.value("deviceCode", json()).is_string()
                                 ? body["deviceCode"].get<std::string>()
                                 : std::string();
    auto it = links_.find(code);
    if (it == links_.end()) {
        res.status = 400;
        res.set_content(R"({"error":{"code":"invalid_grant","message":"unknown device code"}})", "application/json");
        return;
    }
    Link& link = it->second;
    json reply;
    switch (link.decision) {
        case Decision::Undecided: reply = {{"status", "pending"}}; break;
        case Decision::Denied: reply = {{"status", "denied"}}; break;
        case Decision::Expired: reply = {{"status", "expired"}}; break;
        case Decision::Approved:
            // The token is made by the first approved poll; later polls repeat it, so one link
            // never yields two sessions.
            if (link.token.empty()) {
                link.token = "session-" + std::to_string(next_++);
                valid_tokens_.insert(link.token);
            }
            reply = {{"status", "approved"},
                     {"token", link.token},
                     {"account",
                      {{"email", "ana@example.com"},
                       {"name", "Ana Ortiz"},
                       {"teamId", "team-7"},
                       {"teamName", "Ortiz Estimating"},
                       {"plan", "pro"}}}};
            break;
    }
    res.set_content(reply.dump(), "application/json");
}

// On false the 401 is already in `res` and the caller must simply return; on true `res` is
// untouched.
bool FakeCloud::authorised(const httplib::Request& req, httplib::Response& res) {
    const std::string auth = req.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    std::lock_guard lock(mutex_);
    // rfind from position 0 can match only at the very start, so it tests for the prefix.
    if (auth.rfind(prefix, 0) == 0 && valid_tokens_.count(auth.substr(prefix.size()))) return true;
    res.status = 401;
    // A revoked or unknown token is explained only by a message, as the service does.
    if (!auth.empty()) res.set_content(R"({"error":{"message":"session revoked"}})", "application/json");
    return false;
}

void FakeCloud::account(const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req, res)) return;
    // A braced list becomes an object only when each element is a pair starting with a string; the
    // two plain ids therefore form an array.
    const json reply = {{"email", "ana@example.com"},
                        {"name", "Ana Ortiz"},
                        {"team", {{"name", "Ortiz Estimating"}}},
                        {"credits", {{"balanceCents", 1250}, {"subscriptionStatus", "active"}}},
                        {"defaultModelId", "velkast-vision"},
                        {"allowedModelIds", {"velkast-vision", "velkast-text"}}};
    res.set_content(reply.dump(), "application/json");
}

void FakeCloud::model_list(const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req, res)) return;
    const json reply = {
        {"object", "list"},
        {"data",
         {{{"id", "velkast-vision"}, {"name", "Velkast Vision"}, {"contextWindowTokens", 200000}, {"vision", true}},
          {{"id", "velkast-text"}, {"name", "Velkast Text"}, {"contextWindowTokens", 32768}, {"vision", false}}}}};
    res.set_content(reply.dump(), "application/json");
}

}  // namespace plenk::test
