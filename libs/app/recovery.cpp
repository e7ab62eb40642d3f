#include "app/recovery.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/ai_panel.hpp"
#include "core/json_io.hpp"
#include "core/safe_file.hpp"
#include "core/sidecar.hpp"
#include "core/time.hpp"

namespace plenk::recovery {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kTakeoff = ".plenk.json";
constexpr std::string_view kCompanion = ".recovery.json";
// How many copies of one drawing are looked for a free name among.
constexpr int kMaxCopies = 1000;

// "x.plenk.json" -> "x".
std::string stem_of(const fs::path& copy) {
    std::string name = copy.filename().string();
    if (name.ends_with(kTakeoff)) name.resize(name.size() - kTakeoff.size());
    return name;
}

// "x.plenk.json" -> "x.recovery.json".
fs::path companion(const fs::path& copy) { return copy.parent_path() / (stem_of(copy) + std::string(kCompanion)); }

// The `n`th copy's name beside `first`: the first itself, then "x (2).plenk.json" and on.
fs::path numbered(const fs::path& first, int n) {
    if (n <= 1) return first;
    return first.parent_path() / fmt::format("{} ({}){}", stem_of(first), n, kTakeoff);
}

// The number of the copy named `name` among the copies of `stem`: 1 for the first, 0 for another file's name.
int number_of(std::string_view name, std::string_view stem) {
    if (!name.starts_with(stem) || !name.ends_with(kTakeoff)) return 0;
    name.remove_prefix(stem.size());
    name.remove_suffix(kTakeoff.size());
    if (name.empty()) return 1;
    if (!name.starts_with(" (") || !name.ends_with(")")) return 0;
    name = name.substr(2, name.size() - 3);
    int n = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
    return ec == std::errc() && end == name.data() + name.size() && n >= 2 ? n : 0;
}

bool entry_exists(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// The bytes of a regular file of this user at `file`, read without following a symbolic link and without waiting on
// a FIFO; none when nothing stands there. Anything else is refused with the reason.
std::expected<std::optional<std::string>, std::string> read_own(const fs::path& file) {
    auto bytes = safe_file::read_own(file);
    if (!bytes) return std::unexpected(std::move(bytes.error().text));
    return std::move(*bytes);
}

json stamp_json(const sidecar::FileStamp& s) {
    return {{"device", s.device}, {"inode", s.inode},   {"size", s.size},
            {"mtime", s.mtime_ns}, {"ctime", s.ctime_ns}};
}

sidecar::FileStamp stamp_from(const json& j) {
    sidecar::FileStamp s;
    s.exists = true;
    s.device = j.at("device").get<std::uint64_t>();
    s.inode = j.at("inode").get<std::uint64_t>();
    s.size = j.at("size").get<std::uint64_t>();
    s.mtime_ns = j.at("mtime").get<std::int64_t>();
    s.ctime_ns = j.at("ctime").get<std::int64_t>();
    return s;
}

// The companion as read, when it is one of this user's and reads as JSON.
std::optional<json> companion_json(const fs::path& copy) {
    auto bytes = read_own(companion(copy));
    if (!bytes || !*bytes) return std::nullopt;
    try {
        return json::parse(**bytes);
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

// The companion's base, PDF and page sizes; nothing when it is missing or not readable.
void read_companion(const fs::path& copy, Kept& kept) {
    const auto j = companion_json(copy);
    if (!j) return;
    try {
        auto base = json_io::read<TakeoffData>(j->at("base").dump());
        if (!base) return;
        Kept out;
        if (j->contains("pdf")) out.pdf = stamp_from(j->at("pdf"));
        for (const auto& size : j->at("pageSizes")) out.sizes.emplace_back(size.at(0).get<double>(), size.at(1).get<double>());
        // Page sizes that no PDF has (none, or of no size) are not known.
        const bool sizes_usable = std::all_of(out.sizes.begin(), out.sizes.end(), [](const auto& wh) {
            return std::isfinite(wh.first) && std::isfinite(wh.second) && wh.first > 0 && wh.second > 0 &&
                   wh.first <= 1e6 && wh.second <= 1e6;
        });
        if (!sizes_usable) out.sizes.clear();
        kept.base = std::move(*base);
        kept.pdf = out.pdf;
        kept.sizes = std::move(out.sizes);
    } catch (const json::exception&) {
    }
}

// The companion's text: a JSON object whose last key holds the base in the takeoff file's form.
std::expected<std::string, std::string> companion_text(const fs::path& pdf, const Kept& kept) {
    auto base = json_io::write(kept.base, 1);
    if (!base) return std::unexpected(base.error().text());
    std::error_code ec;
    const fs::path where = fs::absolute(pdf, ec);
    json head = {{"drawing", (ec ? pdf : where).string()}};
    if (kept.pdf.exists) head["pdf"] = stamp_json(kept.pdf);
    head["pageSizes"] = json::array();
    for (const auto& [w, h] : kept.sizes) head["pageSizes"].push_back({w, h});
    std::string text;
    try {
        text = head.dump(2, ' ', false, json::error_handler_t::replace);
    } catch (const json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    text.pop_back();  // the closing brace
    while (!text.empty() && text.back() == '\n') text.pop_back();
    text += ",\n  \"base\": " + *base + "\n}\n";
    return text;
}

// Writes the takeoff of `kept` at `copy` through a temporary file, private to the user, never through a link.
std::expected<void, std::string> write_takeoff(const fs::path& copy, const Kept& kept) {
    auto text = json_io::write_takeoff(kept.takeoff, time::iso_from_ms(model::now_ms()));
    if (!text) return std::unexpected(SidecarError::from_json(std::move(text.error()), copy).text());
    if (auto r = safe_file::write_own(copy, "json.tmp", *text, true); !r) return std::unexpected(r.error().text);
    return {};
}

}  // namespace

fs::path copy_path(const fs::path& data_dir, const fs::path& pdf) {
    std::error_code ec;
    fs::path full = fs::weakly_canonical(pdf, ec);
    if (ec) full = fs::absolute(pdf, ec).lexically_normal();
    // Named after the file the path leads to, so that every spelling of it (a link, a relative path) finds the copy.
    return data_dir / "recovered" /
           fmt::format("{} {:016x}{}", full.filename().string(), ai_panel::chat_hash(full), kTakeoff);
}

std::vector<fs::path> copies_of(const fs::path& data_dir, const fs::path& pdf) {
    const fs::path first = copy_path(data_dir, pdf);
    const std::string stem = stem_of(first);
    std::vector<std::pair<int, fs::path>> found;
    std::error_code ec;
    for (fs::directory_iterator it(first.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (const int n = number_of(name, stem); n > 0) found.emplace_back(n, it->path());
    }
    std::sort(found.begin(), found.end());
    std::vector<fs::path> out;
    for (auto& [n, path] : found) out.push_back(std::move(path));
    return out;
}

std::expected<fs::path, std::string> write_new(const fs::path& data_dir, const fs::path& pdf, const Kept& kept) {
    const fs::path first = copy_path(data_dir, pdf);
    // The folder names drawings: nobody else lists it.
    (void)safe_file::private_folder(first.parent_path());
    auto text = companion_text(pdf, kept);
    if (!text) return std::unexpected(text.error());
    for (int n = 1; n <= kMaxCopies; ++n) {
        const fs::path copy = numbered(first, n);
        if (entry_exists(copy)) continue;
        // The name is claimed by making its companion, which only one writer can: two windows keeping copies of
        // one drawing at the same moment end up with a name each.
        const fs::path side = companion(copy);
        const int fd = ::open(side.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return std::unexpected(fmt::format("cannot write {}: {}", side.string(), std::strerror(errno)));
        }
        ::close(fd);
        // Readers take a copy by its takeoff file, written last: the claimed companion is filled before it.
        if (auto r = safe_file::write_own(side, "json.tmp", *text, true); !r) {
            ::unlink(side.c_str());
            return std::unexpected(r.error().text);
        }
        if (auto r = write_takeoff(copy, kept); !r) {
            ::unlink(side.c_str());
            return std::unexpected(r.error());
        }
        return copy;
    }
    return std::unexpected(fmt::format("{} copies of this drawing are kept already", kMaxCopies));
}

std::expected<void, std::string> write(const fs::path& copy, const fs::path& pdf, const Kept& kept) {
    (void)safe_file::private_folder(copy.parent_path());
    auto text = companion_text(pdf, kept);
    if (!text) return std::unexpected(text.error());
    if (auto r = safe_file::write_own(companion(copy), "json.tmp", *text, true); !r) {
        return std::unexpected(r.error().text);
    }
    return write_takeoff(copy, kept);
}

std::expected<std::optional<Kept>, std::string> read(const fs::path& copy) {
    auto bytes = read_own(copy);
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) return std::nullopt;
    auto takeoff = json_io::read<TakeoffData>(**bytes);
    if (!takeoff) return std::unexpected(SidecarError::from_json(std::move(takeoff.error())).text());
    Kept kept;
    kept.takeoff = std::move(*takeoff);
    read_companion(copy, kept);
    return kept;
}

void remove(const fs::path& copy) {
    std::error_code ec;
    fs::remove(copy, ec);
    fs::remove(companion(copy), ec);
}

std::vector<Stray> strays(const fs::path& data_dir) {
    std::vector<Stray> out;
    std::error_code ec;
    for (fs::directory_iterator it(data_dir / "recovered", ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path copy = it->path();
        if (!copy.filename().string().ends_with(kTakeoff)) continue;
        // Only copies of this user that say where their drawing was.
        struct stat st {};
        if (::lstat(copy.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
        const auto j = companion_json(copy);
        if (!j || !j->contains("drawing") || !(*j)["drawing"].is_string()) continue;
        const fs::path drawing = (*j)["drawing"].get<std::string>();
        if (!drawing.is_absolute() || entry_exists(drawing)) continue;
        out.push_back({copy, drawing});
    }
    std::sort(out.begin(), out.end(), [](const Stray& a, const Stray& b) { return a.copy < b.copy; });
    return out;
}

std::expected<fs::path, std::string> move_to(const fs::path& copy, const fs::path& data_dir, const fs::path& pdf) {
    auto read_copy = read(copy);
    if (!read_copy) return std::unexpected(read_copy.error());
    if (!*read_copy) return std::unexpected(fmt::format("{} is gone", copy.string()));
    auto moved = write_new(data_dir, pdf, **read_copy);
    if (!moved) return std::unexpected(moved.error());
    recovery::remove(copy);
    return moved;
}

}  // namespace plenk::recovery
