/*
 * Opens a shared library once, on first use, and keeps any failure as text that later calls return
 * again. Names must be registered before the first load, since the list is checked only then.
 */
#include "core/lazy_library.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace plenk {

namespace {
std::string loader_error(const char* fallback) {
    // Reading the message also clears it, so it is fetched once and held.
    const char* why = ::dlerror();
    return why != nullptr ? why : fallback;
}
}  // namespace

void LazyLibrary::want(const char* name) {
    if (count_ == wanted_.size()) {
        std::fprintf(stderr, "too many functions wanted from %s\n", file_);
        std::abort();
    }
    wanted_[count_++] = name;
}

std::expected<void, std::string> LazyLibrary::load() const {
    std::call_once(once_, [this] {
        auto keep = [this](const std::string& text) {
            // One byte stays free for the terminator: 600 bytes are cut to 511.
            const auto n = std::min(text.size(), error_.size() - 1);
            std::copy_n(text.data(), n, error_.data());
            error_[n] = '\0';
        };
        // Immediate binding makes unresolved functions fail here, not in a later call.
        handle_ = ::dlopen(file_, RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) return keep(fmt::format("cannot load {}: {}", file_, loader_error("not found")));
        for (std::size_t i = 0; i < count_; ++i) {
            if (::dlsym(handle_, wanted_[i]) == nullptr)
                return keep(fmt::format("cannot load {} from {}: {}", wanted_[i], file_, loader_error("not found")));
        }
    });
    if (error_[0] != '\0') return std::unexpected(std::string(error_.data()));
    return {};
}

void* LazyLibrary::function(const char* name) const {
    auto loaded = load();
    // Searching through the handle finds the library's function, not the program's forwarder of
    // the same name.
    void* fn = loaded ? ::dlsym(handle_, name) : nullptr;
    if (fn == nullptr) {
        const std::string why = loaded ? fmt::format("cannot load {} from {}", name, file_) : loaded.error();
        std::fprintf(stderr, "%s\n", why.c_str());
        std::abort();
    }
    return fn;
}

}  // namespace plenk
