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

// lastErrorText() when another process holds the settings file locked.
inline constexpr const char* kSettingsLockedText = "the settings file is locked by another process";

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

    // Start-up load. False: the settings file cannot be used (the program must not go on). A file
    // that fails SQLite's quick check is refused and never written to, so its damage neither
    // spreads nor is overwritten; a file another process holds locked past the busy timeout is
    // refused as locked, not as damaged.
    [[nodiscard]] bool LoadAll(std::vector<std::string>& labels);
    // Opens the file, with the same check as LoadAll; true when already open.
    [[nodiscard]] bool OpenDatabase();
    void CreateTables();
    // The writes below are all or nothing, each in one transaction. False: nothing was changed
    // in the file (another process holds it locked past the busy timeout, the disk refused, or
    // the task's row is gone); lastErrorText() says which.
    //
    // Writes a new task's rows and gives it its number (0 on failure). The caller keeps the
    // record in the list.
    [[nodiscard]] bool AddTask(STaskRecord& task, bool inBatch = false);
    [[nodiscard]] bool UpdateTask(STaskRecord& task);
    bool UpdateTaskRow(STaskRecord& task);
    // Only the last-run time: a process that runs a copy of the task must not write back the
    // rest of a record the user may have changed meanwhile.
    bool UpdateLastRun(std::int64_t taskNumber, std::int64_t lastRun);
    // Deletes the task at that position, its rows and its credentials; on failure the task stays
    // in the list and in the file.
    [[nodiscard]] bool DeleteTask(std::size_t index);
    void SaveOptions(bool inBatch = false);
    [[nodiscard]] bool AddLabel(const std::string& name, std::int32_t position);
    [[nodiscard]] bool DeleteLabel(const std::string& name);
    void SaveHistories();
    bool SaveAll(const std::vector<std::string>& labels);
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

    // The errno code of the last failure of a load, an open or a write, and its text: EBUSY and
    // kSettingsLockedText when another process held the file.
    [[nodiscard]] int lastError() const { return m_lastError; }
    [[nodiscard]] const std::string& lastErrorText() const { return m_lastErrorText; }

    // The storage, for tests that look at the rows.
    [[nodiscard]] CStorageSQLite& storageForTesting() { return m_storage; }

private:
    bool openLocked();
    void createTablesLocked();
    bool addTaskLocked(STaskRecord& task, bool inBatch);
    void saveOptionsLocked(bool inBatch);
    void loadTaskSettings(STaskRecord& task);
    void loadExceptions(STaskRecord& task);
    void loadSchedule(STaskRecord& task);
    void loadCredentials(STaskRecord& task);
    // Storage results: the first failure, or StorageOk.
    int writeSettings(STaskRecord& task, bool insertMode);
    int writeExceptions(STaskRecord& task);
    int writeSchedule(STaskRecord& task);
    // Commits when result is StorageOk, else (or when the commit fails) rolls back and notes the
    // failure. True when committed.
    bool finishTransactionLocked(int result);
    void noteWriteFailure(int result);
    // The four credential column values for the task: vault references (the secrets stored).
    void credentialColumns(STaskRecord& task, std::string (&columns)[4]);
    // replaceOldTables: the upgrade of an older file, whose task table is replaced in the same
    // transaction.
    bool saveAllLocked(const std::vector<std::string>& labels, bool replaceOldTables);
    void forgetCredentials(std::int64_t taskNumber);

    std::mutex m_lock;
    std::string m_path;
    CredentialVault* m_vault;
    CStorageSQLite m_storage;
    SOptions m_options;
    std::vector<std::unique_ptr<STaskRecord>> m_tasks;
    std::vector<std::string> m_histories[4];
    int m_lastError = 0;
    std::string m_lastErrorText;
};

} // namespace tdv
