// A small device-link cloud service on 127.0.0.1 for the tests: it hands out device codes, answers polls with
// pending until the test decides, issues session tokens, serves the account and the model list to a valid
// token, and can be told to answer any path with a fixed reply or to stall until it is shut down.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "cloud/client.hpp"

namespace plenk::test {

class FakeCloud {
public:
    // What became of a device link once the test decided.
    enum class Decision { Undecided, Approved, Denied, Expired };

    struct Seen {
        std::string method;
        std::string path;
        std::string body;
        std::string authorization;
        std::string user_agent;
        std::string content_type;
    };

    FakeCloud();
    ~FakeCloud();
    FakeCloud(const FakeCloud&) = delete;
    FakeCloud& operator=(const FakeCloud&) = delete;

    std::string url() const;
    cloud::CloudConfig config(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Decides the device link with this code; its polls answer pending until then.
    void decide(const std::string& device_code, Decision d);
    // Makes a token issued earlier invalid, as signing out on the service's web page does.
    void revoke(const std::string& token);
    // Every later request of `path` gets this reply instead of the service's own.
    void answer(const std::string& path, int status, std::string body,
                std::string content_type = "application/json");
    // Every later request of `path` gets no reply until the server shuts down.
    void stall(const std::string& path);
    void reset_answers();

    std::vector<Seen> seen() const;

private:
    struct Link {
        Decision decision = Decision::Undecided;
        std::string token;
    };
    struct Canned {
        int status;
        std::string body;
        std::string content_type;
    };

    void route(const httplib::Request& req, httplib::Response& res);
    void device_start(const httplib::Request& req, httplib::Response& res);
    void device_poll(const httplib::Request& req, httplib::Response& res);
    void account(const httplib::Request& req, httplib::Response& res);
    void model_list(const httplib::Request& req, httplib::Response& res);
    bool authorised(const httplib::Request& req, httplib::Response& res);

    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;

    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool closing_ = false;
    int next_ = 1;
    std::map<std::string, Link> links_;
    std::set<std::string> valid_tokens_;
    std::map<std::string, Canned> canned_;
    std::set<std::string> stalled_;
    std::vector<Seen> seen_;
};

}  // namespace plenk::test
