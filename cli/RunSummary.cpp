/*
 * Formats the CLI's sizes, counts and durations, and builds the closing summary as text or JSON
 * from a RunSummary.
 */
#include "cli/RunSummary.h"

#include "platform/Format.h"

namespace tdv::cli {

std::string cliSizeText(std::uint64_t bytes) {
    if (bytes < 1000) {
        return std::to_string(bytes) + " B";
    }
    // The units stop at EB, which covers the whole uint64_t range.
    static const char* const units[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
    auto value = static_cast<double>(bytes) / 1000;
    std::size_t unit = 0;
    // Rounding may carry into the next unit ("999.96 kB" prints as "1.0 MB", not "1000 kB").
    while (unit + 1 < std::size(units) && value >= 999.5) {
        value /= 1000;
        ++unit;
    }
    // The threshold is 99.95 because "%.1f" of 99.96 would print "100.0". For example, 41,000,000
    // bytes gives "41.0 MB" and 150,000 bytes gives "150 kB".
    if (value < 99.95) {
        return formatString("%.1f %s", value, units[unit]);
    }
    return formatString("%.0f %s", value, units[unit]);
}

std::string groupedNumber(std::uint64_t number) {
    const std::string digits = std::to_string(number);
    std::string grouped;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes before each digit whose remaining count is a multiple of 3. For "1204", i =
        // 1 leaves 3 digits, giving "1,204".
        if (i > 0 && (digits.size() - i) % 3 == 0) {
            grouped += ',';
        }
        grouped += digits[i];
    }
    return grouped;
}

std::string elapsedText(std::int64_t seconds) {
    // Negative values print as 0 s.
    const long long s = seconds < 0 ? 0 : seconds;
    if (s < 60) {
        return formatString("%lld s", s);
    }
    if (s < 3600) {
        return formatString("%lld min %02lld s", s / 60, s % 60);
    }
    // Past an hour the seconds are dropped. For example, 3,725 gives "1 h 02 min".
    return formatString("%lld h %02lld min", s / 3600, s / 60 % 60);
}

const char* outcomeName(RunOutcome outcome) {
    switch (outcome) {
    case RunOutcome::Completed:
        return "completed";
    case RunOutcome::CompletedWithErrors:
        return "completed_with_errors";
    case RunOutcome::Refused:
        return "refused";
    case RunOutcome::Stopped:
        return "stopped";
    case RunOutcome::Failed:
        return "failed";
    }
    // Reached only for a value outside the enumerators.
    return "failed";
}

namespace {

// Only a count of exactly 1 uses the singular "file".
std::string files(std::uint64_t count) {
    return groupedNumber(count) + (count == 1 ? " file" : " files");
}

} // namespace

std::string summaryText(const RunSummary& summary) {
    const RunTally& tally = summary.tally;
    // The "stopped" prefix appears only for a stopped run; other outcomes show no outcome word in
    // the text.
    std::string text = summary.outcome == RunOutcome::Stopped ? "stopped: " : "";
    text += "copied " + files(tally.copiedFiles);
    if (tally.compressedFiles > 0) {
        text += ", compressed " + files(tally.compressedFiles);
    }
    text += " (" + cliSizeText(tally.bytes) + ")";
    if (tally.moved > 0) {
        text += ", moved " + groupedNumber(tally.moved);
    }
    text += ", deleted " + groupedNumber(tally.deleted);
    if (tally.createdFolders > 0) {
        text += ", folders created " + groupedNumber(tally.createdFolders);
    }
    if (tally.renamed > 0) {
        text += ", renamed " + groupedNumber(tally.renamed);
    }
    if (tally.skipped > 0) {
        text += ", skipped " + groupedNumber(tally.skipped);
    }
    text += ", errors " + groupedNumber(summary.errors);
    if (tally.warnings > 0) {
        text += ", warnings " + groupedNumber(tally.warnings);
    }
    return text + ", " + elapsedText(summary.seconds);
}

// Unlike the text form, every count is always present, even when it is zero.
std::string summaryJson(const RunSummary& summary) {
    const RunTally& tally = summary.tally;
    const auto number = [](std::uint64_t value) {
        return std::to_string(value);
    };
    return "{\"type\":\"summary\",\"outcome\":\"" + std::string(outcomeName(summary.outcome)) +
           "\",\"exit_status\":" + std::to_string(summary.exitStatus) +
           ",\"copied_files\":" + number(tally.copiedFiles) +
           ",\"compressed_files\":" + number(tally.compressedFiles) +
           ",\"bytes\":" + number(tally.bytes) + ",\"moved\":" + number(tally.moved) +
           ",\"deleted\":" + number(tally.deleted) +
           ",\"created_folders\":" + number(tally.createdFolders) +
           ",\"renamed\":" + number(tally.renamed) + ",\"skipped\":" + number(tally.skipped) +
           ",\"errors\":" + number(summary.errors) + ",\"warnings\":" + number(tally.warnings) +
           ",\"seconds\":" + std::to_string(summary.seconds) + "}";
}

} // namespace tdv::cli
