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

// Ctrl+C, SIGTERM or a closed terminal: the local server is stopped as at the end of the command, then plenk ends
// with the signal's own status.
void stop_server_then_end(int sig) {
    const int saved = errno;
    if (const pid_t group = server_group.exchange(0); group > 0) models::process::end_group(group, kStopGrace);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    errno = saved;
    ::raise(sig);  // delivered as the handler returns
}

// While it lives, the signals that end plenk stop the server's process group first. A signal that plenk was
// started with ignored stays ignored.
class StopOnSignals {
public:
    explicit StopOnSignals(pid_t group) {
        server_group.store(group);
        struct sigaction on {};
        on.sa_handler = stop_server_then_end;
        sigfillset(&on.sa_mask);
        for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
            struct sigaction before {};
            if (::sigaction(kEndingSignals[i], nullptr, &before) != 0 || before.sa_handler == SIG_IGN) continue;
            if (::sigaction(kEndingSignals[i], &on, &before) == 0) previous_[i] = before;
        }
    }
    ~StopOnSignals() {
        server_group.store(0);
        for (std::size_t i = 0; i < kEndingSignals.size(); ++i)
            if (previous_[i]) ::sigaction(kEndingSignals[i], &*previous_[i], nullptr);
    }
    StopOnSignals(const StopOnSignals&) = delete;
    StopOnSignals& operator=(const StopOnSignals&) = delete;

private:
    std::array<std::optional<struct sigaction>, kEndingSignals.size()> previous_{};
};

// A started local server; dropping it stops the server, after the signals have let go of it.
struct LocalServer {
    explicit LocalServer(models::LlamaServer started)
        : server(std::move(started)), on_signals(server.pid().value_or(0)) {}
    models::LlamaServer server;
    StopOnSignals on_signals;
};

// Starts the installed model `id` with llama-server and waits until it answers.
std::expected<std::unique_ptr<LocalServer>, std::string> start_local(std::string_view id, std::uint32_t context,
                                                                     agent::ProviderConfig& provider) {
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
        return std::unexpected("llama-server failed: " + state.failure);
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
    int stdout_error = 0;                // the error of a failed write of the reply (0: none)
};

// Prints the turn's events until it is over. When the reply can't be written (its reader went away, the disk
// is full) the turn is cancelled and nothing more is printed; the caller still saves what the turn changed.
Followed follow(agent::TurnHandle& turn) {
    Followed out;
    for (;;) {
        auto event = turn.events.recv();
        if (!event) {
            if (!out.failure) out.failure = "the agent turn ended unexpectedly";
            return out;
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
                    if (!out.failure) out.failure = e.text;
                    if (quiet) return;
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

}  // namespace

Result run_agent(Agent args) {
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
    {
        auto opened = open_tracked(args.pdf, "AI");
        if (!opened) return std::unexpected(std::move(opened.error()));
        for (const auto& line : merge_notes(opened->placed, "this program's")) errln("plenk: {}", shown_in_message(line));
        // The page the user looks at is one of the drawing's, as with every command that takes a page.
        if (const int count = opened->drawing.page_count(); args.page < 1 || args.page > static_cast<std::uint32_t>(count))
            return fail(PdfError::PageOutOfRange{args.page, static_cast<std::uint32_t>(count)});
        // The turn's tools open the PDF on their own: the pages of this version are told apart now, in case
        // another program changes them before the turn's work is saved.
        if (auto prints = fingerprint::of(opened->drawing))
            opened->document.page_prints = std::make_shared<const pages::Prints>(std::move(*prints));
        doc = std::make_shared<SharedDocument>(std::move(opened->document));
    }

    auto chat = std::make_shared<session::GuardedSession>();
    agent::AgentContext context{std::nullopt, args.pdf, {}, std::move(provider), args.page, doc};
    agent::TurnHandle turn = agent::start_turn(chat, std::move(context), std::move(args.prompt));
    Followed followed = follow(turn);

    // What the turn changed is kept even when the turn failed afterwards, or its reply could not be written, merged
    // with what other programs wrote meanwhile (a PDF that a page tool rewrote is taken in first; the turn's changes
    // follow their pages).
    const bool say = followed.stdout_error == 0;
    for (int attempt = 0;; ++attempt) {
        auto saved = sidecar::save_shared(*doc, args.pdf);
        if (!saved) return fail(saved.error());
        if (saved->pdf_changed) {
            if (attempt == 2) return std::unexpected(std::string("the drawing kept changing while it was being saved"));
            auto reopened = reopen_replaced(*doc, args.pdf);
            if (!reopened) return std::unexpected(std::move(reopened.error()));
            if (say) {
                for (const auto& note : merge_notes(reopened->outcome.report, "the agent's")) write_err(note + "\n");
            }
            continue;
        }
        if (say) {
            for (const auto& note : merge_notes(saved->report, "the agent's")) write_err(note + "\n");
            if (saved->saved)
                write_err(fmt::format("saved takeoff → {}\n", shown_in_message(sidecar::sidecar_path(args.pdf).string())));
        }
        break;
    }
    // A reader of the reply that went away ends the program quietly, as for every subcommand.
    if (followed.stdout_error == EPIPE) return {};
    if (followed.stdout_error != 0) {
        return std::unexpected("failed printing to stdout: " + io_error_text(followed.stdout_error));
    }
    if (followed.failure) return std::unexpected(std::move(*followed.failure));
    return {};
}

}  // namespace plenk::cli
