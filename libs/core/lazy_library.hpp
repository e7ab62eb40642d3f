#pragma once
// A shared library that a program loads the first time it needs it, instead of when it starts: the libraries only
// some commands use (and the libraries they bring) then cost nothing to the others. A file defines the library's
// functions, as its header declares them, with PLENK_LAZY_FUNCTION; each passes the call on. Code that calls them
// first asks `load` (once is enough), which loads the library and finds every function defined for it, and reports a
// library or function that can't be found as an error instead of calling it.

#include <array>
#include <cstddef>
#include <expected>
#include <mutex>
#include <string>

namespace plenk {

class LazyLibrary {
public:
    // `file` names the library as the system's loader finds it (for example "libcairo.so.2").
    explicit constexpr LazyLibrary(const char* file) : file_(file) {}
    LazyLibrary(const LazyLibrary&) = delete;
    LazyLibrary& operator=(const LazyLibrary&) = delete;

    // Adds a function to those `load` finds; PLENK_LAZY_FUNCTION calls it while the program starts.
    void want(const char* name);
    // Loads the library and finds every function wanted from it, the first time (any thread; others wait). The
    // error reads "cannot load {file}: {reason}" or "cannot load {function} from {file}: {reason}", the same on
    // every later call.
    std::expected<void, std::string> load() const;
    // The library's function `name`. Called only after `load` succeeded: otherwise (a caller that didn't ask) it
    // ends the program with the error, as a missing library at start-up would.
    void* function(const char* name) const;

private:
    const char* file_;
    std::array<const char*, 80> wanted_{};
    std::size_t count_ = 0;
    mutable std::once_flag once_;
    mutable void* handle_ = nullptr;
    // The error of a failed load, empty after a good one (a fixed buffer keeps the type constant-initialised).
    mutable std::array<char, 512> error_{};
};

}  // namespace plenk

// Defines `name` (C linkage), taking `params` (types with names, in parentheses) and passing `args` (the names, in
// parentheses) on to the function of that name in `library`, which `library.load()` then also finds.
#define PLENK_LAZY_FUNCTION(library, ret, name, params, args)                                                          \
    [[maybe_unused]] static const bool plenk_lazy_wants_##name = ((library).want(#name), true);                        \
    extern "C" ret name params {                                                                                       \
        using Fn = ret(*) params;                                                                                      \
        static const Fn fn = reinterpret_cast<Fn>((library).function(#name));                                          \
        return fn args;                                                                                                \
    }
