// One driver for the runs of every task kind (synchronization, backup, organize), stage by
// stage: the start checks, the analysis (its plan stays in the trees), the apply of the plan as
// the trees hold it then, and the end (the closing line, "CmdAfter" and, for a kind that has one,
// the check analysis). Around the stages it keeps the run lock, the refusal of an automatic run
// whose plan would mirror an empty side, the task's log, the last-run time and the outcome. A
// task kind supplies its start checks and the worker commands of its stages, nothing more.
//
// The CLI and the daemon call runAll(). A desktop view calls the stages one at a time, reads the
// trees between them (no stage touches them then), may change actions in the trees before
// apply(), and apply() carries out exactly what the trees hold at that moment.
//
// Threads: a stage call blocks until its stage has ended; stage calls come from one thread at a
// time (a desktop view makes them from a thread of its own: its GUI thread never waits on a
// worker). The commands of a stage run on the task's worker thread, and so do the hooks. The task's
// stop() may come from any thread: it ends the running stage; a stop that comes before start()
// or between two stages ends the next stage. The stop is cleared when the run ends, and when a
// stopped apply pauses the run (setResumableApply).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/Task.h"
#include "engine/TaskLog.h"
#include "platform/Event.h"
#include "platform/RunLock.h"

namespace tdv {

// Progress of the stage that runs; called on the worker thread.
class ProgressSink {
public:
    virtual ~ProgressSink() = default;
    virtual void onEntriesFound(std::uint64_t count) = 0;
    virtual void onBytesCopied(std::uint64_t done, std::uint64_t total) = 0;
};

enum class RunOutcome {
    Completed,
    CompletedWithErrors,
    Refused, // a start check failed, or an automatic run did not apply its plan: nothing changed
    Stopped,
    Failed,
};

struct SRunOptions {
    bool analyseOnly = false; // runAll stops after the analysis; the analysis changes nothing
    bool automatic = false;   // started by a trigger: refusals go to the log
};

// Where a run stands. Idle: never started; Ended: refused, stopped, failed or finished, and it
// may start again.
enum class RunStage { Idle, Started, Analysed, Applied, Ended };

enum class StageResult {
    Done,       // the stage ran; the run goes on
    RunEnded,   // the run ended in this stage: outcome() tells how
    OutOfOrder, // the stage cannot follow the current one; nothing happened
    Paused,     // a stopped apply of a resumable run: still Analysed, apply() goes on with it
};

class CRunDriver {
public:
    virtual ~CRunDriver();
    CRunDriver(const CRunDriver&) = delete;
    CRunDriver& operator=(const CRunDriver&) = delete;

    // Takes the task's run lock, so that a task never runs twice at once, whichever program
    // starts it. Only before start() (Idle or Ended); the lock is let go when the run ends.
    // Returns 0, or the errno code: EWOULDBLOCK when another run holds the lock.
    [[nodiscard]] int takeRunLock(const std::string& lockPath);

    // Idle or Ended -> Started. The start checks; a refusal ends the run (an automatic run
    // writes it to the log, a person starting it reads refusal()).
    StageResult start(const SRunOptions& options);
    // Started or Analysed -> Analysed. Reads the task's folders and plans; the plan stays in the
    // trees. Sets the last-run time and stores the task when the reading begins.
    StageResult analyse();
    // Analysed -> Applied. Starts "CmdBefore", sets the last-run time and carries out the plan as
    // the trees hold it now. A plan the task's safety rails refuse (it deletes on one side while
    // the other is completely empty, or more than the task's deletion limit) applies nothing and
    // ends the run as refused; an automatic run writes why to the log. Runs started by hand are
    // held to the rails only when the front end asks for it.
    // A stop ends the run (Stopped), unless the run is resumable: then the run stays Analysed
    // with its plan, the items already carried out marked done in the trees, its run lock and
    // its log, and apply() returns Paused. The next apply() carries out what is left of the same
    // plan, as part of the same apply: no second "CmdBefore", no second look at the rails, and
    // the closing line counts the errors of both parts. analyse() instead drops the plan.
    StageResult apply();
    // Started, Analysed or Applied -> Ended. After an apply: the closing line, "CmdAfter" and,
    // when the apply changed something and the kind has one, the check analysis.
    StageResult finish();
    // Every stage in a row, as the CLI and the daemon run a task; stops after the analysis when
    // the options say so.
    RunOutcome runAll(const SRunOptions& options);
    // The same: the name the front ends and tests have always called.
    RunOutcome run(const SRunOptions& options) { return runAll(options); }

    [[nodiscard]] RunStage stage() const { return m_stage; }
    // How the run ended; valid once stage() is Ended.
    [[nodiscard]] RunOutcome outcome() const { return m_outcome; }
    // Why the run was refused.
    [[nodiscard]] const std::string& refusal() const { return m_refusal; }
    // The refusal came from the safety rails after the analysis, not from the start checks.
    [[nodiscard]] bool planRefused() const { return m_planRefused; }
    // False when the last analysis could not read the folder of one of the task's locations (a
    // server that could not be reached or refused the login, its certificate or host key
    // refused, a folder that could not be listed): the run went on without that side.
    [[nodiscard]] virtual bool reachedEveryLocation() { return true; }
    // Errors of the whole run, the analyses included (the closing line counts those of the
    // apply only).
    [[nodiscard]] std::uint32_t errorCount() const { return m_reporter.totalErrors(); }
    [[nodiscard]] CTaskLog& log() { return m_log; }
    // The task whose commands make the stages, for stop() from another thread.
    [[nodiscard]] CTask& task() { return m_task; }

    // Called on the worker thread when an analysis begins, after the last-run time was set, to
    // store the task (a stored task's row is rewritten there).
    void setStoreTask(std::function<void(STaskRecord&)> storeTask) {
        m_storeTask = std::move(storeTask);
    }
    // Holds runs started by hand to the task's safety rails too (automatic runs always are):
    // the CLI does, the desktop program asks the person instead.
    void setSafetyRailsForHandRuns(bool on) { m_railsForHandRuns = on; }
    // A stopped apply pauses the run rather than ending it (see apply()): the desktop program's
    // "Sync" after a stop goes on with the plan the person may have changed. The CLI and the
    // daemon leave it off, so that a stop ends their run and lets the run lock go.
    void setResumableApply(bool on) { m_resumableApply = on; }
    // True while the run is paused by a stopped apply (Analysed, part of the plan carried out).
    [[nodiscard]] bool applyPaused() const { return m_applyPaused; }
    // Called when the analysis is done, just before the apply begins.
    void setBeforeApplyForTesting(std::function<void()> hook) {
        m_beforeApplyForTesting = std::move(hook);
    }
    // The clock the closing line's time is measured by, in seconds (a steady clock by default).
    void setClockForTesting(std::function<std::int64_t()> clock) {
        m_clockForTesting = std::move(clock);
    }

protected:
    // Neither sink nor progress is owned; both may be null. The task and the record must
    // outlive the driver; a kind passes itself and its record while it is being built.
    CRunDriver(CTask& task, STaskRecord& record, LogSink* sink, ProgressSink* progress);

    // The kind's part, called on the thread that calls the stages while the worker is idle.
    // The start checks: the refusal text, or empty when the run may start.
    [[nodiscard]] virtual std::string checkStart() = 0;
    // The first command of an analysis (checking(): the analysis after an apply); the kind's
    // EndCommand appends the next ones and ends the stage with stageEnded().
    [[nodiscard]] virtual std::unique_ptr<SWorkerCommand> beginAnalysis() = 0;
    // The first command of the apply, likewise.
    [[nodiscard]] virtual std::unique_ptr<SWorkerCommand> beginApply() = 0;
    // Why the plan as the trees hold it must not be applied, or empty: the task's safety rails.
    [[nodiscard]] virtual std::string refuseToApply() { return {}; }
    // Whether an apply is followed by the check analysis.
    [[nodiscard]] virtual bool wantsCheckAnalysis() const { return false; }
    // The last line of an applied run.
    virtual void writeClosingLine();
    // The entry of a stage ended by a stop.
    virtual void writeCancelled();

    // For the kinds, on the worker thread.
    // A command of the run's kind, with the fields every kind sets.
    [[nodiscard]] std::unique_ptr<SWorkerCommand> newCommand(std::int32_t type,
                                                             std::string rootPath, CItemTree* tree);
    // When the reading of an analysis begins: the last-run time, and the task stored.
    void noteAnalysisBegins();
    // The stage's last command has ended with this result (kResultOk, kResultStopped or a
    // provider's error code).
    void stageEnded(std::int32_t result);
    void reportEntriesFound(std::uint64_t count);
    void reportBytesCopied(std::uint64_t done, std::uint64_t total);
    [[nodiscard]] const SRunOptions& runOptions() const { return m_options; }
    // The analysis that follows an apply is running.
    [[nodiscard]] bool checking() const { return m_checking; }
    // The apply that begins goes on with a paused one (beginApply keeps what the first part
    // counted).
    [[nodiscard]] bool resumingApply() const { return m_resumingApply; }

    STaskRecord& m_runRecord;
    CTaskLog m_log;
    CRunReporter m_reporter{m_log};

private:
    // Hands a stage's first command to the worker and waits for the stage to end; false when it
    // was stopped or failed.
    bool runStage(std::unique_ptr<SWorkerCommand> first);
    // Starts "CmdBefore" or "CmdAfter" (when: "before", "after"); one that cannot start is an
    // error entry.
    void startCommand(const std::string& text, const char* when);
    StageResult endRun(RunOutcome outcome);
    [[nodiscard]] RunOutcome completedOutcome() const;
    [[nodiscard]] RunOutcome interruptedOutcome() const;
    // Seconds on the clock that times the apply.
    [[nodiscard]] std::int64_t elapsedClock() const;

    CTask& m_task;
    ProgressSink* m_progress;
    SRunOptions m_options;
    RunStage m_stage = RunStage::Idle;
    RunOutcome m_outcome = RunOutcome::Completed;
    std::string m_refusal;
    bool m_planRefused = false;
    bool m_railsForHandRuns = false;
    bool m_resumableApply = false;
    bool m_applyPaused = false;
    bool m_resumingApply = false;
    std::int64_t m_applyStartedAt = 0;
    bool m_checking = false;
    std::int32_t m_stageResult = kResultOk;
    CXEvent m_stageEnded;
    CRunLock m_runLock;
    std::function<void(STaskRecord&)> m_storeTask;
    std::function<void()> m_beforeApplyForTesting;
    std::function<std::int64_t()> m_clockForTesting;
};

} // namespace tdv
