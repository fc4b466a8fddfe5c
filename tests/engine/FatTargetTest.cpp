// Synchronizations onto a FAT file system (mounted through FUSE): names that differ only in case
// name one file there, times have 2-second steps, and mode bits cannot be set.
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "engine/SyncRun.h"
#include "tests/support/FatMount.h"
#include "tests/support/Files.h"
#include "tests/support/Snapshot.h"
#include "tests/support/TempDir.h"

namespace tdv {
namespace {

namespace fs = std::filesystem;
using test::snapshot;

// Appends every logged text to one string, ignoring style, so tests can search a run's output.
class TextSink : public LogSink {
public:
    void appendToPane(const std::string& text, LogStyle /*style*/) override { log += text; }
    std::string log;
};

using test::occurrences;
using test::setTime;

class FatTargetTest : public ::testing::Test {
protected:
    // Skips every test when no FAT mount is available. The task copies one way from a fresh left
    // folder onto the mount's root, with deletions set to kDeleteForGood.
    void SetUp() override {
        if (!fat.available()) {
            GTEST_SKIP() << fat.skipReason();
        }
        record.kind = kTaskOneWay;
        record.applyRulePreset();
        record.DeleteType = kDeleteForGood;
        record.leftPath = source / "left";
        record.rightPath = fat.path();
        fs::create_directories(record.leftPath);
    }

    // One full run with default options, logging into the fixture's shared sink, so that log grows
    // across calls.
    RunOutcome sync() {
        CSyncRun run(record, &sink);
        return run.run(SRunOptions{});
    }

    // An analysis-only run with its own sink. After a matching sync, the difference count must be
    // zero.
    std::uint64_t differencesNow() {
        TextSink quiet;
        CSyncRun run(record, &quiet);
        SRunOptions options;
        options.analyseOnly = true;
        EXPECT_EQ(run.run(options), RunOutcome::Completed) << quiet.log;
        return run.counters().differences;
    }

    test::FatMount fat;
    test::TempDir source;
    STaskRecord record;
    TextSink sink;
};

TEST_F(FatTargetTest, TheFileSystemIsSeenToFoldCaseAndKeepCoarseTimes) {
    // Traits are read from each folder itself, so the mount shows case folding and coarse times
    // while the local temp folder does not.
    const FolderTraits fatTraits = localFileSystem().folderTraits(fat.path(), true);
    EXPECT_TRUE(fatTraits.foldsCase);
    EXPECT_TRUE(fatTraits.coarseTimes);
    const FolderTraits local = localFileSystem().folderTraits(source.path(), true);
    EXPECT_FALSE(local.coarseTimes);
}

TEST_F(FatTargetTest, CopyOntoAFileSpelledOtherwiseReplacesItAndTakesTheSourceSpelling) {
    source.writeFile("left/report.jpg", "new");
    source.writeFile("left/Photos/img.jpg", "picture");
    setTime(source / "left/report.jpg", 1700000100);
    std::filesystem::create_directories(fat.path() + "/PHOTOS");
    {
        std::FILE* file = std::fopen((fat.path() + "/REPORT.JPG").c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fputs("old", file);
        std::fclose(file);
    }
    // The target copy is 100 seconds older, so the one-way run replaces it.
    setTime(fat.path() + "/REPORT.JPG", 1700000000);
    ASSERT_EQ(sync(), RunOutcome::Completed) << sink.log;
    const auto right = snapshot(fat.path());
    // On a case-folding target REPORT.JPG and report.jpg are one file; after the copy only the
    // source spelling remains.
    EXPECT_EQ(right.count("REPORT.JPG"), 0u) << sink.log;
    EXPECT_EQ(right.at("report.jpg"), "new");
    // The pair of folders is one folder; its content went into the existing spelling.
    EXPECT_EQ(right.at("PHOTOS/img.jpg"), "picture");
    EXPECT_EQ(differencesNow(), 0u) << sink.log;
}

TEST_F(FatTargetTest, NamesDifferingOnlyInCaseAreErrorsAndNeitherReplacesTheOther) {
    source.writeFile("left/Foo", "upper");
    source.writeFile("left/foo", "lower");
    source.writeFile("left/bar", "plain");
    // Two rounds show the clash is reported on every run, two new lines each time, and that
    // neither name is ever written.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(sync(), RunOutcome::CompletedWithErrors) << sink.log;
        EXPECT_NE(
            sink.log.find(source / "left/Foo: another name here differs from it only in case"),
            std::string::npos)
            << sink.log;
        EXPECT_NE(
            sink.log.find(source / "left/foo: another name here differs from it only in case"),
            std::string::npos)
            << sink.log;
        EXPECT_EQ(occurrences(sink.log, "differs from it only in case"), 2u * (round + 1))
            << "each name once per run";
        const auto right = snapshot(fat.path());
        // Only bar reaches the target.
        EXPECT_EQ(right.size(), 1u);
        EXPECT_EQ(right.at("bar"), "plain");
    }
}

// exFAT through FUSE shows in the mount table as "fuseblk", which does not tell that names fold
// case; a mount of FAT under a neutral type stands in for it. On a first run into its empty
// root, names differing only in case must not both be created there and merge.
TEST(FatTargetOfUntoldType, NamesDifferingOnlyInCaseAreErrorsOnAFirstRunIntoAnEmptyFolder) {
    // Each scenario lists the source files and the clashing names expected in the log.
    const struct {
        const char* scenario;
        std::vector<std::string> files;
        std::vector<std::string> clashing;
    } cases[] = {
        {"folders", {"Dir/a.txt", "dir/b.txt", "plain/c.txt"}, {"Dir", "dir"}},
        {"files", {"Foo", "foo", "plain/c.txt"}, {"Foo", "foo"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        // The argument mounts FAT under a type name that does not reveal case folding.
        test::FatMount fat("disk");
        if (!fat.available()) {
            GTEST_SKIP() << fat.skipReason();
        }
        test::TempDir source;
        for (const std::string& file : c.files) {
            source.writeFile("left/" + file, file);
            setTime(source / ("left/" + file), 1700000000);
        }
        STaskRecord record;
        record.kind = kTaskOneWay;
        record.applyRulePreset();
        record.leftPath = source / "left";
        record.rightPath = fat.path();
        TextSink sink;
        CSyncRun run(record, &sink);
        EXPECT_EQ(run.run(SRunOptions{}), RunOutcome::CompletedWithErrors) << sink.log;
        for (const std::string& name : c.clashing) {
            EXPECT_NE(sink.log.find(source / ("left/" + name) +
                                    ": another name here differs from it only in case"),
                      std::string::npos)
                << sink.log;
        }
        // Only the plain branch is on the target; neither clashing spelling was created.
        EXPECT_EQ(snapshot(fat.path()), (std::map<std::string, std::string>{
                                            {"plain", "/"}, {"plain/c.txt", "plain/c.txt"}}))
            << sink.log;
    }
}

TEST_F(FatTargetTest, RefusedPermissionsAndCoarseTimesAreWarningsAndTheNextRunPlansNothing) {
    source.writeFile("left/setuid-tool", "#!/bin/sh\n");
    source.writeFile("left/notes.txt", "odd second");
    // FAT cannot keep mode bits such as setuid, so this copy succeeds with a permissions warning;
    // the summary must count two warnings in total.
    ASSERT_EQ(::chmod((source / "left/setuid-tool").c_str(), 04755), 0);
    ASSERT_EQ(::chmod((source / "left/notes.txt").c_str(), 0640), 0);
    // Odd-second times fall between FAT's 2-second steps; the analysis after the copy must still
    // find no difference.
    setTime(source / "left/setuid-tool", 1700000001);
    setTime(source / "left/notes.txt", 1700000003);
    ASSERT_EQ(sync(), RunOutcome::Completed) << sink.log;
    const auto right = snapshot(fat.path());
    EXPECT_EQ(right.at("setuid-tool"), "#!/bin/sh\n");
    EXPECT_EQ(right.at("notes.txt"), "odd second");
    EXPECT_NE(
        sink.log.find("Warning: " + fat.path() + "/setuid-tool: copied without its permissions"),
        std::string::npos)
        << sink.log;
    EXPECT_NE(sink.log.find(", Warnings: 2 -----"), std::string::npos) << sink.log;
    EXPECT_EQ(differencesNow(), 0u) << "odd-second times must not be copied again";

    // A second full run mentions the 2-second steps once and copies nothing.
    TextSink second;
    CSyncRun again(record, &second);
    ASSERT_EQ(again.run(SRunOptions{}), RunOutcome::Completed);
    EXPECT_EQ(occurrences(second.log, "2-second steps"), 1u) << second.log;
    EXPECT_EQ(second.log.find("Copying"), std::string::npos) << second.log;
}

} // namespace
} // namespace tdv
