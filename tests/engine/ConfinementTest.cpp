// What the runs do when the trees change under them or hold what is not a file: nothing is
// written, deleted or read outside the task's folders, nothing blocks, and what was written is
// made durable folder by folder.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <sys/stat.h>
#include <thread>

#include <gtest/gtest.h>

#include "engine/BackupRun.h"
#include "engine/SyncRun.h"
#include "platform/RootedFolder.h"
#include "platform/SafeCopy.h"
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

// Holds the first copy in the middle of its data until another thread has changed the tree.
class PauseAtFirstCopy : public ProgressSink {
public:
    void onEntriesFound(std::uint64_t /*count*/) override {}
    void onBytesCopied(std::uint64_t /*done*/, std::uint64_t /*total*/) override {
        if (m_paused) {
            return;
        }
        m_paused = true;
        m_copying.set_value();
        m_resume.get_future().wait();
    }
    // Runs change on a thread of its own once a copy is under way, and lets the copy go on after.
    std::thread whileCopying(std::function<void()> change) {
        return std::thread([this, change = std::move(change)] {
            m_copying.get_future().wait();
            change();
            m_resume.set_value();
        });
    }

private:
    bool m_paused = false;
    std::promise<void> m_copying;
    std::promise<void> m_resume;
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

    PauseAtFirstCopy progress;
    std::thread swapper = progress.whileCopying(
        [&] { swapForLink(dir / "right/docs", dir / "right/moved", dir / "outside"); });
    CSyncRun run(record, &sink, &progress);
    const RunOutcome outcome = run.run(SRunOptions{});
    swapper.join();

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

    PauseAtFirstCopy progress;
    std::thread swapper = progress.whileCopying(
        [&] { swapForLink(dir / "backup/Docs", dir / "backup/moved", dir / "outside"); });
    CBackupRun run(record, &sink, &progress);
    const RunOutcome outcome = run.run(SRunOptions{});
    swapper.join();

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
    ASSERT_EQ(CSyncRun(record, &sink).run(SRunOptions{}), RunOutcome::Completed) << sink.log;
    EXPECT_EQ(fileSyncsForTesting() - files, 4u);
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

} // namespace
} // namespace tdv
