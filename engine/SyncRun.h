// A whole synchronization run without a window: the start checks, the analysis, the apply
// passes, the closing line and the check analysis, chained as the task views chain them, with
// every hook written to the task's log. The CLI runs tasks through it; the daemon will too.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "engine/Sync.h"
#include "engine/TaskLog.h"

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
    bool analyseOnly = false; // stop after the analysis (the plan stays in the trees)
    bool automatic = false;   // started by a trigger: refusals go to the log
};

// A local folder a run starts from: trailing "/" removed, a label path ("[LABEL]:/path")
// replaced by the folder on the volume mounted now, and it must be an existing folder. Returns
// the refusal text (the system's message or "Path is not a folder", then the path) or an empty
// text.
[[nodiscard]] std::string checkLocalFolder(std::string& path);

// The start checks of a synchronization's two locations, as the view makes them before an
// analysis. Cleans the paths in the record (trailing "/" removed; label paths stay) and sets the
// location kinds; the roots get the folders to work in. Returns the text that refuses the
// start, or an empty text.
[[nodiscard]] std::string checkSyncLocations(STaskRecord& record, std::string* leftRoot = nullptr,
                                             std::string* rightRoot = nullptr);

class CSyncRun : public CSync {
public:
    // The record must outlive the run; the run writes its last-run time.
    CSyncRun(STaskRecord& record, LogSink* sink, ProgressSink* progress = nullptr,
             FileSystem& fileSystem = localFileSystem());
    ~CSyncRun() override;

    // Runs the whole chain and returns when it has ended. Call from one thread at a time.
    // An automatic run does not apply a plan that deletes on one side when the other side is
    // completely empty; it ends as refused, with the reason in the log.
    RunOutcome run(const SRunOptions& options);

    // Errors of the whole run, the analyses included (the closing line counts those of the
    // apply only).
    [[nodiscard]] std::uint32_t errorCount() const { return m_reporter.totalErrors(); }
    // Called on the worker thread when an analysis begins, after the last-run time was set, to
    // store the task (a stored task's row is rewritten there).
    void setStoreTask(std::function<void(STaskRecord&)> storeTask) {
        m_storeTask = std::move(storeTask);
    }
    // Asked for a user and password when a server side has none and the run is not automatic;
    // false when the person gave none.
    void setLoginPrompt(
        std::function<bool(const std::string& label, std::string& user, std::string& password)>
            prompt) {
        m_loginPrompt = std::move(prompt);
    }
    // FTP over TLS: a file of CA certificates to trust besides the system's (a private CA).
    void setTlsCaFile(std::string path) { m_tlsCaFile = std::move(path); }
    // Called on the worker thread when the analysis is done, just before the apply passes.
    void setBeforeApplyForTesting(std::function<void()> hook) {
        m_beforeApplyForTesting = std::move(hook);
    }
    // The folder of the settings file in use: the servers' host keys and the FTP servers known
    // to offer TLS are kept there (empty: the user's configuration folder).
    void setConfigFolder(std::string folder) { m_configFolder = std::move(folder); }
    // Why the last run was refused.
    [[nodiscard]] const std::string& refusal() const { return m_refusal; }
    [[nodiscard]] CTaskLog& log() { return m_log; }

    // Hooks: every one writes its log entry.
    void OnConnecting(const std::string& location, bool done) override;
    void OnCreateFolder(const std::string& path, bool done) override;
    void OnRemoveFolder(const std::string& path, int reason, bool done) override;
    void OnDeleteFile(const std::string& path, int reason, bool done) override;
    void OnDeletedWithoutTrash(const std::string& path, int reason) override;
    void OnBytesCopied(std::uint64_t done, std::uint64_t total) override;
    void OnCopy(const std::string& source, const std::string& target, int reason,
                bool done) override;
    void OnMove(const std::string& source, const std::string& target, int reason,
                bool done) override;
    void OnRenameFile(const std::string& path, int reason, bool done) override;
    void OnRenameFolder(const std::string& path, int reason, bool done) override;
    void OnProcessingFolder(const std::string& path, SWorkerCommand& command, bool done) override;
    void OnSkipped(const std::string& path) override;
    void OnError(const std::string& text, int code) override;
    void OnWarning(const std::string& text) override;
    void OnNotice(const std::string& text) override;

protected:
    bool OnEntryCounted(std::uint64_t count) override;
    bool BeginCommand(SWorkerCommand& command) override;
    void EndCommand(SWorkerCommand& command) override;

private:
    std::unique_ptr<SWorkerCommand> makeCommand(std::int32_t type);
    void finish(std::int32_t result);
    bool refuseEmptySide();
    bool prepareProvider(bool left, SWorkerCommand& command);

    STaskRecord& m_taskRecord;
    CTaskLog m_log;
    ProgressSink* m_progress;
    SRunOptions m_options;
    bool m_checking = false; // the check analysis after an apply
    CRunReporter m_reporter{m_log};
    // Steps the apply passes carried out or tried; none means the trees already show the result.
    std::atomic<std::uint64_t> m_changes{0};
    std::string m_refusal;
    std::int64_t m_startedAt = 0;
    std::int32_t m_finalResult = kResultOk;
    bool m_applied = false;
    bool m_refusedAfterAnalysis = false;
    std::unique_ptr<CCloud> m_leftCloud;
    std::unique_ptr<CCloud> m_rightCloud;
    std::function<bool(const std::string&, std::string&, std::string&)> m_loginPrompt;
    std::string m_tlsCaFile;
    std::string m_configFolder;
    CXEvent m_finished;
    std::function<void(STaskRecord&)> m_storeTask;
    std::function<void()> m_beforeApplyForTesting;
};

} // namespace tdv
