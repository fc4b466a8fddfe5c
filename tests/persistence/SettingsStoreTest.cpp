/*
 * Checks SettingsStore on real SQLite files. Some files are written by the store itself, some
 * built from fixture scripts with the sqlite3 shell, and some damaged, truncated, locked,
 * write-protected or joined by a stray WAL journal. Helpers read the results straight from the
 * file through SQLite's API, write raw bytes in place, and hold SQLite locks from a second
 * connection. Storage steps can be made to fail one at a time through storageForTesting. A failed
 * load must never look like a first start or hand out part of the tasks. A failed write must leave
 * the file and the records in memory as they were.
 */
#include "persistence/SettingsStore.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/Files.h"
#include "tests/support/TempDir.h"
#include "tests/support/Unprivileged.h"

namespace tdv {
namespace {

namespace fs = std::filesystem;

// Builds a settings file from a fixture script with the sqlite3 shell, as another program
// would have written it.
void buildFixture(const std::string& script, const std::string& file) {
    // Runs the sqlite3 shell with the fixture script from TANDREVEL_FIXTURES as its input. A
    // non-zero exit fails the test and shows the command.
    const std::string command =
        "sqlite3 '" + file + "' < '" + std::string(TANDREVEL_FIXTURES) + "/" + script + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Runs one query on the file and returns its rows as "a|b|c" lines.
std::vector<std::string> query(const std::string& file, const std::string& sql) {
    // Opens read-only, so a query never creates or changes the file. Columns are joined with '|'
    // and SQL NULL is written as "NULL". For example, one label New at position 0 comes back as
    // "New|0".
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    std::vector<std::string> rows;
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
    // A failed prepare leaves statement null, and the loop returns no rows instead of stepping a
    // null statement.
    while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
        std::string row;
        for (int i = 0; i < sqlite3_column_count(statement); ++i) {
            const auto* text = sqlite3_column_text(statement, i);
            row +=
                (i ? "|" : "") + std::string(text ? reinterpret_cast<const char*>(text) : "NULL");
        }
        rows.push_back(row);
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
}

using test::contentOrEmpty;

// "r+b" needs an existing file and overwrites from its start without truncating it. The tests use
// it to put back content of the same length or to change bytes in place.
void writeBytes(const std::string& file, const std::string& bytes) {
    std::FILE* stream = std::fopen(file.c_str(), "r+b");
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), stream), bytes.size());
    std::fclose(stream);
}

// A settings file with two tasks (settings, exceptions, a schedule) and a label, written by the
// store.
void writeTwoTasks(const std::string& file, CredentialVault* vault) {
    // LoadAll runs before the adds, as on a normal start. The result is labels {Work} and tasks
    // Photos and Mail, each with 2 exceptions and one schedule entry on day 2, so 4 exception rows
    // in all.
    SettingsStore store(file, vault);
    std::vector<std::string> labels;
    ASSERT_TRUE(store.LoadAll(labels));
    ASSERT_TRUE(store.AddLabel("Work", 0));
    for (const char* name : {"Photos", "Mail"}) {
        STaskRecord task;
        task.name = name;
        task.leftPath = std::string("/data/") + name;
        task.exceptions = {{"*.tmp", false}, {"cache", false}};
        task.schedule.days[2].push_back(SDurInter{});
        ASSERT_TRUE(store.AddTask(task));
    }
}

// Holds SQLite's lock on a file from a connection of its own, as another process would.
class OtherConnection {
public:
    // The lock statement (BEGIN IMMEDIATE or BEGIN EXCLUSIVE) opens a transaction that holds its
    // lock until the destructor rolls it back.
    OtherConnection(const std::string& file, const char* lock) {
        EXPECT_EQ(sqlite3_open(file.c_str(), &m_db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(m_db, lock, nullptr, nullptr, nullptr), SQLITE_OK) << lock;
    }
    ~OtherConnection() {
        sqlite3_exec(m_db, "ROLLBACK;", nullptr, nullptr, nullptr);
        sqlite3_close(m_db);
    }
    OtherConnection(const OtherConnection&) = delete;
    OtherConnection& operator=(const OtherConnection&) = delete;

private:
    sqlite3* m_db = nullptr;
};

// Waits for another process's lock a moment only, so a locked file fails soon.
class ShortBusyTimeout {
public:
    // Passes 100 to the store's busy-timeout hook, so a locked file fails soon. The destructor
    // passes 0 when the guard ends.
    ShortBusyTimeout() { CStorageSQLite::setDefaultBusyTimeoutForTesting(100); }
    ~ShortBusyTimeout() { CStorageSQLite::setDefaultBusyTimeoutForTesting(0); }
    ShortBusyTimeout(const ShortBusyTimeout&) = delete;
    ShortBusyTimeout& operator=(const ShortBusyTimeout&) = delete;
};

// Each test gets a fresh temporary folder, with the settings file and a file vault side by side in
// the program's config folder.
class SettingsStoreTest : public ::testing::Test {
protected:
    // The initializer uses dir, which works because dir is declared before vault and so is built
    // first.
    SettingsStoreTest() : vault(openFileVault(dir / "config/Tandrevel/credentials")) {}

    std::string file() const { return dir / "config/Tandrevel/settings.dat"; }

    test::TempDir dir;
    std::unique_ptr<CredentialVault> vault;
};

TEST_F(SettingsStoreTest, FirstStartLeavesNoFileUntilSomethingIsAdded) {
    // LoadAll on a missing file succeeds with nothing loaded and must not create the file. Only
    // the first add writes it.
    SettingsStore store(file(), vault.get());
    std::vector<std::string> labels;
    ASSERT_TRUE(store.LoadAll(labels));
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_TRUE(labels.empty());

    STaskRecord task;
    task.name = "First";
    ASSERT_TRUE(store.AddTask(task));
    // Numbering starts at 1 in an empty file.
    EXPECT_EQ(task.number, 1);
    EXPECT_TRUE(fs::exists(file()));
    struct stat info {};
    ASSERT_EQ(::stat(file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir / "config/Tandrevel").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(SettingsStoreTest, EmptyFileIsReplacedByANewDatabase) {
    // A zero-byte file is taken as no database at all and gets a new one instead of being refused.
    dir.writeFile("config/Tandrevel/settings.dat", "");
    SettingsStore store(file(), vault.get());
    std::vector<std::string> labels;
    ASSERT_TRUE(store.LoadAll(labels));
    EXPECT_TRUE(store.tasks().empty());
    EXPECT_TRUE(store.AddLabel("New", 0));
    // The labels table keeps each label with the position given to AddLabel, here 0.
    EXPECT_EQ(query(file(), "SELECT k, aq FROM labels;"), (std::vector<std::string>{"New|0"}));
}

// Every field of every kind, read from a file written elsewhere, survives loading and saving.
TEST_F(SettingsStoreTest, AFileWrittenElsewhereLoadsCompletelyAndSavesBackWithoutLoss) {
    fs::create_directories(dir / "config/Tandrevel");
    // The fixture fills every kind of field, so any field the loader drops or misreads fails one
    // of the expectations below.
    buildFixture("settings-full.sql", file());
    std::vector<std::string> labels;
    {
        SettingsStore store(file(), vault.get());
        ASSERT_TRUE(store.LoadAll(labels));
        EXPECT_EQ(labels, (std::vector<std::string>{"Synchronize", "Back up", "\xC3\x84rger"}));
        const SOptions& options = store.options();
        EXPECT_TRUE(options.AutoStart);
        EXPECT_FALSE(options.TrayIcon);
        EXPECT_FALSE(options.ShowBalloon);
        EXPECT_TRUE(options.TwentyFourHour);
        EXPECT_EQ(options.Lang, 1031);
        EXPECT_EQ(options.Disp, 32822);
        EXPECT_EQ(store.history(SettingsStore::kHistorySyncLeft),
                  (std::vector<std::string>{"/home/me/Photos", "/srv/data"}));
        EXPECT_EQ(store.history(SettingsStore::kHistoryBackupSource),
                  (std::vector<std::string>{"/home/me/Docs|/home/me/Mail"}));

        ASSERT_EQ(store.tasks().size(), 5u);
        const STaskRecord& photos = *store.tasks()[0];
        EXPECT_EQ(photos.name, "Photos two-way");
        EXPECT_EQ(photos.Trigger, kTriggerRemovableDrive);
        EXPECT_TRUE(photos.CopyACL);
        EXPECT_FALSE(photos.EmptyFolders);
        EXPECT_EQ(photos.DeleteType, kDeleteToTrash);
        EXPECT_TRUE(photos.MoveToOld);
        EXPECT_TRUE(photos.CompareCRC);
        EXPECT_TRUE(photos.TolerateTimeDiff);
        EXPECT_EQ(photos.TimeTolerance, 3600);
        EXPECT_TRUE(photos.UseLog);
        EXPECT_EQ(photos.MaxLogSize, 250);
        EXPECT_EQ(photos.RealTimeDelay, 15);
        EXPECT_EQ(photos.LogPath, "/home/me/Tandrevel-Logs");
        EXPECT_EQ(photos.CmdBefore, "\"/opt/my tools/pre.sh\" -q");
        EXPECT_EQ(photos.lastRun, 1700000000);
        EXPECT_EQ(photos.exceptions, (std::vector<SException>{{"Thumbs.db", false},
                                                              {"\xC3\x9C"
                                                               "berschrift",
                                                               false},
                                                              {".*\\.tmp", true}}));
        const STaskRecord& mirror = *store.tasks()[1];
        EXPECT_EQ(mirror.kind, kTaskOneWay);
        EXPECT_EQ(mirror.rightKind, kLocationSftp);
        EXPECT_EQ(mirror.rightCredential1, "alice");
        EXPECT_EQ(mirror.rightCredential2, "s3cr3t'pw");
        EXPECT_EQ(mirror.RuleOnlyRight, kActionDeleteRight);
        // The days map has two keys, -1 and 1. Day 1 holds two entries, the second with interval
        // 60.
        ASSERT_EQ(mirror.schedule.days.size(), 2u);
        EXPECT_EQ(mirror.schedule.days.at(-1).size(), 1u);
        EXPECT_EQ(mirror.schedule.days.at(1).size(), 2u);
        EXPECT_EQ(mirror.schedule.days.at(1)[1].interval, 60);
        EXPECT_EQ(mirror.schedule.days.at(-1)[0].toMinute, 30);
        const STaskRecord& custom = *store.tasks()[2];
        EXPECT_EQ(custom.label, "\xC3\x84rger");
        EXPECT_EQ(custom.rightCredential2, "p\xC3\xA4ssword");
        EXPECT_EQ(custom.RuleOnlyLeft, kActionDeleteLeft);
        const STaskRecord& backup = *store.tasks()[3];
        EXPECT_EQ(backup.kind, kTaskBackup);
        EXPECT_TRUE(backup.Compress);
        EXPECT_TRUE(backup.NewFolders);
        EXPECT_EQ(backup.schedule.days.at(5)[0].interval, 86400);
        EXPECT_EQ(store.tasks()[4]->rightFolderId, "0AbCdEfGh");

        // Saving moves the plain credentials into the vault.
        for (auto& task : store.tasks()) {
            EXPECT_TRUE(store.UpdateTask(*task));
        }
        EXPECT_TRUE(store.SaveOptions());
        EXPECT_TRUE(store.SaveHistories());
    }
    for (const std::string& row : query(file(), "SELECT t1l, t2l, t1r, t2r FROM a;")) {
        EXPECT_EQ(row.find("alice"), std::string::npos) << row;
        EXPECT_EQ(row.find("s3cr3t"), std::string::npos) << row;
        EXPECT_EQ(row.find("token"), std::string::npos) << row;
    }
    // A credential column keeps only "vault:" followed by the vault key, which has the form
    // task-<number>-<column>.
    EXPECT_EQ(query(file(), "SELECT t1r FROM a WHERE j = 2;"),
              (std::vector<std::string>{"vault:task-2-t1r"}));
    // Options live in table e as 7 rows; saving them writes no extra rows.
    EXPECT_EQ(query(file(), "SELECT COUNT(*) FROM e;"), (std::vector<std::string>{"7"}));

    // A new store on the same file and vault must read the moved credentials back from the vault
    // and everything else unchanged.
    SettingsStore reloaded(file(), vault.get());
    std::vector<std::string> labelsAgain;
    ASSERT_TRUE(reloaded.LoadAll(labelsAgain));
    EXPECT_EQ(labelsAgain, labels);
    ASSERT_EQ(reloaded.tasks().size(), 5u);
    EXPECT_EQ(reloaded.tasks()[1]->rightCredential2, "s3cr3t'pw");
    EXPECT_EQ(reloaded.tasks()[4]->rightCredential1, "ya29.token");
    EXPECT_EQ(reloaded.tasks()[0]->exceptions.size(), 3u);
    EXPECT_EQ(reloaded.tasks()[1]->schedule.days.at(1).size(), 2u);
    EXPECT_EQ(reloaded.options().Disp, 32822);
}

TEST_F(SettingsStoreTest, SixColumnTaskTableIsUpgradedAndRenumberedWithoutForeignRows) {
    fs::create_directories(dir / "config/Tandrevel");
    // The fixture's task table has only six columns; loading upgrades it in place.
    buildFixture("settings-six-columns.sql", file());
    {
        SettingsStore store(file(), vault.get());
        std::vector<std::string> labels;
        ASSERT_TRUE(store.LoadAll(labels));
        ASSERT_EQ(store.tasks().size(), 2u);
        EXPECT_EQ(store.tasks()[0]->number, 1) << "numbered anew in list order";
        EXPECT_EQ(store.tasks()[1]->number, 2);
    }
    // After the first load the task table has all 15 columns.
    EXPECT_EQ(query(file(), "SELECT COUNT(*) FROM pragma_table_info('a');"),
              (std::vector<std::string>{"15"}));
    SettingsStore store(file(), vault.get());
    std::vector<std::string> labels;
    ASSERT_TRUE(store.LoadAll(labels));
    ASSERT_EQ(store.tasks().size(), 2u);
    const STaskRecord& sync = *store.tasks()[0];
    EXPECT_EQ(sync.name, "Old sync");
    // Its own settings, not those the old task 1 left behind.
    EXPECT_FALSE(sync.CopyACL);
    EXPECT_FALSE(sync.EmptyFolders);
    EXPECT_EQ(sync.Trigger, kTriggerScheduled);
    EXPECT_EQ(sync.DeleteType, kDeleteForGood);
    EXPECT_TRUE(sync.exceptions.empty());
    EXPECT_TRUE(sync.schedule.empty());
    const STaskRecord& backup = *store.tasks()[1];
    EXPECT_TRUE(backup.Compress);
    // A setting row the old file lacks keeps the default value when read.
    EXPECT_FALSE(backup.NewFolders) << "a missing row keeps the default";
    EXPECT_EQ(labels, (std::vector<std::string>{"Synchronize", "Back up"}));
}

TEST_F(SettingsStoreTest, MissingSettingRowsKeepDefaultsAndAreWrittenAtTheNextSave) {
    SettingsStore store(file(), vault.get());
    STaskRecord task;
    task.name = "t";
    task.MaxLogSize = 5;
    task.UseLog = true;
    ASSERT_TRUE(store.AddTask(task));
    // As if an older version had written the task without "EmptyFolders" and what follows it.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file().c_str(), &db), SQLITE_OK);
    // Drops one setting row of the task from table b, where each row is one named setting (k) with
    // its value (q).
    ASSERT_EQ(
        sqlite3_exec(db, "DELETE FROM b WHERE k = 'EmptyFolders';", nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(db);

    SettingsStore reloaded(file(), vault.get());
    std::vector<std::string> labels;
    ASSERT_TRUE(reloaded.LoadAll(labels));
    ASSERT_EQ(reloaded.tasks().size(), 1u);
    // The stored values were 5 and true, but the reload gives the defaults 100 and false. A gap in
    // the rows makes every later setting of the task keep its default.
    EXPECT_EQ(reloaded.tasks()[0]->MaxLogSize, 100) << "settings after the missing row";
    EXPECT_FALSE(reloaded.tasks()[0]->UseLog);
    reloaded.tasks()[0]->MaxLogSize = 7;
    // Saving writes the whole row set again: the missing EmptyFolders row comes back with its
    // default 1, next to the new MaxLogSize 7.
    EXPECT_TRUE(reloaded.UpdateTask(*reloaded.tasks()[0]));
    EXPECT_EQ(query(file(), "SELECT q FROM b WHERE k = 'EmptyFolders';"),
              (std::vector<std::string>{"1"}));
    EXPECT_EQ(query(file(), "SELECT q FROM b WHERE k = 'MaxLogSize';"),
              (std::vector<std::string>{"7"}));
}

// The deletion limits came after the other settings: files without them (older versions') load
// everything else and keep the defaults, and ours store them as rows of their own names.
TEST_F(SettingsStoreTest, DeletionLimitsAreStoredAndDefaultInFilesWithoutThem) {
    SettingsStore store(file(), vault.get());
    STaskRecord task;
    task.name = "t";
    task.CmdBefore = "before";
    task.AllowEmptySource = true;
    task.MaxDelete = 25;
    task.MaxDeletePercent = true;
    ASSERT_TRUE(store.AddTask(task));
    // Each limit is a row named after its field, with bools stored as 0 or 1.
    EXPECT_EQ(
        query(file(), "SELECT k || '=' || q FROM b WHERE k IN ('AllowEmptySource', "
                      "'MaxDelete', 'MaxDeletePercent') ORDER BY k;"),
        (std::vector<std::string>{"AllowEmptySource=1", "MaxDelete=25", "MaxDeletePercent=1"}));
    {
        SettingsStore reloaded(file(), vault.get());
        std::vector<std::string> labels;
        ASSERT_TRUE(reloaded.LoadAll(labels));
        ASSERT_EQ(reloaded.tasks().size(), 1u);
        const STaskRecord& loaded = *reloaded.tasks()[0];
        EXPECT_TRUE(loaded.AllowEmptySource);
        EXPECT_EQ(loaded.MaxDelete, 25);
        EXPECT_TRUE(loaded.MaxDeletePercent);
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "DELETE FROM b WHERE k IN ('AllowEmptySource', 'MaxDelete', "
                           "'MaxDeletePercent');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    SettingsStore older(file(), vault.get());
    std::vector<std::string> labels;
    ASSERT_TRUE(older.LoadAll(labels));
    ASSERT_EQ(older.tasks().size(), 1u);
    const STaskRecord& loaded = *older.tasks()[0];
    EXPECT_EQ(loaded.CmdBefore, "before") << "the settings before them still load";
    EXPECT_FALSE(loaded.AllowEmptySource);
    EXPECT_EQ(loaded.MaxDelete, -1);
    EXPECT_FALSE(loaded.MaxDeletePercent);
    // Reads the three limit rows as "name=value", sorted by name, so the expectations do not
    // depend on row order.
    const auto addedRows = [this] {
        return query(file(), "SELECT k || '=' || q FROM b WHERE k IN ('AllowEmptySource', "
                             "'MaxDelete', 'MaxDeletePercent') ORDER BY k;");
    };
    STaskRecord unchanged = loaded;
    // An unchanged task writes no limit rows to a file that lacks them.
    ASSERT_TRUE(older.UpdateTask(unchanged));
    EXPECT_TRUE(addedRows().empty())
        << "saving an unchanged task adds no rows to a file without them";
    unchanged.MaxDelete = 5;
    // Once a limit differs from its default, all three rows are written.
    ASSERT_TRUE(older.UpdateTask(unchanged));
    EXPECT_EQ(addedRows(), (std::vector<std::string>{"AllowEmptySource=0", "MaxDelete=5",
                                                     "MaxDeletePercent=0"}));
    unchanged.MaxDelete = -1;
    // Returning the limit to its default does not remove the rows. The file keeps them with the
    // current values.
    ASSERT_TRUE(older.UpdateTask(unchanged));
    EXPECT_EQ(addedRows(), (std::vector<std::string>{"AllowEmptySource=0", "MaxDelete=-1",
                                                     "MaxDeletePercent=0"}))
        << "a row once written follows the task";
}

TEST_F(SettingsStoreTest, DeletedTasksLeaveNoRowsAndTheirNumbersAreNotReused) {
    SettingsStore store(file(), vault.get());
    std::vector<std::string> labels;
    ASSERT_TRUE(store.LoadAll(labels));
    for (const char* name : {"one", "two"}) {
        auto task = std::make_unique<STaskRecord>();
        task->name = name;
        task->exceptions = {{"x", false}};
        task->schedule.days[-1].push_back(SDurInter{});
        task->rightCredential2 = "secret";
        ASSERT_TRUE(store.AddTask(*task));
        // The test puts the records into tasks() itself, so DeleteTask can reach them by position.
        store.tasks().push_back(std::move(task));
    }
    // Position 1 is task "two", number 2. Every table keyed by the task number (a by j, b, af and
    // c by p, d by r) must lose its rows.
    EXPECT_TRUE(store.DeleteTask(1));
    for (const char* sql :
         {"SELECT COUNT(*) FROM a WHERE j = 2;", "SELECT COUNT(*) FROM b WHERE p = 2;",
          "SELECT COUNT(*) FROM af WHERE p = 2;", "SELECT COUNT(*) FROM c WHERE p = 2;",
          "SELECT COUNT(*) FROM d WHERE r = 2;"}) {
        EXPECT_EQ(query(file(), sql), (std::vector<std::string>{"0"})) << sql;
    }
    EXPECT_EQ(vault->load("task-2-t2r"), std::nullopt) << "its credentials go too";
    STaskRecord three;
    three.name = "three";
    ASSERT_TRUE(store.AddTask(three));
    // Number 2 was deleted but is not handed out again; the next task gets 3.
    EXPECT_EQ(three.number, 3);
}

TEST_F(SettingsStoreTest, OptionsPatternsAndLabelsAsStored) {
    SettingsStore store(file(), vault.get());
    std::vector<std::string> labels;
    ASSERT_TRUE(store.LoadAll(labels));
    STaskRecord task;
    task.name = "patterns";
    // A 3000-byte pattern and a 4-byte UTF-8 character, to check the length limit and multibyte
    // text.
    task.exceptions = {{std::string(3000, 'p'), false}, {"\xF0\x9F\x98\x80 smile", true}};
    ASSERT_TRUE(store.AddTask(task));
    store.options().Disp = 32825;
    EXPECT_TRUE(store.SaveOptions());
    // A second SaveOptions must replace the rows, not add more, so e still has 7.
    EXPECT_TRUE(store.SaveOptions());
    EXPECT_EQ(query(file(), "SELECT COUNT(*) FROM e;"), (std::vector<std::string>{"7"}));
    // SaveAll stores the labels with their list positions, 0 and 1.
    ASSERT_TRUE(store.SaveAll({"Back up", "Synchronize"}));
    EXPECT_EQ(query(file(), "SELECT k, aq FROM labels;"),
              (std::vector<std::string>{"Back up|0", "Synchronize|1"}));

    SettingsStore reloaded(file(), vault.get());
    ASSERT_TRUE(reloaded.LoadAll(labels));
    ASSERT_FALSE(reloaded.tasks().empty());
    const auto& exceptions = reloaded.tasks()[0]->exceptions;
    ASSERT_EQ(exceptions.size(), 2u);
    // Patterns are kept to 2047 bytes, so the 3000 p's come back as 2047.
    EXPECT_EQ(exceptions[0].pattern, std::string(2047, 'p'));
    EXPECT_EQ(exceptions[1].pattern, "\xF0\x9F\x98\x80 smile");
    EXPECT_EQ(reloaded.options().Disp, 32825);
}

TEST_F(SettingsStoreTest, BadFilesAreRefusedAndKeptAsTheyWere) {
    fs::create_directories(dir / "config/Tandrevel");
    std::string noise;
    // 7919 is odd, so the low byte of i * 7919 goes through all 256 values in each run of 256. The
    // 8192 bytes are not a SQLite file.
    for (int i = 0; i < 8192; ++i) {
        noise += static_cast<char>((i * 7919) & 0xFF);
    }
    dir.writeFile("config/Tandrevel/settings.dat", noise);
    {
        SettingsStore store(file(), vault.get());
        std::vector<std::string> labels;
        const SettingsResult loaded = store.LoadAll(labels);
        EXPECT_FALSE(loaded);
        EXPECT_NE(loaded.error(), 0);
    }
    std::string after;
    {
        std::FILE* stream = std::fopen(file().c_str(), "rb");
        ASSERT_NE(stream, nullptr);
        // The buffer is larger than the noise, so a file that had grown would not compare equal.
        char buffer[9000];
        after.assign(buffer, std::fread(buffer, 1, sizeof buffer, stream));
        std::fclose(stream);
    }
    EXPECT_EQ(after, noise) << "a file that is not ours is left alone";

    // A database cut short.
    buildFixture("settings-full.sql", dir / "whole.dat");
    // Cuts the database to half its size, so pages that the header and schema still point to are
    // missing.
    fs::resize_file(dir / "whole.dat", fs::file_size(dir / "whole.dat") / 2);
    SettingsStore truncated(dir / "whole.dat", vault.get());
    std::vector<std::string> labels;
    // Either refused or partly loaded, but never a crash.
    (void)truncated.LoadAll(labels);
}

// SQLite replays any "-wal" beside a database, whichever database wrote it. One found beside the
// settings file (which never keeps one) is set aside unread, and the person is told: the tasks
// load as the file holds them, and the file is not changed.
TEST_F(SettingsStoreTest, AStrayWalJournalIsSetAsideUnread) {
    struct Case {
        const char* what;
        const char* foreignSql; // run in WAL mode on the other database, a copy of the file
    };
    const Case cases[] = {
        {"another settings file's journal, its tasks deleted", "DELETE FROM a;"},
        {"an unrelated database's journal",
         "DROP TABLE a; DROP TABLE b; CREATE TABLE notes(t);"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
         "INSERT INTO notes SELECT hex(randomblob(64)) FROM n;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir / "config");
        writeTwoTasks(file(), vault.get());
        const std::string other = dir / "other.dat";
        fs::remove(other);
        // The journal is made on a copy of the settings file, so it matches the file's pages yet
        // holds changes to a different database.
        fs::copy_file(file(), other);
        std::string journal;
        {
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open(other.c_str(), &db), SQLITE_OK);
            // wal_autocheckpoint=0 keeps the changes in the -wal file instead of copying them into
            // other.dat.
            const std::string sql =
                std::string("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;") + c.foreignSql;
            EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
                << sqlite3_errmsg(db);
            // The journal is read before the close, because closing the last connection
            // checkpoints it and deletes the -wal file.
            journal = contentOrEmpty(other + "-wal");
            sqlite3_close(db);
        }
        ASSERT_FALSE(journal.empty());
        dir.writeFile("config/Tandrevel/settings.dat-wal", journal);
        const std::string before = contentOrEmpty(file());

        SettingsStore store(file(), vault.get());
        std::vector<std::string> labels;
        ASSERT_TRUE(store.LoadAll(labels));
        ASSERT_EQ(store.tasks().size(), 2u);
        EXPECT_EQ(store.tasks()[0]->name, "Photos");
        EXPECT_EQ(labels, (std::vector<std::string>{"Work"}));
        // Exactly one notice, naming the file the journal was moved to, and a second call finds
        // the list empty.
        const std::vector<std::string> notices = store.takeNotices();
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_NE(notices[0].find("settings.dat-wal.stray"), std::string::npos) << notices[0];
        EXPECT_TRUE(store.takeNotices().empty()) << "told once";
        EXPECT_FALSE(fs::exists(file() + "-wal"));
        EXPECT_TRUE(contentOrEmpty(file() + "-wal.stray") == journal);
        EXPECT_TRUE(contentOrEmpty(file()) == before) << "opening changed the file";
    }
}

// Bytes flipped inside table pages (not the file header): the store refuses the file at open and
// neither reads tasks from it nor writes to it, so the damage neither spreads nor is erased.
TEST_F(SettingsStoreTest, DamagedFileIsRefusedAndNeverWritten) {
    struct Damage {
        const char* name;
        const char* table;
        std::size_t offset; // within the table's root page
        std::string bytes;
    };
    const Damage damages[] = {
        {"task table page type", "a", 0, "\x2A"},
        {"setting table cell count", "b", 3, "\xFF\x7F"},
        {"exception table cell pointer", "d", 8, "\xFF\xF0"},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.name);
        const std::string path = dir / (std::string(damage.table) + ".dat");
        writeTwoTasks(path, vault.get());
        // The page size and the table's root page come from the intact file, so the damage hits
        // the same byte whatever page size SQLite picked.
        const auto pageSize = std::stoul(query(path, "PRAGMA page_size;").at(0));
        const auto rootPage =
            std::stoul(query(path, "SELECT rootpage FROM sqlite_master WHERE name = '" +
                                       std::string(damage.table) + "';")
                           .at(0));
        std::string bytes = contentOrEmpty(path);
        // Page 1 starts with the 100-byte file header, so an offset in it would not land on the
        // page's own header. A root page above 1 keeps the damage inside table pages.
        ASSERT_GT(rootPage, 1u);
        // Pages are numbered from 1, so the page starts at (rootPage - 1) * pageSize. With
        // 4096-byte pages and root page 3 that is byte 8192, plus the case's offset.
        bytes.replace((rootPage - 1) * pageSize + damage.offset, damage.bytes.size(), damage.bytes);
        writeBytes(path, bytes);

        SettingsStore store(path, vault.get());
        std::vector<std::string> labels;
        const SettingsResult loaded = store.LoadAll(labels);
        EXPECT_FALSE(loaded);
        EXPECT_NE(loaded.text().find("damaged"), std::string::npos) << loaded.text();
        EXPECT_TRUE(store.tasks().empty());
        STaskRecord task;
        task.name = "New";
        EXPECT_FALSE(store.AddTask(task));
        EXPECT_FALSE(store.AddLabel("New", 1));
        // Opening again after the refusal must also fail, so a later call cannot write to the
        // file.
        EXPECT_FALSE(store.OpenDatabase());
        EXPECT_TRUE(contentOrEmpty(path) == bytes) << "the damaged file was written to";
    }
}

// Another process holding the file: a load under its exclusive lock, and every write under its
// write lock, fail as "locked" after the busy timeout; nothing is saved and the records in memory
// stay as they were.
TEST_F(SettingsStoreTest, LockedFileIsReportedAsLockedAndNothingIsSaved) {
    // The guard is built first and so outlives every store and connection of the test.
    const ShortBusyTimeout shortWait;
    writeTwoTasks(file(), vault.get());
    const std::string before = contentOrEmpty(file());
    {
        // An exclusive lock blocks even reading, so the load itself has to wait and fail as busy.
        const OtherConnection other(file(), "BEGIN EXCLUSIVE;");
        SettingsStore store(file(), vault.get());
        std::vector<std::string> labels;
        const SettingsResult loaded = store.LoadAll(labels);
        EXPECT_FALSE(loaded);
        EXPECT_EQ(loaded.error(), EBUSY);
        EXPECT_EQ(loaded.text(), kSettingsLockedText);
    }

    SettingsStore store(file(), vault.get());
    std::vector<std::string> labels;
    ASSERT_TRUE(store.LoadAll(labels));
    ASSERT_EQ(store.tasks().size(), 2u);
    // Gives SaveHistories something to write, so its call reaches the file.
    store.history(SettingsStore::kHistorySyncLeft) = {"/data/Photos"};
    const std::pair<const char*, std::function<SettingsResult()>> writes[] = {
        {"AddTask",
         [&] {
             STaskRecord task;
             task.name = "New";
             return store.AddTask(task);
         }},
        {"UpdateTask",
         [&] {
             STaskRecord& task = *store.tasks()[0];
             task.name = "Renamed";
             task.exceptions.clear();
             return store.UpdateTask(task);
         }},
        {"DeleteTask",
         [&] {
             return store.DeleteTask(1);
         }},
        {"AddLabel",
         [&] {
             return store.AddLabel("Home", 1);
         }},
        {"DeleteLabel",
         [&] {
             return store.DeleteLabel("Work");
         }},
        {"UpdateTaskRow",
         [&] {
             STaskRecord& task = *store.tasks()[0];
             task.lastRun = 1700000000;
             return store.UpdateTaskRow(task);
         }},
        {"UpdateLastRun",
         [&] {
             return store.UpdateLastRun(store.tasks()[1]->number, 1700000000);
         }},
        {"SaveOptions",
         [&] {
             store.options().Disp = 32826;
             return store.SaveOptions();
         }},
        {"SaveHistories",
         [&] {
             return store.SaveHistories();
         }},
        {"SaveAll",
         [&] {
             return store.SaveAll({"Work", "Home"});
         }},
    };
    // The numbers before any failed write; no failure may change them.
    const std::int64_t numbers[] = {store.tasks()[0]->number, store.tasks()[1]->number};
    // BEGIN IMMEDIATE lets others read but not write; BEGIN EXCLUSIVE blocks both. Every write
    // must fail as busy under each.
    for (const char* lock : {"BEGIN IMMEDIATE;", "BEGIN EXCLUSIVE;"}) {
        for (const auto& [name, write] : writes) {
            SCOPED_TRACE(std::string(name) + " under " + lock);
            // The lock lives only for this write's scope, so each write meets a fresh lock.
            const OtherConnection other(file(), lock);
            const SettingsResult written = write();
            EXPECT_FALSE(written);
            EXPECT_EQ(written.error(), EBUSY);
            EXPECT_EQ(written.text(), kSettingsLockedText);
        }
    }
    EXPECT_EQ(store.tasks().size(), 2u) << "a task whose rows stayed was taken from the list";
    EXPECT_EQ(store.tasks()[0]->number, numbers[0]) << "a failed save renumbered the task";
    EXPECT_EQ(store.tasks()[1]->number, numbers[1]) << "a failed save renumbered the task";
    EXPECT_TRUE(contentOrEmpty(file()) == before);
    EXPECT_EQ(query(file(), "SELECT k FROM a ORDER BY j;"),
              (std::vector<std::string>{"Photos", "Mail"}));
    // The 4 exception rows are still there, although UpdateTask had cleared the first task's list
    // before its failed save.
    EXPECT_EQ(query(file(), "SELECT COUNT(*) FROM d;"), (std::vector<std::string>{"4"}));

    // Once the lock is gone the same store saves again.
    STaskRecord& task = *store.tasks()[0];
    task.name = "Renamed";
    // No other connection is left at this point, so the same store object must now succeed.
    EXPECT_TRUE(store.UpdateTask(task));
    EXPECT_EQ(query(file(), "SELECT k FROM a ORDER BY j;"),
              (std::vector<std::string>{"Renamed", "Mail"}));
}

// Each step of a load or a write failing in turn, as busy (another process took the file at that
// moment) and as a refused write: the operation reports that failure with its reason, a write
// leaves the file and the records as they were, and a load never passes for a first start or a
// damaged file, nor hands out part of the tasks.
TEST_F(SettingsStoreTest, EveryFailingStepIsReportedAndChangesNothing) {
    writeTwoTasks(file(), vault.get());
    const std::string original = contentOrEmpty(file());
    const std::pair<const char*, std::function<SettingsResult(SettingsStore&)>> writes[] = {
        {"AddTask",
         [](SettingsStore& store) {
             STaskRecord task;
             task.name = "New";
             task.exceptions = {{"*.bak", false}};
             task.schedule.days[1].push_back(SDurInter{});
             const SettingsResult added = store.AddTask(task);
             // The task gets a number only when the add has succeeded.
             EXPECT_EQ(task.number == 0, !added) << "a failed add numbered the task";
             return added;
         }},
        {"UpdateTask",
         [](SettingsStore& store) {
             STaskRecord& task = *store.tasks()[0];
             task.name = "Renamed";
             task.exceptions.push_back({"new", true});
             return store.UpdateTask(task);
         }},
        {"UpdateTaskRow",
         [](SettingsStore& store) {
             STaskRecord& task = *store.tasks()[1];
             task.Trigger = kTriggerScheduled;
             return store.UpdateTaskRow(task);
         }},
        {"UpdateLastRun",
         [](SettingsStore& store) {
             return store.UpdateLastRun(store.tasks()[0]->number, 99);
         }},
        {"DeleteTask",
         [](SettingsStore& store) {
             return store.DeleteTask(0);
         }},
        {"SaveOptions",
         [](SettingsStore& store) {
             store.options().TrayIcon = false;
             return store.SaveOptions();
         }},
        {"AddLabel",
         [](SettingsStore& store) {
             return store.AddLabel("Home", 1);
         }},
        {"DeleteLabel",
         [](SettingsStore& store) {
             return store.DeleteLabel("Work");
         }},
        {"SaveHistories",
         [](SettingsStore& store) {
             store.history(SettingsStore::kHistoryBackupSource) = {"/a", "/b"};
             return store.SaveHistories();
         }},
        {"SaveAll",
         [](SettingsStore& store) {
             return store.SaveAll({"Work", "Home"});
         }},
    };
    for (const StorageResult failure : {StorageBusy, StorageFailed}) {
        // A busy step must be reported as EBUSY and a refused step as EIO.
        const int expected = failure == StorageBusy ? EBUSY : EIO;
        SCOPED_TRACE(failure == StorageBusy ? "busy" : "failed");
        // Fails step 1, 2, 3, … in turn until step lies beyond the operation's last step. Then no
        // failure happens, the load must succeed, and the loop ends. A load of five steps, for
        // example, is failed at steps 1 to 5 and succeeds on the sixth pass.
        for (int step = 1;; ++step) {
            SCOPED_TRACE("LoadAll, step " + std::to_string(step));
            // Puts the original bytes back before each pass, so every pass starts from the same
            // file.
            writeBytes(file(), original);
            SettingsStore store(file(), vault.get());
            // The failure is set before LoadAll, so only the load's own steps are counted.
            store.storageForTesting().failStepForTesting(step, failure);
            std::vector<std::string> labels;
            const SettingsResult loaded = store.LoadAll(labels);
            if (!store.storageForTesting().stepFailedForTesting()) {
                EXPECT_TRUE(loaded) << loaded.text();
                EXPECT_EQ(store.tasks().size(), 2u);
                break;
            }
            // A failed step must be reported; the load must never pass as a first start or a sound
            // file.
            ASSERT_FALSE(loaded) << "the failure passed for a sound file or a first start";
            EXPECT_EQ(loaded.error(), expected) << loaded.text();
            EXPECT_TRUE(store.tasks().empty());
            EXPECT_TRUE(labels.empty());
        }
        for (const auto& [name, write] : writes) {
            for (int step = 1;; ++step) {
                SCOPED_TRACE(std::string(name) + ", step " + std::to_string(step));
                writeBytes(file(), original);
                SettingsStore store(file(), vault.get());
                std::vector<std::string> labels;
                // The load runs before the failure is set, so the counted steps are only those of
                // the write.
                ASSERT_TRUE(store.LoadAll(labels));
                const std::int64_t numbers[] = {store.tasks()[0]->number, store.tasks()[1]->number};
                store.storageForTesting().failStepForTesting(step, failure);
                const SettingsResult written = write(store);
                if (!store.storageForTesting().stepFailedForTesting()) {
                    EXPECT_TRUE(written) << written.text();
                    // Each write in the list changes something, so a pass that succeeds must leave
                    // the file different.
                    EXPECT_FALSE(contentOrEmpty(file()) == original) << "nothing was written";
                    break;
                }
                ASSERT_FALSE(written) << "a failed write reported success";
                EXPECT_EQ(written.error(), expected) << written.text();
                EXPECT_TRUE(contentOrEmpty(file()) == original)
                    << "a failed write changed the file";
                // After a failed write the list still holds both tasks under their old numbers.
                ASSERT_EQ(store.tasks().size(), 2u);
                EXPECT_EQ(store.tasks()[0]->number, numbers[0]);
                EXPECT_EQ(store.tasks()[1]->number, numbers[1]);
            }
        }
    }
}

// Root writes through permission bits; the write-protected case runs as an unprivileged child.
TEST_F(SettingsStoreTest, WriteProtectedFileIsRefused) {
    SettingsStore store(file(), vault.get());
    STaskRecord task;
    task.name = "t";
    ASSERT_TRUE(store.AddTask(task));
    // Mode 0444 leaves the file readable but not writable.
    ASSERT_EQ(::chmod(file().c_str(), 0444), 0);
    const auto check = [&] {
        SettingsStore protectedStore(file(), vault.get());
        std::vector<std::string> labels;
        const SettingsResult loaded = protectedStore.LoadAll(labels);
        // The store must refuse the file at load with EACCES instead of opening it read-only.
        return !loaded && loaded.error() == EACCES;
    };
    // The lambda gives an empty string only when the file was refused, and the expectation demands
    // that empty string from runUnprivileged.
    EXPECT_EQ(test::runUnprivileged([&] { return check() ? std::string() : "not refused"; }), "");
}

} // namespace
} // namespace tdv
