#include "cli/BackupCommand.h"

#include <string>

#include "cli/Commands.h"
#include "cli/Console.h"
#include "cli/StopOnSignal.h"
#include "cli/TaskOptions.h"
#include "engine/BackupRun.h"

namespace tdv::cli {
namespace {

constexpr const char* kBackupUsage =
    "Usage: tandrevel-cli backup SOURCE... --to DEST... [options]\n"
    "\n"
    "Copies every source folder (with its name) into each destination folder.\n"
    "\n"
    "  --zip                   write one ZIP archive per destination (DEST.zip)\n"
    "  --new-folder            a new time-stamped folder or archive at every run\n"
    "  --no-empty-folders      leave out folders without entries\n"
    "  --copy-permissions      copy owner, group, mode, ACLs and extended attributes\n"
    "  --exclude TEXT          leave out entries whose path contains TEXT (any case)\n"
    "  --exclude-regex PATTERN leave out entries whose path or name matches PATTERN\n"
    "  --before CMD, --after CMD, --log-folder DIR, --max-log-kb N   as for sync\n"
    "\n"
    "Exit status: 0 done, 1 done with errors, 2 refused to start, 3 stopped by a signal,\n"
    "4 a location could not be reached (tandrevel-cli --help says more).\n";

std::string joinList(const std::vector<std::string>& parts) {
    std::string text;
    for (const auto& part : parts) {
        text += (text.empty() ? "" : "|") + part;
    }
    return text;
}

} // namespace

int runBackupCommand(const std::vector<std::string_view>& args, std::FILE* out, std::FILE* err) {
    STaskRecord record;
    record.name = "backup";
    record.kind = kTaskBackup;
    std::vector<std::string> sources;
    std::vector<std::string> destinations;
    bool toDestinations = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kBackupUsage, out);
            return kExitOk;
        }
        if (arg == "--to") {
            toDestinations = true;
            continue;
        }
        if (arg == "--zip") {
            record.Compress = true;
            continue;
        }
        if (arg == "--new-folder") {
            record.NewFolders = true;
            continue;
        }
        const bool taskOption = arg == "--no-empty-folders" || arg == "--copy-permissions" ||
                                arg == "--exclude" || arg == "--exclude-regex" ||
                                arg == "--before" || arg == "--after" || arg == "--log-folder" ||
                                arg == "--max-log-kb";
        if (taskOption) {
            std::string error;
            if (applyTaskOption(args, i, record, error) == OptionResult::Error) {
                std::fprintf(err, "tandrevel-cli backup: %s\n", error.c_str());
                return kExitUsage;
            }
            continue;
        }
        if (arg.size() > 1 && arg[0] == '-') {
            std::fprintf(
                err,
                "tandrevel-cli backup: unknown option '%s'\nTry 'tandrevel-cli backup --help'.\n",
                std::string(arg).c_str());
            return kExitUsage;
        }
        if (arg.find('|') != std::string_view::npos) {
            std::fprintf(err, "tandrevel-cli backup: a folder name may not contain '|': %s\n",
                         std::string(arg).c_str());
            return kExitUsage;
        }
        (toDestinations ? destinations : sources).emplace_back(arg);
    }
    if (sources.empty() || destinations.empty()) {
        std::fprintf(err, "tandrevel-cli backup: needs SOURCE... --to DEST...\n");
        return kExitUsage;
    }
    record.leftPath = joinList(sources);
    record.rightPath = joinList(destinations);
    StopOnSignal stopper;
    Console console(out, err);
    CBackupRun run(record, &console, &console);
    stopper.watch(&run);
    run.runAll(SRunOptions{});
    stopper.watch(nullptr);
    console.finish();
    return exitStatusFor(run, "backup", err);
}

} // namespace tdv::cli
