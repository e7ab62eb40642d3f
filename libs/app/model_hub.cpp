// The model hub's state changes: start-up, the per-frame upkeep, the workers and their results, and the
// actions of the model menu and the models window. No drawing here (see model_hub_view.cpp).
#include "app/model_hub.hpp"

#include <algorithm>
#include <cstdlib>
#include <condition_variable>
#include <future>
#include <thread>

#include <unistd.h>

#include <fmt/format.h>

#include "agent/agent.hpp"
#include "app/icons.hpp"
#include "core/child_process.hpp"
#include "core/utf8.hpp"
#include "models/process.hpp"
#include "models/text.hpp"

namespace plenk {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using models::ServerState;

namespace {

// Serves twice in poll: as the shortest time between two reads of the server's state, and as the
// repaint delay asked for while it loads, so a load without any input still gets its next read.
constexpr auto kServerCheck = 500ms;
constexpr auto kDownloadRepaint = 250ms;
constexpr auto kSignInRepaint = 500ms;
// Used when services.wake is empty; with a wake function the worker threads bring on the frame
// themselves.
constexpr auto kWorkerRepaint = 150ms;
constexpr auto kThreadGrace = 6s;

// Both the fit estimate of an installed model and the server start take the cache type from here,
// so the memory that was judged is the memory the server is started with.
models::KvCacheType cache_of(const Settings& s) {
    return s.kv_q8 ? models::KvCacheType::Q8_0 : models::KvCacheType::F16;
}

std::string trimmed(std::string_view s) { return std::string(utf8::trim_spaces(s)); }

// What one refresh of the cloud account brought.
struct CloudAnswer {
    // The token the requests were made with. apply_cloud compares it with the current sign-in to
    // tell whether the answer still belongs to the account in use.
    std::string token;
    std::expected<std::vector<cloud::CloudModel>, std::string> models;
    std::expected<cloud::Me, std::string> me;
};

// The blocking part of a refresh; an unauthorised answer forgets the stored sign-in here, off the UI thread.
CloudAnswer fetch_cloud(const cloud::CloudConfig& cfg, const std::string& token,
                        const std::function<void()>& clear_signin) {
    // The empty third value is a placeholder that the account request below overwrites. The two
    // requests are independent: a failed model list does not keep the account from being asked
    // for.
    CloudAnswer a{token, cloud::models(cfg, token), {}};
    // Other errors, such as a failed connection, keep the stored sign-in; forgetting it for those
    // would make the user sign in again after each outage.
    if (!a.models && cloud::is_unauthorized(a.models.error()) && clear_signin) clear_signin();
    a.me = cloud::me(cfg, token);
    return a;
}

void apply_cloud(ModelHub& h, const CloudAnswer& a) {
    // A sign-in that changed while the requests ran (signed out, another account) is not touched.
    if (!h.signin || h.signin->first != a.token) return;
    if (a.models) {
        // The list is replaced as a whole, and models without vision are left out, since the hub
        // offers models for reading drawings.
        h.cloud_models.clear();
        for (const auto& m : *a.models) {
            if (m.vision) h.cloud_models.push_back(m);
        }
    } else if (cloud::is_unauthorized(a.models.error())) {
        h.signin.reset();
    } else {
        h.cloud_error = a.models.error();
    }
    // A failed account request empties the account data, so that old figures are not shown as
    // current.
    if (a.me) h.me = *a.me;
    else h.me.reset();
}

// The program in the folders of PATH (empty and relative entries left out), or without PATH in the system's.
std::optional<fs::path> in_path(std::string_view program) {
    // A PATH that is set but empty still goes to find_program; the fixed folders below serve just
    // the case where the variable does not exist.
    if (std::getenv("PATH") != nullptr) return child::find_program(program);
    for (const char* dir : {"/usr/bin", "/bin"}) {
        const fs::path candidate = fs::path(dir) / std::string(program);
        std::error_code ec;
        // The file type is tested as well because X_OK also succeeds for a folder that may be
        // entered. The error_code overload turns a missing path into false instead of an
        // exception.
        if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

}  // namespace

// ---- Workers --------------------------------------------------------------------------------------------------

struct ModelHub::Mailbox {
    // Guards results and running, which the worker threads and the hub's own thread both touch.
    std::mutex mutex;
    std::vector<std::function<void(ModelHub&)>> results;
    int running = 0;  // threads started by the hub that have not ended
    std::condition_variable idle;
};

ModelHub::~ModelHub() {
    // Threads still at work get a moment to end (a server stop takes up to 5 s), so that none is cut off while the
    // program tears down; after that they are left to the end of the process.
    if (!mailbox_) return;
    // wait_for gives the lock up while it waits, so ending threads can lower the count. Results
    // that arrive during this wait are no longer applied, since that happens in poll.
    std::unique_lock lock(mailbox_->mutex);
    mailbox_->idle.wait_for(lock, kThreadGrace, [&] { return mailbox_->running == 0; });
}

// Runs body on a detached thread that the destructor can wait for. Used directly for work that
// brings nothing back to the hub or writes its result elsewhere; run adds the way back through the
// mailbox.
void ModelHub::spawn(std::function<void()> body) {
    if (!mailbox_) mailbox_ = std::make_shared<Mailbox>();
    {
        std::lock_guard lock(mailbox_->mutex);
        // Counted before the thread exists. If the thread counted itself, the destructor could
        // read 0 before it got going and not wait for it.
        ++mailbox_->running;
    }
    // The thread holds only the mailbox: the hub may move or go away while it runs.
    std::thread([box = mailbox_, body = std::move(body)] {
        // An exception leaving body would end the program through std::terminate and skip the
        // count below, so work given to spawn has to turn its failures into values.
        body();
        std::lock_guard lock(box->mutex);
        --box->running;
        box->idle.notify_all();
    }).detach();
}

// Work in two halves: work runs on a thread and must not touch the hub; the function it returns is
// queued and called by poll with the hub, where members can be changed without a lock. That
// function must not be empty, as poll calls it unchecked; work with nothing to report returns one
// that does nothing.
void ModelHub::run(std::function<std::function<void(ModelHub&)>()> work) {
    if (!mailbox_) mailbox_ = std::make_shared<Mailbox>();
    // Raised here and lowered in poll when the result is applied, so it needs no lock. Unlike
    // Mailbox::running it still counts a job whose thread has ended but whose result waits.
    ++jobs_;
    spawn([box = mailbox_, work = std::move(work), wake = services.wake] {
        auto result = work();
        {
            std::lock_guard lock(box->mutex);
            box->results.push_back(std::move(result));
        }
        // Called after the result is queued and the lock released, so the frame it brings on finds
        // the result there.
        if (wake) wake();
    });
}

// ---- Start and upkeep -----------------------------------------------------------------------------------------

void ModelHub::start(const Settings& settings) {
    started_ = true;
    installed = services.installed();
    agent::set_local_thinking(settings.local_thinking);
    measure_memory();
    // Raised before the stored sign-in is even read and lowered in the result, also when nothing
    // was stored; each path has to balance it.
    ++cloud_jobs_;
    run([load = services.load_signin, clear = services.clear_signin, cfg = hub::cloud_cfg(settings)] {
        auto stored = load ? load() : std::nullopt;
        std::optional<CloudAnswer> answer;
        // Reading the store and asking the cloud happen in one job, so the sign-in and its models
        // arrive in the same frame.
        if (stored) answer = fetch_cloud(cfg, stored->first, clear);
        return std::function<void(ModelHub&)>([stored, answer](ModelHub& h) {
            --h.cloud_jobs_;
            if (!stored) return;
            // A sign-in completed while the store was being read wins over the stored one. If its
            // token differs, apply_cloud then drops the answer fetched with the old token.
            if (!h.signin) h.signin = *stored;
            if (answer) apply_cloud(h, *answer);
        });
    });
}

void ModelHub::measure_memory() {
    // One measurement at a time: a second call while one is pending does nothing, and the pending
    // one serves both callers.
    if (memory_pending_ || !services.memory) return;
    memory_pending_ = true;
    // Held by a shared_ptr because std::function needs a copyable callable and a promise can't be
    // copied.
    auto promise = std::make_shared<std::promise<models::MemoryInfo>>();
    measuring_ = promise->get_future().share();
    run([measure = services.memory, promise] {
        const models::MemoryInfo m = measure();
        // Fulfilled on the worker, before the result is queued. await_memory blocks the thread
        // that would run poll, so waiting for the queued result instead would never end.
        promise->set_value(m);
        return std::function<void(ModelHub&)>([m](ModelHub& h) {
            h.memory_pending_ = false;
            h.memory = m;
            // The cached verdicts were worked out from the earlier figures.
            h.fit_cache.clear();
        });
    });
}

void ModelHub::poll(FrameIO& io, Settings& settings) {
    if (!started_) start(settings);
    targets.clear();

    // Results of the workers.
    std::vector<std::function<void(ModelHub&)>> results;
    if (mailbox_) {
        std::lock_guard lock(mailbox_->mutex);
        // Swapped out so that the results run without the lock. Some of them start new jobs, as an
        // approved sign-in does, and spawn takes the same mutex; holding it here would deadlock.
        results.swap(mailbox_->results);
    }
    for (auto& apply : results) {
        --jobs_;
        apply(*this);
    }

    const auto now = services.now();

    // The local server while it loads; a failed start stays failed, so it is read no more.
    if (server && server_state.kind != ServerState::Kind::Ready && server_state.kind != ServerState::Kind::Failed) {
        // start_server sets server_checked to the start time, so the first read comes a little
        // over 500 ms after the start and not in the same frame.
        if (now - server_checked > kServerCheck) {
            server_checked = now;
            server_state = server->state();
        }
        if (server_state.kind != ServerState::Kind::Ready && server_state.kind != ServerState::Kind::Failed)
            io.request_repaint_after(kServerCheck);
    }

    // Downloads: a finished one leaves the list and the installed models are listed again.
    bool finished = false;
    // Failed downloads match neither case: they ask for no repaint and stay in the list, where
    // their status can still be read.
    for (const auto& d : downloads) {
        const auto kind = d.progress().status.kind;
        if (kind == models::DownloadStatus::Kind::Running) io.request_repaint_after(kDownloadRepaint);
        if (kind == models::DownloadStatus::Kind::Done) finished = true;
    }
    if (finished) {
        // The status is read a second time here, so a download that became Done since the loop
        // goes too; the reload below covers it as well.
        std::erase_if(downloads,
                      [](const auto& d) { return d.progress().status.kind == models::DownloadStatus::Kind::Done; });
        reload_installed();
    }

    // A device link waiting for approval.
    if (std::holds_alternative<cloud_flow::Waiting>(flow)) {
        poll_sign_in(settings);
        io.request_repaint_after(kSignInRepaint);
    }

    // The machine's free memory is measured again whenever the models window opens.
    if (show_models && !was_shown_) measure_memory();
    was_shown_ = show_models;

    // Work on other threads shows its result without input: the threads wake the window; without a way to wake
    // it the hub asks for frames while they run.
    if (services.wake) return;
    bool tools_busy = false;
    for (auto& [c, slot] : channels) {
        // The slots are written by their own threads and not through the mailbox, so jobs_ does
        // not cover them and they are looked at under their own lock.
        std::lock_guard lock(slot->mutex);
        if (slot->checking) tools_busy = true;
        for (const auto& [id, t] : slot->tests)
            if (std::holds_alternative<ChannelSlot::Running>(t)) tools_busy = true;
    }
    if (jobs_ > 0 || tools_busy) io.request_repaint_after(kWorkerRepaint);
}

// Needs flow to hold Waiting, as std::get throws otherwise; poll checks that first. Called each
// frame, it sends a request when one is due and returns at once.
void ModelHub::poll_sign_in(const Settings& settings) {
    auto& waiting = std::get<cloud_flow::Waiting>(flow);
    const auto now = services.now();
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    // Cut to whole seconds: with expires_in at 900, 900.9 s still counts as 900 and the code is
    // given up from 901 s on.
    const auto since_start = duration_cast<seconds>(now - waiting.started).count();
    if (since_start > static_cast<std::int64_t>(waiting.code.expires_in)) {
        flow = cloud_flow::Failed{"The sign-in code expired. Try again."};
        return;
    }
    // At least 2 s apart whatever the service asks for: an interval of 0 gives 2, one of 5 stays
    // 5. sign_in sets last_poll to the start time, so the first request also waits this long.
    const auto every = static_cast<std::int64_t>(std::max<std::uint64_t>(waiting.code.interval, 2));
    if (poll_in_flight_ || duration_cast<seconds>(now - waiting.last_poll).count() < every) return;
    waiting.last_poll = now;
    // Keeps a slow answer from being overtaken by a second request. The result clears it before
    // its early returns; otherwise a cancelled link would block the polling of the next one.
    poll_in_flight_ = true;
    run([cfg = hub::cloud_cfg(settings), code = waiting.code] {
        auto outcome = cloud::poll(cfg, code);
        return std::function<void(ModelHub&)>([outcome, device = code.device_code, cfg](ModelHub& h) {
            h.poll_in_flight_ = false;
            // A link given up (Cancel) or replaced by a newer one meanwhile: the answer is for nobody.
            auto* w = std::get_if<cloud_flow::Waiting>(&h.flow);
            if (!w || w->code.device_code != device) return;
            // A failed request ends the link instead of being tried again.
            if (!outcome) {
                h.flow = cloud_flow::Failed{outcome.error()};
                return;
            }
            // An outcome that is none of the three below leaves flow at Waiting, and the next due
            // poll asks again.
            if (std::holds_alternative<cloud::Denied>(*outcome)) {
                h.flow = cloud_flow::Failed{"Sign-in was denied."};
            } else if (std::holds_alternative<cloud::Expired>(*outcome)) {
                h.flow = cloud_flow::Failed{"The sign-in code expired. Try again."};
            } else if (const auto* ok = std::get_if<cloud::Approved>(&*outcome)) {
                // Must be set before refresh_cloud below, which returns at once without a sign-in
                // and takes its token from here.
                h.signin = std::pair(ok->token, ok->account);
                h.flow = cloud_flow::Idle{};
                // Storing the sign-in may wait for the secret store; a failure leaves it for this run only.
                if (h.services.save_signin) {
                    h.run([save = h.services.save_signin, token = ok->token, account = ok->account] {
                        save(token, account);
                        return std::function<void(ModelHub&)>([](ModelHub&) {});
                    });
                }
                h.refresh_cloud(cfg);
            }
        });
    });
}

// ---- Local models ---------------------------------------------------------------------------------------------

std::optional<models::FitReport> ModelHub::fit_of(const models::InstalledModel& model, const Settings& settings) {
    // The key is the model id alone, although the report also depends on the context size, the
    // cache type and the measured memory. Whatever changes one of these has to clear fit_cache, as
    // set_context, set_kv_q8 and measure_memory's result do.
    if (auto it = fit_cache.find(model.id); it != fit_cache.end()) return it->second;
    // No value means not measured yet, not a bad fit. It is not cached, so a later call gets the
    // real report.
    if (!memory) return std::nullopt;
    auto report = models::fit_for(model, settings.context_tokens, cache_of(settings), *memory);
    fit_cache.emplace(model.id, report);
    return report;
}

std::optional<models::FitReport> ModelHub::fit_of(const models::CatalogModel& entry, const Settings& settings) const {
    if (!memory) return std::nullopt;
    // Not cached, and kv_q8 plays no part here: the estimate for a catalog entry takes the context
    // size and the memory figures.
    return models::fit_for_catalog(entry, settings.context_tokens, *memory);
}

// Blocks the caller until figures exist: it joins a measurement under way through the shared
// future, or else measures on the calling thread.
models::MemoryInfo ModelHub::await_memory() {
    if (memory_pending_ && measuring_.valid()) return measuring_.get();
    return services.memory ? services.memory() : models::machine_memory();
}

std::expected<void, std::string> ModelHub::start_server(const models::InstalledModel& model, const Settings& settings) {
    // The fit is judged before unload, so a refused model leaves the running server alone. A
    // failure of the start itself comes after it, and then no server is left.
    auto fit = fit_of(model, settings);
    if (!fit) {
        // The verdict decides whether the model may start, so it is never skipped for want of the figures.
        memory = await_memory();
        // With memory set, this call returns a report, which is why fit can be used below without
        // another test.
        fit = fit_of(model, settings);
    }
    // Tight is let through; NotEnough is the one verdict that refuses.
    if (fit->verdict == models::FitVerdict::NotEnough)
        return std::unexpected(model.label + " won't fit in memory: " + fit->summary());
    unload();
    auto started = models::LlamaServer::start(model, settings.context_tokens, cache_of(settings));
    if (!started) return std::unexpected(started.error());
    server.emplace(std::move(*started));
    // From here poll takes over: it reads the state until it becomes Ready or Failed.
    server_state = ServerState::starting();
    server_checked = services.now();
    return {};
}

// Returns before the process has ended. The hub shows the server as stopped at once, while the
// thread that stops it is counted by spawn, so the destructor waits for it.
void ModelHub::unload() {
    if (!server) return;
    // Stopping waits for the process to end (up to 5 s): never in the frame.
    spawn([s = std::make_shared<models::LlamaServer>(std::move(*server))] { s->stop(); });
    // After the move the optional still holds an emptied server; without the reset, poll and a
    // second unload would go on using it.
    server.reset();
    server_state = ServerState::stopped();
}

void ModelHub::reload_installed() {
    installed = services.installed();
    // An id may now stand for another file, so reports kept under it no longer count.
    fit_cache.clear();
}

void ModelHub::forget_fits() {
    fit_cache.clear();
    // Until the new figures arrive, fit_of works with the old ones; the measurement's result then
    // clears the cache once more.
    measure_memory();
}

// Changes the setting and the verdicts, not a server that is already running: the size is passed
// on when start_server is next called. The same holds for set_kv_q8.
void ModelHub::set_context(std::uint32_t tokens, Settings& settings) {
    settings.context_tokens = tokens;
    fit_cache.clear();
    settings.save();
}

void ModelHub::set_kv_q8(bool on, Settings& settings) {
    settings.kv_q8 = on;
    fit_cache.clear();
    settings.save();
}

void ModelHub::set_local_thinking(bool on, Settings& settings) {
    settings.local_thinking = on;
    // The agent is told separately from the settings; start does the same with the saved value.
    agent::set_local_thinking(on);
    settings.save();
}

void ModelHub::import_dialog() {
    if (!services.open_file) return;
    auto weights = services.open_file("Choose the model file", "GGUF model", "gguf");
    // Cancelling the first dialog ends the import. Cancelling the second means no projector, and
    // import_model then decides whether the weights can see images without one.
    if (!weights) return;
    auto projector = services.open_file("Optional: choose its vision projector (mmproj)", "Vision projector (mmproj)",
                                        "gguf");
    import_model(*weights, projector);
}

void ModelHub::import_model(const fs::path& weights, const std::optional<fs::path>& projector) {
    // A model that can't see is refused before anything is recorded: an earlier import of the same id (the same
    // file name in another folder) stays as it was.
    auto checked = models::store::check_import(weights, projector);
    if (!checked) {
        notice = checked.error();
        return;
    }
    if (!checked->vision) {
        notice =
            "That model can't see images, so it can't read drawings. Import it together with its vision projector "
            "(the mmproj .gguf).";
        return;
    }
    if (auto imported = models::store::import(weights, projector); !imported) {
        notice = imported.error();
        return;
    }
    reload_installed();
}

void ModelHub::download(const models::CatalogModel& entry) {
    if (services.download) downloads.push_back(services.download(entry));
}

// Returns a pointer into downloads, or null for an unknown id. It must not be kept for later
// frames, as download adds to the list and poll removes from it.
const models::DownloadHandle* ModelHub::download_of(std::string_view id) const {
    for (const auto& d : downloads)
        if (d.id == id) return &d;
    return nullptr;
}

// ---- Cloud ----------------------------------------------------------------------------------------------------

void ModelHub::refresh_cloud_async(const Settings& settings) { refresh_cloud(hub::cloud_cfg(settings)); }

void ModelHub::refresh_cloud(const cloud::CloudConfig& cfg) {
    if (!signin) return;
    ++cloud_jobs_;
    // The token is copied here, on the hub's thread, because the job may not read signin while it
    // runs; the copy also lets apply_cloud notice a change of account.
    run([cfg, token = signin->first, clear = services.clear_signin] {
        auto answer = fetch_cloud(cfg, token, clear);
        return std::function<void(ModelHub&)>([answer](ModelHub& h) {
            --h.cloud_jobs_;
            apply_cloud(h, answer);
        });
    });
}

void ModelHub::sign_in(const Settings& settings) {
    // A second click while the code is being fetched does nothing. Once the link is waiting, a new
    // one may be started; it replaces flow, and the older link's late answer is dropped by its
    // device code.
    if (link_starting_) return;
    link_starting_ = true;
    run([cfg = hub::cloud_cfg(settings), name = services.device_name, open = services.open_url] {
        // Done in the job because finding the host name may run a command and wait for it.
        const std::string device = name ? name() : "Quorbel on " + hub::hostname();
        auto code = cloud::start_device_link(cfg, device);
        if (code && open) open(code->verify_url);
        return std::function<void(ModelHub&)>([code](ModelHub& h) {
            h.link_starting_ = false;
            if (!code) {
                h.flow = cloud_flow::Failed{code.error()};
                return;
            }
            const auto now = h.services.now();
            h.flow = cloud_flow::Waiting{*code, now, now};
        });
    });
}

void ModelHub::sign_out(Settings& settings) {
    if (services.clear_signin) {
        run([clear = services.clear_signin] {
            clear();
            return std::function<void(ModelHub&)>([](ModelHub&) {});
        });
    }
    // With the sign-in gone, a refresh still under way finds no matching token in apply_cloud and
    // its answer is dropped.
    signin.reset();
    cloud_models.clear();
    // Keys with this prefix are built in menu_rows for the account's models, which can't be used
    // once signed out. Other choices stay.
    if (settings.model.starts_with("cloud:")) settings.model.clear();
}

// ---- Custom endpoint and model choice -------------------------------------------------------------------------

void ModelHub::test_custom(const Settings& settings) {
    if (probing_) return;
    probing_ = true;
    std::optional<std::string> key;
    // An empty setting is passed on as no key at all, not as an empty key.
    if (!settings.custom_api_key.empty()) key = settings.custom_api_key;
    run([url = trimmed(settings.custom_base_url), key] {
        auto listed = agent::probe_models(url, key);
        return std::function<void(ModelHub&)>([listed](ModelHub& h) {
            h.probing_ = false;
            // custom_models holds either the listed models or the error text, so a failed test
            // replaces an earlier list.
            if (listed) h.custom_models = *listed;
            else h.custom_models = listed.error();
        });
    });
}

void ModelHub::use_custom(Settings& settings) {
    if (trimmed(settings.custom_model).empty()) return;
    // The key names just the kind of model; address, model name and API key stay in their own
    // settings fields.
    use("custom", settings);
}

// The key is a prefix and an id, such as "local:" or "cloud:" followed by the model's id, or the
// bare word "custom". It is stored without a check, so callers have to rule out unusable models
// first.
void ModelHub::use(std::string key, Settings& settings) {
    settings.model = std::move(key);
    settings.save();
}

// ---- Outside tools --------------------------------------------------------------------------------------------

void ModelHub::refresh_channels() {
    for (auto& [c, slot] : channels) {
        {
            std::lock_guard lock(slot->mutex);
            if (slot->checking) continue;
            // Set under the lock together with the test above, so two calls can't both start a
            // check of the same tool. The thread clears it when it stores its result.
            slot->checking = true;
        }
        spawn([c = c, slot = slot, status = services.tool_status, list = services.tool_models,
               wake = services.wake] {
            channel::ChannelStatus st = status(c);
            // Stays empty when listing was not tried, which menu_rows tells apart from a list and
            // from an error text.
            std::optional<std::variant<std::vector<channel::ChannelModel>, std::string>> models;
            // Just a definite No skips the listing; a sign-in state that could not be determined
            // is still tried.
            if (st.path && st.logged_in != channel::Tri::No) {
                auto listed = list(c, *st.path);
                if (listed) models = std::move(*listed);
                else models = std::move(listed.error());
            }
            // Taken after the slow calls, so drawing the menu never waits for a tool. Status and
            // models change under one lock, and a reader can't see a new status with an old list.
            std::lock_guard lock(slot->mutex);
            slot->status = std::move(st);
            slot->models = std::move(models);
            slot->checking = false;
            if (wake) wake();
        });
    }
}

void ModelHub::check_unchecked_channels() {
    bool unchecked = false;
    for (auto& [c, slot] : channels) {
        std::lock_guard lock(slot->mutex);
        if (!slot->status && !slot->checking) unchecked = true;
    }
    // Called after the loop has released its locks, as refresh_channels takes the same ones. It
    // checks the other tools again too, not just the one without a status.
    if (unchecked) refresh_channels();
}

void ModelHub::test_tool_model(channel::Channel c, ChannelSlot& slot, const std::string& model_id) {
    // Takes no lock here although the tool threads write the same fields, so the caller has to
    // hold slot.mutex.
    if (!slot.status || !slot.status->path) return;
    // Marked before the thread starts, so the row shows the test at once and poll asks for frames
    // when there is no wake function. An earlier result for the same model is overwritten.
    slot.tests[model_id] = ChannelSlot::Running{};
    fs::path workdir = services.tool_workdir.empty() ? settings::config_dir() / "caddow" : services.tool_workdir;
    // The thread shares ownership of the slot, so it can store its result even if the hub is gone.
    // slot must be the entry of c, or the result would land elsewhere.
    std::shared_ptr<ChannelSlot> shared = channels.at(c);
    spawn([c, shared, exe = fs::path(*slot.status->path), model_id, workdir, wake = services.wake] {
        auto result = channel::test_model(c, exe, model_id, workdir);
        {
            std::lock_guard lock(shared->mutex);
            if (result) shared->tests[model_id] = ChannelSlot::Ok{*result};
            else shared->tests[model_id] = ChannelSlot::Err{result.error()};
        }
        if (wake) wake();
    });
}

// ---- The model menu's rows ------------------------------------------------------------------------------------

std::vector<MenuRow> ModelHub::menu_rows(const Settings& settings, const Palette& p) {
    using K = MenuRow::Kind;
    std::vector<MenuRow> rows;
    auto header = [&](std::string_view glyph, std::string title, std::string right) {
        MenuRow r;
        r.kind = K::Header;
        r.glyph = glyph;
        r.color = p.faint;
        r.title = std::move(title);
        r.detail = std::move(right);
        rows.push_back(std::move(r));
    };
    auto gap = [&](float points) {
        MenuRow r;
        r.kind = K::Gap;
        r.gap = points;
        rows.push_back(std::move(r));
    };
    // tab is the page of the models window that menu_click opens: 1 for local models, 2 for the
    // cloud, 3 for the outside tools. A negative value leaves the page as it was.
    auto action = [&](std::string_view glyph, std::string title, std::string detail, int tab) {
        MenuRow r;
        r.kind = K::Action;
        r.glyph = glyph;
        r.color = p.accent;
        r.title = std::move(title);
        r.detail = std::move(detail);
        r.tab = tab;
        rows.push_back(std::move(r));
    };
    auto model = [&](std::string_view glyph, Rgba color, std::string title, std::string detail, std::string key,
                     bool enabled) {
        MenuRow r;
        r.kind = K::Model;
        r.glyph = glyph;
        r.color = color;
        r.title = std::move(title);
        r.detail = std::move(detail);
        // Compared before key is moved into the row below; after the move it would be empty or
        // unspecified.
        r.selected = settings.model == key;
        r.enabled = enabled;
        r.key = std::move(key);
        rows.push_back(std::move(r));
    };

    // Must come before the slots are locked further down, because it locks them itself and
    // std::mutex can't be taken twice by one thread. Running it first also lets a tool's first
    // menu show the checking row.
    check_unchecked_channels();

    // On this computer.
    const auto local = installed;
    header(icons::hard_drive, "On this computer", "private · free");
    if (local.empty()) {
        action(icons::download, "Get a local model", "Runs offline; your drawings never leave this machine", 1);
    }
    for (const auto& m : local) {
        const auto fit = fit_of(m, settings);
        std::string detail = hub::gib(m.size_bytes) + " · ";
        // Without a report the row stays enabled; start_server waits for the figures and judges
        // again.
        if (!fit) detail += "checking memory…";
        else if (fit->verdict == models::FitVerdict::Fits) detail += "fits in memory";
        else if (fit->verdict == models::FitVerdict::Tight) detail += "tight on memory";
        else detail += "not enough memory";
        model(icons::cpu, rgb(0x10B981), m.label, detail, "local:" + m.id,
              !fit || fit->verdict != models::FitVerdict::NotEnough);
    }

    // Velkast.
    gap(4);
    header(icons::cloud, "Velkast", "uses your credits");
    if (!signin || cloud_models.empty()) {
        action(icons::log_in, "Sign in to Velkast", "Gemini, Claude, GPT and more on your account", 2);
    } else {
        // apply_cloud kept just models with vision, so the text about drawings holds for each row.
        // The context is cut to thousands: 200000 gives "200K".
        for (const auto& m : cloud_models)
            model(icons::cloud, p.accent, m.name, fmt::format("{}K context · sees drawings", m.context_window / 1000),
                  "cloud:" + m.id, true);
    }

    // The outside tools.
    for (channel::Channel c : {channel::Channel::Claude, channel::Channel::Codex}) {
        const auto& info = hub::tool_info(c);
        const std::string_view glyph = c == channel::Channel::Claude ? icons::sparkles : icons::bot;
        const Rgba tint = c == channel::Channel::Claude ? rgb(0xD97757) : rgb(0x10A37F);
        gap(4);
        header(icons::key_round, std::string(info.title), std::string(info.menu_note));
        auto& slot = *channels.at(c);
        // Held to the end of this pass of the loop: st and list point into the slot, and a
        // finishing check would replace what they point to.
        std::lock_guard lock(slot.mutex);
        auto checking_row = [&] {
            MenuRow r;
            r.kind = K::Checking;
            r.title = "Checking…";
            rows.push_back(std::move(r));
        };
        if (!slot.status) {
            if (slot.checking) checking_row();
            continue;
        }
        const auto& st = *slot.status;
        const auto* list =
            slot.models ? std::get_if<std::vector<channel::ChannelModel>>(&*slot.models) : nullptr;
        // The order of the cases matters: a list already fetched stays on show while a new check
        // runs, and the checking row is left for slots that have none.
        if (list && st.path && st.logged_in != channel::Tri::No) {
            const std::string account = st.account.value_or("");
            for (const auto& m : *list) {
                // Joins what there is without a stray dot: description and account give
                // "description · account", and if one is empty the other stands alone.
                std::string detail = m.description.empty() ? account
                                     : account.empty()     ? m.description
                                                           : m.description + " · " + account;
                model(glyph, tint, m.name, detail, std::string(info.key) + ":" + m.id, true);
            }
        } else if (!slot.models && slot.checking) {
            checking_row();
        } else if (!st.path) {
            action(glyph, fmt::format("Install {}", info.title), fmt::format("Then use {} here", info.menu_note), 3);
        } else if (st.logged_in == channel::Tri::No) {
            action(glyph, fmt::format("Sign in to {}", info.title), "Takes a minute — we'll show you how", 3);
        } else {
            // What remains is a tool that is installed, not known to be signed out, and without a
            // list.
            action(glyph, "Couldn't list models", "See details", 3);
        }
    }

    gap(6);
    rows.push_back(MenuRow{.kind = K::Separator});
    action(icons::settings, "Manage models…", "Downloads, memory check, sign-in, custom endpoints", -1);
    return rows;
}

void ModelHub::menu_click(const MenuRow& row, Settings& settings) {
    if (row.kind == MenuRow::Kind::Model) {
        // A disabled row swallows the click. Headers, gaps, separators and checking rows match
        // neither branch.
        if (row.enabled) use(row.key, settings);
    } else if (row.kind == MenuRow::Kind::Action) {
        show_models = true;
        if (row.tab >= 0) models_tab = row.tab;
    }
}

// ---- Texts ----------------------------------------------------------------------------------------------------

namespace hub {

cloud::CloudConfig cloud_cfg(const Settings& settings) {
    // A blank address, spaces included, counts as not set.
    if (utf8::trim_spaces(settings.cloud_url).empty()) return cloud::CloudConfig::from_environment();
    return cloud::CloudConfig::at(settings.cloud_url);
}

std::string hostname_from(std::optional<std::string> output) {
    if (!output) return "this computer";
    // Command output may hold any bytes, so it is made valid UTF-8 before trimming. "desk" with a
    // line break gives "desk"; output of nothing but spaces falls back like a missing one.
    std::string text = trimmed(models::lossy_utf8(*output));
    return text.empty() ? "this computer" : text;
}

std::string hostname() {
    auto exe = in_path("hostname");
    if (!exe) return hostname_from(std::nullopt);
    // Runs on a worker: the bound only ends a command that never ends (given up, the name would be another).
    auto out = models::process::capture(*exe, {}, 60s);
    return hostname_from(out ? std::optional(out->out) : std::nullopt);
}

// Divides by 2^30, while gb divides by 10^9: 8589934592 bytes give "8.0 GB" here and "8.6 GB"
// there. Figures to be compared have to go through the same one.
std::string gib(std::uint64_t bytes) { return fmt::format("{:.1f} GB", static_cast<double>(bytes) / 1073741824.0); }
std::string gb(std::uint64_t bytes) { return fmt::format("{:.1f} GB", static_cast<double>(bytes) / 1e9); }

// Cuts instead of rounding and drops the smaller units: 3725 gives "1h 2m", 90 gives "1m", 59
// gives "59s".
std::string time_left(std::uint64_t s) {
    if (s >= 3600) return fmt::format("{}h {}m", s / 3600, (s % 3600) / 60);
    if (s >= 60) return fmt::format("{}m", s / 60);
    return fmt::format("{}s", s);
}

std::string progress_text(const models::DownloadProgress& p) {
    // A total of 0 gives no text, as there is nothing to measure the progress against.
    if (p.total_bytes == 0) return {};
    std::string text = fmt::format("{:.1f} / {:.1f} GB", static_cast<double>(p.done_bytes) / 1e9,
                                   static_cast<double>(p.total_bytes) / 1e9);
    // Also guards the division below. With 2e9 of 6e9 bytes done at 50e6 per second, 4e9 are left,
    // 80 s, and the text ends in "50 MB/s · 1m left".
    if (p.bytes_per_sec > 0) {
        // The byte counts are compared first because an unsigned subtraction would wrap to a huge
        // value if more was done than the total says.
        const double left_bytes = p.total_bytes > p.done_bytes ? static_cast<double>(p.total_bytes - p.done_bytes) : 0;
        text += fmt::format(" · {:.0f} MB/s · {} left", p.bytes_per_sec / 1e6,
                            time_left(static_cast<std::uint64_t>(left_bytes / p.bytes_per_sec)));
    }
    return text;
}

// Divides by 1024, so 32768 gives "32K tokens"; the cloud rows in menu_rows divide by 1000.
std::string context_label(std::uint32_t tokens) { return fmt::format("{}K tokens", tokens / 1024); }

std::string credits_text(std::int64_t cents) {
    // Both parts carry the sign of cents, so it is printed once, from cents itself. For -5, whole
    // is 0 and would lose it; the result is "$-0.05". -1234 gives "$-12.34".
    const std::int64_t whole = cents / 100, part = cents % 100;
    return fmt::format("Credits: ${}{}.{:02}", cents < 0 ? "-" : "", whole < 0 ? -whole : whole, part < 0 ? -part : part);
}

std::string memory_text(const models::FitReport& r) {
    return fmt::format("Needs {} · this computer allows {} · {} free now", gib(r.total()), gib(r.allowed), gib(r.free));
}

std::string_view verdict_label(models::FitVerdict v) {
    switch (v) {
        case models::FitVerdict::Fits: return "Fits";
        case models::FitVerdict::Tight: return "Tight";
        // Leaves the switch for the return below, which also answers for a value outside the enum.
        case models::FitVerdict::NotEnough: break;
    }
    return "Not enough memory";
}

const ToolInfo& tool_info(channel::Channel c) {
    // Static, so the returned reference stays valid for callers that keep it. The first field is
    // also the prefix of the model keys that menu_rows builds, so changing it would orphan saved
    // choices.
    static const ToolInfo claude{"claude", "Claude Code", "Claude Pro, Max, Team or Enterprise",
                                 "curl -fsSL https://claude.ai/install.sh | bash", "claude auth login",
                                 "your Claude plan"};
    static const ToolInfo codex{"codex", "Codex", "ChatGPT Plus, Pro, Business or Enterprise",
                                "npm install -g @openai/codex", "codex login", "your ChatGPT plan"};
    return c == channel::Channel::Claude ? claude : codex;
}

}  // namespace hub

}  // namespace plenk
