// The apply passes against a file system that refuses single changes: each refused copy,
// deletion, move, rename or folder is an error entry, nothing is reported done that did not
// happen, the old data stays, and the pass goes on with the next entry.
#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/engine/SyncHarness.h"

namespace tdv {
namespace {

using test::FixtureEntry;
using test::TestSync;

// A fixed base time; rows date the left file T + 100 and the right one T, so the left is newer by
// 100 seconds and a one-way pass plans to replace the right file.
constexpr std::int64_t T = 1700000000; // a time in seconds since 1970

// Builds a record of the given kind with its rule preset; DeleteType is assigned after
// applyRulePreset, so the row's deletion mode is what the record carries, whatever the preset set.
STaskRecord task(std::uint8_t kind, std::uint8_t deleteType) {
    STaskRecord record;
    record.kind = kind;
    record.applyRulePreset();
    record.DeleteType = deleteType;
    return record;
}

// Takes and returns the record by value so it can wrap task(...) inside the table's initializer;
// withEmptyFolders works the same way.
STaskRecord withOldFolder(STaskRecord record) {
    record.MoveToOld = true;
    return record;
}

STaskRecord withEmptyFolders(STaskRecord record) {
    record.EmptyFolders = true;
    return record;
}

// One row of the fault table, filled by position in the order of these fields. Steps are strings
// such as "copy /right/b.txt" or "rmdir /right/gone", matched exactly against the harness's done
// list. In the table a refused copy is named by its source path (/left/b.txt), while refused
// deletions, renames and folders are named by their right-side path.
struct WriteFaultCase {
    const char* name;
    STaskRecord record;
    std::vector<FixtureEntry> left;
    std::vector<FixtureEntry> right;
    std::map<std::string, int> failures;         // path -> errno of every change there
    std::vector<std::string> errorAbout;         // each is named by an error entry
    std::vector<std::string> notDone;            // steps never reported done
    std::vector<std::string> done;               // steps done all the same: the pass went on
    std::map<std::string, std::string> contents; // files afterwards
    std::vector<std::string> absent;             // paths that hold nothing afterwards
    // Only the last two rows set these; the rest leave both at 0. With a data-sync errno the whole
    // batch counts as refused: the row expects all three copies named, none done and b.txt still
    // "old". With a folder-sync errno neither copy may be reported done.
    int dataSyncFailure = 0;                     // errno of every sync of batched copies' data
    int folderSyncFailure = 0;                   // errno of every sync of changed folders
};

// Linear search over a short list; true when the value occurs at least once.
bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

TEST(ApplyFaultsTest, RefusedChangesAreErrorsAndNeverReportedDone) {
    // Worked example, first row: a.txt, b.txt and c.txt exist only on the left and every write to
    // /right/b.txt fails with ENOSPC, so the pass must log an error for /left/b.txt, never report
    // "copy /right/b.txt", still copy a.txt and c.txt, and leave no /right/b.txt. The two
    // folder-removal rows expect errors both for the busy file and for its folder, which stays
    // because the file is still in it.
    const std::vector<WriteFaultCase> cases = {
        {"a new file that cannot be written",
         task(kTaskOneWay, kDeleteNever),
         {{"a.txt", "a"}, {"b.txt", "b"}, {"c.txt", "c"}},
         {},
         {{"/right/b.txt", ENOSPC}},
         {"/left/b.txt"},
         {"copy /right/b.txt"},
         {"copy /right/a.txt", "copy /right/c.txt"},
         {{"/right/a.txt", "a"}, {"/right/c.txt", "c"}},
         {"/right/b.txt"}},
        {"a file that cannot be replaced keeps its old content",
         task(kTaskOneWay, kDeleteNever),
         {{"b.txt", "new", T + 100}, {"z.txt", "z"}},
         {{"b.txt", "old", T}},
         {{"/right/b.txt", EIO}},
         {"/left/b.txt"},
         {"copy /right/b.txt"},
         {"copy /right/z.txt"},
         {{"/right/b.txt", "old"}, {"/right/z.txt", "z"}},
         {}},
        {"a file that cannot be deleted",
         task(kTaskOneWay, kDeleteForGood),
         {{"keep.txt", "k"}},
         {{"keep.txt", "k"}, {"gone1.txt", "1"}, {"gone2.txt", "2"}, {"gone3.txt", "3"}},
         {{"/right/gone2.txt", EACCES}},
         {"/right/gone2.txt"},
         {"delete /right/gone2.txt"},
         {"delete /right/gone1.txt", "delete /right/gone3.txt"},
         {{"/right/gone2.txt", "2"}, {"/right/keep.txt", "k"}},
         {"/right/gone1.txt", "/right/gone3.txt"}},
        {"a file that cannot be moved to the trash",
         task(kTaskOneWay, kDeleteToTrash),
         {},
         {{"gone1.txt", "1"}, {"gone2.txt", "2"}},
         {{"/right/gone1.txt", EXDEV}},
         {"/right/gone1.txt"},
         {"delete /right/gone1.txt"},
         {"delete /right/gone2.txt"},
         {{"/right/gone1.txt", "1"}},
         {"/right/gone2.txt"}},
        {"a folder that cannot be created, and the files meant for it",
         task(kTaskOneWay, kDeleteNever),
         {{"new/x.txt", "x"}, {"y.txt", "y"}},
         {},
         {{"/right/new", EROFS}},
         {"/right/new"},
         {"mkdir /right/new", "copy /right/new/x.txt"},
         {"copy /right/y.txt"},
         {{"/right/y.txt", "y"}},
         {"/right/new", "/right/new/x.txt"}},
        {"a replaced file that cannot be set aside into the old folder",
         withOldFolder(task(kTaskOneWay, kDeleteNever)),
         {{"a.txt", "new", T + 100}, {"z.txt", "z"}},
         {{"a.txt", "old", T}},
         {{"/right/~fr_old/a.txt", EIO}},
         {"/right/a.txt"},
         {"move /right/a.txt", "copy /right/a.txt"},
         {"copy /right/z.txt"},
         {{"/right/a.txt", "old"}, {"/right/z.txt", "z"}},
         {"/right/~fr_old/a.txt"}},
        {"a conflicting folder that cannot be renamed aside",
         task(kTaskTwoWay, kDeleteNever),
         {{"x", "file"}, {"z.txt", "z"}},
         {{"x/inside.txt", "in"}},
         {{"/right/x", EACCES}},
         {"/right/x"},
         {"rename /right/x", "copy /right/x"},
         {"copy /right/z.txt"},
         {{"/right/x/inside.txt", "in"}, {"/right/z.txt", "z"}},
         {}},
        {"a conflicting folder whose removal stops at a file that cannot be deleted",
         task(kTaskTwoWay, kDeleteForGood),
         {{"x", "file"}, {"z.txt", "z"}},
         {{"x/a.txt", "a"}, {"x/b.txt", "b"}},
         {{"/right/x/a.txt", EBUSY}},
         {"/right/x/a.txt", "/right/x"},
         {"delete /right/x/a.txt", "rmdir /right/x", "copy /right/x"},
         {"delete /right/x/b.txt", "copy /right/z.txt"},
         {{"/right/x/a.txt", "a"}, {"/right/z.txt", "z"}},
         {"/right/x/b.txt"}},
        {"a folder to be removed that keeps a file that cannot be deleted",
         withEmptyFolders(task(kTaskOneWay, kDeleteForGood)),
         {},
         {{"gone/a.txt", "a"}, {"gone/b.txt", "b"}},
         {{"/right/gone/a.txt", EBUSY}},
         {"/right/gone/a.txt", "/right/gone"},
         {"delete /right/gone/a.txt", "rmdir /right/gone"},
         {"delete /right/gone/b.txt"},
         {{"/right/gone/a.txt", "a"}},
         {"/right/gone/b.txt"}},
        {"a batch of small copies whose data cannot be made durable replaces nothing",
         task(kTaskOneWay, kDeleteNever),
         {{"a.txt", "a"}, {"b.txt", "new", T + 100}, {"c.txt", "c"}},
         {{"b.txt", "old", T}},
         {},
         {"/left/a.txt", "/left/b.txt", "/left/c.txt"},
         {"copy /right/a.txt", "copy /right/b.txt", "copy /right/c.txt"},
         {},
         {{"/right/b.txt", "old"}},
         {"/right/a.txt", "/right/c.txt"},
         EIO},
        {"copies whose folder entries may not be on disk are not reported done",
         task(kTaskOneWay, kDeleteNever),
         {{"a.txt", "a"}, {"c.txt", "c"}},
         {},
         {},
         {"/left/a.txt", "/left/c.txt"},
         {"copy /right/a.txt", "copy /right/c.txt"},
         {},
         {},
         {},
         0,
         EIO},
    };
    // Each row gets a new FakeFileSystem and TestSync, so faults and results of one row cannot
    // leak into the next.
    for (const WriteFaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeFileSystem fake;
        test::addFixture(fake, "/left", c.left);
        test::addFixture(fake, "/right", c.right);
        TestSync sync(c.record, fake);
        // The analysis runs before any fault is installed, so the plan comes from an undamaged
        // view; requiring no errors here means every error checked below came from apply.
        ASSERT_TRUE(sync.analyse("/left", "/right"));
        ASSERT_EQ(sync.lastResult, kResultOk);
        ASSERT_TRUE(sync.errors.empty());
        // Faults go in only now, between analysis and apply; each listed path fails every change
        // with the row's errno.
        for (const auto& [path, error] : c.failures) {
            fake.failWrites(path, error);
        }
        fake.failDataSyncs(c.dataSyncFailure);
        fake.failFolderSyncs(c.folderSyncFailure);
        // A refused change does not fail the pass: apply returns true and lastResult stays
        // kResultOk, the refusals appearing only as error entries.
        ASSERT_TRUE(sync.apply());
        EXPECT_EQ(sync.lastResult, kResultOk);

        // Both lists are flattened to text only to print them beside a failed expectation.
        std::string errorTexts;
        for (const auto& [text, code] : sync.errors) {
            errorTexts += text + " (" + std::to_string(code) + ")\n";
        }
        std::string doneSteps;
        for (const std::string& step : sync.done) {
            doneSteps += step + "\n";
        }
        // At least as many entries as expected paths; extra entries are allowed, since the rows
        // list only the paths that must be named.
        EXPECT_GE(sync.errors.size(), c.errorAbout.size()) << errorTexts;
        for (const std::string& path : c.errorAbout) {
            // An entry counts only if its first member equals the path exactly; the message text
            // itself is not searched.
            const bool named = std::any_of(sync.errors.begin(), sync.errors.end(),
                                           [&](const auto& error) { return error.first == path; });
            EXPECT_TRUE(named) << "no error entry for " << path << "\n" << errorTexts;
        }
        // A refused step must be absent from done, while the steps in c.done prove the pass went
        // on past the refusal.
        for (const std::string& step : c.notDone) {
            EXPECT_FALSE(contains(sync.done, step)) << step << "\n" << doneSteps;
        }
        for (const std::string& step : c.done) {
            EXPECT_TRUE(contains(sync.done, step)) << step << "\n" << doneSteps;
        }
        // Existence is checked before content so a missing file gives its own message, not only a
        // content mismatch.
        for (const auto& [path, content] : c.contents) {
            EXPECT_TRUE(fake.exists(path)) << path;
            EXPECT_EQ(fake.contentOf(path), content) << path;
        }
        // A path listed here fails whether a file or a folder holds it.
        for (const std::string& path : c.absent) {
            EXPECT_FALSE(fake.exists(path)) << path;
        }
    }
}

} // namespace
} // namespace tdv
