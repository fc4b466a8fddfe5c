// The run driver stage by stage, as a desktop view drives it: the plan applied as the trees hold
// it, stages out of order, a stop that comes before the start, and the run lock.
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <utility>

#include <gtest/gtest.h>

#include "engine/BackupRun.h"
#include "engine/OrganizeRun.h"
#include "engine/PlanEdits.h"
#include "engine/SyncRun.h"
#include "tests/support/Files.h"
#include "tests/support/Snapshot.h"
#include "tests/support/TempDir.h"

namespace tdv {
namespace {

using test::occurrences;
using test::setTime;
using test::snapshot;
using Tree = std::map<std::string, std::string>;

namespace fs = std::filesystem;

class TextSink : public LogSink {
public:
    void appendToPane(const std::string& text, LogStyle /*style*/) override { log += text; }
    std::string log;
};

CSyncItem* topItem(CItemTree& tree, const std::string& name) {
    for (const auto& item : tree.items) {
        if (item->name == name) {
            return &asSync(*item);
        }
    }
    return nullptr;
}

class RunDriverTest : public ::testing::Test {
protected:
    RunDriverTest() {
        dir.writeFile("left/copy.txt", "copy me");
        dir.writeFile("left/keep.txt", "keep me here");
        dir.writeFile("right/gone.txt", "delete me");
        dir.writeFile("right/same.txt", "same");
        dir.writeFile("left/same.txt", "same");
        for (const char* path : {"left/copy.txt", "left/keep.txt", "right/gone.txt",
                                 "right/same.txt", "left/same.txt"}) {
            setTime(dir / path, 1600000000);
        }
        record.name = "stages";
        record.kind = kTaskTwoWay;
        record.applyRulePreset();
        record.DeleteType = kDeleteForGood;
        record.leftPath = dir / "left";
        record.rightPath = dir / "right";
    }

    test::TempDir dir;
    STaskRecord record;
    TextSink sink;
};

TEST_F(RunDriverTest, StageByStageSyncAppliesThePlanAsTheTreesHoldItAfterTheAnalysis) {
    CSyncRun run(record, &sink);
    ASSERT_EQ(run.start(SRunOptions{}), StageResult::Done) << run.refusal();
    ASSERT_EQ(run.analyse(), StageResult::Done) << sink.log;
    EXPECT_EQ(run.stage(), RunStage::Analysed);
    const Tree leftBefore = snapshot(dir / "left");
    const Tree rightBefore = snapshot(dir / "right");

    // A person looks at the plan and changes it: one copy is dropped, and the file that the
    // two-way rules would bring over to the left is deleted on the right instead.
    CSyncItem* copy = topItem(run.leftTree(), "copy.txt");
    CSyncItem* keep = topItem(run.leftTree(), "keep.txt");
    CSyncItem* gone = topItem(run.rightTree(), "gone.txt");
    ASSERT_TRUE(copy != nullptr && keep != nullptr && gone != nullptr);
    EXPECT_EQ(copy->action, kActionCopyLeftToRight);
    EXPECT_EQ(keep->action, kActionCopyLeftToRight);
    EXPECT_EQ(gone->action, kActionCopyRightToLeft);
    EXPECT_EQ(snapshot(dir / "left"), leftBefore) << "an analysis changes nothing";
    EXPECT_EQ(snapshot(dir / "right"), rightBefore);
    keep->action = kActionNone;
    gone->action = kActionDeleteRight;

    ASSERT_EQ(run.apply(), StageResult::Done) << sink.log;
    EXPECT_EQ(run.stage(), RunStage::Applied);
    EXPECT_EQ(snapshot(dir / "left"), leftBefore);
    EXPECT_EQ(snapshot(dir / "right"), (Tree{{"copy.txt", "copy me"}, {"same.txt", "same"}}));
    EXPECT_EQ(occurrences(sink.log, "Total Time"), 0u) << "the closing line belongs to the end";

    EXPECT_EQ(run.finish(), StageResult::RunEnded);
    EXPECT_EQ(run.stage(), RunStage::Ended);
    EXPECT_EQ(run.outcome(), RunOutcome::Completed) << sink.log;
    EXPECT_EQ(occurrences(sink.log, "Total Time"), 1u) << sink.log;
    // The check analysis shows what the person left undone.
    EXPECT_EQ(run.counters().differences, 1u) << sink.log;
    CSyncItem* stillToCopy = topItem(run.leftTree(), "keep.txt");
    ASSERT_NE(stillToCopy, nullptr);
    EXPECT_EQ(stillToCopy->action, kActionCopyLeftToRight);
}

TEST_F(RunDriverTest, StagesOutOfOrderDoNothingAndAnAnalysisAloneEndsWithoutAClosingLine) {
    CSyncRun run(record, &sink);
    const Tree leftBefore = snapshot(dir / "left");
    const Tree rightBefore = snapshot(dir / "right");
    struct Step {
        const char* what;
        std::function<StageResult()> call;
        StageResult expected;
        RunStage after;
    };
    const Step steps[] = {
        {"analyse before the start", [&] { return run.analyse(); }, StageResult::OutOfOrder,
         RunStage::Idle},
        {"apply before the start", [&] { return run.apply(); }, StageResult::OutOfOrder,
         RunStage::Idle},
        {"finish before the start", [&] { return run.finish(); }, StageResult::OutOfOrder,
         RunStage::Idle},
        {"start", [&] { return run.start(SRunOptions{}); }, StageResult::Done, RunStage::Started},
        {"apply before an analysis", [&] { return run.apply(); }, StageResult::OutOfOrder,
         RunStage::Started},
        {"start twice", [&] { return run.start(SRunOptions{}); }, StageResult::OutOfOrder,
         RunStage::Started},
        {"analyse", [&] { return run.analyse(); }, StageResult::Done, RunStage::Analysed},
        {"analyse again", [&] { return run.analyse(); }, StageResult::Done, RunStage::Analysed},
        {"start in the middle of a run", [&] { return run.start(SRunOptions{}); },
         StageResult::OutOfOrder, RunStage::Analysed},
        {"finish without applying", [&] { return run.finish(); }, StageResult::RunEnded,
         RunStage::Ended},
        {"apply after the end", [&] { return run.apply(); }, StageResult::OutOfOrder,
         RunStage::Ended},
        {"finish after the end", [&] { return run.finish(); }, StageResult::OutOfOrder,
         RunStage::Ended},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(step.call(), step.expected) << sink.log;
        EXPECT_EQ(run.stage(), step.after);
    }
    EXPECT_EQ(run.outcome(), RunOutcome::Completed);
    EXPECT_EQ(snapshot(dir / "left"), leftBefore);
    EXPECT_EQ(snapshot(dir / "right"), rightBefore);
    EXPECT_EQ(occurrences(sink.log, "Total Time"), 0u) << sink.log;
    EXPECT_EQ(occurrences(sink.log, "Analyzing"), 2u) << sink.log;

    // An ended run starts again, all stages in a row.
    EXPECT_EQ(run.runAll(SRunOptions{}), RunOutcome::Completed) << sink.log;
    EXPECT_EQ(snapshot(dir / "right").count("keep.txt"), 1u);
}

// The commands before and after applying are part of the run: one that cannot start is an error
// entry of the apply, counted in the closing line, and the plan is still carried out.
TEST_F(RunDriverTest, ACommandThatCannotStartIsAnErrorOfTheRun) {
    record.CmdBefore = "/nonexistent/before --flag";
    record.CmdAfter = "sh -c \"echo unclosed";
    CSyncRun run(record, &sink);
    EXPECT_EQ(run.runAll(SRunOptions{}), RunOutcome::CompletedWithErrors) << sink.log;
    EXPECT_EQ(snapshot(dir / "right").count("copy.txt"), 1u);
    EXPECT_EQ(occurrences(sink.log, "The command before applying cannot start "
                                    "(/nonexistent/before --flag): No such file"),
              1u)
        << sink.log;
    EXPECT_EQ(occurrences(sink.log, "The command after applying cannot start (sh -c \"echo "
                                    "unclosed): a quote is not closed"),
              1u)
        << sink.log;
    EXPECT_EQ(occurrences(sink.log, ", Errors: 2 -----"), 1u) << sink.log;
}

// A stop may come before the run begins (Ctrl-C while the run is being set up, a daemon
// shutting down as a trigger fires): it ends the run, whatever its kind, and the next run of
// the same object starts clean.
TEST_F(RunDriverTest, AStopBeforeTheStartEndsTheRunAsStoppedForEveryKind) {
    dir.writeFile("music/song.mp3", "la la");
    const test::ScopedEnv home("HOME", dir / "home");
    STaskRecord backupRecord;
    backupRecord.kind = kTaskBackup;
    backupRecord.leftPath = dir / "left";
    backupRecord.rightPath = dir / "backup";
    fs::create_directories(dir / "backup");
    struct Kind {
        const char* name;
        std::function<std::unique_ptr<CRunDriver>()> make;
        std::function<Tree()> changed;
    };
    const Kind kinds[] = {
        {"synchronization", [&] { return std::make_unique<CSyncRun>(record, &sink); },
         [&] {
             return snapshot(dir / "right");
         }},
        {"backup", [&] { return std::make_unique<CBackupRun>(backupRecord, &sink); },
         [&] {
             return snapshot(dir / "backup");
         }},
        {"organize",
         [&] {
             auto run = std::make_unique<COrganizeRun>(&sink);
             run->setFolder(dir / "music");
             return run;
         },
         [&] {
             return snapshot(dir / "music");
         }},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        const Tree before = kind.changed();
        std::unique_ptr<CRunDriver> run = kind.make();
        run->task().stop();
        EXPECT_EQ(run->runAll(SRunOptions{}), RunOutcome::Stopped) << sink.log;
        EXPECT_EQ(kind.changed(), before) << sink.log;
        EXPECT_FALSE(run->task().isStopping()) << "the stop ends with the run";
        EXPECT_EQ(run->runAll(SRunOptions{}), RunOutcome::Completed) << sink.log;
        EXPECT_NE(kind.changed(), before) << sink.log;
    }
}

TEST_F(RunDriverTest, TheRunLockKeepsASecondRunOutUntilTheFirstHasEnded) {
    const std::string lockPath = dir / "locks/stages.lock";
    CSyncRun first(record, &sink);
    CSyncRun second(record, &sink);
    ASSERT_EQ(first.takeRunLock(lockPath), 0);
    ASSERT_EQ(first.start(SRunOptions{}), StageResult::Done);
    ASSERT_EQ(first.analyse(), StageResult::Done);
    EXPECT_EQ(second.takeRunLock(lockPath), EWOULDBLOCK) << "held between stages too";
    EXPECT_EQ(first.takeRunLock(lockPath), EBUSY) << "a run in progress takes no lock";
    ASSERT_EQ(first.apply(), StageResult::Done);
    EXPECT_EQ(second.takeRunLock(lockPath), EWOULDBLOCK);
    ASSERT_EQ(first.finish(), StageResult::RunEnded);
    EXPECT_EQ(second.takeRunLock(lockPath), 0) << "the end of the run lets the lock go";
    EXPECT_EQ(second.runAll(SRunOptions{}), RunOutcome::Completed) << sink.log;
    EXPECT_EQ(first.takeRunLock(lockPath), 0);
}

// Stops its apply once the first copy has been carried out, and counts the copies made.
class StoppedOnceRun : public CSyncRun {
public:
    using CSyncRun::CSyncRun;
    void OnCopy(const std::string& source, const std::string& target, int reason,
                bool done) override {
        CSyncRun::OnCopy(source, target, reason, done);
        if (done) {
            ++copies[fs::path(source).filename()];
            if (stopAfterFirstCopy && std::exchange(firstCopy, false)) {
                task().stop();
            }
        }
    }
    bool stopAfterFirstCopy = true;
    bool firstCopy = true;
    std::map<std::string, int> copies;
};

// The desktop's "Sync" after a stop in the middle of an apply goes on with the same plan, the
// person's changes to it kept: nothing is analysed again, nothing is carried out twice, and the
// run keeps its lock until it ends. Without the resumable apply (the CLI, the daemon) the stop
// ends the run as before.
TEST_F(RunDriverTest, AResumableRunStoppedInItsApplyGoesOnWithTheSamePlan) {
    // Above the size of copies made in batches: each is carried out on its own.
    const auto more = [](int i) {
        return std::string((1u << 20) + 1, static_cast<char>('0' + i));
    };
    for (int i = 1; i <= 6; ++i) {
        dir.writeFile("left/more" + std::to_string(i) + ".txt", more(i));
    }
    const std::string lockPath = dir / "locks/stages.lock";
    for (const bool resumable : {false, true}) {
        SCOPED_TRACE(resumable ? "resumable" : "not resumable");
        const test::TempDir right;
        for (const char* name : {"gone.txt", "same.txt"}) {
            fs::copy_file(dir / ("right/" + std::string(name)), right / name);
            setTime(right / name, 1600000000);
        }
        record.rightPath = right.path();
        StoppedOnceRun run(record, &sink);
        run.setResumableApply(resumable);
        ASSERT_EQ(run.takeRunLock(lockPath), 0);
        ASSERT_EQ(run.start(SRunOptions{}), StageResult::Done);
        ASSERT_EQ(run.analyse(), StageResult::Done) << sink.log;
        // The person's changes: one copy left out, one copy turned into a deletion.
        topItem(run.leftTree(), "keep.txt")->action = kActionNone;
        topItem(run.rightTree(), "gone.txt")->action = kActionDeleteRight;
        sink.log.clear();

        const StageResult stopped = run.apply();
        EXPECT_NE(occurrences(sink.log, "cancelled"), 0u) << sink.log;
        const Tree partly = snapshot(right.path());
        EXPECT_LT(partly.size(), 9u) << "the stop came in the middle: " << sink.log;
        EXPECT_EQ(run.copies.size() + 2, partly.size()) << sink.log;
        CSyncRun other(record, &sink);
        if (!resumable) {
            EXPECT_EQ(stopped, StageResult::RunEnded);
            EXPECT_EQ(run.stage(), RunStage::Ended);
            EXPECT_EQ(run.outcome(), RunOutcome::Stopped);
            EXPECT_EQ(run.apply(), StageResult::OutOfOrder);
            EXPECT_EQ(other.takeRunLock(lockPath), 0) << "the ended run let its lock go";
            continue;
        }
        EXPECT_EQ(stopped, StageResult::Paused);
        EXPECT_EQ(run.stage(), RunStage::Analysed);
        EXPECT_TRUE(run.applyPaused());
        EXPECT_FALSE(run.task().isStopping()) << "the stop was taken back for the next apply";
        EXPECT_EQ(other.takeRunLock(lockPath), EWOULDBLOCK) << "the paused run keeps its lock";

        ASSERT_EQ(run.apply(), StageResult::Done) << sink.log;
        EXPECT_EQ(occurrences(sink.log, "Analyzing"), 0u) << "no new analysis: " << sink.log;
        Tree expected{{"copy.txt", "copy me"}, {"same.txt", "same"}};
        for (int i = 1; i <= 6; ++i) {
            expected["more" + std::to_string(i) + ".txt"] = more(i);
        }
        EXPECT_EQ(snapshot(right.path()), expected) << sink.log;
        EXPECT_EQ(snapshot(dir / "left").count("gone.txt"), 0u) << "the deletion held";
        for (const auto& [name, count] : run.copies) {
            EXPECT_EQ(count, 1) << name << " copied more than once";
        }
        EXPECT_EQ(run.copies.size(), 7u);
        EXPECT_EQ(run.finish(), StageResult::RunEnded);
        EXPECT_EQ(run.outcome(), RunOutcome::Completed) << sink.log;
        EXPECT_EQ(occurrences(sink.log, "Total Time"), 1u) << sink.log;
        EXPECT_EQ(run.counters().differences, 1u) << "the check analysis finds keep.txt";
        EXPECT_EQ(other.takeRunLock(lockPath), 0);
    }
}

// A stop that comes after an entry was done, before the next one began, is a line of its own.
TEST_F(RunDriverTest, AStopBetweenTwoEntriesIsALineOfItsOwn) {
    const test::TempDir left;
    const test::TempDir right;
    // Above the size of copies made in batches, so that each copy is an entry of its own.
    left.writeFile("one.txt", std::string((1u << 20) + 1, '1'));
    left.writeFile("two.txt", std::string((1u << 20) + 1, '2'));
    record.leftPath = left.path();
    record.rightPath = right.path();
    StoppedOnceRun run(record, &sink);
    ASSERT_EQ(run.start(SRunOptions{}), StageResult::Done);
    ASSERT_EQ(run.analyse(), StageResult::Done) << sink.log;
    sink.log.clear();
    EXPECT_EQ(run.apply(), StageResult::RunEnded) << sink.log;
    EXPECT_EQ(run.outcome(), RunOutcome::Stopped) << sink.log;
    EXPECT_NE(sink.log.find("......done\ncancelled"), std::string::npos) << sink.log;
}

// The closing line's time is the apply's: the minutes a person spends reading the plan between
// the analysis and "Sync" are not counted.
TEST_F(RunDriverTest, TotalTimeCountsFromTheStartOfTheApply) {
    CSyncRun run(record, &sink);
    std::int64_t clock = 1000;
    run.setClockForTesting([&clock] { return clock; });
    ASSERT_EQ(run.start(SRunOptions{}), StageResult::Done) << run.refusal();
    clock += 3; // the analysis
    ASSERT_EQ(run.analyse(), StageResult::Done) << sink.log;
    clock += 45; // the person reads the list
    ASSERT_EQ(run.apply(), StageResult::Done) << sink.log;
    clock += 2; // the apply
    EXPECT_EQ(run.finish(), StageResult::RunEnded);
    EXPECT_NE(sink.log.find("Total Time: 02 Secs"), std::string::npos) << sink.log;
}

// A copy within a pair names the state the row showed, whichever way the person sent the file.
TEST_F(RunDriverTest, ACopyIsLoggedWithItsRowsStateWhateverTheOverride) {
    struct Case {
        const char* what;
        std::time_t leftTime;
        std::time_t rightTime;
        bool toLeft; // "Copy to Left" rather than "Copy to Right"
        const char* logged;
    };
    const Case cases[] = {
        {"newer on left, copied to the right", 1600000100, 1600000000, false,
         "Copying (Newer on left)"},
        {"newer on left, copied to the left", 1600000100, 1600000000, true,
         "Copying (Newer on left)"},
        {"older on left, copied to the left", 1600000000, 1600000100, true,
         "Copying (Older on left)"},
        {"older on left, copied to the right", 1600000000, 1600000100, false,
         "Copying (Older on left)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const test::TempDir left;
        const test::TempDir right;
        left.writeFile("pair.txt", "left");
        right.writeFile("pair.txt", "right");
        setTime(left / "pair.txt", c.leftTime);
        setTime(right / "pair.txt", c.rightTime);
        record.leftPath = left.path();
        record.rightPath = right.path();
        TextSink log;
        CSyncRun run(record, &log);
        ASSERT_EQ(run.start(SRunOptions{}), StageResult::Done) << run.refusal();
        ASSERT_EQ(run.analyse(), StageResult::Done) << log.log;
        CSyncItem* pair = topItem(run.leftTree(), "pair.txt");
        ASSERT_NE(pair, nullptr);
        overrideAction(*pair, c.toLeft ? kActionCopyRightToLeft : kActionCopyLeftToRight);
        ASSERT_EQ(run.apply(), StageResult::Done) << log.log;
        EXPECT_NE(log.log.find(c.logged), std::string::npos) << log.log;
        EXPECT_EQ(test::contentOrEmpty(right / "pair.txt"),
                  test::contentOrEmpty(left / "pair.txt"));
        EXPECT_EQ(run.finish(), StageResult::RunEnded);
    }
}

} // namespace
} // namespace tdv
