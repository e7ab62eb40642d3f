#include "core/sidecar.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/drawing_lock.hpp"
#include "core/file_batch.hpp"
#include "core/io_error.hpp"
#include "core/safe_file.hpp"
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

SidecarError SidecarError::from_json(json_io::Error err, const std::filesystem::path& file) {
  SidecarError e;
  e.kind = Json;
  e.json = std::move(err);
  e.file = file.string();
  return e;
}

std::string SidecarError::text() const {
  if (kind == Io) return "io: " + io_message;
  // Named once here: callers show the text as it is.
  if (!file.empty()) return "bad takeoff file: " + file + ": " + json.text();
  return "bad takeoff file: " + json.text();
}

namespace sidecar {

namespace fs = std::filesystem;

namespace {

std::unexpected<SidecarError> io(const safe_file::Error& e) {
  return std::unexpected(SidecarError::from_io(e.code, e.text));
}

}  // namespace

fs::path backup_path(const fs::path& pdf) {
  fs::path out = pdf;
  if (pdf.has_filename()) {
    out.replace_filename(pdf.stem().string() + " (original).pdf");
  } else {
    out /= " (original).pdf";
  }
  return out;
}

fs::path sidecar_path(const fs::path& pdf) {
  fs::path p = pdf;
  // "a/plan.pdf/" names plan.pdf too.
  while (p.has_relative_path() && !p.has_filename()) p = p.parent_path();
  const fs::path name = p.filename();
  if (name.empty() || name == "..") return p / ".plenk.json";
  p.replace_filename(name.native() + ".plenk.json");
  return p;
}

fs::path temp_path(const fs::path& target) { return safe_file::temp_path(target, "json.tmp"); }

std::expected<void, std::string> check_no_takeoff_beside(const fs::path& output) {
  const fs::path takeoff = sidecar_path(output);
  struct stat st {};
  // Anything under the name counts, a link that leads nowhere too: it would be read as the output's takeoff.
  if (::lstat(takeoff.c_str(), &st) != 0) return {};
  return std::unexpected(fmt::format(
      "refusing to write {}: the takeoff file {} beside it would be taken for the new PDF's; move it away or "
      "choose another name",
      output.string(), takeoff.string()));
}

std::optional<fs::path> drawing_of(const fs::path& file) {
  constexpr std::string_view suffix = ".plenk.json";
  const std::string name = file.filename().string();
  if (name.size() <= suffix.size() || !name.ends_with(suffix)) return std::nullopt;
  fs::path drawing = file;
  drawing.replace_filename(name.substr(0, name.size() - suffix.size()));
  return drawing;
}

unsigned new_file_mode(const fs::path& file) {
  const auto drawing = drawing_of(file);
  return drawing ? safe_file::mode_of(*drawing) : safe_file::kAnyMode;
}

std::expected<std::optional<std::string>, safe_file::Error> read_takeoff(const fs::path& file, struct ::stat* status) {
  const auto drawing = drawing_of(file);
  if (!drawing) return safe_file::read_if_present(file, status);
  struct stat drawn {};
  const bool there = ::stat(drawing->c_str(), &drawn) == 0;
  const auto absent = [&file](const std::string& why) {
    tell(fmt::format("{} was left alone: {}", file.string(), why));
    return std::optional<std::string>();
  };
  // A link at the name counts only when it is the user's own: whoever made it chose what is read, and what a save
  // would replace.
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && !safe_file::trusted_link_owner(st.st_uid))
    return absent(*safe_file::not_the_drawings(st, nullptr));
  struct stat read {};
  auto bytes = safe_file::read_if_present(file, &read);
  if (!bytes || !*bytes) return bytes;
  // The very file read: the user's own, or of someone who may change the drawing.
  if (read.st_uid != ::geteuid() && !(there && safe_file::may_change(read.st_uid, drawn)))
    return absent(*safe_file::not_the_drawings(read, there ? &drawn : nullptr));
  if (status != nullptr) *status = read;
  return bytes;
}

std::optional<std::string> pdf_stamp_of(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The first and the last bytes: a PDF's header, and its cross-reference table or stream with its trailer, where a
  // rewrite or an update in place (they go at the end) shows.
  constexpr std::size_t kEnd = 4096;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::string bytes;
  const auto read_at = [&](std::uint64_t at, std::size_t n) {
    const std::size_t had = bytes.size();
    bytes.resize(had + n);
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::pread(fd, bytes.data() + had + got, n - got, static_cast<off_t>(at + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  };
  const std::size_t head = static_cast<std::size_t>(std::min<std::uint64_t>(size, kEnd));
  const std::size_t tail = static_cast<std::size_t>(std::min<std::uint64_t>(size - head, kEnd));
  if (!read_at(0, head) || !read_at(size - tail, tail)) return std::nullopt;
  // A fixed digest (FNV-1a, then mixed): the stamp is written to files that other builds read.
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  const std::int64_t mtime = std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return fmt::format("{}:{}:{:016x}", size, mtime, h);
}

std::optional<std::string> pdf_stamp(const fs::path& pdf) {
  const int fd = ::open(pdf.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  auto out = pdf_stamp_of(fd);
  ::close(fd);
  return out;
}

std::expected<TakeoffData, SidecarError> load(const fs::path& pdf) {
  // A page edit cut short is finished first, so the takeoff read belongs to the PDF beside it; one that can't be
  // finished here leaves a takeoff file that is not the PDF's.
  (void)recover(pdf);
  if (auto r = check_in_step(pdf); !r) return std::unexpected(r.error());
  return load_from(sidecar_path(pdf));
}

std::expected<TakeoffData, SidecarError> load_from(const fs::path& file) {
  // Opened without blocking: a FIFO or a device standing there is refused, never waited on.
  auto bytes = read_takeoff(file);
  if (!bytes) return io(bytes.error());
  if (!*bytes) return TakeoffData{};
  auto data = json_io::read<TakeoffData>(**bytes);
  if (!data) return std::unexpected(SidecarError::from_json(std::move(data.error()), file));
  return std::move(*data);
}

std::expected<void, SidecarError> save(const fs::path& pdf, const TakeoffData& data) {
  return save_to(sidecar_path(pdf), data);
}

namespace {

// The takeoff's text written into the temporary sibling of `path`, not yet synced.
std::expected<safe_file::AtomicFile, SidecarError> write_temp(const fs::path& path, const TakeoffData& data,
                                                               std::optional<unsigned> like = std::nullopt,
                                                               const std::optional<std::string>& pdf = std::nullopt) {
  const std::string stamp = time::iso_from_ms(model::now_ms());
  auto text = json_io::write_takeoff(data, stamp, nullptr,
                                     pdf ? std::optional<std::string_view>(*pdf) : std::nullopt);
  if (!text) return std::unexpected(SidecarError::from_json(std::move(text.error()), path));
  // Symbolic links of the user's own are followed (the file they point to is replaced), anyone else's refused;
  // anything but a regular file is refused, and so is a drawing's takeoff file that is not the drawing's.
  const auto drawing = drawing_of(path);
  auto file = safe_file::AtomicFile::open(path, "json.tmp", like ? *like : new_file_mode(path),
                                          drawing ? &*drawing : nullptr);
  if (!file) return io(file.error());
  if (auto r = file->write(*text); !r) return io(r.error());
  return std::move(*file);
}

}  // namespace

std::expected<safe_file::AtomicFile, SidecarError> stage(const fs::path& path, const TakeoffData& data,
                                                         std::optional<unsigned> like,
                                                         std::optional<std::string> pdf_stamp) {
  auto file = write_temp(path, data, like, pdf_stamp);
  if (!file) return std::unexpected(file.error());
  if (auto r = file->stage(); !r) return io(r.error());
  return std::move(*file);
}

std::expected<void, SidecarError> save_into(FileBatch& batch, const fs::path& path, const TakeoffData& data,
                                            std::optional<std::string> pdf_stamp) {
  auto file = write_temp(path, data, std::nullopt, pdf_stamp);
  if (!file) return std::unexpected(file.error());
  if (auto r = batch.add(std::move(*file)); !r) return io(r.error());
  return {};
}

std::expected<void, SidecarError> save_to(const fs::path& path, const TakeoffData& data, std::optional<unsigned> like) {
  auto file = write_temp(path, data, like);
  if (!file) return std::unexpected(file.error());
  // The temporary file stays locked until it is in place, so a concurrent save cannot write into it meanwhile.
  if (auto r = file->commit(true); !r) return io(r.error());
  return {};
}

}  // namespace sidecar

}  // namespace plenk
