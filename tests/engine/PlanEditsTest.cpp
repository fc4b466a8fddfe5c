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

// Discards all output, since these tests check only the plan.
class QuietSink : public LogSink {
public:
    void appendToPane(const std::string& /*text*/, LogStyle /*style*/) override {}
};

// Returns the first entry with exactly this name, viewed as a sync item, or nullptr. Callers that
// dereference the result rely on the name being present.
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
    // Each file's content is its own path, so right/pair/both.txt (19 bytes) is one byte longer
    // than left/pair/both.txt (18 bytes). Every file gets the same time, which leaves size as the
    // only difference between the two copies.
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
        // pair exists on both sides, so its partner is the matching right folder. Tests edit
        // through left and read items on both sides.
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

// rightdir exists only on the right, so the file inside it is one-sided too and is planned to be
// copied left along with its folder.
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
    // Each row sets an action on the left pair folder and lists what its items should hold
    // afterwards. Copying left to right reaches both.txt and leftonly.txt but leaves rightonly.txt
    // and the content of rightdir at None. Deleting both turns each one-sided item into a delete
    // of its own side.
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

        // Restoring after each row brings back the analysed plan, including the folder's own None,
        // so every row starts from the same actions.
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
    // The name is matched case-insensitively at any depth. The excluded item keeps its former
    // action in savedAction, and other items keep theirs.
    excludeAllNamed(*run, "INSIDE.TXT");
    CSyncItem* inside = child(*child(*right->entries, "rightdir")->entries, "inside.txt");
    EXPECT_EQ(inside->action, kActionExcluded);
    EXPECT_EQ(inside->savedAction, kActionCopyRightToLeft);
    EXPECT_EQ(child(*right->entries, "rightonly.txt")->action, kActionCopyRightToLeft);
}

// After a stopped apply: a pair the apply has been through on either side keeps its action
// through every edit, while the rest of the folder follows the edit.
TEST_F(PlanEditsTest, EditsPassByPairsAStoppedApplyHasBeenThrough) {
    enum class Edit { Override, Exclude, ExcludeNamed, Restore };
    for (const Edit edit : {Edit::Override, Edit::Exclude, Edit::ExcludeNamed, Edit::Restore}) {
        SCOPED_TRACE(int(edit));
        // Each edit starts from a fresh analysis and settled plan, because the previous edit
        // changed actions and done flags. For Restore, the folder is overridden first so that
        // restoring has something to undo.
        ASSERT_EQ(run->analyse(), StageResult::Done);
        settleInheritedPlan(*run);
        left = child(run->leftTree().items, "pair");
        right = left->partner;
        if (edit == Edit::Restore) {
            overrideAction(*left, kActionDeleteBoth);
        }
        CSyncItem* bothLeft = child(*left->entries, "both.txt");
        CSyncItem* leftOnly = child(*left->entries, "leftonly.txt");
        CSyncItem* rightOnly = child(*right->entries, "rightonly.txt");
        // The apply went through the right copy of both.txt and through leftonly.txt.
        bothLeft->partner->done = true;
        leftOnly->done = true;
        const std::uint8_t bothBefore = bothLeft->action;
        const std::uint8_t leftOnlyBefore = leftOnly->action;
        const std::uint8_t rightOnlyBefore = rightOnly->action;
        switch (edit) {
        case Edit::Override:
            overrideAction(*left, kActionDeleteBoth);
            break;
        case Edit::Exclude:
            excludeItem(*left);
            break;
        case Edit::ExcludeNamed:
            excludeAllNamed(*run, "BOTH.TXT");
            excludeAllNamed(*run, "leftonly.txt");
            excludeAllNamed(*run, "rightonly.txt");
            break;
        case Edit::Restore:
            restorePlannedActions(*left);
            break;
        }
        EXPECT_TRUE(reachedByApply(*bothLeft));
        EXPECT_EQ(bothLeft->action, bothBefore);
        EXPECT_EQ(bothLeft->partner->action, bothBefore);
        EXPECT_EQ(leftOnly->action, leftOnlyBefore);
        EXPECT_FALSE(reachedByApply(*rightOnly));
        EXPECT_NE(rightOnly->action, rightOnlyBefore);
    }
}

} // namespace
} // namespace tdv
