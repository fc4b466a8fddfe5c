// A whole organize run without a window: the start check, the enumeration and classification,
// the move pass and the closing "Completed", chained as the organize view chains them, with
// every hook written as a log entry. The CLI's organize command runs through it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "engine/Organize.h"
#include "engine/SyncRun.h"
#include "engine/TaskLog.h"

namespace tdv {

struct SOrganizeOptions {
    bool classifyOnly = false; // stop after the classification; nothing is moved
};

// The start check of the folder to organize. Removes trailing "/" (a lone "/" stays) and refuses
// an empty path ("Path is empty"), a missing one (the system's message) and anything that is not
// a folder or a link to one ("Path is not a folder"). Returns the refusal, or an empty text.
[[nodiscard]] std::string checkOrganizeFolder(std::string& folder);

class COrganizeRun : public COrganize {
public:
    // Neither is owned; both may be null and must outlive the run.
    explicit COrganizeRun(LogSink* sink, ProgressSink* progress = nullptr,
                          FileSystem& fileSystem = localFileSystem());
    ~COrganizeRun() override;

    // Registers the presets, organizes the folder and returns when the run has ended. A stop
    // requested before the run or while it runs ends it; the stop event is reset on return.
    // Call from one thread at a time.
    RunOutcome run(const std::string& folder, const SOrganizeOptions& options);

    // The organized folder of the last run, with links and "." resolved.
    [[nodiscard]] const std::string& folder() const { return m_folder; }
    [[nodiscard]] const std::string& refusal() const { return m_refusal; }
    [[nodiscard]] std::uint32_t errorCount() const { return m_errors.load(); }

    void OnCreateFolder(const std::string& path, bool done) override;
    void OnBytesCopied(std::uint64_t done, std::uint64_t total) override;
    void OnMoveFile(const std::string& source, const std::string& target, bool done) override;
    void OnMoveFolder(const std::string& source, const std::string& target, bool done) override;
    void OnSkipped(const std::string& path) override;
    void OnError(const std::string& text, int code) override;

protected:
    bool OnEntryCounted(std::uint64_t count) override;
    bool BeginCommand(SWorkerCommand& command) override;
    void EndCommand(SWorkerCommand& command) override;

private:
    std::unique_ptr<SWorkerCommand> makeCommand(std::int32_t type);
    void operation(int text, const std::string& path, const std::string& second, bool done);
    void finish(std::int32_t result);

    STaskRecord m_record; // no stored task: a name for the log, no log file
    CTaskLog m_log;
    ProgressSink* m_progress;
    SOrganizeOptions m_options;
    std::string m_folder;
    std::string m_refusal;
    std::string m_lastOperationPath;
    bool m_operationOpen = false; // an operation entry waits for its outcome
    std::atomic<std::uint32_t> m_errors{0};
    std::int32_t m_finalResult = kResultOk;
    CXEvent m_finished;
};

} // namespace tdv
