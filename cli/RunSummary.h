// What a run did, counted as its entries arrive, and the closing summary printed from it. Sizes
// in the CLI use one unit system everywhere: decimal units (1 kB = 1,000 bytes, 1 MB = 1,000 kB),
// as disk makers, "ls --si" and "df -H" count.
#pragma once

#include <cstdint>
#include <string>

#include "engine/RunDriver.h"

namespace tdv::cli {

// "0 B", "999 B", "1.2 kB", "41 MB", "3.2 GB": one decimal below 100 of a unit, none above.
[[nodiscard]] std::string cliSizeText(std::uint64_t bytes);

// "1,204": thousands separated by commas.
[[nodiscard]] std::string groupedNumber(std::uint64_t number);

// "41 s", "3 min 05 s", "2 h 03 min".
[[nodiscard]] std::string elapsedText(std::int64_t seconds);

// Counts of the operations that ended in success ("done"), per action.
struct RunTally {
    std::uint64_t copiedFiles = 0;
    std::uint64_t moved = 0;
    std::uint64_t deleted = 0; // files and folders
    std::uint64_t createdFolders = 0;
    std::uint64_t renamed = 0;
    std::uint64_t compressedFiles = 0;
    std::uint64_t bytes = 0; // transferred by copies, compressions and moves across devices
    std::uint64_t skipped = 0;
    std::uint64_t warnings = 0;
};

struct RunSummary {
    RunTally tally;
    std::uint32_t errors = 0;
    std::int64_t seconds = 0;
    RunOutcome outcome = RunOutcome::Completed;
    int exitStatus = 0;
};

// "copied 1,204 files (3.2 GB), deleted 12, errors 0, 41 s": copies with the bytes transferred,
// deletions (files and folders), errors and time always; moves, folders created, renames, files
// compressed, skips and warnings when there were any; "stopped" first when the run was stopped.
[[nodiscard]] std::string summaryText(const RunSummary& summary);

// The same as one JSON object of type "summary", with the outcome by name and the exit status.
[[nodiscard]] std::string summaryJson(const RunSummary& summary);

// "completed", "completed_with_errors", "refused", "stopped", "failed".
[[nodiscard]] const char* outcomeName(RunOutcome outcome);

} // namespace tdv::cli
