#include "cli/TaskCommands.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "cli/Commands.h"
#include "cli/Console.h"
#include "cli/LoginPrompt.h"
#include "cli/StopOnSignal.h"
#include "cli/TaskOptions.h"
#include "engine/TaskRun.h"
#include "persistence/SettingsStore.h"
#include "platform/Paths.h"
#include "providers/Location.h"
#include "text/Formats.h"
#include "text/TextIds.h"
#include "text/Texts.h"

namespace tdv::cli {
namespace {

constexpr const char* kTaskUsage =
    "Usage: tandrevel-cli [--settings FILE] task COMMAND\n"
    "\n"
    "  task list                      list the stored tasks\n"
    "  task show ID                   show one task (ID: its number or its name)\n"
    "  task add --name NAME --kind two-way|one-way|custom|backup --left PATH --right PATH\n"
    "           [--label LABEL] [--trigger manual|real-time|scheduled|removable] [options]\n"
    "  task set ID [--name NAME] [--kind KIND] [--left PATH] [--right PATH] [--label LABEL]\n"
    "           [--trigger TRIGGER] [--no-log] [--clear-exclusions] [options]\n"
    "      triggers: --delay SECONDS   real-time runs start this long after the last change\n"
    "                --schedule DAY,FROM-TO,SECONDS   run every SECONDS within the window;\n"
    "                  DAY every or sun ... sat, FROM-TO like 08:00-18:00 or all (repeatable)\n"
    "                --clear-schedule\n"
    "      servers:  --user NAME [--password-stdin]   the login of the ftp:// or sftp://\n"
    "                  side(s); the password is asked on the terminal or read from the first\n"
    "                  line of standard input, and kept in the credential vault\n"
    "  task delete ID\n"
    "  task run ID                    analyse, apply and analyse again, as a scheduled run\n"
    "\n"
    "Options (as for sync):\n";

constexpr const char* kLabelUsage =
    "Usage: tandrevel-cli [--settings FILE] label list|add NAME|delete NAME\n";

const char* kindName(std::uint8_t kind) {
    switch (kind) {
    case kTaskTwoWay:
        return "two-way";
    case kTaskOneWay:
        return "one-way";
    case kTaskCustom:
        return "custom";
    case kTaskBackup:
        return "backup";
    default:
        return "?";
    }
}

const char* triggerName(std::uint8_t trigger) {
    switch (trigger) {
    case kTriggerManual:
        return "manual";
    case kTriggerRealTime:
        return "real-time";
    case kTriggerScheduled:
        return "scheduled";
    case kTriggerRemovableDrive:
        return "removable";
    default:
        return "?";
    }
}

// An open settings store, or the settings error on standard error.
class OpenStore {
public:
    OpenStore(const std::string& settingsPath, std::FILE* err)
        : m_vault(openCredentialVault(settingsPath)),
          m_store(settingsPath.empty() ? SettingsStore::settingsFilePath() : settingsPath,
                  m_vault.get()) {
        if (const SettingsResult loaded = m_store.LoadAll(m_labels); !loaded) {
            std::fprintf(err,
                         "Error opening settings file, make sure it is not write protected or try "
                         "\"Run As Administrator\"\nDetails:%s\n(%s)\n",
                         loaded.text().c_str(), m_store.path().c_str());
            m_ok = false;
        }
    }

    [[nodiscard]] bool ok() const { return m_ok; }
    SettingsStore& store() { return m_store; }
    std::vector<std::string>& labels() { return m_labels; }

    // The task with that number or name; an error on err when none or several fit.
    STaskRecord* find(std::string_view id, std::FILE* err, std::size_t* index = nullptr) {
        STaskRecord* found = nullptr;
        int matches = 0;
        auto& tasks = m_store.tasks();
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            if (std::to_string(tasks[i]->number) == id) {
                if (index != nullptr) {
                    *index = i;
                }
                return tasks[i].get();
            }
        }
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            if (tasks[i]->name == id) {
                found = tasks[i].get();
                ++matches;
                if (index != nullptr) {
                    *index = i;
                }
            }
        }
        if (matches == 0) {
            std::fprintf(err, "tandrevel-cli: no task '%s'\n", std::string(id).c_str());
            return nullptr;
        }
        if (matches > 1) {
            std::fprintf(err, "tandrevel-cli: %d tasks are named '%s'; use the number\n", matches,
                         std::string(id).c_str());
            return nullptr;
        }
        return found;
    }

    // Makes sure the label exists.
    SettingsResult ensureLabel(const std::string& label) {
        for (const auto& existing : m_labels) {
            if (existing == label) {
                return {};
            }
        }
        SettingsResult added = m_store.AddLabel(label, static_cast<std::int32_t>(m_labels.size()));
        if (added) {
            m_labels.push_back(label);
        }
        return added;
    }

    // A failed write of the command, with the store's reason; the status of the command.
    int writeFailed(const char* command, const SettingsResult& failure, std::FILE* err) {
        std::fprintf(err, "tandrevel-cli %s: nothing was saved: %s (%s)\n", command,
                     failure.text().c_str(), m_store.path().c_str());
        return kExitFailed;
    }

private:
    std::unique_ptr<CredentialVault> m_vault;
    SettingsStore m_store;
    std::vector<std::string> m_labels;
    bool m_ok = true;
};

// "DAY,FROM-TO,SECONDS": DAY every, sun ... sat or 0 ... 6; FROM-TO "08:00-18:00" or "all".
std::string addScheduleOption(const std::string& text, CTimeLimitsInter& schedule) {
    const std::string usage =
        "--schedule takes DAY,FROM-TO,SECONDS: DAY every or sun ... sat, FROM-TO like "
        "08:00-18:00 or all";
    const std::size_t comma = text.find(',');
    const std::size_t lastComma = text.rfind(',');
    if (comma == std::string::npos || lastComma == comma) {
        return usage;
    }
    const std::string day = text.substr(0, comma);
    const std::string window = text.substr(comma + 1, lastComma - comma - 1);
    const std::string interval = text.substr(lastComma + 1);
    static const char* const dayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
    std::int8_t dayNumber = 0;
    if (day == "every") {
        dayNumber = kEveryDay;
    } else if (day.size() == 1 && day[0] >= '0' && day[0] <= '6') {
        dayNumber = static_cast<std::int8_t>(day[0] - '0');
    } else {
        const auto found = std::find(std::begin(dayNames), std::end(dayNames), day);
        if (found == std::end(dayNames)) {
            return usage;
        }
        dayNumber = static_cast<std::int8_t>(found - std::begin(dayNames));
    }
    SDurInter entry;
    int fromHour = 0, fromMinute = 0, toHour = 23, toMinute = 59;
    char tail = 0;
    if (window != "all" && (std::sscanf(window.c_str(), "%d:%d-%d:%d%c", &fromHour, &fromMinute,
                                        &toHour, &toMinute, &tail) != 4 ||
                            fromHour < 0 || fromHour > 23 || toHour < 0 || toHour > 23 ||
                            fromMinute < 0 || fromMinute > 59 || toMinute < 0 || toMinute > 59)) {
        return usage;
    }
    entry.fromHour = static_cast<std::int8_t>(fromHour);
    entry.fromMinute = static_cast<std::int8_t>(fromMinute);
    entry.toHour = static_cast<std::int8_t>(toHour);
    entry.toMinute = static_cast<std::int8_t>(toMinute);
    char* end = nullptr;
    entry.interval = std::strtoll(interval.c_str(), &end, 10);
    if (interval.empty() || *end != '\0') {
        return usage;
    }
    const int refusal = addScheduleEntry(schedule, dayNumber, entry);
    return refusal == 0 ? std::string() : LookupText(refusal);
}

// Applies the options of "task add" and "task set". Returns an error text or empty.
std::string applyTaskFields(const std::vector<std::string_view>& args, std::size_t first,
                            STaskRecord& record) {
    std::optional<std::string> user;
    bool passwordFromInput = false;
    for (std::size_t i = first; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        std::string error;
        switch (applyTaskOption(args, i, record, error)) {
        case OptionResult::Applied:
            continue;
        case OptionResult::Error:
            return error;
        case OptionResult::Unknown:
            break;
        }
        const auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size()) {
                return std::nullopt;
            }
            return std::string(args[++i]);
        };
        if (arg == "--no-log") {
            record.UseLog = false;
            continue;
        }
        if (arg == "--clear-exclusions") {
            record.exceptions.clear();
            continue;
        }
        if (arg == "--clear-schedule") {
            record.schedule.days.clear();
            continue;
        }
        if (arg == "--password-stdin") {
            passwordFromInput = true;
            continue;
        }
        if (arg == "--password") {
            return "passwords are not taken on the command line: use --password-stdin";
        }
        const std::optional<std::string> v = value();
        if (!v) {
            return std::string(arg) + " needs a value";
        }
        if (arg == "--name") {
            if (v->empty()) {
                return "a task needs a name";
            }
            record.name = *v;
        } else if (arg == "--left") {
            record.leftPath = *v;
        } else if (arg == "--right") {
            record.rightPath = *v;
        } else if (arg == "--label") {
            record.label = *v;
        } else if (arg == "--kind") {
            const std::pair<const char*, std::uint8_t> kinds[] = {{"two-way", kTaskTwoWay},
                                                                  {"one-way", kTaskOneWay},
                                                                  {"custom", kTaskCustom},
                                                                  {"backup", kTaskBackup}};
            bool known = false;
            for (const auto& [name, kind] : kinds) {
                if (*v == name) {
                    record.kind = kind;
                    record.applyRulePreset();
                    known = true;
                }
            }
            if (!known) {
                return "--kind takes two-way, one-way, custom or backup";
            }
        } else if (arg == "--user") {
            user = *v;
        } else if (arg == "--delay") {
            char* end = nullptr;
            const long seconds = std::strtol(v->c_str(), &end, 10);
            if (v->empty() || *end != '\0' || seconds < 0 || seconds > 86400) {
                return "--delay takes a number of seconds from 0 to 86400";
            }
            record.RealTimeDelay = static_cast<std::int32_t>(seconds);
        } else if (arg == "--schedule") {
            if (std::string problem = addScheduleOption(*v, record.schedule); !problem.empty()) {
                return problem;
            }
        } else if (arg == "--trigger") {
            const std::pair<const char*, std::uint8_t> triggers[] = {
                {"manual", kTriggerManual},
                {"real-time", kTriggerRealTime},
                {"scheduled", kTriggerScheduled},
                {"removable", kTriggerRemovableDrive}};
            bool known = false;
            for (const auto& [name, trigger] : triggers) {
                if (*v == name) {
                    record.Trigger = trigger;
                    known = true;
                }
            }
            if (!known) {
                return "--trigger takes manual, real-time, scheduled or removable";
            }
        } else {
            return "unknown option '" + std::string(arg) + "'";
        }
    }
    if (user || passwordFromInput) {
        // The login of the task's server sides; the store keeps it in the credential vault.
        std::string password;
        if (passwordFromInput) {
            readLine(stdin, password);
        } else if (user && !promptLogin(*user, *user, password)) {
            return "no password given (use a terminal or --password-stdin)";
        }
        bool anyServer = false;
        for (const bool left : {true, false}) {
            const std::uint8_t kind = locationKind(left ? record.leftPath : record.rightPath);
            if (kind != kLocationFtp && kind != kLocationSftp) {
                continue;
            }
            anyServer = true;
            (left ? record.leftCredential1 : record.rightCredential1) = user.value_or("");
            (left ? record.leftCredential2 : record.rightCredential2) = password;
        }
        if (!anyServer) {
            return "--user and --password-stdin are for tasks with an ftp:// or sftp:// side";
        }
    }
    return {};
}

void printTask(const STaskRecord& task, std::FILE* out) {
    const auto yesNo = [](bool value) {
        return value ? "yes" : "no";
    };
    const auto secret = [](const std::string& value) {
        return value.empty() ? "(none)" : "(stored)";
    };
    std::fprintf(out, "Number:        %lld\n", static_cast<long long>(task.number));
    std::fprintf(out, "Name:          %s\n", task.name.c_str());
    std::fprintf(out, "Kind:          %s\n", kindName(task.kind));
    std::fprintf(out, "Label:         %s\n", task.label.c_str());
    std::fprintf(out, "Left:          %s\n", task.leftPath.c_str());
    std::fprintf(out, "Right:         %s\n", task.rightPath.c_str());
    std::fprintf(out, "Credentials:   left %s/%s, right %s/%s\n", secret(task.leftCredential1),
                 secret(task.leftCredential2), secret(task.rightCredential1),
                 secret(task.rightCredential2));
    std::fprintf(out, "Trigger:       %s\n", triggerName(task.Trigger));
    if (task.Trigger == kTriggerRealTime) {
        std::fprintf(out, "Delay:         %d s\n", task.RealTimeDelay);
    }
    if (task.kind == kTaskBackup) {
        std::fprintf(out, "Compress:      %s\nNew folders:   %s\n", yesNo(task.Compress),
                     yesNo(task.NewFolders));
    } else {
        static const char* const deleteTypes[] = {"never", "trash", "permanent"};
        std::fprintf(out, "Rules:         %d,%d,%d,%d\n", task.RuleNewerLeft, task.RuleNewerRight,
                     task.RuleOnlyLeft, task.RuleOnlyRight);
        std::fprintf(out, "Delete:        %s\n",
                     task.DeleteType < 3 ? deleteTypes[task.DeleteType] : "?");
        std::fprintf(out, "Move to old:   %s\nCompare CRC:   %s\nVerify CRC:    %s\n",
                     yesNo(task.MoveToOld), yesNo(task.CompareCRC), yesNo(task.VerifyCRC));
        std::fprintf(out, "Tolerance:     %s\n",
                     task.TolerateTimeDiff ? (std::to_string(task.TimeTolerance) + " s").c_str()
                                           : "off");
        std::fprintf(out, "Empty source:  %s\n",
                     task.AllowEmptySource ? "deletions allowed" : "deletions refused");
        std::fprintf(out, "Max delete:    %s\n",
                     task.MaxDelete < 0 ? "none"
                                        : (std::to_string(task.MaxDelete) +
                                           (task.MaxDeletePercent ? "%" : " entries"))
                                              .c_str());
    }
    std::fprintf(out, "Empty folders: %s\nPermissions:   %s\n", yesNo(task.EmptyFolders),
                 yesNo(task.CopyACL));
    for (const SException& exception : task.exceptions) {
        std::fprintf(out, "Exclude:       %s%s\n", exception.pattern.c_str(),
                     exception.isRegex ? " (regex)" : "");
    }
    for (const auto& [day, entries] : task.schedule.days) {
        for (const SDurInter& entry : entries) {
            std::fprintf(out, "Schedule:      day %d, %s to %s, every %lld s\n", day,
                         timeOfDayText(entry.fromHour, entry.fromMinute, false).c_str(),
                         timeOfDayText(entry.toHour, entry.toMinute, false).c_str(),
                         static_cast<long long>(entry.interval));
        }
    }
    std::fprintf(out, "Log:           %s%s%s (max %d KB)\n", yesNo(task.UseLog),
                 task.UseLog ? ", " : "", task.UseLog ? task.LogPath.c_str() : "", task.MaxLogSize);
    std::fprintf(out, "Before:        %s\nAfter:         %s\n", task.CmdBefore.c_str(),
                 task.CmdAfter.c_str());
    std::fprintf(out, "Last run:      %s\n", dateTimeText(task.lastRun).c_str());
}

int runTask(OpenStore& open, STaskRecord& task, std::FILE* out, std::FILE* err) {
    SettingsStore& store = open.store();
    StopOnSignal stopper;
    Console console(out, err);
    const std::unique_ptr<CRunDriver> run =
        makeTaskRun(task, &console, &console, {folderOfFile(store.path()), promptLogin});
    if (const int error = run->takeRunLock(store.runLockPath(task.number)); error != 0) {
        if (error == EWOULDBLOCK) {
            std::fprintf(err, "task run: \"%s\" is running in another process\n",
                         task.name.c_str());
        } else {
            std::fprintf(err, "task run: cannot make the run lock of \"%s\": %s\n",
                         task.name.c_str(), std::strerror(error));
        }
        return kExitUsage;
    }
    // The run goes on when its task cannot be stored; the command then fails with the reason.
    SettingsResult stored;
    const auto storeTask = [&store, &stored](STaskRecord& record) {
        if (SettingsResult result = store.UpdateTaskRow(record); !result && stored) {
            stored = result;
        }
    };
    run->setStoreTask(storeTask);
    run->setSafetyRailsForHandRuns(true);
    stopper.watch(&run->task());
    run->runAll(SRunOptions{false, false});
    stopper.watch(nullptr);
    console.finish();
    // A backup task's refusal has always named the backup command.
    const int status = exitStatusFor(*run, task.kind == kTaskBackup ? "backup" : "task run", err);
    storeTask(task);
    if (!stored) {
        std::fprintf(err, "tandrevel-cli task run: the task's last run was not saved: %s (%s)\n",
                     stored.text().c_str(), store.path().c_str());
        return status == kExitOk ? kExitFailed : status;
    }
    return status;
}

} // namespace

int runTaskCommand(const std::vector<std::string_view>& args, const std::string& settingsPath,
                   std::FILE* out, std::FILE* err) {
    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
        std::fputs(kTaskUsage, args.empty() ? err : out);
        std::fputs(kTaskOptionsHelp, args.empty() ? err : out);
        return args.empty() ? kExitUsage : kExitOk;
    }
    const std::string_view command = args[0];
    const bool needsId =
        command == "show" || command == "set" || command == "delete" || command == "run";
    if (needsId && args.size() < 2) {
        std::fprintf(err, "tandrevel-cli task %s: which task? Give its number or name.\n",
                     std::string(command).c_str());
        return kExitUsage;
    }
    if (command != "list" && command != "add" && !needsId) {
        std::fprintf(err, "tandrevel-cli task: unknown command '%s'\n",
                     std::string(command).c_str());
        std::fputs(kTaskUsage, err);
        return kExitUsage;
    }
    OpenStore open(settingsPath, err);
    if (!open.ok()) {
        return kExitUsage;
    }
    SettingsStore& store = open.store();
    if (command == "list") {
        std::fprintf(out, "%-6s %-24s %-8s %-10s %-20s %s\n", "ID", "Name", "Kind", "Trigger",
                     "Last run", "Left -> Right");
        for (const auto& task : store.tasks()) {
            std::fprintf(out, "%-6lld %-24s %-8s %-10s %-20s %s -> %s\n",
                         static_cast<long long>(task->number), task->name.c_str(),
                         kindName(task->kind), triggerName(task->Trigger),
                         dateTimeText(task->lastRun).c_str(), task->leftPath.c_str(),
                         task->rightPath.c_str());
        }
        return kExitOk;
    }
    if (command == "add") {
        auto task = std::make_unique<STaskRecord>();
        task->kind = kTaskTwoWay;
        task->applyRulePreset();
        if (std::string error = applyTaskFields(args, 1, *task); !error.empty()) {
            std::fprintf(err, "tandrevel-cli task add: %s\n", error.c_str());
            return kExitUsage;
        }
        if (task->name.empty() || task->leftPath.empty() || task->rightPath.empty()) {
            std::fprintf(err, "tandrevel-cli task add: --name, --left and --right are needed\n");
            return kExitUsage;
        }
        if (task->label.empty()) {
            task->label = LookupText(task->kind == kTaskBackup ? kTextBackUp : kTextSynchronize);
        }
        SettingsResult added = open.ensureLabel(task->label);
        if (added) {
            added = store.AddTask(*task);
        }
        if (!added) {
            return open.writeFailed("task add", added, err);
        }
        std::fprintf(out, "%lld\n", static_cast<long long>(task->number));
        std::lock_guard guard(store.lock());
        store.tasks().push_back(std::move(task));
        return kExitOk;
    }
    std::size_t index = 0;
    STaskRecord* task = open.find(args[1], err, &index);
    if (task == nullptr) {
        return kExitUsage;
    }
    if (command == "show") {
        printTask(*task, out);
        return kExitOk;
    }
    if (command == "set") {
        STaskRecord changed = *task;
        if (std::string error = applyTaskFields(args, 2, changed); !error.empty()) {
            std::fprintf(err, "tandrevel-cli task set: %s\n", error.c_str());
            return kExitUsage;
        }
        if (const SettingsResult labelled = open.ensureLabel(changed.label); !labelled) {
            return open.writeFailed("task set", labelled, err);
        }
        // The record in memory changes only with the file.
        const STaskRecord before = *task;
        *task = changed;
        if (const SettingsResult updated = store.UpdateTask(*task); !updated) {
            *task = before;
            return open.writeFailed("task set", updated, err);
        }
        return kExitOk;
    }
    if (command == "delete") {
        const SettingsResult deleted = store.DeleteTask(index);
        return deleted ? kExitOk : open.writeFailed("task delete", deleted, err);
    }
    return runTask(open, *task, out, err);
}

int runLabelCommand(const std::vector<std::string_view>& args, const std::string& settingsPath,
                    std::FILE* out, std::FILE* err) {
    if (args.empty() || (args[0] != "list" && args.size() != 2) ||
        (args[0] != "list" && args[0] != "add" && args[0] != "delete")) {
        std::fputs(kLabelUsage, err);
        return kExitUsage;
    }
    OpenStore open(settingsPath, err);
    if (!open.ok()) {
        return kExitUsage;
    }
    if (args[0] == "list") {
        for (const auto& label : open.labels()) {
            std::fprintf(out, "%s\n", label.c_str());
        }
        return kExitOk;
    }
    const std::string name(args[1]);
    if (args[0] == "add") {
        for (const auto& label : open.labels()) {
            if (label == name) {
                std::fprintf(err, "tandrevel-cli label add: '%s' exists\n", name.c_str());
                return kExitUsage;
            }
        }
        if (const SettingsResult added =
                open.store().AddLabel(name, static_cast<std::int32_t>(open.labels().size()));
            !added) {
            return open.writeFailed("label add", added, err);
        }
        return kExitOk;
    }
    for (const auto& task : open.store().tasks()) {
        if (task->label == name) {
            std::fprintf(err,
                         "tandrevel-cli label delete: task '%s' has this label; delete or move "
                         "its tasks first\n",
                         task->name.c_str());
            return kExitUsage;
        }
    }
    if (const SettingsResult deleted = open.store().DeleteLabel(name); !deleted) {
        return open.writeFailed("label delete", deleted, err);
    }
    return kExitOk;
}

} // namespace tdv::cli
