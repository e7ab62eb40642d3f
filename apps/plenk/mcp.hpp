// The MCP stdio server of plenk: the drawing tools, with open_drawing in front, for MCP clients
// that start "plenk mcp" and speak JSON-RPC over its standard input and output.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/tools/ctx.hpp"
#include "core/drawing_lock.hpp"
#include "core/shared_doc.hpp"
#include "pdf/fingerprint.hpp"
#include "pdf/fingerprint.hpp"

namespace plenk::cli::mcp {

using nlohmann::json;

// The server's one open drawing. All three are empty until a drawing opens, and are replaced
// together when another one opens.
//
// Other programs may work on the same drawing meanwhile (the desktop program, another server, the
// page tools of plenk): before each tool call the session takes in what they changed, and every
// save merges with what they wrote since, so that the agent works on what is on disk and nobody's
// edits are written over.
struct Session {
    std::optional<tools::ToolCtx> ctx;
    std::optional<std::filesystem::path> path;
    SharedDoc doc;
    // What the client should know about the last refresh or save (both sides changed an item, pages
    // to check, ids given anew); each note is also logged on standard error.
    std::vector<std::string> notes;
    // What opening the drawing found that no answer told yet (a server started with a drawing answers no
    // open_drawing): told with the next answer.
    std::vector<std::string> unsaid;
    // The files found at the drawing's names and left alone that the client was told of (each once).
    std::set<std::string> told_alone;
    // The folders the drawing was opened in: the session reads and writes the drawing only there. While its path
    // leads elsewhere (a folder of it moved or swapped), every refresh and save fails saying so, and the changes
    // wait in memory until it leads back.
    std::optional<sidecar::DrawingPlace> place;
    // What each page of the drawing is made of, read while the session answers what needs none of it.
    std::optional<fingerprint::Identifying> identifying;

    // Waits for `identifying` and gives the document what it read: before anything takes in, saves or tells the
    // document's pages.
    void settle_evidence();

    // Opens the PDF and its takeoff: "Opened {path} ({n} pages). Takeoff saves to {file}", or the
    // error text with the session unchanged.
    std::expected<std::string, std::string> open(const std::string& pdf);

    // Takes in what other programs changed in the takeoff since the session last read or wrote it;
    // a PDF that a page tool rewrote is opened again and the takeoff taken from disk, with the
    // session's unsaved changes merged onto it.
    std::expected<void, std::string> refresh();

    // Writes the takeoff file when the document has unsaved changes, merged with what other
    // programs wrote since. A failure leaves them unsaved, to be tried again at the next save, and
    // is returned.
    std::expected<void, std::string> save();
};

// The model name given to the drawing tools: PLENK_MCP_MODEL, or "claude" when unset or not UTF-8.
std::string model_name();

// The description of the open_drawing tool, listed before the catalogue.
json open_drawing_tool();

// Runs one tool for an MCP client; always a tool result, never a JSON-RPC error.
json call(Session& session, const std::string& name, json arguments);

// Answers every line of `in` on `out` until `in` ends, then saves the session. An error text when
// reading `in` fails (or it is not UTF-8) or a response cannot be written.
std::expected<void, std::string> serve_lines(Session& session, int in, int out);

// The "mcp" subcommand: opens `pdf` when given, then serves standard input and output.
std::expected<void, std::string> serve(const std::optional<std::string>& pdf);

}  // namespace plenk::cli::mcp
