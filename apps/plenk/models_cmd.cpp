// plenk models list / catalog: the installed local models and the downloadable catalog, each with
// its memory verdict for a context size.
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "core/user_dirs.hpp"
#include "handlers.hpp"
#include "models/catalog.hpp"
#include "models/fit.hpp"
#include "models/store.hpp"
#include "output.hpp"

namespace plenk::cli {

namespace {

constexpr double kGibibyte = 1073741824.0;
constexpr double kGigabyte = 1e9;

void list_installed(std::uint32_t context) {
    for (const models::InstalledModel& m : models::store::installed()) {
        auto fit = models::fit_for(m, context, models::KvCacheType::Q8_0);
        write_out(fmt::format("{:<34} {:>6.1f} GB  vision={:<5}  {}\n", m.id, static_cast<double>(m.size_bytes) / kGibibyte,
                              m.vision ? "true" : "false", fit.summary()));
    }
}

void list_catalog(std::uint32_t context) {
    for (const models::CatalogModel& entry : models::catalog::builtin()) {
        auto fit = models::fit_for_catalog(entry, context);
        write_out(fmt::format("{:<34} {:>6.1f} GB  {}\n", entry.id, static_cast<double>(entry.size_bytes) / kGigabyte,
                              fit.summary()));
    }
}

}  // namespace

Result run_models(Models args) {
    // The installed models are read from the data folder only where the window would use it too.
    if (std::holds_alternative<ModelsList>(args.cmd)) {
        if (auto data = user_dirs::data_folder(); !data) return std::unexpected(std::move(data.error()));
    }
    std::visit(
        [](const auto& cmd) {
            if constexpr (std::is_same_v<std::decay_t<decltype(cmd)>, ModelsList>) {
                list_installed(cmd.context);
            } else {
                list_catalog(cmd.context);
            }
        },
        args.cmd);
    return {};
}

}  // namespace plenk::cli
