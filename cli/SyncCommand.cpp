#include "cli/SyncCommand.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>

#include "cli/Commands.h"
#include "cli/Console.h"
#include "cli/LoginPrompt.h"
#include "cli/PlanPrinter.h"
#include "cli/StopOnSignal.h"
#include "cli/TaskOptions.h"
#include "engine/SyncRun.h"
#include "platform/Paths.h"
#include "providers/Location.h"

namespace tdv::cli {

const char* const kSyncUsageHead =
    "Usage: tandrevel-cli sync LEFT RIGHT [options]\n"
    "\n"
    "Analyses two folders, then carries out the plan, writes the closing line and\n"
    "analyses again to show the result. LEFT and RIGHT are local folders or server\n"
    "folders: ftp://HOST[:PORT]/PATH/ or sftp://HOST[:PORT]/PATH/.\n"
    "\n"
    "Servers:\n"
    "  --user NAME             log in to the server side(s) as NAME; the password is asked\n"
    "                          on the terminal\n"
    "  --password-stdin        read the password from the first line of standard input\n"
    "  --ca-file FILE          FTP over TLS: also trust the CA certificates in FILE\n"
    "\n"
    "Output:\n"
    "  -q, --quiet             print only errors, warnings and refusals\n"
    "  --dry-run               stop after the analysis and print the plan\n"
    "  --json                  with --dry-run: one JSON object per line\n"
    "\n";

namespace {

struct ParsedSync {
    STaskRecord record;
    bool dryRun = false;
    bool json = false;
    bool quiet = false;
    std::string user;
    bool passwordFromInput = false;
    std::string caFile;
};

// Returns an error text, or empty on success.
std::string parse(const std::vector<std::string_view>& args, ParsedSync& parsed) {
    STaskRecord& record = parsed.record;
    record.name = "sync";
    record.kind = kTaskTwoWay;
    record.applyRulePreset();
    std::vector<std::string> positional;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        std::string error;
        const OptionResult applied = applyTaskOption(args, i, record, error);
        if (applied == OptionResult::Error) {
            return error;
        }
        if (applied == OptionResult::Applied) {
            continue;
        }
        if ((arg == "--user" || arg == "--ca-file") && i + 1 >= args.size()) {
            return std::string(arg) + " needs a value";
        }
        if (arg == "--user") {
            parsed.user = args[++i];
        } else if (arg == "--ca-file") {
            parsed.caFile = args[++i];
        } else if (arg == "--password-stdin") {
            parsed.passwordFromInput = true;
        } else if (arg == "--password") {
            return "passwords are not taken on the command line: use the prompt or "
                   "--password-stdin";
        } else if (arg == "-q" || arg == "--quiet") {
            parsed.quiet = true;
        } else if (arg == "--dry-run") {
            parsed.dryRun = true;
        } else if (arg == "--json") {
            parsed.json = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return "unknown option '" + std::string(arg) + "'";
        } else {
            positional.emplace_back(arg);
        }
    }
    if (positional.size() != 2) {
        return "sync needs LEFT and RIGHT folders";
    }
    if (parsed.json && !parsed.dryRun) {
        return "--json goes with --dry-run";
    }
    record.leftPath = positional[0];
    record.rightPath = positional[1];
    return {};
}

} // namespace

int runSyncCommand(const std::vector<std::string_view>& args, const std::string& settingsPath,
                   std::FILE* out, std::FILE* err) {
    for (const auto arg : args) {
        if (arg == "--help" || arg == "-h") {
            std::fputs(kSyncUsageHead, out);
            std::fputs(kTaskOptionsHelp, out);
            std::fputs("\n", out);
            std::fputs(kExitStatusHelp, out);
            return kExitOk;
        }
    }
    ParsedSync parsed;
    if (std::string error = parse(args, parsed); !error.empty()) {
        std::fprintf(err, "tandrevel-cli sync: %s\nTry 'tandrevel-cli sync --help'.\n",
                     error.c_str());
        return kExitUsage;
    }
    STaskRecord& record = parsed.record;
    const bool leftServer = locationKind(record.leftPath) == kLocationFtp ||
                            locationKind(record.leftPath) == kLocationSftp;
    const bool rightServer = locationKind(record.rightPath) == kLocationFtp ||
                             locationKind(record.rightPath) == kLocationSftp;
    if (!parsed.user.empty() || parsed.passwordFromInput) {
        std::string password;
        if (parsed.passwordFromInput) {
            readLine(stdin, password);
        } else {
            std::string user = parsed.user;
            if (!promptLogin(leftServer ? record.leftPath : record.rightPath, user, password)) {
                std::fputs("tandrevel-cli sync: no password given\n", err);
                return kExitUsage;
            }
        }
        if (leftServer) {
            record.leftCredential1 = parsed.user;
            record.leftCredential2 = password;
        }
        if (rightServer) {
            record.rightCredential1 = parsed.user;
            record.rightCredential2 = password;
        }
    }
    StopOnSignal stopper;
    const Verbosity verbosity = parsed.quiet ? Verbosity::Quiet : Verbosity::Normal;
    Console console(out, err, verbosity);
    // The plan goes to standard output alone in a dry run; the log entries then go to errors.
    Console logConsole(parsed.dryRun ? err : out, err, verbosity);
    CSyncRun run(parsed.record, &logConsole, &console);
    run.setSafetyRailsForHandRuns(true);
    run.setLoginPrompt(promptLogin);
    run.setTlsCaFile(parsed.caFile);
    if (!settingsPath.empty()) {
        run.setConfigFolder(folderOfFile(settingsPath));
    }
    stopper.watch(&run);
    run.runAll(SRunOptions{parsed.dryRun, false});
    stopper.watch(nullptr);
    logConsole.finish();
    console.finish();
    const int status = exitStatusFor(run, "sync", err);
    if (status == kExitUsage || status == kExitStopped) {
        return status;
    }
    if (parsed.dryRun) {
        if (parsed.json) {
            printPlanJson(run, out);
        } else {
            printPlanTable(run, out);
        }
    }
    return status;
}

} // namespace tdv::cli
