/*
 * Tests the command-line program's top-level behaviour through runCli: help and version output,
 * command lines it refuses, and a Ctrl-C that arrives before a sync or backup has started. Each
 * test checks the exit status along with what reaches standard output and standard error. The
 * interrupt test also snapshots the folder to show that nothing changed.
 */
#include "cli/Commands.h"

#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/CliRunner.h"
#include "tests/support/Snapshot.h"
#include "tests/support/TempDir.h"

namespace tdv::cli {
namespace {

using Result = test::CliResult;
using test::runCli;

TEST(Cli, HelpAndVersion) {
    // Both spellings print the usage to standard output with status 0 and leave standard error
    // empty.
    for (const char* option : {"--help", "-h"}) {
        const Result help = runCli({option});
        EXPECT_EQ(help.status, kExitOk);
        EXPECT_NE(help.out.find("Usage: tandrevel-cli"), std::string::npos);
        EXPECT_TRUE(help.err.empty());
    }
    const Result version = runCli({"--version"});
    EXPECT_EQ(version.status, kExitOk);
    // The whole of standard output is compared, so an extra line or a missing line feed fails the
    // test.
    EXPECT_EQ(version.out, std::string("tandrevel-cli ") + TANDREVEL_VERSION + "\n");
}

TEST(Cli, BadCommandLinesAreUsageErrors) {
    // With no command at all the usage goes to standard error, unlike the --help case above.
    const Result none = runCli({});
    EXPECT_EQ(none.status, kExitUsage);
    EXPECT_NE(none.err.find("Usage:"), std::string::npos);

    const Result unknown = runCli({"frobnicate"});
    EXPECT_EQ(unknown.status, kExitUsage);
    EXPECT_NE(unknown.err.find("'frobnicate'"), std::string::npos);
    EXPECT_TRUE(unknown.out.empty());
}

// A Ctrl-C that comes while a run is being set up (at a password prompt, say) stops the run before
// it changes anything, whatever the command.
TEST(Cli, ACtrlCBeforeTheRunStopsSyncAndBackupWithStatusThree) {
    const test::TempDir dir;
    dir.writeFile("left/a.txt", "a");
    dir.writeFile("right/b.txt", "b");
    dir.writeFile("backup/.keep", "");
    struct Case {
        const char* command;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"sync", {"sync", dir / "left", dir / "right"}},
        {"backup", {"backup", dir / "left", "--to", dir / "backup"}},
    };
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const auto before = test::snapshot(dir.path());
        sigset_t previous;
        // SIGINT is blocked and then raised, so it is pending when runCli starts. The command is
        // expected to take it itself, which the zero-timeout poll into leftPending checks.
        ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &interrupt, &previous), 0);
        ::kill(::getpid(), SIGINT);
        const Result result = runCli(c.args);
        const timespec now{0, 0};
        const bool leftPending = sigtimedwait(&interrupt, nullptr, &now) > 0;
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        EXPECT_FALSE(leftPending);
        EXPECT_EQ(result.status, kExitStopped) << result.out << result.err;
        EXPECT_NE(result.out.find("cancelled"), std::string::npos) << result.out;
        // The folder must be byte for byte as it was, so a sync or backup that began copying
        // before it stopped fails here.
        EXPECT_EQ(test::snapshot(dir.path()), before);
    }
}

} // namespace
} // namespace tdv::cli
