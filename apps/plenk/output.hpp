// Writing plenk's own output. Every write is checked: a reader that went away (EPIPE) ends the program quietly with
// status 0; standard output that can't be written otherwise ends it with "plenk: " and the reason, status 1; a
// failed write to standard error is a fatal internal failure.
//
// Text from outside (a PDF's text, labels and layer names, file names, what a model or a client said) can hold
// control characters that a terminal obeys (ESC sequences retitle it or move the cursor, BEL rings, a line break
// forges a line) and invisible ones that reorder what it shows. Messages on standard error are always shown with
// them escaped; standard output is escaped when it is a terminal, while a pipe or a file gets the text as it is.
#pragma once

#include <expected>
#include <source_location>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "util.hpp"

namespace plenk::cli {

// Standard output: control and invisible characters escaped when it is a terminal (line feeds and tabs kept).
void write_out(std::string_view text);
// Standard error: control and invisible characters always escaped (line feeds and tabs kept).
void write_err(std::string_view text);

// A text from outside shown within one line of standard output: every control and invisible character escaped,
// line breaks too, when standard output is a terminal; as it is otherwise.
[[nodiscard]] std::string shown(std::string_view text);
// The same within one line of a message (standard error): always escaped.
[[nodiscard]] std::string shown_in_message(std::string_view text);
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
