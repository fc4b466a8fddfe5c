/*
 * Registers the CLI11 options that edit a stored task, grouped under the help headings Rules,
 * Safety, Comparison, Copying, and Commands and logging. Each option callback checks its text
 * while the command line is being parsed. On bad input it throws CLI::ValidationError, so the
 * problem is reported as a usage error. On good input it queues a closure in TaskEdits that later
 * changes an STaskRecord. Every option fires on parse, so closures are queued in command-line
 * order. TaskOptionSet::All adds the rule, safety, checksum, tolerance, --exclude-from and
 * --move-to-old options; any other set gets only the shared comparison, copying and logging
 * options.
 */
#include "cli/TaskOptions.h"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>

#include "engine/Exclusions.h"

namespace tdv::cli {
namespace {

// Accepts exactly one decimal digit that also appears in allowed. For example, "3" against {0, 1,
// 3} stores 3, while "2" or "10" returns false. On failure value is left untouched.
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

// At most nine digits are taken, so the largest value, 999,999,999, fits in int32 without
// overflow. Empty text, signs, spaces and any other character are rejected; "0" is accepted.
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

// A ValidationError thrown inside an option callback is reported by CLI11 as a usage error for
// that option.
[[noreturn]] void refuse(const std::string& why) {
    throw CLI::ValidationError(why);
}

// The four action codes, in the order --rules takes them; zero means no action.
struct Rules {
    std::uint8_t newerLeft = 0, newerRight = 0, onlyLeft = 0, onlyRight = 0;
};

// Splits at every comma and keeps empty fields. "1,2,,4" gives an empty third field, which
// parseAction rejects. A trailing comma gives five fields, which fails the count check. "1,2,3,4"
// passes each allowed set in turn.
Rules parseRules(const std::string& text) {
    std::vector<std::string_view> parts;
    const std::string_view v = text;
    std::size_t start = 0;
    // Running up to pos == size pushes the last field, which has no comma after it.
    for (std::size_t pos = 0; pos <= v.size(); ++pos) {
        if (pos == v.size() || v[pos] == ',') {
            parts.push_back(v.substr(start, pos - start));
            start = pos + 1;
        }
    }
    Rules rules;
    if (parts.size() != 4 || !parseAction(parts[0], rules.newerLeft, {0, 1, 2}) ||
        !parseAction(parts[1], rules.newerRight, {0, 1, 2}) ||
        !parseAction(parts[2], rules.onlyLeft, {0, 1, 3}) ||
        !parseAction(parts[3], rules.onlyRight, {0, 2, 4})) {
        refuse("--rules takes four action codes: NL and NR 0, 1 or 2; OL 0, 1 or 3; OR 0, 2 or 4");
    }
    return rules;
}

// where is a file-and-line prefix for --exclude-from and empty for --exclude-regex.
void checkRegex(const std::string& pattern, const std::string& where) {
    if (std::string why = ExclusionTest::regexError(pattern); !why.empty()) {
        refuse(where + "invalid regular expression '" + pattern + "': " + why);
    }
}

// The exceptions of an --exclude-from file, read while parsing so that a bad line is a usage
// error.
std::vector<SException> readExceptions(const std::string& path) {
    std::ifstream file{path};
    if (!file) {
        // errno still holds the failure of the open that the ifstream made just before.
        refuse("cannot read " + path + ": " + std::strerror(errno));
    }
    std::vector<SException> exceptions;
    int lineNumber = 0;
    for (std::string line; std::getline(file, line);) {
        ++lineNumber;
        // Strips the carriage return left by files with CRLF line ends, so it does not become part
        // of the pattern.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // Skipped lines still advance lineNumber, so error locations match the file.
        if (line.empty() || line.front() == '#') {
            continue;
        }
        // A line that is just "re:" leaves an empty pattern and is refused below, like an empty
        // plain pattern.
        const bool regex = line.starts_with("re:");
        std::string pattern = regex ? line.substr(3) : line;
        // Prefix such as "list.txt:4: " for every refusal about this line.
        const std::string where = path + ":" + std::to_string(lineNumber) + ": ";
        if (pattern.empty()) {
            refuse(where + "an empty pattern");
        }
        if (regex) {
            checkRegex(pattern, where);
        }
        // Exceptions keep file order; regex marks the ones to match as regular expressions.
        exceptions.push_back({std::move(pattern), regex});
    }
    return exceptions;
}

// Each flag or option adds an edit; none of them changes the record directly.
void addRuleOptions(CLI::App& command, TaskEdits& edits) {
    const std::string group = "Rules";
    addOrderedFlag(command, "--two-way", "copy newer and one-sided entries both ways (default)",
                   [&edits] {
                       // kind is set before applyRulePreset is called, so the preset is chosen for
                       // the new kind.
                       edits.add([](STaskRecord& record) {
                           record.kind = kTaskTwoWay;
                           record.applyRulePreset();
                       });
                   })
        ->group(group);
    addOrderedFlag(command, "--mirror", "make RIGHT a copy of LEFT", [&edits] {
        edits.add([](STaskRecord& record) {
            record.kind = kTaskOneWay;
            record.applyRulePreset();
        });
    })->group(group);
    addOrderedOption(command, "--rules", "NL,NR,OL,OR",
                     "action codes for newer on left, newer on right, only on\n"
                     "left (0 none, 1 copy right, 3 delete left) and only on right\n"
                     "(0 none, 2 copy left, 4 delete right)",
                     [&edits](const std::string& text) {
                         // Parsing happens now, so bad codes fail during parsing. The edit
                         // captures the four parsed codes by value.
                         const Rules rules = parseRules(text);
                         edits.add([rules](STaskRecord& record) {
                             record.kind = kTaskCustom;
                             record.RuleNewerLeft = rules.newerLeft;
                             record.RuleNewerRight = rules.newerRight;
                             record.RuleOnlyLeft = rules.onlyLeft;
                             record.RuleOnlyRight = rules.onlyRight;
                         });
                     })
        ->group(group);
    addOrderedOption(command, "--delete", "never|trash|permanent",
                     "how planned deletions are carried out (default never)",
                     [&edits](const std::string& text) {
                         // Only the exact lowercase words are accepted; anything else is refused
                         // before an edit is queued.
                         std::uint8_t type = kDeleteNever;
                         if (text == "trash") {
                             type = kDeleteToTrash;
                         } else if (text == "permanent") {
                             type = kDeleteForGood;
                         } else if (text != "never") {
                             refuse("--delete takes never, trash or permanent");
                         }
                         edits.add([type](STaskRecord& record) { record.DeleteType = type; });
                     })
        ->group(group);

    const std::string safety = "Safety (checked after the analysis, before anything changes)";
    // The two opposite flags are registered in one loop. Each occurrence queues its own edit, so
    // when both are given their edits sit in command-line order.
    for (const bool allow : {true, false}) {
        addOrderedFlag(command, allow ? "--allow-empty-source" : "--no-allow-empty-source",
                       allow ? "apply a plan that deletes on one side while the other side\n"
                               "holds no file (refused by default: an unmounted drive or\n"
                               "share looks just so)"
                             : "undo --allow-empty-source",
                       [&edits, allow] {
                           edits.add(
                               [allow](STaskRecord& record) { record.AllowEmptySource = allow; });
                       })
            ->group(safety);
    }
    addOrderedOption(
        command, "--max-delete", "N|P%|none",
        "refuse a plan that deletes more than N entries (everything in\n"
        "a folder that goes counts), or more than P percent of a side's\n"
        "entries; none: no limit (default)",
        [&edits](const std::string& text) {
            // -1 with percent false stands for "none", no limit.
            std::int32_t limit = -1;
            bool percent = false;
            if (text != "none") {
                // "25%" sets percent and parses "25". "%" alone parses an empty string and is
                // refused. "150%" is refused, while "150" is a valid count.
                percent = text.ends_with('%');
                const std::optional<std::int32_t> value =
                    parseCount(std::string_view(text).substr(0, text.size() - (percent ? 1 : 0)));
                if (!value || (percent && *value > 100)) {
                    refuse("--max-delete takes a number of entries, a percentage up to 100% or "
                           "none");
                }
                limit = *value;
            }
            edits.add([limit, percent](STaskRecord& record) {
                record.MaxDelete = limit;
                record.MaxDeletePercent = percent;
            });
        })
        ->group(safety);
}

// With sync false, only --exclude and --exclude-regex are added.
void addComparisonOptions(CLI::App& command, TaskEdits& edits, bool sync) {
    const std::string group = "Comparison";
    if (sync) {
        addOrderedFlag(command, "--crc", "compare content checksums", [&edits] {
            edits.add([](STaskRecord& r) { r.CompareCRC = true; });
        })->group(group);
        addOrderedFlag(command, "--verify-crc",
                       "check copies by checksum in the analysis after applying",
                       [&edits] { edits.add([](STaskRecord& r) { r.VerifyCRC = true; }); })
            ->group(group);
        addOrderedOption(
            command, "--tolerance", "SECONDS", "modification times this close count as equal",
            [&edits](const std::string& text) {
                // countValue refuses values above 999,999,999 and any text that is not plain
                // digits.
                const std::int32_t seconds =
                    countValue(text, 999'999'999, "--tolerance needs a number of seconds");
                edits.add([seconds](STaskRecord& r) {
                    r.TolerateTimeDiff = true;
                    r.TimeTolerance = seconds;
                });
            })
            ->group(group);
    }
    addOrderedOption(
        command, "--exclude", "TEXT",
        "leave out entries whose path contains TEXT (any case); a TEXT with * or ? is a "
        "wildcard for the whole name (*.tmp)",
        [&edits](const std::string& text) {
            if (text.empty()) {
                refuse("--exclude needs a pattern");
            }
            // Plain exceptions are stored with the regex flag false, in the order the options
            // appear.
            edits.add([text](STaskRecord& r) { r.exceptions.push_back({text, false}); });
        })
        ->group(group);
    addOrderedOption(
        command, "--exclude-regex", "PATTERN",
        "leave out entries whose whole path or whole name matches\n"
        "PATTERN (ECMAScript, case-sensitive): '.*\\.tmp', not '\\.tmp'",
        [&edits](const std::string& text) {
            if (text.empty()) {
                refuse("--exclude-regex needs a pattern");
            }
            // The expression is compiled-checked now, so an invalid one is a usage error, not a
            // failure later.
            checkRegex(text, "");
            edits.add([text](STaskRecord& r) { r.exceptions.push_back({text, true}); });
        })
        ->group(group);
    if (sync) {
        addOrderedOption(command, "--exclude-from", "FILE",
                         "the exceptions in FILE, one a line: TEXT as --exclude, or\n"
                         "re:PATTERN as --exclude-regex; empty lines and lines\n"
                         "starting with # are passed by",
                         [&edits](const std::string& path) {
                             if (path.empty()) {
                                 refuse("--exclude-from needs a file");
                             }
                             // The file is read at parse time, not when the edit is applied. Its
                             // exceptions are appended after any added by earlier exclude options.
                             std::vector<SException> read = readExceptions(path);
                             edits.add([read = std::move(read)](STaskRecord& r) {
                                 r.exceptions.insert(r.exceptions.end(), read.begin(), read.end());
                             });
                         })
            ->group(group);
    }
}

void addCopyingAndLogOptions(CLI::App& command, TaskEdits& edits, bool sync) {
    const std::string copying = "Copying";
    if (sync) {
        addOrderedFlag(command, "--move-to-old",
                       "keep replaced files in a \"~fr_old\" folder beside them",
                       [&edits] { edits.add([](STaskRecord& r) { r.MoveToOld = true; }); })
            ->group(copying);
    }
    addOrderedFlag(command, "--no-empty-folders", "do not create or remove empty folders",
                   [&edits] { edits.add([](STaskRecord& r) { r.EmptyFolders = false; }); })
        ->group(copying);
    addOrderedFlag(command, "--copy-permissions",
                   "copy owner, group, mode, ACLs and extended attributes",
                   [&edits] { edits.add([](STaskRecord& r) { r.CopyACL = true; }); })
        ->group(copying);

    const std::string logging = "Commands and logging";
    addOrderedOption(command, "--before", "CMD", "start CMD when applying begins (not waited for)",
                     [&edits](const std::string& text) {
                         edits.add([text](STaskRecord& r) { r.CmdBefore = text; });
                     })
        ->group(logging);
    addOrderedOption(command, "--after", "CMD", "start CMD when applying has ended",
                     [&edits](const std::string& text) {
                         edits.add([text](STaskRecord& r) { r.CmdAfter = text; });
                     })
        ->group(logging);
    addOrderedOption(command, "--log-folder", "DIR", "also write the log into DIR (NAME.log)",
                     [&edits](const std::string& text) {
                         if (text.empty()) {
                             refuse("--log-folder needs a folder");
                         }
                         // UseLog and LogPath are set together, so the folder always turns logging
                         // on.
                         edits.add([text](STaskRecord& r) {
                             r.UseLog = true;
                             r.LogPath = text;
                         });
                     })
        ->group(logging);
    addOrderedOption(command, "--max-log-kb", "N",
                     "start the log file over above N KiB (1,024 bytes; default 100)",
                     [&edits](const std::string& text) {
                         const std::int32_t size =
                             countValue(text, 999'999'999, "--max-log-kb needs a number");
                         edits.add([size](STaskRecord& r) { r.MaxLogSize = size; });
                     })
        ->group(logging);
}

} // namespace

// Shared parse for whole-number options: the same digit rules as parseCount, plus an upper bound,
// with one refusal message for both failures.
std::int32_t countValue(const std::string& text, std::int32_t max, const std::string& refusal) {
    const std::optional<std::int32_t> value = parseCount(text);
    if (!value || *value > max) {
        refuse(refusal);
    }
    return *value;
}

// trigger_on_parse makes CLI11 call apply as each occurrence is parsed rather than after the whole
// line is parsed. That is what keeps the queued edits in command-line order.
CLI::Option* addOrderedFlag(CLI::App& command, const std::string& name,
                            const std::string& description, std::function<void()> apply) {
    return command.add_flag_callback(name, std::move(apply), description)->trigger_on_parse();
}

// Same as addOrderedFlag for options that take a value; apply receives the value text. typeName is
// the placeholder shown in help.
CLI::Option* addOrderedOption(CLI::App& command, const std::string& name,
                              const std::string& typeName, const std::string& description,
                              const std::function<void(const std::string&)>& apply) {
    return command.add_option_function<std::string>(name, apply, description)
        ->type_name(typeName)
        ->trigger_on_parse();
}

// --password is taken with or without a value only to refuse it, with instead as the hint. The
// empty group keeps it out of the help text.
void addPasswordRefusal(CLI::App& command, const std::string& instead) {
    command
        .add_option_function<std::string>(
            "--password",
            [instead](const std::string&) {
                refuse("passwords are not taken on the command line: " + instead);
            })
        ->expected(0, 1)
        ->trigger_on_parse()
        ->group("");
}

// Rule options come first, then comparison, then copying and logging, which sets their order in
// the help.
void addTaskOptions(CLI::App& command, TaskEdits& edits, TaskOptionSet set) {
    const bool sync = set == TaskOptionSet::All;
    if (sync) {
        addRuleOptions(command, edits);
    }
    addComparisonOptions(command, edits, sync);
    addCopyingAndLogOptions(command, edits, sync);
}

} // namespace tdv::cli
