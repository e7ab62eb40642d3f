/*
 * Hands a parsed command to the one handler for its type and returns that handler's Result
 * unchanged.
 */
#include "handlers.hpp"

#include <type_traits>
#include <utility>
#include <variant>

namespace plenk::cli {

// Takes the command by value because the chosen handler is given its arguments by move; a caller
// that still needs its command must pass a copy.
Result run(Cmd cmd) {
    return std::visit(
        [](auto&& args) -> Result {
            using T = std::decay_t<decltype(args)>;
            // The tests must be `if constexpr`: the lambda is compiled once per alternative, and a
            // plain `if` would also compile the calls meant for other types. The last `else` names
            // no type, so an alternative added to Cmd without its own branch goes to run_mcp, and
            // compiles only if run_mcp accepts it.
            if constexpr (std::is_same_v<T, Info>) return run_info(std::move(args));
            else if constexpr (std::is_same_v<T, Render>) return run_render(std::move(args));
            else if constexpr (std::is_same_v<T, Text>) return run_text(std::move(args));
            else if constexpr (std::is_same_v<T, Search>) return run_search(std::move(args));
            else if constexpr (std::is_same_v<T, Layers>) return run_layers(std::move(args));
            else if constexpr (std::is_same_v<T, Split>) return run_split(std::move(args));
            else if constexpr (std::is_same_v<T, Merge>) return run_merge(std::move(args));
            else if constexpr (std::is_same_v<T, Extract>) return run_extract(std::move(args));
            else if constexpr (std::is_same_v<T, Delete>) return run_delete(std::move(args));
            else if constexpr (std::is_same_v<T, Rotate>) return run_rotate(std::move(args));
            else if constexpr (std::is_same_v<T, Export>) return run_export(std::move(args));
            else if constexpr (std::is_same_v<T, Models>) return run_models(std::move(args));
            else if constexpr (std::is_same_v<T, Agent>) return run_agent(std::move(args));
            else return run_mcp(std::move(args));
        },
        std::move(cmd));
}

}  // namespace plenk::cli
