/*
 * Drives a task through start, analyse, apply and finish, timing the run and stopping at the first
 * stage that does not finish. Between analyse and apply, it gives the console the byte total for
 * the progress line. printRunSummary then turns the timed outcome and the console's tally into the
 * closing summary.
 */
#include "cli/RunReport.h"

#include <chrono>

#include "engine/BackupRun.h"
#include "engine/SyncRun.h"

namespace tdv::cli {

std::uint64_t bytesToTransfer(CRunDriver& run) {
    // A synchronization may write in both directions, so both byte totals are summed.
    if (auto* sync = dynamic_cast<CSync*>(&run); sync != nullptr) {
        return sync->counters().bytesToWriteLeft + sync->counters().bytesToWriteRight;
    }
    if (auto* backup = dynamic_cast<CBackup*>(&run); backup != nullptr) {
        // The subtraction is clamped at 0 when excluded bytes exceed the total; the result is then
        // multiplied by the number of destinations.
        const std::uint64_t once = backup->totalBytes >= backup->excludedBytes
                                       ? backup->totalBytes - backup->excludedBytes
                                       : 0;
        return once * backup->destinations.size();
    }
    return 0;
}

TimedRun runStages(CRunDriver& run, const SRunOptions& options, Console& console) {
    const auto began = std::chrono::steady_clock::now();
    const auto timed = [&] {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - began);
        // Milliseconds are rounded to the nearest second: 1,499 gives 1 and 1,500 gives 2.
        return TimedRun{run.outcome(), (elapsed.count() + 500) / 1000};
    };
    // The || short-circuits, so analyse is never called after a start that did not finish.
    if (run.start(options) != StageResult::Done || run.analyse() != StageResult::Done) {
        return timed();
    }
    // An analyse-only run skips both apply and finish.
    if (!options.analyseOnly) {
        console.setTransferTotal(bytesToTransfer(run));
        if (run.apply() != StageResult::Done) {
            return timed();
        }
    }
    // finish runs only after every earlier stage finished.
    run.finish();
    return timed();
}

void printRunSummary(CRunDriver& run, const TimedRun& timed, bool analyseOnly, int exitStatus,
                     Console& console) {
    if (analyseOnly || timed.outcome == RunOutcome::Refused) {
        return;
    }
    RunSummary summary;
    summary.tally = console.tally();
    summary.errors = run.errorCount();
    summary.seconds = timed.seconds;
    summary.outcome = timed.outcome;
    summary.exitStatus = exitStatus;
    console.printSummary(summary);
}

} // namespace tdv::cli
