#include "engine/RunDriver.h"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <utility>

#include "engine/UserCommand.h"
#include "text/TextIds.h"
#include "text/Texts.h"

namespace tdv {
namespace {

std::int64_t now() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

} // namespace

CRunDriver::CRunDriver(CTask& task, STaskRecord& record, LogSink* sink, ProgressSink* progress)
    : m_runRecord(record), m_log(record, sink), m_task(task), m_progress(progress) {}

CRunDriver::~CRunDriver() = default;

int CRunDriver::takeRunLock(const std::string& lockPath) {
    if (m_stage != RunStage::Idle && m_stage != RunStage::Ended) {
        return EBUSY;
    }
    if (m_runLock.held()) {
        return 0;
    }
    return m_runLock.tryAcquire(lockPath) ? 0 : errno;
}

StageResult CRunDriver::start(const SRunOptions& options) {
    if (m_stage != RunStage::Idle && m_stage != RunStage::Ended) {
        return StageResult::OutOfOrder;
    }
    m_options = options;
    m_checking = false;
    m_planRefused = false;
    m_applyPaused = false;
    m_stageResult = kResultOk;
    m_reporter.resetAll();
    // The stop event is not reset here: a stop asked for before the start ends the run.
    m_refusal = checkStart();
    if (!m_refusal.empty()) {
        // A person starting the run sees the refusal; an automatic run leaves it in the log.
        if (options.automatic) {
            m_log.automaticRefusal(m_refusal);
        }
        return endRun(RunOutcome::Refused);
    }
    m_stage = RunStage::Started;
    return StageResult::Done;
}

StageResult CRunDriver::analyse() {
    if (m_stage != RunStage::Started && m_stage != RunStage::Analysed) {
        return StageResult::OutOfOrder;
    }
    // A new analysis makes a new plan: what a paused apply left of the old one is gone.
    m_applyPaused = false;
    if (!runStage(beginAnalysis())) {
        return endRun(interruptedOutcome());
    }
    m_stage = RunStage::Analysed;
    return StageResult::Done;
}

StageResult CRunDriver::apply() {
    if (m_stage != RunStage::Analysed) {
        return StageResult::OutOfOrder;
    }
    const bool resuming = std::exchange(m_applyPaused, false);
    if (std::string refusal = !resuming && (m_options.automatic || m_railsForHandRuns)
                                  ? refuseToApply()
                                  : std::string();
        !refusal.empty()) {
        m_refusal = std::move(refusal);
        m_planRefused = true;
        // As at the start: a person starting the run reads refusal().
        if (m_options.automatic) {
            m_log.plainLine(m_refusal, true);
        }
        return endRun(RunOutcome::Refused);
    }
    if (m_beforeApplyForTesting) {
        m_beforeApplyForTesting();
    }
    if (!resuming) {
        // Kept by a resumed apply: a backup names its new folder by it.
        m_runRecord.lastRun = now();
        m_reporter.resetErrors();
        // The closing line's time is the apply's: the time a person spends reading the plan
        // is no part of it.
        m_applyStartedAt = elapsedClock();
        // After the reset: a command that cannot start is one of this apply's errors.
        startCommand(m_runRecord.CmdBefore, "before");
    }
    m_resumingApply = resuming;
    std::unique_ptr<SWorkerCommand> first = beginApply();
    m_resumingApply = false;
    if (!runStage(std::move(first))) {
        const RunOutcome outcome = interruptedOutcome();
        if (m_resumableApply && outcome == RunOutcome::Stopped) {
            // Done items carry their mark, so the next apply passes over them.
            m_applyPaused = true;
            m_outcome = outcome;
            m_task.resetStop();
            return StageResult::Paused;
        }
        return endRun(outcome);
    }
    m_stage = RunStage::Applied;
    return StageResult::Done;
}

StageResult CRunDriver::finish() {
    switch (m_stage) {
    case RunStage::Started:
    case RunStage::Analysed:
        return endRun(completedOutcome());
    case RunStage::Applied:
        break;
    case RunStage::Idle:
    case RunStage::Ended:
        return StageResult::OutOfOrder;
    }
    // Before the closing line, which counts a command that cannot start.
    startCommand(m_runRecord.CmdAfter, "after");
    writeClosingLine();
    if (wantsCheckAnalysis()) {
        m_checking = true;
        if (!runStage(beginAnalysis())) {
            return endRun(interruptedOutcome());
        }
    }
    return endRun(completedOutcome());
}

RunOutcome CRunDriver::runAll(const SRunOptions& options) {
    if (start(options) != StageResult::Done || analyse() != StageResult::Done) {
        return m_outcome;
    }
    if (!options.analyseOnly && apply() != StageResult::Done) {
        return m_outcome;
    }
    finish();
    return m_outcome;
}

bool CRunDriver::runStage(std::unique_ptr<SWorkerCommand> first) {
    m_stageResult = kResultOk;
    m_stageEnded.reset();
    // The worker lives for one stage: between stages no thread touches the trees, and a run
    // left between two stages can go away at once.
    CTaskWorker worker(m_task);
    worker.start();
    m_task.append(std::move(first));
    m_stageEnded.wait();
    worker.endAndWait();
    return m_stageResult == kResultOk;
}

StageResult CRunDriver::endRun(RunOutcome outcome) {
    m_outcome = outcome;
    m_applyPaused = false;
    m_stage = RunStage::Ended;
    m_runLock.release();
    m_task.resetStop();
    return StageResult::RunEnded;
}

RunOutcome CRunDriver::completedOutcome() const {
    return m_reporter.totalErrors() == 0 ? RunOutcome::Completed : RunOutcome::CompletedWithErrors;
}

RunOutcome CRunDriver::interruptedOutcome() const {
    // A request cut short by the stop may end with the provider's own code rather than
    // kResultStopped; the run was still stopped, not failed.
    return m_stageResult == kResultStopped || m_task.isStopping() ? RunOutcome::Stopped
                                                                  : RunOutcome::Failed;
}

void CRunDriver::startCommand(const std::string& text, const char* when) {
    if (text.empty()) {
        return;
    }
    std::string reason;
    if (startUserCommand(text, &reason) != 0) {
        m_reporter.error(std::string("The command ") + when + " applying cannot start (" + text +
                             "): " + reason,
                         0);
    }
}

void CRunDriver::writeClosingLine() {
    m_log.closingLine(m_reporter.errors(), elapsedClock() - m_applyStartedAt,
                      m_reporter.warnings());
}

std::int64_t CRunDriver::elapsedClock() const {
    if (m_clockForTesting) {
        return m_clockForTesting();
    }
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void CRunDriver::writeCancelled() {
    if (m_log.awaitingOutcome()) {
        m_log.outcomeEntry(kTextCancelled);
    } else {
        m_log.plainLine(LookupText(kTextCancelled), false);
    }
}

std::unique_ptr<SWorkerCommand> CRunDriver::newCommand(std::int32_t type, std::string rootPath,
                                                       CItemTree* tree) {
    auto command = std::make_unique<SWorkerCommand>();
    command->type = type;
    command->rootPath = std::move(rootPath);
    command->tree = tree;
    command->automatic = m_options.automatic ? 1 : 0;
    command->removeStaleTemporaries = !m_options.analyseOnly;
    return command;
}

void CRunDriver::noteAnalysisBegins() {
    m_runRecord.lastRun = now();
    if (m_storeTask) {
        m_storeTask(m_runRecord);
    }
}

void CRunDriver::stageEnded(std::int32_t result) {
    if (result == kResultStopped) {
        writeCancelled();
    }
    m_stageResult = result;
    // Last: the thread that waits for the stage reads the trees and the results from here on.
    m_stageEnded.set();
}

void CRunDriver::reportEntriesFound(std::uint64_t count) {
    if (m_progress != nullptr) {
        m_progress->onEntriesFound(count);
    }
}

void CRunDriver::reportBytesCopied(std::uint64_t done, std::uint64_t total) {
    if (m_progress != nullptr) {
        m_progress->onBytesCopied(done, total);
    }
}

} // namespace tdv
