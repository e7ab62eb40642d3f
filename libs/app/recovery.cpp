#include "app/recovery.hpp"

#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/ai_panel.hpp"
#include "core/json_io.hpp"
#include "core/safe_file.hpp"
#include "core/sidecar.hpp"

namespace plenk::recovery {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// "x.plenk.json" -> "x.recovery.json".
fs::path companion(const fs::path& copy) {
    std::string name = copy.filename().string();
    constexpr std::string_view kTakeoff = ".plenk.json";
    if (name.ends_with(kTakeoff)) name.resize(name.size() - kTakeoff.size());
    return copy.parent_path() / (name + ".recovery.json");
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

// The companion's base, PDF and page sizes; nothing when it is missing or not readable.
void read_companion(const fs::path& file, Kept& kept) {
    auto bytes = safe_file::read_regular(file);
    if (!bytes) return;
    try {
        const json j = json::parse(*bytes);
        auto base = json_io::read<TakeoffData>(j.at("base").dump());
        if (!base) return;
        Kept out;
        if (j.contains("pdf")) out.pdf = stamp_from(j.at("pdf"));
        for (const auto& size : j.at("pageSizes")) out.sizes.emplace_back(size.at(0).get<double>(), size.at(1).get<double>());
        kept.base = std::move(*base);
        kept.pdf = out.pdf;
        kept.sizes = std::move(out.sizes);
    } catch (const json::exception&) {
    }
}

}  // namespace

fs::path copy_path(const fs::path& data_dir, const fs::path& pdf) {
    std::error_code ec;
    fs::path full = fs::weakly_canonical(pdf, ec);
    if (ec) full = fs::absolute(pdf, ec).lexically_normal();
    // Named after the file the path leads to, so that every spelling of it (a link, a relative path) finds the copy.
    return data_dir / "recovered" /
           fmt::format("{} {:016x}.plenk.json", full.filename().string(), ai_panel::chat_hash(full));
}

std::expected<void, std::string> write(const fs::path& copy, const fs::path& pdf, const Kept& kept) {
    // The folder names drawings: nobody else lists it.
    (void)safe_file::private_folder(copy.parent_path());
    // The companion: a JSON object whose last key holds the base in the takeoff file's form.
    auto base = json_io::write(kept.base, 1);
    if (!base) return std::unexpected(base.error().text());
    json head = {{"drawing", pdf.string()}};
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
    const unsigned like = safe_file::mode_of(pdf);
    if (auto r = safe_file::write_atomic(companion(copy), "json.tmp", text, true, like); !r) {
        return std::unexpected(r.error().text);
    }
    auto staged = sidecar::stage(copy, kept.takeoff, like);
    if (!staged) return std::unexpected(staged.error().text());
    if (auto r = staged->install(); !r) return std::unexpected(r.error().text);
    return {};
}

std::expected<std::optional<Kept>, std::string> read(const fs::path& copy) {
    std::error_code ec;
    if (!fs::exists(copy, ec)) return std::nullopt;
    auto takeoff = sidecar::load_from(copy);
    if (!takeoff) return std::unexpected(takeoff.error().text());
    Kept kept;
    kept.takeoff = std::move(*takeoff);
    read_companion(companion(copy), kept);
    return kept;
}

void remove(const fs::path& copy) {
    std::error_code ec;
    fs::remove(copy, ec);
    fs::remove(companion(copy), ec);
}

}  // namespace plenk::recovery
