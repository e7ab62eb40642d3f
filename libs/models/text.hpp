#pragma once
// Small text helpers shared by the modules of this library.

#include <string>
#include <string_view>
#include <system_error>

namespace plenk::models {

/// Bytes as UTF-8 text, each invalid byte replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

/// The system's description of an error: "No such file or directory (os error 2)".
std::string os_error_text(const std::error_code& ec);
std::string os_error_text(int error_number);

/// The text without white space at either end.
std::string_view trim(std::string_view s);

}  // namespace plenk::models
