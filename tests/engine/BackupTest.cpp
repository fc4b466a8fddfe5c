// Backups on real folders: sources into destinations, new folders, archives, exclusions, stops.
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/BackupRun.h"
#include "platform/Files.h"
#include "tests/support/Snapshot.h"
#include "tests/support/System.h"
#include "tests/support/TempDir.h"

namespace tdv {
namespace {

using test::snapshot;

namespace fs = std::filesystem;

// Collects every piece of text the run sends to its log pane into one string, ignoring the style,
// so failing assertions can print the whole log and tests can search it for markers.
class TextSink : public LogSink {
public:
    void appendToPane(const std::string& text, LogStyle /*style*/) override { log += text; }
    std::string log;
};

// Standard output only: the tests compare extracted file contents.
std::string shell(const std::string& command) {
    // Only the captured text of the result is used; the command's exit status is not checked, so a
    // failing command shows up as a missing substring or mismatched contents.
    return test::runShell(command, false).text;
}

// Each test gets a fresh temporary tree with two sources (d1/Docs with a nested file and an empty
// folder, d2/Pics with a cache subfolder), two empty destination folders, and a backup record
// pointing both sources at e/B.
class BackupTest : public ::testing::Test {
protected:
    BackupTest() {
        dir.writeFile("d1/Docs/a.txt", "a");
        dir.writeFile("d1/Docs/sub/b.txt", "b");
        fs::create_directories(dir / "d1/Docs/empty");
        dir.writeFile("d2/Pics/p.jpg", "picture");
        dir.writeFile("d2/Pics/cache/thumb.db", "thumb");
        fs::create_directories(dir / "e/B");
        fs::create_directories(dir / "f/C");
        record.kind = kTaskBackup;
        // Sources are joined with " | "; the split check at the end shows spaces around entries
        // are trimmed, so this form is accepted.
        record.leftPath = (dir / "d1/Docs") + " | " + (dir / "d2/Pics");
        record.rightPath = dir / "e/B";
    }

    // Each call builds a new run from the record as it is now, so tests change the record before
    // calling, and a second call sees the first run's effects on disk.
    RunOutcome backup() {
        CBackupRun run(record, &sink);
        return run.run(SRunOptions{});
    }

    test::TempDir dir;
    STaskRecord record;
    TextSink sink;
};

// The expected map gives folders the value "/" and files their contents; both destinations must
// hold each source under the source folder's own name, empty folders included by default.
TEST_F(BackupTest, EverySourceGoesIntoEveryDestinationUnderItsName) {
    record.rightPath = (dir / "e/B") + "|" + (dir / "f/C");
    ASSERT_EQ(backup(), RunOutcome::Completed) << sink.log;
    const std::map<std::string, std::string> expected{{"Docs", "/"},
                                                      {"Docs/a.txt", "a"},
                                                      {"Docs/sub", "/"},
                                                      {"Docs/sub/b.txt", "b"},
                                                      {"Docs/empty", "/"},
                                                      {"Pics", "/"},
                                                      {"Pics/p.jpg", "picture"},
                                                      {"Pics/cache", "/"},
                                                      {"Pics/cache/thumb.db", "thumb"}};
    EXPECT_EQ(snapshot(dir / "e/B"), expected);
    EXPECT_EQ(snapshot(dir / "f/C"), expected) << "the second destination gets every file too";
    EXPECT_NE(sink.log.find("----- Completed"), std::string::npos);
}

TEST_F(BackupTest, ExclusionsAndEmptyFolders) {
    // The exception matches the folder name cache, and the test expects both the folder and the
    // file inside it to be left out of the copy.
    record.exceptions = {{"cache", false}};
    record.EmptyFolders = false;
    ASSERT_EQ(backup(), RunOutcome::Completed) << sink.log;
    const auto copied = snapshot(dir / "e/B");
    EXPECT_EQ(copied.count("Pics/cache"), 0u);
    EXPECT_EQ(copied.count("Pics/cache/thumb.db"), 0u);
    EXPECT_EQ(copied.count("Docs/empty"), 0u) << "empty folders only with the option";
    EXPECT_EQ(copied.at("Pics/p.jpg"), "picture");
}

TEST_F(BackupTest, NewFolderNamesCarryTheRunTime) {
    // Pinning TZ to UTC and calling tzset makes local-time formatting independent of the machine's
    // zone, so the suffixes below are fixed strings.
    test::ScopedEnv zone{"TZ", "UTC0"};
    ::tzset();
    // 2026-12-05 00:30:09 and 12:30:09 UTC.
    EXPECT_EQ(backupFolderSuffix(1796430609), "_12-5-2026_12-30-09_AM");
    // The first two times are 43200 seconds apart and both print hour 12 (AM, then PM); the third
    // is 7200 seconds after the second and prints 2, with no leading zero on month, day or hour
    // but padded minutes and seconds.
    EXPECT_EQ(backupFolderSuffix(1796473809), "_12-5-2026_12-30-09_PM");
    EXPECT_EQ(backupFolderSuffix(1796481009), "_12-5-2026_2-30-09_PM");

    record.NewFolders = true;
    ASSERT_EQ(backup(), RunOutcome::Completed) << sink.log;
    // The expected folder name uses record.lastRun read after the run, so the test relies on the
    // run writing its start time back into the record.
    const std::string expected = (dir / "e/B") + backupFolderSuffix(record.lastRun);
    EXPECT_TRUE(fs::exists(expected + "/Docs/a.txt")) << expected;
    ::tzset();
}

TEST_F(BackupTest, ArchiveHoldsEveryFileAndReplacesTheLastOne) {
    record.Compress = true;
    // An upper-case .ZIP file is expected to be stored uncompressed ("stor" below), so the
    // extension check must accept this case.
    dir.writeFile("d1/Docs/archive.ZIP", "already compressed");
    ASSERT_EQ(backup(), RunOutcome::Completed) << sink.log;
    const std::string archive = (dir / "e/B") + ".zip";
    ASSERT_TRUE(fs::exists(archive));
    // unzip -t tests every entry's checksum and prints "No errors detected" only when all pass.
    EXPECT_NE(shell("unzip -t '" + archive + "'").find("No errors detected"), std::string::npos);
    const std::string listing = shell("zipinfo -1 '" + archive + "'");
    // Empty folders appear as archive entries ending in "/", so Docs/empty/ is listed alongside
    // the files.
    for (const char* name : {"Docs/a.txt", "Docs/sub/b.txt", "Docs/empty/", "Pics/p.jpg"}) {
        EXPECT_NE(listing.find(name), std::string::npos) << name << "\n" << listing;
    }
    EXPECT_NE(shell("zipinfo '" + archive + "' Docs/archive.ZIP").find("stor"), std::string::npos);
    EXPECT_EQ(shell("unzip -p '" + archive + "' Pics/p.jpg"), "picture");

    // The second run must replace the archive, so the entry must now hold the new contents rather
    // than the first run's.
    dir.writeFile("d2/Pics/p.jpg", "second run");
    ASSERT_EQ(backup(), RunOutcome::Completed) << sink.log;
    EXPECT_EQ(shell("unzip -p '" + archive + "' Pics/p.jpg"), "second run");
}

TEST_F(BackupTest, StoppedArchiveLeavesTheOlderOneWhole) {
    record.Compress = true;
    ASSERT_EQ(backup(), RunOutcome::Completed) << sink.log;
    const std::string archive = (dir / "e/B") + ".zip";
    std::string before;
    // The first archive's bytes are kept so the stopped run can be checked against them byte for
    // byte.
    ASSERT_EQ(readWholeFile(archive, before), 0);

    // Stop as soon as the large file's data starts to arrive.
    dir.writeFile("d2/Pics/big.bin", std::string(64 << 20, 'x'));
    class StoppingRun : public CBackupRun {
    public:
        using CBackupRun::CBackupRun;
        // Stops on the first progress report that is not final, so the 64 MiB file is only partly
        // copied when the stop comes; a file finished in a single report never triggers it.
        void OnBytesCopied(std::uint64_t done, std::uint64_t total) override {
            if (done < total) {
                stop();
            }
        }
    };
    StoppingRun run(record, &sink);
    EXPECT_EQ(run.run(SRunOptions{}), RunOutcome::Stopped);
    std::string after;
    ASSERT_EQ(readWholeFile(archive, after), 0);
    EXPECT_EQ(after, before);
    for (const auto& entry : fs::directory_iterator(dir / "e")) {
        // rfind with position 0 only matches at the start, making this a starts-with check for the
        // run's temporary-file prefix.
        EXPECT_EQ(entry.path().filename().string().rfind(".~tdv-", 0), std::string::npos)
            << "no temporary file left: " << entry.path();
    }
}

TEST_F(BackupTest, TemporariesOfInterruptedBackupsGoWithTheNextOne) {
    struct Case {
        const char* what;
        bool compress;
        const char* folder; // where a killed backup left its temporaries
    };
    const Case cases[] = {
        {"partial archives beside the archive", true, "e"},
        {"partial copies in a folder the backup writes into", false, "e/B/Docs/sub"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        record.Compress = c.compress;
        const std::string folder = c.folder;
        // What killed backups leave, and what must stay there.
        const std::string stale = dir / (folder + "/.~tdv-00000000000000c1.part");
        const std::string written = dir / (folder + "/.~tdv-00000000000000c2.part");
        const std::string notOurs = dir / (folder + "/notes.part");
        const std::string inSource = dir / "d1/Docs/.~tdv-00000000000000c3.part";
        for (const std::string& path : {stale, written, notOurs, inSource}) {
            // writeFile takes a path relative to the temporary folder, so the folder prefix and
            // its slash are cut off.
            dir.writeFile(path.substr(dir.path().size() + 1), "half an archive");
            // Access and modification times are both set to the same fixed old value, so age alone
            // protects none of the four files; only the lock below sets written apart from stale.
            const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
        }
        // A backup writing it now holds the lock on it.
        const int writer = ::open(written.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        // The exclusive flock, held until close at the end of the case, stands for another backup
        // still writing this file.
        ASSERT_EQ(::flock(writer, LOCK_EX), 0);

        CBackupRun analysis(record, &sink);
        // With these options the run only analyses: it must complete and leave all four files in
        // place.
        ASSERT_EQ(analysis.run(SRunOptions{true, false}), RunOutcome::Completed) << sink.log;
        for (const std::string& path : {stale, written, notOurs, inSource}) {
            EXPECT_TRUE(fs::exists(path)) << "an analysis changes nothing: " << path;
        }

        // The cases share one tree, so the second case's backup runs with the first case's archive
        // and leftovers still present.
        ASSERT_EQ(backup(), RunOutcome::Completed) << sink.log;
        EXPECT_FALSE(fs::exists(stale));
        EXPECT_FALSE(fs::exists(inSource)) << "stale copies in a source go as in a synchronization";
        EXPECT_TRUE(fs::exists(written)) << "another backup is still writing it";
        EXPECT_TRUE(fs::exists(notOurs));
        EXPECT_TRUE(fs::exists(c.compress ? (dir / "e/B") + ".zip" : dir / "e/B/Docs/sub/b.txt"));
        ::close(writer);
    }
}

TEST_F(BackupTest, DestinationInsideASourceIsRefusedBeforeAnythingIsCopied) {
    fs::create_directories(dir / "d1/Docs/backups");
    record.rightPath = dir / "d1/Docs/backups";
    // Taking the snapshot first lets the equality check below show that the refused run wrote
    // nothing anywhere in d1.
    const auto before = snapshot(dir / "d1");
    CBackupRun run(record, &sink);
    EXPECT_EQ(run.run(SRunOptions{}), RunOutcome::Refused);
    // The refusal text names the destination first and then the source that contains it.
    EXPECT_EQ(run.refusal(), "A backup cannot go into a folder inside its source: " +
                                 (dir / "d1/Docs/backups") + " lies inside " + (dir / "d1/Docs"));
    EXPECT_EQ(snapshot(dir / "d1"), before);
}

TEST_F(BackupTest, MissingSourceOrDestinationRefusesTheRun) {
    // Pairs are sources then destinations: no sources, no destinations, one of two sources
    // missing, and a destination that is a file rather than a folder; each must be refused with a
    // non-empty reason.
    const std::pair<std::string, std::string> cases[] = {
        {"", dir / "e/B"},
        {dir / "d1/Docs", ""},
        {(dir / "d1/Docs") + "|" + (dir / "nowhere"), dir / "e/B"},
        {dir / "d1/Docs", dir / "d1/Docs/a.txt"},
    };
    for (const auto& [sources, destinations] : cases) {
        record.leftPath = sources;
        record.rightPath = destinations;
        CBackupRun run(record, &sink);
        EXPECT_EQ(run.run(SRunOptions{}), RunOutcome::Refused) << sources << " -> " << destinations;
        EXPECT_FALSE(run.refusal().empty());
    }
    // splitPathList splits on "|", trims spaces around each entry and drops entries that are empty
    // after trimming.
    EXPECT_EQ(splitPathList(" /a | /b |  | /c "), (std::vector<std::string>{"/a", "/b", "/c"}));
}

} // namespace
} // namespace tdv
