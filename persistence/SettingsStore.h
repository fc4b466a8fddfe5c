// SettingsStore: the one object that knows settings.dat. It holds the options, the task list and
// the four path histories in memory, loads them once at start-up and writes changes back as they
// are made, each save in one transaction. Credentials are not kept in the file: its credential
// columns hold references into the credential vault.
//
// Every operation takes the store's lock for its whole duration, so the user-interface thread
// and the task workers may call it; a caller changes only the records it owns between calls.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "model/TaskRecord.h"
#include "persistence/CredentialVault.h"
#include "persistence/StorageSQLite.h"

namespace tdv {

struct SOptions {
    bool AutoStart = false;
    bool TrayIcon = true;
    bool MinToTray = true;
    bool ShowBalloon = true;
    bool TwentyFourHour = false; // "24h"
    std::int32_t Disp = 32821;
    std::int32_t Lang = 0;
};

// The reason when another process holds the settings file locked.
inline constexpr const char* kSettingsLockedText = "the settings file is locked by another process";

// The outcome of a load or a write of the settings file: done, or why not. The error is an errno
// code: EBUSY another process held the file past the busy timeout (kSettingsLockedText), EINVAL the
// file is damaged or not a settings database, ENOENT the task's row is gone, EIO the file could not
// be read or written, and the system's code where a system call failed. No caller can drop one
// unread.
class [[nodiscard]] SettingsResult {
public:
    SettingsResult() = default;
    SettingsResult(int error, std::string text) : m_error(error), m_text(std::move(text)) {}

    [[nodiscard]] bool ok() const { return m_error == 0; }
    explicit operator bool() const { return ok(); }
    [[nodiscard]] int error() const { return m_error; }
    // The reason for a person, empty when done.
    [[nodiscard]] const std::string& text() const { return m_text; }

private:
    int m_error = 0;
    std::string m_text;
};

// Column values of a credential kept in the vault start with this.
inline constexpr const char* kVaultReferencePrefix = "vault:";

class SettingsStore {
public:
    // path: the settings file (settingsFilePath() by default). vault: where credentials go; not
    // owned, may be null only for stores that never hold credentials.
    explicit SettingsStore(std::string path, CredentialVault* vault);
    ~SettingsStore();
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    // $XDG_CONFIG_HOME/Tandrevel/settings.dat
    [[nodiscard]] static std::string settingsFilePath();
    [[nodiscard]] const std::string& path() const { return m_path; }
    // The lock file a run of the task holds, so that the GUI, daemons and `task run` never run
    // one task twice at once: "run-locks/<settings file name>.task-<number>.lock" beside it.
    [[nodiscard]] std::string runLockPath(std::int64_t taskNumber) const;

    // Start-up load. A failure means the settings file cannot be used (the program must not go
    // on); it is never taken for a first start. A file that fails SQLite's quick check is refused
    // and never written to, so its damage neither spreads nor is overwritten; a file another
    // process holds locked past the busy timeout is refused as locked, not as damaged. A file
    // without tables loads as a first start.
    SettingsResult LoadAll(std::vector<std::string>& labels);
    // What the person should hear of from the opening of the file, and did not yet: a stray
    // "-wal" journal beside it, set aside unread. Taken once.
    [[nodiscard]] std::vector<std::string> takeNotices();
    // Opens the file, with the same check as LoadAll; done at once when already open.
    SettingsResult OpenDatabase();
    // Creates the tables that do not exist yet.
    SettingsResult CreateTables();
    // The writes below are all or nothing, each in one transaction (inBatch: in the caller's).
    // On failure nothing was changed in the file and the records in memory are as they were.
    //
    // Writes a new task's rows and gives it its number (on failure it keeps the one it had). The
    // caller keeps the record in the list.
    SettingsResult AddTask(STaskRecord& task, bool inBatch = false);
    SettingsResult UpdateTask(STaskRecord& task);
    // The task's row and its "Trigger" setting only, as a run starts.
    SettingsResult UpdateTaskRow(STaskRecord& task);
    // Only the last-run time: a process that runs a copy of the task must not write back the
    // rest of a record the user may have changed meanwhile.
    SettingsResult UpdateLastRun(std::int64_t taskNumber, std::int64_t lastRun);
    // Deletes the task at that position, its rows and its credentials; on failure the task stays
    // in the list and in the file.
    SettingsResult DeleteTask(std::size_t index);
    SettingsResult SaveOptions(bool inBatch = false);
    SettingsResult AddLabel(const std::string& name, std::int32_t position);
    SettingsResult DeleteLabel(const std::string& name);
    SettingsResult SaveHistories();
    SettingsResult SaveAll(const std::vector<std::string>& labels);
    void ClearTasks();

    // The in-memory state; change it only under lock() or from the thread that owns the task.
    [[nodiscard]] std::mutex& lock() { return m_lock; }
    [[nodiscard]] SOptions& options() { return m_options; }
    [[nodiscard]] std::vector<std::unique_ptr<STaskRecord>>& tasks() { return m_tasks; }
    [[nodiscard]] std::vector<std::string>& history(int which) { return m_histories[which]; }
    static constexpr int kHistorySyncLeft = 0;
    static constexpr int kHistorySyncRight = 1;
    static constexpr int kHistoryBackupSource = 2;
    static constexpr int kHistoryBackupDestination = 3;

    // The storage, for tests that look at the rows.
    [[nodiscard]] CStorageSQLite& storageForTesting() { return m_storage; }

private:
    SettingsResult openLocked();
    SettingsResult loadLocked(std::vector<std::string>& labels);
    [[nodiscard]] StorageResult createTablesLocked();
    SettingsResult addTaskLocked(STaskRecord& task, bool inBatch);
    // Storage results: the first failure, or StorageOk.
    [[nodiscard]] StorageResult saveOptionsLocked();
    [[nodiscard]] StorageResult loadTaskSettings(STaskRecord& task);
    [[nodiscard]] StorageResult loadExceptions(STaskRecord& task);
    [[nodiscard]] StorageResult loadSchedule(STaskRecord& task);
    void loadCredentials(STaskRecord& task);
    [[nodiscard]] StorageResult writeSettings(STaskRecord& task, bool insertMode);
    [[nodiscard]] StorageResult writeExceptions(STaskRecord& task);
    [[nodiscard]] StorageResult writeSchedule(STaskRecord& task);
    // Commits when result is StorageOk, else (or when the commit fails) rolls back. Done when
    // committed.
    SettingsResult finishTransactionLocked(StorageResult result);
    // The four credential column values for the task: vault references (the secrets stored).
    // False when the vault refused a secret.
    [[nodiscard]] bool credentialColumns(STaskRecord& task, std::string (&columns)[4]);
    // replaceOldTables: the upgrade of an older file, whose task table is replaced in the same
    // transaction.
    SettingsResult saveAllLocked(const std::vector<std::string>& labels, bool replaceOldTables);
    void forgetCredentials(std::int64_t taskNumber);

    std::mutex m_lock;
    std::string m_path;
    CredentialVault* m_vault;
    CStorageSQLite m_storage;
    SOptions m_options;
    std::vector<std::unique_ptr<STaskRecord>> m_tasks;
    std::vector<std::string> m_histories[4];
    std::vector<std::string> m_notices;
};

} // namespace tdv
