// The safety rails of runs started from the command line: a plan that would empty a side because
// the other side is empty, or that deletes more than the limit, changes nothing unless allowed;
// stored tasks keep both settings for "task run".
#include <filesystem>

#include <gtest/gtest.h>

#include "cli/Commands.h"
#include "tests/support/CliRunner.h"
#include "tests/support/Snapshot.h"
#include "tests/support/TempDir.h"

namespace tdv::cli {
namespace {

namespace fs = std::filesystem;

// Left "keep1", "keep2"; right the same plus "old1".."old3", which a mirror deletes. An empty
// left folder makes the mirror delete all five.
void makeFolders(const test::TempDir& dir, bool emptyLeft) {
    // left is created explicitly because an empty-left setup writes nothing there. right gets five
    // files, of which a mirror deletes old1 to old3, or all five when left is empty.
    fs::create_directories(dir / "left");
    for (const char* name : {"keep1", "keep2"}) {
        if (!emptyLeft) {
            dir.writeFile(std::string("left/") + name, "same");
        }
        dir.writeFile(std::string("right/") + name, "same");
    }
    for (const char* name : {"old1", "old2", "old3"}) {
        dir.writeFile(std::string("right/") + name, "x");
    }
}

TEST(DeletionLimits, SyncRefusesEmptySourcesAndTooManyDeletionsUnlessAllowed) {
    struct Case {
        const char* what;
        bool emptyLeft;
        std::vector<std::string> options;
        int status;
        const char* message; // on standard error; empty when applied
        // Written to the left folder besides (excluded by the options, so it stays empty).
        std::vector<std::string> leftExtras = {};
    };
    // Worked numbers: with left filled, the plan deletes 3 of right's 5 entries. A limit of 3
    // passes and 2 refuses. 3 of 5 is 60%, so 60% passes and 50% refuses. With left empty, all 5
    // are deleted.
    const Case cases[] = {
        {"an empty source is refused, naming the count",
         true,
         {},
         kExitUsage,
         "is empty and the plan deletes 5 entries on the other side"},
        {"--allow-empty-source applies it", true, {"--allow-empty-source"}, kExitOk, ""},
        {"a source holding only an excluded file is empty",
         true,
         {"--exclude", "Thumbs.db"},
         kExitUsage,
         "is empty and the plan deletes 5 entries on the other side",
         {"Thumbs.db"}},
        {"a source holding only an excluded folder of files is empty",
         true,
         {"--exclude", ".Trash-0"},
         kExitUsage,
         "is empty and the plan deletes 5 entries on the other side",
         {".Trash-0/files/a.txt", ".Trash-0/info/a.txt.trashinfo"}},
        {"--max-delete by count, at the limit", false, {"--max-delete", "3"}, kExitOk, ""},
        {"--max-delete by count, above it",
         false,
         {"--max-delete", "2"},
         kExitUsage,
         "the plan deletes 3 entries, more than the limit of 2"},
        {"--max-delete by percentage, at it", false, {"--max-delete", "60%"}, kExitOk, ""},
        {"--max-delete by percentage, above it",
         false,
         {"--max-delete", "50%"},
         kExitUsage,
         "the plan deletes 3 of the 5 entries in"},
        {"--max-delete none lifts the limit", false, {"--max-delete", "none"}, kExitOk, ""},
        {"a limit that is no number",
         false,
         {"--max-delete", "lots"},
         kExitUsage,
         "--max-delete takes"},
        {"a percentage above 100",
         false,
         {"--max-delete", "101%"},
         kExitUsage,
         "--max-delete takes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh directory per case, because an applied case changes right.
        const test::TempDir dir;
        makeFolders(dir, c.emptyLeft);
        for (const std::string& extra : c.leftExtras) {
            dir.writeFile("left/" + extra, "not compared");
        }
        // Every case is a mirror with permanent deletion, so the old files go whenever the plan is
        // allowed.
        std::vector<std::string> args{"sync",     dir / "left", dir / "right",
                                      "--mirror", "--delete",   "permanent"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const auto before = test::snapshot(dir / "right");
        const test::CliResult result = test::runCli(args);
        EXPECT_EQ(result.status, c.status) << result.out << result.err;
        // An empty message marks an applied case, in which right must end equal to left, even when
        // both end empty. A refused case must leave right untouched.
        if (*c.message != '\0') {
            EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
            EXPECT_EQ(test::snapshot(dir / "right"), before) << "nothing changed";
        } else {
            EXPECT_EQ(test::snapshot(dir / "right"), test::snapshot(dir / "left")) << result.err;
        }
    }
}

TEST(DeletionLimits, StoredTasksKeepTheirLimitsForTaskRun) {
    const test::TempDir dir;
    makeFolders(dir, false);
    const std::string settings = dir / "settings.dat";
    // Prepends the settings path so every call uses the test's own settings file. args is taken by
    // value, so the caller's list is not changed.
    const auto cli = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"--settings", settings});
        return test::runCli(args);
    };
    ASSERT_EQ(cli({"task", "add", "--name", "m", "--kind", "one-way", "--left", dir / "left",
                   "--right", dir / "right", "--delete", "permanent", "--max-delete", "40%"})
                  .status,
              kExitOk);
    const test::CliResult shown = cli({"task", "show", "m"});
    EXPECT_NE(shown.out.find("Max delete:    40%\n"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("Empty source:  deletions refused\n"), std::string::npos);

    const auto before = test::snapshot(dir / "right");
    // 40% of 5 entries allows 2 deletions, and the plan deletes 3, so the run is refused.
    const test::CliResult refused = cli({"task", "run", "m"});
    EXPECT_EQ(refused.status, kExitUsage) << refused.out << refused.err;
    EXPECT_NE(refused.err.find("more than the limit of 40%"), std::string::npos) << refused.err;
    EXPECT_EQ(test::snapshot(dir / "right"), before);

    // A count limit of 3 lets the same 3 deletions through.
    ASSERT_EQ(cli({"task", "set", "m", "--max-delete", "3"}).status, kExitOk);
    const test::CliResult applied = cli({"task", "run", "m"});
    EXPECT_EQ(applied.status, kExitOk) << applied.out << applied.err;
    EXPECT_EQ(test::snapshot(dir / "right"), test::snapshot(dir / "left"));

    // An emptied source is refused for the stored task too, until the task allows it.
    fs::remove_all(dir / "left");
    fs::create_directories(dir / "left");
    ASSERT_EQ(cli({"task", "set", "m", "--max-delete", "none"}).status, kExitOk);
    // Even with no deletion limit, the empty-source guard refuses the run, so right keeps keep1
    // and keep2.
    EXPECT_EQ(cli({"task", "run", "m"}).status, kExitUsage);
    EXPECT_EQ(test::snapshot(dir / "right").size(), 2u);
    ASSERT_EQ(cli({"task", "set", "m", "--allow-empty-source"}).status, kExitOk);
    EXPECT_NE(cli({"task", "show", "m"}).out.find("Empty source:  deletions allowed\n"),
              std::string::npos);
    EXPECT_EQ(cli({"task", "run", "m"}).status, kExitOk);
    EXPECT_TRUE(test::snapshot(dir / "right").empty());
}

} // namespace
} // namespace tdv::cli
