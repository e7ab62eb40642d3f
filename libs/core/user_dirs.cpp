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

namespace {

// A folder on the way to the data folder that lets someone else put a folder of theirs in its place: one that
// another user (not the system's) owns, or that everyone may write without the sticky bit. None when there is none.
std::optional<std::string> replaceable(const fs::path& dir) {
    // The folders as the system reaches them (links followed); those not there yet are made by this user.
    std::error_code ec;
    const fs::path real = fs::weakly_canonical(fs::absolute(dir, ec), ec);
    if (ec) return std::nullopt;  // can't be reached: using it fails on its own
    for (fs::path at = real.parent_path();; at = at.parent_path()) {
        struct stat st {};
        if (::stat(at.c_str(), &st) == 0) {
            if (st.st_uid != ::geteuid() && st.st_uid != 0)
                return fmt::format("{} belongs to another user ({}), who could put a folder of theirs in its place",
                                   at.string(), safe_file::user_name(st.st_uid));
            if ((st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0)
                return fmt::format("everyone may write {}, so anyone could put a folder of theirs in its place",
                                   at.string());
        }
        if (at == at.parent_path()) break;
    }
    return std::nullopt;
}

}  // namespace

std::expected<fs::path, std::string> data_folder() {
    if (auto base = data_home()) {
        const fs::path dir = *base / "Quorbel";
        // Only a folder of this user's own, made private, in folders nobody else can change: whoever could put
        // their folder (or links) there would be read and redirected, and their settings taken in. Nothing is
        // made where it would not be used.
        if (auto way = safe_file::check_links(dir); !way)
            return std::unexpected(fmt::format("the data folder cannot be used: {}", way.error().text));
        if (auto why = replaceable(dir))
            return std::unexpected(fmt::format("refusing to use the data folder {}: {}", dir.string(), *why));
        // Made private, or narrowed when it is ours; one that can't be made at all (a file in the way, read-only
        // media) is still the user's own choice of data directory, and failures show where its files are written.
        (void)safe_file::private_folder(dir);
        struct stat st {};
        if (::stat(dir.c_str(), &st) == 0 && st.st_uid != ::geteuid())
            return std::unexpected(fmt::format("refusing to use the data folder {}: it belongs to another user ({})",
                                               dir.string(), safe_file::user_name(st.st_uid)));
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
    if (auto why = replaceable(dir))
        return std::unexpected(fmt::format("refusing to use the data folder {}: {}", dir.string(), *why));
    return dir;
}

fs::path unusable_folder() { return "/dev/null/Quorbel"; }

}  // namespace plenk::user_dirs
