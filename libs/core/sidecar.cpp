#include "core/sidecar.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/file_batch.hpp"
#include "core/io_error.hpp"
#include "core/time.hpp"

namespace plenk {

SidecarError SidecarError::from_io(std::error_code ec) { return from_io(ec, io_error_text(ec)); }

SidecarError SidecarError::from_io(std::error_code ec, std::string message) {
  SidecarError e;
  e.kind = Io;
  e.io = ec;
  e.io_message = std::move(message);
  return e;
}

SidecarError SidecarError::from_json(json_io::Error err) {
  SidecarError e;
  e.kind = Json;
  e.json = std::move(err);
  return e;
}

std::string SidecarError::text() const {
  if (kind == Io) return "io: " + io_message;
  return "bad takeoff file: " + json.text();
}

namespace sidecar {

namespace fs = std::filesystem;

namespace {

std::unexpected<SidecarError> os_error(int err) {
  return std::unexpected(SidecarError::from_io(std::error_code(err, std::system_category())));
}

// Closes a descriptor when it goes out of scope (which also releases its lock).
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Opens the temporary file and takes its exclusive lock. Another save may have renamed the file we opened
// over its target while we waited for the lock; then the path is opened again, so that the file we write is
// always the one the path names.
std::expected<void, SidecarError> open_locked(const fs::path& tmp, Fd& fd) {
  for (;;) {
    const int raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (raw < 0) return os_error(errno);
    fd.reset(raw);
    while (::flock(raw, LOCK_EX) != 0)
      if (errno != EINTR) return os_error(errno);
    struct stat held{};
    struct stat named{};
    if (::fstat(raw, &held) != 0) return os_error(errno);
    if (::stat(tmp.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) return {};
  }
}

std::expected<void, SidecarError> write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0)
      return std::unexpected(SidecarError::from_io(std::make_error_code(std::errc::io_error),
                                                   "failed to write whole buffer"));
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

fs::path sidecar_path(const fs::path& pdf) {
  fs::path p = pdf;
  // "a/plan.pdf/" names plan.pdf too.
  while (p.has_relative_path() && !p.has_filename()) p = p.parent_path();
  const fs::path name = p.filename();
  if (name.empty() || name == "..") return p / ".plenk.json";
  p.replace_filename(name.native() + ".plenk.json");
  return p;
}

fs::path temp_path(const fs::path& target) {
  fs::path p = target;
  p.replace_extension("json.tmp");
  return p;
}

std::expected<TakeoffData, SidecarError> load(const fs::path& pdf) { return load_from(sidecar_path(pdf)); }

std::expected<TakeoffData, SidecarError> load_from(const fs::path& file) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return TakeoffData{};
    return os_error(errno);
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  std::string bytes;
  bytes.reserve(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0);
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  auto data = json_io::read<TakeoffData>(bytes);
  if (!data) return std::unexpected(SidecarError::from_json(std::move(data.error())));
  return std::move(*data);
}

std::expected<void, SidecarError> save(const fs::path& pdf, const TakeoffData& data) {
  return save_to(sidecar_path(pdf), data);
}

namespace {

// The takeoff's text written to the temporary sibling of `path`, which `fd` holds open and locked.
std::expected<void, SidecarError> write_temp(const fs::path& path, const TakeoffData& data, Fd& fd) {
  const std::string stamp = time::iso_from_ms(model::now_ms());
  auto text = json_io::write_takeoff(data, stamp);
  if (!text) return std::unexpected(SidecarError::from_json(std::move(text.error())));
  if (auto r = open_locked(temp_path(path), fd); !r) return r;
  if (::ftruncate(fd.get(), 0) != 0) return os_error(errno);
  return write_all(fd.get(), *text);
}

}  // namespace

std::expected<void, SidecarError> save_into(FileBatch& batch, const fs::path& path, const TakeoffData& data) {
  Fd fd;
  if (auto r = write_temp(path, data, fd); !r) return r;
  if (auto r = batch.add(fd.release(), temp_path(path), path); !r)
    return std::unexpected(SidecarError::from_io(r.error()));
  return {};
}

std::expected<void, SidecarError> save_to(const fs::path& path, const TakeoffData& data) {
  const fs::path tmp = temp_path(path);
  Fd fd;
  if (auto r = write_temp(path, data, fd); !r) return r;
  if (::fdatasync(fd.get()) != 0) return os_error(errno);
  // The lock is held until the file is in place, so a concurrent save cannot write into it meanwhile.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return os_error(errno);
  fd.reset();
  if (auto r = sync_folder(path.parent_path()); !r) return std::unexpected(SidecarError::from_io(r.error()));
  return {};
}

}  // namespace sidecar

}  // namespace plenk
