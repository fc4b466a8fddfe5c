// A whole backup run without a window: the start checks, one enumeration per source, the
// exclusions, one copy stage per destination, the closing line and "CmdAfter", with every hook
// written to the task's log. The CLI runs backups through it.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "engine/Backup.h"
#include "engine/SyncRun.h"
#include "engine/TaskLog.h"

namespace tdv {

// The start checks of a backup: sources and destinations split at "|", each an existing
// folder, and no destination the same as a source or nested with one. Returns the refusal text
// or empty; fills the lists.
[[nodiscard]] std::string checkBackupLocations(const STaskRecord& record,
                                               std::vector<std::string>& sources,
                                               std::vector<std::string>& destinations);

class CBackupRun : public CBackup {
public:
    CBackupRun(STaskRecord& record, LogSink* sink, ProgressSink* progress = nullptr,
               FileSystem& fileSystem = localFileSystem());
    ~CBackupRun() override;

    RunOutcome run(const SRunOptions& options);

    [[nodiscard]] std::uint32_t errorCount() const { return m_reporter.totalErrors(); }
    [[nodiscard]] const std::string& refusal() const { return m_refusal; }
    [[nodiscard]] CTaskLog& log() { return m_log; }
    void setStoreTask(std::function<void(STaskRecord&)> storeTask) {
        m_storeTask = std::move(storeTask);
    }

    void OnCreateFolder(const std::string& path, bool done) override;
    void OnCreateArchive(const std::string& path, bool done) override;
    void OnBytesCopied(std::uint64_t done, std::uint64_t total) override;
    void OnCopy(const std::string& source, const std::string& target, bool done) override;
    void OnCompress(const std::string& source, const std::string& entryName, bool done) override;
    void OnSkipped(const std::string& path) override;
    void OnError(const std::string& text, int code) override;
    void OnWarning(const std::string& text) override;

protected:
    bool OnEntryCounted(std::uint64_t count) override;
    bool BeginCommand(SWorkerCommand& command) override;
    void EndCommand(SWorkerCommand& command) override;

private:
    std::unique_ptr<SWorkerCommand> makeCommand(std::int32_t type);
    void operation(int text, const std::string& path, const std::string& second, bool done);
    void finish(std::int32_t result);

    STaskRecord& m_taskRecord;
    CTaskLog m_log;
    ProgressSink* m_progress;
    SRunOptions m_options;
    CRunReporter m_reporter{m_log};
    std::string m_refusal;
    std::int64_t m_startedAt = 0;
    std::int32_t m_finalResult = kResultOk;
    CXEvent m_finished;
    std::function<void(STaskRecord&)> m_storeTask;
};

} // namespace tdv
