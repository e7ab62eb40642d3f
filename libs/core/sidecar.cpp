#include "core/sidecar.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/drawing_lock.hpp"
#include "core/file_batch.hpp"
#include "core/io_error.hpp"
#include "core/page_looks.hpp"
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

safe_file::Openness new_file_mode(const fs::path& file) {
  const auto drawing = drawing_of(file);
  return drawing ? safe_file::mode_of(*drawing) : safe_file::kAnyMode;
}

namespace {

// Reads the takeoff file at `place` (its folder reached, its last name not followed yet), `file` as it was named,
// the drawing's status `drawn` (none when it is not there). `moved` says whether a link of the user's own at the
// name that others may have moved there is followed (see safe_file::open_regular_at).
std::expected<std::optional<std::string>, safe_file::Error> read_takeoff_at(const safe_file::Place& place,
                                                                            const fs::path& file,
                                                                            const struct stat* drawn,
                                                                            const struct stat* drawn_in,
                                                                            struct stat* status,
                                                                            safe_file::Moved moved) {
  const auto absent = [&file](const std::string& why) {
    tell(fmt::format("{} was left alone: {}", file.string(), why));
    return std::optional<std::string>();
  };
  struct stat st {};
  if (place.name.empty()) return std::unexpected(safe_file::named_read_error(
                              file, safe_file::Error{std::make_error_code(std::errc::is_a_directory),
                                                     io_error_text(EISDIR)}));
  if (::fstatat(place.folder.fd(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    const int err = errno;
    return std::unexpected(safe_file::named_read_error(
        file, safe_file::Error{std::error_code(err, std::system_category()), io_error_text(err)}));
  }
  // A link at the name counts only when it is the user's own: whoever made it chose what is read, and what a save
  // would replace.
  if (S_ISLNK(st.st_mode) && !safe_file::trusted_link_owner(st.st_uid))
    return absent(*safe_file::not_the_drawings(st, nullptr));
  struct stat read {};
  safe_file::Place found;
  auto fd = safe_file::open_regular_at(place, &read, &found, moved);
  if (!fd) {
    // No file is no takeoff yet; a link that leads to none is an error (see safe_file::read_if_present).
    if (fd.error().code == std::errc::no_such_file_or_directory) {
      auto real = safe_file::resolve(file);
      if (!real || *real == file) return std::optional<std::string>();
    }
    return std::unexpected(safe_file::named_read_error(file, std::move(fd.error())));
  }
  // The very file opened: the user's own, or of someone who may change the drawing, and no hard link in a folder
  // others may write.
  struct stat folder {};
  if (auto why = safe_file::not_the_drawings(read, drawn, found.folder.status(folder) ? &folder : nullptr, drawn_in)) {
    ::close(*fd);
    return absent(*why);
  }
  auto bytes = safe_file::read_all(*fd, status);
  if (!bytes) return std::unexpected(safe_file::named_read_error(file, std::move(bytes.error())));
  return std::optional<std::string>(std::move(*bytes));
}

}  // namespace

std::expected<std::optional<std::string>, safe_file::Error> read_takeoff(const fs::path& file, struct ::stat* status) {
  const auto drawing = drawing_of(file);
  if (!drawing) return safe_file::read_if_present(file, status);
  struct stat drawn {};
  const bool there = safe_file::read_status(*drawing, drawn);
  // The drawing's folder, where whoever may replace the drawing may change it.
  struct stat drawn_in {};
  const auto drawing_place = safe_file::locate(*drawing, safe_file::Last::Follow, safe_file::Moved::Follow);
  const bool in_known = there && drawing_place && drawing_place->folder.status(drawn_in);
  auto place = safe_file::locate_for_reading(file, safe_file::Last::Keep);
  if (!place) {
    // A folder of the path missing: no takeoff yet.
    if (place.error().code == std::errc::no_such_file_or_directory) return std::optional<std::string>();
    return std::unexpected(safe_file::named_read_error(file, std::move(place.error())));
  }
  return read_takeoff_at(*place, file, there ? &drawn : nullptr, in_known ? &drawn_in : nullptr, status,
                         safe_file::Moved::Follow);
}

std::expected<std::optional<std::string>, safe_file::Error> read_takeoff(const DrawingLock& lock,
                                                                          struct ::stat* status) {
  const fs::path file = sidecar_path(lock.pdf());
  struct stat st {};
  struct stat read {};
  // The lock keeps what was read (none where nothing was), for the commit that replaces it.
  const auto kept = [&](std::expected<std::optional<std::string>, safe_file::Error> bytes) {
    if (bytes) lock.set_takeoff_read(*bytes ? safe_file::Standing{safe_file::Revision::of(read)} : safe_file::Standing{});
    if (bytes && *bytes && status != nullptr) *status = read;
    return bytes;
  };
  // Nothing there where the lock reached it: the path tells whether that is no takeoff yet or a link to no file.
  if (!lock.takeoff_folder() || !lock.folder() ||
      ::fstatat(lock.takeoff_folder().fd(), lock.takeoff_name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return kept(read_takeoff(file, &read));
  struct stat drawn {};
  const bool there = safe_file::read_status_in(lock.folder(), lock.name(), drawn);
  struct stat drawn_in {};
  const bool in_known = lock.folder().status(drawn_in);
  // A link of the user's own that others may have moved to its name came there after the lock reached the file.
  const safe_file::Place place{lock.takeoff_folder(), lock.takeoff_name(), std::nullopt, {}};
  return kept(read_takeoff_at(place, file, there ? &drawn : nullptr, in_known ? &drawn_in : nullptr, &read,
                              safe_file::Moved::Refuse));
}

safe_file::Openness takeoff_mode(const fs::path& pdf) { return safe_file::mode_of(sidecar_path(pdf)); }
namespace {

// A fixed digest (FNV-1a, then mixed): stamps are written to files that other builds read.
std::uint64_t fixed_digest(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

constexpr std::size_t kStampEnd = 4096;
// The cross-reference section read for a stamp at most: one of a set of many thousand pages is a few megabytes.
constexpr std::uint64_t kStampXref = 32u << 20;

std::optional<std::string> stamp_of_fd(int fd, bool with_time) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto read = [fd](std::uint64_t at, std::span<char> out) {
    std::size_t got = 0;
    while (got < out.size()) {
      const ssize_t r = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(at + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  };
  const std::int64_t mtime = std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return stamp_from(static_cast<std::uint64_t>(st.st_size), with_time ? std::optional(mtime) : std::nullopt, read);
}

}  // namespace

std::optional<std::string> stamp_from(std::uint64_t size, std::optional<std::int64_t> mtime_ns,
                                      const std::function<bool(std::uint64_t at, std::span<char> out)>& read) {
  // The first and the last bytes: a PDF's header, and the end of its last cross-reference section with its trailer.
  std::string bytes;
  const std::size_t head = static_cast<std::size_t>(std::min<std::uint64_t>(size, kStampEnd));
  const std::size_t tail = static_cast<std::size_t>(std::min<std::uint64_t>(size - head, kStampEnd));
  bytes.resize(head + tail);
  if (!read(0, std::span(bytes.data(), head)) || !read(size - tail, std::span(bytes.data() + head, tail)))
    return std::nullopt;
  // The form earlier builds wrote: the file's time besides its ends.
  if (mtime_ns) return fmt::format("{}:{}:{:016x}", size, *mtime_ns, fixed_digest(bytes));
  // The whole of the last cross-reference section, where it lies before the last bytes: it gives where every object
  // of the file stands, so a file written anew, or changed in place where an object grew or shrank, shows there. The
  // file's times say nothing of its bytes: a copy of the very file (downloaded, checked out, copied without its
  // times) is the same PDF.
  const std::string_view end = std::string_view(bytes).substr(head);
  if (const auto at = end.rfind("startxref"); at != std::string_view::npos) {
    std::uint64_t xref = 0;
    std::size_t k = at + 9;
    while (k < end.size() && (end[k] == ' ' || end[k] == '\r' || end[k] == '\n' || end[k] == '\t')) ++k;
    const std::size_t digits = k;
    while (k < end.size() && end[k] >= '0' && end[k] <= '9' && k - digits < 19)
      xref = xref * 10 + static_cast<std::uint64_t>(end[k++] - '0');
    const std::uint64_t tail_from = size - tail;
    if (k > digits && xref >= head && xref < tail_from && tail_from - xref <= kStampXref) {
      const std::size_t had = bytes.size();
      bytes.resize(had + static_cast<std::size_t>(tail_from - xref));
      if (!read(xref, std::span(bytes.data() + had, bytes.size() - had))) return std::nullopt;
    }
  }
  return fmt::format("{}:{:016x}", size, fixed_digest(bytes));
}

bool stamp_form_with_time(std::string_view written) {
  return std::count(written.begin(), written.end(), ':') == 2;
}

std::optional<std::string> pdf_stamp_of(int fd) { return stamp_of_fd(fd, false); }

bool stamp_matches(std::string_view written, int fd) {
  const auto now = stamp_of_fd(fd, stamp_form_with_time(written));
  return now && *now == written;
}

std::optional<std::string> pdf_stamp(const fs::path& pdf) {
  const int fd = ::open(pdf.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  auto out = pdf_stamp_of(fd);
  ::close(fd);
  return out;
}

bool stamp_matches(std::string_view written, const fs::path& pdf) {
  const int fd = ::open(pdf.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  const bool same = stamp_matches(written, fd);
  ::close(fd);
  return same;
}

std::expected<TakeoffData, SidecarError> load(const fs::path& pdf) {
  // A page edit cut short is finished first, so the takeoff read belongs to the PDF beside it; one that can't be
  // finished here leaves a takeoff file that is not the PDF's.
  (void)recover(pdf);
  if (auto r = check_in_step(pdf); !r) return std::unexpected(r.error());
  return load_from(sidecar_path(pdf));
}

namespace {

std::expected<TakeoffData, SidecarError> parsed(std::expected<std::optional<std::string>, safe_file::Error> bytes,
                                                const fs::path& file) {
  if (!bytes) return io(bytes.error());
  if (!*bytes) return TakeoffData{};
  auto data = json_io::read<TakeoffData>(**bytes);
  if (!data) return std::unexpected(SidecarError::from_json(std::move(data.error()), file));
  return std::move(*data);
}

}  // namespace

std::expected<TakeoffData, SidecarError> load_from(const fs::path& file) {
  // Opened without blocking: a FIFO or a device standing there is refused, never waited on.
  return parsed(read_takeoff(file), file);
}

std::expected<TakeoffData, SidecarError> load(const DrawingLock& lock) {
  // The lock has finished any page edit that was cut short; one that can't be finished here leaves a takeoff file
  // that is not the PDF's.
  if (auto r = check_in_step(lock.pdf()); !r) return std::unexpected(r.error());
  return parsed(read_takeoff(lock), sidecar_path(lock.pdf()));
}

std::expected<void, SidecarError> save(const fs::path& pdf, const TakeoffData& data) {
  return save_to(sidecar_path(pdf), data);
}

namespace {

// The takeoff's text written into the temporary sibling of `path`, not yet synced.
std::expected<safe_file::AtomicFile, SidecarError> write_temp(const fs::path& path, const TakeoffData& data,
                                                               std::optional<safe_file::Openness> like = std::nullopt,
                                                               const safe_file::TempRecord* record = nullptr,
                                                               const std::optional<std::string>& pdf = std::nullopt) {
  const std::string stamp = time::iso_from_ms(model::now_ms());
  // A page marked as holding records kept there on a guess is marked only while records lie on it.
  std::optional<std::vector<PageInfo>> pages;
  if (std::any_of(data.pages.begin(), data.pages.end(), [](const PageInfo& p) { return p.guess; })) {
    pages.emplace(data.pages);
    looks::drop_idle_guesses(*pages, data);
  }
  auto text = json_io::write_takeoff(data, stamp, pages ? &*pages : nullptr,
                                     pdf ? std::optional<std::string_view>(*pdf) : std::nullopt);
  if (!text) return std::unexpected(SidecarError::from_json(std::move(text.error()), path));
  // Symbolic links of the user's own are followed (the file they point to is replaced), anyone else's refused;
  // anything but a regular file is refused, and so is a drawing's takeoff file that is not the drawing's.
  const auto drawing = drawing_of(path);
  auto file = safe_file::AtomicFile::open(path, "json.tmp", like ? *like : new_file_mode(path),
                                          drawing ? &*drawing : nullptr, record);
  if (!file) return io(file.error());
  if (auto r = file->write(*text); !r) return io(r.error());
  return std::move(*file);
}

}  // namespace

std::expected<safe_file::AtomicFile, SidecarError> stage(const fs::path& path, const TakeoffData& data,
                                                         std::optional<safe_file::Openness> like,
                                                         const safe_file::TempRecord* record,
                                                         std::optional<std::string> pdf_stamp) {
  auto file = write_temp(path, data, like, record, pdf_stamp);
  if (!file) return std::unexpected(file.error());
  if (auto r = file->stage(); !r) return io(r.error());
  return std::move(*file);
}

std::expected<void, SidecarError> save_into(FileBatch& batch, const fs::path& path, const TakeoffData& data,
                                            std::optional<safe_file::Openness> like,
                                            std::optional<std::string> pdf_stamp) {
  auto file = write_temp(path, data,
                         like ? std::optional<safe_file::Openness>(*like & new_file_mode(path)) : std::nullopt,
                         nullptr, pdf_stamp);
  if (!file) return std::unexpected(file.error());
  if (auto r = batch.add(std::move(*file)); !r) return io(r.error());
  return {};
}

std::expected<void, SidecarError> save_to(const fs::path& path, const TakeoffData& data,
                                          std::optional<safe_file::Openness> like) {
  auto file = write_temp(path, data, like);
  if (!file) return std::unexpected(file.error());
  // The temporary file stays locked until it is in place, so a concurrent save cannot write into it meanwhile.
  if (auto r = file->commit(true); !r) return io(r.error());
  return {};
}

}  // namespace sidecar

}  // namespace plenk
