// The apply passes on real folders: setting aside, conflicts, free names, folder removal.
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "engine/SyncRun.h"
#include "platform/Files.h"
#include "platform/Format.h"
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

void setTime(const std::string& path, std::time_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class ApplyTest : public ::testing::Test {
protected:
    RunOutcome sync(STaskRecord& record) {
        record.leftPath = dir / "left";
        record.rightPath = dir / "right";
        fs::create_directories(record.leftPath);
        fs::create_directories(record.rightPath);
        CSyncRun run(record, &sink);
        return run.run(SRunOptions{});
    }

    static STaskRecord task(std::uint8_t kind, std::uint8_t deleteType = kDeleteNever) {
        STaskRecord record;
        record.kind = kind;
        record.applyRulePreset();
        record.DeleteType = deleteType;
        return record;
    }

    test::TempDir dir;
    TextSink sink;
};

TEST_F(ApplyTest, ReplacedFilesGoToTheOldFolderAndTheNextReplacementReplacesThem) {
    STaskRecord record = task(kTaskOneWay);
    record.MoveToOld = true;
    dir.writeFile("right/a.txt", "version 1");
    setTime(dir / "right/a.txt", 1000000000);
    dir.writeFile("left/a.txt", "version 2");
    ASSERT_EQ(sync(record), RunOutcome::Completed) << sink.log;
    EXPECT_EQ(snapshot(dir / "right"),
              (std::map<std::string, std::string>{
                  {"a.txt", "version 2"}, {"~fr_old", "/"}, {"~fr_old/a.txt", "version 1"}}));

    dir.writeFile("left/a.txt", "version 3");
    setTime(dir / "left/a.txt", 2000000000);
    ASSERT_EQ(sync(record), RunOutcome::Completed) << sink.log;
    EXPECT_EQ(snapshot(dir / "right").at("a.txt"), "version 3");
    EXPECT_EQ(snapshot(dir / "right").at("~fr_old/a.txt"), "version 2");
}

TEST_F(ApplyTest, ConflictSetsTheTargetAsideWhileDeletionIsOff) {
    // A file on the left, a folder on the right: two-way copies the file over.
    STaskRecord record = task(kTaskTwoWay);
    dir.writeFile("left/x", "file");
    dir.writeFile("right/x/inside.txt", "in the folder");
    ASSERT_EQ(sync(record), RunOutcome::Completed) << sink.log;
    const auto right = snapshot(dir / "right");
    EXPECT_EQ(right.at("x"), "file");
    // The folder keeps its contents under a free name ("x_<hex seconds>").
    bool setAside = false;
    for (const auto& [path, content] : right) {
        if (path.rfind("x_", 0) == 0 && path.find("/inside.txt") != std::string::npos) {
            setAside = content == "in the folder";
        }
    }
    EXPECT_TRUE(setAside) << sink.log;
    EXPECT_NE(sink.log.find("Renaming folder (Conflict: folder on right)"), std::string::npos)
        << sink.log;
}

TEST_F(ApplyTest, ConflictReplacesTheTargetWhenDeletionIsOn) {
    // A folder on the left, a file on the right: the mirror replaces the file by the folder.
    STaskRecord record = task(kTaskOneWay, kDeleteForGood);
    dir.writeFile("left/x/a.txt", "a");
    fs::create_directories(dir / "left/x/empty");
    dir.writeFile("right/x", "a file in the way");
    ASSERT_EQ(sync(record), RunOutcome::Completed) << sink.log;
    EXPECT_EQ(snapshot(dir / "right"),
              (std::map<std::string, std::string>{{"x", "/"}, {"x/a.txt", "a"}, {"x/empty", "/"}}));
}

TEST_F(ApplyTest, WhenEveryFreeNameIsTakenNothingIsOverwritten) {
    STaskRecord record = task(kTaskTwoWay);
    dir.writeFile("left/x", "file");
    dir.writeFile("right/x/inside.txt", "keep");
    // Every candidate for the next seconds is taken.
    const auto now = static_cast<unsigned long long>(std::time(nullptr));
    for (unsigned long long t = now; t < now + 5; ++t) {
        dir.writeFile(formatString("right/x_%llX", t), "taken");
        for (int n = 0; n < 500; ++n) {
            dir.writeFile(formatString("right/x_%llX%d", t, n), "taken");
        }
    }
    EXPECT_EQ(sync(record), RunOutcome::CompletedWithErrors) << sink.log;
    EXPECT_NE(sink.log.find("File exists"), std::string::npos) << sink.log;
    std::string kept;
    EXPECT_EQ(readWholeFile(dir / "right/x/inside.txt", kept), 0);
    EXPECT_EQ(kept, "keep");
    for (unsigned long long t = now; t < now + 5; ++t) {
        std::string taken;
        EXPECT_EQ(readWholeFile(dir / formatString("right/x_%llX0", t), taken), 0);
        EXPECT_EQ(taken, "taken");
    }
}

TEST_F(ApplyTest, FolderHoldingAnExcludedFileStaysAndTheRestIsDeleted) {
    STaskRecord record = task(kTaskOneWay, kDeleteForGood);
    record.exceptions = {{"keep", false}};
    dir.writeFile("right/d/keep.txt", "excluded");
    dir.writeFile("right/d/other.txt", "deleted");
    EXPECT_EQ(sync(record), RunOutcome::CompletedWithErrors) << sink.log;
    EXPECT_EQ(snapshot(dir / "right"),
              (std::map<std::string, std::string>{{"d", "/"}, {"d/keep.txt", "excluded"}}));
    EXPECT_NE(sink.log.find("Directory not empty"), std::string::npos) << sink.log;
}

TEST_F(ApplyTest, EmptyFoldersAreCreatedAndRemovedOnlyWithTheOption) {
    for (const bool emptyFolders : {true, false}) {
        fs::remove_all(dir / "left");
        fs::remove_all(dir / "right");
        STaskRecord record = task(kTaskOneWay, kDeleteForGood);
        record.EmptyFolders = emptyFolders;
        fs::create_directories(dir / "left/new-empty");
        fs::create_directories(dir / "right/old-empty");
        dir.writeFile("right/old-full/f", "f");
        ASSERT_EQ(sync(record), RunOutcome::Completed) << sink.log;
        const auto right = snapshot(dir / "right");
        EXPECT_EQ(right.count("new-empty"), emptyFolders ? 1u : 0u);
        EXPECT_EQ(right.count("old-empty"), emptyFolders ? 0u : 1u);
        EXPECT_EQ(right.count("old-full/f"), 0u) << "files are deleted either way";
        EXPECT_EQ(right.count("old-full"), emptyFolders ? 0u : 1u);
    }
}

TEST_F(ApplyTest, LinksAreCopiedAsLinksAndNeverFollowed) {
    STaskRecord record = task(kTaskOneWay, kDeleteForGood);
    dir.writeFile("outside/precious.txt", "must stay");
    fs::create_directories(dir / "left");
    fs::create_directory_symlink(dir / "outside", dir / "left/link");
    // On the right a link of the same name points at the same outside folder: replacing or
    // deleting it must never reach through it.
    fs::create_directories(dir / "right");
    fs::create_directory_symlink(dir / "outside", dir / "right/stale-link");
    ASSERT_EQ(sync(record), RunOutcome::Completed) << sink.log;
    const auto right = snapshot(dir / "right");
    EXPECT_EQ(right.at("link"), "->" + (dir / "outside"));
    EXPECT_EQ(right.count("stale-link"), 0u);
    std::string precious;
    EXPECT_EQ(readWholeFile(dir / "outside/precious.txt", precious), 0);
    EXPECT_EQ(precious, "must stay");
}

} // namespace
} // namespace tdv
