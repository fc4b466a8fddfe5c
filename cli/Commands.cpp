/*
 * Builds the command-line parser with its global options and every command, then runs one command
 * line through it. The arguments are reversed for CLI11, with an empty "--name=" value split off
 * as its own argument. Help and version requests are answered on standard output, and parse errors
 * and leftover arguments become usage errors. Otherwise the action the CommandTable recorded for
 * the chosen command is called with the settings path and both streams. exitStatusFor maps the
 * outcome of a finished run onto the exit statuses the commands share.
 */
#include "cli/Commands.h"

#include <CLI/CLI.hpp>
#include <string>

#include "cli/BackupCommand.h"
#include "cli/CommandLine.h"
#include "cli/Daemon.h"
#include "cli/OrganizeCommand.h"
#include "cli/SyncCommand.h"
#include "cli/TaskCommands.h"

namespace tdv::cli {
namespace {

constexpr const char* kDescription =
    "Tandrevel synchronizes and backs up folders: local folders and FTP and SFTP servers\n"
    "(cloud locations are coming). This is its command-line front end; it shares the\n"
    "tasks, settings and log files of the desktop program.";

// The command the line chose, as deep as the parser got.
const CLI::App& chosenCommand(const CLI::App& root) {
    // Walks down from the root, taking at each level the first subcommand the parser marked as
    // parsed. For "task set ..." it ends at "set" under "task"; when no command was given it
    // returns the root itself.
    const CLI::App* command = &root;
    for (bool deeper = true; deeper;) {
        deeper = false;
        for (const CLI::App* sub : command->get_subcommands({})) {
            if (sub->parsed()) {
                command = sub;
                deeper = true;
                break;
            }
        }
    }
    return *command;
}

// Reports under the deepest command reached, e.g. "PATH: why" and then "Try 'PATH --help'.", and
// always yields kExitUsage.
int usageError(const CLI::App& root, const std::string& why, std::FILE* err) {
    const std::string command = commandPath(chosenCommand(root));
    std::fprintf(err, "%s: %s\nTry '%s --help'.\n", command.c_str(), why.c_str(), command.c_str());
    return kExitUsage;
}

} // namespace

// The parser writes into table and settingsPath while it parses, so both must outlive the returned
// parser.
std::unique_ptr<CLI::App> buildCommandLine(CommandTable& table, std::string& settingsPath) {
    auto root =
        makeRootApp("[--help] [--version] [--settings FILE] COMMAND [ARGS...]", kDescription);
    root->add_option("--settings", settingsPath,
                     "use this settings file instead of the user's own (before or\n"
                     "after the command)")
        ->type_name("FILE")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
        ->check(CLI::Validator(
            [](const std::string& value) {
                // CLI11 takes an empty result as valid, so only an empty file name is rejected,
                // with this message.
                return value.empty() ? std::string("--settings needs a file") : std::string();
            },
            ""));
    root->set_version_flag("--version", std::string("tandrevel-cli ") + TANDREVEL_VERSION,
                           "show the version and exit");
    root->footer(std::string("Errors and warnings go to standard error, every other entry to "
                             "standard output.\nRuns end with a summary line; sizes are in "
                             "decimal units (1 kB = 1,000 bytes).\n\n") +
                 kExitStatusHelp);
    addSyncCommand(*root, table);
    addBackupCommand(*root, table);
    addOrganizeCommand(*root, table);
    addTaskCommands(*root, table);
    addDaemonCommand(*root, table);
    return root;
}

int run(const std::vector<std::string_view>& args, std::FILE* out, std::FILE* err) {
    CommandTable table;
    std::string settingsPath;
    const std::unique_ptr<CLI::App> root = buildCommandLine(table, settingsPath);
    // With no arguments at all, the root help goes to standard error and counts as a usage error.
    if (args.empty()) {
        std::fputs(root->help().c_str(), err);
        return kExitUsage;
    }
    // CLI11 takes the arguments last first. It reads "--name=" as "--name" without a value and
    // would take the next argument for it ("--exclude= --mirror" would exclude "--mirror"), so
    // an empty value is passed on as an argument of its own.
    std::vector<std::string> reversed;
    for (auto arg = args.rbegin(); arg != args.rend(); ++arg) {
        // Only one '=' at the very end qualifies. "--exclude=" becomes "--exclude" followed by an
        // empty argument (the empty one is pushed first because the list is reversed).
        // "--exclude=a", "--a=b=" and "-x=" are kept as they are.
        if (arg->starts_with("--") && arg->ends_with('=') && arg->find('=') == arg->size() - 1) {
            reversed.emplace_back();
            reversed.emplace_back(arg->substr(0, arg->size() - 1));
        } else {
            reversed.emplace_back(*arg);
        }
    }
    // A first word of "help" is read as "--help"; reversed.back() is that first argument.
    if (args.front() == "help") {
        reversed.back() = "--help";
    }
    try {
        root->parse(reversed);
    } catch (const CLI::CallForHelp&) {
        // Help that was asked for goes to standard output with status 0, unlike the no-argument
        // case above.
        std::fputs(root->help().c_str(), out);
        return kExitOk;
    } catch (const CLI::CallForVersion& version) {
        std::fprintf(out, "%s\n", version.what());
        return kExitOk;
    } catch (const CLI::ParseError& error) {
        // Any other parse error is reported against the deepest command the parser reached.
        return usageError(*root, error.what(), err);
    }
    // Arguments no command took: the root collects them for every command.
    if (const std::vector<std::string> left = root->remaining(true); !left.empty()) {
        const std::string& first = left.front();
        // A lone "-" counts as an argument, not an option.
        const bool option = first.size() > 1 && first.front() == '-';
        // A leftover word at the root means no command matched it; below a command it is an extra
        // argument.
        const bool atRoot = &chosenCommand(*root) == root.get();
        return usageError(
            *root,
            std::string(option ? "unknown option '"
                               : (atRoot ? "unknown command '" : "unexpected argument '")) +
                first + "'",
            err);
    }
    const CommandAction* action = table.chosen();
    // No action was chosen: the deepest command reached is named and its help printed, both on
    // standard error.
    if (action == nullptr) {
        const CLI::App& command = chosenCommand(*root);
        std::fprintf(err, "%s: which command?\n", commandPath(command).c_str());
        std::fputs(command.help().c_str(), err);
        return kExitUsage;
    }
    return (*action)(CommandContext{settingsPath, out, err});
}

const char* const kExitStatusHelp =
    "Exit status:\n"
    "  0  done\n"
    "  1  done with errors (the entries on standard error say which); also when a server\n"
    "     dropped the connection during a transfer and the run went on without that file\n"
    "  2  wrong command line, or the run refused to start: nothing changed\n"
    "  3  stopped by Ctrl-C or a signal (SIGINT, SIGTERM)\n"
    "  4  a location could not be reached or read: a server that did not answer, refused\n"
    "     the login or whose certificate or host key was refused, or dropped the connection\n"
    "     while a folder was read; a folder that could not be listed; nothing was changed\n"
    "     on its account\n";

// A refusal is printed with the command's name and gives 2. Completed with errors gives 1 only
// when every location was reached, and 4 otherwise.
int exitStatusFor(CRunDriver& run, const char* command, std::FILE* err) {
    switch (run.outcome()) {
    case RunOutcome::Refused:
        std::fprintf(err, "tandrevel-cli %s: %s\n", command, run.refusal().c_str());
        // Only a refused plan gets the hint about the checks that refused it.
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
    // Reached only for a value outside the listed enumerators.
    return kExitFailed;
}

} // namespace tdv::cli
