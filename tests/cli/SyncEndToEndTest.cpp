// Whole synchronization runs through the CLI on real temporary folders.
#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "cli/Commands.h"
#include "platform/Files.h"
#include "tests/support/CliRunner.h"
#include "tests/support/Files.h"
#include "tests/support/Snapshot.h"
#include "tests/support/TempDir.h"

namespace tdv::cli {
namespace {

using Result = test::CliResult;
using test::runCli;

using test::snapshot;

namespace fs = std::filesystem;

using test::setTime;

// A fresh pair of folders for each run: equal, newer-on-each-side and one-sided entries.
class SyncEndToEnd : public ::testing::Test {
protected:
    // Rebuilds the whole fixture so each pass of a looping test starts from the same pair. The two
    // ScopedEnv guards are dropped before m_dir is replaced, and new ones are made after it. The
    // overrides in force therefore always name folders inside the current TempDir, never the old
    // one being deleted.
    void fresh() {
        m_home.reset();
        m_dataHome.reset();
        m_dir = std::make_unique<test::TempDir>();
        test::TempDir& d = *m_dir;
        // The trash goes into the test's own home.
        m_home = std::make_unique<test::ScopedEnv>("HOME", d / "home");
        // The mirror test below looks for trashed files under home/.local/share/Trash/files, so
        // the data home must sit inside the temporary folder as well.
        m_dataHome = std::make_unique<test::ScopedEnv>("XDG_DATA_HOME", d / "home/.local/share");
        d.writeFile("left/same.txt", "same");
        d.writeFile("right/same.txt", "same");
        d.writeFile("left/newer-left.txt", "left wins");
        d.writeFile("right/newer-left.txt", "old");
        d.writeFile("left/newer-right.txt", "old");
        d.writeFile("right/newer-right.txt", "right wins");
        d.writeFile("left/only-left.txt", "L");
        d.writeFile("left/only-left-dir/a.txt", "a");
        fs::create_directories(d / "left/empty-left");
        d.writeFile("right/only-right.txt", "R");
        d.writeFile("right/only-right-dir/b.txt", "b");
        // One fixed time for the equal pair and for the losing copy of each newer pair. The
        // winning copies get t + 100 below. For example, left/newer-left.txt ends up 100 seconds
        // later than right/newer-left.txt, and that difference alone decides which side wins,
        // since both files exist on both sides.
        const std::time_t t = 1700000000;
        for (const char* path :
             {"left/same.txt", "right/same.txt", "right/newer-left.txt", "left/newer-right.txt"}) {
            setTime(d / path, t);
        }
        setTime(d / "left/newer-left.txt", t + 100);
        setTime(d / "right/newer-right.txt", t + 100);
    }

    // Tests that make a single run rely on this call, while the looping tests call fresh() again
    // at the top of each pass, because every run changes both folders.
    void SetUp() override { fresh(); }

    // Joins a name relative to the pair's temporary folder into the full path string the command
    // line is given.
    std::string path(const std::string& relative) const { return *m_dir / relative; }

    // Builds "sync LEFT RIGHT" and appends the options after the two folders, then runs the
    // command line and returns its status and captured output.
    Result sync(std::vector<std::string> options) {
        std::vector<std::string> args{"sync", path("left"), path("right")};
        args.insert(args.end(), options.begin(), options.end());
        return runCli(args);
    }

    // Held through unique_ptr so that fresh() can throw the old folder away and make a new one
    // mid-test.
    std::unique_ptr<test::TempDir> m_dir;
    std::unique_ptr<test::ScopedEnv> m_home;
    std::unique_ptr<test::ScopedEnv> m_dataHome;
};

// Each delete mode gets its own fresh pair. A two-way run with default rules deletes nothing, so
// all three modes must end with the same union on both sides.
TEST_F(SyncEndToEnd, TwoWayMakesBothSidesTheUnionOfTheNewest) {
    for (const char* deleteType : {"never", "trash", "permanent"}) {
        fresh();
        const Result result = sync({"--delete", deleteType});
        EXPECT_EQ(result.status, 0) << deleteType << "\n" << result.out << result.err;
        // In a snapshot a folder maps to "/" and a file to its content. The empty folder
        // empty-left must therefore reach the right side too, and nested files appear under their
        // relative paths.
        const std::map<std::string, std::string> expected{{"same.txt", "same"},
                                                          {"newer-left.txt", "left wins"},
                                                          {"newer-right.txt", "right wins"},
                                                          {"only-left.txt", "L"},
                                                          {"only-left-dir", "/"},
                                                          {"only-left-dir/a.txt", "a"},
                                                          {"empty-left", "/"},
                                                          {"only-right.txt", "R"},
                                                          {"only-right-dir", "/"},
                                                          {"only-right-dir/b.txt", "b"}};
        // Both sides are compared to the same map, so any entry missing on one side or differing
        // in content fails here.
        EXPECT_EQ(snapshot(path("left")), expected) << deleteType;
        EXPECT_EQ(snapshot(path("right")), expected) << deleteType;
    }
}

// Builds its own layout instead of the fixture's. Here right/keep.txt has different content and
// its own time, yet a mirror run must still leave the right side equal to the left.
TEST(SyncEndToEndMirror, MirrorMakesTheRightSideEqualTheLeft) {
    for (const char* deleteType : {"never", "trash", "permanent"}) {
        test::TempDir dir;
        test::ScopedEnv home{"HOME", dir / "home"};
        test::ScopedEnv dataHome{"XDG_DATA_HOME", dir / "home/.local/share"};
        dir.writeFile("left/keep.txt", "k");
        dir.writeFile("left/sub/deep/x.txt", "x");
        dir.writeFile("right/keep.txt", "different and newer");
        dir.writeFile("right/stale.txt", "s");
        dir.writeFile("right/stale-dir/y.txt", "y");
        // Only the right copy gets this fixed time, so the two keep.txt files differ in both
        // content and time before the run.
        setTime(dir / "right/keep.txt", 1900000000);
        const Result result =
            runCli({"sync", dir / "left", dir / "right", "--mirror", "--delete", deleteType});
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        auto right = snapshot(dir / "right");
        const auto left = snapshot(dir / "left");
        // With deletion off, the stale entries must survive. The first check proves stale.txt is
        // still there. The three stale entries are then removed from the snapshot so that the rest
        // can be compared with the left.
        if (std::string(deleteType) == "never") {
            EXPECT_EQ(right.at("stale.txt"), "s") << "nothing is deleted while deletion is off";
            right.erase("stale.txt");
            right.erase("stale-dir");
            right.erase("stale-dir/y.txt");
        }
        EXPECT_EQ(right, left) << deleteType;
        // A file deleted to the trash lands under the test's own XDG_DATA_HOME. Only the trash
        // mode may leave stale.txt there; permanent deletion and no deletion must not.
        const bool trashed = fs::exists(dir / "home/.local/share/Trash/files/stale.txt");
        EXPECT_EQ(trashed, std::string(deleteType) == "trash") << deleteType;
        // Skipped for "never", because the stale files it keeps on purpose would show up as
        // deletions in rsync's --delete listing.
        if (std::string(deleteType) != "never") {
            // rsync agrees that nothing is left to do (folder times aside: they change as
            // files arrive).
            const std::string command = "rsync -ai --delete --dry-run --omit-dir-times '" +
                                        (dir / "left/") + "' '" + (dir / "right/") + "'";
            // The shell runs the rsync command; -i itemizes each difference, so an empty stdout
            // means rsync found nothing to transfer or delete.
            std::FILE* pipe = ::popen(command.c_str(), "r");
            ASSERT_NE(pipe, nullptr);
            char buffer[4096];
            std::string output;
            // Reads until fread returns 0 at the end of rsync's output, appending only the bytes
            // actually read.
            while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) {
                output.append(buffer, got);
            }
            // pclose gives rsync's exit status, so a missing or failing rsync fails the test even
            // when its output is empty.
            EXPECT_EQ(::pclose(pipe), 0);
            EXPECT_EQ(output, "") << deleteType;
        }
    }
}

// The four codes are matched positionally to the four cases named in the comment below, in that
// order.
TEST_F(SyncEndToEnd, CustomRulesDeleteOnlyWhenDeletionIsOn) {
    // Newer on left: copy right; newer on right: nothing; only left: delete left; only right:
    // copy left.
    for (const char* deleteType : {"never", "trash", "permanent"}) {
        fresh();
        const Result result = sync({"--rules", "1,0,3,2", "--delete", deleteType});
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        const auto left = snapshot(path("left"));
        const auto right = snapshot(path("right"));
        // Codes 1 and 2 copy whatever the delete mode. Only the outcome of code 3 on the left-only
        // entries depends on whether deletion is on.
        const bool deletes = std::string(deleteType) != "never";
        // count returns 0 or 1 since map keys are unique. The entry is gone from the left exactly
        // when deletion is on.
        EXPECT_EQ(left.count("only-left.txt"), deletes ? 0u : 1u) << deleteType;
        EXPECT_EQ(left.count("only-left-dir/a.txt"), deletes ? 0u : 1u) << deleteType;
        // Rule 3 never copies. A left-only file does not reach the right side in any mode, even
        // while deletion is off and the file stays on the left.
        EXPECT_EQ(right.count("only-left.txt"), 0u) << deleteType;
        EXPECT_EQ(right.at("newer-left.txt"), "left wins");
        EXPECT_EQ(left.at("newer-right.txt"), "old") << "rule 0 leaves the pair alone";
        EXPECT_EQ(right.at("newer-right.txt"), "right wins");
        EXPECT_EQ(left.at("only-right.txt"), "R");
        EXPECT_EQ(left.at("only-right-dir/b.txt"), "b");
    }
}

// Compares the right side before and after a dry run with permanent deletion, so any change the
// plan would make must stay unapplied.
TEST_F(SyncEndToEnd, DryRunChangesNothingAndPrintsThePlan) {
    const auto before = snapshot(path("right"));
    const Result table = sync({"--mirror", "--delete", "permanent", "--dry-run"});
    EXPECT_EQ(table.status, 0) << table.err;
    EXPECT_EQ(snapshot(path("right")), before);
    EXPECT_NE(table.out.find("Left only"), std::string::npos) << table.out;
    // Looks for a fragment of the table's action column text, which the plain-text format prints
    // for some row of this mirror plan.
    EXPECT_NE(table.out.find("- | x"), std::string::npos) << table.out;
    // Folders come before files.
    EXPECT_LT(table.out.find("only-left-dir/"), table.out.find("only-left.txt")) << table.out;

    // The JSON form of the same plan. In the expected fragment, size 9 is the byte length of "left
    // wins", the content of left/newer-left.txt.
    const Result json = sync({"--mirror", "--dry-run", "--json"});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_NE(json.out.find("{\"side\":\"left\",\"path\":\"newer-left.txt\",\"folder\":false,"
                            "\"state\":1,\"action\":1,\"size\":9,"),
              std::string::npos)
        << json.out;
    // The row for the left copy also carries a "partner" key naming the same relative path on the
    // other side.
    EXPECT_NE(json.out.find("\"partner\":\"newer-left.txt\","), std::string::npos);
    EXPECT_NE(json.out.find("{\"differences\":"), std::string::npos);
}

// The names of a dry run's rows, in the order printed.
std::vector<std::string> planNames(const std::string& table) {
    // Collects the last field of each table row between the two header lines and the summary line.
    std::vector<std::string> names;
    std::istringstream lines(table);
    std::string line;
    std::getline(lines, line); // the legend
    std::getline(lines, line); // the column heads
    // Stops at the "Differences: " summary line or at the end of the text, whichever comes first.
    while (std::getline(lines, line) && !line.starts_with("Differences: ")) {
        // Takes what follows the last space. For a line without spaces, find_last_of returns npos,
        // npos + 1 wraps to 0, and the whole line is kept.
        names.push_back(line.substr(line.find_last_of(' ') + 1));
    }
    return names;
}

TEST_F(SyncEndToEnd, DryRunListsWhatWillChangeSortedUnlessAskedForEveryRow) {
    // The rows a default dry run prints, in alphabetical order with folders marked by a trailing
    // "/". same.txt is absent because both sides already agree on it.
    const std::vector<std::string> changes{
        "empty-left/",     "newer-left.txt",       "newer-right.txt",
        "only-left-dir/",  "only-left-dir/a.txt",  "only-left.txt",
        "only-right-dir/", "only-right-dir/b.txt", "only-right.txt"};
    std::vector<std::string> every = changes;
    every.push_back("same.txt");
    // "--exclude only-right" drops only-right-dir/, its file and only-right.txt. Those are the
    // last 3 of the 9 changes, so the first 6 remain.
    std::vector<std::string> notExcluded(changes.begin(), changes.begin() + 6);
    // Each case pairs extra options with the rows expected. --all and -v both add the unchanged
    // same.txt, which sorts last.
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
        {{}, changes},
        {{"--all"}, every},
        {{"-v"}, every},
        {{"--exclude", "only-right"}, notExcluded},
    };
    // A dry run changes nothing, so every case can reuse the pair made in SetUp without calling
    // fresh().
    for (const auto& [options, names] : cases) {
        std::vector<std::string> args{"--dry-run"};
        args.insert(args.end(), options.begin(), options.end());
        const Result result = sync(args);
        EXPECT_EQ(result.status, kExitOk) << result.err;
        // The legend line starts with the "(dry run) " prefix, which planNames skips along with
        // the column heads.
        EXPECT_TRUE(result.out.starts_with("(dry run) ")) << result.out;
        EXPECT_EQ(planNames(result.out), names) << result.out;
    }
    // The names start in one column, whatever the bytes of the action's marks.
    const Result all = sync({"--dry-run", "--all"});
    std::istringstream lines(all.out);
    std::string line;
    std::getline(lines, line); // the legend
    std::getline(lines, line); // the column heads
    // Holds one column count per row. A single distinct value means every name starts at the same
    // character column.
    std::set<long> columns;
    while (std::getline(lines, line) && !line.starts_with("Differences: ")) {
        const std::string lead = line.substr(0, line.find_last_of(' ') + 1);
        // Counts characters, not bytes. UTF-8 continuation bytes have the form 10xxxxxx, so they
        // are left out. A three-byte mark thus counts as one, like a one-byte space.
        columns.insert(std::count_if(lead.begin(), lead.end(), [](char c) {
            return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        }));
    }
    EXPECT_EQ(columns.size(), 1u) << all.out;
}

// Every refusal must exit with kExitUsage and print its reason on standard error.
TEST_F(SyncEndToEnd, RefusalsAndUsageErrorsExitWithTwo) {
    // A real subfolder is needed so that the nested-folders case gets past the folder-exists
    // checks.
    fs::create_directories(path("left/inner"));
    // The first case passes "left/" with a trailing slash, which must still count as the same
    // folder as "left". The last two cases are refused while their options are read.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"sync", path("left"), path("left/")}, "Left and right folders cannot be the same"},
        {{"sync", path("left"), path("left/inner")}, "Cannot synchronize nested folders"},
        {{"sync", path("missing"), path("right")}, "No such file or directory"},
        {{"sync", path("left/same.txt"), path("right")}, "Path is not a folder"},
        {{"sync", path("left")}, "needs LEFT and RIGHT"},
        {{"sync", path("left"), path("right"), "--rules", "1,1,4,1"}, "four action codes"},
        {{"sync", path("left"), path("right"), "--exclude-regex", "("}, "invalid regular"},
    };
    // Each case runs on the fixture's pair; none of them may change it, so no fresh() is needed
    // between them.
    for (const auto& [args, message] : cases) {
        const Result result = runCli(args);
        EXPECT_EQ(result.status, kExitUsage) << message;
        EXPECT_NE(result.err.find(message), std::string::npos) << result.err;
    }
}

// A local folder that is not there is refused with its side named; --create-target makes a
// missing right folder, its last level only, in a run that applies.
TEST_F(SyncEndToEnd, AMissingFolderIsNamedAndCreateTargetMakesTheLastLevelOnly) {
    // Folders are named below each case's fresh pair; "@" stands for that pair's folder.
    const struct {
        const char* name;
        // Folder names relative to the fresh pair, and options starting with "--", in command-line
        // order after "sync".
        std::vector<std::string> args;
        int status;
        // Substrings expected on standard error, each with at most one "@" to be replaced by the
        // temporary folder's path.
        std::vector<std::string> errHas;
        const char* created; // the file the run made in the new folder, or null: nothing changed
    } cases[] = {
        {"a missing right folder",
         {"left", "new"},
         kExitUsage,
         {"the right folder '@/new' does not exist", "--create-target"},
         nullptr},
        {"a missing left folder, whatever the options",
         {"gone", "right", "--create-target"},
         kExitUsage,
         {"the left folder '@/gone' does not exist", "No such file or directory"},
         nullptr},
        {"created",
         {"left", "new/", "--mirror", "--create-target"},
         kExitOk,
         {},
         "new/only-left.txt"},
        {"a missing folder above it",
         {"left", "up/new", "--create-target"},
         kExitUsage,
         {"cannot create the right folder '@/up/new'", "last level only"},
         nullptr},
        {"a dry run creates nothing",
         {"left", "new", "--create-target", "--dry-run"},
         kExitUsage,
         {"the right folder '@/new' does not exist", "a dry run creates nothing"},
         nullptr},
    };
    // Each case gets a fresh pair, so a folder made by the "created" case cannot let a later case
    // pass.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        // Snapshots the whole temporary folder, home included, so a refused case that wrote
        // anything anywhere is caught below.
        const auto before = snapshot(m_dir->path());
        std::vector<std::string> args{"sync"};
        for (const std::string& arg : c.args) {
            // Options pass through as they are; names become full paths. "new/" keeps its trailing
            // slash this way.
            args.push_back(arg.starts_with("--") ? arg : path(arg));
        }
        const Result result = runCli(args);
        EXPECT_EQ(result.status, c.status) << result.out << result.err;
        for (std::string text : c.errHas) {
            // Only the first "@" is replaced, which is enough because each expected message holds
            // at most one.
            if (const std::size_t at = text.find('@'); at != std::string::npos) {
                text.replace(at, 1, m_dir->path());
            }
            EXPECT_NE(result.err.find(text), std::string::npos) << text << "\n" << result.err;
        }
        // A refused run prints nothing on standard output and leaves every byte of the tree as it
        // was.
        if (c.created == nullptr) {
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(snapshot(m_dir->path()), before);
        } else {
            // The mirror run into the created folder copies only-left.txt. Its presence proves the
            // folder was made and the run then applied.
            EXPECT_TRUE(fs::exists(path(c.created))) << result.out << result.err;
            EXPECT_NE(result.out.find("Created the right folder"), std::string::npos);
        }
    }
}

} // namespace
} // namespace tdv::cli
