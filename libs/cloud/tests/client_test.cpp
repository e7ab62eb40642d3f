// The cloud client against a small device-link service on 127.0.0.1: the whole sign-in, the account and model
// list, how every kind of reply is read, and the requests that must never leave this computer in clear text.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>

#include "cloud/client.hpp"
#include "fake_cloud.hpp"

using namespace std::chrono_literals;
using namespace plenk::cloud;
using plenk::test::FakeCloud;

namespace {

// Sets an environment variable for one scope and puts the old value back.
class EnvVar {
public:
    // The old value is copied into a string before the change, because setenv and unsetenv may
    // invalidate the pointer that getenv returned. A null value removes the variable for the
    // scope, which is not the same as setting it to "".
    EnvVar(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    // An empty optional means the variable did not exist before, so it is removed again. One that
    // existed with an empty text is put back as "".
    ~EnvVar() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    // Only the pointer is kept and the destructor uses it again, so the name must outlive the
    // object; the string literals used here do.
    const char* name_;
    std::optional<std::string> old_;
};

// Success gives a marker text instead of "", so a comparison with an expected error text fails
// readably when the call unexpectedly succeeded, and no value is read from a failed result.
template <class T>
std::string error_of(const std::expected<T, Error>& r) {
    return r ? std::string("<no error>") : r.error();
}

// ---- configuration -------------------------------------------------------------------------------------------

TEST(CloudConfig, ComesFromTheEnvironmentTidiedOrTheBuiltInAddress) {
    struct Case {
        const char* env;
        std::string base;
    };
    const Case cases[] = {
        {nullptr, std::string(kDefaultBaseUrl)},
        {"", std::string(kDefaultBaseUrl)},
        {"   \t", std::string(kDefaultBaseUrl)},
        {"  http://127.0.0.1:8080/api//  ", "http://127.0.0.1:8080/api"},
        {"https://cloud.example.com", "https://cloud.example.com"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env ? c.env : "(unset)");
        // Lives for one round of the loop, so the variable is back at its outside value before the
        // next case sets its own.
        EnvVar env("PLENK_CLOUD_URL", c.env);
        const CloudConfig cfg = CloudConfig::from_environment();
        EXPECT_EQ(cfg.base_url, c.base);
        EXPECT_EQ(cfg.timeout, 30s);
    }
    EXPECT_EQ(CloudConfig::at(" https://a.example/// ").base_url, "https://a.example");
    // Nothing is left of a URL made only of slashes, and `at` does not fall back to the built-in
    // address as `from_environment` does.
    EXPECT_EQ(CloudConfig::at("///").base_url, "");
    EXPECT_EQ(chat_base_url(CloudConfig::at("https://b.example/x/")), "https://b.example/x/desktop/v1");
}

TEST(CloudConfig, SendsNothingInClearTextToAnotherComputer) {
    struct Case {
        const char* url;
        bool allowed;
    };
    // Https is accepted for each host here, http only for loopback ones, and other schemes or a
    // missing scheme not at all. "127.0.0.1.example.com" and "localhost.example.com" begin like a
    // loopback host but are names that can resolve anywhere, so the host has to be judged as a
    // whole and not by its beginning.
    const Case cases[] = {
        {"https://api.velkast.com", true},       {"https://10.1.2.3:8443/base", true},
        {"http://127.0.0.1:9", true},            {"http://127.45.0.9:80", true},
        {"http://localhost:8080", true},         {"http://LOCALHOST", true},
        {"http://[::1]:8080", true},             {"http://cloud.example.com", false},
        {"http://10.0.0.7:8080", false},         {"http://127.0.0.1.example.com", false},
        {"http://localhost.example.com", false}, {"http://[::2]", false},
        {"ftp://files.example.com", false},      {"file:///etc/passwd", false},
        {"api.velkast.com", false},              {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(check_url(CloudConfig::at(c.url)).has_value(), c.allowed);
    }

    // An override of the service URL to plain http elsewhere is refused before anything is sent, with a text
    // that says why; the token never goes out.
    EnvVar env("PLENK_CLOUD_URL", "http://cloud.example.com/");
    const CloudConfig cfg = CloudConfig::from_environment();
    const std::string refusal =
        "network: refusing plain http to cloud.example.com: the cloud service must be reached over https "
        "(plain http only to this computer)";
    // The same text from `check_url` and from all four operations shows that each of them makes
    // the check itself and passes its error on unchanged.
    EXPECT_EQ(error_of(check_url(cfg)), refusal);
    EXPECT_EQ(error_of(me(cfg, "session-secret")), refusal);
    EXPECT_EQ(error_of(models(cfg, "session-secret")), refusal);
    EXPECT_EQ(error_of(start_device_link(cfg, "Quorbel on desk")), refusal);
    // The three texts fill the device code, user code and URL; the two times keep their defaults.
    EXPECT_EQ(error_of(poll(cfg, DeviceCode{"device-1", "U", "V"})), refusal);
    // A scheme that is neither http nor https gets a different text, which quotes the tidied URL
    // instead of naming the host.
    EXPECT_EQ(error_of(me(CloudConfig::at("ftp://x.example"), "t")),
              "network: the cloud service URL is not an https address: \"ftp://x.example\"");
}

// ---- the whole sign-in -----------------------------------------------------------------------------------------

TEST(DeviceLink, SignsInThenReadsTheAccountAndModelsUntilTheTokenIsRevoked) {
    FakeCloud cloud;
    const CloudConfig cfg = cloud.config();

    // Checked with ASSERT because everything below dereferences the result, and reading the value
    // of a failed std::expected is undefined.
    auto code = start_device_link(cfg, "Quorbel on drafting-pc");
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(code->device_code, "device-1");
    EXPECT_FALSE(code->user_code.empty());
    EXPECT_EQ(code->verify_url, cloud.url() + "/device?code=device-1");
    EXPECT_EQ(code->expires_in, 900u);
    EXPECT_EQ(code->interval, 2u);

    // Two polls in a row show that an undecided link survives being asked about. The test does not
    // wait for the interval of 2 seconds, as the fake does not enforce it.
    for (int i = 0; i < 2; ++i) {
        auto p = poll(cfg, *code);
        ASSERT_TRUE(p) << p.error();
        EXPECT_TRUE(std::holds_alternative<Pending>(*p));
    }
    // Stands in for the user's click in the browser; the next poll is the first to see it.
    cloud.decide(code->device_code, FakeCloud::Decision::Approved);
    auto p = poll(cfg, *code);
    ASSERT_TRUE(p) << p.error();
    ASSERT_TRUE(std::holds_alternative<Approved>(*p));
    const Approved ok = std::get<Approved>(*p);
    EXPECT_FALSE(ok.token.empty());
    // The fake's account also carries a "plan", for which Account has no field, so this covers
    // unknown keys being ignored as well.
    EXPECT_EQ(ok.account, (Account{"ana@example.com", "Ana Ortiz", "team-7", "Ortiz Estimating"}));

    auto account = me(cfg, ok.token);
    ASSERT_TRUE(account) << account.error();
    EXPECT_EQ(account->email, "ana@example.com");
    EXPECT_EQ(account->team_name, "Ortiz Estimating");
    EXPECT_EQ(account->balance_cents, 1250);
    EXPECT_EQ(account->subscription_status, "active");
    EXPECT_EQ(account->default_model_id, "velkast-vision");
    EXPECT_EQ(account->allowed_model_ids, (std::vector<std::string>{"velkast-vision", "velkast-text"}));

    auto list = models(cfg, ok.token);
    ASSERT_TRUE(list) << list.error();
    // Compared as a whole vector, so the order of the service's list has to be kept too.
    EXPECT_EQ(*list, (std::vector<CloudModel>{{"velkast-vision", "Velkast Vision", 200000, true},
                                              {"velkast-text", "Velkast Text", 32768, false}}));

    // What went over the wire: the bodies, the JSON content type, the user agent, the bearer token only on
    // the account requests.
    const auto seen = cloud.seen();
    // One start, two pending polls, the approved poll, then the account and the model list: 1 + 3
    // + 2 = 6. A hidden retry or an extra request would change the count.
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/desktop/device/start");
    // Compared as raw text, so the body must be compact JSON with no spaces and no further keys.
    EXPECT_EQ(seen[0].body, R"({"deviceName":"Quorbel on drafting-pc"})");
    EXPECT_EQ(seen[1].body, R"({"deviceCode":"device-1"})");
    for (const auto& s : seen) {
        SCOPED_TRACE(s.path);
        EXPECT_EQ(s.user_agent, "Quorbel/0.0.2");
        // In this exchange the POST requests are exactly those of the sign-in, made before a token
        // exists, and the GET requests are those that need one.
        if (s.method == "POST") {
            EXPECT_EQ(s.content_type, "application/json");
            EXPECT_EQ(s.authorization, "");
        } else {
            EXPECT_EQ(s.authorization, "Bearer " + ok.token);
        }
    }

    // Signing out on the service's side: both account requests now say the sign-in is no longer valid.
    cloud.revoke(ok.token);
    // Both calls are made while the list is built, before the first check. The fake answers them
    // with a message but no error code, and the client then uses its fixed text instead of that
    // message.
    for (const auto& err : {error_of(me(cfg, ok.token)), error_of(models(cfg, ok.token))}) {
        EXPECT_EQ(err, "unauthorized: sign in again");
        EXPECT_TRUE(is_unauthorized(err));
    }
}

TEST(DeviceLink, DeniedExpiredAndUnknownLinksEndTheSignIn) {
    FakeCloud cloud;
    const CloudConfig cfg = cloud.config();
    auto denied = start_device_link(cfg, "a");
    auto expired = start_device_link(cfg, "b");
    // Both links must exist before their codes are used. They are separate entries in the fake, so
    // each decision affects only its own link.
    ASSERT_TRUE(denied && expired);
    cloud.decide(denied->device_code, FakeCloud::Decision::Denied);
    cloud.decide(expired->device_code, FakeCloud::Decision::Expired);
    // A failed poll makes value() throw, which fails the test, so no separate check is needed
    // before the variant is read.
    EXPECT_TRUE(std::holds_alternative<Denied>(poll(cfg, *denied).value()));
    EXPECT_TRUE(std::holds_alternative<Expired>(poll(cfg, *expired).value()));
    // A code the service never handed out is an error built from the reply's code and message, not
    // the Expired outcome, which is kept for a link the service knows.
    EXPECT_EQ(error_of(poll(cfg, DeviceCode{"device-99", "U", "V"})), "invalid_grant: unknown device code");
}

// ---- reading replies -------------------------------------------------------------------------------------------

struct ReplyCase {
    const char* what;
    // Chooses the operation in `run` as well as the address whose answer is replaced.
    const char* path;
    int status;
    std::string body;
    // The error text, or empty when the call succeeds and `check` looks at its value.
    std::string error;
};

// Calls the operation that belongs to the path, with throwaway arguments, and returns its error
// text or "" on success. A path that is not one of the three named ones ends up in `models`, so a
// mistyped path would test the wrong call.
std::string run(const CloudConfig& cfg, const std::string& path, std::function<void(const std::string&)> check = {}) {
    if (path == "/desktop/device/start") {
        auto r = start_device_link(cfg, "x");
        if (!r) return r.error();
        // Both times are joined into one text such as "600/3"; only the start request hands a
        // value to `check`.
        if (check) check(std::to_string(r->expires_in) + "/" + std::to_string(r->interval));
    } else if (path == "/desktop/device/poll") {
        // Whichever outcome arrives is dropped, so "" says only that the reply could be read.
        auto r = poll(cfg, DeviceCode{"d", "u", "v"});
        if (!r) return r.error();
    } else if (path == "/desktop/v1/me") {
        auto r = me(cfg, "t");
        if (!r) return r.error();
    } else {
        auto r = models(cfg, "t");
        if (!r) return r.error();
    }
    return "";
}

TEST(Replies, FailuresBecomeTheirFixedTexts) {
    // The cut at 200 keeps the 150 x and the first 50 y; two different halves make a cut from the
    // wrong end visible.
    const std::string body300 = std::string(150, 'x') + std::string(150, 'y');
    // 200 characters of which some take two bytes: the cut counts characters.
    std::string wide;
    // Each "é" takes two bytes in UTF-8, so 210 of them are 420 bytes. The 200 characters kept are
    // 400 bytes, hence the substr(0, 400) below; a cut at 200 bytes would leave only 100
    // characters.
    for (int i = 0; i < 210; ++i) wide += "é";
    // For a failed status the error code comes first, followed by the message when that is a
    // string; the 7 in the 402 case is dropped. Without a code, 401 has its fixed text and other
    // statuses give "http_", the number and the start of the body, so an empty body leaves
    // "http_403: " with its trailing space. The account view has no required field, which is why
    // even "hello" succeeds there.
    const ReplyCase cases[] = {
        {"401 without a body", "/desktop/v1/me", 401, "", "unauthorized: sign in again"},
        {"401 with only a message", "/desktop/v1/models", 401, R"({"error":{"message":"expired"}})",
         "unauthorized: sign in again"},
        {"401 with code and message", "/desktop/v1/me", 401,
         R"({"error":{"code":"unauthorized_token","message":"token expired"}})", "unauthorized_token: token expired"},
        {"402 with a code only", "/desktop/v1/models", 402, R"({"error":{"code":"no_credits","message":7}})",
         "no_credits"},
        {"403 without a body", "/desktop/v1/me", 403, "", "http_403: "},
        {"500 with a long plain body", "/desktop/device/poll", 500, body300, "http_500: " + body300.substr(0, 200)},
        {"502 with a long UTF-8 body", "/desktop/device/start", 502, wide, "http_502: " + wide.substr(0, 400)},
        {"start without a device code", "/desktop/device/start", 200, R"({"userCode":"A","verifyUrl":"v"})",
         "bad_response: no deviceCode"},
        {"start with an empty user code", "/desktop/device/start", 200,
         R"({"deviceCode":"d","userCode":"","verifyUrl":"v"})", "bad_response: no userCode"},
        {"start without a verify URL", "/desktop/device/start", 200, R"({"deviceCode":"d","userCode":"u"})",
         "bad_response: no verifyUrl"},
        {"start answered with no JSON", "/desktop/device/start", 200, "<html>ok</html>", "bad_response: no deviceCode"},
        {"approved without a token", "/desktop/device/poll", 200, R"({"status":"approved","token":""})",
         "bad_response: approved without a token"},
        {"unknown status", "/desktop/device/poll", 200, R"({"status":"waiting"})",
         "bad_response: unknown status Some(\"waiting\")"},
        {"status with quotes", "/desktop/device/poll", 200, R"({"status":"a\"b\\c"})",
         "bad_response: unknown status Some(\"a\\\"b\\\\c\")"},
        {"no status", "/desktop/device/poll", 200, R"({"state":"pending"})", "bad_response: unknown status None"},
        {"status not a string", "/desktop/device/poll", 200, R"({"status":1})", "bad_response: unknown status None"},
        {"poll answered with no JSON", "/desktop/device/poll", 200, "pending", "bad_response: unknown status None"},
        {"models without data", "/desktop/v1/models", 200, R"({"models":[]})", "bad_response: no data"},
        {"models with data not a list", "/desktop/v1/models", 200, R"({"data":{}})", "bad_response: no data"},
        {"me answered with no JSON", "/desktop/v1/me", 200, "hello", ""},
    };
    FakeCloud cloud;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // One server serves all cases, so the answer of the previous case is cleared and cannot
        // reach a later one with another path.
        cloud.reset_answers();
        // The JSON bodies are sent as plain text too, so they must be read without regard to the
        // content type.
        cloud.answer(c.path, c.status, c.body, "text/plain");
        const std::string err = run(cloud.config(), c.path);
        EXPECT_EQ(err, c.error);
        // The test is on the beginning of the text, so "unauthorized_token: token expired" counts
        // as well, while "http_403: " does not.
        EXPECT_EQ(is_unauthorized(err), err.starts_with("unauthorized"));
    }
}

TEST(Replies, DeviceCodeTimesFallBackWhenTheyAreNotWholeSeconds) {
    FakeCloud cloud;
    // The closing brace is left off so that each case can add its own fields and close the object.
    const std::string base = R"({"deviceCode":"d","userCode":"u","verifyUrl":"v")";
    // A missing, fractional, negative or quoted number gives the default, 600 or 3. An interval of
    // 0 is a valid whole number but is raised to 1, so a caller that sleeps between polls never
    // spins.
    const std::pair<std::string, std::string> cases[] = {
        {base + "}", "600/3"},
        {base + R"(,"expiresIn":600.5,"interval":0})", "600/1"},
        {base + R"(,"expiresIn":-5,"interval":"4"})", "600/3"},
        {base + R"(,"expiresIn":120,"interval":7})", "120/7"},
    };
    for (const auto& [body, want] : cases) {
        SCOPED_TRACE(body);
        cloud.answer("/desktop/device/start", 200, body);
        std::string got;
        // `run` calls the lambda before it returns, so capturing `got` by reference is sound; it
        // stays empty if the call fails.
        EXPECT_EQ(run(cloud.config(), "/desktop/device/start", [&](const std::string& v) { got = v; }), "");
        EXPECT_EQ(got, want);
    }
}

TEST(Replies, ApprovedWithoutAnAccountGivesAnEmptyAccount) {
    FakeCloud cloud;
    cloud.answer("/desktop/device/poll", 200, R"({"status":"approved","token":"tok"})");
    auto p = poll(cloud.config(), DeviceCode{"d", "u", "v"});
    ASSERT_TRUE(p) << p.error();
    const auto& ok = std::get<Approved>(*p);
    EXPECT_EQ(ok.token, "tok");
    EXPECT_EQ(ok.account, Account{});

    // Replaces the answer given for this path above. An empty name, a number and a null all have
    // to become "no value" without making the approval fail.
    cloud.answer("/desktop/device/poll", 200,
                 R"({"status":"approved","token":"tok","account":{"email":"e@x","name":"","teamId":5,"teamName":null}})");
    EXPECT_EQ(std::get<Approved>(poll(cloud.config(), DeviceCode{"d", "u", "v"}).value()).account,
              (Account{"e@x", std::nullopt, std::nullopt, std::nullopt}));
}

TEST(Replies, AccountViewKeepsOnlyWellFormedValues) {
    FakeCloud cloud;
    // Each wrong type costs only its own field: a text in place of the team object loses the team
    // name, and the empty, numeric and null ids are skipped while "a" and "b" keep their order. A
    // negative balance is a proper value and stays.
    cloud.answer("/desktop/v1/me", 200,
                 R"({"email":"e@x","name":"","team":"not an object","credits":{"balanceCents":-250,
                     "subscriptionStatus":7},"allowedModelIds":["a","",3,"b",null],"extra":{"deep":[1]}})");
    auto m = me(cloud.config(), "t");
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->email, "e@x");
    EXPECT_FALSE(m->name);
    EXPECT_FALSE(m->team_name);
    EXPECT_EQ(m->balance_cents, -250);
    EXPECT_FALSE(m->subscription_status);
    EXPECT_FALSE(m->default_model_id);
    EXPECT_EQ(m->allowed_model_ids, (std::vector<std::string>{"a", "b"}));

    // A fraction, 2^63, which is one more than the largest int64, and a quoted number all leave
    // the balance without a value instead of being rounded, wrapped or converted.
    for (const char* balance : {"12.5", "9223372036854775808", "\"100\""}) {
        SCOPED_TRACE(balance);
        cloud.answer("/desktop/v1/me", 200, std::string(R"({"credits":{"balanceCents":)") + balance + "}}");
        EXPECT_FALSE(me(cloud.config(), "t").value().balance_cents);
    }
    // The smallest int64 still fits, so the range check must not refuse it.
    cloud.answer("/desktop/v1/me", 200, R"({"credits":{"balanceCents":-9223372036854775808}})");
    EXPECT_EQ(me(cloud.config(), "t").value().balance_cents, INT64_MIN);
}

TEST(Replies, ModelListSkipsEntriesWithoutAnIdAndFillsDefaults) {
    FakeCloud cloud;
    // The three context sizes are negative, fractional and 2^32, one more than a uint32 holds, so
    // each becomes 128000. The "yes" is not a boolean and gives false, and a model without a name
    // is shown by its id. Entries with an empty or missing id, and the bare 7, are dropped.
    cloud.answer("/desktop/v1/models", 200,
                 R"({"data":[{"id":"m1","contextWindowTokens":-1,"vision":"yes"},{"id":"","name":"ghost"},
                     {"name":"no id"},7,{"id":"m2","name":"Model Two","contextWindowTokens":8192.5,"vision":true},
                     {"id":"m3","contextWindowTokens":4294967296}]})");
    auto list = models(cloud.config(), "t");
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(*list, (std::vector<CloudModel>{{"m1", "m1", 128000, false},
                                              {"m2", "Model Two", 128000, true},
                                              {"m3", "m3", 128000, false}}));
}

// ---- transport failures ----------------------------------------------------------------------------------------

TEST(Transport, EveryCallEndsWithinItsTimeOut) {
    FakeCloud cloud;
    // A stalled path accepts the request but holds back its reply, so the calls below fail while
    // waiting for an answer and not while connecting.
    for (const char* path : {"/desktop/device/start", "/desktop/device/poll", "/desktop/v1/me", "/desktop/v1/models"}) {
        cloud.stall(path);
    }
    // The short time-out replaces the default of 30 seconds, which each of the four calls would
    // otherwise wait out.
    const CloudConfig cfg = cloud.config(300ms);
    for (const char* path : {"/desktop/device/start", "/desktop/device/poll", "/desktop/v1/me", "/desktop/v1/models"}) {
        SCOPED_TRACE(path);
        const std::string err = run(cfg, path);
        EXPECT_TRUE(err.starts_with("network: ")) << err;
        EXPECT_NE(err.find("timed out"), std::string::npos) << err;
    }
}

TEST(Transport, UnreachableServiceAndOversizedRepliesAreNetworkErrors) {
    int closed_port = 0;
    {
        // The server gets a free port and is gone at the end of this block, which leaves a port
        // number with nothing listening on it. The last colon is the one before the port; the
        // first belongs to "http:".
        FakeCloud gone;
        closed_port = std::stoi(gone.url().substr(gone.url().rfind(':') + 1));
    }
    const std::string err = error_of(me(CloudConfig{"http://127.0.0.1:" + std::to_string(closed_port), 2s}, "t"));
    EXPECT_TRUE(err.starts_with("network: ")) << err;

    FakeCloud cloud;
    // 9 << 20 is 9437184 bytes, over the limit of 8 MB. The status is 200, so the size alone
    // causes the error.
    cloud.answer("/desktop/v1/models", 200, std::string(9u << 20, ' '));
    EXPECT_EQ(error_of(models(cloud.config(), "t")), "network: the reply is larger than 8 MB");
}

TEST(Transport, ATokenThatWouldBreakItsHeaderIsNotSent) {
    FakeCloud cloud;
    // The line break would end the Authorization header and start a second one. The error is the
    // one for an invalid sign-in, so a caller handles such a token like an expired one.
    EXPECT_EQ(error_of(me(cloud.config(), "abc\r\nX-Injected: 1")), "unauthorized: sign in again");
    // The fake records each request on arrival, so an empty record proves the token was refused
    // before sending.
    EXPECT_TRUE(cloud.seen().empty());
}

}  // namespace
