// The parsed command line of plenk: one value per subcommand.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace plenk::cli {

struct Info {
    std::string pdf;
};

struct Render {
    std::string pdf;
    std::uint32_t page = 1;
    float dpi = 150.0f;
    std::optional<std::string> region;
    bool markups = false;
    std::vector<std::string> hide_layer;
    std::string out;
};

struct Text {
    std::string pdf;
    std::uint32_t page = 1;
    std::optional<std::string> region;
    bool json = false;
};

struct Search {
    std::string pdf;
    std::string query;
    bool match_case = false;
    bool whole_word = false;
};

struct Layers {
    std::string pdf;
};

struct Split {
    std::string pdf;
    std::optional<std::uint32_t> every;
    std::optional<std::string> ranges;
    bool bookmarks = false;
    std::string out_dir;
};

struct Merge {
    std::vector<std::string> inputs;
    std::string out;
};

struct Extract {
    std::string pdf;
    std::string pages;
    std::string out;
};

struct Delete {
    std::string pdf;
    std::string pages;
};

struct Rotate {
    std::string pdf;
    std::string pages;
    std::uint32_t turns = 1;
};

struct Export {
    std::string pdf;
    std::optional<std::string> pdf_out;
    std::optional<std::string> csv;
    std::optional<std::string> summary;
};

struct ModelsList {
    std::uint32_t context = 32768;
};
struct ModelsCatalog {
    std::uint32_t context = 32768;
};
using ModelsCmd = std::variant<ModelsList, ModelsCatalog>;

struct Models {
    ModelsCmd cmd;
};

struct Agent {
    std::string pdf;
    std::string prompt;
    std::uint32_t page = 1;
    std::optional<std::string> base_url;
    std::optional<std::string> api_key;
    std::string model;
    std::uint32_t context = 32768;
};

struct Mcp {
    std::optional<std::string> pdf;
};

// In declaration order; the dispatcher relies on it.
using Cmd = std::variant<Info, Render, Text, Search, Layers, Split, Merge, Extract, Delete, Rotate, Export, Models,
                         Agent, Mcp>;

struct Cli {
    Cmd cmd;
};

// What the parser decided instead of a command: help or version text for standard output (status 0), or a usage
// error for standard error (status 2).
struct ParseExit {
    int status = 0;
    std::string out;
    std::string err;
};

// Builds the grammar and parses argv. Reads the environment fallbacks of the options.
std::variant<Cli, ParseExit> parse_command_line(int argc, const char* const* argv);

}  // namespace plenk::cli
