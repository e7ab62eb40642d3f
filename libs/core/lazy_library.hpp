#pragma once
// A shared library that a program loads the first time it calls one of its functions, instead of when it starts: the
// libraries only some commands use (and the libraries they bring) then cost nothing to the others. A file defines the
// library's functions, as its header declares them, with PLENK_LAZY_FUNCTION; each passes the call on.

#include <mutex>

namespace plenk {

class LazyLibrary {
public:
    // `file` names the library as the system's loader finds it (for example "libcairo.so.2").
    explicit constexpr LazyLibrary(const char* file) : file_(file) {}
    LazyLibrary(const LazyLibrary&) = delete;
    LazyLibrary& operator=(const LazyLibrary&) = delete;

    // The library's function `name`, loading the library on first use. A library or function that can't be found
    // ends the program with a message naming it, as a missing library at start-up would.
    void* function(const char* name) const;

private:
    const char* file_;
    mutable std::once_flag once_;
    mutable void* handle_ = nullptr;
};

}  // namespace plenk

// Defines `name` (C linkage), taking `params` (types with names, in parentheses) and passing `args` (the names, in
// parentheses) on to the function of that name in `library`, resolved on the first call.
#define PLENK_LAZY_FUNCTION(library, ret, name, params, args)                                                          \
    extern "C" ret name params {                                                                                       \
        using Fn = ret(*) params;                                                                                      \
        static const Fn fn = reinterpret_cast<Fn>((library).function(#name));                                          \
        return fn args;                                                                                                \
    }
