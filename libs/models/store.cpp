/*
 * Builds the list of local models from folders on disk and a JSON registry, and changes both when
 * a model is imported or removed. installed() joins its sources in a set order (models folder,
 * registry, legacy folder), and that order settles which model keeps a shared id. import and
 * remove read the registry through load_for_change, alter it in memory and write it back with
 * save_registry, so a file that can't be understood stops them before anything is written. Nothing
 * is cached here: each call works from the disk as it then is.
 */
#include "models/store.hpp"

#include "models/catalog.hpp"
#include "models/gguf.hpp"
#include "models/text.hpp"

#include "core/safe_file.hpp"
#include "core/user_dirs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace plenk::models::store {

namespace fs = std::filesystem;

namespace {

fs::path registry_path() { return models_dir() / "imported.json"; }

std::string name_text(const fs::path& p) { return lossy_utf8(p.filename().native()); }

// The comparison is case-sensitive: "a.gguf" counts and "a.GGUF" does not, unlike is_projector,
// which lowers the name first.
bool is_gguf(const fs::path& p) { return p.extension() == ".gguf"; }

// Follows links. The error_code form turns a missing or unreachable path into false instead of an
// exception.
bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// The model folder of a download: its GGUF files give the weights and, where there is one, the projector.
void scan_model_folder(const fs::path& folder, std::vector<InstalledModel>& list) {
    std::error_code ec;
    std::vector<fs::path> files;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (is_gguf(it->path())) files.push_back(it->path());
    // A listing that broke off is dropped whole, since a choice made from part of the files could
    // settle on the wrong weights.
    if (ec) return;
    // Directory order is unspecified, so sorting makes the projector chosen, and the winner
    // between files of equal size, the same on each run.
    std::sort(files.begin(), files.end());

    std::optional<fs::path> projector;
    for (const auto& f : files)
        if (is_projector(name_text(f))) {
            projector = f;
            break;
        }
    // The folder's name is the model's id, which is how remove() finds the folder again.
    const std::string id = name_text(folder);
    const auto entry = catalog::find(id);
    std::optional<fs::path> weights;
    // For a model in the catalog, the file it names is preferred over any other GGUF file in the
    // folder, whatever their sizes.
    if (entry)
        for (const auto& f : files)
            if (!is_projector(name_text(f)) && name_text(f) == entry->file) weights = f;
    // Without a catalog match the largest file that is not a projector is taken. On a tie the
    // later name wins: a, b and c of 3, 5 and 5 bytes give c.
    if (!weights) {
        std::uint64_t best = 0;
        for (const auto& f : files) {
            if (is_projector(name_text(f))) continue;
            const std::uint64_t size = size_of(f);
            if (!weights || size >= best) {
                weights = f;
                best = size;
            }
        }
    }
    // A folder holding no weights, for instance just a projector, is not listed as a model.
    if (!weights) return;
    list.push_back(make(id, entry ? entry->label : id, *weights, projector));
}

// Reads imported.json for a change: a missing file is an empty registry, but a file that exists and cannot be
// read is an error, so that the entries it holds are not overwritten by a shorter list.
std::expected<Registry, std::string> load_for_change() {
    const fs::path path = registry_path();
    // Only this user's own file (no link) is taken in.
    auto text = safe_file::read_own(path);
    // The result has two layers: an error means the file could not be read, while a success
    // holding nothing means there is no file yet.
    if (text && !*text) return Registry{};
    if (!text)
        return std::unexpected(lossy_utf8(path.native()) + " could not be read (" + text.error().text +
                               "); it was left as it is");
    // at() and get() throw on a missing key or a wrong type, so one bad entry refuses the whole
    // file. Skipping it instead would lose it at the next save.
    try {
        const auto j = nlohmann::json::parse(**text);
        Registry reg;
        for (const auto& e : j.at("imported")) {
            ImportedEntry entry{e.at("id").get<std::string>(), e.at("label").get<std::string>(),
                                e.at("model").get<std::string>(), std::nullopt};
            // A model without a projector may have the key missing or null; save_registry writes
            // null.
            if (auto it = e.find("mmproj"); it != e.end() && !it->is_null()) entry.mmproj = it->get<std::string>();
            reg.imported.push_back(std::move(entry));
        }
        return reg;
    } catch (const nlohmann::json::exception&) {
        return std::unexpected(lossy_utf8(path.native()) + " is not a valid list of imported models; it was left as it is");
    }
}

}  // namespace

std::optional<fs::path> data_dir() { return user_dirs::data_home(); }

fs::path models_dir() {
    // Without a data folder of this user's own (no home, and the temporary one taken by another user) there is no
    // store: nothing is read from or written to any other folder in its place.
    auto data = user_dirs::data_folder();
    if (!data) return user_dirs::unusable_folder();
    fs::path dir = *data / "models";
    (void)safe_file::private_folder(dir);
    return dir;
}

fs::path legacy_dir() {
    // Beside the data folder, in the same data directory, and only where that one may be used: the folders of the
    // way to it are nobody else's to change. The folder itself, and the one holding it, must be this user's own.
    auto base = data_dir();
    if (!base || !user_dirs::data_folder()) return user_dirs::unusable_folder();
    const fs::path dir = *base / "Velkast" / "models";
    if (!safe_file::check_links(dir)) return user_dirs::unusable_folder();
    // stat follows links, so the owner compared is that of the folder finally reached. A folder
    // that does not exist passes, and installed() then skips it.
    for (const fs::path& p : {dir.parent_path(), dir}) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0 && st.st_uid != ::geteuid()) return user_dirs::unusable_folder();
    }
    return dir;
}

bool is_projector(std::string_view file_name) {
    std::string lower(file_name);
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes above 127 become where char is signed.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("mmproj") != std::string::npos;
}

// Gives 0 when the size can't be read, so one unreadable file neither throws nor keeps the others
// from being listed.
std::uint64_t size_of(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : static_cast<std::uint64_t>(size);
}

// Size and vision are worked out before the return line moves the paths away. The size covers both
// files: weights of 4000 bytes and a projector of 600 give 4600.
InstalledModel make(std::string id, std::string label, fs::path weights, std::optional<fs::path> projector) {
    const std::uint64_t size = size_of(weights) + (projector ? size_of(*projector) : 0);
    const bool vision = projector.has_value();
    return InstalledModel{std::move(id), std::move(label), std::move(weights), std::move(projector), size, vision};
}

// Goes through a single level: a subfolder becomes at most one model, and a loose GGUF file
// becomes a model without a projector. Entries added before a listing error stay in the list.
void scan_dir(const fs::path& folder, std::vector<InstalledModel>& list) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        // The type check has its own error code because the loop stops on ec; one broken entry
        // must not end the scan.
        std::error_code type_ec;
        if (fs::is_directory(p, type_ec)) {
            scan_model_folder(p, list);
            continue;
        }
        const std::string name = name_text(p);
        if (!is_gguf(p) || is_projector(name)) continue;
        // Just the last extension goes, so "abc-1.5.gguf" gives the id "abc-1.5", and remove()
        // adds ".gguf" to get back to the file.
        std::string id = lossy_utf8(p.stem().native());
        const auto entry = catalog::find(id);
        std::string label = entry ? entry->label : id;
        list.push_back(make(std::move(id), std::move(label), p, std::nullopt));
    }
}

// Meant for showing the list. Code that will save the registry again needs load_for_change,
// because the error dropped here is what protects the existing entries.
Registry load_registry() {
    auto reg = load_for_change();
    return reg ? std::move(*reg) : Registry{};
}

std::expected<void, std::string> save_registry(const Registry& registry) {
    std::string text;
    try {
        // ordered_json keeps the keys in the order they are set; the plain json type would sort
        // them by name.
        nlohmann::ordered_json entries = nlohmann::ordered_json::array();
        for (const auto& e : registry.imported) {
            nlohmann::ordered_json j;
            j["id"] = e.id;
            j["label"] = e.label;
            j["model"] = e.model;
            j["mmproj"] = e.mmproj ? nlohmann::ordered_json(*e.mmproj) : nlohmann::ordered_json(nullptr);
            entries.push_back(std::move(j));
        }
        nlohmann::ordered_json doc;
        doc["imported"] = std::move(entries);
        // dump throws on text that is not valid UTF-8, which a file path may hold. The error is
        // returned before the file on disk is touched.
        text = doc.dump(2);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    // Through imported.json.tmp, made afresh and private, never through a link.
    if (auto written = safe_file::write_own(models_dir() / "imported.json", "json.tmp", text); !written)
        return std::unexpected(os_error_text(written.error().code));
    return {};
}

std::vector<InstalledModel> installed() {
    std::vector<InstalledModel> list;
    scan_dir(models_dir(), list);
    for (const auto& e : load_registry().imported) {
        // An entry whose weights are gone is left out of the list but stays in the registry, so it
        // shows again once the file is back. A missing projector merely makes the model one
        // without vision.
        if (!is_file(e.model)) continue;
        std::optional<fs::path> projector;
        if (e.mmproj && is_file(*e.mmproj)) projector = fs::path(*e.mmproj);
        list.push_back(make(e.id, e.label, e.model, projector));
    }
    std::error_code ec;
    if (const fs::path legacy = legacy_dir(); fs::is_directory(legacy, ec)) scan_dir(legacy, list);

    std::vector<InstalledModel> unique;
    // The first model with an id is kept: a download hides an import of the same id, and either
    // hides a legacy one.
    for (auto& m : list)
        if (std::none_of(unique.begin(), unique.end(), [&](const InstalledModel& u) { return u.id == m.id; }))
            unique.push_back(std::move(m));
    // Vision models come first, then larger before smaller: a 2 GB vision model precedes text
    // models of 8 and 5 GB. Being stable, the sort leaves ties in source order.
    std::stable_sort(unique.begin(), unique.end(), [](const InstalledModel& a, const InstalledModel& b) {
        if (a.vision != b.vision) return a.vision;
        return a.size_bytes > b.size_bytes;
    });
    return unique;
}

std::expected<InstalledModel, std::string> check_import(const fs::path& weights,
                                                        const std::optional<fs::path>& projector) {
    if (!is_file(weights)) return std::unexpected(lossy_utf8(weights.native()) + " is not a file");
    auto meta = gguf::read_meta(weights);
    if (!meta) return std::unexpected("not a usable GGUF model: " + meta.error().text());
    if (projector) {
        auto pmeta = gguf::read_meta(*projector);
        if (!pmeta) return std::unexpected("projector is not a GGUF file: " + pmeta.error().text());
        // The key must exist and hold a string before its text can be compared, hence the order of
        // the tests.
        const Value* arch = pmeta->find("general.architecture");
        if (!arch || !arch->str() || *arch->str() != "clip")
            return std::unexpected(std::string("the second file is not a vision projector (mmproj)"));
    }
    std::string id = lossy_utf8(weights.filename().empty() ? std::string() : weights.stem().native());
    const Value* name = meta->find("general.name");
    // The label falls back to the id when the metadata has no name or one that is not a string. It
    // is copied before the id is moved below.
    std::string label = name && name->str() ? *name->str() : id;
    return make(std::move(id), std::move(label), weights, projector);
}

// The model files stay where they are; the registry records their paths. The checks run first, so
// a refused model leaves the registry unread and unchanged.
std::expected<InstalledModel, std::string> import(const fs::path& weights, const std::optional<fs::path>& projector) {
    auto model = check_import(weights, projector);
    if (!model) return model;
    auto reg = load_for_change();
    if (!reg) return std::unexpected(reg.error());
    // Erasing before adding keeps one entry per id, so importing again replaces the old paths and
    // label.
    std::erase_if(reg->imported, [&](const ImportedEntry& e) { return e.id == model->id; });
    reg->imported.push_back(ImportedEntry{model->id, model->label, weights.native(),
                                          projector ? std::optional<std::string>(projector->native()) : std::nullopt});
    if (auto saved = save_registry(*reg); !saved) return std::unexpected(saved.error());
    return model;
}

// A NUL is refused as well as a slash, because a system call would end the path there and act on a
// shorter name than the one checked.
bool is_plain_name(std::string_view id) {
    return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
           id.find('\0') == std::string_view::npos;
}

// Tries the registry, then a model folder, then a loose file, and stops at the first that matches.
// An imported model loses its entry while its files stay on disk. The legacy folder is not
// searched, so an id found just there gets the "not a model" error.
std::expected<void, std::string> remove(std::string_view id) {
    const std::string not_managed = std::string(id) + " is not a model Quorbel manages";
    auto reg = load_for_change();
    // An unreadable registry ends the call here, before any file is deleted.
    if (!reg) return std::unexpected(reg.error());
    const auto before = reg->imported.size();
    std::erase_if(reg->imported, [&](const ImportedEntry& e) { return e.id == id; });
    if (reg->imported.size() != before) return save_registry(*reg);

    // Only a plain name can be joined to the models folder without reaching outside it.
    if (!is_plain_name(id)) return std::unexpected(not_managed);
    const fs::path dir = models_dir();
    std::error_code ec;
    const fs::path folder = dir / std::string(id);
    if (fs::is_directory(folder, ec)) {
        // A linked folder loses only its link: remove_all does not follow it.
        fs::remove_all(folder, ec);
        if (ec) return std::unexpected(os_error_text(ec));
        return {};
    }
    const fs::path file = dir / (std::string(id) + ".gguf");
    // symlink_status looks at the link itself, so a link whose target is gone still counts as
    // present and can be removed.
    if (fs::exists(fs::symlink_status(file, ec))) {
        fs::remove(file, ec);
        if (ec) return std::unexpected(os_error_text(ec));
        return {};
    }
    return std::unexpected(not_managed);
}

}  // namespace plenk::models::store
