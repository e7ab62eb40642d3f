// plenk agent end to end: the program as a child process against a scripted chat server.
#include "plenk_build_paths.hpp"
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "agent/tests/fake/fake_chat_server.hpp"
#include "core/drawing_lock.hpp"
#include "mcp_child.hpp"
#include "run_plenk.hpp"
#include "takeoffs.hpp"

namespace plenk::test {
namespace {

using nlohmann::json;
namespace sse = fake::sse;
using fake::Reply;

Reply answer(const std::string& text, const std::vector<std::pair<std::string, std::string>>& calls = {}) {
    return Reply::answer(text, calls, 12, 3);
}

Reply failure(const std::string& message) { return Reply::json_body(json{{"error", {{"message", message}}}}, 503); }

class AgentCmd : public ::testing::Test {
protected:
    TempDir dir;
    fake::Server server;
    std::filesystem::path pdf = copy_fixture("drawing-set.pdf", dir.path());

    Outcome agent(const std::vector<std::string>& extra = {}, RunOptions o = {}) {
        o.env["PLENK_BASE_URL"] = server.base_url();
        o.env["PLENK_MODEL"] = "fake-model";
        o.env["PLENK_API_KEY"] = std::nullopt;
        o.timeout_seconds = 60;
        std::vector<std::string> args = {"agent", pdf.string(), "count the doors", "--page", "3"};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_plenk(args, o);
    }
};

TEST_F(AgentCmd, ReplyGoesToStandardOutputAndTheTraceToStandardError) {
    const std::string long_args = json{{"query", std::string(200, 'q')}}.dump();
    server.push(answer("Looking. ", {{"get_drawing", "{}"}, {"search_text", long_args}}));
    server.push(answer("Two doors."));
    save_takeoff(pdf, marks_on({1, 3}));
    const auto takeoff = sidecar::sidecar_path(pdf);
    const std::string before = read_file(takeoff);
    const auto written = std::filesystem::last_write_time(takeoff);
    Outcome r = agent();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Looking. Two doors.");
    EXPECT_NE(r.err.find("\n→ get_drawing {}\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\n→ search_text " + long_args.substr(0, 160) + "…\n"), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.find("  ✓ get_drawing: ") != std::string::npos ||
                r.err.find("  ✗ get_drawing: Error: ") != std::string::npos)
        << r.err;
    EXPECT_TRUE(r.err.ends_with("\n(2 steps)\n")) << r.err;
    // Nothing was changed, so nothing was written.
    EXPECT_EQ(r.err.find("saved takeoff"), std::string::npos);
    EXPECT_EQ(read_file(takeoff), before);
    EXPECT_EQ(std::filesystem::last_write_time(takeoff), written);
    auto body = server.requests().at(0).json();
    EXPECT_EQ(body["model"], "fake-model");
    EXPECT_EQ(body["messages"][1]["content"],
              "[Viewer: page 3 of 6 (1) · page has no scale]\n\ncount the doors");
}

TEST_F(AgentCmd, AFailedTurnExitsWithStatusOneAndItsReason) {
    server.push(failure("down"));
    server.push(failure("still down"));
    Outcome r = agent();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Told once, as the turn reports it, and not again as the program's error.
    EXPECT_EQ(r.err,
              "\nerror: model server returned 503 Service Unavailable: still down\n"
              "\n(0 steps)\n");
}

// A reply that holds nothing to show or run (no choices at all, or a tool call whose name never came) is a bad answer:
// asked for once more, then the turn fails with the reason and status 1, never status 0 with no text.
TEST_F(AgentCmd, AReplyWithoutChoicesOrWithANamelessToolCallFailsTheTurn) {
    struct Case {
        const char* why;
        Reply reply;
        std::string reason;
    };
    const Case cases[] = {
        {"no choices at all", Reply::events({sse::usage(12, 3)}), "the reply held no choices"},
        {"no chunk at all", Reply::events({}), "the reply held no choices"},
        {"a tool call with an empty name",
         Reply::events({sse::tool_call(0, "call_1", "", R"({"page":1})"), sse::finish("tool_calls"), sse::usage(12, 3)}),
         "the reply held a tool call without a name"},
        {"a named call beside a nameless one",
         Reply::events({sse::tool_call(0, "call_1", "get_drawing", "{}"), sse::tool_call(1, "call_2", "", "{}"),
                        sse::finish("tool_calls")}),
         "the reply held a tool call without a name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        server.push(c.reply);
        server.push(c.reply);
        Outcome r = agent();
        const std::string error = "bad response from model server: " + c.reason;
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "\nerror: " + error + "\n\n(0 steps)\n");
    }
    EXPECT_EQ(server.requests().size(), 8u);
}

TEST_F(AgentCmd, WhatTheTurnChangedIsSavedEvenWhenItFailsLater) {
    save_takeoff(pdf, marks_on({1}));
    server.push(answer("", {{"view", R"({"page": 3})"}}));
    server.push(answer("", {{"add_marks", R"({"view": "v1", "boxes": [[10, 10, 40, 40]], "category": "Door"})"}}));
    server.push(failure("down"));
    server.push(failure("still down"));
    Outcome r = agent();
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string saved = "saved takeoff → " + sidecar::sidecar_path(pdf).string() + "\n";
    EXPECT_TRUE(r.err.ends_with("\nerror: model server returned 503 Service Unavailable: still down\n\n(2 steps)\n" +
                                saved))
        << r.err;
    EXPECT_EQ(load_takeoff(pdf).marks.size(), 2u);
}

// The turn's edit can't be saved (a folder stands at the name of the drawing's journal): the model was told its edit
// was made, so the error says that the turn's changes are not saved, and why.
TEST_F(AgentCmd, AFailedSaveSaysTheTurnsChangesAreNotSaved) {
    save_takeoff(pdf, marks_on({1}));
    server.push(answer("", {{"view", R"({"page": 3})"}}));
    server.push(answer("", {{"add_marks", R"({"view": "v1", "boxes": [[10, 10, 40, 40]], "category": "Door"})"}}));
    server.push(answer("Added a door."));
    const std::filesystem::path blocker = sidecar::journal_path(pdf);
    std::filesystem::create_directories(blocker / "x");
    Outcome r = agent();
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("\nplenk: the turn's changes are not saved: io: cannot lock " + pdf.string() + ": " +
                         blocker.string() + " is in the way: it is a folder, not a file"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(load_takeoff(pdf).marks.size(), 1u);
}

// The reply can't be written: its reader went away (as with `| head -c 10`), or the disk is full. The turn
// stops at once, what it changed is saved, and the program ends quietly or with the write's error.
TEST_F(AgentCmd, AReplyThatCannotBeWrittenStopsTheTurnAfterSavingItsEdits) {
    struct Case {
        const char* name;
        RunOptions options;
        int status;
        std::vector<std::string> last_lines;  // of standard error; "…" ends a line's expected beginning
    };
    RunOptions closed;
    closed.close_stdout_after = 0;
    RunOptions full;
    full.stdout_file = "/dev/full";
    for (auto& c : {Case{"reader gone", closed, 0, {"  ✓ add_marks: …"}},
                    Case{"disk full", full, 1,
                         {"  ✓ add_marks: …", "plenk: failed printing to stdout: No space left on device (os error 28)"}}}) {
        SCOPED_TRACE(c.name);
        save_takeoff(pdf, marks_on({1}));
        server.push(answer("", {{"view", R"({"page": 3})"}}));
        server.push(answer("", {{"add_marks", R"({"view": "v1", "boxes": [[10, 10, 40, 40]], "category": "Door"})"}}));
        // The first words of the reply, then nothing until the program lets go of the stream.
        server.push(Reply{200, "text/event-stream",
                          {fake::Step::send(sse::event(sse::content("Marked one door. "))), fake::Step::stall()}});
        const std::size_t before = server.requests().size();
        Outcome r = agent({}, c.options);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(server.requests().size(), before + 3);  // no model call after the failed write
        EXPECT_EQ(load_takeoff(pdf).marks.size(), 2u);
        // Nothing is printed after the failed write but its error: no steps line, no saved line, no fatal failure.
        const auto lines = lines_of(r.err);
        ASSERT_GE(lines.size(), c.last_lines.size()) << r.err;
        for (std::size_t i = 0; i < c.last_lines.size(); ++i) {
            const std::string& want = c.last_lines[i];
            const std::string& got = lines[lines.size() - c.last_lines.size() + i];
            if (want.ends_with("…")) {
                EXPECT_TRUE(got.starts_with(want.substr(0, want.size() - std::string("…").size()))) << r.err;
            } else {
                EXPECT_EQ(got, want) << r.err;
            }
        }
        EXPECT_EQ(r.err.find("panicked"), std::string::npos) << r.err;
        server.release_stalls();
    }
}

// Ctrl+C or SIGTERM while the model keeps the turn waiting: the turn stops, what it changed is saved, and plenk
// says so and ends by the signal, as a shell expects of a program it stopped.
TEST_F(AgentCmd, AStoppedTurnSavesWhatItChangedThenEndsByTheSignal) {
    // What the test program was given does not decide what plenk does with the signals.
    struct DefaultSignals {
        struct sigaction old_int {}, old_term {};
        DefaultSignals() {
            struct sigaction dfl {};
            dfl.sa_handler = SIG_DFL;
            ::sigaction(SIGINT, &dfl, &old_int);
            ::sigaction(SIGTERM, &dfl, &old_term);
        }
        ~DefaultSignals() {
            ::sigaction(SIGINT, &old_int, nullptr);
            ::sigaction(SIGTERM, &old_term, nullptr);
        }
    } defaults;
    const std::map<std::string, std::optional<std::string>> env = {
        {"PLENK_BASE_URL", server.base_url()}, {"PLENK_MODEL", "fake-model"}, {"PLENK_API_KEY", std::nullopt}};
    const std::string takeoff = sidecar::sidecar_path(pdf).string();
    for (const int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        std::filesystem::remove(takeoff);
        server.push(answer("", {{"create_category", R"({"name": "Kept1"})"}}));
        // The first words of the reply, then nothing: the model hangs.
        server.push(Reply{200, "text/event-stream",
                          {fake::Step::send(sse::event(sse::content("Counting. "))), fake::Step::stall()}});
        const std::size_t before = server.requests().size();
        McpChild plenk(PLENK_CLI_PATH, {"agent", pdf.string(), "count the doors", "--page", "3"}, env);
        // The second model call is under way: the turn waits on the model.
        ASSERT_TRUE(server.wait_for_requests(before + 2, std::chrono::minutes(2))) << plenk.err();
        ::kill(plenk.pid(), sig);
        EXPECT_EQ(plenk.finish(), 128 + sig) << plenk.err();
        server.release_stalls();
        const std::string err = plenk.err();
        EXPECT_NE(err.find("\n→ create_category {\"name\":\"Kept1\"}\n  ✓ create_category: Created Count item 'Kept1'"),
                  std::string::npos)
            << err;
        EXPECT_TRUE(err.ends_with("\n(1 steps)\nsaved takeoff → " + takeoff + "\nplenk: stopped by " +
                                  (sig == SIGINT ? "SIGINT" : "SIGTERM") + "\n"))
            << err;
        const TakeoffData saved = load_takeoff(pdf);
        ASSERT_EQ(saved.categories.size(), 1u);
        EXPECT_EQ(saved.categories[0].name, "Kept1");
    }
}

// What the model sends reaches the terminal with its control characters escaped: tool names in the trace, the
// tools' answers, the reply (which keeps its line breaks). A takeoff item named with control characters is refused.
TEST_F(AgentCmd, ControlCharactersFromTheModelNeverReachTheTerminal) {
    server.push(answer("", {{"\x1b]0;owned\x07get_drawing", "{}"},
                            {"create_category", json{{"name", "\x1b[2J\x07" "Door"}}.dump()},
                            {"get_drawing", json{{"note", "\x1b[5m\xc2\x9b"}}.dump()}}));
    server.push(answer("Done \x1b[31mred\x1b[0m.\nNext\tline\r"));
    Outcome r = agent();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Done \\e[31mred\\e[0m.\nNext\tline\\r");
    for (const std::string raw : {"\x1b", "\x07", "\r", "\xc2\x9b"}) {
        EXPECT_EQ(r.err.find(raw), std::string::npos) << r.err;
    }
    EXPECT_NE(r.err.find("\n→ \\e]0;owned\\u{7}get_drawing {}\n  ✗ \\e]0;owned\\u{7}get_drawing: "), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("\n  ✗ create_category: Error: the name \"\\e[2J\\u{7}Door\" holds the control character U+001B: "
                         "a name may not hold control characters\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("\n→ get_drawing {\"note\":\"\\u001b[5m\\u{9b}\"}\n"), std::string::npos) << r.err;
    // Nothing was stored.
    EXPECT_FALSE(std::filesystem::exists(sidecar::sidecar_path(pdf)));
}

// The calls of a reply are told apart by their indexes in the stream, whatever those are: a reply of more than 128
// calls is refused whole (retried once, then the turn fails), however high the indexes; five calls far out all run.
TEST_F(AgentCmd, ToolCallsAreCountedByTheirDistinctIndexes) {
    const auto reply = [](int first_index, int count) {
        std::vector<json> chunks;
        for (int i = 0; i < count; ++i) {
            chunks.push_back(sse::tool_call(first_index + i, "call_" + std::to_string(i + 1), "get_drawing", "{}"));
        }
        chunks.push_back(sse::finish("tool_calls"));
        return Reply::events(chunks);
    };
    {
        server.push(reply(5000, 129));
        server.push(reply(5000, 129));
        Outcome r = agent();
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err.find("→"), std::string::npos) << r.err;
        EXPECT_EQ(r.err,
                  "\nerror: bad response from model server: the reply held more than 128 tool calls\n\n(0 steps)\n");
        EXPECT_EQ(server.requests().size(), 2u);
    }
    server.push(reply(1020, 5));
    server.push(answer("Five looks."));
    Outcome r = agent();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Five looks.");
    std::size_t runs = 0;
    for (std::size_t at = r.err.find("\n→ get_drawing {}\n"); at != std::string::npos;
         at = r.err.find("\n→ get_drawing {}\n", at + 1)) {
        ++runs;
    }
    EXPECT_EQ(runs, 5u) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n(2 steps)\n")) << r.err;
}

TEST_F(AgentCmd, EndpointChoiceErrors) {
    RunOptions o;
    o.env["PLENK_BASE_URL"] = std::nullopt;
    o.env["PLENK_API_KEY"] = std::nullopt;
    o.env["PLENK_MODEL"] = std::nullopt;
    for (const char* model : {"some-model", "LOCAL:abc"}) {
        Outcome r = run_plenk({"agent", pdf.string(), "hi", "--model", model}, o);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "plenk: --base-url is required unless --model local:<id>\n");
    }
    // A missing PDF is reported before any request is made.
    Outcome r = run_plenk({"agent", (dir / "missing.pdf").string(), "hi", "--model", "m", "--base-url",
                           server.base_url()}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("plenk: pdfium: ", 0), 0u) << r.err;
    EXPECT_TRUE(server.requests().empty());
}

// The page the user looks at is one of the drawing's, as with render and text: page 0 and pages past the last are
// refused before the model is asked anything (it would be told "[Viewer: page 9 of 6 …]").
TEST_F(AgentCmd, APageOutsideTheDrawingIsRefusedBeforeAnyRequest) {
    RunOptions o;
    o.env["PLENK_API_KEY"] = std::nullopt;
    for (const char* page : {"0", "7", "4294967295"}) {
        SCOPED_TRACE(page);
        Outcome r = run_plenk({"agent", pdf.string(), "hi", "--model", "m", "--base-url", server.base_url(), "--page",
                               page}, o);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string("plenk: page ") + page + " out of range (1..=6)\n");
        EXPECT_EQ(r.out, "");
    }
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace plenk::test
