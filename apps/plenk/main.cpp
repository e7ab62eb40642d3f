// plenk: the command-line program. Parses one subcommand, runs it and turns its result into an exit status.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <variant>

#include "core/drawing_lock.hpp"
#include "core/safe_file.hpp"
#include "core/utf8.hpp"

#include "cli.hpp"
#include "handlers.hpp"
#include "output.hpp"

namespace {

// A command that has to wait for another program to release a drawing says so on standard error once it has waited
// about a second (as the window does), and goes on waiting: Ctrl+C ends it. Files found at a drawing's names and
// left alone are told once each, as they are found.
class DrawingNotices {
public:
    DrawingNotices()
        : notice_(plenk::sidecar::LockWaitNotice::Hooks{
              [this](bool waiting, const std::filesystem::path& pdf) { waiting ? start(pdf) : stop(); }, nullptr,
              [this](const std::string& message) {
                  // Each once, however often the drawing is opened.
                  if (said_.insert(message).second)
                      plenk::cli::write_err("plenk: " + plenk::cli::shown_in_message(message) + "\n");
              }}) {}
    DrawingNotices(const DrawingNotices&) = delete;
    DrawingNotices& operator=(const DrawingNotices&) = delete;
    ~DrawingNotices() { stop(); }

private:
    static constexpr std::chrono::seconds kQuietFor{1};

    void start(const std::filesystem::path& pdf) {
        stop();
        done_ = false;
        teller_ = std::thread([this, text = plenk::cli::shown_in_message(pdf.string())] {
            std::unique_lock lk(mutex_);
            if (!wake_.wait_for(lk, kQuietFor, [this] { return done_; }))
                plenk::cli::write_err("plenk: Waiting for another program to release " + text + "\u2026\n");
        });
    }

    void stop() {
        if (!teller_.joinable()) return;
        {
            std::lock_guard lk(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        teller_.join();
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread teller_;
    std::set<std::string> said_;
    plenk::sidecar::LockWaitNotice notice_;
};

}  // namespace

int main(int argc, char** argv) {
    using namespace plenk::cli;
    plenk::safe_file::fill_standard_descriptors();
    install_fatal_handler();

    auto parsed = parse_command_line(argc, argv);
    if (auto* exit = std::get_if<ParseExit>(&parsed)) {
        write_out(exit->out);
        write_err(exit->err);
        flush_output();
        return exit->status;
    }

    Result result = [&] {
        const DrawingNotices notices;
        return run(std::move(std::get<Cli>(parsed).cmd));
    }();
    flush_output();
    if (!result) {
        // One line, which may quote what a model, a client or a file gave: its control characters (line breaks
        // too) are shown escaped.
        if (!result.error().empty()) write_err("plenk: " + shown_in_message(result.error()) + "\n");
        return 1;
    }
    return 0;
}
