// plenk: the command-line program. Parses one subcommand, runs it and turns its result into an exit status.
#include <variant>

#include "core/safe_file.hpp"
#include "core/utf8.hpp"

#include "cli.hpp"
#include "handlers.hpp"
#include "output.hpp"

int main(int argc, char** argv) {
    using namespace plenk::cli;
    plenk::safe_file::fill_standard_descriptors();
    install_fatal_handler();

    auto parsed = parse_command_line(argc, argv);
    if (auto* exit = std::get_if<ParseExit>(&parsed)) {
        write_out(exit->out);
        write_err(exit->err);
        flush_output();
        return exit->status;
    }

    Result result = run(std::move(std::get<Cli>(parsed).cmd));
    flush_output();
    if (!result) {
        // One line, which may quote what a model, a client or a file gave: its control characters (line breaks
        // too) are shown escaped.
        write_err("plenk: " + shown_in_message(result.error()) + "\n");
        return 1;
    }
    return 0;
}
