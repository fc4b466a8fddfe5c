/*
 * Implements the "task" and "label" commands over the stored settings: list, show, add, set,
 * delete and run tasks, and list, add and delete labels. Each command opens the settings file
 * through OpenStore, finds its task by number or name where it needs one, and writes changes back
 * through the SettingsStore. task add and task set share ParsedTask, whose ordered edits are
 * applied to a record before the name, label and credentials are checked. task run drives a task
 * run under a StopOnSignal and stores the task's last run afterwards.
 */
#include "cli/TaskCommands.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <sys/stat.h>

#include "cli/CommandLine.h"
#include "cli/Commands.h"
#include "cli/Console.h"
#include "cli/Json.h"
#include "cli/LoginPrompt.h"
#include "cli/OutputOptions.h"
#include "cli/PlanPrinter.h"
#include "cli/RunReport.h"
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

// Help text for --schedule; addScheduleOption parses the same DAY,FROM-TO,SECONDS form.
constexpr const char* kScheduleHelp =
    "run every SECONDS within the window; DAY every or sun ... sat,\n"
    "FROM-TO like 08:00-18:00 or all (repeatable)";

// What "task add" and "task set" were given besides the task options.
struct ParsedTask {
    // Edits from the ordered options, applied to a record in the order they were given on the
    // command line.
    TaskEdits edits;
    std::string id;
    // Empty optional means that --user was not given; an engaged empty string means that --user
    // was given an empty name.
    std::optional<std::string> user;
    bool passwordFromInput = false;
};

// Values outside the four known kinds print as "?", so that an unknown stored value still lists.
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

// Like kindName: an unknown trigger value prints as "?".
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
    // m_vault is declared before m_store, so it is built first and m_store receives a live vault
    // pointer. Reordering these members would hand the store a null pointer. An empty settingsPath
    // selects the store's default file.
    OpenStore(const std::string& settingsPath, std::FILE* err)
        : m_vault(openCredentialVault(settingsPath)),
          m_store(settingsPath.empty() ? SettingsStore::settingsFilePath() : settingsPath,
                  m_vault.get()) {
        // A load failure only marks the object; every command checks ok() and returns kExitUsage
        // before it touches the store.
        if (const SettingsResult loaded = m_store.LoadAll(m_labels); !loaded) {
            std::fprintf(err,
                         "Error opening settings file, make sure it is not write protected or try "
                         "\"Run As Administrator\"\nDetails:%s\n(%s)\n",
                         loaded.text().c_str(), m_store.path().c_str());
            m_ok = false;
        }
        // Notices are printed even after a failed load, with control characters escaped so that a
        // stored text cannot drive the terminal.
        for (const std::string& notice : m_store.takeNotices()) {
            std::fprintf(err, "tandrevel-cli: %s\n", escapeControls(notice).c_str());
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
        // A number match wins at once and over any name. A task named "3" is therefore reached by
        // name only when no task has number 3.
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            if (std::to_string(tasks[i]->number) == id) {
                if (index != nullptr) {
                    *index = i;
                }
                return tasks[i].get();
            }
        }
        // Names are counted, not returned at the first match, so that a name shared by two tasks
        // is refused instead of picking one of them.
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            if (tasks[i]->name == id) {
                found = tasks[i].get();
                ++matches;
                // On several matches the index ends at the last one, but it is used only when
                // exactly one task matched.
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

    // Another task of that name, compared as commands find a task by name; null when none.
    [[nodiscard]] const STaskRecord* otherNamed(const std::string& name,
                                                const STaskRecord* except) {
        // Uses the same exact comparison as find(), so every name it accepts can be addressed by
        // find() later.
        for (const auto& task : m_store.tasks()) {
            if (task.get() != except && task->name == name) {
                return task.get();
            }
        }
        return nullptr;
    }

    // Makes sure the label exists.
    SettingsResult ensureLabel(const std::string& label) {
        // A label that exists already is success without any write.
        for (const auto& existing : m_labels) {
            if (existing == label) {
                return {};
            }
        }
        // A new label goes to the position after the last one: with three labels its position is
        // 3. Memory changes only when the store accepted the new label.
        SettingsResult added = m_store.AddLabel(label, static_cast<std::int32_t>(m_labels.size()));
        if (added) {
            m_labels.push_back(label);
        }
        return added;
    }

    // A failed write of the command, with the store's reason; the status of the command.
    int writeFailed(const char* command, const SettingsResult& failure, std::FILE* err) {
        // Reports which command saved nothing, the store's reason and the settings file path.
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
    // Parses "DAY,FROM-TO,SECONDS" and adds it to the schedule. It returns the usage text when the
    // form is wrong, or the looked-up text when addScheduleEntry refuses the entry.
    const char* const usage =
        "--schedule takes DAY,FROM-TO,SECONDS: DAY every or sun ... sat, FROM-TO like "
        "08:00-18:00 or all";
    // The first and the last comma split the three parts, and they must be two different commas.
    const std::size_t comma = text.find(',');
    const std::size_t lastComma = text.rfind(',');
    if (comma == std::string::npos || lastComma == comma) {
        return usage;
    }
    // For "mon,08:00-18:00,600", day is "mon", window is "08:00-18:00" and interval is "600". Any
    // extra commas end up inside the window, which then fails to parse.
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
        // Names are matched exactly and in lower case, and their index in dayNames is the day
        // number, so "wed" gives 3.
        const auto found = std::find(std::begin(dayNames), std::end(dayNames), day);
        if (found == std::end(dayNames)) {
            return usage;
        }
        dayNumber = static_cast<std::int8_t>(found - std::begin(dayNames));
    }
    SDurInter entry;
    // These defaults are the "all" window, 00:00 to 23:59.
    int fromHour = 0, fromMinute = 0, toHour = 23, toMinute = 59;
    char tail = 0;
    // The trailing %c catches extra text. "08:00-18:00x" fills five fields and is refused, while
    // "8:5-18:0" fills four and is accepted.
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
    // The whole interval must be digits after an optional sign: "60" is accepted, and "60s" or ""
    // are refused.
    entry.interval = std::strtoll(interval.c_str(), &end, 10);
    if (interval.empty() || *end != '\0') {
        return usage;
    }
    const int refusal = addScheduleEntry(schedule, dayNumber, entry);
    return refusal == 0 ? std::string() : LookupText(refusal);
}

// The options of "task add" and "task set" besides the task options; they take effect in the
// order given, so "--kind one-way --rules 1,0,3,2" keeps the rules.
void addTaskFieldOptions(CLI::App& command, ParsedTask& parsed) {
    // Registers the task field options of "task add" and "task set", together with --user and
    // --password-stdin, which are not ordered.
    TaskEdits& edits = parsed.edits;
    const std::string group = "Task";
    // Registers a text option that records an edit setting one string field of the record. needed
    // refuses an empty value at parse time.
    const auto text = [&](const char* name, const char* typeName, const char* description,
                          std::string STaskRecord::*field, bool needed) {
        addOrderedOption(command, name, typeName, description,
                         [&edits, field, needed](const std::string& value) {
                             if (needed && value.empty()) {
                                 throw CLI::ValidationError("a task needs a name");
                             }
                             // The value is copied into the edit, because the edit runs later,
                             // when applyTo is called.
                             edits.add([field, value](STaskRecord& r) { r.*field = value; });
                         })
            ->group(group);
    };
    text("--name", "NAME", "the task's name", &STaskRecord::name, true);
    addOrderedOption(
        command, "--kind", "two-way|one-way|custom|backup",
        "what the task does; sets the rules of that kind",
        [&edits](const std::string& value) {
            // The names accepted here are the ones kindName prints.
            const std::pair<const char*, std::uint8_t> kinds[] = {{"two-way", kTaskTwoWay},
                                                                  {"one-way", kTaskOneWay},
                                                                  {"custom", kTaskCustom},
                                                                  {"backup", kTaskBackup}};
            for (const auto& [name, kind] : kinds) {
                if (value == name) {
                    // Setting the kind resets the four rules to that kind's preset, which is why a
                    // --rules given earlier on the command line is lost and one given later is
                    // kept.
                    edits.add([kind = kind](STaskRecord& r) {
                        r.kind = kind;
                        r.applyRulePreset();
                    });
                    return;
                }
            }
            // An unknown name fails during parsing, before the command runs.
            throw CLI::ValidationError("--kind takes two-way, one-way, custom or backup");
        })
        ->group(group);
    text("--left", "PATH", "the left folder (a backup's sources, joined by |)",
         &STaskRecord::leftPath, false);
    text("--right", "PATH", "the right folder (a backup's destinations, joined by |)",
         &STaskRecord::rightPath, false);
    text("--label", "LABEL", "the label the task is listed under", &STaskRecord::label, false);
    addOrderedOption(
        command, "--trigger", "manual|real-time|scheduled|removable",
        "what starts the task besides task run",
        [&edits](const std::string& value) {
            // The names accepted here are the ones triggerName prints.
            const std::pair<const char*, std::uint8_t> triggers[] = {
                {"manual", kTriggerManual},
                {"real-time", kTriggerRealTime},
                {"scheduled", kTriggerScheduled},
                {"removable", kTriggerRemovableDrive}};
            for (const auto& [name, trigger] : triggers) {
                if (value == name) {
                    edits.add([trigger = trigger](STaskRecord& r) { r.Trigger = trigger; });
                    return;
                }
            }
            throw CLI::ValidationError("--trigger takes manual, real-time, scheduled or removable");
        })
        ->group(group);
    addOrderedOption(
        command, "--delay", "SECONDS", "real-time runs start this long after the last change",
        [&edits](const std::string& value) {
            // The count is limited to 86400 seconds, one day.
            const std::int32_t seconds =
                countValue(value, 86400, "--delay takes a number of seconds from 0 to 86400");
            edits.add([seconds](STaskRecord& r) { r.RealTimeDelay = seconds; });
        })
        ->group(group);
    addOrderedOption(command, "--schedule", "DAY,FROM-TO,SECONDS", kScheduleHelp,
                     [&edits](const std::string& value) {
                         // The form is checked here; an entry that clashes with the task's own
                         // is refused when it is added.
                         CTimeLimitsInter alone;
                         // Parsing into an empty schedule rejects a bad form at parse time. A
                         // clash with the task's existing entries can only show when the record is
                         // known.
                         if (std::string problem = addScheduleOption(value, alone);
                             !problem.empty()) {
                             throw CLI::ValidationError(problem);
                         }
                         // The checked edit parses the text again against the record's own
                         // schedule, and its refusal text becomes the refusal of applyTo.
                         edits.addChecked([value](STaskRecord& r) {
                             return addScheduleOption(value, r.schedule);
                         });
                     })
        ->group(group);
    // A flag edit also takes its place in the order, so "--clear-schedule --schedule …" keeps the
    // new entry and the reverse order removes it.
    addOrderedFlag(command, "--clear-schedule", "remove every schedule entry", [&edits] {
        edits.add([](STaskRecord& r) { r.schedule.days.clear(); });
    })->group(group);
    addOrderedFlag(command, "--clear-exclusions", "remove every exception", [&edits] {
        edits.add([](STaskRecord& r) { r.exceptions.clear(); });
    })->group(group);
    addOrderedFlag(command, "--no-log", "write no log file", [&edits] {
        edits.add([](STaskRecord& r) { r.UseLog = false; });
    })->group(group);
    const std::string servers = "Servers";
    // Not an ordered edit: applyTaskFields uses the user after all the edits, once the record's
    // paths are final.
    command
        .add_option_function<std::string>(
            "--user", [&parsed](const std::string& value) { parsed.user = value; },
            "the login of the ftp:// or sftp:// side(s); the password is\n"
            "asked on the terminal and kept in the credential vault")
        ->type_name("NAME")
        ->group(servers);
    command
        .add_flag("--password-stdin", parsed.passwordFromInput,
                  "read the password from the first line of standard input")
        ->group(servers);
    addPasswordRefusal(command, "use --password-stdin");
}

// Applies the options of "task add" and "task set" to the record. Returns an error text or empty.
std::string applyTaskFields(const ParsedTask& parsed, STaskRecord& record) {
    // The edits run first, so that --left and --right given in the same command decide which sides
    // are servers below.
    if (std::string refusal = parsed.edits.applyTo(record); !refusal.empty()) {
        return refusal;
    }
    std::optional<std::string> user = parsed.user;
    const bool passwordFromInput = parsed.passwordFromInput;
    if (user || passwordFromInput) {
        // The login of the task's server sides; the store keeps it in the credential vault.
        std::string password;
        // With --password-stdin the first line of standard input is the password, whether or not
        // --user was given.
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
        // A login for a task with no server side is refused instead of being dropped in silence.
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
    // Credentials are never printed, only whether they are stored.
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
    // The delay is shown only for real-time tasks, although every task stores it.
    if (task.Trigger == kTriggerRealTime) {
        std::fprintf(out, "Delay:         %d s\n", task.RealTimeDelay);
    }
    // Backups show their own two settings; the other kinds show the rules and the deletion
    // settings, which backups do not print.
    if (task.kind == kTaskBackup) {
        std::fprintf(out, "Compress:      %s\nNew folders:   %s\n", yesNo(task.Compress),
                     yesNo(task.NewFolders));
    } else {
        static const char* const deleteTypes[] = {"never", "trash", "permanent"};
        std::fprintf(out, "Rules:         %d,%d,%d,%d\n", task.RuleNewerLeft, task.RuleNewerRight,
                     task.RuleOnlyLeft, task.RuleOnlyRight);
        // A stored delete type outside 0 to 2 prints as "?" instead of indexing past the table.
        std::fprintf(out, "Delete:        %s\n",
                     task.DeleteType < 3 ? deleteTypes[task.DeleteType] : "?");
        std::fprintf(out, "Move to old:   %s\nCompare CRC:   %s\nVerify CRC:    %s\n",
                     yesNo(task.MoveToOld), yesNo(task.CompareCRC), yesNo(task.VerifyCRC));
        std::fprintf(out, "Tolerance:     %s\n",
                     task.TolerateTimeDiff ? (std::to_string(task.TimeTolerance) + " s").c_str()
                                           : "off");
        std::fprintf(out, "Empty source:  %s\n",
                     task.AllowEmptySource ? "deletions allowed" : "deletions refused");
        // A negative MaxDelete means no limit; otherwise it reads "10%" or "10 entries" depending
        // on MaxDeletePercent.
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
    // Every entry of every day is listed, each with the day number as stored.
    for (const auto& [day, entries] : task.schedule.days) {
        for (const SDurInter& entry : entries) {
            std::fprintf(out, "Schedule:      day %d, %s to %s, every %lld s\n", day,
                         timeOfDayText(entry.fromHour, entry.fromMinute, false).c_str(),
                         timeOfDayText(entry.toHour, entry.toMinute, false).c_str(),
                         static_cast<long long>(entry.interval));
        }
    }
    // The log folder is shown only when logging is on; the size limit is shown in either case.
    std::fprintf(out, "Log:           %s%s%s (max %d KiB)\n", yesNo(task.UseLog),
                 task.UseLog ? ", " : "", task.UseLog ? task.LogPath.c_str() : "", task.MaxLogSize);
    std::fprintf(out, "Before:        %s\nAfter:         %s\n", task.CmdBefore.c_str(),
                 task.CmdAfter.c_str());
    std::fprintf(out, "Last run:      %s\n", dateTimeText(task.lastRun).c_str());
}

// "rules": the four actions by name, as --rules takes them by number.
std::string ruleNames(const STaskRecord& task) {
    // Builds a JSON array of four quoted names in the order newer left, newer right, only left,
    // only right, for example ["a","b","c","d"].
    std::string names;
    for (const int rule :
         {task.RuleNewerLeft, task.RuleNewerRight, task.RuleOnlyLeft, task.RuleOnlyRight}) {
        names += std::string(names.empty() ? "" : ",") + "\"" + actionName(rule) + "\"";
    }
    return "[" + names + "]";
}

std::string lastRunMembers(const STaskRecord& task) {
    // A lastRun of zero or less counts as never run, and both members become null.
    if (task.lastRun <= 0) {
        return ",\"last_run\":null,\"last_run_iso\":null";
    }
    return ",\"last_run\":" + std::to_string(task.lastRun) + ",\"last_run_iso\":\"" +
           isoTime(task.lastRun) + "\"";
}

// One line of "task list --json".
std::string taskListJson(const STaskRecord& task) {
    // Free-text members go through jsonNameMembers, while kind and trigger are fixed names from
    // kindName and triggerName.
    return "{\"type\":\"task\",\"number\":" + std::to_string(task.number) +
           jsonNameMembers("name", task.name) + ",\"kind\":\"" + kindName(task.kind) +
           "\",\"trigger\":\"" + triggerName(task.Trigger) + "\"" +
           jsonNameMembers("label", task.label) + jsonNameMembers("left", task.leftPath) +
           jsonNameMembers("right", task.rightPath) + lastRunMembers(task) + "}";
}

// "task show --json": the members of the list line, then every setting "task show" prints.
std::string taskShowJson(const STaskRecord& task) {
    const auto flag = [](bool value) {
        return value ? std::string("true") : std::string("false");
    };
    std::string object = taskListJson(task);
    // Removes the closing brace of the list object, so that the members below extend the same
    // object. This relies on taskListJson ending with '}'.
    object.pop_back();
    // Only the presence of each credential is exposed, never its value.
    object += ",\"credentials_stored\":{\"left_user\":" + flag(!task.leftCredential1.empty()) +
              ",\"left_password\":" + flag(!task.leftCredential2.empty()) +
              ",\"right_user\":" + flag(!task.rightCredential1.empty()) +
              ",\"right_password\":" + flag(!task.rightCredential2.empty()) + "}";
    // The real-time delay is included for every trigger, unlike the text shown by "task show".
    object += ",\"real_time_delay\":" + std::to_string(task.RealTimeDelay);
    static const char* const deleteTypes[] = {"never", "trash", "permanent"};
    if (task.kind == kTaskBackup) {
        object +=
            ",\"compress\":" + flag(task.Compress) + ",\"new_folders\":" + flag(task.NewFolders);
    } else {
        // Unknown delete types become "unknown" here and "?" in the text view. A disabled
        // tolerance and an unlimited MaxDelete become null.
        object += ",\"rules\":" + ruleNames(task) + ",\"delete\":\"" +
                  (task.DeleteType < 3 ? deleteTypes[task.DeleteType] : "unknown") + "\"" +
                  ",\"move_to_old\":" + flag(task.MoveToOld) +
                  ",\"compare_crc\":" + flag(task.CompareCRC) +
                  ",\"verify_crc\":" + flag(task.VerifyCRC) + ",\"time_tolerance\":" +
                  (task.TolerateTimeDiff ? std::to_string(task.TimeTolerance) : "null") +
                  ",\"allow_empty_source\":" + flag(task.AllowEmptySource) + ",\"max_delete\":" +
                  (task.MaxDelete < 0 ? "null" : std::to_string(task.MaxDelete)) +
                  ",\"max_delete_percent\":" + flag(task.MaxDeletePercent);
    }
    object += ",\"empty_folders\":" + flag(task.EmptyFolders) +
              ",\"copy_permissions\":" + flag(task.CopyACL);
    std::string exclusions;
    for (const SException& exception : task.exceptions) {
        exclusions += std::string(exclusions.empty() ? "" : ",") +
                      "{\"pattern\":" + jsonString(exception.pattern) +
                      ",\"regex\":" + flag(exception.isRegex) + "}";
    }
    object += ",\"exclusions\":[" + exclusions + "]";
    std::string schedule;
    static const char* const dayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
    for (const auto& [day, entries] : task.schedule.days) {
        for (const SDurInter& entry : entries) {
            // Day numbers 0 to 6 become their short names; any other stored day is written as
            // "every".
            schedule += std::string(schedule.empty() ? "" : ",") + "{\"day\":\"" +
                        (day >= 0 && day < 7 ? dayNames[day] : "every") + "\",\"from\":\"" +
                        timeOfDayText(entry.fromHour, entry.fromMinute, false) + "\",\"to\":\"" +
                        timeOfDayText(entry.toHour, entry.toMinute, false) +
                        "\",\"interval\":" + std::to_string(entry.interval) + "}";
        }
    }
    object += ",\"schedule\":[" + schedule + "]";
    object += ",\"log\":" + flag(task.UseLog) + jsonNameMembers("log_folder", task.LogPath) +
              ",\"max_log_kb\":" + std::to_string(task.MaxLogSize) +
              jsonNameMembers("before", task.CmdBefore) + jsonNameMembers("after", task.CmdAfter);
    return object + "}";
}

int runTask(OpenStore& open, STaskRecord& task, const OutputOptions& output, std::FILE* out,
            std::FILE* err) {
    SettingsStore& store = open.store();
    // Created before the run so that the run's threads inherit the blocked signals.
    StopOnSignal stopper;
    Console console(out, err, output);
    const std::unique_ptr<CRunDriver> run =
        makeTaskRun(task, &console, &console, {folderOfFile(store.path()), promptLogin});
    // The run lock is per task number. EWOULDBLOCK means another process holds it, and any other
    // error means that the lock could not be made at all; both refuse the run with kExitUsage.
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
    // A failure replaces stored only while stored still tests true, so the first failure is the
    // one reported. The run itself is not stopped by it.
    const auto storeTask = [&store, &stored](STaskRecord& record) {
        if (SettingsResult result = store.UpdateTaskRow(record); !result && stored) {
            stored = result;
        }
    };
    run->setStoreTask(storeTask);
    run->setSafetyRailsForHandRuns(true);
    // Watches the task object inside the run driver, which is what its stop() acts on.
    stopper.watch(&run->task());
    const TimedRun timed = runStages(*run, SRunOptions{false, false}, console);
    // Detaches and waits for a stop() still in progress before the run can be destroyed.
    stopper.watch(nullptr);
    console.finish();
    // A backup task's refusal has always named the backup command.
    int status = exitStatusFor(*run, task.kind == kTaskBackup ? "backup" : "task run", err);
    // Stores the task once more after the run, so that its last run reaches the settings file even
    // if the run stored nothing.
    storeTask(task);
    if (!stored) {
        std::fprintf(err, "tandrevel-cli task run: the task's last run was not saved: %s (%s)\n",
                     stored.text().c_str(), store.path().c_str());
        // A save failure turns a clean run into kExitFailed but keeps a worse status, such as
        // stopped or unreachable, as it is.
        status = status == kExitOk ? kExitFailed : status;
    }
    printRunSummary(*run, timed, false, status, console);
    return status;
}

// A command that addresses one task by its number or name.
struct TaskId {
    std::string id;
    // Lets the command tell an ID that was not given apart from an empty one.
    CLI::Option* given = nullptr;
};

CLI::App* addTaskIdCommand(CLI::App& task, const char* name, const char* synopsis,
                           const char* summary, TaskId& id) {
    CLI::App* command = addCommand(task, name, synopsis, summary);
    // An empty group hides ID from the option list of the help text.
    id.given = command->add_option("ID", id.id)->group("");
    return command;
}

// The task the command names, or the refusal on standard error.
STaskRecord* findTask(OpenStore& open, const TaskId& id, const char* command, std::FILE* err,
                      std::size_t* index = nullptr) {
    // No ID at all is refused here with its own text, before the store is searched.
    if (id.given->count() == 0) {
        std::fprintf(err, "tandrevel-cli task %s: which task? Give its number or name.\n", command);
        return nullptr;
    }
    return open.find(id.id, err, index);
}

// Prints the tasks in store order, as one JSON line each or as a fixed-width table.
int listTasks(bool json, const CommandContext& context) {
    OpenStore open(context.settingsPath, context.err);
    if (!open.ok()) {
        return kExitUsage;
    }
    std::FILE* const out = context.out;
    if (json) {
        for (const auto& task : open.store().tasks()) {
            std::fprintf(out, "%s\n", taskListJson(*task).c_str());
        }
        return kExitOk;
    }
    // The widths are minimums: a name longer than 24 characters pushes the later columns of that
    // row to the right.
    std::fprintf(out, "%-6s %-24s %-8s %-10s %-20s %s\n", "ID", "Name", "Kind", "Trigger",
                 "Last run", "Left -> Right");
    for (const auto& task : open.store().tasks()) {
        std::fprintf(out, "%-6lld %-24s %-8s %-10s %-20s %s -> %s\n",
                     static_cast<long long>(task->number), task->name.c_str(), kindName(task->kind),
                     triggerName(task->Trigger), dateTimeText(task->lastRun).c_str(),
                     task->leftPath.c_str(), task->rightPath.c_str());
    }
    return kExitOk;
}

// Names are how tasks are addressed, so a second task may not take one in use.
bool refuseTakenName(OpenStore& open, const STaskRecord& task, const char* command,
                     std::FILE* err) {
    // otherNamed skips the task itself. In task add the record is not in the store yet, so any
    // task with that name refuses it.
    const STaskRecord* other = open.otherNamed(task.name, &task);
    if (other == nullptr) {
        return false;
    }
    std::fprintf(err, "tandrevel-cli %s: task %lld is named '%s' already; choose another name\n",
                 command, static_cast<long long>(other->number), escapeControls(task.name).c_str());
    return true;
}

// A local folder that is not there yet is worth a warning, not a refusal: a drive may be
// unplugged now, and the run's own start check refuses it if it is still missing then.
void warnOfMissingFolders(const STaskRecord& task, std::FILE* err) {
    for (const bool left : {true, false}) {
        const std::string& side = left ? task.leftPath : task.rightPath;
        // A backup's sides list their folders joined by '|'.
        std::vector<std::string> folders;
        // Splits on '|' for backups only: "a|b" gives "a" and "b", and "a|" gives "a" and an empty
        // piece, which is skipped. Going up to bar == size emits the last piece.
        std::size_t start = 0;
        for (std::size_t bar = 0; bar <= side.size(); ++bar) {
            if (bar == side.size() || (task.kind == kTaskBackup && side[bar] == '|')) {
                folders.push_back(side.substr(start, bar - start));
                start = bar + 1;
            }
        }
        for (const std::string& folder : folders) {
            struct stat info {};
            // Only ENOENT warns; a folder that stat cannot read for another reason passes without
            // a word.
            if (!folder.empty() && locationKind(folder) == kLocationLocal &&
                ::stat(folder.c_str(), &info) != 0 && errno == ENOENT) {
                std::fprintf(err,
                             "tandrevel-cli task add: warning: the %s folder '%s' does not "
                             "exist yet\n",
                             left ? "left" : "right", escapeControls(folder).c_str());
            }
        }
    }
}

// Builds a new task from the options, checks it, stores it and prints its number. The record joins
// the store's in-memory list only after the file has accepted it.
int addTask(const ParsedTask& parsed, const CommandContext& context) {
    std::FILE* const out = context.out;
    std::FILE* const err = context.err;
    auto task = std::make_unique<STaskRecord>();
    // Two-way with its preset is the starting point; a --kind among the edits replaces both kind
    // and rules.
    task->kind = kTaskTwoWay;
    task->applyRulePreset();
    if (std::string error = applyTaskFields(parsed, *task); !error.empty()) {
        std::fprintf(err, "tandrevel-cli task add: %s\n", error.c_str());
        return kExitUsage;
    }
    // Checked after the edits, because the options themselves are the only source of these three
    // fields.
    if (task->name.empty() || task->leftPath.empty() || task->rightPath.empty()) {
        std::fprintf(err, "tandrevel-cli task add: --name, --left and --right are needed\n");
        return kExitUsage;
    }
    OpenStore open(context.settingsPath, err);
    if (!open.ok()) {
        return kExitUsage;
    }
    SettingsStore& store = open.store();
    // The name check comes after the store is opened, because it needs the stored tasks.
    if (refuseTakenName(open, *task, "task add", err)) {
        return kExitUsage;
    }
    warnOfMissingFolders(*task, err);
    // A task without --label is listed under the default text of its kind, backup or synchronize.
    if (task->label.empty()) {
        task->label = LookupText(task->kind == kTaskBackup ? kTextBackUp : kTextSynchronize);
    }
    // The label is added first, and AddTask runs only when the label is in place.
    SettingsResult added = open.ensureLabel(task->label);
    if (added) {
        added = store.AddTask(*task);
    }
    if (!added) {
        return open.writeFailed("task add", added, err);
    }
    // The number printed is the one the record holds after AddTask, and it is the only output on
    // success.
    std::fprintf(out, "%lld\n", static_cast<long long>(task->number));
    // The store's lock is held while the shared task list grows.
    std::lock_guard guard(store.lock());
    store.tasks().push_back(std::move(task));
    return kExitOk;
}

// Changes one stored task. The options are applied to a copy, which replaces the stored record
// only when every check passes and the store has written it.
int setTask(const ParsedTask& parsed, const TaskId& id, const CommandContext& context) {
    std::FILE* const err = context.err;
    OpenStore open(context.settingsPath, err);
    if (!open.ok()) {
        return kExitUsage;
    }
    STaskRecord* task = findTask(open, id, "set", err);
    if (task == nullptr) {
        return kExitUsage;
    }
    // The edits work on a copy, so a refused option leaves the stored record as it was.
    STaskRecord changed = *task;
    if (std::string error = applyTaskFields(parsed, changed); !error.empty()) {
        std::fprintf(err, "tandrevel-cli task set: %s\n", error.c_str());
        return kExitUsage;
    }
    // The name check runs only when the name changed, so keeping a name that another task shares
    // is not refused.
    if (changed.name != task->name && refuseTakenName(open, changed, "task set", err)) {
        return kExitUsage;
    }
    // A label that --label introduces is added to the store before the task is updated.
    if (const SettingsResult labelled = open.ensureLabel(changed.label); !labelled) {
        return open.writeFailed("task set", labelled, err);
    }
    // The record in memory changes only with the file.
    const STaskRecord before = *task;
    *task = changed;
    // UpdateTask writes the record in place; on failure the old values are put back.
    if (const SettingsResult updated = open.store().UpdateTask(*task); !updated) {
        *task = before;
        return open.writeFailed("task set", updated, err);
    }
    return kExitOk;
}

// show, delete and run: a task found by its ID, then the command's work on it.
int withTask(const TaskId& id, const char* command, const CommandContext& context,
             const std::function<int(OpenStore&, STaskRecord&, std::size_t)>& work) {
    // A store that cannot be opened, and a missing or ambiguous ID, both end in kExitUsage before
    // work runs.
    OpenStore open(context.settingsPath, context.err);
    if (!open.ok()) {
        return kExitUsage;
    }
    // The task's position in the store, which "task delete" hands to DeleteTask.
    std::size_t index = 0;
    STaskRecord* task = findTask(open, id, command, context.err, &index);
    if (task == nullptr) {
        return kExitUsage;
    }
    return work(open, *task, index);
}

// Each subcommand binds its options into shared state that its table callback captures, so the
// parsed values live on after registration.
void addTaskSubcommands(CLI::App& root, CommandTable& table) {
    CLI::App* task = addCommand(root, "task", "task COMMAND", "the stored tasks (task --help)",
                                "The stored tasks of the settings file.");
    const char* const jsonHelp = "one JSON object per line (the README lists the members)";
    // The flag's storage must outlive this function, because the callback reads it after parsing.
    auto listJson = std::make_shared<bool>(false);
    CLI::App* list = addCommand(*task, "list", "task list [--json]", "list the stored tasks");
    list->add_flag("--json", *listJson, jsonHelp)->group("Output");
    table.add(list,
              [listJson](const CommandContext& context) { return listTasks(*listJson, context); });

    // first is the task ID and second is the --json flag.
    auto show = std::make_shared<std::pair<TaskId, bool>>();
    CLI::App* showCommand =
        addTaskIdCommand(*task, "show", "task show ID [--json]",
                         "show one task (ID: its number or its name)", show->first);
    showCommand->add_flag("--json", show->second, jsonHelp)->group("Output");
    table.add(showCommand, [show](const CommandContext& context) {
        return withTask(show->first, "show", context,
                        [&context, &show](OpenStore&, STaskRecord& found, std::size_t) {
                            if (show->second) {
                                std::fprintf(context.out, "%s\n", taskShowJson(found).c_str());
                            } else {
                                printTask(found, context.out);
                            }
                            return kExitOk;
                        });
    });

    auto add = std::make_shared<ParsedTask>();
    CLI::App* addCommandApp =
        addCommand(*task, "add", "task add --name NAME --left PATH --right PATH [options]",
                   "add a task (two-way unless --kind says otherwise)");
    addTaskFieldOptions(*addCommandApp, *add);
    addTaskOptions(*addCommandApp, add->edits, TaskOptionSet::All);
    table.add(addCommandApp,
              [add](const CommandContext& context) { return addTask(*add, context); });

    // first is the parsed options and second is the task ID.
    auto set = std::make_shared<std::pair<ParsedTask, TaskId>>();
    CLI::App* setCommand = addTaskIdCommand(*task, "set", "task set ID [options]",
                                            "change the fields the options name", set->second);
    addTaskFieldOptions(*setCommand, set->first);
    addTaskOptions(*setCommand, set->first.edits, TaskOptionSet::All);
    table.add(setCommand, [set](const CommandContext& context) {
        return setTask(set->first, set->second, context);
    });

    auto remove = std::make_shared<TaskId>();
    table.add(addTaskIdCommand(*task, "delete", "task delete ID", "delete a task", *remove),
              [remove](const CommandContext& context) {
                  return withTask(*remove, "delete", context,
                                  [&context](OpenStore& open, STaskRecord&, std::size_t index) {
                                      // Deletes by index instead of by pointer, using the position
                                      // that find reported.
                                      const SettingsResult deleted = open.store().DeleteTask(index);
                                      return deleted ? kExitOk
                                                     : open.writeFailed("task delete", deleted,
                                                                        context.err);
                                  });
              });

    // first is the task ID and second is the output options of the run.
    auto run = std::make_shared<std::pair<TaskId, OutputOptions>>();
    CLI::App* runCommand =
        addTaskIdCommand(*task, "run", "task run ID [options]",
                         "analyse, apply and analyse again, as a scheduled run", run->first);
    addOutputOptions(*runCommand, run->second, false);
    table.add(runCommand, [run](const CommandContext& context) {
        return withTask(run->first, "run", context,
                        [&context, &run](OpenStore& open, STaskRecord& found, std::size_t) {
                            return runTask(open, found, run->second, context.out, context.err);
                        });
    });
}

// Prints the labels in the order the store loaded them, one per line.
int listLabels(const CommandContext& context) {
    OpenStore open(context.settingsPath, context.err);
    if (!open.ok()) {
        return kExitUsage;
    }
    for (const auto& label : open.labels()) {
        std::fprintf(context.out, "%s\n", label.c_str());
    }
    return kExitOk;
}

int addLabel(const std::string& name, const CommandContext& context) {
    OpenStore open(context.settingsPath, context.err);
    if (!open.ok()) {
        return kExitUsage;
    }
    // An existing label is refused here, while ensureLabel would accept it without a write.
    for (const auto& label : open.labels()) {
        if (label == name) {
            std::fprintf(context.err, "tandrevel-cli label add: '%s' exists\n", name.c_str());
            return kExitUsage;
        }
    }
    // The new label's position is the current number of labels.
    if (const SettingsResult added =
            open.store().AddLabel(name, static_cast<std::int32_t>(open.labels().size()));
        !added) {
        return open.writeFailed("label add", added, context.err);
    }
    return kExitOk;
}

int deleteLabel(const std::string& name, const CommandContext& context) {
    OpenStore open(context.settingsPath, context.err);
    if (!open.ok()) {
        return kExitUsage;
    }
    // The first task with this label blocks the delete and is named in the message.
    for (const auto& task : open.store().tasks()) {
        if (task->label == name) {
            std::fprintf(context.err,
                         "tandrevel-cli label delete: task '%s' has this label; delete or move "
                         "its tasks first\n",
                         task->name.c_str());
            return kExitUsage;
        }
    }
    if (const SettingsResult deleted = open.store().DeleteLabel(name); !deleted) {
        return open.writeFailed("label delete", deleted, context.err);
    }
    return kExitOk;
}

void addLabelSubcommands(CLI::App& root, CommandTable& table) {
    CLI::App* label = addCommand(root, "label", "label list|add NAME|delete NAME",
                                 "the task labels", "The labels the tasks are listed under.");
    table.add(addCommand(*label, "list", "label list", "list the labels"), listLabels);
    // One pass registers "label add" and the other "label delete", each with its own NAME storage.
    for (const bool adding : {true, false}) {
        auto name = std::make_shared<std::string>();
        CLI::App* command = addCommand(*label, adding ? "add" : "delete",
                                       adding ? "label add NAME" : "label delete NAME",
                                       adding ? "add a label" : "delete a label no task has");
        // Kept so that the callback can tell a missing NAME from an empty one.
        CLI::Option* given = command->add_option("NAME", *name)->group("");
        table.add(command, [name, adding, given](const CommandContext& context) {
            if (given->count() == 0) {
                std::fprintf(context.err, "tandrevel-cli label %s: which label? Give its name.\n",
                             adding ? "add" : "delete");
                // The cast gives both returns of the lambda the type int.
                return static_cast<int>(kExitUsage);
            }
            return adding ? addLabel(*name, context) : deleteLabel(*name, context);
        });
    }
}

} // namespace

// Registers the task commands before the label commands.
void addTaskCommands(CLI::App& root, CommandTable& table) {
    addTaskSubcommands(root, table);
    addLabelSubcommands(root, table);
}

} // namespace tdv::cli
