#include "core/lazy_library.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace plenk {

void* LazyLibrary::function(const char* name) const {
    std::call_once(once_, [this] { handle_ = ::dlopen(file_, RTLD_NOW | RTLD_LOCAL); });
    void* fn = handle_ != nullptr ? ::dlsym(handle_, name) : nullptr;
    if (fn == nullptr) {
        const char* why = ::dlerror();
        std::fprintf(stderr, "cannot load %s from %s: %s\n", name, file_, why != nullptr ? why : "not found");
        std::abort();
    }
    return fn;
}

}  // namespace plenk
