#include "core/platform_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__APPLE__)
#include <sys/stdio.h>
#endif

namespace plenk::platform_files {

namespace {

// The errors by which a system or a file system says it can't do what a rename was asked (EINVAL: a flag it does
// not know; both names lie in one folder, so no other cause of EINVAL applies).
bool unsupported(int err) { return err == EINVAL || err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP; }

int linked_then_removed(int dir, const char* from, const char* to) {
    if (::linkat(dir, from, dir, to, 0) != 0) {
        const int err = errno;
        // No hard links here (EPERM on file systems without them).
        return err == EPERM || unsupported(err) ? ENOTSUP : err;
    }
    // In place; the first name goes (its file has the one it was to have either way).
    (void)::unlinkat(dir, from, 0);
    return 0;
}

}  // namespace

#if defined(__linux__)

int exchange_names(int dir, const char* a, const char* b) {
    if (::renameat2(dir, a, dir, b, RENAME_EXCHANGE) == 0) return 0;
    const int err = errno;
    return unsupported(err) ? ENOTSUP : err;
}

int rename_unless_taken(int dir, const char* from, const char* to) {
    if (::renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0) return 0;
    const int err = errno;
    if (!unsupported(err)) return err;
    return linked_then_removed(dir, from, to);
}

unsigned new_file_group(const struct stat& folder) {
    return static_cast<unsigned>((folder.st_mode & S_ISGID) != 0 ? folder.st_gid : ::getegid());
}

std::optional<unsigned> creation_mask() {
    // "Umask:\t0022" in the process's status (Linux 4.7 on).
    FILE* status = std::fopen("/proc/self/status", "re");
    if (status == nullptr) return std::nullopt;
    std::optional<unsigned> mask;
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, "Umask:", 6) != 0) continue;
        char* end = nullptr;
        const unsigned long value = std::strtoul(line + 6, &end, 8);
        if (end != line + 6 && value <= 0777) mask = static_cast<unsigned>(value);
        break;
    }
    std::fclose(status);
    return mask;
}

#elif defined(__APPLE__)

int exchange_names(int dir, const char* a, const char* b) {
    if (::renameatx_np(dir, a, dir, b, RENAME_SWAP) == 0) return 0;
    const int err = errno;
    return unsupported(err) ? ENOTSUP : err;
}

int rename_unless_taken(int dir, const char* from, const char* to) {
    if (::renameatx_np(dir, from, dir, to, RENAME_EXCL) == 0) return 0;
    const int err = errno;
    if (!unsupported(err)) return err;
    return linked_then_removed(dir, from, to);
}

unsigned new_file_group(const struct stat& folder) { return static_cast<unsigned>(folder.st_gid); }

// macOS can't tell the mask without setting it.
std::optional<unsigned> creation_mask() { return std::nullopt; }

#else

int exchange_names(int, const char*, const char*) { return ENOTSUP; }

int rename_unless_taken(int dir, const char* from, const char* to) { return linked_then_removed(dir, from, to); }

unsigned new_file_group(const struct stat& folder) {
    return static_cast<unsigned>((folder.st_mode & S_ISGID) != 0 ? folder.st_gid : ::getegid());
}

std::optional<unsigned> creation_mask() { return std::nullopt; }

#endif

}  // namespace plenk::platform_files
