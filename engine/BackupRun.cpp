#include "engine/BackupRun.h"

#include <cstring>
#include <ctime>

#include "engine/UserCommand.h"
#include "platform/FolderRelation.h"
#include "text/Texts.h"

namespace tdv {
namespace {

constexpr int kTextProcessingFolder = 49;
constexpr int kTextDone = 51;
constexpr int kTextSkipped = 52;
constexpr int kTextCancelled = 56;
constexpr int kTextCopying = 60;
constexpr int kTextCreatingFolder = 65;
constexpr int kTextCreatingArchive = 66;
constexpr int kTextCompressing = 67;
constexpr int kTextScheduled = 128;

std::string checkList(const std::string& text, int emptyText, std::vector<std::string>& list) {
    list = splitPathList(text);
    if (list.empty()) {
        return LookupText(emptyText);
    }
    for (std::string& path : list) {
        if (std::string refusal = checkLocalFolder(path); !refusal.empty()) {
            return refusal;
        }
    }
    return {};
}

} // namespace

std::string checkBackupLocations(const STaskRecord& record, std::vector<std::string>& sources,
                                 std::vector<std::string>& destinations) {
    if (std::string refusal = checkList(record.leftPath, 40, sources); !refusal.empty()) {
        return refusal;
    }
    if (std::string refusal = checkList(record.rightPath, 41, destinations); !refusal.empty()) {
        return refusal;
    }
    // A destination inside a source would be copied into itself, growing with every run; a
    // source inside a destination gets the backup written over it.
    for (const std::string& source : sources) {
        for (const std::string& destination : destinations) {
            switch (relateLocalFolders(source, destination)) {
            case FolderRelation::Apart:
                break;
            case FolderRelation::Same:
                return "A backup cannot go into its own source folder: " + destination;
            case FolderRelation::SecondInFirst:
                return "A backup cannot go into a folder inside its source: " + destination +
                       " lies inside " + source;
            case FolderRelation::FirstInSecond:
                return "A backup cannot go into a folder that holds its source: " + source +
                       " lies inside " + destination;
            }
        }
    }
    return {};
}

CBackupRun::CBackupRun(STaskRecord& record, LogSink* sink, ProgressSink* progress,
                       FileSystem& fileSystem)
    : CBackup(record, fileSystem), m_taskRecord(record), m_log(record, sink), m_progress(progress) {
}

CBackupRun::~CBackupRun() = default;

std::unique_ptr<SWorkerCommand> CBackupRun::makeCommand(std::int32_t type) {
    auto command = std::make_unique<SWorkerCommand>();
    command->type = type;
    command->keepRoot = type == kEnumerateLeft;
    command->rootPath =
        type == kEnumerateLeft ? sources[sourceIndex] : destinations[destinationIndex];
    command->tree = &m_tree;
    command->automatic = m_options.automatic ? 1 : 0;
    command->removeStaleTemporaries = !m_options.analyseOnly;
    return command;
}

RunOutcome CBackupRun::run(const SRunOptions& options) {
    m_options = options;
    m_finalResult = kResultOk;
    m_reporter.resetAll();
    m_startedAt = static_cast<std::int64_t>(std::time(nullptr));
    std::vector<std::string> checkedSources;
    std::vector<std::string> checkedDestinations;
    m_refusal = checkBackupLocations(m_taskRecord, checkedSources, checkedDestinations);
    if (!m_refusal.empty()) {
        if (options.automatic) {
            m_log.automaticRefusal(m_refusal);
        }
        return RunOutcome::Refused;
    }
    ClearTrees();
    sources = std::move(checkedSources);
    destinations = std::move(checkedDestinations);
    m_finished.reset();
    resetStop();
    // The worker lives for this run only, so the run can never go away under it.
    CTaskWorker worker(*this);
    worker.start();
    postReplacing(makeCommand(kEnumerateLeft));
    m_finished.wait();
    worker.endAndWait();
    if (m_finalResult == kResultStopped) {
        return RunOutcome::Stopped;
    }
    if (m_finalResult != kResultOk) {
        return RunOutcome::Failed;
    }
    return m_reporter.totalErrors() == 0 ? RunOutcome::Completed : RunOutcome::CompletedWithErrors;
}

void CBackupRun::finish(std::int32_t result) {
    m_finalResult = result;
    m_finished.set();
}

bool CBackupRun::BeginCommand(SWorkerCommand& command) {
    if (command.type == kEnumerateLeft) {
        if (sourceIndex == 0) {
            m_taskRecord.lastRun = static_cast<std::int64_t>(std::time(nullptr));
            if (m_storeTask) {
                m_storeTask(m_taskRecord);
            }
        } else {
            m_log.outcomeEntry(kTextDone);
        }
        operation(kTextProcessingFolder, command.rootPath + "/", {}, false);
    } else if (destinationIndex == 0) {
        if (!m_record.CmdBefore.empty()) {
            startUserCommand(m_record.CmdBefore);
        }
        m_reporter.resetErrors();
        m_taskRecord.lastRun = static_cast<std::int64_t>(std::time(nullptr));
    }
    return true;
}

void CBackupRun::EndCommand(SWorkerCommand& command) {
    if (command.result != kResultOk) {
        if (command.result == kResultStopped) {
            m_log.outcomeEntry(kTextCancelled);
        }
        FinishCopying(false);
        finish(command.result);
        return;
    }
    if (command.type == kEnumerateLeft) {
        if (++sourceIndex < sources.size()) {
            append(makeCommand(kEnumerateLeft));
            return;
        }
        m_log.outcomeEntry(kTextDone);
        MarkExclusions();
        if (m_options.analyseOnly || destinations.empty()) {
            finish(kResultOk);
            return;
        }
        append(makeCommand(kApplyLeftTree));
        return;
    }
    if (++destinationIndex < destinations.size()) {
        append(makeCommand(kApplyLeftTree));
        return;
    }
    FinishCopying(true);
    m_log.closingLine(m_reporter.errors(),
                      static_cast<std::int64_t>(std::time(nullptr)) - m_startedAt,
                      m_reporter.warnings());
    if (!m_record.CmdAfter.empty()) {
        startUserCommand(m_record.CmdAfter);
    }
    finish(kResultOk);
}

bool CBackupRun::OnEntryCounted(std::uint64_t count) {
    if (m_progress != nullptr) {
        m_progress->onEntriesFound(count);
    }
    return true;
}

void CBackupRun::operation(int text, const std::string& path, const std::string& second,
                           bool done) {
    m_reporter.operation(text, path, second,
                         text == kTextProcessingFolder && m_options.automatic ? kTextScheduled : -1,
                         done);
}

void CBackupRun::OnCreateFolder(const std::string& path, bool done) {
    operation(kTextCreatingFolder, path, {}, done);
}

void CBackupRun::OnCreateArchive(const std::string& path, bool done) {
    operation(kTextCreatingArchive, path, {}, done);
}

void CBackupRun::OnBytesCopied(std::uint64_t done, std::uint64_t total) {
    if (m_progress != nullptr) {
        m_progress->onBytesCopied(done, total);
    }
}

void CBackupRun::OnCopy(const std::string& source, const std::string& target, bool done) {
    operation(kTextCopying, source, target, done);
}

void CBackupRun::OnCompress(const std::string& source, const std::string& entryName, bool done) {
    operation(kTextCompressing, source, entryName, done);
}

void CBackupRun::OnSkipped(const std::string& /*path*/) {
    m_log.outcomeEntry(kTextSkipped);
}

void CBackupRun::OnError(const std::string& text, int code) {
    m_reporter.error(text, code);
}

void CBackupRun::OnWarning(const std::string& text) {
    m_reporter.warning(text);
}

} // namespace tdv
