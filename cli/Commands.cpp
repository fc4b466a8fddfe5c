#include "cli/Commands.h"

#include <string>

#include "cli/BackupCommand.h"
#include "cli/Daemon.h"
#include "cli/OrganizeCommand.h"
#include "cli/SyncCommand.h"
#include "cli/TaskCommands.h"

namespace tdv::cli {
namespace {

constexpr const char* kUsage =
    "Usage: tandrevel-cli [--help] [--version] [--settings FILE] COMMAND [ARGS...]\n"
    "\n"
    "Tandrevel synchronizes and backs up folders: local folders, FTP and SFTP servers,\n"
    "Dropbox, Google Drive and OneDrive. This is its command-line front end; it shares\n"
    "the tasks, settings and log files of the desktop program.\n"
    "\n"
    "Commands:\n"
    "  sync LEFT RIGHT [options]   synchronize two local folders (sync --help)\n"
    "  backup SOURCE... --to DEST... [options]   back up folders (backup --help)\n"
    "  organize DIR [--dry-run]    sort a folder into category folders (organize --help)\n"
    "  task list|show|add|set|delete|run ...   the stored tasks (task --help)\n"
    "  label list|add|delete ...   the task labels\n"
    "  daemon                      run the stored tasks on their triggers (daemon --help)\n"
    "\n"
    "Options:\n"
    "  -h, --help     show this help and exit\n"
    "  --version      show the version and exit\n"
    "  --settings FILE  use this settings file instead of the user's own\n"
    "\n"
    "Errors and warnings go to standard error, every other entry to standard output.\n"
    "\n";

} // namespace

int run(const std::vector<std::string_view>& allArgs, std::FILE* out, std::FILE* err) {
    std::vector<std::string_view> args = allArgs;
    std::string settingsPath;
    if (args.size() >= 1 && args[0] == "--settings") {
        if (args.size() < 2 || args[1].empty()) {
            std::fputs("tandrevel-cli: --settings needs a file\n", err);
            return kExitUsage;
        }
        settingsPath = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) {
        std::fputs(kUsage, err);
        return kExitUsage;
    }
    const std::string_view first = args.front();
    if (first == "--help" || first == "-h" || first == "help") {
        std::fputs(kUsage, out);
        std::fputs(kExitStatusHelp, out);
        return kExitOk;
    }
    if (first == "task" || first == "label") {
        const std::vector<std::string_view> rest(args.begin() + 1, args.end());
        return first == "task" ? runTaskCommand(rest, settingsPath, out, err)
                               : runLabelCommand(rest, settingsPath, out, err);
    }
    if (first == "daemon") {
        return runDaemon(std::vector<std::string_view>(args.begin() + 1, args.end()), settingsPath,
                         out, err);
    }
    if (first == "backup") {
        return runBackupCommand(std::vector<std::string_view>(args.begin() + 1, args.end()), out,
                                err);
    }
    if (first == "organize") {
        return runOrganizeCommand(std::vector<std::string_view>(args.begin() + 1, args.end()), out,
                                  err);
    }
    if (first == "sync") {
        return runSyncCommand(std::vector<std::string_view>(args.begin() + 1, args.end()),
                              settingsPath, out, err);
    }
    if (first == "--version") {
        std::fprintf(out, "tandrevel-cli %s\n", TANDREVEL_VERSION);
        return kExitOk;
    }
    std::fprintf(err,
                 "tandrevel-cli: unknown command or option '%s'\nTry 'tandrevel-cli --help'.\n",
                 std::string(first).c_str());
    return kExitUsage;
}

const char* const kExitStatusHelp =
    "Exit status:\n"
    "  0  done\n"
    "  1  done with errors (the entries on standard error say which)\n"
    "  2  wrong command line, or the run refused to start: nothing changed\n"
    "  3  stopped by Ctrl-C or a signal (SIGINT, SIGTERM)\n"
    "  4  a location could not be reached or read: a server that did not answer, refused\n"
    "     the login or whose certificate or host key was refused, a dropped connection,\n"
    "     a folder that could not be listed; nothing was changed on its account\n";

int exitStatusFor(CRunDriver& run, const char* command, std::FILE* err) {
    switch (run.outcome()) {
    case RunOutcome::Refused:
        std::fprintf(err, "tandrevel-cli %s: %s\n", command, run.refusal().c_str());
        if (run.planRefused()) {
            std::fprintf(err, "Nothing was changed. --allow-empty-source and --max-delete "
                              "N|P%%|none set these checks (for a stored task: task set).\n");
        }
        return kExitUsage;
    case RunOutcome::Stopped:
        return kExitStopped;
    case RunOutcome::Failed:
        return kExitUnreachable;
    case RunOutcome::CompletedWithErrors:
        return run.reachedEveryLocation() ? kExitFailed : kExitUnreachable;
    case RunOutcome::Completed:
        return kExitOk;
    }
    return kExitFailed;
}

} // namespace tdv::cli
