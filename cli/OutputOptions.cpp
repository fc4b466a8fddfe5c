/*
 * Registers the output flags on a command. Each flag's callback writes straight into the caller's
 * OutputOptions, so the struct is filled while the command line is parsed and read only
 * afterwards. The dryRun argument changes the help texts and decides whether --all exists.
 */
#include "cli/OutputOptions.h"

#include <CLI/CLI.hpp>

namespace tdv::cli {

void addOutputOptions(CLI::App& command, OutputOptions& options, bool dryRun) {
    const std::string group = "Output";
    // Kept as a pointer so --verbose can exclude it, since both flags write the same verbosity
    // field.
    CLI::Option* quiet = command
                             .add_flag_callback(
                                 "-q,--quiet", [&options] { options.verbosity = Verbosity::Quiet; },
                                 "print only errors, warnings, refusals and the closing summary")
                             ->group(group);
    command
        .add_flag_callback(
            "-v,--verbose", [&options] { options.verbosity = Verbosity::Verbose; },
            dryRun ? "a dry run also lists the rows that stay unchanged"
                   : "as for sync (no dry run here: every entry is printed)")
        ->excludes(quiet)
        ->group(group);
    // Only commands with a dry run get --all, because only a dry run's plan table reads the all
    // field.
    if (dryRun) {
        command
            .add_flag_callback(
                "--all", [&options] { options.all = true; },
                "with --dry-run: list every row, not only what will change")
            ->group(group);
    }
    // The help text differs only in whether it mentions the dry-run plan objects.
    command
        .add_flag_callback(
            "--json", [&options] { options.json = true; },
            dryRun ? "one JSON object per line: each entry as it happens, then\n"
                     "the summary (with --dry-run: each node of the plan, then\n"
                     "its counters); the README lists the members"
                   : "one JSON object per line: each entry as it happens, then\n"
                     "the summary; the README lists the members")
        ->group(group);
}

} // namespace tdv::cli
