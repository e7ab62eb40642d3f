#pragma once
// The text of an input/output error as every part of the system shows it: for an error the operating system
// reports, its message for the error number followed by " (os error N)".

#include <string>
#include <system_error>

namespace plenk {

/// "No such file or directory (os error 2)".
std::string io_error_text(int error_number);
/// The same for a system error code; other categories give their own message.
std::string io_error_text(const std::error_code& ec);

}  // namespace plenk
