/*
 * Sets up libcurl, hands out owning handles and names HTTP status codes. easy() runs the set-up
 * itself, so its callers need no earlier call.
 */
#include "models/http.hpp"

#include <mutex>

namespace plenk::models::http {

void global_init() {
    // Threads that arrive together wait until the first has finished the set-up, as
    // curl_global_init may not be thread-safe.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Easy easy() {
    global_init();
    return Easy(curl_easy_init());
}

// Gives the phrase alone, without the number; a code outside the table, such as 418, yields an
// empty string, not null.
const char* reason_phrase(long status) {
    switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 408: return "Request Timeout";
        case 410: return "Gone";
        case 416: return "Range Not Satisfiable";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "";
    }
}

}  // namespace plenk::models::http
