// Backups through the CLI, ad hoc and as stored tasks.
#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "cli/Commands.h"
#include "tests/support/CliRunner.h"
#include "tests/support/TempDir.h"

namespace tdv::cli {
namespace {

using Result = test::CliResult;
// Each call returns the exit status together with standard output and standard error, read below
// as status, out and err.
const auto cli = test::runCli;

namespace fs = std::filesystem;

TEST(BackupCommand, SourcesIntoDestinationsAndStatuses) {
    test::TempDir dir;
    // XDG_CONFIG_HOME points into the temporary folder for the whole test, so whatever the ad hoc
    // backups read or write there stays inside it.
    test::ScopedEnv configHome{"XDG_CONFIG_HOME", dir / "config"};
    dir.writeFile("Docs/a.txt", "a");
    dir.writeFile("Pics/p.jpg", "p");
    fs::create_directories(dir / "one");
    fs::create_directories(dir / "two");

    // Two sources go into two destinations. Each destination gets one folder per source, named
    // after it (one/Docs/a.txt), and --exclude .jpg keeps p.jpg out of both.
    const Result done = cli({"backup", dir / "Docs", dir / "Pics", "--to", dir / "one", dir / "two",
                             "--exclude", ".jpg"});
    EXPECT_EQ(done.status, kExitOk) << done.out << done.err;
    for (const char* destination : {"one", "two"}) {
        EXPECT_TRUE(fs::exists(dir / (std::string(destination) + "/Docs/a.txt")));
        EXPECT_FALSE(fs::exists(dir / (std::string(destination) + "/Pics/p.jpg")));
    }
    EXPECT_NE(done.out.find("Copying \"" + (dir / "Docs/a.txt") + "\""), std::string::npos)
        << done.out;

    // A missing source, a backup with no --to, and a backup given --mirror are each a usage error
    // rather than a failed run.
    const Result refused = cli({"backup", dir / "Missing", "--to", dir / "one"});
    EXPECT_EQ(refused.status, kExitUsage);
    EXPECT_NE(refused.err.find("No such file or directory"), std::string::npos) << refused.err;
    EXPECT_EQ(cli({"backup", dir / "Docs"}).status, kExitUsage);
    EXPECT_EQ(cli({"backup", dir / "Docs", "--to", dir / "one", "--mirror"}).status, kExitUsage);

    // A stored backup task runs through "task run".
    const std::string settings = dir / "settings.dat";
    const Result added = cli({"--settings", settings, "task", "add", "--name", "Nightly", "--kind",
                              "backup", "--left", dir / "Docs", "--right", dir / "two"});
    ASSERT_EQ(added.status, kExitOk) << added.err;
    // new.txt is written after the task is stored, so finding it in two/Docs shows that "task run"
    // copies at run time.
    dir.writeFile("Docs/new.txt", "new");
    const Result ran = cli({"--settings", settings, "task", "run", "Nightly"});
    EXPECT_EQ(ran.status, kExitOk) << ran.out << ran.err;
    EXPECT_TRUE(fs::exists(dir / "two/Docs/new.txt"));
}

} // namespace
} // namespace tdv::cli
