// CStorageSQLite: the table storage layer over one SQLite database file. It holds one connection
// and at most one prepared statement; every operation that prepares a statement finalizes the
// previous one first. Not safe for concurrent use: the settings store serializes its callers.
//
// Every result says what happened; StorageBusy always means that another connection held the
// file past the busy timeout, never that a statement or the file is bad.
#pragma once

#include "persistence/Storage.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tdv {

class CStorageSQLite {
public:
    // How long a statement waits for another process's lock before it reports StorageBusy.
    static constexpr int kDefaultBusyTimeoutMs = 5000;

    CStorageSQLite();
    ~CStorageSQLite();
    CStorageSQLite(const CStorageSQLite&) = delete;
    CStorageSQLite& operator=(const CStorageSQLite&) = delete;

    // On a closed object every operation but Open fails and changes nothing: Step with
    // StorageBadStatement, the others with StorageFailed.
    [[nodiscard]] StorageResult Execute(const std::string& text);
    [[nodiscard]] StorageResult StepAndFinish();
    [[nodiscard]] StorageResult ExecuteCounted(const std::string& text);
    [[nodiscard]] StorageResult StepCounted();
    // StorageBadStatement when the text does not prepare; StorageBusy when the schema could not
    // be read because another connection held the file.
    [[nodiscard]] StorageResult Prepare(const std::string& text);
    [[nodiscard]] StorageResult ReadRow(const StorageColumns& columns);
    // Closes an open database first. A new file gets the UTF-16LE text encoding; a path that is
    // not valid UTF-8 is opened by its bytes unchanged.
    [[nodiscard]] StorageResult Open(const std::string& path);
    [[nodiscard]] bool IsOpen() const;
    void Close();
    [[nodiscard]] StorageResult CreateIndex(const std::string& table, const std::string& columnSpec,
                                            const std::string& indexName);
    [[nodiscard]] StorageResult SelectFirst(const std::string& table, const StorageColumns& columns,
                                            const StorageColumns* conditions);
    [[nodiscard]] StorageResult SelectNext(const StorageColumns& columns);
    [[nodiscard]] StorageResult SelectOne(const std::string& table, const StorageColumns& columns,
                                          const StorageColumns* conditions);
    [[nodiscard]] bool HasStatement() const;
    [[nodiscard]] StorageResult RowExists(const std::string& table,
                                          const StorageColumns* conditions, bool conditionOnly);
    [[nodiscard]] StorageResult SelectTable(const std::string& table);
    // StorageOk for a row, StorageNoRow at the end, StorageBusy when another connection held the
    // file, StorageBadStatement otherwise.
    [[nodiscard]] StorageResult Step();
    // Reads into WideStringRef, WideText and NarrowText columns (written-only types) do nothing.
    [[nodiscard]] StorageResult ReadColumn(const StorageColumn& column);
    [[nodiscard]] StorageResult Count(const std::string& table, const StorageColumns* conditions,
                                      std::int64_t& count, const std::string& columnSpec);
    [[nodiscard]] StorageResult BeginTransaction();
    [[nodiscard]] StorageResult CommitTransaction();
    void Finalize();
    [[nodiscard]] StorageResult CreateTable(const std::string& table,
                                            const StorageColumns& columns);
    [[nodiscard]] StorageResult Insert(const std::string& table, const StorageColumns& columns);
    [[nodiscard]] StorageResult InsertWithBlobs(const std::string& table,
                                                const StorageColumns& columns);
    [[nodiscard]] StorageResult Update(const std::string& table, const StorageColumns& assignments,
                                       const StorageColumns* conditions);
    [[nodiscard]] StorageResult UpdateWithBlobs(const std::string& table,
                                                const StorageColumns& assignments,
                                                const StorageColumns* conditions);
    [[nodiscard]] StorageResult LastInsertId(std::int64_t& id);
    [[nodiscard]] StorageResult Delete(const std::string& table, const StorageColumns* conditions);
    [[nodiscard]] StorageResult DropTable(const std::string& table);

    // SQLite's quick check of the whole file: its pages, cells and records, not the contents of
    // indexes. Reads only. Locked: another process holds the file (after the busy timeout).
    enum class Integrity { Sound, Damaged, Locked, Failed };
    [[nodiscard]] Integrity CheckIntegrity();
    // Ends the open transaction without its changes; StorageOk also when none was open.
    StorageResult RollbackTransaction();

    // Applies at once when open, and to every later Open.
    void setBusyTimeoutForTesting(int milliseconds);
    // The busy timeout of objects made afterwards, in every thread; 0 restores the default.
    static void setDefaultBusyTimeoutForTesting(int milliseconds);
    // Fault injection: the nth step of a statement from now on (1: the next one; the transaction
    // statements count, a rollback does not) fails once with failure, StorageBusy as if another
    // process held the file, StorageFailed as if the disk refused, and goes through the same
    // handling as a real one. 0 turns it off.
    void failStepForTesting(int nth, StorageResult failure);
    // Whether the failure set by failStepForTesting has happened.
    [[nodiscard]] bool stepFailedForTesting() const { return m_failStep == 0 && m_failedStep; }

private:
    // Finalizes, prepares the text and binds the values (blob values only when bindBlobs).
    [[nodiscard]] StorageResult prepareBound(const StorageStatement& statement, bool bindBlobs);
    // The step result of a finished write: 0, 7 after a rollback of an open transaction, or 2.
    [[nodiscard]] StorageResult finishWrite(int stepResult);
    // sqlite3_step and sqlite3_exec, where failStepForTesting can step in.
    [[nodiscard]] int step(sqlite3_stmt* statement);
    [[nodiscard]] int exec(const char* text);

    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_statement = nullptr;
    int m_busyTimeoutMs;
    int m_failStep = 0;
    int m_failResult = 0;
    bool m_failedStep = false;
};

} // namespace tdv
