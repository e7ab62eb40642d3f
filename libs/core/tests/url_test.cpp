// URLs in messages: the password of the user information and secret-looking query and fragment values are never
// shown.
#include "core/url.hpp"

#include <gtest/gtest.h>

namespace plenk {
namespace {

TEST(Url, SecretsAreMaskedAndTheRestKept) {
    struct Case {
        const char* in;
        const char* shown;
    } cases[] = {
        {"https://user:secret@host.example/v1", "https://user:***@host.example/v1"},
        {"http://u:p@127.0.0.1:8080", "http://u:***@127.0.0.1:8080"},
        {"http://u:p%40ss@h/x?q=a@b#f@g", "http://u:***@h/x?q=a@b#f@g"},  // only the authority's
        {"http://u:@h/", "http://u:***@h/"},
        {"user:pw@host/v1", "user:***@host/v1"},  // no scheme
        {"https://user@host/v1", "https://user@host/v1"},  // no password
        {"https://host:8443/v1", "https://host:8443/v1"},
        {"http://h/v1?next=http://a:b@c", "http://h/v1?next=http://a:b@c"},
        {"", ""},
        // Query values whose names look like a secret's, in any case and spelling, are masked; others stay.
        {"https://h/v1?token=abc123", "https://h/v1?token=***"},
        {"https://h/v1?model=x&api_key=sk-1&n=2", "https://h/v1?model=x&api_key=***&n=2"},
        {"https://h/v1?access_token=t;region=eu", "https://h/v1?access_token=***;region=eu"},
        {"https://h/o?X-Amz-Credential=A%2F1&X-Amz-Signature=f00&X-Amz-Date=1",
         "https://h/o?X-Amz-Credential=***&X-Amz-Signature=***&X-Amz-Date=1"},
        {"https://h/v1?client_secret=s&Password=p&sessionid=9", "https://h/v1?client_secret=***&Password=***&sessionid=***"},
        {"https://h?apiKey=k", "https://h?apiKey=***"},                         // no path
        {"https://h/cb#access_token=t&state=1", "https://h/cb#access_token=***&state=1"},  // a fragment too
        {"https://h/v1?token=a#key=b", "https://h/v1?token=***#key=***"},
        {"https://u:p@h/v1?auth=z", "https://u:***@h/v1?auth=***"},
        {"https://h/v1?token=&x", "https://h/v1?token=&x"},   // nothing to hide
        {"https://h/v1?token", "https://h/v1?token"},
        {"https://h/token=1/v1", "https://h/token=1/v1"},     // the path is no query
        // An authorization code by its own name, and session ids carried as path parameters.
        {"https://h/cb?code=4/0Ab&state=x", "https://h/cb?code=***&state=x"},
        {"https://h/v1?zipcode=1&code_name=2", "https://h/v1?zipcode=1&code_name=2"},
        {"https://h/app;jsessionid=ABC123/v1?x=1", "https://h/app;jsessionid=***/v1?x=1"},
        {"https://h/app;JSESSIONID=A;v=2", "https://h/app;JSESSIONID=***;v=2"},
        {"https://h/a;b/c", "https://h/a;b/c"},
    };
    for (const auto& c : cases) EXPECT_EQ(url::without_secrets(c.in), c.shown) << c.in;
}

}  // namespace
}  // namespace plenk
