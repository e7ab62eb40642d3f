// libcurl, loaded the first time a program makes a network request instead of when it starts: the library and the
// TLS, Kerberos, LDAP and SSH libraries it brings take about 10 ms and 6 MB to load and set up, which every start of
// a program would pay, also of a command that only reads a drawing. The functions below are libcurl's own, called
// as declared in <curl/curl.h>; each passes its call on to the loaded library. Without the library, creating a
// handle gives none and every call fails with CURLE_FAILED_INIT.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <dlfcn.h>

#include <cstdarg>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

#define PLENK_CURL_FUNCTIONS(X)                                                                                        \
    X(CURLcode, curl_global_init, (long))                                                                              \
    X(CURL*, curl_easy_init, ())                                                                                       \
    X(void, curl_easy_cleanup, (CURL*))                                                                                \
    X(CURLcode, curl_easy_perform, (CURL*))                                                                            \
    X(CURLcode, curl_easy_setopt, (CURL*, CURLoption, ...))                                                            \
    X(CURLcode, curl_easy_getinfo, (CURL*, CURLINFO, ...))                                                             \
    X(const char*, curl_easy_strerror, (CURLcode))                                                                     \
    X(void, curl_free, (void*))                                                                                        \
    X(curl_slist*, curl_slist_append, (curl_slist*, const char*))                                                      \
    X(void, curl_slist_free_all, (curl_slist*))                                                                        \
    X(CURLU*, curl_url, ())                                                                                            \
    X(void, curl_url_cleanup, (CURLU*))                                                                                \
    X(CURLUcode, curl_url_set, (CURLU*, CURLUPart, const char*, unsigned int))                                         \
    X(CURLUcode, curl_url_get, (CURLU*, CURLUPart, char**, unsigned int))                                        \
    X(CURLM*, curl_multi_init, ())                                                                                     \
    X(CURLMcode, curl_multi_cleanup, (CURLM*))                                                                         \
    X(CURLMcode, curl_multi_add_handle, (CURLM*, CURL*))                                                               \
    X(CURLMcode, curl_multi_remove_handle, (CURLM*, CURL*))                                                            \
    X(CURLMcode, curl_multi_perform, (CURLM*, int*))                                                                   \
    X(CURLMcode, curl_multi_poll, (CURLM*, curl_waitfd[], unsigned int, int, int*))                                    \
    X(CURLMsg*, curl_multi_info_read, (CURLM*, int*))

struct Library {
#define PLENK_CURL_POINTER(ret, name, args) ret(*name) args = nullptr;
    PLENK_CURL_FUNCTIONS(PLENK_CURL_POINTER)
#undef PLENK_CURL_POINTER
    bool ok = false;
};

// Loads the library, resolves its functions and sets it up (curl_global_init; later calls of it only count).
void load(Library& lib) {
    // Kept for the life of the process, its symbols local: only the calls below reach it.
    void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return;
    bool all = true;
#define PLENK_CURL_RESOLVE(ret, name, args)                                                                            \
    lib.name = reinterpret_cast<ret(*) args>(::dlsym(handle, #name));                                                  \
    all = all && lib.name != nullptr;
    PLENK_CURL_FUNCTIONS(PLENK_CURL_RESOLVE)
#undef PLENK_CURL_RESOLVE
    lib.ok = all && lib.curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
}

const Library& library() {
    static Library lib;
    static std::once_flag once;
    std::call_once(once, [] {
        // On a thread of its own, waited for: the set-up leaves state for the thread that does it (OpenSSL's error
        // queue, under libcurl), freed as that thread ends. A first request is often made on a detached thread,
        // which may still be ending as the program exits, and its state would then be left behind unfreed.
        try {
            std::thread([] { load(lib); }).join();
        } catch (const std::system_error&) {
            load(lib);  // no thread to spare: set up here
        }
    });
    return lib;
}

// The one argument that follows the option, read as the option's kind says libcurl reads it.
template <class F, class Handle, class Option>
CURLcode pass_option(F f, Handle h, Option option, va_list& ap) {
    const long kind = static_cast<long>(option) / 10000 * 10000;
    if (kind == CURLOPTTYPE_LONG) return f(h, option, va_arg(ap, long));
    if (kind == CURLOPTTYPE_OFF_T) return f(h, option, va_arg(ap, curl_off_t));
    return f(h, option, va_arg(ap, void*));  // data, strings, lists, callbacks and blobs are pointers
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
    const auto& lib = library();
    return lib.ok ? lib.curl_global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
    const auto& lib = library();
    return lib.ok ? lib.curl_easy_init() : nullptr;
}

void curl_easy_cleanup(CURL* curl) {
    if (curl != nullptr) library().curl_easy_cleanup(curl);
}

CURLcode curl_easy_perform(CURL* curl) {
    const auto& lib = library();
    return lib.ok ? lib.curl_easy_perform(curl) : CURLE_FAILED_INIT;
}

CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
    const auto& lib = library();
    if (!lib.ok) return CURLE_FAILED_INIT;
    va_list ap;
    va_start(ap, option);
    const CURLcode rc = pass_option(lib.curl_easy_setopt, curl, option, ap);
    va_end(ap);
    return rc;
}

CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
    const auto& lib = library();
    if (!lib.ok) return CURLE_FAILED_INIT;
    va_list ap;
    va_start(ap, info);
    void* out = va_arg(ap, void*);  // every kind of information is written through a pointer
    va_end(ap);
    return lib.curl_easy_getinfo(curl, info, out);
}

const char* curl_easy_strerror(CURLcode code) {
    const auto& lib = library();
    return lib.ok ? lib.curl_easy_strerror(code) : "the HTTP library (libcurl) could not be loaded";
}

void curl_free(void* p) {
    if (p != nullptr) library().curl_free(p);
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
    const auto& lib = library();
    return lib.ok ? lib.curl_slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
    if (list != nullptr) library().curl_slist_free_all(list);
}

CURLU* curl_url() {
    const auto& lib = library();
    return lib.ok ? lib.curl_url() : nullptr;
}

void curl_url_cleanup(CURLU* url) {
    if (url != nullptr) library().curl_url_cleanup(url);
}

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* content, unsigned int flags) {
    const auto& lib = library();
    return lib.ok ? lib.curl_url_set(url, part, content, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** content, unsigned int flags) {
    const auto& lib = library();
    return lib.ok ? lib.curl_url_get(url, part, content, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLM* curl_multi_init() {
    const auto& lib = library();
    return lib.ok ? lib.curl_multi_init() : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
    const auto& lib = library();
    return lib.ok ? lib.curl_multi_cleanup(multi) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* curl) {
    const auto& lib = library();
    return lib.ok ? lib.curl_multi_add_handle(multi, curl) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* curl) {
    const auto& lib = library();
    return lib.ok ? lib.curl_multi_remove_handle(multi, curl) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
    const auto& lib = library();
    return lib.ok ? lib.curl_multi_perform(multi, running) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra[], unsigned int count, int timeout_ms, int* ready) {
    const auto& lib = library();
    return lib.ok ? lib.curl_multi_poll(multi, extra, count, timeout_ms, ready) : CURLM_BAD_HANDLE;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
    const auto& lib = library();
    return lib.ok ? lib.curl_multi_info_read(multi, left) : nullptr;
}

}  // extern "C"
