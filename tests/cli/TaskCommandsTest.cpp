// The stored tasks through the CLI: adding, showing, changing, running and deleting them.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sqlite3.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cli/Commands.h"
#include "persistence/CredentialVault.h"
#include "persistence/StorageSQLite.h"
#include "tests/support/CliRunner.h"
#include "tests/support/Files.h"
#include "tests/support/TempDir.h"

namespace tdv::cli {
namespace {

using Result = test::CliResult;

namespace fs = std::filesystem;

using test::contentOrEmpty;

// Holds SQLite's lock on the settings file from a connection of its own, as another process
// would, and waits for such locks a moment only.
class OtherConnection {
public:
    // Sets the store's default busy wait to 100 first, so commands run while this lock is held
    // give up quickly. It then opens its own connection and runs the locking statement on it.
    OtherConnection(const std::string& file, const char* lock) {
        CStorageSQLite::setDefaultBusyTimeoutForTesting(100);
        EXPECT_EQ(sqlite3_open(file.c_str(), &m_db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(m_db, lock, nullptr, nullptr, nullptr), SQLITE_OK) << lock;
    }
    // Rolls back the held transaction and closes before putting the default wait back to 0.
    // Commands run afterwards then meet neither the lock nor the short wait.
    ~OtherConnection() {
        sqlite3_exec(m_db, "ROLLBACK;", nullptr, nullptr, nullptr);
        sqlite3_close(m_db);
        CStorageSQLite::setDefaultBusyTimeoutForTesting(0);
    }
    // The class owns one raw connection handle, so copies are forbidden; two owners would each
    // close it.
    OtherConnection(const OtherConnection&) = delete;
    OtherConnection& operator=(const OtherConnection&) = delete;

private:
    sqlite3* m_db = nullptr;
};

// Every command gets a settings file in the temporary folder, and the config and home folders are
// moved there too. dir is declared first so it exists when configHome and home are built from it.
class TaskCommands : public ::testing::Test {
protected:
    // "--settings" goes before the subcommand, as an option of the whole command line.
    Result cli(std::vector<std::string> args) {
        args.insert(args.begin(), {"--settings", settings()});
        return test::runCli(args);
    }

    std::string settings() const { return dir / "settings.dat"; }

    test::TempDir dir;
    test::ScopedEnv configHome{"XDG_CONFIG_HOME", dir / "config"};
    test::ScopedEnv home{"HOME", dir / "home"};
};

// Adding prints the new task's number. A task added with no label shows up under "Synchronize",
// which is then the only label listed.
TEST_F(TaskCommands, AddListShowSetDelete) {
    fs::create_directories(dir / "l");
    fs::create_directories(dir / "r");
    const Result added =
        cli({"task", "add", "--name", "Photos", "--kind", "one-way", "--left", dir / "l", "--right",
             dir / "r", "--delete", "trash", "--exclude", "cache", "--trigger", "scheduled"});
    ASSERT_EQ(added.status, kExitOk) << added.err;
    EXPECT_EQ(added.out, "1\n");

    const Result listed = cli({"task", "list"});
    EXPECT_EQ(listed.status, kExitOk);
    EXPECT_NE(listed.out.find("Photos"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("one-way"), std::string::npos);

    const Result shown = cli({"task", "show", "Photos"});
    EXPECT_EQ(shown.status, kExitOk);
    // Field values start in a fixed column after the padded field name, so the searches include
    // the padding.
    EXPECT_NE(shown.out.find("Delete:        trash"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("Exclude:       cache"), std::string::npos);
    EXPECT_NE(shown.out.find("Trigger:       scheduled"), std::string::npos);
    EXPECT_NE(shown.out.find("Label:         Synchronize"), std::string::npos);

    // Tasks can be addressed by number as well as by name. Only the given fields change.
    EXPECT_EQ(cli({"task", "set", "1", "--name", "Fotos", "--rules", "1,0,3,2"}).status, kExitOk);
    const Result changed = cli({"task", "show", "1"});
    EXPECT_NE(changed.out.find("Name:          Fotos"), std::string::npos) << changed.out;
    EXPECT_NE(changed.out.find("Rules:         1,0,3,2"), std::string::npos);
    EXPECT_NE(changed.out.find("Exclude:       cache"), std::string::npos)
        << "untouched fields stay";

    const Result labels = cli({"label", "list"});
    EXPECT_EQ(labels.out, "Synchronize\n");

    EXPECT_EQ(cli({"task", "delete", "Fotos"}).status, kExitOk);
    EXPECT_EQ(cli({"task", "list"}).out.find("Fotos"), std::string::npos);
    // Showing a deleted task is a usage error naming the missing task.
    const Result missing = cli({"task", "show", "Fotos"});
    EXPECT_EQ(missing.status, kExitUsage);
    EXPECT_NE(missing.err.find("no task 'Fotos'"), std::string::npos);
}

// The log file is named after the task and placed in the task's log folder. After a run, "Last
// run" no longer reads N/A.
TEST_F(TaskCommands, RunStoresTheLastRunAndWritesTheLog) {
    dir.writeFile("l/a.txt", "a");
    fs::create_directories(dir / "r");
    ASSERT_EQ(cli({"task", "add", "--name", "Docs", "--kind", "two-way", "--left", dir / "l",
                   "--right", dir / "r", "--log-folder", dir / "logs"})
                  .status,
              kExitOk);
    const Result ran = cli({"task", "run", "Docs"});
    EXPECT_EQ(ran.status, kExitOk) << ran.out << ran.err;
    EXPECT_TRUE(fs::exists(dir / "r/a.txt"));
    EXPECT_TRUE(fs::exists(dir / "logs/Docs.log"));
    const Result shown = cli({"task", "show", "Docs"});
    EXPECT_EQ(shown.out.find("Last run:      N/A"), std::string::npos) << shown.out;

    // A refused start (a folder gone) says why and changes nothing.
    fs::remove_all(dir / "r");
    // The right folder was removed, so starting the task is refused with the reason from the file
    // system, as a usage error.
    const Result refused = cli({"task", "run", "1"});
    EXPECT_EQ(refused.status, kExitUsage);
    EXPECT_NE(refused.err.find("No such file or directory"), std::string::npos) << refused.err;
}

// A folder that is not there yet is added with a warning (a drive may be unplugged now); a name
// in use is refused, since names are how tasks are addressed.
TEST_F(TaskCommands, AddWarnsOfMissingFoldersAndRefusesANameInUse) {
    fs::create_directories(dir / "l");
    fs::create_directories(dir / "r");
    const struct {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::vector<std::string> warnings; // on standard error; none when empty
    } cases[] = {
        {"both folders there",
         {"add", "--name", "Docs", "--left", dir / "l", "--right", dir / "r"},
         kExitOk,
         {}},
        {"a missing right folder",
         {"add", "--name", "Later", "--left", dir / "l", "--right", dir / "usb/r"},
         kExitOk,
         {"warning: the right folder '" + (dir / "usb/r") + "' does not exist yet"}},
        {"a backup with one source missing",
         {"add", "--name", "Safe", "--kind", "backup", "--left", dir / "l" + "|" + dir / "gone",
          "--right", dir / "r"},
         kExitOk,
         {"warning: the left folder '" + (dir / "gone") + "' does not exist yet"}},
        {"a server side is not looked at",
         {"add", "--name", "Remote", "--left", "sftp://example.invalid/x", "--right", dir / "r"},
         kExitOk,
         {}},
        {"a name in use",
         {"add", "--name", "Docs", "--left", dir / "l", "--right", dir / "r"},
         kExitUsage,
         {"task 1 is named 'Docs' already"}},
        {"a name in use, even with missing folders",
         {"add", "--name", "Later", "--left", dir / "x", "--right", dir / "y"},
         kExitUsage,
         {"task 2 is named 'Later' already"}},
        {"another case is another name",
         {"add", "--name", "docs", "--left", dir / "l", "--right", dir / "r"},
         kExitOk,
         {}},
        {"a rename onto a name in use",
         {"set", "docs", "--name", "Safe"},
         kExitUsage,
         {"task 3 is named 'Safe' already"}},
        {"a rename to itself", {"set", "Docs", "--name", "Docs", "--crc"}, kExitOk, {}},
    };
    // The cases share one settings file and run in order. Later cases rely on earlier ones: Docs
    // is task 1, Later 2, Safe 3, Remote 4 and docs 5, so the messages name those numbers.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"task"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // The file's bytes before the command (empty while it does not exist yet) are kept so that
        // a refused command can be checked for saving nothing.
        const std::string before = contentOrEmpty(settings());
        const Result result = cli(args);
        EXPECT_EQ(result.status, c.status) << result.err;
        if (c.warnings.empty()) {
            EXPECT_EQ(result.err, "");
        }
        for (const std::string& warning : c.warnings) {
            EXPECT_NE(result.err.find(warning), std::string::npos) << result.err;
        }
        if (c.status != kExitOk) {
            EXPECT_EQ(result.out, "");
            EXPECT_TRUE(contentOrEmpty(settings()) == before) << "a refused command saved";
        }
    }
    const Result listed = cli({"task", "list"});
    // Each name is matched with its trailing space, so "Docs " and "docs " are told apart by the
    // case-sensitive search.
    for (const char* name : {"Docs ", "Later ", "Safe ", "Remote ", "docs "}) {
        EXPECT_NE(listed.out.find(name), std::string::npos) << name << listed.out;
    }
    // The first and last match of "Docs " being at the same offset means only one task carries
    // that name.
    EXPECT_EQ(listed.out.find("Docs "), listed.out.rfind("Docs ")) << listed.out;
    EXPECT_FALSE(fs::exists(dir / "usb")) << "a warning made a folder";
}

// Adding a label that exists is a usage error. The list keeps the order the labels were added in.
TEST_F(TaskCommands, LabelsAddAndDelete) {
    EXPECT_EQ(cli({"label", "add", "Work"}).status, kExitOk);
    EXPECT_EQ(cli({"label", "add", "Home"}).status, kExitOk);
    EXPECT_EQ(cli({"label", "add", "Home"}).status, kExitUsage);
    EXPECT_EQ(cli({"label", "list"}).out, "Work\nHome\n");
    EXPECT_EQ(cli({"label", "delete", "Work"}).status, kExitOk);
    EXPECT_EQ(cli({"label", "list"}).out, "Home\n");
}

// A file of 4096 repeated bytes is not a database at all, which must give a usage error with both
// the opening error and its reason.
TEST_F(TaskCommands, UnusableSettingsFileIsAClearError) {
    dir.writeFile("settings.dat", std::string(4096, '\x5A'));
    const Result result = cli({"task", "list"});
    EXPECT_EQ(result.status, kExitUsage);
    EXPECT_NE(result.err.find("Error opening settings file"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("not a settings database"), std::string::npos) << result.err;
}

// Bytes flipped in the task table's page: every command refuses the file with the reason, and
// the file keeps its bytes.
TEST_F(TaskCommands, ADamagedSettingsFileIsRefusedAndLeftAsItIs) {
    ASSERT_EQ(
        cli({"task", "add", "--name", "Docs", "--left", dir / "l", "--right", dir / "r"}).status,
        kExitOk);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(settings().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    // Asks for table a's root page number and the file's page size in one row.
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT rootpage, (SELECT page_size FROM pragma_page_size) "
                                 "FROM sqlite_master WHERE name = 'a';",
                                 -1, &statement, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    // Pages are numbered from 1, so the root page starts at (rootpage − 1) × page_size. For
    // example, root page 2 with 4096-byte pages starts at byte 4096.
    const auto offset =
        (sqlite3_column_int64(statement, 0) - 1) * sqlite3_column_int64(statement, 1);
    sqlite3_finalize(statement);
    sqlite3_close(db);
    std::string bytes = contentOrEmpty(settings());
    bytes[static_cast<std::size_t>(offset)] = '\x2A'; // no page type
    dir.writeFile("settings.dat", bytes);

    // Both a read and several writes must fail, saying "damaged" and naming the settings file.
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"task", "list"},
          {"task", "add", "--name", "New", "--left", dir / "l", "--right", dir / "r"},
          {"task", "delete", "1"},
          {"label", "add", "Home"}}) {
        const Result result = cli(command);
        EXPECT_NE(result.status, kExitOk) << command[1];
        EXPECT_NE(result.err.find("damaged"), std::string::npos) << result.err;
        EXPECT_NE(result.err.find(settings()), std::string::npos) << result.err;
    }
    // No command may write the damaged file back, not even one that only reads.
    EXPECT_TRUE(contentOrEmpty(settings()) == bytes) << "the damaged file was written to";
}

// Another process holding the settings file: every command that writes fails after the wait
// with a non-zero status and the reason, and nothing is saved; a listing under an exclusive lock
// says the file is locked, not damaged.
TEST_F(TaskCommands, ALockedSettingsFileFailsTheCommandAndSavesNothing) {
    ASSERT_EQ(
        cli({"task", "add", "--name", "Docs", "--left", dir / "l", "--right", dir / "r"}).status,
        kExitOk);
    ASSERT_EQ(cli({"label", "add", "Work"}).status, kExitOk);
    const std::string before = contentOrEmpty(settings());
    // Covers each kind of write: renaming, labelling, deleting, adding, adding with a label, and
    // both label commands.
    const std::vector<std::string> writes[] = {
        {"task", "set", "Docs", "--name", "Papers"},
        {"task", "set", "Docs", "--label", "Home"},
        {"task", "delete", "Docs"},
        {"task", "add", "--name", "New", "--left", dir / "l", "--right", dir / "r"},
        {"task", "add", "--name", "New", "--label", "Work", "--left", dir / "l", "--right",
         dir / "r"},
        {"label", "add", "Home"},
        {"label", "delete", "Work"},
    };
    // BEGIN IMMEDIATE keeps other connections from writing, and BEGIN EXCLUSIVE keeps them from
    // reading as well. Each command meets its own lock, released when the loop body ends.
    for (const char* lock : {"BEGIN IMMEDIATE;", "BEGIN EXCLUSIVE;"}) {
        for (const auto& command : writes) {
            const OtherConnection other(settings(), lock);
            const Result result = cli(command);
            EXPECT_NE(result.status, kExitOk) << lock << " " << command[1] << " " << command[2];
            EXPECT_NE(result.err.find("the settings file is locked by another process"),
                      std::string::npos)
                << result.err;
            // A failed add must not print a task number as if it had been stored.
            EXPECT_EQ(result.out, "") << "a failed add printed a task number";
        }
    }
    {
        // Only an exclusive lock blocks reading. The listing must call the file locked and must
        // not call it damaged.
        const OtherConnection other(settings(), "BEGIN EXCLUSIVE;");
        const Result listed = cli({"task", "list"});
        EXPECT_NE(listed.status, kExitOk);
        EXPECT_NE(listed.err.find("the settings file is locked by another process"),
                  std::string::npos)
            << listed.err;
        EXPECT_EQ(listed.err.find("damaged"), std::string::npos) << listed.err;
    }
    EXPECT_TRUE(contentOrEmpty(settings()) == before) << "a write went through the lock";
    const Result listed = cli({"task", "list"});
    EXPECT_NE(listed.out.find("Docs"), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find("New"), std::string::npos) << listed.out;
    // The labels are exactly what was stored before the locks: the default one and "Work".
    EXPECT_EQ(cli({"label", "list"}).out, "Synchronize\nWork\n");
}

// A run whose task cannot be stored (another process holds the file for writing): the run goes
// on, and the command fails with the reason instead of reporting success.
TEST_F(TaskCommands, RunThatCannotStoreItsTaskFailsWithTheReason) {
    dir.writeFile("l/a.txt", "a");
    fs::create_directories(dir / "r");
    fs::create_directories(dir / "b");
    ASSERT_EQ(cli({"task", "add", "--name", "Docs", "--kind", "two-way", "--left", dir / "l",
                   "--right", dir / "r"})
                  .status,
              kExitOk);
    ASSERT_EQ(cli({"task", "add", "--name", "Safe", "--kind", "backup", "--left", dir / "l",
                   "--right", dir / "b"})
                  .status,
              kExitOk);
    // Both a two-way task and a backup task must report the failed save rather than success.
    for (const char* name : {"Docs", "Safe"}) {
        SCOPED_TRACE(name);
        const OtherConnection other(settings(), "BEGIN IMMEDIATE;");
        const Result ran = cli({"task", "run", name});
        EXPECT_EQ(ran.status, kExitFailed) << ran.out << ran.err;
        EXPECT_NE(ran.err.find("the task's last run was not saved: the settings file is locked "
                               "by another process"),
                  std::string::npos)
            << ran.err;
    }
    // The lock blocks only saving the task, so the files were still copied by the runs.
    EXPECT_TRUE(fs::exists(dir / "r/a.txt")) << "the run stopped";
    for (const char* name : {"Docs", "Safe"}) {
        // The failed save means neither task got a last run recorded.
        EXPECT_NE(cli({"task", "show", name}).out.find("Last run:      N/A"), std::string::npos)
            << name;
    }
}

// Two settings files, each with a task 1 that logs in to a server: each file's login is kept in
// the vault beside that file (the keyring is out of reach here), never in the user's own.
TEST_F(TaskCommands, EachSettingsFileKeepsItsOwnLogins) {
    fs::create_directories(dir / "local");
    // The two settings files have different names, so the vault paths beside them follow two
    // patterns: one/settings.dat gives one/credentials, and two/work.dat gives
    // two/work.dat.credentials, as the checks below show.
    const std::string one = dir / "one/settings.dat";
    const std::string two = dir / "two/work.dat";
    for (const auto& [settingsFile, user] : {std::pair{one, "alice"}, {two, "bob"}}) {
        fs::create_directories(fs::path(settingsFile).parent_path());
        std::ofstream(dir / "stdin") << "password of " << user << "\n";
        // Run through the shell so that the password can come from a file on standard input.
        const std::string command = std::string("'") + TANDREVEL_CLI_PATH + "' --settings '" +
                                    settingsFile + "' task add --name t --left sftp://" + user +
                                    "@example.invalid/x --right '" + (dir / "local") + "' --user " +
                                    user + " --password-stdin <'" + (dir / "stdin") +
                                    "' >/dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    // Reads one key from a vault file, or "(none)" when the key is not stored there.
    const auto login = [](const std::string& vaultFile, const char* key) {
        return openFileVault(vaultFile)->load(key).value_or("(none)");
    };
    EXPECT_EQ(login(dir / "one/credentials", "task-1-t1l"), "alice");
    EXPECT_EQ(login(dir / "one/credentials", "task-1-t2l"), "password of alice");
    EXPECT_EQ(login(dir / "two/work.dat.credentials", "task-1-t1l"), "bob");
    EXPECT_EQ(login(dir / "two/work.dat.credentials", "task-1-t2l"), "password of bob");
    // No login may land in the user-level vault under the test's own config home.
    EXPECT_FALSE(fs::exists(dir / "config/Tandrevel/credentials"))
        << "a login went to the user's own vault";

    // And each file reads its own back.
    for (const auto& [settingsFile, user] : {std::pair{one, "alice"}, {two, "bob"}}) {
        const Result shown = test::runCli({"--settings", settingsFile, "task", "show", "t"});
        // Each file shows its left side's login as stored, which it can only do by reading its own
        // vault.
        EXPECT_NE(shown.out.find("Credentials:   left (stored)/(stored)"), std::string::npos)
            << user << "\n"
            << shown.out;
    }
}

// Another program reading the file, or holding it locked for a moment, does not make a run
// fail: the store waits for the lock.
TEST_F(TaskCommands, RunWhileAnotherProcessHoldsTheFile) {
    dir.writeFile("l/a.txt", "a");
    fs::create_directories(dir / "r");
    ASSERT_EQ(
        cli({"task", "add", "--name", "Docs", "--left", dir / "l", "--right", dir / "r"}).status,
        kExitOk);
    // A read transaction whose SELECT takes a shared lock, then a transaction that reserves
    // writing. The run must wait out both.
    for (const char* lock : {"BEGIN; SELECT COUNT(*) FROM a;", "BEGIN IMMEDIATE;"}) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child takes the lock and tells the parent through the pipe. It holds the lock for
        // 1.5 s, then commits and exits without going back to the test.
        if (child == 0) {
            sqlite3* db = nullptr;
            sqlite3_open(settings().c_str(), &db);
            sqlite3_exec(
                db, lock, [](void*, int, char**, char**) { return 0; }, nullptr, nullptr);
            [[maybe_unused]] auto written = ::write(ready[1], "x", 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
            sqlite3_close(db);
            ::_exit(0);
        }
        char signal = 0;
        // Blocks until the child holds its lock, so the run always starts while the file is held.
        ASSERT_EQ(::read(ready[0], &signal, 1), 1);
        const Result ran = cli({"task", "run", "Docs"});
        // Success here means the store waited past the child's 1.5 s hold instead of failing.
        EXPECT_EQ(ran.status, kExitOk) << lock << "\n" << ran.out << ran.err;
        // Reaps the child after the run, then closes both ends of this pass's pipe.
        int status = 0;
        ::waitpid(child, &status, 0);
        ::close(ready[0]);
        ::close(ready[1]);
    }
    // The last run was stored even though the file was held during both runs.
    EXPECT_EQ(cli({"task", "show", "Docs"}).out.find("Last run:      N/A"), std::string::npos);
}

} // namespace
} // namespace tdv::cli
