// The CLI's JSON as a script reads it: every line of a run, a plan, a backup and the task
// commands is one object with a "type", names by their bytes where they are not UTF-8, states
// and actions by name, times also in ISO 8601.
#include <algorithm>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "cli/Commands.h"
#include "tests/support/CliRunner.h"
#include "tests/support/JsonLines.h"
#include "tests/support/TempDir.h"

namespace tdv::cli {
namespace {

namespace fs = std::filesystem;

using test::jsonMembers;

// The values of member in the objects of that type.
std::vector<std::string> valuesOf(const std::string& text, const std::string& type,
                                  const std::string& member) {
    // Each line from jsonMembers is the object's type, a space, then the member's value, as in
    // "summary 3". Any line marked INVALID or NO TYPE fails the test. For the matching type, only
    // the value after the space is kept.
    std::vector<std::string> values;
    for (const std::string& line : jsonMembers(text, member)) {
        EXPECT_NE(line, "INVALID") << text;
        EXPECT_FALSE(line.starts_with("NO TYPE")) << text;
        if (line.starts_with(type + " ")) {
            values.push_back(line.substr(type.size() + 1));
        }
    }
    return values;
}

// Sorting makes the comparisons independent of the order the entries were printed in.
std::vector<std::string> sorted(std::vector<std::string> values) {
    std::sort(values.begin(), values.end());
    return values;
}

// Two names that differ only in a byte that is not UTF-8, and one that is plain.
void writeNames(const test::TempDir& dir) {
    dir.writeFile("left/a\xff.txt", "1");
    dir.writeFile("left/a\xfe.txt", "2");
    dir.writeFile("left/plain.txt", "3");
    fs::create_directories(dir / "right");
}

// Three files of one byte each, so the summary reports 3 copied files and 3 bytes.
TEST(JsonOutput, ARunPrintsEachEntryThenTheSummary) {
    const test::TempDir dir;
    writeNames(dir);
    const test::CliResult run = test::runCli({"sync", dir / "left", dir / "right", "--json"});
    EXPECT_EQ(run.status, kExitOk) << run.err;
    EXPECT_EQ(run.err, "");
    const std::vector<std::string> types = jsonMembers(run.out, "type");
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.back(), "summary 'summary'");
    EXPECT_EQ(valuesOf(run.out, "summary", "copied_files"), std::vector<std::string>{"3"});
    EXPECT_EQ(valuesOf(run.out, "summary", "bytes"), std::vector<std::string>{"3"});
    EXPECT_EQ(valuesOf(run.out, "summary", "outcome"), std::vector<std::string>{"'completed'"});

    // The copies: one entry each, the two odd names told apart by their bytes.
    std::vector<std::string> copied;
    // The two lists pair up by index, which holds only when every entry yields one operation and
    // one path_bytes. The size check guards that.
    const std::vector<std::string> operations = valuesOf(run.out, "entry", "operation");
    const std::vector<std::string> paths = valuesOf(run.out, "entry", "path_bytes");
    ASSERT_EQ(operations.size(), paths.size());
    for (std::size_t i = 0; i < operations.size(); ++i) {
        if (operations[i] == "'copy'") {
            copied.push_back(paths[i]);
        }
    }
    // Run entries give paths under the left folder, while plan items give relative paths.
    const std::string left = dir / "left/";
    // The plain name has no bytes member; the others' bytes differ.
    EXPECT_EQ(sorted(copied), (std::vector<std::string>{"'-'", "'" + left + "a\\\\xfe.txt'",
                                                        "'" + left + "a\\\\xff.txt'"}));
    // Times must be UTC to the second with a trailing Z.
    const std::regex iso("'\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ'");
    for (const std::string& time : valuesOf(run.out, "entry", "time")) {
        EXPECT_TRUE(std::regex_match(time, iso)) << time;
    }

    // Quiet: the summary alone.
    const test::CliResult quiet =
        test::runCli({"sync", dir / "left", dir / "right", "--json", "-q"});
    // The second run finds right already up to date, so it copies 0 files.
    EXPECT_EQ(jsonMembers(quiet.out, "copied_files"), std::vector<std::string>{"summary 0"});
}

TEST(JsonOutput, ADryRunNamesStatesActionsAndTimes) {
    const test::TempDir dir;
    writeNames(dir);
    const test::CliResult plan =
        test::runCli({"sync", dir / "left", dir / "right", "--dry-run", "--json"});
    EXPECT_EQ(plan.status, kExitOk) << plan.err;
    EXPECT_EQ(jsonMembers(plan.out, "type").back(), "counters 'counters'");
    // All three names exist only on the left, so each item is planned as a copy to the right.
    EXPECT_EQ(valuesOf(plan.out, "item", "state_name"), std::vector<std::string>(3, "'only_left'"));
    EXPECT_EQ(valuesOf(plan.out, "item", "action_name"),
              std::vector<std::string>(3, "'copy_to_right'"));
    EXPECT_EQ(sorted(valuesOf(plan.out, "item", "path_bytes")),
              (std::vector<std::string>{"'-'", "'a\\\\xfe.txt'", "'a\\\\xff.txt'"}));
    const std::regex iso("'\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ'");
    for (const std::string& time : valuesOf(plan.out, "item", "mtime_iso")) {
        EXPECT_TRUE(std::regex_match(time, iso)) << time;
    }
}

TEST(JsonOutput, ABackupAndTheTaskCommands) {
    const test::TempDir dir;
    // The task commands below run without --settings, so the configuration home is pointed into
    // the temporary directory.
    test::ScopedEnv configHome{"XDG_CONFIG_HOME", dir / "config"};
    dir.writeFile("source/a.txt", "alpha");
    fs::create_directories(dir / "target");
    const test::CliResult backup =
        test::runCli({"backup", dir / "source", "--to", dir / "target", "--json"});
    EXPECT_EQ(backup.status, kExitOk) << backup.err;
    EXPECT_EQ(valuesOf(backup.out, "summary", "copied_files"), std::vector<std::string>{"1"});
    EXPECT_EQ(valuesOf(backup.out, "summary", "bytes"), std::vector<std::string>{"5"});

    fs::create_directories(dir / "l");
    fs::create_directories(dir / "r");
    ASSERT_EQ(test::runCli({"task", "add", "--name", "Docs \"2\"", "--left", dir / "l", "--right",
                            dir / "r", "--max-delete", "10%"})
                  .status,
              kExitOk);
    const test::CliResult listed = test::runCli({"task", "list", "--json"});
    EXPECT_EQ(listed.status, kExitOk) << listed.err;
    // A name with embedded double quotes comes back intact.
    EXPECT_EQ(jsonMembers(listed.out, "name"), std::vector<std::string>{"task 'Docs \"2\"'"});
    // Before any run, last_run_iso is None. After the run below, it is an ISO time.
    EXPECT_EQ(jsonMembers(listed.out, "last_run_iso"), std::vector<std::string>{"task None"});

    ASSERT_EQ(test::runCli({"task", "run", "1", "-q"}).status, kExitOk);
    const test::CliResult shown = test::runCli({"task", "show", "1", "--json"});
    EXPECT_EQ(shown.status, kExitOk) << shown.err;
    EXPECT_EQ(jsonMembers(shown.out, "rules"),
              std::vector<std::string>{
                  "task ['copy_to_right', 'copy_to_left', 'copy_to_right', 'copy_to_left']"});
    // A percentage limit shows as the number 10 with max_delete_percent True.
    EXPECT_EQ(jsonMembers(shown.out, "max_delete"), std::vector<std::string>{"task 10"});
    EXPECT_EQ(jsonMembers(shown.out, "max_delete_percent"), std::vector<std::string>{"task True"});
    const std::regex iso("task '\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ'");
    EXPECT_TRUE(std::regex_match(jsonMembers(shown.out, "last_run_iso").at(0), iso)) << shown.out;

    // Anything else after the command is refused, not ignored.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"task", "list", "--jsn"},
          std::vector<std::string>{"task", "show", "1", "--all"},
          std::vector<std::string>{"task", "run", "1", "--dry"}}) {
        // Each command ends in an option it does not know, and must fail with a usage status.
        const test::CliResult refused = test::runCli(args);
        EXPECT_EQ(refused.status, kExitUsage) << args.back();
        EXPECT_NE(refused.err.find("unknown option"), std::string::npos) << refused.err;
    }
}

} // namespace
} // namespace tdv::cli
