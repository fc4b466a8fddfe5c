// The synchronization kind of a run: the start checks of its two locations, the providers of
// server sides, the worker commands of the analysis (left, then right and compare) and of the
// apply (left tree, then right tree), the empty-side guard and the check analysis, with every
// hook written to the task's log. The stages themselves are the run driver's.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "engine/RunDriver.h"
#include "engine/Sync.h"

namespace tdv {

// A local folder a run starts from: trailing "/" removed, a label path ("[LABEL]:/path")
// replaced by the folder on the volume mounted now, and it must be an existing folder. Returns
// the refusal text (the system's message or "Path is not a folder", then the path) or an empty
// text.
[[nodiscard]] std::string checkLocalFolder(std::string& path);

// The start checks of a synchronization's two locations, as the view makes them before an
// analysis. Cleans the paths in the record (trailing "/" removed; label paths stay) and sets the
// location kinds; the roots get the folders to work in. Returns the text that refuses the
// start, or an empty text; refusedSide, when given, becomes the side whose own check refused
// (0 none or both, 1 left, 2 right).
[[nodiscard]] std::string checkSyncLocations(STaskRecord& record, std::string* leftRoot = nullptr,
                                             std::string* rightRoot = nullptr,
                                             int* refusedSide = nullptr);

// The first of the task's deletion limits a plan passes, as the safety rails see it: a plan
// that deletes while one side holds no file ("AllowEmptySource" off), or more entries than
// "MaxDelete" (as a count, or with "MaxDeletePercent" as a percentage of one side's entries).
struct SDeletionLimit {
    enum class Kind { None, EmptySide, Count, Percent };
    Kind kind = Kind::None;
    std::uint64_t deletions = 0; // entries the plan deletes (Percent: on that side)
    std::uint64_t entries = 0;   // Percent: the entries on that side
    std::uint64_t limit = 0;     // Count and Percent: "MaxDelete"
    std::string folder;          // EmptySide: the empty side's root; Percent: that side's root
};

class CSyncRun : public CSync, public CRunDriver {
public:
    // The record must outlive the run; the run writes its last-run time.
    CSyncRun(STaskRecord& record, LogSink* sink, ProgressSink* progress = nullptr,
             FileSystem& fileSystem = localFileSystem());
    ~CSyncRun() override;

    // Asked for a user and password when a server side has none and the run is not automatic;
    // false when the person gave none.
    void setLoginPrompt(
        std::function<bool(const std::string& label, std::string& user, std::string& password)>
            prompt) {
        m_loginPrompt = std::move(prompt);
    }
    // Asked before an SFTP server's unknown host key is recorded, when the run is not automatic;
    // false ends the connection like a stop and records nothing. Unset: recorded on first use.
    void setHostKeyPrompt(
        std::function<bool(const std::string& server, const std::string& fingerprint)> prompt) {
        m_hostKeyPrompt = std::move(prompt);
    }
    // The known-hosts file the run's SFTP providers record host keys in.
    [[nodiscard]] std::string knownHostsFile() const;
    // FTP over TLS: a file of CA certificates to trust besides the system's (a private CA).
    void setTlsCaFile(std::string path) { m_tlsCaFile = std::move(path); }
    // The folder of the settings file in use: the servers' host keys and the FTP servers known
    // to offer TLS are kept there (empty: the user's configuration folder).
    void setConfigFolder(std::string folder) { m_configFolder = std::move(folder); }

    // The deletion limit the plan as the trees hold it now passes, if any; between stages only.
    // A person starting a run by hand is asked about it; the rails refuse the others.
    [[nodiscard]] SDeletionLimit deletionLimitPassed();

    [[nodiscard]] bool reachedEveryLocation() override {
        return !leftTree().rootUnreadable && !rightTree().rootUnreadable;
    }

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

    [[nodiscard]] std::string checkStart() override;
    [[nodiscard]] std::unique_ptr<SWorkerCommand> beginAnalysis() override;
    [[nodiscard]] std::unique_ptr<SWorkerCommand> beginApply() override;
    [[nodiscard]] std::string refuseToApply() override;
    [[nodiscard]] bool wantsCheckAnalysis() const override { return m_changes.load() != 0; }

private:
    std::unique_ptr<SWorkerCommand> makeCommand(std::int32_t type);
    bool prepareProvider(bool left, SWorkerCommand& command);

    // Steps the apply passes carried out or tried; none means the trees already show the result.
    std::atomic<std::uint64_t> m_changes{0};
    std::unique_ptr<CCloud> m_leftCloud;
    std::unique_ptr<CCloud> m_rightCloud;
    std::function<bool(const std::string&, std::string&, std::string&)> m_loginPrompt;
    std::function<bool(const std::string&, const std::string&)> m_hostKeyPrompt;
    std::string m_tlsCaFile;
    std::string m_configFolder;
};

} // namespace tdv
