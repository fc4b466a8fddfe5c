#include "cli/Commands.h"

#include <string>

#include "cli/SyncCommand.h"

namespace tdv::cli {
namespace {

constexpr const char* kUsage =
    "Usage: tandrevel-cli [--help] [--version] COMMAND [ARGS...]\n"
    "\n"
    "Tandrevel synchronizes and backs up folders: local folders, FTP and SFTP servers,\n"
    "Dropbox, Google Drive and OneDrive. This is its command-line front end; it shares\n"
    "the tasks, settings and log files of the desktop program.\n"
    "\n"
    "Commands:\n"
    "  sync LEFT RIGHT [options]   synchronize two local folders (sync --help)\n"
    "\n"
    "Options:\n"
    "  -h, --help     show this help and exit\n"
    "  --version      show the version and exit\n";

} // namespace

int run(const std::vector<std::string_view>& args, std::FILE* out, std::FILE* err) {
    if (args.empty()) {
        std::fputs(kUsage, err);
        return kExitUsage;
    }
    const std::string_view first = args.front();
    if (first == "--help" || first == "-h" || first == "help") {
        std::fputs(kUsage, out);
        return kExitOk;
    }
    if (first == "sync") {
        return runSyncCommand(std::vector<std::string_view>(args.begin() + 1, args.end()), out,
                              err);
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

} // namespace tdv::cli
