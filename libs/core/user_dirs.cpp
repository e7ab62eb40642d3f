#include "core/user_dirs.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "core/safe_file.hpp"

namespace plenk::user_dirs {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absolute_env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0' || *v != '/') return std::nullopt;
    return fs::path(v);
}

// The home folder of this user in the system's user database.
std::optional<fs::path> database_home() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return std::nullopt;
    if (found->pw_dir == nullptr || found->pw_dir[0] != '/') return std::nullopt;
    struct stat st {};
    if (::stat(found->pw_dir, &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return fs::path(found->pw_dir);
}

}  // namespace

std::optional<fs::path> data_home() {
    if (auto x = absolute_env("XDG_DATA_HOME")) return x;
    if (auto home = absolute_env("HOME")) return *home / ".local" / "share";
    if (auto home = database_home()) return *home / ".local" / "share";
    return std::nullopt;
}

std::expected<fs::path, std::string> data_folder() {
    if (auto base = data_home()) {
        const fs::path dir = *base / "Quorbel";
        // Made private, or narrowed when it is ours; one that can't be (another user's) is still the user's own
        // choice of data directory, and failures show where its files are written.
        (void)safe_file::private_folder(dir);
        return dir;
    }
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec || !tmp.is_absolute()) tmp = "/tmp";
    const fs::path dir = tmp / fmt::format("Quorbel-{}", ::geteuid());
    const auto refused = [&dir](std::string_view why) {
        return std::unexpected(fmt::format("there is no home folder (HOME is not set), and {} {}", dir.string(), why));
    };
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return refused("cannot be made");
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return refused("cannot be made");
    if (!S_ISDIR(st.st_mode)) return refused("is not a folder");
    if (st.st_uid != ::geteuid()) return refused("belongs to another user");
    if (auto made = safe_file::private_folder(dir); !made) return refused("cannot be made private");
    return dir;
}

fs::path unusable_folder() { return "/dev/null/Quorbel"; }

}  // namespace plenk::user_dirs
