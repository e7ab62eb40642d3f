// URLs in messages: the password of the user information is never shown.
#include "core/url.hpp"

#include <gtest/gtest.h>

namespace plenk {
namespace {

TEST(Url, ThePasswordIsMaskedAndTheRestKept) {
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
    };
    for (const auto& c : cases) EXPECT_EQ(url::without_password(c.in), c.shown) << c.in;
}

}  // namespace
}  // namespace plenk
