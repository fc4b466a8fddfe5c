/*
 * Registers the backup command and runs it once the line is parsed. The option and flag callbacks
 * fill one ParsedBackup shared by the parser and the action. runBackup builds a backup task record
 * from it: it applies the queued task edits, refuses folder names containing '|' and empty source
 * or destination lists, then joins each list into the record's left and right path. A CBackupRun
 * then runs its stages under a signal watcher, and its exit status is printed with the run
 * summary.
 */
#include "cli/BackupCommand.h"

#include <CLI/CLI.hpp>
#include <string>

#include "cli/CommandLine.h"
#include "cli/Commands.h"
#include "cli/Console.h"
#include "cli/OutputOptions.h"
#include "cli/RunReport.h"
#include "cli/StopOnSignal.h"
#include "cli/TaskOptions.h"
#include "engine/BackupRun.h"

namespace tdv::cli {
namespace {

constexpr const char* kBackupDetails =
    "Copies every source folder (with its name) into each destination folder.";

// Set as the command's help footer, which HelpFormatter::make_help prints last.
constexpr const char* kBackupFooter =
    "Exit status: 0 done, 1 done with errors, 2 refused to start, 3 stopped by a signal,\n"
    "4 a location could not be reached (tandrevel-cli --help says more).\n";

// Filled while CLI11 parses the line and read only when runBackup runs, after parsing has
// finished.
struct ParsedBackup {
    TaskEdits edits;
    std::vector<std::string> sources;
    std::vector<std::string> destinations;
    OutputOptions output;
};

// Puts '|' between parts: {"/a", "/b"} gives "/a|/b", a single part comes back unchanged, and no
// parts give an empty text. A folder containing '|' could not be split back out of this text,
// which is why runBackup refuses such names.
std::string joinList(const std::vector<std::string>& parts) {
    std::string text;
    for (const auto& part : parts) {
        text += (text.empty() ? "" : "|") + part;
    }
    return text;
}

int runBackup(const ParsedBackup& parsed, const CommandContext& context) {
    std::FILE* const out = context.out;
    std::FILE* const err = context.err;
    STaskRecord record;
    record.name = "backup";
    record.kind = kTaskBackup;
    // The edits from --zip, --new-folder and the shared task options run before any path check; a
    // refusal from any of them stops the command with kExitUsage.
    if (const std::string refusal = parsed.edits.applyTo(record); !refusal.empty()) {
        std::fprintf(err, "tandrevel-cli backup: %s\n", refusal.c_str());
        return kExitUsage;
    }
    const std::vector<std::string>& sources = parsed.sources;
    const std::vector<std::string>& destinations = parsed.destinations;
    // Walks both lists through pointers, so one loop checks sources and destinations alike.
    for (const auto* folders : {&sources, &destinations}) {
        for (const std::string& folder : *folders) {
            if (folder.find('|') != std::string::npos) {
                std::fprintf(err, "tandrevel-cli backup: a folder name may not contain '|': %s\n",
                             folder.c_str());
                return kExitUsage;
            }
        }
    }
    if (sources.empty() || destinations.empty()) {
        std::fprintf(err, "tandrevel-cli backup: needs SOURCE... --to DEST...\n");
        return kExitUsage;
    }
    record.leftPath = joinList(sources);
    record.rightPath = joinList(destinations);
    // The stopper watches the run only while runStages executes and is detached as soon as it
    // returns.
    StopOnSignal stopper;
    Console console(out, err, parsed.output);
    CBackupRun run(record, &console, &console);
    stopper.watch(&run);
    const TimedRun timed = runStages(run, SRunOptions{}, console);
    stopper.watch(nullptr);
    // The console is finished before the exit status and summary are printed.
    console.finish();
    const int status = exitStatusFor(run, "backup", err);
    printRunSummary(run, timed, false, status, console);
    return status;
}

} // namespace

void addBackupCommand(CLI::App& root, CommandTable& table) {
    // Held by shared_ptr because the flag callbacks and the table's action all capture it, and
    // they outlive this function.
    auto parsed = std::make_shared<ParsedBackup>();
    CLI::App* command = addCommand(root, "backup", "backup SOURCE... --to DEST... [options]",
                                   "back up folders (backup --help)", kBackupDetails);
    // The empty group keeps this positional out of listedOptions, so help, man page and completion
    // leave it out.
    command->add_option("sources", parsed->sources)->group("");
    command->add_option("--to", parsed->destinations, "the destination folders")
        ->type_name("DEST...")
        ->group("Backup");
    // The flag only queues an edit; the edit changes the record later, in runBackup's applyTo.
    addOrderedFlag(*command, "--zip", "write one ZIP archive per destination (DEST.zip)", [parsed] {
        parsed->edits.add([](STaskRecord& r) { r.Compress = true; });
    })->group("Backup");
    addOrderedFlag(*command, "--new-folder", "a new time-stamped folder or archive at every run",
                   [parsed] { parsed->edits.add([](STaskRecord& r) { r.NewFolders = true; }); })
        ->group("Backup");
    addTaskOptions(*command, parsed->edits, TaskOptionSet::Backup);
    addOutputOptions(*command, parsed->output, false);
    command->footer(kBackupFooter);
    table.add(command,
              [parsed](const CommandContext& context) { return runBackup(*parsed, context); });
}

} // namespace tdv::cli
