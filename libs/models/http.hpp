#pragma once
// libcurl set-up shared by the modules that talk HTTP.

#include <curl/curl.h>

#include <memory>

namespace plenk::models::http {

/// Initialises libcurl once per process.
void global_init();

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Easy = std::unique_ptr<CURL, CurlDeleter>;

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Headers = std::unique_ptr<curl_slist, SlistDeleter>;

/// A new handle, or null when libcurl cannot make one.
Easy easy();

/// The user agent of every request to the model hub.
inline constexpr const char* kUserAgent = "Quorbel/0.0.2";

/// "404 Not Found": the status and its standard reason phrase.
const char* reason_phrase(long status);

}  // namespace plenk::models::http
