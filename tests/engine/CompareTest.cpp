/*
 * Checks the analysis pass that pairs the entries of a left and a right tree and plans a state and
 * an action for each item, mostly on a FakeFileSystem filled from fixture lists. Each test builds
 * both trees, runs TestSync::analyse on "/left" and "/right", and then reads back the plan rows,
 * the counters, the reported errors and notices, or single items found by side and relative path.
 * Most behaviour is given as tables of cases, each run on a fresh fake tree so that no case sees
 * another's entries. The last test repeats the unreadable-folder check on a real disk in a child
 * process that runs without privileges.
 */
#include <cerrno>
#include <cstdio>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/engine/SyncHarness.h"
#include "tests/support/PlanRows.h"
#include "tests/support/TempDir.h"
#include "tests/support/Unprivileged.h"

namespace tdv {
namespace {

using test::FixtureEntry;
using test::TestSync;

// Base time for the fixtures; cases shift it by whole seconds, so only the differences between the
// two sides matter.
constexpr std::int64_t T = 1700000000; // a time in seconds since 1970

// A two-way record with the rule preset for that kind; the kind is set first so that the preset is
// applied to the kind the record already holds.
STaskRecord twoWay() {
    STaskRecord record;
    record.kind = kTaskTwoWay;
    record.applyRulePreset();
    return record;
}

// DeleteType is written after the preset, so the argument is what the case gets whatever the
// preset held; by default nothing is deleted.
STaskRecord oneWay(std::uint8_t deleteType = kDeleteNever) {
    STaskRecord record;
    record.kind = kTaskOneWay;
    record.applyRulePreset();
    record.DeleteType = deleteType;
    return record;
}

// One table row: the record to analyse with, both trees as fixture lists, and the plan rows
// expected, keyed by side and relative path.
struct CompareCase {
    const char* name;
    STaskRecord record;
    std::vector<FixtureEntry> left;
    std::vector<FixtureEntry> right;
    // "L:path" / "R:path" -> "state/action"
    std::map<std::string, std::string> expected;
};

// Every case gets its own fake file system and TestSync, and its name tags each failure. An ASSERT
// failure returns from runCases, so the cases after it in the table are not run.
void runCases(const std::vector<CompareCase>& cases) {
    for (const auto& c : cases) {
        FakeFileSystem fake;
        test::addFixture(fake, "/left", c.left);
        test::addFixture(fake, "/right", c.right);
        TestSync sync(c.record, fake);
        ASSERT_TRUE(sync.analyse("/left", "/right")) << c.name;
        EXPECT_EQ(sync.lastResult, kResultOk) << c.name;
        test::expectPlanRows(sync.plan(), c.expected, c.name);
    }
}

// Cases for a file on both sides: the time decides first, then the size when the times are equal,
// and checksum and rule options change the outcome.
TEST(Compare, FilePairsByTimeSizeAndRules) {
    STaskRecord tolerant = twoWay();
    // With a tolerance of 3600 seconds, T+3600 against T is still equal, while T+3601 differs in
    // either direction.
    tolerant.TolerateTimeDiff = true;
    tolerant.TimeTolerance = 3600;
    STaskRecord checksums = twoWay();
    // Equal checksums make a pair equal even 100 seconds apart; unequal checksums leave the
    // decision to the times.
    checksums.CompareCRC = true;
    STaskRecord verify = twoWay();
    // Verification reads content only to catch same time and size with other bytes, as "abc"
    // against "xyz".
    verify.VerifyCRC = true;
    STaskRecord custom = twoWay();
    // A custom task whose rule for a newer left file is no action: the state still shows the left
    // as newer, but no copy is planned.
    custom.kind = kTaskCustom;
    custom.RuleNewerLeft = kActionNone;

    runCases({
        {"equal", twoWay(), {{"f", "x", T}}, {{"f", "x", T}}, {{"L:f", "3/0"}, {"R:f", "3/0"}}},
        {"newer on left",
         twoWay(),
         {{"f", "x", T + 2}},
         {{"f", "x", T}},
         {{"L:f", "1/1"}, {"R:f", "1/1"}}},
        {"newer on right",
         twoWay(),
         {{"f", "x", T}},
         {{"f", "x", T + 2}},
         {{"L:f", "2/2"}, {"R:f", "2/2"}}},
        {"half a second apart is equal",
         twoWay(),
         {{"f", "x", T, 5000000}},
         {{"f", "x", T}},
         {{"L:f", "3/0"}}},
        {"9 999 999 units apart differ",
         twoWay(),
         {{"f", "x", T, 9999999}},
         {{"f", "x", T}},
         {{"L:f", "1/1"}}},
        {"9 999 998 units apart are equal",
         twoWay(),
         {{"f", "x", T, 9999998}},
         {{"f", "x", T}},
         {{"L:f", "3/0"}}},
        {"one hour within tolerance",
         tolerant,
         {{"f", "x", T + 3600}},
         {{"f", "x", T}},
         {{"L:f", "3/0"}}},
        {"one hour and a second past tolerance",
         tolerant,
         {{"f", "x", T + 3601}},
         {{"f", "x", T}},
         {{"L:f", "1/1"}}},
        {"tolerance the other way",
         tolerant,
         {{"f", "x", T}},
         {{"f", "x", T + 3601}},
         {{"L:f", "2/2"}}},
        {"same time, right bigger",
         twoWay(),
         {{"f", "x", T}},
         {{"f", "xy", T}},
         {{"L:f", "6/2"}, {"R:f", "6/2"}}},
        {"same time, left bigger",
         twoWay(),
         {{"f", "xy", T}},
         {{"f", "x", T}},
         {{"L:f", "7/1"}, {"R:f", "7/1"}}},
        {"without checksums content is not read",
         twoWay(),
         {{"f", "abc", T}},
         {{"f", "xyz", T}},
         {{"L:f", "3/0"}}},
        {"equal checksums despite times",
         checksums,
         {{"f", "same", T + 100}},
         {{"f", "same", T}},
         {{"L:f", "3/0"}}},
        {"different checksums fall back to times",
         checksums,
         {{"f", "one", T + 100}},
         {{"f", "two", T}},
         {{"L:f", "1/1"}}},
        {"verify: same time and size, other content",
         verify,
         {{"f", "abc", T}},
         {{"f", "xyz", T}},
         {{"L:f", "9/0"}, {"R:f", "9/0"}}},
        {"custom rule: do nothing for newer left",
         custom,
         {{"f", "x", T + 5}},
         {{"f", "x", T}},
         {{"L:f", "1/0"}, {"R:f", "1/0"}}},
        {"names differing in case are two files between case-sensitive sides",
         twoWay(),
         {{"Report.TXT", "x", T}},
         {{"report.txt", "x", T}},
         {{"L:Report.TXT", "0/1"}, {"R:report.txt", "0/2"}}},
        {"exact name pairs before case",
         twoWay(),
         {{"a.txt", "1", T}, {"A.txt", "2", T}},
         {{"A.txt", "2", T}},
         {{"L:a.txt", "0/1"}, {"L:A.txt", "3/0"}, {"R:A.txt", "3/0"}}},
    });
}

// A side that folds case holds one file for both spellings, so there the leftovers pair without
// regard to case, whichever side folds; folders of such a pair take their pairing below.
TEST(Compare, WhereASideFoldsCaseNamesDifferingInCasePair) {
    // Like CompareCase without a record, plus which side folds case.
    struct Case {
        const char* name;
        bool leftFolds;
        std::vector<FixtureEntry> left;
        std::vector<FixtureEntry> right;
        std::map<std::string, std::string> expected;
    };
    const Case cases[] = {
        {"right folds",
         false,
         {{"Report.TXT", "x", T}},
         {{"report.txt", "x", T}},
         {{"L:Report.TXT", "3/0"}, {"R:report.txt", "3/0"}}},
        {"left folds",
         true,
         {{"Report.TXT", "new", T + 5}},
         {{"report.txt", "x", T}},
         {{"L:Report.TXT", "1/1"}, {"R:report.txt", "1/1"}}},
        {"exact name first",
         false,
         {{"a.txt", "1", T}, {"A.txt", "2", T}},
         {{"A.txt", "2", T}},
         {{"L:A.txt", "3/0"}, {"R:A.txt", "3/0"}}},
        {"folders pair, and their entries below",
         false,
         {{"Photos/"}, {"Photos/IMG.JPG", "x", T}},
         {{"PHOTOS/"}, {"PHOTOS/img.jpg", "x", T}},
         {{"L:Photos", "8/0"}, {"L:Photos/IMG.JPG", "3/0"}, {"R:PHOTOS/img.jpg", "3/0"}}},
    };
    // Each case gets a fresh fake tree; only the side named by leftFolds is given the folding
    // traits, so one side is case-sensitive and the other folds.
    for (const auto& c : cases) {
        FakeFileSystem fake;
        test::addFixture(fake, "/left", c.left);
        test::addFixture(fake, "/right", c.right);
        fake.setFolderTraits(c.leftFolds ? "/left" : "/right", {true, false});
        const STaskRecord record = twoWay();
        TestSync sync(record, fake);
        ASSERT_TRUE(sync.analyse("/left", "/right")) << c.name;
        test::expectPlanRows(sync.plan(), c.expected, c.name);
    }
}

// Foo and foo of a case-sensitive side would land on one file of a side that folds case, each
// replacing the other on every run: both are reported and neither is planned.
TEST(Compare, NamesClashingOnACaseFoldingTargetAreReportedAndLeftAlone) {
    // Adds the record, since the clash is checked for both one-way and two-way tasks, and the full
    // paths expected in the error list, in that order.
    struct Case {
        const char* name;
        STaskRecord record;
        bool leftFolds;
        std::vector<FixtureEntry> left;
        std::vector<FixtureEntry> right;
        std::map<std::string, std::string> expected;
        std::vector<std::string> reported;
    };
    // In "two folders", Dir and dir would both land on the right's DIR: the pair that matches by
    // case folding is compared, but the clashing names are reported and get no copy.
    const Case cases[] = {
        {"two new files",
         oneWay(),
         false,
         {{"Foo", "1", T}, {"foo", "2", T}, {"bar", "3", T}},
         {},
         {{"L:Foo", "0/0"}, {"L:foo", "0/0"}, {"L:bar", "0/1"}},
         {"/left/Foo", "/left/foo"}},
        {"one of them paired with the target's file",
         oneWay(),
         false,
         {{"Foo", "1", T + 9}, {"foo", "2", T + 9}},
         {{"FOO", "0", T}},
         {{"L:Foo", "1/0"}, {"L:foo", "0/0"}, {"R:FOO", "1/0"}},
         {"/left/Foo", "/left/foo"}},
        {"the case-sensitive side on the right, two-way",
         twoWay(),
         true,
         {{"FOO", "0", T}},
         {{"Foo", "1", T + 9}, {"foo", "2", T + 9}},
         {{"L:FOO", "2/0"}, {"R:foo", "0/0"}},
         {"/right/Foo", "/right/foo"}},
        {"inside a folder only on the case-sensitive side",
         oneWay(),
         false,
         {{"new/"}, {"new/Foo", "1", T}, {"new/foo", "2", T}, {"new/ok", "3", T}},
         {},
         {{"L:new", "0/1"}},
         {"/left/new/Foo", "/left/new/foo"}},
        {"two folders",
         oneWay(),
         false,
         {{"Dir/"}, {"Dir/a", "1", T}, {"dir/"}, {"dir/b", "2", T}},
         {{"DIR/"}},
         {{"L:Dir", "8/0"}, {"L:Dir/a", "0/0"}, {"L:dir", "0/0"}},
         {"/left/Dir", "/left/dir"}},
    };
    // The same fresh setup per case as in the test above, with the error list checked as well.
    for (const auto& c : cases) {
        FakeFileSystem fake;
        test::addFixture(fake, "/left", c.left);
        test::addFixture(fake, "/right", c.right);
        fake.setFolderTraits(c.leftFolds ? "/left" : "/right", {true, false});
        TestSync sync(c.record, fake);
        ASSERT_TRUE(sync.analyse("/left", "/right")) << c.name;
        test::expectPlanRows(sync.plan(), c.expected, c.name);
        // The number of errors must equal the number of reported paths before they are compared by
        // index.
        ASSERT_EQ(sync.errors.size(), c.reported.size()) << c.name;
        for (std::size_t i = 0; i < c.reported.size(); ++i) {
            // rfind with position 0 only matches at the start, so each error must begin with its
            // path followed by ": ".
            EXPECT_EQ(sync.errors[i].first.rfind(c.reported[i] + ": ", 0), 0u)
                << c.name << ": " << sync.errors[i].first;
            // "/left/new/Foo" -> the left item "new/Foo"; the apply pass skips blocked items.
            const bool left = c.reported[i].rfind("/left/", 0) == 0;
            // The side prefix is cut off: "/left/" has 6 characters and "/right/" 7, so
            // "/left/new/Foo" becomes the left item "new/Foo".
            const CSyncItem* item = sync.find(left, c.reported[i].substr(left ? 6 : 7));
            ASSERT_NE(item, nullptr) << c.reported[i];
            // Being reported is not enough; the item must also carry the blocked flag.
            EXPECT_TRUE(item->blocked) << c.name << ": " << c.reported[i];
        }
    }
}

// FAT keeps times in 2-second steps: a copy of an odd-second file is a second off its source,
// and must not be copied again on every run.
TEST(Compare, OnACoarseTimeSideTimesWithinTwoSecondsAreEqual) {
    // The right side gets traits {true, true}; the second tree, without traits, shows what the
    // same times give with exact times.
    FakeFileSystem fake;
    // "odd" is 1.5 seconds off the right (T+1 plus half a second against T), sub/odd is 1 second
    // off, and "apart" is 3 seconds off, beyond the two-second allowance.
    test::addFixture(
        fake, "/left",
        {{"odd", "x", T + 1, 5000000}, {"apart", "x", T + 5}, {"sub/"}, {"sub/odd", "x", T + 3}});
    test::addFixture(fake, "/right",
                     {{"odd", "x", T}, {"apart", "x", T + 2}, {"sub/"}, {"sub/odd", "x", T + 2}});
    fake.setFolderTraits("/right", {true, true});
    const STaskRecord record = oneWay();
    TestSync sync(record, fake);
    ASSERT_TRUE(sync.analyse("/left", "/right"));
    const auto plan = sync.plan();
    EXPECT_EQ(plan.at("L:odd"), "3/0");
    EXPECT_EQ(plan.at("L:sub/odd"), "3/0");
    EXPECT_EQ(plan.at("L:apart"), "1/1");
    // Two pairs are equal only because of the allowance, yet a single notice is expected.
    EXPECT_EQ(sync.notices.size(), 1u) << "the tolerance is noted once";

    FakeFileSystem exact;
    test::addFixture(exact, "/left", {{"odd", "x", T + 1}});
    test::addFixture(exact, "/right", {{"odd", "x", T}});
    TestSync precise(record, exact);
    ASSERT_TRUE(precise.analyse("/left", "/right"));
    // With exact times a one-second gap is a difference, and no notice is written.
    EXPECT_EQ(precise.plan().at("L:odd"), "1/1");
    EXPECT_TRUE(precise.notices.empty());
}

// Cases for entries present on one side only, where the task kind, the deletion setting and the
// empty-folder option decide what is planned.
TEST(Compare, OneSidedEntriesFollowTheRules) {
    STaskRecord noEmpty = oneWay();
    // EmptyFolders off leaves a folder with no entries unplanned; a folder that holds a file is
    // still copied.
    noEmpty.EmptyFolders = false;
    STaskRecord deleteLeft = twoWay();
    deleteLeft.kind = kTaskCustom;
    // A custom rule that deletes left-only entries, with the trash chosen as delete type, as the
    // case name says the rule needs one.
    deleteLeft.RuleOnlyLeft = kActionDeleteLeft;
    deleteLeft.DeleteType = kDeleteToTrash;

    runCases({
        {"two-way copies both ways",
         twoWay(),
         {{"l", "x"}, {"dl/"}, {"dl/f"}},
         {{"r", "x"}, {"dr/"}},
         {{"L:l", "0/1"}, {"R:r", "0/2"}, {"L:dl", "0/1"}, {"R:dr", "0/2"}}},
        {"one-way: right newer is overwritten",
         oneWay(),
         {{"f", "x", T}},
         {{"f", "x", T + 5}},
         {{"L:f", "2/1"}, {"R:f", "2/1"}}},
        {"one-way: only right kept while deletion is off",
         oneWay(),
         {},
         {{"r", "x"}},
         {{"R:r", "0/0"}}},
        {"one-way: only right deleted when deletion is on",
         oneWay(kDeleteToTrash),
         {},
         {{"r", "x"}, {"d/"}, {"d/f"}},
         {{"R:r", "0/4"}, {"R:d", "0/4"}}},
        {"empty folder copied with EmptyFolders", oneWay(), {{"empty/"}}, {}, {{"L:empty", "0/1"}}},
        {"empty folder left alone without EmptyFolders",
         noEmpty,
         {{"empty/"}, {"full/"}, {"full/f"}},
         {},
         {{"L:empty", "0/0"}, {"L:full", "0/1"}}},
        {"delete left needs a delete type", deleteLeft, {{"l", "x"}}, {}, {{"L:l", "0/3"}}},
        {"inside a one-sided folder nothing is compared",
         twoWay(),
         {{"d/"}, {"d/f"}},
         {},
         {{"L:d", "0/1"}, {"L:d/f", "-1/0"}}},
    });
}

// A name that is a file on one side and a folder on the other: both rows get the conflict state,
// and only the left row gets an action.
TEST(Compare, ConflictsBetweenFilesAndFolders) {
    runCases({
        {"file on left, folder on right",
         twoWay(),
         {{"x", "data"}},
         {{"x/"}, {"x/f"}},
         {{"L:x", "4/1"}, {"R:x", "4/0"}}},
        {"folder on left, file on right",
         twoWay(),
         {{"x/"}, {"x/f"}},
         {{"x", "data"}},
         {{"L:x", "5/1"}, {"R:x", "5/0"}}},
    });
}

// Exceptions are pattern and flag pairs; with the flag set the pattern is a regex that must match
// the whole string.
TEST(Compare, ExcludedEntriesKeepTheirStateAndGetNoCopy) {
    STaskRecord excluding = twoWay();
    // The plain pattern "secret" excludes "secret.txt" and "d/secret", so it matches part of a
    // name.
    excluding.exceptions = {{"secret", false}};
    STaskRecord regex = twoWay();
    // As whole-string regexes, ".*\.tmp" and "tmp" exclude "a.tmp" and "tmp" but not "tmpfile".
    regex.exceptions = {{".*\\.tmp", true}, {"tmp", true}};
    STaskRecord leftOnly = twoWay();
    // The regex is matched against the full path, so only the left copy is excluded; its right
    // partner keeps its state but gets no action.
    leftOnly.exceptions = {{"/left/secret\\.txt", true}};
    runCases({
        {"excluded pair: the partner keeps no action",
         leftOnly,
         {{"secret.txt", "x", T + 10}},
         {{"secret.txt", "x", T}},
         {{"L:secret.txt", "1/6"}, {"R:secret.txt", "1/0"}}},
        {"pattern matching both sides excludes both",
         excluding,
         {{"secret.txt", "x", T + 10}},
         {{"secret.txt", "x", T}},
         {{"L:secret.txt", "1/6"}, {"R:secret.txt", "1/6"}}},
        {"excluded one-sided file", excluding, {{"secret.txt"}}, {}, {{"L:secret.txt", "0/6"}}},
        {"excluded inside a one-sided folder",
         excluding,
         {{"d/"}, {"d/secret"}, {"d/ok"}},
         {},
         {{"L:d", "0/1"}, {"L:d/secret", "-1/6"}, {"L:d/ok", "-1/0"}}},
        {"whole-string regexes",
         regex,
         {{"a.tmp"}, {"tmp"}, {"tmpfile"}},
         {},
         {{"L:a.tmp", "0/6"}, {"L:tmp", "0/6"}, {"L:tmpfile", "0/1"}}},
    });
}

// The differences and byte counters after a two-way analysis of trees with one-sided files, a
// one-sided folder, a paired file and a paired folder.
TEST(Compare, CountsDifferencesAndBytes) {
    STaskRecord record = twoWay();
    FakeFileSystem fake;
    test::addFixture(fake, "/left",
                     {{"only-left", std::string(100, 'l')},
                      {"pair", std::string(30, 'a'), T + 10},
                      {"d/"},
                      {"d/x", std::string(7, 'x')},
                      {"d/y", std::string(3, 'y')},
                      {"d/sub/"},
                      {"d/sub/z", std::string(5, 'z')},
                      {"both/"},
                      {"both/new", std::string(11, 'n')}});
    test::addFixture(fake, "/right",
                     {{"only-right", std::string(50, 'r')},
                      {"pair", std::string(20, 'b'), T},
                      {"both/"},
                      {"both/theirs", std::string(4, 't')}});
    TestSync sync(record, fake);
    ASSERT_TRUE(sync.analyse("/left", "/right"));
    const SSyncCounters& counters = sync.counters();
    // only-left, pair, d (3 files), both/new, only-right, both/theirs
    EXPECT_EQ(counters.differences, 8u);
    // Right gets 100 for only-left, 10 for pair (30 bytes replacing 20 adds only the growth), 15
    // for d (7+3+5) and 11 for both/new, 136 in all.
    EXPECT_EQ(counters.bytesToWriteRight, 100u + 10u + 15u + 11u);
    EXPECT_EQ(counters.bytesToWriteLeft, 50u + 4u);
    // The totals count every file on each side, whether or not it is copied: 156 on the left, 74
    // on the right.
    EXPECT_EQ(counters.leftTotal, 100u + 30u + 15u + 11u);
    EXPECT_EQ(counters.rightTotal, 50u + 20u + 4u);
    // The first argument picks the side; true looks the item up among the left entries.
    const CSyncItem* d = sync.find(true, "d");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->differences, 3u) << "one per file, not per subfolder";
    const CSyncItem* both = sync.find(true, "both");
    ASSERT_NE(both, nullptr);
    EXPECT_EQ(both->differences, 2u) << "the left folder of a pair counts both sides";
}

// A newer file that is smaller than the one it replaces adds nothing to the bytes to write; it
// never takes away from what other copies add, and no count wraps below zero.
TEST(Compare, SmallerReplacementsAddNoBytesToWrite) {
    // The replaced file is 100000 bytes, so any count that subtracted the shrink would wrap far
    // beyond the expected values.
    const std::string big(100000, 'b');
    const std::string small(2, 's');
    struct Case {
        const char* name;
        std::vector<FixtureEntry> left;
        std::vector<FixtureEntry> right;
        std::uint64_t toWriteLeft;
        std::uint64_t toWriteRight;
    };
    // In the third case d/g grows from 2 to 7 bytes, adding 5, while d/f adds 0. In the fourth,
    // d/new adds its 3 bytes to the left and the shrinking d/f adds nothing.
    const Case cases[] = {
        {"newer and smaller on the left", {{"f", small, T + 10}}, {{"f", big, T}}, 0, 0},
        {"newer and smaller on the right", {{"f", big, T}}, {{"f", small, T + 10}}, 0, 0},
        {"in a folder, beside a file that grows",
         {{"d/"}, {"d/f", small, T + 10}, {"d/g", std::string(7, 'g'), T + 10}},
         {{"d/"}, {"d/f", big, T}, {"d/g", std::string(2, 'g'), T}},
         0,
         5},
        {"in a folder, copied to the left beside a new right file",
         {{"d/"}, {"d/f", big, T}},
         {{"d/"}, {"d/f", small, T + 10}, {"d/new", std::string(3, 'n'), T}},
         3,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeFileSystem fake;
        test::addFixture(fake, "/left", c.left);
        test::addFixture(fake, "/right", c.right);
        STaskRecord record = twoWay();
        TestSync sync(record, fake);
        ASSERT_TRUE(sync.analyse("/left", "/right"));
        EXPECT_EQ(sync.counters().bytesToWriteLeft, c.toWriteLeft);
        EXPECT_EQ(sync.counters().bytesToWriteRight, c.toWriteRight);
    }
}

// A one-sided folder holding no file still counts as one difference, though the count elsewhere is
// per file.
TEST(Compare, EmptyOneSidedFolderCountsOneDifference) {
    STaskRecord record = twoWay();
    FakeFileSystem fake;
    test::addFixture(fake, "/left", {{"empty/"}});
    test::addFixture(fake, "/right", {});
    TestSync sync(record, fake);
    ASSERT_TRUE(sync.analyse("/left", "/right"));
    EXPECT_EQ(sync.counters().differences, 1u);
}

// A folder that cannot be listed must never look empty: a mirror would delete the other side.
TEST(Compare, UnreadableFolderPlansNothingOnEitherSide) {
    // Runs once with one locked folder and once with the whole left root locked.
    for (const bool rootLocked : {false, true}) {
        // Deletion is on, so a locked folder read as empty would plan deletions on the right.
        STaskRecord record = oneWay(kDeleteForGood);
        FakeFileSystem fake;
        test::addFixture(fake, "/left", {{"locked/"}, {"locked/a"}, {"open/"}, {"open/new"}});
        test::addFixture(fake, "/right",
                         {{"locked/"},
                          {"locked/a"},
                          {"locked/b"},
                          {"locked/sub/"},
                          {"locked/sub/c"},
                          {"open/"},
                          {"open/stale"}});
        // Listing the path fails with EACCES; exactly one error is expected, however many entries
        // lie below.
        fake.failPath(rootLocked ? "/left" : "/left/locked", EACCES);
        TestSync sync(record, fake);
        ASSERT_TRUE(sync.analyse("/left", "/right"));
        EXPECT_EQ(sync.errors.size(), 1u);
        const auto plan = sync.plan();
        for (const auto& [path, stateAndAction] : plan) {
            const bool inLocked = path.find("locked") != std::string::npos;
            if (rootLocked || inLocked) {
                // The text after the first '/' is the action, and it must be 0 for every row under
                // the locked part.
                EXPECT_EQ(stateAndAction.substr(stateAndAction.find('/')), "/0")
                    << (rootLocked ? "locked root: " : "locked folder: ") << path;
            }
        }
        // With only a subfolder locked, its sibling still copies and deletes as usual.
        if (!rootLocked) {
            EXPECT_EQ(plan.at("R:open/stale"), "0/4") << "readable folders still sync";
            EXPECT_EQ(plan.at("L:open/new"), "0/1");
        }
    }
}

// The locked folder faces a file of the same name; both rows keep the conflict state and neither
// gets an action.
TEST(Compare, UnreadableFolderInAConflictIsLeftAlone) {
    STaskRecord record = twoWay();
    FakeFileSystem fake;
    test::addFixture(fake, "/left", {{"x/"}, {"x/f"}});
    test::addFixture(fake, "/right", {{"x", "file"}});
    fake.failPath("/left/x", EACCES);
    TestSync sync(record, fake);
    ASSERT_TRUE(sync.analyse("/left", "/right"));
    EXPECT_EQ(sync.plan().at("L:x"), "5/0");
    EXPECT_EQ(sync.plan().at("R:x"), "5/0");
}

// Each side's content read failing with EIO must keep checksums out of the decision.
TEST(Compare, ChecksumsOnlyCountWhenBothWereRead) {
    STaskRecord record = twoWay();
    record.CompareCRC = true;
    FakeFileSystem fake;
    test::addFixture(fake, "/left", {{"f", "one", T + 100}});
    test::addFixture(fake, "/right", {{"f", "two", T}});
    // Neither content can be read: two unknown checksums are not two equal checksums.
    fake.failPath("/left/f", EIO);
    fake.failPath("/right/f", EIO);
    TestSync sync(record, fake);
    ASSERT_TRUE(sync.analyse("/left", "/right"));
    EXPECT_EQ(sync.plan().at("L:f"), "1/1");

    // Verification with only the left content unreadable: same time and size then stay equal
    // instead of being flagged.
    STaskRecord verify = twoWay();
    verify.VerifyCRC = true;
    FakeFileSystem oneSided;
    test::addFixture(oneSided, "/left", {{"f", "abc", T}});
    test::addFixture(oneSided, "/right", {{"f", "xyz", T}});
    oneSided.failPath("/left/f", EIO);
    TestSync verifying(verify, oneSided);
    ASSERT_TRUE(verifying.analyse("/left", "/right"));
    EXPECT_EQ(verifying.plan().at("L:f"), "3/0") << "one missing checksum verifies nothing";
}

// A trailing '@' in a fixture name makes a link whose target text is the content; the plan key
// drops the '@'.
TEST(Compare, LinksCompareByTheirTextAndTime) {
    STaskRecord checksums = twoWay();
    checksums.CompareCRC = true;
    runCases({
        {"same text and time", twoWay(), {{"l@", "a/b", T}}, {{"l@", "a/b", T}}, {{"L:l", "3/0"}}},
        {"other text of the same length",
         twoWay(),
         {{"l@", "a/b", T}},
         {{"l@", "a/c", T}},
         {{"L:l", "9/0"}, {"R:l", "9/0"}}},
        {"same text, newer on the left",
         twoWay(),
         {{"l@", "a/b", T + 5}},
         {{"l@", "a/b", T}},
         {{"L:l", "1/1"}}},
        {"a link never matches a file holding its text",
         checksums,
         {{"l@", "a/b", T + 5}},
         {{"l", "a/b", T}},
         {{"L:l", "1/1"}}},
    });
}

// The first pattern fails to compile and is reported once, though three entries are checked; the
// plain pattern after it still excludes "keep-me".
TEST(Compare, InvalidRegexIsReportedOnceAndLaterPatternsApply) {
    STaskRecord record = twoWay();
    record.exceptions = {{"(unclosed", true}, {"keep", false}};
    FakeFileSystem fake;
    test::addFixture(fake, "/left", {{"keep-me"}, {"a"}, {"b"}});
    test::addFixture(fake, "/right", {});
    TestSync sync(record, fake);
    ASSERT_TRUE(sync.analyse("/left", "/right"));
    ASSERT_EQ(sync.errors.size(), 1u);
    EXPECT_NE(sync.errors[0].first.find("Invalid Regex: (unclosed"), std::string::npos);
    EXPECT_EQ(sync.plan().at("L:keep-me"), "0/6");
    EXPECT_EQ(sync.plan().at("L:a"), "0/1");
}

// The analysis is stopped from within its own progress callback.
TEST(Compare, StopDuringTheAnalysisEndsItAsStopped) {
    STaskRecord record = twoWay();
    FakeFileSystem fake;
    test::addFixture(fake, "/left", {{"a"}});
    test::addFixture(fake, "/right", {{"b"}});
    class StoppingSync : public TestSync {
    public:
        using TestSync::TestSync;

    protected:
        // On the second counted entry stop() is called; the callback still returns true, so the
        // stop comes from stop() alone.
        bool OnEntryCounted(std::uint64_t count) override {
            if (count == 2) {
                stop();
            }
            return true;
        }
    } sync(record, fake);
    // A stopped analysis still returns true; the stop shows only in lastResult.
    ASSERT_TRUE(sync.analyse("/left", "/right"));
    EXPECT_EQ(sync.lastResult, kResultStopped);
}

} // namespace
} // namespace tdv

namespace tdv {
namespace {

// The same promise on a real disk, with a folder of mode 000. Root reads such a folder anyway, so
// as root the analysis runs in a child process that has given up its privileges.
TEST(Compare, FolderWithModeZeroOnDiskPlansNothingOnTheRight) {
    // A real temporary tree; the right side holds extra files under locked/ that a deleting mirror
    // would remove.
    test::TempDir dir;
    dir.writeFile("left/locked/a", "a");
    dir.writeFile("left/open/new", "n");
    dir.writeFile("right/locked/a", "a");
    dir.writeFile("right/locked/b", "b");
    dir.writeFile("right/open/new", "n");
    // The temporary root is opened to 0755, so that a process that has given up its privileges can
    // still reach the trees.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod((dir / "left/locked").c_str(), 0), 0);

    // The lambda returns an empty string on success and a message otherwise, so that its result
    // can be reported from the child process.
    const auto analyse = [&]() -> std::string {
        STaskRecord record = oneWay(kDeleteForGood);
        // Without a fake file system, TestSync works on the disk.
        TestSync sync(record);
        if (!sync.analyse(dir / "left", dir / "right")) {
            return "analysis did not finish";
        }
        const auto plan = sync.plan();
        // Each locked row must be present in the plan and have action 0; a missing row fails too.
        for (const char* path : {"R:locked", "R:locked/a", "R:locked/b", "L:locked"}) {
            const auto found = plan.find(path);
            if (found == plan.end() || found->second.substr(found->second.find('/')) != "/0") {
                return std::string("planned something for ") + path;
            }
        }
        // The single error must carry EACCES as its errno.
        if (sync.errors.size() != 1 || sync.errors[0].second != EACCES) {
            return "the unreadable folder was not reported";
        }
        return {};
    };

    // runUnprivileged runs the lambda and hands back its string; empty means every check passed.
    EXPECT_EQ(test::runUnprivileged(analyse), "");
}

} // namespace
} // namespace tdv
