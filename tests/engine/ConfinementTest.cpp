// What the runs do when the trees change under them or hold what is not a file: nothing is
// written, deleted or read outside the task's folders, nothing blocks, and what was written is
// made durable folder by folder.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/BackupRun.h"
#include "engine/OrganizeRun.h"
#include "engine/SyncRun.h"
#include "platform/Files.h"
#include "platform/RootedFolder.h"
#include "platform/SafeCopy.h"
#include "tests/support/Moment.h"
#include "tests/support/Snapshot.h"
#include "tests/support/TempDir.h"

namespace tdv {
namespace {

using test::snapshot;
namespace fs = std::filesystem;

class TextSink : public LogSink {
public:
    void appendToPane(const std::string& text, LogStyle /*style*/) override { log += text; }
    std::string log;
};

// Changes the tree on a thread of its own while the first copy is in the middle of its data.
class ActAtFirstCopy : public ProgressSink {
public:
    explicit ActAtFirstCopy(std::function<void()> change) : m_moment(std::move(change)) {}
    void onEntriesFound(std::uint64_t /*count*/) override {}
    void onBytesCopied(std::uint64_t /*done*/, std::uint64_t /*total*/) override {
        m_moment.reached();
    }

private:
    test::ActAtMoment m_moment;
};

// The folder becomes a link to the outside folder, as another process might do mid-run.
void swapForLink(const std::string& folder, const std::string& moved, const std::string& outside) {
    fs::rename(folder, moved);
    fs::create_directory_symlink(outside, folder);
}

const std::string kLinkInTheWay = std::strerror(ELOOP);

// Names only: a failure must not print the content of a large file that went astray.
std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& [name, content] : snapshot(folder)) {
        names.push_back(name + (content == "/" ? "/" : ""));
    }
    return names;
}

// Every case runs with the kernel's resolution and with the descriptor walk of older kernels.
class ConfinementTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        RootedFolder::useDescriptorWalkForTesting(GetParam());
        dir.writeFile("outside/old.txt", "not the task's");
        dir.writeFile("outside/sub/kept.txt", "not the task's either");
        outsideBefore = namesIn(dir / "outside");
    }
    void TearDown() override { RootedFolder::useDescriptorWalkForTesting(false); }

    test::TempDir dir;
    std::vector<std::string> outsideBefore;
    TextSink sink;
};

TEST_P(ConfinementTest, AMirrorNeitherWritesNorDeletesThroughAFolderSwappedForALink) {
    dir.writeFile("left/docs/big.bin", std::string(24 << 20, 'b'));
    dir.writeFile("left/docs/later.txt", "copied after the swap");
    dir.writeFile("right/docs/old.txt", "planned for deletion");
    dir.writeFile("right/docs/sub/kept.txt", "planned for deletion");
    STaskRecord record;
    record.kind = kTaskOneWay;
    record.applyRulePreset();
    record.DeleteType = kDeleteForGood;
    record.EmptyFolders = true;
    record.leftPath = dir / "left";
    record.rightPath = dir / "right";

    ActAtFirstCopy progress(
        [&] { swapForLink(dir / "right/docs", dir / "right/moved", dir / "outside"); });
    CSyncRun run(record, &sink, &progress);
    const RunOutcome outcome = run.run(SRunOptions{});

    EXPECT_EQ(outcome, RunOutcome::CompletedWithErrors) << sink.log;
    EXPECT_EQ(namesIn(dir / "outside"), outsideBefore) << sink.log;
    EXPECT_EQ(snapshot(dir / "outside").at("old.txt"), "not the task's");
    EXPECT_NE(sink.log.find(kLinkInTheWay), std::string::npos) << sink.log;
}

TEST_P(ConfinementTest, ABackupWritesNothingThroughADestinationFolderSwappedForALink) {
    dir.writeFile("source/Docs/big.bin", std::string(24 << 20, 'b'));
    dir.writeFile("source/Docs/later.txt", "copied after the swap");
    dir.writeFile("backup/Docs/earlier.txt", "from the last backup");
    STaskRecord record;
    record.kind = kTaskBackup;
    record.leftPath = dir / "source/Docs";
    record.rightPath = dir / "backup";

    ActAtFirstCopy progress(
        [&] { swapForLink(dir / "backup/Docs", dir / "backup/moved", dir / "outside"); });
    CBackupRun run(record, &sink, &progress);
    const RunOutcome outcome = run.run(SRunOptions{});

    EXPECT_EQ(outcome, RunOutcome::CompletedWithErrors) << sink.log;
    EXPECT_EQ(namesIn(dir / "outside"), outsideBefore) << sink.log;
    EXPECT_EQ(snapshot(dir / "outside").at("old.txt"), "not the task's");
    EXPECT_NE(sink.log.find(kLinkInTheWay), std::string::npos) << sink.log;
    // The copy under way finished in the folder it had started in, inside the task's tree.
    const auto moved = namesIn(dir / "backup/moved");
    EXPECT_EQ(std::count(moved.begin(), moved.end(), "big.bin") +
                  std::count(moved.begin(), moved.end(), "later.txt"),
              1)
        << sink.log;
}

TEST_P(ConfinementTest, ABackupReadsNothingThroughASourceFolderSwappedForALink) {
    // Stored names (".gz"), so that the archive holds the files' bytes as they are.
    dir.writeFile("outside/big.gz", "outside's big file");
    dir.writeFile("outside/small.gz", "the outside secret");
    for (const bool compress : {false, true}) {
        SCOPED_TRACE(compress ? "into an archive" : "into a folder");
        fs::remove_all(dir / "source");
        fs::remove_all(dir / "backup");
        sink.log.clear();
        dir.writeFile("source/Docs/sub/big.gz", std::string(24 << 20, 'b'));
        dir.writeFile("source/Docs/sub/small.gz", "the task's own");
        fs::create_directories(dir / "backup");
        STaskRecord record;
        record.kind = kTaskBackup;
        record.Compress = compress;
        record.leftPath = dir / "source/Docs";
        record.rightPath = dir / "backup";
        const auto outsideAtStart = snapshot(dir / "outside");

        ActAtFirstCopy progress([&] {
            swapForLink(dir / "source/Docs/sub", dir / "source/Docs/moved", dir / "outside");
        });
        CBackupRun run(record, &sink, &progress);
        const RunOutcome outcome = run.run(SRunOptions{});

        EXPECT_EQ(outcome, RunOutcome::CompletedWithErrors) << sink.log;
        EXPECT_NE(sink.log.find(kLinkInTheWay), std::string::npos) << sink.log;
        EXPECT_EQ(snapshot(dir / "outside"), outsideAtStart);
        for (const auto& [name, content] : snapshot(dir / "backup")) {
            EXPECT_EQ(content.find("outside"), std::string::npos) << name;
        }
        if (compress) {
            std::string archive;
            EXPECT_EQ(readWholeFile(dir / "backup.zip", archive), 0);
            EXPECT_EQ(archive.find("outside"), std::string::npos);
        }
        if (compress) {
            EXPECT_TRUE(fs::exists(dir / "backup.zip")) << sink.log;
        }
    }
}

// Changes the tree on a thread of its own when the organize pass reaches its first file move,
// before the file goes.
class ActAtFirstMove : public COrganizeRun {
public:
    ActAtFirstMove(LogSink* sink, std::function<void()> change)
        : COrganizeRun(sink), m_moment(std::move(change)) {}
    void OnMoveFile(const std::string& source, const std::string& target, bool done) override {
        COrganizeRun::OnMoveFile(source, target, done);
        m_moment.reached();
    }

private:
    test::ActAtMoment m_moment;
};

// A home folder on another file system than the work folder (/dev/shm), so that the organize
// pass moves file by file; null where the machine has none.
std::unique_ptr<test::TempDir> homeOnAnotherFileSystem(const std::string& here) {
    struct stat shm {};
    struct stat local {};
    if (::stat("/dev/shm", &shm) != 0 || ::stat(here.c_str(), &local) != 0 ||
        shm.st_dev == local.st_dev || ::access("/dev/shm", W_OK) != 0) {
        return nullptr;
    }
    test::ScopedEnv tmp("TMPDIR", "/dev/shm");
    return std::make_unique<test::TempDir>();
}

TEST_P(ConfinementTest, AnOrganizeRunMovesNothingThroughAFolderSwappedForALink) {
    struct Case {
        const char* what;
        bool acrossFileSystems;
        std::string swapped; // relative to the work folder ("work/...") or the home ("dest/...")
        bool failsWithALink; // error entries; else the moves go on into the pinned folder
    };
    const Case cases[] = {
        // Within one file system first: the others may have to be skipped.
        {"the category folder itself, within one file system", false, "dest/music", false},
        {"a source sub-folder, moved file by file", true, "work/Albums", true},
        {"a target sub-folder made by the run, filled file by file", true, "dest/music/Albums",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir work;
        std::unique_ptr<test::TempDir> home = c.acrossFileSystems
                                                  ? homeOnAnotherFileSystem(work.path())
                                                  : std::make_unique<test::TempDir>();
        if (!home) {
            GTEST_SKIP()
                << "the cases from here on need a writable /dev/shm on another file system";
        }
        test::ScopedEnv homeVariable("HOME", home->path());
        work.writeFile("work/song.mp3", "song");
        work.writeFile("work/Albums/a.mp3", "a");
        work.writeFile("work/Albums/b.mp3", "b");
        // Named as a file of the swapped folder: a run that follows the link would take it.
        work.writeFile("work/Albums/old.txt", "the task's old.txt");
        home->writeFile("dest/music/earlier.mp3", "already there");
        sink.log.clear();

        const bool inWork = c.swapped.rfind("work/", 0) == 0;
        const std::string swapped = inWork ? work / c.swapped : *home / c.swapped;
        const std::string moved = swapped + "-moved";
        ActAtFirstMove run(&sink, [&] {
            fs::create_directories(swapped);
            swapForLink(swapped, moved, dir / "outside");
        });
        const RunOutcome outcome = run.run(work / "work", SOrganizeOptions{});

        EXPECT_EQ(namesIn(dir / "outside"), outsideBefore) << sink.log;
        EXPECT_EQ(snapshot(dir / "outside").at("old.txt"), "not the task's");
        if (c.failsWithALink) {
            EXPECT_EQ(outcome, RunOutcome::CompletedWithErrors) << sink.log;
            EXPECT_NE(sink.log.find(kLinkInTheWay), std::string::npos) << sink.log;
        } else {
            // The category folder was resolved once: what follows still goes where it pointed.
            EXPECT_EQ(outcome, RunOutcome::Completed) << sink.log;
            const auto arrived = namesIn(moved);
            EXPECT_EQ(std::count(arrived.begin(), arrived.end(), "song.mp3"), 1) << sink.log;
            EXPECT_EQ(std::count(arrived.begin(), arrived.end(), "Albums/"), 1) << sink.log;
        }
        // Every file of the task is in exactly one place, none of them outside.
        std::size_t tasksFiles = 0;
        for (const std::string& root : {work / "work", *home / "dest"}) {
            for (const auto& [name, content] : snapshot(root)) {
                tasksFiles += content == "a" || content == "b" || content == "the task's old.txt";
            }
        }
        EXPECT_EQ(tasksFiles, 3u) << sink.log;
    }
}

INSTANTIATE_TEST_SUITE_P(Resolution, ConfinementTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return param.param ? std::string("DescriptorWalk")
                                                : std::string("Kernel");
                         });

// A FIFO, and a character device where the test may make one (/dev/null's numbers), beside a
// file. Returns the names of the special entries made.
std::vector<std::string> makeSpecialEntries(const test::TempDir& dir, const std::string& folder) {
    dir.writeFile(folder + "/plain.txt", "data");
    std::vector<std::string> names;
    if (::mkfifo((dir / (folder + "/fifo")).c_str(), 0644) == 0) {
        names.emplace_back("fifo");
    }
    struct stat null {};
    if (::stat("/dev/null", &null) == 0 &&
        ::mknod((dir / (folder + "/device")).c_str(), S_IFCHR | 0644, null.st_rdev) == 0) {
        names.emplace_back("device");
    }
    return names;
}

TEST(SpecialEntries, AreSkippedWithAnEntryAndNeverOpened) {
    for (const bool backup : {false, true}) {
        SCOPED_TRACE(backup ? "backup" : "two-way synchronization with checksums");
        test::TempDir dir;
        const std::vector<std::string> specials = makeSpecialEntries(dir, "source");
        ASSERT_FALSE(specials.empty());
        fs::create_directories(dir / "target");
        STaskRecord record;
        record.kind = backup ? kTaskBackup : kTaskTwoWay;
        record.applyRulePreset();
        record.CompareCRC = !backup;
        record.leftPath = dir / "source";
        record.rightPath = dir / "target";
        TextSink sink;
        const RunOutcome outcome = backup ? CBackupRun(record, &sink).run(SRunOptions{})
                                          : CSyncRun(record, &sink).run(SRunOptions{});
        EXPECT_EQ(outcome, RunOutcome::CompletedWithErrors) << sink.log;
        const auto copied = snapshot(dir / "target");
        EXPECT_EQ(copied.count(backup ? "source/plain.txt" : "plain.txt"), 1u) << sink.log;
        EXPECT_EQ(copied.size(), backup ? 2u : 1u) << sink.log;
        for (const std::string& name : specials) {
            EXPECT_NE(sink.log.find(name + ": not a file, folder or link"), std::string::npos)
                << sink.log;
        }
    }
}

TEST(Durability, EveryWrittenFileIsSyncedAndEachChangedFolderOnce) {
    test::TempDir dir;
    dir.writeFile("left/one.txt", "1");
    dir.writeFile("left/a/two.txt", "2");
    dir.writeFile("left/a/three.txt", "3");
    dir.writeFile("left/a/b/four.txt", "4");
    fs::create_directories(dir / "right");
    STaskRecord record;
    record.kind = kTaskOneWay;
    record.applyRulePreset();
    record.MoveToOld = true;
    record.leftPath = dir / "left";
    record.rightPath = dir / "right";
    TextSink sink;

    std::uint64_t files = fileSyncsForTesting();
    std::uint64_t folders = RootedFolder::folderSyncsForTesting();
    const std::uint64_t fileSystems = fileSystemSyncsForTesting();
    ASSERT_EQ(CSyncRun(record, &sink).run(SRunOptions{}), RunOutcome::Completed) << sink.log;
    // The data of the four new files: one syncfs for the batch, or, where the kernel's syncfs
    // cannot report a failure, one fsync each.
    const std::uint64_t batchSyncs = fileSystemSyncsForTesting() - fileSystems;
    const std::uint64_t fileSyncs = fileSyncsForTesting() - files;
    EXPECT_TRUE((batchSyncs == 1 && fileSyncs == 0) || (batchSyncs == 0 && fileSyncs == 4))
        << batchSyncs << " file-system syncs, " << fileSyncs << " file syncs";
    // right, right/a and right/a/b, however many entries each gained.
    EXPECT_EQ(RootedFolder::folderSyncsForTesting() - folders, 3u);

    // A replacement moves the old file aside into "~fr_old": that folder is synced too.
    dir.writeFile("left/a/two.txt", "2, edited");
    const timespec later[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "left/a/two.txt").c_str(), later, 0), 0);
    files = fileSyncsForTesting();
    folders = RootedFolder::folderSyncsForTesting();
    ASSERT_EQ(CSyncRun(record, &sink).run(SRunOptions{}), RunOutcome::Completed) << sink.log;
    EXPECT_EQ(snapshot(dir / "right/a/~fr_old").at("two.txt"), "2");
    EXPECT_EQ(fileSyncsForTesting() - files, 1u);
    EXPECT_EQ(RootedFolder::folderSyncsForTesting() - folders, 2u); // right/a, right/a/~fr_old
}

// Notes, at every copy reported done, how many syncs had been made since the run began.
class SyncCountingRun : public CSyncRun {
public:
    using CSyncRun::CSyncRun;

    struct Counts {
        std::uint64_t fileSystems;
        std::uint64_t files;
        std::uint64_t folders;
    };
    std::vector<Counts> atDone;

    void OnCopy(const std::string& source, const std::string& target, int reason,
                bool done) override {
        CSyncRun::OnCopy(source, target, reason, done);
        if (done) {
            atDone.push_back({fileSystemSyncsForTesting() - m_start.fileSystems,
                              fileSyncsForTesting() - m_start.files,
                              RootedFolder::folderSyncsForTesting() - m_start.folders});
        }
    }

private:
    Counts m_start{fileSystemSyncsForTesting(), fileSyncsForTesting(),
                   RootedFolder::folderSyncsForTesting()};
};

TEST(Durability, SmallCopiesAreReportedDoneOnlyOnceTheirBatchIsOnDisk) {
    constexpr std::size_t kFiles = 150;
    constexpr std::size_t kBatch = 64; // the engine's batch of small copies
    test::TempDir dir;
    for (std::size_t i = 0; i < kFiles; ++i) {
        dir.writeFile("left/f" + std::to_string(i), std::string(i, 'x'));
    }
    fs::create_directories(dir / "right");
    STaskRecord record;
    record.kind = kTaskOneWay;
    record.applyRulePreset();
    record.leftPath = dir / "left";
    record.rightPath = dir / "right";
    TextSink sink;
    SyncCountingRun run(record, &sink);
    ASSERT_EQ(run.run(SRunOptions{}), RunOutcome::Completed) << sink.log;
    ASSERT_EQ(run.atDone.size(), kFiles);
    EXPECT_EQ(snapshot(dir / "right").size(), kFiles);
    for (std::size_t i = 0; i < kFiles; ++i) {
        const auto& counts = run.atDone[i];
        const std::uint64_t batch = i / kBatch + 1;
        // Its data (with one syncfs per batch, or one fsync per file where syncfs cannot
        // report failures) and its folder entry.
        EXPECT_TRUE(counts.fileSystems >= batch || counts.files >= i + 1) << "copy " << i;
        EXPECT_GE(counts.folders, batch) << "copy " << i;
    }
    // Three batches: a few syncs, not one per file.
    const auto& last = run.atDone.back();
    EXPECT_TRUE((last.fileSystems == 3 && last.files == 0) || last.files == kFiles);
    EXPECT_EQ(last.folders, 3u);
}

} // namespace
} // namespace tdv
