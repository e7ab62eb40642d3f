// Linux implementation of the platform layer: XDG folders, the Secret Service through libsecret, zenity for
// the native dialogs, xdg-open as the system launcher, and the desktop portal's colour scheme over D-Bus.
#include "app/platform.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <condition_variable>
#include <thread>
#include <atomic>
#include <chrono>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/child_process.hpp"
#include "core/user_dirs.hpp"

#include <gio/gio.h>
#include <libsecret/secret.h>


namespace plenk::platform {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

// A desktop helper (zenity, xdg-open) found in the folders of PATH, empty and relative entries left out, with the
// environment it needs: what every child gets, the display and the session bus, nothing of ours.
struct Helper {
    std::string path;
    std::vector<std::string> env;
    std::vector<char*> envp;

    static std::optional<Helper> find(std::string_view program) {
        auto path = child::find_program(program);
        if (!path) return std::nullopt;
        Helper h;
        h.path = path->string();
        h.env = child::environment(child::kDesktop);
        for (auto& e : h.env) h.envp.push_back(e.data());
        h.envp.push_back(nullptr);
        return h;
    }
};

// Runs a program found on PATH with the given arguments; returns its exit status and standard output.
// The native dialogs open now, each a child that a thread of ours waits on, so that a termination signal can close
// them: the window goes on to end as it does for any such signal, however long its user would have taken to answer.
// Once a signal came, a dialog that opens later is closed at once.
struct OpenDialogs {
    std::mutex m;
    std::vector<pid_t> open;
    bool ending = false;

    static OpenDialogs& get() {
        static OpenDialogs d;
        return d;
    }
    // Closes every dialog open now and every later one. Its answer is given up, so it is ended outright.
    void end() {
        std::lock_guard lk(m);
        ending = true;
        for (const pid_t pid : open) ::kill(pid, SIGKILL);
    }
    void opened(pid_t pid) {
        std::lock_guard lk(m);
        open.push_back(pid);
        if (ending) ::kill(pid, SIGKILL);
    }
    // Before the child is waited for: until then its process id cannot be another's.
    void closed(pid_t pid) {
        std::lock_guard lk(m);
        std::erase(open, pid);
    }
};

// Runs a native dialog: standard input is /dev/null; standard error is passed through.
struct RunResult {
    int status = -1;
    std::string out;
};

std::optional<RunResult> run_capture(const std::vector<std::string>& argv) {
    auto helper = Helper::find(argv.at(0));
    if (!helper) return std::nullopt;
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, helper->path.c_str(), &fa, nullptr, args.data(), helper->envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(pipefd[1]);
    if (rc != 0) {
        close(pipefd[0]);
        return std::nullopt;
    }
    OpenDialogs::get().opened(pid);
    RunResult r;
    char buf[4096];
    for (;;) {
        ssize_t n = read(pipefd[0], buf, sizeof buf);
        if (n > 0) {
            r.out.append(buf, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    close(pipefd[0]);
    OpenDialogs::get().closed(pid);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string zenity_filter(const FileFilter& f) {
    std::string s = f.name + " |";
    for (const auto& e : f.extensions) {
        s += " *." + e;
        // zenity's patterns are case-sensitive; offer the upper-case spelling too.
        std::string upper = e;
        for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (upper != e) s += " *." + upper;
    }
    return s;
}

std::optional<std::string> session_bus_address() {
    if (auto a = env("DBUS_SESSION_BUS_ADDRESS")) return a;
    if (auto run = env("XDG_RUNTIME_DIR")) {
        struct stat st {};
        auto sock = fs::path(*run) / "bus";
        if (stat(sock.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + sock.string();
    }
    return std::nullopt;
}

// Runs `call` on a short-lived thread and waits at most `limit` for it; on time-out the call is cancelled
// through `cancel` and an error is returned (the thread finishes on its own).
template <class T>
std::expected<T, std::string> bounded(std::chrono::milliseconds limit, std::function<std::expected<T, std::string>(GCancellable*)> call) {
    struct State {
        std::mutex m;
        std::condition_variable cv;
        std::optional<std::expected<T, std::string>> result;
        GCancellable* cancel = g_cancellable_new();
        ~State() { g_object_unref(cancel); }
    };
    auto st = std::make_shared<State>();
    std::thread([st, call = std::move(call)] {
        auto r = call(st->cancel);
        std::lock_guard lk(st->m);
        st->result = std::move(r);
        st->cv.notify_all();
    }).detach();
    std::unique_lock lk(st->m);
    if (!st->cv.wait_for(lk, limit, [&] { return st->result.has_value(); })) {
        g_cancellable_cancel(st->cancel);
        return std::unexpected(std::string("the secret store did not answer"));
    }
    return std::move(*st->result);
}

const SecretSchema* schema() {
    static const SecretSchema s = {"org.quorbel.Password",
                                   SECRET_SCHEMA_DONT_MATCH_NAME,
                                   {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                   0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

std::string take_error(GError* err) {
    std::string msg = err && err->message ? err->message : "unknown error";
    if (err) g_error_free(err);
    return msg;
}

class LibsecretStore final : public SecretStore {
public:
    explicit LibsecretStore(std::string service) : service_(std::move(service)) {}

    std::expected<std::optional<std::string>, std::string> get(const std::string& account) override {
        if (!session_bus_available()) return std::unexpected(std::string("no session bus"));
        using R = std::optional<std::string>;
        return bounded<R>(kLimit, [service = service_, account](GCancellable* c) -> std::expected<R, std::string> {
            GError* err = nullptr;
            gchar* pw = secret_password_lookup_sync(schema(), c, &err, "service", service.c_str(), "account",
                                                    account.c_str(), nullptr);
            if (err) return std::unexpected(take_error(err));
            if (!pw) return R{};
            std::string v = pw;
            secret_password_free(pw);
            return R{std::move(v)};
        });
    }

    std::expected<void, std::string> set(const std::string& account, const std::string& secret) override {
        if (!session_bus_available()) return std::unexpected(std::string("no session bus"));
        auto r = bounded<bool>(kLimit, [service = service_, account, secret](GCancellable* c) -> std::expected<bool, std::string> {
            GError* err = nullptr;
            std::string label = "Quorbel: " + account;
            gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                     secret.c_str(), c, &err, "service", service.c_str(),
                                                     "account", account.c_str(), nullptr);
            if (err) return std::unexpected(take_error(err));
            if (!ok) return std::unexpected(std::string("the secret store refused the password"));
            return true;
        });
        if (!r) return std::unexpected(r.error());
        return {};
    }

    std::expected<void, std::string> remove(const std::string& account) override {
        if (!session_bus_available()) return std::unexpected(std::string("no session bus"));
        auto r = bounded<bool>(kLimit, [service = service_, account](GCancellable* c) -> std::expected<bool, std::string> {
            GError* err = nullptr;
            secret_password_clear_sync(schema(), c, &err, "service", service.c_str(), "account", account.c_str(),
                                       nullptr);
            if (err) return std::unexpected(take_error(err));
            return true;
        });
        if (!r) return std::unexpected(r.error());
        return {};
    }

private:
    static constexpr std::chrono::milliseconds kLimit{5000};
    std::string service_;
};

}  // namespace

std::optional<fs::path> data_dir() { return user_dirs::data_home(); }

fs::path temp_dir() {
    std::error_code ec;
    auto p = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : p;
}

std::string command_key_label() { return "Ctrl+"; }

bool session_bus_available() { return session_bus_address().has_value(); }

std::unique_ptr<SecretStore> system_secret_store(std::string service) {
    return std::make_unique<LibsecretStore>(std::move(service));
}

std::vector<fs::path> open_files_dialog(const std::string& title, const FileFilter& filter, bool multiple) {
    std::vector<std::string> argv = {"zenity", "--file-selection", "--title=" + title,
                                     "--file-filter=" + zenity_filter(filter), "--file-filter=All files | *"};
    if (multiple) {
        argv.push_back("--multiple");
        argv.push_back("--separator=\n");
    }
    auto r = run_capture(argv);
    std::vector<fs::path> out;
    if (!r || r->status != 0) return out;
    for (auto& l : split_lines(r->out)) out.emplace_back(l);
    return out;
}

std::optional<fs::path> save_file_dialog(const std::string& title, const std::string& default_name,
                                         const FileFilter& filter) {
    auto r = run_capture({"zenity", "--file-selection", "--save", "--confirm-overwrite", "--title=" + title,
                          "--filename=" + default_name, "--file-filter=" + zenity_filter(filter)});
    if (!r || r->status != 0) return std::nullopt;
    auto lines = split_lines(r->out);
    if (lines.empty()) return std::nullopt;
    return fs::path(lines.front());
}

std::optional<fs::path> folder_dialog(const std::string& title) {
    auto r = run_capture({"zenity", "--file-selection", "--directory", "--title=" + title});
    if (!r || r->status != 0) return std::nullopt;
    auto lines = split_lines(r->out);
    if (lines.empty()) return std::nullopt;
    return fs::path(lines.front());
}

std::optional<fs::path> downloads_dir() {
    if (auto d = env("XDG_DOWNLOAD_DIR"); d && fs::path(*d).is_absolute()) return fs::path(*d);
    auto home = env("HOME");
    if (!home) return std::nullopt;
    std::error_code ec;
    fs::path d = fs::path(*home) / "Downloads";
    if (fs::is_directory(d, ec)) return d;
    return std::nullopt;
}

// There is no installer signature service here: releases are offered through their web page.
std::optional<std::string> installer_key() { return std::nullopt; }

std::expected<void, std::string> verify_installer(const fs::path&) {
    return std::unexpected(std::string("the installer's signature could not be verified: this system has no "
                                       "installer signature check"));
}

std::expected<void, std::string> open_with_system(const std::string& target) {
    // The launcher runs in a session of its own with nothing of our terminal. It may stay running for as long
    // as the program it started (some desktops start the mail program in the foreground): once it has run
    // for kLauncherWait it counts as having accepted the target, and a thread of its own reaps it later.
    auto helper = Helper::find("xdg-open");
    if (!helper) return std::unexpected(std::string("could not start xdg-open: it was not found"));
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    char* argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(target.c_str()), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, helper->path.c_str(), &fa, &attr, argv, helper->envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return std::unexpected(std::string("could not start xdg-open: ") + std::strerror(rc));

    struct Exit {
        std::mutex m;
        std::condition_variable cv;
        std::optional<int> status;
    };
    auto ended = std::make_shared<Exit>();
    std::thread([pid, ended] {
        int st = 0;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        std::lock_guard lk(ended->m);
        ended->status = st;
        ended->cv.notify_all();
    }).detach();
    std::unique_lock lk(ended->m);
    if (!ended->cv.wait_for(lk, kLauncherWait, [&] { return ended->status.has_value(); })) return {};
    const int st = *ended->status;
    if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return {};
    if (WIFEXITED(st)) {
        return std::unexpected("xdg-open could not open it (exit status " + std::to_string(WEXITSTATUS(st)) + ")");
    }
    return std::unexpected(std::string("xdg-open ended abnormally"));
}

// ---- system theme -------------------------------------------------------------------------------------------

struct SystemTheme::Impl {
    std::function<void()> on_change;
    std::atomic<int> value{-1};  // -1 none, 0 light, 1 dark
    GDBusConnection* conn = nullptr;
    GMainContext* ctx = nullptr;
    GMainLoop* loop = nullptr;
    guint sub = 0;
    std::thread thread;

    static int from_scheme(GVariant* v) {
        // The portal wraps the value in one or two variants depending on its version.
        GVariant* cur = g_variant_ref(v);
        while (g_variant_is_of_type(cur, G_VARIANT_TYPE_VARIANT)) {
            GVariant* inner = g_variant_get_variant(cur);
            g_variant_unref(cur);
            cur = inner;
        }
        int out = -1;
        if (g_variant_is_of_type(cur, G_VARIANT_TYPE_UINT32)) {
            // 1 prefers dark; 0 (no preference) and 2 (prefers light) give the light look.
            out = g_variant_get_uint32(cur) == 1 ? 1 : 0;
        }
        g_variant_unref(cur);
        return out;
    }

    void read_once() {
        GError* err = nullptr;
        GVariant* r = g_dbus_connection_call_sync(
            conn, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
            "org.freedesktop.portal.Settings", "Read",
            g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NONE, 1500, nullptr, &err);
        if (!r) {
            if (err) g_error_free(err);
            return;
        }
        GVariant* v = nullptr;
        g_variant_get(r, "(v)", &v);
        value = from_scheme(v);
        g_variant_unref(v);
        g_variant_unref(r);
    }

    static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* params, gpointer user) {
        auto* self = static_cast<Impl*>(user);
        const gchar* ns = nullptr;
        const gchar* key = nullptr;
        GVariant* v = nullptr;
        if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ssv)"))) return;
        g_variant_get(params, "(&s&sv)", &ns, &key, &v);
        if (g_strcmp0(ns, "org.freedesktop.appearance") == 0 && g_strcmp0(key, "color-scheme") == 0) {
            int nv = from_scheme(v);
            if (nv != self->value.exchange(nv) && self->on_change) self->on_change();
        }
        g_variant_unref(v);
    }
};

SystemTheme::SystemTheme(std::function<void()> on_change) : impl_(std::make_unique<Impl>()) {
    impl_->on_change = std::move(on_change);
    auto address = session_bus_address();
    if (!address) return;
    GError* err = nullptr;
    impl_->conn = g_dbus_connection_new_for_address_sync(
        address->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!impl_->conn) {
        if (err) g_error_free(err);
        return;
    }
    // Subscribe before the first read, so that no change between the two is missed; the signal is delivered
    // in the watcher's own context, which its thread runs.
    impl_->ctx = g_main_context_new();
    impl_->loop = g_main_loop_new(impl_->ctx, FALSE);
    g_main_context_push_thread_default(impl_->ctx);
    impl_->sub = g_dbus_connection_signal_subscribe(
        impl_->conn, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Settings", "SettingChanged",
        "/org/freedesktop/portal/desktop", "org.freedesktop.appearance", G_DBUS_SIGNAL_FLAGS_NONE, &Impl::on_signal,
        impl_.get(), nullptr);
    g_main_context_pop_thread_default(impl_->ctx);
    impl_->read_once();
    Impl* im = impl_.get();
    impl_->thread = std::thread([im] {
        g_main_context_push_thread_default(im->ctx);
        g_main_loop_run(im->loop);
        g_main_context_pop_thread_default(im->ctx);
    });
}

SystemTheme::~SystemTheme() {
    if (impl_->loop) {
        // Quit from inside the loop's own context so that a quit before the loop started is not lost.
        GSource* src = g_idle_source_new();
        g_source_set_callback(
            src, [](gpointer l) -> gboolean { g_main_loop_quit(static_cast<GMainLoop*>(l)); return G_SOURCE_REMOVE; },
            impl_->loop, nullptr);
        g_source_attach(src, impl_->ctx);
        g_source_unref(src);
        impl_->thread.join();
        g_dbus_connection_signal_unsubscribe(impl_->conn, impl_->sub);
        g_main_loop_unref(impl_->loop);
        g_main_context_unref(impl_->ctx);
    }
    if (impl_->conn) {
        g_dbus_connection_close_sync(impl_->conn, nullptr, nullptr);
        g_object_unref(impl_->conn);
    }
}

std::optional<bool> SystemTheme::prefers_dark() const {
    int v = impl_->value.load();
    if (v < 0) return std::nullopt;
    return v == 1;
}

// ---- termination --------------------------------------------------------------------------------------------

void on_terminate(std::function<void()> handler) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set, handler = std::move(handler)] {
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) != 0) continue;
            // A native dialog the window waits on would keep it from ending: it is closed, as if cancelled.
            OpenDialogs::get().end();
            if (handler) handler();
        }
    }).detach();
}

}  // namespace plenk::platform
