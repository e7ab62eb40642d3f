#include "mcp.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <malloc.h>
#include <memory>
#include <set>
#include <unistd.h>
#include <utility>

#include <fmt/format.h>

#include "agent/line_reader.hpp"
#include "agent/mcp.hpp"
#include "agent/tools/decode.hpp"
#include "agent/tools/dispatch.hpp"
#include "core/page_looks.hpp"
#include "core/pages.hpp"
#include "core/sidecar.hpp"
#include "core/sidecar_sync.hpp"
#include "core/utf8.hpp"
#include "pdf/fingerprint.hpp"
#include "pdf/lib.hpp"

#include "common.hpp"
#include "handlers.hpp"
#include "output.hpp"

namespace plenk::cli {
namespace mcp {
namespace {

// The author of items the tools add through this server.
constexpr const char* kToolAuthor = "AI";

std::expected<void, std::string> write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(io_error_text(errno));
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Reports a takeoff file that could not be written on standard error; the protocol stream stays clean.
void report_unsaved(const std::string& why) {
    errln("plenk: could not save the takeoff: {}", shown_in_message(why));
}

// Standard output is kept for the responses: for the run of the server, anything else that writes to
// descriptor 1 (a library's stray message) lands on standard error instead.
class ProtocolOutput {
public:
    ProtocolOutput() {
        std::fflush(stdout);
        fd_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        if (fd_ >= 0) ::dup2(STDERR_FILENO, STDOUT_FILENO);
    }
    ~ProtocolOutput() {
        if (fd_ < 0) return;
        std::fflush(stdout);
        ::dup2(fd_, STDOUT_FILENO);
        ::close(fd_);
    }
    ProtocolOutput(const ProtocolOutput&) = delete;
    ProtocolOutput& operator=(const ProtocolOutput&) = delete;

    int fd() const { return fd_ >= 0 ? fd_ : STDOUT_FILENO; }

private:
    int fd_ = -1;
};

// Files found at the drawing's names and left alone (another user's journal, the revision that a page edit finished
// here replaced) are told to the client with the answer under way, each once a session; standard error hears of
// them as every command's does.
class Heard {
public:
    Heard(std::set<std::string>& told, std::vector<std::string>& into)
        : outer_(sidecar::LockWaitNotice::current()),
          notice_(sidecar::LockWaitNotice::Hooks{
              [outer = outer_](bool waiting, const std::filesystem::path& pdf) {
                  if (outer != nullptr) outer->tell(waiting, pdf);
              },
              nullptr,
              [outer = outer_, &told, &into](const std::string& message) {
                  if (outer != nullptr) outer->note(message);
                  if (told.insert(message).second) into.push_back(message);
              }}) {}
    Heard(const Heard&) = delete;
    Heard& operator=(const Heard&) = delete;

private:
    const sidecar::LockWaitNotice* outer_;
    sidecar::LockWaitNotice notice_;
};

}  // namespace

std::string model_name() {
    const char* value = std::getenv("PLENK_MCP_MODEL");
    if (value == nullptr || !utf8::valid(value)) return "claude";
    return value;
}

json open_drawing_tool() {
    return json{
        {"name", "open_drawing"},
        {"description",
         "Open a PDF drawing to work on (its takeoff is kept in <file>.plenk.json next to it). Call this first unless "
         "the server was started with a drawing."},
        {"inputSchema",
         {{"type", "object"},
          {"properties", {{"path", {{"type", "string"}, {"description", "Absolute path to the PDF"}}}}},
          {"required", json::array({"path"})}}},
    };
}

void Session::settle_evidence() {
    if (!identifying) return;
    if (doc && ctx) {
        auto g = doc->lock();
        identifying->finish(*g, ctx->drawing);
    }
    identifying.reset();
}

std::expected<std::string, std::string> Session::open(const std::string& pdf) {
    settle_evidence();
    std::vector<std::string> heard;
    auto opened = [&] {
        const Heard hearing(told_alone, heard);
        return open_tracked(pdf, kToolAuthor, true);
    }();
    if (!opened) return std::unexpected(std::move(opened.error()));
    notes = std::move(heard);
    const merge::Report placed = std::move(opened->placed);
    const std::size_t pages = opened->document.page_sizes.size();
    const auto stamp = opened->document.disk.pdf;
    auto shared = std::make_shared<SharedDocument>(std::move(opened->document));
    // View ids go on counting across drawings: a view of the drawing open before is never taken for one of this.
    const std::uint32_t views = ctx ? ctx->views_counted() : 0;
    ctx.emplace(shared, std::move(opened->drawing), model_name(), std::nullopt);
    ctx->count_views_after(views);
    ctx->pdf_stamp = stamp;
    doc = shared;
    path = pdf;
    place = opened->place;
    identifying = std::move(opened->identifying);
    // The previous drawing and takeoff are gone now; the memory they held goes back to the system rather than
    // staying with the process as free space, which a session opening drawing after drawing would only add to.
    ::malloc_trim(0);
    for (auto& line : merge_notes(placed, "this server's")) {
        errln("plenk: {}", shown_in_message(line));
        notes.push_back(std::move(line));
    }
    // Records on pages the PDF lacks are on no sheet of it: named, as every reader names them.
    {
        auto g = shared->lock();
        if (looks::last_page_held(g->data) > pages) {
            TakeoffData copy = g->data;
            const std::string missing = plenk::pages::leave_out_missing_pages(
                copy, static_cast<std::uint32_t>(pages), std::filesystem::path(pdf).filename().string());
            if (!missing.empty()) {
                std::string line = fmt::format("The takeoff holds {}.", missing);
                errln("plenk: {}", shown_in_message(line));
                notes.push_back(std::move(line));
            }
        }
    }
    unsaid = notes;
    return fmt::format("Opened {} ({} pages). Takeoff saves to {}", pdf, pages, sidecar::sidecar_path(pdf).string());
}

namespace {

void note(Session& session, std::string note) {
    errln("plenk: {}", shown_in_message(note));
    session.notes.push_back(std::move(note));
}

// What a merge tells the client and the log. The tools name this server's records by the ids they have now.
void take_notes(Session& session, const merge::Report& report) {
    for (auto& line : merge_notes(report, "this server's")) note(session, std::move(line));
    if (session.ctx) session.ctx->renamed(report.renamed);
}

// What following another program's change of the PDF's pages did to the tools' views.
void take_tool_notes(Session& session) {
    if (!session.ctx) return;
    for (auto& line : session.ctx->take_notes()) note(session, std::move(line));
}

}  // namespace

std::expected<void, std::string> Session::refresh() {
    if (!path || !doc || !ctx) return {};
    const Heard hearing(told_alone, notes);
    std::optional<sidecar::HeldAt> held;
    if (place) held.emplace(*path, *place);
    // A take-in pairs the old pages with the new by what each is made of: while that is still being read, a change
    // another program made is taken in once it is read; where nothing changed there is nothing to take in, and the
    // answer does not wait for it.
    const bool news = !identifying || [&] {
        const sidecar::DiskVersion known = doc->lock()->disk;
        return sidecar::look(*path, known) != sidecar::Drift::None;
    }();
    if (news) settle_evidence();
    auto outcome = news ? sidecar::refresh_shared(*doc, *path)
                        : std::expected<sidecar::SharedOutcome, SidecarError>(sidecar::SharedOutcome{});
    if (!outcome) return fail(outcome.error());
    if (outcome->pdf_changed) {
        // A page tool rewrote the PDF (and moved the takeoff's items with its pages): open it again, take the
        // takeoff from disk and put the unsaved changes onto it, the old pages told from the new ones by what the
        // session knew of them since it opened the drawing (what each was made of, and what they showed where that
        // decides something). The tools follow the new PDF as they follow any other program's change: views go
        // with their pages.
        auto reopened = reopen_replaced(*doc, path->string());
        if (!reopened) return std::unexpected(std::move(reopened.error()));
        ctx->follow_pdf(std::move(reopened->drawing), reopened->stamp);
        outcome = std::move(reopened->outcome);
    }
    // Where the records of a takeoff file that another program wrote go is told as at any opening: the prints that
    // tell it are read here, only then.
    const bool to_place = [&] {
        auto g = doc->lock();
        return g->disk.unchecked;
    }();
    if (to_place) {
        fingerprint::tell(*doc, ctx->drawing, ctx->pdf_stamp);
        auto g = doc->lock();
        const std::uint64_t changes = g->changes;
        merge::add_report(outcome->report, sidecar::place(*g, {}, true));
        outcome->rewrite = outcome->rewrite || g->changes != changes;
    }
    // The pages that records lie on now, of which nothing tells what they show, are seen while they are the pages
    // the records were made on.
    fingerprint::see(*doc, ctx->drawing, ctx->pdf_stamp);
    take_notes(*this, outcome->report);
    take_tool_notes(*this);
    // Saved records that the take-in moved or dropped are written at once: the file holds what the answer says.
    if (outcome->rewrite) {
        if (auto saved = save(); !saved) report_unsaved(saved.error());
    }
    return {};
}

std::expected<void, std::string> Session::save() {
    if (!path || !doc) return {};
    const Heard hearing(told_alone, notes);
    // A save writes what each page is made of: it waits for the reading where it has something to write.
    const bool unsaved = [&] {
        auto g = doc->lock();
        return g->changes != g->saved_changes;
    }();
    if (unsaved) settle_evidence();
    std::optional<sidecar::HeldAt> held;
    if (place) held.emplace(*path, *place);
    // The pages that the records lie on are seen first (a tool's new record on a page the session knew only by
    // what it is made of): the file says what each shows, and so does the session when another program changes
    // the pages later, also by writing over the PDF in place.
    if (ctx) fingerprint::see(*doc, ctx->drawing, ctx->pdf_stamp);
    auto saved = [this]() -> std::expected<void, std::string> {
        // A PDF rewritten meanwhile is taken in first (the unsaved changes follow their pages), then saved.
        for (int attempt = 0; attempt < 3; ++attempt) {
            auto outcome = sidecar::save_shared(*doc, *path);
            if (!outcome) return fail(outcome.error());
            if (!outcome->pdf_changed) {
                take_notes(*this, outcome->report);
                return {};
            }
            if (auto taken = refresh(); !taken) return taken;
        }
        return std::unexpected(std::string("the drawing kept changing while it was being saved"));
    }();
    // The answers tell the client while the takeoff can't be saved, until a save succeeds.
    auto guard = doc->lock();
    if (saved) {
        guard->save_failure.reset();
    } else {
        guard->save_failure = saved.error();
    }
    return saved;
}

json call(Session& session, const std::string& name, json arguments) {
    if (name == "open_drawing") {
        const json* path = nullptr;
        if (arguments.is_object()) {
            auto found = arguments.find("path");
            if (found != arguments.end() && found->is_string()) path = &*found;
        }
        if (path == nullptr) return plenk::mcp::text_result("path is required", true);
        if (auto why = tools::decode::oversized("path", *path)) return plenk::mcp::text_result(std::move(*why), true);
        // The system would read the path only up to the NUL: another file than the one named (the PDF as its
        // own takeoff file, for one).
        if (path->get_ref<const std::string&>().find('\0') != std::string::npos)
            return plenk::mcp::text_result("path holds a NUL character, which no file name can hold", true);
        // What other programs did to the drawing held is taken in before it is let go, as at the end of the input:
        // the file left behind holds the records where its pages are now (told by what the session read of them),
        // and so does the drawing opened again.
        if (session.ctx) {
            if (auto taken = session.refresh(); !taken)
                errln("plenk: could not read the drawing's changes: {}", shown_in_message(taken.error()));
        }
        // Changes that could not be saved are not dropped by opening another drawing: it waits until they are.
        if (session.ctx && session.ctx->unsaved_note()) {
            if (auto saved = session.save(); !saved) {
                report_unsaved(saved.error());
                return plenk::mcp::text_result(
                    fmt::format("Not opened: the takeoff of {} is not saved ({}), and opening another drawing would "
                                "lose its unsaved changes. That drawing stays open; call open_drawing again once its "
                                "takeoff can be written.",
                                session.path->string(), saved.error()),
                    true);
            }
        }
        auto opened = session.open(path->get<std::string>());
        if (!opened) return plenk::mcp::text_result(std::move(opened.error()), true);
        json result = plenk::mcp::text_result(std::move(*opened), false);
        for (const auto& note : session.notes) result["content"].push_back(json{{"text", note}, {"type", "text"}});
        session.unsaid.clear();
        return result;
    }
    if (!session.ctx) return plenk::mcp::text_result("No drawing is open. Call open_drawing with a PDF path first.", true);

    // While the takeoff can't be saved, every answer says so and why, until a save succeeds; the answer of a call
    // whose change could not be saved is an error: the change is held in memory only.
    bool edited = false;
    const auto told = [&session, &edited](json result) {
        if (auto unsaved = session.ctx->unsaved_note()) {
            result["content"].push_back(json{{"text", std::move(*unsaved)}, {"type", "text"}});
            if (edited) result["isError"] = true;
        }
        return result;
    };
    // What the pages are made of, and the page tree walked on the way, are taken as soon as they are read: no page
    // loaded later walks the tree again.
    if (session.identifying && session.identifying->done()) session.settle_evidence();
    // The agent works on what is on disk now. What opening the drawing found is told with the first answer.
    session.notes = std::exchange(session.unsaid, {});
    session.ctx->begin_call();
    if (auto taken = session.refresh(); !taken)
        return told(plenk::mcp::text_result("could not read the drawing's changes: " + taken.error(), true));
    // A tool's edit is saved at once, before its answer is written: pages that another program moved meanwhile are
    // taken in there, and the answer names them as they are now.
    session.ctx->settle = [&session, &edited] {
        edited = true;
        if (auto saved = session.save(); !saved) report_unsaved(saved.error());
    };
    auto output = tools::call(*session.ctx, name, std::move(arguments));
    session.ctx->settle = nullptr;
    take_tool_notes(session);
    json result;
    if (output) {
        if (auto saved = session.save(); !saved) report_unsaved(saved.error());
        take_tool_notes(session);
        result = plenk::mcp::output_result(*output);
    } else {
        // A refusal carries the notes too: why a view was refused, what a merge before it did.
        result = plenk::mcp::text_result(std::move(output.error()), true);
    }
    for (const auto& note : session.notes) result["content"].push_back(json{{"text", note}, {"type", "text"}});
    return told(std::move(result));
}

std::expected<void, std::string> serve_lines(Session& session, int in, int out) {
    const plenk::mcp::Backend backend{
        [] { return plenk::mcp::tool_list({open_drawing_tool()}, {}); },
        [&session](const std::string& name, json arguments) { return call(session, name, std::move(arguments)); },
    };
    agent::LineReader reader(in);
    for (;;) {
        auto line = reader.next();
        if (!line) return std::unexpected(std::move(line.error()));
        if (!*line) break;
        if ((*line)->too_long) {
            // The answer to an unreadable line is best effort, as for any parse error.
            (void)write_all(out, plenk::mcp::line_of(plenk::mcp::parse_error(
                                     fmt::format("message longer than {} bytes", agent::kMaxLineBytes))));
            continue;
        }
        const std::string& text = (*line)->text;
        // A line that is not valid UTF-8 is answered as one that is no JSON (see `answer`); the next line is read.
        if (utf8::trim_spaces(text).empty()) continue;

        auto response = plenk::mcp::answer(text, backend);
        if (!response) {
            (void)write_all(out, plenk::mcp::line_of(response.error()));
            continue;
        }
        if (*response) {
            if (auto written = write_all(out, plenk::mcp::line_of(**response)); !written) return written;
        }
    }
    // What other programs did since the last call (the PDF's pages changed under the takeoff file) is taken in
    // first, so that the file left behind holds the records where the pages are now.
    if (auto taken = session.refresh(); !taken) errln("plenk: could not read the drawing's changes: {}", shown_in_message(taken.error()));
    // Unlike the saves after tool calls, the last save has no later chance: its failure is the server's.
    if (auto saved = session.save(); !saved)
        return std::unexpected(fmt::format("could not save the takeoff: {}", saved.error()));
    return {};
}

std::expected<void, std::string> serve(const std::optional<std::string>& pdf) {
    Session session;
    if (pdf) {
        auto opened = session.open(*pdf);
        if (!opened) return std::unexpected(std::move(opened.error()));
    }
    ProtocolOutput output;
    return serve_lines(session, STDIN_FILENO, output.fd());
}

}  // namespace mcp

Result run_mcp(Mcp args) { return mcp::serve(args.pdf); }

}  // namespace plenk::cli
