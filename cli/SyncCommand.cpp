#include "cli/SyncCommand.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "cli/Commands.h"
#include "cli/Console.h"
#include "cli/PlanPrinter.h"
#include "engine/SyncRun.h"

namespace tdv::cli {

const char* const kSyncUsage =
    "Usage: tandrevel-cli sync LEFT RIGHT [options]\n"
    "\n"
    "Analyses two local folders, then carries out the plan, writes the closing line and\n"
    "analyses again to show the result.\n"
    "\n"
    "Rules:\n"
    "  --two-way               copy newer and one-sided entries both ways (default)\n"
    "  --mirror                make RIGHT a copy of LEFT\n"
    "  --rules NL,NR,OL,OR     action codes for newer on left, newer on right, only on\n"
    "                          left (0 none, 1 copy right, 3 delete left) and only on right\n"
    "                          (0 none, 2 copy left, 4 delete right)\n"
    "  --delete never|trash|permanent   how planned deletions are carried out (default never)\n"
    "Comparison:\n"
    "  --crc                   compare content checksums\n"
    "  --verify-crc            check copies by checksum in the analysis after applying\n"
    "  --tolerance SECONDS     modification times this close count as equal\n"
    "  --exclude TEXT          leave out entries whose path contains TEXT (any case)\n"
    "  --exclude-regex PATTERN leave out entries whose path or name matches PATTERN\n"
    "Copying:\n"
    "  --move-to-old           keep replaced files in a \"~fr_old\" folder beside them\n"
    "  --no-empty-folders      do not create or remove empty folders\n"
    "  --copy-permissions      copy owner, group, mode, ACLs and extended attributes\n"
    "Commands and logging:\n"
    "  --before CMD            start CMD when applying begins (not waited for)\n"
    "  --after CMD             start CMD when applying has ended\n"
    "  --log-folder DIR        also write the log to DIR/sync.log\n"
    "  --max-log-kb N          start the log file over above N KB (default 100)\n"
    "Output:\n"
    "  --dry-run               stop after the analysis and print the plan\n"
    "  --json                  with --dry-run: one JSON object per line\n"
    "\n"
    "Exit status: 0 done, 1 done with errors, 2 refused to start, 3 stopped.\n";

namespace {

struct ParsedSync {
    STaskRecord record;
    bool dryRun = false;
    bool json = false;
};

bool parseAction(std::string_view text, std::uint8_t& value, std::initializer_list<int> allowed) {
    if (text.size() != 1 || text[0] < '0' || text[0] > '9') {
        return false;
    }
    const int number = text[0] - '0';
    for (const int candidate : allowed) {
        if (candidate == number) {
            value = static_cast<std::uint8_t>(number);
            return true;
        }
    }
    return false;
}

std::optional<std::int32_t> parseCount(std::string_view text) {
    if (text.empty() || text.size() > 9) {
        return std::nullopt;
    }
    std::int32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

// Returns an error text, or empty on success.
std::string parse(const std::vector<std::string_view>& args, ParsedSync& parsed) {
    STaskRecord& record = parsed.record;
    record.name = "sync";
    record.kind = kTaskTwoWay;
    record.applyRulePreset();
    std::vector<std::string> positional;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        const auto value = [&](std::string_view& out) {
            if (i + 1 >= args.size()) {
                return false;
            }
            out = args[++i];
            return true;
        };
        std::string_view v;
        if (arg == "--two-way") {
            record.kind = kTaskTwoWay;
            record.applyRulePreset();
        } else if (arg == "--mirror") {
            record.kind = kTaskOneWay;
            record.applyRulePreset();
        } else if (arg == "--rules") {
            if (!value(v)) {
                return "--rules needs NL,NR,OL,OR";
            }
            record.kind = kTaskCustom;
            std::vector<std::string_view> parts;
            std::size_t start = 0;
            for (std::size_t pos = 0; pos <= v.size(); ++pos) {
                if (pos == v.size() || v[pos] == ',') {
                    parts.push_back(v.substr(start, pos - start));
                    start = pos + 1;
                }
            }
            if (parts.size() != 4 || !parseAction(parts[0], record.RuleNewerLeft, {0, 1, 2}) ||
                !parseAction(parts[1], record.RuleNewerRight, {0, 1, 2}) ||
                !parseAction(parts[2], record.RuleOnlyLeft, {0, 1, 3}) ||
                !parseAction(parts[3], record.RuleOnlyRight, {0, 2, 4})) {
                return "--rules takes four action codes: NL and NR 0, 1 or 2; OL 0, 1 or 3; "
                       "OR 0, 2 or 4";
            }
        } else if (arg == "--delete") {
            if (!value(v)) {
                return "--delete needs never, trash or permanent";
            }
            if (v == "never") {
                record.DeleteType = kDeleteNever;
            } else if (v == "trash") {
                record.DeleteType = kDeleteToTrash;
            } else if (v == "permanent") {
                record.DeleteType = kDeleteForGood;
            } else {
                return "--delete takes never, trash or permanent";
            }
        } else if (arg == "--move-to-old") {
            record.MoveToOld = true;
        } else if (arg == "--crc") {
            record.CompareCRC = true;
        } else if (arg == "--verify-crc") {
            record.VerifyCRC = true;
        } else if (arg == "--tolerance") {
            std::optional<std::int32_t> seconds;
            if (!value(v) || !(seconds = parseCount(v))) {
                return "--tolerance needs a number of seconds";
            }
            record.TolerateTimeDiff = true;
            record.TimeTolerance = *seconds;
        } else if (arg == "--no-empty-folders") {
            record.EmptyFolders = false;
        } else if (arg == "--copy-permissions") {
            record.CopyACL = true;
        } else if (arg == "--exclude" || arg == "--exclude-regex") {
            if (!value(v) || v.empty()) {
                return std::string(arg) + " needs a pattern";
            }
            const bool regex = arg == "--exclude-regex";
            if (regex) {
                if (std::string error = ExclusionTest::regexError(std::string(v)); !error.empty()) {
                    return "invalid regular expression '" + std::string(v) + "': " + error;
                }
            }
            record.exceptions.push_back({std::string(v), regex});
        } else if (arg == "--before") {
            if (!value(v)) {
                return "--before needs a command";
            }
            record.CmdBefore = v;
        } else if (arg == "--after") {
            if (!value(v)) {
                return "--after needs a command";
            }
            record.CmdAfter = v;
        } else if (arg == "--log-folder") {
            if (!value(v) || v.empty()) {
                return "--log-folder needs a folder";
            }
            record.UseLog = true;
            record.LogPath = v;
        } else if (arg == "--max-log-kb") {
            std::optional<std::int32_t> size;
            if (!value(v) || !(size = parseCount(v))) {
                return "--max-log-kb needs a number";
            }
            record.MaxLogSize = *size;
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

// Turns SIGINT and SIGTERM into a stop of the run while it lasts. Made before the run's worker
// thread so that the thread inherits the blocked signals and only this watcher receives them.
class StopOnSignal {
public:
    StopOnSignal() {
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGINT);
        sigaddset(&signals, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &signals, &m_previous);
        m_thread = std::thread([this, signals] {
            const timespec tick{0, 20 * 1000 * 1000};
            while (!m_done.load()) {
                if (sigtimedwait(&signals, nullptr, &tick) > 0) {
                    m_stopped = true;
                    if (CTask* task = m_task.load()) {
                        task->stop();
                    }
                }
            }
        });
    }
    ~StopOnSignal() {
        m_done = true;
        m_thread.join();
        pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
    }
    StopOnSignal(const StopOnSignal&) = delete;
    StopOnSignal& operator=(const StopOnSignal&) = delete;

    void watch(CTask* task) {
        m_task = task;
        if (task != nullptr && m_stopped.load()) {
            task->stop();
        }
    }

private:
    std::atomic<bool> m_done{false};
    std::atomic<bool> m_stopped{false};
    std::atomic<CTask*> m_task{nullptr};
    sigset_t m_previous{};
    std::thread m_thread;
};

} // namespace

int runSyncCommand(const std::vector<std::string_view>& args, std::FILE* out, std::FILE* err) {
    for (const auto arg : args) {
        if (arg == "--help" || arg == "-h") {
            std::fputs(kSyncUsage, out);
            return kExitOk;
        }
    }
    ParsedSync parsed;
    if (std::string error = parse(args, parsed); !error.empty()) {
        std::fprintf(err, "tandrevel-cli sync: %s\nTry 'tandrevel-cli sync --help'.\n",
                     error.c_str());
        return kExitUsage;
    }
    StopOnSignal stopper;
    Console console(out, err);
    // The plan goes to standard output alone in a dry run; the log entries then go to errors.
    Console logConsole(parsed.dryRun ? err : out, err);
    CSyncRun run(parsed.record, &logConsole, &console);
    stopper.watch(&run);
    const RunOutcome outcome = run.run(SRunOptions{parsed.dryRun, false});
    stopper.watch(nullptr);
    logConsole.finish();
    console.finish();
    switch (outcome) {
    case RunOutcome::Refused:
        std::fprintf(err, "tandrevel-cli sync: %s\n", run.refusal().c_str());
        return kExitUsage;
    case RunOutcome::Stopped:
    case RunOutcome::Failed:
        return kExitStopped;
    case RunOutcome::Completed:
    case RunOutcome::CompletedWithErrors:
        break;
    }
    if (parsed.dryRun) {
        if (parsed.json) {
            printPlanJson(run, out);
        } else {
            printPlanTable(run, out);
        }
    }
    return outcome == RunOutcome::Completed ? kExitOk : kExitFailed;
}

} // namespace tdv::cli
