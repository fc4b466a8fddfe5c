// tandrevel-cli organize on real temporary folders: exit statuses, the log, the dry-run tree and
// Ctrl-C.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cli/Commands.h"
#include "platform/Files.h"
#include "tests/support/CliRunner.h"
#include "tests/support/Snapshot.h"
#include "tests/support/TempDir.h"

namespace tdv::cli {
namespace {

using Result = test::CliResult;
using test::runCli;
using test::snapshot;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class OrganizeCommand : public ::testing::Test {
protected:
    // The initializer may use dir because dir is declared before m_home and so is built first;
    // writing the music under Albums/2020 and the text under Misc gives a folder holding music and
    // a folder holding none, and home must exist before any run looks under it.
    OrganizeCommand() : m_home("HOME", dir / "home") {
        dir.writeFile("work/song.mp3", "song");
        dir.writeFile("work/notes.txt", "notes");
        dir.writeFile("work/Albums/2020/a.mp3", "a");
        dir.writeFile("work/Albums/cover.txt", "cover");
        dir.writeFile("work/Misc/a.txt", "misc");
        fs::create_directories(dir / "home");
    }

    test::TempDir dir;

private:
    // Declared after dir, so it is built after dir and destroyed before it.
    test::ScopedEnv m_home;
};

// Each bad command line must end with kExitUsage, name its cause on standard error and leave the
// tree as it was; a trailing slash after a file still counts as "not a folder".
TEST_F(OrganizeCommand, RefusesBadCommandLinesAndFoldersWithStatusTwoAndChangesNothing) {
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"organize"}, "needs one folder"},
        {{"organize", dir / "work", dir / "home"}, "needs one folder"},
        {{"organize", dir / "work", "--bogus"}, "unknown option '--bogus'"},
        {{"organize", ""}, "Path is empty"},
        {{"organize", dir / "missing"}, "No such file or directory"},
        {{"organize", dir / "work/notes.txt"}, "Path is not a folder"},
        {{"organize", dir / "work/notes.txt/"}, "Path is not a folder"},
    };
    // One snapshot taken before all cases: comparing after each case catches any case that touched
    // a file, even one an earlier case would have hidden.
    const auto before = snapshot(dir.path());
    for (const auto& c : cases) {
        const Result result = runCli(c.args);
        EXPECT_EQ(result.status, kExitUsage) << c.message;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_EQ(snapshot(dir.path()), before) << c.message;
    }
    // Asking for help is not a usage error: it ends with kExitOk and prints the usage on standard
    // output.
    const Result help = runCli({"organize", "--help"});
    EXPECT_EQ(help.status, kExitOk);
    EXPECT_NE(help.out.find("Usage: tandrevel-cli organize DIR [--dry-run]"), std::string::npos);
    EXPECT_NE(runCli({"--help"}).out.find("organize DIR"), std::string::npos);
}

// Music moves to HOME/dest/music: song.mp3 alone, and Albums whole with the cover.txt inside it,
// while Misc, which holds no music, and notes.txt stay in work.
TEST_F(OrganizeCommand, MovesAndPrintsEveryOperationThenCompleted) {
    const Result result = runCli({"organize", dir / "work/"});
    ASSERT_EQ(result.status, kExitOk) << result.out << result.err;
    EXPECT_EQ(snapshot(dir / "work"),
              (std::map<std::string, std::string>{
                  {"notes.txt", "notes"}, {"Misc", "/"}, {"Misc/a.txt", "misc"}}));
    EXPECT_EQ(snapshot(dir / "home/dest/music"),
              (std::map<std::string, std::string>{{"song.mp3", "song"},
                                                  {"Albums", "/"},
                                                  {"Albums/2020", "/"},
                                                  {"Albums/2020/a.mp3", "a"},
                                                  {"Albums/cover.txt", "cover"}}));
    // The folder is logged as given, trailing slash included, while the targets are built from the
    // music folder without one.
    const std::string work = dir / "work";
    const std::string music = dir / "home/dest/music";
    for (const std::string& entry :
         {"Processing folder \"" + work + "/\"......done",
          "Creating folder \"" + music + "\"......done",
          "Moving \"" + work + "/song.mp3\" to \"" + music + "/song.mp3\"......done",
          "Moving \"" + work + "/Albums\" to \"" + music + "/Albums\"......done"}) {
        EXPECT_NE(result.out.find(entry), std::string::npos) << entry << "\n" << result.out;
    }
    // The word stands on a line of its own after every operation line.
    EXPECT_NE(result.out.find("\nCompleted\n"), std::string::npos) << result.out;
}

TEST_F(OrganizeCommand, FailedMovesGiveStatusOneAndAreReported) {
    // A file already in the target Albums makes moving the source Albums fail with "File exists"
    // while song.mp3 still has a free target.
    dir.writeFile("home/dest/music/Albums/theirs.mp3", "theirs");
    const Result result = runCli({"organize", dir / "work"});
    EXPECT_EQ(result.status, kExitFailed) << result.out << result.err;
    // The failed step and its error make one line on standard error.
    EXPECT_NE(result.err.find("to \"" + (dir / "home/dest/music/Albums") + "\"......File exists\n"),
              std::string::npos)
        << result.err;
    // The failed folder stays whole at its source, and song.mp3 is gone from it because its own
    // move went ahead.
    EXPECT_TRUE(fs::exists(dir / "work/Albums/2020/a.mp3"));
    EXPECT_FALSE(fs::exists(dir / "work/song.mp3")) << "the run goes on after a failure";
}

TEST_F(OrganizeCommand, DryRunPrintsTheClassifiedTreeAndChangesNothing) {
    const auto before = snapshot(dir.path());
    const Result result = runCli({"organize", dir / "work", "--dry-run"});
    ASSERT_EQ(result.status, kExitOk) << result.out << result.err;
    const std::string music = dir / "home/dest/music";
    // The plan lists the tree with folders before files in name order, a label padded to ten
    // columns, two more spaces per level and a target only on each top entry that moves; "Music
    // 2020/" is "Music" padded to ten plus two spaces for depth one.
    EXPECT_EQ(result.out, "Music     Albums/  -> " + music +
                              "/Albums\n"
                              "Music       2020/\n"
                              "Music         a.mp3\n"
                              "N/A         cover.txt\n"
                              "N/A       Misc/\n"
                              "N/A         a.txt\n"
                              "N/A       notes.txt\n"
                              "Music     song.mp3  -> " +
                              music + "/song.mp3\n");
    // In a dry run the log goes to standard error, so standard output holds the plan alone.
    EXPECT_NE(result.err.find("Processing folder"), std::string::npos) << result.err;
    EXPECT_EQ(snapshot(dir.path()), before);
}

TEST_F(OrganizeCommand, ACtrlCBeforeTheRunStopsItWithStatusThree) {
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    sigset_t previous;
    // With SIGINT blocked, the signal sent to this process stays pending instead of ending the
    // test binary, so the run finds it waiting as it starts.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &interrupt, &previous), 0);
    ::kill(::getpid(), SIGINT);
    const auto before = snapshot(dir.path());
    const Result result = runCli({"organize", dir / "work"});
    // Nothing may stay pending once the signal is let through again.
    const timespec now{0, 0};
    // A zero timeout only polls: a signal still pending is taken off here, which also keeps it
    // from striking once the old mask is restored.
    const bool leftPending = sigtimedwait(&interrupt, nullptr, &now) > 0;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    EXPECT_FALSE(leftPending);
    EXPECT_EQ(result.status, kExitStopped) << result.out << result.err;
    EXPECT_NE(result.out.find("cancelled"), std::string::npos) << result.out;
    EXPECT_EQ(snapshot(dir.path()), before);
}

// Ctrl-C while a file is being copied to another file system: the run ends with status 3, the
// source is whole and no partial file is left at the target.
TEST_F(OrganizeCommand, ACtrlCDuringACopyStopsCleanly) {
    // A rename cannot cross file systems, so a target on another device forces a copy that can be
    // caught halfway.
    struct stat shm {};
    struct stat here {};
    if (::stat("/dev/shm", &shm) != 0 || ::stat(dir.path().c_str(), &here) != 0 ||
        shm.st_dev == here.st_dev || ::access("/dev/shm", W_OK) != 0) {
        GTEST_SKIP() << "needs a writable /dev/shm on another file system";
    }
    std::unique_ptr<test::TempDir> other;
    {
        // TMPDIR holds only while the second TempDir is built, so that folder lands in /dev/shm;
        // the unique_ptr keeps it past the inner block.
        test::ScopedEnv tmp("TMPDIR", "/dev/shm");
        other = std::make_unique<test::TempDir>();
    }
    // HOME on the other file system puts the target dest/music there.
    test::ScopedEnv home("HOME", other->path());
    // The big file is the only thing to move: the fixture's other music would be moved before
    // or after it, as the folder happens to list them.
    fs::remove(dir / "work/song.mp3");
    fs::remove_all(dir / "work/Albums");
    // 256u << 20 is 268,435,456 bytes, large enough for the copy to last while the parent polls.
    const std::string big(256u << 20, 'b');
    dir.writeFile("work/big.mp3", big);
    const std::string target = other->path() + "/dest/music";

    // The run happens in a child so the SIGINT reaches it and not the test process; the child
    // writes to /dev/null and exits with run's status.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::FILE* null = std::fopen("/dev/null", "w");
        ::_exit(run({"organize", (dir / "work").c_str()}, null, null));
    }
    bool sawCopy = false;
    // Polls at most 20000 times with 500 µs pauses, about ten seconds of sleep, until a name
    // starting ".~tdv-" shows the copy in progress.
    for (int i = 0; i < 20000 && !sawCopy; ++i) {
        if (fs::exists(target)) {
            for (const auto& entry : fs::directory_iterator(target)) {
                sawCopy = sawCopy || entry.path().filename().string().rfind(".~tdv-", 0) == 0;
            }
        }
        if (!sawCopy) {
            std::this_thread::sleep_for(500us);
        }
    }
    ::kill(child, SIGINT);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(sawCopy) << "the copy was never seen in progress";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), kExitStopped);
    std::string bytes;
    // readWholeFile returns 0 once the whole file is read.
    EXPECT_EQ(readWholeFile(dir / "work/big.mp3", bytes), 0);
    EXPECT_TRUE(bytes == big) << "the source is whole";
    // A slow machine may finish the copy before the signal lands: then the whole file may stand
    // at the target beside its source, but never a partial or temporary one.
    for (const auto& entry : fs::directory_iterator(target)) {
        const std::string name = entry.path().filename().string();
        EXPECT_NE(name.rfind(".~tdv-", 0), 0u) << "a temporary file was left: " << name;
        std::string copied;
        EXPECT_EQ(readWholeFile(entry.path().string(), copied), 0);
        EXPECT_TRUE(copied == big) << "a partial file at the target: " << name;
    }
}

} // namespace
} // namespace tdv::cli
