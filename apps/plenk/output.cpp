#include "output.hpp"

#include "core/utf8.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdio_ext.h>
#include <unistd.h>

namespace plenk::cli {
namespace {

// The error number of a failed write to standard output where the caller chose to go on (0: none); from
// then on standard output is written no more.
std::atomic<int> stdout_error{0};

bool stdout_is_terminal() {
    static const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    return terminal;
}

// A failed write of the program's own output. Standard output that can't be written (a full disk, a closed
// file) is an error like any other: "plenk: " and the reason on standard error, status 1. A reader that went
// away, and a standard error that can't be written, are the fatal failures.
[[noreturn]] void output_failed(std::FILE* stream, const char* name, int error) {
    std::clearerr(stream);
    std::string message = fmt::format("failed printing to {}: {}", name, io_error_text(error));
    if (stream == stdout && error != EPIPE) {
        std::string line = "plenk: " + message + "\n";
        [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
        _exit(1);
    }
    fatal(message);
}

void write_checked(std::FILE* stream, const char* name, std::string_view text) {
    if (text.empty()) return;
    errno = 0;
    std::size_t written = std::fwrite(text.data(), 1, text.size(), stream);
    if (written != text.size()) output_failed(stream, name, errno != 0 ? errno : EIO);
}

void flush_checked(std::FILE* stream, const char* name) {
    errno = 0;
    if (std::fflush(stream) != 0) output_failed(stream, name, errno != 0 ? errno : EIO);
}

void on_terminate() {
    std::string message = "terminate called";
    if (auto current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            message = e.what();
        } catch (...) {
            message = "unknown exception";
        }
    }
    fatal(message);
}

}  // namespace

void write_out(std::string_view text) {
    if (stdout_error.load() != 0) return;
    if (stdout_is_terminal()) return write_checked(stdout, "stdout", utf8::escape_controls(text, true));
    write_checked(stdout, "stdout", text);
}

std::string shown(std::string_view text) {
    return stdout_is_terminal() ? utf8::escape_controls(text) : std::string(text);
}

std::string shown_in_message(std::string_view text) { return utf8::escape_controls(text); }

int write_out_now(std::string_view raw) {
    if (const int failed = stdout_error.load(); failed != 0) return failed;
    const std::string text = stdout_is_terminal() ? utf8::escape_controls(raw, true) : std::string(raw);
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    if (written && std::fflush(stdout) == 0) return 0;
    const int error = errno != 0 ? errno : EIO;
    stdout_error.store(error);
    // What the C library still holds would fail again at the next flush.
    __fpurge(stdout);
    std::clearerr(stdout);
    return error;
}

std::expected<void, std::string> print_before_install(std::string_view text) {
    const int error = write_out_now(text);
    if (error == 0 || error == EPIPE) return {};
    return std::unexpected(fmt::format("failed printing to stdout: {}", io_error_text(error)));
}

// Standard output is fully buffered into pipes and files; flushing it first keeps the two streams in the order
// they were written when they end up in the same place (2>&1).
void write_err(std::string_view text) {
    if (text.empty()) return;
    if (stdout_error.load() == 0) flush_checked(stdout, "stdout");
    write_checked(stderr, "stderr", utf8::escape_controls(text, true));
}

void flush_output() {
    if (stdout_error.load() == 0) flush_checked(stdout, "stdout");
    flush_checked(stderr, "stderr");
}

void fatal(std::string_view message, std::source_location where) {
    std::string text = fmt::format("panicked at {}:{}:{}:\n{}", where.file_name(), where.line(), where.column(), message);
    if (text.find("Broken pipe") != std::string::npos) _exit(0);
    text += '\n';
    if (message.find("printing to stdout") == std::string_view::npos) std::fflush(stdout);
    // Unbuffered, and a failure here has nowhere left to go.
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size());
    _exit(101);
}

void install_fatal_handler() {
    std::signal(SIGPIPE, SIG_IGN);
    // A file-size limit (ulimit -f) makes the write that passes it fail with EFBIG, reported and cleaned up as a
    // full disk is, instead of ending the program on the spot with its temporary files left behind.
    std::signal(SIGXFSZ, SIG_IGN);
    std::set_terminate(on_terminate);
}

}  // namespace plenk::cli
