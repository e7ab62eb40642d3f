// The system's light or dark preference, read from the desktop portal over D-Bus. The test runs itself again
// inside a private session bus (dbus-run-session) where it serves a small portal of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gio/gio.h>

#include "app/platform.hpp"
#include "child.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Portal registers its object with this description, and GDBus checks incoming calls against it: a
// Read whose arguments are not two strings is refused before on_call runs, and a reply has to be a
// single variant.
const char* const kPortalXml =
    "<node><interface name='org.freedesktop.portal.Settings'>"
    "<method name='Read'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='v' direction='out'/></method>"
    "<signal name='SettingChanged'><arg type='s'/><arg type='s'/><arg type='v'/></signal>"
    "</interface></node>";

// The settings part of the desktop portal, answering the colour scheme it is told.
class Portal {
public:
    // Returns only once the thread has registered the object and asked for the bus name, so a
    // SystemTheme built afterwards finds a portal to read from. The wait also keeps `ready`, a
    // local the thread holds by reference, alive until its last use.
    explicit Portal(guint32 scheme) : scheme_(scheme) {
        ctx_ = g_main_context_new();
        loop_ = g_main_loop_new(ctx_, FALSE);
        std::atomic<bool> ready{false};
        thread_ = std::thread([this, &ready] {
            // GDBus delivers method calls in the context that is the thread's default at
            // registration, so this has to come before the object is registered for on_call to run
            // in this thread's loop.
            g_main_context_push_thread_default(ctx_);
            conn_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kPortalXml, nullptr);
            static const GDBusInterfaceVTable vtable = {&Portal::on_call, nullptr, nullptr, {}};
            g_dbus_connection_register_object(conn_, "/org/freedesktop/portal/desktop", node->interfaces[0], &vtable,
                                              this, nullptr, nullptr);
            g_dbus_node_info_unref(node);
            // The name is requested after the object is registered, so whoever sees the name on
            // the bus also finds the object behind it.
            GVariant* r = g_dbus_connection_call_sync(
                conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.portal.Desktop", 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                nullptr, nullptr);
            if (r) g_variant_unref(r);
            // Set before the loop runs: a Read arriving in between waits in the context until the
            // loop takes it up.
            ready = true;
            g_main_loop_run(loop_);
            g_main_context_pop_thread_default(ctx_);
        });
        while (!ready) std::this_thread::sleep_for(5ms);
    }
    ~Portal() {
        // The quit is queued as a source in the loop's own context because the loop may not be
        // running yet. A direct g_main_loop_quit before g_main_loop_run would be lost, and the
        // join would wait forever.
        GSource* src = g_idle_source_new();
        g_source_set_callback(
            src, [](gpointer l) -> gboolean { g_main_loop_quit(static_cast<GMainLoop*>(l)); return G_SOURCE_REMOVE; },
            loop_, nullptr);
        g_source_attach(src, ctx_);
        g_source_unref(src);
        thread_.join();
        g_object_unref(conn_);
        g_main_loop_unref(loop_);
        g_main_context_unref(ctx_);
    }

    void announce(const char* ns, const char* key, guint32 scheme) {
        // Stored before the signal goes out, so a Read made in answer to the signal gets the new
        // value. It is stored whatever `ns` and `key` are.
        scheme_ = scheme;
        emit(ns, key, g_variant_new_uint32(scheme));
    }
    // A value that is no colour scheme at all: no look can be read from it.
    void announce_unreadable(const char* ns, const char* key) { emit(ns, key, g_variant_new_string("dark")); }

private:
    // Takes over the floating `value`, which g_variant_new packs into the signal's tuple, so
    // callers don't release it. The flush sends the signal before this returns.
    void emit(const char* ns, const char* key, GVariant* value) {
        g_dbus_connection_emit_signal(conn_, nullptr, "/org/freedesktop/portal/desktop",
                                      "org.freedesktop.portal.Settings", "SettingChanged",
                                      g_variant_new("(ssv)", ns, key, value), nullptr);
        g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
    }

    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant*, GDBusMethodInvocation* inv, gpointer self) {
        auto* p = static_cast<Portal*>(self);
        if (g_strcmp0(method, "Read") != 0) return;
        // Older portals wrap the value twice, as this one does.
        g_dbus_method_invocation_return_value(
            inv, g_variant_new("(v)", g_variant_new_variant(g_variant_new_uint32(p->scheme_.load()))));
    }

    // Written by announce on the test's thread and read by on_call on the portal's thread.
    std::atomic<guint32> scheme_;
    GMainContext* ctx_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* conn_ = nullptr;
    std::thread thread_;
};

template <class F>
bool eventually(F f) {
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
        if (f()) return true;
        std::this_thread::sleep_for(10ms);
    }
    // One last look after the deadline, in case the condition came true during the final sleep.
    return f();
}

void portal_session_body() {
    Portal portal(1);
    // The look as each change found it.
    std::mutex m;
    std::vector<std::optional<bool>> seen;
    // Null until the constructor of `theme` has returned, so a callback during construction
    // doesn't touch a half-built object. It would record true instead, which the exact comparison
    // of the list below rejects.
    std::atomic<const plenk::platform::SystemTheme*> watched = nullptr;
    plenk::platform::SystemTheme theme([&] {
        std::lock_guard lock(m);
        const auto* t = watched.load();
        seen.push_back(t != nullptr ? t->prefers_dark() : std::optional<bool>(true));
    });
    watched = &theme;
    auto changes = [&] {
        std::lock_guard lock(m);
        return seen;
    };
    EXPECT_EQ(theme.prefers_dark(), std::optional<bool>(true));

    portal.announce("org.freedesktop.appearance", "color-scheme", 2);
    EXPECT_TRUE(eventually([&] { return changes().size() == 1; }));
    EXPECT_EQ(theme.prefers_dark(), std::optional<bool>(false));

    // Other settings are not the colour scheme. They are announced before a colour scheme no look can be read from,
    // which is taken in after them (the bus keeps one sender's signals in order): by then they changed nothing.
    portal.announce("org.gnome.desktop.interface", "color-scheme", 1);
    portal.announce("org.freedesktop.appearance", "accent-color", 1);
    portal.announce_unreadable("org.freedesktop.appearance", "color-scheme");
    // At least two, not exactly two: a change wrongly recorded for the other settings, such as
    // {false, true, nullopt}, ends the wait at once and shows up in the comparison.
    EXPECT_TRUE(eventually([&] { return changes().size() >= 2 && !changes().back().has_value(); }));
    EXPECT_EQ(changes(), (std::vector<std::optional<bool>>{false, std::nullopt}));

    // A readable value after an unreadable one brings the answer back: nullopt becomes true.
    portal.announce("org.freedesktop.appearance", "color-scheme", 1);
    EXPECT_TRUE(eventually([&] { return theme.prefers_dark() == std::optional<bool>(true); }));
}

bool has(const char* path) { return fs::exists(path); }

TEST(SystemTheme, FollowsThePortalsColourScheme) {
    // Set only for the inner run, which serves the portal and does the checks; without it the test
    // would start itself again endlessly.
    if (std::getenv("PLENK_TEST_IN_PORTAL_SESSION")) {
        portal_session_body();
        return;
    }
    if (!has("/usr/bin/dbus-run-session")) GTEST_SKIP() << "dbus-run-session is not installed";
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    plenk::test::ChildSpec spec;
    spec.argv = {"/usr/bin/dbus-run-session", "--", self, "--gtest_filter=SystemTheme.FollowsThePortalsColourScheme"};
    spec.env = {{"PLENK_TEST_IN_PORTAL_SESSION", "1"}, {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}};
    spec.pipe_stdin = false;
    plenk::test::Child child(spec);
    const std::string out = child.read_stdout();
    const std::string err = child.read_stderr();
    EXPECT_EQ(child.wait(60s), 0) << out << err;
    // The exit code alone is not enough: a filter that matches no test, for instance after a
    // rename, can also end with 0.
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out << err;
}

TEST(SystemTheme, WithoutASessionBusThereIsNoAnswer) {
    plenk::test::TempDir tmp;
    const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // Copied because setenv may invalidate the text `old` points to; afterwards `old` only tells
    // whether the variable was set.
    const std::string saved = old ? old : "";
    // A socket path inside the fresh temporary directory where nothing listens, so connecting to
    // the session bus fails.
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (tmp.path() / "none").string()).c_str(), 1);
    plenk::platform::SystemTheme theme;
    EXPECT_FALSE(theme.prefers_dark().has_value());
    if (old) setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
    else unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
