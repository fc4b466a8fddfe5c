// Runs a task's stages for a command and closes with the summary: the console learns the bytes
// the apply will transfer (for the progress line's total) between the analysis and the apply.
#pragma once

#include <cstdio>

#include "cli/Console.h"
#include "engine/RunDriver.h"

namespace tdv::cli {

struct TimedRun {
    RunOutcome outcome = RunOutcome::Completed;
    std::int64_t seconds = 0;
};

// Every stage in a row, as CRunDriver::runAll runs them.
TimedRun runStages(CRunDriver& run, const SRunOptions& options, Console& console);

// The bytes the apply of an analysed run will transfer: a synchronization's plan in both
// directions, a backup's sources (not excluded) to each destination; 0 for other kinds.
[[nodiscard]] std::uint64_t bytesToTransfer(CRunDriver& run);

// The closing summary of a run that was carried out; nothing for a run that was refused (its
// refusal says it all) or only analysed (its plan is printed instead).
void printRunSummary(CRunDriver& run, const TimedRun& timed, bool analyseOnly, int exitStatus,
                     Console& console);

} // namespace tdv::cli
