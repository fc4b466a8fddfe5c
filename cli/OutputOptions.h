// How a command's run prints: how much, in which form, and whether a progress line is drawn.
// The option parser fills it; the console, the plan printer and the summary read it.
#pragma once

namespace CLI {
class App;
} // namespace CLI

namespace tdv::cli {

// How much a command prints besides its errors.
enum class Verbosity {
    Quiet,   // errors, warnings and the closing summary only
    Normal,  // every entry; a dry run lists what will change
    Verbose, // also what a dry run leaves unchanged
};

struct OutputOptions {
    Verbosity verbosity = Verbosity::Normal;
    bool all = false;  // a dry run lists every row, not only the differences
    bool json = false; // one JSON object per line instead of text
};

// Adds -q/--quiet, -v/--verbose and --json (and, for a command with a dry run, --all) to a
// command that runs a task, in the "Output" group; they write to options, which must outlive
// the parse.
void addOutputOptions(CLI::App& command, OutputOptions& options, bool dryRun);

} // namespace tdv::cli
