/*
 * Implements the "sync" command, which runs one two-way synchronization of two folders given on
 * the command line. addSyncCommand binds the options into a shared ParsedSync, and its table entry
 * later calls runSync with that object. runSync first fills the task record (complete), then
 * refuses missing local folders (checkFoldersExist), then sets server logins. It then runs the
 * stages under a StopOnSignal, and prints the summary and, for a dry run, the plan. The
 * StopOnSignal has to exist before the CSyncRun, so that the run's threads inherit the blocked
 * signals.
 */
#include "cli/SyncCommand.h"

#include <CLI/CLI.hpp>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>

#include "cli/CommandLine.h"
#include "cli/Commands.h"
#include "cli/Console.h"
#include "cli/LoginPrompt.h"
#include "cli/OutputOptions.h"
#include "cli/PlanPrinter.h"
#include "cli/RunReport.h"
#include "cli/StopOnSignal.h"
#include "cli/TaskOptions.h"
#include "engine/SyncRun.h"
#include "platform/Paths.h"
#include "providers/Location.h"

namespace tdv::cli {

namespace {

constexpr const char* kSyncDetails =
    "Analyses two folders, then carries out the plan, writes the closing line and\n"
    "analyses again to show the result. LEFT and RIGHT are local folders or server\n"
    "folders: ftp://HOST[:PORT]/PATH/ or sftp://HOST[:PORT]/PATH/.";

// Filled in by the parser through the options addSyncCommand binds; runSync reads it only after
// parsing has finished.
struct ParsedSync {
    TaskEdits edits;
    std::vector<std::string> folders;
    STaskRecord record;
    bool dryRun = false;
    OutputOptions output;
    std::string user;
    bool passwordFromInput = false;
    std::string caFile;
    bool createTarget = false;
};

// Returns an error text, or empty on success.
std::string complete(ParsedSync& parsed) {
    // The rule preset of a two-way task is applied before the edits, so that --kind, --rules and
    // the other task options given on the command line override the preset.
    STaskRecord& record = parsed.record;
    record.name = "sync";
    record.kind = kTaskTwoWay;
    record.applyRulePreset();
    if (std::string refusal = parsed.edits.applyTo(record); !refusal.empty()) {
        return refusal;
    }
    // Exactly two positional folders are needed: "sync a" and "sync a b c" are both refused here,
    // after the task options have been checked.
    if (parsed.folders.size() != 2) {
        return "sync needs LEFT and RIGHT folders";
    }
    record.leftPath = parsed.folders[0];
    record.rightPath = parsed.folders[1];
    return {};
}

// A local folder that is not there, refused with its side named: the engine would only say "No
// such file or directory". --create-target makes a missing right folder, its last level only (as
// rsync makes DEST), so that a mistyped parent or an unmounted drive is still refused. Returns
// the exit status of a refusal, or nothing to go on.
std::optional<int> checkFoldersExist(const ParsedSync& parsed, std::FILE* out, std::FILE* err) {
    // Checks the left side first, so that when both folders are missing only the left one is
    // reported.
    for (const bool left : {true, false}) {
        const std::string& folder = left ? parsed.record.leftPath : parsed.record.rightPath;
        struct stat info {};
        if (folder.empty() || locationKind(folder) != kLocationLocal ||
            ::stat(folder.c_str(), &info) == 0 || errno != ENOENT) {
            continue; // the run's own start checks speak for everything else
        }
        const std::string name = escapeControls(folder);
        // A missing left folder always falls through to the refusal below, and so does a missing
        // right folder without --create-target or in a dry run.
        if (!left && parsed.createTarget && !parsed.dryRun) {
            // mkdir makes one level only. For "/mnt/usb/new" where "/mnt/usb" is missing, it fails
            // with ENOENT. The mode 0777 is reduced by the process umask.
            if (::mkdir(folder.c_str(), 0777) == 0) {
                // Standard output holds JSON alone with --json.
                if (parsed.output.verbosity != Verbosity::Quiet && !parsed.output.json) {
                    std::fprintf(out, "Created the right folder \"%s\"\n", name.c_str());
                }
                continue;
            }
            // errno is saved before fprintf and strerror, which may change it.
            const int error = errno;
            std::fprintf(err, "tandrevel-cli sync: cannot create the right folder '%s': %s\n",
                         name.c_str(), std::strerror(error));
            // ENOENT from mkdir means that a parent is missing, which is the one case where the
            // advice names the last-level rule.
            std::fputs(error == ENOENT ? "Nothing was changed. --create-target creates the last "
                                         "level only: create the folder above it first.\n"
                                       : "Nothing was changed.\n",
                       err);
            return kExitUsage;
        }
        std::fprintf(err, "tandrevel-cli sync: the %s folder '%s' does not exist (%s)\n",
                     left ? "left" : "right", name.c_str(), std::strerror(ENOENT));
        // The advice is chosen by side and by dry run: a missing left folder has no
        // --create-target remedy, and a dry run never creates one.
        const char* advice =
            left ? "Nothing was changed. Check the path; --create-target creates a missing right "
                   "folder only.\n"
            : parsed.dryRun ? "Nothing was changed. Create it, or pass --create-target to a run "
                              "without --dry-run (a dry run creates nothing).\n"
                            : "Nothing was changed. Create it, or pass --create-target to have it "
                              "created (the folder above it must exist).\n";
        std::fputs(advice, err);
        return kExitUsage;
    }
    return std::nullopt;
}

int runSync(ParsedSync& parsed, const CommandContext& context) {
    std::FILE* const out = context.out;
    std::FILE* const err = context.err;
    if (std::string error = complete(parsed); !error.empty()) {
        std::fprintf(err, "tandrevel-cli sync: %s\nTry 'tandrevel-cli sync --help'.\n",
                     error.c_str());
        return kExitUsage;
    }
    if (const std::optional<int> refused = checkFoldersExist(parsed, out, err)) {
        return *refused;
    }
    const std::string& settingsPath = context.settingsPath;
    STaskRecord& record = parsed.record;
    const bool leftServer = locationKind(record.leftPath) == kLocationFtp ||
                            locationKind(record.leftPath) == kLocationSftp;
    const bool rightServer = locationKind(record.rightPath) == kLocationFtp ||
                             locationKind(record.rightPath) == kLocationSftp;
    // With neither --user nor --password-stdin, the record keeps no credentials from here, and the
    // run's own login prompt (set below) may ask later.
    if (!parsed.user.empty() || parsed.passwordFromInput) {
        std::string password;
        if (parsed.passwordFromInput) {
            // With --password-stdin the password is the first line of standard input, and the user
            // name is whatever --user gave, possibly empty.
            readLine(stdin, password);
        } else {
            std::string user = parsed.user;
            // The prompt names the left location when it is a server, otherwise the right one.
            if (!promptLogin(leftServer ? record.leftPath : record.rightPath, user, password)) {
                std::fputs("tandrevel-cli sync: no password given\n", err);
                return kExitUsage;
            }
        }
        // Both server sides get the same user and password; a local side gets neither.
        if (leftServer) {
            record.leftCredential1 = parsed.user;
            record.leftCredential2 = password;
        }
        if (rightServer) {
            record.rightCredential1 = parsed.user;
            record.rightCredential2 = password;
        }
    }
    // Must come before the CSyncRun and its threads, so that they inherit the blocked SIGINT and
    // SIGTERM and only the watcher thread takes them.
    StopOnSignal stopper;
    // In a dry run standard output holds the plan alone; the log entries then go to errors.
    OutputOptions entryOutput = parsed.output;
    // JSON entries are kept only outside a dry run. In a dry run the JSON on standard output is
    // the plan printed below.
    entryOutput.json = entryOutput.json && !parsed.dryRun;
    // In a dry run the Console writes its entries to standard error, so that standard output
    // carries nothing but the plan.
    Console console(parsed.dryRun ? err : out, err, entryOutput);
    CSyncRun run(parsed.record, &console, &console);
    run.setSafetyRailsForHandRuns(true);
    run.setLoginPrompt(promptLogin);
    run.setTlsCaFile(parsed.caFile);
    if (!settingsPath.empty()) {
        run.setConfigFolder(folderOfFile(settingsPath));
    }
    // A signal that arrived before this point stops the run at once, inside watch().
    stopper.watch(&run);
    const TimedRun timed = runStages(run, SRunOptions{parsed.dryRun, false}, console);
    // Detaches the run before it is destroyed. watch(nullptr) waits for a stop() already running
    // on the watcher thread, so that no stop() can reach the destroyed run.
    stopper.watch(nullptr);
    console.finish();
    const int status = exitStatusFor(run, "sync", err);
    printRunSummary(run, timed, parsed.dryRun, status, console);
    // A refused or stopped run prints no plan, even in a dry run.
    if (status == kExitUsage || status == kExitStopped) {
        return status;
    }
    if (parsed.dryRun) {
        if (parsed.output.json) {
            printPlanJson(run, out);
        } else {
            printPlanTable(run, out, parsed.output);
        }
    }
    return status;
}

} // namespace

void addSyncCommand(CLI::App& root, CommandTable& table) {
    // Shared with the table entry's callback, so the parsed values outlive this function and are
    // still there when the command runs.
    auto parsed = std::make_shared<ParsedSync>();
    CLI::App* command = addCommand(root, "sync", "sync LEFT RIGHT [options]",
                                   "synchronize two folders (sync --help)", kSyncDetails);
    // An empty group hides the positional folders from the option list in the help text; the usage
    // line names them instead.
    command->add_option("folders", parsed->folders)->group("");
    const std::string servers = "Servers";
    command
        ->add_option("--user", parsed->user,
                     "log in to the server side(s) as NAME; the password is asked\n"
                     "on the terminal")
        ->type_name("NAME")
        ->group(servers);
    command
        ->add_flag("--password-stdin", parsed->passwordFromInput,
                   "read the password from the first line of standard input")
        ->group(servers);
    command
        ->add_option("--ca-file", parsed->caFile,
                     "FTP over TLS: also trust the CA certificates in FILE")
        ->type_name("FILE")
        ->group(servers);
    addPasswordRefusal(*command, "use the prompt or --password-stdin");
    command
        ->add_flag("--dry-run", parsed->dryRun,
                   "stop after the analysis and print what will change")
        ->group("Output");
    addOutputOptions(*command, parsed->output, true);
    command
        ->add_flag("--create-target", parsed->createTarget,
                   "create the right folder when it does not exist (its last\n"
                   "level only: the folder above it must exist)")
        ->group("Folders");
    // Adds every task option into the same edit list that complete() applies to the record after
    // the preset.
    addTaskOptions(*command, parsed->edits, TaskOptionSet::All);
    command->footer(
        std::string("Sizes are in decimal units: 1 kB = 1,000 bytes, 1 MB = 1,000 kB.\n\n") +
        kExitStatusHelp);
    table.add(command,
              [parsed](const CommandContext& context) { return runSync(*parsed, context); });
}

} // namespace tdv::cli
