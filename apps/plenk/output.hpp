// Writing plenk's own output. Every write is checked: a reader that went away (EPIPE) ends the program quietly with
// status 0; standard output that can't be written otherwise ends it with "plenk: " and the reason, status 1; a
// failed write to standard error is a fatal internal failure.
#pragma once

#include <expected>
#include <source_location>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "util.hpp"

namespace plenk::cli {

void write_out(std::string_view text);
void write_err(std::string_view text);
// Flushes standard output and error, with the same checks.
void flush_output();

// Writes to standard output and flushes it at once, for output that must not end the program where it
// fails: a failed write returns its error number (0 when all was written) and drops standard output for the
// rest of the run (what the C library still held of it included), so the caller can first finish what must
// not be lost. Standard output stays dropped: later writes to it are discarded.
[[nodiscard]] int write_out_now(std::string_view text);

// Writes the lines that tell what a command is about to put in place, before it does: an error text ("failed
// printing to stdout: …") when standard output can't take them, so that the caller puts nothing in place and fails.
// A reader that went away is no failure: the outputs are put in place and the program ends quietly.
[[nodiscard]] std::expected<void, std::string> print_before_install(std::string_view text);

template <typename... Args>
void outln(fmt::format_string<Args...> format, Args&&... args) {
    auto text = fmt::format(format, std::forward<Args>(args)...);
    text += '\n';
    write_out(text);
}

template <typename... Args>
void errln(fmt::format_string<Args...> format, Args&&... args) {
    auto text = fmt::format(format, std::forward<Args>(args)...);
    text += '\n';
    write_err(text);
}

// A fatal internal failure: "panicked at file:line:column:" and the message on standard error, status 101; when the
// description mentions "Broken pipe" the process ends at once with status 0 and prints nothing.
[[noreturn]] void fatal(std::string_view message, std::source_location where = std::source_location::current());

// Installs the process-wide handling of fatal failures and ignores SIGPIPE and SIGXFSZ (a write then fails instead).
void install_fatal_handler();

}  // namespace plenk::cli
