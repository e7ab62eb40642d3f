// plenk agent: one headless turn of the drawing agent on a PDF, printed as it happens. The reply
// text goes to standard output alone; the tool trace, errors and the step count to standard error. What the model
// wrote reaches the terminal with its control characters escaped (the reply keeps its line feeds and tabs).
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "pdf/fingerprint.hpp"
#include "agent/session.hpp"
#include "agent/turn.hpp"
#include "common.hpp"
#include "core/user_dirs.hpp"
#include "core/utf8.hpp"
#include "models/process.hpp"
#include "models/server.hpp"
#include "models/store.hpp"
#include "output.hpp"

namespace plenk::cli {

namespace {

constexpr std::size_t kArgsShown = 160;
constexpr std::size_t kSummaryShown = 200;
constexpr std::chrono::seconds kLoadTimeout{300};
constexpr std::string_view kLocalPrefix = "local:";

// The process group of the local server that this command started, for the signal handler; 0 while none runs.
std::atomic<pid_t> server_group{0};
static_assert(std::atomic<pid_t>::is_always_lock_free);

constexpr std::array kEndingSignals{SIGINT, SIGTERM, SIGHUP};
constexpr std::chrono::seconds kStopGrace{5};

// Whether the handler was installed for each of kEndingSignals (a signal that plenk was started with ignored stays
// ignored). Written before the handlers are installed.
std::array<std::atomic<bool>, kEndingSignals.size()> handled{};
// Set while the turn's changes are held in memory: from the start of the turn until they are saved. A signal then
// stops the turn, and plenk saves what it changed before it ends.
std::atomic<bool> keeping{false};
// The signal that stopped the turn (0: none).
std::atomic<int> stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

// Ctrl+C, SIGTERM or a closed terminal: the local server is stopped as at the end of the command. While the turn's
// changes are held, plenk then saves them and ends with the signal's own status (`end_by`); otherwise it ends so at
// once. From the first such signal on, another one ends plenk at once, so that a save that waits can be given up.
void on_ending_signal(int sig) {
    const int saved = errno;
    if (const pid_t group = server_group.exchange(0); group > 0) models::process::end_group(group, kStopGrace);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (std::size_t i = 0; i < kEndingSignals.size(); ++i)
        if (handled[i].load()) ::sigaction(kEndingSignals[i], &dfl, nullptr);
    if (keeping.load()) {
        int none = 0;
        stop_signal.compare_exchange_strong(none, sig);
        errno = saved;
        return;
    }
    errno = saved;
    ::raise(sig);  // delivered as the handler returns
}

// Ends plenk by `sig`, as if it had not been caught.
[[noreturn]] void end_by(int sig) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
}

std::string_view signal_text(int sig) {
    switch (sig) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        default: return "a signal";
    }
}

// While it lives, the signals that end plenk go through `on_ending_signal`.
class OnEndingSignals {
public:
    OnEndingSignals() {
        struct sigaction on {};
        on.sa_handler = on_ending_signal;
        sigfillset(&on.sa_mask);
        for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
            struct sigaction before {};
            if (::sigaction(kEndingSignals[i], nullptr, &before) != 0 || before.sa_handler == SIG_IGN) continue;
            handled[i].store(true);
            if (::sigaction(kEndingSignals[i], &on, &before) == 0) {
                previous_[i] = before;
            } else {
                handled[i].store(false);
            }
        }
    }
    ~OnEndingSignals() {
        for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
            if (previous_[i]) ::sigaction(kEndingSignals[i], &*previous_[i], nullptr);
            handled[i].store(false);
        }
    }
    OnEndingSignals(const OnEndingSignals&) = delete;
    OnEndingSignals& operator=(const OnEndingSignals&) = delete;

private:
    std::array<std::optional<struct sigaction>, kEndingSignals.size()> previous_{};
};

// The group of a started local server, known to the signal handler while it lives.
class GroupOnSignals {
public:
    explicit GroupOnSignals(pid_t group) { server_group.store(group); }
    ~GroupOnSignals() { server_group.store(0); }
    GroupOnSignals(const GroupOnSignals&) = delete;
    GroupOnSignals& operator=(const GroupOnSignals&) = delete;
};

// A started local server; dropping it stops the server, after the signal handler has let go of it.
struct LocalServer {
    explicit LocalServer(models::LlamaServer started)
        : server(std::move(started)), on_signals(server.pid().value_or(0)) {}
    models::LlamaServer server;
    GroupOnSignals on_signals;
};

// Starts the installed model `id` with llama-server and waits until it answers.
std::expected<std::unique_ptr<LocalServer>, std::string> start_local(std::string_view id, std::uint32_t context,
                                                                     agent::ProviderConfig& provider) {
    // The installed models are read from the data folder only where the window would use it too.
    if (auto data = user_dirs::data_folder(); !data) return std::unexpected(std::move(data.error()));
    std::optional<models::InstalledModel> chosen;
    for (auto& m : models::store::installed()) {
        if (m.id == id) {
            chosen = std::move(m);
            break;
        }
    }
    if (!chosen) return std::unexpected(fmt::format("no installed model '{}' (see `plenk models list`)", id));
    auto started = models::LlamaServer::start(*chosen, context, models::KvCacheType::Q8_0);
    if (!started) return std::unexpected(std::move(started.error()));
    auto local = std::make_unique<LocalServer>(std::move(*started));
    write_err(fmt::format("loading {}…\n", chosen->label));
    models::ServerState state = local->server.wait_ready(kLoadTimeout);
    if (state.kind == models::ServerState::Kind::Failed) {
        // How it ended, then its last output lines: each of those on a line of its own, as the server wrote it (a
        // message is one line, where they would read as escapes).
        const std::string_view failure = state.failure;
        const std::size_t end = std::min(failure.find('\n'), failure.size());
        for (std::size_t at = end; at < failure.size();) {
            const std::size_t next = std::min(failure.find('\n', at + 1), failure.size());
            if (const std::string_view line = failure.substr(at + 1, next - at - 1); !utf8::trim_spaces(line).empty())
                write_err("llama-server: " + shown_in_message(line) + "\n");
            at = next;
        }
        return std::unexpected("llama-server failed: " + std::string(failure.substr(0, end)));
    }
    if (state.kind != models::ServerState::Kind::Ready) {
        return std::unexpected("llama-server not ready: " + state.debug_text());
    }
    provider.base_url = local->server.base_url();
    provider.model = local->server.model_id();
    provider.vision = chosen->vision;
    return local;
}

// How following a turn ended.
struct Followed {
    std::optional<std::string> failure;  // why the turn failed or was cut off
    bool told = false;                   // the failure was printed as the turn reported it
    int stdout_error = 0;                // the error of a failed write of the reply (0: none)
};

// How often the wait for the turn's events looks whether a signal stopped the turn.
constexpr std::chrono::milliseconds kStopLook{100};
// How long a stopped turn is given to end (a tool under way finishes its edit) before its changes are saved anyway.
constexpr std::chrono::seconds kStoppedTurnEnds{10};

// Prints the turn's events until it is over. When the reply can't be written (its reader went away, the disk
// is full) the turn is cancelled and nothing more is printed; the caller still saves what the turn changed. A
// signal (`stop_signal`) cancels the turn too, and following it ends once it is over or after kStoppedTurnEnds.
Followed follow(agent::TurnHandle& turn) {
    Followed out;
    std::optional<std::chrono::steady_clock::time_point> stopped_by;
    for (;;) {
        agent::EventReceiver::Status status{};
        auto event = turn.events.recv_for(kStopLook, &status);
        if (!event && status == agent::EventReceiver::Status::Disconnected) {
            if (!out.failure && !stopped_by) out.failure = "the agent turn ended unexpectedly";
            return out;
        }
        if (!stopped_by && stop_signal.load() != 0) {
            turn.cancel();
            stopped_by = std::chrono::steady_clock::now() + kStoppedTurnEnds;
        }
        if (!event) {
            if (stopped_by && std::chrono::steady_clock::now() >= *stopped_by) return out;
            continue;
        }
        bool over = false;
        const bool quiet = out.stdout_error != 0;
        std::visit(
            [&](auto& e) {
                using T = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<T, agent::ev::Text>) {
                    if (quiet) return;
                    if (const int error = write_out_now(utf8::escape_controls(e.text, true)); error != 0) {
                        out.stdout_error = error;
                        turn.cancel();
                    }
                } else if constexpr (std::is_same_v<T, agent::ev::ToolStart>) {
                    if (quiet) return;
                    auto args = e.args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
                    write_err(fmt::format("\n→ {} {}\n", utf8::escape_controls(e.name),
                                          short_text(utf8::escape_controls(args), kArgsShown)));
                } else if constexpr (std::is_same_v<T, agent::ev::ToolDone>) {
                    if (quiet) return;
                    write_err(fmt::format("  {} {}: {}\n", e.ok ? "✓" : "✗", utf8::escape_controls(e.name),
                                          short_text(utf8::escape_controls(e.summary), kSummaryShown)));
                } else if constexpr (std::is_same_v<T, agent::ev::Error>) {
                    // Told once, as the turn reports it; the program then ends with status 1 and says no more.
                    if (!out.failure) out.failure = e.text;
                    if (quiet) return;
                    out.told = true;
                    write_err(fmt::format("\nerror: {}\n", shown_in_message(e.text)));
                } else if constexpr (std::is_same_v<T, agent::ev::Done>) {
                    over = true;
                    if (quiet) return;
                    write_err(fmt::format("\n({} steps)\n", e.steps));
                }
            },
            *event);
        if (over) return out;
    }
}

// Saves what the turn changed, merged with what other programs wrote meanwhile (a PDF that a page tool rewrote is
// taken in first; the turn's changes follow their pages). `say`: the notes and the saved line are printed.
Result save_turn(SharedDocument& doc, const std::string& pdf, bool say) {
    for (int attempt = 0;; ++attempt) {
        auto saved = sidecar::save_shared(doc, pdf);
        if (!saved) return fail(saved.error());
        if (saved->pdf_changed) {
            if (attempt == 2) return std::unexpected(std::string("the drawing kept changing while it was being saved"));
            auto reopened = reopen_replaced(doc, pdf);
            if (!reopened) return std::unexpected(std::move(reopened.error()));
            if (say) {
                for (const auto& note : merge_notes(reopened->outcome.report, "the agent's")) write_err(note + "\n");
            }
            continue;
        }
        if (say) {
            for (const auto& note : merge_notes(saved->report, "the agent's")) write_err(note + "\n");
            if (saved->saved)
                write_err(fmt::format("saved takeoff → {}\n", shown_in_message(sidecar::sidecar_path(pdf).string())));
        }
        return {};
    }
}

}  // namespace

Result run_agent(Agent args) {
    const OnEndingSignals on_signals;
    agent::ProviderConfig provider;
    provider.context_tokens = args.context;
    // A started local server lives until the end of the subcommand; dropping it stops it.
    std::unique_ptr<LocalServer> server;
    if (args.model.starts_with(kLocalPrefix)) {
        auto started = start_local(std::string_view(args.model).substr(kLocalPrefix.size()), args.context, provider);
        if (!started) return std::unexpected(std::move(started.error()));
        server = std::move(*started);
    } else {
        if (!args.base_url) return std::unexpected(std::string("--base-url is required unless --model local:<id>"));
        provider.base_url = *args.base_url;
        provider.model = args.model;
        provider.api_key = args.api_key;
        provider.vision = true;
    }

    std::shared_ptr<SharedDocument> doc;
    std::optional<sidecar::DrawingPlace> place;  // the folders the drawing was opened in, the only ones saved to
    // The drawing as opened: the pages the turn's records land on are seen off it before they are saved.
    std::optional<Drawing> drawing;
    sidecar::FileStamp opened_stamp;
    {
        auto opened = open_tracked(args.pdf, "AI");
        if (!opened) return std::unexpected(std::move(opened.error()));
        for (const auto& line : merge_notes(opened->placed, "this program's")) errln("plenk: {}", shown_in_message(line));
        // The page the user looks at is one of the drawing's, as with every command that takes a page.
        if (const int count = opened->drawing.page_count(); args.page < 1 || args.page > static_cast<std::uint32_t>(count))
            return fail(PdfError::PageOutOfRange{args.page, static_cast<std::uint32_t>(count)});
        opened_stamp = opened->document.disk.pdf;
        doc = std::make_shared<SharedDocument>(std::move(opened->document));
        place = opened->place;
        drawing.emplace(std::move(opened->drawing));
    }

    auto chat = std::make_shared<session::GuardedSession>();
    agent::AgentContext context{std::nullopt, args.pdf, {}, std::move(provider), args.page, doc};
    // From here on a signal stops the turn, and what it changed is saved before plenk ends.
    keeping.store(true);
    agent::TurnHandle turn = agent::start_turn(chat, std::move(context), std::move(args.prompt));
    Followed followed = follow(turn);

    // What the turn changed is kept even when the turn failed afterwards, was stopped, or its reply could not be
    // written. A save that fails says that the changes the model was told it made are not in the file.
    const bool changed = [&doc] {
        auto g = doc->lock();
        return g->changes != g->saved_changes;
    }();
    // The pages the turn's records lie on are seen while they are the pages the records were made on, so that the
    // file says what they show.
    fingerprint::see(*doc, *drawing, opened_stamp);
    std::optional<sidecar::HeldAt> held;
    if (place) held.emplace(args.pdf, *place);
    Result saved = save_turn(*doc, args.pdf, followed.stdout_error == 0);
    held.reset();
    if (!saved && changed) saved = std::unexpected("the turn's changes are not saved: " + saved.error());
    keeping.store(false);
    if (const int sig = stop_signal.load(); sig != 0) {
        if (followed.failure && !followed.told && followed.stdout_error == 0)
            write_err("plenk: " + shown_in_message(*followed.failure) + "\n");
        if (!saved) write_err("plenk: " + shown_in_message(saved.error()) + "\n");
        write_err(fmt::format("plenk: stopped by {}\n", signal_text(sig)));
        flush_output();
        end_by(sig);
    }
    if (!saved) return saved;
    // A reader of the reply that went away ends the program quietly, as for every subcommand.
    if (followed.stdout_error == EPIPE) return {};
    if (followed.stdout_error != 0) {
        return std::unexpected("failed printing to stdout: " + io_error_text(followed.stdout_error));
    }
    if (followed.failure) return std::unexpected(followed.told ? std::string() : std::move(*followed.failure));
    return {};
}

}  // namespace plenk::cli
