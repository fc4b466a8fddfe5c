#include "cli/TaskOptions.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>

#include "engine/Exclusions.h"

namespace tdv::cli {
namespace {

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

} // namespace

const char* const kTaskOptionsHelp =
    "Rules:\n"
    "  --two-way               copy newer and one-sided entries both ways (default)\n"
    "  --mirror                make RIGHT a copy of LEFT\n"
    "  --rules NL,NR,OL,OR     action codes for newer on left, newer on right, only on\n"
    "                          left (0 none, 1 copy right, 3 delete left) and only on right\n"
    "                          (0 none, 2 copy left, 4 delete right)\n"
    "  --delete never|trash|permanent   how planned deletions are carried out (default never)\n"
    "Safety (checked after the analysis, before anything changes):\n"
    "  --allow-empty-source    apply a plan that deletes on one side while the other side\n"
    "                          holds no file (refused by default: an unmounted drive or\n"
    "                          share looks just so); --no-allow-empty-source undoes it\n"
    "  --max-delete N|P%|none  refuse a plan that deletes more than N entries (everything in\n"
    "                          a folder that goes counts), or more than P percent of a side's\n"
    "                          entries; none: no limit (default)\n"
    "Comparison:\n"
    "  --crc                   compare content checksums\n"
    "  --verify-crc            check copies by checksum in the analysis after applying\n"
    "  --tolerance SECONDS     modification times this close count as equal\n"
    "  --exclude TEXT          leave out entries whose path contains TEXT (any case)\n"
    "  --exclude-regex PATTERN leave out entries whose whole path or whole name matches\n"
    "                          PATTERN (ECMAScript, case-sensitive): '.*\\.tmp', not '\\.tmp'\n"
    "  --exclude-from FILE     the exceptions in FILE, one a line: TEXT as --exclude, or\n"
    "                          re:PATTERN as --exclude-regex; empty lines and lines\n"
    "                          starting with # are passed by\n"
    "Copying:\n"
    "  --move-to-old           keep replaced files in a \"~fr_old\" folder beside them\n"
    "  --no-empty-folders      do not create or remove empty folders\n"
    "  --copy-permissions      copy owner, group, mode, ACLs and extended attributes\n"
    "Commands and logging:\n"
    "  --before CMD            start CMD when applying begins (not waited for)\n"
    "  --after CMD             start CMD when applying has ended\n"
    "  --log-folder DIR        also write the log into DIR (NAME.log)\n"
    "  --max-log-kb N          start the log file over above N KB (default 100)\n";

OptionResult applyTaskOption(const std::vector<std::string_view>& args, std::size_t& i,
                             STaskRecord& record, std::string& error) {
    const std::string_view arg = args[i];
    const auto value = [&](std::string_view& out) {
        if (i + 1 >= args.size()) {
            return false;
        }
        out = args[++i];
        return true;
    };
    const auto fail = [&](std::string text) {
        error = std::move(text);
        return OptionResult::Error;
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
            return fail("--rules needs NL,NR,OL,OR");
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
            return fail("--rules takes four action codes: NL and NR 0, 1 or 2; OL 0, 1 or 3; "
                        "OR 0, 2 or 4");
        }
    } else if (arg == "--delete") {
        if (!value(v)) {
            return fail("--delete needs never, trash or permanent");
        }
        if (v == "never") {
            record.DeleteType = kDeleteNever;
        } else if (v == "trash") {
            record.DeleteType = kDeleteToTrash;
        } else if (v == "permanent") {
            record.DeleteType = kDeleteForGood;
        } else {
            return fail("--delete takes never, trash or permanent");
        }
    } else if (arg == "--allow-empty-source" || arg == "--no-allow-empty-source") {
        record.AllowEmptySource = arg == "--allow-empty-source";
    } else if (arg == "--max-delete") {
        if (!value(v)) {
            return fail("--max-delete needs N, P% or none");
        }
        if (v == "none") {
            record.MaxDelete = -1;
            record.MaxDeletePercent = false;
            return OptionResult::Applied;
        }
        const bool percent = v.ends_with('%');
        const std::optional<std::int32_t> limit =
            parseCount(percent ? v.substr(0, v.size() - 1) : v);
        if (!limit || (percent && *limit > 100)) {
            return fail("--max-delete takes a number of entries, a percentage up to 100% or "
                        "none");
        }
        record.MaxDelete = *limit;
        record.MaxDeletePercent = percent;
    } else if (arg == "--move-to-old") {
        record.MoveToOld = true;
    } else if (arg == "--crc") {
        record.CompareCRC = true;
    } else if (arg == "--verify-crc") {
        record.VerifyCRC = true;
    } else if (arg == "--tolerance") {
        std::optional<std::int32_t> seconds;
        if (!value(v) || !(seconds = parseCount(v))) {
            return fail("--tolerance needs a number of seconds");
        }
        record.TolerateTimeDiff = true;
        record.TimeTolerance = *seconds;
    } else if (arg == "--no-empty-folders") {
        record.EmptyFolders = false;
    } else if (arg == "--copy-permissions") {
        record.CopyACL = true;
    } else if (arg == "--exclude" || arg == "--exclude-regex") {
        if (!value(v) || v.empty()) {
            return fail(std::string(arg) + " needs a pattern");
        }
        const bool regex = arg == "--exclude-regex";
        if (regex) {
            if (std::string why = ExclusionTest::regexError(std::string(v)); !why.empty()) {
                return fail("invalid regular expression '" + std::string(v) + "': " + why);
            }
        }
        record.exceptions.push_back({std::string(v), regex});
    } else if (arg == "--exclude-from") {
        if (!value(v) || v.empty()) {
            return fail("--exclude-from needs a file");
        }
        std::ifstream file{std::string(v)};
        if (!file) {
            return fail("cannot read " + std::string(v) + ": " + std::strerror(errno));
        }
        int lineNumber = 0;
        for (std::string line; std::getline(file, line);) {
            ++lineNumber;
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            if (line.empty() || line.front() == '#') {
                continue;
            }
            const bool regex = line.starts_with("re:");
            std::string pattern = regex ? line.substr(3) : line;
            if (pattern.empty()) {
                return fail(std::string(v) + ":" + std::to_string(lineNumber) +
                            ": an empty pattern");
            }
            if (regex) {
                if (std::string why = ExclusionTest::regexError(pattern); !why.empty()) {
                    return fail(std::string(v) + ":" + std::to_string(lineNumber) +
                                ": invalid regular expression '" + pattern + "': " + why);
                }
            }
            record.exceptions.push_back({std::move(pattern), regex});
        }
    } else if (arg == "--before") {
        if (!value(v)) {
            return fail("--before needs a command");
        }
        record.CmdBefore = v;
    } else if (arg == "--after") {
        if (!value(v)) {
            return fail("--after needs a command");
        }
        record.CmdAfter = v;
    } else if (arg == "--log-folder") {
        if (!value(v) || v.empty()) {
            return fail("--log-folder needs a folder");
        }
        record.UseLog = true;
        record.LogPath = v;
    } else if (arg == "--max-log-kb") {
        std::optional<std::int32_t> size;
        if (!value(v) || !(size = parseCount(v))) {
            return fail("--max-log-kb needs a number");
        }
        record.MaxLogSize = *size;
    } else {
        return OptionResult::Unknown;
    }
    return OptionResult::Applied;
}

} // namespace tdv::cli
