// The takeoff file kept beside each PDF ("<pdf file name>.plenk.json"): reading it, and replacing it safely.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "core/json_io.hpp"
#include "core/model.hpp"
#include "core/safe_file.hpp"

namespace plenk {

// The error of reading or writing a takeoff file.
struct SidecarError {
  enum Kind { Io, Json };

  Kind kind = Io;
  std::error_code io;          // Io: the system's error (empty for a write that stopped accepting bytes)
  std::string io_message;      // Io: the system's own text
  json_io::Error json;         // Json: the reader's or writer's message with its place
  std::string file;            // Json: the takeoff file read or written (empty when not known)

  static SidecarError from_io(std::error_code ec);
  static SidecarError from_io(std::error_code ec, std::string message);
  static SidecarError from_json(json_io::Error e, const std::filesystem::path& file = {});

  // "io: {system text}" or "bad takeoff file: {file}: {message} at line {l} column {c}".
  std::string text() const;
};

class FileBatch;

namespace sidecar {

class DrawingLock;

// The takeoff file's path for a PDF: its file name with ".plenk.json" appended, in the same folder.
std::filesystem::path sidecar_path(const std::filesystem::path& pdf);

// The one-time backup made before a drawing's first page edit: "{stem} (original).pdf" beside the PDF (its takeoff
// file beside it in turn).
std::filesystem::path backup_path(const std::filesystem::path& pdf);

// Refuses `output` as the path of a PDF that carries no takeoff (a flattened PDF has its markups in its pages) when a
// takeoff file already lies beside it: that takeoff would be taken for the new PDF's. The text names both files.
std::expected<void, std::string> check_no_takeoff_beside(const std::filesystem::path& output);

// How open a new takeoff file at `file` may be at most: as its drawing (the file whose name it extends by
// ".plenk.json", see safe_file::mode_of), so that a private drawing's takeoff is private too. Any bits for other
// files.
safe_file::Openness new_file_mode(const std::filesystem::path& file);

// The drawing whose takeoff file `file` is by its name (plan.pdf for plan.pdf.plenk.json); none for other names.
std::optional<std::filesystem::path> drawing_of(const std::filesystem::path& file);

// Reads the takeoff file `file` as `safe_file::read_if_present` does; when it is a drawing's takeoff file by its
// name, a file there that is not the drawing's (a link that another user made, or a file of a user who may not
// change the drawing) is taken as none, and said through the thread's notice (drawing_lock.hpp) with whose it is.
std::expected<std::optional<std::string>, safe_file::Error> read_takeoff(const std::filesystem::path& file,
                                                                          struct ::stat* status = nullptr);
// The same for the takeoff file of a locked drawing, read in the folders the lock reached (not by its path again).
std::expected<std::optional<std::string>, safe_file::Error> read_takeoff(const DrawingLock& lock,
                                                                          struct ::stat* status = nullptr);

// How open the drawing's takeoff file is (see safe_file::mode_of; all bits when it has none): a file made from the
// takeoff is no more open.
safe_file::Openness takeoff_mode(const std::filesystem::path& pdf);

// Which version of a PDF file this is, as a takeoff file records it for the PDF it was written for: its size and a
// digest of its first and last bytes and of its last cross-reference section (where every writer of PDFs puts what
// tells a version apart: where each object stands), as text. The same for the very file and for a copy of its bytes
// (whatever its times); another for a file written anew or changed in place. None when the file can't be read.
std::optional<std::string> pdf_stamp(const std::filesystem::path& pdf);
// The same of an opened file.
std::optional<std::string> pdf_stamp_of(int fd);
// Whether the PDF file is the version a takeoff file's stamp (`written`) names; a stamp of the form earlier builds
// wrote (with the file's time) is told by that form.
bool stamp_matches(std::string_view written, int fd);
// The stamp of a PDF file of `size` bytes whose bytes `read` reads (false where it can't); of the earlier form, with
// the file's time, where `mtime_ns` is given.
std::optional<std::string> stamp_from(std::uint64_t size, std::optional<std::int64_t> mtime_ns,
                                      const std::function<bool(std::uint64_t at, std::span<char> out)>& read);
// Whether a takeoff file's stamp is of the earlier form, with the PDF file's time.
bool stamp_form_with_time(std::string_view written);
bool stamp_matches(std::string_view written, const std::filesystem::path& pdf);

// The temporary sibling of a takeoff file: the extension replaced by "json.tmp" (plan.pdf.plenk.json.tmp,
// export.json.tmp; export gives export.json.tmp). A save writes through a file named so with a random part before
// the ".tmp" (safe_file::unique_temp_name), and renames it over the target.
std::filesystem::path temp_path(const std::filesystem::path& target);

// The takeoff of the PDF at `pdf`; the default takeoff when it has no takeoff file yet. A page edit of the drawing
// that was cut short is finished first (see drawing_lock.hpp); the takeoff file is never changed by reading. A
// FIFO, device or folder in the takeoff file's place is an error, never waited on.
std::expected<TakeoffData, SidecarError> load(const std::filesystem::path& pdf);

// Reads a takeoff file at any path (a missing file gives the default takeoff).
std::expected<TakeoffData, SidecarError> load_from(const std::filesystem::path& file);

// The takeoff of a drawing whose lock the caller holds, read in the folders the lock reached.
std::expected<TakeoffData, SidecarError> load(const DrawingLock& lock);

// Writes `data` to the PDF's takeoff file (see save_to).
std::expected<void, SidecarError> save(const std::filesystem::path& pdf, const TakeoffData& data);

// Writes `data` to `path` with `lastUpdated` set to the current time (in the file only; `data` is not changed).
// The text is built first (a number that cannot be written fails here, before any file is touched), then
// written to the temporary sibling under an exclusive lock, synced to disk and renamed over `path`, and the
// folder is synced. On failure the temporary file is removed and the previous file at `path` is left as it was.
// A `path` that is a symbolic link replaces the file it points to; a link to no file, and a folder, device or FIFO
// there, are refused. The file gets no more read and write bits than `like`, by default those of its drawing
// (new_file_mode); an export names the drawing it comes from.
std::expected<void, SidecarError> save_to(const std::filesystem::path& path, const TakeoffData& data,
                                          std::optional<safe_file::Openness> like = std::nullopt);
// The page records of every save but these say nothing of which version of the PDF they were written for (the
// record's own `pdf_stamp` is never written): these write `pdf_stamp`, that of the PDF they are written for.

// Writes `data` as save_to does but stops before the rename: the synced temporary file, still locked, for
// `commit_pair` (drawing_lock.hpp), which installs it together with the PDF. A new file gets no more permission
// bits than `like`, by default those of its drawing (new_file_mode). The temporary file is noted in `record` (the
// drawing's lock), see safe_file::AtomicFile.
std::expected<safe_file::AtomicFile, SidecarError> stage(const std::filesystem::path& path, const TakeoffData& data,
                                                         std::optional<safe_file::Openness> like = std::nullopt,
                                                         const safe_file::TempRecord* record = nullptr,
                                                         std::optional<std::string> pdf_stamp = std::nullopt);
// Like save_to (a new file no more open than its drawing, nor than `like`), for one of many files saved together:
// writes the temporary sibling under its lock and hands it to `batch`, which syncs it and renames it over `path`
// later (the lock is held until then). Every file saved so is in place and durable once the batch's `finish`
// succeeds. The file says which version of the PDF it was written for where `pdf_stamp` is given.
std::expected<void, SidecarError> save_into(FileBatch& batch, const std::filesystem::path& path,
                                            const TakeoffData& data,
                                            std::optional<safe_file::Openness> like = std::nullopt,
                                            std::optional<std::string> pdf_stamp = std::nullopt);

}  // namespace sidecar

}  // namespace plenk
