// The command line itself: usage errors, help and version, and what passes the parser.
#include <gtest/gtest.h>

#include <filesystem>

#include "run_plenk.hpp"

using plenk::test::Outcome;
using plenk::test::run_plenk;
using plenk::test::RunOptions;
using plenk::test::TempDir;
using plenk::test::write_file;

namespace {

// One command line, given without the program name, and the reason it is in its table. Two tables
// share the type and differ only in the outcome their tests expect: kUsageErrors wants status 2,
// kAccepted wants status 1. `why` is not compared with any output; it is the trace that tells
// which row failed.
struct Case {
    std::vector<std::string> args;
    std::string why;
};

// The three variables are unset so that the environment of whoever runs the tests can't change a
// result. With PLENK_MODEL set there, for example, the row `agent a.pdf hello` would have its
// model and would no longer be a usage error.
RunOptions without_agent_env() {
    RunOptions o;
    o.env["PLENK_MODEL"] = std::nullopt;
    o.env["PLENK_BASE_URL"] = std::nullopt;
    o.env["PLENK_API_KEY"] = std::nullopt;
    return o;
}

// The numeric rows sit at the edges of their types. 4294967296 is 2^32, one more than a 32-bit
// unsigned page number can hold; 1e99 is beyond the largest 32-bit float (about 3.4e38); 1e-50
// would round to zero in one. Negative zero compares equal to zero, so a test for "less than 0"
// alone would let it through. The 0.99 row pairs with `--dpi 1` in kAccepted: together they fix
// the lowest dpi at 1, itself included.
const std::vector<Case> kUsageErrors = {
    {{}, "no subcommand"},
    {{"nope"}, "unknown subcommand"},
    {{"info"}, "missing PDF"},
    {{"info", "a.pdf", "--json"}, "option of another subcommand"},
    {{"render", "a.pdf"}, "render without -o"},
    {{"--page", "3", "render", "a.pdf", "-o", "x.png"}, "option before the subcommand"},
    {{"render", "a.pdf", "-o", "x.png", "--page", "-1"}, "negative page"},
    {{"render", "a.pdf", "-o", "x.png", "--page", "1.5"}, "fractional page"},
    {{"render", "a.pdf", "-o", "x.png", "--page", "0x10"}, "hexadecimal page"},
    {{"render", "a.pdf", "-o", "x.png", "--page", "+3"}, "signed page"},
    {{"render", "a.pdf", "-o", "x.png", "--page", "4294967296"}, "page beyond 32 bits"},
    {{"render", "a.pdf", "-o", "x.png", "--page", ""}, "empty page"},
    {{"render", "a.pdf", "-o", "x.png", "--dpi", "abc"}, "dpi not a number"},
    {{"render", "a.pdf", "-o", "x.png", "--dpi", "0x10"}, "hexadecimal dpi"},
    {{"render", "a.pdf", "-o", "x.png", "--dpi", "1e99"}, "dpi beyond 32-bit float"},
    {{"render", "a.pdf", "-o", "x.png", "--dpi", "-5"}, "negative dpi"},
    {{"render", "a.pdf", "-o", "x.png", "--dpi", "0"}, "zero dpi"},
    {{"render", "a.pdf", "-o", "x.png", "--dpi", "-0"}, "negative zero dpi"},
    {{"render", "a.pdf", "-o", "x.png", "--dpi", "0.001"}, "a thousandth of a dpi"},
    {{"render", "a.pdf", "-o", "x.png", "--dpi", "0.99"}, "dpi below 1"},
    {{"render", "a.pdf", "-o", "x.png", "--dpi", "1e-50"}, "dpi below the smallest 32-bit float"},
    {{"render", "a.pdf", "-o", "x.png", "--hide-layer", "A", "B"}, "one value per --hide-layer"},
    {{"render", "a.pdf", "-o"}, "-o without its value"},
    {{"text", "a.pdf", "--json=false"}, "a flag takes no value"},
    {{"render", "a.pdf", "-o", "x.png", "--markups=no"}, "a flag takes no value, whatever it says"},
    {{"search", "a.pdf", "x", "--whole-word=0"}, "a flag takes no value (search)"},
    {{"search", "a.pdf"}, "search without query"},
    {{"split", "a.pdf", "-o", "d", "--every", "2", "--ranges", "1-"}, "--every with --ranges"},
    {{"split", "a.pdf", "-o", "d", "--every", "2", "--bookmarks"}, "--every with --bookmarks"},
    {{"split", "a.pdf", "--every", "2"}, "split without -o"},
    {{"extract", "a.pdf", "-o", "x.pdf"}, "extract without --pages"},
    {{"delete", "a.pdf"}, "delete without --pages"},
    {{"rotate", "a.pdf", "--pages", "1", "--turns", "x"}, "turns not a number"},
    {{"models", "list", "--context", "-5"}, "negative context"},
    {{"models", "list", "--context", "0"}, "a context of no token"},
    {{"models", "catalog", "--context", "00"}, "a context of no token, catalog"},
    {{"agent", "a.pdf", "hi", "--model", "m", "--context", "0"}, "a context of no token, agent"},
    {{"models", "nope"}, "unknown models subcommand"},
    {{"agent", "a.pdf", "hello"}, "agent without model or PLENK_MODEL"},
    {{"agent", "a.pdf"}, "agent without prompt"},
    {{"mcp", "a.pdf", "b.pdf"}, "mcp with two PDFs"},
    {{"help", "nope"}, "help for an unknown subcommand"},
};

// The checks are EXPECTs, so a failing row is reported under its trace and the rows after it still
// run.
TEST(Grammar, UsageErrorsEndWithStatusTwoAndTheUsageOnStandardError) {
    for (const auto& c : kUsageErrors) {
        SCOPED_TRACE(c.why);
        Outcome r = run_plenk(c.args, without_agent_env());
        // Status 2 is kept apart from status 1, which AcceptedCommandLinesReachTheirSubcommand
        // expects from a subcommand that started and then failed.
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("Usage: plenk"), std::string::npos) << r.err;
        // "plenk: " with the colon starts the message of a subcommand that ran and failed. The
        // usage line has "plenk" followed by no colon, so it does not trip this check.
        EXPECT_EQ(r.err.find("plenk: "), std::string::npos) << "no subcommand may run: " << r.err;
    }
}

// An empty file name names no file: every command and option that takes one refuses it as a usage error, before
// anything runs or is made (a lock file "..plenk.lock" in the current folder, say).
TEST(Grammar, AnEmptyFileNameIsAUsageErrorAndMakesNothing) {
    TempDir dir;
    // The file exists, so a row that also names s.pdf can't be refused because that file is
    // missing. It is the one entry the folder may hold after every command.
    write_file(dir / "s.pdf", "not read");
    // Each row has exactly one empty name and is otherwise complete, so that the empty name is the
    // one thing to refuse. That is why the agent row carries a model: without it, the missing
    // model would be a usage error too. The merge rows put the empty name first among the inputs,
    // last among them, and at the output.
    const std::vector<std::vector<std::string>> commands = {
        {"info", ""},
        {"render", "", "-o", "x.png"},
        {"render", "s.pdf", "-o", ""},
        {"text", ""},
        {"search", "", "door"},
        {"layers", ""},
        {"split", "", "-o", "parts"},
        {"split", "s.pdf", "-o", ""},
        {"merge", "", "s.pdf", "-o", "m.pdf"},
        {"merge", "s.pdf", "", "-o", "m.pdf"},
        {"merge", "s.pdf", "s.pdf", "-o", ""},
        {"extract", "", "--pages", "1", "-o", "x.pdf"},
        {"extract", "s.pdf", "--pages", "1", "-o", ""},
        {"delete", "", "--pages", "1"},
        {"rotate", "", "--pages", "1"},
        {"export", ""},
        {"export", "s.pdf", "--pdf-out", ""},
        {"export", "s.pdf", "--csv", ""},
        {"export", "s.pdf", "--summary", ""},
        {"agent", "", "hello", "--model", "m", "--base-url", "http://127.0.0.1:9"},
        {"mcp", ""},
    };
    RunOptions o = without_agent_env();
    // The relative names in the rows (s.pdf, parts, m.pdf) resolve in the temporary folder, and a
    // file made by mistake in the current folder shows up in the listing below.
    o.cwd = dir.path();
    for (const auto& args : commands) {
        std::string line;
        // The quotes make the empty argument visible in the trace: the first row reads 'info' ''.
        for (const auto& a : args) line += " '" + a + "'";
        SCOPED_TRACE(line);
        Outcome r = run_plenk(args, o);
        EXPECT_EQ(r.status, 2) << r.err;
        // Status 2 and the usage text would also follow from some other mistake in a row; this
        // message ties the refusal to the empty path.
        EXPECT_NE(r.err.find("a path can't be empty"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Usage: plenk"), std::string::npos) << r.err;
        // The folder is listed after each command, so the first row reported is the one that left
        // something behind. The entry stays there, so the rows after it fail as well.
        std::vector<std::string> entries;
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) entries.push_back(e.path().filename());
        EXPECT_EQ(entries, std::vector<std::string>{"s.pdf"});
    }
}

// Nobody asked for help here, so it goes to standard error with status 2, whereas `--help` prints
// to standard output with status 0. The empty row of kUsageErrors asks only for a usage line; this
// test asks for the program's title and a subcommand's name as well.
TEST(Grammar, WithoutArgumentsTheHelpGoesToStandardError) {
    Outcome r = run_plenk({});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("Quorbel: PDF takeoff tools and a drawing agent"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("render"), std::string::npos);
}

// The two texts describe `list` and `catalog`, which shows that the help is that of `models` and
// not the program's.
TEST(Grammar, ModelsAloneShowsItsOwnHelpWithStatusTwo) {
    Outcome r = run_plenk({"models"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Installed local models with a fit verdict"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("The downloadable catalog with a fit verdict"), std::string::npos) << r.err;
}

// Command lines the parser accepts: whatever the subcommand then does, it is not a usage error.
const std::vector<Case> kAccepted = {
    {{"render", "missing.pdf", "-o", "x.png", "--page", "010"}, "leading zero is decimal"},
    {{"render", "missing.pdf", "--out=x.png"}, "long option joined by ="},
    {{"render", "missing.pdf", "-ox.png"}, "short option joined"},
    {{"render", "missing.pdf", "-o", "x.png", "--hide-layer", "A", "--hide-layer", "B"}, "repeated --hide-layer"},
    {{"render", "missing.pdf", "-o", "x.png", "--dpi", "72.5", "--region", "0,0,0.5,0.5", "--markups"}, "all options"},
    {{"rotate", "missing.pdf", "--pages", "1", "--turns", "0"}, "zero turns"},
    {{"render", "missing.pdf", "-o", "x.png", "--dpi", "1"}, "the lowest dpi"},
    {{"render", "missing.pdf", "-o", "x.png", "--dpi", "+1.0e0"}, "the lowest dpi, written otherwise"},
    {{"split", "missing.pdf", "-o", "d", "--every", "0"}, "parts of no pages count as parts of one"},
    {{"split", "missing.pdf", "-o", "d", "--ranges", "1-", "--bookmarks"}, "--ranges with --bookmarks"},
    {{"merge", "-o", "x.pdf"}, "merge without inputs"},
    {{"export", "missing.pdf"}, "export without outputs"},
    {{"mcp", "missing.pdf"}, "mcp with a PDF"},
};

// Status 1 is the proof that the parser let the line through: the subcommand started and then
// failed, mostly because missing.pdf does not exist. A row whose subcommand could succeed would
// end with 0 and fail here, so a new row needs an input that can't be opened or another failure
// after parsing.
TEST(Grammar, AcceptedCommandLinesReachTheirSubcommand) {
    for (const auto& c : kAccepted) {
        SCOPED_TRACE(c.why);
        Outcome r = run_plenk(c.args, without_agent_env());
        EXPECT_EQ(r.status, 1) << r.err;
        // A search with rfind from position 0 can match only at the very start, so 0 means the
        // output begins with "plenk: "; a message further on gives npos.
        EXPECT_EQ(r.err.rfind("plenk: ", 0), 0u) << r.err;
    }
}

// With no drawing named there is nothing to fail on, unlike `mcp missing.pdf` in kAccepted, so the
// end of the input is a normal end. Standard output must stay empty because it carries the
// protocol's messages: a greeting there would reach the client as a broken one.
TEST(Grammar, McpWithoutAPdfServesUntilItsInputEnds) {
    Outcome r = run_plenk({"mcp"}, without_agent_env());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

// The counterpart of the kUsageErrors row without a model: the same form of command line moves
// from status 2 to status 1 once PLENK_MODEL is set, since the parser is satisfied and the missing
// PDF is what fails.
TEST(Grammar, RequiredModelComesFromTheEnvironment) {
    RunOptions o = without_agent_env();
    o.env["PLENK_MODEL"] = "some-model";
    Outcome r = run_plenk({"agent", "missing.pdf", "hello"}, o);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err.rfind("plenk: ", 0), 0u) << r.err;
}

// The version is answered at every level tried, nested `models list` included, and before required
// arguments are missed: `render --version` names neither a PDF nor an output. The output is
// compared whole, so the text here has to change with the program's version.
TEST(Grammar, VersionOnProgramAndSubcommands) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--version"}, {"-V"}, {"render", "--version"}, {"models", "list", "-V"}, {"info", "-V"}}) {
        SCOPED_TRACE(args.front());
        Outcome r = run_plenk(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "plenk 0.0.2\n");
        EXPECT_EQ(r.err, "");
    }
}

// Each text has to occur somewhere in the output, in any order. The match is exact, so a text that
// the help broke over two lines would not be found.
struct HelpCase {
    std::vector<std::string> args;
    std::vector<std::string> texts;
};

TEST(Grammar, HelpGoesToStandardOutputWithTheTextsOfEachSubcommand) {
    const std::vector<HelpCase> cases = {
        {{"--help"},
         {"Quorbel: PDF takeoff tools and a drawing agent",
          "Pages, sizes, labels, layers, bookmarks and the takeoff summary",
          "Render a page (or region) to PNG, optionally with the takeoff drawn on it",
          "Text on a page (optionally a region), with positions as JSON", "Find text across the drawing set",
          "List the PDF's layers", "Split into several files (takeoffs follow their pages)",
          "Merge PDFs in order (takeoffs merge too)", "Copy pages into a new PDF, e.g. --pages \"3,1-2\"",
          "Delete pages in place (a backup of the original is kept once)",
          "Rotate pages clockwise in place by 90° × turns",
          "Export the takeoff: flattened PDF, markups CSV, quantity summary CSV",
          "Local models: list installed, check memory fit",
          "Ask the drawing agent something about a PDF (headless)",
          "Serve the drawing tools over MCP (stdio) for Claude Desktop, Cursor, etc", "help"}},
        {{"-h"}, {"Usage: plenk"}},
        {{"render", "--help"},
         {"PDF", "--page PAGE", "[default: 1]", "--dpi DPI", "[default: 150]", "x,y,w,h as fractions of the page",
          "Draw the takeoff (marks, measurements, markups)", "Hide PDF layers by name (repeatable)", "-o,--out OUT"}},
        {{"help", "render"}, {"Usage: plenk render", "x,y,w,h as fractions of the page"}},
        {{"split", "-h"}, {"e.g. \"1-12,13-40,41-\"", "--every EVERY", "--bookmarks", "-o,--out-dir OUT_DIR"}},
        {{"rotate", "--help"}, {"--turns TURNS", "[default: 1]", "--pages PAGES"}},
        {{"agent", "--help"},
         {"PROMPT", "OpenAI-compatible base URL (llama-server, LM Studio, a cloud proxy…)", "PLENK_BASE_URL",
          "PLENK_API_KEY", "prefer PLENK_API_KEY, since every user on the machine can read a command line",
          "PLENK_MODEL", "Model id at that endpoint, or \"local:<installed id>\" to start llama-server",
          "[default: 32768]"}},
        {{"help", "models", "list"}, {"Usage: plenk models list", "--context CONTEXT", "[default: 32768]"}},
        {{"models", "--help"}, {"list", "catalog"}},
        {{"mcp", "--help"}, {"Drawing to open at start (tools can also open one)"}},
        {{"export", "--help"}, {"--pdf-out PDF_OUT", "--csv CSV", "--summary SUMMARY"}},
        {{"help"}, {"Quorbel: PDF takeoff tools and a drawing agent"}},
    };
    for (const auto& c : cases) {
        // The second word is added only where there is one, since rows such as `--help` have a
        // single argument.
        SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
        Outcome r = run_plenk(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        for (const auto& text : c.texts) EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    }
}

// Help that showed the current value of an option read from the environment would print the key on
// the screen and into logs. The variables' names belong in the help, as the test above expects;
// their values do not.
TEST(Grammar, HelpNeverShowsTheApiKey) {
    RunOptions o;
    o.env["PLENK_API_KEY"] = "sk-very-secret-4711";
    o.env["PLENK_MODEL"] = "model-from-env";
    for (const auto& args : std::vector<std::vector<std::string>>{{"agent", "--help"}, {"help", "agent"}, {"--help"}}) {
        Outcome r = run_plenk(args, o);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.find("sk-very-secret-4711"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("model-from-env"), std::string::npos) << r.out;
    }
}

// Writing to a pipe that nobody reads raises SIGPIPE, or fails with EPIPE where the signal is
// ignored. Status 0 and an empty standard error mean that neither is reported as a failure, as
// when a pager is closed early.
TEST(Grammar, HelpIntoAClosedPipeEndsQuietly) {
    RunOptions o;
    o.close_stdout_after = 0;
    Outcome r = run_plenk({"--help"}, o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

}  // namespace
