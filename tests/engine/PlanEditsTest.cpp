// Changes to an analysed plan: what a folder's new action does to each item below it, and that
// the planned actions come back.
#include "engine/PlanEdits.h"

#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "engine/SyncRun.h"
#include "tests/support/TempDir.h"

namespace tdv {
namespace {

class QuietSink : public LogSink {
public:
    void appendToPane(const std::string& /*text*/, LogStyle /*style*/) override {}
};

CSyncItem* child(CItemList& list, const std::string& name) {
    for (auto& entry : list) {
        if (entry->name == name) {
            return &asSync(*entry);
        }
    }
    return nullptr;
}

class PlanEditsTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* path :
             {"left/pair/both.txt", "right/pair/both.txt", "left/pair/leftonly.txt",
              "right/pair/rightonly.txt", "right/pair/rightdir/inside.txt"}) {
            dir.writeFile(path, path);
            const timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, (dir / path).c_str(), times, 0), 0);
        }
        record.kind = kTaskTwoWay;
        record.applyRulePreset();
        record.DeleteType = kDeleteForGood;
        record.leftPath = dir / "left";
        record.rightPath = dir / "right";
        run = std::make_unique<CSyncRun>(record, &sink);
        ASSERT_EQ(run->start(SRunOptions{}), StageResult::Done);
        ASSERT_EQ(run->analyse(), StageResult::Done);
        settleInheritedPlan(*run);
        left = child(run->leftTree().items, "pair");
        ASSERT_NE(left, nullptr);
        right = left->partner;
        ASSERT_NE(right, nullptr);
    }

    test::TempDir dir;
    STaskRecord record;
    QuietSink sink;
    std::unique_ptr<CSyncRun> run;
    CSyncItem* left = nullptr;
    CSyncItem* right = nullptr;
};

TEST_F(PlanEditsTest, ContentOfAOneSidedFolderSaysWhatHappensToIt) {
    CSyncItem* inside = child(*child(*right->entries, "rightdir")->entries, "inside.txt");
    ASSERT_NE(inside, nullptr);
    EXPECT_EQ(inside->state, kStateOnlyHere);
    EXPECT_EQ(inside->side, kSideRight);
    EXPECT_EQ(inside->action, kActionCopyRightToLeft);
}

TEST_F(PlanEditsTest, AFolderActionReachesOnlyTheItemsItCanApplyTo) {
    struct Case {
        std::uint8_t action;
        std::uint8_t both, leftOnly, rightOnly, inside;
    };
    const Case cases[] = {
        {kActionCopyLeftToRight, kActionCopyLeftToRight, kActionCopyLeftToRight, kActionNone,
         kActionNone},
        {kActionCopyRightToLeft, kActionCopyRightToLeft, kActionNone, kActionCopyRightToLeft,
         kActionCopyRightToLeft},
        {kActionDeleteLeft, kActionDeleteLeft, kActionDeleteLeft, kActionNone, kActionNone},
        {kActionDeleteRight, kActionDeleteRight, kActionNone, kActionDeleteRight,
         kActionDeleteRight},
        {kActionDeleteBoth, kActionDeleteBoth, kActionDeleteLeft, kActionDeleteRight,
         kActionDeleteRight},
        {kActionExcluded, kActionExcluded, kActionExcluded, kActionExcluded, kActionExcluded},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.action));
        if (c.action == kActionExcluded) {
            excludeItem(*left);
        } else {
            overrideAction(*left, c.action);
        }
        CSyncItem* rightDir = child(*right->entries, "rightdir");
        EXPECT_EQ(child(*left->entries, "both.txt")->action, c.both);
        EXPECT_EQ(child(*right->entries, "both.txt")->action, c.both);
        EXPECT_EQ(child(*left->entries, "leftonly.txt")->action, c.leftOnly);
        EXPECT_EQ(child(*right->entries, "rightonly.txt")->action, c.rightOnly);
        EXPECT_EQ(child(*rightDir->entries, "inside.txt")->action, c.inside);

        restorePlannedActions(*left);
        // The right copy is the bigger one.
        EXPECT_EQ(child(*left->entries, "both.txt")->action, kActionCopyRightToLeft);
        EXPECT_EQ(child(*right->entries, "both.txt")->action, kActionCopyRightToLeft);
        EXPECT_EQ(child(*left->entries, "leftonly.txt")->action, kActionCopyLeftToRight);
        EXPECT_EQ(child(*right->entries, "rightonly.txt")->action, kActionCopyRightToLeft);
        EXPECT_EQ(child(*rightDir->entries, "inside.txt")->action, kActionCopyRightToLeft);
        EXPECT_EQ(left->action, kActionNone);
    }
}

TEST_F(PlanEditsTest, ExcludeAllFindsTheNameAtAnyDepthWhateverItsCase) {
    excludeAllNamed(*run, "INSIDE.TXT");
    CSyncItem* inside = child(*child(*right->entries, "rightdir")->entries, "inside.txt");
    EXPECT_EQ(inside->action, kActionExcluded);
    EXPECT_EQ(inside->savedAction, kActionCopyRightToLeft);
    EXPECT_EQ(child(*right->entries, "rightonly.txt")->action, kActionCopyRightToLeft);
}

} // namespace
} // namespace tdv
