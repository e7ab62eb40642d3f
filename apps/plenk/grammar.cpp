// The command-line grammar of plenk, declared with CLI11. This is the only file that includes CLI11 (it is slow to
// compile); everything else sees the parsed `Cli`.
#include "cli.hpp"

#include <CLI/CLI.hpp>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace plenk::cli {
namespace {

constexpr const char* kVersion = PLENK_VERSION;
constexpr const char* kAbout = "Quorbel: PDF takeoff tools and a drawing agent";

// Unsigned 32-bit whole numbers are decimal only: no sign, no fraction, no base prefix, so "010" is ten.
// The transform hands CLI11 the canonical digits, which its own (base-guessing) conversion then reads unchanged.
std::string check_u32(std::string& text) {
    // With anything but digits refused here, a failure of from_chars below can only mean overflow,
    // so each message fits its cause: "-1", "1.5" and "" stop here, "4294967296" stops there.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return "'" + text + "' is not a whole number";
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (ec != std::errc{} || end != text.data() + text.size())
        return "'" + text + "' is too large (at most 4294967295)";
    // Writing through the reference changes the option's text: "010" parses as 10 and goes on as
    // "10", with no leading zero left to be taken for octal.
    text = std::to_string(value);
    return {};
}

// 32-bit floats in decimal form (optional sign, digits with an optional point, optional exponent); hexadecimal
// forms, infinities and NaN are refused, and so is anything too large for a 32-bit float.
std::string check_f32(std::string& text) {
    std::string_view s = text;
    // The shape is walked by hand because from_chars alone would accept "inf" and "nan", and would
    // stop quietly at the first character it can't use. The index has to reach the end of the text
    // for it to pass.
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // Digits on both sides of the point go into one count, so "5." and ".5" pass while "." and "-"
    // do not.
    std::size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    }
    bool ok = digits > 0;
    if (ok && i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        // An exponent mark needs digits of its own: "1e3" passes, "1e" and "1e+" are refused.
        std::size_t exp_digits = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
        ok = exp_digits > 0;
    }
    // Leftover characters are caught by the index: for "0x10" the walk stops at the x, with i at 1
    // and the size 4.
    if (!ok || i != s.size()) return "'" + text + "' is not a decimal number";
    // from_chars takes a leading minus but not a plus, so the plus is cut off. Calling front() is
    // fine because the check above let through only text with at least one digit.
    std::string_view body = s.front() == '+' ? s.substr(1) : s;
    float value = 0;
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    // This is where well-formed but oversized text ends up: "1e39" has the right shape, yet is
    // above the largest 32-bit float (about 3.4e38).
    if (ec != std::errc{} || end != body.data() + body.size() || !std::isfinite(value))
        return "'" + text + "' is out of range";
    return {};
}

// A resolution: a DPI below 1 (less than a pixel for an inch of paper) renders no page as anything but a speck, and
// one of 0 or less none at all.
std::string check_dpi(std::string& text) {
    // Must come first: it guarantees a non-empty, fully numeric text, which the front() call and
    // the unchecked from_chars below depend on.
    if (auto why = check_f32(text); !why.empty()) return why;
    std::string_view body = text;
    if (body.front() == '+') body.remove_prefix(1);
    float value = 0;
    std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    // Written as a negated comparison so that a value which compares false with everything would
    // be refused too. "0.5" and "-3" fail, "1" is the lowest that passes.
    if (!(value >= 1.0f)) return "'" + text + "' is too low: a DPI is at least 1";
    return {};
}

// A context size holds at least one token.
std::string check_context(std::string& text) {
    // check_u32 also rewrites the text to its shortest digits, so "000" arrives at the next line
    // as "0" and one comparison covers every spelling of zero.
    if (auto why = check_u32(text); !why.empty()) return why;
    if (text == "0") return "'0' holds no token: a context size is at least 1";
    return {};
}

// A file name is never empty: "" names no file (and would put a drawing's files beside nothing).
std::string check_file_name(std::string& text) {
    if (text.empty()) return "a path can't be empty";
    return {};
}

// The validator is built once, on the first call, and shared by the options that name files. Its
// empty description matters: CLI11 appends a validator's description to the option's type name,
// which would then show up in the help.
const CLI::Validator& file_name() {
    static const CLI::Validator v(check_file_name, "", "file");
    return v;
}

// Attach this with transform(), not check(): CLI11 runs a check on a copy of the text, so the
// rewritten digits of check_u32 would be lost.
const CLI::Validator& u32_number() {
    static const CLI::Validator v(check_u32, "", "u32");
    return v;
}
// This one only accepts or refuses and leaves the text as typed, so check() is enough for it.
const CLI::Validator& dpi_number() {
    static const CLI::Validator v(check_dpi, "", "dpi");
    return v;
}
// Needs transform() as well, since check_context passes on the digits rewritten by check_u32.
const CLI::Validator& context_number() {
    static const CLI::Validator v(check_context, "", "context");
    return v;
}

// CLI11's layout, with each option's default and environment variable shown beside its help text. Only the
// variable's name is shown, never its value.
class HelpFormatter : public CLI::Formatter {
public:
    // Replaces CLI11's own version, which would also print defaults, variables and conflicts in
    // this column; make_option_desc puts those after the help text instead. A type size of 0 marks
    // a flag, which takes no value and so gets nothing here.
    std::string make_option_opts(const CLI::Option* opt) const override {
        std::string out;
        if (opt->get_type_size() != 0) {
            if (!opt->get_type_name().empty()) out += " " + opt->get_type_name();
            // An option bound to a vector has this maximum, so the INPUTS of merge are followed by
            // " ...".
            if (opt->get_expected_max() == CLI::detail::expected_max_vector_size) out += " ...";
            if (opt->get_required()) out += " (required)";
        }
        return out;
    }
    std::string make_option_desc(const CLI::Option* opt) const override {
        std::string desc = opt->get_description();
        // Joins parts with one space, and adds none at the front when an option has no help text
        // of its own.
        auto add = [&desc](const std::string& part) {
            if (!desc.empty()) desc += ' ';
            desc += part;
        };
        // A default string exists only where build() called capture_default_str(): --page shows
        // "[default: 1]", while --every, whose slot holds 0 merely as a filler, shows nothing.
        if (opt->get_type_size() != 0 && !opt->get_default_str().empty()) add("[default: " + opt->get_default_str() + "]");
        if (!opt->get_envname().empty()) add("[env: " + opt->get_envname() + "]");
        // CLI11 records an exclusion on both options, so one excludes() call makes both mention
        // it: --every names --ranges and --bookmarks, and each of those names --every. The set is
        // ordered by pointer, so the order of the names is not fixed.
        auto excludes = opt->get_excludes();
        if (!excludes.empty()) {
            std::string names;
            for (const CLI::Option* other : excludes) names += (names.empty() ? "" : ", ") + other->get_name();
            add("[conflicts with " + names + "]");
        }
        return desc;
    }
};

// Holds the option values while CLI11 parses; turned into a `Cmd` afterwards.
struct Slots {
    // Several subcommands write to the same slot, pdf above all. That works because the grammar
    // accepts just one subcommand per run, so no two of them fill a slot together.
    std::string pdf, query, region, out, out_dir, ranges, pages, pdf_out, csv, summary, prompt, base_url, api_key,
        model;
    // These initial values are the real defaults, and capture_default_str() copies them into the
    // help while build() runs. Changing one here changes both the behaviour and the help.
    std::uint32_t page = 1, turns = 1, context = 32768, every = 0;
    float dpi = 150.0f;
    bool markups = false, json = false, match_case = false, whole_word = false, bookmarks = false;
    std::vector<std::string> hide_layer, inputs;
};

// Builds the grammar, receives the parsed values and turns them into a command. CLI11 holds
// references to the fields of `v` from build() on, so the object must stay alive and in place
// until command() has read them.
struct Grammar {
    CLI::App app{kAbout, "plenk"};
    std::shared_ptr<HelpFormatter> formatter = std::make_shared<HelpFormatter>();
    Slots v;
    // Options whose presence matters (optional values).
    CLI::Option *region_render = nullptr, *region_text = nullptr, *every = nullptr, *ranges = nullptr,
                *pdf_out = nullptr, *csv = nullptr, *summary = nullptr, *base_url = nullptr, *api_key = nullptr,
                *mcp_pdf = nullptr;
    CLI::App *info = nullptr, *render = nullptr, *text = nullptr, *search = nullptr, *layers = nullptr,
             *split = nullptr, *merge = nullptr, *extract = nullptr, *del = nullptr, *rotate = nullptr,
             *exp = nullptr, *models = nullptr, *models_list = nullptr, *models_catalog = nullptr, *agent = nullptr,
             *mcp = nullptr, *help = nullptr;

    std::vector<std::string> help_path;  // only listed: "help" is handled before parsing

    Grammar() { build(); }

    // Goes through here for the version flag: CLI11 hands a parent's help flag and formatter down
    // to a new subcommand, but not its version flag. Without this, "plenk info -V" would be a
    // usage error.
    CLI::App* sub(CLI::App& parent, const char* name, const char* about) {
        CLI::App* s = parent.add_subcommand(name, about);
        s->set_version_flag("-V,--version", std::string("plenk ") + kVersion, "Print version");
        return s;
    }
    static CLI::Option* pdf_arg(CLI::App* s, std::string& slot) {
        return s->add_option("PDF", slot)->required()->type_name("")->check(file_name());
    }
    // An option or positional that names a file to read or write.
    template <class T>
    static CLI::Option* path(CLI::App* s, const char* name, T& slot, const char* value_name, const char* help = "") {
        // The slot may be one string or a vector; with a vector the check runs on every value, so
        // an empty name among several inputs is refused too. Callers add required() themselves.
        return s->add_option(name, slot, help)->type_name(value_name)->check(file_name());
    }
    // A flag is its name alone: "--json=false" is a usage error, not a way to switch it off.
    static CLI::Option* flag(CLI::App* s, const char* name, bool& slot, const char* help = "") {
        return s->add_flag(name, slot, help)->disable_flag_override();
    }
    static CLI::Option* u32(CLI::App* s, const char* name, std::uint32_t& slot, const char* value_name) {
        return s->add_option(name, slot)->type_name(value_name)->transform(u32_number());
    }
    static CLI::Option* context(CLI::App* s, std::uint32_t& slot) {
        return s->add_option("--context", slot)->type_name("CONTEXT")->transform(context_number());
    }

    // Order matters at the top: a subcommand copies the help flag and the formatter from its
    // parent at the moment it is added, so both are set on `app` before the first call of sub().
    void build() {
        app.set_help_flag("-h,--help", "Print help");
        app.set_version_flag("-V,--version", std::string("plenk ") + kVersion, "Print version");
        // Exactly one: both the minimum and the maximum are set to 1. command() relies on this
        // when it picks the first subcommand that was parsed.
        app.require_subcommand(1);
        formatter->column_width(34);
        app.formatter(formatter);

        info = sub(app, "info", "Pages, sizes, labels, layers, bookmarks and the takeoff summary");
        pdf_arg(info, v.pdf);

        render = sub(app, "render", "Render a page (or region) to PNG, optionally with the takeoff drawn on it");
        pdf_arg(render, v.pdf);
        u32(render, "--page", v.page, "PAGE")->capture_default_str();
        render->add_option("--dpi", v.dpi)->type_name("DPI")->check(dpi_number())->capture_default_str();
        region_render = render->add_option("--region", v.region, "x,y,w,h as fractions of the page")->type_name("REGION");
        flag(render, "--markups", v.markups, "Draw the takeoff (marks, measurements, markups)");
        // Each use takes a single name. A vector option would otherwise swallow the words after
        // it, and in "--hide-layer Grid plan.pdf" the drawing would become a second layer.
        render->add_option("--hide-layer", v.hide_layer, "Hide PDF layers by name (repeatable)")
            ->type_name("HIDE_LAYER")
            ->allow_extra_args(false);
        path(render, "-o,--out", v.out, "OUT")->required();

        text = sub(app, "text", "Text on a page (optionally a region), with positions as JSON");
        pdf_arg(text, v.pdf);
        u32(text, "--page", v.page, "PAGE")->capture_default_str();
        region_text = text->add_option("--region", v.region)->type_name("REGION");
        flag(text, "--json", v.json);

        search = sub(app, "search", "Find text across the drawing set");
        pdf_arg(search, v.pdf);
        search->add_option("QUERY", v.query)->required()->type_name("");
        flag(search, "--match-case", v.match_case);
        flag(search, "--whole-word", v.whole_word);

        layers = sub(app, "layers", "List the PDF's layers");
        pdf_arg(layers, v.pdf);

        split = sub(app, "split", "Split into several files (takeoffs follow their pages)");
        pdf_arg(split, v.pdf);
        every = u32(split, "--every", v.every, "EVERY");
        ranges = split->add_option("--ranges", v.ranges, "e.g. \"1-12,13-40,41-\"")->type_name("RANGES");
        auto* bookmarks = flag(split, "--bookmarks", v.bookmarks);
        // Only --every conflicts with the other two; --ranges together with --bookmarks passes the
        // parser and reaches the handler.
        every->excludes(ranges)->excludes(bookmarks);
        path(split, "-o,--out-dir", v.out_dir, "OUT_DIR")->required();

        merge = sub(app, "merge", "Merge PDFs in order (takeoffs merge too)");
        path(merge, "INPUTS", v.inputs, "");
        path(merge, "-o,--out", v.out, "OUT")->required();

        extract = sub(app, "extract", "Copy pages into a new PDF, e.g. --pages \"3,1-2\"");
        pdf_arg(extract, v.pdf);
        extract->add_option("--pages", v.pages)->type_name("PAGES")->required();
        path(extract, "-o,--out", v.out, "OUT")->required();

        del = sub(app, "delete", "Delete pages in place (a backup of the original is kept once)");
        pdf_arg(del, v.pdf);
        del->add_option("--pages", v.pages)->type_name("PAGES")->required();

        rotate = sub(app, "rotate", "Rotate pages clockwise in place by 90° × turns");
        pdf_arg(rotate, v.pdf);
        rotate->add_option("--pages", v.pages)->type_name("PAGES")->required();
        u32(rotate, "--turns", v.turns, "TURNS")->capture_default_str();

        exp = sub(app, "export", "Export the takeoff: flattened PDF, markups CSV, quantity summary CSV");
        pdf_arg(exp, v.pdf);
        pdf_out = path(exp, "--pdf-out", v.pdf_out, "PDF_OUT");
        csv = path(exp, "--csv", v.csv, "CSV");
        summary = path(exp, "--summary", v.summary, "SUMMARY");

        models = sub(app, "models", "Local models: list installed, check memory fit");
        // "plenk models" alone therefore raises RequiredError, which parse_command_line answers
        // with help instead of an error line.
        models->require_subcommand(1);
        models_list = sub(*models, "list", "Installed local models with a fit verdict");
        context(models_list, v.context)->capture_default_str();
        models_catalog = sub(*models, "catalog", "The downloadable catalog with a fit verdict");
        context(models_catalog, v.context)->capture_default_str();

        agent = sub(app, "agent", "Ask the drawing agent something about a PDF (headless)");
        pdf_arg(agent, v.pdf);
        agent->add_option("PROMPT", v.prompt)->required()->type_name("");
        u32(agent, "--page", v.page, "PAGE")->capture_default_str();
        // CLI11 reads the variable only if the option is absent from the command line, and counts
        // its value as a result, so present() returns it just like a typed one.
        base_url = agent->add_option("--base-url", v.base_url,
                                     "OpenAI-compatible base URL (llama-server, LM Studio, a cloud proxy…)")
                       ->type_name("BASE_URL")
                       ->envname("PLENK_BASE_URL");
        api_key = agent
                      ->add_option("--api-key", v.api_key,
                                   "Key sent to that endpoint; prefer PLENK_API_KEY, since every user on the "
                                   "machine can read a command line")
                      ->type_name("API_KEY")
                      ->envname("PLENK_API_KEY");
        // The variable also satisfies required(), because CLI11 fills in values from the
        // environment before it checks what is missing.
        agent
            ->add_option("--model", v.model,
                         "Model id at that endpoint, or \"local:<installed id>\" to start llama-server")
            ->type_name("MODEL")
            ->envname("PLENK_MODEL")
            ->required();
        context(agent, v.context)->capture_default_str();

        mcp = sub(app, "mcp", "Serve the drawing tools over MCP (stdio) for Claude Desktop, Cursor, etc");
        mcp_pdf = path(mcp, "PDF", v.pdf, "", "Drawing to open at start (tools can also open one)");

        // Listed in the help; handled before parsing (see `help_for`).
        help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
        help->add_option("SUBCOMMAND", help_path)->type_name("");
    }

    // Presence is judged by count, not by the text: an option given as "" still comes through as a
    // present, empty value, which a handler can tell from one not given.
    static std::optional<std::string> present(CLI::Option* opt, const std::string& value) {
        if (opt->count() == 0) return std::nullopt;
        return value;
    }

    // Valid only after a successful parse. Slots with a usable default are passed as they are;
    // those whose absence means something go through present() or a count.
    Cmd command() const {
        if (info->parsed()) return Info{v.pdf};
        if (render->parsed())
            return Render{v.pdf, v.page, v.dpi, present(region_render, v.region), v.markups, v.hide_layer, v.out};
        if (text->parsed()) return Text{v.pdf, v.page, present(region_text, v.region), v.json};
        if (search->parsed()) return Search{v.pdf, v.query, v.match_case, v.whole_word};
        if (layers->parsed()) return Layers{v.pdf};
        if (split->parsed()) {
            std::optional<std::uint32_t> every_value;
            if (every->count() > 0) every_value = v.every;
            return Split{v.pdf, every_value, present(ranges, v.ranges), v.bookmarks, v.out_dir};
        }
        if (merge->parsed()) return Merge{v.inputs, v.out};
        if (extract->parsed()) return Extract{v.pdf, v.pages, v.out};
        if (del->parsed()) return Delete{v.pdf, v.pages};
        if (rotate->parsed()) return Rotate{v.pdf, v.pages, v.turns};
        if (exp->parsed()) return Export{v.pdf, present(pdf_out, v.pdf_out), present(csv, v.csv), present(summary, v.summary)};
        if (models->parsed()) {
            if (models_list->parsed()) return Models{ModelsList{v.context}};
            return Models{ModelsCatalog{v.context}};
        }
        if (agent->parsed())
            return Agent{v.pdf, v.prompt, v.page, present(base_url, v.base_url), present(api_key, v.api_key), v.model,
                         v.context};
        // Reached by elimination, since "help" never gets as far as parsing. A new subcommand
        // without a branch above would come out as Mcp.
        return Mcp{present(mcp_pdf, v.pdf)};
    }

    // The deepest subcommand the parser entered, with its full name ("plenk models list").
    std::pair<const CLI::App*, std::string> deepest() const {
        const CLI::App* at = &app;
        std::string name = app.get_name();
        for (;;) {
            // Without an argument this lists the subcommands that were parsed, not those declared.
            // The list is filled as the parser goes, so it also works after a parse that threw
            // partway.
            auto chosen = at->get_subcommands();
            if (chosen.empty()) break;
            at = chosen.front();
            name += " " + at->get_name();
        }
        return {at, name};
    }

    // `at` and `name` must belong together, as deepest() and help_for() return them: the usage
    // line and the "--help" hint are both built from the name, e.g. "plenk models list --help".
    ParseExit usage_error(const std::string& message, const CLI::App* at, const std::string& name) const {
        std::string err = "error: " + message + "\n\n" + formatter->make_usage(at, name) +
                          "\nFor more information, try '" + name + " --help'.\n";
        return ParseExit{2, {}, std::move(err)};
    }

    // "plenk help [SUBCOMMAND...]": the help of the named subcommand on standard output.
    ParseExit help_for(int argc, const char* const* argv) const {
        const CLI::App* at = &app;
        std::string name = app.get_name();
        // Starts after the program name and "help". With no further words the loop does nothing
        // and the top-level help is printed.
        for (int i = 2; i < argc; ++i) {
            std::string word = argv[i];
            const CLI::App* next = nullptr;
            // The empty filter yields all declared subcommands, parsed or not, which is needed
            // because nothing has been parsed on this path.
            for (const CLI::App* s : at->get_subcommands({}))
                if (s->get_name() == word) next = s;
            // Reported at the level reached so far: "help models foo" shows the usage of "plenk
            // models", not that of the whole program.
            if (next == nullptr) return usage_error("unrecognized subcommand '" + word + "'", at, name);
            at = next;
            name += " " + at->get_name();
        }
        return ParseExit{0, formatter->make_help(at, name, CLI::AppFormatMode::Normal), {}};
    }
};

}  // namespace

std::variant<Cli, ParseExit> parse_command_line(int argc, const char* const* argv) {
    auto grammar = std::make_unique<Grammar>();
    Grammar& g = *grammar;
    // Also guards the read of argv[1] below. Running bare counts as misuse, so the help comes with
    // status 2 and in the field used for errors.
    if (argc <= 1) return ParseExit{2, {}, g.app.help()};
    std::string_view first = argv[1];
    if (first == "help") return g.help_for(argc, argv);
    // An unknown first word is caught before CLI11 sees it, so that the message names the word.
    // Words starting with a dash are left to the parser, being options such as --help or -V.
    if (!first.empty() && first.front() != '-') {
        bool known = false;
        for (const CLI::App* s : g.app.get_subcommands({})) known = known || s->get_name() == first;
        if (!known) return g.usage_error("unrecognized subcommand '" + std::string(first) + "'", &g.app, "plenk");
    }
    // The order of the handlers matters: the help and version exceptions derive from ParseError,
    // so with that one first, "--help" would end as a usage error with status 2.
    try {
        g.app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        // Called on the top-level app, yet it prints the right page: CLI11 passes the request on
        // to the subcommand that was entered, so "plenk split --help" shows the help of split.
        return ParseExit{0, g.app.help(), {}};
    } catch (const CLI::CallForAllHelp&) {
        return ParseExit{0, g.app.help("", CLI::AppFormatMode::All), {}};
    } catch (const CLI::CallForVersion& e) {
        return ParseExit{0, std::string(e.what()) + "\n", {}};
    } catch (const CLI::ParseError& e) {
        auto [at, name] = g.deepest();
        // A subcommand group named alone ("plenk models") shows its help.
        if (at == g.models && at->get_subcommands().empty() && dynamic_cast<const CLI::RequiredError*>(&e))
            return ParseExit{2, {}, g.app.help()};
        return g.usage_error(e.what(), at, name);
    }
    return Cli{g.command()};
}

}  // namespace plenk::cli
