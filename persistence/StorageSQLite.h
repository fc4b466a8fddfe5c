// CStorageSQLite: the table storage layer over one SQLite database file. It holds one connection
// and at most one prepared statement; every operation that prepares a statement finalizes the
// previous one first. Not safe for concurrent use: the settings store serializes its callers.
#pragma once

#include "persistence/Storage.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tdv {

class CStorageSQLite : public CStorage {
public:
    // How long a statement waits for another process's lock before it reports StorageBusy.
    static constexpr int kDefaultBusyTimeoutMs = 5000;

    CStorageSQLite();
    ~CStorageSQLite() override;
    CStorageSQLite(const CStorageSQLite&) = delete;
    CStorageSQLite& operator=(const CStorageSQLite&) = delete;

    // On a closed object every operation but Open fails and changes nothing: Step with
    // StorageBadStatement, the others with StorageFailed.
    int Execute(const std::string& text) override;
    int StepAndFinish() override;
    int ExecuteCounted(const std::string& text) override;
    int StepCounted() override;
    int Prepare(const std::string& text) override;
    int ReadRow(const StorageColumns& columns) override;
    // Closes an open database first. A new file gets the UTF-16LE text encoding; a path that is
    // not valid UTF-8 is opened by its bytes unchanged.
    int Open(const std::string& path) override;
    [[nodiscard]] bool IsOpen() const override;
    void Close() override;
    int CreateIndex(const std::string& table, const std::string& columnSpec,
                    const std::string& indexName) override;
    int SelectFirst(const std::string& table, const StorageColumns& columns,
                    const StorageColumns* conditions) override;
    int SelectNext(const StorageColumns& columns) override;
    int SelectOne(const std::string& table, const StorageColumns& columns,
                  const StorageColumns* conditions) override;
    [[nodiscard]] bool HasStatement() const override;
    int RowExists(const std::string& table, const StorageColumns* conditions,
                  bool conditionOnly) override;
    int SelectTable(const std::string& table) override;
    int Step() override;
    // Reads into WideStringRef, WideText and NarrowText columns (written-only types) do nothing.
    int ReadColumn(const StorageColumn& column) override;
    int Count(const std::string& table, const StorageColumns* conditions, std::int64_t& count,
              const std::string& columnSpec) override;
    int BeginTransaction() override;
    int CommitTransaction() override;
    void Finalize() override;
    int CreateTable(const std::string& table, const StorageColumns& columns) override;
    int Insert(const std::string& table, const StorageColumns& columns) override;
    int InsertWithBlobs(const std::string& table, const StorageColumns& columns) override;
    int Update(const std::string& table, const StorageColumns& assignments,
               const StorageColumns* conditions) override;
    int UpdateWithBlobs(const std::string& table, const StorageColumns& assignments,
                        const StorageColumns* conditions) override;
    int LastInsertId(std::int64_t& id) override;
    int Delete(const std::string& table, const StorageColumns* conditions) override;
    int DropTable(const std::string& table) override;

    // SQLite's quick check of the whole file: its pages, cells and records, not the contents of
    // indexes. Reads only. Locked: another process holds the file (after the busy timeout).
    enum class Integrity { Sound, Damaged, Locked, Failed };
    [[nodiscard]] Integrity CheckIntegrity();
    // Ends the open transaction without its changes; StorageOk also when none was open.
    int RollbackTransaction();

    // Applies at once when open, and to every later Open.
    void setBusyTimeoutForTesting(int milliseconds);
    // The busy timeout of objects made afterwards, in every thread; 0 restores the default.
    static void setDefaultBusyTimeoutForTesting(int milliseconds);

private:
    // Finalizes, prepares the text and binds the values (blob values only when bindBlobs); 0, 2
    // (a value could not be bound) or 3.
    int prepareBound(const StorageStatement& statement, bool bindBlobs);
    // The step result of a finished write: 0, 7 after a rollback of an open transaction, or 2.
    int finishWrite(int stepResult);

    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_statement = nullptr;
    int m_busyTimeoutMs;
};

} // namespace tdv
