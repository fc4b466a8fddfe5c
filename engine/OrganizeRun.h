// The organize kind of a run: the start check of the folder, the enumeration and classification
// (the analysis), the move pass (the apply) and the closing "Completed", with every hook written
// as a log entry. The stages themselves are the run driver's.
#pragma once

#include <cstdint>
#include <string>

#include "engine/Organize.h"
#include "engine/RunDriver.h"

namespace tdv {

struct SOrganizeOptions {
    bool classifyOnly = false; // stop after the classification; nothing is moved
};

// The start check of the folder to organize. Removes trailing "/" (a lone "/" stays) and refuses
// an empty path ("Path is empty"), a missing one (the system's message) and anything that is not
// a folder or a link to one ("Path is not a folder"). Returns the refusal, or an empty text.
[[nodiscard]] std::string checkOrganizeFolder(std::string& folder);

// Holds the record of an organize run, which is no stored task: built before the driver that
// keeps a reference to it.
struct SOrganizeRecord {
    STaskRecord organizeRecord; // a name for the log, no log file
};

class COrganizeRun : private SOrganizeRecord, public COrganize, public CRunDriver {
public:
    // Neither is owned; both may be null and must outlive the run.
    explicit COrganizeRun(LogSink* sink, ProgressSink* progress = nullptr,
                          FileSystem& fileSystem = localFileSystem());
    ~COrganizeRun() override;

    // The folder the next start() checks and organizes.
    void setFolder(std::string folder) { m_folder = std::move(folder); }
    // Registers the presets, organizes the folder (all stages in a row) and returns when the run
    // has ended.
    RunOutcome run(const std::string& folder, const SOrganizeOptions& options);

    // The organized folder of the last run, with links and "." resolved.
    [[nodiscard]] const std::string& folder() const { return m_folder; }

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

    // Also registers the presets.
    [[nodiscard]] std::string checkStart() override;
    [[nodiscard]] std::unique_ptr<SWorkerCommand> beginAnalysis() override;
    [[nodiscard]] std::unique_ptr<SWorkerCommand> beginApply() override;
    // "Completed" on a line of its own: after the last "done" it would read as part of that
    // entry.
    void writeClosingLine() override;

private:
    void operation(int text, const std::string& path, const std::string& second, bool done);

    std::string m_folder;
    std::string m_lastOperationPath;
    bool m_operationOpen = false; // an operation entry waits for its outcome
};

} // namespace tdv
