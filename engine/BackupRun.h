// The backup kind of a run: the start checks of its sources and destinations, one enumeration per
// source and the exclusions (the analysis), one copy stage per destination (the apply), with
// every hook written to the task's log. The stages themselves are the run driver's.
#pragma once

#include <string>
#include <vector>

#include "engine/Backup.h"
#include "engine/RunDriver.h"

namespace tdv {

// The start checks of a backup: sources and destinations split at "|", each an existing
// folder, and no destination the same as a source or nested with one. Returns the refusal text
// or empty; fills the lists.
[[nodiscard]] std::string checkBackupLocations(const STaskRecord& record,
                                               std::vector<std::string>& sources,
                                               std::vector<std::string>& destinations);

class CBackupRun : public CBackup, public CRunDriver {
public:
    CBackupRun(STaskRecord& record, LogSink* sink, ProgressSink* progress = nullptr,
               FileSystem& fileSystem = localFileSystem());
    ~CBackupRun() override;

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

    [[nodiscard]] std::string checkStart() override;
    [[nodiscard]] std::unique_ptr<SWorkerCommand> beginAnalysis() override;
    [[nodiscard]] std::unique_ptr<SWorkerCommand> beginApply() override;

private:
    std::unique_ptr<SWorkerCommand> makeCommand(std::int32_t type);
    void operation(int text, const std::string& path, const std::string& second, bool done);
};

} // namespace tdv
