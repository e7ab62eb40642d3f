// The desktop program's view of the operating system: data folders, the secret store, native file dialogs,
// the system launcher, the system's light or dark preference and the termination signal. Everything that
// differs between platforms sits behind these declarations; platform_linux.cpp is the Linux implementation.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plenk::platform {

// The user's data directory (XDG_DATA_HOME, else ~/.local/share of HOME or of the user database's home folder), or
// none when there is no home folder.
std::optional<std::filesystem::path> data_dir();

// The system's temporary directory.
std::filesystem::path temp_dir();

// The label of the command key in menus and hints: "Ctrl+" here, "⌘" on macOS.
std::string command_key_label();

// Generic passwords kept by the system (the Secret Service here, the keychain on macOS), one per account
// under one service name. Errors are texts; an account with nothing stored reads as an empty optional.
class SecretStore {
public:
    virtual ~SecretStore() = default;
    virtual std::expected<std::optional<std::string>, std::string> get(const std::string& account) = 0;
    virtual std::expected<void, std::string> set(const std::string& account, const std::string& secret) = 0;
    virtual std::expected<void, std::string> remove(const std::string& account) = 0;
};

// The system's secret store for `service`. Calls give up with an error when no session bus or no Secret
// Service answers within a few seconds, so a missing keyring never blocks the program for long.
std::unique_ptr<SecretStore> system_secret_store(std::string service);

// Whether a session message bus can be reached without starting one.
bool session_bus_available();

struct FileFilter {
    std::string name;                     // "PDF drawings"
    std::vector<std::string> extensions;  // without dot: {"pdf"}
};

// Native dialogs; they block until the user answers. Cancelling gives an empty result.
std::vector<std::filesystem::path> open_files_dialog(const std::string& title, const FileFilter& filter,
                                                     bool multiple);
std::optional<std::filesystem::path> save_file_dialog(const std::string& title, const std::string& default_name,
                                                      const FileFilter& filter);
std::optional<std::filesystem::path> folder_dialog(const std::string& title);

// The user's Downloads folder, or none when there is none.
std::optional<std::filesystem::path> downloads_dir();

// The key of this platform's installer in a release's list of downloads ("macos-arm64"), or none where the
// program offers no installer of its own (a release is then offered through its web page).
std::optional<std::string> installer_key();

// Checks the code signature of a downloaded installer before it is opened; an error says why it cannot be
// trusted.
std::expected<void, std::string> verify_installer(const std::filesystem::path& installer);

// Hands a URL, mailto link or file to the system launcher. A launcher that ends with a failure within
// `kLauncherWait` (no program for the link, a missing file) gives its error; one still running by then has
// accepted the target and is not waited for any longer.
inline constexpr std::chrono::milliseconds kLauncherWait{2000};
std::expected<void, std::string> open_with_system(const std::string& target);

// Follows the system's light or dark preference. `prefers_dark` is cheap (it reads a cached value); the
// value is refreshed on a thread of the watcher's own whenever the system announces a change, and `on_change`
// runs on that thread so that the caller can wake its window. Without an answer from the system it is none.
class SystemTheme {
public:
    explicit SystemTheme(std::function<void()> on_change = {});
    ~SystemTheme();
    SystemTheme(const SystemTheme&) = delete;
    SystemTheme& operator=(const SystemTheme&) = delete;

    std::optional<bool> prefers_dark() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Blocks SIGTERM and SIGINT in the calling thread (call it before any other thread starts, so that they
// inherit the mask) and runs `handler` on a thread of its own each time one of them arrives. From the first one on,
// a native dialog (open, save, folder) open then or later is closed at once, as if cancelled, so that nothing waits
// on its answer.
void on_terminate(std::function<void()> handler);

}  // namespace plenk::platform
